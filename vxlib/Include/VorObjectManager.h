// The runtime's process-wide object manager: it creates objects by object id,
// also from a given module file, and as the owner of the objects it creates
// it keeps their modules loaded (the module holds of IVorObjectOwner).
#pragma once

#include "platform/types/Export.h"
#include "vxlib/Include/VorBase.h"

// Flags of CreateObjectFromModule: the creators pass 3 with their own bits.
inline constexpr DWORD VOR_CREATE_DEFAULT_FLAGS = 3;

struct IVorObjectManager : IVorObjectOwner {
    // True when an object of that id can be created.
    virtual bool IsObjectAvailable(REFCLSID objectId) = 0;
    virtual HRESULT CreateObject(REFCLSID objectId, REFIID iid, void** out) = 0;
    // Loads the module at path and creates the object there.
    virtual HRESULT CreateObjectFromModule(const WCHAR* modulePath, REFCLSID objectId, REFIID iid,
                                           DWORD flags, void** out) = 0;
    // The same without flags (a host's mode 0).
    virtual HRESULT CreateObjectFromModuleNoFlags(const WCHAR* modulePath, REFCLSID objectId,
                                                  REFIID iid, void** out) = 0;
};

namespace vxLib {
// The object manager the runtime offers this process, or null; no reference is
// added for the caller. The runtime's start-up installs it.
VX_PLATFORM_API IVorObjectManager* GetRuntimeObjectManager();
// The same with a reference added for the caller, taken under the runtime's
// lock so that a manager being replaced cannot go in between.
VX_PLATFORM_API IVorObjectManager* AcquireRuntimeObjectManager();
// Installs the process's object manager (null removes it); the runtime holds a
// reference on it.
VX_PLATFORM_API void SetRuntimeObjectManager(IVorObjectManager* manager);
}  // namespace vxLib
