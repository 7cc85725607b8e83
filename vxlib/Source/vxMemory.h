// An owned or attached block of bytes with a chosen allocator; resizing keeps
// the contents.
#pragma once

#include <cstdint>

#include "platform/types/WinTypes.h"

namespace vxLib {

class CMemoryBuffer {
public:
    enum AllocType : uint32_t {
        None = 0,
        Attached = 1,
        New = 2,
        ProcessHeap = 3,
        Virtual = 4,
        Inline = 5,
        Custom = 6
    };
    using AllocateFunction = void* (*)(SIZE_T size);
    using FreeFunction = void (*)(void* data);
    static constexpr DWORD kInlineSize = 128;

    CMemoryBuffer();
    CMemoryBuffer(const CMemoryBuffer& other);
    CMemoryBuffer& operator=(const CMemoryBuffer& other);
    virtual ~CMemoryBuffer();

    void Free();
    void Clear() { Free(); }
    bool Attach(void* data, DWORD size);
    // The caller owns the block (array release of the general heap for New and
    // Inline blocks; an Inline block is handed out as a heap copy).
    void* Detach();
    void* GetData() { return m_data; }
    const void* GetData() const { return m_data; }
    DWORD GetSize() const { return m_size; }
    AllocType GetAllocType() const { return m_kind; }
    bool SetAllocator(AllocateFunction allocate, FreeFunction free);
    void* AllocateNew(DWORD size);
    void* AllocateHeap(DWORD size);
    void* AllocateVirtual(DWORD size);
    void* AllocateCustom(DWORD size);
    void* AllocateInline(DWORD size);
    void* Allocate(AllocType kind, DWORD size);
    bool CopyFrom(const CMemoryBuffer& other);
    bool SetData(AllocType kind, const void* data, DWORD size);
    void TakeFrom(CMemoryBuffer& other);
    void* Resize(DWORD size);
    bool operator==(const CMemoryBuffer& other) const;
    bool operator!=(const CMemoryBuffer& other) const { return !(*this == other); }

    static DWORD PageSize();

protected:
    virtual void OnAllocated(void* data, DWORD size);
    virtual void OnFreeing(void* data, DWORD size);

private:
    // Gives the block back the way it was allocated; nothing is reset.
    void ReleaseBlock();
    void* AllocateHeapBlock(DWORD size);
    void* ResizeInline(DWORD size);
    void* ResizeProcessHeap(DWORD size);
    void* ResizeByCopy(DWORD size);

    AllocType m_kind = None;
    DWORD m_size = 0;
    void* m_data = nullptr;
    alignas(16) uint8_t m_inline[kInlineSize];
    AllocateFunction m_allocate = nullptr;
    FreeFunction m_free = nullptr;
};

namespace testing {
// Makes the next `count` general-heap and process-heap allocations of the
// buffers fail, so that tests can reach the failure paths.
void FailBufferAllocations(int count);
}  // namespace testing

}  // namespace vxLib
