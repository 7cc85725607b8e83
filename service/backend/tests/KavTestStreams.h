// Memory streams for the codec's callbacks, and the codec's operations over
// byte vectors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "service/backend/KavFingerprint.h"

namespace kavtest {

using Bytes = std::vector<uint8_t>;

struct MemoryInput {
    const Bytes* bytes;
    size_t position = 0;
    size_t maxRead = SIZE_MAX;  // hands out short reads to exercise the callers
};

inline int64_t ReadMemory(void* stream, uint8_t* buffer, size_t length) {
    auto* input = static_cast<MemoryInput*>(stream);
    const size_t n = std::min({length, input->maxRead, input->bytes->size() - input->position});
    if (n == 0) {
        return 0;
    }
    std::memcpy(buffer, input->bytes->data() + input->position, n);
    input->position += n;
    return int64_t(n);
}

// Reads strictly inside the bytes, as a file does: 0 at or past the end.
inline int64_t ReadMemoryAt(void* stream, uint64_t offset, uint8_t* buffer, size_t length) {
    auto* input = static_cast<MemoryInput*>(stream);
    if (offset >= input->bytes->size()) {
        return 0;
    }
    const size_t n = std::min({length, input->maxRead, size_t(input->bytes->size() - offset)});
    std::memcpy(buffer, input->bytes->data() + offset, n);
    return int64_t(n);
}

inline int64_t WriteMemory(void* stream, const uint8_t* header, size_t headerLength,
                           const uint8_t* data, size_t dataLength) {
    auto* output = static_cast<Bytes*>(stream);
    output->insert(output->end(), header, header + headerLength);
    output->insert(output->end(), data, data + dataLength);
    return int64_t(headerLength + dataLength);
}

// A patch's copy: old bytes appended to the output without a buffer of the
// codec, as files copy them.
inline int64_t CopyMemory(void* oldStream, uint64_t offset, size_t length, void* output) {
    auto* input = static_cast<MemoryInput*>(oldStream);
    if (offset >= input->bytes->size()) {
        return 0;
    }
    const size_t n = std::min({length, input->maxRead, size_t(input->bytes->size() - offset)});
    auto* out = static_cast<Bytes*>(output);
    out->insert(out->end(), input->bytes->begin() + ptrdiff_t(offset),
                input->bytes->begin() + ptrdiff_t(offset + n));
    return int64_t(n);
}

// Streams between which no copy can be made: the patch reads and writes.
inline int64_t CopyUnsupported(void*, uint64_t, size_t, void*) {
    return KAV_COPY_UNSUPPORTED;
}

inline Bytes Signature(const Bytes& file, size_t bufferSize = 204800) {
    Bytes buffer(bufferSize), signature;
    MemoryInput input{&file};
    const int64_t result =
        KavFingerprint_signature(buffer.data(), buffer.size(), &ReadMemory, &input, &WriteMemory,
                                 &signature, nullptr, nullptr);
    return result == KAV_OK ? signature : Bytes{};
}

// The delta of a new file against a signature; empty when either fails.
inline Bytes Delta(const Bytes& signature, const Bytes& file, size_t bufferSize = 2048) {
    KavFingerprint state;
    MemoryInput signatureInput{&signature};
    if (KavFingerprint_read_signature(&state, &ReadMemory, &signatureInput, UINT64_MAX) <= 0) {
        return {};
    }
    Bytes buffer(bufferSize), delta;
    MemoryInput input{&file};
    const int64_t result =
        KavFingerprint_delta(&state, buffer.data(), buffer.size(), &ReadMemory, &input,
                             &WriteMemory, &delta, UINT64_MAX, nullptr, nullptr);
    return result == KAV_OK ? delta : Bytes{};
}

inline int64_t Patch(const Bytes& old, const Bytes& delta, Bytes* out,
                     size_t deltaBufferSize = 4096, size_t oldBufferSize = 4096,
                     size_t maxRead = SIZE_MAX, KavCopyFn copy = nullptr) {
    Bytes deltaBuffer(deltaBufferSize), oldBuffer(oldBufferSize);
    MemoryInput oldInput{&old, 0, maxRead};
    MemoryInput deltaInput{&delta, 0, maxRead};
    return KavFingerprint_patch(deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(),
                                oldBuffer.size(), &WriteMemory, out, &ReadMemoryAt, &oldInput,
                                &ReadMemory, &deltaInput, nullptr, nullptr, copy);
}

inline Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes) {
        b = uint8_t(random());
    }
    return bytes;
}

// How a patch checks literals, for the life of the object: on its own thread
// only, shared with the helper thread, or on the helper thread only.
class CLiteralChecks {
public:
    enum Mode { kOwnThread, kShared, kSecondThread };
    explicit CLiteralChecks(Mode mode)
        : m_saved(
              kavfingerprint::testing::SetThreadedCheckBytes(mode == kOwnThread ? SIZE_MAX : 0)) {
        kavfingerprint::testing::LeaveChecksToThread(mode == kSecondThread);
    }
    ~CLiteralChecks() {
        kavfingerprint::testing::SetThreadedCheckBytes(m_saved);
        kavfingerprint::testing::LeaveChecksToThread(false);
    }

private:
    size_t m_saved;
};

}  // namespace kavtest
