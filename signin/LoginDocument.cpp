/*
 * Runs the sign-in window: it loads the page, hosts a browser inside it and switches between the
 * sign-in, progress, error and account-list pages. SetData picks the first page from the launch
 * request, and OnDocumentLoaded then creates the browser and shows that page. Later, the browser's
 * news arrives as window messages, while clicks and script calls from the page come through two
 * dispatch tables. Errors wait in m_pendingErrors, one per account and guarded by m_lock, and
 * closing the window shows the next one until none is left. After that the browser closes before
 * the window, and launch requests still queued are handed back to be launched again.
 */
#include "signin/LoginDocument.h"

#include <atomic>
#include <new>

#include "include/DataObjectHelpers.h"
#include "include/MUIResourceLoader.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/URLBuilder.h"
#include "include/UIUtils.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "signin/SignInLauncher.h"
#include "signin/VorResResourceHandler.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDocumentMaps.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/UIWindowDefs.h"

using vxLib::CVorPtr;

namespace KX_CEF {
namespace {

const TraceSource kTrace = RegisterTraceSource("LoginDocument");

// Style bits of the sign-in window.
constexpr DWORD kStyleClipChildren = 0x02000000;
constexpr DWORD kExStyleControlParent = 0x00010000;
constexpr DWORD kExStyleAppWindow = 0x00040000;
constexpr UINT kNoMove = 0x0002;

constexpr UINT kIdsTitle = 103;
constexpr UINT kIdsConnecting = 204;
constexpr UINT kIdsSigningIn = 205;
constexpr UINT kIdsFinishing = 207;

// The texts of the sign-in page that the session's windows do not carry.
bool LoadLoginString(UINT id, std::u16string& out) {
    switch (id) {
    case kIdsConnecting:
        out = u"Connecting...";
        return true;
    case kIdsFinishing:
        out = u"Finishing the sign-in...";
        return true;
    default:
        // Texts with no built-in wording come from the localized resources, here the title (103)
        // and the signing-in line (205). The result is false when that lookup fails, which
        // OnDocumentLoaded treats as fatal for the title.
        return LoadLocalizedString(id, out);
    }
}

// The embedded browser's client: the browser side of the page.
class CEmbeddedBrowser final : public ILoginBrowser {
public:
    // Create may yield null, and the forwarding methods use m_document without a check. Ok() must
    // therefore be tested before an instance is handed out, as CreateEmbeddedBrowser does.
    CEmbeddedBrowser() : m_document(CCefDocument::Create()) {}
    bool Ok() const { return m_document != nullptr; }
    HRESULT Init(bool start, IKXLoginTokenSink* sink, const WCHAR* accountId) override {
        return m_document->Init(start, sink, accountId);
    }
    HWND CreateHostWindow(HWND parent) override { return m_document->CreateHostWindow(parent); }
    HRESULT StartSignIn(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList) override {
        return m_document->StartSignIn(accountId, email, idpList);
    }
    HRESULT RestartSignIn() override { return m_document->RestartSignIn(); }
    void CloseBrowser(bool force) override { m_document->CloseBrowser(force); }
    // A client whose browser is gone (or never came) has nothing to close.
    bool IsClosing() override { return m_document->IsClosing() || !m_document->HasBrowser(); }

private:
    vxLib::CVorPtr<CCefDocument> m_document;
};

// Gives null rather than a client without a document; OnDocumentLoaded turns that null into
// E_OUTOFMEMORY and closes the window.
std::shared_ptr<ILoginBrowser> CreateEmbeddedBrowser() {
    auto browser = std::make_shared<CEmbeddedBrowser>();
    return browser->Ok() ? browser : nullptr;
}

// These globals are atomic because the setters below may replace them while a document reads them.
// The factory is read when a document without a browser loads, the observer at each page change.
std::atomic<LoginBrowserFactory> g_browserFactory{&CreateEmbeddedBrowser};
std::atomic<LoginPageObserver> g_pageObserver{nullptr};

// The login helper's commands and the default browser.
class CSystemActions final : public ILoginActions {
public:
    HRESULT DeleteAccountData(CLoginHelper& helper, const WCHAR* accountId, bool deleteData) override {
        return helper.SendDeleteAccountData(accountId, deleteData);
    }
    HRESULT RemoveAccount(CLoginHelper& helper, const WCHAR* accountId) override {
        return helper.SendRemoveAccount(accountId);
    }
    bool OpenUrl(const std::u16string& url, const WCHAR* accountId) override {
        // The ticket is appended to a copy, so the caller's address stays as it was.
        std::u16string address = url;
        AppendServiceTicket(address, accountId);
        return NS_TARVO_UTILS::CUIUtils::GoToURL(address.c_str());
    }
    HRESULT SignInWithToken(CLoginHelper& helper, const WCHAR* token) override {
        // The helper passes itself along as the receiver of the asynchronous call, so success here
        // means that the sign-in was started, not that it has finished. Without an account worker
        // the answer is E_UNEXPECTED.
        CSsoHelper* sso = helper.GetSsoHelper();
        return sso ? sso->SignInWithTokenAsync(token, &helper) : E_UNEXPECTED;
    }
};

CSystemActions g_systemActions;
// A plain pointer that owns nothing: an object given to SetLoginActions must outlive every
// document that may still call it.
std::atomic<ILoginActions*> g_actions{&g_systemActions};

// Clicks by element id. Both start-over links share one handler, and the kUIEventMapEnd row ends
// the table, so new rows go above it.
const UIEventMapEntry<CLoginDocument> kEventMap[] = {
    {VOR_EVENT_HYPERLINK_CLICK, u"startOverLink", &CLoginDocument::OnStartOver},
    {VOR_EVENT_HYPERLINK_CLICK, u"errorStartOverLink", &CLoginDocument::OnStartOver},
    {VOR_EVENT_HYPERLINK_CLICK, u"btnRetry", &CLoginDocument::OnRetry},
    {kUIEventMapEnd, nullptr, nullptr},
};

// The functions that the page's script can call by name. The names are a contract with login.htm,
// and the null row ends the table.
const UIScriptFunctionEntry<CLoginDocument> kScriptTable[] = {
    {"GetAccountListing", &CLoginDocument::GetAccountListing},
    {"SignInToAccount", &CLoginDocument::SignInToAccount},
    {"ChangeWindowHeight", &CLoginDocument::ChangeWindowHeight},
    {nullptr, nullptr},
};

// An empty result matters to callers: BuildAccountListing reads it as a user without accounts.
std::u16string ProcessSid() {
    std::u16string sid;
    NS_TARVO_UTILS::GetProcessUserSid(sid);
    return sid;
}

std::u16string JsonText(const json::value* value) {
    std::u16string text;
    JsonToText(value, text);
    return text;
}

}  // namespace

// Null restores the embedded browser, so the stored factory can be called without a null check. A
// document that already has its browser keeps it.
void SetLoginBrowserFactory(LoginBrowserFactory factory) {
    g_browserFactory = factory ? factory : &CreateEmbeddedBrowser;
}

void SetLoginPageObserver(LoginPageObserver observer) {
    g_pageObserver = observer;
}

// Null restores the system actions, which lets the callers use the loaded pointer unchecked.
void SetLoginActions(ILoginActions* actions) {
    g_actions = actions ? actions : &g_systemActions;
}

CLoginDocument::CLoginDocument() : CUIDocumentBase(u"login.htm") {}

CLoginDocument::~CLoginDocument() {
    if (m_loginHelper) {
        // The helper is told that the document is closing before its account worker is released,
        // so it already knows this while the release runs.
        m_loginHelper->SetClosing(true);
        m_loginHelper->ReleaseSsoHelper();
    }
}

HRESULT CLoginDocument::QueryInterface(REFIID iid, void** out) {
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_IUIDocument || iid == IID_IUIDocumentObject) {
        // IUIDocument is the one base that answers for the base interface too, so repeated queries
        // for IVorBase give the same pointer, as COM identity requires. IUIDataSink is a separate
        // base and needs its own cast.
        answer = static_cast<IUIDocument*>(this);
    } else if (iid == IID_IUIDataSink) {
        answer = static_cast<IUIDataSink*>(this);
    }
    return AnswerQuery(out, answer);
}

HRESULT CLoginDocument::FinalConstruct() {
    // The helper is made here and not in the constructor so that a failed allocation can be
    // reported as a result code. Later code, such as OnDocumentLoaded and CleanUpAccount, uses
    // m_loginHelper unchecked and relies on this step having succeeded.
    m_loginHelper.reset(new (std::nothrow) CLoginHelper());
    return m_loginHelper ? VOR_S_OK : HRESULT(0x80010304u);
}

// The page and its pictures are in the browser's resource module.
HRESULT CLoginDocument::GetResourceModule(const WCHAR*, BSTR* folder) {
    if (!folder) {
        return E_POINTER;
    }
    *folder = nullptr;
    // Without a module the answer is S_FALSE and a null folder, which is not a failure code, so
    // SUCCEEDED alone does not tell a caller that there is a path. A returned BSTR belongs to the
    // caller, who frees it.
    const CResourceModule* module = BrowserResourceLoader().GetResourceModule();
    if (!module) {
        return S_FALSE;
    }
    *folder = SysAllocString(module->Path().c_str());
    return *folder ? S_OK : E_OUTOFMEMORY;
}

HRESULT CLoginDocument::SetData(IVorDataObject* request) {
    // One sign-in window at a time: if one exists it comes to the front and the result is 1, a
    // success code other than S_OK. The request is not read in that case.
    if (HWND open = FindWindowW(kSignInWindowClass, nullptr)) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(open);
        return 1;
    }
    const bool hasAccount = ReadDataText(request, kLaunchAccountIdKey, m_accountId);
    m_errorEntry = request && request->Exists(kLaunchErrorTypeKey);
    if (m_errorEntry) {
        uint32_t type = 0;
        // An error entry whose type cannot be read no longer counts as one, so the window starts a
        // normal sign-in instead of opening on the error page. With an account, an entry of type 0
        // is still queued.
        if (!request->GetUInt32(kLaunchErrorTypeKey, &type)) {
            TraceWarning(kTrace, u"SetData: the error type cannot be read");
            m_errorEntry = false;
            type = 0;
        }
        bool cleanUp = false;
        request->GetBool(kLaunchCleanUpKey, &cleanUp);
        if (hasAccount) {
            AddPendingError(m_accountId, type, cleanUp);
        }
    }
    uint32_t source = 0;
    if (request) {
        request->GetUInt32(kLaunchSourceKey, &source);
        request->GetBool(kLaunchListKey, &m_listFlag);
    }
    m_launchSource = source;
    // The account list wins over an error, and an error wins over a fresh sign-in. For example, a
    // tray launch with the list flag and an error type opens on the list, while the error stays
    // queued under its account and shows up when the window is closed. Only the fresh sign-in sets
    // m_startFlag.
    const bool listSource = source == kLaunchSourceTray || source == kLaunchSourceReauthenticate;
    if (listSource && m_listFlag) {
        m_initialPage = kPageAccounts;
        m_startFlag = false;
    } else if (m_errorEntry) {
        m_initialPage = kPageError;
        m_startFlag = false;
    } else {
        m_initialPage = kPageProgress;
        m_startFlag = true;
    }
    return S_OK;
}

HRESULT CLoginDocument::PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) {
    if (!style || !exStyle || !className) {
        return E_POINTER;
    }
    // Checked again after SetData, since another window may have appeared in between; failing here
    // stops the creation of a second one. The mask below clears the bits 0x00F50000 and keeps the
    // others: a style of 0x00CF0000 becomes 0x000A0000, and 0x020A0000 once the clip-children bit
    // is added.
    if (HWND open = FindWindowW(kSignInWindowClass, nullptr)) {
        TraceInfo(kTrace, u"PreCreateWindow: a sign-in window is open");
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(open);
        return E_FAIL;
    }
    *style = (*style & 0xFF0AFFFF) | kStyleClipChildren;
    *exStyle |= kExStyleControlParent | kExStyleAppWindow;
    return CopyClassName(className, kSignInWindowClass);
}

HRESULT CLoginDocument::FindMainBody() {
    // The old reference is dropped before the lookup so that the member starts empty. SetPage,
    // SetStartOver and OnProgressText test it for null before they use it.
    m_mainBody.Release();
    return FindElement(u"mainBody", m_mainBody);
}

HRESULT CLoginDocument::OnDocumentLoaded(IVorHtmlElement* root) {
    HRESULT hr = CUIDocumentBase::OnDocumentLoaded(root);
    HWND window = WindowHandle();
    std::u16string title;
    // From here each step runs only if the earlier ones succeeded, and hr carries the first
    // failure to the single exit below, which closes the window.
    if (SUCCEEDED(hr) && !window) {
        hr = E_UNEXPECTED;
    }
    if (SUCCEEDED(hr) && !LoadLoginString(kIdsTitle, title)) {
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        Window()->SetTitle(title.c_str());
        // A missing icon leaves the desktop's: the sign-in goes on.
        if (FAILED(SetAppIcon())) {
            TraceWarning(kTrace, u"the window keeps the desktop's icon");
        }
        // The login helper posts its outcomes to the sign-in window.
        if (FAILED(m_loginHelper->Initialize(kSignInWindowClass))) {
            TraceWarning(kTrace, u"the login helper did not start");
        }
        // A browser that is already set is kept; otherwise the factory current at this moment
        // makes one.
        if (!m_browser) {
            m_browser = g_browserFactory.load()();
        }
        if (!m_browser) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr)) {
        // Init comes before CreateHostWindow because it hands over the start flag, this document
        // as the token sink, and the account. An empty account id is passed as null, meaning that
        // no account was given.
        hr = m_browser->Init(m_startFlag, this, m_accountId.empty() ? nullptr : m_accountId.c_str());
    }
    if (SUCCEEDED(hr)) {
        m_browserWindow = m_browser->CreateHostWindow(window);
        if (!m_browserWindow) {
            hr = E_FAIL;
        }
    }
    CVorPtr<IVorHtmlElement> frame;
    if (SUCCEEDED(hr) && SUCCEEDED(hr = FindMainBody())) {
        // The element itself is not used further; the lookup proves that the page has a place for
        // the browser before anything is shown. S_OK with a null element counts as not found.
        hr = m_mainBody->FindById(u"cefLogin", &frame);
        if (hr == S_OK && !frame) {
            hr = E_FAIL;
        }
    }
    if (SUCCEEDED(hr) && m_startFlag) {
        // Puts the connecting text on screen for a fresh sign-in. This also makes the progress
        // page current, so the SetPage call that follows finds its page already set and changes
        // nothing.
        hr = ShowProgress(1);
    }
    if (SUCCEEDED(hr)) {
        hr = SetPage(m_initialPage);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"OnDocumentLoaded: 0x%08X; the window closes", uint32_t(hr));
        PostClose();
        return hr;
    }
    // The installer's window goes once the sign-in is on screen.
    if (HWND installer = FindWindowW(u"install_ui_frame", nullptr)) {
        if (!PostMessageW(installer, WM_CLOSE, 8502, 0)) {
            TraceWarning(kTrace, u"the installer's window was not told to close");
        }
    }
    NS_TARVO_UTILS::CUIUtils::BringWindowToFront(window);
    return S_OK;
}

HRESULT CLoginDocument::SetPage(int page) {
    if (!m_mainBody) {
        TraceError(kTrace, u"SetPage: no mainBody");
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    // A document launched for an error reads the type and the clean-up flag from the account's
    // queued entry. The entry stays in the map until a retry or a close removes it. The lock
    // covers just the copying, and the page is updated after its release.
    if (page == kPageError && m_initialPage == kPageError) {
        bool found = false;
        {
            std::lock_guard guard(m_lock);
            auto entry = m_pendingErrors.find(m_accountId);
            if (entry != m_pendingErrors.end()) {
                found = true;
                m_errorType = entry->second.type;
                m_cleanUp = entry->second.cleanUp;
            }
        }
        if (found) {
            hr = SetErrorType(m_errorType);
        } else {
            TraceInfo(kTrace, u"SetPage: no pending error for the account");
        }
    } else if (page == kPageAccounts) {
        CVorPtr<IVorHtmlElement> list;
        hr = m_mainBody->FindById(u"listAccounts", &list);
        if (hr == S_OK && !list) {
            hr = E_FAIL;
        }
        // The listing is built and handed to the page's script before the page number changes. If
        // either step fails, the method returns early and the previous page stays current.
        if (SUCCEEDED(hr)) {
            if (FAILED(m_mainBody->SetAttribute(u"startover", u"false"))) {
                TraceWarning(kTrace, u"SetPage: startover not set");
            }
            CJsonValue listing;
            hr = BuildAccountListing(listing.Get());
            if (SUCCEEDED(hr)) {
                CJsonValue none;
                hr = m_mainBody->CallFunction("initLoginStatus", 1, listing.Get(), none.Get());
            }
        }
    }
    if (FAILED(hr)) {
        return hr;
    }
    // The attribute is written and the observer called only when the number differs, so asking for
    // the shown page again raises no second notification. The account list above is rebuilt even
    // then, which makes a repeated call a refresh.
    if (page != m_currentPage) {
        const std::u16string number = Utf8ToUtf16(std::to_string(page)).value_or(u"");
        hr = m_mainBody->SetAttribute(u"page", number.c_str());
        if (FAILED(hr)) {
            TraceError(kTrace, u"SetPage: page not set: 0x%08X", uint32_t(hr));
        }
        m_currentPage = page;
        if (const LoginPageObserver observer = g_pageObserver.load()) {
            observer(page);
        }
    }
    return hr;
}

HRESULT CLoginDocument::ShowProgress(DWORD kind) {
    // SetPage fails when there is no main body, so m_mainBody can be used below without another
    // check. Kind 0 switches the page and leaves its text alone.
    HRESULT hr = SetPage(kPageProgress);
    if (FAILED(hr) || kind == 0) {
        return hr;
    }
    CVorPtr<IVorHtmlElement> message;
    hr = m_mainBody->FindById(u"progMessage", &message);
    if (FAILED(hr) || !message) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    std::u16string text;
    // Kinds 1 and 2 give the connecting text, 5 signing in and 6 finishing. Another kind, say 3,
    // gets id 0, so the text stays empty and clears the line that was there before.
    const UINT id = kind == 1 || kind == 2 ? kIdsConnecting : kind == 5 ? kIdsSigningIn : kind == 6 ? kIdsFinishing : 0;
    if (id) {
        LoadLoginString(id, text);
    }
    const std::string utf8 = Utf16ToUtf8(text).value_or("");
    hr = message->SetTextUtf8(utf8.c_str(), UINT(utf8.size()));
    m_currentPage = kPageProgress;
    return hr;
}

HRESULT CLoginDocument::SetStartOver(bool offSite) {
    const HRESULT hr = m_mainBody ? m_mainBody->SetAttribute(u"startover", offSite ? u"true" : u"false") : E_FAIL;
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"startover not set: 0x%08X", uint32_t(hr));
    }
    return hr;
}

HRESULT CLoginDocument::SetContentHeight(int height) {
    // Small heights are raised to the minimum, which also covers the 0 that OnProgress passes when
    // the notification has no height. A height equal to the last one applied is skipped.
    height = std::max(height, kMinimumContentHeight);
    if (height == m_contentHeight) {
        return S_OK;
    }
    CVorPtr<IVorHtmlElement> body;
    if (!Root() || Root()->SelectFirst(u"html > body", &body) != S_OK || !body) {
        // A missing body is not an error for the caller. m_contentHeight stays unchanged, so the
        // next call with the same height tries again.
        TraceWarning(kTrace, u"SetContentHeight: no body");
        return S_OK;
    }
    const UIRect work = GetDesktopLayout().workArea;
    CJsonValue args[2];
    args[0].SetInteger(height);
    // The second argument is the height of the desktop's work area less 10: a work area from 0 to
    // 1040 gives 1030. The subtraction is done in 64 bits so that it cannot overflow.
    args[1].SetInteger(int64_t(work.bottom) - work.top - 10);
    json::value argv[2] = {*args[0].Get(), *args[1].Get()};
    CJsonValue none;
    const HRESULT hr = body->CallFunction("ResizeHeight", 2, argv, none.Get());
    if (SUCCEEDED(hr)) {
        m_contentHeight = height;
    }
    return hr;
}

HRESULT CLoginDocument::BuildAccountListing(json::value* out) {
    HRESULT hr = json::MakeArray(out);
    if (FAILED(hr)) {
        return hr;
    }
    const std::u16string sid = ProcessSid();
    std::vector<std::u16string> accounts;
    CSettingsUtils settings;
    // Without a user SID, settings or account keys the result is an empty array with S_OK, so the
    // page shows an empty list instead of failing.
    if (sid.empty() || FAILED(settings.Init()) ||
        FAILED(settings.EnumSubKeys((u"\\KX\\" + sid).c_str(), accounts))) {
        return S_OK;
    }
    for (const std::u16string& account : accounts) {
        CUserSettingsKey key(sid.c_str(), account.c_str());
        // Accounts waiting to be deleted are left out, so the user cannot pick them again.
        if (key.GetPendingDelete()) {
            continue;
        }
        std::u16string name, idp;
        bool loggedIn = false;
        // The results of these reads are ignored on purpose of the listing: an account whose name
        // or provider cannot be read still appears, with the defaults set above.
        key.GetUserName(name);
        key.GetThirdPartyIdp(idp);
        key.GetLoginState(loggedIn);
        CJsonValue item, id, userName, state, provider;
        // The chain stops at the first failing step. Any such failure is reported as
        // E_OUTOFMEMORY, and out may then hold the accounts added so far, so it must not be used
        // as a complete list.
        if (FAILED(hr = json::MakeObject(item.Get())) || FAILED(hr = id.SetText(account)) ||
            FAILED(hr = userName.SetText(name)) || FAILED(hr = state.SetBool(loggedIn)) ||
            FAILED(hr = provider.SetText(idp)) || FAILED(hr = SetJsonMember(item.Get(), u"id", id.Get())) ||
            FAILED(hr = SetJsonMember(item.Get(), u"name", userName.Get())) ||
            FAILED(hr = SetJsonMember(item.Get(), u"loggedin", state.Get())) ||
            FAILED(hr = SetJsonMember(item.Get(), u"idp", provider.Get())) ||
            FAILED(hr = json::AppendItem(out, item.Get()))) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT CLoginDocument::GetAccountListing(UINT argc, const json::value*, json::value* result) {
    if (argc != 0) {
        TraceInfo(kTrace, u"GetAccountListing: %u arguments ignored", argc);
    }
    return result ? BuildAccountListing(result) : E_POINTER;
}

HRESULT CLoginDocument::SignInToAccount(UINT argc, const json::value* argv, json::value*) {
    // The script must pass exactly three values, in the order account id, email, identity
    // providers.
    if (argc != 3 || !argv) {
        return E_INVALIDARG;
    }
    const std::u16string account = JsonText(&argv[0]);
    const std::u16string email = JsonText(&argv[1]);
    const std::u16string idps = JsonText(&argv[2]);
    m_startFlag = true;
    if (m_browser) {
        m_browser->StartSignIn(account.c_str(), email.c_str(), idps.c_str());
    }
    SetPage(kPageProgress);
    return S_OK;
}

HRESULT CLoginDocument::ChangeWindowHeight(UINT argc, const json::value* argv, json::value*) {
    if (argc != 1 || !argv) {
        return E_INVALIDARG;
    }
    int64_t height = 0;
    json::GetNumber(&argv[0], &height);
    if (IVorHtmlWindow* window = Window()) {
        // kNoMove makes the two zeros for the position irrelevant, and the current width is passed
        // back, so only the height changes.
        window->SetWindowPos(nullptr, 0, 0, window->GetWidth(), int(height), kNoMove);
    }
    return S_OK;
}

HRESULT CLoginDocument::OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                                       const json::value* parameters, bool* handled) {
    // An event that was already handled, or that has no target, is left alone with S_OK.
    if (!handled || *handled || !target) {
        return S_OK;
    }
    const bool closeCode = code == VOR_EVENT_BUTTON_CLICK || code == VOR_EVENT_HYPERLINK_CLICK ||
                           code == VOR_EVENT_ACTIVATE;
    const std::u16string id = ElementIdOf(target);
    if (closeCode && id == u"sys_close") {
        PostClose();
        *handled = true;
        return S_OK;
    }
    if (closeCode && id == u"sys_command" && Window()) {
        // SC_KEYMENU with 32, the space character, opens the window menu just as Alt+Space does.
        // The event is not marked as handled and goes on to the event map.
        Window()->SendMessage(WM_SYSCOMMAND, SC_KEYMENU, 32);
    }
    return DispatchElementEvent(this, kEventMap, code, target, source, parameters, handled);
}

HRESULT CLoginDocument::OnScriptCall(const char* name, UINT argc, const json::value* argv,
                                     json::value* result, bool* handled) {
    // An allocation failure becomes a result code here, so that the exception does not leave
    // through the interface into the script engine.
    try {
        return DispatchScriptCall(this, kScriptTable, name, argc, argv, result, handled);
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"OnScriptCall: out of memory");
        return E_OUTOFMEMORY;
    }
}

HRESULT CLoginDocument::OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                                        LRESULT* result) {
    if (!handled || !result) {
        return E_POINTER;
    }
    // When memory runs out the method still returns S_OK, and the failure travels in the message's
    // result instead.
    try {
        switch (message) {
        case kMsgLoginProgressText:
            OnProgressText(wParam);
            *handled = true;
            break;
        case kMsgBrowserProgress:
            *result = OnProgress(lParam);
            *handled = true;
            break;
        case kMsgBrowserError:
            *result = OnError(wParam, lParam);
            *handled = true;
            break;
        // OnClose decides whether the window survives: true marks the message as handled and keeps
        // it open, false lets the default close go ahead.
        case WM_CLOSE:
            *handled = OnClose();
            break;
        case kMsgAccountList:
            SetPage(kPageAccounts);
            *handled = true;
            break;
        // The message counts as handled before the request is touched, because both branches take
        // over the reference in wParam. Once the window is closing for good, a request can no
        // longer be shown here and is launched anew.
        case kMsgLaunchRequest:
            *handled = true;
            if (m_closingForGood) {
                HandBackLaunchRequest(wParam);
            } else {
                OnLaunchRequest(wParam);
            }
            break;
        default:
            break;
        }
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"message 0x%04X: out of memory", message);
        *result = E_OUTOFMEMORY;
    }
    return S_OK;
}

void CLoginDocument::OnProgressText(WPARAM wParam) {
    CVorPtr<IVorString> text;
    // The message carries a reference that this method now owns. Attaching it before the checks
    // releases it on the early return too.
    text.Attach(reinterpret_cast<IVorString*>(wParam));
    CVorPtr<IVorHtmlElement> message;
    if (!m_mainBody || !text || FAILED(m_mainBody->FindById(u"progMessage", &message)) || !message) {
        TraceWarning(kTrace, u"the progress text has no place");
        return;
    }
    const WCHAR* value = text->GetWide();
    const std::u16string line = value ? value : u"";
    message->SetText(line.c_str(), UINT(line.size()));
}

HRESULT CLoginDocument::OnProgress(LPARAM lParam) {
    CVorPtr<IVorDataObject> data;
    data.Attach(reinterpret_cast<IVorDataObject*>(lParam));
    if (!data) {
        TraceWarning(kTrace, u"a progress notification without data");
        return 0;
    }
    bool ready = false;
    bool offSite = false;
    // Kind 1 is the default, so a notification without a kind shows the connecting text.
    uint32_t kind = 1;
    uint32_t height = 0;
    data->GetBool(kProgressPageReadyKey, &ready);
    data->GetUInt32(kProgressKindKey, &kind);
    data->GetBool(kProgressOffSiteKey, &offSite);
    data->GetUInt32(kProgressHeightKey, &height);
    // The browser's news is for the sign-in and progress pages only: a page
    // check or navigation that ends after the sign-in ended on the error
    // page or the account list leaves that page where it is.
    if (m_currentPage != kPageSignIn && m_currentPage != kPageProgress) {
        TraceInfo(kTrace, u"a progress notification of kind %u on page %d is ignored", kind, m_currentPage);
        return 0;
    }
    SetStartOver(offSite);
    // The sign-in page needs both the kind and the ready flag; a page-ready kind without the flag
    // falls through to the progress page. The height is set first so that the page appears at its
    // final size.
    if (kind == kProgressPageReady && ready) {
        SetContentHeight(int(height));
        SetPage(kPageSignIn);
    } else {
        ShowProgress(kind);
    }
    return 0;
}

HRESULT CLoginDocument::OnError(WPARAM type, LPARAM lParam) {
    CVorPtr<IVorString> account;
    account.Attach(reinterpret_cast<IVorString*>(lParam));
    // The account is optional. Without one, the account, user name and provider from before stay
    // in place and the error applies to them.
    if (account && account->GetWide()) {
        m_accountId = account->GetWide();
        CUserSettingsKey key(ProcessSid().c_str(), m_accountId.c_str());
        m_userName.clear();
        m_identityProvider.clear();
        key.GetUserName(m_userName);
        key.GetThirdPartyIdp(m_identityProvider);
    }
    SetErrorType(DWORD(type));
    SetPage(kPageError);
    SetContentHeight(kMinimumContentHeight);
    return 0;
}

namespace {

// The launch request a message carries, whose reference the window takes
// over; null (traced) when it is no data object.
CVorPtr<IVorDataObject> TakeLaunchRequest(WPARAM wParam) {
    CVorPtr<IVorBase> posted;
    posted.Attach(reinterpret_cast<IVorBase*>(wParam));
    CVorPtr<IVorDataObject> request;
    if (!posted || FAILED(posted->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&request))) ||
        !request) {
        TraceWarning(kTrace, u"a launch request that is no data object");
        return nullptr;
    }
    return request;
}

}  // namespace

void CLoginDocument::OnLaunchRequest(WPARAM wParam) {
    CVorPtr<IVorDataObject> request = TakeLaunchRequest(wParam);
    // Only errors are taken from a request that reaches an open window. They are queued without
    // changing the current page and come up when the user closes it. A request without an account
    // id is ignored, as the queue is keyed by account.
    if (!request || !request->Exists(kLaunchErrorTypeKey)) {
        return;
    }
    uint32_t type = 0;
    if (!request->GetUInt32(kLaunchErrorTypeKey, &type)) {
        TraceWarning(kTrace, u"the posted error type cannot be read");
        type = 0;
    }
    bool cleanUp = false;
    request->GetBool(kLaunchCleanUpKey, &cleanUp);
    std::u16string account;
    if (ReadDataText(request, kLaunchAccountIdKey, account)) {
        AddPendingError(account, type, cleanUp);
    }
}

void CLoginDocument::HandBackLaunchRequest(WPARAM wParam) {
    CVorPtr<IVorDataObject> request = TakeLaunchRequest(wParam);
    if (request && !RelaunchSignIn(request.Get())) {
        TraceWarning(kTrace, u"a launch request for the closing window was dropped");
    }
}

void CLoginDocument::CloseForGood() {
    // Both OnClose and OnUnload come here, and the flag makes the second call do nothing. It also
    // switches OnWindowMessage from queuing launch requests to handing them back.
    if (m_closingForGood) {
        return;
    }
    m_closingForGood = true;
    MarkSignInWindowClosing(WindowHandle());
}

void CLoginDocument::OnLongLivedToken(const WCHAR* token) {
    if (!token) {
        return;
    }
    if (!m_loginHelper || !m_loginHelper->GetSsoHelper()) {
        TraceError(kTrace, u"the token has no account worker to go to");
        return;
    }
    // The call only queues the sign-in, so a failure here means that it never started. Its outcome
    // reaches the window later, through messages from the login helper.
    const HRESULT hr = g_actions.load()->SignInWithToken(*m_loginHelper, token);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the token sign-in was not queued: 0x%08X", uint32_t(hr));
    }
}

// Errors, retry and closing.

HRESULT CLoginDocument::SetErrorType(DWORD type) {
    CVorPtr<IVorHtmlElement> error;
    // Root is searched directly rather than m_mainBody. m_errorType is stored after the page has
    // taken the attribute, so a failed call does not change it.
    HRESULT hr = Root() ? Root()->SelectFirst(u"html>body div#error", &error) : E_FAIL;
    if (hr == S_OK && !error) {
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        const std::u16string text = Utf8ToUtf16(std::to_string(type)).value_or(u"");
        hr = error->SetAttribute(u"errorType", text.c_str());
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"SetErrorType: 0x%08X", uint32_t(hr));
        return hr;
    }
    m_errorType = type;
    return S_OK;
}

void CLoginDocument::AddPendingError(const std::u16string& accountId, DWORD type, bool cleanUp) {
    std::lock_guard guard(m_lock);
    // emplace keeps the existing entry, so the first error of an account wins: with type 3
    // waiting, a later type 8 for the same account is dropped.
    if (!m_pendingErrors.emplace(accountId, PendingError{type, cleanUp}).second) {
        TraceInfo(kTrace, u"an error for an account that has one waiting is dropped");
    }
}

void CLoginDocument::RemovePendingError(const std::u16string& accountId, DWORD type) {
    std::lock_guard guard(m_lock);
    auto entry = m_pendingErrors.find(accountId);
    // The type has to match as well, so finishing with one error does not discard a different one
    // queued for the same account.
    if (entry != m_pendingErrors.end() && entry->second.type == type) {
        m_pendingErrors.erase(entry);
    }
}

bool CLoginDocument::TakeNextPendingError() {
    {
        std::lock_guard guard(m_lock);
        if (m_pendingErrors.empty()) {
            return false;
        }
        // The entry is copied and stays in the map; OnRetry or the next OnClose removes it. The
        // lock ends before the page is updated because SetPage takes m_lock itself.
        const auto& first = *m_pendingErrors.begin();
        m_accountId = first.first;
        m_errorType = first.second.type;
        m_cleanUp = first.second.cleanUp;
    }
    SetErrorType(m_errorType);
    SetPage(kPageError);
    return true;
}

bool CLoginDocument::HasPendingErrors() {
    std::lock_guard guard(m_lock);
    return !m_pendingErrors.empty();
}

HRESULT CLoginDocument::StartBrowserSignIn(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList) {
    return m_browser ? m_browser->StartSignIn(accountId, email, idpList) : E_UNEXPECTED;
}

HRESULT CLoginDocument::OnRetry(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled) {
    // Type and account are read once, so the entry removed at the end is the one this retry was
    // started for, whatever happens to the members meanwhile.
    const DWORD type = m_errorType;
    const std::u16string account = m_accountId;
    HRESULT hr = S_OK;
    switch (type) {
    case 3:
        hr = OpenWebHome();
        // The error is removed only after the page has opened. If opening fails, it stays queued
        // and the window stays on the error page.
        if (SUCCEEDED(hr)) {
            *handled = true;
            RemovePendingError(account, type);
        }
        return hr;
    case 5:
    case 18:
    case 20:
        RemovePendingError(account, type);
        PostClose();
        return S_OK;
    case 6:
    case 8:
        hr = OpenConflictPage();
        if (SUCCEEDED(hr)) {
            RemovePendingError(account, type);
        }
        return hr;
    default:
        break;
    }
    // The remaining types sign in again inside this window. The progress page comes first, and if
    // it cannot be shown the queued error is kept.
    if (FAILED(hr = ShowProgress(1))) {
        return hr;
    }
    *handled = true;
    RemovePendingError(account, type);
    // Types 7 and 10 start afresh without an account, and type 9 does so with an empty email and
    // the provider UNKNOWN. Other types, such as 1, restart the browser's current sign-in.
    if (type == 7 || type == 10) {
        m_userName.clear();
        m_identityProvider.clear();
        StartBrowserSignIn(nullptr, nullptr, nullptr);
    } else if (type == 9) {
        m_userName.clear();
        StartBrowserSignIn(nullptr, u"", u"UNKNOWN");
    } else if (m_browser) {
        m_browser->RestartSignIn();
    }
    return hr;
}

HRESULT CLoginDocument::OnStartOver(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled) {
    // The clean-up must come before ForgetAccount, which clears the account id and the flag that
    // it depends on. A launch from the tray keeps the account's details.
    CleanUpAccount();
    const HRESULT hr = ShowProgress(1);
    if (FAILED(hr)) {
        TraceError(kTrace, u"OnStartOver: 0x%08X", uint32_t(hr));
        return hr;
    }
    if (m_launchSource != kLaunchSourceTray) {
        ForgetAccount();
    }
    StartBrowserSignIn(nullptr, nullptr, nullptr);
    *handled = true;
    return S_OK;
}

void CLoginDocument::ForgetAccount() {
    m_accountId.clear();
    m_userName.clear();
    m_identityProvider.clear();
    m_cleanUp = false;
}

HRESULT CLoginDocument::OpenWebHome() {
    std::u16string url;
    HRESULT hr = BuildWebPageUrl(u"orve_web_home", nullptr, url);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the web page's address cannot be made: 0x%08X", uint32_t(hr));
        return hr;
    }
    if (!g_actions.load()->OpenUrl(url, m_accountId.c_str())) {
        TraceError(kTrace, u"the web page did not open");
        return E_FAIL;
    }
    // The close is posted after the page has opened, so a failure leaves the window there for
    // another try.
    PostClose();
    return S_OK;
}

HRESULT CLoginDocument::OpenConflictPage() {
    std::u16string url;
    const HRESULT hr = CSettingsAccess().GetString(u"WMB\\kx\\Urls", u"ConflictUrl", url);
    if (FAILED(hr)) {
        TraceError(kTrace, u"no conflict page: 0x%08X", uint32_t(hr));
        return hr;
    }
    if (!g_actions.load()->OpenUrl(url, m_accountId.c_str())) {
        TraceError(kTrace, u"the conflict page did not open");
        return E_FAIL;
    }
    PostClose();
    return S_OK;
}

void CLoginDocument::CleanUpAccount() {
    if (!m_cleanUp) {
        return;
    }
    // The account's subkeys decide the command. With none, its data is deleted with the flag true;
    // with some and error type 8, deleted with the flag false; otherwise the account is removed.
    std::vector<std::u16string> vaults;
    CUserSettingsKey key(ProcessSid().c_str(), m_accountId.c_str());
    key.EnumSubKeys(vaults);
    ILoginActions* actions = g_actions.load();
    HRESULT hr = S_OK;
    if (vaults.empty()) {
        hr = actions->DeleteAccountData(*m_loginHelper, m_accountId.c_str(), true);
    } else if (m_errorType == 8) {
        hr = actions->DeleteAccountData(*m_loginHelper, m_accountId.c_str(), false);
    } else {
        hr = actions->RemoveAccount(*m_loginHelper, m_accountId.c_str());
    }
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"the account's clean-up was not sent: 0x%08X", uint32_t(hr));
    }
    // Cleared even if sending failed, so a later close does not repeat the command for this
    // account. TakeNextPendingError loads the flag of the next one.
    m_cleanUp = false;
}

bool CLoginDocument::OnClose() {
    // Runs once per WM_CLOSE. With errors queued for accounts A and B and A on screen, the first
    // close cleans up A, removes its entry, shows B and keeps the window open. The second does the
    // same for B, finds nothing left and begins the real close.
    CleanUpAccount();
    if (m_currentPage == kPageError) {
        RemovePendingError(m_accountId, m_errorType);
    }
    if (TakeNextPendingError()) {
        return true;
    }
    // From here on the window goes: what is launched now runs after it.
    CloseForGood();
    // First step: ask the browser to close and keep the window. A later WM_CLOSE finds the browser
    // closing or gone, passes the message to its host window and returns false, which lets this
    // window go.
    if (m_browser && !m_browser->IsClosing()) {
        m_browser->CloseBrowser(false);
        return true;
    }
    if (m_browserWindow) {
        PostMessageW(m_browserWindow, WM_CLOSE, 0, 0);
    }
    return false;
}

HRESULT CLoginDocument::OnUnload() {
    {
        // Shared state is changed under the lock, and the helper is told separately once the lock
        // is released.
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    if (m_loginHelper) {
        m_loginHelper->SetClosing(true);
    }
    // Requests posted before the window was marked and not yet taken are
    // launched again; none is posted after the mark.
    CloseForGood();
    if (HWND window = WindowHandle()) {
        MSG msg;
        // The filter takes launch requests alone, leaving other messages in the queue. Each one
        // carries a reference, which HandBackLaunchRequest takes over, so removing a message
        // without that call would leak it.
        while (PeekMessageW(&msg, window, kMsgLaunchRequest, kMsgLaunchRequest, PM_REMOVE)) {
            HandBackLaunchRequest(msg.wParam);
        }
    }
    // A window destroyed without its two-step close (a stop of the
    // launcher) takes its browser with it.
    if (m_browser && !m_browser->IsClosing()) {
        m_browser->CloseBrowser(true);
    }
    if (m_browserWindow) {
        // The handle is cleared right after the window is destroyed, so it cannot be used again.
        DestroyWindow(m_browserWindow);
        m_browserWindow = nullptr;
    }
    m_mainBody.Release();
    // Ends the thread's message loop with exit code 1. The main body is released before the base
    // class unloads the document it belongs to.
    PostQuitMessage(1);
    return CUIDocumentBase::OnUnload();
}

}  // namespace KX_CEF
