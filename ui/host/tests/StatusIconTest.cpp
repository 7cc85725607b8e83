// The plain status icon where no status-notifier watcher exists: under a
// virtual display, an XEmbed tray (trayer) takes the icon the tray window
// shows, with its tooltip and its place on the screen; a click on the icon
// reaches the window, and a screenshot of the display is kept.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "runtime/webkit/Display.h"
#include "ui/host/StatusIcon.h"
#include "ui/host/TrayWnd.h"
#include "ui/host/tests/TrayTestSupport.h"

// Follows one icon from a tray window, through the status icon object, into a real trayer process,
// and one click back to a counting stub. The stored settings, the tray process, the started icon
// and SetTrayHost all come before the tray window is created. PumpUntil then handles messages on
// the test's thread while it waits for the other side, and the screenshot is handed to the display
// thread and waited for.
extern char** environ;

#pragma GCC visibility push(hidden)

namespace {

// trayer, the desktop's notification area, for as long as the object lives.
class CXEmbedTray {
public:
    CXEmbedTray() {
        const char* argv[] = {"trayer", "--edge", "top", "--align", "right", "--widthtype",
                              "pixel", "--width", "120", "--height", "28", "--SetDockType",
                              "false", "--transparent", "false", nullptr};
        // The child gets this process's environment, and with it the same display. posix_spawnp
        // returns an error number on failure and may leave the pid unspecified, so it is set back
        // to 0.
        if (posix_spawnp(&m_pid, "trayer", nullptr, nullptr, const_cast<char**>(argv),
                         environ) != 0) {
            m_pid = 0;
        }
    }
    ~CXEmbedTray() {
        // A pid of 0 must never reach kill, which would then signal this whole process group.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Reaps the child, so no zombie remains and trayer is gone when the destructor
            // returns.
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Tells only that the process was spawned; whether the tray is ready shows later, when it
    // takes the icon.
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = 0;
};

// Counts OpenPath, the action the test's click is expected to cause. The other actions do nothing
// and report success or an empty text, except GetRecentFiles, which fails and so supplies no list.
class CClicks final : public ITrayActions {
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

// Handles this thread's messages until done holds; false once the guard
// passes, which only a failing test reaches.
template <class Done>
bool PumpUntil(Done&& done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MSG msg;
    // The condition is tested before any message is handled, so one that already holds returns
    // true at once.
    while (!done()) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (std::chrono::steady_clock::now() > guard) {
            return false;
        }
        // Wakes for a new message or after 20 ms, so a change made by another thread without a
        // message is still noticed soon.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

// The whole virtual screen as a PNG, written on the display thread.
bool ScreenshotTo(const std::string& path) {
    // The posted work refers to these locals, so the function must not return before finished is
    // set.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool written = false;
    vxweb::Display::Get()->Post([&] {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        // GDK may give no image; written then stays false and the caller sees a failure.
        if (shot) {
            written = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
            g_object_unref(shot);
        }
        // Notifying with the lock held keeps the waiter from returning, and destroying the
        // condition variable, while notify_all still uses it.
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    // Testing the flag covers both a spurious wake-up and work that finished before the wait
    // began.
    done.wait(guard, [&] { return finished; });
    return written;
}

TEST(StatusIconTest, XEmbedTrayShowsTheIconWithItsTooltipAndPlace) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    teststate::CRealRuntimeManager manager;
    testruntime::CScope runtimeFolder;
    ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                         NS_TARVO_UTILS::kNetworkStateValue, 1, false),
              S_OK);
    std::u16string sid;
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), u"acct").SetUserNameAndLoginState(u"Ann", true), S_OK);
    // One vault is stored for the signed-in account before the tray window exists, so its settings
    // are there from the start.
    CVaultRecord record;
    record.VaultName = u"Docs";
    record.SyncFolderPath = u"C:\\sync\\Docs";
    record.BindState = 1;
    record.DesktopSyncState = 1;
    ASSERT_EQ(CVaultSettings(sid.c_str(), u"acct", u"v1").StoreNew(record), S_OK);
    // No watcher on this bus: the plain icon is the one to use.
    EXPECT_FALSE(HasStatusNotifierWatcher());
    CXEmbedTray trayer;
    ASSERT_TRUE(trayer.Started()) << "trayer is not installed";

    CStatusIcon icon;
    ASSERT_TRUE(icon.Start());
    // The host is set while no tray window exists, and cleared after the block has destroyed the
    // window but before icon goes out of scope.
    SetTrayHost(&icon);
    traytest::CTaskbarWindow taskbar;
    CClicks clicks;
    {
        CTrayWnd tray;
        ASSERT_EQ(tray.Initialize(), VOR_S_OK);
        tray.SetActions(&clicks);
        ASSERT_NE(tray.Create(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return icon.IsIconShown(nullptr, 0); }))
            << "the notification area never took the icon";
        EXPECT_EQ(icon.Tooltip(), u"Tolvak Orve - connecting");
        RECT place{};
        ASSERT_TRUE(icon.GetIconRect(nullptr, 0, place));
        // Only a non-empty size is required, since the position is up to trayer.
        EXPECT_GT(place.right - place.left, 0);
        EXPECT_GT(place.bottom - place.top, 0);

        const std::string folder = VX_SCREENSHOT_DIR;
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(ScreenshotTo(folder + "/tray-statusicon.png"));

        icon.ClickForTest(false);
        EXPECT_TRUE(PumpUntil([&] { return clicks.opened > 0; }));
        // PumpUntil stops at the first count above zero; this also rules out one click having
        // opened the path twice by then.
        EXPECT_EQ(clicks.opened, 1);
    }
    SetTrayHost(nullptr);
}

}  // namespace

#pragma GCC visibility pop
