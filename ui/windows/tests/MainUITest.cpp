// The main window on the headless engine: the start page it chooses, the
// messages it takes, the functions its page calls, its forms and panels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "platform/trace/Trace.h"
#include "ui/windows/MainUI.h"
#include "platform/paths/PathMap.h"
#include "ui/windows/UIDialogs.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIFolderBrowseHelper.h"
#include "ui/windows/UIWindowDefs.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "include/ProxySettings.h"
#include "vxlib/Include/UIProviderChannel.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using namespace windowtest;
using NS_TARVO::CMainUI;
using vxLib::CVorPtr;

// An account to be stored before the window opens: the id names its settings key, and vaults is
// the number of vault records Seed writes below it.
struct Account {
    const WCHAR* id;
    const WCHAR* name;
    bool signedIn;
    int vaults;
};

// Holds one main window over the settings of the current user. Tests store accounts with Seed,
// then call Open, then drive the page through session; accounts stored after Open come too late
// for the choice of the start page.
class MainWindow : public testing::Test {
protected:
    MainWindow()
        : session({"changePage", "initializeSettings", "initializeLoginStatus",
                   "refreshAccountsList", "updateAcctStatus", "ResetProxyInput"}) {
        // The settings are kept per user, so Seed, ClearAccounts and the checks must all use this
        // same sid.
        NS_TARVO_UTILS::GetProcessUserSid(sid);
    }
    // The window goes first, then the messages it left behind run while the object still exists,
    // and only then is the object released. Several tests close the window themselves, hence
    // IsWindow.
    ~MainWindow() override {
        if (window && IsWindow(window)) {
            DestroyWindow(window);
        }
        Drain();
        if (ui) {
            ui->Release();
        }
        // A handler's context points at a local variable of the test, so it must not stay
        // registered for the next one.
        SetUIMessageBoxHandler(nullptr, nullptr);
    }

    void Seed(const Account& account) {
        CUserSettingsKey key(sid.c_str(), account.id);
        ASSERT_EQ(key.SetUserNameAndLoginState(account.name, account.signedIn), S_OK);
        for (int i = 0; i < account.vaults; ++i) {
            // Ids run "v1", "v2" and so on from one character, so an account can have at most nine
            // vaults with a digit in the id.
            const std::u16string vaultId = std::u16string(u"v") + char16_t(u'1' + i);
            CVaultSettings vault(sid.c_str(), account.id, vaultId.c_str());
            CVaultRecord record;
            record.VaultName = u"Orve";
            record.SyncFolderPath = u"C:\\Sync\\" + vaultId;
            record.BindState = 1;
            record.DesktopSyncState = 1;
            // 5 GiB in total and 1 GiB used, which the account listing reports as "total" 5 and
            // "perc" 20.
            record.TotalQuota = 5ull << 30;
            record.UsedQuota = 1ull << 30;
            ASSERT_EQ(vault.StoreNew(record), S_OK);
        }
    }
    void ClearAccounts() {
        CUserSettings user(sid.c_str());
        std::vector<std::u16string> accounts;
        // The ids are collected before the first deletion, so no key is removed while the
        // enumeration runs.
        user.EnumAccounts(accounts);
        for (const std::u16string& account : accounts) {
            user.DeleteAccountKey(account.c_str());
        }
    }
    // Each call overwrites ui and window, so a test that opens a second window must release the
    // first object before, as the start page test does. The launch data may be null.
    void Open(IVorDataObject* launch = nullptr) {
        ASSERT_EQ(CreateModuleObject(&ui), VOR_S_OK);
        ASSERT_EQ(ui->Show(nullptr, launch, &window), S_OK);
        // Lets the messages posted while the window was shown run, so that the page has been
        // chosen when the test looks at it.
        Drain();
        ASSERT_NE(RootElement(), nullptr);
    }
    IVorHtmlElement* RootElement() const { return ui ? ui->RootElement() : nullptr; }
    std::string LastPage() const {
        const auto calls = session.CallsOf("changePage");
        return calls.empty() ? "<none>" : calls.back();
    }
    // Draining after the send makes follow-up messages visible to the caller as well. The window
    // may be destroyed by the time this returns.
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        const LRESULT result = SendMessageW(window, message, wParam, lParam);
        Drain();
        return result;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    CSessionProcess session;
    std::u16string sid;
    CMainUI* ui = nullptr;
    HWND window = nullptr;
};

// Two launch keys hold booleans and the rest 32-bit numbers. Choosing the type here lets the test
// tables write all of them as numbers; a new boolean key has to be added to the condition.
void SetLaunchValue(IVorDataObject* data, DWORD key, uint32_t value) {
    if (key == NS_TARVO::kLaunchTokenHandOff || key == NS_TARVO::kLaunchShowSettings) {
        data->SetBool(key, value != 0);
    } else {
        data->SetUInt32(key, value);
    }
}

CVorPtr<IVorDataObject> Launch(std::initializer_list<std::pair<DWORD, uint32_t>> numbers) {
    CVorPtr<IVorDataObject> data;
    // Attach takes over the reference the creating function returns; plain assignment would add
    // one that nobody releases.
    data.Attach(vxLib::CreateKeyValueCollection());
    for (const auto& [key, value] : numbers) {
        SetLaunchValue(data, key, value);
    }
    return data;
}

TEST_F(MainWindow, TheStartPageFollowsTheAccountsAndTheLaunchRequest) {
    struct Case {
        const char* name;
        std::vector<Account> accounts;
        std::vector<std::pair<DWORD, uint32_t>> launch;
        const char* page;
        const char* loginType;
    };
    // A null login type means that the attribute is not checked. Panel 5 opens the login page in
    // its "add" form even though an account is signed in, and panel 2 opens the settings without
    // any account.
    const std::vector<Case> cases = {
        {"no accounts", {}, {}, "[\"signup\"]", nullptr},
        {"none signed in", {{u"a1", u"ann@example.com", false, 1}}, {}, "[\"loginStatus\"]", nullptr},
        {"one signed in", {{u"a1", u"ann@example.com", true, 1}}, {}, "[\"settings\"]", nullptr},
        {"add account", {{u"a1", u"ann@example.com", true, 1}}, {{NS_TARVO::kLaunchPanel, 5}},
         "[\"login\"]", "add"},
        {"panel 2", {}, {{NS_TARVO::kLaunchPanel, 2}}, "[\"settings\"]", nullptr},
        {"hand-off without a token", {}, {{NS_TARVO::kLaunchTokenHandOff, 1}}, "[\"login\"]",
         "default"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ClearAccounts();
        for (const Account& account : test.accounts) {
            Seed(account);
        }
        CVorPtr<IVorDataObject> launch = Launch({});
        for (const auto& [key, value] : test.launch) {
            SetLaunchValue(launch, key, value);
        }
        // Calls recorded by the previous case would otherwise let LastPage report that case's page
        // if this window announced none.
        PageCalls().clear();
        Open(launch);
        EXPECT_EQ(LastPage(), test.page);
        if (test.loginType) {
            EXPECT_EQ(Attribute(RootElement(), u"login", u"login_type"), test.loginType);
        }
        // The same order as in the fixture's destructor, needed here because each case opens its
        // own window.
        DestroyWindow(window);
        Drain();
        ui->Release();
        // Keeps the destructor from releasing the object again after the last case.
        ui = nullptr;
    }
}


// Returns a counted reference. The tests pass it in the wParam of a window message and do not
// release it afterwards.
IVorBase* StringValue(const WCHAR* text) {
    IVorString* value = nullptr;
    NS_TARVO_UTILS::CreateStringValue(text, &value);
    return value;
}

TEST_F(MainWindow, TheInstallersTokenIsUsedOnceAndRemoved) {
    CSettingsAccess settings;
    // Stored before Open because the hand-off is dealt with while the window starts.
    ASSERT_EQ(settings.SetString(u"\\KX\\Install", u"LLT", u"long-lived-token", false), S_OK);
    Open(Launch({{NS_TARVO::kLaunchTokenHandOff, 1}}));
    const auto pages = session.CallsOf("changePage");
    ASSERT_FALSE(pages.empty());
    // The first page is checked and not the last, since the sign-in begun with the token may move
    // on to another page.
    EXPECT_EQ(pages.front(), "[\"progress\"]");
    std::u16string left;
    // Passes both when the value is gone and when it is there but empty.
    EXPECT_FALSE(SUCCEEDED(settings.GetString(u"\\KX\\Install", u"LLT", left)) && !left.empty())
        << "the token does not stay at rest";
}

TEST_F(MainWindow, WindowMessagesChangeThePage) {
    ClearAccounts();
    Open();
    IVorHtmlElement* root = RootElement();

    EXPECT_EQ(Send(NS_TARVO::WM_MAINUI_ERRORPAGE), 0);
    EXPECT_EQ(Attribute(root, u"error", u"type"), "1");
    EXPECT_EQ(LastPage(), "[\"error\"]");

    SetState(root, u"lnkRefresh", 0, 0);
    // The page reports the change itself, as its script would; the window learns its current page
    // from this call.
    ASSERT_EQ(session.Call(window, "PageChanged", "[\"settings\"]"), S_OK);
    Send(NS_TARVO::WM_MAINUI_REFRESHED);
    EXPECT_EQ(Attribute(root, u"lnkRefresh", u"refreshing"), "<none>");
    EXPECT_EQ(Attribute(root, u"lnkRefresh", u"disabled"), "<none>");

    Send(NS_TARVO::WM_MAINUI_PROGRESSTEXT, reinterpret_cast<WPARAM>(StringValue(u"Setting up Orve")));
    EXPECT_EQ(Text(root, u"progress_text"), "Setting up Orve");

    // While a request runs, the window cannot be closed.
    ASSERT_EQ(session.Call(window, "PageChanged", "[\"progress\"]"), S_OK);
    // The state is checked in three places that have to agree: the object's own answer, the close
    // button of the page, and the system's close command.
    EXPECT_FALSE(ui->IsCloseEnabled());
    EXPECT_TRUE(State(root, u"sys_close") & VOR_STATE_DISABLED);
    session.Click(window, u"sys_close");
    EXPECT_TRUE(IsWindow(window));
    bool handled = false;
    LRESULT result = 1;
    ui->OnWindowMessage(WM_SYSCOMMAND, SC_CLOSE, 0, &handled, &result);
    EXPECT_TRUE(handled) << "the system's close is swallowed";
    // Leaving the progress page gives the close back.
    ASSERT_EQ(session.Call(window, "PageChanged", "[\"login\"]"), S_OK);
    EXPECT_FALSE(State(root, u"sys_close") & VOR_STATE_DISABLED);
    handled = false;
    ui->OnWindowMessage(WM_SYSCOMMAND, SC_CLOSE, 0, &handled, &result);
    // Unhandled, the command goes on to the system's default handling, which would close the
    // window.
    EXPECT_FALSE(handled);
    session.Click(window, u"sys_close");
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(MainWindow, ScriptFunctionsRefuseAWrongArgumentCount) {
    ClearAccounts();
    Open();
    // Most wrong counts give E_INVALIDARG, but GetSelectiveSyncRootFolders answers E_FAIL. The
    // last two rows have the right count and an id that names no folder, which is a success with
    // an empty answer.
    const struct {
        const char* name;
        const char* args;
        HRESULT expected;
    } cases[] = {
        {"GetAccountListing", "[1]", E_INVALIDARG},
        {"RemoveAccount", "[]", E_INVALIDARG},
        {"GetSelectiveSyncRootFolders", "[\"a1\"]", E_FAIL},
        {"GetSelectiveSyncFolders", "[]", E_INVALIDARG},
        {"ChangeVaultSyncState", "[\"a1\",\"v1\"]", E_INVALIDARG},
        {"PageChanged", "[]", E_INVALIDARG},
        {"ChangeDirectory", "[\"a1\"]", E_INVALIDARG},
        {"IsEmbeddedLoginAvailable", "[1]", E_INVALIDARG},
        {"LaunchEmbeddedLogin", "[\"a\",\"b\"]", E_INVALIDARG},
        // Page names and folder ids that name nothing.
        {"PageChanged", "[\"nowhere\"]", E_FAIL},
        {"GetSelectiveSyncFolders", "[\"0\"]", S_OK},
        {"GetSelectiveSyncFolders", "[\"not a number\"]", S_OK},
    };
    for (const auto& test : cases) {
        std::string answer;
        EXPECT_EQ(session.Call(window, test.name, test.args, &answer), test.expected)
            << test.name << " " << test.args;
        if (test.expected == S_OK) {
            // An unknown folder answers null, while a known folder without children answers an
            // empty list, as the selective sync test shows.
            EXPECT_EQ(answer, "null") << "no folders";
        }
    }
    ASSERT_EQ(session.Call(window, "PageChanged", "[\"LOGINSTATUS\"]"), S_OK);
    EXPECT_EQ(ui->GetCurrentPage(), NS_TARVO::kPageLoginStatus) << "names match without case";
}

TEST_F(MainWindow, TheAccountListingHasVaultsOnlyWhereThereAreSome) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", true, 0});
    Seed({u"a2", u"bob@example.com", true, 1});
    Open();
    std::string listing;
    ASSERT_EQ(session.Call(window, "GetAccountListing", "[]", &listing), S_OK);
    // The object ends right after "loggedin", so an account with no vaults has no "vaults" member
    // at all, not an empty one.
    EXPECT_NE(listing.find("{\"id\":\"a1\",\"name\":\"ann@example.com\",\"vault_count\":0,"
                           "\"loggedin\":true}"),
              std::string::npos)
        << listing;
    // The page shows the folder as the user finds it here, not in the form
    // the settings store.
    const HostPathResult folder = WindowsPathToHost(u"C:\\Sync\\v1");
    ASSERT_TRUE(folder.Ok());
    // One of five GiB is used, so "perc" is 20. The path is in the host's form, although the
    // record holds C:\Sync\v1.
    EXPECT_NE(listing.find("\"vaults\":[{\"id\":\"v1\",\"name\":\"Orve\",\"path\":\"" +
                           folder.hostPath +
                           "\",\"syncd\":true,\"desktopSync\":true,\"perc\":20,\"total\":5}]"),
              std::string::npos)
        << listing;

    ClearAccounts();
    // With the accounts gone, FinalizeClose destroys the window instead of moving to another page.
    ASSERT_EQ(session.Call(window, "FinalizeClose", "[]"), S_OK);
    EXPECT_FALSE(IsWindow(window));
}

// Records the folder the dialog starts in and cancels.
bool CancelAndRecordStart(void* context, HWND, const std::u16string&, UIFolderBrowseHelper& helper,
                          std::u16string&) {
    // Returning false stands for the user's Cancel, so the vault's folder stays as it is and each
    // case starts from the same record.
    static_cast<std::vector<std::u16string>*>(context)->push_back(helper.GetInitialFolder());
    return false;
}

TEST_F(MainWindow, MovingAVaultStartsTheFolderDialogInTheStoredFormOfThePagesFolder) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", true, 1});
    Open();
    std::vector<std::u16string> starts;
    // The context is a local vector, so the hook has to be taken out again before the test ends.
    SetUIFolderDialog(&CancelAndRecordStart, &starts);
    const std::string hostForm = WindowsPathToHost(u"C:\\Sync\\v1").hostPath;
    const struct {
        // This text is pasted into JSON, so a backslash is escaped twice: "C:\\\\Sync\\\\v1" in
        // the source is C:\\Sync\\v1 in the JSON and C:\Sync\v1 for the function.
        std::string current;
        HRESULT expected;
        const char16_t* start;  // null: no dialog
    } cases[] = {
        // The page hands back the host form it shows; older pages the stored form.
        {hostForm, S_OK, u"C:\\Sync\\v1"},
        {"C:\\\\Sync\\\\v1", S_OK, u"C:\\Sync\\v1"},
        // A host path with no Windows form is refused before any dialog.
        {"/bad\\\\name", E_INVALIDARG, nullptr},
    };
    for (const auto& test : cases) {
        starts.clear();
        const std::string args = "[\"a1\",\"v1\",\"" + test.current + "\"]";
        // Cancelling the dialog is not an error: the first two cases expect S_OK though no folder
        // was chosen.
        EXPECT_EQ(session.Call(window, "ChangeDirectory", args.c_str()), test.expected) << args;
        if (test.start) {
            EXPECT_EQ(starts, std::vector<std::u16string>{test.start}) << args;
        } else {
            EXPECT_TRUE(starts.empty()) << args;
        }
    }
    SetUIFolderDialog(nullptr, nullptr);
    ClearAccounts();
}

// The context is a pair: first holds the button to answer with, second receives the text of the
// question. An empty second therefore means that nothing was asked.
int AnswerWith(void* context, HWND, const std::u16string& text, const std::u16string&, UINT) {
    auto* asked = static_cast<std::pair<int, std::u16string>*>(context);
    asked->second = text;
    return asked->first;
}

TEST_F(MainWindow, RemovingAnAccountAsksFirst) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", true, 1});
    Open();
    std::pair<int, std::u16string> asked{IDNO, u""};
    SetUIMessageBoxHandler(&AnswerWith, &asked);
    std::string answer;
    // Declining is a successful call whose answer is false; the HRESULT alone does not tell
    // whether the account will be removed.
    ASSERT_EQ(session.Call(window, "RemoveAccount", "[\"a1\"]", &answer), S_OK);
    EXPECT_EQ(answer, "false");
    EXPECT_NE(asked.second.find(u"ann@example.com"), std::u16string::npos);
    // A new key object is made for each check, so the value comes from the stored settings and not
    // from an object the test kept.
    EXPECT_FALSE(CUserSettingsKey(sid.c_str(), u"a1").GetPendingDelete());

    asked.first = IDYES;
    ASSERT_EQ(session.Call(window, "RemoveAccount", "[\"a1\"]", &answer), S_OK);
    EXPECT_EQ(answer, "true");
    // Agreeing marks the account as pending for deletion and leaves its key in place. The separate
    // wish to delete the data stays off.
    EXPECT_TRUE(CUserSettingsKey(sid.c_str(), u"a1").GetPendingDelete());
    EXPECT_FALSE(CUserSettingsKey(sid.c_str(), u"a1").GetDeleteData());
}

TEST_F(MainWindow, ASyncSwitchThatCannotBeSentKeepsTheVaultAsItWas) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", true, 1});
    Open();
    // No service answers: the switch fails and the page keeps "syncd".
    EXPECT_TRUE(FAILED(session.Call(window, "ChangeVaultSyncState", "[\"a1\",\"v1\",false]")));
    std::string listing;
    // The listing is asked for again to show that the failed switch did not change the stored
    // state first.
    ASSERT_EQ(session.Call(window, "GetAccountListing", "[]", &listing), S_OK);
    EXPECT_NE(listing.find("\"syncd\":true"), std::string::npos) << listing;
    EXPECT_EQ(session.Call(window, "ChangeVaultSyncState", "[\"a1\",\"v9\",false]"), E_FAIL)
        << "an unknown vault";
    // The embedded sign-in cannot be started: the window stays.
    EXPECT_TRUE(FAILED(session.Call(window, "LaunchEmbeddedLogin", "[\"ann@example.com\"]")));
    EXPECT_TRUE(IsWindow(window));

    std::string available;
    ASSERT_EQ(session.Call(window, "IsEmbeddedLoginAvailable", "[]", &available), S_OK);
    EXPECT_EQ(available, "false");
    CSettingsAccess settings;
    // The setting is read at each call, so the answer changes without opening the window again.
    // Without the value, the embedded sign-in counts as not available.
    ASSERT_EQ(settings.SetBool(u"\\KX", u"EmbeddedLogin", true), S_OK);
    ASSERT_EQ(session.Call(window, "IsEmbeddedLoginAvailable", "[]", &available), S_OK);
    EXPECT_EQ(available, "true");
}

TEST_F(MainWindow, AFailedSignInBringsTheFormBackAsTheUserLeftIt) {
    ClearAccounts();
    Open(Launch({{NS_TARVO::kLaunchPanel, 5}}));
    IVorHtmlElement* root = RootElement();
    EXPECT_EQ(Attribute(root, u"login", u"login_type"), "add");
    // The blanks around the address are deliberate: the form has to come back exactly as typed,
    // not trimmed.
    SetValue(root, u"bind_email", u"  carl@example.com ");
    // The request runs; its failure comes back from the login helper.
    ASSERT_EQ(session.Call(window, "PageChanged", "[\"progress\"]"), S_OK);
    Send(kMsgSignInFailed, 24, 0);
    EXPECT_EQ(LastPage(), "[\"login\"]");
    // The page shown is "login", but the window remembers that it was the form for adding an
    // account and returns to that one.
    EXPECT_EQ(ui->GetCurrentPage(), NS_TARVO::kPageAddAccount);
    EXPECT_EQ(Value(root, u"bind_email"), "  carl@example.com ");
    // The missing attribute means that the error text is visible.
    EXPECT_EQ(Attribute(root, u"LoginErrorMsg", u"hide_inplace"), "<none>");
    EXPECT_EQ(Text(root, u"LoginErrorMsgText"), "The e-mail address or the password is not correct.");
}

TEST_F(MainWindow, SignUpSaysWhyNoAccountCanBeCreatedAndKeepsTheForm) {
    ClearAccounts();
    Open();
    IVorHtmlElement* root = RootElement();
    EXPECT_EQ(LastPage(), "[\"signup\"]");
    SetValue(root, u"signup_email", u"dana@example.com");
    SetValue(root, u"signup_password", u"s3cret");
    session.Click(window, u"btnSignupCreate");
    // The refused sign-up stays on its page, so the fields can keep their content beside the
    // message.
    EXPECT_EQ(LastPage(), "[\"signup\"]");
    EXPECT_EQ(Attribute(root, u"SignupErrorMsg", u"hide_inplace"), "<none>");
    EXPECT_NE(Text(root, u"SignupErrorMsgText").find("on the web site"), std::string::npos);
    EXPECT_EQ(Value(root, u"signup_email"), "dana@example.com");
}

// The engine's key events reach the window; only the control characters of
// Ctrl+L and Ctrl+R on the about panel are its own, and the engine always
// goes on with its handling.
TEST_F(MainWindow, CtrlLAndCtrlROnTheAboutPanelAreTheWindowsOwnKeys) {
    Open(Launch({{NS_TARVO::kLaunchPanel, 4}}));
    ASSERT_EQ(ui->GetCurrentTab(), 4u);
    // Ctrl with a letter arrives as the letter's place in the alphabet: L is the 12th letter and R
    // the 18th. The same codes as key down or key up are other events and must not match.
    const struct {
        const char* name;
        UINT kind;
        UINT code;
        bool handled;
    } cases[] = {
        {"Ctrl+L", VorHtmlKeyChar, 12, true},
        {"Ctrl+R", VorHtmlKeyChar, 18, true},
        {"another character", VorHtmlKeyChar, 1, false},
        {"a key down of the same code", VorHtmlKeyDown, 12, false},
        {"a key up of the same code", VorHtmlKeyUp, 18, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        bool handled = false;
        // The result is E_NOTIMPL for handled keys too; only the flag tells whether the window
        // took the key.
        EXPECT_EQ(ui->OnKeyEvent(test.kind, test.code, &handled), E_NOTIMPL);
        EXPECT_EQ(handled, test.handled);
    }
    session.Click(window, u"tab-2");
    bool handled = false;
    EXPECT_EQ(ui->OnKeyEvent(VorHtmlKeyChar, 12, &handled), E_NOTIMPL);
    EXPECT_FALSE(handled) << "not on another panel";

    // Through the engine, as key presses of the window: only Ctrl+L on the
    // about panel asks for the log viewer (a process of root starts none,
    // and says so).
    std::vector<std::string> lines;
    // The capture writes to a local vector, so it is removed before the test ends.
    SetTraceCapture([&lines](std::string_view line) { lines.emplace_back(line); });
    const auto asked = [&lines] {
        size_t count = 0;
        for (const std::string& line : lines) {
            // The comparison counts as 0 or 1, so this adds up the lines that report a refused
            // program start.
            count += line.find("no program is started") != std::string::npos;
        }
        return count;
    };
    EXPECT_EQ(session.test->PressKey(window, VorHtmlKeyChar, 12), S_OK);
    EXPECT_EQ(asked(), 0u) << "not on another panel";
    session.Click(window, u"tab-4");
    // The key down on the about panel has to leave the count at 0, so the single line counted at
    // the end belongs to the character event.
    EXPECT_EQ(session.test->PressKey(window, VorHtmlKeyDown, 12), S_OK);
    EXPECT_EQ(asked(), 0u) << "a key down is the engine's";
    EXPECT_EQ(session.test->PressKey(window, VorHtmlKeyChar, 12), S_OK);
    SetTraceCapture(nullptr);
    EXPECT_EQ(asked(), 1u);
}

TEST_F(MainWindow, ShownAgainTheWindowAnnouncesItsPageAgain) {
    Open(Launch({{NS_TARVO::kLaunchPanel, 2}}));
    const size_t before = session.CallsOf("changePage").size();
    // Being hidden is refused and announces nothing; the call count is compared to prove that.
    EXPECT_EQ(ui->OnShownAgain(FALSE), E_INVALIDARG);
    EXPECT_EQ(session.CallsOf("changePage").size(), before);
    EXPECT_EQ(ui->OnShownAgain(TRUE), S_OK);
    Drain();
    // Exactly one more call than before: the page is announced again once, without a new start.
    ASSERT_EQ(session.CallsOf("changePage").size(), before + 1);
    EXPECT_EQ(LastPage(), "[\"settings\"]");
}

TEST_F(MainWindow, SignedInAccountsAreCountedDownOnTheLoginStatusPage) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", false, 0});
    Open();
    IVorHtmlElement* root = RootElement();
    vxLib::CVorPtr<IVorHtmlElement> list;
    ASSERT_EQ(root->FindById(u"listAccounts", &list), S_OK);
    // The count is set by hand to 2, so the test does not depend on what the page's script would
    // have written. The first message takes it to 1 and keeps the window, the second takes it to 0
    // and closes it.
    list->SetAttribute(u"loggedOut", u"2");
    // A new string is made for each message, since the test does not keep the one it has sent.
    Send(kMsgSignedInOthersSignedOut, reinterpret_cast<WPARAM>(StringValue(u"a1")));
    EXPECT_EQ(Attribute(root, u"listAccounts", u"loggedOut"), "1");
    ASSERT_EQ(session.CallsOf("updateAcctStatus").size(), 1u);
    EXPECT_EQ(session.CallsOf("updateAcctStatus")[0], "[\"a1\"]");
    EXPECT_EQ(LastPage(), "[\"loginStatus\"]");
    // The last waiting account closes the window.
    Send(kMsgSignedInOthersSignedOut, reinterpret_cast<WPARAM>(StringValue(u"a1")));
    EXPECT_FALSE(IsWindow(window));
}

// The service's side of the tree: each folder's rows by parent id.
class CFakeProvider final : public IPanefeedProvider {
public:
    // Hands out this object for any interface id and without counting, which is enough for the
    // single interface used here.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    // The counts are fixed because the provider lives on the test's stack; releasing it must not
    // delete it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Connect() override { return S_OK; }
    HRESULT Disconnect() override { return S_OK; }
    HRESULT SetContext(const WCHAR*, const WCHAR*) override { return S_OK; }
    HRESULT GetIdByPath(const WCHAR*, int64_t*) override { return E_NOTIMPL; }
    HRESULT GetRowById(int64_t, IVorDataObject**) override { return E_NOTIMPL; }
    HRESULT HasRow(int64_t, BYTE*) override { return E_NOTIMPL; }
    HRESULT GoToRoot(int64_t* id) override {
        *id = current = kRoot;
        return S_OK;
    }
    HRESULT GoToParent(int64_t*) override { return E_NOTIMPL; }
    // GetServerChildren takes no folder, so the current id set here or by GoToRoot decides whose
    // rows come next.
    HRESULT SetCurrentId(int64_t id) override {
        current = id;
        return S_OK;
    }
    HRESULT IsAtRoot(BYTE*) override { return E_NOTIMPL; }
    HRESULT GetLocalChildren(IVorIndexValueCollection**) override { return E_NOTIMPL; }
    HRESULT GetServerChildren(IVorIndexValueCollection** list) override {
        // Counts the calls so that the test can tell an answer from the cache from a new query.
        ++queries;
        *list = vxLib::CreateIndexValueCollection();
        for (const auto& [parent, id, name, leftOut] : rows) {
            if (parent != current) {
                continue;
            }
            CVorPtr<IVorDataObject> row;
            row.Attach(vxLib::CreateKeyValueCollection());
            row->SetInt64(kUIProviderItemServerId, id);
            row->SetInt64(kUIProviderItemServerParentId, parent);
            row->SetInt32(kUIProviderItemIsFolder, 1);
            row->SetStringW(kUIProviderItemPath, name);
            row->SetStringW(kUIProviderItemName, name);
            row->SetInt32(kUIProviderItemState, 2);
            // The sense is the reverse of the page's "sync": a row with 1 here is shown with
            // "sync" 0, as Music is.
            row->SetInt32(kUIProviderItemSelectiveSync, leftOut);
            // Photos alone is marked as having subfolders, so the other folders are expected to
            // show no children.
            row->SetUInt8(kUIProviderItemHasSubfolders, id == kBig ? 1 : 0);
            (*list)->AppendObject(row);
        }
        return S_OK;
    }
    HRESULT SubmitSelection(IVorBase* selection) override {
        // Replaces the earlier selection, so a value put into submitted by the test survives only
        // if this method is not called.
        submitted.clear();
        CVorPtr<IVorIndexValueCollection> list;
        vxLib::QueryInto(selection, IID_IVorIndexValueCollection, list);
        // If the object is not an index collection, list stays null and the submission is recorded
        // as empty.
        for (DWORD i = 0; list && i < list->GetCount(); ++i) {
            CVorPtr<IVorBase> entry;
            CVorPtr<IVorDataObject> choice;
            list->GetObject(i, &entry);
            vxLib::QueryInto(entry.Get(), IID_IVorDataObject, choice);
            int64_t id = 0;
            // Starts at 9, a value no choice uses, so an entry without its choice key shows up as
            // a mismatch.
            uint32_t chosen = 9;
            choice->GetInt64(kUIProviderChoiceServerIdKey, &id);
            choice->GetUInt32(kUIProviderChoiceKey, &chosen);
            submitted.emplace_back(id, chosen);
        }
        return S_OK;
    }
    HRESULT GetPathState(const WCHAR*, int32_t*) override { return E_NOTIMPL; }
    HRESULT GetRecentItems(int32_t, IVorIndexValueCollection**) override { return E_NOTIMPL; }

    static constexpr int64_t kRoot = 10;
    // Past 32 bits: its low half is 5, the id of another folder.
    static constexpr int64_t kBig = (int64_t(1) << 32) + 5;
    // Each row is parent, id, name and whether it is left out of the sync. The first row names the
    // root as its own child, as does a later one, to tell dropping the first from dropping all of
    // them.
    std::vector<std::tuple<int64_t, int64_t, const WCHAR*, int32_t>> rows = {
        {kRoot, kRoot, u"root itself", 0},
        {kRoot, kBig, u"Photos", 0},
        {kRoot, 5, u"Music", 1},
        {kRoot, kRoot, u"a second root row", 0},
        {kBig, 77, u"2026", 0},
    };
    int64_t current = 0;
    int queries = 0;
    std::vector<std::pair<int64_t, uint32_t>> submitted;
};

// The factory is a plain function without a context, so the test's provider reaches it through
// this global.
CFakeProvider* g_provider = nullptr;

HRESULT FakeProvider(IPanefeedProvider** out) {
    *out = g_provider;
    return S_OK;
}

TEST_F(MainWindow, TheSelectiveSyncTreeCarriesWholeIdsAndAppliesTheChoice) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", true, 1});
    CFakeProvider provider;
    g_provider = &provider;
    UISelectiveSyncHelper::SetProviderFactory(&FakeProvider);
    Open();
    std::string folders;
    ASSERT_EQ(session.Call(window, "GetSelectiveSyncRootFolders", "[\"a1\",\"v1\"]", &folders), S_OK);
    // 4294967301 is 2 to the 32nd plus 5. An id cut to 32 bits would be 5 and Photos would be
    // mixed up with Music.
    EXPECT_EQ(folders,
              "[{\"id\":\"4294967301\",\"name\":\"Photos\",\"children\":true,\"sync\":1},"
              "{\"id\":\"5\",\"name\":\"Music\",\"children\":false,\"sync\":0},"
              "{\"id\":\"10\",\"name\":\"a second root row\",\"children\":false,\"sync\":1}]")
        << "the first root row is left out, later ones stay";
    const int rootQueries = provider.queries;
    ASSERT_EQ(session.Call(window, "GetSelectiveSyncFolders", "[\"4294967301\"]", &folders), S_OK);
    EXPECT_EQ(folders, "[{\"id\":\"77\",\"name\":\"2026\",\"children\":false,\"sync\":1}]");
    ASSERT_EQ(session.Call(window, "GetSelectiveSyncFolders", "[\"4294967301\"]", &folders), S_OK);
    // Two identical requests add one query in all.
    EXPECT_EQ(provider.queries, rootQueries + 1) << "the second answer comes from the cache";
    ASSERT_EQ(session.Call(window, "GetSelectiveSyncFolders", "[\"77\"]", &folders), S_OK);
    EXPECT_EQ(folders, "[]") << "a folder without subfolders";

    IVorHtmlElement* root = RootElement();
    vxLib::CVorPtr<IVorHtmlElement> tree;
    ASSERT_EQ(root->FindById(u"selectiveSyncTree", &tree), S_OK);
    // The tree is filled by hand with the items that the page's script would build; applying reads
    // the ids and states from these elements.
    const std::u16string options =
        u"<div role=\"treeitem\" id=\"4294967301\">Photos</div>"
        u"<div role=\"treeitem\" id=\"5\">Music</div>"
        u"<div role=\"treeitem\" id=\"77\">2026</div>"
        u"<div role=\"treeitem\" id=\"0\">none</div>";
    ASSERT_EQ(tree->SetHtml(options.c_str(), UINT(options.size())), S_OK);
    SetState(root, u"4294967301", VOR_STATE_CHECKED, 0);
    SetState(root, u"77", VOR_STATE_INCOMPLETE, 0);
    session.Click(window, u"btnSelectiveSyncApply");
    // Checked and partly checked folders are both submitted as 1, an unchecked one as 0. The item
    // with id 0 is left out.
    const std::vector<std::pair<int64_t, uint32_t>> expected = {
        {CFakeProvider::kBig, 1}, {5, 0}, {77, 1}};
    EXPECT_EQ(provider.submitted, expected);

    // A marker that any submission would clear. Finding it afterwards shows that one item with an
    // empty id stops the whole selection, Music included.
    provider.submitted = {{-1, 9}};
    const std::u16string withEmptyId =
        u"<div role=\"treeitem\" id=\"5\">Music</div><div role=\"treeitem\" id=\"\">?</div>";
    ASSERT_EQ(tree->SetHtml(withEmptyId.c_str(), UINT(withEmptyId.size())), S_OK);
    session.Click(window, u"btnSelectiveSyncApply");
    EXPECT_EQ(provider.submitted, (std::vector<std::pair<int64_t, uint32_t>>{{-1, 9}}))
        << "nothing applied";
    // The provider goes with this test: the window first.
    DestroyWindow(window);
    Drain();
    ui->Release();
    ui = nullptr;
    // The factory would otherwise go on handing out a pointer to this test's provider after it is
    // gone.
    UISelectiveSyncHelper::SetProviderFactory(nullptr);
}

TEST_F(MainWindow, TheProxyPanelResetsEmptyFieldsAndSavesOnlyWhatIsSwitchedOn) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", true, 0});
    {
        // Saved from an object that ends before the window opens, so the window has to read the
        // settings from where they are stored.
        CProxySettings proxy;
        ASSERT_EQ(proxy.Load(), S_OK);
        proxy.SetAutoConfigEnabled(true);
        proxy.SetAutoConfigUrl(u"");
        proxy.SetManualProxyEnabled(false);
        proxy.SetManualProxyServer(u"kept.example.com");
        ASSERT_EQ(proxy.Save(), S_OK);
    }
    Open();
    IVorHtmlElement* root = RootElement();
    ASSERT_EQ(ui->GetCurrentPage(), NS_TARVO::kPageSettings);
    // The automatic configuration is on with an empty address, so its field is reset. The manual
    // fields are not, since they are switched off.
    EXPECT_EQ(session.CallsOf("ResetProxyInput"), std::vector<std::string>{"[\"auto_config_url\"]"});
    EXPECT_EQ(State(root, u"auto_config_enabled") & VOR_STATE_CHECKED, VOR_STATE_CHECKED);

    // Manual proxy off: its fields are not read.
    SetValue(root, u"manual_proxy_server", u"typed.example.com");
    SetValue(root, u"auto_config_url", u"http://config.example.com/proxy.pac");
    std::pair<int, std::u16string> asked{IDCANCEL, u""};
    SetUIMessageBoxHandler(&AnswerWith, &asked);
    session.Click(window, u"btnProxySave");
    EXPECT_EQ(Attribute(root, u"proxyError", u"errorType"), "2");
    EXPECT_EQ(Attribute(root, u"proxyError", u"hide_inplace"), "<none>");
    EXPECT_FALSE(asked.second.empty()) << "the restart was offered";
    EXPECT_TRUE(IsWindow(window)) << "Cancel keeps the window";
    // A new object loads what was saved; the saving happened although the restart was declined.
    CProxySettings stored;
    ASSERT_EQ(stored.Load(), S_OK);
    EXPECT_EQ(stored.GetAutoConfigUrl(), u"http://config.example.com/proxy.pac");
    EXPECT_NE(stored.GetManualProxyServer(), u"typed.example.com");

    // The fields follow their checkbox.
    session.Click(window, u"manual_proxy_enabled");
    EXPECT_EQ(State(root, u"manual_proxy_port") & VOR_STATE_DISABLED, 0u);
}

// An install folder of the build's modules and the test's companion module.
std::u16string g_companionInstall;

// Replaces "installdir" alone; the other folder names still come from the build output's hook.
BOOL CompanionInstallFolder(const WCHAR* name, CStringW& value) {
    if (std::u16string_view(name) != u"installdir") {
        return BuildOutputFolders(name, value);
    }
    value = g_companionInstall.c_str();
    return TRUE;
}

bool MakeCompanionInstall() {
    namespace fs = std::filesystem;
    // Needs VX_ROOT to be set, which places the folder inside the test's own runtime folder.
    const fs::path folder = fs::path(std::getenv("VX_ROOT")) / "install-with-companion";
    std::error_code error;
    fs::create_directories(folder, error);
    for (const fs::directory_entry& entry : fs::directory_iterator(VX_BIN_DIR, error)) {
        if (entry.is_regular_file()) {
            // Links that exist already only set the error code, which is ignored here; the check
            // at the end decides whether the folder is usable.
            fs::create_symlink(entry.path(), folder / entry.path().filename(), error);
        }
    }
    fs::create_symlink(fs::path(VX_COMPANION_DIR) / "KXCompanion.dll", folder / "KXCompanion.dll",
                       error);
    g_companionInstall = HostPathToWindows(folder.string()).windowsPath;
    // exists follows the link, so a companion module that was not built makes this false.
    return fs::exists(folder / "KXCompanion.dll") && !g_companionInstall.empty();
}

// A file that cannot be opened reads as an empty string, so a comparison with "0" or "1" fails.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST_F(MainWindow, TheNotificationPanelShowsAndSavesNoticesAndTheCompanionOption) {
    ClearAccounts();
    Seed({u"a1", u"ann@example.com", true, 0});
    const std::string option = std::string(std::getenv("VX_ROOT")) + "/companion-option";
    // The temporary stream closes at the end of the statement, so the value is on disk before the
    // companion module reads it.
    std::ofstream(option) << '1';
    CUserSettings(sid.c_str()).SetNotify(false, true);
    ASSERT_TRUE(MakeCompanionInstall());
    // In place before Open, because the panel looks for the companion module in the install folder
    // while it is being filled.
    teststate::CTokenHookScope tokens{CompanionInstallFolder};

    // A fatal failure inside Open returns from Open only; this wrapper ends the test as well,
    // before it uses a missing root element.
    ASSERT_NO_FATAL_FAILURE(Open(Launch({{NS_TARVO::kLaunchPanel, 1}})));
    IVorHtmlElement* root = RootElement();
    EXPECT_EQ(State(root, u"notify_enabled") & VOR_STATE_CHECKED, 0u);
    EXPECT_EQ(State(root, u"HYL_enabled") & VOR_STATE_CHECKED, VOR_STATE_CHECKED);

    // Leaving the panel saves both boxes as the user left them.
    SetState(root, u"notify_enabled", VOR_STATE_CHECKED, 0);
    SetState(root, u"HYL_enabled", 0, VOR_STATE_CHECKED);
    session.Click(window, u"tab-4");
    EXPECT_TRUE(CUserSettings(sid.c_str()).GetNotify(true));
    // The companion's own storage is read directly, so the check does not rely on the function
    // that is tested next.
    EXPECT_EQ(ReadAll(option), "0");
    EXPECT_FALSE(GetCompanionOption());
    EXPECT_EQ(SetCompanionOption(true), S_OK);
    EXPECT_TRUE(GetCompanionOption());
    std::remove(option.c_str());
    EXPECT_FALSE(GetCompanionOption()) << "an object with no data reads as off";
}

}  // namespace
