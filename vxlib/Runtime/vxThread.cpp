/*
 * Runs work on threads that end through a stop event. CThread owns one restartable thread;
 * CWorkQueue lets several threads take entries from one deque; CWorkerQueueThread has a single
 * thread serve due timers first, then queued entries, then signalled handles. Queues and maps
 * change under the object's lock, while items and callbacks run with it released, so they may call
 * back into the object. CRegisteredTimer and CRegisteredWait serve as keys into the manager's maps
 * and must be unregistered before the manager goes. Stopping refuses new items first, then waits
 * for the threads.
 */
#include "vxlib/Runtime/vxThread.h"

#include "platform/clock/Clock.h"
#include "platform/handles/SyncObjects.h"
#include "platform/handles/WaitEngine.h"

namespace vxLib {

namespace {

HANDLE CreateManualEvent(BOOL initialState) {
    return CreateEventW(nullptr, TRUE, initialState, nullptr);
}

void CloseIfOpen(HANDLE handle) {
    if (handle) {
        CloseHandle(handle);
    }
}

// Entries that will never run: their waiters are released and auto-delete
// items deleted.
void DropWorkEntries(std::deque<WorkEntry>& entries) {
    // The callers swap the entries out of their queue and hold no lock here, because deleting an
    // item runs its destructor, which may call the queue again.
    for (WorkEntry& entry : entries) {
        if (entry.completion) {
            SetEvent(entry.completion);
        }
        if (entry.autoDelete) {
            delete entry.item;
        }
    }
    entries.clear();
}

// Waits for one of the handles, or until the clock reaches wakeAtMs (the
// handle count then). A deadline, not a timeout: the clock moving between the
// caller's reading of it and the wait's start does not push the wake back.
DWORD WaitForAnyUntil(DWORD count, const HANDLE* handles, uint64_t wakeAtMs) {
    // The shared pointers held here keep the objects in existence until the wait returns.
    std::vector<std::shared_ptr<vxplat::CWaitableObject>> objects;
    if (!vxplat::ReferenceWaitObjects(count, handles, false, objects)) {
        return WAIT_FAILED;
    }
    // The condition compares with the clock itself: for wakeAtMs 10250 it holds from the reading
    // 10250 on, however late the wait began.
    vxplat::CWaitExtra due{{},
                           [wakeAtMs] { return vxplat::ClockNowMs() >= wakeAtMs; },
                           [wakeAtMs] { return wakeAtMs; }};
    return vxplat::WaitForObjects(objects, false, INFINITE, &due);
}

}  // namespace

bool IsSignalled(HANDLE handle) {
    // A null handle counts as not signalled. The zero-time wait consumes the signal of an
    // auto-reset event, so this suits manual-reset ones such as the stop events.
    return handle && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

void RunWorkEntry(WorkEntry& entry, HANDLE stopSignal) {
    entry.item->Run(stopSignal);
    // The event is set only after Run has returned. From then on a waiter may delete an item that
    // is not auto-delete, so the item is not touched again except to delete an auto-delete one.
    if (entry.completion) {
        SetEvent(entry.completion);
    }
    if (entry.autoDelete) {
        delete entry.item;
    }
    entry.item = nullptr;
}

// CThread

CThread::CThread() : m_stop(CreateManualEvent(FALSE)) {}

CThread::~CThread() {
    // The thread must have ended before its handles are closed, since Run polls m_stop through
    // IsStopRequested.
    Stop(INFINITE);
    CloseIfOpen(m_thread);
    CloseIfOpen(m_stop);
}

DWORD CThread::ThreadProc(void* self) {
    return static_cast<CThread*>(self)->Run();
}

bool CThread::Start() {
    // The lock is held until CreateThread has filled m_thread and m_threadId, so a new thread that
    // calls IsCurrentThread at once waits here and then sees its own id.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_stop) {
        return false;
    }
    if (m_thread) {
        // A handle that is not signalled belongs to a thread still running. An ended one is
        // closed, which lets the object start again after Stop or after Run returned by itself.
        if (WaitForSingleObject(m_thread, 0) != WAIT_OBJECT_0) {
            return false;
        }
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    // Reset before the thread is created; otherwise the new Run would see the stop request meant
    // for the previous one and end at once.
    ResetEvent(m_stop);
    m_thread = CreateThread(nullptr, 0, &CThread::ThreadProc, this, 0, &m_threadId);
    return m_thread != nullptr;
}

bool CThread::IsRunning() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_thread && WaitForSingleObject(m_thread, 0) != WAIT_OBJECT_0;
}

bool CThread::Stop(DWORD timeoutMs) {
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    {
        // The lock covers only the copying of the handle and id. Waiting under it would deadlock
        // with a Run that calls IsRunning or IsCurrentThread on its way out.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stop) {
            SetEvent(m_stop);
        }
        thread = m_thread;
        threadId = m_threadId;
    }
    // A thread that was never started counts as stopped, so the destructor passes here without
    // waiting.
    if (!thread) {
        return true;
    }
    if (threadId == GetCurrentThreadId()) {
        return false;  // the thread cannot wait for its own end
    }
    return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
}

bool CThread::IsCurrentThread() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_thread != nullptr && m_threadId == GetCurrentThreadId();
}

// CWorkQueue

CWorkQueue::CWorkQueue() : m_stop(CreateManualEvent(FALSE)), m_work(CreateManualEvent(FALSE)) {}

CWorkQueue::~CWorkQueue() {
    Stop();
    CloseIfOpen(m_stop);
    CloseIfOpen(m_work);
}

DWORD CWorkQueue::ThreadProc(void* self) {
    static_cast<CWorkQueue*>(self)->Work();
    return 0;
}

bool CWorkQueue::StartThreadsLocked() {
    // Threads are made up to the count, so with 1 alive and a count of 3 two are created. If
    // creation fails, one live thread is enough for success, as it can still work through the
    // queue; the next call tries again for the rest.
    while (m_liveThreads < m_threadCount) {
        HANDLE thread = CreateThread(nullptr, 0, &CWorkQueue::ThreadProc, this, 0, nullptr);
        if (!thread) {
            return m_liveThreads > 0;
        }
        m_threads.push_back(thread);
        ++m_liveThreads;
    }
    return true;
}

bool CWorkQueue::AddWorkItem(CWorkItem* item, HANDLE completionEvent, bool autoDelete) {
    if (!item) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stopped || !m_stop || !m_work) {
        return false;
    }
    // The entry goes in before the threads start. They need the lock held here to take it, so on
    // failure it is still the last one and pop_back removes exactly this entry. After a false
    // result the item still belongs to the caller, auto-delete or not.
    m_entries.push_back({item, completionEvent, autoDelete});
    if (!StartThreadsLocked()) {
        m_entries.pop_back();
        return false;
    }
    SetEvent(m_work);
    return true;
}

bool CWorkQueue::SetThreadCount(DWORD count) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stopped) {
        return false;
    }
    m_threadCount = count == 0 ? 1 : count;
    // With no live thread the new count is only remembered, and the first AddWorkItem creates the
    // threads.
    if (m_liveThreads > 0 && !StartThreadsLocked()) {
        return false;
    }
    SetEvent(m_work);  // threads beyond the count look and end
    return true;
}

bool CWorkQueue::IsBusy() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Work moves an entry from the deque to m_running in one locked step, so an item on its way to
    // a thread is not missed here.
    return !m_entries.empty() || m_running > 0;
}

void CWorkQueue::SignalWork() {
    SetEvent(m_work);
}

bool CWorkQueue::TakeNextItem(WorkEntry& entry) {
    // Called with the queue lock held. A false result makes Work reset m_work and wait, so an
    // override that holds entries back needs a later SignalWork to be asked again.
    if (m_entries.empty()) {
        return false;
    }
    entry = m_entries.front();
    m_entries.pop_front();
    return true;
}

void CWorkQueue::RunItem(WorkEntry& entry) {
    RunWorkEntry(entry, m_stop);
}

void CWorkQueue::Work() {
    for (;;) {
        WorkEntry entry;
        bool taken = false;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // The test and the decrement share one lock, so just the surplus ends: with 4 alive
            // and a count of 2, two threads leave and the third finds 2 > 2 false and stays.
            if (m_stopped || m_liveThreads > m_threadCount) {
                --m_liveThreads;
                return;
            }
            taken = TakeNextItem(entry);
            if (taken) {
                ++m_running;
            } else {
                // Reset under the same lock that found nothing to take. An item added afterwards
                // sets the event again, so its wake is not lost; a reset outside the lock could
                // erase it.
                ResetEvent(m_work);
            }
        }
        if (!taken) {
            HANDLE handles[2] = {m_stop, m_work};
            // Either event only sends the thread back to the top, where the state is examined
            // under the lock. Several threads may wake for one item, and those that find none wait
            // again.
            WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            continue;
        }
        RunItem(entry);
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        --m_running;
    }
}

void CWorkQueue::Stop() {
    std::vector<HANDLE> threads;
    std::deque<WorkEntry> dropped;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_stopped = true;
        if (m_stop) {
            SetEvent(m_stop);
        }
        // Swapping leaves both members empty, so a second Stop, such as the one in the destructor,
        // finds nothing to wait for or drop. The waits come after the lock is released, because
        // the threads need it to leave Work.
        threads.swap(m_threads);
        dropped.swap(m_entries);
    }
    DropWorkEntries(dropped);
    DWORD self = GetCurrentThreadId();
    for (HANDLE thread : threads) {
        // An item that stops its own queue does not wait for its own thread.
        if (GetThreadId(thread) != self) {
            WaitForSingleObject(thread, INFINITE);
        }
        CloseHandle(thread);
    }
}

// CWorkerQueueThread

CWorkerQueueThread::CWorkerQueueThread()
    : m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_callbackDone(CreateManualEvent(TRUE)) {}

CWorkerQueueThread::~CWorkerQueueThread() {
    // Stopping here, and not only in the base destructor, ends Run while the maps, the queue and
    // the overrides it uses still exist.
    Stop(INFINITE);
    DropEntries();
    CloseIfOpen(m_wake);
    CloseIfOpen(m_callbackDone);
}

bool CWorkerQueueThread::Start() {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_wake || !m_callbackDone) {
            return false;
        }
        // Items are accepted again after an earlier Stop. The flag is false from construction too,
        // so items added before the first Start wait in the queue for it.
        m_stopped = false;
    }
    return CThread::Start();
}

bool CWorkerQueueThread::AddWorkItem(CWorkItem* item, HANDLE completionEvent, bool autoDelete) {
    if (!item) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_stopped) {
        return false;
    }
    m_entries.push_back({item, completionEvent, autoDelete});
    SetEvent(m_wake);
    return true;
}

bool CWorkerQueueThread::Stop(DWORD timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Set before the thread is asked to end, so that no item can slip in behind the final
        // DropEntries.
        m_stopped = true;
    }
    // After a time-out, or when called on the thread itself, the entries stay queued, and a later
    // Stop or the destructor drops them.
    if (!CThread::Stop(timeoutMs)) {
        return false;
    }
    DropEntries();
    return true;
}

void CWorkerQueueThread::DropEntries() {
    std::deque<WorkEntry> dropped;
    {
        // The swap keeps the locked part short. m_queueLock is not recursive, so deleting an item
        // under it would deadlock if the destructor called AddWorkItem.
        std::lock_guard<std::mutex> guard(m_queueLock);
        dropped.swap(m_entries);
    }
    DropWorkEntries(dropped);
}

DWORD CWorkerQueueThread::Run() {
    m_runnerId = GetCurrentThreadId();
    HANDLE stop = GetStopEvent();
    while (!IsStopRequested()) {
        WorkEntry entry;
        std::function<void(HANDLE)> callback;
        uint64_t wakeAtMs = vxplat::kNoDeadline;
        // Index 0 is the stop event and index 1 the wake event; registered waits follow from 2,
        // with waiters filled at the same indices to lead from a woken handle back to its owner.
        HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {stop, m_wake};
        CRegisteredWait* waiters[MAXIMUM_WAIT_OBJECTS] = {};
        DWORD handleCount = 2;
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            uint64_t nowMs = vxplat::ClockNowMs();
            CRegisteredTimer* due = nullptr;
            uint64_t earliestMs = vxplat::kNoDeadline;
            // The earliest armed timer wins, and with equal times the one first in map order.
            // Without an armed timer earliestMs stays kNoDeadline and serves as the wake time
            // below.
            for (auto& [timer, state] : m_timers) {
                if (state.armed && state.dueMs < earliestMs) {
                    earliestMs = state.dueMs;
                    due = timer;
                }
            }
            if (due && earliestMs <= nowMs) {
                Timer& state = m_timers[due];
                // Disarmed before the callback runs, so the timer fires once and the callback may
                // arm it again. The function is copied because the callback may also unregister
                // its timer, which erases the map entry.
                state.armed = false;
                callback = state.callback;
                // Marked in the same locked step that picks the timer: TimerUnregister either
                // removes it before this or sees the owner and waits for the callback.
                m_runningCallbackOwner = due;
                ResetEvent(m_callbackDone);
            } else if (!m_entries.empty()) {
                entry = m_entries.front();
                m_entries.pop_front();
            } else {
                wakeAtMs = earliestMs;
                for (auto& [wait, state] : m_waits) {
                    waiters[handleCount] = wait;
                    handles[handleCount++] = state.first;
                }
            }
        }
        if (callback) {
            callback(stop);
            std::lock_guard<std::mutex> guard(m_queueLock);
            m_runningCallbackOwner = nullptr;
            SetEvent(m_callbackDone);
            continue;
        }
        if (entry.item) {
            RunWorkEntry(entry, stop);
            continue;
        }
        DWORD woken = WaitForAnyUntil(handleCount, handles, wakeAtMs);
        // Stop, wake, the deadline and a failed wait go back to the loop, which works out again
        // what is due. With 3 waits handleCount is 5: results 2 to 4 are waits and 5 is the
        // deadline.
        if (woken < WAIT_OBJECT_0 + 2 || woken >= WAIT_OBJECT_0 + handleCount) {
            continue;
        }
        std::function<void()> waitCallback;
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            auto found = m_waits.find(waiters[woken - WAIT_OBJECT_0]);
            if (found == m_waits.end()) {
                continue;  // unregistered meanwhile
            }
            waitCallback = found->second.second;
            m_runningCallbackOwner = found->first;
            ResetEvent(m_callbackDone);
        }
        waitCallback();
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_runningCallbackOwner = nullptr;
        SetEvent(m_callbackDone);
    }
    return 0;
}

bool CWorkerQueueThread::TimerRegister(CRegisteredTimer* timer,
                                       std::function<void(HANDLE)> callback) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    // Registering again replaces the callback and leaves the timer unarmed, so the thread need not
    // be woken.
    m_timers[timer] = Timer{std::move(callback), false, 0};
    return true;
}

bool CWorkerQueueThread::TimerArm(CRegisteredTimer* timer, DWORD ms) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    auto found = m_timers.find(timer);
    if (found == m_timers.end()) {
        return false;
    }
    found->second.armed = true;
    // Armed with 250 at clock 10000, the timer is due at 10250; arming again overwrites this. The
    // wake makes the thread leave a wait that was computed with a later deadline.
    found->second.dueMs = vxplat::ClockNowMs() + ms;
    SetEvent(m_wake);
    return true;
}

bool CWorkerQueueThread::TimerDisarm(CRegisteredTimer* timer) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    auto found = m_timers.find(timer);
    if (found == m_timers.end()) {
        return false;
    }
    // No wake is needed: at the old time the thread finds nothing due and waits again. A callback
    // already picked still runs, and this does not wait for it.
    found->second.armed = false;
    return true;
}

void CWorkerQueueThread::TimerUnregister(CRegisteredTimer* timer) {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_timers.erase(timer);
    }
    ForgetCallbackOwner(timer);
}

bool CWorkerQueueThread::WaitRegister(CRegisteredWait* wait, HANDLE handle,
                                      std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    // Two of the MAXIMUM_WAIT_OBJECTS (64) places are taken by stop and wake. With 61 waits
    // present, 63 >= 64 is false and the 62nd goes in; with 62 the call is refused.
    if (m_waits.size() + 2 >= MAXIMUM_WAIT_OBJECTS) {
        return false;
    }
    m_waits[wait] = {handle, std::move(callback)};
    SetEvent(m_wake);  // the thread waits on it from now on
    return true;
}

void CWorkerQueueThread::WaitUnregister(CRegisteredWait* wait) {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_waits.erase(wait);
        SetEvent(m_wake);  // the thread stops waiting on its handle
    }
    ForgetCallbackOwner(wait);
}

void CWorkerQueueThread::ForgetCallbackOwner(const void* owner) {
    std::unique_lock<std::mutex> guard(m_queueLock);
    // On the manager's own thread a wait would never end, as m_callbackDone is set only after the
    // callback returns.
    if (GetCurrentThreadId() == m_runnerId) {
        return;  // from inside a callback: it is running here
    }
    while (m_runningCallbackOwner == owner) {
        // The lock is released for the wait because the thread needs it to clear the owner. The
        // owner is compared again afterwards, since the event speaks for callbacks of every owner.
        guard.unlock();
        WaitForSingleObject(m_callbackDone, INFINITE);
        guard.lock();
    }
}

// CRegisteredTimer

bool CRegisteredTimer::Register(CTimerManager& manager,
                                std::function<void(HANDLE stopSignal)> callback) {
    if (!callback) {
        return false;
    }
    // Ends an earlier registration first, perhaps with another manager, and waits for its running
    // callback. The manager is kept as a plain pointer, so it must outlive the registration.
    Unregister();
    m_manager = &manager;
    return manager.TimerRegister(this, std::move(callback));
}

bool CRegisteredTimer::Arm(DWORD ms) {
    return m_manager && m_manager->TimerArm(this, ms);
}

bool CRegisteredTimer::Disarm() {
    return m_manager && m_manager->TimerDisarm(this);
}

void CRegisteredTimer::Unregister() {
    if (m_manager) {
        m_manager->TimerUnregister(this);
        m_manager = nullptr;
    }
}

// CRegisteredWait

bool CRegisteredWait::Register(CTimerManager& manager, HANDLE handle,
                               std::function<void()> callback) {
    if (!handle || !callback) {
        return false;
    }
    Unregister();
    if (!manager.WaitRegister(this, handle, std::move(callback))) {
        return false;
    }
    // Set only on success, so after a refusal by a full manager the object is unregistered and
    // Unregister does nothing.
    m_manager = &manager;
    return true;
}

void CRegisteredWait::Unregister() {
    if (m_manager) {
        m_manager->WaitUnregister(this);
        m_manager = nullptr;
    }
}

}  // namespace vxLib
