// The delta codec bound to files: four file operations that open the files,
// supply the read, write and progress callbacks and turn the codec's results
// into message texts. Each returns null on success and one fixed text on
// failure. Paths are Windows-form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vxlib/Runtime/vxFile.h"
#include "service/backend/KavFingerprint.h"

// The caller's progress function: (user data, whole percentage, 0); nonzero
// stops the operation with "Terminated by caller".
using KavDeltaFileProgressFn = int (*)(void* userData, uint16_t percentage, uint32_t reserved);

inline constexpr size_t KAV_DELTA_FILE_SIGNATURE_BUFFER = 204800;

// A file of the layer: reads go straight to the file, writes are gathered in
// a buffer of their own and a write that cannot be made whole is a failure.
struct KavDeltaFile {
    vxLib::CFile file;
    uint8_t* writeBuffer = nullptr;
    size_t writeBufferBytes = 0;
    size_t writeBuffered = 0;
    bool failed = false;
};

// Callbacks of the codec over a KavDeltaFile.
int64_t KavDeltaFile_read(void* file, uint8_t* buffer, size_t length);
int64_t KavDeltaFile_read_at(void* file, uint64_t offset, uint8_t* buffer, size_t length);
int64_t KavDeltaFile_write(void* file, const uint8_t* header, size_t headerLength,
                           const uint8_t* data, size_t dataLength);
// A patch's copy from the old file to the end of the new one, made by the
// kernel: the copied bytes never pass through a buffer of ours.
int64_t KavDeltaFile_copy(void* oldFile, uint64_t offset, size_t length, void* newFile);

// The progress adapter between the codec (bytes done) and the caller
// (percentages).
struct KavDeltaFileProgress {
    uint64_t total = 0;
    uint16_t lastPercentage = 101;  // so that the first report always passes
    KavDeltaFileProgressFn progress = nullptr;
    void* userData = nullptr;
};
int KavDeltaFile_progress(void* record, uint64_t done);

// The failure texts of the delta's two bounds, which callers tell apart.
inline constexpr char KAV_DELTA_FILE_TOO_MANY_ENTRIES[] = "Signature file has too many entries";
inline constexpr char KAV_DELTA_FILE_TOO_LARGE[] = "Delta larger than its limit";

const char* KavDeltaFile_signature(const WCHAR* filePath, const WCHAR* signaturePath);
// A signature of more than maxSignatureEntries entries, or a delta of more
// than maxDeltaBytes, fails with its own text; a failed delta leaves no delta
// file behind.
const char* KavDeltaFile_delta(const WCHAR* signaturePath, const WCHAR* newFilePath,
                               const WCHAR* deltaPath, size_t bufferSize,
                               uint64_t maxSignatureEntries, uint64_t maxDeltaBytes,
                               KavDeltaFileProgressFn progress, void* userData);
// signaturePath may be null: the signature is then not written.
const char* KavDeltaFile_signature_delta(const WCHAR* oldFilePath, const WCHAR* newFilePath,
                                         const WCHAR* signaturePath, const WCHAR* deltaPath,
                                         size_t bufferSize, KavDeltaFileProgressFn progress,
                                         void* userData);
// Success only when the whole new file was written and flushed to the disk.
const char* KavDeltaFile_patch(const WCHAR* oldFilePath, const WCHAR* deltaPath,
                               const WCHAR* newFilePath, size_t deltaBufferSize,
                               size_t oldBufferSize, KavDeltaFileProgressFn progress,
                               void* userData);

namespace kavdeltafile::testing {
// Makes writes to new, delta and signature files fail once this many bytes
// have been written in the process (negative: never), so that tests can
// break an operation half way.
void FailWritesAfter(int64_t bytes);
// Makes the sync that ends a patch fail (a disk that reports an error only
// when asked to make the bytes durable).
void FailSyncs(bool fail);
}  // namespace kavdeltafile::testing
