// The tray in front of a running service, in real processes: the session host
// on a private session bus shows its status-notifier item to a watcher of the
// test's own, which chooses from the item's menu as a panel would. "Pause
// syncing" reaches the service, which holds a new file back; "Resume syncing"
// lets it go up.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/SyncHarness.h"
#include "include/EventLogReader.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "ui/host/tests/StatusNotifierWatcher.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looks again until check holds; false once the guard passes, which only a
// failing test reaches.
template <class Check>
bool WaitUntil(Check&& check) {
    const auto guard = Clock::now() + std::chrono::seconds(60);
    while (!check()) {
        if (Clock::now() > guard) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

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

class CTray {
public:
    explicit CTray(traytest::CTestWatcher& watcher) : m_watcher(watcher) {}

    bool Shown() {
        if (!WaitUntil([&] { return !m_watcher.Item().empty(); })) {
            return false;
        }
        m_item = m_watcher.Item();
        return true;
    }

    // Asks for the menu as a right click on the icon would, and chooses the
    // item once the menu holds it. The window may hand over a new menu
    // between the look and the click: then it looks again.
    bool Choose(const std::string& label) {
        Release(m_watcher.Call(m_item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "ContextMenu", g_variant_new("(ii)", 0, 0)));
        return WaitUntil([&] {
            GVariant* layout = m_watcher.Call(
                m_item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            int id = -1;
            if (layout) {
                GVariant* root = g_variant_get_child_value(layout, 1);
                id = traytest::FindItem(root, label);
                g_variant_unref(root);
                g_variant_unref(layout);
            }
            if (id < 0) {
                return false;
            }
            GVariant* clicked = m_watcher.Call(
                m_item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), true);
            const bool taken = clicked != nullptr;
            Release(clicked);
            return taken;
        });
    }

private:
    static void Release(GVariant* value) {
        if (value) {
            g_variant_unref(value);
        }
    }

    traytest::CTestWatcher& m_watcher;
    std::string m_item;
};

TEST(TrayEndToEnd, PauseAndResumeChosenInTheTrayReachTheService) {
    traytest::CTestWatcher watcher;
    e2e::CSyncRun run;
    ASSERT_TRUE(run.Start()) << run.Error() << "\n" << run.Logs();

    CTray tray(watcher);
    ASSERT_TRUE(tray.Shown()) << "the tray's item never registered\n" << run.Logs();
    ASSERT_TRUE(tray.Choose("Pause syncing"));
    ASSERT_TRUE(WaitUntil([] { return EventLogHas(u"Sync paused for all Orves"); }))
        << run.Logs();

    // The service takes the new file in and stops its transfer (its trace
    // says how the command ended); nothing reaches the server while paused.
    ASSERT_TRUE(e2e::WriteFile(run.Folder() + "/held.txt", "held back"));
    ASSERT_TRUE(WaitUntil([] { return ServiceTraceHas("held.txt answered"); })) << run.Logs();
    EXPECT_EQ(run.ServerTree().count("/held.txt"), 0u);

    ASSERT_TRUE(tray.Choose("Resume syncing"));
    e2e::Tree expected = run.ServerTree();
    expected["/held.txt"] = e2e::FileEntry("held back");
    EXPECT_TRUE(run.WaitForTrees(expected)) << run.Error() << "\n" << run.Logs();
    EXPECT_TRUE(EventLogHas(u"Sync resumed for all Orves"));
    EXPECT_TRUE(run.Stop());
}

}  // namespace
