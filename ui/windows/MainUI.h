// The main window: the user's view of the client in the session, a document
// of seven pages (sign-in, settings with four panels, sign-up, progress,
// error, add account, accounts waiting to sign in again) with the script
// functions its page calls, the sign-in and sign-up forms, and the proxy
// and notification panels. At most one exists in a session: its window
// class is the key by which every other part finds it.
#pragma once

#include <memory>
#include <string>

#include "include/LoginHelper.h"
#include "include/ProxySettings.h"
#include "include/VorIpcClient.h"
#include "ui/windows/UIBaseList.h"
#include "ui/windows/UIDocumentBase.h"
#include "ui/windows/UIDocumentMaps.h"
#include "ui/windows/UISelectiveSyncHelper.h"
#include "vxlib/Include/VorUIElement.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO {

inline constexpr CLSID CLSID_MainUI = MakeGuid("{A433081F-DF20-454D-9F79-3CC88C6D3368}");
inline constexpr IID IID_IMainUIRegisterLoginHelper =
    MakeGuid("{FE5CD6D5-48D6-4857-BE7C-928DAC284B9D}");
inline constexpr CLSID CLSID_MessageUI = MakeGuid("{BD603159-F802-4013-AA1D-AC6BD0226A47}");
inline constexpr GUID kCmdLaunchEmbeddedLogin = MakeGuid("{D633F054-EC47-4F37-96E2-52D242E2A692}");
inline constexpr GUID kCmdServiceRestart = MakeGuid("{E37FA9A6-DD3A-4F63-A171-EA08C8589928}");
inline constexpr GUID kCmdSupportTool = MakeGuid("{59D782ED-F38A-4679-8327-EB8804313EF0}");
inline constexpr const WCHAR* kSetupDialogClass = u"OrveFSDDialogClass";

// Launch keys.
inline constexpr DWORD kLaunchShowSettings = 2002;
inline constexpr DWORD kLaunchSource = 2003;
inline constexpr DWORD kLaunchPanel = 2004;
inline constexpr DWORD kLaunchTokenHandOff = 2005;
inline constexpr DWORD kLaunchPreferredAccount = 2006;
inline constexpr DWORD kLaunchProviderSignIn = 2007;
inline constexpr DWORD kLaunchHandOffText = 2008;

// Messages of the main window.
inline constexpr UINT WM_MAINUI_TRACE = 1324;
inline constexpr UINT WM_MAINUI_ERRORPAGE = 1327;
inline constexpr UINT WM_MAINUI_LAUNCH = 1328;
inline constexpr UINT WM_MAINUI_REFRESHED = 1331;
inline constexpr UINT WM_MAINUI_CLOSE = 1332;
inline constexpr UINT WM_MAINUI_ACCOUNTSCHANGED = kMsgStartVaultsReply;
inline constexpr UINT WM_MAINUI_PROGRESSTEXT = kMsgStatusText;
inline constexpr UINT WM_MAINUI_TRACE2 = 1544;
// The chosen folder is in use already.
inline constexpr HRESULT MAINUI_E_FOLDERINUSE = HRESULT(0x800700B7u);

enum MainUIPage : DWORD {
    kPageNone = 0,
    kPageLogin = 1,
    kPageSettings = 2,
    kPageSignup = 3,
    kPageProgress = 4,
    kPageError = 5,
    kPageAddAccount = 6,
    kPageLoginStatus = 7,
};

// The page of a page name, without regard to case; kPageNone when unknown.
DWORD FindPageByName(const std::u16string& name);
// The text of an error kind of the service.
UINT ErrorKindToStringId(DWORD kind);

class CMainUI final : public CUIDocumentBase,
                      public IUIDataSink,
                      public IVorUIElement,
                      public IUIDocumentEvents,
                      private IVorIpcReplySink {
public:
    CMainUI();
    ~CMainUI() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT FinalConstruct() override;

    // IUIDataSink: the launch keys.
    HRESULT SetData(IVorDataObject* data) override { return ParseLaunchData(data); }
    // IVorUIElement: the window shown through the engine.
    HRESULT Show(HWND parent, IVorDataObject* request, HWND* window) override;

    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override;
    HRESULT OnWindowCreated(IVorHtmlWindow* window) override;
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                           const json::value* parameters, bool* handled) override;
    HRESULT OnScriptCall(const char* name, UINT argc, const json::value* argv,
                         json::value* result, bool* handled) override;
    HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                            LRESULT* result) override;
    HRESULT OnUnload() override;
    // IUIDocumentEvents. Key events of the engine: the characters 12 (Ctrl+L)
    // and 18 (Ctrl+R) on panel 4; key downs and ups are left to the engine.
    HRESULT OnKeyEvent(UINT kind, UINT keyCode, bool* handled) override;
    // The window shown again: the current page announced again, the window
    // brought forward.
    HRESULT OnShownAgain(BOOL flag) override;

    HRESULT ParseLaunchData(IVorDataObject* data);
    HRESULT ChooseStartPage();
    HRESULT ShowPage(DWORD page, bool keep);
    HRESULT ChangePage(DWORD page);
    void SetCurrentPage(DWORD page);
    void EnableClose(bool enabled);
    HRESULT PreparePage(DWORD page, bool keep);
    HRESULT OnTabSelected(const std::u16string& id);
    HRESULT LoadAccounts();
    HRESULT Close();
    void Activate();

    // Event map handlers.
    HRESULT OnRetry(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);
    HRESULT OnAccountUnlink(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
        return S_OK;
    }
    HRESULT OnSelectiveSyncApply(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT OnConnect(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT OnForgotPassword(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);
    HRESULT OnSignIn(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT OnSignupCreate(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT OnTermsLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);
    HRESULT OnSupportLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);
    HRESULT OnFeedbackLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);
    HRESULT OnCopyrightLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled);
    HRESULT OnAutoConfigEnabled(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT OnManualProxyEnabled(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT OnProxyAuthEnabled(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);

    // Script functions.
    HRESULT GetAccountListing(UINT argc, const json::value* argv, json::value* result);
    HRESULT RemoveAccount(UINT argc, const json::value* argv, json::value* result);
    HRESULT GetSelectiveSyncRootFolders(UINT argc, const json::value* argv, json::value* result);
    HRESULT GetSelectiveSyncFolders(UINT argc, const json::value* argv, json::value* result);
    HRESULT FinalizeClose(UINT argc, const json::value* argv, json::value* result);
    HRESULT ChangeVaultSyncState(UINT argc, const json::value* argv, json::value* result);
    HRESULT PageChanged(UINT argc, const json::value* argv, json::value* result);
    HRESULT ChangeDirectory(UINT argc, const json::value* argv, json::value* result);
    HRESULT IsEmbeddedLoginAvailable(UINT argc, const json::value* argv, json::value* result);
    HRESULT LaunchEmbeddedLogin(UINT argc, const json::value* argv, json::value* result);
    HRESULT SendSessionCommand(REFGUID commandId, IVorDataObject* data);

    // Sign-in and sign-up outcomes.
    HRESULT StartTokenSignIn(const std::u16string& token);
    HRESULT OnSignInFailed(DWORD errorKind);
    HRESULT OnCreateAccountFailed(DWORD errorKind);
    HRESULT OnSignedIn(IVorBase* accountId);
    HRESULT OpenWebPage(const WCHAR* pageName, bool withVersion, bool* handled);

    // Notification and proxy panels.
    HRESULT FillNotificationOptions();
    HRESULT SaveNotificationOptions();
    HRESULT FillProxyPanel();
    HRESULT SaveProxySettings();

    DWORD GetCurrentPage() const { return m_currentPage; }
    DWORD GetCurrentTab() const { return m_currentTab; }
    bool IsCloseEnabled() const { return m_closeEnabled; }
    CUIAccountList& Accounts() { return m_accounts; }
    UISelectiveSyncHelper& SelectiveSync() { return m_selectiveSync; }

    // The runtime's check before the proxy settings may be saved (tests).
    using SaveCheck = bool (*)();
    static void SetProxySaveCheck(SaveCheck check);

private:
    // The session channel's replies go on to the login helper.
    void OnReply(REFGUID commandId, HRESULT result, IVorDataObject* reply) override;
    HRESULT OnAccountsChanged(WPARAM result, LPARAM reply);
    HRESULT BuildAccountListing(json::value* result);
    HRESULT FillProxyField(bool on, const WCHAR* id, const std::u16string& value);
    HRESULT FollowCheckbox(const WCHAR* box, std::initializer_list<const WCHAR*> fields);
    HRESULT ShowMessageWindow(UINT headerId, UINT textId);

    std::unique_ptr<CLoginHelper> m_loginHelper;
    CUIAccountList m_accounts;
    UISelectiveSyncHelper m_selectiveSync;
    vxLib::CVorPtr<IVorIpcClient> m_sessionChannel;
    CProxySettings m_proxy;
    vxLib::CVorPtr<IVorDataObject> m_uiState;
    std::u16string m_userSid;
    DWORD m_currentPage = kPageNone;
    DWORD m_previousPage = kPageNone;
    DWORD m_currentTab = 0;
    bool m_closeEnabled = true;
    bool m_accountsLoaded = false;
    // Launch fields.
    bool m_showSettings = false;
    DWORD m_launchSource = 5;
    DWORD m_requestedPanel = 0;
    bool m_tokenHandOff = false;
    std::u16string m_preferredAccount;
    bool m_providerSignIn = false;
    std::u16string m_handOffText;
};

}  // namespace NS_TARVO

#pragma GCC visibility pop
