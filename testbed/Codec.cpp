/*
 * Connects the KavFingerprint routines, which read and write through callbacks, to files named by
 * path. Each callback gets a FILE* as an untyped stream and reports failure as -1. The signature,
 * delta and patch functions open their files, run one routine and succeed only if both the routine
 * and the closing of the output did. A signature from WriteSignature feeds WriteDelta, whose
 * output ApplyDelta combines with the old file.
 */
#include "testbed/Codec.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "service/backend/KavFingerprint.h"

namespace testbed {

namespace {
struct FileCloser {
    void operator()(FILE* f) const {
        if (f)
            fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

int64_t ReadFile(void* stream, uint8_t* buffer, size_t length) {
    FILE* f = static_cast<FILE*>(stream);
    const size_t n = fread(buffer, 1, length, f);
    // Zero bytes mean the end of the file unless the error flag is set; bytes read before an error
    // still count.
    return n == 0 && ferror(f) ? -1 : int64_t(n);
}

int64_t ReadFileAt(void* stream, uint64_t offset, uint8_t* buffer, size_t length) {
    FILE* f = static_cast<FILE*>(stream);
    // Seeking on each call lets the reads come in any order.
    if (fseeko(f, off_t(offset), SEEK_SET) != 0)
        return -1;
    return ReadFile(stream, buffer, length);
}

int64_t WriteFile(void* stream, const uint8_t* header, size_t headerLength, const uint8_t* data,
                  size_t dataLength) {
    FILE* f = static_cast<FILE*>(stream);
    // A part of zero length is skipped, so its pointer is not used.
    if (headerLength && fwrite(header, 1, headerLength, f) != headerLength)
        return -1;
    if (dataLength && fwrite(data, 1, dataLength, f) != dataLength)
        return -1;
    return int64_t(headerLength + dataLength);
}

// Closes an output file and reports whether everything reached it.
bool Finish(File& out) {
    // fclose flushes the last buffered bytes, so a full disk may show only here. release() keeps
    // the deleter from closing the file a second time; out must hold an open file.
    return fclose(out.release()) == 0;
}
}  // namespace

std::string HexDigest(const uint8_t digest[KAV_SHA256_BYTES]) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < KAV_SHA256_BYTES; ++i) {
        // High half first: 0xa5 splits into 10 and 5 and gives "a5".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string FileSha256(const std::string& path, uint64_t* size) {
    File f(fopen(path.c_str(), "rb"));
    if (!f)
        return {};
    KavSha256 sha;
    KavSha256_init(&sha);
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), f.get())) > 0) {
        KavSha256_update(&sha, buffer.data(), n);
        total += n;
    }
    // fread returns 0 at the end and on an error alike; without this check the hash of a partly
    // read file would be returned. An empty file gets the hash of no bytes.
    if (ferror(f.get()))
        return {};
    uint8_t digest[KAV_SHA256_BYTES];
    KavSha256_final(&sha, digest);
    if (size)
        *size = total;
    return HexDigest(digest);
}

bool WriteSignature(const std::string& filePath, const std::string& signaturePath) {
    File in(fopen(filePath.c_str(), "rb"));
    File out(fopen(signaturePath.c_str(), "wb"));
    if (!in || !out)
        return false;
    std::vector<uint8_t> buffer(1 << 20);
    const int64_t result = KavFingerprint_signature(
        buffer.data(), buffer.size(), &ReadFile, in.get(), &WriteFile, out.get(), nullptr, nullptr);
    return Finish(out) && result == KAV_OK;
}

bool WriteDelta(const std::string& signaturePath, const std::string& newPath,
                const std::string& deltaPath) {
    File signature(fopen(signaturePath.c_str(), "rb"));
    File in(fopen(newPath.c_str(), "rb"));
    File out(fopen(deltaPath.c_str(), "wb"));
    if (!signature || !in || !out)
        return false;
    KavFingerprint state;
    // Fills the state that the delta call works from; a result of zero counts as failure too.
    if (KavFingerprint_read_signature(&state, &ReadFile, signature.get(), UINT64_MAX) <= 0) {
        return false;
    }
    std::vector<uint8_t> buffer(1 << 20);
    const int64_t result =
        KavFingerprint_delta(&state, buffer.data(), buffer.size(), &ReadFile, in.get(), &WriteFile,
                             out.get(), UINT64_MAX, nullptr, nullptr);
    return Finish(out) && result == KAV_OK;
}

bool ApplyDelta(const std::string& oldPath, const std::string& deltaPath,
                const std::string& outPath) {
    File old(fopen(oldPath.c_str(), "rb"));
    File delta(fopen(deltaPath.c_str(), "rb"));
    // Opening with "wb" empties an existing file before the checks below, so outPath must not name
    // either input.
    File out(fopen(outPath.c_str(), "wb"));
    if (!old || !delta || !out)
        return false;
    std::vector<uint8_t> deltaBuffer(1 << 20), oldBuffer(1 << 20);
    const int64_t result = KavFingerprint_patch(
        deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(), oldBuffer.size(), &WriteFile,
        out.get(), &ReadFileAt, old.get(), &ReadFile, delta.get(), nullptr, nullptr);
    return Finish(out) && result == KAV_OK;
}

}  // namespace testbed
