// A started dispatcher over a real cache, a real sync folder and a real
// settings store with one signed-in account and one bound vault, an
// operations manager that records the vault calls it gets, and sessions and
// push notifiers that record what they are told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/registry/RegistryTestSupport.h"
#include "service/cache/tests/SyncFixture.h"
#include "service/core/Dispatcher.h"
#include "service/core/ServiceObjects.h"

#pragma GCC visibility push(hidden)

namespace dispatchertest {

using syncfixture::kAccount;
using syncfixture::kSid;
using syncfixture::N;

inline constexpr const char16_t* kProductKey = u"Software\\Test\\Dispatcher";
inline constexpr const char16_t* kMachineId = u"machine-under-test";

// One shared log of what the fakes were told, in order.
class Log {
public:
    void Add(const std::string& line) {
        std::lock_guard hold(m_lock);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    std::vector<std::string> Lines() {
        std::lock_guard hold(m_lock);
        return m_lines;
    }
    // Forgets the lines so far, so that Count and WaitFor see only what is logged after this.
    void Clear() {
        std::lock_guard hold(m_lock);
        m_lines.clear();
    }
    size_t Count(const std::string& line) {
        std::lock_guard hold(m_lock);
        return size_t(std::count(m_lines.begin(), m_lines.end(), line));
    }
    // Waits (with a generous guard against a hang) until line was logged n
    // times.
    bool WaitFor(const std::string& line, size_t n = 1) {
        // The count runs over the whole log since the last Clear, so lines written before the call
        // count too: with one already there, n = 2 waits for one more.
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(120), [&] {
            return size_t(std::count(m_lines.begin(), m_lines.end(), line)) >= n;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

class RecordingNotifier : public IVaultPushNotifier {
public:
    explicit RecordingNotifier(Log& log) : m_log(log) {}
    HRESULT RegisterVault(const VaultKey& vault) override {
        m_log.Add("register " + N(vault.vaultId));
        return S_OK;
    }
    HRESULT UnregisterVault(const std::u16string& vaultId, bool keepServiceState) override {
        m_log.Add("unregister " + N(vaultId) + (keepServiceState ? " keep" : " all"));
        return S_OK;
    }
    // Answers at once whatever the time limit, so no test depends on a real feed; the log line
    // shows that the wait was asked for.
    bool WaitUntilRegistered(DWORD) override {
        m_log.Add("wait for the feed");
        return true;
    }

private:
    Log& m_log;
};

class RecordingSessions : public IDispatcherSessions {
public:
    explicit RecordingSessions(Log& log) : m_log(log) {}
    HRESULT SendToPlugin(REFGUID command, IVorDataObject* data) override {
        std::u16string vault;
        DispatcherReadString(data, kDispatchKeyVaultId, vault);
        // Commands are told apart by GUID and logged as a word followed by the vault; one not
        // listed here shows as "other".
        const char* name = command == kPluginWatchVault         ? "watch"
                           : command == kPluginUnwatchVault     ? "unwatch"
                           : command == kPluginFolderMoveFailed ? "move failed"
                                                                : "other";
        m_log.Add(std::string(name) + " " + N(vault));
        return S_OK;
    }
    HRESULT RaiseVaultState(IVorDataObject* data) override {
        std::u16string vault;
        DispatcherReadString(data, kDispatchKeyVaultId, vault);
        // Stays 9 when the read writes nothing, so a missing state shows in the log as "state 9"
        // instead of passing for 0.
        uint8_t state = 9;
        data->GetUInt8(kVaultStateKeyState, &state);
        m_log.Add("state " + std::to_string(state) + " " + N(vault));
        return S_OK;
    }
    HRESULT SendUserSessionEvent(const VaultKey& vault, int32_t kind, uint8_t flag) override {
        m_log.Add("event " + std::to_string(kind) + " " + N(vault.vaultId) + " " +
                  std::to_string(flag));
        return S_OK;
    }
    // Logs the kind alone, so "event 3" from here differs from the per-vault form, which adds the
    // vault and the flag.
    HRESULT SendUserSessionKind(int32_t kind) override {
        m_log.Add("event " + std::to_string(kind));
        return S_OK;
    }

private:
    Log& m_log;
};

// Records the vault calls the dispatcher makes of the manager.
class VaultCallManager : public syncfixture::ScriptedManager {
public:
    explicit VaultCallManager(Log& log) : m_log(log) {}
    void AbortVault(const std::u16string&, const std::u16string& vaultId) override {
        m_log.Add("abort " + N(vaultId));
    }
    HRESULT EnsureVaultContext(const std::u16string&, const std::u16string& vaultId) override {
        m_log.Add("context " + N(vaultId));
        return S_OK;
    }
    HRESULT RemoveVaultContext(const std::u16string&, const std::u16string& vaultId) override {
        m_log.Add("remove context " + N(vaultId));
        return S_OK;
    }

private:
    Log& m_log;
};

// Builds what a dispatcher needs, starts it, and takes it down before the things it was given.
// Tests build its input with Request and read the effects from the log and the settings helpers,
// using WaitFor or Eventually where another thread does the work. Whatever the dispatcher should
// find at its start must be in place before this SetUp reaches Start.
class DispatcherFixture : public syncfixture::SyncFixture {
protected:
    void SetUp() override {
        syncfixture::SyncFixture::SetUp();
        store.emplace();
        ASSERT_TRUE(store->Ok());
        registry.emplace();
        ASSERT_EQ(registry->OpenError(), DWORD(ERROR_SUCCESS));
        NS_TARVO_UTILS::SetProductKeyPath(kProductKey);
        // machineId is read here, so a derived fixture that wants another id must set it before
        // calling this SetUp.
        ASSERT_EQ(registry->Seed({vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE,
                                                     std::u16string(kProductKey) + u"\\Identifiers",
                                                     u"MID", machineId)}),
                  DWORD(ERROR_SUCCESS));
        ASSERT_EQ(CSettingsAccess().SetString((std::u16string(u"\\KX\\") + kSid).c_str(),
                                              u"WinUserName", u"tester", false),
                  S_OK);
        CUserSettingsKey account(kSid, kAccount);
        ASSERT_EQ(account.SetUserNameAndLoginState(u"tester@example.test", true), S_OK);
        AddVault(vault);

        // These are set through static calls and outlast a single test unless cleared. They go in
        // before the dispatcher is created, and TearDown sets them back to null, since the manager
        // is a member of this fixture and dies with it.
        CServiceObjects::SetNodeBank(bank);
        CServiceObjects::SetOperationsManager(&vaultManager);
        ASSERT_EQ(CreateModuleObject(&dispatcher), VOR_S_OK);
        // The recording sessions and the notifier factory go in before Start, so that anything the
        // start itself tells them reaches the log.
        dispatcher->SetSessions(std::make_unique<RecordingSessions>(log));
        dispatcher->SetPushNotifierFactory(
            [this](const std::u16string& userSid, std::shared_ptr<IVaultPushNotifier>& out) {
                // Logged each time a notifier is asked for, so a test can count the requests per
                // user. The notifier writes to the same log, which keeps one order across the
                // fakes.
                log.Add("notifier " + N(userSid));
                out = std::make_shared<RecordingNotifier>(log);
                return S_OK;
            });
        ASSERT_EQ(dispatcher->Start(), S_OK);
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion in SetUp has failed, so the dispatcher may
        // not have been created.
        if (dispatcher) {
            // The dispatcher is stopped and released first, because the manager, the bank and the
            // stores it was given are withdrawn below.
            dispatcher->Stop();
            dispatcher->Release();
            dispatcher = nullptr;
        }
        CServiceObjects::SetOperationsManager(nullptr);
        CServiceObjects::SetNodeBank(nullptr);
        NS_TARVO_UTILS::SetProductKeyPath(nullptr);
        registry.reset();
        store.reset();
        syncfixture::SyncFixture::TearDown();
    }

    // Explicit wait for a state another thread reaches (with a generous
    // guard against a hang).
    template <class F>
    static bool Eventually(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The state is checked before the deadline, so at least one check is made and a state
        // reached late still counts. The check runs over and over on the calling thread, so it
        // must be harmless to repeat and do its own locking.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    // A bound vault of the account whose sync folder is the fixture's.
    void AddVault(const std::u16string& id, bool bound = true) {
        CVaultRecord record;
        record.VaultName = u"Vault " + id;
        // Each vault added gets the same folder, so a second one shares it with the first.
        record.SyncFolderPath = sync;
        record.BindState = bound ? 1 : 0;
        record.DesktopSyncState = 1;
        ASSERT_EQ(Settings(id).StoreNew(record), S_OK);
    }
    CVaultSettings& Settings(const std::u16string& id) {
        // Creates the settings object on first use and hands out the same one afterwards. The map
        // holds it by pointer, so the reference stays valid while other vaults are added.
        auto& held = vaultSettings[id];
        if (!held) {
            held = std::make_unique<CVaultSettings>(kSid, kAccount, id.c_str());
        }
        return *held;
    }
    DWORD UseDelta(const std::u16string& id) {
        // 99 comes back when the read writes nothing, which a test can tell from a stored 0 or 1.
        DWORD value = 99;
        Settings(id).GetUseDeltaSyncForInitialSync(value);
        return value;
    }
    DWORD PauseSyncState(const std::u16string& id) {
        DWORD value = 99;
        CSettingsAccess().GetDword(
            (u"VOLATILE_DATA\\KX\\SyncState\\" + std::u16string(kSid) + u"\\" + id).c_str(),
            u"PauseSyncState", value);
        return value;
    }
    // A request naming the account's vault (keys 0, 1, 2) and, where given,
    // the paths under keys 5 and 6.
    vxLib::CVorPtr<IVorDataObject> Request(const std::u16string& id,
                                           const std::optional<std::u16string>& path = {},
                                           const std::optional<std::u16string>& newPath = {}) {
        vxLib::CVorPtr<IVorDataObject> data;
        EXPECT_TRUE(NS_TARVO_UTILS::CreateDataObject(&data));
        EXPECT_EQ(DispatcherSetString(data, kDispatchKeyUserSid, kSid), S_OK);
        EXPECT_EQ(DispatcherSetString(data, kDispatchKeyAccountId, kAccount), S_OK);
        // An empty id leaves the key out, which gives a request without a vault. The paths work
        // differently: an empty string is still set, and only an absent optional leaves its key
        // out.
        if (!id.empty()) {
            EXPECT_EQ(DispatcherSetString(data, kDispatchKeyVaultId, id), S_OK);
        }
        if (path) {
            EXPECT_EQ(DispatcherSetString(data, kDispatchKeyPath, *path), S_OK);
        }
        if (newPath) {
            EXPECT_EQ(DispatcherSetString(data, kDispatchKeyNewPath, *newPath), S_OK);
        }
        return data;
    }

    // The endpoint id of this test's back-end requests.
    std::u16string machineId = kMachineId;
    // Declared before vaultManager, which takes a reference to it on construction; members are
    // destroyed in reverse order, so the log also outlives the manager.
    Log log;
    VaultCallManager vaultManager{log};
    std::optional<CRealSettingsStore> store;
    std::optional<vxreg::CRegistryTestStore> registry;
    std::map<std::u16string, std::unique_ptr<CVaultSettings>> vaultSettings;
    CDispatcher* dispatcher = nullptr;
};

}  // namespace dispatchertest

#pragma GCC visibility pop
