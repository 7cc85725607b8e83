/*
 * Checks the file wrapper on real files in a temporary directory, and the Windows level query
 * against configured OS versions. The file fixture prepares data through the host's file system
 * and opens it through vxLib::CFile by its translated Windows path, so each side can verify the
 * other. The level test replaces the process-wide OS record for a while, clears the caches after
 * each change and puts the saved record back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error/LastError.h"
#include "platform/os/OsInfo.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "vxlib/Runtime/vxFile.h"
#include "vxlib/Source/vxOSInfo.h"

namespace {

class RuntimeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a directory named after itself, so tests of this fixture do not disturb
        // each other's files.
        m_host = std::filesystem::path(TempHostPath()) /
                 ("runtime-file-test-" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left, since TearDown did not run then.
        std::filesystem::remove_all(m_host);
        std::filesystem::create_directories(m_host);
        // Each digit equals its own offset, which makes the expected reads easy to follow. The
        // temporary stream closes at the end of the statement, so all ten bytes are written before
        // a test opens the file.
        std::ofstream(m_host / "data.bin", std::ios::binary) << "0123456789";
        m_path = HostPathToWindows((m_host / "data.bin").string()).windowsPath;
    }
    void TearDown() override { std::filesystem::remove_all(m_host); }

    std::filesystem::path m_host;
    std::u16string m_path;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST_F(RuntimeFileTest, ReadsExactlyAtOffsetsAndKeepsThePosition) {
    vxLib::CFile file;
    ASSERT_TRUE(file.Open(m_path.c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.IsUsable());
    uint64_t size = 0;
    ASSERT_TRUE(file.GetSize(size));
    EXPECT_EQ(size, 10u);

    char buffer[8] = {};
    ASSERT_TRUE(file.ReadAt(6, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // ReadAt leaves the position behind the bytes it read: 6 + 4 = 10 here, and 0 + 3 = 3 after
    // the next call.
    EXPECT_EQ(file.GetPosition(), 10u);
    ASSERT_TRUE(file.ReadAt(0, buffer, 3));
    EXPECT_EQ(file.GetPosition(), 3u);
    // Past the end: never a short read taken for a whole one.
    EXPECT_FALSE(file.ReadAt(8, buffer, 4));
    // Four bytes from offset 8 would end at 12, but the file has 10. The two bytes that exist do
    // not count as success.
    EXPECT_EQ(file.GetLastError(), ERROR_HANDLE_EOF);

    DWORD got = 0;
    ASSERT_TRUE(file.Seek(9));
    // Plain Read does allow a short result: from offset 9 it gets 1 byte of the 8 asked for. At
    // the end it succeeds with 0 and no error, so a reading loop must stop on the count, not on
    // failure.
    ASSERT_TRUE(file.Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 1u);
    ASSERT_TRUE(file.Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(file.GetLastError(), ERROR_SUCCESS);
    // A read-only file object writes nothing.
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_EQ(file.GetLastError(), ERROR_ACCESS_DENIED);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.IsUsable());
}

TEST_F(RuntimeFileTest, WritesAndReportsOpenFailures) {
    const std::u16string created = m_path + u".new";
    {
        vxLib::CFile file;
        ASSERT_TRUE(file.Open(created.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS));
        EXPECT_TRUE(file.Write("abc", 3));
        EXPECT_TRUE(file.Write("de", 2));
        // Writes continue from the current position, 3 + 2 = 5, so the second does not overwrite
        // the first.
        EXPECT_EQ(file.GetPosition(), 5u);
        EXPECT_TRUE(file.Flush());
    }  // closed by the destructor
    // Read back through the host path, independent of the class under test, and only after the
    // writer is closed.
    std::ifstream in(m_host / "data.bin.new", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "abcde");

    vxLib::CFile missing;
    EXPECT_FALSE(
        missing.Open((m_path + u".missing").c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING));
    EXPECT_EQ(missing.GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.IsOpen());

    vxLib::CFile locker;
    // Share mode 0 locks out later opens while this object lives. The reader is refused although
    // it offers all sharing, because the sharing of the earlier open counts too.
    ASSERT_TRUE(locker.Open(m_path.c_str(), GENERIC_READ, 0, OPEN_EXISTING));
    vxLib::CFile reader;
    EXPECT_FALSE(reader.Open(m_path.c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING));
    EXPECT_EQ(reader.GetLastError(), ERROR_SHARING_VIOLATION);
}

TEST(RuntimeWindowsLevel, FollowsTheConfiguredVersion) {
    struct Case {
        DWORD major, minor;
        bool level0, level1, level2;
    };
    const Case cases[] = {
        {5, 1, true, false, false},  // XP
        {6, 0, true, true, false},   // Vista
        {6, 1, true, true, true},    // 7
        {10, 0, true, true, true},
    };
    // The record is shared by the whole process, so it is saved here and restored after the loop.
    const vxplat::COsRecord saved = vxplat::OsRecord();
    for (const Case& c : cases) {
        // Starting from the saved record changes the version alone and keeps its other fields.
        vxplat::COsRecord record = saved;
        record.majorVersion = c.major;
        record.minorVersion = c.minor;
        vxplat::SetOsRecord(record);
        // Without this, an answer cached for an earlier row could be returned for the new version.
        vxLib::testing::ResetOsInfoCaches();
        EXPECT_EQ(vxLib::IsWindowsAtLeast(0), c.level0) << c.major << "." << c.minor;
        EXPECT_EQ(vxLib::IsWindowsAtLeast(1), c.level1) << c.major << "." << c.minor;
        EXPECT_EQ(vxLib::IsWindowsAtLeast(2), c.level2) << c.major << "." << c.minor;
        // A level outside the known ones is answered with false, even on the newest version in the
        // table.
        EXPECT_FALSE(vxLib::IsWindowsAtLeast(99));
    }
    vxplat::SetOsRecord(saved);
    // The caches still reflect the last row, 10.0, and are cleared so that later tests see the
    // restored record.
    vxLib::testing::ResetOsInfoCaches();
}

}  // namespace
