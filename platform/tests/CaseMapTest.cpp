/*
 * Checks the case mapping from single UTF-16 units up to whole strings, ordering, hashing and the
 * functors for standard containers. The later tests rest on the earlier ones: comparison orders
 * text by its upper-cased units, and the hash must agree with that equality. UTF-8 text has to
 * give the same answers as UTF-16, including for bytes that do not decode. The cases sit in
 * tables, and the loops try both directions of a mapping or comparison.
 */
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "platform/text/CaseMap.h"

namespace {

TEST(CaseMap, UpperAndLowerUnits) {
    struct Case {
        char16_t lower;
        char16_t upper;
    };
    // Only letters that map to each other both ways belong here. The distance between the two
    // differs: 0x20 for U+00E9 and U+00C9, 0x50 for U+0451 and U+0401, and U+00FF has its capital
    // outside Latin-1 at U+0178.
    const Case pairs[] = {
        {u'a', u'A'},           {u'z', u'Z'},           {u'\u00e9', u'\u00c9'},  // é
        {u'\u00fe', u'\u00de'},                                                  // þ
        {u'\u00ff', u'\u0178'},                                                  // ÿ
        {u'\u0101', u'\u0100'}, {u'\u017e', u'\u017d'},                          // Latin Ext-A
        {u'\u03b1', u'\u0391'}, {u'\u03c9', u'\u03a9'},                          // Greek
        {u'\u03ac', u'\u0386'},                                                  // ά
        {u'\u0430', u'\u0410'}, {u'\u044f', u'\u042f'},                          // Cyrillic
        {u'\u0451', u'\u0401'}, {u'\u045f', u'\u040f'},                          // ё, џ
        {u'\u0461', u'\u0460'},                                                  // Cyrillic Ext
        {u'\u1f80', u'\u1f88'},                                                  // iota subscript
        {u'\uff41', u'\uff21'},                                                  // fullwidth
    };
    for (const auto& c : pairs) {
        EXPECT_EQ(UpperUnit(c.lower), c.upper) << std::hex << int(c.lower);
        EXPECT_EQ(LowerUnit(c.upper), c.lower) << std::hex << int(c.upper);
        // A unit already in the wanted case must stay, so mapping a text twice changes nothing
        // more.
        EXPECT_EQ(UpperUnit(c.upper), c.upper);
        EXPECT_EQ(LowerUnit(c.lower), c.lower);
    }
    // One-way simple mappings.
    EXPECT_EQ(UpperUnit(u'\u00b5'), u'\u039c');  // micro sign to capital mu
    // Dotless i shares its capital with plain i, so lower-casing cannot give it back; such letters
    // would fail the round trip in the table above.
    EXPECT_EQ(UpperUnit(u'\u0131'), u'I');       // dotless i
    EXPECT_EQ(UpperUnit(u'\u017f'), u'S');       // long s
    EXPECT_EQ(UpperUnit(u'\u03c2'), u'\u03a3');  // final sigma
    EXPECT_EQ(LowerUnit(u'\u0130'), u'i');       // capital I with dot
}

TEST(CaseMap, NonLettersAndExpandingLettersAreUnchanged) {
    // '@', '[', '`' and '{' are the direct neighbours of the ASCII letter ranges. U+00D7 and
    // U+00F7 lie 0x20 apart among the Latin-1 letters but are signs, not a pair. Sharp s and its
    // like have only capitals of several letters, which one unit cannot hold, and a lone surrogate
    // is no character.
    const char16_t same[] = {u'0',
                             u'9',
                             u'_',
                             u'\\',
                             u'@',
                             u'[',
                             u'`',
                             u'{',
                             u'\u00d7',
                             u'\u00f7',
                             u'\u00df',
                             u'\u0149',
                             u'\u0390',
                             u'\u4e2d',
                             char16_t(0xD800),
                             char16_t(0xDC00),
                             u'\uffff',
                             u'\0'};
    for (char16_t unit : same) {
        EXPECT_EQ(UpperUnit(unit), unit) << std::hex << int(unit);
        EXPECT_EQ(LowerUnit(unit), unit) << std::hex << int(unit);
    }
}

TEST(CaseMap, StringsOfBothWidths) {
    EXPECT_EQ(ToUpper(std::u16string_view(u"C:\\Users\\Ann\\Caf\u00e9 \u03b1\u0431")),
              u"C:\\USERS\\ANN\\CAF\u00c9 \u0391\u0411");
    EXPECT_EQ(ToLower(std::u16string_view(u"C:\\Users\\ANN\\\u00c9")), u"c:\\users\\ann\\\u00e9");
    EXPECT_EQ(ToUpper(std::string_view("caf\xc3\xa9 \xce\xb1")), "CAF\xc3\x89 \xce\x91");
    EXPECT_EQ(ToLower(std::string_view("\xc3\x89T\xc3\x89")), "\xc3\xa9t\xc3\xa9");
    // Dotless i shrinks from two bytes to one; a supplementary character and
    // bytes that are not UTF-8 are copied as they stand.
    EXPECT_EQ(ToUpper(std::string_view("\xc4\xb1x")), "IX");
    // The literal is split because "b" is a hex digit. The final C3 announces a second byte that
    // the view does not have, so decoding must stop at the end, while the letters around the odd
    // bytes are still mapped.
    EXPECT_EQ(ToUpper(std::string_view("a\xf0\x9f\x98\x80"
                                       "b\xff\xc3")),
              "A\xf0\x9f\x98\x80"
              "B\xff\xc3");
}

TEST(CaseMap, CompareOrdersByUpperCasedUnits) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int sign;
    };
    // The direction of folding shows in the order: '_' is 0x5F, above 'A' (0x41) but below 'a'
    // (0x61), so folding to lower case would turn the "a_" case round. A text that is a prefix of
    // the other sorts first.
    const Case cases[] = {
        {u"", u"", 0},
        {u"abc", u"ABC", 0},
        {u"Stra\u00dfe", u"STRA\u00dfE", 0},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
        {u"\u03b1\u03b2\u03b3", u"\u0391\u0392\u0393", 0},
        {u"\u043f\u0440\u0438\u0432\u0435\u0442", u"\u041f\u0420\u0418\u0412\u0415\u0422", 0},
        {u"abc", u"abd", -1},
        {u"ab", u"abc", -1},
        {u"ABC", u"ab", 1},
        {u"a_", u"AA", 1},  // '_' sorts after the upper-case letters
        {u"e", u"\u00e9", -1},
        {u"strasse", u"stra\u00dfe", -1},  // no expansion of sharp s
        {u"z", u"\u0430", -1},
    };
    for (const auto& c : cases) {
        const std::u16string_view a(c.a);
        const std::u16string_view b(c.b);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1 before the check.
        auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
        EXPECT_EQ(sign(CompareNoCase(a, b)), c.sign);
        // Swapping the operands must turn the sign; sorted containers need such a consistent
        // order.
        EXPECT_EQ(sign(CompareNoCase(b, a)), -c.sign);
        EXPECT_EQ(EqualsNoCase(a, b), c.sign == 0);
        if (c.sign == 0) {
            // Only equal texts are checked, since different ones may share a hash.
            EXPECT_EQ(HashNoCase(a), HashNoCase(b));
        }
    }
}

TEST(CaseMap, NarrowCompareAgreesWithWide) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // U+FF21 is compared with the first surrogate of the other character, D83D, and is larger,
    // though its first byte EF is below F0. A lone C3 counts as an undecodable byte, so "a\xc3"
    // sorts after "a\xc3\xa9" despite being its prefix in bytes.
    const Case cases[] = {
        {"abc", "ABC", 0},
        {"caf\xc3\xa9", "CAF\xc3\x89", 0},
        {"\xd0\xb0", "\xd0\x90", 0},
        {"a_", "AA", 1},
        {"ab", "abc", -1},
        // U+FF21 sorts above a supplementary character in UTF-16 order,
        // though its UTF-8 bytes are smaller.
        {"\xef\xbc\xa1", "\xf0\x9f\x98\x80", 1},
        // Bytes that are not UTF-8 are equal only to themselves and sort
        // after the BMP letters.
        {"a\xff", "a\xff", 0},
        {"a\xff", "a\xfe", 1},
        {"a\xc3", "a\xc3\xa9", 1},
        {"a\xc3", "A\xc3", 0},
    };
    for (const auto& c : cases) {
        auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
        EXPECT_EQ(sign(CompareNoCase(std::string_view(c.a), std::string_view(c.b))), c.sign)
            << c.a << " / " << c.b;
        EXPECT_EQ(sign(CompareNoCase(std::string_view(c.b), std::string_view(c.a))), -c.sign);
        if (c.sign == 0) {
            EXPECT_EQ(HashNoCase(std::string_view(c.a)), HashNoCase(std::string_view(c.b)));
        }
    }
    // Narrow and wide forms of one name must share a hash, so it cannot be taken over the raw
    // bytes: C3 A9 has to count as the unit U+00C9.
    EXPECT_EQ(HashNoCase(std::string_view("Caf\xc3\xa9")),
              HashNoCase(std::u16string_view(u"CAF\u00c9")));
}

TEST(CaseMap, MapKeysIgnoreCase) {
    std::unordered_map<std::u16string, int, NoCaseHash, NoCaseEqual> byName;
    byName[u"C:\\Orve\\Report.DOCX"] = 1;
    // This finds the entry made above and replaces its value; the key keeps its first spelling.
    byName[u"c:\\orve\\report.docx"] = 2;
    EXPECT_EQ(byName.size(), 1u);
    EXPECT_EQ(byName.at(u"C:\\ORVE\\REPORT.DOCX"), 2);

    std::map<std::string, int, NoCaseLess> sorted{{"beta", 2}, {"Alpha", 1}, {"GAMMA", 3}};
    EXPECT_EQ(sorted.count("ALPHA"), 1u);
    // Looking up by string_view without building a std::string needs a comparator that accepts
    // mixed types.
    EXPECT_EQ(sorted.find(std::string_view("gamma"))->second, 3);
    EXPECT_EQ(sorted.begin()->first, "Alpha");
}

}  // namespace
