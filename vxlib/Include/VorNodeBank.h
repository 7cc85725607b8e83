// The local sync cache's interface and the two sinks it tells about changes.
// The cache keeps, per Windows user and vault, the row of every file and
// folder as last seen on the disk (table local) and as last reported by the
// server (table server). A table flag chooses server (true) or local (false).
// Slots marked "status" answer the cache's own status values; all others
// answer HRESULTs. Operation records cross the interface as counted
// references: a collection filled by the cache holds one reference per
// entry, which its owner releases (ReleaseNodeBankOperations).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vxlib/Include/VorBase.h"

class CFileFolderOperation;
namespace com::vorlinde::kavora {
class ServiceItem;
}

// The cache object and its interface share one id.
inline constexpr CLSID CLSID_VorNodeBank = MakeGuid("{8CAF140C-B295-4A0D-B2B2-D9C1D3BDE046}");
inline constexpr IID IID_IVorNodeBank = CLSID_VorNodeBank;

// Status values of the status slots.
inline constexpr int32_t NODEBANK_SUCCESS = 500;
inline constexpr int32_t NODEBANK_FAILURE = 501;
inline constexpr int32_t NODEBANK_BAD_ARGUMENT = 504;

// The row is not in the state the write needs (it exists for an add, is
// missing for an update, or the record is of the other kind).
inline constexpr HRESULT NODEBANK_E_WRONG_STATE = HRESULT(0x8007139Fu);
// The write names a path whose row is held by another item whose path
// differs only in letter case: both are kept and the caller decides.
inline constexpr HRESULT NODEBANK_E_CASE_CLASH = HRESULT(0x800700B7u);

// Row states the engine gives meaning to.
inline constexpr int32_t NODEBANK_STATE_NEW = 0;
inline constexpr int32_t NODEBANK_STATE_CHANGED = 1;
inline constexpr int32_t NODEBANK_STATE_IN_STEP = 2;
inline constexpr int32_t NODEBANK_STATE_SKIPPED = 4;
inline constexpr int32_t NODEBANK_STATE_DELETE = 5;

using NodeBankPathList = std::vector<std::u16string>;
// Path to record; a later row with the same path replaces the earlier one.
using NodeBankOperationMap = std::map<std::u16string, CFileFolderOperation*>;
using NodeBankOperationList = std::vector<CFileFolderOperation*>;
// Folder path to (old selective-sync value, new value).
using NodeBankSelectiveSyncChanges = std::map<std::u16string, std::pair<uint32_t, uint32_t>>;
// Server id to a record carrying the new selective-sync value.
using NodeBankSelectiveSyncItems = std::map<uint64_t, CFileFolderOperation*>;
using NodeBankHashMap = std::map<std::u16string, std::u16string>;
// What a scan of the disk compares of a local row: its id, type, file id,
// name, state and the modification time the row kept.
struct NodeBankScanRow {
    uint64_t localId = 0;
    uint64_t fsId = 0;
    uint64_t osUpdatedAt = 0;
    int32_t state = 0;
    bool isFolder = false;
    std::u16string name;
};
using NodeBankScanRows = std::vector<NodeBankScanRow>;

// Told after writes to table local (never after server writes). Results are 0
// or E_OUTOFMEMORY; a failing sink never changes the write's result.
struct INodeBankChangeSink : IVorBase {
    virtual HRESULT OnFileAdded(uint64_t localId, uint64_t localParentId,
                                const std::u16string& path) = 0;
    virtual HRESULT OnFolderAdded(uint64_t localId, uint64_t localParentId,
                                  const std::u16string& path) = 0;
    virtual HRESULT OnFileRenamed(uint64_t localId, uint64_t localParentId,
                                  const std::u16string& oldPath, const std::u16string& newPath) = 0;
    virtual HRESULT OnFolderRenamed(uint64_t localId, uint64_t localParentId,
                                    const std::u16string& oldPath,
                                    const std::u16string& newPath) = 0;
    virtual HRESULT OnFileDeleted(uint64_t localId, uint64_t localParentId,
                                  const std::u16string& path) = 0;
    virtual HRESULT OnFolderDeleted(uint64_t localId, uint64_t localParentId,
                                    const std::u16string& path) = 0;
    virtual HRESULT OnFileStateChanged(uint64_t localId, const std::u16string& path,
                                       int32_t state) = 0;
    virtual HRESULT OnFolderStateChanged(uint64_t localId, const std::u16string& path,
                                         int32_t state) = 0;
    virtual HRESULT Reserved() = 0;
};

// The operations manager's second interface: turns selective-sync changes of
// folders into work.
struct ISelectiveSyncSink : IVorBase {
    virtual HRESULT OnSelectiveSyncChanged(const std::u16string& userSid,
                                           const std::u16string& accountId,
                                           const std::u16string& vaultId,
                                           const NodeBankSelectiveSyncChanges& changes) = 0;
};

struct IVorNodeBank : IVorBase {
    virtual int32_t Open() = 0;                     // 3, status
    virtual int32_t Stop() = 0;                     // status
    virtual HRESULT EnsureSchema(bool& reset) = 0;  // 5
    virtual HRESULT ReadVersion(int32_t& major, int32_t& minor) = 0;
    virtual int32_t SetChangeSink(INodeBankChangeSink* sink) = 0;        // status
    virtual int32_t SetSelectiveSyncSink(ISelectiveSyncSink* sink) = 0;  // status
    virtual HRESULT GetFolderById(uint64_t localId, const std::u16string& vaultId,
                                  const std::u16string& userSid, CFileFolderOperation* op,
                                  bool server) = 0;
    virtual HRESULT GetFolderByServerId(uint64_t serverId, const std::u16string& vaultId,
                                        const std::u16string& userSid, CFileFolderOperation* op,
                                        bool server) = 0;  // 10
    virtual HRESULT GetFolderByPath(const WCHAR* path, CFileFolderOperation* op, bool server) = 0;
    virtual int32_t GetFolderByFsId(uint64_t fsId, CFileFolderOperation* op) = 0;  // status
    virtual HRESULT GetFileById(uint64_t localId, const std::u16string& vaultId,
                                const std::u16string& userSid, CFileFolderOperation* op,
                                bool server) = 0;
    virtual HRESULT GetFileByServerId(uint64_t serverId, const std::u16string& vaultId,
                                      const std::u16string& userSid, CFileFolderOperation* op,
                                      bool server) = 0;
    virtual HRESULT GetFileByPath(const WCHAR* path, CFileFolderOperation* op, bool server) = 0;
    virtual int32_t GetFileByHash(const WCHAR* hash, const std::u16string& vaultId,
                                  const std::u16string& userSid,
                                  CFileFolderOperation* op) = 0;                 // status
    virtual int32_t GetFileByFsId(uint64_t fsId, CFileFolderOperation* op) = 0;  // status
    virtual HRESULT GetItemByPath(const WCHAR* path, CFileFolderOperation* op, bool server) = 0;
    virtual HRESULT AddLocalFolder(CFileFolderOperation* op, bool byPath) = 0;
    virtual HRESULT AddServerFolder(CFileFolderOperation* op, bool byPath) = 0;  // 20
    virtual HRESULT UpdateLocalFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) = 0;
    virtual HRESULT UpdateServerFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) = 0;
    virtual HRESULT UpdateFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) = 0;
    virtual HRESULT AddLocalFile(CFileFolderOperation* op, bool byPath) = 0;
    virtual HRESULT AddServerFile(CFileFolderOperation* op, bool byPath) = 0;  // 25
    virtual HRESULT UpdateLocalFile(CFileFolderOperation* op, bool byPath, bool useUpdated) = 0;
    virtual HRESULT UpdateServerFile(CFileFolderOperation* op, bool byPath, bool useUpdated) = 0;
    virtual HRESULT UpdateFile(CFileFolderOperation* op, bool byPath, bool useUpdated) = 0;
    virtual HRESULT AddVaultRootFolder(CFileFolderOperation* op, bool server) = 0;
    virtual HRESULT ReplaceFilePathPrefix(const WCHAR* oldPrefix, const WCHAR* newPrefix,
                                          bool server, bool bothTables) = 0;  // 30
    virtual HRESULT ReplaceFolderPathPrefix(const WCHAR* oldPath, const WCHAR* newPath, bool server,
                                            bool bothTables) = 0;
    virtual HRESULT RenameTree(const WCHAR* oldPath, const WCHAR* newPath, bool server,
                               bool bothTables) = 0;
    virtual HRESULT DeleteFile(CFileFolderOperation* op, bool server) = 0;
    virtual HRESULT DeleteFolder(CFileFolderOperation* op, bool server) = 0;
    virtual HRESULT DeleteDescendants(CFileFolderOperation* op, bool server) = 0;  // 35
    virtual HRESULT DeleteVaultRows(const WCHAR* userSid, const WCHAR* vaultId, bool server) = 0;
    virtual HRESULT FolderExistsByPath(const WCHAR* path, bool server, bool& exists) = 0;
    virtual HRESULT FolderExists(CFileFolderOperation* op, bool server, bool byPath,
                                 bool& exists) = 0;
    virtual HRESULT FileExistsByPath(const WCHAR* path, bool server, bool& exists) = 0;
    virtual HRESULT FileExists(CFileFolderOperation* op, bool server, bool byPath,
                               bool& exists) = 0;  // 40
    virtual HRESULT ItemExists(CFileFolderOperation* op, bool server, bool& found) = 0;
    virtual HRESULT HasChildFolders(uint64_t serverParentId, bool& has, bool server) = 0;
    virtual int32_t GetFilePaths(NodeBankPathList& paths, const std::u16string& vaultId,
                                 const std::u16string& userSid, bool server) = 0;  // status
    virtual int32_t GetFolderPaths(NodeBankPathList& paths, const std::u16string& vaultId,
                                   const std::u16string& userSid, bool server) = 0;  // status
    virtual int32_t FindFileByHashes(const NodeBankHashMap& hashes,
                                     com::vorlinde::kavora::ServiceItem& item,
                                     std::u16string& text) = 0;  // 45, status
    virtual HRESULT GetSelectiveSyncByPath(const WCHAR* path, int32_t& value) = 0;
    virtual HRESULT GetChildren(const WCHAR* userSid, const WCHAR* vaultId, uint64_t parentId,
                                NodeBankOperationMap& children) = 0;
    virtual HRESULT GetIdByPath(const WCHAR* userSid, const WCHAR* vaultId, const WCHAR* path,
                                uint64_t& localId) = 0;
    virtual HRESULT GetPathById(const WCHAR* userSid, const WCHAR* vaultId, uint64_t localId,
                                std::u16string& path) = 0;
    virtual HRESULT GetParentIdById(const WCHAR* userSid, const WCHAR* vaultId, uint64_t localId,
                                    uint64_t& parentId) = 0;  // 50
    virtual HRESULT GetServerChildFolders(const WCHAR* userSid, const WCHAR* vaultId,
                                          uint64_t serverParentId,
                                          NodeBankOperationMap& folders) = 0;
    virtual HRESULT UpdateSelectiveSync(const std::u16string& userSid,
                                        const std::u16string& accountId,
                                        const std::u16string& vaultId,
                                        const NodeBankSelectiveSyncItems& items) = 0;
    virtual HRESULT GetServerSelectiveSync(uint64_t id, const std::u16string& vaultId,
                                           const std::u16string& userSid, bool byLocalId,
                                           int32_t& value) = 0;
    virtual HRESULT GetVaultRoot(const std::u16string& userSid, const std::u16string& vaultId,
                                 CFileFolderOperation* op) = 0;
    virtual HRESULT GetParentFolderByPath(const WCHAR* path, CFileFolderOperation* op) = 0;  // 55
    virtual HRESULT GetStateByPath(const WCHAR* path, int32_t& state) = 0;
    virtual HRESULT GetUnsyncedLocalRows(const WCHAR* userSid, const WCHAR* vaultId,
                                         NodeBankOperationMap& rows) = 0;
    virtual HRESULT GetLocalChanges(const std::u16string& userSid, const std::u16string& vaultId,
                                    NodeBankOperationList& changes) = 0;
    virtual HRESULT GetIncompleteRevisions(const std::u16string& userSid,
                                           const std::u16string& vaultId,
                                           NodeBankOperationList& rows) = 0;
    virtual HRESULT GetDescendantFolders(const WCHAR* path, NodeBankOperationMap& folders,
                                         bool server) = 0;  // 60
    virtual HRESULT GetDescendants(const WCHAR* path, NodeBankOperationMap& items, bool server) = 0;
    virtual HRESULT GetIdByServerId(const WCHAR* userSid, const WCHAR* vaultId, uint64_t serverId,
                                    uint64_t& localId) = 0;
    virtual HRESULT GetRecentItems(const std::u16string& userSid, uint32_t count,
                                   NodeBankOperationList& items) = 0;
    virtual bool CheckConsistency() = 0;
    virtual HRESULT FindAnomalies(std::vector<int32_t>& codes) = 0;  // 65
    virtual bool HasSelectiveSyncRows() = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT GetPathByServerId(const WCHAR* userSid, const WCHAR* vaultId, uint64_t serverId,
                                      std::u16string& path) = 0;  // 70
    // Writes the rows of one vault in one transaction. With a vault root, the
    // vault's rows in both tables are deleted first and the root row takes
    // their place. Each record (a file or a folder by its item type) is then
    // written to the local and the server table: updated where the table has
    // its path, else added. A record the cache refuses (no path, another
    // vault's, a path held in other letter case) is left out and traced; any
    // other failure undoes the whole batch, so both tables stay as they were.
    // The change sink hears of the local rows after the commit.
    virtual HRESULT WriteRowBatch(const std::u16string& userSid, const std::u16string& vaultId,
                                  CFileFolderOperation* vaultRoot,
                                  const NodeBankOperationList& rows) = 0;
    // The scan's view of the local rows whose parent is the folder of
    // parentId, appended to rows; fewer columns than GetChildren and no
    // records, so that walking a whole vault costs what the disk walk does.
    virtual HRESULT GetChildScanRows(const WCHAR* userSid, const WCHAR* vaultId, uint64_t parentId,
                                     NodeBankScanRows& rows) = 0;
    // Runs body in one write transaction: the writes body makes through this
    // cache on the calling thread join it (each still undone alone when it
    // fails), and other threads wait for the cache until it ends. Committed
    // when body succeeds; undone when body fails or the commit fails, and
    // that failure is the result. The change sink hears of the local rows
    // after the commit. A batch inside a batch is E_UNEXPECTED.
    virtual HRESULT RunInTransaction(const std::function<HRESULT()>& body) = 0;
    // Runs body with the commits of its writes on the calling thread not
    // waiting for the disk: each is in the write-ahead log when it returns, so
    // a crash of the process loses none of it, and the cache syncs the log
    // right after on a thread of its own. Only a power failure before that
    // sync can lose it. Without the write-ahead log every commit waits.
    virtual HRESULT RunWithoutDiskWait(const std::function<HRESULT()>& body) = 0;
};
