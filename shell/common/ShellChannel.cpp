/*
 * Creates IPC objects from a runtime module that is loaded on first need and then shared, and sets
 * their time limits before the caller receives them.
 */
#include "shell/common/ShellChannel.h"

#include <mutex>

#include "include/ModuleLoader.h"

HRESULT CreateBoundedIpc(IVorIpc** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    static std::mutex lock;
    static CModuleLoader* loader = new CModuleLoader();  // kept: objects outlive any owner here
    IVorIpc* ipc = nullptr;
    {
        std::lock_guard guard(lock);
        // A failed load is tried again by the next call.
        HRESULT hr = loader->IsLoaded() ? S_OK : loader->LoadFromRuntimeFolder(kRuntimeModuleIpc);
        if (SUCCEEDED(hr)) {
            hr = loader->CreateObject(CLSID_VorIpc, IID_IVorIpc, reinterpret_cast<void**>(&ipc));
        }
        if (FAILED(hr) || !ipc) {
            return FAILED(hr) ? hr : E_POINTER;
        }
    }
    ipc->SetTimeouts(kShellConnectTimeoutMs, kShellCallTimeoutMs);
    *out = ipc;
    return S_OK;
}
