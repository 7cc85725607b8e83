/*
 * Fills a sockaddr_un, also for a path longer than sun_path. Set copies a path that fits;
 * otherwise it opens the folder and names the socket through that descriptor. The descriptor stays
 * open until the next Set or destruction, so the object must outlive the bind or connect that uses
 * its address.
 */
#include "platform/sockets/UnixSocketAddress.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vxplat {

CUnixSocketAddress::~CUnixSocketAddress() {
    if (m_folderFd >= 0) {
        close(m_folderFd);
    }
}

bool CUnixSocketAddress::Set(const std::string& path) {
    if (m_folderFd >= 0) {
        close(m_folderFd);
        m_folderFd = -1;
    }
    m_address = {};
    m_address.sun_family = AF_UNIX;
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    // Strictly less leaves room for the terminator: with a 108-byte sun_path, 107 characters fit
    // and 108 go through the folder.
    if (path.size() < sizeof(m_address.sun_path)) {
        std::memcpy(m_address.sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_folderFd < 0) {
        return false;
    }
    const int written = std::snprintf(m_address.sun_path, sizeof(m_address.sun_path),
                                      "/proc/self/fd/%d/%s", m_folderFd, name.c_str());
    if (name.empty() || written < 0 || size_t(written) >= sizeof(m_address.sun_path)) {
        close(m_folderFd);
        m_folderFd = -1;
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace vxplat
