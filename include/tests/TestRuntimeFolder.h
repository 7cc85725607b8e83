// The runtime folder that this module's loaders ask for, set by a test: the
// build's output folder by default; an empty folder answers "unknown". A test
// sets it through CScope, which puts back what was there.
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

// Whether Query is this module's runtime-folder query.
inline bool& InUse() {
    static bool inUse = false;
    return inUse;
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
    InUse() = true;
    SetRuntimeRootQuery(&Query);
}

// Use while it lives; then the folder used before, or the runtime's own query.
class CScope {
public:
    explicit CScope(std::u16string folder = BuildOutput())
        : m_wasInUse(InUse()), m_previous(Folder()) {
        Use(std::move(folder));
    }
    ~CScope() {
        if (m_wasInUse) {
            Use(m_previous);
            return;
        }
        InUse() = false;
        Folder().clear();
        SetRuntimeRootQuery(nullptr);
    }
    CScope(const CScope&) = delete;
    CScope& operator=(const CScope&) = delete;

private:
    const bool m_wasInUse;
    const std::u16string m_previous;
};

}  // namespace testruntime
