// The one locale-independent case mapping for "without regard to case": the
// simple one-to-one mapping of UTF-16 units. Path compares, the settings
// stores and the SQL collation all call these functions, so that two texts
// equal here are equal everywhere. Narrow text is UTF-8 (the ANSI code page);
// its bytes that are not well-formed UTF-8 are compared as themselves and
// never changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/types/Export.h"

VX_PLATFORM_API char16_t UpperUnit(char16_t unit);
VX_PLATFORM_API char16_t LowerUnit(char16_t unit);

VX_PLATFORM_API std::u16string ToUpper(std::u16string_view text);
VX_PLATFORM_API std::u16string ToLower(std::u16string_view text);
VX_PLATFORM_API std::string ToUpper(std::string_view utf8);
VX_PLATFORM_API std::string ToLower(std::string_view utf8);

// Ordinal compare of the upper-cased texts: <0, 0 or >0. Narrow text is
// compared in the order of its UTF-16 form, so both widths sort alike.
VX_PLATFORM_API int CompareNoCase(std::u16string_view a, std::u16string_view b);
VX_PLATFORM_API int CompareNoCase(std::string_view a, std::string_view b);
VX_PLATFORM_API bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
VX_PLATFORM_API bool EqualsNoCase(std::string_view a, std::string_view b);

// Equal for texts that EqualsNoCase finds equal.
VX_PLATFORM_API size_t HashNoCase(std::u16string_view text);
VX_PLATFORM_API size_t HashNoCase(std::string_view text);

// Keys of maps and sets that ignore case; transparent, so a string_view finds
// a stored string.
struct NoCaseHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view text) const { return HashNoCase(text); }
    size_t operator()(std::string_view text) const { return HashNoCase(text); }
};

struct NoCaseEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return EqualsNoCase(a, b);
    }
    bool operator()(std::string_view a, std::string_view b) const { return EqualsNoCase(a, b); }
};

struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return CompareNoCase(a, b) < 0;
    }
    bool operator()(std::string_view a, std::string_view b) const {
        return CompareNoCase(a, b) < 0;
    }
};
