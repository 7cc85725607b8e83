#include <gtest/gtest.h>

#include "platform/clock/Clock.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/FolderUtil.h"

namespace {

TEST(FolderUtilTest, OwnChangeHoldsForTwoSecondsAfterItsLastNote) {
    vxplat::CTestClock clock;
    CFolderUtil util;
    util.AddOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt");
    clock.Advance(1900);
    EXPECT_TRUE(util.IsOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt"));
    // Noted again when the change is complete: a late report is still the service's own.
    util.AddOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt");
    clock.Advance(1900);
    EXPECT_TRUE(util.IsOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt"));
    clock.Advance(200);
    EXPECT_FALSE(util.IsOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt"));
    EXPECT_EQ(util.GetCount(), 0u) << "an expired entry is erased when asked about";
}

TEST(FolderUtilTest, OwnChangeMatchesKindAndBothPathsExactly) {
    vxplat::CTestClock clock;
    CFolderUtil util;
    util.AddOwnChange(CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new");
    struct Case {
        int32_t kind;
        const char16_t* path;
        const char16_t* second;
        bool own;
    } const cases[] = {
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new", true},
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\new", u"C:\\S\\old", false},
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\OLD", u"C:\\S\\new", false},
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"", false},
        {CMD_SERVER_FOLDER_RENAME, u"C:\\S\\old", u"C:\\S\\new", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util.IsOwnChange(c.kind, c.path, c.second), c.own)
            << c.kind << " " << std::u16string(c.path).size();
    }
    util.RemoveOwnChange(CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new");
    EXPECT_FALSE(util.IsOwnChange(CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new"));
}

TEST(FolderUtilTest, SweepErasesOnlyExpiredEntries) {
    vxplat::CTestClock clock;
    CFolderUtil util;
    for (int i = 0; i < 100; ++i) {
        util.AddOwnChange(CMD_SERVER_FILE_DELETE, u"C:\\S\\" +
                                                      std::u16string(1, char16_t(u'a' + i % 26)) +
                                                      std::u16string(i / 26 + 1, u'x'));
    }
    clock.Advance(1500);
    util.AddOwnChange(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\late");
    EXPECT_EQ(util.SweepExpired(), 0u);
    clock.Advance(600);
    EXPECT_EQ(util.SweepExpired(), 100u);
    EXPECT_EQ(util.GetCount(), 1u);
    EXPECT_TRUE(util.IsOwnChange(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\late"));
}

}  // namespace
