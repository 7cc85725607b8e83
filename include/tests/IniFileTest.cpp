/*
 * Checks that an INI document survives the way from bytes through lookup and change back to bytes,
 * and that saving it never costs the user the old file or its attributes without need. Parsing and
 * editing rules are tested mostly on byte strings in memory, the rest on real files in a folder
 * made anew for each test. Saves are expected to go through a sibling file that replaces the
 * target, or in place where that cannot be done. Counting folder entries after a save shows
 * whether a sibling was left behind. The ownership tests need root and the prepared test users.
 */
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
#include "platform/tests/support/FaultInjection.h"
#include "include/tests/TestUsers.h"
#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, with the Windows form of its files.
class IniFileTest : public ::testing::Test {
protected:
    // The folder is named after the running test and emptied first, since files from an earlier
    // run would upset the entry counts. Two runs at once under the same root would share it.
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
    // A file that cannot be opened reads as an empty string, so comparing with text that is not
    // empty also proves that the file exists.
    std::string Read(const std::string& name) {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t FileCount() { return FileCount(folder); }
    // Counts the direct entries of one folder, with links and subfolders as one each; nothing
    // below a subfolder is counted.
    static size_t FileCount(const fs::path& where) {
        return size_t(std::distance(fs::directory_iterator(where), {}));
    }
    std::string Host(const std::string& name) { return (folder / name).string(); }
    // Loads name, changes one value and saves it back through path.
    HRESULT Change(const std::string& name, const std::string& path, const WCHAR* value) {
        CIniFile ini;
        HRESULT hr = ini.LoadFromFile(WinPath(name).c_str());
        // The first step that fails gives the result, and a document that failed to load or change
        // is not saved over the file.
        if (hr == 0) {
            hr = ini.SetValue(u"s", u"k", value);
        }
        return hr != 0 ? hr : ini.SaveToFile(WinPath(path).c_str());
    }

    fs::path folder;
};

// Builds the bytes by hand, mark included, so the expected result does not depend on the code
// under test or on the machine's byte order. The unit 0x03A9 becomes 03 A9 in big-endian order and
// A9 03 in little-endian order.
std::string Utf16Bytes(const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = char(unit >> 8), low = char(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

// Tells an absent key from an empty value: the error code passed as default comes back only for an
// absent key, and the output must then be null. Its exact value does not matter as long as it is
// not 0.
std::u16string Get(const CIniFile& ini, const WCHAR* section, const WCHAR* key) {
    CWideText out;
    const HRESULT hr = ini.GetValue(section, key, out, HRESULT(0x800479C0u));
    if (hr != 0) {
        EXPECT_EQ(out, nullptr);
        return u"<absent>";
    }
    return out.get();
}

// Holds what a careless rewrite would lose: blanks around a key and value, both kinds of quotes,
// comments, an empty line, characters outside ASCII and a last line without a line end.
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
    // The same UTF-8 bytes count as Ansi without a mark and as Utf8 with one, yet the text must
    // read alike in both.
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
        // The two short cases have no such section, so the size picks out the cases made from the
        // sample. The lookup uses other case than the file to show that names match without it.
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
    // The sample has no final line end, so the added text begins with one. It opens State a second
    // time: lookups must search both parts, as Installed is in the first and Later in the second.
    const std::string text =
        *Utf16ToUtf8(u"early=before any section\r\n" + kSample +
                     u"\r\n[State]\r\nLater=second occurrence\r\nEmpty=\"\"\r\nOne='\r\nBlank=\r\n"
                     u"Mixed=\"abc'\r\nMixed2='abc\"\r\nOpen=\"abc\r\n"
                     u"[ Spaced ] trailing\r\nk = v\r\nnoequals\r\n=nokey\r\n");
    ASSERT_EQ(ini.LoadFromBytes(reinterpret_cast<const BYTE*>(text.data()), DWORD(text.size())), 0);
    // A pair needs two quote characters, so the lone quote of One stays as it is, while the two of
    // Empty come off and leave an empty value. Spaced shows that blanks inside the brackets and
    // text after them do not belong to the section name.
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
        // Quotes come off only as a matching pair.
        {u"State", u"Mixed", u"\"abc'"},
        {u"State", u"Mixed2", u"'abc\""},
        {u"State", u"Open", u"\"abc"},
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
    // A new line takes the line end found most often: two CR against one CR LF give CR, and one LF
    // against one CR LF gives CR LF. Existing ends stay as they are. Where the last line had no
    // end, one goes between it and the new line, and the file again closes without one. The key is
    // rewritten in the caller's spelling, so key becomes KEY.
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
        {"unmatched quotes get double", "[s]\r\nk='old\"\r\n", u"s", u"k", u"new",
         "[s]\r\nk=\"new\"\r\n"},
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
        // The lookup must give the bare value, without the quotes that SetValue put round it.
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
    // The UTF-32 little-endian mark starts with the UTF-16 one, FF FE; the two zero bytes after it
    // tell them apart. The length is given because the text would otherwise end at its first zero.
    Write("utf32le.ini", std::string("\xFF\xFE\0\0[\0\0\0", 8));
    Write("utf32be.ini", std::string("\0\0\xFE\xFF", 4));
    // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, which must lie between
    // 80 and BF.
    Write("badutf8.ini", "[s]\r\nk=\xC3\x28\r\n");
    Write("big.ini", "");
    // Grown to exactly the bound, so the case shows that the bound itself is already too large.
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
        // Gives the document content first, so that the empty result below proves the failed load
        // cleared it. For the same reason the output string starts as x.
        ASSERT_EQ(ini.SetValue(u"a", u"b", u"c"), 0);
        EXPECT_EQ(ini.LoadFromFile(WinPath(c.name).c_str()), c.expected);
        std::string saved = "x";
        EXPECT_EQ(ini.SaveToBytes(saved), 0);
        EXPECT_EQ(saved, "");
        EXPECT_EQ(std::u16string(ini.GetLineEnding()), u"\r\n");
    }
}

TEST_F(IniFileTest, ZeroCharactersBecomeQuestionMarks) {
    // The marks stand in a literal of their own because a hex escape takes in every hex digit
    // after it: the letter a would become part of it. In the UTF-16 case a whole zero unit turns
    // into a question mark, while the zero byte inside a unit such as 61 00 stays.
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
    // Makes the document far longer than the limit set below, so the save cannot finish.
    ASSERT_EQ(ini.SetValue(u"s", u"k", std::u16string(4096, u'x').c_str()), 0);

    // Writes beyond 64 bytes fail, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without special rights. With the
    // signal ignored, a write past it returns an error instead of ending the process.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const HRESULT hr = ini.SaveToFile(WinPath("lc.ini").c_str());
    // Restored before any check, because the limit holds for the whole process and would also cut
    // a test report written to a file.
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(Read("lc.ini"), original);
    EXPECT_EQ(FileCount(), 1u);  // the sibling file is gone
}

// Replacing a file needs write access to its folder, not to the file, so the missing write bit
// does not stop the save.
TEST_F(IniFileTest, ReadOnlyFileIsReplacedAndMissingFileCreated) {
    Write("ro.ini", "[s]\r\nk=1\r\n");
    fs::permissions(folder / "ro.ini", fs::perms::owner_read | fs::perms::group_read);
    CIniFile ini;
    ASSERT_EQ(ini.LoadFromFile(WinPath("ro.ini").c_str()), 0);
    ASSERT_EQ(ini.SetValue(u"s", u"k", u"2"), 0);
    ASSERT_EQ(ini.SaveToFile(WinPath("ro.ini").c_str()), 0);
    EXPECT_EQ(Read("ro.ini"), "[s]\r\nk=\"2\"\r\n");

    // The document is not tied to the path it was loaded from and can be saved elsewhere without
    // loading again.
    ASSERT_EQ(ini.SaveToFile(WinPath("new.ini").c_str()), 0);
    EXPECT_EQ(Read("new.ini"), "[s]\r\nk=\"2\"\r\n");
    // A folder in the way is refused, and nothing is left behind.
    fs::create_directory(folder / "dir.ini");
    EXPECT_TRUE(FAILED(ini.SaveToFile(WinPath("dir.ini").c_str())));
    // The two files and the folder dir.ini.
    EXPECT_EQ(FileCount(), 3u);
}

TEST_F(IniFileTest, SaveKeepsTheFilesModeAndOwner) {
    const uid_t user = testusers::UidOf("vxtest1");
    const gid_t group = testusers::GidOf("vxtest1");
    ASSERT_NE(user, uid_t(-1)) << "the set-up creates the test users";
    const struct {
        const char* name;
        mode_t mode;
        bool otherOwner;
        mode_t savedMode;
    } cases[] = {
        {"private.ini", 0600, false, 0600},
        {"group.ini", 0640, false, 0640},
        {"other.ini", 0600, true, 0600},
        {"shared.ini", 0664, true, 0664},
        // A read-only file is made writable for its owner, as before.
        {"readonly.ini", 0444, false, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, "[s]\r\nk=1\r\n");
        // Set explicitly, as the mode of a newly created file depends on the process's umask.
        ASSERT_EQ(chmod(Host(c.name).c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(chown(Host(c.name).c_str(), user, group), 0) << "CI runs as root";
        }
        struct stat before {};
        ASSERT_EQ(stat(Host(c.name).c_str(), &before), 0);
        ASSERT_EQ(Change(c.name, c.name, u"2"), 0);
        EXPECT_EQ(Read(c.name), "[s]\r\nk=\"2\"\r\n");
        struct stat after {};
        ASSERT_EQ(stat(Host(c.name).c_str(), &after), 0);
        // The mask drops the file type bits, leaving the permissions. For the read-only case, 0444
        // with the owner's write bit 0200 gives 0644.
        EXPECT_EQ(after.st_mode & 07777, c.savedMode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced whole, not written over";
    }
    EXPECT_EQ(FileCount(), std::size(cases));

    // A name as long as the file system allows leaves room for the sibling.
    const std::string longName = std::string(251, 'n') + ".ini";
    // 251 + 4 = 255 bytes, the usual limit for one name. A sibling named by adding to the full
    // name would be refused.
    Write(longName, "[s]\r\nk=1\r\n");
    ASSERT_EQ(Change(longName, longName, u"2"), 0);
    EXPECT_EQ(Read(longName), "[s]\r\nk=\"2\"\r\n");
    EXPECT_EQ(FileCount(), std::size(cases) + 1);
}

TEST_F(IniFileTest, SaveThroughALinkReplacesItsTargetAndKeepsTheLink) {
    fs::create_directories(folder / "real");
    fs::create_directories(folder / "links");
    Write("real/lc.ini", "[s]\r\nk=1\r\n");
    ASSERT_EQ(chmod(Host("real/lc.ini").c_str(), 0600), 0);
    // A relative target counts from the folder that holds the link, not from the working
    // directory. The chain link below needs two such steps to reach the file.
    fs::create_symlink("../real/lc.ini", folder / "links" / "relative.ini");
    fs::create_symlink(folder / "real" / "lc.ini", folder / "links" / "absolute.ini");
    fs::create_symlink("relative.ini", folder / "links" / "chain.ini");
    const std::string saved = "[s]\r\nk=\"2\"\r\n";
    for (const char* link : {"links/relative.ini", "links/absolute.ini", "links/chain.ini"}) {
        SCOPED_TRACE(link);
        // Puts the old value back so that each link has something to change. The file is written
        // over, so it keeps the mode 0600 set above.
        Write("real/lc.ini", "[s]\r\nk=1\r\n");
        ASSERT_EQ(Change(link, link, u"2"), 0);
        EXPECT_TRUE(fs::is_symlink(folder / link));
        EXPECT_EQ(Read("real/lc.ini"), saved);
        EXPECT_EQ(fs::status(folder / "real" / "lc.ini").permissions(), fs::perms(0600));
    }
    // Both folders are counted, as a leftover sibling could lie beside the target or beside the
    // link.
    EXPECT_EQ(FileCount(folder / "real"), 1u);
    EXPECT_EQ(FileCount(folder / "links"), 3u);

    // A link to nothing yet gets its target made; a cycle is refused.
    CIniFile ini;
    ASSERT_EQ(ini.SetValue(u"s", u"k", u"3"), 0);
    fs::create_symlink("../real/made.ini", folder / "links" / "dangling.ini");
    ASSERT_EQ(ini.SaveToFile(WinPath("links/dangling.ini").c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(folder / "links" / "dangling.ini"));
    // The document began empty, so its last line has no line end.
    EXPECT_EQ(Read("real/made.ini"), "[s]\r\nk=\"3\"");
    fs::create_symlink("loop2.ini", folder / "links" / "loop1.ini");
    fs::create_symlink("loop1.ini", folder / "links" / "loop2.ini");
    EXPECT_EQ(ini.SaveToFile(WinPath("links/loop1.ini").c_str()),
              HRESULT_FROM_WIN32(Win32FromErrno(ELOOP)));
    EXPECT_EQ(FileCount(folder / "real"), 2u);
    // The three links from above, the dangling one and the two of the cycle; the refused save
    // added nothing.
    EXPECT_EQ(FileCount(folder / "links"), 6u);
}

TEST_F(IniFileTest, AFailingLastStepReportsFailureAndKeepsTheOldFile) {
    const std::string original = "[s]\r\nk=old\r\n";
    for (const faults::HostCall call : {faults::HostCall::Fsync, faults::HostCall::Rename}) {
        SCOPED_TRACE(int(call));
        Write("lc.ini", original);
        CIniFile ini;
        ASSERT_EQ(ini.LoadFromFile(WinPath("lc.ini").c_str()), 0);
        ASSERT_EQ(ini.SetValue(u"s", u"k", u"new"), 0);
        HRESULT hr = 0;
        {
            // The block limits the fault to the save, so that it is over before the file is read
            // back and counted.
            faults::CFailingHostCall failing(call, EIO);
            hr = ini.SaveToFile(WinPath("lc.ini").c_str());
        }
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(Win32FromErrno(EIO)));
        EXPECT_EQ(Read("lc.ini"), original);
        EXPECT_EQ(FileCount(), 1u);  // the sibling file is gone
    }
}

// A user who may write the file but not its folder, or who cannot give the
// file its owner, has it written over in place: owner, mode and inode stay,
// and the old content is cut at the end of the new.
TEST_F(IniFileTest, WithoutTheFolderTheFileIsWrittenInPlace) {
    const uid_t user = testusers::UidOf("vxtest1");
    const uid_t other = testusers::UidOf("vxtest2");
    ASSERT_NE(user, uid_t(-1)) << "the set-up creates the test users";
    ASSERT_NE(other, uid_t(-1)) << "the set-up creates the test users";
    // Longer than the new content on purpose: written in place without the cut, the 14 new bytes
    // would be followed by the rest of the old text.
    const std::string original =
        "[s]\r\nk=\"a long old value that the new one is shorter than\"\r\n";
    const std::string saved = "[s]\r\nk=\"new\"\r\n";
    // In the first case vxtest1 owns the file but cannot write its folder, so no sibling can be
    // made. In the second the folder is open to all, but the file belongs to vxtest2, and a user
    // without privileges cannot give a new file to someone else. The last two take the first
    // case's way and let one step of it fail.
    const struct {
        const char* name;
        mode_t folderMode;
        uid_t owner;
        mode_t fileMode;
        bool hasFault;
        faults::HostCall fault;
        bool succeeds;
    } cases[] = {
        {"locked folder", 0755, user, 0600, false, {}, true},
        {"owner not given", 0777, other, 0666, false, {}, true},
        {"cut fails", 0755, user, 0600, true, faults::HostCall::Ftruncate, false},
        {"flush fails", 0755, user, 0600, true, faults::HostCall::Fsync, false},
    };
    // The other user must be able to pass through the parent folder to reach the file, whatever
    // umask it was created with.
    fs::permissions(folder.parent_path(), fs::perms(0755));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path place = folder / "place";
        // Made anew for each case, so no owner or mode carries over from the one before.
        fs::remove_all(place);
        fs::create_directories(place);
        ASSERT_EQ(chmod(place.c_str(), c.folderMode), 0);
        Write("place/lc.ini", original);
        ASSERT_EQ(chown(Host("place/lc.ini").c_str(), c.owner, c.owner), 0) << "CI runs as root";
        ASSERT_EQ(chmod(Host("place/lc.ini").c_str(), c.fileMode), 0);
        struct stat before {};
        ASSERT_EQ(stat(Host("place/lc.ini").c_str(), &before), 0);

        // The body reports by number: 0 when the save gave the expected result, 1 when it gave
        // another, and 2 when the document could not be prepared.
        const int code = testusers::RunAs("vxtest1", [&] {
            if (!c.hasFault) {
                return Change("place/lc.ini", "place/lc.ini", u"new") == 0 ? 0 : 1;
            }
            CIniFile ini;
            if (ini.LoadFromFile(WinPath("place/lc.ini").c_str()) != 0 ||
                ini.SetValue(u"s", u"k", u"new") != 0) {
                return 2;
            }
            // Set up after loading and changing, so that the fault can strike only the save.
            faults::CFailingHostCall failing(c.fault, EIO);
            return ini.SaveToFile(WinPath("place/lc.ini").c_str()) ==
                           HRESULT_FROM_WIN32(Win32FromErrno(EIO))
                       ? 0
                       : 1;
        });
        EXPECT_EQ(code, 0);
        // The content is compared only after a successful save: a write in place that fails has no
        // untouched old copy to fall back on.
        if (c.succeeds) {
            EXPECT_EQ(Read("place/lc.ini"), saved);
        }
        struct stat after {};
        ASSERT_EQ(stat(Host("place/lc.ini").c_str(), &after), 0);
        // The same inode proves that the file was written over and not replaced.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_mode & 07777, c.fileMode);
        EXPECT_EQ(FileCount(place), 1u);
    }

    // A new file cannot be made in a folder the user may not write.
    fs::permissions(folder / "place", fs::perms(0755));
    const int code = testusers::RunAs("vxtest1", [&] {
        CIniFile ini;
        // A failed SetValue also ends in code 1, so 0 means that the save was reached and refused
        // for lack of access.
        return ini.SetValue(u"s", u"k", u"v") == 0 &&
                       ini.SaveToFile(WinPath("place/new.ini").c_str()) ==
                           HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(folder / "place" / "new.ini"));
}

}  // namespace
