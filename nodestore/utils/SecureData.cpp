/*
 * Seals bytes with AES-256-GCM under a key derived from a machine key file and the caller's
 * entropy, opens them again, and deletes files by overwriting them first. ProtectBytes and
 * UnprotectBytes derive the blob key anew on each call and share one layout: magic, version,
 * nonce, ciphertext, tag. CSecureData stores such a blob with its entropy; CSecureDataAccess opens
 * it in its constructor and, when asked, seals it again in its destructor, both under the owner's
 * lock. CSecureDelete runs Prepare, the overwrite passes and Finish in that order.
 */
#include "nodestore/utils/SecureData.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/paths/ShellFolders.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("SecureData");
    return source;
}

constexpr uint8_t kBlobMagic[4] = {'V', 'X', 'P', 'B'};
constexpr uint8_t kBlobVersion = 1;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// 4 + 1 + 12 = 17 bytes, so even an empty plaintext seals to 17 + 16 = 33 bytes.
constexpr size_t kHeaderBytes = sizeof(kBlobMagic) + 1 + kNonceBytes;
constexpr size_t kMachineKeyBytes = 32;

std::mutex g_keyPathLock;
std::string g_keyPath;

bool ReadExactly(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, out + done, size - done);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of file counts as failure too, so a key file shorter than 32 bytes is refused
            // and not used in part.
            return false;
        }
        done += size_t(got);
    }
    return true;
}

bool WriteExactly(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, bytes + done, size - done);
        if (put <= 0) {
            if (put < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += size_t(put);
    }
    return true;
}

// The machine key: read from its file, or made once from the random source
// into a new file that only its owner can read.
bool LoadMachineKey(uint8_t key[kMachineKeyBytes]) {
    const std::string path = MachineKeyPath();
    if (path.empty()) {
        return false;
    }
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && std::filesystem::create_directories(folder, ignored)) {
        ::chmod(folder.c_str(), 0700);
    }
    // On first use, round one finds no file and makes one, and round two reads whichever key got
    // the name. The key handed back comes from the file and never straight from fresh, so
    // processes that race to make it end up with the same key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            const bool ok = ReadExactly(fd, key, kMachineKeyBytes);
            ::close(fd);
            return ok;
        }
        const std::string temp = path + ".new";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            continue;  // another process is making it
        }
        uint8_t fresh[kMachineKeyBytes];
        // The bytes are flushed to disk before link gives them their final name, so a reader does
        // not find a half-written key under path.
        const bool made = FillRandomBytes(fresh, sizeof(fresh)) &&
                          WriteExactly(fd, fresh, sizeof(fresh)) && ::fsync(fd) == 0;
        ::close(fd);
        OPENSSL_cleanse(fresh, sizeof(fresh));
        // link() never replaces a key that another process made first.
        if (!made || ::link(temp.c_str(), path.c_str()) != 0) {
            ::unlink(temp.c_str());
            if (!made) {
                return false;
            }
            continue;
        }
        ::unlink(temp.c_str());
    }
    return false;
}

bool DeriveBlobKey(const uint8_t* entropy, size_t entropySize, uint8_t out[32]) {
    uint8_t machineKey[kMachineKeyBytes];
    if (!LoadMachineKey(machineKey)) {
        TraceError(Source(), "the machine key cannot be read");
        return false;
    }
    static const unsigned char kInfo[] = "protected data blob";
    static const unsigned char kNoEntropy[] = "";
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t outLength = 32;
    // HKDF with SHA-256: the machine key is the input key, the entropy the salt and kInfo the
    // label, whose closing NUL is left out by the minus 1. Changing any of them gives a different
    // key, and blobs sealed earlier no longer open.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, entropySize ? entropy : kNoEntropy,
                                                int(entropySize)) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, machineKey, int(sizeof(machineKey))) > 0 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, kInfo, int(sizeof(kInfo) - 1)) > 0 &&
                    EVP_PKEY_derive(ctx, out, &outLength) > 0 && outLength == 32;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_cleanse(machineKey, sizeof(machineKey));
    return ok;
}

// One routine runs both directions, with seal passed on as OpenSSL's encrypt flag. The header goes
// in first with no output buffer, which makes it authenticated but not encrypted. The nonce length
// is not set because GCM's default is 12 bytes, the same as kNonceBytes.
bool Gcm(bool seal, const uint8_t key[32], const uint8_t* nonce, const uint8_t* aad, size_t aadSize,
         const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int produced = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &produced, aad, int(aadSize)) == 1 &&
              (size == 0 || EVP_CipherUpdate(ctx, out, &produced, in, int(size)) == 1);
    if (ok && !seal) {
        // The expected tag has to be set before the final call, which compares it and fails on a
        // mismatch. When sealing, the tag can be fetched only after the final call.
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag) == 1;
    }
    ok = ok && EVP_CipherFinal_ex(ctx, out + size, &produced) == 1;
    if (ok && seal) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

void SetMachineKeyPath(const std::string& hostPath) {
    std::lock_guard guard(g_keyPathLock);
    g_keyPath = hostPath;
}

std::string MachineKeyPath() {
    {
        std::lock_guard guard(g_keyPathLock);
        if (!g_keyPath.empty()) {
            return g_keyPath;
        }
    }
    auto common = SpecialFolderHostPath(CSIDL_COMMON_APPDATA);
    return common ? *common + "/Nimbol/machine.key" : std::string();
}

HRESULT ProtectBytes(const uint8_t* plain, size_t size, const uint8_t* entropy, size_t entropySize,
                     std::vector<uint8_t>* sealed) {
    uint8_t key[32];
    if (!DeriveBlobKey(entropy, entropySize, key)) {
        return E_FAIL;
    }
    // Ten plain bytes give 17 + 10 + 16 = 43, as the ciphertext is as long as the plaintext.
    std::vector<uint8_t> out(kHeaderBytes + size + kTagBytes);
    std::memcpy(out.data(), kBlobMagic, sizeof(kBlobMagic));
    out[sizeof(kBlobMagic)] = kBlobVersion;
    uint8_t* nonce = out.data() + sizeof(kBlobMagic) + 1;
    // The nonce must be new for each blob, because GCM loses its protection when a nonce repeats
    // under one key. It is written into the header before Gcm authenticates that header.
    bool ok = FillRandomBytes(nonce, kNonceBytes) &&
              Gcm(true, key, nonce, out.data(), kHeaderBytes, plain, size,
                  out.data() + kHeaderBytes, out.data() + kHeaderBytes + size);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        return E_FAIL;
    }
    *sealed = std::move(out);
    return S_OK;
}

HRESULT UnprotectBytes(const std::vector<uint8_t>& sealed, const uint8_t* entropy,
                       size_t entropySize, CSecureBuffer* plain) {
    // The length check comes first so that the reads of magic and version, and the subtraction
    // that gives size, stay in range.
    if (sealed.size() < kHeaderBytes + kTagBytes ||
        std::memcmp(sealed.data(), kBlobMagic, sizeof(kBlobMagic)) != 0 ||
        sealed[sizeof(kBlobMagic)] != kBlobVersion) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    uint8_t key[32];
    if (!DeriveBlobKey(entropy, entropySize, key)) {
        return E_FAIL;
    }
    const size_t size = sealed.size() - kHeaderBytes - kTagBytes;
    CSecureBuffer out;
    // The 16 spare bytes keep Data() from returning null when size is 0; Resize wipes them off
    // before the copy.
    out.Allocate(size + 16);
    uint8_t tag[kTagBytes];
    std::memcpy(tag, sealed.data() + kHeaderBytes + size, kTagBytes);
    const bool ok = Gcm(false, key, sealed.data() + sizeof(kBlobMagic) + 1, sealed.data(),
                        kHeaderBytes, sealed.data() + kHeaderBytes, size, out.Data(), tag);
    OPENSSL_cleanse(key, sizeof(key));
    // Wrong entropy, another machine's key and altered bytes end here, as a failed tag check.
    // Whatever Gcm decrypted by then is unverified; it stays in out, which is wiped, and does not
    // reach plain.
    if (!ok) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    out.Resize(size);
    plain->Assign(out.Data(), size);
    return S_OK;
}

// ---- buffer ----

void CSecureBuffer::Wipe() {
    // The bytes are zeroed while the vector still holds them, because clear and shrink_to_fit do
    // not erase memory.
    if (!m_bytes.empty()) {
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    m_bytes.clear();
    m_bytes.shrink_to_fit();
}

uint8_t* CSecureBuffer::Allocate(size_t size) {
    Wipe();
    m_bytes.assign(size, 0);
    return Data();
}

bool CSecureBuffer::Resize(size_t size) {
    if (size <= m_bytes.size()) {
        if (size < m_bytes.size()) {
            // vector::resize alone would leave the cut-off tail in the spare capacity.
            OPENSSL_cleanse(m_bytes.data() + size, m_bytes.size() - size);
        }
        m_bytes.resize(size);
        return true;
    }
    // Growing moves the bytes: the old block is wiped, never left behind.
    std::vector<uint8_t> grown(size, 0);
    if (!m_bytes.empty()) {
        std::memcpy(grown.data(), m_bytes.data(), m_bytes.size());
    }
    Wipe();
    m_bytes = std::move(grown);
    return true;
}

// bytes must not point into this buffer, since Allocate wipes it before the copy.
void CSecureBuffer::Assign(const uint8_t* bytes, size_t size) {
    Allocate(size);
    if (size) {
        std::memcpy(m_bytes.data(), bytes, size);
    }
}

// ---- protected data ----

CSecureData::CSecureData(int32_t memoryKind) : m_memoryKind(memoryKind) {}

CSecureData::CSecureData(const uint8_t* entropy, size_t count, int32_t memoryKind)
    : m_memoryKind(memoryKind) {
    if (entropy && count) {
        m_entropy.Assign(entropy, count);
    }
}

CSecureData::~CSecureData() {
    std::lock_guard guard(m_lock);
    Clear();
    m_entropy.Wipe();
}

void CSecureData::Clear() {
    std::lock_guard guard(m_lock);
    if (!m_protected.empty()) {
        OPENSSL_cleanse(m_protected.data(), m_protected.size());
    }
    m_protected.clear();
}

void CSecureData::EnsureEntropy() {
    std::lock_guard guard(m_lock);
    // Entropy that exists is kept, as the bytes already sealed open only with that same value.
    if (m_entropy.Size() == 0) {
        FillRandomNonZero(m_entropy.Allocate(32), 32);
    }
}

size_t CSecureData::ProtectedSize() const {
    std::lock_guard guard(m_lock);
    return m_protected.size();
}

size_t CSecureData::EntropySize() const {
    std::lock_guard guard(m_lock);
    return m_entropy.Size();
}

// The owner is held by plain pointer and may be used again by the destructor, so it must outlive
// this object.
CSecureDataAccess::CSecureDataAccess(CSecureData* owner, bool writeBack)
    : m_owner(owner), m_writeBack(writeBack) {
    Unprotect();
}

CSecureDataAccess::~CSecureDataAccess() {
    if (m_writeBack) {
        Protect();
    }
    m_plain.Wipe();
}

uint8_t* CSecureDataAccess::Allocate(size_t size) {
    return m_plain.Allocate(size);
}

bool CSecureDataAccess::Resize(size_t size) {
    return m_plain.Resize(size);
}

void CSecureDataAccess::SetBytes(const uint8_t* bytes, size_t size) {
    m_plain.Assign(bytes, size);
}

bool CSecureDataAccess::Unprotect() {
    if (!m_owner) {
        return false;
    }
    std::lock_guard guard(m_owner->m_lock);
    // Nothing stored is a success and leaves m_plain alone. An empty value that was sealed is
    // different: it takes 33 bytes and opens to size 0.
    if (m_owner->m_protected.empty()) {
        return true;
    }
    CSecureBuffer plain;
    if (FAILED(UnprotectBytes(m_owner->m_protected, m_owner->m_entropy.Data(),
                              m_owner->m_entropy.Size(), &plain))) {
        return false;
    }
    m_plain.Assign(plain.Data(), plain.Size());
    return true;
}

// Sealing goes to a local vector, and the old blob is cleared only once that worked, so a failed
// seal keeps the stored value. The lock spans the whole exchange; EnsureEntropy and Clear take it
// again, which is why it is recursive.
bool CSecureDataAccess::Protect() {
    if (!m_owner) {
        return false;
    }
    std::lock_guard guard(m_owner->m_lock);
    m_owner->EnsureEntropy();
    std::vector<uint8_t> sealed;
    if (FAILED(ProtectBytes(m_plain.Data(), m_plain.Size(), m_owner->m_entropy.Data(),
                            m_owner->m_entropy.Size(), &sealed))) {
        return false;
    }
    m_owner->Clear();
    m_owner->m_protected = std::move(sealed);
    return true;
}

// ---- random bytes ----

bool FillRandomBytes(uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += size_t(got);
    }
    return true;
}

bool FillRandomNonZero(uint8_t* buffer, size_t length) {
    // Rejection keeps every value of 1 to 255 equally likely.
    size_t done = 0;
    uint8_t chunk[64];
    while (done < length) {
        if (!FillRandomBytes(chunk, sizeof(chunk))) {
            return false;
        }
        // Zeros are skipped, so a chunk can yield fewer than 64 usable bytes and the outer loop
        // then draws another.
        for (size_t i = 0; i < sizeof(chunk) && done < length; ++i) {
            if (chunk[i] != 0) {
                buffer[done++] = chunk[i];
            }
        }
    }
    OPENSSL_cleanse(chunk, sizeof(chunk));
    return true;
}

// ---- secure delete ----

CSecureDelete::CSecureDelete() : m_blockSize(uint32_t(::sysconf(_SC_PAGESIZE))) {}

HRESULT CSecureDelete::Prepare(const std::string& hostPath, uint32_t passes) {
    if (hostPath.empty()) {
        return E_INVALIDARG;
    }
    m_path = hostPath;
    struct stat info {};
    // lstat looks at a symbolic link itself, so the regular-file test below turns links away
    // instead of overwriting their target.
    if (::lstat(hostPath.c_str(), &info) != 0) {
        return E_HANDLE;
    }
    if (!S_ISREG(info.st_mode) || hostPath.front() != '/' || passes > 9) {
        return E_INVALIDARG;
    }
    m_passes = passes;
    // Owner read and write are added so that a read-only file can be opened below; the other
    // permission bits stay.
    if (::chmod(hostPath.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
        return E_ACCESSDENIED;
    }
    if (passes == 0) {
        return S_OK;
    }
    m_fd = ::open(hostPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_SYNC);
    if (m_fd < 0) {
        return E_ACCESSDENIED;
    }
    m_fileSize = uint64_t(info.st_size);
    if (m_fileSize >= (uint64_t(1) << 32)) {
        return E_NOTIMPL;
    }
    m_patterns[0].assign(m_blockSize, 0x00);
    // Only the patterns that will be used are filled: two passes need zeros and 0xFF, a third adds
    // the random block, and later passes use these three again.
    if (passes > 1) {
        m_patterns[1].assign(m_blockSize, 0xFF);
    }
    if (passes > 2) {
        m_patterns[2].resize(m_blockSize);
        if (!FillRandomNonZero(m_patterns[2].data(), m_blockSize)) {
            return E_NOINTERFACE;
        }
    }
    return S_OK;
}

// Writes one pattern over the file from its start and then moves the file to a new name. m_fd must
// be open on entry; on success it is open again only if another pass follows.
HRESULT CSecureDelete::OverwritePass(int pattern) {
    const std::vector<uint8_t>& bytes = m_patterns[pattern];
    if (::lseek(m_fd, 0, SEEK_SET) != 0) {
        return E_UNEXPECTED;
    }
    uint64_t written = 0;
    size_t first = std::min<size_t>(1024, bytes.size());
    if (!WriteExactly(m_fd, bytes.data(), first)) {
        return E_UNEXPECTED;
    }
    written += first;
    // Whole blocks are written until the old size is covered, so the file may grow: with 4096-byte
    // blocks, 10000 bytes take 1024 + 3 * 4096 = 13312.
    while (written < m_fileSize) {
        if (!WriteExactly(m_fd, bytes.data(), bytes.size())) {
            return E_UNEXPECTED;
        }
        written += bytes.size();
    }
    if (::fsync(m_fd) != 0) {
        return E_UNEXPECTED;
    }
    ::close(m_fd);
    m_fd = -1;
    const std::string folder = std::filesystem::path(m_path).parent_path().string();
    std::string temp = folder + "/VorXXXXXX";
    // mkstemp creates the file, which reserves a free name in the same folder; rename then
    // replaces that empty file.
    int tempFd = ::mkstemp(temp.data());
    if (tempFd < 0) {
        return E_UNEXPECTED;
    }
    ::close(tempFd);
    if (std::rename(m_path.c_str(), temp.c_str()) != 0) {
        return E_UNEXPECTED;
    }
    m_path = temp;
    if (m_passesDone + 1 < m_passes) {
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_SYNC);
        if (m_fd < 0) {
            return E_ACCESSDENIED;
        }
    }
    return S_OK;
}

HRESULT CSecureDelete::Finish() {
    // Truncating comes first, while the name still exists. If it fails, the unlink below still
    // tries to remove the name, but the result stays E_FAIL.
    if (::truncate(m_path.c_str(), 0) != 0 || ::unlink(m_path.c_str()) != 0) {
        TraceError(Source(), "the file %S cannot be deleted (%d)", m_path.c_str(), errno);
        ::unlink(m_path.c_str());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CSecureDelete::Delete(const std::string& hostPath, uint32_t passes) {
    HRESULT hr = Prepare(hostPath, passes);
    if (hr != S_OK) {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        return hr;
    }
    int pattern = 0;
    // The counter is a member because OverwritePass reads it to decide on reopening. Five passes
    // use patterns 0, 1, 2, 0, 1.
    for (m_passesDone = 0; m_passesDone < m_passes; ++m_passesDone) {
        hr = OverwritePass(pattern);
        if (hr != S_OK) {
            break;
        }
        pattern = (pattern + 1) % 3;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (FAILED(hr)) {
        return hr;
    }
    return Finish();
}

HRESULT SecureDeleteFile(const std::string& hostPath, uint32_t passes) {
    CSecureDelete deleter;
    return deleter.Delete(hostPath, passes);
}

}  // namespace Nimbol
