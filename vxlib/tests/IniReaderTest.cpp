/*
 * Checks the reading of ini text on two levels. The plain tests hand strings in memory to the
 * trimming, GUID, value and section functions, while the IniFileTest cases write real files and go
 * through ReadIniFileString, which adds decoding, defaults and a size limit. Each file test works
 * in a temporary folder named after the process id, made in SetUp and deleted in TearDown. Much of
 * the checking concerns lengths: what is returned when a value fits, is cut, or is missing.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "vxlib/Source/vxIniFile.h"

namespace {

using vxLib::FindIniValue;
using vxLib::ReadIniFileString;

// Both functions change the buffer in place, and TrimLeft moves the text to the front, since it
// returns the pointer it was given. Blanks and tabs go, but a text of nothing else keeps one
// character: three spaces become one. An empty text has no character to keep, and TrimLeft then
// returns null.
TEST(IniReaderTest, TrimKeepsOneCharacter) {
    struct Case {
        std::u16string text;
        std::u16string left;
        std::u16string right;
    } cases[] = {
        {u"   ", u" ", u" "},
        {u"  a", u"a", u"  a"},
        {u"\t", u"\t", u"\t"},
        {u"a \t ", u"a \t ", u"a"},
        {u" \ta b\t ", u"a b\t ", u" \ta b"},
    };
    for (const Case& c : cases) {
        std::u16string left = c.text;
        EXPECT_EQ(vxLib::TrimLeft(left.data()), left.data());
        EXPECT_EQ(std::u16string(left.c_str()), c.left);
        std::u16string right = c.text;
        vxLib::TrimRight(right.data());
        EXPECT_EQ(std::u16string(right.c_str()), c.right);
    }
    WCHAR empty[1] = {0};
    EXPECT_EQ(vxLib::TrimLeft(empty), nullptr);
    EXPECT_EQ(vxLib::TrimRight(nullptr), nullptr);
}

// Either case of hex digit passes. The refused texts have a G among the digits, no braces, a digit
// too few, a hyphen one place late in a text of the right length, no closing brace, or nothing at
// all.
TEST(IniReaderTest, GuidStringNeedsTheExactShape) {
    EXPECT_TRUE(vxLib::IsGuidString(u"{9958D891-C319-4C6C-BEB9-F9BFB37EA493}"));
    EXPECT_TRUE(vxLib::IsGuidString(u"{9958d891-c319-4c6c-beb9-f9bfb37ea493}"));
    for (const WCHAR* bad :
         {u"{9958D891-C319-4C6C-BEB9-F9BFB37EA49G}", u"9958D891-C319-4C6C-BEB9-F9BFB37EA493",
          u"{9958D891-C319-4C6C-BEB9-F9BFB37EA49}", u"{9958D891-C319-4C6C-BEB9F-9BFB37EA493}",
          u"{9958D891-C319-4C6C-BEB9-F9BFB37EA493", u""}) {
        EXPECT_FALSE(vxLib::IsGuidString(bad)) << ::testing::PrintToString(std::u16string(bad));
    }
    EXPECT_FALSE(vxLib::IsGuidString(nullptr));
}

std::u16string Find(const std::u16string& text, const WCHAR* section, const WCHAR* key,
                    DWORD outCount = 100) {
    // The filler exposes a missing terminator: the string would then run on through the #
    // characters and its length would differ from the returned one.
    std::u16string out(outCount, u'#');
    const DWORD length = FindIniValue(text.c_str(), section, key, out.data(), outCount);
    EXPECT_EQ(length, std::u16string(out.c_str()).size());
    return out.c_str();
}

TEST(IniReaderTest, ValuesMatchWholeNamesWithoutRegardToCase) {
    // The decoys come first: [isolation2] and silo2 would win if names were compared by prefix,
    // and the # line if comments were not skipped.
    const std::u16string text =
        u"; comment\r\n"
        u"[isolation2]\r\n"
        u"silo=wrong section\r\n"
        u"[ Isolation ]\r\n"
        u"# silo=comment\r\n"
        u"silo2=longer name\r\n"
        u"reghive\r\n"
        u"  SILO  =  {value} \t\r\n"
        u"empty=\r\n"
        u"[next]\r\n"
        u"other=1\r\n"
        u"last=tail";
    struct Case {
        const WCHAR* section;
        const WCHAR* key;
        const WCHAR* value;
    } cases[] = {
        {u"isolation", u"silo", u"{value}"},
        {u"[isolation]", u" silo ", u"{value}"},
        {u"ISOLATION", u"Silo2", u"longer name"},
        {u"isolation", u"sil", u""},      // a prefix of a name is not the name
        {u"isolatio", u"silo", u""},      // nor of a section
        {u"isolation", u"reghive", u""},  // the key without "=" gives nothing
        {u"isolation", u"empty", u""},
        {u"isolation", u"other", u""},  // only in the next section
        {u"next", u"last", u"tail"},    // the last line without line end
        {u"isolation2", u"silo", u"wrong section"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Find(text, c.section, c.key), c.value)
            << ::testing::PrintToString(std::u16string(c.section)) << " "
            << ::testing::PrintToString(std::u16string(c.key));
    }
    // Four characters hold three of the value and the terminator, and the returned length is that
    // of the cut text.
    EXPECT_EQ(Find(text, u"isolation", u"silo", 4), u"{va");
}

TEST(IniReaderTest, LineFeedOnlyTextsAreRead) {
    EXPECT_EQ(Find(u"[isolation]\nsilo=a\nreghive=b\n", u"isolation", u"reghive"), u"b");
    EXPECT_EQ(Find(u"[isolation]\r\nsilo=a\nreghive=b", u"isolation", u"silo"), u"a");
    // A key that stands before any section header belongs to no section.
    EXPECT_EQ(Find(u"silo=a", u"isolation", u"silo"), u"");
}

TEST(IniReaderTest, SectionListing) {
    const std::u16string text = u"[a]\r\nx = 1\r\nplain line\r\n[b]\r\ny=2\r\n";
    WCHAR out[64];
    const DWORD written = vxLib::ReadIniSection(text.c_str(), u"A", out, 64);
    // The explicit length is needed because the literal holds terminators. It counts 3 + 1 for
    // x=1, 10 + 1 for the plain line and 1 for the closing terminator, 16 in all, so
    // ReadIniSection includes both final terminators in its result.
    const std::u16string expected(u"x=1\0plain line\0\0", 16);
    EXPECT_EQ(written, expected.size());
    EXPECT_EQ(std::u16string(out, written), expected);
}

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_host = std::filesystem::path(TempHostPath()) / ("inireader-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_host);
    }
    void TearDown() override { std::filesystem::remove_all(m_host); }

    std::u16string Write(const char* name, const std::string& bytes) {
        std::ofstream(m_host / name, std::ios::binary) << bytes;
        return HostPathToWindows((m_host / name).string()).windowsPath;
    }

    // Writes the byte order mark FF FE and then each unit low byte first, so U+00FC becomes FC 00.
    static std::string Utf16File(const std::u16string& text) {
        std::string bytes = "\xFF\xFE";
        for (char16_t c : text) {
            bytes.push_back(char(c & 0xFF));
            bytes.push_back(char(c >> 8));
        }
        return bytes;
    }

    std::filesystem::path m_host;
};

TEST_F(IniFileTest, Utf16AndAnsiFilesGiveTheSameValue) {
    const std::u16string utf16 = Write("u.ini", Utf16File(u"[isolation]\r\nsilo=gr\u00FCn\r\n"));
    const std::u16string ansi = Write("a.ini", "[isolation]\r\nsilo=gr\xC3\xBCn\r\n");
    const std::u16string lf = Write("lf.ini", "[isolation]\nsilo=gr\xC3\xBCn\n");
    const std::u16string marked =
        Write("bom.ini", "\xEF\xBB\xBF[isolation]\r\nsilo=gr\xC3\xBCn\r\n");
    // The two bytes C3 BC must come out as one character, which makes the result 4 and not 5, and
    // the UTF-8 mark must not hide the section header behind it.
    for (const std::u16string& path : {utf16, ansi, lf, marked}) {
        WCHAR out[40];
        EXPECT_EQ(ReadIniFileString(u"isolation", u"silo", u"def", out, 40, path.c_str()), 4u);
        EXPECT_EQ(std::u16string(out), u"gr\u00FCn");
    }
}

TEST_F(IniFileTest, DefaultsAndCuts) {
    const std::u16string path = Write("i.ini", "[s]\r\nk=abcdef\r\nk2=\r\n");
    // A lone FF byte cannot occur in UTF-8, so the whole file counts as unreadable and the default
    // is returned.
    const std::u16string bad = Write("bad.ini", "[s]\r\nk=\xFF\r\n");
    const std::u16string empty = Write("empty.ini", "");
    const std::u16string missing = path + u"x";
    // A value and a default are cut differently. With outCount 4, abcdef gives abc and 3, which is
    // outCount - 1; with outCount 3, the default def gives d and 1, which is outCount - 2.
    struct Case {
        const std::u16string* file;
        const WCHAR* key;
        DWORD outCount;
        DWORD result;
        const WCHAR* out;
    } cases[] = {
        {&path, u"k", 100, 6, u"abcdef"},
        {&path, u"k", 4, 3, u"abc"},     // cut: outCount - 1 tells the caller
        {&path, u"k2", 100, 3, u"def"},  // an empty value gives the default
        {&path, u"none", 3, 1, u"d"},    // the default is cut to outCount - 2
        {&path, u"none", 1, 0, u""},
        {&missing, u"k", 100, 3, u"def"},
        {&empty, u"k", 100, 3, u"def"},
        {&bad, u"k", 100, 3, u"def"},  // text that is not in the code page
    };
    for (const Case& c : cases) {
        WCHAR out[100];
        EXPECT_EQ(ReadIniFileString(u"s", c.key, u"def", out, c.outCount, c.file->c_str()),
                  c.result);
        EXPECT_EQ(std::u16string(out), c.out);
    }
    // Without a file name or without room the call returns 0 and must not write to the buffer, not
    // even a terminator.
    WCHAR untouched[4] = {u'x', 0};
    EXPECT_EQ(ReadIniFileString(u"s", u"k", u"def", untouched, 4, nullptr), 0u);
    EXPECT_EQ(ReadIniFileString(u"s", u"k", u"def", untouched, 0, path.c_str()), 0u);
    EXPECT_EQ(untouched[0], u'x');
    WCHAR out[8];
    // A null default acts as an empty one, so the buffer is still terminated.
    EXPECT_EQ(ReadIniFileString(u"s", u"k", nullptr, out, 8, missing.c_str()), 0u);
    EXPECT_EQ(out[0], 0);
}

TEST_F(IniFileTest, SectionListEndsInTwoTerminators) {
    const std::u16string path = Write("l.ini", "[s]\r\na=1\r\nb=22\r\n");
    WCHAR out[16];
    // A null key asks for the whole section. The result 9 is 4 for a=1 and 5 for b=22, each with
    // its terminator; the tenth character closes the list and is not counted, unlike in
    // ReadIniSection.
    EXPECT_EQ(ReadIniFileString(u"s", nullptr, u"def", out, 16, path.c_str()), 9u);
    EXPECT_EQ(std::u16string(out, 10), std::u16string(u"a=1\0b=22\0\0", 10));
    // Six characters have no room for b=22 after the first entry, so it is dropped whole and the
    // result is 4, which is outCount - 2.
    EXPECT_EQ(ReadIniFileString(u"s", nullptr, u"def", out, 6, path.c_str()), 4u);
    EXPECT_EQ(std::u16string(out, 6), std::u16string(u"a=1\0\0\0", 6));
}

TEST_F(IniFileTest, OversizedFilesAreNotRead) {
    std::string bytes = "[s]\r\nk=v\r\n";
    // The wanted key stands at the very start, so getting the default shows that the file was
    // refused for its size and not read in part.
    bytes.append(2 * 1024 * 1024, ';');
    const std::u16string path = Write("big.ini", bytes);
    WCHAR out[8];
    EXPECT_EQ(ReadIniFileString(u"s", u"k", u"def", out, 8, path.c_str()), 3u);
    EXPECT_EQ(std::u16string(out), u"def");
}

}  // namespace
