// The node-store manager: the one object through which the tree of nodes is
// read and written, paths are resolved to their hive's database, and pushes
// are scheduled after changes. All managers of a process share one database
// set; every statement runs on the connection of the path's database.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nodestore/Common/ChangeInfo.h"
#include "nodestore/Common/EnumNodes.h"
#include "nodestore/Common/Node.h"
#include "nodestore/Common/NodeBankDB.h"

namespace Nimbol {

inline constexpr HRESULT NB_E_NO_HIVE = HRESULT(0x80070032u);
inline constexpr HRESULT NB_E_CREATE_FAILED = HRESULT(0x80010800u);
// WaitForCommPlugin ended by the caller's handle, or by its time.
inline constexpr HRESULT NB_E_WAIT_CANCELLED = HRESULT(0x8FA40000u);
inline constexpr HRESULT NB_E_WAIT_TIMEOUT = HRESULT(0x8FA40001u);
// The named objects of the running platform.
inline constexpr char16_t kPresenceMutexName[] =
    u"C61C1D81-1FB9-419C-B28D-7202D538A83E_NODEBANK_SVCPLG";
inline constexpr char16_t kCommReadyEventName[] =
    u"42FEFD79-7BE9-45F7-A9CC-69B8D2F86F23_COMM_SVCPLG";

struct LocallyChangedNode {
    std::u16string path;
    int32_t localMod = 0;
};

// A node that a push sent: its path and the local_mod it was collected with.
struct PushedNode {
    std::u16string path;
    int32_t expectedLocalMod = 0;
};

// The statements of a subtree's delete that find the node and take its rows,
// shared with the benchmark that runs them on the engine alone. ?1 and ?2
// bound the range of stored paths at and below the node; ?3 is 1 when the
// node itself stays as a deletion ghost.
inline constexpr char16_t kSqlFindLiveNode[] =
    u"SELECT id, revision FROM main.Nodes WHERE path = ?1 AND local_mod != -1 LIMIT 1;";
// The rows by the path index alone, less the ghosts by theirs.
inline constexpr char16_t kSqlDeleteSubtreeValues[] =
    u"DELETE FROM main.NodeValues WHERE nodeid IN (SELECT id FROM main.Nodes WHERE path >= ?1 "
    u"AND path < ?2 AND (path > ?1 OR ?3 = 0)) AND nodeid NOT IN (SELECT id FROM main.Nodes "
    u"WHERE path >= ?1 AND path < ?2 AND local_mod = -1);";
inline constexpr char16_t kSqlDeleteSubtreeNodes[] =
    u"DELETE FROM main.Nodes WHERE path >= ?1 AND path < ?2 AND local_mod != -1 AND (path > ?1 "
    u"OR ?3 = 0);";
inline constexpr char16_t kSqlMakeGhost[] = u"UPDATE main.Nodes SET local_mod = -1 WHERE id = ?1;";

// The session of the calling thread (set while a request of another process
// is served); without one, the process's session counts.
void SetCallerSessionId(int64_t sessionId);
int64_t CallerSessionId();

class CNodeBankMgr {
public:
    explicit CNodeBankMgr(std::shared_ptr<CNodeBankDB> db);
    ~CNodeBankMgr();
    CNodeBankMgr(const CNodeBankMgr&) = delete;
    CNodeBankMgr& operator=(const CNodeBankMgr&) = delete;

    // Attaches the database set and loads the main database: 0x00010000, or
    // 0x80010800 when the main database cannot be used.
    HRESULT OnCreate();
    void SetNoSyncOnChange(bool on) { m_bNoSyncOnChange = on; }
    bool NoSyncOnChange() const { return m_bNoSyncOnChange; }

    // Change watchers registered through this manager.
    HRESULT AdviseSink(std::u16string_view filter, uint32_t kind, uint32_t timing,
                       uint32_t typeMask, std::shared_ptr<INodeBankSinkLink> sink,
                       uint64_t* cookie);
    HRESULT UnadviseSink(uint64_t cookie);
    HRESULT UnadviseAllSinks();
    // Secure-sync sinks, process-wide by application key; the cookie is the
    // sink's own address.
    HRESULT AdviseSecureSyncSink(uint32_t key, std::shared_ptr<INodeBankSecureSyncSinkLink> sink,
                                 uint64_t* cookie);
    HRESULT UnadviseSecureSyncSink(uint32_t key, uint64_t cookie);
    // Asks the key's sinks in registration order until one answers 0; 1 when
    // the key has none.
    static HRESULT NotifySecureSyncSinks(std::u16string_view path, uint32_t key, uint32_t value,
                                         const std::vector<uint8_t>& input,
                                         std::vector<uint8_t>* result);

    // Nodes.
    HRESULT GetNode(std::u16string_view path, std::shared_ptr<CNode>* out);
    HRESULT OpenNode(std::u16string_view path, std::shared_ptr<CNode>* out);
    HRESULT PutNodesFromDataCopy(const std::shared_ptr<CNode>& node, bool silent);
    HRESULT SaveNode(const std::shared_ptr<CNode>& node);
    HRESULT PutNodesDirect(const std::vector<std::shared_ptr<CNode>>& nodes, bool silent);
    HRESULT PutNodes(const std::vector<std::shared_ptr<CNode>>* nodes, bool silent, bool fromServer,
                     std::u16string_view user);

    // Tree operations.
    HRESULT EnumNodes(std::u16string_view path, bool checkExists,
                      std::vector<std::u16string>* names);
    // The children as an enumerator (the listing above the hives included).
    HRESULT EnumNodes(std::u16string_view path, CEnumNodes* out);
    HRESULT EnumVirtualChildNames(std::u16string_view path, std::vector<std::u16string>* names);
    HRESULT PathCreate(std::u16string_view path, uint64_t revision, int32_t localMod,
                       std::u16string_view dbName, int64_t hive);
    HRESULT MoveNode(std::u16string_view source, std::u16string_view destination);
    HRESULT DeleteNode(std::u16string_view path);
    HRESULT CopyNode(std::u16string_view source, std::u16string_view destination);
    // The subtree's nodes and values saved at the destination as one batch;
    // an empty source copies only the children of the root.
    HRESULT CopyNodeTree(std::u16string_view source, std::u16string_view destination);
    // One export node per node of the subtree, parents before children;
    // nodes the caller may not read are left out.
    HRESULT ExportNodeTree(std::u16string_view path, DSExport* exportMessage);
    // The subtree written to an export file by the writer.
    HRESULT ExportNodes(std::u16string_view path, const std::string& filePath,
                        const ExportFileWriter& writer);
    HRESULT PathGetDescendants(std::u16string_view path, std::vector<std::u16string>* out,
                               bool deleted, const std::u16string* dbName, int64_t hive);
    HRESULT PathPurgeDeletion(std::u16string_view path, const std::u16string* dbName, int64_t hive);
    HRESULT GetLocallyChangedNodes(std::u16string_view id, std::vector<LocallyChangedNode>* out,
                                   bool groupFilter);

    // Node details and tracking data.
    HRESULT ResolvePathDB(std::u16string_view path, std::u16string* dbName, bool load,
                          bool* rootFlag, int64_t* hive, const std::u16string* user);
    HRESULT PathExists(std::u16string_view path, bool* exists, int64_t* nodeId,
                       const std::u16string* dbName, int64_t hive);
    HRESULT PathSetServerDetails(std::u16string_view path, uint64_t revision, int32_t localMod,
                                 std::u16string_view dbName, int64_t hive);
    HRESULT PathSetServerDetailsSync(std::u16string_view path, uint64_t revision,
                                     int32_t expectedLocalMod, const std::u16string* dbName,
                                     int64_t hive);
    // The push's marking of a whole batch in one transaction per database.
    HRESULT PathSetServerDetailsSyncBatch(const std::vector<PushedNode>& nodes, uint64_t revision);
    HRESULT EnsurePathCreatedTransactional(CNodeSaveSlots* slots, std::u16string_view path,
                                           uint64_t revision, int32_t localMod,
                                           const std::u16string* dbName, int64_t hive,
                                           int64_t* nodeId, bool knownMissing = false);
    HRESULT PathGetAllNodeDetails(std::u16string_view path, uint64_t* revision, int32_t* localMod,
                                  int64_t* nodeId, const std::u16string* dbName, int64_t hive,
                                  bool deleted);
    HRESULT GetNodeDetails(std::u16string_view path, uint64_t* revision, int32_t* localMod,
                           const std::u16string* dbName, int64_t hive, bool deleted);
    HRESULT DeleteTrackingData(std::u16string_view user);
    HRESULT SetTrackingData(std::u16string_view user, std::u16string_view column, uint64_t value);
    HRESULT GetTrackingData(std::u16string_view user, std::u16string_view column, uint64_t* value,
                            uint64_t defaultValue);
    HRESULT UpdateLastSeen(std::u16string_view user);
    HRESULT GetLastSeen(std::u16string_view user, uint64_t* value);
    HRESULT GetServerChangeRevision(std::u16string_view user, uint64_t* value);
    HRESULT SetServerChangeRevision(std::u16string_view user, uint64_t value);
    HRESULT ForceResync();

    // Sync.
    HRESULT GetSyncState(std::u16string_view path, uint32_t* state);
    HRESULT SyncAllDatabases();
    HRESULT SyncDatabases(const std::vector<std::u16string>* accounts);
    HRESULT SetSyncSuspended(bool suspended);
    // account: the hive's user when the caller knows it (a path below an
    // all-users hive, whose stored form no longer names the user).
    HRESULT SchedulePushForChange(int64_t hive, std::u16string_view path,
                                  const std::u16string* account = nullptr);
    HRESULT GetSessionUserId(int64_t session, std::u16string* user);
    HRESULT ResolveAndLoadDB(std::u16string_view user, std::u16string* dbName, uint32_t* hive,
                             bool load);

    // The main database file and its backup.
    HRESULT GetMainDBFilePath(std::string* path);
    HRESULT BackupMainDB();
    HRESULT IsMainDBRestorable();
    HRESULT RestoreMainDB();

    // The service's secure data of an application for the session's user:
    // keys kept by the service, released against a challenge answered once.
    HRESULT DeleteSecureData(uint32_t appId);
    HRESULT PutSecureData(uint32_t appId, bool force, const std::string* answer,
                          const std::string* publicKey, const std::string* privateKey,
                          const std::string* salt);
    HRESULT GetSecureData(uint32_t appId, std::string* challenge, std::string* privateKey,
                          std::string* salt, std::string* publicKey);
    // The "EnableForceBinding" setting (1 when never written).
    HRESULT SetForceBinding(bool* previous, bool value);
    HRESULT ClearForceBinding(bool* previous) { return SetForceBinding(previous, false); }
    HRESULT GetForceBinding(bool* value);
    // Whether the platform's service plug-in runs in this machine's host.
    static HRESULT IsInServiceHost(bool* inHost);
    // Waits for communication to be ready, or for the caller's handle.
    static HRESULT WaitForCommPlugin(HANDLE handle, uint32_t milliseconds);
    HRESULT DeleteMachineData();
    HRESULT DeleteUserData(std::u16string_view user);
    // user null or empty: every user marked for deletion.
    HRESULT AutoDeleteUsers(const std::u16string* user);
    HRESULT UnloadUserDBs(std::u16string_view user);

    // Reports a sync failure as the platform's error event 9202.
    HRESULT ReportSyncError(uint32_t subCode, HRESULT error, const char16_t* context);

    HRESULT GetConnection(std::u16string_view dbName, std::shared_ptr<CNodeBankSQL>* out);
    CNodeBankDB* Database() { return m_spDB.get(); }

private:
    // A path's database (the one given, or resolved with loading), its
    // stored form and the database's connection; nothing more for a path
    // above the hives.
    struct PathTarget {
        std::u16string dbName;
        int64_t hive = -1;
        bool virtualPath = false;
        std::u16string mapped;
        std::shared_ptr<CNodeBankSQL> connection;
    };
    HRESULT ResolveTarget(std::u16string_view path, const std::u16string* dbName, int64_t hive,
                          PathTarget* target);
    HRESULT ResolveMoveEnds(std::u16string_view source, std::u16string_view destination,
                            std::u16string* sourceDb, int64_t* sourceHive,
                            std::u16string* destinationDb, int64_t* destinationHive);
    HRESULT HiveUser(std::u16string_view path, int64_t hive, std::u16string* user);
    // The user a node's change is made for (its path's, or its database's).
    HRESULT NodeUser(CNode& node, std::u16string* user);
    HRESULT MakeHiveDBName(uint32_t hive, std::u16string_view user, std::u16string* out);
    HRESULT RecoverHiveDatabase(uint32_t hive, std::u16string_view user);
    void LogSqlError(const char* operation, CNodeBankSQL* connection);
    void LogSqlError(const char* operation, const std::shared_ptr<CNodeBankSQL>& connection) {
        LogSqlError(operation, connection.get());
    }

    std::mutex m_settingsLock;
    std::mutex m_cookieLock;
    std::map<uint64_t, uint8_t> m_mapSinkCookies;
    std::shared_ptr<CNodeBankDB> m_spDB;
    std::atomic<bool> m_bNoSyncOnChange{false};
};

}  // namespace Nimbol
