/*
 * Checks the SHA-256 code against OpenSSL's SHA256 as the reference, with messages filled from a
 * seeded generator. One test feeds the streaming context whole and in random pieces, once for each
 * block function. Another hashes groups of messages in one call and compares digest by digest. The
 * last checks which block function a context gets by default. No expected digests are stored:
 * OpenSslDigest computes them from the same bytes.
 */
#include "service/backend/KavSha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <vector>

namespace {

struct Implementation {
    const char* name;
    KavSha256Blocks blocks;
};

// The portable function comes first and is present on every machine; the second entry is added
// where KavSha256_hardware_blocks returns a function. On a processor without it the comparison
// still runs, over one entry.
std::vector<Implementation> Implementations() {
    std::vector<Implementation> all = {{"portable", KavSha256_portable_blocks()}};
    if (KavSha256_hardware_blocks() != nullptr) {
        all.push_back({"sha-instructions", KavSha256_hardware_blocks()});
    }
    return all;
}

// Runs init, update and final with the given block function forced in. A null splitter passes the
// data in one update; otherwise the generator cuts it into pieces. Empty data skips the loop, so
// final directly follows init.
std::vector<uint8_t> Digest(KavSha256Blocks blocks, const std::vector<uint8_t>& data,
                            std::mt19937* splitter) {
    KavSha256 ctx;
    KavSha256_init_with(&ctx, blocks);
    size_t done = 0;
    while (done < data.size()) {
        size_t n = data.size() - done;
        if (splitter != nullptr) {
            // Pieces are 0 to 199 bytes, so some updates are empty and others span several 64-byte
            // blocks. An empty piece leaves done unchanged and the loop draws again.
            n = std::min<size_t>(n, (*splitter)() % 200);
        }
        KavSha256_update(&ctx, data.data() + done, n);
        done += n;
    }
    std::vector<uint8_t> digest(KAV_SHA256_BYTES);
    KavSha256_final(&ctx, digest.data());
    return digest;
}

std::vector<uint8_t> OpenSslDigest(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// Lengths around the padding edges, large and random, in one piece and in
// random pieces, on every block function this processor has.
TEST(KavSha256, MatchesOpenSsl) {
    std::mt19937 random(20261212);
    // Padding needs one marker byte and eight length bytes: 55 + 9 = 64 still fits one block, 56
    // spills into a second, and 119 and 120 repeat that edge one block later.
    std::vector<size_t> lengths = {
        0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, (1u << 20) + 7};
    for (int i = 0; i < 40; ++i) {
        lengths.push_back(random() % 5000);
    }
    for (const Implementation& impl : Implementations()) {
        for (size_t length : lengths) {
            std::vector<uint8_t> data(length);
            for (auto& b : data) {
                b = uint8_t(random());
            }
            const auto expected = OpenSslDigest(data);
            EXPECT_EQ(Digest(impl.blocks, data, nullptr), expected)
                << impl.name << " length " << length;
            EXPECT_EQ(Digest(impl.blocks, data, &random), expected)
                << impl.name << " in pieces, length " << length;
        }
    }
}

// Messages hashed side by side: one, two or three of them, of equal and of
// unequal lengths (the common whole blocks side by side, the rest alone).
TEST(KavSha256, LanesMatchOpenSsl) {
    std::mt19937 random(20261213);
    // The shortest message sets the common part: {65, 63} shares no whole block, while {8192,
    // 10000, 9001} shares 8192 / 64 = 128 blocks.
    const std::vector<std::vector<size_t>> groups = {{0},
                                                     {1000},
                                                     {64, 64},
                                                     {65, 63},
                                                     {0, 9000},
                                                     {8192, 8192},
                                                     {8192, 10000, 9001},
                                                     {55, 56, 57},
                                                     {128, 129, 4096},
                                                     {(1u << 20) + 7, 130000, 64}};
    for (const std::vector<size_t>& lengths : groups) {
        std::vector<std::vector<uint8_t>> messages;
        std::vector<const uint8_t*> data;
        for (size_t length : lengths) {
            messages.emplace_back(length);
            for (auto& b : messages.back()) {
                b = uint8_t(random());
            }
        }
        for (const auto& message : messages) {
            data.push_back(message.data());
        }
        // There is one row for each lane, so a group above must not hold more than
        // KAV_SHA256_LANES messages.
        uint8_t digests[KAV_SHA256_LANES][KAV_SHA256_BYTES];
        KavSha256_digest_lanes(data.data(), lengths.data(), lengths.size(), digests);
        for (size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(std::vector<uint8_t>(digests[i], digests[i] + KAV_SHA256_BYTES),
                      OpenSslDigest(messages[i]))
                << "message " << i << " of " << lengths.size() << ", length " << lengths[i];
        }
    }
}

TEST(KavSha256, ProcessorPathIsCheckedWhereAvailable) {
    if (KavSha256_hardware_blocks() == nullptr) {
        GTEST_SKIP() << "this processor has no SHA instructions";
    }
    // The default context takes the instructions when the processor has them.
    KavSha256 ctx;
    KavSha256_init(&ctx);
    EXPECT_EQ(ctx.blocks, KavSha256_hardware_blocks());
}

}  // namespace
