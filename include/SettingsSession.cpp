/*
 * Reads and writes typed values of one open key through a settings manager that the loader
 * supplies. Connect must succeed before OpenKey, and OpenKey before any value is touched;
 * otherwise the calls return VXSESSION_E_NOMANAGER. Setters act on the held key object, and Commit
 * hands that object to the manager. Connecting again or opening another key drops the held one
 * without a commit. Getters turn the manager's wrong-type codes into VXSESSION_E_BADVALUE and its
 * not-found code into the result the caller chose.
 */
#include "include/SettingsSession.h"

#include <new>

namespace {

bool IsSuccess(HRESULT hr) {
    return SUCCEEDED(hr);
}

bool IsWrongType(HRESULT hr) {
    return hr == VXSET_E_WRONGTYPE || hr == VXSET_E_WRONGTYPE2;
}

// Folds other success codes such as S_FALSE into plain 0, because results here are compared with 0
// and not only tested for failure.
HRESULT PutResult(HRESULT hr) {
    return IsSuccess(hr) ? 0 : hr;
}

}  // namespace

// Key, manager and module go in this order so that no object is released after its module is
// unloaded. Members are otherwise destroyed in reverse order of declaration, which would put
// m_loader before m_key.
CSettingsSession::~CSettingsSession() {
    m_key.Release();
    m_manager = nullptr;
    m_heldManager.Release();
    m_loader.Unload();
}

HRESULT CSettingsSession::Connect() {
    m_key.Release();
    m_manager = nullptr;
    m_heldManager.Release();
    ISettingsManager* manager = nullptr;
    const HRESULT hr = m_loader.Acquire(&manager);
    if (FAILED(hr)) {
        return hr;
    }
    if (!manager) {
        return VXSESSION_E_NOMANAGER;
    }
    m_heldManager.Attach(manager);
    m_manager = manager;
    return 0;
}

HRESULT CSettingsSession::OpenKey(const WCHAR* path, bool create) {
    m_key.Release();
    if (!m_manager) {
        return VXSESSION_E_NOMANAGER;
    }
    ISettingsKey* key = nullptr;
    if (create) {
        const HRESULT hr = m_manager->CreateKey(path, &key);
        if (FAILED(hr)) {
            return hr;
        }
        if (!key) {
            return VXSESSION_E_CREATEKEY;
        }
    } else {
        // Not found gets its own code here, so a caller can tell a missing key from other
        // failures. Create mode never asks this and goes straight to CreateKey.
        const HRESULT hr = m_manager->GetKey(path, &key);
        if (hr == VXSET_E_NOTFOUND) {
            return VXSESSION_E_ABSENT;
        }
        if (FAILED(hr)) {
            return hr;
        }
        if (!key) {
            return VXSESSION_E_GETKEY;
        }
    }
    m_key.Attach(key);
    return 0;
}

HRESULT CSettingsSession::Commit() {
    if (!m_manager || !m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    return PutResult(m_manager->PutKey(m_key));
}

HRESULT CSettingsSession::SetBool(const WCHAR* name, bool value) {
    return SetDword(name, value ? 1 : 0);
}

HRESULT CSettingsSession::SetDword(const WCHAR* name, DWORD value) {
    if (!m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    return PutResult(m_key->PutDword(name, value));
}

HRESULT CSettingsSession::SetQword(const WCHAR* name, ULONGLONG value) {
    if (!m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    // Shifting fixes the byte order whatever the machine's own: 0x0102 is stored as 02 01 and six
    // zero bytes, which GetQword reads back from the last index down.
    BYTE bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = BYTE(value >> (8 * i));
    }
    return PutResult(m_key->PutBinary(name, bytes, sizeof bytes));
}

HRESULT CSettingsSession::SetString(const WCHAR* name, const WCHAR* text) {
    if (!m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    return PutResult(m_key->PutString(name, text));
}

// With whenAbsent 0 an absent value returns success and leaves out as it was, so the caller can
// preset a default there.
HRESULT CSettingsSession::GetDword(const WCHAR* name, DWORD& out, HRESULT whenAbsent) {
    if (!m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    DWORD value = 0;
    const HRESULT hr = m_key->GetDword(name, &value);
    if (IsWrongType(hr)) {
        return VXSESSION_E_BADVALUE;
    }
    if (hr == VXSET_E_NOTFOUND) {
        return whenAbsent;
    }
    if (FAILED(hr)) {
        return hr;
    }
    out = value;
    return 0;
}

HRESULT CSettingsSession::GetBoolOrDefault(const WCHAR* name, bool& out, HRESULT whenAbsent) {
    DWORD value = 0;
    // Asks for VXSESSION_E_ABSENT rather than passing whenAbsent on. With whenAbsent 0, GetDword
    // would return 0 for an absent value and the caller's default would be overwritten with false.
    const HRESULT hr = GetDword(name, value, VXSESSION_E_ABSENT);
    if (hr == VXSESSION_E_ABSENT) {
        return whenAbsent;
    }
    if (hr != 0) {
        return hr;
    }
    // Only 0 and 1 are accepted; a stored 2 is refused, not read as true.
    if (value > 1) {
        return VXSESSION_E_BADVALUE;
    }
    out = value == 1;
    return 0;
}

HRESULT CSettingsSession::GetBinary(const WCHAR* name, CByteBuffer& out, DWORD& sizeBytes,
                                    HRESULT whenAbsent) {
    out.reset();
    sizeBytes = 0;
    if (!m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    DWORD capacity = 64;
    CByteBuffer buffer(new (std::nothrow) BYTE[capacity]);
    for (;;) {
        if (!buffer) {
            return E_OUTOFMEMORY;
        }
        DWORD size = capacity;
        const HRESULT hr = m_key->GetBinary(name, buffer.get(), &size);
        if (IsWrongType(hr)) {
            return VXSESSION_E_BADVALUE;
        }
        // Too small must come with a size above the capacity, and success with one that fits.
        // Refusing the rest means that each retry has a larger buffer: a first try with 64 bytes
        // that reports 100 is followed by one with exactly 100.
        if ((hr == VXSET_E_BUFFERTOOSMALL && size <= capacity) ||
            (SUCCEEDED(hr) && size > capacity)) {
            return VXSESSION_E_BINARYSIZE;
        }
        if (SUCCEEDED(hr)) {
            if (size == 0) {
                return VXSESSION_E_BADVALUE;
            }
            out = std::move(buffer);
            sizeBytes = size;
            return 0;
        }
        if (hr == VXSET_E_NOTFOUND) {
            return whenAbsent;
        }
        if (hr != VXSET_E_BUFFERTOOSMALL) {
            return hr;
        }
        capacity = size;
        buffer.reset(new (std::nothrow) BYTE[capacity]);
    }
}

HRESULT CSettingsSession::GetQword(const WCHAR* name, ULONGLONG& out, HRESULT whenAbsent) {
    CByteBuffer bytes;
    DWORD size = 0;
    // As in GetBoolOrDefault, a distinct code for absence keeps whenAbsent 0 from being taken for
    // a value that was read.
    const HRESULT hr = GetBinary(name, bytes, size, VXSESSION_E_ABSENT);
    if (hr == VXSESSION_E_ABSENT) {
        return whenAbsent;
    }
    if (hr != 0) {
        return hr;
    }
    if (size != 8) {
        return VXSESSION_E_BADVALUE;
    }
    ULONGLONG value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    out = value;
    return 0;
}

HRESULT CSettingsSession::GetString(const WCHAR* name, CWideText& out, HRESULT whenAbsent) {
    out.reset();
    if (!m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    DWORD capacity = 128;
    CWideText buffer(new (std::nothrow) WCHAR[capacity + 1]);
    for (;;) {
        if (!buffer) {
            return E_OUTOFMEMORY;
        }
        DWORD length = capacity;
        const HRESULT hr = m_key->GetString(name, buffer.get(), &length);
        if (IsWrongType(hr)) {
            return VXSESSION_E_BADVALUE;
        }
        if ((hr == VXSET_E_BUFFERTOOSMALL && length <= capacity) ||
            (SUCCEEDED(hr) && length > capacity)) {
            return VXSESSION_E_STRINGLENGTH;
        }
        if (SUCCEEDED(hr)) {
            if (length == 0) {
                return VXSESSION_E_BADVALUE;
            }
            // The allocation holds one unit more than capacity, so both terminators stay in bounds
            // even when length equals capacity.
            buffer[capacity] = 0;
            buffer[length] = 0;
            out = std::move(buffer);
            return 0;
        }
        if (hr == VXSET_E_NOTFOUND) {
            return whenAbsent;
        }
        if (hr != VXSET_E_BUFFERTOOSMALL) {
            return hr;
        }
        // Twice the reported length; refused when it or the terminator wraps.
        const DWORD doubled = length * 2;
        // A reported 200 gives a capacity of 400 and 401 allocated units. A reported 0x80000000
        // doubles to 0, whose half no longer matches, and is refused.
        if (doubled / 2 != length || doubled + 1 < doubled || doubled < capacity) {
            return VXSESSION_E_TOOLONG;
        }
        capacity = doubled;
        buffer.reset(new (std::nothrow) WCHAR[size_t(capacity) + 1]);
    }
}

HRESULT CSettingsSession::DeleteValue(const WCHAR* name, HRESULT whenAbsent) {
    if (!m_key) {
        return VXSESSION_E_NOMANAGER;
    }
    // Reading the value as a number only tests whether it exists: a wrong-type error still proves
    // that it does. With whenAbsent 0 the test is skipped.
    if (whenAbsent != 0) {
        DWORD probe = 0;
        const HRESULT hr = m_key->GetDword(name, &probe);
        if (hr == VXSET_E_NOTFOUND) {
            return whenAbsent;
        }
        if (FAILED(hr) && !IsWrongType(hr)) {
            return hr;
        }
    }
    return PutResult(m_key->DeleteValue(name));
}
