/*
 * Claims a name by holding an exclusive flock on a file for as long as the object lives. The
 * descriptor is both the claim and its only record, and closing it gives the name up; the file
 * itself stays behind.
 */
#include "ui/host/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("SingleInstance");

}  // namespace

CSingleInstance::~CSingleInstance() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool CSingleInstance::Claim(const WCHAR* name, DWORD sessionId) {
    // An object makes one claim in its life; once it holds that, the arguments are not looked at.
    if (m_fd >= 0) {
        return true;
    }
    WCHAR folder[260] = {};
    if (!name || GetTempPathW(260, folder) == 0) {
        return false;
    }
    // Braces and other marks are fine in a host file name; backslashes are not.
    std::u16string file;
    for (const WCHAR* c = name; *c; ++c) {
        // For session 2, "Local\Abc" becomes the file "Local_Abc.2.lock".
        file += *c == u'\\' ? u'_' : *c;
    }
    std::u16string path = folder;
    AppendFormatW(path, u"%s.%u.lock", file, sessionId);
    const HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        TraceError(kTrace, u"no lock file for %s", name);
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(host.hostPath).parent_path(), ignored);
    // Close-on-exec matters: a started program that inherited the descriptor would keep the lock
    // after this object is gone.
    const int fd = ::open(host.hostPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        TraceError(kTrace, u"lock file of %s not opened", name);
        return false;
    }
    // The lock belongs to this one opening of the file, so a second object in the same process is
    // refused too, and at once rather than after a wait.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}
