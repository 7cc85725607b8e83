// Moving file contents between the local disk and the back end: whole and
// patch downloads, the signature, whole and delta uploads, and log uploads.
// A download never writes into the user's file before the new content is
// complete and verified: it lands in a temporary file beside the target and
// replaces the target in one rename.
#include <memory>
#include <new>
#include <vector>

#include "include/TarvoUtilsFiles.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/Utf.h"
#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/DeltaTransfer.h"
#include "service/backend/KavFingerprint.h"
#include "service/backend/PyrelClient.h"
#include "service/backend/TransferTemporaries.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Runtime/vxFile.h"

namespace kavora = vxschema::kavora;
using namespace pyrel;

namespace {

// Offered first in the Accept of a patch download and named as the content type of a delta upload.
// The whole-file type stands beside it in that Accept, because the server may answer a patch
// request with either.
constexpr const WCHAR* kTypeDelta = u"application/vnd.vorlinde.com.kavora.delta+rabin";
// Without the "+rabin" suffix, so that the start of an answer's Content-Type is compared and a
// delta type with another suffix or trailing parameters still counts as a delta.
constexpr const WCHAR* kTypeDeltaPrefix = u"application/vnd.vorlinde.com.kavora.delta";
constexpr const WCHAR* kTypeSignature = u"application/vnd.vorlinde.com.kavora.signature+rabin";
constexpr const WCHAR* kTypeFile = u"application/octet-stream";

// The event a transfer watches: a caller without an abort event gets one that
// is never signalled.
HANDLE WatchedEvent(HANDLE abortEvent) {
    return abortEvent != nullptr ? abortEvent : NeverSignalled();
}

// A poll with a zero timeout, so it does not block. The operations call it once on entry, before
// any work is done; an abort that comes later is seen by the request, which watches the same
// event. The wait would consume the signal of an auto-reset event, so the event should be a
// manual-reset one.
bool IsAborted(HANDLE abortEvent) {
    return abortEvent != nullptr && WaitForSingleObject(abortEvent, 0) == WAIT_OBJECT_0;
}

// A temporary file made in a folder, deleted when the owner goes (unless it
// was moved away first).
class TempFile {
public:
    // Meant to be called once per object: a second call would drop the first path without deleting
    // its file.
    bool Create(const std::u16string& folder) {
        WCHAR name[MAX_PATH];
        // With 0 as the unique number, GetTempFileNameW picks a free name and creates the empty
        // file itself, so the name is taken from here on and the file has to be deleted on each
        // path that does not move it away.
        if (GetTempFileNameW(folder.c_str(), u"kx", 0, name) == 0) {
            TraceError(kTrace, u"No temporary file in %s: %u", folder, GetLastError());
            return false;
        }
        m_path = name;
        return true;
    }
    // Covers the early returns and exceptions of the transfers, which therefore need no clean-up
    // of their own.
    ~TempFile() { Remove(); }
    // Can be called before the destructor to free the disk space early. The path is cleared even
    // when the deletion fails, so a failure is logged once and not tried again, and a second call
    // does nothing.
    void Remove() {
        if (!m_path.empty() && FileExists(m_path) && !DeleteFileW(m_path.c_str())) {
            TraceError(kTrace, u"The temporary file %s was not deleted: %u", m_path,
                       GetLastError());
        }
        m_path.clear();
    }
    // To be called right after a successful move. The file then lives under the target's name, and
    // the old name is no longer this object's to delete.
    void Forget() { m_path.clear(); }
    const std::u16string& Path() const { return m_path; }

private:
    std::u16string m_path;
};

// The result of a failed replacing move onto a target.
int32_t MoveFailure(DWORD error, int32_t otherwise) {
    if (error == ERROR_SHARING_VIOLATION) {
        return kResultFileInUse;
    }
    return error == ERROR_ACCESS_DENIED ? kResultAccessDenied : otherwise;
}

// For header values that may hold any character: the text becomes UTF-8 and then Base64, which
// leaves plain ASCII. "a.txt" goes out as "YS50eHQ=".
std::u16string Base64Of(const std::u16string& text) {
    const std::string bytes = Utf8(text);
    return Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Who the file in place is (a rename keeps it), for the caller to tell an
// edit made after the download by, unhashed; all 0 when the file is not
// known. Nothing without placed.
void TellPlaced(const std::u16string& path, FileIdentity* placed) {
    if (placed && GetFileIdentityW(path, *placed) != ERROR_SUCCESS) {
        *placed = FileIdentity();
    }
}

// What a whole-file upload sends and the hash it names. A file of one chunk
// is read once: the bytes hashed are the bytes sent, so no second read has
// to be checked against the hash. A larger file is hashed in a pass of its
// own (with a hash per chunk) and read again while it goes out, each chunk
// checked against its hash.
class UploadContent {
public:
    // FILE_HASH_OK, or how the hash pass failed (nothing is to be sent then,
    // unless the caller sends without naming the hash).
    int32_t Hash(const std::u16string& path) {
        m_path = path;
        vxLib::CFile file;
        // All three sharing flags are given, so reading does not lock out a program that is
        // writing, renaming or deleting the file. The price is that the content can change
        // meanwhile, which the size check below and the chunk hashes of larger files are there to
        // notice.
        if (!file.Open(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING)) {
            // Tells a missing file from one that exists but cannot be opened, since the callers
            // report these two differently through HashFailure.
            return FileExists(path) ? FILE_HASH_READ_FAILED : FILE_HASH_NOT_FOUND;
        }
        uint64_t sizeBytes = 0;
        if (!file.GetSize(sizeBytes)) {
            return FILE_HASH_READ_FAILED;
        }
        // Strictly larger: a file of exactly kTransferChunkBytes still fits one chunk and is read
        // once into memory, while one byte more takes the pass with chunk hashes. This bound also
        // keeps the DWORD casts of the size in range.
        if (sizeBytes > kTransferChunkBytes) {
            file.Close();
            return HashFileWithChunks(path, kTransferChunkBytes, m_chunkHashes, m_hash,
                                      m_sizeBytes);
        }
        // An empty file gets a zero-length array, which is still a non-null pointer. Send
        // therefore takes the in-memory way for it too, with 0 bytes.
        m_bytes.reset(new (std::nothrow) uint8_t[sizeBytes]);
        if (!m_bytes) {
            return FILE_HASH_FAILED;
        }
        // The read is skipped for an empty file, whose hash is then that of no bytes at all.
        if (sizeBytes != 0 && !file.ReadAt(0, m_bytes.get(), DWORD(sizeBytes))) {
            TraceError(kTrace, u"Cannot read %s: %u", path, file.GetLastError());
            // Dropped so that a half-filled buffer cannot be taken for the file's content by a
            // later Send.
            m_bytes.reset();
            return FILE_HASH_READ_FAILED;
        }
        // A file that grew or shrank while it was read goes as changed, as it
        // would had its size changed between the hash pass and the upload.
        uint64_t afterBytes = 0;
        // A size that cannot be read again counts as a change. The hash is still computed and Hash
        // still returns FILE_HASH_OK; it is Send that refuses the content.
        m_changed = !file.GetSize(afterBytes) || afterBytes != sizeBytes;
        m_sizeBytes = sizeBytes;
        std::u16string hex;
        // The digest is taken from the buffer that Send hands out, not from the file, so hash and
        // sent bytes agree whatever happens to the file afterwards. Bytes and size are already set
        // here, so a caller that names no hash can still send when the digest fails.
        if (Sha256OfBuffer(m_bytes.get(), size_t(sizeBytes), hex) != FILE_HASH_OK) {
            return FILE_HASH_FAILED;
        }
        m_hash = EnsureSha256Prefix(hex);
        return FILE_HASH_OK;
    }

    // "SHA256 <hex>", as the hash pass writes it.
    const std::u16string& HashText() const { return m_hash; }
    uint64_t SizeBytes() const { return m_sizeBytes; }

    // The request's status, or the transport code of its failure.
    int32_t Send(HttpRequest& request, const CTransferCounters* counters, std::string& answer) {
        // Answered before anything goes out. The caller gets HTTP_FILE_CHANGED in place of a
        // server status and treats it like any other failed exchange.
        if (m_changed) {
            return HTTP_FILE_CHANGED;
        }
        if (m_bytes) {
            return request.UploadBytes(m_path, m_bytes.get(), DWORD(m_sizeBytes), counters, answer);
        }
        // Reads the file a second time from offset 0, for the size seen by the hash pass. The
        // chunk size must be the one the hashes were made with, or the hashes would cover other
        // byte ranges than the chunks sent.
        return request.UploadFile(m_path, 0, m_sizeBytes, counters, answer, kTransferChunkBytes,
                                  m_chunkHashes);
    }

private:
    std::u16string m_path;
    // A small file's bytes, read once; none for a larger file.
    std::unique_ptr<uint8_t[]> m_bytes;
    // Set for a file read into memory; a change to a larger file shows in its chunk hashes
    // instead.
    bool m_changed = false;
    uint64_t m_sizeBytes = 0;
    std::u16string m_hash;
    // Filled for files larger than one chunk, in file order and in steps of kTransferChunkBytes;
    // empty otherwise.
    std::vector<std::u16string> m_chunkHashes;
};

}  // namespace

int32_t CPyrelClient::DownloadFileToPath(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                         StrIn targetPath, StrIn endpointId, uint64_t itemId,
                                         const CTransferCounters* counters, int32_t* revision,
                                         StrOut renewedToken, StrOut contentHash,
                                         uint64_t* byteCount, FileIdentity* placed,
                                         int32_t* httpStatus, int32_t* minorCode,
                                         uint32_t attempt) {
    // Tested before the arguments, which is why httpStatus is checked for null here although it is
    // required further down.
    if (IsAborted(abortEvent)) {
        if (httpStatus) {
            *httpStatus = kResultAborted;
        }
        return 5104;
    }
    // Nothing is sent or written when one of these is missing. The counters and placed may be
    // null, and minorCode is not set by this method but passed to the trace and the statistic, so
    // the caller has to initialise it.
    if (baseUrl.empty() || targetPath.empty() || endpointId.empty() || !revision || !renewedToken ||
        !contentHash || !byteCount || !httpStatus || !minorCode) {
        return 5101;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 5101;
    }
    int32_t result = 5100;
    try {
        // The new content goes to the cache folder on the target's file
        // system, so that it replaces the target in one rename once it is
        // complete and verified, and a crash leaves nothing beside it.
        TempFile temp;
        // A folder that takes no temporary file is reported as an unusable destination before any
        // request is made. The result stays 5100, so the caller tells this case by the status. The
        // call is still counted under statistic 11.
        if (!temp.Create(TransferTemporaryFolder(targetPath))) {
            *httpStatus = HTTP_DESTINATION_UNUSABLE;
            ReportCall(11, result, *httpStatus, *minorCode, attempt);
            return result;
        }
        HttpRequest request(u"GET", (baseUrl + u"/files/" + Decimal(itemId)).c_str(), &m_pool,
                            WatchedEvent(abortEvent));
        SetTypes(request);
        SetVaultHeaders(request, accessToken, endpointId);
        std::u16string hash;
        uint64_t bytes = 0;
        *httpStatus = request.DownloadFile(temp.Path(), counters, hash, bytes);
        *contentHash = hash;
        *byteCount = bytes;
        // The hash and the byte count were handed out above whatever the status, so they describe
        // what was received. They speak for the target file only when the result is 0.
        if (IsHttpSuccess(*httpStatus)) {
            StoreRenewedToken(request, renewedToken);
            *revision = int32_t(ParseInt64(request.GetHeader(u"x-kavora-revision")));
            const std::u16string serverHash = request.GetHeader(u"x-kavora-filehash");
            const int64_t length = ParseInt64(request.GetHeader(u"Content-Length"));
            const std::u16string modTime = request.GetHeader(u"x-kavora-modtime");
            // Both tests are needed for the file to be placed: the number of bytes written must
            // equal the announced length, and the hash computed on the way must equal the
            // server's. With 1000 bytes announced and 990 received the result is 5105, the target
            // stays as it was and the temporary file is deleted.
            if (int64_t(bytes) != length || !HashStringsEqual(hash, serverHash)) {
                TraceError(kTrace, u"The download of %s does not match the server's size or hash",
                           targetPath);
                result = 5105;
            } else {
                // Times are set and the identity is read while the file still has its temporary
                // name. A rename keeps both, so the target appears with its final times at once,
                // and an edit made right after the move cannot slip into the identity. If the move
                // then fails, placed is already filled, so it counts only with result 0.
                SetFileTimes(temp.Path(), modTime);
                TellPlaced(temp.Path(), placed);
                if (MoveFileInheritingPermissions(temp.Path(), targetPath)) {
                    temp.Forget();
                    result = 0;
                } else {
                    // The error of the move is read at once, before the trace or the statistic can
                    // replace it. The temporary file was not forgotten, so its destructor deletes
                    // it.
                    result = MoveFailure(GetLastError(), 5100);
                }
            }
        } else if (*httpStatus == HTTP_CANCELLED) {
            TraceError(kTrace, u"The download of %s was aborted", targetPath);
            // The same code as an abort seen on entry, so the caller does not have to know when
            // the event was signalled.
            result = 5104;
        } else if (*httpStatus == 424) {
            TraceError(kTrace, u"The download of %s is unusable (424)", targetPath);
            // Shares 5105 with a failed size or hash check: in both cases the exchange itself
            // worked but its content cannot be used.
            result = 5105;
        } else {
            // The content was directed to a file and no answer text is at hand, so the trace gets
            // an empty body and the headers alone. The result stays at the 5100 set at the start.
            const std::u16string headers = request.GetHeaderBlock();
            TraceFailedExchange(u"DownloadFileToPath", "", headers.c_str(), *httpStatus,
                                *minorCode);
        }
        ReportCall(11, result, *httpStatus, *minorCode, attempt);
        return result;
    } catch (...) {
        return 5102;
    }
}

int32_t CPyrelClient::DownloadFilePatch(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                        StrIn endpointId, StrIn targetPath, StrIn tempFolder,
                                        uint64_t itemId, const uint64_t* expectedWriteTime,
                                        int32_t startRevision, const CTransferCounters* counters,
                                        int32_t* revision, StrOut renewedToken, StrOut contentHash,
                                        FileIdentity* placed, int32_t* httpStatus,
                                        int32_t* minorCode) {
    // These four are written without further checks, so they are tested before the abort event,
    // whose branch stores a status. contentHash, placed and expectedWriteTime may be null, and
    // each use of them below is guarded.
    if (!revision || !renewedToken || !httpStatus || !minorCode) {
        return 6073;
    }
    if (IsAborted(abortEvent)) {
        *httpStatus = kResultAborted;
        return 6034;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 6073;
    }
    try {
        TempFile temp;
        // The file takes whatever the server sends, a delta or the whole content. A delta is read
        // from it and the file is deleted at the end; whole content is moved onto the target.
        if (!temp.Create(tempFolder)) {
            return 6033;
        }
        int32_t result = 6031;
        // Item 42 at revision 7 asks for "/sync/42?start_revision=7". The revision names the
        // version the target holds, which is the base a delta is applied to.
        HttpRequest request(u"GET",
                            (baseUrl + u"/sync/" + Decimal(itemId) + u"?start_revision=" +
                             Decimal(int64_t(startRevision)))
                                .c_str(),
                            &m_pool, WatchedEvent(abortEvent));
        SetVaultHeaders(request, accessToken, endpointId);
        request.AddHeader(u"Accept", std::u16string(kTypeDelta) + u", " + kTypeFile);
        request.AddHeader(u"Content-Type", kTypeDelta);
        std::u16string hash;
        uint64_t bytes = 0;
        *httpStatus = request.DownloadFile(temp.Path(), counters, hash, bytes);

        // The target may be replaced only when it is still the file the
        // caller knows: never a file changed since.
        const auto checkTarget = [&]() -> int32_t {
            DWORD error = 0;
            if (!ClearReadOnly(targetPath, error)) {
                return MoveFailure(error, 6031);
            }
            ULONGLONG fileIndex = 0;
            ULONGLONG lastWrite = 0;
            DWORD volume = 0;
            // The comparison is for equality, so an older write time counts as a change as well.
            // Without an expected time, or when the target's identity cannot be read, for example
            // because the file is gone, the check passes.
            if (expectedWriteTime &&
                NS_TARVO_UTILS::GetFileIdentity(targetPath.c_str(), fileIndex, lastWrite, volume) &&
                lastWrite != *expectedWriteTime) {
                TraceError(kTrace, u"%s changed locally; the patch is not applied", targetPath);
                *httpStatus = kResultLocalFileChanged;
                return kResultLocalFileChanged;
            }
            return 0;
        };

        // 304 is not a success status, but its headers are read in the same way, so the caller
        // learns the current revision and the renewed token even when there is nothing to
        // transfer.
        if (IsHttpSuccess(*httpStatus) || *httpStatus == 304) {
            *revision = int32_t(ParseInt64(request.GetHeader(u"x-kavora-revision")));
            StoreRenewedToken(request, renewedToken);
            const std::u16string modTime = request.GetHeader(u"x-kavora-modtime");
            const std::u16string serverHash = request.GetHeader(u"x-kavora-filehash");
            const std::u16string type = request.GetHeader(u"Content-Type");
            if (*httpStatus == 304) {
                TraceInfo(kTrace, u"%s is at revision %d already", targetPath, *revision);
                // The target is left alone, and so are contentHash and placed, which keep the
                // values the caller gave them.
                result = 0;
            } else if (type.rfind(kTypeDeltaPrefix, 0) == 0) {
                result = checkTarget();
                if (result == 0) {
                    // ApplyPatch takes the target as the base, the temporary file as the delta and
                    // the server's hash to check against. A sharing violation keeps its own code
                    // so that the caller can tell a file in use from a bad patch; other failures
                    // become 6031.
                    CDeltaTransfer transfer;
                    const int32_t applied =
                        transfer.ApplyPatch(targetPath, temp.Path(), serverHash);
                    result = applied == CDeltaTransfer::DELTA_OK                  ? 0
                             : applied == CDeltaTransfer::DELTA_SHARING_VIOLATION ? kResultFileInUse
                                                                                  : 6031;
                }
                if (result == 0) {
                    // Applying the patch wrote the file anew, so the server's time is set
                    // afterwards, and the identity is read last so that it shows the file as it is
                    // finally left.
                    SetFileTimes(targetPath, modTime);
                    // The patched file was hashed against the server's hash
                    // as it was written; without that hash it was not.
                    if (contentHash) {
                        *contentHash = serverHash;
                    }
                    TellPlaced(targetPath, placed);
                }
            } else if (type == kTypeFile) {
                result = checkTarget();
                // Unlike DownloadFileToPath, an answer without a hash is accepted here, and the
                // length is not compared. When a hash is given it must match, or the target stays
                // untouched.
                if (result == 0 && !serverHash.empty() && !HashStringsEqual(hash, serverHash)) {
                    TraceError(kTrace, u"The whole file for %s does not have the server's hash",
                               targetPath);
                    result = 6031;
                }
                if (result == 0) {
                    SetFileTimes(temp.Path(), modTime);
                    TellPlaced(temp.Path(), placed);
                    if (MoveFileInheritingPermissions(temp.Path(), targetPath)) {
                        temp.Forget();
                        if (contentHash) {
                            *contentHash = hash;
                        }
                    } else {
                        result = MoveFailure(GetLastError(), 6031);
                    }
                }
            } else {
                TraceError(kTrace, u"A patch of %s came with the content type %s", targetPath,
                           type);
                vxLib::CErrorReport report;
                report.Report(reinterpret_cast<const void*>(&CDeltaTransfer::OnProgress), E_FAIL,
                              0);
                result = 6031;
            }
        } else if (*httpStatus == HTTP_CANCELLED) {
            TraceError(kTrace, u"The patch download of %s was aborted", targetPath);
            result = 6034;
        } else {
            const std::u16string headers = request.GetHeaderBlock();
            TraceFailedExchange(u"DownloadFilePatch", "", headers.c_str(), *httpStatus, *minorCode);
        }
        // The attempt is reported as 0 because this operation has no such parameter.
        ReportCall(37, result, *httpStatus, *minorCode, 0);
        return result;
    } catch (...) {
        return 6032;
    }
}

// Used by GetFileSignature and as the first step of UploadFileDelta. The caller owns the file at
// signaturePath and deletes it, also after a failure. The request watches an event that is not
// signalled, so this step cannot be aborted.
int32_t CPyrelClient::FetchSignature(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                     uint64_t itemId, StrIn signaturePath, StrOut renewedToken,
                                     int32_t* httpStatus, int32_t* minorCode,
                                     uint64_t* revisionBytes, uint64_t* revision) {
    if (baseUrl.empty() || endpointId.empty() || signaturePath.empty() || !renewedToken ||
        !httpStatus || !minorCode) {
        return 6020;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 6020;
    }
    try {
        int32_t result = 6021;
        HttpRequest request(u"GET", (baseUrl + u"/sync/" + Decimal(itemId)).c_str(), &m_pool,
                            NeverSignalled());
        SetTypes(request, kTypeSignature, kTypeSignature);
        SetVaultHeaders(request, accessToken, endpointId);
        *httpStatus = request.DownloadFile(signaturePath, nullptr);
        if (IsHttpSuccess(*httpStatus)) {
            StoreRenewedToken(request, renewedToken);
            // Written on success alone. A caller that reads these two after another outcome, or
            // takes 0 as unknown, has to set them to 0 beforehand, as UploadFileDelta does.
            if (revisionBytes) {
                *revisionBytes = ParseUInt64(request.GetHeader(u"x-kavora-filesize"));
            }
            if (revision) {
                *revision = ParseUInt64(request.GetHeader(u"x-kavora-revision"));
            }
            result = 0;
        } else {
            const std::u16string headers = request.GetHeaderBlock();
            TraceFailedExchange(u"GetFileSignature", "", headers.c_str(), *httpStatus, *minorCode);
        }
        ReportCall(36, result, *httpStatus, *minorCode, 0);
        return result;
    } catch (...) {
        return 6022;
    }
}

int32_t CPyrelClient::GetFileSignature(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                       uint64_t itemId, StrIn signaturePath, StrOut renewedToken,
                                       int32_t* httpStatus, int32_t* minorCode) {
    return FetchSignature(baseUrl, accessToken, endpointId, itemId, signaturePath, renewedToken,
                          httpStatus, minorCode, nullptr);
}

int32_t CPyrelClient::PutWholeFile(bool update, HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                   StrIn localPath, const uint64_t* id, StrIn folderPath,
                                   StrIn endpointId, const CTransferCounters* counters,
                                   kavora::ServiceItem* item, uint64_t* quota, StrOut renewedToken,
                                   int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) {
    // One body serves both uploads, but each keeps its own range of codes: 5110 to 5113 for an
    // update, 5120 to 5124 for a new file.
    const int32_t badArguments = update ? 5111 : 5122;
    const int32_t failure = update ? 5110 : 5120;
    if (IsAborted(abortEvent)) {
        if (httpStatus) {
            *httpStatus = kResultAborted;
        }
        return update ? 6034 : 5124;
    }
    // A null id and an id of 0 mean the same from here on: no item or folder is named by number.
    const uint64_t idValue = id ? *id : 0;
    // The quota is required for a new file alone, since UpdateFile passes null for it and the
    // update path does not write it.
    if (baseUrl.empty() || endpointId.empty() || (localPath.empty() && idValue == 0) || !item ||
        (!update && !quota) || !renewedToken || !httpStatus || !minorCode) {
        return badArguments;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return badArguments;
    }
    try {
        FileStat64 status;
        // Read before the content is hashed, and the source of the time, mode and owner headers.
        // The size header comes from the hash pass instead, so that it belongs to the bytes that
        // are sent.
        if (const int32_t stat = StatFile64(localPath, status); stat != STAT_FILE_OK) {
            return StatFailure(stat);
        }
        UploadContent content;
        // A failed hash pass sends nothing: the back end would store the file
        // under an empty or wrong hash.
        if (const int32_t hashed = content.Hash(localPath); hashed != FILE_HASH_OK) {
            return HashFailure(hashed);
        }
        const std::u16string& hash = content.HashText();
        const uint64_t bytes = content.SizeBytes();
        // Updating item 42 goes to "/files/42". A new file goes to "/files/", and its name and
        // folder travel in the headers.
        const std::u16string url =
            update ? baseUrl + u"/files/" + Decimal(idValue) : baseUrl + u"/files/";
        HttpRequest request(u"PUT", url.c_str(), &m_pool, WatchedEvent(abortEvent));
        SetVaultHeaders(request, accessToken, endpointId);
        SetTypes(request, kTypeOctets, kTypeProtobuf);
        request.AddHeader(u"x-kavora-filename", Base64Of(LastPathComponent(localPath)));
        if (!update) {
            // The folder's id wins over its path. Both use the same header, the id as plain
            // decimal and the path as Base64. With neither, no folder header is sent.
            if (idValue != 0) {
                request.AddHeader(u"x-kavora-folder", Decimal(idValue));
            } else if (!folderPath.empty()) {
                request.AddHeader(u"x-kavora-folder", Base64Of(folderPath));
            }
        }
        request.AddHeader(u"x-kavora-modtime", Decimal(status.modifyTime));
        request.AddHeader(u"x-kavora-filehash", EnsureSha256Prefix(hash));
        // The type and permission bits of a Linux mode fit 16 bits: a regular file with rights 644
        // has the octal mode 100644, which is 33188.
        request.AddHeader(u"x-kavora-mode", ToWString(uint16_t(status.mode)));
        // Linux ids go whole: a 16-bit field would wrap them.
        request.AddHeader(u"x-kavora-uid", ToWString(status.uid));
        request.AddHeader(u"x-kavora-gid", ToWString(status.gid));
        request.AddHeader(u"x-kavora-filesize", Decimal(bytes));
        request.AddHeader(u"ContentLength", Decimal(bytes));
        std::string answer;
        *httpStatus = content.Send(request, update ? nullptr : counters, answer);
        int32_t result = failure;
        // A garbled answer is a failure: nothing of it is taken as the item.
        if (IsHttpSuccess(*httpStatus) && ParseAnswer(*item, answer)) {
            MakeParentPresent(*item);
            // The item carries the hash of the content just sent, whatever the answer held in that
            // field.
            item->set_hash(Utf8(hash));
            StoreRenewedToken(request, renewedToken);
            if (!update) {
                *quota = ParseUInt64(request.GetHeader(u"x-kavora-quota"));
            }
            result = 0;
        } else if (*httpStatus == HTTP_CANCELLED) {
            TraceError(kTrace, u"The upload of %s was aborted", localPath);
            result = 5124;
        } else {
            ReadFailure(request, update ? u"UpdateFile" : u"UploadFile", answer, *httpStatus,
                        minorCode);
        }
        // Updates count under statistic 9 and new files under 10. Returns before the exchange,
        // such as a failed stat or hash pass, and exceptions are not counted.
        ReportCall(update ? 9 : 10, result, *httpStatus, *minorCode, update ? 0 : attempt);
        return result;
    } catch (...) {
        return update ? 5113 : 5123;
    }
}

int32_t CPyrelClient::UploadFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                 StrIn localPath, const uint64_t* folderId, StrIn folderPath,
                                 StrIn endpointId, const CTransferCounters* counters,
                                 kavora::ServiceItem* item, uint64_t* quota, StrOut renewedToken,
                                 int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) {
    return PutWholeFile(false, abortEvent, baseUrl, accessToken, localPath, folderId, folderPath,
                        endpointId, counters, item, quota, renewedToken, httpStatus, minorCode,
                        attempt);
}

int32_t CPyrelClient::UploadFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                 StrIn localPath, const uint64_t* folderId, StrIn endpointId,
                                 const CTransferCounters* counters, kavora::ServiceItem* item,
                                 uint64_t* quota, StrOut renewedToken, int32_t* httpStatus,
                                 int32_t* minorCode) {
    // An empty folder path means that, without a folder id, no folder header is sent at all.
    return UploadFile(abortEvent, baseUrl, accessToken, localPath, folderId, std::u16string(),
                      endpointId, counters, item, quota, renewedToken, httpStatus, minorCode, 0);
}

int32_t CPyrelClient::UpdateFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                 StrIn localPath, const uint64_t* itemId, StrIn endpointId,
                                 kavora::ServiceItem* item, StrOut renewedToken,
                                 int32_t* httpStatus, int32_t* minorCode) {
    // Updates report no progress and return no quota, hence the two null pointers.
    return PutWholeFile(true, abortEvent, baseUrl, accessToken, localPath, itemId, std::u16string(),
                        endpointId, nullptr, item, nullptr, renewedToken, httpStatus, minorCode, 0);
}

int32_t CPyrelClient::UpdateFileAgain(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                      StrIn localPath, const uint64_t* itemId, StrIn endpointId,
                                      kavora::ServiceItem* item, StrOut renewedToken,
                                      int32_t* httpStatus, int32_t* minorCode) {
    return UpdateFile(abortEvent, baseUrl, accessToken, localPath, itemId, endpointId, item,
                      renewedToken, httpStatus, minorCode);
}

// Fetches the server's signature, makes a delta against it and sends that, or falls back to a
// whole update when there is no signature or the delta does not pay. The caller sees one
// operation, but its result can be a code of FetchSignature or of UpdateFile.
int32_t CPyrelClient::UploadFileDelta(HANDLE abortEvent, StrIn baseUrl, StrIn syncBaseUrl,
                                      StrIn accessToken, StrIn endpointId, StrIn localPath,
                                      uint64_t itemId, int32_t startRevision,
                                      const CTransferCounters* counters, kavora::ServiceItem* item,
                                      StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                      uint32_t attempt) {
    if (!item || !renewedToken || !httpStatus || !minorCode) {
        return 6073;
    }
    if (IsAborted(abortEvent)) {
        *httpStatus = kResultAborted;
        return 6054;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 6073;
    }
    try {
        WCHAR folder[MAX_PATH + 1];
        const DWORD folderChars = GetTempPathW(MAX_PATH, folder);
        // GetTempPathW returns 0 on failure and the size it would need when the buffer is too
        // small, so a value above MAX_PATH means that folder holds no usable path.
        if (folderChars == 0 || folderChars > MAX_PATH) {
            return 6053;
        }
        // Both temporary files are deleted by their destructors on each return below, the
        // whole-file fallbacks included.
        TempFile signature;
        if (!signature.Create(folder)) {
            return 6053;
        }
        uint64_t revisionBytes = 0;
        uint64_t serverRevision = 0;
        // A non-zero result is handed on unchanged, so the codes 6020 to 6022 can come back from a
        // delta upload. FetchSignature has already counted its exchange under statistic 36.
        if (const int32_t fetched =
                FetchSignature(syncBaseUrl, accessToken, endpointId, itemId, signature.Path(),
                               renewedToken, httpStatus, minorCode, &revisionBytes,
                               &serverRevision)) {
            return fetched;
        }
        // A whole update names no start revision, so the server could not
        // refuse it: a change made against a revision the server has moved
        // past is refused here as the server refuses such a delta, and the
        // caller keeps both versions.
        if (serverRevision != 0 && startRevision > 0 &&
            serverRevision != uint64_t(startRevision)) {
            TraceInfo(kTrace, u"%s changed on the server (revision %llu, not %d)", localPath,
                      serverRevision, startRevision);
            *httpStatus = 409;
            // Counted like a refused delta upload although no delta was sent, with the status set
            // just above.
            ReportCall(38, 6051, *httpStatus, *minorCode, attempt);
            return 6051;
        }
        FileStat64 signatureStatus;
        if (const int32_t stat = StatFile(signature.Path(), signatureStatus); stat != 0) {
            return StatFailure(stat);
        }
        // The whole update goes to baseUrl, not to syncBaseUrl, passes no counters and is counted
        // as an update under statistic 9 instead of 38.
        const auto sendWhole = [&]() {
            return UpdateFile(abortEvent, baseUrl, accessToken, localPath, &itemId, endpointId,
                              item, renewedToken, httpStatus, minorCode);
        };
        // Without a signature there is nothing to compare the local file with, so a delta could
        // not leave anything out.
        if (signatureStatus.sizeBytes == 0) {
            TraceInfo(kTrace, u"The server holds no signature of %s: sent whole", localPath);
            return sendWhole();
        }
        TempFile delta;
        if (!delta.Create(folder)) {
            return 6053;
        }
        std::u16string before;
        // The first of two hashes around the making of the delta. If they differ, the delta may
        // mix old and new content and is not sent.
        if (const int32_t hashed = ComputeFileSha256(localPath, before); hashed != 0) {
            return HashFailure(hashed);
        }
        FileStat64 local;
        if (const int32_t stat = StatFile64(localPath, local); stat != STAT_FILE_OK) {
            return StatFailure(stat);
        }
        // The signature may not describe more chunks than the server's
        // revision can hold, and a delta larger than the file is not worth
        // sending: the file then goes whole.
        const uint64_t maxEntries =
            revisionBytes != 0 ? revisionBytes / KAV_DEFAULT_MINIMUM + 1 : UINT64_MAX;
        CDeltaTransfer transfer;
        // The entry limit is the revision's size divided by the smallest chunk, plus one for a
        // remainder: a revision of 2.5 smallest chunks allows 2 + 1 = 3 entries. A size of 0 means
        // the server gave none and lifts the limit. The last argument caps the delta at the size
        // of the local file.
        const int32_t made = transfer.CreateDelta(localPath, signature.Path(), delta.Path(),
                                                  maxEntries, local.sizeBytes);
        // Expected for a file that has changed almost everywhere, so it is traced as information
        // and not treated as a failure.
        if (made == CDeltaTransfer::DELTA_TOO_LARGE) {
            TraceInfo(kTrace, u"The delta of %s is larger than the file: sent whole", localPath);
            return sendWhole();
        }
        if (made != CDeltaTransfer::DELTA_OK) {
            return 6055;
        }
        std::u16string after;
        if (const int32_t hashed = ComputeFileSha256(localPath, after); hashed != 0) {
            return HashFailure(hashed);
        }
        if (!HashStringsEqual(before, after)) {
            TraceError(kTrace, u"%s changed while its delta was made", localPath);
            return 6051;
        }
        HttpRequest request(u"PUT", (syncBaseUrl + u"/sync/" + Decimal(itemId)).c_str(), &m_pool,
                            WatchedEvent(abortEvent));
        SetVaultHeaders(request, accessToken, endpointId);
        request.AddHeader(u"Accept", kTypeProtobuf);
        request.AddHeader(u"Content-Type", kTypeDelta);
        request.AddHeader(u"x-kavora-start-revision", Decimal(int64_t(startRevision)));
        // Names the hash of the complete local file, not of the delta that is sent, so it
        // describes the file that the delta has to produce.
        request.AddHeader(u"x-kavora-filehash", EnsureSha256Prefix(after));
        request.AddHeader(u"x-kavora-modtime", Decimal(local.modifyTime));
        FileStat64 deltaStatus;
        // The stat supplies the number of bytes to send; the delta was written by CreateDelta,
        // which reports no size here.
        if (const int32_t stat = StatFile64(delta.Path(), deltaStatus); stat != STAT_FILE_OK) {
            return StatFailure(stat);
        }
        std::string answer;
        *httpStatus = request.UploadFile(delta.Path(), 0, deltaStatus.sizeBytes, counters, answer);
        // Neither file is needed once the exchange is over, so both go now and not at the end of
        // the scope. Remove clears the paths, and the destructors then find nothing to do.
        delta.Remove();
        signature.Remove();
        int32_t result = 6051;
        // A garbled answer is a failure: nothing of it is taken as the item.
        if (IsHttpSuccess(*httpStatus) && ParseAnswer(*item, answer)) {
            MakeParentPresent(*item);
            StoreRenewedToken(request, renewedToken);
            result = 0;
        } else if (*httpStatus == HTTP_CANCELLED) {
            TraceError(kTrace, u"The delta upload of %s was aborted", localPath);
            result = 6054;
        } else {
            ReadFailure(request, u"UploadFileDelta", answer, *httpStatus, minorCode);
        }
        ReportCall(38, result, *httpStatus, *minorCode, attempt);
        return result;
    } catch (...) {
        return 6052;
    }
}

int32_t CPyrelClient::UploadLogFile(StrIn uploadUrl, StrIn logPath) {
    if (uploadUrl.empty() || logPath.empty()) {
        return 5122;
    }
    try {
        UploadContent content;
        const int32_t hashed = content.Hash(logPath);
        // Only a file that cannot be found or read stops the upload. The request names no hash, so
        // a digest that could not be computed does not keep a log that was read from being sent.
        if (hashed == FILE_HASH_NOT_FOUND || hashed == FILE_HASH_READ_FAILED) {
            return HashFailure(hashed);
        }
        const std::u16string name = LastPathComponent(logPath);
        // The name becomes one path segment, with characters such as a space or "#" encoded: "a
        // b.log" ends the URL as "a%20b.log".
        const std::u16string url = uploadUrl + u"/" + PercentEncodeComponent(name);
        // Neither access token nor endpoint id is added, unlike the other uploads, so the upload
        // URL has to be enough for the server to accept the file. The request cannot be aborted.
        HttpRequest request(u"PUT", url.c_str(), &m_pool, NeverSignalled());
        request.AddHeader(u"Content-Type", kTypeOctets);
        request.AddHeader(u"orvelog", name);
        std::string answer;
        const int32_t status = content.Send(request, nullptr, answer);
        if (IsHttpSuccess(status)) {
            return 0;
        }
        const std::u16string headers = request.GetHeaderBlock();
        // The failure is traced with the answer text, but no statistic is reported and the status
        // is not returned; the caller learns 5120 alone.
        TraceFailedExchange(u"UploadLogFile", answer.c_str(), headers.c_str(), status, 0);
        return 5120;
    } catch (...) {
        return 5123;
    }
}
