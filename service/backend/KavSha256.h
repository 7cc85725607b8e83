// SHA-256 (FIPS 180-4) of the delta codec: incremental, with a block function
// that uses the processor's SHA instructions where it has them and a portable
// one beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// Compresses `blocks` 64-byte blocks into the eight state words.
using KavSha256Blocks = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

struct KavSha256 {
    uint32_t state[8];
    uint64_t totalBytes;
    uint8_t block[64];
    uint32_t blockBytes;
    KavSha256Blocks blocks;
};

constexpr size_t KAV_SHA256_BYTES = 32;

// The portable block function, and the one with SHA instructions (null when the
// processor has none).
KavSha256Blocks KavSha256_portable_blocks();
KavSha256Blocks KavSha256_hardware_blocks();

// Starts a context with the fastest block function this processor offers.
void KavSha256_init(KavSha256* ctx);
// Starts a context with the given block function.
void KavSha256_init_with(KavSha256* ctx, KavSha256Blocks blocks);
void KavSha256_update(KavSha256* ctx, const uint8_t* data, size_t length);
// Writes the 32-byte digest; the context must be started again before reuse.
void KavSha256_final(KavSha256* ctx, uint8_t digest[KAV_SHA256_BYTES]);
// One-shot digest with the fastest block function.
void KavSha256_digest(const uint8_t* data, size_t length, uint8_t digest[KAV_SHA256_BYTES]);

// The most messages KavSha256_digest_lanes takes at once.
constexpr size_t KAV_SHA256_LANES = 3;
// The digests of count messages (at most KAV_SHA256_LANES). With SHA
// instructions the messages' common whole blocks run side by side, which is
// faster than one after the other: one message keeps the instructions waiting
// for their own results.
void KavSha256_digest_lanes(const uint8_t* const data[], const size_t lengths[], size_t count,
                            uint8_t digests[][KAV_SHA256_BYTES]);
