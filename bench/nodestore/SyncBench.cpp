// The node store's sync against the testbed's data-store service (in this
// process, on loopback), beside a libcurl driver of ours replaying the same
// requests to the same service: the client's share is the part of the
// client's time that the service and the wire do not account for.
//   pull  a full pull of 10,000 nodes into a fresh store
//   push  1,000 changed nodes pushed and marked synced
// The runs alternate per round; each figure is the median of the rounds with
// its spread (lowest and highest).
//   nodestore_sync_bench [--files NODES] [--repeat N] [--dir PATH]
// (--files is the pull's node count; the push changes a tenth of them.)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/UploadBench.h"
#include "bench/nodestore/BenchKeys.h"
#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/sync/SyncMgr.h"
#include "nodestore/utils/SecureData.h"
#include "platform/text/Format.h"
#include "schema/nodebank/NodebankSchema.h"
#include "testbed/Server.h"

namespace fs = std::filesystem;
namespace nb = vxschema::nodebank;
using namespace Nimbol;
using Clock = std::chrono::steady_clock;

namespace {

// Ties three sides to one bank: the nodes seeded on the service, the id the client gets from
// BenchAccounts, and the driver's URL, which ends in /nodebanks/7001.
constexpr uint64_t kMachineId = 7001;

class BenchAccounts : public ISyncAccounts {
public:
    // The empty account name stands for the machine and is the one name with a bank; any other
    // gets id 0, still with S_OK.
    HRESULT GetNodeBankId(std::u16string_view account, uint64_t* id) override {
        *id = account.empty() ? kMachineId : 0;
        return S_OK;
    }
    HRESULT GetAccountForId(uint64_t, std::u16string*) override { return HRESULT(0x80070490u); }
    // The same token as in the driver's Authorization header, so both sides present equal
    // credentials.
    HRESULT GetToken(std::u16string_view, std::u16string* token) override {
        *token = u"t";
        return S_OK;
    }
    HRESULT ForgetMachineRegistration() override { return S_OK; }
};

// Sets the type along with the string field, so the two agree. Used both to seed the service and
// to build the driver's push.
nb::Property Text(const std::string& name, const std::string& value) {
    nb::Property property;
    property.set_name(name);
    property.set_type(nb::Property::TID_STRING);
    property.set_data_string(value);
    return property;
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would make libcurl abort the transfer.
size_t Keep(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The peer: one libcurl handle, so one connection reused for every request.
class CurlDriver {
public:
    CurlDriver() : m_curl(curl_easy_init()) {}
    ~CurlDriver() { curl_easy_cleanup(m_curl); }
    // The status; the body lands in *reply.
    long Send(const std::string& url, const std::string* body, std::string* reply) {
        // Drops the options of the previous request but keeps the open connection. Without it, the
        // pull of the second round would still carry the POST body set by the first round's push.
        curl_easy_reset(m_curl);
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Authorization: Bearer t");
        headers = curl_slist_append(headers, "X-Api-Version: 1");
        headers = curl_slist_append(headers, "X-Nimbol-Origin: driver");
        // A null body leaves the request a GET; setting POSTFIELDS turns it into a POST. libcurl
        // does not copy the body, so it must live until the transfer ends, and the size is given
        // because protobuf bytes may contain zeros.
        if (body) {
            headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        }
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, Keep);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, reply);
        // Keep only appends, so an earlier reply has to be cleared first.
        reply->clear();
        // Remains 0 when the transfer itself fails, so the callers' test against 200 catches both
        // transport and HTTP errors.
        long status = 0;
        if (curl_easy_perform(m_curl) == CURLE_OK) {
            curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        }
        // libcurl uses this list during the transfer without copying it, so it is freed only
        // afterwards.
        curl_slist_free_all(headers);
        return status;
    }

private:
    CURL* m_curl;
};

// A fresh store with its sync agent against the service.
struct Client {
    // keys and accounts are passed on by address and are declared ahead of db and agent, so they
    // are destroyed after them.
    BenchKeys keys;
    BenchAccounts accounts;
    std::shared_ptr<CNodeBankDB> db;
    CSyncMgr agent;
    fs::path folder;

    Client(const fs::path& where, const std::u16string& url) : folder(where) {
        // An empty folder for every Client is what makes the first sync of each round a full pull.
        fs::remove_all(folder);
        fs::create_directories(folder);
        SetMachineKeyPath((folder / "machine.key").string());
        db = std::make_shared<CNodeBankDB>();
        SyncSettings settings;
        settings.delaySyncInterval = 0;
        if (FAILED(db->Initialize((folder / "data").string(), &keys)) ||
            FAILED(agent.Initialize(db, &accounts, nullptr, url, u"bench", settings))) {
            std::fprintf(stderr, "the client in %s does not start\n", folder.c_str());
        }
    }
    ~Client() {
        // The agent works on the database, so it stops before the database closes, and the files
        // are deleted last.
        agent.Stop();
        db->Close();
        fs::remove_all(folder);
    }
    // Times the span from the request until the agent is idle again. The result of RequestSync is
    // not examined; main checks the effect instead, by node count after a pull and by head
    // revision after a push.
    double Sync(bool push) {
        const auto start = Clock::now();
        agent.RequestSync(u"", 1, nullptr, 1, push ? 1 : 0, 0);
        agent.WaitUntilIdle();
        return SecondsSince(start);
    }
    // Changes the first count nodes without asking for a push.
    void Change(size_t count, int round) {
        std::vector<std::shared_ptr<CNode>> batch;
        for (size_t i = 0; i < count; ++i) {
            std::shared_ptr<CNode> node;
            // /SPS/Machine/1/B/n0 in the client's store is /1/B/n0 on the service, so these are
            // nodes the pull has just brought.
            agent.Manager()->GetNode(FormatW(u"/SPS/Machine/1/B/n%d", int(i)), &node);
            // The round number keeps the text new: in round 1 the service holds driver-0 from the
            // round before, and the client writes changed-1.
            const std::u16string text = FormatW(u"changed-%d", round);
            node->SetStringValue(u"v", text.c_str());
            batch.push_back(node);
        }
        agent.Manager()->PutNodesDirect(batch, true);
    }
    size_t Pulled() {
        std::vector<std::u16string> names;
        agent.Manager()->EnumNodes(u"/SPS/Machine/1/B", true, &names);
        return names.size();
    }
};

// The two vectors must pair up by round, because each share is computed within one round and the
// median is taken over the shares. With a client time of 2.0 s and a driver time of 0.5 s the
// share is (2.0 - 0.5) / 2.0 = 0.75; it turns negative if the driver is slower.
void Report(const char* what, const std::vector<double>& client, const std::vector<double>& peer) {
    const BenchStats c = Summarize(client);
    const BenchStats p = Summarize(peer);
    std::vector<double> shares;
    for (size_t i = 0; i < client.size(); ++i) {
        shares.push_back((client[i] - peer[i]) / client[i]);
    }
    const BenchStats s = Summarize(shares);
    std::printf("%-5s client %.3f s [%.3f..%.3f]  driver %.3f s [%.3f..%.3f]  client's share %.2f "
                "[%.2f..%.2f]\n",
                what, c.median, c.low, c.high, p.median, p.low, p.high, s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
    UploadBenchSettings settings;
    // Set before Parse, so it is the default that --files overrides.
    settings.files = 10000;
    if (!settings.Parse(argc, argv, argv[0])) {
        return 2;
    }
    const fs::path root =
        settings.dir.empty() ? fs::temp_directory_path() / "nodestore-sync-bench" : fs::path(settings.dir);
    // Whatever folder --dir names is deleted here with its contents, and again at the end, so it
    // must be one that holds nothing else.
    fs::remove_all(root);
    fs::create_directories(root);
    // Done before the testbed starts and before CurlDriver creates its handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    testbed::Testbed server;
    testbed::Options options;
    options.stateDir = (root / "server").string();
    std::string error;
    if (!server.Start(options, &error)) {
        std::fprintf(stderr, "the testbed does not start: %s\n", error.c_str());
        return 1;
    }
    const std::string endpoint = server.EndpointText();
    const size_t at = endpoint.find("http_url=");
    // Cuts out the text between "http_url=", which is 9 characters long, and the end of its line.
    // With the key at 20 and the line break at 50, it takes 50 - 20 - 9 = 21 characters from
    // position 29.
    const std::string base = endpoint.substr(at + 9, endpoint.find('\n', at) - at - 9);
    // Widens character by character, which is right for ASCII text.
    const std::u16string url(base.begin(), base.end());
    for (size_t i = 0; i < settings.files; ++i) {
        server.dataStore.Put(kMachineId, "/1/B/n" + std::to_string(i),
                             {Text("v", "value-" + std::to_string(i))});
    }
    // A tenth, but at least one node: 10000 gives 1000, and 5 gives 1 instead of 0.
    const size_t changed = std::max<size_t>(1, settings.files / 10);
    const std::string bank = base + "/nodebanks/" + std::to_string(kMachineId);

    CurlDriver driver;
    std::vector<double> pullClient, pullPeer, pushClient, pushPeer;
    for (int round = 0; round < settings.repeat; ++round) {
        // Lives for one round only; its destructor wipes the store before the next round builds
        // another.
        Client client(root / "client", url);
        pullClient.push_back(client.Sync(false));
        // A pull that fell short would look fast, so the run ends rather than report it.
        if (client.Pulled() != settings.files) {
            std::fprintf(stderr, "the pull brought %zu nodes, not %zu\n", client.Pulled(),
                         settings.files);
            return 1;
        }
        std::string reply;
        auto start = Clock::now();
        // The reply is collected but not parsed or stored, so that work counts towards the
        // client's share.
        if (driver.Send(bank + "?since=0", nullptr, &reply) != 200) {
            std::fprintf(stderr, "the driver's pull failed\n");
            return 1;
        }
        pullPeer.push_back(SecondsSince(start));

        // Changes are made before the clock in Sync starts, so the push figure leaves out the
        // local writes.
        client.Change(changed, round);
        // Taken before the push; an unchanged head afterwards means that nothing reached the
        // service.
        const uint64_t head = server.dataStore.Snapshot(kMachineId).head;
        pushClient.push_back(client.Sync(true));
        if (server.dataStore.Snapshot(kMachineId).head == head) {
            std::fprintf(stderr, "the push changed nothing on the service\n");
            return 1;
        }
        // The same changes as the client sent them: full snapshots of the nodes.
        nb::NodeList list;
        // Reads the head again, because the client's push has just moved it.
        list.set_current_revision(server.dataStore.Snapshot(kMachineId).head);
        for (size_t i = 0; i < changed; ++i) {
            nb::Node* node = list.add_changes();
            node->set_path("/1/B/n" + std::to_string(i) + "/");
            *node->add_properties() = Text("v", "driver-" + std::to_string(round));
        }
        // Serialized before the clock starts, so the driver's time covers only the request and its
        // reply.
        const std::string body = list.SerializeAsString();
        start = Clock::now();
        if (driver.Send(bank + "/putNodes", &body, &reply) != 200) {
            std::fprintf(stderr, "the driver's push failed\n");
            return 1;
        }
        pushPeer.push_back(SecondsSince(start));
    }
    std::printf("%zu nodes pulled, %zu pushed, %d rounds\n", settings.files, changed,
                settings.repeat);
    Report("pull", pullClient, pullPeer);
    Report("push", pushClient, pushPeer);
    // Stopped before the root folder is removed, since the server keeps its state in there.
    server.Stop();
    curl_global_cleanup();
    fs::remove_all(root);
    return 0;
}
