/*
 * Checks how IsOwnChange judges a push payload against a device GUID and a vault's service id.
 * Payload joins hex pieces and a GUID into wire bytes, so a case can drop, swap or append one
 * part. Payloads that are incomplete, malformed or absent must count as changes made elsewhere.
 */
#include "schema/client/PushPayload.h"

#include <gtest/gtest.h>

#include <string>

#include "schema/client/tests/TestHex.h"

namespace vxschema {
namespace {

using test::FromHex;

// The same GUID as kGuidLower but in UTF-16 and upper case, so a match needs a comparison that
// ignores case.
constexpr char16_t kDeviceGuid[] = u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
constexpr char kGuidLower[] = "{6f9619ff-8b86-d011-b42d-00c04fc964ff}";

// 08 01 (version 1), 10 07 (service 7), 1A <n> <guid text>.
std::string Payload(std::string_view versionHex, std::string_view serviceHex,
                    std::string_view guid = kGuidLower, std::string_view extraHex = "") {
    std::string bytes = FromHex(versionHex) + FromHex(serviceHex);
    bytes += FromHex("1A");
    // One length byte is enough only below 128 characters; a longer text would need a two-byte
    // varint. The 38 characters of kGuidLower give 0x26.
    bytes.push_back(char(guid.size()));
    bytes += guid;
    return bytes + FromHex(extraHex);
}

TEST(PushPayload, OwnChangeIsJudgedByServiceAndEndpoint) {
    struct Case {
        const char* name;
        std::string payload;
        uint64_t vaultServiceId;
        bool own;
    };
    // The full payload is 4 + 2 + 38 = 44 bytes, so cutting it to 20 leaves 14 of the 38 GUID
    // characters promised. In C3 28, the first byte opens a two-byte UTF-8 sequence that 28 cannot
    // continue.
    const Case cases[] = {
        {"own change, GUID differs only in case", Payload("08 01", "10 07"), 7, true},
        {"version missing: incomplete", Payload("", "10 07"), 7, false},
        {"service id missing: incomplete", Payload("08 01", ""), 7, false},
        {"another vault", Payload("08 01", "10 07"), 8, false},
        {"another endpoint", Payload("08 01", "10 07", "{00000000-0000-0000-0000-000000000000}"), 7,
         false},
        {"extra field 4 kept aside", Payload("08 01", "10 07", kGuidLower, "20 05"), 7, true},
        {"fields in another order", FromHex("10 07") + Payload("08 01", ""), 7, true},
        {"GUID text not UTF-8", Payload("08 01", "10 07", "\xC3\x28"), 7, false},
        {"cut short", Payload("08 01", "10 07").substr(0, 20), 7, false},
        {"stops at a zero tag", Payload("08 01", "10 07", kGuidLower, "00 20 05"), 7, false},
        {"not a payload", "hello, world", 7, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsOwnChange(c.payload.data(), c.payload.size(), kDeviceGuid, c.vaultServiceId),
                  c.own)
            << c.name;
    }
}

TEST(PushPayload, MissingOrEmptyPayloadIsAChangeMadeElsewhere) {
    const std::string payload = Payload("08 01", "10 07");
    EXPECT_FALSE(IsOwnChange(nullptr, 0, kDeviceGuid, 7));
    // A null pointer with a non-zero size must be refused without reading from it.
    EXPECT_FALSE(IsOwnChange(nullptr, payload.size(), kDeviceGuid, 7));
    EXPECT_FALSE(IsOwnChange(payload.data(), 0, kDeviceGuid, 7));
}

}  // namespace
}  // namespace vxschema
