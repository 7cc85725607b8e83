// The second process of the node store's channel tests: a client of the
// manager's channel that runs one scenario and prints what each step gave,
// one "name 0xRESULT" line each, then "end".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "include/tests/TestRuntimeFolder.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/ipc/ProxyValues.h"
#include "nodestore/tests/PeerSinks.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using namespace Nimbol;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

void Report(const char* name, HRESULT hr) {
    std::printf("%s 0x%08X\n", name, uint32_t(hr));
    std::fflush(stdout);
}

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

class VetoSink final : public nodestoretest::ChangeSinkBase {
public:
    HRESULT OnChange(IChangeInfo* change) override {
        if (change->GetTiming() == 0) {
            change->SetResult(2);  // cancel
        }
        return S_OK;
    }
};

using nodestoretest::AnswerSink;
using nodestoretest::Make;
using nodestoretest::RecordSink;

HRESULT Put(INodeBankMgr* mgr, const char16_t* path, uint32_t value) {
    CVorPtr<INode> node;
    HRESULT hr = mgr->GetNode(path, &node);
    if (SUCCEEDED(hr)) {
        node->SetDwordValue(u"v", value);
        hr = mgr->SaveNode(node);
    }
    return hr;
}

HRESULT Read(INodeBankMgr* mgr, const char16_t* path, uint32_t expected) {
    CVorPtr<INode> node;
    HRESULT hr = mgr->OpenNode(path, &node);
    uint32_t value = 0;
    if (SUCCEEDED(hr)) {
        hr = node->GetDwordValue(u"v", &value);
    }
    return SUCCEEDED(hr) && value != expected ? E_UNEXPECTED : hr;
}

// The list of accounts whose node banks a sync is asked for.
CVorPtr<IVorDataObject> Accounts(const char16_t* account) {
    CVorPtr<IVorDataObject> accounts;
    accounts.Attach(vxLib::CreateKeyValueCollection());
    accounts->SetStringW(0, account);
    return accounts;
}

// Every remote slot against the service's store, below root (a node path
// every user may reach).
void Everything(INodeBankMgr* mgr, const std::u16string& root, const std::string& exportFile) {
    const std::u16string a = root + u"/A";
    const std::u16string b = root + u"/B";
    const std::u16string c = root + u"/C";
    Report("put", Put(mgr, a.c_str(), 5));
    Report("open", Read(mgr, a.c_str(), 5));
    Report("copy", mgr->CopyNode(a.c_str(), b.c_str()));
    Report("move", mgr->MoveNode(b.c_str(), c.c_str()));
    CVorPtr<IEnumNodes> names;
    uint64_t count = 0;
    HRESULT hr = mgr->EnumNodes(root.c_str(), &names);
    if (SUCCEEDED(hr)) {
        hr = names->Count(&count);
    }
    Report("enum", SUCCEEDED(hr) && count != 2 ? E_UNEXPECTED : hr);
    uint32_t state = 0;
    Report("state", mgr->GetSyncState(a.c_str(), &state, nullptr));
    // A node read through the proxy asks the service for its state too.
    CVorPtr<INode> node;
    uint32_t nodeState = 9;
    hr = mgr->OpenNode(a.c_str(), &node);
    if (SUCCEEDED(hr)) {
        hr = node->GetSyncState(&nodeState);
    }
    Report("node-state", SUCCEEDED(hr) && nodeState != state ? E_UNEXPECTED : hr);
    Report("delete", mgr->DeleteNode(c.c_str()));
    Report("sync", mgr->SyncAllDatabases());
    // A batch written at once, and a sync of the node banks of the user the
    // session names.
    const std::u16string direct = root + u"/Direct";
    CVorPtr<INode> batched;
    hr = mgr->GetNode(direct.c_str(), &batched);
    CVorPtr<IVorIndexValueCollection> batch = NewValueList();
    if (SUCCEEDED(hr)) {
        batched->SetDwordValue(u"v", 6);
        batch->AppendObject(batched);
        hr = mgr->PutNodesDirect(batch, 0);
    }
    Report("put-direct", SUCCEEDED(hr) ? Read(mgr, direct.c_str(), 6) : hr);
    Report("sync-paths", mgr->SyncDatabases(Accounts(u"ann")));
    const std::u16string file = HostPathToWindows(exportFile).windowsPath;
    Report("export", mgr->ExportNodes(root.c_str(), file.c_str()));
    CVorPtr<VetoSink> veto = Make<VetoSink>();
    uint64_t cookie = 0;
    const std::u16string filter = root + u"/Vetoed*";
    Report("advise", mgr->AdviseSink(filter.c_str(), 0, 0, 0xFFFFFFFFu, veto, &cookie));
    const std::u16string vetoed = root + u"/Vetoed";
    Report("vetoed", Put(mgr, vetoed.c_str(), 1));
    Report("unadvise", mgr->UnadviseSink(cookie));
    Report("after", Put(mgr, vetoed.c_str(), 1));
    // A watcher here reaches the node of a record that does not carry it.
    CVorPtr<RecordSink> records = Make<RecordSink>();
    const std::u16string recordFilter = root + u"/Rec*";
    Report("record-advise",
           mgr->AdviseSink(recordFilter.c_str(), 0, TimingAfter, NodeMove, records, &cookie));
    const std::u16string source = root + u"/Source";
    const std::u16string moved = root + u"/Recorded";
    Put(mgr, source.c_str(), 3);
    mgr->MoveNode(source.c_str(), moved.c_str());
    RecordSink::Seen seen;
    const bool came = records->WaitFor(NodeMove, TimingAfter, &seen);
    Report("record-node", came ? seen.node : E_FAIL);
    Report("record-state", came && seen.value != 3 ? E_UNEXPECTED : came ? seen.state : E_FAIL);
    Report("record-unadvise", mgr->UnadviseSink(cookie));
}

// What a user may not do, and what it may in its own hive.
void Refusals(INodeBankMgr* mgr, const std::u16string& otherUser, const std::u16string& ownUser) {
    const std::u16string own = u"/SPS/AllUsers/" + ownUser + u"/1/Peer";
    Report("own-put", Put(mgr, own.c_str(), 4));
    Report("own-open", Read(mgr, own.c_str(), 4));
    const std::u16string other = u"/SPS/AllUsers/" + otherUser + u"/1/Settings";
    CVorPtr<INode> node;
    Report("other-get", mgr->GetNode(other.c_str(), &node));
    Report("other-delete", mgr->DeleteNode(other.c_str()));
    Report("other-copy", mgr->CopyNode(u"/OPS/Shared", other.c_str()));
    Report("service-hive", mgr->OpenNode(u"/SVS/Machine/Tasks", &node));
    Report("delete-all", mgr->DeleteNode(u"/SPS"));
    Report("suspend", mgr->SetSyncSuspended(1));
    Report("resync", mgr->ForceResync());
    Report("delete-users", mgr->AutoDeleteUsers(otherUser.c_str()));
    Report("unload-other", mgr->UnloadUserDBs(otherUser.c_str()));
    Report("sync-other", mgr->SyncDatabases(Accounts(otherUser.c_str())));
    // The shared hive stays open.
    CVorPtr<INode> shared;
    Report("shared", mgr->GetNode(u"/OPS/Shared", &shared));
}

CVorPtr<IVorMemory> Bytes(const std::string& text) {
    CVorPtr<IVorMemory> memory;
    MakeMemoryObject(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &memory);
    return memory;
}

// The secure data of an application of the session's user: kept, read back,
// deleted.
void SecureData(INodeBankMgr* mgr, uint32_t application) {
    CVorPtr<IVorMemory> challenge, privateKey, salt, publicKey;
    Report("get-none", mgr->GetSecureData(application, &challenge, &privateKey, &salt, &publicKey));
    Report("put", mgr->PutSecureData(application, 1, nullptr, Bytes("pub"), Bytes("priv"),
                                     Bytes("salt")));
    HRESULT hr = mgr->GetSecureData(application, &challenge, &privateKey, &salt, &publicKey);
    const auto text = [](const CVorPtr<IVorMemory>& memory) {
        return memory ? std::string(static_cast<const char*>(memory->GetData()), memory->GetSize())
                      : std::string();
    };
    if (SUCCEEDED(hr) && (text(privateKey) != "priv" || text(salt) != "salt" ||
                          text(publicKey) != "pub" || !challenge)) {
        hr = E_UNEXPECTED;
    }
    Report("get", hr);
    Report("delete", mgr->DeleteSecureData(application));
}

// The text value "v" of a node, as the service's bags carry it.
HRESULT SaveText(INodeBankMgr* mgr, const std::u16string& path, const std::u16string& text) {
    CVorPtr<INode> node;
    HRESULT hr = mgr->GetNode(path.c_str(), &node);
    if (SUCCEEDED(hr)) {
        hr = node->SetStringValue(u"v", text.c_str());
    }
    return SUCCEEDED(hr) ? mgr->SaveNode(node) : hr;
}

bool HasText(INodeBankMgr* mgr, const std::u16string& path, const std::u16string& text) {
    CVorPtr<INode> node;
    CVorPtr<IVorString> value;
    return SUCCEEDED(mgr->OpenNode(path.c_str(), &node)) &&
           SUCCEEDED(node->GetStringValue(u"v", &value)) && value && value->GetWide() == text;
}

// Commands of the session's user, one a line, until the input ends.
void Lines(INodeBankMgr* mgr) {
    // Only a broken store keeps a change from arriving this long.
    constexpr auto kFailsafe = std::chrono::seconds(120);
    Say("ready");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, path, text;
        words >> command >> path >> text;
        if (command == "save") {
            Report("save", SaveText(mgr, Wide(path), Wide(text)));
        } else if (command == "wait") {
            const auto giveUp = std::chrono::steady_clock::now() + kFailsafe;
            bool arrived = HasText(mgr, Wide(path), Wide(text));
            while (!arrived && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                arrived = HasText(mgr, Wide(path), Wide(text));
            }
            Report("wait", arrived ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        }
    }
}

}  // namespace

// peer <scenario> [arguments]
//   everything <node root> <export file>
//   refusals <other user> <the session's user>
//   secure <application>: says "ready", and makes the secure data's round
//     trip once a line on its input says that its session has its user
//   lines: says "ready", then runs a command a line until its input ends:
//     "save <path> <text>" writes the node's text value, "wait <path> <text>"
//     reads it until it holds the text
//   hold <key>: advises a change sink and a secure sink, says "advised", and
//     keeps them until its input ends
int main(int argc, char** argv) {
    testruntime::Use();
    if (argc < 2) {
        return 2;
    }
    const std::string scenario = argv[1];
    CVorPtr<CNodeBankMgrClient> client = Make<CNodeBankMgrClient>();
    INodeBankMgr* mgr = client.Get();
    if (scenario == "everything" && argc == 4) {
        Everything(mgr, Wide(argv[2]), argv[3]);
    } else if (scenario == "refusals" && argc == 4) {
        Refusals(mgr, Wide(argv[2]), Wide(argv[3]));
    } else if (scenario == "lines" && argc == 2) {
        Lines(mgr);
    } else if (scenario == "secure" && argc == 3) {
        Say("ready");
        std::string line;
        std::getline(std::cin, line);
        SecureData(mgr, uint32_t(std::stoul(argv[2])));
    } else if (scenario == "hold" && argc == 3) {
        CVorPtr<VetoSink> veto = Make<VetoSink>();
        CVorPtr<AnswerSink> answer = Make<AnswerSink>();
        uint64_t cookie = 0;
        Report("advise", mgr->AdviseSink(u"/OPS/Held/*", 0, 0, 0xFFFFFFFFu, veto, &cookie));
        Report("secure", mgr->AdviseSecureSyncSink(uint32_t(std::stoul(argv[2])), answer, &cookie));
        Say("advised");
        std::string line;
        std::getline(std::cin, line);
    } else {
        return 2;
    }
    Say("end");
    return 0;
}
