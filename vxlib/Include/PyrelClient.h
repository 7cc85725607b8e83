// The back-end client: the one object through which the service talks to the
// storage back end. Every operation is one HTTP exchange on the caller's
// thread; it returns 0 or a result code of its own (5000 to 6999) and reports
// the HTTP status (or a transport code), the back end's minor code and the
// renewed access token through its last out-parameters. Retrying is the
// request objects' affair, not the client's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxlib/Include/VorBase.h"

// Forward declarations are enough here because the interface takes these types only by pointer, by
// reference or inside a vector alias. Code that creates one or reads its fields has to include the
// real definition first.
class CTransferCounters;
// Declared with struct, not class, because MSVC encodes that keyword in mangled names. If it
// differs from the definition, functions that take a FileIdentity pointer can fail to link.
struct FileIdentity;
namespace google::protobuf {
// The common base of generated protobuf messages. It is needed only for the answer of
// CreateInvite, and declaring it here keeps the protobuf headers out of this one.
class MessageLite;
}
namespace com::vorlinde::kavora {
// ServiceItem is still incomplete when ServiceItemList names a vector of it. That is fine for the
// alias and for pointers to it, but code that creates, fills or destroys such a list needs the
// complete type.
class ServiceItem;
class KavoraService;
class NotificationList;
}  // namespace com::vorlinde::kavora
namespace com::vorlinde::kx {
// User is what login and GetUserSelf fill, and Orve is the answer of orves. Callers of those
// methods must include the generated message definitions.
class User;
class Orve;
}  // namespace com::vorlinde::kx

// The client object and its interface share one id.
inline constexpr CLSID CLSID_PyrelClient = MakeGuid("{A593ACC3-9E57-49F2-8983-ED48056033EA}");
// Copied from the class id instead of being spelled out again, so the two cannot drift apart.
// Changing the class id also changes the id under which callers ask for the interface.
inline constexpr IID IID_IPyrelClient = CLSID_PyrelClient;

using ServiceItemList = std::vector<com::vorlinde::kavora::ServiceItem>;
// The ids of the services to bind, as decimal text, in order.
using ServiceIdList = std::vector<std::u16string>;

// The caller's record of one endpoint (a machine bound to the account).
struct EndpointInfo {
    // The text key that GetEndpointByGuid, UpdateEndpoint and DeleteEndpoint take. It is separate
    // from the numeric id below.
    std::u16string guid;
    std::u16string name;
    // With the defaults of this flag and the next, an unfilled record reads as an endpoint that
    // exists and is online. Check the result code of the call before relying on either.
    bool deleted = false;
    bool online = true;
    // Both times start at 0, so a record that was never filled shows 0 here and not an arbitrary
    // value.
    uint64_t createdAt = 0;
    uint64_t updatedAt = 0;
    // A number, while the endpointId parameters of the interface are text, so the field cannot be
    // passed to them without a conversion.
    uint64_t id = 0;
};

// The caller's record of one external share (a public link to an item).
struct ExternalShareEntry {
    // Both counters are 32 bits wide and start at 0, unlike the 64-bit ids and expiry time below.
    uint32_t downloads = 0;
    uint32_t maxDownloads = 0;
    // Text, and not the key for later calls: GetExternalShareInfo and DeleteExternalShare take a
    // 64-bit shareId, which corresponds to the numeric id in the next field.
    std::u16string linkId;
    uint64_t id = 0;
    // The item that is shared, as opposed to the share itself. Both are plain 64-bit numbers, so
    // the compiler does not notice when one is used for the other.
    uint64_t serviceItemId = 0;
    uint64_t expiresAt = 0;
};

// The two values UpdatePyrelService hands back of the service.
struct ServiceRecord {
    // Both fields start at 0, so a zero maxSpace may only mean that the record was never filled.
    // The result code tells the two cases apart.
    uint64_t id = 0;
    uint64_t maxSpace = 0;
};

using StrIn = const std::u16string&;
using StrOut = std::u16string*;

// Base URL and tokens are passed in call by call, so the caller holds the session and must keep a
// renewed token for its next call. The order of the methods fixes the virtual table, so inserting
// or moving one breaks callers that are not rebuilt. Since std::u16string, vectors and messages
// cross the interface, both sides must also be built with the same compiler and library settings.
// StrIn is a reference and cannot be null; an absent text can only be passed as an empty string.
struct IPyrelClient : IVorBase {
    // The lifetime and owner methods return an HRESULT, but the back-end operations return plain
    // codes that must be compared with 0. SUCCEEDED tests only for a value of 0 or more, so a
    // failure such as 5001 would pass it as a success.
    virtual HRESULT Initialize(const WCHAR* userAgent, int32_t timeoutSeconds) = 0;
    virtual HRESULT Shutdown() = 0;

    // Works from the sign-in token, and names the endpoint by name and guid because no endpointId
    // is passed. It takes one service id, where login takes a list, and its only result besides
    // the status values is the renewed token.
    virtual int32_t bind(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                         StrIn endpointGuid, uint64_t serviceId, StrOut renewedToken,
                         int32_t* httpStatus, int32_t* minorCode) = 0;
    // Also starts from the sign-in token, but takes no appId, and it hands back the service as a
    // whole message.
    virtual int32_t CreateKavoraService(StrIn baseUrl, StrIn signInToken, StrIn endpointName,
                                        StrIn endpointGuid,
                                        com::vorlinde::kavora::KavoraService* answer,
                                        StrOut renewedToken, int32_t* httpStatus,
                                        int32_t* minorCode) = 0;
    // The one operation that takes both tokens. They sit side by side with the same type, so
    // exchanging them compiles without a warning.
    virtual int32_t GetUserSelf(StrIn baseUrl, StrIn signInToken, StrIn accessToken,
                                StrIn endpointId, const ServiceIdList* serviceIds,
                                com::vorlinde::kx::User* user, StrOut renewedToken,
                                int32_t* httpStatus, int32_t* minorCode) = 0;
    // maxSpace is passed by value and so is part of each call. The value the back end reports
    // comes back separately in service, and the two need not be assumed equal.
    virtual int32_t UpdatePyrelService(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                       uint64_t maxSpace, ServiceRecord* service,
                                       StrOut renewedToken, int32_t* httpStatus,
                                       int32_t* minorCode) = 0;
    virtual int32_t GetEndpoints(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                 std::vector<EndpointInfo>* endpoints, StrOut renewedToken,
                                 int32_t* httpStatus, int32_t* minorCode) = 0;
    // Looks the endpoint up by guid and needs no endpointId, so it can be used when the caller
    // knows only the guid.
    virtual int32_t GetEndpointByGuid(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                      EndpointInfo* endpoint, StrOut renewedToken,
                                      int32_t* httpStatus, int32_t* minorCode) = 0;
    // The caller supplies the guid and name. The endpoint's other values, such as its numeric id,
    // come back through the endpoint record.
    virtual int32_t CreateNewEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                      StrIn endpointName, EndpointInfo* endpoint,
                                      StrOut renewedToken, int32_t* httpStatus,
                                      int32_t* minorCode) = 0;
    // toSend is read only and toFill receives the answer, so the caller can keep its own record
    // until the call has returned 0. The guid is passed on its own although toSend has a guid
    // field too.
    virtual int32_t UpdateEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                   const EndpointInfo* toSend, EndpointInfo* toFill,
                                   StrOut renewedToken, int32_t* httpStatus,
                                   int32_t* minorCode) = 0;
    virtual int32_t DeleteEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                   StrOut renewedToken, int32_t* httpStatus,
                                   int32_t* minorCode) = 0;

    // The transfer holds the caller's thread until it ends, so a request to stop has to come from
    // another thread through abortEvent; that handle must stay open until the call returns. The
    // attempt number comes from the caller because retries are made outside the client.
    virtual int32_t DownloadFileToPath(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                       StrIn targetPath, StrIn endpointId, uint64_t itemId,
                                       const CTransferCounters* counters, int32_t* revision,
                                       StrOut renewedToken, StrOut contentHash, uint64_t* byteCount,
                                       FileIdentity* placed, int32_t* httpStatus,
                                       int32_t* minorCode, uint32_t attempt) = 0;
    // startRevision goes in as the revision the patch builds on, and revision comes back for the
    // result. Here endpointId stands before targetPath, the reverse of DownloadFileToPath; both
    // are StrIn, so arguments copied from one call to the other compile in the wrong order.
    virtual int32_t DownloadFilePatch(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                      StrIn endpointId, StrIn targetPath, StrIn tempFolder,
                                      uint64_t itemId, const uint64_t* expectedWriteTime,
                                      int32_t startRevision, const CTransferCounters* counters,
                                      int32_t* revision, StrOut renewedToken, StrOut contentHash,
                                      FileIdentity* placed, int32_t* httpStatus,
                                      int32_t* minorCode) = 0;

    // Takes the same sign-in and endpoint arguments as bind, but a list of service ids, and it
    // fills a User message as well as the renewed token.
    virtual int32_t login(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                          StrIn endpointGuid, const ServiceIdList* serviceIds,
                          com::vorlinde::kx::User* user, StrOut renewedToken, int32_t* httpStatus,
                          int32_t* minorCode) = 0;
    // The argument list of login without the service ids, with an Orve message as the answer.
    virtual int32_t orves(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                          StrIn endpointGuid, com::vorlinde::kx::Orve* orve, StrOut renewedToken,
                          int32_t* httpStatus, int32_t* minorCode) = 0;

    // The item to update is given by itemId, not by a parent folder as in UploadFile. There are no
    // transfer counters and no attempt number, so progress cannot be followed through this call.
    virtual int32_t UpdateFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn localPath,
                               const uint64_t* itemId, StrIn endpointId,
                               com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                               int32_t* httpStatus, int32_t* minorCode) = 0;
    // The second entry point of the same upload.
    virtual int32_t UpdateFileAgain(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken,
                                    StrIn localPath, const uint64_t* itemId, StrIn endpointId,
                                    com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                                    int32_t* httpStatus, int32_t* minorCode) = 0;
    // No out-parameter carries the signature itself; signaturePath is the only place named for it.
    // The path is an input, so the caller chooses the location.
    virtual int32_t GetFileSignature(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                     uint64_t itemId, StrIn signaturePath, StrOut renewedToken,
                                     int32_t* httpStatus, int32_t* minorCode) = 0;
    // Takes two base URLs in a row, both StrIn, so their order matters. As in DownloadFilePatch,
    // endpointId comes before the local path, while UploadFile has them the other way round.
    virtual int32_t UploadFileDelta(HANDLE abortEvent, StrIn baseUrl, StrIn syncBaseUrl,
                                    StrIn accessToken, StrIn endpointId, StrIn localPath,
                                    uint64_t itemId, int32_t startRevision,
                                    const CTransferCounters* counters,
                                    com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                                    int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) = 0;
    // The two UploadFile forms are told apart by their argument count, 14 here and 12 below. A
    // derived class that overrides only one of them hides the other from calls made through the
    // derived type.
    virtual int32_t UploadFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn localPath,
                               const uint64_t* folderId, StrIn folderPath, StrIn endpointId,
                               const CTransferCounters* counters,
                               com::vorlinde::kavora::ServiceItem* item, uint64_t* quota,
                               StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                               uint32_t attempt) = 0;
    // Without the parent folder path: an empty path and attempt 0.
    virtual int32_t UploadFile(HANDLE abortEvent, StrIn baseUrl, StrIn accessToken, StrIn localPath,
                               const uint64_t* folderId, StrIn endpointId,
                               const CTransferCounters* counters,
                               com::vorlinde::kavora::ServiceItem* item, uint64_t* quota,
                               StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode) = 0;

    // shareId is the numeric id of an ExternalShareEntry, not its linkId text.
    virtual int32_t GetExternalShareInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                         uint64_t shareId, ExternalShareEntry* entry,
                                         StrOut renewedToken, int32_t* httpStatus,
                                         int32_t* minorCode) = 0;
    virtual int32_t GetExternalShares(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                      std::vector<ExternalShareEntry>* shares, StrOut renewedToken,
                                      int32_t* httpStatus, int32_t* minorCode) = 0;
    // The new share is described in toSend and the answer goes to toFill. Take the id for a later
    // DeleteExternalShare from toFill, since toSend is const and is not updated.
    virtual int32_t CreateExternalShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                        const ExternalShareEntry* toSend,
                                        ExternalShareEntry* toFill, StrOut renewedToken,
                                        int32_t* httpStatus, int32_t* minorCode) = 0;
    virtual int32_t DeleteExternalShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                        uint64_t shareId, StrOut renewedToken, int32_t* httpStatus,
                                        int32_t* minorCode) = 0;

    // First step of a resumable upload: the uploadId obtained here is passed to the calls below.
    // After a break, GetResumableFileUploadStatus gives lastStoredByte, and the second
    // BeginResumableFileUpload continues from it. None of these calls takes an abort event,
    // counters or an attempt number.
    virtual int32_t GetResumableFileUploadId(StrIn baseUrl, StrIn accessToken, uint64_t parentId,
                                             StrIn localPath, StrIn endpointId, StrOut uploadId,
                                             StrOut renewedToken, int32_t* httpStatus,
                                             int32_t* minorCode) = 0;
    // The form for a fresh upload, with no start position. To continue one, use the overload with
    // lastStoredByte, because nothing in this one says what has already arrived.
    virtual int32_t BeginResumableFileUpload(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                             StrIn uploadId, StrIn endpointId,
                                             com::vorlinde::kavora::ServiceItem* item,
                                             StrOut renewedToken, int32_t* httpStatus,
                                             int32_t* minorCode) = 0;
    // lastStoredByte is meaningful only when the call returned 0. Passing on a value left over
    // from a failed call would resume the upload at the wrong place.
    virtual int32_t GetResumableFileUploadStatus(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                                 StrIn uploadId, StrIn endpointId,
                                                 uint64_t* lastStoredByte, StrOut renewedToken,
                                                 int32_t* httpStatus, int32_t* minorCode) = 0;
    // The rest of the file after the last byte the back end holds.
    virtual int32_t BeginResumableFileUpload(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                             StrIn uploadId, StrIn endpointId,
                                             uint64_t lastStoredByte,
                                             com::vorlinde::kavora::ServiceItem* item,
                                             StrOut renewedToken, int32_t* httpStatus,
                                             int32_t* minorCode) = 0;

    // Works as a cursor: newLastUpdatedTime is the lastUpdatedTime of the next call. Store it only
    // after both lists have been applied, otherwise an interruption in between makes the next
    // listing skip those changes. Both lists have the same type, so keep files before folders.
    virtual int32_t GetFileAndFolderDeltaListing(StrIn baseUrl, StrIn accessToken,
                                                 StrIn lastUpdatedTime, StrIn endpointId,
                                                 ServiceItemList* files, ServiceItemList* folders,
                                                 uint64_t* quota, StrOut renewedToken,
                                                 StrOut newLastUpdatedTime, int32_t* httpStatus,
                                                 int32_t* minorCode, uint32_t attempt) = 0;
    // Fills a single item. The overload further down takes two lists and treats its number as a
    // folder, so the out-parameters decide which of the two is called.
    virtual int32_t GetServiceItemInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                       uint64_t itemId, com::vorlinde::kavora::ServiceItem* item,
                                       StrOut renewedToken, int32_t* httpStatus,
                                       int32_t* minorCode) = 0;
    // hardDelete is explicit in this form, while the shorter overload fixes it to false. A caller
    // that needs a hard delete must therefore use this one and give an attempt number too.
    virtual int32_t DeleteServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                      uint64_t itemId, bool hardDelete, uint64_t* quota,
                                      StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                      uint32_t attempt) = 0;
    // Not a hard delete, attempt 0.
    virtual int32_t DeleteServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                      uint64_t itemId, uint64_t* quota, StrOut renewedToken,
                                      int32_t* httpStatus, int32_t* minorCode) = 0;
    // Each revision arrives as a ServiceItem of its own, in the same list type as the folder
    // listings.
    virtual int32_t GetServiceItemRevisions(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                            uint64_t itemId, ServiceItemList* revisions,
                                            StrOut renewedToken, int32_t* httpStatus,
                                            int32_t* minorCode) = 0;
    // revision is an unsigned 64-bit number here but a signed 32-bit one in the download and delta
    // calls. Converting -1 from there gives 18446744073709551615 here, so check the sign first.
    virtual int32_t RestoreServiceItemRevision(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                               uint64_t itemId, uint64_t revision,
                                               com::vorlinde::kavora::ServiceItem* item,
                                               StrOut renewedToken, int32_t* httpStatus,
                                               int32_t* minorCode) = 0;
    // Its parameter types match GetFileAndFolderDeltaListing one for one, so calling the wrong one
    // of the two compiles. startDate is text, as is the lastModified value that comes back.
    virtual int32_t GetServiceItemListing(StrIn baseUrl, StrIn accessToken, StrIn startDate,
                                          StrIn endpointId, ServiceItemList* files,
                                          ServiceItemList* folders, uint64_t* quota,
                                          StrOut renewedToken, StrOut lastModified,
                                          int32_t* httpStatus, int32_t* minorCode,
                                          uint32_t attempt) = 0;
    // Needs no item id, so it gives a caller that knows none yet a starting point.
    virtual int32_t GetRootServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                       com::vorlinde::kavora::ServiceItem* item,
                                       StrOut renewedToken, int32_t* httpStatus,
                                       int32_t* minorCode) = 0;
    // item is read only and the back end's version goes to answer. endpointId comes before item
    // here, but after it in MoveServiceItem and RenameServiceItem.
    virtual int32_t UpdateServiceItem(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                      const com::vorlinde::kavora::ServiceItem& item,
                                      com::vorlinde::kavora::ServiceItem* answer,
                                      StrOut renewedToken, int32_t* httpStatus,
                                      int32_t* minorCode) = 0;
    // The parent is given by id and the folder by its bare name, not by a path. Nested folders
    // therefore take one call per level, each using the id returned by the one before.
    virtual int32_t CreateNewFolder(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                    uint64_t parentId, StrIn folderName,
                                    com::vorlinde::kavora::ServiceItem* item, StrOut renewedToken,
                                    int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) = 0;
    // The item goes in as a whole message, and the target folder is given apart from it in
    // newParentId. The moved item comes back in answer; the const input keeps its old values.
    virtual int32_t MoveServiceItem(StrIn baseUrl, StrIn accessToken,
                                    const com::vorlinde::kavora::ServiceItem& item,
                                    const uint64_t* newParentId, StrIn endpointId,
                                    com::vorlinde::kavora::ServiceItem* answer, StrOut renewedToken,
                                    int32_t* httpStatus, int32_t* minorCode, uint32_t attempt) = 0;
    // newName and endpointId are neighbours of the same type, so exchanging them compiles and
    // would send the endpoint id as the name.
    virtual int32_t RenameServiceItem(StrIn baseUrl, StrIn accessToken,
                                      const com::vorlinde::kavora::ServiceItem& item, StrIn newName,
                                      StrIn endpointId, com::vorlinde::kavora::ServiceItem* answer,
                                      StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                      uint32_t attempt) = 0;
    // The listing below one folder (0: the root).
    virtual int32_t GetServiceItemInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                       uint64_t folderId, ServiceItemList* files,
                                       ServiceItemList* folders, StrOut renewedToken,
                                       int32_t* httpStatus, int32_t* minorCode, bool recursive,
                                       uint32_t attempt) = 0;
    // Has no out-parameters for the HTTP status, minor code or renewed token, so the result code
    // is all a caller learns about a failure. LookupFolderItem does report them.
    virtual int32_t LookupFileItem(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                   StrIn syncRoot, const com::vorlinde::kavora::ServiceItem& known,
                                   StrIn endpointId, com::vorlinde::kavora::ServiceItem* item) = 0;
    // Takes the same inputs as LookupFileItem, plus the usual status values and an attempt number
    // from the caller.
    virtual int32_t LookupFolderItem(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                     StrIn syncRoot,
                                     const com::vorlinde::kavora::ServiceItem& known,
                                     StrIn endpointId, com::vorlinde::kavora::ServiceItem* item,
                                     StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                     uint32_t attempt) = 0;

    // This and the next three methods work on path text and return a new string. They have no
    // result code, so a caller has only the returned text to judge by.
    virtual std::u16string GetItemName(StrIn path) = 0;
    virtual std::u16string GetParentPath(StrIn path) = 0;
    // path and root are both StrIn, so the compiler does not catch them being passed in the wrong
    // order.
    virtual std::u16string GetServerParentPath(StrIn path, StrIn root) = 0;
    // trailingSlash lets the caller choose the form of the result. Paths that are to be compared
    // should be made with the same setting, since the text differs by that slash.
    virtual std::u16string GetServerPath(StrIn path, StrIn root, bool trailingSlash) = 0;

    // Takes a complete upload URL and no token, and reports nothing but its result code.
    virtual int32_t UploadLogFile(StrIn uploadUrl, StrIn logPath) = 0;
    // Hands the answer back as text and reports the HTTP status, but neither a minor code nor a
    // renewed token.
    virtual int32_t GetOpendIDHandle(StrIn url, StrOut answer, int32_t* httpStatus) = 0;
    // startTime is a 64-bit number, unlike the text times of the listing calls, so their cursors
    // cannot be reused here.
    virtual int32_t GetNotification(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                    uint64_t startTime,
                                    com::vorlinde::kavora::NotificationList* notifications,
                                    StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                    uint32_t attempt) = 0;
    // answer is typed as the protobuf base class, so the compiler accepts a message of any kind.
    // The caller has to pass the type that fits this reply.
    virtual int32_t CreateInvite(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                 uint64_t serviceItemId, StrIn email,
                                 google::protobuf::MessageLite* answer, StrOut renewedToken,
                                 int32_t* httpStatus, int32_t* minorCode) = 0;
    // Takes the id of the shared item, not the shareId used by the external share calls.
    virtual int32_t LeaveShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                               uint64_t serviceItemId, StrOut renewedToken, int32_t* httpStatus,
                               int32_t* minorCode) = 0;

    // Returns a bare pointer with no result code beside it, so test it for null before use.
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    // Has the same signature as SetOwner, so the compiler cannot tell when one is called in place
    // of the other.
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};
