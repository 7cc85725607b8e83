/*
 * Splits an address into scheme, host and port by string search, and compares two addresses by
 * those parts. IsSameOrigin parses both sides with ParseOrigin, so its second argument may also
 * carry a path, which is ignored.
 */
#include "runtime/webkit/Origin.h"

#include <cctype>

#include "platform/text/CaseMap.h"

namespace vxweb {

bool ParseOrigin(const std::string& url, Origin& out) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    out.scheme = url.substr(0, colon);
    for (char& c : out.scheme) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    const size_t start = colon + 3;
    size_t stop = url.find_first_of("/?#", start);
    if (stop == std::string::npos) {
        stop = url.size();
    }
    std::string authority = url.substr(start, stop - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // A bracketed IPv6 host keeps its brackets, and its inner colons are not taken for a port.
        out.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else {
        const size_t portColon = authority.rfind(':');
        out.host = authority.substr(0, portColon);
        if (portColon != std::string::npos) {
            port = authority.substr(portColon + 1);
        }
    }
    if (out.host.empty()) {
        return false;
    }
    if (port.empty()) {
        // "host:" with nothing after the colon also lands here; schemes other than http and https
        // get 0.
        out.port = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : 0;
    } else {
        // At most five digits, so stoi cannot overflow or throw.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        out.port = std::stoi(port);
    }
    return true;
}

bool IsSameOrigin(const std::string& url, const std::string& origin) {
    Origin target, expected;
    if (!ParseOrigin(url, target) || !ParseOrigin(origin, expected)) {
        return false;
    }
    return target.scheme == expected.scheme && CompareNoCase(std::string_view(target.host), expected.host) == 0 &&
           target.port == expected.port;
}

}  // namespace vxweb
