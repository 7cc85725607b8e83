/*
 * Gives access to settings held either by the runtime's settings manager or by a settings file.
 * Init or OpenFileStore chooses the source, closing whatever was open before; OpenKey then holds
 * one key, the value methods work on that key, and PutKey hands it back to the manager.
 * EnumSubKeys and DeleteKey take a path and need only the manager. Calls made too early return
 * VXSETTINGS_E_NOTOPEN, or E_POINTER from the enumerations. Most manager failures pass through one
 * helper that traces them and maps the code for the caller.
 */
#include "include/SettingsUtils.h"

#include <new>

#include "include/CatchConvention.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("SettingsUtils");
constexpr const WCHAR* kSourceFile = u"..\\include\\SettingsUtils";

// The library's expansion of %TOKEN% placeholders.
bool LibraryExpandPath(const WCHAR* path, std::u16string& expanded) {
    CStringW out;
    if (vxLib::ExpandPath(path, out) != 1) {
        return false;
    }
    expanded.assign(out.GetString(), size_t(out.GetLength()));
    return true;
}

bool IsEmpty(const WCHAR* text) {
    return !text || !*text;
}

// A manager failure as this accessor returns it, traced.
HRESULT Translate(HRESULT code, const char* operation, const WCHAR* name) {
    // The trace carries the manager's own code while the caller gets the mapped one, so the two
    // can differ for the same failure.
    HRESULT hr = FactoryResultToHResult(code);
    TraceError(kTrace, u"%S(%s) failed: 0x%08X", operation, name, uint32_t(code));
    return hr;
}

}  // namespace

// Close also saves an open file store, but its result is lost here. A caller that must know
// whether the save worked has to call Close itself.
CSettingsUtils::~CSettingsUtils() {
    Close();
}

HRESULT CSettingsUtils::Init() {
    Close();
    ISettingsManager* manager = nullptr;
    HRESULT hr = m_managerLoader.Acquire(&manager);
    if (FAILED(hr)) {
        return Translate(hr, "Init", u"vxSet.dll");
    }
    if (!manager) {
        // Success without an object is no manager.
        TraceError(kTrace, u"Init: no settings manager");
        return E_POINTER;
    }
    m_manager.Attach(manager);
    m_initialized = true;
    return S_OK;
}

// Opens or creates a settings file in an existing folder and makes it the manager for all later
// calls. The earlier source is closed before the arguments are checked, so even a call refused
// with E_INVALIDARG ends it.
HRESULT CSettingsUtils::OpenFileStore(const WCHAR* folder, const WCHAR* fileName, bool create) {
    Close();
    if (IsEmpty(folder) || IsEmpty(fileName)) {
        return E_INVALIDARG;
    }
    std::u16string expanded;
    try {
        if (!LibraryExpandPath(folder, expanded)) {
            TraceError(kTrace, u"OpenFileStore: cannot expand %s", folder);
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The folder is not created here: a missing one, or a path that names a file, gives
    // E_ACCESSDENIED.
    DWORD attributes = GetFileAttributesW(expanded.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        TraceError(kTrace, u"OpenFileStore: no folder %s", expanded.c_str());
        return E_ACCESSDENIED;
    }
    try {
        m_filePath = expanded;
        // An empty expansion has no attributes and was refused above, so back() has a character to
        // look at. "C:\Data" gains a backslash before the file name, while "C:\" keeps the one it
        // has.
        if (m_filePath.back() != u'\\') {
            m_filePath.push_back(u'\\');
        }
        m_filePath.append(fileName);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    vxLib::CVorPtr<ISettingsManager> store;
    HRESULT hr = CreateRuntimeModuleObject(kRuntimeModuleSettings, CLSID_VxSettingsFile,
                                           IID_ISettingsManager, 0, GetObjectManager(),
                                           reinterpret_cast<void**>(&store));
    if (FAILED(hr)) {
        return Translate(hr, "OpenFileStore", m_filePath.c_str());
    }
    if (!store) {
        return E_POINTER;
    }
    hr = store->OpenFile(m_filePath.c_str(), create ? VXSET_FILE_CREATE : VXSET_FILE_OPEN, 0);
    if (FAILED(hr)) {
        return Translate(hr, "OpenFile", m_filePath.c_str());
    }
    // The members are set only once the file is open, so a failed open leaves no manager behind.
    // Both point to the same object: m_manager serves the ordinary calls, and m_fileStore marks
    // that Close has a file to save.
    m_fileStore = store;
    m_manager = store;
    m_initialized = true;
    return S_OK;
}

HRESULT CSettingsUtils::OpenKey(const WCHAR* path, bool create) {
    if (!path) {
        return E_INVALIDARG;
    }
    if (!m_manager) {
        return VXSETTINGS_E_NOTOPEN;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // Forgetting the path makes a create request for a non-empty path ask the manager again
        // instead of reusing the held key.
        if (create) {
            m_keyPath.clear();
        }
        // Opening the same path again, in whatever letter case, keeps the held key object together
        // with values set on it but not yet put. The test needs m_key as well, because m_keyPath
        // is recorded before GetKey and stays set when that fails.
        if (m_key && EqualsNoCase(m_keyPath, path)) {
            return S_OK;
        }
        m_keyPath = path;
        m_key.Release();
        HRESULT hr = m_manager->GetKey(path, &m_key);
        if (SUCCEEDED(hr) && m_key) {
            return S_OK;
        }
        if (SUCCEEDED(hr)) {
            return E_POINTER;
        }
        // Only a missing key leads to creation; another failure, such as a refused access, is
        // returned even in create mode.
        if (hr != VXSET_E_NOTFOUND || !create) {
            return Translate(hr, "GetKey", path);
        }
        hr = m_manager->CreateKey(path, &m_key);
        if (FAILED(hr)) {
            return Translate(hr, "CreateKey", path);
        }
        if (!m_key) {
            return E_POINTER;
        }
        m_manager->PutKey(m_key);
        return S_OK;
    });
}

// The path stays recorded, but with no key held the next OpenKey fetches a new object from the
// manager. Values set and not yet put are not handed over here.
void CSettingsUtils::ReleaseKey() {
    m_key.Release();
}

// Saves the file store while it is still held, then lets go of key and manager. A failed save is
// reported but does not stop the rest, so the accessor is closed either way. A second call finds
// nothing to save and returns S_OK.
HRESULT CSettingsUtils::Close() {
    HRESULT result = S_OK;
    if (m_fileStore) {
        HRESULT hr = m_fileStore->SaveFile();
        if (FAILED(hr)) {
            TraceError(kTrace, u"SaveFile(%s) failed: 0x%08X", m_filePath.c_str(), uint32_t(hr));
            result = FactoryResultToHResult(hr);
        }
        m_fileStore.Release();
    }
    m_key.Release();
    m_manager.Release();
    m_keyPath.clear();
    return result;
}

// Reads refuse only a null name, whereas the setters and DeleteValue refuse an empty one too.
HRESULT CSettingsUtils::GetDword(const WCHAR* name, DWORD& value) {
    if (!name) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    HRESULT hr = m_key->GetDword(name, &value);
    return FAILED(hr) ? Translate(hr, "GetDword", name) : S_OK;
}

// Any non-zero number counts as true, so a stored 2 reads as true here but is an error in
// CSettingsSession. A failed read leaves value false.
HRESULT CSettingsUtils::GetBool(const WCHAR* name, bool& value) {
    value = false;
    DWORD number = 0;
    HRESULT hr = GetDword(name, number);
    if (SUCCEEDED(hr)) {
        value = number != 0;
    }
    return hr;
}

HRESULT CSettingsUtils::GetString(const WCHAR* name, std::u16string& value) {
    value.clear();
    if (!name) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // The first call passes no buffer and only asks for the length. Success at this point
        // means that there was nothing to copy, so value stays empty.
        DWORD length = 0;
        HRESULT hr = m_key->GetString(name, nullptr, &length);
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
        if (hr != VXSET_E_BUFFERTOOSMALL) {
            return Translate(hr, "GetString", name);
        }
        // One unit is added to the reported length: 5 gives a buffer and a capacity of 6. If the
        // stored text outgrows that between the two calls, the second one fails and value is
        // cleared.
        value.assign(size_t(length) + 1, u'\0');
        DWORD capacity = length + 1;
        hr = m_key->GetString(name, value.data(), &capacity);
        if (FAILED(hr)) {
            value.clear();
            return Translate(hr, "GetString", name);
        }
        // Cuts the spare units off at the first terminator, so text after an embedded null
        // character is dropped.
        value.resize(std::char_traits<WCHAR>::length(value.c_str()));
        return S_OK;
    });
}

HRESULT CSettingsUtils::GetQword(const WCHAR* name, ULONGLONG& value) {
    if (!name) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    // 64-bit values go through a separate interface of the key; a key that does not offer it gives
    // E_POINTER.
    vxLib::CVorPtr<ISettingsKeyQword> qword;
    if (!vxLib::QueryInto(m_key.Get(), IID_ISettingsKeyQword, qword)) {
        return E_POINTER;
    }
    HRESULT hr = qword->GetQword(name, &value);
    return FAILED(hr) ? Translate(hr, "GetQword", name) : S_OK;
}

HRESULT CSettingsUtils::SetDword(const WCHAR* name, DWORD value) {
    if (IsEmpty(name)) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    HRESULT hr = m_key->PutDword(name, value);
    return FAILED(hr) ? Translate(hr, "PutDword", name) : S_OK;
}

HRESULT CSettingsUtils::SetBool(const WCHAR* name, bool value) {
    return SetDword(name, value ? 1 : 0);
}

// Unlike SetCString, this leaves no trace on failure. Empty text may be stored, but a null pointer
// is refused.
HRESULT CSettingsUtils::SetString(const WCHAR* name, const WCHAR* value) {
    if (IsEmpty(name) || !value) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    return FactoryResultToHResult(m_key->PutString(name, value));
}

HRESULT CSettingsUtils::SetCString(const WCHAR* name, const std::u16string& value) {
    if (IsEmpty(name)) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    // PutString gets no length, so text after an embedded null character is not stored.
    HRESULT hr = m_key->PutString(name, value.c_str());
    return FAILED(hr) ? Translate(hr, "PutString", name) : S_OK;
}

HRESULT CSettingsUtils::SetBinary(const WCHAR* name, const BYTE* data, DWORD sizeBytes) {
    if (IsEmpty(name) || !data) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    HRESULT hr = m_key->PutBinary(name, data, sizeBytes);
    return FAILED(hr) ? Translate(hr, "PutBinary", name) : S_OK;
}

HRESULT CSettingsUtils::SetQword(const WCHAR* name, ULONGLONG value) {
    if (IsEmpty(name)) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    vxLib::CVorPtr<ISettingsKeyQword> qword;
    if (!vxLib::QueryInto(m_key.Get(), IID_ISettingsKeyQword, qword)) {
        return E_POINTER;
    }
    // The low half goes first: 0x0000000100000002 is passed as 2, then 1.
    HRESULT hr = qword->PutQword(name, DWORD(value), DWORD(value >> 32));
    return FAILED(hr) ? Translate(hr, "PutQword", name) : S_OK;
}

// Skips the write only when the read succeeded and the number matches. An absent value is
// therefore written even if value is 0, the same as the initial stored. The flag changed is set to
// true but never to false, so one flag, cleared by the caller, can gather the outcome of several
// calls before a single PutKey.
HRESULT CSettingsUtils::SetDwordIfChanged(const WCHAR* name, DWORD value, bool& changed) {
    DWORD stored = 0;
    HRESULT hr = GetDword(name, stored);
    if (SUCCEEDED(hr) && stored == value) {
        return hr;
    }
    hr = SetDword(name, value);
    if (SUCCEEDED(hr)) {
        changed = true;
    }
    return hr;
}

HRESULT CSettingsUtils::DeleteValue(const WCHAR* name) {
    if (IsEmpty(name)) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    HRESULT hr = m_key->DeleteValue(name);
    return FAILED(hr) ? Translate(hr, "DeleteValue", name) : S_OK;
}

HRESULT CSettingsUtils::PutKey(bool notify) {
    if (!m_manager || !m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    vxLib::CVorPtr<ISettingsManagerPutEx> putEx;
    // The extended call takes the opposite sense, so notify false is passed as true. A manager
    // without that interface gets the plain PutKey, and notify then has no effect.
    HRESULT hr = vxLib::QueryInto(m_manager.Get(), IID_ISettingsManagerPutEx, putEx)
                     ? putEx->PutKeyEx(m_key, !notify)
                     : m_manager->PutKey(m_key);
    return FAILED(hr) ? Translate(hr, "PutKey", m_keyPath.c_str()) : S_OK;
}

HRESULT CSettingsUtils::DeleteKey(const WCHAR* path, bool notify) {
    if (!path) {
        return E_INVALIDARG;
    }
    if (!m_manager) {
        return VXSETTINGS_E_NOTOPEN;
    }
    vxLib::CVorPtr<ISettingsManagerDeleteEx> deleteEx;
    // The flag is inverted and the plain call used as a fallback just as in PutKey.
    HRESULT hr = vxLib::QueryInto(m_manager.Get(), IID_ISettingsManagerDeleteEx, deleteEx)
                     ? deleteEx->DeleteKeyEx(path, !notify)
                     : m_manager->DeleteKey(path);
    return FAILED(hr) ? Translate(hr, "DeleteKey", path) : S_OK;
}

// Serves both enumerations: withTypes selects the list interface and the vector that is filled, so
// the caller must pass that vector and may leave the other null. A failure partway leaves the
// entries gathered so far in it.
HRESULT CSettingsUtils::EnumNames(ISettingsList* list, bool withTypes,
                                  std::vector<std::u16string>* names,
                                  std::vector<std::pair<std::u16string, DWORD>>* values) {
    DWORD count = 0;
    HRESULT hr = list->GetCount(&count);
    if (FAILED(hr)) {
        return Translate(hr, "GetCount", u"");
    }
    vxLib::CVorPtr<ISettingsKeyNameList> keyNames;
    vxLib::CVorPtr<ISettingsValueNameList> valueNames;
    bool offered = withTypes ? vxLib::QueryInto(list, IID_ISettingsValueNameList, valueNames)
                             : vxLib::QueryInto(list, IID_ISettingsKeyNameList, keyNames);
    if (!offered) {
        return E_NOINTERFACE;
    }
    for (DWORD index = 0; index < count; ++index) {
        vxLib::CVorPtr<IVorString> name;
        DWORD type = 0;
        hr = withTypes ? valueNames->GetItem(index, &name, &type) : keyNames->GetItem(index, &name);
        if (FAILED(hr)) {
            return Translate(hr, "GetItem", u"");
        }
        // An item without a name object is skipped, so the result can be shorter than count; one
        // whose text is null is kept as an empty name.
        if (!name) {
            continue;
        }
        const WCHAR* text = name->GetWide();
        if (withTypes) {
            values->emplace_back(text ? text : u"", type);
        } else {
            names->emplace_back(text ? text : u"");
        }
    }
    return S_OK;
}

HRESULT CSettingsUtils::EnumSubKeys(const WCHAR* path, std::vector<std::u16string>& names) {
    names.clear();
    if (IsEmpty(path)) {
        return E_INVALIDARG;
    }
    if (!m_manager) {
        return E_POINTER;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        vxLib::CVorPtr<ISettingsList> list;
        HRESULT hr = m_manager->EnumSubKeys(path, &list);
        if (FAILED(hr)) {
            return Translate(hr, "EnumSubKeys", path);
        }
        return list ? EnumNames(list, false, &names, nullptr) : E_POINTER;
    });
}

// Lists the names and types held by the open key, so OpenKey must come first, unlike EnumSubKeys.
HRESULT CSettingsUtils::EnumValues(std::vector<std::pair<std::u16string, DWORD>>& values) {
    values.clear();
    if (!m_manager || !m_key) {
        return E_POINTER;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        vxLib::CVorPtr<ISettingsList> list;
        HRESULT hr = m_key->EnumValues(&list);
        if (FAILED(hr)) {
            return Translate(hr, "EnumValues", m_keyPath.c_str());
        }
        return list ? EnumNames(list, true, nullptr, &values) : E_POINTER;
    });
}

// The open key's value-object interface after the argument checks of a read
// (name not null) or a write (name not empty, an object given).
HRESULT CSettingsUtils::KeyValues(const WCHAR* name, bool write, const void* object,
                                  vxLib::CVorPtr<ISettingsKeyValues>& values) {
    // The conditional binds more loosely than the || inside it: a write checks both name and
    // object, a read only tests name for null.
    if (write ? IsEmpty(name) || !object : !name) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return VXSETTINGS_E_NOTOPEN;
    }
    return vxLib::QueryInto(m_key.Get(), IID_ISettingsKeyValues, values) ? S_OK : E_POINTER;
}

// A fetched object replaces (and releases) the one held.
template <class T>
static void Replace(T*& held, T* fetched) {
    // The caller's pointer must be null or hold a reference of its own, since whatever it points
    // to is released here.
    if (held) {
        held->Release();
    }
    held = fetched;
}

HRESULT CSettingsUtils::GetValueObject(const WCHAR* name, IVorBase*& value) {
    vxLib::CVorPtr<ISettingsKeyValues> values;
    HRESULT hr = KeyValues(name, false, nullptr, values);
    IVorBase* fetched = nullptr;
    // A failure from KeyValues skips the fetch and is returned below untraced; only a failed fetch
    // is translated. The caller's old object is replaced after success alone, so it survives every
    // failure.
    if (SUCCEEDED(hr) && FAILED(hr = values->GetValue(name, &fetched))) {
        return Translate(hr, "GetValue", name);
    }
    if (FAILED(hr)) {
        return hr;
    }
    Replace(value, fetched);
    return S_OK;
}

HRESULT CSettingsUtils::GetBlobObject(const WCHAR* name, IVorMemory*& blob) {
    vxLib::CVorPtr<ISettingsKeyValues> values;
    HRESULT hr = KeyValues(name, false, nullptr, values);
    IVorMemory* fetched = nullptr;
    if (SUCCEEDED(hr) && FAILED(hr = values->GetBlob(name, &fetched))) {
        return Translate(hr, "GetBlob", name);
    }
    if (FAILED(hr)) {
        return hr;
    }
    Replace(blob, fetched);
    return S_OK;
}

// A null value is refused, so this cannot be used to clear an entry; DeleteValue does that.
HRESULT CSettingsUtils::SetValueObject(const WCHAR* name, IVorBase* value) {
    vxLib::CVorPtr<ISettingsKeyValues> values;
    HRESULT hr = KeyValues(name, true, value, values);
    if (SUCCEEDED(hr) && FAILED(hr = values->PutValue(name, value))) {
        return Translate(hr, "PutValue", name);
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CSettingsUtils::SetBlobObject(const WCHAR* name, IVorMemory* blob) {
    vxLib::CVorPtr<ISettingsKeyValues> values;
    HRESULT hr = KeyValues(name, true, blob, values);
    if (SUCCEEDED(hr) && FAILED(hr = values->PutBlob(name, blob))) {
        return Translate(hr, "PutBlob", name);
    }
    return FAILED(hr) ? hr : S_OK;
}
