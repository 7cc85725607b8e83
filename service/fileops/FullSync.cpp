/*
 * Brings a vault's sync folder and the server's listing into step, for the whole vault or for one
 * folder. Run builds a tree of nodes for each side and pairs them by relative path. The passes
 * then only plan: they collect cache rows in m_rows and deferred actions in m_steps. The rows are
 * written as one batch, and only when that succeeds do the steps run, most of them handing a
 * command to the operations manager. Files that differ on both sides are settled by the hash and
 * revision of their last sync, which has to be read before the batch is written.
 */
#include "service/fileops/FullSync.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelRequest.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/UniquePath.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("FullSync");

// Downloads of one pass share a batch key that changes every five seconds.
constexpr DWORD kBatchKeySpanMs = 5000;

namespace kavora = vxschema::kavora;

// Takes off one backslash at most, so "\A\" becomes "\A" and the root's "\" becomes empty. Callers
// rely on this to join the sync folder to a relative path that begins with a backslash without
// doubling it.
std::u16string WithoutTrailingBackslash(const std::u16string& path) {
    if (!path.empty() && path.back() == u'\\') {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

// Counts separators as a measure of nesting: "/a" gives 1 and "/a/b" gives 2. Only the order of
// the results matters, as a parent has to come out lower than its children.
size_t Depth(const std::string& utf8Path) {
    return size_t(std::count(utf8Path.begin(), utf8Path.end(), '/'));
}

// Compares whole path elements, split at either kind of slash: "a/../b" matches, "a..b" does not.
// The loop runs while start is no more than the size, so the last element is looked at too, and an
// empty path ends after one empty element.
bool HasDotDotElement(const std::u16string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find_first_of(u"/\\", start), path.size());
        if (path.compare(start, end - start, u"..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Needs the item on disk. When its identity cannot be read, or one of the values is zero, the
// row's field is left as it was instead of being overwritten with a zero.
void SetIdentity(CFileFolderOperation* row, const std::u16string& path) {
    FileIdentity identity;
    if (GetFileIdentityW(path, identity) != ERROR_SUCCESS) {
        return;
    }
    if (identity.inode != 0) {
        row->SetFsId(identity.inode);
    }
    if (identity.lastWriteTime != 0) {
        row->SetOsUpdatedAt(identity.lastWriteTime);
    }
}

// A number outside the Permission enum is dropped and the field stays unset, since a generated
// enum setter must be given a valid value.
void SetPermissions(CFileFolderInfo::ServiceItem& item, int32_t permissions) {
    if (kavora::Permission_IsValid(permissions)) {
        item.set_shared_item_permissions(kavora::Permission(permissions));
    }
}

}  // namespace

CFullSync::CFullSync(const std::u16string& userSid, const std::u16string& accountId,
                     const std::u16string& vaultId, IFileFolderOperationsManager* manager,
                     IVorNodeBank* cache, SyncFolderReader syncFolderReader)
    : m_fetchListing(&FetchListingFromServer),
      m_writeLastUpdateTime([](const VaultKey& vault, const std::u16string& time) {
          CVaultSettings settings(vault.userSid.c_str(), vault.accountId.c_str(),
                                  vault.vaultId.c_str());
          return settings.SetLastUpdateTime(time.c_str());
      }) {
    // The reader is installed ahead of Init, so that Init already runs with it in place.
    if (syncFolderReader) {
        SetSyncFolderReader(std::move(syncFolderReader));
    }
    Init(userSid, accountId, vaultId, manager, cache);
}

std::unique_ptr<CFullSync> CFullSync::CreateForFolder(
    const std::u16string& userSid, const std::u16string& accountId, const std::u16string& vaultId,
    CFileFolderOperation* folder, IFileFolderOperationsManager* manager, IVorNodeBank* cache,
    SyncFolderReader syncFolderReader) {
    auto scan = std::make_unique<CFullSync>(userSid, accountId, vaultId, manager, cache,
                                            std::move(syncFolderReader));
    // The scan takes its own reference to the folder, which the destructor gives back. A null
    // folder is accepted here; Run then refuses to start, because m_oneFolder is set without a
    // folder.
    scan->m_folderOperation = folder;
    if (folder) {
        folder->AddRef();
    }
    scan->m_oneFolder = true;
    return scan;
}

CFullSync::~CFullSync() {
    // Gives back the references taken by KeepRow. The rows have to live this long because m_rows
    // holds plain pointers.
    for (CFileFolderOperation* row : m_rows) {
        row->Release();
    }
    if (m_folderOperation) {
        m_folderOperation->Release();
    }
}

bool CFullSync::Run() {
    if (m_syncFolder.empty() ||
        GetFileAttributesW(m_syncFolder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        TraceError(kTrace, u"No sync folder on disk for vault %s", m_vaultId.c_str());
        return false;
    }
    if (!m_manager || !m_cache || (m_oneFolder && !m_folderOperation)) {
        TraceError(kTrace, u"No manager, cache or folder for vault %s", m_vaultId.c_str());
        return false;
    }
    if (m_oneFolder) {
        BuildLocalTree(m_folderOperation->GetPath(), m_folderOperation->GetName(), nullptr,
                       m_localItems);
    } else {
        BuildLocalTree(WithoutTrailingBackslash(m_syncFolder), u"\\", nullptr, m_localItems);
    }
    // The listing first: without it the cache and the manager stay as they are.
    if (!FetchServerTree()) {
        return false;
    }
    // Needs both trees, and has to come before the row batch: the batch writes new rows for these
    // files, and the hashes of the last sync are what decides which side changed.
    ReadLastSyncedHashes();
    RunFolderPass();
    RunFilePass();
    // The plan holds what the steps need; the trees go before the batch
    // allocates its own.
    m_localItems.clear();
    m_serverFolders.clear();
    m_serverNodesById.clear();
    m_serverFolderList.clear();
    m_lastSynced.clear();
    m_localRoot.reset();
    m_serverRoot.reset();
    // The rows in one batch: a failure part way leaves the old rows, and then
    // nothing else changes either.
    RowHolder root;
    if (!m_oneFolder) {
        MakeRootRow(root.row);
    }
    const HRESULT written =
        m_cache->WriteRowBatch(m_userSid, m_vaultId, m_oneFolder ? nullptr : root.row, m_rows);
    if (FAILED(written)) {
        TraceError(kTrace, u"Rows of vault %s not written: 0x%08X; nothing changed",
                   m_vaultId.c_str(), uint32_t(written));
        return false;
    }
    // These calls stand between the batch and the steps. A failed batch leaves the manager
    // untouched, and the commands of this scan are handed in after the calls, not before them. A
    // one-folder scan leaves the rest of the vault's work alone.
    if (!m_oneFolder) {
        m_manager->AbortVault(m_userSid, m_vaultId);
        m_manager->EnableVault(m_userSid, m_vaultId);
        m_manager->ClearVaultState(m_userSid, m_accountId, m_vaultId);
    }
    RunSteps();
    // The one-folder listing carries no update time, so there is none to store.
    if (m_oneFolder) {
        return true;
    }
    // Stored last, so a scan that ended early keeps the earlier time.
    const HRESULT timeWritten =
        m_writeLastUpdateTime({m_userSid, m_accountId, m_vaultId}, m_newLastUpdateTime);
    if (FAILED(timeWritten)) {
        TraceError(kTrace, u"LastUpdateTime of vault %s not written: 0x%08X", m_vaultId.c_str(),
                   uint32_t(timeWritten));
        return false;
    }
    return true;
}

bool CFullSync::RunFolderPass() {
    ReconcileServerFolders();
    QueueNewServerFolders();
    return true;
}

bool CFullSync::RunFilePass() {
    // Fixed once, before any download is planned, because the steps read the member later, when
    // they run. Ticks 10000 to 14999 all give 2, so every download of this scan carries the same
    // key however long the steps take.
    m_batchKey = GetTickCount() / kBatchKeySpanMs;
    ReconcileLocalFiles();
    QueueDownloads();
    return true;
}

void CFullSync::MakeRootRow(CFileFolderOperation* root) const {
    const std::u16string path = WithoutTrailingBackslash(m_syncFolder);
    root->SetPath(path);
    // For "C:\Users\Vault" the name is "Vault". Without any backslash find_last_of returns npos,
    // adding 1 wraps to 0, and the whole path becomes the name.
    root->SetName(path.substr(path.find_last_of(u'\\') + 1));
    root->SetItemType(kavora::FOLDER);
    root->SetUserSid(m_userSid);
    root->SetVaultId(m_vaultId);
    SetIdentity(root, path);
}

void CFullSync::KeepRow(CFileFolderOperation* row) {
    // The row is stored before its reference is taken, so a push_back that throws leaves no
    // reference behind. The extra reference lets the row outlive the caller's RowHolder.
    m_rows.push_back(row);
    row->AddRef();
}

// The action runs after Run has cleared both trees, so it must own what it uses: copies of values,
// or a shared pointer to a node. Capturing a reference to a node or a map entry would leave it
// dangling.
void CFullSync::AddStep(Pass pass, std::function<int32_t()> run) {
    m_steps.push_back({pass, std::move(run)});
}

// In planning order. The pass of local files goes on past an inactive vault,
// as its uploads did; the others end there.
void CFullSync::RunSteps() {
    // One value is enough because the steps of a pass lie together in m_steps. Once a later pass
    // has ended and replaced the value, no step of the earlier pass is left to skip.
    std::optional<Pass> ended;
    for (const Step& step : m_steps) {
        if (ended == step.pass) {
            continue;
        }
        if (step.run() == FFOM_VAULT_INACTIVE && step.pass != Pass::LocalFiles) {
            ended = step.pass;
        }
    }
}

bool CFullSync::FetchServerTree() {
    Listing listing;
    // Stays empty for the whole vault, and that is how the fetcher tells the two kinds of listing
    // apart.
    std::optional<uint64_t> folderId;
    if (m_oneFolder) {
        folderId = m_folderOperation->GetServerId();
    }
    if (!m_fetchListing({m_userSid, m_accountId, m_vaultId}, folderId, listing)) {
        TraceError(kTrace, u"No listing of vault %s", m_vaultId.c_str());
        return false;
    }
    m_newLastUpdateTime = listing.lastUpdateTime;
    // The items move into members first because the sorted list below holds pointers into
    // m_folders, which must not change until the nodes are made.
    m_folders.assign(std::make_move_iterator(listing.folders.begin()),
                     std::make_move_iterator(listing.folders.end()));
    m_files.assign(std::make_move_iterator(listing.files.begin()),
                   std::make_move_iterator(listing.files.end()));
    listing = {};
    std::vector<const CFileFolderInfo::ServiceItem*> folders;
    for (const auto& folder : m_folders) {
        // A folder left out here gets no node, so the files that name it as their parent are left
        // out below as well.
        if (HasDotDotElement(Utf8ToWide(folder.path()))) {
            TraceError(kTrace, u"Server folder %s left out", Utf8ToWide(folder.path()).c_str());
            continue;
        }
        folders.push_back(&folder);
    }
    // Parents must come before their children, as BuildServerFolderPaths derives each path from
    // the parent's in a single run through the list. Folders of equal depth keep the listing's
    // order.
    std::stable_sort(folders.begin(), folders.end(), [](const auto* a, const auto* b) {
        return Depth(a->path()) < Depth(b->path());
    });
    for (const auto* folder : folders) {
        auto node = std::make_shared<CSyncNode>();
        node->Name = Utf8ToWide(folder->name());
        node->ServerId = folder->id();
        node->ServerParentId = folder->parent_serviceitem_id();
        node->FullPath = Utf8ToWide(folder->path());
        node->Revision = folder->revision();
        node->Shared = folder->shared();
        node->Permissions = folder->shared_item_permissions();
        node->IsFolder = 1;
        m_serverNodesById[node->ServerId] = node;
        m_serverFolderList.push_back(node);
    }
    // Has to run before the files are placed: it registers the root, fills in the relative paths
    // that the file paths are built from, and removes folders that have no usable parent.
    BuildServerFolderPaths();
    for (const auto& file : m_files) {
        const auto parent = m_serverNodesById.find(file.parent_serviceitem_id());
        if (parent == m_serverNodesById.end()) {
            TraceError(kTrace, u"Server file %s without its folder",
                       Utf8ToWide(file.name()).c_str());
            continue;
        }
        auto node = std::make_shared<CSyncNode>();
        node->Name = Utf8ToWide(file.name());
        // A folder's relative path ends in a backslash, so the name can simply be appended: "\A\"
        // and "x.txt" give "\A\x.txt".
        node->RelativePath = parent->second->RelativePath + node->Name;
        node->ServerId = file.id();
        node->ServerParentId = file.parent_serviceitem_id();
        node->Hash = Utf8ToWide(file.hash());
        if (node->Hash.empty()) {
            TraceWarning(kTrace, u"Server file %s without a hash", node->Name.c_str());
        }
        node->Size = file.size();
        node->Revision = file.revision();
        node->Shared = file.shared();
        node->Permissions = file.shared_item_permissions();
        // Only files go into a server node's Children; server folders are reached through
        // m_serverFolders instead.
        parent->second->Children.push_back(node);
    }
    // The nodes hold what the scan needs; the listing's items would only
    // add to its peak memory while the rows are planned.
    m_files.clear();
    m_folders.clear();
    return true;
}

void CFullSync::BuildServerFolderPaths() {
    m_serverRoot = std::make_shared<CSyncNode>();
    m_serverRoot->IsFolder = 1;
    // The root of a one-folder scan takes its ids and paths from the folder's row, so the listed
    // items that name its server id as their parent attach to it. The parent path is cut after the
    // last backslash: "C:\Sync\A\B" gives "C:\Sync\A\" before it is normalised.
    if (m_oneFolder) {
        const std::u16string path = m_folderOperation->GetPath();
        m_serverRoot->RelativePath = NormalizePath(path, true);
        m_serverRoot->ParentRelativePath =
            NormalizePath(path.substr(0, path.find_last_of(u'\\') + 1), true);
        m_serverRoot->ServerId = m_folderOperation->GetServerId();
        m_serverRoot->ServerParentId = m_folderOperation->GetServerParentId();
        m_serverRoot->Name = m_folderOperation->GetName();
    } else {
        m_serverRoot->RelativePath = u"\\";
        m_serverRoot->Name = u"\\";
    }
    // The root goes into both maps: by path so that its own files are compared, by id so that
    // top-level items find their parent.
    m_serverFolders[m_serverRoot->RelativePath] = m_serverRoot;
    m_serverNodesById[m_serverRoot->ServerId] = m_serverRoot;
    for (const auto& folder : m_serverFolderList) {
        const auto parent = m_serverNodesById.find(folder->ServerParentId);
        // A parent whose relative path is still empty counts as missing, since a child's path
        // built on it would point to the wrong place.
        if (parent == m_serverNodesById.end() || parent->second->RelativePath.empty()) {
            TraceError(kTrace, u"Server folder %s without its parent", folder->Name.c_str());
            // Its files and folders have no path either.
            m_serverNodesById.erase(folder->ServerId);
            continue;
        }
        folder->ParentRelativePath = parent->second->RelativePath;
        folder->RelativePath =
            NormalizePath(folder->ParentRelativePath + folder->Name + u"\\", true);
        m_serverFolders[folder->RelativePath] = folder;
    }
}

// Looks up the cache only for files present on both sides with different hashes, because no other
// case needs the last sync. A file without a row, or whose row has no hash, gets no entry, and
// ResolveChangedPair then treats it as changed on both sides.
void CFullSync::ReadLastSyncedHashes() {
    for (const auto& [relativePath, folder] : m_serverFolders) {
        for (const auto& server : folder->Children) {
            const auto local = m_localItems.find(server->RelativePath);
            if (local == m_localItems.end() || local->second->IsFolder ||
                HashStringsEqual(local->second->Hash, server->Hash)) {
                continue;
            }
            RowHolder row;
            if (m_cache->GetFileByPath(local->second->FullPath.c_str(), row.row, true) == S_OK &&
                !row.row->GetHash().empty()) {
                m_lastSynced[server->RelativePath] = {row.row->GetHash(), row.row->GetRevision()};
            }
        }
    }
}

bool CFullSync::ReconcileServerFolders() {
    // An exception ends the planning of this part; the steps and rows added before it stay in the
    // plan.
    try {
        for (const auto& [relativePath, server] : m_serverFolders) {
            const auto local = m_localItems.find(relativePath);
            if (local == m_localItems.end()) {
                // With the sync folder "C:\Sync\" and the relative path "\A\B\" this gives
                // "C:\Sync\A\B": one backslash goes before the join and one after it.
                const std::u16string path =
                    WithoutTrailingBackslash(WithoutTrailingBackslash(m_syncFolder) + relativePath);
                AddStep(Pass::Folders, [this, info = MakeInfo(CMD_LOCAL_FOLDER_CREATE,
                                                              ServerItem(*server, path, true))] {
                    return Submit(info);
                });
                continue;
            }
            const CSyncNode& folder = *local->second;
            // The sync folder itself gets its row from MakeRootRow and no folder settings.
            if (EqualsNoCase(folder.FullPath, WithoutTrailingBackslash(m_syncFolder))) {
                continue;
            }
            RowHolder row;
            row.row->SetServerId(server->ServerId);
            row.row->SetServerParentId(server->ServerParentId);
            row.row->SetRevision(server->Revision);
            row.row->SetSharedFlag(server->Shared != 0);
            row.row->SetPermissions(server->Permissions);
            row.row->SetPath(folder.FullPath);
            row.row->SetName(folder.Name);
            row.row->SetItemType(kavora::FOLDER);
            row.row->SetUserSid(m_userSid);
            row.row->SetVaultId(m_vaultId);
            row.row->SetState(NODEBANK_STATE_IN_STEP);
            row.row->SetSelectiveSync(0);
            SetIdentity(row.row, folder.FullPath);
            KeepRow(row.row);
            // A failure is only traced and the step still answers accepted, so one folder whose
            // settings cannot be applied does not hold back the others.
            AddStep(Pass::Folders, [path = folder.FullPath, shared = server->Shared != 0] {
                const HRESULT applied = CFolderUtil::ApplyFolderSettings(path, shared);
                if (FAILED(applied)) {
                    TraceWarning(kTrace, u"Folder settings of %s not applied: 0x%08X", path.c_str(),
                                 uint32_t(applied));
                }
                return FFOM_ACCEPTED;
            });
        }
    } catch (const std::exception& e) {
        TraceError(kTrace, u"Folder pass ended: %s", Utf8ToWide(e.what()).c_str());
        return false;
    }
    return true;
}

bool CFullSync::QueueNewServerFolders() {
    std::vector<std::shared_ptr<CSyncNode>> folders;
    for (const auto& [relativePath, node] : m_localItems) {
        if (node->IsFolder) {
            folders.push_back(node);
        }
    }
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return CompareNoCase(a->RelativePath, b->RelativePath) < 0;
    });
    // Parents sort before their children: a folder whose parent this pass
    // creates is created after it, so that a new tree reaches the server
    // whole and the files inside have their folders.
    std::set<std::u16string, NoCaseLess> queued;
    for (const auto& folder : folders) {
        if (m_serverFolders.count(folder->RelativePath)) {
            continue;
        }
        // The parent must be on the server or planned earlier in this loop. A folder skipped here
        // is not added to queued, so everything below it is skipped as well.
        if (!m_serverFolders.count(folder->ParentRelativePath) &&
            !queued.count(folder->ParentRelativePath)) {
            TraceInfo(kTrace, u"%s waits for its parent on the server", folder->FullPath.c_str());
            continue;
        }
        queued.insert(folder->RelativePath);
        // No server id or revision is set, as the folder does not exist on the server yet.
        CFileFolderInfo::ServiceItem item;
        item.set_path(WideToUtf8(folder->FullPath));
        item.set_name(WideToUtf8(folder->Name));
        item.set_type(kavora::FOLDER);
        AddStep(Pass::NewFolders,
                [this, info = MakeInfo(CMD_SERVER_FOLDER_CREATE, item)] { return Submit(info); });
    }
    return true;
}

// Walks the local folders and deals with files found only here, in step, or changed. A folder the
// server lacks is compared with an empty list, so all its files count as local only. Files found
// only on the server are left to QueueDownloads, which walks the server's folders.
void CFullSync::ReconcileLocalFiles() {
    const NodeList none;
    for (const auto& [relativePath, folder] : m_localItems) {
        if (!folder->IsFolder) {
            continue;
        }
        const auto server = m_serverFolders.find(relativePath);
        if (server == m_serverFolders.end()) {
            TraceInfo(kTrace, u"%s is not on the server", folder->FullPath.c_str());
        }
        const Comparison comparison = CompareChildren(
            folder->Children, server == m_serverFolders.end() ? none : server->second->Children);
        for (const auto& local : comparison.localOnly) {
            AddStep(Pass::LocalFiles, [this, local] {
                return QueueUpload(local->FullPath, local->Name, local->Size);
            });
        }
        // Files in step need a row but no command.
        for (const auto& synced : comparison.inSync) {
            RowHolder row;
            MakeRowFromNode(*synced, row.row);
            KeepRow(row.row);
        }
        for (const auto& [local, serverFile] : comparison.changed) {
            ResolveChangedPair(*local, *serverFile);
        }
    }
}

// Against the hash both sides had when the file was last synced: the side
// that still has it did not change. Without a last synced hash, or when both
// changed, the server's file comes down and the local one stays beside it.
void CFullSync::ResolveChangedPair(const CSyncNode& local, const CSyncNode& server) {
    const auto last = m_lastSynced.find(server.RelativePath);
    const bool known = last != m_lastSynced.end();
    // Say the last sync had hash H1. If the server still has H1 and the local file H2, the local
    // file goes up. The upload command carries no id or revision, so it is the row, written in the
    // batch before the step runs, that records the file as known.
    if (known && HashStringsEqual(last->second.hash, server.Hash)) {
        WriteLastSyncedRows(local, server, last->second);
        AddStep(Pass::LocalFiles, [this, path = local.FullPath, name = local.Name,
                                   size = local.Size] { return QueueUpload(path, name, size); });
        return;
    }
    // The mirror case: the local file still has H1 and the server has H2, so the download may
    // replace the local file. Both tests cannot hold at once, because only pairs with different
    // hashes get here.
    if (known && HashStringsEqual(last->second.hash, local.Hash)) {
        WriteLastSyncedRows(local, server, last->second);
        CFileFolderInfo info =
            MakeInfo(CMD_DOWNLOAD_CHANGED_FILE, ServerItem(server, local.FullPath, false));
        info.SetAuxValue2(m_batchKey);
        AddStep(Pass::LocalFiles, [this, info] { return Submit(info); });
        return;
    }
    // Both nodes are copied into the step, since the trees are gone when it runs.
    AddStep(Pass::LocalFiles, [this, local, server] { return KeepBothVersions(local, server); });
}

int32_t CFullSync::KeepBothVersions(const CSyncNode& local, const CSyncNode& server) {
    const std::u16string copy = ConflictCopyPath(local.FullPath);
    CFolderUtil& own = GetFolderUtil();
    // Noted before the move because the watcher may report the rename at once, and again after it
    // because an entry is good for two seconds only and a move can take longer. Both calls use the
    // same key, so the second one renews the time of the first.
    own.AddOwnChange(CMD_SERVER_FILE_RENAME, local.FullPath, copy);
    // With no flags the move fails if the target exists, so an existing file is never overwritten.
    // On failure the note is withdrawn, or a real rename between these paths could be dropped, and
    // nothing is transferred: both versions stay where they are.
    if (!MoveFileExW(local.FullPath.c_str(), copy.c_str(), 0)) {
        own.RemoveOwnChange(CMD_SERVER_FILE_RENAME, local.FullPath, copy);
        TraceError(kTrace, u"%s changed on both sides and cannot be moved aside; left as it is",
                   local.FullPath.c_str());
        return FFOM_ACCEPTED;
    }
    own.AddOwnChange(CMD_SERVER_FILE_RENAME, local.FullPath, copy);
    TraceInfo(kTrace, u"%s changed on both sides; the local one is now %s", local.FullPath.c_str(),
              copy.c_str());
    if (m_oneFolder) {
        // The file's last synced rows describe neither version now: the
        // server's comes down as a new file, the local one goes up as the copy.
        RowHolder row;
        row.row->SetPath(local.FullPath);
        const HRESULT deleted = m_cache->DeleteFile(row.row, true);
        if (FAILED(deleted)) {
            TraceError(kTrace, u"Rows of %s not deleted: 0x%08X", local.FullPath.c_str(),
                       uint32_t(deleted));
        }
    }
    // The copy is handed in first and its result is not passed on; the step answers with the
    // result of the download.
    QueueUpload(copy, copy.substr(copy.find_last_of(u'\\') + 1), local.Size);
    CSyncNode download = server;
    // The target comes from the local file's path, so the server's version lands in the place the
    // move has just freed, even where the two paths differ in case.
    download.RelativePath = NormalizePath(local.FullPath, false);
    return QueueDownload(download);
}

// The rows as the last sync left them, so that the change of one side is
// handed over as a change of a known file.
void CFullSync::WriteLastSyncedRows(const CSyncNode& local, const CSyncNode& server,
                                    const LastSync& last) {
    CSyncNode synced = server;
    synced.FullPath = local.FullPath;
    synced.Name = local.Name;
    // Hash and revision go back to the last sync. If that was revision 4 and the server is now at
    // 6, the row says 4; with 6 it would claim a version that has not come down yet.
    synced.Hash = last.hash;
    synced.Revision = last.revision;
    RowHolder row;
    MakeRowFromNode(synced, row.row);
    KeepRow(row.row);
}

// Walks the server's folders, so it also reaches those missing on disk, whose files all count as
// server only. The other groups of the comparison are ignored here because ReconcileLocalFiles has
// planned them. The steps that create missing folders were added earlier and so run first.
bool CFullSync::QueueDownloads() {
    const NodeList none;
    for (const auto& [relativePath, server] : m_serverFolders) {
        const auto local = m_localItems.find(relativePath);
        if (local == m_localItems.end()) {
            TraceInfo(kTrace, u"%s is not on disk", relativePath.c_str());
        }
        const Comparison comparison = CompareChildren(
            local == m_localItems.end() ? none : local->second->Children, server->Children);
        for (const auto& file : comparison.serverOnly) {
            AddStep(Pass::Downloads, [this, file] { return QueueDownload(*file); });
        }
    }
    return true;
}

// Merges two sorted lists. Local a, b against server B, c gives a as local only, b and B as a
// pair, and c as server only. Sorting and merging must use the same case-blind comparison, or
// pairs would be missed. If two local names differ only in case, the first pairs with the server's
// file and the second counts as local only.
CFullSync::Comparison CFullSync::CompareChildren(const NodeList& local,
                                                 const NodeList& server) const {
    auto sorted = [](const NodeList& list) {
        std::vector<std::shared_ptr<CSyncNode>> nodes(list.begin(), list.end());
        std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
            return CompareNoCase(a->RelativePath, b->RelativePath) < 0;
        });
        return nodes;
    };
    const auto locals = sorted(local);
    const auto servers = sorted(server);
    Comparison result;
    size_t l = 0, s = 0;
    while (l < locals.size() || s < servers.size()) {
        // A list that has run out counts as the greater one, so the rest of the other is drained
        // into its own group.
        const int order = l == locals.size() ? 1
                          : s == servers.size()
                              ? -1
                              : CompareNoCase(locals[l]->RelativePath, servers[s]->RelativePath);
        if (order < 0) {
            result.localOnly.push_back(locals[l++]);
            continue;
        }
        if (order > 0) {
            result.serverOnly.push_back(servers[s++]);
            continue;
        }
        const auto& a = locals[l++];
        const auto& b = servers[s++];
        // The hash alone decides; a difference in size or revision does not make a pair changed.
        if (!HashStringsEqual(a->Hash, b->Hash)) {
            result.changed.emplace_back(a, b);
            continue;
        }
        // A new node, because the inputs are shared with the two trees and must stay as they are.
        auto synced = std::make_shared<CSyncNode>();
        synced->ServerId = b->ServerId;
        synced->ServerParentId = b->ServerParentId;
        synced->Revision = b->Revision;
        synced->Size = b->Size;
        synced->Shared = b->Shared;
        synced->Permissions = b->Permissions;
        synced->FullPath = a->FullPath;
        synced->Name = a->Name;
        synced->Hash = a->Hash;
        synced->IsFolder = a->IsFolder;
        result.inSync.push_back(synced);
    }
    return result;
}

// The synced node carries the local file's path, name and hash and the
// server's ids and flags.
void CFullSync::MakeRowFromNode(const CSyncNode& synced, CFileFolderOperation* row) const {
    row->SetPath(synced.FullPath);
    row->SetName(synced.Name);
    row->SetItemType(synced.IsFolder ? kavora::FOLDER : kavora::FILE);
    row->SetUserSid(m_userSid);
    row->SetVaultId(m_vaultId);
    row->SetServerId(synced.ServerId);
    row->SetServerParentId(synced.ServerParentId);
    row->SetRevision(synced.Revision);
    row->SetSharedFlag(synced.Shared != 0);
    row->SetPermissions(synced.Permissions);
    row->SetHash(EnsureSha256Prefix(synced.Hash));
    row->SetState(NODEBANK_STATE_IN_STEP);
    // Read from the disk while the plan is being made, not when the batch is written.
    SetIdentity(row, synced.FullPath);
}

CFileFolderInfo CFullSync::MakeInfo(int32_t kind, const CFileFolderInfo::ServiceItem& item) const {
    CFileFolderInfo info;
    info.SetKind(kind);
    info.SetServiceItem(item);
    info.SetSyncFolder(m_syncFolder);
    info.SetVaultId(m_vaultId);
    info.SetAccountId(m_accountId);
    info.SetMachineId(m_machineId);
    info.SetUserSid(m_userSid);
    // Marks the commands of a one-folder scan; those of a whole-vault scan leave this value unset.
    if (m_oneFolder) {
        info.SetAuxValue(kOneFolderParameter);
    }
    return info;
}

// The path is the item's place on this computer, while name, ids, revision and flags are the
// server's. Size and hash are set for files only.
CFileFolderInfo::ServiceItem CFullSync::ServerItem(const CSyncNode& node,
                                                   const std::u16string& path, bool folder) const {
    CFileFolderInfo::ServiceItem item;
    item.set_path(WideToUtf8(path));
    item.set_name(WideToUtf8(node.Name));
    item.set_id(node.ServerId);
    item.set_parent_serviceitem_id(node.ServerParentId);
    item.set_revision(node.Revision);
    item.set_shared(node.Shared != 0);
    SetPermissions(item, node.Permissions);
    item.set_type(folder ? kavora::FOLDER : kavora::FILE);
    if (!folder) {
        item.set_size(node.Size);
        item.set_hash(WideToUtf8(node.Hash));
    }
    return item;
}

int32_t CFullSync::QueueUpload(const std::u16string& fullPath, const std::u16string& name,
                               uint64_t sizeBytes) {
    CFileFolderInfo::ServiceItem item;
    item.set_path(WideToUtf8(fullPath));
    item.set_name(WideToUtf8(name));
    item.set_size(sizeBytes);
    item.set_type(kavora::FILE);
    return Submit(MakeInfo(CMD_UPLOAD_NEW_FILE, item));
}

int32_t CFullSync::QueueDownload(const CSyncNode& server) {
    // The relative path begins with a backslash, so the sync folder must not end in one: "C:\Sync"
    // and "\A\x.txt" give "C:\Sync\A\x.txt".
    const std::u16string path = WithoutTrailingBackslash(m_syncFolder) + server.RelativePath;
    CFileFolderInfo info = MakeInfo(CMD_DOWNLOAD_NEW_FILE, ServerItem(server, path, false));
    info.SetAuxValue2(m_batchKey);
    return Submit(info);
}

// A refusal is traced here and also returned, because RunSteps looks for FFOM_VAULT_INACTIVE to
// end a pass. Any other refusal costs only the one command.
int32_t CFullSync::Submit(const CFileFolderInfo& info) {
    const int32_t result = m_manager->AddOperation(info);
    if (result != FFOM_ACCEPTED) {
        TraceWarning(kTrace, u"Kind %d for %s: %d", info.GetKind(), info.GetPath().c_str(), result);
    }
    return result;
}

bool FetchListingFromServer(const VaultKey& vault, const std::optional<uint64_t>& folderId,
                            CFullSync::Listing& listing) {
    CVaultSettings settings(vault.userSid.c_str(), vault.accountId.c_str(), vault.vaultId.c_str());
    std::u16string token;
    if (FAILED(settings.GetAuthToken(token))) {
        TraceError(kTrace, u"No token for vault %s", vault.vaultId.c_str());
        return false;
    }
    std::u16string url;
    CSettingsAccess().GetString(u"WMB\\kx\\Urls", u"PyrelURL", url);
    std::u16string machineId;
    NS_TARVO_UTILS::GetMachineId(machineId);
    uint64_t quota = 0;
    std::u16string renewedToken;
    int32_t status = 0, minorCode = 0;
    int32_t result = 0;
    // The folder request fills neither the quota nor the update time; only the listing of the
    // whole vault does.
    if (folderId) {
        GetServiceItemInfoRequest request(url, token, machineId, *folderId, &listing.files,
                                          &listing.folders, true, &renewedToken, &status,
                                          &minorCode);
        result = request.ExecuteWithRetry();
    } else {
        GetServiceItemListingRequest request(url, token, machineId, &listing.files,
                                             &listing.folders, &quota, &listing.lastUpdateTime,
                                             &renewedToken, &status, &minorCode);
        result = request.ExecuteWithRetry();
    }
    if (result != 0) {
        TraceError(kTrace, u"Listing of vault %s failed with status %d", vault.vaultId.c_str(),
                   status);
        return false;
    }
    // An empty string means no new token came back, and the stored one must not be overwritten
    // with it.
    if (!renewedToken.empty()) {
        settings.SetAuthToken(renewedToken.c_str());
    }
    // After a folder request quota is still its initial 0, and storing that would wipe out the
    // real figure.
    if (!folderId) {
        settings.SetUsedQuota(quota);
    }
    return true;
}
