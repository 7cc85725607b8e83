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
    HRESULT SetQword(const WCHAR* path, const WCHAR* name, ULONGLONG value, bool notify);
    HRESULT SetBool(const WCHAR* path, const WCHAR* name, bool value);
    HRESULT SetString(const WCHAR* path, const WCHAR* name, const std::u16string& value,
                      bool notify);
    HRESULT SetDwordNoNotify(const WCHAR* path, const WCHAR* name, DWORD value);
    HRESULT SetQwordNoNotify(const WCHAR* path, const WCHAR* name, ULONGLONG value);
    HRESULT SetStringNoNotify(const WCHAR* path, const WCHAR* name, const WCHAR* value);

private:
    CSettingsUtils m_settings;
};

#pragma GCC visibility pop
