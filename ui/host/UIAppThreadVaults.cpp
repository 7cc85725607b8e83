// The UI thread's vaults: one folder watcher per started vault, a watch on
// each vault's settings, the service's vault events and the local sign-out.
#include <functional>

#include "include/DataObjectHelpers.h"
#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "include/ModuleLoader.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "ui/host/HostSupport.h"
#include "ui/host/UIAppThread.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("UIAppThread");

constexpr const WCHAR* kMainWindowClassName = u"QRLMainDialogClass";

// Gives the part after the last backslash: for C:\Docs\Work the cut is at index 7 and the result
// is "Work". A path without a backslash comes back whole, and one that ends in a backslash gives
// an empty string.
std::u16string LastComponent(const std::u16string& path) {
    const size_t cut = path.find_last_of(u'\\');
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Starts at most one kept watcher per vault. The lock is held for the lookup and again for the
// insertion, but not while the watcher is created and started, so two threads can both get past
// the lookup for the same vault. The emplace then decides between them. A vault that already has a
// watcher counts as success.
HRESULT UIAppThread::StartVaultWatcher(const WCHAR* accountId, const WCHAR* vaultId) {
    if (!accountId || !vaultId) {
        return E_INVALIDARG;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_watchers.count(vaultId)) {
            return S_OK;
        }
    }
    CVorPtr<CFAMMgr> watcher;
    if (FAILED(CFAMMgr::Create(&watcher)) || !watcher) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = watcher->StartWatch(accountId, vaultId);
    if (FAILED(hr)) {
        TraceError(kTrace, u"watcher of %s not started: 0x%08X", vaultId, uint32_t(hr));
        return hr;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // emplace leaves an existing entry untouched and reports added as false. That is why the loser
    // has to be stopped here: it is already running, and nothing in the map would ever stop it.
    auto [slot, added] = m_watchers.emplace(vaultId, watcher);
    if (!added) {
        // Another request started it meanwhile: keep that one.
        watcher->StopWatch();
    }
    return S_OK;
}

// The entry leaves the map under the lock, and the watcher is stopped after the lock is released.
// A second caller therefore finds nothing and returns S_OK. Callers rely on that success:
// unbinding goes on to drop the settings watch even if no folder watcher ran.
HRESULT UIAppThread::StopVaultWatcher(const WCHAR*, const WCHAR* vaultId) {
    if (!vaultId) {
        return E_INVALIDARG;
    }
    CVorPtr<CFAMMgr> watcher;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto found = m_watchers.find(vaultId);
        if (found == m_watchers.end()) {
            TraceInfo(kTrace, u"no watcher of %s to stop", vaultId);
            return S_OK;
        }
        // This reference keeps the watcher alive once the map's own reference goes with the erase.
        watcher = found->second;
        m_watchers.erase(found);
    }
    watcher->StopWatch();
    return S_OK;
}

// Hands out the watcher with a reference added under the lock, so a StopVaultWatcher on another
// thread can't free it in between. The caller must Release it. On failure the out pointer is not
// written.
HRESULT UIAppThread::FindVaultWatcher(const WCHAR* vaultId, CFAMMgr** out) {
    if (!vaultId || !out) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_watchers.find(vaultId);
    if (found == m_watchers.end()) {
        return E_FAIL;
    }
    *out = found->second.Get();
    (*out)->AddRef();
    return S_OK;
}

// Walks each account of the user and each vault key below it. Every vault gets its settings watch,
// but a folder watcher starts only if the account is signed in and not pending deletion and the
// vault is bound with desktop sync on. One vault's failure is logged and the walk goes on.
void UIAppThread::StartBoundVaultWatchers() {
    CUserSettings user(m_userSid.c_str());
    std::vector<std::u16string> accounts;
    user.EnumAccounts(accounts);
    for (const auto& accountId : accounts) {
        CUserSettingsKey key(m_userSid.c_str(), accountId.c_str());
        bool signedIn = false;
        key.GetLoginState(signedIn);
        std::vector<std::u16string> vaults;
        key.EnumSubKeys(vaults);
        for (const auto& vaultId : vaults) {
            // Comes before the filter below, so a vault that is skipped now still reports later
            // changes of its settings.
            WatchVaultSettings(m_userSid.c_str(), accountId.c_str(), vaultId.c_str());
            CVaultSettings settings(m_userSid.c_str(), accountId.c_str(), vaultId.c_str());
            // Both flags start as false, so a value that can't be read leaves the vault without a
            // folder watcher.
            bool bound = false;
            bool desktopSync = false;
            settings.GetBindState(bound);
            settings.GetDesktopSyncState(desktopSync);
            if (key.GetPendingDelete() || !signedIn || !bound || !desktopSync) {
                continue;
            }
            const HRESULT hr = StartVaultWatcher(accountId.c_str(), vaultId.c_str());
            if (FAILED(hr)) {
                TraceError(kTrace, u"watcher of %s not started: 0x%08X", vaultId, uint32_t(hr));
            }
        }
    }
}

// Subscribes to one vault's settings key and keeps the cookie under the vault's id; a vault
// already in the map is left alone. The settings manager and the sink are created on first use and
// shared by all vaults, so a notice is told apart by its key path alone.
HRESULT UIAppThread::WatchVaultSettings(const WCHAR* sid, const WCHAR* accountId,
                                        const WCHAR* vaultId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_settingsWatches.count(vaultId)) {
        return S_OK;
    }
    CVaultSettings settings(sid, accountId, vaultId);
    bool desktopSync = false;
    bool deleted = false;
    settings.GetDesktopSyncState(desktopSync);
    settings.GetVaultDeleted(deleted);
    // Recorded before subscribing, because the check methods compare each notice with this state.
    // Without it, the first notice would be measured against an entry that was never read from the
    // settings.
    m_vaultStates[vaultId] = VaultState{BYTE(desktopSync ? 1 : 0), BYTE(deleted ? 1 : 0)};
    if (!m_settings) {
        const HRESULT created = CreateRuntimeModuleObject(
            kRuntimeModuleSettings, CLSID_VxSettingsManager, IID_ISettingsEvents, 0,
            GetObjectManager(), reinterpret_cast<void**>(&m_settings));
        if (FAILED(created) || !m_settings) {
            TraceError(kTrace, u"no settings events: 0x%08X", uint32_t(created));
            return E_FAIL;
        }
    }
    if (!m_settingsSink) {
        CSettingsChangeSink* sink = nullptr;
        if (FAILED(CreateModuleObject(&sink))) {
            return E_OUTOFMEMORY;
        }
        // The callback holds a bare pointer to this object, so the subscriptions must not outlive
        // it.
        sink->Bind([this](const WCHAR* keyPath) { OnSettingsChanged(keyPath); });
        m_settingsSink.Attach(sink);
    }
    const std::u16string path =
        std::u16string(u"\\KX\\") + sid + u"\\" + accountId + u"\\" + vaultId + u"\\VaultSettings";
    DWORD cookie = 0;
    const HRESULT hr = m_settings->Subscribe(path.c_str(), 0, 0, m_settingsSink.Get(), 0, &cookie);
    if (FAILED(hr)) {
        TraceError(kTrace, u"settings of %s not watched: 0x%08X", vaultId, uint32_t(hr));
        return hr;
    }
    // Written only once the subscription stands. After a failure the vault has no entry here, so a
    // later call tries again.
    m_settingsWatches[vaultId] = cookie;
    return S_OK;
}

// Returns true whether or not there was a watch. The state in m_vaultStates stays behind;
// WatchVaultSettings writes it afresh when the vault is watched again.
bool UIAppThread::UnwatchVaultSettings(const WCHAR* vaultId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_settingsWatches.find(vaultId);
    if (found == m_settingsWatches.end()) {
        return true;
    }
    if (m_settings) {
        m_settings->Unsubscribe(found->second);
    }
    m_settingsWatches.erase(found);
    return true;
}

// Recovers vault, account and SID from the key path, drops notices for a SID that IsProcessSid
// rejects, and acts only if a recorded state really changed. Notices that repeat a known state end
// in the two checks.
void UIAppThread::OnSettingsChanged(const WCHAR* keyPath) {
    if (!keyPath) {
        return;
    }
    std::u16string path(keyPath);
    // The search ignores case by working on an upper-case copy, while the ids are cut from the
    // original path and keep their spelling.
    const size_t marker = ToUpper(path).rfind(u"\\VAULTSETTINGS");
    if (marker == std::u16string::npos) {
        return;
    }
    // ...\<SID>\<account>\<vault>\VaultSettings
    std::vector<std::u16string> parts;
    // Cuts three components from right to left. In \KX\S\A\V\VaultSettings the marker is at index
    // 9; the backslashes found are at 7, 5 and 3, giving V, A and S in that order. A path with too
    // few components is ignored.
    size_t end = marker;
    for (int i = 0; i < 3; ++i) {
        const size_t cut = path.rfind(u'\\', end - 1);
        if (cut == std::u16string::npos || end == 0) {
            return;
        }
        parts.push_back(path.substr(cut + 1, end - cut - 1));
        end = cut;
    }
    const std::u16string& vaultId = parts[0];
    const std::u16string& accountId = parts[1];
    const std::u16string& sid = parts[2];
    if (!IsProcessSid(sid)) {
        return;
    }
    if (CheckDesktopSyncState(sid.c_str(), accountId.c_str(), vaultId.c_str()) ||
        CheckVaultDeleted(sid.c_str(), accountId.c_str(), vaultId.c_str())) {
        const HRESULT hr = OnVaultStateChanged(sid.c_str(), accountId.c_str(), vaultId.c_str());
        if (FAILED(hr)) {
            TraceError(kTrace, u"vault %s change not handled: 0x%08X", vaultId, uint32_t(hr));
        }
    }
}

// Compares the stored setting with the recorded state and returns true only on a change. With 1
// recorded and the setting now off, it records 0, notifies with code 13 and returns true; the next
// notice finds 0 and returns false. A failed read counts as no change.
bool UIAppThread::CheckDesktopSyncState(const WCHAR* sid, const WCHAR* accountId,
                                        const WCHAR* vaultId) {
    bool on = false;
    if (FAILED(CVaultSettings(sid, accountId, vaultId).GetDesktopSyncState(on))) {
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        VaultState& state = m_vaultStates[vaultId];
        // Comparing and updating happen under one lock, so of two threads that bring the same
        // change only one passes it on.
        if (state.desktopSync == (on ? 1 : 0)) {
            return false;
        }
        state.desktopSync = on ? 1 : 0;
    }
    NotifyVaultState(sid, accountId, vaultId, on ? 14 : 13);
    return true;
}

// Works like CheckDesktopSyncState for the deleted flag, except that only the change to deleted
// notifies. A flag that goes back to false is recorded and returns true without a notification.
bool UIAppThread::CheckVaultDeleted(const WCHAR* sid, const WCHAR* accountId,
                                    const WCHAR* vaultId) {
    bool deleted = false;
    if (FAILED(CVaultSettings(sid, accountId, vaultId).GetVaultDeleted(deleted))) {
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        VaultState& state = m_vaultStates[vaultId];
        if (state.deleted == (deleted ? 1 : 0)) {
            return false;
        }
        state.deleted = deleted ? 1 : 0;
    }
    if (deleted) {
        NotifyVaultState(sid, accountId, vaultId, 17);
    }
    return true;
}

// Packs the ids, the code and the vault's name into a data object, queues it with the notifier and
// then asks the main window to close. A vault without a name causes neither, since the method
// returns before both.
void UIAppThread::NotifyVaultState(const WCHAR* sid, const WCHAR* accountId, const WCHAR* vaultId,
                                   DWORD code) {
    std::u16string name;
    CVaultSettings(sid, accountId, vaultId).GetVaultName(name);
    if (name.empty()) {
        return;
    }
    CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data)) {
        return;
    }
    data->SetStringW(0, sid);
    data->SetStringW(1, accountId);
    data->SetStringW(2, vaultId);
    data->SetUInt32(5, code);
    data->SetStringW(6, name.c_str());
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_notifier) {
            m_notifier->Enqueue(code, data.Get());
        }
    }
    // SendMessageW waits until the window has handled the message, so the lock is released first.
    // Otherwise a window thread that needs m_lock and this one could wait for each other.
    if (const HWND main = FindWindowW(kMainWindowClassName, nullptr)) {
        SendMessageW(main, WM_CLOSE, 0, 0);
    }
}

// Acts on a vault that no longer syncs; one with sync on and not deleted returns at once, and no
// watcher is started here. The folder watcher stops first, then the service gets its command: for
// the vault alone if the account has others, for the whole account if this was its last.
HRESULT UIAppThread::OnVaultStateChanged(const WCHAR* sid, const WCHAR* accountId,
                                         const WCHAR* vaultId) {
    VaultState state;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        state = m_vaultStates[vaultId];
    }
    if (state.desktopSync && !state.deleted) {
        return S_OK;
    }
    std::vector<std::u16string> vaults;
    CUserSettingsKey(sid, accountId).EnumSubKeys(vaults);
    // The list still includes the vault being handled, so one entry means no other vault. It is
    // read before any command goes out, as the commands may change it.
    const bool onlyVault = vaults.size() <= 1;
    StopVaultWatcher(accountId, vaultId);
    if (state.deleted) {
        // A vault deleted on the server is unbound and its local folder kept:
        // edits never uploaded must not go with it.
        if (!onlyVault) {
            return NS_TARVO_UTILS::SendUnbindCommand(sid, accountId, vaultId, false);
        }
        UpdateSsoSession(accountId);
        return NS_TARVO_UTILS::SendDeleteAccountDataCommand(sid, accountId, false);
    }
    HRESULT hr = RequestVaultStop(accountId, vaultId);
    if (onlyVault) {
        UpdateSsoSession(accountId);
        hr = NS_TARVO_UTILS::SendUserSidCommand(accountId, false);
    }
    return hr;
}

// Ties each event id to a member function through a sink of its own, and keeps the sinks in
// m_eventSinks. A refused subscription takes back those made before it and returns the error.
HRESULT UIAppThread::SubscribeGlobalEvents() {
    HRESULT hr = CreateGlobalEventObject(GetObjectManager(), &m_events);
    if (FAILED(hr) || !m_events) {
        TraceError(kTrace, u"no global events: 0x%08X", uint32_t(hr));
        // A success code without an object must still reach the caller as a failure, hence
        // E_POINTER.
        return FAILED(hr) ? hr : E_POINTER;
    }
    const std::pair<GUID, void (UIAppThread::*)(IVorDataObject*)> rows[] = {
        {kVaultStateEventId, &UIAppThread::OnVaultBindingChanged},
        {kAccountSignedOutEventId, &UIAppThread::OnAccountSignedOutEvent},
        {kFolderScanDoneEventId, &UIAppThread::OnFolderScanDoneEvent},
    };
    for (const auto& [id, handler] : rows) {
        CEventSink* sink = nullptr;
        if (FAILED(CreateModuleObject(&sink))) {
            return E_OUTOFMEMORY;
        }
        // The handler is copied by an init-capture because C++17 doesn't let a lambda capture a
        // structured binding directly. The copy also outlives the rows table, which is gone when
        // events arrive.
        sink->Bind([this, handler = handler](IVorDataObject* data) { (this->*handler)(data); });
        CVorPtr<IVorGlobalEventSink> held;
        held.Attach(sink);
        hr = m_events->Subscribe(id, 1, held.Get());
        if (FAILED(hr)) {
            TraceError(kTrace, u"event not subscribed: 0x%08X", uint32_t(hr));
            m_events->UnsubscribeAll();
            m_eventSinks.clear();
            return hr;
        }
        m_eventSinks.emplace_back(id, held);
    }
    return S_OK;
}

// Follows a vault's binding: a bound one gets its folder watcher and settings watch, an unbound
// one loses both. The flag starts as false, so an event without it takes the unbinding path, which
// in turn needs the old folder under key 3.
void UIAppThread::OnVaultBindingChanged(IVorDataObject* data) {
    bool bound = false;
    std::u16string sid, accountId, vaultId;
    DataObjectGetByte(data, 5, bound, E_FAIL);
    ReadDataText(data, 1, accountId);
    if (!ReadDataText(data, 2, vaultId)) {
        TraceInfo(kTrace, u"binding event without a vault");
    }
    if (!ReadDataText(data, 0, sid) || !IsProcessSid(sid)) {
        return;
    }
    if (m_tray) {
        m_tray->RefreshStateFromSyncState();
    }
    if (bound) {
        std::u16string folder;
        CVaultSettings(sid.c_str(), accountId.c_str(), vaultId.c_str()).GetSyncFolderPath(folder);
        if (folder.empty()) {
            TraceError(kTrace, u"bound vault %s without a folder", vaultId);
            return;
        }
        StartVaultWatcher(accountId.c_str(), vaultId.c_str());
        WatchVaultSettings(sid.c_str(), accountId.c_str(), vaultId.c_str());
        return;
    }
    std::u16string oldFolder;
    if (!ReadDataText(data, 3, oldFolder)) {
        TraceError(kTrace, u"unbinding event without the old folder");
        return;
    }
    // Only the folder's last component goes into the log, not the full local path.
    TraceInfo(kTrace, u"vault %s unbound from %s", vaultId, LastComponent(oldFolder));
    if (SUCCEEDED(StopVaultWatcher(accountId.c_str(), vaultId.c_str()))) {
        UnwatchVaultSettings(vaultId.c_str());
    }
}

// Needs the flag, the account and the SID; if one is missing nothing is signed out. Whether the
// event concerns this process's user is left to SignOutAccountLocally.
void UIAppThread::OnAccountSignedOutEvent(IVorDataObject* data) {
    bool flag = false;
    std::u16string accountId, sid;
    if (FAILED(DataObjectGetByte(data, 5, flag, E_FAIL)) || !ReadDataText(data, 1, accountId) ||
        !ReadDataText(data, 0, sid)) {
        TraceError(kTrace, u"sign-out event without its keys");
        return;
    }
    SignOutAccountLocally(flag, accountId.c_str(), sid.c_str(), false);
}

void UIAppThread::OnFolderScanDoneEvent(IVorDataObject* data) {
    std::u16string sid;
    if (!ReadDataText(data, 0, sid) || !IsProcessSid(sid)) {
        return;
    }
    // The main window takes its refresh marks off when it hears of the scan.
    if (const HWND main = FindWindowW(kMainWindowClassName, nullptr)) {
        // Posted rather than sent, so the event handler doesn't wait for the window.
        PostMessageW(main, 0x533, 0, 0);
    }
}

// Does nothing and reports success if the flag is set or the SID is absent or rejected by
// IsProcessSid. Otherwise it marks the account signed out, stops its folder watchers and tells the
// service. The settings watches are left in place.
HRESULT UIAppThread::SignOutAccountLocally(bool flag, const WCHAR* accountId, const WCHAR* sid,
                                           bool keepBound) {
    if (!sid || !IsProcessSid(sid) || flag) {
        return S_OK;
    }
    CUserSettingsKey key(sid, accountId);
    // Cleared before the vaults are listed, so the account counts as signed out even if the
    // listing fails, and StartBoundVaultWatchers no longer starts its vaults.
    key.SetLoginState(false);
    std::vector<std::u16string> vaults;
    HRESULT hr = key.EnumSubKeys(vaults);
    if (FAILED(hr)) {
        return hr;
    }
    for (const auto& vaultId : vaults) {
        StopVaultWatcher(accountId, vaultId.c_str());
    }
    return NS_TARVO_UTILS::SendUserSidCommand(accountId, keepBound);
}
