// The forward proxy's reading of a client's request head: the request line,
// the header fields, Basic proxy credentials and the two target forms a proxy
// is sent (authority for CONNECT, absolute URI for plain requests). Strict:
// anything it does not understand is refused, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed {

// A head longer than this is refused before it is read to its end.
constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
constexpr size_t kMaxRequestHeaderFields = 100;

struct ProxyRequest {
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that name, compared without regard to case.
    const std::string* Header(std::string_view name) const;
};

struct ProxyTarget {
    std::string host;
    uint16_t port = 0;
    std::string path;  // absolute URIs only: the origin form, "/" at least
};

// Where the head ends in `bytes` (the index just past the blank line), or npos.
size_t FindHeadEnd(std::string_view bytes);

// Parses a head up to and including its blank line.
bool ParseRequestHead(std::string_view head, ProxyRequest* request);

// "Basic <base64 of user:password>".
bool ParseBasicCredentials(std::string_view value, std::string* user, std::string* password);

// "host:port", as CONNECT names its target.
bool ParseAuthorityTarget(std::string_view target, ProxyTarget* parsed);

// "http://host[:port][/path][?query]".
bool ParseAbsoluteTarget(std::string_view target, ProxyTarget* parsed);

// Fields that concern one connection only, never passed on to the target.
bool IsHopByHopHeader(std::string_view name);

// The proxy serves loopback tests: 127.0.0.1 and localhost only.
bool IsLoopbackHost(std::string_view host);

}  // namespace testbed
