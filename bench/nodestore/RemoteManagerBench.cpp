// The manager through its channel against the same calls in process, side
// by side in one run, with the channel's bare round trip beside them:
//   GetNodeLocal / GetNodeRemote   one stored node read by path
//   PutNodeLocal / PutNodeRemote   one stored node written with a new value
//   ChannelRoundTrip               a request of the same shape (instance id
//                                  and a path) to a handler that does nothing
//   nodestore_remote_bench --benchmark_repetitions=5 [--benchmark_* options]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/nodestore/BenchKeys.h"
#include "include/tests/TestRuntimeFolder.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/ipc/NodeBankMgrServer.h"
#include "nodestore/ipc/ProxyValues.h"
#include "nodestore/utils/SecureData.h"

namespace fs = std::filesystem;
using namespace Nimbol;

namespace {

// World's constructor saves a node at this path before any benchmark runs, so OpenNode has
// something to open. ChannelRoundTrip sends the same text as payload only.
constexpr char16_t kPath[] = u"/OPS/Bench/Node";
constexpr char16_t kEchoChannel[] = u"bench_echo";
// AddHandler and Send must name the same id, or the echo request does not reach NothingHandler.
constexpr GUID kEchoCall = MakeGuid("{0B000001-0000-4000-8000-000000000001}");

// Takes the place of a sync agent for the database: it does no work in any method, so whatever the
// store asks of it adds next to nothing to the timings.
class IdleSync : public ISyncManagerLink {
public:
    // Hands every caller the same cookie, 1. That is enough because UnregisterPushSink ignores the
    // cookie it is given.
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
    bool HasSyncRequestMark(std::u16string_view) override { return false; }
    HRESULT IsPathPending(std::u16string_view, std::u16string_view, bool* pending) override {
        *pending = false;
        return S_OK;
    }
    HRESULT SetSuspended(bool) override { return S_OK; }
    // The one method here that reports failure; it clears the output first so the caller is not
    // left with an older transport.
    HRESULT GetUserTransport(std::shared_ptr<IVorTransport>* out, std::u16string_view) override {
        out->reset();
        return E_POINTER;
    }
};

// Invoke ignores its arguments and leaves the reply unset, so a round trip to it costs the
// channel's work and no handler work.
class NothingHandler final : public IVorCommandCallback, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Invoke(REFGUID, IVorIpcPeer*, IVorBase*, IVorBase**) override { return S_OK; }
};

// The HRESULT of CreateModuleObject is not passed on, so a caller learns of a failure by testing
// the pointer for null, as World does.
template <class T>
CVorPtr<T> Make() {
    T* made = nullptr;
    CreateModuleObject(&made);
    CVorPtr<T> held;
    held.Attach(made);
    return held;
}

// One store, its server, a proxy and a manager in process, for the whole run.
struct World {
    fs::path folder;
    // keys and sync are handed to db by address. They are declared before db because members are
    // destroyed in reverse order, which keeps both alive until World has dropped its own reference
    // to db.
    BenchKeys keys;
    IdleSync sync;
    std::shared_ptr<CNodeBankDB> db;
    CVorPtr<CNodeBankMgrServer> server;
    CVorPtr<CNodeBankMgrClient> client;
    CVorPtr<CNodeBankMgrObject> local;
    // ipc is created through this loader, so the loader is declared first and outlives it.
    CModuleLoader loader;
    CVorPtr<IVorIpc> ipc;
    CVorPtr<IVorIpcServer> echo;
    CVorPtr<IVorIpcChannel> echoChannel;
    // Stays false on every early return of the constructor; main reads it before running a
    // benchmark.
    bool ok = false;

    World() : folder(fs::temp_directory_path() / "nodestore-remote-bench") {
        // Clears what an interrupted run may have left, so the store starts empty.
        fs::remove_all(folder);
        fs::create_directories(folder);
        setenv("VX_ROOT", folder.c_str(), 1);
        testruntime::Use();
        SetMachineKeyPath((folder / "machine.key").string());
        db = std::make_shared<CNodeBankDB>();
        if (FAILED(db->Initialize((folder / "data").string(), &keys))) {
            return;
        }
        db->SetSyncManager(&sync);
        // The server, client and local manager are made without being given the database, so it
        // has to be published for the process before them. The destructor withdraws it again.
        SetProcessDatabaseSet(db);
        server = Make<CNodeBankMgrServer>();
        client = Make<CNodeBankMgrClient>();
        local = Make<CNodeBankMgrObject>();
        if (!server || FAILED(server->Start()) || !client || !local) {
            return;
        }
        CVorPtr<INode> node;
        if (FAILED(local->GetNode(kPath, &node)) || FAILED(node->SetDwordValue(u"v", 0)) ||
            FAILED(local->SaveNode(node))) {
            return;
        }
        // The chain stops at the first failure and leaves ok false. The handler is added before
        // the echo server starts, and the server starts before the channel connects to it.
        CVorPtr<NothingHandler> nothing = Make<NothingHandler>();
        ok = SUCCEEDED(CreateIpcObject(loader, &ipc)) &&
             SUCCEEDED(ipc->CreateServer(kEchoChannel, &echo)) &&
             SUCCEEDED(echo->AddHandler(kEchoCall, nothing)) && SUCCEEDED(echo->Start()) &&
             SUCCEEDED(ipc->Connect(kEchoChannel, &echoChannel));
    }
    // Users go before what they use: the channel before its server, the proxy before the store's
    // server, and all managers before the database closes. The folder goes last. db is set before
    // the constructor's first return, so Close has an object even after a failed setup.
    ~World() {
        echoChannel.Release();
        echo.Release();
        client.Release();
        server.Release();
        local.Release();
        SetProcessDatabaseSet(nullptr);
        db->Close();
        fs::remove_all(folder);
    }
};

// Built on the first call, which main makes, and destroyed at process exit, after main has
// returned.
World& TheWorld() {
    static World world;
    return world;
}

void GetNode(benchmark::State& state, INodeBankMgr* mgr) {
    for (auto _ : state) {
        // Declared inside the loop, so releasing the node is timed along with opening it.
        CVorPtr<INode> node;
        if (FAILED(mgr->OpenNode(kPath, &node))) {
            // SkipWithError does not leave the loop by itself; the return does.
            state.SkipWithError("OpenNode failed");
            return;
        }
    }
}

void PutNode(benchmark::State& state, INodeBankMgr* mgr) {
    // Opened once, ahead of the loop, so only setting the value and saving are timed.
    CVorPtr<INode> node;
    if (FAILED(mgr->OpenNode(kPath, &node))) {
        state.SkipWithError("OpenNode failed");
        return;
    }
    uint32_t value = 0;
    for (auto _ : state) {
        // Counts 1, 2, 3 and so on within one run, so consecutive saves carry different values.
        node->SetDwordValue(u"v", ++value);
        if (FAILED(mgr->SaveNode(node))) {
            state.SkipWithError("SaveNode failed");
            return;
        }
    }
}

void GetNodeLocal(benchmark::State& state) {
    GetNode(state, TheWorld().local.Get());
}
void GetNodeRemote(benchmark::State& state) {
    GetNode(state, TheWorld().client.Get());
}
void PutNodeLocal(benchmark::State& state) {
    PutNode(state, TheWorld().local.Get());
}
void PutNodeRemote(benchmark::State& state) {
    PutNode(state, TheWorld().client.Get());
}

void ChannelRoundTrip(benchmark::State& state) {
    World& world = TheWorld();
    const GUID instance = MakeGuid("{0B000002-0000-4000-8000-000000000002}");
    for (auto _ : state) {
        // The request is built anew in each iteration, so the figure includes filling the list as
        // well as sending it.
        CVorPtr<IVorIndexValueCollection> request = NewValueList();
        request->AppendGuid(&instance);
        AppendText(request, kPath);
        CVorPtr<IVorBase> reply;
        if (FAILED(world.echoChannel->Send(kEchoCall, request, &reply))) {
            state.SkipWithError("Send failed");
            return;
        }
    }
}

}  // namespace

BENCHMARK(GetNodeLocal)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetNodeRemote)->Unit(benchmark::kMicrosecond);
BENCHMARK(PutNodeLocal)->Unit(benchmark::kMicrosecond);
BENCHMARK(PutNodeRemote)->Unit(benchmark::kMicrosecond);
BENCHMARK(ChannelRoundTrip)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Forces the setup here, so its time does not fall into the first benchmark and a failure ends
    // the program with 1.
    if (!TheWorld().ok) {
        std::fprintf(stderr, "the store, its server or the channel could not be set up\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
