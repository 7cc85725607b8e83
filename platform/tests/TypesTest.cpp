/*
 * Pins down the text and byte forms of a GUID and the mapping of Win32 codes to HRESULTs. The GUID
 * tests compare one constant with literal text and bytes, so a mistake made alike in both
 * directions of a conversion still shows.
 */
#include <gtest/gtest.h>

#include "platform/types/Guid.h"
#include "platform/types/HResult.h"

namespace {

constexpr GUID kFactory = MakeGuid("{AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}");

TEST(Guid, TextFormRoundTrips) {
    EXPECT_EQ(GuidToStringA(kFactory), "{AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}");
    EXPECT_EQ(GuidToString(kFactory), u"{AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}");
    auto parsed = GuidFromString(u"{ae9a53f3-af14-4c9d-a26e-77b5d287a9cf}");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, kFactory);
    EXPECT_EQ(MakeGuid("AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF"), kFactory);
}

TEST(Guid, MalformedTextIsRefused) {
    // Unlike MakeGuid above, this parser insists on both braces. It also refuses a non-hex digit,
    // a wrong separator and trailing characters.
    for (const char* text : {"", "{AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF", "AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF",
                             "{AE9A53F3-AF14-4C9D-A26E-77B5D287A9CG}", "{AE9A53F3_AF14-4C9D-A26E-77B5D287A9CF}",
                             "{AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}x"}) {
        EXPECT_FALSE(GuidFromStringA(text).has_value()) << text;
    }
}

TEST(Guid, ByteFormIsLittleEndianThenData4) {
    // The first three fields are stored low byte first, so AE9A53F3 becomes F3 53 9A AE. The last
    // eight bytes keep their order in the text.
    const uint8_t expected[16] = {0xF3, 0x53, 0x9A, 0xAE, 0x14, 0xAF, 0x9D, 0x4C,
                                  0xA2, 0x6E, 0x77, 0xB5, 0xD2, 0x87, 0xA9, 0xCF};
    auto bytes = GuidToBytes(kFactory);
    EXPECT_EQ(0, std::memcmp(bytes.data(), expected, 16));
    EXPECT_EQ(GuidFromBytes(expected), kFactory);
}

TEST(HResult, Win32Mapping) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    // The code 122 is 0x7A, placed in the low 16 bits under 0x8007.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), HRESULT(0x8007007Au));
    EXPECT_EQ(HRESULT_FROM_WIN32(0x80004005u), E_FAIL);  // already an HRESULT
    EXPECT_TRUE(SUCCEEDED(VOR_S_OK));
    EXPECT_TRUE(FAILED(VOR_E_INVALIDARG));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

}  // namespace
