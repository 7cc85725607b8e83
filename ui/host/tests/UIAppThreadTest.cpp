// The UI thread's channels, account check and vault tracking against a
// recording service channel of the test's own (the real vxIPC.dll) and a
// settings store of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/DataObjectHelpers.h"
#include "include/LoginHelper.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "ui/host/UIAppThread.h"
#include "ui/host/tests/WatchTestSupport.h"
#include "vxlib/Include/ModuleVersion.h"
#include "vxlib/Source/vxPathExpansion.h"

VX_MODULE_VERSION("2.0.0.1")

#pragma GCC visibility push(hidden)

namespace {

using vxLib::CVorPtr;

std::string Text(IVorDataObject* data, DWORD key) {
    // Senders store texts as values or as string objects.
    CWideText text;
    if (SUCCEEDED(DataObjectGetString(data, key, text, E_FAIL)) && text) {
        return Utf16ToUtf8(text.get()).value_or("?");
    }
    CVorPtr<IVorString> value;
    if (DataObjectGetChild(data, key, value) && value) {
        return Utf16ToUtf8(value->GetWide()).value_or("?");
    }
    return "<none>";
}

struct Sent {
    GUID command;
    std::string account;
    std::string vault;
    std::string flag;  // key 5, 14 or empty
    bool operator==(const Sent&) const = default;
};

// Lets gtest print readable commands when a comparison of Sent values fails.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    return out << GuidToStringA(sent.command) << " " << sent.account << " " << sent.vault << " "
               << sent.flag;
}

// The service's channel: records each command and answers with its result.
class CRecordingService {
public:
    // Creates the server and adds a handler for each listed command before starting it, so no
    // command can arrive ahead of its handler. An empty list still opens the channel, for tests
    // that only need a service to connect to.
    explicit CRecordingService(std::vector<GUID> commands) {
        EXPECT_TRUE(m_ipc);
        EXPECT_EQ(m_ipc->CreateServer(u"TARVOSERVERCHANNEL", &m_server), S_OK);
        for (const GUID& id : commands) {
            ipctest::Add(m_server, id, [this, id](IVorIpcPeer*, IVorBase* request, IVorBase**) {
                auto data = ipctest::AsData(request);
                std::string flag;
                bool value = false;
                // The flag sits under key 5 in some commands and key 14 in others. Key 14 is read
                // only when key 5 holds no bool, and with neither present the flag stays empty,
                // which differs from "false".
                if (data->GetBool(5, &value) || data->GetBool(14, &value)) {
                    flag = value ? "true" : "false";
                }
                // Handlers and the test body may run on different threads, so the list is changed
                // and the waiter notified under the lock that Take and WaitFor also hold.
                std::lock_guard<std::mutex> guard(m_lock);
                sent.push_back(Sent{id, Text(data, 1), Text(data, 2), flag});
                m_arrived.notify_all();
                return result;
            });
        }
        EXPECT_EQ(m_server->Start(), S_OK);
    }
    // The handlers capture this object, so the server is stopped while the list, lock and
    // condition variable still exist.
    ~CRecordingService() { m_server->Stop(); }
    // Hands over what was recorded and leaves the list empty, so the next call shows only commands
    // that came after this one.
    std::vector<Sent> Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(sent, {});
    }
    // Waits (with a guard only a failing test reaches) until count arrived.
    std::vector<Sent> WaitFor(size_t count) {
        // Returns everything recorded at that moment, which can be more than count. After a
        // timeout the failure is noted and the shorter list is still returned, so the comparison
        // that follows shows what did arrive.
        std::unique_lock<std::mutex> guard(m_lock);
        EXPECT_TRUE(m_arrived.wait_for(guard, std::chrono::seconds(60),
                                       [&] { return sent.size() >= count; }));
        return std::exchange(sent, {});
    }

    // The answer given to every command, whichever its id. Tests change it between steps to play a
    // service that refuses or accepts.
    HRESULT result = S_OK;
    std::vector<Sent> sent;

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    CVorPtr<IVorIpc> m_ipc = ipctest::LoadIpc();
    CVorPtr<IVorIpcServer> m_server;
};

// The sign-in module's launcher: records what each call was given.
class CRecordingLauncher final : public ISignInLauncher, public IVorBaseImpl {
public:
    // The fields start at -1 so that an absent key stands apart from a stored false or zero: a
    // bool that was sent becomes 0 or 1, and a number keeps its value.
    struct Call {
        std::string operation;
        std::string account;  // key 2002
        int64_t source = -1;  // key 2003
        int64_t list = -1;    // key 2004
        int64_t code = -1;    // key 2005
        int64_t cleanUp = -1; // key 2006
        bool operator==(const Call&) const = default;
    };

    HRESULT QueryInterface(REFIID iid, void** out) override {
        return AnswerQuery(out, iid == IID_IVorBase || iid == IID_ISignInLauncher
                                    ? static_cast<ISignInLauncher*>(this)
                                    : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Start() override { return S_OK; }
    void Stop() override {}
    HRESULT Show(IVorDataObject* request) override { return Record("Show", request); }
    HRESULT ShowWithData(IVorDataObject* request) override {
        return Record("ShowWithData", request);
    }

    std::vector<Call> calls;
    HRESULT result = S_OK;

private:
    HRESULT Record(const char* operation, IVorDataObject* request) {
        Call call;
        call.operation = operation;
        if (request) {
            uint32_t number = 0;
            bool flag = false;
            call.account = Text(request, kLaunchAccountIdKey);
            if (request->GetUInt32(kLaunchSourceKey, &number)) call.source = number;
            if (request->GetBool(kLaunchListKey, &flag)) call.list = flag;
            if (request->GetUInt32(kLaunchErrorTypeKey, &number)) call.code = number;
            if (request->GetBool(kLaunchCleanUpKey, &flag)) call.cleanUp = flag;
        }
        calls.push_back(call);
        return result;
    }
};

std::ostream& operator<<(std::ostream& out, const CRecordingLauncher::Call& call) {
    return out << call.operation << " account=" << call.account << " source=" << call.source
               << " list=" << call.list << " code=" << call.code << " cleanUp=" << call.cleanUp;
}

// Gives each test its own settings store, runtime folder and thread object, since gtest builds a
// new fixture for every test. The helpers fill the store for the current user's SID and send
// commands as a client of the channels would.
class UIAppThreadTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(m_sid), S_OK);
        // Marks the network as up, because CheckAccounts sends nothing while this value is 0. The
        // account check test switches it off and on again itself.
        ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                             NS_TARVO_UTILS::kNetworkStateValue, 1, false),
                  S_OK);
        ASSERT_EQ(CreateModuleObject(&m_thread), VOR_S_OK);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the thread may never have
        // been created.
        if (m_thread) {
            m_thread->StopUI();
        }
    }
    // Stores an account under the current user. A failed ASSERT in these helpers leaves only the
    // helper, not the test that called it.
    void AddAccount(const WCHAR* id, bool signedIn) {
        ASSERT_EQ(CUserSettingsKey(m_sid.c_str(), id).SetUserNameAndLoginState(u"Ann", signedIn),
                  S_OK);
    }
    // Stores a vault with a fresh folder of its own and desktop sync on, so that switching sync
    // off later is a real change. The id serves as the name too.
    void AddVault(const WCHAR* account, const WCHAR* id, bool bound = true) {
        const auto folder = watchtest::FreshFolder("vault");
        CVaultRecord record;
        record.VaultName = id;
        record.SyncFolderPath = watchtest::Win(folder);
        record.BindState = bound ? 1 : 0;
        record.DesktopSyncState = 1;
        ASSERT_EQ(CVaultSettings(m_sid.c_str(), account, id).StoreNew(record), S_OK);
    }
    // Builds a request with the SID under key 0, the account under 1 and the vault under 2. A null
    // argument leaves its key out entirely, which is how the tests ask with missing keys.
    CVorPtr<IVorDataObject> Request(const WCHAR* sid, const WCHAR* account, const WCHAR* vault) {
        auto data = ipctest::NewObject();
        if (sid) data->SetStringW(0, sid);
        if (account) data->SetStringW(1, account);
        if (vault) data->SetStringW(2, vault);
        return data;
    }
    // The channel name ends in the current session id, so StartPluginChannelServer must have run
    // in this same session before the first send.
    HRESULT SendToPlugin(const GUID& command, IVorDataObject* request, bool* replied = nullptr) {
        std::u16string name;
        TryFormatW(name, u"TARVOPLUGINCHANNEL%d", NS_TARVO_UTILS::GetCurrentSessionId());
        return SendTo(name, command, request, replied);
    }
    HRESULT SendToSession(const GUID& command, IVorDataObject* request, bool* replied = nullptr) {
        std::u16string name;
        TryFormatW(name, kSessionUIChannelFormat, NS_TARVO_UTILS::GetCurrentSessionId());
        return SendTo(name, command, request, replied);
    }
    // Opens a new connection for one command and closes it again. The return value is the result
    // of the Send, and replied, when given, tells whether a reply object came with it, which the
    // tests check apart from the result.
    HRESULT SendTo(const std::u16string& name, const GUID& command, IVorDataObject* request,
                   bool* replied) {
        CVorPtr<IVorIpcChannel> channel;
        EXPECT_EQ(m_ipc->Connect(name.c_str(), &channel), S_OK);
        CVorPtr<IVorBase> reply;
        const HRESULT hr = channel->Send(command, request, &reply);
        if (replied) {
            *replied = reply != nullptr;
        }
        channel->Close();
        return hr;
    }

    // Members are destroyed in reverse order, so the thread is released first while the store, the
    // runtime manager and the runtime folder are still there. Keep m_thread last.
    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_manager;
    testruntime::CScope m_runtimeFolder;
    CVorPtr<IVorIpc> m_ipc = ipctest::LoadIpc();
    std::u16string m_sid;
    CVorPtr<UIAppThread> m_thread;
};

TEST_F(UIAppThreadTest, OnlyTheMainWindowIsRegisteredAndOnlyOnce) {
    auto first = ipctest::NewObject();
    auto second = ipctest::NewObject();
    EXPECT_EQ(m_thread->RegisterObject(kMainWindowObjectId, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_thread->RegisterObject(kVaultStateEventId, first.Get()), E_ACCESSDENIED);
    EXPECT_EQ(m_thread->RegisterObject(kMainWindowObjectId, first.Get()), S_OK);
    // A second window does not replace the first: the lookup below must still return the object
    // registered before.
    EXPECT_EQ(m_thread->RegisterObject(kMainWindowObjectId, second.Get()), E_ACCESSDENIED);
    CVorPtr<IVorBase> got;
    EXPECT_EQ(m_thread->GetObject(kMainWindowObjectId, &got), S_OK);
    EXPECT_EQ(got.Get(), static_cast<IVorBase*>(first.Get()));
    EXPECT_EQ(m_thread->GetObject(kVaultStateEventId, &got), E_FAIL);
}

TEST_F(UIAppThreadTest, PluginChannelRowsAnswerAsTheTableSays) {
    ASSERT_EQ(m_thread->StartPluginChannelServer(), S_OK);
    ASSERT_EQ(m_thread->StartSessionChannelServer(), S_OK);
    CRecordingService service({});  // the watchers report to it
    AddAccount(u"acct", true);
    AddVault(u"acct", u"v1");
    auto v1 = Request(m_sid.c_str(), u"acct", u"v1");
    v1->SetStringW(5, u"C:\\a");
    v1->SetStringW(6, u"C:\\b");
    // Rows are named by their index in the command table, so inserting or reordering table entries
    // changes what these numbers select.
    struct Row {
        size_t row;
        HRESULT expected;
    };
    // No watcher yet: moves are refused; the unused row is not implemented.
    for (const Row& r : {Row{0, E_FAIL}, Row{1, E_FAIL}, Row{3, E_FAIL}, Row{4, E_NOTIMPL}}) {
        EXPECT_EQ(SendToPlugin(kPluginChannelCommands[r.row].commandId, v1.Get()), r.expected)
            << "row " << r.row;
    }
    bool replied = false;
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[5].commandId, v1.Get(), &replied), S_OK);
    EXPECT_TRUE(replied);
    EXPECT_EQ(m_thread->WatcherCount(), 1u);
    // Starting the same vault twice succeeds but adds no second watcher, so the count stays at 1
    // and the single stop by row 6 below brings it to 0.
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[5].commandId, v1.Get()), S_OK);
    EXPECT_EQ(m_thread->WatcherCount(), 1u);
    // The same request that row 0 refused with E_FAIL above now succeeds, because the vault has a
    // watcher.
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[0].commandId, v1.Get()), S_OK);
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[5].commandId,
                           Request(m_sid.c_str(), u"acct", nullptr).Get()),
              E_INVALIDARG);
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[6].commandId, v1.Get(), &replied), S_OK);
    EXPECT_TRUE(replied);
    EXPECT_EQ(m_thread->WatcherCount(), 0u);

    // Notices for another user are left alone; missing keys fail.
    auto other = Request(u"S-1-22-1-4242", u"acct", u"v1");
    other->SetUInt32(5, 3);
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[7].commandId, other.Get()), S_FALSE);
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[8].commandId, other.Get()), S_FALSE);
    // This request is for the right user, but its key 5 holds a path text where the notice sent
    // above carried a number.
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[7].commandId, v1.Get()), E_FAIL);
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[9].commandId,
                           Request(nullptr, u"acct", nullptr).Get()),
              E_INVALIDARG);
    // The session channel: no embedded sign-in here.
    EXPECT_EQ(SendToSession(kSessionChannelCommands[2].commandId, v1.Get()), E_UNEXPECTED);
}

TEST_F(UIAppThreadTest, SignInRowsGoToTheEmbeddedSignInWhenItIsThere) {
    CVorPtr<CRecordingLauncher> launcher;
    ASSERT_EQ(CreateModuleObject(&launcher), VOR_S_OK);
    // Set before the channel starts, so the first sign-in command already finds the launcher.
    m_thread->SetSignInLauncherForTest(launcher.Get());
    ASSERT_EQ(m_thread->StartPluginChannelServer(), S_OK);
    AddAccount(u"acct", true);
    using Call = CRecordingLauncher::Call;

    // An account that must sign in again: signed out here, asked again with the list.
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[2].commandId,
                           Request(nullptr, u"acct", nullptr).Get()),
              S_OK);
    // The request names no account but has source 9 and the list flag set; the error code and
    // clean-up keys are absent and stay at -1.
    EXPECT_EQ(launcher->calls, (std::vector<Call>{{"Show", "<none>", 9, 1, -1, -1}}));
    EXPECT_EQ(GetAccountsLoginSummary(m_sid.c_str()), 1u) << "signed out here first";
    // The launcher keeps failing for the rest of this test. That is what gives the S_OK of the
    // notices below its meaning: row 2 passes the launcher's failure back, row 7 does not.
    launcher->result = E_FAIL;
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[2].commandId,
                           Request(nullptr, u"acct", nullptr).Get()),
              E_FAIL)
        << "the launcher's answer is the row's";
    launcher->calls.clear();

    // The service's notices: the account, the code and the clean-up flag
    // (false when absent); the launcher's answer is not the row's.
    struct Notice {
        uint32_t code;
        int cleanUp;  // -1: absent
        Call expected;
    };
    // The first notice has code 3 and no key 6, and the launcher must still receive a clean-up
    // flag of 0 rather than -1. The second sends key 6 as true and expects 1.
    for (const Notice& n : {Notice{3, -1, {"ShowWithData", "acct", -1, -1, 3, 0}},
                            Notice{8, 1, {"ShowWithData", "acct", -1, -1, 8, 1}}}) {
        auto notice = Request(m_sid.c_str(), u"acct", u"v1");
        notice->SetUInt32(5, n.code);
        if (n.cleanUp >= 0) notice->SetBool(6, n.cleanUp != 0);
        EXPECT_EQ(SendToPlugin(kPluginChannelCommands[7].commandId, notice.Get()), S_OK);
        ASSERT_EQ(launcher->calls.size(), 1u);
        EXPECT_EQ(launcher->calls[0], n.expected);
        launcher->calls.clear();
    }
    // Another user's notice reaches no window.
    auto other = Request(u"S-1-22-1-4242", u"acct", u"v1");
    other->SetUInt32(5, 3);
    EXPECT_EQ(SendToPlugin(kPluginChannelCommands[7].commandId, other.Get()), S_FALSE);
    EXPECT_TRUE(launcher->calls.empty());
    // Taken back while the launcher is still alive, because TearDown uses the thread after the
    // locals of this body are gone.
    m_thread->SetSignInLauncherForTest(nullptr);
}

// Kept outside the test because the two hooks below are lambdas without captures and cannot reach
// its local variables.
int g_shellRestarts = 0;
std::string g_installFolder;

TEST_F(UIAppThreadTest, ANewOverlayModuleIsRecordedAndTheShellRestarted) {
    const std::filesystem::path install = watchtest::FreshFolder("install");
    g_installFolder = Utf16ToUtf8(watchtest::Win(install)).value_or("");
    // Points both install folder tokens at the test's folder, and returns FALSE for other tokens
    // to say they were not handled here.
    vxLib::CPathExpansion::SetTokenHook([](const WCHAR* name, CStringW& value) -> BOOL {
        if (std::u16string(name) != u"installdir64" && std::u16string(name) != u"installdir") {
            return FALSE;
        }
        value = Utf8ToUtf16(g_installFolder).value_or(u"").c_str();
        return TRUE;
    });
    UIAppThread::SetShellRestarterForTest([] { ++g_shellRestarts; });
    CUserSettings user(m_sid.c_str());
    struct Case {
        const char* name;
        const char16_t* stored;  // null: nothing stored
        bool module;
        HRESULT expected;
        int restarts;
        const char16_t* storedAfter;
    } const cases[] = {
        {"no module", u"1.0.0.0", false, E_FAIL, 0, u"1.0.0.0"},
        {"an older one was loaded", u"1.0.0.0", true, S_OK, 1, u"2.0.0.1"},
        {"the same one was loaded", u"2.0.0.1", true, S_OK, 0, u"2.0.0.1"},
        {"none was loaded", nullptr, true, S_OK, 1, u"2.0.0.1"},
    };
    for (const Case& c : cases) {
        // copy_file does not overwrite by default, so the last case's module has to go first.
        // Removing a file that is not there is no error, which covers the first case.
        std::filesystem::remove(install / "KXOverlay.dll");
        if (c.module) {
            // This program states its version as a module does.
            std::filesystem::copy_file("/proc/self/exe", install / "KXOverlay.dll");
        }
        // Each case writes its own starting version, so none depends on what the one before left.
        // A null entry is stored as an empty text.
        ASSERT_EQ(user.SetShellExtensionVersion(c.stored ? c.stored : u""), S_OK);
        g_shellRestarts = 0;
        EXPECT_EQ(m_thread->CheckShellExtensionVersion(), c.expected) << c.name;
        EXPECT_EQ(g_shellRestarts, c.restarts) << c.name;
        std::u16string stored;
        EXPECT_EQ(CUserSettings(m_sid.c_str()).GetShellExtensionVersion(stored), S_OK);
        EXPECT_EQ(stored, c.storedAfter) << c.name;
    }
    // Both hooks are set through static functions and would outlive this fixture, so they are
    // cleared for the tests that follow.
    UIAppThread::SetShellRestarterForTest(nullptr);
    vxLib::CPathExpansion::SetTokenHook(nullptr);
}

TEST_F(UIAppThreadTest, RefusedFolderMoveRestartsTheWatcherAndReturnsTheFailure) {
    ASSERT_EQ(m_thread->StartSessionChannelServer(), S_OK);
    AddAccount(u"acct", true);
    AddVault(u"acct", u"v1");
    CRecordingService service({kCmdMoveSyncFolder});
    service.result = HRESULT(0x80070005u);
    // The vault must be watched before the move is asked for, since the test is about what becomes
    // of that watcher.
    ASSERT_EQ(m_thread->StartVaultWatcher(u"acct", u"v1"), S_OK);
    bool replied = false;
    EXPECT_EQ(SendToSession(kSessionChannelCommands[1].commandId,
                            Request(m_sid.c_str(), u"acct", u"v1").Get(), &replied),
              HRESULT(0x80070005u));
    EXPECT_TRUE(replied);
    EXPECT_EQ(m_thread->WatcherCount(), 1u);
    // The refused move was passed to the service once and not tried again.
    EXPECT_EQ(service.Take().size(), 1u);
    // Accepted, but the folder reads empty: nothing left to watch.
    service.result = S_OK;
    // Emptied before the second move, so when the service accepts, the vault has no folder for a
    // new watcher and the count drops to 0.
    CVaultSettings(m_sid.c_str(), u"acct", u"v1").SetSyncFolderPath(u"");
    SendToSession(kSessionChannelCommands[1].commandId,
                  Request(m_sid.c_str(), u"acct", u"v1").Get());
    EXPECT_EQ(m_thread->WatcherCount(), 0u);
}

TEST_F(UIAppThreadTest, AccountCheckAsksEachSignedInAccountOnceAndWaitsForTheNetwork) {
    CRecordingService service(
        {kCmdRefreshVaults, NS_TARVO_UTILS::kCmdDeleteAccountData});
    // No account: nothing is sent.
    EXPECT_EQ(m_thread->CheckAccounts(), S_OK);
    AddAccount(u"in", true);
    AddAccount(u"out", false);
    // Signed in and marked for deletion at once: the mark must win, so this account gets a delete
    // command and no refresh.
    AddAccount(u"gone", true);
    CUserSettingsKey(m_sid.c_str(), u"gone").SetPendingDelete(true);
    // Network down: nothing is sent.
    ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                         NS_TARVO_UTILS::kNetworkStateValue, 0, false),
              S_OK);
    EXPECT_EQ(m_thread->CheckAccounts(), HRESULT(0x800704C6u));
    // Covers both checks so far, the one without accounts and the one without a network.
    EXPECT_TRUE(service.Take().empty());
    ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                         NS_TARVO_UTILS::kNetworkStateValue, 1, false),
              S_OK);
    service.result = HRESULT(0x80040003u);  // later: still counts as handled
    m_thread->CheckAccounts();
    auto sent = service.Take();
    ASSERT_EQ(sent.size(), 2u);
    // The delete command comes ahead of the refresh, and the signed-out account appears in
    // neither.
    EXPECT_EQ(sent[0].command, NS_TARVO_UTILS::kCmdDeleteAccountData);
    EXPECT_EQ(sent[0].account, "gone");
    EXPECT_EQ(sent[1], (Sent{kCmdRefreshVaults, "in", "<none>", ""}));
    service.result = S_OK;
    // "in" was asked in the check before and is not asked again, although the answer was a failure
    // code. "gone" still has its deletion pending and is sent once more.
    m_thread->CheckAccounts();
    sent = service.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].account, "gone");
}

TEST_F(UIAppThreadTest, DeletedVaultsAreUnboundWithTheirLocalFilesKept) {
    // The account removal command is listed although it is not expected: without a handler it
    // would not be recorded, and a wrong send would go unnoticed.
    CRecordingService service({NS_TARVO_UTILS::kCmdUnbind,
                               NS_TARVO_UTILS::kCmdDeleteAccountData,
                               NS_TARVO_UTILS::kCmdRemoveAccount, kCmdStopVault});
    AddAccount(u"two", true);
    AddVault(u"two", u"a");
    AddVault(u"two", u"b");
    AddAccount(u"one", true);
    AddVault(u"one", u"c");
    // The watches are set up before any setting changes, since the changes below are meant to be
    // heard through them.
    for (const WCHAR* vault : {u"a", u"b"}) {
        m_thread->WatchVaultSettings(m_sid.c_str(), u"two", vault);
    }
    m_thread->WatchVaultSettings(m_sid.c_str(), u"one", u"c");
    const std::u16string prefix = u"\\KX\\" + m_sid;
    // The settings watches hear each change.
    CVaultSettings(m_sid.c_str(), u"two", u"a").SetVaultDeleted(true);
    // Account "one" has only this vault, so its deletion becomes a command for the whole account
    // with no vault named. Account "two" still has "b", so only its vault "a" is unbound.
    CVaultSettings(m_sid.c_str(), u"one", u"c").SetVaultDeleted(true);
    // Desktop sync off for one of two vaults stops it.
    CVaultSettings(m_sid.c_str(), u"two", u"b").SetDesktopSyncState(false);
    auto sent = service.WaitFor(3);
    std::sort(sent.begin(), sent.end(), [](const Sent& x, const Sent& y) {
        return x.account + x.vault < y.account + y.vault;
    });
    EXPECT_EQ(sent, (std::vector<Sent>{
                        {NS_TARVO_UTILS::kCmdDeleteAccountData, "one", "<none>", "false"},
                        {NS_TARVO_UTILS::kCmdUnbind, "two", "a", "false"},
                        {kCmdStopVault, "two", "b", ""},
                    }));
    // Told again, or of keys elsewhere or of another user: nothing more.
    m_thread->OnSettingsChanged((prefix + u"\\two\\b\\VaultSettings").c_str());
    m_thread->OnSettingsChanged((prefix + u"\\two\\b").c_str());
    m_thread->OnSettingsChanged(u"\\KX\\S-1-22-1-4242\\two\\b\\VaultSettings");
    EXPECT_TRUE(service.Take().empty());
    bool pending = false;
    // Sending the delete command for "one" must not also leave the account marked as pending
    // deletion in the store.
    EXPECT_EQ(CUserSettingsKey(m_sid.c_str(), u"one").GetPendingDelete(), pending);
}

TEST_F(UIAppThreadTest, BoundVaultsOfSignedInAccountsAreWatchedFromTheStart) {
    CRecordingService service({});
    AddAccount(u"in", true);
    AddVault(u"in", u"bound");
    AddVault(u"in", u"unbound", /*bound=*/false);
    AddAccount(u"out", false);
    // This vault is bound, so only its account being signed out keeps it from being watched.
    AddVault(u"out", u"theirs");
    m_thread->StartBoundVaultWatchers();
    // One of three vaults qualifies. The lookups below show that it is "bound", and the count of 1
    // then rules out "theirs" as well.
    EXPECT_EQ(m_thread->WatcherCount(), 1u);
    CVorPtr<CFAMMgr> watcher;
    EXPECT_EQ(m_thread->FindVaultWatcher(u"bound", &watcher), S_OK);
    EXPECT_EQ(m_thread->FindVaultWatcher(u"unbound", &watcher), E_FAIL);
}

}  // namespace

#pragma GCC visibility pop
