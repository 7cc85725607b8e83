/*
 * Keeps the library's single live-object counter, which CLibraryModule shares with the object
 * base, and finds the module that holds this code from a function's address, once, caching even a
 * null result.
 */
#include "vxlib/Source/vxObjectBase.h"

#include <dlfcn.h>

namespace vxLib {

namespace {
std::atomic<LONG> g_liveObjects{0};
}  // namespace

LONG GetLibraryObjectCount() {
    return g_liveObjects.load();
}

std::atomic<LONG>& CLibraryModule::LiveObjects() {
    return g_liveObjects;
}

HMODULE GetLibraryModule() {
    static const HMODULE module = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&GetLibraryObjectCount), &info) == 0) {
            return HMODULE(nullptr);
        }
        return reinterpret_cast<HMODULE>(info.dli_fbase);
    }();
    return module;
}

}  // namespace vxLib
