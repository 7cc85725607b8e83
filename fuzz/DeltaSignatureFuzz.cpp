// The delta codec's signature reader, as a signature from the back end reaches
// it: the input is the signature, read in pieces whose size the first byte
// chooses. A signature that parses then serves a delta of the input itself;
// the delta must be well formed and, patched over an old file of zeros of any
// length, give exactly as many bytes as the input holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/backend/KavFingerprint.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t maxRead;
};

int64_t Read(void* stream, uint8_t* buffer, size_t length) {
    auto* input = static_cast<Input*>(stream);
    const size_t n = std::min({length, input->maxRead, input->size - input->position});
    std::memcpy(buffer, input->data + input->position, n);
    input->position += n;
    return int64_t(n);
}

int64_t ReadZeros(void*, uint64_t, uint8_t* buffer, size_t length) {
    std::memset(buffer, 0, length);
    return int64_t(length);
}

int64_t Append(void* stream, const uint8_t* header, size_t headerLength, const uint8_t* data,
               size_t dataLength) {
    auto* out = static_cast<std::vector<uint8_t>*>(stream);
    out->insert(out->end(), header, header + headerLength);
    out->insert(out->end(), data, data + dataLength);
    return int64_t(headerLength + dataLength);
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
    Input input{data + 1, size - 1, 0, size_t(1) + data[0] % 64};
    KavFingerprint signature;
    const uint64_t read = KavFingerprint_read_signature(&signature, &Read, &input);
    if (read == 0) {
        return 0;
    }
    Check(read <= input.size);
    Check(signature.window >= KAV_MIN_WINDOW && signature.window <= KAV_MAX_WINDOW);
    if (signature.mode != 1 && signature.mode != 2) {
        return 0;
    }

    std::vector<uint8_t> buffer(1 + data[0] % 97), delta;
    Input file{data, size, 0, SIZE_MAX};
    Check(KavFingerprint_delta(&signature, buffer.data(), buffer.size(), &Read, &file, &Append,
                               &delta, nullptr, nullptr) == KAV_OK);
    // Every copy reads from an endless old file of zeros, so the patch must
    // succeed and rebuild exactly the input's length.
    std::vector<uint8_t> deltaBuffer(7), oldBuffer(4096);
    Input deltaInput{delta.data(), delta.size(), 0, SIZE_MAX};
    uint64_t written = 0;
    Check(KavFingerprint_patch(deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(),
                               oldBuffer.size(), &Count, &written, &ReadZeros, nullptr, &Read,
                               &deltaInput, nullptr, nullptr) == KAV_OK);
    Check(written == size);
    return 0;
}
