/*
 * Turns database pages into their stored form and back under a key whose text prefix selects the
 * method. KeyState parses the key and holds the OpenSSL contexts; PageGeometry works out where the
 * data ends and the reserved tail begins. EncryptPage and DecryptPage then take one of two paths:
 * AES-GCM with a nonce and tag in the tail, or a checksum followed by a keystream, a one-byte XOR
 * or no change at all. Both paths leave bytes 16 to 27 of page 1 readable. A key must be parsed
 * before pages are handled, since a disabled state makes both calls return false.
 */
#include "sqlstore/VorPageCodec.h"

#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstring>
#include <vector>

namespace VorPageCodec {

namespace {

constexpr char kAesPrefix[] = "aes128:";
constexpr char kXorPrefix[] = "xor:";
// Unlike the other prefixes this is the whole key: ParseKey accepts it only at exactly 7 bytes,
// with no material after it.
constexpr char kChecksumKey[] = "chksum:";

// Page 1 bytes the engine reads before any key is known stay plain.
constexpr uint32_t kPlainHeaderFrom = 16;
// Exclusive end, so 12 bytes stay plain. SQLite keeps the page size at byte 16 and the reserve
// size at byte 20 of its header, and needs both to find the page layout.
constexpr uint32_t kPlainHeaderTo = 28;

}  // namespace

KeyState::KeyState(const KeyState& other) {
    *this = other;
}

// The OpenSSL contexts are not shared: the copy takes the key bytes and builds its own, so each
// state frees only what it owns. The self-assignment test matters because Clear would otherwise
// wipe the source before it is copied.
KeyState& KeyState::operator=(const KeyState& other) {
    if (this == &other) {
        return *this;
    }
    Clear();
    m_disabled = other.m_disabled;
    m_kind = other.m_kind;
    m_prefixLength = other.m_prefixLength;
    m_storedLength = other.m_storedLength;
    std::memcpy(m_stored, other.m_stored, sizeof(m_stored));
    std::memcpy(m_material, other.m_material, sizeof(m_material));
    if (!m_disabled && (m_kind == KeyKind::Aes128 || m_kind == KeyKind::AesGcm256)) {
        ExpandKey();
    }
    return *this;
}

KeyState::~KeyState() {
    Clear();
}

// Returns the state to disabled and wipes the key bytes with OPENSSL_cleanse, which the compiler
// does not drop as a dead store the way it may drop a memset. Freeing the contexts here is what
// lets ExpandKey assign new ones without a leak.
void KeyState::Clear() {
    if (m_aes) {
        EVP_CIPHER_CTX_free(m_aes);
        m_aes = nullptr;
    }
    if (m_gcm) {
        EVP_CIPHER_CTX_free(m_gcm);
        m_gcm = nullptr;
    }
    OPENSSL_cleanse(m_stored, sizeof(m_stored));
    OPENSSL_cleanse(m_material, sizeof(m_material));
    m_disabled = true;
    m_kind = KeyKind::Aes128;
    m_prefixLength = 0;
    m_storedLength = 0;
}

// Picks the kind from the prefix; a key that matches none is taken whole as AES-128 material. The
// key must not point into this state's own buffers, because Clear wipes them before the bytes are
// read.
void KeyState::ParseKey(const void* key, int length) {
    Clear();
    if (!key || length <= 0) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(key);
    const size_t size = size_t(length);
    if (size > 7 && std::memcmp(bytes, kGcmKeyPrefix, 7) == 0) {
        ParseGcmKey(bytes + 7, size - 7);
        return;
    }
    uint8_t prefix = 0;
    uint8_t materialBytes = 16;
    if (size >= 8 && std::memcmp(bytes, kAesPrefix, 7) == 0) {
        m_kind = KeyKind::Aes128;
        prefix = 7;
    } else if (size >= 5 && std::memcmp(bytes, kXorPrefix, 4) == 0) {
        m_kind = KeyKind::Xor;
        prefix = 4;
        materialBytes = 32;
    } else if (size == 7 && std::memcmp(bytes, kChecksumKey, 7) == 0) {
        m_kind = KeyKind::ChecksumOnly;
        prefix = 7;
        materialBytes = 0;
    } else {
        m_kind = KeyKind::Aes128;
    }
    m_prefixLength = prefix;
    std::memcpy(m_stored, bytes, prefix);
    const uint8_t* material = bytes + prefix;
    const size_t materialLength = size - prefix;
    // Short material is repeated until the buffer is full and long material is cut. "aes128:page
    // key" has 8 bytes of material, which are laid down twice to make 16; "xor:three" repeats its
    // 5 bytes across 32.
    for (size_t i = 0; i < materialBytes && materialLength > 0; ++i) {
        m_material[i] = material[i % materialLength];
    }
    const size_t used = materialLength < materialBytes ? materialLength : materialBytes;
    // Only the bytes given are stored, not the repeats, so "xor:three" has a stored length of 9.
    // The longest case here is 4 + 32 = 36 bytes, within the 39 of m_stored.
    std::memcpy(m_stored + prefix, material, used);
    m_storedLength = uint8_t(prefix + used);
    m_disabled = false;
    if (m_kind == KeyKind::Aes128) {
        ExpandKey();
    }
}

namespace {

// The page key: HKDF-SHA256 over every byte of the given key, so that no part
// of a long key is cut away and no short key is repeated into the material.
bool DerivePageKey(const uint8_t* key, size_t length, uint8_t out[32]) {
    // Both labels go into the derived key, without their terminating zero. Changing either one
    // makes existing pages of this kind unreadable.
    static const unsigned char kSalt[] = "vorcodec page cipher";
    static const unsigned char kInfo[] = "aes-256-gcm page key";
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t outLength = 32;
    // The chain stops at the first failing step; a null context fails at once, and freeing null
    // below is harmless.
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, kSalt, int(sizeof(kSalt) - 1)) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, key, int(length)) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, kInfo, int(sizeof(kInfo) - 1)) > 0 &&
              EVP_PKEY_derive(ctx, out, &outLength) > 0 && outLength == 32;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace

void KeyState::ParseGcmKey(const uint8_t* material, size_t length) {
    if (!DerivePageKey(material, length, m_material)) {
        Clear();
        return;
    }
    m_kind = KeyKind::AesGcm256;
    m_prefixLength = 7;
    std::memcpy(m_stored, kGcmKeyPrefix, 7);
    // The derived key is stored, not the text that was given, so a key of any length fits and
    // SameKey still compares all of it. Passing StoredKey back to ParseKey would derive a
    // different key.
    std::memcpy(m_stored + 7, m_material, 32);
    m_storedLength = 7 + 32;
    m_disabled = false;
    ExpandKey();
}

// Loads the key into a context without a nonce, which each page supplies later. On failure the
// pointer stays null, and the cipher methods test for that and return false. Contexts already held
// are not freed, so Clear has to run first.
void KeyState::ExpandKey() {
    if (m_kind == KeyKind::AesGcm256) {
        m_gcm = EVP_CIPHER_CTX_new();
        if (m_gcm &&
            EVP_CipherInit_ex(m_gcm, EVP_aes_256_gcm(), nullptr, m_material, nullptr, 1) == 1) {
            return;
        }
        EVP_CIPHER_CTX_free(m_gcm);
        m_gcm = nullptr;
        return;
    }
    m_aes = EVP_CIPHER_CTX_new();
    if (m_aes && EVP_EncryptInit_ex(m_aes, EVP_aes_128_ofb(), nullptr, m_material, nullptr) == 1) {
        return;
    }
    EVP_CIPHER_CTX_free(m_aes);
    m_aes = nullptr;
}

// Two disabled states are equal; a disabled and an enabled one are not. Enabled keys are compared
// by their stored bytes, not the expanded material: "aes128:ab" and "aes128:abab" fill the same 16
// bytes but count as different.
bool KeyState::SameKey(const KeyState& other) const {
    if (m_disabled || other.m_disabled) {
        return m_disabled == other.m_disabled;
    }
    return m_kind == other.m_kind && m_storedLength == other.m_storedLength &&
           std::memcmp(m_stored, other.m_stored, m_storedLength) == 0;
}

// Although const, this resets the register inside the shared context, as the two GCM methods do
// with theirs, so one KeyState must not be used by two threads at once.
bool KeyState::XorAesKeystream(const uint8_t counter[16], uint8_t* data, size_t length) const {
    if (!m_aes) {
        return false;
    }
    // Output feedback: E(counter), E(E(counter)), ... XORed into the data;
    // the round keys stay, only the feedback register is reset.
    if (EVP_EncryptInit_ex(m_aes, nullptr, nullptr, nullptr, counter) != 1) {
        return false;
    }
    int produced = 0;
    return EVP_EncryptUpdate(m_aes, data, &produced, data, int(length)) == 1 &&
           size_t(produced) == length;
}

bool KeyState::GcmSeal(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, uint8_t* data,
                       size_t length, uint8_t* tag) const {
    int produced = 0;
    // The order is fixed by GCM: nonce, additional data (passed with a null output), page data,
    // final step, and only then can the tag be read.
    return m_gcm && EVP_CipherInit_ex(m_gcm, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
           EVP_CipherUpdate(m_gcm, nullptr, &produced, aad, int(aadLength)) == 1 &&
           EVP_CipherUpdate(m_gcm, data, &produced, data, int(length)) == 1 &&
           size_t(produced) == length && EVP_CipherFinal_ex(m_gcm, data + length, &produced) == 1 &&
           EVP_CIPHER_CTX_ctrl(m_gcm, EVP_CTRL_GCM_GET_TAG, int(kGcmTagBytes), tag) == 1;
}

bool KeyState::GcmOpen(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, uint8_t* data,
                       size_t length, const uint8_t* tag) const {
    int produced = 0;
    uint8_t expected[kGcmTagBytes];
    // OpenSSL's control call takes a non-const pointer, hence the copy of the tag.
    std::memcpy(expected, tag, sizeof(expected));
    return m_gcm && EVP_CipherInit_ex(m_gcm, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
           EVP_CipherUpdate(m_gcm, nullptr, &produced, aad, int(aadLength)) == 1 &&
           EVP_CipherUpdate(m_gcm, data, &produced, data, int(length)) == 1 &&
           size_t(produced) == length &&
           EVP_CIPHER_CTX_ctrl(m_gcm, EVP_CTRL_GCM_SET_TAG, int(kGcmTagBytes), expected) == 1 &&
           EVP_CipherFinal_ex(m_gcm, data + length, &produced) == 1;
}

uint32_t ReserveBytesFor(const KeyState& key) {
    return !key.Disabled() && key.Kind() == KeyKind::AesGcm256 ? kGcmReserveBytes : kReserveBytes;
}

// The rotation and the word index make the order of words count. The four bytes 01 00 00 00 give
// 0xAAAAAAAA + (0 ^ 1) = 0xAAAAAAAB. Up to three trailing bytes that fill no word are left out,
// and an empty range yields the start value.
uint32_t PageChecksum(size_t length, const uint8_t* bytes) {
    uint32_t value = 0x55555555u;
    const size_t words = length / 4;
    for (size_t i = 0; i < words; ++i) {
        const uint8_t* p = bytes + 4 * i;
        const uint32_t word =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        value = ((value >> 1) | (value << 31)) + (uint32_t(i) ^ word);
    }
    return value;
}

PageGeometry PageGeometry::From(uint32_t pageSize, uint32_t reserve) {
    PageGeometry g;
    g.pageSize = pageSize;
    g.reserve = reserve;
    // The offsets stay 0 here, which also avoids an unsigned wrap; Protected rejects such a
    // geometry.
    if (reserve > pageSize) {
        return g;
    }
    g.checksumAt = pageSize - reserve;
    // The 4 extra bytes take the checksum into the transformed range. With 4096 and 20, the
    // checksum lies at 4076, the transform ends at 4080 and the nonce fills the rest.
    g.transformed = reserve < 5 ? pageSize - reserve : pageSize - reserve + 4;
    return g;
}

bool PageGeometry::Protected() const {
    // The last condition keeps the transform off the nonce, which must stay readable for
    // decryption. A 4096-byte page with a reserve of 21 is refused, as its 4079 bytes are no whole
    // number of words.
    return pageSize >= 512 && reserve >= kReserveBytes && reserve <= pageSize &&
           transformed % 4 == 0 && transformed <= pageSize - kNonceBytes;
}

namespace {

// XORs the keystream of the key into bytes [0, A) of data; page 1 keeps its
// plain header bytes.
bool ApplyKeystream(const KeyState& key, const PageGeometry& g, uint32_t pageNumber,
                    const uint8_t* nonce, uint8_t* data) {
    uint8_t plainHeader[kPlainHeaderTo - kPlainHeaderFrom];
    // The header bytes are saved and put back rather than skipped, so the keystream keeps its
    // position for the bytes after them.
    if (pageNumber == 1) {
        std::memcpy(plainHeader, data + kPlainHeaderFrom, sizeof(plainHeader));
    }
    if (key.Kind() == KeyKind::Aes128) {
        uint8_t counter[16];
        // The counter block is the page number, low byte first, and the first 12 of the 16 nonce
        // bytes. This order is part of the stored format.
        counter[0] = uint8_t(pageNumber);
        counter[1] = uint8_t(pageNumber >> 8);
        counter[2] = uint8_t(pageNumber >> 16);
        counter[3] = uint8_t(pageNumber >> 24);
        std::memcpy(counter + 4, nonce, 12);
        if (!key.XorAesKeystream(counter, data, g.transformed)) {
            return false;
        }
    } else if (key.Kind() == KeyKind::Xor) {
        // One byte serves the whole page; page 33 picks byte 1, as page 1 does. The checksum-only
        // kind matches neither branch and leaves the data as it is.
        const uint8_t byte = key.Material()[pageNumber % 32];
        for (uint32_t i = 0; i < g.transformed; ++i) {
            data[i] ^= byte;
        }
    }
    if (pageNumber == 1) {
        std::memcpy(data + kPlainHeaderFrom, plainHeader, sizeof(plainHeader));
    }
    return true;
}

// The checksum adds up little-endian words but is itself stored high byte first, so 0xAAAAAAAB
// becomes AA AA AA AB.
void StoreBigEndian(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

uint32_t LoadBigEndian(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

}  // namespace

namespace {

// A page of the authenticated kind: bytes [0, P - R) are sealed, except the
// plain header bytes of page 1, which are bound in with the page number as
// additional data, so that a page moved to another place fails to open.
struct GcmPageLayout {
    uint8_t aad[4 + (kPlainHeaderTo - kPlainHeaderFrom)];
    size_t aadLength = 4;
};

// The last condition leaves at least 28 data bytes, without which the lengths that GcmTransform
// computes for page 1 would wrap below zero. The size test comes first so that its own subtraction
// cannot wrap.
bool GcmFits(const PageGeometry& g) {
    return g.pageSize >= 512 && g.reserve >= kGcmNonceBytes + kGcmTagBytes &&
           g.reserve <= g.pageSize - kPlainHeaderTo;
}

GcmPageLayout GcmLayout(uint32_t pageNumber, const uint8_t* page) {
    GcmPageLayout l;
    l.aad[0] = uint8_t(pageNumber);
    l.aad[1] = uint8_t(pageNumber >> 8);
    l.aad[2] = uint8_t(pageNumber >> 16);
    l.aad[3] = uint8_t(pageNumber >> 24);
    if (pageNumber == 1) {
        std::memcpy(l.aad + 4, page + kPlainHeaderFrom, kPlainHeaderTo - kPlainHeaderFrom);
        l.aadLength += kPlainHeaderTo - kPlainHeaderFrom;
    }
    return l;
}

// Page 1 keeps its header bytes 16 to 27 in place: the sealed stream is the
// bytes before them followed by the bytes after them, moved together.
bool GcmTransform(const KeyState& key, const PageGeometry& g, uint32_t pageNumber, uint8_t* page,
                  bool seal) {
    const uint32_t dataEnd = g.pageSize - g.reserve;
    uint8_t* nonce = page + dataEnd;
    uint8_t* tag = nonce + kGcmNonceBytes;
    // Taken before any bytes move, because for page 1 it copies the header from its normal place.
    const GcmPageLayout l = GcmLayout(pageNumber, page);
    if (pageNumber != 1) {
        return seal ? key.GcmSeal(nonce, l.aad, l.aadLength, page, dataEnd, tag)
                    : key.GcmOpen(nonce, l.aad, l.aadLength, page, dataEnd, tag);
    }
    constexpr uint32_t kHeld = kPlainHeaderTo - kPlainHeaderFrom;
    uint8_t header[kHeld];
    std::memcpy(header, page + kPlainHeaderFrom, kHeld);
    // With 4096 and 32 the data ends at 4064: bytes 28 to 4063 move down to 16, and 4052 bytes are
    // sealed as one run. The moves below undo this whether or not the cipher succeeded.
    std::memmove(page + kPlainHeaderFrom, page + kPlainHeaderTo, dataEnd - kPlainHeaderTo);
    const size_t length = dataEnd - kHeld;
    const bool ok = seal ? key.GcmSeal(nonce, l.aad, l.aadLength, page, length, tag)
                         : key.GcmOpen(nonce, l.aad, l.aadLength, page, length, tag);
    std::memmove(page + kPlainHeaderTo, page + kPlainHeaderFrom, dataEnd - kPlainHeaderTo);
    std::memcpy(page + kPlainHeaderFrom, header, kHeld);
    return ok;
}

}  // namespace

// The out buffer needs room for a whole page and must not overlap the input, which is copied with
// memcpy. When false is returned, out may be partly written and must not be used.
bool EncryptPage(const KeyState& key, const PageGeometry& g, uint32_t pageNumber,
                 const uint8_t* page, uint8_t* out) {
    if (!key.Disabled() && key.Kind() == KeyKind::AesGcm256) {
        if (!GcmFits(g)) {
            return false;
        }
        std::memcpy(out, page, g.pageSize);
        uint8_t* reserved = out + g.pageSize - g.reserve;
        std::memset(reserved, 0, g.reserve);
        // GCM needs a new nonce for every write under the same key; a repeated one would expose
        // how two pages differ and weaken the tag.
        if (RAND_bytes(reserved, int(kGcmNonceBytes)) != 1) {
            return false;
        }
        return GcmTransform(key, g, pageNumber, out, true);
    }
    if (key.Disabled() || !g.Protected()) {
        return false;
    }
    std::memcpy(out, page, g.pageSize);
    uint8_t* nonce = out + g.pageSize - kNonceBytes;
    // Only the AES kind draws a nonce; the XOR and checksum-only kinds keep the last 16 bytes of
    // the input page.
    if (key.Kind() == KeyKind::Aes128) {
        sqlite3_randomness(int(kNonceBytes), nonce);
    }
    // The checksum covers the plain bytes, so it has to be written before the keystream, which
    // then covers it too.
    StoreBigEndian(out + g.checksumAt, PageChecksum(g.checksumAt, out));
    return ApplyKeystream(key, g, pageNumber, nonce, out);
}

bool DecryptPage(const KeyState& key, const PageGeometry& g, uint32_t pageNumber, uint8_t* page) {
    if (!key.Disabled() && key.Kind() == KeyKind::AesGcm256) {
        if (!GcmFits(g)) {
            return false;
        }
        // Opened on a copy: a page that fails keeps the bytes it had, so
        // that a caller may try another key.
        thread_local std::vector<uint8_t> copy;
        // The buffer belongs to the thread and keeps its capacity, so later pages of the same size
        // need no new allocation.
        copy.assign(page, page + g.pageSize);
        if (!GcmTransform(key, g, pageNumber, copy.data(), false)) {
            return false;
        }
        std::memcpy(page, copy.data(), g.pageSize);
        return true;
    }
    if (key.Disabled() || !g.Protected()) {
        return false;
    }
    // Points into the page's last 16 bytes, which the transform does not touch, so the same nonce
    // is still there for the second pass that undoes a failed attempt.
    const uint8_t* nonce = page + g.pageSize - kNonceBytes;
    if (!ApplyKeystream(key, g, pageNumber, nonce, page)) {
        return false;
    }
    if (LoadBigEndian(page + g.checksumAt) == PageChecksum(g.checksumAt, page)) {
        return true;
    }
    // The keystream is its own inverse: applied again it gives back the
    // stored bytes, so a caller may try another key.
    ApplyKeystream(key, g, pageNumber, nonce, page);
    return false;
}

}  // namespace VorPageCodec
