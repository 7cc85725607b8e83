/*
 * Checks the string, GUID, buffer and path helpers by comparing their results with literal values.
 * The conversion tests pass one output string through several calls, so a later check often
 * depends on what an earlier call left there, above all where a failure must leave the text
 * unchanged. The path tests run tables of cases through joining and splitting, then turn to the
 * real file system: the folders of the process and a temporary file whose long and short forms are
 * asked for.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "vxlib/Source/vxSplitPath.h"
#include "vxlib/Source/vxStringConvert.h"

namespace {

// Copies into a std::u16string, so that results can be compared with plain literals.
std::u16string W(const CStringW& text) {
    return text.Str();
}

TEST(StringConvTest, FormatAndAppendReportUnwritableDirectives) {
    CStringW out(u"old");
    // %08X pads with zeros to eight digits, so 0xBEEF becomes 0000BEEF.
    EXPECT_TRUE(vxLib::FormatString(out, u"%s-%d-%08X", u"a", 5, 0xBEEFu));
    EXPECT_EQ(W(out), u"a-5-0000BEEF");
    // In a wide format %S takes a narrow string, the opposite width to %s.
    EXPECT_TRUE(vxLib::AppendFormat(out, u"+%S", "n"));
    EXPECT_EQ(W(out), u"a-5-0000BEEF+n");
    // A string under %d is not written faithfully: false, out unchanged.
    EXPECT_FALSE(vxLib::FormatString(out, u"%d", u"text"));
    // A directive without an argument is refused as well, and nothing is appended.
    EXPECT_FALSE(vxLib::AppendFormat(out, u"%d"));
    EXPECT_EQ(W(out), u"a-5-0000BEEF+n");

    CStringA narrow;
    EXPECT_TRUE(vxLib::FormatString(narrow, "%u/%s", 7u, "x"));
    EXPECT_EQ(narrow.Str(), "7/x");
}

TEST(StringConvTest, CopyAppendAndCodePages) {
    CStringW out(u"x");
    // Null counts as an empty string here: copying it clears the old text and succeeds, and
    // appending it changes nothing.
    EXPECT_TRUE(vxLib::CopyString(nullptr, out));
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_TRUE(vxLib::AppendString(out, u"ab"));
    EXPECT_TRUE(vxLib::AppendString(out, nullptr));
    EXPECT_EQ(W(out), u"ab");

    // The bytes C3 BC and C3 9F are two characters in UTF-8, so the narrow code page is read as
    // UTF-8 and not as one character per byte.
    EXPECT_TRUE(vxLib::AnsiToWide("gr\xC3\xBC\xC3\x9F", out));
    EXPECT_EQ(W(out), u"gr\u00FC\u00DF");
    EXPECT_TRUE(vxLib::AnsiToWide(nullptr, out));
    EXPECT_TRUE(out.IsEmpty());
    CStringA ansi("keep");
    EXPECT_FALSE(vxLib::WideToAnsi(u"\xD800", ansi));  // a lone surrogate is never altered
    EXPECT_EQ(ansi.Str(), "keep");
    // The byte FF occurs nowhere in valid UTF-8, so there is nothing to convert it to.
    EXPECT_FALSE(vxLib::AnsiToWide("\xFF", out));
}

TEST(StringConvTest, Utf8ConversionResults) {
    CStringA narrow("old");
    // Unlike AnsiToWide, which takes null as empty, the UTF-8 functions tell the two apart: null
    // is E_INVALIDARG, while an empty string succeeds and clears the output.
    EXPECT_EQ(vxLib::WideToUtf8(nullptr, narrow), E_INVALIDARG);
    EXPECT_EQ(vxLib::WideToUtf8(u"", narrow), S_OK);
    EXPECT_TRUE(narrow.IsEmpty());
    EXPECT_EQ(vxLib::WideToUtf8(u"\u20AC", narrow), S_OK);
    EXPECT_EQ(narrow.Str(), "\xE2\x82\xAC");
    // A low surrogate without its high half has no UTF-8 form, so the conversion reports an error
    // and puts no replacement character in.
    EXPECT_EQ(vxLib::WideToUtf8(u"\xDC00", narrow),
              HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));

    CStringW wide;
    EXPECT_EQ(vxLib::Utf8ToWide(nullptr, wide), E_INVALIDARG);
    EXPECT_EQ(vxLib::Utf8ToWide("\xE2\x82\xAC", wide), S_OK);
    EXPECT_EQ(W(wide), u"\u20AC");
    // C3 announces a second byte that never comes: a cut-off sequence is an error too.
    EXPECT_EQ(vxLib::Utf8ToWide("\xC3", wide), HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(StringConvTest, GuidTextRoundTrips) {
    CStringW text;
    EXPECT_EQ(vxLib::GuidToString(GUID{}, text), S_OK);
    EXPECT_EQ(W(text), u"{00000000-0000-0000-0000-000000000000}");
    // The variable starts with another value, so that finding it all zero afterwards proves the
    // parse has written it.
    GUID guid = MakeGuid("{9958D891-C319-4C6C-BEB9-F9BFB37EA493}");
    EXPECT_EQ(vxLib::GuidFromString(text, guid), S_OK);
    EXPECT_EQ(guid, GUID{});

    const GUID id = MakeGuid("{9958D891-C319-4C6C-BEB9-F9BFB37EA493}");
    CStringA narrow;
    EXPECT_EQ(vxLib::GuidToStringA(id, narrow), S_OK);
    EXPECT_EQ(narrow.Str(), "{9958D891-C319-4C6C-BEB9-F9BFB37EA493}");
    // Lower-case digits are accepted when parsing, while the text produced above is in upper case.
    EXPECT_EQ(vxLib::GuidFromStringA("{9958d891-c319-4c6c-beb9-f9bfb37ea493}", guid), S_OK);
    EXPECT_EQ(guid, id);

    // Refused are null, empty text, a GUID without braces and one with a G among its digits. The
    // cast gives the null the same type as the literals, which the list needs to deduce its
    // element type.
    for (const WCHAR* bad :
         {static_cast<const WCHAR*>(nullptr), u"", u"9958D891-C319-4C6C-BEB9-F9BFB37EA493",
          u"{9958D891-C319-4C6C-BEB9-F9BFB37EA49G}"}) {
        EXPECT_EQ(vxLib::GuidFromString(bad, guid), E_INVALIDARG);
    }
}

TEST(StringConvTest, CopyToBufferSizeProtocol) {
    WCHAR buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    // Sizes are in bytes and include the terminator: "hello" needs (5 + 1) * 2 = 12. With 11 the
    // call fails, sets size to 12 and leaves the buffer untouched; with exactly 12 it succeeds.
    DWORD size = 11;
    EXPECT_FALSE(vxLib::CopyToBuffer(u"hello", buffer, size));
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(buffer[0], u'x');
    size = 12;
    EXPECT_TRUE(vxLib::CopyToBuffer(u"hello", buffer, size));
    EXPECT_EQ(std::u16string(buffer), u"hello");
    // Two bytes hold just the terminator, which is all that an empty string needs.
    size = 2;
    EXPECT_TRUE(vxLib::CopyToBuffer(u"", buffer, size));
    EXPECT_EQ(buffer[0], 0);
    // Without a buffer the size comes back as 0, not as the size needed, so a null buffer cannot
    // be used to ask for the length.
    size = 100;
    EXPECT_FALSE(vxLib::CopyToBuffer(u"hello", nullptr, size));
    EXPECT_EQ(size, 0u);

    char narrow[4];
    // The narrow form needs 3 + 1 = 4 bytes. The failed call stores that in size, and the second
    // call uses it as it stands.
    size = 3;
    EXPECT_FALSE(vxLib::CopyToBufferA("abc", narrow, size));
    EXPECT_EQ(size, 4u);
    EXPECT_TRUE(vxLib::CopyToBufferA("abc", narrow, size));
    EXPECT_STREQ(narrow, "abc");
}

TEST(StringConvTest, PathJoining) {
    // Both functions leave exactly one backslash at the joint, however many either side brings,
    // and keep one at the end of the element. They differ for an empty base: FormatPath gives
    // ".\b", relative to the current folder, and AppendPath gives "\b".
    struct Case {
        const WCHAR* base;
        const WCHAR* element;
        const WCHAR* formatted;
        const WCHAR* appended;
    } cases[] = {
        {u"C:\\a\\\\", u"\\b", u"C:\\a\\b", u"C:\\a\\b"},
        {u"", u"b", u".\\b", u"\\b"},
        {u"C:\\", u"\\\\b\\", u"C:\\b\\", u"C:\\b\\"},
        {u"x", u"", u"x\\", u"x\\"},
    };
    for (const Case& c : cases) {
        CStringW out;
        EXPECT_TRUE(vxLib::FormatPath(out, c.base, u"%s", c.element));
        EXPECT_EQ(W(out), c.formatted)
            << "base " << ::testing::PrintToString(std::u16string(c.base));
        out = c.base;
        EXPECT_TRUE(vxLib::AppendPath(out, c.element));
        EXPECT_EQ(W(out), c.appended);
    }
    // The base is taken literally and the format applies to the element: %s and %u give
    // cache_3.db, which is then joined to C:\data.
    CStringW out;
    EXPECT_TRUE(vxLib::FormatPath(out, u"C:\\data", u"%s_%u.db", u"cache", 3u));
    EXPECT_EQ(W(out), u"C:\\data\\cache_3.db");
    CStringA narrow("C:\\");
    EXPECT_TRUE(vxLib::AppendPathA(narrow, "b"));
    EXPECT_EQ(narrow.Str(), "C:\\b");
}

TEST(StringConvTest, FoldersOfTheSystemAndTheProgram) {
    CStringW folder;
    ASSERT_TRUE(vxLib::GetWindowsFolder(folder));
    // Only the end is compared, because the drive and any folders before it are not fixed:
    // "\Windows" has 8 characters and "\System32" below has 9.
    EXPECT_EQ(W(folder).substr(W(folder).size() - 8), u"\\Windows");
    ASSERT_TRUE(vxLib::GetSystemFolder(folder));
    EXPECT_EQ(W(folder).substr(W(folder).size() - 9), u"\\System32");
    ASSERT_TRUE(vxLib::GetCurrentFolder(folder));
    EXPECT_FALSE(folder.IsEmpty());
    ASSERT_TRUE(vxLib::GetProcessFolder(folder));
    EXPECT_EQ(folder[folder.GetLength() - 1], u'\\');
    CStringW program;
    ASSERT_TRUE(vxLib::GetModuleFileName(nullptr, program));
    // A null module stands for the program itself. The process folder already ends in a backslash,
    // so folder and name can be put together directly.
    EXPECT_EQ(W(program), W(folder) + u"vxlib_tests");
}

// The parts expected for one path. The folder and the name with extension are not listed, as the
// test builds them from drive, directory, name and extension.
struct SplitCase {
    const WCHAR* path;
    const WCHAR* prefix;
    const WCHAR* server;
    const WCHAR* share;
    const WCHAR* uncRoot;
    const WCHAR* drive;
    const WCHAR* directory;
    const WCHAR* fileName;
    const WCHAR* extension;
};

TEST(SplitPathTest, SplitsPartsAndSpecialForms) {
    const SplitCase cases[] = {
        {u"C:\\dir\\file.txt", u"", u"", u"", u"", u"C:", u"\\dir\\", u"file", u".txt"},
        {u"C:", u"", u"", u"", u"", u"C:", u"", u"", u""},
        {u"name", u"", u"", u"", u"", u"", u"", u"name", u""},
        {u"C:\\a.b\\file", u"", u"", u"", u"", u"C:", u"\\a.b\\", u"file", u""},
        {u"C:\\d/f.tar.gz", u"", u"", u"", u"", u"C:", u"\\d/", u"f.tar", u".gz"},
        {u"\\dir\\f.x", u"", u"", u"", u"", u"", u"\\dir\\", u"f", u".x"},
        {u"\\\\srv", u"", u"srv", u"", u"\\\\srv", u"", u"", u"", u""},
        {u"\\\\srv\\share", u"", u"srv", u"share", u"\\\\srv\\share", u"", u"", u"", u""},
        {u"\\\\srv\\share\\d\\f.x", u"", u"srv", u"share", u"\\\\srv\\share", u"",
         u"\\\\srv\\share\\d\\", u"f", u".x"},
        {u"\\\\?\\UNC\\srv\\share\\d\\f.x", u"\\\\?\\UNC", u"srv", u"share",
         u"\\\\?\\UNC\\srv\\share", u"", u"\\\\?\\UNC\\srv\\share\\d\\", u"f", u".x"},
        {u"\\\\?\\C:\\d\\f.x", u"\\\\?\\", u"", u"", u"", u"", u"\\\\?\\C:\\d\\", u"f", u".x"},
        {u"\\\\.\\pipe\\p", u"\\\\.\\", u"", u"", u"", u"", u"\\\\.\\pipe\\", u"p", u""},
        {u"\\??\\C:\\f", u"\\??\\", u"", u"", u"", u"", u"\\??\\C:\\", u"f", u""},
    };
    for (const SplitCase& c : cases) {
        vxLib::CSplitPath split;
        // Names the path in any failure below, as the line number alone would not tell which row
        // it was.
        SCOPED_TRACE(::testing::PrintToString(std::u16string(c.path)));
        ASSERT_TRUE(split.Set(c.path));
        EXPECT_EQ(W(split.GetPath()), c.path);
        EXPECT_EQ(W(split.GetPrefix()), c.prefix);
        EXPECT_EQ(W(split.GetServer()), c.server);
        EXPECT_EQ(W(split.GetShare()), c.share);
        EXPECT_EQ(W(split.GetUncRoot()), c.uncRoot);
        EXPECT_EQ(W(split.GetDrive()), c.drive);
        EXPECT_EQ(W(split.GetDirectory()), c.directory);
        EXPECT_EQ(W(split.GetFileName()), c.fileName);
        EXPECT_EQ(W(split.GetExtension()), c.extension);
        EXPECT_EQ(W(split.GetFolder()), std::u16string(c.drive) + c.directory);
        EXPECT_EQ(W(split.GetFileNameWithExt()), std::u16string(c.fileName) + c.extension);
    }
}

TEST(SplitPathTest, RefusesIncompletePrefixes) {
    // Each of these begins like a UNC or device path but stops short, with no server name or no
    // backslash closing the prefix. Set refuses them and does not treat them as plain names.
    for (const WCHAR* path :
         {u"\\\\", u"\\?", u"\\?x\\", u"\\\\.", u"\\\\.x", u"\\\\?", u"\\\\?x"}) {
        vxLib::CSplitPath split;
        EXPECT_FALSE(split.Set(path)) << ::testing::PrintToString(std::u16string(path));
    }
}

TEST(SplitPathTest, EmptyPathSplitsTheProgram) {
    vxLib::CSplitPath split;
    // An empty path is not an error: the program's own path is split in its place, so folder and
    // name match those of the running test.
    ASSERT_TRUE(split.Set(u""));
    EXPECT_EQ(W(split.GetFileName()), u"vxlib_tests");
    CStringW folder;
    ASSERT_TRUE(vxLib::GetProcessFolder(folder));
    EXPECT_EQ(W(split.GetFolder()), W(folder));
}

TEST(SplitPathTest, LongAndShortFormsOfExistingAndMissingPaths) {
    // The process id keeps runs at the same time from sharing, and removing, each other's folder.
    const std::filesystem::path host =
        std::filesystem::path(TempHostPath()) / ("splitpath-" + std::to_string(getpid()));
    std::filesystem::create_directories(host);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before its path is looked up.
    std::ofstream(host / "Report.Final.txt") << "x";
    const std::u16string folder = HostPathToWindows(host.string()).windowsPath;

    vxLib::CSplitPath split;
    ASSERT_TRUE(split.Set((folder + u"\\Report.Final.txt").c_str()));
    EXPECT_EQ(W(split.GetLongPath()), folder + u"\\Report.Final.txt");
    EXPECT_EQ(W(split.GetLongFolder()), folder + u"\\");
    // The file name has two dots on purpose: only .txt is the extension, and Report.Final stays
    // whole.
    EXPECT_EQ(W(split.GetLongFileName()), u"Report.Final");
    EXPECT_EQ(W(split.GetShortExtension()), u".txt");
    // The short name equals the long one although it does not fit the 8.3 pattern, so no shortened
    // alias is expected.
    EXPECT_EQ(W(split.GetShortFileNameWithExt()), u"Report.Final.txt");

    // Splitting works on the text alone and succeeds for a missing file. The long and short forms
    // need an existing path and come back empty.
    ASSERT_TRUE(split.Set((folder + u"\\missing.txt").c_str()));
    EXPECT_TRUE(split.GetLongPath().IsEmpty());
    EXPECT_TRUE(split.GetShortFolder().IsEmpty());
    EXPECT_EQ(W(split.GetFileName()), u"missing");
    std::filesystem::remove_all(host);
}

}  // namespace
