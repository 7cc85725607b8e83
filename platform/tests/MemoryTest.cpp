/*
 * Checks the heap, page, local and global allocators for zero fill, reported sizes, and refusals
 * with their error codes. The blocks are filled with non-zero bytes before growing, decommitting
 * or reusing memory, so that a missing zero fill or a lost byte would show.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "platform/error/LastError.h"
#include "platform/memory/Memory.h"

namespace {

bool AllZero(const void* data, size_t bytes) {
    const auto* p = static_cast<const BYTE*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

TEST(Memory, HeapZeroFillAndSizes) {
    HANDLE heap = GetProcessHeap();
    // Dirty the allocator's free lists so that zero fill is really needed.
    for (int i = 0; i < 8; ++i) {
        void* dirty = HeapAlloc(heap, 0, 300);
        std::memset(dirty, 0xAB, 300);
        HeapFree(heap, 0, dirty);
    }
    auto* block = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 300));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllZero(block, 300));
    EXPECT_EQ(HeapSize(heap, 0, block), 300u);

    std::memset(block, 0x5A, 300);
    // Growing from 300 to 5000 bytes keeps the old content and zeroes just the 4700 new bytes.
    block = static_cast<BYTE*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 5000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[299], 0x5A);
    EXPECT_TRUE(AllZero(block + 300, 4700));
    EXPECT_EQ(HeapSize(heap, 0, block), 5000u);

    // Growing in place only is refused here, and the block stays.
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 6000), nullptr);
    EXPECT_EQ(HeapSize(heap, 0, block), 5000u);
    // Shrinking works in place: the address stays and the reported size drops to 100.
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 100), block);
    EXPECT_EQ(HeapSize(heap, 0, block), 100u);
    EXPECT_TRUE(HeapFree(heap, 0, block));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));

    // A zero-byte request still gives a real block that has to be freed.
    void* empty = HeapAlloc(heap, 0, 0);
    EXPECT_NE(empty, nullptr);
    HeapFree(heap, 0, empty);
}

TEST(Memory, HeapRefusals) {
    int other = 0;
    SetLastError(0);
    // The address of a local variable stands for a handle that is not the process heap.
    EXPECT_EQ(HeapAlloc(&other, 0, 10), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Almost the whole address range, so the request must fail and not wrap around to a small
    // size.
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, SIZE_T(-1) - 4), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(HeapReAlloc(GetProcessHeap(), 0, nullptr, 10), nullptr);
}

TEST(Memory, PagesAreWholeZeroedAndReleasedOnce) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // One byte more than a page is rounded up to two whole pages, both of which are usable.
    auto* pages = static_cast<BYTE*>(
        VirtualAlloc(nullptr, page + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages) % page, 0u);
    EXPECT_TRUE(AllZero(pages, 2 * page));
    std::memset(pages, 1, 2 * page);

    // Decommitting the second page leaves the first untouched, and the second reads as zeros
    // afterwards.
    EXPECT_TRUE(VirtualFree(pages + page, page, MEM_DECOMMIT));
    EXPECT_EQ(pages[0], 1);
    EXPECT_TRUE(AllZero(pages + page, page));

    SetLastError(0);
    // A release needs size 0 and the address the allocation returned. A size gives
    // ERROR_INVALID_PARAMETER and an address inside the block ERROR_INVALID_ADDRESS.
    EXPECT_FALSE(VirtualFree(pages, page, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(VirtualFree(pages + page, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(pages, 0, MEM_RELEASE));

    // The range was released above, so committing at that address is refused.
    EXPECT_EQ(VirtualAlloc(pages, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Memory, LocalAndGlobalBlocks) {
    auto* local = static_cast<BYTE*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(AllZero(local, 64));
    EXPECT_EQ(LocalFree(local), nullptr);
    EXPECT_EQ(LocalAlloc(0x0002, 8), nullptr);

    HGLOBAL movable = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
    ASSERT_NE(movable, nullptr);
    EXPECT_EQ(GlobalSize(movable), 100u);
    auto* bytes = static_cast<BYTE*>(GlobalLock(movable));
    ASSERT_NE(bytes, nullptr);
    // A movable block's handle is not its address; the data is reached through GlobalLock.
    EXPECT_NE(static_cast<void*>(bytes), movable);
    EXPECT_TRUE(AllZero(bytes, 100));
    EXPECT_EQ(GlobalLock(movable), bytes);
    // Two locks need two unlocks. The first returns TRUE as one lock remains; the second returns
    // FALSE with ERROR_SUCCESS, meaning now unlocked. The third fails with ERROR_NOT_LOCKED.
    EXPECT_TRUE(GlobalUnlock(movable));
    EXPECT_FALSE(GlobalUnlock(movable));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(GlobalUnlock(movable));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(GlobalFree(movable), nullptr);

    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 10);
    // For a fixed block the handle is the address itself, so locking returns it unchanged.
    EXPECT_EQ(GlobalLock(fixed), fixed);
    EXPECT_EQ(GlobalSize(fixed), 10u);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
}

}  // namespace
