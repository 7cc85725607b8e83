/*
 * Checks strict conversion between UTF-8 and UTF-16, and percent-encoding on top of it. Malformed
 * input has to give an empty optional rather than replacement characters, and the validators have
 * to agree with the converters on the same bad strings.
 */
#include <gtest/gtest.h>

#include "platform/text/Utf.h"

namespace {

TEST(Utf, RoundTrips) {
    // The last case is a single NUL, built with an explicit length, so a conversion that stops at
    // a terminator would lose it.
    const std::u16string cases[] = {u"", u"abc", u"C:\\Orve\\caf\u00e9", u"\u4e2d\u6587",
                                    u"\U0001F600 smile", std::u16string(1, u'\0')};
    for (const auto& text : cases) {
        auto utf8 = Utf16ToUtf8(text);
        ASSERT_TRUE(utf8.has_value());
        auto back = Utf8ToUtf16(*utf8);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, text);
    }
    // Fixed bytes catch an error that both directions share, which a round trip would hide.
    EXPECT_EQ(*Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf, BadUtf8IsAFailure) {
    const std::string cases[] = {
        "\x80",              // lone continuation
        "\xC3",              // truncated two-byte
        "ab\xE2\x82",        // truncated three-byte at the end
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong three-byte
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",              // never valid
    };
    for (const auto& bad : cases) {
        EXPECT_FALSE(Utf8ToUtf16(bad).has_value()) << testing::PrintToString(bad);
        EXPECT_FALSE(IsValidUtf8(bad));
    }
}

TEST(Utf, LoneSurrogatesAreAFailure) {
    // A high half alone, a low half alone, a high half before a letter, and two halves in the
    // wrong order.
    const std::u16string cases[] = {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                    std::u16string{char16_t(0xD800), u'a'},
                                    std::u16string{u'a', char16_t(0xDFFF), char16_t(0xD800)}};
    for (const auto& bad : cases) {
        EXPECT_FALSE(Utf16ToUtf8(bad).has_value());
        EXPECT_FALSE(IsValidUtf16(bad));
    }
}

TEST(Utf, PercentEncodedComponentsNeverSplit) {
    // Letters, digits and "-_.~" stay; other characters become the %XX form of their UTF-8 bytes,
    // so U+00E9 gives %C3%A9. Text that has no UTF-8 form gives an empty result.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"ann@x y/\u00E9.7z", u"ann%40x%20y%2F%C3%A9.7z"},
        {u"..", u".."},
        {u"a b,c&d", u"a%20b%2Cc%26d"},
        {u"a?b#c%d+e=f", u"a%3Fb%23c%25d%2Be%3Df"},
        {u"A-z_0.9~", u"A-z_0.9~"},
        {u"\\\r\n", u"%5C%0D%0A"},
        {u"\U0001F600", u"%F0%9F%98%80"},
        {std::u16string(1, char16_t(0xD800)), u""},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(PercentEncodeComponent(text), encoded);
    }
}

}  // namespace
