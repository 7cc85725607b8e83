// The page transform on its own: key forms, checksum, the stored layout and
// what a damaged page gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sqlstore/VorPageCodec.h"

using namespace VorPageCodec;

namespace {

// The bytes are widened to uint32_t before the shift: a plain uint8_t becomes a signed int, and a
// byte of 0x80 or more shifted by 24 would not fit in it.
uint32_t BigEndianAt(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
           uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The length goes along with the pointer, so a key may contain zero bytes, as the keystream test
// needs.
KeyState Parsed(std::string_view key) {
    KeyState state;
    state.ParseKey(key.data(), int(key.size()));
    return state;
}

std::vector<uint8_t> SamplePage(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> page(size);
    for (uint32_t i = 0; i < size; ++i) {
        // The sum wraps at 256, and as 7 is odd the pattern repeats only after 256 bytes: seed 3
        // gives 3, 10, 17 and so on.
        page[i] = uint8_t(seed + i * 7);
    }
    return page;
}

}  // namespace

TEST(PageCodecTest, ChecksumFoldsLittleEndianWords) {
    const uint8_t one[4] = {1, 0, 0, 0};
    const uint8_t zeros[8] = {};
    // With no words to fold the result is the start value. Zero words still change it, as the
    // 8-byte case shows, so the length matters even for blank data.
    EXPECT_EQ(PageChecksum(0, zeros), 0x55555555u);
    EXPECT_EQ(PageChecksum(8, zeros), 0x55555556u);
    EXPECT_EQ(PageChecksum(4, one), 0xAAAAAAABu);
    // A trailing partial word does not count.
    EXPECT_EQ(PageChecksum(7, zeros), PageChecksum(4, zeros));
}

TEST(PageCodecTest, KeyFormsTable) {
    // prefix is the number of leading key bytes that are not material; 0 means the whole text is
    // material, tag included. stored is the key text that is kept, cut when the material is too
    // long.
    struct Case {
        std::string key;
        bool disabled;
        KeyKind kind;
        uint8_t prefix;
        std::string stored;
        std::string material;  // the first bytes of the material
    };
    // Four bytes more than the 16 that AES-128 takes, so the stored key ends after 7 + 16 = 23
    // bytes.
    const std::string longMaterial(20, 'm');
    const Case cases[] = {
        {"aes128:k", false, KeyKind::Aes128, 7, "aes128:k", std::string(16, 'k')},
        {"aes128:", false, KeyKind::Aes128, 0, "aes128:", "aes128:aes128:ae"},
        {"xor:", false, KeyKind::Aes128, 0, "xor:", "xor:xor:xor:xor:"},
        {"xor:ab", false, KeyKind::Xor, 4, "xor:ab", "abababababababababababababababab"},
        {"chksum:", false, KeyKind::ChecksumOnly, 7, "chksum:", ""},
        {"chksum:x", false, KeyKind::Aes128, 0, "chksum:x", "chksum:xchksum:x"},
        {"secret", false, KeyKind::Aes128, 0, "secret", "secretsecretsecr"},
        {"aes128:" + longMaterial, false, KeyKind::Aes128, 7,
         "aes128:" + longMaterial.substr(0, 16), longMaterial.substr(0, 16)},
        {"", true, KeyKind::Aes128, 0, "", ""},
    };
    // Material is repeated to fill its length: "secret" gives 6 + 6 + 4 bytes for AES, and "ab"
    // goes 16 times into the 32 bytes of the XOR kind. A tag with nothing after it, such as
    // "xor:", is an ordinary AES key, while "chksum:" selects its kind only when nothing follows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        KeyState state = Parsed(c.key);
        EXPECT_EQ(state.Disabled(), c.disabled);
        // The remaining columns of a disabled row are fillers and are not compared.
        if (c.disabled) {
            continue;
        }
        EXPECT_EQ(state.Kind(), c.kind);
        EXPECT_EQ(state.PrefixLength(), c.prefix);
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(state.StoredKey()), state.StoredLength()),
            c.stored);
        // Compares as many bytes as the row lists: 16 for AES, 32 for XOR, and none for the
        // checksum-only row.
        EXPECT_EQ(std::memcmp(state.Material(), c.material.data(), c.material.size()), 0);
    }
    KeyState none;
    // A null pointer with a positive length and a negative length with a valid pointer both leave
    // the state disabled.
    none.ParseKey(nullptr, 5);
    EXPECT_TRUE(none.Disabled());
    none.ParseKey("abc", -1);
    EXPECT_TRUE(none.Disabled());
}

TEST(PageCodecTest, AesKeystreamIsFips197OutputFeedback) {
    std::string key = "aes128:";
    for (int i = 0; i < 16; ++i) {
        // The first of these bytes is zero, so this key works only if its length is taken from the
        // string's size.
        key.push_back(char(i));
    }
    KeyState state = Parsed(key);
    uint8_t counter[16];
    for (int i = 0; i < 16; ++i) {
        counter[i] = uint8_t(0x11 * i);
    }
    // XOR onto zeros leaves the bare keystream in the buffer, two blocks long.
    uint8_t data[32] = {};
    ASSERT_TRUE(state.XorAesKeystream(counter, data, sizeof(data)));
    const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                  0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    EXPECT_EQ(std::memcmp(data, expected, 16), 0);
    // Output feedback: the second block is the first one encrypted again.
    uint8_t second[16] = {};
    // Starting from the first output block must reproduce the second one. A counter mode would
    // encrypt an incremented counter there and differ.
    ASSERT_TRUE(state.XorAesKeystream(expected, second, sizeof(second)));
    EXPECT_EQ(std::memcmp(data + 16, second, 16), 0);
}

TEST(PageCodecTest, StoredLayoutOfEachKind) {
    // The 20 reserved bytes split into 4 for the checksum, at 1024 - 20 = 1004, and 16 for the
    // nonce from 1008 on. The transform ends where the nonce starts, since the nonce must be
    // readable before decryption.
    const PageGeometry g = PageGeometry::From(1024, 20);
    ASSERT_TRUE(g.Protected());
    EXPECT_EQ(g.checksumAt, 1004u);
    EXPECT_EQ(g.transformed, 1008u);
    const uint32_t pageNumber = 5;
    const std::vector<uint8_t> page = SamplePage(1024, 3);
    const uint32_t checksum = PageChecksum(g.checksumAt, page.data());
    for (std::string key : {"aes128:abc", "xor:0123456789", "chksum:"}) {
        SCOPED_TRACE(key);
        KeyState state = Parsed(key);
        std::vector<uint8_t> stored(1024);
        ASSERT_TRUE(EncryptPage(state, g, pageNumber, page.data(), stored.data()));
        // The transform is undone by hand on a copy, so the layout is checked without relying on
        // DecryptPage; stored stays intact for the real call below.
        std::vector<uint8_t> plain = stored;
        if (state.Kind() == KeyKind::Aes128) {
            // Counter block: page number LE32, then the first 12 nonce bytes.
            uint8_t counter[16] = {5, 0, 0, 0};
            std::memcpy(counter + 4, stored.data() + 1008, 12);
            // XOR with the same keystream a second time restores the plain bytes.
            ASSERT_TRUE(state.XorAesKeystream(counter, plain.data(), g.transformed));
        } else if (state.Kind() == KeyKind::Xor) {
            for (uint32_t i = 0; i < g.transformed; ++i) {
                // One material byte serves the whole page: page 5 with the key "0123456789" uses
                // the character '5'.
                plain[i] ^= state.Material()[pageNumber % 32];
            }
            // The reserved nonce area stays as the engine wrote it.
            EXPECT_EQ(std::memcmp(stored.data() + 1008, page.data() + 1008, 16), 0);
        } else {
            EXPECT_EQ(std::memcmp(stored.data(), page.data(), g.checksumAt), 0);
        }
        EXPECT_EQ(std::memcmp(plain.data(), page.data(), g.checksumAt), 0);
        // The checksum is taken over the plain page and then transformed with it, so it is read
        // from plain and not from stored.
        EXPECT_EQ(BigEndianAt(plain, g.checksumAt), checksum);
        ASSERT_TRUE(DecryptPage(state, g, pageNumber, stored.data()));
        EXPECT_EQ(std::memcmp(stored.data(), page.data(), g.checksumAt), 0);
    }
}

TEST(PageCodecTest, FreshNonceEachWriteAndPlainHeaderOfPageOne) {
    const PageGeometry g = PageGeometry::From(4096, 20);
    KeyState state = Parsed("aes128:key");
    const std::vector<uint8_t> page = SamplePage(4096, 9);
    std::vector<uint8_t> first(4096), second(4096);
    ASSERT_TRUE(EncryptPage(state, g, 1, page.data(), first.data()));
    ASSERT_TRUE(EncryptPage(state, g, 1, page.data(), second.data()));
    // Page, number and key are the same in both calls, so only the nonce can make the results
    // differ.
    EXPECT_NE(first, second);
    // Bytes 16 to 27 of page one stay readable. In an SQLite file they include the page size and
    // the reserve size, which the engine needs to find the page layout.
    EXPECT_EQ(std::memcmp(first.data() + 16, page.data() + 16, 12), 0);
    EXPECT_NE(std::memcmp(first.data(), page.data(), 16), 0);
    for (auto* stored : {&first, &second}) {
        ASSERT_TRUE(DecryptPage(state, g, 1, stored->data()));
        EXPECT_EQ(std::memcmp(stored->data(), page.data(), g.checksumAt), 0);
    }
}

TEST(PageCodecTest, DamagedPageFailsAndKeepsItsBytes) {
    const PageGeometry g = PageGeometry::From(1024, 20);
    const std::vector<uint8_t> page = SamplePage(1024, 1);
    for (std::string key : {"aes128:abc", "xor:kq", "chksum:"}) {
        KeyState state = Parsed(key);
        std::vector<uint8_t> stored(1024);
        ASSERT_TRUE(EncryptPage(state, g, 7, page.data(), stored.data()));
        // The first byte, one inside the content, the last content byte, and both ends of the
        // checksum at 1004 to 1007.
        for (size_t at : {size_t(0), size_t(17), size_t(1003), size_t(1004), size_t(1007)}) {
            SCOPED_TRACE(key + " byte " + std::to_string(at));
            std::vector<uint8_t> damaged = stored;
            damaged[at] ^= 0x10;
            // Taken after the damage: a failed decryption must hand back the bytes it was given,
            // not a half-transformed page.
            const std::vector<uint8_t> before = damaged;
            EXPECT_FALSE(DecryptPage(state, g, 7, damaged.data()));
            EXPECT_EQ(damaged, before);
        }
        // The wrong page number is damage too (the keystream or the page moved).
        if (state.Kind() != KeyKind::ChecksumOnly) {
            std::vector<uint8_t> moved = stored;
            // Either a refusal or wrong content is accepted; only a success with the original
            // content fails the test. For "xor:kq", page 7 uses 'q' and page 8 uses 'k'.
            EXPECT_FALSE(DecryptPage(state, g, 8, moved.data()) &&
                         std::memcmp(moved.data(), page.data(), g.checksumAt) == 0);
        }
    }
    // The keys differ in their last character only, so the checksum has to reveal the wrong one.
    KeyState other = Parsed("aes128:abd");
    std::vector<uint8_t> stored(1024);
    ASSERT_TRUE(EncryptPage(Parsed("aes128:abc"), g, 2, page.data(), stored.data()));
    EXPECT_FALSE(DecryptPage(other, g, 2, stored.data()));
}

TEST(PageCodecTest, PagesWithoutRoomPassUnchanged) {
    KeyState state = Parsed("aes128:abc");
    const std::vector<uint8_t> page = SamplePage(1024, 4);
    std::vector<uint8_t> out(1024);
    // A protected page needs 4 + 16 = 20 reserved bytes, so 19 is the largest reserve that is
    // still too small.
    for (uint32_t reserve : {0u, 8u, 19u}) {
        SCOPED_TRACE(reserve);
        const PageGeometry g = PageGeometry::From(1024, reserve);
        EXPECT_FALSE(g.Protected());
        EXPECT_FALSE(EncryptPage(state, g, 2, page.data(), out.data()));
    }
    const PageGeometry wide = PageGeometry::From(65536, 32);
    EXPECT_TRUE(wide.Protected());
    // The checksum starts at 65536 - 32 = 65504 and takes 4 bytes, so the transform ends at 65508.
    EXPECT_EQ(wide.transformed, 65536u - 28u);
    KeyState disabled;
    // The geometry has room here, so the false comes from the state, which has not been given a
    // key.
    EXPECT_FALSE(EncryptPage(disabled, PageGeometry::From(1024, 20), 2, page.data(), out.data()));
}
