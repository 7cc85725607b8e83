#include <gtest/gtest.h>

#include <set>

#include "platform/paths/PathMap.h"
#include "service/fileops/CommandCombinationTable.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/PathFilter.h"
#include "service/fileops/UniquePath.h"

namespace {

TEST(CommandCombinationTableTest, PairsAndTheirOrder) {
    const CCommandCombinationTable& table = GetCommandCombinationTable();
    EXPECT_EQ(table.GetPairCount(), 114u);
    struct Case {
        int32_t queued, incoming, action;
    } cases[] = {
        {3, 0, COMBINE_KEEP},         {0, 3, COMBINE_REPLACE}, {12, 11, COMBINE_APPEND},
        {11, 11, COMBINE_REPLACE},    {12, 12, COMBINE_KEEP},  {12, 13, COMBINE_MOVE_TARGET},
        {14, 0, COMBINE_MOVE_TARGET}, {11, 9, COMBINE_APPEND}, {12, 3, COMBINE_APPEND},
        {16, 15, COMBINE_REPLACE},    {4, 7, COMBINE_KEEP},    {20, 20, COMBINE_APPEND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.GetAction({c.queued, c.incoming}), c.action)
            << c.queued << "," << c.incoming;
    }
    for (int32_t queued = 17; queued <= 20; ++queued) {
        for (int32_t incoming = 0; incoming <= 20; ++incoming) {
            EXPECT_EQ(table.GetAction({queued, incoming}), COMBINE_APPEND);
        }
    }
}

TEST(PathFilterTest, PatternsForFilesAndFolders) {
    const CPathFilter& filter = GetPathFilter();
    struct Case {
        std::u16string path;
        bool file, folder;  // excluded as a file, as a folder
    } cases[] = {
        {u"C:\\Sync\\Report.TMP", true, false},
        {u"C:\\Sync\\Old.tmp", true, false},
        {u"C:\\Sync\\desktop.ini", true, false},
        {u"C:\\Sync\\Sub\\Thumbs.db", true, false},
        {u"C:\\Sync\\~$Budget.xlsx", true, false},
        {u"C:\\Sync\\a~$b.xlsx", false, false},
        {u"C:\\Sync\\x.partial", true, false},
        {u"C:\\Sync\\x.part", true, false},
        {u"C:\\Sync\\x.crdownload", true, false},
        {u"C:\\Sync\\.~lock.notes.odt#", true, false},
        {u"C:\\Sync\\.kx.cache", true, true},
        {u"C:\\Sync\\.kx.cache\\orve.ini", true, true},
        {u"C:\\Sync\\NUL", true, true},
        {u"C:\\Sync\\com1", true, true},
        {u"C:\\Sync\\file.LPT3", true, true},
        {u"C:\\Sync\\my.CON", true, true},
        {u"C:\\Sync\\COM10", false, false},
        {u"C:\\Sync\\xCON", false, false},
        {u"C:\\Sync\\what?.txt", true, true},
        {u"C:\\Sync\\a|b", true, true},
        {u"C:\\Sync\\quote\".txt", true, true},
        {u"C:\\Sync\\tab\there", true, true},
        // Line breaks are control characters too, however many.
        {u"C:\\Sync\\two\n\nbreaks", true, true},
        {u"C:\\Sync\\cr\rhere.txt", true, true},
        {u"C:\\Sync\\ends.", true, true},
        {u"C:\\Sync\\ends ", true, true},
        {u"C:\\Sync\\Ünïcode O'Brien.txt", false, false},
        {u"", false, false},
    };
    for (const Case& c : cases) {
        const std::string shown(c.path.begin(), c.path.end());
        EXPECT_EQ(filter.IsExcludedOrTooLong(c.path, false), c.file) << shown;
        EXPECT_EQ(filter.IsExcludedOrTooLong(c.path, true), c.folder) << shown;
    }
    // A path with a lone surrogate has no form the server can carry.
    EXPECT_TRUE(filter.IsExcludedFilePath(std::u16string(u"C:\\Sync\\") + char16_t(0xD800)));
}

TEST(PathFilterTest, LengthLimitsCountUtf16Units) {
    const CPathFilter& filter = GetPathFilter();
    auto pathOf = [](size_t length) {
        std::u16string path = u"C:\\S\\";
        path.append(length - path.size(), u'\u00e9');  // one unit each, two UTF-8 bytes
        return path;
    };
    EXPECT_FALSE(filter.IsExcludedFilePath(pathOf(259)));
    EXPECT_TRUE(filter.IsExcludedFilePath(pathOf(260)));
    EXPECT_FALSE(filter.IsExcludedFolderPath(pathOf(247)));
    EXPECT_TRUE(filter.IsExcludedFolderPath(pathOf(248)));
}

TEST(UniquePathTest, MarkerNameAndParent) {
    EXPECT_FALSE(IsUniquePath(u"C:\\Sync\\a.txt"));
    CFileFolderInfo change;
    CFileFolderInfo::ServiceItem item;
    item.set_path("C:\\Sync\\a.txt");
    change.SetServiceItem(item);
    ASSERT_EQ(MakeUniqueServerPath(change), S_OK);
    const std::u16string unique = change.GetPath();
    ASSERT_TRUE(IsUniquePath(unique));
    ASSERT_EQ(unique.size(), std::u16string(u"C:\\Sync\\a.txt").size() + 1 + 38);
    EXPECT_EQ(unique.substr(13, 2), u":{");
    ASSERT_EQ(MakeUniqueServerPath(change), S_OK);
    EXPECT_EQ(change.GetPath(), unique);  // one suffix only

    std::u16string name, parent;
    EXPECT_EQ(GetNameOfUniquePath(unique, name), S_OK);
    EXPECT_EQ(name, u"a.txt");
    EXPECT_EQ(GetParentOfUniquePath(unique, parent), S_OK);
    EXPECT_EQ(parent, u"C:\\Sync");
    EXPECT_EQ(GetNameOfUniquePath(u"C:\\Sync\\b.txt", name), S_OK);
    EXPECT_EQ(name, u"b.txt");
    EXPECT_EQ(GetNameOfUniquePath(u"C:\\Sync\\", name), E_INVALIDARG);
    EXPECT_EQ(GetNameOfUniquePath(u"relative.txt", name), E_INVALIDARG);

    // Two markers never repeat.
    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        CFileFolderInfo other;
        other.SetServiceItem(CFileFolderInfo::ServiceItem());
        ASSERT_EQ(MakeUniqueServerPath(other), S_OK);
        EXPECT_TRUE(seen.insert(other.GetPath()).second);
    }
}

// A host name holding a colon or a backslash has no Windows form: it never
// becomes a path the service sees, so a colon after the drive's is always the
// unique marker.
TEST(UniquePathTest, HostNamesWithColonOrBackslashAreSkipped) {
    for (const char* name : {"/tmp/sync/a:b.txt", "/tmp/sync/a\\b.txt"}) {
        EXPECT_EQ(HostPathToWindows(name).error, DWORD(ERROR_INVALID_NAME)) << name;
    }
    EXPECT_TRUE(HostPathToWindows("/tmp/sync/ab.txt").Ok());
}

}  // namespace
