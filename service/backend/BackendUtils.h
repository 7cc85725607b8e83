// Free functions shared by the back-end client, its request layer and the
// delta file operations: the HTTP success test, file existence and stat, the
// replacing move, file times, number and text conversions, Base64, trimming,
// traces of failed exchanges, and the SHA-256 of buffers and files (with
// optional per-chunk hashes) in the back end's hash text form. None keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/Files.h"
#include "platform/types/WinTypes.h"

// File hashing and file transfers use chunks of this size, so that per-chunk
// hashes line up with upload chunks.
inline constexpr uint32_t kTransferChunkBytes = 0x200000;

// Results of HashFile, ComputeFileSha256 and HashFileWithChunks.
enum FileHashResult : int32_t {
    FILE_HASH_OK = 0,
    FILE_HASH_NOT_FOUND = 1,    // the file does not exist
    FILE_HASH_READ_FAILED = 2,  // not opened or read, or too large for this Windows
    FILE_HASH_FAILED = 3,       // no buffer, a chunk not hashed, or the text not written
};

// Results of StatFile and StatFile64.
enum StatFileResult : int32_t {
    STAT_FILE_OK = 0,
    STAT_FILE_NOT_FOUND = 1,
    STAT_FILE_FAILED = 2,
};

// Back-end results of HashResultToCode.
inline constexpr int32_t kResultFileNotFound = 6016;
inline constexpr int32_t kResultHashFailed = 5450;

// "SHA256 ": the prefix of hash texts as they travel.
inline constexpr std::u16string_view kSha256Prefix = u"SHA256 ";

bool IsHttpSuccess(int32_t status);

bool FileExists(std::u16string_view path);
// The 32-bit-size stat: a file of 2 GiB or more cannot be described (2).
int32_t StatFile(std::u16string_view path, FileStat64& status);
int32_t StatFile64(std::u16string_view path, FileStat64& status);

// Replaces newPath with existingPath in one step. False with the Windows
// error left in GetLastError.
bool MoveFileInheritingPermissions(std::u16string_view existingPath, std::u16string_view newPath);
bool ClearReadOnly(std::u16string_view path, DWORD& error);
// timeText: seconds since 1970-01-01 UTC in decimal; empty, 0 or no number: false.
bool SetFileTimes(std::u16string_view path, std::u16string_view timeText);

// The leading decimal number (leading white space skipped); 0 when there is
// none or it does not fit.
uint64_t ParseUInt64(std::u16string_view text);
int64_t ParseInt64(std::u16string_view text);

std::u16string ToWString(uint64_t value);
std::u16string ToWString(int64_t value);
std::u16string ToWString(uint32_t value);
std::u16string ToWString(uint16_t value);
std::u16string ToWString(int16_t value);

// Up to the first zero byte; the empty text when the bytes are not UTF-8.
std::u16string Utf8ToWide(std::string_view bytes);
// The empty text when the text is not UTF-16.
std::string WideToUtf8(std::u16string_view text);

std::u16string Base64Encode(const uint8_t* bytes, size_t count);
// The text after the last backslash; empty when there is none.
std::u16string LastPathComponent(std::u16string_view path);
// Removes leading and trailing spaces, line feeds and carriage returns.
void Trim(std::u16string& text);

// headerBlock: the exchange's raw answer headers.
void TraceFailedExchange(const char16_t* operation, const char* body, const char16_t* headerBlock,
                         int32_t httpStatus, int32_t minorCode);
void TraceErrorLine(std::u16string_view text);
// 0 stays 0; 1 gives 6016; any other 5450 (each failure traced with its text).
int32_t HashResultToCode(int32_t fileHashResult);

std::u16string EnsureSha256Prefix(std::u16string_view hash);
bool HashStringsEqual(std::u16string_view a, std::u16string_view b);
bool HashToString(const uint8_t digest[32], std::u16string& text, bool withPrefix);
int32_t Sha256OfBuffer(const uint8_t* bytes, size_t count, std::u16string& text);

int32_t HashFile(std::u16string_view path, bool withPrefix, std::u16string& text,
                 uint64_t& sizeBytes);

// The SHA-256 of bytes given in pieces, as the hash text of HashFile: for a
// transfer that hashes what it writes instead of reading the file again.
class CSha256Stream {
public:
    CSha256Stream();
    ~CSha256Stream();
    CSha256Stream(const CSha256Stream&) = delete;
    CSha256Stream& operator=(const CSha256Stream&) = delete;

    // False once any piece failed; later pieces are ignored.
    bool Update(const uint8_t* bytes, size_t count);
    // FILE_HASH_OK, or FILE_HASH_FAILED when a piece or the end failed.
    int32_t Finish(bool withPrefix, std::u16string& text);

private:
    void* m_context;
    bool m_failed = false;
};
int32_t ComputeFileSha256(std::u16string_view path, std::u16string& text);
int32_t HashFileWithChunks(std::u16string_view path, uint32_t chunkBytes,
                           std::vector<std::u16string>& chunkHashes, std::u16string& text,
                           uint64_t& sizeBytes);
