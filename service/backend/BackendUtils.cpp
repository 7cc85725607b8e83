/*
 * Supplies the back-end client's helpers for files, number and text conversion, tracing and
 * SHA-256. The file hash functions all go through HashFilePass, which reads the file once and
 * feeds the whole-file digest and, when asked, one digest per chunk; HashToString turns the raw
 * digests into hex text. CSha256Stream does the same for bytes that arrive in pieces. Failures
 * come back as result codes, false, 0 or empty text, and HashResultToCode maps a file hash result
 * to a back-end code. The free functions share nothing but the trace source, so only CSha256Stream
 * needs an order of calls.
 */
#include "service/backend/BackendUtils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxFile.h"
#include "vxlib/Source/vxMemory.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("Utils");

constexpr uint64_t kLargePayloadBytes = uint64_t(1) << 32;
// The whole-file and the chunk digests take the buffer in slices of this
// size, so that each slice is still in the cache for the second digest.
constexpr size_t kDigestSliceBytes = 64 * 1024;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Null when the context could not be allocated or initialised, so callers test the pointer before
// the first update. A context whose initialisation failed is freed here and not handed out.
DigestContext NewSha256() {
    DigestContext context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        context.reset();
    }
    return context;
}

// Ends the digest: the context takes no more data unless it is initialised again. The length check
// ensures that all 32 bytes were written before the caller reads them.
bool FinishSha256(EVP_MD_CTX* context, uint8_t digest[32]) {
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 32;
}

// Tabs are not in this set, so Trim keeps them, whereas ParseLeading skips them.
bool IsTrimmed(char16_t c) {
    return c == u' ' || c == u'\n' || c == u'\r';
}

// Changes a to z only, whatever the locale: u'f' (102) becomes u'F' (70).
char16_t AsciiUpper(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

// std::to_string yields only ASCII digits and a minus sign here, so widening each char by itself
// gives valid UTF-16.
template <class T>
std::u16string DecimalText(T value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// The leading decimal number after white space: its sign and magnitude, or
// false when there is no digit or the magnitude passes limit.
bool ParseLeading(std::u16string_view text, bool allowMinus, uint64_t limit, bool& negative,
                  uint64_t& magnitude) {
    size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) {
        ++at;
    }
    negative = false;
    // Without allowMinus a minus sign stays unread, the digit loop stops at once and the result is
    // false: ParseUInt64 gives 0 for "-5".
    if (at < text.size() && (text[at] == u'+' || (allowMinus && text[at] == u'-'))) {
        negative = text[at] == u'-';
        ++at;
    }
    magnitude = 0;
    bool digits = false;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        const uint64_t digit = uint64_t(text[at] - u'0');
        // Tests before multiplying, so that magnitude cannot wrap. With the limit
        // 18446744073709551615 and magnitude 1844674407370955161, a next digit 5 still fits, while
        // 6 lowers the quotient to 1844674407370955160 and is refused.
        if (magnitude > (limit - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
        digits = true;
    }
    // What follows the digits is ignored: "12abc" gives 12, while "+" or "abc" gives false.
    return digits;
}

// The file pass: one buffer of at most chunkBytes, the whole-file digest and,
// when asked, the digest of each chunk alone.
int32_t HashFilePass(std::u16string_view path, uint32_t chunkBytes, bool withPrefix,
                     std::vector<std::u16string>* chunkHashes, std::u16string& text,
                     uint64_t& sizeBytes) {
    // sizeBytes is written on success only; text is set at the end, or cleared when the file
    // cannot be opened. Chunk hashes gathered before a failure stay in the vector, so callers must
    // go by the result code.
    try {
        DigestContext whole = NewSha256();
        if (!whole) {
            return FILE_HASH_FAILED;
        }
        const std::u16string pathText(path);
        vxLib::CFile file;
        // The three sharing flags let the open succeed while another program has the file open for
        // writing or deletion.
        if (!file.Open(pathText.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING)) {
            text.clear();
            // The open fails alike for a missing and a locked file; a second look at the path
            // tells them apart.
            return FileExists(path) ? FILE_HASH_READ_FAILED : FILE_HASH_NOT_FOUND;
        }
        uint64_t size = 0;
        if (!file.GetSize(size)) {
            TraceError(kTrace, u"Cannot get the size of %s: %u", pathText, file.GetLastError());
            return FILE_HASH_READ_FAILED;
        }
        if (size >= kLargePayloadBytes && !vxLib::IsWindowsAtLeast(1)) {
            return FILE_HASH_READ_FAILED;
        }
        // The lower bound of one byte below would turn a zero chunk size into hashing byte by
        // byte, so it is refused first.
        if (chunkBytes == 0) {
            return FILE_HASH_FAILED;
        }
        // No larger than the file needs: with 2 MiB chunks a 5 MiB file gets 2 MiB and a 10-byte
        // file 10 bytes. An empty file still gets one byte, so that the allocation is never for
        // zero bytes.
        const DWORD bufferBytes =
            DWORD(std::max<uint64_t>(1, std::min<uint64_t>(chunkBytes, size)));
        vxLib::CMemoryBuffer buffer;
        auto* bytes = static_cast<uint8_t*>(buffer.AllocateNew(bufferBytes));
        if (bytes == nullptr) {
            return FILE_HASH_FAILED;
        }
        if (chunkHashes != nullptr) {
            chunkHashes->clear();
        }
        uint64_t offset = 0;
        while (offset < size) {
            const DWORD n = DWORD(std::min<uint64_t>(size - offset, bufferBytes));
            if (!file.ReadAt(offset, bytes, n)) {
                TraceError(kTrace, u"Cannot read %s at %I64u: %u", pathText, offset,
                           file.GetLastError());
                return FILE_HASH_READ_FAILED;
            }
            DigestContext chunk;
            // A fresh digest makes each chunk's hash independent of the chunks before it. Without
            // a vector the pointer stays null and the steps for chunks below are skipped.
            if (chunkHashes != nullptr && !(chunk = NewSha256())) {
                return FILE_HASH_FAILED;
            }
            // The last slice is shorter when n is not a multiple of 64 KiB: n = 100000 gives
            // slices of 65536 and 34464 bytes.
            for (DWORD at = 0; at < n; at += DWORD(kDigestSliceBytes)) {
                const size_t slice = std::min<size_t>(kDigestSliceBytes, n - at);
                if (EVP_DigestUpdate(whole.get(), bytes + at, slice) != 1) {
                    return FILE_HASH_FAILED;
                }
                if (chunk && EVP_DigestUpdate(chunk.get(), bytes + at, slice) != 1) {
                    return FILE_HASH_FAILED;
                }
            }
            if (chunk) {
                uint8_t digest[32];
                std::u16string chunkText;
                // Chunk texts go without the prefix, whatever withPrefix says for the whole file.
                if (!FinishSha256(chunk.get(), digest) || !HashToString(digest, chunkText, false)) {
                    return FILE_HASH_FAILED;
                }
                chunkHashes->push_back(std::move(chunkText));
            }
            offset = file.GetPosition();
        }
        // For an empty file the loop did not run: this is the SHA-256 of no bytes, and the chunk
        // vector, if given, is empty.
        uint8_t digest[32];
        if (!FinishSha256(whole.get(), digest) || !HashToString(digest, text, withPrefix)) {
            return FILE_HASH_FAILED;
        }
        sizeBytes = size;
        return FILE_HASH_OK;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"Out of memory while hashing a file");
    } catch (const std::runtime_error& error) {
        TraceError(kTrace, "Exception while hashing a file: %S", error.what());
    }
    return FILE_HASH_FAILED;
}

}  // namespace

bool IsHttpSuccess(int32_t status) {
    return status >= 200 && status < 300;
}

// A folder counts as existing too, and any failure to read the attributes counts as absent.
bool FileExists(std::u16string_view path) {
    return GetFileAttributesW(std::u16string(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Runs the 64-bit stat first, so status may be filled even when the size is refused: 2147483647
// bytes pass, 2147483648 give STAT_FILE_FAILED.
int32_t StatFile(std::u16string_view path, FileStat64& status) {
    const int32_t result = StatFile64(path, status);
    if (result == STAT_FILE_OK &&
        status.sizeBytes > uint64_t(std::numeric_limits<int32_t>::max())) {
        TraceError(kTrace, u"stat of %s: the size does not fit 32 bits", std::u16string(path));
        return STAT_FILE_FAILED;
    }
    return result;
}

int32_t StatFile64(std::u16string_view path, FileStat64& status) {
    if (!FileExists(path)) {
        return STAT_FILE_NOT_FOUND;
    }
    const DWORD error = StatFileW(path, status);
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"stat of %s failed: %u", std::u16string(path), error);
        return STAT_FILE_FAILED;
    }
    return STAT_FILE_OK;
}

bool MoveFileInheritingPermissions(std::u16string_view existingPath, std::u16string_view newPath) {
    const std::u16string from(existingPath);
    const std::u16string to(newPath);
    // Without the flag that allows copying, a move to another volume fails, so both paths must be
    // on the same one.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // Saved before the trace, which may change the last error, and put back after it:
        // CDeltaTransfer::ApplyPatch reads it to recognise a sharing violation.
        const DWORD error = GetLastError();
        TraceError(kTrace, u"MoveFileEx %s to %s failed: %u", from, to, error);
        SetLastError(error);
        return false;
    }
    // The files moved here were made by the platform's file functions with
    // the default permissions of new files, which is what a Windows file gets
    // when it inherits its folder's: nothing further to set.
    return true;
}

// error is written only when the result is false. A file that is not read-only succeeds without a
// write.
bool ClearReadOnly(std::u16string_view path, DWORD& error) {
    const std::u16string text(path);
    const DWORD attributes = GetFileAttributesW(text.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = GetLastError();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return true;
    }
    // The call replaces the whole set of attributes, so the other bits just read are passed back
    // with it.
    if (!SetFileAttributesW(text.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        error = GetLastError();
        return false;
    }
    return true;
}

bool SetFileTimes(std::u16string_view path, std::u16string_view timeText) {
    if (timeText.empty()) {
        return false;
    }
    const int64_t seconds = ParseInt64(timeText);
    // ParseInt64 gives 0 for "0" as well as for text without a number, so 1970-01-01 itself cannot
    // be set. Negative seconds pass.
    if (seconds == 0) {
        return false;
    }
    const DWORD error = SetFileUnixTimes(path, seconds, seconds);
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"Setting the times of %s failed: %u", std::u16string(path), error);
        return false;
    }
    return true;
}

uint64_t ParseUInt64(std::u16string_view text) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ParseLeading(text, false, std::numeric_limits<uint64_t>::max(), negative, magnitude)) {
        return 0;
    }
    return magnitude;
}

int64_t ParseInt64(std::u16string_view text) {
    bool negative = false;
    uint64_t magnitude = 0;
    // 2^63, one more than the largest int64_t, because the smallest value has that magnitude.
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
    if (!ParseLeading(text, true, limit, negative, magnitude)) {
        return 0;
    }
    if (!negative) {
        // "9223372036854775808" is 2^63 without a minus sign and does not fit, hence 0.
        return magnitude == limit ? 0 : int64_t(magnitude);
    }
    // 2^63 cannot be held as a positive int64_t and then negated, so the smallest value is
    // returned directly.
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

std::u16string ToWString(uint64_t value) {
    return DecimalText(value);
}
std::u16string ToWString(int64_t value) {
    return DecimalText(value);
}
std::u16string ToWString(uint32_t value) {
    return DecimalText(value);
}
std::u16string ToWString(uint16_t value) {
    return DecimalText(value);
}
std::u16string ToWString(int16_t value) {
    return DecimalText(value);
}

std::u16string Utf8ToWide(std::string_view bytes) {
    // Without a zero byte, find gives npos and substr keeps the whole text.
    const size_t zero = bytes.find('\0');
    std::optional<std::u16string> text = Utf8ToUtf16(bytes.substr(0, zero));
    return text ? std::move(*text) : std::u16string();
}

std::string WideToUtf8(std::u16string_view text) {
    std::optional<std::string> bytes = Utf16ToUtf8(text);
    return bytes ? std::move(*bytes) : std::string();
}

std::u16string Base64Encode(const uint8_t* bytes, size_t count) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::u16string text;
    if (bytes == nullptr) {
        return text;
    }
    // Every started group of three bytes makes four characters: 3 bytes give 4, 4 bytes give 8.
    text.reserve((count + 2) / 3 * 4);
    size_t at = 0;
    for (; at + 3 <= count; at += 3) {
        const uint32_t group =
            uint32_t(bytes[at]) << 16 | uint32_t(bytes[at + 1]) << 8 | bytes[at + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            text += char16_t(kAlphabet[(group >> shift) & 0x3F]);
        }
    }
    // One or two bytes are left; the missing ones count as zero bits and are shown as padding. The
    // byte 0x4D gives "TQ==", the bytes 0x4D 0x61 give "TWE=".
    if (at < count) {
        const bool two = at + 1 < count;
        const uint32_t group = uint32_t(bytes[at]) << 16 | (two ? uint32_t(bytes[at + 1]) << 8 : 0);
        text += char16_t(kAlphabet[(group >> 18) & 0x3F]);
        text += char16_t(kAlphabet[(group >> 12) & 0x3F]);
        text += two ? char16_t(kAlphabet[(group >> 6) & 0x3F]) : u'=';
        text += u'=';
    }
    return text;
}

std::u16string LastPathComponent(std::u16string_view path) {
    // Only the backslash separates: "a/b" has no component here, and a path ending in a backslash
    // gives the empty text.
    const size_t slash = path.rfind(u'\\');
    if (slash == std::u16string_view::npos) {
        return std::u16string();
    }
    return std::u16string(path.substr(slash + 1));
}

void Trim(std::u16string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), IsTrimmed);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsTrimmed).base();
    // When all characters are trimmed, first is the end and last the beginning, so the comparison
    // keeps a reversed range from being copied.
    text = first < last ? std::u16string(first, last) : std::u16string();
}

void TraceFailedExchange(const char16_t* operation, const char* body, const char16_t* headerBlock,
                         int32_t httpStatus, int32_t minorCode) {
    const std::u16string bodyText = body == nullptr ? std::u16string() : Utf8ToWide(body);
    // bodyText is a named local so that its characters outlive the call. A body that is not UTF-8
    // is traced as empty.
    Trace(kTrace, TraceLevel::Error, u"%s failed: HTTP status %d, minor code %d, body %s",
          operation, httpStatus, minorCode, body == nullptr ? nullptr : bodyText.c_str());
    Trace(kTrace, TraceLevel::Verbose, u"%s answer headers: %s", operation, headerBlock);
}

void TraceErrorLine(std::u16string_view text) {
    TraceError(kTrace, u"%s", std::u16string(text));
}

// A read failure and any other failure share one code; only the traced line tells them apart.
int32_t HashResultToCode(int32_t fileHashResult) {
    switch (fileHashResult) {
        case FILE_HASH_OK:
            return 0;
        case FILE_HASH_NOT_FOUND:
            TraceErrorLine(u"Couldn't open non-existent file to get the SHA256 hash");
            return kResultFileNotFound;
        case FILE_HASH_READ_FAILED:
            TraceErrorLine(u"Couldn't open the file to get the SHA256 hash");
            return kResultHashFailed;
        default:
            TraceErrorLine(u"Couldn't generate SHA256 hash");
            return kResultHashFailed;
    }
}

std::u16string EnsureSha256Prefix(std::u16string_view hash) {
    // The comparison is case-sensitive, and substr copes with a hash shorter than the prefix.
    if (hash.substr(0, kSha256Prefix.size()) == kSha256Prefix) {
        return std::u16string(hash);
    }
    std::u16string text(kSha256Prefix);
    text += hash;
    return text;
}

// The prefix is added before the upper-casing, so "SHA256 ab" equals "AB". Two empty texts are
// equal as well, so a caller for whom empty means no hash must test that first, as ApplyPatch
// does.
bool HashStringsEqual(std::u16string_view a, std::u16string_view b) {
    std::u16string left = EnsureSha256Prefix(a);
    std::u16string right = EnsureSha256Prefix(b);
    std::transform(left.begin(), left.end(), left.begin(), AsciiUpper);
    std::transform(right.begin(), right.end(), right.begin(), AsciiUpper);
    return left == right;
}

bool HashToString(const uint8_t digest[32], std::u16string& text, bool withPrefix) {
    static constexpr char kHex[] = "0123456789abcdef";
    try {
        // Built apart from text, so that a failed allocation leaves the caller's text as it was.
        // The byte 0xA5 becomes "a5"; the result has 64 characters, or 71 with the prefix.
        std::u16string result = withPrefix ? std::u16string(kSha256Prefix) : std::u16string();
        result.reserve(result.size() + 64);
        for (int i = 0; i < 32; ++i) {
            result += char16_t(kHex[digest[i] >> 4]);
            result += char16_t(kHex[digest[i] & 0x0F]);
        }
        text = std::move(result);
        return true;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"Out of memory while writing a hash text");
    } catch (const std::runtime_error& error) {
        TraceError(kTrace, "Exception while writing a hash text: %S", error.what());
    }
    return false;
}

// The text has no prefix, unlike that of ComputeFileSha256; HashStringsEqual accepts either form.
int32_t Sha256OfBuffer(const uint8_t* bytes, size_t count, std::u16string& text) {
    uint8_t digest[32];
    unsigned int length = 0;
    if (EVP_Digest(bytes, count, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        TraceError(kTrace, u"SHA-256 of a buffer failed");
        return FILE_HASH_FAILED;
    }
    if (!HashToString(digest, text, false)) {
        TraceError(kTrace, u"Writing the SHA-256 of a buffer failed");
        return FILE_HASH_FAILED;
    }
    return FILE_HASH_OK;
}

int32_t HashFile(std::u16string_view path, bool withPrefix, std::u16string& text,
                 uint64_t& sizeBytes) {
    // The chunk size only sets the read size here, since no vector is passed for chunk hashes.
    return HashFilePass(path, kTransferChunkBytes, withPrefix, nullptr, text, sizeBytes);
}

int32_t ComputeFileSha256(std::u16string_view path, std::u16string& text) {
    uint64_t sizeBytes = 0;
    return HashFile(path, true, text, sizeBytes);
}

int32_t HashFileWithChunks(std::u16string_view path, uint32_t chunkBytes,
                           std::vector<std::u16string>& chunkHashes, std::u16string& text,
                           uint64_t& sizeBytes) {
    return HashFilePass(path, chunkBytes, true, &chunkHashes, text, sizeBytes);
}

// The stream takes over the context from the unique_ptr and frees it in the destructor. A null
// context marks the stream as failed from the start, so no constructor exception is needed.
CSha256Stream::CSha256Stream() : m_context(NewSha256().release()) {
    m_failed = m_context == nullptr;
}

CSha256Stream::~CSha256Stream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

bool CSha256Stream::Update(const uint8_t* bytes, size_t count) {
    // The failure is kept, because a digest that missed one piece would be the hash of other
    // content.
    if (!m_failed && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), bytes, count) != 1)
        m_failed = true;
    return !m_failed;
}

// Call it once, after the last Update: it ends the digest. text is left alone on failure.
int32_t CSha256Stream::Finish(bool withPrefix, std::u16string& text) {
    uint8_t digest[32];
    if (m_failed || !FinishSha256(static_cast<EVP_MD_CTX*>(m_context), digest) ||
        !HashToString(digest, text, withPrefix))
        return FILE_HASH_FAILED;
    return FILE_HASH_OK;
}
