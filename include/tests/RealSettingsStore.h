// The runtime's settings manager for the client-code tests: a settings
// daemon of this test process's own and vxSet.dll, made the source of every
// CSettingsManagerRef while a test holds a CRealSettingsStore.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

// Counts the change notifications of one key.
class CCountingCallback final : public ISettingsChangeCallback {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_ISettingsChangeCallback;
        *out = known ? this : nullptr;
        return known ? VOR_S_OK : VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnSettingsChanged(const WCHAR*) override {
        std::lock_guard guard(m_lock);
        ++m_count;
        m_changed.notify_all();
        return VOR_S_OK;
    }
    bool WaitFor(int count) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(vxsettest::kDeadlineMs),
                                  [&] { return m_count >= count; });
    }
    int Count() {
        std::lock_guard guard(m_lock);
        return m_count;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_count = 0;
};
