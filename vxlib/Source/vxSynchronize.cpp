/*
 * Wraps Win32 semaphores, events and handles and a C++ recursive mutex in classes that own their
 * object, and builds a reader-writer lock from them. Named objects get their final name through
 * ObjectName and MakeObjectName, and waits on semaphores and events go through WaitSignalled.
 * CReadWriteLock changes its counts only under m_guard, and lets readers wait on an event and
 * writers on a semaphore after leaving it. The functions at the end interpret wait results and do
 * tick arithmetic for callers that split a timeout over several waits.
 */
#include "vxlib/Source/vxSynchronize.h"

#include <new>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxSynchronize";

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxSynchronize");
    return source;
}

// The name a kernel object is made or opened under; a null name stays null.
bool ObjectName(const WCHAR* name, bool global, bool isolated, CStringW& out) {
    // out stays empty here, so callers must test name itself and pass a null pointer on; they do
    // not use the empty string as a name.
    if (name == nullptr) {
        return true;
    }
    return CSynchronize::MakeObjectName(name, out, global, isolated);
}

// One wait for a handle, pumping messages when asked: true for the signalled result.
bool WaitSignalled(HANDLE handle, DWORD timeoutMs, BOOL pump) {
    // A timeout, a failed wait and an abandoned result all come back as the same false.
    CMessageWait wait(pump != FALSE, false);
    return wait.Wait(handle, timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace

// Joins the optional "Global\" prefix, the name and, for an isolated object, the silo text as a
// suffix: "Jobs" with silo "S1" gives "Global\JobsS1". Processes must use the same two flags to
// meet at the same object. out is set only on success.
bool CSynchronize::MakeObjectName(const WCHAR* name, CStringW& out, bool global, bool isolated) {
    CErrorInfo info;
    try {
        CStringW result(global ? u"Global\\" : u"");
        result += name;
        if (isolated) {
            const WCHAR* silo = CIsolation::GetSilo();
            // Fails when there is no silo, because going on would give the plain name and share
            // the object outside the isolation.
            if (silo == nullptr) {
                TraceError(Source(), u"MakeObjectName(%s): no isolation", name);
                return false;
            }
            result += silo;
        }
        out = std::move(result);
        return true;
    }
    VX_CATCH_INTO(info, kSource)
    TraceError(Source(), u"MakeObjectName: %s %s", info.GetTypeName(), info.GetDescription());
    return false;
}

// A constructor has no result, so a failed Initialize shows only in the trace and in the later
// calls, which return false.
CCriticalSection::CCriticalSection() {
    if (!Initialize()) {
        TraceError(Source(), "CCriticalSection: not initialised");
    }
}

CCriticalSection::~CCriticalSection() {
    Delete();
}

// Replaces an existing mutex with a new one, so no thread may hold or wait for the old one during
// the call. The same holds for Delete.
bool CCriticalSection::Initialize() {
    Delete();
    m_section = new (std::nothrow) std::recursive_mutex;
    if (m_section == nullptr) {
        TraceError(Source(), "CCriticalSection::Initialize: out of memory");
        return false;
    }
    m_initialized = true;
    return true;
}

bool CCriticalSection::Delete() {
    if (!m_initialized) {
        return false;
    }
    delete m_section;
    m_section = nullptr;
    m_initialized = false;
    return true;
}

// The mutex is recursive: the owning thread may enter again, and must call Unlock once for each
// successful Enter before another thread gets in.
bool CCriticalSection::Enter() {
    if (!m_initialized) {
        TraceError(Source(), "CCriticalSection::Enter: not initialised");
        return false;
    }
    m_section->lock();
    return true;
}

// False means either that another thread owns the mutex or that there is none; only the second
// case is traced.
bool CCriticalSection::TryEnter() {
    if (!m_initialized) {
        TraceError(Source(), "CCriticalSection::TryEnter: not initialised");
        return false;
    }
    return m_section->try_lock();
}

// Blocks until the mutex is free, whatever the timeout, because it ends in a plain Enter.
bool CCriticalSection::Lock(DWORD timeoutMs, BOOL pump) {
    if (timeoutMs != kInfinite || pump) {
        TraceWarning(Source(), "CCriticalSection::Lock: timeout %u and pump %d are ignored",
                     timeoutMs, int(pump));
    }
    return Enter();
}

bool CCriticalSection::Unlock() {
    if (!m_initialized) {
        TraceError(Source(), "CCriticalSection::Unlock: not initialised");
        return false;
    }
    m_section->unlock();
    return true;
}

// The lock is a C++ mutex and not a kernel object, so it cannot take part in a wait on handles.
HANDLE CCriticalSection::GetHandle() {
    TraceError(Source(), "CCriticalSection has no handle to wait on");
    return nullptr;
}

CSemaphore::CSemaphore() = default;

// The result of Create is dropped; after a failure m_handle is null, and Lock and Release return
// false.
CSemaphore::CSemaphore(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount,
                       const WCHAR* name, bool global, bool isolated) {
    Create(security, initialCount, maximumCount, name, global, isolated);
}

CSemaphore::~CSemaphore() {
    Close();
}

// The old handle is closed first, so a failed Create leaves the object with no handle. If a
// semaphore of that name already exists, Windows opens it, ignores both counts, and the call still
// succeeds.
bool CSemaphore::Create(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount,
                        const WCHAR* name, bool global, bool isolated) {
    Close();
    CStringW objectName;
    if (!ObjectName(name, global, isolated, objectName)) {
        return false;
    }
    m_handle = CreateSemaphoreW(security, initialCount, maximumCount,
                                name == nullptr ? nullptr : objectName.GetString());
    if (m_handle == nullptr) {
        TraceError(Source(), u"CreateSemaphoreW(%s) failed (error %u)", name, GetLastError());
        return false;
    }
    return true;
}

bool CSemaphore::Open(DWORD access, BOOL inherit, const WCHAR* name, bool global, bool isolated) {
    // Checked before Close, so a call without a name leaves the current handle in place.
    if (name == nullptr) {
        TraceError(Source(), "CSemaphore::Open: no name");
        return false;
    }
    Close();
    CStringW objectName;
    if (!ObjectName(name, global, isolated, objectName)) {
        return false;
    }
    m_handle = OpenSemaphoreW(access, inherit, objectName);
    if (m_handle == nullptr) {
        TraceError(Source(), u"OpenSemaphoreW(%s) failed (error %u)", objectName, GetLastError());
        return false;
    }
    return true;
}

// Windows refuses a release that would lift the count above its maximum and then leaves the count
// unchanged. previousCount may be null.
bool CSemaphore::Release(LONG count, LONG* previousCount) {
    if (m_handle == nullptr) {
        TraceError(Source(), "CSemaphore::Release: no handle");
        return false;
    }
    if (!ReleaseSemaphore(m_handle, count, previousCount)) {
        TraceError(Source(), "ReleaseSemaphore failed (error %u)", GetLastError());
        return false;
    }
    return true;
}

bool CSemaphore::Lock(DWORD timeoutMs, BOOL pump) {
    if (m_handle == nullptr) {
        TraceError(Source(), "CSemaphore::Lock: no handle");
        return false;
    }
    return WaitSignalled(m_handle, timeoutMs, pump);
}

// Gives back the one unit that a successful Lock took.
bool CSemaphore::Unlock() {
    return Release(1, nullptr);
}

void CSemaphore::Close() {
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

CEvent::CEvent() = default;

CEvent::CEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
               const WCHAR* name, bool global, bool isolated) {
    Create(security, manualReset, initialState, name, global, isolated);
}

CEvent::~CEvent() {
    Close();
}

// As with the semaphore, an existing event of that name is opened, and manualReset and
// initialState then have no effect.
bool CEvent::Create(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    const WCHAR* name, bool global, bool isolated) {
    Close();
    CStringW objectName;
    if (!ObjectName(name, global, isolated, objectName)) {
        return false;
    }
    m_handle = CreateEventW(security, manualReset, initialState,
                            name == nullptr ? nullptr : objectName.GetString());
    if (m_handle == nullptr) {
        TraceError(Source(), u"CreateEventW(%s) failed (error %u)", name, GetLastError());
        return false;
    }
    return true;
}

bool CEvent::Open(DWORD access, BOOL inherit, const WCHAR* name, bool global, bool isolated) {
    if (name == nullptr) {
        TraceError(Source(), "CEvent::Open: no name");
        return false;
    }
    Close();
    CStringW objectName;
    if (!ObjectName(name, global, isolated, objectName)) {
        return false;
    }
    m_handle = OpenEventW(access, inherit, objectName);
    if (m_handle == nullptr) {
        TraceError(Source(), u"OpenEventW(%s) failed (error %u)", objectName, GetLastError());
        return false;
    }
    return true;
}

bool CEvent::Set() {
    if (m_handle == nullptr) {
        TraceError(Source(), "CEvent::Set: no handle");
        return false;
    }
    return SetEvent(m_handle) != FALSE;
}

// Wakes threads that are waiting at this moment and leaves the event unsignalled; a thread that
// starts waiting later does not notice it.
bool CEvent::Pulse() {
    if (m_handle == nullptr) {
        TraceError(Source(), "CEvent::Pulse: no handle");
        return false;
    }
    return PulseEvent(m_handle) != FALSE;
}

bool CEvent::Reset() {
    if (m_handle == nullptr) {
        TraceError(Source(), "CEvent::Reset: no handle");
        return false;
    }
    return ResetEvent(m_handle) != FALSE;
}

// On an auto-reset event a successful wait also resets it, so one Set lets one waiter through; a
// manual-reset event stays set until Reset.
bool CEvent::Lock(DWORD timeoutMs, BOOL pump) {
    if (m_handle == nullptr) {
        TraceError(Source(), "CEvent::Lock: no handle");
        return false;
    }
    return WaitSignalled(m_handle, timeoutMs, pump);
}

void CEvent::Close() {
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

// The event is manual-reset so that one Set can wake all waiting readers. The semaphore starts at
// 0, so a writer gets through only when an unlocking thread releases it.
CReadWriteLock::CReadWriteLock()
    : m_readersEvent(nullptr, TRUE, FALSE, nullptr, false, false),
      m_writerSemaphore(nullptr, 0, 1, nullptr, false, false) {}

CReadWriteLock::~CReadWriteLock() = default;

// m_state is 0 when the lock is free, the number of readers while it is shared, and kWriterHolds
// under a writer. Waiting writers also hold back new readers, so a stream of readers cannot keep a
// writer out. A thread must therefore not nest read locks: with a writer queued in between, the
// second call would wait for the first to be released.
bool CReadWriteLock::LockRead(DWORD timeoutMs, BOOL pump) {
    if (timeoutMs != kInfinite) {
        TraceWarning(Source(), "CReadWriteLock::LockRead: the timeout %u is ignored", timeoutMs);
    }
    m_guard.Enter();
    if (m_waitingWriters == 0 && m_state != kWriterHolds) {
        ++m_state;
        // The first reader to get in wakes the readers still waiting, as they can now share the
        // lock.
        const bool release = m_state == 1 && m_waitingReaders > 0;
        m_guard.Unlock();
        if (release) {
            m_readersEvent.Set();
        }
        return true;
    }
    ++m_waitingReaders;
    // A wake-up only means that the state may have changed. Another writer can arrive before this
    // thread is back under the guard, so the condition is tested again each time.
    while (m_waitingWriters != 0 || m_state == kWriterHolds) {
        m_readersEvent.Reset();
        // The guard must be free during the wait, since the unlocking thread needs it to change
        // the state.
        m_guard.Unlock();
        const bool woken = m_readersEvent.Lock(kInfinite, pump);
        m_guard.Enter();
        if (!woken) {
            TraceError(Source(), "CReadWriteLock::LockRead: the wait failed");
            --m_waitingReaders;
            m_guard.Unlock();
            return false;
        }
    }
    --m_waitingReaders;
    ++m_state;
    m_guard.Unlock();
    return true;
}

bool CReadWriteLock::UnlockRead() {
    m_guard.Enter();
    --m_state;
    if (m_state == 0) {
        m_readersEvent.Reset();
    }
    // The last reader hands the lock over while still under the guard: with one reader and one
    // waiting writer, m_state goes from 1 to 0 and then to kWriterHolds before another thread can
    // see the 0 and step in.
    if (m_waitingWriters > 0 && m_state == 0) {
        --m_waitingWriters;
        m_state = kWriterHolds;
        m_writerSemaphore.Release(1, nullptr);  // ownership passes to that writer
    }
    m_guard.Unlock();
    return true;
}

// A thread that holds a read lock must release it before calling this, or m_state cannot drop to 0
// and the wait does not end.
bool CReadWriteLock::LockWrite(DWORD timeoutMs, BOOL pump) {
    if (timeoutMs != kInfinite) {
        TraceWarning(Source(), "CReadWriteLock::LockWrite: the timeout %u is ignored", timeoutMs);
    }
    m_guard.Enter();
    if (m_state == 0) {
        m_state = kWriterHolds;
        m_guard.Unlock();
        return true;
    }
    ++m_waitingWriters;
    // The thread that unlocks needs the guard to find this writer in m_waitingWriters and pass the
    // lock on.
    m_guard.Unlock();
    if (!m_writerSemaphore.Lock(kInfinite, pump)) {
        TraceError(Source(), "CReadWriteLock::LockWrite: the wait failed");
        m_guard.Enter();
        --m_waitingWriters;
        m_guard.Unlock();
        return false;
    }
    return true;  // the lock was handed to this writer
}

bool CReadWriteLock::UnlockWrite() {
    m_guard.Enter();
    bool releaseWriter = false;
    bool releaseReaders = false;
    // Waiting writers go before waiting readers. m_state is left at kWriterHolds, so the lock
    // passes straight to the next writer and is not free in between.
    if (m_waitingWriters > 0) {
        --m_waitingWriters;
        releaseWriter = true;
    } else {
        m_state = 0;
        releaseReaders = m_waitingReaders > 0;
    }
    m_guard.Unlock();
    // The wake-ups come after the guard is left, so a woken reader does not run straight into a
    // guard this thread still holds.
    if (releaseWriter) {
        m_writerSemaphore.Release(1, nullptr);
    }
    if (releaseReaders) {
        m_readersEvent.Set();
    }
    return true;
}

// Reading all three under the guard gives values that belong together, though they may be out of
// date once the call returns.
void CReadWriteLock::GetCounts(LONG& waitingWriters, LONG& waitingReaders, LONG& state) {
    m_guard.Enter();
    waitingWriters = m_waitingWriters;
    waitingReaders = m_waitingReaders;
    state = m_state;
    m_guard.Unlock();
}

CHandle::CHandle() = default;

// Takes ownership: the destructor closes the handle, so the caller must not close it as well.
CHandle::CHandle(HANDLE handle) : m_handle(handle) {}

CHandle::CHandle(const CHandle& other) {
    if (other.IsValid() && !Duplicate(other.m_handle)) {
        TraceError(Source(), "CHandle: the copy could not be made");
    }
}

CHandle::~CHandle() {
    Close();
}

CHandle& CHandle::operator=(HANDLE handle) {
    Attach(handle);
    return *this;
}

CHandle& CHandle::operator=(const CHandle& other) {
    // The self test is needed because Duplicate closes the current handle first and would then
    // copy a closed one.
    if (&other != this && !Duplicate(other.m_handle)) {
        TraceError(Source(), "CHandle: the copy could not be made");
    }
    return *this;
}

bool CHandle::Attach(HANDLE handle) {
    // Attaching the handle already held must not close it, or the object would keep a dead value.
    if (handle != m_handle) {
        Close();
    }
    m_handle = handle;
    return true;
}

// The old handle is closed before the copy is made, so do not pass the handle this object owns.
// The copy can be inherited by child processes (TRUE), and DUPLICATE_SAME_ACCESS makes Windows
// ignore the access argument 0.
bool CHandle::Duplicate(HANDLE handle) {
    Close();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        TraceError(Source(), "DuplicateHandle failed (error %u)", GetLastError());
        return false;
    }
    m_handle = copy;
    return true;
}

bool CHandle::Close() {
    // When CloseHandle fails, m_handle keeps its value. An invalid handle is just reset to null
    // and counts as success.
    if (IsValid() && !CloseHandle(m_handle)) {
        TraceError(Source(), "CloseHandle failed (error %u)", GetLastError());
        return false;
    }
    m_handle = nullptr;
    return true;
}

// Ownership goes to the caller, who must close the handle.
HANDLE CHandle::Detach() {
    HANDLE handle = m_handle;
    m_handle = nullptr;
    return handle;
}

// Accepts 0 to 63 (signalled) and 0x80 to 0xBF (abandoned mutex); WAIT_TIMEOUT (0x102) and
// WAIT_FAILED lie outside both ranges.
bool IsWaitSuccess(DWORD result) {
    return result < MAXIMUM_WAIT_OBJECTS ||
           (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS);
}

// Abandoned results map to the same index as signalled ones: 0x82 gives 2. Other results give 0,
// which is also the first handle's index, so test with IsWaitSuccess first.
DWORD WaitResultToIndex(DWORD result) {
    if (result < MAXIMUM_WAIT_OBJECTS) {
        return result;
    }
    if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS) {
        return result - WAIT_ABANDONED_0;
    }
    TraceError(Source(), "WaitResultToIndex: 0x%X names no handle", result);
    return 0;
}

// Unsigned subtraction stays right across one wrap of the 32-bit tick count: from 0xFFFFFFF0 to
// 0x10 gives 0x20, or 32 ms.
DWORD GetElapsedTicks(DWORD start, DWORD now) {
    return now - start;
}

// With a timeout of 1000 and start 5000, now 5300 leaves 700 and returns true, while now 6000
// leaves 0 and returns false.
bool GetRemainingTimeout(DWORD start, DWORD now, DWORD timeoutMs, DWORD& remaining) {
    // Neither value runs down: an infinite wait stays infinite, and 0 returns true so that a
    // single poll is still made.
    if (timeoutMs == kInfinite || timeoutMs == 0) {
        remaining = timeoutMs;
        return true;
    }
    const DWORD elapsed = GetElapsedTicks(start, now);
    if (elapsed >= timeoutMs) {
        remaining = 0;
        return false;
    }
    remaining = timeoutMs - elapsed;
    return true;
}

// Sets only the start; m_stop keeps the value of an earlier run until Stop is called.
void CTickTimer::Start() {
    m_start = GetTickCount();
}

void CTickTimer::Stop() {
    m_stop = GetTickCount();
}

}  // namespace vxLib
