// Drives the process's test clock until something has happened. A test that
// waits for "one timed waiter" and then advances once can move the clock
// before the wait it means has begun (another thread's short timed wait
// counts too), and that wait then never ends; advancing whenever any timed
// wait is in progress, until the condition holds, does not depend on which
// thread gets there first. While a call to another process waits within
// its guard (vxplat::CGuardWaitScope) the clock stays: time moved on under
// it would fail the call, though its peer had no time to answer.
#pragma once

#include <chrono>
#include <thread>

#include "platform/clock/Clock.h"

namespace faults {

// False when the condition still does not hold after the guard's real time
// (a failing test must not hang).
template <class Done>
bool AdvanceUntil(vxplat::CTestClock& clock, Done&& done, uint64_t stepMs,
                  std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        if (clock.TimedWaiters() > 0 && clock.GuardWaiters() == 0)
            clock.Advance(stepMs);
        std::this_thread::yield();
    }
    return true;
}

// True once done() holds, with the clock left alone; false after the guard's
// real time.
template <class Done>
bool Eventually(Done&& done, std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace faults
