/*
 * Keeps windows, per-thread message queues, timers and CBT hooks in process memory, with no
 * display behind them. Posting appends to the owner's queue; sending to another thread queues a
 * shared record and waits until that thread runs it during a peek or during a send of its own.
 * GetMessageW alternates between peeking and sleeping in the wait engine, which the queue's wait
 * list wakes. SyncMutex guards the windows, classes and queues, but not the hooks, which belong to
 * their thread. Window procedures, hooks and callbacks run with the mutex released, because they
 * call back into these functions.
 */
#include "platform/messages/Messages.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/handles/SyncObjects.h"
#include "platform/handles/WaitEngine.h"
#include "platform/text/CaseMap.h"

namespace vxplat {
namespace {

// A window filter of -1 asks only for messages that have no window.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(intptr_t(-1));
// A posted message raises both bits, so a wait mask with either one wakes for it.
constexpr DWORD kPostedBits = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
// One fewer than a plain wait takes, which leaves a result index for the queue's own input.
constexpr DWORD kMaxMsgWaitHandles = MAXIMUM_WAIT_OBJECTS - 1;

// A message sent from another thread, waiting for the owner of its window.
struct SentMessage {
    // Held through shared_ptr by both the sender and the owner's queue, so either side may let go
    // first.
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    // Set when the waiting is over, with or without an answer.
    bool done = false;
    // False when the owner ended before it looked at the message.
    bool answered = false;
    CWaitList waiters;
};

// A timer of a window (or of the thread, with no window); its WM_TIMER is made
// when the queue is read after the due time, so at most one is ever pending.
struct Timer {
    HWND window = nullptr;
    UINT_PTR id = 0;
    UINT intervalMs = 0;
    uint64_t dueMs = 0;
    // Travels in lParam of the WM_TIMER message, and DispatchMessageW looks for it there.
    TIMERPROC proc = nullptr;
    // The due time already announced as new input.
    uint64_t announcedDueMs = kNoDeadline;

    MSG Message() const {
        return MSG{window, WM_TIMER, WPARAM(id), LPARAM(proc), GetTickCount(), POINT{0, 0}};
    }
};

struct Hook {
    HHOOK id = nullptr;
    HOOKPROC proc = nullptr;
};

struct MessageQueue {
    DWORD threadId = 0;
    // The thread's CBT hooks, newest first; only its own thread touches them.
    std::vector<Hook> hooks;
    std::vector<Timer> timers;
    // Raised before use, so the first timer without a window gets 0x7FF1.
    UINT_PTR lastThreadTimerId = 0x7FF0;
    std::deque<MSG> posted;
    // A flag instead of a posted message, so that WM_QUIT can be held back until the posted
    // messages are read.
    bool quitPending = false;
    INT quitCode = 0;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // Kinds of input (QS_ bits) that arrived since the thread last looked.
    DWORD newInput = 0;
    CWaitList waiters;

    // The caller holds SyncMutex. Bits add up until the next peek clears them, and woken threads
    // test their own conditions again.
    void Arrived(DWORD bits) {
        newInput |= bits;
        waiters.WakeAll();
    }

    // Timers that came due count once as new input; the earliest due time.
    uint64_t NoteDueTimers(uint64_t nowMs) {
        uint64_t earliest = kNoDeadline;
        for (Timer& timer : timers) {
            // A timer due at 1000 and seen at 1005 raises QS_TIMER once. Later looks stay quiet
            // until the timer gets a new due time.
            if (timer.dueMs <= nowMs && timer.announcedDueMs != timer.dueMs) {
                newInput |= QS_TIMER;
                timer.announcedDueMs = timer.dueMs;
            }
            earliest = std::min(earliest, timer.dueMs);
        }
        return earliest;
    }
};

struct WindowClass {
    std::u16string name;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    ATOM atom = 0;
};

struct Window {
    // Shares the class record, so UnregisterClassW can tell by pointer whether a class is still in
    // use.
    std::shared_ptr<WindowClass> windowClass;
    std::u16string title;
    DWORD threadId = 0;
    HWND parent = nullptr;
    // Set at the start of DestroyWindow. The record stays in the map so that the last messages
    // still reach the procedure, while lookups treat the window as gone.
    bool destroying = false;
    bool visible = false;
    bool minimized = false;
};

// All guarded by SyncMutex; never destroyed, like the handle table.
struct UserState {
    // Holds the queues of threads that have needed one; the other owner of each is the thread's
    // t_queue.
    std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by upper-cased name
    std::map<HWND, std::shared_ptr<Window>> windows;                 // in creation order
    // Grows by 2 for each window and never goes back, so a stale handle does not come to name a
    // newer window.
    uintptr_t nextWindow = 0x10010;
    HWND foreground = nullptr;
    ATOM nextAtom = 0xC000;
};

UserState& State() {
    static UserState* state = new UserState;
    return *state;
}

// As with the other names ending in Locked, the caller holds SyncMutex.
std::shared_ptr<Window> FindWindowLocked(HWND window) {
    auto found = State().windows.find(window);
    return found == State().windows.end() ? nullptr : found->second;
}

// The thread's queue goes when the thread ends, with its windows; senders
// still waiting for it get 0.
struct QueueOwner {
    // Filled in by ThreadQueue; it stays null in a thread that never needed a queue.
    std::shared_ptr<MessageQueue> queue;
    ~QueueOwner() {
        if (!queue)
            return;
        std::lock_guard lock(SyncMutex());
        UserState& state = State();
        state.queues.erase(queue->threadId);
        std::erase_if(state.windows,
                      [&](const auto& entry) { return entry.second->threadId == queue->threadId; });
        for (const auto& sent : queue->sent) {
            // answered stays false, which is how Send tells an ended owner from a real result of
            // 0.
            sent->done = true;
            sent->waiters.WakeAll();
        }
        queue->sent.clear();
    }
};

// Its destructor runs at thread end and does the clean-up above.
thread_local QueueOwner t_queue;

// Creates the queue at the thread's first need. It takes SyncMutex itself, so it is called before
// the caller locks.
std::shared_ptr<MessageQueue> ThreadQueue() {
    if (t_queue.queue)
        return t_queue.queue;
    auto queue = std::make_shared<MessageQueue>();
    queue->threadId = GetCurrentThreadId();
    std::lock_guard lock(SyncMutex());
    // From here on other threads can reach this one; until then PostThreadMessageW to it fails
    // with ERROR_INVALID_THREAD_ID.
    State().queues[queue->threadId] = queue;
    t_queue.queue = queue;
    return queue;
}

struct Filter {
    HWND window;
    UINT min;
    UINT max;

    // The window is tested first, then the range. A range of 0 to 0 means no limit, and both ends
    // of any other range are included.
    bool Matches(const MSG& msg) const {
        if (window == kThreadMessagesOnly) {
            if (msg.hwnd)
                return false;
        } else if (window && msg.hwnd != window) {
            return false;
        }
        // WM_QUIT passes every range.
        if (msg.message == WM_QUIT || (min == 0 && max == 0))
            return true;
        return msg.message >= min && msg.message <= max;
    }
    // A quit request belongs to the thread, so a filter on one particular window does not see it.
    bool TakesQuit() const { return !window || window == kThreadMessagesOnly; }
};

// The first timer that is due and passes the filter.
Timer* DueTimerLocked(MessageQueue& queue, const Filter& filter, uint64_t nowMs) {
    // The result points into the timer vector, so it holds only while the lock is kept and no
    // timer is added or removed.
    for (Timer& timer : queue.timers) {
        if (timer.dueMs <= nowMs && filter.Matches(timer.Message()))
            return &timer;
    }
    return nullptr;
}

// Looks at the same sources as PeekMessageW and must stay in step with it: a match missing here
// would leave GetMessageW asleep, and one too many would make it loop without sleeping.
bool HasMatchLocked(MessageQueue& queue, const Filter& filter) {
    if (queue.quitPending && filter.TakesQuit())
        return true;
    for (const MSG& msg : queue.posted) {
        if (filter.Matches(msg))
            return true;
    }
    return DueTimerLocked(queue, filter, ClockNowMs()) != nullptr;
}

uint64_t EarliestTimerLocked(const MessageQueue& queue) {
    // kNoDeadline when there are no timers, so the wait gets no timer limit.
    uint64_t earliest = kNoDeadline;
    for (const Timer& timer : queue.timers) earliest = std::min(earliest, timer.dueMs);
    return earliest;
}

// A window filter must name a window of the calling thread.
bool IsFilterValid(HWND window) {
    if (!window || window == kThreadMessagesOnly)
        return true;
    std::lock_guard lock(SyncMutex());
    std::shared_ptr<Window> found = FindWindowLocked(window);
    // A window of another thread is refused like an unknown one, since its messages lie in a
    // different queue.
    if (found && found->threadId == GetCurrentThreadId())
        return true;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

LRESULT CallWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(SyncMutex());
        std::shared_ptr<Window> found = FindWindowLocked(window);
        // A send queued before its window was destroyed ends here: the sender gets 0 as a normal
        // answer.
        if (!found)
            return 0;
        // Copied out under the lock and called after it, so the procedure can create, destroy or
        // message windows itself.
        proc = found->windowClass->proc;
    }
    return proc ? proc(window, message, wParam, lParam)
                : DefWindowProcW(window, message, wParam, lParam);
}

// Runs the messages other threads sent to this thread's windows.
void DispatchIncomingSends(MessageQueue& queue) {
    // One message per round, with the lock dropped in between. A procedure that peeks or sends can
    // therefore run the rest of the queue in a nested call.
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard lock(SyncMutex());
            if (queue.sent.empty())
                return;
            sent = queue.sent.front();
            queue.sent.pop_front();
        }
        const LRESULT result =
            CallWindowProcedure(sent->window, sent->message, sent->wParam, sent->lParam);
        std::lock_guard lock(SyncMutex());
        // Result and flags are set under one lock before the wake, so the sender never sees done
        // without its result.
        sent->result = result;
        sent->done = true;
        sent->answered = true;
        sent->waiters.WakeAll();
    }
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return MSG{window, message, wParam, lParam, GetTickCount(), POINT{0, 0}};
}

BOOL PostToQueueLocked(MessageQueue& queue, const MSG& msg) {
    queue.posted.push_back(msg);
    queue.Arrived(kPostedBits);
    return TRUE;
}

// Sends to a window; false (ERROR_INVALID_WINDOW_HANDLE or ERROR_TIMEOUT)
// when no result came.
bool Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs,
          LRESULT& result) {
    // Callers that ignore a false return still read a defined 0.
    result = 0;
    auto sent = std::make_shared<SentMessage>();
    sent->window = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    std::shared_ptr<MessageQueue> target;
    {
        std::lock_guard lock(SyncMutex());
        std::shared_ptr<Window> found = FindWindowLocked(window);
        // For a window of the calling thread target stays null, and the procedure is called
        // directly further down.
        if (found && found->threadId != GetCurrentThreadId()) {
            auto queue = State().queues.find(found->threadId);
            if (queue != State().queues.end())
                target = queue->second;
        }
        // Covers an unknown window as well as one whose thread no longer has a queue.
        if (!found || (!target && found->threadId != GetCurrentThreadId())) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (target) {
            target->sent.push_back(sent);
            // Wakes the owner if it sleeps in GetMessageW, in a message wait or in a send of its
            // own.
            target->Arrived(QS_SENDMESSAGE);
        }
    }
    if (!target) {
        result = CallWindowProcedure(window, message, wParam, lParam);
        return true;
    }
    // While waiting, this thread answers messages sent to it, so that two
    // threads sending to each other do not hang; SMTO_BLOCK waits plainly.
    std::shared_ptr<MessageQueue> own = ThreadQueue();
    const bool answerOthers = !(flags & SMTO_BLOCK);
    const uint64_t deadline = DeadlineAfterMs(timeoutMs);
    // Two wait lists wake the sender: the answer to its message, and messages arriving at its own
    // queue. The latter count only when it may answer them, otherwise it goes back to sleep.
    CWaitExtra extra{{&sent->waiters, &own->waiters},
                     [&] { return sent->done || (answerOthers && !own->sent.empty()); },
                     nullptr};
    for (;;) {
        {
            std::lock_guard lock(SyncMutex());
            // Tested before the deadline, so an answer that is already there wins over a timeout.
            if (sent->done && sent->answered) {
                result = sent->result;
                return true;
            }
            if (sent->done) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return false;
            }
            // Given up: a message not yet taken never reaches the owner, since
            // its parameters may point at what the sender is about to release.
            if (deadline != kNoDeadline && ClockNowMs() >= deadline) {
                // Has no effect once the owner has taken the message. The procedure then still
                // runs, and its late result stays in the shared record unread.
                std::erase(target->sent, sent);
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
        }
        const uint64_t now = ClockNowMs();
        const DWORD remaining = deadline == kNoDeadline
                                    ? INFINITE
                                    : DWORD(std::min<uint64_t>(deadline - now, INFINITE - 1));
        // No kernel objects are waited for, only the extra conditions.
        WaitForObjects({}, false, remaining, &extra);
        if (answerOthers)
            DispatchIncomingSends(*own);
    }
}

void DestroyChildren(HWND parent) {
    std::vector<HWND> children;
    {
        std::lock_guard lock(SyncMutex());
        // Collected first, because DestroyWindow takes the lock itself and removes entries from
        // this map.
        for (const auto& [window, record] : State().windows) {
            if (record->parent == parent)
                children.push_back(window);
        }
    }
    // A child already gone by its turn only makes this call return FALSE.
    for (HWND child : children) DestroyWindow(child);
}

}  // namespace
}  // namespace vxplat

using namespace vxplat;

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Without a window the message goes to the calling thread, whose queue must exist already.
    if (!window)
        return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    std::lock_guard lock(SyncMutex());
    std::shared_ptr<Window> found = FindWindowLocked(window);
    auto queue = found ? State().queues.find(found->threadId) : State().queues.end();
    // A window being destroyed takes no new messages, as DestroyWindow is about to drop what is
    // queued for it.
    if (!found || found->destroying || queue == State().queues.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return PostToQueueLocked(*queue->second, MakeMessage(window, message, wParam, lParam));
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(SyncMutex());
    auto queue = State().queues.find(threadId);
    if (queue == State().queues.end()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    // With a null window DispatchMessageW ignores the message, so the receiving loop must handle
    // it itself.
    return PostToQueueLocked(*queue->second, MakeMessage(nullptr, message, wParam, lParam));
}

// Creates the queue when needed, so a quit asked for before the first peek is kept. A second call
// replaces the exit code.
void PostQuitMessage(INT exitCode) {
    std::shared_ptr<MessageQueue> queue = ThreadQueue();
    std::lock_guard lock(SyncMutex());
    queue->quitPending = true;
    queue->quitCode = exitCode;
    queue->Arrived(kPostedBits);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // A failed send leaves result at 0, so callers cannot tell it from a procedure that answered
    // 0.
    Send(window, message, wParam, lParam, SMTO_NORMAL, INFINITE, result);
    return result;
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, DWORD_PTR* result) {
    LRESULT answer = 0;
    // INFINITE is lowered by one millisecond so that it stays a finite limit, of about 49.7 days.
    const bool done = Send(window, message, wParam, lParam, flags,
                           timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs, answer);
    // Written on failure too, as 0.
    if (result)
        *result = DWORD_PTR(answer);
    return done ? 1 : 0;
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<MessageQueue> queue = ThreadQueue();
    if (!IsFilterValid(window))
        return FALSE;
    // Runs before the lock is taken, since it calls window procedures. Every valid peek answers
    // waiting senders, even when it then finds no message.
    DispatchIncomingSends(*queue);
    const Filter filter{window, filterMin, filterMax};
    const bool remove = removeMessage & PM_REMOVE;
    std::lock_guard lock(SyncMutex());
    // All input counts as seen now, whatever the filter lets through; a later wait without
    // MWMO_INPUTAVAILABLE wakes only for what arrives afterwards.
    queue->newInput = 0;
    // Oldest first; messages the filter passes over keep their place.
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
        if (!filter.Matches(*it))
            continue;
        *msg = *it;
        if (remove)
            queue->posted.erase(it);
        return TRUE;
    }
    // A quit request comes once nothing else is waiting, and timers come last.
    if (queue->quitPending && filter.TakesQuit()) {
        *msg = MakeMessage(nullptr, WM_QUIT, WPARAM(queue->quitCode), 0);
        // Without PM_REMOVE the request stays and comes again at the next peek.
        if (remove)
            queue->quitPending = false;
        return TRUE;
    }
    const uint64_t now = ClockNowMs();
    if (Timer* timer = DueTimerLocked(*queue, filter, now)) {
        *msg = timer->Message();
        // Counted from now, so missed periods are not made up: with an interval of 100, a timer
        // due at 1000 and read at 1350 gives one message and is next due at 1450. The new due time
        // also lets NoteDueTimers announce it again.
        if (remove)
            timer->dueMs = now + timer->intervalMs;
        return TRUE;
    }
    return FALSE;
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // Neither 0 nor 1, so a loop that tests only for nonzero would go on after an error.
        return -1;
    }
    if (!IsFilterValid(window))
        return -1;
    std::shared_ptr<MessageQueue> queue = ThreadQueue();
    const Filter filter{window, filterMin, filterMax};
    // Sent messages end the sleep too, though they give no result here: the next peek runs them
    // and the loop sleeps again. The last function limits the sleep to the earliest timer.
    CWaitExtra extra{{&queue->waiters},
                     [&] { return !queue->sent.empty() || HasMatchLocked(*queue, filter); },
                     [&] { return EarliestTimerLocked(*queue); }};
    for (;;) {
        if (PeekMessageW(msg, window, filterMin, filterMax, PM_REMOVE))
            return msg->message == WM_QUIT ? 0 : 1;
        // A procedure run inside the peek may have destroyed the filtered window. Without this
        // test the thread would wait for messages that can no longer come.
        if (!IsFilterValid(window))
            return -1;
        WaitForObjects({}, false, INFINITE, &extra);
    }
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
    std::shared_ptr<MessageQueue> queue = ThreadQueue();
    if (window && !IsFilterValid(window))
        return 0;
    // For a window timer the id is the caller's choice, and 0 is not allowed.
    if (window && id == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT interval = std::clamp<UINT>(elapseMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    const uint64_t due = ClockNowMs() + interval;
    std::lock_guard lock(SyncMutex());
    // The same window and id restart the existing timer with a new interval and procedure, so no
    // pair is listed twice.
    for (Timer& timer : queue->timers) {
        if (timer.window == window && timer.id == id) {
            timer.intervalMs = interval;
            timer.dueMs = due;
            timer.proc = proc;
            return id;
        }
    }
    // A timer without a window gets a generated id, even if the caller passed one that is not in
    // use; only the returned value works with KillTimer.
    const UINT_PTR newId = window ? id : ++queue->lastThreadTimerId;
    // Nobody is woken: only the thread that is running here waits for these timers.
    queue->timers.push_back(Timer{window, newId, interval, due, proc});
    return newId;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    std::shared_ptr<MessageQueue> queue = ThreadQueue();
    std::lock_guard lock(SyncMutex());
    // No queued WM_TIMER has to be removed, because the message is made only at the moment of
    // reading.
    const size_t removed = std::erase_if(queue->timers, [&](const Timer& timer) {
        return timer.window == window && timer.id == id;
    });
    if (removed == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL TranslateMessage(const MSG*) {
    // There is no keyboard input to turn into characters.
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg)
        return 0;
    // A timer's procedure runs only for a timer of this thread that has it.
    if (msg->message == WM_TIMER && msg->lParam) {
        // The address in lParam is compared with the thread's own timers before it is called. A
        // timer killed between peek and dispatch therefore does nothing.
        TIMERPROC proc = nullptr;
        {
            std::lock_guard lock(SyncMutex());
            // Read directly, so dispatching does not create a queue; a thread without one has no
            // timers.
            if (t_queue.queue) {
                for (const Timer& timer : t_queue.queue->timers) {
                    if (timer.window == msg->hwnd && timer.id == msg->wParam &&
                        LPARAM(timer.proc) == msg->lParam)
                        proc = timer.proc;
                }
            }
        }
        if (proc)
            proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd)
        return 0;
    {
        std::lock_guard lock(SyncMutex());
        std::shared_ptr<Window> found = FindWindowLocked(msg->hwnd);
        if (!found) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Procedures run only on the thread that owns the window, so a message read elsewhere is
        // refused.
        if (found->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return 0;
        }
    }
    return CallWindowProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
    return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask,
                                       waitAll ? MWMO_WAITALL : 0);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wakeMask, DWORD flags) {
    if (count > kMaxMsgWaitHandles ||
        (flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // A known flag, so it gets an error of its own instead of ERROR_INVALID_PARAMETER.
    if (flags & MWMO_WAITALL) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<CWaitableObject>> objects;
    if (!ReferenceWaitObjects(count, handles, false, objects))
        return WAIT_FAILED;
    std::shared_ptr<MessageQueue> queue = ThreadQueue();
    const bool anyInput = flags & MWMO_INPUTAVAILABLE;
    CWaitExtra extra{{&queue->waiters},
                     [&] {
                         const uint64_t now = ClockNowMs();
                         // Due timers are turned into QS_TIMER here, as no other thread announces
                         // them.
                         queue->NoteDueTimers(now);
                         DWORD present = queue->newInput;
                         // Looks at what is in the queue instead of what is new. A message peeked
                         // without PM_REMOVE is no longer new, so a plain wait sleeps on it while
                         // MWMO_INPUTAVAILABLE returns at once.
                         if (anyInput) {
                             present =
                                 (queue->posted.empty() && !queue->quitPending ? 0 : kPostedBits) |
                                 (queue->sent.empty() ? 0 : QS_SENDMESSAGE) |
                                 (EarliestTimerLocked(*queue) <= now ? QS_TIMER : 0);
                         }
                         return (present & wakeMask) != 0;
                     },
                     [&] { return EarliestTimerLocked(*queue); }};
    return WaitForObjects(objects, false, milliseconds, &extra);
}

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    // cbSize must match exactly, and an empty class name is refused like a missing one.
    if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW) || !windowClass->lpszClassName ||
        !*windowClass->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto record = std::make_shared<WindowClass>();
    record->name = windowClass->lpszClassName;
    record->proc = windowClass->lpfnWndProc;
    record->instance = windowClass->hInstance;
    std::lock_guard lock(SyncMutex());
    UserState& state = State();
    // The key is the upper-cased name, so names that differ only in case clash. An existing class
    // is left as it was.
    auto [slot, added] = state.classes.emplace(ToUpper(record->name), record);
    if (!added) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Assigned only after the name was accepted, so refused registrations use up no number.
    record->atom = state.nextAtom++;
    return record->atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(SyncMutex());
    UserState& state = State();
    auto found = state.classes.find(ToUpper(className));
    if (found == state.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Windows still being destroyed count as well, since their procedure has messages to come.
    for (const auto& entry : state.windows) {
        if (entry.second->windowClass == found->second) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    state.classes.erase(found);
    return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, INT x,
                     INT y, INT width, INT height, HWND parent, HANDLE menu, HINSTANCE instance,
                     void* param) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Other threads find a window's queue through its thread id, so the queue must exist before
    // the window does.
    ThreadQueue();
    HWND window = nullptr;
    {
        std::lock_guard lock(SyncMutex());
        UserState& state = State();
        auto found = state.classes.find(ToUpper(className));
        if (found == state.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // HWND_MESSAGE is a marker without a record, so it is accepted without a lookup.
        if (parent && parent != HWND_MESSAGE && !FindWindowLocked(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        auto record = std::make_shared<Window>();
        record->windowClass = found->second;
        record->title = windowName ? windowName : u"";
        record->threadId = GetCurrentThreadId();
        record->parent = parent;
        window = reinterpret_cast<HWND>(state.nextWindow);
        state.nextWindow += 2;
        // Listed before the first message, because CallWindowProcedure finds the procedure through
        // this map.
        state.windows.emplace(window, record);
    }
    // The fields follow the order of CREATESTRUCTW, in which height comes before width and y
    // before x.
    CREATESTRUCTW create{param, instance, menu,        parent,     height,    width,
                         y,     x,        LONG(style), windowName, className, exStyle};
    // A zero answer refuses the window. It gets WM_NCDESTROY but no WM_DESTROY, because it was
    // never fully created.
    if (!CallWindowProcedure(window, WM_NCCREATE, 0, LPARAM(&create))) {
        CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
        std::lock_guard lock(SyncMutex());
        State().windows.erase(window);
        return nullptr;
    }
    if (CallWindowProcedure(window, WM_CREATE, 0, LPARAM(&create)) == -1) {
        // By now the window counts as created, so it goes the full way, with hooks, children and
        // WM_DESTROY.
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window) {
    {
        std::lock_guard lock(SyncMutex());
        std::shared_ptr<Window> found = FindWindowLocked(window);
        if (!found) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (found->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Reached when a procedure or hook destroys the window again while this is under way;
        // without it the calls would recurse.
        if (found->destroying)
            return TRUE;
        found->destroying = true;
    }
    if (t_queue.queue) {
        // A copy: a hook may unhook itself.
        const std::vector<Hook> hooks = t_queue.queue->hooks;
        for (const Hook& hook : hooks) {
            // The hook's answer is ignored, so it can watch the destruction but not prevent it.
            hook.proc(HCBT_DESTROYWND, WPARAM(window), 0);
        }
    }
    // The order is fixed: the parent hears WM_DESTROY while its children still exist, then they
    // go, and WM_NCDESTROY is its last message.
    CallWindowProcedure(window, WM_DESTROY, 0, 0);
    DestroyChildren(window);
    CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
    std::lock_guard lock(SyncMutex());
    State().windows.erase(window);
    // Messages still queued for the window, and its timers, are dropped with it.
    if (t_queue.queue) {
        std::erase_if(t_queue.queue->posted, [&](const MSG& msg) { return msg.hwnd == window; });
        std::erase_if(t_queue.queue->timers,
                      [&](const Timer& timer) { return timer.window == window; });
    }
    return TRUE;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
        // A nonzero answer lets creation go on; a procedure that passes this message here depends
        // on it.
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        default:
            return 0;
    }
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    std::lock_guard lock(SyncMutex());
    // The map runs in creation order, so the oldest match is returned. A null class or window name
    // matches everything.
    for (const auto& [window, record] : State().windows) {
        // Children and message-only windows both have a parent set and are skipped.
        if (record->parent || record->destroying)
            continue;
        if (className && !EqualsNoCase(record->windowClass->name, className))
            continue;
        if (windowName && !EqualsNoCase(record->title, windowName))
            continue;
        return window;
    }
    return nullptr;
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM context) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<HWND> windows;
    {
        // Handles are copied first, so the callback may create and destroy windows. One destroyed
        // by an earlier callback is still passed on.
        std::lock_guard lock(SyncMutex());
        for (const auto& [window, record] : State().windows) {
            if (!record->parent && !record->destroying) {
                windows.push_back(window);
            }
        }
    }
    for (HWND window : windows) {
        if (!callback(window, context)) {
            break;
        }
    }
    return TRUE;
}

BOOL IsWindow(HWND window) {
    std::lock_guard lock(SyncMutex());
    std::shared_ptr<Window> found = FindWindowLocked(window);
    return found && !found->destroying;
}

BOOL ShowWindow(HWND window, INT command) {
    bool was = false;
    const bool show = command != SW_HIDE;
    bool wasMinimized = false;
    bool minimized = false;
    {
        std::lock_guard lock(SyncMutex());
        std::shared_ptr<Window> found = FindWindowLocked(window);
        if (!found || found->destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // The earlier visibility is the return value, so it is read before being overwritten.
        was = found->visible;
        found->visible = show;
        wasMinimized = found->minimized;
        // Other commands leave the minimized state alone. Minimizing still counts as showing,
        // since only SW_HIDE hides.
        if (command == SW_MINIMIZE || command == SW_FORCEMINIMIZE) {
            found->minimized = true;
        } else if (command == SW_RESTORE || command == SW_SHOWNORMAL) {
            found->minimized = false;
        }
        minimized = found->minimized;
    }
    // Sent after the lock is released and only on a real change: showing a visible window sends
    // nothing.
    if (was != show) {
        SendMessageW(window, WM_SHOWWINDOW, show ? 1 : 0, 0);
    }
    if (wasMinimized != minimized) {
        SendMessageW(window, WM_SIZE, minimized ? SIZE_MINIMIZED : SIZE_RESTORED, 0);
    }
    return was ? TRUE : FALSE;
}

BOOL IsIconic(HWND window) {
    std::lock_guard lock(SyncMutex());
    std::shared_ptr<Window> found = FindWindowLocked(window);
    return found && !found->destroying && found->minimized;
}

BOOL IsWindowVisible(HWND window) {
    std::lock_guard lock(SyncMutex());
    std::shared_ptr<Window> found = FindWindowLocked(window);
    return found && !found->destroying && found->visible;
}

BOOL SetForegroundWindow(HWND window) {
    std::lock_guard lock(SyncMutex());
    std::shared_ptr<Window> found = FindWindowLocked(window);
    if (!found || found->destroying) {
        return FALSE;
    }
    // Only the handle is recorded; no activation message goes to the old or the new window.
    State().foreground = window;
    return TRUE;
}

HWND GetForegroundWindow() {
    std::lock_guard lock(SyncMutex());
    const HWND window = State().foreground;
    // Destroying a window does not clear the stored handle, so it is checked at each reading.
    std::shared_ptr<Window> found = FindWindowLocked(window);
    return found && !found->destroying ? window : nullptr;
}

HWND GetDesktopWindow() {
    // Lies below the first handle given out (0x10010), so it never equals a created window, and
    // lookups do not find it.
    return reinterpret_cast<HWND>(uintptr_t(0x10008));
}

HHOOK SetWindowsHookExW(INT kind, HOOKPROC proc, HINSTANCE, DWORD threadId) {
    if (kind != WH_CBT) {
        SetLastError(ERROR_INVALID_HOOK_FILTER);
        return nullptr;
    }
    // Hooks work only for the calling thread, named by its id or by 0, which is why the list needs
    // no lock.
    if (!proc || (threadId != 0 && threadId != GetCurrentThreadId())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    static std::atomic<uintptr_t> nextHook{0x20010};
    const HHOOK id = reinterpret_cast<HHOOK>(nextHook.fetch_add(2));
    std::shared_ptr<MessageQueue> queue = ThreadQueue();
    // Inserted at the front, so the newest hook is called first.
    queue->hooks.insert(queue->hooks.begin(), Hook{id, proc});
    return id;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
    if (t_queue.queue &&
        std::erase_if(t_queue.queue->hooks, [&](const Hook& entry) { return entry.id == hook; })) {
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
}

LRESULT CallNextHookEx(HHOOK, INT, WPARAM, LPARAM) {
    // There is no chain to follow: DestroyWindow calls each hook of the thread itself.
    return 0;
}

BOOL IsWindowUnicode(HWND window) {
    return IsWindow(window);
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
    std::lock_guard lock(SyncMutex());
    std::shared_ptr<Window> found = FindWindowLocked(window);
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Every window in the map was created in this process, so its own id is the answer.
    if (processId)
        *processId = GetCurrentProcessId();
    return found->threadId;
}

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A lock of its own, as the names have nothing to do with windows or queues.
    static std::mutex lock;
    static std::map<std::u16string, UINT> registered;
    const std::u16string key = ::ToUpper(std::u16string_view(name));
    std::lock_guard<std::mutex> guard(lock);
    // The number comes from the count before insertion: the first name gets 0xC000, the second
    // 0xC001. A known name, in upper or lower case, keeps its entry and number, and since none is
    // removed, numbers do not repeat.
    auto [slot, added] = registered.emplace(key, UINT(0xC000 + registered.size()));
    return slot->second;
}
