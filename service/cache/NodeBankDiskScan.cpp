// The scan of a vault's sync folder against the cache's local rows, before
// the delta synchronization compares the local and server rows. Disk entries
// and rows pair by identity (device and inode), so a renamed or moved item
// keeps its row; an inode number given to a new file after a delete is told
// apart by the modification time the row kept. Renamed and moved items get
// their new path and parent, edited files their new hash and time, new items
// a row, and rows whose item is gone from the disk are marked changed.
#include <algorithm>
#include <optional>

#include "include/PathUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/NodeBankSync.h"
#include "service/fileops/PathFilter.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("NodeBankDiskScan");

namespace kavora = vxschema::kavora;

size_t PathDepth(const std::u16string& path) {
    return size_t(std::count(path.begin(), path.end(), u'\\'));
}

bool OnDisk(const std::u16string& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Sorts by key; of entries sharing a key (two names of one file) the last
// listed stays, as a later one replaces an earlier one.
template <class Keyed>
void KeepLastOfEachKey(std::vector<Keyed>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Keyed& a, const Keyed& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i + 1 < items.size() && items[i + 1].first == items[i].first) {
            continue;
        }
        if (kept != i) {
            items[kept] = std::move(items[i]);
        }
        ++kept;
    }
    items.erase(items.begin() + std::ptrdiff_t(kept), items.end());
}

}  // namespace

CNodeBankDeltaSync::RowMap::~RowMap() {
    for (auto& [key, row] : m_rows) {
        row->Release();
    }
}

void CNodeBankDeltaSync::RowMap::Put(const ScanKey& key, CFileFolderOperation* row) {
    auto [slot, added] = m_rows.emplace(key, row);
    if (added) {
        return;
    }
    // The same row handed in again brings a second reference.
    slot->second->Release();
    slot->second = row;
}

bool CNodeBankDeltaSync::ScanDisk() {
    if (!m_cache || m_syncFolder.empty()) {
        TraceError(kTrace, u"No cache or sync folder: vault %s not scanned", m_vaultId);
        return true;
    }
    const std::u16string rootPath = m_syncFolder.substr(0, m_syncFolder.size() - 1);
    std::optional<NodeBankScanRow> root;
    {
        RowHolder rootRow;
        const HRESULT hr = m_cache->GetFolderByPath(rootPath.c_str(), rootRow.row, false);
        if (FAILED(hr) || !rootRow.row->HasServerPath()) {
            TraceWarning(kTrace, u"No row of the sync folder %s (0x%08X): all is new", rootPath,
                         uint32_t(hr));
        } else {
            root.emplace();
            root->localId = rootRow.row->GetLocalId();
            root->isFolder = true;
        }
    }
    DiskEntry rootEntry;
    rootEntry.path = rootPath;
    rootEntry.name = FileNamePart(rootPath);
    if (GetFileIdentityW(rootPath, rootEntry.identity) != ERROR_SUCCESS) {
        TraceError(kTrace, u"Sync folder %s cannot be read", rootPath);
        return true;
    }
    m_rootDevice = rootEntry.identity.device;
    ScanMaps maps;
    CompareFolder(root ? &*root : nullptr, &rootEntry, maps);
    if (const HRESULT hr = ApplyScanResults(maps); FAILED(hr)) {
        TraceError(kTrace, u"Scan of vault %s not written to the cache: 0x%08X", m_vaultId,
                   uint32_t(hr));
        return false;
    }
    return true;
}

void CNodeBankDeltaSync::ReadCacheChildren(const NodeBankScanRow& cacheFolder,
                                           KeyedRows& children) {
    NodeBankScanRows rows;
    const HRESULT hr =
        m_cache->GetChildScanRows(m_userSid.c_str(), m_vaultId.c_str(), cacheFolder.localId, rows);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Rows below folder row %llu not read: 0x%08X",
                   static_cast<unsigned long long>(cacheFolder.localId), uint32_t(hr));
    }
    children.reserve(rows.size());
    for (NodeBankScanRow& row : rows) {
        if (row.fsId == 0) {
            TraceWarning(kTrace, u"Row %s has no file id", row.name);
            continue;
        }
        const ScanKey key{m_rootDevice, row.fsId};
        children.emplace_back(key, std::move(row));
    }
    KeepLastOfEachKey(children);
}

void CNodeBankDeltaSync::ReadDiskFolder(const DiskEntry& diskFolder, KeyedEntries& entries) {
    std::vector<NS_TARVO_UTILS::ListedItem> items;
    NS_TARVO_UTILS::ListFolderIdentities(diskFolder.path.c_str(), items);
    entries.reserve(items.size());
    for (NS_TARVO_UTILS::ListedItem& item : items) {
        if (GetPathFilter().IsExcludedOrTooLong(item.path, item.identity.isDirectory)) {
            TraceVerbose(kTrace, u"Excluded: %s", item.path);
            continue;
        }
        if (item.identity.inode == 0) {
            TraceWarning(kTrace, u"No identity of %s", item.path);
            continue;
        }
        DiskEntry entry;
        entry.path = std::move(item.path);
        entry.name = std::move(item.name);
        entry.identity = item.identity;
        const ScanKey key{entry.identity.device, entry.identity.inode};
        entries.emplace_back(key, std::move(entry));
    }
    KeepLastOfEachKey(entries);
}

bool CNodeBankDeltaSync::IsSameItem(const NodeBankScanRow& row, const DiskEntry& entry,
                                    bool acrossFolders) const {
    if (row.isFolder != entry.IsFolder()) {
        return false;
    }
    if (entry.IsFolder() || (!acrossFolders && row.name == entry.name)) {
        return true;
    }
    // A file found under another name or in another folder kept its
    // modification time; a new file given a deleted one's inode did not.
    return row.osUpdatedAt != 0 && row.osUpdatedAt == entry.identity.lastWriteTime;
}

void CNodeBankDeltaSync::RecordChange(const NodeBankScanRow& scanned, const DiskEntry& entry,
                                      bool moved, ScanMaps& maps) {
    // Only the few rows that changed are read whole.
    RowHolder whole;
    const HRESULT read =
        scanned.isFolder
            ? m_cache->GetFolderById(scanned.localId, m_vaultId, m_userSid, whole.row, false)
            : m_cache->GetFileById(scanned.localId, m_vaultId, m_userSid, whole.row, false);
    if (FAILED(read) || !whole.row->HasServerPath()) {
        TraceWarning(kTrace, u"Row of %s not read again: 0x%08X", entry.path, uint32_t(read));
        return;
    }
    CFileFolderOperation* row = whole.row;
    CFileFolderInfo::ServiceItem updated = row->GetUpdatedServiceItem();
    // Below a moved folder the row still holds the old path: the entry's
    // path is written back with the change, never the stale one.
    if (moved || row->GetPath() != entry.path) {
        updated.set_path(WideToUtf8(entry.path));
        updated.set_name(WideToUtf8(entry.name));
    }
    if (!entry.IsFolder() && row->GetOsUpdatedAt() != entry.identity.lastWriteTime) {
        std::u16string hash;
        if (ComputeFileSha256(entry.path, hash) != FILE_HASH_OK) {
            TraceWarning(kTrace, u"No hash of %s", entry.path);
            hash.clear();
        }
        updated.set_hash(WideToUtf8(hash));
        updated.set_os_updated_at(entry.identity.lastWriteTime);
    }
    row->SetUpdatedServiceItem(updated);
    row->SetFsId(entry.identity.inode);
    row->AddRef();
    maps.changed.Put({m_rootDevice, row->GetFsId()}, row);
}

void CNodeBankDeltaSync::MatchPair(const NodeBankScanRow& row, const DiskEntry& entry,
                                   bool acrossFolders, ScanMaps& maps) {
    // On this file system a name that changed only in letter case is a rename.
    const bool moved = acrossFolders || row.name != entry.name;
    const bool edited = !entry.IsFolder() && row.osUpdatedAt != entry.identity.lastWriteTime;
    if (moved || edited) {
        RecordChange(row, entry, moved, maps);
    }
    if (row.isFolder) {
        // Also after a match across folders: the rows below were set aside as
        // gone when the old place was walked, and pair again here.
        CompareFolder(&row, &entry, maps);
    }
}

void CNodeBankDeltaSync::CompareFolder(const NodeBankScanRow* cacheFolder,
                                       const DiskEntry* diskFolder, ScanMaps& maps) {
    KeyedRows rows;
    KeyedEntries entries;
    if (cacheFolder) {
        ReadCacheChildren(*cacheFolder, rows);
    }
    if (diskFolder) {
        ReadDiskFolder(*diskFolder, entries);
    }
    // A row gone from here may still turn up in a folder walked later; the
    // rows below a gone folder are set aside with it.
    auto setAside = [&](const ScanKey& key, NodeBankScanRow&& row) {
        const NodeBankScanRow folder = row;
        maps.cacheOnly.emplace(key, std::move(row));
        if (folder.isFolder) {
            CompareFolder(&folder, nullptr, maps);
        }
    };
    // Everything inside a folder the cache does not know is new as well.
    auto walkNew = [&](const DiskEntry& entry) {
        if (entry.IsFolder()) {
            CompareFolder(nullptr, &entry, maps);
        }
    };
    auto addNew = [&](DiskEntry&& entry) {
        const DiskEntry folder = entry.IsFolder() ? entry : DiskEntry();
        maps.diskNew.push_back(std::move(entry));
        walkNew(folder);
    };
    auto refuse = [&](NodeBankScanRow&& row, DiskEntry&& entry) {
        TraceInfo(kTrace, u"%s and %s share an inode number only", row.name, entry.path);
        const NodeBankScanRow folder = row;
        maps.cacheGone.push_back(std::move(row));
        if (folder.isFolder) {
            CompareFolder(&folder, nullptr, maps);
        }
        addNew(std::move(entry));
    };
    auto pair = [&](NodeBankScanRow&& row, DiskEntry&& entry, bool acrossFolders) {
        if (IsSameItem(row, entry, acrossFolders)) {
            MatchPair(row, entry, acrossFolders, maps);
        } else {
            refuse(std::move(row), std::move(entry));
        }
    };
    size_t r = 0, e = 0;
    while (r < rows.size() || e < entries.size()) {
        const bool takeRow =
            e == entries.size() || (r < rows.size() && !(entries[e].first < rows[r].first));
        const bool takeEntry =
            r == rows.size() || (e < entries.size() && !(rows[r].first < entries[e].first));
        if (takeRow && takeEntry) {
            const ScanKey key = rows[r].first;
            NodeBankScanRow row = std::move(rows[r++].second);
            DiskEntry entry = std::move(entries[e++].second);
            maps.cacheOnly.erase(key);
            maps.diskOnly.erase(key);
            pair(std::move(row), std::move(entry), false);
        } else if (takeEntry) {
            const ScanKey key = entries[e].first;
            DiskEntry entry = std::move(entries[e++].second);
            if (maps.changed.Has(key) || maps.diskOnly.count(key) != 0) {
                TraceVerbose(kTrace, u"%s seen before under another path", entry.path);
                continue;
            }
            const auto earlier = maps.cacheOnly.find(key);
            if (earlier == maps.cacheOnly.end()) {
                // A row walked later may still claim it (a folder moved here),
                // and then it is paired with that row.
                const DiskEntry folder = entry.IsFolder() ? entry : DiskEntry();
                maps.diskOnly.emplace(key, std::move(entry));
                walkNew(folder);
                continue;
            }
            NodeBankScanRow row = std::move(earlier->second);
            maps.cacheOnly.erase(earlier);
            if (IsSameItem(row, entry, true)) {
                MatchPair(row, entry, true, maps);
            } else {
                maps.cacheGone.push_back(std::move(row));
                addNew(std::move(entry));
            }
        } else {
            const ScanKey key = rows[r].first;
            NodeBankScanRow row = std::move(rows[r++].second);
            if (maps.changed.Has(key) || maps.cacheOnly.count(key) != 0) {
                continue;
            }
            const auto seen = maps.diskOnly.find(key);
            if (seen == maps.diskOnly.end()) {
                setAside(key, std::move(row));
                continue;
            }
            DiskEntry entry = std::move(seen->second);
            maps.diskOnly.erase(seen);
            pair(std::move(row), std::move(entry), true);
        }
    }
}

CFileFolderOperation* CNodeBankDeltaSync::RowFromDiskEntry(const DiskEntry& entry) {
    CFileFolderOperation* row = nullptr;
    if (!CreateFileFolderOperation(row)) {
        return nullptr;
    }
    row->SetItemType(entry.IsFolder() ? kavora::FOLDER : kavora::FILE);
    row->SetPath(entry.path);
    row->SetName(entry.name);
    row->SetFsId(entry.identity.inode);
    if (!entry.IsFolder() && entry.identity.lastWriteTime != 0) {
        row->SetOsUpdatedAt(entry.identity.lastWriteTime);
    }
    row->SetUserSid(m_userSid);
    row->SetVaultId(m_vaultId);
    row->SetState(NODEBANK_STATE_NEW);
    return row;
}

HRESULT CNodeBankDeltaSync::WriteBackRow(CFileFolderOperation* row, bool update) {
    if (!m_cache) {
        TraceError(kTrace, u"No cache for %s", row->GetPath());
        return E_FAIL;
    }
    const bool folder = row->IsFolder();
    const bool byPath = row->GetLocalId() == 0;
    const std::u16string updatedPath = row->GetUpdatedPath();
    const bool moved = !updatedPath.empty();
    std::u16string oldPath;
    if (moved) {
        if (folder) {
            RowHolder current;
            if (SUCCEEDED(m_cache->GetFolderById(row->GetLocalId(), m_vaultId, m_userSid,
                                                 current.row, false)) &&
                current.row->HasServerPath()) {
                oldPath = current.row->GetPath();
            }
        }
        row->SetPath(updatedPath);
        if (const std::u16string name = row->GetUpdatedName(); !name.empty()) {
            row->SetName(name);
        }
        RowHolder parent;
        if (SUCCEEDED(m_cache->GetParentFolderByPath(updatedPath.c_str(), parent.row)) &&
            parent.row->HasServerPath()) {
            row->SetLocalParentId(parent.row->GetLocalId());
        }
    }
    if (!folder) {
        return update ? m_cache->UpdateLocalFile(row, byPath, false)
                      : m_cache->AddLocalFile(row, byPath);
    }
    HRESULT hr = update ? m_cache->UpdateLocalFolder(row, byPath, false)
                        : m_cache->AddLocalFolder(row, byPath);
    if (FAILED(hr) || !moved || oldPath.empty() || oldPath == updatedPath) {
        return hr;
    }
    hr = m_cache->ReplaceFolderPathPrefix(oldPath.c_str(), updatedPath.c_str(), false, false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Folders below %s not moved: 0x%08X", oldPath, uint32_t(hr));
    }
    hr = m_cache->ReplaceFilePathPrefix(oldPath.c_str(), updatedPath.c_str(), false, false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Files below %s not moved: 0x%08X", oldPath, uint32_t(hr));
    }
    return hr;
}

HRESULT CNodeBankDeltaSync::ApplyScanResults(ScanMaps& maps) {
    // The rows to write, each with its own reference.
    struct Pending {
        struct Folder {
            CFileFolderOperation* row;
            bool update;
        };
        std::vector<Folder> folders;
        std::vector<CFileFolderOperation*> newFiles;
        ~Pending() {
            for (const Folder& folder : folders) {
                folder.row->Release();
            }
            for (CFileFolderOperation* row : newFiles) {
                row->Release();
            }
        }
    } pending;
    // Folders first, shallowest first: a folder's row is there before the
    // rows below it look for their parent.
    for (auto it = maps.changed.Rows().begin(); it != maps.changed.Rows().end();) {
        if (!it->second->IsFolder()) {
            ++it;
            continue;
        }
        pending.folders.push_back({it->second, true});
        it = maps.changed.Rows().erase(it);
    }
    // New files are hashed before the writes begin, so that the cache is not
    // held while files are read.
    auto takeNew = [&](const DiskEntry& entry) {
        CFileFolderOperation* row = RowFromDiskEntry(entry);
        if (!row) {
            return;
        }
        if (entry.IsFolder()) {
            pending.folders.push_back({row, false});
            return;
        }
        pending.newFiles.push_back(row);
        std::u16string hash;
        if (ComputeFileSha256(entry.path, hash) == FILE_HASH_OK) {
            row->SetHash(hash);
        } else {
            TraceWarning(kTrace, u"No hash of new file %s", entry.path);
        }
    };
    for (const auto& [key, entry] : maps.diskOnly) {
        takeNew(entry);
    }
    for (const DiskEntry& entry : maps.diskNew) {
        takeNew(entry);
    }
    auto depthOf = [](CFileFolderOperation* row) {
        const std::u16string updated = row->GetUpdatedPath();
        return PathDepth(updated.empty() ? row->GetPath() : updated);
    };
    std::stable_sort(pending.folders.begin(), pending.folders.end(),
                     [&](const Pending::Folder& a, const Pending::Folder& b) {
                         return depthOf(a.row) < depthOf(b.row);
                     });

    // One transaction for all the writes: one commit, not one per row.
    return m_cache->RunInTransaction([&] {
        for (const Pending::Folder& work : pending.folders) {
            work.row->SetState(NODEBANK_STATE_NEW);
            bool update = work.update;
            if (!update) {
                bool exists = false;
                update = SUCCEEDED(m_cache->FolderExistsByPath(work.row->GetPath().c_str(), false,
                                                               exists)) &&
                         exists;
            }
            const HRESULT hr = WriteBackRow(work.row, update);
            TraceVerbose(kTrace, u"Folder %s written back: 0x%08X", work.row->GetPath(),
                         uint32_t(hr));
        }

        for (auto& [key, row] : maps.changed.Rows()) {
            const CFileFolderInfo::ServiceItem updated = row->GetUpdatedServiceItem();
            if (updated.has_hash()) {
                row->SetHash(Utf8ToWide(updated.hash()));
            }
            if (updated.os_updated_at() != 0) {
                row->SetOsUpdatedAt(updated.os_updated_at());
            }
            row->SetState(NODEBANK_STATE_NEW);
            const HRESULT hr = WriteBackRow(row, true);
            TraceVerbose(kTrace, u"File %s written back: 0x%08X", row->GetPath(), uint32_t(hr));
        }

        for (CFileFolderOperation* row : pending.newFiles) {
            bool exists = false;
            if (FAILED(m_cache->FileExistsByPath(row->GetPath().c_str(), false, exists))) {
                exists = false;
            }
            const HRESULT hr = WriteBackRow(row, exists);
            TraceVerbose(kTrace, u"New file %s written: 0x%08X", row->GetPath(), uint32_t(hr));
        }

        for (const auto& [key, row] : maps.cacheOnly) {
            MarkGone(row);
        }
        for (const NodeBankScanRow& row : maps.cacheGone) {
            MarkGone(row);
        }
        return S_OK;
    });
}

void CNodeBankDeltaSync::MarkGone(const NodeBankScanRow& row) {
    if (row.state == NODEBANK_STATE_NEW) {
        TraceVerbose(kTrace, u"%s left as it is", row.name);
        return;
    }
    // Folder moves may have rewritten the row's path since it was read, so
    // the current row is checked and marked.
    RowHolder current;
    const HRESULT read =
        row.isFolder ? m_cache->GetFolderById(row.localId, m_vaultId, m_userSid, current.row, false)
                     : m_cache->GetFileById(row.localId, m_vaultId, m_userSid, current.row, false);
    if (FAILED(read) || !current.row->HasServerPath() ||
        current.row->GetState() == NODEBANK_STATE_NEW || OnDisk(current.row->GetPath())) {
        return;
    }
    current.row->SetState(NODEBANK_STATE_CHANGED);
    const HRESULT hr = WriteBackRow(current.row, true);
    TraceVerbose(kTrace, u"%s gone from the disk: 0x%08X", current.row->GetPath(), uint32_t(hr));
}
