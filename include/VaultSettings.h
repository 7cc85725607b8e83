// The per-vault record in the runtime's settings store: the vault key
// "\KX\<SID>\<account id>\<vault id>" and its sub key "VaultSettings".
// One object names one vault; it reads or writes single values, stores or
// loads the whole record, or deletes the vault's keys. Results are the
// settings utilities' codes; nothing but the whole-record store creates keys.
#pragma once

#include <string>

#include "include/SettingsUtils.h"

#pragma GCC visibility push(hidden)

// The in-memory form of the whole record; the caller owns it.
struct CVaultRecord {
    std::u16string VaultName;
    std::u16string SyncFolderPath;
    BYTE ClearToken = 0;  // only read by the store
    BYTE BindState = 0;
    ULONGLONG TotalQuota = 0;
    ULONGLONG UsedQuota = 0;
    BYTE DesktopSyncState = 0;
    DWORD VaultType = 0;
    BYTE VaultDeleted = 0;
    BYTE PublicSharesState = 0;
    BYTE VaultHasUnlimitedStorage = 0;
};

class CVaultSettings {
public:
    CVaultSettings(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId);
    CVaultSettings(const CVaultSettings&) = delete;
    CVaultSettings& operator=(const CVaultSettings&) = delete;
    virtual ~CVaultSettings();

    HRESULT GetAuthToken(std::u16string& token);
    // E_FAIL for an empty (or null) token, writing nothing.
    HRESULT SetAuthToken(const WCHAR* token);
    HRESULT ClearAuthToken();
    HRESULT GetLatestNotificationTime(ULONGLONG& time);
    HRESULT SetLatestNotificationTime(ULONGLONG time);
    HRESULT GetUsedQuota(ULONGLONG& bytes);
    HRESULT SetUsedQuota(ULONGLONG bytes);
    HRESULT GetTotalQuota(ULONGLONG& bytes);
    HRESULT SetTotalQuota(ULONGLONG bytes);
    HRESULT GetSyncFolderPath(std::u16string& path);
    // E_INVALIDARG for a null path, writing nothing.
    HRESULT SetSyncFolderPath(const WCHAR* path);
    HRESULT GetLastUpdateTime(std::u16string& marker);
    HRESULT SetLastUpdateTime(const WCHAR* marker);
    HRESULT GetVaultName(std::u16string& name);
    HRESULT SetVaultName(const WCHAR* name);
    HRESULT GetUseDeltaSyncForInitialSync(DWORD& value);
    HRESULT SetUseDeltaSyncForInitialSync(DWORD value);
    HRESULT GetBindState(bool& bound);
    HRESULT SetBindState(bool bound);
    HRESULT GetVaultType(DWORD& type);
    HRESULT SetVaultType(DWORD type);
    HRESULT GetDesktopSyncState(bool& on);
    HRESULT SetDesktopSyncState(bool on);
    HRESULT GetPublicSharesState(bool& state);
    HRESULT SetPublicSharesState(bool state);
    HRESULT GetVaultDeleted(bool& deleted);
    HRESULT SetVaultDeleted(bool deleted);
    // In the vault key, where the whole-record store and load keep it.
    HRESULT GetHasUnlimitedStorage(bool& unlimited);
    HRESULT SetHasUnlimitedStorage(bool unlimited);

    HRESULT StoreNew(const CVaultRecord& record) { return Store(record, true); }
    HRESULT StoreUpdate(const CVaultRecord& record) { return Store(record, false); }
    HRESULT Load(CVaultRecord& record);
    // The vault key with everything below it.
    HRESULT DeleteKey();

    const std::u16string& GetVaultKeyPath() const { return m_vaultKeyPath; }
    const std::u16string& GetSettingsKeyPath() const { return m_settingsKeyPath; }

private:
    HRESULT EnsureInit();
    HRESULT OpenForUse(const std::u16string& path, bool create);
    template <class F>
    HRESULT ReadValue(const std::u16string& path, const WCHAR* name, F&& read);
    template <class F>
    HRESULT WriteValue(const std::u16string& path, const WCHAR* name, bool notify, F&& write);
    HRESULT WriteString(const std::u16string& path, const WCHAR* name, const WCHAR* value,
                        bool notify);
    HRESULT Store(const CVaultRecord& record, bool create);

    CSettingsUtils m_settings;
    std::u16string m_vaultKeyPath;
    std::u16string m_settingsKeyPath;
};

#pragma GCC visibility pop
