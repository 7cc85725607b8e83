// Upload commands: a new local file goes up whole, a changed one as a delta
// against the server's signature. Content the server holds already is not
// sent again; a new file at a path the server knows is compared by hash and
// goes up as a change of that item when it differs.
#include <memory>

#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/HttpRequest.h"
#include "service/backend/PyrelClient.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"

using namespace commandthread;

namespace {

// What the handler does after it has popped its command.
enum class FollowUp { None, Reupload, RestoreAncestor, NameConflict };

}  // namespace

int32_t CCommandThread::UploadAlreadyOnServer(const CFileFolderOperation& synced) {
    // The file holds the content last synced, which is all the server row
    // says: the server may hold a newer revision since. The rows keep the
    // synced hash and revision, never a newer one the disk does not have; a
    // newer revision announced for the file (the local row carries it until
    // its download ends) still comes down.
    if (!FinishCommand(false)) {
        return CMDRES_OK;
    }
    const uint32_t announced = m_operation->GetRevision();
    const uint32_t syncedRevision = synced.GetRevision();
    m_operation->SetHash(synced.GetHash());
    m_operation->SetRevision(syncedRevision);
    if (FAILED(m_cache->UpdateServerFile(m_operation, false, false))) {
        TraceError(kTrace, u"Server row of %s not written", m_operation->GetPath());
        return CMDRES_CACHE_WRITE_FAILED;
    }
    if (announced > syncedRevision) {
        m_operation->SetRevision(announced);
    }
    if (FAILED(m_cache->UpdateLocalFile(m_operation, false, false))) {
        TraceError(kTrace, u"Local row of %s not written", m_operation->GetPath());
        return CMDRES_CACHE_WRITE_FAILED;
    }
    if (announced <= syncedRevision) {
        return CMDRES_OK;
    }
    TraceInfo(kTrace, u"%s: revision %u is still to come down", m_operation->GetPath(), announced);
    return FetchServerChange(m_operation->GetServiceItem());
}

bool CCommandThread::ReadDeltaRows(const std::u16string& path, CFileFolderOperation* serverByPath,
                                   CFileFolderOperation* localRow, CFileFolderOperation* serverRow,
                                   bool& serverAtPath, bool& gone) {
    serverAtPath = false;
    gone = false;
    bool haveLocal = SUCCEEDED(m_cache->GetFileById(m_operation->GetLocalId(), m_vaultId, m_userSid,
                                                    localRow, false)) &&
                     localRow->HasServerPath();
    // A row whose path differs only in letter case is another item's.
    if (!haveLocal && SUCCEEDED(m_cache->GetFileByPath(path.c_str(), localRow, false)) &&
        localRow->HasServerPath() && localRow->GetPath() == path) {
        TraceInfo(kTrace, u"%s takes the rows of its path (local id %llu)", path,
                  localRow->GetLocalId());
        m_operation->SetLocalId(localRow->GetLocalId());
        m_operation->SetLocalParentId(localRow->GetLocalParentId());
        haveLocal = true;
    }
    if (haveLocal && m_operation->GetServerId() == 0 && localRow->GetServerId() != 0) {
        m_operation->SetServerId(localRow->GetServerId());
        m_operation->SetServerParentId(localRow->GetServerParentId());
    }
    if (!haveLocal) {
        // Gone from the path before it ever reached the server (a pass over
        // the disk queued the change before the file moved on or was
        // deleted): a row written for it would name no file, and the report
        // of its new place would take that row for the place the file came
        // from. An item the server holds keeps its row: a deletion reported
        // here finds it and goes up.
        if (m_operation->GetServerId() == 0 && !FileExists(path)) {
            TraceInfo(kTrace, u"%s is gone from there: no row is written for it", path);
            gone = true;
            return true;
        }
        TraceWarning(kTrace, u"No local row of %s: it is written now", path);
        // Not in step until the upload's own rows: a failed attempt leaves
        // the item on the error list.
        m_operation->SetState(NODEBANK_STATE_NEW);
        if (FAILED(m_cache->AddLocalFile(m_operation, false)) ||
            FAILED(m_cache->GetFileById(m_operation->GetLocalId(), m_vaultId, m_userSid, localRow,
                                        false)) ||
            !localRow->HasServerPath()) {
            TraceError(kTrace, u"Local row of %s not written", path);
            return false;
        }
    }
    if (SUCCEEDED(m_cache->GetFileById(m_operation->GetLocalId(), m_vaultId, m_userSid, serverRow,
                                       true)) &&
        serverRow->HasServerPath()) {
        return true;
    }
    if (serverByPath) {
        // The server's row of the path stands for the item.
        serverRow->SetServiceItem(serverByPath->GetServiceItem());
        serverAtPath = true;
    }
    return true;
}

int32_t CCommandThread::UploadFile(const CFileFolderCommand& command) {
    const int32_t queuedType = command.GetType();
    bool leaveQueued = false;
    bool popped = false;
    FollowUp followUp = FollowUp::None;
    RowHolder parentRow;
    const int32_t result = Guarded(__LINE__, int32_t(CMDRES_FAILED), [&]() -> int32_t {
        // Queued under a folder's old place (a pass over the disk found the
        // file moved with its folder, whose own rename goes up apart), the
        // file is where its rows say it lies now: it goes up from there.
        if (queuedType == CMD_UPLOAD_CHANGED_FILE) {
            FollowItemMovedWithFolder(m_operation->GetPath());
        }
        const std::u16string path = m_operation->GetPath();
        TraceInfo(kTrace, u"Upload (%d) of %s", queuedType, path);
        if (!IsVaultSyncable()) {
            return CMDRES_GONE_OR_ABORTED;
        }
        if (!HasServices()) {
            TraceError(kTrace, u"No services for the upload of %s", path);
            return CMDRES_NO_SERVICES;
        }
        // The file has moved on from the record's path and its rename or
        // move is queued behind: its content goes up after that, from the
        // new place (sent from here it would be no file, or another one).
        if (queuedType == CMD_UPLOAD_CHANGED_FILE && !FileExists(path) &&
            (m_operation->HasCommand(CMD_SERVER_FILE_RENAME, true) ||
             m_operation->HasCommand(CMD_SERVER_FILE_MOVE, true))) {
            TraceInfo(kTrace, u"%s has moved on: its upload follows the move", path);
            m_operation->PushCommand(CFileFolderCommand(CMD_UPLOAD_CHANGED_FILE));
            return CMDRES_OK;
        }
        std::u16string accessToken;
        if (!ReadAccessToken(accessToken)) {
            popped = true;  // left queued: Run clears the queue
            return CMDRES_NO_TOKEN;
        }

        // Content the server has already is not sent again. A new file over
        // a path the server knows is that item changed when its content
        // differs: it goes up as a delta of that item.
        int32_t type = queuedType;
        RowHolder serverByPath;
        const bool atKnownPath =
            SUCCEEDED(m_cache->GetFileByPath(path.c_str(), serverByPath.row, true)) &&
            serverByPath.row->HasServerPath();
        // A change's hash is recorded as sent before it goes up, also for a
        // file renamed here whose new path the server does not know yet.
        std::u16string localHash;
        if ((atKnownPath || type == CMD_UPLOAD_CHANGED_FILE) &&
            ComputeFileSha256(path, localHash) != FILE_HASH_OK) {
            TraceWarning(kTrace, u"No hash of %s", path);
        }
        if (atKnownPath) {
            if (!localHash.empty() && HashStringsEqual(localHash, serverByPath.row->GetHash())) {
                TraceInfo(kTrace, u"%s is on the server already", path);
                return UploadAlreadyOnServer(*serverByPath.row);
            }
            if (type == CMD_UPLOAD_NEW_FILE) {
                TraceInfo(kTrace, u"%s differs from the server's file at its path", path);
                m_operation->SetServerId(serverByPath.row->GetServerId());
                m_operation->SetServerParentId(serverByPath.row->GetServerParentId());
                type = CMD_UPLOAD_CHANGED_FILE;
            }
        }

        // A change whose record names no rows (its local row went with a
        // failed download, or it never had one) is not done until it is sent.
        RowHolder localRow, serverRow;
        bool serverAtPath = false;
        if (type == CMD_UPLOAD_CHANGED_FILE) {
            bool gone = false;
            if (!ReadDeltaRows(path, atKnownPath ? serverByPath.row : nullptr, localRow.row,
                               serverRow.row, serverAtPath, gone)) {
                return CMDRES_CACHE_WRITE_FAILED;
            }
            if (gone) {
                return CMDRES_OK;
            }
            // Its local row is not in step, so the item goes on the error
            // list and the reconciliation queues the new upload.
            if (m_operation->GetServerId() == 0) {
                TraceInfo(kTrace, u"%s never reached the server; its new upload comes apart", path);
                return CMDRES_OK;
            }
            if (!serverRow.row->HasServerPath()) {
                TraceInfo(kTrace, u"%s has no server row: it goes up as new", path);
                m_operation->SetServerId(0);
                type = CMD_UPLOAD_NEW_FILE;
            }
        }
        const bool isNew = m_operation->GetServerId() == 0;
        std::u16string parentPath;
        if (isNew) {
            IPyrelClient* client = nullptr;
            if (SUCCEEDED(PyrelClientHolder::GetClient(&client, nullptr)) && client) {
                parentPath = client->GetServerParentPath(path, m_operation->GetItemText2());
                client->Release();
            }
            TraceInfo(kTrace, u"Server folder of %s: %s", path, parentPath);
        }

        uint64_t parentFolderId = 0;
        if (FAILED(m_cache->GetFolderById(m_operation->GetLocalParentId(), m_vaultId, m_userSid,
                                          parentRow.row, false))) {
            TraceWarning(kTrace, u"Parent row of %s unread", path);
        } else if (parentRow.row->HasServerPath()) {
            parentFolderId = parentRow.row->GetServerId();
            if (parentRow.row->GetState() == NODEBANK_STATE_DELETE) {
                followUp = FollowUp::RestoreAncestor;
                return CMDRES_OK;
            }
        }

        const CTransferCounters counters(m_userSid.c_str(), m_accountId.c_str(), m_vaultId.c_str());
        TraceInfo(kTrace, u"Upload of %s: parent %llu, id %llu", path,
                  m_operation->GetLocalParentId(), m_operation->GetLocalId());
        uint64_t fileId = 0, writeTime = 0;
        ReadFileIdentity(fileId, writeTime);

        ServiceItem answer;
        uint64_t quota = 0;
        std::u16string renewedToken;
        int32_t status = 0, minorCode = 0;
        int32_t startRevision = 0;
        // The path the server holds the file under once it is stored: a
        // changed file keeps the rows' name, which a rename made here before
        // the upload has not changed yet.
        std::u16string sentAs = path;
        std::unique_ptr<PyrelRequest> request;
        if (type == CMD_UPLOAD_NEW_FILE) {
            LogEventInformation(u"Start uploading file: %s", path);
            request = std::make_unique<UploadFileRequest>(
                StopHandle(), BaseUrl(), accessToken, path, parentFolderId, parentPath,
                m_operation->GetItemText1(), &counters, &answer, &quota, &renewedToken, &status,
                &minorCode);
        } else {
            startRevision = int32_t(serverRow.row->GetRevision());
            sentAs = localRow.row->GetPath();
            LogEventInformation(u"Start uploading file delta: %s", path);
            // From the record's path: it follows a rename made here at once,
            // while the rows keep the old name until the rename goes up.
            request = std::make_unique<UploadFileDeltaRequest>(
                StopHandle(), BaseUrl(), SyncUrl(), accessToken, m_operation->GetItemText1(), path,
                m_operation->GetServerId(), startRevision, &counters, &answer, &renewedToken,
                &status, &minorCode);
        }
        // Recorded before the content goes out: the server may report it
        // before its answer reaches us.
        m_operation->SetSentHash(localHash);
        RequestEnd end = RequestEnd::Failed;
        int32_t r = RunRequest(*request, status, minorCode, end);
        if (status == kResultFileInUse) {
            LogEventInformation(
                type == CMD_UPLOAD_NEW_FILE
                    ? u"Finished uploading file: %s, HTTP response: %d, A file cannot be opened "
                      u"because the share access flags are incompatible."
                    : u"Finished uploading file delta: %s, HTTP response: %d, A file cannot be "
                      u"opened because the share access flags are incompatible.",
                path, status);
        } else if (type == CMD_UPLOAD_NEW_FILE) {
            LogEventInformation(u"Finished uploading file: %s, HTTP response: %d", path, status);
        } else {
            LogEventInformation(u"Finished uploading file delta: %s, HTTP response: %d, Revision "
                                u"Sent: %d",
                                path, status, startRevision);
        }
        if (end == RequestEnd::RenewFailed) {
            popped = true;  // left queued: Run clears the queue
            return CMDRES_RENEW_FAILED;
        }
        if (r != 0) {
            if (status == HTTP_CANCELLED) {
                TraceInfo(kTrace, u"Upload of %s aborted", path);
                return CMDRES_GONE_OR_ABORTED;
            }
            if (end == RequestEnd::StatusHandled) {
                return r;
            }
            if (status == 409) {
                followUp = FollowUp::NameConflict;
                return r;
            }
            if (status == 410) {
                followUp = FollowUp::Reupload;
                return r;
            }
            const bool missing = r == kResultFileNotFound || status == kResultFileNotFound;
            if (!missing && (status == 413 || status == 430)) {
                return r;
            }
            // Moved on while it went up (a move merged meanwhile took the
            // record and its row along): it goes up again from there. Its
            // row is the file's, not a gone file's.
            if (const std::u16string now = m_operation->GetPath();
                missing && now != path && FileExists(now)) {
                TraceInfo(kTrace, u"%s moved on to %s while it went up", path, now);
                leaveQueued = true;
                return CMDRES_UPLOAD_RETRY;
            }
            if (missing && !FileExists(path)) {
                if (type == CMD_UPLOAD_NEW_FILE && FAILED(m_cache->DeleteFile(m_operation, false))) {
                    return CMDRES_CACHE_DELETE_FAILED;
                }
                return r;
            }
            int32_t attempt = 0;
            if (m_operation->GetCommandProgress(attempt)) {
                WaitBeforeRetry(attempt);
                leaveQueued = true;
                return CMDRES_UPLOAD_RETRY;
            }
            return CMDRES_TRANSFER_FAILED;
        }

        StoreRenewedToken(renewedToken);
        StoreUsedQuota(quota);
        if (type == CMD_UPLOAD_NEW_FILE &&
            !EqualsNoCase(Utf8ToWide(answer.name()), m_operation->GetName())) {
            TraceInfo(kTrace, u"%s was stored as %hs", path, answer.name());
            followUp = FollowUp::NameConflict;
            m_operation->SetChangedPath(path);
        }
        // From here on the rows are written under one path: a move reported
        // now is not taken by the record and goes up after this upload.
        const PathPin pin(m_operation);
        const std::u16string& now = pin.Path();
        // Stored where it was sent from, with no rename or move of it queued.
        std::u16string served;
        const bool storedAsSent = LocalPathOf(answer.path(), served) && served == sentAs &&
                                  !m_operation->HasCommand(CMD_SERVER_FILE_RENAME, true) &&
                                  !m_operation->HasCommand(CMD_SERVER_FILE_MOVE, true);
        // Renamed or moved here before or while it went up, with no rename
        // queued yet: the server holds it under the path it was sent as, and
        // the rows say so, so that the rename waiting for its cooldown goes up
        // next. Put back under the old path, the file would lose the user's
        // rename.
        if (storedAsSent && now != sentAs && FileExists(now)) {
            TraceInfo(kTrace, u"%s went up as %s; its rename follows", now, sentAs);
            m_operation->SetPath(sentAs);
            m_operation->SetName(Utf8ToWide(answer.name()));
        }
        // Stored where it was sent from, the file stays where the user has it:
        // a rename reported meanwhile moves the record at any time, and must
        // not read as the server's rename of the file back to the old name.
        if (storedAsSent) {
            answer.set_path(WideToUtf8(sentAs));
        } else if (ApplyServerItemPath(answer, type) == 2) {
            ReadFileIdentity(fileId, writeTime);
        }
        // A file still being written was read part way: the server holds
        // what was read. A write time taken with it may already be the one
        // of the rest, so the rows take none, and the rest goes up next.
        FileIdentity sent;
        const bool grown = answer.has_size() &&
                           GetFileIdentityW(m_operation->GetPath(), sent) == ERROR_SUCCESS &&
                           sent.sizeBytes != answer.size();
        if (!answer.has_parent_serviceitem_id()) {
            answer.set_parent_serviceitem_id(0);
        }
        m_operation->SetServiceItem(answer);
        StoreFileIdentity(fileId, grown ? 0 : writeTime);
        if (grown) {
            TraceInfo(kTrace, u"%s changed while it went up; the rest follows", path);
            m_operation->SetOsUpdatedAt(0);
            if (!m_operation->HasCommand(CMD_UPLOAD_CHANGED_FILE, true)) {
                m_operation->PushCommand(CFileFolderCommand(CMD_UPLOAD_CHANGED_FILE));
            }
        }
        m_operation->SetHash(Utf8ToWide(answer.hash()));
        m_operation->SetSentHash(Utf8ToWide(answer.hash()));
        // A change listed meanwhile at the revision this upload made, or an
        // earlier one, holds nothing of the server's that was not sent from
        // here; run, it would take what was written here since for an edit
        // against it and set that aside as a conflict copy. The listing does
        // not know such a change for ours when the file was written on while
        // it went up (what was sent is not what was hashed before).
        if (answer.revision() != 0 && m_operation->GetParameter() != 2) {
            m_operation->DropReachedDownloads(uint32_t(answer.revision()));
        }
        FinishCommand(true);
        // Both rows in one commit: a crash never keeps one without the
        // other, and the upload costs one sync of the cache instead of two.
        // The next upload does not wait for that sync, which the cache runs
        // right after the commit: a power failure before it leaves the file
        // where one during the upload leaves it, stored on the server with
        // rows that do not say so yet.
        bool localWritten = false;
        // The record before the cache's transaction, the one order of the two.
        const auto record = m_operation->Hold();
        const HRESULT written = m_cache->RunWithoutDiskWait([&] {
            return m_cache->RunInTransaction([&] {
                if (HRESULT local = m_cache->UpdateLocalFile(m_operation, false, false);
                    FAILED(local)) {
                    return local;
                }
                localWritten = true;
                // A server row found at the path takes the local row's id.
                return type == CMD_UPLOAD_NEW_FILE
                           ? m_cache->AddServerFile(m_operation, false)
                           : m_cache->UpdateServerFile(m_operation, serverAtPath, false);
            });
        });
        if (FAILED(written)) {
            if (localWritten) {
                TraceError(kTrace, u"Server row of %s not written: 0x%08X", path,
                           uint32_t(written));
            } else {
                TraceError(kTrace, u"Local row of %s not updated", path);
            }
            return CMDRES_CACHE_WRITE_FAILED;
        }
        return CMDRES_OK;
    });
    if (leaveQueued || popped) {
        return result;
    }
    m_operation->PopCommand();
    int32_t answer = result;
    switch (followUp) {
        case FollowUp::Reupload:
            answer = ReuploadAsNew();
            break;
        case FollowUp::RestoreAncestor:
            answer = RestoreDeletedAncestor(parentRow.row);
            break;
        case FollowUp::NameConflict: {
            std::u16string oldPath;
            answer = ResolveNameConflict(queuedType, oldPath);
            break;
        }
        case FollowUp::None:
            break;
    }
    TraceInfo(kTrace, u"Upload of %s ends with %d", m_operation->GetPath(), answer);
    return answer;
}

int32_t CCommandThread::ReuploadAsNew() {
    ServiceItem item = m_operation->GetServiceItem();
    item.set_id(0);
    if (FAILED(m_cache->DeleteFile(m_operation, true))) {
        TraceError(kTrace, u"Server row of %s not deleted", m_operation->GetPath());
        return CMDRES_CACHE_DELETE_FAILED;
    }
    const int32_t queued = QueueUploadNew(item);
    if (queued != CMDRES_OK) {
        TraceWarning(kTrace, u"New upload of %s not queued", m_operation->GetPath());
    }
    return queued;
}
