/*
 * Checks path-based file calls: attributes, long and short names, bounded reads, file identity,
 * and making and removing folders. A fixture prepares one file and one folder on the host, and
 * each test calls the platform through the matching Windows path. Some tests change the files with
 * the standard library between calls, so the calls must report what is on disk at that moment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps parallel test processes apart. Tests in one process share the
        // name and rely on running one after another, with SetUp and TearDown clearing the folder.
        m_host = std::filesystem::path(TempHostPath()) / ("files-test-" + std::to_string(getpid()));
        std::filesystem::remove_all(m_host);
        std::filesystem::create_directories(m_host / "folder");
        std::ofstream(m_host / "file.txt") << "hello";
        m_folder = HostPathToWindows(m_host.string()).windowsPath;
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override { std::filesystem::remove_all(m_host); }

    std::u16string Path(std::u16string_view name) const {
        return m_folder + u"\\" + std::u16string(name);
    }

    // The same folder twice: the host form here for preparing and checking files, the Windows form
    // in m_folder for the calls under test.
    std::filesystem::path m_host;
    std::u16string m_folder;
};

TEST_F(FilesTest, AttributesTellFilesFoldersAndAbsence) {
    EXPECT_EQ(GetFileAttributesW(Path(u"folder").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(Path(u"file.txt").c_str()), FILE_ATTRIBUTE_NORMAL);
    // Taking away the write permission on the host is enough for the file to be reported as
    // read-only.
    chmod((m_host / "file.txt").c_str(), 0444);
    EXPECT_EQ(GetFileAttributesW(Path(u"file.txt").c_str()), FILE_ATTRIBUTE_READONLY);

    // Cleared first, so the error seen next must come from the failing call.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(Path(u"missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A null path gives the failure value and must not crash.
    EXPECT_EQ(GetFileAttributesW(nullptr), INVALID_FILE_ATTRIBUTES);
    // The map keeps case: a name in another case is another name.
    EXPECT_EQ(GetFileAttributesW(Path(u"FILE.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, LongAndShortFormsAreThePathOfAnExistingFile) {
    const std::u16string path = Path(u"file.txt");
    WCHAR buffer[MAX_PATH];
    // Success returns the length without the terminator, while a buffer that is too small returns
    // the length with it. A result below the buffer size therefore means the text was written.
    EXPECT_EQ(GetLongPathNameW(path.c_str(), buffer, MAX_PATH), path.size());
    EXPECT_EQ(std::u16string(buffer), path);
    EXPECT_EQ(GetShortPathNameW(path.c_str(), buffer, MAX_PATH), path.size());
    EXPECT_EQ(std::u16string(buffer), path);
    // Too small: the size needed with the terminator.
    EXPECT_EQ(GetLongPathNameW(path.c_str(), buffer, 3), path.size() + 1);

    SetLastError(0);
    EXPECT_EQ(GetLongPathNameW(Path(u"missing").c_str(), buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, BoundedReadRefusesLargerFilesWithoutReading) {
    // Starts non-empty to show that a read replaces the old content and does not append to it.
    std::string bytes = "old";
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4. On that failure
    // the output is emptied, so a caller never sees part of the file or the previous content.
    EXPECT_EQ(ReadFileBounded(Path(u"file.txt"), 5, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, "hello");
    EXPECT_EQ(ReadFileBounded(Path(u"file.txt"), 4, bytes), ERROR_FILE_TOO_LARGE);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(ReadFileBounded(Path(u"missing"), 100, bytes), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFileBounded(Path(u"folder"), 100, bytes), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, IdentityOutlivesRenameAndEditButNotAReusedInode) {
    FileIdentity before;
    ASSERT_EQ(GetFileIdentityW(Path(u"file.txt"), before), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(before.isDirectory);
    EXPECT_EQ(before.sizeBytes, 5u);
    EXPECT_GT(before.lastWriteTime, 116444736000000000ull);

    // Renaming keeps the inode and appending " world" grows the file from 5 to 11 bytes.
    // IsSameFile must therefore depend on neither name nor size.
    std::filesystem::rename(m_host / "file.txt", m_host / "renamed.txt");
    std::ofstream(m_host / "renamed.txt", std::ios::app) << " world";
    FileIdentity after;
    ASSERT_EQ(GetFileIdentityW(Path(u"renamed.txt"), after), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(after.IsSameFile(before));
    EXPECT_EQ(after.sizeBytes, 11u);

    FileIdentity folder;
    ASSERT_EQ(GetFileIdentityW(Path(u"folder"), folder), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(folder.isDirectory);
    EXPECT_FALSE(folder.IsSameFile(after));

    // Delete and create until the file system hands the inode number out
    // again; the new file must not pass for the old one.
    bool reused = false;
    // Inode reuse is up to the file system, so the loop stops at the first repeat or after 200
    // tries.
    for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
        std::filesystem::remove(m_host / "renamed.txt");
        std::ofstream(m_host / "renamed.txt") << "other";
        FileIdentity next;
        ASSERT_EQ(GetFileIdentityW(Path(u"renamed.txt"), next), DWORD(ERROR_SUCCESS));
        // Different inodes would make the comparison pass trivially; only an equal number puts
        // IsSameFile to the test.
        if (next.inode != after.inode) {
            continue;
        }
        reused = true;
        EXPECT_FALSE(next.IsSameFile(after));
        // With equal inodes something else has to tell the files apart, so the birth stamp must
        // really be filled in.
        EXPECT_NE(next.birthStamp, 0u);
    }
    // Skips instead of passing, because without a reused number the main claim was not tested.
    if (!reused) {
        GTEST_SKIP() << "the file system gave no inode number out twice";
    }
}

TEST_F(FilesTest, IdentityOfAMissingFileIsAnError) {
    FileIdentity identity;
    // The error is both returned and left as the last error, so callers may use either.
    EXPECT_EQ(GetFileIdentityW(Path(u"missing"), identity), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, FoldersAreMadeOneLevelAtATimeAndRemovedOnlyWhenEmpty) {
    const std::u16string made = Path(u"made");
    ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr));
    EXPECT_EQ(GetFileAttributesW(made.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    // A name already in use gives the same error whether a folder or a file holds it.
    EXPECT_FALSE(CreateDirectoryW(made.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(Path(u"file.txt").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The missing parent is reported and not created along the way.
    EXPECT_FALSE(CreateDirectoryW(Path(u"missing\\deeper").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    std::ofstream(m_host / "made" / "inside.txt") << "x";
    // Removal is never recursive: the folder and the file inside it both survive the refusal.
    EXPECT_FALSE(RemoveDirectoryW(made.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(std::filesystem::exists(m_host / "made" / "inside.txt"));
    // A plain file is refused with a different code from a full folder, and it stays in place.
    EXPECT_FALSE(RemoveDirectoryW(Path(u"file.txt").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
    EXPECT_TRUE(std::filesystem::exists(m_host / "file.txt"));
    ASSERT_TRUE(DeleteFileW(Path(u"made\\inside.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(made.c_str()));
    EXPECT_EQ(GetFileAttributesW(made.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(RemoveDirectoryW(made.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
