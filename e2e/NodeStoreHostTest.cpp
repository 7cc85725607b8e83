// The node store's platform in the installation's service host: the host
// loads Hoardlet.dll's plug-in as it loads any plug-in, and the plug-in's
// agent syncs the machine's node bank with the testbed's data-store service
// (a change there arrives through the push feed, a change here goes up)
// until SIGTERM stops it and the host ends with 0.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "include/SettingsAccess.h"
#include "e2e/SyncHarness.h"
#include "include/tests/TestRuntimeFolder.h"
#include "nodestore/Common/VorTransport.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "testbed/Server.h"

namespace {

using namespace Nimbol;
namespace nb = vxschema::nodebank;

constexpr uint64_t kMachineId = 7001;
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

// The service's copy of a bag's value "v".
std::string ServiceValue(testbed::Testbed& server, const std::string& path) {
    testbed::DataStore::Bank bank = server.dataStore.Snapshot(kMachineId);
    const auto bag = bank.bags.find(path);
    if (bag == bank.bags.end()) {
        return {};
    }
    const auto value = bag->second.properties.find("v");
    return value == bag->second.properties.end() ? std::string() : value->second.data_string();
}

TEST(NodeStoreServiceHost, SyncsBothWaysThroughTheHostAndStopsWithIt) {
    testbed::Testbed server;
    testbed::Options options;
    options.stateDir = vxlayouttest::TestRoot() + "/nodestore-host/server";
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    const std::string endpoint = server.EndpointText();
    const std::string url = e2e::Value(endpoint, "http_url");
    const std::string pushPort = e2e::Value(endpoint, "push_port");
    ASSERT_FALSE(url.empty());
    ASSERT_FALSE(pushPort.empty());

    vxlayouttest::CInstallation installation;
    ASSERT_TRUE(installation.Create({"--push-feed", "127.0.0.1:" + pushPort}))
        << installation.Error();
    // This process reaches the installation's settings and channels through
    // the runtime modules of the build.
    testruntime::CScope runtime;
    // The machine is registered, and the service is the testbed's.
    const uint64_t machineId = kMachineId;
    ASSERT_EQ(WriteMachineRegistration(&machineId, "machine-key", false), S_OK);
    ASSERT_EQ(CSettingsAccess().SetString(kTransportSettingsKey, u"ServiceURL",
                                          std::u16string(url.begin(), url.end()), false),
              S_OK);
    server.dataStore.Put(kMachineId, "/1/Before", {Text("before")});

    vxlayouttest::CProgram host;
    ASSERT_TRUE(host.Start(
        installation.Folder() + "/vxsvchost",
        {"--module", installation.Folder() + "/Hoardlet.dll", "--service", "Hoardlet"}, {}, true));
    ASSERT_TRUE(host.WaitReady()) << host.Stderr();
    CNodeBankMgrClient* made = nullptr;
    ASSERT_EQ(CreateModuleObject(&made), VOR_S_OK);
    CVorPtr<CNodeBankMgrClient> client;
    client.Attach(made);

    // Once the platform serves its manager, a client asks for a sync, and
    // the pull brings what the service had.
    EXPECT_TRUE(faults::Eventually([&] { return client->SyncAllDatabases() == S_OK; }, kGuard));
    EXPECT_TRUE(faults::Eventually(
        [&] { return Read(client.Get(), u"/SPS/Machine/1/Before") == u"before"; }, kGuard));
    // Once the agent listens on the push feed, a change on the service is
    // announced there and pulled.
    httplib::Client admin(url);
    EXPECT_TRUE(faults::Eventually(
        [&] {
            const auto answer = admin.Get("/admin/push");
            return answer && answer->body.find("2\t7001\t") != std::string::npos;
        },
        kGuard));
    server.dataStore.Put(kMachineId, "/1/Pushed", {Text("pushed")});
    EXPECT_TRUE(faults::Eventually(
        [&] { return Read(client.Get(), u"/SPS/Machine/1/Pushed") == u"pushed"; }, kGuard));
    // A change made here goes up.
    CVorPtr<INode> node;
    ASSERT_EQ(client->GetNode(u"/SPS/Machine/1/Local", &node), S_OK);
    ASSERT_EQ(node->SetStringValue(u"v", u"mine"), S_OK);
    ASSERT_EQ(client->SaveNode(node), S_OK);
    EXPECT_TRUE(
        faults::Eventually([&] { return ServiceValue(server, "/1/Local") == "mine"; }, kGuard));

    node.Release();
    client.Release();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0);
    if (HasFailure()) {
        std::fprintf(stderr, "%s\n", host.Stderr().c_str());
    }
    server.Stop();
}

}  // namespace
