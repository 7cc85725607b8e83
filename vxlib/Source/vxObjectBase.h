// The reference-counted base of the library's own objects: the reference
// count, the owner link and the library's live-object counter.
#pragma once

#include <atomic>

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorObjectBase.h"

namespace vxLib {

// Objects of this library alive now.
LONG GetLibraryObjectCount();
// The module that contains the library, passed to owners' module holds.
HMODULE GetLibraryModule();

// The library's own module, for the object base of its objects.
struct CLibraryModule {
    static std::atomic<LONG>& LiveObjects();
    static HMODULE Handle() { return GetLibraryModule(); }
};

using CLibraryObjectBase = TVorObjectBase<CLibraryModule>;

// QueryInterface's answer once out is known not to be null: an unknown id
// gives VOR_E_NOINTERFACE with out cleared, a known one a new reference.
inline HRESULT AnswerInterface(void** out, IUnknown* answer) {
    if (!answer) {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    answer->AddRef();
    *out = answer;
    return VOR_S_OK;
}

}  // namespace vxLib

// The base operations of a library object class.
#define VX_LIBRARY_OBJECT_REFCOUNT \
    ULONG AddRef() override {      \
        return InternalAddRef();   \
    }                              \
    ULONG Release() override {     \
        return InternalRelease();  \
    }
