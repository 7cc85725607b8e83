// The operations manager: the one place through which every change becomes
// work. It admits change records, merges them into the pending record of the
// same item or creates one, writes the cache row the change implies and posts
// the record to the command thread pool; it keeps per vault a cancel context,
// per folder the number of pending records at or below it, per user and vault
// the items left unfinished, and the retry timer that reconciles them.
//
// Lock order: the manager's lock, then a record's, then the cache's. The
// listener is told about busy and idle folders only after the outermost hold
// of the manager's lock has ended, and the reconciliation runs without it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "include/VorBaseImpl.h"
#include "service/core/CommandThreadPool.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/FileFolderOperation.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxSynchronize.h"

#pragma GCC visibility push(hidden)

// How long the manager waits before it reconciles vaults with failed items.
inline constexpr DWORD kReconcileDelayMs = 300000;

// One vault of one account of one user.
struct VaultKey {
    std::u16string userSid, accountId, vaultId;
};

// The vault's SyncFolderPath from its settings.
HRESULT ReadSyncFolderFromSettings(const VaultKey& vault, std::u16string& path);

class CFileFolderOperationsManager : public IFileFolderOperationsManager,
                                     public ISelectiveSyncSink,
                                     public IVorBaseImpl {
public:
    using VaultContext = std::shared_ptr<vxLib::CEvent>;
    // Makes the pool's work item that runs a record; the item holds the
    // record and the vault's cancel context.
    using CommandItemFactory =
        std::function<CCommandPoolItem*(CFileFolderOperation* record, VaultContext context)>;
    using VaultLister = std::function<std::vector<VaultKey>()>;
    using VaultReconciler = std::function<HRESULT(const VaultKey& vault)>;
    using SyncActiveProbe = std::function<bool()>;
    using SyncFolderReader = std::function<HRESULT(const VaultKey& vault, std::u16string& path)>;

    CFileFolderOperationsManager();
    HRESULT FinalConstruct() override;

    // The process's one answer to whether sync may run (network up, not
    // paused), asked by the manager's timer and by the command threads. The
    // plug-in puts its own in place while it follows that state; without one
    // the settings are read.
    static void SetSyncActiveProbe(SyncActiveProbe probe);
    static bool SyncCanRun();

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    int32_t AddOperation(const CFileFolderInfo& change) override;
    int32_t OnCommandComplete(CFileFolderOperation* record, uint8_t unfinished,
                              HANDLE cancelEvent) override;
    int32_t FindOperation(const std::u16string& path, CFileFolderOperation** out) override;
    void NoteCreationSent(CFileFolderOperation* record, const std::u16string& path) override;
    int32_t FindCreationSentTo(const std::u16string& path, CFileFolderOperation** out) override;
    bool IsPathPending(const WCHAR* path) override;
    void SetListener(IOperationsListener* listener) override;
    void AbortAll() override;
    void ReactivateAllVaults() override;
    void AbortVault(const std::u16string& userSid, const std::u16string& vaultId) override;
    bool EnableVault(const std::u16string& userSid, const std::u16string& vaultId) override;
    HRESULT EnsureVaultContext(const std::u16string& userSid,
                               const std::u16string& vaultId) override;
    HRESULT RemoveVaultContext(const std::u16string& userSid,
                               const std::u16string& vaultId) override;
    void AttachSelectiveSyncSink() override;
    HRESULT MovePendingPath(const std::u16string& oldPath, const std::u16string& newPath,
                            bool folder, const std::u16string& syncFolder) override;
    void ClearVaultState(const std::u16string& userSid, const std::u16string& accountId,
                         const std::u16string& vaultId) override;
    uint32_t GetBatchCount(const std::u16string& userSid, uint32_t batchKey) override;
    HRESULT RemoveFromErrorList(const std::u16string& userSid, const std::u16string& vaultId,
                                const std::u16string& path) override;
    size_t GetPendingCount() override;
    size_t GetErrorCount() override;
    HRESULT MovePendingOperation(const std::u16string& oldPath,
                                 const std::u16string& newPath) override;
    void RetargetPendingPaths(const std::u16string& oldFolder,
                              const std::u16string& newFolder) override;
    HRESULT ReleasePendingPath(const std::u16string& path,
                               const std::u16string& syncFolder) override;
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

    // The cache's selective-sync sink.
    HRESULT OnSelectiveSyncChanged(const std::u16string& userSid, const std::u16string& accountId,
                                   const std::u16string& vaultId,
                                   const NodeBankSelectiveSyncChanges& changes) override;

    // What the service wires in (and tests replace).
    void AttachCache(IVorNodeBank* cache);
    void SetCommandPool(vxLib::CWorkQueue* pool);
    void SetCommandItemFactory(CommandItemFactory factory);
    void SetVaultReconciler(VaultLister lister, VaultReconciler reconciler);
    void SetSyncFolderReader(SyncFolderReader reader);

    // The retry timer's callback.
    void OnTimer(HANDLE stopSignal);
    // Reconciles every vault; the manager's lock is not held meanwhile.
    void ReconcileVaults();

    int32_t FindOperationByLocalId(uint64_t localId, CFileFolderOperation** out);
    size_t GetDeferredCount();
    uint32_t GetSkipCount() const { return m_skipCounter.load(); }
    bool IsVaultCancelled(const std::u16string& userSid, const std::u16string& vaultId);
    bool IsReconciling() const { return m_reconciling.load(); }

protected:
    // Released, never deleted: a test's subclass may watch a step.
    ~CFileFolderOperationsManager() override;

private:
    // The body of OnCommandComplete, which holds the record meanwhile.
    int32_t CompleteOperation(CFileFolderOperation* record, uint8_t unfinished, HANDLE cancelEvent);

    // A pending record's key: its cache row's local id, or for a record
    // without a row a sequence number of its own, so that two such records
    // never collide.
    struct PendingKey {
        uint64_t localId = 0;
        uint64_t sequence = 0;
        bool operator<(const PendingKey& other) const {
            return localId != other.localId ? localId < other.localId : sequence < other.sequence;
        }
    };
    struct FolderNotice {
        std::u16string path;
        bool busy;
    };
    // Holds the manager's lock; the outermost hold delivers the folder notices
    // gathered meanwhile after it has released the lock.
    class CLockScope {
    public:
        explicit CLockScope(CFileFolderOperationsManager& manager);
        ~CLockScope();
        CLockScope(const CLockScope&) = delete;
        CLockScope& operator=(const CLockScope&) = delete;

    private:
        CFileFolderOperationsManager& m_manager;
    };

    // Admission.
    bool IsVaultInactive(const std::u16string& userSid, const std::u16string& vaultId);
    bool CheckExclusion(CFileFolderInfo& change);
    bool CheckSelectiveSync(const CFileFolderInfo& change);
    int32_t CheckNewUpload(CFileFolderInfo& change);
    bool DeferOperation(CFileFolderInfo& change);
    void ReleaseDeferred(const std::u16string& path);

    // Queueing.
    int32_t QueueOperation(CFileFolderInfo& change);
    // Under the lock; the record of excludedId (0 for none) stays.
    void RetargetPendingPathsLocked(const std::u16string& oldFolder,
                                    const std::u16string& newFolder, uint64_t excludedId);
    CFileFolderOperation* FindPendingLocked(uint64_t localId);
    CFileFolderOperation* FindPendingForChange(const CFileFolderInfo& change);
    // A folder rename or move of a record whose creation has run, or runs,
    // without making the folder on the server. With the record held.
    bool CameToNothing(CFileFolderOperation* pending, int32_t kind);
    // The same of a folder whose record has ended: the change names no server
    // item, and the folder's creation dropped its row.
    bool EndedAsNothing(const CFileFolderInfo& change);
    // Whether the folder of that local id has no row that the server holds.
    bool HasNoFolderRow(uint64_t localId, const std::u16string& vaultId,
                        const std::u16string& userSid);
    // A new file listed at its place after moves, which came down at its
    // first place since: true when the change now carries it from there.
    bool CarryCopyMadeBeforeMove(CFileFolderInfo& change);
    // A new server file whose download ended and whose local row stands:
    // its copy is here, or left the disk since (a change made here).
    bool CameDownAlready(const CFileFolderInfo& change);
    // A folder's creation for a path where the server holds a folder.
    bool WentUpAlready(const CFileFolderInfo& change);
    // Notes a server deletion queued here; answers whether a new item's
    // change comes from a listing older than that item's deletion.
    void NoteServerDeletion(const CFileFolderInfo& change);
    bool DeletedSinceListed(const CFileFolderInfo& change);
    // A waiting file record whose folder the server moved, applied here: it
    // takes the place its row moved to. With the record held.
    void FollowRowMovedWithFolder(CFileFolderOperation* pending);
    // A move or rename from the server that meets our own running move or
    // rename of the item but ends elsewhere: another device's, never its echo.
    // With the record held.
    bool IsMoveAfterOwnMove(CFileFolderOperation* pending, const CFileFolderInfo& change);
    // A folder creation, from a pass's older view, of the place a record
    // being moved on the server has left. With the record held.
    bool IsCreationOfMovedFolder(CFileFolderOperation* pending, const CFileFolderInfo& change);
    // A pass over the disk that finds a folder moved before its creation
    // reached the server reports it as new at its new place: the change
    // becomes the move of the record's folder there. With the record held.
    bool TakeCreationAsMove(CFileFolderOperation* pending, CFileFolderInfo& change);
    // A move that keeps the item's name, merged while a rename waits in the
    // record, goes to the rename's name. With the record held.
    void KeepQueuedRename(CFileFolderOperation* pending, CFileFolderInfo& change);
    void FillPathFromCache(CFileFolderInfo& change);
    CFileFolderOperation* CreateOperationFromInfo(const CFileFolderInfo& change);
    void UpdateIncludedFlag(CFileFolderOperation* record);
    void KeepLocalWriteTime(CFileFolderOperation* record);
    HRESULT WriteOperationToCache(const CFileFolderInfo& change, CFileFolderOperation* record);
    void AdoptNewFolderRow(CFileFolderOperation* record);
    // Drops the record's creation on its way, if any. Under the lock.
    void ForgetCreationSent(CFileFolderOperation* record);
    // The same for an accepted change, without a disk wait for an upload's row.
    void WriteAcceptedToCache(const CFileFolderInfo& change, CFileFolderOperation* record);
    int32_t InsertPendingOperation(CFileFolderOperation* record);
    // Takes the record out of the pending map; false when it was not there.
    bool RemovePendingLocked(CFileFolderOperation* record);

    // Vault contexts and dispatch.
    HRESULT CreateVaultContext(const std::u16string& userSid, const std::u16string& vaultId);
    VaultContext FindVaultContext(const std::u16string& userSid, const std::u16string& vaultId);
    int32_t DispatchOperation(CFileFolderOperation* record);
    // A record the pool did not take leaves the pending map, as a completion
    // left unfinished does.
    void RetireUndispatched(CFileFolderOperation* record);

    // Pending folder counts.
    std::vector<std::u16string> FolderSet(const std::u16string& path, bool folder,
                                          const std::u16string& syncFolder) const;
    void AcquireFolders(const std::u16string& path, bool folder, const std::u16string& syncFolder);
    HRESULT ReleaseFolders(const std::u16string& path, bool folder,
                           const std::u16string& syncFolder);
    HRESULT AcquireFolder(const std::u16string& path);
    HRESULT ReleaseFolder(const std::u16string& path);
    void DeliverNotices();

    // Completion and retry.
    void AddToErrorList(CFileFolderOperation* record);
    bool TakeFromErrorList(const std::u16string& userSid, const std::u16string& vaultId,
                           uint64_t localId);
    void DecrementBatchCount(CFileFolderOperation* record);
    void WriteRetryState(const std::u16string& userSid, bool scheduled);
    void WriteRetryStateForAll(bool scheduled);

    std::recursive_mutex m_lock;
    int32_t m_lockDepth = 0;  // holds of m_lock by its owner thread

    IVorNodeBank* m_cache = nullptr;
    vxLib::CWorkQueue* m_pool = nullptr;
    CommandItemFactory m_itemFactory;
    VaultLister m_vaultLister;
    VaultReconciler m_vaultReconciler;
    SyncFolderReader m_syncFolderReader;

    std::map<PendingKey, CFileFolderOperation*> m_pending;
    std::unordered_map<CFileFolderOperation*, PendingKey> m_pendingKeys;
    // Pending records whose folder creation is on its way, with the place it
    // was sent for: a few at most, as such records run one at a time. The
    // pending map holds them. Kept apart from the places a record's moves
    // were sent to, which decide whether a listed move is our own.
    struct SentCreation {
        CFileFolderOperation* record;
        std::u16string path;
    };
    std::vector<SentCreation> m_sentCreations;
    uint64_t m_nextSequence = 0;
    std::map<std::u16string, std::map<std::u16string, std::vector<uint64_t>>> m_errorList;
    std::map<std::u16string, std::map<uint32_t, uint32_t>> m_batchCounts;
    std::map<std::u16string, uint32_t, std::less<>> m_folderCounts;
    std::map<std::u16string, std::map<std::u16string, VaultContext>> m_vaultContexts;
    std::list<CFileFolderInfo> m_deferred;
    // Moves that wait for our own move of the item to end, by its local id.
    std::multimap<uint64_t, CFileFolderInfo> m_afterOwnMoves;
    // The revision of each server deletion queued here, by vault and server
    // id; the oldest go first beyond kDeletionsKept.
    static constexpr size_t kDeletionsKept = 4096;
    std::map<std::pair<std::u16string, uint64_t>, uint32_t> m_serverDeletions;
    std::deque<std::pair<std::u16string, uint64_t>> m_serverDeletionOrder;

    // Folder notices wait here, in order, for the thread that delivers them.
    std::mutex m_noticeLock;
    std::vector<FolderNotice> m_notices;
    bool m_delivering = false;
    std::atomic<bool> m_noticesWaiting{false};  // a hint that spares the lock
    IOperationsListener* m_listener = nullptr;  // under m_noticeLock

    std::atomic<uint32_t> m_skipCounter{0};
    std::atomic<bool> m_reconciling{false};
    vxLib::CTimerManager m_timerManager;
    vxLib::CRegisteredTimer m_timer;
    bool m_hasTimer = false;
};

#pragma GCC visibility pop
