// For tests of calls that must not wait for a deadline: the call runs on a
// thread of its own while the process's test clock stands still, so a call
// that waits for a deadline never returns by itself. The guard below is for a
// failing test only; it then moves the clock on to free the call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "platform/clock/Clock.h"

namespace faults {

inline constexpr auto kStuckCallGuard = std::chrono::seconds(20);

// call()'s result; a call still waiting after the guard is reported as a
// failure and freed by advancing the clock by releaseMs.
template <class Call>
auto CallWithClockStill(vxplat::CTestClock& clock, uint64_t releaseMs, Call&& call) {
    std::packaged_task<decltype(call())()> task(std::forward<Call>(call));
    auto result = task.get_future();
    std::thread caller(std::move(task));
    if (result.wait_for(kStuckCallGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited for its deadline";
        clock.Advance(releaseMs);
    }
    caller.join();
    return result.get();
}

}  // namespace faults
