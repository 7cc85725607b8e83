/*
 * Checks the hash, number, text and file helpers against tables of edge cases, known digests and
 * OpenSSL as an independent SHA-256. The first tests work on values in memory; the BackendFiles
 * tests prepare real files through host paths and pass the Windows form of the same paths to the
 * helpers. Some steps change state shared beyond one call, namely the trace capture and the
 * recorded system version with its caches, and put it back afterwards. Checks of the last error
 * come directly after the call that sets it, before another call can replace it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/os/OsInfo.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxFile.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/tests/BackendFileFixture.h"
#include "vxlib/Source/vxOSInfo.h"

namespace {

// The peer: OpenSSL's one-shot digest of the bytes, as hex.
std::u16string PeerSha256(std::string_view bytes) {
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::u16string text;
    for (uint8_t b : digest) {
        // High half first, in lower case: the byte 0xBA becomes "ba", the form the helpers are
        // expected to return.
        text += char16_t(kHex[b >> 4]);
        text += char16_t(kHex[b & 15]);
    }
    return text;
}

constexpr std::u16string_view kEmptySha256 =
    u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(BackendUtils, HttpSuccessTable) {
    // Success runs from 200 through 299; the two lists probe both ends and the first value outside
    // each, 199 and 300.
    for (int32_t status : {200, 201, 299}) {
        EXPECT_TRUE(IsHttpSuccess(status)) << status;
    }
    for (int32_t status : {0, 199, 300, 304, 404, 6090}) {
        EXPECT_FALSE(IsHttpSuccess(status)) << status;
    }
}

TEST(BackendUtils, HashTextPrefixAndComparison) {
    EXPECT_EQ(EnsureSha256Prefix(u"abc"), u"SHA256 abc");
    EXPECT_EQ(EnsureSha256Prefix(u"SHA256 abc"), u"SHA256 abc");
    EXPECT_EQ(EnsureSha256Prefix(u"sha256 abc"),
              u"SHA256 sha256 abc");  // the prefix is case-sensitive
    // Empty text still gets the prefix, with its trailing space.
    EXPECT_EQ(EnsureSha256Prefix(u""), u"SHA256 ");

    struct Case {
        std::u16string_view a, b;
        bool equal;
    };
    // Digits compare without regard to case, but only the exact upper-case prefix is dropped
    // first. So "sha256 abcdef" keeps its prefix and differs from "abcdef", while a bare "SHA256 "
    // shrinks to nothing and equals empty text.
    const Case cases[] = {
        {u"SHA256 ABCDEF", u"abcdef", true},        {u"abcdef", u"ABCDEF", true},
        {u"SHA256 abcdef", u"SHA256 abcdef", true}, {u"abcdef", u"abcde0", false},
        {u"sha256 abcdef", u"abcdef", false},       {u"", u"SHA256 ", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashStringsEqual(c.a, c.b), c.equal)
            << std::string(c.a.begin(), c.a.end()) << " / " << std::string(c.b.begin(), c.b.end());
    }

    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) {
        // Gives 1, 9, 17, 25 and so on up to 249, which still fits a byte. In hex the first four
        // are 01 09 11 19, so a conversion that dropped leading zeros would fail the check below.
        digest[i] = uint8_t(i * 8 + 1);
    }
    std::u16string text;
    ASSERT_TRUE(HashToString(digest, text, false));
    EXPECT_EQ(text.substr(0, 8), u"01091119");
    EXPECT_EQ(text.size(), 64u);
    ASSERT_TRUE(HashToString(digest, text, true));
    EXPECT_EQ(text.substr(0, 9), u"SHA256 01");

    ASSERT_EQ(Sha256OfBuffer(reinterpret_cast<const uint8_t*>("abc"), 3, text), 0);
    EXPECT_EQ(text, u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A null pointer is valid input when the length is 0 and must give the digest of no bytes, not
    // an error.
    ASSERT_EQ(Sha256OfBuffer(nullptr, 0, text), 0);
    EXPECT_EQ(text, kEmptySha256);
}

TEST(BackendUtils, HashResultCodes) {
    EXPECT_EQ(HashResultToCode(FILE_HASH_OK), 0);
    EXPECT_EQ(HashResultToCode(FILE_HASH_NOT_FOUND), 6016);
    EXPECT_EQ(HashResultToCode(FILE_HASH_READ_FAILED), 5450);
    EXPECT_EQ(HashResultToCode(FILE_HASH_FAILED), 5450);
    // A code outside the known set maps to the general failure, not to success.
    EXPECT_EQ(HashResultToCode(42), 5450);
}

TEST(BackendUtils, TracesOfFailures) {
    std::vector<std::string> lines;
    SetTraceCapture([&lines](std::string_view line) { lines.emplace_back(line); });
    const struct {
        int32_t code;
        const char* text;
    } codes[] = {
        {FILE_HASH_NOT_FOUND, "Couldn't open non-existent file to get the SHA256 hash"},
        {FILE_HASH_READ_FAILED, "Couldn't open the file to get the SHA256 hash"},
        {FILE_HASH_FAILED, "Couldn't generate SHA256 hash"},
    };
    for (const auto& c : codes) {
        // Emptied for each code, so the count below covers the lines of one call.
        lines.clear();
        HashResultToCode(c.code);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
    }
    lines.clear();
    // Between them the three calls pass a null, an empty and a filled second argument, and a null
    // third argument in the middle one. Missing texts must show up as a marker in the trace
    // instead of being dereferenced.
    TraceFailedExchange(u"GetFile", nullptr, u"", 404, 17);
    TraceFailedExchange(u"GetFile", "", nullptr, 500, 0);
    TraceFailedExchange(u"GetFile", "{\"error\":17}", u"", 404, 17);
    ASSERT_GE(lines.size(), 3u);  // error lines always pass; header lines only when verbose
    // The lambda refers to the local vector, so the capture ends here while the vector still
    // exists.
    SetTraceCapture({});
    const std::string all = lines[0] + "|" + lines[1] + "|" + lines[2];
    EXPECT_NE(lines[0].find("404"), std::string::npos);
    EXPECT_NE(lines[0].find("17"), std::string::npos);
    EXPECT_NE(lines[0].find("NULL"), std::string::npos);
    EXPECT_NE(all.find("<NULL>"), std::string::npos);
    EXPECT_NE(all.find("{\"error\":17}"), std::string::npos);
}

TEST(BackendUtils, NumbersTable) {
    struct Case {
        std::u16string_view text;
        uint64_t unsignedValue;
        int64_t signedValue;
    };
    // Leading blanks and a sign are accepted and reading stops at the first non-digit, so "
    // 42abc" gives 42. A value out of range gives 0 rather than the nearest limit:
    // 18446744073709551615 is the unsigned maximum but 0 as signed, and "-5" as unsigned gives 0
    // instead of wrapping round.
    const Case cases[] = {
        {u"1234567890", 1234567890, 1234567890},
        {u"  42abc", 42, 42},
        {u"\t7", 7, 7},
        {u"-5", 0, -5},
        {u"+9", 9, 9},
        {u"", 0, 0},
        {u"abc", 0, 0},
        {u"-", 0, 0},
        {u"18446744073709551615", std::numeric_limits<uint64_t>::max(), 0},
        {u"18446744073709551616", 0, 0},  // does not fit: no number
        {u"9223372036854775807", 9223372036854775807ull, std::numeric_limits<int64_t>::max()},
        {u"-9223372036854775808", 0, std::numeric_limits<int64_t>::min()},
        {u"-9223372036854775809", 0, 0},
    };
    for (const Case& c : cases) {
        const std::string text(c.text.begin(), c.text.end());
        EXPECT_EQ(ParseUInt64(c.text), c.unsignedValue) << text;
        EXPECT_EQ(ParseInt64(c.text), c.signedValue) << text;
    }
    EXPECT_EQ(ToWString(std::numeric_limits<uint64_t>::max()), u"18446744073709551615");
    EXPECT_EQ(ToWString(int64_t(-12)), u"-12");
    // Above 2147483647, so a conversion that went through a signed 32-bit value would print a
    // negative number.
    EXPECT_EQ(ToWString(uint32_t(4000000000u)), u"4000000000");
    EXPECT_EQ(ToWString(uint16_t(65535)), u"65535");
    // The smallest 16-bit value has no positive counterpart of the same width, which catches code
    // that negates before printing.
    EXPECT_EQ(ToWString(int16_t(-32768)), u"-32768");
}

TEST(BackendUtils, TextsTable) {
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \x9F escape.
    EXPECT_EQ(Utf8ToWide("gr\xC3\xBC\xC3\x9F"
                         "e"),
              u"gr\u00FC\u00DFe");
    // The explicit length carries the zero byte into the call; the conversion is expected to end
    // there.
    EXPECT_EQ(Utf8ToWide(std::string_view("ab\0cd", 5)), u"ab");
    // Neither byte can occur in UTF-8, and the whole result is empty rather than filled with
    // replacement characters.
    EXPECT_EQ(Utf8ToWide("\xFF\xFE"), u"");
    EXPECT_EQ(WideToUtf8(u"gr\u00FC\u00DFe"),
              "gr\xC3\xBC\xC3\x9F"
              "e");
    // Half a surrogate pair has no UTF-8 form, so this direction gives empty text too.
    EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "");

    // Lengths 0 to 6 go through each padding case. The last row reaches the two symbols beyond
    // letters and digits: FF EF splits into the six-bit groups 63, 62 and 60, which are "/", "+"
    // and "8".
    const std::pair<std::string_view, std::u16string_view> base64[] = {
        {"", u""},
        {"f", u"Zg=="},
        {"fo", u"Zm8="},
        {"foo", u"Zm9v"},
        {"foob", u"Zm9vYg=="},
        {"foobar", u"Zm9vYmFy"},
        {"\xFF\xEF", u"/+8="},
    };
    for (const auto& [bytes, text] : base64) {
        EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), text);
    }

    EXPECT_EQ(LastPathComponent(u"C:\\a\\b.txt"), u"b.txt");
    EXPECT_EQ(LastPathComponent(u"C:\\a\\"), u"");
    // Without a backslash the result is empty, not the name itself; a caller cannot take a bare
    // file name through this function.
    EXPECT_EQ(LastPathComponent(u"bare"), u"");

    const std::pair<std::u16string, std::u16string> trims[] = {
        {u"   ", u""},
        {u" text \r", u"text"},
        {u"\r\n a b \n", u"a b"},
        {u"\ttab\t", u"\ttab\t"},  // only spaces, line feeds and carriage returns
        {u"", u""},
    };
    // Taken by value, since Trim edits its argument in place and the table is const.
    for (auto [text, expected] : trims) {
        Trim(text);
        EXPECT_EQ(text, expected);
    }
}

class BackendFiles : public BackendFileFixture {};

TEST_F(BackendFiles, HashFileTable) {
    // Five full chunks and 17 bytes over, hence the six chunks expected below.
    const std::string large = RandomBytes(5 * kTransferChunkBytes + 17, 7);
    struct Case {
        const char* name;
        std::string bytes;
        size_t chunks;
    };
    // The sizes sit on the chunk boundary: an empty file has no chunk at all, an exact fit has one
    // and no empty second, and one byte more starts another.
    const Case cases[] = {
        {"empty", "", 0},
        {"abc", "abc", 1},
        {"exact", RandomBytes(kTransferChunkBytes, 1), 1},
        {"plusone", RandomBytes(kTransferChunkBytes + 1, 2), 2},
        {"large", large, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, c.bytes);
        // The outputs start with leftovers, so the checks also prove that the call replaces them
        // instead of appending.
        std::vector<std::u16string> chunks = {u"stale"};
        std::u16string text;
        uint64_t size = 99;
        ASSERT_EQ(HashFileWithChunks(Path(c.name), kTransferChunkBytes, chunks, text, size), 0);
        EXPECT_EQ(text, u"SHA256 " + PeerSha256(c.bytes));
        EXPECT_EQ(size, c.bytes.size());
        ASSERT_EQ(chunks.size(), c.chunks);
        for (size_t i = 0; i < chunks.size(); ++i) {
            // substr cuts the last piece to the bytes that remain, just as the final chunk is
            // shorter.
            EXPECT_EQ(chunks[i], PeerSha256(std::string_view(c.bytes).substr(
                                     i * kTransferChunkBytes, kTransferChunkBytes)))
                << i;
        }

        // Passing false leaves the prefix off; ComputeFileSha256 below returns the text with it.
        ASSERT_EQ(HashFile(Path(c.name), false, text, size), 0);
        EXPECT_EQ(text, PeerSha256(c.bytes));
        ASSERT_EQ(ComputeFileSha256(Path(c.name), text), 0);
        EXPECT_EQ(text, u"SHA256 " + PeerSha256(c.bytes));
    }
    // The second chunk of 2 MiB + 1 covers one byte.
    std::vector<std::u16string> chunks;
    std::u16string text;
    uint64_t size = 0;
    ASSERT_EQ(HashFileWithChunks(Path("plusone"), kTransferChunkBytes, chunks, text, size), 0);
    EXPECT_EQ(chunks[1], PeerSha256(Read("plusone").substr(kTransferChunkBytes)));
    // A known value.
    Write("million", std::string(1000000, 'a'));
    ASSERT_EQ(HashFile(Path("million"), false, text, size), 0);
    EXPECT_EQ(text, u"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(BackendFiles, HashFileFailures) {
    std::u16string text = u"old";
    EXPECT_EQ(ComputeFileSha256(Path("missing"), text), FILE_HASH_NOT_FOUND);
    EXPECT_EQ(text, u"");

    // Locked against reading by another handle.
    Write("locked", "secret");
    vxLib::CFile locker;
    // Share mode 0 refuses other opens of the file until Close, after which the same call
    // succeeds.
    ASSERT_TRUE(locker.Open(Path("locked").c_str(), GENERIC_READ, 0, OPEN_EXISTING));
    text = u"old";
    EXPECT_EQ(ComputeFileSha256(Path("locked"), text), FILE_HASH_READ_FAILED);
    EXPECT_EQ(text, u"");
    locker.Close();
    EXPECT_EQ(ComputeFileSha256(Path("locked"), text), FILE_HASH_OK);

    std::filesystem::create_directories(Host("folder"));
    // The folder exists, so this counts as unreadable rather than not found.
    EXPECT_EQ(ComputeFileSha256(Path("folder"), text), FILE_HASH_READ_FAILED);

    // 4 GiB or more before the large-payload level: refused before reading.
    Write("huge", "");
    // Sets the length to 4294967296, one more than 32 bits can hold, without writing that much
    // data.
    std::filesystem::resize_file(Host("huge"), uint64_t(1) << 32);
    const vxplat::COsRecord saved = vxplat::OsRecord();
    vxplat::COsRecord xp = saved;
    xp.majorVersion = 5;
    xp.minorVersion = 1;
    vxplat::SetOsRecord(xp);
    // Answers derived from the earlier record are cached, so each SetOsRecord needs this reset to
    // take effect, also when the saved record is put back.
    vxLib::testing::ResetOsInfoCaches();
    uint64_t size = 0;
    EXPECT_EQ(HashFile(Path("huge"), true, text, size), FILE_HASH_READ_FAILED);
    vxplat::SetOsRecord(saved);
    vxLib::testing::ResetOsInfoCaches();

    std::vector<std::u16string> chunks;
    // The file is readable again by now, so the chunk size of 0 is what gets refused.
    EXPECT_EQ(HashFileWithChunks(Path("locked"), 0, chunks, text, size), FILE_HASH_FAILED);
}

TEST_F(BackendFiles, StatMoveReadOnlyAndTimes) {
    Write("file", "12345");
    FileStat64 status;
    EXPECT_EQ(StatFile(Path("file"), status), STAT_FILE_OK);
    EXPECT_EQ(status.sizeBytes, 5u);
    EXPECT_EQ(StatFile64(Path("missing"), status), STAT_FILE_NOT_FOUND);
    EXPECT_EQ(StatFile(Path("missing"), status), STAT_FILE_NOT_FOUND);
    Write("big", "");
    // 2147483648 is one past the largest signed 32-bit number: StatFile must fail here while
    // StatFile64 reports the size.
    std::filesystem::resize_file(Host("big"), uint64_t(1) << 31);
    EXPECT_EQ(StatFile(Path("big"), status), STAT_FILE_FAILED);  // does not fit 32 bits
    EXPECT_EQ(StatFile64(Path("big"), status), STAT_FILE_OK);
    EXPECT_EQ(status.sizeBytes, uint64_t(1) << 31);

    // Text that yields no time above zero is refused. " 0x10" must not be taken as hexadecimal 16,
    // which would count as a time.
    for (const char16_t* text : {u"", u"0", u"abc", u" 0x10"}) {
        EXPECT_FALSE(SetFileTimes(Path("file"), text));
    }
    EXPECT_TRUE(SetFileTimes(Path("file"), u"1234567890"));
    ASSERT_EQ(StatFile64(Path("file"), status), STAT_FILE_OK);
    EXPECT_EQ(status.modifyTime, 1234567890);
    EXPECT_EQ(status.accessTime, 1234567890);
    EXPECT_FALSE(SetFileTimes(Path("missing"), u"1234567890"));

    Write("other", "other");
    // The move replaces an existing target and removes the source.
    EXPECT_TRUE(MoveFileInheritingPermissions(Path("other"), Path("file")));
    EXPECT_EQ(Read("file"), "other");
    EXPECT_FALSE(std::filesystem::exists(Host("other")));
    EXPECT_FALSE(MoveFileInheritingPermissions(Path("missing"), Path("file")));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    DWORD error = 0;
    ASSERT_TRUE(SetFileAttributesW(Path("file").c_str(), FILE_ATTRIBUTE_READONLY));
    Write("third", "third");
    // The refused move must leave "third" in place, because the same move is repeated below once
    // the attribute is cleared.
    EXPECT_FALSE(MoveFileInheritingPermissions(Path("third"), Path("file")));  // read-only
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(ClearReadOnly(Path("file"), error));
    EXPECT_TRUE(MoveFileInheritingPermissions(Path("third"), Path("file")));
    EXPECT_EQ(Read("file"), "third");
    EXPECT_EQ(GetFileAttributesW(Path("file").c_str()), FILE_ATTRIBUTE_NORMAL);
    // Clearing a file that is not read-only succeeds as well, so callers need not check first.
    EXPECT_TRUE(ClearReadOnly(Path("file"), error));
    EXPECT_FALSE(ClearReadOnly(Path("missing"), error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(FileExists(Path("file")));
    EXPECT_FALSE(FileExists(Path("missing")));
}

}  // namespace
