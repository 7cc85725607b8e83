// UTF-8 and UTF-16 codecs. Bad input (lone surrogates, truncated, overlong or
// out-of-range UTF-8) is a failure, never a silent change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types/Export.h"

// nullopt when the input is not well-formed.
VX_PLATFORM_API std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
VX_PLATFORM_API std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16);

VX_PLATFORM_API bool IsValidUtf8(std::string_view utf8);
VX_PLATFORM_API bool IsValidUtf16(std::u16string_view utf16);

// Decodes the scalar value at utf8[pos] and advances pos past it; -1, pos
// unchanged, when the bytes there are not well-formed UTF-8.
VX_PLATFORM_API int32_t DecodeUtf8(std::string_view utf8, size_t& pos);
// Appends the UTF-8 form of a scalar value (not a surrogate).
VX_PLATFORM_API void AppendUtf8(std::string& out, char32_t cp);

// One URL component (a path segment, a query name or value) that nothing in
// it can split: the text's UTF-8 bytes, all but A-Z a-z 0-9 and "-._~"
// written as %XX with upper-case hex. Text that is not UTF-16 gives the
// empty text.
VX_PLATFORM_API std::u16string PercentEncodeComponent(std::u16string_view text);
