// The process's handle table. Every facility that hands out kernel handles
// (events, threads, tokens, files, ...) registers its objects here, so that
// CloseHandle and DuplicateHandle work on all of them.
#pragma once

#include <memory>

#include "platform/types/Export.h"
#include "platform/types/WinTypes.h"

namespace vxplat {

class VX_PLATFORM_API CKernelObject {
public:
    virtual ~CKernelObject();
};

// A new handle to the object with the given access mask.
VX_PLATFORM_API HANDLE InsertHandle(std::shared_ptr<CKernelObject> object, DWORD access);

// The object behind a handle, or null with ERROR_INVALID_HANDLE (also when
// isKind says the object is of another kind). When requiredAccess names
// rights the handle lacks: null with ERROR_ACCESS_DENIED.
VX_PLATFORM_API std::shared_ptr<CKernelObject> ReferenceHandle(
    HANDLE handle, DWORD requiredAccess = 0, bool (*isKind)(const CKernelObject&) = nullptr);

// As ReferenceHandle, and the object must be a T.
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle, DWORD requiredAccess = 0) {
    auto isKind = [](const CKernelObject& object) {
        return dynamic_cast<const T*>(&object) != nullptr;
    };
    return std::static_pointer_cast<T>(ReferenceHandle(handle, requiredAccess, isKind));
}

}  // namespace vxplat
