/*
 * Answers which module file serves an object id. The table of ids and stored paths is filled
 * lazily: the first lookup reads the settings store and then the registry, and a lookup that
 * misses reads both again before it gives up. Paths stay in the table as they were stored and are
 * expanded on each request. One recursive lock covers the table from lookup until the caller's
 * copy is made. The free functions at the end forward to whichever repository is installed, the
 * built-in one by default.
 */
#include "vxlib/Source/vxVorObjectRepository.h"

#include <new>

#include "include/CatchConvention.h"
#include "platform/error/LastError.h"
#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxLib {

namespace {

const TraceSource kTrace = RegisterTraceSource("vxVorObjectRepository");
constexpr const WCHAR* kSourceFile = u"..\\Source\\vxVorObjectRepository";
constexpr const WCHAR* kSettingsIdsPath = u"VxClient\\OBJID";
constexpr const WCHAR* kModuleValue = u"InProc32";
// Room for the text of one id with its terminator: a GUID in braces takes 38 characters, 39 with
// the null.
constexpr DWORD kIdNameChars = 40;

// The key handle closed on every way out.
class CKeyHandle {
public:
    ~CKeyHandle() {
        if (m_key) {
            RegCloseKey(m_key);
        }
    }
    // Lets the object stand as the output argument of a Win32 open call. A handle already held is
    // not closed here, so use one object for one open.
    HKEY* operator&() { return &m_key; }
    operator HKEY() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// The string value "InProc32" of an open registry key.
bool ReadModuleValue(HKEY key, std::u16string& path) {
    DWORD type = 0;
    DWORD sizeBytes = 0;
    // With no buffer this call yields just the type and the size in bytes, so a value that is not
    // text is turned away before anything is allocated.
    if (RegQueryValueExW(key, kModuleValue, nullptr, &type, nullptr, &sizeBytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // Registry text may be stored without its terminator, so one zero character is added: 10
    // stored bytes give 5 + 1 characters, and the second query can fill only the first 5.
    std::u16string text(sizeBytes / sizeof(WCHAR) + 1, u'\0');
    if (RegQueryValueExW(key, kModuleValue, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &sizeBytes) != ERROR_SUCCESS) {
        return false;
    }
    // Cuts at the first null, which drops both a stored terminator and the spare character.
    text.resize(std::char_traits<WCHAR>::length(text.c_str()));
    path.swap(text);
    return !path.empty();
}

// The built-in repository and the hook that points to the one in use.
CVorObjectRepository g_builtInRepository;
// Not owned: a replacement must outlive its use here.
IVorObjectRepository* g_repository = &g_builtInRepository;

}  // namespace

CVorObjectRepository::~CVorObjectRepository() = default;

HRESULT CVorObjectRepository::AcquireSettingsManager(CSettingsManagerRef& loader,
                                                     ISettingsManager** out) {
    return loader.Acquire(out);
}

bool CVorObjectRepository::GetRegistryKeyRoot(std::u16string& keyRoot) {
    const WCHAR* root = CIsolation::GetKeyRoot();
    // Without an isolation root the registry source fails, and the table then rests on the
    // settings store alone.
    if (!root) {
        return false;
    }
    keyRoot = root;
    return true;
}

bool CVorObjectRepository::ExpandModulePath(const std::u16string& stored,
                                            std::u16string& expanded) {
    CStringW out;
    // Only a result of 1 counts as an expanded path; any other value is a failure.
    if (ExpandPath(stored.c_str(), out) != 1) {
        return false;
    }
    expanded.assign(out.GetString(), size_t(out.GetLength()));
    return true;
}

bool CVorObjectRepository::IsKnown(REFCLSID objectId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // False can also mean that neither source could be read, not just that the id is absent.
    return Lookup(objectId) != nullptr;
}

bool CVorObjectRepository::GetModulePath(REFCLSID objectId, std::u16string& modulePath) {
    // Held until modulePath is filled, because the stored path is a pointer into m_table and a
    // miss on another thread would clear the table.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const std::u16string* stored = Lookup(objectId);
    if (!stored) {
        return false;
    }
    try {
        if (!ExpandModulePath(*stored, modulePath)) {
            TraceError(kTrace, u"cannot expand the module path %s", stored->c_str());
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The caller must hold m_lock. The result points into m_table and is good only until the next
// reload.
const std::u16string* CVorObjectRepository::Lookup(REFCLSID objectId) {
    if (!EnsureLoaded()) {
        return nullptr;
    }
    auto found = m_table.find(objectId);
    if (found != m_table.end()) {
        return &found->second;
    }
    // A miss reads both sources again, so ids installed since are found.
    m_loaded = false;
    // The reload clears the table, so the old iterator is dead and the search starts afresh. Ids
    // removed from both sources since the last read disappear here too.
    if (EnsureLoaded()) {
        found = m_table.find(objectId);
        if (found != m_table.end()) {
            return &found->second;
        }
    }
    TraceError(kTrace, u"object id %s is not registered", GuidToString(objectId).c_str());
    return nullptr;
}

bool CVorObjectRepository::EnsureLoaded() {
    if (m_loaded) {
        return true;
    }
    // ReadRegistry skips ids that are already present, so entries left from an earlier load would
    // hide a changed registry path.
    m_table.clear();
    // The settings store must be read first, since the first source to name an id keeps it. Each
    // result has its own variable so that success here does not skip the registry.
    bool settingsRead = ReadSettingsStore();
    bool registryRead = ReadRegistry();
    // One readable source is enough. If both fail, the flag stays false and the next lookup tries
    // again.
    m_loaded = settingsRead || registryRead;
    return m_loaded;
}

bool CVorObjectRepository::ReadSettingsStore() {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        // Declared before the interface pointers, so it is destroyed after them.
        CSettingsManagerRef loader;
        CVorPtr<ISettingsManager> manager;
        HRESULT hr = AcquireSettingsManager(loader, &manager);
        if (FAILED(hr) || !manager) {
            TraceError(kTrace, u"no settings manager: 0x%08X", uint32_t(hr));
            return false;
        }
        CVorPtr<ISettingsList> list;
        hr = manager->EnumSubKeys(kSettingsIdsPath, &list);
        if (FAILED(hr) || !list) {
            TraceError(kTrace, u"EnumSubKeys(%s) failed: 0x%08X", kSettingsIdsPath, uint32_t(hr));
            return false;
        }
        DWORD count = 0;
        hr = list->GetCount(&count);
        if (FAILED(hr)) {
            TraceError(kTrace, u"GetCount failed: 0x%08X", uint32_t(hr));
            // A failed count is handled as an empty list, and the store still counts as read.
            count = 0;
        }
        for (DWORD index = 0; index < count; ++index) {
            WCHAR name[kIdNameChars] = {};
            // Capacity going in, so it is set again for each item.
            DWORD length = kIdNameChars;
            hr = list->GetItemName(index, name, &length);
            if (FAILED(hr)) {
                TraceError(kTrace, u"GetItemName(%lu) failed: 0x%08X", index, uint32_t(hr));
                // A bad entry costs only itself; the loop goes on with the next one, here and in
                // the checks below.
                continue;
            }
            std::optional<GUID> id = GuidFromString(name);
            if (!id) {
                TraceError(kTrace, u"not an object id: %s", name);
                continue;
            }
            std::u16string path = FormatW(u"%s\\%s", kSettingsIdsPath, name);
            CVorPtr<ISettingsKey> key;
            hr = manager->GetKey(path.c_str(), &key);
            if (FAILED(hr) || !key) {
                TraceError(kTrace, u"GetKey(%s) failed: 0x%08X", path.c_str(), uint32_t(hr));
                continue;
            }
            WCHAR module[MAX_PATH] = {};
            DWORD moduleChars = MAX_PATH;
            hr = key->GetString(kModuleValue, module, &moduleChars);
            if (FAILED(hr)) {
                TraceError(kTrace, u"GetString(%s) failed: 0x%08X", path.c_str(), uint32_t(hr));
                continue;
            }
            m_table[*id] = module;
        }
        return true;
    });
}

bool CVorObjectRepository::ReadRegistry() {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        std::u16string keyRoot;
        if (!GetRegistryKeyRoot(keyRoot)) {
            TraceError(kTrace, u"no isolation key");
            return false;
        }
        std::u16string idsPath = keyRoot + u"\\OBJID";
        CKeyHandle ids;
        LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, idsPath.c_str(), 0, KEY_READ, &ids);
        if (status != ERROR_SUCCESS) {
            TraceError(kTrace, u"RegOpenKeyEx(%s) failed: %lu", idsPath.c_str(), DWORD(status));
            return false;
        }
        DWORD subKeys = 0;
        DWORD longestName = 0;
        status = RegQueryInfoKeyW(ids, nullptr, nullptr, nullptr, &subKeys, &longestName, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            TraceError(kTrace, u"RegQueryInfoKey(%s) failed: %lu", idsPath.c_str(), DWORD(status));
            return false;
        }
        // The reported longest name leaves out the terminator: a longest name of 38 characters
        // needs a buffer of 39.
        std::u16string name(size_t(longestName) + 1, u'\0');
        for (DWORD index = 0; index < subKeys; ++index) {
            // RegEnumKeyExW takes the capacity here and returns the length without the null. Were
            // it not reset, a short name would shrink the room for the next.
            DWORD nameChars = longestName + 1;
            status = RegEnumKeyExW(ids, index, name.data(), &nameChars, nullptr, nullptr, nullptr,
                                   nullptr);
            if (status != ERROR_SUCCESS) {
                TraceError(kTrace, u"RegEnumKeyEx(%lu) failed: %lu", index, DWORD(status));
                continue;
            }
            std::u16string_view keyName(name.data(), nameChars);
            std::optional<GUID> id = GuidFromString(keyName);
            if (!id) {
                continue;
            }
            if (m_table.count(*id)) {
                continue;  // the settings store's path wins
            }
            // Scoped to one pass of the loop, so each subkey is closed before the next is opened.
            CKeyHandle idKey;
            std::u16string subKey(keyName);
            if (RegOpenKeyExW(ids, subKey.c_str(), 0, KEY_READ, &idKey) != ERROR_SUCCESS) {
                TraceError(kTrace, u"cannot open %s", subKey.c_str());
                continue;
            }
            std::u16string module;
            if (!ReadModuleValue(idKey, module)) {
                TraceError(kTrace, u"no %s under %s", kModuleValue, subKey.c_str());
                continue;
            }
            m_table.emplace(*id, std::move(module));
        }
        return true;
    });
}

void SetObjectRepository(IVorObjectRepository* repository) {
    // Null brings back the built-in repository, so the hook is never left empty.
    g_repository = repository ? repository : &g_builtInRepository;
}

bool RepositoryIsKnown(REFCLSID objectId) {
    // Copied once, so that the check and the call use the same pointer.
    IVorObjectRepository* repository = g_repository;
    if (!repository) {
        TraceError(kTrace, u"no object repository");
        return false;
    }
    return repository->IsKnown(objectId);
}

bool RepositoryGetModulePath(REFCLSID objectId, std::u16string& modulePath) {
    IVorObjectRepository* repository = g_repository;
    if (!repository) {
        TraceError(kTrace, u"no object repository");
        return false;
    }
    return repository->GetModulePath(objectId, modulePath);
}

}  // namespace vxLib
