// One back-end operation with its arguments kept, run again while another
// attempt can help: rate limiting, server errors and transport trouble. What
// another attempt cannot change (a client error, a missing, locked or changed
// local file, a cancelled transfer, a bad argument) ends the run at once.
// After a 401 the caller renews the token, hands it over with SetAuthToken
// and runs the request once more.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files/FileIdentity.h"
#include "schema/client/Schemas.h"
#include "vxlib/Include/PyrelClient.h"

#pragma GCC visibility push(hidden)

// Turns a back-end call with many arguments into an object that can be executed again without its
// caller repeating them. Each subclass stores what its own operation needs and overrides Execute,
// while the base holds the parts they share, the attempt count and the pause. Texts, ids and
// messages to send are held by value; results go through raw pointers into the caller's storage,
// as do the service id lists and transfer counters that are read from it. That storage has to stay
// alive until the last run, including the one after a token renewal.
class PyrelRequest {
public:
    // Five attempts have four gaps between them, so at 1000 ms a gap a run that uses them all
    // waits 4 seconds on top of the calls themselves.
    static constexpr uint32_t kMaxAttempts = 5;
    static constexpr DWORD kRetryDelayMs = 1000;
    // The result of every execution when the process has no client.
    static constexpr int32_t kNoClient = 1;

    // The three texts are taken by value, so the caller's own strings may change or go away
    // afterwards. The three pointers are outputs and must stay valid for as long as the request
    // can run.
    PyrelRequest(std::u16string baseUrl, std::u16string accessToken, std::u16string endpointId,
                 std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    // Virtual so that a request deleted through a PyrelRequest pointer also releases the strings
    // and messages its subclass holds.
    virtual ~PyrelRequest();
    // A copy would write its results through the same output pointers as the first request.
    // Deleting the copy operations also leaves the class without a move, so a request stays where
    // it was built; hold it by pointer to pass it on.
    PyrelRequest(const PyrelRequest&) = delete;
    PyrelRequest& operator=(const PyrelRequest&) = delete;

    // The one client operation, with the kept arguments.
    virtual int32_t Execute() = 0;

    int32_t ExecuteWithRetry();
    // Judges without changing the request. It is given the result alone, so anything else it
    // weighs, such as the HTTP status, has to be reached through the members.
    bool ShouldRetry(int32_t result) const;
    // Replaces the access token and nothing else: the attempt count, the output pointers and the
    // other arguments stay as they were. The sign-in token that some subclasses keep is a separate
    // field, which this call does not reach.
    void SetAuthToken(const std::u16string& token) { m_accessToken = token; }

    uint32_t Attempts() const { return m_attempts; }
    // The pause between attempts; tests hand in their own.
    void SetSleeper(std::function<void(DWORD)> sleeper) { m_sleep = std::move(sleeper); }

protected:
    std::u16string m_baseUrl;
    // The token for the next execution, not necessarily the one given at construction, since
    // SetAuthToken may have replaced it.
    std::u16string m_accessToken;
    // Several subclasses take an endpoint GUID and declare no field for it; this is the one slot
    // the base offers for such an id.
    std::u16string m_endpointId;
    // Points to the caller's string. SetAuthToken copies its argument, so the string behind this
    // pointer can itself be handed to it.
    std::u16string* m_renewedToken;
    // One slot serves every attempt, so after a run it holds the status written last, not a
    // history of the attempts.
    int32_t* m_httpStatus;
    int32_t* m_minorCode;
    IPyrelClient* m_client = nullptr;
    uint32_t m_attempts = 0;

private:
    // Kept behind a std::function so that a test can record the waits instead of spending them. It
    // is private, so subclasses cannot pause on their own and waiting stays a matter of the base.
    std::function<void(DWORD)> m_sleep;
};

// Takes a sign-in token in place of an access token and has no answer object: the caller learns
// the outcome from the result code and the three shared outputs.
class BindRequest : public PyrelRequest {
public:
    // Five texts stand in a row here, and the compiler accepts them in any order, so a swapped
    // pair shows up only at run time. The same holds for LoginRequest and OrvesRequest.
    BindRequest(std::u16string baseUrl, std::u16string signInToken, std::u16string appId,
                std::u16string endpointName, std::u16string endpointGuid, uint64_t serviceId,
                std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    std::u16string m_signInToken, m_appId, m_endpointName;
    uint64_t m_serviceId;
};

class CreateKavoraServiceRequest : public PyrelRequest {
public:
    CreateKavoraServiceRequest(std::u16string baseUrl, std::u16string signInToken,
                               std::u16string endpointName, std::u16string endpointGuid,
                               vxschema::kavora::KavoraService* answer,
                               std::u16string* renewedToken, int32_t* httpStatus,
                               int32_t* minorCode);
    int32_t Execute() override;

private:
    std::u16string m_signInToken, m_endpointName;
    vxschema::kavora::KavoraService* m_answer;
};

// Carries both a sign-in token and an access token. A renewal through SetAuthToken changes the
// second and leaves the first as constructed.
class GetUserSelfRequest : public PyrelRequest {
public:
    GetUserSelfRequest(std::u16string baseUrl, std::u16string signInToken,
                       std::u16string accessToken, std::u16string endpointId,
                       const ServiceIdList* serviceIds, vxschema::kx::User* user,
                       std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    std::u16string m_signInToken;
    // The list is not copied. The caller must keep it alive until the last run, and a change made
    // to it between two attempts would be seen by the later one.
    const ServiceIdList* m_serviceIds;
    vxschema::kx::User* m_user;
};

class GetEndpointByGuidRequest : public PyrelRequest {
public:
    GetEndpointByGuidRequest(std::u16string baseUrl, std::u16string accessToken,
                             std::u16string guid, EndpointInfo* endpoint,
                             std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    EndpointInfo* m_endpoint;
};

class UpdateEndpointRequest : public PyrelRequest {
public:
    UpdateEndpointRequest(std::u16string baseUrl, std::u16string accessToken, std::u16string guid,
                          EndpointInfo toSend, EndpointInfo* toFill, std::u16string* renewedToken,
                          int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    // Held by value and apart from m_toFill, so a repeated attempt sends the same data even if the
    // caller passed one object for both and an earlier attempt has already written to it.
    EndpointInfo m_toSend;
    EndpointInfo* m_toFill;
};

// The base's arguments are all this operation needs, so it inherits the constructor. A parameter
// added to the base constructor therefore becomes part of this class's interface too.
class DeleteEndpointRequest : public PyrelRequest {
public:
    using PyrelRequest::PyrelRequest;
    int32_t Execute() override;
};

class DownloadFileRequest : public PyrelRequest {
public:
    // The target path comes before the endpoint id here, but after it in DownloadFilePatchRequest.
    // Both are texts, so a call copied from one class to the other compiles with the two
    // exchanged.
    DownloadFileRequest(HANDLE abortEvent, std::u16string baseUrl, std::u16string accessToken,
                        std::u16string targetPath, std::u16string endpointId, uint64_t itemId,
                        const CTransferCounters* counters, int32_t* revision,
                        std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;
    // The content hash of the last execution; E_OUTOFMEMORY when it cannot be
    // copied.
    HRESULT GetContentHash(std::u16string& hash) const;
    // 0 until an execution has set it, so it means something only after a run.
    uint64_t ByteCount() const { return m_byteCount; }
    // The identity of the file the last execution put in place; all 0 when
    // it put none.
    const FileIdentity& Placed() const { return m_placed; }

private:
    // The same event serves every attempt, so the handle has to stay valid for the whole run and
    // for a later one with a renewed token.
    HANDLE m_abortEvent;
    std::u16string m_targetPath;
    uint64_t m_itemId;
    const CTransferCounters* m_counters;
    int32_t* m_revision;
    std::u16string m_contentHash;
    uint64_t m_byteCount = 0;
    FileIdentity m_placed;
};

class DownloadFilePatchRequest : public PyrelRequest {
public:
    DownloadFilePatchRequest(HANDLE abortEvent, std::u16string baseUrl, std::u16string accessToken,
                             std::u16string endpointId, std::u16string targetPath,
                             std::u16string tempFolder, uint64_t itemId, uint64_t expectedWriteTime,
                             int32_t startRevision, const CTransferCounters* counters,
                             int32_t* revision, std::u16string* renewedToken, int32_t* httpStatus,
                             int32_t* minorCode);
    int32_t Execute() override;
    // The hash and identity of the file the last execution put in place,
    // hashed as it was written; empty and all 0 when it did not.
    const std::u16string& ContentHash() const { return m_contentHash; }
    // A reference into the request, as ContentHash is: copy the value if it is needed after
    // another execution or after the request is gone.
    const FileIdentity& Placed() const { return m_placed; }

private:
    HANDLE m_abortEvent;
    std::u16string m_targetPath, m_tempFolder;
    uint64_t m_itemId, m_expectedWriteTime;
    // The starting revision is kept by value and the resulting one goes through m_revision. A
    // repeated attempt thus starts from the same revision, whatever an earlier one has written to
    // the output.
    int32_t m_startRevision;
    const CTransferCounters* m_counters;
    int32_t* m_revision;
    std::u16string m_contentHash;
    FileIdentity m_placed;
};

// Takes the same sign-in arguments as BindRequest, but a list of service ids instead of a single
// one, and fills a user object for the caller.
class LoginRequest : public PyrelRequest {
public:
    LoginRequest(std::u16string baseUrl, std::u16string signInToken, std::u16string appId,
                 std::u16string endpointName, std::u16string endpointGuid,
                 const ServiceIdList* serviceIds, vxschema::kx::User* user,
                 std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    std::u16string m_signInToken, m_appId, m_endpointName;
    const ServiceIdList* m_serviceIds;
    vxschema::kx::User* m_user;
};

class OrvesRequest : public PyrelRequest {
public:
    OrvesRequest(std::u16string baseUrl, std::u16string signInToken, std::u16string appId,
                 std::u16string endpointName, std::u16string endpointGuid, vxschema::kx::Orve* orve,
                 std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    std::u16string m_signInToken, m_appId, m_endpointName;
    vxschema::kx::Orve* m_orve;
};

// Works with two base addresses: the base class holds the first and m_syncBaseUrl the second. They
// are neighbouring texts in the constructor, so their order needs care.
class UploadFileDeltaRequest : public PyrelRequest {
public:
    UploadFileDeltaRequest(HANDLE abortEvent, std::u16string baseUrl, std::u16string syncBaseUrl,
                           std::u16string accessToken, std::u16string endpointId,
                           std::u16string localPath, uint64_t itemId, int32_t startRevision,
                           const CTransferCounters* counters, vxschema::kavora::ServiceItem* item,
                           std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    HANDLE m_abortEvent;
    std::u16string m_syncBaseUrl, m_localPath;
    uint64_t m_itemId;
    int32_t m_startRevision;
    const CTransferCounters* m_counters;
    vxschema::kavora::ServiceItem* m_item;
};

class UploadFileRequest : public PyrelRequest {
public:
    // The folder is given both as an id and as a path. The endpoint id comes after the folder path
    // here, unlike in most of the other requests, where it follows the access token.
    UploadFileRequest(HANDLE abortEvent, std::u16string baseUrl, std::u16string accessToken,
                      std::u16string localPath, uint64_t folderId, std::u16string folderPath,
                      std::u16string endpointId, const CTransferCounters* counters,
                      vxschema::kavora::ServiceItem* item, uint64_t* quota,
                      std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    HANDLE m_abortEvent;
    std::u16string m_localPath, m_folderPath;
    uint64_t m_folderId;
    const CTransferCounters* m_counters;
    vxschema::kavora::ServiceItem* m_item;
    uint64_t* m_quota;
};

class GetDeltaListingRequest : public PyrelRequest {
public:
    GetDeltaListingRequest(std::u16string baseUrl, std::u16string accessToken,
                           std::u16string lastUpdatedTime, std::u16string endpointId,
                           ServiceItemList* files, ServiceItemList* folders, uint64_t* quota,
                           std::u16string* newLastUpdatedTime, std::u16string* renewedToken,
                           int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    // The time to list from is a copy, separate from the output for the new time. A failed attempt
    // therefore cannot move the starting point of the next one.
    std::u16string m_lastUpdatedTime;
    ServiceItemList* m_files;
    ServiceItemList* m_folders;
    uint64_t* m_quota;
    std::u16string* m_newLastUpdatedTime;
};

class DeleteServiceItemRequest : public PyrelRequest {
public:
    DeleteServiceItemRequest(std::u16string baseUrl, std::u16string accessToken,
                             std::u16string endpointId, uint64_t itemId, bool hardDelete,
                             uint64_t* quota, std::u16string* renewedToken, int32_t* httpStatus,
                             int32_t* minorCode);
    int32_t Execute() override;

private:
    uint64_t m_itemId;
    bool m_hardDelete;
    uint64_t* m_quota;
};

// The counterpart of GetDeltaListingRequest without a time to start from; it still hands back a
// time through m_lastModified.
class GetServiceItemListingRequest : public PyrelRequest {
public:
    GetServiceItemListingRequest(std::u16string baseUrl, std::u16string accessToken,
                                 std::u16string endpointId, ServiceItemList* files,
                                 ServiceItemList* folders, uint64_t* quota,
                                 std::u16string* lastModified, std::u16string* renewedToken,
                                 int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    ServiceItemList* m_files;
    ServiceItemList* m_folders;
    uint64_t* m_quota;
    std::u16string* m_lastModified;
};

class CreateNewFolderRequest : public PyrelRequest {
public:
    CreateNewFolderRequest(std::u16string baseUrl, std::u16string accessToken,
                           std::u16string endpointId, uint64_t parentId, std::u16string name,
                           vxschema::kavora::ServiceItem* item, std::u16string* renewedToken,
                           int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    uint64_t m_parentId;
    std::u16string m_name;
    vxschema::kavora::ServiceItem* m_item;
};

class MoveServiceItemRequest : public PyrelRequest {
public:
    MoveServiceItemRequest(std::u16string baseUrl, std::u16string accessToken,
                           std::u16string endpointId, vxschema::kavora::ServiceItem item,
                           uint64_t targetId, vxschema::kavora::ServiceItem* answer,
                           std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    // The whole item is held by value and the answer goes elsewhere, so the caller may pass the
    // same object for both and a repeated attempt still sends the original.
    // RenameServiceItemRequest does likewise.
    vxschema::kavora::ServiceItem m_item;
    uint64_t m_targetId;
    vxschema::kavora::ServiceItem* m_answer;
};

class RenameServiceItemRequest : public PyrelRequest {
public:
    RenameServiceItemRequest(std::u16string baseUrl, std::u16string accessToken,
                             std::u16string endpointId, vxschema::kavora::ServiceItem item,
                             std::u16string newName, vxschema::kavora::ServiceItem* answer,
                             std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    vxschema::kavora::ServiceItem m_item;
    std::u16string m_newName;
    vxschema::kavora::ServiceItem* m_answer;
};

class GetServiceItemInfoRequest : public PyrelRequest {
public:
    GetServiceItemInfoRequest(std::u16string baseUrl, std::u16string accessToken,
                              std::u16string endpointId, uint64_t folderId, ServiceItemList* files,
                              ServiceItemList* folders, bool recursive,
                              std::u16string* renewedToken, int32_t* httpStatus,
                              int32_t* minorCode);
    int32_t Execute() override;

private:
    uint64_t m_folderId;
    ServiceItemList* m_files;
    ServiceItemList* m_folders;
    bool m_recursive;
};

// The caller supplies neither tokens nor an endpoint, and gets back the answer and the HTTP status
// but no renewed token or minor code.
class GetOpenIdHandleRequest : public PyrelRequest {
public:
    GetOpenIdHandleRequest(std::u16string url, std::u16string* answer, int32_t* httpStatus);
    int32_t Execute() override;

private:
    std::u16string* m_answer;
};

class GetNotificationRequest : public PyrelRequest {
public:
    GetNotificationRequest(std::u16string baseUrl, std::u16string accessToken,
                           std::u16string endpointId, uint64_t startTime,
                           vxschema::kavora::NotificationList* notifications,
                           std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode);
    int32_t Execute() override;

private:
    // A number here, whereas GetDeltaListingRequest takes its starting time as text; the two
    // cannot be exchanged.
    uint64_t m_startTime;
    vxschema::kavora::NotificationList* m_notifications;
};

// Needs just the item id besides the shared arguments and, unlike DeleteServiceItemRequest,
// reports no quota.
class LeaveShareRequest : public PyrelRequest {
public:
    LeaveShareRequest(std::u16string baseUrl, std::u16string accessToken, std::u16string endpointId,
                      uint64_t itemId, std::u16string* renewedToken, int32_t* httpStatus,
                      int32_t* minorCode);
    int32_t Execute() override;

private:
    uint64_t m_itemId;
};

#pragma GCC visibility pop
