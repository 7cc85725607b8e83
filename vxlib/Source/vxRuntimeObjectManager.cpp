// The process's object manager as the runtime installs it; the modules' preamble
// fetches it from here.
#include <mutex>

#include "vxlib/Include/VorObjectManager.h"

namespace {
std::mutex g_managerLock;
IVorObjectManager* g_manager = nullptr;
}  // namespace

namespace vxLib {

IVorObjectManager* GetRuntimeObjectManager() {
    std::lock_guard<std::mutex> guard(g_managerLock);
    return g_manager;
}

IVorObjectManager* AcquireRuntimeObjectManager() {
    std::lock_guard<std::mutex> guard(g_managerLock);
    if (g_manager) {
        g_manager->AddRef();
    }
    return g_manager;
}

void SetRuntimeObjectManager(IVorObjectManager* manager) {
    IVorObjectManager* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_managerLock);
        if (manager) {
            manager->AddRef();
        }
        previous = g_manager;
        g_manager = manager;
    }
    if (previous) {
        previous->Release();
    }
}

}  // namespace vxLib
