// The wait machinery under WaitFor*, MsgWaitFor* and GetMessage. One process
// lock guards the state of every waitable object; a waiting thread registers
// with the objects it waits for, and whoever changes an object's state hands
// it to the waiters it satisfies (in arrival order) and wakes them through
// their wake descriptors. Deadlines run on the process clock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/handles/KernelObject.h"

namespace vxplat {

class CWaitableObject;

VX_PLATFORM_API std::mutex& SyncMutex();

struct CWaiter {
    DWORD threadId = 0;
    int wakeFd = -1;
    bool waitAll = false;
    std::vector<CWaitableObject*> objects;
    // The wait result handed over by a state change, when there is one.
    std::optional<DWORD> granted;
};

// Threads waiting for something; guarded by SyncMutex.
class VX_PLATFORM_API CWaitList {
public:
    void Add(CWaiter* waiter);
    void Remove(CWaiter* waiter);
    void WakeAll() const;
    // Hands each waiter that can now be satisfied its result and wakes it.
    void SatisfyWaiters() const;

private:
    std::vector<CWaiter*> m_waiters;
};

class VX_PLATFORM_API CWaitableObject : public CKernelObject {
public:
    // The members below run with SyncMutex held.
    virtual bool IsSignalled(DWORD threadId) const = 0;
    // Takes the signal for a satisfied wait (auto-reset, a count, ownership);
    // true when the wait is satisfied by an abandoned object.
    virtual bool Acquire(DWORD threadId);
    // A descriptor whose readiness signals the object (objects over fds), or -1.
    virtual int PollFd() const;

    CWaitList& Waiters() { return m_waiters; }

private:
    CWaitList m_waiters;
};

// Satisfies the waiter now if its objects allow: the wait result, else none.
VX_PLATFORM_API std::optional<DWORD> TrySatisfy(CWaiter& waiter);

// Something else a wait may end for (the thread's message queue, the reply to
// a sent message): the lists whose changes may satisfy it and a test run with
// SyncMutex held. A satisfied extra gives WAIT_OBJECT_0 + the number of objects.
struct CWaitExtra {
    std::vector<CWaitList*> waiters;
    std::function<bool()> isReady;
    // The clock time at which isReady may turn true by itself (a timer), or
    // none; the wait wakes then to ask again.
    std::function<uint64_t()> wakeAtMs;
};

// Waits for one (waitAll false) or all objects, or the extra, until the
// timeout on the process clock. Returns the Windows wait result.
VX_PLATFORM_API DWORD WaitForObjects(const std::vector<std::shared_ptr<CWaitableObject>>& objects,
                                     bool waitAll, DWORD timeoutMs, const CWaitExtra* extra);

}  // namespace vxplat
