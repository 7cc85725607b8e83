// Faults the tests make on purpose, on the calling thread only:
// one failing allocation, so that each allocation of a helper can be shown to
// end in the helper's failure value, and failing host calls, so that the last
// steps of a save (write, flush, truncate, rename) can be made to fail.
#pragma once

#include <cstddef>

namespace faults {

// While alive, the allocation number `index` (from 0) that this thread makes
// through operator new fails, once: the throwing form throws std::bad_alloc,
// the nothrow form answers null.
class CFailingAllocation {
public:
    explicit CFailingAllocation(size_t index);
    ~CFailingAllocation();
    CFailingAllocation(const CFailingAllocation&) = delete;
    CFailingAllocation& operator=(const CFailingAllocation&) = delete;
    // Whether the failing allocation was reached.
    bool Reached() const;
};

// While alive, every allocation this thread makes through operator new fails.
class CFailingAllocations {
public:
    CFailingAllocations();
    ~CFailingAllocations();
    CFailingAllocations(const CFailingAllocations&) = delete;
    CFailingAllocations& operator=(const CFailingAllocations&) = delete;
};

// Runs operation once for each allocation it makes, failing that one, and
// hands each result to check (outside the failing scope) with the index;
// stops when a run no longer reaches the failing allocation. operation must
// not throw: an escaping exception fails the test.
template <class Operation, class Check>
void ForEachFailedAllocation(Operation&& operation, Check&& check) {
    for (size_t index = 0;; ++index) {
        bool reached = false;
        auto result = [&] {
            CFailingAllocation failing(index);
            auto value = operation();
            reached = failing.Reached();
            return value;
        }();
        if (!reached) {
            return;
        }
        check(result, index);
    }
}

// Host calls that can be made to fail.
enum class HostCall { Rename, Fsync, Ftruncate, Write };

// While alive, every call of `call` on this thread fails with errnoValue.
class CFailingHostCall {
public:
    CFailingHostCall(HostCall call, int errnoValue);
    ~CFailingHostCall();
    CFailingHostCall(const CFailingHostCall&) = delete;
    CFailingHostCall& operator=(const CFailingHostCall&) = delete;

private:
    HostCall m_call;
};

}  // namespace faults
