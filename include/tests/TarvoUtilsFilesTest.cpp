/*
 * Runs the file, path, text, launch and persistence helpers against real files, processes and
 * streams. The fixture gives a test its own host folder; Write and Read use host paths while the
 * helpers get the Windows form of the same name, so what one side does is checked through the
 * other. Work done as another user happens in a child process, whose findings return by exit code,
 * pipe or FIFO. For a recorded launch the order is fixed: MakeRecorder makes program and FIFO, the
 * helper starts the program, and ReadRecording then drains the FIFO.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/TarvoUtilsFiles.h"
#include "platform/tests/support/FaultInjection.h"
#include "include/tests/TestUsers.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/RegistryTestSupport.h"
#include "platform/text/Utf.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

namespace fs = std::filesystem;
using namespace NS_TARVO_UTILS;

// Given to poll afresh on each turn of ReadRecording, so it bounds one silent stretch and not the
// whole read.
constexpr int kDeadlineMs = 20000;

// A folder of the test's own below the test root, reached by Windows-form
// paths through the drive map.
class TarvoUtilsFilesTest : public ::testing::Test {
protected:
    // The folder name joins the test's name and the process id, so two processes running the same
    // test do not share a tree. For a process 4321 with VX_ROOT unset it is "/tmp/files-<test
    // name>-4321". Whatever an earlier process with the same id left there is removed first.
    void SetUp() override {
        const char* root = std::getenv("VX_ROOT");
        host = fs::path(root ? root : "/tmp") /
               ("files-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(getpid()));
        fs::remove_all(host);
        fs::create_directories(host);
        // The mode is set explicitly because the umask may narrow what create_directories makes.
        // The tests that act as another user need to pass through this folder.
        fs::permissions(host, fs::perms(0755));
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a tree that cannot be fully removed
        // does not fail a test that has already passed.
        std::error_code ignored;
        fs::remove_all(host, ignored);
        // The openers that tests install capture local variables of the test body by reference.
        // Left in place, one would refer to variables that no longer exist.
        SetUrlOpener(nullptr);
    }

    std::string Host(const std::string& relative) const { return (host / relative).string(); }
    // An empty name means the test's folder itself. It is handled apart because joining a path
    // with an empty string adds a trailing separator, which would give another Windows form.
    std::u16string Win(const std::string& relative) const {
        return HostPathToWindows(relative.empty() ? host.string() : Host(relative)).windowsPath;
    }
    // Creates the parent folders as needed, so "top/d1/d2/f3.txt" alone makes three levels. The
    // stream is a temporary: it is closed at the end of its statement, and the text is in the file
    // when the method returns.
    void Write(const std::string& relative, const std::string& text) const {
        fs::create_directories(fs::path(Host(relative)).parent_path());
        std::ofstream(Host(relative), std::ios::binary) << text;
    }
    // Gives an empty string for a file that cannot be opened as well as for an empty one.
    // Comparing the result with non-empty text therefore also proves that the file exists.
    static std::string Read(const std::string& hostPath) {
        std::ifstream in(hostPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path host;
};

using testusers::RunAs;
using testusers::UidOf;

// What a recording program wrote into its FIFO: its user, folder and
// arguments, one a line. Waits with a deadline for it to start and finish.
std::vector<std::string> ReadRecording(const std::string& fifo) {
    // With O_NONBLOCK a FIFO opens for reading at once even if no writer has come yet. Without it
    // the open itself would block until the recorder started, and no deadline would apply to that
    // wait.
    const int file = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    // A read of zero bytes means only that no writer holds the FIFO now. This flag tells the end
    // of a recording from the time before it began.
    bool writerCame = false;
    while (file >= 0) {
        pollfd wait{file, POLLIN, 0};
        // Zero is the deadline passed and a negative value an error. Either way the lines gathered
        // so far are returned, so the caller's comparison fails where it would otherwise hang.
        if (poll(&wait, 1, kDeadlineMs) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = read(file, buffer, sizeof buffer);
        if (got > 0) {
            // The shell and the id program write separately, so one recording may come in several
            // pieces. They are joined until the writer closes, and only then split into lines.
            writerCame = true;
            text.append(buffer, size_t(got));
        } else if (got == 0 && writerCame) {
            break;  // the writer closed
        } else if (got == 0 && (wait.revents & POLLHUP)) {
            // A writer came and went without a byte. POLLHUP stays set after that and poll would
            // return at once each time, so going on would spin.
            break;
        }
    }
    if (file >= 0) {
        close(file);
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The newline that ends the last argument adds no extra entry, while an empty argument in the
    // middle is kept as an empty line.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A program of the ".exe" form that records its user, folder and arguments.
void MakeRecorder(const std::string& program, const std::string& fifo) {
    fs::create_directories(fs::path(program).parent_path());
    // The braces put the three outputs under one redirection, so the FIFO is opened and closed
    // once and the reader meets a single end. The quoted "$@" keeps an argument with blanks on one
    // line: the arguments "two words" and plain give user id, folder, "two words", "plain". The
    // ".exe" is a shell script, started through its first line.
    std::ofstream(program) << "#!/bin/sh\n{ id -u; pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                              "done; } > '"
                           << fifo << "'\n";
    // The stream creates the file without execute permission. It is already closed here, which
    // matters because Linux refuses to execute a file that is still open for writing.
    chmod(program.c_str(), 0755);
    // A failed ASSERT leaves only this function, and the calling test goes on. The call also fails
    // when the name already exists, so a FIFO name can be used once per test folder.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // The mode given to mkfifo is cut by the umask. The recorder runs as a test user who does not
    // own the FIFO, so write permission for others is set here.
    chmod(fifo.c_str(), 0666);
}

// Turns a Unix time into a Windows file time, counted in steps of 100 ns from 1601. For 1700000000
// s and 123456789 ns the seconds become 13344473600 and the fraction 1234567, together
// 133444736001234567; the last 89 ns are cut off, not rounded.
ULONGLONG FileTimeOf(int64_t seconds, int64_t nanoseconds) {
    return ULONGLONG(seconds + 11644473600ll) * 10000000ull + ULONGLONG(nanoseconds / 100);
}

TEST_F(TarvoUtilsFilesTest, IdentityAndSizeOfFilesFoldersAndLinks) {
    Write("f.txt", "hello");
    fs::create_directory(Host("dir"));
    fs::create_symlink(Host("f.txt"), Host("link"));
    // The first entry is the access time and the second the modification time. They differ only in
    // the fraction, so the check of the identity's time fails if the wrong one is read or the
    // fraction is lost.
    const timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("f.txt").c_str(), times, 0), 0);

    struct stat fileStatus {
    }, linkStatus{};
    // lstat does not follow a link, so the status taken for "link" holds the link's own inode
    // number, to be compared with what the helper reports.
    ASSERT_EQ(lstat(Host("f.txt").c_str(), &fileStatus), 0);
    ASSERT_EQ(lstat(Host("link").c_str(), &linkStatus), 0);

    ULONGLONG index = 0, time = 0;
    DWORD volume = 0;
    ASSERT_TRUE(GetFileIdentity(Win("f.txt").c_str(), index, time, volume));
    EXPECT_EQ(index, ULONGLONG(fileStatus.st_ino));
    EXPECT_EQ(time, FileTimeOf(1700000000, 123456789));
    // The device number is cut to 32 bits in the expectation, the width of the volume value.
    EXPECT_EQ(volume, DWORD(fileStatus.st_dev));
    EXPECT_TRUE(GetFileIdentity(Win("dir").c_str(), index, time, volume));
    // A link is itself, not its target.
    ASSERT_TRUE(GetFileIdentity(Win("link").c_str(), index, time, volume));
    EXPECT_EQ(index, ULONGLONG(linkStatus.st_ino));
    EXPECT_NE(index, ULONGLONG(fileStatus.st_ino));
    EXPECT_FALSE(GetFileIdentity(Win("missing").c_str(), index, time, volume));
    EXPECT_FALSE(GetFileIdentity(nullptr, index, time, volume));

    ULONGLONG size = 0;
    EXPECT_TRUE(GetFileSize64(Win("f.txt").c_str(), size));
    EXPECT_EQ(size, 5u);
    // A folder has an identity but no size: the helper answers false and does not pass on the size
    // the file system keeps for the directory.
    EXPECT_FALSE(GetFileSize64(Win("dir").c_str(), size));
    EXPECT_FALSE(GetFileSize64(Win("missing").c_str(), size));

    EXPECT_TRUE(PathExists(Win("f.txt").c_str()));
    EXPECT_TRUE(PathExists(Win("dir").c_str()));
    EXPECT_FALSE(PathExists(Win("missing").c_str()));
    EXPECT_FALSE(PathExists(nullptr));
}

// Each allocation of a helper, failed in turn, ends in the helper's failure
// answer; nothing throws to the caller.
TEST_F(TarvoUtilsFilesTest, AFailedAllocationBecomesTheHelpersFailure) {
    Write("file.txt", "abc");
    const std::u16string file = Win("file.txt");
    const std::u16string command = u"\"" + file + u"\" -a -b";
    // Set once outside the table, because its helper runs again and again and must find the
    // variable each time.
    setenv("VX_TEST_FILES_VALUE", "value", 1);
    // Brings helpers with different signatures to one form that returns true on success. The texts
    // to convert are long enough not to fit inside the string object, so that an allocation takes
    // place that can fail.
    const struct {
        const char* name;
        std::function<bool()> run;
    } helpers[] = {
        {"GetFileIdentity",
         [&] {
             ULONGLONG index = 0, time = 0;
             DWORD serial = 0;
             return GetFileIdentity(file.c_str(), index, time, serial);
         }},
        {"GetFileSize64",
         [&] {
             ULONGLONG size = 0;
             return GetFileSize64(file.c_str(), size);
         }},
        {"GetEnvironmentString",
         [] {
             std::u16string value;
             return GetEnvironmentString(value, u"VX_TEST_FILES_VALUE");
         }},
        {"CommandExecutableExists", [&] { return CommandExecutableExists(command.c_str()); }},
        {"Utf8ToWide",
         [] { return Utf8ToWide("some longer text that is not kept inline") != u""; }},
        {"WideToUtf8",
         [] { return WideToUtf8(u"some longer text that is not kept inline") != ""; }},
    };
    for (const auto& helper : helpers) {
        SCOPED_TRACE(helper.name);
        // The helper must work undisturbed first. Otherwise a false counted below could come from
        // bad input and would say nothing about allocations.
        ASSERT_TRUE(helper.run());
        size_t failed = 0;
        faults::ForEachFailedAllocation(helper.run, [&](bool ok, size_t) { failed += ok ? 0 : 1; });
        // Asks for at least one failure and not for a failure each time, since a helper may still
        // answer true after one of its allocations has failed.
        EXPECT_GT(failed, 0u);
    }
    unsetenv("VX_TEST_FILES_VALUE");
}

TEST_F(TarvoUtilsFilesTest, DifferentVersionNeedsBothIdAndTimeToDiffer) {
    struct Row {
        ULONGLONG idA;
        DWORD lowA, highA;
        ULONGLONG idB;
        DWORD lowB, highB;
        bool different;
    };
    // The first row changes id and time, the second only the time, the third only the id. The
    // fourth keeps the low half at 10 and moves the high half from 1 to 2, which must count as
    // another time. The last compares equal values, zeros included.
    const Row rows[] = {
        {1, 10, 1, 2, 11, 1, true}, {1, 10, 1, 1, 11, 1, false}, {1, 10, 1, 2, 10, 1, false},
        {1, 10, 1, 2, 10, 2, true}, {7, 0, 0, 7, 0, 0, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IsDifferentFileVersion(r.idA, r.lowA, r.highA, r.idB, r.lowB, r.highB),
                  r.different)
            << r.idA << " " << r.lowA << " " << r.highA << " / " << r.idB << " " << r.lowB << " "
            << r.highB;
    }
}

TEST_F(TarvoUtilsFilesTest, DeleteFolderTreeRemovesEverythingButNeverLeavesThroughALink) {
    std::vector<std::u16string> failures;
    // A folder that is not there counts as deleted: the answer is true and no failure is listed.
    EXPECT_TRUE(DeleteFolderTree(Win("missing").c_str(), failures));
    EXPECT_TRUE(failures.empty());

    Write("top/a.txt", "a");
    Write("top/ro.txt", "r");
    chmod(Host("top/ro.txt").c_str(), 0444);
    Write("top/sub/deeper/b.txt", "b");
    // Without write permission on the folder, a user other than root cannot remove b.txt until the
    // folder's mode has been changed. The read-only file above is a different case, as removing a
    // name depends on its folder and not on the file.
    chmod(Host("top/sub/deeper").c_str(), 0555);
    Write("outside/keep.txt", "keep");
    fs::create_directory_symlink(Host("outside"), Host("top/sub/to-outside"));
    fs::create_symlink(Host("outside/keep.txt"), Host("top/keep-link"));

    EXPECT_TRUE(DeleteFolderTree(Win("top").c_str(), failures));
    EXPECT_TRUE(failures.empty());
    // symlink_status looks at the name itself. Plain exists follows links and would report a
    // leftover link with no target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host("top"))));
    EXPECT_EQ(Read(Host("outside/keep.txt")), "keep");

    // A link given as the folder is removed as itself.
    fs::create_directory_symlink(Host("outside"), Host("folder-link"));
    EXPECT_TRUE(DeleteFolderTree(Win("folder-link").c_str(), failures));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host("folder-link"))));
    EXPECT_EQ(Read(Host("outside/keep.txt")), "keep");

    // A name with no Windows form is never touched, so its folder stays.
    Write("odd/x:y", "z");
    // The answer is true although something stayed behind, so a caller must look at the list to
    // learn of leftovers. The name is given with a trailing separator, which is accepted.
    EXPECT_TRUE(DeleteFolderTree((Win("odd") + u"\\").c_str(), failures));
    // Only the folder is listed, not the entry inside it that has no Windows form. The exact
    // comparison relies on the list being empty up to here.
    EXPECT_EQ(failures, std::vector<std::u16string>{Win("odd") + u"\\"});
    EXPECT_TRUE(fs::exists(Host("odd/x:y")));
}

TEST_F(TarvoUtilsFilesTest, DeleteFolderTreeListsWhatItCouldNotRemove) {
    // The tree belongs to a test user, except one folder that only root may
    // change: its file cannot be removed, nor can it or the top.
    Write("top/mine.txt", "m");
    // Neither "locked" nor its file is handed over by the chown calls below, so both stay with the
    // user running the test.
    Write("top/locked/f.txt", "f");
    const uid_t user = UidOf("vxtest1");
    ASSERT_NE(user, uid_t(-1));
    ASSERT_EQ(chown(Host("top").c_str(), user, user), 0);
    ASSERT_EQ(chown(Host("top/mine.txt").c_str(), user, user), 0);

    // The helper runs in a child process, and the failure list it fills there is not visible here.
    // The pipe carries the paths back, one on each line.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const std::u16string top = Win("top");
    const int code = RunAs("vxtest1", [&] {
        close(report[0]);
        std::vector<std::u16string> failures;
        const bool ok = DeleteFolderTree(top.c_str(), failures);
        std::string text;
        for (const std::u16string& failure : failures) {
            text += *Utf16ToUtf8(failure) + "\n";
        }
        (void)!write(report[1], text.data(), text.size());
        // Exit code 0 stands for true. The check for 0 below therefore states that
        // DeleteFolderTree answers true even though it could not remove everything.
        return ok ? 0 : 1;
    });
    // The parent's own writing end must be closed before the loop below. While it is open, read
    // would never report the end and the loop would wait forever.
    close(report[1]);
    char buffer[4096];
    std::string text;
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(got));
    }
    close(report[0]);
    EXPECT_EQ(code, 0);
    // The failures come from the bottom up: the file first, then the folder it keeps in place,
    // then the top. Folders carry a trailing separator and the file does not. The file mine.txt is
    // not listed because it could be removed.
    const std::string expected = *Utf16ToUtf8(top + u"\\locked\\f.txt") + "\n" +
                                 *Utf16ToUtf8(top + u"\\locked\\") + "\n" +
                                 *Utf16ToUtf8(top + u"\\") + "\n";
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(fs::exists(Host("top/mine.txt")));
    EXPECT_TRUE(fs::exists(Host("top/locked/f.txt")));
}

TEST_F(TarvoUtilsFilesTest, DeletePathSilentlyRemovesFilesFoldersAndLinksAsThemselves) {
    Write("file.txt", "x");
    Write("tree/a/b.txt", "y");
    Write("outside/keep.txt", "keep");
    fs::create_directory_symlink(Host("outside"), Host("link"));

    EXPECT_TRUE(DeletePathSilently(Win("file.txt").c_str()));
    EXPECT_TRUE(DeletePathSilently(Win("tree").c_str()));
    EXPECT_TRUE(DeletePathSilently(Win("link").c_str()));
    EXPECT_FALSE(fs::exists(Host("file.txt")));
    EXPECT_FALSE(fs::exists(Host("tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host("link"))));
    EXPECT_EQ(Read(Host("outside/keep.txt")), "keep");
    // Unlike DeleteFolderTree, which answers true for a folder that is not there, this helper
    // treats an absent path as a failure.
    EXPECT_FALSE(DeletePathSilently(Win("missing").c_str()));
    EXPECT_FALSE(DeletePathSilently(nullptr));
}

TEST_F(TarvoUtilsFilesTest, CopyPathSilentlyCopiesFilesAndFoldersWithoutLeavingTheirLinks) {
    Write("src/a.txt", "alpha");
    Write("src/sub/b.txt", "beta");
    Write("outside/o.txt", "o");
    fs::create_directory_symlink(Host("outside"), Host("src/sub/link"));
    const timespec times[2] = {{1600000000, 0}, {1600000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("src/a.txt").c_str(), times, 0), 0);

    // A file to a new name, keeping its time; then over an existing file.
    ASSERT_TRUE(CopyPathSilently(Win("src/a.txt").c_str(), Win("copy.txt").c_str()));
    EXPECT_EQ(Read(Host("copy.txt")), "alpha");
    struct stat status {};
    ASSERT_EQ(stat(Host("copy.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
    // The old text has 22 characters and the new one 5. Had the copy not cut the file, the old
    // tail would follow "alpha".
    Write("other.txt", "a much longer old text");
    ASSERT_TRUE(CopyPathSilently(Win("src/a.txt").c_str(), Win("other.txt").c_str()));
    EXPECT_EQ(Read(Host("other.txt")), "alpha");

    // A folder into an existing folder keeps its name; links stay links.
    fs::create_directory(Host("dest"));
    // The target exists, so the tree goes beneath it as "dest/src". With a.txt above, the target
    // name did not exist and became the name of the copy.
    ASSERT_TRUE(CopyPathSilently(Win("src").c_str(), Win("dest").c_str()));
    EXPECT_EQ(Read(Host("dest/src/sub/b.txt")), "beta");
    EXPECT_TRUE(fs::is_symlink(Host("dest/src/sub/link")));
    // The copied link holds the same target text as the source link, and the contents of the
    // folder it leads to are not copied in its place.
    EXPECT_EQ(fs::read_symlink(Host("dest/src/sub/link")), fs::path(Host("outside")));

    // A link in the destination tree is not followed out of it.
    fs::create_directory(Host("dest2"));
    // The link stands exactly where the copy would make its "src" folder. Writing through it would
    // put a.txt into "outside", so the copy must fail.
    fs::create_directory_symlink(Host("outside"), Host("dest2/src"));
    EXPECT_FALSE(CopyPathSilently(Win("src").c_str(), Win("dest2").c_str()));
    EXPECT_FALSE(fs::exists(Host("outside/a.txt")));

    // Copying a folder into its own subfolder would keep finding what it has just written. It is
    // refused before the first folder is made, as the next check shows.
    EXPECT_FALSE(CopyPathSilently(Win("src").c_str(), Win("src/sub").c_str()));
    EXPECT_FALSE(fs::exists(Host("src/sub/src")));
    EXPECT_FALSE(CopyPathSilently(Win("missing").c_str(), Win("x").c_str()));
    EXPECT_FALSE(CopyPathSilently(nullptr, Win("x").c_str()));
}

TEST_F(TarvoUtilsFilesTest, ListFolderIsDepthFirstAndNeverEntersLinks) {
    Write("top/f1.txt", "1");
    Write("top/d1/f2.txt", "2");
    Write("top/d1/d2/f3.txt", "3");
    Write("outside/o.txt", "o");
    fs::create_directory_symlink(Host("outside"), Host("top/d1/link"));

    std::vector<std::u16string> folders, files;
    ListFolder(Win("top").c_str(), true, folders, files);
    const std::u16string top = Win("top");
    // The order of files follows the file system and is not fixed, so they are sorted. The folders
    // are left as they came, because parent before child is the rule under test.
    std::sort(files.begin(), files.end());
    // The link to a folder appears among the files, and o.txt behind it does not appear at all.
    EXPECT_EQ(files, (std::vector<std::u16string>{top + u"\\d1\\d2\\f3.txt", top + u"\\d1\\f2.txt",
                                                  top + u"\\d1\\link", top + u"\\f1.txt"}));
    // A folder comes before its own folders.
    EXPECT_EQ(folders, (std::vector<std::u16string>{top + u"\\d1", top + u"\\d1\\d2"}));

    folders.clear();
    files.clear();
    // A trailing separator on the folder must not be doubled in the results. With false only
    // direct children are listed, so d2 and the files below d1 are gone.
    ListFolder((top + u"\\").c_str(), false, folders, files);
    EXPECT_EQ(folders, (std::vector<std::u16string>{top + u"\\d1"}));
    EXPECT_EQ(files, (std::vector<std::u16string>{top + u"\\f1.txt"}));
}

// Some file systems report no type with their entries: the listing then
// asks the entry itself, and still never takes a link for a folder.
TEST_F(TarvoUtilsFilesTest, ListedFolderTypeFallsBackToTheEntryWhenUnreported) {
    Write("top/file.txt", "1");
    Write("top/sub/f.txt", "2");
    fs::create_directory_symlink(Host("top/sub"), Host("top/link"));
    const std::map<std::string, bool> expected = {
        {"file.txt", false}, {"sub", true}, {"link", false}};

    DIR* folder = opendir(Host("top").c_str());
    ASSERT_NE(folder, nullptr);
    std::map<std::string, bool> reported, unreported;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The open folder's descriptor goes along with the entry, so the entry can be examined
        // relative to that folder without building a path.
        reported[name] = IsListedFolder(dirfd(folder), *entry);
        // A copy of the entry whose type says unknown forces the fallback even where the file
        // system does report types. The name must be copied too, as it is what the entry is looked
        // up by.
        dirent bare{};
        bare.d_ino = entry->d_ino;
        bare.d_type = DT_UNKNOWN;
        std::snprintf(bare.d_name, sizeof bare.d_name, "%s", entry->d_name);
        unreported[name] = IsListedFolder(dirfd(folder), bare);
    }
    closedir(folder);
    // Both maps must match the same expectation. On a file system that reports no types, the first
    // map simply takes the fallback as well.
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(unreported, expected);
}

// Each entry's identity read from the open folder is the one its own path
// gives; a link is itself, never the folder it points to.
TEST_F(TarvoUtilsFilesTest, ListFolderIdentitiesGivesEachEntryItsOwnIdentity) {
    Write("top/file.txt", "12345");
    Write("top/sub/inner.txt", "x");
    fs::create_directory_symlink(Host("top/sub"), Host("top/link"));

    std::vector<ListedItem> items;
    ListFolderIdentities(Win("top").c_str(), items);
    // Keyed by name, so the order in which the folder lists its entries does not matter.
    std::map<std::u16string, bool> folders;
    for (const ListedItem& item : items) {
        folders[item.name] = item.identity.isDirectory;
        EXPECT_EQ(item.path, Win("top") + u"\\" + item.name);
        FileIdentity byPath;
        // The identity is read a second time through the entry's path and serves as the reference.
        // Equal time and size are checked too, since being the same file does not cover them.
        ASSERT_EQ(GetFileIdentityW(item.path, byPath), DWORD(ERROR_SUCCESS));
        EXPECT_TRUE(item.identity.IsSameFile(byPath));
        EXPECT_EQ(item.identity.lastWriteTime, byPath.lastWriteTime);
        EXPECT_EQ(item.identity.sizeBytes, byPath.sizeBytes);
    }
    EXPECT_EQ(folders, (std::map<std::u16string, bool>{
                           {u"file.txt", false}, {u"link", false}, {u"sub", true}}));

    items.clear();
    // There is no return value to check: a folder that cannot be listed shows only as an empty
    // list.
    ListFolderIdentities(Win("missing").c_str(), items);
    EXPECT_TRUE(items.empty());
}

TEST(TarvoUtilsPathsTest, JoinPathAndMakeLocalPath) {
    std::u16string out;
    EXPECT_TRUE(JoinPath(u"C:\\Sync", u"a.txt", out));
    EXPECT_EQ(out, u"C:\\Sync\\a.txt");
    EXPECT_TRUE(JoinPath(u"C:\\Sync\\", u"a.txt", out));
    EXPECT_EQ(out, u"C:\\Sync\\a.txt");
    EXPECT_FALSE(JoinPath(nullptr, u"a", out));
    EXPECT_FALSE(JoinPath(u"C:\\", nullptr, out));

    struct Row {
        const WCHAR* path;
        const WCHAR* base;
        bool trailing;
        bool ok;
        const WCHAR* expected;
    };
    // "/Photos/2024" loses its leading slash, gets backslashes and, if asked, a trailing one. A
    // path already under the base is kept as it is: "C:\Sync\x/y" keeps its slash and gets no
    // trailing separator. "C:\Syncother\x" is not under "C:\Sync", since the base must end at a
    // separator, so it is appended whole. A "." or ".." part is refused with either kind of
    // separator, even inside a local path.
    const Row rows[] = {
        {u"/Photos/2024", u"C:\\Sync", true, true, u"C:\\Sync\\Photos\\2024\\"},
        {u"/Photos/2024", u"C:\\Sync", false, true, u"C:\\Sync\\Photos\\2024"},
        {u"Photos/a.jpg", u"C:\\Sync\\", false, true, u"C:\\Sync\\Photos\\a.jpg"},
        {u"a", u"C:\\Sync", false, true, u"C:\\Sync\\a"},  // one separator, never "C:\Synca"
        {u"/", u"C:\\Sync", true, true, u"C:\\Sync\\"},
        {u"C:\\Sync\\x/y", u"C:\\Sync", true, true, u"C:\\Sync\\x/y"},  // already local
        {u"C:\\Sync", u"C:\\Sync", false, true, u"C:\\Sync"},
        {u"C:\\Syncother\\x", u"C:\\Sync", false, true, u"C:\\Sync\\C:\\Syncother\\x"},
        {u"/../Windows/x", u"C:\\Sync", false, false, u""},
        {u"/a/../../x", u"C:\\Sync", false, false, u""},
        {u"/a/./b", u"C:\\Sync", false, false, u""},
        {u"../x", u"C:\\Sync", false, false, u""},
        {u"./x", u"C:\\Sync", false, false, u""},
        {u"..", u"C:\\Sync", true, false, u""},
        {u"a\\..", u"C:\\Sync", false, false, u""},
        {u"C:\\Sync\\..\\x", u"C:\\Sync", false, false, u""},
        {u"/a", u"", false, false, u""},
        {nullptr, u"C:\\Sync", false, false, u""},
        {u"/a", nullptr, false, false, u""},
    };
    for (const Row& r : rows) {
        // The old text proves that the result is written in each case: a refused path must leave
        // it empty, not as it was.
        out = u"stale";
        EXPECT_EQ(MakeLocalPath(out, r.path, r.base, r.trailing), r.ok)
            << *Utf16ToUtf8(r.path ? r.path : u"(null)");
        EXPECT_EQ(out, r.expected) << *Utf16ToUtf8(r.path ? r.path : u"(null)");
    }
}

TEST(TarvoUtilsTextTest, Utf8ConversionsAndEnvironment) {
    EXPECT_EQ(Utf8ToWide("Ann \xC3\xA4 \xF0\x9F\x98\x80"), u"Ann ä 😀");
    EXPECT_EQ(WideToUtf8(u"Ann ä 😀"), "Ann \xC3\xA4 \xF0\x9F\x98\x80");
    // One broken sequence empties the whole result; the readable part "bad " is not returned. The
    // next line checks the same for half of a surrogate pair.
    EXPECT_EQ(Utf8ToWide("bad \xC3"), u"");
    EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "");

    ASSERT_EQ(setenv("VX_FILES_TEST_VAR", "v\xC3\xA4lue", 1), 0);
    std::u16string value = u"stale";
    EXPECT_TRUE(GetEnvironmentString(value, u"VX_FILES_TEST_VAR"));
    EXPECT_EQ(value, u"välue");
    value = u"stale";
    // An unset variable clears the value as well as answering false, so no text from an earlier
    // call remains.
    EXPECT_FALSE(GetEnvironmentString(value, u"VX_FILES_TEST_UNSET_VAR"));
    EXPECT_EQ(value, u"");
    EXPECT_FALSE(GetEnvironmentString(value, u"A=B"));
    EXPECT_FALSE(GetEnvironmentString(value, nullptr));
}

TEST_F(TarvoUtilsFilesTest, CommandExecutableExistsFindsTheProgramPart) {
    // The files are empty and not executable. The helper is thus held to finding the program, not
    // to whether it could run.
    Write("Browser Dir/browser.exe", "");
    Write("plain/tool", "");
    const std::u16string exe = Win("Browser Dir/browser.exe");
    const std::u16string tool = Win("plain/tool");
    struct Row {
        std::u16string line;
        bool exists;
    };
    // Without quotes the blank in "Browser Dir" would end the program name too early, so the text
    // up to ".exe" is taken. A name without ".exe" ends at the first blank or at its closing
    // quote. Leading blanks are skipped.
    const Row rows[] = {
        {u"\"" + exe + u"\" -osint -url \"%1\"", true},
        {exe + u" %1", true},  // unquoted: everything up to ".exe"
        {u"  \"" + exe + u"\" %1", true},
        {u"\"" + tool + u"\" %1", true},  // no ".exe": the first argument
        {tool + u" %1", true},
        {u"\"" + Win("Browser Dir/other.exe") + u"\" %1", false},
        {Win("nothing/here") + u" %1", false},
        {u"", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CommandExecutableExists(r.line.c_str()), r.exists) << *Utf16ToUtf8(r.line);
    }
    EXPECT_FALSE(CommandExecutableExists(nullptr));
}

// On Linux the value 4294967295 means that no login user was recorded. It is also the starting
// value, so a file that cannot be opened gives false, and so does root's 0.
bool LoginUserKnown() {
    std::ifstream in("/proc/self/loginuid");
    unsigned long long uid = 0xFFFFFFFFull;
    in >> uid;
    return uid != 0 && uid < 0xFFFFFFFFull;
}

TEST_F(TarvoUtilsFilesTest, LaunchStartsTheProgramWithItsArgumentsAsTheUserAndNeverAsRoot) {
    MakeRecorder(Host("recorder.exe"), Host("out.fifo"));
    fs::create_directory(Host("work dir"));
    fs::permissions(Host("work dir"), fs::perms(0755));
    // Each argument tries one rule of splitting: blanks inside quotes, a plain word, escaped
    // quotes within quotes, and two backslashes that stay two because no quote follows. "$HOME;x"
    // must arrive unchanged, which it would not if a shell read the line.
    const std::u16string line = u"\"" + Win("recorder.exe") +
                                u"\" \"two words\" plain \"with \\\"quote\\\"\" a\\\\b \"$HOME;x\"";
    const std::u16string folder = Win("work dir");

    EXPECT_EQ(LaunchMediumIntegrityProcess(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(LaunchMediumIntegrityProcess(u"", nullptr),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LaunchMediumIntegrityProcess((Win("missing.exe") + u" x").c_str(), nullptr),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    if (geteuid() == 0 && !LoginUserKnown()) {
        // Root with no login session has nobody to start a desktop program as.
        EXPECT_EQ(LaunchMediumIntegrityProcess(line.c_str(), nullptr),
                  HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }

    const int code = RunAs("vxtest1", [&] {
        return LaunchMediumIntegrityProcess(line.c_str(), folder.c_str()) == S_OK ? 0 : 1;
    });
    // Stops here if the launch failed. ReadRecording would otherwise wait out its deadline for a
    // program that never started.
    ASSERT_EQ(code, 0);
    // The recorder blocks when it opens the FIFO until this call opens the other end. The launch
    // above has already returned by then, so it does not wait for the program to finish.
    const std::vector<std::string> recorded = ReadRecording(Host("out.fifo"));
    const std::vector<std::string> expected = {std::to_string(UidOf("vxtest1")),
                                               Host("work dir"),
                                               "two words",
                                               "plain",
                                               "with \"quote\"",
                                               "a\\\\b",
                                               "$HOME;x"};
    EXPECT_EQ(recorded, expected);
}

TEST_F(TarvoUtilsFilesTest, GoToURLOpensOnlyWebAddressesAsOneCanonicalArgument) {
    vxreg::CRegistryTestStore registry;
    ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
    std::vector<std::u16string> opened;
    // No browser command is put into the store in this test, and an accepted address reaches this
    // opener.
    SetUrlOpener([&](const std::u16string& url) {
        opened.push_back(url);
        return true;
    });

    struct Row {
        const WCHAR* url;
        const WCHAR* canonical;  // null: refused
    };
    // A valid escape such as "%41" is kept, while "%zz" is none and its percent sign becomes
    // "%25". Quotes around the whole address are dropped and the scheme is lowered, but the host
    // keeps its case. A quote inside is escaped, so text after it cannot become a further
    // argument. Other schemes and addresses without a host are refused.
    const Row rows[] = {
        {u"https://example.org/a b?q=1&x=%41%zz", u"https://example.org/a%20b?q=1&x=%41%25zz"},
        {u"\"HTTP://Example.org/\"", u"http://Example.org/"},
        {u"https://example.org/\"><x\\y^`{|}",
         u"https://example.org/%22%3E%3Cx%5Cy%5E%60%7B%7C%7D"},
        {u"https://example.org/ä", u"https://example.org/%C3%A4"},
        {u"https://example.org/\" --new-window \"x",
         u"https://example.org/%22%20--new-window%20%22x"},
        {u"javascript:alert(1)", nullptr},
        {u"file:///etc/passwd", nullptr},
        {u"ftp://example.org/", nullptr},
        {u"http://", nullptr},
        {u"http:///path", nullptr},
        {u"", nullptr},
    };
    for (const Row& r : rows) {
        opened.clear();
        EXPECT_EQ(GoToURL(r.url), r.canonical != nullptr) << *Utf16ToUtf8(r.url);
        const std::vector<std::u16string> expected =
            r.canonical ? std::vector<std::u16string>{r.canonical} : std::vector<std::u16string>{};
        EXPECT_EQ(opened, expected) << *Utf16ToUtf8(r.url);
    }
    EXPECT_FALSE(GoToURL(nullptr));

    // A long address does not fit the address buffer.
    opened.clear();
    // 20 characters of prefix and 2100 of path make 2120. The address must be refused whole: the
    // opener may not receive a shortened one.
    EXPECT_FALSE(GoToURL((u"https://example.org/" + std::u16string(2100, u'a')).c_str()));
    EXPECT_TRUE(opened.empty());

    // The opener's own failure is the result.
    SetUrlOpener([](const std::u16string&) { return false; });
    EXPECT_FALSE(GoToURL(u"https://example.org/"));
}

TEST_F(TarvoUtilsFilesTest, GoToURLRunsTheRegisteredBrowserWithTheAddressAsOneArgument) {
    MakeRecorder(Host("Browser/browser.exe"), Host("out.fifo"));
    vxreg::CRegistryTestStore registry;
    ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
    const std::u16string command = u"\"" + Win("Browser/browser.exe") + u"\" -osint -url \"%1\"";
    // The command for http names a program that does not exist and the one for https names the
    // recorder. The https address below can only be recorded if the command is chosen by its
    // scheme.
    ASSERT_EQ(
        registry.Seed({
            vxreg::RegSeed::Sz(HKEY_CLASSES_ROOT, u"http\\shell\\open\\command", u"",
                               u"\"" + Win("Gone/gone.exe") + u"\" \"%1\""),
            vxreg::RegSeed::Sz(HKEY_CLASSES_ROOT, u"https\\shell\\open\\command", u"", command),
        }),
        ERROR_SUCCESS);
    std::vector<std::u16string> opened;
    SetUrlOpener([&](const std::u16string& url) {
        opened.push_back(url);
        return true;
    });

    const int code = RunAs(
        "vxtest1",
        [&] {
            // The opener is not the way here: only the browser counts.
            SetUrlOpener([](const std::u16string&) { return false; });
            // The child's opener always fails, so exit code 0 can only mean that the registered
            // browser was started.
            return GoToURL(u"https://example.org/a b") ? 0 : 1;
        },
        [&] { registry.AttachInChild(); });
    ASSERT_EQ(code, 0);
    const std::vector<std::string> recorded = ReadRecording(Host("out.fifo"));
    // User, folder and one argument make three lines. The options -osint and -url of the
    // registered command are not passed on; the address is the only argument.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0], std::to_string(UidOf("vxtest1")));
    EXPECT_EQ(recorded[2], "https://example.org/a%20b");

    if (geteuid() == 0 && !LoginUserKnown()) {
        // Root starts no browser; the desktop's opener takes the address.
        EXPECT_TRUE(GoToURL(u"https://example.org/a b"));
        // Exactly one entry: what happened in the child did not reach this process's list.
        EXPECT_EQ(opened, std::vector<std::u16string>{u"https://example.org/a%20b"});
    }
}

TEST(TarvoUtilsPersistTest, PersistableObjectsRoundTripThroughAMemoryStream) {
    vxLib::CVorPtr<IVorString> text;
    text.Attach(vxLib::CreateStringFromWide(u"UI state ä"));
    ASSERT_TRUE(text);
    IVorStream* raw = nullptr;
    ASSERT_EQ(SavePersistableToMemoryStream(text.Get(), &raw), S_OK);
    vxLib::CVorPtr<IVorStream> stream;
    stream.Attach(raw);
    ASSERT_TRUE(stream);
    // Starts at 1 so that a call that wrote nothing would be noticed. The stream must come back
    // rewound to 0, or the load below would start behind the saved object.
    uint64_t position = 1;
    EXPECT_TRUE(stream->GetPosition(&position));
    EXPECT_EQ(position, 0u);

    vxLib::CVorPtr<IVorBase> copy;
    copy.Attach(vxLib::CreateStringObject());
    ASSERT_EQ(LoadPersistableFromStream(stream.Get(), copy.Get()), S_OK);
    vxLib::CVorPtr<IVorString> copied;
    ASSERT_TRUE(vxLib::QueryInto(copy.Get(), IID_IVorString, copied));
    EXPECT_EQ(std::u16string(copied->GetWide()), u"UI state ä");

    // A stream is not persistable; no stream is no place.
    EXPECT_EQ(SavePersistableToStream(stream.Get(), stream.Get()), E_NOINTERFACE);
    EXPECT_EQ(SavePersistableToStream(text.Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(LoadPersistableFromStream(nullptr, text.Get()), E_INVALIDARG);
    EXPECT_EQ(LoadPersistableFromStream(stream.Get(), stream.Get()), E_NOINTERFACE);
    EXPECT_EQ(SavePersistableToMemoryStream(text.Get(), nullptr), E_POINTER);
    // A pointer that is not null but must not be used; it is never followed. It shows that a
    // failing save sets the output to null and does not leave the caller's old value there.
    raw = reinterpret_cast<IVorStream*>(&position);
    EXPECT_EQ(SavePersistableToMemoryStream(nullptr, &raw), E_NOINTERFACE);
    EXPECT_EQ(raw, nullptr);

    // A stream that holds no saved object does not load.
    vxLib::CVorPtr<IVorStream> empty;
    empty.Attach(vxLib::CreateMemoryStream());
    EXPECT_EQ(LoadPersistableFromStream(empty.Get(), copy.Get()), E_FAIL);
}

}  // namespace
