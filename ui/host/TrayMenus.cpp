// The tray window's model of the user's accounts and vaults, its menus and
// the handlers of their commands.
#include <algorithm>
#include <optional>

#include "include/DataObjectHelpers.h"
#include "include/LoginHelper.h"
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "include/UIUtils.h"
#include "include/URLBuilder.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "include/VorBaseImpl.h"
#include "platform/paths/PathMap.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/host/HostSupport.h"
#include "ui/host/TarvoStrings.h"
#include "ui/host/TrayWnd.h"
#include "ui/windows/MainWindowUtils.h"

using vxLib::CVorPtr;

namespace {

// Turns the stored accounts and vaults into the tray's menus and carries out what the user picks
// there. RebuildAccountModel reads the settings into m_accounts, BuildVaultEntries flattens the
// bound vaults into m_entries, and the menu builders encode positions in m_entries and m_recent as
// command ids. OnCommand turns an id back into a position, so a menu and its commands must see the
// same lists. The recursive m_lock guards these lists; the two methods that show a menu build it
// under the lock and track it afterwards. Paths, pages and windows are opened through Actions(),
// which can be replaced.
const TraceSource kTrace = RegisterTraceSource("TrayWnd");

constexpr GUID kCmdShowSignIn = MakeGuid("{D633F054-EC47-4F37-96E2-52D242E2A692}");
constexpr UINT kSeparator = 2048;
constexpr UINT kMainWindowDataMessage = 0x530;

// itemId tells which kind of row this is, while id is the command that OnCommand decodes. They
// differ where one kind of row stands for several vaults: the open-folder row of the third vault
// has item 501 and id 1202.
CTrayMenuItem Command(UINT itemId, UINT id, std::u16string text, bool disabled = false) {
    CTrayMenuItem item;
    item.item = itemId;
    item.id = id;
    item.text = std::move(text);
    item.disabled = disabled;
    return item;
}

CTrayMenuItem Separator() {
    CTrayMenuItem item;
    item.kind = CTrayMenuItem::Kind::Separator;
    item.item = kSeparator;
    return item;
}

// Gives two results: the number as text and, through unit, the string whose id ScaleByteCount
// returns. The number is printed as a 32-bit integer, without a fraction.
std::u16string ScaledText(uint64_t bytes, std::u16string& unit) {
    unit = TarvoString(ScaleByteCount(bytes));
    std::u16string value;
    TryFormatW(value, u"%u", uint32_t(bytes));
    return value;
}

std::u16string ReadText(IVorDataObject* object, DWORD key) {
    std::u16string text;
    ReadDataText(object, key, text);
    return text;
}

// The system's own helpers behind the menus' commands.
class CSystemTrayActions final : public ITrayActions {
public:
    bool OpenPath(const std::u16string& path) override { return Open(path, u"xdg-open \""); }
    bool OpenUrl(const std::u16string& url) override {
        return NS_TARVO_UTILS::CUIUtils::GoToURL(url.c_str());
    }
    bool ShowInFolder(const std::u16string& path) override {
        // The desktop's opener has no "select": the file's folder is opened.
        const size_t cut = path.find_last_of(u'\\');
        // For "C:\Vault\a.txt" this opens "C:\Vault"; a path without a backslash is handed over
        // whole.
        return Open(cut == std::u16string::npos ? path : path.substr(0, cut), u"xdg-open \"");
    }
    HRESULT ShowMainWindow(IVorDataObject* data) override {
        return ui::LaunchUIObjectWithData(kShowMainWindowObjectId, data);
    }
    void ReportUIAction(int32_t action) override {
        CStatReporterHelper::ReportUIActionStat(action);
    }
    // The settings export, then the problem-report job.
    HRESULT LaunchErrorTool() override { return NS_TARVO_UTILS::StartJob(); }
    std::u16string GetServiceTicket(const std::u16string& accountId) override {
        CVorPtr<CSsoHelper> sso;
        std::u16string server;
        std::u16string ticket;
        // The steps depend on one another, so the chain stops at the first that fails. The caller
        // then gets an empty ticket, with which OpenWebPage still goes on to build its address.
        if (!CreateSsoHelper(sso, nullptr) || !LoadTarvoString(641, server) ||
            FAILED(sso->Init(server.c_str())) ||
            FAILED(sso->GetServiceTicket(accountId.c_str(), ticket))) {
            TraceError(kTrace, u"no service ticket");
            return {};
        }
        return ticket;
    }
    HRESULT GetRecentFiles(DWORD, CVorPtr<IVorIndexValueCollection>& out) override {
        // Releasing first means that the caller is not left with an earlier list; the menu then
        // shows its recent-files row disabled.
        out.Release();
        return E_NOTIMPL;
    }

private:
    // The prefix ends in an opening quote and the closing one is added here, so that a path with
    // spaces stays one argument. True means that the opener was launched, not that it could show
    // the path.
    static bool Open(const std::u16string& path, const WCHAR* prefix) {
        const HostPathResult host = WindowsPathToHost(path);
        if (!host.Ok()) {
            return false;
        }
        // The host path is UTF-8 while the launcher takes UTF-16; a path that does not convert is
        // refused rather than passed on damaged.
        const std::optional<std::u16string> hostPath = Utf8ToUtf16(host.hostPath);
        if (!hostPath) {
            return false;
        }
        const std::u16string command = prefix + *hostPath + u"\"";
        return SUCCEEDED(LaunchMediumIntegrityProcess(command.c_str(), nullptr));
    }
};

// Has no state of its own, so one instance can serve as the default wherever SetActions has
// supplied nothing else.
CSystemTrayActions g_systemActions;

}  // namespace

ITrayActions& CTrayWnd::Actions() {
    return m_actions ? *m_actions : g_systemActions;
}

// Reads accounts, then the vaults below each account, and builds the item lists afresh. An early
// error return leaves m_accounts with the accounts added so far and m_multiVault false, because
// that flag is set after the loop. m_entries is not touched: BuildVaultEntries must run before the
// new items reach a menu.
HRESULT CTrayWnd::RebuildAccountModel() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_multiVault = false;
    m_someSignedOut = false;
    m_accounts.Clear();
    size_t boundVaults = 0;
    CUserSettings user(m_userSid.c_str());
    std::vector<std::u16string> accountIds;
    user.EnumAccounts(accountIds);
    for (const auto& accountId : accountIds) {
        CUserSettingsKey key(m_userSid.c_str(), accountId.c_str());
        // An account waiting for its deletion is left out before its login state is read, so it
        // does not set m_someSignedOut either.
        if (key.GetPendingDelete()) {
            continue;
        }
        CVorPtr<CUIAccountItem> account;
        if (FAILED(CreateModuleObject(&account)) || !account) {
            return E_OUTOFMEMORY;
        }
        std::u16string name;
        bool signedIn = false;
        const HRESULT hr = key.GetUserNameAndLoginState(name, signedIn);
        // An account whose name or login state cannot be read ends the whole rebuild, whereas a
        // vault that fails to load further down is merely skipped.
        if (FAILED(hr)) {
            return hr;
        }
        if (!signedIn) {
            m_someSignedOut = true;
        }
        account->SetId(accountId.c_str());
        account->SetName(name.c_str());
        account->SetLoggedIn(signedIn ? 1 : 0);
        std::vector<std::u16string> vaultIds;
        key.EnumSubKeys(vaultIds);
        for (const auto& vaultId : vaultIds) {
            CVaultRecord record;
            CVaultSettings settings(m_userSid.c_str(), accountId.c_str(), vaultId.c_str());
            if (FAILED(settings.Load(record))) {
                TraceInfo(kTrace, u"vault %s not loaded", vaultId);
                continue;
            }
            CVorPtr<CUIVaultItem> vault;
            if (FAILED(CreateModuleObject(&vault)) || !vault) {
                return E_OUTOFMEMORY;
            }
            vault->SetName(record.VaultName.c_str());
            vault->SetId(vaultId.c_str());
            vault->SetPath(record.SyncFolderPath.c_str());
            vault->SetUsedQuota(record.UsedQuota);
            vault->SetTotalQuota(record.TotalQuota);
            vault->SetBound(record.BindState);
            vault->SetDesktopSyncState(record.DesktopSyncState);
            vault->SetUnlimitedStorage(record.VaultHasUnlimitedStorage);
            if (FAILED(account->AddVault(vault.Get()))) {
                return E_OUTOFMEMORY;
            }
            // Counts bound vaults of signed-in accounts. BuildVaultEntries is wider and also takes
            // bound vaults of signed-out accounts, so m_entries can hold two entries while
            // m_multiVault is false.
            if (signedIn && record.BindState) {
                ++boundVaults;
            }
        }
        if (FAILED(m_accounts.Add(account.Get()))) {
            return E_OUTOFMEMORY;
        }
    }
    m_multiVault = boundVaults > 1;
    if (m_accounts.GetCount() > 1) {
        m_accounts.Sort();
    }
    return S_OK;
}

// Flattens the two-level model into one list whose positions become command ids. It reads
// m_accounts as it stands, so RebuildAccountModel has to come first if the settings may have
// changed.
void CTrayWnd::BuildVaultEntries() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.clear();
    for (CUIListItem* item : m_accounts.Items()) {
        auto* account = static_cast<CUIAccountItem*>(item);
        for (CUIListItem* vaultItem : account->GetVaults()) {
            auto* vault = static_cast<CUIVaultItem*>(vaultItem);
            if (!vault->IsBound()) {
                continue;
            }
            CTrayVaultEntry entry;
            entry.accountId = account->GetId();
            entry.accountName = account->GetName();
            entry.accountSignedIn = account->IsLoggedIn() != 0;
            entry.item = vault;
            m_entries.push_back(std::move(entry));
        }
    }
}

// Orders the entries by vault name without regard to case. If two names are equal, all entries get
// their account's name appended, also those that were unique: "Docs" of Ann, "docs" of Bob and
// "Work" of Ann become "Docs - Ann", "docs - Bob" and "Work - Ann".
void CTrayWnd::SortAndRenameEntries() {
    auto byName = [](const CTrayVaultEntry& a, const CTrayVaultEntry& b) {
        return CompareNoCase(a.Vault()->GetName(), b.Vault()->GetName()) < 0;
    };
    std::stable_sort(m_entries.begin(), m_entries.end(), byName);
    bool duplicates = false;
    // After the sort equal names are neighbours, so comparing each entry with the one before it is
    // enough.
    for (size_t i = 1; i < m_entries.size(); ++i) {
        if (CompareNoCase(m_entries[i - 1].Vault()->GetName(), m_entries[i].Vault()->GetName()) == 0) {
            duplicates = true;
            break;
        }
    }
    if (!duplicates) {
        return;
    }
    // The new names belong to this rebuild's items only.
    for (auto& entry : m_entries) {
        std::u16string name = entry.Vault()->GetName();
        AppendFormatW(name, u" - %s", entry.accountName);
        entry.Vault()->SetName(name.c_str());
    }
    // The suffix can change the order: two vaults named "Docs", first Bob's and then Ann's, have
    // to swap places once the account names count.
    std::stable_sort(m_entries.begin(), m_entries.end(), byName);
}

// Returns a copy, so the caller can walk the list after the lock is gone.
std::vector<CTrayVaultEntry> CTrayWnd::GetVaultEntries() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_entries;
}

bool CTrayWnd::IsMultiVault() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_multiVault;
}

// With unlimited storage there is no total to measure against, so the line gives the used amount
// (497); otherwise it gives the percentage and the total (494). ScaledText fills unit, so it runs
// before the insert list is made.
std::u16string CTrayWnd::UsageLine(const CUIVaultItem& vault) {
    std::u16string unit;
    if (vault.HasUnlimitedStorage()) {
        const std::u16string used = ScaledText(vault.GetUsedQuota(), unit);
        return FormatInserts(TarvoString(497), {used, unit});
    }
    std::u16string percent;
    TryFormatW(percent, u"%u", vault.GetUsagePercent());
    const std::u16string total = ScaledText(vault.GetTotalQuota(), unit);
    return FormatInserts(TarvoString(494), {percent, total, unit});
}

// Builds the submenu from m_recent, which BuildContextMenu has just fetched. A null list counts as
// empty and gives a disabled row.
CTrayMenuItem CTrayWnd::RecentFilesItem() {
    CTrayMenuItem item;
    item.kind = CTrayMenuItem::Kind::Submenu;
    item.item = 496;
    item.text = TarvoString(496);
    const DWORD count = m_recent ? m_recent->GetCount() : 0;
    for (DWORD i = 0; i < count && i < kRecentCount + 1; ++i) {
        CVorPtr<IVorBase> element;
        CVorPtr<IVorDataObject> data;
        // The first element that cannot be read ends the list; the rows before it stay.
        if (!m_recent->GetObject(i, &element) || !element ||
            FAILED(element->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&data)))) {
            TraceError(kTrace, u"recent file %u not read", i);
            break;
        }
        std::u16string name = ReadText(data.Get(), 0);
        // 35 characters are kept whole. A name of 36 or more is cut to its first 35, followed by
        // string 642.
        if (name.size() >= 36) {
            name = name.substr(0, 35) + TarvoString(642);
        }
        // The id carries the position in m_recent, which OnShowRecentItem uses to find the same
        // file again.
        item.children.push_back(Command(1600 + i, 1600 + i, std::move(name)));
    }
    item.disabled = item.children.empty();
    return item;
}

// Refreshes the model, the recent files and the entries, then lays out one of three menus: for no
// bound vault, for one, and for several with a submenu per signed-in vault. If the rebuild fails,
// the menu is made from whatever the model then holds.
CTrayMenu CTrayWnd::BuildContextMenu() {
    RebuildAccountModel();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // m_recent must stay the list shown in this menu, as the 1600 ids index into it; the old list
    // is dropped even when the new one cannot be fetched.
    m_recent.Release();
    if (FAILED(Actions().GetRecentFiles(kRecentCount, m_recent))) {
        TraceInfo(kTrace, u"no recent files");
    }
    BuildVaultEntries();
    const DWORD loginSummary = GetAccountsLoginSummary(m_userSid.c_str());
    CSettingsAccess access;
    DWORD paused = 0;
    access.GetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue, paused);
    const bool isPaused = paused == 1;
    const UINT pauseId = isPaused ? 508 : 507;
    // One row with two meanings: its item stays 507, while its text and command switch between 507
    // (pause) and 508 (resume). It is disabled while the login summary is not 0.
    const CTrayMenuItem pause = Command(507, pauseId, TarvoString(pauseId), loginSummary != 0);
    const CTrayMenuItem status = Command(493, 493, GetStatusLineText(), true);
    const size_t n = m_entries.size();
    // The position is added to a base that OnCommand subtracts again: 1400 for the web page and
    // 1200 for the folder. The usage row needs no position, as it is disabled and its id 494 lies
    // outside OnCommand's ranges.
    auto webHome = [&](size_t index) {
        return Command(502, 1400 + UINT(index), TarvoString(502));
    };
    auto openFolder = [&](size_t index) {
        return Command(501, 1200 + UINT(index), TarvoString(501));
    };
    auto usage = [&](size_t index) {
        return Command(494, 494, UsageLine(*m_entries[index].Vault()), true);
    };
    auto tail = [&](CTrayMenu& menu) {
        menu.push_back(Command(506, 506, TarvoString(506)));
        menu.push_back(Command(505, 505, TarvoString(505)));
        // Sync problems are never hidden here: the tool is always offered.
        menu.push_back(Command(509, 509, TarvoString(509)));
    };
    CTrayMenu menu;
    if (n == 0) {
        // There is no entry 0 here. OpenWebPage finds the index past the end of the list and opens
        // the page without a ticket or vault id.
        menu.push_back(webHome(0));
        menu.push_back(Separator());
        menu.push_back(Command(504, 504, TarvoString(504)));
        menu.push_back(Separator());
        tail(menu);
        return menu;
    }
    if (n == 1) {
        menu.push_back(openFolder(0));
        menu.push_back(RecentFilesItem());
        menu.push_back(Separator());
        menu.push_back(usage(0));
        menu.push_back(status);
        menu.push_back(Separator());
        menu.push_back(pause);
        menu.push_back(Separator());
        menu.push_back(webHome(0));
        menu.push_back(Separator());
        tail(menu);
        return menu;
    }
    // Must run before the rows are made: sorting moves entries, and an id made earlier would then
    // point at another vault.
    SortAndRenameEntries();
    for (size_t i = 0; i < n; ++i) {
        if (i >= kMaxMenuVaults) {
            TraceInfo(kTrace, u"%u vaults left out of the menu", uint32_t(n - kMaxMenuVaults));
            break;
        }
        const CTrayVaultEntry& entry = m_entries[i];
        // A vault of a signed-out account gets a plain row, its name followed by string 183,
        // instead of a submenu. It uses the same 1200 range, and OnVaultItem sends such an entry
        // down the left-click route rather than opening the folder.
        if (!entry.accountSignedIn) {
            std::u16string text = entry.Vault()->GetName();
            AppendFormatW(text, u" %s", TarvoString(183));
            menu.push_back(Command(501, 1200 + UINT(i), std::move(text)));
            continue;
        }
        CTrayMenuItem sub;
        sub.kind = CTrayMenuItem::Kind::Submenu;
        sub.text = entry.Vault()->GetName();
        sub.children.push_back(openFolder(i));
        sub.children.push_back(Separator());
        sub.children.push_back(usage(i));
        sub.children.push_back(Separator());
        sub.children.push_back(webHome(i));
        menu.push_back(std::move(sub));
    }
    menu.push_back(Separator());
    menu.push_back(RecentFilesItem());
    menu.push_back(Separator());
    menu.push_back(status);
    menu.push_back(Separator());
    menu.push_back(pause);
    menu.push_back(Separator());
    tail(menu);
    return menu;
}

// Builds the left-click menu from m_accounts without rebuilding it; OnLeftClick has done that just
// before. The entries are made again here, so the ids of an earlier context menu no longer apply.
CTrayMenu CTrayWnd::BuildVaultChooserMenu() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    BuildVaultEntries();
    SortAndRenameEntries();
    CTrayMenu menu;
    size_t shown = 0;
    // i runs over the entries and shown over the rows. An entry that is passed over uses up no
    // place in the menu, but its position still counts in the ids: if entry 0 is skipped, the
    // first row has id 801.
    for (size_t i = 0; i < m_entries.size() && shown < kMaxMenuVaults; ++i) {
        const CUIVaultItem& vault = *m_entries[i].Vault();
        if (!vault.IsBound() || !vault.GetDesktopSyncState()) {
            continue;
        }
        if (shown++ > 0) {
            menu.push_back(Separator());
        }
        std::u16string text;
        TryFormatW(text, TarvoString(495), vault.GetName());
        menu.push_back(Command(495, 800 + UINT(i), std::move(text)));
        menu.push_back(Command(494, 876 + UINT(i), UsageLine(vault), true));
    }
    return menu;
}

// The menu is built under the lock but tracked outside it, so that an open menu does not hold up a
// state change from another thread.
void CTrayWnd::ShowContextMenu() {
    const CTrayMenu menu = BuildContextMenu();
    if (ITrayHost* host = GetTrayHost()) {
        host->TrackMenu(m_window, menu);
    }
}

void CTrayWnd::ShowVaultChooserMenu() {
    const CTrayMenu menu = BuildVaultChooserMenu();
    if (ITrayHost* host = GetTrayHost()) {
        host->TrackMenu(m_window, menu);
    }
}

// Hands the request to a main window that is already open, or launches one. withShowKey picks both
// the layout and the route: with it, key 2003 is 0, show goes in 2004 and an open window is tried
// first; without it, show goes in 2003 and the launch is direct.
HRESULT CTrayWnd::ShowMainWindowRoute(bool loginSummaryZero, DWORD show, bool withShowKey) {
    CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data)) {
        return E_OUTOFMEMORY;
    }
    data->SetBool(2002, loginSummaryZero);
    if (withShowKey) {
        data->SetUInt32(2003, 0);
        data->SetUInt32(2004, show);
    } else {
        data->SetUInt32(2003, show);
    }
    if (withShowKey) {
        // SendMessageW returns after the window has handled the message, so data outlives the call
        // here; the added reference is the window's own.
        if (const HWND mainWindow = FindWindowW(kMainWindowClass, nullptr)) {
            data->AddRef();  // the window takes a reference
            SendMessageW(mainWindow, kMainWindowDataMessage, 0,
                         reinterpret_cast<LPARAM>(static_cast<IVorBase*>(data.Get())));
            return S_OK;
        }
    }
    data->SetGuid(2, &kMainWindowObjectId);
    return Actions().ShowMainWindow(data.Get());
}

// Decides by the state of the accounts: if some account is not signed in, sign-in or the main
// window; with several bound vaults, the chooser; otherwise the folder of the first bound vault
// found.
HRESULT CTrayWnd::OnLeftClick() {
    RebuildAccountModel();
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    const DWORD summary = GetAccountsLoginSummary(m_userSid.c_str());
    if (summary != 0 || m_someSignedOut) {
        bool embedded = false;
        CSettingsAccess().GetBool(u"\\KX", u"EmbeddedLogin", embedded);
        if (embedded) {
            // Copied while the lock is held, since another thread may rebuild the model once it is
            // released.
            const bool someSignedOut = m_someSignedOut;
            guard.unlock();
            return LaunchSignIn(someSignedOut);
        }
        return ShowMainWindowRoute(false, 5, false);
    }
    if (m_multiVault) {
        // The chooser stays open as long as the user likes. Keeping this level of the recursive
        // lock would block other threads for that whole time.
        guard.unlock();
        ShowVaultChooserMenu();
        return S_OK;
    }
    for (CUIListItem* item : m_accounts.Items()) {
        auto* account = static_cast<CUIAccountItem*>(item);
        if (!account->IsLoggedIn()) {
            continue;
        }
        for (CUIListItem* vaultItem : account->GetVaults()) {
            auto* vault = static_cast<CUIVaultItem*>(vaultItem);
            if (!vault->IsBound()) {
                continue;
            }
            if (Actions().OpenPath(vault->GetPath())) {
                // The action is reported after a successful open; a failed open still ends the
                // click and does not move on to the next vault.
                Actions().ReportUIAction(5);
            }
            return S_OK;
        }
    }
    TraceInfo(kTrace, u"left click: no bound vault");
    return S_OK;
}

// Asks the session's UI process over the channel to show its sign-in. The client object is kept
// between calls, while m_sessionConnected tells whether it has to connect before sending.
HRESULT CTrayWnd::LaunchSignIn(bool someSignedOut) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_sessionClient && FAILED(CVorIpcClient::Create(&m_sessionClient))) {
        return 1;
    }
    // A client whose connection failed connects again on the next sign-in,
    // so that the tray's sign-in does not stay dead for the session.
    if (!m_sessionConnected) {
        std::u16string name;
        TryFormatW(name, kSessionUIChannelFormat, NS_TARVO_UTILS::GetCurrentSessionId());
        if (FAILED(m_sessionClient->Connect(name.c_str()))) {
            TraceError(kTrace, u"session channel %s not reached", name);
            return 1;
        }
        m_sessionConnected = true;
    }
    CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data)) {
        return E_OUTOFMEMORY;
    }
    data->SetUInt32(2003, 5);
    data->SetBool(2004, someSignedOut);
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr = m_sessionClient->Send(kCmdShowSignIn, data.Get(), &reply);
    if (FAILED(hr)) {
        // The peer may have gone: connect again next time.
        m_sessionClient->Disconnect();
        m_sessionConnected = false;
    }
    return hr;
}

// Builds the page address, with a ticket and vault id when index names an entry. A null index, as
// for the help page, or one past the end gives the general page.
bool CTrayWnd::OpenWebPage(const size_t* index, const WCHAR* page) {
    std::u16string ticket;
    std::u16string vaultId;
    {
        // The lock covers the list lookups and the ticket request; the address is built from local
        // copies and opened after it is released.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (index && *index < m_entries.size()) {
            const CTrayVaultEntry& entry = m_entries[*index];
            vaultId = entry.Vault()->GetId();
            CVorPtr<CUIListItem> account;
            // The entry may be older than m_accounts, which OnLeftClick rebuilds without renewing
            // the entries. If the account has gone since, no page is opened.
            if (!m_accounts.FindById(entry.accountId.c_str(), &account)) {
                TraceError(kTrace, u"account %s not in the list", entry.accountId);
                return false;
            }
            ticket = Actions().GetServiceTicket(entry.accountId);
        }
    }
    std::u16string url;
    if (FAILED(BuildWebPageUrl(page, ticket.c_str(), url))) {
        return false;
    }
    if (!vaultId.empty() && !BuildUrlWithQuery(url, u"client_service_id", vaultId.c_str())) {
        return false;
    }
    return Actions().OpenUrl(url);
}

HRESULT CTrayWnd::WritePauseState(DWORD value) {
    const HRESULT hr = CSettingsAccess().SetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue, value, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"PauseSyncState not written: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// Handles the rows that belong to no single vault. Items 501 and 502 have no case because their
// rows send ids from the 1200 and 1400 ranges.
void CTrayWnd::OnMenuCommand(UINT id) {
    switch (id) {
        case 504: {
            bool embedded = false;
            CSettingsAccess().GetBool(u"\\KX", u"EmbeddedLogin", embedded);
            if (embedded) {
                LaunchSignIn(false);
                return;
            }
            ShowMainWindowRoute(GetAccountsLoginSummary(m_userSid.c_str()) == 0, 5, true);
            return;
        }
        case 505:
            ShowMainWindowRoute(GetAccountsLoginSummary(m_userSid.c_str()) == 0, 4, true);
            return;
        case 506:
            OpenWebPage(nullptr, u"online_help");
            return;
        case 507:
            if (SUCCEEDED(WritePauseState(1))) {
                SetState(6);
            }
            return;
        case 508:
            // The write has to succeed before the state is requested: DecideState reads the stored
            // value again, and would turn the requested 2 back into 6 if it were still 1.
            if (SUCCEEDED(WritePauseState(0))) {
                SetState(2);
            }
            return;
        case 509:
            Actions().LaunchErrorTool();
            return;
        default:
            TraceInfo(kTrace, u"command %u ignored", id);
    }
}

// Serves the chooser's rows. The reported action depends on how many entries the menu was built
// from: 6 for two or more, 0 for one.
void CTrayWnd::OnOpenVaultFolder(size_t index) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (index >= m_entries.size()) {
        TraceInfo(kTrace, u"no vault entry %u", uint32_t(index));
        return;
    }
    if (Actions().OpenPath(m_entries[index].Vault()->GetPath())) {
        Actions().ReportUIAction(m_entries.size() >= 2 ? 6 : 0);
    }
}

void CTrayWnd::OnVaultItem(size_t index) {
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    if (index >= m_entries.size()) {
        TraceInfo(kTrace, u"no vault entry %u", uint32_t(index));
        return;
    }
    if (!m_entries[index].accountSignedIn) {
        // OnLeftClick may show a menu, and its own unlock gives up just its own level of the
        // recursive lock. This level has to go first, or the lock would stay held while the menu
        // is open.
        guard.unlock();
        OnLeftClick();
        return;
    }
    if (Actions().OpenPath(m_entries[index].Vault()->GetPath())) {
        Actions().ReportUIAction(0);
    }
}

void CTrayWnd::OnShowRecentItem(size_t index) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CVorPtr<IVorBase> element;
    CVorPtr<IVorDataObject> data;
    // The list may be null or shorter than the requested index, so both are checked before the
    // element is fetched.
    if (!m_recent || index >= m_recent->GetCount() || !m_recent->GetObject(DWORD(index), &element) ||
        !element ||
        FAILED(element->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&data)))) {
        TraceInfo(kTrace, u"no recent file %u", uint32_t(index));
        return;
    }
    // Key 1 holds the file's path; key 0, used for the menu row, holds the name.
    if (Actions().ShowInFolder(ReadText(data.Get(), 1))) {
        Actions().ReportUIAction(7);
    }
}

// Splits the id space into ranges and subtracts the base to get a position: 1402 asks for the web
// page of entry 2. The bases must match those used by the menu builders. Each handler checks the
// position against its list, as a range can be wider than the list.
void CTrayWnd::OnCommand(UINT id) {
    if (id >= 500 && id <= 549) {
        OnMenuCommand(id);
    } else if (id >= 800 && id <= 900) {
        OnOpenVaultFolder(id - 800);
    } else if (id >= 1200 && id <= 1299) {
        OnVaultItem(id - 1200);
    } else if (id >= 1400 && id <= 1499) {
        const size_t index = id - 1400;
        OpenWebPage(&index, u"orve_web_home");
    } else if (id >= 1600 && id <= 1605) {
        OnShowRecentItem(id - 1600);
    }
}
