/*
 * Checks the text helpers for error codes, hex digits and code pages, mostly by running tables of
 * inputs through them. The hex and conversion checks also look at what a call leaves behind: the
 * unit after the last digit, the position where decoding stopped, and the output pointer after a
 * failure. The tests share no data, and each loop sets up its state afresh for every case.
 */
#include <gtest/gtest.h>

#include <string>

#include "include/TextHelpers.h"
#include "platform/error/LastError.h"

namespace {

TEST(TextHelpers, LastErrorToHResult) {
    const struct {
        DWORD error;
        HRESULT expected;
    } cases[] = {
        {0, VXTEXT_E_NOERRORCODE},
        {5, HRESULT(0x80070005u)},
        {0x12345, HRESULT(0x80072345u)},      // low 16 bits
        {0x8004790Fu, HRESULT(0x8004790Fu)},  // already an HRESULT
    };
    for (const auto& c : cases) {
        // The helper takes no argument and reads the last error, so it must be set right before
        // the call. 5 becomes 0x80070005, while 0x12345 keeps only 0x2345.
        SetLastError(c.error);
        EXPECT_EQ(LastErrorToHResult(), c.expected) << c.error;
    }
}

TEST(TextHelpers, HexEncodeWritesFixedWidthUpperCase) {
    const struct {
        ULONGLONG value;
        DWORD count;
        std::u16string expected;
    } cases[] = {
        {0x2A, 4, u"002A"},
        {0xDEADBEEFCAFEF00Dull, 16, u"DEADBEEFCAFEF00D"},
        {0x1234, 2, u"34"},  // the lowest digits only
        {0xFF, 18, u"0000000000000000FF"},
        {7, 0, u""},
    };
    for (const auto& c : cases) {
        // Twenty units leave a '#' to check even after the 18-digit case, which pads a 64-bit
        // value's 16 digits with two more zeros.
        std::u16string buffer(20, u'#');
        WCHAR* start = HexEncode(buffer.data(), c.value, c.count);
        EXPECT_EQ(start, buffer.data());
        EXPECT_EQ(buffer.substr(0, c.count), c.expected);
        EXPECT_EQ(buffer[c.count], u'#');  // no terminator
    }
}

TEST(TextHelpers, HexDecodeEitherCaseAndStopsOnABadDigit) {
    const struct {
        std::u16string text;
        DWORD count;
        HRESULT result;
        ULONGLONG value;
        size_t stoppedAt;
    } cases[] = {
        {u"00ff", 4, 0, 255, 4},
        {u"DeadBEEF", 8, 0, 0xDEADBEEF, 8},
        {u"0x1F", 4, VXTEXT_E_BADHEXDIGIT, 0, 1},
        {u"12g4", 4, VXTEXT_E_BADHEXDIGIT, 0x12, 2},
        {u"12", 4, VXTEXT_E_BADHEXDIGIT, 0x12, 2},  // the terminator is not a digit
        {u"\u0661", 1, VXTEXT_E_BADHEXDIGIT, 0, 0},
    };
    for (const auto& c : cases) {
        const WCHAR* position = c.text.c_str();
        // Starts at 99 so that a value left untouched shows: a bad first digit must still give 0,
        // and "12g4" gives the 0x12 read before the g.
        ULONGLONG value = 99;
        EXPECT_EQ(HexDecode(position, value, c.count), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(size_t(position - c.text.c_str()), c.stoppedAt);
    }
}

TEST(TextHelpers, CodePageConversions) {
    CWideText wide;
    ASSERT_EQ(MultiByteToWideAlloc("", wide, CP_ACP, 0), 0);
    EXPECT_EQ(wide[0], 0);  // a buffer with only the terminator
    // The literal is split because the e would otherwise be read as part of the \x9F escape.
    ASSERT_EQ(MultiByteToWideAlloc("Gr\xC3\xBC\xC3\x9F"
                                   "e \xF0\x9F\x98\x80",
                                   wide, CP_UTF8, 0),
              0);
    EXPECT_EQ(std::u16string(wide.get()), u"Grüße 😀");
    CNarrowText narrow;
    ASSERT_EQ(WideToMultiByteAlloc(wide.get(), narrow, CP_ACP, 0), 0);
    EXPECT_EQ(std::string(narrow.get()),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xF0\x9F\x98\x80");

    // Bad input is a failure, never a changed text.
    const HRESULT noTranslation = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    const HRESULT badParameter = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    // In order: a cut-off sequence, a wrong continuation byte, an overlong slash, an encoded
    // surrogate, and a byte UTF-8 never uses.
    for (const char* bad : {"\xC3", "\xC3\x28", "\xC0\xAF", "\xED\xA0\x80", "\xFF"}) {
        // Holds a buffer beforehand, so the null check proves that the failed call released it.
        wide.reset(new WCHAR[1]);
        EXPECT_EQ(MultiByteToWideAlloc(bad, wide, CP_ACP, 0), noTranslation);
        EXPECT_EQ(wide, nullptr);
    }
    const WCHAR loneHigh[] = {u'a', 0xD800, 0};
    const WCHAR loneLow[] = {0xDC00, 0};
    for (const WCHAR* bad : {loneHigh, loneLow}) {
        narrow.reset(new char[1]);
        EXPECT_EQ(WideToMultiByteAlloc(bad, narrow, CP_UTF8, 0), noTranslation);
        EXPECT_EQ(narrow, nullptr);
    }
    // The text is valid here, so the error comes from the code page alone.
    EXPECT_EQ(MultiByteToWideAlloc("a", wide, 1252, 0), badParameter);
    EXPECT_EQ(WideToMultiByteAlloc(u"a", narrow, 437, 0), badParameter);
    EXPECT_EQ(MultiByteToWideAlloc(nullptr, wide, CP_ACP, 0), badParameter);
}

}  // namespace
