// The waitable objects behind event, semaphore, mutex and thread handles.
// Their state is guarded by SyncMutex.
#pragma once

#include <memory>
#include <string>

#include "platform/handles/WaitEngine.h"

namespace vxplat {

// An object that may carry a name in the process's object namespace; the name
// is released when the last handle to the object is closed.
class CNamedObject : public CWaitableObject {
public:
    ~CNamedObject() override;
    std::u16string namespaceKey;
};

class CEventObject : public CNamedObject {
public:
    CEventObject(bool manualReset, bool signalled)
        : manualReset(manualReset), signalled(signalled) {}
    bool IsSignalled(DWORD) const override { return signalled; }
    bool Acquire(DWORD) override;
    // Called by SetEvent once the event is set, outside the objects' lock: an
    // event that stands for another process's passes the signal on.
    virtual void AfterSet() {}

    const bool manualReset;
    bool signalled;
};

class CSemaphoreObject : public CNamedObject {
public:
    CSemaphoreObject(LONG count, LONG maximum) : count(count), maximum(maximum) {}
    bool IsSignalled(DWORD) const override { return count > 0; }
    bool Acquire(DWORD) override;

    LONG count;
    const LONG maximum;
};

class CMutexObject : public CNamedObject, public std::enable_shared_from_this<CMutexObject> {
public:
    bool IsSignalled(DWORD threadId) const override {
        return ownerThreadId == 0 || ownerThreadId == threadId;
    }
    bool Acquire(DWORD threadId) override;
    // Called when the owner ends: the mutex is free and abandoned.
    void Abandon();

    DWORD ownerThreadId = 0;
    DWORD recursion = 0;
    bool abandoned = false;
};

class CThreadObject : public CWaitableObject {
public:
    explicit CThreadObject(DWORD threadId) : threadId(threadId) {}
    bool IsSignalled(DWORD) const override { return ended; }

    DWORD threadId;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE_CODE;

    static constexpr DWORD STILL_ACTIVE_CODE = 259;
};

// The objects behind the handles of a wait (each needs SYNCHRONIZE access; a
// wait for all may not name one object twice): false with the last error set.
VX_PLATFORM_API bool ReferenceWaitObjects(DWORD count, const HANDLE* handles, bool waitAll,
                                          std::vector<std::shared_ptr<CWaitableObject>>& objects);

// Makes sure the calling thread's mutexes are abandoned when it ends; every
// path by which a thread can come to own a mutex runs it first.
void WatchThreadEnd();

// The calling thread's object (made on first use for threads not started by CreateThread).
std::shared_ptr<CThreadObject> CurrentThreadObject();

}  // namespace vxplat
