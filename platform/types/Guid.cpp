/*
 * Converts GUIDs to and from bytes and text. The two forms order the first three fields
 * differently: bytes put the least significant byte first, text the most significant digit first,
 * so one cannot be reinterpreted as the other. The narrow and wide parsers share one template, and
 * the wide formatter widens the narrow one's result.
 */
#include "platform/types/Guid.h"

#include <cstdio>

std::array<uint8_t, 16> GuidToBytes(const GUID& guid) {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(guid.Data1 >> (8 * i));
    b[4] = uint8_t(guid.Data2);
    b[5] = uint8_t(guid.Data2 >> 8);
    b[6] = uint8_t(guid.Data3);
    b[7] = uint8_t(guid.Data3 >> 8);
    for (int i = 0; i < 8; ++i) b[8 + i] = guid.Data4[i];
    return b;
}

// Reads exactly 16 bytes from b, which must not be null; working bytewise, it needs no alignment.
GUID GuidFromBytes(const uint8_t* b) {
    GUID g;
    g.Data1 = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    g.Data2 = uint16_t(b[4] | b[5] << 8);
    g.Data3 = uint16_t(b[6] | b[7] << 8);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    return g;
}

std::string GuidToStringA(const GUID& g) {
    // The text takes 38 characters and a terminator, so 40 is enough.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::u16string GuidToString(const GUID& guid) {
    std::string a = GuidToStringA(guid);
    return std::u16string(a.begin(), a.end());
}

namespace {
template <typename Ch>
std::optional<GUID> Parse(std::basic_string_view<Ch> s) {
    if (s.size() != 38 || s[0] != Ch('{') || s[37] != Ch('}')) {
        return std::nullopt;
    }
    auto hex = [](Ch c) -> int {
        if (c >= Ch('0') && c <= Ch('9')) return int(c - Ch('0'));
        if (c >= Ch('a') && c <= Ch('f')) return int(c - Ch('a')) + 10;
        if (c >= Ch('A') && c <= Ch('F')) return int(c - Ch('A')) + 10;
        return -1;
    };
    uint8_t bytes[16];
    int n = 0;
    for (size_t i = 1; i < 37;) {
        // Dash positions. The groups between them have even lengths, so a pair of digits never
        // straddles a dash.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (s[i] != Ch('-')) return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex(s[i]), lo = hex(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    // The text is big-endian: "12345678" gives bytes 12 34 56 78 and Data1 0x12345678.
    GUID g;
    g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    g.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    g.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}
}  // namespace

std::optional<GUID> GuidFromString(std::u16string_view text) { return Parse(text); }
std::optional<GUID> GuidFromStringA(std::string_view text) { return Parse(text); }
