/*
 * Builds the address of a web page from the stored URL settings and facts about the product and
 * machine. BuildWebPageUrl reads the base and appends parameters through BuildUrlWithQuery, which
 * escapes each value with UrlEscapeSegment. The parameters env, page, os and a given st must
 * succeed; those for system version, product, version and machine are left out with a warning.
 * Every parameter starts with '&', so the base setting has to contain the '?' already.
 */
#include "include/URLBuilder.h"

#include <new>
#include <string_view>
#include <vector>

#include "include/CatchConvention.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxOSInfo.h"

namespace {

TraceSource Source() {
    // Registered on first use; the initialisation of a local static is thread-safe.
    static const TraceSource source = RegisterTraceSource("URLBuilder");
    return source;
}

constexpr DWORD kFirstPassChars = 260;
constexpr const WCHAR* kSourceFile = u"..\\include\\URLBuilder";

// The ranges are written out, so the locale has no influence, and bytes of multi-byte UTF-8
// characters fall outside them whether char is signed or not.
bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

// Escapes the UTF-8 bytes of text. On entry outChars is the capacity with the terminator; on
// E_POINTER it is the capacity needed, and on success the length without the terminator. "a b"
// needs 6 and returns "a%20b" with 5.
HRESULT UrlEscapeSegment(const WCHAR* text, WCHAR* out, DWORD* outChars) {
    if (text == nullptr || out == nullptr || outChars == nullptr) {
        return E_INVALIDARG;
    }
    const std::optional<std::string> bytes = Utf16ToUtf8(text);
    if (!bytes) {
        return E_INVALIDARG;
    }
    size_t needed = 1;
    for (char c : *bytes) {
        needed += IsUnreserved(c) ? 1 : 3;
    }
    // Measured before anything is written, so a buffer that is too small stays untouched.
    if (needed > *outChars) {
        *outChars = DWORD(needed);
        return E_POINTER;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    DWORD written = 0;
    for (char c : *bytes) {
        if (IsUnreserved(c)) {
            out[written++] = WCHAR(c);
            continue;
        }
        // A signed char above 0x7F would shift to a negative index; as unsigned, 0xC3 gives 'C'
        // and '3'.
        const auto byte = static_cast<unsigned char>(c);
        out[written++] = u'%';
        out[written++] = WCHAR(kHex[byte >> 4]);
        out[written++] = WCHAR(kHex[byte & 0x0F]);
    }
    out[written] = 0;
    *outChars = written;
    return S_OK;
}

// Appends "&name=value" with only the value escaped, so name must already be fit for a URL. A null
// or malformed value gives false.
bool BuildUrlWithQuery(std::u16string& url, const WCHAR* name, const WCHAR* value) {
    return CallRecordingFailures(Source(), kSourceFile, __LINE__, false, [&] {
        std::vector<WCHAR> escaped(kFirstPassChars);
        DWORD chars = kFirstPassChars;
        HRESULT hr = UrlEscapeSegment(value, escaped.data(), &chars);
        if (hr == E_POINTER) {
            // chars now holds the exact need, so the second call cannot run short. A value of 100
            // spaces needs 301 and takes this path.
            escaped.resize(chars);
            hr = UrlEscapeSegment(value, escaped.data(), &chars);
        }
        if (FAILED(hr)) {
            TraceError(Source(), u"BuildUrlWithQuery(%s): the value cannot be escaped (0x%08X)",
                       name, uint32_t(hr));
            return false;
        }
        std::u16string part;
        if (!AppendFormatW(part, u"&%s=%s", name, std::u16string_view(escaped.data(), chars))) {
            return false;
        }
        // The part is formatted separately, so a failure above leaves url as it was.
        url += part;
        return true;
    });
}

bool AddOsVersionParam(std::u16string& url) {
    const OSVERSIONINFOEXW* version = vxLib::COSInfo::GetVersionInfo();
    if (version == nullptr) {
        return false;
    }
    const std::u16string text =
        FormatW(u"%d.%d", int(version->dwMajorVersion), int(version->dwMinorVersion));
    return BuildUrlWithQuery(url, u"osvers", text.c_str());
}

bool AddProductParam(std::u16string& url) {
    std::u16string name;
    // The lookup comes first, so when it fails nothing is appended; the version and machine
    // parameters work the same way.
    return NS_TARVO_UTILS::GetProductName(name) && BuildUrlWithQuery(url, u"product", name.c_str());
}

bool AddVersionParam(std::u16string& url) {
    std::u16string version;
    return SUCCEEDED(NS_TARVO_UTILS::GetProductVersionString(version)) &&
           BuildUrlWithQuery(url, u"version", version.c_str());
}

bool AddMachineIdParam(std::u16string& url) {
    std::u16string machineId;
    return NS_TARVO_UTILS::GetMachineId(machineId) &&
           BuildUrlWithQuery(url, u"MID", machineId.c_str());
}

HRESULT BuildWebPageUrl(const WCHAR* page, const WCHAR* extra, std::u16string& out) {
    if (page == nullptr) {
        return E_INVALIDARG;
    }
    return CallRecordingFailures(Source(), kSourceFile, __LINE__, E_OUTOFMEMORY, [&] {
        std::u16string base;
        std::u16string env;
        CSettingsUtils settings;
        // Each step runs only if the one before succeeded, so hr keeps the first failure. Close
        // follows on both outcomes, ahead of the check.
        HRESULT hr = settings.Init();
        if (SUCCEEDED(hr)) {
            hr = settings.OpenKey(kUrlSettingsKey, false);
        }
        if (SUCCEEDED(hr)) {
            hr = settings.GetString(u"BaseWebURL", base);
        }
        if (SUCCEEDED(hr)) {
            hr = settings.GetString(u"EnvParam", env);
        }
        settings.Close();
        if (FAILED(hr)) {
            TraceError(Source(), u"BuildWebPageUrl(%s): the URL settings cannot be read (0x%08X)",
                       page, uint32_t(hr));
            return hr;
        }
        std::u16string url = base;
        if (!BuildUrlWithQuery(url, u"env", env.c_str()) ||
            !BuildUrlWithQuery(url, u"page", page) || !BuildUrlWithQuery(url, u"os", u"windows")) {
            return E_OUTOFMEMORY;
        }
        if (!AddOsVersionParam(url)) {
            TraceWarning(Source(), "BuildWebPageUrl: no osvers parameter");
        }
        if (!AddProductParam(url)) {
            TraceWarning(Source(), "BuildWebPageUrl: no product parameter");
        }
        if (!AddVersionParam(url)) {
            TraceWarning(Source(), "BuildWebPageUrl: no version parameter");
        }
        if (!AddMachineIdParam(url)) {
            TraceWarning(Source(), "BuildWebPageUrl: no MID parameter");
        }
        if (extra != nullptr && *extra != 0 && !BuildUrlWithQuery(url, u"st", extra)) {
            return E_OUTOFMEMORY;
        }
        // Assigned only here, so out keeps its old content on every failure.
        out = std::move(url);
        return S_OK;
    });
}
