// The SQL store against raw SQLite, side by side in one run: 100,000 rows
// inserted in transactions of 1,000 with a prepared statement, then a full
// scan. Three ways: raw engine calls on the default VFS, the store's SQL
// interface without a key (through the codec's VFS, pages unchanged), and the
// store with an AES key. Each runs with the engine's default synchronous mode
// and with synchronous=OFF (the codec's cost without the disk's).
//   sqlstore_bench [--benchmark_* options]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "sqlstore/VorDSSql.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;
// Must divide kRows evenly, since a COMMIT comes only with the last row of a full batch: 100000 /
// 1000 gives 100 whole transactions.
constexpr int kRowsPerTransaction = 1000;

// Supplies the object-management methods so that the store can be instantiated here. The reference
// count stays at 1 and Release deletes nothing, which suits the static instance that Sql() hands
// out.
class BenchSql final : public CVorDSSql {
public:
    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    IVorObjectOwner* GetOwner() override { return nullptr; }
    HRESULT SetOwner(IVorObjectOwner*) override { return VOR_S_OK; }
    HRESULT AttachOwner(IVorObjectOwner*) override { return VOR_S_OK; }
};

// The engine's calls, either direct or through the interface.
struct RawEngine {
    int Open(const char* path, sqlite3** db) {
        return sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    int Exec(sqlite3* db, const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    int Prepare(sqlite3* db, const char* sql, sqlite3_stmt** s) {
        return sqlite3_prepare_v2(db, sql, -1, s, nullptr);
    }
    int BindInt64(sqlite3_stmt* s, int i, sqlite3_int64 v) { return sqlite3_bind_int64(s, i, v); }
    int BindText(sqlite3_stmt* s, int i, const char* v, int n) {
        // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, as the caller
        // overwrites its buffer for the next row.
        return sqlite3_bind_text(s, i, v, n, SQLITE_TRANSIENT);
    }
    int Step(sqlite3_stmt* s) { return sqlite3_step(s); }
    int Reset(sqlite3_stmt* s) { return sqlite3_reset(s); }
    sqlite3_int64 ColumnInt64(sqlite3_stmt* s, int i) { return sqlite3_column_int64(s, i); }
    int ColumnBytes(sqlite3_stmt* s, int i) { return sqlite3_column_bytes(s, i); }
    int Finalize(sqlite3_stmt* s) { return sqlite3_finalize(s); }
    int Close(sqlite3* db) { return sqlite3_close(db); }
    // Does nothing, so that InsertAndScan can make the same calls for either engine.
    int Key(sqlite3*, const std::string&) { return SQLITE_OK; }
};

// Mirrors RawEngine's method names and signatures, which InsertAndScan relies on at compile time.
// The pointer isn't owned and must outlive the run.
struct Store {
    IVorDSSQL* sql;
    int Open(const char* path, sqlite3** db) {
        return sql->sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    int Exec(sqlite3* db, const char* s) {
        return sql->sqlite3_exec(db, s, nullptr, nullptr, nullptr);
    }
    int Prepare(sqlite3* db, const char* s, sqlite3_stmt** st) {
        return sql->sqlite3_prepare_v2(db, s, -1, st, nullptr);
    }
    int BindInt64(sqlite3_stmt* s, int i, sqlite3_int64 v) {
        return sql->sqlite3_bind_int64(s, i, v);
    }
    int BindText(sqlite3_stmt* s, int i, const char* v, int n) {
        return sql->sqlite3_bind_text(s, i, v, n, SQLITE_TRANSIENT);
    }
    int Step(sqlite3_stmt* s) { return sql->sqlite3_step(s); }
    int Reset(sqlite3_stmt* s) { return sql->sqlite3_reset(s); }
    sqlite3_int64 ColumnInt64(sqlite3_stmt* s, int i) { return sql->sqlite3_column_int64(s, i); }
    int ColumnBytes(sqlite3_stmt* s, int i) { return sql->sqlite3_column_bytes(s, i); }
    int Finalize(sqlite3_stmt* s) { return sql->sqlite3_finalize(s); }
    int Close(sqlite3* db) { return sql->sqlite3_close(db); }
    int Key(sqlite3* db, const std::string& key) {
        // An empty key skips sqlite3_key altogether; this is what separates StorePlain from
        // StoreKeyed.
        return key.empty() ? SQLITE_OK : sql->sqlite3_key(db, key.data(), int(key.size()));
    }
};

// The folder is made once, on the first call, and shared by all the benchmarks. mkdtemp writes the
// chosen name over the X's in pattern, hence the mutable string.
const fs::path& Folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "sqlstore-bench-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()) ? pattern : "/tmp");
    }();
    return folder;
}

template <class Engine>
void InsertAndScan(benchmark::State& state, Engine engine, const std::string& key, bool syncOff) {
    const std::string path = (Folder() / "bench.db").string();
    int64_t scanned = 0;
    for (auto _ : state) {
        // Removal stays off the clock. A database left from the previous iteration would already
        // hold table t and the same ids, and SQLite could try to roll a stale journal back into
        // the new file.
        state.PauseTiming();
        fs::remove(path);
        fs::remove(path + "-journal");
        state.ResumeTiming();
        sqlite3* db = nullptr;
        // The key goes in straight after the open, before the first statement touches a page.
        if (engine.Open(path.c_str(), &db) != SQLITE_OK || engine.Key(db, key) != SQLITE_OK) {
            state.SkipWithError("open");
            return;
        }
        if (syncOff) {
            // Set before the first BEGIN, as SQLite doesn't change this mode inside a transaction.
            // It belongs to the connection, so the reopened one, which only reads, runs with the
            // default.
            engine.Exec(db, "PRAGMA synchronous=OFF");
        }
        engine.Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
        sqlite3_stmt* insert = nullptr;
        engine.Prepare(db, "INSERT INTO t(id, v) VALUES(?1, ?2)", &insert);
        char text[64];
        for (int row = 0; row < kRows; ++row) {
            // Rows 0, 1000, 2000 and so on open a transaction; rows 999, 1999 and so on close it
            // below.
            if (row % kRowsPerTransaction == 0) {
                engine.Exec(db, "BEGIN");
            }
            // Eight padded digits make every text 42 bytes long, well within the 64-byte buffer.
            const int length = std::snprintf(text, sizeof(text),
                                             "C:\\Users\\ann\\Orve\\folder\\file-%08d.txt", row);
            engine.BindInt64(insert, 1, row);
            engine.BindText(insert, 2, text, length);
            engine.Step(insert);
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            engine.Reset(insert);
            if (row % kRowsPerTransaction == kRowsPerTransaction - 1) {
                engine.Exec(db, "COMMIT");
            }
        }
        // Finalized before the close, because sqlite3_close answers SQLITE_BUSY while a statement
        // is outstanding.
        engine.Finalize(insert);
        // A full scan from a cold page cache: close and open again.
        engine.Close(db);
        engine.Open(path.c_str(), &db);
        // A new connection knows nothing of the earlier key, so it is given again before the
        // SELECT is prepared.
        engine.Key(db, key);
        sqlite3_stmt* scan = nullptr;
        engine.Prepare(db, "SELECT id, v FROM t", &scan);
        while (engine.Step(scan) == SQLITE_ROW) {
            // Reads both columns of each row. One scan adds 4,999,950,000 for the ids and
            // 4,200,000 for the lengths, more than 32 bits hold.
            scanned += engine.ColumnInt64(scan, 0) + engine.ColumnBytes(scan, 1);
        }
        engine.Finalize(scan);
        engine.Close(db);
    }
    benchmark::DoNotOptimize(scanned);
    state.counters["rows"] = kRows;
}

// One instance serves both store benchmarks. It is built while the arguments of InsertAndScan are
// evaluated, outside the timed loop.
BenchSql& Sql() {
    static BenchSql sql;
    return sql;
}

void Raw(benchmark::State& state) {
    InsertAndScan(state, RawEngine{}, "", state.range(0) == 1);
}
void StorePlain(benchmark::State& state) {
    InsertAndScan(state, Store{&Sql()}, "", state.range(0) == 1);
}
void StoreKeyed(benchmark::State& state) {
    InsertAndScan(state, Store{&Sql()}, "aes128:bench key material", state.range(0) == 1);
}

}  // namespace

// Arg 0: the engine's default synchronous mode; arg 1: synchronous=OFF.
BENCHMARK(Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
// The iteration count is fixed at three, so each mode does three full build-and-scan passes
// however long they take.
BENCHMARK(StorePlain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StoreKeyed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
