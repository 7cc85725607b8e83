// The tray window: its state decision over every case of the requests and
// the settings, the progress text, the sync-state evaluation, its window on
// the platform's window registry with a recording notification area on the
// test clock, and its menus over accounts and vaults in a settings store of
// the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/text/Utf.h"
#include "include/LoginHelper.h"
#include "platform/text/Format.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "ui/host/TrayWnd.h"
#include "ui/host/tests/TrayTestSupport.h"

namespace {

using traytest::CRecordingTrayHost;
using traytest::Layout;

// Checks the tray window in three layers, from pure functions to a live window. The state and text
// functions are run over tables of cases. The menu tests fill a settings store with accounts and
// vaults, build menus from it and call the commands directly, reading the outcome from a log of
// actions. The window tests create the real window, move a test clock to fire its timer, and read
// icon calls from a recording host; those calls come from a worker, so the tests wait for a count
// of them. State numbers, icon ids and command ids are compared as plain values.
std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("?");
}

// One row of the state table: the state now, the state asked for, the conditions, and the state
// that must come out.
struct DecideCase {
    const char* name;
    DWORD current;
    DWORD requested;
    CTrayConditions conditions;
    DWORD expected;
};

// As the rows below use them, the fields are network up, paused, connecting, sso, and a number for
// the accounts: 0 changes nothing, 1 leads to state 10 and 2 to state 1.
constexpr CTrayConditions kUp{true, false, false, false, 0};
constexpr CTrayConditions kDown{false, false, false, false, 0};
constexpr CTrayConditions kPaused{true, true, false, false, 0};
constexpr CTrayConditions kPausedConnecting{true, true, true, false, 0};
constexpr CTrayConditions kPausedConnectingSso{true, true, true, true, 0};
constexpr CTrayConditions kSso{true, false, false, true, 0};
constexpr CTrayConditions kNoAccount{true, false, false, false, 2};
constexpr CTrayConditions kSomeSignedOut{true, false, false, false, 1};
constexpr CTrayConditions kSignedOutSso{true, false, false, true, 1};

TEST(TrayStateTest, DecideStateFollowsTheRequestAndTheSettings) {
    // With the network down the rows let only 3 through and otherwise keep the current state; with
    // it up, 3 is refused. Requests 2, 4, 7 and 9 are then adjusted by the conditions. For
    // example, request 2 gives 6 when paused, 8 when also connecting and 9 when sso is set as
    // well, while request 4 stays 4 under sso. Request 5 is taken as it is, even when paused.
    const DecideCase cases[] = {
        {"equal request, even paused", 2, 2, kPaused, 2},
        {"0 never", 4, 0, kUp, 4},
        {"above 10 never", 4, 11, kUp, 4},
        {"1 up", 2, 1, kUp, 1},
        {"5 up", 2, 5, kUp, 5},
        {"6 up", 2, 6, kUp, 6},
        {"8 up", 2, 8, kUp, 8},
        {"1 down", 3, 1, kDown, 3},
        {"2 down", 4, 2, kDown, 4},
        {"4 down", 2, 4, kDown, 2},
        {"5 down", 2, 5, kDown, 2},
        {"6 down", 2, 6, kDown, 2},
        {"7 down", 2, 7, kDown, 2},
        {"8 down", 2, 8, kDown, 2},
        {"9 down", 2, 9, kDown, 2},
        {"3 down", 2, 3, kDown, 3},
        {"3 up", 2, 3, kUp, 2},
        {"2 up", 4, 2, kUp, 2},
        {"2 paused", 4, 2, kPaused, 6},
        {"2 paused and connecting", 4, 2, kPausedConnecting, 8},
        {"2 paused, connecting, sso", 4, 2, kPausedConnectingSso, 9},
        {"2 sso", 4, 2, kSso, 9},
        {"2 no live account", 4, 2, kNoAccount, 1},
        {"2 some signed out", 4, 2, kSomeSignedOut, 10},
        {"2 some signed out, sso last", 4, 2, kSignedOutSso, 9},
        {"4 sso stays 4", 2, 4, kSso, 4},
        {"4 paused", 2, 4, kPaused, 6},
        {"7 connecting", 2, 7, kPausedConnecting, 8},
        {"7 some signed out", 2, 7, kSomeSignedOut, 10},
        {"9 no live account", 2, 9, kNoAccount, 1},
        {"9 stays 9", 2, 9, kUp, 9},
        {"10 direct, up", 2, 10, kUp, 10},
        {"10 direct, down", 2, 10, kDown, 2},
        {"5 paused is not replaced", 2, 5, kPaused, 5},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
    for (const auto& c : cases) {
        EXPECT_EQ(CTrayWnd::DecideState(c.current, c.requested, c.conditions), c.expected)
            << c.name;
    }
}

TEST(TrayStateTest, SyncStateValuesAskForTheirState) {
    struct Case {
        DWORD files, retry, connecting, sso, expected;
    };
    // The rows fix the order of precedence: connecting gives 8, then queued files 4, then a retry
    // 7, then sso 9, and with none of them set the result is 2.
    const Case cases[] = {
        {5, 1, 1, 1, 8}, {5, 1, 0, 1, 4}, {0, 1, 0, 1, 7}, {5, 0, 0, 1, 4},
        {0, 0, 0, 1, 9}, {0, 0, 0, 0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CTrayWnd::EvaluateSyncState(c.files, c.retry, c.connecting, c.sso), c.expected)
            << c.files << c.retry << c.connecting << c.sso;
    }
}

TEST(TrayStateTest, ProgressTextShowsCountRateAndTimeLeft) {
    constexpr ULONGLONG MB = 1024 * 1024;
    struct Case {
        const char* name;
        ProgressForm form;
        CTransferCounters counters;
        const char16_t* expected;
    };
    // Counters are files, total bytes, bytes sent and milliseconds. In the "rate and seconds" row,
    // half a megabyte in 2000 ms is 262144 bytes a second, shown as 256.0 KB/s, and the other half
    // takes 2 more seconds. At 999 ms no rate is shown yet. When more was sent than the total, the
    // time left must be 0 and not a wrapped unsigned difference.
    const Case cases[] = {
        {"nothing queued", ProgressForm::Tooltip, {0, 0, 0, 0}, u"Tolvak Orve"},
        {"no time yet", ProgressForm::Tooltip, {3, 0, 0, 0}, u"Tolvak Orve - syncing 3 files"},
        {"under a second", ProgressForm::Tooltip, {3, MB, MB / 2, 999},
         u"Tolvak Orve - syncing 3 files"},
        {"rate and seconds", ProgressForm::Menu, {2, MB, MB / 2, 2000},
         u"Syncing 2 files (256.0 KB/s, 2 seconds left)"},
        {"more sent than total", ProgressForm::Menu, {1, 100, 2048, 2000},
         u"Syncing 1 files (1.0 KB/s, 0 seconds left)"},
        {"nothing sent yet", ProgressForm::Menu, {1, MB, 0, 3000},
         u"Syncing 1 files (0.0 KB/s, calculating time left)"},
    };
    // Both sides are turned into UTF-8 so that a mismatch prints as readable text.
    for (const auto& c : cases) {
        EXPECT_EQ(Narrow(CTrayWnd::FormatProgressText(c.form, c.counters)), Narrow(c.expected))
            << c.name;
    }
}

TEST(TrayStateTest, TimeLeftMovesToMinutesAndHours) {
    constexpr ULONGLONG MB = 1024 * 1024;
    struct Case {
        ULONGLONG total, transferred, seconds;
        const char16_t* expected;
    };
    // The rate is the bytes sent over the seconds passed. 121 MB with 1 MB sent in one second
    // leaves 120 seconds, shown as 2 minutes; 7200 MB left at that rate gives 2.0 hours. No time
    // passed, or more sent than the total, gives 0 seconds, while nothing sent gives no estimate.
    const Case cases[] = {
        {100, 50, 0, u"0 seconds left"},
        {50, 100, 10, u"0 seconds left"},
        {100, 0, 10, u"calculating time left"},
        {10 * MB, 5 * MB, 10, u"10 seconds left"},
        {121 * MB, MB, 1, u"2 minutes left"},
        {7200 * MB + MB, MB, 1, u"2.0 hours left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Narrow(CTrayWnd::FormatTimeRemaining(c.total, c.transferred, c.seconds)),
                  Narrow(c.expected))
            << c.total << " " << c.transferred << " " << c.seconds;
    }
}

// A process with the user's accounts in a settings store of the test's own.
class TrayFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(m_sid), S_OK);
        // The network starts as up because a tray that is down keeps its state for nearly every
        // request, which would hide what the tests look for.
        SetNetwork(true);
        CSettingsAccess access;
        ASSERT_EQ(access.SetString(u"WMB\\kx\\Urls", u"BaseWebURL", u"https://web.example/", false),
                  S_OK);
        ASSERT_EQ(access.SetString(u"WMB\\kx\\Urls", u"EnvParam", u"test", false), S_OK);
    }
    void SetNetwork(bool up) {
        ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                             NS_TARVO_UTILS::kNetworkStateValue, up ? 1 : 0, false),
                  S_OK);
    }
    void AddAccount(const WCHAR* id, const WCHAR* name, bool signedIn) {
        ASSERT_EQ(CUserSettingsKey(m_sid.c_str(), id).SetUserNameAndLoginState(name, signedIn),
                  S_OK);
    }
    // An unbound vault is left out of the context menu, and one without desktop sync is left out
    // of the vault chooser.
    void AddVault(const WCHAR* account, const WCHAR* id, const WCHAR* name, bool bound = true,
                  bool desktopSync = true) {
        CVaultRecord record;
        record.VaultName = name;
        record.SyncFolderPath = std::u16string(u"C:\\sync\\") + name;
        record.BindState = bound ? 1 : 0;
        record.DesktopSyncState = desktopSync ? 1 : 0;
        // 1 GB used of 4 GB is what the menu test reads back as "25% of 4 GB used".
        record.TotalQuota = 4ull << 30;
        record.UsedQuota = 1ull << 30;
        ASSERT_EQ(CVaultSettings(m_sid.c_str(), account, id).StoreNew(record), S_OK);
    }
    DWORD PauseState() {
        // 99 is neither paused nor running, so a read that leaves the value untouched fails a
        // comparison with 0 or 1.
        DWORD value = 99;
        CSettingsAccess().GetDword(NS_TARVO_UTILS::kPauseSyncKey,
                                   NS_TARVO_UTILS::kPauseSyncValue, value);
        return value;
    }

    // As base class members, the store and runtime are made before a derived fixture's tray and
    // destroyed after it.
    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_manager;
    testruntime::CScope m_runtimeFolder;
    std::u16string m_sid;
};

// What the menus' commands did.
class CRecordingActions final : public ITrayActions {
public:
    bool OpenPath(const std::u16string& path) override {
        log.push_back("open " + Narrow(path));
        return true;
    }
    bool OpenUrl(const std::u16string& url) override {
        log.push_back("url " + Narrow(url));
        return true;
    }
    bool ShowInFolder(const std::u16string& path) override {
        log.push_back("select " + Narrow(path));
        return true;
    }
    HRESULT ShowMainWindow(IVorDataObject* data) override {
        // The starting values differ from the 5 and "out" that the sign-in test expects, so a
        // value missing from the data object shows up in the log.
        uint32_t show = 0;
        bool signedIn = true;
        GUID object{};
        data->GetUInt32(2003, &show);
        data->GetBool(2002, &signedIn);
        data->GetGuid(2, &object);
        log.push_back("main " + std::to_string(show) + (signedIn ? " in " : " out ") +
                      GuidToStringA(object));
        return S_OK;
    }
    void ReportUIAction(int32_t action) override { log.push_back("stat " + std::to_string(action)); }
    HRESULT LaunchErrorTool() override {
        log.push_back("errors");
        return S_OK;
    }
    std::u16string GetServiceTicket(const std::u16string& accountId) override {
        // The account's id is part of the ticket, so a test can tell from a URL which account was
        // asked for.
        return u"ticket-" + accountId;
    }
    HRESULT GetRecentFiles(DWORD, vxLib::CVorPtr<IVorIndexValueCollection>& out) override {
        out = recent;
        // Fails until a test sets recent, which is how the menu comes to have a disabled
        // recent-files entry.
        return recent ? S_OK : E_FAIL;
    }

    // Entries stand in call order, and most tests compare the whole log, so an extra action fails
    // them too.
    std::vector<std::string> log;
    vxLib::CVorPtr<IVorIndexValueCollection> recent;
};

class TrayMenuTest : public TrayFixture {
protected:
    // No window is created here; the tests call the tray's menu builders and command handlers
    // directly.
    void SetUp() override {
        TrayFixture::SetUp();
        ASSERT_EQ(m_tray.Initialize(), VOR_S_OK);
        m_tray.SetActions(&m_actions);
    }
    // Declared before the tray, so it is installed as the tray host first and stays so until the
    // tray is gone.
    CRecordingTrayHost m_host;
    CTrayWnd m_tray;
    CRecordingActions m_actions;
};

TEST_F(TrayMenuTest, NoAccountGivesTheSignInMenuAndTheSignInRoute) {
    const CTrayMenu menu = m_tray.BuildContextMenu();
    // Layout lists the item numbers, which say what kind of entry stands where. The command that
    // an entry sends is its separate id, here 1400 for item 502.
    EXPECT_EQ(Layout(menu), (std::vector<UINT>{502, 2048, 504, 2048, 506, 505, 509}));
    EXPECT_EQ(menu[0].id, 1400u);
    EXPECT_EQ(m_tray.OnLeftClick(), S_OK);
    // With no account, a left click asks for the main window in its signed-out form instead of
    // opening a folder.
    EXPECT_EQ(m_actions.log, (std::vector<std::string>{
                                 "main 5 out {A433081F-DF20-454D-9F79-3CC88C6D3368}"}));
}

TEST_F(TrayMenuTest, OneVaultMenuOpensItsFolderAndPauseWritesTheSetting) {
    AddAccount(u"acct", u"Ann", true);
    AddVault(u"acct", u"v1", u"Docs");
    const CTrayMenu menu = m_tray.BuildContextMenu();
    EXPECT_EQ(Layout(menu),
              (std::vector<UINT>{501, 496, 2048, 494, 493, 2048, 507, 2048, 502, 2048, 506, 505,
                                 509}));
    EXPECT_EQ(menu[0].id, 1200u);
    EXPECT_TRUE(menu[1].disabled);  // no recent files
    EXPECT_EQ(Narrow(menu[3].text), "25% of 4 GB used");
    EXPECT_EQ(menu[6].id, 507u);
    EXPECT_FALSE(menu[6].disabled);

    // The menu command and the left click open the same folder but report different actions, 0 and
    // 5.
    m_tray.OnCommand(1200);
    EXPECT_EQ(m_tray.OnLeftClick(), S_OK);
    EXPECT_EQ(m_actions.log, (std::vector<std::string>{"open C:\\sync\\Docs", "stat 0",
                                                       "open C:\\sync\\Docs", "stat 5"}));

    // Pausing both writes the setting and moves the tray to state 6. The entry at the same place
    // in the next menu then offers 508, which undoes both.
    m_tray.OnCommand(507);
    EXPECT_EQ(PauseState(), 1u);
    EXPECT_EQ(m_tray.GetState(), 6u);
    const CTrayMenu paused = m_tray.BuildContextMenu();
    EXPECT_EQ(paused[6].id, 508u);
    EXPECT_EQ(Narrow(paused[6].text), "Resume syncing");
    m_tray.OnCommand(508);
    EXPECT_EQ(PauseState(), 0u);
    EXPECT_EQ(m_tray.GetState(), 2u);
}

TEST_F(TrayMenuTest, ManyVaultsGetSubmenusSortedWithDuplicateNamesTold) {
    AddAccount(u"a1", u"Ann", true);
    AddAccount(u"a2", u"Bob", true);
    AddAccount(u"a3", u"Cy", false);
    // "docs" and "Docs" differ only in case and belong to different accounts, so the menu has to
    // add the owner's name to tell them apart. Photos is not bound and gets no entry.
    AddVault(u"a1", u"v1", u"docs");
    AddVault(u"a2", u"v2", u"Docs");
    AddVault(u"a2", u"v3", u"Photos", /*bound=*/false);
    AddVault(u"a3", u"v4", u"Attic");
    const CTrayMenu menu = m_tray.BuildContextMenu();
    EXPECT_TRUE(m_tray.IsMultiVault());
    // Three vault entries and ten common ones.
    ASSERT_EQ(menu.size(), 13u);
    const std::vector<UINT> layout = Layout(menu);
    // The first three entries are the vaults, checked one by one below.
    EXPECT_EQ(std::vector<UINT>(layout.begin() + 3, layout.end()),
              (std::vector<UINT>{2048, 496, 2048, 493, 2048, 507, 2048, 506, 505, 509}));
    // Sorted by name; the signed-out account's vault is one item.
    EXPECT_EQ(Narrow(menu[0].text), "Attic - Cy (signed out)");
    EXPECT_EQ(menu[0].id, 1200u);
    EXPECT_EQ(menu[1].kind, CTrayMenuItem::Kind::Submenu);
    EXPECT_EQ(Narrow(menu[1].text), "docs - Ann");
    EXPECT_EQ(Narrow(menu[2].text), "Docs - Bob");
    EXPECT_EQ(Layout(menu[2].children), (std::vector<UINT>{501, 2048, 494, 2048, 502}));
    // Command ids are a base plus the vault's place in the sorted list: Docs of Bob is at index 2,
    // so opening it is 1200 + 2 and the web entry is 1400 + 2.
    EXPECT_EQ(menu[2].children[0].id, 1202u);
    EXPECT_EQ(menu[2].children[4].id, 1402u);

    m_tray.OnCommand(1402);
    ASSERT_EQ(m_actions.log.size(), 1u);
    // The command must lead back to vault v2 and to a ticket for its own account a2, not to Ann's
    // vault of the same name.
    EXPECT_NE(m_actions.log[0].find("client_service_id=v2"), std::string::npos) << m_actions.log[0];
    EXPECT_NE(m_actions.log[0].find("ticket-a2"), std::string::npos) << m_actions.log[0];
}

TEST_F(TrayMenuTest, VaultChooserSkipsVaultsWithoutDesktopSyncAndKeepsTheirIndex) {
    AddAccount(u"a1", u"Ann", true);
    AddVault(u"a1", u"v1", u"Alpha", true, /*desktopSync=*/false);
    AddVault(u"a1", u"v2", u"Beta");
    AddVault(u"a1", u"v3", u"Gamma");
    // No context menu is built in this test, so the account model is read from the store
    // explicitly before the chooser uses it.
    ASSERT_EQ(m_tray.RebuildAccountModel(), S_OK);
    const CTrayMenu menu = m_tray.BuildVaultChooserMenu();
    EXPECT_EQ(Layout(menu), (std::vector<UINT>{495, 494, 2048, 495, 494}));
    // Alpha is skipped but keeps index 0, so Beta's two entries are 800 + 1 and 876 + 1. Numbering
    // only the visible vaults would make 801 open Gamma.
    EXPECT_EQ(menu[0].id, 801u);
    EXPECT_EQ(Narrow(menu[0].text), "Open Beta");
    EXPECT_EQ(menu[1].id, 877u);
    m_tray.OnCommand(801);
    EXPECT_EQ(m_actions.log, (std::vector<std::string>{"open C:\\sync\\Beta", "stat 6"}));
    // The three vaults have indexes 0 to 2, so index 3 is past the end and must log nothing.
    m_tray.OnCommand(803);  // no entry 3
    EXPECT_EQ(m_actions.log.size(), 2u);
}

TEST_F(TrayMenuTest, AtMostAHundredVaultsAndShortenedRecentNames) {
    AddAccount(u"a1", u"Ann", true);
    // One vault more than the menu takes. Counting from 1000 gives every name the same length, so
    // sorting by text matches the order of creation.
    for (int i = 0; i < 101; ++i) {
        std::u16string id = u"v" + *Utf8ToUtf16(std::to_string(1000 + i));
        AddVault(u"a1", id.c_str(), id.c_str());
    }
    vxLib::CVorPtr<IVorIndexValueCollection> recent;
    ASSERT_TRUE(NS_TARVO_UTILS::CreateRegisteredObject(CLSID_VorIndexValueCollection,
                                                       IID_IVorIndexValueCollection,
                                                       reinterpret_cast<void**>(&recent)));
    // The second name has 40 characters and is shown as its first 35 followed by three dots.
    for (const char16_t* name : {u"short.txt", u"a-name-of-exactly-forty-characters-long!"}) {
        vxLib::CVorPtr<IVorDataObject> element;
        ASSERT_TRUE(NS_TARVO_UTILS::CreateDataObject(&element));
        // Value 0 holds the name shown in the menu and value 1 the full path that the command
        // uses.
        element->SetStringW(0, name);
        element->SetStringW(1, (std::u16string(u"C:\\sync\\") + name).c_str());
        recent->AppendObject(element.Get());
    }
    m_actions.recent = recent;
    const CTrayMenu menu = m_tray.BuildContextMenu();
    ASSERT_EQ(menu.size(), 100u + 10u);
    // Vaults fill places 0 to 99 and item 2048 is at 100, which puts the recent files at 101.
    const CTrayMenuItem& recentItem = menu[101];
    ASSERT_EQ(recentItem.item, 496u);
    ASSERT_EQ(recentItem.children.size(), 2u);
    EXPECT_EQ(Narrow(recentItem.children[0].text), "short.txt");
    EXPECT_EQ(Narrow(recentItem.children[1].text), "a-name-of-exactly-forty-characters-...");
    // Recent files count from 1600, so this is the second one. The log must hold its full path,
    // not the shortened name.
    m_tray.OnCommand(1601);
    EXPECT_EQ(m_actions.log, (std::vector<std::string>{
                                 "select C:\\sync\\a-name-of-exactly-forty-characters-long!",
                                 "stat 7"}));
}

TEST_F(TrayMenuTest, SignInFromTheTrayConnectsAgainAfterAFailedFirstConnection) {
    // No session channel yet: nothing is sent.
    EXPECT_EQ(m_tray.LaunchSignIn(false), 1);
    auto ipc = ipctest::LoadIpc();
    ASSERT_TRUE(ipc);
    std::u16string name;
    // The channel name carries the session id, so the server has to be created under the name for
    // this process's session.
    TryFormatW(name, kSessionUIChannelFormat, NS_TARVO_UTILS::GetCurrentSessionId());
    vxLib::CVorPtr<IVorIpcServer> server;
    ASSERT_EQ(ipc->CreateServer(name.c_str(), &server), S_OK);
    std::vector<std::pair<uint32_t, bool>> requests;
    // The handler is in place before the server starts, so the first request already finds it.
    ipctest::Add(server, MakeGuid("{D633F054-EC47-4F37-96E2-52D242E2A692}"),
                 [&](IVorIpcPeer*, IVorBase* request, IVorBase**) {
                     uint32_t show = 0;
                     bool someSignedOut = false;
                     auto data = ipctest::AsData(request);
                     data->GetUInt32(2003, &show);
                     data->GetBool(2004, &someSignedOut);
                     requests.emplace_back(show, someSignedOut);
                     return S_OK;
                 });
    ASSERT_EQ(server->Start(), S_OK);
    // The same tray object whose earlier attempt returned 1 must now connect, so a failed attempt
    // may not be remembered as final.
    EXPECT_EQ(m_tray.LaunchSignIn(true), S_OK);
    server->Stop();
    // Exactly one request arrives: the sign-in view 5, with the argument given to LaunchSignIn
    // passed on as value 2004.
    EXPECT_EQ(requests, (std::vector<std::pair<uint32_t, bool>>{{5, true}}));
}

class TrayWindowTest : public TrayFixture {
protected:
    void SetUp() override {
        TrayFixture::SetUp();
        // The signed-in account and its vault are stored before the tray is initialized; they are
        // why the window starts out as connecting.
        AddAccount(u"acct", u"Ann", true);
        AddVault(u"acct", u"v1", u"Docs");
        ASSERT_EQ(m_tray.Initialize(), VOR_S_OK);
        m_tray.SetActions(&m_actions);
    }
    void TearDown() override {
        // A test may have destroyed the window itself.
        if (m_tray.GetWindow()) {
            DestroyWindow(m_tray.GetWindow());
        }
        // Destroying the window posts a quit message. Taking it off the queue here keeps it from
        // the next test on this thread.
        traytest::Pump();
    }
    // Moves the clock past the window's timer and handles what is due.
    void RunTimer() {
        // The timer follows the test clock, so nothing is due until the clock moves, and the tick
        // is handled only when the queue is pumped.
        m_clock.Advance(CTrayWnd::kShowDelayMs);
        traytest::Pump();
    }

    // Members are destroyed in reverse order, so the tray goes first, while its clock, host and
    // actions still exist.
    vxplat::CTestClock m_clock;
    CRecordingTrayHost m_host;
    CRecordingActions m_actions;
    CTrayWnd m_tray;
};

TEST_F(TrayWindowTest, IconShowsOnceATaskbarExistsAndFollowsStateRequests) {
    ASSERT_NE(m_tray.Create(), nullptr);
    // Every live account is signed in: connecting.
    EXPECT_EQ(m_tray.GetState(), 8u);
    RunTimer();
    RunTimer();
    // Two ticks pass without a call, and the tick after the taskbar appears adds the icon, so the
    // timer has to keep trying.
    EXPECT_TRUE(m_host.Calls().empty()) << "no taskbar yet";
    traytest::CTaskbarWindow taskbar;
    RunTimer();
    auto calls = m_host.WaitForCalls(1);
    EXPECT_EQ(calls[0].operation, NIM_ADD);
    EXPECT_EQ(calls[0].icon, 182u);
    EXPECT_EQ(Narrow(calls[0].tip), "Tolvak Orve - connecting");

    const HWND window = FindWindowW(CTrayWnd::kClassName, nullptr);
    ASSERT_EQ(window, m_tray.GetWindow());
    // Sent to a window of the same thread, the message is handled before SendMessageW returns, so
    // the query after it already sees the new state. The icon change is still made by the worker
    // and has to be waited for.
    EXPECT_EQ(SendMessageW(window, CTrayWnd::kStateMessage, 2, 0), 0);
    EXPECT_EQ(SendMessageW(window, CTrayWnd::kQueryMessage, 0, 0), 1);
    calls = m_host.WaitForCalls(2);
    EXPECT_EQ(calls[1].operation, NIM_MODIFY);
    EXPECT_EQ(calls[1].icon, 129u);
    EXPECT_EQ(Narrow(calls[1].tip), "Tolvak Orve - up to date");

    // Files queued: the tooltip is the progress text; the same request again
    // refreshes it with no new icon.
    CSettingsAccess access;
    const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + m_sid;
    ASSERT_EQ(access.SetDword(key.c_str(), u"FileCount", 3, false), S_OK);
    // The key is given with a leading backslash here and without one below; both forms must be
    // recognised as this user's.
    m_tray.OnSyncStateChanged((u"\\" + key).c_str());
    calls = m_host.WaitForCalls(3);
    EXPECT_EQ(m_tray.GetState(), 4u);
    EXPECT_EQ(Narrow(calls[2].tip), "Tolvak Orve - syncing 3 files");
    ASSERT_EQ(access.SetDword(key.c_str(), u"FileCount", 7, false), S_OK);
    m_tray.OnSyncStateChanged(key.c_str());
    // The state stays 4, yet the tooltip must go from 3 to 7 files, so an equal request may not be
    // dropped entirely.
    calls = m_host.WaitForCalls(4);
    EXPECT_EQ(Narrow(calls[3].tip), "Tolvak Orve - syncing 7 files");
    // A change under another user's SID must cause no icon call, so the count stays at 4.
    m_tray.OnSyncStateChanged(u"VOLATILE_DATA\\KX\\SyncState\\S-1-22-1-99999");
    EXPECT_EQ(m_host.Calls().size(), 4u);
}

TEST_F(TrayWindowTest, SyncStateChangesReachTheTooltipThroughTheStore) {
    traytest::CTaskbarWindow taskbar;
    ASSERT_NE(m_tray.Create(), nullptr);
    RunTimer();
    m_host.WaitForCalls(1);
    const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + m_sid;
    // OnSyncStateChanged is not called here; the store's own notification has to reach the tray.
    // The test thread handles no messages before the wait, so the update may not depend on them.
    ASSERT_EQ(CSettingsAccess().SetDword(key.c_str(), u"FileCount", 5, true), S_OK);
    const auto calls = m_host.WaitForCalls(2);
    EXPECT_EQ(Narrow(calls[1].tip), "Tolvak Orve - syncing 5 files");
    EXPECT_EQ(calls[1].icon, 131u);
}

// Waits: under a heavy load the second add sometimes never comes within the
// minute (seen in clean-clone runs); the timer's path is to be traced.
TEST_F(TrayWindowTest, TaskbarRestartAddsTheIconOnlyWhenItIsGone) {
    traytest::CTaskbarWindow taskbar;
    ASSERT_NE(m_tray.Create(), nullptr);
    RunTimer();
    m_host.WaitForCalls(1);
    const HWND window = m_tray.GetWindow();
    // Still shown after the restart: the worker looks and adds nothing.
    PostMessageW(window, CTrayWnd::TaskbarCreatedMessage(), 0, 0);
    traytest::Pump();
    RunTimer();
    // The first query belongs to the first add and the second to this restart. Waiting for it
    // before hiding the icon matters: otherwise the worker could find the icon gone already and
    // add it for the wrong restart.
    m_host.WaitForShownQueries(2);
    // Gone with the old taskbar: added again.
    m_host.SetShown(false);
    PostMessageW(window, CTrayWnd::TaskbarCreatedMessage(), 0, 0);
    // The message is handled before the clock moves, since a timer set after the advance would not
    // be due.
    traytest::Pump();
    RunTimer();
    const auto calls = m_host.WaitForCalls(2);
    // Exactly two calls, the first add and this one, show that the earlier restart added nothing.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].operation, NIM_ADD);
}

TEST_F(TrayWindowTest, MenuChoicesArriveAsCommandsAndDestroyRemovesTheIcon) {
    traytest::CTaskbarWindow taskbar;
    ASSERT_NE(m_tray.Create(), nullptr);
    RunTimer();
    m_host.WaitForCalls(1);
    const HWND window = m_tray.GetWindow();
    // The shell's callback carries the icon id in wParam and the mouse message in lParam.
    PostMessageW(window, CTrayWnd::CallbackMessage(), CTrayWnd::kIconId, WM_RBUTTONUP);
    traytest::Pump();
    ASSERT_EQ(m_host.menus, 1);
    EXPECT_EQ(m_host.menuWindow, window);
    EXPECT_EQ(m_host.menu[6].id, 507u);
    // The recording host only keeps the menu, so the test posts the choice that a real menu would
    // send.
    PostMessageW(window, WM_COMMAND, 507, 0);
    traytest::Pump();
    EXPECT_EQ(PauseState(), 1u);
    EXPECT_EQ(m_tray.GetState(), 6u);
    EXPECT_EQ(m_host.WaitForCalls(2)[1].icon, 133u);

    PostMessageW(window, CTrayWnd::CallbackMessage(), CTrayWnd::kIconId, WM_LBUTTONDOWN);
    traytest::Pump();
    // Pausing logs no action, so the log holds only what the left click did.
    EXPECT_EQ(m_actions.log, (std::vector<std::string>{"open C:\\sync\\Docs", "stat 5"}));

    DestroyWindow(window);
    // The delete is the third call, after the add and the change to the paused icon.
    const auto calls = m_host.WaitForCalls(3);
    EXPECT_EQ(calls[2].operation, NIM_DELETE);
    MSG msg;
    // The first message found must be the quit, so nothing else may be left in the queue.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
}

}  // namespace
