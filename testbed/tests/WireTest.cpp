// The parsers of what crosses the wire.
#include <gtest/gtest.h>

#include "testbed/Wire.h"

namespace testbed {
namespace {

// The lengths cover each padding: one byte over a group of three ends in "==", two in "=", a full
// group in none.
TEST(Wire, Base64RoundTripsAndRefusesJunk) {
    for (const std::string text : {"", "a", "ab", "abc", "abcd", "\\a\\b\\", "\xe2\x82\xac"}) {
        EXPECT_EQ(Base64Decode(Base64Encode(text)), text);
    }
    // The backslash is 0x5C, bits 01011100: 010111 is 23, X, and 00 filled up to 000000 is A.
    EXPECT_EQ(Base64Encode("\\"), "XA==");
    // Wrong lengths, foreign characters, and padding anywhere but at the end, even between two
    // groups that are valid by themselves.
    for (const char* junk : {"A", "AB=C", "A===", "AB$=", "=AAA", "AA==AA=="}) {
        EXPECT_FALSE(Base64Decode(junk)) << junk;
    }
}

// Both ends are included, so the last byte must stay below the total: 0-9/10 passes and 0-10/10
// does not. The long total does not fit uint64_t and must be refused, not wrapped.
TEST(Wire, ContentRange) {
    struct Case {
        const char* text;
        bool ok;
        bool hasRange = false;
        uint64_t first = 0, last = 0, total = 0;
    } cases[] = {
        {"bytes 0-9/10", true, true, 0, 9, 10},
        {"bytes */4096", true, false, 0, 0, 4096},
        {"bytes 5-4/10", false, false, 0, 0, 0},
        {"bytes 0-10/10", false, false, 0, 0, 0},
        {"bytes 0-/10", false, false, 0, 0, 0},
        {"bytes -1-2/10", false, false, 0, 0, 0},
        {"bits 0-1/2", false, false, 0, 0, 0},
        {"bytes 0-1/", false, false, 0, 0, 0},
        {"bytes 0-1/99999999999999999999999", false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto range = ParseContentRange(c.text);
        ASSERT_EQ(bool(range), c.ok) << c.text;
        if (!range)
            continue;
        EXPECT_EQ(range->hasRange, c.hasRange);
        EXPECT_EQ(range->first, c.first);
        EXPECT_EQ(range->last, c.last);
        EXPECT_EQ(range->total, c.total);
    }
}

// The "SHA256 " prefix is optional and the digits come back in lower case. 63 digits, or a 'g'
// among 64, give an empty string.
TEST(Wire, HashTextsAndNames) {
    const std::string hex(64, 'a');
    EXPECT_EQ(HashHex("SHA256 " + hex), hex);
    EXPECT_EQ(HashHex(std::string(64, 'A')), hex);
    EXPECT_EQ(HashHex("SHA256 " + hex.substr(1)), "");
    EXPECT_EQ(HashHex("SHA256 " + std::string(63, 'a') + "g"), "");
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(IsSafeName(bad)) << bad;
    // Three dots are an ordinary name; just "." and ".." are special.
    EXPECT_TRUE(IsSafeName("..."));
    EXPECT_TRUE(IsSafeName("a b.txt"));
}

// Five lines give three entries, as the comment and the blank line add none.
TEST(Wire, ConfigLines) {
    std::string error;
    const auto lines = ParseConfig(
        "# accounts\naccount name=a password=p\n\nvault account=a name=T "
        "team=1\ntoken_lifetime_s=60\n",
        &error);
    ASSERT_TRUE(lines) << error;
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0].word, "account");
    EXPECT_EQ((*lines)[1].values.at("team"), "1");
    EXPECT_EQ((*lines)[2].values.at("token_lifetime_s"), "60");
    // A pair without a key, or a later word without '=', fails the whole text.
    EXPECT_FALSE(ParseConfig("account name=a =x\n", &error));
    EXPECT_FALSE(ParseConfig("account name=a junk\n", &error));
}

}  // namespace
}  // namespace testbed
