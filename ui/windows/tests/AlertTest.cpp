// The alert popup on the headless engine, and the alert object that shows
// it on its own worker thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "include/UIUtils.h"
#include "platform/clock/Clock.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Format.h"
#include "ui/windows/AlertUI.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using namespace windowtest;
using namespace alertUI;
using vxLib::CVorPtr;

// The popup ends its thread's loop when it goes: its quit is taken here.
void DrainPopup() {
    // Each round takes one message off this thread's queue until it is empty. A WM_QUIT is dropped
    // and the loop goes on to what is queued behind it, and the limit of 10000 rounds ends the
    // loop should a popup keep posting to itself.
    MSG msg;
    for (int round = 0; round < 10000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++round) {
        if (msg.message != WM_QUIT) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

// One call of the shell opener as the popup made it; reveal tells showing an item in its folder
// from opening it.
struct Opened {
    std::u16string path;
    bool reveal = false;
};
// The opener is a plain function pointer with no context argument, so its record lives in a
// static. That makes it common to all tests of the process: the fixture clears it before each
// test, and a test with several cases clears it before each case.
std::vector<Opened>& OpenedPaths() {
    static std::vector<Opened> opened;
    return opened;
}
HRESULT RecordOpen(const std::u16string& path, bool reveal) {
    OpenedPaths().push_back({path, reveal});
    return S_OK;
}
std::vector<std::u16string>& Browsed() {
    static std::vector<std::u16string> browsed;
    return browsed;
}
// What arrives here is a whole command line, not just the address, so tests search it for the part
// they expect.
HRESULT RecordBrowser(const std::u16string& commandLine) {
    Browsed().push_back(commandLine);
    return S_OK;
}

// The members are made in the order clock, session, content and destroyed in reverse. The
// destructor's body runs before that, so the window and the document go while the engine session
// and the test clock still exist.
class AlertPopup : public testing::Test {
protected:
    AlertPopup() {
        // With both recorders in place an action on an alert starts nothing on the host; the tests
        // read what would have been opened.
        SetUIShellOpener(&RecordOpen);
        NS_TARVO_UTILS::CUIUtils::SetProgramStarter(&RecordBrowser);
        OpenedPaths().clear();
        Browsed().clear();
        content.Attach(vxLib::CreateKeyValueCollection());
        content->SetUInt32(kAlertLevel, 2);
        content->SetStringW(kAlertTitle, u"Download finished");
        content->SetStringW(kAlertDetails, u"report.pdf is on this computer");
        content->SetStringW(kAlertFileName, u"report.pdf");
    }
    ~AlertPopup() override {
        // Many tests end with the popup already closed, by its timer or by an action, so only a
        // window that still exists is destroyed. The drain comes after it, to take the quit that
        // this very destruction causes; the next test runs on the same thread.
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        DrainPopup();
        if (document) {
            document->Release();
        }
        SetUIShellOpener(nullptr);
        NS_TARVO_UTILS::CUIUtils::SetProgramStarter(nullptr);
    }
    void Show() {
        // The document gets its content before its window is opened. Show overwrites the document
        // pointer, so a test that shows a second popup must first release the old document, as the
        // test of the actions does.
        ASSERT_EQ(CreateModuleObject(&document), VOR_S_OK);
        ASSERT_EQ(document->SetData(content), S_OK);
        ASSERT_EQ(session.engine->ShowDocument(nullptr, document, &window), S_OK);
        DrainPopup();
    }
    void Click(const WCHAR* id) {
        // The drain lets messages posted during the click run, so that a check right after Click
        // sees their effect, such as a closed window.
        session.test->Click(window, id);
        DrainPopup();
    }
    IVorHtmlElement* Root() const { return document->RootElement(); }

    vxplat::CTestClock clock;
    CSessionProcess session{std::initializer_list<const char*>{"slideIn"}};
    CVorPtr<IVorDataObject> content;
    CAlertUIDocument* document = nullptr;
    HWND window = nullptr;
};

// The time is in milliseconds of the test clock, so nothing really waits: at 4999 the popup must
// still be there, and the one millisecond that makes 5000 closes it.
TEST_F(AlertPopup, TheContentIsShownAndTheDisplayTimeClosesThePopup) {
    content->SetUInt32(kAlertDisplayTime, 5000);
    Show();
    EXPECT_EQ(Attribute(Root(), u"mainBody", u"alertLevel"), "2");
    EXPECT_EQ(Text(Root(), u"msgTitle"), "Download finished");
    EXPECT_EQ(Text(Root(), u"filename"), "report.pdf");
    EXPECT_EQ(Attribute(Root(), u"main_content_alert", u"disabled"), "1") << "no action";
    EXPECT_EQ(session.CallsOf("slideIn"), std::vector<std::string>{"[[3,0]]"});
    EXPECT_TRUE(IsWindowVisible(window));
    clock.Advance(4999);
    DrainPopup();
    EXPECT_TRUE(IsWindow(window));
    clock.Advance(1);
    DrainPopup();
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(AlertPopup, WithoutADisplayTimeThePopupStaysAndAClickWithoutTargetKeepsIt) {
    Show();
    clock.Advance(600000);
    DrainPopup();
    EXPECT_TRUE(IsWindow(window));
    // The handler is called directly, as the click would reach it. The content names no action, so
    // the call fails, and a failed action must leave the popup open.
    EXPECT_EQ(document->OnAlertClick(nullptr, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_TRUE(IsWindow(window));
}

TEST_F(AlertPopup, ActionsRunOnTheTargetTheAlertWasShownWith) {
    // A file someone shared may be a program: a click shows its folder.
    namespace fs = std::filesystem;
    const fs::path files = fs::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
                           "alert-targets";
    fs::create_directories(files);
    // The unnamed streams close at the end of their statements, so both files are complete on disk
    // before their permissions are set and the popup looks at them. The permissions are set
    // outright so that the umask has no say in them.
    std::ofstream(files / "notes.txt") << "x";
    std::ofstream(files / "setup.sh") << "#!/bin/sh\n";
    fs::permissions(files / "notes.txt", fs::perms(0644));
    fs::permissions(files / "setup.sh", fs::perms(0755));
    const std::u16string notes = HostPathToWindows((files / "notes.txt").string()).windowsPath;
    const std::u16string program = HostPathToWindows((files / "setup.sh").string()).windowsPath;
    const struct {
        const char* name;
        DWORD kind;
        std::u16string target;
        bool reveal;
    } cases[] = {
        {"open a folder", AlertActionOpenTarget, u"C:\\Sync\\Orve\\Reports, 2026", false},
        {"reveal a file", AlertActionRevealInExplorer, u"C:\\Sync\\Orve\\a, b.pdf", true},
        {"open a document", AlertActionOpenTarget, notes, false},
        {"open a program", AlertActionOpenTarget, program, true},
    };
    // The last two cases ask for the same action and differ only in the file: notes.txt is opened,
    // while setup.sh, a script with the execute bits set, is revealed. The commas in the first two
    // targets check that a path is passed on whole.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        OpenedPaths().clear();
        // Kind and target are written anew in each round, which also replaces the other path that
        // the round before left in the shared content.
        content->SetUInt32(kAlertActionKind, test.kind);
        content->SetStringW(kAlertActionTarget, test.target.c_str());
        Show();
        EXPECT_EQ(Attribute(Root(), u"main_content_alert", u"disabled"), "<none>");
        // The notifier writes its next alert meanwhile: the popup keeps its own.
        content->SetStringW(kAlertActionTarget, u"C:\\Elsewhere");
        Click(u"main_content_alert");
        ASSERT_EQ(OpenedPaths().size(), 1u);
        EXPECT_EQ(OpenedPaths()[0].path, test.target);
        EXPECT_EQ(OpenedPaths()[0].reveal, test.reveal);
        EXPECT_FALSE(IsWindow(window)) << "closed after the action";
        // The reference is given back before the next Show overwrites the pointer. Setting it to
        // null keeps the fixture's destructor from releasing the last document twice.
        document->Release();
        document = nullptr;
    }
}

// The alert asks for a ticket, but the session has none to give. The address must still be opened,
// with no st= parameter added.
TEST_F(AlertPopup, AWebPageWithoutATicketOpensThePlainAddress) {
    content->SetUInt32(kAlertActionKind, AlertActionOpenWebPage);
    content->SetStringW(kAlertActionTarget, u"https://example.com/shared?id=7");
    content->SetBool(kAlertWithTicket, true);
    content->SetStringW(kAlertTicketService, u"files");
    content->SetStringW(kAlertClientServiceId, u"desktop");
    Show();
    Click(u"main_content_alert");
    ASSERT_EQ(Browsed().size(), 1u);
    EXPECT_NE(Browsed()[0].find(u"https://example.com/shared?id=7"), std::u16string::npos);
    EXPECT_EQ(Browsed()[0].find(u"st="), std::u16string::npos);
}

TEST_F(AlertPopup, AnUpdateRefillsTheOpenPopupAndRestartsItsTimer) {
    content->SetUInt32(kAlertDisplayTime, 5000);
    Show();
    clock.Advance(4000);
    DrainPopup();
    // The update is a fresh collection without a file name, so the check for an empty filename
    // shows that the old report.pdf does not stay behind.
    CVorPtr<IVorDataObject> next;
    next.Attach(vxLib::CreateKeyValueCollection());
    next->SetStringW(kAlertTitle, u"Upload finished");
    next->SetStringW(kAlertDetails, u"plan.odt is in your vault");
    next->SetUInt32(kAlertDisplayTime, 5000);
    ASSERT_EQ(document->UpdateData(next), S_OK);
    DrainPopup();
    EXPECT_EQ(Text(Root(), u"msgTitle"), "Upload finished");
    EXPECT_EQ(Text(Root(), u"filename"), "");
    // 8000 ms after opening but 4000 after the update: the first timer would have closed the popup
    // at 5000. Another 1000 completes the new 5000.
    clock.Advance(4000);
    DrainPopup();
    EXPECT_TRUE(IsWindow(window)) << "the timer started again";
    clock.Advance(1000);
    DrainPopup();
    EXPECT_FALSE(IsWindow(window));
}

// The page's layout, for the headless engine: the alert's width, and a line
// of 20 px for each 45 characters of details below 100 px of title bar,
// title and file name. The engine keeps the function for the process: it
// lays out only the popup of the test that set it.
CAlertUIDocument* const* g_laidOut = nullptr;
HRESULT LayOutAlert(void*, const WCHAR*, const char*, BSTR* resultJson) {
    const CAlertUIDocument* popup = g_laidOut ? *g_laidOut : nullptr;
    // With no popup to measure, the answer is that of a page without this function, so tests that
    // don't set g_laidOut are not affected by it.
    if (!popup) {
        return VOR_E_HTML_NOFUNCTION;
    }
    const size_t characters = Text(popup->RootElement(), u"msgDetails").size();
    // Rounds up, with one line at least: 30 characters give 74 / 45 = 1 line and 120 px, 185 give
    // 229 / 45 = 5 lines and 200 px, 2000 give 45 lines and 1000 px, which the window must cut to
    // the 800 of the work area.
    const size_t lines = std::max<size_t>(1, (characters + 44) / 45);
    *resultJson = SysAllocString(FormatW(u"[360,%u]", unsigned(100 + 20 * lines)).c_str());
    return S_OK;
}

TEST_F(AlertPopup, TheWindowTakesTheSizeOfItsContent) {
    UIDesktopLayout desktop;
    desktop.workArea = {0, 0, 1280, 800};
    SetDesktopLayout(desktop);
    struct Case {
        std::u16string details;
        int32_t height;
    };
    const Case cases[] = {
        {u"report.pdf is on this computer", 120},
        {u"report.pdf could not be downloaded: the server refused it three times, and the "
         u"next attempt is in an hour. Free some space on the disk, or choose fewer folders "
         u"to sync on this computer.",
         200},
        // Taller than the screen: the window stops at the work area.
        {std::u16string(2000, u'x'), 800},
    };
    // The address of the fixture's pointer is kept, not its value: the document is still null here
    // and is made by the first Show below.
    g_laidOut = &document;
    // A destructor does this so that it also happens when an ASSERT leaves the test early;
    // g_laidOut would otherwise point into a fixture that is gone.
    struct Restore {
        ~Restore() {
            g_laidOut = nullptr;
            SetDesktopLayout(UIDesktopLayout{});
        }
    } restore;
    session.test->SetPageFunction("contentSize", &LayOutAlert, nullptr);
    for (const Case& test : cases) {
        // The first opens the popup, the others go into the open one.
        content.Attach(vxLib::CreateKeyValueCollection());
        content->SetStringW(kAlertTitle, u"Download");
        content->SetStringW(kAlertDetails, test.details.c_str());
        if (!document) {
            Show();
        } else {
            ASSERT_EQ(document->UpdateData(content), S_OK);
            DrainPopup();
        }
        ASSERT_NE(document->Window(), nullptr);
        EXPECT_EQ(document->Window()->GetWidth(), 360) << Narrow(test.details);
        EXPECT_EQ(document->Window()->GetHeight(), test.height) << Narrow(test.details);
    }
}

TEST(AlertObject, SettersWriteTheContentAndShowOpensOnePopup) {
    CSessionProcess session({"slideIn"});
    CAlertUI* alert = nullptr;
    ASSERT_EQ(CreateModuleObject(&alert), VOR_S_OK);
    // Title and details refuse null, while the ticket parameters, the target and the file name
    // accept it.
    EXPECT_EQ(alert->SetTitle(nullptr), E_INVALIDARG);
    EXPECT_EQ(alert->SetDetails(nullptr), E_INVALIDARG);
    EXPECT_EQ(alert->SetTicketParams(u"files", nullptr), S_OK);
    EXPECT_EQ(alert->SetAction(AlertActionOpenTarget, nullptr), S_OK);
    EXPECT_EQ(alert->SetFileName(nullptr), S_OK);
    EXPECT_EQ(alert->SetLevel(1), S_OK);
    EXPECT_EQ(alert->SetTitle(u"First"), S_OK);
    EXPECT_EQ(alert->SetDetails(u"one"), S_OK);
    EXPECT_EQ(alert->SetDisplayTime(0), S_OK);
    ASSERT_EQ(alert->Show(), S_OK);
    HWND popup = nullptr;
    // The popup is made on the alert's worker thread and may not exist yet when Show returns, so
    // this thread polls for it, within a bound.
    for (int round = 0; round < 1000000 && !popup; ++round) {
        popup = alert->GetPopupWindow();
        std::this_thread::yield();
    }
    ASSERT_NE(popup, nullptr);
    EXPECT_NE(FindWindowW(kAlertWindowClass, nullptr), nullptr);
    // A second alert goes into the open popup.
    EXPECT_EQ(alert->SetTitle(u"Second"), S_OK);
    ASSERT_EQ(alert->Show(), S_OK);
    EXPECT_EQ(alert->GetPopupWindow(), popup) << "no second window";
    // The window is checked right after Release with no wait, so the worker must have closed the
    // popup by the time Release returns.
    alert->Release();
    EXPECT_FALSE(IsWindow(popup)) << "the popup goes with the object";
}

}  // namespace
