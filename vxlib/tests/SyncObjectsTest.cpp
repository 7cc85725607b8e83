/*
 * Checks tick arithmetic, wait result decoding, locks, events, semaphores, handle holders and
 * message-pumping waits against real threads and handles. Threads are ordered by observable state,
 * such as an event, a count of waiters or a waiter on the test clock, and not by sleeping. Flags
 * and strings shared between threads are read after a join, or while the other threads are known
 * to be blocked. Where a timeout has to run out, a test clock is advanced by hand, so the result
 * does not depend on machine speed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/messages/Messages.h"
#include "vxlib/Source/vxSynchronize.h"

namespace {

using namespace vxLib;

// With start 0xFFFFFFF0 and now 0x10, unsigned subtraction gives 0x20, so 32 ticks have passed
// although now is the smaller number. A timeout of 100 leaves 68 and one of 33 leaves 1, while 32
// is used up exactly and counts as expired. Two timeouts are special: kInfinite comes back
// unchanged, and 0 succeeds with 0 remaining even after 32 ticks.
TEST(SyncObjectsTest, TickArithmeticAcrossTheWrap) {
    struct Case {
        DWORD start, now, timeout;
        bool ok;
        DWORD remaining;
    } cases[] = {
        {0xFFFFFFF0u, 0x10, 100, true, 68},
        {0xFFFFFFF0u, 0x10, 32, false, 0},
        {0xFFFFFFF0u, 0x10, 33, true, 1},
        {0xFFFFFFF0u, 0x10, kInfinite, true, kInfinite},
        {5, 0x80000000u, kInfinite, true, kInfinite},
        {0xFFFFFFF0u, 0x10, 0, true, 0},
    };
    for (const Case& c : cases) {
        // The odd start value shows that the function writes the result on the expired path too,
        // where 0 is expected.
        DWORD remaining = 12345;
        EXPECT_EQ(GetRemainingTimeout(c.start, c.now, c.timeout, remaining), c.ok) << c.timeout;
        EXPECT_EQ(remaining, c.remaining) << c.timeout;
    }
    EXPECT_EQ(GetElapsedTicks(0xFFFFFFFFu, 1), 2u);

    // Starting 0x100 below the 32-bit limit and advancing by 0x180 leaves 0x80 in the low 32 bits,
    // so the stop tick is below the start tick while the difference is still 0x180.
    vxplat::CTestClock clock(0xFFFFFF00ull);
    CTickTimer timer;
    timer.Start();
    clock.Advance(0x180);
    timer.Stop();
    EXPECT_EQ(timer.GetElapsed(), 0x180u);
    EXPECT_LT(timer.GetStop(), timer.GetStart());  // the counter wrapped
    const CTickTimer copy = timer;
    EXPECT_EQ(copy.GetElapsed(), 0x180u);
}

// Results 0 to 63 name a signaled handle and 128 to 191 an abandoned one; both ranges succeed, and
// the index is the offset into the range, so 191 gives 63. The values just past each range, 64 and
// 192, must fail. A failure also yields index 0, so the index means something only after
// IsWaitSuccess.
TEST(SyncObjectsTest, WaitResults) {
    struct Case {
        DWORD result;
        bool success;
        DWORD index;
    } cases[] = {
        {0, true, 0},    {63, true, 63},  {64, false, 0},           {128, true, 0},
        {191, true, 63}, {192, false, 0}, {WAIT_TIMEOUT, false, 0}, {WAIT_FAILED, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsWaitSuccess(c.result), c.success) << c.result;
        EXPECT_EQ(WaitResultToIndex(c.result), c.index) << c.result;
    }
}

TEST(SyncObjectsTest, CriticalSectionIgnoresTimeoutsAndHasNoHandle) {
    CCriticalSection section;
    ASSERT_TRUE(section.IsInitialized());
    EXPECT_TRUE(section.Lock(1000, TRUE));
    EXPECT_TRUE(section.Lock(0, FALSE));  // re-entrant
    bool entered = true;
    // The attempt has to come from another thread, because the owner could simply enter again. The
    // flag starts as true so that a refusal is visible.
    std::thread other([&] { entered = section.TryEnter(); });
    other.join();
    EXPECT_FALSE(entered);
    // Two successful locks need two unlocks before another thread can enter.
    EXPECT_TRUE(section.Unlock());
    EXPECT_TRUE(section.Unlock());
    EXPECT_EQ(section.GetHandle(), nullptr);
    {
        CLockGuard guard(section, kInfinite, FALSE);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_TRUE(guard.Unlock());
        EXPECT_FALSE(guard.IsLocked());
        // Locked again on purpose, so that the guard's destructor has something to release at the
        // end of the block.
        EXPECT_TRUE(guard.Lock());
    }
    std::thread after([&] {
        entered = section.TryEnter();
        // The thread that entered must also be the one that leaves, so the unlock happens here and
        // not after the join.
        section.Unlock();
    });
    after.join();
    EXPECT_TRUE(entered);  // the guard let go
    EXPECT_TRUE(section.Delete());
    // Deleting works once; afterwards entering and unlocking report failure as well.
    EXPECT_FALSE(section.Delete());
    EXPECT_FALSE(section.Enter());
    EXPECT_FALSE(section.Unlock());
}

TEST(SyncObjectsTest, EventsAndSemaphores) {
    CEvent event(nullptr, TRUE, FALSE, nullptr, false, false);
    ASSERT_TRUE(event.IsValid());
    EXPECT_FALSE(event.IsSignaled());  // does not wait
    // Unlock succeeds on an event but does not signal it, unlike on a semaphore, where it gives a
    // count back.
    EXPECT_TRUE(event.Unlock());
    EXPECT_FALSE(event.IsSignaled());
    EXPECT_TRUE(event.SetState(true));
    EXPECT_TRUE(event.IsSignaled());
    // The event is manual reset, so the IsSignaled check above did not use up the signal and this
    // endless wait returns at once.
    EXPECT_TRUE(event.Lock(kInfinite, TRUE));
    EXPECT_TRUE(event.Reset());
    // No thread is waiting, so the pulse releases nobody and leaves the event unsignaled.
    EXPECT_TRUE(event.Pulse());
    EXPECT_FALSE(event.IsSignaled());

    CEvent named;
    ASSERT_TRUE(named.Create(nullptr, FALSE, TRUE, u"SyncTestEvent", true, false));
    CEvent opened;
    ASSERT_TRUE(opened.Open(EVENT_ALL_ACCESS, FALSE, u"SyncTestEvent", true, false));
    EXPECT_TRUE(opened.IsSignaled());  // auto reset: taken once
    // Both holders refer to one kernel object, so the signal taken through one is gone for the
    // other.
    EXPECT_FALSE(named.IsSignaled());
    EXPECT_FALSE(
        opened.Open(EVENT_ALL_ACCESS, FALSE, u"SyncTestEvent", false, false));  // not global
    EXPECT_FALSE(opened.Open(EVENT_ALL_ACCESS, FALSE, nullptr, false, false));
    // The holder had a valid handle before the failed calls; a failed Open does not keep the old
    // one.
    EXPECT_FALSE(opened.IsValid());

    CEvent empty;
    EXPECT_FALSE(empty.Set());
    EXPECT_FALSE(empty.Lock(0, FALSE));

    // Starts at count 1 with a maximum of 2. The first Lock takes it to 0 and the second fails,
    // Unlock brings it back to 1, and Release reports that 1 as the previous count while raising
    // it to 2. One more would make 3 and is refused.
    CSemaphore semaphore(nullptr, 1, 2, nullptr, false, false);
    ASSERT_TRUE(semaphore.IsValid());
    EXPECT_TRUE(semaphore.Lock(0, FALSE));
    EXPECT_FALSE(semaphore.Lock(0, TRUE));
    EXPECT_TRUE(semaphore.Unlock());
    LONG previous = -1;
    EXPECT_TRUE(semaphore.Release(1, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(semaphore.Release(1, nullptr));  // beyond the maximum
    CSemaphore unnamed;
    EXPECT_FALSE(unnamed.Open(SEMAPHORE_ALL_ACCESS, FALSE, nullptr, false, false));
    EXPECT_FALSE(unnamed.Unlock());
    EXPECT_FALSE(unnamed.Lock(0, FALSE));
}

TEST(SyncObjectsTest, HandleHoldersOwnTheirHandles) {
    // INVALID_HANDLE_VALUE is treated as holding nothing: Close still succeeds, and Get then gives
    // null.
    CHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_TRUE(invalid.Close());
    EXPECT_EQ(invalid.Get(), nullptr);

    CHandle original(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(original.IsValid());
    CHandle copy(original);
    ASSERT_TRUE(copy.IsValid());
    // Copying duplicates the handle, so each holder closes its own and the event lives until the
    // last one is closed.
    EXPECT_NE(copy.Get(), original.Get());
    EXPECT_TRUE(original.Close());
    EXPECT_TRUE(SetEvent(copy.Get()));  // the copy still names the event
    EXPECT_EQ(WaitForSingleObject(copy.Get(), 0), WAIT_OBJECT_0);
    HANDLE raw = copy.Detach();
    EXPECT_FALSE(copy.IsValid());
    // Detach gave up ownership, so the raw handle has to be closed by hand.
    EXPECT_TRUE(CloseHandle(raw));
    EXPECT_FALSE(copy.Duplicate(raw));  // no longer a handle
}

struct CWindowThread {
    static inline HANDLE signal = nullptr;
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Runs on the thread that owns the window, so a set signal proves that this thread is
        // still dispatching messages. The signal must be assigned before the message is posted.
        if (message == 0x400) {
            SetEvent(signal);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
};

TEST(SyncObjectsTest, PumpingWaitStopsAtQuitOnlyWhenAsked) {
    CEvent never(nullptr, TRUE, FALSE, nullptr, false, false);
    PostQuitMessage(3);
    CMessageWait stopping(true, true);
    // One handle is waited for, so index 1, one past the handles, reports the message queue. The
    // quit message stays queued for the caller's own loop, as the peek below confirms.
    EXPECT_EQ(stopping.Wait(never.GetHandle(), kInfinite), WAIT_OBJECT_0 + 1);
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);

    // Only input that arrived since the queue was last looked at wakes a wait.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    PostQuitMessage(3);
    CMessageWait pumping(true, false);
    // Without the stop flag the quit message is consumed like other input, and the wait goes on to
    // its ordinary timeout.
    EXPECT_EQ(pumping.WaitOne(never.GetHandle(), 0, FALSE), WAIT_TIMEOUT);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));  // removed and dispatched

    // A timeout ends the wait on the process clock.
    vxplat::CTestClock clock;
    std::thread advance([&] {
        // Advancing before the wait has registered with the clock would move its starting point
        // too, and the 500 would never run out.
        clock.WaitForTimedWaiters(1);
        clock.Advance(500);
    });
    EXPECT_EQ(pumping.Wait(never.GetHandle(), 500), WAIT_TIMEOUT);
    advance.join();
}

TEST(SyncObjectsTest, PumpingWaitForAllDispatchesUntilEveryHandleIsSet) {
    CEvent first(nullptr, TRUE, FALSE, nullptr, false, false);
    CEvent second(nullptr, TRUE, FALSE, nullptr, false, false);
    CEvent pumped(nullptr, FALSE, FALSE, nullptr, false, false);
    CEvent ready(nullptr, TRUE, FALSE, nullptr, false, false);
    // Set before the window exists, so the procedure cannot see a null handle.
    CWindowThread::signal = pumped.GetHandle();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &CWindowThread::Procedure;
    windowClass.lpszClassName = u"SyncObjectsTestWindow";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);

    std::atomic<HWND> window{nullptr};
    std::atomic<bool> done{false};
    DWORD result = 0;
    std::thread waiter([&] {
        // Created inside the thread, because messages for a window go to the queue of the thread
        // that created it, and that thread alone may destroy it.
        window = CreateWindowExW(0, u"SyncObjectsTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
        // Signaled after the window handle is stored, so the main thread can rely on it once its
        // Lock returns.
        ready.Set();
        const HANDLE handles[] = {first.GetHandle(), second.GetHandle()};
        CMessageWait wait(true, false);
        result = wait.WaitMultiple(2, handles, TRUE, kInfinite, FALSE);
        done = true;
        DestroyWindow(window);
    });
    ASSERT_TRUE(ready.Lock(kInfinite, FALSE));
    ASSERT_NE(window.load(), nullptr);
    first.Set();
    // The waiter still dispatches messages, so it has not returned.
    ASSERT_TRUE(PostMessageW(window, 0x400, 0, 0));
    // Returns when the posted message has reached the window procedure. With the second event
    // still unset, the waiter must be pumping inside its wait.
    ASSERT_TRUE(pumped.Lock(kInfinite, FALSE));
    EXPECT_FALSE(done.load());
    second.Set();
    waiter.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result, WAIT_OBJECT_0);  // the last handle, alone in the list by then
    UnregisterClassW(u"SyncObjectsTestWindow", nullptr);
}

// Spins (yielding) until the lock's counts say what the test waits for.
void AwaitCounts(CReadWriteLock& lock, LONG writers, LONG readers) {
    for (;;) {
        LONG waitingWriters = 0, waitingReaders = 0, state = 0;
        lock.GetCounts(waitingWriters, waitingReaders, state);
        // Compares for an exact match and has no time limit, so a test must ask for counts that
        // will be reached and then hold still.
        if (waitingWriters == writers && waitingReaders == readers) {
            return;
        }
        std::this_thread::yield();
    }
}

TEST(SyncObjectsTest, ReadWriteLockPrefersWaitingWriters) {
    CReadWriteLock lock;
    std::string order;
    CCriticalSection orderLock;
    auto log = [&](char c) {
        CLockGuard guard(orderLock, kInfinite, FALSE);
        order += c;
    };

    ASSERT_TRUE(lock.LockRead(kInfinite, FALSE));
    ASSERT_TRUE(lock.LockRead(100, FALSE));  // readers share; the timeout is ignored
    std::thread writer([&] {
        CWriteLockGuard guard(lock, kInfinite, FALSE);
        log('W');
    });
    // The writer must be queued before the reader starts, otherwise the reader could join the two
    // read locks already held and log first.
    AwaitCounts(lock, 1, 0);
    std::thread reader([&] {
        CReadLockGuard guard(lock, kInfinite, FALSE);
        log('R');
    });
    AwaitCounts(lock, 1, 1);  // a new reader waits behind the writer
    EXPECT_TRUE(lock.UnlockRead());
    // One of the two read locks is still held, so neither thread can have logged yet.
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(lock.UnlockRead());  // the last reader hands the lock to the writer
    writer.join();
    reader.join();
    EXPECT_EQ(order, "WR");
    LONG writers = -1, readers = -1, state = -1;
    lock.GetCounts(writers, readers, state);
    EXPECT_EQ(writers + readers + state, 0);

    // Writers queue behind a writer, then readers get in.
    ASSERT_TRUE(lock.LockWrite(kInfinite, FALSE));
    std::thread second([&] {
        CWriteLockGuard guard(lock, kInfinite, FALSE);
        log('2');
    });
    AwaitCounts(lock, 1, 0);
    EXPECT_TRUE(lock.UnlockWrite());
    second.join();
    EXPECT_EQ(order, "WR2");
    EXPECT_TRUE(lock.LockRead(kInfinite, FALSE));
    EXPECT_TRUE(lock.UnlockRead());
}

}  // namespace
