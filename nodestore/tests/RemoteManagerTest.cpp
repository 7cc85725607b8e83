// The manager over its channel: a server on a real socket in this process and
// the proxy that other processes use, against a temporary store.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <chrono>
#include <map>

#include "include/tests/TestRuntimeFolder.h"
#include "include/tests/TestUsers.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/ipc/NodeBankMgrCalls.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/ipc/NodeBankMgrServer.h"
#include "nodestore/ipc/NodeBankSecureSyncSinkProxy.h"
#include "nodestore/ipc/NodeBankSinkProxy.h"
#include "nodestore/ipc/ProxyValues.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/tests/PeerSinks.h"
#include "platform/clock/Clock.h"
#include "platform/paths/PathMap.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using namespace Nimbol;
using nodestoretest::AnswerSink;
using nodestoretest::Make;
using nodestoretest::Narrow;

// A change sink of the client's process: records keys, answers a verdict to
// changes before they are made, and can hold a call until released.
class VetoSink final : public nodestoretest::ChangeSinkBase {
public:
    // Runs on the thread that delivers the change. The key is stored and the count raised under
    // the lock before the wait, so WaitForCalls can see a call that is still being held. The
    // return value is S_OK whatever the verdict: a veto travels through SetResult, not through the
    // HRESULT.
    HRESULT OnChange(IChangeInfo* change) override {
        std::unique_lock guard(lock);
        keys.push_back(change->GetKey());
        ++calls;
        changed.notify_all();
        // The wait gives up the lock while it sleeps, so Hold and WaitForCalls can get in during a
        // held call. With holding false it returns at once.
        changed.wait(guard, [&] { return !holding; });
        // A verdict makes sense only while the change can still be stopped, so a record with
        // another timing is noted and left as it is.
        if (change->GetTiming() == TimingBefore) {
            change->SetResult(verdict);
        }
        return S_OK;
    }
    // Hold(false) wakes a call that is already waiting in OnChange. Hold(true) wakes waiters too,
    // but they find their condition unchanged and sleep on.
    void Hold(bool hold) {
        std::lock_guard guard(lock);
        holding = hold;
        changed.notify_all();
    }
    // The count covers the sink's whole life, not the time since the last wait: after one earlier
    // call, waiting for the next means asking for 2. There is no time limit, so a call that never
    // comes hangs the test.
    void WaitForCalls(int count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return calls >= count; });
    }

    // Guards the fields below while calls may arrive. The tests set verdict and holding without it
    // before the sink is advised, and read keys without it once the write that caused the call has
    // returned.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::u16string> keys;
    int calls = 0;
    int32_t verdict = ResultContinue;
    bool holding = false;
};

// Puts a server and a client proxy on top of the base fixture's store, both in this process, so a
// test can act through the proxy and check the store or the server's counts directly.
class RemoteManagerTest : public nodestoretest::NodeStoreTest {
protected:
    void SetUp() override {
        nodestoretest::NodeStoreTest::SetUp();
        // The server makes its managers from the process's database set, so the set has to be in
        // place before a client's first call; without it that call answers E_FAIL.
        SetProcessDatabaseSet(m_db);
        StartServer();
        // Making the proxy does not connect it. The server counts no instance until a call needs
        // the channel, which some tests rely on.
        m_client = Make<CNodeBankMgrClient>();
    }
    void TearDown() override {
        // The client goes while the server still runs, so that what it holds there can be given
        // back over a live channel.
        m_client.Release();
        // The sinks' proxies call through the server's channel module: every
        // delivery ends and every sink goes before the server unloads it.
        CNotificationMgr::GetInstance().Drain();
        // Comes after Drain so that no delivery is still using a sink when its registration is
        // dropped.
        CNotificationMgr::GetInstance().UnregisterAll();
        m_server.Release();
        // Cleared once the server that makes managers from it has been released, and before the
        // base fixture takes its own part down.
        SetProcessDatabaseSet(nullptr);
        nodestoretest::NodeStoreTest::TearDown();
    }
    // Also called by tests that replace the server. When it is called from SetUp, a failed ASSERT
    // keeps the test body from running, because gtest skips the body after a fatal failure in
    // SetUp.
    void StartServer() {
        m_server = Make<CNodeBankMgrServer>();
        ASSERT_EQ(m_server->Start(), S_OK);
    }
    INodeBankMgr* Client() { return m_client.Get(); }
    // Writes a node with one DWORD value through the proxy.
    HRESULT PutRemote(const char16_t* path, uint32_t value) {
        // GetNode answers a new node for a missing path, so the same helper creates and
        // overwrites. A failure of either remote call comes back unchanged, which is how a vetoed
        // write reaches the tests as NB_E_CANCELLED.
        CVorPtr<INode> node;
        HRESULT hr = Client()->GetNode(path, &node);
        if (FAILED(hr)) {
            return hr;
        }
        node->SetDwordValue(u"v", value);
        return Client()->SaveNode(node);
    }
    // A node that cannot be opened is recorded as a failure and reads as 0, so a caller that
    // expects another value reports a second mismatch rather than crashing on a null node.
    uint32_t ReadRemote(const char16_t* path) {
        CVorPtr<INode> node;
        uint32_t value = 0;
        EXPECT_EQ(Client()->OpenNode(path, &node), S_OK);
        if (node) {
            EXPECT_EQ(node->GetDwordValue(u"v", &value), S_OK);
        }
        return value;
    }

    // Declared before the server and the client and therefore destroyed after them, since members
    // go in reverse order.
    testruntime::CScope m_runtime;
    CVorPtr<CNodeBankMgrServer> m_server;
    CVorPtr<CNodeBankMgrClient> m_client;
};

TEST_F(RemoteManagerTest, NodesAndTreeOperationsReachTheStore) {
    ASSERT_EQ(PutRemote(u"/OPS/Remote/A", 7), S_OK);
    EXPECT_TRUE(Exists(u"/OPS/Remote/A"));
    EXPECT_EQ(ReadRemote(u"/OPS/Remote/A"), 7u);

    // A missing node: a new one from GetNode, 0x80070003 from OpenNode.
    CVorPtr<INode> fresh;
    EXPECT_EQ(Client()->GetNode(u"/OPS/Remote/Missing", &fresh), S_OK);
    EXPECT_TRUE(fresh);
    CVorPtr<INode> missing;
    EXPECT_EQ(Client()->OpenNode(u"/OPS/Remote/Missing", &missing), NB_E_PATH_NOT_FOUND);
    EXPECT_FALSE(missing);

    ASSERT_EQ(Client()->CopyNode(u"/OPS/Remote/A", u"/OPS/Remote/B"), S_OK);
    EXPECT_EQ(ReadRemote(u"/OPS/Remote/B"), 7u);
    ASSERT_EQ(Client()->MoveNode(u"/OPS/Remote/B", u"/OPS/Remote/C"), S_OK);
    EXPECT_FALSE(Exists(u"/OPS/Remote/B"));
    CVorPtr<IEnumNodes> names;
    ASSERT_EQ(Client()->EnumNodes(u"/OPS/Remote", &names), S_OK);
    uint64_t count = 0;
    ASSERT_EQ(names->Count(&count), S_OK);
    // The two are A and C: B was copied from A and then moved to C, so it no longer counts.
    EXPECT_EQ(count, 2u);
    // 99 is a marker: if the call succeeded without writing the state, the marker would still be
    // there and the check after it would fail.
    uint32_t state = 99;
    EXPECT_TRUE(SUCCEEDED(Client()->GetSyncState(u"/OPS/Remote/A", &state, nullptr)));
    EXPECT_NE(state, 99u);
    ASSERT_EQ(Client()->DeleteNode(u"/OPS/Remote/C"), S_OK);
    EXPECT_FALSE(Exists(u"/OPS/Remote/C"));

    // A batch of nodes, and the sync of named accounts.
    CVorPtr<IVorIndexValueCollection> batch = NewValueList();
    // Neither path exists yet, so GetNode hands out new nodes. They reach the store through the
    // one PutNodesDirect call, not through a save each.
    for (const char16_t* path : {u"/OPS/Batch/1", u"/OPS/Batch/2"}) {
        CVorPtr<INode> node;
        ASSERT_EQ(Client()->GetNode(path, &node), S_OK);
        node->SetDwordValue(u"v", 1);
        batch->AppendObject(node);
    }
    EXPECT_EQ(Client()->PutNodesDirect(batch, 0), S_OK);
    EXPECT_TRUE(Exists(u"/OPS/Batch/1"));
    EXPECT_TRUE(Exists(u"/OPS/Batch/2"));
    CVorPtr<IVorDataObject> accounts;
    accounts.Attach(vxLib::CreateKeyValueCollection());
    accounts->SetStringW(0, u"ann");
    EXPECT_TRUE(SUCCEEDED(Client()->SyncDatabases(accounts)));
    EXPECT_TRUE(SUCCEEDED(Client()->SyncAllDatabases()));

    // Force binding lives in the store, written true when it was missing.
    Put(u"/OPS/Framework");
    // The start values differ from the expected answers, so a call that wrote nothing would show.
    // The first read turns 0 into 1, the set reports the old 1 and stores 0, and the last read
    // turns value from 1 back to 0.
    BYTE value = 0;
    EXPECT_EQ(Client()->GetForceBinding(&value), S_OK);
    EXPECT_EQ(value, 1);
    BYTE previous = 0;
    EXPECT_EQ(Client()->SetForceBinding(&previous, 0), S_OK);
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(Client()->GetForceBinding(&value), S_OK);
    EXPECT_EQ(value, 0);
}

// A node of another module: it carries a node's persisted form but has no
// link to a manager.
class ForeignNode final : public INode, public IVorBaseImpl {
public:
    ForeignNode() : m_inner(Make<CNodeObject>()) {}
    // Persisting is handed to the inner node, so the pointer returned is that node's own and
    // writes its data. Apart from that only IVorBase and INode are known. A query for the link to
    // a manager therefore finds nothing, which is what makes the managers answer E_NOINTERFACE.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IVorPersist) {
            return m_inner->QueryInterface(iid, out);
        }
        const bool known = iid == IID_IVorBase || iid == IID_INode;
        return AnswerQuery(out, known ? static_cast<INode*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // The type query and the two DWORD calls reach the inner node. The value methods after them
    // answer E_NOTIMPL, except DeleteAllValues, which has no result and does nothing.
    HRESULT GetValueType(const WCHAR* n, uint32_t* t) override {
        return m_inner->GetValueType(n, t);
    }
    HRESULT GetDwordValue(const WCHAR* n, uint32_t* v) override {
        return m_inner->GetDwordValue(n, v);
    }
    HRESULT SetDwordValue(const WCHAR* n, uint32_t v) override {
        return m_inner->SetDwordValue(n, v);
    }
    HRESULT GetQwordValue(const WCHAR*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT SetQwordValue(const WCHAR*, uint64_t) override { return E_NOTIMPL; }
    HRESULT GetStringValue(const WCHAR*, IVorString**) override { return E_NOTIMPL; }
    HRESULT GetStringValueBuffer(const WCHAR*, WCHAR*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT SetStringValueObject(const WCHAR*, IVorString*) override { return E_NOTIMPL; }
    HRESULT SetStringValue(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT GetProtectedValue(const WCHAR*, IVorBase**) override { return E_NOTIMPL; }
    HRESULT GetBinaryValueObject(const WCHAR*, IVorMemory**) override { return E_NOTIMPL; }
    HRESULT GetBinaryValue(const WCHAR*, BYTE*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT SetProtectedValue(const WCHAR*, IVorBase*) override { return E_NOTIMPL; }
    HRESULT SetBinaryValueObject(const WCHAR*, IVorMemory*) override { return E_NOTIMPL; }
    HRESULT SetBinaryValue(const WCHAR*, const BYTE*, uint32_t) override { return E_NOTIMPL; }
    HRESULT GetUnsupportedValue(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT SetUnsupportedValue(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT DeleteValue(const WCHAR*) override { return E_NOTIMPL; }
    void DeleteAllValues() override {}
    HRESULT RenameValue(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT EnumValues(IEnumValues**) override { return E_NOTIMPL; }
    HRESULT GetMaxSizes(uint64_t*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT GetReservedObject(INodeReserved**) override { return E_NOTIMPL; }
    HRESULT Reserved26() override { return E_NOTIMPL; }
    HRESULT Reserved27() override { return E_NOTIMPL; }
    HRESULT GetSyncState(uint32_t*) override { return E_NOTIMPL; }
    bool IsReadOnly() override { return false; }

    // Takes a copy of a node of this module.
    void CopyFrom(INode* node) {
        // The copy is made by writing the node into a value list and reading it back as a new
        // object, the same persisted form that QueryInterface offers. Later changes to the source
        // node do not reach it.
        CVorPtr<IVorIndexValueCollection> list = NewValueList();
        ASSERT_TRUE(AppendStoreObject(list, node));
        CVorPtr<INode> copy;
        ASSERT_TRUE(
            ReadStoreObject(AsValueList(list), 0, IID_INode, reinterpret_cast<void**>(&copy)));
        // The cast needs the list to have produced this module's own node class; for another class
        // it would give null.
        m_inner = dynamic_cast<CNodeObject*>(copy.Get());
    }

private:
    // Holds the values. It starts as an empty node and is replaced by CopyFrom.
    CVorPtr<CNodeObject> m_inner;
};

// Follows a node's link to its manager: first for nodes read through the proxy, then for one node
// handed from the local manager to the proxy and back. The sync state shows which link is in use,
// since the node has to ask its manager for it.
TEST_F(RemoteManagerTest, ReceivedNodesAskTheManagerTheyCameThrough) {
    Put(u"/OPS/local");
    Put(u"/SPS/Machine/1/synced");
    // Read from the channel, a node answers its sync state from the store
    // behind the proxy (the copy itself knows no store).
    const std::pair<const char16_t*, uint32_t> states[] = {{u"/OPS/local", 0},
                                                           {u"/SPS/Machine/1/synced", 1}};
    for (const auto& [path, expected] : states) {
        // GetNode and OpenNode are separate calls, so each has to give the node it returns its
        // link to the proxy. The start value 9 is neither expected state and would show an answer
        // that was never written.
        for (bool open : {false, true}) {
            CVorPtr<INode> node;
            ASSERT_EQ(open ? Client()->OpenNode(path, &node) : Client()->GetNode(path, &node),
                      S_OK);
            uint32_t state = 9;
            EXPECT_EQ(node->GetSyncState(&state), S_OK) << Narrow(path);
            EXPECT_EQ(state, expected) << Narrow(path);
        }
    }

    // Written through the proxy, the caller's node stays attached to it; a
    // node of this process's own manager object is attached to the proxy too.
    CVorPtr<CNodeBankMgrObject> local = Make<CNodeBankMgrObject>();
    CVorPtr<INode> node;
    ASSERT_EQ(local->GetNode(u"/SPS/Machine/1/synced", &node), S_OK);
    uint32_t state = 9;
    EXPECT_EQ(node->GetSyncState(&state), S_OK);
    EXPECT_EQ(state, 1u);
    node->SetDwordValue(u"v", 5);
    EXPECT_EQ(Client()->PutNodesFromDataCopy(node, 0), S_OK);
    // Both links lead to the same store and would give the same state. Taking the server away
    // tells them apart: a node linked to the proxy now fails, one linked to the local manager does
    // not.
    m_server.Release();
    EXPECT_TRUE(FAILED(node->GetSyncState(&state)));  // the channel is gone
    // Given back to the local manager, it uses the local store again.
    EXPECT_EQ(local->PutNodesFromDataCopy(node, 0), S_OK);
    EXPECT_EQ(node->GetSyncState(&state), S_OK);
    // Leaves the fixture as SetUp made it, with a server running when TearDown releases the
    // client.
    StartServer();
}

// A foreign node can be persisted but not linked. Through the proxy the write happens first and
// the link fails afterwards, so E_NOINTERFACE there does not mean that nothing was stored.
TEST_F(RemoteManagerTest, NodesWithoutAManagerLinkAreRefused) {
    CVorPtr<INode> node;
    ASSERT_EQ(Client()->GetNode(u"/OPS/Foreign/A", &node), S_OK);
    node->SetDwordValue(u"v", 4);
    CVorPtr<ForeignNode> foreign = Make<ForeignNode>();
    foreign->CopyFrom(node);
    // The service writes its own copy; the caller's node cannot be attached.
    EXPECT_EQ(Client()->PutNodesFromDataCopy(foreign, 0), E_NOINTERFACE);
    EXPECT_TRUE(Exists(u"/OPS/Foreign/A"));
    // The local manager object refuses it before writing.
    CVorPtr<CNodeBankMgrObject> local = Make<CNodeBankMgrObject>();
    EXPECT_EQ(local->PutNodesFromDataCopy(foreign, 0), E_NOINTERFACE);
    CVorPtr<IVorIndexValueCollection> batch = NewValueList();
    // The same refusal for a node inside a batch: one node without a link is enough to fail the
    // call.
    batch->AppendObject(static_cast<INode*>(foreign.Get()));
    EXPECT_EQ(local->PutNodesDirect(batch, 0), E_NOINTERFACE);
}

TEST_F(RemoteManagerTest, ExportWritesTheCallersFile) {
    ASSERT_EQ(PutRemote(u"/OPS/Export/A", 3), S_OK);
    const std::filesystem::path file = m_folder / "export.dat";
    // ExportNodes takes a Windows path, so the host path is mapped first. The check afterwards
    // uses the host path to the same file.
    const std::u16string windows = HostPathToWindows(file.string()).windowsPath;
    ASSERT_EQ(Client()->ExportNodes(u"/OPS/Export", windows.c_str()), S_OK);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(RemoteManagerTest, UnsupportedSlotsAnswerNotImplementedWithoutACall) {
    // The calls run while this list is built, before the loop looks at a result. The instance
    // count after the loop therefore covers all six of them.
    const std::vector<std::pair<const char*, HRESULT>> slots{
        {"DeleteUserData", Client()->DeleteUserData(u"ann")},
        {"ResolvePathDB", Client()->ResolvePathDB(u"/OPS", nullptr, 0, nullptr, nullptr, nullptr)},
        {"PathCreate", Client()->PathCreate(u"/OPS/X", 0, 0, u"", 0)},
        {"PathSetServerDetails", Client()->PathSetServerDetails(u"/OPS/X", 0, 0, u"", 0)},
        {"UpdateLastSeen", Client()->UpdateLastSeen(u"ann")},
        {"Reserved10", Client()->Reserved10()},
    };
    for (const auto& [name, hr] : slots) {
        EXPECT_EQ(hr, E_NOTIMPL) << name;
    }
    // The proxy makes its instance on the first call that needs the service, so a count of 0 shows
    // that these slots were answered on the client's side.
    EXPECT_EQ(m_server->InstanceCount(), 0u);  // nothing connected
    // Secure data needs its three keys before anything is sent.
    EXPECT_EQ(Client()->PutSecureData(1, 0, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_server->InstanceCount(), 0u);
}

TEST_F(RemoteManagerTest, AdvisedSinkVetoesAChangeBeforeItIsMade) {
    CVorPtr<VetoSink> sink = Make<VetoSink>();
    sink->verdict = ResultCancel;
    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(Client()->AdviseSink(u"/OPS/Veto/*", FilterWildcard, TimingBefore, NodeCreate, sink,
                                   &first),
              S_OK);
    ASSERT_EQ(Client()->AdviseSink(u"/OPS/Other/*", FilterWildcard, TimingBefore, NodeCreate, sink,
                                   &second),
              S_OK);
    // Each advice has its own cookie even for the same sink, so that one can be withdrawn without
    // the other.
    EXPECT_NE(first, second);
    // One sink, advised twice: one proxy in the service.
    EXPECT_EQ(m_server->SinkProxyCount(), 1u);

    // The veto arrives in the save: PutRemote's GetNode only hands out a new node, and SaveNode is
    // the creation that the sink is asked about.
    EXPECT_EQ(PutRemote(u"/OPS/Veto/A", 1), NB_E_CANCELLED);
    EXPECT_FALSE(Exists(u"/OPS/Veto/A"));
    ASSERT_EQ(sink->keys.size(), 1u);
    EXPECT_EQ(sink->keys[0], u"/OPS/Veto/A");

    EXPECT_EQ(Client()->UnadviseSink(first), S_OK);
    // The second advice still uses the shared proxy. It goes when the last advice does, which
    // takes the count from 1 to 0 below.
    EXPECT_EQ(m_server->SinkProxyCount(), 1u);
    EXPECT_EQ(Client()->UnadviseSink(first), E_UNEXPECTED);  // never twice
    EXPECT_EQ(Client()->UnadviseSink(second), S_OK);
    EXPECT_EQ(m_server->SinkProxyCount(), 0u);
    // The write that was cancelled above now passes although the sink's verdict is unchanged, so
    // the sink is no longer asked.
    EXPECT_EQ(PutRemote(u"/OPS/Veto/A", 1), S_OK);

    // Unadvising all with no cookie held still tells the server.
    EXPECT_EQ(Client()->UnadviseAllSinks(), S_OK);
}

// A record crosses as a copy that knows no store: the sink's process
// reaches the record's nodes, carried or not, through the manager proxy the
// record came over.
TEST_F(RemoteManagerTest, RecordsReachTheirNodesThroughTheManagerTheyCameThrough) {
    using nodestoretest::RecordSink;
    CVorPtr<RecordSink> sink = Make<RecordSink>();
    uint64_t cookie = 0;
    // TimingAny with two change kinds gives four records for the two operations below: before and
    // after the creation, and before and after the move.
    ASSERT_EQ(Client()->AdviseSink(u"/OPS/Records/*", FilterWildcard, TimingAny,
                                   NodeCreate | NodeMove, sink, &cookie),
              S_OK);
    ASSERT_EQ(PutRemote(u"/OPS/Records/Made", 3), S_OK);
    ASSERT_EQ(Client()->MoveNode(u"/OPS/Records/Made", u"/OPS/Records/Moved"), S_OK);

    struct Case {
        const char* name;
        uint32_t type;
        uint32_t timing;
        HRESULT node;  // and, when found, its state through the channel
        HRESULT oldNode;
    };
    // Before the move the new path is still missing, hence 0x80070003, while the old one can be
    // loaded. Afterwards it is the other way round. A creation has no old node at either time, but
    // the two timings report that with different codes.
    const Case cases[] = {
        {"made, carried", NodeCreate, TimingBefore, S_OK, E_POINTER},
        {"made", NodeCreate, TimingAfter, S_OK, NB_E_NO_OLD_NODE},
        {"moving: the old node loaded", NodeMove, TimingBefore, HRESULT(0x80070003u), S_OK},
        {"moved: the node loaded", NodeMove, TimingAfter, S_OK, NB_E_NO_OLD_NODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordSink::Seen seen;
        // WaitFor lets the test go on without assuming that the records had arrived when MoveNode
        // returned. It must succeed before the checks, because otherwise seen keeps its default
        // values.
        ASSERT_TRUE(sink->WaitFor(c.type, c.timing, &seen));
        EXPECT_EQ(seen.node, c.node);
        // State and value were read through the node, so they mean something only when there was
        // one. The value is the 3 written at the start, and after the move it must have come along
        // to the new path.
        if (c.node == S_OK) {
            EXPECT_EQ(seen.state, S_OK);
            EXPECT_EQ(seen.value, 3u);
        }
        EXPECT_EQ(seen.oldNode, c.oldNode);
        if (c.oldNode == S_OK) {
            EXPECT_EQ(seen.oldState, S_OK);
        }
    }
    EXPECT_EQ(Client()->UnadviseSink(cookie), S_OK);
}

// An advice the store refuses is rolled back on both sides: neither the
// client nor the service keeps the sink for it, and an earlier advice of the
// same sink goes on working.
TEST_F(RemoteManagerTest, ARefusedAdviceLeavesNothingBehind) {
    CVorPtr<VetoSink> sink = Make<VetoSink>();
    sink->verdict = ResultCancel;
    // Release answers the count that is left, so adding a reference and dropping it again reads
    // the current count without changing it.
    const auto references = [&sink] {
        sink->AddRef();
        return sink->Release();
    };
    const ULONG before = references();
    constexpr uint32_t kNoSuchKind = 7;
    uint64_t cookie = 0;
    EXPECT_EQ(
        Client()->AdviseSink(u"/OPS/Veto/*", kNoSuchKind, TimingBefore, NodeCreate, sink, &cookie),
        E_INVALIDARG);
    EXPECT_EQ(references(), before) << "the client holds no sink for a refused advice";
    EXPECT_EQ(m_server->SinkProxyCount(), 0u);

    ASSERT_EQ(Client()->AdviseSink(u"/OPS/Veto/*", FilterWildcard, TimingBefore, NodeCreate, sink,
                                   &cookie),
              S_OK);
    uint64_t refused = 0;
    EXPECT_EQ(Client()->AdviseSink(u"/OPS/Other/*", kNoSuchKind, TimingBefore, NodeCreate, sink,
                                   &refused),
              E_INVALIDARG);
    EXPECT_EQ(m_server->SinkProxyCount(), 1u);
    // The sink's first advice shares its proxy with the refused one. A rollback that removed the
    // proxy, and not just the refused advice, would let this write through.
    EXPECT_EQ(PutRemote(u"/OPS/Veto/A", 1), NB_E_CANCELLED);
    EXPECT_EQ(Client()->UnadviseSink(cookie), S_OK);
    EXPECT_EQ(m_server->SinkProxyCount(), 0u);
    // Back at the count taken before the first advice: the client has let go of the sink for both
    // the refused advices and the accepted one.
    EXPECT_EQ(references(), before);
}

TEST_F(RemoteManagerTest, SecureSyncSinkAnswersWithItsBufferOnlyWhenItHandledTheData) {
    CVorPtr<AnswerSink> sink = Make<AnswerSink>();
    uint64_t cookie = 0;
    ASSERT_EQ(Client()->AdviseSecureSyncSink(42, sink, &cookie), S_OK);
    std::vector<uint8_t> result;
    const std::vector<uint8_t> input{'h', 'i'};
    // The call starts on the service's side, in this process, and goes over the channel to the
    // sink. Key 42 selects the sink; 9 is passed along as the value. With the input "hi" the sink
    // builds "answer:hi".
    ASSERT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/OPS/Secure", 42, 9, input, &result), S_OK);
    EXPECT_EQ(std::string(result.begin(), result.end()), "answer:hi");
    EXPECT_EQ(sink->seenPath, u"/OPS/Secure");
    EXPECT_EQ(sink->seenKey, 42u);
    EXPECT_EQ(sink->seenValue, 9u);

    // A sink that did not handle it: its own result, no buffer.
    for (HRESULT answer : {HRESULT(1), HRESULT(0x80004005u)}) {
        // 1 is a success code and 0x80004005 a failure code. Neither may carry a buffer, so the
        // rule is S_OK and not merely success.
        sink->answer = answer;
        result.clear();
        EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/OPS/Secure", 42, 9, input, &result),
                  answer);
        EXPECT_TRUE(result.empty());
    }
    EXPECT_EQ(Client()->UnadviseSecureSyncSink(42, cookie), S_OK);
    // S_FALSE now comes from the manager, which has no sink left for key 42. It has the same value
    // as the sink's own answer of 1 in the loop above.
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/OPS/Secure", 42, 9, input, &result), S_FALSE);
}

TEST_F(RemoteManagerTest, ReleasedProxyTakesItsSecureSinksAndInstanceWithIt) {
    CVorPtr<AnswerSink> sink = Make<AnswerSink>();
    uint64_t cookie = 0;
    ASSERT_EQ(Client()->AdviseSecureSyncSink(7, sink, &cookie), S_OK);
    EXPECT_EQ(m_server->InstanceCount(), 1u);
    // The sink is deliberately still advised. Releasing the proxy has to withdraw it, so the
    // service finds no sink for key 7 and holds neither an instance nor a sink proxy.
    m_client.Release();
    std::vector<uint8_t> result;
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/OPS/Secure", 7, 0, {1}, &result), S_FALSE);
    EXPECT_EQ(m_server->InstanceCount(), 0u);
    EXPECT_EQ(m_server->SinkProxyCount(), 0u);
}

TEST_F(RemoteManagerTest, FailedCreationAsksForTheInstanceAgain) {
    // No database set: the server cannot make a manager for the instance.
    SetProcessDatabaseSet(nullptr);
    CVorPtr<INode> node;
    EXPECT_EQ(Client()->GetNode(u"/OPS/A", &node), E_FAIL);
    SetProcessDatabaseSet(m_db);
    // The same proxy must not keep the earlier failure: it asks for its instance again and gets
    // one. The count of 1 shows that the failed attempt left none behind.
    EXPECT_EQ(Client()->GetNode(u"/OPS/A", &node), S_OK);
    EXPECT_EQ(m_server->InstanceCount(), 1u);
}

TEST_F(RemoteManagerTest, ProxyConnectsAgainAfterTheServiceRestarts) {
    ASSERT_EQ(PutRemote(u"/OPS/Restart/A", 1), S_OK);
    // Ends the client's connection while the proxy still holds its instance id. The store belongs
    // to the fixture, so the node written above survives the restart.
    m_server.Release();
    StartServer();
    // The call in flight when the connection ended fails; the next connects again.
    const HRESULT lost = PutRemote(u"/OPS/Restart/A", 2);
    // Both outcomes are allowed, because the proxy may notice the end of the connection before the
    // call or during it. A failure has to be VORIPC_E_BROKEN, and the next try has to succeed.
    // Either way the store ends up with 2.
    if (FAILED(lost)) {
        EXPECT_EQ(lost, VORIPC_E_BROKEN);
        ASSERT_EQ(PutRemote(u"/OPS/Restart/A", 2), S_OK);
    }
    EXPECT_EQ(ReadRemote(u"/OPS/Restart/A"), 2u);
}

TEST_F(RemoteManagerTest, RequestsOfAnotherInstanceOrMalformedAreRefused) {
    // Gives the fixture's client an instance, which is the first of the two counted at the end.
    ASSERT_EQ(PutRemote(u"/OPS/A", 1), S_OK);
    CVorPtr<IVorIpc> ipc;
    CModuleLoader loader;
    ASSERT_EQ(CreateIpcObject(loader, &ipc), S_OK);
    CVorPtr<IVorIpcChannel> channel;
    // A connection of its own next to the proxy's, so that requests can be sent which the proxy
    // would not form.
    ASSERT_EQ(ipc->Connect(kNodeBankMgrChannel, &channel), S_OK);
    struct Case {
        const char* name;
        std::function<CVorPtr<IVorIndexValueCollection>()> request;
        HRESULT expected;
    };
    const GUID unknown = MakeGuid("{01234567-89AB-4CDE-8F01-23456789ABCD}");
    const std::vector<Case> cases{
        {"no instance id", [] { return NewValueList(); }, E_INVALIDARG},
        {"unknown instance",
         [&] {
             auto list = NewValueList();
             list->AppendGuid(&unknown);
             AppendText(list, u"/OPS/A");
             return list;
         },
         E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CVorPtr<IVorBase> reply;
        EXPECT_EQ(channel->Send(kCallOpenNode, c.request(), &reply), c.expected) << c.name;
        // A refused request must not leave a reply object behind either.
        EXPECT_FALSE(reply) << c.name;
    }
    // An instance of this connection without the path.
    const GUID mine = MakeGuid("{11111111-2222-4333-8444-555555555555}");
    // A creation request carries the id the client chose for its instance and then the interface
    // it wants. The OpenNode request below uses the same id, so what it lacks is the path and not
    // the instance.
    auto create = NewValueList();
    create->AppendGuid(&mine);
    create->AppendGuid(&IID_INodeBankMgr);
    CVorPtr<IVorBase> reply;
    ASSERT_EQ(channel->Send(kCallCreateInstance, create, &reply), S_OK);
    auto bare = NewValueList();
    bare->AppendGuid(&mine);
    EXPECT_EQ(channel->Send(kCallOpenNode, bare, &reply), E_INVALIDARG);
    // One instance belongs to the fixture's client and one to this connection. The refused
    // requests added none.
    EXPECT_EQ(m_server->InstanceCount(), 2u);
    // The connection's end takes its instance with it.
    channel->Close();
    channel.Release();
}

TEST(CallerAccessTest, OtherUsersHivesAndTheServicesOwnAreRefused) {
    struct Case {
        const char16_t* path;
        const char16_t* account;
        bool allowed;
    };
    // Account names match without regard to case, as ANN and ann show. An empty account reaches no
    // user's hive, not even through /SPS/User. The nodes above the hives are refused as well (/,
    // /SPS, /SVS and /SPS/AllUsers), because reaching them would reach what lies below. /OPS holds
    // no user's hive and is open.
    const Case cases[] = {
        {u"/OPS/Agent/NodeBank", u"ann", true},
        {u"/SPS/Machine/1/Agent", u"", true},
        {u"/SPS/AllUsers/ann/Settings", u"ann", true},
        {u"/SPS/AllUsers/ANN/Settings", u"ann", true},
        {u"/SPS/AllUsers/bob/1/Settings", u"ann", false},
        {u"/SPS/AllUsersLocal/bob", u"ann", false},
        {u"/SVS/AllUsers/bob/Challenge", u"ann", false},
        {u"/SPS/AllUsers", u"ann", false},
        {u"/SPS/AllUsers/ann", u"", false},
        {u"/SPS/User/Settings", u"ann", true},
        {u"/SPS/User/Settings", u"", false},
        {u"/SVS/Machine/Tasks", u"ann", false},
        {u"/", u"ann", false},
        {u"/SPS", u"ann", false},
        {u"/SVS", u"ann", false},
        {u"/OPS", u"ann", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallerMayReachPath(c.path, c.account), c.allowed)
            << nodestoretest::Narrow(c.path) << " as " << nodestoretest::Narrow(c.account);
    }
}

}  // namespace

// ---- a client in another process, as root and as the test users ----

namespace {

// Adds clients in child processes under other accounts. The server then meets a caller whose
// rights differ from its own, which a client in this process cannot show.
class PeerTest : public RemoteManagerTest {
protected:
    void SetUp() override {
        RemoteManagerTest::SetUp();
        // Starting a child as another user and giving folders away both need root. Failing here
        // says so once, instead of as a row of odd errors later.
        ASSERT_EQ(geteuid(), 0u) << "the tests with other users run as root";
        ASSERT_NE(testusers::UidOf("vxtest1"), uid_t(-1)) << "the set-up must create vxtest1";
        ASSERT_NE(testusers::UidOf("vxtest2"), uid_t(-1)) << "the set-up must create vxtest2";
    }
    // A folder that user owns (root: this process's).
    std::filesystem::path FolderOf(const char* user) {
        const std::filesystem::path folder = m_folder / (user ? user : "root");
        std::filesystem::create_directories(folder);
        if (user) {
            // The folder is made by root, so it has to be given to the user before a file can be
            // written there with that user's rights.
            EXPECT_EQ(chown(folder.c_str(), testusers::UidOf(user), testusers::GidOf(user)), 0);
        }
        // The user's folder lies inside m_folder, and another account needs search permission on
        // the parent to get to it.
        chmod(m_folder.c_str(), 0755);
        return folder;
    }
    // The peer's "name 0xRESULT" lines until "end" or "advised" (or its output's end).
    static std::map<std::string, HRESULT> Results(ipctest::CChildProcess& peer) {
        // A line such as "put 0x00000000" becomes the entry put with S_OK. A step that is reported
        // twice keeps its last result. The first line without a space is a test failure and ends
        // the reading.
        std::map<std::string, HRESULT> results;
        for (std::string line = peer.Line(); !line.empty() && line != "end" && line != "advised";
             line = peer.Line()) {
            const size_t space = line.find(' ');
            if (space == std::string::npos) {
                ADD_FAILURE() << "peer said: " << line;
                break;
            }
            // Base 16 accepts the 0x prefix. The unsigned parse also takes failure codes, whose
            // top bit is set, before the cast turns them into an HRESULT.
            results[line.substr(0, space)] =
                HRESULT(std::stoul(line.substr(space + 1), nullptr, 16));
        }
        return results;
    }
    // Waits until the server has let go of everything a client held; the
    // bound is reached only by a server that never does.
    bool WaitForNoClients() { return m_server->WaitUntilNoClients(60000); }
};

// Both sides of a comparison are turned into text, so a mismatch prints as 0x80070005 and not as a
// negative decimal. Ten characters and the end mark fit in the buffer.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", uint32_t(hr));
    return text;
}

}  // namespace

TEST_F(PeerTest, EveryRemoteSlotWorksFromAnotherProcessAsRootAndAsEachUser) {
    // The null pointer stands for root, that is, a child that keeps this process's account. The
    // cast gives the list one element type, which a bare nullptr among strings would not.
    for (const char* user : {static_cast<const char*>(nullptr), "vxtest1", "vxtest2"}) {
        const std::string name = user ? user : "root";
        SCOPED_TRACE(name);
        const std::filesystem::path file = FolderOf(user) / "export.dat";
        ipctest::CChildProcess peer("nodestore_peer",
                                    {"everything", "/OPS/Peer/" + name, file.string()}, user);
        const auto results = Results(peer);
        const std::vector<std::pair<std::string, HRESULT>> expected{
            {"put", S_OK},      {"open", S_OK},   {"copy", S_OK},       {"move", S_OK},
            {"enum", S_OK},     {"state", S_OK},  {"node-state", S_OK}, {"delete", S_OK},
            {"sync", S_OK},     {"put-direct", S_OK}, {"sync-paths", S_OK},
            {"export", S_OK}, {"advise", S_OK},     {"vetoed", NB_E_CANCELLED},
            {"unadvise", S_OK}, {"after", S_OK},      {"record-advise", S_OK},
            {"record-node", S_OK}, {"record-state", S_OK}, {"record-unadvise", S_OK},
        };
        // Steps are looked up by name, so their order does not matter and further lines from the
        // peer are ignored. A missing step ends the test, because there is no result to compare.
        for (const auto& [step, result] : expected) {
            auto found = results.find(step);
            ASSERT_NE(found, results.end()) << step;
            EXPECT_EQ(Hex(found->second), Hex(result)) << step;
        }
        EXPECT_TRUE(peer.Finish()) << "the peer ends once its input does";
        // The service wrote the file as the caller.
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        // The service runs as root and could have created the file as root. An owner equal to the
        // peer's account shows that it took on the caller's identity for the write.
        EXPECT_EQ(info.st_uid, user ? testusers::UidOf(user) : 0u);
        EXPECT_TRUE(Exists(u"/OPS/Peer/" + std::u16string(name.begin(), name.end()) + u"/A"));
    }
    EXPECT_TRUE(WaitForNoClients());
}

TEST_F(PeerTest, AnotherUsersNodesAndTheMachinesControlsAreRefused) {
    Put(u"/SPS/AllUsers/bob/1/Settings");
    ipctest::CChildProcess peer("nodestore_peer", {"refusals", "bob", "ann"}, "vxtest1");
    const auto results = Results(peer);
    for (const char* step : {"other-get", "other-delete", "other-copy", "service-hive",
                             "delete-all", "suspend", "resync", "delete-users", "unload-other",
                             "sync-other"}) {
        auto found = results.find(step);
        ASSERT_NE(found, results.end()) << step;
        EXPECT_EQ(Hex(found->second), Hex(E_ACCESSDENIED)) << step;
    }
    // The counterpart to the refusals: the same peer does get S_OK for a shared node, so the
    // errors above do not come from a broken connection or a failed start.
    ASSERT_TRUE(results.count("shared"));
    EXPECT_EQ(results.at("shared"), S_OK);
    // The refusals are also checked by effect: bob's node was not deleted and the sync was not
    // suspended.
    EXPECT_TRUE(Exists(u"/SPS/AllUsers/bob/1/Settings"));
    EXPECT_FALSE(m_sync.suspended);

    // An export into a folder the user may not write is not written for it.
    const std::filesystem::path closed = FolderOf(nullptr);
    // The folder stays root's and is now closed to others. Root's service could still write there,
    // so a failed export shows that the caller's rights were applied.
    chmod(closed.c_str(), 0700);
    ipctest::CChildProcess exporter("nodestore_peer",
                                    {"everything", "/OPS/Peer/closed", (closed / "x.dat").string()},
                                    "vxtest1");
    const auto exported = Results(exporter);
    ASSERT_TRUE(exported.count("export"));
    EXPECT_TRUE(FAILED(exported.at("export")));
    EXPECT_FALSE(std::filesystem::exists(closed / "x.dat"));
}

// A user's own hive is reached through the user the session of its process
// is registered to; a process whose session has no registered user reaches
// no user's hive.
TEST_F(PeerTest, TheSessionsUserReachesItsOwnHive) {
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered session" : "no registered session");
        // Set before the peer starts, so its first call already meets this session. The peer runs
        // as vxtest2 in both rounds; what changes is the registered user, and ann's hive opens for
        // that name, not for the account's.
        m_keys.sessionUser = registered ? u"ann" : u"";
        ipctest::CChildProcess peer("nodestore_peer", {"refusals", "bob", "ann"}, "vxtest2");
        const auto results = Results(peer);
        for (const char* step : {"own-put", "own-open"}) {
            auto found = results.find(step);
            ASSERT_NE(found, results.end()) << step;
            EXPECT_EQ(Hex(found->second), Hex(registered ? S_OK : E_ACCESSDENIED)) << step;
        }
        // Not checked in the second round, where the node from the first is still in the store.
        // The refusal of own-open there is therefore not about a missing node.
        if (registered) {
            EXPECT_TRUE(Exists(u"/SPS/AllUsers/ann/1/Peer"));
        }
    }
}

TEST_F(PeerTest, ClientThatDiesLeavesNothingBehind) {
    ipctest::CChildProcess peer("nodestore_peer", {"hold", "77"}, "vxtest2");
    const auto results = Results(peer);  // up to "advised", which is no result line
    std::vector<uint8_t> answer;
    // By now the peer has said "advised", so its sink for key 77 is in place and the question goes
    // to the other process and back.
    ASSERT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/OPS/Secure", 77, 0, {'h', 'i'}, &answer),
              S_OK);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "answer:hi");
    // Secure data of a node the user may not reach never goes to its sink.
    answer.clear();
    // The key matches a live sink, yet the result is the same S_FALSE as with no sink. The path
    // decides: it lies in bob's hive.
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/SPS/AllUsers/bob/Key", 77, 0, {1}, &answer),
              S_FALSE);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(m_server->InstanceCount(), 1u);
    EXPECT_EQ(m_server->SinkProxyCount(), 2u);

    // SIGKILL cannot be caught, so the peer gets no chance to withdraw its sinks or release its
    // instance. The server has to clean up from the lost connection alone.
    peer.Signal(SIGKILL);
    peer.Finish();
    // The server notices the lost connection in its own time, so the checks after this need the
    // wait to have succeeded.
    ASSERT_TRUE(WaitForNoClients());
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/OPS/Secure", 77, 0, {1}, &answer), S_FALSE);
    // A change the dead client watched goes through.
    EXPECT_NO_FATAL_FAILURE(Put(u"/OPS/Held/A"));
}

TEST_F(RemoteManagerTest, CallBackToAClientThatDoesNotAnswerEndsAtItsDeadline) {
    // In place before the new server is made, so that the callback deadline runs on this clock and
    // the test moves time itself.
    vxplat::CTestClock clock;
    // SetUp's server is already running with its own timeout. A new one is made so that the
    // timeout can be set before Start.
    m_server.Release();
    m_server = Make<CNodeBankMgrServer>();
    m_server->SetCallbackTimeout(1000);
    ASSERT_EQ(m_server->Start(), S_OK);
    CVorPtr<VetoSink> sink = Make<VetoSink>();
    sink->holding = true;
    uint64_t cookie = 0;
    ASSERT_EQ(Client()->AdviseSink(u"/OPS/Stuck/*", FilterWildcard, TimingBefore, NodeCreate, sink,
                                   &cookie),
              S_OK);
    // The service's own write waits for the client's sink, which never answers.
    constexpr HRESULT kNotYet = HRESULT(0x8000000Au);
    std::atomic<bool> done{false};
    // Written by the writer thread without a lock and read here after join, which orders the two.
    HRESULT written = kNotYet;
    // The save blocks until the sink answers or the deadline passes, so it needs its own thread
    // while this one moves the clock.
    std::thread writer([&] {
        std::shared_ptr<CNode> node;
        written = m_mgr->GetNode(u"/OPS/Stuck/A", &node);
        if (SUCCEEDED(written)) {
            node->SetDwordValue(u"v", 1);
            written = m_mgr->SaveNode(node);
        }
        done = true;
    });
    // The order matters: first the call must be in the sink, then the service must be in its timed
    // wait. Advancing earlier would move the clock before the deadline was set, the deadline would
    // then lie further on, and the join would never return.
    sink->WaitForCalls(1);
    clock.WaitForTimedWaiters(1);
    // One step past the timeout of 1000 set above.
    clock.Advance(1001);
    writer.join();
    EXPECT_TRUE(done);
    // The exact result is left open; what counts is that the write came back and replaced the
    // marker.
    EXPECT_NE(written, kNotYet);
    // The client's call is still held inside OnChange although the service gave up on it. It has
    // to return before TearDown takes the client and the server apart.
    sink->Hold(false);
}
