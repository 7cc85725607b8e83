// The library's locks under one interface, so that one scoped guard holds any
// of them: critical section, semaphore, event, a reader-writer lock with
// writer preference, kernel-handle ownership, the wait that keeps a thread's
// messages flowing, kernel-object names ("Global\" and the silo id) and tick
// arithmetic that survives the counter's wrap.
#pragma once

#include <mutex>

#include "platform/handles/Handles.h"
#include "platform/text/CString.h"

namespace vxLib {

// The guards' Lock takes this as its default timeout, so a guard that is given none waits without
// limit.
inline constexpr DWORD kInfinite = 0xFFFFFFFFu;

// CLockGuard knows a lock through this interface alone: a true result from Lock makes it owe an
// Unlock, and a true result from Unlock settles that debt.
class ILockable {
public:
    virtual ~ILockable() = default;
    // timeoutMs 0xFFFFFFFF waits without limit; pump dispatches the thread's
    // messages while waiting.
    virtual bool Lock(DWORD timeoutMs, BOOL pump) = 0;
    virtual bool Unlock() = 0;
    // CSemaphore and CEvent hand out the handle they still keep, null while they have none, so a
    // caller may wait on it but must not close it.
    virtual HANDLE GetHandle() = 0;
};

// Reading and writing have separate releases, so a holder must give back the side it took;
// CReadLockGuard and CWriteLockGuard each tie one pair together.
class IReadWriteLock {
public:
    virtual ~IReadWriteLock() = default;
    virtual bool LockRead(DWORD timeoutMs, BOOL pump) = 0;
    virtual bool UnlockRead() = 0;
    virtual bool LockWrite(DWORD timeoutMs, BOOL pump) = 0;
    virtual bool UnlockWrite() = 0;
};

class CSynchronize {
public:
    // "Global\" + name when global; the silo id appended when isolated.
    static bool MakeObjectName(const WCHAR* name, CStringW& out, bool global, bool isolated);
};

// Re-entrant; waits without limit whatever timeout is asked.
class CCriticalSection : public ILockable {
public:
    CCriticalSection();
    ~CCriticalSection() override;
    // A copy would share the mutex behind the raw pointer m_section, hence no copying.
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    bool Initialize();
    bool Delete();
    bool Enter();
    bool TryEnter();
    bool Lock(DWORD timeoutMs, BOOL pump) override;
    bool Unlock() override;
    HANDLE GetHandle() override;
    bool IsInitialized() const { return m_initialized; }

private:
    // Recursive, so the thread that holds it may enter again; it becomes free only after as many
    // unlocks, made by that same thread.
    std::recursive_mutex* m_section = nullptr;
    bool m_initialized = false;
};

// Unlike a critical section, a semaphore has no owning thread: one thread may release a count that
// another took.
class CSemaphore : public ILockable {
public:
    CSemaphore();
    CSemaphore(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount,
               const WCHAR* name, bool global, bool isolated);
    ~CSemaphore() override;
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    bool Create(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount,
                const WCHAR* name, bool global, bool isolated);
    bool Open(DWORD access, BOOL inherit, const WCHAR* name, bool global, bool isolated);
    bool Release(LONG count, LONG* previousCount);
    bool Lock(DWORD timeoutMs, BOOL pump) override;
    bool Unlock() override;
    HANDLE GetHandle() override { return m_handle; }
    bool IsValid() const { return m_handle != nullptr; }
    void Close();

private:
    HANDLE m_handle = nullptr;
};

// A manual-reset event stays signalled until Reset, while an auto-reset one lets a single waiter
// through and clears itself. IsSignaled is a wait with timeout 0, so on an auto-reset event a true
// answer also uses up the signal.
class CEvent : public ILockable {
public:
    CEvent();
    CEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, const WCHAR* name,
           bool global, bool isolated);
    ~CEvent() override;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    bool Create(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                const WCHAR* name, bool global, bool isolated);
    bool Open(DWORD access, BOOL inherit, const WCHAR* name, bool global, bool isolated);
    bool Set();
    bool Pulse();
    bool Reset();
    bool SetState(bool on) { return on ? Set() : Reset(); }
    // Does not wait.
    bool IsSignaled() { return Lock(0, FALSE); }
    bool Lock(DWORD timeoutMs, BOOL pump) override;
    // An event is not held: nothing to release.
    bool Unlock() override { return true; }
    HANDLE GetHandle() override { return m_handle; }
    bool IsValid() const { return m_handle != nullptr; }
    void Close();

private:
    HANDLE m_handle = nullptr;
};

// Writers take precedence over arriving readers; timeouts are ignored (the
// waits have no limit).
class CReadWriteLock : public IReadWriteLock {
public:
    CReadWriteLock();
    ~CReadWriteLock() override;
    CReadWriteLock(const CReadWriteLock&) = delete;
    CReadWriteLock& operator=(const CReadWriteLock&) = delete;

    bool LockRead(DWORD timeoutMs, BOOL pump) override;
    bool UnlockRead() override;
    bool LockWrite(DWORD timeoutMs, BOOL pump) override;
    bool UnlockWrite() override;

    // For tests: the waiting writers and readers, and the state.
    void GetCounts(LONG& waitingWriters, LONG& waitingReaders, LONG& state);

private:
    static constexpr LONG kWriterHolds = 0x10000;

    CCriticalSection m_guard;
    CEvent m_readersEvent;
    CSemaphore m_writerSemaphore;
    LONG m_waitingWriters = 0;
    LONG m_waitingReaders = 0;
    LONG m_state = 0;
};

class CHandle {
public:
    CHandle();
    explicit CHandle(HANDLE handle);
    CHandle(const CHandle& other);
    virtual ~CHandle();
    CHandle& operator=(HANDLE handle);
    CHandle& operator=(const CHandle& other);

    bool Attach(HANDLE handle);
    bool Duplicate(HANDLE handle);
    bool Duplicate(const CHandle& other) { return Duplicate(other.m_handle); }
    HANDLE Get() const { return m_handle; }
    // Writing through this address bypasses Attach and Close: a handle already held would be
    // overwritten without being closed, so the object should be empty first.
    HANDLE* GetAddress() { return &m_handle; }
    // Windows calls report failure in two ways, CreateEvent with null and CreateFile with
    // INVALID_HANDLE_VALUE, so both count as no handle here. The pseudo-handle of
    // GetCurrentProcess has the same value as the latter and is therefore reported as not valid.
    bool IsValid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    bool Close();
    HANDLE Detach();

private:
    HANDLE m_handle = nullptr;
};

// Keeps a plain pointer to the lock, which must outlive the guard because the destructor still
// calls it.
class CLockGuard {
public:
    explicit CLockGuard(ILockable& lock) : m_lock(&lock) {}
    CLockGuard(ILockable& lock, DWORD timeoutMs, BOOL pump) : m_lock(&lock) {
        // The result is dropped here, so after a limited wait ask IsLocked before touching what
        // the lock protects.
        Lock(timeoutMs, pump);
    }
    virtual ~CLockGuard() { Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

    bool Lock(DWORD timeoutMs = kInfinite, BOOL pump = FALSE) {
        // m_locked is a flag and not a count: pair each successful Lock with one Unlock, since the
        // destructor gives back a single hold.
        m_locked = m_lock->Lock(timeoutMs, pump);
        return m_locked;
    }
    bool Unlock() {
        if (m_locked) {
            // A failed release leaves m_locked true, so a later call, or the destructor, tries
            // again.
            m_locked = !m_lock->Unlock();
        }
        // Also true when nothing was held, which is why an explicit Unlock followed by the
        // destructor releases only once.
        return !m_locked;
    }
    bool IsLocked() const { return m_locked; }

private:
    ILockable* m_lock;
    bool m_locked = false;
};

// Do not nest these in one thread on a CReadWriteLock: if a writer queues between the two, the
// second read waits for the writer and the writer waits for the first read.
class CReadLockGuard {
public:
    explicit CReadLockGuard(IReadWriteLock& lock) : m_lock(&lock) {}
    CReadLockGuard(IReadWriteLock& lock, DWORD timeoutMs, BOOL pump) : m_lock(&lock) {
        Lock(timeoutMs, pump);
    }
    virtual ~CReadLockGuard() { Unlock(); }
    CReadLockGuard(const CReadLockGuard&) = delete;
    CReadLockGuard& operator=(const CReadLockGuard&) = delete;

    bool Lock(DWORD timeoutMs = kInfinite, BOOL pump = FALSE) {
        m_locked = m_lock->LockRead(timeoutMs, pump);
        return m_locked;
    }
    bool Unlock() {
        if (m_locked) {
            m_locked = !m_lock->UnlockRead();
        }
        return !m_locked;
    }
    bool IsLocked() const { return m_locked; }

private:
    IReadWriteLock* m_lock;
    bool m_locked = false;
};

// A thread must drop its read guard before taking this one on the same lock, or the write waits
// for a reader that cannot leave. Another writer may get in between, so check again what was read.
class CWriteLockGuard {
public:
    explicit CWriteLockGuard(IReadWriteLock& lock) : m_lock(&lock) {}
    CWriteLockGuard(IReadWriteLock& lock, DWORD timeoutMs, BOOL pump) : m_lock(&lock) {
        Lock(timeoutMs, pump);
    }
    virtual ~CWriteLockGuard() { Unlock(); }
    CWriteLockGuard(const CWriteLockGuard&) = delete;
    CWriteLockGuard& operator=(const CWriteLockGuard&) = delete;

    bool Lock(DWORD timeoutMs = kInfinite, BOOL pump = FALSE) {
        m_locked = m_lock->LockWrite(timeoutMs, pump);
        return m_locked;
    }
    bool Unlock() {
        if (m_locked) {
            m_locked = !m_lock->UnlockWrite();
        }
        return !m_locked;
    }
    bool IsLocked() const { return m_locked; }

private:
    IReadWriteLock* m_lock;
    bool m_locked = false;
};

// Waits that keep the thread's window messages flowing when pump is set.
class CMessageWait {
public:
    // Pumping is chosen once for the object here, whereas the locks take it with each call.
    CMessageWait(bool pump, bool stopOnQuit) : m_pump(pump), m_stopOnQuit(stopOnQuit) {}
    virtual ~CMessageWait() = default;

    DWORD Wait(HANDLE handle, DWORD timeoutMs);
    DWORD WaitOne(HANDLE handle, DWORD timeoutMs, BOOL alertable);
    DWORD WaitMultiple(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                       BOOL alertable);

private:
    DWORD PumpingWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                      BOOL alertable);

    bool m_pump;
    bool m_stopOnQuit;
};

// 0-63 signalled, 128-191 abandoned.
bool IsWaitSuccess(DWORD result);
// Each success range spans 64 values, the most handles one Windows wait accepts. As wait results,
// 2 and 130 both concern handle 2, the second with its mutex abandoned.
DWORD WaitResultToIndex(DWORD result);

// From 0xFFFFFFF0 to 0x00000010 is 32 ticks, although the counter passed zero on the way. Spans
// longer than one full turn of 32 bits cannot be told apart.
DWORD GetElapsedTicks(DWORD start, DWORD now);
// false (remaining 0) once the timeout has passed; an infinite or zero
// timeout is returned as it is.
bool GetRemainingTimeout(DWORD start, DWORD now, DWORD timeoutMs, DWORD& remaining);

// GetElapsed subtracts the two stored values and does not read the clock, so call Start, then
// Stop, then ask.
class CTickTimer {
public:
    CTickTimer() = default;
    CTickTimer(const CTickTimer&) = default;
    CTickTimer& operator=(const CTickTimer&) = default;
    virtual ~CTickTimer() = default;

    void Start();
    void Stop();
    DWORD GetStart() const { return m_start; }
    DWORD GetStop() const { return m_stop; }
    DWORD GetElapsed() const { return GetElapsedTicks(m_start, m_stop); }

private:
    DWORD m_start = 0;
    DWORD m_stop = 0;
};

}  // namespace vxLib
