/*
 * Owns one registry key handle at a time and gives typed access to its values, its sub keys and
 * the names of both. Open, Create and Attach close the key held before they take another, so an
 * object can be reused, and the destructor closes whatever Detach has not taken away. Failed
 * stores a Win32 result in m_lastError and traces it, so callers get a bool and ask GetLastError
 * for the reason. Fixed-size reads meet in QueryFixed, raw reads and writes in QueryValue and
 * SetValue, and both name lists in GetNames. There is no lock, so threads that share an object
 * must bring their own.
 */
#include "vxlib/Source/vxRegistry.h"

#include <cstring>
#include <new>

#include "platform/trace/Trace.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxMemory.h"
#include "vxlib/Source/vxOSInfo.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxRegistry";

// The static local registers the trace source on first use and keeps it; C++ runs that
// initialisation once even when several threads arrive together.
TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxRegistry");
    return source;
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The bytes of a string value with its terminator; a multi-string up to and
// including its closing empty string.
DWORD StringBytes(const WCHAR* text, DWORD type) {
    if (text == nullptr) {
        return sizeof(WCHAR);
    }
    size_t units = std::char_traits<WCHAR>::length(text) + 1;
    if (type == REG_MULTI_SZ) {
        // Goes on string by string until the last two units are both 0. For "a\0b\0\0" units runs
        // 2, 4, 5, which gives 10 bytes. The text must really end in two terminators, or the loop
        // reads past its end.
        while (text[units - 1] != 0 || (units >= 2 && text[units - 2] != 0)) {
            units += std::char_traits<WCHAR>::length(text + units) + 1;
        }
        // A list "a\0\0" ends at its second terminator; an empty list is "\0\0".
        if (units == 1) {
            units = 2;
        }
    }
    return DWORD(units * sizeof(WCHAR));
}

}  // namespace

CRegKey::CRegKey() = default;

CRegKey::CRegKey(HKEY key) {
    Attach(key);
}

CRegKey::~CRegKey() {
    Close();
}

// Attach closes the held key before it stores the new one, so assigning the handle already held
// would leave a closed handle in m_key; the comparison prevents that.
CRegKey& CRegKey::operator=(HKEY key) {
    if (key != m_key) {
        Attach(key);
    }
    return *this;
}

// Returns true on failure, so callers can wrap a Win32 call directly in a condition. A success is
// stored too and clears an older error. A missing key or value is an ordinary answer and is traced
// as information, not as an error.
bool CRegKey::Failed(LONG result, const char* what, const WCHAR* name) {
    m_lastError = DWORD(result);
    if (result == ERROR_SUCCESS) {
        return false;
    }
    if (result == ERROR_FILE_NOT_FOUND) {
        TraceInfo(Source(), u"%S(%s): not found", what, name);
    } else {
        TraceError(Source(), u"%S(%s) failed (error %d)", what, name, result);
    }
    return true;
}

bool CRegKey::Open(HKEY root, const WCHAR* subKey, REGSAM access, bool create, DWORD options) {
    Close();
    const LONG result = RegOpenKeyExW(root, subKey, 0, access, &m_key);
    // The result is stored without Failed, because a failed open is no error yet when the caller
    // also allows creation.
    m_lastError = DWORD(result);
    if (result == ERROR_SUCCESS) {
        return true;
    }
    m_key = nullptr;
    if (!create) {
        Failed(result, "RegOpenKeyExW", subKey);
        return false;
    }
    // Reached after an open failure of whatever kind, not just a missing key. RegCreateKeyExW
    // opens a key that exists already, so one created by someone else in between does no harm.
    return Create(root, subKey, access, nullptr, options);
}

bool CRegKey::Open(HKEY root, const WCHAR* subKey, REGSAM access, bool create) {
    return Open(root, subKey, access, create, REG_OPTION_NON_VOLATILE);
}

bool CRegKey::Create(HKEY root, const WCHAR* subKey, REGSAM access,
                     const SECURITY_ATTRIBUTES* securityAttributes, DWORD options) {
    if (subKey == nullptr) {
        m_lastError = ERROR_INVALID_PARAMETER;
        TraceError(Source(), "Create: no sub key");
        return false;
    }
    Close();
    if ((options & REG_OPTION_VOLATILE) != 0 && COSInfo::IsWindowsVista(true)) {
        // A volatile key cannot be made over a non-volatile one: find out what
        // exists, by trying to make a non-volatile child of it.
        HKEY probe = nullptr;
        // When the key cannot be opened, as when it does not exist yet, the probing is skipped and
        // RegCreateKeyExW below decides.
        if (RegOpenKeyExW(root, subKey, 0, KEY_CREATE_SUB_KEY, &probe) == ERROR_SUCCESS) {
            HKEY test = nullptr;
            const LONG result =
                RegCreateKeyExW(probe, u"__volatile_test", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_READ, nullptr, &test, nullptr);
            // The handle of the test key must be closed; the key itself goes away with the tree
            // that SHDeleteKeyW removes below.
            if (result == ERROR_SUCCESS) {
                RegCloseKey(test);
            }
            RegCloseKey(probe);
            // A non-volatile child was accepted, so the existing key is not volatile. The whole
            // tree under subKey is deleted with its values, so callers lose whatever was stored
            // there.
            if (result == ERROR_SUCCESS) {
                TraceError(Source(), u"Create: \"%s\" exists and is not volatile; it is made anew",
                           subKey);
                if (Failed(SHDeleteKeyW(root, subKey), "SHDeleteKeyW", subKey)) {
                    return false;
                }
            } else if (result != ERROR_CHILD_MUST_BE_VOLATILE) {
                Failed(result, "RegCreateKeyExW(__volatile_test)", subKey);
                return false;
            }
        }
    }
    const LONG result = RegCreateKeyExW(root, subKey, 0, nullptr, options, access,
                                        securityAttributes, &m_key, nullptr);
    if (Failed(result, "RegCreateKeyExW", subKey)) {
        // IsOpen, the destructor and Close go by m_key alone, so a failed call must leave it null.
        m_key = nullptr;
    }
    return IsOpen();
}

bool CRegKey::Create(HKEY root, const WCHAR* subKey, REGSAM access, DWORD options) {
    return Create(root, subKey, access, nullptr, options);
}

bool CRegKey::Close() {
    if (m_key != nullptr) {
        m_lastError = DWORD(RegCloseKey(m_key));
        // Cleared even when RegCloseKey fails, so that the same handle is not closed a second
        // time.
        m_key = nullptr;
    }
    return m_lastError == ERROR_SUCCESS;
}

// Takes ownership: the handle is closed by this object from now on, and the caller must not close
// it as well.
bool CRegKey::Attach(HKEY key) {
    Close();
    m_key = key;
    return key != nullptr;
}

bool CRegKey::Attach(CRegKey& other) {
    if (&other != this) {
        // The handle moves over: Detach leaves the other object without a key, so just one of the
        // two will close it.
        Attach(other.Detach());
    }
    return IsOpen();
}

// Hands the handle to the caller, who must close it; this object forgets it without closing.
HKEY CRegKey::Detach() {
    HKEY key = m_key;
    m_key = nullptr;
    return key;
}

bool CRegKey::QueryString(const WCHAR* name, CStringW& value) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    // The first call passes no buffer and asks for type and size only. A failure here or in the
    // check below leaves the caller's value as it was.
    if (Failed(RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size), "RegQueryValueExW",
               name)) {
        return false;
    }
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size % 2 != 0) {
        m_lastError = ERROR_INVALID_DATA;
        TraceError(Source(), u"QueryString(%s): type %u, %u bytes", name, type, size);
        return false;
    }
    CErrorInfo info;
    try {
        // Two bytes more, so that data stored without terminator still ends in one.
        DWORD readSize = size + 2;
        // For "abc" stored as 6 bytes without a terminator, readSize is 8 and the buffer 4
        // characters; the zeroed fourth one ends the string. If the value has meanwhile outgrown
        // the buffer, the second read fails with ERROR_MORE_DATA.
        WCHAR* buffer = value.GetBufferSetLength(int(readSize / 2));
        std::memset(buffer, 0, readSize);
        const LONG result = RegQueryValueExW(m_key, name, nullptr, &type,
                                             reinterpret_cast<BYTE*>(buffer), &readSize);
        if (Failed(result, "RegQueryValueExW", name)) {
            value.Empty();
            return false;
        }
        // Without a length, ReleaseBuffer cuts the string at its first 0 character, which drops
        // the spare room as well as the stored terminator.
        value.ReleaseBuffer();
        return true;
    }
    VX_CATCH_INTO(info, kSource)
    TraceError(Source(), u"QueryString(%s): %s %s", name, info.GetTypeName(),
               info.GetDescription());
    // Both paths through the try block return, so only a caught exception gets here.
    m_lastError = ERROR_OUTOFMEMORY;
    return false;
}

bool CRegKey::QueryStringValue(const WCHAR* name, WCHAR* buffer, DWORD& sizeBytes) {
    if (buffer != nullptr && sizeBytes == 0) {
        m_lastError = ERROR_INVALID_PARAMETER;
        TraceError(Source(), u"QueryStringValue(%s): no room", name);
        return false;
    }
    DWORD type = REG_NONE;
    if (Failed(RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                                &sizeBytes),
               "RegQueryValueExW", name)) {
        return false;
    }
    // With 6 bytes read, buffer[2] must be 0. A null buffer asks just for the size, so there is
    // nothing to test. The check follows the read, so a refused value may already have been copied
    // into the buffer.
    const bool terminated = buffer == nullptr || (sizeBytes >= 2 && buffer[sizeBytes / 2 - 1] == 0);
    if (!IsStringType(type) || sizeBytes % 2 != 0 || !terminated) {
        m_lastError = ERROR_INVALID_DATA;
        TraceError(Source(), u"QueryStringValue(%s): type %u, %u bytes", name, type, sizeBytes);
        return false;
    }
    return true;
}

bool CRegKey::SetStringValue(const WCHAR* name, const WCHAR* text, DWORD type) {
    if (!IsStringType(type)) {
        TraceError(Source(), u"SetStringValue(%s): type %u is not a string type", name, type);
        return false;
    }
    // An empty list is written as its two terminators, from our own storage:
    // the caller's empty text holds only one.
    static const WCHAR kEmpty[2] = {0, 0};
    // Null and empty text are treated alike. StringBytes then yields 2 bytes for REG_SZ and 4 for
    // REG_MULTI_SZ, both within kEmpty.
    const WCHAR* data = text == nullptr || text[0] == 0 ? kEmpty : text;
    return !Failed(RegSetValueExW(m_key, name, 0, type, reinterpret_cast<const BYTE*>(data),
                                  StringBytes(data, type)),
                   "RegSetValueExW", name);
}

bool CRegKey::SetStringValue(const WCHAR* name, const WCHAR* text) {
    return SetStringValue(name, text, REG_SZ);
}

bool CRegKey::SetStringValue(const WCHAR* name, const CStringW& text) {
    return SetStringValue(name, text.GetString(), REG_SZ);
}

// Reads into a local buffer and copies only after type and size match exactly, which keeps the
// caller's variable untouched on failure. sizeBytes must not exceed the 8 bytes of data. A
// REG_BINARY value of 4 bytes is refused for a DWORD, although its size fits.
bool CRegKey::QueryFixed(const WCHAR* name, DWORD wantedType, void* value, DWORD sizeBytes) {
    BYTE data[8] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeBytes;
    if (Failed(RegQueryValueExW(m_key, name, nullptr, &type, data, &size), "RegQueryValueExW",
               name)) {
        return false;
    }
    if (type != wantedType || size != sizeBytes) {
        m_lastError = ERROR_INVALID_DATA;
        TraceError(Source(), u"Query(%s): type %u, %u bytes", name, type, size);
        return false;
    }
    std::memcpy(value, data, sizeBytes);
    return true;
}

bool CRegKey::QueryDWORDValue(const WCHAR* name, DWORD& value) {
    return QueryFixed(name, REG_DWORD, &value, sizeof value);
}

// A registry DWORD has no sign; the same four bytes are taken as a LONG, so 0xFFFFFFFF reads as
// -1.
bool CRegKey::QueryDWORDValue(const WCHAR* name, LONG& value) {
    return QueryFixed(name, REG_DWORD, &value, sizeof value);
}

bool CRegKey::SetDWORDValue(const WCHAR* name, DWORD value) {
    return SetValue(name, 0, REG_DWORD, &value, sizeof value);
}

bool CRegKey::SetDWORDValue(const WCHAR* name, LONG value) {
    return SetValue(name, 0, REG_DWORD, &value, sizeof value);
}

bool CRegKey::QueryQWORDValue(const WCHAR* name, ULONGLONG& value) {
    return QueryFixed(name, REG_QWORD, &value, sizeof value);
}

bool CRegKey::SetQWORDValue(const WCHAR* name, ULONGLONG value) {
    return SetValue(name, 0, REG_QWORD, &value, sizeof value);
}

bool CRegKey::QueryBinaryValue(const WCHAR* name, void* buffer, DWORD& sizeBytes) {
    return QueryValue(name, nullptr, nullptr, buffer, &sizeBytes);
}

bool CRegKey::QueryBinaryValue(const WCHAR* name, CMemoryBuffer& buffer) {
    // The old contents go first, so the buffer is empty after a failure.
    buffer.Free();
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (!QueryValue(name, nullptr, &type, nullptr, &size)) {
        return false;
    }
    if (type != REG_BINARY) {
        m_lastError = ERROR_INVALID_DATA;
        TraceError(Source(), u"QueryBinaryValue(%s): type %u", name, type);
        return false;
    }
    // A value without data is a success and leaves the buffer freed, with no allocation of zero
    // bytes.
    if (size == 0) {
        return true;
    }
    if (buffer.AllocateNew(size) == nullptr) {
        m_lastError = ERROR_OUTOFMEMORY;
        return false;
    }
    DWORD read = size;
    // The value may change after its size was asked: a longer one fails in QueryValue with
    // ERROR_MORE_DATA, while a shorter one succeeds there and is caught by read != size.
    if (!QueryValue(name, nullptr, &type, buffer.GetData(), &read) || type != REG_BINARY ||
        read != size) {
        if (m_lastError == ERROR_SUCCESS) {
            m_lastError = ERROR_INVALID_DATA;  // the value changed between the two reads
        }
        buffer.Free();
        return false;
    }
    return true;
}

bool CRegKey::SetBinaryValue(const WCHAR* name, const void* data, DWORD sizeBytes) {
    return SetValue(name, 0, REG_BINARY, data, sizeBytes);
}

bool CRegKey::SetBinaryValue(const WCHAR* name, const CMemoryBuffer& buffer) {
    return SetValue(name, 0, REG_BINARY, buffer.GetData(), buffer.GetSize());
}

bool CRegKey::QueryValue(const WCHAR* name, DWORD* reserved, DWORD* type, void* data,
                         DWORD* sizeBytes) {
    return !Failed(
        RegQueryValueExW(m_key, name, reserved, type, static_cast<BYTE*>(data), sizeBytes),
        "RegQueryValueExW", name);
}

bool CRegKey::SetValue(const WCHAR* name, DWORD reserved, DWORD type, const void* data,
                       DWORD sizeBytes) {
    return !Failed(
        RegSetValueExW(m_key, name, reserved, type, static_cast<const BYTE*>(data), sizeBytes),
        "RegSetValueExW", name);
}

bool CRegKey::DeleteValue(const WCHAR* name) {
    return !Failed(RegDeleteValueW(m_key, name), "RegDeleteValueW", name);
}

bool CRegKey::DeleteKey(const WCHAR* subKey) {
    // A null name becomes an empty string, so the call and the trace in Failed both get a real
    // string.
    const WCHAR* key = subKey == nullptr ? u"" : subKey;
    return !Failed(SHDeleteKeyW(m_key, key), "SHDeleteKeyW", key);
}

bool CRegKey::DeleteEmptyKey(const WCHAR* subKey) {
    const WCHAR* key = subKey == nullptr ? u"" : subKey;
    return !Failed(SHDeleteEmptyKeyW(m_key, key), "SHDeleteEmptyKeyW", key);
}

LONG CRegKey::EnumValue(DWORD index, WCHAR* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                        BYTE* data, DWORD* dataSizeBytes) {
    const LONG result =
        RegEnumValueW(m_key, index, name, nameLength, reserved, type, data, dataSizeBytes);
    // Stored without Failed, because ERROR_NO_MORE_ITEMS is the normal end of an enumeration and
    // should not be traced as an error. GetNames passes the other results to Failed itself.
    m_lastError = DWORD(result);
    return result;
}

LONG CRegKey::EnumKey(DWORD index, WCHAR* name, DWORD* nameLength, DWORD* reserved, WCHAR* keyClass,
                      DWORD* classLength, FILETIME* lastWriteTime) {
    const LONG result = RegEnumKeyExW(m_key, index, name, nameLength, reserved, keyClass,
                                      classLength, lastWriteTime);
    m_lastError = DWORD(result);
    return result;
}

bool CRegKey::GetValueNames(IVorIndexValueCollection** names) {
    return GetNames(true, names);
}

bool CRegKey::GetSubKeyNames(IVorIndexValueCollection** names) {
    return GetNames(false, names);
}

bool CRegKey::GetNames(bool values, IVorIndexValueCollection** names) {
    if (names == nullptr) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    *names = nullptr;
    IVorIndexValueCollection* collection = CreateIndexValueCollection();
    if (collection == nullptr) {
        m_lastError = ERROR_OUTOFMEMORY;
        TraceError(Source(), "GetNames: no collection");
        return false;
    }
    DWORD subKeys = 0;
    DWORD longestSubKey = 0;
    DWORD valueCount = 0;
    DWORD longestValue = 0;
    bool done =
        !Failed(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subKeys, &longestSubKey,
                                 nullptr, &valueCount, &longestValue, nullptr, nullptr, nullptr),
                "RegQueryInfoKeyW", u"");
    if (done) {
        const DWORD count = values ? valueCount : subKeys;
        // RegQueryInfoKeyW reports lengths without the terminator, hence one more: a longest name
        // of 5 characters needs room for 6.
        const DWORD room = (values ? longestValue : longestSubKey) + 1;
        WCHAR* name = new (std::nothrow) WCHAR[room];
        if (name == nullptr) {
            m_lastError = ERROR_OUTOFMEMORY;
            TraceError(Source(), "GetNames: no memory for a name");
            done = false;
        }
        for (DWORD index = 0; done && index < count; ++index) {
            // The enumeration overwrites length with the length of the name it found, so it has to
            // be set to the full room again in each round.
            DWORD length = room;
            const LONG result =
                values ? EnumValue(index, name, &length, nullptr, nullptr, nullptr, nullptr)
                       : EnumKey(index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (result == ERROR_NO_MORE_ITEMS) {
                // done stays true here, so a list cut short by removals still counts as a success.
                break;  // names removed meanwhile
            }
            if (Failed(result, values ? "RegEnumValueW" : "RegEnumKeyExW", u"")) {
                done = false;
            } else if (!collection->AppendStringW(name)) {
                m_lastError = ERROR_OUTOFMEMORY;
                done = false;
            }
        }
        delete[] name;
    }
    if (!done) {
        // On failure the partly filled collection is given back here, and the caller's pointer
        // remains null.
        collection->Release();
        return false;
    }
    // Wipes out an ERROR_NO_MORE_ITEMS that the loop may have left behind. The collection's
    // reference then passes to the caller.
    m_lastError = ERROR_SUCCESS;
    *names = collection;
    return true;
}

}  // namespace vxLib
