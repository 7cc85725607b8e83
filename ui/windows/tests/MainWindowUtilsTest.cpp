// The main window utilities that depend on the desktop and the install
// folder: where a popup goes beside each kind of taskbar, and the log viewer
// and state provider found (or not) in the install folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "include/tests/ProcessStateScopes.h"
#include "platform/paths/PathMap.h"
#include "ui/windows/MainWindowUtils.h"

#pragma GCC visibility push(hidden)

namespace {

// Each row describes one desktop, and the popup is always 300 by 200. With the taskbar at the
// bottom, x is 1920 - 300 = 1620 and y is 1040 - 200 = 840. An auto-hiding bar moves the popup a
// further bar thickness inwards, so y becomes 800. Right to left puts x at the work area's left
// edge, 0. The edge codes are 0 left, 1 top, 2 right and 3 bottom, and with no taskbar the
// auto-hide flag has no effect and the edge is 3.
TEST(MainWindowUtilsDesktop, PopupGoesByTheTaskbarClearOfItWhenItHidesAndLeftWhenRightToLeft) {
    struct Case {
        const char* name;
        bool hasTaskbar;
        UIRect taskbar;
        UIRect work;
        bool autoHide;
        bool rightToLeft;
        int32_t x, y, edge;
    } const cases[] = {
        {"bottom", true, {0, 1040, 1920, 1080}, {0, 0, 1920, 1040}, false, false, 1620, 840, 3},
        {"bottom hiding", true, {0, 1040, 1920, 1080}, {0, 0, 1920, 1040}, true, false, 1620, 800, 3},
        {"bottom right to left", true, {0, 1040, 1920, 1080}, {0, 0, 1920, 1040}, false, true, 0,
         840, 3},
        {"left", true, {0, 0, 60, 1080}, {60, 0, 1920, 1080}, false, false, 60, 880, 0},
        {"left hiding", true, {0, 0, 60, 1080}, {60, 0, 1920, 1080}, true, false, 120, 880, 0},
        {"top", true, {0, 0, 1920, 40}, {0, 40, 1920, 1080}, false, false, 1620, 40, 1},
        {"top hiding right to left", true, {0, 0, 1920, 40}, {0, 40, 1920, 1080}, true, true, 0,
         80, 1},
        {"right", true, {1860, 0, 1920, 1080}, {0, 0, 1860, 1080}, false, false, 1560, 880, 2},
        {"right hiding", true, {1860, 0, 1920, 1080}, {0, 0, 1860, 1080}, true, false, 1500, 880, 2},
        {"no taskbar", false, {}, {0, 0, 1920, 1080}, true, false, 1620, 880, 3},
    };
    for (const Case& c : cases) {
        UIDesktopLayout desktop;
        desktop.hasTaskbar = c.hasTaskbar;
        desktop.taskbar = c.taskbar;
        desktop.workArea = c.work;
        desktop.taskbarAutoHide = c.autoHide;
        desktop.rightToLeft = c.rightToLeft;
        SetDesktopLayout(desktop);
        // No row expects -1, so an output that the call leaves unwritten fails the comparison.
        int32_t x = -1, y = -1, edge = -1;
        GetPopupPosition(300, 200, x, y, edge);
        EXPECT_EQ(x, c.x) << c.name;
        EXPECT_EQ(y, c.y) << c.name;
        EXPECT_EQ(edge, c.edge) << c.name;
    }
    // A work area given backwards is put in order.
    UIDesktopLayout reversed;
    reversed.workArea = {1920, 1080, 0, 0};
    SetDesktopLayout(reversed);
    UIRect area{};
    ASSERT_TRUE(GetDesktopWorkArea(area));
    EXPECT_EQ(area.left, 0);
    EXPECT_EQ(area.bottom, 1080);
    // The layout outlives the test that sets it, so a default one is put back for whatever runs
    // next.
    SetDesktopLayout(UIDesktopLayout{});
}

// The hook below receives only a token name and an output, so the folder reaches it through this
// global, which must be set before the hook is asked.
std::filesystem::path g_installFolder;

BOOL InstallFolderIsTheTests(const WCHAR* name, CStringW& value) {
    if (std::u16string_view(name) != u"installdir") {
        return FALSE;
    }
    value = HostPathToWindows(g_installFolder.string()).windowsPath.c_str();
    return TRUE;
}

TEST(MainWindowUtilsInstallFolder, LogViewerAndStateProviderComeOnlyFromTheInstallFolder) {
    // VX_ROOT must be set in the environment, since a path cannot be built from a null pointer.
    g_installFolder = std::filesystem::path(std::getenv("VX_ROOT")) / "install";
    // The folder exists but gets no files here, so the failures below come from missing modules
    // and not from a missing folder.
    std::filesystem::create_directories(g_installFolder);
    teststate::CTokenHookScope tokens{InstallFolderIsTheTests};
    EXPECT_EQ(OpenLogViewer(nullptr), HRESULT(0x80070002u)) << "no viewer in the folder";
    // A non-null start value shows that a failed call clears the pointer itself.
    IPanefeedProvider* provider = reinterpret_cast<IPanefeedProvider*>(1);
    EXPECT_TRUE(FAILED(CreateStateProvider(&provider))) << "no provider module in the folder";
    EXPECT_EQ(provider, nullptr);
    EXPECT_FALSE(GetCompanionOption()) << "no companion module in the folder";
    EXPECT_TRUE(FAILED(SetCompanionOption(true)));
    {
        // While this inner hook is in force no token resolves, and the result changes from file
        // not found (0x80070002) to path not found (0x80070003).
        teststate::CTokenHookScope unknown{[](const WCHAR*, CStringW&) -> BOOL { return FALSE; }};
        EXPECT_EQ(OpenLogViewer(nullptr), HRESULT(0x80070003u)) << "no install folder";
    }
}

}  // namespace

#pragma GCC visibility pop
