/*
 * Turns the differences the cache reports for one vault into change records and hands them to the
 * operations manager. Two reconcile steps read rows and file records in m_nodes, one node per
 * normalized path, with work for the server in UpList and work for the disk in DownList. The
 * submit steps then send the folder nodes and after them the file nodes, and m_allTaken remembers
 * whether the manager left any of it undone. Settling comes last because it relies on the filled
 * nodes: a node whose two lists stayed empty belongs to a row that was looked at and needs no
 * work.
 */
#include "service/cache/NodeBankSync.h"

#include <algorithm>

#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/fileops/UniquePath.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("NodeBankSync");

namespace kavora = vxschema::kavora;

// Releases the records a cache query handed out.
struct OperationListHolder {
    // The list owns one reference per row, given back here on every way out of a step, early
    // returns included. Rows taken from the list must not be used after the holder is gone.
    ~OperationListHolder() {
        for (CFileFolderOperation* op : list) {
            op->Release();
        }
    }
    NodeBankOperationList list;
};

// The same ownership for queries that key their rows by path.
struct OperationMapHolder {
    ~OperationMapHolder() {
        for (auto& [path, op] : map) {
            op->Release();
        }
    }
    NodeBankOperationMap map;
};

// An empty path, such as an updated path that was not set, counts as missing without asking the
// file system.
bool PathExists(const std::u16string& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Counts the backslashes of the path the item will have, or of its present path when no new one is
// set. "C:\Sync\A" gives 2 and "C:\Sync\A\B" gives 3, so A sorts ahead of B. Counting bytes is
// enough, since in UTF-8 a backslash byte is never part of another character.
size_t RecordDepth(const CFileFolderInfo& record) {
    const std::string& target = record.GetUpdatedServiceItem().path();
    const std::string& path = target.empty() ? record.GetServiceItem().path() : target;
    return size_t(std::count(path.begin(), path.end(), '\\'));
}

std::u16string NamePart(const std::u16string& path) {
    CStringW name;
    GetFileNamePart(CStringW(path.c_str()), name);
    return name.Str();
}

}  // namespace

CNodeBankSync::CNodeBankSync(const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& vaultId, IFileFolderOperationsManager* manager,
                             IVorNodeBank* cache, SyncFolderReader syncFolderReader) {
    // The reader is put in place before Init, so that anything Init looks up through it finds it
    // there.
    if (syncFolderReader) {
        SetSyncFolderReader(std::move(syncFolderReader));
    }
    Init(userSid, accountId, vaultId, manager, cache);
}

CNodeBankSync::~CNodeBankSync() = default;

bool CNodeBankSync::CheckSyncFolder() {
    if (PathExists(m_syncFolder)) {
        return true;
    }
    TraceError(kTrace, u"No sync folder for user %s, account %s, vault %s", m_userSid, m_accountId,
               m_vaultId);
    vxLib::CErrorReport report;
    report.Report(reinterpret_cast<const void*>(&PathExists), E_INVALIDARG, 1);
    return false;
}

// The steps are chained with &&, so a failed cache read in either reconcile step ends the run
// before a record is submitted. Refusals by the manager do not make the result false; they show
// only in AllRecordsTaken.
bool CNodeBankSync::Run() {
    if (!CheckSyncFolder()) {
        return false;
    }
    // No record of this run has been handed over at this point, so clearing the vault's state
    // cannot drop one.
    if (m_manager) {
        m_manager->ClearVaultState(m_userSid, m_accountId, m_vaultId);
    }
    return ReconcileLocalChanges() && ReconcileIncompleteRevisions() && SubmitFolderNodes() &&
           SubmitItemNodes() && SettleUnchangedRows();
}

// Both reconcile steps and AddDescendantMoves file through this lookup, so a local edit and a
// server change of one path meet in the same node. The first row of a path sets the node's fields;
// later rows find the node and leave them as they are.
std::shared_ptr<CSyncNode> CNodeBankSync::FindNode(CFileFolderOperation* op) {
    const bool folder = op->IsFolder();
    const std::u16string key = NormalizePath(op->GetPath(), folder);
    auto found = m_nodes.find(key);
    if (found != m_nodes.end()) {
        return found->second;
    }
    auto node = std::make_shared<CSyncNode>();
    node->RelativePath = key;
    // The full path keeps the row's own spelling, while the key is the normalized form that
    // lookups have to use.
    node->FullPath = op->GetPath();
    node->IsFolder = folder ? 1 : 0;
    node->Shared = op->GetSharedFlag() ? 1 : 0;
    node->Permissions = op->GetPermissions();
    m_nodes.emplace(key, node);
    return node;
}

namespace {

// Gathers what the records of one row have in common. The kind is left for the caller to set, and
// the new parent is carried over only for local changes, where it tells of a move.
CFileFolderInfo RecordFrom(CFileFolderOperation* op, bool withNewParent) {
    CFileFolderInfo record;
    record.SetLocalId(op->GetLocalId());
    record.SetLocalParentId(op->GetLocalParentId());
    if (withNewParent) {
        record.SetNewLocalParentId(op->GetNewLocalParentId());
    }
    record.SetServiceItem(op->GetServiceItem());
    record.SetUpdatedServiceItem(op->GetUpdatedServiceItem());
    return record;
}

}  // namespace

// The checks on a row are independent, so one row can file several records: a file both edited and
// renamed files CMD_UPLOAD_CHANGED_FILE and then CMD_SERVER_FILE_RENAME, and they are submitted in
// that order. Without a cache the list is empty and the step succeeds.
bool CNodeBankSync::ReconcileLocalChanges() {
    OperationListHolder changes;
    if (m_cache) {
        const HRESULT hr = m_cache->GetLocalChanges(m_userSid, m_vaultId, changes.list);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Local changes of vault %s not read: 0x%08X", m_vaultId,
                       uint32_t(hr));
            return false;
        }
    }
    for (CFileFolderOperation* op : changes.list) {
        // The node is made even when no check below files a record. SettleUnchangedRows skips
        // paths without a node, so the empty node is what lets the row be marked in step.
        const std::shared_ptr<CSyncNode> node = FindNode(op);
        const bool folder = op->IsFolder();
        const CFileFolderInfo base = RecordFrom(op, true);
        const CFileFolderInfo::ServiceItem item = op->GetServiceItem();
        const CFileFolderInfo::ServiceItem updated = op->GetUpdatedServiceItem();
        const std::u16string path = op->GetPath();
        // A missing id and an id of 0 both mean that the server has no item for this row yet, so
        // it has to be created there.
        if (!item.has_id() || item.id() == 0) {
            CFileFolderInfo record = base;
            record.SetKind(folder ? CMD_SERVER_FOLDER_CREATE : CMD_UPLOAD_NEW_FILE);
            // The hash is computed only when the row has none. If the file cannot be hashed, the
            // record is still filed, with the item as the row holds it.
            if (!folder && op->GetHash().empty()) {
                std::u16string hash;
                if (ComputeFileSha256(path, hash) == FILE_HASH_OK) {
                    CFileFolderInfo::ServiceItem hashed = item;
                    hashed.set_hash(WideToUtf8(hash));
                    record.SetServiceItem(hashed);
                } else {
                    TraceWarning(kTrace, u"No hash of new file %s", path);
                }
            }
            node->UpList.push_back(std::move(record));
        }
        if (op->GetState() == NODEBANK_STATE_CHANGED) {
            // Gone only when neither the last synced path nor a new one holds it.
            if (!PathExists(path) && !PathExists(op->GetUpdatedPath())) {
                CFileFolderInfo record = base;
                record.SetKind(folder ? CMD_SERVER_FOLDER_DELETE : CMD_SERVER_FILE_DELETE);
                node->UpList.push_back(std::move(record));
            } else {
                // The mark alone files nothing here; the checks below can still file an edit, a
                // move or a rename for the row.
                TraceInfo(kTrace, u"%s marked changed but still on the disk", path);
            }
        }
        // A write time in the updated item is the sign of an edit; 0 means there was none.
        if (updated.os_updated_at() != 0) {
            CFileFolderInfo record = base;
            record.SetKind(CMD_UPLOAD_CHANGED_FILE);
            node->UpList.push_back(std::move(record));
        }
        if (op->GetNewLocalParentId() != 0) {
            CFileFolderInfo record = base;
            record.SetKind(folder ? CMD_SERVER_FOLDER_MOVE : CMD_SERVER_FILE_MOVE);
            node->UpList.push_back(std::move(record));
        }
        const std::u16string updatedName = op->GetUpdatedName();
        // A rename needs a new name, a new path and a real difference from the present name. The
        // comparison is exact, so "a.txt" to "A.txt" counts.
        if (!updatedName.empty() && !op->GetUpdatedPath().empty() && updatedName != op->GetName()) {
            RowHolder row;
            const HRESULT hr =
                folder
                    ? m_cache->GetFolderById(op->GetLocalId(), m_vaultId, m_userSid, row.row, false)
                    : m_cache->GetFileById(op->GetLocalId(), m_vaultId, m_userSid, row.row, false);
            // The record needs the parent's id on the server, which comes from the row just read.
            // Without a server path that id is not used, and the rename is traced instead of
            // filed.
            if (SUCCEEDED(hr) && row.row->HasServerPath()) {
                CFileFolderInfo record = base;
                CFileFolderInfo::ServiceItem renamed = item;
                renamed.set_parent_serviceitem_id(row.row->GetServerParentId());
                record.SetServiceItem(renamed);
                record.SetKind(folder ? CMD_SERVER_FOLDER_RENAME : CMD_SERVER_FILE_RENAME);
                node->UpList.push_back(std::move(record));
            } else {
                TraceError(kTrace, u"Row of renamed %s not read: 0x%08X", path, uint32_t(hr));
            }
        }
    }
    return true;
}

// Compares each row with its counterpart in the server table and files the work for the disk in
// DownList. A row can file a download and also a move or a rename, the download first.
bool CNodeBankSync::ReconcileIncompleteRevisions() {
    OperationListHolder rows;
    if (m_cache) {
        const HRESULT hr = m_cache->GetIncompleteRevisions(m_userSid, m_vaultId, rows.list);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Incomplete revisions of vault %s not read: 0x%08X", m_vaultId,
                       uint32_t(hr));
            return false;
        }
    }
    for (CFileFolderOperation* op : rows.list) {
        const bool folder = op->IsFolder();
        const std::u16string path = op->GetPath();
        RowHolder server;
        const HRESULT read =
            folder
                ? m_cache->GetFolderById(op->GetLocalId(), m_vaultId, m_userSid, server.row, true)
                : m_cache->GetFileById(op->GetLocalId(), m_vaultId, m_userSid, server.row, true);
        // The read must succeed and the row must also have a server path; otherwise the item is
        // handled as one without a server row and is created or downloaded as new.
        const bool serverFound = SUCCEEDED(read) && server.row->HasServerPath();
        if (!serverFound) {
            TraceVerbose(kTrace, u"No server row for %s", path);
        }
        const std::shared_ptr<CSyncNode> node = FindNode(op);
        const CFileFolderInfo base = RecordFrom(op, false);
        const CFileFolderInfo::ServiceItem item = op->GetServiceItem();
        const CFileFolderInfo::ServiceItem updated = op->GetUpdatedServiceItem();
        // A deletion is the only record of its row: the continue keeps a download, move or rename
        // from being filed for an item about to go.
        if (op->GetState() == NODEBANK_STATE_DELETE) {
            CFileFolderInfo record = base;
            record.SetKind(CMD_LOCAL_DELETE);
            node->DownList.push_back(std::move(record));
            continue;
        }
        // Revision 0 on either side means that no finished version is recorded there, so the item
        // is fetched as new rather than compared by time.
        if (!serverFound || server.row->GetRevision() == 0 || item.revision() == 0) {
            CFileFolderInfo record = base;
            record.SetKind(folder ? CMD_LOCAL_FOLDER_CREATE : CMD_DOWNLOAD_NEW_FILE);
            // Only a strictly later time counts: 200 against a stored 150 files a download, 200
            // against 200 does not. Folders have no content to fetch and are left out.
            node->DownList.push_back(std::move(record));
        } else if (!folder && item.updated_at() > server.row->GetServiceItem().updated_at()) {
            CFileFolderInfo record = base;
            record.SetKind(CMD_DOWNLOAD_CHANGED_FILE);
            node->DownList.push_back(std::move(record));
        }
        const std::u16string updatedName = Utf8ToWide(updated.name());
        // A new parent is tested ahead of the name, so an item both moved and renamed files one
        // move record, which carries the updated item, and no separate rename.
        if (updated.has_parent_serviceitem_id()) {
            CFileFolderInfo record = base;
            record.SetKind(folder ? CMD_LOCAL_FOLDER_MOVE : CMD_LOCAL_FILE_MOVE);
            node->DownList.push_back(std::move(record));
            if (folder) {
                AddDescendantMoves(Utf8ToWide(item.path()));
            }
        } else if (IsUniquePath(path)) {
            TraceInfo(kTrace, u"Bypassing rename for new server item %s", path);
            LogEventInformation(u"Bypassing rename for new server item %s", path);
        } else if (!updatedName.empty() && updatedName != NamePart(path)) {
            // On this file system a rename of the letter case only is a rename.
            CFileFolderInfo record = base;
            // The new path is the present folder plus the new name: "C:\Sync\Docs\a.txt" with the
            // name "b.txt" becomes "C:\Sync\Docs\b.txt". The updated item gets this path, and if
            // the name cannot be appended no record is filed.
            CStringW target;
            GetParentFolder(CStringW(path.c_str()), target);
            if (PathAppendInPlace(target, CStringW(updatedName.c_str()))) {
                CFileFolderInfo::ServiceItem renamed = updated;
                renamed.set_path(WideToUtf8(target.Str()));
                record.SetUpdatedServiceItem(renamed);
                record.SetKind(folder ? CMD_LOCAL_FOLDER_RENAME : CMD_LOCAL_FILE_RENAME);
                node->DownList.push_back(std::move(record));
            } else {
                TraceError(kTrace, u"Renamed path of %s too long", path);
            }
        }
    }
    return true;
}

// Files a move for each row below a moved folder, under that row's own node. Its caller is working
// on rows the cache returned, so m_cache is set. If the rows cannot be read, the folder's own move
// stays filed.
void CNodeBankSync::AddDescendantMoves(const std::u16string& folderPath) {
    OperationMapHolder below;
    const HRESULT hr = m_cache->GetDescendants((folderPath + u"\\").c_str(), below.map, false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Items below %s not read: 0x%08X", folderPath, uint32_t(hr));
        return;
    }
    for (auto& [path, op] : below.map) {
        const std::shared_ptr<CSyncNode> node = FindNode(op);
        CFileFolderInfo record;
        record.SetLocalId(op->GetLocalId());
        record.SetLocalParentId(op->GetLocalParentId());
        record.SetServiceItem(op->GetServiceItem());
        // The present item also serves as the updated one, so the record names no new path of its
        // own and RecordDepth counts its present depth.
        record.SetUpdatedServiceItem(op->GetServiceItem());
        record.SetKind(op->IsFolder() ? CMD_LOCAL_FOLDER_MOVE : CMD_LOCAL_FILE_MOVE);
        node->DownList.push_back(std::move(record));
    }
}

// FillRecord calls this last. CNodeBankDeltaSync overrides it with an empty body, so there the
// auxiliary value stays as it was.
void CNodeBankSync::StampRecord(CFileFolderInfo& record) {
    record.SetAuxValue(6);
}

// Records are filed in the nodes without these strings. Each submitting step fills its own copy
// just before Submit, so the nodes keep the records as they were filed.
void CNodeBankSync::FillRecord(CFileFolderInfo& record) {
    record.SetSyncFolder(m_syncFolder);
    record.SetMachineId(m_machineId);
    record.SetUserSid(m_userSid);
    record.SetAccountId(m_accountId);
    record.SetVaultId(m_vaultId);
    StampRecord(record);
}

// Gives two separate answers. The result says whether the caller may go on with its list, and
// m_allTaken says whether work is left. FFOM_REJECTED returns true and leaves the flag alone,
// FFOM_VAULT_INACTIVE returns false and clears it, and any other refusal returns true but clears
// it. Once cleared, the flag is not set again here.
bool CNodeBankSync::Submit(const CFileFolderInfo& record) {
    const int32_t result = m_manager->AddOperation(record);
    if (result == FFOM_ACCEPTED) {
        return true;
    }
    TraceWarning(kTrace, u"Record %d of %s answered %d", record.GetKind(), record.GetPath(),
                 result);
    // A refusal by the item's rules is final; an inactive vault or a record
    // that was not queued leaves work undone.
    if (result != FFOM_REJECTED) {
        m_allTaken = false;
    }
    return result != FFOM_VAULT_INACTIVE;
}

// Folder records of all nodes go into one list, because their order has to hold across nodes: a
// folder must be created before the folders inside it.
bool CNodeBankSync::SubmitFolderNodes() {
    std::vector<CFileFolderInfo> records;
    for (const auto& [key, node] : m_nodes) {
        if (!node->IsFolder) {
            continue;
        }
        records.insert(records.end(), node->UpList.begin(), node->UpList.end());
        records.insert(records.end(), node->DownList.begin(), node->DownList.end());
    }
    // The sort must be stable: records of equal depth keep the order they were collected in, so a
    // node's UpList stays ahead of its DownList and each list keeps its filing order.
    std::stable_sort(records.begin(), records.end(),
                     [](const CFileFolderInfo& a, const CFileFolderInfo& b) {
                         return RecordDepth(a) < RecordDepth(b);
                     });
    if (!m_manager) {
        TraceWarning(kTrace, u"No operations manager: %u folder records dropped",
                     uint32_t(records.size()));
        // Without a manager the step still succeeds, but dropped records count as not taken. With
        // nothing to drop the flag keeps its value.
        m_allTaken = m_allTaken && records.empty();
        return true;
    }
    for (CFileFolderInfo& record : records) {
        FillRecord(record);
        TraceVerbose(kTrace, u"Folder record %d: %s", record.GetKind(), record.GetPath());
        // An inactive vault ends the folder list, yet the step returns true; the loss is already
        // noted in m_allTaken.
        if (!Submit(record)) {
            break;
        }
    }
    return true;
}

namespace {

// The kinds each list hands over; the others are dropped.
bool IsUpKind(int32_t kind) {
    switch (kind) {
        case CMD_DOWNLOAD_NEW_FILE:
        case CMD_SERVER_FILE_MOVE:
        case CMD_SERVER_FILE_DELETE:
        case CMD_UPLOAD_CHANGED_FILE:
        case CMD_UPLOAD_NEW_FILE:
        case CMD_SERVER_FILE_RENAME:
            return true;
        default:
            return false;
    }
}

// CMD_LOCAL_DELETE is the one kind here that folder rows file too. Theirs goes through
// SubmitFolderNodes, which applies no filter.
bool IsDownKind(int32_t kind) {
    switch (kind) {
        case CMD_DOWNLOAD_NEW_FILE:
        case CMD_DOWNLOAD_CHANGED_FILE:
        case CMD_LOCAL_FILE_MOVE:
        case CMD_LOCAL_DELETE:
        case CMD_LOCAL_FILE_RENAME:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Passes on the records of one list in filing order. A record of a kind the list does not hand
// over is skipped without touching m_allTaken. A stop by the manager ends this list only;
// SubmitItemNodes goes on to the next one.
void CNodeBankSync::SubmitRecords(const std::vector<CFileFolderInfo>& records,
                                  bool (*handedOver)(int32_t kind)) {
    for (const CFileFolderInfo& given : records) {
        if (!handedOver(given.GetKind())) {
            continue;
        }
        CFileFolderInfo record = given;
        FillRecord(record);
        TraceVerbose(kTrace, u"Record %d: %s %s", record.GetKind(), record.GetPath(),
                     record.GetUpdatedPath());
        if (!Submit(record)) {
            return;
        }
    }
}

void CNodeBankSync::SubmitUpRecords(const std::vector<CFileFolderInfo>& records) {
    SubmitRecords(records, &IsUpKind);
}

void CNodeBankSync::SubmitDownRecords(const std::vector<CFileFolderInfo>& records) {
    SubmitRecords(records, &IsDownKind);
}

bool CNodeBankSync::SubmitItemNodes() {
    if (!m_manager) {
        TraceWarning(kTrace, u"No operations manager: item records dropped");
        for (const auto& [key, node] : m_nodes) {
            // Folder nodes are passed over here because SubmitFolderNodes has already accounted
            // for their records.
            if (!node->IsFolder && (!node->UpList.empty() || !node->DownList.empty())) {
                m_allTaken = false;
            }
        }
        return true;
    }
    for (const auto& [key, node] : m_nodes) {
        if (node->IsFolder) {
            continue;
        }
        SubmitUpRecords(node->UpList);
        SubmitDownRecords(node->DownList);
    }
    return true;
}

// With local revision 7, a server row at 5 or no server row at all means a download is pending,
// while a server row at 7 means it is done. Local revision 0 answers false, as there is no
// revision to wait for.
bool CNodeBankSync::HasRevisionToCome(CFileFolderOperation* localRow,
                                      CFileFolderOperation* serverRow) {
    if (localRow->GetRevision() == 0) {
        return false;
    }
    return !serverRow || serverRow->GetRevision() < localRow->GetRevision();
}

// Hashes decide when both rows have one. Without a server row there is no synced content to differ
// from, so the answer is false.
bool CNodeBankSync::HoldsContentNotSent(CFileFolderOperation* localRow,
                                        CFileFolderOperation* serverRow) {
    if (!serverRow) {
        return false;
    }
    const std::u16string localHash = localRow->GetHash();
    const std::u16string serverHash = serverRow->GetHash();
    if (!localHash.empty() && !serverHash.empty()) {
        return !HashStringsEqual(localHash, serverHash);
    }
    // Without both hashes the write times tell, as they do for the pass.
    const uint64_t serverTime = serverRow->GetOsUpdatedAt();
    // A server time of 0 is unknown and proves no edit. Otherwise a difference in either direction
    // counts: 900 against a local 950 or a local 850 both answer true.
    return serverTime != 0 && localRow->GetOsUpdatedAt() != serverTime;
}

// Marks rows in step when this run found no work for them. Settling is optional to the run's
// success: a failed read or write is traced and the result stays true. Only running out of memory
// makes it false.
bool CNodeBankSync::SettleUnchangedRows() {
    if (!m_cache) {
        return true;
    }
    try {
        OperationMapHolder rows;
        const HRESULT hr =
            m_cache->GetUnsyncedLocalRows(m_userSid.c_str(), m_vaultId.c_str(), rows.map);
        if (FAILED(hr)) {
            TraceWarning(kTrace, u"Unsynced rows of vault %s not read: 0x%08X", m_vaultId,
                         uint32_t(hr));
            return true;
        }
        for (auto& [path, row] : rows.map) {
            const bool folder = row->IsFolder();
            // The key must be built just as FindNode builds it. A row without a node was not
            // looked at by this run, and one with records has work under way; both keep their
            // state.
            const auto node = m_nodes.find(NormalizePath(row->GetPath(), folder));
            if (node == m_nodes.end() || !node->second->UpList.empty() ||
                !node->second->DownList.empty()) {
                continue;
            }
            // The file's server row, read once for both checks below.
            RowHolder server;
            // Folders skip the read and both checks, since they have no content to compare. For a
            // file, a failed read and a row without a server path both become a null server row.
            const bool serverRead = !folder &&
                                    SUCCEEDED(m_cache->GetFileById(row->GetLocalId(), m_vaultId,
                                                                   m_userSid, server.row, true)) &&
                                    server.row->HasServerPath();
            CFileFolderOperation* serverRow = serverRead ? server.row : nullptr;
            // This has to come before the content check: while a download is pending the hashes
            // can differ as well, and the row would be sent up as a local edit.
            if (!folder && HasRevisionToCome(row, serverRow)) {
                // A download taken meanwhile (by another pass) holds this
                // revision: the rows settle when the file is in place.
                TraceVerbose(kTrace, u"%s waits for its download", row->GetPath());
                continue;
            }
            if (!folder && HoldsContentNotSent(row, serverRow)) {
                // Its rows changed after the pass read them (a download wrote
                // its server row later, or an edit reached the local row):
                // settled, the server row would claim content the server never
                // got, and the edit would never go up.
                TraceInfo(kTrace, u"%s holds content the server row does not: it goes up",
                          row->GetPath());
                // The file nodes have already been submitted, so a record filed in the node now
                // would not be sent. It goes straight to the manager, and a refusal shows in
                // m_allTaken.
                CFileFolderInfo record = RecordFrom(row, false);
                record.SetKind(CMD_UPLOAD_CHANGED_FILE);
                FillRecord(record);
                Submit(record);
                continue;
            }
            TraceVerbose(kTrace, u"%s needs no work: in step", row->GetPath());
            // The state is set on the row object first and then written through the cache. If the
            // write fails, the loop goes on with the other rows.
            row->SetState(NODEBANK_STATE_IN_STEP);
            const HRESULT written = folder ? m_cache->UpdateFolder(row, false, false)
                                           : m_cache->UpdateFile(row, false, false);
            if (FAILED(written)) {
                TraceVerbose(kTrace, u"%s not settled in both tables: 0x%08X", row->GetPath(),
                             uint32_t(written));
            }
        }
    } catch (const std::bad_alloc&) {
        // The row map lives inside the try block, so its rows have been released by the time this
        // handler runs.
        TraceError(kTrace, u"Out of memory settling vault %s", m_vaultId);
        return false;
    }
    return true;
}
