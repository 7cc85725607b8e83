/*
 * Keeps one node bank and one operations manager for the whole process and hands out counted
 * references to them. A getter fills an empty slot on first use unless that is switched off, and
 * the setters swap in another object. Building the manager needs the node bank, so
 * GetOperationsManager fetches that first. One mutex guards both slots and the switch.
 */
#include "service/core/ServiceObjects.h"

#include <mutex>

#include "include/VorBaseImpl.h"
#include "platform/trace/Trace.h"
#include "service/cache/VorNodeBank.h"
#include "service/core/CommandThread.h"
#include "service/fileops/FileFolderOperationsManager.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("ServiceObjects");

// Not recursive: a method that holds it must not call another method of CServiceObjects.
std::mutex g_lock;
IVorNodeBank* g_cache = nullptr;
IFileFolderOperationsManager* g_manager = nullptr;
bool g_createOnFirstUse = true;

template <class T>
void Replace(T*& slot, T* object) {
    // The new object gains its reference before the old one loses its own, so setting the same
    // object again cannot destroy it.
    if (object) {
        object->AddRef();
    }
    T* old = slot;
    slot = object;
    if (old) {
        old->Release();
    }
}

template <class T>
HRESULT HandOut(T* object, T** out) {
    *out = object;
    // Runs under g_lock, so a setter cannot release the object between reading the slot and
    // counting the caller's reference.
    object->AddRef();
    return S_OK;
}

}  // namespace

HRESULT CServiceObjects::GetNodeBank(IVorNodeBank** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    std::lock_guard guard(g_lock);
    if (!g_cache && !g_createOnFirstUse) {
        return E_FAIL;
    }
    if (!g_cache) {
        CVorNodeBank* cache = nullptr;
        const HRESULT hr = CreateModuleObject(&cache);
        if (FAILED(hr) || !cache) {
            TraceError(kTrace, u"No cache: 0x%08X", uint32_t(hr));
            return FAILED(hr) ? hr : E_FAIL;
        }
        // The slot takes over the reference from creation; HandOut adds the caller's.
        g_cache = cache;
    }
    return HandOut(g_cache, out);
}

HRESULT CServiceObjects::GetOperationsManager(IFileFolderOperationsManager** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    IVorNodeBank* cache = nullptr;
    // Called before g_lock is taken, since it locks the same mutex. Its failure matters only if a
    // manager must be made; an existing one is still handed out.
    const HRESULT cacheResult = GetNodeBank(&cache);
    std::lock_guard guard(g_lock);
    if (!g_manager && !g_createOnFirstUse) {
        if (cache) {
            cache->Release();
        }
        return E_FAIL;
    }
    if (!g_manager) {
        if (FAILED(cacheResult)) {
            // Nothing to release here, because a failed GetNodeBank leaves cache null.
            return cacheResult;
        }
        CFileFolderOperationsManager* manager = nullptr;
        const HRESULT hr = CreateModuleObject(&manager);
        if (FAILED(hr) || !manager) {
            cache->Release();
            TraceError(kTrace, u"No operations manager: 0x%08X", uint32_t(hr));
            return FAILED(hr) ? hr : E_FAIL;
        }
        manager->AttachCache(cache);
        manager->SetCommandPool(&GetCommandThreadPool());
        manager->SetCommandItemFactory(
            [](CFileFolderOperation* record, CFileFolderOperationsManager::VaultContext context) {
                return new CCommandThread(record, std::move(context));
            });
        // Stored only once cache, pool and factory are set, so no caller gets a half-prepared
        // manager.
        g_manager = manager;
    }
    if (cache) {
        cache->Release();
    }
    return HandOut(g_manager, out);
}

void CServiceObjects::SetNodeBank(IVorNodeBank* cache) {
    std::lock_guard guard(g_lock);
    Replace(g_cache, cache);
}

void CServiceObjects::SetOperationsManager(IFileFolderOperationsManager* manager) {
    std::lock_guard guard(g_lock);
    Replace(g_manager, manager);
}

void CServiceObjects::SetCreateOnFirstUse(bool create) {
    std::lock_guard guard(g_lock);
    // Affects empty slots only; objects already held are still handed out.
    g_createOnFirstUse = create;
}
