/*
 * Tests the fingerprint codec from its rolling hash up to whole patches, with helpers that build
 * signatures and deltas byte by byte so that the expected bytes don't come from the codec's own
 * encoders. Data follows the codec's path: a file is cut into chunks, the chunks become a
 * signature, the signature is read back into a table, a new file is compared with it to give a
 * delta, and the delta with the old file gives the new file again. Callbacks over memory buffers
 * take the place of streams, so reads can be short, writes can fail and limits can be set exactly.
 * Random inputs use fixed seeds, so a failing case fails again with the same bytes.
 */
#include "service/backend/KavFingerprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/backend/tests/KavTestStreams.h"

namespace {

using kavtest::Bytes;
using kavtest::RandomBytes;

Bytes FromString(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Writes the lowest byte first, whatever the host's byte order: 8192 (0x2000) in 4 bytes gives 0,
// 0x20, 0, 0. Bits of the value above the given byte count are dropped.
void AppendLe(Bytes* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(uint8_t(value >> (8 * i)));
    }
}

Bytes Sha(const Bytes& data) {
    Bytes digest(KAV_SHA256_BYTES);
    KavSha256_digest(data.data(), data.size(), digest.data());
    return digest;
}

// Builds the header of modes 1 and 2: 2 + 4 + 4 + 4 + 1 = 15 bytes, with no magic in front.
// Several tests depend on the 13 bytes after the mode being the same fields in the same order as
// in the longer mode 3 header.
Bytes SignatureHeader(uint16_t mode, uint32_t minimum, uint32_t maximum, uint32_t window,
                      uint8_t boundary) {
    Bytes header;
    AppendLe(&header, mode, 2);
    AppendLe(&header, minimum, 4);
    AppendLe(&header, maximum, 4);
    AppendLe(&header, window, 4);
    header.push_back(boundary);
    return header;
}

// An entry is 8 + 4 + 32 = 44 bytes, with the offset before the length. A copy record in a delta
// has them the other way round.
void AppendEntry(Bytes* out, uint64_t offset, uint32_t length, const Bytes& sha) {
    AppendLe(out, offset, 8);
    AppendLe(out, length, 4);
    out->insert(out->end(), sha.begin(), sha.end());
}

// A copy record is 13 bytes: the kind 2, then length, then offset. Error positions expected by the
// patch tests count on this size.
void AppendCopy(Bytes* out, uint32_t length, uint64_t offset) {
    out->push_back(2);
    AppendLe(out, length, 4);
    AppendLe(out, offset, 8);
}

// The version decides whether a digest stands between the length and the data, so a literal takes
// 5 bytes plus its data in version 1 and 37 bytes plus its data in version 2. The caller must pass
// the version that its delta header declares, since the record itself doesn't carry it.
void AppendLiteral(Bytes* out, int version, const Bytes& data) {
    out->push_back(1);
    AppendLe(out, data.size(), 4);
    if (version == 2) {
        const Bytes sha = Sha(data);
        out->insert(out->end(), sha.begin(), sha.end());
    }
    out->insert(out->end(), data.begin(), data.end());
}

// The fingerprint as the definition gives it: the remainder modulo P of the
// last window bytes, first byte at the highest degree.
uint64_t RemainderOfWindow(const Bytes& data, size_t end, uint32_t window) {
    uint64_t remainder = 0;
    // With fewer bytes than the window, the division starts at the first byte. That equals a full
    // window padded with leading zeros, because zeros at the highest degrees leave the remainder
    // at 0.
    for (size_t i = end >= window ? end - window : 0; i < end; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            remainder <<= 1;
            remainder |= (data[i] >> bit) & 1;
            if ((remainder >> 63) != 0) {
                remainder ^= KAV_RABIN_POLYNOMIAL;
            }
        }
    }
    return remainder;
}

TEST(KavRabinWindow, TablesMatchTheirCheckValuesAndTheDefinition) {
    KavRabinWindow rabin;
    ASSERT_TRUE(KavRabinWindow_init(&rabin, 48));
    EXPECT_EQ(rabin.t[1], 0x7FCD714B7E6F1B06ULL);
    EXPECT_EQ(rabin.u[1], 0x0AC34BB9EFACBB19ULL);

    // 8 and 200 are the smallest and largest windows that init accepts. Init runs again for each
    // size and has to clear the fingerprint, since the comparison starts at the very first byte of
    // the new data.
    for (uint32_t window : {8u, 48u, 200u}) {
        ASSERT_TRUE(KavRabinWindow_init(&rabin, window));
        const Bytes data = RandomBytes(700, window);
        for (size_t i = 0; i < data.size(); ++i) {
            // The step takes the incoming byte and the one that leaves the window. Until the
            // window is full nothing leaves, and 0 is passed: with window 48, the first real
            // outgoing byte is data[0], at i = 48.
            KavRabinWindow_step(&rabin, data[i], i >= window ? data[i - window] : 0);
            ASSERT_EQ(rabin.fingerprint, RemainderOfWindow(data, i + 1, window))
                << "window " << window << " after byte " << i;
            // With bit 63 clear, the top byte lies in 0 to 0x7F. The later tests use this to pick
            // boundaries, such as 0x80 and 0xFF, that can't match.
            ASSERT_EQ(rabin.fingerprint >> 63, 0u);
        }
    }
}

TEST(KavRabinWindow, RefusesWindowsOutside8To200) {
    KavRabinWindow rabin;
    EXPECT_FALSE(KavRabinWindow_init(&rabin, 7));
    EXPECT_FALSE(KavRabinWindow_init(&rabin, 201));
    EXPECT_FALSE(KavRabinWindow_init(&rabin, 0));
    EXPECT_TRUE(KavRabinWindow_init(&rabin, 8));
    EXPECT_TRUE(KavRabinWindow_init(&rabin, 200));
}

struct Params {
    uint32_t minimum, maximum, window;
    uint8_t boundary;
};

// One chunk as either chunker reports it. The defaulted comparison covers offset, length and
// digest, so two equal lists of cuts agree on content as well as on positions.
struct Cut {
    uint64_t offset;
    uint32_t length;
    Bytes sha;
    bool operator==(const Cut&) const = default;
};

// Cuts byte by byte, rolling the fingerprint over every byte of each chunk.
std::vector<Cut> ReferenceCuts(const Bytes& data, const Params& p) {
    KavRabinWindow rabin;
    EXPECT_TRUE(KavRabinWindow_init(&rabin, p.window));
    std::vector<Cut> cuts;
    size_t start = 0;
    // Closes the chunk [start, end) and clears the fingerprint, so that where the next chunk ends
    // depends on its own bytes alone. That is what lets equal content be found again at another
    // offset.
    auto emit = [&](size_t end) {
        const Bytes chunk(data.begin() + start, data.begin() + end);
        cuts.push_back({start, uint32_t(end - start), Sha(chunk)});
        start = end;
        rabin.fingerprint = 0;
    };
    for (size_t i = 0; i < data.size(); ++i) {
        const size_t length = i - start;
        // The outgoing byte is tested against the chunk's length, not against i, so it never comes
        // from the previous chunk. With start 100 and window 48, the first byte to leave is
        // data[100], at i = 148.
        KavRabinWindow_step(&rabin, data[i], length >= p.window ? data[i - p.window] : 0);
        const size_t newLength = length + 1;
        if (newLength >= p.minimum &&
            (newLength >= p.maximum || (rabin.fingerprint >> 56) == p.boundary)) {
            emit(i + 1);
        }
    }
    // The rest is emitted even when it is empty. Data that ends exactly on a cut therefore has an
    // extra last chunk of length 0, and empty data has just that one.
    emit(data.size());
    return cuts;
}

// The codec's chunker, fed in random pieces.
std::vector<Cut> CodecCuts(const Bytes& data, const Params& p, uint32_t seed,
                           bool keepChunkBytes = true) {
    KavFingerprint state;
    EXPECT_EQ(KavFingerprint_init(&state, 2, p.minimum, p.maximum, p.window, p.boundary), KAV_OK);
    state.keepChunkBytes = keepChunkBytes;
    std::mt19937 random(seed);
    std::vector<Cut> cuts;
    size_t done = 0;
    while (done < data.size()) {
        // Pieces are 1 to 30000 bytes, so chunks end inside pieces and also stretch over several
        // of them, and the state has to carry a half-finished chunk from one call to the next.
        const size_t piece = std::min<size_t>(data.size() - done, 1 + random() % 30000);
        size_t used = 0;
        while (used < piece) {
            // One call may take less than it was offered, because it stops when a chunk is
            // complete. The inner loop offers the remainder again until the piece is used up.
            used += KavFingerprint_add(&state, data.data() + done + used, piece - used);
            if (state.completed_chunk != nullptr) {
                // The chunk just completed must be at the front of the list, which holds as long
                // as each one is popped before more data is added.
                KavFingerprintChunk* chunk = KavSList_pop_front(&state.chunks);
                EXPECT_EQ(chunk, state.completed_chunk);
                cuts.push_back({chunk->offset, chunk->length,
                                Bytes(chunk->sha256, chunk->sha256 + KAV_SHA256_BYTES)});
                delete chunk;
                // The pointer would otherwise refer to the deleted chunk, and the next pass would
                // take it for a new one.
                state.completed_chunk = nullptr;
            }
        }
        done += piece;
    }
    // Finishing closes the last chunk, which may be empty, and leaves it at the tail of the list.
    // It isn't announced through the loop above, so it is read from there.
    KavFingerprint_finish(&state);
    const KavFingerprintChunk* last = state.chunks.tail;
    cuts.push_back({last->offset, last->length, Bytes(last->sha256, last->sha256 + 32)});
    return cuts;
}

TEST(KavFingerprint, FastCutsEqualByteByByteCutsOnRandomAndLowEntropyInput) {
    std::mt19937 random(7);
    struct Input {
        const char* name;
        Bytes data;
    };
    std::vector<Input> inputs;
    inputs.push_back({"random", RandomBytes(6 << 20, 1)});
    inputs.push_back({"zeros", Bytes(1 << 20, 0)});
    // Low-entropy inputs make the fingerprint repeat or stay at 0 for long stretches, so cuts come
    // from the minimum or maximum far more often than in random data. The sparse input has about
    // one byte in a thousand set at random, which moves the hash in and out of the zero state.
    Bytes pattern7(1 << 20), pattern4096(1 << 20), sparse(1 << 20, 0), binary(1 << 20),
        text(1 << 20);
    for (size_t i = 0; i < pattern7.size(); ++i) {
        pattern7[i] = uint8_t("abcdefg"[i % 7]);
        pattern4096[i] = uint8_t((i % 4096) * 31 / 7);
        binary[i] = uint8_t(random() & 1);
        text[i] = uint8_t("etaoin shrdlu\n"[random() % 14]);
        if (random() % 1000 == 0) {
            sparse[i] = uint8_t(random());
        }
    }
    inputs.push_back({"period 7", pattern7});
    inputs.push_back({"period 4096", pattern4096});
    inputs.push_back({"sparse", sparse});
    inputs.push_back({"binary", binary});
    inputs.push_back({"text", text});

    // The sets cover the orderings of minimum, maximum and window. With minimum 16 and window 48 a
    // cut can fall before the window has filled; with 4096 and 4200 and an unreachable boundary
    // each full chunk is 4200 bytes.
    const std::vector<Params> params = {
        {KAV_DEFAULT_MINIMUM, KAV_DEFAULT_MAXIMUM, KAV_DEFAULT_WINDOW, KAV_DEFAULT_BOUNDARY},
        {16, 20000, 48, 0},       // minimum below the window
        {100, 50, 8, 3},          // minimum above maximum
        {4096, 4200, 200, 0x80},  // a boundary the top byte never reaches
        {0, 0, 8, 0},
        {2000, 60000, 31, 0x11},
    };
    for (const Params& p : params) {
        for (const Input& input : inputs) {
            // Keep the slow reference to a reasonable amount of work.
            const Bytes data(input.data.begin(),
                             input.data.begin() +
                                 std::min<size_t>(input.data.size(),
                                                  p.maximum < 1000 ? 200000 : input.data.size()));
            const auto expected = ReferenceCuts(data, p);
            const auto actual = CodecCuts(data, p, p.minimum + p.window);
            // The sizes are compared first, and the lists then through EXPECT_TRUE, so a failure
            // names the input and parameters without printing every digest.
            ASSERT_EQ(actual.size(), expected.size())
                << input.name << " min " << p.minimum << " window " << p.window;
            EXPECT_TRUE(actual == expected)
                << input.name << " min " << p.minimum << " window " << p.window;
            // As a signature runs it, without keeping the bytes before the roll.
            EXPECT_TRUE(CodecCuts(data, p, p.window, false) == expected)
                << input.name << " min " << p.minimum << " window " << p.window;
        }
    }
}

TEST(KavFingerprint, ChunkLengthsAtMinimumAndMaximum) {
    // The fingerprint of zeros is 0: every chunk is cut at the minimum.
    const auto zeros = CodecCuts(Bytes(3 * 8192 + 5, 0), {8192, 10000, 48, 0}, 1);
    // 3 * 8192 + 5 bytes give cuts at 8192, 16384 and 24576 and a last chunk of 5, which is
    // allowed to be below the minimum.
    ASSERT_EQ(zeros.size(), 4u);
    EXPECT_EQ(zeros[0].length, 8192u);
    EXPECT_EQ(zeros[2].offset, 16384u);
    EXPECT_EQ(zeros[3].length, 5u);
    // A boundary the 7-bit top byte never reaches: every chunk at the maximum.
    const auto random = CodecCuts(RandomBytes(35000, 3), {8192, 10000, 48, 0xFF}, 1);
    // 35000 bytes are three chunks of 10000 and a last one of 5000.
    ASSERT_EQ(random.size(), 4u);
    EXPECT_EQ(random[0].length, 10000u);
    EXPECT_EQ(random[3].length, 5000u);
}

TEST(KavFingerprintFormat, SignatureBytes) {
    // An empty file: the header and one entry for the empty last chunk.
    Bytes expected = SignatureHeader(2, 8192, 10000, 48, 0);
    // Spelled out once in full to pin the helper itself: mode 2 as 2, 0, then 8192 as 0, 0x20, 0,
    // 0, then 10000 (0x2710) as 0x10, 0x27, 0, 0, then window 48 and boundary 0.
    EXPECT_EQ(expected, (Bytes{2, 0, 0, 0x20, 0, 0, 0x10, 0x27, 0, 0, 48, 0, 0, 0, 0}));
    AppendEntry(&expected, 0, 0, Sha({}));
    EXPECT_EQ(kavtest::Signature({}), expected);

    // Zeros cut at 8192; the last entry holds the rest.
    const Bytes zeros(20000, 0);
    expected = SignatureHeader(2, 8192, 10000, 48, 0);
    AppendEntry(&expected, 0, 8192, Sha(Bytes(8192, 0)));
    AppendEntry(&expected, 8192, 8192, Sha(Bytes(8192, 0)));
    // The last length is 20000 - 16384 = 3616, below the minimum.
    AppendEntry(&expected, 16384, 3616, Sha(Bytes(3616, 0)));
    EXPECT_EQ(kavtest::Signature(zeros), expected);
    EXPECT_EQ(kavtest::Signature(zeros, 1), expected) << "read one byte at a time";
}

// Compares whole deltas with hand-built ones. Each expected delta starts with the single version
// byte 2, followed by its records.
TEST(KavFingerprintFormat, DeltaBytes) {
    const Bytes random = RandomBytes(100000, 11);
    const Bytes zeros(8192, 0);
    struct Case {
        const char* name;
        Bytes old, file;
        Bytes expected;
    };
    std::vector<Case> cases;
    {
        // The file is cut into many chunks that all match, but neighbouring matches are contiguous
        // in the old file and merge, so a single 13-byte record remains.
        Bytes d = {2};
        AppendCopy(&d, 100000, 0);
        cases.push_back({"identical file: one copy of the whole", random, random, d});
    }
    {
        Bytes d = {2};
        AppendCopy(&d, 0, 0);
        cases.push_back({"empty file against empty: copy of length 0", {}, {}, d});
    }
    {
        // The old file of 8192 zeros has two entries, 8192 bytes at 0 and an empty one at 8192.
        // The empty new file is one empty chunk, whose digest matches the second entry, hence the
        // offset 8192.
        Bytes d = {2};
        AppendCopy(&d, 0, 8192);
        cases.push_back({"empty file against an exact cut: the empty last chunk", zeros, {}, d});
    }
    {
        // Without an empty chunk in the old file there is nothing to copy from, so even zero bytes
        // need a literal with a digest: 1 + 37 = 38 bytes.
        Bytes d = {2};
        AppendLiteral(&d, 2, {});
        EXPECT_EQ(d.size(), 38u);
        cases.push_back({"empty file against data: literal of length 0", random, {}, d});
    }
    {
        Bytes d = {2};
        AppendLiteral(&d, 2, FromString("short"));
        cases.push_back(
            {"a file below the minimum is one literal", random, FromString("short"), d});
    }
    {
        // Three equal chunks: the copy comes from the latest, and the empty
        // last chunk merges into it.
        Bytes d = {2};
        // The old file has equal chunks at 0, 8192 and 16384 and an empty one at 24576. The new
        // file's chunk matches the one at 16384, and its empty last chunk matches at 24576 = 16384
        // + 8192, which is contiguous, so the merge leaves the length at 8192.
        AppendCopy(&d, 8192, 16384);
        cases.push_back({"repeated chunk copied from its latest", Bytes(3 * 8192, 0), zeros, d});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(kavtest::Delta(kavtest::Signature(c.old), c.file), c.expected) << c.name;
    }
}

TEST(KavFingerprintFormat, EntryWhoseRangeWrapsIsNoCopySource) {
    // The patch refuses a copy whose range wraps 64 bits, so the delta carries
    // the bytes instead.
    const Bytes file = FromString("payload");
    Bytes signature = SignatureHeader(2, 8192, 10000, 48, 0);
    // The entry's digest and length match the file, so the range alone rules it out: the offset is
    // 2^64 - 4, and adding 7 wraps round to 3.
    AppendEntry(&signature, UINT64_MAX - 3, 7, Sha(file));
    Bytes expected = {2};
    AppendLiteral(&expected, 2, file);
    EXPECT_EQ(kavtest::Delta(signature, file), expected);
}

TEST(KavFingerprintFormat, Version1SignatureGivesVersion1Records) {
    const Bytes old = RandomBytes(30000, 5);
    Bytes file = old;
    // Two bytes in front shift everything, so the first chunk of the new file no longer matches
    // and the delta has to open with a literal. Later chunks may still line up, as cuts follow the
    // content.
    file.insert(file.begin(), {'x', 'y'});
    Bytes signature = kavtest::Signature(old);
    // The mode is stored low byte first, so changing byte 0 is enough to turn 2 into 1.
    signature[0] = 1;  // same entries, version 1
    const Bytes delta = kavtest::Delta(signature, file);
    ASSERT_FALSE(delta.empty());
    EXPECT_EQ(delta[0], 1);
    EXPECT_EQ(delta[1], 1) << "a literal first";
    Bytes patched;
    EXPECT_EQ(kavtest::Patch(old, delta, &patched), KAV_OK);
    EXPECT_EQ(patched, file);
}

// Checks the encoders on fields whose bytes all differ, so that a swapped order shows, and then
// the rules by which two copy records become one.
TEST(KavFingerprintFormat, EncodersAndCopyMerge) {
    KavDeltaRecord copy;
    copy.mode = 2;
    copy.kind = KavRecordKind::Copy;
    copy.offset = 0x0102030405060708ULL;
    copy.length = 0x0A0B0C0D;
    uint8_t out[KAV_SIGNATURE_ENTRY_BYTES];  // room for the longest encoding
    ASSERT_EQ(KavDeltaRecord_encode(&copy, out), 13u);
    EXPECT_EQ(Bytes(out, out + 13), (Bytes{2, 0x0D, 0x0C, 0x0B, 0x0A, 8, 7, 6, 5, 4, 3, 2, 1}));

    KavDeltaRecord literal;
    literal.mode = 1;
    literal.kind = KavRecordKind::Literal;
    literal.length = 0x0102;
    literal.sha256[0] = 0xAB;
    // Mode 1 has no room for a digest, so the one set above is left out: kind and length make 5
    // bytes. Under mode 2 the same record grows to 37, with the digest starting at index 5.
    ASSERT_EQ(KavDeltaRecord_encode(&literal, out), 5u);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 1, 0, 0}));
    literal.mode = 2;
    ASSERT_EQ(KavDeltaRecord_encode(&literal, out), 37u);
    EXPECT_EQ(out[5], 0xAB);

    // Headers and entries exist for the modes that have them, and only those.
    KavFingerprint state;
    state.minimum = 1;
    state.maximum = 2;
    state.window = 3;
    state.boundary = 4;
    const KavFingerprintChunk chunk{};
    uint8_t header[KAV_SIGNATURE_HEADER_MODE3_BYTES];
    // The mode 3 header replaces the 2-byte mode with "KvS" and a mode byte, so it is 4 + 13 = 17
    // bytes instead of 2 + 13 = 15. Mode 3 also has a 4-byte delta header but no entry form, and
    // unknown modes encode to 0 bytes.
    for (uint16_t mode : {0, 1, 2, 3, 4}) {
        state.mode = mode;
        const size_t expected = mode == 3 ? 17 : (mode == 1 || mode == 2) ? 15 : 0;
        EXPECT_EQ(KavFingerprint_encode_header(&state, header), expected) << mode;
        EXPECT_EQ(KavFingerprint_encode_entry(mode, &chunk, out),
                  (mode == 1 || mode == 2) ? 44u : 0u)
            << mode;
        EXPECT_EQ(KavFingerprint_encode_delta_header(mode, out), mode == 3                  ? 4u
                                                                 : (mode == 1 || mode == 2) ? 1u
                                                                                            : 0u)
            << mode;
    }
    // The loop leaves the mode at 4, for which nothing is encoded, so it has to be set again
    // before the bytes are checked.
    state.mode = 3;
    KavFingerprint_encode_header(&state, header);
    EXPECT_EQ(Bytes(header, header + 17),
              (Bytes{'K', 'v', 'S', 3, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}));

    KavDeltaRecord pending = copy;
    pending.offset = 1000;
    pending.length = 100;
    KavDeltaRecord next = pending;
    // The first copy covers 1000 to 1100, so a copy from 1100 continues it, and the merged record
    // covers 1000 to 1200.
    next.offset = 1100;
    EXPECT_TRUE(KavDeltaRecord_merge(&pending, &next));
    EXPECT_EQ(pending.length, 200u);
    next.offset = 1100;  // no longer contiguous
    EXPECT_FALSE(KavDeltaRecord_merge(&pending, &next));
    // A merge that would pass 32 bits starts a new record instead of wrapping.
    pending.length = UINT32_MAX - 50;
    next.offset = pending.offset + pending.length;
    next.length = 100;
    // The sum would pass UINT32_MAX by 50. The refusal must leave the pending record as it was,
    // since it still has to be written; a length of 50 then lands exactly on the limit and is
    // accepted.
    EXPECT_FALSE(KavDeltaRecord_merge(&pending, &next));
    EXPECT_EQ(pending.length, UINT32_MAX - 50);
    next.length = 50;
    EXPECT_TRUE(KavDeltaRecord_merge(&pending, &next));
    EXPECT_EQ(pending.length, UINT32_MAX);
    // An old-file range that wraps 64 bits never merges.
    pending.offset = UINT64_MAX - 10;
    pending.length = 20;
    // 2^64 - 11 plus 20 wraps to 9, so a comparison in plain 64-bit arithmetic would take the next
    // record for a continuation.
    next.offset = 9;
    EXPECT_FALSE(KavDeltaRecord_merge(&pending, &next));
}

TEST(KavChunkTable, LatestOfEqualChunksWinsAsTheTableGrows) {
    // 5000 chunks over 700 distinct digests, many sharing their leading byte.
    KavChunkTable table;
    KavChunkTable_init(&table);
    // UINT64_MAX marks a key that was never drawn, as real offsets here stop at 4999.
    std::vector<uint64_t> latest(700, UINT64_MAX);  // offset of the latest chunk per key
    std::mt19937 random(3);
    for (uint64_t i = 0; i < 5000; ++i) {
        const uint32_t key = random() % 700;
        uint8_t digest[KAV_SHA256_BYTES] = {};
        // Bytes 30 and 31 hold the whole key, which makes the 700 digests distinct, while byte 0
        // takes just three values. A lookup that compared only the leading bytes would mix keys
        // up.
        digest[0] = uint8_t(key % 3);
        digest[1] = uint8_t(key * 37);
        digest[31] = uint8_t(key);
        digest[30] = uint8_t(key >> 8);
        // Offset i goes with length i + 1, so the checks below can tell that both fields come from
        // the same entry.
        ASSERT_TRUE(KavChunkTable_insert(&table, i, uint32_t(i + 1), digest));
        latest[key] = i;
    }
    // Equal digests are not folded together: each insert keeps its own entry, and a lookup has to
    // pick the newest among them.
    EXPECT_EQ(table.entries.size(), 5000u);
    EXPECT_GT(table.bits, 8u);
    for (uint32_t key = 0; key < 700; ++key) {
        uint8_t digest[KAV_SHA256_BYTES] = {};
        digest[0] = uint8_t(key % 3);
        digest[1] = uint8_t(key * 37);
        digest[31] = uint8_t(key);
        digest[30] = uint8_t(key >> 8);
        const KavChunkEntry* found = KavChunkTable_lookup(&table, digest);
        if (latest[key] == UINT64_MAX) {
            EXPECT_EQ(found, nullptr) << key;
            continue;
        }
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->offset, latest[key]) << key;
        EXPECT_EQ(found->length, latest[key] + 1) << key;
    }
}

// The result is the number of signature bytes accepted, 0 for a header that is refused, or
// KAV_TOO_MANY_ENTRIES. A small maxRead makes each read return just a few bytes.
int64_t ReadSignature(const Bytes& bytes, KavFingerprint* state, size_t maxRead = SIZE_MAX,
                      uint64_t maxEntries = UINT64_MAX) {
    kavtest::MemoryInput input{&bytes, 0, maxRead};
    return KavFingerprint_read_signature(state, &kavtest::ReadMemory, &input, maxEntries);
}

TEST(KavFingerprintSignatureReader, HeadersEntriesAndRefusals) {
    const Bytes signature = kavtest::Signature(RandomBytes(50000, 9));
    const uint64_t entries = (signature.size() - 15) / 44;
    ASSERT_EQ((signature.size() - 15) % 44, 0u);
    // Chunks are at most 10000 bytes here, so 50000 bytes need at least 5 of them.
    ASSERT_GE(entries, 5u);
    {
        KavFingerprint state;
        // With 3 bytes per read, neither the 15-byte header nor a 44-byte entry arrives whole, so
        // the reader has to keep asking until it has one.
        EXPECT_EQ(ReadSignature(signature, &state, 3), int64_t(signature.size())) << "short reads";
        EXPECT_EQ(state.table->entries.size(), entries);
        EXPECT_EQ(state.minimum, 8192u);
        EXPECT_EQ(state.window, 48u);
    }
    {
        // A last entry cut short is dropped without error.
        KavFingerprint state;
        const Bytes cut(signature.begin(), signature.end() - 10);
        // 34 bytes of the last entry remain. The result counts whole entries only, so it is 44
        // below the full size, not 10.
        EXPECT_EQ(ReadSignature(cut, &state), int64_t(signature.size()) - 44);
        EXPECT_EQ(state.table->entries.size(), entries - 1);
    }
    {
        // Mode 3: "KvS", the mode byte and the same fields; no entries.
        Bytes mode3 = FromString("KvS");
        mode3.push_back(3);
        const Bytes fields = SignatureHeader(2, 100, 200, 16, 5);
        // Skips the 2-byte mode of the short header and keeps the 13 bytes of fields, which gives
        // 4 + 13 = 17. The entries appended next are there to show that they are not read.
        mode3.insert(mode3.end(), fields.begin() + 2, fields.end());
        mode3.insert(mode3.end(), signature.begin() + 15, signature.end());
        KavFingerprint state;
        EXPECT_EQ(ReadSignature(mode3, &state), 17);
        EXPECT_EQ(state.mode, 3);
        EXPECT_EQ(state.maximum, 200u);
        EXPECT_EQ(state.boundary, 5);
        EXPECT_TRUE(state.table->entries.empty());
        // No record form exists for it, so no delta is made against it.
        Bytes buffer(64), delta;
        Bytes file = FromString("data");
        kavtest::MemoryInput input{&file};
        EXPECT_EQ(
            KavFingerprint_delta(&state, buffer.data(), buffer.size(), &kavtest::ReadMemory, &input,
                                 &kavtest::WriteMemory, &delta, UINT64_MAX, nullptr, nullptr),
            KAV_IO_ERROR);
        EXPECT_TRUE(delta.empty());
    }
    for (size_t length = 0; length < 15; ++length) {
        KavFingerprint state;
        EXPECT_EQ(ReadSignature(Bytes(signature.begin(), signature.begin() + length), &state), 0)
            << "header of " << length << " bytes";
    }
    struct Refused {
        uint32_t minimum, maximum, window;
    };
    // A window outside 8 to 200 is refused, and so is a minimum or a maximum that is too large.
    // The last case has maximum 0, so the minimum is checked by itself and not just against the
    // maximum.
    for (const Refused& r : std::vector<Refused>{{8192, 10000, 7},
                                                 {8192, 10000, 201},
                                                 {8192, 10000, 0xFFFFFFFF},
                                                 {8192, 0xFFFFFFFF, 48},
                                                 {KAV_MAX_CHUNK_BYTES + 1, 0, 48}}) {
        KavFingerprint state;
        EXPECT_EQ(ReadSignature(SignatureHeader(2, r.minimum, r.maximum, r.window, 0), &state), 0)
            << r.minimum << " " << r.maximum << " " << r.window;
    }
    // Both window limits are accepted with a minimum of 10, so a minimum below the window is no
    // reason to refuse. The result 15 is the header alone, with no entries.
    for (uint32_t window : {8u, 200u}) {
        KavFingerprint state;
        EXPECT_EQ(ReadSignature(SignatureHeader(1, 10, 20, window, 0), &state), 15);
    }
}

// A server's signature bounds neither the memory its entries take nor the
// size of the delta made against it: the caller bounds both, and each bound
// holds exactly at its limit and refuses one past it.
TEST(KavFingerprintBounds, SignatureEntriesAndDeltaBytesAtAndPastTheLimit) {
    const Bytes old = RandomBytes(120000, 31);
    Bytes changed = old;
    // One changed byte in the middle breaks the chunk that holds it, so the delta contains a
    // literal as well as copies.
    changed[60000] ^= 0x55;
    const Bytes signature = kavtest::Signature(old);
    const uint64_t entries = (signature.size() - 15) / 44;
    const Bytes expected = kavtest::Delta(signature, changed);
    ASSERT_FALSE(expected.empty());

    struct Case {
        const char* name;
        uint64_t maxEntries;
        uint64_t maxDeltaBytes;
        int64_t result;
    };
    const Case cases[] = {
        {"both at their limits", entries, expected.size(), KAV_OK},
        {"one entry past", entries - 1, UINT64_MAX, KAV_TOO_MANY_ENTRIES},
        {"one byte past", entries, expected.size() - 1, KAV_DELTA_TOO_LARGE},
        {"no room for the header", entries, 0, KAV_DELTA_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KavFingerprint state;
        const int64_t read = ReadSignature(signature, &state, SIZE_MAX, c.maxEntries);
        if (c.result == KAV_TOO_MANY_ENTRIES) {
            EXPECT_EQ(read, KAV_TOO_MANY_ENTRIES);
            // Passing the entry limit leaves no table behind, so there is nothing to make a delta
            // against and the case ends here.
            EXPECT_EQ(state.table, nullptr);
            continue;
        }
        ASSERT_EQ(read, int64_t(signature.size()));
        Bytes buffer(2048), delta;
        kavtest::MemoryInput input{&changed};
        EXPECT_EQ(
            KavFingerprint_delta(&state, buffer.data(), buffer.size(), &kavtest::ReadMemory, &input,
                                 &kavtest::WriteMemory, &delta, c.maxDeltaBytes, nullptr, nullptr),
            c.result);
        if (c.result == KAV_OK) {
            EXPECT_TRUE(delta == expected);
        } else {
            EXPECT_LE(delta.size(), c.maxDeltaBytes);  // never written past the limit
        }
    }

    // A partial last entry is no entry: it does not count against the limit.
    KavFingerprint state;
    const Bytes cut(signature.begin(), signature.end() - 10);
    // What remains is entries - 1 whole entries and 34 bytes, which just fits the limit of entries
    // - 1.
    EXPECT_EQ(ReadSignature(cut, &state, SIZE_MAX, entries - 1), int64_t(signature.size()) - 44);
}

// A header alone with the smallest chunks cuts every byte into a literal of 38
// bytes: bounded by the new file's size, the delta stops instead of growing to
// nearly 40 times the file.
TEST(KavFingerprintBounds, SmallestChunkSignatureIsRefusedByTheDeltaBound) {
    const Bytes file = RandomBytes(1 << 20, 32);
    // Each byte becomes a record of 1 + 4 + 32 + 1 = 38 bytes. With a bound of 1048576, about
    // 27594 bytes of the file fill the delta, which is less than one 65536-byte buffer.
    const Bytes signature = SignatureHeader(2, 1, 1, KAV_MIN_WINDOW, 0);
    ASSERT_EQ(signature.size(), 15u);
    KavFingerprint state;
    ASSERT_EQ(ReadSignature(signature, &state), 15);
    Bytes buffer(1 << 16), delta;
    kavtest::MemoryInput input{&file};
    EXPECT_EQ(
        KavFingerprint_delta(&state, buffer.data(), buffer.size(), &kavtest::ReadMemory, &input,
                             &kavtest::WriteMemory, &delta, file.size(), nullptr, nullptr),
        KAV_DELTA_TOO_LARGE);
    EXPECT_LE(delta.size(), file.size());
    EXPECT_LT(input.position, file.size() / 2);  // it stopped early, not at the end
}

// Patch results for deltas that are well formed, cut short or broken. A format
// error is the delta position of the offending byte plus 1.
TEST(KavFingerprintPatch, FormatErrorsAndEdgeForms) {
    const Bytes old = FromString("0123456789abcdefghij");
    struct Case {
        const char* name;
        Bytes delta;
        int64_t result;
        Bytes output;  // when the result is 0
    };
    std::vector<Case> cases;
    // The output may be left out for cases that fail, since a failed patch can already have
    // written some of it and only its result is compared.
    auto add = [&](const char* name, Bytes delta, int64_t result, Bytes output = {}) {
        cases.push_back({name, std::move(delta), result, std::move(output)});
    };
    add("empty delta has no header", {}, 1);
    add("bad first byte", {3}, 1);
    add("broken magic at byte 2", FromString("Kx"), 2);
    add("broken magic at byte 3", FromString("KvX"), 3);
    // The delta ends where the version byte should stand, at position 3, so the result is 4. A
    // missing byte counts as the offending one.
    add("magic without version", FromString("KvD"), 4);
    add("version 3 header only is an empty file", FromString("KvD\x03"), 0);
    add("header only is an empty file", {2}, 0);
    {
        Bytes d = FromString("KvD\x03");
        AppendCopy(&d, 1, 0);
        add("version 3 accepts no record", d, 5);
    }
    {
        Bytes d = FromString("KvD\x01");
        AppendLiteral(&d, 1, FromString("xy"));
        // Offset 10 of the old file is "a", so the copy gives "abc" after the literal "xy". A long
        // header with version 1 must also select literals without digests.
        AppendCopy(&d, 3, 10);
        add("long header, version 1", d, 0, FromString("xyabc"));
    }
    {
        Bytes d = {2};
        AppendLiteral(&d, 2, {});
        AppendCopy(&d, 0, 5);
        AppendLiteral(&d, 2, FromString("q"));
        // The old file has 20 bytes, so a copy of 4 from 16 ends exactly at its end and is still
        // valid.
        AppendCopy(&d, 4, 16);
        add("zero-length records and a copy to the last byte", d, 0, FromString("qghij"));
    }
    add("unknown record kind", {2, 7}, 2);
    {
        Bytes d = {2};
        AppendCopy(&d, 5, 0);
        d.resize(d.size() - 3);
        add("ends inside a copy header", d, int64_t(d.size()) + 1);
    }
    {
        Bytes d = {2};
        AppendLiteral(&d, 2, FromString("hello"));
        // The digest lies at positions 6 to 37. Cutting 10 of 43 bytes leaves 33, which is inside
        // it, so the result is 34.
        d.resize(d.size() - 10);
        add("ends inside a literal's SHA-256", d, int64_t(d.size()) + 1);
    }
    {
        Bytes d = {1};
        AppendLiteral(&d, 1, FromString("hello"));
        d.resize(d.size() - 2);
        add("literal longer than what remains", d, int64_t(d.size()) + 1);
    }
    {
        Bytes d = {2};
        // The range ends at 23, past the 20 bytes of the old file. The record is complete at
        // position 13, and the error is placed just after it, at 14, which gives 15.
        AppendCopy(&d, 5, 18);
        add("copy reaching past the end of the old file", d, 15);
    }
    {
        Bytes d = {2};
        AppendCopy(&d, 1, 20);
        add("copy starting at the end of the old file", d, 15);
    }
    {
        Bytes d = {2};
        // Unlike a copy past the end, a wrapping range is charged to the last byte of the record
        // itself, at position 13, which gives 14.
        AppendCopy(&d, 10, UINT64_MAX - 3);
        add("copy range wrapping 64 bits", d, 14);
    }
    {
        Bytes d = {2};
        AppendLiteral(&d, 2, FromString("hello"));
        // The delta is 1 + 37 + 5 = 43 bytes, and the mismatch is reported just after the
        // literal's data, so as 43 + 1 = 44.
        d.back() ^= 1;
        add("version 2 literal whose SHA-256 does not match", d, 44);
    }
    {
        Bytes d = {2};
        AppendLiteral(&d, 2, {});
        // An empty literal has no data to wait for, so its mismatch falls on the last digest byte
        // at position 37 and gives 38, one less than the rule for a literal with data would.
        d[10] ^= 1;
        add("empty version 2 literal with a wrong SHA-256", d, 38);
    }
    // Literals are checked some at a time (whole ones in the buffer side by
    // side): the first one that does not match still decides the result,
    // whatever follows it, and wherever it falls among the others.
    for (size_t bad = 0; bad < 5; ++bad) {
        Bytes d = {2};
        int64_t result = 0;
        for (size_t i = 0; i < 5; ++i) {
            AppendLiteral(&d, 2, FromString(i % 2 == 0 ? "hello" : "literal"));
            if (i == bad) {
                d.back() ^= 1;
                // Taken while the bad literal is the last thing in the delta, so it keeps that
                // literal's end although more records follow. For bad = 0 it is 43 + 1 = 44; for
                // bad = 1, with 44 more bytes, it is 88.
                result = int64_t(d.size()) + 1;
            }
        }
        Bytes cutShort = d;
        AppendCopy(&d, 5, 18);
        add("a literal that does not match, then a copy past the old file's end", d, result);
        AppendLiteral(&cutShort, 2, FromString("cut"));
        // Makes the extra literal one byte short, a second error later in the delta that must not
        // replace the mismatch.
        cutShort.pop_back();
        add("a literal that does not match, then a delta cut short", cutShort, result);
    }
    // Copies through the codec's buffer, through a copy callback, and through
    // one that cannot copy these streams: the same results.
    const KavCopyFn copies[] = {nullptr, &kavtest::CopyMemory, &kavtest::CopyUnsupported};
    for (const Case& c : cases) {
        // A buffer of 1 byte splits each header, digest and literal, so the patch has to resume
        // anywhere, while 4096 holds these small deltas whole. Results must not depend on the
        // size.
        for (size_t bufferSize : {size_t(1), size_t(3), size_t(4096)}) {
            for (size_t copy = 0; copy < std::size(copies); ++copy) {
                Bytes output;
                const int64_t result = kavtest::Patch(old, c.delta, &output, bufferSize, bufferSize,
                                                      SIZE_MAX, copies[copy]);
                EXPECT_EQ(result, c.result)
                    << c.name << ", buffers of " << bufferSize << ", copy " << copy;
                if (c.result == KAV_OK) {
                    EXPECT_EQ(output, c.output) << c.name << ", copy " << copy;
                }
            }
        }
    }
}

// These callbacks report failure through a negative result. They ignore their stream argument, so
// tests can pass null for it.
int64_t FailingRead(void*, uint8_t*, size_t) {
    return -1;
}
int64_t FailingReadAt(void*, uint64_t, uint8_t*, size_t) {
    return -1;
}
int64_t FailingWrite(void*, const uint8_t*, size_t, const uint8_t*, size_t) {
    return -1;
}
// Claims one byte less than header and data together, which the codec has to treat as a failed
// write.
int64_t ShortWrite(void*, const uint8_t*, size_t headerLength, const uint8_t*, size_t dataLength) {
    return int64_t(headerLength + dataLength) - 1;
}
// A progress callback asks for a stop by returning something other than 0.
int StopAtOnce(void*, uint64_t) {
    return 1;
}

TEST(KavFingerprint, FailuresOfCallbacksAndStopRequests) {
    const Bytes old = RandomBytes(40000, 21);
    const Bytes signature = kavtest::Signature(old);
    Bytes buffer(2048), other(4096), out;
    kavtest::MemoryInput input{&old};

    // Signature: a failed read is reported, not taken for the end.
    EXPECT_EQ(KavFingerprint_signature(buffer.data(), buffer.size(), &FailingRead, nullptr,
                                       &kavtest::WriteMemory, &out, nullptr, nullptr),
              -1);
    input.position = 0;
    EXPECT_EQ(KavFingerprint_signature(buffer.data(), buffer.size(), &kavtest::ReadMemory, &input,
                                       &ShortWrite, nullptr, nullptr, nullptr),
              -1);
    // The runs share one input and leave its position where they ended, so it is rewound before
    // the next; otherwise that run would begin partway through the file or at its end.
    input.position = 0;
    EXPECT_EQ(KavFingerprint_signature(buffer.data(), buffer.size(), &kavtest::ReadMemory, &input,
                                       &kavtest::WriteMemory, &out, &StopAtOnce, nullptr),
              KAV_STOPPED);

    // Delta.
    KavFingerprint state;
    kavtest::MemoryInput signatureInput{&signature};
    ASSERT_GT(
        KavFingerprint_read_signature(&state, &kavtest::ReadMemory, &signatureInput, UINT64_MAX),
        0);
    EXPECT_EQ(KavFingerprint_delta(&state, buffer.data(), buffer.size(), &FailingRead, nullptr,
                                   &kavtest::WriteMemory, &out, UINT64_MAX, nullptr, nullptr),
              -1);
    input.position = 0;
    EXPECT_EQ(KavFingerprint_delta(&state, buffer.data(), buffer.size(), &kavtest::ReadMemory,
                                   &input, &FailingWrite, nullptr, UINT64_MAX, nullptr, nullptr),
              -1);
    input.position = 0;
    EXPECT_EQ(
        KavFingerprint_delta(&state, buffer.data(), buffer.size(), &kavtest::ReadMemory, &input,
                             &kavtest::WriteMemory, &out, UINT64_MAX, &StopAtOnce, nullptr),
        KAV_STOPPED);

    // Patch.
    const Bytes delta = kavtest::Delta(signature, old);
    kavtest::MemoryInput deltaInput{&delta}, oldInput{&old};
    // The delta is read in sequence and must be rewound for each run. The old file needs no
    // rewinding, as it is read by offset.
    auto patch = [&](KavWriteFn write, KavReadAtFn readOld, KavReadFn readDelta,
                     KavProgressFn progress) {
        deltaInput.position = 0;
        Bytes result;
        return KavFingerprint_patch(buffer.data(), buffer.size(), other.data(), other.size(), write,
                                    &result, readOld, &oldInput, readDelta, &deltaInput, progress,
                                    nullptr);
    };
    // The run with working callbacks comes first: it shows that buffers and delta are good, so the
    // failures below are due to the one callback exchanged in each.
    EXPECT_EQ(patch(&kavtest::WriteMemory, &kavtest::ReadMemoryAt, &kavtest::ReadMemory, nullptr),
              KAV_OK);
    EXPECT_EQ(patch(&kavtest::WriteMemory, &kavtest::ReadMemoryAt, &FailingRead, nullptr), -1);
    // The delta was made from the old file against its own signature, so it consists of copying,
    // and the old file is sure to be read.
    EXPECT_EQ(patch(&kavtest::WriteMemory, &FailingReadAt, &kavtest::ReadMemory, nullptr), -1);
    EXPECT_EQ(patch(&FailingWrite, &kavtest::ReadMemoryAt, &kavtest::ReadMemory, nullptr), -1);
    EXPECT_EQ(
        patch(&kavtest::WriteMemory, &kavtest::ReadMemoryAt, &kavtest::ReadMemory, &StopAtOnce),
        KAV_STOPPED);

    // A copy callback that fails, or claims more than it was asked for.
    auto patchCopying = [&](KavCopyFn copy) {
        deltaInput.position = 0;
        Bytes result;
        return KavFingerprint_patch(buffer.data(), buffer.size(), other.data(), other.size(),
                                    &kavtest::WriteMemory, &result, &kavtest::ReadMemoryAt,
                                    &oldInput, &kavtest::ReadMemory, &deltaInput, nullptr, nullptr,
                                    copy);
    };
    EXPECT_EQ(patchCopying(&kavtest::CopyMemory), KAV_OK);
    // A copy that fails outright ends the patch. That differs from CopyUnsupported in the test
    // above, after which the patch still gives its normal result.
    EXPECT_EQ(patchCopying([](void*, uint64_t, size_t, void*) -> int64_t { return -1; }), -1);
    EXPECT_EQ(patchCopying([](void*, uint64_t, size_t length, void*) -> int64_t {
                  return int64_t(length) + 1;
              }),
              -1);
}

// A memory output whose writes fail once it would pass its limit.
struct LimitedOutput {
    Bytes bytes;
    size_t limit = SIZE_MAX;
};

int64_t WriteLimited(void* stream, const uint8_t* header, size_t headerLength, const uint8_t* data,
                     size_t dataLength) {
    auto* output = static_cast<LimitedOutput*>(stream);
    // Checked before anything is stored, so a refused write leaves no partial bytes and the output
    // never grows past its limit.
    if (output->bytes.size() + headerLength + dataLength > output->limit) {
        return -1;
    }
    return kavtest::WriteMemory(&output->bytes, header, headerLength, data, dataLength);
}

// A delta of 40 version-2 literals, each followed by a copy of the old file.
struct ManyLiterals {
    Bytes old = RandomBytes(64 * 1024, 31);
    Bytes delta = {2};
    Bytes expected;
    std::vector<int64_t> mismatchResults;  // of each literal, when its data is changed
};

// Builds the delta, the output it should give and the result expected for each damaged literal
// side by side, so the three must be extended together. The last copy ends at 60000, within the
// old file's 65536 bytes.
ManyLiterals MakeManyLiterals() {
    ManyLiterals many;
    for (uint32_t i = 0; i < 40; ++i) {
        const Bytes data = RandomBytes(1000 + i * 7, 100 + i);
        AppendLiteral(&many.delta, 2, data);
        // Recorded before the copy is appended, so it is the literal's end plus 1. The first
        // literal has 1000 bytes and ends at 1 + 37 + 1000 = 1038, which gives 1039.
        many.mismatchResults.push_back(int64_t(many.delta.size()) + 1);
        many.expected.insert(many.expected.end(), data.begin(), data.end());
        AppendCopy(&many.delta, 1500, uint64_t(i) * 1500);
        many.expected.insert(many.expected.end(), many.old.begin() + i * 1500,
                             many.old.begin() + (i + 1) * 1500);
    }
    return many;
}

// A delta of many blocks has its literals checked on a second thread while
// the patch writes and copies: the output is the same as without, and the
// first literal that does not match still decides the result, in whichever
// block it falls (whole in a block or across two) and whatever fails after it.
TEST(KavFingerprintPatch, LiteralsCheckedOnASecondThreadDecideAsWithout) {
    const ManyLiterals many = MakeManyLiterals();
    const Bytes& old = many.old;
    const Bytes& delta = many.delta;
    const Bytes& expected = many.expected;
    const std::vector<int64_t>& mismatchResults = many.mismatchResults;
    const auto patch = [&](const Bytes& d, size_t bufferSize, size_t outputLimit) {
        kavtest::MemoryInput oldInput{&old}, deltaInput{&d};
        Bytes deltaBuffer(bufferSize), oldBuffer(4096);
        LimitedOutput output;
        output.limit = outputLimit;
        const int64_t result =
            KavFingerprint_patch(deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(),
                                 oldBuffer.size(), &WriteLimited, &output, &kavtest::ReadMemoryAt,
                                 &oldInput, &kavtest::ReadMemory, &deltaInput, nullptr, nullptr);
        EXPECT_TRUE(result != KAV_OK || output.bytes == expected);
        return result;
    };
    for (const auto mode : {kavtest::CLiteralChecks::kOwnThread, kavtest::CLiteralChecks::kShared,
                            kavtest::CLiteralChecks::kSecondThread}) {
        // Nothing calls this object after it is built; building it is what selects how literals
        // are checked for the patches in this pass.
        kavtest::CLiteralChecks checks(mode);
        // A literal with its copy takes 1050 to 1323 bytes, so a block of 4096 holds about three
        // pairs and one of 9000 about seven. The sizes differ from pair to pair, so literals fall
        // across block ends in different places.
        for (const size_t bufferSize : {size_t(4096), size_t(9000)}) {
            SCOPED_TRACE(testing::Message()
                         << "checks " << int(mode) << ", " << bufferSize << "-byte blocks");
            EXPECT_EQ(patch(delta, bufferSize, SIZE_MAX), KAV_OK);
            // One byte too little room makes the final write fail, which belongs to the last copy.
            // With sound literals the write error is the result.
            EXPECT_EQ(patch(delta, bufferSize, expected.size() - 1), KAV_IO_ERROR);
            for (const size_t bad : {size_t(0), size_t(1), size_t(2), size_t(17), size_t(39)}) {
                SCOPED_TRACE(testing::Message() << "literal " << bad);
                Bytes corrupt = delta;
                // The result is one past the literal's end, counted from 1, so subtracting 2 gives
                // the index of its last data byte: 1039 leads to 1037 for the first.
                corrupt[size_t(mismatchResults[bad]) - 2] ^= 1;  // its last byte
                EXPECT_EQ(patch(corrupt, bufferSize, SIZE_MAX), mismatchResults[bad]);
                // The write fails at the last copy, which follows every literal, so the mismatch
                // must win although a checker on another thread may finish after the write has
                // failed.
                EXPECT_EQ(patch(corrupt, bufferSize, expected.size() - 1), mismatchResults[bad]);
                Bytes copyPastTheEnd = corrupt;
                // An offset equal to the old file's size is already out of range, so this adds a
                // format error at the very end of the delta.
                AppendCopy(&copyPastTheEnd, 10, old.size());
                EXPECT_EQ(patch(copyPastTheEnd, bufferSize, SIZE_MAX), mismatchResults[bad]);
                Bytes cutShort = corrupt;
                AppendLiteral(&cutShort, 2, FromString("cut"));
                cutShort.pop_back();
                EXPECT_EQ(patch(cutShort, bufferSize, SIZE_MAX), mismatchResults[bad]);
            }
        }
    }
}

// Patches on several threads at once share the one helper thread: each still
// gets its own output and result, whichever patch the helper is busy with.
TEST(KavFingerprintPatch, PatchesOnSeveralThreadsShareTheHelper) {
    const ManyLiterals many = MakeManyLiterals();
    Bytes corrupt = many.delta;
    corrupt[size_t(many.mismatchResults[17]) - 2] ^= 1;
    const kavtest::CLiteralChecks checks(kavtest::CLiteralChecks::kShared);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // objects go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Neighbouring threads are on opposite inputs at the same step, so intact and
                // damaged deltas are patched side by side and a result handed to the wrong patch
                // would show.
                const bool bad = (i + t) % 2 == 1;
                Bytes output;
                const int64_t result =
                    kavtest::Patch(many.old, bad ? corrupt : many.delta, &output, 4096, 4096);
                // A damaged delta is judged by its result alone, an intact one by its output too.
                // Threads count failures in an atomic and the assertion is left to the main
                // thread.
                if (result != (bad ? many.mismatchResults[17] : KAV_OK) ||
                    (!bad && output != many.expected)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// GoogleTest runs suites whose names end in DeathTest before the others, so these processes are
// split off before the tests above start threads. Each statement runs in a child process, and the
// text must match what it prints on the way out.
TEST(KavFingerprintDeathTest, MissingCallbacksStopTheProgram) {
    uint8_t buffer[16];
    KavFingerprint state;
    EXPECT_DEATH(KavFingerprint_signature(buffer, sizeof(buffer), &kavtest::ReadMemory, nullptr,
                                          nullptr, nullptr, nullptr, nullptr),
                 "write_fp && read_file");
    // Both callbacks are given here; it is the missing state, the first argument, that fails the
    // check.
    EXPECT_DEATH(
        KavFingerprint_delta(nullptr, buffer, sizeof(buffer), &kavtest::ReadMemory, nullptr,
                             &kavtest::WriteMemory, nullptr, UINT64_MAX, nullptr, nullptr),
        "write_delta && read_file && old_file_fp");
    // The new file's writer and the delta's reader are present, so the missing reader of the old
    // file is what stops it.
    EXPECT_DEATH(KavFingerprint_patch(buffer, sizeof(buffer), buffer, sizeof(buffer),
                                      &kavtest::WriteMemory, nullptr, nullptr, nullptr,
                                      &kavtest::ReadMemory, nullptr, nullptr, nullptr),
                 "write_new && read_old && read_delta");
    EXPECT_DEATH(KavFingerprint_signature_delta(&state, buffer, sizeof(buffer), nullptr, nullptr,
                                                &kavtest::ReadMemory, nullptr, nullptr, nullptr,
                                                &kavtest::WriteMemory, nullptr, nullptr, nullptr),
                 "read_old_file");
}

}  // namespace
