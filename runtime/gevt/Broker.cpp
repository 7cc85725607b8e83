// vxgevtd, the global-event broker: serves the broker channel, keeps which
// connection subscribed to which event id, stamps each raised event with the
// raiser's uid and SID and delivers it over every subscriber's connection.
// Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <string>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/gevt/GevtProtocol.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using vxLib::CVorPtr;
using namespace vxgevt;

class CHandler final : public IVorCommandCallback {
public:
    using Fn = HRESULT (*)(IVorIpcPeer*, IVorDataObject*);
    // withoutRequest: the end of a connection, told with its peer only.
    explicit CHandler(Fn fn, bool withoutRequest = false)
        : m_fn(fn), m_withoutRequest(withoutRequest) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid != IID_IVorBase && iid != IID_IVorCommandCallback) {
            *out = nullptr;
            return VOR_E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IVorCommandCallback*>(this);
        return VOR_S_OK;
    }
    ULONG AddRef() override { return 1; }  // static lifetime
    ULONG Release() override { return 1; }
    HRESULT Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase**) override {
        if (m_withoutRequest) {
            return m_fn(peer, nullptr);
        }
        CVorPtr<IVorDataObject> data;
        if (!vxLib::QueryInto(request, IID_IVorDataObject, data)) {
            return E_INVALIDARG;
        }
        return m_fn(peer, data);
    }

private:
    Fn m_fn;
    bool m_withoutRequest;
};

// Subscribers by event id, and the event ids of each connection, so that a
// connection's subscriptions are bounded and go when it ends.
std::mutex g_lock;
std::map<GUID, std::set<std::u16string>, GuidMemoryLess> g_subscribers;
std::map<std::u16string, std::set<GUID, GuidMemoryLess>> g_subscriptionsOf;
IVorIpcServer* g_server = nullptr;

// --print-subscriptions: a line per subscription on the standard output, and
// one per subscription that went with its connection, for whoever started the
// broker to see its subscribers come and go.
bool g_printSubscriptions = false;

// Under g_lock. Leaves no empty rows behind: ids nobody holds cost nothing.
void DropSubscription(REFGUID id, const std::u16string& name) {
    auto subscribers = g_subscribers.find(id);
    if (subscribers != g_subscribers.end()) {
        subscribers->second.erase(name);
        if (subscribers->second.empty()) {
            g_subscribers.erase(subscribers);
        }
    }
    auto ids = g_subscriptionsOf.find(name);
    if (ids != g_subscriptionsOf.end()) {
        ids->second.erase(id);
        if (ids->second.empty()) {
            g_subscriptionsOf.erase(ids);
        }
    }
}

HRESULT OnSubscribe(IVorIpcPeer* peer, IVorDataObject* request) {
    GUID id{};
    if (!request->GetGuid(kKeyEventId, &id)) {
        return E_INVALIDARG;
    }
    const std::u16string name = peer->GetName();
    std::lock_guard<std::mutex> guard(g_lock);
    auto& ids = g_subscriptionsOf[name];
    if (!ids.contains(id) && ids.size() >= kMaxSubscriptionsPerConnection) {
        return VORGEVT_E_BUSY;
    }
    ids.insert(id);
    g_subscribers[id].insert(name);
    if (g_printSubscriptions) {
        std::printf("subscribed %s %u\n", GuidToStringA(id).c_str(), unsigned(peer->GetPid()));
        std::fflush(stdout);
    }
    return S_OK;
}

HRESULT OnUnsubscribe(IVorIpcPeer* peer, IVorDataObject* request) {
    GUID id{};
    if (!request->GetGuid(kKeyEventId, &id)) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    DropSubscription(id, peer->GetName());
    return S_OK;
}

// A subscriber's connection ended: its subscriptions go with it.
HRESULT OnEnded(IVorIpcPeer* peer, IVorDataObject*) {
    const std::u16string name = peer->GetName();
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = g_subscriptionsOf.find(name);
    if (found == g_subscriptionsOf.end()) {
        return S_OK;
    }
    const std::set<GUID, GuidMemoryLess> ids = found->second;
    for (const GUID& id : ids) {
        DropSubscription(id, name);
        if (g_printSubscriptions) {
            std::printf("unsubscribed %s %u\n", GuidToStringA(id).c_str(),
                        unsigned(peer->GetPid()));
        }
    }
    std::fflush(stdout);
    return S_OK;
}

// Delivers to every subscriber at once; a subscriber whose connection has
// ended is forgotten. The first failure is the result.
HRESULT Deliver(REFGUID id, std::vector<std::u16string> targets, CVorPtr<IVorDataObject> request) {
    std::vector<HRESULT> results(targets.size(), S_OK);
    auto send = [&](size_t i) {
        CVorPtr<IVorBase> reply;
        results[i] = g_server->SendTo(kCmdDeliver, targets[i].c_str(), request, &reply);
    };
    std::vector<std::thread> threads;
    std::vector<size_t> unstarted;
    for (size_t i = 0; i < targets.size(); ++i) {
        // Out of threads the delivery still happens, here: a failed thread
        // start must not end the broker.
        try {
            threads.emplace_back(send, i);
        } catch (...) {
            unstarted.push_back(i);
        }
    }
    for (size_t i : unstarted) {
        send(i);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    HRESULT first = S_OK;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (results[i] == VORIPC_E_BROKEN) {
            std::lock_guard<std::mutex> guard(g_lock);
            DropSubscription(id, targets[i]);
        } else if (FAILED(results[i]) && SUCCEEDED(first)) {
            first = results[i];
        }
    }
    return first;
}

// Asynchronous raises wait here for one of a fixed set of delivery threads. A
// raiser that outruns the subscribers is refused once the queue is full, so
// that no local process can make the broker grow without bound; synchronous
// raises are delivered on their handler's thread and never queued.
class CDeliveryPool {
public:
    static constexpr size_t kThreads = 4;

    void Start() {
        for (size_t i = 0; i < kThreads; ++i) {
            m_threads.emplace_back([this] { Run(); });
        }
    }

    // False when the queue is full.
    bool Post(REFGUID id, std::vector<std::u16string> targets, CVorPtr<IVorDataObject> deliver) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping || m_queue.size() >= kMaxQueuedAsyncRaises) {
                return false;
            }
            m_queue.push_back({id, std::move(targets), std::move(deliver)});
        }
        m_ready.notify_one();
        return true;
    }

    // Drops what is still queued: the broker is going away with its channel.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
            m_queue.clear();
        }
        m_ready.notify_all();
        for (auto& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }

private:
    struct Raise {
        GUID id;
        std::vector<std::u16string> targets;
        CVorPtr<IVorDataObject> deliver;
    };

    void Run();

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Raise> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

CDeliveryPool g_pool;

void CDeliveryPool::Run() {
    for (;;) {
        Raise raise;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                return;
            }
            raise = std::move(m_queue.front());
            m_queue.pop_front();
        }
        Deliver(raise.id, std::move(raise.targets), std::move(raise.deliver));
    }
}

HRESULT OnRaise(IVorIpcPeer* peer, IVorDataObject* request) {
    GUID id{};
    uint32_t number = 0;
    bool wait = false;
    if (!request->GetGuid(kKeyEventId, &id) || !request->GetUInt32(kKeyNumber, &number) ||
        !request->GetBool(kKeyWait, &wait)) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorBase> object;
    CVorPtr<IVorDataObject> data;
    if (request->GetObject(kKeyData, &object)) {
        vxLib::QueryInto(object.Get(), IID_IVorDataObject, data);
    }
    if (!data) {
        data.Attach(vxLib::CreateKeyValueCollection());
    }
    // The stamp replaces whatever the raiser put under its keys.
    if (!data || !data->SetUInt32(kGlobalEventRaiserUidKey, peer->GetUid()) ||
        !data->SetStringW(kGlobalEventRaiserSidKey, peer->GetSid())) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> deliver;
    deliver.Attach(vxLib::CreateKeyValueCollection());
    if (!deliver || !deliver->SetGuid(kKeyEventId, &id) ||
        !deliver->SetUInt32(kKeyNumber, number) || !deliver->SetObject(kKeyData, data)) {
        return E_OUTOFMEMORY;
    }
    std::vector<std::u16string> targets;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto found = g_subscribers.find(id);
        if (found != g_subscribers.end()) {
            targets.assign(found->second.begin(), found->second.end());
        }
    }
    if (wait) {
        return Deliver(id, std::move(targets), deliver);
    }
    if (targets.empty()) {
        return S_OK;
    }
    if (!g_pool.Post(id, std::move(targets), deliver)) {
        return VORGEVT_E_BUSY;
    }
    return S_OK;
}

CHandler g_subscribe(OnSubscribe);
CHandler g_unsubscribe(OnUnsubscribe);
CHandler g_raise(OnRaise);
CHandler g_ended(OnEnded, true);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--print-subscriptions") {
            std::fprintf(stderr, "usage: vxgevtd [--print-subscriptions]\n");
            return 2;
        }
        g_printSubscriptions = true;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    auto ipc = LoadIpcBeside(reinterpret_cast<const void*>(&main));
    if (!ipc) {
        std::fprintf(stderr, "vxgevtd: vxIPC.dll did not load\n");
        return 1;
    }
    ipc->SetTimeouts(kVorIpcConnectTimeoutMs, kGlobalEventSyncTimeoutMs);
    g_pool.Start();
    CVorPtr<IVorIpcServer> server;
    HRESULT hr = ipc->CreateServer(kBrokerChannel, &server);
    if (SUCCEEDED(hr)) {
        g_server = server.Get();
        server->AddHandler(kCmdSubscribe, &g_subscribe);
        server->AddHandler(kCmdUnsubscribe, &g_unsubscribe);
        server->AddHandler(kCmdRaise, &g_raise);
        server->AddHandler(VORIPC_CMD_ENDED, &g_ended);
        hr = server->Start();
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "vxgevtd: the broker channel failed: 0x%08X\n", unsigned(hr));
        g_pool.Stop();
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stops, &signal);
    server->Stop();
    g_pool.Stop();
    return 0;
}
