// The sync against the testbed's data-store service on loopback: pulls build
// and prune the tree, local changes reach the service and come back marked,
// and the service's refusals and failures are answered as they should be.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <atomic>
#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/sync/SyncEntryGetChanges.h"
#include "nodestore/sync/SyncEntryPutChanges.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "nodestore/sync/PushLink.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/ipc/NodeBankMgrServer.h"
#include "include/tests/TestRuntimeFolder.h"
#include "vxlib/Include/VorPush.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/sync/ServicePlugin.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SyncMgr.h"
#include "nodestore/utils/ObjectLoader.h"
#include "nodestore/utils/SecureData.h"
#include "nodestore/utils/CommUtils.h"
#include "nodestore/utils/NodeBankUtils.h"
#include "DSExport.pb.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "testbed/Server.h"
#include "testbed/tests/SyncPeerParts.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "platform/clock/Clock.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "include/tests/TestUsers.h"

namespace nodestoretest {
namespace {

using namespace Nimbol;
namespace nb = vxschema::nodebank;


// Delivers the service's publications to the sinks registered for their id.
class PushHub : public IPushClientLink {
public:
    HRESULT RegisterSink(IPushSinkLink* sink, uint32_t, std::u16string_view idText,
                         uint32_t) override {
        std::lock_guard lock(m_lock);
        m_sinks[std::u16string(idText)].push_back(sink);
        return S_OK;
    }
    HRESULT UnRegisterSink(IPushSinkLink* sink, uint32_t, std::u16string_view idText,
                           uint32_t) override {
        std::lock_guard lock(m_lock);
        auto& sinks = m_sinks[std::u16string(idText)];
        std::erase(sinks, sink);
        return S_OK;
    }
    void Deliver(const std::string& name, const std::string& payload) {
        std::vector<IPushSinkLink*> sinks;
        {
            std::lock_guard lock(m_lock);
            sinks = m_sinks[std::u16string(name.begin(), name.end())];
        }
        for (IPushSinkLink* sink : sinks)
            sink->OnPushUpdate(std::u16string(name.begin(), name.end()), payload);
    }
    std::mutex m_lock;
    std::map<std::u16string, std::vector<IPushSinkLink*>> m_sinks;
};

// The global events within this process: raising calls the sinks subscribed
// to the event on the raiser's thread, as the broker's delivery would.
class LocalEvents final : public IVorGlobalEventManager {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorGlobalEventManager;
        *out = known ? this : nullptr;
        return known ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateEvent(REFGUID, uint32_t, IVorDataObject*, IVorGlobalEvent**) override {
        return E_NOTIMPL;
    }
    HRESULT RaiseSync(IVorGlobalEvent*, DWORD) override { return E_NOTIMPL; }
    HRESULT RaiseAsync(IVorGlobalEvent*) override { return E_NOTIMPL; }
    HRESULT Subscribe(REFGUID eventId, DWORD, IVorGlobalEventSink* sink) override {
        std::lock_guard lock(m_lock);
        if (FAILED(refusal)) {
            return refusal;
        }
        m_sinks.emplace_back(eventId, sink);
        return S_OK;
    }
    HRESULT Unsubscribe(REFGUID eventId, IVorGlobalEventSink* sink) override {
        std::lock_guard lock(m_lock);
        std::erase_if(m_sinks, [&](const auto& held) {
            return held.first == eventId && (!sink || held.second.Get() == sink);
        });
        return S_OK;
    }
    HRESULT UnsubscribeAll() override {
        std::lock_guard lock(m_lock);
        m_sinks.clear();
        return S_OK;
    }
    // The sinks of the event now, each with a reference of its own.
    std::vector<CVorPtr<IVorGlobalEventSink>> SinksOf(const GUID& eventId) {
        std::lock_guard lock(m_lock);
        std::vector<CVorPtr<IVorGlobalEventSink>> sinks;
        for (const auto& [id, sink] : m_sinks) {
            if (id == eventId) {
                sinks.push_back(sink);
            }
        }
        return sinks;
    }
    void Raise(const GUID& eventId, uint32_t number, IVorDataObject* data) {
        for (const auto& sink : SinksOf(eventId)) {
            sink->OnEvent(eventId, number, data);
        }
    }

    // What a subscription gets instead of success (no broker, say).
    HRESULT refusal = S_OK;

private:
    std::mutex m_lock;
    std::vector<std::pair<GUID, CVorPtr<IVorGlobalEventSink>>> m_sinks;
};

// An event's data naming the account as a text object under key 0; none
// without an account.
CVorPtr<IVorDataObject> AccountEventData(const char16_t* account) {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    if (account) {
        CVorPtr<IVorString> text;
        text.Attach(vxLib::CreateStringFromWide(account));
        data->SetObject(0, text.Get());
    }
    return data;
}

// The testbed on loopback, its publications delivered through the hub, or
// through its own push feed when there is no hub; the address of its HTTP
// side and the feed's port come back.
void StartDataStore(testbed::Testbed& server, PushHub* push, const std::filesystem::path& folder,
                    std::u16string* url, uint16_t* pushPort = nullptr) {
    testbed::Options options;
    options.stateDir = (folder / "server").string();
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    if (push) {
        server.dataStore.SetPublisher(
            [push](uint32_t, const std::string& name, const std::string& payload) {
                push->Deliver(name, payload);
            });
    }
    const std::string text = server.EndpointText();
    const auto value = [&text](const std::string& key) {
        const size_t at = text.find(key + "=");
        return at == std::string::npos
                   ? std::string()
                   : text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
    };
    const std::string found = value("http_url");
    ASSERT_FALSE(found.empty());
    *url = std::u16string(found.begin(), found.end());
    if (pushPort) {
        *pushPort = uint16_t(std::stoi(value("push_port")));
    }
}

nb::Property Text(const std::string& name, const std::string& value) {
    nb::Property p;
    p.set_name(name);
    p.set_type(nb::Property::TID_STRING);
    p.set_data_string(value);
    return p;
}

nb::Property Number(const std::string& name, uint32_t value) {
    nb::Property p;
    p.set_name(name);
    p.set_type(nb::Property::TID_UINT32);
    p.set_data_uint32(value);
    return p;
}

class SyncTest : public NodeStoreTest {
protected:
    void SetUp() override {
        NodeStoreTest::SetUp();
        StartDataStore(m_server, &m_push, m_folder, &m_url);
        SyncSettings settings;
        settings.delaySyncInterval = 0;
        m_agent.SetGlobalEvents(&m_events);
        ASSERT_EQ(m_agent.Initialize(m_db, &m_accounts, &m_push, m_url, u"client-a", settings),
                  S_OK);
    }
    // Without the hub and the agent: the test sets up its own.
    void SetUpServiceOnly(uint16_t* pushPort) {
        NodeStoreTest::SetUp();
        StartDataStore(m_server, nullptr, m_folder, &m_url, pushPort);
    }
    void TearDown() override {
        m_agent.Stop();
        m_server.dataStore.SetPublisher(nullptr);
        m_server.Stop();
        NodeStoreTest::TearDown();
    }
    void SyncNow(std::u16string_view account) {
        ASSERT_EQ(m_agent.RequestSync(account, 1, nullptr, 1, 0, 0), S_OK);
        m_agent.WaitUntilIdle();
    }
    // A local edit that schedules no push (the agent's own manager).
    void PutQuiet(std::u16string_view path, std::u16string_view value) {
        std::shared_ptr<CNode> node;
        ASSERT_EQ(m_agent.Manager()->GetNode(path, &node), S_OK);
        ASSERT_EQ(node->SetStringValue(u"v", std::u16string(value).c_str()), S_OK);
        ASSERT_EQ(m_agent.Manager()->SaveNode(node), S_OK);
    }
    std::u16string String(std::u16string_view path, const std::u16string& name) {
        std::shared_ptr<CNode> node;
        if (FAILED(m_mgr->OpenNode(path, &node))) {
            return u"<none>";
        }
        std::u16string value;
        return SUCCEEDED(node->GetStringValue(name, &value)) ? value : u"<no value>";
    }
    // The manager's channel over this test's store, as the service serves it.
    void StartManagerServer(CVorPtr<CNodeBankMgrServer>& server) {
        SetProcessDatabaseSet(m_db);
        CNodeBankMgrServer* made = nullptr;
        ASSERT_EQ(CreateModuleObject(&made), VOR_S_OK);
        server.Attach(made);
        ASSERT_EQ(server->Start(), S_OK);
    }
    void Fault(const std::string& method, const std::string& prefix, int status,
               uint32_t count = 1) {
        testbed::Fault fault;
        fault.method = method;
        fault.pathPrefix = prefix;
        fault.status = status;
        fault.count = count;
        m_server.faults.Add(fault);
    }

    testbed::Testbed m_server;
    FakeAccounts m_accounts;
    PushHub m_push;
    LocalEvents m_events;
    CSyncMgr m_agent;
    std::u16string m_url;
};

TEST_F(SyncTest, FullPullBuildsTheMachineAndUserTrees) {
    m_server.dataStore.Put(kMachineId, "/1/Agent/Tasks/T1", {Text("ClassID", "x"), Number("n", 3)});
    m_server.dataStore.Put(kAnnId, "/1/Settings", {Text("Theme", "dark")});

    SyncNow(u"");
    SyncNow(u"ann");

    EXPECT_EQ(String(u"/SPS/Machine/1/Agent/Tasks/T1", u"ClassID"), u"x");
    EXPECT_EQ(String(u"/SPS/AllUsers/ann/1/Settings", u"Theme"), u"dark");
    uint64_t revision = 0;
    ASSERT_EQ(m_mgr->GetServerChangeRevision(u"", &revision), S_OK);
    EXPECT_EQ(revision, m_server.dataStore.Snapshot(kMachineId).head);
    // Pulled nodes are in step with the service.
    uint64_t nodeRevision = 0;
    int32_t localMod = 1;
    Details(u"/SPS/Machine/1/Agent/Tasks/T1", &nodeRevision, &localMod);
    EXPECT_EQ(localMod, 0);
    EXPECT_NE(nodeRevision, 0u);
}

TEST_F(SyncTest, LocalChangeReachesTheServiceAndIsMarkedSynced) {
    SyncNow(u"");
    Put(u"/SPS/Machine/1/Local/X", u"mine");
    m_agent.WaitUntilIdle();

    auto bank = m_server.dataStore.Snapshot(kMachineId);
    ASSERT_TRUE(bank.bags.count("/1/Local/X"));
    EXPECT_EQ(bank.bags["/1/Local/X"].properties["v"].data_string(), "mine");
    EXPECT_TRUE(bank.bags["/1/Local"].children.count("X"));
    uint64_t revision = 0;
    int32_t localMod = 1;
    Details(u"/SPS/Machine/1/Local/X", &revision, &localMod);
    EXPECT_EQ(localMod, 0);
    EXPECT_EQ(revision, bank.bags["/1/Local/X"].modified);

    // A pull afterwards finds its own change current and keeps the value.
    SyncNow(u"");
    EXPECT_EQ(String(u"/SPS/Machine/1/Local/X", u"v"), u"mine");

    // A local deletion reaches the service and the ghost is purged.
    ASSERT_EQ(m_mgr->DeleteNode(u"/SPS/Machine/1/Local/X"), S_OK);
    m_agent.WaitUntilIdle();
    EXPECT_FALSE(m_server.dataStore.Snapshot(kMachineId).bags.count("/1/Local/X"));
    EXPECT_EQ(
        m_mgr->GetNodeDetails(u"/SPS/Machine/1/Local/X", &revision, &localMod, nullptr, -1, true),
        S_OK);
    EXPECT_EQ(localMod, 0) << "no ghost is left";
}

// The account transport event makes the account it names build a new
// transport at its next request; any other event, or one naming another
// account or none, leaves the cached transport in use.
TEST_F(SyncTest, TheAccountTransportEventDropsThatAccountsTransport) {
    const GUID otherEvent = MakeGuid("{2FD6558F-7813-4D35-AB4F-A6FBFB997A05}");
    struct Case {
        const char* name;
        GUID eventId;
        uint32_t number;
        const char16_t* account;
        bool rebuilt;
    };
    const Case cases[] = {
        {"the event for the account", kAccountTransportEvent, 2, u"ann", true},
        {"another event", otherEvent, 2, u"ann", false},
        {"another number", kAccountTransportEvent, 1, u"ann", false},
        {"another account", kAccountTransportEvent, 2, u"bob", false},
        {"no account", kAccountTransportEvent, 2, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<IVorTransport> before;
        std::shared_ptr<IVorTransport> again;
        ASSERT_EQ(m_agent.GetUserTransport(&before, u"ann"), S_OK);
        ASSERT_EQ(m_agent.GetUserTransport(&again, u"ann"), S_OK);
        ASSERT_EQ(again, before) << "the transport is cached";
        m_events.Raise(c.eventId, c.number, AccountEventData(c.account).Get());
        std::shared_ptr<IVorTransport> after;
        ASSERT_EQ(m_agent.GetUserTransport(&after, u"ann"), S_OK);
        ASSERT_TRUE(after);
        // before still holds the old transport, so a new one has its own address.
        EXPECT_EQ(after != before, c.rebuilt);
    }
    // The new transport serves the account's sync.
    m_server.dataStore.Put(kAnnId, "/1/AfterEvent", {Text("x", "y")});
    SyncNow(u"ann");
    EXPECT_TRUE(Exists(u"/SPS/AllUsers/ann/1/AfterEvent"));
}

// Stop leaves the events, and a delivery the event module had already taken
// when Stop came reaches nothing.
TEST_F(SyncTest, AfterStopTheAccountTransportEventReachesNothing) {
    std::shared_ptr<IVorTransport> before;
    ASSERT_EQ(m_agent.GetUserTransport(&before, u"ann"), S_OK);
    const auto late = m_events.SinksOf(kAccountTransportEvent);
    ASSERT_EQ(late.size(), 1u);
    m_agent.Stop();
    EXPECT_TRUE(m_events.SinksOf(kAccountTransportEvent).empty());
    late[0]->OnEvent(kAccountTransportEvent, 2, AccountEventData(u"ann").Get());
    std::shared_ptr<IVorTransport> after;
    ASSERT_EQ(m_agent.GetUserTransport(&after, u"ann"), S_OK);
    EXPECT_EQ(after, before);
}

// Events that cannot be followed leave the agent syncing: a transport whose
// account is no longer usable is still dropped at its next request.
TEST_F(SyncTest, RefusedGlobalEventsLeaveTheAgentSyncing) {
    m_agent.Stop();
    m_events.refusal = VORIPC_E_NOCHANNEL;
    SyncSettings settings;
    settings.delaySyncInterval = 0;
    ASSERT_EQ(m_agent.Initialize(m_db, &m_accounts, &m_push, m_url, u"client-a", settings), S_OK);
    EXPECT_TRUE(m_events.SinksOf(kAccountTransportEvent).empty());
    m_server.dataStore.Put(kAnnId, "/1/Unfollowed", {Text("x", "y")});
    SyncNow(u"ann");
    EXPECT_TRUE(Exists(u"/SPS/AllUsers/ann/1/Unfollowed"));
}

TEST_F(SyncTest, UserChangesGoToTheUsersNodeBank) {
    SyncNow(u"ann");
    Put(u"/SPS/AllUsers/ann/1/Prefs", u"p");
    m_agent.WaitUntilIdle();
    auto bank = m_server.dataStore.Snapshot(kAnnId);
    ASSERT_TRUE(bank.bags.count("/1/Prefs"));
    EXPECT_FALSE(m_server.dataStore.Snapshot(kMachineId).bags.count("/1/Prefs"));
}

// A user's bank is pulled into that user's hive whoever the user of the
// pulling process's session is: the service's own session has none.
TEST_F(SyncTest, AUsersBankIsPulledWhoeverTheSessionBelongsTo) {
    for (const char16_t* sessionUser : {u"", u"bob"}) {
        const std::u16string user(sessionUser);
        SCOPED_TRACE(user.empty() ? "no user" : "bob");
        m_keys.SetUserOfSession(0, user);
        const std::string theme = user.empty() ? "dark" : "light";
        m_server.dataStore.Put(kAnnId, "/1/Settings", {Text("Theme", theme)});
        SyncNow(u"ann");
        EXPECT_EQ(String(u"/SPS/AllUsers/ann/1/Settings", u"Theme"),
                  std::u16string(theme.begin(), theme.end()));
        uint64_t revision = 0;
        ASSERT_EQ(m_mgr->GetServerChangeRevision(u"ann", &revision), S_OK);
        EXPECT_EQ(revision, m_server.dataStore.Snapshot(kAnnId).head);
    }
}

TEST_F(SyncTest, ServerDeletionRemovesChildrenButKeepsLocalEdits) {
    m_server.dataStore.Put(kMachineId, "/1/A/B/C", {Text("v", "c")});
    m_server.dataStore.Put(kMachineId, "/1/A", {Text("v", "a")});
    m_server.dataStore.Put(kMachineId, "/1/A/X", {Text("v", "x")});
    m_server.dataStore.Put(kMachineId, "/1/D/E", {Text("v", "e")});
    SyncNow(u"");
    ASSERT_EQ(String(u"/SPS/Machine/1/D/E", u"v"), u"e");

    // A local edit deep below /1/A that has not been pushed yet.
    PutQuiet(u"/SPS/Machine/1/A/B/C", u"edited");
    m_server.dataStore.Delete(kMachineId, "/1/D");
    m_server.dataStore.Delete(kMachineId, "/1/A");
    m_agent.WaitUntilIdle();

    EXPECT_FALSE(Exists(u"/SPS/Machine/1/D/E"));
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/D"));
    EXPECT_EQ(String(u"/SPS/Machine/1/A/B/C", u"v"), u"edited") << "a local edit below survives";
    // ... and is pushed back to the service.
    auto bank = m_server.dataStore.Snapshot(kMachineId);
    ASSERT_TRUE(bank.bags.count("/1/A/B/C"));
    EXPECT_EQ(bank.bags["/1/A/B/C"].properties["v"].data_string(), "edited");
    EXPECT_FALSE(bank.bags.count("/1/D"));
    // The nodes above the edit go back whole; the rest of the subtree goes.
    EXPECT_EQ(bank.bags["/1/A"].properties["v"].data_string(), "a");
    EXPECT_FALSE(bank.bags.count("/1/A/X"));
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/A/X")) << "an unedited node the service dropped goes";
}

// Another client deletes a subtree, and this store, not told yet, pushes an
// edit of its root, which the service takes as a new node. The pull then
// brings the root at the revision of that push: its values are known here,
// but the children the service lost with the deletion must go here too.
TEST_F(SyncTest, APullRemovesChildrenOfANodeItsOwnPushMadeAgain) {
    m_server.dataStore.Put(kMachineId, "/1/A/D", {Text("v", "d")});
    m_server.dataStore.Put(kMachineId, "/1/A/D/E", {Text("v", "e")});
    SyncNow(u"");
    ASSERT_EQ(String(u"/SPS/Machine/1/A/D/E", u"v"), u"e");

    // Unheard: no pull runs before the push.
    m_server.dataStore.SetPublisher(nullptr);
    m_server.dataStore.Delete(kMachineId, "/1/A");
    Put(u"/SPS/Machine/1/A", u"mine");
    m_agent.WaitUntilIdle();
    auto bank = m_server.dataStore.Snapshot(kMachineId);
    ASSERT_TRUE(bank.bags.count("/1/A"));
    ASSERT_FALSE(bank.bags.count("/1/A/D"));

    m_server.dataStore.SetPublisher(
        [this](uint32_t, const std::string& name, const std::string& payload) {
            m_push.Deliver(name, payload);
        });
    SyncNow(u"");
    EXPECT_EQ(String(u"/SPS/Machine/1/A", u"v"), u"mine");
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/A/D")) << "the store agrees with the service";
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/A/D/E"));
}

// The push leaves the account's change revision to the pull: a change
// another client made just before this store's push is still pulled.
TEST_F(SyncTest, AChangeMadeElsewhereBeforeAPushIsStillPulled) {
    SyncNow(u"");
    uint64_t before = 0;
    ASSERT_EQ(m_mgr->GetServerChangeRevision(u"", &before), S_OK);

    // Unheard: no pull runs before the push.
    m_server.dataStore.SetPublisher(nullptr);
    // Elsewhere in the tree, so that the push meets no stale parent (which
    // would start a pull of its own).
    m_server.dataStore.Put(kMachineId, "/2/Theirs", {Text("v", "theirs")});
    Put(u"/SPS/Machine/1/Mine", u"mine");
    m_agent.WaitUntilIdle();
    ASSERT_TRUE(m_server.dataStore.Snapshot(kMachineId).bags.count("/1/Mine"));
    uint64_t after = 0;
    ASSERT_EQ(m_mgr->GetServerChangeRevision(u"", &after), S_OK);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(Exists(u"/SPS/Machine/2/Theirs"));

    SyncNow(u"");
    EXPECT_EQ(String(u"/SPS/Machine/2/Theirs", u"v"), u"theirs");
    EXPECT_EQ(String(u"/SPS/Machine/1/Mine", u"v"), u"mine");
}

// A copy of a node read before a pull removed it: saving the copy's edit
// writes the node again, and it reaches the service, instead of vanishing.
TEST_F(SyncTest, AnEditOfANodeAPullRemovedMeanwhileIsKept) {
    m_server.dataStore.Put(kMachineId, "/1/Doc", {Text("v", "old"), Number("n", 1)});
    SyncNow(u"");
    std::shared_ptr<CNode> copy;
    ASSERT_EQ(m_mgr->OpenNode(u"/SPS/Machine/1/Doc", &copy), S_OK);

    m_server.dataStore.Delete(kMachineId, "/1/Doc");
    m_agent.WaitUntilIdle();
    ASSERT_FALSE(Exists(u"/SPS/Machine/1/Doc"));

    ASSERT_EQ(copy->SetStringValue(u"v", u"edited"), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(copy), S_OK);
    m_agent.WaitUntilIdle();
    EXPECT_EQ(String(u"/SPS/Machine/1/Doc", u"v"), u"edited");
    auto bank = m_server.dataStore.Snapshot(kMachineId);
    ASSERT_TRUE(bank.bags.count("/1/Doc"));
    EXPECT_EQ(bank.bags["/1/Doc"].properties["v"].data_string(), "edited");
    EXPECT_EQ(bank.bags["/1/Doc"].properties["n"].data_uint32(), 1u) << "the node goes whole";
}

// A deletion not yet pushed when the service changes the node (or one below
// it): the pull must not bring the node back beside the deletion, which the
// push then removes from the service, leaving the node here alone.
TEST_F(SyncTest, AServerChangeMeetsALocalDeletionNotYetPushed) {
    const std::pair<const char*, std::string> cases[] = {
        {"the node itself", "/1/A"},
        {"a node below it", "/1/A/B"},
    };
    for (const auto& [name, changed] : cases) {
        SCOPED_TRACE(name);
        m_server.dataStore.Put(kMachineId, "/1/A", {Text("v", "a")});
        SyncNow(u"");
        ASSERT_EQ(String(u"/SPS/Machine/1/A", u"v"), u"a");

        // Deleted through the agent's manager: no push is scheduled, so the
        // pull the service's change starts comes first.
        ASSERT_EQ(m_agent.Manager()->DeleteNode(u"/SPS/Machine/1/A"), S_OK);
        m_server.dataStore.Put(kMachineId, changed, {Text("v", "server")});
        m_agent.WaitUntilIdle();

        EXPECT_FALSE(m_server.dataStore.Snapshot(kMachineId).bags.count("/1/A"));
        EXPECT_FALSE(Exists(u"/SPS/Machine/1/A")) << "the store agrees with the service";
        EXPECT_FALSE(Exists(u"/SPS/Machine/1/A/B"));
    }
}

// A node deleted while its first push is on its way: the service takes the
// node before the reply arrives, so the deletion must be pushed too rather
// than dropped as that of a node the service never had.
TEST_F(SyncTest, ADeletionWhileThePushIsInFlightIsPushed) {
    m_server.dataStore.Put(kMachineId, "/1/Seed", {Text("v", "s")});
    SyncNow(u"");
    // The service publishes the push's change before it answers: the
    // deletion lands between the service taking the node and the reply.
    bool deleted = false;
    m_server.dataStore.SetPublisher(
        [this, &deleted](uint32_t, const std::string& name, const std::string& payload) {
            if (!deleted) {
                deleted = true;
                EXPECT_EQ(m_mgr->DeleteNode(u"/SPS/Machine/1/Local"), S_OK);
            }
            m_push.Deliver(name, payload);
        });
    Put(u"/SPS/Machine/1/Local/X", u"mine");
    m_agent.WaitUntilIdle();

    ASSERT_TRUE(deleted);
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/Local"));
    EXPECT_FALSE(m_server.dataStore.Snapshot(kMachineId).bags.count("/1/Local"))
        << "the deletion reached the service";
}

// A synced node deleted, made again below and deleted again before any push:
// the first deletion is still the service's to hear about.
TEST_F(SyncTest, ADeletionSurvivesTheNodeBeingMadeAndDeletedAgain) {
    m_server.dataStore.Put(kMachineId, "/1/A/B", {Text("v", "b")});
    SyncNow(u"");
    ASSERT_EQ(String(u"/SPS/Machine/1/A/B", u"v"), u"b");

    // Through the agent's manager, so no push runs in between.
    CNodeBankMgr& quiet = *m_agent.Manager();
    ASSERT_EQ(quiet.DeleteNode(u"/SPS/Machine/1/A"), S_OK);
    PutQuiet(u"/SPS/Machine/1/A/C", u"c");
    ASSERT_EQ(quiet.DeleteNode(u"/SPS/Machine/1/A"), S_OK);
    SyncNow(u"");

    EXPECT_FALSE(Exists(u"/SPS/Machine/1/A"));
    EXPECT_FALSE(m_server.dataStore.Snapshot(kMachineId).bags.count("/1/A"))
        << "the deletion reached the service";
}

TEST_F(SyncTest, StatusesOfThePull) {
    struct Case {
        const char* name;
        std::u16string account;
        std::string prefix;
        int status;
        bool forgotten;
    };
    const Case cases[] = {
        {"machine 403 forgets the registration", u"", "/nodebanks/7001", 403, true},
        {"machine 410 forgets the registration", u"", "/nodebanks/7001", 410, true},
        {"user 403 keeps it", u"ann", "/nodebanks/8001", 403, false},
        {"user 410 keeps it", u"ann", "/nodebanks/8001", 410, false},
    };
    m_server.dataStore.Put(kMachineId, "/1/Kept", {Text("v", "k")});
    SyncNow(u"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_accounts.machineId = kMachineId;
        m_accounts.forgotten = 0;
        Fault("GET", c.prefix, c.status);
        SyncNow(c.account);
        EXPECT_EQ(m_accounts.forgotten != 0, c.forgotten);
        EXPECT_EQ(String(u"/SPS/Machine/1/Kept", u"v"), u"k") << "the machine's data stays";
        m_server.faults.Clear();
    }
}

TEST_F(SyncTest, FailuresAreRetriedAndA401DropsTheAccountsEntries) {
    // Two failures, then the pull goes through on a later attempt.
    m_server.dataStore.Put(kAnnId, "/1/Settings", {Text("Theme", "dark")});
    Fault("GET", "/nodebanks/8001", 500, 2);
    SyncNow(u"ann");
    EXPECT_EQ(String(u"/SPS/AllUsers/ann/1/Settings", u"Theme"), u"dark");
    EXPECT_TRUE(m_server.faults.List().empty()) << "both failures were met and retried";

    // A 401 is not retried: of a long run of them only the pulls asked for
    // (the request, and the one the service's notification started) meet one.
    Fault("GET", "/nodebanks/8001", 401, 1000);
    m_server.dataStore.Put(kAnnId, "/1/Other", {Text("x", "y")});
    SyncNow(u"ann");
    EXPECT_FALSE(Exists(u"/SPS/AllUsers/ann/1/Other"));
    ASSERT_EQ(m_server.faults.List().size(), 1u);
    EXPECT_GE(m_server.faults.List()[0].count, 998u);
    m_server.faults.Clear();

    // Rate limits and unreachable services are failures too: the retry
    // succeeds once the fault is gone.
    Fault("GET", "/nodebanks/8001", 503, 1);
    SyncNow(u"ann");
    EXPECT_TRUE(Exists(u"/SPS/AllUsers/ann/1/Other"));
}

// The service's rate limit (429) holds the worker for the configured wait
// (none here), then the pull is retried and goes through.
TEST_F(SyncTest, ARateLimitOfTheServiceIsRetriedAfterItsWait) {
    m_agent.Stop();
    SyncSettings settings;
    settings.delaySyncInterval = 0;
    settings.rateLimitWait = 0;
    ASSERT_EQ(m_agent.Initialize(m_db, &m_accounts, &m_push, m_url, u"client-a", settings), S_OK);
    m_server.dataStore.Put(kAnnId, "/1/Limited", {Text("x", "y")});
    Fault("GET", "/nodebanks/8001", 429, 1);
    SyncNow(u"ann");
    EXPECT_TRUE(Exists(u"/SPS/AllUsers/ann/1/Limited"));
    EXPECT_TRUE(m_server.faults.List().empty()) << "the limit was met, then retried";
}

// The process clock at each request the agent makes: it asks for the
// account's token right before it sends.
class ClockedAccounts : public FakeAccounts {
public:
    HRESULT GetToken(std::u16string_view account, std::u16string* token) override {
        {
            std::lock_guard lock(m_lock);
            requestsAtMs.push_back(vxplat::ClockNowMs());
        }
        return FakeAccounts::GetToken(account, token);
    }
    size_t Requests() {
        std::lock_guard lock(m_lock);
        return requestsAtMs.size();
    }
    // The time between request i and the one before it (the given start for
    // the first).
    uint64_t GapBeforeMs(size_t i, uint64_t startMs) {
        std::lock_guard lock(m_lock);
        return requestsAtMs[i] - (i == 0 ? startMs : requestsAtMs[i - 1]);
    }

private:
    std::vector<uint64_t> requestsAtMs;
};

// Server errors on the test clock: the retries wait the delay, doubled after
// each failure and held at the maximum; once the service answers again the
// pull goes through and the delay is the configured one again. A rate limit
// holds the retry for its own wait first.
TEST_F(SyncTest, BackOffFromTheServiceFollowsItsScheduleOnTheTestClock) {
    // The account's database is loaded first: loading it asks for a pull of
    // its own.
    SyncNow(u"ann");
    m_agent.Stop();
    // Written while no agent listens: its notification would start a pull.
    m_server.dataStore.Put(kAnnId, "/1/Later", {Text("x", "y")});
    vxplat::CTestClock clock;
    ClockedAccounts accounts;
    SyncSettings settings;
    settings.delaySyncInterval = 1000;
    settings.delayCutOffSyncInterval = 60000;
    settings.maxSyncFailSleepInterval = 6000;
    settings.rateLimitWait = 30000;
    ASSERT_EQ(m_agent.Initialize(m_db, &accounts, &m_push, m_url, u"client-a", settings), S_OK);
    for (int status : {500, 503, 502, 500, 503}) {
        Fault("GET", "/nodebanks/8001", status);
    }
    const uint64_t startMs = clock.NowMs();
    const uint64_t executed = m_agent.ExecutedCount();
    ASSERT_EQ(m_agent.RequestSync(u"ann", 0, nullptr, 0, 0, 0), S_OK);
    // The clock moves whenever anything waits on it, until the request is
    // made: a request comes no sooner than its wait after the one before.
    const uint32_t waits[] = {1000, 2000, 4000, 6000, 6000, 6000};
    for (size_t i = 0; i < std::size(waits); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(faults::Eventually([&] {
            return m_agent.ExecutedCount() == executed + i && m_agent.CurrentDelay() == waits[i];
        }));
        ASSERT_TRUE(faults::AdvanceUntil(
            clock, [&] { return accounts.Requests() == i + 1; }, 1));
        EXPECT_GE(accounts.GapBeforeMs(i, startMs), waits[i]) << "not before its time";
    }
    ASSERT_TRUE(faults::Eventually([&] { return m_agent.ExecutedCount() >= executed + 6; }));
    EXPECT_TRUE(Exists(u"/SPS/AllUsers/ann/1/Later"));
    EXPECT_TRUE(m_server.faults.List().empty());
    EXPECT_EQ(m_agent.CurrentDelay(), 1000u) << "a success ends the back-off";

    // The push that the pull queued runs at once and finds nothing to send.
    m_agent.WaitUntilIdle();
    const uint64_t idle = m_agent.ExecutedCount();
    // A rate limit holds the worker for its wait; then the retry waits the
    // doubled delay.
    Fault("GET", "/nodebanks/8001", 429);
    ASSERT_EQ(m_agent.RequestSync(u"ann", 0, nullptr, 1, 0, 0), S_OK);
    ASSERT_TRUE(faults::Eventually([&] { return m_agent.ExecutedCount() == idle + 1; }));
    ASSERT_EQ(accounts.Requests(), 7u);
    ASSERT_TRUE(faults::AdvanceUntil(
        clock, [&] { return m_agent.CurrentDelay() == 2000u; }, 1));
    EXPECT_EQ(accounts.Requests(), 7u);
    ASSERT_TRUE(faults::AdvanceUntil(
        clock, [&] { return accounts.Requests() == 8u; }, 1));
    EXPECT_GE(accounts.GapBeforeMs(7, startMs), 30000u + 2000u)
        << "not before the limit's wait and the doubled delay are over";
    m_agent.Stop();
}

// The push's refusals: a 410 of the machine's own node bank ends its
// registration, of an account's it does not; a 403 ends nothing. The local
// change is kept either way, and goes out on the retry while there is a
// registration to send it under.
TEST_F(SyncTest, StatusesOfThePush) {
    struct Case {
        const char* name;
        std::u16string path;
        std::string bagPath;
        uint64_t bank;
        int status;
        bool forgotten;
    };
    const Case cases[] = {
        {"machine 410 forgets the registration", u"/SPS/Machine/1/M410", "/1/M410", kMachineId, 410,
         true},
        {"machine 403 keeps it", u"/SPS/Machine/1/M403", "/1/M403", kMachineId, 403, false},
        {"user 410 keeps it", u"/SPS/AllUsers/ann/1/U410", "/1/U410", kAnnId, 410, false},
        {"user 403 keeps it", u"/SPS/AllUsers/ann/1/U403", "/1/U403", kAnnId, 403, false},
    };
    SyncNow(u"");
    SyncNow(u"ann");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_accounts.machineId = kMachineId;
        m_accounts.forgotten = 0;
        Fault("POST", "/nodebanks/" + std::to_string(c.bank) + "/putNodes", c.status);
        Put(c.path, u"local");
        m_agent.WaitUntilIdle();
        EXPECT_EQ(m_accounts.forgotten != 0, c.forgotten);
        EXPECT_TRUE(m_server.faults.List().empty()) << "the push was refused";
        EXPECT_EQ(String(c.path, u"v"), u"local");
        uint64_t revision = 0;
        int32_t localMod = 0;
        Details(c.path, &revision, &localMod);
        EXPECT_EQ(localMod != 0, c.forgotten) << "waits for a registration to go out";
        EXPECT_EQ(m_server.dataStore.Snapshot(c.bank).bags.count(c.bagPath), c.forgotten ? 0u : 1u);
        m_server.faults.Clear();
    }
}

// Decides every conflict it sees.
class ConflictSink : public INodeBankSinkLink {
public:
    explicit ConflictSink(int32_t verdict) : m_verdict(verdict) {}
    HRESULT OnChange(CChangeInfo* change) override {
        if (change->GetNotifyType() == ValueSyncConflict && change->GetTiming() == TimingBefore) {
            seen.fetch_add(1);
            change->SetResult(m_verdict);
        }
        return S_OK;
    }
    std::atomic<int> seen{0};

private:
    int32_t m_verdict;
};

// A local edit of a node the service changed meanwhile: a watcher that
// cancels the conflict keeps the local edit, which then goes out; one that
// lets it pass, or none at all, keeps the service's version, and the local
// edit it replaced is reported.
TEST_F(SyncTest, AConflictKeepsTheServersVersionUnlessAWatcherKeepsTheLocalEdit) {
    struct Case {
        const char* name;
        std::optional<int32_t> verdict;
        const char16_t* kept;
        bool reported;
    };
    const Case cases[] = {
        {"no watcher", std::nullopt, u"server-2", true},
        {"watcher lets it pass", ResultContinue, u"server-2", false},
        {"watcher cancels", ResultCancel, u"local", false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = u"/SPS/Machine/1/C" + std::u16string(1, char16_t(u'0' + round));
        const std::string serverPath = "/1/C" + std::to_string(round++);
        std::shared_ptr<ConflictSink> sink;
        uint64_t cookie = 0;
        if (c.verdict) {
            sink = std::make_shared<ConflictSink>(*c.verdict);
            ASSERT_EQ(m_mgr->AdviseSink(u"*", FilterWildcard, TimingAny, 0xFFFFFFFFu, sink, &cookie),
                      S_OK);
        }
        std::vector<std::u16string> reports;
        std::mutex reportLock;
        SetErrorEventSink([&](uint32_t eventId, uint32_t, const std::vector<std::u16string>&,
                              const std::vector<std::u16string>& values) {
            std::lock_guard lock(reportLock);
            if (eventId == 9202 && values.size() == 2) {
                reports.push_back(values[1]);
            }
            return S_OK;
        });
        m_server.dataStore.Put(kMachineId, serverPath, {Text("v", "server-1")});
        SyncNow(u"");
        PutQuiet(path, u"local");
        m_server.dataStore.Put(kMachineId, serverPath, {Text("v", "server-2")});
        m_agent.WaitUntilIdle();
        SetErrorEventSink(nullptr);
        if (sink) {
            EXPECT_GT(sink->seen.load(), 0);
            EXPECT_EQ(m_mgr->UnadviseSink(cookie), S_OK);
        }
        EXPECT_EQ(String(path, u"v"), c.kept);
        auto bank = m_server.dataStore.Snapshot(kMachineId);
        EXPECT_EQ(bank.bags[serverPath].properties["v"].data_string(), Narrow(c.kept));
        uint64_t revision = 0;
        int32_t localMod = 1;
        Details(path, &revision, &localMod);
        EXPECT_EQ(localMod, 0) << "in step with the service either way";
        EXPECT_EQ(std::count(reports.begin(), reports.end(), path), c.reported ? 1 : 0)
            << (reports.empty() ? "" : Narrow(reports[0]));
    }
}

// A watcher keeps a local edit over the service's newer version: the node's
// values stay local, but the children the service removed meanwhile go.
TEST_F(SyncTest, AKeptLocalEditStillLosesTheChildrenTheServiceRemoved) {
    m_server.dataStore.Put(kMachineId, "/1/W/K", {Text("v", "k")});
    SyncNow(u"");
    ASSERT_EQ(String(u"/SPS/Machine/1/W/K", u"v"), u"k");
    auto sink = std::make_shared<ConflictSink>(ResultCancel);
    uint64_t cookie = 0;
    ASSERT_EQ(m_mgr->AdviseSink(u"*", FilterWildcard, TimingAny, 0xFFFFFFFFu, sink, &cookie), S_OK);

    // Unheard until the pull below, so that one bag brings both changes.
    m_server.dataStore.SetPublisher(nullptr);
    m_server.dataStore.Delete(kMachineId, "/1/W/K");
    m_server.dataStore.Put(kMachineId, "/1/W", {Text("v", "server")});
    PutQuiet(u"/SPS/Machine/1/W", u"local");
    SyncNow(u"");
    EXPECT_GT(sink->seen.load(), 0);
    EXPECT_EQ(m_mgr->UnadviseSink(cookie), S_OK);

    EXPECT_EQ(String(u"/SPS/Machine/1/W", u"v"), u"local");
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/W/K")) << "the store agrees with the service";
    auto bank = m_server.dataStore.Snapshot(kMachineId);
    EXPECT_EQ(bank.bags["/1/W"].properties["v"].data_string(), "local");
    EXPECT_FALSE(bank.bags.count("/1/W/K"));
}

// A synced node deleted and made again before the push: its deletion and its
// new version go out together, each answered by its own result, and neither
// goes out again.
TEST_F(SyncTest, ANodeDeletedAndMadeAgainIsPushedOnce) {
    m_server.dataStore.Put(kMachineId, "/1/R/child", {Text("v", "old")});
    SyncNow(u"");
    ASSERT_EQ(m_agent.Manager()->DeleteNode(u"/SPS/Machine/1/R"), S_OK);
    PutQuiet(u"/SPS/Machine/1/R", u"new");
    SyncNow(u"");
    auto bank = m_server.dataStore.Snapshot(kMachineId);
    EXPECT_EQ(bank.bags["/1/R"].properties["v"].data_string(), "new");
    EXPECT_FALSE(bank.bags.count("/1/R/child"));
    SyncNow(u"");
    EXPECT_EQ(m_server.dataStore.Snapshot(kMachineId).head, bank.head) << "nothing went out again";
    EXPECT_EQ(String(u"/SPS/Machine/1/R", u"v"), u"new");
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/R/child"));
}

// A deletion the service refuses as stale goes out again later; a node made
// below its path meanwhile, which the service took, goes out again after it
// instead of being lost at the service while kept here as synced.
TEST_F(SyncTest, NodesMadeBelowADeletionSurviveItsRetry) {
    m_server.dataStore.Put(kMachineId, "/1/P/old", {Text("v", "old")});
    SyncNow(u"");
    m_agent.SetSuspended(true);
    // Another client adds below /1/P, which this client has not pulled.
    m_server.dataStore.Put(kMachineId, "/1/P/theirs", {Text("v", "theirs")});
    ASSERT_EQ(m_agent.Manager()->DeleteNode(u"/SPS/Machine/1/P"), S_OK);
    PutQuiet(u"/SPS/Machine/1/P/mine", u"mine");
    std::shared_ptr<ISyncEntry> push;
    ASSERT_EQ(CSyncEntryPutChanges::Create(&push, u"", 1, false), S_OK);
    ASSERT_EQ(push->Execute(&m_agent), S_FALSE);
    ASSERT_TRUE(m_server.dataStore.Snapshot(kMachineId).bags.count("/1/P/old"))
        << "the stale deletion was refused";
    m_agent.SetSuspended(false);
    SyncNow(u"");
    m_agent.WaitUntilIdle();
    auto bank = m_server.dataStore.Snapshot(kMachineId);
    EXPECT_FALSE(bank.bags.count("/1/P/old"));
    EXPECT_FALSE(bank.bags.count("/1/P/theirs")) << "the deletion wins like a local edit";
    EXPECT_EQ(bank.bags["/1/P/mine"].properties["v"].data_string(), "mine");
    EXPECT_EQ(String(u"/SPS/Machine/1/P/mine", u"v"), u"mine");
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/P/old"));
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/P/theirs"));
}

TEST_F(SyncTest, AStaleWriteIsRefusedPerPathAndOnlyAcceptedPathsAreMarked) {
    m_server.dataStore.Put(kMachineId, "/1/S", {Text("v", "server-1")});
    SyncNow(u"");
    // Another client writes /1/S; this client has not pulled it yet when it
    // pushes its own edits of /1/S and of a new /1/N.
    m_agent.SetSuspended(true);
    m_server.dataStore.Put(kMachineId, "/1/S", {Text("v", "server-2")});
    Put(u"/SPS/Machine/1/S", u"local");
    Put(u"/SPS/Machine/1/N", u"new");
    std::shared_ptr<ISyncEntry> push;
    ASSERT_EQ(CSyncEntryPutChanges::Create(&push, u"", 1, false), S_OK);
    ASSERT_EQ(push->Execute(&m_agent), S_FALSE);
    auto bank = m_server.dataStore.Snapshot(kMachineId);
    EXPECT_EQ(bank.bags["/1/S"].properties["v"].data_string(), "server-2");
    EXPECT_EQ(bank.bags["/1/N"].properties["v"].data_string(), "new");
    uint64_t revision = 0;
    int32_t localMod = 0;
    Details(u"/SPS/Machine/1/N", &revision, &localMod);
    EXPECT_EQ(localMod, 0);
    Details(u"/SPS/Machine/1/S", &revision, &localMod);
    EXPECT_GT(localMod, 0) << "the refused edit stays to be pushed";
    m_agent.SetSuspended(false);
    m_agent.WaitUntilIdle();
}

class AnswerSink : public INodeBankSecureSyncSinkLink {
public:
    HRESULT OnSecureSync(std::u16string_view account, uint32_t appId, uint32_t attempt,
                         const std::vector<uint8_t>& challenge,
                         std::vector<uint8_t>* answer) override {
        attempts.push_back(attempt);
        EXPECT_EQ(account, u"ann");
        const std::string text = appId == 5 ? "answer-to-" + std::string(challenge.begin(),
                                                                         challenge.end())
                                            : "wrong";
        answer->assign(text.begin(), text.end());
        return S_OK;
    }
    std::vector<uint32_t> attempts;
};

TEST_F(SyncTest, ChallengeRoundTripThroughASecureSyncSink) {
    auto sink = std::make_shared<AnswerSink>();
    uint64_t cookie = 0;
    ASSERT_EQ(m_mgr->AdviseSecureSyncSink(5, sink, &cookie), S_OK);
    m_server.dataStore.RequireChallenge(kAnnId, 5, "c1", "answer-to-c1");
    m_server.dataStore.Put(kAnnId, "/1/Secret", {Text("v", "s")});
    SyncNow(u"ann");
    // Each pull that met the challenge asked the sink once, as its first attempt.
    ASSERT_FALSE(sink->attempts.empty());
    for (uint32_t attempt : sink->attempts) EXPECT_EQ(attempt, 1u);
    EXPECT_EQ(String(u"/SPS/AllUsers/ann/1/Secret", u"v"), u"s");
    EXPECT_TRUE(m_server.dataStore.Snapshot(kAnnId).challenges.empty());
    uint64_t revision = 0;
    ASSERT_EQ(m_mgr->GetServerChangeRevision(u"ann", &revision), S_OK);
    EXPECT_EQ(revision, m_server.dataStore.Snapshot(kAnnId).head);
    EXPECT_EQ(m_mgr->UnadviseSecureSyncSink(5, cookie), S_OK);
}

// The session's user ("ann") keeps keys with the service: a forced write, a
// read that hands out a challenge and a session, a write that uses that
// session once, and a delete.
TEST_F(SyncTest, SecureDataRoundTrip) {
    std::string challenge, privateKey, salt, publicKey;
    EXPECT_EQ(m_mgr->GetSecureData(5, &challenge, &privateKey, &salt, &publicKey),
              HRESULT(0x800700CCu))
        << "nothing kept yet: 204";
    const std::string pub = "pub", priv = "priv", pepper = "salt";
    EXPECT_EQ(m_mgr->PutSecureData(5, true, nullptr, nullptr, &priv, &pepper), E_INVALIDARG);
    ASSERT_EQ(m_mgr->PutSecureData(5, true, nullptr, &pub, &priv, &pepper), S_OK);
    EXPECT_EQ(m_mgr->PutSecureData(5, false, nullptr, &pub, &priv, &pepper),
              HRESULT(0x80070003u))
        << "no session of a read";

    ASSERT_EQ(m_mgr->GetSecureData(5, &challenge, &privateKey, &salt, &publicKey), S_OK);
    EXPECT_EQ(challenge.size(), 16u);
    EXPECT_EQ(privateKey, priv);
    EXPECT_EQ(salt, pepper);
    EXPECT_EQ(publicKey, pub);
    const std::string answer = "a";
    const std::string newer = "priv2";
    ASSERT_EQ(m_mgr->PutSecureData(5, false, &answer, &pub, &newer, &pepper), S_OK);
    EXPECT_EQ(m_server.dataStore.Snapshot(kAnnId).secureData[5].privatekey(), "priv2");
    EXPECT_EQ(m_mgr->PutSecureData(5, false, &answer, &pub, &newer, &pepper),
              HRESULT(0x80070003u))
        << "the session is used once";

    Fault("GET", "/nodebanks/8001/5/challenge", 500);
    EXPECT_EQ(m_mgr->GetSecureData(5, &challenge, &privateKey, &salt, &publicKey),
              HRESULT(0x800701F4u));
    ASSERT_EQ(m_mgr->DeleteSecureData(5), S_OK);
    EXPECT_TRUE(m_server.dataStore.Snapshot(kAnnId).secureData.empty());
}

// The same keys kept through the manager's channel, as another process of
// the machine keeps them: the buffers cross as copies both ways.
TEST_F(SyncTest, SecureDataRoundTripThroughTheManagersChannel) {
    testruntime::CScope runtime;
    CVorPtr<CNodeBankMgrServer> server;
    ASSERT_NO_FATAL_FAILURE(StartManagerServer(server));
    CNodeBankMgrClient* proxy = nullptr;
    ASSERT_EQ(CreateModuleObject(&proxy), VOR_S_OK);
    CVorPtr<CNodeBankMgrClient> client;
    client.Attach(proxy);
    const auto bytes = [](const std::string& text) {
        CVorPtr<IVorMemory> memory;
        EXPECT_EQ(MakeMemoryObject(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                   &memory),
                  S_OK);
        return memory;
    };
    const auto text = [](const CVorPtr<IVorMemory>& memory) {
        return memory ? std::string(reinterpret_cast<const char*>(memory->GetData()),
                                    memory->GetSize())
                      : std::string("<none>");
    };
    CVorPtr<IVorMemory> challenge, privateKey, salt, publicKey;
    EXPECT_EQ(client->GetSecureData(5, &challenge, &privateKey, &salt, &publicKey),
              HRESULT(0x800700CCu))
        << "nothing kept yet";
    ASSERT_EQ(client->PutSecureData(5, 1, nullptr, bytes("pub"), bytes("priv"), bytes("salt")),
              S_OK);
    ASSERT_EQ(client->GetSecureData(5, &challenge, &privateKey, &salt, &publicKey), S_OK);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->GetSize(), 16u);
    EXPECT_EQ(text(privateKey), "priv");
    EXPECT_EQ(text(salt), "salt");
    EXPECT_EQ(text(publicKey), "pub");
    ASSERT_EQ(client->PutSecureData(5, 0, bytes("a"), bytes("pub"), bytes("priv2"), bytes("salt")),
              S_OK);
    EXPECT_EQ(m_server.dataStore.Snapshot(kAnnId).secureData[5].privatekey(), "priv2");
    EXPECT_EQ(client->PutSecureData(5, 0, bytes("a"), bytes("pub"), bytes("priv3"), bytes("salt")),
              HRESULT(0x80070003u))
        << "the session is used once";
    ASSERT_EQ(client->DeleteSecureData(5), S_OK);
    EXPECT_TRUE(m_server.dataStore.Snapshot(kAnnId).secureData.empty());
    client.Release();
    server.Release();
    SetProcessDatabaseSet(nullptr);
}

// The same round trip made by a client in another process, as root and as
// each test user: the keys are those of the user of the client's session.
// A client whose session has no user keeps and reads no keys.
TEST_F(SyncTest, SecureDataRoundTripFromAnotherProcess) {
    ASSERT_EQ(geteuid(), 0u) << "the tests with other users run as root";
    testruntime::CScope runtime;
    CVorPtr<CNodeBankMgrServer> server;
    ASSERT_NO_FATAL_FAILURE(StartManagerServer(server));
    // Only the sessions this test maps have a user; the service's own is ann's.
    m_keys.sessionUser.clear();
    m_keys.SetUserOfSession(0, u"ann");
    struct Case {
        const char* user;  // null: root
        bool sessionHasUser;
        std::map<std::string, std::string> expected;
    };
    const std::map<std::string, std::string> roundTrip{{"get-none", "0x800700CC"},
                                                       {"put", "0x00000000"},
                                                       {"get", "0x00000000"},
                                                       {"delete", "0x00000000"}};
    const std::map<std::string, std::string> refused{{"get-none", "0x80070005"},
                                                     {"put", "0x80070005"},
                                                     {"get", "0x80070005"},
                                                     {"delete", "0x80070005"}};
    for (const Case& c : {Case{nullptr, true, roundTrip}, Case{"vxtest1", true, roundTrip},
                          Case{"vxtest2", true, roundTrip}, Case{"vxtest2", false, refused}}) {
        SCOPED_TRACE(std::string(c.user ? c.user : "root") + (c.sessionHasUser ? "" : " alone"));
        ASSERT_TRUE(!c.user || testusers::UidOf(c.user) != uid_t(-1))
            << "the set-up must create " << c.user;
        ipctest::CChildProcess peer("nodestore_peer", {"secure", "6"}, c.user);
        // The session the service finds for the client, as the user it runs as.
        ASSERT_EQ(peer.Line(), "ready");
        DWORD session = 0;
        ASSERT_TRUE(GetProcessSessionId(DWORD(peer.Pid()), &session));
        m_keys.SetUserOfSession(session, c.sessionHasUser ? u"ann" : u"");
        ASSERT_TRUE(peer.Write("go\n"));
        std::map<std::string, std::string> results;
        for (std::string line = peer.Line(); !line.empty() && line != "end"; line = peer.Line()) {
            const size_t space = line.find(' ');
            results[line.substr(0, space)] =
                space == std::string::npos ? "" : line.substr(space + 1);
        }
        EXPECT_EQ(results, c.expected);
        EXPECT_TRUE(peer.Finish());
        EXPECT_TRUE(m_server.dataStore.Snapshot(kAnnId).secureData.empty());
        if (session != 0) {
            m_keys.SetUserOfSession(session, u"");
        }
    }
    server.Release();
    SetProcessDatabaseSet(nullptr);
}

TEST_F(SyncTest, PushUpdatesFromOthersStartAPullAndOwnAreIgnored) {
    SyncNow(u"");
    const uint64_t before = m_server.dataStore.ChangeListCount();
    Put(u"/SPS/Machine/1/Mine", u"m");
    m_agent.WaitUntilIdle();
    EXPECT_EQ(m_server.dataStore.ChangeListCount(), before) << "own change: no pull";
    m_server.dataStore.Put(kMachineId, "/1/Theirs", {Text("v", "t")});
    m_agent.WaitUntilIdle();
    EXPECT_EQ(String(u"/SPS/Machine/1/Theirs", u"v"), u"t");
}

TEST_F(SyncTest, AnUnknownPropertyTypeSkipsOnlyThatProperty) {
    nb::Property odd;
    odd.set_name("future");
    odd.GetReflection()->MutableUnknownFields(&odd)->AddVarint(2, 99);
    m_server.dataStore.Put(kMachineId, "/1/Mixed", {odd, Text("v", "kept")});
    m_server.dataStore.Put(kMachineId, "/1/Other", {Text("v", "too")});
    SyncNow(u"");
    EXPECT_EQ(String(u"/SPS/Machine/1/Mixed", u"v"), u"kept");
    EXPECT_EQ(String(u"/SPS/Machine/1/Other", u"v"), u"too");
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->OpenNode(u"/SPS/Machine/1/Mixed", &node), S_OK);
    uint32_t type = 0;
    EXPECT_TRUE(FAILED(node->GetValueType(u"future", &type)));
}

TEST_F(SyncTest, AResetFromTheServiceConcernsItsAccountAlone) {
    m_server.dataStore.Put(kAnnId, "/1/x", {Text("v", "a")});
    SyncNow(u"");
    SyncNow(u"ann");
    // A first-level bag without properties asks the machine's client to
    // start over.
    m_server.dataStore.Put(kMachineId, "/2", {});
    SyncNow(u"");
    m_server.log.Clear();
    SyncNow(u"");
    SyncNow(u"ann");
    bool machineFromStart = false;
    for (const auto& entry : m_server.log.Since(0)) {
        machineFromStart |= entry.target == "/nodebanks/7001?since=0";
        EXPECT_NE(entry.target, "/nodebanks/8001?since=0") << "the user does not start over";
    }
    EXPECT_TRUE(machineFromStart);
}

TEST_F(SyncTest, ABagTheTreeRefusesIsLeftOut) {
    // Below the machine's hive the first name is an instance number.
    m_server.dataStore.Put(kMachineId, "/notanumber/x", {Text("v", "no")});
    m_server.dataStore.Put(kMachineId, "/1/Fine", {Text("v", "yes")});
    SyncNow(u"");
    EXPECT_EQ(String(u"/SPS/Machine/1/Fine", u"v"), u"yes");
    uint64_t revision = 0;
    ASSERT_EQ(m_mgr->GetServerChangeRevision(u"", &revision), S_OK);
    EXPECT_EQ(revision, m_server.dataStore.Snapshot(kMachineId).head);
}

TEST_F(SyncTest, AGroupSyncsWithItsOwnNodeBank) {
    m_server.dataStore.Put(555, "/Members/m1", {Text("v", "g")});
    ASSERT_EQ(m_agent.RequestSync(u"555", 1, nullptr, 1, 0, 1), S_OK);
    m_agent.WaitUntilIdle();
    EXPECT_EQ(String(u"/SPS/Machine/GroupMembers/555/Members/m1", u"v"), u"g");
    Put(u"/SPS/Machine/GroupMembers/555/Members/m2", u"local");
    m_agent.WaitUntilIdle();
    auto group = m_server.dataStore.Snapshot(555);
    EXPECT_TRUE(group.bags.count("/Members/m2"));
    EXPECT_FALSE(m_server.dataStore.Snapshot(kMachineId).bags.count("/GroupMembers/555/Members/m2"))
        << "group nodes do not go to the machine's node bank";
}

// Two machines of one account, each a process of its own with its own data
// folder, machine id, node store and agent, share the user's node bank: what
// one of them pushes reaches the other only through the service's push feed
// and the runtime's push client (the notification names the changer, who
// ignores it). Whatever the order of their edits, deletions and pushes, both
// end with the service's tree. The sequences are seeded, so a failure can be
// replayed.
class ConvergenceTest : public SyncTest {
protected:
    // One machine: the peer process and the commands it answers.
    class Machine {
    public:
        Machine(const std::filesystem::path& folder, uint64_t machineId, const std::u16string& url,
                uint16_t pushPort, const char* name)
            : m_peer("datastore_sync_peer", {folder.string(), std::to_string(machineId),
                                             Narrow(url), std::to_string(pushPort), name}) {}
        std::string Ask(const std::string& command) {
            m_peer.Write(command + "\n");
            return m_peer.Line();
        }
        void Do(const std::string& command) { EXPECT_EQ(Ask(command), "ok") << command; }
        // 0 from a peer that no longer answers (its test fails on the trees).
        uint64_t Deliveries() {
            const std::string count = Ask("count");
            return count.empty() ? 0 : std::stoull(count);
        }
        // False at the deadline. Each ask waits less than the time in which
        // a silent peer counts as stuck.
        bool WaitBeyond(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    return false;
                }
                const std::string answer = Ask("wait " + std::to_string(seen) + " " +
                                               std::to_string(std::min<int64_t>(left, 30000)));
                if (answer != "timeout") {
                    return answer == "ok";
                }
            }
        }
        Tree Local() {
            Tree tree;
            m_peer.Write("tree\n");
            for (std::string line = m_peer.Line(); !line.empty() && line != "end";
                 line = m_peer.Line()) {
                const size_t equals = line.find('=');
                tree[line.substr(0, equals)] =
                    equals == std::string::npos ? "" : line.substr(equals + 1);
            }
            return tree;
        }
        std::string Ready() { return m_peer.Line(); }
        bool Finish() { return m_peer.Finish(); }

    private:
        ipctest::CChildProcess m_peer;
    };

    void SetUp() override {
        uint16_t pushPort = 0;
        SetUpServiceOnly(&pushPort);
        m_a = std::make_unique<Machine>(m_folder / "a", kMachineId, m_url, pushPort, "client-a");
        m_b = std::make_unique<Machine>(m_folder / "b", kMachineId + 1, m_url, pushPort,
                                        "client-b");
        ASSERT_EQ(m_a->Ready(), "ready");
        ASSERT_EQ(m_b->Ready(), "ready");
    }
    void TearDown() override {
        for (auto* machine : {&m_a, &m_b}) {
            if (*machine) {
                EXPECT_TRUE((*machine)->Finish()) << "a machine ends once its input does";
                machine->reset();
            }
        }
        SyncTest::TearDown();
    }
    // Until both trees are the service's: after each round of work a tree
    // that differs waits for its machine's next notification, within a bound
    // that only a hang reaches.
    void Settle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            const uint64_t seenA = m_a->Deliveries();
            const uint64_t seenB = m_b->Deliveries();
            m_a->Do("idle");
            m_b->Do("idle");
            const Tree server = Server();
            const Tree a = m_a->Local();
            const Tree b = m_b->Local();
            if (a == server && b == server) {
                return;
            }
            const bool moved =
                a != server ? m_a->WaitBeyond(seenA, deadline) : m_b->WaitBeyond(seenB, deadline);
            if (!moved) {
                std::string text;
                for (const Tree& tree : {a, b, server}) {
                    text += "\n";
                    for (const auto& [path, value] : tree) {
                        text += path + "=" + value + " ";
                    }
                }
                ADD_FAILURE() << "the stores did not converge" << text;
                return;
            }
        }
    }
    Tree Server() {
        Tree tree;
        for (auto& [path, bag] : m_server.dataStore.Snapshot(kAnnId).bags) {
            if (path.rfind("/1/", 0) == 0) {
                auto it = bag.properties.find("v");
                tree[path] = it == bag.properties.end() ? "" : it->second.data_string();
            }
        }
        return tree;
    }

    void RunSequences(bool settleEachStep);

    std::unique_ptr<Machine> m_a, m_b;
};

void ConvergenceTest::RunSequences(bool settleEachStep) {
    const std::string paths[] = {"/a", "/a/b", "/a/b/c", "/a/d", "/e", "/e/f"};
    const std::string root = "/SPS/AllUsers/ann/1";
    m_a->Do("sync");
    m_b->Do("sync");
    // Both hold the user's node bank; nothing pushed before the feed has
    // their registrations could reach them.
    m_a->Do("registered");
    m_b->Do("registered");

    // One edit travels from one store to the other through the feed alone.
    const uint64_t listsBefore = m_server.dataStore.ChangeListCount();
    m_a->Do("edit " + root + "/first one");
    Settle();
    EXPECT_EQ(m_b->Local()["/1/first"], "one");
    EXPECT_EQ(m_server.dataStore.ChangeListCount(), listsBefore + 1)
        << "one pull, by the other store, and none by the changer";

    size_t nodesSeen = 0;
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        for (int step = 0; step < 40; ++step) {
            Machine& machine = random() % 2 ? *m_a : *m_b;
            const std::string path = paths[random() % std::size(paths)];
            switch (random() % 4) {
                case 0:
                    machine.Do("delete " + root + path);
                    break;
                case 1:
                    // The service's own change (a third client of the account).
                    m_server.dataStore.Put(kAnnId, "/1" + path,
                                           {Text("v", "s" + std::to_string(step))});
                    break;
                default:
                    machine.Do("edit " + root + path + " v" + std::to_string(step % 10));
                    break;
            }
            // Now and then everything settles; otherwise edits meet pushes
            // on their way.
            if (settleEachStep || random() % 8 == 0) {
                Settle();
            }
        }
        Settle();
        const Tree server = Server();
        EXPECT_EQ(m_a->Local(), server);
        EXPECT_EQ(m_b->Local(), server);
        nodesSeen += server.size();
    }
    EXPECT_GT(nodesSeen, 0u) << "the sequences leave something to compare";
}

TEST_F(ConvergenceTest, SeededSequencesOfEditsAndDeletionsConverge) {
    RunSequences(true);
}

// Edits and deletions that meet pushes and pulls on their way.
TEST_F(ConvergenceTest, SeededSequencesConvergeWithChangesInFlight) {
    RunSequences(false);
}

TEST(SyncPaths, BagPathsAreValidated) {
    const std::pair<std::u16string, bool> cases[] = {
        {u"/1/Agent", true},
        {u"/", true},
        {u"/1//x", false},
        {u"1/x", false},
        // A hive path inside would be rewritten into another hive.
        {u"/1/SPS/User/x", false},
        {u"/1/x/sps/machine/y", false},
        {u"/1" + std::u16string(256, u'n'), false},
        {u"/a/" + std::u16string(255, u'n'), true},
    };
    for (const auto& [path, valid] : cases) {
        EXPECT_EQ(IsValidBagPath(path), valid) << Narrow(path);
    }
}

void Put(CNodeBankMgr& mgr, std::u16string_view path) {
    std::shared_ptr<CNode> node;
    ASSERT_EQ(mgr.GetNode(path, &node), S_OK);
    ASSERT_EQ(node->SetStringValue(u"v", u"x"), S_OK);
    ASSERT_EQ(mgr.SaveNode(node), S_OK);
}

// A service host of the test's own: it runs the platform in the service.
class TestHost final : public IVorServiceHost, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorServiceHost;
        return AnswerQuery(out, known ? static_cast<IVorServiceHost*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT RegisterCallback(IVorCommandCallback*) override { return S_OK; }
    HRESULT UnregisterCallback(IVorCommandCallback*) override { return S_OK; }
    HRESULT GetServiceName(const WCHAR** name) override {
        *name = u"test";
        return S_OK;
    }
    HRESULT GetSessionId(DWORD* session) override {
        *session = 0;
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT GetHostInfo(IVorBase** context) override {
        *context = nullptr;
        return VOR_HOST_SERVICE;
    }
};

// The plug-in under a host: start-up on a fresh folder, a sync against the
// service, presence while it runs; then a missing main database comes back
// from its backup, and unusable ones are set aside, not deleted.
class ServicePluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        m_folder = MakeTempFolder("plugin");
        SetMachineKeyPath((m_folder / "machine.key").string());
        std::u16string url;
        StartDataStore(m_server, &m_push, m_folder, &url);
        auto environment = std::make_shared<NodeBankPlatformEnvironment>();
        environment->dataFolder = (m_folder / "data").string();
        environment->commonAppDataFolder = (m_folder / "common").string();
        environment->keyProvider = &m_keys;
        environment->accounts = &m_accounts;
        environment->pushClient = &m_push;
        environment->serviceUrl = url;
        environment->origin = u"plug-in";
        SetPlatformEnvironment(environment);
        m_host.InternalAddRef();
    }
    void TearDown() override {
        SetPlatformEnvironment(nullptr);
        m_server.dataStore.SetPublisher(nullptr);
        m_server.Stop();
        SetMachineKeyPath({});
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    // One run of the platform: started, the check, stopped and shut down.
    void Run(const std::function<void(CNodeBankServicePlugin&)>& check) {
        auto* plugin = new CNodeBankServicePlugin;
        plugin->InternalAddRef();
        ASSERT_EQ(plugin->Initialize(&m_host), S_OK);
        EXPECT_EQ(plugin->WaitForStartUp(), S_OK);
        check(*plugin);
        EXPECT_EQ(plugin->Stop(VOR_STOP_REASON_UNLOAD), S_OK);
        EXPECT_EQ(plugin->Shutdown(), S_OK);
        EXPECT_EQ(ProcessDatabaseSet(), nullptr);
        plugin->Release();
    }
    std::filesystem::path MainDB() { return m_folder / "data" / "OPS.db"; }

    CRealSettingsStore m_store;
    std::filesystem::path m_folder;
    FakeKeyProvider m_keys;
    FakeAccounts m_accounts;
    PushHub m_push;
    TestHost m_host;
    testbed::Testbed m_server;
};

TEST_F(ServicePluginTest, StartsSyncsAndStops) {
    m_server.dataStore.Put(kMachineId, "/1/Hello", {Text("v", "hi")});
    Run([&](CNodeBankServicePlugin& plugin) {
        CNodeBankMgr mgr(ProcessDatabaseSet());
        ASSERT_EQ(mgr.OnCreate(), VOR_S_OK);
        bool inHost = false;
        ASSERT_EQ(mgr.IsInServiceHost(&inHost), S_OK);
        EXPECT_TRUE(inHost);
        EXPECT_EQ(mgr.WaitForCommPlugin(nullptr, 0), S_OK) << "communication announced";
        EXPECT_TRUE(IsLocalStore()) << "the loader hands out the local manager";
        ASSERT_EQ(mgr.SyncAllDatabases(), S_OK);
        ASSERT_NE(plugin.SyncManager(), nullptr);
        plugin.SyncManager()->WaitUntilIdle();
        std::shared_ptr<CNode> node;
        ASSERT_EQ(mgr.OpenNode(u"/SPS/Machine/1/Hello", &node), S_OK);
        Put(mgr, u"/OPS/Marker");
    });
    EXPECT_TRUE(std::filesystem::exists(MainDB().string() + ".bak")) << "backed up at start";
    CNodeBankMgr gone(nullptr);
    bool inHost = true;
    ASSERT_EQ(gone.IsInServiceHost(&inHost), S_OK);
    EXPECT_FALSE(inHost);
}

TEST_F(ServicePluginTest, AMissingMainDatabaseComesBackAndUnusableOnesAreSetAside) {
    Run([&](CNodeBankServicePlugin&) {
        CNodeBankMgr mgr(ProcessDatabaseSet());
        ASSERT_EQ(mgr.OnCreate(), VOR_S_OK);
        Put(mgr, u"/OPS/Marker");
    });
    Run([](CNodeBankServicePlugin&) {});  // its start-up backs the marker up
    std::filesystem::remove(MainDB());
    Run([&](CNodeBankServicePlugin&) {
        CNodeBankMgr mgr(ProcessDatabaseSet());
        ASSERT_EQ(mgr.OnCreate(), VOR_S_OK);
        std::shared_ptr<CNode> node;
        EXPECT_EQ(mgr.OpenNode(u"/OPS/Marker", &node), S_OK) << "restored from the backup";
    });

    for (const std::string& file : {MainDB().string(), MainDB().string() + ".bak"}) {
        std::ofstream(file, std::ios::trunc) << std::string(8192, 'x');
    }
    Run([&](CNodeBankServicePlugin&) {
        CNodeBankMgr mgr(ProcessDatabaseSet());
        ASSERT_EQ(mgr.OnCreate(), VOR_S_OK) << "a fresh main database";
        std::shared_ptr<CNode> node;
        EXPECT_EQ(mgr.OpenNode(u"/OPS/Marker", &node), HRESULT(0x80070003u));
    });
    size_t setAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "data")) {
        setAside += entry.path().filename().string().find(".unreadable-") != std::string::npos;
    }
    EXPECT_EQ(setAside, 2u) << "the database and its backup are kept";
}

// An older installation's registration, left as an export file in the
// common folder, is taken over at start-up; the file goes once it is.
TEST_F(ServicePluginTest, StartUpTakesOverAnOlderRegistration) {
    DSExport message;
    DSExportNode* node = message.add_nodes();
    node->set_path("/OPS/Registration/Machine");
    DSExportValue* id = node->add_values();
    id->set_name("ID");
    id->set_type(DSExportValue::DT_QWORD);
    id->set_data_qword(3);
    DSExportValue* key = node->add_values();
    key->set_name("Key");
    key->set_type(DSExportValue::DT_BINARY);
    key->set_data_binary("older-key");
    const std::filesystem::path file = m_folder / "common" / "nim_reg.dse";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_EQ(WriteExportFileAt(file.string(), message), S_OK);
    Run([](CNodeBankServicePlugin&) {});
    uint64_t registration = 0;
    ASSERT_EQ(GetMachineRegistrationId(&registration), S_OK);
    EXPECT_EQ(registration, 0x5FFFFF0000000003ull);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SyncPaths, ServerPathsAndRefusalsAndFilters) {
    const std::pair<std::u16string, std::u16string> paths[] = {
        {u"/SPS/Machine/1/Agent", u"/1/Agent/"},
        {u"/SPS/Machine", u"/"},
        {u"/SPS/AllUsers/ann/1/x", u"/1/x/"},
        {u"/SPS/User/1/x", u"/1/x/"},
        {u"/OPS/x", u"/x/"},
    };
    for (const auto& [in, out] : paths) {
        std::u16string path = in;
        ASSERT_EQ(CSyncMgr::ToServerPath(&path), S_OK);
        EXPECT_EQ(path, out) << Narrow(in);
    }
    uint32_t code = 0;
    std::u16string text;
    ParseRefusal("/12 no", &code, &text);
    EXPECT_EQ(code, 12u);
    EXPECT_EQ(text, u"/12 no");
    ParseRefusal(std::string(1024, '1'), &code, &text);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(EscapeFilter(u"a b&/c:%"), "a%20b%26/c:%");
}

}  // namespace
}  // namespace nodestoretest
