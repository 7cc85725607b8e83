/*
 * Runs the main window: picks its first page from the launch data, the stored accounts and the
 * installer's token, then reacts to clicks, script calls, keys and window messages. Launch data is
 * parsed before the document loads, and the load ends in ChooseStartPage, which a later launch
 * message runs again. ShowPage fills a page through PreparePage and switches to it through
 * ChangePage, which also records it and blocks closing on the progress page. The pages share
 * m_accounts, which LoadAccounts rebuilds only while m_accountsLoaded is false.
 */
#include "ui/windows/MainUI.h"

#include <new>

#include "include/DataObjectHelpers.h"
#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "include/UIUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/VorHTMLLoader.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/EngineClientStub.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDisplayDialogs.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/UIWindowDefs.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace NS_TARVO {
namespace {

const TraceSource kTrace = RegisterTraceSource("MainUI");
constexpr const WCHAR* kLogViewerProgram = u"KXLogView.exe";

struct PageName {
    DWORD page;
    const WCHAR* name;
};

// Read in both directions, by FindPageByName and PageNameOf, so each name must be the one the
// page's script knows.
constexpr PageName kPages[] = {
    {kPageLogin, u"login"},       {kPageSettings, u"settings"}, {kPageSignup, u"signup"},
    {kPageProgress, u"progress"}, {kPageError, u"error"},       {kPageAddAccount, u"addacc"},
    {kPageLoginStatus, u"loginStatus"},
};

// The order counts: the position plus one is the tab number that OnTabSelected stores, so panel-1
// is tab 1.
constexpr const WCHAR* kPanels[] = {u"panel-1", u"panel-2", u"panel-3", u"panel-4"};

// Folds only A to Z, by adding 32 (65 becomes 97), so the result does not depend on the locale.
// Other letters must match exactly.
bool SameNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

const WCHAR* PageNameOf(DWORD page) {
    // The add-account page is the sign-in page with another form type.
    if (page == kPageAddAccount) {
        page = kPageLogin;
    }
    for (const PageName& entry : kPages) {
        if (entry.page == page) {
            return entry.name;
        }
    }
    return u"";
}

// The text of a value object handed over in a message; its reference is taken.
std::u16string TakeHandedOverText(WPARAM value) {
    auto* object = reinterpret_cast<IVorBase*>(value);
    std::u16string text;
    if (!object) {
        return text;
    }
    CVorPtr<IVorString> string;
    if (vxLib::QueryInto(object, IID_IVorString, string) && string->GetWide()) {
        text = string->GetWide();
    }
    // Released after the text has been copied, and also when the object turns out not to be a
    // string, since the message gave its reference away.
    object->Release();
    return text;
}

// The kUIEventMapEnd row closes the table, so new rows go above it. sys_close, sys_minimize,
// btnProxySave and the tabs have no row because OnElementEvent looks for them itself.
const UIEventMapEntry<CMainUI> kEventMap[] = {
    {0, u"btnConnect", &CMainUI::OnConnect},
    {128, u"bind_forgot_password", &CMainUI::OnForgotPassword},
    {128, u"lnkSignIn", &CMainUI::OnSignIn},
    {0, u"btnSignupCreate", &CMainUI::OnSignupCreate},
    {0, u"auto_config_enabled", &CMainUI::OnAutoConfigEnabled},
    {0, u"manual_proxy_enabled", &CMainUI::OnManualProxyEnabled},
    {0, u"proxy_auth_enabled", &CMainUI::OnProxyAuthEnabled},
    {128, u"link_terms", &CMainUI::OnTermsLink},
    {128, u"link_support", &CMainUI::OnSupportLink},
    {128, u"link_feedback", &CMainUI::OnFeedbackLink},
    {0, u"btnSelectiveSyncApply", &CMainUI::OnSelectiveSyncApply},
    {128, u"lnkCopyright", &CMainUI::OnCopyrightLink},
    {0, u"btnRetry", &CMainUI::OnRetry},
    {128, u"OnAccountUnlink", &CMainUI::OnAccountUnlink},
    {kUIEventMapEnd, nullptr, nullptr},
};

// The names are the contract with the page's script; renaming one here needs the same change
// there. The null row closes the table.
const UIScriptFunctionEntry<CMainUI> kScriptFunctions[] = {
    {"GetAccountListing", &CMainUI::GetAccountListing},
    {"RemoveAccount", &CMainUI::RemoveAccount},
    {"GetSelectiveSyncRootFolders", &CMainUI::GetSelectiveSyncRootFolders},
    {"GetSelectiveSyncFolders", &CMainUI::GetSelectiveSyncFolders},
    {"FinalizeClose", &CMainUI::FinalizeClose},
    {"ChangeVaultSyncState", &CMainUI::ChangeVaultSyncState},
    {"PageChanged", &CMainUI::PageChanged},
    {"ChangeDirectory", &CMainUI::ChangeDirectory},
    {"IsEmbeddedLoginAvailable", &CMainUI::IsEmbeddedLoginAvailable},
    {"LaunchEmbeddedLogin", &CMainUI::LaunchEmbeddedLogin},
    {nullptr, nullptr},
};

}  // namespace

// Not the exact reverse of PageNameOf: kPageAddAccount goes out as "login", and "login" comes back
// as kPageLogin. An unknown name gives kPageNone.
DWORD FindPageByName(const std::u16string& name) {
    for (const PageName& entry : kPages) {
        if (SameNoCase(name, entry.name)) {
            return entry.page;
        }
    }
    return kPageNone;
}

// The string ids do not follow the kinds in order (23 gives 234, 24 gives 163), so each needs its
// own case. A kind without one, such as 0 or 1, gets 230.
UINT ErrorKindToStringId(DWORD kind) {
    switch (kind) {
        case 2: return 165;
        case 3: return 181;
        case 21: return 233;
        case 22: return 232;
        case 23: return 234;
        case 24: return 163;
        case 25: return 164;
        case 26: return 166;
        case 27: return 235;
        default: return 230;
    }
}

CMainUI::CMainUI() : CUIDocumentBase(u"main.html") {}

CMainUI::~CMainUI() {
    // The channel's queue calls back into this object: it ends first.
    if (m_sessionChannel) {
        m_sessionChannel->Disconnect();
    }
    m_selectiveSync.Close();
}

HRESULT CMainUI::FinalConstruct() {
    try {
        m_loginHelper = std::make_unique<CLoginHelper>();
    } catch (const std::bad_alloc&) {
        return VOR_E_OUTOFMEMORY;
    }
    // An unknown SID does not stop construction: the object goes on with m_userSid as the call
    // left it.
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(m_userSid))) {
        TraceError(kTrace, u"the user's SID is unknown");
    }
    // Shown on the settings page unless an account of this user is signed in.
    m_showSettings = GetAccountsSignedInState(m_userSid.c_str()) == 0;
    return VOR_S_OK;
}

HRESULT CMainUI::QueryInterface(REFIID iid, void** out) {
    // Each branch casts to the interface asked for, because the object has several bases and the
    // pointers can differ. IVorBase is answered through IUIDocument each time, so that comparisons
    // of identity agree.
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_IUIDocument || iid == IID_IUIDocumentObject) {
        answer = static_cast<IUIDocument*>(this);
    } else if (iid == IID_IUIDataSink) {
        answer = static_cast<IUIDataSink*>(this);
    } else if (iid == IID_IVorUIElement) {
        answer = static_cast<IVorUIElement*>(this);
    } else if (iid == IID_IUIDocumentEvents) {
        answer = static_cast<IUIDocumentEvents*>(this);
    }
    return AnswerQuery(out, answer);
}

HRESULT CMainUI::Show(HWND, IVorDataObject* request, HWND* window) {
    // Parsed before the window exists, because ChooseStartPage reads these members as soon as the
    // document has loaded.
    if (request) {
        ParseLaunchData(request);
    }
    CVorPtr<IVorHtmlEngine> engine;
    HRESULT hr = CreateHtmlEngine(GetVxModuleObject(), &engine);
    if (FAILED(hr)) {
        TraceError(kTrace, u"no engine: 0x%08X", uint32_t(hr));
        return hr;
    }
    UseDisplayFor(engine);  // the window is placed in the display's work area
    HWND shown = nullptr;
    hr = engine->ShowDocument(GetDesktopWindow(), static_cast<IUIDocument*>(this), &shown);
    // Written on failure too, so the caller's handle does not keep an old value.
    if (window) {
        *window = shown;
    }
    return hr;
}

// Takes over only the values that are present. When a launch message brings new data to an open
// window, members it does not mention keep their earlier values.
HRESULT CMainUI::ParseLaunchData(IVorDataObject* data) {
    if (!data) {
        return E_INVALIDARG;
    }
    bool flag = false;
    if (data->GetBool(kLaunchShowSettings, &flag)) {
        m_showSettings = flag;
    }
    uint32_t number = 0;
    if (data->GetUInt32(kLaunchSource, &number)) {
        m_launchSource = number;
    }
    if (data->GetUInt32(kLaunchPanel, &number)) {
        m_requestedPanel = number;
    }
    if (data->GetBool(kLaunchTokenHandOff, &flag)) {
        m_tokenHandOff = flag;
    }
    CWideText text;
    if (SUCCEEDED(DataObjectGetString(data, kLaunchPreferredAccount, text, E_FAIL))) {
        m_preferredAccount = text.get();
    }
    if (data->GetBool(kLaunchProviderSignIn, &flag)) {
        m_providerSignIn = flag;
    }
    if (SUCCEEDED(DataObjectGetString(data, kLaunchHandOffText, text, E_FAIL))) {
        m_handOffText = text.get();
        // A non-empty text switches the token hand-off on by itself, even if the flag read above
        // was missing or false.
        if (!m_handOffText.empty()) {
            m_tokenHandOff = true;
        }
    }
    return S_OK;
}

HRESULT CMainUI::PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) {
    if (!style || !exStyle || !className) {
        return E_POINTER;
    }
    // Allows one main window at a time: the existing one comes to the front and the failure
    // refuses this one.
    if (HWND existing = FindWindowW(kMainWindowClass, nullptr)) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(existing);
        return E_FAIL;
    }
    // The request is posted, not sent, so this does not wait and the setup dialog may still be
    // closing when the main window appears.
    if (HWND setup = FindWindowW(kSetupDialogClass, nullptr)) {
        PostMessageW(setup, WM_CLOSE, 0, 0);
    }
    *style &= ~DWORD(0x00F50000);
    *exStyle |= WS_EX_LAYERED;
    return CopyClassName(className, kMainWindowClass);
}

HRESULT CMainUI::OnWindowCreated(IVorHtmlWindow* window) {
    HRESULT hr = CUIDocumentBase::OnWindowCreated(window);
    if (SUCCEEDED(hr)) {
        window->SetWindowPos(nullptr, 0, 0, 690, 600, 2 /* keep the place */);
    }
    return hr;
}

HRESULT CMainUI::OnDocumentLoaded(IVorHtmlElement* root) {
    HRESULT hr = CUIDocumentBase::OnDocumentLoaded(root);
    if (FAILED(hr)) {
        return hr;
    }
    // From here on failures are only traced or passed over: a missing title, icon or stored state
    // must not keep the start page away.
    if (FAILED(SetTitleFromString(kIdsProductName))) {
        TraceError(kTrace, u"the title is not set");
    }
    if (FAILED(SetAppIcon())) {
        TraceWarning(kTrace, u"the window keeps the desktop's icon");
    }
    if (m_loginHelper) {
        m_loginHelper->Initialize(kMainWindowClass);
    }
    // Drops the collection of an earlier load before a new one is created into the same pointer.
    m_uiState.Release();
    CVorPtr<IVorPersist> persist;
    if (SUCCEEDED(CreatePersistableCollection(m_uiState, persist))) {
        CUserSettings settings(m_userSid.c_str());
        if (FAILED(settings.GetUIState(m_uiState))) {
            TraceInfo(kTrace, u"no UI state stored");
        }
    }
    return ChooseStartPage();
}

// Decides in a fixed order: a token hand-off comes first, then a requested panel, then the state
// of the accounts. It may run more than once for the same window, so it goes by what the members
// hold at that moment.
HRESULT CMainUI::ChooseStartPage() {
    // Remembered for the report, because m_tokenHandOff is cleared below when the hand-off fails.
    const bool handOffOnEntry = m_tokenHandOff;
    DWORD page = kPageNone;
    // Kept apart from page, which stays kPageNone once a token sign-in has started; the report
    // still needs to name the progress page.
    DWORD reportedPage = kPageNone;
    if (m_tokenHandOff) {
        std::u16string token;
        CSettingsUtils install;
        if (SUCCEEDED(install.Init()) && SUCCEEDED(install.OpenKey(u"\\KX\\Install", false))) {
            install.GetString(u"LLT", token);
            // The installer's token is used once: it does not stay at rest.
            if (!token.empty() &&
                (FAILED(install.DeleteValue(u"LLT")) || FAILED(install.PutKey(false)))) {
                // The sign-in goes on regardless, since the token has already been read into
                // memory.
                TraceError(kTrace, u"the installer's token could not be removed");
            }
        }
        if (!token.empty()) {
            reportedPage = kPageProgress;
            std::u16string text;
            LoadLocalizedString(kIdsSigningIn, text);
            SetElementText(u"progress_text", text);
            // Shown before the sign-in starts, so that the window cannot be closed from the first
            // moment of it.
            ShowPage(kPageProgress, false);
            if (SUCCEEDED(StartTokenSignIn(token))) {
                page = kPageNone;
            } else {
                m_tokenHandOff = false;
                page = kPageLogin;
            }
        } else {
            reportedPage = kPageLogin;
            m_tokenHandOff = false;
            page = kPageLogin;
        }
    } else if (m_requestedPanel != 0) {
        // Panel 5 asks for the add-account page and not for a settings tab. Other values go to the
        // settings page, where PreparePage limits them.
        page = m_requestedPanel == 5 ? kPageAddAccount : kPageSettings;
    } else {
        LoadAccounts();
        bool anySignedOut = false;
        for (CUIListItem* item : m_accounts.Items()) {
            anySignedOut |= !static_cast<CUIAccountItem*>(item)->IsLoggedIn();
        }
        // m_showSettings outweighs the accounts. If it is false, one signed-out account among
        // several is enough for the status page; sign-up is left for an empty list or one where
        // everyone is signed in.
        page = m_showSettings ? kPageSettings : anySignedOut ? kPageLoginStatus : kPageSignup;
    }
    // kPageNone means that the progress page is already up and must stay.
    if (page != kPageNone) {
        ShowPage(page, false);
    }
    CStatReporterHelper report;
    if (report.Init(kUsageReportId, 2)) {
        report.AddNumber("a", m_launchSource);
        report.AddNumber("b", reportedPage != kPageNone ? reportedPage : page);
        report.AddNumber("c", m_requestedPanel);
        report.AddNumber("d", handOffOnEntry ? 1 : 0);
        report.Submit();
    }
    return S_OK;
}

// Fills the page before the script switches to it. The result of PreparePage is dropped on purpose
// of order: the switch happens even if the filling failed, and only the switch is reported.
HRESULT CMainUI::ShowPage(DWORD page, bool keep) {
    PreparePage(page, keep);
    return ChangePage(page);
}

// Sets the close state along with the page, so that leaving the progress page through ChangePage
// allows closing again.
void CMainUI::SetCurrentPage(DWORD page) {
    EnableClose(page != kPageProgress);
    m_previousPage = m_currentPage;
    m_currentPage = page;
}

// The page is recorded before the script is called, so m_currentPage names the new page even when
// that call fails.
HRESULT CMainUI::ChangePage(DWORD page) {
    SetCurrentPage(page);
    return CallPageFunctionText("changePage", PageNameOf(page));
}

void CMainUI::EnableClose(bool enabled) {
    if (enabled == m_closeEnabled) {
        return;
    }
    // The window has no system menu on this system: the close element and
    // the window's own close request follow the same state.
    if (Root()) {
        EnableElementById(u"sys_close", enabled);
    }
    // Stored even without a root element, because OnElementEvent goes by this member and not by
    // the look of the close element.
    m_closeEnabled = enabled;
}

HRESULT CMainUI::PreparePage(DWORD page, bool keep) {
    // Reset for every page, since OnElementEvent and OnKeyEvent compare the tab number: a 4 left
    // over from the settings page would keep its key shortcuts working elsewhere.
    m_currentTab = 0;
    switch (page) {
        case kPageSettings: {
            // Forces a new read of the stored accounts; otherwise LoadAccounts would return at
            // once with the old list.
            m_accountsLoaded = false;
            LoadAccounts();
            FillNotificationOptions();
            FillProxyPanel();
            std::u16string version;
            NS_TARVO_UTILS::GetProductVersionString(version);
            SetElementText(u"version_number", version);
            // Only 1 to 4 name a tab, so 0 (nothing requested) and values such as 7 both become 4.
            if (m_requestedPanel == 0 || m_requestedPanel > 4) {
                m_requestedPanel = 4;
            }
            CJsonValue panel;
            panel.SetInteger(m_requestedPanel);
            CallPageFunction(nullptr, "initializeSettings", 1, panel.Get());
            m_currentTab = m_requestedPanel;
            return S_OK;
        }
        case kPageLogin: {
            SetElementAttribute(u"login", u"login_type", u"default");
            LoadAccounts();
            if (m_accounts.GetCount() == 0) {
                return S_OK;
            }
            std::u16string email = m_preferredAccount;
            // The preferred account from the launch data wins. Without one, the first signed-out
            // account in the list's order fills the address; if all are signed in, email stays
            // empty.
            if (email.empty()) {
                for (CUIListItem* item : m_accounts.Items()) {
                    auto* account = static_cast<CUIAccountItem*>(item);
                    if (!account->IsLoggedIn()) {
                        email = account->GetName();
                        break;
                    }
                }
            }
            SetElementValue(u"bind_email", email);
            return SetElementAttribute(u"login", u"login_type", u"existing");
        }
        case kPageAddAccount:
            SetElementAttribute(u"login", u"login_type", u"add");
            // keep leaves the typed address and the error message alone, while the password box is
            // written either way.
            if (!keep) {
                SetElementValue(u"bind_email", u"");
                ShowElementById(u"LoginErrorMsg", false);
            }
            return SetElementValue(u"bind_password", u"");
        case kPageLoginStatus: {
            CVorPtr<IVorHtmlElement> list;
            HRESULT hr = FindElement(u"listAccounts", list);
            if (FAILED(hr)) {
                return hr;
            }
            BSTR loggedOut = nullptr;
            // The attribute's presence decides, not its text: if it is there, the listing is not
            // sent. The returned string belongs to this method and is freed before leaving.
            if (list->GetAttribute(u"loggedOut", &loggedOut) == S_OK) {
                SysFreeString(loggedOut);
                return S_OK;
            }
            CJsonValue listing;
            hr = BuildAccountListing(listing.Get());
            return FAILED(hr) ? hr : CallPageFunction(nullptr, "initializeLoginStatus", 1, listing.Get());
        }
        default:
            return S_OK;
    }
}

HRESULT CMainUI::OnTabSelected(const std::u16string& id) {
    std::u16string panel = id;
    // The id must contain "tab-": with npos, replace would throw std::out_of_range. OnElementEvent
    // checks this before calling. "tab-3" becomes "panel-3" and gives tab 3.
    const size_t at = panel.find(u"tab-");
    panel.replace(at, 4, u"panel-");
    DWORD next = 0;
    for (DWORD i = 0; i < 4; ++i) {
        if (panel == kPanels[i]) {
            next = i + 1;
        }
    }
    // An unknown panel leaves m_currentTab unchanged and saves nothing.
    if (next == 0) {
        return E_FAIL;
    }
    // The notification options are saved when tab 1 is left for another tab; choosing tab 1 again
    // does not save them.
    if (m_currentTab == 1 && next != 1) {
        SaveNotificationOptions();
    }
    m_currentTab = next;
    return S_OK;
}

// Builds one item for each stored account, with its vaults below it. The loaded flag is set only
// at the end, so after a failure the next call clears the partial list and starts over.
HRESULT CMainUI::LoadAccounts() {
    if (m_accountsLoaded) {
        return S_OK;
    }
    m_accounts.Clear();
    CUserSettings user(m_userSid.c_str());
    std::vector<std::u16string> accountIds;
    user.EnumAccounts(accountIds);
    try {
        for (const std::u16string& accountId : accountIds) {
            CUserSettingsKey key(m_userSid.c_str(), accountId.c_str());
            // An account waiting for deletion is still in the settings but must not appear in the
            // list.
            if (key.GetPendingDelete()) {
                continue;
            }
            std::u16string name;
            bool signedIn = false;
            key.GetUserNameAndLoginState(name, signedIn);
            CUIAccountItem* account = nullptr;
            if (FAILED(CreateModuleObject(&account))) {
                return E_OUTOFMEMORY;
            }
            CVorPtr<CUIAccountItem> held;
            // Attach adopts the reference from creation, so each way out of this pass releases it.
            // After the pass the item lives on through the list's reference.
            held.Attach(account);
            account->SetId(accountId.c_str());
            account->SetName(name.c_str());
            account->SetLoggedIn(signedIn ? 1 : 0);
            std::vector<std::u16string> vaultIds;
            key.EnumSubKeys(vaultIds);
            for (const std::u16string& vaultId : vaultIds) {
                CVaultRecord record;
                // Set before Load, as the value that stands if Load does not write one.
                record.DesktopSyncState = 1;
                CVaultSettings settings(m_userSid.c_str(), accountId.c_str(), vaultId.c_str());
                if (FAILED(settings.Load(record))) {
                    TraceWarning(kTrace, u"vault %s cannot be read", vaultId);
                    // One unreadable vault is left out; the account and its other vaults are still
                    // listed.
                    continue;
                }
                CUIVaultItem* vault = nullptr;
                if (FAILED(CreateModuleObject(&vault))) {
                    return E_OUTOFMEMORY;
                }
                CVorPtr<CUIVaultItem> heldVault;
                heldVault.Attach(vault);
                vault->SetId(vaultId.c_str());
                vault->SetName(record.VaultName.c_str());
                vault->SetPath(record.SyncFolderPath.c_str());
                vault->SetTotalQuota(record.TotalQuota);
                vault->SetUsedQuota(record.UsedQuota);
                vault->SetBound(record.BindState);
                vault->SetDesktopSyncState(record.DesktopSyncState);
                vault->SetUnlimitedStorage(record.VaultHasUnlimitedStorage);
                account->AddVault(vault);
            }
            if (FAILED(m_accounts.Add(account))) {
                return E_OUTOFMEMORY;
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (m_accounts.GetCount() >= 2) {
        m_accounts.Sort();
    }
    m_accountsLoaded = true;
    return S_OK;
}

HRESULT CMainUI::Close() {
    return PostClose() ? S_OK : E_FAIL;
}

void CMainUI::Activate() {
    if (HWND window = WindowHandle()) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(window);
    }
}

HRESULT CMainUI::OnRetry(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled) {
    *handled = true;
    return ShowPage(kPageLogin, false);
}

HRESULT CMainUI::OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                                const json::value* parameters, bool* handled) {
    // An event that is already handled, or has no target, is left alone and is no error.
    if (!handled || *handled || !target) {
        return S_OK;
    }
    if (code == VOR_EVENT_BUTTON_CLICK || code == VOR_EVENT_HYPERLINK_CLICK ||
        code == VOR_EVENT_ACTIVATE) {
        const std::u16string id = ElementIdOf(target);
        if (id == u"sys_close") {
            // Swallows the click while closing is blocked, so that it does not go on to the event
            // map.
            if (!m_closeEnabled) {
                *handled = true;
                return S_OK;
            }
            // Closing leaves tab 1 without passing through OnTabSelected, so its options are saved
            // here.
            if (m_currentPage == kPageSettings && m_currentTab == 1) {
                SaveNotificationOptions();
            }
            *handled = true;
            return Close();
        }
        if (id == u"sys_minimize") {
            if (Window()) {
                Window()->ShowWindow(SW_MINIMIZE);
            }
            *handled = true;
            return S_OK;
        }
        if (id == u"sys_command") {
            if (Window()) {
                // SC_KEYMENU with 32, the space character, is what Alt+Space sends. There is no
                // return in this branch, so the click still goes on to the event map.
                Window()->SendMessage(WM_SYSCOMMAND, SC_KEYMENU, 32);
            }
        } else if (id == u"btnProxySave") {
            return SaveProxySettings();
        } else if (id.find(u"tab-") != std::u16string::npos) {
            // The tab number is only tracked here: the result is ignored and the click goes on to
            // the event map.
            OnTabSelected(id);
        }
    }
    return DispatchElementEvent(this, kEventMap, code, target, source, parameters, handled);
}

HRESULT CMainUI::OnScriptCall(const char* name, UINT argc, const json::value* argv,
                              json::value* result, bool* handled) {
    try {
        // An allocation failure in a handler becomes an HRESULT here, so that this exception does
        // not pass through the engine's call.
        return DispatchScriptCall(this, kScriptFunctions, name, argc, argv, result, handled);
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory in %S", name);
        return E_OUTOFMEMORY;
    }
}

HRESULT CMainUI::OnShownAgain(BOOL flag) {
    if (!flag) {
        return E_INVALIDARG;
    }
    // Calls ChangePage and not ShowPage, so that the page is not filled again and keeps its
    // contents. m_previousPage equals m_currentPage afterwards.
    const HRESULT hr = ChangePage(m_currentPage);
    Activate();
    return hr;
}

HRESULT CMainUI::OnKeyEvent(UINT kind, UINT keyCode, bool* handled) {
    if (kind == VorHtmlKeyChar && m_currentTab == 4 && handled) {
        // Ctrl with a letter gives its place in the alphabet as the character: 12 is Ctrl+L and 18
        // is Ctrl+R. Both work only on tab 4.
        if (keyCode == 12) {
            LaunchMediumIntegrityProcess(kLogViewerProgram, nullptr);
            *handled = true;
        } else if (keyCode == 18) {
            // Creating the object is the whole action; its reference is let go at the end of the
            // block.
            CVorPtr<IVorBase> tool;
            NS_TARVO_UTILS::CreateRegisteredObject(kCmdSupportTool, IID_IVorBase,
                                                   reinterpret_cast<void**>(&tool));
            *handled = true;
        }
    }
    // Returned even after a shortcut has run, so the caller has to go by handled and not by this
    // result.
    return E_NOTIMPL;
}

HRESULT CMainUI::ShowMessageWindow(UINT headerId, UINT textId) {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    std::u16string header;
    std::u16string text;
    // Everything is checked before the collection is filled, so that no window appears with a
    // header or text missing.
    if (!data || !LoadLocalizedString(headerId, header) || !LoadLocalizedString(textId, text)) {
        return E_FAIL;
    }
    data->SetStringW(2002, header.c_str());
    data->SetStringW(2003, text.c_str());
    data->SetStringW(2005, u"");
    return ui::ShowUIElementWithData(CLSID_MessageUI, data);
}

HRESULT CMainUI::OnAccountsChanged(WPARAM result, LPARAM reply) {
    // The message brings a reference with it, which is released first because the method has
    // several exits below.
    if (auto* object = reinterpret_cast<IVorBase*>(reply)) {
        object->Release();
    }
    if (HRESULT(result) == MAINUI_E_FOLDERINUSE) {
        ShowMessageWindow(kIdsFolderInUseHeader, kIdsFolderInUseText);
    }
    m_accountsLoaded = false;
    LoadAccounts();
    // The list in memory is already fresh at this point; without a document there is nothing to
    // redraw, and that counts as success.
    if (!Root()) {
        return S_OK;
    }
    CVorPtr<IVorHtmlElement> panel;
    if (Root()->SelectFirst(u".tabs div[name=panel-2]", &panel) != S_OK || !panel) {
        return E_FAIL;
    }
    return CallPageFunction(panel, "refreshAccountsList", 0, nullptr);
}

HRESULT CMainUI::OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                                 LRESULT* result) {
    *result = 0;
    // A message that ends in break is reported as handled below the switch. WM_SYSCOMMAND and the
    // default case return before that line.
    switch (message) {
        // The system uses the low four bits of wParam itself, so they are masked off: 0xF063 still
        // counts as SC_CLOSE, 0xF060. It is blocked only on the progress page, like the click on
        // sys_close.
        case WM_SYSCOMMAND:
            *handled = (wParam & 0xFFF0) == SC_CLOSE && m_currentPage == kPageProgress;
            return S_OK;
        case WM_MAINUI_TRACE:
            TraceInfo(kTrace, u"message 1324");
            break;
        case WM_MAINUI_ERRORPAGE:
            SetElementAttribute(u"error", u"type", u"1");
            ShowPage(kPageError, false);
            break;
        case WM_MAINUI_LAUNCH:
            // The data object is borrowed and not released here. If it is null, ParseLaunchData
            // changes nothing and the start page is chosen from the present members.
            ParseLaunchData(reinterpret_cast<IVorDataObject*>(lParam));
            ChooseStartPage();
            Activate();
            *result = 1;
            break;
        case WM_MAINUI_REFRESHED:
            SetElementAttribute(u"lnkRefresh", u"refreshing", nullptr);
            SetElementAttribute(u"lnkRefresh", u"disabled", nullptr);
            *result = 1;
            break;
        case WM_MAINUI_CLOSE:
            Close();
            break;
        case WM_MAINUI_ACCOUNTSCHANGED:
            OnAccountsChanged(wParam, lParam);
            break;
        case WM_MAINUI_PROGRESSTEXT:
            SetElementText(u"progress_text", TakeHandedOverText(wParam));
            break;
        case WM_MAINUI_TRACE2:
            TraceInfo(kTrace, u"message 1544");
            *result = 1;
            break;
        case kMsgDeleteAccountDataDone:
            m_accountsLoaded = false;
            LoadAccounts();
            break;
        case kMsgSignInFailed:
            // The account arrives with a reference that has to be released, though only the error
            // code is used further on.
            if (auto* account = reinterpret_cast<IVorBase*>(lParam)) {
                account->Release();
            }
            OnSignInFailed(DWORD(wParam));
            break;
        case kMsgReauthenticateFailed:
            OnCreateAccountFailed(DWORD(wParam));
            break;
        case kMsgSignedInOthersSignedOut:
            OnSignedIn(reinterpret_cast<IVorBase*>(wParam));
            break;
        default:
            return S_OK;
    }
    *handled = true;
    return S_OK;
}

HRESULT CMainUI::OnUnload() {
    if (m_loginHelper) {
        // The helper learns of the closing and lets go of its SSO helper before the base class
        // unloads.
        m_loginHelper->SetClosing(true);
        m_loginHelper->ReleaseSsoHelper();
    }
    CUIDocumentBase::OnUnload();
    // Set directly and not through SetCurrentPage, which would also change the close state. With
    // the flag cleared below, a document loaded later reads the accounts anew.
    m_currentPage = kPageNone;
    m_previousPage = kPageNone;
    m_accounts.Clear();
    m_accountsLoaded = false;
    return S_OK;
}

}  // namespace NS_TARVO
