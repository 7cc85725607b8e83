/*
 * Gives the process one millisecond clock, real or set by a test, and the waits that run on it. A
 * waiting thread polls its own eventfd together with the caller's descriptors, and WakeFd ends
 * that poll. ClockState, under one mutex, holds the time source and the waiting threads'
 * descriptors, so CTestClock can wake them when time changes. The tick and sleep functions use the
 * same clock and so follow a test's time.
 */
#include "platform/clock/Clock.h"

#include <sys/eventfd.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace vxplat {
namespace {

// Never destroyed: detached threads may still wait while the process exits.
struct ClockState {
    std::mutex mutex;
    mutable std::condition_variable waitersChanged;
    bool testActive = false;
    uint64_t testNowMs = 0;
    std::multiset<int> waitingFds;
    size_t timedWaiters = 0;
    // Counts those of timedWaiters that began their wait inside a CGuardWaitScope.
    size_t guardWaiters = 0;
};

ClockState& State() {
    static ClockState* state = new ClockState;
    return *state;
}

uint64_t RealNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t NowLocked(const ClockState& state) {
    return state.testActive ? state.testNowMs : RealNowMs();
}

// The caller holds state.mutex. Under a test clock poll has no timeout, so this wake is what makes
// a waiter look at the time again.
void WakeAllLocked(ClockState& state) {
    for (int fd : state.waitingFds) WakeFd(fd);
}

struct ThreadWake {
    int fd = -1;
    ~ThreadWake() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

thread_local ThreadWake t_wake;
thread_local int t_guardDepth = 0;

void Drain(int fd) {
    uint64_t value = 0;
    // One read returns the counter and resets it to zero, so several wakes count as one; the next
    // read fails and ends the loop.
    while (read(fd, &value, sizeof value) > 0) {
    }
}

}  // namespace

uint64_t ClockNowMs() {
    ClockState& state = State();
    std::lock_guard lock(state.mutex);
    return NowLocked(state);
}

uint64_t DeadlineAfterMs(DWORD timeoutMs) {
    if (timeoutMs == INFINITE)
        return kNoDeadline;
    return ClockNowMs() + timeoutMs;
}

int ThreadWakeFd() {
    if (t_wake.fd < 0) {
        t_wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Without a wake descriptor no wait of this thread can work at all.
        if (t_wake.fd < 0)
            std::abort();
    }
    return t_wake.fd;
}

void WakeFd(int wakeFd) {
    uint64_t one = 1;
    // A full counter (EAGAIN) already means "woken".
    [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
}

// Returns false when the deadline has passed and true for a wake, a ready descriptor or a poll
// error. A moved test clock also counts as a wake, so callers must check their condition and the
// time again after true.
bool WaitForWake(pollfd* fds, size_t count, uint64_t deadlineMs) {
    const int wakeFd = ThreadWakeFd();
    std::vector<pollfd> set(fds, fds + count);
    set.push_back(pollfd{wakeFd, POLLIN, 0});
    const bool timed = deadlineMs != kNoDeadline;
    const bool guard = timed && t_guardDepth > 0;

    ClockState& state = State();
    std::unique_lock lock(state.mutex);
    // Registration comes before the lock is released. A clock change between the unlock and poll
    // then leaves the eventfd readable, and poll returns at once.
    state.waitingFds.insert(wakeFd);
    if (timed) {
        ++state.timedWaiters;
        state.guardWaiters += guard ? 1 : 0;
        state.waitersChanged.notify_all();
    }
    bool woken = false;
    for (;;) {
        const uint64_t now = NowLocked(state);
        if (timed && now >= deadlineMs)
            break;
        int timeoutMs = -1;
        if (timed && !state.testActive) {
            // poll takes an int, about 24.8 days at most; a longer wait times out and goes round
            // the loop.
            timeoutMs = int(std::min<uint64_t>(deadlineMs - now, INT_MAX));
        }
        lock.unlock();
        for (pollfd& entry : set) entry.revents = 0;
        int ready = poll(set.data(), set.size(), timeoutMs);
        lock.lock();
        if (ready > 0) {
            if (set.back().revents & POLLIN)
                Drain(wakeFd);
            woken = true;
            break;
        }
        if (ready < 0 && errno != EINTR) {
            woken = true;  // the caller looks at its condition again
            break;
        }
    }
    for (size_t i = 0; i < count; ++i) fds[i].revents = set[i].revents;
    state.waitingFds.erase(state.waitingFds.find(wakeFd));
    if (timed) {
        --state.timedWaiters;
        state.guardWaiters -= guard ? 1 : 0;
        state.waitersChanged.notify_all();
    }
    return woken;
}

CGuardWaitScope::CGuardWaitScope() {
    ++t_guardDepth;
}

CGuardWaitScope::~CGuardWaitScope() {
    --t_guardDepth;
}

CTestClock::CTestClock(uint64_t startMs) {
    ClockState& state = State();
    std::lock_guard lock(state.mutex);
    state.testActive = true;
    state.testNowMs = startMs;
    WakeAllLocked(state);
}

CTestClock::~CTestClock() {
    ClockState& state = State();
    std::lock_guard lock(state.mutex);
    state.testActive = false;
    // Waiters polling without a timeout have to be woken, or they would miss the return to real
    // time.
    WakeAllLocked(state);
}

uint64_t CTestClock::NowMs() const {
    return ClockNowMs();
}

void CTestClock::Advance(uint64_t ms) {
    ClockState& state = State();
    std::lock_guard lock(state.mutex);
    state.testNowMs += ms;
    WakeAllLocked(state);
}

void CTestClock::WaitForTimedWaiters(size_t count) const {
    ClockState& state = State();
    std::unique_lock lock(state.mutex);
    // Threads count only once they are registered, so an Advance made after this returns can wake
    // them.
    state.waitersChanged.wait(lock, [&] { return state.timedWaiters >= count; });
}

size_t CTestClock::TimedWaiters() const {
    ClockState& state = State();
    std::lock_guard lock(state.mutex);
    return state.timedWaiters;
}

size_t CTestClock::GuardWaiters() const {
    ClockState& state = State();
    std::lock_guard lock(state.mutex);
    return state.guardWaiters;
}

}  // namespace vxplat

DWORD GetTickCount() {
    // The cast keeps the low 32 bits, so the count wraps to 0 at 4294967296 ms, about 49.7 days.
    return DWORD(vxplat::ClockNowMs());
}

ULONGLONG GetTickCount64() {
    return vxplat::ClockNowMs();
}

void Sleep(DWORD milliseconds) {
    SleepEx(milliseconds, FALSE);
}

// The second argument is ignored. An early wake does not end the sleep, since the loop compares
// the clock with the deadline.
DWORD SleepEx(DWORD milliseconds, BOOL) {
    const uint64_t deadline = vxplat::DeadlineAfterMs(milliseconds);
    if (milliseconds == 0) {
        sched_yield();
        return 0;
    }
    while (vxplat::ClockNowMs() < deadline) vxplat::WaitForWake(nullptr, 0, deadline);
    return 0;
}
