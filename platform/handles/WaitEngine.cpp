/*
 * Runs blocking waits over any mix of waitable objects under one process-wide lock. WaitForObjects
 * lists a stack-based CWaiter with each object, then loops: test, sleep without the lock, test
 * again. A thread that changes an object calls SatisfyWaiters, which acquires objects for a waiter
 * through TrySatisfy and leaves the result in `granted`.
 */
#include "platform/handles/WaitEngine.h"

#include <algorithm>

#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"

namespace vxplat {

std::mutex& SyncMutex() {
    // Never freed, so threads that end late in process shutdown can still lock it.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

void CWaitList::Add(CWaiter* waiter) {
    m_waiters.push_back(waiter);
}

void CWaitList::Remove(CWaiter* waiter) {
    auto found = std::find(m_waiters.begin(), m_waiters.end(), waiter);
    if (found != m_waiters.end())
        m_waiters.erase(found);
}

void CWaitList::WakeAll() const {
    // Grants nothing: the woken threads test their own conditions again.
    for (CWaiter* waiter : m_waiters) WakeFd(waiter->wakeFd);
}

void CWaitList::SatisfyWaiters() const {
    // A satisfied waiter stays listed until it runs again; copy so that the
    // objects it takes may change their own lists meanwhile.
    std::vector<CWaiter*> waiters = m_waiters;
    for (CWaiter* waiter : waiters) {
        // Its objects are already taken. Trying again before it runs could, for example, take a
        // second count from a semaphore.
        if (waiter->granted)
            continue;
        std::optional<DWORD> result = TrySatisfy(*waiter);
        if (!result)
            continue;
        waiter->granted = result;
        WakeFd(waiter->wakeFd);
    }
}

bool CWaitableObject::Acquire(DWORD) {
    return false;
}

int CWaitableObject::PollFd() const {
    return -1;
}

std::optional<DWORD> TrySatisfy(CWaiter& waiter) {
    const std::vector<CWaitableObject*>& objects = waiter.objects;
    if (!waiter.waitAll) {
        // The lowest signalled index wins, and only that object is acquired.
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i]->IsSignalled(waiter.threadId))
                continue;
            const bool abandoned = objects[i]->Acquire(waiter.threadId);
            return DWORD((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
        }
        return std::nullopt;
    }
    // All objects are tested before any is acquired, so an unsatisfied wait for all takes nothing.
    for (CWaitableObject* object : objects) {
        if (!object->IsSignalled(waiter.threadId))
            return std::nullopt;
    }
    std::optional<size_t> abandonedIndex;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Every object is acquired, but the first abandoned one gives the result: an event
        // followed by an abandoned mutex returns WAIT_ABANDONED_0 + 1.
        if (objects[i]->Acquire(waiter.threadId) && !abandonedIndex)
            abandonedIndex = i;
    }
    return abandonedIndex ? DWORD(WAIT_ABANDONED_0 + *abandonedIndex) : WAIT_OBJECT_0;
}

DWORD WaitForObjects(const std::vector<std::shared_ptr<CWaitableObject>>& objects, bool waitAll,
                     DWORD timeoutMs, const CWaitExtra* extra) {
    // Fixed once, so repeated wakes do not lengthen the wait.
    const uint64_t deadline = DeadlineAfterMs(timeoutMs);
    CWaiter waiter;
    waiter.threadId = GetCurrentThreadId();
    waiter.wakeFd = ThreadWakeFd();
    waiter.waitAll = waitAll;
    std::vector<CWaitableObject*> unique;
    for (const auto& object : objects) {
        waiter.objects.push_back(object.get());
        // An object named twice in a wait for any is listed once, because Remove erases a single
        // entry.
        if (std::find(unique.begin(), unique.end(), object.get()) == unique.end())
            unique.push_back(object.get());
    }

    std::unique_lock lock(SyncMutex());
    for (CWaitableObject* object : unique) object->Waiters().Add(&waiter);
    if (extra) {
        for (CWaitList* list : extra->waiters) list->Add(&waiter);
    }
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        // Checked before anything else: a timeout or a second TrySatisfy would lose objects
        // already acquired for this thread.
        if (waiter.granted) {
            result = *waiter.granted;
            break;
        }
        if (std::optional<DWORD> now = TrySatisfy(waiter)) {
            result = *now;
            break;
        }
        if (extra && extra->isReady()) {
            result = WAIT_OBJECT_0 + DWORD(objects.size());
            break;
        }
        // Tested after the objects, so a zero timeout still takes one that is already signalled.
        if (deadline != kNoDeadline && ClockNowMs() >= deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
        // Objects over descriptors are polled; in a wait for all, one already
        // signalled would only wake the wait again and again.
        std::vector<pollfd> fds;
        for (CWaitableObject* object : unique) {
            const int fd = object->PollFd();
            if (fd < 0 || (waitAll && object->IsSignalled(waiter.threadId)))
                continue;
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        const uint64_t wakeAt =
            extra && extra->wakeAtMs ? std::min(deadline, extra->wakeAtMs()) : deadline;
        lock.unlock();
        WaitForWake(fds.data(), fds.size(), wakeAt);
        lock.lock();
    }
    // The waiter lives on this stack, so it must leave every list before the lock is released.
    for (CWaitableObject* object : unique) object->Waiters().Remove(&waiter);
    if (extra) {
        for (CWaitList* list : extra->waiters) list->Remove(&waiter);
    }
    return result;
}

}  // namespace vxplat
