// Writes: rows of one file or folder added or updated, the root row of a
// vault, subtrees moved to a new path prefix, and rows of an item, a subtree
// or a vault deleted. Writes to table local tell the change sink, after the
// cache's lock is released; server writes tell nobody.
#include "platform/trace/Trace.h"
#include "service/cache/NodeBankSql.h"
#include "service/cache/VorNodeBank.h"
#include "service/fileops/UniquePath.h"
#include "vxlib/Runtime/vxErrorReport.h"

using namespace nodebank_sql;

namespace {

// Turns a record into rows of the twin tables local and server, or removes and moves such rows.
// Adds and updates pass through AddRow and UpdateRow, which hold the record, trim its path, open a
// transaction, check that a row is absent or present, collect the columns the record carries and
// run one statement. Rows of one item share an id in both tables, so the local row comes first and
// its id goes into the server row. Lookups by path ignore letter case while writes match the exact
// spelling, and a row spelled otherwise ends the call with NODEBANK_E_CASE_CLASH. Prefix moves and
// deletes run their SQL directly, with the tables they touch in one transaction.
const TraceSource kTrace = RegisterTraceSource("VorNodeBank");

// Kept out of line so that the return address lies in the function that called this one and the
// report points there; inlined, it would give an address one caller further up.
__attribute__((noinline)) void ReportWrongState(HRESULT code) {
    vxLib::CErrorReport().Report(__builtin_return_address(0), code, 1);
}

// The values a file row takes from the record, in the order of the statement
// texts, each only when the record carries it.
void AddFileItemColumns(CRowColumns& row, CFileFolderOperation* op,
                        const CFileFolderOperation::ServiceItem& item) {
    // A field the record does not carry adds no column: an update leaves the stored value alone,
    // and an insert leaves the column to the table's default. Without these tests such a field
    // would overwrite what the row holds.
    if (item.has_os_updated_at()) {
        row.Add("os_updated_at", SqlArg::Int(int64_t(item.os_updated_at())));
    }
    if (item.has_updated_at()) {
        row.Add("pyrel_updated_at", SqlArg::Int(int64_t(item.updated_at())));
    }
    // Presence is asked of the service item, but the text comes from the record's own hash, put by
    // StoredHash into the form the column keeps.
    if (item.has_hash()) {
        row.Add("hash", SqlArg::Text(StoredHash(op->GetHash())));
    }
    if (const std::u16string sid = op->GetUserSid(); !sid.empty()) {
        row.Add("user_sid", SqlArg::Text(sid));
    }
    if (const std::u16string vault = op->GetVaultId(); !vault.empty()) {
        row.Add("vault_id", SqlArg::Text(vault));
    }
    // These do not depend on the record: a file row written through here gets its four transfer
    // totals set to zero. In an update they take part in the comparison with the stored row, so
    // totals already at zero are not written again.
    for (const char* column : {"time_taken_to_upload", "time_taken_to_download",
                               "total_bytes_uploaded", "total_bytes_downloaded"}) {
        row.Add(column, SqlArg::Int(0));
    }
    if (item.has_revision()) {
        row.Add("revision", SqlArg::Int(item.revision()));
    }
    if (item.has_id()) {
        row.Add("server_id", SqlArg::Int(int64_t(item.id())));
    }
    if (item.has_parent_serviceitem_id()) {
        row.Add("server_parent_id", SqlArg::Int(int64_t(item.parent_serviceitem_id())));
    }
    // Zero counts as no fs_id, so a value stored earlier survives an update by a record that has
    // none.
    if (op->GetFsId() != 0) {
        row.Add("fs_id", SqlArg::Int(int64_t(op->GetFsId())));
    }
    if (item.has_shared()) {
        row.Add("is_shared", SqlArg::Int(item.shared() ? 1 : 0));
    }
    if (item.has_shared_item_permissions()) {
        row.Add("permissions", SqlArg::Int(item.shared_item_permissions()));
    }
}

// The same for a folder row.
void AddFolderItemColumns(CRowColumns& row, CFileFolderOperation* op,
                          const CFileFolderOperation::ServiceItem& item) {
    // A folder row gets no hash, os_updated_at or transfer totals; the other columns follow the
    // same rule of presence as those of a file.
    if (item.has_id()) {
        row.Add("server_id", SqlArg::Int(int64_t(item.id())));
    }
    if (item.has_parent_serviceitem_id()) {
        row.Add("server_parent_id", SqlArg::Int(int64_t(item.parent_serviceitem_id())));
    }
    if (op->GetFsId() != 0) {
        row.Add("fs_id", SqlArg::Int(int64_t(op->GetFsId())));
    }
    if (item.has_updated_at()) {
        row.Add("pyrel_updated_at", SqlArg::Int(int64_t(item.updated_at())));
    }
    if (const std::u16string sid = op->GetUserSid(); !sid.empty()) {
        row.Add("user_sid", SqlArg::Text(sid));
    }
    if (const std::u16string vault = op->GetVaultId(); !vault.empty()) {
        row.Add("vault_id", SqlArg::Text(vault));
    }
    if (item.has_revision()) {
        row.Add("revision", SqlArg::Int(item.revision()));
    }
    if (item.has_shared()) {
        row.Add("is_shared", SqlArg::Int(item.shared() ? 1 : 0));
    }
    if (item.has_shared_item_permissions()) {
        row.Add("permissions", SqlArg::Int(item.shared_item_permissions()));
    }
}

// Gives null when no record can be created, so the result is tested before use.
CFileFolderOperation* NewRecord() {
    CFileFolderOperation* op = nullptr;
    return CreateFileFolderOperation(op) ? op : nullptr;
}

// A record the function owns for its duration.
struct CRecordHolder {
    CRecordHolder() : op(NewRecord()) {}
    ~CRecordHolder() {
        if (op) {
            op->Release();
        }
    }
    // A copy would hold the same pointer and release the record a second time.
    CRecordHolder(const CRecordHolder&) = delete;
    CRecordHolder& operator=(const CRecordHolder&) = delete;
    CFileFolderOperation* op;
};

}  // namespace

// Looks in table local even when the row being written is meant for table server. If neither
// lookup finds a folder, the record keeps the parent ids it came with and the insert goes on, so a
// missing parent is no error here.
void CVorNodeBank::ResolveParent(CFileFolderOperation* op) {
    // The folder row by the record's server parent, else by its path; only
    // its two ids are read.
    CResultTable parent;
    const auto read = [&](const std::string& where, const SqlArgs& args) {
        return SUCCEEDED(Query(
                   parent,
                   "SELECT id, server_id FROM local WHERE " + where + " AND is_folder=1 LIMIT 1;",
                   args)) &&
               parent.RowCount() > 0;
    };
    // ByIdWhere numbers its values in the order id, vault id, SID, and the argument list must
    // follow it; RunRowUpdate relies on the same order.
    bool found = op->GetServiceItem().has_parent_serviceitem_id() &&
                 read(ByIdWhere("server_id"),
                      {SqlArg::Int(int64_t(op->GetServerParentId())),
                       SqlArg::Text(op->GetVaultId()), SqlArg::Text(op->GetUserSid())});
    std::u16string parentPath;
    // Reached when the record names no server parent or when that parent has no local row. For
    // D:\Docs\a.txt the lookup is for the folder D:\Docs, and a parent stored in other letter case
    // is accepted too.
    if (!found && SUCCEEDED(GetParentOfUniquePath(op->GetPath(), parentPath))) {
        found = read("path=?1", {SqlArg::Text(Trimmed(parentPath))});
    }
    if (found) {
        op->SetLocalParentId(uint64_t(parent.GetInt64("id", 0)));
        op->SetServerParentId(uint64_t(parent.GetInt64("server_id", 0)));
    }
}

// Leaves it to AddRow to check that the place is free and to hold the transaction. An empty path
// or a folder record is refused before anything is read or written.
HRESULT CVorNodeBank::InsertFileRow(CFileFolderOperation* op, bool server) {
    if (op->GetPath().empty()) {
        return E_INVALIDARG;
    }
    if (op->IsFolder()) {
        TraceError(kTrace, u"file row asked for folder %s", op->GetPath());
        ReportWrongState(NODEBANK_E_WRONG_STATE);
        return NODEBANK_E_WRONG_STATE;
    }
    // Has to run before parent_id is added below, since that column takes the local parent id
    // found here.
    ResolveParent(op);
    const CFileFolderOperation::ServiceItem item = op->GetServiceItem();
    CRowColumns row;
    // A server row is stored under the id of its local counterpart, so the record must know that
    // id by now. A local row leaves the column out and the engine picks the id.
    if (server) {
        row.Add("id", SqlArg::Int(int64_t(op->GetLocalId())));
    }
    row.Add("parent_id", SqlArg::Int(int64_t(op->GetLocalParentId())));
    row.Add("path", SqlArg::Text(op->GetPath()));
    row.Add("name", SqlArg::Text(op->GetName()));
    row.Add("state", SqlArg::Int(op->GetState()));
    AddFileItemColumns(row, op, item);
    row.Add("is_folder", SqlArg::Int(0));
    return RunInsert(op, server, row.Names(), row.Values(), row.Args());
}

HRESULT CVorNodeBank::InsertFolderRow(CFileFolderOperation* op, bool server) {
    if (op->GetPath().empty()) {
        return E_INVALIDARG;
    }
    if (!op->IsFolder()) {
        TraceError(kTrace, u"folder row asked for file %s", op->GetPath());
        ReportWrongState(NODEBANK_E_WRONG_STATE);
        return NODEBANK_E_WRONG_STATE;
    }
    // As for a file, the parent is settled first because parent_id is taken from the record
    // afterwards.
    ResolveParent(op);
    const CFileFolderOperation::ServiceItem item = op->GetServiceItem();
    CRowColumns row;
    if (server) {
        row.Add("id", SqlArg::Int(int64_t(op->GetLocalId())));
    }
    row.Add("parent_id", SqlArg::Int(int64_t(op->GetLocalParentId())));
    row.Add("path", SqlArg::Text(op->GetPath()));
    row.Add("name", SqlArg::Text(op->GetName()));
    row.Add("state", SqlArg::Int(op->GetState()));
    AddFolderItemColumns(row, op, item);
    // Added without a presence test, so the record's setting goes into the row whatever the
    // service item carries.
    row.Add("selective_sync", SqlArg::Int(op->GetSelectiveSync()));
    row.Add("is_folder", SqlArg::Int(1));
    return RunInsert(op, server, row.Names(), row.Values(), row.Args());
}

// Only the table name and column names become part of the statement text; the values travel
// separately as bound arguments. A failed insert is logged with the path and its code handed back
// unchanged.
HRESULT CVorNodeBank::RunInsert(CFileFolderOperation* op, bool server, const std::string& names,
                                const std::string& values, const SqlArgs& args) {
    const std::string sql =
        std::string("INSERT INTO ") + Table(server) + " (" + names + ") VALUES (" + values + ");";
    uint64_t newId = 0;
    // The new id is read inside the same transaction because sqlite3_last_insert_rowid tells of
    // the connection's latest insert: another insert in between would yield that row's id instead.
    const HRESULT hr = InOneWriteTransaction([&] {
        const HRESULT inserted = Exec(sql, args);
        if (FAILED(inserted)) {
            TraceError(kTrace, u"row of %s not inserted: 0x%08X", op->GetPath(),
                       uint32_t(inserted));
        } else {
            // The id the engine gave this very insert.
            newId = uint64_t(m_sql->sqlite3_last_insert_rowid(m_db));
        }
        return inserted;
    });
    // The record learns its id only once the row is there for good.
    if (SUCCEEDED(hr) && !server) {
        // A server row was written under the id the record already has, so only a local insert
        // changes it. When AddRow's surrounding transaction fails afterwards, AddRow puts the
        // former id back.
        op->SetLocalId(newId);
    }
    return hr;
}

// False means an empty path and nothing else: if no row is found the answer is still true and the
// ids stay 0. The ids matter because ChooseTarget copies the parent id into the update; a record
// known only by its path would otherwise write parent_id 0.
bool CVorNodeBank::ReadStoredRow(CFileFolderOperation* op, bool folder) {
    const std::u16string path = op->GetPath();
    if (path.empty()) {
        return false;
    }
    // One known id is enough to skip the read: a record with local id 7 and parent id 0 is taken
    // as it stands.
    if (op->GetLocalId() == 0 && op->GetLocalParentId() == 0) {
        CRecordHolder row;
        const HRESULT hr = folder ? GetFolderByPath(path.c_str(), row.op, false)
                                  : GetFileByPath(path.c_str(), row.op, false);
        // Success of the call alone is not taken as a find; the record read must also have
        // received a path.
        if (row.op && SUCCEEDED(hr) && row.op->HasServerPath()) {
            op->SetLocalId(row.op->GetLocalId());
            op->SetLocalParentId(row.op->GetLocalParentId());
        }
    }
    return true;
}

namespace {

struct RowTarget {
    std::u16string path, name;
    uint64_t parentId = 0;
};

// Decides where the row stands after the update. With useUpdated the path and name come from the
// record's updated values, while a new parent id of 0 means the parent stays: parent 12 with new
// parent 0 gives 12, with new parent 30 gives 30.
RowTarget ChooseTarget(CFileFolderOperation* op, bool useUpdated) {
    RowTarget target{op->GetPath(), op->GetName(), op->GetLocalParentId()};
    if (useUpdated) {
        target.path = op->GetUpdatedPath();
        target.name = op->GetUpdatedName();
        if (op->GetNewLocalParentId() != 0) {
            target.parentId = op->GetNewLocalParentId();
        }
    }
    return target;
}

}  // namespace

// Runs inside UpdateRow's transaction. ReadStoredRow has to come first, as it may supply the ids
// that the target's parent and a match by id depend on.
HRESULT CVorNodeBank::UpdateFileRow(CFileFolderOperation* op, bool& stateChanged, bool server,
                                    RowKey key, bool useUpdated) {
    if (!ReadStoredRow(op, false)) {
        return E_INVALIDARG;
    }
    const RowTarget target = ChooseTarget(op, useUpdated);
    const CFileFolderOperation::ServiceItem item = op->GetServiceItem();
    CRowColumns row;
    row.Add("parent_id", SqlArg::Int(int64_t(target.parentId)));
    row.Add("path", SqlArg::Text(target.path));
    row.Add("name", SqlArg::Text(target.name));
    row.Add("state", SqlArg::Int(op->GetState()));
    // Lets a server row that was matched by path take over the local id, so that both tables name
    // the item alike. Zero is no id and is not written.
    if (server && op->GetLocalId() != 0) {
        row.Add("id", SqlArg::Int(int64_t(op->GetLocalId())));
    }
    AddFileItemColumns(row, op, item);
    return RunRowUpdate(op, row, false, server, key, target.path, stateChanged);
}

// Follows the same steps as UpdateFileRow, with the folder columns and with selective_sync taken
// from the record on each update.
HRESULT CVorNodeBank::UpdateFolderRow(CFileFolderOperation* op, bool& stateChanged, bool server,
                                      RowKey key, bool useUpdated) {
    if (!ReadStoredRow(op, true)) {
        return E_INVALIDARG;
    }
    const RowTarget target = ChooseTarget(op, useUpdated);
    const CFileFolderOperation::ServiceItem item = op->GetServiceItem();
    CRowColumns row;
    row.Add("parent_id", SqlArg::Int(int64_t(target.parentId)));
    row.Add("path", SqlArg::Text(target.path));
    row.Add("name", SqlArg::Text(target.name));
    row.Add("state", SqlArg::Int(op->GetState()));
    row.Add("selective_sync", SqlArg::Int(op->GetSelectiveSync()));
    if (server && op->GetLocalId() != 0) {
        row.Add("id", SqlArg::Int(int64_t(op->GetLocalId())));
    }
    AddFolderItemColumns(row, op, item);
    return RunRowUpdate(op, row, true, server, key, target.path, stateChanged);
}

// Reads the row's present values, refuses a clash of spelling, then writes what differs. The order
// matters: the state before the update can only be learned ahead of the write. stateChanged is set
// for local rows alone; for a server row it keeps the value the caller gave it.
HRESULT CVorNodeBank::RunRowUpdate(CFileFolderOperation* op, const CRowColumns& row, bool folder,
                                   bool server, RowKey key, const std::u16string& targetPath,
                                   bool& stateChanged) {
    // The id is fetched only now because ReadStoredRow may have filled it in after UpdateRow made
    // the key.
    const SqlArg match =
        key.byPath ? SqlArg::Text(targetPath) : SqlArg::Int(int64_t(op->GetLocalId()));
    // The position is passed in because the match value is the first argument of the read but the
    // last one of the update.
    const auto where = [&](int n) {
        return key.byPath ? ExactPath(n) : "id=?" + std::to_string(n);
    };
    // Only the columns whose value changes are set: the engine rewrites
    // every index over a column set, even to its own value, and an upload
    // changes three of the row's twenty. The caller's transaction holds the
    // read and the update together, so nothing written between them is undone.
    CResultTable stored;
    std::string read = std::string("SELECT ") + row.Names() + " FROM " + Table(server) + " WHERE ";
    SqlArgs readArgs{match};
    // This read stands in for the ExpectRow call that UpdateRow skips for a checked key. The id
    // alone is not enough: vault, SID and kind must fit as well, or no row comes back and the
    // update is refused as a wrong state.
    if (key.checked) {
        read += ByIdWhere("id") + " AND is_folder=" + (folder ? "1" : "0");
        readArgs.push_back(SqlArg::Text(op->GetVaultId()));
        readArgs.push_back(SqlArg::Text(op->GetUserSid()));
    } else {
        read += where(1);
    }
    if (HRESULT hr = Query(stored, read + ";", readArgs); FAILED(hr)) {
        TraceError(kTrace, u"row of %s not updated: 0x%08X", targetPath, uint32_t(hr));
        return hr;
    }
    if (key.checked && stored.RowCount() == 0) {
        TraceError(kTrace, u"%s has no row to update", op->GetPath());
        ReportWrongState(NODEBANK_E_WRONG_STATE);
        return NODEBANK_E_WRONG_STATE;
    }
    // A row whose path differs from the target only in letter case belongs
    // to another item (possible on Linux): it is neither matched nor
    // overwritten, and the caller hears of the clash.
    CRecordHolder holder;
    // Matched by id, the row's own old spelling is no clash, so a rename in letter case only goes
    // through: row 7 at D:\Readme.txt may become D:\README.txt, but if row 9 holds that other
    // spelling the update stops. Matched by path, any other spelling is a clash, because the exact
    // match would miss that row.
    if (holder.op && HeldInOtherCase(targetPath, server, holder.op) &&
        (key.byPath || holder.op->GetLocalId() != op->GetLocalId())) {
        TraceWarning(kTrace, u"%s clashes in letter case with %s", targetPath,
                     holder.op->GetPath());
        return NODEBANK_E_CASE_CLASH;
    }
    // The local row's state before the update, which the change sink hears
    // of: the row read here when it is the record's by id, else the path's.
    if (!server) {
        int32_t before = 0;
        // The state column is in the row read above because both callers add it. If the state
        // cannot be read it counts as 0, so a record in state 2 then reports a change and one in
        // state 0 does not.
        if (!key.byPath && stored.RowCount() == 1) {
            before = stored.GetInt("state", 0);
        } else if (FAILED(GetStateByPath(op->GetPath().c_str(), before))) {
            before = 0;
        }
        stateChanged = op->GetState() != before;
    }
    std::string assignments;
    SqlArgs args;
    // One stored row is what a comparison needs. If it differs from the record in state alone, the
    // statement sets that one column and leaves the indexes over path and the others untouched.
    if (stored.RowCount() == 1) {
        row.Changed(stored, assignments, args);
    } else {
        // None or several: every column, as asked, and the count tells.
        assignments = row.Assignments();
        args = row.Args();
    }
    // An empty SET list would not be valid SQL, so some assignment is needed even when the stored
    // row already equals the record.
    if (assignments.empty()) {
        // Nothing changes; the row is still stamped as updated.
        assignments = "updated=updated";
    }
    // The match value goes in last, so its number equals the size of the list: with two changed
    // columns as 1 and 2 the condition refers to 3, and with none it refers to 1.
    args.push_back(match);
    const std::string sql = std::string("UPDATE ") + Table(server) + " SET " + assignments +
                            " WHERE " + where(int(args.size())) + ";";
    int32_t changed = 0;
    if (HRESULT hr = Exec(sql, args, &changed); FAILED(hr)) {
        TraceError(kTrace, u"row of %s not updated: 0x%08X", targetPath, uint32_t(hr));
        return hr;
    }
    // More than one row for a key is logged and reported, but the update stands and the caller
    // gets success.
    if (changed > 1) {
        TraceError(kTrace, u"%d rows updated for %s", changed, targetPath);
        ReportWrongState(NODEBANK_E_WRONG_STATE);
    }
    return S_OK;
}

// Adds ask with wanted false, updates with true. A lookup that fails is passed on under its own
// code, since reading it as either answer could lead to a second row or a needless refusal.
HRESULT CVorNodeBank::ExpectRow(CFileFolderOperation* op, bool folder, bool server, bool byPath,
                                bool wanted) {
    bool exists = false;
    if (HRESULT known = RowExists(op, folder, server, byPath, exists); FAILED(known)) {
        TraceError(kTrace, u"existence of %s not known: 0x%08X", op->GetPath(), uint32_t(known));
        return known;
    }
    if (exists != wanted) {
        TraceError(kTrace, wanted ? u"%s has no row to update" : u"%s has a row already",
                   op->GetPath());
        ReportWrongState(NODEBANK_E_WRONG_STATE);
        return NODEBANK_E_WRONG_STATE;
    }
    return S_OK;
}

// Gives success when a row may be added, a wrong state when one is there already, and a clash when
// the path is held in other letter case. It must run in the same transaction as the insert, or the
// answer could be out of date by then.
HRESULT CVorNodeBank::ExpectFreePlace(CFileFolderOperation* op, bool folder, bool server,
                                      bool byPath) {
    const std::u16string& path = op->GetPath();
    // A record with an id is checked by that id unless the caller asks for the path, as happens
    // for a server row that is to take the id of its local row. The spelling needs its own query
    // here, since a check by id says nothing of who holds the path.
    if (op->GetLocalId() != 0 && !byPath) {
        // A row whose path differs only in letter case is another item's (two
        // files on Linux): the caller decides, nothing is merged.
        CRecordHolder holder;
        if (holder.op && HeldInOtherCase(path, server, holder.op)) {
            TraceWarning(kTrace, u"%s clashes in letter case with %s", path, holder.op->GetPath());
            return NODEBANK_E_CASE_CLASH;
        }
        return ExpectRow(op, folder, server, byPath, false);
    }
    // By path, one read of the path's rows (in any letter case) answers both.
    CResultTable rows;
    if (HRESULT hr = Query(
            rows, std::string("SELECT path, is_folder FROM ") + Table(server) + " WHERE path=?1;",
            {SqlArg::Text(path)});
        FAILED(hr)) {
        TraceError(kTrace, u"existence of %s not known: 0x%08X", path, uint32_t(hr));
        return hr;
    }
    if (rows.RowCount() == 0) {
        return S_OK;
    }
    // The query ignores letter case, so the spelling is compared here. With D:\Docs stored, adding
    // D:\docs ends at this point, while adding D:\Docs goes on to the check of the kind.
    if (const std::u16string held = rows.GetString("path", u""); held != path) {
        TraceWarning(kTrace, u"%s clashes in letter case with %s", path, held);
        return NODEBANK_E_CASE_CLASH;
    }
    // Only a row of the same kind blocks the add: a folder row at exactly this path does not stop
    // a file row here. SeekRow ends the loop by failing after the last row.
    for (int32_t i = 0; rows.SeekRow(i); ++i) {
        if (rows.GetInt("is_folder", 0) == (folder ? 1 : 0)) {
            TraceError(kTrace, u"%s has a row already", path);
            ReportWrongState(NODEBANK_E_WRONG_STATE);
            return NODEBANK_E_WRONG_STATE;
        }
    }
    return S_OK;
}

HRESULT CVorNodeBank::AddRow(CFileFolderOperation* op, bool folder, bool server, bool byPath) {
    if (!op || !op->HasServerPath() || op->GetPath().empty()) {
        TraceError(kTrace, u"add without a path (local id %I64u, name %s)",
                   op ? op->GetLocalId() : 0, op ? op->GetName() : u"");
        return E_INVALIDARG;
    }
    // The record before the cache, as everywhere: its reads below come
    // while the cache's lock is held, and a thread that holds the record
    // (a merge writing its row) waits for that lock.
    const auto record = op->Hold();
    // The trimmed path is put into the record itself and stays there after the call, so check,
    // insert and change sink work with one spelling. HeldInOtherCase needs this, as it compares
    // its argument untrimmed.
    op->SetPath(Trimmed(op->GetPath()));
    // The check and the insert in one transaction: two threads adding one
    // path at once leave one row, and the other hears that it exists.
    const uint64_t idBefore = op->GetLocalId();
    // RunInsert runs within this transaction and may already have given the record its new id when
    // the outer one fails, which is why the former id is kept aside.
    const HRESULT hr = InOneWriteTransaction([&]() -> HRESULT {
        if (HRESULT free = ExpectFreePlace(op, folder, server, byPath); FAILED(free)) {
            return free;
        }
        return folder ? InsertFolderRow(op, server) : InsertFileRow(op, server);
    });
    if (FAILED(hr) && !server) {
        // An insert undone with its transaction gave the record no row.
        op->SetLocalId(idBefore);
    }
    // Told only after the transaction has succeeded: the record then has its final id, and a row
    // that was undone is not announced. The record is still held during the call.
    if (SUCCEEDED(hr) && !server) {
        folder ? NotifyFolderAdded(op) : NotifyFileAdded(op);
    }
    return hr;
}

HRESULT CVorNodeBank::UpdateRow(CFileFolderOperation* op, bool folder, bool server, bool byPath,
                                bool useUpdated) {
    if (!op || !op->HasServerPath() || op->GetPath().empty()) {
        TraceError(kTrace, u"update without a path");
        return E_INVALIDARG;
    }
    // The record before the cache (see AddRow).
    const auto record = op->Hold();
    op->SetPath(Trimmed(op->GetPath()));
    // The checks, the reads and the update in one transaction: they see one
    // state of the rows, and the engine opens its view of the log once. A
    // row named by its id is checked by the update's own read of it.
    const RowKey key{byPath, !byPath && op->GetLocalId() != 0};
    bool stateChanged = false;
    const HRESULT hr = InOneWriteTransaction([&]() -> HRESULT {
        if (!key.checked) {
            if (HRESULT present = ExpectRow(op, folder, server, byPath, true); FAILED(present)) {
                return present;
            }
        }
        return folder ? UpdateFolderRow(op, stateChanged, server, key, useUpdated)
                      : UpdateFileRow(op, stateChanged, server, key, useUpdated);
    });
    if (SUCCEEDED(hr) && !server) {
        folder ? NotifyFolderUpdated(op, stateChanged) : NotifyFileUpdated(op, stateChanged);
    }
    return hr;
}

// This and the seven entry points after it differ only in the two flags they hand on, folder first
// and server second. Both are plain bools, so a swapped pair would compile and write to the wrong
// table or as the wrong kind.
HRESULT CVorNodeBank::AddLocalFolder(CFileFolderOperation* op, bool byPath) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return AddRow(op, true, false, byPath); });
}
HRESULT CVorNodeBank::AddServerFolder(CFileFolderOperation* op, bool byPath) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return AddRow(op, true, true, byPath); });
}
HRESULT CVorNodeBank::AddLocalFile(CFileFolderOperation* op, bool byPath) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return AddRow(op, false, false, byPath); });
}
HRESULT CVorNodeBank::AddServerFile(CFileFolderOperation* op, bool byPath) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return AddRow(op, false, true, byPath); });
}
HRESULT CVorNodeBank::UpdateLocalFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) {
    return NODEBANK_GUARD(E_OUTOFMEMORY,
                          { return UpdateRow(op, true, false, byPath, useUpdated); });
}
HRESULT CVorNodeBank::UpdateServerFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return UpdateRow(op, true, true, byPath, useUpdated); });
}
HRESULT CVorNodeBank::UpdateLocalFile(CFileFolderOperation* op, bool byPath, bool useUpdated) {
    return NODEBANK_GUARD(E_OUTOFMEMORY,
                          { return UpdateRow(op, false, false, byPath, useUpdated); });
}
HRESULT CVorNodeBank::UpdateServerFile(CFileFolderOperation* op, bool byPath, bool useUpdated) {
    return NODEBANK_GUARD(E_OUTOFMEMORY,
                          { return UpdateRow(op, false, true, byPath, useUpdated); });
}

// The local row goes first, so an id that ReadStoredRow finds on the way is in the record when the
// server row is written. A local failure is only logged and the server update is tried all the
// same; the result speaks for the server row.
HRESULT CVorNodeBank::UpdateFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) {
    if (HRESULT hr = UpdateLocalFolder(op, byPath, useUpdated); FAILED(hr)) {
        TraceWarning(kTrace, u"local folder row not updated: 0x%08X", uint32_t(hr));
    }
    return UpdateServerFolder(op, byPath, useUpdated);
}

// Same order and same meaning of the result as UpdateFolder: a local failure ends in the log, and
// the server row's outcome is returned.
HRESULT CVorNodeBank::UpdateFile(CFileFolderOperation* op, bool byPath, bool useUpdated) {
    if (HRESULT hr = UpdateLocalFile(op, byPath, useUpdated); FAILED(hr)) {
        TraceWarning(kTrace, u"local file row not updated: 0x%08X", uint32_t(hr));
    }
    return UpdateServerFile(op, byPath, useUpdated);
}

// With server false the root goes into both tables, with server true into table server alone. The
// parent and server ids are fixed at 0, so no parent is looked up, and the caller has to supply
// path, name and vault id.
HRESULT CVorNodeBank::AddVaultRootFolder(CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!op || op->GetPath().empty() || op->GetName().empty() || op->GetVaultId().empty()) {
            TraceError(kTrace, u"vault root without path, name or vault id");
            return E_INVALIDARG;
        }
        auto insert = [&](bool toServer) {
            CRowColumns row;
            // Id 0 is left out so that the engine assigns one; a given id is stored as it is.
            if (op->GetLocalId() != 0) {
                row.Add("id", SqlArg::Int(int64_t(op->GetLocalId())));
            }
            row.Add("parent_id", SqlArg::Int(0));
            row.Add("fs_id", SqlArg::Int(int64_t(op->GetFsId())));
            row.Add("path", SqlArg::Text(op->GetPath()));
            row.Add("name", SqlArg::Text(op->GetName()));
            row.Add("state", SqlArg::Int(2));
            row.Add("server_id", SqlArg::Int(0));
            row.Add("server_parent_id", SqlArg::Int(0));
            row.Add("user_sid", SqlArg::Text(op->GetUserSid()));
            row.Add("vault_id", SqlArg::Text(op->GetVaultId()));
            row.Add("is_folder", SqlArg::Int(1));
            const HRESULT hr = Exec(std::string("INSERT INTO ") + Table(toServer) + " (" +
                                        row.Names() + ") VALUES (" + row.Values() + ");",
                                    row.Args());
            if (FAILED(hr)) {
                TraceError(kTrace, u"root row of %s not inserted: 0x%08X", op->GetPath(),
                           uint32_t(hr));
            } else if (!toServer) {
                // The record takes the id at once because the second insert reads it from there:
                // if the local row of a record without an id gets 41, the server row is stored
                // under 41 as well. With the two inserts in the other order the ids could differ.
                op->SetLocalId(uint64_t(m_sql->sqlite3_last_insert_rowid(m_db)));
            }
            return hr;
        };
        const uint64_t givenId = op->GetLocalId();
        const HRESULT hr = InTransaction([&] {
            const HRESULT inserted = insert(server);
            if (FAILED(inserted) || server) {
                return inserted;
            }
            return insert(true);
        });
        if (FAILED(hr)) {
            // Both inserts are undone together, so an id taken from the local one no longer names
            // a row.
            op->SetLocalId(givenId);
        }
        return hr;
    });
}

bool CVorNodeBank::HeldInOtherCase(const std::u16string& path, bool server,
                                   CFileFolderOperation* row) {
    // The path's index holds both columns: the table itself is not read.
    CResultTable table;
    if (FAILED(Query(
            table, std::string("SELECT id, path FROM ") + Table(server) + " WHERE path=?1 LIMIT 1;",
            {SqlArg::Text(Trimmed(path))})) ||
        table.RowCount() == 0) {
        // No row and a failed read give the same answer, that nobody holds the path in other case.
        return false;
    }
    std::u16string held = table.GetString("path", u"");
    if (held == path) {
        return false;
    }
    row->SetLocalId(uint64_t(table.GetInt64("id", 0)));
    row->SetPath(std::move(held));
    return true;
}

// Moves the rows of one kind in one table. The argument order is fixed: the values for BelowFolder
// take numbers 1 and 2, so the old base becomes 3 and the new base 4, as the statement expects.
HRESULT CVorNodeBank::UpdatePrefix(bool server, const std::u16string& oldBase,
                                   const std::u16string& newBase, bool includeSelf, bool folders) {
    SqlArgs args;
    AddBelowFolderArgs(args, oldBase);
    args.push_back(SqlArg::Text(oldBase));
    args.push_back(SqlArg::Text(newBase));
    // The parentheses are needed because AND binds tighter than OR in SQL: without them the
    // is_folder condition would apply to the exact path only, and rows of the other kind below the
    // folder would move too.
    std::string match = "(" + BelowFolder(1) + ")";
    if (includeSelf) {
        match = "(" + match + " OR (" + ExactPath(3) + "))";
    }
    // Only the leading prefix is replaced: new prefix + the rest of the path.
    const std::string sql = std::string("UPDATE ") + Table(server) +
                            " SET path = ?4 || substr(path, length(?3)+1) WHERE " + match +
                            " AND is_folder=" + (folders ? "1" : "0") + ";";
    const HRESULT hr = Exec(sql, args);
    if (FAILED(hr)) {
        TraceError(kTrace, u"paths below %s not moved to %s: 0x%08X", oldBase, newBase,
                   uint32_t(hr));
    }
    return hr;
}

// Checks the destination in each table concerned, moves the paths in one transaction, then tells
// the sink if table local was among them. Neither prefix may be empty, which both callers see to,
// because the last character is looked at.
HRESULT CVorNodeBank::ReplacePrefix(const std::u16string& oldPrefix,
                                    const std::u16string& newPrefix, bool folders, bool server,
                                    bool bothTables) {
    // A prefix that ends in a backslash names what lies below a folder; a
    // file prefix without one also names the item itself.
    const bool includeSelf = !folders && oldPrefix.back() != u'\\';
    const std::u16string oldBase = Trimmed(oldPrefix);
    const std::u16string newBase = Trimmed(newPrefix);
    // A destination another item holds in other letter case (two folders on
    // Linux) would mix two subtrees: nothing moves and the caller hears of
    // the clash. The item's own row, still at the old path, is no clash.
    for (const bool table : {server, !server}) {
        if (table != server && !bothTables) {
            continue;
        }
        CRecordHolder holder;
        if (!holder.op) {
            return E_OUTOFMEMORY;
        }
        // Renaming D:\Docs to D:\docs finds the row D:\Docs, which equals the old base, and goes
        // on. If the move started from D:\Work instead, the same row would stop it.
        if (HeldInOtherCase(newBase, table, holder.op) && holder.op->GetPath() != oldBase) {
            TraceWarning(kTrace, u"%s clashes in letter case with %s", newBase,
                         holder.op->GetPath());
            return NODEBANK_E_CASE_CLASH;
        }
    }
    // Both tables move together or not at all, so an item's path does not come to differ between
    // them.
    const HRESULT hr = InTransaction([&] {
        HRESULT moved = UpdatePrefix(server, oldBase, newBase, includeSelf, folders);
        if (SUCCEEDED(moved) && bothTables) {
            moved = UpdatePrefix(!server, oldBase, newBase, includeSelf, folders);
        }
        return moved;
    });
    // The sink hears of table local only, so a move confined to table server ends here.
    if (FAILED(hr) || (server && !bothTables)) {
        return hr;
    }
    CRecordHolder row;
    if (!row.op) {
        return E_OUTOFMEMORY;
    }
    // The sink wants the ids of the renamed item, which the prefixes do not tell, so its local row
    // is read at the new path. For a folder that row is not one UpdatePrefix moved.
    const HRESULT found = folders ? GetFolderByPath(newPrefix.c_str(), row.op, false)
                                  : GetFileByPath(newPrefix.c_str(), row.op, false);
    if (FAILED(found)) {
        TraceError(kTrace, u"renamed row at %s not read: 0x%08X", newPrefix, uint32_t(found));
        return found;
    }
    if (auto sink = TakeChangeSink()) {
        const HRESULT told =
            folders ? sink->OnFolderRenamed(row.op->GetLocalId(), row.op->GetLocalParentId(),
                                            oldPrefix, newPrefix)
                    : sink->OnFileRenamed(row.op->GetLocalId(), row.op->GetLocalParentId(),
                                          oldPrefix, newPrefix);
        // By now the rows are written, so a sink that fails is only logged and the rename still
        // counts as done.
        if (FAILED(told)) {
            TraceWarning(kTrace, u"change sink failed a rename: 0x%08X", uint32_t(told));
        }
    }
    return hr;
}

HRESULT CVorNodeBank::ReplaceFilePathPrefix(const WCHAR* oldPrefix, const WCHAR* newPrefix,
                                            bool server, bool bothTables) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!oldPrefix || !newPrefix || !*oldPrefix || !*newPrefix) {
            TraceError(kTrace, u"file prefix rename without both prefixes");
            return E_INVALIDARG;
        }
        return ReplacePrefix(oldPrefix, newPrefix, false, server, bothTables);
    });
}

HRESULT CVorNodeBank::ReplaceFolderPathPrefix(const WCHAR* oldPath, const WCHAR* newPath,
                                              bool server, bool bothTables) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!oldPath || !newPath || !*oldPath || !*newPath) {
            TraceError(kTrace, u"folder prefix rename without both paths");
            return E_INVALIDARG;
        }
        return ReplacePrefix(Trimmed(oldPath) + u"\\", Trimmed(newPath) + u"\\", true, server,
                             bothTables);
    });
}

// Two passes are needed because each statement moves rows of one kind. The folder pass also checks
// the pointers, so it must stay ahead of the file pass, which trims them without a test. The file
// prefixes end in a backslash to leave out a file at the path itself; the folder's own row is not
// moved by either pass.
HRESULT CVorNodeBank::RenameTree(const WCHAR* oldPath, const WCHAR* newPath, bool server,
                                 bool bothTables) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        HRESULT hr = ReplaceFolderPathPrefix(oldPath, newPath, server, bothTables);
        if (FAILED(hr)) {
            TraceError(kTrace, u"folders of the tree not renamed: 0x%08X", uint32_t(hr));
            return hr;
        }
        hr = ReplaceFilePathPrefix((Trimmed(oldPath) + u"\\").c_str(),
                                   (Trimmed(newPath) + u"\\").c_str(), server, bothTables);
        if (FAILED(hr)) {
            TraceError(kTrace, u"files of the tree not renamed: 0x%08X", uint32_t(hr));
        }
        return hr;
    });
}

// With server true the rows of both tables go, with server false only the local one. No count of
// deleted rows is asked for, so an item without a row is deleted with success and still reported
// to the sink.
HRESULT CVorNodeBank::DeleteItem(CFileFolderOperation* op, bool folder, bool server) {
    if (!op || !op->HasServerPath()) {
        return E_INVALIDARG;
    }
    // Folder paths are compared without a closing backslash, so one left on the record would make
    // the exact match fail.
    const std::u16string path = folder ? Trimmed(op->GetPath()) : op->GetPath();
    // Only the row of exactly this path goes; a row whose path differs only in
    // letter case is another item's.
    CRecordHolder holder;
    if (holder.op && HeldInOtherCase(path, server, holder.op)) {
        TraceWarning(kTrace, u"%s clashes in letter case with %s", path, holder.op->GetPath());
        return NODEBANK_E_CASE_CLASH;
    }
    const std::string kind = folder ? "1" : "0";
    // One transaction keeps the server row from vanishing while its local counterpart stays
    // because the second delete failed.
    const HRESULT hr = InTransaction([&] {
        HRESULT deleted = Exec(std::string("DELETE FROM ") + Table(server) + " WHERE " +
                                   ExactPath(1) + " AND is_folder=" + kind + ";",
                               {SqlArg::Text(path)});
        if (SUCCEEDED(deleted) && server) {
            deleted =
                Exec("DELETE FROM local WHERE " + ExactPath(1) + " AND is_folder=" + kind + ";",
                     {SqlArg::Text(path)});
        }
        return deleted;
    });
    if (FAILED(hr)) {
        TraceError(kTrace, u"row of %s not deleted: 0x%08X", path, uint32_t(hr));
        return hr;
    }
    // The local row goes in both cases, and the sink hears of it.
    if (auto sink = TakeChangeSink()) {
        const HRESULT told =
            folder ? sink->OnFolderDeleted(op->GetLocalId(), op->GetLocalParentId(), path)
                   : sink->OnFileDeleted(op->GetLocalId(), op->GetLocalParentId(), path);
        if (FAILED(told)) {
            TraceWarning(kTrace, u"change sink failed a delete: 0x%08X", uint32_t(told));
        }
    }
    return hr;
}

HRESULT CVorNodeBank::DeleteFile(CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return DeleteItem(op, false, server); });
}

HRESULT CVorNodeBank::DeleteFolder(CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return DeleteItem(op, true, server); });
}

// Removes files and folders at any depth below the record's path but keeps the row of the folder
// itself, which DeleteFolder removes. With server true the same condition and arguments serve for
// table local in the same transaction.
HRESULT CVorNodeBank::DeleteDescendants(CFileFolderOperation* op, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!op || !op->HasServerPath()) {
            return E_INVALIDARG;
        }
        SqlArgs args;
        AddBelowFolderArgs(args, op->GetPath());
        const HRESULT hr = InTransaction([&] {
            HRESULT deleted =
                Exec(std::string("DELETE FROM ") + Table(server) + " WHERE " + BelowFolder(1) + ";",
                     args);
            if (SUCCEEDED(deleted) && server) {
                deleted = Exec("DELETE FROM local WHERE " + BelowFolder(1) + ";", args);
            }
            return deleted;
        });
        if (FAILED(hr)) {
            TraceError(kTrace, u"rows below %s not deleted: 0x%08X", op->GetPath(), uint32_t(hr));
        }
        return hr;
    });
}

// The flag works the other way round than in DeleteItem: server false clears the vault's rows from
// both tables, server true from table server alone. Rows are picked by SID and vault id together,
// so the same vault under another user's SID keeps its rows.
HRESULT CVorNodeBank::DeleteVaultRows(const WCHAR* userSid, const WCHAR* vaultId, bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!userSid || !vaultId) {
            TraceError(kTrace, u"vault rows deleted without SID or vault id");
            return E_INVALIDARG;
        }
        const SqlArgs args{SqlArg::Text(userSid), SqlArg::Text(vaultId)};
        const HRESULT hr = InTransaction([&] {
            HRESULT deleted = Exec(
                std::string("DELETE FROM ") + Table(server) + " WHERE user_sid=?1 AND vault_id=?2;",
                args);
            if (SUCCEEDED(deleted) && !server) {
                deleted = Exec("DELETE FROM server WHERE user_sid=?1 AND vault_id=?2;", args);
            }
            return deleted;
        });
        if (FAILED(hr)) {
            TraceError(kTrace, u"rows of vault %s of %s not deleted: 0x%08X", vaultId, userSid,
                       uint32_t(hr));
        }
        return hr;
    });
}
