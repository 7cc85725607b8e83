/*
 * Provides thread and process ids, thread creation and the state behind thread handles.
 * CreateThread passes a shared StartBlock to RunThread on a detached thread and waits until that
 * thread has published its id. The routine's result stays in the thread-local ThreadSelf, whose
 * destructor copies it to the shared object and wakes the waiters.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/handles/SyncObjects.h"

namespace vxplat {
namespace {

// The calling thread's object. Started threads make it first, so it is torn
// down last: the handle is signalled after everything else of the thread
// (its mutexes, its message queue) has been released.
struct ThreadSelf {
    std::shared_ptr<CThreadObject> object;
    DWORD exitCode = 0;
    ~ThreadSelf() {
        if (!object)
            return;
        // The exit code and the flag change under one lock, so whoever sees `ended` also sees the
        // final code.
        std::lock_guard lock(SyncMutex());
        object->exitCode = exitCode;
        object->ended = true;
        object->Waiters().SatisfyWaiters();
    }
};

thread_local ThreadSelf t_self;

struct StartBlock {
    std::shared_ptr<CThreadObject> object;
    LPTHREAD_START_ROUTINE routine;
    void* parameter;
    std::promise<DWORD> started;
};

void RunThread(std::shared_ptr<StartBlock> start) {
    t_self.object = start->object;
    {
        std::lock_guard lock(SyncMutex());
        start->object->threadId = GetCurrentThreadId();
    }
    start->started.set_value(start->object->threadId);
    t_self.exitCode = start->routine(start->parameter);
}

}  // namespace

std::shared_ptr<CThreadObject> CurrentThreadObject() {
    // A thread that never asks for its object has none, and ~ThreadSelf then has nothing to
    // signal.
    if (!t_self.object)
        t_self.object = std::make_shared<CThreadObject>(GetCurrentThreadId());
    return t_self.object;
}

}  // namespace vxplat

using namespace vxplat;

DWORD GetCurrentProcessId() {
    return DWORD(getpid());
}

DWORD GetCurrentThreadId() {
    thread_local DWORD id = DWORD(syscall(SYS_gettid));
    return id;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress,
                    void* parameter, DWORD creationFlags, DWORD* threadId) {
    if (!startAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (creationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto start = std::make_shared<StartBlock>();
    start->object = std::make_shared<CThreadObject>(0);
    start->routine = startAddress;
    start->parameter = parameter;
    std::future<DWORD> started = start->started.get_future();
    // Inserted before the thread starts, so a failed start must close it again; the error is set
    // after CloseHandle so that it is the one left for the caller.
    HANDLE handle = InsertHandle(start->object, THREAD_ALL_ACCESS);
    try {
        std::thread(RunThread, start).detach();
    } catch (const std::system_error&) {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Blocks until RunThread has stored the id, so GetThreadId on the returned handle does not see
    // the initial 0.
    const DWORD id = started.get();
    if (threadId)
        *threadId = id;
    return handle;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    std::shared_ptr<CThreadObject> object = ReferenceHandleAs<CThreadObject>(thread);
    if (!object)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A running thread reports STILL_ACTIVE (259), and so does one that returned 259; only a wait
    // tells them apart.
    std::lock_guard lock(SyncMutex());
    *exitCode = object->ended ? object->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
    std::shared_ptr<CThreadObject> object = ReferenceHandleAs<CThreadObject>(thread);
    if (!object)
        return 0;
    std::lock_guard lock(SyncMutex());
    return object->threadId;
}
