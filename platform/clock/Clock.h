// The process clock: the millisecond tick counts, sleeps and every wait deadline
// run on it, so a test can install a clock of its own and advance it; an
// advance wakes every wait whose deadline it passes.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "platform/types/Export.h"
#include "platform/types/WinTypes.h"

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
// Milliseconds since the clock's start, as a 32-bit count that wraps after 49.7 days.
VX_PLATFORM_API DWORD GetTickCount();
VX_PLATFORM_API ULONGLONG GetTickCount64();
VX_PLATFORM_API void Sleep(DWORD milliseconds);
// No asynchronous procedure calls are queued in this system, so an alertable
// sleep never ends early: the result is always 0.
VX_PLATFORM_API DWORD SleepEx(DWORD milliseconds, BOOL alertable);
}  // extern "C"

namespace vxplat {

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// Milliseconds on the process clock (the real monotonic clock, or the installed test clock).
VX_PLATFORM_API uint64_t ClockNowMs();
// The clock time a wait of timeoutMs ends at; INFINITE gives kNoDeadline.
VX_PLATFORM_API uint64_t DeadlineAfterMs(DWORD timeoutMs);

// The calling thread's wake descriptor: anything that may end the thread's
// current wait writes to it through WakeFd.
VX_PLATFORM_API int ThreadWakeFd();
VX_PLATFORM_API void WakeFd(int wakeFd);

// Blocks the calling thread until its wake descriptor or one of fds is readable
// (true), or the clock reaches deadlineMs (false). The wake descriptor is
// drained, so callers check their condition again after every return.
VX_PLATFORM_API bool WaitForWake(pollfd* fds, size_t count, uint64_t deadlineMs);

// Marks the calling thread's timed waits, while the scope lives, as the
// guard of a call to another process: they end at their deadline as any
// wait does, but a test moving its clock until something happens holds
// off while one is in progress, so that the call is not failed by time
// that never passed for the process it waits for.
class VX_PLATFORM_API CGuardWaitScope {
public:
    CGuardWaitScope();
    ~CGuardWaitScope();
    CGuardWaitScope(const CGuardWaitScope&) = delete;
    CGuardWaitScope& operator=(const CGuardWaitScope&) = delete;
};

// A clock that tests drive. While one exists it is the process clock; it
// starts at startMs so that tests can begin just before the 32-bit wrap.
class VX_PLATFORM_API CTestClock {
public:
    explicit CTestClock(uint64_t startMs = 1000000);
    ~CTestClock();
    CTestClock(const CTestClock&) = delete;
    CTestClock& operator=(const CTestClock&) = delete;

    uint64_t NowMs() const;
    // Moves the clock forward and wakes every waiting thread to look at its deadline.
    void Advance(uint64_t ms);
    // Blocks until at least `count` threads are waiting with a deadline, so a
    // test advances only once the waits it means to end have begun.
    void WaitForTimedWaiters(size_t count) const;
    size_t TimedWaiters() const;
    // The timed waiters that wait within a CGuardWaitScope.
    size_t GuardWaiters() const;
};

}  // namespace vxplat
