#include "service/fileops/FileSystemEventHandler.h"

#include <algorithm>

#include "include/PathUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/clock/Clock.h"
#include "platform/trace/Trace.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/FolderUtil.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("FileSystemEventHandler");

std::u16string ParentOf(const std::u16string& path) {
    CStringW parent;
    if (!GetParentFolder(CStringW(path.c_str()), parent)) {
        return {};
    }
    return std::u16string(parent.GetString());
}

// Puts newFolder in the place of folder when path is folder or lies below it.
bool Rebase(std::u16string& path, const std::u16string& folder, const std::u16string& newFolder) {
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0 ||
        (path.size() > folder.size() && path[folder.size()] != u'\\')) {
        return false;
    }
    path = newFolder + path.substr(folder.size());
    return true;
}

bool Exists(const std::u16string& path) {
    FileIdentity identity;
    return GetFileIdentityW(path, identity) == ERROR_SUCCESS;
}

FileKey KeyOf(const FileIdentity& identity) {
    return {identity.device, identity.inode, identity.birthStamp};
}

}  // namespace

size_t FileKeyHash::operator()(const FileKey& key) const noexcept {
    size_t hash = std::hash<uint64_t>()(key.inode);
    hash ^= std::hash<uint64_t>()(key.device) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    hash ^=
        std::hash<uint64_t>()(key.birthStamp) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    return hash;
}

bool IsTemporarySaveName(const std::u16string& path) {
    const std::u16string name = FileNamePart(path);
    if (name.size() > 4) {
        std::u16string extension = name.substr(name.size() - 4);
        for (char16_t& c : extension) {
            c = (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
        }
        if (extension == u".tmp") {
            return true;
        }
    }
    if (name.size() != 8) {
        return false;
    }
    for (const char16_t c : name) {
        const bool hex =
            (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

CFileSystemEventHandler::CFileSystemEventHandler()
    : m_folderUtil(&GetFolderUtil()), m_syncFolderReader(&ReadSyncFolderFromSettings) {}

CFileSystemEventHandler::~CFileSystemEventHandler() {
    Stop();
    if (m_manager) {
        m_manager->Release();
    }
    if (m_cache) {
        m_cache->Release();
    }
}

HRESULT CFileSystemEventHandler::Init(const std::u16string& machineId,
                                      IFileFolderOperationsManager* manager, IVorNodeBank* cache,
                                      uint64_t cooldownMs, uint32_t timerIntervalMs) {
    if (!manager || !cache) {
        return E_INVALIDARG;
    }
    m_machineId = machineId;
    m_manager = manager;
    m_manager->AddRef();
    m_cache = cache;
    m_cache->AddRef();
    m_cooldownMs = cooldownMs;
    m_timerIntervalMs = timerIntervalMs;
    m_hasTimer = m_timerManager.Start() && m_timer.Register(m_timerManager, [this](HANDLE) {
        OnTimer();
        m_timer.Arm(m_timerIntervalMs);
    });
    if (!m_hasTimer || !m_timer.Arm(m_timerIntervalMs)) {
        return E_FAIL;
    }
    return S_OK;
}

void CFileSystemEventHandler::Stop() {
    m_stopped = true;
    // Unregistering waits for a tick that runs; none starts afterwards.
    m_timer.Unregister();
    m_timerManager.Stop(INFINITE);
    std::lock_guard guard(m_lock);
    m_cooldown.clear();
    m_cooldownByKey.clear();
    m_cooldownByPath.clear();
    m_cooldownByInode.clear();
    m_deletionGroups.clear();
    m_groupsByKey.clear();
    m_renameMemory.clear();
    m_rescans.clear();
}

void CFileSystemEventHandler::DropVault(const std::u16string& userSid,
                                        const std::u16string& vaultId) {
    auto ofVault = [&](const CChangeEntry& entry) {
        return entry.userSid == userSid && entry.vaultId == vaultId;
    };
    std::lock_guard guard(m_lock);
    for (auto entry = m_cooldown.begin(); entry != m_cooldown.end();) {
        const auto next = std::next(entry);
        if (ofVault(*entry)) {
            EraseCooldownEntry(entry);
        }
        entry = next;
    }
    for (auto group = m_deletionGroups.begin(); group != m_deletionGroups.end();) {
        if (!ofVault(*group)) {
            ++group;
            continue;
        }
        m_groupsByKey.erase(group->key);
        group = m_deletionGroups.erase(group);
    }
    std::erase_if(m_rescans, [&](const auto& rescan) { return ofVault(rescan.second); });
}

void CFileSystemEventHandler::SetSyncFolderReader(SyncFolderReader reader) {
    m_syncFolderReader = std::move(reader);
}

void CFileSystemEventHandler::SetFolderUtil(CFolderUtil* folderUtil) {
    m_folderUtil = folderUtil;
}

bool CFileSystemEventHandler::PendingFront(const std::u16string& path, int32_t& type,
                                           std::u16string& target) {
    CFileFolderOperation* record = nullptr;
    if (m_manager->FindOperation(path, &record) != FFOM_FOUND || !record) {
        return false;
    }
    const std::list<CFileFolderCommand> queue = record->CopyCommands();
    if (!queue.empty()) {
        type = queue.front().GetType();
        target = record->GetUpdatedPath();
    }
    record->Release();
    return !queue.empty();
}

bool CFileSystemEventHandler::IsPendingType(const std::u16string& path,
                                            std::initializer_list<int32_t> types) {
    int32_t front = CMD_NONE;
    std::u16string target;
    return PendingFront(path, front, target) &&
           std::find(types.begin(), types.end(), front) != types.end();
}

bool CFileSystemEventHandler::IsItemPending(const CChangeEntry& deleted) {
    RowHolder row;
    int32_t front = CMD_NONE;
    std::u16string target;
    return GetHeldItemRow(deleted, row.row) && PendingFront(row.row->GetPath(), front, target);
}

bool CFileSystemEventHandler::GetHeldItemRow(const CChangeEntry& deleted,
                                             CFileFolderOperation* row) {
    row->SetPath(u"");
    return SUCCEEDED(m_cache->GetFileById(deleted.heldForLocalId, deleted.vaultId, deleted.userSid,
                                          row, false)) &&
           !row->GetPath().empty();
}

HRESULT CFileSystemEventHandler::OnFileCreated(const std::u16string& path,
                                               const std::u16string& userSid,
                                               const std::u16string& accountId,
                                               const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a file was created: %s", path.c_str());
    if (!IsReady()) {
        return E_INVALIDARG;
    }
    if (m_folderUtil->IsOwnChange(CMD_UPLOAD_NEW_FILE, path)) {
        m_folderUtil->RemoveOwnChange(CMD_UPLOAD_NEW_FILE, path);
        return S_OK;
    }
    if (IsPendingType(path, {CMD_DOWNLOAD_NEW_FILE, CMD_DOWNLOAD_CHANGED_FILE, CMD_LOCAL_FILE_MOVE,
                             CMD_LOCAL_FILE_RENAME})) {
        return S_OK;
    }
    // Renamed just before a folder above moved, its rename found it gone:
    // found again at the folder's new place, it is that rename's file.
    const RenamedAway away = TakeRenamedAway(path);
    return AddCooldownEntry(path, away.from, userSid, accountId, vaultId, nullptr,
                            away.fromBeforeFolderMove);
}

HRESULT CFileSystemEventHandler::OnFileUpdated(const std::u16string& path,
                                               const std::u16string& userSid,
                                               const std::u16string& accountId,
                                               const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a file was updated: %s", path.c_str());
    if (!IsReady()) {
        return E_INVALIDARG;
    }
    // A download writes a temporary file and renames it into place, so an
    // update of the file itself is the user's, even while the download's
    // record is still pending or its own-change entry still stands (both
    // outlive the rename): dropped, an edit made right after a download
    // would never go up. The cooldown passes over a file its row describes.
    m_folderUtil->RemoveOwnChange(CMD_UPLOAD_CHANGED_FILE, path);
    return AddCooldownEntry(path, {}, userSid, accountId, vaultId, nullptr);
}

HRESULT CFileSystemEventHandler::OnFileDeleted(const std::u16string& path,
                                               const std::u16string& userSid,
                                               const std::u16string& accountId,
                                               const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a file was deleted: %s", path.c_str());
    if (!IsReady()) {
        return E_INVALIDARG;
    }
    // What we put here is gone: a creation of ours noted here is over (a
    // download notes its file once it is in place, and the report may have
    // come first), and the next creation reported here is someone else's,
    // such as the user's move of the item back.
    m_folderUtil->RemoveOwnChange(CMD_UPLOAD_NEW_FILE, path);
    m_folderUtil->RemoveOwnChange(CMD_SERVER_FOLDER_CREATE, path);
    if (m_folderUtil->IsOwnChange(CMD_SERVER_FILE_DELETE, path)) {
        m_folderUtil->RemoveOwnChange(CMD_SERVER_FILE_DELETE, path);
        return S_OK;
    }
    // One look at the record pending here: its command thread may take the
    // front command off between two looks, and the second would then miss
    // the move the first saw.
    int32_t front = CMD_NONE;
    std::u16string target;
    const bool pending = PendingFront(path, front, target);
    auto frontIs = [&](std::initializer_list<int32_t> types) {
        return pending && std::find(types.begin(), types.end(), front) != types.end();
    };
    // Gone from where our pending move puts its item (still going up), it
    // was deleted after the move; so was one gone from where the server's
    // move carried out here put it (sent below as any deletion).
    const bool movedHere =
        frontIs({CMD_SERVER_FILE_MOVE, CMD_SERVER_FOLDER_MOVE}) && target == path;
    // The server's move or rename of the file pending from here: the user
    // deleted the file before it ran (it then brings nothing down and only
    // its rows follow the server), or its own step took the file away. The
    // deletion waits for the record's end and is then taken where the rows
    // put the item, if the file is not there.
    if (frontIs({CMD_LOCAL_FILE_MOVE, CMD_LOCAL_FILE_RENAME}) && target != path) {
        TraceInfo(kTrace, u"%s: the server's move of it is pending; the deletion waits for it",
                  path.c_str());
        return AddDeletion(path, userSid, accountId, vaultId, DeletionWait::ItemRecord, target);
    }
    // Any other move still pending, ours or the server's folder's, leaves its
    // old place: the item moved away is no deletion.
    if (frontIs({CMD_LOCAL_DELETE, CMD_LOCAL_FOLDER_MOVE, CMD_SERVER_FILE_MOVE,
                 CMD_SERVER_FOLDER_MOVE, CMD_SELECTIVE_SYNC_EXCLUDE}) &&
        !movedHere) {
        TraceInfo(kTrace, u"%s: work pending there, the deletion is not ours to send",
                  path.c_str());
        return S_OK;
    }
    // A download may have put the file in place just before it was deleted:
    // once the download has ended, a file gone with its row still there was
    // the user's to delete.
    const bool afterDownload = frontIs({CMD_DOWNLOAD_NEW_FILE, CMD_DOWNLOAD_CHANGED_FILE});
    return AddDeletion(path, userSid, accountId, vaultId,
                       afterDownload ? DeletionWait::Download : DeletionWait::None);
}

HRESULT CFileSystemEventHandler::OnFileRenamed(const std::u16string& oldPath,
                                               const std::u16string& newPath,
                                               const std::u16string& userSid,
                                               const std::u16string& accountId,
                                               const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a file was renamed from: %s, to: %s", oldPath.c_str(),
              newPath.c_str());
    if (!IsReady()) {
        return E_INVALIDARG;
    }
    if (TakeOwnMove(CMD_SERVER_FILE_RENAME, oldPath, newPath)) {
        return S_OK;
    }
    if (IsPendingType(oldPath, {CMD_LOCAL_FILE_RENAME}) ||
        IsPendingType(newPath, {CMD_LOCAL_FILE_RENAME})) {
        return S_OK;
    }
    if (!Exists(newPath)) {
        RowHolder folder;
        if (GetLocalFolderRow(oldPath, folder.row)) {
            return OnFolderRenamed(oldPath, newPath, userSid, accountId, vaultId);
        }
    }
    m_manager->MovePendingOperation(oldPath, newPath);
    const RenamedAway away = TakeRenamedAway(oldPath);
    const std::u16string& from = away.from.empty() ? oldPath : away.from;
    FileKey key;
    const HRESULT result = AddCooldownEntry(newPath, from, userSid, accountId, vaultId, &key,
                                            away.fromBeforeFolderMove);
    if (FAILED(result)) {
        RememberRenamedAway(from, newPath, away.fromBeforeFolderMove);
        return result;
    }
    RememberTempRename(oldPath, newPath, key);
    ForgetTempRename(newPath);
    return S_OK;
}

bool CFileSystemEventHandler::TakeOwnMove(int32_t kind, const std::u16string& oldPath,
                                          const std::u16string& newPath) {
    if (!m_folderUtil->IsOwnChange(kind, oldPath, newPath)) {
        return false;
    }
    m_folderUtil->RemoveOwnChange(kind, oldPath, newPath);
    // Reported as one move, the halves noted with it (a deletion at the old
    // place, a creation at the new) will not come: left until they expire,
    // they would take the user's next deletion or creation there for ours.
    m_folderUtil->RemoveOwnChange(CMD_SERVER_FILE_DELETE, oldPath);
    m_folderUtil->RemoveOwnChange(
        kind == CMD_SERVER_FOLDER_RENAME ? CMD_SERVER_FOLDER_CREATE : CMD_UPLOAD_NEW_FILE, newPath);
    return true;
}

HRESULT CFileSystemEventHandler::OnFileMoved(const std::u16string& oldPath,
                                             const std::u16string& newPath,
                                             const std::u16string& userSid,
                                             const std::u16string& accountId,
                                             const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a file was moved from: %s, to: %s", oldPath.c_str(),
              newPath.c_str());
    if (!IsReady()) {
        return E_INVALIDARG;
    }
    m_manager->MovePendingOperation(oldPath, newPath);
    const RenamedAway away = TakeRenamedAway(oldPath);
    const std::u16string& from = away.from.empty() ? oldPath : away.from;
    const HRESULT result = AddCooldownEntry(newPath, from, userSid, accountId, vaultId, nullptr,
                                            away.fromBeforeFolderMove);
    if (FAILED(result)) {
        RememberRenamedAway(from, newPath, away.fromBeforeFolderMove);
    }
    return result;
}

// Renamed and then deleted before the rename's report was handled: the
// deletion's report names the new path, the row still has the old one.
void CFileSystemEventHandler::RememberRenamedAway(const std::u16string& oldPath,
                                                  const std::u16string& newPath,
                                                  const std::u16string& oldPathBeforeFolderMove) {
    std::lock_guard guard(m_lock);
    RenamedAway away{oldPath, oldPathBeforeFolderMove, vxplat::ClockNowMs()};
    // Renamed on from where an earlier rename of it still waits (that report
    // came while the file was there): the earlier one names where the row is,
    // and has nothing left to do once the file is gone from its place.
    const auto waiting = m_cooldownByPath.find(oldPath);
    if (waiting != m_cooldownByPath.end() && !waiting->second->oldPath.empty() &&
        !Exists(oldPath)) {
        away.from = waiting->second->oldPath;
        if (away.fromBeforeFolderMove.empty()) {
            away.fromBeforeFolderMove = waiting->second->pathBeforeFolderMove;
        }
        EraseCooldownEntry(waiting->second);
    }
    m_renamedAway[newPath] = std::move(away);
}

// Renamed twice before the first report was handled: the second rename
// starts where the row is, unless another file has taken that place since.
CFileSystemEventHandler::RenamedAway CFileSystemEventHandler::TakeRenamedAway(
    const std::u16string& path) {
    std::lock_guard guard(m_lock);
    const auto found = m_renamedAway.find(path);
    if (found == m_renamedAway.end()) {
        return {};
    }
    RenamedAway away = std::move(found->second);
    m_renamedAway.erase(found);
    return Exists(away.from) ? RenamedAway() : away;
}

void CFileSystemEventHandler::LoseReport(const std::u16string& path, const std::u16string& folder,
                                         const std::u16string& userSid,
                                         const std::u16string& accountId,
                                         const std::u16string& vaultId) {
    const DWORD error = GetLastError();
    ++m_lostReports;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        TraceWarning(kTrace, u"%s is gone before its report was handled", path.c_str());
        RememberGone(folder);
        return;
    }
    TraceError(kTrace, u"The identity of %s cannot be read (error %u); %s will be scanned",
               path.c_str(), error, folder.c_str());
    if (folder.empty()) {
        return;
    }
    std::lock_guard guard(m_lock);
    // The first loss sets the time: later ones do not put the scan off.
    const auto [rescan, added] = m_rescans.try_emplace(folder);
    if (added) {
        rescan->second.dueMs = vxplat::ClockNowMs() + m_cooldownMs;
        rescan->second.path = folder;
        rescan->second.userSid = userSid;
        rescan->second.accountId = accountId;
        rescan->second.vaultId = vaultId;
    }
}

// A rename or move of a folder above a gone item may follow: the item is
// then looked for at the new place.
void CFileSystemEventHandler::RememberGone(const std::u16string& folder) {
    if (folder.empty()) {
        return;
    }
    std::lock_guard guard(m_lock);
    m_goneReports[folder] = vxplat::ClockNowMs();
}

void CFileSystemEventHandler::SubmitRescan(const CChangeEntry& rescan) {
    RowHolder row;
    std::u16string folder = rescan.path;
    while (!GetLocalFolderRow(folder, row.row)) {
        folder = ParentOf(folder);
        if (folder.empty()) {
            TraceError(kTrace,
                       u"No folder the cache knows holds %s; it is left to the next "
                       u"full scan",
                       rescan.path.c_str());
            return;
        }
    }
    CFileFolderInfo info;
    if (FAILED(BuildInfoFromRow(row.row->GetPath(), row.row, rescan.userSid, rescan.accountId,
                                rescan.vaultId, true, info))) {
        return;
    }
    info.SetKind(CMD_SCAN_FOLDER);
    SubmitOperation(info);
}

size_t CFileSystemEventHandler::GetPendingRescanCount() {
    std::lock_guard guard(m_lock);
    return m_rescans.size();
}

void CFileSystemEventHandler::SetCooldownPath(EntryList::iterator entry,
                                              const std::u16string& path) {
    auto [first, last] = m_cooldownByPath.equal_range(entry->path);
    for (auto it = first; it != last; ++it) {
        if (it->second == entry) {
            m_cooldownByPath.erase(it);
            break;
        }
    }
    entry->path = path;
    m_cooldownByPath.emplace(path, entry);
}

void CFileSystemEventHandler::EraseCooldownEntry(EntryList::iterator entry) {
    auto [first, last] = m_cooldownByPath.equal_range(entry->path);
    for (auto it = first; it != last; ++it) {
        if (it->second == entry) {
            m_cooldownByPath.erase(it);
            break;
        }
    }
    auto [inodeFirst, inodeLast] = m_cooldownByInode.equal_range(entry->key.inode);
    for (auto it = inodeFirst; it != inodeLast; ++it) {
        if (it->second == entry) {
            m_cooldownByInode.erase(it);
            break;
        }
    }
    m_cooldownByKey.erase(entry->key);
    m_cooldown.erase(entry);
}

HRESULT CFileSystemEventHandler::AddCooldownEntry(const std::u16string& path,
                                                  const std::u16string& oldPath,
                                                  const std::u16string& userSid,
                                                  const std::u16string& accountId,
                                                  const std::u16string& vaultId, FileKey* key,
                                                  const std::u16string& oldPathBeforeFolderMove) {
    std::lock_guard guard(m_lock);
    FileIdentity identity;
    if (GetFileIdentityW(path, identity) != ERROR_SUCCESS) {
        LoseReport(path, ParentOf(path), userSid, accountId, vaultId);
        return E_FAIL;
    }
    const FileKey fileKey = KeyOf(identity);
    if (key) {
        *key = fileKey;
    }
    const uint64_t dueMs = vxplat::ClockNowMs() + m_cooldownMs;
    const auto found = m_cooldownByKey.find(fileKey);
    if (found == m_cooldownByKey.end()) {
        CChangeEntry entry;
        entry.dueMs = dueMs;
        entry.userSid = userSid;
        entry.accountId = accountId;
        entry.vaultId = vaultId;
        entry.path = path;
        entry.oldPath = oldPath;
        entry.pathBeforeFolderMove = oldPathBeforeFolderMove;
        entry.key = fileKey;
        entry.lastWriteTime = identity.lastWriteTime;
        InsertCooldownEntry(std::move(entry));
        return S_OK;
    }
    // Every report restarts the wait: the entry goes to the back of the due order.
    const EntryList::iterator entry = found->second;
    m_cooldown.splice(m_cooldown.end(), m_cooldown, entry);
    entry->dueMs = dueMs;
    entry->lastWriteTime = identity.lastWriteTime;
    // A rename onward from where the entry has the file keeps where it
    // started: the row is there, unless it has left for where the file was
    // (a scan that took the file for a new one wrote it there).
    if (!oldPath.empty() &&
        (entry->oldPath.empty() || oldPath != entry->path || RowLeftFor(entry->oldPath, oldPath))) {
        entry->oldPath = oldPath;
    }
    if (!oldPathBeforeFolderMove.empty()) {
        entry->pathBeforeFolderMove = oldPathBeforeFolderMove;
    }
    SetCooldownPath(entry, path);
    return S_OK;
}

bool CFileSystemEventHandler::RowLeftFor(const std::u16string& from, const std::u16string& to) {
    RowHolder row;
    return !GetLocalFileRow(from, row.row) && GetLocalFileRow(to, row.row);
}

CFileSystemEventHandler::EntryList::iterator CFileSystemEventHandler::InsertCooldownEntry(
    CChangeEntry entry) {
    const auto added = m_cooldown.insert(m_cooldown.end(), std::move(entry));
    m_cooldownByKey.emplace(added->key, added);
    m_cooldownByInode.emplace(added->key.inode, added);
    m_cooldownByPath.emplace(added->path, added);
    return added;
}

void CFileSystemEventHandler::MoveCooldownPaths(const std::u16string& oldFolder,
                                                const std::u16string& newFolder) {
    std::lock_guard guard(m_lock);
    for (auto entry = m_cooldown.begin(); entry != m_cooldown.end(); ++entry) {
        std::u16string path = entry->path;
        if (!Rebase(path, oldFolder, newFolder)) {
            continue;
        }
        TraceInfo(kTrace, u"The waiting change of %s follows its folder to %s", entry->path.c_str(),
                  path.c_str());
        entry->pathBeforeFolderMove = entry->oldPath.empty() ? entry->path : entry->oldPath;
        SetCooldownPath(entry, path);
        Rebase(entry->oldPath, oldFolder, newFolder);
    }
    // A waiting deletion follows too: the rows it needs are at either place,
    // as the folder's own command has run or not.
    for (CChangeEntry& group : m_deletionGroups) {
        Rebase(group.path, oldFolder, newFolder);
        for (CChangeEntry& deleted : group.deletions) {
            std::u16string rows = deleted.rowPathAfterFolderMove.empty()
                                      ? deleted.pathBeforeFolderMove
                                      : deleted.rowPathAfterFolderMove;
            if (!rows.empty() && Rebase(rows, oldFolder, newFolder)) {
                deleted.rowPathAfterFolderMove = rows;
            }
            const std::u16string before = deleted.path;
            if (Rebase(deleted.path, oldFolder, newFolder) &&
                deleted.pathBeforeFolderMove.empty()) {
                deleted.pathBeforeFolderMove = before;
            }
        }
    }
    // So does a file renamed just before, whose report found it gone.
    std::map<std::u16string, RenamedAway> moved;
    for (auto found = m_renamedAway.begin(); found != m_renamedAway.end();) {
        std::u16string to = found->first;
        RenamedAway away = found->second;
        const std::u16string before = away.from;
        const bool fromMoved = Rebase(away.from, oldFolder, newFolder);
        if (fromMoved && away.fromBeforeFolderMove.empty()) {
            away.fromBeforeFolderMove = before;
        }
        if (!Rebase(to, oldFolder, newFolder) && !fromMoved) {
            ++found;
            continue;
        }
        moved.insert_or_assign(std::move(to), std::move(away));
        found = m_renamedAway.erase(found);
    }
    for (auto& [to, away] : moved) {
        m_renamedAway.insert_or_assign(to, std::move(away));
    }
}

namespace {
// Takes the entries at or below folder, and answers whether one of them
// counts. Names that only start with the folder's (a sibling "dir.old" of
// "dir") sort among them, and are passed.
bool TakeAtOrBelow(std::map<std::u16string, uint64_t>& entries, const std::u16string& folder,
                   const std::function<bool(const std::u16string&)>& counts) {
    bool found = false;
    for (auto entry = entries.lower_bound(folder);
         entry != entries.end() && entry->first.compare(0, folder.size(), folder) == 0;) {
        std::u16string below = entry->first;
        if (!Rebase(below, folder, folder)) {
            ++entry;
            continue;
        }
        found = found || counts(entry->first);
        entry = entries.erase(entry);
    }
    return found;
}
}  // namespace

bool CFileSystemEventHandler::TakeGoneReports(const std::u16string& folder) {
    std::lock_guard guard(m_lock);
    const bool gone =
        TakeAtOrBelow(m_goneReports, folder, [](const std::u16string&) { return true; });
    // A folder made there that the server holds by now was made before the move.
    const bool unmade = TakeAtOrBelow(m_madeFolders, folder, [&](const std::u16string& made) {
        RowHolder server;
        return FAILED(m_cache->GetFolderByPath(made.c_str(), server.row, true)) ||
               !server.row->HasServerPath();
    });
    return gone || unmade;
}

bool CFileSystemEventHandler::HasUnreportedContents(const std::u16string& folder) {
    // Items made in the folder just before it moved were reported under its
    // old path and found gone there; a folder the server does not hold yet
    // has nothing of its contents there either.
    RowHolder server;
    const bool onServer = SUCCEEDED(m_cache->GetFolderByPath(folder.c_str(), server.row, true)) &&
                          server.row->HasServerPath();
    return TakeGoneReports(folder) || !onServer;
}

HRESULT CFileSystemEventHandler::SubmitFolderMoveWithContents(
    int32_t kind, CFileFolderOperation* row, uint64_t newServerParentId, uint64_t newLocalParentId,
    const std::u16string& oldPath, const std::u16string& newPath, const std::u16string& userSid,
    const std::u16string& accountId, const std::u16string& vaultId) {
    const bool unreported = HasUnreportedContents(oldPath);
    const HRESULT submitted = SubmitFolderMove(kind, row, newServerParentId, newLocalParentId,
                                               oldPath, newPath, userSid, accountId, vaultId);
    if (FAILED(submitted) || !unreported) {
        return submitted;
    }
    // Gone on from there already (renamed again at once): the contents are
    // still owed, and its next move reports them where it puts the folder.
    if (!Exists(newPath)) {
        TraceInfo(kTrace, u"%s has gone on from %s; its next move reports its contents",
                  oldPath.c_str(), newPath.c_str());
        RememberGone(newPath);
        return submitted;
    }
    // What the cache knows already comes to nothing.
    TraceInfo(kTrace, u"The contents of %s are reported at %s", oldPath.c_str(), newPath.c_str());
    return ReportFolderContents(userSid, accountId, vaultId, newPath);
}

bool CFileSystemEventHandler::IsBelowPendingFolderMove(const std::u16string& path) {
    for (std::u16string folder = ParentOf(path); !folder.empty(); folder = ParentOf(folder)) {
        if (IsPendingType(folder, {CMD_SERVER_FOLDER_RENAME, CMD_SERVER_FOLDER_MOVE,
                                   CMD_LOCAL_FOLDER_RENAME, CMD_LOCAL_FOLDER_MOVE})) {
            return true;
        }
    }
    return false;
}

HRESULT CFileSystemEventHandler::AddDeletion(const std::u16string& path,
                                             const std::u16string& userSid,
                                             const std::u16string& accountId,
                                             const std::u16string& vaultId, DeletionWait wait,
                                             const std::u16string& moveTarget) {
    std::lock_guard guard(m_lock);
    // A rename or move still waiting for this path names where the row is.
    std::u16string renamedFrom;
    for (auto found = m_cooldownByPath.find(path); found != m_cooldownByPath.end();
         found = m_cooldownByPath.find(path)) {
        if (!found->second->oldPath.empty()) {
            renamedFrom = found->second->oldPath;
        }
        EraseCooldownEntry(found->second);
    }
    CChangeEntry deleted;
    deleted.userSid = userSid;
    deleted.accountId = accountId;
    deleted.vaultId = vaultId;
    deleted.path = path;
    deleted.afterDownload = wait == DeletionWait::Download;
    RowHolder row;
    if (GetLocalFileRow(path, row.row)) {
        deleted.fileIndex = row.row->GetFsId();
        deleted.lastWriteTime = row.row->GetOsUpdatedAt();
        if (wait == DeletionWait::ItemRecord) {
            deleted.heldForLocalId = row.row->GetLocalId();
            deleted.moveTarget = moveTarget;
        }
    } else {
        if (GetLocalFolderRow(path, row.row)) {
            deleted.folderLocalId = row.row->GetLocalId();
        }
        if (!renamedFrom.empty()) {
            deleted.pathBeforeFolderMove = renamedFrom;
        } else if (const auto away = m_renamedAway.find(path); away != m_renamedAway.end()) {
            deleted.pathBeforeFolderMove = away->second.from;
            m_renamedAway.erase(away);
        }
        // Renamed and then moved to another folder (a deletion here and a
        // creation there): the row of where it was pairs the two.
        const std::u16string& before = deleted.pathBeforeFolderMove;
        if (!before.empty() && !Exists(before) && GetLocalFileRow(before, row.row)) {
            deleted.fileIndex = row.row->GetFsId();
            deleted.lastWriteTime = row.row->GetOsUpdatedAt();
        }
    }
    const std::u16string parent = ParentOf(path);
    FileIdentity identity;
    if (parent.empty() || GetFileIdentityW(parent, identity) != ERROR_SUCCESS) {
        const DWORD error = GetLastError();
        // A folder renamed or moved since still holds the deletion: it waits
        // with those of other such folders and follows its folder's report.
        // A scan of the folder at its new place would not see it.
        if (parent.empty() || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)) {
            LoseReport(parent.empty() ? path : parent, parent, userSid, accountId, vaultId);
            return E_FAIL;
        }
        TraceInfo(kTrace, u"%s is gone; the deletion in it waits for its report", parent);
        RememberGone(parent);
        identity = FileIdentity();
        // No device is 0: the key is the gone folder's own.
        identity.inode = std::hash<std::u16string>{}(userSid + u"|" + vaultId + u"|" + parent);
    }
    const FileKey parentKey = KeyOf(identity);
    const uint64_t dueMs = vxplat::ClockNowMs() + m_cooldownMs;
    const auto found = m_groupsByKey.find(parentKey);
    if (found == m_groupsByKey.end()) {
        CChangeEntry group;
        group.dueMs = dueMs;
        group.userSid = userSid;
        group.accountId = accountId;
        group.vaultId = vaultId;
        group.path = parent;
        group.key = parentKey;
        group.lastWriteTime = identity.lastWriteTime;
        group.deletions.push_back(std::move(deleted));
        m_groupsByKey.emplace(parentKey,
                              m_deletionGroups.insert(m_deletionGroups.end(), std::move(group)));
        return S_OK;
    }
    const EntryList::iterator group = found->second;
    m_deletionGroups.splice(m_deletionGroups.end(), m_deletionGroups, group);
    group->deletions.push_back(std::move(deleted));
    group->dueMs = dueMs;
    return S_OK;
}

void CFileSystemEventHandler::RememberTempRename(const std::u16string& oldPath,
                                                 const std::u16string& newPath,
                                                 const FileKey& key) {
    if (!IsTemporarySaveName(newPath) || IsTemporarySaveName(oldPath)) {
        return;
    }
    std::lock_guard guard(m_lock);
    m_renameMemory[oldPath] = key;
}

void CFileSystemEventHandler::ForgetTempRename(const std::u16string& newPath) {
    std::lock_guard guard(m_lock);
    const auto remembered = m_renameMemory.find(newPath);
    if (remembered == m_renameMemory.end()) {
        return;
    }
    const auto entry = m_cooldownByKey.find(remembered->second);
    if (entry != m_cooldownByKey.end()) {
        EraseCooldownEntry(entry->second);
    }
    m_renameMemory.erase(remembered);
}

void CFileSystemEventHandler::OnTimer() {
    const uint64_t nowMs = vxplat::ClockNowMs();
    {
        std::lock_guard guard(m_lock);
        m_folderUtil->SweepExpired();
        // A folder move that follows a lost report comes within a cooldown.
        std::erase_if(m_goneReports,
                      [&](const auto& gone) { return gone.second + 2 * m_cooldownMs < nowMs; });
        std::erase_if(m_madeFolders,
                      [&](const auto& made) { return made.second + 2 * m_cooldownMs < nowMs; });
        std::erase_if(m_renamedAway, [&](const auto& away) {
            return away.second.atMs + 2 * m_cooldownMs < nowMs;
        });
    }
    // One due item at a time, each under the lock, and reports first: a tree
    // copied in makes thousands of entries due at once, and the watcher sends
    // its next report only once this one is answered.
    for (;;) {
        LetReportsIn();
        std::lock_guard guard(m_lock);
        if (m_deletionGroups.empty() || m_deletionGroups.front().dueMs > nowMs) {
            break;
        }
        CChangeEntry group = std::move(m_deletionGroups.front());
        m_groupsByKey.erase(group.key);
        m_deletionGroups.pop_front();
        ProcessDeletionGroup(std::move(group));
    }
    for (;;) {
        LetReportsIn();
        std::lock_guard guard(m_lock);
        if (m_cooldown.empty() || m_cooldown.front().dueMs > nowMs) {
            break;
        }
        CChangeEntry entry = m_cooldown.front();
        EraseCooldownEntry(m_cooldown.begin());
        ProcessDueEntry(entry);
    }
    std::lock_guard guard(m_lock);
    for (auto rescan = m_rescans.begin(); rescan != m_rescans.end();) {
        if (rescan->second.dueMs > nowMs) {
            ++rescan;
            continue;
        }
        SubmitRescan(rescan->second);
        rescan = m_rescans.erase(rescan);
    }
}

void CFileSystemEventHandler::LetReportsIn() const {
    // A report is short; the timer's next item waits for it.
    for (int32_t running = m_reportsRunning.load(); running > 0;
         running = m_reportsRunning.load()) {
        m_reportsRunning.wait(running);
    }
}

void CFileSystemEventHandler::ProcessDeletionGroup(CChangeEntry group) {
    std::vector<CChangeEntry> waiting;
    for (const CChangeEntry& deleted : group.deletions) {
        if ((deleted.afterDownload &&
             IsPendingType(deleted.path, {CMD_DOWNLOAD_NEW_FILE, CMD_DOWNLOAD_CHANGED_FILE})) ||
            (deleted.heldForLocalId != 0 && IsItemPending(deleted))) {
            waiting.push_back(deleted);
            continue;
        }
        ProcessDeletedFile(deleted);
    }
    if (waiting.empty()) {
        return;
    }
    const uint64_t dueMs = vxplat::ClockNowMs() + m_cooldownMs;
    if (const auto found = m_groupsByKey.find(group.key); found != m_groupsByKey.end()) {
        const EntryList::iterator later = found->second;
        later->deletions.insert(later->deletions.end(), waiting.begin(), waiting.end());
        later->dueMs = dueMs;
        m_deletionGroups.splice(m_deletionGroups.end(), m_deletionGroups, later);
        return;
    }
    group.deletions = std::move(waiting);
    group.dueMs = dueMs;
    m_groupsByKey.emplace(group.key,
                          m_deletionGroups.insert(m_deletionGroups.end(), std::move(group)));
}

bool CFileSystemEventHandler::IsPairedWithRow(const CChangeEntry& entry,
                                              CFileFolderOperation* row) const {
    // The inode number alone may have been given to a new file: the row's
    // file is this one only when the report names the row's path as where
    // the file came from, or the file kept the row's modification time.
    if (row->GetVaultId() != entry.vaultId || row->GetUserSid() != entry.userSid) {
        return false;
    }
    const std::u16string rowPath = row->GetPath();
    return rowPath == entry.path || rowPath == entry.oldPath ||
           (!entry.pathBeforeFolderMove.empty() && rowPath == entry.pathBeforeFolderMove) ||
           row->GetOsUpdatedAt() == entry.lastWriteTime;
}

bool CFileSystemEventHandler::LeaveToReportElsewhere(const CChangeEntry& deleted,
                                                     const std::u16string& fromPath,
                                                     uint64_t fileIndex, uint64_t lastWriteTime) {
    if (fileIndex == 0) {
        return false;
    }
    auto [first, last] = m_cooldownByInode.equal_range(fileIndex);
    for (auto it = first; it != last; ++it) {
        CChangeEntry& moved = *it->second;
        // A report whose file is gone from its place too (the creation
        // reported where the file was before its rename) carries nothing.
        if (moved.vaultId == deleted.vaultId && moved.userSid == deleted.userSid &&
            (moved.oldPath == deleted.path || moved.lastWriteTime == lastWriteTime) &&
            Exists(moved.path)) {
            if (moved.oldPath.empty() && moved.path != fromPath) {
                moved.oldPath = fromPath;
            }
            return true;
        }
    }
    return false;
}

void CFileSystemEventHandler::ProcessDeletedFile(const CChangeEntry& deleted) {
    if (Exists(deleted.path)) {
        return;
    }
    if (LeaveToReportElsewhere(deleted, deleted.path, deleted.fileIndex, deleted.lastWriteTime)) {
        return;
    }
    // Held for the server's move of the file: the file found at the move's
    // target is the one its step took there (the watcher may report such a
    // move as a deletion), whatever the rows say.
    FileIdentity moved;
    if (deleted.heldForLocalId != 0 && !deleted.moveTarget.empty() &&
        GetFileIdentityW(deleted.moveTarget, moved) == ERROR_SUCCESS &&
        moved.inode == deleted.fileIndex) {
        TraceInfo(kTrace, u"%s: the server's move took it to %s", deleted.path.c_str(),
                  deleted.moveTarget.c_str());
        return;
    }
    // The moved file's report came due first and its move is pending from
    // here: that move carries the file, and a deletion would merge into it.
    // One look at the record: its front and where it goes.
    int32_t front = CMD_NONE;
    std::u16string target;
    if (PendingFront(deleted.path, front, target) &&
        (front == CMD_SERVER_FILE_RENAME ||
         (front == CMD_SERVER_FILE_MOVE && target != deleted.path))) {
        TraceInfo(kTrace, u"%s moves away from here: no deletion", deleted.path.c_str());
        return;
    }
    // Below a folder renamed or moved since, the rows are at the new place
    // once the folder's command has run, else still at the old one.
    std::u16string path = deleted.path;
    RowHolder row;
    bool found = GetLocalFileRow(path, row.row);
    // A file at the old place again (an office-style save put the new
    // content there) is that row's item: it is never deleted for this one.
    if (!found && !deleted.pathBeforeFolderMove.empty() && !Exists(deleted.pathBeforeFolderMove)) {
        path = deleted.pathBeforeFolderMove;
        found = GetLocalFileRow(path, row.row);
    }
    // Held for the server's move of the file, which took its rows to the
    // server's place: the deletion goes from there, while nothing is on the
    // disk there and the rows still describe the file that was deleted.
    if (!found && deleted.heldForLocalId != 0 && deleted.fileIndex != 0 &&
        GetHeldItemRow(deleted, row.row) && row.row->GetFsId() == deleted.fileIndex &&
        !Exists(row.row->GetPath())) {
        path = row.row->GetPath();
        found = true;
        TraceInfo(kTrace, u"%s was deleted before the server's move of it; deleted from %s",
                  deleted.path.c_str(), path.c_str());
    }
    // Renamed just before its folder moved, the file's rows keep its old
    // name and follow the folder once the folder's command has run.
    if (!found && !deleted.rowPathAfterFolderMove.empty() &&
        !Exists(deleted.rowPathAfterFolderMove)) {
        path = deleted.rowPathAfterFolderMove;
        found = GetLocalFileRow(path, row.row);
    }
    if (found) {
        // The rows may have been elsewhere when the deletion was reported (a
        // move of the server's carried out here took them away, and another
        // brought them back since): the file the row names, reported at
        // another place by now, was moved there, and that report sends it.
        if (LeaveToReportElsewhere(deleted, path, row.row->GetFsId(), row.row->GetOsUpdatedAt())) {
            TraceInfo(kTrace, u"%s was moved; its report at the new place carries it",
                      deleted.path.c_str());
            return;
        }
        CFileFolderInfo info;
        if (SUCCEEDED(BuildInfoFromRow(path, row.row, deleted.userSid, deleted.accountId,
                                       deleted.vaultId, false, info))) {
            info.SetKind(CMD_SERVER_FILE_DELETE);
            SubmitOperation(info);
        }
        return;
    }
    RowHolder folder;
    if (GetLocalFolderRow(deleted.path, folder.row)) {
        OnFolderDeleted(deleted.path, deleted.userSid, deleted.accountId, deleted.vaultId, 0);
        return;
    }
    TraceVerbose(kTrace, u"No row of the deleted %s", deleted.path.c_str());
}

bool CFileSystemEventHandler::FindRowForEntry(const CChangeEntry& entry,
                                              CFileFolderOperation* row) {
    row->SetPath(u"");
    if (m_cache->GetFileByFsId(entry.key.inode, row) == NODEBANK_SUCCESS &&
        !row->GetPath().empty() && IsPairedWithRow(entry, row)) {
        return true;
    }
    if (GetLocalFileRow(entry.path, row)) {
        return true;
    }
    return !entry.oldPath.empty() && GetLocalFileRow(entry.oldPath, row);
}

void CFileSystemEventHandler::ProcessDueEntry(CChangeEntry& entry) {
    FileIdentity identity;
    if (GetFileIdentityW(entry.path, identity) != ERROR_SUCCESS) {
        return;
    }
    // Another file took the path after the report (a replacing move, a
    // download's new file): its arrival has a report of its own, and the
    // reported file is gone.
    if (KeyOf(identity) != entry.key) {
        TraceInfo(kTrace, u"%s is another file now; its own report follows", entry.path);
        return;
    }
    // The file is compared as it is now: a write time set after the last
    // report (a patched download gets the server's time once in place) is
    // no change of its own.
    entry.lastWriteTime = identity.lastWriteTime;
    RowHolder row;
    if (!FindRowForEntry(entry, row.row)) {
        EmitUploadNew(entry);
        return;
    }
    const std::u16string rowPath = row.row->GetPath();
    if (rowPath != entry.path && IsBelowPendingFolderMove(rowPath)) {
        // Compared now, the folder's move would read as a move of the file
        // too; the entry waits until the rows have followed the folder.
        entry.dueMs = vxplat::ClockNowMs() + m_cooldownMs;
        InsertCooldownEntry(entry);
        return;
    }
    std::vector<int32_t> kinds;
    if (row.row->GetOsUpdatedAt() != entry.lastWriteTime) {
        kinds.push_back(CMD_UPLOAD_CHANGED_FILE);
    }
    // A move or rename goes first and the content after it, from where the
    // file is: submitted the other way round, the content's upload could
    // start from the old path before the move joined its record.
    if (ParentOf(rowPath) != ParentOf(entry.path)) {
        if (row.row->GetVaultId() != entry.vaultId) {
            kinds.push_back(CMD_UPLOAD_NEW_FILE);
        } else {
            kinds.insert(kinds.begin(), CMD_SERVER_FILE_MOVE);
            entry.oldPath = rowPath;
        }
    } else if (FileNamePart(rowPath) != FileNamePart(entry.path)) {
        kinds.insert(kinds.begin(), CMD_SERVER_FILE_RENAME);
        entry.oldPath = rowPath;
    }
    for (const int32_t kind : kinds) {
        switch (kind) {
            case CMD_UPLOAD_CHANGED_FILE:
                EmitUploadChanged(entry);
                break;
            case CMD_UPLOAD_NEW_FILE:
                EmitUploadNew(entry);
                break;
            case CMD_SERVER_FILE_MOVE:
                EmitMoveFile(entry);
                break;
            case CMD_SERVER_FILE_RENAME:
                EmitRenameFile(entry);
                break;
            default:
                break;
        }
    }
}

namespace {

// The file's current size (when known and not 0) and the entry's last write.
void SetSizeAndTime(CFileFolderInfo& info, const std::u16string& path, uint64_t lastWriteTime) {
    CFileFolderInfo::ServiceItem item = info.GetServiceItem();
    FileIdentity identity;
    if (GetFileIdentityW(path, identity) == ERROR_SUCCESS && identity.sizeBytes != 0) {
        item.set_size(identity.sizeBytes);
    }
    item.set_os_updated_at(lastWriteTime);
    info.SetServiceItem(item);
}

}  // namespace

void CFileSystemEventHandler::EmitUploadChanged(const CChangeEntry& entry) {
    RowHolder row;
    if (!FindRowForEntry(entry, row.row)) {
        return;
    }
    CFileFolderInfo info;
    if (FAILED(BuildInfoFromRow(row.row->GetPath(), row.row, entry.userSid, entry.accountId,
                                entry.vaultId, false, info))) {
        return;
    }
    info.SetKind(CMD_UPLOAD_CHANGED_FILE);
    SetSizeAndTime(info, entry.path, entry.lastWriteTime);
    SubmitOperation(info);
}

void CFileSystemEventHandler::EmitUploadNew(const CChangeEntry& entry) {
    if (!Exists(entry.path)) {
        return;
    }
    CFileFolderInfo info;
    if (FAILED(BuildInfo(entry.path, entry.userSid, entry.accountId, entry.vaultId, false, info))) {
        return;
    }
    info.SetKind(CMD_UPLOAD_NEW_FILE);
    SetSizeAndTime(info, entry.path, entry.lastWriteTime);
    SubmitOperation(info);
}

void CFileSystemEventHandler::EmitMoveFile(const CChangeEntry& entry) {
    RowHolder row;
    if (!GetLocalFileRow(entry.oldPath, row.row)) {
        EmitForVanishedRows(entry);
        return;
    }
    CFileFolderInfo info;
    if (FAILED(BuildInfoFromRow(entry.oldPath, row.row, entry.userSid, entry.accountId,
                                entry.vaultId, false, info))) {
        return;
    }
    info.SetKind(CMD_SERVER_FILE_MOVE);
    RowHolder destination;
    GetLocalFolderRow(ParentOf(entry.path), destination.row);
    CFileFolderInfo::ServiceItem updated;
    updated.set_id(row.row->GetServerId());
    updated.set_parent_serviceitem_id(destination.row->GetServerId());
    updated.set_name(WideToUtf8(FileNamePart(entry.path)));
    updated.set_path(WideToUtf8(entry.path));
    updated.set_hash(WideToUtf8(row.row->GetHash()));
    updated.set_type(vxschema::kavora::FILE);
    info.SetUpdatedServiceItem(updated);
    info.SetNewLocalParentId(destination.row->GetLocalId());
    SubmitOperation(info);
}

void CFileSystemEventHandler::EmitRenameFile(const CChangeEntry& entry) {
    {
        std::lock_guard guard(m_lock);
        m_renameMemory.erase(entry.oldPath);
    }
    RowHolder row;
    if (!GetLocalFileRow(entry.oldPath, row.row) && !GetLocalFileRow(entry.path, row.row)) {
        EmitForVanishedRows(entry);
        return;
    }
    CFileFolderInfo info;
    if (FAILED(BuildInfoFromRow(entry.oldPath, row.row, entry.userSid, entry.accountId,
                                entry.vaultId, false, info))) {
        return;
    }
    info.SetKind(CMD_SERVER_FILE_RENAME);
    CFileFolderInfo::ServiceItem updated;
    updated.set_id(row.row->GetServerId());
    updated.set_parent_serviceitem_id(row.row->GetServerParentId());
    updated.set_name(WideToUtf8(FileNamePart(entry.path)));
    updated.set_path(WideToUtf8(entry.path));
    updated.set_hash(WideToUtf8(row.row->GetHash()));
    updated.set_type(vxschema::kavora::FILE);
    info.SetUpdatedServiceItem(updated);
    SubmitOperation(info);
}

// The rows the file was found by went away before its move was sent (the
// deletion of the folder it left took them, and with it the server's item):
// the file goes up as new, unless rows at its new place stand for it.
void CFileSystemEventHandler::EmitForVanishedRows(const CChangeEntry& entry) {
    RowHolder here;
    if (GetLocalFileRow(entry.path, here.row)) {
        return;
    }
    TraceInfo(kTrace, u"%s: the rows of %s are gone; it goes up as new", entry.path.c_str(),
              entry.oldPath.c_str());
    EmitUploadNew(entry);
}

HRESULT CFileSystemEventHandler::BuildInfo(const std::u16string& path,
                                           const std::u16string& userSid,
                                           const std::u16string& accountId,
                                           const std::u16string& vaultId, bool folder,
                                           CFileFolderInfo& info) {
    std::u16string syncFolder;
    const HRESULT read = m_syncFolderReader({userSid, accountId, vaultId}, syncFolder);
    if (FAILED(read) || syncFolder.empty()) {
        TraceError(kTrace, u"No sync folder for vault %s (0x%08X)", vaultId.c_str(),
                   uint32_t(read));
        return FAILED(read) ? read : E_FAIL;
    }
    CFileFolderInfo::ServiceItem item;
    item.set_name(WideToUtf8(FileNamePart(path)));
    item.set_path(WideToUtf8(path));
    item.set_type(folder ? vxschema::kavora::FOLDER : vxschema::kavora::FILE);
    info.SetServiceItem(item);
    info.SetSyncFolder(syncFolder);
    info.SetMachineId(m_machineId);
    info.SetUserSid(userSid);
    info.SetAccountId(accountId);
    info.SetVaultId(vaultId);
    return S_OK;
}

HRESULT CFileSystemEventHandler::BuildInfoFromRow(const std::u16string& path,
                                                  CFileFolderOperation* row,
                                                  const std::u16string& userSid,
                                                  const std::u16string& accountId,
                                                  const std::u16string& vaultId, bool folder,
                                                  CFileFolderInfo& info) {
    const HRESULT result = BuildInfo(path, userSid, accountId, vaultId, folder, info);
    CFileFolderInfo::ServiceItem item = info.GetServiceItem();
    item.set_id(row->GetServerId());
    item.set_parent_serviceitem_id(row->GetServerParentId());
    item.set_hash(WideToUtf8(row->GetHash()));
    info.SetServiceItem(item);
    info.SetLocalId(row->GetLocalId());
    info.SetLocalParentId(row->GetLocalParentId());
    return result;
}

HRESULT CFileSystemEventHandler::SubmitOperation(const CFileFolderInfo& info) {
    const int32_t answer = m_manager->AddOperation(info);
    if (answer == FFOM_ACCEPTED) {
        return S_OK;
    }
    TraceError(kTrace, u"The change %d of %s was refused: %d", info.GetKind(),
               info.GetPath().c_str(), answer);
    return E_FAIL;
}

bool CFileSystemEventHandler::GetLocalFileRow(const std::u16string& path,
                                              CFileFolderOperation* row) {
    // A lookup that finds nothing leaves the record as it was.
    row->SetPath(u"");
    return SUCCEEDED(m_cache->GetFileByPath(path.c_str(), row, false)) && !row->GetPath().empty();
}

bool CFileSystemEventHandler::GetLocalFolderRow(const std::u16string& path,
                                                CFileFolderOperation* row) {
    row->SetPath(u"");
    return SUCCEEDED(m_cache->GetFolderByPath(path.c_str(), row, false)) && !row->GetPath().empty();
}

size_t CFileSystemEventHandler::GetCooldownCount() {
    std::lock_guard guard(m_lock);
    return m_cooldown.size();
}

size_t CFileSystemEventHandler::GetDeletionGroupCount() {
    std::lock_guard guard(m_lock);
    return m_deletionGroups.size();
}

HRESULT CFileSystemEventHandler::CheckFolderReport(const std::u16string& userSid,
                                                   const std::u16string& accountId,
                                                   const std::u16string& vaultId) {
    if (!IsReady()) {
        return E_INVALIDARG;
    }
    std::u16string syncFolder;
    const HRESULT read = m_syncFolderReader({userSid, accountId, vaultId}, syncFolder);
    if (FAILED(read)) {
        return read;
    }
    return syncFolder.empty() ? E_FAIL : S_OK;
}

bool CFileSystemEventHandler::GetDeselectedServerFolder(const std::u16string& path,
                                                        CFileFolderOperation* row) {
    row->SetPath(u"");
    return SUCCEEDED(m_cache->GetFolderByPath(path.c_str(), row, true)) &&
           !row->GetPath().empty() && row->GetSelectiveSync() == 1;
}

void CFileSystemEventHandler::MakeDeselectedScan(CFileFolderInfo& info,
                                                 CFileFolderOperation* server,
                                                 const std::u16string& oldPath,
                                                 const std::u16string& newPath) {
    info.SetKind(CMD_SCAN_FOLDER);
    info.SetAuxValue(4);
    CFileFolderInfo::ServiceItem base = info.GetServiceItem();
    base.set_id(server->GetServerId());
    base.set_parent_serviceitem_id(server->GetServerParentId());
    base.set_revision(server->GetRevision());
    base.set_name(WideToUtf8(FileNamePart(newPath)));
    base.set_path(WideToUtf8(newPath));
    CFileFolderInfo::ServiceItem updated = info.GetUpdatedServiceItem();
    updated.set_name(WideToUtf8(FileNamePart(oldPath)));
    updated.set_path(WideToUtf8(oldPath));
    info.SetServiceItem(base);
    info.SetUpdatedServiceItem(updated);
}

HRESULT CFileSystemEventHandler::OnFolderCreated(const std::u16string& path,
                                                 const std::u16string& userSid,
                                                 const std::u16string& accountId,
                                                 const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a folder was created: %s", path.c_str());
    if (!IsReady()) {
        return E_INVALIDARG;
    }
    if (m_folderUtil->IsOwnChange(CMD_SERVER_FOLDER_CREATE, path)) {
        m_folderUtil->RemoveOwnChange(CMD_SERVER_FOLDER_CREATE, path);
        return S_OK;
    }
    RowHolder server;
    const bool hasServerRow = SUCCEEDED(m_cache->GetFolderByPath(path.c_str(), server.row, true)) &&
                              !server.row->GetPath().empty();
    const bool deselected = hasServerRow && server.row->GetSelectiveSync() == 1;
    if (hasServerRow && !deselected) {
        return S_OK;
    }
    if (IsPendingType(path, {CMD_LOCAL_FOLDER_CREATE})) {
        return S_OK;
    }
    CFileFolderInfo info;
    const HRESULT built = BuildInfo(path, userSid, accountId, vaultId, true, info);
    if (FAILED(built)) {
        return built;
    }
    if (deselected) {
        info.SetKind(CMD_SCAN_FOLDER);
        info.SetAuxValue(3);
        CFileFolderInfo::ServiceItem item = info.GetServiceItem();
        item.set_id(server.row->GetServerId());
        item.set_parent_serviceitem_id(server.row->GetServerParentId());
        item.set_revision(server.row->GetRevision());
        info.SetServiceItem(item);
    } else {
        info.SetKind(CMD_SERVER_FOLDER_CREATE);
        std::lock_guard guard(m_lock);
        m_madeFolders[path] = vxplat::ClockNowMs();
    }
    return SubmitOperation(info);
}

HRESULT CFileSystemEventHandler::OnFolderDeleted(const std::u16string& path,
                                                 const std::u16string& userSid,
                                                 const std::u16string& accountId,
                                                 const std::u16string& vaultId, int32_t parameter) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a folder was deleted: %s", path.c_str());
    const HRESULT ready = CheckFolderReport(userSid, accountId, vaultId);
    if (FAILED(ready)) {
        return ready;
    }
    RowHolder row;
    if (!GetLocalFolderRow(path, row.row)) {
        return S_OK;
    }
    CFileFolderInfo info;
    const HRESULT built = BuildInfoFromRow(path, row.row, userSid, accountId, vaultId, true, info);
    if (FAILED(built)) {
        return built;
    }
    info.SetAuxValue(parameter);
    info.SetKind(CMD_SERVER_FOLDER_DELETE);
    return SubmitOperation(info);
}

HRESULT CFileSystemEventHandler::OnFolderRenamed(const std::u16string& oldPath,
                                                 const std::u16string& newPath,
                                                 const std::u16string& userSid,
                                                 const std::u16string& accountId,
                                                 const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a folder was renamed from: %s, to: %s", oldPath.c_str(),
              newPath.c_str());
    MoveCooldownPaths(oldPath, newPath);
    const HRESULT ready = CheckFolderReport(userSid, accountId, vaultId);
    if (FAILED(ready)) {
        return ready;
    }
    if (TakeOwnMove(CMD_SERVER_FOLDER_RENAME, oldPath, newPath)) {
        return S_OK;
    }
    // The server's rename being carried out here: its report is our own. A
    // rename to another name made meanwhile is the user's, and goes up.
    int32_t front = CMD_NONE;
    std::u16string target;
    if ((PendingFront(oldPath, front, target) && front == CMD_LOCAL_FOLDER_RENAME &&
         target == newPath) ||
        IsPendingType(newPath, {CMD_LOCAL_FOLDER_RENAME})) {
        return S_OK;
    }
    if (front == CMD_LOCAL_FOLDER_RENAME) {
        TraceInfo(kTrace, u"%s is renamed to %s while the server's rename to %s runs",
                  oldPath.c_str(), newPath.c_str(), target.c_str());
    }
    RowHolder row;
    if (!GetLocalFolderRow(oldPath, row.row)) {
        return ReportFolderNotAtOldPath(oldPath, newPath, userSid, accountId, vaultId);
    }
    return SubmitFolderMoveWithContents(CMD_SERVER_FOLDER_RENAME, row.row,
                                        row.row->GetServerParentId(), 0, oldPath, newPath, userSid,
                                        accountId, vaultId);
}

HRESULT CFileSystemEventHandler::OnFolderMoved(const std::u16string& oldPath,
                                               const std::u16string& newPath,
                                               const std::u16string& userSid,
                                               const std::u16string& accountId,
                                               const std::u16string& vaultId) {
    const ReportScope report(m_reportsRunning);
    TraceInfo(kTrace, u"Detected that a folder was moved from: %s, to: %s", oldPath.c_str(),
              newPath.c_str());
    MoveCooldownPaths(oldPath, newPath);
    const HRESULT ready = CheckFolderReport(userSid, accountId, vaultId);
    if (FAILED(ready)) {
        return ready;
    }
    // The server's move carried out here, as for a rename: sent back, it
    // would merge with the server's next change of the folder.
    if (TakeOwnMove(CMD_SERVER_FOLDER_RENAME, oldPath, newPath)) {
        return S_OK;
    }
    RowHolder row;
    if (!GetLocalFolderRow(oldPath, row.row)) {
        return ReportFolderNotAtOldPath(oldPath, newPath, userSid, accountId, vaultId);
    }
    constexpr int32_t kOwnerPermission = 3;
    if (row.row->GetSharedFlag() && row.row->GetPermissions() != kOwnerPermission) {
        const HRESULT deleted = QueueDeleteServerFolder(userSid, accountId, vaultId, oldPath);
        if (FAILED(deleted)) {
            return deleted;
        }
        return ScanFolderAsCreated(userSid, accountId, vaultId, newPath);
    }
    RowHolder destination;
    if (!GetLocalFolderRow(ParentOf(newPath), destination.row)) {
        TraceInfo(kTrace, u"No folder row at the parent of %s", newPath.c_str());
    }
    return SubmitFolderMoveWithContents(
        CMD_SERVER_FOLDER_MOVE, row.row, destination.row->GetServerId(),
        destination.row->GetLocalId(), oldPath, newPath, userSid, accountId, vaultId);
}

HRESULT CFileSystemEventHandler::SubmitFolderMove(
    int32_t kind, CFileFolderOperation* row, uint64_t newServerParentId, uint64_t newLocalParentId,
    const std::u16string& oldPath, const std::u16string& newPath, const std::u16string& userSid,
    const std::u16string& accountId, const std::u16string& vaultId) {
    RowHolder server;
    const bool deselected = GetDeselectedServerFolder(newPath, server.row);
    CFileFolderInfo info;
    const HRESULT built = BuildInfoFromRow(oldPath, row, userSid, accountId, vaultId, true, info);
    if (FAILED(built)) {
        return built;
    }
    info.SetNewLocalParentId(newLocalParentId);
    CFileFolderInfo::ServiceItem updated;
    updated.set_id(row->GetServerId());
    updated.set_parent_serviceitem_id(newServerParentId);
    updated.set_name(WideToUtf8(FileNamePart(newPath)));
    updated.set_path(WideToUtf8(newPath));
    updated.set_type(vxschema::kavora::FOLDER);
    info.SetUpdatedServiceItem(updated);
    info.SetKind(kind);
    if (deselected) {
        MakeDeselectedScan(info, server.row, oldPath, newPath);
    }
    return SubmitOperation(info);
}

HRESULT CFileSystemEventHandler::QueueDeleteServerFolder(const std::u16string& userSid,
                                                         const std::u16string& accountId,
                                                         const std::u16string& vaultId,
                                                         const std::u16string& path) {
    if (userSid.empty() || accountId.empty() || vaultId.empty() || path.empty() || !IsReady()) {
        return E_INVALIDARG;
    }
    std::u16string syncFolder;
    const HRESULT read = m_syncFolderReader({userSid, accountId, vaultId}, syncFolder);
    if (FAILED(read)) {
        return read;
    }
    RowHolder row;
    if (!GetLocalFolderRow(path, row.row)) {
        return E_FAIL;
    }
    CFileFolderInfo info;
    info.SetServiceItem(row.row->GetServiceItem());
    info.SetKind(CMD_SERVER_FOLDER_DELETE);
    info.SetSyncFolder(syncFolder);
    info.SetMachineId(m_machineId);
    info.SetUserSid(userSid);
    info.SetAccountId(accountId);
    info.SetVaultId(vaultId);
    info.SetLocalId(row.row->GetLocalId());
    info.SetLocalParentId(row.row->GetLocalParentId());
    SubmitOperation(info);
    return S_OK;
}

HRESULT CFileSystemEventHandler::ScanFolderAsCreated(const std::u16string& userSid,
                                                     const std::u16string& accountId,
                                                     const std::u16string& vaultId,
                                                     const std::u16string& path,
                                                     const std::vector<std::u16string>& movedIn) {
    if (userSid.empty() || accountId.empty() || vaultId.empty() || path.empty()) {
        return E_INVALIDARG;
    }
    const HRESULT result = OnFolderCreated(path, userSid, accountId, vaultId);
    if (FAILED(result)) {
        return result;
    }
    for (const std::u16string& place : movedIn) {
        ResendMoveInto(place, userSid, accountId, vaultId);
    }
    return ReportFolderContents(userSid, accountId, vaultId, path);
}

std::vector<std::u16string> CFileSystemEventHandler::TakeGoneBelow(
    const std::u16string& oldFolder, const std::u16string& newFolder) {
    std::vector<std::u16string> places;
    std::lock_guard guard(m_lock);
    // Every entry is taken and none counts, so that each one is seen; the
    // folder's own entry maps to the new folder, which is no move into it.
    TakeAtOrBelow(m_goneReports, oldFolder, [&](const std::u16string& gone) {
        if (gone.size() > oldFolder.size()) {
            places.push_back(newFolder + gone.substr(oldFolder.size()));
        }
        return false;
    });
    return places;
}

void CFileSystemEventHandler::ResendMoveInto(const std::u16string& place,
                                             const std::u16string& userSid,
                                             const std::u16string& accountId,
                                             const std::u16string& vaultId) {
    RowHolder known;
    if (!ReadFolderByIdentity(place, vaultId, known.row)) {
        return;
    }
    const std::u16string from = known.row->GetPath();
    int32_t front = CMD_NONE;
    std::u16string target;
    if (EqualsNoCase(from, place) || PendingFront(from, front, target)) {
        return;  // in place, or its record carries it there
    }
    // Its move there found the new parent gone from its place, not yet
    // known under its new name, and ended: the folder reached the server
    // nowhere, and the scan of its new parent takes it for one whose own
    // report follows.
    TraceInfo(kTrace, u"%s moved into a folder renamed since; it goes from %s", place.c_str(),
              from.c_str());
    const HRESULT sent = ParentOf(from) == ParentOf(place)
                             ? OnFolderRenamed(from, place, userSid, accountId, vaultId)
                             : OnFolderMoved(from, place, userSid, accountId, vaultId);
    if (FAILED(sent)) {
        TraceWarning(kTrace, u"The move of %s to %s was not sent: 0x%08X", from.c_str(),
                     place.c_str(), uint32_t(sent));
    }
}

bool CFileSystemEventHandler::ReadFolderByIdentity(const std::u16string& path,
                                                   const std::u16string& vaultId,
                                                   CFileFolderOperation* row) {
    FileIdentity identity;
    if (GetFileIdentityW(path, identity) != ERROR_SUCCESS || identity.inode == 0) {
        return false;
    }
    row->SetPath(u"");
    if (m_cache->GetFolderByFsId(identity.inode, row) != NODEBANK_SUCCESS ||
        row->GetPath().empty() || row->GetVaultId() != vaultId) {
        return false;
    }
    // The row stays until the deletion of its folder resolves; a folder made
    // meanwhile may have been given the freed inode number.
    if (row->GetPath() != path && IsDeletionWaiting(*row)) {
        TraceInfo(kTrace, u"%s has the inode number of the deleted %s: it is a new folder",
                  path.c_str(), row->GetPath().c_str());
        return false;
    }
    return true;
}

bool CFileSystemEventHandler::IsDeletionWaiting(const CFileFolderOperation& folderRow) {
    const uint64_t localId = folderRow.GetLocalId();
    if (localId == 0) {
        return false;
    }
    {
        std::lock_guard guard(m_lock);
        for (const CChangeEntry& group : m_deletionGroups) {
            for (const CChangeEntry& deleted : group.deletions) {
                if (deleted.folderLocalId == localId && deleted.vaultId == folderRow.GetVaultId() &&
                    deleted.userSid == folderRow.GetUserSid()) {
                    return true;
                }
            }
        }
    }
    // Come due, it goes to the server first, and its command removes the row.
    return IsPendingType(folderRow.GetPath(), {CMD_SERVER_FOLDER_DELETE});
}

bool CFileSystemEventHandler::IsKnownFolderAt(const std::u16string& path) {
    FileIdentity identity;
    RowHolder row;
    if (GetFileIdentityW(path, identity) != ERROR_SUCCESS || identity.inode == 0 ||
        !GetLocalFolderRow(path, row.row) || row.row->GetFsId() != identity.inode) {
        return false;
    }
    // Another pass over the disk (a full sync) took the change in first.
    TraceInfo(kTrace, u"%s is known at its new place already", path.c_str());
    return true;
}

HRESULT CFileSystemEventHandler::ReportFolderNotAtOldPath(const std::u16string& oldPath,
                                                          const std::u16string& newPath,
                                                          const std::u16string& userSid,
                                                          const std::u16string& accountId,
                                                          const std::u16string& vaultId) {
    if (IsKnownFolderAt(newPath)) {
        return S_OK;
    }
    // Another pass over the disk (a full sync) moved the row part way, to a
    // place the folder has left since: the change goes from the row's place.
    // Sent as new, the folder would meet its own move on the server.
    // Our own move of the folder may write its rows between the reads: read
    // by identity again when they have gone on from where it said.
    constexpr int kReads = 3;
    for (int read = 0; read < kReads; ++read) {
        RowHolder known;
        if (!ReadFolderByIdentity(newPath, vaultId, known.row)) {
            break;
        }
        const std::u16string from = known.row->GetPath();
        // Read by its path as the report from there reads it: that report
        // then finds the row and never comes back here. That place may be
        // the old path itself, reached since the row was looked for there.
        RowHolder there;
        if (GetLocalFolderRow(from, there.row)) {
            TraceInfo(kTrace, u"The folder at %s is known at %s; its change goes from there",
                      newPath.c_str(), from.c_str());
            return ParentOf(from) == ParentOf(newPath)
                       ? OnFolderRenamed(from, newPath, userSid, accountId, vaultId)
                       : OnFolderMoved(from, newPath, userSid, accountId, vaultId);
        }
    }
    // Moved or renamed on again: the report of its next place follows, and
    // finds the folder there. A folder above that moved on carries it along
    // with no report of its own: that folder's move reports its contents.
    if (!Exists(newPath)) {
        TraceInfo(kTrace, u"The folder %s has gone on from %s; its next report follows",
                  oldPath.c_str(), newPath.c_str());
        RememberGone(newPath);
        return S_OK;
    }
    // Nothing of the old folder is known: the server gets what is there now.
    // Moves into it still pending (its creation ended finding it renamed)
    // go to its new place: at the old one no row would take them.
    TraceInfo(kTrace, u"The folder %s is not known; it is sent as new", oldPath.c_str());
    m_manager->RetargetPendingPaths(oldPath, newPath);
    return ScanFolderAsCreated(userSid, accountId, vaultId, newPath,
                               TakeGoneBelow(oldPath, newPath));
}

HRESULT CFileSystemEventHandler::ReportFolderContents(const std::u16string& userSid,
                                                      const std::u16string& accountId,
                                                      const std::u16string& vaultId,
                                                      const std::u16string& path) {
    HRESULT result = S_OK;
    std::vector<std::u16string> folders, files;
    NS_TARVO_UTILS::ListFolder(path.c_str(), true, folders, files);
    for (const std::u16string& folder : folders) {
        RowHolder known;
        const bool isKnown = ReadFolderByIdentity(folder, vaultId, known.row);
        if (isKnown && known.row->GetPath() != folder) {
            // Renamed or moved since the listing of its parent's old place
            // (or its rows wait for the parent's): its own report follows,
            // and made now it would be a second folder of its name.
            TraceInfo(kTrace, u"%s is a known folder; its own report follows", folder.c_str());
            continue;
        }
        if (isKnown && known.row->GetServerId() != 0) {
            // Its row came here with the folder above, and the server holds
            // it: that folder's move takes it along there. Made now, it would
            // be a second folder of its name.
            TraceInfo(kTrace, u"%s is a known folder the server holds", folder.c_str());
            continue;
        }
        result = OnFolderCreated(folder, userSid, accountId, vaultId);
        if (FAILED(result)) {
            return result;
        }
    }
    for (const std::u16string& file : files) {
        result = OnFileCreated(file, userSid, accountId, vaultId);
        if (FAILED(result)) {
            return result;
        }
    }
    return result;
}
