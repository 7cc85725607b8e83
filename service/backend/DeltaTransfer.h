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
    };

    // 0, or 5 on failure.
    int32_t CreateDelta(const std::u16string& newFilePath, const std::u16string& signaturePath,
                        const std::u16string& deltaPath);
    // Builds the new content in a temporary file beside the target and moves
    // it over the target in one step: on every failure the target is as it
    // was and the temporary file is gone. 0; 4 when no temporary file could
    // be made; 6 when the target could not be replaced for a sharing
    // violation; 5 on any other failure.
    int32_t ApplyPatch(const std::u16string& targetPath, const std::u16string& deltaPath);

    // The progress function of both: traces and never stops the operation.
    static int OnProgress(void* path, uint16_t percentage, uint32_t reserved);
};
