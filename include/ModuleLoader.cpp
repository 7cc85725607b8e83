/*
 * Loads modules by path or from the runtime folder and creates objects through the factory a
 * module exports. LoadFromRuntimeFolder gets the folder from the current query, builds the path
 * and calls Load, which must succeed before CreateObject has a factory function to call.
 * CSettingsManagerRef::Acquire goes the same way through one shared loader, made on first use
 * under g_settingsModuleLock, unless a replacement source is set. Once published, that loader is
 * not deleted, which lets Acquire use it after leaving the lock.
 */
#include "include/ModuleLoader.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/modules/Modules.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

// Counted in bytes, as the query counts: room for 261 characters of two bytes.
constexpr DWORD kOfferedRootBytes = 522;

// The runtime's own answer.
bool LibraryRuntimeRoot(WCHAR* buffer, DWORD* sizeBytes) {
    return sizeBytes && vxLib::GetRuntimeRootBuffer(buffer, *sizeBytes);
}

RuntimeRootQuery g_rootQuery = &LibraryRuntimeRoot;
CSettingsManagerRef::Source g_settingsSource = nullptr;

// vxSet.dll as this module loaded it, kept for the life of the process:
// every settings access goes through it, and a load per access is a search
// of the loaded modules under the loader's lock. A new runtime-folder query
// forgets it (the old one stays loaded: its objects may still be in use).
std::mutex g_settingsModuleLock;
// Raw pointers on purpose of lifetime: no destructor runs for them at process exit, so the library
// is not unloaded under objects still in use.
CModuleLoader* g_settingsModule = nullptr;
std::vector<CModuleLoader*>* g_forgottenSettingsModules = nullptr;

// The folder by the query's two-step protocol, into a buffer with extraChars
// to spare; the result codes of LoadFromRuntimeFolder.
HRESULT QueryRuntimeFolder(std::u16string& folder, size_t extraChars) {
    folder.assign(extraChars + kOfferedRootBytes / sizeof(WCHAR), u'\0');
    DWORD sizeBytes = kOfferedRootBytes;
    if (!g_rootQuery(folder.data(), &sizeBytes)) {
        // A size within what was offered means that the query itself failed; only a larger one
        // asks for a second try.
        if (sizeBytes <= kOfferedRootBytes) {
            return VOR_E_NOTFOUND;
        }
        // An odd byte count is rounded up and one more character stays zero: 601 bytes give 302
        // characters besides extraChars.
        folder.assign(extraChars + (sizeBytes + 1) / sizeof(WCHAR) + 1, u'\0');
        DWORD secondBytes = sizeBytes;
        if (!g_rootQuery(folder.data(), &secondBytes)) {
            return VOR_E_WIN32;
        }
    }
    // Cuts the zero padding off but keeps the capacity, so RuntimeModulePath can append the file
    // name in place.
    folder.resize(std::char_traits<WCHAR>::length(folder.c_str()));
    return VOR_S_OK;
}

}  // namespace

void SetRuntimeRootQuery(RuntimeRootQuery query) {
    g_rootQuery = query ? query : &LibraryRuntimeRoot;
    std::lock_guard lock(g_settingsModuleLock);
    if (!g_settingsModule) {
        return;
    }
    if (!g_forgottenSettingsModules) {
        g_forgottenSettingsModules = new std::vector<CModuleLoader*>();
    }
    // Moved aside, not deleted: the destructor would unload the library while an Acquire that
    // already left the lock may still be creating an object in it.
    g_forgottenSettingsModules->push_back(std::exchange(g_settingsModule, nullptr));
}

bool GetRuntimeFolder(std::u16string& folder) {
    try {
        if (QueryRuntimeFolder(folder, 0) != VOR_S_OK) {
            return false;
        }
        // "C:\rt\" becomes "C:\rt" and "C:\" becomes "C:", so a caller adds the backslash itself.
        // Text made of backslashes alone ends up empty and counts as unknown.
        while (!folder.empty() && folder.back() == u'\\') {
            folder.pop_back();
        }
        return !folder.empty();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

CModuleLoader::~CModuleLoader() {
    Unload();
}

HRESULT CModuleLoader::Load(const WCHAR* path) {
    // A loaded loader reports success whatever path is given, even null; Unload must come first to
    // switch modules.
    if (m_getFactory && m_getObjectCount) {
        return VOR_S_OK;
    }
    if (!path) {
        return VOR_E_INVALIDARG;
    }
    Unload();
    // With this flag the module's own dependencies are looked up from its folder, which calls for
    // a full path.
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        return VOR_E_NOTFOUND;
    }
    auto getFactory = reinterpret_cast<PFN_GetFactory>(GetProcAddress(module, "GetFactory"));
    auto getObjectCount =
        reinterpret_cast<PFN_GetObjectCount>(GetProcAddress(module, "GetObjectCount"));
    // Both exports are required, and the members are set only after this check, so a failed Load
    // leaves the loader unloaded.
    if (!getFactory || !getObjectCount) {
        FreeLibrary(module);
        return VOR_E_NOENTRY;
    }
    m_module = module;
    m_getFactory = getFactory;
    m_getObjectCount = getObjectCount;
    return VOR_S_OK;
}

HRESULT CModuleLoader::RuntimeModulePath(const WCHAR* fileName, std::u16string& path) {
    // fileName must not be null here; LoadFromRuntimeFolder checks it beforehand.
    std::u16string_view name(fileName);
    HRESULT hr = QueryRuntimeFolder(path, name.size());
    if (hr != VOR_S_OK) {
        return hr;
    }
    if (path.empty() || path.back() != u'\\') {
        path.push_back(u'\\');
    }
    path.append(name);
    return VOR_S_OK;
}

HRESULT CModuleLoader::LoadFromRuntimeFolder(const WCHAR* fileName) {
    if (!fileName) {
        return VOR_E_INVALIDARG;
    }
    try {
        std::u16string path;
        const HRESULT hr = RuntimeModulePath(fileName, path);
        return hr == VOR_S_OK ? Load(path.c_str()) : hr;
    } catch (const std::bad_alloc&) {
        return VOR_E_OUTOFMEMORY;
    }
}

HRESULT CModuleLoader::CreateObject(REFCLSID objectId, REFIID iid, void** out) {
    if (!out || !m_getFactory) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    IVorFactory* factory = nullptr;
    HRESULT hr = m_getFactory(objectId, &factory);
    if (SUCCEEDED(hr) && factory) {
        hr = factory->CreateInstance(iid, out);
    } else if (SUCCEEDED(hr)) {
        // A module that reports success without a factory created nothing.
        hr = VOR_E_NOINTERFACE;
    }
    // Released on failure too, in case the module handed out a factory along with an error code.
    if (factory) {
        factory->Release();
    }
    return hr;
}

// Objects created from the module should be gone by now: if this was the library's last reference,
// their code is unmapped. Clearing the pointers makes a second call harmless.
void CModuleLoader::Unload() {
    if (m_module) {
        FreeLibrary(m_module);
    }
    m_module = nullptr;
    m_getFactory = nullptr;
    m_getObjectCount = nullptr;
}

void CSettingsManagerRef::SetSource(Source source) {
    g_settingsSource = source;
}

// Works on the shared g_settingsModule and not on the loader state this object inherits, so
// IsLoaded() of this object is unaffected.
HRESULT CSettingsManagerRef::Acquire(ISettingsManager** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (g_settingsSource) {
        return g_settingsSource(out);
    }
    CModuleLoader* module = nullptr;
    {
        std::lock_guard lock(g_settingsModuleLock);
        if (!g_settingsModule) {
            auto* loaded = new (std::nothrow) CModuleLoader();
            if (!loaded) {
                return VOR_E_OUTOFMEMORY;
            }
            HRESULT hr = loaded->LoadFromRuntimeFolder(kRuntimeModuleSettings);
            // A failed load is not kept, so the next call tries again.
            if (FAILED(hr)) {
                delete loaded;
                return hr;
            }
            g_settingsModule = loaded;
        }
        module = g_settingsModule;
    }
    // Runs outside the lock, so the module's code is not entered with g_settingsModuleLock held.
    return module->CreateObject(CLSID_VxSettingsManager, IID_ISettingsManager,
                                reinterpret_cast<void**>(out));
}
