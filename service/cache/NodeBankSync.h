// The reconciliation of one vault with the cache, and the full
// synchronization of a vault when it starts.
//
// CNodeBankSync reads the differences of the cache's local and server tables,
// turns each into change records, groups them by item path and hands them to
// the operations manager: folder records first, shallowest first, then the
// records of files, work on the server before work on the disk for one path.
// Rows that need no work are marked in step. It touches neither the disk nor
// the back end.
//
// CNodeBankDeltaSync adds, before that, a scan of the sync folder against the
// cache and the server's delta listing since the vault's last update, merged
// with the cache; the vault's LastUpdateTime advances only after a run in
// which every step succeeded and every record was taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/Files.h"
#include "service/cache/NodeBankRef.h"
#include "service/fileops/InitialSync.h"

#pragma GCC visibility push(hidden)

class CNodeBankSync : public CInitialSync {
public:
    CNodeBankSync(const std::u16string& userSid, const std::u16string& accountId,
                  const std::u16string& vaultId, IFileFolderOperationsManager* manager,
                  IVorNodeBank* cache, SyncFolderReader syncFolderReader = {});
    ~CNodeBankSync() override;

    // The whole reconciliation; true when every step succeeded.
    bool Run() override;

    bool ReconcileLocalChanges();
    bool ReconcileIncompleteRevisions();
    virtual bool SubmitFolderNodes();
    virtual bool SubmitItemNodes();
    bool SettleUnchangedRows();
    // The local row holds a revision the server row (null when there is
    // none) does not have yet: its download is still to come.
    static bool HasRevisionToCome(CFileFolderOperation* localRow, CFileFolderOperation* serverRow);
    // The local row holds content other than the synced content its server
    // row records: an edit the server has not got.
    static bool HoldsContentNotSent(CFileFolderOperation* localRow,
                                    CFileFolderOperation* serverRow);

    // Whether the manager took every record handed to it (an item its rules
    // refuse counts as taken; an inactive vault or a record not queued does
    // not).
    bool AllRecordsTaken() const { return m_allTaken; }
    const SyncNodeMap& GetNodes() const { return m_nodes; }

protected:
    bool RunFolderPass() override { return SubmitFolderNodes(); }
    bool RunFilePass() override { return SubmitItemNodes(); }

    // Marks a record as coming from the reconciliation; the delta sync keeps
    // the kinds its records were given.
    virtual void StampRecord(CFileFolderInfo& record);

    // The sync folder exists; else E_INVALIDARG is reported.
    bool CheckSyncFolder();
    // The node of a row's path, made when missing.
    std::shared_ptr<CSyncNode> FindNode(CFileFolderOperation* op);
    void AddDescendantMoves(const std::u16string& folderPath);
    // The run's five strings, then the stamp.
    void FillRecord(CFileFolderInfo& record);
    // false when the manager stops the list (inactive vault).
    bool Submit(const CFileFolderInfo& record);
    // The records whose kind the list hands over, until the manager stops it.
    void SubmitRecords(const std::vector<CFileFolderInfo>& records,
                       bool (*handedOver)(int32_t kind));
    void SubmitUpRecords(const std::vector<CFileFolderInfo>& records);
    void SubmitDownRecords(const std::vector<CFileFolderInfo>& records);

    SyncNodeMap m_nodes;
    bool m_allTaken = true;
};

class CNodeBankDeltaSync : public CNodeBankSync {
public:
    // A new access token for the vault; negative on failure (the token stays
    // empty).
    using TokenRenewer = std::function<int32_t(const VaultKey& vault, std::u16string& token)>;
    // Acts on the statuses that concern the account or the vault and answers
    // false for them; true for the others (401 among them).
    using ServerStatusHandler =
        std::function<bool(int32_t httpStatus, int32_t minorCode, const VaultKey& vault)>;

    CNodeBankDeltaSync(const std::u16string& userSid, const std::u16string& accountId,
                       const std::u16string& vaultId, const std::u16string& sinceTime,
                       IFileFolderOperationsManager* manager, IVorNodeBank* cache,
                       SyncFolderReader syncFolderReader = {});
    ~CNodeBankDeltaSync() override;

    void SetTokenRenewer(TokenRenewer renewer) { m_renewToken = std::move(renewer); }
    void SetServerStatusHandler(ServerStatusHandler handler) {
        m_handleServerStatus = std::move(handler);
    }

    bool Run() override;
    // The listing's fetch, merge and queueing, merged in its turn among the
    // vault's listings (see CNodeBankRef::CListingTurn).
    bool ApplyAndSubmitServerDelta();
    // Fetches the listing, merges it and files its records under the nodes.
    // Takes the vault's listing turn once the answer is in and keeps it for
    // the queueing: ApplyAndSubmitServerDelta lets it go (else the run's end).
    bool ApplyServerDelta();

    // The disk scan against the cache; false only when its findings could
    // not be written to the cache (then none of them is).
    bool ScanDisk();

    const std::u16string& GetReceivedTime() const { return m_receivedTime; }

protected:
    void StampRecord(CFileFolderInfo&) override {}

private:
    // A file or folder found on the disk during the scan.
    struct DiskEntry {
        std::u16string path, name;
        FileIdentity identity;
        bool IsFolder() const { return identity.isDirectory; }
    };
    // Identity of an item for the scan: the device and the inode. The cache
    // keeps only the inode, so its rows are taken to be on the sync folder's
    // device; anything on another device never pairs with a row.
    struct ScanKey {
        uint64_t device = 0, inode = 0;
        bool operator<(const ScanKey& other) const {
            return device != other.device ? device < other.device : inode < other.inode;
        }
        bool operator==(const ScanKey& other) const {
            return device == other.device && inode == other.inode;
        }
    };
    // Counted cache rows, released with the map.
    class RowMap {
    public:
        RowMap() = default;
        ~RowMap();
        RowMap(const RowMap&) = delete;
        RowMap& operator=(const RowMap&) = delete;
        // Takes the caller's reference; an earlier row of the key is released.
        void Put(const ScanKey& key, CFileFolderOperation* row);
        bool Has(const ScanKey& key) const { return m_rows.count(key) != 0; }
        std::map<ScanKey, CFileFolderOperation*>& Rows() { return m_rows; }

    private:
        std::map<ScanKey, CFileFolderOperation*> m_rows;
    };
    // Disk entries and cache rows of one folder, sorted by key.
    using KeyedEntries = std::vector<std::pair<ScanKey, DiskEntry>>;
    using KeyedRows = std::vector<std::pair<ScanKey, NodeBankScanRow>>;
    struct ScanMaps {
        // Whole rows whose item moved or changed, to be written back.
        RowMap changed;
        std::map<ScanKey, NodeBankScanRow> cacheOnly;
        std::map<ScanKey, DiskEntry> diskOnly;
        // Pairs the reuse guard refused: a gone row and a new entry that only
        // share an inode number. Never paired again.
        std::vector<NodeBankScanRow> cacheGone;
        std::vector<DiskEntry> diskNew;
    };

    // The rows below cacheFolder (none when null) against the entries of
    // diskFolder (none when null).
    void CompareFolder(const NodeBankScanRow* cacheFolder, const DiskEntry* diskFolder,
                       ScanMaps& maps);
    void ReadCacheChildren(const NodeBankScanRow& cacheFolder, KeyedRows& children);
    void ReadDiskFolder(const DiskEntry& diskFolder, KeyedEntries& entries);
    // Whether a row and a disk entry sharing a key are the same item; a pair
    // across folders never shares the path.
    bool IsSameItem(const NodeBankScanRow& row, const DiskEntry& entry, bool acrossFolders) const;
    // Records that the row's item is now the entry (another name or folder,
    // or new content); its whole row goes into changed.
    void RecordChange(const NodeBankScanRow& row, const DiskEntry& entry, bool moved,
                      ScanMaps& maps);
    // A matched pair: the change when the name differs, the content check,
    // and the walk below a folder.
    void MatchPair(const NodeBankScanRow& row, const DiskEntry& entry, bool acrossFolders,
                   ScanMaps& maps);
    // Marks the current row of a row whose item is gone as changed.
    void MarkGone(const NodeBankScanRow& row);
    // Writes the findings back in one transaction; its result.
    HRESULT ApplyScanResults(ScanMaps& maps);
    HRESULT WriteBackRow(CFileFolderOperation* row, bool update);
    CFileFolderOperation* RowFromDiskEntry(const DiskEntry& entry);

    std::u16string m_sinceTime;
    std::u16string m_receivedTime;
    // From the listing's answer until its records are queued.
    std::optional<CNodeBankRef::CListingTurn> m_listingTurn;
    uint64_t m_rootDevice = 0;
    TokenRenewer m_renewToken;
    ServerStatusHandler m_handleServerStatus;
};

#pragma GCC visibility pop
