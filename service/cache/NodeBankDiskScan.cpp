// The scan of a vault's sync folder against the cache's local rows, before
// the delta synchronization compares the local and server rows. Disk entries
// and rows pair by identity (device and inode), so a renamed or moved item
// keeps its row; an inode number given to a new file after a delete is told
// apart by the modification time the row kept. Renamed and moved items get
// their new path and parent, edited files their new hash and time, new items
// a row, and rows whose item is gone from the disk are marked changed.
#include <algorithm>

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

std::u16string NameOf(const std::u16string& path) {
    const size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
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

CFileFolderOperation* CNodeBankDeltaSync::RowMap::Take(const ScanKey& key) {
    const auto found = m_rows.find(key);
    if (found == m_rows.end()) {
        return nullptr;
    }
    CFileFolderOperation* row = found->second;
    m_rows.erase(found);
    return row;
}

CNodeBankDeltaSync::ScanMaps::~ScanMaps() {
    for (CFileFolderOperation* row : cacheGone) {
        row->Release();
    }
}

bool CNodeBankDeltaSync::ScanDisk() {
    if (!m_cache || m_syncFolder.empty()) {
        TraceError(kTrace, u"No cache or sync folder: vault %s not scanned", m_vaultId);
        return true;
    }
    const std::u16string rootPath = m_syncFolder.substr(0, m_syncFolder.size() - 1);
    CFileFolderOperation* root = nullptr;
    if (CreateFileFolderOperation(root)) {
        const HRESULT hr = m_cache->GetFolderByPath(rootPath.c_str(), root, false);
        if (FAILED(hr) || !root->HasServerPath()) {
            TraceWarning(kTrace, u"No row of the sync folder %s (0x%08X): all is new", rootPath,
                         uint32_t(hr));
            root->Release();
            root = nullptr;
        }
    }
    DiskEntry rootEntry;
    rootEntry.path = rootPath;
    rootEntry.name = NameOf(rootPath);
    if (GetFileIdentityW(rootPath, rootEntry.identity) != ERROR_SUCCESS) {
        TraceError(kTrace, u"Sync folder %s cannot be read", rootPath);
        if (root) {
            root->Release();
        }
        return true;
    }
    m_rootDevice = rootEntry.identity.device;
    {
        ScanMaps maps;
        CompareFolder(root, &rootEntry, maps);
        ApplyScanResults(maps);
    }
    if (root) {
        root->Release();
    }
    return true;
}

void CNodeBankDeltaSync::ReadCacheChildren(CFileFolderOperation* cacheFolder, RowMap& children) {
    NodeBankOperationMap rows;
    const HRESULT hr =
        m_cache->GetChildren(m_userSid.c_str(), m_vaultId.c_str(), cacheFolder->GetLocalId(), rows);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Rows below %s not read: 0x%08X", cacheFolder->GetPath(), uint32_t(hr));
    }
    for (auto& [path, row] : rows) {
        if (row->GetFsId() == 0) {
            TraceWarning(kTrace, u"Row %s has no file id", path);
            row->Release();
            continue;
        }
        children.Put({m_rootDevice, row->GetFsId()}, row);
    }
}

void CNodeBankDeltaSync::ReadDiskFolder(const DiskEntry& diskFolder,
                                        std::map<ScanKey, DiskEntry>& entries) {
    std::vector<std::u16string> folders, files;
    NS_TARVO_UTILS::ListFolder(diskFolder.path.c_str(), false, folders, files);
    auto add = [&](const std::u16string& path, bool folder) {
        if (GetPathFilter().IsExcludedOrTooLong(path, folder)) {
            TraceVerbose(kTrace, u"Excluded: %s", path);
            return;
        }
        DiskEntry entry;
        entry.path = path;
        entry.name = NameOf(path);
        if (GetFileIdentityW(path, entry.identity) != ERROR_SUCCESS || entry.identity.inode == 0) {
            TraceWarning(kTrace, u"No identity of %s", path);
            return;
        }
        const ScanKey key{entry.identity.device, entry.identity.inode};
        entries[key] = std::move(entry);
    };
    for (const std::u16string& path : folders) {
        add(path, true);
    }
    for (const std::u16string& path : files) {
        add(path, false);
    }
}

bool CNodeBankDeltaSync::IsSameItem(CFileFolderOperation* row, const DiskEntry& entry) const {
    if (row->IsFolder() != entry.IsFolder()) {
        return false;
    }
    if (entry.IsFolder() || row->GetPath() == entry.path) {
        return true;
    }
    // A file found under another name or in another folder kept its
    // modification time; a new file given a deleted one's inode did not.
    return row->GetOsUpdatedAt() != 0 && row->GetOsUpdatedAt() == entry.identity.lastWriteTime;
}

void CNodeBankDeltaSync::RecordChange(CFileFolderOperation* row, const DiskEntry& entry, bool moved,
                                      ScanMaps& maps) {
    CFileFolderInfo::ServiceItem updated = row->GetUpdatedServiceItem();
    if (moved) {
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

void CNodeBankDeltaSync::MatchPair(CFileFolderOperation* row, const DiskEntry& entry,
                                   bool acrossFolders, ScanMaps& maps) {
    // On this file system a name that changed only in letter case is a rename.
    const bool moved = acrossFolders || row->GetName() != entry.name;
    const bool edited = !entry.IsFolder() && row->GetOsUpdatedAt() != entry.identity.lastWriteTime;
    if (moved || edited) {
        RecordChange(row, entry, moved, maps);
    }
    if (row->IsFolder()) {
        // Also after a match across folders: the rows below were set aside as
        // gone when the old place was walked, and pair again here.
        CompareFolder(row, &entry, maps);
    }
    row->Release();
}

void CNodeBankDeltaSync::CompareFolder(CFileFolderOperation* cacheFolder,
                                       const DiskEntry* diskFolder, ScanMaps& maps) {
    RowMap rows;
    std::map<ScanKey, DiskEntry> entries;
    if (cacheFolder) {
        ReadCacheChildren(cacheFolder, rows);
    }
    if (diskFolder) {
        ReadDiskFolder(*diskFolder, entries);
    }
    auto setAside = [&](CFileFolderOperation* row) {
        // A row that is gone here may still turn up in a folder walked later.
        const ScanKey key{m_rootDevice, row->GetFsId()};
        if (maps.changed.Has(key) || maps.cacheOnly.Has(key)) {
            row->Release();
            return;
        }
        maps.cacheOnly.Put(key, row);
        if (row->IsFolder()) {
            row->AddRef();
            CompareFolder(row, nullptr, maps);
            row->Release();
        }
    };
    auto refuse = [&](CFileFolderOperation* row, DiskEntry entry) {
        TraceInfo(kTrace, u"%s and %s share an inode number only", row->GetPath(), entry.path);
        maps.cacheGone.push_back(row);
        if (row->IsFolder()) {
            CompareFolder(row, nullptr, maps);
        }
        maps.diskNew.push_back(std::move(entry));
    };
    auto rowIt = rows.Rows().begin();
    auto entryIt = entries.begin();
    while (rowIt != rows.Rows().end() || entryIt != entries.end()) {
        const bool takeRow = entryIt == entries.end() ||
                             (rowIt != rows.Rows().end() && !(entryIt->first < rowIt->first));
        const bool takeEntry = rowIt == rows.Rows().end() ||
                               (entryIt != entries.end() && !(rowIt->first < entryIt->first));
        if (takeRow && takeEntry) {
            const ScanKey key = rowIt->first;
            CFileFolderOperation* row = rowIt->second;
            rowIt = rows.Rows().erase(rowIt);
            DiskEntry entry = std::move(entryIt->second);
            entryIt = entries.erase(entryIt);
            if (CFileFolderOperation* earlier = maps.cacheOnly.Take(key)) {
                earlier->Release();
            }
            maps.diskOnly.erase(key);
            if (IsSameItem(row, entry)) {
                MatchPair(row, entry, false, maps);
            } else {
                refuse(row, std::move(entry));
            }
        } else if (takeEntry) {
            const ScanKey key = entryIt->first;
            DiskEntry entry = std::move(entryIt->second);
            entryIt = entries.erase(entryIt);
            if (maps.changed.Has(key) || maps.diskOnly.count(key) != 0) {
                TraceVerbose(kTrace, u"%s seen before under another path", entry.path);
                continue;
            }
            CFileFolderOperation* row = maps.cacheOnly.Take(key);
            if (!row) {
                maps.diskOnly.emplace(key, std::move(entry));
            } else if (IsSameItem(row, entry)) {
                MatchPair(row, entry, true, maps);
            } else {
                maps.cacheGone.push_back(row);
                maps.diskNew.push_back(std::move(entry));
            }
        } else {
            const ScanKey key = rowIt->first;
            CFileFolderOperation* row = rowIt->second;
            rowIt = rows.Rows().erase(rowIt);
            if (maps.changed.Has(key) || maps.cacheOnly.Has(key)) {
                row->Release();
                continue;
            }
            const auto seen = maps.diskOnly.find(key);
            if (seen == maps.diskOnly.end()) {
                setAside(row);
                continue;
            }
            DiskEntry entry = std::move(seen->second);
            maps.diskOnly.erase(seen);
            if (IsSameItem(row, entry)) {
                MatchPair(row, entry, true, maps);
            } else {
                refuse(row, std::move(entry));
            }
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

void CNodeBankDeltaSync::ApplyScanResults(ScanMaps& maps) {
    // Folders first, shallowest first: a folder's row is there before the
    // rows below it look for their parent.
    struct FolderWork {
        CFileFolderOperation* row;
        bool update;
    };
    std::vector<FolderWork> folders;
    auto depthOf = [](CFileFolderOperation* row) {
        const std::u16string updated = row->GetUpdatedPath();
        return PathDepth(updated.empty() ? row->GetPath() : updated);
    };
    for (auto it = maps.changed.Rows().begin(); it != maps.changed.Rows().end();) {
        if (!it->second->IsFolder()) {
            ++it;
            continue;
        }
        folders.push_back({it->second, true});
        it = maps.changed.Rows().erase(it);
    }
    std::vector<DiskEntry> newFiles;
    auto takeNew = [&](DiskEntry& entry) {
        if (!entry.IsFolder()) {
            newFiles.push_back(std::move(entry));
            return;
        }
        if (CFileFolderOperation* row = RowFromDiskEntry(entry)) {
            folders.push_back({row, false});
        }
    };
    for (auto& [key, entry] : maps.diskOnly) {
        takeNew(entry);
    }
    for (DiskEntry& entry : maps.diskNew) {
        takeNew(entry);
    }
    std::stable_sort(folders.begin(), folders.end(), [&](const FolderWork& a, const FolderWork& b) {
        return depthOf(a.row) < depthOf(b.row);
    });
    for (const FolderWork& work : folders) {
        work.row->SetState(NODEBANK_STATE_NEW);
        bool update = work.update;
        if (!update) {
            bool exists = false;
            update = SUCCEEDED(
                         m_cache->FolderExistsByPath(work.row->GetPath().c_str(), false, exists)) &&
                     exists;
        }
        const HRESULT hr = WriteBackRow(work.row, update);
        TraceVerbose(kTrace, u"Folder %s written back: 0x%08X", work.row->GetPath(), uint32_t(hr));
        work.row->Release();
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

    for (const DiskEntry& entry : newFiles) {
        CFileFolderOperation* row = RowFromDiskEntry(entry);
        if (!row) {
            continue;
        }
        std::u16string hash;
        if (ComputeFileSha256(entry.path, hash) == FILE_HASH_OK) {
            row->SetHash(hash);
        } else {
            TraceWarning(kTrace, u"No hash of new file %s", entry.path);
        }
        bool exists = false;
        if (FAILED(m_cache->FileExistsByPath(entry.path.c_str(), false, exists))) {
            exists = false;
        }
        const HRESULT hr = WriteBackRow(row, exists);
        TraceVerbose(kTrace, u"New file %s written: 0x%08X", entry.path, uint32_t(hr));
        row->Release();
    }

    // Rows whose item is gone. Folder moves may have rewritten their paths
    // since they were read, so the current row is marked.
    auto markGone = [&](CFileFolderOperation* row) {
        if (row->GetState() == NODEBANK_STATE_NEW || OnDisk(row->GetPath())) {
            TraceVerbose(kTrace, u"%s left as it is", row->GetPath());
            return;
        }
        const bool folder = row->IsFolder();
        RowHolder current;
        const HRESULT read = folder ? m_cache->GetFolderById(row->GetLocalId(), m_vaultId,
                                                             m_userSid, current.row, false)
                                    : m_cache->GetFileById(row->GetLocalId(), m_vaultId, m_userSid,
                                                           current.row, false);
        if (FAILED(read) || !current.row->HasServerPath() ||
            current.row->GetState() == NODEBANK_STATE_NEW || OnDisk(current.row->GetPath())) {
            return;
        }
        current.row->SetState(NODEBANK_STATE_CHANGED);
        const HRESULT hr = WriteBackRow(current.row, true);
        TraceVerbose(kTrace, u"%s gone from the disk: 0x%08X", current.row->GetPath(),
                     uint32_t(hr));
    };
    for (auto& [key, row] : maps.cacheOnly.Rows()) {
        markGone(row);
    }
    for (CFileFolderOperation* row : maps.cacheGone) {
        markGone(row);
    }
}
