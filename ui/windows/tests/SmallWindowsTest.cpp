// The message window, the big arrow and the tutorial on the headless engine.
#include <gtest/gtest.h>

#include "include/LoginHelper.h"
#include "include/MUIResourceLoader.h"
#include "include/UIUtils.h"
#include "ui/windows/BigArrow.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/MessageUI.h"
#include "ui/windows/TutorialUI.h"
#include "ui/windows/UIFolderBrowseHelper.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/UIWindowDefs.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "include/tests/TestUsers.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace windowtest;
using vxLib::CVorPtr;

// RecordStart is a plain function with no state of its own, so it stores command lines here. The
// list lasts for the whole process, so a test clears it before counting.
std::vector<std::u16string>& Started() {
    static std::vector<std::u16string> started;
    return started;
}

HRESULT RecordStart(const std::u16string& commandLine) {
    Started().push_back(commandLine);
    return S_OK;
}

// A window of a class, standing in for one another part of the session owns;
// it records the messages it gets.
struct CStandIn {
    static std::vector<UINT>& Received() {
        static std::vector<UINT> received;
        return received;
    }
    // Only WM_CLOSE is recorded. The window then destroys itself, as a real one would on closing,
    // and everything else gets the default handling.
    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_CLOSE) {
            Received().push_back(message);
            DestroyWindow(window);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // The class has to be registered before a window can be created from its name. The pointer is
    // kept for the destructor, so the name must outlive the object; the callers pass constants.
    explicit CStandIn(const WCHAR* className) : name(className) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Proc;
        windowClass.lpszClassName = className;
        RegisterClassExW(&windowClass);
        window = CreateWindowExW(0, className, nullptr, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr);
    }
    ~CStandIn() {
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        // Windows refuses to unregister a class that still has a window, so this comes after the
        // destruction.
        UnregisterClassW(name, nullptr);
    }
    const WCHAR* name;
    HWND window = nullptr;
};

// Creates a document of type T, hands it the data if it takes any, and shows it in a window that
// lasts as long as this object. Tests read the outcome from setData and shown, so a refused
// document can be examined as well as an open one.
template <class T>
struct CShown {
    explicit CShown(CSessionProcess& session, IVorDataObject* data = nullptr) {
        EXPECT_EQ(CreateModuleObject(&document), VOR_S_OK);
        // Document types without a SetData method skip this block at compile time, which lets one
        // template serve the message window, the arrow and the tutorial.
        if constexpr (requires { document->SetData(data); }) {
            setData = document->SetData(data);
            // Anything but S_OK stops here, including the success code 1 that a second message
            // request gets. The window then stays null and shown stays E_FAIL.
            if (setData != S_OK) {
                return;
            }
        }
        shown = session.engine->ShowDocument(nullptr, document, &window);
        Drain();
    }
    ~CShown() {
        // The test may have closed the window already, for example by clicking a button that ends
        // it.
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        Drain();
        // The document is released only after its window is gone.
        document->Release();
    }
    IVorHtmlElement* Root() const { return document->RootElement(); }
    T* document = nullptr;
    HWND window = nullptr;
    HRESULT setData = S_OK;
    HRESULT shown = E_FAIL;
};

// Builds the data for a message window from key and text pairs. The message tests use 2002 for the
// header, 2003 for the message, 2004 for the button's address and 2005 for its text.
CVorPtr<IVorDataObject> Content(std::initializer_list<std::pair<DWORD, const WCHAR*>> values) {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    for (const auto& [key, text] : values) {
        data->SetStringW(key, text);
    }
    return data;
}

// Loads each string twice, once straight from the resource module and once through
// LoadLocalizedString, and expects the same text. This shows that the module's copy is used
// wherever it has one.
TEST(WindowTexts, EveryTextTheWindowsNameComesFromTheResourceModule) {
    teststate::CTokenHookScope tokens{BuildOutputFolders};
    const CResourceModule* module = ProductResourceLoader().GetResourceModule();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->Path(),
              HostPathToWindows(std::string(VX_BIN_DIR) + "/tarvoRes.loc").windowsPath);
    std::vector<UINT> ids = {kIdsProductName,         kIdsSigningIn,         kIdsChooseFolder,
                             kIdsSignInFailed,        kIdsSignupUnavailable, kIdsFolderInUseHeader,
                             kIdsRemoveAccountFormat, kIdsFolderInUseText,   kIdsRestartCaption,
                             kIdsRestartText,         kIdsSsoServer};
    // The four tutorial pages have consecutive string ids, so page 0 to 3 is added to the first.
    for (UINT page = 0; page < 4; ++page) {
        ids.push_back(kIdsTutorialPage1 + page);
    }
    // Error kinds go through the product's own mapping, so a kind mapped to an id that the module
    // lacks fails here.
    for (DWORD kind : {0u, 2u, 3u, 21u, 22u, 23u, 24u, 25u, 26u, 27u}) {
        ids.push_back(NS_TARVO::ErrorKindToStringId(kind));
    }
    for (UINT id : ids) {
        std::u16string fromModule;
        std::u16string shown;
        EXPECT_TRUE(module->LoadString(id, fromModule)) << "string " << id;
        EXPECT_TRUE(LoadLocalizedString(id, shown)) << "string " << id;
        EXPECT_EQ(shown, fromModule) << "string " << id;
    }
    // What the module has not, the texts this module carries itself give.
    std::u16string text;
    EXPECT_FALSE(module->LoadString(kIdsStatusFormat, text));
    EXPECT_TRUE(LoadLocalizedString(kIdsStatusFormat, text));
    // This id is in neither place. The string still holds the text loaded just before, so finding
    // it empty afterwards shows that a failed load clears its output.
    EXPECT_FALSE(LoadLocalizedString(99999, text));
    EXPECT_TRUE(text.empty());
}

// The button stays hidden (hide is "1") unless both 2004 and 2005 are given. Header and message
// are both required: without either one SetData returns E_FAIL and no window is made.
TEST(MessageWindow, TheButtonNeedsAnAddressAndATextAndTheBodyIsShownAsText) {
    CSessionProcess session({});
    const struct {
        const char* name;
        std::vector<std::pair<DWORD, const WCHAR*>> content;
        HRESULT setData;
        const char* hide;
    } cases[] = {
        {"header and message", {{2002, u"Folder in use"}, {2003, u"<b>Pick</b> another"}}, S_OK, "1"},
        {"text without address", {{2002, u"H"}, {2003, u"M"}, {2005, u"Open"}}, S_OK, "1"},
        {"address without text", {{2002, u"H"}, {2003, u"M"}, {2004, u"https://example.com/"}}, S_OK, "1"},
        {"a button", {{2002, u"H"}, {2003, u"M"}, {2004, u"https://example.com/"}, {2005, u"Open"}},
         S_OK, "<none>"},
        {"no message", {{2002, u"H"}}, E_FAIL, nullptr},
        {"no header", {{2003, u"M"}}, E_FAIL, nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CVorPtr<IVorDataObject> data;
        data.Attach(vxLib::CreateKeyValueCollection());
        for (const auto& [key, text] : test.content) {
            data->SetStringW(key, text);
        }
        // The window closes at the end of each pass. One left open would make the next SetData
        // return 1, as the following test shows.
        CShown<NS_TARVO::CMessageUIDocument> message(session, data);
        ASSERT_EQ(message.setData, test.setData);
        // Refused rows have no window to inspect, and their expected hide value is a null pointer
        // that must not be compared.
        if (test.setData != S_OK) {
            continue;
        }
        ASSERT_EQ(message.shown, S_OK);
        EXPECT_EQ(Attribute(message.Root(), u"btnOpen", u"hide"), test.hide);
        if (std::string(test.name) == "header and message") {
            EXPECT_EQ(Text(message.Root(), u"txtHeader"), "Folder in use");
            EXPECT_EQ(Text(message.Root(), u"txtMsg"), "<b>Pick</b> another")
                << "no markup of the sender reaches the page";
        }
    }
}

// Keeps the first window open while a second document asks for the same kind. The second gets 1
// and is never shown, and the first keeps its own header.
TEST(MessageWindow, ASecondRequestBringsTheOpenWindowForwardAndTheButtonOpensThePage) {
    CSessionProcess session({});
    CShown<NS_TARVO::CMessageUIDocument> first(
        session, Content({{2002, u"First"}, {2003, u"M"}, {2004, u"https://example.com/page"},
                          {2005, u"Open"}}));
    ASSERT_EQ(first.shown, S_OK);
    CShown<NS_TARVO::CMessageUIDocument> second(session, Content({{2002, u"Second"}, {2003, u"M"}}));
    EXPECT_EQ(second.setData, 1) << "the new text is dropped";
    EXPECT_EQ(Text(first.Root(), u"txtHeader"), "First");

    Started().clear();
    // The recorder is installed before the click, so the button's command line is captured and no
    // browser starts.
    NS_TARVO_UTILS::CUIUtils::SetProgramStarter(RecordStart);
    session.Click(first.window, u"btnOpen");
    NS_TARVO_UTILS::CUIUtils::SetProgramStarter(nullptr);
    ASSERT_EQ(Started().size(), 1u);
    // The address is searched for within the command line, so the test does not depend on what
    // else the line contains.
    EXPECT_NE(Started()[0].find(u"https://example.com/page"), std::u16string::npos);
    EXPECT_FALSE(IsWindow(first.window)) << "closed after the page opened";
}

// The arrow is 199 by 283 beside a horizontal taskbar and 283 by 199 beside a vertical one. At the
// bottom the icon's centre is x 1800, so left is 1800 - 99 = 1701, and top is 1040 - 283 = 757. On
// the right, left is 1880 - 283 = 1597. The top row expects 1706, 5 further right than the bottom
// one. Without an icon the centre counts as 0, which gives -99.
TEST(BigArrow, TheArrowStandsBesideTheTaskbarCentredOnTheIcon) {
    CSessionProcess session({});
    CStandIn tray(NS_TARVO::kTrayWindowClass);
    const struct {
        const char* name;
        UIRect taskbar;
        bool icon;
        UIRect expected;
        const char* edge;
    } cases[] = {
        // The icon's centre is (1800, 1060) at the bottom, (20, 800) on the left.
        {"bottom", {0, 1040, 1920, 1080}, true, {1701, 757, 1900, 1040}, "3"},
        {"top", {0, 0, 1920, 40}, true, {1706, 40, 1905, 323}, "1"},
        {"left", {0, 0, 40, 1080}, true, {40, 701, 323, 900}, "0"},
        {"right", {1880, 0, 1920, 1080}, true, {1597, 701, 1880, 900}, "2"},
        {"no icon found", {0, 1040, 1920, 1080}, false, {-99, 757, 100, 1040}, "3"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        UIDesktopLayout desktop;
        desktop.hasTaskbar = true;
        desktop.taskbar = test.taskbar;
        // The icon rectangle below is filled in even when this is false, so the "no icon found"
        // row also shows that the rectangle is then ignored.
        desktop.hasTrayIcon = test.icon;
        // A taskbar taller than it is wide stands at a side: 1080 against 40 for the left one.
        // Only the icon's y matters there, so one rectangle serves both sides.
        const bool vertical = test.taskbar.bottom - test.taskbar.top > test.taskbar.right - test.taskbar.left;
        desktop.trayIcon = vertical ? UIRect{10, 790, 30, 810} : UIRect{1790, 1050, 1810, 1070};
        // The bar at the top spans y 0 to 40, so the icon moves into it while its centre stays at
        // x 1800.
        if (std::string(test.name) == "top") {
            desktop.trayIcon = {1790, 10, 1810, 30};
        }
        // The layout must be in place before the arrow is shown, because its position is worked
        // out from it.
        SetDesktopLayout(desktop);
        CShown<NS_TARVO::CBigArrow> arrow(session);
        ASSERT_EQ(arrow.shown, S_OK);
        const UIRect& rect = arrow.document->GetArrowRect();
        EXPECT_EQ(rect.left, test.expected.left);
        EXPECT_EQ(rect.top, test.expected.top);
        EXPECT_EQ(rect.right, test.expected.right);
        EXPECT_EQ(rect.bottom, test.expected.bottom);
        EXPECT_EQ(Attribute(arrow.Root(), u"page", u"edge"), test.edge);
        EXPECT_TRUE(IsWindowVisible(arrow.window));
    }
    // The taskbar moves: the arrow follows on the settings change.
    UIDesktopLayout desktop;
    desktop.hasTaskbar = true;
    desktop.taskbar = {0, 1040, 1920, 1080};
    desktop.hasTrayIcon = true;
    desktop.trayIcon = {1790, 1050, 1810, 1070};
    SetDesktopLayout(desktop);
    CShown<NS_TARVO::CBigArrow> arrow(session);
    desktop.taskbar = {0, 0, 1920, 40};
    desktop.trayIcon = {1790, 10, 1810, 30};
    SetDesktopLayout(desktop);
    // SendMessageW returns only after the window has handled the message, so the new edge and
    // position can be checked at once. The arrow's top is now 40, the lower side of the moved
    // taskbar.
    SendMessageW(arrow.window, WM_SETTINGCHANGE, 0, 0);
    EXPECT_EQ(Attribute(arrow.Root(), u"page", u"edge"), "1");
    EXPECT_EQ(arrow.document->GetArrowRect().top, 40);
    SetDesktopLayout(UIDesktopLayout{});
}

// Counts launches across the whole walk. It is global because the launcher is a plain function.
int g_arrowLaunches = 0;
HRESULT CountArrowLaunch() {
    ++g_arrowLaunches;
    return S_OK;
}

// Clicks through the pages in both directions and checks after each click the page shown, the
// launches so far and whether the arrow was closed. Each arrival on page 2 launches the arrow once
// more, from either side: the count goes to 1 from page 1, to 2 on coming back from page 3, and to
// 3 on the next pass.
TEST(Tutorial, ThePagesWalkWithTheArrowOnlyOnTheSecond) {
    CSessionProcess session({});
    // The counter replaces the real launcher before the window exists, so no page change can start
    // a real arrow.
    NS_TARVO::CTutorialUI::SetArrowLauncher(&CountArrowLaunch);
    g_arrowLaunches = 0;
    CShown<NS_TARVO::CTutorialUI> tutorial(session);
    ASSERT_EQ(tutorial.shown, S_OK);
    IVorHtmlElement* root = tutorial.Root();
    EXPECT_EQ(Attribute(root, u"tutorialBody", u"page"), "1");
    EXPECT_EQ(Text(root, u"subheaderText"), "Welcome to Tolvak Orve");
    EXPECT_EQ(Text(root, u"totalPages"), "4");
    // This value has its top bit clear, so it counts as success, yet it differs from S_OK and
    // callers can tell that a window was already open.
    EXPECT_EQ(tutorial.document->ShowExisting(), HRESULT(0x00010001)) << "an open one comes forward";

    // Button, page after it, arrow launches so far, arrow windows closed so far.
    const struct {
        const WCHAR* button;
        const char* page;
        int launches;
        size_t closes;
    } steps[] = {
        {u"btnGoBack", "1", 0, 1},   {u"btnContinue", "2", 1, 1}, {u"btnContinue", "3", 1, 2},
        {u"btnGoBack", "2", 2, 2},   {u"btnGoBack", "1", 2, 3},   {u"btnContinue", "2", 3, 3},
        {u"btnContinue", "3", 3, 4}, {u"btnContinue", "4", 3, 5},
    };
    // The arrow's class is the stand-in's here, not an earlier document's.
    UnregisterClassW(NS_TARVO::kBigArrowClass, nullptr);
    CStandIn::Received().clear();
    for (const auto& step : steps) {
        SCOPED_TRACE(Narrow(step.button) + " to " + step.page);
        // Every step gets a new arrow window, because the one before may have been destroyed by
        // the page change.
        CStandIn arrow(NS_TARVO::kBigArrowClass);
        const size_t before = CStandIn::Received().size();
        session.Click(tutorial.window, step.button);
        EXPECT_EQ(Attribute(root, u"tutorialBody", u"page"), step.page);
        EXPECT_EQ(Text(root, u"currentPage"), step.page);
        EXPECT_EQ(g_arrowLaunches, step.launches);
        // Back on page 1 leaves the page as it is but still closes the arrow, so the first step
        // expects 1 too.
        EXPECT_EQ(CStandIn::Received().size() - before, std::string(step.page) == "2" ? 0u : 1u)
            << "the arrow is closed on every page but the second";
    }
    CStandIn arrow(NS_TARVO::kBigArrowClass);
    CStandIn::Received().clear();
    session.Click(tutorial.window, u"btnContinue");
    EXPECT_FALSE(IsWindow(tutorial.window)) << "Continue on the last page closes";
    EXPECT_EQ(CStandIn::Received().size(), 1u) << "and the arrow goes with it";
    NS_TARVO::CTutorialUI::SetArrowLauncher(nullptr);
}

// Ignores the path and calls every drive fixed, so the outcome depends on the folder alone. With
// RemovableDrive the same folder is refused, which isolates the drive check.
UINT FixedDrive(const std::u16string&) {
    return kDriveFixed;
}
UINT RemovableDrive(const std::u16string&) {
    return kDriveRemovable;
}

// What the folder dialog may offer: a folder of a fixed drive that can be
// read, nothing else.
TEST(FolderBrowser, OnlyAReadableFolderOfAFixedDriveIsAcceptable) {
    namespace fs = std::filesystem;
    // Below /tmp, which every user can reach, unlike the build tree.
    const fs::path root = fs::path("/tmp") / ("vx-folder-browser-" + std::to_string(getpid()));
    // The process id in the name keeps parallel runs apart. An id can be reused, so leftovers of
    // an earlier run are removed first.
    fs::remove_all(root);
    fs::create_directories(root / "Plain");
    fs::create_directories(root / "Closed" / "Inner");
    std::ofstream(root / "file.txt") << "x";
    // Only its owner may look into Closed, so Inner's attributes cannot be
    // read by anyone else.
    fs::permissions(root, fs::perms(0755));
    // Without search permission on Closed, other users cannot reach anything below it, whatever
    // Inner's own permissions are.
    fs::permissions(root / "Closed", fs::perms(0700));
    // The helper is given Windows paths, while the folders are created through host paths.
    const auto win = [&](const char* name) {
        return HostPathToWindows((root / name).string()).windowsPath;
    };
    const struct {
        const char* name;
        std::u16string path;
        UIDriveTypeQuery drive;
        bool acceptable;
    } cases[] = {
        {"a folder", win("Plain"), &FixedDrive, true},
        {"a folder of a removable drive", win("Plain"), &RemovableDrive, false},
        {"a file", win("file.txt"), &FixedDrive, false},
        {"a missing folder", win("Gone"), &FixedDrive, false},
        {"nothing", u"", &FixedDrive, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SetUIDriveTypeQuery(test.drive);
        EXPECT_EQ(UIFolderBrowseHelper(u"", u"").IsAcceptable(test.path), test.acceptable);
    }
    SetUIDriveTypeQuery(&FixedDrive);
    const std::u16string inner = win("Closed/Inner");
    EXPECT_TRUE(UIFolderBrowseHelper(u"", u"").IsAcceptable(inner)) << "its owner reads it";
    // Another user reads the plain folder but not the attributes of the inner
    // one: that is refused.
    const std::u16string plain = win("Plain");
    // The two answers are packed into one integer: bit 0 for the plain folder and bit 1 for the
    // inner one. The expected 1 means that only the plain folder was accepted; 3 would mean that
    // the inner one was accepted as well, and 0 that neither was.
    const int answers = testusers::RunAs("vxtest1", [&] {
        const UIFolderBrowseHelper helper(u"", u"");
        return (helper.IsAcceptable(plain) ? 1 : 0) | (helper.IsAcceptable(inner) ? 2 : 0);
    });
    EXPECT_EQ(answers, 1);
    // The drive query outlives the test, so the substitute is taken out again.
    SetUIDriveTypeQuery(nullptr);
    fs::remove_all(root);
}

}  // namespace
