/*
 * Runs Win32-style file calls against real files in a scratch folder and checks the outcome from
 * both sides. The calls under test reach the folder through a Windows path, while the fixture
 * seeds and reads it through the host path with the standard library, so a wrong result cannot
 * hide behind the code being tested. Larger sets of cases are tables walked by a loop. Most
 * failures are read from the last-error value, which has to be fetched before another platform
 * call can replace it, but the Unix-flavoured helpers return their error code directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/tests/support/FaultInjection.h"

namespace {

class FilesHandlesTest : public ::testing::Test {
protected:
    // DispositionsTable also calls this by hand between rows, so it has to work on a folder that
    // already exists. Removing the tree first is what makes a second call give the same starting
    // state: an empty "folder" and file.txt holding "hello".
    void SetUp() override {
        // The running test's name is part of the folder name, so tests of this fixture do not
        // touch each other's files even when run in separate processes.
        m_host = std::filesystem::path(TempHostPath()) /
                 ("files-handles-test-" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_host);
        std::filesystem::create_directories(m_host / "folder");
        WriteHost("file.txt", "hello");
        m_folder = HostPathToWindows(m_host.string()).windowsPath;
        // An empty result means the host folder has no Windows form. A fatal failure here keeps
        // GoogleTest from running the test body, which would otherwise build paths from an empty
        // root.
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override { std::filesystem::remove_all(m_host); }

    // Joins text only and checks nothing, so it serves equally for names that must not exist and
    // for nested ones such as "no\such\dir".
    std::u16string Path(std::u16string_view name) const {
        return m_folder + u"\\" + std::u16string(name);
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // any platform call looks at it. An existing file is replaced.
    void WriteHost(const char* name, const std::string& text) const {
        std::ofstream(m_host / name, std::ios::binary) << text;
    }
    // A file that cannot be opened gives an empty string, just as an empty file does. Absence
    // therefore has to be checked with exists().
    std::string ReadHost(const char* name) const {
        std::ifstream in(m_host / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Returns INVALID_HANDLE_VALUE on failure, with the reason in GetLastError. The caller closes
    // the handle; one left open would keep its sharing hold on the file for later opens.
    HANDLE Open(std::u16string_view name, DWORD access, DWORD share,
                DWORD disposition = OPEN_EXISTING) const {
        return CreateFileW(Path(name).c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // Both members name the same scratch folder, this one as the host sees it and m_folder as the
    // platform calls see it. SetUp keeps them in step.
    std::filesystem::path m_host;
    std::u16string m_folder;
};

TEST_F(FilesHandlesTest, ReadsWritesSeeksAndSizes) {
    HANDLE file = Open(u"new.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &count, nullptr));
    EXPECT_EQ(count, 10u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 10);

    LARGE_INTEGER to{};
    LARGE_INTEGER at{};
    // Starting at offset 4 of ten bytes leaves six to read, so the 16-byte request below succeeds
    // with a count of 6. A short read is not an error.
    to.QuadPart = 4;
    ASSERT_TRUE(SetFilePointerEx(file, to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, 4);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "456789");
    // At the end: success with nothing read.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    // A position before the start of the file is refused with its own error code.
    to.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(file, to, &at, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(FlushFileBuffers(file));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(ReadHost("new.bin"), "0123456789");

    // A read-only handle writes nothing.
    file = Open(u"new.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(file, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(file);
}

// A range copy lands at the target's position after what was written there,
// leaves the source's position alone, stops at the source's end and needs
// read access on the source and write access on the target.
TEST_F(FilesHandlesTest, CopiesRangesBetweenHandles) {
    // Digits equal to their own offsets make it plain which source bytes were copied.
    WriteHost("source.bin", "0123456789");
    HANDLE source = Open(u"source.bin", GENERIC_READ, FILE_SHARE_READ);
    HANDLE target = Open(u"target.bin", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    ASSERT_NE(target, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    // Moves the target's position to 2. The copy of four bytes from offset 3 then adds "3456" and
    // has to move the position on to 6, or the "c" written next would overwrite copied bytes.
    ASSERT_TRUE(WriteFile(target, "ab", 2, &count, nullptr));
    ASSERT_TRUE(CopyFileRange(source, 3, target, 4, &count));
    EXPECT_EQ(count, 4u);
    ASSERT_TRUE(WriteFile(target, "c", 1, &count, nullptr));
    // Five bytes are asked for at offset 8 of a ten-byte source, so only "89" arrives. Starting
    // exactly at the end, offset 10, still succeeds and copies nothing.
    ASSERT_TRUE(CopyFileRange(source, 8, target, 5, &count));
    EXPECT_EQ(count, 2u);  // the source ends first
    ASSERT_TRUE(CopyFileRange(source, 10, target, 5, &count));
    EXPECT_EQ(count, 0u);
    char first = 0;
    // Reads '0' only if the three copies left the source's own position at the start.
    ASSERT_TRUE(ReadFile(source, &first, 1, &count, nullptr));
    EXPECT_EQ(first, '0');

    // The roles are swapped, so the reading side lacks read access and the writing side lacks
    // write access. The count was 1 after the read above, so the zero shows that a refused copy
    // resets it.
    EXPECT_FALSE(CopyFileRange(target, 0, source, 1, &count));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(CloseHandle(source));
    EXPECT_FALSE(CopyFileRange(source, 0, target, 1, &count));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(target));
    // Pieces in order: "ab" written, "3456" copied, "c" written, "89" copied. The refused copies
    // added nothing.
    EXPECT_EQ(ReadHost("target.bin"), "ab3456c89");
}

TEST_F(FilesHandlesTest, DispositionsTable) {
    // The expected last error matters for successful opens too: CREATE_ALWAYS and OPEN_ALWAYS
    // succeed on an existing file yet report ERROR_ALREADY_EXISTS, which is how a caller learns
    // the file was there.
    struct Case {
        const char16_t* name;
        DWORD disposition;
        bool opens;
        DWORD lastError;
        const char* content;  // of the file afterwards; null when absent
    };
    const Case cases[] = {
        {u"file.txt", OPEN_EXISTING, true, ERROR_SUCCESS, "hello"},
        {u"missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {u"file.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, "hello"},
        {u"missing", CREATE_NEW, true, ERROR_SUCCESS, ""},
        {u"file.txt", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {u"missing", CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
        {u"file.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "hello"},
        {u"file.txt", TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        {u"missing", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {u"folder", OPEN_EXISTING, false, ERROR_ACCESS_DENIED, nullptr},
        {u"no\\such\\dir", CREATE_NEW, false, ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::filesystem::path(std::u16string(c.name)).string() + " " +
                     std::to_string(c.disposition));
        // Rows create, empty and replace files, so each one starts from a rebuilt folder.
        SetUp();
        // Seeds a value that no row expects. Rows that want ERROR_SUCCESS thus prove that the open
        // itself cleared the last error.
        SetLastError(12345);
        HANDLE file = Open(c.name, GENERIC_WRITE, 0, c.disposition);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        const std::filesystem::path host = m_host / std::filesystem::path(std::u16string(c.name));
        // Null content means the file must be absent. The "folder" row is null as well, because
        // there are no bytes to compare, and it is left out of the absence check since the folder
        // stays.
        if (c.content != nullptr) {
            EXPECT_EQ(ReadHost(host.filename().string().c_str()), c.content);
        } else if (c.name != std::u16string(u"folder")) {
            EXPECT_FALSE(std::filesystem::exists(host));
        }
    }
}

TEST_F(FilesHandlesTest, SharingModesTable) {
    constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The first pair describes a handle already open, the second pair a later open of the same
    // file. Both directions count: each side's access must be allowed by the other's share mode. A
    // held writer, for instance, refuses a reader that shares only reading, but lets it in once
    // the reader adds FILE_SHARE_WRITE.
    struct Case {
        DWORD heldAccess, heldShare, access, share;
        bool opens;
    };
    const Case cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, 0, GENERIC_READ, kAll, false},  // locked against reading
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kAll, false},
        {GENERIC_READ, kAll, GENERIC_READ, FILE_SHARE_WRITE, false},  // would deny the held read
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_READ, FILE_SHARE_READ, DELETE, kAll, false},
        {GENERIC_READ, kAll, DELETE, kAll, true},
        {FILE_READ_ATTRIBUTES, 0, GENERIC_READ, kAll, true},  // no data access is shared
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.heldAccess << " " << c.heldShare << " "
                                        << c.access << " " << c.share);
        HANDLE held = Open(u"file.txt", c.heldAccess, c.heldShare);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        HANDLE second = Open(u"file.txt", c.access, c.share);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.opens);
        if (second == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        } else {
            CloseHandle(second);
        }
        CloseHandle(held);
        // Closing ends the hold.
        second = Open(u"file.txt", c.access, 0);
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        CloseHandle(second);
    }
}

TEST_F(FilesHandlesTest, TruncatingOpenRefusedBySharingLeavesContent) {
    HANDLE held = Open(u"file.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // This open shares everything, so the refusal can only come from the held handle, which does
    // not share writing. CREATE_ALWAYS would empty the file, so sharing has to be settled before
    // truncation or "hello" would be lost by a call that failed.
    EXPECT_EQ(Open(u"file.txt", GENERIC_WRITE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadHost("file.txt"), "hello");
    CloseHandle(held);
}

// An open that runs out of memory fails with ERROR_NOT_ENOUGH_MEMORY and
// leaves nothing held: no descriptor, and no sharing entry that would refuse
// the file's next delete.
TEST_F(FilesHandlesTest, AnOpenThatRunsOutOfMemoryHoldsNothing) {
    // Listing the directory uses a descriptor of its own, but it does so in both counts and so
    // cancels out in the comparison at the end.
    const int descriptorsBefore =
        int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                          std::filesystem::directory_iterator()));
    // Built outside the lambda, so the allocations for this string are not among those made to
    // fail.
    const std::u16string path = Path(u"file.txt");
    faults::ForEachFailedAllocation(
        [&] {
            HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            // Fetched before CloseHandle, which might change it.
            const DWORD error = GetLastError();
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
            }
            // OPEN_ALWAYS on an existing file leaves ERROR_ALREADY_EXISTS even when it works, so
            // success is reported by the handle and not by the raw error.
            return file == INVALID_HANDLE_VALUE ? error : DWORD(ERROR_SUCCESS);
        },
        [&](DWORD error, size_t index) {
            EXPECT_TRUE(error == ERROR_SUCCESS || error == ERROR_NOT_ENOUGH_MEMORY)
                << index << ": " << error;
            // Opening with no sharing fails if the attempt before it left any conflicting entry,
            // which ties a leak to the allocation index that caused it.
            HANDLE again = Open(u"file.txt", GENERIC_READ, 0);
            EXPECT_NE(again, INVALID_HANDLE_VALUE) << "held after failing allocation " << index;
            CloseHandle(again);
        });
    EXPECT_TRUE(DeleteFileW(Path(u"file.txt").c_str()));
    EXPECT_EQ(int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                std::filesystem::directory_iterator())),
              descriptorsBefore);
}

TEST_F(FilesHandlesTest, OwnerIsSetOnlyWithTheRightToDoSo) {
    FileStat64 status;
    // Handing the file to its present owner is no real change, so this must work without root
    // rights.
    ASSERT_EQ(SetFileUnixOwner(Path(u"file.txt"), getuid(), getgid()), DWORD(ERROR_SUCCESS));
    // Another user's: the service (root) may give a file away, nobody else may.
    const DWORD given = SetFileUnixOwner(Path(u"file.txt"), 70000, 70001);
    ASSERT_EQ(StatFileW(Path(u"file.txt"), status), DWORD(ERROR_SUCCESS));
    // The expected outcome depends on who runs the tests. Without root, the refusal must also
    // leave the owner as it was.
    if (geteuid() == 0) {
        EXPECT_EQ(given, DWORD(ERROR_SUCCESS));
        EXPECT_EQ(status.uid, 70000u);
        EXPECT_EQ(status.gid, 70001u);
    } else {
        EXPECT_EQ(given, DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(status.uid, getuid());
    }
    EXPECT_EQ(SetFileUnixOwner(Path(u"missing.txt"), getuid(), getgid()),
              DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesHandlesTest, DeleteAndMoveHonourDeleteSharing) {
    WriteHost("other.txt", "other");
    // The handle shares reading but not deletion. Deleting, replacing and renaming all take the
    // name away from the open file, so all three need FILE_SHARE_DELETE from the holder.
    HANDLE held = Open(u"file.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(Path(u"file.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Neither replaced as a target nor moved away as a source.
    EXPECT_FALSE(MoveFileExW(Path(u"other.txt").c_str(), Path(u"file.txt").c_str(),
                             MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(Path(u"file.txt").c_str(), Path(u"moved.txt").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Both files keep their content, so a refused replace has not removed either side first.
    EXPECT_EQ(ReadHost("file.txt"), "hello");
    EXPECT_EQ(ReadHost("other.txt"), "other");
    CloseHandle(held);

    // The same replace now goes through while the handle is still open, because the holder shares
    // deletion.
    held = Open(u"file.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(MoveFileExW(Path(u"other.txt").c_str(), Path(u"file.txt").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
    CloseHandle(held);
    EXPECT_EQ(ReadHost("file.txt"), "other");
    EXPECT_FALSE(std::filesystem::exists(m_host / "other.txt"));
}

TEST_F(FilesHandlesTest, MoveAndDeleteErrorsTable) {
    WriteHost("other.txt", "other");
    struct Case {
        const char16_t* from;
        const char16_t* to;
        DWORD flags;
        DWORD error;
    };
    // These rows are all refusals and run in one folder without a reset. other.txt has to survive
    // each of them, as it is the source for later rows and for the successful move after the loop.
    const Case cases[] = {
        {u"other.txt", u"file.txt", 0, ERROR_ALREADY_EXISTS},
        {u"missing", u"file.txt", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"other.txt", u"folder", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
        {u"other.txt", u"readonly.txt", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
    };
    WriteHost("readonly.txt", "kept");
    // The attribute is set after the content is written, since a read-only file could refuse the
    // write.
    ASSERT_TRUE(SetFileAttributesW(Path(u"readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    for (const Case& c : cases) {
        EXPECT_FALSE(MoveFileExW(Path(c.from).c_str(), Path(c.to).c_str(), c.flags));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(ReadHost("file.txt"), "hello");
    // No flag is needed here because nothing has the target name yet.
    EXPECT_TRUE(MoveFileExW(Path(u"other.txt").c_str(), Path(u"new.txt").c_str(), 0));
    EXPECT_EQ(ReadHost("new.txt"), "other");

    EXPECT_EQ(ReadHost("readonly.txt"), "kept");
    // DeleteFileW refuses folders and read-only files with the same code, so the code alone does
    // not tell a caller which it met.
    EXPECT_FALSE(DeleteFileW(Path(u"folder").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(Path(u"readonly.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(Path(u"missing").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(DeleteFileW(Path(u"new.txt").c_str()));
    EXPECT_FALSE(std::filesystem::exists(m_host / "new.txt"));
}

TEST_F(FilesHandlesTest, TempFileNamesAreCreatedUnique) {
    WCHAR first[MAX_PATH];
    WCHAR second[MAX_PATH];
    // Number 0 asks for a name that is not taken: the file is created empty to reserve it, and the
    // nonzero number used is returned. Zero means failure.
    const UINT a = GetTempFileNameW(m_folder.c_str(), u"kxz", 0, first);
    const UINT b = GetTempFileNameW(m_folder.c_str(), u"kx", 0, second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(std::u16string(first), std::u16string(second));
    const std::filesystem::path hostA(WindowsPathToHost(first).hostPath);
    EXPECT_TRUE(std::filesystem::is_regular_file(hostA));
    EXPECT_EQ(std::filesystem::file_size(hostA), 0u);
    // The Windows path handed back has to map to a file directly inside the scratch folder.
    EXPECT_EQ(hostA.parent_path(), m_host);
    EXPECT_EQ(hostA.filename().string().substr(0, 3), "kxz");
    EXPECT_EQ(hostA.extension(), ".TMP");

    // With a number the name is only formed.
    EXPECT_EQ(GetTempFileNameW(m_folder.c_str(), u"kxlong", 0x1AB, first), 0x1ABu);
    // Only the first three characters of the prefix count, so "kxlong" gives "kxl". The number
    // follows in upper-case hex, 0x1AB as "1AB", and then ".TMP".
    EXPECT_EQ(std::u16string(first), Path(u"kxl1AB.TMP"));
    EXPECT_FALSE(std::filesystem::exists(m_host / "kxl1AB.TMP"));

    // A folder that does not exist is an error and is not created.
    EXPECT_EQ(GetTempFileNameW(Path(u"missing").c_str(), u"kx", 0, first), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesHandlesTest, AttributesStatAndTimes) {
    EXPECT_TRUE(SetFileAttributesW(Path(u"file.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    // Compared for equality and not bit by bit: a writable plain file reports exactly
    // FILE_ATTRIBUTE_NORMAL, and the read-only flag stands alone without it.
    EXPECT_EQ(GetFileAttributesW(Path(u"file.txt").c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(SetFileAttributesW(Path(u"file.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(Path(u"file.txt").c_str()), FILE_ATTRIBUTE_NORMAL);

    // Access time comes first and modification time second, in seconds since the Unix epoch. The
    // two values differ so that swapping them would show up below.
    EXPECT_EQ(SetFileUnixTimes(Path(u"file.txt"), 1000000000, 1234567890), ERROR_SUCCESS);
    FileStat64 status;
    ASSERT_EQ(StatFileW(Path(u"file.txt"), status), ERROR_SUCCESS);
    EXPECT_EQ(status.sizeBytes, 5u);
    EXPECT_EQ(status.modifyTime, 1234567890);
    EXPECT_EQ(status.accessTime, 1000000000);
    EXPECT_FALSE(status.isDirectory);
    EXPECT_EQ(status.uid, uint32_t(getuid()));
    EXPECT_EQ(status.gid, uint32_t(getgid()));
    EXPECT_TRUE(S_ISREG(status.mode));
    EXPECT_EQ(StatFileW(Path(u"missing"), status), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetFileUnixTimes(Path(u"missing"), 1, 1), ERROR_FILE_NOT_FOUND);
}

}  // namespace
