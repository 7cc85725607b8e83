/*
 * Serves heap, page, local and global allocations on top of malloc and mmap. A heap block carries
 * a header just before the pointer handed out, which gives its size and shows that it is live.
 * Local blocks and fixed global blocks are plain heap blocks, while a movable global handle is the
 * address of a small record that owns one. Page allocations and movable records are tracked in two
 * containers, each with its own mutex; the heap functions take no lock of their own.
 */
#include "platform/memory/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "platform/error/LastError.h"

namespace {

// Each heap block starts with its size; the mark tells our blocks from others.
struct alignas(16) BlockHeader {
    // The alignment makes the header exactly 16 bytes, so the caller's bytes after it stay 16-byte
    // aligned when malloc's result is.
    uint64_t sizeBytes;
    uint64_t mark;
};
constexpr uint64_t kLiveMark = 0x7678486561704C76ull;
// The limit of 2^46 bytes keeps adding the header, or rounding up to pages, from overflowing.
constexpr SIZE_T kMaxHeapBytes = SIZE_T(1) << 46;

// Only the address of this variable matters: it serves as the heap handle.
int g_processHeap;
HANDLE ProcessHeap() {
    return &g_processHeap;
}

// Reads the 16 bytes in front of memory, so callers must filter out null first and the pointer
// must have readable storage before it.
BlockHeader* HeaderOf(const void* memory) {
    auto* header = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(memory) - 1);
    return header->mark == kLiveMark ? header : nullptr;
}

// Each heap function passes the flags it accepts; one unknown bit refuses the call.
bool CheckHeap(HANDLE heap, DWORD flags, DWORD allowed) {
    if (heap == ProcessHeap() && !(flags & ~allowed))
        return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

size_t PageBytes() {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

// Page allocations by start address, for VirtualFree.
struct PageMap {
    std::mutex mutex;
    // Start address to length, the length already rounded up to whole pages.
    std::map<uintptr_t, size_t> allocations;
};
PageMap& Pages() {
    // Never destroyed, so pages can still be freed while the process shuts down.
    static PageMap* pages = new PageMap;
    return *pages;
}

// Movable global blocks; a fixed global block is a heap block itself.
struct GlobalBlock {
    // The address of this record is the handle; data is a heap block it owns.
    void* data = nullptr;
    SIZE_T sizeBytes = 0;
    DWORD locks = 0;
};
struct GlobalMap {
    std::mutex mutex;
    // Handles are looked up by address alone, so an unknown one is never dereferenced.
    std::unordered_set<GlobalBlock*> movable;
};
GlobalMap& Globals() {
    static GlobalMap* globals = new GlobalMap;
    return *globals;
}

}  // namespace

HANDLE GetProcessHeap() {
    return ProcessHeap();
}

void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    // HEAP_NO_SERIALIZE and HEAP_GENERATE_EXCEPTIONS are accepted without effect; failure is still
    // a null result.
    if (!CheckHeap(heap, flags, HEAP_NO_SERIALIZE | HEAP_GENERATE_EXCEPTIONS | HEAP_ZERO_MEMORY))
        return nullptr;
    if (bytes > kMaxHeapBytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A request for 0 bytes still gets a block of its own, because the header is always there.
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (!header) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    header->sizeBytes = bytes;
    header->mark = kLiveMark;
    if (flags & HEAP_ZERO_MEMORY)
        std::memset(header + 1, 0, bytes);
    return header + 1;
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* memory, SIZE_T bytes) {
    if (!CheckHeap(heap, flags,
                   HEAP_NO_SERIALIZE | HEAP_GENERATE_EXCEPTIONS | HEAP_ZERO_MEMORY |
                       HEAP_REALLOC_IN_PLACE_ONLY))
        return nullptr;
    BlockHeader* header = memory ? HeaderOf(memory) : nullptr;
    if (!header) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Taken before realloc, which may release the old header.
    const SIZE_T oldBytes = header->sizeBytes;
    if (bytes > kMaxHeapBytes || ((flags & HEAP_REALLOC_IN_PLACE_ONLY) && bytes > oldBytes)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Only the recorded size shrinks. After going from 100 to 40 bytes, growing in place to 60 is
    // refused, because it is measured against 40.
    if (bytes <= oldBytes && (flags & HEAP_REALLOC_IN_PLACE_ONLY)) {
        header->sizeBytes = bytes;
        return memory;
    }
    // realloc carries the header along, mark included, so only the size has to be rewritten.
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + bytes));
    if (!moved) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    moved->sizeBytes = bytes;
    if ((flags & HEAP_ZERO_MEMORY) && bytes > oldBytes)
        std::memset(reinterpret_cast<BYTE*>(moved + 1) + oldBytes, 0, bytes - oldBytes);
    return moved + 1;
}

BOOL HeapFree(HANDLE heap, DWORD flags, void* memory) {
    if (!CheckHeap(heap, flags, HEAP_NO_SERIALIZE))
        return FALSE;
    if (!memory)
        return TRUE;
    BlockHeader* header = HeaderOf(memory);
    if (!header) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared before the release, so bytes left behind in freed memory do not still look like a
    // live header.
    header->mark = 0;
    std::free(header);
    return TRUE;
}

SIZE_T HeapSize(HANDLE heap, DWORD flags, const void* memory) {
    BlockHeader* header = memory ? HeaderOf(memory) : nullptr;
    // An unknown block gives -1 without setting the last error; a wrong heap or flag sets it.
    if (!CheckHeap(heap, flags, HEAP_NO_SERIALIZE) || !header)
        return SIZE_T(-1);
    return header->sizeBytes;
}

void* VirtualAlloc(void* address, SIZE_T bytes, DWORD allocationType, DWORD protect) {
    if (address) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    int protection = 0;
    switch (protect) {
        case PAGE_NOACCESS:
            protection = PROT_NONE;
            break;
        case PAGE_READONLY:
            protection = PROT_READ;
            break;
        case PAGE_READWRITE:
            protection = PROT_READ | PROT_WRITE;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
    // At least one of MEM_COMMIT and MEM_RESERVE is required and nothing else is allowed. Both get
    // the same mapping, so reserved pages are usable at once.
    if (bytes == 0 || bytes > kMaxHeapBytes || !(allocationType & (MEM_COMMIT | MEM_RESERVE)) ||
        (allocationType & ~(MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 9095 / 4096 = 2 pages, or
    // 8192 bytes.
    const size_t length = (bytes + PageBytes() - 1) / PageBytes() * PageBytes();
    void* pages = mmap(nullptr, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard lock(Pages().mutex);
    Pages().allocations[reinterpret_cast<uintptr_t>(pages)] = length;
    return pages;
}

BOOL VirtualFree(void* address, SIZE_T bytes, DWORD freeType) {
    const auto start = reinterpret_cast<uintptr_t>(address);
    std::lock_guard lock(Pages().mutex);
    auto& allocations = Pages().allocations;
    if (freeType == MEM_RELEASE) {
        auto found = allocations.find(start);
        // A release must name the exact start of an allocation and pass size 0; the length comes
        // from the map.
        if (bytes != 0 || found == allocations.end()) {
            SetLastError(bytes != 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // Unmapped and erased under one lock: if the kernel hands the address out again at once,
        // VirtualAlloc can record it only after the old entry is gone.
        munmap(address, found->second);
        allocations.erase(found);
        return TRUE;
    }
    if (freeType != MEM_DECOMMIT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The owner is the last allocation starting at or before the address. With allocations at
    // 0x10000 and 0x30000, address 0x11000 finds 0x30000 here and steps back to 0x10000.
    auto after = allocations.upper_bound(start);
    if (after == allocations.begin()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    auto owner = std::prev(after);
    const uintptr_t end = owner->first + owner->second;
    // The range grows outward to whole pages: with 4096-byte pages, 0x1000 bytes at 0x11800 cover
    // 0x11000 to 0x13000. Size 0 reaches to the end of the allocation.
    const uintptr_t first = start / PageBytes() * PageBytes();
    const uintptr_t last =
        bytes == 0 ? end : (start + bytes + PageBytes() - 1) / PageBytes() * PageBytes();
    if (start >= end || last > end) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // Private anonymous pages read as zero after this. The mapping and its entry stay, so the
    // pages remain usable and MEM_RELEASE still works.
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if (flags & ~LMEM_ZEROINIT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return HeapAlloc(ProcessHeap(), (flags & LMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, bytes);
}

HLOCAL LocalFree(HLOCAL memory) {
    return HeapFree(ProcessHeap(), 0, memory) ? nullptr : memory;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (flags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // For a fixed block this pointer is itself the handle.
    void* data = HeapAlloc(ProcessHeap(), (flags & GMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, bytes);
    if (!data || !(flags & GMEM_MOVEABLE))
        return data;
    auto* block = new (std::nothrow) GlobalBlock{data, bytes, 0};
    if (!block) {
        // Without a record nothing would own the data, so it is given back before the call fails.
        HeapFree(ProcessHeap(), 0, data);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard lock(Globals().mutex);
    Globals().movable.insert(block);
    return block;
}

namespace {

// The movable block behind a handle, or null for a fixed block; the global map is locked.
GlobalBlock* MovableLocked(HGLOBAL memory) {
    auto found = Globals().movable.find(static_cast<GlobalBlock*>(memory));
    return found == Globals().movable.end() ? nullptr : *found;
}

}  // namespace

void* GlobalLock(HGLOBAL memory) {
    std::lock_guard lock(Globals().mutex);
    if (GlobalBlock* block = MovableLocked(memory)) {
        ++block->locks;
        return block->data;
    }
    if (!memory || !HeaderOf(memory)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A fixed block is its own address and keeps no lock count.
    return memory;
}

BOOL GlobalUnlock(HGLOBAL memory) {
    std::lock_guard lock(Globals().mutex);
    GlobalBlock* block = MovableLocked(memory);
    if (!block || block->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    --block->locks;
    // FALSE also means that the last lock is gone; ERROR_SUCCESS lets the caller tell this from a
    // failure.
    SetLastError(ERROR_SUCCESS);
    return block->locks != 0;
}

SIZE_T GlobalSize(HGLOBAL memory) {
    std::lock_guard lock(Globals().mutex);
    if (GlobalBlock* block = MovableLocked(memory))
        return block->sizeBytes;
    const SIZE_T size = memory ? HeapSize(ProcessHeap(), 0, memory) : SIZE_T(-1);
    if (size != SIZE_T(-1))
        return size;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    if (!memory)
        return nullptr;
    GlobalBlock* block = nullptr;
    {
        // Once the record is out of the set no other call can find it, so the memory is released
        // after the lock is dropped.
        std::lock_guard lock(Globals().mutex);
        block = MovableLocked(memory);
        if (block)
            Globals().movable.erase(block);
    }
    if (!block)
        return HeapFree(ProcessHeap(), 0, memory) ? nullptr : memory;
    HeapFree(ProcessHeap(), 0, block->data);
    delete block;
    return nullptr;
}
