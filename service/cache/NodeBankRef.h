// The merge of one server change listing with the cache: the files and
// folders of a vault that changed since a given time become change records
// that bring the disk in step with the server (create, download, delete,
// move or rename locally). Changes the cache already holds and echoes of the
// client's own pending work are dropped, several changes of one item fold
// into one, and a shared item listed as deleted at one path and created at
// another becomes a move. The merge never writes to the cache.
//
// Every entry's path must name a place below the sync folder: a path that is
// absolute or rooted elsewhere, climbs with "." or "..", or holds a backslash
// or a colon is refused and logged, and so is a name holding a separator.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/fileops/FileFolderInfo.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"

#pragma GCC visibility push(hidden)

class CNodeBankRef {
public:
    using ServiceItem = CFileFolderInfo::ServiceItem;
    using ServiceItemList = std::vector<ServiceItem>;
    using RecordList = std::vector<CFileFolderInfo>;

    static constexpr int32_t kMergeDone = 600;
    static constexpr int32_t kMergeNoCache = 602;

    // Both may be null: without a cache nothing is merged, without a manager
    // no entry is taken for an echo.
    CNodeBankRef(IVorNodeBank* cache, IFileFolderOperationsManager* manager);
    ~CNodeBankRef();
    CNodeBankRef(const CNodeBankRef&) = delete;
    CNodeBankRef& operator=(const CNodeBankRef&) = delete;

    // Appends the records to the list, folders (shallowest first) before
    // files, but a folder's deletion after the moves out of it. kMergeDone,
    // or kMergeNoCache without a cache.
    int32_t MergeServerItems(const ServiceItemList& files, const ServiceItemList& folders,
                             const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& vaultId, const std::u16string& machineId,
                             const std::u16string& syncFolder, RecordList& records);

    // A vault's listings are merged and their records queued one at a time,
    // in the order their answers arrived: a listing answered before a change
    // of the server and merged after a later one would undo that change
    // here. Taken once the answer is in (the fetches themselves may run side
    // by side), held until the records are queued; re-entrant on one thread.
    class CListingTurn {
    public:
        CListingTurn(const std::u16string& userSid, const std::u16string& vaultId);
        ~CListingTurn();
        CListingTurn(const CListingTurn&) = delete;
        CListingTurn& operator=(const CListingTurn&) = delete;

    private:
        struct CQueue;
        CQueue* m_queue = nullptr;
    };

    // The local path of a listing path below the sync folder (ending in a
    // backslash); false, traced, for a path or name that would leave it or
    // name the sync folder itself.
    static bool ToLocalPath(const std::string& serverPath, const std::string& name,
                            const std::u16string& syncFolder, std::u16string& localPath);

private:
    // Entries with their local paths; refused entries are left out.
    void ToLocalPaths(ServiceItemList& list, const std::u16string& syncFolder) const;
    void CollapseEntries(ServiceItemList& list, bool folder);
    void PairSharedMoves(ServiceItemList& list, std::map<uint64_t, uint32_t>& moves, bool folder);
    static void CollectDeletedIds(const ServiceItemList& list, std::set<uint64_t>& ids);
    bool IsServerItemKnown(uint64_t serverId, bool folder);
    bool IsOwnCreation(const ServiceItemList& list, const std::vector<size_t>& positions,
                       bool folder);
    static bool FindCreatedEntry(const ServiceItemList& list, uint64_t id, ServiceItem& out);
    // The pending record of a listed item: at the listed place, else where
    // the item's local row (of the local id) is now; referenced, or null.
    CFileFolderOperation* FindPendingOfItem(const ServiceItem& entry, bool folder, uint64_t localId,
                                            bool& byPath);
    bool IsOwnQueuedChange(const ServiceItem& entry, bool folder, uint64_t localId);
    // Whether our upload of a new file runs at the entry's place.
    bool OurNewFileUploadRuns(const ServiceItem& entry);
    // A file the server deleted right after our upload made it, listed with
    // its creation at the place of our new file's upload, which still runs:
    // not in the cache yet, it is ours, and its deletion follows the upload.
    bool MadeByOurRunningUpload(const ServiceItem& deleted, bool folder,
                                const ServiceItemList& list);
    // The server row of an id, else the local one; true when one has a path.
    bool ReadCacheRow(uint64_t serverId, bool folder, CFileFolderOperation* row);
    // Whether the item (or, for a folder, anything below it) holds local
    // changes that have not reached the server.
    bool OnlyServerWorkPending(CFileFolderOperation* local);
    bool HasUnsentLocalChanges(CFileFolderOperation* row, bool folder);
    // A file at path whose creation and deletion at that place this listing
    // brings while our upload of it runs: the server had it.
    bool MadeAndDeletedWithOurUpload(const std::u16string& path);
    // A file's own row against the server's row of it, as its deletion and
    // its folder's deletion both judge it.
    bool FileRowHasUnsentChange(CFileFolderOperation* local);
    void MergeEntry(ServiceItem v, bool folder, const ServiceItemList& list,
                    const std::set<uint64_t>& deletedIds,
                    const std::map<uint64_t, uint32_t>& sharedMoves, RecordList& records);
    // Puts each folder's deletion from first on after the moves and renames
    // of the items that leave it.
    static void DeferFolderDeletions(RecordList& records, size_t first);

    IVorNodeBank* m_cache = nullptr;
    IFileFolderOperationsManager* m_manager = nullptr;
    // The merge under way.
    std::u16string m_userSid, m_accountId, m_vaultId, m_machineId, m_syncFolder;
    uint32_t m_batchBucket = 0;
    // The listing's deleted files: server id, and the local path it names.
    std::map<uint64_t, std::u16string> m_deletedFilePlaces;
    // The listing's deleted files: server id, and the hash of the content
    // the server held when it deleted the file (when the listing gives it).
    std::map<uint64_t, std::u16string> m_deletedFileHashes;
    // The listing's deleted files created at the place of their deletion, by place.
    std::map<std::u16string, ServiceItem> m_madeAndDeletedFiles;
    // Files the cache did not know when the listing was folded, listed with
    // their creation and a move or rename after it: their entry stands as
    // the creation at the last place.
    std::set<uint64_t> m_createdAndMoved;
};

#pragma GCC visibility pop
