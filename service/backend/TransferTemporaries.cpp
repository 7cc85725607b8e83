/*
 * Chooses the folder for a transfer's temporary file and clears away files that a crash left
 * behind. The choice walks up from the target's folder to the nearest cache folder. The sweep
 * knows leftovers by their names alone, so the name test must stay in step with the names that
 * transfers use.
 */
#include "service/backend/TransferTemporaries.h"

#include <dirent.h>

#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"

namespace {

constexpr std::u16string_view kCacheFolderName = u".kx.cache";

std::u16string FolderOf(const std::u16string& path) {
    const size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string(u".") : path.substr(0, cut);
}

// The names GetTempFileNameW gives for the prefix "kx": kx<hex>.TMP.
bool IsTransferTemporaryName(const std::string& name) {
    constexpr std::string_view kSuffix = ".TMP";
    // Digits must stand between prefix and suffix: kx1A2F.TMP passes, kx.TMP has just 6 characters
    // and fails, and kx1a.TMP fails on its lower-case digit.
    if (name.size() <= 2 + kSuffix.size() || name.compare(0, 2, "kx") != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return false;
    }
    for (size_t i = 2; i < name.size() - kSuffix.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::u16string TransferTemporaryFolder(const std::u16string& targetPath) {
    const std::u16string own = FolderOf(targetPath);
    // The folder is asked for its device, not the target, which may not exist yet.
    FileIdentity target;
    if (GetFileIdentityW(own, target) != ERROR_SUCCESS) {
        return own;
    }
    for (std::u16string folder = own;;) {
        const std::u16string cache = folder + u"\\" + std::u16string(kCacheFolderName);
        FileIdentity identity;
        if (GetFileIdentityW(cache, identity) == ERROR_SUCCESS && identity.isDirectory) {
            // The nearest cache folder decides. If it is on another device, the walk ends with the
            // target's own folder, because a rename cannot cross file systems.
            return identity.device == target.device ? cache : own;
        }
        const size_t cut = folder.rfind(u'\\');
        if (cut == std::u16string::npos || cut == 0) {
            return own;
        }
        folder.resize(cut);
    }
}

size_t SweepTransferTemporaries(const std::u16string& cacheFolder) {
    const HostPathResult host = WindowsPathToHost(cacheFolder);
    if (!host.Ok()) {
        return 0;
    }
    DIR* dir = opendir(host.hostPath.c_str());
    if (!dir) {
        return 0;
    }
    size_t removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTransferTemporaryName(name)) {
            continue;
        }
        const WindowsPathResult wide = HostNameToWindows(name);
        if (wide.Ok() && DeleteFileW((cacheFolder + u"\\" + wide.windowsPath).c_str())) {
            ++removed;
        }
    }
    closedir(dir);
    return removed;
}
