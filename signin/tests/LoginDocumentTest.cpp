// The sign-in window's document on the headless engine, with a browser that
// records what it is asked and a recorder of the clean-up commands and the
// web pages; and the launcher that runs one window at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "include/ModuleLoader.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "platform/clock/Clock.h"
#include "signin/LoginDocument.h"
#include "signin/MessageLoop.h"
#include "signin/SignInLauncher.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using namespace windowtest;
using namespace KX_CEF;
using vxLib::CVorPtr;

constexpr const WCHAR* kHostClass = u"VxLoginTestBrowserHost";

// What the fake browsers were asked, across documents and threads.
struct BrowserLog {
    std::mutex lock;
    std::vector<std::string> calls;
    void Add(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> Take() {
        std::lock_guard guard(lock);
        return std::exchange(calls, {});
    }
};
BrowserLog& Log() {
    static BrowserLog log;
    return log;
}

std::string Arg(const WCHAR* text) {
    return text ? "'" + Narrow(text) + "'" : "null";
}

// While held, a browser asked to close keeps the window's thread inside its
// close until the test lets it go, and leaves the window's next WM_CLOSE to
// the test.
struct CloseGate {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    void Hold() {
        std::lock_guard guard(lock);
        held = true;
    }
    void Release() {
        {
            std::lock_guard guard(lock);
            held = false;
        }
        changed.notify_all();
    }
    // True when the close was held (and is now let go).
    bool PassThrough() {
        std::unique_lock guard(lock);
        if (!held) {
            return false;
        }
        changed.wait_for(guard, std::chrono::seconds(30), [this] { return !held; });
        return true;
    }
};
CloseGate& Gate() {
    static CloseGate gate;
    return gate;
}

// Closing is asked, then the browser goes and the sign-in window hears
// WM_CLOSE again, as the embedded browser does.
class CFakeBrowser final : public ILoginBrowser {
public:
    HRESULT Init(bool start, IKXLoginTokenSink*, const WCHAR* accountId) override {
        Log().Add("init " + std::string(start ? "start " : "") + Arg(accountId));
        return S_OK;
    }
    HWND CreateHostWindow(HWND parent) override {
        static const ATOM registered = [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = DefWindowProcW;
            windowClass.lpszClassName = kHostClass;
            return RegisterClassExW(&windowClass);
        }();
        m_parent = parent;
        return registered ? CreateWindowExW(0, kHostClass, u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr)
                          : nullptr;
    }
    HRESULT StartSignIn(const WCHAR* accountId, const WCHAR* email, const WCHAR* idps) override {
        Log().Add("start " + Arg(accountId) + " " + Arg(email) + " " + Arg(idps));
        return S_OK;
    }
    HRESULT RestartSignIn() override {
        Log().Add("restart");
        return S_OK;
    }
    void CloseBrowser(bool) override {
        Log().Add("close browser");
        m_closing = true;
        if (!Gate().PassThrough()) {
            PostMessageW(m_parent, WM_CLOSE, 0, 0);
        }
    }
    bool IsClosing() override { return m_closing; }

private:
    HWND m_parent = nullptr;
    bool m_closing = false;
};

std::shared_ptr<ILoginBrowser> MakeFakeBrowser() {
    return std::make_shared<CFakeBrowser>();
}

// The clean-up commands, the pages opened and the tokens handed on.
class CActions final : public ILoginActions {
public:
    HRESULT DeleteAccountData(CLoginHelper&, const WCHAR* accountId, bool deleteData) override {
        Log().Add("delete data " + Narrow(accountId) + (deleteData ? " 1" : " 0"));
        return S_OK;
    }
    HRESULT RemoveAccount(CLoginHelper&, const WCHAR* accountId) override {
        Log().Add("remove " + Narrow(accountId));
        return S_OK;
    }
    bool OpenUrl(const std::u16string& url, const WCHAR*) override {
        Log().Add("open " + Narrow(url));
        return opens;
    }
    HRESULT SignInWithToken(CLoginHelper&, const WCHAR* token) override {
        Log().Add("token " + Narrow(token));
        return S_OK;
    }
    bool opens = true;
};

CVorPtr<IVorDataObject> Request(const std::vector<std::pair<DWORD, int64_t>>& numbers,
                                const WCHAR* accountId = nullptr) {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    for (const auto& [key, value] : numbers) {
        if (key == kLaunchListKey || key == kLaunchCleanUpKey) {
            data->SetBool(key, value != 0);
        } else {
            data->SetUInt32(key, uint32_t(value));
        }
    }
    if (accountId) {
        data->SetStringW(kLaunchAccountIdKey, accountId);
    }
    return data;
}

// Waits (with a failsafe) for the browser call, gathering the calls; true
// when it came.
bool WaitForCall(std::vector<std::string>& calls, const std::string& call) {
    const uint64_t until = GetTickCount64() + 30000;
    for (;;) {
        for (std::string& taken : Log().Take()) {
            calls.push_back(std::move(taken));
        }
        if (std::find(calls.begin(), calls.end(), call) != calls.end()) {
            return true;
        }
        if (GetTickCount64() >= until) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// Waits for the sign-in window to go, then for the next one; null at the
// failsafe.
HWND NextSignInWindow(HWND previous) {
    const uint64_t until = GetTickCount64() + 30000;
    while (((previous && IsWindow(previous)) || !FindWindowW(kSignInWindowClass, nullptr)) &&
           GetTickCount64() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return previous && IsWindow(previous) ? nullptr : FindWindowW(kSignInWindowClass, nullptr);
}

class LoginDocument : public ::testing::Test {
protected:
    void SetUp() override {
        SetLoginBrowserFactory(&MakeFakeBrowser);
        SetLoginActions(&m_actions);
        UIDesktopLayout desktop;
        desktop.workArea = {0, 0, 1024, 768};
        SetDesktopLayout(desktop);
        Log().Take();
    }
    void TearDown() override {
        Close();
        SetLoginBrowserFactory(nullptr);
        SetLoginActions(nullptr);
    }
    // Shows a document for the request; the browser's calls so far are
    // taken.
    void Show(IVorDataObject* request) {
        Close();
        Log().Take();
        ASSERT_EQ(CreateModuleObject(&m_document), VOR_S_OK);
        m_setData = m_document->SetData(request);
        ASSERT_EQ(m_setData, S_OK);
        ASSERT_EQ(m_session.engine->ShowDocument(nullptr, m_document.Get(), &m_window), S_OK);
        Drain();
    }
    void Close() {
        if (m_window && IsWindow(m_window)) {
            DestroyWindow(m_window);
        }
        m_window = nullptr;
        Drain();
        m_document.Release();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    std::string Page() { return Attribute(m_document->RootElement(), u"mainBody", u"page"); }
    std::string ErrorType() { return Attribute(m_document->RootElement(), u"error", u"errorType"); }
    void Post(UINT message, WPARAM wParam, LPARAM lParam) {
        PostMessageW(m_window, message, wParam, lParam);
        Drain();
    }
    // Posts an error for an account, as the browser and the login helper do.
    void PostError(DWORD type, const WCHAR* accountId) {
        IVorString* value = nullptr;
        if (accountId) {
            ASSERT_TRUE(NS_TARVO_UTILS::CreateStringValue(accountId, &value));
        }
        Post(kMsgBrowserError, type, reinterpret_cast<LPARAM>(value));
    }
    void PostProgress(DWORD kind, bool ready, DWORD height) {
        IVorDataObject* data = vxLib::CreateKeyValueCollection();
        data->SetBool(kProgressPageReadyKey, ready);
        data->SetUInt32(kProgressKindKey, kind);
        data->SetBool(kProgressOffSiteKey, false);
        data->SetUInt32(kProgressHeightKey, height);
        Post(kMsgBrowserProgress, 0, reinterpret_cast<LPARAM>(data));
    }

    CSessionProcess m_session{{"ResizeHeight", "initLoginStatus"}};
    CActions m_actions;
    CVorPtr<CLoginDocument> m_document;
    HWND m_window = nullptr;
    HRESULT m_setData = E_FAIL;
};

TEST_F(LoginDocument, TheLaunchRequestChoosesTheFirstPage) {
    const struct {
        const char* name;
        std::vector<std::pair<DWORD, int64_t>> keys;
        const WCHAR* account;
        std::string page;
        bool start;
    } cases[] = {
        {"nothing: progress, and the sign-in starts", {}, nullptr, "2", true},
        {"re-authentication with the list beats an error",
         {{kLaunchSourceKey, 9}, {kLaunchListKey, 1}, {kLaunchErrorTypeKey, 7}}, u"acc", "4", false},
        {"the tray without the list, with an error", {{kLaunchSourceKey, 5}, {kLaunchErrorTypeKey, 2}}, u"acc",
         "3", false},
        {"the list from another source", {{kLaunchSourceKey, 8}, {kLaunchListKey, 1}}, nullptr, "2", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        PageCalls().clear();
        CVorPtr<IVorDataObject> request = Request(test.keys, test.account);
        Show(request.Get());
        EXPECT_EQ(Page(), test.page);
        EXPECT_EQ(m_document->StartFlag(), test.start);
        const auto calls = Log().Take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].rfind("init start", 0) == 0, test.start) << calls[0];
        if (test.page == "2") {
            EXPECT_EQ(Text(m_document->RootElement(), u"progMessage"), "Connecting...");
        }
        if (test.page == "3") {
            EXPECT_EQ(ErrorType(), "2");
        }
        if (test.page == "4") {
            EXPECT_EQ(m_session.CallsOf("initLoginStatus"), std::vector<std::string>{"[[]]"});
        }
    }
}

TEST_F(LoginDocument, TheContentHeightFollowsThePageAndErrorsReturnToTheFloor) {
    Show(Request({}).Get());
    PageCalls().clear();
    PostProgress(kProgressPageReady, true, 300);
    EXPECT_EQ(Page(), "1");
    EXPECT_TRUE(m_session.CallsOf("ResizeHeight").empty()) << "300 is below the floor of 405";

    PostProgress(kProgressPageReady, true, 600);
    EXPECT_EQ(m_session.CallsOf("ResizeHeight"), std::vector<std::string>{"[600,758]"});
    PostProgress(kProgressNavigationStarted, false, 600);
    EXPECT_EQ(Page(), "2");
    PostError(1, nullptr);
    EXPECT_EQ(Page(), "3");
    EXPECT_EQ(ErrorType(), "1");
    EXPECT_EQ(m_session.CallsOf("ResizeHeight"), (std::vector<std::string>{"[600,758]", "[405,758]"}));

    std::string answer;
    EXPECT_EQ(m_session.Call(m_window, "ChangeWindowHeight", "[500,2]", &answer), E_INVALIDARG);
    EXPECT_EQ(m_session.Call(m_window, "SignInToAccount", "[\"a\",\"b\"]", &answer), E_INVALIDARG);
    Log().Take();
    EXPECT_EQ(m_session.Call(m_window, "SignInToAccount", "[\"acc\",\"me@example.com\",\"TOLVAK\"]", &answer),
              S_OK);
    EXPECT_EQ(Log().Take(), std::vector<std::string>{"start 'acc' 'me@example.com' 'TOLVAK'"});
    EXPECT_EQ(Page(), "2");
}

// The browser's notifications that arrive after the sign-in ended on the
// error page or the account list leave that page; a new sign-in from the
// list takes them again.
TEST_F(LoginDocument, LateBrowserNotificationsLeaveTheErrorPageAndTheAccountList) {
    for (const bool error : {true, false}) {
        SCOPED_TRACE(error ? "error page" : "account list");
        Show(Request({}).Get());
        if (error) {
            PostError(1, nullptr);
        } else {
            Post(kMsgAccountList, 0, 0);
        }
        const std::string page = error ? "3" : "4";
        ASSERT_EQ(Page(), page);
        for (const DWORD kind : {kProgressPageReady, kProgressNavigationStarted, kProgressResponseReceived}) {
            PostProgress(kind, kind == kProgressPageReady, 600);
            EXPECT_EQ(Page(), page) << kind;
        }
        std::string answer;
        EXPECT_EQ(m_session.Call(m_window, "SignInToAccount", "[\"acc\",\"me@example.com\",\"TOLVAK\"]", &answer),
                  S_OK);
        EXPECT_EQ(Page(), "2");
        PostProgress(kProgressPageReady, true, 600);
        EXPECT_EQ(Page(), "1");
    }
}

TEST_F(LoginDocument, TheAccountListingLeavesOutAccountsBeingRemoved) {
    std::u16string sid;
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    {
        CUserSettingsKey kept(sid.c_str(), u"acc-kept");
        ASSERT_EQ(kept.SetUserNameAndLoginState(u"kept@example.com", true), S_OK);
        CUserSettingsKey going(sid.c_str(), u"acc-going");
        ASSERT_EQ(going.SetUserNameAndLoginState(u"going@example.com", false), S_OK);
        ASSERT_EQ(going.SetPendingDelete(true), S_OK);
    }
    Show(Request({}).Get());
    std::string answer;
    ASSERT_EQ(m_session.Call(m_window, "GetAccountListing", "[]", &answer), S_OK);
    EXPECT_EQ(answer, "[{\"id\":\"acc-kept\",\"name\":\"kept@example.com\",\"loggedin\":true,\"idp\":\"\"}]");
}

TEST_F(LoginDocument, RetryActsByErrorType) {
    CSettingsAccess settings;
    ASSERT_EQ(settings.SetString(u"WMB\\kx\\Urls", u"ConflictUrl", u"https://example.com/conflict?x=1", false),
              S_OK);
    const struct {
        DWORD type;
        std::vector<std::string> calls;  // of the browser and the actions
        bool windowStays;
        std::string page;
    } cases[] = {
        {18, {}, false, ""},
        {20, {}, false, ""},
        {5, {}, false, ""},
        {7, {"start null null null"}, true, "2"},
        {9, {"start null '' 'UNKNOWN'"}, true, "2"},
        {4, {"restart"}, true, "2"},
        {8, {"open https://example.com/conflict?x=1"}, false, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.type);
        Show(Request({{kLaunchErrorTypeKey, test.type}}, u"acc").Get());
        ASSERT_EQ(Page(), "3");
        Log().Take();
        m_session.Click(m_window, u"btnRetry");
        std::vector<std::string> calls = Log().Take();
        // Closing the window closes the fake browser first.
        std::erase(calls, "close browser");
        EXPECT_EQ(calls, test.calls);
        EXPECT_EQ(IsWindow(m_window) != FALSE, test.windowStays);
        if (test.windowStays) {
            EXPECT_EQ(Page(), test.page);
        }
    }

    // A conflict page that cannot be opened leaves the error on screen.
    m_actions.opens = false;
    Show(Request({{kLaunchErrorTypeKey, 6}}, u"acc").Get());
    m_session.Click(m_window, u"btnRetry");
    EXPECT_TRUE(IsWindow(m_window));
    EXPECT_EQ(Page(), "3");
    m_actions.opens = true;
    {
        CSettingsUtils urls;
        ASSERT_EQ(urls.Init(), S_OK);
        ASSERT_EQ(urls.OpenKey(u"WMB\\kx\\Urls", false), S_OK);
        ASSERT_EQ(urls.DeleteValue(u"ConflictUrl"), S_OK);
        ASSERT_EQ(urls.PutKey(false), S_OK);
    }
    Log().Take();
    m_session.Click(m_window, u"btnRetry");
    EXPECT_TRUE(Log().Take().empty()) << "no address, nothing opened";
    EXPECT_EQ(Page(), "3");
}

TEST_F(LoginDocument, ClosingShowsTheNextErrorThenClosesTheBrowserThenTheWindow) {
    Show(Request({{kLaunchErrorTypeKey, 2}}, u"b").Get());
    // A second error for b is dropped; a for account a waits.
    CVorPtr<IVorDataObject> again = Request({{kLaunchErrorTypeKey, 19}}, u"b");
    CVorPtr<IVorDataObject> other = Request({{kLaunchErrorTypeKey, 11}}, u"a");
    again->AddRef();
    Post(kMsgLaunchRequest, reinterpret_cast<WPARAM>(again.Get()), 0);
    other->AddRef();
    Post(kMsgLaunchRequest, reinterpret_cast<WPARAM>(other.Get()), 0);
    EXPECT_EQ(ErrorType(), "2");

    Log().Take();
    Post(WM_CLOSE, 0, 0);
    ASSERT_TRUE(IsWindow(m_window));
    EXPECT_EQ(ErrorType(), "11") << "account a's error is shown";
    EXPECT_EQ(m_document->AccountId(), u"a");
    EXPECT_TRUE(Log().Take().empty());

    // No error is left: the browser closes, and its close closes the window.
    Post(WM_CLOSE, 0, 0);
    Drain();
    EXPECT_EQ(Log().Take(), std::vector<std::string>{"close browser"});
    EXPECT_FALSE(IsWindow(m_window));
}

TEST_F(LoginDocument, DismissingAnErrorCleansTheAccountUp) {
    std::u16string sid;
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    CSettingsUtils settings;
    ASSERT_EQ(settings.Init(), S_OK);
    ASSERT_EQ(settings.OpenKey((u"\\KX\\" + sid + u"\\withvaults\\vault-1").c_str(), true), S_OK);
    ASSERT_EQ(settings.SetString(u"VaultName", u"v"), S_OK);
    ASSERT_EQ(settings.PutKey(false), S_OK);
    const struct {
        const WCHAR* account;
        DWORD type;
        std::string sent;
    } cases[] = {
        {u"novaults", 2, "delete data novaults 1"},
        {u"withvaults", 8, "delete data withvaults 0"},
        {u"withvaults", 2, "remove withvaults"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.sent);
        Show(Request({{kLaunchErrorTypeKey, test.type}, {kLaunchCleanUpKey, 1}}, test.account).Get());
        Log().Take();
        Post(WM_CLOSE, 0, 0);
        const auto calls = Log().Take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], test.sent);
    }
    // Without the flag nothing is sent; start over from the tray keeps the
    // account, from elsewhere forgets it.
    for (DWORD source : {5u, 8u}) {
        Show(Request({{kLaunchErrorTypeKey, 2}, {kLaunchSourceKey, source}}, u"acc").Get());
        Log().Take();
        m_session.Click(m_window, u"errorStartOverLink");
        EXPECT_EQ(Log().Take(), std::vector<std::string>{"start null null null"});
        EXPECT_EQ(m_document->AccountId(), source == 5 ? u"acc" : u"");
        EXPECT_EQ(Page(), "2");
    }
}

// The launcher runs one sign-in window at a time on its window thread. A
// window that is closing takes no more requests: each one that comes then,
// through the launcher or already on its way to the window, is launched
// after it, in order.
TEST_F(LoginDocument, TheLauncherKeepsOneWindowAndRunsTheNextLaunchAfterIt) {
    SetSignInBrowserStarter([] { return false; });
    {
        CVorPtr<CSignInLauncher> launcher;
        ASSERT_EQ(CreateModuleObject(&launcher), VOR_S_OK);
        EXPECT_EQ(launcher->Start(), E_FAIL) << "no browser, no start";
        EXPECT_EQ(launcher->Show(nullptr), E_FAIL) << "nothing runs the launch";
    }
    SetSignInBrowserStarter([] { return true; });
    CVorPtr<CSignInLauncher> launcher;
    ASSERT_EQ(CreateModuleObject(&launcher), VOR_S_OK);
    ASSERT_EQ(launcher->Start(), S_OK);
    std::vector<std::string> calls;
    auto waitForCall = [&calls](const std::string& call) { return WaitForCall(calls, call); };
    auto request = [](IVorDataObject* data) {
        data->AddRef();
        return reinterpret_cast<WPARAM>(data);
    };

    EXPECT_EQ(launcher->Show(nullptr), S_OK);
    const HWND first = NextSignInWindow(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(waitForCall("init start null"));
    // The window thread's loop is in the module's table while it runs.
    DWORD process = 0;
    const DWORD windowThread = GetWindowThreadProcessId(first, &process);
    EXPECT_NE(windowThread, CWindowSupport::Get().MainThreadId());
    const uint64_t registered = GetTickCount64() + 30000;
    while (!CWindowSupport::Get().GetLoop(windowThread) && GetTickCount64() < registered) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    EXPECT_NE(CWindowSupport::Get().GetLoop(windowThread), nullptr);
    // An open window is only brought forward, or handed the request.
    EXPECT_EQ(launcher->Show(nullptr), S_OK);
    EXPECT_EQ(launcher->ShowWithData(Request({{kLaunchErrorTypeKey, 2}}, u"acc").Get()), S_OK);

    // The first close shows the error handed over, the second closes the
    // browser, whose close is held: the window is on its way out.
    Gate().Hold();
    PostMessageW(first, WM_CLOSE, 0, 0);
    PostMessageW(first, WM_CLOSE, 0, 0);
    ASSERT_TRUE(waitForCall("close browser"));
    EXPECT_EQ(launcher->Show(Request({{kLaunchSourceKey, 8}}).Get()), S_OK);
    EXPECT_EQ(launcher->ShowWithData(Request({{kLaunchErrorTypeKey, 2}}, u"acc2").Get()), S_OK);
    // Requests posted to the window before it was marked are handed back: one
    // ahead of the browser's close, as a message of the closing window, and
    // one behind it, when the window unloads.
    const WPARAM ahead = request(Request({{kLaunchErrorTypeKey, 2}}, u"acc3").Get());
    EXPECT_TRUE(PostMessageW(first, kMsgLaunchRequest, ahead, 0));
    EXPECT_TRUE(PostMessageW(first, WM_CLOSE, 0, 0));
    const WPARAM late = request(Request({{kLaunchErrorTypeKey, 2}}, u"acc4").Get());
    EXPECT_TRUE(PostMessageW(first, kMsgLaunchRequest, late, 0));
    Gate().Release();

    // The four launches open their windows one after the other.
    HWND window = first;
    for (const char* init : {"init start null", "init 'acc2'", "init 'acc3'", "init 'acc4'"}) {
        calls.clear();
        window = NextSignInWindow(window);
        ASSERT_NE(window, nullptr) << init;
        ASSERT_TRUE(waitForCall(init)) << ::testing::PrintToString(calls);
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    EXPECT_TRUE(waitForCall("close browser"));
    launcher->Stop();
    EXPECT_EQ(FindWindowW(kSignInWindowClass, nullptr), nullptr) << "stopping closes the window";
    EXPECT_EQ(CWindowSupport::Get().GetLoop(windowThread), nullptr);
    SetSignInBrowserStarter(nullptr);
}

// A request that a closing window hands back while the launcher stops is let
// go: no window runs it, and the launcher's stop still takes the window down.
TEST_F(LoginDocument, ARequestHandedBackWhileTheLauncherStopsIsLetGo) {
    SetSignInBrowserStarter([] { return true; });
    CVorPtr<CSignInLauncher> launcher;
    ASSERT_EQ(CreateModuleObject(&launcher), VOR_S_OK);
    ASSERT_EQ(launcher->Start(), S_OK);
    std::vector<std::string> calls;
    EXPECT_EQ(launcher->Show(nullptr), S_OK);
    const HWND first = NextSignInWindow(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(WaitForCall(calls, "init start null"));

    Gate().Hold();
    PostMessageW(first, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitForCall(calls, "close browser"));  // the window is closing for good
    CVorPtr<IVorDataObject> late = Request({{kLaunchErrorTypeKey, 2}}, u"acc");
    late->AddRef();
    ASSERT_TRUE(PostMessageW(first, kMsgLaunchRequest, reinterpret_cast<WPARAM>(late.Get()), 0));
    // Whether the window hands the request back before the launcher stops
    // taking launches or after, nothing runs it.
    std::thread stopper([&launcher] { launcher->Stop(); });
    Gate().Release();
    stopper.join();

    EXPECT_EQ(FindWindowW(kSignInWindowClass, nullptr), nullptr) << "stopping closes the window";
    late->AddRef();
    EXPECT_EQ(late->Release(), 1u) << "the handed-back request is let go";
    for (std::string& taken : Log().Take()) {
        calls.push_back(std::move(taken));
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "init 'acc'"), 0);
    SetSignInBrowserStarter(nullptr);
}

// The sign-in page is served from the browser's resource module, and the
// browser's style sheet comes from it as a data URL of its bytes.
TEST_F(LoginDocument, ThePageAndTheBrowsersStyleSheetComeFromTheResourceModule) {
    ASSERT_EQ(CreateModuleObject(&m_document), VOR_S_OK);
    BSTR folder = nullptr;
    ASSERT_EQ(m_document->GetResourceModule(u"login.htm", &folder), S_OK);
    EXPECT_EQ(Narrow(TakeBstr(folder)),
              Narrow(HostPathToWindows(std::string(VX_BIN_DIR) + "/KXBrowRes.loc").windowsPath));

    const std::string url = Narrow(CCefDocument::StyleSheetUrl());
    const std::string prefix = "data:text/css;charset=utf-8;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    std::ifstream in(std::string(VX_BIN_DIR) + "/KXBrowRes.loc/embedded_scrollbars.css", std::ios::binary);
    const std::string css((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(css.empty());
    const std::string encoded = url.substr(prefix.size());
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()), int(encoded.size()));
    ASSERT_GT(length, 0);
    decoded.resize(size_t(length) - std::count(encoded.end() - 2, encoded.end(), '='));
    EXPECT_EQ(decoded, css);
}

// The module serves its two objects by id and counts them while they live;
// the launcher's id is also its interface id.
TEST_F(LoginDocument, TheModuleServesTheLauncherAndTheDocument) {
    CModuleLoader module;
    ASSERT_EQ(module.Load(HostPathToWindows(std::string(VX_BIN_DIR) + "/KXLogin.dll").windowsPath.c_str()),
              VOR_S_OK);
    auto getFactory = reinterpret_cast<PFN_GetFactory>(GetProcAddress(module.GetModule(), "GetFactory"));
    ASSERT_NE(getFactory, nullptr);
    EXPECT_EQ(getFactory(CLSID_SignInLauncher, nullptr), VOR_E_INVALIDARG);
    IVorFactory* factory = nullptr;
    EXPECT_EQ(getFactory(IID_IUIDataSink, &factory), VOR_E_INVALIDARG) << "not an object of the module";
    EXPECT_EQ(factory, nullptr);

    const LONG before = module.GetObjectCount();
    ISignInLauncher* launcher = nullptr;
    ASSERT_EQ(module.CreateObject(CLSID_SignInLauncher, IID_ISignInLauncher, reinterpret_cast<void**>(&launcher)),
              VOR_S_OK);
    IVorBase* base = nullptr;
    EXPECT_EQ(launcher->QueryInterface(IID_IVorBase, reinterpret_cast<void**>(&base)), VOR_S_OK);
    base->Release();
    IVorBase* other = nullptr;
    EXPECT_EQ(launcher->QueryInterface(IID_IUIDocument, reinterpret_cast<void**>(&other)), VOR_E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    IUIDocument* document = nullptr;
    ASSERT_EQ(module.CreateObject(CLSID_LoginDocument, IID_IUIDocument, reinterpret_cast<void**>(&document)),
              VOR_S_OK);
    EXPECT_EQ(module.GetObjectCount(), before + 2);
    document->Release();
    launcher->Release();
    EXPECT_EQ(module.GetObjectCount(), before);
}

}  // namespace
