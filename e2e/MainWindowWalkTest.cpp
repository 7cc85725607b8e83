// The main window on the web view against a running service, each step
// leaving a picture in the build's screenshot folder. First with this process
// as the session, showing the window itself: the account the service signed
// in and its vault are listed, the keyboard walks the controls in the order
// of the layout and reaches the window's own keys, a folder left out in the
// selective-sync tree leaves the disk, the proxy fields are saved. Then as a
// user meets it, in the session host, chosen from the tray's menu and driven
// from the keyboard: an alert for a finished download, the sync folder moved,
// and a problem report that reaches the testbed. Run by the "gui" test on a
// virtual display; skipped without a display or without xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include "e2e/SyncHarness.h"
#include "e2e/TrayMenu.h"
#include "include/ProxySettings.h"
#include "include/SessionModule.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/VorHTMLLoader.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/messages/Messages.h"
#include "platform/paths/PathMap.h"
#include "platform/tests/support/RunCommand.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/MessageUI.h"
#include "ui/windows/UIDialogs.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/tests/DisplayTestSupport.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

namespace fs = std::filesystem;
using vxLib::CVorPtr;

using displaytest::RunXdotool;


std::string Narrow(BSTR text) {
    std::string out = text ? Utf16ToUtf8(text).value_or("?") : std::string();
    SysFreeString(text);
    return out;
}

class MainWindowWalk : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = displaytest::WhyNoDisplay(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(m_run.Start()) << m_run.Error() << "\n" << m_run.Logs();
        setenv("VX_HTML_BACKEND", "webview", 1);
        SetUIMessageBoxHandler(&Decline, &m_asked);
    }
    // The restart question is recorded and declined (the display's own
    // dialog is answered from the keyboard in the dialogs' test).
    static int Decline(void* context, HWND, const std::u16string& text, const std::u16string&,
                       UINT) {
        static_cast<std::u16string*>(context)->assign(text);
        return IDCANCEL;
    }
    void TearDown() override {
        SetUIMessageBoxHandler(nullptr, nullptr);
        if (m_window && IsWindow(m_window)) {
            DestroyWindow(m_window);
        }
        if (m_ui) {
            m_ui->Release();
        }
        unsetenv("VX_HTML_BACKEND");
    }

    std::string Text(const WCHAR* id) { return Text(m_ui->RootElement(), id); }
    static std::string Text(IVorHtmlElement* root, const WCHAR* id) {
        CVorPtr<IVorHtmlElement> element;
        BSTR text = nullptr;
        if (!root || root->FindById(id, &element) != S_OK || !element ||
            FAILED(element->GetText(&text))) {
            return {};
        }
        return Narrow(text);
    }
    // The selective-sync tree's items, name and id, in the order they stand.
    std::vector<std::pair<std::string, std::u16string>> TreeItems() {
        std::vector<std::pair<std::string, std::u16string>> found;
        CVorPtr<IVorIndexValueCollection> items;
        if (!m_ui->RootElement() ||
            m_ui->RootElement()->SelectAll(u"#selectiveSyncTree [role=treeitem]", &items) != S_OK ||
            !items) {
            return found;
        }
        for (DWORD i = 0; i < items->GetCount(); ++i) {
            CVorPtr<IVorBase> entry;
            CVorPtr<IVorHtmlElement> item;
            BSTR text = nullptr;
            BSTR id = nullptr;
            if (items->GetObject(i, &entry) && vxLib::QueryInto(entry.Get(), IID_IVorBase, item) &&
                SUCCEEDED(item->GetText(&text)) && item->GetAttribute(u"id", &id) == S_OK) {
                found.emplace_back(Narrow(text), id ? id : u"");
            }
            SysFreeString(id);
        }
        return found;
    }
    // The page's keyboard focus is not visible to the window, so the walk
    // counts its Tabs along the layout and checks what each step changed.
    void Tabs(int count, const char* key = "Tab") {
        std::vector<std::string> keys(size_t(count), key);
        Keys(keys);
    }
    // The element's state bits; none when it cannot be read.
    UINT State(const WCHAR* id) {
        CVorPtr<IVorHtmlElement> element;
        UINT state = 0;
        if (!m_ui->RootElement() || m_ui->RootElement()->FindById(id, &element) != S_OK ||
            !element || FAILED(element->GetState(&state))) {
            return 0;
        }
        return state;
    }
    void Type(const std::string& text) {
        EXPECT_EQ(RunXdotool({"type", "--delay", "50", text}), 0);
    }
    void Screenshot(const char* name) {
        fs::create_directories(VX_SCREENSHOT_DIR);
        const std::string path = std::string(VX_SCREENSHOT_DIR) + "/" + name + ".png";
        EXPECT_EQ(m_test->SaveSnapshot(m_window, Utf8ToUtf16(path)->c_str()), S_OK) << name;
    }
    // Presses keys in the window, as the keyboard does, and lets the page
    // answer.
    void Keys(std::vector<std::string> keys) {
        std::vector<std::string> args{"key", "--delay", "150"};
        args.insert(args.end(), keys.begin(), keys.end());
        EXPECT_EQ(RunXdotool(args), 0);
    }

    e2e::CSyncRun m_run;
    teststate::CRealRuntimeManager m_manager;
    // The build's pages and modules stand for the installation's; the runtime
    // reads the installation's object registrations from the service's store.
    teststate::CTokenHookScope m_tokens{BuildOutputFolders};
    testruntime::CScope m_runtimeFolder;
    NS_TARVO::CMainUI* m_ui = nullptr;
    HWND m_window = nullptr;
    CVorPtr<IVorHtmlEngineTest> m_test;
    std::u16string m_asked;
};

TEST_F(MainWindowWalk, TheAccountAndItsVaultAreListedAndTheKeyboardWalksTheWindow) {
    CVorPtr<IVorHtmlEngine> engine;
    ASSERT_EQ(CreateHtmlEngine(GetVxModuleObject(), &engine), VOR_S_OK);
    ASSERT_TRUE(SUCCEEDED(
        engine->QueryInterface(IID_IVorHtmlEngineTest, reinterpret_cast<void**>(&m_test))));
    ASSERT_EQ(m_test->GetBackEnd(), UINT(VorHtmlBackEndWebView));

    // The sync-state provider this session creates by id: the build's.
    const std::u16string provider =
        HostPathToWindows(std::string(VX_BIN_DIR) + "/Panefeed.dll").windowsPath;
    ASSERT_TRUE(SUCCEEDED(CSettingsAccess().SetString(
        u"VxClient\\OBJID\\{90280A57-DD3B-461A-B136-FF7367F49995}", u"InProc32", provider,
        false)));

    // Opened on the accounts panel, as the tray's "Settings" opens it.
    CVorPtr<IVorDataObject> launch;
    launch.Attach(vxLib::CreateKeyValueCollection());
    launch->SetUInt32(NS_TARVO::kLaunchPanel, 2);
    ASSERT_EQ(CreateModuleObject(&m_ui), VOR_S_OK);
    ASSERT_EQ(m_ui->Show(nullptr, launch, &m_window), S_OK);
    // A folder of the vault the service has synced, for the selective-sync
    // tree.
    ASSERT_TRUE(e2e::WriteFile(m_run.Folder() + "/Projects/plan.txt", "plan"));
    ASSERT_TRUE(e2e::WriteFile(m_run.Folder() + "/Photos/cat.txt", "cat"));
    ASSERT_TRUE(m_run.WaitUntilSame([](const e2e::Tree& tree) {
        return tree.count("/Projects/plan.txt") == 1 && tree.count("/Photos/cat.txt") == 1;
    })) << m_run.Error();
    const std::string folder = fs::path(m_run.Folder()).filename().string();
    ASSERT_TRUE(windowtest::PumpUntil([&] { return Text(u"accountList").find(folder) != std::string::npos; }))
        << "listed: " << Text(u"accountList");
    EXPECT_NE(Text(u"accountList").find(m_run.Folder()), std::string::npos)
        << "the vault's folder as the user finds it on disk: " << Text(u"accountList");
    Screenshot("main-accounts");

    // The keyboard: the page starts on its first control, the first tab;
    // Tab walks the tabs in the order they stand, Enter opens the one reached.
    ASSERT_EQ(RunXdotool({"search", "--sync", "--all", "--onlyvisible", "--pid",
                          std::to_string(getpid()), "--name", ".*", "windowfocus", "--sync"}),
              0);
    std::vector<std::string> lines;
    SetTraceCapture([&lines](std::string_view line) { lines.emplace_back(line); });
    Keys({"Tab", "Tab", "Tab", "Return"});
    EXPECT_TRUE(windowtest::PumpUntil([&] { return m_ui->GetCurrentTab() == 4; }))
        << "three Tabs from Notifications and Enter did not open About: tab "
        << m_ui->GetCurrentTab();
    Screenshot("main-about");
    // Ctrl+L there asks for the log viewer (a process of root starts none,
    // and says so).
    Keys({"ctrl+l"});
    const bool asked = windowtest::PumpUntil([&] {
        for (const std::string& line : lines) {
            if (line.find("no program is started") != std::string::npos) {
                return true;
            }
        }
        return false;
    });
    SetTraceCapture(nullptr);
    EXPECT_TRUE(asked) << "Ctrl+L did not reach the window";

    // Back one tab and Enter: the folders of the vault, as the service
    // knows them, in the selective-sync tree.
    Keys({"shift+Tab", "Return"});
    EXPECT_TRUE(windowtest::PumpUntil([&] { return m_ui->GetCurrentTab() == 3; }));
    EXPECT_TRUE(windowtest::PumpUntil(
        [&] { return Text(u"selectiveSyncTree").find("Projects") != std::string::npos; }))
        << "tree: " << Text(u"selectiveSyncTree");
    Screenshot("main-selective-sync");

    // Space takes the box off the folder reached with Tab; Enter on Apply
    // leaves it out: the folder leaves the disk, the other stays. From the
    // third tab, Tab goes to the fourth, then down the tree to Apply.
    const auto items = TreeItems();
    const auto at = std::find_if(items.begin(), items.end(),
                                 [](const auto& item) { return item.first == "Projects"; });
    ASSERT_NE(at, items.end()) << "tree: " << Text(u"selectiveSyncTree");
    const int index = int(at - items.begin());
    const std::u16string projects = at->second;
    ASSERT_EQ(State(projects.c_str()) & VOR_STATE_CHECKED, VOR_STATE_CHECKED)
        << "synced folders start checked";
    Tabs(2 + index);
    Keys({"space"});
    EXPECT_TRUE(windowtest::PumpUntil([&] { return (State(projects.c_str()) & VOR_STATE_CHECKED) == 0; }))
        << "Space did not take the box off";
    Screenshot("main-selective-sync-unchecked");
    Tabs(int(items.size()) - index);
    Keys({"Return"});
    const fs::path excluded = fs::path(m_run.Folder()) / "Projects";
    EXPECT_TRUE(windowtest::PumpUntil([&] { return !fs::exists(excluded / "plan.txt"); }))
        << excluded << " is still on the disk\n" << m_run.Logs();
    EXPECT_TRUE(fs::exists(fs::path(m_run.Folder()) / "Photos/cat.txt"))
        << "a folder left checked was excluded too";
    Screenshot("main-selective-sync-applied");

    // The proxy: back from Apply over the tree and the tabs to the first,
    // then down its panel to the manual proxy, switched on with Space, its
    // fields typed in, saved with Enter; the restart the window offers is
    // declined.
    Tabs(int(items.size()) + 4, "shift+Tab");
    Keys({"Return"});
    ASSERT_TRUE(windowtest::PumpUntil([&] { return m_ui->GetCurrentTab() == 1; }))
        << "tab " << m_ui->GetCurrentTab();
    // The other tabs, two notice boxes, the script box (its address is off).
    Tabs(7);
    Keys({"space"});
    ASSERT_TRUE(windowtest::PumpUntil([&] { return (State(u"manual_proxy_port") & VOR_STATE_DISABLED) == 0; }))
        << "the proxy fields stayed disabled";
    Tabs(1);
    Type("proxy.example.com");
    Tabs(1);
    Type("3128");
    // Past the box of the proxy's user name, whose fields are off.
    Tabs(2);
    Keys({"Return"});
    EXPECT_TRUE(windowtest::PumpUntil([&] { return !m_asked.empty(); })) << "no restart was offered";
    CProxySettings stored;
    ASSERT_EQ(stored.Load(), S_OK);
    EXPECT_TRUE(stored.GetManualProxyEnabled());
    EXPECT_EQ(stored.GetManualProxyServer(), u"proxy.example.com");
    EXPECT_EQ(stored.GetManualProxyPort(), u"3128");
    EXPECT_TRUE(IsWindow(m_window)) << "a declined restart keeps the window";
    Screenshot("main-proxy");

    // The message a sync folder already in use brings up, as the window
    // opens it: its texts read whole, and the keyboard reaches its one
    // control, Close, which closes it. It is the one window left open.
    DestroyWindow(m_window);
    std::u16string header;
    std::u16string text;
    ASSERT_TRUE(LoadLocalizedString(kIdsFolderInUseHeader, header));
    ASSERT_TRUE(LoadLocalizedString(kIdsFolderInUseText, text));
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    data->SetStringW(2002, header.c_str());
    data->SetStringW(2003, text.c_str());
    data->SetStringW(2005, u"");
    NS_TARVO::CMessageUIDocument* message = nullptr;
    ASSERT_EQ(CreateModuleObject(&message), VOR_S_OK);
    HWND messageWindow = nullptr;
    struct Close {
        NS_TARVO::CMessageUIDocument* document;
        HWND& window;
        ~Close() {
            if (window && IsWindow(window)) {
                DestroyWindow(window);
            }
            document->Release();
        }
    } close{message, messageWindow};
    ASSERT_EQ(message->SetData(data), S_OK);
    ASSERT_EQ(engine->ShowDocument(nullptr, message, &messageWindow), S_OK);
    ASSERT_TRUE(windowtest::PumpUntil([&] {
        return Text(message->RootElement(), u"txtMsg") == Utf16ToUtf8(text).value_or("?");
    })) << "the message reads: "
        << Text(message->RootElement(), u"txtMsg");
    EXPECT_EQ(Text(message->RootElement(), u"txtHeader"), Utf16ToUtf8(header).value_or("?"));
    const std::string shot = std::string(VX_SCREENSHOT_DIR) + "/message-folder-in-use.png";
    EXPECT_EQ(m_test->SaveSnapshot(messageWindow, Utf8ToUtf16(shot)->c_str()), S_OK);
    ASSERT_EQ(RunXdotool({"search", "--sync", "--all", "--onlyvisible", "--pid",
                          std::to_string(getpid()), "--name", ".*", "windowfocus", "--sync"}),
              0);
    Keys({"Tab", "Return"});
    EXPECT_TRUE(windowtest::PumpUntil([&] { return !IsWindow(messageWindow); }))
        << "Tab and Enter did not close the message";
}

// Colours of the alert's page.
constexpr long kTitleBar = 0x24415f;
constexpr long kMessageBox = 0xffffff;

// The session host's windows, seen from outside as a person sees them: what
// each step did is read from the disk, the settings and the testbed.
class SessionHostWalk : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = displaytest::WhyNoDisplay(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        // The panel's watcher is there before the tray item looks for one.
        m_watcher.emplace();
        m_tray.emplace(*m_watcher);
        ASSERT_TRUE(m_run.Start()) << m_run.Error() << "\n" << m_run.Logs();
        // Alerts wait until the tutorial has been seen, as after a first
        // sign-in.
        ASSERT_EQ(CSettingsAccess().SetDword(u"\\KX", u"TutorialShown", 1, true), S_OK);
        ASSERT_TRUE(m_tray->Shown()) << "the tray's item never registered\n" << m_run.Logs();
        ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(m_sid), S_OK);
    }
    void TearDown() override {
        const bool failed = HasFailure();
        EXPECT_TRUE(m_run.Stop()) << m_run.Error();
        if (failed || HasFailure()) {
            std::fprintf(stderr, "%s\n", m_run.Logs().c_str());
        }
    }

    // The visible windows that carry the product's name, by id.
    std::vector<std::string> Windows() {
        std::string found;
        RunXdotool({"search", "--onlyvisible", "--name", "^Tolvak Orve$"}, &found);
        std::vector<std::string> ids;
        for (size_t start = 0, end; start < found.size(); start = end + 1) {
            end = found.find('\n', start);
            end = end == std::string::npos ? found.size() : end;
            if (end > start) {
                ids.push_back(found.substr(start, end - start));
            }
        }
        return ids;
    }
    // Waits for a window that is not among those seen so far, and adds it.
    std::string NewWindow() {
        std::string id;
        e2e::WaitUntil([&] {
            for (const std::string& window : Windows()) {
                if (std::find(m_seen.begin(), m_seen.end(), window) == m_seen.end()) {
                    id = window;
                    return true;
                }
            }
            return false;
        });
        if (!id.empty()) {
            m_seen.push_back(id);
        }
        return id;
    }
    // The first visible window of that title; "" at the failsafe.
    std::string Named(const std::string& title) {
        std::string found;
        e2e::WaitUntil([&] {
            return RunXdotool({"search", "--onlyvisible", "--limit", "1", "--name", title},
                              &found) == 0 &&
                   !found.empty();
        });
        return found.substr(0, found.find('\n'));
    }
    struct Box {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // Where the window is on the screen, as the window system has it.
    Box Geometry(const std::string& window) {
        std::string shell;
        RunXdotool({"getwindowgeometry", "--shell", window}, &shell);
        auto value = [&](const std::string& key) {
            const size_t at = shell.find(key + "=");
            return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + key.size() + 1);
        };
        return Box{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
    }
    bool Shown(const std::string& window) {
        const std::vector<std::string> shown = Windows();
        return std::find(shown.begin(), shown.end(), window) != shown.end();
    }
    // The keyboard goes to the window, as a click on it gives it.
    void Focus(const std::string& window) {
        EXPECT_EQ(RunXdotool({"windowfocus", "--sync", window}), 0) << window;
    }
    void Keys(std::vector<std::string> keys) {
        std::vector<std::string> args{"key", "--delay", "150"};
        args.insert(args.end(), keys.begin(), keys.end());
        EXPECT_EQ(RunXdotool(args), 0);
    }
    void Type(const std::string& text) {
        EXPECT_EQ(RunXdotool({"type", "--delay", "50", text}), 0);
    }
    void Screenshot(const char* name) {
        fs::create_directories(VX_SCREENSHOT_DIR);
        EXPECT_TRUE(displaytest::SaveScreen(std::string(VX_SCREENSHOT_DIR) + "/" + name + ".png"))
            << name;
    }
    std::u16string SyncFolder() {
        const std::u16string account = Utf8ToUtf16(m_run.Account()).value_or(u"");
        const std::u16string vault = Utf8ToUtf16(m_run.Vault()).value_or(u"");
        std::u16string folder;
        CVaultSettings(m_sid.c_str(), account.c_str(), vault.c_str()).GetSyncFolderPath(folder);
        return folder;
    }

    std::optional<traytest::CTestWatcher> m_watcher;
    e2e::CSyncRun m_run;
    std::optional<e2e::CTrayMenu> m_tray;
    teststate::CRealRuntimeManager m_manager;
    teststate::CTokenHookScope m_tokens{BuildOutputFolders};
    testruntime::CScope m_runtimeFolder;
    std::u16string m_sid;
    std::vector<std::string> m_seen;
};

TEST_F(SessionHostWalk, ADownloadIsAnnouncedTheFolderMovesAndAProblemReportReachesTheServer) {
    // A file that arrives from the server is announced.
    ASSERT_TRUE(e2e::WriteFile(m_run.Folder() + "/Projects/plan.txt", "plan"));
    ASSERT_TRUE(m_run.WaitUntilSame([](const e2e::Tree& tree) {
        return tree.count("/Projects/plan.txt") == 1;
    })) << m_run.Error();
    m_seen = Windows();
    int status = 0;
    m_run.Admin("PUT", "/files?vault=" + m_run.Vault() + "&path=/Projects/minutes.txt",
                "the minutes", &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(m_run.WaitUntilSame([](const e2e::Tree& tree) {
        return tree.count("/Projects/minutes.txt") == 1;
    })) << m_run.Error();
    const std::string alert = NewWindow();
    ASSERT_FALSE(alert.empty()) << "no alert for the download\n" << m_run.Logs();
    // The popup takes the height of its message and sits in the corner by
    // the taskbar; slid in, its page fills it from the title bar at its top
    // edge to the message's box at its bottom edge.
    Box box;
    EXPECT_TRUE(e2e::WaitUntil([&] {
        box = Geometry(alert);
        return box.width == 360 && box.height > 0 && box.height < 200 &&
               displaytest::ScreenPixel(box.x + 2, box.y + 2) == kTitleBar &&
               displaytest::ScreenPixel(box.x + 2, box.y + box.height - 2) == kMessageBox;
    })) << "the alert at "
        << box.x << "," << box.y << " is " << box.width << "x" << box.height
        << ", its top left pixel " << std::hex << displaytest::ScreenPixel(box.x + 2, box.y + 2);
    std::string screen;
    RunXdotool({"getdisplaygeometry"}, &screen);
    EXPECT_EQ(std::to_string(box.x + box.width) + " " + std::to_string(box.y + box.height),
              screen.substr(0, screen.find('\n')));
    Screenshot("session-alert");

    // The tray's "Settings" opens the main window with the first tab
    // focused: Tab and Enter open the accounts, Tab walks the other tabs and
    // the vault's box to its Move button.
    ASSERT_TRUE(m_tray->Choose("Settings"));
    const std::string main = NewWindow();
    ASSERT_FALSE(main.empty()) << "the main window did not open\n" << m_run.Logs();
    Focus(main);
    Screenshot("session-main-accounts");
    const fs::path moved = fs::path(vxlayouttest::TestRoot()) / "moved";
    fs::create_directories(moved);
    const std::string name = fs::path(m_run.Folder()).filename().string();
    Keys({"Tab", "Return", "Tab", "Tab", "Tab", "Tab", "Return"});
    // The folder dialog offers OK; a Tab away, Ctrl+L takes a typed path:
    // Enter opens the folder typed, Enter again takes it.
    const std::string chooser = Named("Choose the folder for this vault");
    ASSERT_FALSE(chooser.empty()) << "no folder dialog\n" << m_run.Logs();
    Focus(chooser);
    Keys({"Tab", "ctrl+l"});
    Type(moved.string() + "/");
    Screenshot("session-move-dialog");
    Keys({"Return", "Return"});
    const std::u16string target = HostPathToWindows((moved / name).string()).windowsPath;
    EXPECT_TRUE(e2e::WaitUntil([&] { return SyncFolder() == target; }))
        << "the sync folder is " << Utf16ToUtf8(SyncFolder()).value_or("?") << "\n"
        << m_run.Logs();
    EXPECT_TRUE(e2e::WaitUntil([&] { return fs::exists(moved / name / "Projects/minutes.txt"); }));
    EXPECT_FALSE(fs::exists(m_run.Folder())) << "the old folder stayed";
    // A file put on the server right after the move comes down to the new place.
    m_run.Admin("PUT", "/files?vault=" + m_run.Vault() + "&path=/Projects/after-move.txt",
                "after the move", &status);
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(e2e::WaitUntil([&] {
        return fs::exists(moved / name / "Projects/after-move.txt");
    })) << m_run.Logs();
    Screenshot("session-main-moved");

    // The tray's "Sync problems" opens the problem report; what is typed is
    // sent with Send, and the testbed receives the bundle.
    ASSERT_TRUE(m_tray->Choose("Sync problems"));
    const std::string report = NewWindow();
    ASSERT_FALSE(report.empty()) << "the problem report did not open\n" << m_run.Logs();
    Focus(report);
    Type("The folder moved");
    Screenshot("session-problem-report");
    Keys({"Tab", "Return"});
    const fs::path uploads = fs::path(m_run.TestbedState()) / "logs";
    EXPECT_TRUE(e2e::WaitUntil([&] {
        std::error_code ec;
        return fs::exists(uploads, ec) && !fs::is_empty(uploads, ec);
    })) << "nothing reached the testbed\n"
        << m_run.Logs();
    EXPECT_TRUE(e2e::WaitUntil([&] { return !Shown(report); })) << "the dialog stayed open";
    Screenshot("session-problem-report-sent");
    // Escape closes the main window; the tray opens it again, and the host
    // is stopped with it open.
    Focus(main);
    Keys({"Escape"});
    EXPECT_TRUE(e2e::WaitUntil([&] { return !Shown(main); })) << "Escape left the window open";
    ASSERT_TRUE(m_tray->Choose("Settings"));
    EXPECT_FALSE(NewWindow().empty()) << "the main window did not open again\n" << m_run.Logs();
    // The description typed is the bundle's, where a reader of the archive
    // is installed.
    std::string output;
    if (vxtest::RunCommand("command -v 7z", output) != 0 || fs::is_empty(uploads)) {
        return;
    }
    const std::string archive = fs::directory_iterator(uploads)->path().string();
    ASSERT_EQ(vxtest::RunCommand("7z e -so '" + archive + "' Issue.txt 2>/dev/null", output), 0);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(output.data()),
                                         output.size() / 2)),
              "The folder moved");
}

// The host is stopped while its windows are open, as when the user logs out:
// it ends cleanly, with 0.
TEST_F(SessionHostWalk, StoppedWithItsWindowsOpenTheHostEndsWithZero) {
    m_seen = Windows();
    ASSERT_TRUE(m_tray->Choose("Settings"));
    const std::string main = NewWindow();
    ASSERT_FALSE(main.empty()) << "the main window did not open\n" << m_run.Logs();
    ASSERT_TRUE(m_tray->Choose("Sync problems"));
    ASSERT_FALSE(NewWindow().empty()) << "the problem report did not open\n" << m_run.Logs();
    // The stop and its exit status are the fixture's.
}

}  // namespace
