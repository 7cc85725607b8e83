// Kernel objects behind handles: events, semaphores, mutexes and threads, the
// waits on them, handle closing and duplication. Named objects live in a
// namespace of this process; "Global\" names are kept apart from local ones.
#pragma once

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1;
inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr DWORD THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
VX_PLATFORM_API DWORD GetCurrentProcessId();
VX_PLATFORM_API DWORD GetCurrentThreadId();
// Pseudo handles: they name the caller and need no closing.
VX_PLATFORM_API HANDLE GetCurrentProcess();
VX_PLATFORM_API HANDLE GetCurrentThread();

VX_PLATFORM_API BOOL CloseHandle(HANDLE handle);
// Within the current process only; GetCurrentThread() duplicates to a real
// handle of the calling thread.
VX_PLATFORM_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                                     HANDLE* target, DWORD desiredAccess, BOOL inheritHandle,
                                     DWORD options);

VX_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                    BOOL initialState, LPCWSTR name);
VX_PLATFORM_API HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
VX_PLATFORM_API BOOL SetEvent(HANDLE event);
VX_PLATFORM_API BOOL ResetEvent(HANDLE event);
// Releases the threads waiting at this moment (all of them for a manual-reset
// event, one for an auto-reset event) and leaves the event not signalled.
VX_PLATFORM_API BOOL PulseEvent(HANDLE event);

VX_PLATFORM_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount,
                                        LONG maximumCount, LPCWSTR name);
VX_PLATFORM_API HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
VX_PLATFORM_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

// A mutex owned by a thread that ends is abandoned: the next wait that takes
// it gets WAIT_ABANDONED_0 + its index.
VX_PLATFORM_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                                    LPCWSTR name);
VX_PLATFORM_API HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
VX_PLATFORM_API BOOL ReleaseMutex(HANDLE mutex);

// The thread handle is signalled when the thread has ended; its exit code is
// the routine's result. CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED).
VX_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                    LPTHREAD_START_ROUTINE startAddress, void* parameter,
                                    DWORD creationFlags, DWORD* threadId);
VX_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
VX_PLATFORM_API DWORD GetThreadId(HANDLE thread);

// No asynchronous procedure calls are queued in this system, so alertable
// waits never end with WAIT_IO_COMPLETION.
VX_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
VX_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
VX_PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                             DWORD milliseconds);
VX_PLATFORM_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                                               DWORD milliseconds, BOOL alertable);
}  // extern "C"

namespace vxplat {

// A handle that is signalled while a descriptor is readable (a pipe, a socket,
// an inotify descriptor), so that one wait can take it together with events.
// With ownsFd the descriptor is closed with the object.
VX_PLATFORM_API HANDLE CreateDescriptorHandle(int fd, bool ownsFd);

}  // namespace vxplat
