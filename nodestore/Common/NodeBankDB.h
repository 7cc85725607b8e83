// The node store's databases: one per hive (and per user for the per-user
// hives), each on a connection of its own, so that any number of users can
// be loaded at once and no statement ever spans two databases. A database is
// named, keyed, opened, given its schema and hive root, registered for sync,
// and unloaded or deleted again here. Statements of the manager run on the
// connection this layer hands out for a database name, against schema "main".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nodestore/Common/NodeBankLinks.h"
#include "nodestore/Common/NodeBankSQL.h"
#include "nodestore/Common/ServicePluginObject.h"

namespace Nimbol {

class CNodeBankMgr;

inline constexpr HRESULT NB_E_BUSY = HRESULT(0x80070094u);
inline constexpr HRESULT NB_E_NOT_FOUND = HRESULT(0x80070490u);
inline constexpr HRESULT NB_E_BAD_HIVE_INDEX = HRESULT(0x80070585u);

struct HiveInfo {
    const char16_t* namePrefix;
    const char16_t* path;
    bool inMemory;
    bool perUser;
    const char16_t* namePattern;
    bool localOnly;
    bool main;
    uint32_t userComponent;
    const char16_t* mapsTo;
};

inline constexpr uint32_t kHiveCount = 9;
inline constexpr uint32_t kMainHive = 5;
extern const HiveInfo g_hives[kHiveCount];

bool IsSyncedHive(uint32_t hive);

struct SchemaObject {
    const char16_t* kind;
    const char16_t* name;
    const char16_t* body;
    bool mainOnly;
};
extern const SchemaObject g_schema[];
extern const size_t g_schemaCount;

class CNodeBankDB {
public:
    CNodeBankDB();
    ~CNodeBankDB();
    CNodeBankDB(const CNodeBankDB&) = delete;
    CNodeBankDB& operator=(const CNodeBankDB&) = delete;

    // dataFolder: the host folder of the database files (the store's data
    // folder); keyProvider may be null until the communication plug-in is up.
    HRESULT Initialize(const std::string& dataFolder, IKeyProvider* keyProvider);
    HRESULT Close();
    // The connection of a loaded database ("main" is the main database).
    HRESULT GetConnection(std::u16string_view dbName, std::shared_ptr<CNodeBankSQL>* out);
    HRESULT SetSyncManager(ISyncManagerLink* syncManager);
    ISyncManagerLink* GetSyncManager();
    IKeyProvider* GetKeyProvider() { return m_keyProvider; }
    const std::string& DataFolder() const { return m_dataFolder; }

    HRESULT EnsureMainDBLoaded(CNodeBankMgr* manager);
    HRESULT EnsureDBLoaded(std::u16string_view dbName, uint32_t hive, std::u16string_view user,
                           CNodeBankMgr* manager);
    bool IsDBLoaded(std::u16string_view dbName);
    // The user whose database was loaded under the name; NB_E_NOT_FOUND when
    // none is loaded.
    HRESULT GetDBUser(std::u16string_view dbName, std::u16string* user);
    // Waits while another call is loading the name; no wait when none is.
    void WaitWhileLoading(std::u16string_view dbName);
    HRESULT UnloadDB(std::u16string_view dbName, uint32_t hive);
    HRESULT DeleteDB(std::u16string_view user, uint32_t hive);
    HRESULT DeleteUserDBs(std::u16string_view user, bool localOnly);
    // Unloads the hive's database of that user and keeps its file aside.
    HRESULT QuarantineDB(std::u16string_view user, uint32_t hive);
    // A database file (with its journal and WAL) set aside under a new name.
    HRESULT Quarantine(const std::string& path);
    HRESULT FindHive(std::u16string_view user, bool localOnly, bool inMemory, uint32_t* hive,
                     std::u16string* schemaName, std::u16string* dbName, uint32_t startIndex);
    HRESULT MapAllUsersPath(std::u16string_view path, std::u16string* out, uint32_t hive);
    HRESULT RegisterDBForSync(std::u16string_view dbName, uint32_t hive);
    HRESULT UnregisterDBFromSync(std::u16string_view dbName, uint32_t hive);
    HRESULT RegisterAllDBsForSync();
    HRESULT UnregisterAllDBsFromSync();
    HRESULT RequestSyncAll(uint32_t flag);
    HRESULT RequestSyncForUsers(const std::vector<std::u16string>& users, uint32_t flag);

    // Names and keys.
    HRESULT MakeHashedDBName(std::u16string_view user, uint32_t hive, std::u16string* out,
                             uint32_t mode);
    HRESULT MakePlainDBName(std::u16string_view user, uint32_t hive, std::u16string* out);
    HRESULT MigrateOldDBFile(std::u16string_view user, uint32_t hive, std::u16string_view dbName,
                             uint32_t mode);
    HRESULT GetDatabaseKey(uint32_t hive, std::u16string_view user,
                           std::unique_ptr<CServicePluginObject>* out);
    HRESULT KeyExistingDatabase(const std::string& path, CServicePluginObject* key);
    // The host path of a database's file.
    std::string DatabaseFilePath(std::u16string_view dbName) const;

private:
    struct Record {
        bool loaded = false;
        std::u16string user;
        uint32_t hive = 0;
        uint32_t syncId = 0;
        uint64_t pushSink = 0;
        std::u16string pushIdText;
        std::shared_ptr<CNodeBankSQL> connection;
    };

    HRESULT OpenDatabase(std::u16string_view dbName, uint32_t hive, CServicePluginObject* key,
                         std::shared_ptr<CNodeBankSQL>* out);
    HRESULT InitializeAttachedDB(std::u16string_view dbName, uint32_t hive, CNodeBankMgr* manager);
    HRESULT EnsureSchema(CNodeBankSQL& connection, uint32_t hive);
    HRESULT CreateHiveRoot(std::u16string_view dbName, uint32_t hive, CNodeBankMgr* manager);
    HRESULT LoadMainKey(CServicePluginObject* key);

    std::recursive_mutex m_lock;
    std::condition_variable_any m_loadDone;
    std::string m_dataFolder;
    bool m_initialized = false;
    IKeyProvider* m_keyProvider = nullptr;
    ISyncManagerLink* m_syncManager = nullptr;
    std::map<std::u16string, Record> m_attached;
    std::map<std::u16string, bool> m_loading;
    bool m_mainLoaded = false;
    uint32_t m_nextSyncId = 1;
};

}  // namespace Nimbol
