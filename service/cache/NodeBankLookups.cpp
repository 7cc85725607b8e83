// Lookups of single items: rows by id, server id, path, file-system id and
// content hash, single values, and existence tests. They never write and
// never notify.
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/NodeBankSql.h"
#include "service/cache/VorNodeBank.h"
#include "service/fileops/UniquePath.h"

using namespace nodebank_sql;

namespace {

const TraceSource kTrace = RegisterTraceSource("VorNodeBank");

// The column name and the folder flag are joined into the text rather than bound, so idColumn must
// be a fixed column name such as "id" or "server_id", not input from outside. ByIdWhere supplies
// the placeholders that LookupById fills.
std::string ByIdText(bool server, const char* idColumn, int folder) {
    return std::string("SELECT * FROM ") + Table(server) + " WHERE " + ByIdWhere(idColumn) +
           " AND is_folder=" + std::to_string(folder) + ";";
}

}  // namespace

// Shared body of the four by-id getters below, which differ only in column and folder flag. The
// flag is part of the condition: with folder 1 the id of a file matches nothing, even though the
// row exists. The arguments are bound as id, vault id, SID, to suit ByIdWhere, whereas the scoped
// queries further down put the SID second. Keep each argument list in step with the text it
// belongs to.
HRESULT CVorNodeBank::LookupById(bool server, const char* idColumn, int folder, uint64_t id,
                                 const std::u16string& vaultId, const std::u16string& userSid,
                                 CFileFolderOperation* op) {
    // The first guard argument has to fit the return type: methods returning HRESULT pass
    // E_OUTOFMEMORY, those returning int32_t pass NODEBANK_FAILURE.
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        return QueryOne(ByIdText(server, idColumn, folder),
                        {SqlArg::Int(int64_t(id)), SqlArg::Text(vaultId), SqlArg::Text(userSid)},
                        op);
    });
}

namespace {

// Path lookup in three forms: folder 1 adds is_folder=1, folder 0 adds is_folder=0, and a negative
// value leaves the type open so that a file or a folder can match. ByPathText(server, 0) therefore
// ends in "WHERE path=?1 AND is_folder=0;". Neither vault nor SID is part of the condition, so the
// path alone picks the row.
std::string ByPathText(bool server, int folder) {
    std::string text = std::string("SELECT * FROM ") + Table(server) + " WHERE path=?1";
    if (folder >= 0) {
        text += " AND is_folder=" + std::to_string(folder);
    }
    return text + ";";
}

}  // namespace

// The local id can be looked up in either table, because column id links the two: GetLocalChanges
// joins local and server on it.
HRESULT CVorNodeBank::GetFolderById(uint64_t localId, const std::u16string& vaultId,
                                    const std::u16string& userSid, CFileFolderOperation* op,
                                    bool server) {
    return LookupById(server, "id", 1, localId, vaultId, userSid, op);
}

// The method chooses the column and the server flag chooses the table, independently of each
// other. With server false this finds the local row that carries the given server id.
HRESULT CVorNodeBank::GetFolderByServerId(uint64_t serverId, const std::u16string& vaultId,
                                          const std::u16string& userSid, CFileFolderOperation* op,
                                          bool server) {
    return LookupById(server, "server_id", 1, serverId, vaultId, userSid, op);
}

// The folder flag 0 makes this the counterpart of GetFolderById; the id of a folder finds nothing
// here.
HRESULT CVorNodeBank::GetFileById(uint64_t localId, const std::u16string& vaultId,
                                  const std::u16string& userSid, CFileFolderOperation* op,
                                  bool server) {
    return LookupById(server, "id", 0, localId, vaultId, userSid, op);
}

HRESULT CVorNodeBank::GetFileByServerId(uint64_t serverId, const std::u16string& vaultId,
                                        const std::u16string& userSid, CFileFolderOperation* op,
                                        bool server) {
    return LookupById(server, "server_id", 0, serverId, vaultId, userSid, op);
}

// The Missing test comes before Trimmed, so a refused path returns E_INVALIDARG without a query.
// Folder paths go through Trimmed before they are bound, while GetFileByPath binds its path as
// given.
HRESULT CVorNodeBank::GetFolderByPath(const WCHAR* path, CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        return QueryOne(ByPathText(server, 1), {SqlArg::Text(Trimmed(path))}, op);
    });
}

HRESULT CVorNodeBank::GetFileByPath(const WCHAR* path, CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        return QueryOne(ByPathText(server, 0), {SqlArg::Text(path)}, op);
    });
}

// Accepts a file or a folder. A null path is not refused as in the two lookups above: it becomes
// an empty path and is queried like other text.
HRESULT CVorNodeBank::GetItemByPath(const WCHAR* path, CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        return QueryOne(ByPathText(server, -1), {SqlArg::Text(Trimmed(path ? path : u""))}, op);
    });
}

// Searches table local by file-system id, without narrowing by vault or SID. Zero is refused
// before the query, so a row whose fs_id is 0 cannot be returned. The HRESULT of QueryOne is
// folded into success or failure, so the caller does not learn the reason for a failure.
int32_t CVorNodeBank::GetFolderByFsId(uint64_t fsId, CFileFolderOperation* op) {
    return NODEBANK_GUARD(NODEBANK_FAILURE, {
        if (fsId == 0) {
            return NODEBANK_BAD_ARGUMENT;
        }
        const HRESULT hr = QueryOne("SELECT * FROM local WHERE fs_id=?1 AND is_folder=1;",
                                    {SqlArg::Int(int64_t(fsId))}, op);
        return SUCCEEDED(hr) ? NODEBANK_SUCCESS : NODEBANK_FAILURE;
    });
}

// Same steps and result codes as GetFolderByFsId, but with is_folder=0, so a caller that does not
// know the type has to try both.
int32_t CVorNodeBank::GetFileByFsId(uint64_t fsId, CFileFolderOperation* op) {
    return NODEBANK_GUARD(NODEBANK_FAILURE, {
        if (fsId == 0) {
            return NODEBANK_BAD_ARGUMENT;
        }
        const HRESULT hr = QueryOne("SELECT * FROM local WHERE fs_id=?1 AND is_folder=0;",
                                    {SqlArg::Int(int64_t(fsId))}, op);
        return SUCCEEDED(hr) ? NODEBANK_SUCCESS : NODEBANK_FAILURE;
    });
}

// The hash passes through StoredHash before it is compared, as in FindFileByHashes; another query
// on the hash column needs the same step. Several files can hold the same content, and the query
// sets no order, so which of them fills op is up to the database.
int32_t CVorNodeBank::GetFileByHash(const WCHAR* hash, const std::u16string& vaultId,
                                    const std::u16string& userSid, CFileFolderOperation* op) {
    return NODEBANK_GUARD(NODEBANK_FAILURE, {
        if (!hash) {
            return NODEBANK_BAD_ARGUMENT;
        }
        const HRESULT hr = QueryOne(
            "SELECT * FROM local WHERE hash=?1 AND vault_id=?2 AND user_sid=?3 AND is_folder=0;",
            {SqlArg::Text(StoredHash(hash)), SqlArg::Text(vaultId), SqlArg::Text(userSid)}, op);
        return SUCCEEDED(hr) ? NODEBANK_SUCCESS : NODEBANK_FAILURE;
    });
}

// With parent_id 0 on both "C:\V" (4 characters) and "C:\V\A\B" (8 characters), the order by
// length puts "C:\V" first and LIMIT 1 keeps only that row. Between paths of equal length the
// lower id wins, which makes the choice repeatable.
HRESULT CVorNodeBank::GetVaultRoot(const std::u16string& userSid, const std::u16string& vaultId,
                                   CFileFolderOperation* op) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (userSid.empty() || vaultId.empty()) {
            TraceError(kTrace, u"GetVaultRoot without SID or vault id");
            return E_INVALIDARG;
        }
        // A folder made here while its parent had no row has no parent id
        // either; every row of the vault lies below the root, whose path is
        // the shortest.
        return QueryOne(
            "SELECT * FROM local WHERE parent_id=0 AND user_sid=?1 AND vault_id=?2 AND "
            "is_folder=1 ORDER BY length(path), id LIMIT 1;",
            {SqlArg::Text(userSid), SqlArg::Text(vaultId)}, op);
    });
}

// Cuts the last part off the path and looks up the rest as a folder in table local, so the item at
// path itself needs no row. A null path, or one that GetParentOfUniquePath cannot split, gives
// E_INVALIDARG; otherwise the result of GetFolderByPath is passed on unchanged.
HRESULT CVorNodeBank::GetParentFolderByPath(const WCHAR* path, CFileFolderOperation* op) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        std::u16string parent;
        if (!path || FAILED(GetParentOfUniquePath(path, parent))) {
            return E_INVALIDARG;
        }
        return GetFolderByPath(parent.c_str(), op, false);
    });
}

// There is no is_folder condition, so files and folders both match. The two flags are easy to
// swap: byLocalId picks the column and server picks the table. UpdateSelectiveSync passes false,
// true and so reads table server by server_id.
HRESULT CVorNodeBank::GetItemByIdScoped(const std::u16string& userSid,
                                        const std::u16string& vaultId, uint64_t id,
                                        CFileFolderOperation* op, bool byLocalId, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (userSid.empty() || vaultId.empty() || id == 0) {
            TraceError(kTrace, u"scoped lookup without SID, vault id or id");
            return E_INVALIDARG;
        }
        return QueryOne(
            std::string("SELECT * FROM ") + Table(server) + " WHERE " +
                (byLocalId ? "id" : "server_id") + "=?1 AND user_sid=?2 AND vault_id=?3;",
            {SqlArg::Int(int64_t(id)), SqlArg::Text(userSid), SqlArg::Text(vaultId)}, op);
    });
}

// The path is bound as given, without Trimmed. ItemExists comes here when its record has no local
// id.
HRESULT CVorNodeBank::GetItemByPathScoped(const std::u16string& userSid,
                                          const std::u16string& vaultId, const std::u16string& path,
                                          CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (userSid.empty() || vaultId.empty() || path.empty()) {
            TraceError(kTrace, u"scoped lookup without SID, vault id or path");
            return E_INVALIDARG;
        }
        return QueryOne(std::string("SELECT * FROM ") + Table(server) +
                            " WHERE path=?1 AND user_sid=?2 AND vault_id=?3;",
                        {SqlArg::Text(path), SqlArg::Text(userSid), SqlArg::Text(vaultId)}, op);
    });
}

// SQLite integers are signed 64-bit, so the id is read into an int64_t and cast back; the cast
// keeps the bits, and an id stored through the matching cast returns unchanged.
HRESULT CVorNodeBank::GetIdByPath(const WCHAR* userSid, const WCHAR* vaultId, const WCHAR* path,
                                  uint64_t& localId) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id") || Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        int64_t value = 0;
        const HRESULT hr =
            QueryInt64("SELECT * FROM local WHERE path=?1 AND user_sid=?2 AND vault_id=?3;",
                       {SqlArg::Text(Trimmed(path)), SqlArg::Text(userSid), SqlArg::Text(vaultId)},
                       "id", value);
        if (SUCCEEDED(hr)) {
            // Assigned only on success, so a failed lookup leaves the caller's localId as it was.
            localId = uint64_t(value);
        }
        return hr;
    });
}

// Reverse of GetIdByPath. The id is not checked, so 0 is queried like other ids.
HRESULT CVorNodeBank::GetPathById(const WCHAR* userSid, const WCHAR* vaultId, uint64_t localId,
                                  std::u16string& path) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        return QueryValue(
            "SELECT * FROM local WHERE id=?1 AND user_sid=?2 AND vault_id=?3;",
            {SqlArg::Int(int64_t(localId)), SqlArg::Text(userSid), SqlArg::Text(vaultId)}, "path",
            path);
    });
}

// Goes one level up only; a caller that needs the whole chain repeats it with the returned id.
HRESULT CVorNodeBank::GetParentIdById(const WCHAR* userSid, const WCHAR* vaultId, uint64_t localId,
                                      uint64_t& parentId) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        int64_t value = 0;
        const HRESULT hr = QueryInt64(
            "SELECT * FROM local WHERE id=?1 AND user_sid=?2 AND vault_id=?3;",
            {SqlArg::Int(int64_t(localId)), SqlArg::Text(userSid), SqlArg::Text(vaultId)},
            "parent_id", value);
        if (SUCCEEDED(hr)) {
            // A result of 0 can be a stored value: GetVaultRoot looks for rows with parent_id 0.
            parentId = uint64_t(value);
        }
        return hr;
    });
}

// Matches on server_id but reads table local, so the result is the path the local row holds.
// GetIncompleteRevisions uses it to build the path of an item whose parent changed.
HRESULT CVorNodeBank::GetPathByServerId(const WCHAR* userSid, const WCHAR* vaultId,
                                        uint64_t serverId, std::u16string& path) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        return QueryValue(
            "SELECT * FROM local WHERE server_id=?1 AND user_sid=?2 AND vault_id=?3;",
            {SqlArg::Int(int64_t(serverId)), SqlArg::Text(userSid), SqlArg::Text(vaultId)}, "path",
            path);
    });
}

// Translates a server id into the local id of the same row. As in GetIdByPath, localId is written
// only when the query succeeds.
HRESULT CVorNodeBank::GetIdByServerId(const WCHAR* userSid, const WCHAR* vaultId, uint64_t serverId,
                                      uint64_t& localId) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(userSid, u"SID") || Missing(vaultId, u"vault id")) {
            return E_INVALIDARG;
        }
        int64_t value = 0;
        const HRESULT hr = QueryInt64(
            "SELECT id FROM local WHERE server_id = ?1 AND user_sid=?2 AND vault_id=?3;",
            {SqlArg::Int(int64_t(serverId)), SqlArg::Text(userSid), SqlArg::Text(vaultId)}, "id",
            value);
        if (SUCCEEDED(hr)) {
            localId = uint64_t(value);
        }
        return hr;
    });
}

// Matches by path alone, whatever the type, vault or user of the row.
HRESULT CVorNodeBank::GetStateByPath(const WCHAR* path, int32_t& state) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        return QueryInt("SELECT state FROM local WHERE path=?1;", {SqlArg::Text(path)}, "state",
                        state);
    });
}

// Restricted to folder rows, so a file at this path gives no value.
HRESULT CVorNodeBank::GetSelectiveSyncByPath(const WCHAR* path, int32_t& value) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        return QueryInt("SELECT selective_sync FROM local WHERE path=?1 AND is_folder=1;",
                        {SqlArg::Text(Trimmed(path))}, "selective_sync", value);
    });
}

// Reads table server in both cases; byLocalId only decides whether id is compared with column id
// or server_id. The arguments are not checked before the query.
HRESULT CVorNodeBank::GetServerSelectiveSync(uint64_t id, const std::u16string& vaultId,
                                             const std::u16string& userSid, bool byLocalId,
                                             int32_t& value) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        return QueryInt(std::string("SELECT selective_sync FROM server WHERE ") +
                            (byLocalId ? "id" : "server_id") +
                            "=?1 AND user_sid=?2 AND vault_id=?3;",
                        {SqlArg::Int(int64_t(id)), SqlArg::Text(userSid), SqlArg::Text(vaultId)},
                        "selective_sync", value);
    });
}

// Fills a temporary record through GetFolderByPath. The record is attached to a smart pointer,
// which is why the returns after that call no Release.
HRESULT CVorNodeBank::FolderExistsByPath(const WCHAR* path, bool server, bool& exists) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        CFileFolderOperation* op = nullptr;
        if (!CreateFileFolderOperation(op)) {
            return E_OUTOFMEMORY;
        }
        vxLib::CVorPtr<CFileFolderOperation> found;
        found.Attach(op);
        const HRESULT hr = GetFolderByPath(path, op, server);
        if (SUCCEEDED(hr)) {
            // Presence is judged by the record having a server path after the lookup, not by the
            // HRESULT alone. On failure exists keeps the caller's value, so the HRESULT has to be
            // tested first.
            exists = op->HasServerPath();
        }
        return hr;
    });
}

// Same method as FolderExistsByPath, but through GetFileByPath, so a folder at the path does not
// count as a file.
HRESULT CVorNodeBank::FileExistsByPath(const WCHAR* path, bool server, bool& exists) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (Missing(path, u"path")) {
            return E_INVALIDARG;
        }
        CFileFolderOperation* op = nullptr;
        if (!CreateFileFolderOperation(op)) {
            return E_OUTOFMEMORY;
        }
        vxLib::CVorPtr<CFileFolderOperation> found;
        found.Attach(op);
        const HRESULT hr = GetFileByPath(path, op, server);
        if (SUCCEEDED(hr)) {
            exists = op->HasServerPath();
        }
        return hr;
    });
}

// Whether the row of op is there: by its local id, or by its path when it
// has none or byPath (a row differing only in letter case counts, as in the
// path lookups). Reads no more than the match.
HRESULT CVorNodeBank::RowExists(CFileFolderOperation* op, bool folder, bool server, bool byPath,
                                bool& exists) {
    // Only the condition and its arguments differ between the two ways of matching; the type test
    // and LIMIT 1 are common. A record with local id 42 is matched by id, vault and SID unless
    // byPath is set; one with id 0 is matched by path alone.
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!op) {
            return E_INVALIDARG;
        }
        const std::string kind = " AND is_folder=" + std::string(folder ? "1" : "0");
        std::string sql = std::string("SELECT 1 FROM ") + Table(server) + " WHERE ";
        SqlArgs args;
        if (op->GetLocalId() == 0 || byPath) {
            // Only a folder path is trimmed, which keeps this in line with GetFolderByPath and
            // GetFileByPath. The check below then sees the same text that is bound.
            const std::u16string path = folder ? Trimmed(op->GetPath()) : op->GetPath();
            if (Missing(path.c_str(), u"path")) {
                return E_INVALIDARG;
            }
            sql += "path=?1" + kind;
            args = {SqlArg::Text(path)};
        } else {
            // Text and arguments must change together: ByIdWhere takes id, vault id and SID in
            // that order, whereas the path branch binds a single value.
            sql += ByIdWhere("id") + kind;
            args = {SqlArg::Int(int64_t(op->GetLocalId())), SqlArg::Text(op->GetVaultId()),
                    SqlArg::Text(op->GetUserSid())};
        }
        CResultTable table;
        const HRESULT hr = Query(table, sql + " LIMIT 1;", args);
        if (SUCCEEDED(hr)) {
            // A successful query without rows means "not there"; a failed one leaves exists
            // untouched.
            exists = table.RowCount() > 0;
        }
        return hr;
    });
}

HRESULT CVorNodeBank::FolderExists(CFileFolderOperation* op, bool server, bool byPath,
                                   bool& exists) {
    return RowExists(op, true, server, byPath, exists);
}

HRESULT CVorNodeBank::FileExists(CFileFolderOperation* op, bool server, bool byPath, bool& exists) {
    return RowExists(op, false, server, byPath, exists);
}

// Matches on server_parent_id, so the argument is the parent's server id even when table local is
// read. Unlike the other existence tests it clears its result first, so has is false after a
// failed query.
HRESULT CVorNodeBank::HasChildFolders(uint64_t serverParentId, bool& has, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        has = false;
        CResultTable table;
        const HRESULT hr = Query(table,
                                 std::string("SELECT * FROM ") + Table(server) +
                                     " WHERE server_parent_id=?1 AND is_folder=1 LIMIT 1;",
                                 {SqlArg::Int(int64_t(serverParentId))});
        has = SUCCEEDED(hr) && table.RowCount() > 0;
        return hr;
    });
}

// Looks for one local file matching a set of hashes and copies its row into item. The ids copied
// are the local ones, from columns id and parent_id, not server ids.
int32_t CVorNodeBank::FindFileByHashes(const NodeBankHashMap& hashes,
                                       com::vorlinde::kavora::ServiceItem& item,
                                       std::u16string& text) {
    return NODEBANK_GUARD(NODEBANK_FAILURE, {
        if (hashes.empty()) {
            TraceError(kTrace, u"FindFileByHashes without hashes");
            return NODEBANK_BAD_ARGUMENT;
        }
        std::string sql = "SELECT * FROM local WHERE hash in (";
        SqlArgs args;
        for (const auto& [hash, value] : hashes) {
            // The placeholder number is taken before the argument is added, so number and position
            // agree: three hashes give "hash in (?1, ?2, ?3) limit 1;".
            sql += (args.empty() ? "?" : ", ?") + std::to_string(args.size() + 1);
            args.push_back(SqlArg::Text(StoredHash(hash)));
        }
        sql += ") limit 1;";
        CResultTable table;
        if (FAILED(Query(table, sql, args))) {
            return NODEBANK_FAILURE;
        }
        if (table.RowCount() == 0) {
            // No match also counts as success and leaves item and text untouched, so the return
            // code alone does not say whether a file was found.
            return NODEBANK_SUCCESS;
        }
        item.set_parent_serviceitem_id(uint64_t(table.GetInt64("parent_id", 0)));
        item.set_id(uint64_t(table.GetInt64("id", 0)));
        item.set_name(WideToUtf8(table.GetString("name", u"")));
        item.set_path(WideToUtf8(table.GetString("path", u"")));
        item.set_changed_at(uint64_t(table.GetInt64("pyrel_updated_at", 0)));
        item.set_os_updated_at(uint64_t(table.GetInt64("os_updated_at", 0)));
        if (!table.IsNull("is_shared")) {
            // A NULL cell leaves the field unset, so "not known" stays distinct from "not shared".
            item.set_shared(table.GetInt("is_shared", 0) != 0);
        }
        if (!table.IsNull("permissions")) {
            item.set_shared_item_permissions(
                static_cast<vxschema::kavora::Permission>(table.GetInt("permissions", 0)));
        }
        if (table.IsNull("hash")) {
            item.clear_hash();
            return NODEBANK_SUCCESS;
        }
        const std::u16string stored = table.GetString("hash", u"");
        item.set_hash(WideToUtf8(stored));
        if (auto found = hashes.find(stored); found != hashes.end()) {
            // Hands back the text the caller stored under the matched hash, which tells it which
            // entry of the map was hit.
            text = found->second;
        }
        return NODEBANK_SUCCESS;
    });
}
