/*
 * Maps handle values to shared kernel objects and the access each handle was granted. InsertHandle
 * adds an entry, ReferenceHandle checks kind and access and hands out a shared reference, and
 * CloseHandle removes the entry, so an object outlives its handle while another reference is held.
 * One mutex guards the table; it is not recursive, so code holding it must not call back into
 * these functions.
 */
#include <mutex>
#include <unordered_map>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/handles/KernelObject.h"
#include "platform/handles/SyncObjects.h"

namespace vxplat {
namespace {

// Table values are multiples of 4, so -1 and -2 match no entry and have to be dealt with before a
// lookup.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(intptr_t(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(intptr_t(-2));

struct Entry {
    std::shared_ptr<CKernelObject> object;
    DWORD access = 0;
};

// Never destroyed: detached threads may still use handles while the process exits.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Entry> entries;
    // Values are never reused, so a stale handle cannot reach a newer object.
    uintptr_t next = 4;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// The entry of a handle, or null with ERROR_INVALID_HANDLE; table.mutex is held.
Entry* FindLocked(HandleTable& table, HANDLE handle) {
    auto found = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (found != table.entries.end())
        return &found->second;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace

CKernelObject::~CKernelObject() = default;

HANDLE InsertHandle(std::shared_ptr<CKernelObject> object, DWORD access) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    const uintptr_t value = table.next;
    table.next += 4;
    table.entries.emplace(value, Entry{std::move(object), access});
    return reinterpret_cast<HANDLE>(value);
}

// A null isKind accepts every kind. The calling thread's pseudo handle skips the access check,
// while the current process's one has no entry and fails with ERROR_INVALID_HANDLE.
std::shared_ptr<CKernelObject> ReferenceHandle(HANDLE handle, DWORD requiredAccess,
                                               bool (*isKind)(const CKernelObject&)) {
    if (handle == kCurrentThread) {
        std::shared_ptr<CKernelObject> self = CurrentThreadObject();
        if (!isKind || isKind(*self))
            return self;
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    Entry* entry = FindLocked(table, handle);
    if (!entry)
        return nullptr;
    if (isKind && !isKind(*entry->object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Every required bit must be granted: a handle holding only SYNCHRONIZE, asked for
    // EVENT_MODIFY_STATE (0x2), leaves 0 here and is denied.
    if ((entry->access & requiredAccess) != requiredAccess) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return entry->object;
}

}  // namespace vxplat

using namespace vxplat;

HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}

HANDLE GetCurrentThread() {
    return kCurrentThread;
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == kCurrentProcess || handle == kCurrentThread)
        return TRUE;
    std::shared_ptr<CKernelObject> released;  // dropped after the table lock
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    Entry* entry = FindLocked(table, handle);
    if (!entry)
        return FALSE;
    // Moved out so that erasing the entry does not destroy the object under the lock; dropping the
    // last reference runs its destructor, which may close a descriptor.
    released = std::move(entry->object);
    table.entries.erase(reinterpret_cast<uintptr_t>(handle));
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD desiredAccess, BOOL, DWORD options) {
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!target || (options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<CKernelObject> object;
    // Stands for the thread pseudo handle, which has no entry to take its access from.
    DWORD access = THREAD_ALL_ACCESS;
    if (source == kCurrentThread) {
        object = CurrentThreadObject();
    } else {
        HandleTable& table = Table();
        std::lock_guard lock(table.mutex);
        Entry* entry = FindLocked(table, source);
        if (!entry)
            return FALSE;
        object = entry->object;
        access = entry->access;
    }
    if (!(options & DUPLICATE_SAME_ACCESS))
        access = desiredAccess;
    // Comes after the block above has released the table lock, which CloseHandle takes again; the
    // local reference keeps the object alive until the new handle is inserted.
    if (options & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(source);
    *target = InsertHandle(std::move(object), access);
    return TRUE;
}
