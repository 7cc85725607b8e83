// The tray's status-notifier item on a private session bus, seen by a
// watcher of the test's own: the item registers, its tooltip is the tray
// window's, activating it reaches the window, and choosing "Pause syncing"
// from its menu over D-Bus writes the pause setting the service follows.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "runtime/webkit/Display.h"
#include "ui/host/StatusNotifierItem.h"
#include "ui/host/TrayWnd.h"
#include "ui/host/tests/StatusNotifierWatcher.h"
#include "ui/host/tests/TrayTestSupport.h"

#pragma GCC visibility push(hidden)

namespace {

using traytest::CTestWatcher;
using traytest::FindItem;

class CNoActions final : public ITrayActions {
public:
    bool OpenPath(const std::u16string&) override {
        ++opened;
        return true;
    }
    bool OpenUrl(const std::u16string&) override { return true; }
    bool ShowInFolder(const std::u16string&) override { return true; }
    HRESULT ShowMainWindow(IVorDataObject*) override { return S_OK; }
    void ReportUIAction(int32_t) override {}
    HRESULT LaunchErrorTool() override { return S_OK; }
    std::u16string GetServiceTicket(const std::u16string&) override { return {}; }
    HRESULT GetRecentFiles(DWORD, vxLib::CVorPtr<IVorIndexValueCollection>&) override {
        return E_FAIL;
    }
    int opened = 0;
};

// Handles this thread's messages until done holds.
template <class Done>
void PumpUntil(Done&& done) {
    MSG msg;
    while (!done() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Web views belong to the display thread alone; a thread that ran the same
// loop beside it would run their work too, and the engine aborts when the
// work moves from one thread to the other.
TEST(StatusNotifierItemTest, WorkForTheDisplayRunsOnTheDisplayThreadWhileTheItemRuns) {
    CStatusNotifierItem item;
    ASSERT_TRUE(item.Start());
    vxweb::Display* display = vxweb::Display::Get();
    if (!display) {
        GTEST_SKIP() << "no display";
    }
    // The item's own work goes through the loop too.
    item.TrackMenu(nullptr, CTrayMenu{});
    std::mutex lock;
    std::condition_variable done;
    int ran = 0;
    int elsewhere = 0;
    constexpr int kJobs = 50;
    for (int i = 0; i < kJobs; ++i) {
        display->Post([&] {
            std::lock_guard<std::mutex> guard(lock);
            ++ran;
            elsewhere += display->OnThread() ? 0 : 1;
            done.notify_all();
        });
    }
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return ran == kJobs; }));
    EXPECT_EQ(elsewhere, 0);
}

TEST(StatusNotifierItemTest, PanelSeesTooltipMenuAndActivation) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    teststate::CRealRuntimeManager manager;
    testruntime::CScope runtimeFolder;
    std::u16string sid;
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    CSettingsAccess access;
    ASSERT_EQ(access.SetDword(NS_TARVO_UTILS::kNetworkStateKey, NS_TARVO_UTILS::kNetworkStateValue,
                              1, false),
              S_OK);
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), u"acct").SetUserNameAndLoginState(u"Ann", true), S_OK);
    CVaultRecord record;
    record.VaultName = u"Docs";
    record.SyncFolderPath = u"C:\\sync\\Docs";
    record.BindState = 1;
    record.DesktopSyncState = 1;
    ASSERT_EQ(CVaultSettings(sid.c_str(), u"acct", u"v1").StoreNew(record), S_OK);

    CTestWatcher watcher;
    CStatusNotifierItem item;
    ASSERT_TRUE(item.Start());
    SetTrayHost(&item);
    traytest::CTaskbarWindow taskbar;
    CNoActions actions;
    {
        CTrayWnd tray;
        ASSERT_EQ(tray.Initialize(), VOR_S_OK);
        tray.SetActions(&actions);
        ASSERT_NE(tray.Create(), nullptr);
        // The window shows its icon on its first timer tick; the item then
        // registers and asks the window for its menu.
        PumpUntil([&] { return !watcher.Item().empty(); });
        EXPECT_EQ(watcher.Item(), item.BusName());

        GVariant* tip = watcher.Call(item.BusName(), "/StatusNotifierItem",
                                     "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
        ASSERT_NE(tip, nullptr);
        GVariant* value = nullptr;
        g_variant_get(tip, "(v)", &value);
        const gchar* title = nullptr;
        g_variant_get_child(value, 2, "&s", &title);
        EXPECT_STREQ(title, "Tolvak Orve - connecting");
        g_variant_unref(value);
        g_variant_unref(tip);

        // The menu the panel shows is the tray window's.
        int pause = -1;
        PumpUntil([&] {
            GVariant* layout = watcher.Call(
                item.BusName(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            if (layout) {
                GVariant* root = g_variant_get_child_value(layout, 1);
                pause = FindItem(root, "Pause syncing");
                g_variant_unref(root);
                g_variant_unref(layout);
            }
            return pause >= 0;
        });
        GVariant* clicked = watcher.Call(
            item.BusName(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", pause, "clicked", g_variant_new_int32(0), 0u));
        if (clicked) {
            g_variant_unref(clicked);
        }
        DWORD paused = 0;
        PumpUntil([&] {
            access.GetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue, paused);
            return paused == 1;
        });
        EXPECT_EQ(tray.GetState(), 6u);

        GVariant* activated = watcher.Call(item.BusName(), "/StatusNotifierItem",
                                           "org.kde.StatusNotifierItem", "Activate",
                                           g_variant_new("(ii)", 0, 0));
        if (activated) {
            g_variant_unref(activated);
        }
        PumpUntil([&] { return actions.opened > 0; });
        EXPECT_EQ(actions.opened, 1);
    }
    SetTrayHost(nullptr);
}

}  // namespace

#pragma GCC visibility pop
