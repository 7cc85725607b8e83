// The local item commands: what the server did to a file or folder (a move,
// a rename, a deletion, a new folder) carried out on the local disk, each
// disk change registered as the service's own first, and the cache's rows
// kept in step. Local content the server has never seen is never lost here:
// a deletion keeps it as a conflict copy, and a move never lands on a file
// that is already at the target.
#include <algorithm>

#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/files/Files.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/VorNodeBank.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/UniquePath.h"

using namespace commandthread;

namespace {

namespace kavora = vxschema::kavora;

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Whether a folder of that identity lies anywhere in the tree below root:
// one listing per folder, and a status call per folder only.
bool FolderLiesBelow(const std::u16string& root, const FileIdentity& wanted) {
    std::vector<std::u16string> pending{root};
    while (!pending.empty()) {
        const std::u16string folder = std::move(pending.back());
        pending.pop_back();
        std::vector<std::u16string> folders, files;
        NS_TARVO_UTILS::ListFolder(folder.c_str(), false, folders, files);
        for (std::u16string& child : folders) {
            FileIdentity identity;
            if (GetFileIdentityW(child, identity) == ERROR_SUCCESS && identity.IsSameFile(wanted)) {
                return true;
            }
            pending.push_back(std::move(child));
        }
    }
    return false;
}

bool IsBelow(const std::u16string& path, const std::u16string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == u'\\';
}

}  // namespace

// --- Steps of these handlers ------------------------------------------------

bool CCommandThread::BuildTargetPath(std::u16string& newPath) {
    std::u16string parent;
    if (FAILED(GetParentOfUniquePath(m_operation->GetUpdatedPath(), parent))) {
        TraceError(kTrace, u"No parent in target path %s", m_operation->GetUpdatedPath());
        return false;
    }
    const std::u16string name = m_operation->GetUpdatedName();
    if (name.empty()) {
        TraceError(kTrace, u"No target name for %s", m_operation->GetPath());
        return false;
    }
    newPath = parent + u"\\" + name;
    // One listing brings the server's rename or move of a folder and a
    // change whose target lies in the folder's old place.
    FollowParentMovedHere(m_operation->GetUpdatedServiceItem().parent_serviceitem_id(), newPath);
    return true;
}

bool CCommandThread::FindServerFolderRow(uint64_t serverId, CFileFolderOperation* row) {
    const HRESULT hr = m_cache->GetFolderByServerId(serverId, m_vaultId, m_userSid, row, true);
    if (FAILED(hr) || !row->HasServerPath()) {
        TraceWarning(kTrace, u"No server folder row for id %llu: 0x%08X", serverId, uint32_t(hr));
        return false;
    }
    return true;
}

std::u16string CCommandThread::CachedHashOf(const std::u16string& path) {
    RowHolder row;
    if (SUCCEEDED(m_cache->GetFileByPath(path.c_str(), row.row, true)) &&
        row.row->HasServerPath() && !row.row->GetHash().empty()) {
        return row.row->GetHash();
    }
    if (SUCCEEDED(m_cache->GetFileByPath(path.c_str(), row.row, false)) &&
        row.row->HasServerPath()) {
        return row.row->GetHash();
    }
    return {};
}

CCommandThread::FileFate CCommandThread::DiscardLocalFile(const std::u16string& path,
                                                          const std::u16string& cachedHash,
                                                          std::u16string& keptPath) {
    keptPath.clear();
    if (!Exists(path)) {
        return FileFate::Deleted;
    }
    // A file the cache holds no hash for was never synced: it counts as edited.
    std::u16string hash;
    if (!cachedHash.empty() && ComputeFileSha256(path, hash) != FILE_HASH_OK) {
        // Unreadable (open elsewhere): what it holds is not known, so it stays.
        TraceWarning(kTrace, u"%s not read; it stays", path);
        return FileFate::Stays;
    }
    if (cachedHash.empty() || !HashStringsEqual(hash, cachedHash)) {
        keptPath = SetAsideConflictCopy(path);
        if (keptPath.empty()) {
            TraceError(kTrace, u"%s holds changes and cannot be set aside; it stays", path);
            return FileFate::Stays;
        }
        return FileFate::Kept;
    }
    CFolderUtil& own = GetFolderUtil();
    own.AddOwnChange(OWN_DELETED, path);
    if (!DeleteFileW(path.c_str())) {
        TraceWarning(kTrace, u"%s not deleted: %u", path, GetLastError());
        own.RemoveOwnChange(OWN_DELETED, path);
        return FileFate::Stays;
    }
    LogEventInformation(u"Deleted %s successfully", path);
    return FileFate::Deleted;
}

CCommandThread::ServiceItem CCommandThread::NewFileItem(const std::u16string& path) {
    ServiceItem item;
    item.set_type(kavora::FILE);
    item.set_name(WideToUtf8(FileNamePart(path)));
    item.set_path(WideToUtf8(path));
    ULONGLONG sizeBytes = 0;
    if (NS_TARVO_UTILS::GetFileSize64(path.c_str(), sizeBytes)) {
        item.set_size(sizeBytes);
    }
    return item;
}

int32_t CCommandThread::QueueKeptFile(const std::u16string& path) {
    return QueueUploadNew(NewFileItem(path));
}

CCommandThread::PathHashes CCommandThread::ReadTreeHashes(const std::u16string& folder) {
    PathHashes hashes;
    for (const bool server : {true, false}) {
        NodeBankOperationMap rows;
        if (FAILED(m_cache->GetDescendants(folder.c_str(), rows, server))) {
            TraceWarning(kTrace, u"Rows under %s not listed", folder);
        }
        // A listing carries no hashes: each file's row is read for it.
        for (const auto& [path, row] : rows) {
            if (row && !row->IsFolder() && hashes.find(path) == hashes.end()) {
                hashes.emplace(path, CachedHashOf(path));
            }
        }
        ReleaseNodeBankOperations(rows);
    }
    return hashes;
}

void CCommandThread::DeleteLocalTree(const std::u16string& folder, const PathHashes& hashes,
                                     std::vector<std::u16string>& failures,
                                     std::vector<std::u16string>& kept) {
    if (!Exists(folder)) {
        return;
    }
    std::vector<std::u16string> folders, files;
    NS_TARVO_UTILS::ListFolder(folder.c_str(), true, folders, files);
    CFolderUtil& own = GetFolderUtil();
    for (const std::u16string& file : files) {
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        std::u16string keptPath;
        const auto known = hashes.find(file);
        const std::u16string hash = known == hashes.end() ? std::u16string() : known->second;
        switch (DiscardLocalFile(file, hash, keptPath)) {
            case FileFate::Deleted:
                break;
            case FileFate::Kept:
                kept.push_back(keptPath);
                break;
            case FileFate::Stays:
                failures.push_back(file);
                break;
        }
    }
    // The deepest folders first; a folder that still holds something stays.
    folders.push_back(folder);
    std::sort(folders.begin(), folders.end(),
              [](const std::u16string& a, const std::u16string& b) { return a.size() > b.size(); });
    for (const std::u16string& path : folders) {
        own.AddOwnChange(OWN_DELETED, path);
        if (RemoveDirectoryW(path.c_str())) {
            continue;
        }
        own.RemoveOwnChange(OWN_DELETED, path);
        const bool holdsKept = std::any_of(
            kept.begin(), kept.end(), [&](const std::u16string& k) { return IsBelow(k, path); });
        if (!holdsKept) {
            TraceWarning(kTrace, u"Folder %s not removed: %u", path, GetLastError());
            failures.push_back(path + u"\\");
        }
    }
}

int32_t CCommandThread::RequeueKeptItems(const std::u16string& folder,
                                         const std::vector<std::u16string>& kept) {
    // The folders that stay for the kept files go up first, shallowest first.
    std::vector<std::u16string> standing;
    for (const std::u16string& path : kept) {
        for (std::u16string parent = path; IsBelow(parent, folder) || parent == folder;) {
            const size_t slash = parent.find_last_of(u'\\');
            if (slash == std::u16string::npos || slash < folder.size()) {
                break;
            }
            parent.resize(slash);
            standing.push_back(parent);
        }
    }
    std::sort(standing.begin(), standing.end(),
              [](const std::u16string& a, const std::u16string& b) {
                  return a.size() != b.size() ? a.size() < b.size() : a < b;
              });
    standing.erase(std::unique(standing.begin(), standing.end()), standing.end());
    int32_t result = CMDRES_OK;
    for (const std::u16string& path : standing) {
        ServiceItem item;
        item.set_type(kavora::FOLDER);
        item.set_name(WideToUtf8(FileNamePart(path)));
        item.set_path(WideToUtf8(path));
        if (SubmitChange(MakeChange(CMD_SERVER_FOLDER_CREATE, item)) != CMDRES_OK) {
            result = CMDRES_FAILED;
        }
    }
    for (const std::u16string& path : kept) {
        if (QueueKeptFile(path) != CMDRES_OK) {
            result = CMDRES_FAILED;
        }
    }
    return result;
}

void CCommandThread::StoreFileIdentity() {
    uint64_t fileId = 0, time = 0;
    if (ReadFileIdentity(fileId, time) && fileId != 0) {
        m_operation->SetFsId(fileId);
    } else {
        TraceWarning(kTrace, u"No file id for %s", m_operation->GetPath());
    }
}

// --- Handlers -----------------------------------------------------------------

int32_t CCommandThread::ApplyLocalMove(const CFileFolderCommand& command) {
    ServiceItem lockedOriginal;
    bool uploadOriginal = false;
    const int32_t result = RunHandler(u"ApplyLocalMove", CMDRES_FAILED, true, [&] {
        return MoveLocalFile(command, lockedOriginal, uploadOriginal);
    });
    if (uploadOriginal && QueueUploadNew(lockedOriginal) != CMDRES_OK) {
        TraceWarning(kTrace, u"Upload of the kept original %s not queued",
                     Utf8ToWide(lockedOriginal.path()));
    }
    return result;
}

int32_t CCommandThread::MoveLocalFile(const CFileFolderCommand& command,
                                      ServiceItem& lockedOriginal, bool& uploadOriginal) {
    // Queued before the server's move or rename of a folder above it ran
    // here, the record names the file where it was: it goes from where the
    // rows say it lies now.
    FollowItemMovedWithFolder(m_operation->GetPath());
    const std::u16string oldPath = m_operation->GetPath();
    ServiceItem target = m_operation->GetUpdatedServiceItem();
    if (!target.has_parent_serviceitem_id()) {
        target.set_parent_serviceitem_id(0);
    }
    std::u16string newPath;
    if (!BuildTargetPath(newPath)) {
        return CMDRES_LOCAL_PATH_FAILED;
    }
    target.set_path(WideToUtf8(newPath));
    bool serverOnly = !m_operation->IsIncluded();
    bool localRowGone = false;

    // The old parent by the old place: the record's item may carry the new
    // parent already (the manager takes it over when it queues the move).
    RowHolder oldParent, newParent;
    std::u16string oldParentPath;
    const bool oldFound =
        SUCCEEDED(GetParentOfUniquePath(oldPath, oldParentPath)) &&
        SUCCEEDED(m_cache->GetFolderByPath(oldParentPath.c_str(), oldParent.row, true)) &&
        oldParent.row->HasServerPath();
    const bool newFound = FindServerFolderRow(target.parent_serviceitem_id(), newParent.row);
    // A folder whose creation is queued has its local row only; one left out
    // of the sync has none.
    RowHolder coming;
    const bool comingFound =
        !newFound &&
        SUCCEEDED(m_cache->GetFolderByServerId(target.parent_serviceitem_id(), m_vaultId, m_userSid,
                                               coming.row, false)) &&
        coming.row->HasServerPath();
    const bool oldExcluded = oldFound && oldParent.row->GetSelectiveSync() == 1;
    const bool newExcluded = newFound && newParent.row->GetSelectiveSync() == 1;

    if (!oldExcluded && newExcluded) {
        // The file leaves the synced part: its local copy goes, unless it
        // holds changes the server has not seen.
        std::u16string keptPath;
        if (DiscardLocalFile(oldPath, m_operation->GetHash(), keptPath) == FileFate::Kept &&
            QueueKeptFile(keptPath) != CMDRES_OK) {
            TraceWarning(kTrace, u"Upload of %s not queued", keptPath);
        }
        // The local row of the old place goes with the file: left behind it
        // would read as a local deletion of the server's file.
        const HRESULT hr = m_cache->DeleteFile(m_operation, false);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Local row of %s not deleted: 0x%08X", oldPath, uint32_t(hr));
            return CMDRES_CACHE_DELETE_FAILED;
        }
        m_operation->SetServiceItem(target);
        serverOnly = true;
    } else if (oldExcluded && !newExcluded) {
        // The file enters the synced part: it comes down.
        if (SubmitChange(MakeChange(CMD_DOWNLOAD_NEW_FILE, target)) != CMDRES_OK) {
            TraceWarning(kTrace, u"Download of %s not queued", newPath);
        }
        m_operation->SetIncluded(true);
    } else if (!serverOnly && !Exists(oldPath) && !Exists(newPath) && LeftItsFolderHere(oldPath)) {
        // Gone from a folder still on the disk, while its local row names
        // the file that was there: it was moved or deleted here before the
        // server's move ran, and the watcher's reports carry that change (a
        // moved file is found again by its identity). Brought down, it
        // would stand beside the moved one as a second item: only the rows
        // follow the server.
        TraceInfo(kTrace, u"%s left its folder here; the rows follow the server to %s", oldPath,
                  newPath);
    } else if (!serverOnly && !Exists(oldPath) && !Exists(newPath) && !oldParentPath.empty() &&
               FolderMovePendingAt(oldParentPath)) {
        // A folder above it is moving: on the disk already, its rows not yet.
        // The file lies at the folder's new place, where the rows say once
        // they follow; taken for gone now, it would come down anew beside
        // itself.
        TraceInfo(kTrace, u"%s waits for the folders above to reach their place", oldPath);
        return CMDRES_RUN_LATER;
    } else if (!serverOnly && !Exists(oldPath) && !Exists(newPath)) {
        // Gone from the disk before the move ran here (a deletion of a folder
        // above it, listed before the move, took it along): the server holds
        // it at its new place, and it comes down there after the move.
        // Its rows may have gone with the folder: they are made afresh at
        // the new place, for the download to fill.
        TraceWarning(kTrace, u"%s is gone from the disk; it comes down at %s", oldPath, newPath);
        RowHolder row;
        localRowGone = FAILED(m_cache->GetFileById(m_operation->GetLocalId(), m_vaultId, m_userSid,
                                                   row.row, false)) ||
                       !row.row->HasServerPath();
        if (localRowGone && FAILED(m_cache->DeleteFile(m_operation, true))) {
            TraceWarning(kTrace, u"Server row of %s not deleted", oldPath);
        }
        const auto held = m_operation->Hold();
        if (!m_operation->HasCommand(CMD_DOWNLOAD_NEW_FILE, true)) {
            m_operation->PushCommand(CFileFolderCommand(CMD_DOWNLOAD_NEW_FILE));
        }
    } else if (!serverOnly) {
        // The server's folder of the target may not have come down yet (its
        // own record runs after this one, and until then only the local row
        // that record wrote stands for it), nor the folders above it that the
        // server made with it: they are made here first, and their records
        // then find them in place.
        std::u16string targetFolder;
        if ((newFound || comingFound) && SUCCEEDED(GetParentOfUniquePath(newPath, targetFolder))) {
            MakeMissingFolders(targetFolder);
        }
        const int32_t moved = MoveFileIntoPlace(oldPath, newPath, lockedOriginal, uploadOriginal);
        if (moved != CMDRES_OK) {
            return moved;
        }
    }

    FinishCommand(false);
    // The local row keeps the write time it had: a move changes no content,
    // and a time taken from the server's item (seconds, not the disk's
    // stamp) would read as a local edit, so that a later deletion on the
    // server would keep the file. Also when more commands follow. The
    // target carries it before it replaces the record's item: a change
    // merged meanwhile writes the record's row as the record stands, and
    // the server's time written there would be read back here as the row's.
    if (!localRowGone && !serverOnly) {
        RowHolder row;
        if (SUCCEEDED(m_cache->GetFileById(m_operation->GetLocalId(), m_vaultId, m_userSid, row.row,
                                           false)) &&
            row.row->HasServerPath()) {
            target.set_os_updated_at(row.row->GetOsUpdatedAt());
        } else {
            TraceWarning(kTrace, u"No local row of %s for its time", newPath);
        }
    }
    // The move changes only the place: the rows keep the content the file
    // holds. A download that ran since the move was listed brought a later
    // revision: taken back to the move's, the rows would hold a hash the file
    // no longer has, and a deletion from the server would then keep the file
    // as a local edit. A move listed with a later edit names content the file
    // does not hold until its download brings it: taken now, the download
    // would read the file as edited here and set it aside as a conflict copy.
    RowHolder held;
    bool contentKept = false;
    if (!localRowGone &&
        SUCCEEDED(m_cache->GetFileById(m_operation->GetLocalId(), m_vaultId, m_userSid, held.row,
                                       true)) &&
        held.row->HasServerPath() && held.row->GetRevision() != target.revision()) {
        const ServiceItem rows = held.row->GetServiceItem();
        contentKept = rows.revision() > target.revision() ||
                      !HashStringsEqual(Utf8ToWide(rows.hash()), Utf8ToWide(target.hash()));
        if (contentKept) {
            TraceInfo(kTrace, u"%s keeps revision %u over the move's %u", newPath, rows.revision(),
                      target.revision());
            target.set_revision(rows.revision());
            target.set_hash(rows.hash());
            target.set_hash_type(rows.hash_type());
            target.set_size(rows.size());
            target.set_updated_at(rows.updated_at());
        }
    }
    m_operation->SetServiceItem(target);
    if (newFound || comingFound) {
        m_operation->SetLocalParentId((newFound ? newParent : coming).row->GetLocalId());
    }
    // The revision the rows claim is their content's: a patch starts from it.
    m_operation->SetRevision(contentKept ? target.revision()
                                         : std::max(command.GetRevision(), target.revision()));
    if (FAILED(m_manager->MovePendingPath(oldPath, newPath, false, m_operation->GetItemText2()))) {
        TraceWarning(kTrace, u"Pending path %s not moved to %s", oldPath, newPath);
    }
    // Rows made afresh: the local one first, whose new id the server row
    // takes (the two are paired by it).
    HRESULT hr = localRowGone ? m_cache->AddLocalFile(m_operation, true)
                 : serverOnly ? m_cache->UpdateServerFile(m_operation, false, false)
                              : m_cache->UpdateFile(m_operation, false, false);
    if (SUCCEEDED(hr) && localRowGone) {
        hr = m_cache->AddServerFile(m_operation, true);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"Rows of %s not updated: 0x%08X", newPath, uint32_t(hr));
        return CMDRES_CACHE_ROW_FAILED;
    }
    return CMDRES_OK;
}

bool CCommandThread::LeftItsFolderHere(const std::u16string& path) {
    std::u16string folder;
    if (FAILED(GetParentOfUniquePath(path, folder)) ||
        GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    RowHolder row;
    return SUCCEEDED(m_cache->GetFileById(m_operation->GetLocalId(), m_vaultId, m_userSid, row.row,
                                          false)) &&
           row.row->HasServerPath() && row.row->GetPath() == path && row.row->GetFsId() != 0;
}

int32_t CCommandThread::MoveFileIntoPlace(const std::u16string& oldPath,
                                          const std::u16string& newPath,
                                          ServiceItem& lockedOriginal, bool& uploadOriginal) {
    RowHolder placed;
    const HRESULT found = m_cache->GetFileByPath(newPath.c_str(), placed.row, true);
    if (FAILED(found)) {
        TraceWarning(kTrace, u"Server row of %s not read: 0x%08X", newPath, uint32_t(found));
    } else if (placed.row->HasServerPath() && placed.row->GetPath() == newPath) {
        TraceInfo(kTrace, u"%s is in place already", newPath);
        return CMDRES_OK;
    }
    const std::u16string hash = m_operation->GetHash();
    if (Exists(newPath)) {
        if (!Exists(oldPath) && !HasLocalEdits(newPath, hash)) {
            TraceInfo(kTrace, u"%s was moved here already", newPath);
            return CMDRES_OK;
        }
        // Another file is at the target: it is kept under a conflict name
        // and goes up as a new file, never replaced.
        const std::u16string kept = SetAsideConflictCopy(newPath);
        if (kept.empty()) {
            TraceError(kTrace, u"%s is taken and cannot be set aside", newPath);
            return CMDRES_LOCAL_PATH_FAILED;
        }
        if (QueueKeptFile(kept) != CMDRES_OK) {
            TraceWarning(kTrace, u"Upload of %s not queued", kept);
        }
    }
    if (MoveItem(oldPath, newPath, 0, false)) {
        return CMDRES_OK;
    }
    TraceWarning(kTrace, u"%s not moved; copying it", oldPath);
    if (!CopyItem(oldPath, newPath)) {
        return CMDRES_LOCAL_PATH_FAILED;
    }
    std::u16string copyHash;
    if (ComputeFileSha256(newPath, copyHash) != FILE_HASH_OK) {
        TraceWarning(kTrace, u"Copy %s not hashed", newPath);
    }
    if (!copyHash.empty() && HashStringsEqual(copyHash, hash)) {
        // The original stays where it is (it could not be moved) and goes up
        // as a new file once this command is done.
        lockedOriginal = NewFileItem(oldPath);
        uploadOriginal = true;
        StoreFileIdentity();
        return CMDRES_OK;
    }
    TraceError(kTrace, u"Copy %s differs from the original; removed", newPath);
    CFolderUtil& own = GetFolderUtil();
    own.AddOwnChange(OWN_DELETED, newPath);
    if (!DeleteFileW(newPath.c_str())) {
        TraceError(kTrace, u"Copy %s not removed: %u", newPath, GetLastError());
        own.RemoveOwnChange(OWN_DELETED, newPath);
    }
    return CMDRES_LOCAL_PATH_FAILED;
}

int32_t CCommandThread::DeleteLocalItem(const CFileFolderCommand&) {
    return RunHandler(u"DeleteLocalItem", CMDRES_FAILED, false, [&] {
        const std::u16string queuedAt = m_operation->GetPath();
        const bool followed = FollowPlaceholderToItem();
        const int32_t result = m_operation->IsFolder() ? DeleteLocalFolder() : DeleteOneLocalFile();
        // The manager knows the record by its placeholder path.
        if (followed) {
            m_operation->SetPath(queuedAt);
        }
        return result;
    });
}

// A deletion that replaced a creation before it ran names the item by that
// creation's placeholder path, which never reaches the disk. Another record
// of the item (two passes brought it) may have made it: the deletion goes
// where the item's rows put it, and the placeholder's rows go with it.
bool CCommandThread::FollowPlaceholderToItem() {
    const std::u16string placeholder = m_operation->GetPath();
    const uint64_t serverId = m_operation->GetServerId();
    if (!IsUniquePath(placeholder) || serverId == 0) {
        return false;
    }
    const bool folder = m_operation->IsFolder();
    RowHolder made;
    const HRESULT found =
        folder ? m_cache->GetFolderByServerId(serverId, m_vaultId, m_userSid, made.row, false)
               : m_cache->GetFileByServerId(serverId, m_vaultId, m_userSid, made.row, false);
    if (FAILED(found) || !made.row->HasServerPath() || IsUniquePath(made.row->GetPath())) {
        return false;
    }
    TraceInfo(kTrace, u"%s was made at %s; deleted there", placeholder, made.row->GetPath());
    if (FAILED(folder ? m_cache->DeleteFolder(m_operation, true)
                      : m_cache->DeleteFile(m_operation, true))) {
        TraceWarning(kTrace, u"Placeholder rows of %s not deleted", placeholder);
    }
    m_operation->SetPath(made.row->GetPath());
    return true;
}

int32_t CCommandThread::DeleteOneLocalFile() {
    // Queued before the server's move or rename of a folder above it ran
    // here, the deletion names the file where it was: it goes from where the
    // rows say it lies now, or the move would bring it back.
    FollowItemMovedWithFolder(m_operation->GetPath());
    const std::u16string path = m_operation->GetPath();
    if (m_operation->IsIncluded()) {
        std::u16string kept;
        switch (DiscardLocalFile(path, CachedHashOf(path), kept)) {
            case FileFate::Deleted:
                break;
            case FileFate::Kept:
                // The server's file is gone, the local changes stay: the copy
                // goes up as a new file.
                if (QueueKeptFile(kept) != CMDRES_OK) {
                    TraceWarning(kTrace, u"Upload of %s not queued", kept);
                }
                break;
            case FileFate::Stays:
                return CMDRES_LOCAL_DELETE_FAILED;
        }
    }
    const HRESULT hr = m_cache->DeleteFile(m_operation, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Rows of %s not deleted: 0x%08X", path, uint32_t(hr));
        return CMDRES_CACHE_DELETE_FAILED;
    }
    return CMDRES_OK;
}

int32_t CCommandThread::DeleteLocalFolder() {
    // As for a file: from where the rows say the folder lies now.
    FollowItemMovedWithFolder(m_operation->GetPath());
    const std::u16string path = m_operation->GetPath();
    std::vector<std::u16string> undeleted, kept;
    if (m_operation->IsIncluded()) {
        DeleteLocalTree(path, ReadTreeHashes(path), undeleted, kept);
    }
    if (FAILED(m_manager->RemoveFromErrorList(m_userSid, m_vaultId, path))) {
        TraceWarning(kTrace, u"Error list under %s not cleared", path);
    }
    if (!undeleted.empty()) {
        TraceWarning(kTrace, u"%u items under %s not deleted", uint32_t(undeleted.size()), path);
        NodeBankOperationMap rows;
        if (FAILED(m_cache->GetDescendants(path.c_str(), rows, true))) {
            TraceWarning(kTrace, u"Rows under %s not listed", path);
        }
        for (const auto& [rowPath, row] : rows) {
            if (!row) {
                continue;
            }
            const bool stays =
                std::any_of(undeleted.begin(), undeleted.end(),
                            [&, &rowPath = rowPath](const std::u16string& failed) {
                                return failed == rowPath || failed == rowPath + u"\\";
                            });
            if (stays) {
                continue;
            }
            const HRESULT hr =
                row->IsFolder() ? m_cache->DeleteFolder(row, true) : m_cache->DeleteFile(row, true);
            if (FAILED(hr)) {
                TraceWarning(kTrace, u"Rows of %s not deleted: 0x%08X", rowPath, uint32_t(hr));
            }
        }
        ReleaseNodeBankOperations(rows);
        if (RequeueKeptItems(path, kept) != CMDRES_OK) {
            TraceWarning(kTrace, u"Kept items under %s not all queued", path);
        }
        return CMDRES_LOCAL_DELETE_FAILED;
    }
    HRESULT hr = m_cache->DeleteFolder(m_operation, true);
    if (SUCCEEDED(hr)) {
        hr = m_cache->DeleteDescendants(m_operation, true);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"Rows of %s not deleted: 0x%08X", path, uint32_t(hr));
        return CMDRES_CACHE_DELETE_FAILED;
    }
    // Rows are gone first, so that the new uploads find a clean place.
    if (RequeueKeptItems(path, kept) != CMDRES_OK) {
        TraceWarning(kTrace, u"Kept items under %s not all queued", path);
    }
    return CMDRES_OK;
}

int32_t CCommandThread::CreateLocalFolder(const CFileFolderCommand&) {
    return RunHandler(u"CreateLocalFolder", CMDRES_LOCAL_OP_FAILED, false,
                      [&] { return CreateLocalFolderSteps(); });
}

// A folder that comes down again (included anew, or from a scan) has its
// server row already: it is updated, never added twice.
HRESULT CCommandThread::WriteServerFolderRow() {
    bool exists = false;
    if (FAILED(m_cache->FolderExists(m_operation, true, true, exists))) {
        TraceWarning(kTrace, u"Server row of %s not looked up", m_operation->GetPath());
    }
    return exists || m_operation->GetParameter() == 3
               ? m_cache->UpdateServerFolder(m_operation, true, false)
               : m_cache->AddServerFolder(m_operation, true);
}

void CCommandThread::MakeMissingFolders(const std::u16string& folder) {
    const std::u16string root = SyncFolder();
    std::vector<std::u16string> missing;
    std::u16string at = folder;
    while (!at.empty() && !EqualsNoCase(at, root) &&
           GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES) {
        missing.push_back(at);
        std::u16string up;
        if (FAILED(GetParentOfUniquePath(at, up)) || up == at) {
            break;
        }
        at = up;
    }
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        if (MakeLocalFolder(*made) != CMDRES_OK) {
            return;
        }
    }
}

int32_t CCommandThread::MakeLocalFolder(const std::u16string& path) {
    CFolderUtil& own = GetFolderUtil();
    own.AddOwnChange(OWN_FOLDER_CREATED, path);
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        return CMDRES_OK;
    }
    const DWORD error = GetLastError();
    own.RemoveOwnChange(OWN_FOLDER_CREATED, path);
    TraceWarning(kTrace, u"Folder %s not made: %u", path, error);
    // A folder already there is the folder wanted; a file there is not.
    if (error != ERROR_ALREADY_EXISTS ||
        GetFileAttributesW(path.c_str()) != FILE_ATTRIBUTE_DIRECTORY) {
        ReportOccurrence(10, 2);
        return CMDRES_LOCAL_OP_FAILED;
    }
    return CMDRES_OK;
}

int32_t CCommandThread::CreateLocalFolderSteps() {
    std::u16string uniquePath = m_operation->GetPath();
    // The record keeps the path it was queued with; a folder above it that
    // was renamed or moved since has taken the row along.
    RowHolder queued;
    if (m_operation->GetLocalId() != 0 &&
        SUCCEEDED(m_cache->GetFolderById(m_operation->GetLocalId(), m_vaultId, m_userSid,
                                         queued.row, false)) &&
        queued.row->HasServerPath() && queued.row->GetPath() != uniquePath) {
        TraceInfo(kTrace, u"%s has moved to %s with a folder above it", uniquePath,
                  queued.row->GetPath());
        uniquePath = queued.row->GetPath();
    }
    std::u16string parent, name;
    if (FAILED(GetParentOfUniquePath(uniquePath, parent)) ||
        FAILED(GetNameOfUniquePath(uniquePath, name))) {
        TraceError(kTrace, u"No local path for %s", uniquePath);
        return CMDRES_LOCAL_OP_FAILED;
    }
    std::u16string path = parent + u"\\" + name;
    FollowParentMovedHere(path);
    // Brought by two passes (the push feed and a scan), the folder may have
    // been made by the first and renamed, moved or deleted here since: that
    // change comes through on its own (a deletion's report may still wait
    // for its cooldown, the rows still at the folder's place), and the
    // folder is not made again.
    RowHolder made;
    const bool madeBefore =
        SUCCEEDED(m_cache->GetFolderByServerId(m_operation->GetServerId(), m_vaultId, m_userSid,
                                               made.row, false)) &&
        made.row->HasServerPath() && made.row->GetFsId() != 0;
    FileIdentity there;
    const bool present = GetFileIdentityW(path, there) == ERROR_SUCCESS;
    const bool madeHere = present && madeBefore && there.inode == made.row->GetFsId();
    // Listed again from an earlier point, the creation finds the folder's
    // rows at a later revision (a move or rename of the server's carried out
    // here since): they say where the server has it, and the creation's
    // parent and name would put it back there with the next change sent.
    const bool listedBefore = madeHere && made.row->GetRevision() > m_operation->GetRevision();
    if (listedBefore) {
        TraceInfo(kTrace, u"%s was made already; its rows are at revision %u, the creation's %u",
                  path, made.row->GetRevision(), m_operation->GetRevision());
    } else if (!present && madeBefore) {
        TraceInfo(kTrace, u"%s was made already and is %s here now", path, made.row->GetPath());
    }
    if (listedBefore || (!present && madeBefore)) {
        // The made folder's row stands for the item; a placeholder row of
        // this record's own would never be filled.
        if (IsUniquePath(uniquePath)) {
            m_operation->SetPath(uniquePath);
            if (FAILED(m_cache->DeleteFolder(m_operation, false))) {
                TraceWarning(kTrace, u"Placeholder row %s not deleted", uniquePath);
            }
        }
        return CMDRES_OK;
    }
    m_operation->SetPath(path);
    LogEventInformation(u"Processing new folder %s", path);

    // An excluded folder gets its server row only: the manager writes no
    // local row for it, and nothing is made on disk.
    ServiceItem item = m_operation->GetServiceItem();
    RowHolder serverRow;
    const bool excluded =
        (SUCCEEDED(
             m_cache->GetFolderByServerId(item.id(), m_vaultId, m_userSid, serverRow.row, true)) &&
         serverRow.row->HasServerPath() && serverRow.row->GetSelectiveSync() == 1) ||
        !m_operation->IsIncluded();
    if (excluded) {
        TraceInfo(kTrace, u"%s is excluded; not made on disk", path);
        m_operation->SetSelectiveSync(1);
        const HRESULT hr = WriteServerFolderRow();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Server row of %s not added: 0x%08X", path, uint32_t(hr));
            return CMDRES_CACHE_WRITE_FAILED;
        }
        return CMDRES_OK;
    }
    if (HRESULT hr = m_cache->UpdateLocalFolder(m_operation, false, false); FAILED(hr)) {
        TraceError(kTrace, u"Local row of %s not updated: 0x%08X", path, uint32_t(hr));
        return CMDRES_CACHE_LOCAL_FAILED;
    }

    // The folder the first pass made is there: it is not made again (the
    // user renaming it meanwhile would be left with a second, empty one).
    if (madeHere) {
        TraceInfo(kTrace, u"%s was made already", path);
    } else if (const int32_t result = MakeLocalFolder(path); result != CMDRES_OK) {
        return result;
    }
    item.set_path(WideToUtf8(path));
    if (!item.has_parent_serviceitem_id()) {
        item.set_parent_serviceitem_id(0);
    }
    m_operation->SetServiceItem(item);
    StoreFileIdentity();
    FinishCommand(false);
    if (HRESULT hr = m_cache->UpdateLocalFolder(m_operation, true, false); FAILED(hr)) {
        TraceError(kTrace, u"Local row of %s not updated: 0x%08X", path, uint32_t(hr));
        return CMDRES_CACHE_LOCAL_FAILED;
    }
    const HRESULT hr = WriteServerFolderRow();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Server row of %s not written: 0x%08X", path, uint32_t(hr));
        return CMDRES_CACHE_LOCAL_FAILED;
    }
    if (FAILED(ApplyFolderSettingsTree(m_operation, false))) {
        TraceWarning(kTrace, u"Folder settings of %s not applied", path);
    }
    return CMDRES_OK;
}

int32_t CCommandThread::ApplyLocalFolderMove(const CFileFolderCommand& command) {
    return RunHandler(u"ApplyLocalFolderMove", CMDRES_LOCAL_MOVE_FAILED, false,
                      [&] { return MoveLocalFolder(command.GetType()); });
}

bool CCommandThread::IsPlaceIncluded(const std::u16string& path) {
    const std::u16string root = SyncFolder();
    std::u16string folder;
    for (std::u16string at = path; SUCCEEDED(GetParentOfUniquePath(at, folder)) &&
                                   !folder.empty() && folder != at && !EqualsNoCase(folder, root);
         at = folder) {
        RowHolder row;
        if (FAILED(m_cache->GetFolderByPath(folder.c_str(), row.row, true))) {
            return true;
        }
        if (row.row->HasServerPath()) {
            return row.row->GetSelectiveSync() == 0;
        }
    }
    return true;
}

int32_t CCommandThread::MoveLocalFolder(int32_t type) {
    const bool onDisk = m_operation->IsIncluded();
    bool serverOnly = !onDisk;
    // As for a file: from where the rows say the folder lies now.
    if (onDisk) {
        FollowItemMovedWithFolder(m_operation->GetPath());
    }
    const std::u16string oldPath = m_operation->GetPath();
    ServiceItem target = m_operation->GetUpdatedServiceItem();
    std::u16string newPath;
    if (!BuildTargetPath(newPath)) {
        return CMDRES_LOCAL_MOVE_FAILED;
    }
    target.set_path(WideToUtf8(newPath));

    RowHolder newParent;
    bool included = true;
    const HRESULT parentFound = m_cache->GetFolderByServerId(
        target.parent_serviceitem_id(), m_vaultId, m_userSid, newParent.row, true);
    if (SUCCEEDED(parentFound) && newParent.row->HasServerPath()) {
        included = newParent.row->GetSelectiveSync() == 0;
    } else if (SUCCEEDED(parentFound)) {
        // A folder the cache does not know yet (the server made it, and its
        // creation waits behind this move) is no excluded one. It is made
        // here first, as for a file moved into it; its own record then finds
        // it in place.
        included = IsPlaceIncluded(newPath);
        std::u16string targetFolder;
        if (onDisk && included && SUCCEEDED(GetParentOfUniquePath(newPath, targetFolder)) &&
            GetFileAttributesW(targetFolder.c_str()) == INVALID_FILE_ATTRIBUTES &&
            MakeLocalFolder(targetFolder) != CMDRES_OK) {
            return CMDRES_LOCAL_MOVE_FAILED;
        }
    }

    // The folder this command moves, to tell it apart if it goes on.
    FileIdentity moved;
    if (onDisk && included) {
        RowHolder placed;
        if (FAILED(m_cache->GetFolderByPath(newPath.c_str(), placed.row, true))) {
            TraceWarning(kTrace, u"Server row of %s not read", newPath);
        }
        if (placed.row->HasServerPath() && placed.row->GetPath() == newPath) {
            TraceInfo(kTrace, u"%s is in place already", newPath);
        } else {
            if (GetFileIdentityW(oldPath, moved) != ERROR_SUCCESS) {
                moved = FileIdentity();
            }
            if (!MoveItem(oldPath, newPath, MOVEFILE_REPLACE_EXISTING, true)) {
                return CMDRES_LOCAL_MOVE_FAILED;
            }
        }
    }

    bool queuedExclusion = false;
    if (type == CMD_LOCAL_FOLDER_MOVE) {
        if (!included && m_operation->GetSelectiveSync() == 0) {
            CFileFolderInfo change =
                MakeChange(CMD_SELECTIVE_SYNC_EXCLUDE, m_operation->GetServiceItem());
            change.SetLocalId(m_operation->GetLocalId());
            change.SetLocalParentId(m_operation->GetLocalParentId());
            if (SubmitChange(change) != CMDRES_OK) {
                TraceWarning(kTrace, u"Exclusion of %s not queued", oldPath);
            }
            queuedExclusion = true;
            serverOnly = true;
            m_operation->SetParameter(5);
        } else if (!onDisk && included && m_operation->GetSelectiveSync() == 1) {
            if (SubmitChange(MakeChange(CMD_SELECTIVE_SYNC_INCLUDE, target)) != CMDRES_OK) {
                TraceWarning(kTrace, u"Inclusion of %s not queued", newPath);
            }
            m_operation->SetIncluded(true);
        }
    }

    RefreshLocalParentId();
    if (!target.has_parent_serviceitem_id()) {
        target.set_parent_serviceitem_id(0);
    }
    if (!target.has_revision()) {
        TraceInfo(kTrace, u"Target of %s has no revision (state %d)", oldPath,
                  m_operation->GetState());
        target.set_revision(m_operation->GetRevision());
    }
    const std::u16string name = m_operation->GetUpdatedName();
    m_operation->SetServiceItem(target);
    if (FAILED(m_manager->MovePendingPath(oldPath, newPath, true, m_operation->GetItemText2()))) {
        TraceWarning(kTrace, u"Pending path %s not moved to %s", oldPath, newPath);
    }
    m_operation->SetName(name);
    FinishCommand(false);

    const HRESULT renamed =
        serverOnly ? m_cache->RenameTree(oldPath.c_str(), newPath.c_str(), true, false)
                   : m_cache->RenameTree(oldPath.c_str(), newPath.c_str(), false, onDisk);
    if (FAILED(renamed)) {
        TraceError(kTrace, u"Rows under %s not renamed: 0x%08X", oldPath, uint32_t(renamed));
        return CMDRES_CACHE_ROW_FAILED;
    }
    const HRESULT hr = serverOnly ? m_cache->UpdateServerFolder(m_operation, false, false)
                                  : m_cache->UpdateFolder(m_operation, false, false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Rows of %s not updated: 0x%08X", newPath, uint32_t(hr));
        return CMDRES_CACHE_UPDATE_FAILED;
    }
    // Deleted here once the move had reached the disk and before its rows
    // followed: the deletion's report found no rows at the new place, so
    // the deletion goes up from here. With the folder above gone too, a
    // move or deletion of that folder took it, and its report settles it.
    // Moved or renamed away here instead, its report went from the old rows
    // to this record, whose queue now holds that move, or it is still on its
    // way: the folder is not gone while it lies elsewhere in the sync folder.
    std::u16string newFolderParent;
    if (onDisk && included && !serverOnly &&
        GetFileAttributesW(newPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
        SUCCEEDED(GetParentOfUniquePath(newPath, newFolderParent)) &&
        GetFileAttributesW(newFolderParent.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !m_operation->HasCommand(CMD_SERVER_FOLDER_MOVE, true) &&
        !m_operation->HasCommand(CMD_SERVER_FOLDER_RENAME, true)) {
        if (moved.inode != 0 && FolderLiesBelow(m_operation->GetItemText2(), moved)) {
            TraceInfo(kTrace, u"%s was moved on here while it moved; its report carries it",
                      newPath);
            return CMDRES_OK;
        }
        TraceInfo(kTrace, u"%s was deleted here while it moved", newPath);
        CFileFolderInfo deletion =
            MakeChange(CMD_SERVER_FOLDER_DELETE, m_operation->GetServiceItem());
        deletion.SetLocalId(m_operation->GetLocalId());
        if (SubmitChange(deletion) != CMDRES_OK) {
            TraceWarning(kTrace, u"Deletion of %s not queued", newPath);
        }
        return CMDRES_OK;
    }
    if (!serverOnly && FAILED(ApplyFolderSettingsTree(m_operation, false))) {
        TraceWarning(kTrace, u"Folder settings of %s not applied", newPath);
    }
    if (queuedExclusion) {
        m_operation->SetPath(oldPath);
    }
    return CMDRES_OK;
}
