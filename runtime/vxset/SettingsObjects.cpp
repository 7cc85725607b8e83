#include "runtime/vxset/SettingsObjects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/text/CString.h"
#include "platform/text/CaseMap.h"
#include "runtime/settingsd/AccessRules.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxset {

namespace {

// A string value is its UTF-16LE units and a terminating zero, as the
// registry keeps it.
std::vector<BYTE> StringBytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (const char16_t unit : text) {
        bytes.push_back(BYTE(unit));
        bytes.push_back(BYTE(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The text up to its first zero; an odd trailing byte is not a unit.
std::u16string TextOf(const std::vector<BYTE>& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = char16_t(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

std::vector<BYTE> LittleEndian(uint64_t value, size_t sizeBytes) {
    std::vector<BYTE> bytes(sizeBytes);
    for (size_t i = 0; i < sizeBytes; ++i) {
        bytes[i] = BYTE(value >> (8 * i));
    }
    return bytes;
}

uint64_t FromLittleEndian(const std::vector<BYTE>& bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

// Text or bytes into a caller's buffer: the capacity goes in (terminator
// included for text), the length without terminator comes back; a missing or
// short buffer gets VXSET_E_BUFFERTOOSMALL with the length needed. An empty
// value needs no buffer.
template <class C>
HRESULT CopyOut(const C* data, size_t length, bool terminate, C* buffer, DWORD* lengthInOut) {
    if (!lengthInOut) {
        return VOR_E_INVALIDARG;
    }
    const size_t needed = length + (terminate ? 1 : 0);
    if (length == 0) {
        if (buffer && terminate && *lengthInOut > 0) {
            buffer[0] = 0;
        }
        *lengthInOut = 0;
        return VOR_S_OK;
    }
    if (!buffer || *lengthInOut < needed) {
        *lengthInOut = DWORD(length);
        return VXSET_E_BUFFERTOOSMALL;
    }
    std::copy(data, data + length, buffer);
    if (terminate) {
        buffer[length] = 0;
    }
    *lengthInOut = DWORD(length);
    return VOR_S_OK;
}

std::u16string_view NameOf(const WCHAR* name) {
    return std::u16string_view(name);
}

// Subscriptions of the process: each holds its callback until Unsubscribe,
// whichever manager object made it, and counts as a live object so that the
// module stays loaded while the client may still call into it.
class CSubscription final : public IVorBaseImpl {
public:
    ISettingsChangeCallback* callback = nullptr;
    ~CSubscription() override {
        if (callback) {
            callback->Release();
        }
    }
};

struct SubscriptionTable {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<CSubscription>> byCookie;
};

SubscriptionTable& Subscriptions() {
    // Never destroyed: a delivery may run while the process exits.
    static SubscriptionTable* table = new SubscriptionTable;
    return *table;
}

// One daemon backend for every manager object of the process, so that a key
// from one manager object may be put through another.
std::shared_ptr<CSettingsBackend> ProcessDaemonBackend() {
    static std::mutex* lock = new std::mutex;
    static auto* shared = new std::shared_ptr<CDaemonBackend>;
    std::shared_ptr<vxsettings::CSettingsClient> client = vxsettings::DefaultSettingsClient();
    std::lock_guard guard(*lock);
    // A child of fork() has a client of its own.
    if (!*shared || &(*shared)->Client() != client.get()) {
        *shared = std::make_shared<CDaemonBackend>(std::move(client));
    }
    return *shared;
}

// body(), or VOR_E_OUTOFMEMORY when an allocation inside it fails: no
// exception leaves an operation of the module's objects.
template <class F>
HRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return VOR_E_OUTOFMEMORY;
    } catch (const CResultException&) {
        return VOR_E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT ResultOfWin32(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return VOR_S_OK;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_KEY_DELETED:
            return VXSET_E_NOTFOUND;
        case ERROR_ACCESS_DENIED:
            return VOR_E_ACCESSDENIED;
        case ERROR_INVALID_PARAMETER:
            return VOR_E_INVALIDARG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return VOR_E_OUTOFMEMORY;
        default:
            // The caller still finds the store's own code.
            SetLastError(error);
            return VOR_E_WIN32;
    }
}

// ---------------------------------------------------------------------------
// Lists

HRESULT CVxSettingsList::QueryInterface(REFIID iid, void** out) {
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase) {
        answer = static_cast<ISettingsList*>(this);
    } else if (iid == IID_ISettingsKeyNameList) {
        answer = static_cast<ISettingsKeyNameList*>(this);
    } else if (iid == IID_ISettingsValueNameList) {
        answer = static_cast<ISettingsValueNameList*>(this);
    }
    return AnswerQuery(out, answer);
}

HRESULT CVxSettingsList::GetCount(DWORD* count) {
    if (!count) {
        return VOR_E_INVALIDARG;
    }
    *count = DWORD(m_items.size());
    return VOR_S_OK;
}

HRESULT CVxSettingsList::GetItemName(DWORD index, WCHAR* buffer, DWORD* lengthChars) {
    if (index >= m_items.size()) {
        return VXSET_E_NOTFOUND;
    }
    const std::u16string& name = m_items[index].first;
    return CopyOut(name.data(), name.size(), true, buffer, lengthChars);
}

HRESULT CVxSettingsList::GetItem(DWORD index, IVorString** name) {
    return GetItem(index, name, nullptr);
}

HRESULT CVxSettingsList::GetItem(DWORD index, IVorString** name, DWORD* valueType) {
    return Guarded([&]() -> HRESULT {
        if (!name) {
            return VOR_E_INVALIDARG;
        }
        *name = nullptr;
        if (index >= m_items.size()) {
            return VXSET_E_NOTFOUND;
        }
        *name = vxLib::CreateStringFromWide(m_items[index].first.c_str());
        if (!*name) {
            return VOR_E_OUTOFMEMORY;
        }
        if (valueType) {
            *valueType = m_items[index].second;
        }
        return VOR_S_OK;
    });
}

// ---------------------------------------------------------------------------
// Keys

HRESULT CVxSettingsKey::QueryInterface(REFIID iid, void** out) {
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_CVxSettingsKey) {
        answer = static_cast<ISettingsKey*>(this);
    } else if (iid == IID_ISettingsKeyValues) {
        answer = static_cast<ISettingsKeyValues*>(this);
    } else if (iid == IID_ISettingsKeyQword) {
        answer = static_cast<ISettingsKeyQword*>(this);
    }
    return AnswerQuery(out, answer);
}

void CVxSettingsKey::Attach(std::shared_ptr<CSettingsBackend> backend, KeyId key,
                            std::u16string path) {
    m_backend = std::move(backend);
    m_key = key;
    m_path = std::move(path);
}

CVxSettingsKey::Pending* CVxSettingsKey::FindPending(std::u16string_view name) {
    for (Pending& change : m_pending) {
        if (EqualsNoCase(change.name, name)) {
            return &change;
        }
    }
    return nullptr;
}

HRESULT CVxSettingsKey::Read(const WCHAR* name, vxstore::Value* value) {
    if (!name) {
        return VOR_E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    if (const Pending* change = FindPending(NameOf(name))) {
        if (!change->value) {
            return VXSET_E_NOTFOUND;
        }
        *value = *change->value;
        return VOR_S_OK;
    }
    return ResultOfWin32(m_backend->QueryValue(m_key, NameOf(name), value));
}

HRESULT CVxSettingsKey::Write(const WCHAR* name, DWORD type, std::vector<BYTE> data) {
    if (!name) {
        return VOR_E_INVALIDARG;
    }
    const std::u16string_view view = NameOf(name);
    if (view.size() > vxstore::kMaxValueNameUnits || data.size() > vxstore::kMaxValueSizeBytes) {
        return VOR_E_INVALIDARG;
    }
    vxstore::Value value{std::u16string(view), type, std::move(data)};
    std::lock_guard guard(m_lock);
    if (Pending* change = FindPending(view)) {
        change->value = std::move(value);
        return VOR_S_OK;
    }
    m_pending.push_back(Pending{std::u16string(view), std::move(value)});
    return VOR_S_OK;
}

HRESULT CVxSettingsKey::GetDword(const WCHAR* name, DWORD* value) {
    return Guarded([&]() -> HRESULT {
        if (!value) {
            return VOR_E_INVALIDARG;
        }
        vxstore::Value stored;
        if (const HRESULT hr = Read(name, &stored); hr != VOR_S_OK) {
            return hr;
        }
        if (stored.type != VXSET_TYPE_DWORD || stored.data.size() != 4) {
            return VXSET_E_WRONGTYPE;
        }
        *value = DWORD(FromLittleEndian(stored.data));
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsKey::PutDword(const WCHAR* name, DWORD value) {
    return Guarded(
        [&]() -> HRESULT { return Write(name, VXSET_TYPE_DWORD, LittleEndian(value, 4)); });
}

HRESULT CVxSettingsKey::GetString(const WCHAR* name, WCHAR* buffer, DWORD* lengthChars) {
    return Guarded([&]() -> HRESULT {
        if (!lengthChars) {
            return VOR_E_INVALIDARG;
        }
        vxstore::Value stored;
        if (const HRESULT hr = Read(name, &stored); hr != VOR_S_OK) {
            return hr;
        }
        if (stored.type != VXSET_TYPE_STRING) {
            return VXSET_E_WRONGTYPE;
        }
        const std::u16string text = TextOf(stored.data);
        return CopyOut(text.data(), text.size(), true, buffer, lengthChars);
    });
}

HRESULT CVxSettingsKey::PutString(const WCHAR* name, const WCHAR* text) {
    return Guarded([&]() -> HRESULT {
        if (!text) {
            return VOR_E_INVALIDARG;
        }
        return Write(name, VXSET_TYPE_STRING, StringBytes(text));
    });
}

HRESULT CVxSettingsKey::GetBinary(const WCHAR* name, BYTE* buffer, DWORD* sizeBytes) {
    return Guarded([&]() -> HRESULT {
        if (!sizeBytes) {
            return VOR_E_INVALIDARG;
        }
        vxstore::Value stored;
        if (const HRESULT hr = Read(name, &stored); hr != VOR_S_OK) {
            return hr;
        }
        // A quad word is eight bytes too, and some callers keep theirs as bytes.
        if (stored.type != VXSET_TYPE_BINARY && stored.type != VXSET_TYPE_QWORD) {
            return VXSET_E_WRONGTYPE;
        }
        return CopyOut(stored.data.data(), stored.data.size(), false, buffer, sizeBytes);
    });
}

HRESULT CVxSettingsKey::PutBinary(const WCHAR* name, const BYTE* data, DWORD sizeBytes) {
    return Guarded([&]() -> HRESULT {
        if (!data && sizeBytes != 0) {
            return VOR_E_INVALIDARG;
        }
        if (sizeBytes > vxstore::kMaxValueSizeBytes) {
            return VOR_E_INVALIDARG;
        }
        return Write(name, VXSET_TYPE_BINARY, std::vector<BYTE>(data, data + sizeBytes));
    });
}

HRESULT CVxSettingsKey::DeleteValue(const WCHAR* name) {
    return Guarded([&]() -> HRESULT {
        if (!name) {
            return VOR_E_INVALIDARG;
        }
        const std::u16string_view view = NameOf(name);
        std::lock_guard guard(m_lock);
        if (Pending* change = FindPending(view)) {
            const bool stored = change->value.has_value();
            change->value.reset();
            // Deleting what only this key object wrote is still a success.
            if (stored) {
                return VOR_S_OK;
            }
        } else {
            m_pending.push_back(Pending{std::u16string(view), std::nullopt});
        }
        vxstore::Value existing;
        const DWORD error = m_backend->QueryValue(m_key, view, &existing);
        return error == ERROR_SUCCESS ? VOR_S_OK : ResultOfWin32(error);
    });
}

HRESULT CVxSettingsKey::EnumValues(ISettingsList** list) {
    return Guarded([&]() -> HRESULT {
        if (!list) {
            return VOR_E_INVALIDARG;
        }
        *list = nullptr;
        vxLib::CVorPtr<CVxSettingsList> made;
        if (const HRESULT hr = CreateModuleObject(&made); FAILED(hr)) {
            return hr;
        }
        std::lock_guard guard(m_lock);
        // The store's values in their order, as this key object changed them, then
        // the values only this key object has.
        std::vector<bool> listed(m_pending.size(), false);
        for (DWORD index = 0;; ++index) {
            vxstore::Value value;
            const DWORD error = m_backend->EnumValue(m_key, index, &value);
            if (error == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (error != ERROR_SUCCESS) {
                return ResultOfWin32(error);
            }
            const Pending* change = FindPending(value.name);
            if (!change) {
                made->m_items.emplace_back(std::move(value.name), value.type);
                continue;
            }
            listed[size_t(change - m_pending.data())] = true;
            if (change->value) {
                made->m_items.emplace_back(std::move(value.name), change->value->type);
            }
        }
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (!listed[i] && m_pending[i].value) {
                made->m_items.emplace_back(m_pending[i].name, m_pending[i].value->type);
            }
        }
        *list = made.Detach();
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsKey::GetStringA(const char* name, char* buffer, DWORD* lengthChars) {
    return Guarded([&]() -> HRESULT {
        if (!name || !lengthChars) {
            return VOR_E_INVALIDARG;
        }
        CStringW wideName;
        if (!ConvertAnsiToWide(name, wideName)) {
            return VOR_E_INVALIDARG;
        }
        vxstore::Value stored;
        if (const HRESULT hr = Read(wideName.GetString(), &stored); hr != VOR_S_OK) {
            return hr;
        }
        if (stored.type != VXSET_TYPE_STRING) {
            return VXSET_E_WRONGTYPE;
        }
        CStringA text;
        if (!ConvertWideToAnsi(TextOf(stored.data), text)) {
            return VXSET_E_WRONGTYPE;
        }
        return CopyOut(text.GetString(), size_t(text.GetLength()), true, buffer, lengthChars);
    });
}

HRESULT CVxSettingsKey::PutStringA(const char* name, const char* text) {
    return Guarded([&]() -> HRESULT {
        if (!name || !text) {
            return VOR_E_INVALIDARG;
        }
        CStringW wideName;
        CStringW wideText;
        if (!ConvertAnsiToWide(name, wideName) || !ConvertAnsiToWide(text, wideText)) {
            return VOR_E_INVALIDARG;
        }
        return PutString(wideName.GetString(), wideText.GetString());
    });
}

HRESULT CVxSettingsKey::GetValue(const WCHAR* name, IVorBase** value) {
    return Guarded([&]() -> HRESULT {
        if (!value) {
            return VOR_E_INVALIDARG;
        }
        *value = nullptr;
        vxstore::Value stored;
        if (const HRESULT hr = Read(name, &stored); hr != VOR_S_OK) {
            return hr;
        }
        if (stored.type == VXSET_TYPE_STRING) {
            *value = vxLib::CreateStringFromWide(TextOf(stored.data).c_str());
            return *value ? VOR_S_OK : VOR_E_OUTOFMEMORY;
        }
        if (stored.type != VXSET_TYPE_BINARY) {
            return VXSET_E_WRONGTYPE;
        }
        IVorMemory* blob = nullptr;
        if (const HRESULT hr = GetBlob(name, &blob); hr != VOR_S_OK) {
            return hr;
        }
        *value = blob;
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsKey::PutValue(const WCHAR* name, IVorBase* value) {
    return Guarded([&]() -> HRESULT {
        if (!value) {
            return VOR_E_INVALIDARG;
        }
        IVorString* text = nullptr;
        if (SUCCEEDED(value->QueryInterface(IID_IVorString, reinterpret_cast<void**>(&text)))) {
            const WCHAR* wide = text->GetWide();
            const HRESULT hr = PutString(name, wide ? wide : u"");
            text->Release();
            return hr;
        }
        IVorMemory* blob = nullptr;
        if (SUCCEEDED(value->QueryInterface(IID_IVorMemory, reinterpret_cast<void**>(&blob)))) {
            const HRESULT hr = PutBlob(name, blob);
            blob->Release();
            return hr;
        }
        return VXSET_E_WRONGTYPE;
    });
}

HRESULT CVxSettingsKey::GetBlob(const WCHAR* name, IVorMemory** blob) {
    return Guarded([&]() -> HRESULT {
        if (!blob) {
            return VOR_E_INVALIDARG;
        }
        *blob = nullptr;
        vxstore::Value stored;
        if (const HRESULT hr = Read(name, &stored); hr != VOR_S_OK) {
            return hr;
        }
        if (stored.type != VXSET_TYPE_BINARY) {
            return VXSET_E_WRONGTYPE;
        }
        IVorBase* object = vxLib::CreateMemoryObject();
        if (!object) {
            return VOR_E_OUTOFMEMORY;
        }
        IVorMemory* memory = nullptr;
        const HRESULT hr =
            object->QueryInterface(IID_IVorMemory, reinterpret_cast<void**>(&memory));
        object->Release();
        if (FAILED(hr)) {
            return hr;
        }
        if (!stored.data.empty() &&
            !memory->SetData(stored.data.data(), DWORD(stored.data.size()))) {
            memory->Release();
            return VOR_E_OUTOFMEMORY;
        }
        *blob = memory;
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsKey::PutBlob(const WCHAR* name, IVorMemory* blob) {
    return Guarded([&]() -> HRESULT {
        if (!blob) {
            return VOR_E_INVALIDARG;
        }
        return PutBinary(name, static_cast<const BYTE*>(blob->GetData()), blob->GetSize());
    });
}

HRESULT CVxSettingsKey::GetQword(const WCHAR* name, ULONGLONG* value) {
    return Guarded([&]() -> HRESULT {
        if (!value) {
            return VOR_E_INVALIDARG;
        }
        vxstore::Value stored;
        if (const HRESULT hr = Read(name, &stored); hr != VOR_S_OK) {
            return hr;
        }
        // Eight bytes written as bytes are a quad word too.
        if ((stored.type != VXSET_TYPE_QWORD && stored.type != VXSET_TYPE_BINARY) ||
            stored.data.size() != 8) {
            return VXSET_E_WRONGTYPE;
        }
        *value = FromLittleEndian(stored.data);
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsKey::PutQword(const WCHAR* name, DWORD low, DWORD high) {
    return Guarded([&]() -> HRESULT {
        return Write(name, VXSET_TYPE_QWORD, LittleEndian(uint64_t(high) << 32 | low, 8));
    });
}

DWORD CVxSettingsKey::Apply(const Pending& change) {
    if (!change.value) {
        const DWORD error = m_backend->DeleteValue(m_key, change.name);
        // Already gone is what the delete wanted.
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    return m_backend->SetValue(m_key, change.name, change.value->type, change.value->data);
}

HRESULT CVxSettingsKey::Put(bool silent) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard guard(m_lock);
        size_t applied = 0;
        for (; applied < m_pending.size(); ++applied) {
            DWORD error = Apply(m_pending[applied]);
            if (error == ERROR_KEY_DELETED) {
                // The key was deleted under this object: a put stores it again
                // rather than losing the values.
                KeyId again = 0;
                error = m_backend->CreateKey(m_path, &again);
                if (error == ERROR_SUCCESS) {
                    m_key = again;
                    error = Apply(m_pending[applied]);
                }
            }
            if (error != ERROR_SUCCESS) {
                // What was stored is stored; the rest stays pending for a retry.
                m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(applied));
                return ResultOfWin32(error);
            }
        }
        m_pending.clear();
        if (silent) {
            return VOR_S_OK;
        }
        DWORD error = m_backend->NotifyKey(m_key);
        if (error == ERROR_KEY_DELETED) {
            // An empty key put after its deletion exists again.
            KeyId again = 0;
            error = m_backend->CreateKey(m_path, &again);
            if (error == ERROR_SUCCESS) {
                m_key = again;
                error = m_backend->NotifyKey(m_key);
            }
        }
        return ResultOfWin32(error);
    });
}

// ---------------------------------------------------------------------------
// The manager

CVxSettingsManager::CVxSettingsManager(bool fileBacked) : m_fileBacked(fileBacked) {}

HRESULT CVxSettingsManager::QueryInterface(REFIID iid, void** out) {
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_ISettingsManager) {
        answer = static_cast<ISettingsManager*>(this);
    } else if (iid == IID_ISettingsManagerPutEx) {
        answer = static_cast<ISettingsManagerPutEx*>(this);
    } else if (iid == IID_ISettingsManagerDeleteEx) {
        answer = static_cast<ISettingsManagerDeleteEx*>(this);
    } else if (iid == IID_ISettingsExport) {
        answer = static_cast<ISettingsExport*>(this);
    } else if (iid == IID_ISettingsEvents && !m_fileBacked) {
        // A file of the caller's own changes only through the caller.
        answer = static_cast<ISettingsEvents*>(this);
    }
    return AnswerQuery(out, answer);
}

std::shared_ptr<CSettingsBackend> CVxSettingsManager::Backend() {
    std::lock_guard guard(m_lock);
    if (!m_backend && !m_fileBacked) {
        m_backend = ProcessDaemonBackend();
    }
    return m_backend;
}

HRESULT CVxSettingsManager::MakeKey(const WCHAR* path, bool create, ISettingsKey** key) {
    if (!path || !key) {
        return VOR_E_INVALIDARG;
    }
    *key = nullptr;
    const std::shared_ptr<CSettingsBackend> backend = Backend();
    if (!backend) {
        return VXSET_E_NOTFOUND;
    }
    KeyId id = 0;
    const DWORD error = create ? backend->CreateKey(path, &id) : backend->OpenKey(path, &id);
    if (error != ERROR_SUCCESS) {
        return ResultOfWin32(error);
    }
    vxLib::CVorPtr<CVxSettingsKey> made;
    if (const HRESULT hr = CreateModuleObject(&made); FAILED(hr)) {
        return hr;
    }
    made->Attach(backend, id, path);
    *key = made.Detach();
    return VOR_S_OK;
}

HRESULT CVxSettingsManager::CreateKey(const WCHAR* path, ISettingsKey** key) {
    return Guarded([&]() -> HRESULT { return MakeKey(path, true, key); });
}

HRESULT CVxSettingsManager::GetKey(const WCHAR* path, ISettingsKey** key) {
    return Guarded([&]() -> HRESULT { return MakeKey(path, false, key); });
}

HRESULT CVxSettingsManager::PutKey(ISettingsKey* key) {
    return PutKeyEx(key, false);
}

HRESULT CVxSettingsManager::PutKeyEx(ISettingsKey* key, bool silent) {
    return Guarded([&]() -> HRESULT {
        if (!key) {
            return VOR_E_INVALIDARG;
        }
        CVxSettingsKey* own = nullptr;
        if (FAILED(key->QueryInterface(IID_CVxSettingsKey, reinterpret_cast<void**>(&own)))) {
            return VOR_E_INVALIDARG;
        }
        // A key of another store (another file, or the daemon's) is not put here.
        const HRESULT hr = own->Backend() == Backend() ? own->Put(silent) : VOR_E_INVALIDARG;
        static_cast<ISettingsKey*>(own)->Release();
        return hr;
    });
}

HRESULT CVxSettingsManager::EnumSubKeys(const WCHAR* path, ISettingsList** list) {
    return Guarded([&]() -> HRESULT {
        if (!path || !list) {
            return VOR_E_INVALIDARG;
        }
        *list = nullptr;
        const std::shared_ptr<CSettingsBackend> backend = Backend();
        if (!backend) {
            return VXSET_E_NOTFOUND;
        }
        KeyId key = 0;
        if (const DWORD error = backend->OpenKey(path, &key)) {
            return ResultOfWin32(error);
        }
        vxLib::CVorPtr<CVxSettingsList> made;
        if (const HRESULT hr = CreateModuleObject(&made); FAILED(hr)) {
            return hr;
        }
        for (DWORD index = 0;; ++index) {
            std::u16string name;
            const DWORD error = backend->EnumKey(key, index, &name);
            if (error == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (error != ERROR_SUCCESS) {
                return ResultOfWin32(error);
            }
            made->m_items.emplace_back(std::move(name), 0);
        }
        *list = made.Detach();
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsManager::DeleteKey(const WCHAR* path) {
    return DeleteKeyEx(path, false);
}

HRESULT CVxSettingsManager::DeleteKeyEx(const WCHAR* path, bool silent) {
    return Guarded([&]() -> HRESULT {
        if (!path) {
            return VOR_E_INVALIDARG;
        }
        const std::shared_ptr<CSettingsBackend> backend = Backend();
        if (!backend) {
            return VXSET_E_NOTFOUND;
        }
        // The root holds every key of the store; it is never deleted by path.
        std::vector<std::u16string_view> names;
        if (const DWORD error = vxstore::SplitKeyPath(path, &names)) {
            return ResultOfWin32(error);
        }
        if (names.empty()) {
            return VOR_E_INVALIDARG;
        }
        return ResultOfWin32(backend->DeleteKey(path, !silent));
    });
}

HRESULT CVxSettingsManager::OpenFile(const WCHAR* path, DWORD mode, DWORD) {
    return Guarded([&]() -> HRESULT {
        if (!m_fileBacked) {
            return VOR_E_NOTIMPL;
        }
        if (!path || (mode != VXSET_FILE_OPEN && mode != VXSET_FILE_CREATE)) {
            return VOR_E_INVALIDARG;
        }
        const HostPathResult host = WindowsPathToHost(path);
        if (!host.Ok()) {
            return ResultOfWin32(host.error);
        }
        struct stat info {};
        const bool exists = stat(host.hostPath.c_str(), &info) == 0;
        if (exists && !S_ISREG(info.st_mode)) {
            return VOR_E_ACCESSDENIED;
        }
        // Opening never makes a file; creating keeps one that is there.
        if (!exists && mode == VXSET_FILE_OPEN) {
            return VXSET_E_NOTFOUND;
        }
        std::unique_ptr<vxstore::CStore> store;
        if (const DWORD error = vxstore::CStore::Open(host.hostPath, {}, &store)) {
            return ResultOfWin32(error);
        }
        std::lock_guard guard(m_lock);
        m_backend = std::make_shared<CFileBackend>(std::move(store));
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsManager::SaveFile() {
    return Guarded([&]() -> HRESULT {
        if (!m_fileBacked) {
            return VOR_E_NOTIMPL;
        }
        // Every put is committed to the file when it returns; saving asks only
        // that a file is open.
        return Backend() ? VOR_S_OK : VXSET_E_NOTFOUND;
    });
}

HRESULT CVxSettingsManager::Subscribe(const WCHAR* path, DWORD, DWORD,
                                      ISettingsChangeCallback* callback, DWORD, DWORD* cookie) {
    return Guarded([&]() -> HRESULT {
        if (m_fileBacked) {
            return VOR_E_NOTIMPL;
        }
        if (!path || !callback || !cookie) {
            return VOR_E_INVALIDARG;
        }
        *cookie = 0;
        CSubscription* made = nullptr;
        if (const HRESULT hr = CreateModuleObject(&made); FAILED(hr)) {
            return hr;
        }
        callback->AddRef();
        made->callback = callback;
        std::shared_ptr<CSubscription> subscription(made,
                                                    [](CSubscription* s) { s->InternalRelease(); });
        auto* daemon = static_cast<CDaemonBackend*>(Backend().get());
        SubscriptionTable& table = Subscriptions();
        // Held by the table so that a change arriving before Subscribe returns
        // finds its callback.
        std::lock_guard guard(table.lock);
        DWORD clientCookie = 0;
        const DWORD error = daemon->Client().Subscribe(
            vxsettings::Hive::Settings, path, 0,
            [subscription](vxsettings::Hive, const std::u16string& keyPath) {
                subscription->callback->OnSettingsChanged(keyPath.c_str());
            },
            &clientCookie);
        if (error != ERROR_SUCCESS) {
            return ResultOfWin32(error);
        }
        try {
            table.byCookie[clientCookie] = subscription;
        } catch (const std::bad_alloc&) {
            // Not kept here, the subscription could never be ended.
            daemon->Client().Unsubscribe(clientCookie);
            return VOR_E_OUTOFMEMORY;
        }
        *cookie = clientCookie;
        return VOR_S_OK;
    });
}

HRESULT CVxSettingsManager::Unsubscribe(DWORD cookie) {
    return Guarded([&]() -> HRESULT {
        if (m_fileBacked) {
            return VOR_E_NOTIMPL;
        }
        if (cookie == 0) {
            return VOR_S_OK;
        }
        // Found before the subscription leaves the table, so that nothing can
        // fail between the two.
        const std::shared_ptr<CSettingsBackend> backend = Backend();
        auto* daemon = static_cast<CDaemonBackend*>(backend.get());
        SubscriptionTable& table = Subscriptions();
        std::shared_ptr<CSubscription> subscription;
        {
            std::lock_guard guard(table.lock);
            const auto found = table.byCookie.find(cookie);
            if (found == table.byCookie.end()) {
                return VXSET_E_NOTFOUND;
            }
            subscription = std::move(found->second);
            table.byCookie.erase(found);
        }
        // Returns once a delivery of this subscription in progress has ended.
        return ResultOfWin32(daemon->Client().Unsubscribe(cookie));
    });
}

namespace {

bool Unreadable(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND ||
           error == ERROR_KEY_DELETED;
}

// Copies the key at path of the source, and everything below it, to the same
// path of the export store.
DWORD CopyTree(CSettingsBackend& source, const std::u16string& path, vxstore::CStore& target,
               size_t depth) {
    if (depth > vxstore::kMaxKeyDepth) {
        return ERROR_SUCCESS;
    }
    KeyId from = 0;
    if (const DWORD error = source.OpenKey(path, &from)) {
        return Unreadable(error) ? ERROR_SUCCESS : error;
    }
    KeyId to = 0;
    if (const DWORD error = target.CreateKey(vxstore::kRootKey, path, false, &to, nullptr)) {
        return error;
    }
    vxsettingsd::FoldedPath names;
    vxsettingsd::FoldPath(path, &names);
    for (DWORD index = 0;; ++index) {
        vxstore::Value listed;
        const DWORD error = source.EnumValue(from, index, &listed);
        if (error == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (error) {
            return Unreadable(error) ? ERROR_SUCCESS : error;
        }
        // A password or key must not leave the store in a file meant to be
        // handed on, even when the caller may read it.
        if (vxsettingsd::IsSecretValue(vxsettings::Hive::Settings, names, ToUpper(listed.name))) {
            continue;
        }
        vxstore::Value value;
        if (const DWORD read = source.QueryValue(from, listed.name, &value)) {
            if (Unreadable(read)) {
                continue;
            }
            return read;
        }
        if (const DWORD written = target.SetValue(to, listed.name, value.type, value.data)) {
            return written;
        }
    }
    std::vector<std::u16string> subKeys;
    for (DWORD index = 0;; ++index) {
        std::u16string name;
        const DWORD error = source.EnumKey(from, index, &name);
        if (error == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (error) {
            return Unreadable(error) ? ERROR_SUCCESS : error;
        }
        subKeys.push_back(std::move(name));
    }
    for (const std::u16string& name : subKeys) {
        const std::u16string below = path.empty() ? name : path + u"\\" + name;
        if (const DWORD error = CopyTree(source, below, target, depth + 1)) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

HRESULT CVxSettingsManager::ExportTree(const WCHAR* path, const WCHAR* filePath) {
    return Guarded([&]() -> HRESULT {
        if (!path || !filePath) {
            return VOR_E_INVALIDARG;
        }
        const std::shared_ptr<CSettingsBackend> backend = Backend();
        if (!backend) {
            return VXSET_E_NOTFOUND;
        }
        const HostPathResult host = WindowsPathToHost(filePath);
        if (!host.Ok()) {
            return ResultOfWin32(host.error);
        }
        struct stat info {};
        if (lstat(host.hostPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            return VOR_E_ACCESSDENIED;
        }
        // Made beside the file and renamed over it only when whole: a failed
        // export leaves no half file where the export is looked for.
        const std::string partial = host.hostPath + ".partial";
        unlink(partial.c_str());
        std::unique_ptr<vxstore::CStore> store;
        DWORD error = vxstore::CStore::Open(partial, {}, &store);
        if (!error) {
            error = CopyTree(*backend, std::u16string(path), *store, 0);
            store.reset();
        }
        if (!error && rename(partial.c_str(), host.hostPath.c_str()) != 0) {
            error = Win32FromErrno(errno);
        }
        if (error) {
            store.reset();
            unlink(partial.c_str());
            return ResultOfWin32(error);
        }
        return VOR_S_OK;
    });
}

}  // namespace vxset
