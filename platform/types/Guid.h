// GUID with its text form "{8-4-4-4-12}" and its little-endian byte form.
#pragma once

#include <array>
#include <compare>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types/WinTypes.h"

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            if (a.Data4[i] != b.Data4[i]) {
                return false;
            }
        }
        return true;
    }
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

inline constexpr GUID GUID_NULL{};

namespace vxguid_detail {
consteval uint32_t Hex(char c) {
    if (c >= '0' && c <= '9') return uint32_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint32_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint32_t(c - 'A' + 10);
    throw "not a hex digit";
}
consteval uint32_t Field(const char* s, int pos, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) v = (v << 4) | Hex(s[pos + i]);
    return v;
}
}  // namespace vxguid_detail

// Compile-time GUID from "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces optional).
template <size_t N>
consteval GUID MakeGuid(const char (&text)[N]) {
    const char* s = text;
    size_t len = N - 1;
    if (len == 38) {
        if (s[0] != '{' || s[37] != '}') throw "bad GUID literal";
        ++s;
        len = 36;
    }
    if (len != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
        throw "bad GUID literal";
    }
    using namespace vxguid_detail;
    GUID g{};
    g.Data1 = Field(s, 0, 8);
    g.Data2 = uint16_t(Field(s, 9, 4));
    g.Data3 = uint16_t(Field(s, 14, 4));
    g.Data4[0] = uint8_t(Field(s, 19, 2));
    g.Data4[1] = uint8_t(Field(s, 21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = uint8_t(Field(s, 24 + 2 * i, 2));
    return g;
}

// Orders GUIDs by their raw in-memory bytes (a little-endian host), the order
// the class maps use.
struct GuidMemoryLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// Byte form as stored and sent: Data1, Data2, Data3 little-endian, then Data4.
std::array<uint8_t, 16> GuidToBytes(const GUID& guid);
GUID GuidFromBytes(const uint8_t* bytes16);

// Text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::u16string GuidToString(const GUID& guid);
std::string GuidToStringA(const GUID& guid);
// Parses the braced text form (hex digits of either case); nullopt when malformed.
std::optional<GUID> GuidFromString(std::u16string_view text);
std::optional<GUID> GuidFromStringA(std::string_view text);

static_assert(sizeof(GUID) == 16);
