// The two steps the back-end client's transfers need of the delta file
// operations: the delta of a local file against the signature the server sent
// (before an upload of a changed file), and the delta the server sent applied
// to the local file (after a download of a changed file).
#pragma once

#include <cstdint>
#include <string>

class CDeltaTransfer {
public:
    enum Result : int32_t {
        DELTA_OK = 0,
        DELTA_NO_TEMP_FILE = 4,
        DELTA_FAILED = 5,
        DELTA_SHARING_VIOLATION = 6,
        DELTA_TOO_MANY_ENTRIES = 7,
        DELTA_TOO_LARGE = 8,
        DELTA_HASH_MISMATCH = 9,
    };

    // The caller bounds what a server's signature may cost: the entries it
    // accepts (its revision's size over the signature's minimum chunk, plus
    // one) and the delta's bytes (the new file's size, past which the whole
    // file is cheaper to send). 0; 7 for a signature of more entries; 8 for
    // a delta that would be larger; 5 on any other failure. No delta file is
    // left behind on failure.
    int32_t CreateDelta(const std::u16string& newFilePath, const std::u16string& signaturePath,
                        const std::u16string& deltaPath, uint64_t maxSignatureEntries,
                        uint64_t maxDeltaBytes);
    // Builds the new content in a temporary file beside the target and moves
    // it over the target in one step: on every failure the target is as it
    // was and the temporary file is gone. 0; 4 when no temporary file could
    // be made; 6 when the target could not be replaced for a sharing
    // violation; 5 on any other failure. With an expected hash text, the new
    // content must have that hash before it replaces the target (else 9).
    int32_t ApplyPatch(const std::u16string& targetPath, const std::u16string& deltaPath,
                       const std::u16string& expectedHash = {});

    // The progress function of both: traces and never stops the operation.
    static int OnProgress(void* path, uint16_t percentage, uint32_t reserved);
};
