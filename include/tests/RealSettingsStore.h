// The runtime's settings manager for the client-code tests: a settings
// daemon of this test process's own and vxSet.dll, made the source of every
// CSettingsManagerRef while a test holds a CRealSettingsStore.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "include/ModuleLoader.h"
#include "runtime/vxset/tests/VxSetHarness.h"

class CRealSettingsStore {
public:
    CRealSettingsStore() {
        Shared();
        CSettingsManagerRef::SetSource(&Source);
    }
    ~CRealSettingsStore() { CSettingsManagerRef::SetSource(nullptr); }
    bool Ok() const { return Shared().getFactory != nullptr; }

private:
    struct State {
        vxsettest::CDaemon daemon;
        PFN_GetFactory getFactory = nullptr;
        State() {
            const char* root = std::getenv("VX_ROOT");
            const std::string folder =
                std::string(root ? root : "/tmp") + "/clientstore-" + std::to_string(getpid());
            if (daemon.Start(VX_BIN_DIR, folder)) {
                getFactory = vxsettest::LoadVxSet(VX_BIN_DIR);
            }
        }
    };
    static State& Shared() {
        static State state;  // one daemon for the whole test process, stopped at its exit
        return state;
    }
    static HRESULT Source(ISettingsManager** out) {
        *out = Shared().getFactory
                   ? vxsettest::CreateVxSetObject<ISettingsManager>(
                         Shared().getFactory, CLSID_VxSettingsManager, IID_ISettingsManager)
                   : nullptr;
        return *out ? VOR_S_OK : VOR_E_NOINTERFACE;
    }
};
