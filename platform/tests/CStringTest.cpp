/*
 * Pins how the wide and narrow CString classes behave at their edges: null and negative arguments,
 * direct buffer access, comparison, editing, formatting, conversion and lack of memory. Failures
 * in these classes arrive as thrown result exceptions, so tests expecting one pass a lambda to a
 * helper that turns the outcome into an HRESULT. The tests share no strings and can run in any
 * order, but steps within a test often continue on the text the step before left.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <unordered_map>

#include "platform/tests/support/FaultInjection.h"
#include "platform/text/CString.h"

namespace {

// S_OK means that nothing was thrown. Only CResultException is caught, so a bare std::bad_alloc
// leaving the string class fails the test instead of passing as E_OUTOFMEMORY.
HRESULT CodeOf(auto&& operation) {
    try {
        operation();
    } catch (const CResultException& e) {
        return e.Code();
    }
    return S_OK;
}

TEST(CString, ConstructionAndNullPointers) {
    const WCHAR* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    EXPECT_TRUE(CStringW(nullWide).IsEmpty());
    EXPECT_TRUE(CStringA(nullNarrow).IsEmpty());
    // A length of -1 does not mean "measure up to the zero" here; it gives an empty string.
    EXPECT_TRUE(CStringW(u"abc", -1).IsEmpty());
    EXPECT_EQ(CStringW(u"abcdef", 3), u"abc");
    EXPECT_EQ(CStringA("text").GetLength(), 4);
    EXPECT_EQ(CStringW(u'x', 3), u"xxx");
    CStringW s = u"abc";
    s = nullWide;
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(reinterpret_cast<const char*>(CStringA().GetString()), "");
    const WCHAR* raw = CStringW(u"x");  // implicit conversion for calls taking a pointer
    EXPECT_NE(raw, nullptr);
}

TEST(CString, BufferGetAndRelease) {
    // Read into a buffer larger than the text; the text ends at the first zero.
    CStringW s;
    WCHAR* buffer = s.GetBuffer(16);
    // Six units are the five letters and the terminating zero, by which ReleaseBuffer without an
    // argument finds the end.
    std::char_traits<WCHAR>::copy(buffer, u"hello", 6);
    s.ReleaseBuffer();
    EXPECT_EQ(s, u"hello");
    EXPECT_EQ(s.GetLength(), 5);

    // An explicit length wins over zeros, and the old text is kept in the buffer.
    buffer = s.GetBuffer(10);
    EXPECT_EQ(std::u16string_view(buffer, 5), u"hello");
    // This overwrites the zero that ended "hello", so the new length has to be passed to
    // ReleaseBuffer.
    buffer[5] = u'!';
    s.ReleaseBuffer(6);
    EXPECT_EQ(s, u"hello!");

    // A buffer filled to the end without a zero keeps its full length.
    CStringA a;
    char* bytes = a.GetBufferSetLength(3);
    bytes[0] = 'a', bytes[1] = 'b', bytes[2] = 'c';
    a.ReleaseBuffer();
    EXPECT_EQ(a, "abc");

    // Set-length buffers keep the length given, zeros included, until released.
    CStringA b;
    b.GetBufferSetLength(4);
    EXPECT_EQ(b.GetLength(), 4);
    b.ReleaseBuffer();
    EXPECT_TRUE(b.IsEmpty());

    EXPECT_EQ(CodeOf([] { CStringW().GetBuffer(-1); }), E_INVALIDARG);
    // The valid indexes of a two-unit string are 0 and 1; the position of the terminator is
    // refused.
    EXPECT_EQ(CodeOf([] { CStringW(u"ab").GetAt(2); }), E_INVALIDARG);
}

TEST(CString, CompareAndCase) {
    const CStringW path = u"C:\\Orve\\Caf\u00e9";
    EXPECT_EQ(path.CompareNoCase(u"c:\\ORVE\\CAF\u00c9"), 0);
    EXPECT_LT(path.Compare(u"c:\\orve"), 0);  // ordinal: 'C' < 'c'
    // Without regard to case the argument is a prefix of the path, and the longer text sorts after
    // its prefix.
    EXPECT_GT(path.CompareNoCase(u"c:\\orve"), 0);
    EXPECT_GT(path.Compare(static_cast<const WCHAR*>(nullptr)), 0);
    EXPECT_TRUE(path == u"C:\\Orve\\Caf\u00e9");
    EXPECT_TRUE(path != u"c:\\orve\\caf\u00e9");
    EXPECT_TRUE(CStringW(u"a") < CStringW(u"b"));
    EXPECT_TRUE(CStringA("b") > "a");

    CStringW upper = path;
    EXPECT_EQ(upper.MakeUpper(), u"C:\\ORVE\\CAF\u00c9");
    EXPECT_EQ(upper.MakeLower(), u"c:\\orve\\caf\u00e9");
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \x9f escape. Narrow text is mapped as UTF-8: D0 90 becomes D0 B0.
    CStringA narrow =
        "Stra\xc3\x9f"
        "e \xd0\x90";
    EXPECT_EQ(narrow.MakeLower(),
              "stra\xc3\x9f"
              "e \xd0\xb0");
    EXPECT_EQ(narrow.CompareNoCase("STRA\xc3\x9f"
                                   "E \xd0\x90"),
              0);

    std::map<CStringW, int> sorted{{u"b", 2}, {u"a", 1}};
    EXPECT_EQ(sorted.begin()->first, u"a");
    // The hash and the equality must be given as a pair: names that compare equal but hash
    // differently would not be found.
    std::unordered_map<CStringW, int, NoCaseHash, NoCaseEqual> byName{{path, 1}};
    EXPECT_EQ(byName.count(CStringW(u"c:\\orve\\CAF\u00c9")), 1u);
    std::map<CStringA, int, NoCaseLess> byNarrowName{{"Key", 1}};
    EXPECT_EQ(byNarrowName.count(CStringA("KEY")), 1u);
}

TEST(CString, SearchAndParts) {
    const CStringW s = u"C:\\Orve\\Sub\\file.txt";
    EXPECT_EQ(s.Find(u'\\'), 2);
    EXPECT_EQ(s.Find(u'\\', 3), 7);
    EXPECT_EQ(s.Find(u"Sub"), 8);
    EXPECT_EQ(s.Find(u"none"), -1);
    // The start lies past the 20 units of the text, which decides before the empty search text
    // does.
    EXPECT_EQ(s.Find(u"", 100), -1);
    EXPECT_EQ(s.ReverseFind(u'\\'), 11);
    EXPECT_EQ(s.ReverseFind(u'/'), -1);

    struct Case {
        CStringW got;
        const char16_t* want;
    };
    // Arguments out of range are clamped, not refused. Mid(-5, 2) moves the start to 0 and keeps
    // the count of 2, giving "C:"; a negative count gives empty text.
    const Case cases[] = {
        {s.Left(2), u"C:"},       {s.Left(-1), u""},       {s.Left(100), s},
        {s.Mid(12), u"file.txt"}, {s.Mid(12, 4), u"file"}, {s.Mid(-5, 2), u"C:"},
        {s.Mid(100), u""},        {s.Mid(3, -1), u""},     {s.Right(3), u"txt"},
        {s.Right(100), s},        {s.Right(-2), u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(CString, EditingInPlace) {
    CStringW s = u" \t value \r\n";
    EXPECT_EQ(s.Trim(), u"value");
    s = u"\\\\path\\\\";
    EXPECT_EQ(CStringW(s).TrimLeft(u'\\'), u"path\\\\");
    EXPECT_EQ(CStringW(s).TrimRight(u"\\"), u"\\\\path");
    EXPECT_EQ(CStringW(u"   ").Trim(), u"");

    CStringW r = u"a.b.c";
    EXPECT_EQ(r.Replace(u".", u"::"), 2);
    EXPECT_EQ(r, u"a::b::c");
    EXPECT_EQ(r.Replace(u"", u"x"), 0);
    // The two "::" inserted above count as four single units.
    EXPECT_EQ(r.Replace(u':', u'-'), 4);
    EXPECT_EQ(r, u"a--b--c");
    CStringW overlap = u"aaa";
    // Matches do not overlap: "aa" at index 0 is consumed, and one "a" is left over.
    EXPECT_EQ(overlap.Replace(u"aa", u"b"), 1);
    EXPECT_EQ(overlap, u"ba");

    CStringW d = u"abcdef";
    // Delete and Insert answer the new length. Counts are cut at the end, an index past the end
    // deletes nothing or appends, and a negative insert index becomes 0.
    EXPECT_EQ(d.Delete(1, 2), 4);
    EXPECT_EQ(d, u"adef");
    EXPECT_EQ(d.Delete(3, 100), 3);
    EXPECT_EQ(d.Delete(10), 3);
    EXPECT_EQ(d.Insert(1, u"XY"), 5);
    EXPECT_EQ(d.Insert(100, u'!'), 6);
    EXPECT_EQ(d.Insert(-3, u"<"), 7);
    EXPECT_EQ(d, u"<aXYde!");

    CStringW j = u"a";
    j += u"b";
    j += u'c';
    j += CStringW(u"d");
    EXPECT_EQ(j, u"abcd");
    EXPECT_EQ(u"<" + j + u">", u"<abcd>");
    EXPECT_EQ(CStringA("x") + 'y', "xy");

    // A string's own text as the argument.
    CStringW self = u"0123456789abcdef";
    // Each source lies in the buffer being changed, so it must survive growth and overwriting. The
    // length goes from 16 to 32, 64 and 66; the text from index 60 is "cdef" plus the appended
    // "bc".
    self += self;
    self.Insert(3, self);
    self.Append(self.GetString() + 30, 2);
    self = static_cast<const WCHAR*>(self) + 60;
    EXPECT_EQ(self, u"cdefbc");
    EXPECT_EQ(self.Replace(self, self), 1);
    EXPECT_EQ(self.Find(self), 0);
    EXPECT_EQ(self.Compare(self), 0);
    EXPECT_EQ(self.CompareNoCase(CStringW(u"CDEFBC")), 0);
}

TEST(CString, FormatAndAppendFormat) {
    CStringW s;
    const LONG line = -12;
    s.Format(u"%s, %s(%ld)", CStringW(u"type"), u"file.cpp", line);
    EXPECT_EQ(s, u"type, file.cpp(-12)");
    s.AppendFormat(u" 0x%08X %I64u", DWORD(0x8007000E), uint64_t(5));
    EXPECT_EQ(s, u"type, file.cpp(-12) 0x8007000E 5");
    // A null format empties the string instead of throwing or keeping the old text.
    s.Format(static_cast<const WCHAR*>(nullptr));
    EXPECT_TRUE(s.IsEmpty());

    CStringA a;
    // In a narrow format %S takes wide text and converts it: U+00E9 becomes the bytes C3 A9.
    a.Format("%s=%S", CStringA("name"), CStringW(u"\u00e9"));
    EXPECT_EQ(a, "name=\xc3\xa9");
}

TEST(CString, ConversionsThroughTheAnsiCodePage) {
    CStringW wide;
    ASSERT_TRUE(ConvertAnsiToWide("caf\xc3\xa9", wide));
    EXPECT_EQ(wide, u"caf\u00e9");
    CStringA narrow;
    ASSERT_TRUE(ConvertWideToAnsi(wide.Str(), narrow));
    EXPECT_EQ(narrow, "caf\xc3\xa9");
    EXPECT_EQ(CStringW(narrow), wide);
    EXPECT_EQ(CStringA(u"abc"), "abc");

    // Text that cannot be converted fails and leaves the target as it was.
    CStringW keep = u"kept";
    // E9 opens a three-byte UTF-8 sequence, but the text ends there.
    EXPECT_FALSE(ConvertAnsiToWide("caf\xe9", keep));
    EXPECT_EQ(keep, u"kept");
    CStringA keepA = "kept";
    EXPECT_FALSE(ConvertWideToAnsi(std::u16string(1, char16_t(0xDC00)), keepA));
    EXPECT_EQ(keepA, "kept");
    const HRESULT noTranslation = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    // A constructor has no result to return, so the same failure is thrown.
    EXPECT_EQ(CodeOf([] { CStringW w("\xff"); }), noTranslation);
    EXPECT_EQ(CodeOf([] { CStringA n(CStringW(std::u16string(1, char16_t(0xD800)))); }),
              noTranslation);
}

TEST(CString, AllocationFailureThrowsTheResultCode) {
    CStringW s = u"some text that does not fit in the small-string store";
    const CStringW copy = s;
    // Allocations fail while this object lives, so both strings have to be built before it.
    faults::CFailingAllocations failing;
    EXPECT_EQ(CodeOf([&] { CStringW other = s; }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { s += copy; }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { s.GetBuffer(1000); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { s.Format(u"%s%s", copy, copy); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { s.AppendFormat(u"%s", copy); }), E_OUTOFMEMORY);
    // The text keeps its length, yet the call needs memory of its own; the old text is therefore
    // still whole when that fails.
    EXPECT_EQ(CodeOf([&] { s.MakeUpper(); }), E_OUTOFMEMORY);
    EXPECT_EQ(s, copy);  // a failed operation leaves the text as it was
}

}  // namespace
