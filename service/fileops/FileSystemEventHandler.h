// Turns the watcher's change reports into operation records. Reports the
// service caused itself and reports that conflict with pending work are
// dropped; file changes wait in a cooldown list until the file has been quiet
// for the cooldown, deletions wait in groups per parent folder so that half of
// a move is never sent as a delete; folder reports become operations at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files/Files.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

class CFolderUtil;

// A file as the cooldown list knows it: its device, inode and birth stamp,
// so that a reused inode number is a different file.
struct FileKey {
    uint64_t device = 0, inode = 0, birthStamp = 0;
    bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
    size_t operator()(const FileKey& key) const noexcept;
};

// One held-back change. For a deletion group the path is the folder's and
// the deleted files are its deletions, in arrival order.
struct CChangeEntry {
    uint64_t dueMs = 0;
    std::u16string userSid, accountId, vaultId;
    std::u16string path, oldPath;
    // Where the file's row stays while a move of a folder above it waits.
    std::u16string pathBeforeFolderMove;
    // A deleted file's whose rows keep a name of their own (its rename found
    // it gone): where they are once that folder's command has run.
    std::u16string rowPathAfterFolderMove;
    FileKey key;
    // A deleted file's: the fs_id of its cache row, or 0.
    uint64_t fileIndex = 0;
    // A deleted file's: reported while a download of it was pending, it
    // waits for the download's end.
    bool afterDownload = false;
    // A deleted file's, reported while the server's move or rename of it was
    // pending from its place: the local id of its rows. It waits until the
    // item has no pending record, and follows the rows the move took along.
    uint64_t heldForLocalId = 0;
    // Where that move takes the item.
    std::u16string moveTarget;
    // A deleted folder's (the watcher cannot tell a removed path's type, so
    // its removal comes as a file's): the local id of its row.
    uint64_t folderLocalId = 0;
    // FILETIME; for a deleted file its row's os_updated_at.
    uint64_t lastWriteTime = 0;
    std::vector<CChangeEntry> deletions;
};

// Whether the path's last component is a temporary name of a document save:
// it ends in ".tmp", or it is exactly eight hexadecimal digits.
bool IsTemporarySaveName(const std::u16string& path);

class CFileSystemEventHandler {
public:
    using SyncFolderReader = CFileFolderOperationsManager::SyncFolderReader;
    static constexpr uint64_t kDefaultCooldownMs = 3000;
    static constexpr uint32_t kDefaultTimerIntervalMs = 1000;

    CFileSystemEventHandler();
    ~CFileSystemEventHandler();
    CFileSystemEventHandler(const CFileSystemEventHandler&) = delete;
    CFileSystemEventHandler& operator=(const CFileSystemEventHandler&) = delete;

    // The manager and the cache stay referenced until destruction; the timer
    // runs from here on.
    HRESULT Init(const std::u16string& machineId, IFileFolderOperationsManager* manager,
                 IVorNodeBank* cache, uint64_t cooldownMs, uint32_t timerIntervalMs);
    // Ends the timer (waiting for a tick that runs) and drops what waits:
    // nothing reaches the manager or the cache any more, and reports are
    // refused from here on. The next start of each vault finds the changes
    // again by its scan.
    void Stop();
    // Drops what waits for one vault (a vault that stops or goes): its
    // changes must not become operations after the stop.
    void DropVault(const std::u16string& userSid, const std::u16string& vaultId);
    void SetSyncFolderReader(SyncFolderReader reader);
    void SetFolderUtil(CFolderUtil* folderUtil);

    HRESULT OnFileCreated(const std::u16string& path, const std::u16string& userSid,
                          const std::u16string& accountId, const std::u16string& vaultId);
    HRESULT OnFileUpdated(const std::u16string& path, const std::u16string& userSid,
                          const std::u16string& accountId, const std::u16string& vaultId);
    HRESULT OnFileDeleted(const std::u16string& path, const std::u16string& userSid,
                          const std::u16string& accountId, const std::u16string& vaultId);
    HRESULT OnFileRenamed(const std::u16string& oldPath, const std::u16string& newPath,
                          const std::u16string& userSid, const std::u16string& accountId,
                          const std::u16string& vaultId);
    HRESULT OnFileMoved(const std::u16string& oldPath, const std::u16string& newPath,
                        const std::u16string& userSid, const std::u16string& accountId,
                        const std::u16string& vaultId);
    HRESULT OnFolderCreated(const std::u16string& path, const std::u16string& userSid,
                            const std::u16string& accountId, const std::u16string& vaultId);
    HRESULT OnFolderDeleted(const std::u16string& path, const std::u16string& userSid,
                            const std::u16string& accountId, const std::u16string& vaultId,
                            int32_t parameter);
    HRESULT OnFolderRenamed(const std::u16string& oldPath, const std::u16string& newPath,
                            const std::u16string& userSid, const std::u16string& accountId,
                            const std::u16string& vaultId);
    HRESULT OnFolderMoved(const std::u16string& oldPath, const std::u16string& newPath,
                          const std::u16string& userSid, const std::u16string& accountId,
                          const std::u16string& vaultId);
    HRESULT QueueDeleteServerFolder(const std::u16string& userSid, const std::u16string& accountId,
                                    const std::u16string& vaultId, const std::u16string& path);
    // movedIn: places in the folder of known folders whose moves there ran
    // before the folder's own report came; they go up from their rows'
    // places once the folder's creation is queued.
    HRESULT ScanFolderAsCreated(const std::u16string& userSid, const std::u16string& accountId,
                                const std::u16string& vaultId, const std::u16string& path,
                                const std::vector<std::u16string>& movedIn = {});
    // One tick: processes what is due on the process clock.
    void OnTimer();

    size_t GetCooldownCount();
    size_t GetDeletionGroupCount();
    // Reports lost because the file's identity could not be read. A file that
    // is gone is covered by the watcher's report of its going; for any other
    // failure the folder is scanned once the cooldown has passed (one scan
    // per folder however many reports it lost).
    uint64_t GetLostReportCount() const { return m_lostReports; }
    size_t GetPendingRescanCount();

private:
    using EntryList = std::list<CChangeEntry>;

    bool IsReady() const { return m_manager != nullptr && m_cache != nullptr && !m_stopped; }
    // The first queued command of the record pending at path, and the place
    // the record's change takes its item to; false without one.
    bool PendingFront(const std::u16string& path, int32_t& type, std::u16string& target);
    bool IsPendingType(const std::u16string& path, std::initializer_list<int32_t> types);
    // Whether a record is pending for the item a held deletion names, at
    // wherever its rows are now.
    bool IsItemPending(const CChangeEntry& deleted);
    // The local row of the item a held deletion names, wherever it is now.
    bool GetHeldItemRow(const CChangeEntry& deleted, CFileFolderOperation* row);
    // What a deletion waits for before it is handled.
    enum class DeletionWait {
        None,
        // The end of a download pending at its path.
        Download,
        // The end of every record of its item (the server's move of it).
        ItemRecord,
    };
    HRESULT AddCooldownEntry(const std::u16string& path, const std::u16string& oldPath,
                             const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& vaultId, FileKey* key,
                             const std::u16string& oldPathBeforeFolderMove = {});
    HRESULT AddDeletion(const std::u16string& path, const std::u16string& userSid,
                        const std::u16string& accountId, const std::u16string& vaultId,
                        DeletionWait wait = DeletionWait::None,
                        const std::u16string& moveTarget = {});
    void RememberTempRename(const std::u16string& oldPath, const std::u16string& newPath,
                            const FileKey& key);
    void ForgetTempRename(const std::u16string& newPath);
    void LoseReport(const std::u16string& path, const std::u16string& folder,
                    const std::u16string& userSid, const std::u16string& accountId,
                    const std::u16string& vaultId);
    // Remembers a folder an item was found gone in, for a move of it to follow.
    void RememberGone(const std::u16string& folder);
    // Takes the folders remembered gone below oldFolder, as places below
    // newFolder.
    std::vector<std::u16string> TakeGoneBelow(const std::u16string& oldFolder,
                                              const std::u16string& newFolder);
    // Sends the move of the known folder at place from its row's place, when
    // no record is pending there.
    void ResendMoveInto(const std::u16string& place, const std::u16string& userSid,
                        const std::u16string& accountId, const std::u16string& vaultId);
    // A file renamed or moved and gone again before the report was handled.
    struct RenamedAway {
        std::u16string from;
        // Where it came from before a folder above moved, when one did.
        std::u16string fromBeforeFolderMove;
        uint64_t atMs = 0;
    };
    void RememberRenamedAway(const std::u16string& oldPath, const std::u16string& newPath,
                             const std::u16string& oldPathBeforeFolderMove = {});
    // Where the file reported at path was renamed from, when it went on
    // before that rename's report; empty when another file took that place.
    RenamedAway TakeRenamedAway(const std::u16string& path);
    // Queues a scan of the nearest folder the cache knows, at or above folder.
    void SubmitRescan(const CChangeEntry& rescan);

    // Whether the report is our own move or rename (kind), which it takes.
    bool TakeOwnMove(int32_t kind, const std::u16string& oldPath, const std::u16string& newPath);
    void ProcessDeletionGroup(CChangeEntry group);
    void ProcessDeletedFile(const CChangeEntry& deleted);
    // Whether a report still cooling down is the deleted file at another
    // place: it came from the deleted path, or it is the file of that inode
    // with that write time. Its own report carries it there, from fromPath:
    // the report learns that place when it knew none, since the inode alone
    // may lead to another row (a file deleted since, whose inode the moved
    // file was given).
    bool LeaveToReportElsewhere(const CChangeEntry& deleted, const std::u16string& fromPath,
                                uint64_t fileIndex, uint64_t lastWriteTime);
    void ProcessDueEntry(CChangeEntry& entry);
    bool IsPairedWithRow(const CChangeEntry& entry, CFileFolderOperation* row) const;
    bool FindRowForEntry(const CChangeEntry& entry, CFileFolderOperation* row);
    void EmitUploadChanged(const CChangeEntry& entry);
    void EmitUploadNew(const CChangeEntry& entry);
    void EmitMoveFile(const CChangeEntry& entry);
    void EmitRenameFile(const CChangeEntry& entry);
    void EmitForVanishedRows(const CChangeEntry& entry);
    HRESULT BuildInfo(const std::u16string& path, const std::u16string& userSid,
                      const std::u16string& accountId, const std::u16string& vaultId, bool folder,
                      CFileFolderInfo& info);
    HRESULT BuildInfoFromRow(const std::u16string& path, CFileFolderOperation* row,
                             const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& vaultId, bool folder, CFileFolderInfo& info);
    HRESULT SubmitOperation(const CFileFolderInfo& info);
    bool GetLocalFileRow(const std::u16string& path, CFileFolderOperation* row);
    bool GetLocalFolderRow(const std::u16string& path, CFileFolderOperation* row);
    // The server row at the path when the server holds it as deselected.
    bool GetDeselectedServerFolder(const std::u16string& path, CFileFolderOperation* row);
    // Not ready, or the vault's sync folder cannot be read: the folder report is dropped.
    HRESULT CheckFolderReport(const std::u16string& userSid, const std::u16string& accountId,
                              const std::u16string& vaultId);
    // A folder rename or move (kind 14 or 10) to newPath below the given parent.
    HRESULT SubmitFolderMove(int32_t kind, CFileFolderOperation* row, uint64_t newServerParentId,
                             uint64_t newLocalParentId, const std::u16string& oldPath,
                             const std::u16string& newPath, const std::u16string& userSid,
                             const std::u16string& accountId, const std::u16string& vaultId);
    // Makes a folder rename or move into a scan of a deselected folder.
    void MakeDeselectedScan(CFileFolderInfo& info, CFileFolderOperation* server,
                            const std::u16string& oldPath, const std::u16string& newPath);

    // Cooldown list and deletion groups: lists in due order (a report moves
    // its entry to the back), found through hash maps.
    void EraseCooldownEntry(EntryList::iterator entry);
    void SetCooldownPath(EntryList::iterator entry, const std::u16string& path);
    EntryList::iterator InsertCooldownEntry(CChangeEntry entry);
    // Whether the file's row is no longer at from but at to.
    bool RowLeftFor(const std::u16string& from, const std::u16string& to);
    // Entries at or below a folder that moved follow it: the watcher reports
    // the folder only, and a file still waiting would be looked for at its
    // old place and lost.
    void MoveCooldownPaths(const std::u16string& oldFolder, const std::u16string& newFolder);
    // Whether a folder above path waits for its move or rename to reach the
    // server, or for the server's to reach the disk (the rows below it keep
    // their old paths until then).
    bool IsBelowPendingFolderMove(const std::u16string& path);
    // Whether reports at or below folder were lost as gone, or folders were
    // made there lately (and forgets them).
    bool TakeGoneReports(const std::u16string& folder);
    // The folder's row is at path, and names the folder there now.
    bool IsKnownFolderAt(const std::u16string& path);
    // A folder moved or renamed from a path where no row of it is: known
    // at its new place, known elsewhere by its identity (its change then goes
    // from there), gone on from the new place, or else sent as new.
    HRESULT ReportFolderNotAtOldPath(const std::u16string& oldPath, const std::u16string& newPath,
                                     const std::u16string& userSid, const std::u16string& accountId,
                                     const std::u16string& vaultId);
    // The vault's row of the folder at path, found by the folder's identity
    // wherever the row's path is. A row whose folder's deletion waits here
    // is not it: the folder on the disk is a new one given the deleted
    // folder's inode number.
    bool ReadFolderByIdentity(const std::u16string& path, const std::u16string& vaultId,
                              CFileFolderOperation* row);
    // Whether the deletion of the row's folder waits here or is pending at
    // the manager.
    bool IsDeletionWaiting(const CFileFolderOperation& folderRow);
    bool HasUnreportedContents(const std::u16string& folder);
    // SubmitFolderMove, then the folder's contents reported at the new place
    // when some of them may be unknown.
    HRESULT SubmitFolderMoveWithContents(int32_t kind, CFileFolderOperation* row,
                                         uint64_t newServerParentId, uint64_t newLocalParentId,
                                         const std::u16string& oldPath,
                                         const std::u16string& newPath,
                                         const std::u16string& userSid,
                                         const std::u16string& accountId,
                                         const std::u16string& vaultId);
    // Reports every folder and file below path as created.
    HRESULT ReportFolderContents(const std::u16string& userSid, const std::u16string& accountId,
                                 const std::u16string& vaultId, const std::u16string& path);

    std::u16string m_machineId;
    IFileFolderOperationsManager* m_manager = nullptr;
    IVorNodeBank* m_cache = nullptr;
    CFolderUtil* m_folderUtil = nullptr;
    SyncFolderReader m_syncFolderReader;
    uint64_t m_cooldownMs = kDefaultCooldownMs;
    uint32_t m_timerIntervalMs = kDefaultTimerIntervalMs;

    std::recursive_mutex m_lock;
    EntryList m_cooldown;
    std::unordered_map<FileKey, EntryList::iterator, FileKeyHash> m_cooldownByKey;
    std::unordered_multimap<std::u16string, EntryList::iterator> m_cooldownByPath;
    std::unordered_multimap<uint64_t, EntryList::iterator> m_cooldownByInode;
    EntryList m_deletionGroups;
    std::unordered_map<FileKey, EntryList::iterator, FileKeyHash> m_groupsByKey;
    // A normal name a file left for a temporary name → that file.
    std::map<std::u16string, FileKey> m_renameMemory;
    std::atomic<uint64_t> m_lostReports{0};
    // Folders to scan for lost reports, by path; the entry's path is the folder.
    std::map<std::u16string, CChangeEntry> m_rescans;
    // Folders with a report lost because its item was gone, and when.
    std::map<std::u16string, uint64_t> m_goneReports;
    // Folders reported made, and when: a folder above moved right after
    // takes one away before its command makes it on the server.
    std::map<std::u16string, uint64_t> m_madeFolders;
    // By the path it went to, so that its next report finds the row.
    std::map<std::u16string, RenamedAway> m_renamedAway;

    vxLib::CTimerManager m_timerManager;
    vxLib::CRegisteredTimer m_timer;
    bool m_hasTimer = false;
    std::atomic<bool> m_stopped{false};
    // Reports being handled now: the timer lets them have the lock first.
    std::atomic<int32_t> m_reportsRunning{0};
    struct ReportScope {
        std::atomic<int32_t>& running;
        explicit ReportScope(std::atomic<int32_t>& count) : running(count) { ++running; }
        ~ReportScope() {
            if (--running == 0) {
                running.notify_all();
            }
        }
    };
    void LetReportsIn() const;
};

#pragma GCC visibility pop
