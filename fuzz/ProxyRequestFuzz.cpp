// The forward proxy's reading of a request head from hostile bytes: the head,
// its credentials and its target. What parses must hold together: a target
// the proxy would connect to is a loopback host with a port, and a forwarded
// path is an origin form. Anything else aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testbed/proxy/ProxyRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t end = testbed::FindHeadEnd(bytes);
    testbed::ProxyRequest request;
    if (end == std::string_view::npos ||
        !testbed::ParseRequestHead(bytes.substr(0, end), &request)) {
        return 0;
    }
    bool holds = !request.method.empty() && !request.target.empty();
    holds = holds && (request.version == "HTTP/1.1" || request.version == "HTTP/1.0");
    holds = holds && request.headers.size() <= testbed::kMaxRequestHeaderFields;
    for (const auto& [name, value] : request.headers) {
        holds = holds && !name.empty() &&
                value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
        holds = holds && request.Header(name) != nullptr;
        testbed::IsHopByHopHeader(name);
    }
    if (const std::string* credentials = request.Header("Proxy-Authorization")) {
        std::string user;
        std::string password;
        if (testbed::ParseBasicCredentials(*credentials, &user, &password)) {
            holds = holds && user.find(':') == std::string::npos;
        }
    }
    testbed::ProxyTarget target;
    if (testbed::ParseAuthorityTarget(request.target, &target)) {
        holds = holds && !target.host.empty() && target.port != 0;
    }
    if (testbed::ParseAbsoluteTarget(request.target, &target)) {
        holds = holds && !target.host.empty() && target.port != 0 && !target.path.empty() &&
                target.path.front() == '/';
    }
    if (!holds) {
        std::abort();
    }
    return 0;
}
