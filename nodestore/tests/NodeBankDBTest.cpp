// The database set: names and keys, hives loaded on demand on their own
// connections, schema (with the range triggers, also over an older file),
// push registration, and a key that does not open a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "include/tests/RealSettingsStore.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/utils/CommUtils.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "platform/text/Utf.h"
#include "sqlstore/CodecVfs.h"

using namespace Nimbol;
using namespace nodestoretest;
namespace fs = std::filesystem;

class NodeBankDBTest : public nodestoretest::NodeStoreTest {};

TEST_F(NodeBankDBTest, DatabaseNamesAreInjectiveAndHashedForUserFiles) {
    std::u16string a;
    std::u16string b;
    ASSERT_EQ(m_db->MakeHashedDBName(u"a*b", 3, &a, 3), S_OK);
    ASSERT_EQ(m_db->MakeHashedDBName(u"a/b", 3, &b, 3), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 33u);
    EXPECT_EQ(a[0], u'h');
    // Letter case of a user name does not make another database.
    ASSERT_EQ(m_db->MakeHashedDBName(u"A*B", 3, &b, 3), S_OK);
    EXPECT_EQ(a, b);
    // In-memory names carry no character that could end an identifier.
    ASSERT_EQ(m_db->MakeHashedDBName(u"o'brien x", 0, &a, 3), S_OK);
    EXPECT_EQ(a, u"SVS_6f27627269656e2078");
    ASSERT_EQ(m_db->MakeHashedDBName(u"", 4, &a, 3), S_OK);
    EXPECT_EQ(a, u"SPS");
    EXPECT_EQ(m_db->MakeHashedDBName(u"", 3, &a, 3), E_INVALIDARG);
    EXPECT_EQ(m_db->MakeHashedDBName(u"x", 3, &a, 4), E_INVALIDARG);
    // The legacy name of the same user (mode 3 of the earlier cleaning).
    ASSERT_EQ(m_db->MakePlainDBName(u"ann.lee!2", 3, &a), S_OK);
    EXPECT_EQ(a, u"SPS_ann_dtlee_e2");
}

TEST_F(NodeBankDBTest, FindHiveAndAllUsersMapping) {
    uint32_t hive = 0;
    std::u16string schema;
    std::u16string name;
    ASSERT_EQ(m_db->FindHive(u"", false, false, &hive, &schema, &name, 0), S_OK);
    EXPECT_EQ(hive, 4u);
    ASSERT_EQ(m_db->FindHive(u"", true, false, &hive, &schema, &name, 0), S_OK);
    EXPECT_EQ(hive, 5u);
    EXPECT_EQ(schema, u"main");
    EXPECT_EQ(m_db->FindHive(u"", true, false, &hive, &schema, &name, 6), NB_E_NOT_FOUND);
    EXPECT_EQ(m_db->FindHive(u"", true, false, &hive, &schema, &name, 9), NB_E_BAD_HIVE_INDEX);
    std::u16string mapped;
    m_db->MapAllUsersPath(u"/SPS/AllUsers/bob/Settings", &mapped, 8);
    EXPECT_EQ(mapped, u"/SPS/User/Settings");
    m_db->MapAllUsersPath(u"/SPS/AllUsers/bob", &mapped, 8);
    EXPECT_EQ(mapped, u"/SPS/User");
    m_db->MapAllUsersPath(u"/SPS/AllUsers/bobby/x", &mapped, 8);
    EXPECT_EQ(mapped, u"/SPS/User/x");
}

TEST_F(NodeBankDBTest, ResolvePathDBTable) {
    struct Case {
        std::u16string path;
        HRESULT hr;
        bool root;
        int64_t hive;
    };
    for (const Case& c : std::initializer_list<Case>{{u"/", S_OK, true, -1},
                                                     {u"/SPS", S_OK, true, -1},
                                                     {u"/SPS/AllUsers", S_OK, true, -1},
                                                     {u"/SPS/User", S_OK, false, 3},
                                                     {u"/OPS/x", S_OK, false, 5},
                                                     {u"/SPS/AllUsers/bob/x", S_OK, false, 8},
                                                     {u"/Nowhere/x", NB_E_NO_HIVE, false, -1}}) {
        std::u16string name;
        bool root = false;
        int64_t hive = -1;
        EXPECT_EQ(m_mgr->ResolvePathDB(c.path, &name, true, &root, &hive, nullptr), c.hr)
            << Narrow(c.path);
        EXPECT_EQ(root, c.root) << Narrow(c.path);
        EXPECT_EQ(hive, c.hive) << Narrow(c.path);
        if (c.path == u"/OPS/x") {
            EXPECT_EQ(name, u"main");
        }
    }
    std::u16string name;
    EXPECT_EQ(m_mgr->ResolvePathDB(u"/", &name, true, nullptr, nullptr, nullptr), E_INVALIDARG);
    // Paths below AllUsers load the named user's database, not the caller's.
    std::u16string bob;
    ASSERT_EQ(m_db->MakeHashedDBName(u"bob", 3, &bob, 3), S_OK);
    EXPECT_TRUE(m_db->IsDBLoaded(bob));
}

// Any number of users can be loaded at once: each database has its own
// connection (one connection could attach ten databases at most).
TEST_F(NodeBankDBTest, ManyUsersLoadedAtOnceEachInItsOwnFile) {
    m_keys.users.clear();
    for (int i = 0; i < 8; ++i) {
        m_keys.users.push_back(u"user" + Utf8ToUtf16(std::to_string(i)).value());
    }
    for (const auto& user : m_keys.users) {
        Put(u"/SPS/AllUsers/" + user + u"/1/Settings", user);
        Put(u"/SPS/AllUsersLocal/" + user + u"/Local", user);
    }
    for (const auto& user : m_keys.users) {
        std::shared_ptr<CNode> node;
        ASSERT_EQ(m_mgr->OpenNode(u"/SPS/AllUsers/" + user + u"/1/Settings", &node), S_OK);
        std::u16string value;
        ASSERT_EQ(node->GetStringValue(u"v", &value), S_OK);
        EXPECT_EQ(value, user);
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(m_folder / "data")) {
        files += entry.path().extension() == ".db" ? 1 : 0;
    }
    EXPECT_EQ(files, 1u + 16u);  // OPS plus two per user
    // The synced hives of the users were registered for pushes.
    EXPECT_EQ(m_sync.Registered().size(), 8u);
}

// The main database's key is made per installation and kept sealed: two
// installations never share it, and the file opens again after a restart.
TEST_F(NodeBankDBTest, MainKeyIsPerInstallationAndSealed) {
    Put(u"/OPS/Marker", u"kept");
    const std::string sealed = [&] {
        std::ifstream in(m_folder / "data" / "OPS.key", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    EXPECT_GT(sealed.size(), 32u);
    Reopen();
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->OpenNode(u"/OPS/Marker", &node), S_OK);

    // A second installation (another folder) gets another key.
    auto other = std::make_shared<CNodeBankDB>();
    ASSERT_EQ(other->Initialize((m_folder / "other").string(), &m_keys), S_OK);
    CNodeBankMgr otherMgr(other);
    ASSERT_EQ(otherMgr.OnCreate(), VOR_S_OK);
    std::ifstream in(m_folder / "other" / "OPS.key", std::ios::binary);
    const std::string otherSealed{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::unique_ptr<CServicePluginObject> first;
    std::unique_ptr<CServicePluginObject> second;
    ASSERT_EQ(m_db->GetDatabaseKey(kMainHive, u"", &first), S_OK);
    ASSERT_EQ(other->GetDatabaseKey(kMainHive, u"", &second), S_OK);
    std::unique_ptr<CServicePluginObjectView> a;
    std::unique_ptr<CServicePluginObjectView> b;
    ASSERT_EQ(first->OpenView(&a, false), S_OK);
    ASSERT_EQ(second->OpenView(&b, false), S_OK);
    ASSERT_EQ(a->GetSize(), 32u);
    EXPECT_NE(std::memcmp(a->GetData(), b->GetData(), 32), 0);
    other->Close();
}

// A synced hive whose file no key opens is kept aside and started afresh;
// a local-only hive's file is left where it is and the load fails.
TEST_F(NodeBankDBTest, KeyMismatchQuarantinesNeverDeletes) {
    Put(u"/SPS/Machine/1/Setting", u"machine");
    Put(u"/SPS/UserLocal/Local", u"local");
    Close();
    m_keys.keys[0] = "another machine key";
    uint32_t annHandle = 0;
    ASSERT_EQ(m_keys.GetAccountHandle(u"ann", &annHandle), S_OK);
    m_keys.keys[annHandle] = "another user key";
    Open();
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/Setting"));
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(m_folder / "data")) {
        kept |= entry.path().filename().string().rfind("SPS.db.unreadable-", 0) == 0;
    }
    EXPECT_TRUE(kept);
    std::u16string name;
    EXPECT_EQ(m_mgr->ResolvePathDB(u"/SPS/UserLocal/Local", &name, true, nullptr, nullptr, nullptr),
              NB_E_UNREADABLE);
    std::u16string local;
    ASSERT_EQ(m_db->MakeHashedDBName(u"ann", 2, &local, 3), S_OK);
    EXPECT_TRUE(fs::exists(m_db->DatabaseFilePath(local)));
}

// A database made with the older delete triggers loses them on its next
// load (a trigger would run for every row a delete takes); its other
// objects stay as they were.
TEST_F(NodeBankDBTest, OlderDeleteTriggersAreDroppedOnLoad) {
    std::shared_ptr<CNodeBankSQL> connection;
    ASSERT_EQ(m_db->GetConnection(u"main", &connection), S_OK);
    ASSERT_EQ(
        connection->Execute(u"CREATE TRIGGER main.trgNodes_Delete BEFORE DELETE ON Nodes WHEN "
                            u"OLD.revision = 0 AND OLD.local_mod != -1 BEGIN DELETE FROM "
                            u"Nodes WHERE path LIKE (OLD.path || '%'); SELECT RAISE(IGNORE); "
                            u"END;"),
        S_OK);
    ASSERT_EQ(
        connection->Execute(u"CREATE TRIGGER main.trgNodes_DeleteValues AFTER DELETE ON Nodes "
                            u"BEGIN DELETE FROM NodeValues WHERE nodeid = OLD.id; END;"),
        S_OK);
    ASSERT_EQ(connection->Execute(u"CREATE INDEX main.idxKeptByTheFile ON Nodes (name)"), S_OK);
    Reopen();
    ASSERT_EQ(m_db->GetConnection(u"main", &connection), S_OK);
    std::u16string sql;
    EXPECT_FALSE(connection->GetTriggerSQL(u"trgNodes_Delete", &sql));
    EXPECT_FALSE(connection->GetTriggerSQL(u"trgNodes_DeleteValues", &sql));
    EXPECT_TRUE(connection->GetIndexSQL(u"idxKeptByTheFile", &sql));
}

// The drop of the older triggers commits with the hive's load. When that
// commit cannot be written, the load fails and the file stays as it was: not
// set aside, its nodes kept, and the next load drops the triggers.
TEST_F(NodeBankDBTest, AFailedTriggerDropLosesNothingAndIsDoneAtTheNextLoad) {
    struct Case {
        const char16_t* path;
        const char16_t* schema;  // the connection's name
        bool main;
    };
    for (const Case& c :
         {Case{u"/OPS/Kept", u"main", true}, Case{u"/SPS/Machine/1/Kept", u"SPS", false}}) {
        SCOPED_TRACE(Narrow(c.path));
        Put(c.path, u"kept");
        std::shared_ptr<CNodeBankSQL> connection;
        ASSERT_EQ(m_db->GetConnection(c.schema, &connection), S_OK);
        ASSERT_EQ(connection->Execute(u"CREATE TRIGGER main.trgNodes_Delete BEFORE DELETE ON Nodes "
                                      u"WHEN OLD.revision = 0 AND OLD.local_mod != -1 BEGIN DELETE "
                                      u"FROM Nodes WHERE path LIKE (OLD.path || '%'); SELECT "
                                      u"RAISE(IGNORE); END;"),
                  S_OK);
        connection.reset();
        Close();

        m_db = std::make_shared<CNodeBankDB>();
        ASSERT_EQ(m_db->Initialize((m_folder / "data").string(), &m_keys), S_OK);
        m_mgr = std::make_unique<CNodeBankMgr>(m_db);
        auto failWrites = [](uint32_t) { return SQLITE_IOERR_WRITE; };
        if (c.main) {
            VorPageCodec::SetPageWriteHookForTest(failWrites);
            EXPECT_NE(m_mgr->OnCreate(), VOR_S_OK);
        } else {
            ASSERT_EQ(m_mgr->OnCreate(), VOR_S_OK);
            VorPageCodec::SetPageWriteHookForTest(failWrites);
            std::u16string name;
            EXPECT_TRUE(
                FAILED(m_mgr->ResolvePathDB(c.path, &name, true, nullptr, nullptr, nullptr)));
        }
        VorPageCodec::SetPageWriteHookForTest(nullptr);
        Close();
        for (const auto& entry : fs::directory_iterator(m_folder / "data")) {
            EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos)
                << entry.path();
        }

        Open();
        std::shared_ptr<CNode> node;
        ASSERT_EQ(m_mgr->OpenNode(c.path, &node), S_OK);
        std::u16string value;
        ASSERT_EQ(node->GetStringValue(u"v", &value), S_OK);
        EXPECT_EQ(value, u"kept");
        ASSERT_EQ(m_db->GetConnection(c.schema, &connection), S_OK);
        std::u16string sql;
        EXPECT_FALSE(connection->GetTriggerSQL(u"trgNodes_Delete", &sql));
    }
}

// The outside reader: the schema of a node-store file as the shell shows it
// once the file is written without a key (an in-memory hive's schema copied
// to a file), and a keyed store file it cannot read.
TEST_F(NodeBankDBTest, ShellShowsTheSchemaOfAPlainStoreAndRefusesTheKeyedOne) {
    std::shared_ptr<CNodeBankSQL> connection;
    std::u16string name;
    ASSERT_EQ(m_mgr->ResolvePathDB(u"/SVS/Machine/x", &name, true, nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(m_db->GetConnection(name, &connection), S_OK);
    const fs::path plain = m_folder / "plain-copy.db";
    ASSERT_EQ(connection->Execute(u"VACUUM INTO '" + Utf8ToUtf16(plain.string()).value() + u"'"),
              S_OK);
    const std::string command = "sqlite3 '" + plain.string() + "' .schema 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string schema;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe)) {
        schema.append(buffer);
    }
    ASSERT_EQ(pclose(pipe), 0) << schema;
    for (const char* object : {"CREATE TABLE Nodes", "CREATE TABLE NodeValues", "idxNodes_Path",
                               "idxNodes_Parent", "idxNodeValues_NameNodeID"}) {
        EXPECT_NE(schema.find(object), std::string::npos) << object << "\n" << schema;
    }
    const std::string keyed =
        "sqlite3 '" + (m_folder / "data" / "OPS.db").string() + "' .schema > /dev/null 2>&1";
    EXPECT_NE(std::system(keyed.c_str()), 0);
}

// Without a sync manager the hive still loads and keeps its data: a failed
// registration is no failed load (which would start the hive's recovery).
TEST_F(NodeBankDBTest, HiveLoadsWithoutASyncManager) {
    Put(u"/SPS/Machine/1/Kept");
    Close();
    m_db = std::make_shared<CNodeBankDB>();
    ASSERT_EQ(m_db->Initialize((m_folder / "data").string(), &m_keys), S_OK);
    m_mgr = std::make_unique<CNodeBankMgr>(m_db);
    ASSERT_EQ(m_mgr->OnCreate(), VOR_S_OK);
    EXPECT_TRUE(Exists(u"/SPS/Machine/1/Kept"));
}

// Offline, the machine hive opens with the key the machine stored when it
// registered; a sync error is reported as the platform's event.
TEST_F(NodeBankDBTest, OfflineMachineKeyComesFromTheRegistration) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    Put(u"/SPS/Machine/1/Online");
    Close();
    const uint64_t id = 42;
    ASSERT_EQ(WriteMachineRegistration(&id, m_keys.keys[0], false), S_OK);
    m_keys.machineKeyResult = HRESULT(0x80072EE7u);  // name not resolved
    Open();
    EXPECT_TRUE(Exists(u"/SPS/Machine/1/Online"));

    std::vector<std::u16string> reported;
    SetErrorEventSink([&](uint32_t eventId, uint32_t, const std::vector<std::u16string>& names,
                          const std::vector<std::u16string>& values) {
        reported.push_back(Utf8ToUtf16(std::to_string(eventId)).value() + names[0] + values[0] +
                           (names.size() > 1 ? names[1] + values[1] : u""));
        return S_OK;
    });
    EXPECT_EQ(m_mgr->ReportSyncError(1, HRESULT(0x80070005u), u"ctx"), S_OK);
    EXPECT_EQ(m_mgr->ReportSyncError(2, E_FAIL, nullptr), S_OK);
    SetErrorEventSink(nullptr);
    EXPECT_EQ(reported, (std::vector<std::u16string>{u"9202E0x80070005Sctx", u"9202E0x80004005"}));
}

// A synced hive that fails to load for another reason is kept aside once
// per process and pulled again (a full resync), and the failing call never
// reports the database as usable.
TEST_F(NodeBankDBTest, RecoveryKeepsTheFileAsideAndAsksForAFullResync) {
    Close();
    const fs::path machineFile = m_folder / "data" / "SPS.db";
    fs::create_directories(machineFile);  // not a file the engine can open
    std::ofstream(machineFile / "local.txt") << "kept";
    Open();
    ASSERT_EQ(m_mgr->SetServerChangeRevision(u"", 50), S_OK);
    std::u16string name;
    EXPECT_EQ(m_mgr->ResolvePathDB(u"/SPS/Machine/1/x", &name, true, nullptr, nullptr, nullptr),
              NB_E_BUSY);
    uint64_t revision = 1;
    ASSERT_EQ(m_mgr->GetServerChangeRevision(u"", &revision), S_OK);
    EXPECT_EQ(revision, 0u);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(m_folder / "data")) {
        kept |= entry.path().filename().string().rfind("SPS.db.unreadable-", 0) == 0 &&
                fs::exists(entry.path() / "local.txt");
    }
    EXPECT_TRUE(kept);
    Put(u"/SPS/Machine/1/again");
    EXPECT_TRUE(Exists(u"/SPS/Machine/1/again"));
}

namespace {

// Holds the first account-key request until it is released.
class GatedKeyProvider : public FakeKeyProvider {
public:
    HRESULT GetAccountKey(uint32_t handle, CServicePluginObject* key) override {
        std::unique_lock guard(lock);
        if (!entered) {
            entered = true;
            changed.notify_all();
            changed.wait(guard, [&] { return released; });
        }
        return FakeKeyProvider::GetAccountKey(handle, key);
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// The kernel's state letter of a thread of this process.
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

}  // namespace

// A second caller of a database that is being loaded waits for the load and
// then uses it; it is never told that the database is busy.
TEST_F(NodeBankDBTest, CallersOfADatabaseBeingLoadedWaitForIt) {
    Close();
    GatedKeyProvider keys;
    auto db = std::make_shared<CNodeBankDB>();
    ASSERT_EQ(db->Initialize((m_folder / "data").string(), &keys), S_OK);
    db->SetSyncManager(&m_sync);
    CNodeBankMgr mgr(db);
    ASSERT_EQ(mgr.OnCreate(), VOR_S_OK);

    HRESULT first = E_FAIL;
    HRESULT second = E_FAIL;
    std::atomic<pid_t> secondTid{0};
    std::atomic<bool> secondDone{false};
    std::thread loader([&] {
        std::u16string name;
        first = mgr.ResolvePathDB(u"/SPS/AllUsers/ann/1", &name, true, nullptr, nullptr, nullptr);
    });
    {
        std::unique_lock guard(keys.lock);
        keys.changed.wait(guard, [&] { return keys.entered; });
    }
    std::thread waiter([&] {
        secondTid = pid_t(gettid());
        std::u16string name;
        second = mgr.ResolvePathDB(u"/SPS/AllUsers/ann/2", &name, true, nullptr, nullptr, nullptr);
        secondDone = true;
    });
    // Released once the second caller sleeps, which it does only while it
    // waits for the load (or once it has given up).
    while (!secondDone && (secondTid == 0 || ThreadState(secondTid) != 'S')) {
        std::this_thread::yield();
    }
    {
        std::lock_guard guard(keys.lock);
        keys.released = true;
    }
    keys.changed.notify_all();
    loader.join();
    waiter.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(second, S_OK);
    db->Close();
    Open();
}
