// The node store's platform in the installation's service host: the host
// loads Hoardlet.dll's plug-in as it loads any plug-in, and the plug-in's
// agent syncs the machine's node bank with the testbed's data-store service
// and those of the users signed in (a change there arrives through the push
// feed, a change here goes up) until SIGTERM stops it and the host ends with
// 0. A host killed in a pull pulls once it runs again. Stop and Shutdown
// leave no thread or descriptor of the platform behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "include/SettingsAccess.h"
#include "e2e/SyncHarness.h"
#include "include/TarvoUtils.h"
#include "include/tests/TestRuntimeFolder.h"
#include "include/tests/TestUsers.h"
#include "nodestore/Common/VorTransport.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/sync/SyncMgr.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/paths/PathMap.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/layout/InstallLayout.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "runtime/tests/ProcessCounts.h"
#include "service/core/tests/TestServiceHost.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "testbed/Server.h"

namespace {

using namespace Nimbol;
namespace nb = vxschema::nodebank;

constexpr uint64_t kMachineId = 7001;
constexpr uint64_t kAnnId = 8001;
constexpr std::chrono::seconds kGuard(120);

nb::Property Text(const std::string& value) {
    nb::Property p;
    p.set_name("v");
    p.set_type(nb::Property::TID_STRING);
    p.set_data_string(value);
    return p;
}

// The value "v" of a node of the service host's store, read over the
// manager's channel; empty while there is none.
std::u16string Read(INodeBankMgr* mgr, const char16_t* path) {
    CVorPtr<INode> node;
    CVorPtr<IVorString> value;
    if (FAILED(mgr->OpenNode(path, &node)) || FAILED(node->GetStringValue(u"v", &value)) ||
        !value) {
        return {};
    }
    return value->GetWide();
}

// Writes the value "v" of a node over the manager's channel.
HRESULT Save(CNodeBankMgrClient* client, const char16_t* path, const char16_t* value) {
    CVorPtr<INode> node;
    HRESULT hr = client->GetNode(path, &node);
    if (SUCCEEDED(hr)) {
        hr = node->SetStringValue(u"v", value);
    }
    return SUCCEEDED(hr) ? client->SaveNode(node) : hr;
}

// The service's copy of a bag's value "v".
std::string ServiceValue(testbed::Testbed& server, const std::string& path,
                         uint64_t bankId = kMachineId) {
    testbed::DataStore::Bank bank = server.dataStore.Snapshot(bankId);
    const auto bag = bank.bags.find(path);
    if (bag == bank.bags.end()) {
        return {};
    }
    const auto value = bag->second.properties.find("v");
    return value == bag->second.properties.end() ? std::string() : value->second.data_string();
}

// A testbed in this process, and an installation whose machine is
// registered with its data-store service and whose push client uses its feed.
class NodeStoreServiceHost : public testing::Test {
protected:
    void SetUp() override {
        testbed::Options options;
        options.stateDir = vxlayouttest::TestRoot() + "/nodestore-host/server";
        std::string error;
        ASSERT_TRUE(m_server.Start(options, &error)) << error;
        const std::string endpoint = m_server.EndpointText();
        m_url = e2e::Value(endpoint, "http_url");
        const std::string pushPort = e2e::Value(endpoint, "push_port");
        ASSERT_FALSE(m_url.empty());
        ASSERT_FALSE(pushPort.empty());
        ASSERT_TRUE(m_installation.Create({"--push-feed", "127.0.0.1:" + pushPort}))
            << m_installation.Error();
        const uint64_t machineId = kMachineId;
        ASSERT_EQ(WriteMachineRegistration(&machineId, "machine-key", false), S_OK);
        ASSERT_EQ(CSettingsAccess().SetString(kTransportSettingsKey, u"ServiceURL",
                                              std::u16string(m_url.begin(), m_url.end()), false),
                  S_OK);
        m_server.dataStore.Put(kMachineId, "/1/Before", {Text("before")});
    }
    void TearDown() override { m_server.Stop(); }

    // A client of the platform's manager once the platform serves it and has
    // pulled what the service had, which a sync the client asks for brings.
    bool Connect(CVorPtr<CNodeBankMgrClient>& client) {
        CNodeBankMgrClient* made = nullptr;
        if (CreateModuleObject(&made) != VOR_S_OK) {
            return false;
        }
        client.Attach(made);
        INodeBankMgr* mgr = client.Get();
        return e2e::WaitUntil([&] { return mgr->SyncAllDatabases() == S_OK; }, kGuard) &&
               e2e::WaitUntil([&] { return Read(mgr, u"/SPS/Machine/1/Before") == u"before"; },
                                  kGuard);
    }
    // True once the agent listens on the push feed for the bank.
    bool ListensOnPushFeed(uint64_t bank) {
        httplib::Client admin(m_url);
        const std::string registration = "2\t" + std::to_string(bank) + "\t";
        return e2e::WaitUntil(
            [&] {
                const auto answer = admin.Get("/admin/push");
                return answer && answer->body.find(registration) != std::string::npos;
            },
            kGuard);
    }
    std::string Module() const { return m_installation.Folder() + "/Hoardlet.dll"; }
    bool StartHost(vxlayouttest::CProgram& host) {
        return host.Start(m_installation.Folder() + "/vxsvchost",
                          {"--module", Module(), "--service", "Hoardlet"}, {}, true) &&
               host.WaitReady();
    }
    // SIGTERM ends the host with 0; what it traced is shown on a failure.
    void StopHost(vxlayouttest::CProgram& host) {
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0);
        if (HasFailure()) {
            std::fprintf(stderr, "%s\n", host.Stderr().c_str());
        }
    }
    // ann signed in to the session, as the session service keeps it.
    void SignInAnn(DWORD session) {
        CSettingsAccess settings;
        const std::string number = std::to_string(session);
        ASSERT_EQ(
            settings.SetString(u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\Machine\\UserSessionNames",
                               std::u16string(number.begin(), number.end()).c_str(), u"ann", false),
            S_OK);
        ASSERT_EQ(settings.SetQword(u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\AllUsers\\ann\\"
                                    u"ActiveSessions\\CurrentUser",
                                    u"ID", kAnnId, false),
                  S_OK);
    }

    testbed::Testbed m_server;
    std::string m_url;
    vxlayouttest::CInstallation m_installation;
    // This process reaches the installation's settings and channels through
    // the runtime modules of the build.
    testruntime::CScope m_runtime;
};

TEST_F(NodeStoreServiceHost, SyncsBothWaysThroughTheHostAndStopsWithIt) {
    vxlayouttest::CProgram host;
    ASSERT_TRUE(StartHost(host)) << host.Stderr();
    CVorPtr<CNodeBankMgrClient> client;
    EXPECT_TRUE(Connect(client));
    // Once the agent listens on the push feed, a change on the service is
    // announced there and pulled.
    EXPECT_TRUE(ListensOnPushFeed(kMachineId));
    m_server.dataStore.Put(kMachineId, "/1/Pushed", {Text("pushed")});
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return Read(client.Get(), u"/SPS/Machine/1/Pushed") == u"pushed"; }, kGuard));
    // A change made here goes up under the machine's id, which the
    // installation keeps in braces, and its announcement is not pulled back:
    // the next pull is the one another client's change brings.
    const uint64_t pulls = m_server.dataStore.ChangeListCount();
    ASSERT_EQ(Save(client.Get(), u"/SPS/Machine/1/Local", u"mine"), S_OK);
    EXPECT_TRUE(
        e2e::WaitUntil([&] { return ServiceValue(m_server, "/1/Local") == "mine"; }, kGuard));
    std::u16string machine;
    ASSERT_TRUE(NS_TARVO_UTILS::GetMachineId(machine));
    ASSERT_EQ(machine.size(), 38u);
    ASSERT_EQ(machine.front(), u'{');
    const std::string origin(machine.begin() + 1, machine.end() - 1);
    EXPECT_EQ(m_server.dataStore.Snapshot(kMachineId).bags["/1/Local"].origin, origin);
    m_server.dataStore.Put(kMachineId, "/1/Theirs", {Text("theirs")});
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return Read(client.Get(), u"/SPS/Machine/1/Theirs") == u"theirs"; }, kGuard));
    EXPECT_EQ(m_server.dataStore.ChangeListCount(), pulls + 1);

    client.Release();
    StopHost(host);
}

// A user signed in to a session, as the session service keeps it, has a node
// bank of its own: once the user's database is open in the host, a sync
// brings what the service has, the user's bank listens on the push feed, and
// a change made here goes up to that bank, not the machine's.
TEST_F(NodeStoreServiceHost, SyncsTheNodeBankOfASignedInUser) {
    // ann is the user of session 0, the session of the host and this test.
    ASSERT_NO_FATAL_FAILURE(SignInAnn(0));
    m_server.dataStore.Put(kAnnId, "/1/Before", {Text("ann's")});
    vxlayouttest::CProgram host;
    ASSERT_TRUE(StartHost(host)) << host.Stderr();
    CVorPtr<CNodeBankMgrClient> client;
    ASSERT_TRUE(Connect(client));
    INodeBankMgr* mgr = client.Get();
    // Reading below the user opens the user's database; the sync of every
    // open database then pulls the user's bank too.
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
            mgr->SyncAllDatabases();
            return Read(mgr, u"/SPS/AllUsers/ann/1/Before") == u"ann's";
        },
        kGuard));
    EXPECT_TRUE(ListensOnPushFeed(kAnnId));
    m_server.dataStore.Put(kAnnId, "/1/Pushed", {Text("pushed")});
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return Read(mgr, u"/SPS/AllUsers/ann/1/Pushed") == u"pushed"; }, kGuard));
    ASSERT_EQ(Save(client.Get(), u"/SPS/AllUsers/ann/1/Local", u"ann's own"), S_OK);
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return ServiceValue(m_server, "/1/Local", kAnnId) == "ann's own"; }, kGuard));
    EXPECT_EQ(ServiceValue(m_server, "/1/Local"), "") << "not the machine's bank";

    client.Release();
    StopHost(host);
}

// ann signed in to the session of a process of another user, vxtest1 here:
// that process reaches the host's channel as any process of the session
// does, its change of the session user's hive goes up to ann's bank, and a
// change of ann's bank on the service reaches it there.
TEST_F(NodeStoreServiceHost, SyncsTheNodeBankOfTheUserOfAnotherSession) {
    ASSERT_EQ(geteuid(), 0u) << "the tests with other users run as root";
    ASSERT_NE(testusers::UidOf("vxtest1"), uid_t(-1)) << "the set-up must create vxtest1";
    vxlayouttest::CProgram host;
    ASSERT_TRUE(StartHost(host)) << host.Stderr();
    {
        CVorPtr<CNodeBankMgrClient> served;
        ASSERT_TRUE(Connect(served));
    }
    ipctest::CChildProcess peer("nodestore_peer", {"lines"}, "vxtest1");
    ASSERT_EQ(peer.Line(), "ready");
    DWORD session = 0;
    ASSERT_TRUE(GetProcessSessionId(DWORD(peer.Pid()), &session));
    ASSERT_NE(session, 0u) << "not the host's session";
    ASSERT_NO_FATAL_FAILURE(SignInAnn(session));

    ASSERT_TRUE(peer.Write("save /SPS/User/1/Local from-the-session\n"));
    EXPECT_EQ(peer.Line(), "save 0x00000000");
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return ServiceValue(m_server, "/1/Local", kAnnId) == "from-the-session"; }, kGuard));
    EXPECT_EQ(ServiceValue(m_server, "/1/Local"), "") << "not the machine's bank";
    EXPECT_TRUE(ListensOnPushFeed(kAnnId));
    m_server.dataStore.Put(kAnnId, "/1/Pushed", {Text("pushed")});
    ASSERT_TRUE(peer.Write("wait /SPS/User/1/Pushed pushed\n"));
    EXPECT_EQ(peer.Line(), "wait 0x00000000");
    EXPECT_TRUE(peer.Finish());

    StopHost(host);
}

// A host killed while the service holds the answer of its pull keeps the
// request of that pull: started again, it pulls the change without anyone
// asking for a sync.
TEST_F(NodeStoreServiceHost, AHostKilledInAPullPullsWhenItRunsAgain) {
    vxlayouttest::CProgram host;
    ASSERT_TRUE(StartHost(host)) << host.Stderr();
    {
        CVorPtr<CNodeBankMgrClient> client;
        ASSERT_TRUE(Connect(client));
    }
    ASSERT_TRUE(ListensOnPushFeed(kMachineId));
    testbed::Fault hold;
    hold.method = "GET";
    hold.pathPrefix = "/nodebanks/" + std::to_string(kMachineId);
    hold.kind = testbed::FaultKind::Delay;
    m_server.faults.Add(hold);
    m_server.dataStore.Put(kMachineId, "/1/Held", {Text("held")});
    ASSERT_TRUE(e2e::WaitUntil([&] { return m_server.faults.Held() == 1; }, kGuard));
    const auto marked = [] {
        DWORD value = 0;
        return SUCCEEDED(CSettingsAccess().GetDword(kKeyAgentSynchronization, u"MACHINE", value));
    };
    EXPECT_TRUE(marked()) << "the pull in flight is marked";
    host.Signal(SIGKILL);
    EXPECT_EQ(host.Wait(), -1);
    // The held answer ends with its connection.
    ASSERT_TRUE(e2e::WaitUntil([&] { return m_server.faults.Held() == 0; }, kGuard));
    EXPECT_TRUE(marked()) << "the mark outlives the host";
    const uint64_t pulls = m_server.dataStore.ChangeListCount();

    vxlayouttest::CProgram again;
    ASSERT_TRUE(StartHost(again)) << again.Stderr();
    CVorPtr<CNodeBankMgrClient> client;
    CNodeBankMgrClient* made = nullptr;
    ASSERT_EQ(CreateModuleObject(&made), VOR_S_OK);
    client.Attach(made);
    // Reading loads the machine's database, and with it the marked pull.
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return Read(client.Get(), u"/SPS/Machine/1/Held") == u"held"; }, kGuard));
    EXPECT_GT(m_server.dataStore.ChangeListCount(), pulls);
    EXPECT_TRUE(e2e::WaitUntil([&] { return !marked(); }, kGuard)) << "the pull took the mark";

    client.Release();
    StopHost(again);
    if (HasFailure()) {
        std::fprintf(stderr, "%s\n", host.Stderr().c_str());
    }
}

// The installation's module loaded into this process twice and driven as the
// host drives it, each time until it has synced: the second round leaves the
// process with the threads and descriptors it had (the first brings up what a
// process keeps for good).
TEST_F(NodeStoreServiceHost, StopAndShutdownLeaveNoThreadOrDescriptor) {
    // This process takes the installation's silo, as its host does from the
    // installation's isolate.ini.
    ASSERT_TRUE(vxLib::CIsolation::SetSilo(vxlayout::kDefaultSilo));
    vxLib::CObjectManager* manager = vxLib::InstallObjectManager();
    ASSERT_NE(manager, nullptr);
    const WindowsPathResult module = HostPathToWindows(Module());
    ASSERT_TRUE(module.Ok());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t threads = vxtest::CountThreads();
        const size_t descriptors = vxtest::CountDescriptors();
        IVorServicePlugin* plugin = nullptr;
        ASSERT_EQ(manager->CreateObjectFromModule(
                      module.windowsPath.c_str(), CLSID_VorServicePlugin, IID_IVorServicePlugin,
                      VOR_CREATE_DEFAULT_FLAGS, reinterpret_cast<void**>(&plugin)),
                  VOR_S_OK);
        CTestHost host;
        ASSERT_EQ(plugin->Initialize(&host), S_OK);
        {
            CVorPtr<CNodeBankMgrClient> client;
            EXPECT_TRUE(Connect(client));
        }
        EXPECT_EQ(plugin->Stop(VOR_STOP_REASON_UNLOAD), S_OK);
        EXPECT_EQ(plugin->Shutdown(), S_OK);
        host.ReleaseCallback();
        plugin->Release();
        manager->FreeUnusedModules();
        EXPECT_EQ(host.References(), 1);
        if (round == 0) {
            continue;
        }
        // No more than the round began with: a thread of the runtime signals
        // its end just before it goes, and a connection of the first round
        // (to the testbed in this process) may still have been closing then.
        EXPECT_LE(vxtest::SettledCount(vxtest::CountThreads, threads), threads);
        EXPECT_LE(vxtest::SettledCount(vxtest::CountDescriptors, descriptors), descriptors);
    }
}

}  // namespace
