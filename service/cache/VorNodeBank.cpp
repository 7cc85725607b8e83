// The cache object: creation, opening and stopping, the sinks, the statement
// runners and the row fill, and the schema with its version rules.
#include "service/cache/VorNodeBank.h"

#include "service/cache/NodeBankSql.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <system_error>

#include "include/CatchConvention.h"
#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "platform/trace/Trace.h"
#include "sqlstore/NoCaseUtf16.h"
#include "service/backend/BackendUtils.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VorNodeBank");

// The cache is this process's alone: the engine's file system layer that
// locks the database against other processes once and keeps the log's index
// in this process's memory. With the shared one every transaction took and
// let go of file locks (a system call each, about 30 per synced file); the
// connections of this process still share the database as before. The
// store module's shim over that layer ("vorcodec-excl") writes the log frames
// of a commit in one call, where the layer alone takes two per page.
constexpr const char* kCacheFileSystem = "vorcodec-excl";

}  // namespace

namespace nodebank_sql {

const char* const kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS version (major INTEGER NOT NULL,minor INTEGER NOT NULL,created "
    "DATETIME DEFAULT CURRENT_TIMESTAMP);";
#define NODEBANK_ROW_COLUMNS                                                                    \
    "parent_id INTEGER NOT NULL,is_folder INTEGER,fs_id INTEGER,server_id "                     \
    "INTEGER,server_parent_id INTEGER,path TEXT NOT NULL COLLATE NOCASE CHECK (path <> "        \
    "''),name TEXT NOT NULL COLLATE NOCASE CHECK (name <> ''),state INTEGER NOT NULL,revision " \
    "INTEGER,selective_sync INTEGER,os_updated_at INTEGER,pyrel_updated_at INTEGER,hash TEXT "  \
    "COLLATE NOCASE,user_sid TEXT COLLATE NOCASE,vault_id TEXT COLLATE "                        \
    "NOCASE,time_taken_to_upload INTEGER,time_taken_to_download INTEGER,total_bytes_uploaded "  \
    "INTEGER,total_bytes_downloaded INTEGER,is_shared INTEGER,permissions INTEGER,created "     \
    "DATETIME DEFAULT CURRENT_TIMESTAMP,updated DATETIME DEFAULT CURRENT_TIMESTAMP);"
const char* const kCreateLocalTable =
    "CREATE TABLE IF NOT EXISTS local (id INTEGER NOT NULL PRIMARY KEY "
    "AUTOINCREMENT," NODEBANK_ROW_COLUMNS;
const char* const kCreateServerTable =
    "CREATE TABLE IF NOT EXISTS server (id INTEGER NOT NULL PRIMARY KEY," NODEBANK_ROW_COLUMNS;
const char* const kCreateLocalTrigger =
    "CREATE TRIGGER IF NOT EXISTS localtable_updated_datetime UPDATE ON local BEGIN UPDATE local "
    "SET updated=CURRENT_TIMESTAMP WHERE id=new.id; END;";
const char* const kInsertVersion = "INSERT INTO version (major,minor) VALUES (1,1);";
const char* const kReadVersion = "SELECT * FROM version ORDER BY major DESC, minor DESC LIMIT 1";

std::u16string Trimmed(const std::u16string& path) {
    if (path.empty() || path.back() != u'\\') {
        return path;
    }
    CStringW out;
    if (!CopyWithoutBackslash(CStringW(path.c_str()), out)) {
        return path;
    }
    return std::u16string(out.GetString());
}

std::u16string StoredHash(const std::u16string& hash) {
    return EnsureSha256Prefix(hash);
}

std::string BelowFolder(int first) {
    const std::string lo = "?" + std::to_string(first);
    const std::string hi = "?" + std::to_string(first + 1);
    return "path >= " + lo + " AND path < " + hi + " AND substr(path,1,length(" + lo +
           ")) = " + lo + " COLLATE BINARY";
}

void AddBelowFolderArgs(SqlArgs& args, const std::u16string& folder) {
    const std::u16string base = Trimmed(folder);
    args.push_back(SqlArg::Text(base + u"\\"));
    args.push_back(SqlArg::Text(base + u"]"));
}

bool Missing(const char16_t* text, const char16_t* what) {
    if (text) {
        return false;
    }
    TraceError(kTrace, u"%s missing", what);
    return true;
}

void CRowColumns::Add(const char* name, SqlArg value) {
    m_args.push_back(std::move(value));
    const std::string placeholder = "?" + std::to_string(m_args.size());
    const char* comma = m_names.empty() ? "" : ",";
    m_names += comma + std::string(name);
    m_values += comma + placeholder;
    m_assignments += comma + std::string(name) + "=" + placeholder;
    m_columns.emplace_back(name);
}

void CRowColumns::Changed(const CResultTable& stored, std::string& assignments,
                          SqlArgs& args) const {
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (stored.Holds(int32_t(i), m_args[i])) {
            continue;
        }
        args.push_back(m_args[i]);
        assignments +=
            (assignments.empty() ? "" : ",") + m_columns[i] + "=?" + std::to_string(args.size());
    }
}

std::string ByIdWhere(const char* idColumn) {
    return std::string(idColumn) + "=?1 AND +vault_id=?2 AND +user_sid=?3";
}

std::string ExactPath(int n) {
    const std::string p = "?" + std::to_string(n);
    return "path=" + p + " AND path=" + p + " COLLATE BINARY";
}

}  // namespace nodebank_sql

namespace {

// The indices the lookups, the reconciliation and the disk scan need, so
// that each stays linear in the vault's size. A cache made before they
// existed gets them at its next schema check, keeping its rows.
const char* const kLocalIndices[] = {
    "CREATE INDEX IF NOT EXISTS local_path_index ON local (path);",
    "CREATE INDEX IF NOT EXISTS local_parent_index ON local (parent_id);",
    "CREATE INDEX IF NOT EXISTS local_server_id_index ON local (server_id);",
    "CREATE INDEX IF NOT EXISTS local_fs_id_index ON local (fs_id);",
    "CREATE INDEX IF NOT EXISTS local_hash_index ON local (hash);",
    "CREATE INDEX IF NOT EXISTS local_vault_index ON local (user_sid,vault_id,state);",
    // Only the rows the local-changes diff reads, so that it grows with the
    // changes, not with the vault.
    ("CREATE INDEX IF NOT EXISTS local_changes_index ON local (vault_id,user_sid) WHERE state != 2 "
     "AND state != 4;"),
};
const char* const kServerIndices[] = {
    "CREATE INDEX IF NOT EXISTS server_path_index ON server (path);",
    "CREATE INDEX IF NOT EXISTS server_server_id_index ON server (server_id);",
    "CREATE INDEX IF NOT EXISTS server_parent_index ON server (server_parent_id);",
};

// Reported with the caller's code address as the failing site.
__attribute__((noinline)) void ReportOccurrence(HRESULT code) {
    vxLib::CErrorReport().Report(__builtin_return_address(0), code, 1);
}

}  // namespace

void ReleaseNodeBankOperations(NodeBankOperationMap& map) {
    for (auto& [path, op] : map) {
        if (op) {
            op->Release();
        }
    }
    map.clear();
}

void ReleaseNodeBankOperations(NodeBankOperationList& list) {
    for (CFileFolderOperation* op : list) {
        if (op) {
            op->Release();
        }
    }
    list.clear();
}

HRESULT CSqlStoreLoader::LoadFromStoreFolder(const WCHAR* fileName) {
    if (!fileName) {
        return VOR_E_INVALIDARG;
    }
    CStringW folder;
    if (vxLib::ExpandPath(kSqlStoreFolderToken, folder) != 1) {
        TraceError(kTrace, u"%s could not be expanded", kSqlStoreFolderToken);
        return VOR_E_NOTFOUND;
    }
    std::u16string path(folder.GetString());
    if (path.empty() || path.back() != u'\\') {
        path += u'\\';
    }
    path += fileName;
    return Load(path.c_str());
}

HRESULT CSqlStoreLoader::CreateSqlObject(IVorDSSQL** out) {
    if (!IsLoaded()) {
        if (HRESULT hr = LoadFromStoreFolder(kSqlStoreModuleName); FAILED(hr)) {
            return hr;
        }
    }
    return CreateObject(CLSID_VorDSSQL, IID_IVorDSSQL, reinterpret_cast<void**>(out));
}

CNodeBankLock::CNodeBankLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_readers, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

CNodeBankLock::~CNodeBankLock() {
    pthread_rwlock_destroy(&m_readers);
}

CVorNodeBank::CVorNodeBank() = default;

CVorNodeBank::~CVorNodeBank() {
    Stop();
    SetChangeSink(nullptr);
    SetSelectiveSyncSink(nullptr);
    m_loader.Unload();
}

HRESULT CVorNodeBank::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorNodeBank;
    return AnswerQuery(out, known ? static_cast<IVorNodeBank*>(this) : nullptr);
}

int32_t CVorNodeBank::Open() {
    return NODEBANK_GUARD(NODEBANK_FAILURE, {
        std::lock_guard lock(m_lock);
        if (m_sql && m_db) {
            // Already open: the connection in use stays the one of record.
            return NODEBANK_SUCCESS;
        }
        if (!m_sql) {
            const HRESULT hr = m_loader.CreateSqlObject(&m_sql);
            if (FAILED(hr) || !m_sql) {
                TraceError(kTrace, u"SQL object not created: 0x%08X", uint32_t(hr));
                ReportOccurrence(E_NOINTERFACE);
                m_sql = nullptr;
                return NODEBANK_FAILURE;
            }
        }
        CStringW path;
        if (vxLib::ExpandPath(kNodeBankDatabasePath, path) != 1) {
            TraceError(kTrace, u"%s could not be expanded", kNodeBankDatabasePath);
            return NODEBANK_FAILURE;
        }
        sqlite3* db = nullptr;
        const int rc = m_sql->sqlite3_open16_v2(
            path.GetString(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kCacheFileSystem);
        if (rc != SQLITE_OK || !db) {
            TraceError(kTrace, u"cache database %s not opened: %d", path.GetString(), rc);
            if (db) {
                m_sql->sqlite3_close(db);
            }
            return NODEBANK_FAILURE;
        }
        m_sql->sqlite3_extended_result_codes(db, 1);
        // A savepoint's undo pages stay in memory: on disk each write under
        // a savepoint made, grew and deleted a file of its own. They are only
        // needed to roll the savepoint back, never after a crash.
        m_sql->sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
        // A new cache has pages of 1 KiB: a commit writes each page it
        // changes whole to the log, and a file's rows change a page in each
        // of up to ten indices, so with the engine's 4 KiB a file cost about
        // 60 KiB of log; the engine's own work per file also shrinks with the
        // page. A cache made before keeps its page size.
        m_sql->sqlite3_exec(db, "PRAGMA page_size=1024;", nullptr, nullptr, nullptr);
        // The engine's NOCASE works on UTF-8 and converts both sides of every
        // comparison of this UTF-16 database; this one compares the UTF-16
        // text in the same order (without it the engine's own is used).
        if (m_sql->sqlite3_create_collation(db, "NOCASE", SQLITE_UTF16LE, nullptr,
                                            CompareNoCaseUtf16) != SQLITE_OK) {
            TraceWarning(kTrace, u"UTF-16 letter-case comparison not registered");
        }
        UseWriteAheadLog(db);
        m_db = db;
        m_databasePath = m_writeAheadLog ? std::u16string(path.GetString()) : std::u16string();
        m_logPath = std::u16string(path.GetString()) + u"-wal";
        if (m_writeAheadLog) {
            OpenCheckpointer(path.GetString());
            StartSyncer();
        }
        return NODEBANK_SUCCESS;
    });
}

namespace {
// About the engine's own interval (a thousand pages) for small commits.
constexpr uint64_t kCommitsPerCheckpoint = 200;
// A checkpoint meets a lock only while the log is being reset or recovered.
constexpr int kCheckpointBusyTimeoutMs = 5000;
// A log grown past this many frames (16 MiB of 1 KiB pages) is copied to its
// end after a checkpoint, with the writes held, so that it starts over. That
// copy syncs the log and the database under the lock (7 ms in the median),
// so it is rare: about once in six checkpoints of a steady stream of writes.
constexpr int64_t kLogFramesToCatchUp = 16384;
}  // namespace

// Under m_lock, with the writes' connection open.
void CVorNodeBank::OpenCheckpointer(const std::u16string& path) {
    std::lock_guard running(m_checkpointLock);
    sqlite3* db = nullptr;
    const int rc =
        m_sql->sqlite3_open16_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, kCacheFileSystem);
    if (rc != SQLITE_OK || !db) {
        // The engine keeps checkpointing at commits: slower, as safe.
        TraceWarning(kTrace, u"checkpoint connection to %s not opened: %d", path, rc);
        if (db) {
            m_sql->sqlite3_close(db);
        }
        return;
    }
    m_sql->sqlite3_busy_timeout(db, kCheckpointBusyTimeoutMs);
    char* error = nullptr;
    if (m_sql->sqlite3_exec(m_db, "PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, &error) !=
        SQLITE_OK) {
        TraceWarning(kTrace, "checkpoints left to the engine: %S", error ? error : "");
        m_sql->sqlite3_close(db);
        db = nullptr;
    }
    if (error) {
        m_sql->sqlite3_free(error);
    }
    m_checkpointDb = db;
}

void CVorNodeBank::CloseCheckpointer() {
    std::lock_guard running(m_checkpointLock);
    if (!m_checkpointDb) {
        return;
    }
    if (const int rc = m_sql->sqlite3_close(m_checkpointDb); rc != SQLITE_OK) {
        TraceError(kTrace, u"checkpoint connection not closed: %d", rc);
    }
    m_checkpointDb = nullptr;
}

void CVorNodeBank::CheckpointIfDue() {
    if (m_lock.HeldHere()) {
        return;
    }
    const uint64_t writes = m_writeCommits.load();
    if (writes - m_checkpointedAt.load() < kCommitsPerCheckpoint) {
        return;
    }
    std::unique_lock running(m_checkpointLock, std::try_to_lock);
    if (!running) {
        return;  // another thread is at it
    }
    m_checkpointedAt = writes;
    int64_t logFrames = 0;
    if (!CheckpointPassive(logFrames) || logFrames < kLogFramesToCatchUp) {
        return;
    }
    // The log starts over at the first write after a checkpoint that copied
    // all of it; under a steady stream of commits each checkpoint ends behind
    // the commits made while it ran, and the log would grow without end. The
    // frames left are few: they are copied with the writes held (the cache's
    // lock before the checkpoint's, as at the opening).
    running.unlock();
    std::lock_guard held(m_lock);
    std::lock_guard again(m_checkpointLock);
    CheckpointPassive(logFrames);
}

// Under m_checkpointLock. Passive: it copies what no reader still needs and
// waits for no one; what is left goes with the next one. logFrames: the
// frames in the log when it started.
bool CVorNodeBank::CheckpointPassive(int64_t& logFrames) {
    logFrames = 0;
    if (!m_checkpointDb) {
        return false;
    }
    char* error = nullptr;
    const int rc = m_sql->sqlite3_exec(
        m_checkpointDb, "PRAGMA wal_checkpoint(PASSIVE);",
        +[](void* out, int columns, char** values, char**) {
            // busy, frames in the log, frames copied
            if (columns == 3 && values[1]) {
                *static_cast<int64_t*>(out) = std::strtoll(values[1], nullptr, 10);
            }
            return 0;
        },
        &logFrames, &error);
    if (rc != SQLITE_OK) {
        TraceWarning(kTrace, "checkpoint failed: %S", error ? error : "");
    }
    if (error) {
        m_sql->sqlite3_free(error);
    }
    return rc == SQLITE_OK;
}

void CVorNodeBank::UseWriteAheadLog(sqlite3* db) {
    // A commit then costs one sync of the log instead of the rollback
    // journal's three or four (journal, database, folder), and a crash at
    // any point leaves the last committed state. The engine does not sync
    // the log at a commit (synchronous NORMAL): SyncLog does, outside the
    // cache's lock, so that a sync serves every commit waiting for one.
    char* error = nullptr;
    // The mode the connection is in afterwards: a database that cannot have
    // the log (one in memory) answers with its own.
    bool walMode = false;
    const int rc = m_sql->sqlite3_exec(
        db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
        +[](void* flag, int columns, char** values, char**) {
            if (columns == 1 && values[0] && std::string_view(values[0]) == "wal") {
                *static_cast<bool*>(flag) = true;
            }
            return 0;
        },
        &walMode, &error);
    m_writeAheadLog = rc == SQLITE_OK && walMode;
    if (!m_writeAheadLog) {
        // The rollback journal syncs every commit itself.
        m_sql->sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // The rollback journal stays: slower, as safe.
        TraceWarning(kTrace, "write-ahead log not used (%d): %S", rc, error ? error : "");
    }
    if (error) {
        m_sql->sqlite3_free(error);
    }
}

void CVorNodeBank::FinalizeStatements(StatementCache& cache) {
    for (auto& [text, statement] : cache) {
        m_sql->sqlite3_finalize(statement);
    }
    cache.clear();
}

int32_t CVorNodeBank::Stop() {
    TraceInfo(kTrace, u"Stop");
    // The syncer's last sync and checkpoint first; then the checkpoints'
    // connection before the writes' one: the last one closed takes the log in.
    StopSyncer();
    CloseCheckpointer();
    std::lock_guard lock(m_lock);
    if (!m_sql) {
        return NODEBANK_SUCCESS;
    }
    int32_t status = NODEBANK_SUCCESS;
    CloseReaders();
    FinalizeStatements(m_statements);
    if (m_db) {
        if (const int rc = m_sql->sqlite3_close(m_db); rc != SQLITE_OK) {
            TraceError(kTrace, u"cache database not closed: %d", rc);
            status = NODEBANK_FAILURE;
        }
        m_db = nullptr;
    }
    CloseLogFile();
    m_sql->Release();
    m_sql = nullptr;
    return status;
}

int32_t CVorNodeBank::SetChangeSink(INodeBankChangeSink* sink) {
    INodeBankChangeSink* old = nullptr;
    {
        std::lock_guard lock(m_sinkLock);
        if (sink) {
            sink->AddRef();
        }
        old = std::exchange(m_changeSink, sink);
    }
    if (old) {
        old->Release();
    }
    return NODEBANK_SUCCESS;
}

int32_t CVorNodeBank::SetSelectiveSyncSink(ISelectiveSyncSink* sink) {
    ISelectiveSyncSink* old = nullptr;
    {
        std::lock_guard lock(m_sinkLock);
        if (sink) {
            sink->AddRef();
        }
        old = std::exchange(m_selectiveSyncSink, sink);
    }
    if (old) {
        old->Release();
    }
    return NODEBANK_SUCCESS;
}

vxLib::CVorPtr<INodeBankChangeSink> CVorNodeBank::TakeChangeSink() {
    std::lock_guard lock(m_sinkLock);
    return vxLib::CVorPtr<INodeBankChangeSink>(m_changeSink);
}

vxLib::CVorPtr<ISelectiveSyncSink> CVorNodeBank::GetSelectiveSyncSink() {
    std::lock_guard lock(m_sinkLock);
    return vxLib::CVorPtr<ISelectiveSyncSink>(m_selectiveSyncSink);
}

namespace {

void TraceSinkResult(HRESULT hr, const char16_t* what) {
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"change sink failed %s: 0x%08X", what, uint32_t(hr));
    }
}

}  // namespace

void CVorNodeBank::Tell(std::function<void(INodeBankChangeSink*)> tell) {
    // Another thread's notice is told at once, without waiting for the batch.
    if (m_heldBy.load() == std::this_thread::get_id()) {
        m_heldNotices->push_back(std::move(tell));
        return;
    }
    if (auto sink = TakeChangeSink()) {
        tell(sink.Get());
    }
}

void CVorNodeBank::NotifyFileAdded(CFileFolderOperation* op) {
    Tell([id = op->GetLocalId(), parent = op->GetLocalParentId(),
          path = op->GetPath()](INodeBankChangeSink* sink) {
        TraceSinkResult(sink->OnFileAdded(id, parent, path), u"OnFileAdded");
    });
}

void CVorNodeBank::NotifyFolderAdded(CFileFolderOperation* op) {
    Tell([id = op->GetLocalId(), parent = op->GetLocalParentId(),
          path = op->GetPath()](INodeBankChangeSink* sink) {
        TraceSinkResult(sink->OnFolderAdded(id, parent, path), u"OnFolderAdded");
    });
}

void CVorNodeBank::NotifyFileUpdated(CFileFolderOperation* op, bool stateChanged) {
    Tell([id = op->GetLocalId(), parent = op->GetLocalParentId(), path = op->GetPath(),
          state = op->GetState(), stateChanged](INodeBankChangeSink* sink) {
        TraceSinkResult(sink->OnFileAdded(id, parent, path), u"OnFileAdded");
        if (stateChanged) {
            TraceSinkResult(sink->OnFileStateChanged(id, path, state), u"OnFileStateChanged");
        }
    });
}

void CVorNodeBank::NotifyFolderUpdated(CFileFolderOperation* op, bool stateChanged) {
    Tell([id = op->GetLocalId(), parent = op->GetLocalParentId(), path = op->GetPath(),
          state = op->GetState(), stateChanged](INodeBankChangeSink* sink) {
        TraceSinkResult(sink->OnFolderAdded(id, parent, path), u"OnFolderAdded");
        if (stateChanged) {
            TraceSinkResult(sink->OnFolderStateChanged(id, path, state), u"OnFolderStateChanged");
        }
    });
}

sqlite3_stmt* CVorNodeBank::Prepare(sqlite3* db, StatementCache& cache, const std::string& sql) {
    if (auto found = cache.find(sql); found != cache.end()) {
        return found->second;
    }
    sqlite3_stmt* statement = nullptr;
    const int rc = m_sql->sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK || !statement) {
        TraceError(kTrace, "statement not prepared (%d): %S [%S]", rc, m_sql->sqlite3_errmsg(db),
                   sql);
        if (statement) {
            m_sql->sqlite3_finalize(statement);
        }
        return nullptr;
    }
    cache.emplace(sql, statement);
    return statement;
}

HRESULT CVorNodeBank::ExecOnce(const std::string& sql, const SqlArgs& args, int32_t* changed,
                               int& rc) {
    rc = SQLITE_OK;
    if (!m_sql || !m_db) {
        TraceError(kTrace, u"cache not open");
        return E_POINTER;
    }
    sqlite3_stmt* statement = Prepare(sql);
    if (!statement) {
        rc = m_sql->sqlite3_errcode(m_db);
        return E_FAIL;
    }
    rc = BindSqlArgs(m_sql, statement, args);
    while (rc == SQLITE_OK) {
        const int step = m_sql->sqlite3_step(statement);
        if (step == SQLITE_DONE) {
            break;
        }
        if (step != SQLITE_ROW) {
            rc = step;
        }
    }
    m_sql->sqlite3_reset(statement);
    m_sql->sqlite3_clear_bindings(statement);
    if (rc != SQLITE_OK) {
        TraceError(kTrace, "statement failed (%d): %S", rc, m_sql->sqlite3_errmsg(m_db));
        TraceVerbose(kTrace, "statement: %S", sql);
        return E_FAIL;
    }
    if (changed) {
        *changed = m_sql->sqlite3_changes(m_db);
    }
    return S_OK;
}

namespace {
// The bank whose writes the calling thread commits without a disk wait.
thread_local const CVorNodeBank* t_withoutDiskWait = nullptr;
}  // namespace

HRESULT CVorNodeBank::Exec(const std::string& sql, const SqlArgs& args, int32_t* changed) {
    const HRESULT hr = ExecLocked(sql, args, changed);
    // A statement that committed by itself may be the one that makes the log
    // due for its checkpoint (none is run while the lock is held).
    CheckpointIfDue();
    return hr;
}

HRESULT CVorNodeBank::ExecLocked(const std::string& sql, const SqlArgs& args, int32_t* changed) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (sql.empty()) {
            TraceError(kTrace, u"Exec without a statement");
            return E_INVALIDARG;
        }
        std::lock_guard lock(m_lock);
        HRESULT hr = S_OK;
        int rc = SQLITE_OK;
        for (int attempt = 0; attempt < 2; ++attempt) {
            hr = ExecOnce(sql, args, changed, rc);
            if (hr != E_FAIL) {
                break;
            }
        }
        if (hr == E_FAIL) {
            ReportOccurrence(E_FAIL);
        }
        // A statement outside a transaction committed by itself.
        if (SUCCEEDED(hr) && m_writeAheadLog && !m_inOwnTransaction && m_transactionDepth == 0 &&
            m_sql->sqlite3_get_autocommit(m_db)) {
            ++m_writeCommits;
            const uint64_t commit = ++m_commits;
            if (t_withoutDiskWait != this || !WakeSyncer()) {
                hr = SyncLog(commit);
            }
        }
        return hr;
    });
}

HRESULT CVorNodeBank::RunWithoutDiskWait(const std::function<HRESULT()>& body) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!body) {
            return E_INVALIDARG;
        }
        struct Scope {
            const CVorNodeBank* previous;
            explicit Scope(const CVorNodeBank* bank) : previous(t_withoutDiskWait) {
                t_withoutDiskWait = bank;
            }
            ~Scope() { t_withoutDiskWait = previous; }
        } scope(this);
        return body();
    });
}

HRESULT CVorNodeBank::AfterCommit(HRESULT hr, uint64_t commit) {
    if (FAILED(hr)) {
        return hr;
    }
    if (commit != 0 && t_withoutDiskWait == this && WakeSyncer()) {
        return hr;  // the syncer checkpoints too
    }
    if (commit != 0) {
        hr = SyncLog(commit);
    }
    CheckpointIfDue();
    return hr;
}

bool CVorNodeBank::WakeSyncer() {
    {
        std::lock_guard lock(m_syncerLock);
        if (!m_syncerRunning) {
            return false;
        }
        m_syncerWanted = true;
    }
    m_syncerWake.notify_one();
    return true;
}

// Under m_lock, with the log in use.
void CVorNodeBank::StartSyncer() {
    std::lock_guard lock(m_syncerLock);
    if (m_syncer.joinable()) {
        return;
    }
    m_syncerStop = false;
    m_syncerWanted = false;
    try {
        m_syncer = std::thread([this] { SyncerMain(); });
        m_syncerRunning = true;
    } catch (const std::system_error& e) {
        // Commits without a disk wait then sync on their own thread.
        TraceWarning(kTrace, "log syncer not started: %S", e.what());
    }
}

// A commit that finds the syncer stopping syncs on its own thread; one that
// asked before is synced before the syncer ends.
void CVorNodeBank::StopSyncer() {
    {
        std::lock_guard lock(m_syncerLock);
        if (!m_syncerRunning) {
            return;
        }
        m_syncerRunning = false;
        m_syncerStop = true;
    }
    m_syncerWake.notify_one();
    m_syncer.join();
}

// Each sync covers every commit made before it started; commits made while
// it runs ask for the next one. A sync asked for is done before stopping.
void CVorNodeBank::SyncerMain() {
    std::unique_lock lock(m_syncerLock);
    for (;;) {
        m_syncerWake.wait(lock, [this] { return m_syncerWanted || m_syncerStop; });
        if (!m_syncerWanted) {
            return;
        }
        m_syncerWanted = false;
        lock.unlock();
        // A failure is traced and reported by SyncLog; the next commit syncs
        // again.
        SyncLog(m_commits.load());
        CheckpointIfDue();
        lock.lock();
    }
}

// Commits that wait here while another thread syncs are all taken to the
// disk by the next sync: the number read before it covers every commit
// whose frames were written before it started.
HRESULT CVorNodeBank::SyncLog(uint64_t commit) {
    std::lock_guard lock(m_syncLock);
    if (m_syncedCommits >= commit) {
        return S_OK;
    }
    const uint64_t covered = m_commits.load();
    if (m_logFile == INVALID_HANDLE_VALUE) {
        m_logFile = CreateFileW(m_logPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (m_logFile == INVALID_HANDLE_VALUE || !m_flushLog.load()(m_logFile)) {
        const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        // The write is in the cache but not known to be on the disk: the
        // caller hears of the failure, and the next commit tries again.
        TraceError(kTrace, u"log of %s not synced: 0x%08X", m_logPath, uint32_t(hr));
        ReportOccurrence(FAILED(hr) ? hr : E_FAIL);
        CloseLogFile();
        return FAILED(hr) ? hr : E_FAIL;
    }
    m_syncedCommits = covered;
    return S_OK;
}

void CVorNodeBank::CloseLogFile() {
    if (m_logFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_logFile);
        m_logFile = INVALID_HANDLE_VALUE;
    }
}

HRESULT CVorNodeBank::RunTransaction(bool write, const std::function<HRESULT()>& body,
                                     uint64_t& commit) {
    std::lock_guard lock(m_lock);
    commit = 0;
    struct OwnTransaction {
        bool& flag;
        explicit OwnTransaction(bool& value) : flag(value) { flag = true; }
        ~OwnTransaction() { flag = false; }
    } own(m_inOwnTransaction);
    if (HRESULT hr = Exec(write ? "BEGIN IMMEDIATE;" : "BEGIN;", {}); FAILED(hr)) {
        return hr;
    }
    m_transactionDepth = 1;
    HRESULT hr = E_FAIL;
    try {
        hr = body();
    } catch (...) {
        m_transactionDepth = 0;
        int rc = SQLITE_OK;
        ExecOnce("ROLLBACK;", {}, nullptr, rc);
        throw;
    }
    m_transactionDepth = 0;
    if (SUCCEEDED(hr)) {
        hr = Exec("COMMIT;", {});
        if (FAILED(hr)) {
            TraceError(kTrace, u"commit failed: 0x%08X, the write is undone", uint32_t(hr));
        } else if (write && m_writeAheadLog) {
            ++m_writeCommits;
            commit = ++m_commits;
        }
    }
    if (FAILED(hr)) {
        int rc = SQLITE_OK;
        ExecOnce("ROLLBACK;", {}, nullptr, rc);
    }
    return hr;
}

HRESULT CVorNodeBank::RunNested(bool savepoint, const std::function<HRESULT()>& body) {
    std::lock_guard lock(m_lock);
    struct Depth {
        int32_t& depth;
        explicit Depth(int32_t& value) : depth(value) { ++depth; }
        ~Depth() { --depth; }
    };
    if (!savepoint) {
        Depth nested(m_transactionDepth);
        return body();
    }
    if (HRESULT hr = Exec("SAVEPOINT nested;", {}); FAILED(hr)) {
        return hr;
    }
    auto undo = [this] {
        int rc = SQLITE_OK;
        ExecOnce("ROLLBACK TO nested;", {}, nullptr, rc);
        ExecOnce("RELEASE nested;", {}, nullptr, rc);
    };
    HRESULT hr = E_FAIL;
    try {
        Depth nested(m_transactionDepth);
        hr = body();
    } catch (...) {
        undo();
        throw;
    }
    if (SUCCEEDED(hr)) {
        hr = Exec("RELEASE nested;", {});
    }
    if (FAILED(hr)) {
        undo();
    }
    return hr;
}

HRESULT CVorNodeBank::Query(CResultTable& table, const std::string& sql, const SqlArgs& args) {
    // Inside a transaction a query reads on the writes' connection, seeing
    // what the transaction wrote; with no write running it reads there too:
    // a reader drops its page cache at every commit and reads its pages
    // anew, that connection keeps them, and the query is over in a fraction.
    std::unique_lock lock(m_lock, std::defer_lock);
    if (!m_lock.HeldHere() && !lock.try_lock()) {
        // A write is running: the query waits for its end, on a reader.
        std::shared_lock shared(m_lock);
        if (!m_sql || !m_db) {
            TraceError(kTrace, u"cache not open");
            return E_INVALIDARG;
        }
        if (std::unique_ptr<CReader> reader = TakeReader()) {
            sqlite3_stmt* statement = Prepare(reader->db, reader->statements, sql);
            const HRESULT hr = statement ? table.Query(m_sql, reader->db, statement, args) : E_FAIL;
            GiveBackReader(std::move(reader));
            return hr;
        }
    }
    if (!lock.owns_lock()) {
        lock.lock();
    }
    if (!m_sql || !m_db) {
        TraceError(kTrace, u"cache not open");
        return E_INVALIDARG;
    }
    sqlite3_stmt* statement = Prepare(sql);
    if (!statement) {
        return E_FAIL;
    }
    return table.Query(m_sql, m_db, statement, args);
}

namespace {
// About the threads that query at once: the command threads, the handler's
// and the channel's.
constexpr size_t kMaxReaders = 8;
}  // namespace

std::unique_ptr<CVorNodeBank::CReader> CVorNodeBank::TakeReader() {
    {
        std::lock_guard lock(m_readerLock);
        if (!m_freeReaders.empty()) {
            std::unique_ptr<CReader> reader = std::move(m_freeReaders.back());
            m_freeReaders.pop_back();
            return reader;
        }
        if (m_databasePath.empty() || m_openReaders >= kMaxReaders) {
            return nullptr;
        }
        ++m_openReaders;
    }
    std::unique_ptr<CReader> reader = OpenReader();
    if (!reader) {
        std::lock_guard lock(m_readerLock);
        --m_openReaders;
    }
    return reader;
}

void CVorNodeBank::GiveBackReader(std::unique_ptr<CReader> reader) {
    std::lock_guard lock(m_readerLock);
    m_freeReaders.push_back(std::move(reader));
}

std::unique_ptr<CVorNodeBank::CReader> CVorNodeBank::OpenReader() {
    sqlite3* db = nullptr;
    const int rc = m_sql->sqlite3_open16_v2(m_databasePath.c_str(), &db, SQLITE_OPEN_READWRITE,
                                            kCacheFileSystem);
    // Its text comparisons must be the writes' connection's, or it would
    // read the indices in another order.
    if (rc != SQLITE_OK || !db ||
        m_sql->sqlite3_create_collation(db, "NOCASE", SQLITE_UTF16LE, nullptr,
                                        CompareNoCaseUtf16) != SQLITE_OK ||
        m_sql->sqlite3_exec(db, "PRAGMA query_only=1;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        TraceWarning(kTrace, u"query connection not opened: %d", rc);
        if (db) {
            m_sql->sqlite3_close(db);
        }
        return nullptr;
    }
    m_sql->sqlite3_extended_result_codes(db, 1);
    // A reader meets a lock only while the log is being reset or recovered.
    m_sql->sqlite3_busy_timeout(db, kCheckpointBusyTimeoutMs);
    auto reader = std::make_unique<CReader>();
    reader->db = db;
    return reader;
}

void CVorNodeBank::CloseReaders() {
    std::lock_guard lock(m_readerLock);
    for (const std::unique_ptr<CReader>& reader : m_freeReaders) {
        FinalizeStatements(reader->statements);
        if (const int rc = m_sql->sqlite3_close(reader->db); rc != SQLITE_OK) {
            TraceError(kTrace, u"query connection not closed: %d", rc);
        }
    }
    m_freeReaders.clear();
    m_openReaders = 0;
}

HRESULT CVorNodeBank::QueryOne(const std::string& sql, const SqlArgs& args,
                               CFileFolderOperation* op) {
    if (sql.empty() || !op) {
        TraceError(kTrace, u"QueryOne without a statement or a record");
        return E_INVALIDARG;
    }
    CResultTable table;
    if (HRESULT hr = Query(table, sql, args); FAILED(hr)) {
        TraceError(kTrace, "query failed: %S", sql);
        return hr;
    }
    if (table.RowCount() == 0) {
        return S_OK;
    }
    if (HRESULT hr = RowToOperation(table, op); FAILED(hr)) {
        LogEventError(u"failed to populate file/folder with db table entry");
        TraceError(kTrace, u"row not read: 0x%08X", uint32_t(hr));
        return hr;
    }
    if (table.RowCount() > 1) {
        LogEventWarning(u"Multiple rows of data found. Only the first row is used.");
        // The first text argument (a path, mostly) tells which rows to look at.
        const auto text = std::find_if(args.begin(), args.end(), [](const SqlArg& arg) {
            return arg.kind == SqlArg::Kind::Text;
        });
        TraceWarning(kTrace, u"%d rows for %s: %S", table.RowCount(),
                     text == args.end() ? std::u16string() : text->text, sql);
    }
    return S_OK;
}

HRESULT CVorNodeBank::QueryValue(const std::string& sql, const SqlArgs& args,
                                 std::string_view column, std::u16string& out) {
    if (sql.empty() || column.empty()) {
        TraceError(kTrace, u"QueryValue without a statement or a column");
        return E_INVALIDARG;
    }
    CResultTable table;
    if (HRESULT hr = Query(table, sql, args); FAILED(hr)) {
        return hr;
    }
    if (table.RowCount() == 0) {
        TraceVerbose(kTrace, "no row for: %S", sql);
        return E_FAIL;
    }
    std::optional<std::u16string> value = table.GetValue(column);
    if (!value || value->empty()) {
        TraceVerbose(kTrace, "no %S in: %S", std::string(column), sql);
        return E_FAIL;
    }
    out = std::move(*value);
    return S_OK;
}

HRESULT CVorNodeBank::QueryInt(const std::string& sql, const SqlArgs& args, std::string_view column,
                               int32_t& out) {
    int64_t value = 0;
    const HRESULT hr = QueryInt64(sql, args, column, value);
    if (SUCCEEDED(hr)) {
        out = int32_t(value);
    }
    return hr;
}

HRESULT CVorNodeBank::QueryInt64(const std::string& sql, const SqlArgs& args,
                                 std::string_view column, int64_t& out) {
    std::u16string text;
    const HRESULT hr = QueryValue(sql, args, column, text);
    if (SUCCEEDED(hr)) {
        out = ParseInt64(text);
    }
    return hr;
}

bool CVorNodeBank::HasRows(const std::string& sql, const SqlArgs& args) {
    return NODEBANK_GUARD(false, {
        if (sql.empty()) {
            TraceError(kTrace, u"HasRows without a statement");
            return false;
        }
        CResultTable table;
        if (FAILED(Query(table, sql, args))) {
            TraceError(kTrace, "query failed: %S", sql);
            return false;
        }
        if (table.RowCount() == 0) {
            return false;
        }
        TraceInfo(kTrace, "rows for: %S", sql);
        LogEventInformation(u"Database has entries for query %S", sql);
        do {
            if (!table.IsNull("server_id")) {
                TraceInfo(kTrace, "server_id %I64d", table.GetInt64("server_id", 0));
            } else if (!table.IsNull("id")) {
                TraceInfo(kTrace, "id %I64d", table.GetInt64("id", 0));
            } else {
                TraceInfo(kTrace, "a row with neither server_id nor id");
            }
        } while (SUCCEEDED(table.NextRow()) && !table.IsEof());
        return true;
    });
}

HRESULT CVorNodeBank::RowToOperation(const CResultTable& row, CFileFolderOperation* op) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        // The item's fields are set and cleared on one copy that replaces the
        // record's item at the end: a NULL column clears its field, so that no
        // older value survives.
        CFileFolderOperation::ServiceItem item = op->GetServiceItem();
        op->SetLocalId(uint64_t(row.GetInt64("id", 0)));
        op->SetLocalParentId(uint64_t(row.GetInt64("parent_id", 0)));
        item.set_name(WideToUtf8(row.GetString("name", u"")));
        item.set_path(WideToUtf8(row.GetString("path", u"")));
        op->SetState(row.GetInt("state", 0));
        if (!row.IsNull("fs_id")) {
            op->SetFsId(uint64_t(row.GetInt64("fs_id", 0)));
        }
        if (row.IsNull("server_id")) {
            item.clear_id();
        } else {
            item.set_id(uint64_t(row.GetInt64("server_id", 0)));
        }
        if (row.IsNull("server_parent_id")) {
            item.clear_parent_serviceitem_id();
        } else {
            item.set_parent_serviceitem_id(uint64_t(row.GetInt64("server_parent_id", 0)));
        }
        if (row.IsNull("pyrel_updated_at")) {
            item.clear_updated_at();
        } else {
            item.set_updated_at(uint64_t(row.GetInt64("pyrel_updated_at", 0)));
        }
        if (row.IsNull("revision")) {
            item.clear_revision();
        } else {
            item.set_revision(uint32_t(row.GetInt64("revision", 0)));
        }
        op->SetUserSid(row.GetString("user_sid", u""));
        op->SetVaultId(row.GetString("vault_id", u""));
        if (!row.IsNull("selective_sync")) {
            op->SetSelectiveSync(row.GetInt("selective_sync", 0));
        }
        if (!row.IsNull("is_shared")) {
            item.set_shared(row.GetInt("is_shared", 0) != 0);
        }
        if (!row.IsNull("permissions")) {
            item.set_shared_item_permissions(
                static_cast<vxschema::kavora::Permission>(row.GetInt("permissions", 0)));
        }
        const bool folder = row.GetInt("is_folder", 0) != 0;
        item.set_type(folder ? vxschema::kavora::FOLDER : vxschema::kavora::FILE);
        if (!folder) {
            if (row.IsNull("os_updated_at")) {
                item.clear_os_updated_at();
            } else {
                item.set_os_updated_at(uint64_t(row.GetInt64("os_updated_at", 0)));
            }
            if (row.IsNull("hash")) {
                item.clear_hash();
            } else {
                item.set_hash(WideToUtf8(EnsureSha256Prefix(row.GetString("hash", u""))));
            }
        }
        op->SetServiceItem(item);
        return S_OK;
    });
}

// Schema and versioning.

HRESULT CVorNodeBank::ReadVersion(int32_t& major, int32_t& minor) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        CResultTable table;
        if (HRESULT hr = Query(table, nodebank_sql::kReadVersion, {}); FAILED(hr)) {
            return hr;
        }
        if (table.RowCount() == 0) {
            return E_FAIL;
        }
        const int64_t readMajor = table.GetInt64("major", -1);
        const int64_t readMinor = table.GetInt64("minor", -1);
        if (readMajor == -1 || readMinor == -1) {
            return E_FAIL;
        }
        major = int32_t(readMajor);
        minor = int32_t(readMinor);
        return S_OK;
    });
}

HRESULT CVorNodeBank::DropTable(const char* table) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        const HRESULT hr = Exec(std::string("DROP TABLE IF EXISTS ") + table + ";", {});
        if (FAILED(hr)) {
            TraceError(kTrace, "table %S not dropped: 0x%08X", table, uint32_t(hr));
            ReportOccurrence(hr);
        }
        return hr;
    });
}

HRESULT CVorNodeBank::CreateVersionTable() {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        const HRESULT hr = Exec(nodebank_sql::kCreateVersionTable, {});
        if (FAILED(hr)) {
            TraceError(kTrace, u"version table not created: 0x%08X", uint32_t(hr));
            ReportOccurrence(hr);
        }
        return hr;
    });
}

HRESULT CVorNodeBank::CreateTables(bool server) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        HRESULT hr =
            Exec(server ? nodebank_sql::kCreateServerTable : nodebank_sql::kCreateLocalTable, {});
        if (FAILED(hr)) {
            TraceError(kTrace, u"row table not created: 0x%08X", uint32_t(hr));
            ReportOccurrence(hr);
            return hr;
        }
        if (!server) {
            if (HRESULT trigger = Exec(nodebank_sql::kCreateLocalTrigger, {}); FAILED(trigger)) {
                TraceError(kTrace, u"trigger not created: 0x%08X", uint32_t(trigger));
                hr = trigger;
            }
        }
        const std::span<const char* const> indices =
            server ? std::span<const char* const>(kServerIndices)
                   : std::span<const char* const>(kLocalIndices);
        for (const char* index : indices) {
            if (HRESULT made = Exec(index, {}); FAILED(made)) {
                TraceError(kTrace, "index not created: %S", index);
                hr = SUCCEEDED(hr) ? made : hr;
            }
        }
        return hr;
    });
}

HRESULT CVorNodeBank::InsertVersion() {
    return NODEBANK_GUARD(E_OUTOFMEMORY, { return Exec(nodebank_sql::kInsertVersion, {}); });
}

HRESULT CVorNodeBank::EnsureSchema(bool& reset) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        int32_t major = -1, minor = -1;
        ReadVersion(major, minor);
        const bool startOver = major != kNodeBankSchemaMajor || minor != kNodeBankSchemaMinor;
        if (startOver) {
            DropTable("version");
            DropTable("local");
            DropTable("server");
            reset = true;
        }
        HRESULT hr = CreateVersionTable();
        for (bool server : {false, true}) {
            if (HRESULT made = CreateTables(server); FAILED(made) && SUCCEEDED(hr)) {
                hr = made;
            }
        }
        if (SUCCEEDED(hr) && startOver) {
            hr = InsertVersion();
        }
        return hr;
    });
}
