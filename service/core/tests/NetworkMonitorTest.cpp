// The network monitor over route tables and change notices the test makes,
// on the test clock; and once over the real notices and route table of a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "service/core/NetworkMonitor.h"
#include "service/core/tests/FakeIpHelper.h"

namespace {

using namespace fakeiphelper;

// Drives CNetworkMonitor from both ends: the fake IP helper supplies route rows and records the
// notices the monitor arms, and a counting sink records what the monitor tells. The fixture starts
// the timer manager before it creates the monitor over it, and takes them down in reverse. Tests
// signal an armed notice, move the test clock and look at the sink, so settling costs no real
// time. The last test leaves the fake out and runs the monitor in a forked child, which reports
// through its exit code.
constexpr auto kFailsafe = std::chrono::seconds(20);

// Lives in the fixture or on the stack, so the reference counts are fixed numbers and Release
// never deletes. Calls arrive on another thread than the test's, hence the lock around the
// counter.
class CountingSink final : public INetworkChangeSink {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnNetworkChange() override {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        changed.notify_all();
        return S_OK;
    }
    int Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // Returns false once the failsafe runs out. The predicate is tested before sleeping, so a call
    // that came before the wait still counts.
    bool WaitForCalls(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kFailsafe, [&] { return calls >= count; });
    }
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
};

class NetworkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(timers.Start());
        ASSERT_EQ(CNetworkMonitor::Create(timers, &monitor), S_OK);
    }
    void TearDown() override {
        monitor->Stop();
        monitor->Release();
        timers.Stop(INFINITE);
    }

    // Fires the notice armed as number index and waits until it is armed again.
    void Fire(size_t index) {
        // Held from reading the size until the wait releases it, so a re-arm cannot slip in
        // between and be missed.
        std::unique_lock<std::mutex> guard(fake.lock);
        const size_t before = fake.armed.size();
        // Callers pass 0 and 1 over and over, which works because a watcher arms again with the
        // same event.
        SetEvent(fake.armed[index]->hEvent);
        ASSERT_TRUE(
            fake.changed.wait_for(guard, kFailsafe, [&] { return fake.armed.size() > before; }));
    }

    std::pair<HRESULT, uint8_t> State(std::vector<IpForwardRow> rows) {
        {
            std::lock_guard<std::mutex> guard(fake.lock);
            fake.rows = std::move(rows);
        }
        // Neither 0 nor 1, so an untouched value can be told from an answer.
        uint8_t connected = 7;  // the caller's value, left when nothing decides
        const HRESULT hr = monitor->GetState(connected);
        return {hr, connected};
    }

    FakeIpHelper fake;
    CFakeIpHelperScope scope{fake};
    IpHelperFunctions& functions = scope.Functions();
    vxplat::CTestClock clock;
    vxLib::CTimerManager timers;
    CNetworkMonitor* monitor = nullptr;
    CountingSink sink;
};

// The indirect host route does not decide alone: beside the loopback default route it gives 1,
// beside the plain network route 0. An empty table is an answer too, 0 rather than the caller's 7.
TEST_F(NetworkMonitorTest, TheRouteTableDecidesWhetherTheMachineIsConnected) {
    const IpForwardRow directDefault = Route("0.0.0.0", "0.0.0.0", "10.0.0.1", kIpRouteTypeDirect);
    const IpForwardRow linkLocal = Route("0.0.0.0", "0.0.0.0", "169.254.1.1", kIpRouteTypeDirect);
    const IpForwardRow loopback = Route("0.0.0.0", "0.0.0.0", "127.0.0.1", kIpRouteTypeDirect);
    const IpForwardRow indirectHost =
        Route("192.168.5.7", "255.255.255.255", "10.0.0.1", kIpRouteTypeIndirect);
    const IpForwardRow network = Route("10.0.0.0", "255.0.0.0", "10.0.0.2", kIpRouteTypeDirect);
    struct Case {
        std::vector<IpForwardRow> rows;
        uint8_t connected;
    } cases[] = {
        {{directDefault}, 1},
        {{linkLocal}, 0},
        {{loopback}, 0},
        {{loopback, indirectHost}, 1},
        {{network, indirectHost}, 0},
        {{}, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(State(cases[i].rows), std::make_pair(S_OK, cases[i].connected));
    }
}

TEST_F(NetworkMonitorTest, ATableThatCannotBeReadLeavesTheCallersValue) {
    // Running out of attempts is no error: the result is S_OK and only the untouched 7 shows that
    // nothing was decided.
    fake.growingAnswers = 5;  // the table grows between every size and read
    EXPECT_EQ(State({}), std::make_pair(S_OK, uint8_t(7)));
    fake.tableAnswer = ERROR_NOT_SUPPORTED;
    EXPECT_EQ(State({}), std::make_pair(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), uint8_t(7)));

    functions.getIpForwardTable = nullptr;
    CNetworkMonitor* other = nullptr;
    // Creation succeeds without the table function; the gap shows only when the state is asked
    // for, as Win32 error 127 (0x7F) in an HRESULT.
    ASSERT_EQ(CNetworkMonitor::Create(timers, &other), S_OK);
    uint8_t connected = 7;
    EXPECT_EQ(other->GetState(connected), HRESULT(0x8007007Fu));
    EXPECT_EQ(connected, 7);
    other->Release();
}

TEST_F(NetworkMonitorTest, ABurstOfChangesReachesTheSinkOnceAfterItSettles) {
    // A refused null sink does not count as a start, so the next call still gets S_OK and only the
    // one after it S_FALSE.
    EXPECT_EQ(monitor->Start(nullptr), E_INVALIDARG);
    ASSERT_EQ(monitor->Start(&sink), S_OK);
    EXPECT_EQ(monitor->Start(&sink), S_FALSE);
    {
        std::lock_guard<std::mutex> guard(fake.lock);
        ASSERT_EQ(fake.armed.size(), 2u);  // routes, addresses
    }

    // Ten changes within five seconds, from both watchers.
    for (int i = 0; i < 10; ++i) {
        Fire(i % 2);
        clock.Advance(500);
    }
    // The last change is already 500 ms old, so this stops 1 ms short of the settle time counted
    // from that change, not from the first.
    clock.Advance(kNetworkSettleMs - 500 - 1);
    EXPECT_EQ(sink.Calls(), 0);
    clock.Advance(1);
    ASSERT_TRUE(sink.WaitForCalls(1));
    clock.Advance(kNetworkSettleMs * 3);
    EXPECT_EQ(sink.Calls(), 1);

    // Stopped, the notices are withdrawn and nothing more is told.
    EXPECT_EQ(monitor->Stop(), S_OK);
    EXPECT_GE(fake.cancelled, 2);
}

TEST_F(NetworkMonitorTest, AWatcherThatCannotArmFailsTheStartAndLeavesNothing) {
    fake.armAnswer = ERROR_NOT_SUPPORTED;
    EXPECT_EQ(monitor->Start(&sink), E_FAIL);
    // For an overlapped notice request, pending is the success answer. S_OK here, not S_FALSE,
    // shows that the failed start left the monitor stopped.
    fake.armAnswer = ERROR_IO_PENDING;
    EXPECT_EQ(monitor->Start(&sink), S_OK);
}

// The real notices and route table: a default route arriving in a network of
// the test's own makes the monitor tell the sink, and the state turn connected.
TEST(NetworkMonitorNamespace, ARouteThatArrivesIsToldAndCounted) {
    ASSERT_EQ(geteuid(), 0u) << "the network namespace needs root";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner, so it uses no ASSERT macros and leaves
    // through _exit with the number of the failed check.
    if (child == 0) {
        int failed = 0;
        // Moves only the calling thread, so it comes before the timer manager starts; threads and
        // processes created later inherit the new namespace.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(1);
        vxplat::CTestClock clock;
        vxLib::CTimerManager timers;
        CountingSink sink;
        CNetworkMonitor* monitor = nullptr;
        if (!timers.Start() || CNetworkMonitor::Create(timers, &monitor) != S_OK)
            _exit(2);
        uint8_t connected = 7;
        if (monitor->GetState(connected) != S_OK || connected != 0)
            failed = 3;
        if (!failed && monitor->Start(&sink) != S_OK)
            failed = 4;
        if (!failed &&
            std::system("ip link add v0 type veth peer name v1 && ip addr add 10.9.0.2/24 dev v0 "
                        "&& ip link set v0 up && ip link set v1 up && "
                        "ip route add default via 10.9.0.1") != 0)
            failed = 5;
        // The changes reach the monitor on the timer thread; move the clock
        // until the settled change has been told.
        for (int step = 0; !failed && step < 20000 && sink.Calls() == 0; ++step) {
            clock.Advance(1000);
            // Gives the other threads up to 1 ms of real time per step. An early or spurious wake
            // does no harm, since the loop condition reads the count again.
            std::unique_lock<std::mutex> guard(sink.lock);
            sink.changed.wait_for(guard, std::chrono::milliseconds(1));
        }
        if (!failed && sink.Calls() == 0)
            failed = 6;
        if (!failed && (monitor->GetState(connected) != S_OK || connected != 1))
            failed = 7;
        monitor->Stop();
        monitor->Release();
        timers.Stop(INFINITE);
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

}  // namespace
