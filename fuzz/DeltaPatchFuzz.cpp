// The delta codec's patch, as a delta from the back end reaches it. The first
// byte chooses the buffer and read sizes, the next two the old file's length;
// the old file follows and the rest is the delta. The patch must never read or
// write out of bounds and must never write more than its records allow. The
// same split also makes a round trip: the rest, as a new file, through a
// signature of the old file, a delta and a patch, must come back unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/backend/KavFingerprint.h"
#include "service/backend/tests/KavTestStreams.h"

namespace {

using kavtest::Bytes;
using kavtest::MemoryInput;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Counter {
    uint64_t written;
    uint64_t limit;
};

int64_t Count(void* stream, const uint8_t*, size_t headerLength, const uint8_t*,
              size_t dataLength) {
    auto* counter = static_cast<Counter*>(stream);
    counter->written += headerLength + dataLength;
    Check(counter->written <= counter->limit);
    return int64_t(headerLength + dataLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint8_t choice = data[0];
    const size_t oldLength = std::min<size_t>(size - 3, data[1] | (data[2] << 8));
    const Bytes old(data + 3, data + 3 + oldLength);
    const Bytes delta(data + 3 + oldLength, data + size);

    // Each literal byte comes from the delta, and each copy record (13 bytes)
    // adds at most the whole old file.
    Counter counter{0, delta.size() + (delta.size() / 13 + 1) * old.size()};
    Bytes deltaBuffer(1 + choice % 13), oldBuffer(1 + (choice >> 4) % 11);
    MemoryInput oldInput{&old, 0, size_t(1) + choice % 7};
    MemoryInput deltaInput{&delta, 0, size_t(1) + choice % 5};
    const int64_t result =
        KavFingerprint_patch(deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(),
                             oldBuffer.size(), &Count, &counter, &kavtest::ReadMemoryAt, &oldInput,
                             &kavtest::ReadMemory, &deltaInput, nullptr, nullptr);
    // Success, or a format error inside the delta (at most one past its end).
    Check(result == KAV_OK || (result > 0 && uint64_t(result) <= delta.size() + 1));

    const Bytes signature = kavtest::Signature(old);
    Check(!signature.empty());
    const Bytes roundDelta = kavtest::Delta(signature, delta, 1 + choice);
    Check(!roundDelta.empty());
    Bytes rebuilt;
    Check(kavtest::Patch(old, roundDelta, &rebuilt, deltaBuffer.size(), oldBuffer.size()) ==
          KAV_OK);
    Check(rebuilt == delta);
    return 0;
}
