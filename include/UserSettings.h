// The settings of one Windows user under "KX\<SID>": Windows user name,
// profile folder, the Notify and ListView choices (cached), the saved UI state,
// the recorded Explorer extension version, the user's product accounts and
// change subscriptions on the user key and on its sub keys. A record is used
// by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "include/SettingsUtils.h"
#include "include/VorBaseImpl.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// Who hears of changes: the first operation for the user key, the second for
// a key below it. Called on threads of the settings manager.
class IUserSettingsSubscriber {
public:
    virtual void OnUserKeyChanged() = 0;
    virtual void OnUserSubKeyChanged() = 0;

protected:
    ~IUserSettingsSubscriber() = default;
};

// The callback object the settings manager holds: it forwards a change to one
// operation of the subscriber.
class CSettingsChangeCallback final : public ISettingsChangeCallback, public IVorBaseImpl {
public:
    using Handler = void (IUserSettingsSubscriber::*)();

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnSettingsChanged(const WCHAR* keyPath) override;

    void Bind(IUserSettingsSubscriber* subscriber, Handler handler) {
        m_subscriber = subscriber;
        m_handler = handler;
    }

private:
    IUserSettingsSubscriber* m_subscriber = nullptr;
    Handler m_handler = nullptr;
};

// Which subscriptions Subscribe and Unsubscribe touch.
inline constexpr DWORD kUserSettingsKey = 1;
inline constexpr DWORD kUserSettingsSubKeys = 2;

class CUserSettings {
public:
    CUserSettings();
    explicit CUserSettings(const WCHAR* userKeyName);
    CUserSettings(const CUserSettings&) = delete;
    CUserSettings& operator=(const CUserSettings&) = delete;
    virtual ~CUserSettings();

    HRESULT Load();
    HRESULT Open();
    // Writes back only the cached values changed since they were read.
    HRESULT Save();

    const std::u16string& GetUserKeyName() const { return m_userKeyName; }
    const std::u16string& GetWinUserName(bool refresh);
    void SetWinUserName(const WCHAR* name, bool commit);
    const std::u16string& GetUserProfileDir(bool refresh);
    void SetUserProfileDir(const WCHAR* folder, bool commit);
    bool GetNotify(bool refresh);
    void SetNotify(bool value, bool commit);
    bool GetListView(bool refresh);
    void SetListView(bool value, bool commit);

    HRESULT GetShellExtensionVersion(std::u16string& version);
    HRESULT SetShellExtensionVersion(const WCHAR* version);
    // state must be persistable.
    HRESULT GetUIState(IVorBase* state);
    HRESULT SetUIState(IVorBase* state);

    HRESULT EnumAccounts(std::vector<std::u16string>& accountIds);
    HRESULT DeleteAccountKey(const WCHAR* accountId);

    // which: kUserSettingsKey and/or kUserSettingsSubKeys.
    HRESULT Subscribe(IUserSettingsSubscriber* subscriber, DWORD which, DWORD flags);
    HRESULT Unsubscribe(DWORD which);

private:
    // Cached values whose change this record has not written yet.
    enum DirtyBits : DWORD {
        kDirtyWinUserName = 1,
        kDirtyProfileDir = 2,
        kDirtyNotify = 4,
        kDirtyListView = 8,
    };

    std::u16string UserKeyPath() const;
    const std::u16string& RefreshString(const WCHAR* name, std::u16string& cache);
    bool RefreshBool(const WCHAR* name, bool& cache);
    void SetString(const WCHAR* name, std::u16string& cache, const WCHAR* value, bool commit,
                   DirtyBits bit);
    void SetBoolValue(const WCHAR* name, bool& cache, bool value, bool commit, DirtyBits bit);
    HRESULT SubscribeOne(IUserSettingsSubscriber* subscriber, CSettingsChangeCallback::Handler,
                         const std::u16string& path, DWORD flags, DWORD& cookie);

    CSettingsUtils m_settings;
    bool m_loaded = false;
    DWORD m_dirty = 0;
    bool m_notify = true;
    bool m_listView = false;
    DWORD m_keyCookie = 0;
    DWORD m_subKeyCookie = 0;
    std::u16string m_userKeyName;
    std::u16string m_winUserName;
    std::u16string m_profileDir;
    vxLib::CVorPtr<ISettingsEvents> m_events;
};

// How the live accounts (PendingDelete not set) of a Windows user stand; an
// account whose LoginState cannot be read counts as signed out.
// Login summary: 0 some live account signed in, 1 none signed in, 2 no live account.
DWORD GetAccountsLoginSummary(const WCHAR* userSid);
// Logout summary: 0 every live account signed in, 1 some signed out, 2 no live account.
DWORD GetAccountsLogoutSummary(const WCHAR* userSid);

#pragma GCC visibility pop
