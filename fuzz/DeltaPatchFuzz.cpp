// The delta codec's patch, as a delta from the back end reaches it. The first
// byte chooses the buffer and read sizes, the next two the old file's length;
// the old file follows and the rest is the delta. The patch must never read or
// write out of bounds and must never write more than its records allow. The
// same split also makes a round trip: the rest, as a new file, through a
// signature of the old file, a delta and a patch, must come back unchanged.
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

int64_t ReadAt(void* stream, uint64_t offset, uint8_t* buffer, size_t length) {
    auto* input = static_cast<Input*>(stream);
    if (offset >= input->size) {
        return 0;
    }
    const size_t n = std::min({length, input->maxRead, size_t(input->size - offset)});
    std::memcpy(buffer, input->data + offset, n);
    return int64_t(n);
}

int64_t Append(void* stream, const uint8_t* header, size_t headerLength, const uint8_t* data,
               size_t dataLength) {
    auto* out = static_cast<std::vector<uint8_t>*>(stream);
    out->insert(out->end(), header, header + headerLength);
    out->insert(out->end(), data, data + dataLength);
    return int64_t(headerLength + dataLength);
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
    const uint8_t* old = data + 3;
    const uint8_t* delta = old + oldLength;
    const size_t deltaLength = size - 3 - oldLength;

    // Each literal byte comes from the delta, and each copy record (13 bytes)
    // adds at most the whole old file.
    Counter counter{0, deltaLength + (deltaLength / 13 + 1) * oldLength};
    std::vector<uint8_t> deltaBuffer(1 + choice % 13), oldBuffer(1 + (choice >> 4) % 11);
    Input oldInput{old, oldLength, 0, size_t(1) + choice % 7};
    Input deltaInput{delta, deltaLength, 0, size_t(1) + choice % 5};
    const int64_t result = KavFingerprint_patch(
        deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(), oldBuffer.size(), &Count,
        &counter, &ReadAt, &oldInput, &Read, &deltaInput, nullptr, nullptr);
    // Success, or a format error inside the delta (at most one past its end).
    Check(result == KAV_OK || (result > 0 && uint64_t(result) <= deltaLength + 1));

    std::vector<uint8_t> buffer(204800), signature, roundDelta, rebuilt;
    Input oldFile{old, oldLength, 0, SIZE_MAX};
    Check(KavFingerprint_signature(buffer.data(), buffer.size(), &Read, &oldFile, &Append,
                                   &signature, nullptr, nullptr) == KAV_OK);
    KavFingerprint state;
    Input signatureInput{signature.data(), signature.size(), 0, SIZE_MAX};
    Check(KavFingerprint_read_signature(&state, &Read, &signatureInput) == signature.size());
    Input newFile{delta, deltaLength, 0, SIZE_MAX};
    Check(KavFingerprint_delta(&state, buffer.data(), 1 + choice, &Read, &newFile, &Append,
                               &roundDelta, nullptr, nullptr) == KAV_OK);
    Input roundInput{roundDelta.data(), roundDelta.size(), 0, SIZE_MAX};
    Input oldAgain{old, oldLength, 0, SIZE_MAX};
    Check(KavFingerprint_patch(deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(),
                               oldBuffer.size(), &Append, &rebuilt, &ReadAt, &oldAgain, &Read,
                               &roundInput, nullptr, nullptr) == KAV_OK);
    Check(rebuilt.size() == deltaLength && std::equal(rebuilt.begin(), rebuilt.end(), delta));
    return 0;
}
