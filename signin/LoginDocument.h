// The sign-in window's document: the page "login.htm" of the browser's
// resource module around the embedded browser. It reads the launch request,
// chooses the first of its four pages (the sign-in web page, progress, an
// error, the user's accounts), turns the browser's and the login helper's
// posted messages into pages, answers three page functions, and hands the
// long-lived token of a finished sign-in to the login helper. Errors wait in
// a queue, one per account; closing shows the next one, then closes the
// browser, then the window.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "include/LoginHelper.h"
#include "signin/CefDocument.h"
#include "ui/windows/UIDocumentBase.h"
#include "vxlib/Include/SignInLauncher.h"

#pragma GCC visibility push(hidden)

namespace KX_CEF {

// Pages of the attribute "page" of mainBody.
inline constexpr int kPageSignIn = 1;
inline constexpr int kPageProgress = 2;
inline constexpr int kPageError = 3;
inline constexpr int kPageAccounts = 4;

// The content height the window starts with, and its floor.
inline constexpr int kMinimumContentHeight = 405;

// Messages of the sign-in window besides the browser's (0x0800, 0x0801).
inline constexpr UINT kMsgLoginProgressText = 0x0537;
inline constexpr UINT kMsgLaunchRequest = 0x0802;
inline constexpr UINT kMsgAccountList = 0x0804;

// Launch sources the document tells apart.
inline constexpr DWORD kLaunchSourceTray = 5;
inline constexpr DWORD kLaunchSourceReauthenticate = 9;

// What the document asks of its browser; the browser client of the
// embedded browser, or a test's.
struct ILoginBrowser {
    virtual HRESULT Init(bool startOnCreation, IKXLoginTokenSink* sink, const WCHAR* accountId) = 0;
    virtual HWND CreateHostWindow(HWND parent) = 0;
    virtual HRESULT StartSignIn(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList) = 0;
    virtual HRESULT RestartSignIn() = 0;
    virtual void CloseBrowser(bool force) = 0;
    virtual bool IsClosing() = 0;
    virtual ~ILoginBrowser() = default;
};
using LoginBrowserFactory = std::shared_ptr<ILoginBrowser> (*)();
// Null restores the embedded browser.
void SetLoginBrowserFactory(LoginBrowserFactory factory);

// What the clean-up of a dismissed account sends, and how the error page's
// web pages open; tests record them.
struct ILoginActions {
    virtual HRESULT DeleteAccountData(CLoginHelper& helper, const WCHAR* accountId, bool deleteData) = 0;
    virtual HRESULT RemoveAccount(CLoginHelper& helper, const WCHAR* accountId) = 0;
    virtual bool OpenUrl(const std::u16string& url, const WCHAR* accountId) = 0;
    virtual HRESULT SignInWithToken(CLoginHelper& helper, const WCHAR* token) = 0;
    virtual ~ILoginActions() = default;
};
// Null restores the login helper's and the default browser's.
void SetLoginActions(ILoginActions* actions);
// Told each page the sign-in window turns to, on the window's thread (tests).
using LoginPageObserver = void (*)(int page);
void SetLoginPageObserver(LoginPageObserver observer);

class CLoginDocument final : public CUIDocumentBase, public IUIDataSink, public IKXLoginTokenSink {
public:
    CLoginDocument();
    ~CLoginDocument() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // The engine helper and the tables.
    HRESULT FinalConstruct() override;

    HRESULT GetResourceModule(const WCHAR* fileName, BSTR* folder) override;
    HRESULT SetData(IVorDataObject* request) override;
    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override;
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                           const json::value* parameters, bool* handled) override;
    HRESULT OnScriptCall(const char* name, UINT argc, const json::value* argv, json::value* result,
                         bool* handled) override;
    HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                            LRESULT* result) override;
    // The window is going: the final close.
    HRESULT OnUnload() override;

    // The token sink of the browser.
    void OnLongLivedToken(const WCHAR* token) override;

    // Script functions.
    HRESULT GetAccountListing(UINT argc, const json::value* argv, json::value* result);
    HRESULT SignInToAccount(UINT argc, const json::value* argv, json::value* result);
    HRESULT ChangeWindowHeight(UINT argc, const json::value* argv, json::value* result);
    // Event map.
    HRESULT OnStartOver(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);
    HRESULT OnRetry(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);

    // For tests: what the document chose from its launch request.
    int InitialPage() const { return m_initialPage; }
    bool StartFlag() const { return m_startFlag; }
    int CurrentPage() const { return m_currentPage; }
    const std::u16string& AccountId() const { return m_accountId; }

    HRESULT SetErrorType(DWORD type);
    void AddPendingError(const std::u16string& accountId, DWORD type, bool cleanUp);
    void RemovePendingError(const std::u16string& accountId, DWORD type);
    bool TakeNextPendingError();
    bool HasPendingErrors();

private:
    HRESULT SetPage(int page);
    HRESULT ShowProgress(DWORD kind);
    HRESULT SetStartOver(bool offSite);
    HRESULT SetContentHeight(int height);
    HRESULT BuildAccountListing(json::value* out);
    HRESULT OnProgress(LPARAM lParam);
    HRESULT OnError(WPARAM type, LPARAM lParam);
    void OnProgressText(WPARAM wParam);
    void OnLaunchRequest(WPARAM wParam);
    // A request that reached the window after it began to close goes to a
    // launch of its own.
    void HandBackLaunchRequest(WPARAM wParam);
    void CloseForGood();
    bool OnClose();
    void CleanUpAccount();
    void ForgetAccount();
    HRESULT OpenWebHome();
    HRESULT OpenConflictPage();
    HRESULT StartBrowserSignIn(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList);
    HRESULT FindMainBody();

    std::unique_ptr<CLoginHelper> m_loginHelper;
    std::shared_ptr<ILoginBrowser> m_browser;
    HWND m_browserWindow = nullptr;
    vxLib::CVorPtr<IVorHtmlElement> m_mainBody;
    std::u16string m_accountId;
    std::u16string m_userName;
    std::u16string m_identityProvider;
    DWORD m_launchSource = 0;
    bool m_listFlag = false;
    bool m_errorEntry = false;
    bool m_startFlag = false;
    int m_initialPage = kPageProgress;
    int m_currentPage = 0;
    DWORD m_errorType = 0;
    bool m_cleanUp = false;
    int m_contentHeight = kMinimumContentHeight;
    bool m_closingForGood = false;  // the window's thread only

    std::mutex m_lock;  // the pending errors and the closing flag
    bool m_closing = false;
    struct PendingError {
        DWORD type = 0;
        bool cleanUp = false;
    };
    std::map<std::u16string, PendingError> m_pendingErrors;
};

}  // namespace KX_CEF

#pragma GCC visibility pop
