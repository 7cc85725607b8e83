/*
 * Reads, writes and deletes the stored settings of one vault through a single CSettingsUtils
 * member. The constructor builds two key paths, the vault key and its VaultSettings sub key, and a
 * value lives under one or the other. A single-value call runs its own full cycle: initialize on
 * first use, open the key, do one read or write, put the key after a write, release it. Store and
 * Load run that cycle twice with many values per key, the vault key first and the sub key second.
 * A getter, its setter, Store and Load must agree on a value's key and name, or one would miss
 * what another wrote.
 */
#include "include/VaultSettings.h"

#include "include/Preamble.h"
#include "platform/text/CString.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VaultSettings");

// These strings are, to the letter, the names under which values are stored; a changed one no
// longer finds what was written before the change. SyncFolderPath, DesktopSyncState,
// PublicSharesState and VaultDeleted belong to the sub key, the others to the vault key.
const WCHAR* const kAuthToken = u"AuthToken";
const WCHAR* const kLatestNotificationTime = u"lastestNotificationTime";
const WCHAR* const kUsedQuota = u"UsedQuota";
const WCHAR* const kTotalQuota = u"TotalQuota";
const WCHAR* const kLastUpdateTime = u"LastUpdateTime";
const WCHAR* const kVaultName = u"VaultName";
const WCHAR* const kUseDeltaSync = u"UseDeltaSyncForInitialSync";
const WCHAR* const kBindState = u"BindState";
const WCHAR* const kVaultType = u"VaultType";
const WCHAR* const kUnlimitedStorage = u"VaultHasUnlimitedStorage";
const WCHAR* const kSyncFolderPath = u"SyncFolderPath";
const WCHAR* const kDesktopSyncState = u"DesktopSyncState";
const WCHAR* const kPublicSharesState = u"PublicSharesState";
const WCHAR* const kVaultDeleted = u"VaultDeleted";

}  // namespace

// With SID "S1", account "a" and vault "v" the paths become \KX\S1\a\v and
// \KX\S1\a\v\VaultSettings. A null argument leaves both paths empty, and since a constructor has
// no result to return, the failure shows up later: OpenForUse and DeleteKey answer E_FAIL for an
// empty path.
CVaultSettings::CVaultSettings(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId) {
    if (!userSid || !accountId || !vaultId) {
        TraceError(kTrace, u"vault named without SID, account or vault id");
        return;
    }
    CStringW path;
    path.Format(u"\\KX\\%s\\%s\\%s", userSid, accountId, vaultId);
    // The member is a string of its own, so path can be formatted again for the sub key without
    // changing it.
    m_vaultKeyPath = path.Str();
    path.Format(u"\\KX\\%s\\%s\\%s\\%s", userSid, accountId, vaultId, u"VaultSettings");
    m_settingsKeyPath = path.Str();
}

// Close is called even if no method ever got as far as initializing m_settings.
CVaultSettings::~CVaultSettings() {
    m_settings.Close();
}

// Initialization waits for the first call that needs the store. A failed Init is not remembered,
// so the next call tries again as long as IsInitialized still answers false.
HRESULT CVaultSettings::EnsureInit() {
    if (m_settings.IsInitialized()) {
        return S_OK;
    }
    const HRESULT hr = m_settings.Init();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Init failed: 0x%08X", DWORD(hr));
    }
    return hr;
}

// The common entry to a key for single values, Store and Load. After S_OK the caller has to call
// ReleaseKey on every way out; after a failure the callers return at once without releasing.
HRESULT CVaultSettings::OpenForUse(const std::u16string& path, bool create) {
    HRESULT hr = EnsureInit();
    if (FAILED(hr)) {
        return hr;
    }
    // An empty path means that the constructor was given a null part. It is stopped here so that
    // the settings store is never asked to open or create a key without a name.
    if (path.empty()) {
        TraceError(kTrace, u"no key path");
        return E_FAIL;
    }
    hr = m_settings.OpenKey(path.c_str(), create);
    if (FAILED(hr)) {
        TraceError(kTrace, u"OpenKey %s failed: 0x%08X", path.c_str(), DWORD(hr));
    }
    return hr;
}

// Opens an existing key, lets the callback fetch one value and releases the key before looking at
// the result, so that success and failure share one release. The callback picks the value itself;
// name only serves the trace. Any success code of the callback comes back as S_OK.
template <class F>
HRESULT CVaultSettings::ReadValue(const std::u16string& path, const WCHAR* name, F&& read) {
    HRESULT hr = OpenForUse(path, false);
    if (FAILED(hr)) {
        return hr;
    }
    hr = read(m_settings);
    m_settings.ReleaseKey();
    if (FAILED(hr)) {
        TraceError(kTrace, u"reading %s of %s failed: 0x%08X", name, path.c_str(), DWORD(hr));
        return hr;
    }
    return S_OK;
}

// Same frame as ReadValue, with PutKey added after the callback. PutKey runs only if the callback
// succeeded, and its failure fails the whole call. With notify true, other processes are told of
// the change.
template <class F>
HRESULT CVaultSettings::WriteValue(const std::u16string& path, const WCHAR* name, bool notify,
                                   F&& write) {
    HRESULT hr = OpenForUse(path, false);  // single writes never create the vault
    if (FAILED(hr)) {
        return hr;
    }
    hr = write(m_settings);
    if (FAILED(hr)) {
        m_settings.ReleaseKey();
        TraceError(kTrace, u"writing %s of %s failed: 0x%08X", name, path.c_str(), DWORD(hr));
        return hr;
    }
    // PutKey needs the key still open, so the release comes after it and, as in ReadValue, before
    // the result is checked.
    hr = m_settings.PutKey(notify);
    m_settings.ReleaseKey();
    if (FAILED(hr)) {
        TraceError(kTrace, u"PutKey %s failed: 0x%08X", path.c_str(), DWORD(hr));
        return hr;
    }
    return S_OK;
}

// Null text is refused before the key is opened, so the stored value stays as it was. Empty text
// is let through; a caller that must not store it has to check first, as SetAuthToken does.
HRESULT CVaultSettings::WriteString(const std::u16string& path, const WCHAR* name,
                                    const WCHAR* value, bool notify) {
    if (!value) {
        TraceError(kTrace, u"null text for %s", name);
        return E_INVALIDARG;
    }
    return WriteValue(path, name, notify,
                      [&](CSettingsUtils& s) { return s.SetString(name, value); });
}

HRESULT CVaultSettings::GetAuthToken(std::u16string& token) {
    // The name is given twice: the argument is for the trace, the one in the lambda selects the
    // value. The other getters and setters follow the same pattern, so both places have to change
    // together.
    return ReadValue(m_vaultKeyPath, kAuthToken,
                     [&](CSettingsUtils& s) { return s.GetString(kAuthToken, token); });
}

HRESULT CVaultSettings::SetAuthToken(const WCHAR* token) {
    if (!token || !*token) {
        // An empty token would sign the vault out unnoticed; ClearAuthToken says so.
        TraceError(kTrace, u"SetAuthToken with an empty token refused");
        void* caller = nullptr;
        GetCallerAddress(&caller);
        vxLib::CErrorReport().Report(caller, E_FAIL, 0);
        return E_FAIL;
    }
    return WriteString(m_vaultKeyPath, kAuthToken, token, false);
}

// Goes straight to WriteString, past the refusal in SetAuthToken, so that clearing the token takes
// a call of its own.
HRESULT CVaultSettings::ClearAuthToken() {
    return WriteString(m_vaultKeyPath, kAuthToken, u"", false);
}

HRESULT CVaultSettings::GetLatestNotificationTime(ULONGLONG& time) {
    return ReadValue(m_vaultKeyPath, kLatestNotificationTime,
                     [&](CSettingsUtils& s) { return s.GetQword(kLatestNotificationTime, time); });
}

// Neither Store nor Load handles this value. A vault just made by StoreNew gets it with the first
// call here.
HRESULT CVaultSettings::SetLatestNotificationTime(ULONGLONG time) {
    return WriteValue(m_vaultKeyPath, kLatestNotificationTime, false,
                      [&](CSettingsUtils& s) { return s.SetQword(kLatestNotificationTime, time); });
}

HRESULT CVaultSettings::GetUsedQuota(ULONGLONG& bytes) {
    return ReadValue(m_vaultKeyPath, kUsedQuota,
                     [&](CSettingsUtils& s) { return s.GetQword(kUsedQuota, bytes); });
}

// Used and total quota are set by separate calls, each with its own PutKey, so between the two a
// reader can find a new figure beside an old one. Store writes both before a single PutKey.
HRESULT CVaultSettings::SetUsedQuota(ULONGLONG bytes) {
    return WriteValue(m_vaultKeyPath, kUsedQuota, false,
                      [&](CSettingsUtils& s) { return s.SetQword(kUsedQuota, bytes); });
}

HRESULT CVaultSettings::GetTotalQuota(ULONGLONG& bytes) {
    return ReadValue(m_vaultKeyPath, kTotalQuota,
                     [&](CSettingsUtils& s) { return s.GetQword(kTotalQuota, bytes); });
}

HRESULT CVaultSettings::SetTotalQuota(ULONGLONG bytes) {
    return WriteValue(m_vaultKeyPath, kTotalQuota, false,
                      [&](CSettingsUtils& s) { return s.SetQword(kTotalQuota, bytes); });
}

HRESULT CVaultSettings::GetSyncFolderPath(std::u16string& path) {
    return ReadValue(m_settingsKeyPath, kSyncFolderPath,
                     [&](CSettingsUtils& s) { return s.GetString(kSyncFolderPath, path); });
}

// Single writes to the sub key, this one and the three state setters, notify other processes,
// unlike most single writes to the vault key.
HRESULT CVaultSettings::SetSyncFolderPath(const WCHAR* path) {
    return WriteString(m_settingsKeyPath, kSyncFolderPath, path, true);
}

HRESULT CVaultSettings::GetLastUpdateTime(std::u16string& marker) {
    return ReadValue(m_vaultKeyPath, kLastUpdateTime,
                     [&](CSettingsUtils& s) { return s.GetString(kLastUpdateTime, marker); });
}

// The marker is kept as text and not parsed here. StoreNew resets it, while StoreUpdate leaves it
// alone, so an update of the record does not lose the position it marks.
HRESULT CVaultSettings::SetLastUpdateTime(const WCHAR* marker) {
    return WriteString(m_vaultKeyPath, kLastUpdateTime, marker, false);
}

HRESULT CVaultSettings::GetVaultName(std::u16string& name) {
    return ReadValue(m_vaultKeyPath, kVaultName,
                     [&](CSettingsUtils& s) { return s.GetString(kVaultName, name); });
}

HRESULT CVaultSettings::SetVaultName(const WCHAR* name) {
    return WriteString(m_vaultKeyPath, kVaultName, name, false);
}

HRESULT CVaultSettings::GetUseDeltaSyncForInitialSync(DWORD& value) {
    return ReadValue(m_vaultKeyPath, kUseDeltaSync,
                     [&](CSettingsUtils& s) { return s.GetDword(kUseDeltaSync, value); });
}

// StoreNew starts this value at 0 and StoreUpdate does not touch it. Load does not return it
// either, so it has to be read with its own getter.
HRESULT CVaultSettings::SetUseDeltaSyncForInitialSync(DWORD value) {
    return WriteValue(m_vaultKeyPath, kUseDeltaSync, false,
                      [&](CSettingsUtils& s) { return s.SetDword(kUseDeltaSync, value); });
}

HRESULT CVaultSettings::GetBindState(bool& bound) {
    return ReadValue(m_vaultKeyPath, kBindState,
                     [&](CSettingsUtils& s) { return s.GetBool(kBindState, bound); });
}

HRESULT CVaultSettings::SetBindState(bool bound) {
    // Other processes are told only when a vault becomes bound.
    return WriteValue(m_vaultKeyPath, kBindState, bound,
                      [&](CSettingsUtils& s) { return s.SetDword(kBindState, bound ? 1 : 0); });
}

HRESULT CVaultSettings::GetVaultType(DWORD& type) {
    return ReadValue(m_vaultKeyPath, kVaultType,
                     [&](CSettingsUtils& s) { return s.GetDword(kVaultType, type); });
}

HRESULT CVaultSettings::SetVaultType(DWORD type) {
    return WriteValue(m_vaultKeyPath, kVaultType, false,
                      [&](CSettingsUtils& s) { return s.SetDword(kVaultType, type); });
}

HRESULT CVaultSettings::GetDesktopSyncState(bool& on) {
    return ReadValue(m_settingsKeyPath, kDesktopSyncState,
                     [&](CSettingsUtils& s) { return s.GetBool(kDesktopSyncState, on); });
}

HRESULT CVaultSettings::SetDesktopSyncState(bool on) {
    return WriteValue(m_settingsKeyPath, kDesktopSyncState, true,
                      [&](CSettingsUtils& s) { return s.SetBool(kDesktopSyncState, on); });
}

HRESULT CVaultSettings::GetPublicSharesState(bool& state) {
    return ReadValue(m_settingsKeyPath, kPublicSharesState,
                     [&](CSettingsUtils& s) { return s.GetBool(kPublicSharesState, state); });
}

HRESULT CVaultSettings::SetPublicSharesState(bool state) {
    return WriteValue(m_settingsKeyPath, kPublicSharesState, true,
                      [&](CSettingsUtils& s) { return s.SetBool(kPublicSharesState, state); });
}

HRESULT CVaultSettings::GetVaultDeleted(bool& deleted) {
    return ReadValue(m_settingsKeyPath, kVaultDeleted,
                     [&](CSettingsUtils& s) { return s.GetBool(kVaultDeleted, deleted); });
}

// Only sets the flag; the keys and their values stay until DeleteKey removes them.
HRESULT CVaultSettings::SetVaultDeleted(bool deleted) {
    return WriteValue(m_settingsKeyPath, kVaultDeleted, true,
                      [&](CSettingsUtils& s) { return s.SetBool(kVaultDeleted, deleted); });
}

// One location for the value: the vault key, which the whole-record store
// writes and the load reads.
HRESULT CVaultSettings::GetHasUnlimitedStorage(bool& unlimited) {
    return ReadValue(m_vaultKeyPath, kUnlimitedStorage,
                     [&](CSettingsUtils& s) { return s.GetBool(kUnlimitedStorage, unlimited); });
}

HRESULT CVaultSettings::SetHasUnlimitedStorage(bool unlimited) {
    return WriteValue(m_vaultKeyPath, kUnlimitedStorage, true,
                      [&](CSettingsUtils& s) { return s.SetBool(kUnlimitedStorage, unlimited); });
}

// Writes the record in two rounds, one for each key, with a PutKey at the end of each. The two
// rounds are not one unit: if the second fails, the values of the vault key are already put. Both
// PutKey calls pass false, so a whole-record store notifies nobody, even of values whose single
// setters do.
HRESULT CVaultSettings::Store(const CVaultRecord& record, bool create) {
    HRESULT hr = OpenForUse(m_vaultKeyPath, create);
    if (FAILED(hr)) {
        return hr;
    }
    // A failed step ends the store; what was written before it stays.
    auto step = [&](const WCHAR* name, HRESULT result) {
        if (FAILED(result)) {
            TraceError(kTrace, u"StoreVault: writing %s failed: 0x%08X", name, DWORD(result));
            m_settings.ReleaseKey();
        }
        return result;
    };
    // The write is an argument of step, so it has already run when step looks at its result. On
    // failure step has released the key too, which is why these branches only return.
    if (FAILED(hr = step(kVaultName, m_settings.SetString(kVaultName, record.VaultName.c_str())))) {
        return hr;
    }
    // The record carries no token. An ordinary update therefore keeps the stored one, and a new
    // vault gets its real token through SetAuthToken afterwards.
    if (create || record.ClearToken) {
        if (FAILED(hr = step(kAuthToken, m_settings.SetString(kAuthToken, u"")))) {
            return hr;
        }
    }
    // The record's BYTE flags are reduced to a bool on the way out: a BindState of 2 is stored as
    // true and comes back from Load as 1.
    if (FAILED(hr = step(kBindState, m_settings.SetBool(kBindState, record.BindState != 0)))) {
        return hr;
    }
    // Starting values for a new vault only. An update that wrote them would throw away the sync
    // marker and the delta-sync choice of a vault already in use.
    if (create) {
        if (FAILED(hr = step(kLastUpdateTime, m_settings.SetString(kLastUpdateTime, u"")))) {
            return hr;
        }
        if (FAILED(hr = step(kUseDeltaSync, m_settings.SetDword(kUseDeltaSync, 0)))) {
            return hr;
        }
    }
    if (FAILED(hr = step(kTotalQuota, m_settings.SetQword(kTotalQuota, record.TotalQuota)))) {
        return hr;
    }
    if (FAILED(hr = step(kUsedQuota, m_settings.SetQword(kUsedQuota, record.UsedQuota)))) {
        return hr;
    }
    // Not run through step: a failure is traced as a warning, the key stays open and the store
    // goes on. The next assignment replaces hr, so the caller does not hear of it. Load treats a
    // vault type it cannot read the same way.
    hr = m_settings.SetDword(kVaultType, record.VaultType);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"StoreVault: writing %s failed: 0x%08X", kVaultType, DWORD(hr));
    }
    if (FAILED(hr = step(
                   kUnlimitedStorage,
                   m_settings.SetBool(kUnlimitedStorage, record.VaultHasUnlimitedStorage != 0)))) {
        return hr;
    }
    if (FAILED(hr = step(m_vaultKeyPath.c_str(), m_settings.PutKey(false)))) {
        return hr;
    }
    // The same m_settings opens the sub key next, so the vault key is given back first.
    m_settings.ReleaseKey();

    // With create false this fails if the sub key does not exist, although the vault key has been
    // updated by then.
    if (FAILED(hr = OpenForUse(m_settingsKeyPath, create))) {
        return hr;
    }
    if (FAILED(hr = step(kPublicSharesState,
                         m_settings.SetBool(kPublicSharesState, record.PublicSharesState != 0)))) {
        return hr;
    }
    if (FAILED(hr = step(kDesktopSyncState,
                         m_settings.SetBool(kDesktopSyncState, record.DesktopSyncState != 0)))) {
        return hr;
    }
    if (FAILED(hr = step(kSyncFolderPath,
                         m_settings.SetString(kSyncFolderPath, record.SyncFolderPath.c_str())))) {
        return hr;
    }
    if (FAILED(hr = step(kVaultDeleted,
                         m_settings.SetBool(kVaultDeleted, record.VaultDeleted != 0)))) {
        return hr;
    }
    if (FAILED(hr = step(m_settingsKeyPath.c_str(), m_settings.PutKey(false)))) {
        return hr;
    }
    m_settings.ReleaseKey();
    return S_OK;
}

// Fills the caller's record in place, so after a failure it can hold a mix of loaded and earlier
// values and should not be used. Token, update marker, notification time and delta-sync choice are
// not part of the record and have their own getters. Fields skipped with a warning make no
// failure, so a caller that reuses a record should reset it first.
HRESULT CVaultSettings::Load(CVaultRecord& record) {
    HRESULT hr = OpenForUse(m_vaultKeyPath, false);
    if (FAILED(hr)) {
        return hr;
    }
    // The counterpart of the helper in Store: it traces and releases on failure, and the caller of
    // step only has to return.
    auto step = [&](const WCHAR* name, HRESULT result) {
        if (FAILED(result)) {
            TraceError(kTrace, u"LoadVault: reading %s failed: 0x%08X", name, DWORD(result));
            m_settings.ReleaseKey();
        }
        return result;
    };
    // One variable serves all the flags in turn, so each value must be copied into the record
    // before the next GetBool overwrites it.
    bool flag = false;
    if (FAILED(hr = step(kVaultName, m_settings.GetString(kVaultName, record.VaultName)))) {
        return hr;
    }
    if (FAILED(hr = step(kBindState, m_settings.GetBool(kBindState, flag)))) {
        return hr;
    }
    record.BindState = flag ? 1 : 0;
    if (FAILED(hr = step(kTotalQuota, m_settings.GetQword(kTotalQuota, record.TotalQuota)))) {
        return hr;
    }
    if (FAILED(hr = step(kUsedQuota, m_settings.GetQword(kUsedQuota, record.UsedQuota)))) {
        return hr;
    }
    // Older records may lack these two: the load goes on without them.
    hr = m_settings.GetDword(kVaultType, record.VaultType);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"LoadVault: reading %s failed: 0x%08X", kVaultType, DWORD(hr));
    }
    hr = m_settings.GetBool(kUnlimitedStorage, flag);
    // Copied only on success; otherwise flag could still hold the bind state read earlier. The
    // record then keeps what the caller had in this field, 0 for a fresh one.
    if (SUCCEEDED(hr)) {
        record.VaultHasUnlimitedStorage = flag ? 1 : 0;
    } else {
        TraceWarning(kTrace, u"LoadVault: reading %s failed: 0x%08X", kUnlimitedStorage, DWORD(hr));
    }
    m_settings.ReleaseKey();

    if (FAILED(hr = OpenForUse(m_settingsKeyPath, false))) {
        return hr;
    }
    if (FAILED(hr = step(kDesktopSyncState, m_settings.GetBool(kDesktopSyncState, flag)))) {
        return hr;
    }
    record.DesktopSyncState = flag ? 1 : 0;
    if (FAILED(hr = step(kSyncFolderPath,
                         m_settings.GetString(kSyncFolderPath, record.SyncFolderPath)))) {
        return hr;
    }
    // The store writes it, so the load gives it back; a record without it
    // still loads.
    hr = m_settings.GetBool(kPublicSharesState, flag);
    if (SUCCEEDED(hr)) {
        record.PublicSharesState = flag ? 1 : 0;
    } else {
        TraceWarning(kTrace, u"LoadVault: reading %s failed: 0x%08X", kPublicSharesState,
                     DWORD(hr));
    }
    // Required, unlike the public-shares state above: without this value the load fails, so a
    // caller never takes a vault for a live one merely because the flag could not be read.
    if (FAILED(hr = step(kVaultDeleted, m_settings.GetBool(kVaultDeleted, flag)))) {
        return hr;
    }
    record.VaultDeleted = flag ? 1 : 0;
    m_settings.ReleaseKey();
    return S_OK;
}

// Works by path and opens no key, so there is nothing to release. It needs its own check for an
// empty path because it does not pass through OpenForUse.
HRESULT CVaultSettings::DeleteKey() {
    if (m_vaultKeyPath.empty()) {
        TraceError(kTrace, u"DeleteKey without a vault key path");
        return E_FAIL;
    }
    HRESULT hr = EnsureInit();
    if (FAILED(hr)) {
        return hr;
    }
    // The sub key lies below the vault key, so this one call takes the settings with it. The
    // object and its paths remain usable, and StoreNew can create the keys again.
    hr = m_settings.DeleteKey(m_vaultKeyPath.c_str(), true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"DeleteKey %s failed: 0x%08X", m_vaultKeyPath.c_str(), DWORD(hr));
    }
    return hr;
}
