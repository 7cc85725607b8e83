/*
 * Runs the CUIUtils desktop helpers against real windows, files and registry keys, and checks what
 * they leave behind. The window tests register a class on their own thread, call a helper, then
 * read that thread's queue or the window's state. The browser tests swap the program starter for a
 * recorder, so that a command line is captured instead of run; the fixture and the recorder meet
 * in two globals that are valid only between SetUp and TearDown. Expected paths are built on the
 * host side and turned into Windows form before they are compared.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include "include/UIUtils.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/registry/RegistryTestSupport.h"
#include "platform/text/Utf.h"

using NS_TARVO_UTILS::CUIUtils;

namespace {

// A window class of this thread; the test reads what reaches its queue.
class PostToWindowClassTest : public ::testing::Test {
protected:
    // The mixed case matters: one test asks for the same name in other letter cases.
    static constexpr const char16_t* kClass = u"VxUIUtilsTestClass";

    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = kClass;
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    // The queue belongs to the thread and outlives the test, so leftover messages are drained or
    // the next test would read them. The window goes before its class, because a class that still
    // has windows can't be unregistered. IsWindow covers tests that have already destroyed theirs.
    void TearDown() override {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        if (window && IsWindow(window)) {
            DestroyWindow(window);
        }
        UnregisterClassW(kClass, nullptr);
    }
    // Each call overwrites the stored handle and TearDown destroys only the last one, so a test
    // that needs several windows must destroy each before it creates the next.
    HWND Create(HWND parent = nullptr) {
        window = CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
        return window;
    }

    HWND window = nullptr;
};

TEST_F(PostToWindowClassTest, NoClassNameOrNoWindowPostsNothing) {
    // Starts as true, so that false afterwards proves the helper wrote the flag even though it
    // refused the call.
    bool posted = true;
    EXPECT_EQ(CUIUtils::PostToWindowClass(nullptr, WM_USER, 1, 2, &posted), E_INVALIDARG);
    EXPECT_FALSE(posted);

    posted = true;
    // The result is 1 here and also when a message does get posted, so only the flag tells the two
    // outcomes apart.
    EXPECT_EQ(CUIUtils::PostToWindowClass(kClass, WM_USER, 1, 2, &posted), 1);
    EXPECT_FALSE(posted);

    // A message-only window is not a top-level window of the class.
    ASSERT_NE(Create(HWND_MESSAGE), nullptr);
    posted = true;
    EXPECT_EQ(CUIUtils::PostToWindowClass(kClass, WM_USER, 1, 2, &posted), 1);
    EXPECT_FALSE(posted);
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(PostToWindowClassTest, TheFirstWindowOfTheClassGetsTheMessage) {
    ASSERT_NE(Create(), nullptr);
    bool posted = false;
    // The class is found without regard to case.
    EXPECT_EQ(CUIUtils::PostToWindowClass(u"vxuiutilstestCLASS", 2049, 23, 77, &posted), 1);
    EXPECT_TRUE(posted);
    // Leaves out the flag argument, which is optional. The message is only read from the queue
    // below and never dispatched, so DefWindowProcW doesn't get to destroy the window on WM_CLOSE.
    EXPECT_EQ(CUIUtils::PostToWindowClass(kClass, WM_CLOSE, 0, 0), 1);

    MSG msg{};
    // Posted messages come out in the order they went in: 2049 first, then WM_CLOSE, then nothing.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, 2049u);
    EXPECT_EQ(msg.wParam, WPARAM(23));
    EXPECT_EQ(msg.lParam, LPARAM(77));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_CLOSE));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(PostToWindowClassTest, AWindowBroughtToTheFrontIsRestoredShownAndForeground) {
    struct Case {
        const char* name;
        std::vector<INT> before;
    } const cases[] = {{"never shown", {}},
                       {"minimised", {SW_MINIMIZE}},
                       {"hidden", {SW_SHOW, SW_HIDE}},
                       {"hidden while minimised", {SW_MINIMIZE, SW_HIDE}}};
    for (const Case& c : cases) {
        ASSERT_NE(Create(), nullptr);
        // The commands run in order, so the last case ends up both iconic and invisible and the
        // helper has to undo both.
        for (INT command : c.before) {
            ShowWindow(window, command);
        }
        CUIUtils::BringWindowToFront(window);
        EXPECT_FALSE(IsIconic(window)) << c.name;
        EXPECT_TRUE(IsWindowVisible(window)) << c.name;
        EXPECT_EQ(GetForegroundWindow(), window) << c.name;
        DestroyWindow(window);
    }
    // The member still holds the handle destroyed in the last pass.
    CUIUtils::BringWindowToFront(window);  // gone: nothing happens
    EXPECT_EQ(GetForegroundWindow(), nullptr);
}

TEST(AppIcon, IsThePictureOfTheFirstResourceModuleThatHoldsIt) {
    // The process id keeps test runs that go on at the same time out of each other's folders.
    const std::filesystem::path root =
        std::filesystem::path(TempHostPath()) / ("app-icon-test-" + std::to_string(getpid()));
    for (const char* module : {"empty.loc", "first.loc", "second.loc", "folder.loc"}) {
        std::filesystem::create_directories(root / module);
    }
    std::ofstream(root / "first.loc" / "icon700.png") << "picture";
    std::ofstream(root / "second.loc" / "icon700.png") << "picture";
    // A folder that bears the picture's name must not be taken for the picture.
    std::filesystem::create_directories(root / "folder.loc" / "icon700.png");
    auto win = [&](const char* module) {
        return HostPathToWindows((root / module).string()).windowsPath;
    };
    // List order decides, not the names: with second.loc before first.loc, the second one's
    // picture wins. A module path that already ends in a backslash gets no second one.
    struct Case {
        std::vector<std::u16string> modules;
        std::u16string expected;  // empty: no icon
    } const cases[] = {
        {{win("empty.loc"), win("first.loc"), win("second.loc")}, win("first.loc") + u"\\icon700.png"},
        {{win("second.loc") + u"\\", win("first.loc")}, win("second.loc") + u"\\icon700.png"},
        {{win("empty.loc"), win("folder.loc"), win("missing.loc")}, u""},
        {{}, u""},
    };
    for (const Case& c : cases) {
        // The old text must be gone even when no icon is found, so a caller never sees a leftover
        // path.
        std::u16string icon = u"stale";
        EXPECT_EQ(CUIUtils::LoadAppIcon(c.modules, icon), !c.expected.empty());
        EXPECT_EQ(icon, c.expected);
    }
    std::filesystem::remove_all(root);
}

TEST(UserProfileFolder, IsTheHomeInWindowsForm) {
    std::u16string folder = u"stale";
    ASSERT_EQ(CUIUtils::GetUserProfileFolder(folder), S_OK);
    const char* root = std::getenv("VX_ROOT");
    ASSERT_NE(root, nullptr);
    const WindowsPathResult expected = HostPathToWindows(std::string(root) + "/home");
    ASSERT_TRUE(expected.Ok());
    EXPECT_EQ(folder, expected.windowsPath);
}

}  // namespace

// ---- the default-browser launcher ----

namespace {

// RecordStart is a free function without access to the fixture, so the running test lends it its
// list through this pointer.
std::vector<std::u16string>* g_started = nullptr;
HRESULT g_startResult = S_OK;

// Records first and answers afterwards, so a start that is told to fail is still listed. Must not
// be called while g_started is null.
HRESULT RecordStart(const std::u16string& commandLine) {
    g_started->push_back(commandLine);
    return g_startResult;
}

class GoToUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
        g_started = &started;
        g_startResult = S_OK;
        CUIUtils::SetProgramStarter(RecordStart);
        folder = std::filesystem::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
                 "browsers";
        std::filesystem::create_directories(folder);
        for (const char* name : {"chosen.exe", "httpbrowser", "htmbrowser"}) {
            std::ofstream(folder / name) << "#!/bin/sh\n";
        }
    }
    void TearDown() override {
        // The recorder is taken out before the pointer is cleared, since a call to it in between
        // would write through null.
        CUIUtils::SetProgramStarter(nullptr);
        g_started = nullptr;
    }
    std::u16string Program(const char* name) {
        return HostPathToWindows((folder / name).string()).windowsPath;
    }

    vxreg::CRegistryTestStore registry;
    std::vector<std::u16string> started;
    std::filesystem::path folder;
};

TEST_F(GoToUrlTest, TheFirstRegisteredBrowserThatExistsIsStartedWithTheQuotedAddress) {
    // SetUp doesn't create gone.exe, so the user's own choice leads to a program that isn't there
    // and the search has to go on to the http command.
    const std::u16string missing = HostPathToWindows((folder / "gone.exe").string()).windowsPath;
    ASSERT_EQ(registry.Seed({
                  vxreg::RegSeed::Sz(HKEY_CURRENT_USER,
                                     u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                                     u"FileExts\\.html\\UserChoice",
                                     u"Progid", u"GoneHTML"),
                  vxreg::RegSeed::Sz(HKEY_CLASSES_ROOT, u"GoneHTML\\shell\\open\\command", u"",
                                     u"\"" + missing + u"\" -osint -url \"%1\""),
                  vxreg::RegSeed::Sz(HKEY_CLASSES_ROOT, u"http\\shell\\open\\command", u"",
                                     u"\"" + Program("httpbrowser") + u"\" -- \"%1\""),
              }),
              DWORD(ERROR_SUCCESS));
    // The address arrives in quotes and with a space. The quotes are stripped, the space becomes
    // %20 and new quotes are put around the result; the registered arguments after the program are
    // dropped.
    ASSERT_TRUE(CUIUtils::GoToURL(u"\"https://example.com/a b?x=1&st=TICKET\""));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], u"\"" + Program("httpbrowser") +
                              u"\" \"https://example.com/a%20b?x=1&st=TICKET\"");
}

TEST_F(GoToUrlTest, CommandsAreCutToTheirProgram) {
    struct Case {
        const char16_t* command;
        const char16_t* program;
    } const cases[] = {
        {u"\"%s\" -- \"%1\"", u"\"%s\""},
        {u"\"%s\" \"%1\"", u"\"%s\""},
        {u"%s %1", u"%s"},
        {u"%s   ", u"%s"},
    };
    for (const Case& c : cases) {
        std::u16string command = c.command;
        std::u16string program = c.program;
        const std::u16string path = Program("chosen.exe");
        // Puts the real path where %s stands; the %1 of the command stays for the helper to cut
        // off. A program registered without quotes is also started without them.
        command.replace(command.find(u"%s"), 2, path);
        program.replace(program.find(u"%s"), 2, path);
        ASSERT_EQ(registry.Seed({vxreg::RegSeed::Sz(HKEY_CLASSES_ROOT,
                                                    u"https\\shell\\open\\command", u"", command)}),
                  DWORD(ERROR_SUCCESS));
        started.clear();
        // The command is registered under https while the address is http, so a browser known for
        // one scheme serves the other too.
        ASSERT_TRUE(CUIUtils::GoToURL(u"http://example.com/"));
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], program + u" \"http://example.com/\"");
    }
}

TEST_F(GoToUrlTest, OnlyWebAddressesAreOpenedAndTheDesktopIsTheLastResort) {
    // Besides foreign schemes and file paths, an http address without its two slashes and an https
    // one without a host are refused.
    for (const char16_t* refused :
         {u"file:///etc/passwd", u"\\\\server\\share\\x.exe", u"javascript:alert(1)",
          u"smb://host/share", u"C:\\Windows\\calc.exe", u"http:example.com", u"https://"}) {
        EXPECT_FALSE(CUIUtils::GoToURL(refused)) << Utf16ToUtf8(refused).value();
    }
    EXPECT_TRUE(started.empty());

    // The scheme is accepted in capitals and kept so. %zz is no valid escape, so its percent sign
    // becomes %25; %41 is valid and stays undecoded; U+00E9 becomes its UTF-8 bytes C3 A9. With no
    // browser seeded, xdg-open gets the address.
    ASSERT_TRUE(CUIUtils::GoToURL(u"HTTPS://example.com/%zz%41\u00e9"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], u"xdg-open \"HTTPS://example.com/%25zz%41%C3%A9\"");
    g_startResult = E_FAIL;
    EXPECT_FALSE(CUIUtils::GoToURL(u"https://example.com/"));
}

TEST(ProcessLaunch, ProgramsStartOnlyForAUserAndMissingOnesAreReported) {
    // Root gets a refusal even for a program that exists, so the remaining checks make sense only
    // for another user.
    if (geteuid() == 0) {
        EXPECT_EQ(LaunchMediumIntegrityProcess(u"true", nullptr), E_ACCESSDENIED);
        return;
    }
    EXPECT_EQ(LaunchMediumIntegrityProcess(u"\"/nonexistent/program\" x", nullptr),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(LaunchMediumIntegrityProcess(u"true", nullptr), S_OK);
}

}  // namespace
