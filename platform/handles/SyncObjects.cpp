/*
 * Implements the Win32 calls that create, open, signal and release events, semaphores and mutexes,
 * and the waits on them. Creation runs through CreateNamed, which shares one object among the
 * users of a name, and HandleFor, which inserts the handle and reports whether the object existed.
 * Signalling calls turn the handle back into its object, change it under SyncMutex and run
 * SatisfyWaiters, which gives the signal to threads already waiting. Names have a mutex of their
 * own. An object can be destroyed while SyncMutex is held, and its destructor takes the namespace
 * mutex, so code holding the namespace mutex must not take SyncMutex.
 */
#include "platform/handles/SyncObjects.h"

#include <map>
#include <mutex>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/settings_client/SettingsClient.h"

namespace vxplat {
namespace {

// The process's object namespace. Never destroyed, like the handle table.
struct ObjectNamespace {
    std::mutex mutex;
    // The references are weak, so a name does not keep its object alive; the object's destructor
    // removes the entry.
    std::map<std::u16string, std::weak_ptr<CNamedObject>> objects;
};

ObjectNamespace& Namespace() {
    static ObjectNamespace* names = new ObjectNamespace;
    return *names;
}

// "Local\x" and "x" are one name; "Global\x" is another.
std::optional<std::u16string> NamespaceKey(LPCWSTR name) {
    std::u16string key(name);
    // The limit covers the name as passed, prefix included: with MAX_PATH at 260, a name of 260
    // characters passes and one of 261 fails.
    if (key.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    const std::u16string local = u"Local\\";
    if (key.compare(0, local.size(), local) == 0)
        key.erase(0, local.size());
    return key;
}

// Mutexes each thread owns, so they are abandoned when it ends.
std::map<DWORD, std::vector<std::weak_ptr<CMutexObject>>>& OwnedMutexes() {
    // Guarded by SyncMutex. A mutex may die while owned, when its last handle closes, so readers
    // must expect expired entries.
    static auto* owned = new std::map<DWORD, std::vector<std::weak_ptr<CMutexObject>>>;
    return *owned;
}

// Made once per thread by WatchThreadEnd; the destructor runs as the thread ends and abandons what
// it still owns. Erasing the thread's entry matters because the system may reuse the id, and a
// later thread must not inherit the list.
struct MutexOwnerExit {
    DWORD threadId = GetCurrentThreadId();
    ~MutexOwnerExit() {
        std::lock_guard lock(SyncMutex());
        auto found = OwnedMutexes().find(threadId);
        if (found == OwnedMutexes().end())
            return;
        // Moved out first because Abandon can hand a mutex to a waiter, whose Acquire writes to
        // this same map.
        std::vector<std::weak_ptr<CMutexObject>> owned = std::move(found->second);
        OwnedMutexes().erase(found);
        for (const auto& weak : owned) {
            std::shared_ptr<CMutexObject> mutex = weak.lock();
            if (mutex && mutex->ownerThreadId == threadId)
                mutex->Abandon();
        }
    }
};

// The caller holds names.mutex. The result is null for an unknown name and also for one whose
// object has lost its last reference but has not yet erased its entry.
std::shared_ptr<CNamedObject> FindNamedLocked(ObjectNamespace& names, const std::u16string& key) {
    auto found = names.objects.find(key);
    return found == names.objects.end() ? nullptr : found->second.lock();
}

template <class T>
struct Created {
    std::shared_ptr<T> object;
    bool existed = false;
};

// Finds the named object or makes one with `make`; a name held by an object
// of another kind gives ERROR_INVALID_HANDLE.
template <class T, class Make>
std::optional<Created<T>> CreateNamed(LPCWSTR name, Make make) {
    if (!name || !*name)
        return Created<T>{make(), false};
    std::optional<std::u16string> key = NamespaceKey(name);
    if (!key)
        return std::nullopt;
    ObjectNamespace& names = Namespace();
    // Declared before the lock so that it is released after it: if this turns out to be the last
    // reference, ~CNamedObject runs and locks names.mutex itself, which would deadlock inside the
    // lock.
    std::shared_ptr<CNamedObject> existing;
    std::lock_guard lock(names.mutex);
    existing = FindNamedLocked(names, *key);
    if (existing) {
        std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(existing);
        if (!typed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return std::nullopt;
        }
        // The existing object comes back unchanged and `make` does not run: a semaphore created as
        // 1 of 5 and again as 0 of 9 keeps its count and its maximum of 5.
        return Created<T>{typed, true};
    }
    std::shared_ptr<T> object = make();
    object->namespaceKey = *key;
    // This may overwrite the expired entry of an object still being destroyed; that object's
    // destructor then finds a live entry and leaves it alone.
    names.objects[*key] = object;
    return Created<T>{object, false};
}

template <class T>
std::shared_ptr<T> OpenNamed(LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::optional<std::u16string> key = NamespaceKey(name);
    if (!key)
        return nullptr;
    ObjectNamespace& names = Namespace();
    std::shared_ptr<CNamedObject> existing;
    std::lock_guard lock(names.mutex);
    existing = FindNamedLocked(names, *key);
    if (!existing) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(existing);
    if (!typed)
        SetLastError(ERROR_INVALID_HANDLE);
    return typed;
}

template <class T>
HANDLE HandleFor(const std::optional<Created<T>>& created, DWORD access) {
    if (!created)
        return nullptr;
    HANDLE handle = InsertHandle(created->object, access);
    // Set after InsertHandle so that nothing done there replaces it, and set on success too: the
    // last error is how the caller tells a new object from an existing one.
    SetLastError(created->existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects alive through the wait even if another thread closes the
    // handles.
    std::vector<std::shared_ptr<CWaitableObject>> objects;
    if (!ReferenceWaitObjects(count, handles, waitAll, objects))
        return WAIT_FAILED;
    return WaitForObjects(objects, waitAll, milliseconds, nullptr);
}

}  // namespace

void WatchThreadEnd() {
    thread_local MutexOwnerExit exitHook;
    (void)exitHook;
}

// Appends the objects in handle order, because a wait's result is an index into that order. After
// a failure the list may still hold the objects that came before the bad handle.
bool ReferenceWaitObjects(DWORD count, const HANDLE* handles, bool waitAll,
                          std::vector<std::shared_ptr<CWaitableObject>>& objects) {
    if (count > 0 && !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<CWaitableObject> object =
            ReferenceHandleAs<CWaitableObject>(handles[i], SYNCHRONIZE);
        if (!object)
            return false;
        for (const auto& earlier : objects) {
            // A wait for all cannot take one object twice.
            if (waitAll && earlier == object) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
        }
        objects.push_back(std::move(object));
    }
    // The waiting thread must do this itself beforehand: a mutex it waits for can be acquired on
    // its behalf by the releasing thread, inside SatisfyWaiters, where a thread_local would belong
    // to the wrong thread.
    WatchThreadEnd();
    return true;
}

CNamedObject::~CNamedObject() {
    if (namespaceKey.empty())
        return;
    ObjectNamespace& names = Namespace();
    std::lock_guard lock(names.mutex);
    auto found = names.objects.find(namespaceKey);
    // Erase only an expired entry. Between the last release and this lock, another thread may have
    // created a new object under the same name, and that entry must stay.
    if (found != names.objects.end() && found->second.expired())
        names.objects.erase(found);
}

// Clearing the signal lets an auto-reset event satisfy one wait: with three waiters, the first
// takes it and the other two find it unsignalled. A manual-reset event stays set and satisfies
// them all.
bool CEventObject::Acquire(DWORD) {
    if (!manualReset)
        signalled = false;
    return false;
}

// Relies on the caller having seen IsSignalled under the same lock, which keeps the count from
// going below zero.
bool CSemaphoreObject::Acquire(DWORD) {
    --count;
    return false;
}

// The mutex must be free or already owned by threadId, as IsSignalled checks. Only the first take
// records ownership, so a mutex taken three times has one list entry and a recursion of 3.
bool CMutexObject::Acquire(DWORD threadId) {
    if (recursion == 0) {
        ownerThreadId = threadId;
        OwnedMutexes()[threadId].push_back(weak_from_this());
    }
    ++recursion;
    // Abandonment is reported once, to the next wait that takes the mutex.
    const bool wasAbandoned = abandoned;
    abandoned = false;
    return wasAbandoned;
}

// Runs with SyncMutex held and frees the mutex at any recursion depth. The flag must be set before
// SatisfyWaiters, since a waiter's Acquire reads it there.
void CMutexObject::Abandon() {
    ownerThreadId = 0;
    recursion = 0;
    abandoned = true;
    Waiters().SatisfyWaiters();
}

}  // namespace vxplat

using namespace vxplat;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    auto created = CreateNamed<CEventObject>(name, [&] {
        return std::make_shared<CEventObject>(manualReset != FALSE, initialState != FALSE);
    });
    return HandleFor(created, EVENT_ALL_ACCESS);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    std::shared_ptr<CEventObject> event = OpenNamed<CEventObject>(name);
    // Only a name not found here goes on to the daemon; a name held by another kind of object
    // keeps ERROR_INVALID_HANDLE.
    if (!event && name && GetLastError() == ERROR_FILE_NOT_FOUND) {
        // The settings daemon's terminate event is visible to every process.
        return vxsettings::OpenSettingsManagerEvent(name, desiredAccess);
    }
    return event ? InsertHandle(event, desiredAccess) : nullptr;
}

namespace {

template <class Change>
BOOL ChangeEvent(HANDLE handle, Change change) {
    std::shared_ptr<CEventObject> event =
        ReferenceHandleAs<CEventObject>(handle, EVENT_MODIFY_STATE);
    if (!event)
        return FALSE;
    std::lock_guard lock(SyncMutex());
    change(*event);
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<CEventObject> event =
        ReferenceHandleAs<CEventObject>(handle, EVENT_MODIFY_STATE);
    if (!event)
        return FALSE;
    {
        std::lock_guard lock(SyncMutex());
        event->signalled = true;
        event->Waiters().SatisfyWaiters();
    }
    // Runs after the block has released SyncMutex, which is not recursive; the local reference
    // keeps the event alive until it returns.
    event->AfterSet();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    return ChangeEvent(event, [](CEventObject& e) { e.signalled = false; });
}

BOOL PulseEvent(HANDLE event) {
    return ChangeEvent(event, [](CEventObject& e) {
        // Waiters satisfied here keep their result in `granted`, so they return successfully
        // although the event is unsignalled again before they run. A wait for all that still lacks
        // another object misses the pulse.
        e.signalled = true;
        e.Waiters().SatisfyWaiters();
        e.signalled = false;
    });
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto created = CreateNamed<CSemaphoreObject>(
        name, [&] { return std::make_shared<CSemaphoreObject>(initialCount, maximumCount); });
    return HandleFor(created, SEMAPHORE_ALL_ACCESS);
}

HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    std::shared_ptr<CSemaphoreObject> semaphore = OpenNamed<CSemaphoreObject>(name);
    return semaphore ? InsertHandle(semaphore, desiredAccess) : nullptr;
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount) {
    std::shared_ptr<CSemaphoreObject> semaphore =
        ReferenceHandleAs<CSemaphoreObject>(handle, SEMAPHORE_MODIFY_STATE);
    if (!semaphore)
        return FALSE;
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(SyncMutex());
    // Written as a subtraction because count + releaseCount could overflow. With a maximum of 5
    // and a count of 3, releasing 2 succeeds, while releasing 3 fails and changes nothing.
    if (releaseCount > semaphore->maximum - semaphore->count) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previousCount)
        *previousCount = semaphore->count;
    semaphore->count += releaseCount;
    semaphore->Waiters().SatisfyWaiters();
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    auto created = CreateNamed<CMutexObject>(name, [] { return std::make_shared<CMutexObject>(); });
    if (!created)
        return nullptr;
    // Only a new mutex is taken by its creator, as with an existing name.
    if (initialOwner && !created->existed) {
        WatchThreadEnd();
        std::lock_guard lock(SyncMutex());
        created->object->Acquire(GetCurrentThreadId());
    }
    return HandleFor(created, MUTEX_ALL_ACCESS);
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    std::shared_ptr<CMutexObject> mutex = OpenNamed<CMutexObject>(name);
    return mutex ? InsertHandle(mutex, desiredAccess) : nullptr;
}

BOOL ReleaseMutex(HANDLE handle) {
    std::shared_ptr<CMutexObject> mutex =
        ReferenceHandleAs<CMutexObject>(handle, MUTEX_MODIFY_STATE);
    if (!mutex)
        return FALSE;
    const DWORD self = GetCurrentThreadId();
    std::lock_guard lock(SyncMutex());
    // A free mutex has owner 0, so releasing it fails here as well.
    if (mutex->ownerThreadId != self) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Each take needs its own release: after two takes, the first release leaves a recursion of 1
    // and the mutex still owned.
    if (--mutex->recursion == 0) {
        mutex->ownerThreadId = 0;
        auto& owned = OwnedMutexes()[self];
        std::erase_if(owned, [&](const std::weak_ptr<CMutexObject>& weak) {
            std::shared_ptr<CMutexObject> held = weak.lock();
            return !held || held == mutex;
        });
        if (owned.empty())
            OwnedMutexes().erase(self);
        // Runs last because waiters see the mutex as free only once ownerThreadId is 0.
        mutex->Waiters().SatisfyWaiters();
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return Wait(1, &handle, false, milliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    return Wait(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return Wait(count, handles, waitAll != FALSE, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL) {
    return Wait(count, handles, waitAll != FALSE, milliseconds);
}
