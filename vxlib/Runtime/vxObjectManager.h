// The runtime's process-wide object manager: it creates objects by object id
// (the library's registrations first, then the module the object repository
// names) and from a given module file, and as the owner of what it creates it
// keeps each module loaded while objects of it live.
//
// A module whose last hold is released is not freed at once: the releasing
// object's code still runs on the way back from ReleaseModuleHold. The host
// frees unused modules at a quiet point with FreeUnusedModules.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "vxlib/Include/VorFactory.h"
#include "vxlib/Include/VorObjectManager.h"

namespace vxLib {

class VX_PLATFORM_API CObjectManager final : public IVorObjectManager {
public:
    CObjectManager() = default;
    CObjectManager(const CObjectManager&) = delete;
    CObjectManager& operator=(const CObjectManager&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Reserved1() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved2() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved3() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved4() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved5() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved6() override { return VOR_E_NOTIMPL; }
    void ReleaseModuleHold(HMODULE module) override;
    HRESULT AddModuleHold(HMODULE module) override;
    bool IsObjectAvailable(REFCLSID objectId) override;
    HRESULT CreateObject(REFCLSID objectId, REFIID iid, void** out) override;
    // The flags carry no meaning of their own here: every creation attaches
    // the manager as the object's owner.
    HRESULT CreateObjectFromModule(const WCHAR* modulePath, REFCLSID objectId, REFIID iid,
                                   DWORD flags, void** out) override;
    HRESULT CreateObjectFromModuleNoFlags(const WCHAR* modulePath, REFCLSID objectId, REFIID iid,
                                          void** out) override;

    // Frees the modules that no hold keeps and whose live-object counter is 0;
    // returns how many were freed. Call it where no object code of those
    // modules can still be running.
    size_t FreeUnusedModules();
    // The holds on a module (0 when it is not held).
    LONG GetModuleHolds(HMODULE module);

private:
    ~CObjectManager();

    struct Module {
        LONG holds = 0;
        PFN_GetObjectCount getObjectCount = nullptr;  // null when the module has none
    };

    std::atomic<LONG> m_refCount{1};
    std::mutex m_lock;
    // Each module here carries one load reference of the manager.
    std::map<HMODULE, Module> m_modules;
};

// A new manager with one reference.
VX_PLATFORM_API IVorObjectManager* CreateObjectManager();
// The manager installed for the process (SetRuntimeObjectManager), created and
// installed on first call when none is; null when another kind is installed.
VX_PLATFORM_API CObjectManager* InstallObjectManager();

}  // namespace vxLib
