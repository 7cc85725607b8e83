// An object manager for tests, until the runtime's exists: it records the
// module holds and the creations it is asked for and answers them with
// functions the test sets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vxlib/Include/VorObjectManager.h"
#include "vxlib/tests/support/FakeObjects.h"

namespace vxfake {

class CFakeObjectManager final : public CRefCounted<IVorObjectManager> {
public:
    struct Creation {
        std::u16string modulePath;
        CLSID objectId;
        IID iid;
        DWORD flags;
        bool withFlags;
    };
    // A hold, or with released a release of one; events in their order.
    struct HoldEvent {
        HMODULE module;
        bool released;
    };

    HRESULT holdFailure = 0;  // AddModuleHold answers it when set
    std::vector<HoldEvent> holds;
    std::vector<Creation> creations;
    std::function<HRESULT(const Creation&, void** out)> create;
    std::function<bool(REFCLSID)> available;
    std::function<void()> onReleaseHold;  // runs inside ReleaseModuleHold

    void Reset() {
        holdFailure = 0;
        holds.clear();
        creations.clear();
        create = nullptr;
        available = nullptr;
        onReleaseHold = nullptr;
    }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out, iid == IID_IVorBase ? this : nullptr);
    }
    HRESULT Reserved1() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved2() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved3() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved4() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved5() override { return VOR_E_NOTIMPL; }
    HRESULT Reserved6() override { return VOR_E_NOTIMPL; }
    void ReleaseModuleHold(HMODULE module) override {
        holds.push_back({module, true});
        if (onReleaseHold)
            onReleaseHold();
    }
    HRESULT AddModuleHold(HMODULE module) override {
        if (holdFailure)
            return holdFailure;
        holds.push_back({module, false});
        return VOR_S_OK;
    }
    bool IsObjectAvailable(REFCLSID objectId) override { return available && available(objectId); }
    HRESULT CreateObject(REFCLSID objectId, REFIID iid, void** out) override {
        return Record({u"", objectId, iid, 0, false}, out);
    }
    HRESULT CreateObjectFromModule(const WCHAR* modulePath, REFCLSID objectId, REFIID iid,
                                   DWORD flags, void** out) override {
        return Record({modulePath ? modulePath : u"", objectId, iid, flags, true}, out);
    }
    HRESULT CreateObjectFromModuleNoFlags(const WCHAR* modulePath, REFCLSID objectId, REFIID iid,
                                          void** out) override {
        return Record({modulePath ? modulePath : u"", objectId, iid, 0, false}, out);
    }

private:
    HRESULT Record(Creation creation, void** out) {
        creations.push_back(creation);
        if (!out)
            return VOR_E_INVALIDARG;
        *out = nullptr;
        return create ? create(creations.back(), out) : VOR_E_INVALIDARG;
    }
};

// The process's object manager for tests: installed in the runtime once and
// kept, as modules keep the manager they found; tests Reset it.
inline CFakeObjectManager& SharedObjectManager() {
    static CFakeObjectManager* manager = [] {
        auto* created = new CFakeObjectManager();
        vxLib::SetRuntimeObjectManager(created);
        return created;
    }();
    return *manager;
}

}  // namespace vxfake
