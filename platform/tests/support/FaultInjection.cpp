/*
 * Replaces the global operator new and delete and puts its own rename, fsync, ftruncate and write
 * in front of the C library's. The guard classes only set and clear thread-local variables, which
 * the replaced functions consult on each call through FailThisAllocation and Failing. Guards over
 * the same variable do not nest, since the inner destructor also disarms the outer one.
 */
#include "platform/tests/support/FaultInjection.h"

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

thread_local bool t_allocationArmed = false;
thread_local size_t t_allocationsLeft = 0;
thread_local bool t_allocationReached = false;
thread_local bool t_allocationsFail = false;

// True when this allocation is the one to fail.
bool FailThisAllocation() {
    // Tested before the countdown, which therefore stands still while every allocation fails.
    if (t_allocationsFail) {
        return true;
    }
    if (!t_allocationArmed) {
        return false;
    }
    // With index 2 the count goes 2, 1, 0 over two successful allocations, and the third fails.
    if (t_allocationsLeft > 0) {
        --t_allocationsLeft;
        return false;
    }
    // Disarmed before failing, so that allocations made while the error is handled succeed.
    t_allocationArmed = false;
    t_allocationReached = true;
    return true;
}

// Must cover every HostCall enumerator, whose value is the array index; an entry of 0 lets the
// call through.
constexpr int kHostCalls = 4;
thread_local int t_failingErrno[kHostCalls] = {};

// -1 with errno set when the call is to fail, else 0.
int Failing(faults::HostCall call) {
    const int error = t_failingErrno[int(call)];
    if (error == 0) {
        return 0;
    }
    errno = error;
    return -1;
}

template <class F>
F Next(const char* name) {
    // RTLD_NEXT skips the definition in this program; a default lookup could find the wrapper
    // itself and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace faults {

CFailingAllocation::CFailingAllocation(size_t index) {
    t_allocationsLeft = index;
    t_allocationReached = false;
    t_allocationArmed = true;
}
CFailingAllocation::~CFailingAllocation() {
    t_allocationArmed = false;
}
bool CFailingAllocation::Reached() const {
    return t_allocationReached;
}

CFailingAllocations::CFailingAllocations() {
    t_allocationsFail = true;
}
CFailingAllocations::~CFailingAllocations() {
    t_allocationsFail = false;
}

CFailingHostCall::CFailingHostCall(HostCall call, int errnoValue) : m_call(call) {
    t_failingErrno[int(call)] = errnoValue;
}
CFailingHostCall::~CFailingHostCall() {
    t_failingErrno[int(m_call)] = 0;
}

}  // namespace faults

// The replacement pair allocates with malloc and frees with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
    if (!FailThisAllocation()) {
        // malloc(0) may return null, which would look like a failure, so an empty request takes
        // one byte.
        if (void* p = std::malloc(size == 0 ? 1 : size)) {
            return p;
        }
    }
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return FailThisAllocation() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

// The host calls of this program go through these first.
extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    return Failing(faults::HostCall::Rename) != 0 ? -1 : next(from, to);
}
extern "C" int fsync(int file) {
    static const auto next = Next<int (*)(int)>("fsync");
    return Failing(faults::HostCall::Fsync) != 0 ? -1 : next(file);
}
extern "C" int ftruncate(int file, off_t length) noexcept {
    static const auto next = Next<int (*)(int, off_t)>("ftruncate");
    return Failing(faults::HostCall::Ftruncate) != 0 ? -1 : next(file, length);
}
extern "C" ssize_t write(int file, const void* buffer, size_t count) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return Failing(faults::HostCall::Write) != 0 ? -1 : next(file, buffer, count);
}
