// The command thread: the pool's work item that carries out, one after the
// other, the queued commands of one per-path operation. Each command type has
// one handler; the handlers share the steps declared after them (service
// checks, completion, file identity, the retry wait, moves and copies the
// change handling must not report back, alignment with the server's answer,
// folder settings, follow-up changes and the back-end request pattern).
//
// Handlers answer small result codes (0 = success). Run clears the rest of an
// operation's queue on the codes listed in ClearsQueue, and always reports the
// operation back to the operations manager once it has taken it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/FileIdentity.h"
#include "schema/client/Schemas.h"
#include "service/core/CommandThreadPool.h"
#include "service/core/NumberedPath.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/FileFolderOperation.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Source/vxSynchronize.h"

class PyrelRequest;

#pragma GCC visibility push(hidden)

// Result codes of the handlers.
enum CommandResult : int32_t {
    CMDRES_OK = 0,
    CMDRES_FAILED = 2,               // this command failed, or it waits for another attempt
    CMDRES_CACHE_WRITE_FAILED = 3,   // the work was done but a cache write failed
    CMDRES_UPLOAD_RETRY = 4,         // the upload waits for another attempt
    CMDRES_UNKNOWN_TYPE = 5,         // a command type the thread does not know
    CMDRES_LOCAL_PATH_FAILED = 8,    // a target path could not be built
    CMDRES_LOCAL_DELETE_FAILED = 9,  // a local item could not be deleted (fully)
    CMDRES_LOCAL_OP_FAILED = 10,     // a local operation failed
    CMDRES_LOCAL_MOVE_FAILED = 12,   // a local move failed
    CMDRES_SERVER_MOVE_FAILED = 13,  // the back-end request failed
    CMDRES_NO_TOKEN = 14,            // the vault's access token cannot be read
    CMDRES_RENEW_FAILED = 15,        // 401, and the token could not be renewed
    CMDRES_SERVER_DELETE_FAILED = 105,
    CMDRES_CACHE_ROW_FAILED = 108,
    CMDRES_CACHE_DELETE_FAILED = 109,
    CMDRES_CACHE_UPDATE_FAILED = 110,
    CMDRES_SERVER_RENAME_FAILED = 111,
    CMDRES_CACHE_LOOKUP_FAILED = 112,
    CMDRES_CACHE_LOCAL_FAILED = 113,
    CMDRES_TRANSFER_FAILED = 114,  // the back-end request failed for good
    CMDRES_SHARE_FAILED = 115,
    CMDRES_INCLUDE_FAILED = 116,
    CMDRES_CONFLICT_UNKNOWN_TYPE = 117,
    CMDRES_CONFLICT_NOT_FOUND = 118,
    CMDRES_CONFLICT_RENAME_FAILED = 119,
    CMDRES_SCAN_FAILED = 120,
    CMDRES_GONE_OR_ABORTED = 121,  // gone on the server, aborted, or the vault may not sync now
    CMDRES_CHANGED_DURING_DOWNLOAD = 122,
    CMDRES_VAULT_STATE = 432,
    CMDRES_ACCOUNT_STATE = 434,
    CMDRES_FOLDER_ROW_FAILED = 501,
    CMDRES_NO_SERVICES = 2000,  // operations manager or cache missing
    // The command waits for work queued before it (the creation of its
    // parent or new parent): it stays, and its record goes back to the end of
    // the queue.
    CMDRES_RUN_LATER = 3000,
};

// The own-change kinds the thread registers before it changes the disk.
enum OwnChangeKind : int32_t {
    OWN_FOLDER_CREATED = 7,
    OWN_DELETED = 9,
    OWN_FILE_CHANGED = 11,
    OWN_FILE_CREATED = 12,
    OWN_FILE_MOVED = 13,
    OWN_FOLDER_MOVED = 14,
};

// MoveItem's flags.
inline constexpr DWORD kMoveReplaceExisting = 0x1;
inline constexpr DWORD kMoveWriteThrough = 0x8;

// The wait before a command is tried again.
inline constexpr DWORD kRetryWaitMs = 15000;

// What became of a back-end request after the request pattern.
enum class RequestEnd {
    Succeeded,      // result 0
    StatusHandled,  // the server status was dealt with at the vault or account level
    RenewFailed,    // 401, and the token could not be renewed (already traced and reported)
    Failed,         // any other failure; the handler decides
};

class CCommandThread : public CCommandPoolItem {
public:
    using ServiceItem = vxschema::kavora::ServiceItem;
    using StopEvent = std::shared_ptr<vxLib::CEvent>;

    CCommandThread(CFileFolderOperation* operation, StopEvent stopEvent);
    ~CCommandThread() override;
    CCommandThread(const CCommandThread&) = delete;
    CCommandThread& operator=(const CCommandThread&) = delete;

    // The work item's body: runs the queue, then reports the operation back.
    void Run(HANDLE poolStop) override;
    // Runs the handler of the first queued command and answers its result.
    int32_t Execute();

    bool IsSimpleTransfer() const override;
    static bool AreBothSimpleTransfers(const CCommandThread* a, const CCommandThread* b);

    // Run clears the rest of the queue after these results.
    static bool ClearsQueue(int32_t result);

    // Test seams, process-wide: how long the wait before another attempt lasts
    // (kRetryWaitMs unless set), and the pause between the attempts of one
    // back-end request (the request's own unless set).
    static void SetRetryWaitMs(DWORD waitMs);
    static void SetRequestSleeper(std::function<void(DWORD)> sleeper);

    CFileFolderOperation* GetOperation() const { return m_operation; }

    // Download commands (0, 1).
    int32_t DownloadFile(const CFileFolderCommand& command);
    // Upload commands (11, 12).
    int32_t UploadFile(const CFileFolderCommand& command);
    int32_t ReuploadAsNew();

    // Local item commands.
    int32_t ApplyLocalMove(const CFileFolderCommand& command);        // 2, 6
    int32_t DeleteLocalItem(const CFileFolderCommand& command);       // 3
    int32_t CreateLocalFolder(const CFileFolderCommand& command);     // 4
    int32_t ApplyLocalFolderMove(const CFileFolderCommand& command);  // 5, 15

    // Server item commands.
    int32_t CreateServerFolder(const CFileFolderCommand& command);  // 7
    int32_t MoveServerFile(const CFileFolderCommand& command);      // 8
    int32_t DeleteServerFile(const CFileFolderCommand& command);    // 9
    int32_t MoveServerFolder(const CFileFolderCommand& command);    // 10
    int32_t RenameServerFile(const CFileFolderCommand& command);    // 13
    int32_t RenameServerFolder(const CFileFolderCommand& command);  // 14
    int32_t DeleteServerFolder(const CFileFolderCommand& command);  // 16
    int32_t LeaveShare();
    // The operation's path is the sync folder, a backslash and its name.
    bool IsAtSyncRoot();

    // Selective sync and folder scans.
    int32_t IncludeFolder(const CFileFolderCommand& command);  // 17
    int32_t ExcludeFolder(const CFileFolderCommand& command);  // 18
    int32_t ScanFolder(const CFileFolderCommand& command);     // 19
    int32_t ReincludeFolder(const ServiceItem& folder);

    // Conflict resolution and re-queueing.
    int32_t ResolveNameConflict(int32_t type, std::u16string& oldPath);
    int32_t RenameToUniqueAndRequeue(int32_t type, std::u16string& oldPath);
    bool ListServerFolder(uint64_t parentFolderId, std::vector<ServiceItem>& files,
                          std::vector<ServiceItem>& folders);
    // The file of the server folder with the id; false when it is not there.
    bool FindServerItemById(uint64_t parentFolderId, uint64_t id, ServiceItem& item);
    bool FindServerItemAt(uint64_t parentFolderId, ServiceItem& item,
                          const std::u16string& localPath);
    // Whether the server's item holds the local file's content, and taking
    // it as the synced revision of the file.
    bool ServerHoldsLocalContent(const ServiceItem& item, const std::u16string& localPath);
    int32_t AdoptServerRevision(ServiceItem item);
    bool RebaseOnUnchangedRevision(const ServiceItem& current, int32_t& result);
    bool FindItemByLocalPath(const std::vector<ServiceItem>& items, const std::u16string& localPath,
                             ServiceItem& item);
    int32_t RequeueDownload(const ServiceItem& item, int32_t type);
    int32_t ReuploadFolderTree(const ServiceItem& folder, uint64_t localId);
    int32_t ReuploadFolderTreeOfItem();
    int32_t RestoreDeletedAncestor(CFileFolderOperation* row);
    int32_t RestoreAfterForbiddenMove();

    // Shared steps.
    bool HasServices() const;
    bool IsVaultSyncable();
    bool IsStopping();
    bool FinishCommand(bool force);
    // The identity of the file at the operation's path, read once, with a
    // few attempts while the file is busy; false when it could not be read.
    bool ReadFileIdentity(FileIdentity& identity);
    bool ReadFileIdentity(uint64_t& fileId, uint64_t& lastWriteTime);
    // Stores a file id and last-write time in the operation; a zero value is
    // traced instead.
    void StoreFileIdentity(uint64_t fileId, uint64_t lastWriteTime);
    // Waits before another attempt; the stop event ends the wait at once.
    int32_t WaitBeforeRetry(int32_t attempt);
    bool MoveItem(const std::u16string& oldPath, const std::u16string& newPath, DWORD flags,
                  bool folder);
    // Copies a file; an existing file at the target is never replaced.
    bool CopyItem(const std::u16string& source, const std::u16string& target);
    HRESULT RefreshLocalParentId();
    HRESULT RefreshIdsFromLocalRow(bool folder);
    // Aligns the local item with the server's answer item: 0 nothing to move,
    // 1 moved, 2 copied (new upload), 3 or 4 the move (and copy) failed, 5 an
    // exception. Another local item at the server's path is never replaced:
    // the move fails, and the item keeps its path and name (also in answer).
    int32_t ApplyServerItemPath(ServiceItem& answer, int32_t type);
    HRESULT ApplyFolderSettingsTree(CFileFolderOperation* operation, bool recursive);
    int32_t QueueUploadNew(const ServiceItem& item);
    int32_t QueueServerMoveRename(const ServiceItem& target, int32_t type);

    // The request pattern: the vault's token (false: traced), the request run
    // with its retries and, after a 401, with a renewed token once more; the
    // renewed token and the used quota stored after a success.
    bool ReadAccessToken(std::u16string& token);
    const std::u16string& BaseUrl() { return UrlSetting(u"PyrelURL", m_baseUrl); }
    const std::u16string& SyncUrl() { return UrlSetting(u"SyncServiceURL", m_syncUrl); }
    const std::u16string& MultiServiceUrl() {
        return UrlSetting(u"MultiServiceURL", m_multiServiceUrl);
    }
    const std::u16string& UrlSetting(const WCHAR* name, std::optional<std::u16string>& url);
    int32_t RunRequest(PyrelRequest& request, const int32_t& httpStatus, const int32_t& minorCode,
                       RequestEnd& end);
    void StoreRenewedToken(const std::u16string& token);
    // The used quota of the vault: written now, or held for the flush at
    // the end of a batch when the vault's last write was less than a second
    // ago.
    void StoreUsedQuota(uint64_t quota);
    static void FlushUsedQuotas();
    // An error occurrence of the runtime's reporter.
    void ReportOccurrence(HRESULT code, DWORD severity);

    // A change record of the operation's vault with the usual strings.
    CFileFolderInfo MakeChange(int32_t kind, const ServiceItem& item) const;
    // Hands the record to the operations manager: 0 when accepted, else 2 (traced).
    int32_t SubmitChange(const CFileFolderInfo& change);
    // The local path of a server item's path: below the sync folder, '/' made
    // '\', no trailing backslash. False for a path that would leave the sync
    // folder.
    bool LocalPathOf(const std::string& serverPath, std::u16string& localPath) const;
    // The operation's sync folder without its trailing backslash.
    std::u16string SyncFolder() const;

    // Paths set aside or kept instead of being replaced or deleted in this
    // run (reported to the event log as they happen); tests read them.
    const std::vector<std::u16string>& KeptPaths() const { return m_keptPaths; }

protected:
    // Keeps a local file that must not be lost under a free conflict-copy name
    // next to it; the new path, or empty when it could not be moved.
    std::u16string SetAsideConflictCopy(const std::u16string& path);
    // Whether the file's content differs from the hash the cache holds for it
    // (a file the cache holds no hash for counts as different).
    bool HasLocalEdits(const std::u16string& path, const std::u16string& cachedHash);

    CFileFolderOperation* m_operation = nullptr;
    std::u16string m_userSid;
    std::u16string m_accountId;
    std::u16string m_vaultId;
    // The back end's URLs, read when a command first needs one.
    std::optional<std::u16string> m_baseUrl;
    std::optional<std::u16string> m_syncUrl;
    std::optional<std::u16string> m_multiServiceUrl;
    // The vault's token as last read or stored by this command thread: an
    // answer renewing it to the same text is not written again.
    std::u16string m_knownToken;
    IFileFolderOperationsManager* m_manager = nullptr;
    IVorNodeBank* m_cache = nullptr;
    StopEvent m_stopEvent;
    std::vector<std::u16string> m_keptPaths;

private:
    HANDLE StopHandle() const;
    void ReportComplete(bool unsynced);
    bool ReadUnsynced();

    // Download steps.
    int32_t DownloadToCacheOnly();
    // A changed file listed below a folder that has moved here since: the
    // record takes the file's place from its rows; true when it moved.
    bool FollowFolderMovedHere(int32_t type, const std::u16string& path);
    // An item not at the record's path whose rows moved with a folder above
    // it (same name, another folder) and which lies there: the record takes
    // its place from the rows; true when it did.
    bool FollowItemMovedWithFolder(const std::u16string& path);
    // A new item listed below a folder that the server moved or renamed
    // afterwards (that change applied here first): path takes the folder's
    // place from its row; true when it did.
    bool FollowParentMovedHere(std::u16string& path);
    // The same for the folder of that server id.
    bool FollowParentMovedHere(uint64_t parentId, std::u16string& path);
    // A changed file's synced copy is no longer at its path.
    bool IsRemovedSinceSynced(int32_t type, const std::u16string& path);
    // A new file that came down already and is still here.
    bool IsHereAlready(int32_t type);
    bool RemoveGoneFile(const std::u16string& path, int32_t type);
    // After a changed file's download: a rename or move of the file made here
    // before it ran (the server still holds the file at serverPath) is sent.
    void SendMoveMadeBefore(const std::u16string& serverPath);
    // The record was taken to another place while its download wrote the
    // file at target, with a move there queued: the record goes back to
    // target, so that its rows describe the file and the move takes it on.
    void TakeBackWrittenPlace(const std::u16string& target);
    // target, hash and placed describe the file as the download wrote it.
    int32_t FinishDownload(int32_t type, bool patch, bool known, const std::u16string& target,
                           const std::u16string& hash, const FileIdentity& placed, int32_t revision,
                           const std::u16string& renewedToken);

    // Upload steps.
    int32_t UploadAlreadyOnServer(const CFileFolderOperation& synced);
    // The rows a changed file's delta is made against: those of the record's
    // local id, else those at its path, whose ids the record takes; a file
    // with no local row gets one, as the change's acceptance writes it.
    // serverRow is left without a path when the server row is missing too;
    // serverAtPath tells that it is the row at the path (another id).
    // False when the local row could not be written; gone when there is no
    // local row, no server item and no file at the path either (nothing is
    // written then).
    bool ReadDeltaRows(const std::u16string& path, CFileFolderOperation* serverByPath,
                       CFileFolderOperation* localRow, CFileFolderOperation* serverRow,
                       bool& serverAtPath, bool& gone);

    // The declarations of the local, server, conflict and selective-sync
    // handlers' own private steps follow here.
    // --- begin: handlers' private steps ---
    // What a handler does after it has taken its command off.
    enum class AfterPop { None, RestoreAncestor, ResolveConflict };

    // Local item steps.
    // The operation's file id from the disk (a zero id is traced, not stored).
    void StoreFileIdentity();
    // The target's parent folder and name: the new local path.
    bool BuildTargetPath(std::u16string& newPath);
    bool FindServerFolderRow(uint64_t serverId, CFileFolderOperation* row);
    // The hash the cache last synced for a file path (server row first).
    std::u16string CachedHashOf(const std::u16string& path);
    // What became of a local file the server no longer has at its place.
    enum class FileFate { Deleted, Kept, Stays };
    // Deletes the file when its content is the one the cache last synced
    // (Deleted); content the server has not seen is set aside as a conflict
    // copy (Kept, keptPath); a file that cannot be read, moved or deleted is
    // left as it is (Stays).
    FileFate DiscardLocalFile(const std::u16string& path, const std::u16string& cachedHash,
                              std::u16string& keptPath);
    // An item for a file new to the server.
    static ServiceItem NewFileItem(const std::u16string& path);
    int32_t QueueKeptFile(const std::u16string& path);
    using PathHashes = std::map<std::u16string, std::u16string>;
    // The hashes the cache last synced for the files under a folder (server
    // rows before local ones).
    PathHashes ReadTreeHashes(const std::u16string& folder);
    // Deletes a folder tree file by file: files with changes the server has
    // not seen (by hashes) are kept as conflict copies (kept), and what cannot
    // be read or deleted stays (failures, folders with a final backslash).
    void DeleteLocalTree(const std::u16string& folder, const PathHashes& hashes,
                         std::vector<std::u16string>& failures, std::vector<std::u16string>& kept);
    // Queues the folders that stay for kept files and the files' uploads.
    int32_t RequeueKeptItems(const std::u16string& folder, const std::vector<std::u16string>& kept);
    int32_t MoveLocalFile(const CFileFolderCommand& command, ServiceItem& lockedOriginal,
                          bool& uploadOriginal);
    int32_t MoveFileIntoPlace(const std::u16string& oldPath, const std::u16string& newPath,
                              ServiceItem& lockedOriginal, bool& uploadOriginal);
    // Whether the file at path left a folder that is still on the disk: its
    // local row still stands there with the identity of the file that was
    // there (a file never brought down has none).
    bool LeftItsFolderHere(const std::u16string& path);
    int32_t DeleteOneLocalFile();
    int32_t DeleteLocalFolder();
    bool FollowPlaceholderToItem();
    int32_t CreateLocalFolderSteps();
    // Makes the folder at path; one already there counts as made.
    int32_t MakeLocalFolder(const std::u16string& path);
    // Makes the folder and each missing folder above it, below the sync
    // folder, as the service's own changes.
    void MakeMissingFolders(const std::u16string& folder);
    HRESULT WriteServerFolderRow();
    int32_t MoveLocalFolder(int32_t type);
    // Whether items at path are kept on the disk: the nearest folder above
    // it that the cache knows decides.
    bool IsPlaceIncluded(const std::u16string& path);

    // The frame every handler shares: the trace, the services check, the
    // body guarded against exceptions and the one pop of the command; with
    // handBack a body's 14, 15 or 3000 leaves the command queued for Run.
    int32_t RunHandler(const char16_t* name, int32_t failure, bool handBack,
                       const std::function<int32_t()>& body);

    // Server item steps.
    int32_t CreateServerFolderSteps(CFileFolderOperation* parent, AfterPop& next);
    int32_t MoveServerItem(bool folder);
    int32_t MoveServerItemSteps(bool folder, bool& forbidden);
    // Whether a folder other than the vault's root has no server id yet.
    bool NotOnServerYet(CFileFolderOperation* folder, const std::u16string& path);
    // Whether the move's new parent is a folder made here whose creation is
    // still to run: a move sent now would name the root as its parent.
    bool NewParentNotUpYet();
    // Whether the folder's own record is pending (its creation still to run).
    bool CreationPending(const std::u16string& folderPath);
    // Whether a move or rename of the folder or of one above it is pending:
    // the rows below may lie at its old place until it has run.
    bool FolderMovePendingAt(const std::u16string& folderPath);
    int32_t FinishFolderMove(const std::u16string& oldPath, bool bound);
    // Where the folder's rows lie: at its server row's path, which a rename
    // of a folder above, reported meanwhile, leaves behind the record's path
    // until that rename runs; the record's path when there is no server row.
    std::u16string FolderRowsPath(const std::u16string& recordPath);
    // A move reported with no row at its destination finds the destination's
    // row now and takes its server id into the target: CMDRES_OK, or
    // CMDRES_RUN_LATER while the destination is still to come, or a failure.
    int32_t FindMoveDestination(ServiceItem& target, const std::u16string& targetPath);
    // The move's parent on the server, in the target and in the record's.
    void TakeMoveParent(ServiceItem& target, uint64_t serverParentId);
    // The answer of a file's move or rename as its rows keep it; true when
    // the server's content is not the local one.
    bool KeepLocalFileFields(ServiceItem& answer);
    // Queues the download of the server's content of the item at its path.
    int32_t FetchServerChange(const ServiceItem& served);
    int32_t RenameServerItem(bool folder);
    int32_t RenameServerItemSteps(bool folder);
    // A file moved or renamed here that the server no longer has.
    int32_t UploadGoneFileAnew();
    static bool IsSharedRow(CFileFolderOperation* row);
    int32_t DeleteServerFileSteps();
    int32_t DeleteServerFolderSteps();
    int32_t RunServerDelete(const std::u16string& token, bool folder);

    // Conflict steps.
    PathUse ProbeNumberedPath(const std::u16string& candidate, bool folder);
    // --- end: handlers' private steps ---
};

#pragma GCC visibility pop
