// The runtime's threads, work queues and timers.
//
// CThread: a thread whose body (Run) polls IsStopRequested; Stop asks it to end
// and waits. CWorkQueue: items run by a set of threads (the base of the
// dispatcher and the command thread pool); subclasses choose the next item and
// how it runs. CWorkerQueueThread: one thread running items in posting order
// and the timers registered with it (the timer manager). Every wait and every
// timer runs on the process clock, so a test clock drives them.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/handles/Handles.h"
#include "platform/types/Export.h"
#include "platform/types/WinTypes.h"

namespace vxLib {

// True when the handle is signalled now (a wait that does not wait).
VX_PLATFORM_API bool IsSignalled(HANDLE handle);

class VX_PLATFORM_API CThread {
public:
    CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;
    // Stops the thread without limit. A class whose Run uses its own members
    // stops the thread in its own destructor, before they go.
    virtual ~CThread();

    // False while the thread runs or when it cannot be created.
    bool Start();
    bool IsRunning();
    bool IsStopRequested() { return IsSignalled(m_stop); }
    // Asks the thread to end and waits up to timeoutMs (INFINITE: no limit);
    // true when it has ended. From the thread itself it only asks.
    bool Stop(DWORD timeoutMs);
    HANDLE GetStopEvent() const { return m_stop; }
    // True on the thread this object runs.
    bool IsCurrentThread();

protected:
    virtual DWORD Run() = 0;

private:
    static DWORD ThreadProc(void* self);

    std::mutex m_lock;
    HANDLE m_stop = nullptr;  // manual reset
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
};

// A unit of work. An item whose stop signal is already set does nothing.
class VX_PLATFORM_API CWorkItem {
public:
    virtual ~CWorkItem() = default;
    virtual void Run(HANDLE stopSignal) = 0;
};

// An entry of a queue: the item, the event set when it has run, and whether
// the queue deletes it.
struct WorkEntry {
    CWorkItem* item = nullptr;
    HANDLE completion = nullptr;
    bool autoDelete = false;
};

class VX_PLATFORM_API CWorkQueue {
public:
    CWorkQueue();
    CWorkQueue(const CWorkQueue&) = delete;
    CWorkQueue& operator=(const CWorkQueue&) = delete;
    // Stops the threads; a subclass that overrides TakeNextItem or RunItem
    // calls Stop in its own destructor.
    virtual ~CWorkQueue();

    // Queues the item and starts the threads when none runs; false for a null
    // item, after Stop, or when no thread can be started.
    bool AddWorkItem(CWorkItem* item, HANDLE completionEvent, bool autoDelete);
    // The number of threads (at least 1; 1 at start). Threads beyond the count
    // end after their current item.
    bool SetThreadCount(DWORD count);
    // Items queued or running.
    bool IsBusy();
    // Ends the threads: running items see the stop signal; items not yet taken
    // never run (auto-delete ones are deleted, and their completion events
    // set, so that no waiter hangs). The queue takes no item afterwards.
    void Stop();
    HANDLE GetStopSignal() const { return m_stop; }

protected:
    // Under the queue's lock: the next entry to run; default oldest first.
    virtual bool TakeNextItem(WorkEntry& entry);
    // Runs the entry with the stop signal, sets its completion event and
    // deletes an auto-delete item.
    virtual void RunItem(WorkEntry& entry);
    // Wakes a thread to call TakeNextItem again.
    void SignalWork();
    std::recursive_mutex& QueueLock() { return m_lock; }
    std::deque<WorkEntry>& Entries() { return m_entries; }

private:
    static DWORD ThreadProc(void* self);
    void Work();
    bool StartThreadsLocked();

    std::recursive_mutex m_lock;
    std::deque<WorkEntry> m_entries;
    std::vector<HANDLE> m_threads;
    HANDLE m_stop = nullptr;  // manual reset
    HANDLE m_work = nullptr;  // manual reset: reset under the lock when nothing is taken
    DWORD m_threadCount = 1;
    DWORD m_liveThreads = 0;
    DWORD m_running = 0;
    bool m_stopped = false;
};

// The default way of running an entry (CWorkQueue::RunItem).
VX_PLATFORM_API void RunWorkEntry(WorkEntry& entry, HANDLE stopSignal);

class CRegisteredTimer;
class CRegisteredWait;

// One thread: work items in posting order, and the callbacks of the timers
// and waits registered with it.
class VX_PLATFORM_API CWorkerQueueThread : protected CThread {
public:
    CWorkerQueueThread();
    ~CWorkerQueueThread() override;

    bool Start();
    // Items queued after Stop never run; those not yet taken at Stop are
    // dropped as CWorkQueue::Stop drops them.
    bool AddWorkItem(CWorkItem* item, HANDLE completionEvent, bool autoDelete);
    bool Stop(DWORD timeoutMs);
    using CThread::GetStopEvent;
    using CThread::IsCurrentThread;
    using CThread::IsRunning;

private:
    friend class CRegisteredTimer;
    friend class CRegisteredWait;
    struct Timer {
        std::function<void(HANDLE)> callback;
        bool armed = false;
        uint64_t dueMs = 0;
    };
    DWORD Run() override;
    void DropEntries();
    bool TimerRegister(CRegisteredTimer* timer, std::function<void(HANDLE)> callback);
    bool TimerArm(CRegisteredTimer* timer, DWORD ms);
    bool TimerDisarm(CRegisteredTimer* timer);
    void TimerUnregister(CRegisteredTimer* timer);
    bool WaitRegister(CRegisteredWait* wait, HANDLE handle, std::function<void()> callback);
    void WaitUnregister(CRegisteredWait* wait);
    // Waits for a callback of the owner that is running, unless on this thread.
    void ForgetCallbackOwner(const void* owner);

    std::mutex m_queueLock;
    std::deque<WorkEntry> m_entries;
    std::map<CRegisteredTimer*, Timer> m_timers;
    std::map<CRegisteredWait*, std::pair<HANDLE, std::function<void()>>> m_waits;
    const void* m_runningCallbackOwner = nullptr;  // the timer or wait whose callback runs
    DWORD m_runnerId = 0;
    HANDLE m_wake = nullptr;          // auto reset
    HANDLE m_callbackDone = nullptr;  // manual reset: set when no callback runs
    bool m_stopped = false;
};

// The timer manager is a worker queue thread.
using CTimerManager = CWorkerQueueThread;

// A timer of a timer manager: once armed, its callback runs once on the
// manager's thread, ms later on the process clock; arming again restarts the
// wait. The callback gets the manager's stop signal.
class VX_PLATFORM_API CRegisteredTimer {
public:
    CRegisteredTimer() = default;
    CRegisteredTimer(const CRegisteredTimer&) = delete;
    CRegisteredTimer& operator=(const CRegisteredTimer&) = delete;
    ~CRegisteredTimer() { Unregister(); }

    bool Register(CTimerManager& manager, std::function<void(HANDLE stopSignal)> callback);
    bool Arm(DWORD ms);
    bool Disarm();
    // Waits for a callback that is running, unless called from inside it.
    void Unregister();

private:
    CTimerManager* m_manager = nullptr;
};

// A wait of a timer manager: while the handle is signalled, its callback runs
// on the manager's thread (again and again for a handle that stays
// signalled, as a manual-reset event does; an auto-reset event wakes it once
// per signal). No time-out. At most 62 waits per manager.
class VX_PLATFORM_API CRegisteredWait {
public:
    CRegisteredWait() = default;
    CRegisteredWait(const CRegisteredWait&) = delete;
    CRegisteredWait& operator=(const CRegisteredWait&) = delete;
    ~CRegisteredWait() { Unregister(); }

    bool Register(CTimerManager& manager, HANDLE handle, std::function<void()> callback);
    // Waits for a callback that is running, unless called from inside it.
    void Unregister();

private:
    CTimerManager* m_manager = nullptr;
};

}  // namespace vxLib
