// The tray in front of a running service, in real processes: the session host
// on a private session bus shows its status-notifier item to a watcher of the
// test's own, which chooses from the item's menu as a panel would. "Pause
// syncing" reaches the service, which holds a new file back; "Resume syncing"
// lets it go up.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/SyncHarness.h"
#include "e2e/TrayMenu.h"
#include "include/EventLogReader.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

// Whether the service's event log holds a record whose text contains part.
bool EventLogHas(const std::u16string& part) {
    vxLib::CVorPtr<CEventLogReader> reader;
    if (FAILED(CreateModuleObject(&reader)) || !reader) {
        return false;
    }
    std::vector<EventLogEntry> entries;
    reader->ReadRecords(entries, true);
    for (const EventLogEntry& entry : entries) {
        if (entry.message.find(part) != std::u16string::npos) {
            return true;
        }
    }
    return false;
}

bool ServiceTraceHas(const std::string& part) {
    std::ifstream trace(vxlayouttest::TestRoot() + "/service.trace");
    for (std::string line; std::getline(trace, line);) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(TrayEndToEnd, PauseAndResumeChosenInTheTrayReachTheService) {
    traytest::CTestWatcher watcher;
    e2e::CSyncRun run;
    ASSERT_TRUE(run.Start()) << run.Error() << "\n" << run.Logs();

    e2e::CTrayMenu tray(watcher);
    ASSERT_TRUE(tray.Shown()) << "the tray's item never registered\n" << run.Logs();
    ASSERT_TRUE(tray.Choose("Pause syncing"));
    ASSERT_TRUE(e2e::WaitUntil([] { return EventLogHas(u"Sync paused for all Orves"); }))
        << run.Logs();

    // The service takes the new file in and stops its transfer (its trace
    // says how the command ended); nothing reaches the server while paused.
    ASSERT_TRUE(e2e::WriteFile(run.Folder() + "/held.txt", "held back"));
    ASSERT_TRUE(e2e::WaitUntil([] { return ServiceTraceHas("held.txt answered"); })) << run.Logs();
    EXPECT_EQ(run.ServerTree().count("/held.txt"), 0u);

    ASSERT_TRUE(tray.Choose("Resume syncing"));
    e2e::Tree expected = run.ServerTree();
    expected["/held.txt"] = e2e::FileEntry("held back");
    EXPECT_TRUE(run.WaitForTrees(expected)) << run.Error() << "\n" << run.Logs();
    EXPECT_TRUE(EventLogHas(u"Sync resumed for all Orves"));
    EXPECT_TRUE(run.Stop());
}

}  // namespace
