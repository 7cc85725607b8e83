// The main window on the web view against a running service: the account the
// service signed in and its vault are listed, the keyboard walks the controls
// in the order of the layout and reaches the window's own keys, and each step
// leaves a picture in the build's screenshot folder. This process is the
// session: it shows the window itself. Run by the "gui" test on a virtual
// display; skipped without a display or without xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/SyncHarness.h"
#include "include/SessionModule.h"
#include "include/SettingsAccess.h"
#include "include/VorHTMLLoader.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/messages/Messages.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/tests/SpawnChild.h"
#include "ui/windows/MainUI.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

namespace fs = std::filesystem;
using vxLib::CVorPtr;

const char* const kXdotool = "/usr/bin/xdotool";
constexpr auto kDeadline = std::chrono::seconds(60);

// The build's pages and modules stand for the installation's; the runtime
// reads the installation's object registrations from the service's store.
BOOL OutputFolders(const WCHAR* name, CStringW& value) {
    const std::u16string_view token(name);
    if (token != u"installdir" && token != u"muidir" && token != u"vxroot") {
        return FALSE;
    }
    value = HostPathToWindows(VX_BIN_DIR).windowsPath.c_str();
    return TRUE;
}

int RunXdotool(std::vector<std::string> args) {
    vxtest::SpawnOptions options;
    options.stdoutFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = vxtest::SpawnChild(kXdotool, std::move(args), options);
    close(options.stdoutFd);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string Narrow(BSTR text) {
    std::string out = text ? Utf16ToUtf8(text).value_or("?") : std::string();
    SysFreeString(text);
    return out;
}

class MainWindowWalk : public testing::Test {
protected:
    void SetUp() override {
        if (access(kXdotool, X_OK) != 0) {
            GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
        }
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "no display: the gui run of this test has one";
        }
        ASSERT_TRUE(m_run.Start()) << m_run.Error() << "\n" << m_run.Logs();
        setenv("VX_HTML_BACKEND", "webview", 1);
    }
    void TearDown() override {
        if (m_window && IsWindow(m_window)) {
            DestroyWindow(m_window);
        }
        if (m_ui) {
            m_ui->Release();
        }
        unsetenv("VX_HTML_BACKEND");
    }

    // Runs this thread's messages until the check holds or the deadline passes.
    bool PumpUntil(const std::function<bool()>& check,
                   std::chrono::seconds limit = kDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!check()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        return true;
    }
    std::string Text(const WCHAR* id) {
        CVorPtr<IVorHtmlElement> element;
        BSTR text = nullptr;
        if (!m_ui->RootElement() || m_ui->RootElement()->FindById(id, &element) != S_OK ||
            !element || FAILED(element->GetText(&text))) {
            return {};
        }
        return Narrow(text);
    }
    // The id of the element that has the keyboard focus ("" for none).
    std::string Focused() {
        CVorPtr<IVorHtmlElement> element;
        BSTR id = nullptr;
        if (!m_ui->RootElement() || m_ui->RootElement()->SelectFirst(u":focus", &element) != S_OK ||
            !element || element->GetAttribute(u"id", &id) != S_OK) {
            return {};
        }
        return Narrow(id);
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
    teststate::CTokenHookScope m_tokens{OutputFolders};
    testruntime::CScope m_runtimeFolder;
    NS_TARVO::CMainUI* m_ui = nullptr;
    HWND m_window = nullptr;
    CVorPtr<IVorHtmlEngineTest> m_test;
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
    ASSERT_TRUE(m_run.WaitUntilSame(
        [](const e2e::Tree& tree) { return tree.count("/Projects/plan.txt") == 1; }))
        << m_run.Error();
    const std::string folder = fs::path(m_run.Folder()).filename().string();
    ASSERT_TRUE(PumpUntil([&] { return Text(u"accountList").find(folder) != std::string::npos; }))
        << "listed: " << Text(u"accountList");
    Screenshot("main-accounts");

    // The keyboard: the page starts on its first control, the first tab;
    // Tab walks the tabs in the order they stand, Enter opens the one reached.
    ASSERT_EQ(RunXdotool({"search", "--sync", "--all", "--onlyvisible", "--pid",
                          std::to_string(getpid()), "--name", ".*", "windowfocus", "--sync"}),
              0);
    std::vector<std::string> lines;
    SetTraceCapture([&lines](std::string_view line) { lines.emplace_back(line); });
    Keys({"Tab", "Tab", "Tab", "Return"});
    EXPECT_TRUE(PumpUntil([&] { return m_ui->GetCurrentTab() == 4; }))
        << "three Tabs from Notifications and Enter did not open About: tab "
        << m_ui->GetCurrentTab();
    Screenshot("main-about");
    // Ctrl+L there asks for the log viewer (a process of root starts none,
    // and says so).
    Keys({"ctrl+l"});
    const bool asked = PumpUntil([&] {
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
    EXPECT_TRUE(PumpUntil([&] { return m_ui->GetCurrentTab() == 3; }));
    EXPECT_TRUE(PumpUntil(
        [&] { return Text(u"selectiveSyncTree").find("Projects") != std::string::npos; }))
        << "tree: " << Text(u"selectiveSyncTree");
    Screenshot("main-selective-sync");
}

}  // namespace
