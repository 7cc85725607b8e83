#include "include/VorBaseImpl.h"

#include "platform/modules/Modules.h"

namespace {
// One counter per module: hidden, so that no other module's copy binds to it.
std::atomic<LONG> g_moduleObjectCount{0};
}  // namespace

LONG GetModuleObjectCount() {
    return g_moduleObjectCount.load();
}

std::atomic<LONG>& CThisModule::LiveObjects() {
    return g_moduleObjectCount;
}

HMODULE GetThisModule() {
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<const WCHAR*>(&GetModuleObjectCount), &found);
        return found;
    }();
    return module;
}
