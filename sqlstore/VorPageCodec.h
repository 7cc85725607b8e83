// The database page codec: key forms, the per-page checksum and the page
// transform (AES-128 output feedback, one-byte XOR, or checksum only) over a
// page laid out with 20 reserved bytes (16-byte nonce and 4-byte checksum),
// and the authenticated kind: AES-256-GCM per page under a key derived by
// HKDF-SHA256 from the whole key, with the page number bound in, over a page
// with 32 reserved bytes (12-byte nonce, 16-byte tag, 4 bytes unused).
// The transform works on plain buffers; CodecVfs applies it to the database,
// journal and log files.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace VorPageCodec {

enum class KeyKind : uint8_t { Aes128 = 0, Xor = 1, ChecksumOnly = 2, AesGcm256 = 3 };

// The key prefix that selects the authenticated kind.
inline constexpr char kGcmKeyPrefix[] = "gcm256:";

inline constexpr uint32_t kNonceBytes = 16;
// Reserved bytes a page needs for the codec: the nonce and the checksum.
inline constexpr uint32_t kReserveBytes = kNonceBytes + 4;
inline constexpr uint32_t kGcmNonceBytes = 12;
inline constexpr uint32_t kGcmTagBytes = 16;
// Reserved bytes a page of the authenticated kind has: nonce, tag and 4 unused.
inline constexpr uint32_t kGcmReserveBytes = 32;
inline constexpr uint32_t kMaxStoredKey = 7 + 32;

// One key: its kind, the stored key bytes (prefix and the material used) and,
// for AES, the expanded round keys. Copies expand their own.
class KeyState {
public:
    KeyState() = default;
    KeyState(const KeyState& other);
    KeyState& operator=(const KeyState& other);
    ~KeyState();

    // An empty key (length 0 or less, or no key) disables the state.
    void ParseKey(const void* key, int length);

    bool Disabled() const { return m_disabled; }
    KeyKind Kind() const { return m_kind; }
    uint8_t PrefixLength() const { return m_prefixLength; }
    uint8_t StoredLength() const { return m_storedLength; }
    const uint8_t* StoredKey() const { return m_stored; }
    const uint8_t* Material() const { return m_material; }
    bool SameKey(const KeyState& other) const;

    // The AES-128 output-feedback keystream from the counter block, XORed
    // into length bytes of data (in place).
    bool XorAesKeystream(const uint8_t counter[16], uint8_t* data, size_t length) const;

    // The authenticated kind: seals or opens length bytes of data in place
    // under the nonce, with the additional data bound in; Open fails on any
    // change of data, tag, nonce or additional data.
    bool GcmSeal(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, uint8_t* data,
                 size_t length, uint8_t* tag) const;
    bool GcmOpen(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, uint8_t* data,
                 size_t length, const uint8_t* tag) const;

private:
    void Clear();
    void ParseGcmKey(const uint8_t* material, size_t length);
    void ExpandKey();

    bool m_disabled = true;
    KeyKind m_kind = KeyKind::Aes128;
    uint8_t m_prefixLength = 0;
    uint8_t m_storedLength = 0;
    uint8_t m_stored[kMaxStoredKey] = {};
    uint8_t m_material[32] = {};
    EVP_CIPHER_CTX* m_aes = nullptr;
    EVP_CIPHER_CTX* m_gcm = nullptr;
};

// The reserved bytes a page needs under the key.
uint32_t ReserveBytesFor(const KeyState& key);

// Sum of the first length/4 little-endian words: v = 0x55555555, then
// v = ror1(v) + (i ^ w(i)) for every word.
uint32_t PageChecksum(size_t length, const uint8_t* bytes);

// Page geometry from the engine's page size P and reserve R.
struct PageGeometry {
    uint32_t pageSize = 0;     // P
    uint32_t reserve = 0;      // R
    uint32_t checksumAt = 0;   // B = P - R
    uint32_t transformed = 0;  // A: P - R, or P - R + 4 when R is 5 or more

    static PageGeometry From(uint32_t pageSize, uint32_t reserve);
    // A page carries the codec only with room for the nonce and the checksum
    // and a whole number of words to transform.
    bool Protected() const;
};

enum class Operation : int { Decrypt = 3, EncryptMain = 6, EncryptJournal = 7 };

// Encrypts the page (P bytes) into out with the key: the checksum goes to
// byte B, a fresh nonce (AES) into the last 16 bytes; page 1 keeps bytes 16
// to 27 as they are. The page itself is left untouched.
bool EncryptPage(const KeyState& key, const PageGeometry& geometry, uint32_t pageNumber,
                 const uint8_t* page, uint8_t* out);

// Decrypts the page in place and checks its checksum. On a mismatch the page
// is restored to the bytes it had and false is returned: a damaged page is
// never handed on as if it were data.
bool DecryptPage(const KeyState& key, const PageGeometry& geometry, uint32_t pageNumber,
                 uint8_t* page);

}  // namespace VorPageCodec
