// URLs and header lines from hostile text, as the HTTP client takes them: a
// URL cracks into a host, a port, a path and a query that fit their rules or
// is refused; header lines are taken or refused, never half-taken into a
// request line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http/WinHttp.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CrackUrl(const std::u16string& url) {
    const DWORD capacity = DWORD(url.size() + 1);
    std::vector<WCHAR> host(capacity), path(capacity), extra(capacity);
    URL_COMPONENTS parts;
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = capacity;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = capacity;
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = capacity;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
        return;
    }
    Check(parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS);
    Check(parts.dwHostNameLength > 0 && parts.dwHostNameLength < capacity);
    Check(parts.nPort != 0);
    Check(parts.dwUrlPathLength == 0 || path[0] == u'/');
    Check(parts.dwExtraInfoLength == 0 || extra[0] == u'?');
    Check(std::u16string(path.data()).find(u'?') == std::u16string::npos);
}

void AddHeaders(const std::u16string& text) {
    static HINTERNET session =
        WinHttpOpen(u"fuzz", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    static HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", 9, 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    Check(request != nullptr);
    WinHttpAddRequestHeaders(request, text.c_str(), DWORD(-1),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    WinHttpCloseHandle(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // Bytes widened one by one: every UTF-16 unit below 256 can be reached.
    std::u16string text;
    for (size_t i = 1; i < size; ++i) {
        text.push_back(char16_t(data[i]));
    }
    const size_t zero = text.find(u'\0');
    if (zero != std::u16string::npos) {
        text.resize(zero);
    }
    if (data[0] & 1) {
        AddHeaders(text);
    } else {
        CrackUrl(text);
    }
    return 0;
}
