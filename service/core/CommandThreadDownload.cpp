// Download commands: a new or changed server file brought to the disk, whole
// or as a patch. The back-end client writes the new content beside the target
// and puts it in place in one rename only once it is complete and verified,
// so a failed transfer leaves the local file as it was. A local file whose
// content the cache does not know as synced is never replaced or deleted: it
// is kept as a conflict copy and uploaded as a file of its own.
#include <memory>

#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/HttpRequest.h"
#include "service/backend/PyrelClient.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"
#include "service/core/ServerStatus.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/UniquePath.h"

using namespace commandthread;

namespace {

// The item is gone on the server (or may not be read there any more).
bool IsGoneStatus(int32_t status) {
    switch (status) {
        case 403:
        case 404:
        case 410:
        case 430:
        case 433:
        case kResultFileNotFound:
            return true;
        default:
            return false;
    }
}

constexpr int32_t kHttpNotModified = 304;
constexpr int32_t kDownloadAborted = 5104;
constexpr int32_t kDownloadUnusable = 5105;

}  // namespace

int32_t CCommandThread::DownloadFile(const CFileFolderCommand& command) {
    bool leaveQueued = false;
    bool popped = false;
    const int32_t type = command.GetType();
    const int32_t result = Guarded(__LINE__, int32_t(CMDRES_FAILED), [&]() -> int32_t {
        TraceInfo(kTrace, u"Download (%d) of %s", type, m_operation->GetPath());
        if (!HasServices()) {
            TraceError(kTrace, u"No services for the download of %s", m_operation->GetPath());
            return CMDRES_NO_SERVICES;
        }
        if (!IsVaultSyncable()) {
            // Stopped with its vault: the operations manager drops the
            // command, or runs it again once the vault is active again (a
            // full scan stops the vault's threads and goes on).
            leaveQueued = IsStopping();
            return leaveQueued ? CMDRES_FAILED : CMDRES_GONE_OR_ABORTED;
        }
        // The path, also of a new item whose placeholder path carries a unique suffix.
        std::u16string parent, name;
        const std::u16string placeholder = m_operation->GetPath();
        if (FAILED(GetParentOfUniquePath(placeholder, parent)) ||
            FAILED(GetNameOfUniquePath(placeholder, name))) {
            TraceError(kTrace, u"No path from %s", placeholder);
            return CMDRES_FAILED;
        }
        std::u16string path = parent + u"\\" + name;
        if (FollowFolderMovedHere(type, path)) {
            path = m_operation->GetPath();
            name = LastPathComponent(path);
            parent = path.substr(0, path.size() - name.size() - 1);
        } else if ((type == CMD_DOWNLOAD_NEW_FILE ||
                    (type == CMD_DOWNLOAD_CHANGED_FILE && m_operation->GetParameter() != 2)) &&
                   FollowParentMovedHere(path)) {
            parent = path.substr(0, path.size() - name.size() - 1);
        }
        m_operation->SetPath(path);
        if (!m_operation->IsIncluded()) {
            // Excluded from this computer: only the cache learns of the file,
            // which has no local row to update.
            LogEventInformation(u"Processing new file %s", path);
            return SUCCEEDED(m_cache->AddServerFile(m_operation, false))
                       ? CMDRES_OK
                       : CMDRES_CACHE_WRITE_FAILED;
        }
        if (IsRemovedSinceSynced(type, path)) {
            LogEventInformation(u"Not downloaded: %s was removed here since it was synced", path);
            return CMDRES_OK;
        }
        // The record's own row, still at its placeholder path, goes; a row at
        // the file's path may be a copy that came down before.
        const auto dropOwnRow = [&] {
            m_operation->SetPath(placeholder);
            const HRESULT deleted = m_cache->DeleteFile(m_operation, false);
            m_operation->SetPath(path);
            return deleted;
        };
        if (IsHereAlready(type)) {
            // Listed again while the copy here was out of sight: the copy
            // keeps its rows, and the placeholder row must not stand beside it.
            if (placeholder != path && FAILED(dropOwnRow())) {
                TraceWarning(kTrace, u"Placeholder row %s not deleted", placeholder);
            }
            return CMDRES_OK;
        }
        if (GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES) {
            TraceWarning(kTrace, u"Folder of %s is missing", path);
            if (FAILED(dropOwnRow())) {
                ReportOccurrence(HRESULT(0x80070003), 2);
                return CMDRES_CACHE_DELETE_FAILED;
            }
            return CMDRES_FAILED;
        }
        // A new file listed under its folder's old place had its row written
        // there; a deletion of the folder it was listed in, carried out after
        // the folder's move, took that row along. The file still comes down,
        // with its row written here now.
        bool ownRow = true;
        if (type == CMD_DOWNLOAD_NEW_FILE && m_operation->GetLocalId() != 0 &&
            SUCCEEDED(m_cache->FileExists(m_operation, false, false, ownRow)) && !ownRow) {
            TraceWarning(kTrace, u"No local row of %s: it is written now", path);
            if (FAILED(m_cache->AddLocalFile(m_operation, false))) {
                TraceError(kTrace, u"Local row of %s not written", name);
                return CMDRES_CACHE_LOCAL_FAILED;
            }
        } else if (FAILED(m_cache->UpdateLocalFile(m_operation, false, false))) {
            TraceError(kTrace, u"Local row of %s not updated", name);
            return CMDRES_CACHE_LOCAL_FAILED;
        }
        LogEventInformation(u"Processing new file %s", path);
        std::u16string accessToken;
        if (!ReadAccessToken(accessToken)) {
            popped = true;  // left queued: Run clears the queue
            return CMDRES_NO_TOKEN;
        }

        RowHolder serverRow;
        const uint64_t serverId = m_operation->GetServerId();
        if (FAILED(m_cache->GetFileByServerId(serverId, m_vaultId, m_userSid, serverRow.row,
                                              true))) {
            TraceError(kTrace, u"Server row of %llu unread", serverId);
            return CMDRES_FAILED;
        }
        bool known = serverRow.row->HasServerPath();
        const std::u16string serverPath = known ? serverRow.row->GetPath() : u"";
        // The server row describes the item as last synced: a local file with
        // its content holds nothing that a download could lose.
        const std::u16string syncedHash = known ? serverRow.row->GetHash() : u"";

        const int32_t itemKind = m_operation->GetParameter();
        bool patch = type == CMD_DOWNLOAD_CHANGED_FILE && serverRow.row->GetRevision() != 0 &&
                     itemKind != 2;
        if (itemKind == 2) {
            // The file still lies where the server row says; it moves to the
            // target path (the operation's own path when no target item came).
            const std::u16string oldPath = serverRow.row->GetPath();
            const bool hasTarget = !m_operation->GetUpdatedPath().empty();
            const std::u16string target = hasTarget ? m_operation->GetUpdatedPath() : path;
            if (known && !EqualsNoCase(oldPath, target) &&
                MoveItem(oldPath, target, kMoveWriteThrough, false)) {
                if (SUCCEEDED(m_cache->DeleteFile(m_operation, true))) {
                    known = false;
                }
                if (hasTarget) {
                    m_operation->SetServiceItem(m_operation->GetUpdatedServiceItem());
                }
                if (FAILED(m_cache->UpdateLocalFile(m_operation, false, false))) {
                    TraceWarning(kTrace, u"Local row of %s not updated", target);
                }
            }
        }
        const std::u16string target = m_operation->GetPath();
        // A local file that is not the synced one is kept before anything
        // replaces it; the patch then has no base, and the file comes whole.
        if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            const std::u16string serverHash = m_operation->GetHash();
            const bool editedHere = HasLocalEdits(target, syncedHash);
            // A new revision of the synced content (another device saved the
            // same bytes) brings nothing: the edit here is the newer content,
            // no second version to set aside, and it goes up as the file's
            // change from the server's revision. So does the revision the rows
            // hold already (a change listed twice, its first download having
            // found the edit): set aside, the edit lost its place to the
            // content it was made over.
            if (type == CMD_DOWNLOAD_CHANGED_FILE && itemKind != 2 && known &&
                m_operation->GetRevision() >= serverRow.row->GetRevision() && !serverHash.empty() &&
                HashStringsEqual(serverHash, syncedHash) && editedHere) {
                LogEventInformation(u"Not downloaded: %s holds an edit of the server's content",
                                    target);
                // The rows take the server's revision of the synced content;
                // the local row keeps no write time of the edit, which must
                // not read as synced.
                FileIdentity here;
                ReadFileIdentity(here);
                StoreFileIdentity(here.inode, 0);
                m_operation->SetHash(syncedHash);
                FinishCommand(false);
                if (FAILED(m_cache->UpdateLocalFile(m_operation, false, false)) ||
                    FAILED(m_cache->UpdateServerFile(m_operation, false, false))) {
                    TraceError(kTrace, u"Rows of %s not updated", target);
                    return CMDRES_CACHE_WRITE_FAILED;
                }
                return CMDRES_OK;
            }
            if (editedHere && (serverHash.empty() || HasLocalEdits(target, serverHash))) {
                const std::u16string copy = SetAsideConflictCopy(target);
                if (copy.empty()) {
                    TraceError(kTrace, u"Local changes of %s could not be kept; not downloaded",
                               target);
                    return CMDRES_FAILED;
                }
                ServiceItem copyItem;
                copyItem.set_type(vxschema::kavora::FILE);
                copyItem.set_path(WideToUtf8(copy));
                copyItem.set_name(WideToUtf8(LastPathComponent(copy)));
                QueueUploadNew(copyItem);
                patch = false;
            }
        }

        int32_t revision = 0;
        std::u16string renewedToken, contentHash;
        int32_t status = 0, minorCode = 0;
        const CTransferCounters counters(m_userSid.c_str(), m_accountId.c_str(), m_vaultId.c_str());
        std::unique_ptr<PyrelRequest> request;
        DownloadFileRequest* whole = nullptr;
        DownloadFilePatchRequest* patched = nullptr;
        if (patch) {
            const std::u16string patchFolder = SyncFolder() + u"\\.kx.cache";
            LogEventInformation(u"Start downloading file patch: %s", target);
            // The file is the synced one (checked above); a change of it
            // while the patch comes keeps the patch from being applied.
            uint64_t fileId = 0, writeTime = 0;
            ReadFileIdentity(fileId, writeTime);
            auto patchRequest = std::make_unique<DownloadFilePatchRequest>(
                StopHandle(), SyncUrl(), accessToken, m_operation->GetItemText1(), target,
                patchFolder, serverId, writeTime, int32_t(serverRow.row->GetRevision()), &counters,
                &revision, &renewedToken, &status, &minorCode);
            patched = patchRequest.get();
            request = std::move(patchRequest);
        } else {
            LogEventInformation(u"Start downloading file: %s", target);
            auto wholeRequest = std::make_unique<DownloadFileRequest>(
                StopHandle(), BaseUrl(), accessToken, target, m_operation->GetItemText1(),
                serverId, &counters, &revision, &renewedToken, &status, &minorCode);
            whole = wholeRequest.get();
            request = std::move(wholeRequest);
        }
        RequestEnd end = RequestEnd::Failed;
        int32_t r = RunRequest(*request, status, minorCode, end);
        LogEventInformation(patch ? u"Finished downloading file patch: %s, HTTP response: %d"
                                  : u"Finished downloading file: %s, HTTP response: %d",
                            target, status);
        if (whole && FAILED(whole->GetContentHash(contentHash))) {
            TraceWarning(kTrace, u"No content hash of %s", target);
        }
        if (patched) {
            contentHash = patched->ContentHash();
            // At the revision the rows hold already: nothing came, and the
            // synced content is still the server's. The disk is not read for
            // it: the file may have moved away or been edited meanwhile, and
            // its hash would stand in the rows as the synced content's.
            if (status == kHttpNotModified && patched->Placed().inode == 0) {
                contentHash = syncedHash;
            }
        }
        if (end == RequestEnd::RenewFailed) {
            popped = true;  // left queued: Run clears the queue
            return CMDRES_RENEW_FAILED;
        }
        if (r != 0) {
            TraceWarning(kTrace, u"Download of %s: %d, status %d", name, r, status);
            if (type == CMD_DOWNLOAD_NEW_FILE && r == kDownloadUnusable) {
                std::u16string env;
                if (FAILED(CSettingsAccess().GetString(kUrlsKey, u"EnvParam", env))) {
                    env = u"na";
                }
                CStatReporterHelper::ReportSyncItemStat(
                    serverId, whole ? whole->ByteCount() : 0, contentHash.c_str(), env.c_str());
            }
            const bool aborted = status == HTTP_CANCELLED || r == kDownloadAborted;
            if (aborted) {
                // Nothing reached the disk, and the rows still describe the
                // synced file: the server row keeps its revision, the local
                // row the one still to come down. The command stays for the
                // operations manager, as at the start above.
                leaveQueued = true;
                return CMDRES_FAILED;
            }
            if (IsGoneStatus(status) || r == kResultFileNotFound) {
                return RemoveGoneFile(target, type) ? CMDRES_GONE_OR_ABORTED
                                                    : CMDRES_CACHE_DELETE_FAILED;
            }
            if (status == kResultFileInUse || r == kResultFileInUse || r == 6035) {
                return CMDRES_FAILED;
            }
            if (status == kResultLocalFileChanged) {
                return CMDRES_CHANGED_DURING_DOWNLOAD;
            }
            if (end == RequestEnd::StatusHandled) {
                return r;
            }
            int32_t attempt = 0;
            if (m_operation->GetCommandProgress(attempt)) {
                WaitBeforeRetry(attempt);
                leaveQueued = true;
                return CMDRES_FAILED;
            }
            return CMDRES_TRANSFER_FAILED;
        }
        const int32_t finished = FinishDownload(type, patch, known, target, contentHash,
                                                whole     ? whole->Placed()
                                                : patched ? patched->Placed()
                                                          : FileIdentity(),
                                                revision, renewedToken);
        if (finished == CMDRES_OK && type == CMD_DOWNLOAD_CHANGED_FILE && itemKind != 2) {
            SendMoveMadeBefore(serverPath);
        }
        return finished;
    });
    if (!leaveQueued && !popped) {
        m_operation->PopCommand();
    }
    TraceInfo(kTrace, u"Download of %s ends with %d", m_operation->GetPath(), result);
    return result;
}

bool CCommandThread::IsHereAlready(int32_t type) {
    // A second pass (a scan with an older view of the disk) may bring a new
    // file that came down already: the file here is that item, at that
    // revision or a newer one, and an edit of it since goes up on its own.
    // Fetched again, it would set the edit aside as a conflict. A file gone
    // from the disk since comes down again.
    if (type != CMD_DOWNLOAD_NEW_FILE || m_operation->GetParameter() == 2) {
        return false;
    }
    std::u16string herePath;
    if (!IsNewFileHereAlready(m_cache, m_operation->GetServerId(), m_operation->GetRevision(),
                              m_vaultId, m_userSid, herePath)) {
        return false;
    }
    LogEventInformation(u"Not downloaded: %s came down already", herePath);
    return true;
}

bool CCommandThread::FollowFolderMovedHere(int32_t type, const std::u16string& path) {
    // A change listed before a folder above the file moved (the server's
    // move, applied here before this download) names the file where it was:
    // the rows moved with the folder, and the file is fetched where they say
    // it lies now. Only the folders above count: a rename of the file itself
    // here settles the item as it goes up.
    if (type != CMD_DOWNLOAD_CHANGED_FILE || m_operation->GetParameter() == 2) {
        return false;
    }
    return FollowItemMovedWithFolder(path);
}

bool CCommandThread::FollowItemMovedWithFolder(const std::u16string& path) {
    // Without a path of its own the item has no place to follow: its folder's
    // row would name the folder itself, and the command would act on it.
    if (path.empty() || FileExists(path)) {
        return false;
    }
    RowHolder row;
    const uint64_t serverId = m_operation->GetServerId();
    const HRESULT found =
        m_operation->IsFolder()
            ? m_cache->GetFolderByServerId(serverId, m_vaultId, m_userSid, row.row, false)
            : m_cache->GetFileByServerId(serverId, m_vaultId, m_userSid, row.row, false);
    std::u16string now;
    if (SUCCEEDED(found) && row.row->HasServerPath()) {
        now = row.row->GetPath();
    }
    // The item's own row may still name the old place (a change's row write
    // came after the folder's move); the folder's row does not. A move's
    // record names the server's new parent already: then the folder the
    // row lies in tells.
    const uint64_t rowFolder =
        SUCCEEDED(found) && row.row->HasServerPath() ? row.row->GetLocalParentId() : 0;
    const auto inRowsFolder = [&] {
        RowHolder folder;
        if (rowFolder == 0 ||
            FAILED(m_cache->GetFolderById(rowFolder, m_vaultId, m_userSid, folder.row, false)) ||
            !folder.row->HasServerPath()) {
            return false;
        }
        now = folder.row->GetPath() + u"\\" + LastPathComponent(path);
        return !EqualsNoCase(now, path) && FileExists(now);
    };
    if (!MovedWithItsFolder(path, now)) {
        now = path;
        if ((!FollowParentMovedHere(m_operation->GetServerParentId(), now) || !FileExists(now)) &&
            !inRowsFolder()) {
            return false;
        }
    }
    TraceInfo(kTrace, u"%s moved here with its folder: taken as %s", path, now);
    m_operation->SetPath(now);
    return true;
}

bool CCommandThread::FollowParentMovedHere(std::u16string& path) {
    return FollowParentMovedHere(m_operation->GetServiceItem().parent_serviceitem_id(), path);
}

bool CCommandThread::FollowParentMovedHere(uint64_t parentId, std::u16string& path) {
    // One listing brings an item made or changed in a folder and, after it,
    // the folder's move: the item is listed under the folder's old place,
    // which is gone here once the move was applied. The folder's row knows
    // its place now (the file's row may not: the change's row write can
    // come after the move's).
    const std::u16string name = LastPathComponent(path);
    if (parentId == 0 || name.size() >= path.size()) {
        return false;
    }
    const std::u16string parent = path.substr(0, path.size() - name.size() - 1);
    if (GetFileAttributesW(parent.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    RowHolder row;
    if (FAILED(m_cache->GetFolderByServerId(parentId, m_vaultId, m_userSid, row.row, false)) ||
        !row.row->HasServerPath()) {
        return false;
    }
    const std::u16string now = row.row->GetPath();
    const DWORD attributes = GetFileAttributesW(now.c_str());
    if (EqualsNoCase(now, parent) || attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
    }
    TraceInfo(kTrace, u"%s: its folder is at %s now", path, now);
    path = now + u"\\" + name;
    return true;
}

bool CCommandThread::IsRemovedSinceSynced(int32_t type, const std::u16string& path) {
    // A changed file whose synced copy is gone from its path was deleted,
    // moved or renamed here meanwhile. That local change settles the item
    // when it comes through (a deletion finds the newer revision and brings
    // it down, a move or rename fetches it at the new place); the server's
    // version written here now would stand in the place the local change
    // starts from, and its rows would describe content the disk never had.
    if (type != CMD_DOWNLOAD_CHANGED_FILE || m_operation->GetParameter() == 2 ||
        GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    RowHolder synced;
    return SUCCEEDED(m_cache->GetFileByServerId(m_operation->GetServerId(), m_vaultId, m_userSid,
                                                synced.row, true)) &&
           synced.row->HasServerPath() && synced.row->GetRevision() != 0;
}

bool CCommandThread::RemoveGoneFile(const std::u16string& path, int32_t type) {
    // The client never wrote into the path, so what lies there is the user's:
    // for a new item nothing of ours, for a changed one the synced copy, which
    // goes only while its content is still the synced one.
    if (type == CMD_DOWNLOAD_CHANGED_FILE &&
        GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        RowHolder serverRow;
        std::u16string syncedHash;
        if (SUCCEEDED(m_cache->GetFileByServerId(m_operation->GetServerId(), m_vaultId, m_userSid,
                                                 serverRow.row, true)) &&
            serverRow.row->HasServerPath()) {
            syncedHash = serverRow.row->GetHash();
        }
        if (HasLocalEdits(path, syncedHash)) {
            // Gone on the server but edited here: the edit goes up as a new file.
            LogEventInformation(u"Kept %s: changed here, gone on the server", path);
            m_keptPaths.push_back(path);
            ServiceItem item;
            item.set_type(vxschema::kavora::FILE);
            item.set_path(WideToUtf8(path));
            item.set_name(WideToUtf8(LastPathComponent(path)));
            const bool rowsGone = SUCCEEDED(m_cache->DeleteFile(m_operation, false)) &&
                                  SUCCEEDED(m_cache->DeleteFile(m_operation, true));
            QueueUploadNew(item);
            return rowsGone;
        }
        CFolderUtil& own = GetFolderUtil();
        own.AddOwnChange(OWN_DELETED, path);
        if (!DeleteFileW(path.c_str())) {
            TraceError(kTrace, u"%s not deleted: %u", path, GetLastError());
            own.RemoveOwnChange(OWN_DELETED, path);
        }
    }
    if (FAILED(m_cache->DeleteFile(m_operation, false))) {
        return false;
    }
    return type != CMD_DOWNLOAD_CHANGED_FILE || SUCCEEDED(m_cache->DeleteFile(m_operation, true));
}

void CCommandThread::SendMoveMadeBefore(const std::u16string& serverPath) {
    const std::u16string path = m_operation->GetPath();
    if (serverPath.empty() || path == serverPath || !FileExists(path) || FileExists(serverPath) ||
        m_operation->HasCommand(CMD_SERVER_FILE_RENAME, true) ||
        m_operation->HasCommand(CMD_SERVER_FILE_MOVE, true)) {
        return;
    }
    // The record followed a rename or move made here before the download
    // ran, and the download put the server's content in its place: the
    // report of that rename finds another file now and sends nothing, so
    // the record sends it, from the server's place to where the file is.
    TraceInfo(kTrace, u"%s was %s here from %s; that goes up now", path,
              ParentOf(path) == ParentOf(serverPath) ? u"renamed" : u"moved", serverPath);
    ServiceItem updated = m_operation->GetServiceItem();
    updated.set_path(WideToUtf8(path));
    updated.set_name(WideToUtf8(LastPathComponent(path)));
    m_operation->SetUpdatedServiceItem(updated);
    if (ParentOf(path) != ParentOf(serverPath)) {
        m_operation->PushCommand(CFileFolderCommand(CMD_SERVER_FILE_MOVE));
    }
    if (LastPathComponent(path) != LastPathComponent(serverPath)) {
        m_operation->PushCommand(CFileFolderCommand(CMD_SERVER_FILE_RENAME));
    }
}

void CCommandThread::TakeBackWrittenPlace(const std::u16string& target) {
    const std::u16string path = m_operation->GetPath();
    if (path == target || FileExists(path) || !FileExists(target) ||
        (!m_operation->HasCommand(CMD_LOCAL_FILE_MOVE, true) &&
         !m_operation->HasCommand(CMD_LOCAL_FILE_RENAME, true))) {
        return;
    }
    // Written at the new place, the rows would hold no file, the queued move
    // would find nothing to move (and the file would come down again), and
    // the file written here would go up as a new one.
    TraceInfo(kTrace, u"%s came down at %s; the queued move takes it there", path, target);
    // The pending folders follow, as they followed the record away.
    if (m_manager &&
        FAILED(m_manager->MovePendingPath(path, target, false, m_operation->GetItemText2()))) {
        TraceError(kTrace, u"pending folders not moved from %s to %s", path, target);
    }
    m_operation->SetPath(target);
    m_operation->SetName(LastPathComponent(target));
}

int32_t CCommandThread::FinishDownload(int32_t type, bool patch, bool known,
                                       const std::u16string& target, const std::u16string& hash,
                                       const FileIdentity& placed, int32_t revision,
                                       const std::u16string& renewedToken) {
    StoreRenewedToken(renewedToken);
    TakeBackWrittenPlace(target);
    // From here on the rows are written under one path: a move reported now
    // is not taken by the record and goes up after this download.
    const PathPin pin(m_operation);
    const std::u16string path = pin.Path();
    CFolderUtil& own = GetFolderUtil();
    own.AddOwnChange(OWN_FILE_CREATED, path);
    own.AddOwnChange(OWN_FILE_CHANGED, path);
    // Read once: the rows take the identity the check below saw.
    FileIdentity now;
    const bool read = ReadFileIdentity(now);
    uint64_t writeTime = now.lastWriteTime;
    std::u16string contentHash = hash;
    bool editedHere = false;
    if (!contentHash.empty() && placed.inode != 0) {
        // Hashed as it was written: the file in place is still that content
        // while it is the same file with the same write time and size.
        editedHere = !read || !now.IsSameFile(placed) ||
                     now.lastWriteTime != placed.lastWriteTime || now.sizeBytes != placed.sizeBytes;
    } else {
        std::u16string onDisk;
        if (ComputeFileSha256(path, onDisk) != FILE_HASH_OK) {
            TraceWarning(kTrace, u"No hash of %s", path);
            onDisk.clear();
        }
        if (contentHash.empty()) {
            contentHash = onDisk;
        } else {
            editedHere = !onDisk.empty() && !HashStringsEqual(onDisk, contentHash);
        }
    }
    if (editedHere) {
        // Edited here once it was in place: the write time read above is the
        // edit's, so it must not mark the file as synced or the edit never
        // goes up.
        LogEventInformation(u"%s changed here right after its download", path);
        writeTime = 0;
    }
    // Renamed or moved here once it was in place (no move of it queued), the
    // record has followed the user: the rows describe the file where it was
    // written, so that the rename, reported against that place, goes up.
    if (path != target && FileExists(path) &&
        !m_operation->HasCommand(CMD_SERVER_FILE_RENAME, true) &&
        !m_operation->HasCommand(CMD_SERVER_FILE_MOVE, true)) {
        TraceInfo(kTrace, u"%s came down as %s; its rename follows", path, target);
        m_operation->SetPath(target);
        m_operation->SetName(LastPathComponent(target));
    }
    StoreFileIdentity(now.inode, writeTime);
    m_operation->SetHash(contentHash);
    if (revision != 0) {
        m_operation->SetRevision(uint32_t(revision));
        TraceInfo(kTrace, u"Revision %d of %llu", revision, m_operation->GetServerId());
        // A change listed meanwhile at a revision this download reached
        // brings nothing; run, it would read an edit made here since as a
        // conflict with content the server no longer differs in. A server
        // move (parameter 2) rides on its download and stays.
        if (m_operation->GetParameter() != 2) {
            m_operation->DropReachedDownloads(uint32_t(revision));
        }
    }
    FinishCommand(false);
    ServiceItem item = m_operation->GetServiceItem();
    if (!item.has_parent_serviceitem_id()) {
        item.set_parent_serviceitem_id(0);
        m_operation->SetServiceItem(item);
    }
    if (FAILED(m_cache->UpdateLocalFile(m_operation, false, false))) {
        TraceError(kTrace, u"Local row of %s not updated", path);
        return CMDRES_CACHE_WRITE_FAILED;
    }
    const bool update = patch || known || m_operation->GetParameter() == 3;
    HRESULT server = update ? m_cache->UpdateServerFile(m_operation, false, false)
                            : m_cache->AddServerFile(m_operation, true);
    if (FAILED(server) && !update) {
        // Another download of the item (queued by another pass) wrote the
        // row meanwhile: this one's content is the same revision or newer.
        server = m_cache->UpdateServerFile(m_operation, false, false);
    }
    if (FAILED(server)) {
        TraceError(kTrace, u"Server row of %s not written: 0x%08X", path, uint32_t(server));
        return CMDRES_CACHE_WRITE_FAILED;
    }
    LogEventInformation(u"Finished downloading file: %s", path);
    if (!patch) {
        const HRESULT sent = SendUserSessionEventWithTexts(
            m_userSid, m_accountId, m_vaultId, kUserSessionFileDownloaded,
            m_operation->GetName().c_str(), path.c_str());
        if (FAILED(sent)) {
            TraceWarning(kTrace, u"Download event not raised: 0x%08X", uint32_t(sent));
        }
    }
    (void)type;
    return CMDRES_OK;
}
