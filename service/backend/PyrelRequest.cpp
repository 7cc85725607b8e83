/*
 * Turns back-end calls into objects that can be run again after a passing failure. A request's
 * constructor stores copies of the text arguments and the caller's pointers for the answers, and
 * the base class obtains the shared client that its destructor releases. ExecuteWithRetry calls
 * the subclass's Execute, which passes the stored values to one client method, and then lets
 * ShouldRetry judge the result by the HTTP status that method wrote. The caller's pointers are
 * used again on each attempt, so what they point to must outlive the run.
 */
#include "service/backend/PyrelRequest.h"

#include "platform/clock/Clock.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/HttpRequest.h"
#include "service/backend/PyrelClient.h"

namespace {

// Transport failures of the network that another attempt may get past. The
// local ones (a file that cannot be opened, a destination that cannot be
// written, a cancelled transfer) are final.
bool IsNetworkFailure(int32_t status) {
    // Reached from ShouldRetry for statuses outside 400 to 599, where the client's own transport
    // codes appear in place of an HTTP status.
    switch (status) {
        case HTTP_NO_CONNECTION:
        case HTTP_UPLOAD_SEND_FAILED:
        case HTTP_UPLOAD_WRITE_FAILED:
        case HTTP_RECEIVE_FAILED:
        case HTTP_STATUS_QUERY_FAILED:
        case HTTP_SEND_FAILED:
        case HTTP_HEADER_QUERY_FAILED:
        case HTTP_DATA_AVAILABLE_FAILED:
        case HTTP_READ_FAILED:
        // The file changed while it was sent: the next attempt hashes it anew.
        case HTTP_FILE_CHANGED:
            return true;
        // Ends the retries for anything not listed. A 200 whose body could not be parsed lands
        // here too, so an unreadable answer is not fetched again.
        default:
            return false;
    }
}

}  // namespace

// The strings are taken by value and moved in, so the request owns its text and the caller's may
// change or go away. The three pointers are kept as they are. A missing client does not throw: the
// object is still built, and running it returns kNoClient.
PyrelRequest::PyrelRequest(std::u16string baseUrl, std::u16string accessToken,
                           std::u16string endpointId, std::u16string* renewedToken,
                           int32_t* httpStatus, int32_t* minorCode)
    : m_baseUrl(std::move(baseUrl)),
      m_accessToken(std::move(accessToken)),
      m_endpointId(std::move(endpointId)),
      m_renewedToken(renewedToken),
      m_httpStatus(httpStatus),
      m_minorCode(minorCode),
      m_sleep([](DWORD ms) { Sleep(ms); }) {
    const HRESULT hr = PyrelClientHolder::GetClient(&m_client, nullptr);
    // Clearing the pointer after a failure keeps the destructor from releasing a client that was
    // never obtained, and gives the Execute methods one null test to rely on.
    if (FAILED(hr)) {
        TraceError(pyrel::kTrace, u"No back-end client for a request: 0x%08X", uint32_t(hr));
        m_client = nullptr;
    }
}

// Gives back the reference taken in the constructor. A second Release for the same object would
// take away a reference that belongs to someone else.
PyrelRequest::~PyrelRequest() {
    if (m_client) {
        m_client->Release();
    }
}

// Decides from the status of the last attempt whether the same request may succeed if sent again
// unchanged. The result code itself matters only in being zero or not.
bool PyrelRequest::ShouldRetry(int32_t result) const {
    // Without a status pointer there is nothing to judge by, so a request built with a null
    // httpStatus gets a single attempt in a run.
    if (result == 0 || !m_client || !m_httpStatus) {
        return false;
    }
    const int32_t status = *m_httpStatus;
    bool retry = false;
    // Must be tested before the 4xx range, which would otherwise make it final. 429 means too many
    // requests and passes with time, while a 401 or 404 would come back the same for the same
    // token and address.
    if (status == 429) {
        retry = true;
    } else if (status >= 400 && status <= 499) {
        retry = false;
    } else if (status >= 500 && status <= 599) {
        // 505 says the server does not support the HTTP version, which another attempt would not
        // change. 500 or 503 may clear up and are tried again.
        retry = status != 505;
    } else {
        retry = IsNetworkFailure(status);
    }
    if (!retry) {
        TraceInfo(pyrel::kTrace, u"Result %d with status %d is final", result, status);
    }
    return retry;
}

// Runs Execute until it succeeds, fails for good or reaches kMaxAttempts, and returns the last
// result. With a limit of 3 and a lasting 503, starting from a count of 0, it executes three times
// and sleeps twice. The count is not set back here, so a later run on the same object continues
// it, yet still executes at least once.
int32_t PyrelRequest::ExecuteWithRetry() {
    if (!m_client) {
        TraceError(pyrel::kTrace, u"A request without a client fails at once");
        return kNoClient;
    }
    int32_t result = 0;
    // Every run executes at least once: a run after a token renewal must
    // never report success for a request it did not send.
    do {
        // A failure before any exchange must not be judged by an earlier
        // attempt's status.
        if (m_httpStatus) {
            *m_httpStatus = 0;
        }
        result = Execute();
        // A file that was not found is final whatever the status says, so it is tested before
        // ShouldRetry is asked.
        if (result == 0 || result == kResultFileNotFound || !ShouldRetry(result)) {
            return result;
        }
        // Counted only after a failure worth repeating. During Execute the member therefore holds
        // the number of such failures so far, which is the value many of the requests pass to the
        // client as their attempt.
        ++m_attempts;
        // Leaves before the sleep, so the last failure reaches the caller without a pointless
        // wait.
        if (m_attempts >= kMaxAttempts) {
            break;
        }
        // Names the attempt about to start: after the first failure the count is 1 and the trace
        // says attempt 2.
        TraceInfo(pyrel::kTrace, u"Result %d, status %d: attempt %u again after %u ms", result,
                  m_httpStatus ? *m_httpStatus : 0, m_attempts + 1, kRetryDelayMs);
        // Blocks the calling thread for the same delay each time; it does not grow with the
        // attempts. By default this is the Sleep set in the constructor.
        m_sleep(kRetryDelayMs);
    } while (m_attempts < kMaxAttempts);
    return result;
}

// Signs in with a token of its own, so the base gets an empty access token. The endpoint GUID is
// kept in the base's m_endpointId, which is where Execute takes it from.
BindRequest::BindRequest(std::u16string baseUrl, std::u16string signInToken, std::u16string appId,
                         std::u16string endpointName, std::u16string endpointGuid,
                         uint64_t serviceId, std::u16string* renewedToken, int32_t* httpStatus,
                         int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), u"", std::move(endpointGuid), renewedToken, httpStatus,
                   minorCode),
      m_signInToken(std::move(signInToken)),
      m_appId(std::move(appId)),
      m_endpointName(std::move(endpointName)),
      m_serviceId(serviceId) {}

int32_t BindRequest::Execute() {
    // ExecuteWithRetry has already refused a request without a client. The test is repeated in
    // each Execute here so that a direct call returns kNoClient as well and does not go through a
    // null pointer.
    if (!m_client) {
        return kNoClient;
    }
    return m_client->bind(m_baseUrl, m_signInToken, m_appId, m_endpointName, m_endpointId,
                          m_serviceId, m_renewedToken, m_httpStatus, m_minorCode);
}

// Like BindRequest, leaves the base's access token empty and keeps the GUID as the endpoint id.
// The answer object belongs to the caller and is filled in place.
CreateKavoraServiceRequest::CreateKavoraServiceRequest(
    std::u16string baseUrl, std::u16string signInToken, std::u16string endpointName,
    std::u16string endpointGuid, vxschema::kavora::KavoraService* answer,
    std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), u"", std::move(endpointGuid), renewedToken, httpStatus,
                   minorCode),
      m_signInToken(std::move(signInToken)),
      m_endpointName(std::move(endpointName)),
      m_answer(answer) {}

int32_t CreateKavoraServiceRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // Passes no attempt count, so the client method is called in the same way on a retry as on the
    // first try.
    return m_client->CreateKavoraService(m_baseUrl, m_signInToken, m_endpointName, m_endpointId,
                                         m_answer, m_renewedToken, m_httpStatus, m_minorCode);
}

// Carries both a sign-in token and an access token. The list of service ids is kept as a pointer
// and not copied, so it must stay alive and unchanged until the run ends.
GetUserSelfRequest::GetUserSelfRequest(std::u16string baseUrl, std::u16string signInToken,
                                       std::u16string accessToken, std::u16string endpointId,
                                       const ServiceIdList* serviceIds, vxschema::kx::User* user,
                                       std::u16string* renewedToken, int32_t* httpStatus,
                                       int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_signInToken(std::move(signInToken)),
      m_serviceIds(serviceIds),
      m_user(user) {}

int32_t GetUserSelfRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    return m_client->GetUserSelf(m_baseUrl, m_signInToken, m_accessToken, m_endpointId,
                                 m_serviceIds, m_user, m_renewedToken, m_httpStatus, m_minorCode);
}

// The GUID to look up goes into the base's m_endpointId, so this request has no separate field for
// it.
GetEndpointByGuidRequest::GetEndpointByGuidRequest(std::u16string baseUrl,
                                                   std::u16string accessToken, std::u16string guid,
                                                   EndpointInfo* endpoint,
                                                   std::u16string* renewedToken,
                                                   int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(guid), renewedToken,
                   httpStatus, minorCode),
      m_endpoint(endpoint) {}

int32_t GetEndpointByGuidRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The GUID stands where the other calls pass the caller's endpoint id; here it names the
    // endpoint being asked for.
    return m_client->GetEndpointByGuid(m_baseUrl, m_accessToken, m_endpointId, m_endpoint,
                                       m_renewedToken, m_httpStatus, m_minorCode);
}

// Holds its own copy of the data to send and a pointer for the data to fill. As the two are
// separate objects, an answer written by one attempt cannot alter what the next one sends.
UpdateEndpointRequest::UpdateEndpointRequest(std::u16string baseUrl, std::u16string accessToken,
                                             std::u16string guid, EndpointInfo toSend,
                                             EndpointInfo* toFill, std::u16string* renewedToken,
                                             int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(guid), renewedToken,
                   httpStatus, minorCode),
      m_toSend(std::move(toSend)),
      m_toFill(toFill) {}

int32_t UpdateEndpointRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The copy is passed by address, and both it and m_toFill are of the same type, so swapping
    // the two would still compile.
    return m_client->UpdateEndpoint(m_baseUrl, m_accessToken, m_endpointId, &m_toSend, m_toFill,
                                    m_renewedToken, m_httpStatus, m_minorCode);
}

// Needs nothing beyond the fields of the base class: the endpoint to delete is the one in
// m_endpointId.
int32_t DeleteEndpointRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    return m_client->DeleteEndpoint(m_baseUrl, m_accessToken, m_endpointId, m_renewedToken,
                                    m_httpStatus, m_minorCode);
}

// Text is copied, but the abort event and the counters are borrowed: the request neither
// duplicates the handle nor closes it, so both must stay valid through the last attempt.
DownloadFileRequest::DownloadFileRequest(HANDLE abortEvent, std::u16string baseUrl,
                                         std::u16string accessToken, std::u16string targetPath,
                                         std::u16string endpointId, uint64_t itemId,
                                         const CTransferCounters* counters, int32_t* revision,
                                         std::u16string* renewedToken, int32_t* httpStatus,
                                         int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_abortEvent(abortEvent),
      m_targetPath(std::move(targetPath)),
      m_itemId(itemId),
      m_counters(counters),
      m_revision(revision) {}

int32_t DownloadFileRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // Reset before each attempt, so the identity of a file placed by an earlier try cannot be
    // taken for the result of this one.
    m_placed = FileIdentity();
    // Hash, byte count and identity are written to members and not to the caller, who reads them
    // from the request after the run.
    return m_client->DownloadFileToPath(m_abortEvent, m_baseUrl, m_accessToken, m_targetPath,
                                        m_endpointId, m_itemId, m_counters, m_revision,
                                        m_renewedToken, &m_contentHash, &m_byteCount, &m_placed,
                                        m_httpStatus, m_minorCode, m_attempts);
}

// Hands out a copy, so the text stays usable after the request is gone. Copying may run out of
// memory, which is turned into an HRESULT so that callers need no handler for it.
HRESULT DownloadFileRequest::GetContentHash(std::u16string& hash) const {
    try {
        hash = m_contentHash;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The start revision and the expected write time are stored by value, so a retry begins from the
// same values the request was built with unless the client changes them. The abort event and the
// counters are borrowed and must outlive the run.
DownloadFilePatchRequest::DownloadFilePatchRequest(
    HANDLE abortEvent, std::u16string baseUrl, std::u16string accessToken,
    std::u16string endpointId, std::u16string targetPath, std::u16string tempFolder,
    uint64_t itemId, uint64_t expectedWriteTime, int32_t startRevision,
    const CTransferCounters* counters, int32_t* revision, std::u16string* renewedToken,
    int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_abortEvent(abortEvent),
      m_targetPath(std::move(targetPath)),
      m_tempFolder(std::move(tempFolder)),
      m_itemId(itemId),
      m_expectedWriteTime(expectedWriteTime),
      m_startRevision(startRevision),
      m_counters(counters),
      m_revision(revision) {}

int32_t DownloadFilePatchRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // Hash and identity are cleared together before the call, so neither carries over from an
    // earlier attempt when this one fails.
    m_contentHash.clear();
    m_placed = FileIdentity();
    // The write time goes by address, which is why it has to be a member that lives as long as the
    // request. No attempt count is passed here, unlike in the full download.
    return m_client->DownloadFilePatch(m_abortEvent, m_baseUrl, m_accessToken, m_endpointId,
                                       m_targetPath, m_tempFolder, m_itemId, &m_expectedWriteTime,
                                       m_startRevision, m_counters, m_revision, m_renewedToken,
                                       &m_contentHash, &m_placed, m_httpStatus, m_minorCode);
}

// Takes the same sign-in values as BindRequest, with a list of service ids in place of a single
// one. The list and the user object are borrowed from the caller and must outlive the run.
LoginRequest::LoginRequest(std::u16string baseUrl, std::u16string signInToken, std::u16string appId,
                           std::u16string endpointName, std::u16string endpointGuid,
                           const ServiceIdList* serviceIds, vxschema::kx::User* user,
                           std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), u"", std::move(endpointGuid), renewedToken, httpStatus,
                   minorCode),
      m_signInToken(std::move(signInToken)),
      m_appId(std::move(appId)),
      m_endpointName(std::move(endpointName)),
      m_serviceIds(serviceIds),
      m_user(user) {}

int32_t LoginRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The sign-in token is passed and the base's access token is not, as it was left empty by the
    // constructor.
    return m_client->login(m_baseUrl, m_signInToken, m_appId, m_endpointName, m_endpointId,
                           m_serviceIds, m_user, m_renewedToken, m_httpStatus, m_minorCode);
}

// Follows the pattern of the other requests that carry a sign-in token: an empty access token in
// the base, the GUID as endpoint id, and a caller-owned object for the answer.
OrvesRequest::OrvesRequest(std::u16string baseUrl, std::u16string signInToken, std::u16string appId,
                           std::u16string endpointName, std::u16string endpointGuid,
                           vxschema::kx::Orve* orve, std::u16string* renewedToken,
                           int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), u"", std::move(endpointGuid), renewedToken, httpStatus,
                   minorCode),
      m_signInToken(std::move(signInToken)),
      m_appId(std::move(appId)),
      m_endpointName(std::move(endpointName)),
      m_orve(orve) {}

int32_t OrvesRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    return m_client->orves(m_baseUrl, m_signInToken, m_appId, m_endpointName, m_endpointId, m_orve,
                           m_renewedToken, m_httpStatus, m_minorCode);
}

// Keeps two base addresses, the one in the base class and m_syncBaseUrl; both are handed to the
// client. They are plain strings next to each other in the argument list, so a swap would compile
// unnoticed.
UploadFileDeltaRequest::UploadFileDeltaRequest(
    HANDLE abortEvent, std::u16string baseUrl, std::u16string syncBaseUrl,
    std::u16string accessToken, std::u16string endpointId, std::u16string localPath,
    uint64_t itemId, int32_t startRevision, const CTransferCounters* counters,
    vxschema::kavora::ServiceItem* item, std::u16string* renewedToken, int32_t* httpStatus,
    int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_abortEvent(abortEvent),
      m_syncBaseUrl(std::move(syncBaseUrl)),
      m_localPath(std::move(localPath)),
      m_itemId(itemId),
      m_startRevision(startRevision),
      m_counters(counters),
      m_item(item) {}

int32_t UploadFileDeltaRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // Sends the path and the start revision again on each attempt. The request holds no file
    // content, so a retry depends on the local file still being there.
    return m_client->UploadFileDelta(
        m_abortEvent, m_baseUrl, m_syncBaseUrl, m_accessToken, m_endpointId, m_localPath, m_itemId,
        m_startRevision, m_counters, m_item, m_renewedToken, m_httpStatus, m_minorCode, m_attempts);
}

// Stores the path of the file and none of its content, so the file must stay in place until the
// run ends. The item and the quota are filled through the caller's pointers.
UploadFileRequest::UploadFileRequest(HANDLE abortEvent, std::u16string baseUrl,
                                     std::u16string accessToken, std::u16string localPath,
                                     uint64_t folderId, std::u16string folderPath,
                                     std::u16string endpointId, const CTransferCounters* counters,
                                     vxschema::kavora::ServiceItem* item, uint64_t* quota,
                                     std::u16string* renewedToken, int32_t* httpStatus,
                                     int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_abortEvent(abortEvent),
      m_localPath(std::move(localPath)),
      m_folderPath(std::move(folderPath)),
      m_folderId(folderId),
      m_counters(counters),
      m_item(item),
      m_quota(quota) {}

int32_t UploadFileRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The folder id is passed by address, so it points into this object and not at the caller's
    // variable. After HTTP_FILE_CHANGED the loop comes here again with the same path.
    return m_client->UploadFile(m_abortEvent, m_baseUrl, m_accessToken, m_localPath, &m_folderId,
                                m_folderPath, m_endpointId, m_counters, m_item, m_quota,
                                m_renewedToken, m_httpStatus, m_minorCode, m_attempts);
}

// Owns a copy of the old mark, separate from the string that receives the new one. The client may
// therefore write the new mark and still put the old one back after an unreadable body, and a
// retry asks from the same point, even if the caller uses one variable for both.
GetDeltaListingRequest::GetDeltaListingRequest(std::u16string baseUrl, std::u16string accessToken,
                                               std::u16string lastUpdatedTime,
                                               std::u16string endpointId, ServiceItemList* files,
                                               ServiceItemList* folders, uint64_t* quota,
                                               std::u16string* newLastUpdatedTime,
                                               std::u16string* renewedToken, int32_t* httpStatus,
                                               int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_lastUpdatedTime(std::move(lastUpdatedTime)),
      m_files(files),
      m_folders(folders),
      m_quota(quota),
      m_newLastUpdatedTime(newLastUpdatedTime) {}

int32_t GetDeltaListingRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The client takes the renewed token before the new mark, while the constructor takes them the
    // other way round. Both are string pointers, so the compiler would not catch a mix-up. A retry
    // after a 503 does not double the entries, because the lists grow only once an answer has been
    // parsed.
    return m_client->GetFileAndFolderDeltaListing(
        m_baseUrl, m_accessToken, m_lastUpdatedTime, m_endpointId, m_files, m_folders, m_quota,
        m_renewedToken, m_newLastUpdatedTime, m_httpStatus, m_minorCode, m_attempts);
}

// The item and the kind of deletion are fixed at construction, so a retry cannot turn a soft
// delete into a hard one.
DeleteServiceItemRequest::DeleteServiceItemRequest(std::u16string baseUrl,
                                                   std::u16string accessToken,
                                                   std::u16string endpointId, uint64_t itemId,
                                                   bool hardDelete, uint64_t* quota,
                                                   std::u16string* renewedToken,
                                                   int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_itemId(itemId),
      m_hardDelete(hardDelete),
      m_quota(quota) {}

int32_t DeleteServiceItemRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    return m_client->DeleteServiceItem(m_baseUrl, m_accessToken, m_endpointId, m_itemId,
                                       m_hardDelete, m_quota, m_renewedToken, m_httpStatus,
                                       m_minorCode, m_attempts);
}

// Has no parameter for a start date, so the request always asks for the full listing. The quota
// and the last-modified text are written to the caller's variables.
GetServiceItemListingRequest::GetServiceItemListingRequest(
    std::u16string baseUrl, std::u16string accessToken, std::u16string endpointId,
    ServiceItemList* files, ServiceItemList* folders, uint64_t* quota, std::u16string* lastModified,
    std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_files(files),
      m_folders(folders),
      m_quota(quota),
      m_lastModified(lastModified) {}

int32_t GetServiceItemListingRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The empty string is the start date, which makes the client leave start_date out of the
    // address. The renewed token comes before the last-modified text, the reverse of the
    // constructor's order.
    return m_client->GetServiceItemListing(m_baseUrl, m_accessToken, std::u16string(), m_endpointId,
                                           m_files, m_folders, m_quota, m_renewedToken,
                                           m_lastModified, m_httpStatus, m_minorCode, m_attempts);
}

// The parent is given by id and the new folder by name. The created item is returned through the
// caller's pointer, separate from what is sent.
CreateNewFolderRequest::CreateNewFolderRequest(std::u16string baseUrl, std::u16string accessToken,
                                               std::u16string endpointId, uint64_t parentId,
                                               std::u16string name,
                                               vxschema::kavora::ServiceItem* item,
                                               std::u16string* renewedToken, int32_t* httpStatus,
                                               int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_parentId(parentId),
      m_name(std::move(name)),
      m_item(item) {}

int32_t CreateNewFolderRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    return m_client->CreateNewFolder(m_baseUrl, m_accessToken, m_endpointId, m_parentId, m_name,
                                     m_item, m_renewedToken, m_httpStatus, m_minorCode, m_attempts);
}

// The item is copied, so the caller may change or drop its own while the request runs. The answer
// goes to another object, which keeps the item to send unchanged between attempts.
MoveServiceItemRequest::MoveServiceItemRequest(
    std::u16string baseUrl, std::u16string accessToken, std::u16string endpointId,
    vxschema::kavora::ServiceItem item, uint64_t targetId, vxschema::kavora::ServiceItem* answer,
    std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_item(std::move(item)),
      m_targetId(targetId),
      m_answer(answer) {}

int32_t MoveServiceItemRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The target goes by address and comes before the endpoint id, unlike in the calls that pass
    // the endpoint id right after the access token.
    return m_client->MoveServiceItem(m_baseUrl, m_accessToken, m_item, &m_targetId, m_endpointId,
                                     m_answer, m_renewedToken, m_httpStatus, m_minorCode,
                                     m_attempts);
}

// Copies the item and the new name for the same reason as a move: each attempt must send the
// original item and not one altered by an earlier answer.
RenameServiceItemRequest::RenameServiceItemRequest(
    std::u16string baseUrl, std::u16string accessToken, std::u16string endpointId,
    vxschema::kavora::ServiceItem item, std::u16string newName,
    vxschema::kavora::ServiceItem* answer, std::u16string* renewedToken, int32_t* httpStatus,
    int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_item(std::move(item)),
      m_newName(std::move(newName)),
      m_answer(answer) {}

int32_t RenameServiceItemRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The new name stands directly before the endpoint id and both are strings, so their order
    // needs care when the call is changed.
    return m_client->RenameServiceItem(m_baseUrl, m_accessToken, m_item, m_newName, m_endpointId,
                                       m_answer, m_renewedToken, m_httpStatus, m_minorCode,
                                       m_attempts);
}

// A folder id of 0 is valid and makes the client ask for the listing without an id. The two lists
// are appended to, so entries the caller left in them remain.
GetServiceItemInfoRequest::GetServiceItemInfoRequest(
    std::u16string baseUrl, std::u16string accessToken, std::u16string endpointId,
    uint64_t folderId, ServiceItemList* files, ServiceItemList* folders, bool recursive,
    std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_folderId(folderId),
      m_files(files),
      m_folders(folders),
      m_recursive(recursive) {}

int32_t GetServiceItemInfoRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // The recursive flag moves to the end of the call, after the minor code and before the
    // attempt. A bool and an integer convert into each other silently, so swapping these two would
    // not be an error.
    return m_client->GetServiceItemInfo(m_baseUrl, m_accessToken, m_endpointId, m_folderId, m_files,
                                        m_folders, m_renewedToken, m_httpStatus, m_minorCode,
                                        m_recursive, m_attempts);
}

// The whole address is given as the base URL. There is no token, endpoint id, renewed token or
// minor code, so those pointers are null in the base and Execute must not use them. The status
// pointer still matters, since without it ShouldRetry allows no second attempt.
GetOpenIdHandleRequest::GetOpenIdHandleRequest(std::u16string url, std::u16string* answer,
                                               int32_t* httpStatus)
    : PyrelRequest(std::move(url), u"", u"", nullptr, httpStatus, nullptr), m_answer(answer) {}

int32_t GetOpenIdHandleRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    return m_client->GetOpendIDHandle(m_baseUrl, m_answer, m_httpStatus);
}

// The start time is stored by value, so a retry asks for the same period as the first attempt.
GetNotificationRequest::GetNotificationRequest(std::u16string baseUrl, std::u16string accessToken,
                                               std::u16string endpointId, uint64_t startTime,
                                               vxschema::kavora::NotificationList* notifications,
                                               std::u16string* renewedToken, int32_t* httpStatus,
                                               int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_startTime(startTime),
      m_notifications(notifications) {}

int32_t GetNotificationRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    return m_client->GetNotification(m_baseUrl, m_accessToken, m_endpointId, m_startTime,
                                     m_notifications, m_renewedToken, m_httpStatus, m_minorCode,
                                     m_attempts);
}

// Needs just the item id beyond the base fields, and reports back through the token, status and
// minor code alone.
LeaveShareRequest::LeaveShareRequest(std::u16string baseUrl, std::u16string accessToken,
                                     std::u16string endpointId, uint64_t itemId,
                                     std::u16string* renewedToken, int32_t* httpStatus,
                                     int32_t* minorCode)
    : PyrelRequest(std::move(baseUrl), std::move(accessToken), std::move(endpointId), renewedToken,
                   httpStatus, minorCode),
      m_itemId(itemId) {}

int32_t LeaveShareRequest::Execute() {
    if (!m_client) {
        return kNoClient;
    }
    // Passes no attempt count, though the request still goes through the same retry loop when run
    // by ExecuteWithRetry.
    return m_client->LeaveShare(m_baseUrl, m_accessToken, m_endpointId, m_itemId, m_renewedToken,
                                m_httpStatus, m_minorCode);
}
