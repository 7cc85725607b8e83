// The owner of one open registry key: typed values with strict type and
// terminator checks, enumeration, tree deletion, and volatile keys that
// replace a non-volatile key of the same name.
#pragma once

#include "platform/registry/Registry.h"
#include "platform/text/CString.h"

struct IVorIndexValueCollection;

namespace vxLib {

class CMemoryBuffer;

class CRegKey {
public:
    CRegKey();
    explicit CRegKey(HKEY key);
    virtual ~CRegKey();
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    CRegKey& operator=(HKEY key);

    bool Open(HKEY root, const WCHAR* subKey, REGSAM access, bool create, DWORD options);
    bool Open(HKEY root, const WCHAR* subKey, REGSAM access, bool create = false);
    bool Create(HKEY root, const WCHAR* subKey, REGSAM access,
                const SECURITY_ATTRIBUTES* securityAttributes, DWORD options);
    bool Create(HKEY root, const WCHAR* subKey, REGSAM access,
                DWORD options = REG_OPTION_NON_VOLATILE);
    bool Close();
    bool Attach(HKEY key);
    bool Attach(CRegKey& other);
    HKEY Detach();
    HKEY GetHandle() const { return m_key; }
    HKEY* GetHandleAddress() { return &m_key; }
    bool IsOpen() const { return m_key != nullptr; }
    explicit operator bool() const { return IsOpen(); }
    DWORD GetLastError() const { return m_lastError; }

    // REG_SZ or REG_EXPAND_SZ (unexpanded), ending at its first 0 character.
    bool QueryString(const WCHAR* name, CStringW& value);
    // REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ into a caller buffer (size in
    // bytes, in and out); with a buffer the data must end in a 0 character.
    bool QueryStringValue(const WCHAR* name, WCHAR* buffer, DWORD& sizeBytes);
    bool SetStringValue(const WCHAR* name, const WCHAR* text, DWORD type);
    bool SetStringValue(const WCHAR* name, const WCHAR* text);
    bool SetStringValue(const WCHAR* name, const CStringW& text);
    // The value stays untouched on failure.
    bool QueryDWORDValue(const WCHAR* name, DWORD& value);
    bool QueryDWORDValue(const WCHAR* name, LONG& value);
    bool SetDWORDValue(const WCHAR* name, DWORD value);
    bool SetDWORDValue(const WCHAR* name, LONG value);
    bool QueryQWORDValue(const WCHAR* name, ULONGLONG& value);
    bool SetQWORDValue(const WCHAR* name, ULONGLONG value);
    bool QueryBinaryValue(const WCHAR* name, void* buffer, DWORD& sizeBytes);
    bool QueryBinaryValue(const WCHAR* name, CMemoryBuffer& buffer);
    bool SetBinaryValue(const WCHAR* name, const void* data, DWORD sizeBytes);
    bool SetBinaryValue(const WCHAR* name, const CMemoryBuffer& buffer);
    bool QueryValue(const WCHAR* name, DWORD* reserved, DWORD* type, void* data, DWORD* sizeBytes);
    bool SetValue(const WCHAR* name, DWORD reserved, DWORD type, const void* data, DWORD sizeBytes);
    bool DeleteValue(const WCHAR* name);

    // With all its sub keys and values.
    bool DeleteKey(const WCHAR* subKey);
    // Only when it has neither sub keys nor values.
    bool DeleteEmptyKey(const WCHAR* subKey);
    // The Win32 results.
    LONG EnumValue(DWORD index, WCHAR* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSizeBytes);
    LONG EnumKey(DWORD index, WCHAR* name, DWORD* nameLength, DWORD* reserved, WCHAR* keyClass,
                 DWORD* classLength, FILETIME* lastWriteTime);
    // A new index collection of the names; the caller owns its reference.
    bool GetValueNames(IVorIndexValueCollection** names);
    bool GetSubKeyNames(IVorIndexValueCollection** names);

private:
    bool Failed(LONG result, const char* what, const WCHAR* name);
    bool QueryFixed(const WCHAR* name, DWORD wantedType, void* value, DWORD sizeBytes);
    bool GetNames(bool values, IVorIndexValueCollection** names);

    HKEY m_key = nullptr;
    DWORD m_lastError = ERROR_SUCCESS;
};

}  // namespace vxLib
