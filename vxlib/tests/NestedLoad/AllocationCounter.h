// Counts the bytes the whole process holds from malloc and its relatives
// (new, calloc, realloc, the aligned forms), in every library, so that a test
// can weigh what an operation allocated against the size of its input.
#pragma once

#include <cstdint>

namespace vxtest {

struct AllocationFigures {
    // The most bytes held at once since the start, beyond those held at the start.
    int64_t peakBytes = 0;
    // Every byte handed out since the start.
    int64_t allocatedBytes = 0;
};

class AllocationWatch {
public:
    AllocationWatch();
    AllocationFigures Figures() const;

private:
    int64_t m_liveAtStart;
    int64_t m_totalAtStart;
};

}  // namespace vxtest
