// The node store against raw SQLite, side by side in one run. Each pair runs
// the same statements: once through the store (its manager, its engine on a
// keyed file) and once as direct engine calls on a plain file with the same
// schema and collation. Only the operation itself is timed.
//   PutNodes   a batch of 10,000 new nodes with one value each
//   EnumNodes  the 10,000 children of one node
//   MoveNode   a subtree of 10,000 nodes to another parent
// and, in a store of 100,000 rows, DeleteNode of a synced parent with 2,000
// never-synced children against DeleteNode of a parent without children,
// and both deletes as direct engine calls on a plain store of that size.
//   nodestore_bench --benchmark_repetitions=5 [--benchmark_* options]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/nodestore/BenchKeys.h"
#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/utils/SecureData.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"

namespace fs = std::filesystem;
using namespace Nimbol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodes = 10000;
constexpr int kBigStore = 100000;
constexpr int kChildren = 2000;

// A sync manager that takes every request and does nothing.
class IdleSync : public ISyncManagerLink {
public:
    // Every registration gets the same sink number, which is enough because UnregisterPushSink
    // ignores it.
    HRESULT RegisterPushSink(uint64_t* sink, std::u16string_view, uint32_t,
                             std::u16string*) override {
        *sink = 1;
        return S_OK;
    }
    HRESULT UnregisterPushSink(uint64_t, std::u16string_view, uint32_t) override { return S_OK; }
    HRESULT RequestSync(std::u16string_view, uint32_t, const char16_t*, int32_t, int32_t,
                        int32_t) override {
        return S_OK;
    }
    // Together with IsPathPending this tells the store that no sync is waiting for any path.
    bool HasSyncRequestMark(std::u16string_view) override { return false; }
    HRESULT IsPathPending(std::u16string_view, std::u16string_view, bool* pending) override {
        *pending = false;
        return S_OK;
    }
    HRESULT SetSuspended(bool) override { return S_OK; }
    // There is no transport in the benchmarks: the caller gets an empty pointer and an error code
    // with it.
    HRESULT GetUserTransport(std::shared_ptr<IVorTransport>* out, std::u16string_view) override {
        out->reset();
        return E_POINTER;
    }
};

// The names are fixed, so whatever an earlier run left under the same name is deleted first. Two
// stores that are open at the same time need different names, or the second would remove the first
// one's files.
fs::path FreshFolder(const char* name) {
    fs::path folder = fs::temp_directory_path() / (std::string("nodestore-bench-") + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Parent "/SPS/Machine/1/Bench" and 7 give "/SPS/Machine/1/Bench/n7". There is no trailing slash
// here, unlike the stored paths that RawStore works with.
std::u16string ChildPath(const std::u16string& parent, int i) {
    return FormatW(u"%s/n%d", parent, i);
}

// The keys and the sync manager are handed to the database by address, so they are declared before
// it: members are destroyed in reverse order, and these two outlive it.
struct StoreUnderTest {
    BenchKeys keys;
    IdleSync sync;
    std::shared_ptr<CNodeBankDB> db;
    std::unique_ptr<CNodeBankMgr> mgr;
    fs::path folder;

    explicit StoreUnderTest(const char* name) : folder(FreshFolder(name)) {
        // The path of the key file is set before Initialize and lies in the store's own folder, so
        // it is removed with the store.
        SetMachineKeyPath((folder / "machine.key").string());
        db = std::make_shared<CNodeBankDB>();
        HRESULT hr = db->Initialize((folder / "data").string(), &keys);
        db->SetSyncManager(&sync);
        mgr = std::make_unique<CNodeBankMgr>(db);
        if (FAILED(hr) || mgr->OnCreate() != VOR_S_OK) {
            fprintf(stderr, "the store in %s cannot be opened: 0x%08X\n", folder.c_str(),
                    unsigned(hr));
        }
    }
    // The manager works on the database, so it goes first. The folder is deleted once the database
    // is closed.
    ~StoreUnderTest() {
        mgr.reset();
        db->Close();
        fs::remove_all(folder);
    }
    // Nodes below parent, one string value each, in one batch.
    HRESULT Put(const std::u16string& parent, int count, int first = 0) {
        // The parameter first shifts the names, so that several calls can fill one parent without
        // overlap: count 10000 and first 20000 make n20000 to n29999. The first GetNode that fails
        // ends the call before anything of the batch is written.
        std::vector<std::shared_ptr<CNode>> batch;
        for (int i = first; i < first + count; ++i) {
            std::shared_ptr<CNode> node;
            HRESULT hr = mgr->GetNode(ChildPath(parent, i), &node);
            if (FAILED(hr)) {
                return hr;
            }
            node->SetStringValue(u"value", u"some value text");
            batch.push_back(node);
        }
        return mgr->PutNodes(&batch, false, false, u"");
    }
};

// The same statements on the engine directly: the store's schema in a plain
// file, UTF-16 text, no layer.
struct RawStore {
    // Opened and prepared once per store. The statements are reused for every row, so parsing SQL
    // isn't part of each insert.
    sqlite3* db = nullptr;
    fs::path folder;
    sqlite3_stmt* exists = nullptr;
    sqlite3_stmt* insertNode = nullptr;
    sqlite3_stmt* insertValue = nullptr;

    explicit RawStore(const char* name) : folder(FreshFolder(name)) {
        // The collation is registered before the schema is created and before any statement is
        // prepared, since SQLite needs it as soon as it compares text in a column that uses it.
        sqlite3_open_v2((folder / "raw.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // The engine as the store sets it up: the same NOCASE on UTF-16 text,
        // the same pragmas.
        sqlite3_create_collation_v2(db, "NOCASE", SQLITE_UTF16LE, nullptr, CompareNoCaseUtf16,
                                    nullptr);
        // SQLite can set the encoding only while the database is still empty, so this has to run
        // before the CREATE statements.
        Exec("PRAGMA encoding = 'UTF-16le'");
        Exec("PRAGMA foreign_keys = OFF");
        Exec("PRAGMA recursive_triggers = OFF");
        Exec("PRAGMA temp_store = MEMORY");
        Exec("PRAGMA secure_delete = FAST");
        // Each schema entry becomes one statement from its kind, name and body. The order of the
        // array is kept, so an index can follow the table it belongs to.
        for (size_t i = 0; i < g_schemaCount; ++i) {
            const SchemaObject& o = g_schema[i];
            Exec(Utf16ToUtf8(FormatW(u"CREATE %s main.%s\n%s", o.kind, o.name, o.body)).value());
        }
        // The first row of the table. The raw code counts on it having id 1 and passes 1 as the
        // parent id of nodes right below the root.
        Exec(
            "INSERT INTO Nodes (parent_id, name, owning_fc, local_mod, path) VALUES (NULL, "
            "'SPS', 0, 0, '/SPS/')");
        // A local_mod of -1 marks the ghost of a deleted node. Such a row still has its path but
        // doesn't count as existing.
        Prepare("SELECT id FROM main.Nodes WHERE path = ?1 AND local_mod != -1 LIMIT 1;", &exists);
        Prepare(
            "INSERT INTO main.Nodes (parent_id, name, owning_fc, revision, local_mod, path) "
            "VALUES (?1, ?2, 0, ?3, ?4, ?5);",
            &insertNode);
        Prepare("INSERT INTO main.NodeValues (nodeid, name, type, value) VALUES (?1, ?2, ?3, ?4);",
                &insertValue);
    }
    // The statements are finalized before the close, because sqlite3_close refuses to close a
    // connection that still has some.
    ~RawStore() {
        sqlite3_finalize(exists);
        sqlite3_finalize(insertNode);
        sqlite3_finalize(insertValue);
        sqlite3_close(db);
        fs::remove_all(folder);
    }
    void Exec(const std::string& sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    void Prepare(const char* sql, sqlite3_stmt** out) {
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
    }
    // For the statements that are kept as UTF-16 constants, which RawDelete prepares.
    void Prepare(const char16_t* sql, sqlite3_stmt** out) {
        sqlite3_prepare16_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
    }
    // Returns the id of the live node at a stored path, or -1 if there is none. The path must end
    // with a slash, as in the path column.
    int64_t Exists(const std::u16string& stored) {
        // The length is in bytes, two for each UTF-16 unit.
        sqlite3_bind_text16(exists, 1, stored.data(), int(stored.size() * 2), SQLITE_TRANSIENT);
        const int64_t id =
            sqlite3_step(exists) == SQLITE_ROW ? sqlite3_column_int64(exists, 0) : -1;
        // A statement that has been stepped must be reset before new values can be bound to it. It
        // also ends the read that the statement holds open.
        sqlite3_reset(exists);
        return id;
    }
    // Writes the row as a local, unsynced one: revision 0 and local_mod 1. The name is the last
    // part of the path alone, while stored is the full path with its trailing slash.
    int64_t InsertNode(int64_t parent, const std::u16string& name, const std::u16string& stored) {
        sqlite3_bind_int64(insertNode, 1, parent);
        sqlite3_bind_text16(insertNode, 2, name.data(), int(name.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insertNode, 3, 0);
        sqlite3_bind_int(insertNode, 4, 1);
        sqlite3_bind_text16(insertNode, 5, stored.data(), int(stored.size() * 2), SQLITE_TRANSIENT);
        sqlite3_step(insertNode);
        sqlite3_reset(insertNode);
        return sqlite3_last_insert_rowid(db);
    }
    // What the store's batch runs for each new node: its existence, the
    // existence of its parent (created once), its row and its value's row.
    void Put(const std::u16string& parent, int count) {
        // One transaction for the whole batch. Without it each insert would commit by itself, and
        // the commits would dominate the time.
        Exec("BEGIN IMMEDIATE");
        const std::u16string parentStored = parent + u"/";
        for (int i = 0; i < count; ++i) {
            const std::u16string name = FormatW(u"n%d", i);
            const std::u16string stored = parent + u"/" + name + u"/";
            // The answer isn't used. The lookup is run for its cost, because the store makes it
            // for every node.
            Exists(stored);
            int64_t parentId = Exists(parentStored);
            if (parentId == -1) {
                // Happens in the first pass only; from then on the lookup finds the row. The new
                // parent is attached to the root row, id 1, and is named after the last part of
                // its path: "/SPS/Bench" gives "Bench".
                parentId = InsertNode(1, parent.substr(parent.rfind(u'/') + 1), parentStored);
            }
            const int64_t id = InsertNode(parentId, name, stored);
            static const char16_t kValue[] = u"some value text";
            sqlite3_bind_int64(insertValue, 1, id);
            // The length 10 is in bytes: the five letters of "value" in UTF-16.
            sqlite3_bind_text16(insertValue, 2, u"value", 10, SQLITE_STATIC);
            sqlite3_bind_int(insertValue, 3, 1);
            // The size includes the closing zero: 15 characters and the zero make 16 units, 32
            // bytes. The array is static, so SQLite may use it in place without a copy.
            sqlite3_bind_blob(insertValue, 4, kValue, sizeof(kValue), SQLITE_STATIC);
            sqlite3_step(insertValue);
            sqlite3_reset(insertValue);
        }
        Exec("COMMIT");
    }
};

template <class F>
double Seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every iteration gets an empty store of its own, so all the nodes are new each time. Opening the
// store, building the batch and deleting the folder stay outside the timed call.
void PutNodesStore(benchmark::State& state) {
    for (auto _ : state) {
        StoreUnderTest store("put");
        std::vector<std::shared_ptr<CNode>> batch;
        for (int i = 0; i < kNodes; ++i) {
            std::shared_ptr<CNode> node;
            if (HRESULT hr = store.mgr->GetNode(ChildPath(u"/SPS/Machine/1/Bench", i), &node);
                FAILED(hr)) {
                fprintf(stderr, "GetNode: 0x%08X\n", unsigned(hr));
                state.SkipWithError("GetNode failed");
                return;
            }
            node->SetStringValue(u"value", u"some value text");
            batch.push_back(node);
        }
        HRESULT hr = S_OK;
        // The benchmark runs on manual time, so what is passed here is the whole measure of this
        // iteration.
        state.SetIterationTime(
            Seconds([&] { hr = store.mgr->PutNodes(&batch, false, false, u""); }));
        if (FAILED(hr)) {
            state.SkipWithError("PutNodes failed");
        }
    }
}

void PutNodesRaw(benchmark::State& state) {
    for (auto _ : state) {
        RawStore raw("put-raw");
        // Puts the levels above Bench in place. The next insert names parent_id 2, which relies on
        // this row being the second one after the root.
        raw.Exec(
            "INSERT INTO Nodes (parent_id, name, owning_fc, local_mod, path) VALUES (1, "
            "'Machine', 0, 1, '/SPS/Machine/')");
        raw.Exec(
            "INSERT INTO Nodes (parent_id, name, owning_fc, local_mod, path) VALUES (2, '1', "
            "0, 1, '/SPS/Machine/1/')");
        // Bench itself doesn't exist yet, so the timed batch includes creating it, once.
        state.SetIterationTime(Seconds([&] { raw.Put(u"/SPS/Machine/1/Bench", kNodes); }));
    }
}

// Listing changes nothing, so one filled store serves all iterations.
void EnumNodesStore(benchmark::State& state) {
    StoreUnderTest store("enum");
    store.Put(u"/SPS/Machine/1/Bench", kNodes);
    for (auto _ : state) {
        std::vector<std::u16string> names;
        state.SetIterationTime(
            Seconds([&] { store.mgr->EnumNodes(u"/SPS/Machine/1/Bench", true, &names); }));
        // A listing that fails or comes back short would look fast, so the count has to match.
        if (names.size() != size_t(kNodes)) {
            state.SkipWithError("wrong count");
        }
    }
}

void EnumNodesRaw(benchmark::State& state) {
    RawStore raw("enum-raw");
    raw.Put(u"/SPS/Bench", kNodes);
    sqlite3_stmt* query = nullptr;
    // Finds the parent by its path and then the children by parent_id. Ghosts are left out on both
    // levels.
    raw.Prepare(
        "SELECT id, parent_id, name, path FROM main.Nodes WHERE parent_id = (SELECT id "
        "FROM main.Nodes WHERE path = ?1 AND local_mod != -1) AND local_mod != -1;",
        &query);
    for (auto _ : state) {
        std::vector<std::u16string> names;
        state.SetIterationTime(Seconds([&] {
            const std::u16string parent = u"/SPS/Bench/";
            raw.Exists(parent);
            sqlite3_bind_text16(query, 1, parent.data(), int(parent.size() * 2), SQLITE_TRANSIENT);
            while (sqlite3_step(query) == SQLITE_ROW) {
                // The text is fetched before its length, so that the length is that of the UTF-16
                // form; halving it turns bytes into units. The string has to be copied here,
                // because the next step invalidates the pointer.
                names.emplace_back(static_cast<const char16_t*>(sqlite3_column_text16(query, 2)),
                                   size_t(sqlite3_column_bytes16(query, 2)) / 2);
            }
            sqlite3_reset(query);
        }));
    }
    sqlite3_finalize(query);
}

void MoveNodeStore(benchmark::State& state) {
    StoreUnderTest store("move");
    store.Put(u"/SPS/Machine/1/A/Tree", kNodes);
    // Creates B, so that the first move has an existing parent to go to.
    store.Put(u"/SPS/Machine/1/B/Other", 1);
    bool atA = true;
    for (auto _ : state) {
        // The tree goes from A to B and back on alternate passes, so each pass moves the same
        // 10,000 nodes without filling the store again.
        const std::u16string from = atA ? u"/SPS/Machine/1/A/Tree" : u"/SPS/Machine/1/B/Tree";
        const std::u16string to = atA ? u"/SPS/Machine/1/B/Tree" : u"/SPS/Machine/1/A/Tree";
        HRESULT hr = S_OK;
        state.SetIterationTime(Seconds([&] { hr = store.mgr->MoveNode(from, to); }));
        if (FAILED(hr)) {
            state.SkipWithError("MoveNode failed");
        }
        state.PauseTiming();
        // Removes the deletion record that the move left at the old path. The next pass moves the
        // tree back there, and the work of clearing the way must not be in its time.
        store.mgr->PathPurgeDeletion(from, nullptr, -1);
        state.ResumeTiming();
        atA = !atA;
    }
}

void MoveNodeRaw(benchmark::State& state) {
    RawStore raw("move-raw");
    raw.Put(u"/SPS/A/Tree", kNodes);
    raw.Put(u"/SPS/B/Other", 1);
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* rewrite = nullptr;
    // Changes just the top node of the tree. The rows below keep their parent_id, since the top
    // node keeps its id; what changes for them is the path.
    raw.Prepare(
        "UPDATE main.Nodes SET name = ?1, parent_id = (SELECT id FROM main.Nodes WHERE "
        "path = ?2 AND local_mod != -1) WHERE id = ?3;",
        &update);
    // Gives every live row of the subtree its new path in one statement: the new prefix, then the
    // rest of the old path from position ?4. The rows also become local changes again, with
    // revision 0 and local_mod 1.
    raw.Prepare(
        "UPDATE main.Nodes SET revision = 0, local_mod = 1, path = ?3 || substr(path, ?4) "
        "WHERE path >= ?1 AND path < ?2 AND local_mod != -1;",
        &rewrite);
    bool atA = true;
    auto text = [](sqlite3_stmt* s, int i, const std::u16string& t) {
        sqlite3_bind_text16(s, i, t.data(), int(t.size() * 2), SQLITE_TRANSIENT);
    };
    for (auto _ : state) {
        const std::u16string from = atA ? u"/SPS/A/Tree/" : u"/SPS/B/Tree/";
        const std::u16string to = atA ? u"/SPS/B/Tree/" : u"/SPS/A/Tree/";
        const std::u16string toParent = atA ? u"/SPS/B/" : u"/SPS/A/";
        state.SetIterationTime(Seconds([&] {
            // What the store runs: both ends' existence, the parent's, the
            // node row, the subtree, and the deletion ghost.
            const int64_t id = raw.Exists(from);
            raw.Exists(to);
            raw.Exists(toParent);
            raw.Exec("BEGIN IMMEDIATE");
            text(update, 1, u"Tree");
            text(update, 2, toParent);
            sqlite3_bind_int64(update, 3, id);
            sqlite3_step(update);
            sqlite3_reset(update);
            text(rewrite, 1, from);
            // The upper bound of the range: "0" is the character right after "/", so
            // "/SPS/A/Tree/" up to "/SPS/A/Tree0" takes in every path that starts with
            // "/SPS/A/Tree/", the top node included, and no sibling such as "/SPS/A/Tree2/".
            text(rewrite, 2, from.substr(0, from.size() - 1) + u"0");
            text(rewrite, 3, to);
            // substr counts from 1. "/SPS/A/Tree/" has 12 characters, so the rest begins at 13:
            // "/SPS/A/Tree/n5/" leaves "n5/" and becomes "/SPS/B/Tree/n5/". For the top node the
            // rest is empty.
            sqlite3_bind_int(rewrite, 4, int(from.size() + 1));
            sqlite3_step(rewrite);
            sqlite3_reset(rewrite);
            raw.Exists(from);
            raw.InsertNode(1, u"Tree", from);
            raw.Exec("COMMIT");
        }));
        raw.Exec("DELETE FROM Nodes WHERE local_mod = -1");
        atA = !atA;
    }
    sqlite3_finalize(update);
    sqlite3_finalize(rewrite);
}

// One store of 100,000 rows for both delete cases.
StoreUnderTest& BigStore() {
    // Filled by whichever delete benchmark runs first and then shared, so the cost of the filling
    // is paid once and outside the timed calls.
    static StoreUnderTest* store = [] {
        auto* s = new StoreUnderTest("delete");
        // Ten batches with first at 0, 10000 and so on up to 90000, which gives n0 to n99999 under
        // one parent.
        for (int first = 0; first < kBigStore; first += 10000) {
            s->Put(u"/SPS/Machine/1/Filler", 10000, first);
        }
        return s;
    }();
    return *store;
}

void DeleteSyncedParentWithChildren(benchmark::State& state) {
    StoreUnderTest& store = BigStore();
    for (auto _ : state) {
        state.PauseTiming();
        // Clears the record of the previous pass's delete, so that each pass starts from a path
        // without history. In the first pass there is nothing to clear.
        store.mgr->PathPurgeDeletion(u"/SPS/Machine/1/Parent", nullptr, -1);
        store.Put(u"/SPS/Machine/1/Parent", kChildren);
        // Marks the parent alone as known to the server. It has to follow Put, which creates the
        // parent; the children stay local and were never synced.
        store.mgr->PathSetServerDetails(u"/SPS/Machine/1/Parent", 7, 0, u"", -1);
        state.ResumeTiming();
        HRESULT hr = S_OK;
        state.SetIterationTime(
            Seconds([&] { hr = store.mgr->DeleteNode(u"/SPS/Machine/1/Parent"); }));
        if (FAILED(hr)) {
            state.SkipWithError("DeleteNode failed");
        }
    }
}

// The counterpart with a single node of one value, in the same large store. What the other
// benchmark takes beyond this is the cost of the 2,000 children.
void DeleteParentWithoutChildren(benchmark::State& state) {
    StoreUnderTest& store = BigStore();
    for (auto _ : state) {
        state.PauseTiming();
        store.mgr->PathPurgeDeletion(u"/SPS/Machine/1/Lone", nullptr, -1);
        std::shared_ptr<CNode> node;
        store.mgr->GetNode(u"/SPS/Machine/1/Lone", &node);
        node->SetStringValue(u"value", u"x");
        // The node has to be saved before the server details can be put on its path.
        store.mgr->SaveNode(node);
        store.mgr->PathSetServerDetails(u"/SPS/Machine/1/Lone", 7, 0, u"", -1);
        state.ResumeTiming();
        HRESULT hr = S_OK;
        state.SetIterationTime(
            Seconds([&] { hr = store.mgr->DeleteNode(u"/SPS/Machine/1/Lone"); }));
        if (FAILED(hr)) {
            state.SkipWithError("DeleteNode failed");
        }
    }
}

// The same deletes on the engine directly, in a plain store of 100,000 rows:
// what a subtree's rows cost the engine itself.
RawStore& BigRawStore() {
    static RawStore* store = [] {
        auto* s = new RawStore("delete-raw");
        // Fills the store in a single transaction, since Put wraps its whole loop in one.
        s->Put(u"/SPS/Filler", kBigStore);
        return s;
    }();
    return *store;
}

// Runs both raw delete cases: a positive count builds a parent with that many children, and zero a
// single node. The set-up of each pass is outside the timed part.
void RawDelete(benchmark::State& state, const std::u16string& parent, int children) {
    RawStore& raw = BigRawStore();
    sqlite3_stmt* find = nullptr;
    sqlite3_stmt* removeValues = nullptr;
    sqlite3_stmt* removeNodes = nullptr;
    sqlite3_stmt* ghost = nullptr;
    raw.Prepare(kSqlFindLiveNode, &find);
    raw.Prepare(kSqlDeleteSubtreeValues, &removeValues);
    raw.Prepare(kSqlDeleteSubtreeNodes, &removeNodes);
    raw.Prepare(kSqlMakeGhost, &ghost);
    const std::u16string stored = parent + u"/";
    // The same bounds as in the raw move: paths beginning with "/SPS/Parent/" sort below
    // "/SPS/Parent0", while a sibling like "/SPS/Parent2/" sorts above it.
    const std::u16string high = parent + u"0";
    // Binds and runs one of the two range deletes. Both take the same three parameters, so values
    // and nodes are removed over exactly the same range.
    auto range = [&](sqlite3_stmt* s) {
        sqlite3_bind_text16(s, 1, stored.data(), int(stored.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_text16(s, 2, high.data(), int(high.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 3, 1);
        sqlite3_step(s);
        sqlite3_reset(s);
    };
    for (auto _ : state) {
        state.PauseTiming();
        // Takes away what the last pass left. The values go first, because they are found through
        // the ghost rows that the next statement deletes, and foreign keys are off, so nothing
        // cascades.
        raw.Exec(
            "DELETE FROM NodeValues WHERE nodeid IN (SELECT id FROM Nodes WHERE local_mod = "
            "-1)");
        raw.Exec("DELETE FROM Nodes WHERE local_mod = -1");
        if (children > 0) {
            raw.Put(parent, children);
        } else {
            // Put creates the parent from inside its loop over the children, so with a count of
            // zero it would create nothing. The single node is therefore inserted directly.
            raw.InsertNode(1, u"Lone", stored);
        }
        // Matches the parent's row alone, by its full path, and makes it look synced: revision 7
        // and no local change. The children keep revision 0 and local_mod 1.
        raw.Exec("UPDATE Nodes SET revision = 7, local_mod = 0 WHERE path = '" +
                 Utf16ToUtf8(stored).value() + "'");
        state.ResumeTiming();
        state.SetIterationTime(Seconds([&] {
            // What the store runs: the node's existence, then the delete of
            // a synced node: its live rows below with their values, and its
            // ghost.
            raw.Exists(stored);
            raw.Exec("BEGIN IMMEDIATE");
            sqlite3_bind_text16(find, 1, stored.data(), int(stored.size() * 2), SQLITE_TRANSIENT);
            // The id is read before the reset, which would discard the row. It is kept for the
            // ghost statement, which runs after the range deletes.
            const int64_t id = sqlite3_step(find) == SQLITE_ROW ? sqlite3_column_int64(find, 0) : 0;
            sqlite3_reset(find);
            range(removeValues);
            range(removeNodes);
            sqlite3_bind_int64(ghost, 1, id);
            sqlite3_step(ghost);
            sqlite3_reset(ghost);
            raw.Exec("COMMIT");
        }));
    }
    sqlite3_finalize(find);
    sqlite3_finalize(removeValues);
    sqlite3_finalize(removeNodes);
    sqlite3_finalize(ghost);
}

void DeleteSyncedParentWithChildrenRaw(benchmark::State& state) {
    RawDelete(state, u"/SPS/Parent", kChildren);
}

void DeleteParentWithoutChildrenRaw(benchmark::State& state) {
    RawDelete(state, u"/SPS/Lone", 0);
}

}  // namespace

// With manual time, just the seconds passed to SetIterationTime are reported. The fixed iteration
// count also bounds the set-up, which for the puts means a new store in every iteration.
BENCHMARK(PutNodesStore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PutNodesRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(EnumNodesStore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(EnumNodesRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
// An even count, so the tree is moved equally often in each direction.
BENCHMARK(MoveNodeStore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(MoveNodeRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(DeleteSyncedParentWithChildren)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(DeleteParentWithoutChildren)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(DeleteSyncedParentWithChildrenRaw)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(DeleteParentWithoutChildrenRaw)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
