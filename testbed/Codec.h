// The delta codec over files of the content store: signatures of stored
// revisions, deltas between two revisions, and uploaded deltas applied to the
// current content.
#pragma once

#include <cstdint>
#include <string>

#include "service/backend/KavSha256.h"

namespace testbed {

// Hex of a SHA-256 digest.
std::string HexDigest(const uint8_t digest[KAV_SHA256_BYTES]);

// SHA-256 of a file in hex; empty when it cannot be read.
std::string FileSha256(const std::string& path, uint64_t* size);

bool WriteSignature(const std::string& filePath, const std::string& signaturePath);
// The delta that turns the file behind `signaturePath` into `newPath`.
bool WriteDelta(const std::string& signaturePath, const std::string& newPath,
                const std::string& deltaPath);
// Applies `deltaPath` to `oldPath` into `outPath`. False for a delta that
// does not parse or that reads outside the old file.
bool ApplyDelta(const std::string& oldPath, const std::string& deltaPath,
                const std::string& outPath);

}  // namespace testbed
