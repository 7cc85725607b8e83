// What the benchmarks over the cache share: %APPDATA% redirected to a folder
// of the benchmark's own, %VorDS% to the build's module folder (VX_BIN_DIR),
// and no settings store.
#pragma once

#include <filesystem>
#include <string>

#include "include/ModuleLoader.h"
#include "service/cache/VorNodeBank.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace cachebench {

// The folder that %APPDATA% names.
inline std::filesystem::path& AppDataFolder() {
    static std::filesystem::path folder;
    return folder;
}

inline BOOL Tokens(const WCHAR* name, CStringW& value) {
    const std::u16string token(name);
    if (token == u"appdata") {
        value = HostPathToWindows(AppDataFolder().string()).windowsPath.c_str();
        return TRUE;
    }
    if (token == u"vords") {
        value = HostPathToWindows(VX_BIN_DIR).windowsPath.c_str();
        return TRUE;
    }
    return FALSE;
}

inline HRESULT NoSettings(ISettingsManager** out) {
    *out = nullptr;
    return VOR_E_NOINTERFACE;
}

// Installs the roots and the settings source; the destructor takes them back.
struct Roots {
    Roots() {
        CSettingsManagerRef::SetSource(&NoSettings);
        vxLib::CPathExpansion::SetTokenHook(&Tokens);
    }
    ~Roots() {
        vxLib::CPathExpansion::SetTokenHook(nullptr);
        CSettingsManagerRef::SetSource(nullptr);
    }
    Roots(const Roots&) = delete;
    Roots& operator=(const Roots&) = delete;
};

// A cache with its schema in a new folder that %APPDATA% then names; null
// when it cannot be opened.
inline CVorNodeBank* OpenCacheIn(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "kx");
    AppDataFolder() = folder;
    CVorNodeBank* bank = nullptr;
    if (FAILED(CreateModuleObject(&bank))) {
        return nullptr;
    }
    bool reset = false;
    if (bank->Open() != NODEBANK_SUCCESS || FAILED(bank->EnsureSchema(reset))) {
        bank->Release();
        return nullptr;
    }
    return bank;
}

}  // namespace cachebench
