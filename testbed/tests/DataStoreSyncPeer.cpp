// One machine of the convergence test as a process of its own: its own data
// folder, machine id, node store, agent, settings store and push client, on
// the testbed's data-store service and push feed.
//   datastore_sync_peer <folder> <machine id> <service url> <push port> <name>
// It says "ready", then answers one command a line until its input ends:
//   edit <path> <value>, delete <path>, sync (the user's node bank, then
//   idle), registered (the push feed has its registrations), idle: "ok" or
//   "failed 0xRESULT";
//   count: the notifications its agent has taken;
//   wait <count> <ms>: "ok" once it has taken more than count, "timeout";
//   tree: the user's tree as "path=value" lines, then "end".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/utils/SecureData.h"
#include "testbed/tests/SyncPeerParts.h"
#include "vxlib/Include/VorPush.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

using namespace nodestoretest;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Answer(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof(text), "failed 0x%08X", uint32_t(hr));
    Say(SUCCEEDED(hr) ? "ok" : text);
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

constexpr char16_t kRoot[] = u"/SPS/AllUsers/ann/1";

HRESULT Edit(CNodeBankMgr& mgr, const std::u16string& path, const std::u16string& value) {
    std::shared_ptr<CNode> node;
    HRESULT hr = mgr.GetNode(path, &node);
    if (SUCCEEDED(hr)) {
        hr = node->SetStringValue(u"v", value.c_str());
    }
    return SUCCEEDED(hr) ? mgr.SaveNode(node) : hr;
}

class Machine {
public:
    // False, with the reason said, when a part cannot be made.
    bool Start(const std::filesystem::path& folder, uint64_t machineId, const std::u16string& url,
               const std::string& pushPort, const std::u16string& name) {
        if (!m_store.Ok()) {
            Say("failed settings store");
            return false;
        }
        SetMachineKeyPath((folder / "machine" / "machine.key").string());
        if (FAILED(CSettingsAccess().SetString(u"VxClient\\PushClient", u"Server",
                                               u"127.0.0.1:" + Wide(pushPort), false)) ||
            !RegisterStandIn(CLSID_VorPushClient, "vxPush.dll")) {
            Say("failed push client settings");
            return false;
        }
        IVorPushClient* client = nullptr;
        if (GetObjectManager()->CreateObject(CLSID_VorPushClient, IID_IVorPushClient,
                                             reinterpret_cast<void**>(&client)) != VOR_S_OK) {
            Say("failed push client");
            return false;
        }
        m_client.Attach(client);
        IVorPushClientControl* control = nullptr;
        if (m_client->QueryInterface(IID_IVorPushClientControl,
                                     reinterpret_cast<void**>(&control)) != VOR_S_OK) {
            Say("failed push client control");
            return false;
        }
        m_control.Attach(control);
        m_db = std::make_shared<CNodeBankDB>();
        if (FAILED(m_db->Initialize((folder / "data").string(), &m_keys))) {
            Say("failed node store");
            return false;
        }
        m_mgr = std::make_unique<CNodeBankMgr>(m_db);
        if (m_mgr->OnCreate() != VOR_S_OK) {
            Say("failed manager");
            return false;
        }
        m_accounts.machineId = machineId;
        m_link = std::make_unique<CountingPushLink>(CVorPushLink::Create(m_client), m_deliveries);
        SyncSettings settings;
        settings.delaySyncInterval = 0;
        if (FAILED(m_agent.Initialize(m_db, &m_accounts, m_link.get(), url, name, settings))) {
            Say("failed agent");
            return false;
        }
        return true;
    }
    void Stop() {
        m_agent.Stop();
        m_mgr.reset();
        if (m_db) {
            m_db->Close();
        }
        m_link.reset();
    }

    void Serve() {
        for (std::string line; std::getline(std::cin, line);) {
            std::istringstream words(line);
            std::string command, first, second;
            words >> command >> first >> second;
            if (command == "edit") {
                Answer(Edit(*m_mgr, Wide(first), Wide(second)));
            } else if (command == "delete") {
                m_mgr->DeleteNode(Wide(first));  // a node already gone is no failure here
                Say("ok");
            } else if (command == "sync") {
                const HRESULT hr = m_agent.RequestSync(u"ann", 1, nullptr, 1, 0, 0);
                m_agent.WaitUntilIdle();
                Answer(hr);
            } else if (command == "registered") {
                Answer(m_control->WaitUntilRegistered(60000) ? S_OK : E_FAIL);
            } else if (command == "idle") {
                m_agent.WaitUntilIdle();
                Say("ok");
            } else if (command == "count") {
                Say(std::to_string(m_deliveries.Count()));
            } else if (command == "wait") {
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(second));
                Say(m_deliveries.WaitBeyond(std::stoull(first), deadline) ? "ok" : "timeout");
            } else if (command == "tree") {
                Tree tree;
                WalkTree(*m_mgr, kRoot, "/1", &tree);
                for (const auto& [path, value] : tree) {
                    Say(path + "=" + value);
                }
                Say("end");
            } else {
                Say("unknown " + command);
            }
        }
    }

private:
    CRealSettingsStore m_store;
    CStandInRuntime m_runtime;
    vxLib::CVorPtr<IVorPushClient> m_client;
    vxLib::CVorPtr<IVorPushClientControl> m_control;
    FakeKeyProvider m_keys;
    std::shared_ptr<CNodeBankDB> m_db;
    std::unique_ptr<CNodeBankMgr> m_mgr;
    FakeAccounts m_accounts;
    DeliveryCount m_deliveries;
    std::unique_ptr<CountingPushLink> m_link;
    CSyncMgr m_agent;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // The machine's own runtime folder: its settings daemon and store are
    // not the other machine's.
    std::filesystem::create_directories(folder / "root");
    setenv("VX_ROOT", (folder / "root").c_str(), 1);
    unsetenv("VX_SETTINGS_SOCKET");
    Machine machine;
    if (!machine.Start(folder, std::stoull(argv[2]), Wide(argv[3]), argv[4], Wide(argv[5]))) {
        machine.Stop();
        return 1;
    }
    Say("ready");
    machine.Serve();
    machine.Stop();
    return 0;
}
