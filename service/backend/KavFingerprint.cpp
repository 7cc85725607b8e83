#include "service/backend/KavFingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

[[noreturn]] void AssertionFailed(const char* expression) {
    std::fprintf(stderr, "KavFingerprint: assertion failed: %s\n", expression);
    std::abort();
}

// Missing callbacks are a programming error, stopped in every build.
#define KAV_REQUIRE(condition)           \
    do {                                 \
        if (!(condition)) {              \
            AssertionFailed(#condition); \
        }                                \
    } while (0)

void PutLe16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

void PutLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = uint8_t(value >> (8 * i));
    }
}

void PutLe64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(value >> (8 * i));
    }
}

uint16_t GetLe16(const uint8_t* in) {
    return uint16_t(in[0] | (in[1] << 8));
}

uint32_t GetLe32(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

uint64_t GetLe64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// Polynomials over GF(2) modulo P, kept below degree 63.
uint64_t TimesX(uint64_t remainder) {
    const uint64_t shifted = remainder << 1;
    return (shifted >> 63) != 0 ? shifted ^ KAV_RABIN_POLYNOMIAL : shifted;
}

// table[i] = (i times x to the power) mod P, by long division one bit at a time.
void BuildTable(uint64_t table[256], uint32_t power) {
    uint64_t bitValues[8];
    uint64_t remainder = 1;
    for (uint32_t k = 0; k < power; ++k) {
        remainder = TimesX(remainder);
    }
    for (int bit = 0; bit < 8; ++bit) {
        bitValues[bit] = remainder;
        remainder = TimesX(remainder);
    }
    for (int i = 0; i < 256; ++i) {
        uint64_t value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if ((i >> bit) & 1) {
                value ^= bitValues[bit];
            }
        }
        table[i] = value;
    }
}

// Reads until length bytes, the end or a failure: the count read, or the
// failing read's negative result.
int64_t ReadFully(KavReadFn read, void* input, uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const int64_t got = read(input, buffer + done, length - done);
        if (got < 0) {
            return got;
        }
        if (got == 0) {
            break;
        }
        if (uint64_t(got) > length - done) {
            return KAV_IO_ERROR;
        }
        done += size_t(got);
    }
    return int64_t(done);
}

// A block read: the count, 0 at the end or a negative failure. A callback that
// claims more than the room it was given has failed.
int64_t ReadBlock(KavReadFn read, void* input, uint8_t* buffer, size_t size) {
    const int64_t got = read(input, buffer, size);
    return got > 0 && uint64_t(got) > size ? KAV_IO_ERROR : got;
}

// A write that is not whole is a failure.
int64_t WriteWhole(KavWriteFn write, void* output, const uint8_t* header, size_t headerLength,
                   const uint8_t* data, size_t dataLength) {
    const int64_t written = write(output, header, headerLength, data, dataLength);
    if (written < 0) {
        return written;
    }
    if (uint64_t(written) != uint64_t(headerLength) + dataLength) {
        return KAV_IO_ERROR;
    }
    return KAV_OK;
}

size_t BucketOf(const uint8_t key[KAV_SHA256_BYTES], uint32_t bits) {
    uint64_t lead = 0;
    for (int i = 0; i < 8; ++i) {
        lead = (lead << 8) | key[i];
    }
    return size_t(lead >> (64 - bits));
}

// Up to two entries per bucket on average: chains stay short and the buckets
// cost at most 4 bytes per entry.
constexpr uint32_t kMinTableBits = 8;
constexpr uint32_t kMaxTableBits = 31;

uint32_t TableBitsFor(uint64_t entries) {
    uint32_t bits = kMinTableBits;
    while (bits < kMaxTableBits && (uint64_t(2) << bits) < entries) {
        ++bits;
    }
    return bits;
}

// Rebuilds the chains over the entries in stream order, so that each chain
// holds its later entries first.
void RebuildTable(KavChunkTable* table, uint32_t bits) {
    table->bits = bits;
    table->buckets.assign(size_t(1) << bits, KAV_NO_ENTRY);
    for (size_t i = 0; i < table->entries.size(); ++i) {
        KavChunkEntry& entry = table->entries[i];
        uint32_t& head = table->buckets[BucketOf(entry.sha256, bits)];
        entry.chainNext = head;
        head = uint32_t(i);
    }
}

void StartChunk(KavFingerprint* state, uint64_t offset) {
    auto* chunk = new KavFingerprintChunk{};
    chunk->next = nullptr;
    chunk->offset = offset;
    KavSList_push_back(&state->chunks, chunk);
}

int64_t WriteEntry(const KavFingerprint* state, const KavFingerprintChunk* chunk, KavWriteFn write,
                   void* output) {
    uint8_t entry[KAV_SIGNATURE_ENTRY_BYTES];
    const size_t length = KavFingerprint_encode_entry(state->mode, chunk, entry);
    return WriteWhole(write, output, entry, length, nullptr, 0);
}

int64_t WriteTableEntry(const KavFingerprint* state, const KavChunkEntry& stored, KavWriteFn write,
                        void* output) {
    KavFingerprintChunk chunk{};
    chunk.offset = stored.offset;
    chunk.length = stored.length;
    std::memcpy(chunk.sha256, stored.sha256, KAV_SHA256_BYTES);
    uint8_t entry[KAV_SIGNATURE_ENTRY_BYTES];
    const size_t length = KavFingerprint_encode_entry(state->mode, &chunk, entry);
    return WriteWhole(write, output, entry, length, nullptr, 0);
}

int64_t WriteHeader(const KavFingerprint* state, KavWriteFn write, void* output) {
    uint8_t header[KAV_SIGNATURE_HEADER_MODE3_BYTES];
    const size_t length = KavFingerprint_encode_header(state, header);
    return WriteWhole(write, output, header, length, nullptr, 0);
}

void DropFront(KavFingerprint* state) {
    KavFingerprintChunk* front = KavSList_pop_front(&state->chunks);
    KAV_REQUIRE(front == state->completed_chunk);
    delete front;
    state->completed_chunk = nullptr;
}

// --- delta generation -------------------------------------------------------

KavDeltaRecord BuildRecord(const KavFingerprint* signature, const KavFingerprintChunk* chunk) {
    KavDeltaRecord record;
    record.mode = signature->mode;
    const KavChunkEntry* match = KavFingerprint_lookup(signature, chunk);
    // An entry whose range would wrap the 64-bit offsets is no place to copy
    // from: the patch refuses such a record.
    if (match != nullptr && match->offset + chunk->length >= match->offset) {
        record.kind = KavRecordKind::Copy;
        record.offset = match->offset;
    } else {
        record.kind = KavRecordKind::Literal;
        record.offset = 0;
    }
    record.length = chunk->length;
    std::memcpy(record.sha256, chunk->sha256, KAV_SHA256_BYTES);
    return record;
}

// The delta's output, counted against the most bytes it may take.
struct DeltaOutput {
    KavWriteFn write;
    void* output;
    uint64_t written;
    uint64_t maxBytes;
};

int64_t WriteDelta(DeltaOutput* out, const uint8_t* header, size_t headerLength,
                   const uint8_t* data, size_t dataLength) {
    const uint64_t length = uint64_t(headerLength) + dataLength;
    if (length > out->maxBytes - out->written) {
        return KAV_DELTA_TOO_LARGE;
    }
    if (WriteWhole(out->write, out->output, header, headerLength, data, dataLength) != KAV_OK) {
        return KAV_IO_ERROR;
    }
    out->written += length;
    return KAV_OK;
}

int64_t WriteRecord(const KavDeltaRecord& record, const uint8_t* data, DeltaOutput* out) {
    uint8_t header[KAV_LITERAL2_HEADER_BYTES];
    const size_t length = KavDeltaRecord_encode(&record, header);
    const size_t dataLength = record.kind == KavRecordKind::Literal ? record.length : 0;
    return WriteDelta(out, header, length, data, dataLength);
}

// The emission step for a cut chunk (final = false) or the last chunk, whose
// bytes are at data.
int64_t Emit(const KavFingerprint* signature, KavFingerprint* state,
             const KavFingerprintChunk* chunk, const uint8_t* data, bool final, DeltaOutput* out) {
    const KavDeltaRecord record = BuildRecord(signature, chunk);
    KavDeltaRecord& pending = state->pending;
    if (KavDeltaRecord_merge(&pending, &record)) {
        return final ? WriteRecord(pending, nullptr, out) : KAV_OK;
    }
    if (pending.kind != KavRecordKind::None) {
        const int64_t result = WriteRecord(pending, nullptr, out);
        if (result != KAV_OK) {
            return result;
        }
        pending.kind = KavRecordKind::None;
    }
    if (record.kind == KavRecordKind::Copy && !final) {
        pending = record;
        return KAV_OK;
    }
    return WriteRecord(record, data, out);
}

// Where the chunker cuts a chunk that starts at bytes, as KavFingerprint_add
// does from a fresh chunk (fingerprint 0): bytes holds at least the longest
// chunk, so the cut rule ends the chunk within it.
uint32_t CutLength(const KavFingerprint* state, const uint8_t* bytes) {
    const KavRabinWindow* rabin = state->rabin.get();
    const uint32_t window = state->window;
    const uint32_t leavingFrom = state->rollStart + window;
    const uint32_t minimum = state->minimum;
    const uint32_t maximum = state->maximum;
    const uint8_t boundary = state->boundary;
    uint64_t f = 0;
    uint32_t length = state->rollStart;
    for (;;) {
        const uint8_t leaving = length >= leavingFrom ? bytes[length - window] : 0;
        f = KavRabinWindow_roll(rabin, f, bytes[length], leaving);
        ++length;
        if (length >= minimum && (length >= maximum || uint8_t(f >> 56) == boundary)) {
            return length;
        }
    }
}

// Cuts and emits the whole chunks at the front of bytes while one of the
// longest length still fits: cut where they lie, without the copy into the
// chunker's buffer, and hashed up to KAV_SHA256_LANES at a time side by side.
// The chunk being filled must be fresh; it stays so, after the chunks taken.
// The count of bytes taken, or a negative result.
int64_t EmitWholeChunks(const KavFingerprint* signature, KavFingerprint* state,
                        const uint8_t* bytes, size_t count, DeltaOutput* out) {
    KavFingerprintChunk* chunk = state->chunks.tail;
    size_t taken = 0;
    while (count - taken >= state->bufferChunkBytes) {
        const uint8_t* data[KAV_SHA256_LANES];
        size_t lengths[KAV_SHA256_LANES];
        size_t lanes = 0;
        for (; lanes < KAV_SHA256_LANES && count - taken >= state->bufferChunkBytes; ++lanes) {
            data[lanes] = bytes + taken;
            lengths[lanes] = CutLength(state, bytes + taken);
            taken += lengths[lanes];
        }
        uint8_t digests[KAV_SHA256_LANES][KAV_SHA256_BYTES];
        KavSha256_digest_lanes(data, lengths, lanes, digests);
        for (size_t i = 0; i < lanes; ++i) {
            chunk->length = uint32_t(lengths[i]);
            std::memcpy(chunk->sha256, digests[i], KAV_SHA256_BYTES);
            state->bytesFed += lengths[i];
            ++state->chunksCut;
            if (state->table != nullptr) {
                KavChunkTable_insert(state->table.get(), chunk->offset, chunk->length,
                                     chunk->sha256);
            }
            const int64_t result = Emit(signature, state, chunk, data[i], false, out);
            if (result != KAV_OK) {
                return result;
            }
            chunk->offset += lengths[i];
            chunk->length = 0;
        }
    }
    return int64_t(taken);
}

int64_t Delta(KavFingerprint* signature, uint8_t* buffer, size_t bufferSize, KavReadFn read_file,
              void* input, KavWriteFn write_delta, void* output, uint64_t maxDeltaBytes,
              KavProgressFn progress, void* userData) {
    // Only versions 1 and 2 have records; a delta that no patch can read is
    // never made.
    if (signature->mode != 1 && signature->mode != 2) {
        return KAV_IO_ERROR;
    }
    if (bufferSize == 0) {
        return KAV_IO_ERROR;
    }
    KavFingerprint state;
    if (KavFingerprint_init(&state, signature->mode, signature->minimum, signature->maximum,
                            signature->window, signature->boundary) != KAV_OK) {
        return KAV_IO_ERROR;
    }
    DeltaOutput out{write_delta, output, 0, maxDeltaBytes};
    uint8_t header[4];
    const size_t headerLength = KavFingerprint_encode_delta_header(state.mode, header);
    int64_t result = WriteDelta(&out, header, headerLength, nullptr, 0);
    if (result != KAV_OK) {
        return result;
    }
    for (;;) {
        const int64_t got = ReadBlock(read_file, input, buffer, bufferSize);
        if (got < 0) {
            return got;
        }
        if (got == 0) {
            break;
        }
        size_t used = 0;
        while (used < size_t(got)) {
            // Chunks that lie whole in the block are cut there; the one that
            // runs into the next block goes through the chunker's buffer.
            if (state.chunks.tail->length == 0) {
                const int64_t whole =
                    EmitWholeChunks(signature, &state, buffer + used, size_t(got) - used, &out);
                if (whole < 0) {
                    return whole;
                }
                used += size_t(whole);
                if (progress != nullptr && whole > 0 && progress(userData, state.bytesFed) != 0) {
                    return KAV_STOPPED;
                }
                if (used == size_t(got)) {
                    break;
                }
            }
            used += KavFingerprint_add(&state, buffer + used, size_t(got) - used);
            if (state.completed_chunk != nullptr) {
                // A literal's bytes are still in the chunk buffer: the next
                // feed has not run.
                result = Emit(signature, &state, state.completed_chunk,
                              state.buffer.get() + state.window, false, &out);
                if (result != KAV_OK) {
                    return result;
                }
                DropFront(&state);
            }
            if (progress != nullptr && progress(userData, state.bytesFed) != 0) {
                return KAV_STOPPED;
            }
        }
    }
    KavFingerprint_finish(&state);
    result =
        Emit(signature, &state, state.chunks.tail, state.buffer.get() + state.window, true, &out);
    if (result != KAV_OK) {
        return result;
    }
    KavFingerprint_free(&state);
    return KAV_OK;
}

// --- patch ------------------------------------------------------------------

// The callbacks of a patch and their buffers.
struct PatchStreams {
    uint8_t* oldBuffer;
    size_t oldBufferSize;
    KavWriteFn write_new;
    void* output;
    KavReadAtFn read_old;
    void* oldInput;
    KavCopyFn copy_old;  // null once it cannot copy between these streams
};

// Copies length bytes of the old input from offset on to the output. A copy
// that reaches past the old input's end is a format error at position.
int64_t CopyRange(uint64_t offset, uint32_t length, uint64_t position, PatchStreams* streams) {
    uint32_t done = 0;
    while (done < length && streams->copy_old != nullptr) {
        const size_t want = length - done;
        const int64_t got =
            streams->copy_old(streams->oldInput, offset + done, want, streams->output);
        if (got == KAV_COPY_UNSUPPORTED) {
            streams->copy_old = nullptr;
            break;
        }
        if (got < 0 || uint64_t(got) > want) {
            return KAV_IO_ERROR;
        }
        if (got == 0) {
            return int64_t(position) + 1;
        }
        done += uint32_t(got);
    }
    while (done < length) {
        const size_t want = std::min<size_t>(streams->oldBufferSize, length - done);
        const int64_t got =
            streams->read_old(streams->oldInput, offset + done, streams->oldBuffer, want);
        if (got < 0 || uint64_t(got) > want) {
            return KAV_IO_ERROR;
        }
        if (got == 0) {
            // The delta does not fit this file.
            return int64_t(position) + 1;
        }
        if (WriteWhole(streams->write_new, streams->output, nullptr, 0, streams->oldBuffer,
                       size_t(got)) != KAV_OK) {
            return KAV_IO_ERROR;
        }
        done += uint32_t(got);
    }
    return KAV_OK;
}

// A version-2 literal whose data lies whole in the delta buffer.
struct PatchLiteral {
    const uint8_t* data;
    size_t length;
    uint64_t end;  // the delta position after the data
    uint8_t sha256[KAV_SHA256_BYTES];
};

// Hashes literals [first, first + count) side by side, which is faster than
// one by one: KAV_OK, or the result of the first whose data does not match
// (its end position plus 1, as the parser reports it).
int64_t CheckLiterals(const PatchLiteral* literals, size_t count) {
    const uint8_t* data[KAV_SHA256_LANES];
    size_t lengths[KAV_SHA256_LANES];
    for (size_t i = 0; i < count; ++i) {
        data[i] = literals[i].data;
        lengths[i] = literals[i].length;
    }
    uint8_t digests[KAV_SHA256_LANES][KAV_SHA256_BYTES];
    KavSha256_digest_lanes(data, lengths, count, digests);
    for (size_t i = 0; i < count; ++i) {
        if (std::memcmp(digests[i], literals[i].sha256, KAV_SHA256_BYTES) != 0) {
            return int64_t(literals[i].end) + 1;
        }
    }
    return KAV_OK;
}

std::atomic<size_t> g_threadedCheckBytes{32 * 1024};
std::atomic<bool> g_leaveChecksToThread{false};

// The literals of one delta block and how far their check is, in groups of
// KAV_SHA256_LANES, shared between a patch and the helper thread.
struct LiteralChecks {
    std::mutex mutex;
    std::condition_variable changed;
    const PatchLiteral* literals = nullptr;
    size_t count = 0;
    size_t groups = 0;
    size_t next = 0;  // the first group nobody has taken
    size_t done = 0;
    int64_t result = KAV_OK;
};

// Takes groups until none is left; the lock is held between groups.
void CheckGroups(LiteralChecks& checks, std::unique_lock<std::mutex>& lock) {
    while (checks.next < checks.groups) {
        const size_t first = checks.next++ * KAV_SHA256_LANES;
        const PatchLiteral* literals = checks.literals + first;
        const size_t count = std::min(KAV_SHA256_LANES, checks.count - first);
        lock.unlock();
        const int64_t result = CheckLiterals(literals, count);
        lock.lock();
        // Groups finish in any order; the earliest mismatch is the first.
        if (result != KAV_OK && (checks.result == KAV_OK || result < checks.result)) {
            checks.result = result;
        }
        if (++checks.done == checks.groups) {
            checks.changed.notify_all();
        }
    }
}

// One thread of the process that helps patches check their literals. It is
// made by the first patch that needs it and lives as long as the process (a
// forked child makes its own): a thread made per patch would cost more than
// it saves on a delta of one block. It helps one patch's block at a time.
class CLiteralHelper {
public:
    // Offers a block's literals to the helper: false when there is none, or
    // when it is busy with another patch's block.
    static bool Offer(const std::shared_ptr<LiteralChecks>& checks) {
        CLiteralHelper* helper = Instance();
        if (helper == nullptr) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(helper->m_mutex);
            if (helper->m_checks != nullptr && helper->m_checks != checks) {
                std::lock_guard<std::mutex> other(helper->m_checks->mutex);
                if (helper->m_checks->next < helper->m_checks->groups) {
                    return false;
                }
            }
            helper->m_checks = checks;
        }
        helper->m_wake.notify_one();
        return true;
    }

private:
    static CLiteralHelper* Instance() {
        static std::mutex creation;
        static CLiteralHelper* helper = nullptr;
        std::lock_guard<std::mutex> lock(creation);
        if (helper == nullptr || helper->m_process != getpid()) {
            // Never destroyed: the thread waits for work until the process ends.
            auto* made = new (std::nothrow) CLiteralHelper;
            if (made == nullptr) {
                return nullptr;
            }
            try {
                made->m_thread = std::thread([made] { made->Run(); });
            } catch (const std::system_error&) {
                delete made;
                return nullptr;
            }
            helper = made;
        }
        return helper;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_checks != nullptr; });
            const std::shared_ptr<LiteralChecks> checks = m_checks;
            lock.unlock();
            {
                std::unique_lock<std::mutex> checksLock(checks->mutex);
                CheckGroups(*checks, checksLock);
            }
            lock.lock();
            // Unless the patch offered its next block meanwhile.
            if (m_checks == checks) {
                std::lock_guard<std::mutex> checksLock(checks->mutex);
                if (checks->next == checks->groups) {
                    m_checks = nullptr;
                }
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<LiteralChecks> m_checks;  // the block being helped with
    std::thread m_thread;
    pid_t m_process = getpid();
};

// Checks the literals of each delta block while the patch writes and copies
// that block: once a block holds enough literal bytes to be worth it (hashing
// is most of a patch's own work), the helper thread takes groups of literals
// from the start. In Wait the patch takes the groups still left itself, so it
// never waits for a thread that the system has not scheduled yet, only for a
// group being hashed. The literals' data stays untouched until Wait returns.
class CLiteralChecker {
public:
    void Start(const std::vector<PatchLiteral>& literals, size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(m_checks->mutex);
            m_checks->literals = literals.data();
            m_checks->count = literals.size();
            m_checks->groups = (literals.size() + KAV_SHA256_LANES - 1) / KAV_SHA256_LANES;
            m_checks->next = 0;
            m_checks->done = 0;
            m_checks->result = KAV_OK;
        }
        m_helped = !literals.empty() && bytes >= g_threadedCheckBytes.load() &&
                   CLiteralHelper::Offer(m_checks);
    }

    // KAV_OK, or the result of the first literal of the block that does not match.
    int64_t Wait() {
        std::unique_lock<std::mutex> lock(m_checks->mutex);
        if (!m_helped || !g_leaveChecksToThread.load()) {
            CheckGroups(*m_checks, lock);
        }
        m_checks->changed.wait(lock, [this] { return m_checks->done == m_checks->groups; });
        m_checks->groups = 0;
        return m_checks->result;
    }

private:
    std::shared_ptr<LiteralChecks> m_checks = std::make_shared<LiteralChecks>();
    bool m_helped = false;
};

// What a patch does with one delta block once it is parsed: pieces of
// literal data to write and ranges of the old input to copy, in delta order.
struct PatchStep {
    const uint8_t* data;  // null for a copy
    uint64_t offset;      // of a copy, in the old input
    uint32_t length;
    uint64_t position;  // the delta position after the step's bytes
};

int64_t Patch(uint8_t* deltaBuffer, size_t deltaBufferSize, uint8_t* oldBuffer,
              size_t oldBufferSize, KavWriteFn write_new, void* output, KavReadAtFn read_old,
              void* oldInput, KavReadFn read_delta, void* deltaInput, KavProgressFn progress,
              void* userData, KavCopyFn copy_old) {
    if (deltaBufferSize == 0 || oldBufferSize == 0) {
        return KAV_IO_ERROR;
    }
    PatchStreams streams{oldBuffer, oldBufferSize, write_new, output, read_old, oldInput, copy_old};
    KavDeltaParser parser;
    KavDeltaParser_reset(&parser);
    std::vector<PatchStep> steps;
    std::vector<PatchLiteral> literals;
    CLiteralChecker checker;
    for (;;) {
        const int64_t got = ReadBlock(read_delta, deltaInput, deltaBuffer, deltaBufferSize);
        if (got < 0) {
            return got;
        }
        if (got == 0) {
            // A delta that ends inside a header or a record's data is cut
            // short, never a complete file.
            return KavDeltaParser_complete(&parser) ? KAV_OK : int64_t(parser.position) + 1;
        }
        // The whole block is parsed first, so that its literals are checked
        // while its data is written and its copies made.
        steps.clear();
        literals.clear();
        size_t literalBytes = 0;
        int64_t formatError = KAV_OK;
        size_t used = 0;
        while (used < size_t(got)) {
            size_t taken = 0;
            const KavDeltaParserEvent event =
                KavDeltaParser_parse(&parser, deltaBuffer + used, size_t(got) - used, &taken);
            if (event == KavDeltaParserEvent::Error) {
                formatError = int64_t(parser.position) + 1;
                break;
            }
            if (event == KavDeltaParserEvent::LiteralData) {
                steps.push_back({deltaBuffer + used, 0, uint32_t(taken), parser.position});
            }
            used += taken;
            if (event == KavDeltaParserEvent::LiteralHeader && parser.version == 2 &&
                parser.length != 0 && parser.length <= size_t(got) - used) {
                // Whole in this block: checked with the others, not by the parser.
                PatchLiteral literal{
                    deltaBuffer + used, parser.length, parser.position + parser.length, {}};
                std::memcpy(literal.sha256, parser.sha256, KAV_SHA256_BYTES);
                literals.push_back(literal);
                literalBytes += parser.length;
                parser.callerChecksLiteral = true;
            }
            if (event == KavDeltaParserEvent::CopyHeader) {
                steps.push_back({nullptr, parser.offset, parser.length, parser.position});
                KavDeltaParser_copied(&parser, parser.length);
            }
        }
        checker.Start(literals, literalBytes);
        int64_t failure = KAV_OK;
        uint64_t failedAt = UINT64_MAX;
        for (const PatchStep& step : steps) {
            failure = step.data != nullptr
                          ? WriteWhole(write_new, output, nullptr, 0, step.data, step.length)
                          : CopyRange(step.offset, step.length, step.position, &streams);
            if (failure == KAV_OK && progress != nullptr &&
                progress(userData, step.position) != 0) {
                failure = KAV_STOPPED;
            }
            if (failure != KAV_OK) {
                failedAt = step.position;
                break;
            }
        }
        if (failure == KAV_OK && formatError == KAV_OK && progress != nullptr &&
            progress(userData, parser.position) != 0) {
            failure = KAV_STOPPED;
            failedAt = parser.position;
        }
        // The first failure in delta order decides: a literal that does not
        // match before the point where the patch stopped comes first.
        const int64_t mismatch = checker.Wait();
        if (mismatch != KAV_OK && (failure == KAV_OK || uint64_t(mismatch) - 1 <= failedAt)) {
            return mismatch;
        }
        if (failure != KAV_OK) {
            return failure;
        }
        if (formatError != KAV_OK) {
            return formatError;
        }
    }
}

}  // namespace

// --- lists and tables -------------------------------------------------------

void KavSList_push_back(KavSList* list, KavFingerprintChunk* chunk) {
    chunk->next = nullptr;
    if (list->tail == nullptr) {
        list->head = chunk;
    } else {
        list->tail->next = chunk;
    }
    list->tail = chunk;
}

KavFingerprintChunk* KavSList_pop_front(KavSList* list) {
    KavFingerprintChunk* front = list->head;
    if (front == nullptr) {
        return nullptr;
    }
    list->head = front->next;
    if (list->head == nullptr) {
        list->tail = nullptr;
    }
    front->next = nullptr;
    return front;
}

void KavChunkTable_init(KavChunkTable* table, uint64_t expectedEntries) {
    table->entries.clear();
    table->entries.reserve(size_t(std::min(expectedEntries, KAV_MAX_TABLE_ENTRIES)));
    RebuildTable(table, TableBitsFor(expectedEntries));
}

bool KavChunkTable_insert(KavChunkTable* table, uint64_t offset, uint32_t length,
                          const uint8_t sha256[KAV_SHA256_BYTES]) {
    const uint64_t index = table->entries.size();
    if (index >= KAV_MAX_TABLE_ENTRIES) {
        return false;
    }
    KavChunkEntry entry;
    entry.offset = offset;
    entry.length = length;
    std::memcpy(entry.sha256, sha256, KAV_SHA256_BYTES);
    table->entries.push_back(entry);
    if (index + 1 > (uint64_t(2) << table->bits) && table->bits < kMaxTableBits) {
        RebuildTable(table, table->bits + 1);
        return true;
    }
    uint32_t& head = table->buckets[BucketOf(sha256, table->bits)];
    table->entries.back().chainNext = head;
    head = uint32_t(index);
    return true;
}

const KavChunkEntry* KavChunkTable_lookup(const KavChunkTable* table,
                                          const uint8_t key[KAV_SHA256_BYTES]) {
    for (uint32_t i = table->buckets[BucketOf(key, table->bits)]; i != KAV_NO_ENTRY;
         i = table->entries[i].chainNext) {
        const KavChunkEntry& entry = table->entries[i];
        if (std::memcmp(entry.sha256, key, KAV_SHA256_BYTES) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

bool KavRabinWindow_init(KavRabinWindow* rabin, uint32_t window) {
    if (window < KAV_MIN_WINDOW || window > KAV_MAX_WINDOW) {
        return false;
    }
    rabin->window = window;
    BuildTable(rabin->t, 64);
    BuildTable(rabin->u, 8 * window);
    rabin->fingerprint = 0;
    return true;
}

// --- chunker ----------------------------------------------------------------

KavFingerprint::~KavFingerprint() {
    KavFingerprint_free(this);
}

int64_t KavFingerprint_init(KavFingerprint* state, uint16_t mode, uint32_t minimum,
                            uint32_t maximum, uint32_t window, uint8_t boundary) {
    KavFingerprint_free(state);
    // The cut rule allows chunks up to the larger of minimum and maximum (and
    // at least 1 byte); the buffer must hold the longest.
    const uint32_t longest = std::max({minimum, maximum, uint32_t(1)});
    if (longest > KAV_MAX_CHUNK_BYTES) {
        return KAV_IO_ERROR;
    }
    auto rabin = std::unique_ptr<KavRabinWindow>(new (std::nothrow) KavRabinWindow);
    if (rabin == nullptr || !KavRabinWindow_init(rabin.get(), window)) {
        return KAV_IO_ERROR;
    }
    // Only the window's zeros need setting: every chunk byte is stored before
    // it is read.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(window) + longest]);
    if (buffer == nullptr) {
        return KAV_IO_ERROR;
    }
    std::memset(buffer.get(), 0, window);
    state->mode = mode;
    state->minimum = minimum;
    state->maximum = maximum;
    state->window = window;
    state->boundary = boundary;
    state->rabin = std::move(rabin);
    KavSha256_init(&state->sha256);
    state->bytesFed = 0;
    state->chunksCut = 0;
    state->pending = KavDeltaRecord{};
    state->completed_chunk = nullptr;
    state->buffer = std::move(buffer);
    state->bufferChunkBytes = longest;
    state->rollStart = minimum > window ? minimum - window : 0;
    state->keepChunkBytes = true;
    StartChunk(state, 0);
    return KAV_OK;
}

void KavFingerprint_free(KavFingerprint* state) {
    while (KavFingerprintChunk* chunk = KavSList_pop_front(&state->chunks)) {
        delete chunk;
    }
    state->completed_chunk = nullptr;
    state->rabin.reset();
    state->table.reset();
    state->buffer.reset();
    state->bufferChunkBytes = 0;
}

size_t KavFingerprint_add(KavFingerprint* state, const uint8_t* bytes, size_t count) {
    KavFingerprintChunk* chunk = state->chunks.tail;
    uint8_t* const window = state->buffer.get();
    uint8_t* const chunkBytes = window + state->window;
    uint32_t length = chunk->length;
    size_t taken = 0;
    // No cut can fall before the minimum and the fingerprint covers only the
    // last window bytes (zero before the chunk), so bytes before the roll start
    // are stored and hashed but not rolled.
    if (length < state->rollStart) {
        taken = std::min<size_t>(count, state->rollStart - length);
        if (state->keepChunkBytes) {
            std::memcpy(chunkBytes + length, bytes, taken);
        }
        length += uint32_t(taken);
    }
    bool cut = false;
    if (length >= state->rollStart) {
        KavRabinWindow* rabin = state->rabin.get();
        // Bytes that entered before the roll start never entered the
        // fingerprint, so they leave it as zeros.
        const uint32_t leavingFrom = state->rollStart + state->window;
        const uint32_t minimum = state->minimum;
        const uint32_t maximum = state->maximum;
        const uint8_t boundary = state->boundary;
        uint64_t f = rabin->fingerprint;  // in a register: the buffer stores cannot touch it
        while (taken < count) {
            const uint8_t in = bytes[taken++];
            chunkBytes[length] = in;
            const uint8_t out = length >= leavingFrom ? window[length] : 0;
            f = KavRabinWindow_roll(rabin, f, in, out);
            ++length;
            if (length >= minimum && (length >= maximum || uint8_t(f >> 56) == boundary)) {
                cut = true;
                break;
            }
        }
        rabin->fingerprint = f;
    }
    KavSha256_update(&state->sha256, bytes, taken);
    chunk->length = length;
    state->bytesFed += taken;
    if (!cut) {
        return taken;
    }
    ++state->chunksCut;
    KavSha256_final(&state->sha256, chunk->sha256);
    state->completed_chunk = chunk;
    // Past 4G entries a chunk is not searchable: it only cannot be copied.
    if (state->table != nullptr) {
        KavChunkTable_insert(state->table.get(), chunk->offset, length, chunk->sha256);
    }
    state->rabin->fingerprint = 0;
    KavSha256_init_with(&state->sha256, state->sha256.blocks);
    StartChunk(state, chunk->offset + length);
    return taken;
}

void KavFingerprint_finish(KavFingerprint* state) {
    KavSha256_final(&state->sha256, state->chunks.tail->sha256);
    KavSha256_init_with(&state->sha256, state->sha256.blocks);
}

const KavChunkEntry* KavFingerprint_lookup(const KavFingerprint* signature,
                                           const KavFingerprintChunk* chunk) {
    if (signature->table == nullptr) {
        return nullptr;
    }
    return KavChunkTable_lookup(signature->table.get(), chunk->sha256);
}

// --- operations -------------------------------------------------------------

int64_t KavFingerprint_signature(uint8_t* buffer, size_t bufferSize, KavReadFn read_file,
                                 void* input, KavWriteFn write_fp, void* output,
                                 KavProgressFn progress, void* userData) {
    KAV_REQUIRE(write_fp && read_file);
    if (bufferSize == 0) {
        return KAV_IO_ERROR;
    }
    try {
        KavFingerprint state;
        if (KavFingerprint_init(&state, KAV_DEFAULT_MODE, KAV_DEFAULT_MINIMUM, KAV_DEFAULT_MAXIMUM,
                                KAV_DEFAULT_WINDOW, KAV_DEFAULT_BOUNDARY) != KAV_OK) {
            return KAV_IO_ERROR;
        }
        state.keepChunkBytes = false;
        int64_t result = WriteHeader(&state, write_fp, output);
        if (result != KAV_OK) {
            return result;
        }
        for (;;) {
            const int64_t got = ReadBlock(read_file, input, buffer, bufferSize);
            // A failed read is reported, never taken for the end of the file.
            if (got < 0) {
                return got;
            }
            if (got == 0) {
                break;
            }
            size_t used = 0;
            while (used < size_t(got)) {
                used += KavFingerprint_add(&state, buffer + used, size_t(got) - used);
                if (state.completed_chunk == nullptr) {
                    continue;
                }
                result = WriteEntry(&state, state.completed_chunk, write_fp, output);
                if (result != KAV_OK) {
                    return result;
                }
                DropFront(&state);
            }
            if (progress != nullptr && progress(userData, state.bytesFed) != 0) {
                return KAV_STOPPED;
            }
        }
        KavFingerprint_finish(&state);
        return WriteEntry(&state, state.chunks.tail, write_fp, output);
    } catch (const std::bad_alloc&) {
        return KAV_IO_ERROR;
    }
}

int64_t KavFingerprint_read_signature(KavFingerprint* state, KavReadFn read, void* input,
                                      uint64_t maxEntries, uint64_t expectedEntries) {
    try {
        uint8_t header[KAV_SIGNATURE_HEADER_MODE3_BYTES];
        if (ReadFully(read, input, header, 4) != 4) {
            return 0;
        }
        uint16_t mode = 0;
        size_t headerLength = 0;
        const uint8_t* fields = nullptr;
        if (std::memcmp(header, "KvS", 3) == 0) {
            mode = header[3];
            headerLength = KAV_SIGNATURE_HEADER_MODE3_BYTES;
            fields = header + 4;
        } else {
            mode = GetLe16(header);
            headerLength = KAV_SIGNATURE_HEADER_BYTES;
            fields = header + 2;
        }
        const size_t rest = headerLength - 4;
        if (ReadFully(read, input, header + 4, rest) != int64_t(rest)) {
            return 0;
        }
        if (KavFingerprint_init(state, mode, GetLe32(fields), GetLe32(fields + 4),
                                GetLe32(fields + 8), fields[12]) != KAV_OK) {
            return 0;
        }
        // The entries are in the table alone.
        delete KavSList_pop_front(&state->chunks);
        const bool hasEntries = mode == 1 || mode == 2;
        maxEntries = std::min(maxEntries, KAV_MAX_TABLE_ENTRIES);
        state->table = std::make_unique<KavChunkTable>();
        KavChunkTable_init(state->table.get(),
                           hasEntries ? std::min(expectedEntries, maxEntries) : 0);
        int64_t total = int64_t(headerLength);
        if (!hasEntries) {
            return total;
        }
        for (;;) {
            uint8_t entry[KAV_SIGNATURE_ENTRY_BYTES];
            const int64_t got = ReadFully(read, input, entry, sizeof(entry));
            if (got < 0) {
                KavFingerprint_free(state);
                return 0;
            }
            // A partial entry at the end is ignored.
            if (got < int64_t(sizeof(entry))) {
                break;
            }
            // The entries cost memory: never more of them than the caller accepts.
            if (state->table->entries.size() >= maxEntries) {
                KavFingerprint_free(state);
                return KAV_TOO_MANY_ENTRIES;
            }
            KavChunkTable_insert(state->table.get(), GetLe64(entry), GetLe32(entry + 8),
                                 entry + 12);
            total += int64_t(sizeof(entry));
        }
        return total;
    } catch (const std::bad_alloc&) {
        KavFingerprint_free(state);
        return 0;
    }
}

int64_t KavFingerprint_delta(KavFingerprint* old_file_fp, uint8_t* buffer, size_t bufferSize,
                             KavReadFn read_file, void* input, KavWriteFn write_delta, void* output,
                             uint64_t maxDeltaBytes, KavProgressFn progress, void* userData) {
    KAV_REQUIRE(write_delta && read_file && old_file_fp);
    try {
        return Delta(old_file_fp, buffer, bufferSize, read_file, input, write_delta, output,
                     maxDeltaBytes, progress, userData);
    } catch (const std::bad_alloc&) {
        return KAV_IO_ERROR;
    }
}

int64_t KavFingerprint_patch(uint8_t* deltaBuffer, size_t deltaBufferSize, uint8_t* oldBuffer,
                             size_t oldBufferSize, KavWriteFn write_new, void* output,
                             KavReadAtFn read_old, void* oldInput, KavReadFn read_delta,
                             void* deltaInput, KavProgressFn progress, void* userData,
                             KavCopyFn copy_old) {
    KAV_REQUIRE(write_new && read_old && read_delta);
    try {
        return Patch(deltaBuffer, deltaBufferSize, oldBuffer, oldBufferSize, write_new, output,
                     read_old, oldInput, read_delta, deltaInput, progress, userData, copy_old);
    } catch (const std::bad_alloc&) {
        return KAV_IO_ERROR;
    }
}

int64_t KavFingerprint_signature_delta(KavFingerprint* state, uint8_t* buffer, size_t bufferSize,
                                       KavReadFn read_old_file, void* oldInput, KavReadFn read_file,
                                       void* newInput, KavWriteFn write_fp, void* signatureOutput,
                                       KavWriteFn write_delta, void* deltaOutput,
                                       KavProgressFn progress, void* userData) {
    KAV_REQUIRE(read_old_file);
    if (bufferSize == 0) {
        return KAV_IO_ERROR;
    }
    try {
        if (KavFingerprint_init(state, KAV_DEFAULT_MODE, KAV_DEFAULT_MINIMUM, KAV_DEFAULT_MAXIMUM,
                                KAV_DEFAULT_WINDOW, KAV_DEFAULT_BOUNDARY) != KAV_OK) {
            return KAV_IO_ERROR;
        }
        state->table = std::make_unique<KavChunkTable>();
        KavChunkTable_init(state->table.get());
        state->keepChunkBytes = false;
        for (;;) {
            const int64_t got = ReadBlock(read_old_file, oldInput, buffer, bufferSize);
            if (got < 0) {
                return got;
            }
            if (got == 0) {
                break;
            }
            size_t used = 0;
            while (used < size_t(got)) {
                used += KavFingerprint_add(state, buffer + used, size_t(got) - used);
                if (state->completed_chunk != nullptr) {
                    DropFront(state);  // kept in the table
                }
            }
        }
        KavFingerprint_finish(state);
        const KavFingerprintChunk* last = state->chunks.tail;
        KavChunkTable_insert(state->table.get(), last->offset, last->length, last->sha256);
        if (write_fp != nullptr) {
            int64_t result = WriteHeader(state, write_fp, signatureOutput);
            for (size_t i = 0; i < state->table->entries.size() && result == KAV_OK; ++i) {
                result =
                    WriteTableEntry(state, state->table->entries[i], write_fp, signatureOutput);
            }
            if (result != KAV_OK) {
                return result;
            }
        }
        return Delta(state, buffer, bufferSize, read_file, newInput, write_delta, deltaOutput,
                     UINT64_MAX, progress, userData);
    } catch (const std::bad_alloc&) {
        return KAV_IO_ERROR;
    }
}

// --- encoders ---------------------------------------------------------------

size_t KavFingerprint_encode_header(const KavFingerprint* state, uint8_t* out) {
    uint8_t* fields = nullptr;
    size_t length = 0;
    if (state->mode == 1 || state->mode == 2) {
        PutLe16(out, state->mode);
        fields = out + 2;
        length = KAV_SIGNATURE_HEADER_BYTES;
    } else if (state->mode == 3) {
        std::memcpy(out, "KvS", 3);
        out[3] = 3;
        fields = out + 4;
        length = KAV_SIGNATURE_HEADER_MODE3_BYTES;
    } else {
        return 0;
    }
    PutLe32(fields, state->minimum);
    PutLe32(fields + 4, state->maximum);
    PutLe32(fields + 8, state->window);
    fields[12] = state->boundary;
    return length;
}

size_t KavFingerprint_encode_entry(uint16_t mode, const KavFingerprintChunk* chunk, uint8_t* out) {
    if (mode != 1 && mode != 2) {
        return 0;
    }
    PutLe64(out, chunk->offset);
    PutLe32(out + 8, chunk->length);
    std::memcpy(out + 12, chunk->sha256, KAV_SHA256_BYTES);
    return KAV_SIGNATURE_ENTRY_BYTES;
}

size_t KavFingerprint_encode_delta_header(uint16_t mode, uint8_t* out) {
    if (mode == 1 || mode == 2) {
        out[0] = uint8_t(mode);
        return 1;
    }
    if (mode == 3) {
        std::memcpy(out, "KvD", 3);
        out[3] = 3;
        return 4;
    }
    return 0;
}

size_t KavDeltaRecord_encode(const KavDeltaRecord* record, uint8_t* out) {
    if (record->kind == KavRecordKind::Copy) {
        out[0] = 2;
        PutLe32(out + 1, record->length);
        PutLe64(out + 5, record->offset);
        return KAV_COPY_RECORD_BYTES;
    }
    if (record->kind != KavRecordKind::Literal) {
        return 0;
    }
    out[0] = 1;
    PutLe32(out + 1, record->length);
    if (record->mode != 2) {
        return KAV_LITERAL1_HEADER_BYTES;
    }
    std::memcpy(out + 5, record->sha256, KAV_SHA256_BYTES);
    return KAV_LITERAL2_HEADER_BYTES;
}

bool KavDeltaRecord_merge(KavDeltaRecord* pending, const KavDeltaRecord* record) {
    if (pending->kind != KavRecordKind::Copy || record->kind != KavRecordKind::Copy) {
        return false;
    }
    const uint64_t end = pending->offset + pending->length;
    if (end < pending->offset || end != record->offset) {
        return false;
    }
    // Lengths are 32-bit: past that a new copy record starts.
    if (uint64_t(pending->length) + record->length > UINT32_MAX) {
        return false;
    }
    pending->length += record->length;
    return true;
}

// --- delta parser -----------------------------------------------------------

void KavDeltaParser_reset(KavDeltaParser* parser) {
    *parser = KavDeltaParser{};
}

KavDeltaParserEvent KavDeltaParser_parse(KavDeltaParser* parser, const uint8_t* bytes, size_t count,
                                         size_t* taken) {
    using State = KavDeltaParserState;
    *taken = 0;
    if (parser->state == State::LiteralData) {
        if (parser->count < parser->length) {
            const size_t n = size_t(std::min<uint64_t>(count, parser->length - parser->count));
            if (parser->version == 2 && !parser->callerChecksLiteral) {
                KavSha256_update(&parser->literalSha256, bytes, n);
                if (parser->count + n == parser->length) {
                    uint8_t digest[KAV_SHA256_BYTES];
                    KavSha256_final(&parser->literalSha256, digest);
                    if (std::memcmp(digest, parser->sha256, KAV_SHA256_BYTES) != 0) {
                        // Reported at the literal's end, whatever the pieces.
                        parser->count += uint32_t(n);
                        parser->position += n;
                        return KavDeltaParserEvent::Error;
                    }
                }
            }
            parser->count += uint32_t(n);
            parser->position += n;
            *taken = n;
            return KavDeltaParserEvent::LiteralData;
        }
        parser->state = State::Record;
    } else if (parser->state == State::Copy) {
        // The caller copies the whole range before handing more delta bytes.
        if (parser->count < parser->length) {
            return KavDeltaParserEvent::Error;
        }
        parser->state = State::Record;
    }
    size_t i = 0;
    for (; i < count; ++i) {
        const uint8_t b = bytes[i];
        KavDeltaParserEvent event = KavDeltaParserEvent::NeedMore;
        switch (parser->state) {
            case State::Start:
                if (b == 'K') {
                    parser->state = State::Magic2;
                } else if (b == 1 || b == 2) {
                    parser->version = b;
                    parser->state = State::Record;
                } else {
                    event = KavDeltaParserEvent::Error;
                }
                break;
            case State::Magic2:
                if (b != 'v') {
                    event = KavDeltaParserEvent::Error;
                }
                parser->state = State::Magic3;
                break;
            case State::Magic3:
                if (b != 'D') {
                    event = KavDeltaParserEvent::Error;
                }
                parser->state = State::Version;
                break;
            case State::Version:
                parser->version = b;
                parser->state = State::Record;
                break;
            case State::Record:
                // Only versions 1 and 2 have records.
                if ((b != 1 && b != 2) || (parser->version != 1 && parser->version != 2)) {
                    event = KavDeltaParserEvent::Error;
                    break;
                }
                parser->state = b == 1 ? State::LiteralHeader : State::CopyHeader;
                parser->callerChecksLiteral = false;
                parser->count = 0;
                parser->length = 0;
                parser->offset = 0;
                break;
            case State::LiteralHeader: {
                if (parser->count < 4) {
                    parser->length |= uint32_t(b) << (8 * parser->count);
                } else {
                    parser->sha256[parser->count - 4] = b;
                }
                ++parser->count;
                const uint32_t headerLength = parser->version == 2 ? 4 + KAV_SHA256_BYTES : 4;
                if (parser->count < headerLength) {
                    break;
                }
                parser->state = State::LiteralData;
                parser->count = 0;
                if (parser->version == 2) {
                    KavSha256_init(&parser->literalSha256);
                    if (parser->length == 0) {
                        uint8_t digest[KAV_SHA256_BYTES];
                        KavSha256_final(&parser->literalSha256, digest);
                        if (std::memcmp(digest, parser->sha256, KAV_SHA256_BYTES) != 0) {
                            event = KavDeltaParserEvent::Error;
                            break;
                        }
                    }
                }
                event = KavDeltaParserEvent::LiteralHeader;
                break;
            }
            case State::CopyHeader:
                if (parser->count < 4) {
                    parser->length |= uint32_t(b) << (8 * parser->count);
                } else {
                    parser->offset |= uint64_t(b) << (8 * (parser->count - 4));
                }
                ++parser->count;
                if (parser->count < 12) {
                    break;
                }
                // A range that wraps around the 64-bit offsets fits no file.
                if (parser->offset + parser->length < parser->offset) {
                    event = KavDeltaParserEvent::Error;
                    break;
                }
                parser->state = State::Copy;
                parser->count = 0;
                event = KavDeltaParserEvent::CopyHeader;
                break;
            case State::LiteralData:
            case State::Copy:
                break;
        }
        if (event == KavDeltaParserEvent::Error) {
            *taken = i;
            return event;
        }
        ++parser->position;
        if (event != KavDeltaParserEvent::NeedMore) {
            *taken = i + 1;
            return event;
        }
    }
    *taken = i;
    return KavDeltaParserEvent::NeedMore;
}

void KavDeltaParser_copied(KavDeltaParser* parser, uint32_t count) {
    parser->count += count;
}

bool KavDeltaParser_complete(const KavDeltaParser* parser) {
    switch (parser->state) {
        case KavDeltaParserState::Record:
            return true;
        case KavDeltaParserState::LiteralData:
        case KavDeltaParserState::Copy:
            return parser->count == parser->length;
        default:
            return false;
    }
}

namespace kavfingerprint::testing {
size_t SetThreadedCheckBytes(size_t bytes) {
    return g_threadedCheckBytes.exchange(bytes);
}
void LeaveChecksToThread(bool leave) {
    g_leaveChecksToThread.store(leave);
}
}  // namespace kavfingerprint::testing
