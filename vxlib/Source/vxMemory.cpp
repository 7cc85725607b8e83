/*
 * Holds one block of memory that can come from several sources, and releases it in the way that
 * fits its source. The kind, pointer and size describe the block together and change together; the
 * kind decides how ReleaseBlock gives it back. Allocating by any kind first frees the old block,
 * while Resize keeps the old contents and, if it fails, the old block too. Small sizes may land in
 * a store inside the object, so a pointer to the data can die with the buffer. OnAllocated and
 * OnFreeing let a derived class follow blocks as they come and go.
 */
#include "vxlib/Source/vxMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxMemory";
constexpr const char* kUnit = "vxMemory";

// How many of the coming allocations are to fail; set by FailBufferAllocations and used up by
// ShouldFail.
std::atomic<int> g_failAllocations{0};

bool ShouldFail() {
    int left = g_failAllocations.load();
    // A failed exchange reloads left, so the loop retries with the current count. Threads racing
    // for the last failure cannot take the counter below 0.
    while (left > 0) {
        if (g_failAllocations.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

uint8_t* NewArray(DWORD size) {
    if (ShouldFail()) {
        return nullptr;
    }
    return new (std::nothrow) uint8_t[size];
}

// A block for the heap kinds; a failure is traced as an allocation failure.
uint8_t* NewBlock(DWORD size) {
    uint8_t* block = NewArray(size);
    if (!block) {
        CErrorInfo error;
        error.RecordBadAlloc("bad allocation", kSource, __LINE__);
    }
    return block;
}

DWORD RoundToPages(DWORD size) {
    DWORD page = CMemoryBuffer::PageSize();
    // The sum is done in 64 bits so that it cannot wrap. With pages of 4096, 5000 becomes 8192,
    // while 0xFFFFF001 would need 0x100000000 and gives 0, as does a size of 0.
    uint64_t rounded = (uint64_t(size) + page - 1) / page * page;
    return rounded > 0xFFFFFFFFu ? 0 : DWORD(rounded);
}
}  // namespace

namespace testing {
void FailBufferAllocations(int count) {
    g_failAllocations.store(count);
}
}  // namespace testing

DWORD CMemoryBuffer::PageSize() {
    static const DWORD page = DWORD(sysconf(_SC_PAGESIZE));
    return page;
}

CMemoryBuffer::CMemoryBuffer() = default;

CMemoryBuffer::CMemoryBuffer(const CMemoryBuffer& other) {
    // A failed copy leaves an empty buffer; a constructor has no result to report it with, so the
    // caller has to look at the buffer.
    if (!CopyFrom(other)) {
        VX_TRACE_ERROR(kUnit, "copy construction failed");
    }
}

CMemoryBuffer& CMemoryBuffer::operator=(const CMemoryBuffer& other) {
    if (this != &other && !CopyFrom(other)) {
        VX_TRACE_ERROR(kUnit, "assignment failed");
    }
    return *this;
}

CMemoryBuffer::~CMemoryBuffer() {
    // OnFreeing is not called from here: a derived class is already gone.
    ReleaseBlock();
}

void CMemoryBuffer::OnAllocated(void*, DWORD) {}
void CMemoryBuffer::OnFreeing(void*, DWORD) {}

// Gives the memory back but leaves the fields alone, so callers must reset or overwrite them.
// Attached, inline and empty buffers own no separate block and fall to the default.
void CMemoryBuffer::ReleaseBlock() {
    switch (m_kind) {
        case New:
            delete[] static_cast<uint8_t*>(m_data);
            break;
        case ProcessHeap:
            std::free(m_data);
            break;
        case Virtual:
            munmap(m_data, m_size);
            break;
        case Custom:
            if (m_free) {
                m_free(m_data);
            }
            break;
        default:
            break;
    }
}

void CMemoryBuffer::Free() {
    // The hook must run while the block is still readable. It is also called for an empty buffer,
    // with a null pointer and size 0; attached memory is not announced, as it belongs to someone
    // else.
    if (m_kind != Attached) {
        OnFreeing(m_data, m_size);
    }
    ReleaseBlock();
    m_kind = None;
    m_data = nullptr;
    m_size = 0;
}

// The buffer borrows the memory: it is neither copied nor released here, so it must stay valid
// while attached.
bool CMemoryBuffer::Attach(void* data, DWORD size) {
    Free();
    m_kind = Attached;
    m_data = data;
    m_size = size;
    return true;
}

// The caller takes over the block and must release it as its kind requires, so the kind has to be
// read before the call. An inline block comes back as a new[] copy, and an empty one as null. If
// the copy fails, null is returned and the buffer keeps its contents.
void* CMemoryBuffer::Detach() {
    void* data = m_data;
    if (m_kind == Inline) {
        // Never hand out a pointer into this object: it dies with the buffer.
        uint8_t* copy = m_size ? NewArray(m_size) : nullptr;
        if (m_size && !copy) {
            VX_TRACE_ERROR(kUnit, "Detach: no memory for the copy of the inline block");
            return nullptr;
        }
        if (copy) {
            std::memcpy(copy, m_inline, m_size);
        }
        data = copy;
    }
    m_kind = None;
    m_data = nullptr;
    m_size = 0;
    return data;
}

bool CMemoryBuffer::SetAllocator(AllocateFunction allocate, FreeFunction free) {
    if (!allocate || !free) {
        VX_TRACE_ERROR(kUnit, "SetAllocator: both functions are required");
        return false;
    }
    // A held custom block must go back through the free function set along with its allocator, so
    // the pair cannot be changed now.
    if (m_kind == Custom) {
        VX_TRACE_ERROR(kUnit, "SetAllocator: the buffer holds memory of the current allocator");
        return false;
    }
    m_allocate = allocate;
    m_free = free;
    return true;
}

void* CMemoryBuffer::AllocateNew(DWORD size) {
    Free();
    // Small requests get the kind Inline, not New, so the kind asked for is not always the kind
    // held.
    if (size <= kInlineSize) {
        // The inline store is cleared so that no stale bytes reach a store.
        std::memset(m_inline, 0, size);
        m_kind = Inline;
        m_data = m_inline;
        m_size = size;
        return m_data;
    }
    uint8_t* block = NewBlock(size);
    if (!block) {
        return nullptr;
    }
    std::memset(block, 0, size);
    m_kind = New;
    m_data = block;
    m_size = size;
    OnAllocated(m_data, m_size);
    return m_data;
}

void* CMemoryBuffer::AllocateHeapBlock(DWORD size) {
    if (ShouldFail()) {
        return nullptr;
    }
    return std::calloc(1, size);
}

void* CMemoryBuffer::AllocateHeap(DWORD size) {
    Free();
    if (size <= kInlineSize) {
        return AllocateNew(size);
    }
    void* block = AllocateHeapBlock(size);
    if (!block) {
        VX_TRACE_ERROR(kUnit, "AllocateHeap failed");
        return nullptr;
    }
    m_kind = ProcessHeap;
    m_data = block;
    // The heap may give more than was asked for, and the full usable size becomes the buffer's
    // size. Callers must not expect it to equal the request.
    m_size = DWORD(malloc_usable_size(block));
    OnAllocated(m_data, m_size);
    return m_data;
}

void* CMemoryBuffer::AllocateVirtual(DWORD size) {
    Free();
    // The rounded size is kept in m_size because munmap later needs the length of the whole
    // mapping. Anonymous pages arrive zeroed, so no memset follows.
    DWORD rounded = RoundToPages(size);
    if (rounded == 0) {
        VX_TRACE_ERROR(kUnit, "AllocateVirtual: bad size");
        return nullptr;
    }
    void* block =
        mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        VX_TRACE_ERROR(kUnit, "AllocateVirtual failed");
        return nullptr;
    }
    m_kind = Virtual;
    m_data = block;
    m_size = rounded;
    OnAllocated(m_data, m_size);
    return m_data;
}

void* CMemoryBuffer::AllocateCustom(DWORD size) {
    Free();
    if (!m_allocate) {
        VX_TRACE_ERROR(kUnit, "AllocateCustom: no allocator set");
        return nullptr;
    }
    void* block = m_allocate(size);
    if (!block) {
        VX_TRACE_ERROR(kUnit, "AllocateCustom: the allocator gave nothing");
        return nullptr;
    }
    // A caller's allocator need not clear its memory, so it is done here to match the other kinds.
    std::memset(block, 0, size);
    m_kind = Custom;
    m_data = block;
    m_size = size;
    OnAllocated(m_data, m_size);
    return m_data;
}

void* CMemoryBuffer::AllocateInline(DWORD size) {
    // This test comes before Free because AllocateNew frees the old block itself.
    if (size > kInlineSize) {
        return AllocateNew(size);
    }
    Free();
    std::memset(m_inline, 0, size);
    m_kind = Inline;
    m_data = m_inline;
    m_size = size;
    OnAllocated(m_data, m_size);
    return m_data;
}

void* CMemoryBuffer::Allocate(AllocType kind, DWORD size) {
    switch (kind) {
        case New:
            return AllocateNew(size);
        case ProcessHeap:
            return AllocateHeap(size);
        case Virtual:
            return AllocateVirtual(size);
        case Inline:
            return AllocateInline(size);
        case Custom:
            return AllocateCustom(size);
        // An empty or attached kind also ends here. Nothing has been freed yet, so the present
        // block stays.
        default:
            VX_TRACE_ERROR(kUnit, "Allocate: unknown kind");
            return nullptr;
    }
}

bool CMemoryBuffer::CopyFrom(const CMemoryBuffer& other) {
    if (this == &other) {
        return true;
    }
    // The old block must go before the functions are replaced, since a custom block needs its own
    // free function. The new pair must be in place before Allocate, which needs it for the custom
    // kind.
    Free();
    m_allocate = other.m_allocate;
    m_free = other.m_free;
    if (!other.m_data) {
        return true;
    }
    // An attached block has no allocation of its own kind, so copying such a buffer gives false
    // and leaves this one empty.
    if (!Allocate(other.m_kind, other.m_size)) {
        return false;
    }
    std::memcpy(m_data, other.m_data, other.m_size);
    return true;
}

bool CMemoryBuffer::SetData(AllocType kind, const void* data, DWORD size) {
    if (!data || size == 0) {
        VX_TRACE_ERROR(kUnit, "SetData: data and a size are required");
        return false;
    }
    // The old block is gone before the copy, so data must not point into this buffer.
    Free();
    if (!Allocate(kind, size)) {
        return false;
    }
    // Copies the given size, not m_size, which can be larger for heap and virtual blocks.
    std::memcpy(m_data, data, size);
    return true;
}

void CMemoryBuffer::TakeFrom(CMemoryBuffer& other) {
    if (this == &other) {
        return;
    }
    // Owned heap blocks are never smaller than the inline store, so every
    // block but an inline or empty one changes hands as it is.
    bool movable = other.m_kind != Inline && other.m_kind != None;
    if (movable) {
        // Frees with this buffer's own free function; the other's pair is taken over only further
        // down.
        Free();
        m_kind = other.m_kind;
        m_data = other.m_data;
        m_size = other.m_size;
    } else {
        // Inline bytes live inside the other object, so they are copied instead of passing on a
        // pointer.
        if (AllocateInline(other.m_size)) {
            std::memcpy(m_data, other.m_data, other.m_size);
        }
    }
    m_allocate = other.m_allocate;
    m_free = other.m_free;
    // The other buffer is emptied without a release, or the block would be freed twice.
    other.m_kind = None;
    other.m_data = nullptr;
    other.m_size = 0;
}

void* CMemoryBuffer::Resize(DWORD size) {
    if (!m_data) {
        VX_TRACE_ERROR(kUnit, "Resize: empty buffer");
        return nullptr;
    }
    if (size == m_size) {
        return m_data;
    }
    switch (m_kind) {
        case ProcessHeap:
            return ResizeProcessHeap(size);
        case Virtual: {
            DWORD page = PageSize();
            uint64_t roundedDown = uint64_t(size) / page * page;
            uint64_t roundedUp = (uint64_t(size) + page - 1) / page * page;
            // The block stays when the new size needs the same number of pages. With pages of 4096
            // and a block of 8192, a size of 5000 keeps it, but 4096 and 8193 both lead to a copy.
            // m_size does not change when the block is kept.
            if (size != 0 && roundedDown < m_size && roundedUp >= m_size) {
                return m_data;
            }
            return ResizeByCopy(size);
        }
        case New:
        case Custom:
            return ResizeByCopy(size);
        case Inline:
            return ResizeInline(size);
        default:
            VX_TRACE_ERROR(kUnit, "Resize: the buffer cannot be resized");
            return nullptr;
    }
}

void* CMemoryBuffer::ResizeProcessHeap(DWORD size) {
    if (size <= kInlineSize) {
        void* old = m_data;
        DWORD oldSize = m_size;
        // The bytes are saved first, then the hook sees the old block, and only then is it freed.
        std::memcpy(m_inline, old, size);
        OnFreeing(old, oldSize);
        std::free(old);
        m_kind = Inline;
        m_data = m_inline;
        m_size = size;
        return m_data;
    }
    if (ShouldFail()) {
        VX_TRACE_ERROR(kUnit, "Resize: no memory");
        return nullptr;
    }
    void* block = std::realloc(m_data, size);
    // A failed realloc leaves the old block valid, and the fields still describe it.
    if (!block) {
        VX_TRACE_ERROR(kUnit, "Resize: no memory");
        return nullptr;
    }
    DWORD oldSize = m_size;
    DWORD newSize = DWORD(malloc_usable_size(block));
    m_data = block;
    m_size = newSize;
    // realloc does not clear what it adds. The hook is told of the added part alone: growing from
    // 100 to 164 usable bytes clears and reports the last 64.
    if (newSize > oldSize) {
        std::memset(static_cast<uint8_t*>(block) + oldSize, 0, newSize - oldSize);
        OnAllocated(static_cast<uint8_t*>(block) + oldSize, newSize - oldSize);
    }
    return m_data;
}

// Builds the new block in a temporary buffer, so a failure up to that point leaves this one
// untouched. TakeFrom then frees the old block and takes the new one.
void* CMemoryBuffer::ResizeByCopy(DWORD size) {
    CMemoryBuffer temporary;
    if (m_kind == Custom && !temporary.SetAllocator(m_allocate, m_free)) {
        return nullptr;
    }
    if (!temporary.Allocate(m_kind == Virtual ? Virtual : m_kind, size)) {
        return nullptr;
    }
    // The temporary is a plain CMemoryBuffer whose hooks do nothing, so the new block is announced
    // through this object's hook.
    OnAllocated(temporary.m_data, temporary.m_size);
    // Growing copies the old size and leaves the cleared tail; shrinking copies the new size.
    std::memcpy(temporary.GetData(), m_data, size < m_size ? size : m_size);
    TakeFrom(temporary);
    return m_data;
}

void* CMemoryBuffer::ResizeInline(DWORD size) {
    if (size <= kInlineSize) {
        if (size > m_size) {
            // After an earlier shrink the store can still hold old bytes beyond m_size, so the
            // regained part is cleared.
            std::memset(m_inline + m_size, 0, size - m_size);
        }
        m_size = size;
        return m_data;
    }
    uint8_t* block = NewBlock(size);
    if (!block) {
        return nullptr;
    }
    // The inline store needs no release; its bytes move to the new block and the kind becomes New.
    // On the failure above, the inline contents are still in place.
    std::memcpy(block, m_inline, m_size);
    std::memset(block + m_size, 0, size - m_size);
    m_kind = New;
    m_data = block;
    m_size = size;
    OnAllocated(m_data, m_size);
    return m_data;
}

bool CMemoryBuffer::operator==(const CMemoryBuffer& other) const {
    // The kind is part of the comparison: equal bytes in an inline and a heap buffer do not match.
    // With size 0 the pointers may be null and are not compared.
    if (m_size != other.m_size || m_kind != other.m_kind) {
        return false;
    }
    return m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0;
}

}  // namespace vxLib
