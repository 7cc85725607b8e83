// The one formatter of the system: printf formats over typed arguments
// (variadic templates, never C varargs), into UTF-16 or narrow (UTF-8) text.
//
// Directives: %[-0][width][.precision][length]conversion
//   %d %i        signed integer      %u %x %X   unsigned integer
//   %c %C        one character       %s %S      a string
//   %f           a double (precision, 6 by default)
//   %%           a percent sign
// Length: none, "l" and "I32" take 32-bit integers (a LONG under "%ld");
// "ll" and "I64" take 64-bit ones; "h", "l" and "w" also mark the width of a
// string or character ("%hs", "%ls", "%ws").
//
// The argument's own type decides how it is read, so the width letters of
// strings and characters never misread one: "%s" conventionally takes a
// UTF-16 string in wide formats and "%S" a narrow one, but either takes either
// (const WCHAR*, std::u16string, CStringW, const char*, std::string, CStringA)
// and converts it to the output's width (narrow text is UTF-8). A null string
// pointer formats as "(null)". A narrower integer is widened (signed ones with
// their sign) and then read as the directive's width, as printf reads it.
//
// A directive that cannot be written faithfully is written as it stands in
// the format, and the result reports it (TryFormat*, AppendFormat*): an
// argument that does not fit the conversion (a string under %d, a 64-bit
// integer under %d, a double under %u, ...), a missing argument, text that
// cannot be converted (lone surrogates, bytes that are not UTF-8), or a
// directive outside the list above. A directive of a known conversion uses up
// its argument even then, so the arguments after it stay in place; extra
// arguments are ignored. Allocation failure throws CResultException
// (E_OUTOFMEMORY).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/types/Export.h"

// One argument with its type recorded.
struct FormatArg {
    enum class Kind : uint8_t { Int, Double, Str8, Str16, NullStr };
    Kind kind = Kind::Int;
    uint8_t bits = 0;       // Int: width of the argument's type
    bool isSigned = false;  // Int
    uint8_t charSize = 0;   // Int: 1 for char, 2 for char16_t, else 0
    union {
        int64_t i = 0;  // Int: the value widened by its own signedness
        double d;
        const void* p;  // Str8, Str16: the text (never null)
    };
    size_t length = 0;  // Str8, Str16: in units
};

VX_PLATFORM_API bool FormatAppendW(std::u16string& out, std::u16string_view format,
                                   const FormatArg* args, size_t count);
VX_PLATFORM_API bool FormatAppendA(std::string& out, std::string_view format, const FormatArg* args,
                                   size_t count);

namespace vxformat {

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
concept StringObject = requires(const T& s) {
    { s.GetString() } -> std::convertible_to<const void*>;
    { s.GetLength() } -> std::convertible_to<int>;
};

template <class C>
FormatArg MakeText(const C* text, size_t length) {
    FormatArg arg;
    if (text == nullptr) {
        arg.kind = FormatArg::Kind::NullStr;
        arg.p = nullptr;
        return arg;
    }
    arg.kind = sizeof(C) == 1 ? FormatArg::Kind::Str8 : FormatArg::Kind::Str16;
    arg.p = text;
    arg.length = length;
    return arg;
}

template <class C>
FormatArg MakeText(const C* text) {
    return MakeText(text, text == nullptr ? 0 : std::char_traits<C>::length(text));
}

template <class T>
FormatArg MakeArg(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, wchar_t>) {
        static_assert(kUnsupported<T>, "wchar_t is 32-bit here: use WCHAR (char16_t)");
    } else if constexpr (std::is_enum_v<D>) {
        return MakeArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D>) {
        FormatArg arg;
        arg.kind = FormatArg::Kind::Int;
        arg.bits = uint8_t(sizeof(D) * 8);
        arg.isSigned = std::is_signed_v<D>;
        arg.charSize = std::is_same_v<D, char> ? 1 : (std::is_same_v<D, char16_t> ? 2 : 0);
        arg.i = int64_t(value);
        return arg;
    } else if constexpr (std::is_floating_point_v<D>) {
        FormatArg arg;
        arg.kind = FormatArg::Kind::Double;
        arg.d = double(value);
        return arg;
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        return MakeText(static_cast<const char16_t*>(nullptr));
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*> ||
                         std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        return MakeText(static_cast<std::add_const_t<std::remove_pointer_t<D>>*>(value));
    } else if constexpr (std::is_same_v<D, std::u16string> ||
                         std::is_same_v<D, std::u16string_view> || std::is_same_v<D, std::string> ||
                         std::is_same_v<D, std::string_view>) {
        return MakeText(value.data(), value.size());
    } else if constexpr (StringObject<D>) {
        return MakeText(value.GetString(), size_t(value.GetLength()));
    } else {
        static_assert(kUnsupported<T>, "this type cannot be formatted");
    }
}

}  // namespace vxformat

// Appends to out; false when a directive could not be written (see above).
// The format and the arguments may be texts held by out.
template <class... A>
bool AppendFormatW(std::u16string& out, std::u16string_view format, const A&... args) {
    const std::array<FormatArg, sizeof...(A)> packed{vxformat::MakeArg(args)...};
    return FormatAppendW(out, format, packed.data(), packed.size());
}

template <class... A>
bool AppendFormatA(std::string& out, std::string_view format, const A&... args) {
    const std::array<FormatArg, sizeof...(A)> packed{vxformat::MakeArg(args)...};
    return FormatAppendA(out, format, packed.data(), packed.size());
}

// out = the formatted text; false when a directive could not be written.
// out may be one of the arguments.
template <class... A>
bool TryFormatW(std::u16string& out, std::u16string_view format, const A&... args) {
    std::u16string text;
    const bool faithful = AppendFormatW(text, format, args...);
    out = std::move(text);
    return faithful;
}

template <class... A>
bool TryFormatA(std::string& out, std::string_view format, const A&... args) {
    std::string text;
    const bool faithful = AppendFormatA(text, format, args...);
    out = std::move(text);
    return faithful;
}

template <class... A>
std::u16string FormatW(std::u16string_view format, const A&... args) {
    std::u16string out;
    AppendFormatW(out, format, args...);
    return out;
}

template <class... A>
std::string FormatA(std::string_view format, const A&... args) {
    std::string out;
    AppendFormatA(out, format, args...);
    return out;
}
