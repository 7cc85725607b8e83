// The browser side of the embedded sign-in page: the "KX.Brow" window the
// sign-in window holds, the browser in it, the check-id request loaded with
// its first-request header, navigations, loads and page measurement, and the
// signed answer verified into the account's long-lived token. Everything is
// reported to the sign-in window as posted messages, since the browser calls
// back on the display thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "platform/messages/Messages.h"
#include "signin/KXCefClient.h"
#include "signin/KXOpenIDClient.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr const WCHAR* kBrowserWindowClass = u"KX.Brow";
inline constexpr const char* kBrowserStartUrl = "https://authenticate_start";
inline constexpr const char* kFirstRequestHeader = "X-Vorl-User-Agent";
inline constexpr const char* kFirstRequestHeaderValue = "Kavora/1.0.0.0/Embedded";

// Posted to the sign-in window.
inline constexpr UINT kMsgBrowserProgress = WM_USER;     // lParam: a data object the receiver releases
inline constexpr UINT kMsgBrowserError = WM_USER + 1;    // wParam: the error type
// Keys of the progress data object, and its kinds.
inline constexpr DWORD kProgressPageReadyKey = 0;
inline constexpr DWORD kProgressKindKey = 1;
inline constexpr DWORD kProgressOffSiteKey = 2;
inline constexpr DWORD kProgressHeightKey = 3;
inline constexpr DWORD kProgressNavigationStarted = 2;
inline constexpr DWORD kProgressPageReady = 3;
inline constexpr DWORD kProgressResponseReceived = 5;
// Error types.
inline constexpr DWORD kSignInErrorGeneral = 1;
inline constexpr DWORD kSignInErrorNetwork = 2;
inline constexpr DWORD kSignInErrorCertificate = 11;
inline constexpr DWORD kSignInErrorPendingDelete = 18;
inline constexpr DWORD kSignInErrorSignature = 19;

// How long a page check waits for the cookie visit, and the pause before a
// page counts as ready, on the process clock.
inline constexpr DWORD kCookieVisitTimeoutMs = 5000;
inline constexpr DWORD kPageReadyDelayMs = 200;
inline constexpr const char* kOpenIdSessionCookie = "OIDSP";
// The browser's style sheet in the browser's resource module.
inline constexpr const WCHAR* kScrollBarStyleSheet = u"embedded_scrollbars.css";

// What the sign-in document takes from the browser.
struct IKXLoginTokenSink {
    virtual void OnLongLivedToken(const WCHAR* token) = 0;

protected:
    ~IKXLoginTokenSink() = default;
};

// The page-ready interface a page check holds the document by.
inline constexpr IID IID_IKXPageReady = MakeGuid("{749BDD26-D188-4F12-9D86-81526D45A897}");
struct IKXPageReady : IVorBase {
    virtual void OnPageReady(const std::string& url) = 0;
};

// An object of the module: counted in its live objects, kept alive by its
// host window while that lives and by every page check still running.
class CCefDocument final : public IKXPageReady,
                           public IVorBaseImpl,
                           public IKXCefClientDelegate,
                           public IKXCefLoadListener,
                           public IKXCefMessageListener,
                           public IOpenIDCheckIdSink {
public:
    // Null when out of memory.
    static vxLib::CVorPtr<CCefDocument> Create();
    CCefDocument() = default;
    ~CCefDocument() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Init(bool startOnCreation, IKXLoginTokenSink* sink, const WCHAR* accountId);
    HWND CreateHostWindow(HWND parent);
    HRESULT StartSignIn(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList);
    HRESULT RestartSignIn();
    void CloseBrowser(bool force);
    bool IsClosing();
    // Whether a browser lives (created and not yet closed), and that browser.
    bool HasBrowser();
    vxweb::BrowserRef GetBrowser();
    // The scroll-bar style sheet as a data URL; empty when it is missing.
    static std::u16string StyleSheetUrl();
    // Fits the browser to the host window's client rectangle (a bottom of 0
    // counts as 405).
    void FitBrowser(const vxweb::Rect& client);
    HWND HostWindow() const { return m_hostWindow; }
    int DocumentHeight();

    // IKXCefClientDelegate
    void OnAfterCreated(const vxweb::BrowserRef& browser) override;
    void OnBeforeClose(const vxweb::BrowserRef& browser) override;
    void DoClose(const vxweb::BrowserRef& browser) override;
    IKXCefLoadListener* GetLoadListener() override { return this; }
    IKXCefMessageListener* GetMessageListener() override { return this; }
    void OnAddressChange(const vxweb::BrowserRef& browser, bool mainFrame, const std::string& url) override;
    // IKXCefLoadListener
    bool OnLoadEnd(const vxweb::BrowserRef& browser, int* value, int httpStatus) override;
    void OnLoadError(const vxweb::BrowserRef& browser, int errorCode, const std::string& errorText,
                     const std::string& failedUrl) override;
    bool OnCertificateError(int certError, const std::string& url) override;
    // IKXCefMessageListener
    bool OnProcessMessageReceived(const vxweb::BrowserRef& browser, const vxweb::ProcessMessage& message) override;
    // IOpenIDCheckIdSink
    void OnCheckIdRequest(HRESULT result, IVorDataObject** record) override;

    void OnPageReady(const std::string& url) override;
    // The error type an OpenID status ends in.
    static DWORD ErrorTypeForStatus(int32_t status);
    // The statistic field a of an error type; -1 for none.
    static int32_t StatisticForErrorType(DWORD errorType);

private:
    class PageCheck;

    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void CreateBrowserNow();
    void DeleteCookies();
    void LoadCheckIdUrl(const std::string& url);
    void SetErrorType(DWORD errorType, int32_t code);
    void PostProgress(DWORD kind, bool offSite);
    void CompleteSignIn(const std::string& body);

    std::mutex m_lock;  // the members below
    HWND m_hostWindow = nullptr;
    HWND m_parentWindow = nullptr;
    vxweb::BrowserRef m_browser;
    bool m_startOnCreation = false;
    bool m_offSite = false;
    std::u16string m_accountId, m_email, m_idpList;
    std::string m_currentUrl;
    bool m_destroyed = false;
    bool m_closing = false;
    bool m_closeOnCreation = false;  // the window closed before the browser existed
    int m_documentHeight = 0;
    IKXLoginTokenSink* m_sink = nullptr;
    vxLib::CWorkerQueueThread m_queue;  // the page checks
    bool m_queueStarted = false;
};

#pragma GCC visibility pop
