/*
 * Checks the text form of network adapter addresses and the SHA-1, MD5 and Base64 steps used for
 * digests. The adapter fixture replaces the system query with FakeAdapters, which returns whatever
 * addresses and error a case has stored in two globals. One test runs without the fixture and
 * meets the machine's real adapters. The digest tests compare with OpenSSL or known values, and
 * pin down how a digest object behaves once it has been finished.
 */
#include "service/lifecycle/SystemInfo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

std::vector<std::vector<uint8_t>> g_adapters;
uint32_t g_error = 0;

uint32_t FakeAdapters(std::vector<std::vector<uint8_t>>& addresses) {
    // Copied rather than moved, because each case runs the query three times over the same
    // g_adapters.
    addresses = g_adapters;
    return g_error;
}

class AdapterAddresses : public ::testing::Test {
protected:
    void SetUp() override { bvtSystemInfo::SetAdapterQuery(&FakeAdapters); }
    void TearDown() override {
        bvtSystemInfo::SetAdapterQuery(nullptr);
        g_adapters.clear();
        g_error = 0;
    }
};

TEST_F(AdapterAddresses, FormatsInSystemOrderOrSorted) {
    using A = std::vector<std::vector<uint8_t>>;
    struct Case {
        A adapters;
        uint32_t error;
        HRESULT result;
        std::u16string unsorted;
        std::u16string sorted;
    };
    // In the first case both addresses have six bytes, so length cannot decide and the leading
    // 0x0A sorts ahead of 0x0B. Eight bytes are still accepted, while an empty address and one of
    // nine bytes are refused.
    const Case cases[] = {
        {{{0x0B, 0, 0, 0, 0, 1}, {0x0A, 0, 0, 0, 0, 2}},
         0,
         S_OK,
         u"0B0000000001|0A0000000002",
         u"0A0000000002|0B0000000001"},
        // Shorter first whatever the bytes; duplicates stay side by side.
        {{{0, 1, 2, 3, 4, 5, 6, 7},
          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
          {0xAA},
          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
         0,
         S_OK,
         u"0001020304050607|FFFFFFFFFFFE|AA|FFFFFFFFFFFE",
         u"AA|FFFFFFFFFFFE|FFFFFFFFFFFE|0001020304050607"},
        // One unusable address fails the whole list.
        {{{1, 2, 3, 4, 5, 6}, {}}, 0, SYSINFO_E_ADDRESS_LENGTH, u"", u""},
        {{{1, 2, 3, 4, 5, 6}, std::vector<uint8_t>(9, 1)}, 0, SYSINFO_E_ADDRESS_LENGTH, u"", u""},
        {{}, 232, SYSINFO_E_NO_ADAPTERS, u"", u""},
    };
    for (const Case& c : cases) {
        g_adapters = c.adapters;
        g_error = c.error;
        // Seeded with text, so that a failing call which cleared or partly wrote its output would
        // be noticed.
        CStringW unsorted(u"stale"), sorted(u"stale");
        EXPECT_EQ(bvtSystemInfo::FormatAdapterAddresses(unsorted, false), c.result);
        EXPECT_EQ(bvtSystemInfo::FormatAdapterAddresses(sorted, true), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(unsorted.Str(), c.unsorted);
            EXPECT_EQ(sorted.Str(), c.sorted);
        } else {
            EXPECT_EQ(unsorted.Str(), u"stale");
        }
        CListHead list;
        EXPECT_EQ(bvtSystemInfo::GetAdapterAddresses(list), c.result);
        if (c.result != S_OK) {
            EXPECT_EQ(list.first, nullptr);
        }
        // The caller owns the nodes. Unlinking moves list.first on to the next one, which is what
        // ends the loop, and the cast gives delete the node's full type.
        while (CListNode* node = list.first) {
            node->Unlink();
            delete static_cast<CAdapterAddress*>(node);
        }
    }
}

TEST(AdapterAddressesOfTheMachine, LeaveOutLoopbackAndOddLengths) {
    CStringW text;
    const HRESULT hr = bvtSystemInfo::FormatAdapterAddresses(text, true);
    if (hr == SYSINFO_E_NO_ADAPTERS) {
        GTEST_SKIP() << "no link-layer adapter here";
    }
    ASSERT_EQ(hr, S_OK);
    // Loopback's all-zero address is not among them.
    EXPECT_EQ(text.Str().find(u"000000000000|"), std::u16string::npos);
}

TEST(IdentifierDigest, IsSha1OfUtf16LeInBase64WithoutPadding) {
    uint8_t digest[20] = {};
    ASSERT_EQ(bvtSystemInfo::HashValue(u"AB", digest), S_OK);
    // The two UTF-16 code units, low byte first and without a terminator.
    const uint8_t bytes[] = {0x41, 0x00, 0x42, 0x00};
    uint8_t peer[EVP_MAX_MD_SIZE];
    unsigned int peerLength = 0;
    ASSERT_EQ(EVP_Digest(bytes, sizeof bytes, peer, &peerLength, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(peerLength, 20u);
    EXPECT_EQ(std::memcmp(digest, peer, 20), 0);

    CStringW text;
    ASSERT_EQ(bvtSystemInfo::DigestToText(digest, 20, text), S_OK);
    // Twenty bytes make 28 Base64 characters: 18 bytes give 24, and the last two give three
    // characters and one "=". Without the padding 27 are left.
    EXPECT_EQ(text.GetLength(), 27);
    EXPECT_EQ(text.Find(u'='), -1);
    // "abc" in three bytes has no padding at all; one byte loses two "=".
    const uint8_t abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(bvtSystemInfo::DigestToText(abc, 3, text), S_OK);
    EXPECT_EQ(text.Str(), u"YWJj");
    ASSERT_EQ(bvtSystemInfo::DigestToText(abc, 1, text), S_OK);
    EXPECT_EQ(text.Str(), u"YQ");
    EXPECT_EQ(bvtSystemInfo::DigestToText(abc, 0, text), SYSINFO_E_BASE64);
}

TEST(IdentifierDigest, FinishEndsTheDigest) {
    // A new object is already active; Start is needed just to use it again after Finish.
    CSha1Hash hash;
    hash.UpdateText(u"AB");
    uint8_t first[20] = {};
    ASSERT_EQ(hash.Finish(first), S_OK);
    // Idle after Finish: data is ignored and Finish reports not ready.
    hash.UpdateText(u"AB");
    // The 7 is a marker that a refused Finish must leave in place.
    uint8_t second[20] = {7};
    EXPECT_EQ(hash.Finish(second), SYSINFO_E_DIGEST_NOT_READY);
    EXPECT_EQ(second[0], 7);
    hash.Start();
    // The same four bytes that UpdateText takes from "AB". The length is passed because the data
    // contains zero bytes.
    hash.Update("A\0B\0", 4);
    ASSERT_EQ(hash.Finish(second), S_OK);
    EXPECT_EQ(std::memcmp(first, second, 20), 0);
}

TEST(Md5Digest, OnlyAnActiveDigestTakesData) {
    CMd5Digest digest;
    digest.Update("abc", 3);
    uint8_t out[16];
    digest.Finish(out);
    // The first and last bytes of the known MD5 of "abc".
    EXPECT_EQ(out[0], 0x90);
    EXPECT_EQ(out[15], 0x72);
    // Inactive after Finish: Update is ignored and Finish leaves out alone.
    digest.Update("x", 1);
    uint8_t untouched[16] = {1};
    digest.Finish(untouched);
    EXPECT_EQ(untouched[0], 1);
    // Reset makes the digest active again with nothing fed, so the next result is the MD5 of empty
    // input.
    digest.Reset();
    uint8_t empty[16];
    digest.Finish(empty);
    EXPECT_EQ(empty[0], 0xd4);
}

}  // namespace
