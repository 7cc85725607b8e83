// Heap, page and local/global allocations. Heap blocks remember their size, so
// HeapSize answers the size asked for, and zero fill covers every byte of it.
#pragma once

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

inline constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001;
inline constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x00000004;
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
inline constexpr DWORD HEAP_REALLOC_IN_PLACE_ONLY = 0x00000010;

inline constexpr DWORD MEM_COMMIT = 0x00001000;
inline constexpr DWORD MEM_RESERVE = 0x00002000;
inline constexpr DWORD MEM_DECOMMIT = 0x00004000;
inline constexpr DWORD MEM_RELEASE = 0x00008000;
inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;

using HLOCAL = void*;
using HGLOBAL = void*;

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
// The one heap of the process; other heap handles are refused.
VX_PLATFORM_API HANDLE GetProcessHeap();
// Null when the heap is not the process heap, the flags are unknown or memory
// is short (ERROR_NOT_ENOUGH_MEMORY).
VX_PLATFORM_API void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// With HEAP_ZERO_MEMORY, the bytes past the old size are zero. On failure the
// old block stays as it was.
VX_PLATFORM_API void* HeapReAlloc(HANDLE heap, DWORD flags, void* memory, SIZE_T bytes);
VX_PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, void* memory);
// The size the block was asked for; (SIZE_T)-1 for a block of no heap.
VX_PLATFORM_API SIZE_T HeapSize(HANDLE heap, DWORD flags, const void* memory);

// Whole pages at an address of the system's choosing (a requested address is
// refused with ERROR_INVALID_ADDRESS); pages start zeroed.
VX_PLATFORM_API void* VirtualAlloc(void* address, SIZE_T bytes, DWORD allocationType,
                                   DWORD protect);
// MEM_RELEASE (size 0) returns a whole allocation; MEM_DECOMMIT zeroes pages of it.
VX_PLATFORM_API BOOL VirtualFree(void* address, SIZE_T bytes, DWORD freeType);

// Fixed blocks only (LMEM_FIXED, with or without LMEM_ZEROINIT).
VX_PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success, the block on failure.
VX_PLATFORM_API HLOCAL LocalFree(HLOCAL memory);

// A global block is a handle: GlobalLock gives its bytes (a movable block
// never moves here, but callers lock it as they would elsewhere).
VX_PLATFORM_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
VX_PLATFORM_API void* GlobalLock(HGLOBAL memory);
VX_PLATFORM_API BOOL GlobalUnlock(HGLOBAL memory);
VX_PLATFORM_API SIZE_T GlobalSize(HGLOBAL memory);
VX_PLATFORM_API HGLOBAL GlobalFree(HGLOBAL memory);
}  // extern "C"
