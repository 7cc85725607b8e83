// Conflict resolution and re-queueing: when the server refuses a change (a
// name held by another item, an ancestor marked for deletion, a forbidden
// move), the local item is kept under a free numbered name and sent up again,
// the server's item comes down into the contested place, and deleted folder
// trees are made again on the server. Everything becomes new work for the
// operations manager.
#include <algorithm>

#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"
#include "service/core/NumberedPath.h"
#include "service/fileops/FolderUtil.h"

using namespace commandthread;

namespace {

namespace kavora = vxschema::kavora;

// Folders nest no deeper than a path can be long; a climb that goes on
// longer runs in a circle of broken rows.
constexpr int kMaxClimb = 4096;

// For these four kinds the contested place is where the item is going, so callers read the updated
// path. For the other kinds handled here it is the path the item has now.
bool IsMoveOrRename(int32_t type) {
    return type == CMD_SERVER_FILE_MOVE || type == CMD_SERVER_FOLDER_MOVE ||
           type == CMD_SERVER_FILE_RENAME || type == CMD_SERVER_FOLDER_RENAME;
}

}  // namespace

// Takes the contested folder and path from the operation according to the command kind, asks the
// server what stands there, then works in a fixed order: first the local item is kept under
// another name, then the server's item is queued to come down. If the first step fails the second
// is not tried, so the download cannot land on local content that has not been kept. A kind
// without a branch here returns CMDRES_CONFLICT_UNKNOWN_TYPE before the server is asked.
int32_t CCommandThread::ResolveNameConflict(int32_t type, std::u16string& oldPath) {
    return Guarded(__LINE__, int32_t(CMDRES_CONFLICT_NOT_FOUND), [&]() -> int32_t {
        uint64_t parentId = 0;
        std::u16string localPath;
        if (type == CMD_SERVER_FOLDER_CREATE || type == CMD_UPLOAD_CHANGED_FILE) {
            parentId = m_operation->GetServerParentId();
            localPath = m_operation->GetPath();
        } else if (type == CMD_UPLOAD_NEW_FILE) {
            parentId = m_operation->GetServerParentId();
            localPath = m_operation->GetChangedPath();
        } else if (IsMoveOrRename(type)) {
            parentId = m_operation->GetUpdatedServiceItem().parent_serviceitem_id();
            localPath = m_operation->GetUpdatedPath();
        } else {
            TraceError(kTrace, u"No conflict resolution for type %d", type);
            return CMDRES_CONFLICT_UNKNOWN_TYPE;
        }
        TraceInfo(kTrace, u"Conflict of type %d at %s under %llu", type, localPath, parentId);
        // An edited file has three ways out, tried from the cheapest on: the server already holds
        // the same content, the server holds a newer revision with the old content, or the two
        // really differ. The first two return without giving the file another name.
        if (type == CMD_UPLOAD_CHANGED_FILE) {
            // A newer revision that holds this very content is this file's
            // own upload whose answer was lost on the way: no conflict.
            ServiceItem atPath;
            const bool atPathFound = FindServerItemAt(parentId, atPath, localPath);
            if (atPathFound && ServerHoldsLocalContent(atPath, localPath)) {
                return AdoptServerRevision(atPath);
            }
            // The true return means that the case was dealt with, not that it went well: a failed
            // cache write also comes back as true, with the error in rebased. It is handed on as
            // it is, and the file keeps its name.
            if (int32_t rebased = CMDRES_OK; atPathFound &&
                                             atPath.id() == m_operation->GetServerId() &&
                                             RebaseOnUnchangedRevision(atPath, rebased)) {
                return rebased;
            }
            // The server's item is the one this file was last synced with; it
            // comes down where the server has it now (renamed there, it comes
            // under its new name), else where it was synced.
            const ServiceItem item = m_operation->GetServiceItem();
            // Both the synced item and the server's present one are fetched before the rename
            // below, because RenameToUniqueAndRequeue puts an item with the numbered name into
            // m_operation.
            ServiceItem current;
            const bool found = FindServerItemById(parentId, item.id(), current);
            const int32_t kept = RenameToUniqueAndRequeue(type, oldPath);
            if (kept != CMDRES_OK) {
                TraceError(kTrace, u"%s not kept under another name: %d", localPath, kept);
                return kept;
            }
            // The kind passed on tells RequeueDownload how to read the path. An item fresh from
            // the listing has a server path that must be turned into a local one, so it goes as
            // CMD_UPLOAD_NEW_FILE. The synced item goes with its own kind,
            // CMD_UPLOAD_CHANGED_FILE, and its path is used unchanged.
            const int32_t requeued = found ? RequeueDownload(current, CMD_UPLOAD_NEW_FILE)
                                           : RequeueDownload(item, type);
            return requeued == CMDRES_OK ? CMDRES_OK : CMDRES_FAILED;
        }
        ServiceItem serverItem;
        if (!FindServerItemAt(parentId, serverItem, localPath)) {
            TraceError(kTrace, u"No server item at %s", localPath);
            return CMDRES_CONFLICT_NOT_FOUND;
        }
        // A new file is not renamed here and oldPath stays as the caller gave it.
        // RenameToUniqueAndRequeue has no source path for that kind and would answer
        // CMDRES_CONFLICT_UNKNOWN_TYPE.
        if (type != CMD_UPLOAD_NEW_FILE) {
            // The server's item comes down only into a place that is free.
            const int32_t kept = RenameToUniqueAndRequeue(type, oldPath);
            if (kept != CMDRES_OK) {
                TraceError(kTrace, u"%s not kept under another name: %d", localPath, kept);
                return kept;
            }
        }
        // A download that cannot be queued is logged and does not change the result: for the other
        // kinds the local item has by now been kept and queued under its new name.
        if (RequeueDownload(serverItem, type) != CMDRES_OK) {
            TraceWarning(kTrace, u"Server item at %s not queued for download", localPath);
        }
        return CMDRES_OK;
    });
}

// In doubt the answer is false: a server item without a hash, or a local file whose hash cannot be
// computed, counts as different content and is left to the later checks in ResolveNameConflict.
bool CCommandThread::ServerHoldsLocalContent(const ServiceItem& item,
                                             const std::u16string& localPath) {
    if (item.hash().empty()) {
        return false;
    }
    std::u16string hash;
    return ComputeFileSha256(localPath, hash) == FILE_HASH_OK &&
           HashStringsEqual(hash, Utf8ToWide(item.hash()));
}

// Closes the upload without sending anything, by making the operation and both cache rows describe
// the server's revision. The caller must have shown that the content is equal, since the server's
// hash is taken over as the hash of the local file. The item is a copy, so the changes below do
// not reach the caller's.
int32_t CCommandThread::AdoptServerRevision(ServiceItem item) {
    TraceInfo(kTrace, u"%s is on the server at revision %lld already", m_operation->GetPath(),
              int64_t(item.revision()));
    if (!item.has_parent_serviceitem_id()) {
        item.set_parent_serviceitem_id(0);
    }
    // Found at the file's own path: the rows keep the local path and name.
    item.set_path(WideToUtf8(m_operation->GetPath()));
    item.set_name(WideToUtf8(m_operation->GetName()));
    // The identity is read before SetServiceItem replaces the item and stored after it, so what
    // the operation holds when the rows are written are the values read here.
    uint64_t fileId = 0, writeTime = 0;
    ReadFileIdentity(fileId, writeTime);
    m_operation->SetServiceItem(item);
    StoreFileIdentity(fileId, writeTime);
    m_operation->SetHash(Utf8ToWide(item.hash()));
    FinishCommand(true);
    // The local row is written first, and if that fails the server row is not attempted. Either
    // failure gives CMDRES_CACHE_WRITE_FAILED, although the command itself has been finished
    // above.
    if (FAILED(m_cache->UpdateLocalFile(m_operation, false, false)) ||
        FAILED(m_cache->UpdateServerFile(m_operation, false, false))) {
        TraceError(kTrace, u"Rows of %s not updated", m_operation->GetPath());
        return CMDRES_CACHE_WRITE_FAILED;
    }
    return CMDRES_OK;
}

// A newer revision that holds the content this file was last synced with
// (saved there without a change) holds nothing the edit here was not made
// on: the server row takes that revision and the edit goes up over it.
// False when the revision is no such one.
bool CCommandThread::RebaseOnUnchangedRevision(const ServiceItem& current, int32_t& result) {
    RowHolder synced;
    // Each test rules out a case where the revision cannot be vouched for. With a row synced at
    // revision 5 and hash H, a server item at revision 7 with hash H passes. Revision 7 with
    // another hash is a real change by someone else, and revision 5 is nothing newer; both give
    // false, as does a missing hash on either side.
    if (current.hash().empty() || current.revision() == 0 ||
        FAILED(m_cache->GetFileByServerId(current.id(), m_vaultId, m_userSid, synced.row, true)) ||
        !synced.row->HasServerPath() || synced.row->GetHash().empty() ||
        current.revision() <= synced.row->GetRevision() ||
        !HashStringsEqual(Utf8ToWide(current.hash()), synced.row->GetHash())) {
        return false;
    }
    TraceInfo(kTrace, u"%s: revision %lld holds the content last synced; the edit goes up over it",
              m_operation->GetPath(), int64_t(current.revision()));
    // The revision is the one field that differs, as the hashes were just found equal. The row is
    // saved before the upload command is pushed; if saving fails no command is pushed, so the edit
    // does not go up against a row that still has the old revision.
    synced.row->SetRevision(uint32_t(current.revision()));
    if (FAILED(m_cache->UpdateServerFile(synced.row, false, false))) {
        TraceError(kTrace, u"Server row of %s not updated", m_operation->GetPath());
        result = CMDRES_CACHE_WRITE_FAILED;
        return true;
    }
    m_operation->PushCommand(CFileFolderCommand(CMD_UPLOAD_CHANGED_FILE));
    result = CMDRES_OK;
    return true;
}

// Judges one candidate name for FindFreeNumberedPath. A cache that cannot be asked gives Unknown
// and not Free, because an item known to the cache might own the name even when nothing is on
// disk.
PathUse CCommandThread::ProbeNumberedPath(const std::u16string& candidate, bool folder) {
    bool exists = false;
    const HRESULT hr = folder ? m_cache->FolderExistsByPath(candidate.c_str(), true, exists)
                              : m_cache->FileExistsByPath(candidate.c_str(), true, exists);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Existence of %s unknown: 0x%08X", candidate, uint32_t(hr));
        return PathUse::Unknown;
    }
    // A name the cache does not know may still be taken on disk by an item
    // not synced yet; that one is never replaced.
    if (exists || GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return PathUse::Taken;
    }
    return PathUse::Free;
}

// Works from the disk outwards: find a free name, move the item there, change the operation's
// item, move the pending path, bring the cache rows into line, and last queue the new work. The
// later steps build on the earlier ones, since the rows and the queued commands are made from the
// operation as it stands after the move.
int32_t CCommandThread::RenameToUniqueAndRequeue(int32_t type, std::u16string& oldPath) {
    return Guarded(__LINE__, int32_t(CMDRES_CONFLICT_RENAME_FAILED), [&]() -> int32_t {
        const bool folder = m_operation->IsFolder();
        std::u16string source;
        if (type == CMD_SERVER_FOLDER_CREATE || type == CMD_UPLOAD_CHANGED_FILE) {
            source = m_operation->GetPath();
        } else if (IsMoveOrRename(type)) {
            source = m_operation->GetUpdatedPath();
        } else {
            TraceError(kTrace, u"No unique name for type %d", type);
            return CMDRES_CONFLICT_UNKNOWN_TYPE;
        }
        std::u16string candidate;
        if (!FindFreeNumberedPath(
                source, folder,
                [&](const std::u16string& path) { return ProbeNumberedPath(path, folder); },
                candidate)) {
            TraceError(kTrace, u"No free numbered name for %s", source);
            return CMDRES_CONFLICT_RENAME_FAILED;
        }
        // A file is moved so that the server's version lands on a free path;
        // one that cannot be moved (it is open) is copied instead.
        const bool placed =
            folder ? MoveItem(source, candidate, 0, true)
                   : (MoveItem(source, candidate, 0, false) || CopyItem(source, candidate));
        // A folder has no copy to fall back on, so one that cannot be moved ends here. Until this
        // point the operation, the pending path and the rows are untouched.
        if (!placed) {
            return CMDRES_CONFLICT_RENAME_FAILED;
        }
        LogEventInformation(u"Kept %s as %s: the server holds that name", source, candidate);
        m_keptPaths.push_back(candidate);
        // Runs before the row updates below, which write m_operation. A rename stays in its folder
        // and does not need it.
        if (type == CMD_SERVER_FILE_MOVE || type == CMD_SERVER_FOLDER_MOVE) {
            RefreshLocalParentId();
        }
        // Two items are needed from here on: original says where the server has the item, and item
        // says where it should go. A move or rename is queued at the end with both, so original
        // must be taken before SetServiceItem below.
        const ServiceItem original = m_operation->GetServiceItem();
        ServiceItem item = original;
        item.set_name(WideToUtf8(FileNamePart(candidate)));
        item.set_path(WideToUtf8(candidate));
        item.set_type(folder ? kavora::FOLDER : kavora::FILE);
        if (!folder) {
            item.set_size(m_operation->GetServiceItem().size());
        }
        m_operation->SetServiceItem(item);
        if (FAILED(m_manager->MovePendingPath(source, candidate, folder,
                                              m_operation->GetItemText2()))) {
            TraceWarning(kTrace, u"Pending path %s not moved to %s", source, candidate);
        }
        // The rows of the contested place describe the server's item, which
        // comes down there again.
        RowHolder contested;
        // The order counts: item carries the candidate's path, so source is set after it. The
        // deletes below have to address the contested place and not the kept item.
        contested.row->SetServiceItem(item);
        contested.row->SetPath(source);
        int32_t result = CMDRES_OK;
        // What happens to the rows depends on how the item goes up again. A folder to be created
        // loses its rows and those beneath it, as its tree is submitted anew. A moved or renamed
        // folder keeps its rows, and RenameTree carries the ones beneath it from source to
        // candidate. A changed file loses the rows of the old place, and a moved or renamed file
        // has its local row updated.
        if (folder && type == CMD_SERVER_FOLDER_CREATE) {
            if (FAILED(m_cache->DeleteFolder(contested.row, true)) ||
                FAILED(m_cache->DeleteDescendants(contested.row, true))) {
                result = CMDRES_CACHE_DELETE_FAILED;
            }
        } else if (folder && (type == CMD_SERVER_FILE_MOVE || type == CMD_SERVER_FILE_RENAME)) {
            m_cache->UpdateLocalFolder(m_operation, false, false);
        } else if (folder) {
            if (FAILED(m_cache->UpdateLocalFolder(m_operation, false, false)) ||
                FAILED(m_cache->RenameTree(source.c_str(), candidate.c_str(), false, false))) {
                result = CMDRES_CACHE_UPDATE_FAILED;
            }
        } else if (type == CMD_UPLOAD_CHANGED_FILE) {
            if (FAILED(m_cache->DeleteFile(contested.row, true))) {
                result = CMDRES_CACHE_DELETE_FAILED;
            }
            // The kept file is new to the server and to the cache.
            m_operation->SetLocalId(0);
        } else if (FAILED(m_cache->UpdateLocalFile(m_operation, false, false))) {
            result = CMDRES_CACHE_UPDATE_FAILED;
        }
        if (result != CMDRES_OK) {
            TraceError(kTrace, u"Rows of %s not moved to %s: %d", source, candidate, result);
            return result;
        }
        // The caller gets the kept name through oldPath, and not before the rows agree with it. On
        // the error returns above the caller's value is unchanged.
        oldPath = candidate;
        // The tree is listed at the path in the operation's item, which is the candidate since
        // SetServiceItem above, so the folder is found where it was just moved.
        if (type == CMD_SERVER_FOLDER_CREATE) {
            return ReuploadFolderTreeOfItem();
        }
        if (type == CMD_UPLOAD_CHANGED_FILE) {
            // The local version lost the name: it goes up as a new file, with
            // nothing of the server's item.
            return QueueUploadNew(NewFileItem(candidate));
        }
        // The move or rename goes again from where the server has the item
        // now to the kept name.
        m_operation->SetServiceItem(original);
        return QueueServerMoveRename(item, type);
    });
}

// Fills both lists with one request. False means that the folder could not be listed, which
// differs from true with two empty lists. A renewed access token is stored after a successful
// request.
bool CCommandThread::ListServerFolder(uint64_t parentFolderId, std::vector<ServiceItem>& files,
                                      std::vector<ServiceItem>& folders) {
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return false;
    }
    std::u16string renewed;
    int32_t status = 0, minor = 0;
    GetServiceItemInfoRequest request(BaseUrl(), token, m_operation->GetItemText1(), parentFolderId,
                                      &files, &folders, false, &renewed, &status, &minor);
    RequestEnd end = RequestEnd::Failed;
    const int32_t result = RunRequest(request, status, minor, end);
    if (end != RequestEnd::Succeeded) {
        TraceError(kTrace, u"Folder %llu not listed: %d, %d", parentFolderId, result, status);
        return false;
    }
    StoreRenewedToken(renewed);
    return true;
}

// Finds a file by its id, so one renamed on the server within the same folder is still recognised.
// One moved to another folder is not found, and the caller falls back on the item last synced. Id
// 0 is turned away before a request is spent on it, and the folders in the listing are not
// searched.
bool CCommandThread::FindServerItemById(uint64_t parentFolderId, uint64_t id, ServiceItem& item) {
    std::vector<ServiceItem> files, folders;
    if (id == 0 || !ListServerFolder(parentFolderId, files, folders)) {
        return false;
    }
    for (const ServiceItem& candidate : files) {
        if (candidate.id() == id) {
            item = candidate;
            return true;
        }
    }
    return false;
}

// Folders are searched before files. False stands both for a folder that could not be listed and
// for a listing with nothing at that path; the two differ in the log alone.
bool CCommandThread::FindServerItemAt(uint64_t parentFolderId, ServiceItem& item,
                                      const std::u16string& localPath) {
    std::vector<ServiceItem> files, folders;
    if (!ListServerFolder(parentFolderId, files, folders)) {
        return false;
    }
    if (FindItemByLocalPath(folders, localPath, item) ||
        FindItemByLocalPath(files, localPath, item)) {
        TraceInfo(kTrace, u"Server item %llu is at %s", item.id(), localPath);
        return true;
    }
    TraceWarning(kTrace, u"Folder %llu holds nothing at %s", parentFolderId, localPath);
    return false;
}

// One pass serves both rules. For Report.txt in a list with REPORT.txt and then Report.txt, the
// first is remembered and the second returned at once; without the second, REPORT.txt is returned
// after the loop. Items whose path has no local form are passed over. The remembered pointer
// points into items, which does not change here.
bool CCommandThread::FindItemByLocalPath(const std::vector<ServiceItem>& items,
                                         const std::u16string& localPath, ServiceItem& item) {
    // The server compares names without regard to case; the exact one wins.
    const ServiceItem* caseOnly = nullptr;
    for (const ServiceItem& candidate : items) {
        std::u16string path;
        if (!LocalPathOf(candidate.path(), path)) {
            continue;
        }
        if (path == localPath) {
            item = candidate;
            return true;
        }
        if (!caseOnly && EqualsNoCase(path, localPath)) {
            caseOnly = &candidate;
        }
    }
    if (caseOnly) {
        item = *caseOnly;
        return true;
    }
    return false;
}

// Gets the server's item to this machine as if it were not known here. A folder is handed to
// ReincludeFolder. A file first loses its local and server rows and is then queued as a new
// download. Rows that cannot be deleted are logged and the download is still queued, so failure
// means that the path could not be converted or the work not submitted.
int32_t CCommandThread::RequeueDownload(const ServiceItem& item, int32_t type) {
    return Guarded(__LINE__, int32_t(CMDRES_FAILED), [&]() -> int32_t {
        if (item.type() == kavora::FOLDER) {
            const int32_t included = ReincludeFolder(item);
            if (included != CMDRES_OK) {
                TraceWarning(kTrace, u"Folder %llu not brought back: %d", item.id(), included);
                return CMDRES_FAILED;
            }
            return CMDRES_OK;
        }
        ServiceItem copy = item;
        copy.set_revision(0);
        // An item passed with CMD_UPLOAD_CHANGED_FILE already has a local path, so it is not
        // converted a second time.
        if (type != CMD_UPLOAD_CHANGED_FILE) {
            std::u16string localPath;
            if (!LocalPathOf(item.path(), localPath)) {
                return CMDRES_FAILED;
            }
            copy.set_path(WideToUtf8(localPath));
        }
        RowHolder row;
        if (SUCCEEDED(
                m_cache->GetFileByServerId(item.id(), m_vaultId, m_userSid, row.row, false)) &&
            row.row->HasServerPath()) {
            // The path is copied before the row is deleted, as it is still needed afterwards to
            // find the older copy on disk.
            const std::u16string rowPath = row.row->GetPath();
            if (FAILED(m_cache->DeleteFile(row.row, false))) {
                TraceWarning(kTrace, u"Local row of %s not deleted", rowPath);
            }
            // Takes effect when the server's file was last synced under another name. If its row
            // says b.txt and it now comes down as a.txt, the old b.txt would stay behind as a
            // second copy. With equal paths there is no such leftover and the file is not touched.
            if (type == CMD_SERVER_FILE_RENAME && rowPath != Utf8ToWide(copy.path())) {
                // The server's file comes down anew; an older local copy of it
                // goes, unless it holds changes the server has not seen.
                std::u16string kept;
                if (DiscardLocalFile(rowPath, row.row->GetHash(), kept) == FileFate::Kept &&
                    QueueKeptFile(kept) != CMDRES_OK) {
                    TraceWarning(kTrace, u"Upload of %s not queued", kept);
                }
            }
        } else {
            TraceInfo(kTrace, u"No local row for server item %llu", item.id());
        }
        // The item comes down as new: rows it left at another place would
        // hold its id against the rows the download writes.
        RowHolder serverRow;
        if (SUCCEEDED(
                m_cache->GetFileByServerId(item.id(), m_vaultId, m_userSid, serverRow.row, true)) &&
            serverRow.row->HasServerPath() && FAILED(m_cache->DeleteFile(serverRow.row, true))) {
            TraceWarning(kTrace, u"Rows of server item %llu not deleted", item.id());
        }
        if (SubmitChange(MakeChange(CMD_DOWNLOAD_NEW_FILE, copy)) != CMDRES_OK) {
            TraceWarning(kTrace, u"Download of %s not queued", Utf8ToWide(copy.path()));
            return CMDRES_FAILED;
        }
        return CMDRES_OK;
    });
}

// Submits a folder and what lies beneath it as separate new changes, read from the disk and not
// from the cache, so the rows may be gone by now. The folder must already stand at its path. The
// top one is submitted first and is the one that takes over localId.
int32_t CCommandThread::ReuploadFolderTree(const ServiceItem& folder, uint64_t localId) {
    const std::u16string root = Utf8ToWide(folder.path());
    std::vector<std::u16string> folders, files;
    NS_TARVO_UTILS::ListFolder(root.c_str(), true, folders, files);
    CFileFolderInfo top = MakeChange(CMD_SERVER_FOLDER_CREATE, folder);
    top.SetLocalId(localId);
    SubmitChange(top);
    // Parents before their children.
    std::stable_sort(
        folders.begin(), folders.end(),
        [](const std::u16string& a, const std::u16string& b) { return a.size() < b.size(); });
    auto submit = [&](int32_t kind, const std::u16string& path, bool isFolder) {
        const std::u16string name = FileNamePart(path);
        if (name.empty() || name == path) {
            TraceWarning(kTrace, u"No name in %s", path);
            return;
        }
        // The item has just a type, a name and a path. It carries no server id or revision from
        // before, so each entry goes up as something new.
        ServiceItem item;
        item.set_type(isFolder ? kavora::FOLDER : kavora::FILE);
        item.set_name(WideToUtf8(name));
        item.set_path(WideToUtf8(path));
        SubmitChange(MakeChange(kind, item));
    };
    // A parent's path is the beginning of its child's and therefore shorter: C:\a with 4
    // characters comes before C:\a\b with 6. Files follow after all folders, so the folder a file
    // belongs in is submitted ahead of it.
    for (const std::u16string& path : folders) {
        submit(CMD_SERVER_FOLDER_CREATE, path, true);
    }
    for (const std::u16string& path : files) {
        submit(CMD_UPLOAD_NEW_FILE, path, false);
    }
    return CMDRES_OK;
}

int32_t CCommandThread::ReuploadFolderTreeOfItem() {
    return ReuploadFolderTree(m_operation->GetServiceItem(), m_operation->GetLocalId());
}

// Climbs from the row through parents marked for deletion and makes the highest of that unbroken
// chain again, with everything beneath it. If row 30 lies under 20, 20 under 10 and 10 under 5,
// with 20 and 10 marked and 5 not, topId goes from 30 to 20 to 10 and folder 10 is made again.
// Without a marked parent topId stays at the row itself, whose own state then decides. A missing
// row, or nothing marked, counts as success.
int32_t CCommandThread::RestoreDeletedAncestor(CFileFolderOperation* row) {
    return Guarded(__LINE__, int32_t(CMDRES_CACHE_DELETE_FAILED), [&]() -> int32_t {
        if (!row || !row->HasServerPath()) {
            return CMDRES_OK;
        }
        TraceInfo(kTrace, u"Restoring deleted folders above %s", row->GetPath());
        uint64_t topId = row->GetLocalId();
        uint64_t parentId = row->GetLocalParentId();
        for (int depth = 0; parentId != 0 && depth < kMaxClimb; ++depth) {
            RowHolder parent;
            // A parent without a row ends the climb but not the work: topId still names the last
            // folder that was found marked.
            if (FAILED(m_cache->GetFolderById(parentId, m_vaultId, m_userSid, parent.row, false)) ||
                !parent.row->HasServerPath()) {
                TraceWarning(kTrace, u"No local row %llu", parentId);
                break;
            }
            if (parent.row->GetState() != NODEBANK_STATE_DELETE) {
                break;
            }
            topId = parentId;
            parentId = parent.row->GetLocalParentId();
        }
        RowHolder top;
        if (FAILED(m_cache->GetFolderById(topId, m_vaultId, m_userSid, top.row, false)) ||
            !top.row->HasServerPath()) {
            TraceWarning(kTrace, u"Top folder %llu is gone", topId);
            return CMDRES_OK;
        }
        if (top.row->GetState() != NODEBANK_STATE_DELETE) {
            TraceInfo(kTrace, u"%s is not marked for deletion", top.row->GetPath());
            return CMDRES_OK;
        }
        const std::u16string topPath = top.row->GetPath();
        TraceInfo(kTrace, u"%s is made again on the server", topPath);
        // Old errors and pending entries under the path are cleared before new work for the same
        // paths is submitted. A failure in either is logged and does not stop the restore.
        if (FAILED(m_manager->RemoveFromErrorList(m_userSid, m_vaultId, topPath))) {
            TraceWarning(kTrace, u"Error list under %s not cleared", topPath);
        }
        if (FAILED(m_manager->ReleasePendingPath(topPath, m_operation->GetItemText2()))) {
            TraceWarning(kTrace, u"Pending entries of %s not released", topPath);
        }
        // The old rows have to go before the tree is submitted as new. If they cannot be deleted
        // nothing is submitted, and the operation keeps its commands, because ClearCommands comes
        // after this check.
        if (FAILED(m_cache->DeleteFolder(top.row, true)) ||
            FAILED(m_cache->DeleteDescendants(top.row, true))) {
            TraceError(kTrace, u"Rows of %s not deleted", topPath);
            return CMDRES_CACHE_DELETE_FAILED;
        }
        m_operation->ClearCommands();
        ServiceItem folder = top.row->GetServiceItem();
        folder.set_type(kavora::FOLDER);
        folder.set_path(WideToUtf8(topPath));
        folder.set_name(WideToUtf8(FileNamePart(topPath)));
        // The local id is 0 because the row that had one was deleted above.
        const int32_t result = ReuploadFolderTree(folder, 0);
        if (result != CMDRES_OK) {
            TraceWarning(kTrace, u"Tree of %s not queued: %d", topPath, result);
        }
        return result;
    });
}

// Puts things right in two steps: the folders marked for deletion at the target are made again,
// and the server's item is queued to come down. The climb starts with the new parent, so that
// folder is made again even when it alone is marked. Without its row neither step is tried.
int32_t CCommandThread::RestoreAfterForbiddenMove() {
    RowHolder parent;
    if (FAILED(m_cache->GetFolderById(m_operation->GetNewLocalParentId(), m_vaultId, m_userSid,
                                      parent.row, false)) ||
        !parent.row->HasServerPath()) {
        TraceError(kTrace, u"No row of the new parent of %s", m_operation->GetPath());
        return CMDRES_FOLDER_ROW_FAILED;
    }
    const int32_t restored = RestoreDeletedAncestor(parent.row);
    if (restored != CMDRES_OK) {
        TraceWarning(kTrace, u"Ancestors of %s not restored: %d", m_operation->GetPath(), restored);
    }
    // Queued even when the restore failed, as the two do not depend on each other. A move kind
    // also means that RequeueDownload leaves an older local copy on disk, since it discards one
    // for CMD_SERVER_FILE_RENAME alone.
    const int32_t requeued =
        RequeueDownload(m_operation->GetServiceItem(),
                        m_operation->IsFolder() ? CMD_SERVER_FOLDER_MOVE : CMD_SERVER_FILE_MOVE);
    if (requeued != CMDRES_OK) {
        TraceWarning(kTrace, u"Server item of %s not queued: %d", m_operation->GetPath(), requeued);
    }
    // The restore's error comes first: if both steps fail, the second error is found in the log
    // and not in the result.
    return restored != CMDRES_OK ? restored : requeued;
}
