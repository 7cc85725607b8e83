#include "vxlib/Runtime/vxObjectManager.h"

#include <new>
#include <string>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/modules/Modules.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorInstanceFactory.h"

namespace vxLib {

namespace {

const TraceSource kTrace = RegisterTraceSource("vxObjectManager");

// A new load reference on a module the caller names by handle: its file
// loaded again gives the same handle.
bool ReferenceModule(HMODULE module) {
    WCHAR path[MAX_PATH] = {};
    DWORD chars = GetModuleFileNameW(module, path, MAX_PATH);
    if (chars == 0 || chars >= MAX_PATH) {
        return false;
    }
    HMODULE loaded = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loaded != module) {
        if (loaded) {
            FreeLibrary(loaded);
        }
        return false;
    }
    return true;
}

}  // namespace

CObjectManager::~CObjectManager() {
    // Modules still listed stay loaded: this may run on the way back from the
    // last object's ReleaseModuleHold, inside that module's code.
}

HRESULT CObjectManager::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    if (iid != IID_IVorBase) {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IVorObjectManager*>(this);
    return VOR_S_OK;
}

ULONG CObjectManager::AddRef() {
    return ULONG(++m_refCount);
}

ULONG CObjectManager::Release() {
    LONG count = --m_refCount;
    if (count == 0) {
        delete this;
    }
    return ULONG(count);
}

HRESULT CObjectManager::AddModuleHold(HMODULE module) {
    if (!module) {
        return VOR_E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_modules.find(module);
    if (found == m_modules.end()) {
        if (!ReferenceModule(module)) {
            TraceError(kTrace, u"AddModuleHold: not a loaded module");
            return VOR_E_INVALIDARG;
        }
        Module record;
        record.getObjectCount =
            reinterpret_cast<PFN_GetObjectCount>(GetProcAddress(module, "GetObjectCount"));
        found = m_modules.emplace(module, record).first;
    }
    ++found->second.holds;
    return VOR_S_OK;
}

void CObjectManager::ReleaseModuleHold(HMODULE module) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_modules.find(module);
    if (found == m_modules.end() || found->second.holds == 0) {
        TraceError(kTrace, u"ReleaseModuleHold without a hold");
        return;
    }
    --found->second.holds;
}

size_t CObjectManager::FreeUnusedModules() {
    std::vector<HMODULE> unused;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_modules.begin(); it != m_modules.end();) {
            const Module& record = it->second;
            bool idle =
                record.holds == 0 && (!record.getObjectCount || record.getObjectCount() == 0);
            if (!idle) {
                ++it;
                continue;
            }
            unused.push_back(it->first);
            it = m_modules.erase(it);
        }
    }
    for (HMODULE module : unused) {
        FreeLibrary(module);
    }
    return unused.size();
}

LONG CObjectManager::GetModuleHolds(HMODULE module) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_modules.find(module);
    return found == m_modules.end() ? 0 : found->second.holds;
}

bool CObjectManager::IsObjectAvailable(REFCLSID objectId) {
    IVorInstanceFactory* factory = GetInstanceFactory();
    return factory ? factory->IsClassAvailable(objectId) : RepositoryIsKnown(objectId);
}

HRESULT CObjectManager::CreateObject(REFCLSID objectId, REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    // Classes registered in the process (the library's own among them) first;
    // an id only the repository knows is created from its module, with holds.
    IVorInstanceFactory* factory = GetInstanceFactory();
    if (factory && factory->IsClassRegistered(objectId)) {
        return factory->CreateInstance(objectId, iid, out);
    }
    try {
        std::u16string modulePath;
        if (!RepositoryGetModulePath(objectId, modulePath)) {
            TraceError(kTrace, u"unknown object id %s", GuidToString(objectId).c_str());
            return VOR_E_INVALIDARG;
        }
        return CreateObjectFromModule(modulePath.c_str(), objectId, iid, VOR_CREATE_DEFAULT_FLAGS,
                                      out);
    } catch (const std::bad_alloc&) {
        return VOR_E_OUTOFMEMORY;
    }
}

HRESULT CObjectManager::CreateObjectFromModule(const WCHAR* modulePath, REFCLSID objectId,
                                               REFIID iid, DWORD /*flags*/, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (!modulePath) {
        return VOR_E_INVALIDARG;
    }
    if (std::char_traits<WCHAR>::length(modulePath) >= MAX_PATH) {
        return VOR_E_PATHTOOLONG;
    }
    // This load reference lasts for the creation; the new object's hold keeps
    // the module loaded after it.
    HMODULE module = LoadLibraryExW(modulePath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        TraceError(kTrace, u"cannot load %s: %lu", modulePath, GetLastError());
        return VOR_E_NOTFOUND;
    }
    auto getFactory = reinterpret_cast<PFN_GetFactory>(GetProcAddress(module, "GetFactory"));
    auto getObjectCount =
        reinterpret_cast<PFN_GetObjectCount>(GetProcAddress(module, "GetObjectCount"));
    if (!getFactory || !getObjectCount) {
        TraceError(kTrace, u"%s lacks GetFactory or GetObjectCount", modulePath);
        FreeLibrary(module);
        return VOR_E_NOENTRY;
    }
    IVorFactory* factory = nullptr;
    HRESULT hr = getFactory(objectId, &factory);
    if (SUCCEEDED(hr) && !factory) {
        hr = VOR_E_NOINTERFACE;  // success without a factory created nothing
    }
    if (SUCCEEDED(hr)) {
        // The modules' factories answer in the form with an owner.
        hr = static_cast<IVorFactory2*>(factory)->CreateInstance(iid, out, this);
    }
    if (factory) {
        factory->Release();
    }
    FreeLibrary(module);
    return hr;
}

HRESULT CObjectManager::CreateObjectFromModuleNoFlags(const WCHAR* modulePath, REFCLSID objectId,
                                                      REFIID iid, void** out) {
    return CreateObjectFromModule(modulePath, objectId, iid, 0, out);
}

IVorObjectManager* CreateObjectManager() {
    return new (std::nothrow) CObjectManager();
}

CObjectManager* InstallObjectManager() {
    static std::mutex lock;
    // Holds a reference of its own, so that the comparison below never meets
    // the address of a freed manager that a new object has taken over.
    static CObjectManager* installed = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    IVorObjectManager* current = GetRuntimeObjectManager();
    if (current && current == installed) {
        return installed;
    }
    if (current) {
        return nullptr;
    }
    auto* manager = new (std::nothrow) CObjectManager();
    if (!manager) {
        return nullptr;
    }
    SetRuntimeObjectManager(manager);
    if (installed) {
        installed->Release();
    }
    installed = manager;  // keeps the creation reference
    return manager;
}

}  // namespace vxLib
