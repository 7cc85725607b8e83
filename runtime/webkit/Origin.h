// Origins of web addresses, as the browser compares them: scheme, host and
// port, with the scheme's default port when none is written.
#pragma once

#include <string>

namespace vxweb {

struct Origin {
    std::string scheme;  // lower case
    std::string host;    // as written
    int port = 0;
};

// False for anything but an absolute address with a host (and a numeric
// port, when one is written). User information before the host is skipped.
bool ParseOrigin(const std::string& url, Origin& out);
// url lies on exactly origin's origin: same scheme, same host without regard
// to case, same port.
bool IsSameOrigin(const std::string& url, const std::string& origin);

}  // namespace vxweb
