#include "testbed/Index.h"

#include <sqlite3.h>

namespace testbed {

namespace {
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};
}  // namespace

Index::~Index() {
    sqlite3_close(db_);
}

bool Index::Open(const std::string& path, std::string* error) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        *error = "cannot open " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    const char* schema =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS objects(kind TEXT NOT NULL, key TEXT NOT NULL,"
        " value BLOB NOT NULL, PRIMARY KEY(kind, key));";
    char* message = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = std::string("cannot create the index: ") + (message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool Index::Put(const std::string& kind, const std::string& key, const std::string& value) {
    Statement s;
    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO objects VALUES(?1, ?2, ?3)", -1, &s.stmt,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(s.stmt, 1, kind.data(), int(kind.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.stmt, 2, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s.stmt, 3, value.data(), int(value.size()), SQLITE_TRANSIENT);
    return sqlite3_step(s.stmt) == SQLITE_DONE;
}

bool Index::Erase(const std::string& kind, const std::string& key) {
    Statement s;
    if (sqlite3_prepare_v2(db_, "DELETE FROM objects WHERE kind = ?1 AND key = ?2", -1, &s.stmt,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(s.stmt, 1, kind.data(), int(kind.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.stmt, 2, key.data(), int(key.size()), SQLITE_TRANSIENT);
    return sqlite3_step(s.stmt) == SQLITE_DONE;
}

bool Index::Load(const std::string& kind,
                 const std::function<void(const std::string&, const std::string&)>& row) {
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT key, value FROM objects WHERE kind = ?1 ORDER BY key", -1,
                           &s.stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(s.stmt, 1, kind.data(), int(kind.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
        const auto* value = static_cast<const char*>(sqlite3_column_blob(s.stmt, 1));
        row(key ? key : "",
            std::string(value ? value : "", size_t(sqlite3_column_bytes(s.stmt, 1))));
    }
    return rc == SQLITE_DONE;
}

}  // namespace testbed
