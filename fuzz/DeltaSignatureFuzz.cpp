// The delta codec's signature reader, as a signature from the back end reaches
// it: the input is the signature, read in pieces whose size the first byte
// chooses. A signature that parses then serves a delta of the input itself;
// the delta must be well formed and, patched over an old file of zeros of any
// length, give exactly as many bytes as the input holds. With the first
// byte's top bit set, the entries and the delta are bounded as a caller bounds
// them: a signature past its bound is refused, and a delta never grows past its.
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

int64_t ReadZeros(void*, uint64_t, uint8_t* buffer, size_t length) {
    std::memset(buffer, 0, length);
    return int64_t(length);
}

int64_t Count(void* stream, const uint8_t*, size_t headerLength, const uint8_t*,
              size_t dataLength) {
    *static_cast<uint64_t*>(stream) += headerLength + dataLength;
    return int64_t(headerLength + dataLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const Bytes file(data, data + size);
    const Bytes signatureBytes(data + 1, data + size);
    MemoryInput input{&signatureBytes, 0, size_t(1) + data[0] % 64};
    // The caller's bounds, as the back-end client sets them, or none.
    const bool bounded = (data[0] & 0x80) != 0;
    const uint64_t maxEntries = bounded ? size / 88 : UINT64_MAX;
    const uint64_t maxDeltaBytes = bounded ? size : UINT64_MAX;
    KavFingerprint signature;
    const int64_t read =
        KavFingerprint_read_signature(&signature, &kavtest::ReadMemory, &input, maxEntries);
    if (read == KAV_TOO_MANY_ENTRIES) {
        Check(signatureBytes.size() >= 15 + 44 * (maxEntries + 1));
        return 0;
    }
    if (read <= 0) {
        return 0;
    }
    Check(uint64_t(read) <= signatureBytes.size());
    Check(signature.window >= KAV_MIN_WINDOW && signature.window <= KAV_MAX_WINDOW);
    if (signature.mode != 1 && signature.mode != 2) {
        return 0;
    }

    Bytes buffer(1 + data[0] % 97), delta;
    MemoryInput fileInput{&file};
    const int64_t result = KavFingerprint_delta(
        &signature, buffer.data(), buffer.size(), &kavtest::ReadMemory, &fileInput,
        &kavtest::WriteMemory, &delta, maxDeltaBytes, nullptr, nullptr);
    Check(delta.size() <= maxDeltaBytes);
    if (result == KAV_DELTA_TOO_LARGE) {
        Check(bounded);
        return 0;
    }
    Check(result == KAV_OK);
    // Every copy reads from an endless old file of zeros, so the patch must
    // succeed and rebuild exactly the input's length.
    Bytes deltaBuffer(7), oldBuffer(4096);
    MemoryInput deltaInput{&delta};
    uint64_t written = 0;
    Check(KavFingerprint_patch(deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(),
                               oldBuffer.size(), &Count, &written, &ReadZeros, nullptr,
                               &kavtest::ReadMemory, &deltaInput, nullptr, nullptr) == KAV_OK);
    Check(written == size);
    return 0;
}
