/*
 * Replaces malloc and its relatives for the process with wrappers that forward to glibc's
 * allocator and track the bytes live, their peak and the total handed out. They call the __libc_
 * names, since calling malloc from its own replacement would recurse. Sizes are read from the
 * block, not the request, so that a block's gain and loss match. A watch notes the counters when
 * it is made and reports the difference.
 */
#include "AllocationCounter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_total{0};

void Gained(void* block) {
    if (!block) {
        return;
    }
    const auto bytes = int64_t(malloc_usable_size(block));
    g_total.fetch_add(bytes, std::memory_order_relaxed);
    const int64_t live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads the peak, so the loop ends once this thread has stored its value
    // or another has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void Lost(void* block) {
    if (block) {
        g_live.fetch_sub(int64_t(malloc_usable_size(block)), std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    Gained(block);
    return block;
}

void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    Gained(block);
    return block;
}

void* realloc(void* block, size_t size) {
    // Read before the call, because the old block may be gone afterwards.
    const auto before = block ? int64_t(malloc_usable_size(block)) : 0;
    void* moved = __libc_realloc(block, size);
    // A null result for a nonzero size means failure with the old block still held, so the figures
    // stay as they are.
    if (moved || size == 0) {
        g_live.fetch_sub(before, std::memory_order_relaxed);
        Gained(moved);
    }
    return moved;
}

void free(void* block) {
    // The size has to be read while the block is still valid.
    Lost(block);
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    Gained(block);
    return block;
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* block = memalign(alignment, size);
    if (!block) {
        return ENOMEM;
    }
    *out = block;
    return 0;
}

void* valloc(size_t size) {
    return memalign(4096, size);
}

void* pvalloc(size_t size) {
    return memalign(4096, (size + 4095) & ~size_t(4095));
}

}  // extern "C"

namespace vxtest {

AllocationWatch::AllocationWatch() : m_liveAtStart(g_live.load()), m_totalAtStart(g_total.load()) {
    // All watches share one peak, so making another restarts it for the earlier ones.
    g_peak.store(m_liveAtStart);
}

AllocationFigures AllocationWatch::Figures() const {
    return {g_peak.load() - m_liveAtStart, g_total.load() - m_totalAtStart};
}

}  // namespace vxtest
