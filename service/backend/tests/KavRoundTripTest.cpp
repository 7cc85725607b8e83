// patch(old, delta(signature(old), new)) == new for a table of edit patterns,
// through every way the codec offers to make the delta.
#include "service/backend/KavFingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "service/backend/tests/KavTestStreams.h"

namespace {

using kavtest::Bytes;
using kavtest::RandomBytes;

struct Pattern {
    std::string name;
    Bytes old, file;
    // The default, the largest size_t, lets any delta pass the size check, so a pattern without a
    // limit tests only correctness.
    size_t maxDeltaBytes = SIZE_MAX;  // where the delta must stay small
};

// Takes a copy, so the caller's bytes stay intact. The XOR mask is 1 to 255, never 0, so each step
// changes its byte; positions may repeat, which makes flips an upper bound on the bytes that
// differ. The fixed seed repeats the same edits on every run, and empty data comes back unchanged.
Bytes Flip(Bytes data, size_t flips, uint32_t seed) {
    std::mt19937 random(seed);
    for (size_t i = 0; i < flips && !data.empty(); ++i) {
        data[random() % data.size()] ^= uint8_t(1 + random() % 255);
    }
    return data;
}

// at may equal data.size(), which appends; anything beyond that is undefined behaviour.
Bytes Insert(Bytes data, size_t at, const Bytes& what) {
    data.insert(data.begin() + at, what.begin(), what.end());
    return data;
}

// at + count must not exceed data.size(), as nothing here checks it.
Bytes Erase(Bytes data, size_t at, size_t count) {
    data.erase(data.begin() + at, data.begin() + at + count);
    return data;
}

// A byte whose constant run never cuts before the maximum with the defaults.
Bytes ConstantRunCutAtMaximum(size_t size) {
    KavRabinWindow rabin;
    KavRabinWindow_init(&rabin, KAV_DEFAULT_WINDOW);
    for (int value = 1; value < 256; ++value) {
        rabin.fingerprint = 0;
        bool cuts = false;
        // The loop stops one short of the maximum, because a cut at that length is the one wanted.
        for (uint32_t length = 1; length < KAV_DEFAULT_MAXIMUM && !cuts; ++length) {
            // The third argument is the byte leaving the window. Until the window has filled
            // nothing real leaves, so it is 0; from length KAV_DEFAULT_WINDOW + 1 on, it is the
            // run's own value.
            KavRabinWindow_step(&rabin, uint8_t(value), length > KAV_DEFAULT_WINDOW ? value : 0);
            // Zero top eight bits count as a cut only once the minimum length is reached; earlier
            // matches are ignored.
            cuts = length >= KAV_DEFAULT_MINIMUM && (rabin.fingerprint >> 56) == 0;
        }
        if (!cuts) {
            return Bytes(size, uint8_t(value));
        }
    }
    ADD_FAILURE() << "no byte value runs to the maximum";
    return {};
}

std::vector<Pattern> Patterns() {
    const size_t size = 1 << 20;
    const Bytes base = RandomBytes(size, 42);
    const Bytes inserted = RandomBytes(1000, 43);
    // Room for two maximum-size literals with their headers, three 13-byte pieces and one more
    // byte. The identical pattern is held to 1 + 13 = 14 bytes.
    const size_t oneChunkEdit = 2 * (KAV_DEFAULT_MAXIMUM + KAV_LITERAL2_HEADER_BYTES) + 3 * 13 + 1;
    Bytes pattern(size);
    for (size_t i = 0; i < size; ++i) {
        // Repeats every 48 bytes: i = 0, 16 and 32 give '0', '1' and '2', and i = 48 gives '0'
        // again.
        pattern[i] = uint8_t("0123456789abcdef"[i % 16] + (i / 16) % 3);
    }
    Bytes moved = base;
    // Bytes 100000 to 599999 move to the front and the first 100000 land at offset 500000;
    // everything from 600000 on stays put.
    std::rotate(moved.begin(), moved.begin() + 100000, moved.begin() + 600000);
    const Bytes atMaximum = ConstantRunCutAtMaximum(5 * KAV_DEFAULT_MAXIMUM);

    std::vector<Pattern> patterns = {
        {"identical", base, base, 1 + 13},
        {"empty old and new", {}, {}},
        {"empty old", {}, base},
        {"empty new", base, {}},
        {"shorter than the window", RandomBytes(20, 1), RandomBytes(30, 2)},
        {"shorter than the minimum chunk", RandomBytes(5000, 3), Flip(RandomBytes(5000, 3), 1, 4)},
        {"one flip", base, Flip(base, 1, 5), oneChunkEdit},
        {"100 flips", base, Flip(base, 100, 6)},
        {"10000 flips", base, Flip(base, 10000, 7)},
        {"insert at start", base, Insert(base, 0, inserted)},
        {"insert in the middle", base, Insert(base, size / 2, inserted)},
        {"insert at end", base, Insert(base, size, inserted), oneChunkEdit + 1000},
        {"delete at start", base, Erase(base, 0, 1000)},
        {"delete in the middle", base, Erase(base, size / 2, 1000)},
        {"delete at end", base, Erase(base, size - 1000, 1000), oneChunkEdit},
        {"append", base, Insert(base, size, RandomBytes(300000, 8)), 303000 + oneChunkEdit},
        {"block move", base, moved},
        {"entirely different", base, RandomBytes(size, 9)},
        {"all zero", Bytes(size, 0), Flip(Bytes(size, 0), 3, 10)},
        {"repeated pattern", pattern, Insert(pattern, 777, inserted)},
        {"chunks exactly at the minimum", Bytes(4 * KAV_DEFAULT_MINIMUM, 0),
         Bytes(7 * KAV_DEFAULT_MINIMUM, 0)},
        {"chunks exactly at the maximum", atMaximum, Flip(atMaximum, 1, 11)},
    };
    return patterns;
}

// The delta through the combined signature-and-delta operation; its signature
// must equal the one made alone.
Bytes CombinedDelta(const Pattern& p, Bytes* signature) {
    // A failed result is recorded without stopping, so the caller still compares whatever was
    // written.
    KavFingerprint state;
    Bytes buffer(4096), delta;
    kavtest::MemoryInput oldInput{&p.old}, newInput{&p.file};
    const int64_t result = KavFingerprint_signature_delta(
        &state, buffer.data(), buffer.size(), &kavtest::ReadMemory, &oldInput, &kavtest::ReadMemory,
        &newInput, &kavtest::WriteMemory, signature, &kavtest::WriteMemory, &delta, nullptr,
        nullptr);
    EXPECT_EQ(result, KAV_OK) << p.name;
    return delta;
}

TEST(KavRoundTrip, EditPatterns) {
    for (const Pattern& p : Patterns()) {
        SCOPED_TRACE(p.name);
        const Bytes signature = kavtest::Signature(p.old);
        // Must hold even for an empty old file, since the version 1 step below writes to the first
        // byte. A failed ASSERT ends the whole test, leaving later patterns unrun.
        ASSERT_FALSE(signature.empty());
        const Bytes delta = kavtest::Delta(signature, p.file);
        ASSERT_FALSE(delta.empty());
        EXPECT_LE(delta.size(), p.maxDeltaBytes);

        Bytes patched;
        ASSERT_EQ(kavtest::Patch(p.old, delta, &patched), KAV_OK);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabyte-sized vectors; the
        // trace names the pattern.
        EXPECT_TRUE(patched == p.file);

        // Reading the new file one odd-sized block at a time gives the same
        // delta, and so do blocks that hold whole chunks, which are cut where
        // they lie rather than in the chunker's buffer.
        for (size_t blockBytes : {size_t(333), size_t(10001), size_t(65536), size_t(1) << 20}) {
            EXPECT_TRUE(kavtest::Delta(signature, p.file, blockBytes) == delta) << blockBytes;
        }

        Bytes combinedSignature;
        EXPECT_TRUE(CombinedDelta(p, &combinedSignature) == delta);
        EXPECT_TRUE(combinedSignature == signature);

        // Version 1: the same entries, records without SHA-256.
        Bytes signature1 = signature;
        // Changes a copy, so the delta made from it follows version 1 while the original signature
        // stays usable. This delta is judged only by its patched result, with no size limit.
        signature1[0] = 1;
        const Bytes delta1 = kavtest::Delta(signature1, p.file);
        Bytes patched1;
        ASSERT_EQ(kavtest::Patch(p.old, delta1, &patched1, 7, 5), KAV_OK);
        EXPECT_TRUE(patched1 == p.file);
    }
}

TEST(KavRoundTrip, ShortReadsAndTinyBuffersInThePatch) {
    const Bytes old = RandomBytes(60000, 12);
    // The result is 60077 bytes: up to three changed bytes, then 77 new ones in the middle.
    const Bytes file = Insert(Flip(old, 3, 13), 30000, RandomBytes(77, 14));
    const Bytes delta = kavtest::Delta(kavtest::Signature(old), file);
    for (size_t maxRead : {size_t(1), size_t(5), size_t(4096)}) {
        // All nine pairings run, so a large buffer also meets one-byte reads and a one-byte buffer
        // meets large ones.
        for (size_t bufferSize : {size_t(1), size_t(2), size_t(4096)}) {
            Bytes patched;
            ASSERT_EQ(kavtest::Patch(old, delta, &patched, bufferSize, bufferSize, maxRead),
                      KAV_OK);
            EXPECT_TRUE(patched == file) << maxRead << " " << bufferSize;
        }
    }
}

}  // namespace
