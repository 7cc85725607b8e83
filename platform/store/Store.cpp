/*
 * Keeps a registry-like tree of keys and values in one SQLite file. Open creates the store, and
 * Prepare sets up encoding, schema and the purge of earlier boots' volatile keys before the caller
 * gets it. The key and value operations then run their bodies through Transact, which holds m_lock
 * and a CTransaction around them. Inside, CStatement objects borrow prepared statements from
 * m_prepared and give them back. Names are matched by their Fold, and SQLite results become Win32
 * codes through StoreError. Helpers such as Resolve, Touch and ReadValue rely on the caller's
 * transaction.
 */
#include "platform/store/Store.h"

#include "platform/text/CaseMap.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace vxstore {

namespace {

// Schema version kept in PRAGMA user_version.
constexpr int kSchemaVersion = 1;

// The database is UTF-16LE so that names travel in and out exactly as written
// (SQLite translates nothing when the encodings match). The fold column holds
// the upper-cased name as big-endian units: equal for names that are equal
// without regard to case, and ordered by code unit under the plain binary
// comparison, so no collation has to be registered to read the file.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold BLOB NOT NULL,"
    " depth INTEGER NOT NULL,"
    " boot TEXT,"  // NULL for a lasting key, the boot id for a volatile one
    " written INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, fold);"
    "CREATE INDEX IF NOT EXISTS keys_boot ON keys(boot) WHERE boot IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_name ON vals(key, fold);"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold, depth, boot, written)"
    " VALUES(1, 0, '', x'', 0, NULL, 0);";

// Writes two bytes per UTF-16 unit, high byte first: "a" becomes 00 41 and U+0100 becomes 01 00,
// so memory order matches unit order. QueryInfo relies on the fixed two bytes when it derives name
// lengths from fold lengths.
std::vector<BYTE> Fold(std::u16string_view name) {
    std::vector<BYTE> fold;
    fold.reserve(name.size() * 2);
    for (char16_t unit : name) {
        const char16_t upper = UpperUnit(unit);
        fold.push_back(BYTE(upper >> 8));
        fold.push_back(BYTE(upper & 0xFF));
    }
    return fold;
}

DWORD StoreError(int rc) {
    // Extended codes carry the primary code in the low byte, so one case covers a whole family:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_SCHEMA:
        case SQLITE_MISMATCH:
        case SQLITE_CONSTRAINT:
            return ERROR_BADDB;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

// Counts 100-nanosecond units since 1601, as FILETIME does. One second after the Unix epoch,
// 1000000000 ns / 100 gives 10000000 units, which are added to the epoch's own offset.
uint64_t FileTimeNow() {
    constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto units =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
    return kUnixEpochAsFileTime + uint64_t(units);
}

}  // namespace

// One prepared statement, taken from the store's kept ones (or prepared) and
// given back reset when it goes out of scope.
class CStore::CStatement {
public:
    CStatement(CStore& store, const char* sql) : m_store(store) {
        const auto kept = store.m_prepared.find(sql);
        if (kept != store.m_prepared.end()) {
            m_sql = kept->first;
            m_stmt = kept->second;
            // The statement leaves the pool while in use, so a nested CStatement with the same SQL
            // gets one of its own and cannot reset this one in the middle of its rows.
            store.m_prepared.erase(kept);
            return;
        }
        m_sql = sql;
        m_rc = sqlite3_prepare_v2(store.m_db, sql, -1, &m_stmt, nullptr);
    }
    ~CStatement() {
        if (m_stmt == nullptr) {
            return;
        }
        // A SELECT stopped after its first row stays active until reset and would go on holding
        // its read position.
        sqlite3_reset(m_stmt);
        // Reset alone keeps old parameters. CreateKey leaves ?5 unbound for a lasting key and
        // needs it to be NULL, not the boot id of an earlier volatile insert.
        sqlite3_clear_bindings(m_stmt);
        // The destructor must not let an exception out, since that would end the process. If the
        // pool cannot grow, the statement is finalized and will be prepared again when next
        // needed.
        try {
            m_store.m_prepared.emplace(std::move(m_sql), m_stmt);
        } catch (const std::bad_alloc&) {
            sqlite3_finalize(m_stmt);
        }
    }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    DWORD Error() const { return StoreError(m_rc); }
    // After Step() found no row: the failure, or else what the caller names.
    DWORD ErrorOr(DWORD absent) const { return m_rc == SQLITE_OK ? absent : Error(); }

    CStatement& Bind(int index, int64_t value) {
        Keep(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    CStatement& Bind(int index, std::u16string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the argument may be gone by the time
        // Step runs. The length is in bytes, two per unit, and the u"" fallback keeps an empty
        // view with a null pointer from binding NULL to a NOT NULL column.
        Keep(sqlite3_bind_text16(m_stmt, index, text.empty() ? u"" : text.data(),
                                 int(text.size() * 2), SQLITE_TRANSIENT));
        return *this;
    }
    CStatement& Bind(int index, const std::string& text) {
        Keep(sqlite3_bind_text(m_stmt, index, text.c_str(), int(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    CStatement& Bind(int index, std::span<const BYTE> bytes) {
        // A null pointer would bind NULL; an empty value is an empty blob.
        static const BYTE kEmpty = 0;
        Keep(sqlite3_bind_blob(m_stmt, index, bytes.empty() ? &kEmpty : bytes.data(),
                               int(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is there; the failure, if any, is in Error().
    bool Step() {
        // A failed prepare or bind stops here, so a statement with missing parameters is not
        // executed and callers can chain Bind calls and check once at the end.
        if (m_rc != SQLITE_OK && m_rc != SQLITE_ROW) {
            return false;
        }
        const int rc = sqlite3_step(m_stmt);
        // Running out of rows is recorded as SQLITE_OK, which lets ErrorOr tell "nothing found"
        // from a real failure.
        m_rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        return rc == SQLITE_ROW;
    }
    // Runs a statement that answers no rows.
    DWORD Run() {
        Step();
        return Error();
    }

    int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    std::u16string Text(int column) const {
        const void* text = sqlite3_column_text16(m_stmt, column);
        // Asked after the text call, because that call may convert the value and change its size.
        // Taking the length from here also keeps embedded null units, which a search for the
        // terminator would cut off.
        const int bytes = sqlite3_column_bytes16(m_stmt, column);
        if (text == nullptr || bytes <= 0) {
            return {};
        }
        return std::u16string(static_cast<const char16_t*>(text), size_t(bytes) / 2);
    }
    size_t BlobSize(int column) const { return size_t(sqlite3_column_bytes(m_stmt, column)); }
    std::vector<BYTE> Blob(int column) const {
        const void* blob = sqlite3_column_blob(m_stmt, column);
        const int bytes = sqlite3_column_bytes(m_stmt, column);
        // SQLite returns a null pointer for a zero-length blob, so an empty value comes back as an
        // empty vector and is not an error.
        if (blob == nullptr || bytes <= 0) {
            return {};
        }
        const auto* begin = static_cast<const BYTE*>(blob);
        return std::vector<BYTE>(begin, begin + bytes);
    }

private:
    void Keep(int rc) {
        // The first failure is kept; a later successful bind must not hide it.
        if (m_rc == SQLITE_OK) {
            m_rc = rc;
        }
    }

    CStore& m_store;
    std::string m_sql;
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
};

// A transaction that rolls back unless committed. Writers begin IMMEDIATE so
// that they wait (busy timeout) for the write lock up front instead of failing
// when a read lock cannot be upgraded.
class CStore::CTransaction {
public:
    CTransaction(CStore& store, bool write) : m_store(store) {
        m_error = CStatement(store, write ? "BEGIN IMMEDIATE" : "BEGIN").Run();
        // Stays false when BEGIN failed, so the destructor does not roll back a transaction that
        // was not started.
        m_open = m_error == ERROR_SUCCESS;
    }
    ~CTransaction() {
        if (m_open) {
            CStatement(m_store, "ROLLBACK").Run();
        }
    }
    CTransaction(const CTransaction&) = delete;
    CTransaction& operator=(const CTransaction&) = delete;

    DWORD Error() const { return m_error; }
    DWORD Commit() {
        m_error = CStatement(m_store, "COMMIT").Run();
        // After a failed COMMIT the transaction may still be open, so m_open stays set and the
        // destructor rolls it back.
        if (m_error == ERROR_SUCCESS) {
            m_open = false;
        }
        return m_error;
    }

private:
    CStore& m_store;
    DWORD m_error;
    bool m_open;
};

DWORD SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* names) {
    names->clear();
    while (!path.empty() && path.front() == u'\\') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    while (!path.empty()) {
        const size_t end = path.find(u'\\');
        const std::u16string_view name = path.substr(0, end);
        if (name.empty() || name.size() > kMaxKeyNameUnits) {
            names->clear();
            return ERROR_INVALID_PARAMETER;
        }
        names->push_back(name);
        if (end == std::u16string_view::npos) {
            break;
        }
        path.remove_prefix(end + 1);
    }
    return ERROR_SUCCESS;
}

// The kernel makes a new id at each boot, so comparing it with a key's stored stamp shows whether
// the key was created since the last restart. The result is empty if the file cannot be opened,
// which Open turns into an error.
std::string CurrentBootId() {
    FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re");
    if (file == nullptr) {
        return {};
    }
    char text[64] = {};
    const size_t read = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    std::string id(text, read);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
    return id;
}

CStore::CStore(sqlite3* db, std::string filePath, std::string bootId)
    : m_db(db), m_filePath(std::move(filePath)), m_bootId(std::move(bootId)) {}

CStore::~CStore() {
    // The pooled statements belong to the connection and have to be finalized first;
    // sqlite3_close_v2 would otherwise put off the real close while one of them remains.
    for (const auto& [sql, statement] : m_prepared) {
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(m_db);
}

// Fills store only after Prepare has succeeded; on failure it is left empty.
DWORD CStore::Open(const std::string& filePath, const StoreOptions& options,
                   std::unique_ptr<CStore>* store) {
    store->reset();
    std::string bootId = options.bootId.empty() ? CurrentBootId() : options.bootId;
    if (bootId.empty()) {
        // Without a boot id "since reboot" cannot hold.
        return ERROR_NOT_SUPPORTED;
    }
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(filePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        const DWORD error = rc == SQLITE_CANTOPEN ? ERROR_PATH_NOT_FOUND : StoreError(rc);
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing a null one does nothing.
        sqlite3_close_v2(db);
        return error;
    }
    // The store owns the connection from here on, so the early return below closes it through the
    // destructor.
    std::unique_ptr<CStore> opened(new CStore(db, filePath, std::move(bootId)));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busyTimeoutMs);
    const DWORD error = opened->Prepare();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *store = std::move(opened);
    return ERROR_SUCCESS;
}

DWORD CStore::Prepare() {
    // WAL with NORMAL sync, as the registry flushes lazily: a process that
    // dies loses no committed write; a power cut may lose the last moments'
    // writes but never damages the file. (FULL costs a disk flush per write,
    // and counters are written often.)
    int rc = sqlite3_exec(m_db,
                          "PRAGMA encoding = 'UTF-16le';"
                          "PRAGMA journal_mode = WAL;"
                          "PRAGMA synchronous = NORMAL;",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return StoreError(rc);
    }
    {
        // Setting the encoding has no effect on a database that already exists, so it is read back
        // here. A file in another encoding is refused, as its names would be translated on the way
        // in and out.
        CStatement encoding(*this, "PRAGMA encoding");
        if (!encoding.Step()) {
            return encoding.ErrorOr(ERROR_BADDB);
        }
        const std::u16string name = encoding.Text(0);
        if (name != u"UTF-16le") {
            return ERROR_BADDB;
        }
    }
    CTransaction transaction(*this, true);
    if (transaction.Error()) {
        return transaction.Error();
    }
    CStatement version(*this, "PRAGMA user_version");
    if (!version.Step()) {
        return version.ErrorOr(ERROR_BADDB);
    }
    const int64_t found = version.Int(0);
    // A file written under a later schema is refused before anything in it is changed. A new file
    // reports 0 and goes on.
    if (found > kSchemaVersion) {
        return ERROR_BADDB;
    }
    // Runs at each open, since its statements do nothing where the tables, indexes and root row
    // are already there. The root has id 1 and parent 0, and no other key is created without a
    // real parent.
    rc = sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return StoreError(rc);
    }
    // The version lives in the database file and is part of this transaction, so it is not left
    // behind without the tables. The literal has to change together with kSchemaVersion.
    if (found != kSchemaVersion) {
        rc = sqlite3_exec(m_db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            return StoreError(rc);
        }
    }
    if (const DWORD error = Purge()) {
        return error;
    }
    return transaction.Commit();
}

DWORD CStore::Purge() {
    // A volatile key's descendants are volatile too and were created in the
    // same boot, so dropping every stale stamp drops whole subtrees.
    CStatement values(*this,
                      "DELETE FROM vals WHERE key IN"
                      " (SELECT id FROM keys WHERE boot IS NOT NULL AND boot <> ?1)");
    if (const DWORD error = values.Bind(1, m_bootId).Run()) {
        return error;
    }
    CStatement keys(*this, "DELETE FROM keys WHERE boot IS NOT NULL AND boot <> ?1");
    return keys.Bind(1, m_bootId).Run();
}

// AUTOINCREMENT does not hand out an id again, so an id held after its key was deleted finds no
// row here and cannot land on a newer key.
DWORD CStore::CheckKey(KeyId key) {
    CStatement select(*this, "SELECT 1 FROM keys WHERE id = ?1");
    if (select.Bind(1, key).Step()) {
        return ERROR_SUCCESS;
    }
    return select.ErrorOr(ERROR_KEY_DELETED);
}

// The unique index on (parent, fold) allows at most one match. The output is written only when a
// row is found, which lets Resolve pass the same variable as parent and result.
DWORD CStore::FindChild(KeyId parent, std::u16string_view name, KeyId* child) {
    CStatement select(*this, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    if (select.Bind(1, parent).Bind(2, Fold(name)).Step()) {
        *child = select.Int(0);
        return ERROR_SUCCESS;
    }
    return select.ErrorOr(ERROR_FILE_NOT_FOUND);
}

// Walks one name at a time from base and sets key only when the whole path exists. With an empty
// subKey the loop does nothing and base is returned, which is why base is checked separately.
DWORD CStore::Resolve(KeyId base, std::u16string_view subKey, KeyId* key) {
    std::vector<std::u16string_view> names;
    if (const DWORD error = SplitKeyPath(subKey, &names)) {
        return error;
    }
    if (const DWORD error = CheckKey(base)) {
        return error;
    }
    KeyId current = base;
    for (const auto& name : names) {
        if (const DWORD error = FindChild(current, name, &current)) {
            return error;
        }
    }
    *key = current;
    return ERROR_SUCCESS;
}

DWORD CStore::Touch(KeyId key) {
    CStatement update(*this, "UPDATE keys SET written = ?2 WHERE id = ?1");
    return update.Bind(1, key).Bind(2, int64_t(FileTimeNow())).Run();
}

// Runs body as one transaction under m_lock, which is needed because all threads share one
// connection and so one transaction. An error from body skips the commit, and the destructor
// undoes what was written. A body must not call another method that uses Transact, since SQLite
// refuses BEGIN inside an open transaction.
template <class Body>
DWORD CStore::Transact(bool write, Body body) {
    std::lock_guard lock(m_lock);
    // Declared after the lock so that it is destroyed first: a rollback finishes before another
    // thread can use the connection.
    CTransaction transaction(*this, write);
    if (transaction.Error()) {
        return transaction.Error();
    }
    if (const DWORD error = body()) {
        return error;
    }
    // A reader has nothing to commit and ends by rollback. Its transaction still matters, as it
    // makes several SELECTs see the same state of the file.
    return write ? transaction.Commit() : ERROR_SUCCESS;
}

DWORD CStore::OpenKey(KeyId base, std::u16string_view subKey, KeyId* key) {
    return Transact(false, [&] { return Resolve(base, subKey, key); });
}

// Walks the path like Resolve but inserts each missing name. With A present, creating A\B\C
// inserts B and C, both with the requested volatility, and created reports only on C. An error at
// C takes B away again with the rollback. An existing key is returned as it is, even if its
// volatility differs from isVolatile.
DWORD CStore::CreateKey(KeyId base, std::u16string_view subKey, bool isVolatile, KeyId* key,
                        bool* created) {
    std::vector<std::u16string_view> names;
    if (const DWORD error = SplitKeyPath(subKey, &names)) {
        return error;
    }
    KeyId current = base;
    bool createdLast = false;
    const DWORD error = Transact(true, [&]() -> DWORD {
        // Starts from the base's stored depth, because the names in subKey count only from there.
        CStatement select(*this, "SELECT depth, boot IS NOT NULL FROM keys WHERE id = ?1");
        if (!select.Bind(1, base).Step()) {
            return select.ErrorOr(ERROR_KEY_DELETED);
        }
        int64_t depth = select.Int(0);
        bool parentVolatile = select.Int(1) != 0;
        for (const auto& name : names) {
            CStatement child(
                *this, "SELECT id, boot IS NOT NULL FROM keys WHERE parent = ?1 AND fold = ?2");
            ++depth;
            if (child.Bind(1, current).Bind(2, Fold(name)).Step()) {
                current = child.Int(0);
                parentVolatile = child.Int(1) != 0;
                createdLast = false;
                continue;
            }
            // Step also returns false on failure; only a clean "no row" may lead to an insert.
            if (child.Error()) {
                return child.Error();
            }
            // Purge would delete the volatile parent after a reboot and leave a lasting child
            // behind with no parent row.
            if (parentVolatile && !isVolatile) {
                return ERROR_CHILD_MUST_BE_VOLATILE;
            }
            // Checked only when a key is about to be inserted. The limit also bounds the recursive
            // delete and the walk in KeyPath.
            if (depth > int64_t(kMaxKeyDepth)) {
                return ERROR_INVALID_PARAMETER;
            }
            CStatement insert(*this,
                              "INSERT INTO keys(parent, name, fold, depth, boot, written)"
                              " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
            insert.Bind(1, current).Bind(2, name).Bind(3, Fold(name)).Bind(4, depth);
            // Left unbound for a lasting key, which SQLite stores as NULL, the mark that Purge
            // passes over.
            if (isVolatile) {
                insert.Bind(5, m_bootId);
            }
            if (const DWORD failed = insert.Bind(6, int64_t(FileTimeNow())).Run()) {
                return failed;
            }
            // Gaining a subkey counts as a change to the parent. The UPDATE does not alter the
            // last insert rowid, so reading it afterwards still gives the new key's id.
            if (const DWORD failed = Touch(current)) {
                return failed;
            }
            current = sqlite3_last_insert_rowid(m_db);
            parentVolatile = isVolatile;
            createdLast = true;
        }
        return ERROR_SUCCESS;
    });
    // The outputs are set only after the commit, so the caller does not receive the id of a key
    // that was rolled back.
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *key = current;
    if (created != nullptr) {
        *created = createdLast;
    }
    return ERROR_SUCCESS;
}

// The query must take the key as ?1 and answer one row holding 0 or 1. SELECT EXISTS does so even
// when nothing matches, so a missing row is treated as a damaged database.
DWORD CStore::Exists(const char* sql, KeyId key, bool* exists) {
    CStatement select(*this, sql);
    if (!select.Bind(1, key).Step()) {
        return select.ErrorOr(ERROR_BADDB);
    }
    *exists = select.Int(0) != 0;
    return ERROR_SUCCESS;
}

// Contents empties the key and keeps it, while the other modes remove it too. KeyWithoutSubKeys
// accepts a key that has values and deletes them with it; EmptyKey refuses both values and
// subkeys. The checks and the deletion share one write transaction, so no subkey can appear
// between them.
DWORD CStore::DeleteKey(KeyId base, std::u16string_view subKey, DeleteMode mode) {
    return Transact(true, [&]() -> DWORD {
        KeyId target = 0;
        if (const DWORD error = Resolve(base, subKey, &target)) {
            return error;
        }
        const bool removesKey = mode != DeleteMode::Contents;
        // The other keys hang below the root row, and KeyPath ends its walk there, so the root can
        // be emptied but not removed.
        if (target == kRootKey && removesKey) {
            return ERROR_ACCESS_DENIED;
        }
        bool hasSubKeys = false;
        bool hasValues = false;
        if (const DWORD error = Exists("SELECT EXISTS(SELECT 1 FROM keys WHERE parent = ?1)",
                                       target, &hasSubKeys)) {
            return error;
        }
        if (const DWORD error =
                Exists("SELECT EXISTS(SELECT 1 FROM vals WHERE key = ?1)", target, &hasValues)) {
            return error;
        }
        if (mode == DeleteMode::KeyWithoutSubKeys && hasSubKeys) {
            return ERROR_ACCESS_DENIED;
        }
        if (mode == DeleteMode::EmptyKey && (hasSubKeys || hasValues)) {
            return ERROR_KEY_HAS_CHILDREN;
        }
        // Read now because the target's row, and its link to the parent, may be gone by the time
        // Touch needs it.
        CStatement parentOf(*this, "SELECT parent FROM keys WHERE id = ?1");
        if (!parentOf.Bind(1, target).Step()) {
            return parentOf.ErrorOr(ERROR_BADDB);
        }
        const KeyId parent = parentOf.Int(0);

        // The subtree (depth is bounded, so the recursion is too); Contents
        // keeps the key itself but not its values.
        constexpr const char* kDeleteValues =
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
            " SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
            " DELETE FROM vals WHERE key IN (SELECT id FROM sub)";
        // ?2 decides about the target itself. For target 5 with children 8 and 9, sub is {5, 8,
        // 9}: with ?2 = 0 only 8 and 9 are deleted, with ?2 = 1 all three.
        constexpr const char* kDeleteKeys =
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
            " SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
            " DELETE FROM keys WHERE id IN (SELECT id FROM sub WHERE id <> ?1 OR ?2)";
        // Must run before the keys are deleted, as the recursion finds the subtree through their
        // parent links.
        CStatement values(*this, kDeleteValues);
        if (const DWORD error = values.Bind(1, target).Run()) {
            return error;
        }
        CStatement keys(*this, kDeleteKeys);
        if (const DWORD error = keys.Bind(1, target).Bind(2, int64_t(removesKey)).Run()) {
            return error;
        }
        return Touch(removesKey ? parent : target);
    });
}

// Shared by lookup by id and by position: sql takes the key as ?1 and the selector as ?2, and must
// return name, type and data in that order. The absent code is returned when no row matches.
DWORD CStore::ReadValue(const char* sql, KeyId key, int64_t selector, DWORD absent, Value* value) {
    if (const DWORD error = CheckKey(key)) {
        return error;
    }
    CStatement select(*this, sql);
    if (!select.Bind(1, key).Bind(2, selector).Step()) {
        return select.ErrorOr(absent);
    }
    // The file is shared with other processes: bounds hold on the way out too.
    std::u16string name = select.Text(0);
    // The size is tested before Blob copies the data, and value is not touched until both limits
    // hold.
    if (select.BlobSize(2) > kMaxValueSizeBytes || name.size() > kMaxValueNameUnits) {
        return ERROR_BADDB;
    }
    value->name = std::move(name);
    value->type = DWORD(select.Int(1));
    value->data = select.Blob(2);
    return ERROR_SUCCESS;
}

DWORD CStore::QueryValue(KeyId key, std::u16string_view name, Value* value) {
    return Transact(false, [&]() -> DWORD {
        // Without this check a deleted key would be reported as a missing value, since the lookup
        // below finds no row in either case.
        if (const DWORD error = CheckKey(key)) {
            return error;
        }
        CStatement select(*this, "SELECT id FROM vals WHERE key = ?1 AND fold = ?2");
        if (!select.Bind(1, key).Bind(2, Fold(name)).Step()) {
            return select.ErrorOr(ERROR_FILE_NOT_FOUND);
        }
        return ReadValue("SELECT name, type, data FROM vals WHERE key = ?1 AND id = ?2", key,
                         select.Int(0), ERROR_FILE_NOT_FOUND, value);
    });
}

DWORD CStore::SetValue(KeyId key, std::u16string_view name, DWORD type,
                       std::span<const BYTE> data) {
    // Tested before Transact, so oversized input is turned away without waiting for the write
    // lock.
    if (name.size() > kMaxValueNameUnits || data.size() > kMaxValueSizeBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    return Transact(true, [&]() -> DWORD {
        if (const DWORD error = CheckKey(key)) {
            return error;
        }
        // A value written again keeps its name as first written and its place.
        CStatement upsert(*this,
                          "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                          " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type,"
                          " data = excluded.data");
        upsert.Bind(1, key).Bind(2, name).Bind(3, Fold(name)).Bind(4, int64_t(type)).Bind(5, data);
        if (const DWORD error = upsert.Run()) {
            return error;
        }
        return Touch(key);
    });
}

DWORD CStore::DeleteValue(KeyId key, std::u16string_view name) {
    return Transact(true, [&]() -> DWORD {
        if (const DWORD error = CheckKey(key)) {
            return error;
        }
        CStatement remove(*this, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        if (const DWORD error = remove.Bind(1, key).Bind(2, Fold(name)).Run()) {
            return error;
        }
        // Counts the rows of the DELETE just run, so it has to be read before Touch issues its
        // UPDATE. When nothing matched, the key's write time stays as it was.
        if (sqlite3_changes(m_db) == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        return Touch(key);
    });
}

// The index is a position in fold order at the time of the call, not a lasting handle. With keys
// a, b and c, deleting a moves b to index 0, so a caller that goes on with index 1 gets c and
// misses b.
DWORD CStore::EnumKey(KeyId key, DWORD index, std::u16string* name, uint64_t* lastWriteTime) {
    return Transact(false, [&]() -> DWORD {
        if (const DWORD error = CheckKey(key)) {
            return error;
        }
        CStatement select(*this,
                          "SELECT name, written FROM keys WHERE parent = ?1"
                          " ORDER BY fold LIMIT 1 OFFSET ?2");
        if (!select.Bind(1, key).Bind(2, int64_t(index)).Step()) {
            return select.ErrorOr(ERROR_NO_MORE_ITEMS);
        }
        std::u16string found = select.Text(0);
        // CreateKey cannot store an empty or overlong name because SplitKeyPath rejects both, so
        // such a row means the file is damaged.
        if (found.empty() || found.size() > kMaxKeyNameUnits) {
            return ERROR_BADDB;
        }
        *name = std::move(found);
        if (lastWriteTime != nullptr) {
            *lastWriteTime = uint64_t(select.Int(1));
        }
        return ERROR_SUCCESS;
    });
}

// Ordering by id gives the order in which values were first written, and SetValue's upsert keeps
// the id when it overwrites one. As in EnumKey, deletions shift later positions.
DWORD CStore::EnumValue(KeyId key, DWORD index, Value* value) {
    return Transact(false, [&] {
        return ReadValue(
            "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2", key,
            int64_t(index), ERROR_NO_MORE_ITEMS, value);
    });
}

DWORD CStore::QueryInfo(KeyId key, KeyInfo* info) {
    return Transact(false, [&]() -> DWORD {
        CStatement self(*this, "SELECT written, boot IS NOT NULL FROM keys WHERE id = ?1");
        if (!self.Bind(1, key).Step()) {
            return self.ErrorOr(ERROR_KEY_DELETED);
        }
        KeyInfo result;
        result.lastWriteTime = uint64_t(self.Int(0));
        result.isVolatile = self.Int(1) != 0;
        // Takes name lengths from fold because length() on text counts characters, and a surrogate
        // pair would count once instead of as two units. "Abc" has a 6-byte fold, giving 3. Over
        // no rows max() is NULL, which coalesce turns into 0.
        CStatement keys(*this,
                        "SELECT count(*), coalesce(max(length(fold)), 0) / 2 FROM keys"
                        " WHERE parent = ?1");
        if (!keys.Bind(1, key).Step()) {
            return keys.ErrorOr(ERROR_BADDB);
        }
        result.subKeyCount = DWORD(keys.Int(0));
        result.maxSubKeyNameUnits = DWORD(keys.Int(1));
        CStatement values(*this,
                          "SELECT count(*), coalesce(max(length(fold)), 0) / 2,"
                          " coalesce(max(length(data)), 0) FROM vals WHERE key = ?1");
        if (!values.Bind(1, key).Step()) {
            return values.ErrorOr(ERROR_BADDB);
        }
        result.valueCount = DWORD(values.Int(0));
        result.maxValueNameUnits = DWORD(values.Int(1));
        result.maxValueSizeBytes = DWORD(values.Int(2));
        *info = result;
        return ERROR_SUCCESS;
    });
}

// Climbs the parent links to the root, then joins the collected names in reverse: for C below B
// below A it gathers C, B, A and writes A\B\C. The root itself gives an empty path.
DWORD CStore::KeyPath(KeyId key, std::u16string* path) {
    return Transact(false, [&]() -> DWORD {
        std::vector<std::u16string> names;
        KeyId current = key;
        // Bounded walk: a damaged file cannot make it loop.
        while (current != kRootKey) {
            if (names.size() > kMaxKeyDepth) {
                return ERROR_BADDB;
            }
            CStatement select(*this, "SELECT parent, name FROM keys WHERE id = ?1");
            if (!select.Bind(1, current).Step()) {
                // A missing first row means the caller's key was deleted; a missing row further up
                // is a broken parent link in the file.
                return select.ErrorOr(current == key ? ERROR_KEY_DELETED : ERROR_BADDB);
            }
            names.push_back(select.Text(1));
            current = select.Int(0);
        }
        path->clear();
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!path->empty()) {
                path->push_back(u'\\');
            }
            path->append(*it);
        }
        return ERROR_SUCCESS;
    });
}

// Keeps the root row, id 1, so the store stays usable without running Prepare again. Both deletes
// are in one transaction, so a failure in the second also restores the values.
DWORD CStore::Clear() {
    return Transact(true, [&] {
        return StoreError(sqlite3_exec(m_db, "DELETE FROM vals; DELETE FROM keys WHERE id <> 1;",
                                       nullptr, nullptr, nullptr));
    });
}

}  // namespace vxstore
