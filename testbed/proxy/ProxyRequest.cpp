/*
 * Parses the text a proxy client sends: the request head, Basic credentials and the two forms of
 * target, CONNECT's host:port and the absolute http URI. Parsing is strict, and input that does
 * not fit the expected form is refused rather than repaired. The public parsers build their result
 * in locals and assign it only on success, so a false return leaves the caller's objects as they
 * were. Two small tests on header and host names support the forwarding rules.
 */
#include "testbed/proxy/ProxyRequest.h"

#include <cctype>

namespace testbed {
namespace {

bool IsTokenChar(char c) {
    // The cast matters: isalnum is undefined for the negative values a plain char can hold.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!IsTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// Visible characters only: no spaces, controls or bytes above 0x7e.
bool IsVisible(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            return false;
        }
    }
    return !text.empty();
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool ParsePort(std::string_view digits, uint16_t* port) {
    // Five digits at most keep the value at or below 99999, so the sum cannot overflow. Zero and
    // anything above 65535, such as 70000, fail below, while "00080" is read as 80.
    if (digits.empty() || digits.size() > 5) {
        return false;
    }
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + uint32_t(c - '0');
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// "host[:port]"; the host is a name or an IPv4 address (no user part, no IPv6).
bool ParseHostPort(std::string_view authority, bool portRequired, ProxyTarget* parsed) {
    // Without a colon, substr(0, npos) takes the whole text as host and port 80 stands. With one,
    // a valid port must follow even where it is optional, so "localhost:" fails.
    const size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    parsed->port = 80;
    if (colon == std::string_view::npos) {
        if (portRequired) {
            return false;
        }
    } else if (!ParsePort(authority.substr(colon + 1), &parsed->port)) {
        return false;
    }
    if (host.empty()) {
        return false;
    }
    // This set also keeps out '@', '[' and a second ':', which is how user parts and IPv6
    // addresses are refused.
    for (char c : host) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') {
            return false;
        }
    }
    parsed->host = std::string(host);
    return true;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Standard alphabet with padding, nothing else.
bool DecodeBase64(std::string_view text, std::string* out) {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    // The length is at least 4 here, so looking back two characters stays inside the text. A '='
    // anywhere else has no Base64 value and fails in the loop.
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    out->clear();
    uint32_t bits = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) {
            return false;
        }
        bits = (bits << 6) | uint32_t(value);
        // Four characters of 6 bits make 24 bits, that is three bytes, taken from the top down.
        if (i % 4 == 3) {
            out->push_back(char(bits >> 16));
            out->push_back(char(bits >> 8));
            out->push_back(char(bits));
            bits = 0;
        }
    }
    // Two characters leave 12 bits, of which the top 8 are the byte: "TQ==" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77, 'M'. Three characters leave 18 bits, so two bytes are taken and
    // the low 2 bits dropped.
    if (padding == 2) {
        out->push_back(char(bits >> 4));
    } else if (padding == 1) {
        out->push_back(char(bits >> 10));
        out->push_back(char(bits >> 2));
    }
    return true;
}

}  // namespace

// The first field of that name wins if it is repeated. The pointer leads into headers, so it is
// good only while the request lives and its headers are unchanged.
const std::string* ProxyRequest::Header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (EqualsNoCase(field, name)) {
            return &value;
        }
    }
    return nullptr;
}

// Returns the offset just past the blank line: for "GET / HTTP/1.1\r\n\r\n" the match is at 14 and
// the result 18.
size_t FindHeadEnd(std::string_view bytes) {
    const size_t at = bytes.find("\r\n\r\n");
    return at == std::string_view::npos ? at : at + 4;
}

bool ParseRequestHead(std::string_view head, ProxyRequest* request) {
    // The head must end exactly at its first blank line, with nothing behind it. That also ensures
    // the search for a line end in the loop succeeds each time.
    if (head.size() > kMaxRequestHeadBytes || FindHeadEnd(head) != head.size()) {
        return false;
    }
    head.remove_suffix(2);  // the blank line; every line now ends in CRLF
    ProxyRequest parsed;
    bool first = true;
    while (!head.empty()) {
        const size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        // Catches a lone CR or LF and a NUL inside a line. The length 3 is needed because the
        // literal would otherwise end at its NUL.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            return false;
        }
        if (first) {
            first = false;
            const size_t space1 = line.find(' ');
            // A third space ends up in the version and fails the comparison below; two spaces in a
            // row give an empty target, which IsVisible refuses.
            const size_t space2 = line.find(' ', space1 == line.npos ? line.npos : space1 + 1);
            if (space2 == line.npos) {
                return false;
            }
            parsed.method = std::string(line.substr(0, space1));
            parsed.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
            parsed.version = std::string(line.substr(space2 + 1));
            if (!IsToken(parsed.method) || !IsVisible(parsed.target) ||
                (parsed.version != "HTTP/1.1" && parsed.version != "HTTP/1.0")) {
                return false;
            }
            continue;
        }
        const size_t colon = line.find(':');
        // A space before the colon fails too, as it is not a token character.
        if (colon == line.npos || !IsToken(line.substr(0, colon)) ||
            parsed.headers.size() == kMaxRequestHeaderFields) {
            return false;  // no folded lines, no field without a name
        }
        parsed.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(TrimSpaces(line.substr(colon + 1))));
    }
    if (first) {
        return false;
    }
    *request = std::move(parsed);
    return true;
}

bool ParseBasicCredentials(std::string_view value, std::string* user, std::string* password) {
    value = TrimSpaces(value);
    const size_t space = value.find(' ');
    if (space == value.npos || !EqualsNoCase(value.substr(0, space), "Basic")) {
        return false;
    }
    std::string decoded;
    if (!DecodeBase64(TrimSpaces(value.substr(space + 1)), &decoded)) {
        return false;
    }
    // Splits at the first colon, so a password may contain colons but a user name may not: "a:b:c"
    // gives user "a" and password "b:c".
    const size_t colon = decoded.find(':');
    if (colon == decoded.npos) {
        return false;
    }
    *user = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
    return true;
}

// The port must be given here, as this form has no scheme to imply one. The path stays as a new
// ProxyTarget has it.
bool ParseAuthorityTarget(std::string_view target, ProxyTarget* parsed) {
    ProxyTarget result;
    if (!ParseHostPort(target, true, &result)) {
        return false;
    }
    *parsed = std::move(result);
    return true;
}

bool ParseAbsoluteTarget(std::string_view target, ProxyTarget* parsed) {
    constexpr std::string_view kScheme = "http://";
    if (target.size() < kScheme.size() ||
        !EqualsNoCase(target.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    target.remove_prefix(kScheme.size());
    const size_t pathAt = target.find_first_of("/?");
    ProxyTarget result;
    if (!ParseHostPort(target.substr(0, pathAt), false, &result)) {
        return false;
    }
    const std::string_view rest = pathAt == target.npos ? "" : target.substr(pathAt);
    if (rest.empty() || rest.front() == '?') {
        result.path.push_back('/');
    }
    result.path.append(rest);
    *parsed = std::move(result);
    return true;
}

// Names the fields Forward leaves out of the head it sends on. Fields that describe the body are
// not among them, because the body is passed on byte for byte.
bool IsHopByHopHeader(std::string_view name) {
    for (std::string_view hop :
         {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive"}) {
        if (EqualsNoCase(name, hop)) {
            return true;
        }
    }
    return false;
}

bool IsLoopbackHost(std::string_view host) {
    return host == "127.0.0.1" || EqualsNoCase(host, "localhost");
}

}  // namespace testbed
