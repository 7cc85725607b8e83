// The address of a Unix-domain socket at a host path of any length. sun_path
// holds 107 bytes, and a channel folder below a deep root (a build tree, a
// long home) leaves no room for a name. A path that does not fit is reached
// through its folder, held open here, as "/proc/self/fd/<n>/<name>": binding
// and connecting resolve that as they resolve the path itself.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/types/Export.h"

namespace vxplat {

class VX_PLATFORM_API CUnixSocketAddress {
public:
    CUnixSocketAddress() = default;
    CUnixSocketAddress(const CUnixSocketAddress&) = delete;
    CUnixSocketAddress& operator=(const CUnixSocketAddress&) = delete;
    ~CUnixSocketAddress();

    // False, with errno set, for an empty path, a name longer than a file
    // name may be, or a folder that cannot be opened.
    bool Set(const std::string& path);
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t Size() const { return sizeof(m_address); }

private:
    sockaddr_un m_address{};
    int m_folderFd = -1;
};

}  // namespace vxplat
