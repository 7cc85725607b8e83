/*
 * Checks the translation of paths between their Windows and host forms, in both directions. A
 * drive map pairs drive letters and shares with host folders; some tests build their own, while
 * the free functions use one map for the process and also set the last error. Results carry an
 * error, and on failure the paths are empty, so a table of cases can compare the same fields in
 * one loop. The folder fixture adds real files and a changed current directory, for relative paths
 * and for names that cannot be translated.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"

namespace {

// Gives messages and comparisons a printable form; text with a lone surrogate has no UTF-8 form
// and becomes the placeholder instead of ending the test.
std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text).value_or("<bad UTF-16>");
}

// C: is "/", D: a folder, one share mapped.
CDriveMap TestMap() {
    CDriveMap map;
    map.MapDrive(u'D', "/srv/data/");
    map.MapShare(u"\\\\Server\\Share", "/mnt/share");
    return map;
}

TEST(PathMap, WindowsToHost) {
    const std::u16string longName(256, u'a');  // "C:\" + 256 = 259 characters
    // A maxChars of 0 means no limit. The case with an explicit length of 6 keeps its embedded
    // null, where a plain literal would have been cut off at 4 characters.
    struct Case {
        std::u16string windows;
        size_t maxChars;
        DWORD error;
        std::string host;
        std::u16string normal;
    } cases[] = {
        {u"C:\\home\\ann\\Orve", 0, ERROR_SUCCESS, "/home/ann/Orve", u"C:\\home\\ann\\Orve"},
        {u"C:/home/ann/Orve", 0, ERROR_SUCCESS, "/home/ann/Orve", u"C:\\home\\ann\\Orve"},
        // Exact case of every name; the drive letter as written.
        {u"c:\\Home\\ANN\\oRVE.Txt", 0, ERROR_SUCCESS, "/Home/ANN/oRVE.Txt",
         u"c:\\Home\\ANN\\oRVE.Txt"},
        {u"C:\\", 0, ERROR_SUCCESS, "/", u"C:\\"},
        {u"C:\\a\\.\\b\\..\\c", 0, ERROR_SUCCESS, "/a/c", u"C:\\a\\c"},
        {u"C:\\..\\..\\a\\..", 0, ERROR_SUCCESS, "/", u"C:\\"},
        {u"C:\\a\\\\b\\", 0, ERROR_SUCCESS, "/a/b", u"C:\\a\\b"},
        {u"C:\\name. \\...\\x ", 0, ERROR_SUCCESS, "/name. /.../x ", u"C:\\name. \\...\\x "},
        {u"C:\\Überweisung\\日本", 0, ERROR_SUCCESS, "/Überweisung/日本", u"C:\\Überweisung\\日本"},
        {u"D:\\x\\y", 0, ERROR_SUCCESS, "/srv/data/x/y", u"D:\\x\\y"},
        {u"d:\\..\\..", 0, ERROR_SUCCESS, "/srv/data", u"d:\\"},
        {u"E:\\x", 0, ERROR_PATH_NOT_FOUND, "", u""},
        // UNC: server and share without regard to case, never climbed out of.
        {u"\\\\server\\SHARE\\Dir\\f.txt", 0, ERROR_SUCCESS, "/mnt/share/Dir/f.txt",
         u"\\\\server\\SHARE\\Dir\\f.txt"},
        {u"//Server/Share/../../x", 0, ERROR_SUCCESS, "/mnt/share/x", u"\\\\Server\\Share\\x"},
        {u"\\\\Server\\Share", 0, ERROR_SUCCESS, "/mnt/share", u"\\\\Server\\Share\\"},
        {u"\\\\other\\Share\\x", 0, ERROR_BAD_NETPATH, "", u""},
        {u"\\\\Server", 0, ERROR_BAD_NETPATH, "", u""},
        {u"\\\\Server\\", 0, ERROR_BAD_NETPATH, "", u""},
        {u"\\\\Server\\\\x", 0, ERROR_BAD_NETPATH, "", u""},
        // "\\?\": literal, never limited.
        {u"\\\\?\\C:\\a\\b", 0, ERROR_SUCCESS, "/a/b", u"\\\\?\\C:\\a\\b"},
        {u"\\\\?\\D:", 0, ERROR_SUCCESS, "/srv/data", u"\\\\?\\D:\\"},
        {u"\\\\?\\C:\\a\\..\\b", 0, ERROR_INVALID_NAME, "", u""},
        {u"\\\\?\\C:\\a\\.\\b", 0, ERROR_INVALID_NAME, "", u""},
        {u"\\\\?\\C:\\a/b", 0, ERROR_INVALID_NAME, "", u""},
        {u"\\\\?\\UNC\\Server\\Share\\d", 0, ERROR_SUCCESS, "/mnt/share/d",
         u"\\\\?\\UNC\\Server\\Share\\d"},
        {u"\\\\?\\unc\\server\\share", 0, ERROR_SUCCESS, "/mnt/share",
         u"\\\\?\\UNC\\server\\share\\"},
        {u"\\\\?\\UNC\\nobody\\s\\d", 0, ERROR_BAD_NETPATH, "", u""},
        {u"\\\\?\\UNC\\Server", 0, ERROR_BAD_NETPATH, "", u""},
        {u"\\\\?\\Volume{1}\\a", 0, ERROR_PATH_NOT_FOUND, "", u""},
        {u"\\\\.\\pipe\\vxSet_x", 0, ERROR_PATH_NOT_FOUND, "", u""},
        {u"\\\\.\\C:\\x", 0, ERROR_PATH_NOT_FOUND, "", u""},
        // Names without a host form.
        {u"C:\\a:b", 0, ERROR_INVALID_NAME, "", u""},
        {std::u16string(u"C:\\a\0b", 6), 0, ERROR_INVALID_NAME, "", u""},
        {u"C:\\a\xD800z", 0, ERROR_NO_UNICODE_TRANSLATION, "", u""},
        {u"", 0, ERROR_PATH_NOT_FOUND, "", u""},
        // MAX_PATH where the caller asks: the path and its terminator must fit.
        {u"C:\\" + longName, MAX_PATH, ERROR_SUCCESS, "/" + std::string(256, 'a'),
         u"C:\\" + longName},
        {u"C:\\" + longName + u"b", MAX_PATH, ERROR_FILENAME_EXCED_RANGE, "", u""},
        {u"C:\\" + longName + u"b", 0, ERROR_SUCCESS, "/" + std::string(256, 'a') + "b",
         u"C:\\" + longName + u"b"},
        {u"C:\\x\\..\\" + longName, MAX_PATH, ERROR_SUCCESS, "/" + std::string(256, 'a'),
         u"C:\\" + longName},
        {u"\\\\?\\C:\\" + longName + longName, MAX_PATH, ERROR_SUCCESS, "/" + std::string(512, 'a'),
         u"\\\\?\\C:\\" + longName + longName},
    };
    CDriveMap map = TestMap();
    for (const Case& c : cases) {
        HostPathResult result = map.ToHost(c.windows, c.maxChars);
        EXPECT_EQ(result.error, c.error) << Narrow(c.windows);
        EXPECT_EQ(result.hostPath, c.host) << Narrow(c.windows);
        EXPECT_EQ(Narrow(result.windowsPath), Narrow(c.normal)) << Narrow(c.windows);
    }
}

// The root that matches must end at a whole name: /srv/data is the start of /srv/database as text,
// but not as a folder, so that path falls to C: instead of D:.
TEST(PathMap, HostToWindows) {
    // The field badName is the host name that stopped the translation, as raw bytes. The bytes ed
    // a0 80 would encode a lone surrogate, which is not valid UTF-8, so they are refused like ff
    // fe.
    struct Case {
        std::string host;
        DWORD error;
        std::u16string windows;
        std::string badName;
    } cases[] = {
        {"/", ERROR_SUCCESS, u"C:\\", ""},
        {"/home/ann/Orve", ERROR_SUCCESS, u"C:\\home\\ann\\Orve", ""},
        {"/a//b/./c/", ERROR_SUCCESS, u"C:\\a\\b\\c", ""},
        // The longest mapped root names the drive or share.
        {"/srv/data", ERROR_SUCCESS, u"D:\\", ""},
        {"/srv/data/x", ERROR_SUCCESS, u"D:\\x", ""},
        {"/srv/database", ERROR_SUCCESS, u"C:\\srv\\database", ""},
        {"/mnt/share/d/E", ERROR_SUCCESS, u"\\\\Server\\Share\\d\\E", ""},
        // Names without a Windows form are reported as they are.
        {"/a/b\\c/d", ERROR_INVALID_NAME, u"", "b\\c"},
        {"/a/x:y", ERROR_INVALID_NAME, u"", "x:y"},
        {"/a/\xff\xfe", ERROR_NO_UNICODE_TRANSLATION, u"", "\xff\xfe"},
        {"/a/\xed\xa0\x80", ERROR_NO_UNICODE_TRANSLATION, u"", "\xed\xa0\x80"},
        {"relative/x", ERROR_BAD_PATHNAME, u"", ""},
        {"", ERROR_BAD_PATHNAME, u"", ""},
    };
    CDriveMap map = TestMap();
    for (const Case& c : cases) {
        WindowsPathResult result = map.ToWindows(c.host);
        EXPECT_EQ(result.error, c.error) << c.host;
        EXPECT_EQ(Narrow(result.windowsPath), Narrow(c.windows)) << c.host;
        EXPECT_EQ(result.badHostName, c.badName) << c.host;
    }
}

// The host paths are already in their shortest form. One with a doubled or closing slash would not
// come back equal, since /a//b/./c/ returns as /a/b/c.
TEST(PathMap, RoundTrips) {
    CDriveMap map = TestMap();
    for (std::string host : {"/", "/home/Ann/MiXeD case/ä ö.TXT", "/srv/data/Sub/x.y.z",
                             "/mnt/share/A/b", "/name./trailing space /...", "/a/%TEMP%/?*<>|"}) {
        WindowsPathResult windows = map.ToWindows(host);
        ASSERT_TRUE(windows.Ok()) << host;
        HostPathResult back = map.ToHost(windows.windowsPath);
        ASSERT_TRUE(back.Ok()) << host;
        EXPECT_EQ(back.hostPath, host);
        EXPECT_EQ(back.windowsPath, windows.windowsPath);
    }
}

TEST(PathMap, UnmappedRootAndEnvironment) {
    CDriveMap noC;
    // An empty root takes the mapping away. With C: gone, no folder covers /x, so the way back
    // fails as well.
    noC.MapDrive(u'C', "");
    EXPECT_EQ(noC.ToHost(u"C:\\x").error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(noC.ToWindows("/x").error, ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(noC.MapDrive(u'1', "/x"));
    EXPECT_FALSE(noC.MapShare(u"\\\\server", "/x"));
    EXPECT_FALSE(noC.MapShare(u"\\\\server\\share\\sub", "/x"));

    // Laid out like environ, with a null pointer at the end. A share's value holds an equals sign
    // of its own, which parts the share from its host folder.
    const char* const environment[] = {"VX_DRIVE_D=/srv/d",
                                       "VX_DRIVE_C=/chroot",
                                       "VX_DRIVE_e=/lower-case-letter-ignored",
                                       "VX_DRIVE_F=relative/ignored",
                                       "VX_SHARE_media=\\\\nas\\media=/mnt/media",
                                       "OTHER=1",
                                       nullptr};
    CDriveMap map = CDriveMap::FromEnvironment(environment);
    EXPECT_EQ(map.ToHost(u"C:\\x").hostPath, "/chroot/x");
    EXPECT_EQ(map.ToHost(u"D:\\x").hostPath, "/srv/d/x");
    EXPECT_EQ(map.ToHost(u"E:\\x").error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(map.ToHost(u"F:\\x").error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(map.ToHost(u"\\\\NAS\\Media\\m.mp3").hostPath, "/mnt/media/m.mp3");
    // C: now stands for /chroot, so no drive or share covers the rest of the host's tree.
    EXPECT_EQ(map.ToWindows("/etc").error, ERROR_PATH_NOT_FOUND);
}

TEST(PathMap, ProcessMapSetsLastError) {
    SetLastError(ERROR_SUCCESS);
    HostPathResult refused = WindowsPathToHost(u"\\\\nowhere\\share\\x");
    EXPECT_EQ(refused.error, ERROR_BAD_NETPATH);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(HostPathToWindows("/a/b:c").error, ERROR_INVALID_NAME);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WindowsPathToHost(u"C:\\tmp").hostPath, "/tmp");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

class PathMapFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = getenv("VX_ROOT");
        ASSERT_NE(root, nullptr) << "run through ctest, which sets VX_ROOT";
        // One folder per test: ctest runs the tests side by side.
        m_folder = std::string(root) + "/pathmap-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an interrupted run may have left, which would otherwise turn up in the
        // listing test.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder + "/sub");
        m_savedCwd = std::filesystem::current_path();
    }
    void TearDown() override {
        // The current directory belongs to the whole process; leaving the folder before it is
        // deleted keeps the process from standing in a removed one.
        std::filesystem::current_path(m_savedCwd);
        std::filesystem::remove_all(m_folder);
    }
    std::string m_folder;
    std::filesystem::path m_savedCwd;
};

// Relative paths are below the current directory in Windows form.
TEST_F(PathMapFolder, RelativePaths) {
    std::filesystem::current_path(m_folder + "/sub");
    std::u16string cwd = HostPathToWindows(m_folder + "/sub").windowsPath;
    // C:x starts at the current directory, which lies on C: in this map. D:x has no current
    // directory on D: to start from, so it starts at the root, /srv/data.
    CDriveMap map = TestMap();
    struct Case {
        std::u16string relative;
        std::string host;
    } cases[] = {
        {u"x\\y.txt", m_folder + "/sub/x/y.txt"},
        {u"..\\x", m_folder + "/x"},
        {u".", m_folder + "/sub"},
        {u"\\top", "/top"},
        {u"/top/z", "/top/z"},
        {u"C:x", m_folder + "/sub/x"},
        {u"c:", m_folder + "/sub"},
        {u"D:x", "/srv/data/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map.ToHost(c.relative).hostPath, c.host) << Narrow(c.relative);
    }

    WCHAR buffer[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
    EXPECT_EQ(std::u16string(buffer, length), cwd);
    // The room given is the path's length without its terminator, one character short, so the call
    // answers with the size needed.
    EXPECT_EQ(GetCurrentDirectoryW(DWORD(cwd.size()), buffer), cwd.size() + 1);
}

// A folder lister skips the names that have no Windows form and reports them;
// every other name leads back to the same host file.
TEST_F(PathMapFolder, ListerSkipsNamesWithoutWindowsForm) {
    const std::set<std::string> good = {"plain.txt", "MiXeD", "ä ö", "trailing. "};
    // A backslash would part the name in two, a colon is refused, and the byte e9 alone is not
    // valid UTF-8.
    const std::set<std::string> bad = {"back\\slash", "co:lon", "latin1-\xe9"};
    for (const std::set<std::string>* names : {&good, &bad}) {
        for (const std::string& name : *names) {
            int fd = open((m_folder + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0) << name;
            close(fd);
        }
    }
    WindowsPathResult folder = HostPathToWindows(m_folder);
    ASSERT_TRUE(folder.Ok());

    std::set<std::string> listed;
    std::set<std::string> reported;
    DIR* dir = opendir(m_folder.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "sub") {
            continue;
        }
        WindowsPathResult windows = HostNameToWindows(name);
        if (!windows.Ok()) {
            reported.insert(windows.badHostName);
            continue;
        }
        // The joined Windows path must lead back to a file that exists, which stat confirms on the
        // host side.
        HostPathResult back = WindowsPathToHost(folder.windowsPath + u"\\" + windows.windowsPath);
        ASSERT_TRUE(back.Ok());
        struct stat status;
        EXPECT_EQ(stat(back.hostPath.c_str(), &status), 0) << name;
        listed.insert(name);
    }
    closedir(dir);
    EXPECT_EQ(listed, good);
    EXPECT_EQ(reported, bad);
}

TEST(PathMap, HostNames) {
    EXPECT_EQ(HostNameToWindows("").error, ERROR_INVALID_NAME);
    EXPECT_EQ(HostNameToWindows("a/b").error, ERROR_INVALID_NAME);
    // The byte c3 opens a two-byte sequence, but 28 is no continuation byte.
    EXPECT_EQ(HostNameToWindows("\xc3\x28").error, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(HostNameToWindows("Größe").windowsPath, u"Größe");
}

TEST(PathMap, CopyPathToBuffer) {
    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    // A result below the capacity is the length copied; otherwise it is the size needed,
    // terminator included. So abcd needs 5 of 4 and is not copied, abc fills all 4 and returns 3,
    // and a null buffer of size 0 just asks.
    EXPECT_EQ(CopyPathToBuffer(u"abcd", buffer, 4), 5u);
    EXPECT_EQ(buffer[0], u'x');  // untouched when too small
    EXPECT_EQ(CopyPathToBuffer(u"abc", buffer, 4), 3u);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(CopyPathToBuffer(u"abc", nullptr, 0), 4u);
}

}  // namespace
