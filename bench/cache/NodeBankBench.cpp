// The cache (through Stowcli.dll, as the service opens it) against the same
// statements on raw SQLite, side by side in one run, at 10,000, 100,000 and
// 1,000,000 rows: lookups by path, id, server id and hash; a prefix rename of
// a folder with 10,000 descendants; the local-changes diff. Each measure is
// repeated, the cache and the raw peer in turn within each repeat; the
// median and the spread (min..max) of the repeats are printed with the ratio
// cache / raw and, for lookups, the ratio of the time per lookup at the
// largest size to the smallest.
//   cache_bench [folder for the databases, default /tmp/vx-cache-bench]
//               [--sizes 10000,100000,1000000] [--repeats 7]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "include/ModuleLoader.h"
#include "platform/paths/PathMap.h"
#include "bench/CacheBenchRoots.h"
#include "service/cache/VorNodeBank.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace fs = std::filesystem;

namespace {

// For each table size, main has the cache create an empty database, stops it, lets Populate fill
// the file directly, then opens it again both through the cache and through CRawPeer. The two
// sides therefore work on the same rows, and a rename made by one is seen by the other. The
// lookups run first, then the rename, then the diff, and the diff relies on the rename having put
// the paths back. Timings go through StatsOf to Print, and the lookup medians are kept until the
// end, where the sizes are compared. An SQLite error reported to Check ends the process.
constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kVault = u"4711";
constexpr int kFilesPerFolder = 100;
constexpr int kBigFolderFiles = 10000;
// A target, not an exact count: Populate marks every (files / 1000)th file. With 9,998 files the
// stride is 9 and 1,111 files are changed; with 99,098 files it is 99 and 1,001 are.
constexpr int kChangedRows = 1000;
constexpr int kLookupsPerRepeat = 2000;

// Widens char by char without decoding, so it is only right for ASCII, which is all that the
// generated paths and hashes contain.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// File n: the first 10,000 in the folder Big, the others in folders of 100.
std::string FilePath(int64_t n) {
    // File 9999 is C:\V\Big\f9999.txt and file 10000 is C:\V\d100\f10000.txt. Populate names its
    // folders by the same division, so both must change together.
    if (n < kBigFolderFiles) {
        return "C:\\V\\Big\\f" + std::to_string(n) + ".txt";
    }
    return "C:\\V\\d" + std::to_string(n / kFilesPerFolder) + "\\f" + std::to_string(n) + ".txt";
}
// Files count up from 1,000,000,000. Populate passes negative numbers for folders (-1 for the
// root, -2 for Big, -100000000 - n for the others), so their ids lie below that and never meet a
// file's.
int64_t ServerIdOf(int64_t n) {
    return 1000000000 + n;
}
// The multiplier spreads neighbouring numbers apart while different n keep different hashes, so a
// lookup by hash matches one file. The text takes 7 + 64 characters and the terminator, 72 of the
// 80 bytes.
std::string HashOf(int64_t n) {
    char text[80];
    std::snprintf(text, sizeof text, "SHA256 %064llx",
                  static_cast<unsigned long long>(n * 2654435761u));
    return text;
}

// SQLITE_DONE passes because an INSERT that was stepped to its end answers that and not SQLITE_OK.
// SQLITE_ROW counts as a failure, so this does not suit the step of a query.
void Check(int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s failed: %d\n", what, rc);
        std::exit(1);
    }
}

// Rows: the vault root, one folder "Big" with 10,000 files and folders of 100
// files each, about rows in all; kChangedRows files are in state 1, the rest
// in step. Written straight into a database the cache made, in one
// transaction. Answers the row id of each file.
std::vector<int64_t> Populate(const fs::path& file, int64_t rows) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), "open");
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN;", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt* local = nullptr;
    sqlite3_stmt* server = nullptr;
    const char* columns =
        " (id,parent_id,is_folder,fs_id,server_id,server_parent_id,path,name,state,revision,"
        "os_updated_at,pyrel_updated_at,hash,user_sid,vault_id,time_taken_to_upload,"
        "time_taken_to_download,total_bytes_uploaded,total_bytes_downloaded,is_shared,"
        "permissions) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,0,0,0,0,0,3);";
    // Both tables take the same column list and the same 15 parameters; the last six columns are
    // constants in the text.
    Check(sqlite3_prepare_v2(db, (std::string("INSERT INTO local") + columns).c_str(), -1, &local,
                             nullptr),
          "prepare");
    Check(sqlite3_prepare_v2(db, (std::string("INSERT INTO server") + columns).c_str(), -1, &server,
                             nullptr),
          "prepare");
    int64_t id = 1;
    // Writes one row under the same id to both tables, which is what the diff joins on, and
    // answers that id so that it can serve as the parent of later rows. The number n only feeds
    // the server id and the hash.
    auto insert = [&](int64_t parent, bool folder, const std::string& path, int64_t n, int state) {
        const std::string name = path.substr(path.rfind('\\') + 1);
        const std::string hash = HashOf(n);
        for (sqlite3_stmt* s : {local, server}) {
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_int64(s, 2, parent);
            sqlite3_bind_int(s, 3, folder ? 1 : 0);
            sqlite3_bind_int64(s, 4, 5000000 + id);
            sqlite3_bind_int64(s, 5, ServerIdOf(n));
            sqlite3_bind_int64(s, 6, 7);
            // SQLITE_STATIC makes no copy: path, name and hash must live until the step is done,
            // which they do within this call. The next call binds new texts before it steps again.
            sqlite3_bind_text(s, 7, path.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 8, name.c_str(), -1, SQLITE_STATIC);
            // Only the local row carries the changed state; its server twin stays at 2. Together
            // with the local time 60 seconds later below, this gives the diff a difference to
            // report.
            sqlite3_bind_int(s, 9, s == local ? state : 2);
            sqlite3_bind_int(s, 10, 3);
            sqlite3_bind_int64(s, 11, 1700000000 + (s == local && state == 1 ? 60 : 0));
            sqlite3_bind_int64(s, 12, 1700000000);
            if (folder) {
                sqlite3_bind_null(s, 13);
            } else {
                sqlite3_bind_text(s, 13, hash.c_str(), -1, SQLITE_STATIC);
            }
            sqlite3_bind_text(s, 14, "S-1-22-1-1000", -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 15, "4711", -1, SQLITE_STATIC);
            Check(sqlite3_step(s), "insert");
            // Without the reset SQLite would refuse the bindings of the next row.
            sqlite3_reset(s);
        }
        return id++;
    };
    const int64_t root = insert(0, true, "C:\\V", -1, 2);
    int64_t folder = insert(root, true, "C:\\V\\Big", -2, 2);
    // Takes the root, Big and one folder per 100 files beyond the first 10,000 off the row count.
    // For 100,000 rows that is 100,000 - 2 - 900 = 99,098 files; these need only 891 folders, so
    // 99,991 rows are written. For 10,000 rows it is 9,998 files, all of them in Big.
    const int64_t files = rows - 2 - std::max<int64_t>(rows - kBigFolderFiles, 0) / kFilesPerFolder;
    std::vector<int64_t> ids;
    for (int64_t n = 0; n < files; ++n) {
        // A new folder starts at n = 10000, 10100 and so on. Its id stays in folder as the parent
        // of the next 100 files; until then folder is Big.
        if (n >= kBigFolderFiles && n % kFilesPerFolder == 0) {
            folder = insert(root, true, "C:\\V\\d" + std::to_string(n / kFilesPerFolder),
                            -100000000 - n, 2);
        }
        // Spread the changed rows over the table.
        const int state = (n % std::max<int64_t>(files / kChangedRows, 1)) == 0 ? 1 : 2;
        ids.push_back(insert(folder, false, FilePath(n), n, state));
    }
    sqlite3_finalize(local);
    sqlite3_finalize(server);
    // ANALYZE runs after the rows are in, so connections opened later plan their queries with
    // statistics of the filled tables.
    Check(sqlite3_exec(db, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
    return ids;
}

// The raw peer: the same statement text, prepared once, the row read whole.
struct RawRow {
    std::vector<int64_t> numbers;
    std::vector<std::u16string> texts;
};

// Owns one connection and the statements prepared on it, keyed by their SQL text. Callers borrow a
// statement from Prepare, bind it and mostly pass it to Run; they must not finalize it, since the
// destructor does. A statement must be reset before it is bound again, which Run does at its end.
class CRawPeer {
public:
    explicit CRawPeer(const fs::path& file) {
        Check(sqlite3_open(file.c_str(), &m_db), "open raw");
    }
    ~CRawPeer() {
        // The statements go first: sqlite3_close refuses to close a connection that still has
        // unfinalized ones.
        for (auto& [text, s] : m_statements) {
            sqlite3_finalize(s);
        }
        sqlite3_close(m_db);
    }
    // Only the first use of a text pays for the preparation; later repeats get the same statement
    // back, with its earlier bindings still in place.
    sqlite3_stmt* Prepare(const std::string& sql) {
        auto found = m_statements.find(sql);
        if (found != m_statements.end()) {
            return found->second;
        }
        sqlite3_stmt* s = nullptr;
        Check(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s, nullptr), "prepare raw");
        m_statements.emplace(sql, s);
        return s;
    }
    // Steps the statement to its end, reading every column of every row.
    size_t Run(sqlite3_stmt* s) {
        size_t rows = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            // The values are copied out for each row, so the raw time includes reading the data
            // and not just stepping over it.
            RawRow row;
            const int columns = sqlite3_column_count(s);
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(s, c) == SQLITE_INTEGER) {
                    row.numbers.push_back(sqlite3_column_int64(s, c));
                } else if (sqlite3_column_type(s, c) != SQLITE_NULL) {
                    // The text is fetched before its size, because that call converts it to
                    // UTF-16, and the size is then in bytes of that form, hence the division by 2.
                    // The pointer is valid only until the next step, so the text is copied.
                    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s, c));
                    row.texts.emplace_back(text, size_t(sqlite3_column_bytes16(s, c)) / 2);
                }
            }
            ++rows;
        }
        // Ends the statement's hold on the database and allows new bindings. An UPDATE gives no
        // rows, so Run answers 0 for it however many rows it changed.
        sqlite3_reset(s);
        return rows;
    }
    sqlite3* Db() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
};

// SQLITE_TRANSIENT has SQLite copy the text, which is needed because callers pass temporaries that
// are gone before the step. The length is in bytes, two per char16_t.
void BindText(sqlite3_stmt* s, int i, const std::u16string& text) {
    sqlite3_bind_text16(s, i, text.data(), int(text.size() * 2), SQLITE_TRANSIENT);
}

struct Stats {
    double median, low, high;
};

// Needs at least one value. Of 7 values it takes the fourth smallest; of an even count it takes
// the upper of the middle two, with no averaging.
Stats StatsOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// The cache and the raw peer in turn, repeat after repeat, each first every
// other repeat, so that a change in the machine's load falls on both sides.
std::pair<Stats, Stats> MeasureSideBySide(int repeats, const std::function<double()>& cache,
                                          const std::function<double()>& raw) {
    // Calls each side exactly once per repeat. The rename relies on this, since its two sides undo
    // each other's work.
    std::vector<double> cacheValues, rawValues;
    for (int r = 0; r < repeats; ++r) {
        if (r % 2 == 0) {
            cacheValues.push_back(cache());
            rawValues.push_back(raw());
        } else {
            rawValues.push_back(raw());
            cacheValues.push_back(cache());
        }
    }
    return {StatsOf(cacheValues), StatsOf(rawValues)};
}

// Microseconds per call of body over count calls.
double PerCall(int count, const std::function<void(int)>& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        body(i);
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / count;
}

// A ratio above 1 means that the cache is slower than raw SQLite. The flush shows each line at
// once, even when the output goes to a file during a long run.
void Print(const char* what, int64_t rows, const char* unit, Stats cache, Stats raw) {
    std::printf(
        "%-22s %9lld rows  cache %10.2f %s [%.2f..%.2f]  raw %10.2f %s [%.2f..%.2f]  "
        "ratio %.2f\n",
        what, static_cast<long long>(rows), cache.median, unit, cache.low, cache.high, raw.median,
        unit, raw.low, raw.high, cache.median / raw.median);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = "/tmp/vx-cache-bench";
    std::vector<int64_t> sizes = {10000, 100000, 1000000};
    int repeats = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            // Cuts one number off the front per turn: "10000,100000" gives 10000 and leaves
            // "100000", which has no comma, so it is taken whole and the list becomes empty.
            for (std::string list = argv[++i]; !list.empty();) {
                const size_t comma = list.find(',');
                sizes.push_back(std::stoll(list.substr(0, comma)));
                list = comma == std::string::npos ? "" : list.substr(comma + 1);
            }
        } else if (arg == "--repeats" && i + 1 < argc) {
            // At least one repeat, because StatsOf cannot work on an empty list.
            repeats = std::max(1, std::atoi(argv[++i]));
        } else {
            folder = arg;
        }
    }
    // Must be in place before a cache is opened and outlive it, as it is what leads %APPDATA% to
    // the benchmark's folder. Each bank is released inside the loop, before this goes.
    const cachebench::Roots roots;
    std::map<std::string, std::map<int64_t, double>> lookupMedians;

    for (const int64_t rows : sizes) {
        // Set before Open, because the token hook reads the folder at the moment a path is
        // expanded. Each size has a subfolder of its own, emptied first so that Populate's ids,
        // which start at 1, meet no rows of an earlier run.
        cachebench::AppDataFolder() = folder / std::to_string(rows);
        fs::remove_all(cachebench::AppDataFolder());
        fs::create_directories(cachebench::AppDataFolder() / "kx");
        // Has to be the very file that the cache creates. Under another name SQLite would open a
        // new, empty database and Populate would end at its first prepare, for want of the tables.
        const fs::path file = cachebench::AppDataFolder() / "kx" / "tarvo_cache.db";
        CVorNodeBank* bank = nullptr;
        if (FAILED(CreateModuleObject(&bank)) || bank->Open() != NODEBANK_SUCCESS) {
            std::fprintf(stderr, "cache not opened\n");
            return 1;
        }
        bool reset = false;
        // Creates the tables that Populate inserts into. The cache is then stopped while Populate
        // writes through its own connection, and opened again on the filled file.
        bank->EnsureSchema(reset);
        bank->Stop();
        const std::vector<int64_t> ids = Populate(file, rows);
        bank->Open();
        CRawPeer raw(file);
        const int64_t files = int64_t(ids.size());
        // A fixed seed, so runs with the same sizes and repeats look up the same files.
        std::mt19937_64 random(42);
        std::vector<int64_t> keys(kLookupsPerRepeat);
        // Draws a new set of file numbers and does not reorder the old one; a number can occur
        // more than once.
        auto shuffle = [&] {
            for (int64_t& key : keys) {
                key = int64_t(random() % uint64_t(files));
            }
        };
        // Row ids are not a fixed step from the file number, because folders take ids in between:
        // file 9999 has id 10002, folder d100 takes 10003 and file 10000 has 10004.
        auto idOf = [&ids](int64_t n) { return ids[size_t(n)]; };

        // One kind of lookup for both sides, each given the same file number: cache fills a record
        // through the bank, while bind sets the parameters of sql for the raw peer.
        struct Lookup {
            const char* name;
            std::function<void(int64_t, CFileFolderOperation*)> cache;
            std::string sql;
            std::function<void(sqlite3_stmt*, int64_t)> bind;
        };
        const Lookup lookups[] = {
            {"lookup by path",
             [&](int64_t n, CFileFolderOperation* op) {
                 bank->GetFileByPath(Wide(FilePath(n)).c_str(), op, false);
             },
             "SELECT * FROM local WHERE path=?1 AND is_folder=0;",
             [](sqlite3_stmt* s, int64_t n) { BindText(s, 1, Wide(FilePath(n))); }},
            {"lookup by id",
             [&](int64_t n, CFileFolderOperation* op) {
                 bank->GetFileById(uint64_t(idOf(n)), kVault, kSid, op, false);
             },
             "SELECT * FROM local WHERE id=?1 AND vault_id=?2 AND user_sid=?3 AND is_folder=0;",
             [&](sqlite3_stmt* s, int64_t n) {
                 sqlite3_bind_int64(s, 1, idOf(n));
                 BindText(s, 2, kVault);
                 BindText(s, 3, kSid);
             }},
            {"lookup by server id",
             [&](int64_t n, CFileFolderOperation* op) {
                 bank->GetFileByServerId(uint64_t(ServerIdOf(n)), kVault, kSid, op, false);
             },
             "SELECT * FROM local WHERE server_id=?1 AND vault_id=?2 AND user_sid=?3 AND "
             "is_folder=0;",
             [&](sqlite3_stmt* s, int64_t n) {
                 sqlite3_bind_int64(s, 1, ServerIdOf(n));
                 BindText(s, 2, kVault);
                 BindText(s, 3, kSid);
             }},
            {"lookup by hash",
             [&](int64_t n, CFileFolderOperation* op) {
                 bank->GetFileByHash(Wide(HashOf(n)).c_str(), kVault, kSid, op);
             },
             "SELECT * FROM local WHERE hash=?1 AND vault_id=?2 AND user_sid=?3 AND is_folder=0;",
             [&](sqlite3_stmt* s, int64_t n) {
                 BindText(s, 1, Wide(HashOf(n)));
                 BindText(s, 2, kVault);
                 BindText(s, 3, kSid);
             }},
        };
        for (const Lookup& lookup : lookups) {
            sqlite3_stmt* s = raw.Prepare(lookup.sql);
            // Both sides look up the same keys, in turn within each repeat.
            std::vector<double> cacheRuns, rawRuns;
            // Counts hits of both sides together, one per lookup. With 7 repeats that should be 2
            // * 7 * 2000 = 28,000; another total is reported, but the timings are still printed.
            size_t found = 0;
            for (int r = 0; r < repeats; ++r) {
                // New keys for each repeat, drawn outside the timed part.
                shuffle();
                cacheRuns.push_back(PerCall(kLookupsPerRepeat, [&](int i) {
                    CFileFolderOperation* op = nullptr;
                    CreateFileFolderOperation(op);
                    lookup.cache(keys[size_t(i)], op);
                    // A record that has a server path after the call counts as found.
                    found += op->HasServerPath() ? 1 : 0;
                    op->Release();
                }));
                rawRuns.push_back(PerCall(kLookupsPerRepeat, [&](int i) {
                    lookup.bind(s, keys[size_t(i)]);
                    found += raw.Run(s);
                }));
            }
            if (found != size_t(2 * repeats * kLookupsPerRepeat)) {
                std::fprintf(stderr, "%s: %zu of %d found\n", lookup.name, found,
                             2 * repeats * kLookupsPerRepeat);
            }
            const Stats cacheStats = StatsOf(cacheRuns), rawStats = StatsOf(rawRuns);
            Print(lookup.name, rows, "us", cacheStats, rawStats);
            // Kept by name and size for the comparison of sizes at the end.
            lookupMedians[lookup.name][rows] = cacheStats.median;
        }

        // Prefix rename of Big (10,000 descendants), there and back.
        bool there = true;
        // The new path is ?4 plus the old one from behind the old prefix: C:\V\Big has 8
        // characters, so C:\V\Big\f12.txt keeps \f12.txt and becomes C:\V\Big2\f12.txt. The range
        // narrows the search, and the substr comparison makes the match exact to the letter.
        const std::string renameSql =
            "UPDATE %s SET path = ?4 || substr(path, length(?3)+1) WHERE (path >= ?1 AND path < "
            "?2 AND substr(path,1,length(?1)) = ?1 COLLATE BINARY) AND is_folder=%d;";
        const auto [cacheRename, rawRename] = MeasureSideBySide(
            repeats,
            [&] {
                const auto start = std::chrono::steady_clock::now();
                bank->RenameTree(there ? u"C:\\V\\Big" : u"C:\\V\\Big2",
                                 there ? u"C:\\V\\Big2" : u"C:\\V\\Big", false, true);
                there = !there;
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 start)
                    .count();
            },
            [&] {
                const std::u16string from = there ? u"C:\\V\\Big" : u"C:\\V\\Big2";
                const std::u16string to = there ? u"C:\\V\\Big2" : u"C:\\V\\Big";
                const auto start = std::chrono::steady_clock::now();
                // All four updates share one transaction and so one commit. IMMEDIATE takes the
                // write lock at the start and not at the first update.
                Check(sqlite3_exec(raw.Db(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
                      "begin");
                for (const char* table : {"local", "server"}) {
                    // The two tables and the two kinds make four SQL texts, so Prepare keeps four
                    // statements. Big has no subfolders, so the folder updates run without
                    // changing a row.
                    for (int kind : {1, 0}) {
                        char sql[400];
                        std::snprintf(sql, sizeof sql, renameSql.c_str(), table, kind);
                        sqlite3_stmt* s = raw.Prepare(sql);
                        BindText(s, 1, from + u"\\");
                        BindText(s, 2, from + u"]");
                        BindText(s, 3, from);
                        BindText(s, 4, to);
                        raw.Run(s);
                    }
                }
                Check(sqlite3_exec(raw.Db(), "COMMIT;", nullptr, nullptr, nullptr), "commit");
                there = !there;
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 start)
                    .count();
            });
        Print("rename 10,000 below", rows, "ms", cacheRename, rawRename);

        // The local-changes diff of the vault: the join, and per row the
        // parent folder lookups the records need.
        size_t changes = 0;
        const auto [cacheDiff, rawDiff] = MeasureSideBySide(
            repeats,
            [&] {
                NodeBankOperationList list;
                const auto start = std::chrono::steady_clock::now();
                // Takes the user's SID before the vault, the other way round from the lookups
                // above.
                bank->GetLocalChanges(kSid, kVault, list);
                const double ms = std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                changes = list.size();
                // Releasing the records comes after the clock has been read, so it does not count
                // as cache time.
                ReleaseNodeBankOperations(list);
                return ms;
            },
            [&] {
                const auto start = std::chrono::steady_clock::now();
                // Of the states that Populate writes, the condition leaves only the files in state
                // 1.
                sqlite3_stmt* join = raw.Prepare(
                    "SELECT local.id, local.server_id, local.state, local.is_folder, "
                    "local.is_shared, "
                    "local.permissions, local.hash, server.os_updated_at AS old_update_time, "
                    "local.os_updated_at AS new_update_time, server.parent_id AS old_parent_id, "
                    "local.parent_id AS new_parent_id, server.name AS old_name, local.name AS "
                    "new_name, server.path AS old_path, local.path AS new_path FROM local LEFT "
                    "OUTER "
                    "JOIN server ON local.id = server.id WHERE local.vault_id = ?1 AND "
                    "local.user_sid "
                    "= ?2 AND local.state != 2 AND local.state != 4");
                sqlite3_stmt* parent =
                    raw.Prepare("SELECT * FROM local WHERE path=?1 AND is_folder=1;");
                BindText(join, 1, kVault);
                BindText(join, 2, kSid);
                // Stepped by hand and not through Run, because a second statement has to run for
                // each row while the join stays open.
                while (sqlite3_step(join) == SQLITE_ROW) {
                    const auto* path =
                        static_cast<const char16_t*>(sqlite3_column_text16(join, 13));
                    // Column 13, counted from 0, is old_path from the server table. The outer join
                    // could leave it null, but here each local row has a server row with the same
                    // id.
                    std::u16string oldPath(path, size_t(sqlite3_column_bytes16(join, 13)) / 2);
                    // Cuts the path at its last backslash: C:\V\Big\f9.txt gives C:\V\Big, whose
                    // folder row the rename above never touched on the raw side.
                    BindText(parent, 1, oldPath.substr(0, oldPath.rfind(u'\\')));
                    raw.Run(parent);
                }
                // Needed since Run did not handle the join; the next repeat could not bind it
                // otherwise.
                sqlite3_reset(join);
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 start)
                    .count();
            });
        std::printf("(diff: %zu changed rows)\n", changes);
        Print("local-changes diff", rows, "ms", cacheDiff, rawDiff);
        bank->Release();
    }
    // Compares the last size in the list with the first, so --sizes has to be given in ascending
    // order for this to be largest against smallest. At 1.00 a lookup takes as long in the big
    // table as in the small one.
    if (sizes.size() > 1) {
        for (const auto& [name, medians] : lookupMedians) {
            std::printf("%-22s time per lookup at %lld rows / at %lld rows: %.2f\n", name.c_str(),
                        static_cast<long long>(sizes.back()), static_cast<long long>(sizes.front()),
                        medians.at(sizes.back()) / medians.at(sizes.front()));
        }
    }
    return 0;
}
