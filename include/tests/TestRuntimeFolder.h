// The runtime folder that this module's loaders ask for, set by a test: the
// build's output folder by default; an empty folder answers "unknown".
#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "include/ModuleLoader.h"
#include "platform/paths/PathMap.h"

namespace testruntime {

inline std::u16string& Folder() {
    static std::u16string folder;
    return folder;
}

inline std::u16string BuildOutput() {
    return HostPathToWindows(VX_BIN_DIR).windowsPath;
}

// The query, answering Folder() with the runtime's size protocol.
inline bool Query(WCHAR* buffer, DWORD* sizeBytes) {
    const std::u16string& folder = Folder();
    const DWORD needed = DWORD((folder.size() + 1) * sizeof(WCHAR));
    if (folder.empty() || *sizeBytes < needed) {
        *sizeBytes = folder.empty() ? 0 : needed;
        return false;
    }
    std::copy(folder.begin(), folder.end(), buffer);
    buffer[folder.size()] = 0;
    *sizeBytes = needed;
    return true;
}

// Points this module's runtime-folder query at folder (a Windows path).
inline void Use(std::u16string folder = BuildOutput()) {
    Folder() = std::move(folder);
    SetRuntimeRootQuery(&Query);
}

}  // namespace testruntime
