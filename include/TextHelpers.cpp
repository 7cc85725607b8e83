/*
 * Turns Win32 errors into HRESULTs, writes and reads hexadecimal digits, and converts whole texts
 * between UTF-8 and UTF-16 into new buffers. Both conversions take the same steps: empty out,
 * check the arguments, convert, check the length, then copy into a terminated buffer that out
 * receives only once it is complete. Refused arguments and malformed text set the thread's last
 * error and return it through LastErrorToHResult, so a caller can read either.
 */
#include "include/TextHelpers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF0123456789abcdef";

bool IsSupportedCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_UTF8;
}

}  // namespace

HRESULT LastErrorToHResult() {
    const DWORD error = GetLastError();
    if (error == 0) {
        return VXTEXT_E_NOERRORCODE;
    }
    // A last error that is already a failed HRESULT passes unchanged; a plain code is wrapped, so
    // 87 becomes 0x80070057.
    if (HRESULT(error) < 0) {
        return HRESULT(error);
    }
    return HRESULT(0x80070000u | (error & 0xFFFFu));
}

WCHAR* HexEncode(WCHAR* position, ULONGLONG value, DWORD count) {
    WCHAR* end = position + count;
    WCHAR* out = end;
    // Filled from the right: value 0x12345 with count 4 gives 2345, and a small value gets leading
    // zeros.
    for (DWORD i = 0; i < count; ++i) {
        *--out = WCHAR(kHexDigits[value & 0xF]);
        value >>= 4;
    }
    return out;
}

HRESULT HexDecode(const WCHAR*& position, ULONGLONG& value, DWORD count) {
    ULONGLONG result = 0;
    HRESULT hr = 0;
    for (DWORD i = 0; i < count; ++i) {
        const WCHAR ch = *position;
        // strchr would match its terminator for a zero character, and the cast to char would turn
        // U+0141 into 'A', so both are excluded first.
        const char* digit = ch != 0 && ch < 0x80 ? std::strchr(kHexDigits, char(ch)) : nullptr;
        if (!digit) {
            hr = VXTEXT_E_BADHEXDIGIT;
            break;
        }
        // The two cases of a letter lie sixteen apart: 'a' is at index 26, and 26 & 0xF is 10.
        result = (result << 4) | ULONGLONG((digit - kHexDigits) & 0xF);
        ++position;
    }
    value = result;
    return hr;
}

HRESULT MultiByteToWideAlloc(const char* text, CWideText& out, UINT codePage, DWORD /*flags*/) {
    out.reset();
    if (!text || !IsSupportedCodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return LastErrorToHResult();
    }
    std::optional<std::u16string> wide;
    try {
        wide = Utf8ToUtf16(text);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!wide) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return LastErrorToHResult();
    }
    // Keeps the length plus its terminator within an int.
    if (wide->size() >= size_t(INT_MAX)) {
        return VXTEXT_E_TOWIDESIZE;
    }
    CWideText buffer(new (std::nothrow) WCHAR[wide->size() + 1]);
    if (!buffer) {
        return E_OUTOFMEMORY;
    }
    std::copy(wide->begin(), wide->end(), buffer.get());
    buffer[wide->size()] = 0;
    out = std::move(buffer);
    return 0;
}

HRESULT WideToMultiByteAlloc(const WCHAR* text, CNarrowText& out, UINT codePage, DWORD /*flags*/) {
    out.reset();
    if (!text || !IsSupportedCodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return LastErrorToHResult();
    }
    std::optional<std::string> narrow;
    try {
        narrow = Utf16ToUtf8(text);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!narrow) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return LastErrorToHResult();
    }
    if (narrow->size() >= size_t(INT_MAX)) {
        return VXTEXT_E_TONARROWSIZE;
    }
    CNarrowText buffer(new (std::nothrow) char[narrow->size() + 1]);
    if (!buffer) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(buffer.get(), narrow->data(), narrow->size());
    buffer[narrow->size()] = 0;
    out = std::move(buffer);
    return 0;
}
