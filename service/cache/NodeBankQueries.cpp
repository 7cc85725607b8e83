// Queries over many rows: the differences of table local against table
// server, children and descendants of a folder, path lists of a vault,
// recent items, item existence, and the selective-sync update with its
// cascade to the folders below.
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/NodeBankSql.h"
#include "service/cache/VorNodeBank.h"
#include "service/fileops/UniquePath.h"

using namespace nodebank_sql;

namespace {

const TraceSource kTrace = RegisterTraceSource("VorNodeBank");

using ServiceItem = CFileFolderOperation::ServiceItem;

// The caller owns the returned record and must Release it or pass it to a container. On null,
// loops over rows skip the row and go on, while methods that need a single record return
// E_OUTOFMEMORY.
CFileFolderOperation* NewRecord() {
    CFileFolderOperation* op = nullptr;
    if (!CreateFileFolderOperation(op)) {
        TraceError(kTrace, u"record not made, row skipped");
        return nullptr;
    }
    return op;
}

// Takes over the caller's reference to op. When the path is already in the map, the older record
// is released and the new one takes its slot, so the last row read wins and the replaced record
// does not leak. The caller must not Release op afterwards.
void Put(NodeBankOperationMap& map, const std::u16string& path, CFileFolderOperation* op) {
    auto [slot, added] = map.emplace(path, op);
    if (!added) {
        slot->second->Release();
        slot->second = op;
    }
}

// Shared flag (default 0) and permissions (default 3) when the cells hold them.
void ReadSharing(const CResultTable& table, ServiceItem& item) {
    // Both fields are set only from cells that are not NULL. Readers can thus tell a missing value
    // from a stored 0.
    if (!table.IsNull("is_shared")) {
        item.set_shared(table.GetInt("is_shared", 0) != 0);
    }
    if (!table.IsNull("permissions")) {
        item.set_shared_item_permissions(
            static_cast<vxschema::kavora::Permission>(table.GetInt("permissions", 3)));
    }
}

}  // namespace

// Looks the item up within its own user and vault, by local id when it has one and by path
// otherwise. An item with id 0 and an empty path is refused by the scoped lookup. RowExists
// differs in that it matches the item type and reads no whole row.
HRESULT CVorNodeBank::ItemExists(CFileFolderOperation* op, bool server, bool& found) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!op) {
            return E_INVALIDARG;
        }
        CFileFolderOperation* row = NewRecord();
        if (!row) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = op->GetLocalId() != 0
                               ? GetItemByIdScoped(op->GetUserSid(), op->GetVaultId(),
                                                   op->GetLocalId(), row, true, server)
                               : GetItemByPathScoped(op->GetUserSid(), op->GetVaultId(),
                                                     op->GetPath(), row, server);
        if (SUCCEEDED(hr)) {
            // The lookup can succeed without this counting as found: the record must have a server
            // path. On failure found is not written.
            found = row->HasServerPath();
        }
        row->Release();
        return hr;
    });
}

// Runs a query and collects its path column, so the text passed in must select a column of that
// name. Paths are appended; entries already in the list stay, and a caller that reuses a list has
// to clear it first.
int32_t CVorNodeBank::QueryPaths(const std::string& sql, const SqlArgs& args,
                                 NodeBankPathList& paths) {
    return NODEBANK_GUARD(NODEBANK_FAILURE, {
        CResultTable table;
        if (FAILED(Query(table, sql, args))) {
            return NODEBANK_FAILURE;
        }
        for (; !table.IsEof(); table.NextRow()) {
            paths.push_back(table.GetString("path", u""));
        }
        return NODEBANK_SUCCESS;
    });
}

// The SID is bound as ?1 and the vault id as ?2, the reverse of this method's parameter order.
// Both are UTF-16 strings, so the compiler would not notice a swap.
int32_t CVorNodeBank::GetFilePaths(NodeBankPathList& paths, const std::u16string& vaultId,
                                   const std::u16string& userSid, bool server) {
    return QueryPaths(std::string("SELECT path FROM ") + Table(server) +
                          " WHERE is_folder=0 AND user_sid=?1 AND vault_id=?2;",
                      {SqlArg::Text(userSid), SqlArg::Text(vaultId)}, paths);
}

// Same binding order as GetFilePaths, with the folder rows selected instead.
int32_t CVorNodeBank::GetFolderPaths(NodeBankPathList& paths, const std::u16string& vaultId,
                                     const std::u16string& userSid, bool server) {
    return QueryPaths(std::string("SELECT path FROM ") + Table(server) +
                          " WHERE is_folder=1 AND user_sid=?1 AND vault_id=?2;",
                      {SqlArg::Text(userSid), SqlArg::Text(vaultId)}, paths);
}

namespace {

// Whole rows into records by path.
HRESULT ReadWholeRows(CResultTable& table, NodeBankOperationMap& rows) {
    for (; !table.IsEof(); table.NextRow()) {
        CFileFolderOperation* op = NewRecord();
        if (!op) {
            // A record that could not be made costs only its own row; the result is then
            // incomplete, although the method still reports success.
            continue;
        }
        if (HRESULT hr = CVorNodeBank::RowToOperation(table, op); FAILED(hr)) {
            TraceError(kTrace, u"row not read: 0x%08X", uint32_t(hr));
            // The record is not in the map yet, so it has to be released here. Records of earlier
            // rows stay in the map and remain the caller's to release, even though the read
            // failed.
            op->Release();
            return hr;
        }
        Put(rows, op->GetPath(), op);
    }
    return S_OK;
}

}  // namespace

// Returns files and folders directly below the local parent id, keyed by path. The unary plus on
// user_sid and vault_id keeps SQLite from using an index for those terms, while they still filter
// the rows. The caller owns the records put into children.
HRESULT CVorNodeBank::GetChildren(const WCHAR* userSid, const WCHAR* vaultId, uint64_t parentId,
                                  NodeBankOperationMap& children) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        // The parent's index, not the vault's: a folder's children cost what
        // they are, not what the vault holds.
        CResultTable table;
        HRESULT hr = Query(
            table, "SELECT * FROM local WHERE parent_id=?1 AND +user_sid=?2 AND +vault_id=?3;",
            {SqlArg::Int(int64_t(parentId)), SqlArg::Text(userSid), SqlArg::Text(vaultId)});
        return FAILED(hr) ? hr : ReadWholeRows(table, children);
    });
}

// A lighter form of GetChildren: six columns go into plain structs, with no record object per row
// and nothing to release. Rows are appended, so 20 entries already present and 30 children make
// room for 50.
HRESULT CVorNodeBank::GetChildScanRows(const WCHAR* userSid, const WCHAR* vaultId,
                                       uint64_t parentId, NodeBankScanRows& rows) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        CResultTable table;
        HRESULT hr =
            Query(table,
                  "SELECT id,is_folder,fs_id,name,state,os_updated_at FROM local WHERE "
                  "parent_id=?1 AND +user_sid=?2 AND +vault_id=?3;",
                  {SqlArg::Int(int64_t(parentId)), SqlArg::Text(userSid), SqlArg::Text(vaultId)});
        if (FAILED(hr)) {
            return hr;
        }
        rows.reserve(rows.size() + size_t(table.RowCount()));
        for (; !table.IsEof(); table.NextRow()) {
            NodeBankScanRow& row = rows.emplace_back();
            // Cells are read by position, so the numbers 0 to 5 must follow the column order of
            // the SELECT above. Adding or moving a column there means renumbering here, and a
            // mismatch would not show at compile time.
            row.localId = uint64_t(table.GetInt64(0, 0));
            row.isFolder = table.GetInt(1, 0) != 0;
            row.fsId = uint64_t(table.GetInt64(2, 0));
            row.name = table.GetString(3, u"");
            row.state = table.GetInt(4, 0);
            row.osUpdatedAt = uint64_t(table.GetInt64(5, 0));
        }
        return S_OK;
    });
}

// Returns local rows in states other than 2, including state 4, which GetLocalChanges leaves out.
// A NULL state satisfies neither comparison, so such a row is not returned.
HRESULT CVorNodeBank::GetUnsyncedLocalRows(const WCHAR* userSid, const WCHAR* vaultId,
                                           NodeBankOperationMap& rows) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        CResultTable table;
        HRESULT hr =
            // Two ranges of the vault index around the in-step state, so that
            // the rows read are the unsynced ones, not the whole vault's.
            Query(table,
                  "SELECT * FROM local WHERE user_sid=?1 AND vault_id=?2 AND (state < 2 OR "
                  "state > 2);",
                  {SqlArg::Text(userSid), SqlArg::Text(vaultId)});
        return FAILED(hr) ? hr : ReadWholeRows(table, rows);
    });
}

// Reads the server's view of a folder: the parent is given as a server id, and the records carry
// server_id and server_parent_id as their item ids. QueryDescendants fills the same item fields
// from id and parent_id, so records from the two are not interchangeable.
HRESULT CVorNodeBank::GetServerChildFolders(const WCHAR* userSid, const WCHAR* vaultId,
                                            uint64_t serverParentId,
                                            NodeBankOperationMap& folders) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        CResultTable table;
        HRESULT hr = Query(
            table,
            "SELECT * FROM server WHERE vault_id=?1 AND user_sid=?2 AND "
            "server_parent_id=?3 AND is_folder=1;",
            {SqlArg::Text(vaultId), SqlArg::Text(userSid), SqlArg::Int(int64_t(serverParentId))});
        if (FAILED(hr)) {
            return hr;
        }
        for (; !table.IsEof(); table.NextRow()) {
            CFileFolderOperation* op = NewRecord();
            if (!op) {
                continue;
            }
            ServiceItem item;
            item.set_id(uint64_t(table.GetInt64("server_id", 0)));
            item.set_parent_serviceitem_id(uint64_t(table.GetInt64("server_parent_id", 0)));
            item.set_type(vxschema::kavora::FOLDER);
            item.set_path(WideToUtf8(table.GetString("path", u"")));
            item.set_name(WideToUtf8(table.GetString("name", u"")));
            ReadSharing(table, item);
            op->SetServiceItem(item);
            // State and selective sync are set on the record itself, not on the service item; -1
            // is the fallback for both.
            op->SetState(table.GetInt("state", -1));
            op->SetSelectiveSync(table.GetInt("selective_sync", -1));
            Put(folders, op->GetPath(), op);
        }
        return S_OK;
    });
}

// Reads everything below a folder at any depth, from either table. The condition and its arguments
// come as a pair from BelowFolder and AddBelowFolderArgs, numbered from 1. Files are left out when
// foldersOnly is set. The search depends on the path alone, without vault or SID.
HRESULT CVorNodeBank::QueryDescendants(const WCHAR* path, NodeBankOperationMap& items,
                                       bool foldersOnly, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        SqlArgs args;
        AddBelowFolderArgs(args, path);
        CResultTable table;
        HRESULT hr = Query(table,
                           std::string("SELECT * FROM ") + Table(server) + " WHERE " +
                               BelowFolder(1) + (foldersOnly ? " AND is_folder=1;" : ";"),
                           args);
        if (FAILED(hr)) {
            return hr;
        }
        for (; !table.IsEof(); table.NextRow()) {
            CFileFolderOperation* op = NewRecord();
            if (!op) {
                continue;
            }
            ServiceItem item;
            // Here the item carries the row's id and parent_id, whichever table is read; code that
            // needs server ids must not take them from these records.
            item.set_id(uint64_t(table.GetInt64("id", 0)));
            item.set_parent_serviceitem_id(uint64_t(table.GetInt64("parent_id", 0)));
            item.set_type(table.GetInt("is_folder", 0) == 1 ? vxschema::kavora::FOLDER
                                                            : vxschema::kavora::FILE);
            item.set_path(WideToUtf8(table.GetString("path", u"")));
            item.set_name(WideToUtf8(table.GetString("name", u"")));
            // The fallback -1 becomes 4294967295 in the cast to uint32_t.
            item.set_revision(uint32_t(table.GetInt64("revision", -1)));
            ReadSharing(table, item);
            op->SetServiceItem(item);
            op->SetState(table.GetInt("state", -1));
            op->SetSelectiveSync(table.GetInt("selective_sync", -1));
            Put(items, op->GetPath(), op);
        }
        return S_OK;
    });
}

// The false stands for foldersOnly, so files and folders are both returned.
HRESULT CVorNodeBank::GetDescendants(const WCHAR* path, NodeBankOperationMap& items, bool server) {
    return QueryDescendants(path, items, false, server);
}

// CascadeSelectiveSync uses this on table server to learn which folders its update will touch.
HRESULT CVorNodeBank::GetDescendantFolders(const WCHAR* path, NodeBankOperationMap& folders,
                                           bool server) {
    return QueryDescendants(path, folders, true, server);
}

namespace {

// Base item from the server row (old_), updated item with what the local
// row (new_) changed; a missing server row makes the local values the base.
void ReadTimes(const CResultTable& table, ServiceItem& base, ServiceItem& updated) {
    const bool hasOld = !table.IsNull("old_update_time");
    const uint64_t oldTime = uint64_t(table.GetInt64("old_update_time", 0));
    if (hasOld) {
        base.set_os_updated_at(oldTime);
    }
    if (table.IsNull("new_update_time")) {
        return;
    }
    const uint64_t newTime = uint64_t(table.GetInt64("new_update_time", 0));
    if (!hasOld || oldTime == 0) {
        base.set_os_updated_at(newTime);
    } else if (newTime != oldTime) {
        updated.set_os_updated_at(newTime);
    }
}

// Follows the pattern of ReadTimes, with an empty old path in the role of time 0. A path in
// updated therefore means that the local path differs from a known server path. A NULL new path
// leaves updated as it was, including a path set there earlier.
void ReadPaths(const CResultTable& table, ServiceItem& base, ServiceItem& updated) {
    const std::u16string oldPath = table.GetString("old_path", u"");
    if (!table.IsNull("old_path")) {
        base.set_path(WideToUtf8(oldPath));
    }
    if (table.IsNull("new_path")) {
        return;
    }
    const std::u16string newPath = table.GetString("new_path", u"");
    if (oldPath.empty()) {
        base.set_path(WideToUtf8(newPath));
    } else if (newPath != oldPath) {
        updated.set_path(WideToUtf8(newPath));
    }
}

}  // namespace

// Returns false when the path has no parent, the query fails or the parent folder has no local
// row; serverId is then left alone. A parent that exists but has no server id gives true with 0.
// The method has no guard of its own and runs inside that of GetLocalChanges.
bool CVorNodeBank::FindParentServerId(const std::u16string& path, uint64_t& serverId) {
    std::u16string parent;
    if (FAILED(GetParentOfUniquePath(path, parent))) {
        return false;
    }
    // The parent folder's row as GetParentFolderByPath finds it; only its
    // server id is read (0 when it has none).
    CResultTable table;
    if (FAILED(Query(table,
                     "SELECT ifnull(server_id,0) AS server_id FROM local WHERE path=?1 AND "
                     "is_folder=1;",
                     {SqlArg::Text(Trimmed(parent))})) ||
        table.RowCount() == 0) {
        return false;
    }
    serverId = uint64_t(table.GetInt64(0, 0));
    return true;
}

// Lists local rows outside states 2 and 4, each as a base item and an updated item holding only
// the differences. The outer join keeps rows without a server row: their old_ columns are NULL, so
// the local values become the base. Records are appended to changes, and the caller must release
// them.
HRESULT CVorNodeBank::GetLocalChanges(const std::u16string& userSid, const std::u16string& vaultId,
                                      NodeBankOperationList& changes) {
    // The join and the follow-up lookups read one state of the cache.
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        return InReadTransaction([&]() -> HRESULT {
            CResultTable table;
            HRESULT hr = Query(
                table,
                "SELECT local.id, local.server_id, local.state, local.is_folder, local.is_shared, "
                "local.permissions, local.hash, server.os_updated_at AS old_update_time, "
                "local.os_updated_at AS new_update_time, server.parent_id AS old_parent_id, "
                "local.parent_id AS new_parent_id, server.name AS old_name, local.name AS "
                "new_name, "
                "server.path AS old_path, local.path AS new_path FROM local LEFT OUTER JOIN server "
                "ON "
                "local.id = server.id WHERE local.vault_id = ?1 AND local.user_sid = ?2 AND "
                "local.state != 2 AND local.state != 4",
                {SqlArg::Text(vaultId), SqlArg::Text(userSid)});
            if (FAILED(hr)) {
                return hr;
            }
            for (; !table.IsEof(); table.NextRow()) {
                CFileFolderOperation* op = NewRecord();
                if (!op) {
                    continue;
                }
                ServiceItem base, updated;
                op->SetLocalId(uint64_t(table.GetInt64("id", 0)));
                const auto type = table.GetInt("is_folder", 0) == 1 ? vxschema::kavora::FOLDER
                                                                    : vxschema::kavora::FILE;
                // Both items carry the type, and below also the server id, so the updated item can
                // be identified even when it holds no other field.
                base.set_type(type);
                updated.set_type(type);
                if (!table.IsNull("server_id")) {
                    base.set_id(uint64_t(table.GetInt64("server_id", 0)));
                    updated.set_id(base.id());
                }
                op->SetState(table.GetInt("state", -1));
                ReadTimes(table, base, updated);
                const bool hasOldParent = !table.IsNull("old_parent_id");
                const uint64_t oldParent = uint64_t(table.GetInt64("old_parent_id", 0));
                bool parentMoved = false;
                if (hasOldParent) {
                    // The local parent id starts as the server row's parent. If that is 5 and the
                    // local row says 9, 5 stays as the parent and 9 is recorded as the new one; if
                    // it is missing or 0, 9 simply becomes the parent.
                    op->SetLocalParentId(oldParent);
                }
                if (!table.IsNull("new_parent_id")) {
                    const uint64_t newParent = uint64_t(table.GetInt64("new_parent_id", 0));
                    if (!hasOldParent || oldParent == 0) {
                        op->SetLocalParentId(newParent);
                    } else if (newParent != oldParent) {
                        op->SetNewLocalParentId(newParent);
                        // Remembered for the name step below, which treats a move like a rename.
                        parentMoved = true;
                    }
                }
                const std::u16string oldName = table.GetString("old_name", u"");
                if (!table.IsNull("old_name")) {
                    base.set_name(WideToUtf8(oldName));
                }
                if (!table.IsNull("new_name")) {
                    const std::u16string newName = table.GetString("new_name", u"");
                    if (oldName.empty()) {
                        base.set_name(WideToUtf8(newName));
                    } else if (newName != oldName || parentMoved) {
                        updated.set_name(WideToUtf8(newName));
                    }
                }
                ReadPaths(table, base, updated);
                // One variable serves both lookups because it is read only after
                // FindParentServerId returned true. This must follow ReadPaths, since the parents
                // are derived from the paths set there.
                uint64_t parentServerId = 0;
                if (!base.path().empty() &&
                    FindParentServerId(Utf8ToWide(base.path()), parentServerId)) {
                    base.set_parent_serviceitem_id(parentServerId);
                }
                // An item whose path did not change has no updated path, and so gets no updated
                // parent either.
                if (!updated.path().empty() &&
                    FindParentServerId(Utf8ToWide(updated.path()), parentServerId)) {
                    updated.set_parent_serviceitem_id(parentServerId);
                }
                ReadSharing(table, base);
                if (!table.IsNull("hash")) {
                    base.set_hash(WideToUtf8(table.GetString("hash", u"")));
                }
                // Kept aside and written back after the two item setters, so that state, local id
                // and local parent hold the row's values whatever those setters do to the record.
                const int32_t state = op->GetState();
                const uint64_t localId = op->GetLocalId();
                const uint64_t localParent = op->GetLocalParentId();
                op->SetServiceItem(base);
                op->SetUpdatedServiceItem(updated);
                op->SetState(state);
                op->SetLocalId(localId);
                op->SetLocalParentId(localParent);
                // The list now holds the record's reference; there is no Release in this loop.
                changes.push_back(op);
            }
            return S_OK;
        });
    });
}

// Lists local rows outside state 2 whose revision is ahead of the server row's. Local 9 with
// server 7 is listed, as is local 9 without a server revision; local 9 with server 9 is not. A
// NULL local revision excludes the row. In the result, incomplete_revision is the local value and
// revision the server's.
HRESULT CVorNodeBank::GetIncompleteRevisions(const std::u16string& userSid,
                                             const std::u16string& vaultId,
                                             NodeBankOperationList& rows) {
    // The join and the follow-up lookups read one state of the cache.
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        return InReadTransaction([&]() -> HRESULT {
            CResultTable table;
            HRESULT hr = Query(
                table,
                "SELECT local.id, local.server_id, local.state, local.is_folder, local.parent_id, "
                "server.os_updated_at AS old_update_time, local.os_updated_at AS new_update_time, "
                "server.server_parent_id AS old_server_parent_id, local.server_parent_id AS "
                "new_server_parent_id, server.name AS old_name, local.name AS new_name, "
                "server.path AS "
                "old_path, local.path AS new_path, server.pyrel_updated_at AS "
                "old_server_update_time, "
                "local.pyrel_updated_at AS new_server_update_time, local.is_shared, "
                "local.permissions, local.hash, "
                "local.revision AS incomplete_revision, server.revision FROM local LEFT OUTER JOIN "
                "server ON local.id = server.id WHERE local.vault_id = ?1 AND local.user_sid = ?2 "
                "AND (local.state < 2 OR local.state > 2) AND incomplete_revision IS NOT NULL AND "
                "(server.revision IS NULL "
                "OR "
                "server.revision < incomplete_revision)",
                {SqlArg::Text(vaultId), SqlArg::Text(userSid)});
            if (FAILED(hr)) {
                return hr;
            }
            for (; !table.IsEof(); table.NextRow()) {
                CFileFolderOperation* op = NewRecord();
                if (!op) {
                    continue;
                }
                ServiceItem base, updated;
                const auto type = table.GetInt("is_folder", 0) == 1 ? vxschema::kavora::FOLDER
                                                                    : vxschema::kavora::FILE;
                base.set_type(type);
                updated.set_type(type);
                if (!table.IsNull("server_id")) {
                    // Only the base item gets the server id here, unlike in GetLocalChanges.
                    base.set_id(uint64_t(table.GetInt64("server_id", 0)));
                }
                ReadTimes(table, base, updated);
                // The revision still to come: its content is the server's, so that
                // a file already holding it is not taken for a local edit.
                if (!table.IsNull("hash")) {
                    base.set_hash(WideToUtf8(table.GetString("hash", u"")));
                }
                if (!table.IsNull("old_server_update_time")) {
                    base.set_updated_at(uint64_t(table.GetInt64("old_server_update_time", 0)));
                }
                if (!table.IsNull("new_server_update_time")) {
                    const uint64_t newTime = uint64_t(table.GetInt64("new_server_update_time", 0));
                    // The later of the two times is kept: with 300 from the server row and 250
                    // from the local row the base stays at 300, and with 350 it moves to 350.
                    if (!base.has_updated_at() || newTime > base.updated_at()) {
                        base.set_updated_at(newTime);
                    }
                }
                const bool hasOldParent = !table.IsNull("old_server_parent_id");
                const uint64_t oldParent = uint64_t(table.GetInt64("old_server_parent_id", 0));
                if (hasOldParent) {
                    base.set_parent_serviceitem_id(oldParent);
                }
                // Read before the parent test because both the path of a moved item and the name
                // step further down need it.
                const std::u16string newName = table.GetString("new_name", u"");
                if (!table.IsNull("new_server_parent_id")) {
                    const uint64_t newParent = uint64_t(table.GetInt64("new_server_parent_id", 0));
                    // Only NULL counts as "no old parent" here; a stored 0 is compared like other
                    // ids. GetLocalChanges, which works with local parent ids, treats 0 as
                    // missing.
                    if (!hasOldParent) {
                        base.set_parent_serviceitem_id(newParent);
                    } else if (newParent != oldParent) {
                        updated.set_parent_serviceitem_id(newParent);
                        std::u16string parentPath;
                        // The new parent is known by server id, so its local path is looked up and
                        // the name appended: parent "C:\V\B" and name "a.txt" give "C:\V\B\a.txt".
                        // If the lookup fails, the updated item still carries the new parent id.
                        if (SUCCEEDED(GetPathByServerId(userSid.c_str(), vaultId.c_str(), newParent,
                                                        parentPath))) {
                            updated.set_path(WideToUtf8(parentPath + u"\\" + newName));
                        }
                    }
                }
                const std::u16string oldName = table.GetString("old_name", u"");
                if (!table.IsNull("old_name")) {
                    base.set_name(WideToUtf8(oldName));
                }
                if (!newName.empty()) {
                    if (oldName.empty()) {
                        base.set_name(WideToUtf8(newName));
                    } else if (newName != oldName || updated.has_parent_serviceitem_id()) {
                        updated.set_name(WideToUtf8(newName));
                    }
                }
                // Runs after the move was handled, so a local path that differs from the server
                // row's replaces the one built from the parent's path.
                ReadPaths(table, base, updated);
                ReadSharing(table, base);
                if (!table.IsNull("incomplete_revision")) {
                    const uint32_t revision = uint32_t(table.GetInt64("incomplete_revision", 0));
                    // Both items get the same revision, the local one that the server row has not
                    // reached.
                    base.set_revision(revision);
                    updated.set_revision(revision);
                }
                op->SetServiceItem(base);
                op->SetUpdatedServiceItem(updated);
                // Local id, state and parent are set after the service items, so these values
                // stand last.
                op->SetLocalId(uint64_t(table.GetInt64("id", 0)));
                op->SetState(table.GetInt("state", -1));
                if (!table.IsNull("parent_id")) {
                    op->SetLocalParentId(uint64_t(table.GetInt64("parent_id", 0)));
                }
                rows.push_back(op);
            }
            return S_OK;
        });
    });
}

// Returns the user's files in state 2, newest first by column updated, across all vaults. The
// result is a list because a map keyed by path would lose this order. The count is widened to 64
// bits and so stays positive; SQLite would read a negative LIMIT as no limit. A count of 0 gives
// an empty list.
HRESULT CVorNodeBank::GetRecentItems(const std::u16string& userSid, uint32_t count,
                                     NodeBankOperationList& items) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        CResultTable table;
        HRESULT hr = Query(
            table,
            "SELECT local.id, local.server_id, local.state, local.is_folder, local.revision, "
            "local.os_updated_at, local.parent_id, local.name, local.path, local.is_shared, "
            "local.permissions FROM local where user_sid=?1 and state=2 and is_folder=0 order by "
            "updated DESC LIMIT ?2",
            {SqlArg::Text(userSid), SqlArg::Int(int64_t(count))});
        if (FAILED(hr)) {
            return hr;
        }
        for (; !table.IsEof(); table.NextRow()) {
            CFileFolderOperation* op = NewRecord();
            if (!op) {
                continue;
            }
            ServiceItem item;
            item.set_type(table.GetInt("is_folder", 0) == 1 ? vxschema::kavora::FOLDER
                                                            : vxschema::kavora::FILE);
            // Cells that are NULL leave their item fields unset instead of storing a 0 or an empty
            // text.
            if (!table.IsNull("server_id")) {
                item.set_id(uint64_t(table.GetInt64("server_id", 0)));
            }
            if (!table.IsNull("revision")) {
                item.set_revision(uint32_t(table.GetInt64("revision", 0)));
            }
            if (!table.IsNull("name")) {
                item.set_name(WideToUtf8(table.GetString("name", u"")));
            }
            if (!table.IsNull("path")) {
                item.set_path(WideToUtf8(table.GetString("path", u"")));
            }
            ReadSharing(table, item);
            op->SetServiceItem(item);
            op->SetLocalId(uint64_t(table.GetInt64("id", 0)));
            op->SetState(table.GetInt("state", -1));
            if (!table.IsNull("parent_id")) {
                op->SetLocalParentId(uint64_t(table.GetInt64("parent_id", 0)));
            }
            items.push_back(op);
        }
        return S_OK;
    });
}

// Gives the server folders below folderPath the new value and notes them in changes. The paths are
// collected first, since the UPDATE itself does not report which rows it touched. The folder's own
// row is written by UpdateSelectiveSync, which calls this inside its transaction, so a failure
// returned here belongs to that unit of work.
HRESULT CVorNodeBank::CascadeSelectiveSync(const std::u16string& folderPath, uint32_t newValue,
                                           uint32_t oldValue,
                                           NodeBankSelectiveSyncChanges& changes) {
    NodeBankOperationMap folders;
    HRESULT hr = GetDescendantFolders(folderPath.c_str(), folders, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"folders below %s not read: 0x%08X", folderPath, uint32_t(hr));
        return hr;
    }
    for (const auto& [path, op] : folders) {
        // The pair holds the old value first, then the new one; the parameters come in the
        // opposite order.
        changes[path] = {oldValue, newValue};
    }
    // The records served only for their paths, which changes now holds as keys of its own.
    ReleaseNodeBankOperations(folders);
    SqlArgs args;
    // AddBelowFolderArgs has to fill exactly ?1 and ?2, because the new value pushed next is bound
    // as ?3. If the folder condition ever takes more arguments, the number in the UPDATE must
    // follow.
    AddBelowFolderArgs(args, folderPath);
    args.push_back(SqlArg::Int(int64_t(newValue)));
    hr = Exec("UPDATE server SET selective_sync = ?3 WHERE " + BelowFolder(1) + " AND is_folder=1;",
              args);
    if (FAILED(hr)) {
        TraceError(kTrace, u"selective sync below %s not written: 0x%08X", folderPath,
                   uint32_t(hr));
    }
    return hr;
}

// Works in two passes over the items: the first notes the old values, the second writes. The order
// matters when one requested folder lies below another. Say A and A\B are both stored as 0, and A
// is to become 1 while A\B stays 0. If A comes first, its cascade sets A\B to 1, yet the old value
// reported for A\B is still the 0 noted earlier.
HRESULT CVorNodeBank::UpdateSelectiveSync(const std::u16string& userSid,
                                          const std::u16string& accountId,
                                          const std::u16string& vaultId,
                                          const NodeBankSelectiveSyncItems& items) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        HRESULT hr = S_OK;
        std::map<std::u16string, uint32_t> oldValues;
        for (const auto& [serverId, wanted] : items) {
            CFileFolderOperation* row = NewRecord();
            if (!row) {
                return E_OUTOFMEMORY;
            }
            hr = GetItemByIdScoped(userSid, vaultId, serverId, row, false, true);
            // Whether a row was found is judged by the record's server path. An id without a row
            // is only logged, and the remaining items are still handled.
            if (row->HasServerPath()) {
                oldValues[row->GetPath()] = uint32_t(row->GetSelectiveSync());
            } else {
                TraceWarning(kTrace, u"no server row for %I64u", serverId);
            }
            row->Release();
        }
        NodeBankSelectiveSyncChanges changes;
        for (const auto& [serverId, wanted] : items) {
            CFileFolderOperation* row = NewRecord();
            if (!row) {
                return E_OUTOFMEMORY;
            }
            // Read again rather than kept from the first pass, because the cascade of an earlier
            // item may have changed this row in the meantime.
            hr = GetItemByIdScoped(userSid, vaultId, serverId, row, false, true);
            if (!row->HasServerPath()) {
                TraceWarning(kTrace, u"no server row for %I64u", serverId);
                // The record has to be released before moving on, since the Release at the end of
                // the loop is skipped.
                row->Release();
                continue;
            }
            const std::u16string path = row->GetPath();
            const auto old = oldValues.find(path);
            // A path not noted in the first pass counts as having had 0.
            const uint32_t oldValue = old == oldValues.end() ? 0 : old->second;
            // A null record in the request means 0 for that folder.
            const uint32_t newValue = wanted ? uint32_t(wanted->GetSelectiveSync()) : 0;
            row->SetSelectiveSync(int32_t(newValue));
            // The folder row and the folders below it change together.
            hr = InTransaction([&] {
                HRESULT written = UpdateServerFolder(row, false, false);
                if (FAILED(written)) {
                    TraceError(kTrace, u"selective sync of %s not written", path);
                    return written;
                }
                // Written before the cascade, which adds the folders below to the same map. For a
                // folder touched by several items the last entry stands.
                changes[path] = {oldValue, newValue};
                return CascadeSelectiveSync(path, newValue, oldValue, changes);
            });
            row->Release();
        }
        // The operations manager registers its sink when it starts.
        vxLib::CVorPtr<ISelectiveSyncSink> sink = GetSelectiveSyncSink();
        if (!sink) {
            // A missing sink does not turn the update into a failure; the values are already
            // written and only the notification is left out.
            TraceWarning(kTrace, u"no selective-sync sink to tell");
        } else if (HRESULT told =
                       sink->OnSelectiveSyncChanged(userSid, accountId, vaultId, changes);
                   FAILED(told)) {
            // The sink's error is logged and not returned, so hr keeps describing the database
            // work.
            TraceWarning(kTrace, u"selective-sync sink failed: 0x%08X", uint32_t(told));
        }
        return hr;
    });
}
