// The per-path operation record: the item as the server last described it,
// the target values of a pending move or rename, the owning user's ids, the
// ids of the item's cache rows and the queue of commands still to run. The
// same record carries one cache row to and from the cache. Shared by several
// threads: every accessor takes the record's own (recursive) lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "schema/client/Schemas.h"

class CFileFolderInfo;
struct IFileFolderOperationsManager;
struct IVorNodeBank;

#pragma GCC visibility push(hidden)

// Command types shared by the change producers, the operations manager and
// the command thread.
enum FileFolderCommandType : int32_t {
    CMD_DOWNLOAD_NEW_FILE = 0,
    CMD_DOWNLOAD_CHANGED_FILE = 1,
    CMD_LOCAL_FILE_MOVE = 2,
    CMD_LOCAL_DELETE = 3,
    CMD_LOCAL_FOLDER_CREATE = 4,
    CMD_LOCAL_FOLDER_MOVE = 5,
    CMD_LOCAL_FILE_RENAME = 6,
    CMD_SERVER_FOLDER_CREATE = 7,
    CMD_SERVER_FILE_MOVE = 8,
    CMD_SERVER_FILE_DELETE = 9,
    CMD_SERVER_FOLDER_MOVE = 10,
    CMD_UPLOAD_CHANGED_FILE = 11,
    CMD_UPLOAD_NEW_FILE = 12,
    CMD_SERVER_FILE_RENAME = 13,
    CMD_SERVER_FOLDER_RENAME = 14,
    CMD_LOCAL_FOLDER_RENAME = 15,
    CMD_SERVER_FOLDER_DELETE = 16,
    CMD_SELECTIVE_SYNC_INCLUDE = 17,
    CMD_SELECTIVE_SYNC_EXCLUDE = 18,
    CMD_SCAN_FOLDER = 19,
    CMD_NONE = 20,
};

// Downloads and uploads.
bool IsTransferCommandType(int32_t type);

// One queued step of an operation.
class CFileFolderCommand {
public:
    CFileFolderCommand() = default;
    explicit CFileFolderCommand(int32_t type) : m_type(type) {}
    CFileFolderCommand(const CFileFolderCommand& other);
    CFileFolderCommand& operator=(const CFileFolderCommand& other);
    bool operator==(const CFileFolderCommand& other) const;

    int32_t GetType() const;
    void SetType(int32_t type);
    bool IsStarted() const;
    void MarkStarted();
    void ClearStarted();
    int32_t GetAttempts() const;
    void ResetAttempts();
    // Counts one more attempt; at the eighth the counter starts over at 1
    // and the answer is false.
    bool NextAttempt();
    uint32_t GetRevision() const;
    void SetRevision(uint32_t revision);
    uint64_t GetNewLocalParentId() const;
    void SetNewLocalParentId(uint64_t id);

private:
    mutable std::recursive_mutex m_lock;
    int32_t m_type = CMD_NONE;
    uint8_t m_started = 0;
    int32_t m_attempts = 0;
    uint32_t m_revision = 0;
    uint64_t m_newLocalParentId = 0;
};

class CFileFolderOperation : public IVorBase, public IVorBaseImpl {
public:
    using ServiceItem = vxschema::kavora::ServiceItem;

    CFileFolderOperation() = default;

    // The record offers no interface.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    ServiceItem GetServiceItem() const;
    void SetServiceItem(const ServiceItem& item);
    ServiceItem GetUpdatedServiceItem() const;
    void SetUpdatedServiceItem(const ServiceItem& item);

    uint64_t GetServerId() const;
    void SetServerId(uint64_t id);
    uint64_t GetServerParentId() const;
    void SetServerParentId(uint64_t id);
    uint64_t GetUpdatedServerParentId() const;
    bool HasUpdatedServerParentId() const;
    int32_t GetItemType() const;
    void SetItemType(int32_t type);
    bool IsFolder() const { return GetItemType() == vxschema::kavora::FOLDER; }
    uint64_t GetOsUpdatedAt() const;
    void SetOsUpdatedAt(uint64_t value);
    uint64_t GetServerUpdatedAt() const;
    void SetServerUpdatedAt(uint64_t value);
    int32_t GetChangeType() const;
    void SetChangeType(int32_t type);
    uint64_t GetUpdatedOsUpdatedAt() const;
    uint32_t GetRevision() const;
    void SetRevision(uint32_t revision);
    bool GetSharedFlag() const;
    void SetSharedFlag(bool shared);
    int32_t GetPermissions() const;
    void SetPermissions(int32_t permissions);
    // Whether the item's path is present: after a cache lookup, a row was found.
    bool HasServerPath() const;

    uint64_t GetFsId() const;
    void SetFsId(uint64_t id);
    uint64_t GetPreviousFsId() const;
    void SetPreviousFsId(uint64_t id);
    uint32_t GetBatchKey() const;
    void SetBatchKey(uint32_t key);
    int32_t GetParameter() const;
    void SetParameter(int32_t value);
    int32_t GetState() const;
    void SetState(int32_t state);
    uint64_t GetLocalId() const;
    void SetLocalId(uint64_t id);
    uint64_t GetLocalParentId() const;
    void SetLocalParentId(uint64_t id);
    uint64_t GetNewLocalParentId() const;
    void SetNewLocalParentId(uint64_t id);
    int32_t GetSelectiveSync() const;
    void SetSelectiveSync(int32_t value);
    bool IsIncluded() const;
    void SetIncluded(bool included);

    // The wide copies; the caller copies them before the record can change.
    std::u16string GetPath() const;
    void SetPath(const std::u16string& path);
    // A command that has its server's answer pins the path its rows are
    // written under, and gets the path as it stands: a move reported while
    // pinned is not taken (it goes up after the command instead).
    std::u16string PinPath();
    void UnpinPath();
    // The path follows a move reported here unless it is pinned; false then.
    bool FollowMove(const std::u16string& path);
    std::u16string GetName() const;
    void SetName(const std::u16string& name);
    std::u16string GetHash() const;
    // Stored with the "SHA256 " prefix, added when missing.
    void SetHash(const std::u16string& hash);
    // The hash of the content an upload of this record is sending or sent
    // last (the record's own, never stored in the cache): the server's
    // report of that content is our own change, whatever the disk holds now.
    std::u16string GetSentHash() const;
    void SetSentHash(const std::u16string& hash);
    // Likewise the places (local paths) where the moves and renames of this
    // record that went to the server put the item there, the last few kept.
    std::u16string GetSentPath() const;  // the latest
    void AddSentPath(const std::u16string& path);
    bool WasSentTo(const std::u16string& path) const;
    std::u16string GetUpdatedPath() const;
    std::u16string GetUpdatedName() const;
    std::u16string GetUpdatedHash() const;
    std::u16string GetChangedPath() const;
    void SetChangedPath(const std::u16string& path);
    // Machine id, sync folder (always ending in a backslash once set), account id.
    std::u16string GetItemText1() const;
    void SetItemText1(const std::u16string& text);
    std::u16string GetItemText2() const;
    void SetItemText2(const std::u16string& text);
    std::u16string GetItemText4() const;
    void SetItemText4(const std::u16string& text);
    std::u16string GetUserSid() const;
    void SetUserSid(const std::u16string& sid);
    std::u16string GetVaultId() const;
    void SetVaultId(const std::u16string& vaultId);

    // Held across the steps of a merge, and by a command that reads the
    // queue and the target together, so that it never sees one step of a
    // merge without the other.
    std::unique_lock<std::recursive_mutex> Hold() const {
        return std::unique_lock<std::recursive_mutex>(m_lock);
    }

    bool HasCommands() const;
    size_t GetCommandCount() const;
    // A copy of the queue, first command first.
    std::list<CFileFolderCommand> CopyCommands() const;
    // Marks the first command started and copies it out. The queue must not be empty.
    void PeekCommand(CFileFolderCommand& out);
    // The first command when it has been started.
    bool PeekCommandIfAny(CFileFolderCommand& out) const;
    bool HasCommand(int32_t type, bool notStartedOnly) const;
    bool GetCommandProgress(int32_t& attempts);
    // A file's record whose one queued command is a transfer. Read without
    // the record's lock: the command pool asks it of running records while
    // it holds its queue, and a running record's lock may be held across a
    // wait for the cache.
    bool IsSimpleTransfer() const;
    // Both records are given and each is a simple transfer: the two may run
    // side by side.
    static bool BothAreSimpleTransfers(const CFileFolderOperation* first,
                                       const CFileFolderOperation* second);
    void PopCommand();
    // Drops the queued changed-file downloads not started yet whose revision
    // the download just finished reached: they would fetch nothing new.
    void DropReachedDownloads(uint32_t revision);
    void ClearCommands();
    // Appends a command (the queue merge of the operations manager builds on it).
    void PushCommand(const CFileFolderCommand& command);
    static size_t CountTransferCommands(const std::list<CFileFolderCommand>& queue);

    // Merges a change into the queue, command by command, by the combination
    // table; a started first command stays first. The manager that merges
    // passes itself and its cache: a merge may move the record.
    void AddCommand(const CFileFolderInfo& change, IFileFolderOperationsManager* manager = nullptr,
                    IVorNodeBank* cache = nullptr);
    // Moves the record (its pending-folder counts, its path and name, its
    // local row) to a new path. Called only with the manager's lock held.
    void ApplyNewPathAndName(const std::u16string& newPath, const std::u16string& newName,
                             IFileFolderOperationsManager* manager, IVorNodeBank* cache);

    // A folder above the item was renamed or moved: the leading folder part of
    // the path and of the updated path is replaced, never a later occurrence.
    void ReplacePathPrefix(const std::u16string& oldFolder, const std::u16string& newFolder);

private:
    ~CFileFolderOperation() override;
    // The size counted in "BytesTotal": the item's, else the file's on disk.
    uint64_t TransferSizeBytes() const;
    // Counts the record in its user's transfer counters ("FileCount" and
    // "BytesTotal") while a transfer is queued, and gives back exactly what it
    // counted when none is.
    void SyncTransferCount();
    // Under m_lock, after a change of the queue or of the item's type.
    void UpdateSimpleTransfer();
    CFileFolderCommand NewCommand(const CFileFolderInfo& change, bool withNewParent) const;
    void ApplyCombination(int32_t action, const CFileFolderCommand& queued,
                          const CFileFolderInfo& change, std::list<CFileFolderCommand>& target,
                          bool last, IFileFolderOperationsManager* manager, IVorNodeBank* cache);

    mutable std::recursive_mutex m_lock;
    std::list<CFileFolderCommand> m_queue;
    std::list<CFileFolderCommand> m_scratchQueue;
    bool m_transferCounted = false;
    std::atomic<bool> m_simpleTransfer{false};
    uint64_t m_countedBytes = 0;
    std::u16string m_countedSid;
    ServiceItem m_item;
    ServiceItem m_updatedItem;
    std::u16string m_path, m_name, m_hash, m_sentHash;
    std::deque<std::u16string> m_sentPaths;
    bool m_pathPinned = false;
    std::u16string m_updatedPath, m_updatedName, m_updatedHash;
    std::u16string m_changedPath;
    std::u16string m_machineId, m_syncFolder, m_userSid, m_accountId, m_vaultId;
    uint32_t m_batchKey = 0;
    int32_t m_state = 0;
    uint64_t m_localId = 0;
    uint64_t m_localParentId = 0;
    uint64_t m_newLocalParentId = 0;
    uint64_t m_fsId = 0;
    uint64_t m_previousFsId = 0;
    int32_t m_selectiveSync = 0;
    int32_t m_parameter = 0;
    uint8_t m_included = 1;
};

// Releases what record holds, then makes a new record (owner attached when
// given); whether record now holds one.
bool CreateFileFolderOperation(CFileFolderOperation*& record, IVorObjectOwner* owner = nullptr);

// A new record that lives as long as the holder, for a cache lookup or write.
struct RowHolder {
    RowHolder() : row(new CFileFolderOperation()) { row->AddRef(); }
    ~RowHolder() { row->Release(); }
    RowHolder(const RowHolder&) = delete;
    RowHolder& operator=(const RowHolder&) = delete;
    CFileFolderOperation* row;
};

#pragma GCC visibility pop
