// The node store's SQL engine: one connection to one database file (or an
// in-memory database), its statements, cursors and transactions. Text is
// UTF-16 throughout. Pages of a keyed file go through the SQL store's page
// codec with its authenticated kind; the key is handed to the codec, never
// placed in SQL text.
//
// Every call on a connection is serialised by the connection's re-entrant
// lock, and a transaction holds that lock from BeginTransaction until it is
// committed or abandoned: statements of other threads never join or break
// it. A transaction begun inside another on the same thread is a savepoint.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/HResult.h"
#include "sqlstore/NoCaseUtf16.h"

namespace Nimbol {

// The database file cannot be read under the key given.
inline constexpr HRESULT NB_E_UNREADABLE = HRESULT(0x80070009u);

// A file could not be written (ERROR_WRITE_FAULT).
inline constexpr DWORD kErrorWriteFault = 29;
// A read or write of a database file failed (ERROR_IO_DEVICE).
inline constexpr DWORD kErrorIoDevice = 1117;

// A failure of the moment (a read or write that failed, a full disk, a file
// held by another): the file itself may be whole and is never given up for it.
bool IsPassingFileFault(HRESULT hr);

// The cipher the engine accepts: 2, the authenticated page cipher.
inline constexpr int32_t kCipherPage = 2;

// Open flags.
inline constexpr uint32_t kOpenReadWrite = 2;
inline constexpr uint32_t kOpenReadWriteCreate = 6;

class CNodeBankSQL;

HRESULT HResultFromSqlite(int rc);

// A cursor over the rows of a query; it holds the connection's lock while it
// lives, so that a result is never read across another thread's statement.
class CNodeBankCursor {
public:
    ~CNodeBankCursor();
    CNodeBankCursor(const CNodeBankCursor&) = delete;
    CNodeBankCursor& operator=(const CNodeBankCursor&) = delete;

    bool IsEOF() const { return m_eof; }
    // The next row; a failure of the engine is answered (and ends the rows).
    HRESULT Next();
    int32_t GetInt(int column, int32_t defaultValue) const;
    int64_t GetInt64(int column, int64_t defaultValue) const;
    std::u16string GetText(int column, std::u16string_view defaultValue = {}) const;
    const uint8_t* GetBlob(int column, int* length) const;
    // The index of the named column; -1 when there is none.
    int FieldIndex(std::u16string_view name) const;

private:
    friend class CNodeBankSQL;
    friend class CNodeBankStatement;
    CNodeBankCursor(CNodeBankSQL* connection, sqlite3_stmt* statement, bool owned);

    CNodeBankSQL* m_connection;
    std::unique_lock<std::recursive_mutex> m_guard;
    sqlite3_stmt* m_statement;
    bool m_owned;
    bool m_eof = false;
};

// A prepared statement; values are bound by position, from 1.
class CNodeBankStatement {
public:
    ~CNodeBankStatement();
    CNodeBankStatement(const CNodeBankStatement&) = delete;
    CNodeBankStatement& operator=(const CNodeBankStatement&) = delete;

    HRESULT ExecuteNonQuery(int32_t* changedRows = nullptr);
    HRESULT ExecuteQuery(std::unique_ptr<CNodeBankCursor>* out);
    HRESULT BindBlob(int index, const void* bytes, uint32_t length);
    HRESULT BindInt64(int index, int64_t value);
    HRESULT BindInt(int index, int32_t value);
    HRESULT BindText(int index, std::u16string_view text);
    HRESULT BindNull(int index);
    int64_t LastInsertRowId() const;
    // Binds the values by position from 1: texts, 64-bit and 32-bit numbers.
    template <class... A>
    HRESULT Bind(const A&... values) {
        int index = 0;
        HRESULT hr = S_OK;
        ((hr = SUCCEEDED(hr) ? BindOne(++index, values) : hr), ...);
        return hr;
    }

private:
    friend class CNodeBankSQL;
    CNodeBankStatement(CNodeBankSQL* connection, std::u16string sql, sqlite3_stmt* statement);
    HRESULT BindOne(int index, std::u16string_view text) { return BindText(index, text); }
    HRESULT BindOne(int index, const std::u16string& text) { return BindText(index, text); }
    HRESULT BindOne(int index, int64_t value) { return BindInt64(index, value); }
    HRESULT BindOne(int index, int32_t value) { return BindInt(index, value); }

    CNodeBankSQL* m_connection;
    std::u16string m_sql;
    sqlite3_stmt* m_statement;
};

// A transaction: Commit ends it; destroying it without Commit abandons it.
class CNodeBankTransaction {
public:
    ~CNodeBankTransaction();
    CNodeBankTransaction(const CNodeBankTransaction&) = delete;
    CNodeBankTransaction& operator=(const CNodeBankTransaction&) = delete;

    HRESULT Commit();

private:
    friend class CNodeBankSQL;
    CNodeBankTransaction(CNodeBankSQL* connection, int depth);

    CNodeBankSQL* m_connection;
    std::unique_lock<std::recursive_mutex> m_guard;
    int m_depth;
    bool m_done = false;
};

class CNodeBankSQL {
public:
    CNodeBankSQL();
    ~CNodeBankSQL();
    CNodeBankSQL(const CNodeBankSQL&) = delete;
    CNodeBankSQL& operator=(const CNodeBankSQL&) = delete;

    // Opens the database: a host path or ":memory:"; flags kOpenReadWrite
    // or kOpenReadWriteCreate.
    HRESULT Open(std::u16string_view path, uint32_t flags);
    HRESULT Close();
    bool IsOpen() const;
    // Keys the open database (no bytes: no key).
    HRESULT SetKey(int32_t cipher, const uint8_t* key, uint32_t length);
    // Writes the open database anew under the key (a database written
    // without a key becomes keyed): into a file beside it, synced, renamed
    // over it, and opened again. A failure at any step leaves the file as it
    // was, readable under its old key.
    HRESULT Rekey(int32_t cipher, const uint8_t* key, uint32_t length);
    // Whether the database is readable under its key; a keyed connection to
    // a file whose pages carry no cipher is unreadable too.
    HRESULT Check(std::u16string_view schema);
    HRESULT BeginTransaction(int32_t mode, std::unique_ptr<CNodeBankTransaction>* out);
    HRESULT Query(std::u16string_view sql, std::unique_ptr<CNodeBankCursor>* out);
    HRESULT Execute(std::u16string_view sql);
    HRESULT ExecuteScalar(std::u16string_view sql, int32_t* out);
    HRESULT Prepare(std::u16string_view sql, std::unique_ptr<CNodeBankStatement>* out);
    // Prepares, binds the values and runs a statement without rows.
    template <class... A>
    HRESULT Run(std::u16string_view sql, const A&... values) {
        std::unique_ptr<CNodeBankStatement> statement;
        HRESULT hr = Prepare(sql, &statement);
        if (SUCCEEDED(hr)) {
            hr = statement->Bind(values...);
        }
        return SUCCEEDED(hr) ? statement->ExecuteNonQuery() : hr;
    }
    // Prepares, binds the values and starts the rows (the statement must
    // outlive the cursor).
    template <class... A>
    HRESULT Select(std::u16string_view sql, std::unique_ptr<CNodeBankStatement>* statement,
                   std::unique_ptr<CNodeBankCursor>* cursor, const A&... values) {
        HRESULT hr = Prepare(sql, statement);
        if (SUCCEEDED(hr)) {
            hr = (*statement)->Bind(values...);
        }
        return SUCCEEDED(hr) ? (*statement)->ExecuteQuery(cursor) : hr;
    }
    // The stored CREATE text of an object of the kind ("table", "index",
    // "trigger", "view"); false when there is none.
    bool GetObjectSQL(std::u16string_view kind, std::u16string_view name, std::u16string* out);
    bool GetTableSQL(std::u16string_view name, std::u16string* out) {
        return GetObjectSQL(u"table", name, out);
    }
    bool GetTriggerSQL(std::u16string_view name, std::u16string* out) {
        return GetObjectSQL(u"trigger", name, out);
    }
    bool GetIndexSQL(std::u16string_view name, std::u16string* out) {
        return GetObjectSQL(u"index", name, out);
    }
    bool GetViewSQL(std::u16string_view name, std::u16string* out) {
        return GetObjectSQL(u"view", name, out);
    }
    // Copies the open database through the engine's backup into a file
    // beside the target, synced, then renamed over the target: the copy is
    // never torn by writers, and the old backup stays until the new one is
    // complete. The copy has the connection's key.
    HRESULT BackupTo(const std::string& hostPath);
    std::u16string GetLastError() const;
    void SetDiagnostics(bool on, bool verbose);

    // The host path of the open file; empty for an in-memory database.
    const std::string& HostPath() const { return m_path; }
    std::recursive_mutex& Lock() { return m_lock; }

private:
    friend class CNodeBankStatement;
    friend class CNodeBankCursor;
    friend class CNodeBankTransaction;

    HRESULT OpenLocked(const std::string& path, uint32_t flags);
    void CloseLocked();
    HRESULT ApplyKeyLocked();
    HRESULT Fail(int rc);
    HRESULT ExecLocked(const char* sql);
    sqlite3_stmt* TakeCached(const std::u16string& sql);
    void ReturnToCache(const std::u16string& sql, sqlite3_stmt* statement);
    void EndTransaction(int depth, bool commit, HRESULT* result);

    mutable std::recursive_mutex m_lock;
    sqlite3* m_db = nullptr;
    std::string m_path;
    std::vector<uint8_t> m_key;
    int m_depth = 0;
    std::u16string m_lastError;
    // Prepared statements by their text, kept for the next use.
    std::unordered_multimap<std::u16string, sqlite3_stmt*> m_cache;
};

}  // namespace Nimbol
