#include "service/backend/DeltaTransfer.h"

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/KavDeltaFile.h"
#include "service/backend/TransferTemporaries.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

// With a few KiB the codec spends its time in small reads and writes. A patch
// moves every byte through its buffers twice (read, then written), so they
// stay small enough to stay in the processor's cache: at 1 MiB each a patch
// runs at a quarter of the speed it has at 256 KiB.
constexpr size_t kDeltaReadBufferBytes = 1 << 20;
constexpr size_t kPatchBufferBytes = 256 << 10;

}  // namespace

int32_t CDeltaTransfer::CreateDelta(const std::u16string& newFilePath,
                                    const std::u16string& signaturePath,
                                    const std::u16string& deltaPath, uint64_t maxSignatureEntries,
                                    uint64_t maxDeltaBytes) {
    std::u16string progressPath = newFilePath;
    const char* failure = KavDeltaFile_delta(
        signaturePath.c_str(), newFilePath.c_str(), deltaPath.c_str(), kDeltaReadBufferBytes,
        maxSignatureEntries, maxDeltaBytes, &CDeltaTransfer::OnProgress, &progressPath);
    if (failure == nullptr) {
        return DELTA_OK;
    }
    TraceError(kTrace, u"Creating the delta of %s failed: %S", newFilePath, failure);
    if (failure == KAV_DELTA_FILE_TOO_MANY_ENTRIES) {
        return DELTA_TOO_MANY_ENTRIES;
    }
    return failure == KAV_DELTA_FILE_TOO_LARGE ? DELTA_TOO_LARGE : DELTA_FAILED;
}

int32_t CDeltaTransfer::ApplyPatch(const std::u16string& targetPath,
                                   const std::u16string& deltaPath,
                                   const std::u16string& expectedHash) {
    // On the target's file system, so that the move over it is one rename.
    WCHAR tempPath[MAX_PATH];
    if (GetTempFileNameW(TransferTemporaryFolder(targetPath).c_str(), u"kx", 0, tempPath) == 0) {
        TraceError(kTrace, u"No temporary file beside %s: %u", targetPath, GetLastError());
        return DELTA_NO_TEMP_FILE;
    }
    std::u16string progressPath = targetPath;
    const char* failure =
        KavDeltaFile_patch(targetPath.c_str(), deltaPath.c_str(), tempPath, kPatchBufferBytes,
                           kPatchBufferBytes, &CDeltaTransfer::OnProgress, &progressPath);
    if (failure != nullptr) {
        TraceError(kTrace, u"Applying the delta to %s failed: %S", targetPath, failure);
        DeleteFileW(tempPath);
        return DELTA_FAILED;
    }
    if (!expectedHash.empty()) {
        std::u16string hash;
        uint64_t sizeBytes = 0;
        if (HashFile(tempPath, true, hash, sizeBytes) != FILE_HASH_OK ||
            !HashStringsEqual(hash, expectedHash)) {
            TraceError(kTrace, u"The patched %s does not have the expected hash", targetPath);
            DeleteFileW(tempPath);
            return DELTA_HASH_MISMATCH;
        }
    }
    // The target stays in place until the replacing move succeeds.
    if (!MoveFileInheritingPermissions(tempPath, targetPath)) {
        const DWORD error = GetLastError();
        TraceError(kTrace, u"Replacing %s failed: %u", targetPath, error);
        DeleteFileW(tempPath);
        return error == ERROR_SHARING_VIOLATION ? DELTA_SHARING_VIOLATION : DELTA_FAILED;
    }
    return DELTA_OK;
}

int CDeltaTransfer::OnProgress(void* path, uint16_t percentage, uint32_t /*reserved*/) {
    TraceVerbose(kTrace, u"Delta progress %u%% of %s", uint32_t(percentage),
                 *static_cast<const std::u16string*>(path));
    return 0;
}
