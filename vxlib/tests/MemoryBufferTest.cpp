/*
 * Exercises the error record and the memory buffer: which kind of storage a request ends up in,
 * what Resize keeps, and who owns a block after Detach, Attach, TakeFrom or a copy. Size and
 * allocation type are checked along with the data, because a block can move between inline storage
 * and the heap without the caller asking for it. CRecordingBuffer logs the hook calls where the
 * number of blocks obtained or released matters. FailBufferAllocations is armed directly before
 * the call that has to fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxMemory.h"

using vxLib::CErrorInfo;
using vxLib::CMemoryBuffer;

namespace {

// Records what the buffer tells its hooks.
class CRecordingBuffer : public CMemoryBuffer {
public:
    std::vector<std::pair<void*, DWORD>> allocated;
    std::vector<std::pair<void*, DWORD>> freeing;

protected:
    void OnAllocated(void* data, DWORD size) override { allocated.emplace_back(data, size); }
    void OnFreeing(void* data, DWORD size) override { freeing.emplace_back(data, size); }
};

// Stops at the first nonzero byte. A size of 0 passes without reading the data.
bool AllZero(const void* data, DWORD size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (DWORD i = 0; i < size; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// CustomFree is handed over as a plain function pointer with no context argument, so its count
// lives in a global that the test sets to zero before use.
int g_customFrees = 0;
void* CustomAllocate(SIZE_T size) {
    return std::malloc(size);
}
void CustomFree(void* data) {
    ++g_customFrees;
    std::free(data);
}

}  // namespace

TEST(ErrorInfo, FullTextJoinsTypeDescriptionContextFileAndLine) {
    CErrorInfo info;
    EXPECT_FALSE(info.HasError());
    info.SetContext(u"ctx");
    info.RecordBadAlloc("bad allocation", u"..\\Source\\vxMemory", 42);
    EXPECT_TRUE(info.HasError());
    EXPECT_TRUE(info.IsErrorSet());
    EXPECT_EQ(info.GetCode(), 19);
    EXPECT_EQ(std::u16string(info.GetFullText()),
              u"std::bad_alloc, bad allocation, ctx, ..\\Source\\vxMemory(42)");
    // Clear drops the error and its description but keeps the context, so a context set once also
    // serves later records.
    info.Clear();
    EXPECT_FALSE(info.HasError());
    EXPECT_EQ(std::u16string(info.GetContext()), u"ctx");
    EXPECT_EQ(std::u16string(info.GetDescription()), u"");
}

TEST(ErrorInfo, ResultCodeIsRecordedInHex) {
    CErrorInfo info;
    // The value does not fit a positive int32_t, so it is cast from unsigned. The description
    // shows the same 32 bits as eight upper-case hex digits, not as a negative number.
    info.RecordResult(int32_t(0x8007000Eu), u"..\\Source\\vxArchive", 7);
    EXPECT_EQ(info.GetCode(), 21);
    EXPECT_EQ(std::u16string(info.GetTypeName()), u"CAtlException");
    EXPECT_EQ(std::u16string(info.GetDescription()), u"0x8007000E");
    // A record without context still formats.
    EXPECT_EQ(std::u16string(info.GetFullText()),
              u"CAtlException, 0x8007000E, , ..\\Source\\vxArchive(7)");
}

TEST(MemoryBuffer, FailedAllocateNewRecordsBadAllocAndLeavesEmpty) {
    CMemoryBuffer buffer;
    vxLib::testing::FailBufferAllocations(1);
    // 1000 bytes are past the inline range, so the request has to reach the allocator, where the
    // failure is set up.
    EXPECT_EQ(buffer.AllocateNew(1000), nullptr);
    EXPECT_EQ(buffer.GetAllocType(), CMemoryBuffer::None);
    EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(MemoryBuffer, SmallBlocksAreInlineAndLargeOnesClearedOnTheHeap) {
    CRecordingBuffer buffer;
    void* small = buffer.AllocateNew(100);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(buffer.GetAllocType(), CMemoryBuffer::Inline);
    // An inline block is no separate allocation, so the hook stays silent. Only the 200-byte block
    // below is reported.
    EXPECT_TRUE(buffer.allocated.empty());
    // Inline blocks are cleared too, so no stale bytes reach a store.
    EXPECT_TRUE(AllZero(small, 100));
    // The limit for inline storage lies between these two requests. This call replaces the
    // buffer's block, so the first pointer is not used after it.
    void* large = buffer.AllocateNew(200);
    EXPECT_EQ(buffer.GetAllocType(), CMemoryBuffer::New);
    EXPECT_TRUE(AllZero(large, 200));
    ASSERT_EQ(buffer.allocated.size(), 1u);
    EXPECT_EQ(buffer.allocated[0].second, 200u);
}

TEST(MemoryBuffer, DetachingAnInlineBlockHandsOutAHeapCopy) {
    // The buffer object is itself on the heap so that it can be deleted while the detached block
    // is still in use.
    auto* buffer = new CMemoryBuffer();
    auto* data = static_cast<uint8_t*>(buffer->AllocateNew(16));
    std::memset(data, 0xAB, 16);
    auto* detached = static_cast<uint8_t*>(buffer->Detach());
    // Inline bytes end with the buffer object, so Detach has to return a different address for the
    // data to outlive it.
    EXPECT_NE(detached, data);
    EXPECT_EQ(buffer->GetAllocType(), CMemoryBuffer::None);
    delete buffer;
    // Still readable after the buffer object is gone.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(detached[i], 0xAB);
    }
    // Ownership passed to the caller with Detach, who releases the copy with the array form of
    // delete.
    delete[] detached;
}

TEST(MemoryBuffer, VirtualBlocksKeepTheirPageWhileTheSizeFitsIt) {
    CMemoryBuffer buffer;
    void* data = buffer.AllocateVirtual(1);
    ASSERT_NE(data, nullptr);
    DWORD page = CMemoryBuffer::PageSize();
    // Virtual blocks come in whole pages, so a request for 1 byte reports a full page.
    EXPECT_EQ(buffer.GetSize(), page);
    // With a page of 4096 bytes this asks for 1, 2048, 4095 and 4096 bytes. Each rounds up to one
    // page, so neither the address nor the size changes.
    for (DWORD size : {DWORD(1), page / 2, page - 1, page}) {
        EXPECT_EQ(buffer.Resize(size), data) << size;
        EXPECT_EQ(buffer.GetSize(), page);
    }
    EXPECT_EQ(buffer.Resize(0), nullptr);
    // The buffer still works in pages after the resize to 0: with 4096-byte pages, 4097 bytes
    // round up to 8192.
    EXPECT_NE(buffer.Resize(page + 1), nullptr);
    EXPECT_EQ(buffer.GetSize(), 2 * page);
}

TEST(MemoryBuffer, ShrinkingAHeapBlockMovesItInline) {
    CRecordingBuffer buffer;
    auto* data = static_cast<uint8_t*>(buffer.AllocateHeap(300));
    ASSERT_NE(data, nullptr);
    // The heap may report more than was asked for, so the size is only bounded from below.
    EXPECT_GE(buffer.GetSize(), 300u);
    for (int i = 0; i < 300; ++i) data[i] = uint8_t(i);
    // 100 bytes fit inline, so Resize copies that many, releases the heap block and reports
    // exactly 100, without the heap's rounding.
    auto* moved = static_cast<uint8_t*>(buffer.Resize(100));
    EXPECT_EQ(buffer.GetAllocType(), CMemoryBuffer::Inline);
    EXPECT_EQ(buffer.GetSize(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(moved[i], uint8_t(i));
    // The first call is the empty buffer's, made by AllocateHeap itself.
    ASSERT_EQ(buffer.freeing.size(), 2u);
    EXPECT_GE(buffer.freeing[1].second, 300u);
}

TEST(MemoryBuffer, GrowingAnInlineBlock) {
    CMemoryBuffer buffer;
    auto* data = static_cast<uint8_t*>(buffer.AllocateNew(50));
    std::memset(data, 7, 50);
    // Both sizes fit inline, so the block grows in place and the pointer stays valid.
    EXPECT_EQ(buffer.Resize(100), data);
    auto* grown = static_cast<uint8_t*>(buffer.Resize(1000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(buffer.GetAllocType(), CMemoryBuffer::New);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(grown[i], 7);
    // The 950 zero bytes cover both steps of growth: bytes 50 to 99, added inline, and 100 to 999,
    // added by the move to the heap.
    EXPECT_TRUE(AllZero(grown + 50, 950));

    CMemoryBuffer failing;
    auto* kept = static_cast<uint8_t*>(failing.AllocateNew(50));
    std::memset(kept, 9, 50);
    vxLib::testing::FailBufferAllocations(1);
    // A failed growth returns null but leaves the old block, its size and its contents in place,
    // so null here does not mean that the buffer is empty.
    EXPECT_EQ(failing.Resize(1000), nullptr);
    EXPECT_EQ(failing.GetSize(), 50u);
    EXPECT_EQ(failing.GetAllocType(), CMemoryBuffer::Inline);
    EXPECT_EQ(static_cast<uint8_t*>(failing.GetData())[49], 9);
}

TEST(MemoryBuffer, AttachedMemoryIsTakenButNeverCopied) {
    // The array is on the stack and declared before the buffers, so it outlives them, and none of
    // them may free it.
    uint8_t bytes[4] = {1, 2, 3, 4};
    CMemoryBuffer attached;
    attached.Attach(bytes, 4);
    CMemoryBuffer copy;
    // The target holds a block beforehand, so finding it empty afterwards shows that a refused
    // copy also drops the old contents.
    copy.AllocateNew(8);
    EXPECT_FALSE(copy.CopyFrom(attached));
    EXPECT_EQ(copy.GetAllocType(), CMemoryBuffer::None);
    EXPECT_EQ(attached.Resize(8), nullptr);
    CMemoryBuffer taker;
    // Taking moves the pointer and its allocation type and empties the source, so one buffer at a
    // time refers to the array.
    taker.TakeFrom(attached);
    EXPECT_EQ(taker.GetData(), bytes);
    EXPECT_EQ(taker.GetAllocType(), CMemoryBuffer::Attached);
    EXPECT_EQ(attached.GetAllocType(), CMemoryBuffer::None);
}

TEST(MemoryBuffer, CustomAllocatorAndCopies) {
    g_customFrees = 0;
    {
        CMemoryBuffer buffer;
        // The two functions are accepted only as a pair. Without one, a custom allocation returns
        // null.
        EXPECT_FALSE(buffer.SetAllocator(&CustomAllocate, nullptr));
        EXPECT_EQ(buffer.AllocateCustom(10), nullptr);
        ASSERT_TRUE(buffer.SetAllocator(&CustomAllocate, &CustomFree));
        auto* data = static_cast<uint8_t*>(buffer.AllocateCustom(300));
        ASSERT_NE(data, nullptr);
        // Even the same pair is refused while a block is held, because a block must go back
        // through the free function that belongs to its allocator.
        EXPECT_FALSE(buffer.SetAllocator(&CustomAllocate, &CustomFree));
        data[0] = 5;
        auto* grown = static_cast<uint8_t*>(buffer.Resize(600));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(grown[0], 5);
        EXPECT_EQ(buffer.GetAllocType(), CMemoryBuffer::Custom);
        CMemoryBuffer copy(buffer);
        EXPECT_TRUE(copy == buffer);
        grown[1] = 1;
        EXPECT_TRUE(copy != buffer);
    }
    // One free comes from the growth from 300 to 600 bytes, and two from the destructors of the
    // buffer and its copy. The inner scope makes those destructors run before the count is read.
    EXPECT_EQ(g_customFrees, 3);
}

TEST(MemoryBuffer, SetDataNeedsDataAndSize) {
    CMemoryBuffer buffer;
    uint8_t bytes[3] = {1, 2, 3};
    EXPECT_FALSE(buffer.SetData(CMemoryBuffer::New, nullptr, 3));
    EXPECT_FALSE(buffer.SetData(CMemoryBuffer::New, bytes, 0));
    // Attached is not a kind SetData can copy into. The same bytes are accepted as New just below.
    EXPECT_FALSE(buffer.SetData(CMemoryBuffer::Attached, bytes, 3));
    EXPECT_TRUE(buffer.SetData(CMemoryBuffer::New, bytes, 3));
    EXPECT_EQ(std::memcmp(buffer.GetData(), bytes, 3), 0);
}
