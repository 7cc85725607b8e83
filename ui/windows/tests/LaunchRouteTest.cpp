// The launch route: a request sent on the session channel reaches the host
// window on the UI thread, which creates the UI object by id (the UI router
// for elements) and keeps it while its window lives; a hung UI thread makes
// the caller return at its deadline, and the request runs later.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/ShowMainWindow.h"
#include "ui/windows/UIHostWindow.h"
#include "ui/windows/tests/LaunchFixture.h"
#include "vxlib/Include/VorInstanceFactory.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

using ipctest::NewObject;
using vxLib::CVorPtr;

// Maps a file of the build's output folder from its host path to the Windows form that the
// repository's paths and the install folder use.
std::u16string OutputFile(const char* name) {
    return HostPathToWindows(std::string(VX_BIN_DIR) + "/" + name).windowsPath;
}

// Every id of the fixture module, nothing else.
class CFixtureRepository final : public IVorObjectRepository {
public:
    // Registers this object for the whole process, and the destructor takes it back, so the
    // repository must outlive whatever still looks up modules. The fixture declares it before the
    // UI thread for that reason.
    CFixtureRepository() { vxLib::SetObjectRepository(this); }
    ~CFixtureRepository() { vxLib::SetObjectRepository(nullptr); }
    // The router, the document, the plain object and the main UI all come from one module, so the
    // path lookup below needs no table of its own.
    bool IsKnown(REFCLSID id) override {
        return id == ui::kUIRouterObjectId || id == launchfixture::kDocumentId ||
               id == launchfixture::kPlainObjectId || id == ui::kDefaultMainUIId;
    }
    // For an unknown id the path is left untouched and false is returned; the tests use such ids
    // to see a launch refused.
    bool GetModulePath(REFCLSID id, std::u16string& path) override {
        if (!IsKnown(id)) {
            return false;
        }
        path = OutputFile("UILaunchFixture.dll");
        return true;
    }
};

// A token hook that answers for "installdir" alone. Other names return FALSE with the value
// unchanged.
BOOL InstallFolderIsOutput(const WCHAR* name, CStringW& value) {
    if (std::u16string_view(name) != u"installdir") {
        return FALSE;
    }
    value = HostPathToWindows(VX_BIN_DIR).windowsPath.c_str();
    return TRUE;
}

// The session's UI thread: the host window, a helper window through which
// the test blocks the thread or learns that earlier posts ran, and the loop.
constexpr UINT WM_TEST_BLOCK = WM_USER + 1;
// Both numbers go to the helper window alone, so they cannot clash with messages that the host
// window defines from WM_USER up.
constexpr UINT WM_TEST_MARK = WM_USER + 2;

// Owns the thread, its events and the handles of its windows. One object serves a single Block and
// Unblock pair: both events are manual-reset and nothing resets them, so a second Block would not
// hold the thread.
struct CUiThread {
    HANDLE blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE unblock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Auto-reset, unlike the other two: each Drain consumes its own signal, so Drain can be called
    // repeatedly.
    HANDLE marked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The UI thread holds the reference and releases it when its loop ends, so tests must not use
    // this pointer after Stop.
    CUIHostWindow* host = nullptr;
    HWND hostWindow = nullptr;
    HWND helper = nullptr;
    // Stays -1 until the message loop ends. Read it after Stop, because the join is what makes the
    // thread's write visible.
    int exitCode = -1;
    std::thread thread;

    // The object travels in lParam, and only the two test messages carry it. For any other
    // message, such as those sent during window creation, the cast pointer must not be
    // dereferenced.
    static LRESULT HelperProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<CUiThread*>(lParam);
        if (message == WM_TEST_BLOCK) {
            SetEvent(self->blocked);
            // Waiting inside the window procedure keeps the thread from retrieving or answering
            // messages, which is what a hung UI thread looks like to the host's senders.
            WaitForSingleObject(self->unblock, INFINITE);
            return 0;
        }
        if (message == WM_TEST_MARK) {
            SetEvent(self->marked);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    // Creates both windows on the new thread, because a window's messages are delivered to the
    // thread that created it. The promise is fulfilled after the last handle is stored, so host,
    // hostWindow and helper are usable once Start returns.
    void Start() {
        std::promise<void> ready;
        thread = std::thread([&] {
            host = new CUIHostWindow;
            host->InternalAddRef();
            EXPECT_EQ(host->Initialize(), VOR_S_OK);
            EXPECT_EQ(host->CreateHostWindow(), S_OK);
            hostWindow = host->GetHandle();
            WNDCLASSEXW helperClass{};
            helperClass.cbSize = sizeof helperClass;
            helperClass.lpfnWndProc = HelperProc;
            helperClass.lpszClassName = u"VxTestUiHelper";
            // Each test starts a new UI thread in the same process, so the class may be registered
            // already. The result is ignored because the existing class has the same procedure.
            RegisterClassExW(&helperClass);
            helper = CreateWindowExW(0, u"VxTestUiHelper", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, nullptr, nullptr);
            ready.set_value();
            MSG msg;
            // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with 0 ends the loop
            // on both.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                DispatchMessageW(&msg);
            }
            // For WM_QUIT, wParam is the exit code given when the quit was posted.
            exitCode = int(msg.wParam);
            host->Release();
        });
        ready.get_future().wait();
    }
    // Returns once every message posted to the thread before it has run.
    void Drain() {
        // Posted messages are retrieved in order, so when the mark is handled the earlier ones are
        // done. Calling this while the thread is blocked would wait forever, so Unblock has to
        // come first.
        PostMessageW(helper, WM_TEST_MARK, 0, LPARAM(this));
        WaitForSingleObject(marked, INFINITE);
    }
    void Block() {
        PostMessageW(helper, WM_TEST_BLOCK, 0, LPARAM(this));
        // Returning only after the thread has entered the wait means that whatever the test sends
        // next really meets a blocked thread.
        WaitForSingleObject(blocked, INFINITE);
    }
    void Unblock() { SetEvent(unblock); }
    // Ends the thread the way the plug-in does: the host window goes.
    void Stop() {
        // The check makes a second call do nothing: one test stops the thread itself, then
        // TearDown and the destructor call Stop again.
        if (thread.joinable()) {
            // Set first, since a thread still held in HelperProc could not take the WM_CLOSE and
            // the join would not return.
            SetEvent(unblock);
            PostMessageW(hostWindow, WM_CLOSE, 0, 0);
            thread.join();
        }
    }
    // The events are closed after the join because the thread's helper procedure still uses them
    // until then.
    ~CUiThread() {
        Stop();
        CloseHandle(blocked);
        CloseHandle(unblock);
        CloseHandle(marked);
    }
};

// Joins a UI thread with a host window, the fixture module's repository and a clock moved by hand.
// Tests either post to the host directly or first call ServeSessionChannel and launch through it.
class LaunchRoute : public testing::Test {
protected:
    void SetUp() override {
        // Must be set before the UI thread starts, because the host makes the main UI ahead of any
        // request while it starts.
        setenv("VX_HTML_BACKEND", "headless", 1);
        objectmanager::testing::ForgetObjectManager();
        ui.Start();
    }
    void TearDown() override {
        ui.Stop();
        // The server exists only in tests that called ServeSessionChannel. It is stopped before
        // handlerEntered is closed, since the launch handler signals that event.
        if (server) {
            server->Stop();
        }
        objectmanager::testing::ForgetObjectManager();
        CloseHandle(handlerEntered);
    }
    // The session channel of this process, served as the UI thread's owner
    // serves it: each launch goes to the host window.
    void ServeSessionChannel() {
        // An ASSERT in here returns from this function only; the calling test goes on with the
        // failure recorded.
        ipc = ipctest::LoadIpc();
        ASSERT_TRUE(ipc);
        // The caller's side has to arrive at the same name, which is a fixed prefix followed
        // directly by the session id: session 1 gives a name ending in "}1".
        const std::u16string name = Utf8ToUtf16("{436E95FE-192E-469f-8F34-5038FBA89BF4}" +
                                                std::to_string(ui::GetProcessSessionId()))
                                        .value();
        ASSERT_EQ(ipc->CreateServer(name.c_str(), &server), S_OK);
        // The event is set before PostRequest, which may wait for a hung UI thread, so a test can
        // tell that a launch has arrived while it is still unanswered. The host's result becomes
        // the launch's result.
        ASSERT_EQ(ipctest::Add(server, ui::kLaunchUICommand,
                               [this](IVorIpcPeer*, IVorBase* request, IVorBase**) {
                                   SetEvent(handlerEntered);
                                   return ui.host->PostRequest(ipctest::AsData(request));
                               }),
                  S_OK);
        // Started after the command is added, so no launch can reach a server that does not know
        // it yet.
        ASSERT_EQ(server->Start(), S_OK);
    }
    // The mode decides what the fixture's plain object does in Show: 0 opens a window, 1 succeeds
    // without one, 2 fails.
    CVorPtr<IVorDataObject> PlainRequest(uint32_t mode = 0) {
        CVorPtr<IVorDataObject> request = NewObject();
        request->SetGuid(ui::kUIRequestObjectId, &launchfixture::kPlainObjectId);
        request->SetUInt32(2003, mode);
        return request;
    }
    // The count the host window reports for a message of it.
    WPARAM Ask(UINT message) {
        // The host answers by posting the same message number, with the count in wParam, to the
        // window named in the request. The asker is created on the calling thread so that the
        // answer lands in this thread's queue.
        WNDCLASSEXW askerClass{};
        askerClass.cbSize = sizeof askerClass;
        askerClass.lpfnWndProc = DefWindowProcW;
        askerClass.lpszClassName = u"VxTestAsker";
        RegisterClassExW(&askerClass);
        HWND asker = CreateWindowExW(0, u"VxTestAsker", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, nullptr, nullptr);
        SendMessageW(ui.hostWindow, message, WPARAM(asker), 0);
        MSG msg{};
        // SendMessageW returns after the host has handled the question, so the answer is already
        // queued and no wait is needed. Without an answer the expectation fails and the zeroed
        // message yields 0.
        EXPECT_TRUE(PeekMessageW(&msg, asker, message, message, PM_REMOVE));
        DestroyWindow(asker);
        return msg.wParam;
    }

    // Time moves only when a test moves it: a UI thread slow to answer on a
    // loaded machine is never taken for a hung one.
    vxplat::CTestClock clock;
    teststate::CRealRuntimeManager manager;
    CFixtureRepository repository;
    teststate::CTokenHookScope tokens{InstallFolderIsOutput};
    testruntime::CScope runtimeFolder;
    // Declared after the clock, manager, repository, token hook and runtime folder, so it is
    // destroyed before them and its thread never outlives what it uses.
    CUiThread ui;
    HANDLE handlerEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CVorPtr<IVorIpc> ipc;
    CVorPtr<IVorIpcServer> server;
};

TEST_F(LaunchRoute, AnElementLaunchedOnTheSessionChannelIsShownThroughTheRouter) {
    ServeSessionChannel();
    CVorPtr<IVorDataObject> request = NewObject();
    request->SetStringW(2002, u"Hello from the caller");
    ASSERT_EQ(ui::ShowUIElementWithData(launchfixture::kDocumentId, request), S_OK);
    const HWND document = FindWindowW(launchfixture::kDocumentClass, nullptr);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(document, nullptr),
              GetWindowThreadProcessId(ui.hostWindow, nullptr))
        << "documents live on the UI thread";
    EXPECT_TRUE(IsWindowVisible(document));

    // An element nobody serves is refused, and nothing is shown.
    EXPECT_EQ(ui::ShowUIElement(MakeGuid("{00000000-0000-0000-0000-0000000000AB}")), E_FAIL);
}

TEST_F(LaunchRoute, AnotherProcessOfTheSessionLaunchesTheElement) {
    ServeSessionChannel();
    // The peer only sends the request. The document is created by the UI thread of this process,
    // which is why the window is looked for here.
    ipctest::CChildProcess peer("ui_launch_peer", {});
    EXPECT_EQ(peer.Line(), "result 0x00000000");
    EXPECT_NE(FindWindowW(launchfixture::kDocumentClass, nullptr), nullptr);
}

TEST_F(LaunchRoute, AHungUiThreadMakesTheCallerReturnAtItsDeadlineAndTheRequestRunsLater) {
    ui.Block();
    auto posted = std::async(std::launch::async, [&] { return ui.host->PostRequest(PlainRequest()); });
    // The clock may move only once PostRequest has begun its timed wait. A wait begun after the
    // advance would count its deadline from the new time and would not end.
    clock.WaitForTimedWaiters(1);
    clock.Advance(kUIHostSendTimeoutMs);
    // A request the UI thread has not taken by the deadline still counts as accepted.
    EXPECT_EQ(posted.get(), S_OK);
    EXPECT_EQ(FindWindowW(launchfixture::kPlainClass, nullptr), nullptr) << "not yet run";
    ui.Unblock();
    ui.Drain();
    EXPECT_NE(FindWindowW(launchfixture::kPlainClass, nullptr), nullptr) << "run once unblocked";
}

TEST_F(LaunchRoute, ALaunchOnTheChannelReturnsWhileTheUiThreadHangsAndTheElementShowsLater) {
    ServeSessionChannel();
    ui.Block();
    auto launched = std::async(std::launch::async,
                               [] { return ui::ShowUIElement(launchfixture::kDocumentId); });
    WaitForSingleObject(handlerEntered, INFINITE);
    // The caller's wait for its reply and the host's wait for the UI thread.
    clock.WaitForTimedWaiters(2);
    // Both waits are registered by now, so this one step reaches the host's send deadline and the
    // handler can reply.
    clock.Advance(kUIHostSendTimeoutMs);
    EXPECT_EQ(launched.get(), S_OK);
    EXPECT_EQ(FindWindowW(launchfixture::kDocumentClass, nullptr), nullptr);
    ui.Unblock();
    ui.Drain();
    EXPECT_NE(FindWindowW(launchfixture::kDocumentClass, nullptr), nullptr);
}

TEST_F(LaunchRoute, RequestsThatShowNothingKeepNothing) {
    CVorPtr<IVorDataObject> withoutId = NewObject();
    // A request that names no object is accepted and has no effect, unlike one that names an
    // object nobody serves.
    EXPECT_EQ(ui.host->PostRequest(withoutId), S_OK);
    EXPECT_EQ(ui.host->PostRequest(PlainRequest(1)), S_OK) << "shown without a window";
    EXPECT_EQ(ui.host->PostRequest(PlainRequest(2)), E_FAIL) << "a failed show";
    CVorPtr<IVorDataObject> unknown = NewObject();
    const GUID nobody = MakeGuid("{00000000-0000-0000-0000-0000000000CD}");
    unknown->SetGuid(0, &nobody);
    EXPECT_EQ(ui.host->PostRequest(unknown), E_FAIL);
    // Zero shows that neither the failed shows nor the show without a window left an entry in the
    // host.
    EXPECT_EQ(Ask(WM_UIHOST_QUEUECOUNT), 0u);
    EXPECT_EQ(FindWindowW(launchfixture::kPlainClass, nullptr), nullptr);
}

TEST_F(LaunchRoute, AClosedWindowsObjectIsReleasedAfterTheDelayAndTheHostEndsTheThread) {
    ASSERT_EQ(ui.host->PostRequest(PlainRequest()), S_OK);
    const HWND plain = FindWindowW(launchfixture::kPlainClass, nullptr);
    ASSERT_NE(plain, nullptr);
    PostMessageW(plain, WM_CLOSE, 0, 0);
    // The close and the mark go to windows of the same thread, so the window is gone when Drain
    // returns.
    ui.Drain();
    EXPECT_EQ(Ask(WM_UIHOST_CLOSINGCOUNT), 1u) << "kept until the release delay";
    clock.Advance(kUIHostReleaseDelayMs);
    // The timer comes once the UI thread finds nothing posted; asking posts
    // nothing to it.
    WPARAM closing = 1;
    // The bound turns a release that does not come into a failed expectation instead of a hang.
    for (int round = 0; round < 100000 && closing != 0; ++round) {
        closing = Ask(WM_UIHOST_CLOSINGCOUNT);
        std::this_thread::yield();
    }
    EXPECT_EQ(closing, 0u);

    ASSERT_EQ(ui.host->PostRequest(PlainRequest()), S_OK);
    const HWND second = FindWindowW(launchfixture::kPlainClass, nullptr);
    ASSERT_NE(second, nullptr);
    // Called while the second window is open, to see the host take it down on its way out.
    ui.Stop();
    EXPECT_FALSE(IsWindow(second)) << "the host's end destroys what it hosts";
    EXPECT_EQ(ui.exitCode, 1);
}

}  // namespace

namespace {

TEST_F(LaunchRoute, TheRouterShowsOnlyAnElementThatIsNamedAndServed) {
    CVorPtr<IVorUIElement> router;
    ASSERT_EQ(manager.Get()->CreateObject(ui::kUIRouterObjectId, IID_IVorUIElement,
                                          reinterpret_cast<void**>(&router)),
              VOR_S_OK);
    HWND window = nullptr;
    CVorPtr<IVorDataObject> request = NewObject();
    // The router tells two refusals apart: a request without an element id is E_INVALIDARG, an id
    // that nobody serves is E_NOINTERFACE.
    EXPECT_EQ(router->Show(nullptr, request, &window), E_INVALIDARG);
    const GUID nobody = MakeGuid("{00000000-0000-0000-0000-0000000000EF}");
    request->SetGuid(ui::kUIRequestElementId, &nobody);
    EXPECT_EQ(router->Show(nullptr, request, &window), E_NOINTERFACE);
    EXPECT_EQ(window, nullptr);
    request->SetGuid(ui::kUIRequestElementId, &launchfixture::kDocumentId);
    ASSERT_EQ(router->Show(ui.hostWindow, request, &window), S_OK);
    ASSERT_TRUE(IsWindow(window));
    // Called directly, the router shows the element on the calling thread even though its parent
    // belongs to the UI thread. DestroyWindow must therefore also be called from here.
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    DestroyWindow(window);
}

TEST_F(LaunchRoute, AnOpenMainWindowIsOnlyBroughtToTheFront) {
    // A bare window of the main window's class is enough for the check, and the default procedure
    // keeps the real page out of this test.
    WNDCLASSEXW mainClass{};
    mainClass.cbSize = sizeof mainClass;
    mainClass.lpfnWndProc = DefWindowProcW;
    mainClass.lpszClassName = kMainWindowClass;
    RegisterClassExW(&mainClass);
    const HWND main = CreateWindowExW(0, kMainWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr);
    ASSERT_NE(main, nullptr);
    CShowMainWindow* show = nullptr;
    ASSERT_EQ(CreateModuleObject(&show), VOR_S_OK);
    HWND window = nullptr;
    EXPECT_EQ(show->Show(nullptr, nullptr, &window), E_INVALIDARG);
    CVorPtr<IVorDataObject> request = NewObject();
    // S_FALSE tells the caller that the window handed back was already open and not made for this
    // request.
    EXPECT_EQ(show->Show(nullptr, request, &window), S_FALSE);
    EXPECT_EQ(window, main);
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_EQ(GetForegroundWindow(), main);
    show->Release();
    DestroyWindow(main);
    // The main window's own document registers the class with its procedure.
    UnregisterClassW(kMainWindowClass, nullptr);
}

}  // namespace

namespace {

// The live objects of the fixture module.
LONG FixtureObjects() {
    // RTLD_NOLOAD gives a handle only if the module is already loaded, so counting does not load
    // it. The handle still adds a reference, which dlclose returns. A result of -1 means no module
    // or no such export.
    void* module = dlopen(VX_BIN_DIR "/UILaunchFixture.dll", RTLD_NOW | RTLD_NOLOAD);
    if (!module) {
        return -1;
    }
    auto count = reinterpret_cast<LONG (*)()>(dlsym(module, "GetObjectCount"));
    const LONG live = count ? count() : -1;
    dlclose(module);
    return live;
}

TEST_F(LaunchRoute, TheMainUiMadeAheadServesOneRequestAndIsMadeAgainAfterItsWindowCloses) {
    CVorPtr<IVorDataObject> request = NewObject();
    request->SetGuid(ui::kUIRequestObjectId, &ui::kDefaultMainUIId);
    const LONG ahead = FixtureObjects();
    ASSERT_GE(ahead, 1) << "the main UI was made when the host started";
    ASSERT_EQ(ui.host->PostRequest(request), S_OK);
    EXPECT_EQ(FixtureObjects(), ahead) << "the first request took the one made ahead";
    const HWND first = FindWindowW(launchfixture::kPlainClass, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ui.host->PostRequest(request), S_OK);
    // With ahead at 1, the first request uses that object and the count stays 1; the second
    // request makes another and the count is 2.
    EXPECT_EQ(FixtureObjects(), ahead + 1) << "a further request makes a new object";

    PostMessageW(first, WM_CLOSE, 0, 0);
    ui.Drain();
    clock.Advance(kUIHostReleaseDelayMs);
    WPARAM closing = 1;
    for (int round = 0; round < 100000 && closing != 0; ++round) {
        closing = Ask(WM_UIHOST_CLOSINGCOUNT);
        std::this_thread::yield();
    }
    ASSERT_EQ(closing, 0u);
    // Closing the first window frees one object and the main UI made ahead adds one, so the count
    // is 2 again when ahead was 1.
    EXPECT_EQ(FixtureObjects(), ahead + 1) << "released, and the main UI made ahead again";
}

}  // namespace

namespace {

TEST_F(LaunchRoute, TheMainUiMadeAheadThatShowsNothingIsMadeAgainAfterTheDelay) {
    const LONG ahead = FixtureObjects();
    ASSERT_GE(ahead, 1) << "the main UI was made when the host started";
    CVorPtr<IVorDataObject> failing = NewObject();
    failing->SetGuid(ui::kUIRequestObjectId, &ui::kDefaultMainUIId);
    // Mode 2 makes the main UI's Show fail, so the object made ahead is used up without any
    // window.
    failing->SetUInt32(2003, 2);
    EXPECT_EQ(ui.host->PostRequest(failing), E_FAIL);
    EXPECT_EQ(FixtureObjects(), ahead - 1) << "the object made ahead went with the failed show";

    clock.Advance(kUIHostReleaseDelayMs);
    // The timer comes once the UI thread finds nothing posted; asking posts
    // nothing to it.
    LONG live = FixtureObjects();
    // Polls the object count, not the closing count: no window has closed here, so the closing
    // count would prove nothing. The answer to Ask is not used.
    for (int round = 0; round < 100000 && live != ahead; ++round) {
        Ask(WM_UIHOST_CLOSINGCOUNT);
        live = FixtureObjects();
        std::this_thread::yield();
    }
    ASSERT_EQ(live, ahead) << "made ahead again without any window closing";
    CVorPtr<IVorDataObject> request = NewObject();
    request->SetGuid(ui::kUIRequestObjectId, &ui::kDefaultMainUIId);
    ASSERT_EQ(ui.host->PostRequest(request), S_OK);
    EXPECT_EQ(FixtureObjects(), ahead) << "the next request took the one made again";
    EXPECT_NE(FindWindowW(launchfixture::kPlainClass, nullptr), nullptr);
}

}  // namespace
