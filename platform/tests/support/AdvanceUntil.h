// Drives the process's test clock until something has happened. A test that
// waits for "one timed waiter" and then advances once can move the clock
// before the wait it means has begun (another thread's short timed wait
// counts too), and that wait then never ends; advancing whenever any timed
// wait is in progress, until the condition holds, does not depend on which
// thread gets there first.
#pragma once

#include <thread>

#include "platform/clock/Clock.h"

namespace faults {

template <class Done>
void AdvanceUntil(vxplat::CTestClock& clock, Done&& done, uint64_t stepMs) {
    while (!done()) {
        if (clock.TimedWaiters() > 0)
            clock.Advance(stepMs);
        std::this_thread::yield();
    }
}

}  // namespace faults
