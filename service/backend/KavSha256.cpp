/*
 * Computes SHA-256 digests, incrementally or for several messages at once. A context carries the
 * eight state words, the bytes of an unfilled block, the byte total and a pointer to the function
 * that compresses whole 64-byte blocks. That pointer is chosen once per process, SHA instructions
 * if the processor has them and plain C++ otherwise, and both give the same digest. A context must
 * be initialised, then updated any number of times, then finalised. The multi-message path runs
 * the blocks common to all messages in parallel, then hands each state to an ordinary context for
 * the rest.
 */
#include "service/backend/KavSha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// The 16-byte alignment is required: HardwareLanes reads these four at a time with _mm_load_si128,
// which faults on an unaligned address.
alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Builds the word byte by byte, so p needs no alignment and the host's byte order does not matter.
inline uint32_t LoadBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Compresses blocks consecutive 64-byte blocks into state; zero blocks leave it unchanged. All
// additions wrap modulo 2^32, as the algorithm requires, so the words must stay unsigned 32-bit.
void PortableBlocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (; blocks != 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBigEndian32(data + 4 * i);
        }
        // The first 16 words are the block itself; each later one mixes the words 16, 15, 7 and 2
        // places back. For example w[16] is made from w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
            const uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            // The order matters: each variable takes its neighbour's value before that neighbour
            // is overwritten, and e must be formed from d before d becomes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the state from before the 64 rounds chains this block to the ones before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)
// The SHA extensions keep the state as two registers, ABEF and CDGH; each
// sha256rnds2 runs two rounds and the message schedule advances four words per
// sha256msg1/sha256msg2 pair. HardwareLanes hashes Lanes messages side by side, one 64-byte block
// of each per step. A round waits for the one before it, so a single message leaves the SHA unit
// idle most of the time; the rounds of other messages fill it.
template <int Lanes>
__attribute__((target("sha,sse4.1,ssse3"))) void HardwareLanes(uint32_t (*states)[8],
                                                               const uint8_t* const* data,
                                                               size_t blocks) {
    // Reverses the bytes within each 32-bit word: message bytes 0, 1, 2, 3 land as 3, 2, 1, 0,
    // which turns the big-endian words into native ones.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[Lanes];
    __m128i cdgh[Lanes];
    const uint8_t* next[Lanes];
    for (int lane = 0; lane < Lanes; ++lane) {
        // Register names list words from the highest lane to the lowest, so loading a, b, c, d
        // from memory gives dcba. The shuffles, the byte align and the blend regroup the two
        // halves into ABEF and CDGH.
        const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[lane][0]));
        const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[lane][4]));
        const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
        abef[lane] = _mm_alignr_epi8(cdab, efgh, 8);
        cdgh[lane] = _mm_blend_epi16(efgh, cdab, 0xF0);
        next[lane] = data[lane];
    }
    for (; blocks != 0; --blocks) {
        __m128i abefSaved[Lanes];
        __m128i cdghSaved[Lanes];
        __m128i w[Lanes][4];
        for (int lane = 0; lane < Lanes; ++lane) {
            abefSaved[lane] = abef[lane];
            cdghSaved[lane] = cdgh[lane];
        }
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
#pragma GCC unroll 4
            for (int lane = 0; lane < Lanes; ++lane) {
                // The four vectors form a ring holding the last 16 schedule words. From group 4
                // on, the slot about to be overwritten still holds the words from 16 places back,
                // which the recurrence needs.
                __m128i& current = w[lane][group & 3];
                if (group < 4) {
                    current = _mm_shuffle_epi8(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(next[lane] + 16 * group)),
                        byteSwap);
                } else {
                    const __m128i& minus1 = w[lane][(group - 1) & 3];
                    const __m128i& minus2 = w[lane][(group - 2) & 3];
                    const __m128i& minus3 = w[lane][(group - 3) & 3];
                    // Same recurrence as in PortableBlocks, four words at a time. In group 4,
                    // current holds words 0 to 3, msg1 adds the sigma terms of words 1 to 4, the
                    // align picks words 9 to 12, and msg2 adds the sigma terms of words 14 to 17,
                    // deriving 16 and 17 itself.
                    current = _mm_sha256msg1_epu32(current, minus3);
                    current = _mm_add_epi32(current, _mm_alignr_epi8(minus1, minus2, 4));
                    current = _mm_sha256msg2_epu32(current, minus1);
                }
                __m128i message = _mm_add_epi32(
                    current,
                    _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * group])));
                // Two rounds yield a new ABEF, while the old ABEF serves as the new CDGH. The two
                // variables therefore swap roles here, and the second call swaps them back, so
                // after four rounds each name is right again.
                cdgh[lane] = _mm_sha256rnds2_epu32(cdgh[lane], abef[lane], message);
                // sha256rnds2 takes its two words from the low half, so the upper two are moved
                // down for the second pair of rounds.
                message = _mm_shuffle_epi32(message, 0x0E);
                abef[lane] = _mm_sha256rnds2_epu32(abef[lane], cdgh[lane], message);
            }
        }
        for (int lane = 0; lane < Lanes; ++lane) {
            abef[lane] = _mm_add_epi32(abef[lane], abefSaved[lane]);
            cdgh[lane] = _mm_add_epi32(cdgh[lane], cdghSaved[lane]);
            next[lane] += 64;
        }
    }
    for (int lane = 0; lane < Lanes; ++lane) {
        // Undoes the regrouping done on entry, so states again holds a to h in memory order.
        const __m128i feba = _mm_shuffle_epi32(abef[lane], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[lane], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[lane][0]),
                         _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[lane][4]),
                         _mm_alignr_epi8(dchg, feba, 8));
    }
}

// Adapts the one-lane kernel to the KavSha256Blocks signature: the state becomes an array of one
// state, and &data an array of one pointer.
void HardwareBlocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
    HardwareLanes<1>(reinterpret_cast<uint32_t(*)[8]>(state), &data, blocks);
}

// HardwareLanes is compiled for sha, sse4.1 and ssse3 whatever the build's baseline, so all three
// must be confirmed before it runs; otherwise it could hit an illegal instruction. A CPUID leaf
// the processor does not offer counts as no support.
bool ProcessorHasShaInstructions() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}
#endif

KavSha256Blocks FastestBlocks() {
    // A function-local static is initialised once, even when several threads arrive together.
    static const KavSha256Blocks fastest = [] {
        const KavSha256Blocks hardware = KavSha256_hardware_blocks();
        return hardware != nullptr ? hardware : &PortableBlocks;
    }();
    return fastest;
}

}  // namespace

KavSha256Blocks KavSha256_portable_blocks() {
    return &PortableBlocks;
}

// Returns null when the SHA instructions cannot be used, so a caller must test the result before
// passing it to KavSha256_init_with.
KavSha256Blocks KavSha256_hardware_blocks() {
#if defined(__x86_64__)
    static const bool available = ProcessorHasShaInstructions();
    return available ? &HardwareBlocks : nullptr;
#else
    return nullptr;
#endif
}

void KavSha256_init(KavSha256* ctx) {
    KavSha256_init_with(ctx, FastestBlocks());
}

void KavSha256_init_with(KavSha256* ctx, KavSha256Blocks blocks) {
    std::memcpy(ctx->state, kInitialState, sizeof(kInitialState));
    ctx->totalBytes = 0;
    ctx->blockBytes = 0;
    ctx->blocks = blocks;
}

// Between calls blockBytes stays in 0 to 63, as a full block is compressed at once. With 40 bytes
// held and 100 arriving, 24 complete the held block, 64 are compressed straight from data, and 12
// are kept.
void KavSha256_update(KavSha256* ctx, const uint8_t* data, size_t length) {
    // An empty update returns before memcpy, so data may be null here.
    if (length == 0) {
        return;
    }
    ctx->totalBytes += length;
    if (ctx->blockBytes != 0) {
        const size_t room = 64 - ctx->blockBytes;
        const size_t n = length < room ? length : room;
        std::memcpy(ctx->block + ctx->blockBytes, data, n);
        ctx->blockBytes += uint32_t(n);
        data += n;
        length -= n;
        if (ctx->blockBytes < 64) {
            return;
        }
        ctx->blocks(ctx->state, ctx->block, 1);
        ctx->blockBytes = 0;
    }
    // The held block is empty by now, so whole blocks can be compressed from the caller's memory
    // without a copy.
    const size_t whole = length / 64;
    if (whole != 0) {
        ctx->blocks(ctx->state, data, whole);
        data += whole * 64;
        length -= whole * 64;
    }
    if (length != 0) {
        std::memcpy(ctx->block, data, length);
        ctx->blockBytes = uint32_t(length);
    }
}

// Leaves the finished state in ctx, so it must be initialised again before hashing another
// message.
void KavSha256_final(KavSha256* ctx, uint8_t digest[KAV_SHA256_BYTES]) {
    const uint64_t bitLength = ctx->totalBytes * 8;
    // 72 bytes cover the longest case: with 56 bytes held, padBytes is 64 and the length takes 8
    // more. With 55 held, padBytes is 1, just the 0x80 byte.
    uint8_t padding[72] = {0x80};
    // Pad to 56 bytes modulo 64, then the 64-bit big-endian bit length.
    const size_t padBytes = ctx->blockBytes < 56 ? 56 - ctx->blockBytes : 120 - ctx->blockBytes;
    for (int i = 0; i < 8; ++i) {
        padding[padBytes + i] = uint8_t(bitLength >> (56 - 8 * i));
    }
    // The update counts the padding as message bytes, so the true total is put back afterwards.
    // The padding ends exactly on a block boundary, so the last block is compressed before the
    // digest is read.
    const uint64_t totalBytes = ctx->totalBytes;
    KavSha256_update(ctx, padding, padBytes + 8);
    ctx->totalBytes = totalBytes;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = uint8_t(ctx->state[i] >> 24);
        digest[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
        digest[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
        digest[4 * i + 3] = uint8_t(ctx->state[i]);
    }
}

void KavSha256_digest(const uint8_t* data, size_t length, uint8_t digest[KAV_SHA256_BYTES]) {
    KavSha256 ctx;
    KavSha256_init(&ctx);
    KavSha256_update(&ctx, data, length);
    KavSha256_final(&ctx, digest);
}

// Messages beyond KAV_SHA256_LANES are ignored and their digests left unwritten. Lengths may
// differ: 200, 130 and 64 bytes hold 3, 2 and 1 whole blocks, so one block each runs side by side
// and 136, 66 and 0 bytes remain.
void KavSha256_digest_lanes(const uint8_t* const data[], const size_t lengths[], size_t count,
                            uint8_t digests[][KAV_SHA256_BYTES]) {
    KavSha256 ctx[KAV_SHA256_LANES];
    count = count < KAV_SHA256_LANES ? count : KAV_SHA256_LANES;
    size_t common = SIZE_MAX;
    for (size_t lane = 0; lane < count; ++lane) {
        KavSha256_init(&ctx[lane]);
        common = lengths[lane] / 64 < common ? lengths[lane] / 64 : common;
    }
    // The whole blocks all messages have run side by side; the rest of each
    // goes on alone.
    size_t done = 0;
#if defined(__x86_64__)
    // Comparing the two pointers proves the SHA instructions are present: without them one is
    // PortableBlocks and the other null. A single message, or one shorter than 64 bytes in the
    // set, skips this path.
    if (count > 1 && common != 0 && FastestBlocks() == KavSha256_hardware_blocks()) {
        uint32_t states[KAV_SHA256_LANES][8];
        for (size_t lane = 0; lane < count; ++lane) {
            std::memcpy(states[lane], ctx[lane].state, sizeof(states[lane]));
        }
        if (count == 2) {
            HardwareLanes<2>(states, data, common);
        } else {
            // Any count above 2 lands here, so raising KAV_SHA256_LANES past 3 would need a
            // further case.
            HardwareLanes<3>(states, data, common);
        }
        done = common * 64;
        for (size_t lane = 0; lane < count; ++lane) {
            std::memcpy(ctx[lane].state, states[lane], sizeof(states[lane]));
            // Final derives the bit length from totalBytes, so the bytes hashed outside
            // KavSha256_update must be counted here.
            ctx[lane].totalBytes = done;
        }
    }
#endif
    for (size_t lane = 0; lane < count; ++lane) {
        KavSha256_update(&ctx[lane], data[lane] + done, lengths[lane] - done);
        KavSha256_final(&ctx[lane], digests[lane]);
    }
}
