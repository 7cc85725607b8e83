/*
 * Runs the OpenID sign-in in an embedded browser inside a host window and reports to the parent
 * window through posted messages. Creating the window creates the browser; OnAfterCreated then
 * starts the sign-in if Init asked for it, so Init comes before CreateHostWindow. The check-id
 * reply supplies the address to load, page events become progress or error messages, and the
 * page's login message leads through CompleteSignIn to the token sink. Callbacks and a work queue
 * share the browser reference, the current address and the closing flags, all guarded by m_lock.
 */
#include "signin/CefDocument.h"

#include <map>

#include <openssl/evp.h>

#include "include/DataObjectHelpers.h"
#include "include/MUIResourceLoader.h"
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/webkit/Origin.h"
#include "signin/VorResResourceHandler.h"
#include "signin/KXCefHost.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("CefDocument");

constexpr int kMinimumBrowserHeight = 405;
constexpr DWORD kQueueStopTimeoutMs = 10000;

std::mutex& WindowsLock() {
    static std::mutex lock;
    return lock;
}
// The documents of the live host windows.
std::map<HWND, vxLib::CVorPtr<CCefDocument>>& Windows() {
    // Allocated once and never deleted, so a window message late in the process's exit still finds
    // the map. WindowsLock() has to be held around each use.
    static auto* windows = new std::map<HWND, vxLib::CVorPtr<CCefDocument>>;
    return *windows;
}
// The document being created, for its window's WM_CREATE.
thread_local CCefDocument* t_creating = nullptr;

}  // namespace

// One page check: the page's cookies are visited, and a page without the
// provider's session cookie is announced ready after a pause.
class CCefDocument::PageCheck final : public vxLib::CWorkItem {
public:
    PageCheck(IKXPageReady* document, vxweb::BrowserRef browser, std::string url)
        : m_document(document), m_browser(std::move(browser)), m_url(std::move(url)) {}

    void Run(HANDLE) override {
        // Shared between Run and the two callbacks. After a timeout Run leaves while a callback
        // may still come, so the lock and the event must live until the last of them lets go.
        struct Visit {
            std::mutex lock;
            bool found = false;
            HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ~Visit() { CloseHandle(done); }
        };
        auto visit = std::make_shared<Visit>();
        m_browser->VisitUrlCookies(
            m_url, false,
            [visit](const std::string& name) {
                // Returning true asks for the next cookie, false ends the visit. The name is
                // compared without case, and a match sets the event at once instead of waiting for
                // the end of the visit.
                if (CompareNoCase(std::string_view(name), kOpenIdSessionCookie) != 0) {
                    return true;
                }
                std::lock_guard guard(visit->lock);
                visit->found = true;
                SetEvent(visit->done);
                return false;
            },
            [visit] { SetEvent(visit->done); });
        // A visit that never ends must not hold the queue: the page then
        // counts as ready.
        if (WaitForSingleObject(visit->done, kCookieVisitTimeoutMs) != WAIT_OBJECT_0) {
            TraceWarning(kTrace, u"page check: the cookie visit did not end in time");
        }
        {
            std::lock_guard guard(visit->lock);
            if (visit->found) {
                return;
            }
        }
        // The browser may move on to another page during this pause; OnPageReady compares the
        // address again and drops a late notice.
        Sleep(kPageReadyDelayMs);
        m_document->OnPageReady(m_url);
    }

private:
    vxLib::CVorPtr<IKXPageReady> m_document;
    vxweb::BrowserRef m_browser;
    std::string m_url;
};

vxLib::CVorPtr<CCefDocument> CCefDocument::Create() {
    vxLib::CVorPtr<CCefDocument> document;
    CreateModuleObject(&document);
    return document;
}

HRESULT CCefDocument::QueryInterface(REFIID iid, void** out) {
    // Both ids are answered with the same base pointer; any other id passes null to AnswerQuery.
    const bool known = iid == IID_IVorBase || iid == IID_IKXPageReady;
    return AnswerQuery(out, known ? static_cast<IKXPageReady*>(this) : nullptr);
}

CCefDocument::~CCefDocument() {
    // RestartSignIn hands this object to the client as the receiver of its reply, so the client
    // has to drop it before the members go. The queue then gets up to ten seconds to stop.
    KXOpenIDClient::GetInstance().ForgetSink(this);
    m_queue.Stop(kQueueStopTimeoutMs);
}

// May be called again: a null accountId keeps the earlier one, and a queue that already runs is
// not started twice. The OpenID client has to start first, otherwise nothing is stored.
HRESULT CCefDocument::Init(bool startOnCreation, IKXLoginTokenSink* sink, const WCHAR* accountId) {
    const HRESULT hr = KXOpenIDClient::GetInstance().Init();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Init: the OpenID client did not start: 0x%08X", uint32_t(hr));
        return hr;
    }
    std::lock_guard guard(m_lock);
    m_startOnCreation = startOnCreation;
    m_sink = sink;
    if (accountId) {
        m_accountId = accountId;
    }
    m_queueStarted = m_queueStarted || m_queue.Start();
    return m_queueStarted ? S_OK : E_OUTOFMEMORY;
}

HWND CCefDocument::CreateHostWindow(HWND parent) {
    // Registered once for the process, on the first call. A failure is remembered as well, so
    // later calls fail without another attempt.
    static const ATOM registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &CCefDocument::WindowProc;
        windowClass.lpszClassName = kBrowserWindowClass;
        return RegisterClassExW(&windowClass);
    }();
    if (!registered) {
        TraceError(kTrace, u"CreateHostWindow: the window class cannot be registered");
        return nullptr;
    }
    {
        std::lock_guard guard(m_lock);
        m_parentWindow = parent;
    }
    // WM_CREATE arrives on this thread before CreateWindowExW returns, when the window is not in
    // the map yet. WindowProc takes the document from here in that one case.
    t_creating = this;
    HWND window = CreateWindowExW(0, kBrowserWindowClass, u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
    t_creating = nullptr;
    if (!window) {
        TraceError(kTrace, u"CreateHostWindow: the window cannot be made");
    }
    return window;
}

LRESULT CCefDocument::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Held for the whole message, so that erasing the map entry in WM_DESTROY cannot end the
    // document while it is still in use. Messages before WM_CREATE and after WM_DESTROY find no
    // document and get the default handling.
    vxLib::CVorPtr<CCefDocument> document;
    if (message == WM_CREATE && t_creating) {
        document = t_creating;
        std::lock_guard guard(WindowsLock());
        Windows()[window] = document;
    } else {
        std::lock_guard guard(WindowsLock());
        auto found = Windows().find(window);
        if (found != Windows().end()) {
            document = found->second;
        }
    }
    if (!document) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == WM_CREATE) {
        {
            std::lock_guard guard(document->m_lock);
            document->m_hostWindow = window;
        }
        // Called without m_lock, which OnAfterCreated takes. A browser that cannot be made is only
        // traced, and the window is created all the same.
        document->CreateBrowserNow();
        return 0;
    }
    if (message == WM_DESTROY) {
        {
            std::lock_guard guard(document->m_lock);
            // From here on OnCheckIdRequest drops its reply, and CompleteSignIn finds no sink to
            // hand a token to.
            document->m_destroyed = true;
            document->m_sink = nullptr;
        }
        std::lock_guard guard(WindowsLock());
        Windows().erase(window);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Packs the scroll-bar style sheet into a data URL, so the browser needs no file for it. A missing
// sheet gives an empty string, which does not stop the browser from being made.
std::u16string CCefDocument::StyleSheetUrl() {
    const CResourceModule* module = BrowserResourceLoader().GetResourceModule();
    std::string css;
    if (!module || FAILED(module->ReadDocument(kScrollBarStyleSheet, css))) {
        TraceWarning(kTrace, u"no scroll-bar style sheet: the browser goes without");
        return {};
    }
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. For 10 bytes that is 4 * 4 + 1 = 17; the returned length, 16, then cuts
    // the zero off.
    std::string encoded(4 * ((css.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(css.data()), int(css.size()));
    encoded.resize(size_t(std::max(length, 0)));
    return Utf8ToUtf16("data:text/css;charset=utf-8;base64," + encoded).value_or(u"");
}

void CCefDocument::CreateBrowserNow() {
    const vxweb::Rect rect{0, 0, 800, kMinimumBrowserHeight};
    if (!GetCefHost().CreateBrowser(rect, Utf8ToUtf16(kBrowserStartUrl).value_or(u""), this, StyleSheetUrl())) {
        TraceError(kTrace, u"the browser cannot be created");
    }
}

void CCefDocument::FitBrowser(const vxweb::Rect& client) {
    vxweb::BrowserRef browser;
    {
        std::lock_guard guard(m_lock);
        browser = m_browser;
    }
    if (!browser) {
        return;
    }
    vxweb::Rect fitted = client;
    // A client area whose bottom edge is at 0 has no layout yet; the browser then gets the minimum
    // height of 405 instead of none.
    if (fitted.y + fitted.height == 0) {
        fitted.height = kMinimumBrowserHeight;
    }
    browser->SetBounds(fitted);
}

void CCefDocument::DeleteCookies() {
    vxweb::BrowserRef browser;
    {
        std::lock_guard guard(m_lock);
        browser = m_browser;
    }
    if (browser) {
        browser->DeleteCookies(nullptr);
    }
}

// The three values are kept, null as an empty string, so that RestartSignIn can repeat the request
// after a cancelled attempt.
HRESULT CCefDocument::StartSignIn(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList) {
    {
        std::lock_guard guard(m_lock);
        m_accountId = accountId ? accountId : u"";
        m_email = email ? email : u"";
        m_idpList = idpList ? idpList : u"";
    }
    return RestartSignIn();
}

HRESULT CCefDocument::RestartSignIn() {
    // Cookies of an earlier attempt would otherwise carry its session into the new one.
    DeleteCookies();
    std::u16string accountId, email, idpList;
    {
        // Copied so that the request runs without m_lock; the reply comes back through
        // OnCheckIdRequest. A request that cannot be made is both returned and shown to the parent
        // as a general error.
        std::lock_guard guard(m_lock);
        accountId = m_accountId;
        email = m_email;
        idpList = m_idpList;
    }
    const HRESULT hr = KXOpenIDClient::GetInstance().RequestCheckIdUrl(accountId.c_str(), email.c_str(),
                                                                        idpList.c_str(), this);
    if (FAILED(hr)) {
        TraceError(kTrace, u"RestartSignIn: no check-id request: 0x%08X", uint32_t(hr));
        SetErrorType(kSignInErrorGeneral, 0);
    }
    return hr;
}

// Starts a close that takes several steps: the browser calls DoClose, which sets m_closing, and
// then OnBeforeClose, which posts WM_CLOSE to the parent a second time.
void CCefDocument::CloseBrowser(bool force) {
    vxweb::BrowserRef browser;
    {
        std::lock_guard guard(m_lock);
        browser = m_browser;
        // A browser still being made is closed as soon as it exists, so that
        // the window's close is not lost.
        m_closeOnCreation = !browser;
    }
    if (browser) {
        browser->CloseBrowser(force);
    }
}

bool CCefDocument::IsClosing() {
    std::lock_guard guard(m_lock);
    return m_closing;
}

int CCefDocument::DocumentHeight() {
    std::lock_guard guard(m_lock);
    return m_documentHeight;
}

void CCefDocument::OnAfterCreated(const vxweb::BrowserRef& browser) {
    bool start = false;
    bool close = false;
    {
        std::lock_guard guard(m_lock);
        m_browser = browser;
        start = m_startOnCreation;
        close = m_closeOnCreation;
    }
    // A close asked for before the browser existed wins over starting the sign-in.
    if (close) {
        browser->CloseBrowser(false);
        return;
    }
    // Needed here for the case without an immediate start, where RestartSignIn does not clear the
    // cookies.
    DeleteCookies();
    if (start) {
        RestartSignIn();
    }
}

void CCefDocument::OnBeforeClose(const vxweb::BrowserRef& browser) {
    HWND parent = nullptr;
    {
        std::lock_guard guard(m_lock);
        // Compared by identifier, because the callback may be about another browser or bring
        // another reference to the same one.
        if (m_browser && browser && m_browser->GetIdentifier() == browser->GetIdentifier()) {
            m_browser.reset();
        }
        // Without m_closing the browser ended for some other reason, and the parent window is left
        // alone.
        parent = m_closing ? m_parentWindow : nullptr;
    }
    // The browser closed because the sign-in window is closing: the window
    // is asked again, and now closes.
    if (parent) {
        PostMessageW(parent, WM_CLOSE, 0, 0);
    }
}

bool CCefDocument::HasBrowser() {
    return GetBrowser() != nullptr;
}

vxweb::BrowserRef CCefDocument::GetBrowser() {
    std::lock_guard guard(m_lock);
    return m_browser;
}

void CCefDocument::DoClose(const vxweb::BrowserRef&) {
    std::lock_guard guard(m_lock);
    m_closing = true;
}

void CCefDocument::OnAddressChange(const vxweb::BrowserRef&, bool mainFrame, const std::string& url) {
    if (!mainFrame) {
        return;
    }
    {
        std::lock_guard guard(m_lock);
        // Reset first, so that a page counts as on-site when the service's address cannot be had
        // below.
        m_offSite = false;
    }
    vxLib::CVorPtr<IVorString> base;
    if (FAILED(KXOpenIDClient::GetInstance().GetAuthenticationUrl(&base)) || !base || !base->GetWide()) {
        return;
    }
    // The account service's pages are those of its origin, not of every
    // host whose name merely begins like it.
    const std::string service = Utf16ToUtf8(base->GetWide()).value_or("");
    const bool offSite = !vxweb::IsSameOrigin(url, service);
    std::lock_guard guard(m_lock);
    m_offSite = offSite;
}

void CCefDocument::OnCheckIdRequest(HRESULT result, IVorDataObject** record) {
    {
        std::lock_guard guard(m_lock);
        if (m_destroyed) {
            TraceInfo(kTrace, u"OnCheckIdRequest: the window is gone; the reply is dropped");
            return;
        }
    }
    if (FAILED(result)) {
        SetErrorType(ErrorTypeForStatus(OpenIdMalformedResponse), 0);
        return;
    }
    IVorDataObject* data = record ? *record : nullptr;
    // Stays malformed when the record or its status is missing, so an incomplete reply can never
    // pass as success.
    int32_t status = OpenIdMalformedResponse;
    if (data) {
        data->GetInt32(kOpenIdStatusKey, &status);
    }
    if (status == OpenIdSuccess) {
        bool up = true;
        // Only a definite "down" stops the load; if the network state cannot be read, the page is
        // tried anyway.
        if (FAILED(NS_TARVO_UTILS::GetNetworkState(up)) || up) {
            CWideText url;
            if (data && SUCCEEDED(DataObjectGetString(data, kCheckIdUrlKey, url, E_FAIL)) && url) {
                LoadCheckIdUrl(Utf16ToUtf8(url.get()).value_or(""));
                return;
            }
            // Success without an address to load is treated as a malformed reply, which
            // ErrorTypeForStatus turns into the general error.
            status = OpenIdMalformedResponse;
        } else {
            status = OpenIdNetworkDown;
        }
    }
    SetErrorType(ErrorTypeForStatus(status), 0);
}

void CCefDocument::LoadCheckIdUrl(const std::string& url) {
    std::lock_guard guard(m_lock);
    if (m_browser) {
        m_browser->LoadRequest(url, {{kFirstRequestHeader, kFirstRequestHeaderValue}});
    }
}

// Login and navigation messages are consumed with true. Size and redirect messages are only noted,
// and false leaves them open to other handlers.
bool CCefDocument::OnProcessMessageReceived(const vxweb::BrowserRef&, const vxweb::ProcessMessage& message) {
    std::string text;
    if (message.name == kMsgLoginComplete) {
        message.GetString(0, text);
        CompleteSignIn(text);
        return true;
    }
    if (message.name == kMsgNavigationStarted) {
        message.GetString(0, text);
        // The blank page is no step of the sign-in: it posts no progress and leaves m_currentUrl
        // as it was.
        if (CompareNoCase(std::string_view(text), "about:blank") == 0) {
            return true;
        }
        bool offSite = false;
        {
            std::lock_guard guard(m_lock);
            m_currentUrl = text;
            offSite = m_offSite;
        }
        PostProgress(kProgressNavigationStarted, offSite);
        return true;
    }
    if (message.name == kMsgBrowserSize) {
        int32_t height = 0;
        if (message.GetInt(0, height)) {
            std::lock_guard guard(m_lock);
            // Not announced by itself; the next PostProgress carries this height to the parent.
            m_documentHeight = height;
        }
        return false;
    }
    if (message.name == kMsgBrowserRedirect) {
        CStatReporterHelper::ReportExternalRedirectStat();
        return false;
    }
    return false;
}

bool CCefDocument::OnLoadEnd(const vxweb::BrowserRef& browser, int*, int httpStatus) {
    // Anything outside 200 to 299 is an error, so 304 and 404 both end here, with the status as
    // the code for the statistics.
    if (httpStatus < 200 || httpStatus > 299) {
        SetErrorType(kSignInErrorGeneral, httpStatus);
        return false;
    }
    const std::string url = browser->GetMainFrameUrl();
    auto* check = new (std::nothrow) PageCheck(this, browser, url);
    bool queued = false;
    {
        std::lock_guard guard(m_lock);
        // Once added, the item belongs to the queue. A failed allocation, a queue that never
        // started or a refused item all leave queued false, and the item is then deleted here.
        queued = check && m_queueStarted && m_queue.AddWorkItem(check, nullptr, true);
    }
    if (!queued) {
        delete check;
        TraceError(kTrace, u"OnLoadEnd: the page check cannot be queued");
        // The page is announced without the cookie check and the pause, so that the parent is not
        // left waiting.
        OnPageReady(url);
    }
    return true;
}

void CCefDocument::OnPageReady(const std::string& url) {
    bool offSite = false;
    {
        std::lock_guard guard(m_lock);
        // The check ran some time after the load. If another navigation has started since, the
        // address no longer matches and the old page must not be reported as ready.
        if (CompareNoCase(std::string_view(url), m_currentUrl) != 0) {
            return;
        }
        offSite = m_offSite;
    }
    PostProgress(kProgressPageReady, offSite);
}

void CCefDocument::OnLoadError(const vxweb::BrowserRef&, int errorCode, const std::string&, const std::string&) {
    // Only these two codes count as a network error; others are shown as the general one. The code
    // itself goes to the statistics either way.
    const bool network =
        errorCode == vxweb::kErrorInternetDisconnected || errorCode == vxweb::kErrorTunnelConnectionFailed;
    SetErrorType(network ? kSignInErrorNetwork : kSignInErrorGeneral, errorCode);
}

bool CCefDocument::OnCertificateError(int certError, const std::string&) {
    SetErrorType(kSignInErrorCertificate, certError);
    // Returned for each certificate error, so no exception can be made from here.
    return false;
}

// Turns the page's answer into one of four outcomes: a token for the sink, an account waiting for
// deletion, a fresh start after a cancel, or an error for the parent. An answer that is not valid
// UTF-8 is verified as an empty string, and a failed verification leaves the status malformed.
void CCefDocument::CompleteSignIn(const std::string& body) {
    PostProgress(kProgressResponseReceived, false);
    vxLib::CVorPtr<IVorDataObject> result;
    const std::u16string answer = Utf8ToUtf16(body).value_or(u"");
    int32_t status = OpenIdMalformedResponse;
    if (SUCCEEDED(KXOpenIDClient::GetInstance().VerifyResponse(answer.c_str(), &result)) && result) {
        result->GetInt32(kOpenIdStatusKey, &status);
    }
    if (status == OpenIdSuccess) {
        CWideText email, idp, token, guid;
        DataObjectGetString(result, kSignInEmailKey, email, E_FAIL);
        DataObjectGetString(result, kSignInThirdPartyIdpKey, idp, E_FAIL);
        {
            std::lock_guard guard(m_lock);
            // The verified answer replaces what StartSignIn was given, so a later RestartSignIn
            // uses these values.
            m_email = email ? email.get() : u"";
            m_idpList = idp ? idp.get() : u"";
        }
        // Success with no token or an empty one falls through to the end, where it is reported as
        // the general error.
        if (SUCCEEDED(DataObjectGetString(result, kSignInTokenKey, token, E_FAIL)) && token && *token.get()) {
            if (SUCCEEDED(DataObjectGetString(result, kSignInGuidKey, guid, E_FAIL)) && guid) {
                std::u16string sid;
                if (SUCCEEDED(NS_TARVO_UTILS::GetProcessUserSid(sid)) &&
                    CUserSettingsKey(sid.c_str(), guid.get()).GetPendingDelete()) {
                    // An account marked for deletion gets its own message instead of a token, and
                    // no statistic is reported for it.
                    PostMessageW(m_parentWindow, kMsgBrowserError, kSignInErrorPendingDelete, 0);
                    return;
                }
            }
            IKXLoginTokenSink* sink = nullptr;
            {
                // Only the pointer is read under m_lock. The sink is called without it, so that it
                // can call back into this document without a deadlock.
                std::lock_guard guard(m_lock);
                sink = m_sink;
            }
            if (sink) {
                sink->OnLongLivedToken(token.get());
            }
            CStatReporterHelper::ReportSignInStat(0, 0);
            return;
        }
    }
    if (status == OpenIdAssociationInvalid) {
        CStatReporterHelper::ReportSignInStat(1, 0);
        // Posted directly and not through SetErrorType, which would count the same failure a
        // second time as field 6.
        PostMessageW(m_parentWindow, kMsgBrowserError, kSignInErrorGeneral, 0);
        return;
    }
    if (status == OpenIdCancelled) {
        CStatReporterHelper::ReportSignInStat(3, 0);
        // A cancel is not shown as an error: it is counted and the sign-in begins again with the
        // values kept so far.
        RestartSignIn();
        return;
    }
    SetErrorType(ErrorTypeForStatus(status), 0);
}

DWORD CCefDocument::ErrorTypeForStatus(int32_t status) {
    switch (status) {
    case OpenIdSignatureMismatch:
        return kSignInErrorSignature;
    case OpenIdNetworkDown:
        return kSignInErrorNetwork;
    default:
        return kSignInErrorGeneral;
    }
}

// Gives the statistics field for an error shown to the user. Fields 0, 1 and 3 are missing here
// because CompleteSignIn reports them itself, for success, an invalid association and a cancel.
int32_t CCefDocument::StatisticForErrorType(DWORD errorType) {
    switch (errorType) {
    case kSignInErrorGeneral:
        return 6;
    case kSignInErrorNetwork:
        return 5;
    case kSignInErrorCertificate:
        return 4;
    case kSignInErrorSignature:
        return 2;
    default:
        // placeholder
        return -1;
    }
}

// Counts the error first, so it reaches the statistics even when there is no parent window to
// tell.
void CCefDocument::SetErrorType(DWORD errorType, int32_t code) {
    const int32_t field = StatisticForErrorType(errorType);
    if (field >= 0) {
        CStatReporterHelper::ReportSignInStat(field, uint32_t(code));
    }
    HWND parent = nullptr;
    {
        std::lock_guard guard(m_lock);
        parent = m_parentWindow;
    }
    if (parent) {
        PostMessageW(parent, kMsgBrowserError, errorType, 0);
    }
}

void CCefDocument::PostProgress(DWORD kind, bool offSite) {
    HWND parent = nullptr;
    int height = 0;
    {
        std::lock_guard guard(m_lock);
        parent = m_parentWindow;
        height = m_documentHeight;
    }
    if (!parent) {
        return;
    }
    // A raw pointer, because ownership travels with the message: the window that receives
    // kMsgBrowserProgress has to release the object. Only when posting fails is it released here.
    IVorDataObject* data = nullptr;
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data) {
        TraceError(kTrace, u"PostProgress: no data object; the notification is dropped");
        return;
    }
    data->SetBool(kProgressPageReadyKey, kind == kProgressPageReady);
    data->SetUInt32(kProgressKindKey, kind);
    // The off-site flag is passed on only with a ready page: a started navigation with offSite
    // true still stores false.
    data->SetBool(kProgressOffSiteKey, kind == kProgressPageReady && offSite);
    data->SetUInt32(kProgressHeightKey, uint32_t(height));
    if (!PostMessageW(parent, kMsgBrowserProgress, 0, reinterpret_cast<LPARAM>(data))) {
        data->Release();
    }
}
