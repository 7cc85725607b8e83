// Rolling-fingerprint delta codec: content-defined chunks cut by a Rabin
// fingerprint and named by their SHA-256; signatures, deltas and patches in the
// back end's little-endian format. All input and output go through callbacks
// with an opaque stream pointer, so the same code serves files, memory and
// network buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "service/backend/KavSha256.h"

// Defaults of a chunker (all carried in a signature's header).
constexpr uint16_t KAV_DEFAULT_MODE = 2;
constexpr uint32_t KAV_DEFAULT_MINIMUM = 8192;
constexpr uint32_t KAV_DEFAULT_MAXIMUM = 10000;
constexpr uint32_t KAV_DEFAULT_WINDOW = 48;
constexpr uint8_t KAV_DEFAULT_BOUNDARY = 0;
constexpr uint32_t KAV_MIN_WINDOW = 8;
constexpr uint32_t KAV_MAX_WINDOW = 200;
// The longest chunk a signature may ask for. The chunk buffer is sized from
// header fields that come from the network, so they are bounded before use.
constexpr uint32_t KAV_MAX_CHUNK_BYTES = 16u * 1024 * 1024;
// The Rabin polynomial: bit k is the coefficient of x to the power k.
constexpr uint64_t KAV_RABIN_POLYNOMIAL = 0xBFE6B8A5BF378D83ULL;

constexpr size_t KAV_SIGNATURE_HEADER_BYTES = 15;
constexpr size_t KAV_SIGNATURE_HEADER_MODE3_BYTES = 17;
constexpr size_t KAV_SIGNATURE_ENTRY_BYTES = 44;
constexpr size_t KAV_COPY_RECORD_BYTES = 13;
constexpr size_t KAV_LITERAL1_HEADER_BYTES = 5;
constexpr size_t KAV_LITERAL2_HEADER_BYTES = 37;

// Callbacks. The stream argument is handed through unchanged.
// read: the count read, 0 at the end, a negative value on failure.
using KavReadFn = int64_t (*)(void* stream, uint8_t* buffer, size_t length);
// read at: the count read, 0 at the end of the stream, a negative value on failure.
using KavReadAtFn = int64_t (*)(void* stream, uint64_t offset, uint8_t* buffer, size_t length);
// write: the header part, then the data part (either may be empty); the count
// written, or a negative value on failure.
using KavWriteFn = int64_t (*)(void* stream, const uint8_t* header, size_t headerLength,
                               const uint8_t* data, size_t dataLength);
// copy old: copies up to length bytes of the old input, from offset on, to
// the end of the output without handing them to the caller (files copy them
// in the kernel): the count copied, 0 at the end of the old input, a negative
// value on failure, or KAV_COPY_UNSUPPORTED, with nothing copied, when these
// two streams cannot be copied so (the patch then reads and writes).
using KavCopyFn = int64_t (*)(void* oldInput, uint64_t offset, size_t length, void* output);
// progress: 0 to go on; anything else stops the operation with -2.
using KavProgressFn = int (*)(void* userData, uint64_t bytesDone);

// Results of the operations.
constexpr int64_t KAV_OK = 0;
constexpr int64_t KAV_IO_ERROR = -1;
constexpr int64_t KAV_STOPPED = -2;
// A signature of more entries than its reader accepts.
constexpr int64_t KAV_TOO_MANY_ENTRIES = -3;
// A delta that would pass the size its maker may write.
constexpr int64_t KAV_DELTA_TOO_LARGE = -4;
// Of a copy callback only: no copy between these streams.
constexpr int64_t KAV_COPY_UNSUPPORTED = -5;

struct KavFingerprintChunk {
    KavFingerprintChunk* next;  // list link
    uint64_t offset;
    uint32_t length;
    uint8_t sha256[KAV_SHA256_BYTES];
};

// Singly linked list in stream order; appends at the back, pops at the front.
struct KavSList {
    KavFingerprintChunk* head = nullptr;
    KavFingerprintChunk* tail = nullptr;
};

void KavSList_push_back(KavSList* list, KavFingerprintChunk* chunk);
KavFingerprintChunk* KavSList_pop_front(KavSList* list);

// A chunk of a searchable signature. Entries sit in one array in stream order
// and chain by index, so a signature costs about 52 bytes per entry and no
// allocation of its own per entry.
struct KavChunkEntry {
    uint64_t offset;
    uint32_t length;
    uint32_t chainNext;  // the next entry of the bucket's chain, or KAV_NO_ENTRY
    uint8_t sha256[KAV_SHA256_BYTES];
};

constexpr uint32_t KAV_NO_ENTRY = UINT32_MAX;
// Entries are indexed by 32 bits.
constexpr uint64_t KAV_MAX_TABLE_ENTRIES = uint64_t(KAV_NO_ENTRY) - 1;

// Chunks by SHA-256. The bucket is the digest's leading bits (its first byte
// while the table holds 256 buckets); an entry goes to the front of its chain,
// so among equal chunks the one inserted last (the latest in the old file)
// wins. The buckets double as the entries grow, keeping each chain's order.
struct KavChunkTable {
    std::vector<KavChunkEntry> entries;  // in stream order
    std::vector<uint32_t> buckets;
    uint32_t bits = 0;
};

// expectedEntries sizes the table at once (0: unknown).
void KavChunkTable_init(KavChunkTable* table, uint64_t expectedEntries = 0);
// False when the table holds KAV_MAX_TABLE_ENTRIES already.
bool KavChunkTable_insert(KavChunkTable* table, uint64_t offset, uint32_t length,
                          const uint8_t sha256[KAV_SHA256_BYTES]);
const KavChunkEntry* KavChunkTable_lookup(const KavChunkTable* table,
                                          const uint8_t key[KAV_SHA256_BYTES]);

// T reduces the byte that leaves the top of the fingerprint, U removes the byte
// that leaves the window.
struct KavRabinWindow {
    uint32_t window = 0;
    uint64_t t[256];
    uint64_t u[256];
    uint64_t fingerprint = 0;
};

// Builds both tables for the window; false for a window outside 8 to 200.
bool KavRabinWindow_init(KavRabinWindow* rabin, uint32_t window);

// One step from fingerprint f with the entering byte in and the leaving byte out.
inline uint64_t KavRabinWindow_roll(const KavRabinWindow* rabin, uint64_t f, uint8_t in,
                                    uint8_t out) {
    f = ((f << 8) | in) ^ rabin->t[f >> 56] ^ rabin->u[out];
    return f ^ (KAV_RABIN_POLYNOMIAL & (0 - (f >> 63)));
}

inline void KavRabinWindow_step(KavRabinWindow* rabin, uint8_t in, uint8_t out) {
    rabin->fingerprint = KavRabinWindow_roll(rabin, rabin->fingerprint, in, out);
}

enum class KavRecordKind : uint8_t { None = 0, Literal = 1, Copy = 2 };

struct KavDeltaRecord {
    uint16_t mode = 0;
    KavRecordKind kind = KavRecordKind::None;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint8_t sha256[KAV_SHA256_BYTES] = {};
};

struct KavFingerprint {
    KavFingerprint() = default;
    KavFingerprint(const KavFingerprint&) = delete;
    KavFingerprint& operator=(const KavFingerprint&) = delete;
    ~KavFingerprint();

    uint16_t mode = 0;
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    uint32_t window = 0;
    uint8_t boundary = 0;
    std::unique_ptr<KavRabinWindow> rabin;
    KavSha256 sha256;
    KavSList chunks;
    std::unique_ptr<KavChunkTable> table;  // only for a signature that will be searched
    uint64_t bytesFed = 0;
    uint64_t chunksCut = 0;
    KavDeltaRecord pending;                          // delta generation only
    KavFingerprintChunk* completed_chunk = nullptr;  // cut by the last feed call
    // window + longest chunk bytes; the first window bytes stay zero.
    std::unique_ptr<uint8_t[]> buffer;
    // Only a delta writes a chunk's bytes out; a signature needs the buffer
    // for the bytes that leave the window alone.
    bool keepChunkBytes = true;
    uint32_t bufferChunkBytes = 0;
    // The fingerprint only decides cuts from the minimum on and covers the
    // last window bytes, so it is rolled from here on (0 when minimum <= window).
    uint32_t rollStart = 0;
};

// 0, or -1 for a window outside 8 to 200, a longest chunk above
// KAV_MAX_CHUNK_BYTES or no memory.
int64_t KavFingerprint_init(KavFingerprint* state, uint16_t mode, uint32_t minimum,
                            uint32_t maximum, uint32_t window, uint8_t boundary);
void KavFingerprint_free(KavFingerprint* state);
// Feeds bytes; returns the count taken, less than count when a chunk was cut
// (then in completed_chunk).
size_t KavFingerprint_add(KavFingerprint* state, const uint8_t* bytes, size_t count);
// Completes the SHA-256 of the chunk being filled (the last one).
void KavFingerprint_finish(KavFingerprint* state);
const KavChunkEntry* KavFingerprint_lookup(const KavFingerprint* signature,
                                           const KavFingerprintChunk* chunk);

int64_t KavFingerprint_signature(uint8_t* buffer, size_t bufferSize, KavReadFn read_file,
                                 void* input, KavWriteFn write_fp, void* output,
                                 KavProgressFn progress, void* userData);
// The number of bytes of header and whole entries read; 0 when the signature
// cannot be parsed; KAV_TOO_MANY_ENTRIES when it holds more than maxEntries
// entries (the state is then empty). expectedEntries sizes the table at once
// (0: unknown), such as the count that the signature's size allows.
int64_t KavFingerprint_read_signature(KavFingerprint* state, KavReadFn read, void* input,
                                      uint64_t maxEntries, uint64_t expectedEntries = 0);
// Writes at most maxDeltaBytes (header included): a delta that would pass
// them stops with KAV_DELTA_TOO_LARGE before the write that would.
int64_t KavFingerprint_delta(KavFingerprint* old_file_fp, uint8_t* buffer, size_t bufferSize,
                             KavReadFn read_file, void* input, KavWriteFn write_delta, void* output,
                             uint64_t maxDeltaBytes, KavProgressFn progress, void* userData);
// 0 on success, -1 on an input or output failure, -2 when stopped, and the
// delta position plus 1 on a format error (a version-2 literal whose data
// does not match its SHA-256 is one; every literal is checked, on a second
// thread while the patch writes when there are many). On any result but 0 what was
// written is incomplete and must be discarded. With copy_old the copies of
// the old input go through it, and through read_old and write_new only where
// it answers KAV_COPY_UNSUPPORTED.
int64_t KavFingerprint_patch(uint8_t* deltaBuffer, size_t deltaBufferSize, uint8_t* oldBuffer,
                             size_t oldBufferSize, KavWriteFn write_new, void* output,
                             KavReadAtFn read_old, void* oldInput, KavReadFn read_delta,
                             void* deltaInput, KavProgressFn progress, void* userData,
                             KavCopyFn copy_old = nullptr);
int64_t KavFingerprint_signature_delta(KavFingerprint* state, uint8_t* buffer, size_t bufferSize,
                                       KavReadFn read_old_file, void* oldInput, KavReadFn read_file,
                                       void* newInput, KavWriteFn write_fp, void* signatureOutput,
                                       KavWriteFn write_delta, void* deltaOutput,
                                       KavProgressFn progress, void* userData);

// Encoders with fixed layouts; each returns the count of bytes it wrote.
// Header: 15 bytes (17 for mode 3), nothing for mode 0 or a mode above 3.
size_t KavFingerprint_encode_header(const KavFingerprint* state, uint8_t* out);
// Entry: 44 bytes for modes 1 and 2, nothing otherwise.
size_t KavFingerprint_encode_entry(uint16_t mode, const KavFingerprintChunk* chunk, uint8_t* out);
// Delta header: the version byte for modes 1 and 2, "KvD" and it for mode 3.
size_t KavFingerprint_encode_delta_header(uint16_t mode, uint8_t* out);
// Record header: 13 bytes for a copy, 5 or 37 for a literal of version 1 or 2.
size_t KavDeltaRecord_encode(const KavDeltaRecord* record, uint8_t* out);
// Adds a copy to the pending one when their old-file ranges are contiguous and
// the length stays within 32 bits.
bool KavDeltaRecord_merge(KavDeltaRecord* pending, const KavDeltaRecord* record);

enum class KavDeltaParserState : uint8_t {
    Start,
    Magic2,
    Magic3,
    Version,
    Record,
    LiteralHeader,
    CopyHeader,
    LiteralData,
    Copy,
};

// What the parser stopped for.
enum class KavDeltaParserEvent : uint8_t {
    NeedMore,       // every byte offered was taken
    LiteralHeader,  // a literal's header is complete; its data follows
    CopyHeader,     // a copy's header is complete; the caller copies the range
    LiteralData,    // the bytes taken are a piece of literal data
    Error,          // a format error at the position
};

struct KavDeltaParser {
    uint32_t count = 0;     // bytes read within the current header or data
    uint64_t position = 0;  // delta bytes consumed
    KavDeltaParserState state = KavDeltaParserState::Start;
    uint8_t version = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint8_t sha256[KAV_SHA256_BYTES] = {};
    KavSha256 literalSha256;  // of a version-2 literal's data, checked at its end
    // Set by the caller after a literal's header: it checks this literal's
    // SHA-256 itself (from its whole data), and the parser does not.
    bool callerChecksLiteral = false;
};

void KavDeltaParser_reset(KavDeltaParser* parser);
// Takes bytes until an event; *taken is the count taken. For LiteralData the
// bytes taken are the piece; a piece that completes a version-2 literal whose
// SHA-256 does not match is an Error instead.
KavDeltaParserEvent KavDeltaParser_parse(KavDeltaParser* parser, const uint8_t* bytes, size_t count,
                                         size_t* taken);
// Counts copied bytes against the copy's length.
void KavDeltaParser_copied(KavDeltaParser* parser, uint32_t count);
// True when the delta may end here: not inside a header or a record's data.
bool KavDeltaParser_complete(const KavDeltaParser* parser);

namespace kavfingerprint::testing {
// The literal bytes of one delta block from which a patch has a second
// thread help check them (0: always, SIZE_MAX: never); the previous value.
size_t SetThreadedCheckBytes(size_t bytes);
// With leave set, a patch helped by the second thread leaves every check of
// the block to it instead of taking what is left itself.
void LeaveChecksToThread(bool leave);
}  // namespace kavfingerprint::testing
