/*
 * Decides whether a vault's sync folder may be deleted, and deletes it with its contents.
 * CheckFolder holds the rules and hands back the folder's link-free host path;
 * CheckSyncFolderDeletable reports only the verdict, while DeleteSyncFolder removes that resolved
 * path. Paths arrive in Windows form and are turned into host paths before the disk is asked. A
 * broken rule goes through Refuse, which logs the reason and yields one common code.
 * GetUserHomeFolder looks up a home folder in the user database, in the Windows form the checks
 * expect.
 */
#include "service/core/SyncFolderRemoval.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "include/EventLogWriter.h"
#include "include/SyncFolderUtils.h"
#include "platform/error/LastError.h"
#include "platform/identity/Identity.h"
#include "platform/paths/PathMap.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("SyncFolderRemoval");

// The host path with every link resolved; empty when it cannot be resolved.
std::string RealHostPath(const std::u16string& windowsPath) {
    const HostPathResult host = WindowsPathToHost(windowsPath);
    // A relative host path would be resolved against the service's current folder, so it counts as
    // unresolvable.
    if (!host.Ok() || host.hostPath.empty() || host.hostPath[0] != '/') {
        return {};
    }
    // realpath allocates the result itself when given a null buffer, so it has to be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(host.hostPath.c_str(), nullptr),
                                                     &std::free);
    return real ? std::string(real.get()) : std::string();
}

// A drive path ("X:\...") or a share ("\\server\share\..."): never
// one that depends on the current folder.
bool IsAbsolute(const std::u16string& path) {
    return (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') ||
           (path.size() >= 3 && path[0] == u'\\' && path[1] == u'\\');
}

HRESULT Refuse(const std::u16string& folder, const char16_t* why) {
    TraceError(kTrace, u"Sync folder %s not deleted: %s", folder, why);
    LogEventWarning(u"The folder %s was not deleted: %s", folder, why);
    return SYNCFOLDER_E_REFUSED;
}

}  // namespace

bool GetUserHomeFolder(const std::u16string& userSid, std::u16string& home) {
    const std::optional<uint32_t> uid = vxplat::UidForSidString(userSid);
    if (!uid) {
        return false;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid can return 0 with found left null, so both are tested.
    if (getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/') {
        return false;
    }
    const WindowsPathResult windows = HostPathToWindows(found->pw_dir);
    if (!windows.Ok()) {
        return false;
    }
    home = windows.windowsPath;
    return true;
}

namespace {

// The checks, with the resolved host path of the folder that passed them.
HRESULT CheckFolder(const std::u16string& folder, const std::u16string& home,
                    const std::u16string& vaultId, std::string& real) {
    if (!IsAbsolute(folder) || !IsAbsolute(home) || vaultId.empty()) {
        return Refuse(folder, u"no absolute folder, home or vault");
    }
    const HostPathResult host = WindowsPathToHost(folder);
    struct stat status {};
    // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test below and is
    // refused.
    if (!host.Ok() || lstat(host.hostPath.c_str(), &status) != 0) {
        return Refuse(folder, u"not found");
    }
    if (!S_ISDIR(status.st_mode)) {
        return Refuse(folder, u"not a folder");
    }
    real = RealHostPath(folder);
    const std::string realHome = RealHostPath(home);
    if (real.empty() || realHome.empty() || realHome == "/") {
        return Refuse(folder, u"no absolute path below a home");
    }
    // Strictly below the home: never the home itself, never a root.
    if (real.size() <= realHome.size() + 1 || real.compare(0, realHome.size(), realHome) != 0 ||
        real[realHome.size()] != '/') {
        // With the home "/home/u1" (8 characters), "/home/u1" itself is too short, "/home/u12/x"
        // has no slash at index 8, and "/home/u1/S" passes.
        return Refuse(folder, u"not below the user's home");
    }
    if (!IsVaultMarkerFolder(vaultId.c_str(), folder)) {
        return Refuse(folder, u"not marked as the vault's folder");
    }
    return S_OK;
}

}  // namespace

HRESULT CheckSyncFolderDeletable(const std::u16string& folder, const std::u16string& home,
                                 const std::u16string& vaultId) {
    std::string real;
    return CheckFolder(folder, home, vaultId, real);
}

HRESULT DeleteSyncFolder(const std::u16string& folder, const std::u16string& home,
                         const std::u16string& vaultId) {
    const HostPathResult host = WindowsPathToHost(folder);
    struct stat status {};
    // A missing folder has to be caught before CheckFolder, which would refuse it as not found.
    // Other lstat errors fall through to the check.
    if (IsAbsolute(folder) && host.Ok() && lstat(host.hostPath.c_str(), &status) != 0 &&
        errno == ENOENT) {
        return S_OK;
    }
    std::string real;
    const HRESULT checked = CheckFolder(folder, home, vaultId, real);
    if (FAILED(checked)) {
        return checked;
    }
    // The error_code overload reports failures here instead of throwing. It works on the resolved
    // path, the same one that was compared with the home.
    std::error_code error;
    // Links inside are removed as links, never followed.
    std::filesystem::remove_all(real, error);
    if (error) {
        TraceError(kTrace, u"Sync folder %s not wholly deleted: %d", folder, error.value());
        return HRESULT_FROM_WIN32(Win32FromErrno(error.value()));
    }
    TraceInfo(kTrace, u"Sync folder %s deleted", folder);
    return S_OK;
}
