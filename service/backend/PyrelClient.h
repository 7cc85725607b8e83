// The back-end client object, the process-wide holder of the one client, and
// the steps that every operation of the client shares: its URL, its headers,
// the exchange, the renewed token, the error body, the event-log line and the
// call statistic. The operations themselves live in the files named after
// what they serve (account, shares, files, resumable, items, listings).
#pragma once

#include <functional>
#include <string>

#include "include/VorBaseImpl.h"
#include "platform/trace/Trace.h"
#include "service/backend/HttpConnectionPool.h"
#include "service/backend/HttpRequest.h"
#include "vxlib/Include/PyrelClient.h"

#pragma GCC visibility push(hidden)

// Result codes shared by several operations.
inline constexpr int32_t kResultAborted = 6090;
inline constexpr int32_t kResultFileInUse = 6018;
inline constexpr int32_t kResultAccessDenied = 6035;
inline constexpr int32_t kResultLocalFileChanged = 6036;
inline constexpr int32_t kResultStatFailed = 5451;

inline constexpr const WCHAR* kTypeProtobuf = u"application/x-protobuf";
inline constexpr const WCHAR* kTypeOctets = u"binary/octet-stream";

namespace pyrel {

extern const TraceSource kTrace;

// The cancel event of exchanges that nothing cancels: an event of the
// process that is never signalled.
HANDLE NeverSignalled();

// A query value as it goes into a URL: percent-encoded as one segment, so that
// a token or date holding "&", "+", "=" or "%" cannot change the query.
std::u16string QueryValue(const std::u16string& value);
std::u16string Decimal(uint64_t value);
std::u16string Decimal(int64_t value);

// "Content-Type" and "Accept".
void SetTypes(HttpRequest& request, const WCHAR* contentType = kTypeProtobuf,
              const WCHAR* accept = kTypeProtobuf);
// "Authorization" and "x-kavora-endpointid".
void SetVaultHeaders(HttpRequest& request, const std::u16string& accessToken,
                     const std::u16string& endpointId);

// The exchange of an in-memory request: the status (or transport code) goes
// to *httpStatus and is returned.
int32_t Exchange(HttpRequest& request, const std::string& body, std::string& answer,
                 int32_t* httpStatus);
// The renewed token of a successful answer; empty when it carries none.
void StoreRenewedToken(HttpRequest& request, std::u16string* renewedToken);
// The failed answer: the minor code of its error body and the error trace.
void ReadFailure(HttpRequest& request, const WCHAR* operation, const std::string& answer,
                 int32_t httpStatus, int32_t* minorCode);
// Statistic 4 of the usage report: the operation's number, failed flag,
// status, minor code and attempt.
void ReportCall(int32_t statistic, int32_t result, int32_t httpStatus, int32_t minorCode,
                uint32_t attempt);
// The out-parameters every operation requires.
bool OutsPresent(std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
// The token check of the frame: an empty token is answered 401 locally.
bool TokenMissing(const std::u16string& accessToken, int32_t* httpStatus);
// A failed stat of a local file: 6016 when it is missing, else 5451 (logged).
int32_t StatFailure(int32_t statResult);
// A failed hash pass: 6016 when the file is missing, else 5450 (logged).
int32_t HashFailure(int32_t hashResult);
// An answer message from UTF-8 text, and back.
std::string Utf8(const std::u16string& text);
std::u16string Wide(const std::string& text);
// The answer item's parent made present (0 when it was 0 or absent).
void MakeParentPresent(com::vorlinde::kavora::ServiceItem& item);
// Reads a back end's answer into message, bounded in size and nesting; false
// when the bytes are not such a message, which the operation then reports as
// its failure rather than acting on empty values.
bool ParseAnswer(google::protobuf::MessageLite& message, const std::string& bytes);

// One in-memory operation of the frame, from the URL to the statistic: the
// request, the exchange, the renewed token and the answer on success, the
// error body on failure, the statistic, and the exception guard.
struct Call {
    const WCHAR* method = u"GET";
    std::u16string url;
    const WCHAR* name = u"";
    int32_t failureCode = 0;
    int32_t exceptionCode = 0;
    int32_t statistic = -1;  // -1: none
    uint32_t attempt = 0;
    bool types = true;  // "Content-Type" and "Accept"
    const WCHAR* contentType = kTypeProtobuf;
    const WCHAR* accept = kTypeProtobuf;
    // "Authorization" and "x-kavora-endpointid" when the token is given.
    const std::u16string* accessToken = nullptr;
    const std::u16string* endpointId = nullptr;
    const std::u16string* appId = nullptr;  // "x-kavora-appid"
    std::string body;
    bool readToken = true;
    // Fills the operation's outputs from a 2xx answer; a non-zero result
    // makes the call fail with it.
    std::function<int32_t(HttpRequest&, const std::string&)> onSuccess;
};
int32_t Run(HTTPConnectionPool& pool, Call& call, std::u16string* renewedToken, int32_t* httpStatus,
            int32_t* minorCode);

}  // namespace pyrel

class CPyrelClient : public IPyrelClient, public IVorBaseImpl {
public:
    CPyrelClient();
    ~CPyrelClient() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Initialize(const WCHAR* userAgent, int32_t timeoutSeconds) override;
    HRESULT Shutdown() override;

    int32_t bind(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                 StrIn endpointGuid, uint64_t serviceId, StrOut renewedToken, int32_t* httpStatus,
                 int32_t* minorCode) override;
    int32_t CreateKavoraService(StrIn baseUrl, StrIn signInToken, StrIn endpointName,
                                StrIn endpointGuid, com::vorlinde::kavora::KavoraService* answer,
                                StrOut renewedToken, int32_t* httpStatus,
                                int32_t* minorCode) override;
    int32_t GetUserSelf(StrIn baseUrl, StrIn signInToken, StrIn accessToken, StrIn endpointId,
                        const ServiceIdList* serviceIds, com::vorlinde::kx::User* user,
                        StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode) override;
    int32_t UpdatePyrelService(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                               uint64_t maxSpace, ServiceRecord* service, StrOut renewedToken,
                               int32_t* httpStatus, int32_t* minorCode) override;
    int32_t GetEndpoints(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                         std::vector<EndpointInfo>* endpoints, StrOut renewedToken,
                         int32_t* httpStatus, int32_t* minorCode) override;
    int32_t GetEndpointByGuid(StrIn baseUrl, StrIn accessToken, StrIn guid, EndpointInfo* endpoint,
                              StrOut renewedToken, int32_t* httpStatus,
                              int32_t* minorCode) override;
    int32_t CreateNewEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid, StrIn endpointName,
                              EndpointInfo* endpoint, StrOut renewedToken, int32_t* httpStatus,
                              int32_t* minorCode) override;
    int32_t UpdateEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid, const EndpointInfo* toSend,
                           EndpointInfo* toFill, StrOut renewedToken, int32_t* httpStatus,
                           int32_t* minorCode) override;
    int32_t DeleteEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid, StrOut renewedToken,
                           int32_t* httpStatus, int32_t* minorCode) override;

    int32_t DownloadFileToPath(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                               StrIn targetPath, StrIn endpointId, uint64_t itemId,
                               const CTransferCounters* counters, int32_t* revision,
                               StrOut renewedToken, StrOut contentHash, uint64_t* byteCount,
                               FileIdentity* placed, int32_t* httpStatus, int32_t* minorCode,
                               uint32_t attempt) override;
    int32_t DownloadFilePatch(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                              StrIn targetPath, StrIn tempFolder, uint64_t itemId,
                              const uint64_t* expectedWriteTime, int32_t startRevision,
                              const CTransferCounters* counters, int32_t* revision,
                              StrOut renewedToken, StrOut contentHash, FileIdentity* placed,
                              int32_t* httpStatus, int32_t* minorCode) override;

    int32_t login(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                  StrIn endpointGuid, const ServiceIdList* serviceIds,
                  com::vorlinde::kx::User* user, StrOut renewedToken, int32_t* httpStatus,
                  int32_t* minorCode) override;
    int32_t orves(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                  StrIn endpointGuid, com::vorlinde::kx::Orve* orve, StrOut renewedToken,
                  int32_t* httpStatus, int32_t* minorCode) override;

    int32_t UpdateFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn localPath,
                       const uint64_t* itemId, StrIn endpointId,
                       com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                       int32_t* httpStatus, int32_t* minorCode) override;
    int32_t UpdateFileAgain(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn localPath,
                            const uint64_t* itemId, StrIn endpointId,
                            com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                            int32_t* httpStatus, int32_t* minorCode) override;
    int32_t GetFileSignature(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t itemId,
                             StrIn signaturePath, StrOut renewedToken, int32_t* httpStatus,
                             int32_t* minorCode) override;
    int32_t UploadFileDelta(HANDLE abortEvent, StrIn baseUrl, StrIn syncBaseUrl, StrIn accessToken,
                            StrIn endpointId, StrIn localPath, uint64_t itemId,
                            int32_t startRevision, const CTransferCounters* counters,
                            com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                            int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) override;
    int32_t UploadFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn localPath,
                       const uint64_t* folderId, StrIn folderPath, StrIn endpointId,
                       const CTransferCounters* counters, com::vorlinde::kavora::ServiceItem* item,
                       uint64_t* quota, StrOut renewedToken, int32_t* httpStatus,
                       int32_t* minorCode, uint32_t attempt) override;
    int32_t UploadFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn localPath,
                       const uint64_t* folderId, StrIn endpointId,
                       const CTransferCounters* counters, com::vorlinde::kavora::ServiceItem* item,
                       uint64_t* quota, StrOut renewedToken, int32_t* httpStatus,
                       int32_t* minorCode) override;

    int32_t GetExternalShareInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                 uint64_t shareId, ExternalShareEntry* entry, StrOut renewedToken,
                                 int32_t* httpStatus, int32_t* minorCode) override;
    int32_t GetExternalShares(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                              std::vector<ExternalShareEntry>* shares, StrOut renewedToken,
                              int32_t* httpStatus, int32_t* minorCode) override;
    int32_t CreateExternalShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                const ExternalShareEntry* toSend, ExternalShareEntry* toFill,
                                StrOut renewedToken, int32_t* httpStatus,
                                int32_t* minorCode) override;
    int32_t DeleteExternalShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                uint64_t shareId, StrOut renewedToken, int32_t* httpStatus,
                                int32_t* minorCode) override;

    int32_t GetResumableFileUploadId(StrIn baseUrl, StrIn accessToken, uint64_t parentId,
                                     StrIn localPath, StrIn endpointId, StrOut uploadId,
                                     StrOut renewedToken, int32_t* httpStatus,
                                     int32_t* minorCode) override;
    int32_t BeginResumableFileUpload(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                     StrIn uploadId, StrIn endpointId,
                                     com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                                     int32_t* httpStatus, int32_t* minorCode) override;
    int32_t GetResumableFileUploadStatus(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                         StrIn uploadId, StrIn endpointId, uint64_t* lastStoredByte,
                                         StrOut renewedToken, int32_t* httpStatus,
                                         int32_t* minorCode) override;
    int32_t BeginResumableFileUpload(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                     StrIn uploadId, StrIn endpointId, uint64_t lastStoredByte,
                                     com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                                     int32_t* httpStatus, int32_t* minorCode) override;

    int32_t GetFileAndFolderDeltaListing(StrIn baseUrl, StrIn accessToken, StrIn lastUpdatedTime,
                                         StrIn endpointId, ServiceItemList* files,
                                         ServiceItemList* folders, uint64_t* quota,
                                         StrOut renewedToken, StrOut newLastUpdatedTime,
                                         int32_t* httpStatus, int32_t* minorCode,
                                         uint32_t attempt) override;
    int32_t GetServiceItemInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t itemId,
                               com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                               int32_t* httpStatus, int32_t* minorCode) override;
    int32_t DeleteServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t itemId,
                              bool hardDelete, uint64_t* quota, StrOut renewedToken,
                              int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) override;
    int32_t DeleteServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t itemId,
                              uint64_t* quota, StrOut renewedToken, int32_t* httpStatus,
                              int32_t* minorCode) override;
    int32_t GetServiceItemRevisions(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                    uint64_t itemId, ServiceItemList* revisions,
                                    StrOut renewedToken, int32_t* httpStatus,
                                    int32_t* minorCode) override;
    int32_t RestoreServiceItemRevision(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                       uint64_t itemId, uint64_t revision,
                                       com::vorlinde::kavora::ServiceItem* item,
                                       StrOut renewedToken, int32_t* httpStatus,
                                       int32_t* minorCode) override;
    int32_t GetServiceItemListing(StrIn baseUrl, StrIn accessToken, StrIn startDate,
                                  StrIn endpointId, ServiceItemList* files,
                                  ServiceItemList* folders, uint64_t* quota, StrOut renewedToken,
                                  StrOut lastModified, int32_t* httpStatus, int32_t* minorCode,
                                  uint32_t attempt) override;
    int32_t GetRootServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                               com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                               int32_t* httpStatus, int32_t* minorCode) override;
    int32_t UpdateServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                              const com::vorlinde::kavora::ServiceItem& item,
                              com::vorlinde::kavora::ServiceItem* answer, StrOut renewedToken,
                              int32_t* httpStatus, int32_t* minorCode) override;
    int32_t CreateNewFolder(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t parentId,
                            StrIn folderName, com::vorlinde::kavora::ServiceItem* item,
                            StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                            uint32_t attempt) override;
    int32_t MoveServiceItem(StrIn baseUrl, StrIn accessToken,
                            const com::vorlinde::kavora::ServiceItem& item,
                            const uint64_t* newParentId, StrIn endpointId,
                            com::vorlinde::kavora::ServiceItem* answer, StrOut renewedToken,
                            int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) override;
    int32_t RenameServiceItem(StrIn baseUrl, StrIn accessToken,
                              const com::vorlinde::kavora::ServiceItem& item, StrIn newName,
                              StrIn endpointId, com::vorlinde::kavora::ServiceItem* answer,
                              StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                              uint32_t attempt) override;
    int32_t GetServiceItemInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                               uint64_t folderId, ServiceItemList* files, ServiceItemList* folders,
                               StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                               bool recursive, uint32_t attempt) override;
    int32_t LookupFileItem(StrIn baseUrl, StrIn accessToken, StrIn localPath, StrIn syncRoot,
                           const com::vorlinde::kavora::ServiceItem& known, StrIn endpointId,
                           com::vorlinde::kavora::ServiceItem* item) override;
    int32_t LookupFolderItem(StrIn baseUrl, StrIn accessToken, StrIn localPath, StrIn syncRoot,
                             const com::vorlinde::kavora::ServiceItem& known, StrIn endpointId,
                             com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                             int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) override;

    std::u16string GetItemName(StrIn path) override;
    std::u16string GetParentPath(StrIn path) override;
    std::u16string GetServerParentPath(StrIn path, StrIn root) override;
    std::u16string GetServerPath(StrIn path, StrIn root, bool trailingSlash) override;

    int32_t UploadLogFile(StrIn uploadUrl, StrIn logPath) override;
    int32_t GetOpendIDHandle(StrIn url, StrOut answer, int32_t* httpStatus) override;
    int32_t GetNotification(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t startTime,
                            com::vorlinde::kavora::NotificationList* notifications,
                            StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                            uint32_t attempt) override;
    int32_t CreateInvite(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t serviceItemId,
                         StrIn email, google::protobuf::MessageLite* answer, StrOut renewedToken,
                         int32_t* httpStatus, int32_t* minorCode) override;
    int32_t LeaveShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t serviceItemId,
                       StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode) override;

    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

    // The pool every operation's request borrows its connection from.
    HTTPConnectionPool& Pool() { return m_pool; }

private:
    // The whole-file upload of UploadFile and UpdateFile: folderId is null for
    // an update (itemId names the file then).
    int32_t PutWholeFile(bool update, HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                         StrIn localPath, const uint64_t* id, StrIn folderPath, StrIn endpointId,
                         const CTransferCounters* counters,
                         com::vorlinde::kavora::ServiceItem* item, uint64_t* quota,
                         StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                         uint32_t attempt);
    int32_t PutResumable(StrIn baseUrl, StrIn accessToken, StrIn localPath, StrIn uploadId,
                         StrIn endpointId, const uint64_t* lastStoredByte,
                         com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                         int32_t* httpStatus, int32_t* minorCode);
    // GetFileSignature that also hands back the server revision's size and
    // number ("x-kavora-filesize" and "x-kavora-revision", 0 when the answer
    // has none).
    int32_t FetchSignature(StrIn baseUrl, StrIn accessToken, StrIn endpointId, uint64_t itemId,
                           StrIn signaturePath, StrOut renewedToken, int32_t* httpStatus,
                           int32_t* minorCode, uint64_t* revisionBytes,
                           uint64_t* revision = nullptr);

    HTTPConnectionPool m_pool;
};

// The process's one client: created through the runtime's object manager on
// first use and held until the process ends.
class PyrelClientHolder {
public:
    // Releases what *out holds; takes replacement when given; creates the client
    // when the holder is empty; hands out the held client with a reference.
    static HRESULT GetClient(IPyrelClient** out, IPyrelClient* replacement);
};

namespace pyrel::testing {
// Empties the holder, so that the next GetClient asks the object manager.
void ForgetClient();
}  // namespace pyrel::testing

// The module's factory answer for the client's object id.
HRESULT CreatePyrelClientFactory(IVorFactory** out);

#pragma GCC visibility pop
