// Secrets kept protected in memory and files deleted by overwriting.
//
// CSecureData holds bytes sealed under the machine's data-protection key: an
// authenticated cipher (AES-256-GCM) under a key derived from a 32-byte
// machine key that only root can read (a file of mode 0600, made on first use
// from the system's random source), with the entropy bound in. Bytes sealed on
// one machine do not open on another. CSecureDataAccess opens them into a
// plain buffer for one use and, when asked, seals the changed bytes back.
// Plain and sealed copies are zero-filled before their memory is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types/HResult.h"

namespace Nimbol {

// A byte buffer that zero-fills its bytes before they are freed or replaced.
class CSecureBuffer {
public:
    CSecureBuffer() = default;
    CSecureBuffer(const CSecureBuffer&) = delete;
    CSecureBuffer& operator=(const CSecureBuffer&) = delete;
    ~CSecureBuffer() { Wipe(); }

    void Wipe();
    uint8_t* Allocate(size_t size);
    bool Resize(size_t size);
    void Assign(const uint8_t* bytes, size_t size);
    size_t Size() const { return m_bytes.size(); }
    uint8_t* Data() { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    const uint8_t* Data() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }

private:
    std::vector<uint8_t> m_bytes;
};

// The machine key's file; tests point it elsewhere (empty: the default under
// the machine's common application data).
void SetMachineKeyPath(const std::string& hostPath);
std::string MachineKeyPath();

// Seals and opens bytes under the machine key with the entropy bound in.
HRESULT ProtectBytes(const uint8_t* plain, size_t size, const uint8_t* entropy, size_t entropySize,
                     std::vector<uint8_t>* sealed);
HRESULT UnprotectBytes(const std::vector<uint8_t>& sealed, const uint8_t* entropy,
                       size_t entropySize, CSecureBuffer* plain);

class CSecureData {
public:
    explicit CSecureData(int32_t memoryKind = 2);
    CSecureData(const uint8_t* entropy, size_t count, int32_t memoryKind = 2);
    ~CSecureData();
    CSecureData(const CSecureData&) = delete;
    CSecureData& operator=(const CSecureData&) = delete;

    void Clear();
    void EnsureEntropy();
    size_t ProtectedSize() const;
    size_t EntropySize() const;

private:
    friend class CSecureDataAccess;

    mutable std::recursive_mutex m_lock;
    int32_t m_memoryKind;
    std::vector<uint8_t> m_protected;
    CSecureBuffer m_entropy;
    uint32_t m_protectionFlags = 5;
};

class CSecureDataAccess {
public:
    CSecureDataAccess(CSecureData* owner, bool writeBack);
    ~CSecureDataAccess();
    CSecureDataAccess(const CSecureDataAccess&) = delete;
    CSecureDataAccess& operator=(const CSecureDataAccess&) = delete;

    uint8_t* Allocate(size_t size);
    bool Resize(size_t size);
    void Wipe() { m_plain.Wipe(); }
    size_t GetSize() const { return m_plain.Size(); }
    uint8_t* GetData() { return m_plain.Data(); }
    void SetBytes(const uint8_t* bytes, size_t size);
    bool Protect();
    bool Unprotect();

private:
    CSecureData* m_owner;
    bool m_writeBack;
    CSecureBuffer m_plain;
};

// Fills the buffer with random bytes from 1 to 255, each value equally
// likely; false when the system's random source fails.
bool FillRandomNonZero(uint8_t* buffer, size_t length);
// Fills the buffer from the system's random source; false when it fails.
bool FillRandomBytes(uint8_t* buffer, size_t length);

// Overwrites a file in passes (zeros, 0xFF, random, again), renaming it after
// each pass, then truncates and deletes it. Overwriting cannot reach copies
// that a copy-on-write or flash file system keeps elsewhere.
class CSecureDelete {
public:
    CSecureDelete();
    HRESULT Delete(const std::string& hostPath, uint32_t passes);

private:
    HRESULT Prepare(const std::string& hostPath, uint32_t passes);
    HRESULT OverwritePass(int pattern);
    HRESULT Finish();

    uint32_t m_passes = 9;
    uint32_t m_passesDone = 0;
    int m_fd = -1;
    std::string m_path;
    uint64_t m_fileSize = 0;
    uint32_t m_blockSize;
    std::vector<uint8_t> m_patterns[3];
};

// SecureDeleteFile: a negative result when opening, overwriting or deleting fails.
HRESULT SecureDeleteFile(const std::string& hostPath, uint32_t passes);

}  // namespace Nimbol
