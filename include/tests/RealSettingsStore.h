// The runtime's settings manager for the client-code tests: a settings
// daemon of this test process's own and vxSet.dll, made the source of every
// CSettingsManagerRef while a test holds a CRealSettingsStore. Each test gets
// an empty store: the daemon starts afresh when the first holder is made and
// stops when the last one goes, always at the same socket, so that clients
// made earlier in the process find it again.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "include/ModuleLoader.h"
#include "platform/settings_client/SettingsClient.h"
#include "runtime/vxset/tests/VxSetHarness.h"

class CRealSettingsStore {
public:
    CRealSettingsStore() {
        State& state = Shared();
        if (state.holders++ == 0) {
            state.StartEmpty();
            CSettingsManagerRef::SetSource(&Source);
        }
    }
    ~CRealSettingsStore() {
        State& state = Shared();
        if (--state.holders == 0) {
            CSettingsManagerRef::SetSource(nullptr);
            state.Stop();
        }
    }
    CRealSettingsStore(const CRealSettingsStore&) = delete;
    CRealSettingsStore& operator=(const CRealSettingsStore&) = delete;
    bool Ok() const { return Shared().running && Shared().getFactory != nullptr; }

    // The source the store installs, for a test that swaps in another source
    // for a while and puts this one back.
    static HRESULT Source(ISettingsManager** out) {
        *out = Shared().getFactory
                   ? vxsettest::CreateVxSetObject<ISettingsManager>(
                         Shared().getFactory, CLSID_VxSettingsManager, IID_ISettingsManager)
                   : nullptr;
        return *out ? VOR_S_OK : VOR_E_NOINTERFACE;
    }

private:
    struct State {
        vxsettest::CDaemon daemon;
        PFN_GetFactory getFactory = vxsettest::LoadVxSet(VX_BIN_DIR);
        int holders = 0;
        bool running = false;
        std::optional<std::string> previousSocket;
        // The daemon's socket is the one every client of the process finds
        // without VX_SETTINGS_SOCKET, so that a client made before the first
        // store (the process's session lookups make one) finds it too.
        const std::string folder = vxsettings::SettingsRunFolder();

        void StartEmpty() {
            if (const char* socket = std::getenv("VX_SETTINGS_SOCKET")) {
                previousSocket = socket;
            } else {
                previousSocket.reset();
            }
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(folder) / "state", ignored);
            running = daemon.Start(VX_BIN_DIR, folder);
        }
        void Stop() {
            daemon.Stop();
            running = false;
            if (previousSocket) {
                setenv("VX_SETTINGS_SOCKET", previousSocket->c_str(), 1);
            } else {
                unsetenv("VX_SETTINGS_SOCKET");
            }
        }
    };
    static State& Shared() {
        static State state;
        return state;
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
