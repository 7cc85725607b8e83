#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "include/IniFile.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, with the Windows form of its files.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("VX_ROOT");
        folder = fs::path(root ? root : "/tmp") / "ini" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    std::u16string WinPath(const std::string& name) {
        return HostPathToWindows((folder / name).string()).windowsPath;
    }
    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t FileCount() { return size_t(std::distance(fs::directory_iterator(folder), {})); }

    fs::path folder;
};

std::string Utf16Bytes(const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = char(unit >> 8), low = char(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

std::u16string Get(const CIniFile& ini, const WCHAR* section, const WCHAR* key) {
    CWideText out;
    const HRESULT hr = ini.GetValue(section, key, out, HRESULT(0x800479C0u));
    if (hr != 0) {
        EXPECT_EQ(out, nullptr);
        return u"<absent>";
    }
    return out.get();
}

const std::u16string kSample =
    u"; stamp file\r\n"
    u"\r\n"
    u"[State]\r\n"
    u"  Installed = 'yes'  \r\n"
    u"# a comment inside the section\r\n"
    u"Name=\"Grüße ✓\"\r\n"
    u"Remark=value ; not a comment\r\n"
    u"[Other]\r\n"
    u"Name=x";

TEST_F(IniFileTest, LoadAndSaveKeepEveryByteInEachEncoding) {
    const std::string utf8 = *Utf16ToUtf8(kSample);
    const struct {
        const char* name;
        std::string bytes;
        CIniFile::Encoding encoding;
    } cases[] = {
        {"ansi.ini", utf8, CIniFile::Encoding::Ansi},
        {"utf8.ini", "\xEF\xBB\xBF" + utf8, CIniFile::Encoding::Utf8},
        {"le.ini", Utf16Bytes(kSample, false), CIniFile::Encoding::Utf16LE},
        {"be.ini", Utf16Bytes(kSample, true), CIniFile::Encoding::Utf16BE},
        {"lf.ini", "[a]\nk=v\n", CIniFile::Encoding::Ansi},
        {"empty.ini", "", CIniFile::Encoding::Ansi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, c.bytes);
        CIniFile ini;
        ASSERT_EQ(ini.LoadFromFile(WinPath(c.name).c_str()), 0);
        EXPECT_EQ(ini.GetEncoding(), c.encoding);
        if (c.bytes.size() > 100) {
            EXPECT_EQ(Get(ini, u"state", u"NAME"), u"Grüße ✓");
        }
        ASSERT_EQ(ini.SaveToFile(WinPath(c.name).c_str()), 0);
        EXPECT_EQ(Read(c.name), c.bytes);
    }
    EXPECT_EQ(FileCount(), std::size(cases));  // no temporary file left behind
}

TEST_F(IniFileTest, GetValueRules) {
    CIniFile ini;
    const std::string text =
        *Utf16ToUtf8(u"early=before any section\r\n" + kSample +
                     u"\r\n[State]\r\nLater=second occurrence\r\nEmpty=\"\"\r\nOne='\r\nBlank=\r\n"
                     u"[ Spaced ] trailing\r\nk = v\r\nnoequals\r\n=nokey\r\n");
    ASSERT_EQ(ini.LoadFromBytes(reinterpret_cast<const BYTE*>(text.data()), DWORD(text.size())), 0);
    const struct {
        const WCHAR* section;
        const WCHAR* key;
        std::u16string expected;
    } cases[] = {
        {u"", u"early", u"<absent>"},  // before the first section line
        {u"State", u"Installed", u"yes"},
        {u"STATE", u"installed", u"yes"},
        {u"State", u"Name", u"Grüße ✓"},  // after a comment line
        {u"State", u"Remark", u"value ; not a comment"},
        {u"State", u"Later", u"second occurrence"},
        {u"State", u"Empty", u""},
        {u"State", u"One", u"'"},
        {u"State", u"Blank", u""},
        {u"State", u"Missing", u"<absent>"},
        {u"Other", u"Name", u"x"},
        {u"Spaced", u"k", u"v"},
        {u"Spaced", u"noequals", u"<absent>"},
        {u"Spaced", u"", u"<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Utf16ToUtf8(c.key).value()));
        EXPECT_EQ(Get(ini, c.section, c.key), c.expected);
    }
    CWideText out;
    EXPECT_EQ(ini.GetValue(u"State", u"Missing", out, 0), 0);  // the caller's default, even 0
    EXPECT_EQ(out, nullptr);
}

TEST_F(IniFileTest, SetValueKeepsQuotingSpacingAndLineEnds) {
    const struct {
        const char* name;
        std::string before;
        const WCHAR* section;
        const WCHAR* key;
        const WCHAR* value;
        std::string after;
    } cases[] = {
        {"single quotes and blanks kept", "[s]\r\nkey = 'old'  \r\n", u"S", u"KEY", u"new",
         "[s]\r\nKEY = 'new'  \r\n"},
        {"a remark is part of the value", "[s]\r\nk = 'v' ; r\r\n", u"s", u"k", u"new",
         "[s]\r\nk = \"new\"\r\n"},
        {"unquoted gets double", "[s]\r\nk=old\r\n", u"s", u"k", u"new", "[s]\r\nk=\"new\"\r\n"},
        {"new key at end of section", "[s]\r\na=1\r\n[t]\r\nb=2\r\n", u"s", u"c", u"3",
         "[s]\r\na=1\r\nc=\"3\"\r\n[t]\r\nb=2\r\n"},
        {"last occurrence of section", "[s]\r\na=1\r\n[t]\r\n[s]\r\nb=2\r\n[u]\r\n", u"s", u"c",
         u"3", "[s]\r\na=1\r\n[t]\r\n[s]\r\nb=2\r\nc=\"3\"\r\n[u]\r\n"},
        {"LF file keeps LF", "[a]\nx=1\n", u"b", u"k", u"v", "[a]\nx=1\n[b]\nk=\"v\"\n"},
        {"no final line end", "[a]\r\nx=1", u"b", u"k", u"v", "[a]\r\nx=1\r\n[b]\r\nk=\"v\""},
        {"no final end in section", "[a]\nx=1", u"a", u"k", u"v", "[a]\nx=1\nk=\"v\""},
        {"empty document", "", u"a", u"k", u"v", "[a]\r\nk=\"v\""},
        {"majority CR", "[a]\rx=1\ry=2\r\n", u"a", u"k", u"v", "[a]\rx=1\ry=2\r\nk=\"v\"\r"},
        {"majority LF CR", "[a]\n\rx=1\n\r", u"a", u"k", u"v", "[a]\n\rx=1\n\rk=\"v\"\n\r"},
        {"tie goes to CR LF", "[a]\nx=1\r\n", u"a", u"k", u"v", "[a]\nx=1\r\nk=\"v\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CIniFile ini;
        ASSERT_EQ(ini.LoadFromBytes(reinterpret_cast<const BYTE*>(c.before.data()),
                                    DWORD(c.before.size())),
                  0);
        ASSERT_EQ(ini.SetValue(c.section, c.key, c.value), 0);
        std::string saved;
        ASSERT_EQ(ini.SaveToBytes(saved), 0);
        EXPECT_EQ(saved, c.after);
        EXPECT_EQ(Get(ini, c.section, c.key), c.value);
    }
}

TEST_F(IniFileTest, ChangedUtf16BigEndianFileKeepsItsMarkAndOrder) {
    Write("be.ini", Utf16Bytes(u"[s]\r\nk=v\r\n", true));
    CIniFile ini;
    ASSERT_EQ(ini.LoadFromFile(WinPath("be.ini").c_str()), 0);
    ASSERT_EQ(ini.SetValue(u"s", u"k", u"Ω"), 0);
    ASSERT_EQ(ini.SaveToFile(WinPath("be.ini").c_str()), 0);
    EXPECT_EQ(Read("be.ini"), Utf16Bytes(u"[s]\r\nk=\"Ω\"\r\n", true));
}

TEST_F(IniFileTest, LoadFailuresLeaveAnEmptyDocument) {
    Write("utf32le.ini", std::string("\xFF\xFE\0\0[\0\0\0", 8));
    Write("utf32be.ini", std::string("\0\0\xFE\xFF", 4));
    Write("badutf8.ini", "[s]\r\nk=\xC3\x28\r\n");
    Write("big.ini", "");
    fs::resize_file(folder / "big.ini", VXINI_MAX_FILE_BYTES);
    const struct {
        const char* name;
        HRESULT expected;
    } cases[] = {
        {"utf32le.ini", VXINI_E_UTF32},
        {"utf32be.ini", VXINI_E_UTF32},
        {"badutf8.ini", HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
        {"big.ini", VXINI_E_TOOLARGE},
        {"missing.ini", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CIniFile ini;
        ASSERT_EQ(ini.SetValue(u"a", u"b", u"c"), 0);
        EXPECT_EQ(ini.LoadFromFile(WinPath(c.name).c_str()), c.expected);
        std::string saved = "x";
        EXPECT_EQ(ini.SaveToBytes(saved), 0);
        EXPECT_EQ(saved, "");
        EXPECT_EQ(std::u16string(ini.GetLineEnding()), u"\r\n");
    }
}

TEST_F(IniFileTest, ZeroCharactersBecomeQuestionMarks) {
    const struct {
        std::string bytes;
        std::string saved;
    } cases[] = {
        {std::string("a\0b", 3), "a?b"},
        {std::string("\xFF\xFE"
                     "a\0\0\0",
                     6),
         std::string("\xFF\xFE"
                     "a\0?\0",
                     6)},
        // An odd UTF-16 count takes in one zero byte.
        {std::string("\xFF\xFE"
                     "a\0b",
                     5),
         std::string("\xFF\xFE"
                     "a\0b\0",
                     6)},
    };
    for (const auto& c : cases) {
        CIniFile ini;
        ASSERT_EQ(
            ini.LoadFromBytes(reinterpret_cast<const BYTE*>(c.bytes.data()), DWORD(c.bytes.size())),
            0);
        std::string saved;
        ASSERT_EQ(ini.SaveToBytes(saved), 0);
        EXPECT_EQ(saved, c.saved);
    }
}

TEST_F(IniFileTest, FailedWriteLeavesTheOldFileIntact) {
    const std::string original = "[s]\r\nk=old\r\n";
    Write("lc.ini", original);
    CIniFile ini;
    ASSERT_EQ(ini.LoadFromFile(WinPath("lc.ini").c_str()), 0);
    ASSERT_EQ(ini.SetValue(u"s", u"k", std::u16string(4096, u'x').c_str()), 0);

    // Writes beyond 64 bytes fail, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const HRESULT hr = ini.SaveToFile(WinPath("lc.ini").c_str());
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(Read("lc.ini"), original);
    EXPECT_EQ(FileCount(), 1u);  // the sibling file is gone
}

TEST_F(IniFileTest, ReadOnlyFileIsReplacedAndMissingFileCreated) {
    Write("ro.ini", "[s]\r\nk=1\r\n");
    fs::permissions(folder / "ro.ini", fs::perms::owner_read | fs::perms::group_read);
    CIniFile ini;
    ASSERT_EQ(ini.LoadFromFile(WinPath("ro.ini").c_str()), 0);
    ASSERT_EQ(ini.SetValue(u"s", u"k", u"2"), 0);
    ASSERT_EQ(ini.SaveToFile(WinPath("ro.ini").c_str()), 0);
    EXPECT_EQ(Read("ro.ini"), "[s]\r\nk=\"2\"\r\n");

    ASSERT_EQ(ini.SaveToFile(WinPath("new.ini").c_str()), 0);
    EXPECT_EQ(Read("new.ini"), "[s]\r\nk=\"2\"\r\n");
    // A folder in the way is refused, and nothing is left behind.
    fs::create_directory(folder / "dir.ini");
    EXPECT_TRUE(FAILED(ini.SaveToFile(WinPath("dir.ini").c_str())));
    EXPECT_EQ(FileCount(), 3u);
}

}  // namespace
