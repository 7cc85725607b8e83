// The runtime's threads, work queues and timers, driven on the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "vxlib/Runtime/vxThread.h"

namespace {

using vxLib::CRegisteredTimer;
using vxLib::CThread;
using vxLib::CTimerManager;
using vxLib::CWorkItem;
using vxLib::CWorkQueue;
using vxLib::IsSignalled;

struct Event {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
    void Set() { SetEvent(handle); }
    void Wait() { ASSERT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0); }
};

// A thread that ignores the stop request until the test releases it.
class CStubbornThread final : public CThread {
public:
    Event release;
    ~CStubbornThread() override { Stop(INFINITE); }

protected:
    DWORD Run() override {
        WaitForSingleObject(release.handle, INFINITE);
        return IsStopRequested() ? 0 : 1;
    }
};

TEST(RuntimeThread, StopWaitsOnTheProcessClockAndTheThreadRestarts) {
    vxplat::CTestClock clock;
    CStubbornThread thread;
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    EXPECT_TRUE(thread.IsRunning());

    auto stopped = std::async(std::launch::async, [&] { return thread.Stop(5000); });
    clock.WaitForTimedWaiters(1);
    clock.Advance(5000);
    EXPECT_FALSE(stopped.get());  // 5000 ms passed on the clock, the thread still runs
    EXPECT_TRUE(thread.IsStopRequested());

    thread.release.Set();
    EXPECT_TRUE(thread.Stop(INFINITE));
    EXPECT_FALSE(thread.IsRunning());
    ASSERT_TRUE(thread.Start());  // a new run starts with the stop request cleared
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_TRUE(thread.Stop(INFINITE));
}

// Records its number when run; counts its destruction.
class CRecordingItem final : public CWorkItem {
public:
    CRecordingItem(int number, std::vector<int>& order, std::mutex& lock, std::atomic<int>& deleted)
        : m_number(number), m_order(order), m_lock(lock), m_deleted(deleted) {}
    ~CRecordingItem() override { ++m_deleted; }
    void Run(HANDLE stopSignal) override {
        if (IsSignalled(stopSignal)) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_order.push_back(m_number);
    }

private:
    int m_number;
    std::vector<int>& m_order;
    std::mutex& m_lock;
    std::atomic<int>& m_deleted;
};

// Runs until the test opens its gate or the queue stops.
class CGateItem final : public CWorkItem {
public:
    Event started;
    Event gate;
    void Run(HANDLE stopSignal) override {
        started.Set();
        HANDLE handles[2] = {gate.handle, stopSignal};
        WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
};

struct Recorder {
    std::vector<int> order;
    std::mutex lock;
    std::atomic<int> deleted{0};
    CWorkItem* Item(int number) { return new CRecordingItem(number, order, lock, deleted); }
};

TEST(RuntimeWorkQueue, RunsInPostingOrderAndStopDropsWhatWasNotTaken) {
    Recorder recorder;
    CWorkQueue queue;
    CGateItem gate;
    Event done;
    ASSERT_TRUE(queue.AddWorkItem(&gate, nullptr, false));
    for (int number = 1; number <= 3; ++number) {
        ASSERT_TRUE(
            queue.AddWorkItem(recorder.Item(number), number == 3 ? done.handle : nullptr, true));
    }
    gate.started.Wait();
    EXPECT_TRUE(queue.IsBusy());
    gate.gate.Set();
    done.Wait();
    // The completion event is set before the item is deleted: deletions are
    // counted once Stop has joined the threads.
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(queue.AddWorkItem(nullptr, nullptr, false));

    CGateItem blocker;
    Event neverRun;
    ASSERT_TRUE(queue.AddWorkItem(&blocker, nullptr, false));
    ASSERT_TRUE(queue.AddWorkItem(recorder.Item(4), neverRun.handle, true));
    blocker.started.Wait();
    queue.Stop();  // the running item sees the stop signal
    EXPECT_EQ(recorder.order.size(), 3u);
    EXPECT_EQ(recorder.deleted, 4);
    EXPECT_TRUE(IsSignalled(neverRun.handle));  // its waiter is not left hanging
    EXPECT_FALSE(queue.IsBusy());
    CWorkItem* late = recorder.Item(5);
    EXPECT_FALSE(queue.AddWorkItem(late, nullptr, true));  // not taken: the caller keeps it
    delete late;
}

// Each item waits until all of them run at once.
class CBarrierItem final : public CWorkItem {
public:
    CBarrierItem(std::atomic<int>& arrived, int count, HANDLE allThere)
        : m_arrived(arrived), m_count(count), m_allThere(allThere) {}
    void Run(HANDLE) override {
        if (++m_arrived == m_count) {
            SetEvent(m_allThere);
        }
        WaitForSingleObject(m_allThere, INFINITE);
    }

private:
    std::atomic<int>& m_arrived;
    int m_count;
    HANDLE m_allThere;
};

TEST(RuntimeWorkQueue, ThreadCountRunsItemsSideBySide) {
    CWorkQueue queue;
    ASSERT_TRUE(queue.SetThreadCount(3));
    std::atomic<int> arrived{0};
    Event allThere;
    Event done[3];
    for (auto& event : done) {
        ASSERT_TRUE(
            queue.AddWorkItem(new CBarrierItem(arrived, 3, allThere.handle), event.handle, true));
    }
    for (auto& event : done) {
        event.Wait();
    }
    EXPECT_EQ(arrived, 3);
}

// A queue that takes the newest entry first.
class CNewestFirstQueue final : public CWorkQueue {
public:
    ~CNewestFirstQueue() override { Stop(); }

protected:
    bool TakeNextItem(vxLib::WorkEntry& entry) override {
        if (Entries().empty()) {
            return false;
        }
        entry = Entries().back();
        Entries().pop_back();
        return true;
    }
};

TEST(RuntimeWorkQueue, SubclassChoosesTheNextItem) {
    Recorder recorder;
    CNewestFirstQueue queue;
    CGateItem gate;
    Event done;
    ASSERT_TRUE(queue.AddWorkItem(&gate, nullptr, false));
    gate.started.Wait();
    ASSERT_TRUE(queue.AddWorkItem(recorder.Item(1), done.handle, true));
    ASSERT_TRUE(queue.AddWorkItem(recorder.Item(2), nullptr, true));
    gate.gate.Set();
    done.Wait();
    EXPECT_EQ(recorder.order, (std::vector<int>{2, 1}));
}

// Does nothing: its completion tells that the manager has come round its loop.
class CNoOpItem final : public CWorkItem {
public:
    void Run(HANDLE) override {}
};

struct TimerFixture : ::testing::Test {
    vxplat::CTestClock clock;
    CTimerManager manager;
    uint64_t startMs = clock.NowMs();
    void SetUp() override { ASSERT_TRUE(manager.Start()); }
    // Returns once the manager has taken in every arm made so far and waits
    // for the next due time.
    void WaitUntilSettled() {
        Event ran;
        ASSERT_TRUE(manager.AddWorkItem(new CNoOpItem, ran.handle, true));
        ran.Wait();
        clock.WaitForTimedWaiters(1);  // the manager is the only thread with timed waits
    }
};

TEST_F(TimerFixture, ArmedTimerFiresOnceOnTheClockAndArmingAgainRestarts) {
    std::atomic<int> fired{0};
    std::atomic<uint64_t> firedAtMs{0};
    Event firedEvent;
    CRegisteredTimer timer;
    ASSERT_TRUE(timer.Register(manager, [&](HANDLE) {
        firedAtMs = vxplat::ClockNowMs();
        ++fired;
        firedEvent.Set();
    }));
    ASSERT_TRUE(timer.Arm(300000));
    WaitUntilSettled();
    clock.Advance(299999);
    ASSERT_TRUE(timer.Arm(1000));  // restarts: due at +300999
    WaitUntilSettled();
    clock.Advance(1);
    clock.Advance(999);
    firedEvent.Wait();
    EXPECT_EQ(firedAtMs, startMs + 300999);
    EXPECT_EQ(fired, 1);
}

TEST_F(TimerFixture, DisarmedAndUnregisteredTimersStayQuiet) {
    std::atomic<int> quiet{0};
    Event loudFired;
    CRegisteredTimer disarmed;
    CRegisteredTimer unregistered;
    CRegisteredTimer loud;
    ASSERT_TRUE(disarmed.Register(manager, [&](HANDLE) { ++quiet; }));
    ASSERT_TRUE(unregistered.Register(manager, [&](HANDLE) { ++quiet; }));
    ASSERT_TRUE(loud.Register(manager, [&](HANDLE) { loudFired.Set(); }));
    ASSERT_TRUE(disarmed.Arm(10));
    ASSERT_TRUE(unregistered.Arm(10));
    ASSERT_TRUE(disarmed.Disarm());
    unregistered.Unregister();
    EXPECT_FALSE(unregistered.Arm(10));
    ASSERT_TRUE(loud.Arm(20));
    WaitUntilSettled();
    clock.Advance(20);
    loudFired.Wait();  // the earlier timers would have run first
    EXPECT_EQ(quiet, 0);
}

TEST_F(TimerFixture, ManagerRunsItemsInPostingOrderBesideItsTimers) {
    Recorder recorder;
    Event done;
    for (int number = 1; number <= 3; ++number) {
        ASSERT_TRUE(
            manager.AddWorkItem(recorder.Item(number), number == 3 ? done.handle : nullptr, true));
    }
    done.Wait();
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(manager.Stop(INFINITE));
    CWorkItem* late = recorder.Item(4);
    EXPECT_FALSE(manager.AddWorkItem(late, nullptr, true));
    delete late;
}

}  // namespace

namespace {

TEST_F(TimerFixture, RegisteredWaitRunsWhenItsHandleIsSignalledUntilUnregistered) {
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto reset
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> calls{0};
    Event called;
    Event secondCalled;
    vxLib::CRegisteredWait wait;
    vxLib::CRegisteredWait other;
    ASSERT_TRUE(wait.Register(manager, first, [&] {
        ++calls;
        called.Set();
    }));
    EXPECT_FALSE(other.Register(manager, nullptr, [] {}));
    SetEvent(first);
    called.Wait();
    EXPECT_EQ(calls, 1);

    wait.Unregister();
    SetEvent(first);
    ASSERT_TRUE(other.Register(manager, second, [&] { secondCalled.Set(); }));
    SetEvent(second);
    secondCalled.Wait();
    // Nobody waited on the first handle since: its signal is still there.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(calls, 1);
    other.Unregister();
    CloseHandle(first);
    CloseHandle(second);
}

// The clock moves right after each arm, at a different moment of the manager's
// turn each time (it may be reading the clock, choosing its wait or already
// waiting): the timer is due at its arm's time plus its wait in every case.
TEST_F(TimerFixture, ATimerFiresAtItsDueTimeWhenTheClockMovesAsTheManagerTurnsToWait) {
    std::atomic<int> fired{0};
    std::atomic<uint64_t> firedAtMs{0};
    CRegisteredTimer timer;
    ASSERT_TRUE(timer.Register(manager, [&](HANDLE) {
        firedAtMs = vxplat::ClockNowMs();
        ++fired;
    }));
    constexpr DWORD kWaitMs = 10;
    for (int round = 1; round <= 1000; ++round) {
        const uint64_t dueMs = clock.NowMs() + kWaitMs;
        ASSERT_TRUE(timer.Arm(kWaitMs));
        // A short, varying delay: each round moves the clock at another point.
        for (std::atomic<int> spin = 0; spin < (round % 200) * 20; ++spin) {
        }
        clock.Advance(kWaitMs);
        ASSERT_TRUE(faults::Eventually([&] { return fired == round; }, std::chrono::seconds(30)))
            << "round " << round;
        ASSERT_EQ(firedAtMs, dueMs) << "round " << round;
    }
}

}  // namespace
