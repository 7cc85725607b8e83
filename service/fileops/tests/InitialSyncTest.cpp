/*
 * Checks how a scan turns full Windows paths into keys relative to its sync folder, and how it
 * walks a real temporary folder into a map of nodes under such keys. The first test works on path
 * text alone; the second writes a small tree, scans it and reads sizes, hashes and parent links
 * back from the map.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "service/fileops/tests/BaseScan.h"

namespace {

using fileopstest::BaseScan;

// The prefix matches without regard to case but only up to a whole folder name, so C:\Syncing
// stays outside C:\Sync. A path outside keeps its full text behind a leading backslash, and an
// empty path stays empty even when a trailing one is asked for.
TEST(InitialSyncTest, PathsBecomeRelativeOnlyBelowTheSyncFolder) {
    const BaseScan scan(u"C:\\Sync");
    EXPECT_EQ(scan.GetSyncFolder(), u"C:\\Sync\\");
    struct Case {
        const char16_t* path;
        bool trailing;
        const char16_t* normalized;
    } const cases[] = {
        {u"C:\\Sync", false, u"\\"},
        {u"C:\\Sync\\", true, u"\\"},
        {u"C:\\Sync\\x.txt", false, u"\\x.txt"},
        {u"C:\\Sync\\a/b", false, u"\\a\\b"},
        {u"C:\\Sync\\a/b", true, u"\\a\\b\\"},
        {u"c:\\sync\\A\\b.txt", false, u"\\A\\b.txt"},
        // The sync folder's text elsewhere in a path is not cut out.
        {u"D:\\Copy of C:\\Sync\\x", false, u"\\D:\\Copy of C:\\Sync\\x"},
        {u"C:\\Syncing\\x", false, u"\\C:\\Syncing\\x"},
        {u"", true, u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan.NormalizePath(c.path, c.trailing), std::u16string(c.normalized))
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    }
}

TEST(InitialSyncTest, TheLocalTreeHoldsEveryFileHashedAndLeavesExcludedFoldersOut) {
    const std::filesystem::path host =
        std::filesystem::path(TempHostPath()) / ("initial-sync-" + std::to_string(getpid()));
    std::filesystem::remove_all(host);
    std::filesystem::create_directories(host / "a" / "b");
    std::filesystem::create_directories(host / ".kx.cache");
    std::ofstream(host / "x.txt") << "abc";
    std::ofstream(host / "a" / "b" / "y.txt") << "";
    std::ofstream(host / ".kx.cache" / "state") << "not hashed";
    const std::u16string sync = HostPathToWindows(host.string()).windowsPath;

    BaseScan scan(sync);
    SyncNodeMap nodes;
    scan.BuildLocalTree(sync, u"\\", nullptr, nodes);
    std::vector<std::u16string> keys;
    for (const auto& [key, node] : nodes) {
        keys.push_back(key);
    }
    // Folder keys end in a backslash and file keys do not; the comparison also fixes the map's
    // order.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"\\", u"\\a\\", u"\\a\\b\\", u"\\a\\b\\y.txt",
                                                 u"\\x.txt"}));
    const auto& file = nodes.at(u"\\x.txt");
    EXPECT_EQ(file->Size, 3u);
    // Just the last 64 characters, the hex SHA-256 of "abc", are compared, so text in front of
    // them does not matter.
    EXPECT_EQ(file->Hash.substr(file->Hash.size() - 64),
              u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(file->FullPath, sync + u"\\x.txt");
    EXPECT_EQ(scan.GetLocalRoot()->Children.size(), 1u) << "the files directly inside";
    EXPECT_EQ(nodes.at(u"\\a\\b\\")->ParentRelativePath, u"\\a\\");
    std::filesystem::remove_all(host);
}

}  // namespace
