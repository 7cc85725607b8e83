/*
 * Converts between the two string classes through UTF-8, with allocation failure thrown as
 * E_OUTOFMEMORY.
 */
#include "platform/text/CString.h"

#include "platform/text/Utf.h"

bool ConvertAnsiToWide(std::string_view ansi, CStringW& out) {
    auto wide = vxstring::Allocating([&] { return Utf8ToUtf16(ansi); });
    if (!wide) {
        return false;
    }
    // Moving takes over the converted buffer, so nothing can fail once out changes.
    out = CStringW(std::move(*wide));
    return true;
}

bool ConvertWideToAnsi(std::u16string_view wide, CStringA& out) {
    auto ansi = vxstring::Allocating([&] { return Utf16ToUtf8(wide); });
    if (!ansi) {
        return false;
    }
    out = CStringA(std::move(*ansi));
    return true;
}
