/*
 * Checks a printf-like formatter for wide and narrow text. Small helpers run it and keep both the
 * text and the success flag, and most tests compare tables of such results with the expected
 * output. The main rule is that a directive which cannot be carried out stays in the output as
 * written and turns the flag false, while the rest is still formatted. The last tests cover
 * appending, output that is also an input, and enums.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/text/Format.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

namespace {

// Text and flag are kept together because a failed call still leaves useful text, and both are
// checked.
struct Result {
    std::u16string text;
    bool ok;
};

template <class... A>
Result W(const char16_t* format, const A&... args) {
    Result r;
    r.ok = TryFormatW(r.text, format, args...);
    return r;
}

struct NarrowResult {
    std::string text;
    bool ok;
};

template <class... A>
NarrowResult N(const char* format, const A&... args) {
    NarrowResult r;
    r.ok = TryFormatA(r.text, format, args...);
    return r;
}

// The call has already run by the time the table is built, so CheckAll only compares.
struct Case {
    Result got;
    const char16_t* want;
};

// One table holds either successes or failures, never a mix, since wantOk applies to every row.
// The array is taken by reference so that its length is deduced.
template <size_t N>
void CheckAll(const Case (&cases)[N], bool wantOk) {
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(cases[i].got.text, cases[i].want) << "case " << i;
        EXPECT_EQ(cases[i].got.ok, wantOk) << "case " << i;
    }
}

TEST(Format, Integers) {
    const LONG negativeLong = -42;
    const ULONG bigUlong = 4000000000u;
    const DWORD error = 0x80070005u;
    // Width counts the sign, so -42 under %05d is "-0042", and a left-aligned field ignores the
    // zero flag. Width is a minimum: 12345 under %3d is not cut. E_FAIL is a negative 32-bit
    // value, -2147467259, so widening it by its sign gives 2^64 - 2147467259 =
    // 18446744071562084357, whereas an unsigned 7 stays 7.
    const Case cases[] = {
        {W(u"%d", 0), u"0"},
        {W(u"%d|%i", -7, 7), u"-7|7"},
        {W(u"%d", INT32_MIN), u"-2147483648"},
        {W(u"%u", 4294967295u), u"4294967295"},
        {W(u"%ld", negativeLong), u"-42"},
        {W(u"%lu", bigUlong), u"4000000000"},
        {W(u"%I32X", error), u"80070005"},
        {W(u"0x%08X", error), u"0x80070005"},
        {W(u"0x%08x", DWORD(0xbeef)), u"0x0000beef"},
        {W(u"%02X%04X", BYTE(0xA), WORD(0x1F)), u"0A001F"},
        {W(u"[%5d][%-5d][%05d]", 42, 42, 42), u"[   42][42   ][00042]"},
        {W(u"[%05d][%-05d]", -42, -42), u"[-0042][-42  ]"},
        {W(u"[%3d]", 12345), u"[12345]"},
        {W(u"%I64u", UINT64_MAX), u"18446744073709551615"},
        {W(u"%I64d", INT64_MIN), u"-9223372036854775808"},
        {W(u"%016I64x", uint64_t(0xABCDEF)), u"0000000000abcdef"},
        {W(u"%llu", uint64_t(1) << 40), u"1099511627776"},
        // A narrower argument is widened by its own sign, then read at the
        // directive's width, as printf reads it.
        {W(u"%u", -1), u"4294967295"},
        {W(u"%d", 4294967295u), u"-1"},
        {W(u"%I64u", -1), u"18446744073709551615"},
        {W(u"%I64u", 7u), u"7"},  // a DWORD under a 64-bit directive keeps its value
        {W(u"%I64u", E_FAIL), u"18446744071562084357"},
        {W(u"%d", char16_t(u'A')), u"65"},
        {W(u"%d %d", true, BYTE(200)), u"1 200"},
        {W(u"%x", SHORT(-1)), u"ffffffff"},
    };
    CheckAll(cases, true);
}

TEST(Format, StringsAndCharacters) {
    // Typed null pointers and a bare nullptr take different argument types, yet all three must
    // print "(null)".
    const WCHAR* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // The same word in UTF-16 and in UTF-8, where the last letter takes two bytes. Each row that
    // mixes the two expects identical output.
    const std::u16string wide = u"caf\u00e9";
    const std::string narrow = "caf\xc3\xa9";
    // The string_view row covers text without a terminator after its end: only the three
    // characters in view may be read. For %.0f the value 2.5 lies midway between two integers and
    // goes to the even one, 2.
    const Case cases[] = {
        {W(u"%s", u"abc"), u"abc"},
        {W(u"%s", wide), u"caf\u00e9"},
        {W(u"%s", std::u16string_view(u"abcdef").substr(1, 3)), u"bcd"},
        {W(u"%S", "abc"), u"abc"},
        {W(u"%S|%hs", narrow, narrow), u"caf\u00e9|caf\u00e9"},
        {W(u"%ls %ws", wide, wide), u"caf\u00e9 caf\u00e9"},
        // The argument decides how it is read, whatever the width letter says.
        {W(u"%s|%S", narrow, wide), u"caf\u00e9|caf\u00e9"},
        {W(u"[%s][%S][%s]", nullWide, nullNarrow, nullptr), u"[(null)][(null)][(null)]"},
        {W(u"[%6s][%-6s]", u"ab", u"ab"), u"[    ab][ab    ]"},
        {W(u"[%s]", u""), u"[]"},
        {W(u"%c%c%c", u'\u00e9', 'x', 0x41), u"\u00e9xA"},
        {W(u"100%% of %d%%", 5), u"100% of 5%"},
        {W(u"%.1f KB/s", 12.345), u"12.3 KB/s"},
        {W(u"%f|%.0f|%6.2f", 1.5, 2.5, -3.14159), u"1.500000|2| -3.14"},
        {W(u"no directives"), u"no directives"},
        {W(u""), u""},
    };
    CheckAll(cases, true);
}

TEST(Format, WhatCannotBeWrittenStandsAsWritten) {
    // Half of a surrogate pair has no UTF-8 form, so narrow output cannot hold it.
    const std::u16string loneSurrogate(1, char16_t(0xD800));
    // Integer arguments are judged by type and not by value: int64_t(1) is refused under %d
    // although 1 would fit, because accepting it would make the result depend on the number
    // passed. One failed directive is enough to turn the flag false, even when others in the same
    // format succeeded.
    const Case cases[] = {
        // Too few arguments.
        {W(u"a%db%sc", 1), u"a1b%sc"},
        {W(u"%I64u"), u"%I64u"},
        // Argument that does not fit: the directive stands, its argument is
        // used up so the next one stays in place.
        {W(u"%d,%d", u"text", 5), u"%d,5"},
        {W(u"%s,%d", 17, 5), u"%s,5"},
        {W(u"%d", int64_t(1)), u"%d"},
        {W(u"%lu", uint64_t(1)), u"%lu"},
        {W(u"%u", 1.0), u"%u"},
        {W(u"%f", 1), u"%f"},
        {W(u"%c", -1), u"%c"},
        {W(u"%c", 0x10000), u"%c"},
        {W(u"%c", char(0xE9)), u"%c"},
        // Text that cannot be converted is never altered into something else.
        {W(u"[%S]", "caf\xe9"), u"[%S]"},
        // Directives outside the supported set.
        {W(u"%p|%n|%o", 1, 2, 3), u"%p|%n|%o"},
        {W(u"%.3s", u"abcdef"), u"%.3s"},
        {W(u"%*d", 3, 4), u"%*d"},
        {W(u"%hd", SHORT(1)), u"%hd"},
        {W(u"%99999d", 1), u"%99999d"},
        {W(u"end%", 1), u"end%"},
        {W(u"end%I6", 1), u"end%I6"},
    };
    CheckAll(cases, false);
    // Extra arguments are ignored.
    EXPECT_EQ(W(u"%d", 1, 2).text, u"1");
    std::string narrow;
    // The directive is kept whole between its brackets, with no replacement character put in its
    // place.
    EXPECT_FALSE(TryFormatA(narrow, "[%s]", loneSurrogate));
    EXPECT_EQ(narrow, "[%s]");
}

TEST(Format, NarrowOutput) {
    const std::u16string wide = u"caf\u00e9";
    // Results and the wants array below are matched by position, so a new row needs its text at
    // the same index. Wide arguments come out as UTF-8, which is why the single character U+00E9
    // becomes two bytes.
    const NarrowResult cases[] = {
        N("%s=%d", "n", -3),
        N("%S|%ls", wide, wide),
        N("%s", static_cast<const char*>(nullptr)),
        N("%I64u%%", uint64_t(99)),
        N("%02x %c", 7, 'z'),
        N("%c", u'\u00e9'),
        N("[%-4s]", "ab"),
        // Narrow text is passed through as it stands, even when it is not UTF-8.
        N("%s", "\xff"),
    };
    const char* wants[] = {
        "n=-3", "caf\xc3\xa9|caf\xc3\xa9", "(null)", "99%", "07 z", "\xc3\xa9", "[ab  ]", "\xff"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].text, wants[i]) << i;
        EXPECT_TRUE(cases[i].ok) << i;
    }
    EXPECT_EQ(FormatA("Login API returned with ret code: %d, http response: %d", -2147467259, 401),
              "Login API returned with ret code: -2147467259, http response: 401");
}

TEST(Format, AppendKeepsWhatIsThere) {
    // Text already in the output must survive both a successful append and a failed one.
    std::u16string out = u"ST=";
    EXPECT_TRUE(AppendFormatW(out, u"%I64u&%s", uint64_t(12), u"x"));
    EXPECT_EQ(out, u"ST=12&x");
    // A directive that fails leaves the text already written in place.
    EXPECT_FALSE(AppendFormatW(out, u"|%d", u"no"));
    EXPECT_EQ(out, u"ST=12&x|%d");
    // Output far longer than a typical fixed buffer must arrive complete.
    EXPECT_EQ(FormatW(u"%s", std::u16string(5000, u'a')).size(), 5000u);
}

TEST(Format, OutputMayBeAnArgument) {
    std::u16string s = u"ab";
    // The output string is also read twice as an argument, so both uses must see the "ab" it held
    // on entry and not the partly written result. Width 40 then adds 38 spaces before the first
    // copy.
    EXPECT_TRUE(AppendFormatW(s, u"%40s|%s", s, s));
    EXPECT_EQ(s, u"ab" + std::u16string(38, u' ') + u"ab|ab");
    std::string format = "<%s>";
    // Here the format itself is a view into the output. Growing that string may move its storage,
    // so the format must not be read through the view afterwards.
    EXPECT_TRUE(AppendFormatA(format, std::string_view(format), "x"));
    EXPECT_EQ(format, "<%s><x>");
    std::u16string self = u"me";
    // This call replaces the content instead of appending, so clearing the output before reading
    // the arguments would lose "me".
    EXPECT_TRUE(TryFormatW(self, u"%s+%s", self, self));
    EXPECT_EQ(self, u"me+me");
}

enum Color { kRed = 3 };
// A scoped enum does not convert to an integer by itself, so the formatter has to take its
// underlying value. That type is one byte wide here, and it must still print as the number 9.
enum class Mode : uint8_t { kFast = 9 };

TEST(Format, EnumsFormatAsTheirValues) {
    EXPECT_EQ(FormatW(u"%d %u", kRed, Mode::kFast), u"3 9");
}

}  // namespace
