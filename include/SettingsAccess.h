// One-shot settings access by key path and value name, and the key of one
// product account of one Windows user ("\KX\<SID>\<account id>"). Both are
// thin layers over CSettingsUtils; results are its codes (0 for success, an
// absent key or value is 0x80070490).
#pragma once

#include <string>
#include <vector>

#include "include/SettingsUtils.h"

#pragma GCC visibility push(hidden)

class CSettingsAccess {
public:
    CSettingsAccess() = default;
    CSettingsAccess(const CSettingsAccess&) = delete;
    CSettingsAccess& operator=(const CSettingsAccess&) = delete;
    virtual ~CSettingsAccess();
    virtual HRESULT EnsureInit();

    HRESULT GetString(const WCHAR* path, const WCHAR* name, std::u16string& out);
    HRESULT GetDword(const WCHAR* path, const WCHAR* name, DWORD& out);
    HRESULT GetQword(const WCHAR* path, const WCHAR* name, ULONGLONG& out);
    HRESULT GetBool(const WCHAR* path, const WCHAR* name, bool& out);
    HRESULT SetDword(const WCHAR* path, const WCHAR* name, DWORD value, bool notify);
    // Deletes the value and saves the key; a key that is not there stays so.
    HRESULT DeleteValue(const WCHAR* path, const WCHAR* name, bool notify);
    HRESULT SetQword(const WCHAR* path, const WCHAR* name, ULONGLONG value, bool notify);
    HRESULT SetBool(const WCHAR* path, const WCHAR* name, bool value);
    HRESULT SetString(const WCHAR* path, const WCHAR* name, const std::u16string& value,
                      bool notify);
    HRESULT SetDwordNoNotify(const WCHAR* path, const WCHAR* name, DWORD value);
    HRESULT SetQwordNoNotify(const WCHAR* path, const WCHAR* name, ULONGLONG value);
    HRESULT SetStringNoNotify(const WCHAR* path, const WCHAR* name, const WCHAR* value);

    // The accessor's settings utilities, for walks over keys (after EnsureInit).
    CSettingsUtils& Settings() { return m_settings; }

private:
    template <class F>
    HRESULT Read(const WCHAR* path, F&& read);
    template <class F>
    HRESULT Write(const WCHAR* path, bool notify, F&& write);

    CSettingsUtils m_settings;
};

// The key of one product account of one Windows user. Only
// SetUserNameAndLoginState creates it; the other writes fail on an account
// without a key. Every failure is traced with its step.
class CUserSettingsKey {
public:
    CUserSettingsKey() = default;
    CUserSettingsKey(const WCHAR* userSid, const WCHAR* accountId);
    CUserSettingsKey(const CUserSettingsKey&) = delete;
    CUserSettingsKey& operator=(const CUserSettingsKey&) = delete;
    virtual ~CUserSettingsKey();

    HRESULT GetString(const WCHAR* path, const WCHAR* name, std::u16string& out);
    HRESULT GetBool(const WCHAR* path, const WCHAR* name, bool& out);
    HRESULT SetBool(const WCHAR* path, const WCHAR* name, bool value, bool notify);
    HRESULT SetString(const WCHAR* path, const WCHAR* name, const std::u16string& value,
                      bool notify);

    HRESULT GetUserID(std::u16string& out) { return GetString(m_keyPath.c_str(), u"UserID", out); }
    HRESULT GetUserName(std::u16string& out) {
        return GetString(m_keyPath.c_str(), u"UserName", out);
    }
    HRESULT GetThirdPartyIdp(std::u16string& out) {
        return GetString(m_keyPath.c_str(), u"value.thirdpartyidp", out);
    }
    HRESULT SetUserID(const std::u16string& value) {
        return SetString(m_keyPath.c_str(), u"UserID", value, false);
    }
    HRESULT SetUserName(const std::u16string& value) {
        return SetString(m_keyPath.c_str(), u"UserName", value, false);
    }
    HRESULT SetThirdPartyIdp(const std::u16string& value) {
        return SetString(m_keyPath.c_str(), u"value.thirdpartyidp", value, false);
    }
    HRESULT GetLoginState(bool& out) { return GetBool(m_keyPath.c_str(), u"LoginState", out); }
    HRESULT SetLoginStateEx(bool value, bool notify) {
        return SetBool(m_keyPath.c_str(), u"LoginState", value, notify);
    }
    HRESULT SetLoginState(bool value) { return SetLoginStateEx(value, true); }
    // False also when the value cannot be read.
    bool GetPendingDelete();
    bool GetDeleteData();
    HRESULT SetPendingDelete(bool value) {
        return SetBool(m_keyPath.c_str(), u"PendingDelete", value, false);
    }
    HRESULT SetDeleteData(bool value) {
        return SetBool(m_keyPath.c_str(), u"DeleteData", value, false);
    }
    HRESULT GetUserNameAndLoginState(std::u16string& name, bool& loginState);
    HRESULT SetUserNameAndLoginState(const std::u16string& name, bool loginState);
    // The account's vault ids.
    HRESULT EnumSubKeys(std::vector<std::u16string>& names);
    // E_FAIL, touching nothing, for a key object made without SID and account.
    HRESULT DeleteKey();

    const std::u16string& GetKeyPath() const { return m_keyPath; }

private:
    HRESULT EnsureInit();
    HRESULT OpenForRead(const WCHAR* path);
    template <class F>
    HRESULT Read(const WCHAR* path, const WCHAR* name, F&& read);
    template <class F>
    HRESULT Write(const WCHAR* path, const WCHAR* name, bool notify, F&& write);

    CSettingsUtils m_settings;
    std::u16string m_keyPath;
};

#pragma GCC visibility pop
