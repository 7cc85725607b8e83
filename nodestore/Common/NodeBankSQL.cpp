/*
 * Wraps one SQLite connection and turns its result codes into HRESULTs, keeping the last engine
 * message beside them. SQL text becomes a statement, either taken from a cache or prepared for a
 * single query, and a cursor then steps through its rows. Statements, cursors and transactions
 * hold a plain pointer to the connection, so they must be destroyed before it. A keyed file is
 * opened first, then given its key, then checked, because opening alone does not prove that the
 * pages can be read. Rekeying and backup build a complete file beside the target and rename it
 * into place.
 */
#include "nodestore/Common/NodeBankSQL.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "sqlstore/CodecVfs.h"
#include "sqlstore/VorPageCodec.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankSQL");
    return source;
}

// Counts idle statements only: one in use has left the cache, so more than 64 may exist at once. A
// statement returned when 64 are idle is finalized.
constexpr size_t kMaxCachedStatements = 64;

std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text).value_or(std::string());
}

// The key the codec takes for the page cipher: its prefix and every byte.
std::string CodecKey(const std::vector<uint8_t>& key) {
    // The key is appended by pointer and length, so a zero byte within it does not cut it short;
    // callers pass the size on for the same reason.
    std::string out(VorPageCodec::kGcmKeyPrefix);
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
    return out;
}

bool SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A rename is recorded in the folder, not in the file, so the folder needs its own fsync for the
// new name to survive a crash. A bare name such as "nodes.db" has an empty parent path and syncs
// the current folder.
bool SyncFolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The reserve byte of the file's header: the room its pages have for a
// cipher; -1 when the file holds no database header yet.
int StoredReserve(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    uint8_t header[28];
    const ssize_t got = ::pread(fd, header, sizeof(header), 0);
    ::close(fd);
    // Fewer than 28 bytes, as in a file just created and still empty, counts as no header. The
    // byte is read straight from the file, past SQLite and the codec.
    return got == ssize_t(sizeof(header)) ? header[20] : -1;
}

}  // namespace

// Switches on the primary code in the low byte, so extended codes need no cases of their own:
// SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT. The I/O case alone
// looks at the whole code again.
HRESULT HResultFromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return S_OK;
        case SQLITE_NOTADB:
            return NB_E_UNREADABLE;
        case SQLITE_NOMEM:
            return E_OUTOFMEMORY;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return HRESULT_FROM_WIN32(ERROR_BUSY);
        case SQLITE_CANTOPEN:
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case SQLITE_FULL:
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return E_ACCESSDENIED;
        case SQLITE_CORRUPT:
            return HRESULT_FROM_WIN32(ERROR_BADDB);
        case SQLITE_IOERR:
            // A page that fails its check is damage; any other I/O error
            // says nothing of the file's contents.
            return rc == SQLITE_IOERR_DATA ? HRESULT_FROM_WIN32(ERROR_BADDB)
                                           : HRESULT_FROM_WIN32(kErrorIoDevice);
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return E_INVALIDARG;
        case SQLITE_CONSTRAINT:
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        default:
            return E_FAIL;
    }
}

// Damage (ERROR_BADDB) and a key that does not fit (NB_E_UNREADABLE) are left out on purpose:
// those do speak of the file's contents.
bool IsPassingFileFault(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(kErrorIoDevice) || hr == HRESULT_FROM_WIN32(kErrorWriteFault) ||
           hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) || hr == HRESULT_FROM_WIN32(ERROR_BUSY);
}

// ---- cursor ----

CNodeBankCursor::CNodeBankCursor(CNodeBankSQL* connection, sqlite3_stmt* statement, bool owned)
    : m_connection(connection),
      m_guard(connection->m_lock),
      m_statement(statement),
      m_owned(owned) {}

// The body runs before m_guard is released, so the statement is finalized or reset under the
// connection's lock. A statement that is not owned goes back to its CNodeBankStatement ready to
// run again.
CNodeBankCursor::~CNodeBankCursor() {
    if (m_owned) {
        sqlite3_finalize(m_statement);
    } else {
        sqlite3_reset(m_statement);
    }
}

// Reaching the end answers S_OK just as a row does, so callers must test IsEOF before reading
// columns; S_FALSE comes only from a call made after the end. The m_eof test also matters because
// stepping a finished statement again would make SQLite run the query from the start.
HRESULT CNodeBankCursor::Next() {
    if (m_eof) {
        return S_FALSE;
    }
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) {
        return S_OK;
    }
    m_eof = true;
    return rc == SQLITE_DONE ? S_OK : m_connection->Fail(rc);
}

// The default stands for a cursor past its end, a column out of range and an SQL NULL. SQLite
// keeps only the low 32 bits of a larger number, so 4294967297 reads as 1; use GetInt64 where
// values may be that large.
int32_t CNodeBankCursor::GetInt(int column, int32_t defaultValue) const {
    if (m_eof || column < 0 || column >= sqlite3_column_count(m_statement) ||
        sqlite3_column_type(m_statement, column) == SQLITE_NULL) {
        return defaultValue;
    }
    return sqlite3_column_int(m_statement, column);
}

int64_t CNodeBankCursor::GetInt64(int column, int64_t defaultValue) const {
    if (m_eof || column < 0 || column >= sqlite3_column_count(m_statement) ||
        sqlite3_column_type(m_statement, column) == SQLITE_NULL) {
        return defaultValue;
    }
    return sqlite3_column_int64(m_statement, column);
}

std::u16string CNodeBankCursor::GetText(int column, std::u16string_view defaultValue) const {
    if (m_eof || column < 0 || column >= sqlite3_column_count(m_statement) ||
        sqlite3_column_type(m_statement, column) == SQLITE_NULL) {
        return std::u16string(defaultValue);
    }
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(m_statement, column));
    // The size is asked after the text, since fetching the text may convert the value and change
    // its length. It is in bytes: "abc" gives 6, hence 3 characters.
    const int bytes = sqlite3_column_bytes16(m_statement, column);
    return text ? std::u16string(text, size_t(bytes) / 2) : std::u16string(defaultValue);
}

// The pointer belongs to SQLite and holds only until the cursor moves or is destroyed, so copy the
// bytes to keep them. NULL and an empty blob both come back as a null pointer with length 0.
const uint8_t* CNodeBankCursor::GetBlob(int column, int* length) const {
    *length = 0;
    if (m_eof || column < 0 || column >= sqlite3_column_count(m_statement)) {
        return nullptr;
    }
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
    *length = sqlite3_column_bytes(m_statement, column);
    return bytes;
}

// The match is exact, including case, and the first of several equal names wins. It reads no row,
// so it also works on an empty result.
int CNodeBankCursor::FieldIndex(std::u16string_view name) const {
    const int count = sqlite3_column_count(m_statement);
    for (int i = 0; i < count; ++i) {
        const auto* columnName =
            static_cast<const char16_t*>(sqlite3_column_name16(m_statement, i));
        if (columnName && name == columnName) {
            return i;
        }
    }
    return -1;
}

// ---- statement ----

CNodeBankStatement::CNodeBankStatement(CNodeBankSQL* connection, std::u16string sql,
                                       sqlite3_stmt* statement)
    : m_connection(connection), m_sql(std::move(sql)), m_statement(statement) {}

// The sqlite3_stmt goes back to the connection instead of being finalized here, so a cursor from
// ExecuteQuery must already be gone: it would reset a handle that may by then serve someone else.
CNodeBankStatement::~CNodeBankStatement() {
    std::lock_guard guard(m_connection->m_lock);
    m_connection->ReturnToCache(m_sql, m_statement);
}

// Rows the statement yields are stepped over and dropped. The reset keeps the bindings, so the
// statement can be run again after changing only some values.
HRESULT CNodeBankStatement::ExecuteNonQuery(int32_t* changedRows) {
    std::lock_guard guard(m_connection->m_lock);
    int rc = sqlite3_step(m_statement);
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(m_statement);
    }
    sqlite3_reset(m_statement);
    if (rc != SQLITE_DONE) {
        return m_connection->Fail(rc);
    }
    // SQLite counts the rows of the latest INSERT, UPDATE or DELETE on the connection; any other
    // kind of statement leaves the earlier count standing.
    if (changedRows) {
        *changedRows = sqlite3_changes(m_connection->m_db);
    }
    return S_OK;
}

HRESULT CNodeBankStatement::ExecuteQuery(std::unique_ptr<CNodeBankCursor>* out) {
    if (!out) {
        return E_POINTER;
    }
    // The cursor borrows the statement and is already on the first row when handed out; a query
    // without rows succeeds with the cursor at its end. If the first step fails, the cursor's
    // destructor resets the statement and gives up the lock.
    std::unique_ptr<CNodeBankCursor> cursor(new CNodeBankCursor(m_connection, m_statement, false));
    HRESULT hr = cursor->Next();
    if (FAILED(hr)) {
        return hr;
    }
    *out = std::move(cursor);
    return S_OK;
}

// A null pointer binds an empty blob, not SQL NULL; BindNull is for that. SQLITE_TRANSIENT makes
// SQLite copy the bytes, so the caller's buffer may go at once. SQLite refuses to bind while a
// cursor still has the statement running, which comes back as E_INVALIDARG.
HRESULT CNodeBankStatement::BindBlob(int index, const void* bytes, uint32_t length) {
    const int rc = bytes
                       ? sqlite3_bind_blob(m_statement, index, bytes, int(length), SQLITE_TRANSIENT)
                       : sqlite3_bind_zeroblob(m_statement, index, 0);
    return rc == SQLITE_OK ? S_OK : m_connection->Fail(rc);
}

HRESULT CNodeBankStatement::BindInt64(int index, int64_t value) {
    const int rc = sqlite3_bind_int64(m_statement, index, value);
    return rc == SQLITE_OK ? S_OK : m_connection->Fail(rc);
}

HRESULT CNodeBankStatement::BindInt(int index, int32_t value) {
    const int rc = sqlite3_bind_int(m_statement, index, value);
    return rc == SQLITE_OK ? S_OK : m_connection->Fail(rc);
}

HRESULT CNodeBankStatement::BindText(int index, std::u16string_view text) {
    // The length is in bytes, two for each UTF-16 unit: "abc" passes 6.
    const int rc = sqlite3_bind_text16(m_statement, index, text.data(), int(text.size() * 2),
                                       SQLITE_TRANSIENT);
    return rc == SQLITE_OK ? S_OK : m_connection->Fail(rc);
}

HRESULT CNodeBankStatement::BindNull(int index) {
    const int rc = sqlite3_bind_null(m_statement, index);
    return rc == SQLITE_OK ? S_OK : m_connection->Fail(rc);
}

// The value belongs to the connection, not to this statement: a later insert through any other
// statement replaces it. Hold a transaction across the insert and this call when other threads
// write too.
int64_t CNodeBankStatement::LastInsertRowId() const {
    std::lock_guard guard(m_connection->m_lock);
    return sqlite3_last_insert_rowid(m_connection->m_db);
}

// ---- transaction ----

CNodeBankTransaction::CNodeBankTransaction(CNodeBankSQL* connection, int depth)
    : m_connection(connection), m_guard(connection->m_lock), m_depth(depth) {}

// Rolls back here, while m_guard still holds the lock, so no other thread can run a statement
// between the failure and the rollback.
CNodeBankTransaction::~CNodeBankTransaction() {
    if (!m_done) {
        HRESULT ignored = S_OK;
        m_connection->EndTransaction(m_depth, false, &ignored);
    }
}

HRESULT CNodeBankTransaction::Commit() {
    if (m_done) {
        return E_UNEXPECTED;
    }
    HRESULT hr = S_OK;
    m_connection->EndTransaction(m_depth, true, &hr);
    // After a failed commit m_done stays false, so the destructor still rolls the work back; the
    // caller may also try Commit again.
    if (SUCCEEDED(hr)) {
        m_done = true;
    }
    return hr;
}

// ---- connection ----

CNodeBankSQL::CNodeBankSQL() = default;

CNodeBankSQL::~CNodeBankSQL() {
    std::lock_guard guard(m_lock);
    CloseLocked();
}

// Must be called before the handle is closed or used again, as SQLite keeps only the message of
// its latest call. Without a handle the previous message stays.
HRESULT CNodeBankSQL::Fail(int rc) {
    if (m_db) {
        const auto* message = static_cast<const char16_t*>(sqlite3_errmsg16(m_db));
        m_lastError = message ? message : u"";
    }
    return HResultFromSqlite(rc);
}

// Drops any earlier key, so a keyed file needs SetKey before its first read. A connection already
// open is refused, not replaced.
HRESULT CNodeBankSQL::Open(std::u16string_view path, uint32_t flags) {
    if (flags != kOpenReadWrite && flags != kOpenReadWriteCreate) {
        return E_INVALIDARG;
    }
    auto narrow = Utf16ToUtf8(path);
    if (!narrow || narrow->empty()) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    if (m_db) {
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    m_key.clear();
    return OpenLocked(*narrow, flags);
}

HRESULT CNodeBankSQL::OpenLocked(const std::string& path, uint32_t flags) {
    const char* vfs = VorPageCodec::RegisterCodecVfs();
    if (!vfs) {
        return E_FAIL;
    }
    // SQLite's own mutexes are left out because m_lock already serialises the calls on this
    // connection.
    int openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (flags == kOpenReadWriteCreate) {
        openFlags |= SQLITE_OPEN_CREATE;
    }
    const bool inMemory = path == ":memory:";
    int rc = sqlite3_open_v2(path.c_str(), &m_db, openFlags, inMemory ? nullptr : vfs);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails: the message is taken from it
        // first, then it is closed.
        HRESULT hr = Fail(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        return hr;
    }
    // Without extended codes a page that fails its check would arrive as plain SQLITE_IOERR, and
    // HResultFromSqlite could not tell it from a device error.
    sqlite3_extended_result_codes(m_db, 1);
    // Replaces SQLite's built-in NOCASE, which folds only ASCII letters. Indexes that use NOCASE
    // are ordered by this function, so changing how it compares would put existing ones out of
    // order.
    sqlite3_create_collation_v2(m_db, "NOCASE", SQLITE_UTF16LE, nullptr, CompareNoCaseUtf16,
                                nullptr);
    m_path = inMemory ? std::string() : path;
    // Text is stored as UTF-16; the ON DELETE clauses of the schema must never
    // cascade through deletion ghosts and triggers must not fire themselves.
    ExecLocked("PRAGMA encoding = 'UTF-16le'");
    // This setting and those below belong to the connection, not to the file, so they must be made
    // on each open, including the one at the end of Rekey. The encoding above takes effect only
    // while the database is still empty.
    ExecLocked("PRAGMA foreign_keys = OFF");
    ExecLocked("PRAGMA recursive_triggers = OFF");
    ExecLocked("PRAGMA temp_store = MEMORY");
    // Deleted rows are zeroed in the pages written anyway; a page freed whole
    // keeps its old bytes, enciphered in a keyed file, rather than being
    // journaled and written again as zeros for every delete that frees it.
    ExecLocked("PRAGMA secure_delete = FAST");
    return S_OK;
}

// Leaves m_key alone because Rekey closes and reopens with it. Cached statements are finalized
// first; sqlite3_close_v2 lets statements still in use outlive the call and frees the connection
// when the last of them is finalized.
void CNodeBankSQL::CloseLocked() {
    for (auto& [sql, statement] : m_cache) {
        sqlite3_finalize(statement);
    }
    m_cache.clear();
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    m_depth = 0;
    m_path.clear();
}

HRESULT CNodeBankSQL::Close() {
    std::lock_guard guard(m_lock);
    CloseLocked();
    // Clearing alone would only set the size to zero and leave the key's bytes in the buffer.
    std::fill(m_key.begin(), m_key.end(), uint8_t(0));
    m_key.clear();
    return S_OK;
}

bool CNodeBankSQL::IsOpen() const {
    std::lock_guard guard(m_lock);
    return m_db != nullptr;
}

HRESULT CNodeBankSQL::ApplyKeyLocked() {
    if (m_path.empty() || m_key.empty()) {
        return S_OK;  // pages of an in-memory database never reach a file
    }
    const std::string key = CodecKey(m_key);
    const int rc = VorPageCodec::Key(m_db, key.data(), int(key.size()));
    return rc == SQLITE_OK ? S_OK : Fail(rc);
}

HRESULT CNodeBankSQL::SetKey(int32_t cipher, const uint8_t* key, uint32_t length) {
    // With key bytes the cipher must be kCipherPage; without them its value is not looked at. A
    // null key with a length above zero is refused.
    if ((key && length > 0 && cipher != kCipherPage) || (!key && length > 0)) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    if (!m_db) {
        return E_UNEXPECTED;
    }
    m_key.assign(key, key + (key ? length : 0));
    return ApplyKeyLocked();
}

// The old file stays untouched under its name until the rename, and m_key changes only after the
// rename has succeeded. So when the copy cannot be made or renamed, the connection goes on with
// the old file and the old key.
HRESULT CNodeBankSQL::Rekey(int32_t cipher, const uint8_t* key, uint32_t length) {
    if (!key || length == 0 || cipher != kCipherPage) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    if (!m_db || m_path.empty()) {
        return E_UNEXPECTED;
    }
    // VACUUM cannot run inside a transaction. The lock is re-entrant, so a transaction of this
    // same thread would get this far.
    if (m_depth > 0) {
        return HRESULT_FROM_WIN32(ERROR_BUSY);
    }
    // The copy's pages get the cipher's room; VACUUM INTO takes the reserve
    // asked of the source.
    int reserve = int(VorPageCodec::kGcmReserveBytes);
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    const std::string copy = m_path + ".rekey";
    // A copy left by an interrupted run must go, since VACUUM INTO refuses a target that already
    // has content.
    std::filesystem::remove(copy);
    const std::vector<uint8_t> newKey(key, key + length);
    const std::string codecKey = CodecKey(newKey);
    // VACUUM INTO opens the copy by itself and gives no handle to key, so the key is registered
    // under the copy's path beforehand and withdrawn once the copy is written, whether or not that
    // worked.
    if (!VorPageCodec::SetFileKey(copy.c_str(), codecKey.data(), int(codecKey.size()))) {
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(m_db, "VACUUM INTO ?1", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(statement);
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
        hr = rc == SQLITE_OK ? S_OK : Fail(rc);
        sqlite3_finalize(statement);
    }
    VorPageCodec::ClearFileKey(copy.c_str());
    // Synced before the rename: otherwise a crash could leave the database's name on a file whose
    // pages never reached the disk.
    if (SUCCEEDED(hr) && !SyncFile(copy)) {
        hr = HRESULT_FROM_WIN32(kErrorWriteFault);
    }
    if (FAILED(hr)) {
        std::filesystem::remove(copy);
        return hr;
    }
    // CloseLocked clears m_path, so the path is kept here for the rename and the reopening.
    const std::string path = m_path;
    CloseLocked();
    if (std::rename(copy.c_str(), path.c_str()) != 0) {
        std::filesystem::remove(copy);
        hr = HRESULT_FROM_WIN32(kErrorWriteFault);
    } else {
        SyncFolderOf(path);
        m_key = newKey;
    }
    HRESULT reopened = OpenLocked(path, kOpenReadWrite);
    if (SUCCEEDED(reopened)) {
        reopened = ApplyKeyLocked();
    }
    // A failed rename is reported ahead of the outcome of reopening, which is attempted in both
    // cases.
    return FAILED(hr) ? hr : reopened;
}

HRESULT CNodeBankSQL::Check(std::u16string_view schema) {
    std::lock_guard guard(m_lock);
    if (!m_db) {
        return E_UNEXPECTED;
    }
    if (schema != u"main") {
        return E_INVALIDARG;
    }
    sqlite3_stmt* statement = nullptr;
    // Opening a database reads nothing yet; this count forces the first page to be read and
    // deciphered. One row is always expected, so SQLITE_ROW is the success.
    int rc = sqlite3_prepare_v2(m_db, "SELECT count(*) FROM main.sqlite_master", -1, &statement,
                                nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK) {
        // Only a first page that does not open under the key says the key
        // does not fit; a failed read or write (a journal that cannot be
        // rolled back, a full disk) is answered as what it is, so that the
        // file is never set aside for it.
        return Fail(rc);
    }
    if (!m_path.empty() && !m_key.empty()) {
        // A file written without a key opens under any key; it is not
        // readable under this one until it has been keyed.
        const int stored = StoredReserve(m_path);
        // A stored reserve of 0, for instance, leaves no room for the cipher's data, so the pages
        // cannot have been written under the key. A file without a header yet (-1) passes: it has
        // no pages to misread.
        if (stored >= 0 && uint32_t(stored) < VorPageCodec::kGcmReserveBytes) {
            m_lastError = u"database file is not keyed";
            return NB_E_UNREADABLE;
        }
    }
    return S_OK;
}

HRESULT CNodeBankSQL::ExecLocked(const char* sql) {
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : Fail(rc);
}

// Modes 0 and 1 are both accepted and act alike. BEGIN IMMEDIATE takes the write lock at once, so
// a busy database shows here and not at a later write.
HRESULT CNodeBankSQL::BeginTransaction(int32_t mode, std::unique_ptr<CNodeBankTransaction>* out) {
    if (!out || (mode != 0 && mode != 1)) {
        return E_INVALIDARG;
    }
    std::unique_ptr<CNodeBankTransaction> transaction(new CNodeBankTransaction(this, m_depth + 1));
    // The lock is held now (by the transaction).
    if (!m_db) {
        transaction->m_done = true;
        return E_UNEXPECTED;
    }
    // Computed again now that the lock is held, as the constructor's argument was evaluated before
    // it was taken. At depth 2 the statement is SAVEPOINT nb2.
    const int depth = m_depth + 1;
    HRESULT hr = depth == 1 ? ExecLocked("BEGIN IMMEDIATE")
                            : ExecLocked(("SAVEPOINT nb" + std::to_string(depth)).c_str());
    if (FAILED(hr)) {
        // Nothing was begun, so the destructor must only release the lock and not roll back an
        // enclosing transaction.
        transaction->m_done = true;
        return hr;
    }
    transaction->m_depth = depth;
    m_depth = depth;
    *out = std::move(transaction);
    return S_OK;
}

// Only the innermost transaction can end: with a savepoint open at depth 2, committing depth 1
// answers E_UNEXPECTED. A failed commit leaves m_depth as it is, so that the rollback which
// follows still matches. The rollback path does not set the result.
void CNodeBankSQL::EndTransaction(int depth, bool commit, HRESULT* result) {
    if (!m_db || depth != m_depth) {
        *result = E_UNEXPECTED;
        return;
    }
    const std::string savepoint = "nb" + std::to_string(depth);
    if (commit) {
        *result = depth == 1 ? ExecLocked("COMMIT") : ExecLocked(("RELEASE " + savepoint).c_str());
        if (SUCCEEDED(*result)) {
            --m_depth;
        }
        return;
    }
    if (depth == 1) {
        // SQLite rolls back by itself after some errors, such as a full disk; autocommit is then
        // on again and a ROLLBACK would itself fail.
        if (!sqlite3_get_autocommit(m_db)) {
            ExecLocked("ROLLBACK");
        }
    } else {
        // ROLLBACK TO undoes the work but keeps the savepoint open; RELEASE then removes it. For
        // depth 2 both name nb2 and m_depth falls to 1.
        ExecLocked(("ROLLBACK TO " + savepoint).c_str());
        ExecLocked(("RELEASE " + savepoint).c_str());
    }
    --m_depth;
}

// The statement leaves the cache while in use, so two users of the same text never share one
// handle. Both may return it later, which is why the cache is a multimap.
sqlite3_stmt* CNodeBankSQL::TakeCached(const std::u16string& sql) {
    auto it = m_cache.find(sql);
    if (it != m_cache.end()) {
        sqlite3_stmt* statement = it->second;
        m_cache.erase(it);
        return statement;
    }
    sqlite3_stmt* statement = nullptr;
    const std::string text = Narrow(sql);
    const int rc = sqlite3_prepare_v3(m_db, text.c_str(), int(text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
        Fail(rc);
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

void CNodeBankSQL::ReturnToCache(const std::u16string& sql, sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    // A reset keeps the bindings; clearing them makes the next user start from NULLs instead of
    // the previous user's values.
    sqlite3_clear_bindings(statement);
    if (!m_db || m_cache.size() >= kMaxCachedStatements) {
        sqlite3_finalize(statement);
        return;
    }
    m_cache.emplace(sql, statement);
}

HRESULT CNodeBankSQL::Prepare(std::u16string_view sql, std::unique_ptr<CNodeBankStatement>* out) {
    if (!out) {
        return E_POINTER;
    }
    std::u16string text(sql);
    std::lock_guard guard(m_lock);
    if (!m_db) {
        return E_UNEXPECTED;
    }
    sqlite3_stmt* statement = TakeCached(text);
    if (!statement) {
        return HResultFromSqlite(sqlite3_errcode(m_db));
    }
    out->reset(new CNodeBankStatement(this, std::move(text), statement));
    return S_OK;
}

// Bypasses the cache: the cursor owns its statement and finalizes it. The cursor also takes the
// lock for itself, so the connection stays held after this method returns, until the cursor is
// destroyed.
HRESULT CNodeBankSQL::Query(std::u16string_view sql, std::unique_ptr<CNodeBankCursor>* out) {
    if (!out) {
        return E_POINTER;
    }
    const std::string text = Narrow(sql);
    std::lock_guard guard(m_lock);
    if (!m_db) {
        return E_UNEXPECTED;
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(m_db, text.c_str(), int(text.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return Fail(rc);
    }
    std::unique_ptr<CNodeBankCursor> cursor(new CNodeBankCursor(this, statement, true));
    HRESULT hr = cursor->Next();
    if (FAILED(hr)) {
        return hr;
    }
    *out = std::move(cursor);
    return S_OK;
}

// Runs each statement in the text in turn and stops at the first that fails; outside a transaction
// the earlier ones stay done.
HRESULT CNodeBankSQL::Execute(std::u16string_view sql) {
    const std::string text = Narrow(sql);
    std::lock_guard guard(m_lock);
    if (!m_db) {
        return E_UNEXPECTED;
    }
    return ExecLocked(text.c_str());
}

// Gives 0 when the query has no row or its first column is NULL, so the caller cannot tell these
// from a stored 0.
HRESULT CNodeBankSQL::ExecuteScalar(std::u16string_view sql, int32_t* out) {
    if (!out) {
        return E_POINTER;
    }
    std::unique_ptr<CNodeBankCursor> cursor;
    HRESULT hr = Query(sql, &cursor);
    if (FAILED(hr)) {
        return hr;
    }
    *out = cursor->GetInt(0, 0);
    return S_OK;
}

bool CNodeBankSQL::GetObjectSQL(std::u16string_view kind, std::u16string_view name,
                                std::u16string* out) {
    std::unique_ptr<CNodeBankStatement> statement;
    if (FAILED(Prepare(u"SELECT sql FROM main.sqlite_master WHERE type = ?1 AND name = ?2",
                       &statement)) ||
        FAILED(statement->BindText(1, kind)) || FAILED(statement->BindText(2, name))) {
        return false;
    }
    // Declared after the statement and so destroyed before it: the cursor resets the handle before
    // the statement returns it to the cache.
    std::unique_ptr<CNodeBankCursor> cursor;
    if (FAILED(statement->ExecuteQuery(&cursor)) || cursor->IsEOF()) {
        return false;
    }
    *out = cursor->GetText(0);
    // SQLite stores no text for the indexes it makes itself for UNIQUE and PRIMARY KEY, so those
    // answer false as well.
    return !out->empty();
}

HRESULT CNodeBankSQL::BackupTo(const std::string& hostPath) {
    std::lock_guard guard(m_lock);
    if (!m_db || m_path.empty()) {
        return E_UNEXPECTED;
    }
    const std::string temp = hostPath + ".tmp";
    std::filesystem::remove(temp);
    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &copy,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             VorPageCodec::RegisterCodecVfs());
    // The copy is keyed before the backup writes its first page, so that its pages go out under
    // the connection's key.
    if (rc == SQLITE_OK && !m_key.empty()) {
        const std::string key = CodecKey(m_key);
        rc = VorPageCodec::Key(copy, key.data(), int(key.size()));
    }
    if (rc == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", m_db, "main");
        if (!backup) {
            rc = sqlite3_errcode(copy);
        } else {
            // -1 copies all the pages in one step. SQLITE_DONE only says that the copying ended,
            // so the result of finish then decides; an earlier error is kept.
            rc = sqlite3_backup_step(backup, -1);
            const int finished = sqlite3_backup_finish(backup);
            rc = rc == SQLITE_DONE ? finished : rc;
        }
    }
    if (rc != SQLITE_OK && copy) {
        // The backup leaves its errors on the target connection, so the message comes from the
        // copy and not through Fail, which reads m_db.
        m_lastError = static_cast<const char16_t*>(sqlite3_errmsg16(copy));
    }
    sqlite3_close_v2(copy);
    HRESULT hr = HResultFromSqlite(rc);
    if (SUCCEEDED(hr) && !SyncFile(temp)) {
        hr = HRESULT_FROM_WIN32(kErrorWriteFault);
    }
    if (SUCCEEDED(hr) && std::rename(temp.c_str(), hostPath.c_str()) != 0) {
        hr = HRESULT_FROM_WIN32(kErrorWriteFault);
    }
    if (FAILED(hr)) {
        std::filesystem::remove(temp);
        return hr;
    }
    SyncFolderOf(hostPath);
    return S_OK;
}

// Success does not clear the message, so it means something only right after a failed call. It is
// returned as a copy because another thread may replace it once the lock is released.
std::u16string CNodeBankSQL::GetLastError() const {
    std::lock_guard guard(m_lock);
    return m_lastError;
}

void CNodeBankSQL::SetDiagnostics(bool on, bool verbose) {
    TraceInfo(Source(), "diagnostics %d %d", int(on), int(verbose));
}

}  // namespace Nimbol
