/*
 * Drives the platform's window, message queue, timer and hook calls and checks what reaches a
 * recording window procedure. Each test gets its own registered class; it acts through the API,
 * then compares return values, last errors and the recorded calls. The record is reached through a
 * global pointer and guarded by a mutex, because a procedure runs on the thread that owns the
 * window, which in some tests is a worker. Several timeout and timer tests create a test clock and
 * advance it by hand, so long waits take no real time; worker threads are kept in step with
 * events.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/messages/Messages.h"

namespace {

// One run of the procedure. threadId is read inside it, so it names the thread that ran the call,
// not the one that sent it.
struct Call {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD threadId;
};

// Procedure calls of the current test, from whichever thread owns the window.
std::mutex g_callsMutex;
// Points at the running fixture's calls from SetUp until the end of TearDown and is null
// otherwise, when nothing is recorded.
std::vector<Call>* g_calls = nullptr;

// Records first and answers afterwards, so a creation that gets refused still leaves its messages
// in the list.
LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        // The lock covers only the append. DefWindowProcW runs after its release, so a call nested
        // in the default handling can record itself without a deadlock.
        std::lock_guard lock(g_callsMutex);
        if (g_calls)
            g_calls->push_back(Call{window, message, wParam, lParam, GetCurrentThreadId()});
    }
    if (message == WM_CREATE) {
        // For WM_CREATE, lParam points to the creation data. A create parameter of -1 is a marker
        // that asks for a refusal; it is compared, not dereferenced.
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        if (create->lpCreateParams == reinterpret_cast<void*>(-1))
            return -1;
    }
    // The doubled wParam ties an answer to its message: 21 gives 42, 50 gives 100.
    if (message == WM_USER + 5)
        return LRESULT(wParam * 2);
    return DefWindowProcW(window, message, wParam, lParam);
}

// A registered class with the recording procedure, unregistered at the end.
class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = &calls;
        // Names run VxTestA, VxTestB and so on, so a class left behind by one test cannot make the
        // next registration fail as a duplicate.
        className = u"VxTest" + std::u16string(1, char16_t(u'A' + counter++));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = className.c_str();
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    void TearDown() override {
        // The list can hold nulls from failed creations and handles a test has already destroyed,
        // so each is checked before it is destroyed.
        for (HWND window : windows) {
            if (IsWindow(window))
                DestroyWindow(window);
        }
        // A class with living windows refuses to unregister, so the windows must go first, and one
        // that was left over shows up as a failure here.
        EXPECT_TRUE(UnregisterClassW(className.c_str(), nullptr));
        // Cleared last, because destroying the windows above still runs the procedure.
        g_calls = nullptr;
    }
    // The calling thread becomes the owner of the window. param reaches the procedure as
    // lpCreateParams. The windows list has no lock, so a worker may call this only while the main
    // thread is held back, as the tests do with events.
    HWND Create(const char16_t* title = u"", HWND parent = nullptr, void* param = nullptr) {
        HWND window = CreateWindowExW(0, className.c_str(), title, 0, 0, 0, 0, 0, parent, nullptr,
                                      nullptr, param);
        windows.push_back(window);
        return window;
    }
    // Takes every message there is and dispatches it.
    void Pump() {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    std::vector<Call> calls;
    std::u16string className;
    std::vector<HWND> windows;
    // Static because gtest builds a new fixture object for each test, and the names must differ
    // across them.
    static inline int counter = 0;
};

// Posting only queues: the procedure stays silent through both peeks and runs when the message is
// dispatched.
TEST_F(MessagesTest, PostPeekAndDispatch) {
    HWND window = Create();
    ASSERT_NE(window, nullptr);
    // Drops the creation messages, so that the counts below cover the posted message alone.
    calls.clear();
    ASSERT_TRUE(PostMessageW(window, WM_USER + 5, 21, 8));

    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5u);
    ASSERT_TRUE(PeekMessageW(&msg, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.wParam, 21u);
    EXPECT_EQ(msg.lParam, 8);
    // msg is dispatched below, so this also relies on an empty peek leaving it as it was.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(calls.empty());

    EXPECT_EQ(DispatchMessageW(&msg), 42);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, WM_USER + 5u);
}

TEST_F(MessagesTest, FiltersAndQuitOrder) {
    HWND window = Create();
    // Requested first but delivered last: the quit request is held back until no posted message
    // matches the filter.
    PostQuitMessage(3);
    PostMessageW(window, WM_APP + 1, 0, 0);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    PostMessageW(window, WM_USER + 2, 0, 0);

    MSG msg{};
    // A range: the first message inside it.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 100, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1u);
    EXPECT_EQ(msg.hwnd, nullptr);
    // Thread messages only: none left, and a quit request waits for the rest.
    ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    ASSERT_TRUE(PeekMessageW(&msg, window, WM_USER, WM_USER + 100, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 2u);

    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_APP + 1u);
    // WM_QUIT makes GetMessageW return 0, and taking it uses up the request, so the next peek
    // finds nothing.
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // A posted WM_QUIT passes any range.
    PostMessageW(window, WM_QUIT, 0, 0);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE));

    SetLastError(0);
    // An unknown window gives -1, which is neither 0 nor a message; this is why a message loop has
    // to test for > 0.
    EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(uintptr_t(0x777)), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessagesTest, DestroyedWindowRefusesPostsAndDropsItsMessages) {
    HWND window = Create();
    // Queued before the destruction, so the empty peek below shows that it went with the window.
    PostMessageW(window, WM_USER, 1, 0);
    calls.clear();
    ASSERT_TRUE(DestroyWindow(window));
    // The window was never shown, so these two messages are the whole exchange, in this order.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, WM_DESTROY);
    EXPECT_EQ(calls[1].message, WM_NCDESTROY);
    EXPECT_FALSE(IsWindow(window));

    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    SetLastError(0);
    // The caller still owns what it meant to hand over.
    EXPECT_FALSE(PostMessageW(window, WM_USER, 1, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessagesTest, CreationHooks) {
    int marker = 0;
    HWND window = Create(u"Main", nullptr, &marker);
    ASSERT_NE(window, nullptr);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, WM_NCCREATE);
    EXPECT_EQ(calls[1].message, WM_CREATE);

    // WM_CREATE answering -1 fails the creation and destroys the window.
    calls.clear();
    EXPECT_EQ(Create(u"", nullptr, reinterpret_cast<void*>(-1)), nullptr);
    // Indices 0 and 1 are the creation messages, as above; the two that follow come from tearing
    // down the refused window.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].message, WM_DESTROY);
    // Create returned null, so the recorded call is the only source of the handle.
    EXPECT_FALSE(IsWindow(calls[0].window));

    SetLastError(0);
    EXPECT_EQ(
        CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    WNDCLASSEXW again{};
    again.cbSize = sizeof again;
    // This registration names no procedure either, and the duplicate name is still the error
    // expected.
    again.lpszClassName = className.c_str();
    EXPECT_EQ(RegisterClassExW(&again), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    // The window titled Main is still alive, so the class is in use.
    EXPECT_FALSE(UnregisterClassW(className.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
}

TEST_F(MessagesTest, FindWindowByClassAndTitle) {
    // A parent of HWND_MESSAGE makes a message-only window, which FindWindowW does not search. It
    // shares the class with main, so it would be a wrong match for a search by class alone.
    HWND messageOnly = Create(u"Hidden", HWND_MESSAGE);
    HWND main = Create(u"Main Window");
    HWND child = Create(u"Child", main);
    ASSERT_TRUE(messageOnly && main && child);

    std::u16string lower = className;
    // Folds ASCII letters only, so VxTestE becomes vxteste. Class and title must both match
    // without regard to case.
    for (char16_t& c : lower) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    EXPECT_EQ(FindWindowW(className.c_str(), nullptr), main);
    EXPECT_EQ(FindWindowW(lower.c_str(), u"MAIN WINDOW"), main);
    EXPECT_EQ(FindWindowW(nullptr, u"Main Window"), main);
    // Neither a message-only window nor a child is a top-level window, so even an exact title does
    // not find it.
    EXPECT_EQ(FindWindowW(className.c_str(), u"Hidden"), nullptr);
    EXPECT_EQ(FindWindowW(className.c_str(), u"Child"), nullptr);
    EXPECT_EQ(FindWindowW(u"QRLMainDialogClass", nullptr), nullptr);

    DWORD processId = 0;
    EXPECT_EQ(GetWindowThreadProcessId(main, &processId), GetCurrentThreadId());
    EXPECT_EQ(processId, GetCurrentProcessId());

    // Destroying a parent destroys its children.
    DestroyWindow(main);
    EXPECT_FALSE(IsWindow(child));
    // messageOnly is still alive and of this class, so null also shows that the search passes over
    // it.
    EXPECT_EQ(FindWindowW(className.c_str(), nullptr), nullptr);
}

// A thread has no queue until it first makes a queue call, and a post to it before then fails. The
// events hold the worker on either side of that point.
TEST_F(MessagesTest, ThreadMessagesNeedAQueue) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD threadId = 0;
    MSG received{};
    // -2 is not a result GetMessageW gives, so a worker that never got that far can be told apart
    // from 0 and -1.
    BOOL got = -2;
    std::thread worker([&] {
        threadId = GetCurrentThreadId();
        SetEvent(ready);
        WaitForSingleObject(go, INFINITE);
        MSG msg{};
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        SetEvent(ready);
        got = GetMessageW(&received, nullptr, 0, 0);
    });
    WaitForSingleObject(ready, INFINITE);
    // The event is manual-reset and would stay signalled. It must be reset before go is set, or
    // the second wait would return at once and the post could come before the queue exists.
    ResetEvent(ready);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(threadId, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    SetEvent(go);
    WaitForSingleObject(ready, INFINITE);
    EXPECT_TRUE(PostThreadMessageW(threadId, WM_USER + 9, 5, 6));
    // got and received are written by the worker, so they are read only after the join.
    worker.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(received.message, WM_USER + 9u);
    EXPECT_EQ(received.lParam, 6);
    CloseHandle(ready);
    CloseHandle(go);
}

TEST_F(MessagesTest, MsgWaitWakesForAPostedMessage) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND window = Create();
    DWORD result = 0;
    // The post may land before or during the wait. Either way the message has not been looked at
    // yet, so it must end the wait.
    std::thread poster([&] { PostMessageW(window, WM_USER, 0, 0); });
    result = MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, 0);
    poster.join();
    // The result after the last handle index means input: with one handle that is WAIT_OBJECT_0 +
    // 1.
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);

    // Input already looked at counts only with MWMO_INPUTAVAILABLE.
    MSG msg{};
    // Leaves the message in the queue but marks it as seen, so a plain wait no longer counts it.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
              WAIT_OBJECT_0 + 1);
    // QS_KEY asks for keyboard input only, so the queued posted message does not satisfy it.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_KEY, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
    // A signalled handle comes before input.
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    // No handles at all: input only.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE),
              WAIT_OBJECT_0);
    Pump();

    // Input takes one of the 64 places a wait can have, so at most 63 handles may be passed and 64
    // are refused.
    std::vector<HANDLE> many(64, event);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(64, many.data(), 0, QS_ALLINPUT, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(event);
}

TEST_F(MessagesTest, MsgWaitTimesOutOnTheTestClock) {
    // No call is handed the clock; the platform's timed waits follow it while this object exists.
    vxplat::CTestClock clock;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0;
    std::thread waiter(
        [&] { result = MsgWaitForMultipleObjectsEx(1, &event, 300000, QS_ALLINPUT, 0); });
    // The clock must not move before the waiter has set its deadline. Otherwise the full 300000 ms
    // would count from the later time and the join would hang.
    clock.WaitForTimedWaiters(1);
    clock.Advance(300000);
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(MessagesTest, SendRunsOnTheOwnerThread) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND window = nullptr;
    DWORD ownerId = 0;
    std::vector<Call> ownerCalls;
    std::thread owner([&] {
        window = Create();
        ownerId = GetCurrentThreadId();
        SetEvent(ready);
        // Messages sent from another thread are answered inside GetMessageW and are not returned
        // to this loop. WM_QUIT ends it, and the window is then destroyed on the thread that owns
        // it.
        MSG msg{};
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        DestroyWindow(window);
    });
    WaitForSingleObject(ready, INFINITE);
    // Blocks this thread until the owner has answered with 50 * 2.
    EXPECT_EQ(SendMessageW(window, WM_USER + 5, 50, 0), 100);
    DWORD_PTR answer = 0;
    EXPECT_EQ(
        SendMessageTimeoutW(window, WM_USER + 5, 4, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 200, &answer),
        1);
    // The return value reports only success; the procedure's own answer, 4 * 2, arrives through
    // the last argument.
    EXPECT_EQ(answer, 8u);
    // A send to this thread's own window runs at once.
    HWND own = Create();
    EXPECT_EQ(SendMessageW(own, WM_USER + 5, 1, 0), 2);
    PostThreadMessageW(ownerId, WM_QUIT, 0, 0);
    owner.join();
    size_t onOwner = 0;
    // The sends of 50 and 4 ran on the owner. The send to own used the same message but carries
    // this thread's id, so the count is 2.
    for (const Call& call : calls)
        onOwner += call.message == WM_USER + 5 && call.threadId == ownerId;
    EXPECT_EQ(onOwner, 2u);
    CloseHandle(ready);
}

TEST_F(MessagesTest, SendsThatTimeOutOrLoseTheirOwner) {
    vxplat::CTestClock clock;
    // Auto-reset events: each SetEvent releases one wait, so both can be used again without a
    // ResetEvent. The owner's steps are create, one peek, then exit.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HWND window = nullptr;
    std::thread owner([&] {
        window = Create();
        SetEvent(ready);
        WaitForSingleObject(go, INFINITE);
        MSG msg{};
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);  // answers whatever was sent
        SetEvent(ready);
        WaitForSingleObject(go, INFINITE);  // then ends without looking again
    });
    WaitForSingleObject(ready, INFINITE);

    // Starting values that differ from the expected zeros, so the checks show that a failed send
    // clears both.
    DWORD_PTR answer = 7;
    LRESULT sent = 1;
    DWORD error = 0;
    // The last error belongs to a thread, so it is copied on the thread that sent.
    auto send = [&] {
        sent = SendMessageTimeoutW(window, WM_USER + 5, 1, 0, SMTO_BLOCK, 200, &answer);
        error = GetLastError();
    };
    std::thread timedOut(send);
    // The owner waits without a limit and so is no timed waiter; the one counted here is the
    // sender with its 200 ms.
    clock.WaitForTimedWaiters(1);
    clock.Advance(200);
    timedOut.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(error, ERROR_TIMEOUT);

    // The owner never sees the message its sender gave up on.
    calls.clear();
    SetEvent(go);
    WaitForSingleObject(ready, INFINITE);
    for (const Call& call : calls) EXPECT_NE(call.message, WM_USER + 5);

    // The owner ends while a sender waits: the send fails.
    std::thread orphaned(send);
    // Once the send is waiting, go lets the owner end without another peek. The clock stands
    // still, so the failure comes from the owner's end and not from the timeout.
    clock.WaitForTimedWaiters(1);
    SetEvent(go);
    owner.join();
    orphaned.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);

    // The owner never called DestroyWindow; its window went when the thread ended.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(SendMessageW(window, WM_USER + 5, 1, 0), 0);
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    CloseHandle(ready);
    CloseHandle(go);
}

// A timer procedure has no context argument, so the ids it is called with are kept in a global. It
// has no lock, as the dispatching is done on the test's own thread.
std::vector<UINT_PTR> g_timerCalls;

void RecordTimer(HWND, UINT message, UINT_PTR id, DWORD) {
    if (message == WM_TIMER)
        g_timerCalls.push_back(id);
}

TEST_F(MessagesTest, TimersComeDueOnTheTestClock) {
    vxplat::CTestClock clock;
    HWND window = Create();
    MSG msg{};
    // A window timer keeps the id it was given. It is due at 1000 ms: 999 yields nothing, and one
    // more does.
    ASSERT_EQ(SetTimer(window, 7, 1000, nullptr), 7u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    clock.Advance(999);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    clock.Advance(1);
    // Posted messages come before a due timer.
    PostMessageW(window, WM_USER, 0, 0);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.wParam, 7u);
    // One WM_TIMER per due time, however long the queue was not read.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // Five periods of 1000 ms pass unread and leave a single WM_TIMER, not five.
    clock.Advance(5000);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // A thread timer with a procedure: dispatching calls the procedure.
    g_timerCalls.clear();
    // Without a window the platform picks the id, so the returned value is the one to compare and
    // to kill.
    const UINT_PTR threadTimer = SetTimer(nullptr, 0, 50, RecordTimer);
    ASSERT_NE(threadTimer, 0u);
    clock.Advance(50);
    ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, nullptr);
    DispatchMessageW(&msg);
    EXPECT_EQ(g_timerCalls, std::vector<UINT_PTR>{threadTimer});
    // A forged WM_TIMER does not reach a procedure.
    MSG forged = msg;
    // The copy keeps the real message's other fields, but its id matches no timer, so the dispatch
    // must look the timer up instead of relying on the message.
    forged.wParam = threadTimer + 1;
    DispatchMessageW(&forged);
    EXPECT_EQ(g_timerCalls.size(), 1u);

    EXPECT_TRUE(KillTimer(nullptr, threadTimer));
    EXPECT_TRUE(KillTimer(window, 7));
    EXPECT_FALSE(KillTimer(window, 7));
    // Far beyond both periods, so a timer that had survived KillTimer would show.
    clock.Advance(10000);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // Destroying the window ends its timers.
    SetTimer(window, 8, 10, nullptr);
    DestroyWindow(window);
    clock.Advance(10);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessagesTest, WaitsWakeWhenATimerComesDue) {
    vxplat::CTestClock clock;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD woke = 0;
    UINT timerMessage = 0;
    std::thread pump([&] {
        HWND window = Create();
        SetTimer(window, 1, 300000, nullptr);
        SetEvent(ready);
        // The wait itself has no limit; the window timer gives it a deadline, which is what lets
        // the main thread count it as a timed waiter. With no handles, input is reported as
        // WAIT_OBJECT_0.
        woke = MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_TIMER, 0);
        MSG msg{};
        if (GetMessageW(&msg, nullptr, 0, 0) > 0)
            timerMessage = msg.message;
        DestroyWindow(window);
    });
    WaitForSingleObject(ready, INFINITE);
    clock.WaitForTimedWaiters(1);
    clock.Advance(300000);
    pump.join();
    EXPECT_EQ(woke, WAIT_OBJECT_0);
    EXPECT_EQ(timerMessage, WM_TIMER);
    CloseHandle(ready);
}

}  // namespace

namespace {
// Target of RecordingHook, set only during the hook test. For HCBT_DESTROYWND, wParam carries the
// window, which is the second half of each pair.
std::vector<std::pair<INT, HWND>>* g_hooked = nullptr;
LRESULT RecordingHook(INT code, WPARAM wParam, LPARAM) {
    if (g_hooked)
        g_hooked->emplace_back(code, reinterpret_cast<HWND>(wParam));
    // Zero lets the operation go on; a nonzero answer from a WH_CBT hook would prevent it.
    return 0;
}
}  // namespace

TEST_F(MessagesTest, DestroyHookSeesEachWindowOfItsThreadBeforeItGoes) {
    std::vector<std::pair<INT, HWND>> hooked;
    g_hooked = &hooked;
    EXPECT_EQ(SetWindowsHookExW(2, RecordingHook, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_FILTER);
    DWORD otherThread = 0;
    // Joined at once, so the id belongs to a thread that has already ended and cannot take a hook.
    std::thread([&] { otherThread = GetCurrentThreadId(); }).join();
    EXPECT_EQ(SetWindowsHookExW(WH_CBT, RecordingHook, nullptr, otherThread), nullptr);

    HHOOK hook = SetWindowsHookExW(WH_CBT, RecordingHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    HWND parent = Create();
    HWND child = Create(u"", parent);
    calls.clear();
    ASSERT_TRUE(DestroyWindow(parent));
    // The hook runs before the window hears of its destruction, and once per
    // window going, the child with its parent.
    ASSERT_GE(hooked.size(), 1u);
    // hooked was not cleared after the two creations, so this also shows that they did not call
    // the hook.
    EXPECT_EQ(hooked[0], std::make_pair(HCBT_DESTROYWND, parent));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].message, WM_DESTROY);
    EXPECT_EQ(hooked.back(), std::make_pair(HCBT_DESTROYWND, child));

    ASSERT_TRUE(UnhookWindowsHookEx(hook));
    EXPECT_FALSE(UnhookWindowsHookEx(hook));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
    hooked.clear();
    DestroyWindow(Create());
    EXPECT_TRUE(hooked.empty());
    // hooked is a local, so the global must not keep pointing at it.
    g_hooked = nullptr;
    EXPECT_NE(GetDesktopWindow(), nullptr);
    EXPECT_EQ(GetDesktopWindow(), GetDesktopWindow());
}

TEST_F(MessagesTest, VisibilityAndForegroundAreRecordsOfTheWindow) {
    HWND window = Create();
    calls.clear();
    EXPECT_FALSE(IsWindowVisible(window));
    // ShowWindow returns whether the window was visible before, not whether it succeeded: false
    // here, true on the next call.
    EXPECT_FALSE(ShowWindow(window, SW_SHOWNORMAL));
    EXPECT_TRUE(ShowWindow(window, SW_SHOW)) << "was visible";
    EXPECT_TRUE(IsWindowVisible(window));
    ASSERT_EQ(calls.size(), 1u) << "told once, when it changed";
    EXPECT_EQ(calls[0].message, WM_SHOWWINDOW);
    EXPECT_EQ(calls[0].wParam, 1u);
    EXPECT_TRUE(SetForegroundWindow(window));
    EXPECT_EQ(GetForegroundWindow(), window);
    DestroyWindow(window);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_FALSE(ShowWindow(window, SW_SHOW));
    EXPECT_FALSE(SetForegroundWindow(window));
}

TEST_F(MessagesTest, MinimisingIsARecordOfTheWindowToldOnChange) {
    HWND window = Create();
    ASSERT_TRUE(ShowWindow(window, SW_SHOW) == FALSE);
    // Each row starts from the state the row before it left, so their order matters. Hiding keeps
    // the window minimised; SW_RESTORE then undoes both, telling WM_SHOWWINDOW before WM_SIZE. A
    // row with nothing in told changes neither state.
    struct Step {
        INT command;
        bool iconic;
        std::vector<std::pair<UINT, WPARAM>> told;
    } const steps[] = {
        {SW_MINIMIZE, true, {{WM_SIZE, SIZE_MINIMIZED}}},
        {SW_SHOW, true, {}},
        {SW_MINIMIZE, true, {}},
        {SW_HIDE, true, {{WM_SHOWWINDOW, 0}}},
        {SW_RESTORE, false, {{WM_SHOWWINDOW, 1}, {WM_SIZE, SIZE_RESTORED}}},
        {SW_MINIMIZE, true, {{WM_SIZE, SIZE_MINIMIZED}}},
        {SW_SHOWNORMAL, false, {{WM_SIZE, SIZE_RESTORED}}},
    };
    for (const Step& step : steps) {
        calls.clear();
        ShowWindow(window, step.command);
        EXPECT_EQ(bool(IsIconic(window)), step.iconic) << "command " << step.command;
        std::vector<std::pair<UINT, WPARAM>> told;
        for (const auto& call : calls) {
            told.emplace_back(call.message, call.wParam);
        }
        EXPECT_EQ(told, step.told) << "command " << step.command;
    }
    // Minimised again first, so the last check shows that the record ends with the window.
    ShowWindow(window, SW_MINIMIZE);
    DestroyWindow(window);
    EXPECT_FALSE(IsIconic(window));
}
