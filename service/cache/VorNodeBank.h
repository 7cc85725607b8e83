// The local sync cache: one object per process that owns the connection to
// the cache database "%APPDATA%\kx\tarvo_cache.db", reached through the SQL
// store module, and answers every query and update of the cache through
// IVorNodeBank. One re-entrant lock makes each cache operation atomic; sinks
// are called after it is released.
//
// Every statement is a fixed text with bound parameters: SIDs, vault ids,
// hashes and paths come from other processes and never become SQL. Folder
// subtrees are selected by a prefix range (folder + "\" up to folder + "]"),
// so "_" and "%" in names are plain characters, and renames replace only the
// leading prefix. Each write runs in a transaction of its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/ModuleLoader.h"
#include "platform/files/Files.h"
#include "include/VorBaseImpl.h"
#include "service/cache/ResultTable.h"
#include "vxlib/Source/vxVorPtr.h"
#include "service/fileops/FileFolderOperation.h"
#include "vxlib/Include/VorDSSQL.h"
#include "vxlib/Include/VorNodeBank.h"

#pragma GCC visibility push(hidden)

// The cache database and the store module, by path token.
inline constexpr const WCHAR* kNodeBankDatabasePath = u"%APPDATA%\\kx\\tarvo_cache.db";
inline constexpr const WCHAR* kSqlStoreFolderToken = u"%VorDS%";
inline constexpr const WCHAR* kSqlStoreModuleName = u"Stowcli.dll";

inline constexpr int32_t kNodeBankSchemaMajor = 1;
inline constexpr int32_t kNodeBankSchemaMinor = 1;

// The cache's re-entrant lock, which tells whether the calling thread holds
// it: work that need not hold it (a checkpoint) is not done under it. A
// query outside a transaction takes it alone when it is free; while a write
// runs it waits for it shared, on a connection of its own: such queries run
// side by side, and each sees the write's end. Writers go first, so that a
// stream of queries never holds a write back.
class CNodeBankLock {
public:
    CNodeBankLock();
    ~CNodeBankLock();
    CNodeBankLock(const CNodeBankLock&) = delete;
    CNodeBankLock& operator=(const CNodeBankLock&) = delete;

    void lock() {
        m_mutex.lock();
        if (m_depth == 0) {
            pthread_rwlock_wrlock(&m_readers);
        }
        Entered();
    }
    bool try_lock() {
        if (!m_mutex.try_lock()) {
            return false;
        }
        if (m_depth == 0 && pthread_rwlock_trywrlock(&m_readers) != 0) {
            m_mutex.unlock();
            return false;
        }
        Entered();
        return true;
    }
    void unlock() {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            pthread_rwlock_unlock(&m_readers);
        }
        m_mutex.unlock();
    }
    // Not on a thread that holds the lock: it would wait for itself.
    void lock_shared() { pthread_rwlock_rdlock(&m_readers); }
    void unlock_shared() { pthread_rwlock_unlock(&m_readers); }
    bool HeldHere() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    void Entered() {
        if (m_depth++ == 0) {
            m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
    }

    std::recursive_mutex m_mutex;
    pthread_rwlock_t m_readers;
    int32_t m_depth = 0;
    std::atomic<std::thread::id> m_owner{};
};

// Releases the references a filled collection holds and empties it.
void ReleaseNodeBankOperations(NodeBankOperationMap& map);
void ReleaseNodeBankOperations(NodeBankOperationList& list);

// Loads the store module from the %VorDS% folder and creates its SQL object.
class CSqlStoreLoader : public CModuleLoader {
public:
    HRESULT LoadFromStoreFolder(const WCHAR* fileName);
    HRESULT CreateSqlObject(IVorDSSQL** out);
};

// The statement texts of the schema, exact as the database stores them.
namespace nodebank_sql {
extern const char* const kCreateVersionTable;
extern const char* const kCreateLocalTable;
extern const char* const kCreateServerTable;
extern const char* const kCreateLocalTrigger;
extern const char* const kInsertVersion;
extern const char* const kReadVersion;
class CRowColumns;
}  // namespace nodebank_sql

class CVorNodeBank : public IVorNodeBank, public IVorBaseImpl {
public:
    CVorNodeBank();

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    int32_t Open() override;
    int32_t Stop() override;
    HRESULT EnsureSchema(bool& reset) override;
    HRESULT ReadVersion(int32_t& major, int32_t& minor) override;
    int32_t SetChangeSink(INodeBankChangeSink* sink) override;
    int32_t SetSelectiveSyncSink(ISelectiveSyncSink* sink) override;

    HRESULT GetFolderById(uint64_t localId, const std::u16string& vaultId,
                          const std::u16string& userSid, CFileFolderOperation* op,
                          bool server) override;
    HRESULT GetFolderByServerId(uint64_t serverId, const std::u16string& vaultId,
                                const std::u16string& userSid, CFileFolderOperation* op,
                                bool server) override;
    HRESULT GetFolderByPath(const WCHAR* path, CFileFolderOperation* op, bool server) override;
    int32_t GetFolderByFsId(uint64_t fsId, CFileFolderOperation* op) override;
    HRESULT GetFileById(uint64_t localId, const std::u16string& vaultId,
                        const std::u16string& userSid, CFileFolderOperation* op,
                        bool server) override;
    HRESULT GetFileByServerId(uint64_t serverId, const std::u16string& vaultId,
                              const std::u16string& userSid, CFileFolderOperation* op,
                              bool server) override;
    HRESULT GetFileByPath(const WCHAR* path, CFileFolderOperation* op, bool server) override;
    int32_t GetFileByHash(const WCHAR* hash, const std::u16string& vaultId,
                          const std::u16string& userSid, CFileFolderOperation* op) override;
    int32_t GetFileByFsId(uint64_t fsId, CFileFolderOperation* op) override;
    HRESULT GetItemByPath(const WCHAR* path, CFileFolderOperation* op, bool server) override;

    HRESULT AddLocalFolder(CFileFolderOperation* op, bool byPath) override;
    HRESULT AddServerFolder(CFileFolderOperation* op, bool byPath) override;
    HRESULT UpdateLocalFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) override;
    HRESULT UpdateServerFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) override;
    HRESULT UpdateFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) override;
    HRESULT AddLocalFile(CFileFolderOperation* op, bool byPath) override;
    HRESULT AddServerFile(CFileFolderOperation* op, bool byPath) override;
    HRESULT UpdateLocalFile(CFileFolderOperation* op, bool byPath, bool useUpdated) override;
    HRESULT UpdateServerFile(CFileFolderOperation* op, bool byPath, bool useUpdated) override;
    HRESULT UpdateFile(CFileFolderOperation* op, bool byPath, bool useUpdated) override;
    HRESULT AddVaultRootFolder(CFileFolderOperation* op, bool server) override;
    HRESULT ReplaceFilePathPrefix(const WCHAR* oldPrefix, const WCHAR* newPrefix, bool server,
                                  bool bothTables) override;
    HRESULT ReplaceFolderPathPrefix(const WCHAR* oldPath, const WCHAR* newPath, bool server,
                                    bool bothTables) override;
    HRESULT RenameTree(const WCHAR* oldPath, const WCHAR* newPath, bool server,
                       bool bothTables) override;
    HRESULT DeleteFile(CFileFolderOperation* op, bool server) override;
    HRESULT DeleteFolder(CFileFolderOperation* op, bool server) override;
    HRESULT DeleteDescendants(CFileFolderOperation* op, bool server) override;
    HRESULT DeleteVaultRows(const WCHAR* userSid, const WCHAR* vaultId, bool server) override;

    HRESULT FolderExistsByPath(const WCHAR* path, bool server, bool& exists) override;
    HRESULT FolderExists(CFileFolderOperation* op, bool server, bool byPath, bool& exists) override;
    HRESULT FileExistsByPath(const WCHAR* path, bool server, bool& exists) override;
    HRESULT FileExists(CFileFolderOperation* op, bool server, bool byPath, bool& exists) override;
    HRESULT ItemExists(CFileFolderOperation* op, bool server, bool& found) override;
    HRESULT HasChildFolders(uint64_t serverParentId, bool& has, bool server) override;
    int32_t GetFilePaths(NodeBankPathList& paths, const std::u16string& vaultId,
                         const std::u16string& userSid, bool server) override;
    int32_t GetFolderPaths(NodeBankPathList& paths, const std::u16string& vaultId,
                           const std::u16string& userSid, bool server) override;
    int32_t FindFileByHashes(const NodeBankHashMap& hashes,
                             com::vorlinde::kavora::ServiceItem& item,
                             std::u16string& text) override;
    HRESULT GetSelectiveSyncByPath(const WCHAR* path, int32_t& value) override;
    HRESULT GetChildren(const WCHAR* userSid, const WCHAR* vaultId, uint64_t parentId,
                        NodeBankOperationMap& children) override;
    HRESULT GetIdByPath(const WCHAR* userSid, const WCHAR* vaultId, const WCHAR* path,
                        uint64_t& localId) override;
    HRESULT GetPathById(const WCHAR* userSid, const WCHAR* vaultId, uint64_t localId,
                        std::u16string& path) override;
    HRESULT GetParentIdById(const WCHAR* userSid, const WCHAR* vaultId, uint64_t localId,
                            uint64_t& parentId) override;
    HRESULT GetServerChildFolders(const WCHAR* userSid, const WCHAR* vaultId,
                                  uint64_t serverParentId, NodeBankOperationMap& folders) override;
    HRESULT UpdateSelectiveSync(const std::u16string& userSid, const std::u16string& accountId,
                                const std::u16string& vaultId,
                                const NodeBankSelectiveSyncItems& items) override;
    HRESULT GetServerSelectiveSync(uint64_t id, const std::u16string& vaultId,
                                   const std::u16string& userSid, bool byLocalId,
                                   int32_t& value) override;
    HRESULT GetVaultRoot(const std::u16string& userSid, const std::u16string& vaultId,
                         CFileFolderOperation* op) override;
    HRESULT GetParentFolderByPath(const WCHAR* path, CFileFolderOperation* op) override;
    HRESULT GetStateByPath(const WCHAR* path, int32_t& state) override;
    HRESULT GetUnsyncedLocalRows(const WCHAR* userSid, const WCHAR* vaultId,
                                 NodeBankOperationMap& rows) override;
    HRESULT GetLocalChanges(const std::u16string& userSid, const std::u16string& vaultId,
                            NodeBankOperationList& changes) override;
    HRESULT GetIncompleteRevisions(const std::u16string& userSid, const std::u16string& vaultId,
                                   NodeBankOperationList& rows) override;
    HRESULT GetDescendantFolders(const WCHAR* path, NodeBankOperationMap& folders,
                                 bool server) override;
    HRESULT GetDescendants(const WCHAR* path, NodeBankOperationMap& items, bool server) override;
    HRESULT GetIdByServerId(const WCHAR* userSid, const WCHAR* vaultId, uint64_t serverId,
                            uint64_t& localId) override;
    HRESULT GetRecentItems(const std::u16string& userSid, uint32_t count,
                           NodeBankOperationList& items) override;
    bool CheckConsistency() override;
    HRESULT FindAnomalies(std::vector<int32_t>& codes) override;
    bool HasSelectiveSyncRows() override;
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }
    HRESULT GetPathByServerId(const WCHAR* userSid, const WCHAR* vaultId, uint64_t serverId,
                              std::u16string& path) override;
    HRESULT WriteRowBatch(const std::u16string& userSid, const std::u16string& vaultId,
                          CFileFolderOperation* vaultRoot,
                          const NodeBankOperationList& rows) override;
    HRESULT GetChildScanRows(const WCHAR* userSid, const WCHAR* vaultId, uint64_t parentId,
                             NodeBankScanRows& rows) override;
    HRESULT RunInTransaction(const std::function<HRESULT()>& body) override;
    HRESULT RunWithoutDiskWait(const std::function<HRESULT()>& body) override;

    // Internal steps, public for the tests.
    HRESULT DropTable(const char* table);
    HRESULT CreateVersionTable();
    HRESULT CreateTables(bool server);
    HRESULT InsertVersion();

    HRESULT Exec(const std::string& sql, const SqlArgs& args, int32_t* changed = nullptr);
    HRESULT Query(CResultTable& table, const std::string& sql, const SqlArgs& args);
    HRESULT QueryOne(const std::string& sql, const SqlArgs& args, CFileFolderOperation* op);
    HRESULT QueryValue(const std::string& sql, const SqlArgs& args, std::string_view column,
                       std::u16string& out);
    HRESULT QueryInt(const std::string& sql, const SqlArgs& args, std::string_view column,
                     int32_t& out);
    HRESULT QueryInt64(const std::string& sql, const SqlArgs& args, std::string_view column,
                       int64_t& out);
    bool HasRows(const std::string& sql, const SqlArgs& args = {});
    static HRESULT RowToOperation(const CResultTable& row, CFileFolderOperation* op);

    HRESULT GetItemByIdScoped(const std::u16string& userSid, const std::u16string& vaultId,
                              uint64_t id, CFileFolderOperation* op, bool byLocalId, bool server);
    HRESULT GetItemByPathScoped(const std::u16string& userSid, const std::u16string& vaultId,
                                const std::u16string& path, CFileFolderOperation* op, bool server);

    // The engine connection, for tests that look past the cache.
    sqlite3* Connection() const { return m_db; }
    // What takes the log to the disk after a commit (FlushFileBuffers), for
    // tests that make it fail; nullptr restores it.
    void SetLogFlushForTests(BOOL (*flush)(HANDLE)) {
        m_flushLog = flush ? flush : FlushFileBuffers;
    }

protected:
    // Released, never deleted; tests may put a subclass in its place.
    ~CVorNodeBank() override;

private:
    // Runs body inside one transaction: committed when body succeeds, rolled
    // back otherwise or when the commit fails. Inside a transaction open on
    // this thread it runs under a savepoint, so that a write that fails
    // halfway is undone alone.
    template <class F>
    HRESULT InTransaction(F&& body) {
        return InTransactionOf(true, std::forward<F>(body));
    }
    // Runs body inside one read transaction, so that its statements see one
    // state of the database and share its locks.
    template <class F>
    HRESULT InReadTransaction(F&& body) {
        return InTransactionOf(false, std::forward<F>(body));
    }
    // The same for a body that writes with one statement at most: inside a
    // transaction open on this thread it needs no savepoint, as a statement
    // that fails undoes itself.
    template <class F>
    HRESULT InOneWriteTransaction(F&& body) {
        return InTransactionOf(true, std::forward<F>(body), false);
    }
    template <class F>
    HRESULT InTransactionOf(bool write, F&& body, bool savepoint = true) {
        uint64_t commit = 0;
        HRESULT hr = E_FAIL;
        {
            std::lock_guard lock(m_lock);
            hr = InTransactionLocked(write, body, commit, savepoint);
        }
        return AfterCommit(hr, commit);
    }
    // Under m_lock: commit is the number of a commit the caller must take
    // to the disk (AfterCommit, once the lock is let go), 0 for none.
    template <class F>
    HRESULT InTransactionLocked(bool write, F&& body, uint64_t& commit, bool savepoint = true) {
        if (m_transactionDepth > 0) {
            return RunNested(write && savepoint, [&] { return body(); });
        }
        return RunTransaction(write, [&] { return body(); }, commit);
    }
    HRESULT RunTransaction(bool write, const std::function<HRESULT()>& body, uint64_t& commit);
    // In the log's mode a commit does not sync the log: a write that waits
    // for the disk syncs it after the cache's lock is let go, and one sync
    // serves every commit waiting at that moment.
    HRESULT AfterCommit(HRESULT hr, uint64_t commit);
    HRESULT SyncLog(uint64_t commit);
    void CloseLogFile();
    // Commits that do not wait for the disk are synced right after by a
    // thread of the cache, which then checkpoints when due: they reach the
    // disk within a sync, as waiting ones do, without holding their thread
    // for it. false when there is no syncer (the caller syncs).
    bool WakeSyncer();
    void StartSyncer();
    void StopSyncer();
    void SyncerMain();
    // The log is copied into the database on a connection of its own,
    // outside m_lock, once enough commits have gone in: done by the engine
    // at a commit, it would hold every other write back meanwhile.
    void OpenCheckpointer(const std::u16string& path);
    void CloseCheckpointer();
    void CheckpointIfDue();
    bool CheckpointPassive(int64_t& logFrames);
    // Inside a transaction open on this thread: body under a savepoint of its
    // own, or without one (reads, and a single statement).
    HRESULT RunNested(bool savepoint, const std::function<HRESULT()>& body);
    // A connection's prepared statements by their text.
    using StatementCache = std::map<std::string, sqlite3_stmt*>;
    // The statement prepared once on db and kept in cache; nullptr (traced)
    // when it cannot be prepared.
    sqlite3_stmt* Prepare(sqlite3* db, StatementCache& cache, const std::string& sql);
    sqlite3_stmt* Prepare(const std::string& sql) { return Prepare(m_db, m_statements, sql); }
    // A connection for queries outside a transaction, with its own
    // prepared statements; taken and given back under the shared lock.
    struct CReader {
        sqlite3* db = nullptr;
        StatementCache statements;
    };
    // A free reader, opened when none is; nullptr when none can be (the
    // query then runs on the writes' connection, under the lock).
    std::unique_ptr<CReader> TakeReader();
    void GiveBackReader(std::unique_ptr<CReader> reader);
    std::unique_ptr<CReader> OpenReader();
    // Under m_lock: every reader is given back then.
    void CloseReaders();
    void UseWriteAheadLog(sqlite3* db);
    void FinalizeStatements(StatementCache& cache);
    HRESULT ExecLocked(const std::string& sql, const SqlArgs& args, int32_t* changed);
    HRESULT ExecOnce(const std::string& sql, const SqlArgs& args, int32_t* changed, int& rc);

    HRESULT InsertFileRow(CFileFolderOperation* op, bool server);
    HRESULT InsertFolderRow(CFileFolderOperation* op, bool server);
    // An update's row: by path, or by the record's id; checked (the id's row
    // must be there, of the record's kind and vault) when nothing looked for
    // it before.
    struct RowKey {
        bool byPath = false;
        bool checked = false;
    };
    HRESULT UpdateFileRow(CFileFolderOperation* op, bool& stateChanged, bool server, RowKey key,
                          bool useUpdated);
    HRESULT UpdateFolderRow(CFileFolderOperation* op, bool& stateChanged, bool server, RowKey key,
                            bool useUpdated);
    HRESULT LookupById(bool server, const char* idColumn, int folder, uint64_t id,
                       const std::u16string& vaultId, const std::u16string& userSid,
                       CFileFolderOperation* op);
    // For a record without ids, the ids of its path's local row; false for a
    // record without a path.
    bool ReadStoredRow(CFileFolderOperation* op, bool folder);
    HRESULT RunInsert(CFileFolderOperation* op, bool server, const std::string& names,
                      const std::string& values, const SqlArgs& args);
    // The update of the columns that change; stateChanged tells whether the
    // row's state does (the local table's row).
    HRESULT RunRowUpdate(CFileFolderOperation* op, const nodebank_sql::CRowColumns& row,
                         bool folder, bool server, RowKey key, const std::u16string& targetPath,
                         bool& stateChanged);
    HRESULT UpdatePrefix(bool server, const std::u16string& oldBase, const std::u16string& newBase,
                         bool includeSelf, bool folders);
    HRESULT AddRow(CFileFolderOperation* op, bool folder, bool server, bool byPath);
    HRESULT UpdateRow(CFileFolderOperation* op, bool folder, bool server, bool byPath,
                      bool useUpdated);
    void ResolveParent(CFileFolderOperation* op);
    // Whether a row of the table holds path in other letter case (another
    // item's, possible on Linux); that row is read into row.
    bool HeldInOtherCase(const std::u16string& path, bool server, CFileFolderOperation* row);
    HRESULT RowExists(CFileFolderOperation* op, bool folder, bool server, bool byPath,
                      bool& exists);
    // Before an add: S_OK when no row holds op's path in other letter case
    // and op has no row yet; otherwise the refusal, traced.
    HRESULT ExpectFreePlace(CFileFolderOperation* op, bool folder, bool server, bool byPath);
    // S_OK when op's row is there (wanted) or not; otherwise the refusal, traced.
    HRESULT ExpectRow(CFileFolderOperation* op, bool folder, bool server, bool byPath, bool wanted);
    HRESULT ReplacePrefix(const std::u16string& oldPrefix, const std::u16string& newPrefix,
                          bool folders, bool server, bool bothTables);
    HRESULT DeleteItem(CFileFolderOperation* op, bool folder, bool server);
    HRESULT QueryDescendants(const WCHAR* path, NodeBankOperationMap& items, bool foldersOnly,
                             bool server);
    HRESULT CascadeSelectiveSync(const std::u16string& folderPath, uint32_t newValue,
                                 uint32_t oldValue, NodeBankSelectiveSyncChanges& changes);
    // The server id of the folder row above path; false when there is none.
    bool FindParentServerId(const std::u16string& path, uint64_t& serverId);
    int32_t QueryPaths(const std::string& sql, const SqlArgs& args, NodeBankPathList& paths);

    void NotifyFileAdded(CFileFolderOperation* op);
    void NotifyFolderAdded(CFileFolderOperation* op);
    void NotifyFileUpdated(CFileFolderOperation* op, bool stateChanged);
    void NotifyFolderUpdated(CFileFolderOperation* op, bool stateChanged);
    // Tells the change sink now, or, on the thread of a running batch, after
    // the batch commits (a batch undone tells nothing).
    void Tell(std::function<void(INodeBankChangeSink*)> tell);
    // fresh: the batch has just deleted the vault's rows.
    HRESULT WriteBatchRow(CFileFolderOperation* op, bool fresh);
    vxLib::CVorPtr<INodeBankChangeSink> TakeChangeSink();
    vxLib::CVorPtr<ISelectiveSyncSink> GetSelectiveSyncSink();

    CNodeBankLock m_lock;
    CSqlStoreLoader m_loader;
    IVorDSSQL* m_sql = nullptr;
    sqlite3* m_db = nullptr;
    StatementCache m_statements;
    // Readers are opened in the log's mode only (a database in memory is
    // the connection's own); m_databasePath is set under m_lock.
    std::u16string m_databasePath;
    std::mutex m_readerLock;
    std::vector<std::unique_ptr<CReader>> m_freeReaders;
    size_t m_openReaders = 0;
    int32_t m_transactionDepth = 0;
    // The connection is in write-ahead-log mode (its commits do not sync the
    // log); m_inOwnTransaction from BEGIN to COMMIT (under m_lock).
    bool m_writeAheadLog = false;
    bool m_inOwnTransaction = false;
    // Commits whose log still has to reach the disk are numbered under
    // m_lock; m_syncedCommits and the log's handle are under m_syncLock.
    std::u16string m_logPath;
    std::atomic<uint64_t> m_commits{0};
    std::mutex m_syncLock;
    uint64_t m_syncedCommits = 0;
    HANDLE m_logFile = INVALID_HANDLE_VALUE;
    std::atomic<BOOL (*)(HANDLE)> m_flushLog{FlushFileBuffers};
    // Started at the opening in the log's mode, stopped first at Stop (the
    // thread object only there); the flags are under m_syncerLock.
    std::thread m_syncer;
    std::mutex m_syncerLock;
    std::condition_variable m_syncerWake;
    bool m_syncerRunning = false;
    bool m_syncerWanted = false;
    bool m_syncerStop = false;
    // Opened with the database and closed before it (under
    // m_checkpointLock); without it the engine checkpoints at commits.
    sqlite3* m_checkpointDb = nullptr;
    std::atomic<uint64_t> m_writeCommits{0};
    std::atomic<uint64_t> m_checkpointedAt{0};
    std::mutex m_checkpointLock;
    // The notices of the running batch, held until it commits (under m_lock),
    // and the batch's thread, which alone adds to them.
    std::vector<std::function<void(INodeBankChangeSink*)>>* m_heldNotices = nullptr;
    std::atomic<std::thread::id> m_heldBy{};
    // The sinks have their own lock: telling them never waits for another
    // thread's statements.
    std::mutex m_sinkLock;
    ISelectiveSyncSink* m_selectiveSyncSink = nullptr;
    INodeBankChangeSink* m_changeSink = nullptr;
};

#pragma GCC visibility pop
