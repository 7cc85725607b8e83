// The full scan of a vault: walks the sync folder, fetches the server's whole
// listing, writes cache rows for what is the same on both sides and hands the
// rest to the operations manager. The passes first plan: the rows to write
// and the steps to take. The rows then go to the cache in one batch (for a
// whole vault replacing its old rows), and only once they are in do the steps
// run. So nothing on disk, in the cache or in the manager changes before the
// listing is in and the rows are written, and a file changed on both sides
// since it was last synced is kept twice (the local edit as a conflict copy).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/fileops/InitialSync.h"

#pragma GCC visibility push(hidden)

class CFullSync : public CInitialSync {
public:
    using ServiceItemList = std::vector<CFileFolderInfo::ServiceItem>;
    // The server's complete listing of the vault and the time it reports.
    struct Listing {
        ServiceItemList files, folders;
        std::u16string lastUpdateTime;
    };
    // Fetches the listing of the whole vault, or of everything below one
    // folder when folderId is given; false when there is none (nothing may
    // change then).
    using ListingFetcher = std::function<bool(
        const VaultKey& vault, const std::optional<uint64_t>& folderId, Listing& listing)>;
    using LastUpdateTimeWriter =
        std::function<HRESULT(const VaultKey& vault, const std::u16string& time)>;

    CFullSync(const std::u16string& userSid, const std::u16string& accountId,
              const std::u16string& vaultId, IFileFolderOperationsManager* manager,
              IVorNodeBank* cache, SyncFolderReader syncFolderReader = {});
    // A scanner of one folder (its path, name, server id and server parent
    // id): no rows are cleared, no vault is reset and no time is written; its
    // records carry the parameter kOneFolderParameter.
    static std::unique_ptr<CFullSync> CreateForFolder(const std::u16string& userSid,
                                                      const std::u16string& accountId,
                                                      const std::u16string& vaultId,
                                                      CFileFolderOperation* folder,
                                                      IFileFolderOperationsManager* manager,
                                                      IVorNodeBank* cache,
                                                      SyncFolderReader syncFolderReader = {});
    ~CFullSync() override;

    static constexpr int32_t kOneFolderParameter = 3;

    void SetListingFetcher(ListingFetcher fetcher) { m_fetchListing = std::move(fetcher); }
    void SetLastUpdateTimeWriter(LastUpdateTimeWriter writer) {
        m_writeLastUpdateTime = std::move(writer);
    }

    bool Run() override;

protected:
    bool RunFolderPass() override;
    bool RunFilePass() override;

private:
    using NodeList = std::list<std::shared_ptr<CSyncNode>>;
    // The passes, in the order their steps run. A vault that stops being
    // active ends the rest of a pass that says so.
    enum class Pass { Folders, NewFolders, LocalFiles, Downloads };
    struct Step {
        Pass pass;
        // An operations manager's answer (FFOM_*).
        std::function<int32_t()> run;
    };
    struct LastSync {
        std::u16string hash;
        uint32_t revision = 0;
    };
    struct Comparison {
        NodeList localOnly, serverOnly, inSync;
        // Local first, server second.
        std::vector<std::pair<std::shared_ptr<CSyncNode>, std::shared_ptr<CSyncNode>>> changed;
    };

    void MakeRootRow(CFileFolderOperation* root) const;
    void RunSteps();
    bool FetchServerTree();
    void BuildServerFolderPaths();
    void ReadLastSyncedHashes();
    bool ReconcileServerFolders();
    bool QueueNewServerFolders();
    void ReconcileLocalFiles();
    bool QueueDownloads();
    void ResolveChangedPair(const CSyncNode& local, const CSyncNode& server);
    void WriteLastSyncedRows(const CSyncNode& local, const CSyncNode& server, const LastSync& last);
    Comparison CompareChildren(const NodeList& local, const NodeList& server) const;
    void MakeRowFromNode(const CSyncNode& synced, CFileFolderOperation* row) const;
    // Keeps the row for the batch.
    void KeepRow(CFileFolderOperation* row);
    void AddStep(Pass pass, std::function<int32_t()> run);
    // Moves the local file aside and queues both versions; the manager's answer.
    int32_t KeepBothVersions(const CSyncNode& local, const CSyncNode& server);
    CFileFolderInfo MakeInfo(int32_t kind, const CFileFolderInfo::ServiceItem& item) const;
    CFileFolderInfo::ServiceItem ServerItem(const CSyncNode& node, const std::u16string& path,
                                            bool folder) const;
    int32_t QueueUpload(const std::u16string& fullPath, const std::u16string& name,
                        uint64_t sizeBytes);
    int32_t QueueDownload(const CSyncNode& server);
    int32_t Submit(const CFileFolderInfo& info);

    SyncNodeMap m_serverFolders;
    SyncNodeMap m_localItems;
    std::map<uint64_t, std::shared_ptr<CSyncNode>> m_serverNodesById;
    NodeList m_serverFolderList;
    CFileFolderOperation* m_folderOperation = nullptr;
    bool m_oneFolder = false;
    std::u16string m_newLastUpdateTime;
    // The server table's hash and revision of each file before the scan
    // replaces the rows.
    std::map<std::u16string, LastSync> m_lastSynced;
    uint32_t m_batchKey = 0;
    // One reference each, released with the scanner.
    NodeBankOperationList m_rows;
    std::vector<Step> m_steps;
    ListingFetcher m_fetchListing;
    LastUpdateTimeWriter m_writeLastUpdateTime;
};

// The listing through the back-end client, with the vault's token and the
// back-end address from the settings; a renewed token is written back.
bool FetchListingFromServer(const VaultKey& vault, const std::optional<uint64_t>& folderId,
                            CFullSync::Listing& listing);

#pragma GCC visibility pop
