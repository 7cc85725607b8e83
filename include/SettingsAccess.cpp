#include "include/SettingsAccess.h"

CSettingsAccess::~CSettingsAccess() = default;

HRESULT CSettingsAccess::EnsureInit() {
    return m_settings.IsInitialized() ? S_OK : m_settings.Init();
}

HRESULT CSettingsAccess::GetString(const WCHAR* path, const WCHAR* name, std::u16string& out) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.GetKey(path);
    }
    return FAILED(hr) ? hr : m_settings.GetString(name, out);
}

HRESULT CSettingsAccess::GetDword(const WCHAR* path, const WCHAR* name, DWORD& out) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.GetKey(path);
    }
    return FAILED(hr) ? hr : m_settings.GetDword(name, out);
}

HRESULT CSettingsAccess::GetQword(const WCHAR* path, const WCHAR* name, ULONGLONG& out) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.GetKey(path);
    }
    return FAILED(hr) ? hr : m_settings.GetQword(name, out);
}

HRESULT CSettingsAccess::GetBool(const WCHAR* path, const WCHAR* name, bool& out) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.GetKey(path);
    }
    return FAILED(hr) ? hr : m_settings.GetBool(name, out);
}

HRESULT CSettingsAccess::SetDword(const WCHAR* path, const WCHAR* name, DWORD value, bool notify) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.OpenKey(path, true);
    }
    if (SUCCEEDED(hr)) {
        hr = m_settings.SetDword(name, value);
    }
    return FAILED(hr) ? hr : m_settings.PutKey(notify);
}

HRESULT CSettingsAccess::SetQword(const WCHAR* path, const WCHAR* name, ULONGLONG value,
                                  bool notify) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.OpenKey(path, true);
    }
    if (SUCCEEDED(hr)) {
        hr = m_settings.SetQword(name, value);
    }
    return FAILED(hr) ? hr : m_settings.PutKey(notify);
}

HRESULT CSettingsAccess::SetBool(const WCHAR* path, const WCHAR* name, bool value) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.OpenKey(path, true);
    }
    if (SUCCEEDED(hr)) {
        hr = m_settings.SetBool(name, value);
    }
    return FAILED(hr) ? hr : m_settings.PutKey(false);
}

HRESULT CSettingsAccess::SetString(const WCHAR* path, const WCHAR* name,
                                   const std::u16string& value, bool notify) {
    HRESULT hr = EnsureInit();
    if (SUCCEEDED(hr)) {
        hr = m_settings.OpenKey(path, true);
    }
    if (SUCCEEDED(hr)) {
        hr = m_settings.SetCString(name, value);
    }
    return FAILED(hr) ? hr : m_settings.PutKey(notify);
}

HRESULT CSettingsAccess::SetDwordNoNotify(const WCHAR* path, const WCHAR* name, DWORD value) {
    return SetDword(path, name, value, false);
}

HRESULT CSettingsAccess::SetQwordNoNotify(const WCHAR* path, const WCHAR* name, ULONGLONG value) {
    return SetQword(path, name, value, false);
}

HRESULT CSettingsAccess::SetStringNoNotify(const WCHAR* path, const WCHAR* name,
                                           const WCHAR* value) {
    return SetString(path, name, value ? std::u16string(value) : std::u16string(), false);
}
