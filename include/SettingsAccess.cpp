/*
 * Wraps the settings store in calls that each name a key path and do one operation on it.
 * CSettingsAccess runs them through Read and Write, which connect on first use, select the key,
 * apply a small function and, for writes, store the key; it returns failures untraced.
 * CUserSettingsKey works in the same way but traces failures, releases the key after success and
 * does not create a missing key in its general Write. It also knows the key of one user and
 * account, and its calls on that key as a whole use a settings object of their own.
 */
#include "include/SettingsAccess.h"

#include "platform/text/CString.h"
#include "platform/trace/Trace.h"

CSettingsAccess::~CSettingsAccess() = default;

// Connecting is left to the first operation, so a failure comes back as that operation's result.
HRESULT CSettingsAccess::EnsureInit() {
    return m_settings.IsInitialized() ? S_OK : m_settings.Init();
}

// The one-shot steps: open the key, one operation, and for writes the store.
template <class F>
HRESULT CSettingsAccess::Read(const WCHAR* path, F&& read) {
    // m_settings has one current key, so the path is selected anew on each call and nothing
    // depends on which key an earlier call used. The key stays current afterwards, which
    // DeleteValue relies on.
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.GetKey(path);
    }
    return FAILED(hr) ? hr : read(m_settings);
}

// Creates the key when it is missing. PutKey runs only after the operation has succeeded, so a
// failed one is never stored; the result is then that of PutKey, not of the operation.
template <class F>
HRESULT CSettingsAccess::Write(const WCHAR* path, bool notify, F&& write) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.OpenKey(path, true);
    }
    if (SUCCEEDED(hr)) {
        hr = write(m_settings);
    }
    return FAILED(hr) ? hr : m_settings.PutKey(notify);
}

HRESULT CSettingsAccess::GetString(const WCHAR* path, const WCHAR* name, std::u16string& out) {
    return Read(path, [&](CSettingsUtils& s) { return s.GetString(name, out); });
}

HRESULT CSettingsAccess::GetDword(const WCHAR* path, const WCHAR* name, DWORD& out) {
    return Read(path, [&](CSettingsUtils& s) { return s.GetDword(name, out); });
}

HRESULT CSettingsAccess::GetQword(const WCHAR* path, const WCHAR* name, ULONGLONG& out) {
    return Read(path, [&](CSettingsUtils& s) { return s.GetQword(name, out); });
}

HRESULT CSettingsAccess::GetBool(const WCHAR* path, const WCHAR* name, bool& out) {
    return Read(path, [&](CSettingsUtils& s) { return s.GetBool(name, out); });
}

HRESULT CSettingsAccess::SetDword(const WCHAR* path, const WCHAR* name, DWORD value, bool notify) {
    return Write(path, notify, [&](CSettingsUtils& s) { return s.SetDword(name, value); });
}

HRESULT CSettingsAccess::DeleteValue(const WCHAR* path, const WCHAR* name, bool notify) {
    // Goes through Read and not Write, so that deleting from a missing key does not create it.
    // Read leaves the key current for the PutKey that stores the deletion; if the value cannot be
    // deleted, nothing is stored.
    const HRESULT hr = Read(path, [&](CSettingsUtils& s) { return s.DeleteValue(name); });
    return FAILED(hr) ? hr : m_settings.PutKey(notify);
}

HRESULT CSettingsAccess::SetQword(const WCHAR* path, const WCHAR* name, ULONGLONG value,
                                  bool notify) {
    return Write(path, notify, [&](CSettingsUtils& s) { return s.SetQword(name, value); });
}

// Has no notify choice, unlike the other setters: the value is stored with notify off.
HRESULT CSettingsAccess::SetBool(const WCHAR* path, const WCHAR* name, bool value) {
    return Write(path, false, [&](CSettingsUtils& s) { return s.SetBool(name, value); });
}

HRESULT CSettingsAccess::SetString(const WCHAR* path, const WCHAR* name,
                                   const std::u16string& value, bool notify) {
    return Write(path, notify, [&](CSettingsUtils& s) { return s.SetCString(name, value); });
}

HRESULT CSettingsAccess::SetDwordNoNotify(const WCHAR* path, const WCHAR* name, DWORD value) {
    return SetDword(path, name, value, false);
}

HRESULT CSettingsAccess::SetQwordNoNotify(const WCHAR* path, const WCHAR* name, ULONGLONG value) {
    return SetQword(path, name, value, false);
}

// A null value is written as an empty string; it does not delete the value.
HRESULT CSettingsAccess::SetStringNoNotify(const WCHAR* path, const WCHAR* name,
                                           const WCHAR* value) {
    return SetString(path, name, value ? std::u16string(value) : std::u16string(), false);
}

namespace {

const TraceSource kTrace = RegisterTraceSource("UserSettingsKey");

}  // namespace

// For the SID "S-1-5-18" and the account "42" the path is "\KX\S-1-5-18\42". The general getters
// and setters below do not use it: they take the full path from their caller.
CUserSettingsKey::CUserSettingsKey(const WCHAR* userSid, const WCHAR* accountId) {
    CStringW path;
    path.Format(u"\\KX\\%s\\%s", userSid, accountId);
    m_keyPath = path.Str();
}

CUserSettingsKey::~CUserSettingsKey() = default;

HRESULT CUserSettingsKey::EnsureInit() {
    if (m_settings.IsInitialized()) {
        return S_OK;
    }
    const HRESULT hr = m_settings.Init();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Init failed: 0x%08X", DWORD(hr));
    }
    return hr;
}

// Write uses this too. Opening with false means that the key is not created, so a missing key is
// an error for reads and writes alike.
HRESULT CUserSettingsKey::OpenForRead(const WCHAR* path) {
    HRESULT hr = EnsureInit();
    if (FAILED(hr)) {
        return hr;
    }
    hr = m_settings.OpenKey(path, false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"OpenKey %s failed: 0x%08X", path, DWORD(hr));
    }
    return hr;
}

// The name serves only the trace; the function passed in already carries the name it reads and the
// place for the result.
template <class F>
HRESULT CUserSettingsKey::Read(const WCHAR* path, const WCHAR* name, F&& read) {
    HRESULT hr = OpenForRead(path);
    if (FAILED(hr)) {
        return hr;
    }
    hr = read(m_settings);
    if (FAILED(hr)) {
        TraceError(kTrace, u"reading %s failed: 0x%08X", name, DWORD(hr));
        return hr;
    }
    m_settings.ReleaseKey();
    return S_OK;
}

template <class F>
HRESULT CUserSettingsKey::Write(const WCHAR* path, const WCHAR* name, bool notify, F&& write) {
    HRESULT hr = OpenForRead(path);  // the key must exist already
    if (FAILED(hr)) {
        return hr;
    }
    // The order matters: the change is made on the open key, PutKey stores it, and only then may
    // the key be released.
    hr = write(m_settings);
    if (FAILED(hr)) {
        TraceError(kTrace, u"writing %s failed: 0x%08X", name, DWORD(hr));
        return hr;
    }
    hr = m_settings.PutKey(notify);
    if (FAILED(hr)) {
        TraceError(kTrace, u"PutKey %s failed: 0x%08X", path, DWORD(hr));
        return hr;
    }
    m_settings.ReleaseKey();
    return S_OK;
}

HRESULT CUserSettingsKey::GetString(const WCHAR* path, const WCHAR* name, std::u16string& out) {
    return Read(path, name, [&](CSettingsUtils& s) { return s.GetString(name, out); });
}

HRESULT CUserSettingsKey::GetBool(const WCHAR* path, const WCHAR* name, bool& out) {
    return Read(path, name, [&](CSettingsUtils& s) { return s.GetBool(name, out); });
}

HRESULT CUserSettingsKey::SetBool(const WCHAR* path, const WCHAR* name, bool value, bool notify) {
    return Write(path, name, notify, [&](CSettingsUtils& s) { return s.SetBool(name, value); });
}

HRESULT CUserSettingsKey::SetString(const WCHAR* path, const WCHAR* name,
                                    const std::u16string& value, bool notify) {
    return Write(path, name, notify, [&](CSettingsUtils& s) { return s.SetCString(name, value); });
}

// A missing key, a missing value and a failed read all answer false, so a deletion counts as
// pending only when the store says so. Since Read traces failures, an absent value also leaves an
// error in the trace.
bool CUserSettingsKey::GetPendingDelete() {
    bool value = false;
    return SUCCEEDED(GetBool(m_keyPath.c_str(), u"PendingDelete", value)) && value;
}

bool CUserSettingsKey::GetDeleteData() {
    bool value = false;
    return SUCCEEDED(GetBool(m_keyPath.c_str(), u"DeleteData", value)) && value;
}

// Uses a local settings object, so the key m_settings may have open is left alone. The name is
// read first: when only LoginState fails, name may already be filled, so the outputs count only if
// the result is a success.
HRESULT CUserSettingsKey::GetUserNameAndLoginState(std::u16string& name, bool& loginState) {
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.OpenKey(m_keyPath.c_str(), false);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.GetString(u"UserName", name);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.GetBool(u"LoginState", loginState);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"GetUserNameAndLoginState %s failed: 0x%08X", m_keyPath.c_str(),
                   DWORD(hr));
    }
    return hr;
}

// Unlike Write, this creates the key when it is missing, so it can serve for an account that has
// none yet. Both values go into a single PutKey, reached only when both were set, so a failure on
// the second does not store the first alone. Notify is off.
HRESULT CUserSettingsKey::SetUserNameAndLoginState(const std::u16string& name, bool loginState) {
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.OpenKey(m_keyPath.c_str(), true);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.SetCString(u"UserName", name);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.SetBool(u"LoginState", loginState);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.PutKey(false);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"SetUserNameAndLoginState %s failed: 0x%08X", m_keyPath.c_str(),
                   DWORD(hr));
    }
    return hr;
}

// The path goes straight to the enumeration, with no OpenKey before it.
HRESULT CUserSettingsKey::EnumSubKeys(std::vector<std::u16string>& names) {
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.EnumSubKeys(m_keyPath.c_str(), names);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"EnumSubKeys %s failed: 0x%08X", m_keyPath.c_str(), DWORD(hr));
    }
    return hr;
}

HRESULT CUserSettingsKey::DeleteKey() {
    // Without this check an empty path would be passed on as the key to delete, which is not a key
    // of this user and account.
    if (m_keyPath.empty()) {
        TraceError(kTrace, u"DeleteKey without a key path");
        return E_FAIL;
    }
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.DeleteKey(m_keyPath.c_str(), true);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"DeleteKey %s failed: 0x%08X", m_keyPath.c_str(), DWORD(hr));
    }
    return hr;
}
