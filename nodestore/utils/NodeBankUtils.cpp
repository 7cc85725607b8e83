/*
 * Turns export messages into enciphered files and back. Writing serializes and pads the message,
 * puts a plain header in front, enciphers the rest and hands the bytes to ReplaceFile, which fills
 * a temporary file and renames it over the target. Reading goes the other way and checks header
 * and sizes before it deciphers and parses. The functions on Windows-form paths convert the path
 * and call the host-path ones, which trace failures.
 */
#include "nodestore/utils/NodeBankUtils.h"

// The low-level block cipher: the file's format needs Blowfish with its own
// word order, which no provider offers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "DSExport.pb.h"
#include "nodestore/sync/SmallConstObject.h"
#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankUtils");
    return source;
}

// The tables are copied as raw bytes between the two structs; both must hold 18 + 4 * 256 words of
// 32 bits, 4168 bytes.
static_assert(sizeof(BF_KEY) == sizeof(BlowfishContext));
static_assert(sizeof(BF_LONG) == sizeof(uint32_t));

// Built from single bytes, so the result does not depend on the host's byte order: 56 44 53 45
// gives 0x45534456, the file's magic.
uint32_t LoadLittle32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

void StoreLittle32(uint32_t value, uint8_t* bytes) {
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

// BF_encrypt and BF_decrypt take two words in host form, so the loads and stores here decide the
// byte order. OpenSSL's own BF_ecb_encrypt would read the bytes as big-endian and produce a
// different file.
void RunBlocks(const BlowfishContext* context, uint8_t* buffer, size_t length, bool encipher) {
    BF_KEY key;
    std::memcpy(key.P, context->p, sizeof(key.P));
    std::memcpy(key.S, context->s, sizeof(key.S));
    // With 20 bytes the blocks at 0 and 8 are done and the last 4 bytes stay, since 16 + 8 exceeds
    // 20.
    for (size_t offset = 0; offset + 8 <= length; offset += 8) {
        BF_LONG block[2] = {LoadLittle32(buffer + offset), LoadLittle32(buffer + offset + 4)};
        if (encipher) {
            BF_encrypt(block, &key);
        } else {
            BF_decrypt(block, &key);
        }
        StoreLittle32(block[0], buffer + offset);
        StoreLittle32(block[1], buffer + offset + 4);
    }
    // A plain memset of a local about to die could be optimized away; this call is not.
    OPENSSL_cleanse(&key, sizeof(key));
}

HRESULT FromErrno(int error) {
    return HRESULT_FROM_WIN32(Win32FromErrno(error));
}

// write may take fewer bytes than offered, so the loop moves on by what was taken. A call
// interrupted by a signal is repeated.
HRESULT WriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FromErrno(errno);
        }
        bytes += written;
        count -= size_t(written);
    }
    return S_OK;
}

// Reads count bytes unless the file ends first; read tells how many came.
HRESULT ReadAll(int fd, uint8_t* bytes, size_t count, size_t* read) {
    *read = 0;
    while (*read < count) {
        const ssize_t got = ::read(fd, bytes + *read, count - *read);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FromErrno(errno);
        }
        // End of file is not an error here: the result is S_OK with a short count, which the
        // caller must compare with what it asked for.
        if (got == 0) {
            break;
        }
        *read += size_t(got);
    }
    return S_OK;
}

// "/x/a.bin" gives "/x", "/a.bin" gives "/", and "a.bin" gives ".".
std::string FolderOf(const std::string& hostPath) {
    const size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : hostPath.substr(0, slash);
}

// Writes the bytes to a new file beside the target, then puts it in the
// target's place. Creating, renaming and removing act for the caller.
HRESULT ReplaceFile(const std::string& hostPath, const std::vector<uint8_t>& bytes) {
    const size_t slash = hostPath.rfind('/');
    const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    // An empty path or one that ends in a slash names no file.
    if (name.empty()) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    // For "/x/a.bin" the pattern is "/x/.a.bin.XXXXXX". The same folder keeps the rename inside
    // one file system, where it replaces the target in one step. mkostemp writes the chosen name
    // back into this string, which rename and unlink use later.
    std::string temp = FolderOf(hostPath) + "/." + name + ".XXXXXX";
    int fd = -1;
    {
        // Needed only to create the file: access is checked at the open, and the writes below go
        // through the descriptor.
        CRpcImpersonation caller;
        if (!caller.Impersonate()) {
            return EXPORT_E_IMPERSONATE;
        }
        fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, never an existing file
        if (fd < 0) {
            // Only the folder can be missing here.
            return errno == ENOENT ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : FromErrno(errno);
        }
    }
    HRESULT hr = WriteAll(fd, bytes.data(), bytes.size());
    // The data must be on disk before the rename, or a crash could leave the target's name on a
    // file without its content.
    if (SUCCEEDED(hr) && ::fsync(fd) != 0) {
        hr = FromErrno(errno);
    }
    // close stands first in the condition so that it runs after a failed write too. Its own error
    // counts only if nothing failed earlier.
    if (::close(fd) != 0 && SUCCEEDED(hr)) {
        hr = FromErrno(errno);
    }
    CRpcImpersonation caller;
    if (!caller.Impersonate()) {
        // The first failure is the one reported.
        hr = SUCCEEDED(hr) ? EXPORT_E_IMPERSONATE : hr;
        ::unlink(temp.c_str());  // ours; made in a folder the caller may write
        return hr;
    }
    // Until this succeeds the old file is untouched; if it fails, the temporary file is removed
    // below.
    if (SUCCEEDED(hr) && ::rename(temp.c_str(), hostPath.c_str()) != 0) {
        hr = FromErrno(errno);
    }
    if (FAILED(hr)) {
        ::unlink(temp.c_str());
    }
    return hr;
}

HRESULT WriteExportBytes(const std::string& hostPath, const DSExport& message) {
    std::vector<uint8_t> file;
    try {
        std::string serialized;
        // Required fields are the reader's check: the store's own walk fills them.
        if (!message.SerializePartialToString(&serialized) || serialized.size() > UINT32_MAX) {
            return E_FAIL;
        }
        const size_t length = serialized.size();
        // Rounds up to whole 64-byte runs: a length of 100 gives 128, so the file has 140 bytes,
        // 28 of them fill. 64 stays 64, and 0 stays 0.
        const size_t padded =
            (length + kExportFileBlockBytes - 1) / kExportFileBlockBytes * kExportFileBlockBytes;
        // The whole buffer starts as fill, so what the header and the message do not overwrite is
        // already the padding.
        file.assign(kExportFileHeaderBytes + padded, kExportFileFill);
        StoreLittle32(kExportFileMagic, file.data());
        file[4] = uint8_t(kExportFileVersion);
        file[5] = uint8_t(kExportFileVersion >> 8);
        file[6] = 0;
        file[7] = 0;
        // The unpadded length is stored because fill bytes cannot be told from message bytes
        // afterwards.
        StoreLittle32(uint32_t(length), file.data() + 8);
        std::memcpy(file.data() + kExportFileHeaderBytes, serialized.data(), length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The header stays plain so that the reader can check it before deciphering. The padded part
    // is a multiple of 8, so no bytes at its end are left unenciphered.
    BlowfishContext context;
    BlowfishInit(&context, kExportFileKey, sizeof(kExportFileKey));
    BlowfishEncipher(&context, file.data() + kExportFileHeaderBytes,
                     file.size() - kExportFileHeaderBytes);
    OPENSSL_cleanse(&context, sizeof(context));
    return ReplaceFile(hostPath, file);
}

HRESULT ReadExportBytes(const std::string& hostPath, DSExport* message) {
    int fd = -1;
    {
        CRpcImpersonation caller;
        if (!caller.Impersonate()) {
            return EXPORT_E_IMPERSONATE;
        }
        // Never created; a pipe or device does not block the open.
        fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return FromErrno(errno);
        }
    }
    // Closes the descriptor on each return below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return FromErrno(errno);
    }
    // The non-blocking open also succeeds on things such as a pipe or a folder. The test uses the
    // descriptor, so it concerns the very file that is read next.
    if (!S_ISREG(status.st_mode)) {
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    uint8_t header[kExportFileHeaderBytes];
    size_t got = 0;
    HRESULT hr = ReadAll(fd, header, sizeof(header), &got);
    if (FAILED(hr)) {
        return hr;
    }
    if (got < sizeof(header)) {
        return EXPORT_E_END_OF_FILE;
    }
    // Version bytes 01 00 give 1. The two reserved bytes are not compared.
    if (LoadLittle32(header) != kExportFileMagic ||
        uint16_t(header[4] | header[5] << 8) != kExportFileVersion) {
        return EXPORT_E_NOT_EXPORT_FILE;
    }
    const uint64_t length = LoadLittle32(header + 8);
    // A 140-byte file has a payload of 128. A length of 100 leaves 28 bytes of fill and passes; a
    // length of 60 would leave 68, a full run too many, and is refused. The INT_MAX limit is there
    // because ParseFromArray takes an int.
    const uint64_t payload = uint64_t(status.st_size) - kExportFileHeaderBytes;
    // What the writer makes: whole blocks, the message inside them and less
    // than one fill run after it. Anything else is refused before a byte of
    // it is read, so a length cannot make the reader allocate or parse
    // beyond the file.
    if (payload % 8 != 0 || length > payload || payload - length >= kExportFileBlockBytes ||
        length > uint64_t(INT_MAX)) {
        return EXPORT_E_BAD_FORMAT;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(payload));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    hr = ReadAll(fd, bytes.data(), bytes.size(), &got);
    if (FAILED(hr)) {
        return hr;
    }
    // Happens when the file was shortened after fstat measured it.
    if (got < bytes.size()) {
        return EXPORT_E_END_OF_FILE;
    }
    BlowfishContext context;
    BlowfishInit(&context, kExportFileKey, sizeof(kExportFileKey));
    BlowfishDecipher(&context, bytes.data(), bytes.size());
    OPENSSL_cleanse(&context, sizeof(context));
    try {
        // Only the first length bytes are parsed; the fill after them is ignored. A failed parse
        // can leave the message partly filled.
        if (!message->ParseFromArray(bytes.data(), int(length))) {
            return EXPORT_E_BAD_FORMAT;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace

// The local schedule is wiped here, but the context holds the same tables and is the caller's to
// wipe, as the two file functions do. OpenSSL uses at most 72 key bytes.
void BlowfishInit(BlowfishContext* context, const uint8_t* key, size_t keyBytes) {
    BF_KEY schedule;
    BF_set_key(&schedule, int(keyBytes), key);
    std::memcpy(context->p, schedule.P, sizeof(context->p));
    std::memcpy(context->s, schedule.S, sizeof(context->s));
    OPENSSL_cleanse(&schedule, sizeof(schedule));
}

void BlowfishEncipher(const BlowfishContext* context, uint8_t* buffer, size_t length) {
    RunBlocks(context, buffer, length, true);
}

void BlowfishDecipher(const BlowfishContext* context, uint8_t* buffer, size_t length) {
    RunBlocks(context, buffer, length, false);
}

HRESULT WriteExportFileAt(const std::string& hostPath, const DSExport& message) {
    const HRESULT hr = WriteExportBytes(hostPath, message);
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::WriteExportFile: %s: 0x%08X", hostPath.c_str(), uint32_t(hr));
    }
    return hr;
}

// The null check comes before the file is touched.
HRESULT ReadExportFileAt(const std::string& hostPath, DSExport* message) {
    if (!message) {
        return E_INVALIDARG;
    }
    const HRESULT hr = ReadExportBytes(hostPath, message);
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::ReadExportFile: %s: 0x%08X", hostPath.c_str(), uint32_t(hr));
    }
    return hr;
}

HRESULT WriteExportFile(std::u16string_view path, DSExport message) {
    const HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        TraceError(Source(), "Nimbol::WriteExportFile: %s: no host path (%u)", path,
                   uint32_t(host.error));
        return HRESULT_FROM_WIN32(host.error);
    }
    return WriteExportFileAt(host.hostPath, message);
}

// A null message is noticed only in ReadExportFileAt, so a path that cannot be converted is
// reported first.
HRESULT ReadExportFile(std::u16string_view path, DSExport* message) {
    const HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        TraceError(Source(), "Nimbol::ReadExportFile: %s: no host path (%u)", path,
                   uint32_t(host.error));
        return HRESULT_FROM_WIN32(host.error);
    }
    return ReadExportFileAt(host.hostPath, message);
}

}  // namespace Nimbol
