/*
 * Binds the delta codec to files: it makes signatures, makes deltas from a signature or an old
 * file, and rebuilds a new file from an old one and a delta. An operation opens its files, hands
 * the codec the read, write, copy and progress callbacks with their state, then turns the numeric
 * result into a text or null. Writes collect in a 64 KiB buffer, so some failures show only at a
 * later write or in Close, whose result has to be checked before success is reported. The failed
 * flag stays set once a write breaks, and later writes to that file are refused. Two process-wide
 * test switches can make writes and syncs fail.
 */
#include "service/backend/KavDeltaFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"

namespace {

// Others may read or write the file while it is open here, but delete sharing is not granted.
constexpr DWORD kReadShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr size_t kWriteBufferBytes = 64 * 1024;
constexpr size_t kDirectWriteBytes = 16 * 1024;
// One read call never asks the platform for more than this.
constexpr size_t kMaxReadBytes = 1u << 30;

// Shared by all written files of the process; negative means no limit.
std::atomic<int64_t> g_writeBudget{-1};
std::atomic<bool> g_failSyncs{false};

// The bytes of count that may still be written under the test budget.
size_t AllowedWrite(size_t count) {
    // A failed exchange reloads budget, so threads writing at once never spend the same bytes
    // twice. With 10 left and a count of 16 this returns 10 and leaves 0, and the next call gets
    // 0. A negative budget skips the loop and allows the full count.
    int64_t budget = g_writeBudget.load();
    while (budget >= 0) {
        const int64_t allowed = std::min<int64_t>(budget, int64_t(count));
        if (g_writeBudget.compare_exchange_weak(budget, budget - allowed)) {
            return size_t(allowed);
        }
    }
    return count;
}

// Splits the bytes so that a piece fits the DWORD length of one write. Any shortfall sets failed,
// which stays set for the life of the file.
bool WriteThrough(KavDeltaFile* file, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const size_t piece = std::min(count, kMaxReadBytes);
        const size_t allowed = AllowedWrite(piece);
        // The allowed part is written even when the budget cuts the piece short, so a test gets a
        // file that really breaks off at the chosen byte.
        if (allowed > 0 && !file->file.Write(bytes, DWORD(allowed))) {
            file->failed = true;
            return false;
        }
        if (allowed < piece) {
            file->failed = true;
            return false;
        }
        bytes += piece;
        count -= piece;
    }
    return true;
}

// The count is cleared before the write, so a later flush cannot write the same bytes again after
// a failure. An empty buffer succeeds without a write.
bool FlushBuffered(KavDeltaFile* file) {
    const size_t count = file->writeBuffered;
    file->writeBuffered = 0;
    return WriteThrough(file, file->writeBuffer, count);
}

// Keeps the order of the bytes across both routes, buffered and direct. A file with no buffer has
// writeBufferBytes 0, so each piece goes direct and the copy into the null buffer is not reached.
bool Append(KavDeltaFile* file, const uint8_t* bytes, size_t count) {
    // Large pieces (the copies of a patch, most of its bytes) go straight to
    // the file: through the buffer they would be copied once more.
    if (count >= std::min(kDirectWriteBytes, file->writeBufferBytes)) {
        // The buffered bytes belong before these in the file, so they must be flushed first.
        return FlushBuffered(file) && WriteThrough(file, bytes, count);
    }
    // With 60,000 bytes buffered, a piece of 6,000 would pass 65,536 and forces a flush.
    // Afterwards it must fit, because pieces as large as the buffer took the direct route above.
    if (file->writeBuffered + count > file->writeBufferBytes && !FlushBuffered(file)) {
        return false;
    }
    std::memcpy(file->writeBuffer + file->writeBuffered, bytes, count);
    file->writeBuffered += count;
    return true;
}

// A buffer of a call. When the call ends it goes back to a short list of its
// thread's, where the next call finds it already mapped: a fresh one costs a
// page fault per 4 KiB and the allocator's trimming, which for a file of a
// few MiB is more than the whole patch.
class CBuffer {
public:
    // Zero bytes or a failed allocation gives an empty buffer that tests false, so callers must
    // test it before use. The contents are not cleared: a reused buffer still holds the bytes of
    // an earlier call.
    explicit CBuffer(size_t bytes) {
        if (bytes == 0) {
            return;
        }
        // The smallest kept buffer that holds the bytes.
        Kept& kept = KeptBuffers();
        size_t best = kept.size();
        for (size_t i = 0; i < kept.size(); ++i) {
            // best equal to kept.size() stands for "none found yet".
            if (kept[i].size >= bytes && (best == kept.size() || kept[i].size < kept[best].size)) {
                best = i;
            }
        }
        if (best != kept.size()) {
            m_bytes = std::move(kept[best].bytes);
            // The block's real size, which may exceed the request; the destructor needs it to
            // count the kept bytes correctly.
            m_size = kept[best].size;
            kept.erase(kept.begin() + ptrdiff_t(best));
            return;
        }
        m_bytes.reset(new (std::nothrow) uint8_t[bytes]);
        m_size = m_bytes ? bytes : 0;
    }
    // Keeps the memory only if both limits still hold with this block included. With 1.5 MiB
    // already kept, a 1 MiB buffer is freed, since 2.5 MiB would pass the 2 MiB limit.
    ~CBuffer() {
        Kept& kept = KeptBuffers();
        size_t keptBytes = m_size;
        for (const Block& block : kept) {
            keptBytes += block.size;
        }
        if (m_bytes && kept.size() < kMaxKeptBuffers && keptBytes <= kMaxKeptBytes) {
            kept.push_back({std::move(m_bytes), m_size});
        }
    }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    uint8_t* get() const { return m_bytes.get(); }
    explicit operator bool() const { return m_bytes != nullptr; }

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size;
    };
    using Kept = std::vector<Block>;
    static constexpr size_t kMaxKeptBuffers = 4;
    static constexpr size_t kMaxKeptBytes = 2u << 20;

    static Kept& KeptBuffers() {
        // One list per thread, so taking and returning buffers needs no lock.
        thread_local Kept kept;
        return kept;
    }

    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_size = 0;
};

bool OpenForReading(KavDeltaFile& file, const WCHAR* path) {
    return path != nullptr && file.file.Open(path, GENERIC_READ, kReadShare, OPEN_EXISTING);
}

// A file being written, with its write buffer.
class CWrittenFile {
public:
    bool Open(const WCHAR* path) {
        // The buffer is tested before the file is created: CREATE_ALWAYS empties an existing file,
        // which must not happen when there is no memory to write it.
        if (path == nullptr || !m_buffer ||
            !file.file.Open(path, GENERIC_WRITE, kReadShare, CREATE_ALWAYS)) {
            return false;
        }
        file.writeBuffer = m_buffer.get();
        file.writeBufferBytes = kWriteBufferBytes;
        return true;
    }
    // Writes out what is buffered and closes; with sync the bytes reach the
    // disk first. False when any write failed.
    bool Close(bool sync) {
        // After an earlier failure the buffered rest is not written, since the file already has a
        // gap or a broken end.
        bool ok = !file.failed && FlushBuffered(&file);
        if (ok && sync) {
            ok = !g_failSyncs.load() && file.file.Flush();
        }
        // Closed on failure too, so that the path can be deleted or opened again.
        file.file.Close();
        return ok;
    }
    // Closes and removes the file.
    void Discard(const WCHAR* path) {
        // Closing comes first because the handle was opened without delete sharing. Bytes still in
        // the buffer are dropped.
        file.file.Close();
        DeleteFileW(path);
    }

    // Its writeBuffer points into m_buffer, so it must not be used after this object is gone.
    KavDeltaFile file;

private:
    CBuffer m_buffer{kWriteBufferBytes};
};

// Sequential reads through a buffer of its own: the signature reader asks for
// one 44-byte entry at a time, which would otherwise be a system call each.
class CBufferedReader {
public:
    explicit CBufferedReader(KavDeltaFile* file) : m_file(file) {}

    // Static, with the object passed as a void pointer, to fit the codec's read callback. It fills
    // the whole length unless the file ends or a read fails.
    static int64_t Read(void* reader, uint8_t* buffer, size_t length) {
        auto* self = static_cast<CBufferedReader*>(reader);
        size_t done = 0;
        while (done < length) {
            if (self->m_next == self->m_end) {
                const int64_t got = KavDeltaFile_read(self->m_file, self->m_bytes, sizeof(m_bytes));
                if (got < 0) {
                    // Bytes already copied out are returned first; the error is not stored, and
                    // the next call reads the file again.
                    return done > 0 ? int64_t(done) : got;
                }
                if (got == 0) {
                    break;
                }
                self->m_next = 0;
                self->m_end = size_t(got);
            }
            // An entry may straddle two fills: with 20 bytes left, a 44-byte request takes those
            // 20, refills, then takes 24.
            const size_t piece = std::min(length - done, self->m_end - self->m_next);
            std::memcpy(buffer + done, self->m_bytes + self->m_next, piece);
            self->m_next += piece;
            done += piece;
        }
        return int64_t(done);
    }

private:
    KavDeltaFile* m_file;
    size_t m_next = 0;
    size_t m_end = 0;
    uint8_t m_bytes[64 * 1024];
};

}  // namespace

// Returns the count read, 0 at the end, or -1. The cap keeps the length within a DWORD, so a short
// count does not mean the end of the file.
int64_t KavDeltaFile_read(void* file, uint8_t* buffer, size_t length) {
    auto* stream = static_cast<KavDeltaFile*>(file);
    DWORD bytesRead = 0;
    if (!stream->file.Read(buffer, DWORD(std::min(length, kMaxReadBytes)), bytesRead)) {
        return -1;
    }
    return bytesRead;
}

// Moves the file's only position, so a file read this way must not also be read in sequence
// through KavDeltaFile_read.
int64_t KavDeltaFile_read_at(void* file, uint64_t offset, uint8_t* buffer, size_t length) {
    auto* stream = static_cast<KavDeltaFile*>(file);
    if (!stream->file.Seek(offset)) {
        return -1;
    }
    return KavDeltaFile_read(file, buffer, length);
}

// Reports the full count once the bytes are written or buffered, because the codec takes any other
// count as a failure.
int64_t KavDeltaFile_write(void* file, const uint8_t* header, size_t headerLength,
                           const uint8_t* data, size_t dataLength) {
    auto* stream = static_cast<KavDeltaFile*>(file);
    if (stream->failed) {
        return -1;
    }
    // The codec passes null with length 0 for a missing header or data; skipping it keeps null
    // away from the copy.
    if (headerLength != 0 && !Append(stream, header, headerLength)) {
        return -1;
    }
    // A 37-byte literal header is buffered; 20,000 data bytes after it pass the 16 KiB limit, so
    // the header is flushed and the data goes straight to the file.
    if (dataLength != 0 && !Append(stream, data, dataLength)) {
        return -1;
    }
    return int64_t(headerLength + dataLength);
}

// May copy less than length, at most 1 GiB a call; the codec calls again for the rest and takes 0
// as the end of the old file.
int64_t KavDeltaFile_copy(void* oldFile, uint64_t offset, size_t length, void* newFile) {
    auto* source = static_cast<KavDeltaFile*>(oldFile);
    auto* target = static_cast<KavDeltaFile*>(newFile);
    // What is buffered comes first in the new file.
    if (target->failed || !FlushBuffered(target)) {
        return -1;
    }
    const size_t piece = std::min(length, kMaxReadBytes);
    const size_t allowed = AllowedWrite(piece);
    DWORD copied = 0;
    if (allowed > 0 && !CopyFileRange(source->file.GetHandle(), offset, target->file.GetHandle(),
                                      DWORD(allowed), &copied)) {
        // failed stays clear here: the codec stops using this callback and goes on with
        // KavDeltaFile_read_at and KavDeltaFile_write.
        if (GetLastError() == ERROR_NOT_SUPPORTED) {
            return KAV_COPY_UNSUPPORTED;
        }
        target->failed = true;
        return -1;
    }
    // Only a copy that used up its whole allowance was stopped by the budget. A smaller count is
    // an ordinary short copy and is returned as such.
    if (allowed < piece && copied == allowed) {
        target->failed = true;
        return -1;
    }
    return copied;
}

// Calls the caller only when the whole percentage changes. With a total of 300, 100 and 101 bytes
// both give 33 and report once; 102 gives 34. The product is 128 bits wide because done times 100
// can overflow 64.
int KavDeltaFile_progress(void* record, uint64_t done) {
    auto* progress = static_cast<KavDeltaFileProgress*>(record);
    // A total of 0 (or a file that grew after it was measured) counts as done.
    const uint16_t percentage = progress->total == 0 || done >= progress->total
                                    ? 100
                                    : uint16_t((unsigned __int128)done * 100 / progress->total);
    if (percentage == progress->lastPercentage) {
        return 0;
    }
    progress->lastPercentage = percentage;
    return progress->progress(progress->userData, percentage, 0);
}

// The input is opened first, so a missing input does not empty an existing signature file.
const char* KavDeltaFile_signature(const WCHAR* filePath, const WCHAR* signaturePath) {
    KavDeltaFile input;
    if (!OpenForReading(input, filePath)) {
        return "Cannot open file for reading";
    }
    CWrittenFile signature;
    if (!signature.Open(signaturePath)) {
        return "Cannot open signature file for writing";
    }
    CBuffer buffer(KAV_DELTA_FILE_SIGNATURE_BUFFER);
    if (!buffer) {
        return "file IO error";
    }
    const int64_t result =
        KavFingerprint_signature(buffer.get(), KAV_DELTA_FILE_SIGNATURE_BUFFER, KavDeltaFile_read,
                                 &input, KavDeltaFile_write, &signature.file, nullptr, nullptr);
    // Closing writes the buffered tail, so it has to come before success is decided.
    const bool closed = signature.Close(false);
    if (result < 0 || !closed) {
        return "file IO error";
    }
    return nullptr;
}

const char* KavDeltaFile_delta(const WCHAR* signaturePath, const WCHAR* newFilePath,
                               const WCHAR* deltaPath, size_t bufferSize,
                               uint64_t maxSignatureEntries, uint64_t maxDeltaBytes,
                               KavDeltaFileProgressFn progress, void* userData) {
    KavDeltaFile signatureFile;
    if (!OpenForReading(signatureFile, signaturePath)) {
        return "Cannot open signature file for reading";
    }
    // The entries read are bounded by the file the server sent: the table is
    // sized for them at once.
    uint64_t signatureSize = 0;
    // Only a size hint for the table, which grows if needed: 4,415 bytes give 100 entries, and an
    // unknown size gives 0.
    const uint64_t expectedEntries =
        signatureFile.file.GetSize(signatureSize) ? signatureSize / KAV_SIGNATURE_ENTRY_BYTES : 0;
    KavDeltaFile newFile;
    if (!OpenForReading(newFile, newFilePath)) {
        return "Cannot open the new file for reading";
    }
    CWrittenFile delta;
    if (!delta.Open(deltaPath)) {
        return "Cannot open delta file for writing";
    }
    uint64_t newSize = 0;
    if (!newFile.file.GetSize(newSize)) {
        return "Cannot stat the new file";
    }
    CBuffer buffer(bufferSize);
    if (!buffer) {
        return "No memory for read buffer";
    }
    KavFingerprint signature;
    // On the heap, because the object carries its 64 KiB buffer inside.
    auto reader = std::make_unique<CBufferedReader>(&signatureFile);
    const int64_t parsed = KavFingerprint_read_signature(
        &signature, &CBufferedReader::Read, reader.get(), maxSignatureEntries, expectedEntries);
    signatureFile.file.Close();
    if (parsed == KAV_TOO_MANY_ENTRIES) {
        // The delta file was already created above, so it is removed before this return.
        delta.Discard(deltaPath);
        return KAV_DELTA_FILE_TOO_MANY_ENTRIES;
    }
    if (parsed <= 0) {
        return "Error parsing signature file";
    }
    KavDeltaFileProgress record{newSize, 101, progress, userData};
    const int64_t result = KavFingerprint_delta(
        &signature, buffer.get(), bufferSize, KavDeltaFile_read, &newFile, KavDeltaFile_write,
        &delta.file, maxDeltaBytes, progress != nullptr ? KavDeltaFile_progress : nullptr, &record);
    KavFingerprint_free(&signature);
    // Closed whatever the result, since a failed flush of the last bytes must also count as a
    // failed delta.
    const bool closed = delta.Close(false);
    if (result != KAV_OK || !closed) {
        // What was written is part of a delta at most.
        delta.Discard(deltaPath);
    }
    if (result == KAV_STOPPED) {
        return "Terminated by caller";
    }
    // Must precede the general test: this result is negative too and would lose its own text,
    // which callers compare.
    if (result == KAV_DELTA_TOO_LARGE) {
        return KAV_DELTA_FILE_TOO_LARGE;
    }
    if (result < 0 || !closed) {
        return "File IO error";
    }
    return nullptr;
}

const char* KavDeltaFile_signature_delta(const WCHAR* oldFilePath, const WCHAR* newFilePath,
                                         const WCHAR* signaturePath, const WCHAR* deltaPath,
                                         size_t bufferSize, KavDeltaFileProgressFn progress,
                                         void* userData) {
    CWrittenFile signatureFile;
    if (signaturePath != nullptr && !signatureFile.Open(signaturePath)) {
        return "Cannot open signature file for writing";
    }
    KavDeltaFile oldFile;
    if (!OpenForReading(oldFile, oldFilePath)) {
        return "Cannot open the old file for reading";
    }
    KavDeltaFile newFile;
    if (!OpenForReading(newFile, newFilePath)) {
        return "Cannot open the new file for reading";
    }
    CWrittenFile delta;
    if (!delta.Open(deltaPath)) {
        return "Cannot open delta file for writing";
    }
    uint64_t oldSize = 0;
    if (!oldFile.file.GetSize(oldSize)) {
        return "Cannot stat the old file";
    }
    uint64_t newSize = 0;
    if (!newFile.file.GetSize(newSize)) {
        return "Cannot stat the new file";
    }
    CBuffer buffer(bufferSize);
    if (!buffer) {
        return "No memory for read buffer";
    }
    // Progress is measured on the new file alone: the codec makes no report, and so cannot be
    // stopped, while it reads the old one.
    KavDeltaFileProgress record{newSize, 101, progress, userData};
    KavFingerprint state;
    const bool withSignature = signaturePath != nullptr;
    // The codec reads the old file to its end into the table, writes the signature if asked, then
    // reads the new file through the same buffer. This delta has no size limit.
    const int64_t result = KavFingerprint_signature_delta(
        &state, buffer.get(), bufferSize, KavDeltaFile_read, &oldFile, KavDeltaFile_read, &newFile,
        withSignature ? KavDeltaFile_write : nullptr, &signatureFile.file, KavDeltaFile_write,
        &delta.file, progress != nullptr ? KavDeltaFile_progress : nullptr, &record);
    KavFingerprint_free(&state);
    // Without a signature path the file was never opened, so there is nothing to close. Both
    // results are gathered before either is judged, so one failure does not leave the other file
    // open.
    const bool signatureClosed = !withSignature || signatureFile.Close(false);
    const bool deltaClosed = delta.Close(false);
    if (result == KAV_STOPPED) {
        return "Terminated by caller";
    }
    if (result < 0 || !signatureClosed || !deltaClosed) {
        return "File IO error";
    }
    return nullptr;
}

const char* KavDeltaFile_patch(const WCHAR* oldFilePath, const WCHAR* deltaPath,
                               const WCHAR* newFilePath, size_t deltaBufferSize,
                               size_t oldBufferSize, KavDeltaFileProgressFn progress,
                               void* userData) {
    KavDeltaFile oldFile;
    if (!OpenForReading(oldFile, oldFilePath)) {
        return "Cannot open the old file for reading";
    }
    KavDeltaFile deltaFile;
    if (!OpenForReading(deltaFile, deltaPath)) {
        return "Cannot open the delta file for reading";
    }
    CWrittenFile newFile;
    if (!newFile.Open(newFilePath)) {
        return "Cannot open new file for writing";
    }
    uint64_t deltaSize = 0;
    if (!deltaFile.file.GetSize(deltaSize)) {
        return "Cannot stat the new file";
    }
    // Caught here to give its own text; otherwise the zero-sized buffer below would be reported as
    // a lack of memory.
    if (deltaSize == 0) {
        return "delta file is empty";
    }
    // A buffer larger than the delta would only cost its allocation.
    const size_t deltaBufferBytes = size_t(std::min<uint64_t>(deltaBufferSize, deltaSize));
    CBuffer deltaBuffer(deltaBufferBytes);
    if (!deltaBuffer) {
        return "No memory for the delta buffer";
    }
    // Needed even when the kernel makes the copies, as the codec refuses a size of 0 and falls
    // back to this buffer where such copies are unsupported.
    CBuffer oldBuffer(oldBufferSize);
    if (!oldBuffer) {
        return "No memory for the old file buffer";
    }
    // Progress counts delta bytes consumed. 100 can be reported before the final flush and sync,
    // so it does not mean success.
    KavDeltaFileProgress record{deltaSize, 101, progress, userData};
    const int64_t result = KavFingerprint_patch(
        deltaBuffer.get(), deltaBufferBytes, oldBuffer.get(), oldBufferSize, KavDeltaFile_write,
        &newFile.file, KavDeltaFile_read_at, &oldFile, KavDeltaFile_read, &deltaFile,
        progress != nullptr ? KavDeltaFile_progress : nullptr, &record, KavDeltaFile_copy);
    // Complete only when every byte is on the disk: the caller may replace a
    // file with this one.
    const bool closed = newFile.Close(result == 0);
    if (result == KAV_STOPPED) {
        return "Terminated by caller";
    }
    // A failed close matters only after a result of 0; with a positive result the broken delta is
    // the cause to report.
    if (result < 0 || (result == 0 && !closed)) {
        return "FileIO error";
    }
    // What remains is positive: the delta position of the format error plus 1, so an error at
    // position 12 arrives as 13.
    if (result != 0) {
        return "Error parsing delta file";
    }
    return nullptr;
}

namespace kavdeltafile::testing {
void FailWritesAfter(int64_t bytes) {
    // Bytes are charged when they go to the file, not when they are buffered, so a small operation
    // may fail only in Close.
    g_writeBudget.store(bytes);
}
void FailSyncs(bool fail) {
    g_failSyncs.store(fail);
}
}  // namespace kavdeltafile::testing
