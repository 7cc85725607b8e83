/*
 * Checks that SHChangeNotify hands each notice to the sink installed at that moment and drops it
 * when there is none.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/shellnotify/ShellNotify.h"

namespace {

TEST(ShellNotifyTest, PathNoticesReachTheInstalledSinkOnly) {
    std::vector<ShellChangeNotice> seen;
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, u"C:\\before", nullptr);
    const ShellChangeSink previous =
        SetShellChangeSink([&](const ShellChangeNotice& notice) { seen.push_back(notice); });
    EXPECT_FALSE(previous) << "no sink is installed at start";

    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, u"C:\\S\\Shared", nullptr);
    // Items of another form are never read: this pointer would not survive it.
    SHChangeNotify(SHCNE_UPDATEITEM, 0, reinterpret_cast<LPCVOID>(uintptr_t(1)),
                   reinterpret_cast<LPCVOID>(uintptr_t(1)));

    // The notice sent before the sink was installed is not delivered late. The one with flags 0
    // does arrive, with its items left empty.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].eventId, SHCNE_UPDATEITEM);
    EXPECT_EQ(seen[0].flags, SHCNF_PATHW | SHCNF_FLUSHNOWAIT);
    EXPECT_EQ(seen[0].item1, u"C:\\S\\Shared");
    EXPECT_EQ(seen[0].item2, u"");
    EXPECT_EQ(seen[1].item1, u"");

    // An empty sink uninstalls the current one. This has to happen before the test returns,
    // because the lambda refers to the local vector.
    const ShellChangeSink mine = SetShellChangeSink({});
    EXPECT_TRUE(mine) << "replacing a sink hands the old one back";
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, u"C:\\after", nullptr);
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
