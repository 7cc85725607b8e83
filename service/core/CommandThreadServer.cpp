// The server item commands: local structure changes (a new folder, a move, a
// rename, a deletion) carried to the server, one back-end request each, with
// the cache's rows following the server's answer. A name conflict (409), a
// parent marked for deletion and a forbidden move (403) become new work
// through the conflict steps.
#include "include/EventLogWriter.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"

using namespace commandthread;

namespace {

namespace kavora = vxschema::kavora;

// A folder move the server refused for another reason than a conflict.
constexpr int32_t kFolderMoveFailed = 106;
// A folder deletion of an item that never got a server id.
constexpr int32_t kNoServerId = 104;

// The place in the folder of placedIn under the last name of namedAs.
std::u16string WithLeafOf(const std::u16string& placedIn, const std::u16string& namedAs) {
    const size_t slash = namedAs.find_last_of(u'\\');
    return ParentOf(placedIn) + u'\\' +
           (slash == std::u16string::npos ? namedAs : namedAs.substr(slash + 1));
}

}  // namespace

// The item as the cache should keep it after a move or rename of a file: the
// synced content's hash, and no times of the server's making. The answer's
// revision stands for the server's content; when that is not the content
// last synced (another device changed the file meanwhile), the rows keep the
// revision last synced, so that an upload of a local edit is not taken as
// made against the server's content, and the change is fetched. The synced
// row's hash comes first: the record's may be that of a listed change that
// never came down (its download found the file gone from its place), and
// taken for the disk's it made the fetched change set the file aside.
bool CCommandThread::KeepLocalFileFields(ServiceItem& answer) {
    RowHolder synced;
    const bool known = SUCCEEDED(m_cache->GetFileByServerId(answer.id(), m_vaultId, m_userSid,
                                                            synced.row, true)) &&
                       synced.row->HasServerPath();
    const ServiceItem before = known ? synced.row->GetServiceItem() : m_operation->GetServiceItem();
    const std::u16string localHash =
        known && !before.hash().empty() ? Utf8ToWide(before.hash()) : m_operation->GetHash();
    // Without either hash nothing says the contents differ.
    const bool changedThere = !localHash.empty() && !answer.hash().empty() &&
                              !HashStringsEqual(Utf8ToWide(answer.hash()), localHash);
    if (changedThere) {
        TraceInfo(kTrace, u"%s changed on the server: its rows keep revision %u",
                  m_operation->GetPath(), before.revision());
        answer.set_revision(before.revision());
        answer.set_size(before.size());
    }
    answer.set_hash(WideToUtf8(localHash));
    answer.clear_os_created_at();
    answer.clear_os_updated_at();
    return changedThere;
}

int32_t CCommandThread::FetchServerChange(const ServiceItem& served) {
    ServiceItem item = served;
    item.set_path(WideToUtf8(m_operation->GetPath()));
    item.set_name(WideToUtf8(m_operation->GetName()));
    CFileFolderInfo change = MakeChange(CMD_DOWNLOAD_CHANGED_FILE, item);
    change.SetLocalId(m_operation->GetLocalId());
    change.SetLocalParentId(m_operation->GetLocalParentId());
    LogEventInformation(u"Fetching the server's change of %s", m_operation->GetPath());
    return SubmitChange(change);
}

int32_t CCommandThread::RunHandler(const char16_t* name, int32_t failure, bool handBack,
                                   const std::function<int32_t()>& body) {
    TraceInfo(kTrace, u"%s %s", name, m_operation->GetPath());
    if (!HasServices()) {
        TraceError(kTrace, u"%s without services", name);
        m_operation->PopCommand();
        return CMDRES_NO_SERVICES;
    }
    const int32_t result = Guarded(__LINE__, failure, body);
    // A missing token or a failed renewal leaves the command for Run, which
    // clears the queue; one that runs later stays for its next turn.
    if (!handBack || (result != CMDRES_NO_TOKEN && result != CMDRES_RENEW_FAILED &&
                      result != CMDRES_RUN_LATER)) {
        m_operation->PopCommand();
    }
    TraceInfo(kTrace, u"%s done: %d", name, result);
    return result;
}

bool CCommandThread::IsAtSyncRoot() {
    return m_operation->GetPath() == SyncFolder() + u"\\" + m_operation->GetName();
}

// --- Create a server folder -------------------------------------------------

int32_t CCommandThread::CreateServerFolder(const CFileFolderCommand&) {
    RowHolder parent;
    AfterPop next = AfterPop::None;
    const int32_t result = RunHandler(u"CreateServerFolder", CMDRES_FOLDER_ROW_FAILED, true,
                                      [&] { return CreateServerFolderSteps(parent.row, next); });
    if (next == AfterPop::RestoreAncestor) {
        return RestoreDeletedAncestor(parent.row);
    }
    if (next == AfterPop::ResolveConflict) {
        std::u16string none;
        return ResolveNameConflict(CMD_SERVER_FOLDER_CREATE, none);
    }
    return result;
}

int32_t CCommandThread::CreateServerFolderSteps(CFileFolderOperation* parent, AfterPop& next) {
    const bool bound = IsVaultSyncable();
    const std::u16string path = m_operation->GetPath();
    RowHolder existing;
    if (SUCCEEDED(m_cache->GetFolderByPath(path.c_str(), existing.row, true)) &&
        existing.row->HasServerPath()) {
        TraceInfo(kTrace, u"%s is on the server already", path);
        if (FinishCommand(false) && FAILED(m_cache->UpdateFolder(m_operation, false, false))) {
            TraceError(kTrace, u"Rows of %s not updated", path);
            return CMDRES_CACHE_WRITE_FAILED;
        }
        return CMDRES_OK;
    }
    // Gone from the disk since the change was seen (a scan's older view, or
    // renamed, moved or deleted here), the folder is not made on the server:
    // it would come down again as a folder of its own. A row that only this
    // change wrote goes with it, so that a rename reported later sends what
    // is on the disk as new. Decided under the record's lock, against which
    // a rename merges: one merged meanwhile has moved the record, and the
    // folder is made at its new place.
    std::unique_lock<std::recursive_mutex> held = m_operation->Hold();
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (m_operation->GetPath() != path) {
            held.unlock();
            TraceInfo(kTrace, u"%s moved on to %s before it was made", path,
                      m_operation->GetPath());
            return CreateServerFolderSteps(parent, next);
        }
        TraceInfo(kTrace, u"%s is gone from the disk; not made on the server", path);
        RowHolder own;
        if (m_operation->GetLocalId() != 0 &&
            SUCCEEDED(m_cache->GetFolderById(m_operation->GetLocalId(), m_vaultId, m_userSid,
                                             own.row, false)) &&
            own.row->HasServerPath() && own.row->GetServerId() == 0 && own.row->GetPath() == path &&
            FAILED(m_cache->DeleteFolder(own.row, false))) {
            TraceWarning(kTrace, u"Row of %s not deleted", path);
        }
        return CMDRES_OK;
    }
    held.unlock();
    const std::u16string parentPath = ParentOf(path);
    if (parentPath.empty() || FAILED(m_cache->GetFolderByPath(parentPath.c_str(), parent, false)) ||
        !parent->HasServerPath()) {
        // A rename below a folder renamed here since may have ended first
        // and written its rows where the server still had them: they come
        // here once the rename above has run.
        if (bound && !parentPath.empty() && FolderMovePendingAt(parentPath)) {
            TraceInfo(kTrace, u"%s waits for the folders above to reach their place", path);
            return CMDRES_RUN_LATER;
        }
        TraceError(kTrace, u"No local row of the parent of %s", path);
        return CMDRES_FOLDER_ROW_FAILED;
    }
    // A folder sent with the id of a parent not on the server yet would be
    // made at the root. A parent whose own creation is still to run is waited
    // for (a folder moved into a folder made just before). A parent whose
    // local row lacks the id that the server's row at its path has is the
    // server's folder there, as a file's upload finds it by path.
    uint64_t parentServerId = parent->GetServerId();
    if (NotOnServerYet(parent, parentPath)) {
        if (bound && CreationPending(parentPath)) {
            TraceInfo(kTrace, u"%s waits for its parent to reach the server", path);
            return CMDRES_RUN_LATER;
        }
        RowHolder serverParent;
        if (FAILED(m_cache->GetFolderByPath(parentPath.c_str(), serverParent.row, true)) ||
            !serverParent.row->HasServerPath() || serverParent.row->GetServerId() == 0) {
            TraceWarning(kTrace, u"The parent of %s is not on the server yet", path);
            return CMDRES_FOLDER_ROW_FAILED;
        }
        parentServerId = serverParent.row->GetServerId();
        TraceWarning(kTrace, u"The local row of %s has no server id; the server's row gives %llu",
                     parentPath, parentServerId);
    }
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return CMDRES_NO_TOKEN;
    }
    if (!bound) {
        if (FAILED(ApplyFolderSettingsTree(m_operation, false))) {
            TraceWarning(kTrace, u"Folder settings of %s not applied", path);
        }
        return CMDRES_OK;
    }
    if (parent->GetState() == NODEBANK_STATE_DELETE) {
        next = AfterPop::RestoreAncestor;
        return CMDRES_OK;
    }
    ServiceItem answer;
    std::u16string renewed;
    int32_t status = 0, minor = 0;
    // The server lists the folder at this place before its answer arrives.
    m_manager->NoteCreationSent(m_operation, path);
    CreateNewFolderRequest request(BaseUrl(), token, m_operation->GetItemText1(), parentServerId,
                                   m_operation->GetName(), &answer, &renewed, &status, &minor);
    RequestEnd end = RequestEnd::Failed;
    const int32_t result = RunRequest(request, status, minor, end);
    LogEventInformation(
        u"Finished create folder for path: %s, parentFolderID: %I64d retcode: %d, httpResponse: %d",
        path, int64_t(parentServerId), result, status);
    switch (end) {
        case RequestEnd::Succeeded:
            break;
        case RequestEnd::StatusHandled:
            return result;
        case RequestEnd::RenewFailed:
            return CMDRES_RENEW_FAILED;
        case RequestEnd::Failed:
            TraceError(kTrace, u"Folder %s not made on the server: %d, %d", path, result, status);
            if (status == 409) {
                next = AfterPop::ResolveConflict;
                return CMDRES_OK;
            }
            return result;
    }
    StoreRenewedToken(renewed);
    if (const int32_t moved = ApplyServerItemPath(answer, CMD_SERVER_FOLDER_CREATE); moved != 0) {
        TraceWarning(kTrace, u"Server path of %s not applied: %d", path, moved);
    }
    if (!answer.has_parent_serviceitem_id()) {
        answer.set_parent_serviceitem_id(0);
    }
    m_operation->SetServiceItem(answer);
    StoreFileIdentity();
    FinishCommand(false);
    if (FAILED(m_cache->UpdateLocalFolder(m_operation, false, false)) ||
        FAILED(m_cache->AddServerFolder(m_operation, false))) {
        TraceError(kTrace, u"Rows of new server folder %s not written", path);
        return CMDRES_FOLDER_ROW_FAILED;
    }
    if (FAILED(ApplyFolderSettingsTree(m_operation, false))) {
        TraceWarning(kTrace, u"Folder settings of %s not applied", path);
    }
    return CMDRES_OK;
}

// --- Move a server file or folder -------------------------------------------

int32_t CCommandThread::MoveServerFile(const CFileFolderCommand&) {
    return MoveServerItem(false);
}

int32_t CCommandThread::MoveServerFolder(const CFileFolderCommand&) {
    return MoveServerItem(true);
}

int32_t CCommandThread::MoveServerItem(bool folder) {
    bool forbidden = false;
    const int32_t result =
        RunHandler(folder ? u"MoveServerFolder" : u"MoveServerFile",
                   folder ? kFolderMoveFailed : int32_t(CMDRES_SERVER_MOVE_FAILED), true,
                   [&] { return MoveServerItemSteps(folder, forbidden); });
    if (forbidden) {
        TraceWarning(kTrace, u"Move of %s forbidden; restoring", m_operation->GetPath());
        return RestoreAfterForbiddenMove();
    }
    return result;
}

int32_t CCommandThread::MoveServerItemSteps(bool folder, bool& forbidden) {
    const int32_t type = folder ? CMD_SERVER_FOLDER_MOVE : CMD_SERVER_FILE_MOVE;
    const bool bound = IsVaultSyncable();
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return CMDRES_NO_TOKEN;
    }
    const std::u16string oldPath = m_operation->GetPath();
    if (bound && NewParentNotUpYet()) {
        TraceInfo(kTrace, u"%s waits for its new parent to reach the server", oldPath);
        return CMDRES_RUN_LATER;
    }
    const std::u16string targetPath = m_operation->GetUpdatedPath();
    const std::u16string syncFolder = m_operation->GetItemText2();
    if (folder && FAILED(m_manager->MovePendingPath(oldPath, targetPath, true, syncFolder))) {
        TraceWarning(kTrace, u"Pending path %s not moved to %s", oldPath, targetPath);
    }
    if (!bound) {
        if (!folder) {
            return CMDRES_OK;
        }
        m_operation->SetPath(targetPath);
        if (FAILED(m_cache->UpdateLocalFolder(m_operation, false, false))) {
            TraceError(kTrace, u"Local row of %s not updated", targetPath);
            return CMDRES_CACHE_UPDATE_FAILED;
        }
        return FinishFolderMove(oldPath, false);
    }
    ServiceItem target = m_operation->GetUpdatedServiceItem();
    bool lookUp = true;
    if (const uint64_t newParent = m_operation->GetNewLocalParentId(); newParent != 0) {
        RowHolder row;
        if (SUCCEEDED(m_cache->GetFolderById(newParent, m_vaultId, m_userSid, row.row, false)) &&
            row.row->HasServerPath()) {
            TakeMoveParent(target, row.row->GetServerId());
            lookUp = false;
        } else if (GetFileAttributesW(ParentOf(targetPath).c_str()) == INVALID_FILE_ATTRIBUTES) {
            // Deleted after the move: the deletion's report takes the item.
            TraceWarning(kTrace, u"New parent %llu of %s is gone", newParent, oldPath);
            return CMDRES_OK;
        } else {
            // Its row went since (a folder made here and renamed before it
            // reached the server is made anew at its new place, with a row
            // of its own): the destination is found by its path. Dropped,
            // the move never reached the server and the moves into the
            // item found no rows where the user put them.
            TraceInfo(kTrace, u"New parent %llu of %s has no row; taken from %s", newParent,
                      oldPath, targetPath);
            m_operation->SetNewLocalParentId(0);
            target.set_parent_serviceitem_id(0);
        }
    }
    if (lookUp) {
        if (const int32_t found = FindMoveDestination(target, targetPath); found != CMDRES_OK) {
            return found == CMDRES_RUN_LATER
                       ? found
                       : (folder ? kFolderMoveFailed : CMDRES_SERVER_MOVE_FAILED);
        }
    }
    ServiceItem answer;
    std::u16string renewed;
    int32_t status = 0, minor = 0;
    // The move changes the parent only: the item keeps its server name.
    m_operation->AddSentPath(WithLeafOf(targetPath, oldPath));
    MoveServiceItemRequest request(BaseUrl(), token, m_operation->GetItemText1(),
                                   m_operation->GetServiceItem(), target.parent_serviceitem_id(),
                                   &answer, &renewed, &status, &minor);
    RequestEnd end = RequestEnd::Failed;
    const int32_t result = RunRequest(request, status, minor, end);
    if (end != RequestEnd::Succeeded) {
        if (status == 403) {
            forbidden = true;
            return result;
        }
        if (end == RequestEnd::StatusHandled) {
            return result;
        }
        if (end == RequestEnd::RenewFailed) {
            return CMDRES_RENEW_FAILED;
        }
        TraceError(kTrace, u"Move of %s failed: %d, %d", oldPath, result, status);
        if (!folder && (status == 404 || status == 410)) {
            return UploadGoneFileAnew();
        }
        if (status == 409) {
            std::u16string none;
            return ResolveNameConflict(type, none);
        }
        return folder ? kFolderMoveFailed : CMDRES_SERVER_MOVE_FAILED;
    }
    StoreRenewedToken(renewed);
    // The move gives the item its new parent only: a new name chosen with
    // the move goes up as a rename after it, and the disk keeps that name
    // meanwhile, instead of taking the server's old one.
    {
        const int32_t renameType = folder ? CMD_SERVER_FOLDER_RENAME : CMD_SERVER_FILE_RENAME;
        const auto held = m_operation->Hold();
        if (LastPathComponent(m_operation->GetUpdatedPath()) != LastPathComponent(oldPath) &&
            !m_operation->HasCommand(renameType, true)) {
            TraceInfo(kTrace, u"%s takes its new name after the move",
                      m_operation->GetUpdatedPath());
            m_operation->PushCommand(CFileFolderCommand(renameType));
        }
    }
    // An answer without a body is the item as it was sent, in its new parent:
    // its place is the target, never the old path.
    if (Utf8ToWide(answer.path()) == oldPath) {
        answer.set_path(WideToUtf8(targetPath));
        answer.set_name(WideToUtf8(m_operation->GetUpdatedName()));
    }
    if (const int32_t moved = ApplyServerItemPath(answer, type); moved != 0) {
        TraceWarning(kTrace, u"Server path of %s not applied: %d", oldPath, moved);
    }
    RefreshLocalParentId();
    if (!answer.has_parent_serviceitem_id()) {
        answer.set_parent_serviceitem_id(0);
    }
    const ServiceItem served = answer;
    const bool changedThere = !folder && KeepLocalFileFields(answer);
    // Read before the folder's own row takes its new place.
    const std::u16string rowsPath = folder ? FolderRowsPath(oldPath) : oldPath;
    m_operation->SetServiceItem(answer);
    FinishCommand(false);
    const std::u16string newPath = m_operation->GetPath();
    if (!folder) {
        if (FAILED(m_manager->MovePendingPath(oldPath, newPath, false, syncFolder))) {
            TraceWarning(kTrace, u"Pending path %s not moved to %s", oldPath, newPath);
        }
        if (FAILED(m_cache->UpdateFile(m_operation, false, false))) {
            TraceError(kTrace, u"Rows of %s not updated", newPath);
            return CMDRES_CACHE_ROW_FAILED;
        }
        if (changedThere && FetchServerChange(served) != CMDRES_OK) {
            TraceWarning(kTrace, u"Server's change of %s not queued", newPath);
        }
        return CMDRES_OK;
    }
    if (FAILED(m_cache->UpdateFolder(m_operation, false, false))) {
        TraceError(kTrace, u"Rows of %s not updated", newPath);
        return CMDRES_CACHE_UPDATE_FAILED;
    }
    if (rowsPath != oldPath && rowsPath != newPath) {
        TraceInfo(kTrace, u"The rows of %s lie at %s; moved to %s", oldPath, rowsPath, newPath);
        if (FAILED(m_cache->RenameTree(rowsPath.c_str(), newPath.c_str(), false, true))) {
            TraceError(kTrace, u"Rows under %s not moved to %s", rowsPath, newPath);
            return CMDRES_CACHE_UPDATE_FAILED;
        }
    }
    return FinishFolderMove(oldPath, true);
}

int32_t CCommandThread::FindMoveDestination(ServiceItem& target, const std::u16string& targetPath) {
    // The destination had no row when the move was reported (a folder made
    // there just before, its creation not accepted yet or ended finding the
    // folder gone): a move sent without its parent's id would put the item
    // at the top of the vault, and the answer would take it there here too.
    const std::u16string parentPath = ParentOf(targetPath);
    if (target.parent_serviceitem_id() != 0 || parentPath.empty() ||
        EqualsNoCase(parentPath, SyncFolder())) {
        return CMDRES_OK;
    }
    // The server's row alone stands for a folder this machine excludes.
    RowHolder destination;
    const auto found = [&](bool server) {
        return SUCCEEDED(m_cache->GetFolderByPath(parentPath.c_str(), destination.row, server)) &&
               destination.row->HasServerPath() && (!server || destination.row->GetServerId() != 0);
    };
    const bool here = found(false);
    if (!here && !found(true)) {
        // A rename or move of a folder above the destination, pending, takes
        // the target along and brings the destination's rows.
        if (FolderMovePendingAt(parentPath)) {
            TraceInfo(kTrace, u"%s waits for the folders above %s to reach their place",
                      m_operation->GetPath(), targetPath);
            return CMDRES_RUN_LATER;
        }
        // The destination was renamed meanwhile and the target followed it
        // (a folder not known yet is sent as new at its new name): the move
        // runs again, to the target as it is now.
        if (const std::u16string now = m_operation->GetUpdatedPath();
            !now.empty() && now != targetPath) {
            TraceInfo(kTrace, u"The target of %s went from %s to %s; it runs again",
                      m_operation->GetPath(), targetPath, now);
            return CMDRES_RUN_LATER;
        }
        TraceError(kTrace, u"No local row of %s, where %s moved", parentPath,
                   m_operation->GetPath());
        return CMDRES_FOLDER_ROW_FAILED;
    }
    if (NotOnServerYet(destination.row, parentPath)) {
        if (CreationPending(parentPath)) {
            TraceInfo(kTrace, u"%s waits for %s to reach the server", m_operation->GetPath(),
                      parentPath);
            return CMDRES_RUN_LATER;
        }
        TraceError(kTrace, u"%s, where %s moved, is not on the server", parentPath,
                   m_operation->GetPath());
        return CMDRES_FOLDER_ROW_FAILED;
    }
    TraceInfo(kTrace, u"%s moves into %s, found now", m_operation->GetPath(), parentPath);
    TakeMoveParent(target, destination.row->GetServerId());
    if (here) {
        m_operation->SetNewLocalParentId(destination.row->GetLocalId());
    }
    return CMDRES_OK;
}

void CCommandThread::TakeMoveParent(ServiceItem& target, uint64_t serverParentId) {
    target.set_parent_serviceitem_id(serverParentId);
    // A rename merged since the target was read keeps its name: only the
    // parent is the move's.
    const auto held = m_operation->Hold();
    ServiceItem latest = m_operation->GetUpdatedServiceItem();
    latest.set_parent_serviceitem_id(serverParentId);
    m_operation->SetUpdatedServiceItem(latest);
}

std::u16string CCommandThread::FolderRowsPath(const std::u16string& recordPath) {
    RowHolder row;
    if (FAILED(m_cache->GetFolderById(m_operation->GetLocalId(), m_vaultId, m_userSid, row.row,
                                      true)) ||
        !row.row->HasServerPath()) {
        return recordPath;
    }
    return row.row->GetPath();
}

bool CCommandThread::NotOnServerYet(CFileFolderOperation* folder, const std::u16string& path) {
    // Only the vault's root has no server id of its own.
    return folder->GetServerId() == 0 && !EqualsNoCase(path, SyncFolder());
}

bool CCommandThread::NewParentNotUpYet() {
    const uint64_t newParent = m_operation->GetNewLocalParentId();
    RowHolder row;
    if (newParent == 0 ||
        FAILED(m_cache->GetFolderById(newParent, m_vaultId, m_userSid, row.row, false)) ||
        !row.row->HasServerPath() || !NotOnServerYet(row.row, row.row->GetPath())) {
        return false;
    }
    return CreationPending(row.row->GetPath());
}

bool CCommandThread::CreationPending(const std::u16string& folderPath) {
    // The folder's own record, pending, holds its creation, ahead of this
    // record in the queue or running. The folder's pending count would not
    // do: it counts this record too, once a move has moved it below.
    CFileFolderOperation* creation = nullptr;
    if (m_manager->FindOperation(folderPath, &creation) != FFOM_FOUND || !creation) {
        return false;
    }
    creation->Release();
    return true;
}

bool CCommandThread::FolderMovePendingAt(const std::u16string& folderPath) {
    const std::u16string root = SyncFolder();
    for (std::u16string folder = folderPath; !folder.empty() && !EqualsNoCase(folder, root);
         folder = ParentOf(folder)) {
        CFileFolderOperation* pending = nullptr;
        if (m_manager->FindOperation(folder, &pending) != FFOM_FOUND || !pending) {
            continue;
        }
        const bool moving = pending->HasCommand(CMD_SERVER_FOLDER_RENAME, false) ||
                            pending->HasCommand(CMD_SERVER_FOLDER_MOVE, false) ||
                            pending->HasCommand(CMD_LOCAL_FOLDER_RENAME, false) ||
                            pending->HasCommand(CMD_LOCAL_FOLDER_MOVE, false);
        pending->Release();
        if (moving) {
            return true;
        }
    }
    return false;
}

int32_t CCommandThread::FinishFolderMove(const std::u16string& oldPath, bool bound) {
    const std::u16string newPath = m_operation->GetPath();
    if (FAILED(m_cache->RenameTree(oldPath.c_str(), newPath.c_str(), false, bound))) {
        TraceError(kTrace, u"Rows under %s not renamed to %s", oldPath, newPath);
        return CMDRES_CACHE_UPDATE_FAILED;
    }
    if (FAILED(ApplyFolderSettingsTree(m_operation, true))) {
        TraceWarning(kTrace, u"Folder settings under %s not applied", newPath);
    }
    return CMDRES_OK;
}

// --- Rename a server file or folder -----------------------------------------

int32_t CCommandThread::RenameServerFile(const CFileFolderCommand&) {
    return RenameServerItem(false);
}

int32_t CCommandThread::RenameServerFolder(const CFileFolderCommand&) {
    return RenameServerItem(true);
}

int32_t CCommandThread::RenameServerItem(bool folder) {
    return RunHandler(folder ? u"RenameServerFolder" : u"RenameServerFile",
                      CMDRES_SERVER_RENAME_FAILED, true,
                      [&] { return RenameServerItemSteps(folder); });
}

int32_t CCommandThread::RenameServerItemSteps(bool folder) {
    const bool bound = IsVaultSyncable();
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return CMDRES_NO_TOKEN;
    }
    const std::u16string oldPath = m_operation->GetPath();
    if (folder || bound) {
        RefreshIdsFromLocalRow(folder);
    }
    // A folder the server never held (made here and renamed at once, its
    // creation queued behind the rename: the first scan reported it late)
    // has nothing to rename there. The rename is only the rows', and the
    // creation makes the folder at the new place.
    const bool unmade = bound && folder && m_operation->GetServerId() == 0;
    if (unmade) {
        TraceInfo(kTrace, u"%s is not on the server yet; it is made as %s", oldPath,
                  m_operation->GetUpdatedPath());
    }
    if (bound && !unmade) {
        ServiceItem answer;
        std::u16string renewed;
        int32_t status = 0, minor = 0;
        m_operation->AddSentPath(WithLeafOf(oldPath, m_operation->GetUpdatedName()));
        RenameServiceItemRequest request(
            BaseUrl(), token, m_operation->GetItemText1(), m_operation->GetServiceItem(),
            m_operation->GetUpdatedName(), &answer, &renewed, &status, &minor);
        RequestEnd end = RequestEnd::Failed;
        const int32_t result = RunRequest(request, status, minor, end);
        switch (end) {
            case RequestEnd::Succeeded:
                break;
            case RequestEnd::StatusHandled:
                return result;
            case RequestEnd::RenewFailed:
                return CMDRES_RENEW_FAILED;
            case RequestEnd::Failed: {
                TraceError(kTrace, u"Rename of %s failed: %d, %d", oldPath, result, status);
                if (!folder && (status == 404 || status == 410)) {
                    return UploadGoneFileAnew();
                }
                if (status != 409) {
                    return CMDRES_SERVER_RENAME_FAILED;
                }
                std::u16string contested = folder ? m_operation->GetUpdatedPath() : oldPath;
                return ResolveNameConflict(
                    folder ? CMD_SERVER_FOLDER_RENAME : CMD_SERVER_FILE_RENAME, contested);
            }
        }
        StoreRenewedToken(renewed);
        if (!folder) {
            if (const int32_t moved = ApplyServerItemPath(answer, CMD_SERVER_FILE_RENAME);
                moved != 0) {
                TraceWarning(kTrace, u"Server path of %s not applied: %d", oldPath, moved);
            }
            const ServiceItem served = answer;
            const bool changedThere = KeepLocalFileFields(answer);
            m_operation->SetServiceItem(answer);
            FinishCommand(false);
            if (FAILED(m_cache->UpdateFile(m_operation, false, false))) {
                TraceError(kTrace, u"Rows of %s not updated", m_operation->GetPath());
                return CMDRES_CACHE_LOOKUP_FAILED;
            }
            if (changedThere && FetchServerChange(served) != CMDRES_OK) {
                TraceWarning(kTrace, u"Server's change of %s not queued", m_operation->GetPath());
            }
        } else {
            std::u16string newPath;
            if (!LocalPathOf(answer.path(), newPath)) {
                // An answer outside the sync folder names no local place: the
                // local name stands.
                newPath = m_operation->GetUpdatedPath();
            }
            // The rows below this folder are renamed where they lie, below
            // the place the server row names.
            const std::u16string rowsPath = FolderRowsPath(oldPath);
            m_operation->SetServiceItem(answer);
            // The rows' new place is beside where they lie, the record's
            // beside where it is.
            const std::u16string rowsNewPath = WithLeafOf(rowsPath, newPath);
            m_operation->SetPath(rowsPath != oldPath ? rowsNewPath : newPath);
            FinishCommand(false);
            if (FAILED(m_cache->UpdateFolder(m_operation, false, false))) {
                TraceError(kTrace, u"Rows of %s not updated", newPath);
                return CMDRES_CACHE_LOOKUP_FAILED;
            }
            if (rowsPath != oldPath) {
                TraceInfo(kTrace, u"The rows of %s lie at %s; renamed to %s", oldPath, rowsPath,
                          rowsNewPath);
                if (FAILED(
                        m_cache->RenameTree(rowsPath.c_str(), rowsNewPath.c_str(), false, bound))) {
                    TraceError(kTrace, u"Rows under %s not renamed to %s", rowsPath, rowsNewPath);
                    return CMDRES_CACHE_UPDATE_FAILED;
                }
                m_operation->SetPath(WithLeafOf(oldPath, newPath));
            }
        }
    } else {
        m_operation->SetServiceItem(m_operation->GetUpdatedServiceItem());
        const HRESULT hr = folder ? m_cache->UpdateLocalFolder(m_operation, false, false)
                                  : m_cache->UpdateLocalFile(m_operation, false, false);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Local row of %s not updated", m_operation->GetPath());
            return CMDRES_CACHE_LOOKUP_FAILED;
        }
    }
    const std::u16string newPath = m_operation->GetPath();
    if (FAILED(m_manager->MovePendingPath(oldPath, newPath, folder, m_operation->GetItemText2()))) {
        TraceWarning(kTrace, u"Pending path %s not moved to %s", oldPath, newPath);
    }
    if (!folder) {
        return CMDRES_OK;
    }
    if (FAILED(m_cache->RenameTree(oldPath.c_str(), newPath.c_str(), false, bound))) {
        TraceError(kTrace, u"Rows under %s not renamed to %s", oldPath, newPath);
        return CMDRES_CACHE_UPDATE_FAILED;
    }
    if (unmade) {
        const auto held = m_operation->Hold();
        if (!m_operation->HasCommand(CMD_SERVER_FOLDER_CREATE, true)) {
            m_operation->PushCommand(CFileFolderCommand(CMD_SERVER_FOLDER_CREATE));
        }
    }
    return CMDRES_OK;
}

// The server no longer holds a file that was moved or renamed here (another
// device deleted it): the file goes up as new from its new place, and the
// rows of the deleted item go, so that the deletion, when it comes down,
// finds nothing of it here.
int32_t CCommandThread::UploadGoneFileAnew() {
    const std::u16string target = m_operation->GetUpdatedPath();
    TraceInfo(kTrace, u"%s is gone from the server; %s goes up as new", m_operation->GetPath(),
              target);
    if (FAILED(m_cache->DeleteFile(m_operation, false)) ||
        FAILED(m_cache->DeleteFile(m_operation, true))) {
        TraceError(kTrace, u"Rows of %s not deleted", m_operation->GetPath());
        return CMDRES_CACHE_DELETE_FAILED;
    }
    // The local row may have gone ahead to the new place already: the file
    // there is new to the server, and its upload must not find the old item.
    RowHolder moved;
    if (SUCCEEDED(m_cache->GetFileByPath(target.c_str(), moved.row, false)) &&
        moved.row->HasServerPath() && FAILED(m_cache->DeleteFile(moved.row, false))) {
        TraceError(kTrace, u"Local row of %s not deleted", target);
        return CMDRES_CACHE_DELETE_FAILED;
    }
    if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return CMDRES_OK;
    }
    return QueueKeptFile(target);
}

// --- Delete a server file or folder -----------------------------------------

bool CCommandThread::IsSharedRow(CFileFolderOperation* row) {
    return row->HasServerPath() && row->GetSharedFlag() && row->GetPermissions() != 3;
}

int32_t CCommandThread::DeleteServerFile(const CFileFolderCommand&) {
    return RunHandler(u"DeleteServerFile", CMDRES_SERVER_DELETE_FAILED, true,
                      [&] { return DeleteServerFileSteps(); });
}

int32_t CCommandThread::DeleteServerFileSteps() {
    const bool bound = IsVaultSyncable();
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return CMDRES_NO_TOKEN;
    }
    const std::u16string path = m_operation->GetPath();
    RowHolder parent, row;
    if (FAILED(m_cache->GetFolderByServerId(m_operation->GetServerParentId(), m_vaultId, m_userSid,
                                            parent.row, true))) {
        TraceError(kTrace, u"Parent row of %s not read", path);
        return CMDRES_CACHE_DELETE_FAILED;
    }
    if (SUCCEEDED(m_cache->GetFileByServerId(m_operation->GetServerId(), m_vaultId, m_userSid,
                                             row.row, true)) &&
        row.row->HasServerPath() && row.row->GetPath() != path) {
        TraceInfo(kTrace, u"%s has moved to %s since", path, row.row->GetPath());
        return CMDRES_OK;
    }
    RefreshIdsFromLocalRow(false);
    if (!bound || parent.row->GetSelectiveSync() != 0) {
        return CMDRES_OK;
    }
    if (IsSharedRow(row.row) && IsAtSyncRoot()) {
        TraceInfo(kTrace, u"%s is shared with this user; leaving the share", path);
        return LeaveShare();
    }
    if (m_operation->GetServerId() == 0) {
        TraceInfo(kTrace, u"%s never reached the server", m_operation->GetName());
        if (FAILED(m_cache->DeleteFile(m_operation, true))) {
            return CMDRES_CACHE_DELETE_FAILED;
        }
        return CMDRES_OK;
    }
    // A delete stands for the file the user deleted. Its rows gone means an
    // earlier command took the item over (a newer revision queued to come
    // down, or the deletion done already); a file at the path again is the
    // server's newer revision brought down meanwhile, or one made anew, and
    // its own change syncs it. Neither may be deleted on the server.
    if (!row.row->HasServerPath()) {
        TraceInfo(kTrace, u"%s has no rows any more: nothing to delete", path);
        return CMDRES_OK;
    }
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        LogEventInformation(u"Kept %s: a file is at its path again", path);
        return CMDRES_OK;
    }
    // A delete names no revision: a file changed on the server since this
    // side last saw it is not deleted but comes down again, so that the
    // other side's edit is not lost. A newer revision of the very content
    // the user deleted (a save that changed nothing) is no such edit.
    ServiceItem current;
    if (row.row->GetRevision() != 0 &&
        FindServerItemAt(m_operation->GetServerParentId(), current, path) &&
        current.id() == m_operation->GetServerId() && current.revision() != 0 &&
        current.revision() != row.row->GetRevision() &&
        (current.hash().empty() || row.row->GetHash().empty() ||
         !HashStringsEqual(Utf8ToWide(current.hash()), row.row->GetHash()))) {
        LogEventInformation(u"Kept %s: changed on the server since it was deleted here", path);
        return RequeueDownload(current, CMD_SERVER_FILE_DELETE);
    }
    return RunServerDelete(token, false);
}

int32_t CCommandThread::DeleteServerFolder(const CFileFolderCommand&) {
    return RunHandler(u"DeleteServerFolder", CMDRES_SERVER_DELETE_FAILED, true,
                      [&] { return DeleteServerFolderSteps(); });
}

int32_t CCommandThread::DeleteServerFolderSteps() {
    const bool bound = IsVaultSyncable();
    const std::u16string path = m_operation->GetPath();
    RowHolder row, parent;
    if (FAILED(m_cache->GetFolderByServerId(m_operation->GetServerId(), m_vaultId, m_userSid,
                                            row.row, true))) {
        TraceError(kTrace, u"Row of %s not read", path);
        return CMDRES_CACHE_DELETE_FAILED;
    }
    if (row.row->HasServerPath() && row.row->GetPath() != path) {
        TraceInfo(kTrace, u"%s has moved to %s since", path, row.row->GetPath());
        return CMDRES_OK;
    }
    if (FAILED(m_cache->GetFolderByServerId(m_operation->GetServerParentId(), m_vaultId, m_userSid,
                                            parent.row, true))) {
        TraceError(kTrace, u"Parent row of %s not read", path);
        return CMDRES_CACHE_DELETE_FAILED;
    }
    RefreshIdsFromLocalRow(true);
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return CMDRES_NO_TOKEN;
    }
    if (!bound) {
        return CMDRES_OK;
    }
    if (row.row->HasServerPath() && row.row->GetSelectiveSync() == 1) {
        return CMDRES_OK;
    }
    if (IsSharedRow(row.row) && IsAtSyncRoot()) {
        TraceInfo(kTrace, u"%s is shared with this user; leaving the share", path);
        return LeaveShare();
    }
    if (m_operation->GetServerId() == 0) {
        TraceError(kTrace, u"Folder %s has no server id", path);
        ReportOccurrence(kNoServerId, 2);
        return kNoServerId;
    }
    TraceInfo(kTrace, u"Deleting folder %s (local id %llu, kind %d)", path,
              m_operation->GetLocalId(), m_operation->GetParameter());
    return RunServerDelete(token, true);
}

int32_t CCommandThread::RunServerDelete(const std::u16string& token, bool folder) {
    const std::u16string path = m_operation->GetPath();
    uint64_t quota = 0;
    std::u16string renewed;
    int32_t status = 0, minor = 0;
    DeleteServiceItemRequest request(BaseUrl(), token, m_operation->GetItemText1(),
                                     m_operation->GetServerId(), false, &quota, &renewed, &status,
                                     &minor);
    RequestEnd end = RequestEnd::Failed;
    const int32_t result = RunRequest(request, status, minor, end);
    switch (end) {
        case RequestEnd::Succeeded:
            break;
        case RequestEnd::StatusHandled:
            return result;
        case RequestEnd::RenewFailed:
            // A folder's deletion is not handed back: it is on the error list
            // and tried again later with whatever token the vault has then.
            return folder ? int32_t(CMDRES_SERVER_DELETE_FAILED) : int32_t(CMDRES_RENEW_FAILED);
        case RequestEnd::Failed:
            // An item the server no longer has is deleted: an earlier attempt
            // whose answer was lost, or another device, was first.
            if (status == 404 || status == 410) {
                TraceInfo(kTrace, u"%s is gone from the server already", path);
                break;
            }
            TraceError(kTrace, u"Deletion of %s failed: %d, %d", path, result, status);
            return CMDRES_SERVER_DELETE_FAILED;
    }
    StoreRenewedToken(renewed);
    StoreUsedQuota(quota);
    if (folder) {
        if (FAILED(m_manager->RemoveFromErrorList(m_userSid, m_vaultId, path))) {
            TraceWarning(kTrace, u"Error list under %s not cleared", path);
        }
        if (FAILED(m_cache->DeleteFolder(m_operation, true)) ||
            FAILED(m_cache->DeleteDescendants(m_operation, true))) {
            TraceError(kTrace, u"Rows of %s not deleted", path);
            return CMDRES_CACHE_DELETE_FAILED;
        }
        return CMDRES_OK;
    }
    if (FAILED(m_cache->DeleteFile(m_operation, true))) {
        TraceError(kTrace, u"Rows of %s not deleted", path);
        return CMDRES_CACHE_DELETE_FAILED;
    }
    return CMDRES_OK;
}

int32_t CCommandThread::LeaveShare() {
    const std::u16string path = m_operation->GetPath();
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return CMDRES_NO_TOKEN;
    }
    std::u16string renewed;
    int32_t status = 0, minor = 0;
    LeaveShareRequest request(MultiServiceUrl(), token, m_operation->GetItemText1(),
                              m_operation->GetServerId(), &renewed, &status, &minor);
    RequestEnd end = RequestEnd::Failed;
    const int32_t result = RunRequest(request, status, minor, end);
    TraceInfo(kTrace, u"Leaving the share of %s: %d, %d", path, result, status);
    if (end == RequestEnd::StatusHandled) {
        return result;
    }
    if (end != RequestEnd::Succeeded) {
        return CMDRES_SHARE_FAILED;
    }
    // The vault's used quota is the server's to report; leaving a share does
    // not make it zero.
    StoreRenewedToken(renewed);
    const HRESULT hr = m_operation->IsFolder()
                           ? (SUCCEEDED(m_cache->DeleteFolder(m_operation, true))
                                  ? m_cache->DeleteDescendants(m_operation, true)
                                  : E_FAIL)
                           : m_cache->DeleteFile(m_operation, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Rows of %s not deleted: 0x%08X", path, uint32_t(hr));
        return CMDRES_CACHE_DELETE_FAILED;
    }
    return CMDRES_OK;
}
