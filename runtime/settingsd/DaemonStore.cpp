/*
 * Keeps the daemon's event log, the writers of secret values and the user sessions in one SQLite
 * database. Open creates the tables and adds up the size of the log; after that each method runs
 * its SQL through CStatement, which takes prepared statements from the store's cache and turns
 * SQLite results into Windows error codes. AppendEvent is the one method with a transaction of its
 * own, because it inserts, trims old events and keeps m_logBytes in step with the table.
 */
#include "runtime/settingsd/DaemonStore.h"

#include <sqlite3.h>

#include <algorithm>

namespace vxsettingsd {

namespace {

// Runs at every open, hence IF NOT EXISTS. AUTOINCREMENT keeps the numbers of deleted events from
// being handed out again, and the primary keys of the other two tables are what INSERT OR REPLACE
// relies on.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS events("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL, type INTEGER NOT NULL, category INTEGER NOT NULL,"
    " event INTEGER NOT NULL, uid INTEGER NOT NULL, source BLOB NOT NULL,"
    " strings BLOB NOT NULL, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS secrets("
    " hive INTEGER NOT NULL, key INTEGER NOT NULL, name BLOB NOT NULL,"
    " uid INTEGER NOT NULL, PRIMARY KEY(hive, key, name));"
    "CREATE TABLE IF NOT EXISTS sessions("
    " uid INTEGER PRIMARY KEY, session INTEGER NOT NULL, registered INTEGER NOT NULL,"
    " pid INTEGER NOT NULL, start INTEGER NOT NULL, boot TEXT NOT NULL);";

DWORD StoreError(int rc) {
    // The low byte is the primary result code. SQLITE_IOERR_READ is 266, or 0x10A, so it is looked
    // up as 10 (SQLITE_IOERR) and ends as ERROR_BADDB.
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        default:
            return ERROR_BADDB;
    }
}

// A statement run once, or one of the store's kept statements (prepared at
// its first use and reset after each): an event written each time parsed
// its four statements anew, most of the daemon's work under a stream of them.
class CStatement {
public:
    CStatement(sqlite3* db, const char* sql) {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    CStatement(StatementCache& kept, sqlite3* db, const char* sql) : m_kept(true) {
        // A reference into the cache, so preparing fills the slot itself. After a failed prepare
        // the slot stays null and the next use tries again. Two live objects on one slot would
        // share the statement, and the first to go would reset it under the other.
        sqlite3_stmt*& statement = kept[sql];
        if (!statement) {
            m_rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        }
        m_stmt = statement;
    }
    ~CStatement() {
        if (!m_kept) {
            sqlite3_finalize(m_stmt);
            return;
        }
        // Without the reset, a SELECT left before its last row would keep its read open. Bindings
        // outlive a reset, so they are cleared separately, which also frees the copied blobs.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    CStatement& Int(int index, int64_t value) {
        Keep(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    CStatement& Blob(int index, const void* bytes, size_t size) {
        // SQLite binds a null pointer as NULL, which the NOT NULL columns refuse, and the data()
        // of an empty vector may be null. Any non-null address with size 0 gives an empty blob
        // instead. SQLITE_TRANSIENT has SQLite copy the bytes, so the caller's buffer need not
        // outlive the call.
        static const BYTE kEmpty = 0;
        Keep(sqlite3_bind_blob(m_stmt, index, size == 0 ? &kEmpty : bytes, int(size),
                               SQLITE_TRANSIENT));
        return *this;
    }
    // True means a row is ready. False means either the end or a failure, which only Error() tells
    // apart; a statement without rows returns false on success. After a failed prepare or bind
    // nothing is run.
    bool Step() {
        if (m_rc != SQLITE_OK) {
            return false;
        }
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            m_rc = rc;
        }
        return false;
    }
    DWORD Error() const { return StoreError(m_rc); }
    int64_t ColumnInt(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::vector<BYTE> ColumnBlob(int column) const {
        // SQLite's pointer is good only until the next step or reset, so the bytes are copied out.
        const auto* bytes = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, column));
        const int size = sqlite3_column_bytes(m_stmt, column);
        return bytes == nullptr || size <= 0 ? std::vector<BYTE>()
                                             : std::vector<BYTE>(bytes, bytes + size);
    }

private:
    void Keep(int rc) {
        // The first failure stays, so a later bind that succeeds cannot hide it.
        if (m_rc == SQLITE_OK) {
            m_rc = rc;
        }
    }
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
    bool m_kept = false;
};

std::vector<BYTE> TextBytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        // Low byte first whatever the machine's own order: u'A' becomes 41 00. BytesText reads the
        // same order back.
        bytes.push_back(BYTE(unit));
        bytes.push_back(BYTE(unit >> 8));
    }
    return bytes;
}

std::u16string BytesText(const std::vector<BYTE>& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 units.
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return text;
}

// The insertion strings, each as its length in units and its units.
std::vector<BYTE> PackStrings(const std::vector<std::u16string>& strings) {
    std::vector<BYTE> bytes;
    for (const auto& text : strings) {
        const uint32_t units = uint32_t(text.size());
        // The length is stored low byte first, so "ab" packs to 02 00 00 00 61 00 62 00. An empty
        // string is four zero bytes, and an empty list is no bytes at all.
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(BYTE(units >> (8 * i)));
        }
        const auto textBytes = TextBytes(text);
        bytes.insert(bytes.end(), textBytes.begin(), textBytes.end());
    }
    return bytes;
}

// The file may be damaged: the same bounds as on the wire.
bool UnpackStrings(const std::vector<BYTE>& bytes, std::vector<std::u16string>* strings) {
    strings->clear();
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 4 || strings->size() >= vxsettings::kMaxEventStrings) {
            return false;
        }
        const uint32_t units = uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
                               uint32_t(bytes[offset + 2]) << 16 |
                               uint32_t(bytes[offset + 3]) << 24;
        offset += 4;
        // The length is compared with the bytes that remain before anything is copied. With 6
        // bytes left, a length of 4 units needs 8 and fails. Strings unpacked before the failure
        // stay in the list.
        if (units > vxsettings::kMaxEventStringUnits || bytes.size() - offset < size_t(units) * 2) {
            return false;
        }
        strings->push_back(
            BytesText(std::vector<BYTE>(bytes.begin() + ptrdiff_t(offset),
                                        bytes.begin() + ptrdiff_t(offset + size_t(units) * 2))));
        offset += size_t(units) * 2;
    }
    return true;
}

}  // namespace

CDaemonStore::~CDaemonStore() {
    // Statements go before the connection: sqlite3_close_v2 keeps a connection alive for as long
    // as it has unfinalized ones.
    for (auto& [sql, statement] : m_statements) {
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(m_db);
}

DWORD CDaemonStore::Open(const std::string& filePath, std::unique_ptr<CDaemonStore>* store) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(filePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Takes the handle before the result is checked, because SQLite usually returns one even when
    // opening fails, and it still has to be closed.
    std::unique_ptr<CDaemonStore> opened(new CDaemonStore(db));
    if (rc != SQLITE_OK) {
        // SQLITE_OPEN_CREATE makes the file but not its directory, so a missing directory ends
        // here.
        return rc == SQLITE_CANTOPEN ? ERROR_PATH_NOT_FOUND : StoreError(rc);
    }
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return StoreError(rc);
    }
    // The sum over an empty table is NULL, which coalesce turns into 0. This runs once per open
    // and is therefore not put in the cache; AppendEvent carries the total on from here.
    CStatement size(
        db, "SELECT coalesce(sum(length(source) + length(strings) + length(data)), 0) FROM events");
    if (!size.Step()) {
        return size.Error() ? size.Error() : ERROR_BADDB;
    }
    opened->m_logBytes = uint64_t(size.ColumnInt(0));
    *store = std::move(opened);
    return ERROR_SUCCESS;
}

DWORD CDaemonStore::AppendEvent(vxsettings::EventRecord* record) {
    // IMMEDIATE takes the write lock now and not at the first insert, so a competing writer shows
    // up before any work is done.
    CStatement begin(m_statements, m_db, "BEGIN IMMEDIATE");
    if (begin.Step() || begin.Error() != ERROR_SUCCESS) {
        return ERROR_BADDB;
    }
    const auto source = TextBytes(record->source);
    const auto strings = PackStrings(record->strings);
    CStatement insert(m_statements, m_db,
                      "INSERT INTO events(time, type, category, event, uid, source, strings, data)"
                      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    insert.Int(1, record->timeGenerated).Int(2, record->type).Int(3, record->category);
    insert.Int(4, record->eventId).Int(5, record->writerUid);
    insert.Blob(6, source.data(), source.size()).Blob(7, strings.data(), strings.size());
    insert.Blob(8, record->data.data(), record->data.size());
    // A failure here does not return at once. The steps below still run, the error is picked up
    // after the trim, and the rollback undoes whatever they did.
    insert.Step();
    const int64_t newest = sqlite3_last_insert_rowid(m_db);
    uint64_t logBytes = m_logBytes + source.size() + strings.size() + record->data.size();
    // The oldest records go: those past the count, then those past the bytes
    // (never the newest).
    int64_t cut = newest - int64_t(kMaxEventRecords);
    // If kMaxEventRecords were 10 and the newest number 12, cut would start at 2: events 1 and 2
    // go in any case, and event 3 goes only if the log is still too large in bytes.
    DWORD scanError = ERROR_SUCCESS;
    {
        CStatement oldest(m_statements, m_db,
                          "SELECT number, length(source) + length(strings) + length(data)"
                          " FROM events WHERE number < ?1 ORDER BY number");
        // The newest event is left out of the scan, so it stays even when it alone exceeds the
        // byte limit.
        oldest.Int(1, newest);
        while (oldest.Step()) {
            const int64_t number = oldest.ColumnInt(0);
            // Rows come oldest first, so the first one that may stay ends the scan.
            if (number > cut && logBytes <= kMaxEventLogBytes) {
                break;
            }
            cut = std::max(cut, number);
            // Capped at the total, so that the unsigned value cannot wrap below zero.
            logBytes -= std::min(logBytes, uint64_t(oldest.ColumnInt(1)));
        }
        // Read while the statement still exists. The end of the block then resets it, so the scan
        // is closed before the DELETE changes the rows it was reading.
        scanError = oldest.Error();
    }
    CStatement trim(m_statements, m_db, "DELETE FROM events WHERE number <= ?1");
    trim.Int(1, cut);
    trim.Step();
    // The earliest failure of the three is the one reported.
    DWORD error = insert.Error() ? insert.Error() : scanError ? scanError : trim.Error();
    if (error == ERROR_SUCCESS) {
        record->number = uint32_t(newest);
        CStatement commit(m_statements, m_db, "COMMIT");
        commit.Step();
        error = commit.Error();
    }
    if (error == ERROR_SUCCESS) {
        // Updated only after the commit, so that a rollback leaves the total matching the table.
        m_logBytes = logBytes;
    }
    if (error != ERROR_SUCCESS) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return error;
}

DWORD CDaemonStore::EventLogInfo(uint32_t* oldestNumber, uint32_t* count) {
    CStatement select(m_statements, m_db, "SELECT coalesce(min(number), 0), count(*) FROM events");
    // Both aggregates yield a row even for an empty log, which then reports 0 and 0.
    if (!select.Step()) {
        return select.Error() ? select.Error() : ERROR_BADDB;
    }
    *oldestNumber = uint32_t(select.ColumnInt(0));
    *count = uint32_t(select.ColumnInt(1));
    return ERROR_SUCCESS;
}

DWORD CDaemonStore::ReadEvents(uint32_t fromNumber, uint32_t maxCount, size_t maxBytes,
                               std::vector<vxsettings::EventRecord>* records) {
    records->clear();
    size_t totalBytes = 0;
    CStatement select(m_statements, m_db,
                      "SELECT number, time, type, category, event, uid, source, strings, data"
                      " FROM events WHERE number >= ?1 ORDER BY number LIMIT ?2");
    // fromNumber need not exist any more: reading starts at the next number still present.
    select.Int(1, fromNumber).Int(2, maxCount);
    while (select.Step()) {
        vxsettings::EventRecord record;
        record.number = uint32_t(select.ColumnInt(0));
        record.timeGenerated = uint32_t(select.ColumnInt(1));
        record.type = uint16_t(select.ColumnInt(2));
        record.category = uint16_t(select.ColumnInt(3));
        record.eventId = uint32_t(select.ColumnInt(4));
        record.writerUid = uint32_t(select.ColumnInt(5));
        record.source = BytesText(select.ColumnBlob(6));
        record.data = select.ColumnBlob(8);
        // Stored fields are held to the wire limits. One bad record ends the read with
        // ERROR_BADDB, and the records before it stay in the list.
        if (record.source.size() > vxsettings::kMaxEventSourceUnits ||
            record.data.size() > vxsettings::kMaxEventDataBytes ||
            !UnpackStrings(select.ColumnBlob(7), &record.strings)) {
            return ERROR_BADDB;
        }
        totalBytes += vxsettings::EventRecordWireBytes(record);
        // The first record is returned even if it is larger than maxBytes, so a reader can get
        // past it. With maxBytes at 100 and two records of 60, the second would make 120 and is
        // left for the next call.
        if (!records->empty() && totalBytes > maxBytes) {
            break;
        }
        records->push_back(std::move(record));
    }
    // Leaving the loop by the size limit is no error, so this is ERROR_SUCCESS then as well.
    return select.Error();
}

DWORD CDaemonStore::SecretWriter(int hive, int64_t key, const std::u16string& foldedName,
                                 uint32_t* uid) {
    const auto name = TextBytes(foldedName);
    CStatement select(m_statements, m_db,
                      "SELECT uid FROM secrets WHERE hive = ?1 AND key = ?2 AND name = ?3");
    // The name is compared as bytes, so it has to be folded the same way as when it was stored.
    select.Int(1, hive).Int(2, key).Blob(3, name.data(), name.size());
    if (!select.Step()) {
        // ERROR_FILE_NOT_FOUND means that no writer is recorded, as opposed to a failed query.
        return select.Error() ? select.Error() : ERROR_FILE_NOT_FOUND;
    }
    *uid = uint32_t(select.ColumnInt(0));
    return ERROR_SUCCESS;
}

DWORD CDaemonStore::SetSecretWriter(int hive, int64_t key, const std::u16string& foldedName,
                                    uint32_t uid) {
    const auto name = TextBytes(foldedName);
    CStatement upsert(
        m_statements, m_db,
        "INSERT OR REPLACE INTO secrets(hive, key, name, uid) VALUES(?1, ?2, ?3, ?4)");
    // A second call for the same hive, key and name replaces the earlier writer.
    upsert.Int(1, hive).Int(2, key).Blob(3, name.data(), name.size()).Int(4, uid);
    upsert.Step();
    return upsert.Error();
}

DWORD CDaemonStore::ForgetSecretWriter(int hive, int64_t key, const std::u16string& foldedName) {
    const auto name = TextBytes(foldedName);
    CStatement remove(m_statements, m_db,
                      "DELETE FROM secrets WHERE hive = ?1 AND key = ?2 AND name = ?3");
    remove.Int(1, hive).Int(2, key).Blob(3, name.data(), name.size());
    // Deleting a row that does not exist also succeeds.
    remove.Step();
    return remove.Error();
}

DWORD CDaemonStore::SaveSession(const SessionRecord& record, const std::string& bootId) {
    CStatement upsert(m_statements, m_db,
                      "INSERT OR REPLACE INTO sessions(uid, session, registered, pid, start, boot)"
                      " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    // A user has at most one row: saving again for the same uid replaces the earlier session.
    upsert.Int(1, record.uid).Int(2, record.sessionId).Int(3, int64_t(record.order));
    upsert.Int(4, record.pid).Int(5, int64_t(record.startTime));
    // Bound as a blob although the column is TEXT; SQLite stores it as a blob all the same.
    // LoadSessions has to bind it as a blob too, because a text and a blob never compare equal.
    upsert.Blob(6, bootId.data(), bootId.size());
    upsert.Step();
    return upsert.Error();
}

DWORD CDaemonStore::ForgetSession(uint32_t uid) {
    CStatement remove(m_statements, m_db, "DELETE FROM sessions WHERE uid = ?1");
    remove.Int(1, uid);
    remove.Step();
    return remove.Error();
}

DWORD CDaemonStore::LoadSessions(const std::string& bootId, std::vector<SessionRecord>* records) {
    records->clear();
    // A pid and start time of another boot may name a process of this one.
    CStatement drop(m_statements, m_db, "DELETE FROM sessions WHERE boot IS NOT ?1");
    drop.Blob(1, bootId.data(), bootId.size());
    // Rows of other boots are removed for good and not merely skipped, so what is left can be read
    // without a condition.
    drop.Step();
    if (const DWORD error = drop.Error()) {
        return error;
    }
    CStatement select(
        m_statements, m_db,
        "SELECT uid, session, registered, pid, start FROM sessions ORDER BY registered");
    // Rows arrive by ascending order value, so the list keeps the sequence in which the sessions
    // were registered.
    while (select.Step()) {
        SessionRecord record;
        record.uid = uint32_t(select.ColumnInt(0));
        record.sessionId = DWORD(select.ColumnInt(1));
        record.order = uint64_t(select.ColumnInt(2));
        record.pid = uint32_t(select.ColumnInt(3));
        record.startTime = uint64_t(select.ColumnInt(4));
        records->push_back(record);
    }
    return select.Error();
}

}  // namespace vxsettingsd
