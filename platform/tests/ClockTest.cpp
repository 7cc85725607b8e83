/*
 * Checks the process clock and the test clock that stands in for it while a CTestClock object
 * lives. A test must wait until a sleeper is counted before it advances the time, or the sleep
 * would begin at the later time and not end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock/Clock.h"

namespace {

TEST(Clock, TickCountWrapsAt32BitsOnTheTestClock) {
    vxplat::CTestClock clock(0xFFFFFFF0u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 is 0x100000010; the 32-bit count keeps the low half, 0x10.
    clock.Advance(0x20);
    EXPECT_EQ(GetTickCount(), 0x10u);
    EXPECT_EQ(GetTickCount64(), 0x100000010u);
}

TEST(Clock, AdvancingEndsALongSleep) {
    vxplat::CTestClock clock;
    std::thread sleeper([] { Sleep(300000); });
    clock.WaitForTimedWaiters(1);
    clock.Advance(299999);
    // Woken one millisecond short, the sleep waits again.
    clock.WaitForTimedWaiters(1);
    clock.Advance(1);
    sleeper.join();
    EXPECT_EQ(clock.TimedWaiters(), 0u);
}

TEST(Clock, AGuardedWaitCountsApartAndEndsAtItsDeadline) {
    vxplat::CTestClock clock;
    std::thread guarded([] {
        const vxplat::CGuardWaitScope guard;
        Sleep(1000);
    });
    clock.WaitForTimedWaiters(1);
    EXPECT_EQ(clock.GuardWaiters(), 1u);
    std::thread plain([] { Sleep(1000); });
    // The total includes the guarded wait, so two waiters here mean one of each kind.
    clock.WaitForTimedWaiters(2);
    EXPECT_EQ(clock.GuardWaiters(), 1u);
    clock.Advance(1000);
    guarded.join();
    plain.join();
    EXPECT_EQ(clock.TimedWaiters(), 0u);
    EXPECT_EQ(clock.GuardWaiters(), 0u);
}

TEST(Clock, ZeroSleepReturnsAtOnce) {
    vxplat::CTestClock clock;
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    Sleep(0);
}

TEST(Clock, RealClockMovesForwardAfterTheTestClockIsGone) {
    uint64_t before = 0;
    {
        vxplat::CTestClock clock(5);
        before = vxplat::ClockNowMs();
        EXPECT_EQ(before, 5u);
    }
    EXPECT_NE(vxplat::ClockNowMs(), 5u);
}

}  // namespace
