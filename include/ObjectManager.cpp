#include "include/ObjectManager.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "include/ModuleLoader.h"

namespace {

std::mutex g_cachedLock;
IVorObjectManager* g_cached = nullptr;

}  // namespace

IVorObjectManager* GetObjectManager() {
    std::lock_guard<std::mutex> guard(g_cachedLock);
    // Kept once found, with a reference of the module's own, so that a host
    // that replaces the runtime's manager cannot leave this one dangling;
    // asked again while the runtime has none yet.
    if (!g_cached) {
        g_cached = vxLib::AcquireRuntimeObjectManager();
    }
    return g_cached;
}

namespace objectmanager::testing {

void ForgetObjectManager() {
    IVorObjectManager* held = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_cachedLock);
        std::swap(held, g_cached);
    }
    // Released outside the lock: the last reference may run the manager's
    // destructor, which must not find this lock taken.
    if (held) {
        held->Release();
    }
}

}  // namespace objectmanager::testing

HRESULT CreateFactoryObject(const WCHAR* modulePath, REFCLSID objectId, REFIID iid, DWORD flags,
                            IVorObjectManager* manager, void** out) {
    if (!manager || !modulePath || !out) {
        return VOR_E_INVALIDARG;
    }
    if (*out) {
        static_cast<IVorBase*>(*out)->Release();
        *out = nullptr;
    }
    return manager->CreateObjectFromModule(modulePath, objectId, iid,
                                           flags | VOR_CREATE_DEFAULT_FLAGS, out);
}

HRESULT CreateRuntimeModuleObject(const WCHAR* moduleName, REFCLSID objectId, REFIID iid,
                                  DWORD flags, IVorObjectManager* manager, void** out) {
    if (!moduleName) {
        return VOR_E_INVALIDARG;
    }
    try {
        std::u16string path;
        if (!GetRuntimeFolder(path)) {
            return VOR_E_NOTFOUND;
        }
        path.push_back(u'\\');
        path.append(moduleName);
        if (path.size() >= MAX_PATH) {
            return VOR_E_PATHTOOLONG;
        }
        return CreateFactoryObject(path.c_str(), objectId, iid, flags, manager, out);
    } catch (const std::bad_alloc&) {
        return VOR_E_OUTOFMEMORY;
    }
}
