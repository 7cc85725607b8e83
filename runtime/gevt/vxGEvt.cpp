// The global-event module vxGEvt.dll: the event manager, a client of the
// broker's channel. Events raised here go to the broker; the broker delivers
// them back over each subscriber's connection, where the sinks run. When the
// broker ends (it restarts with the service), the manager connects to the new
// one and subscribes again, so that a process that only listens keeps its
// events.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "include/VorBaseImpl.h"
#include "runtime/gevt/GevtProtocol.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace vxgevt {
namespace {

using vxLib::CVorPtr;

class CGlobalEvent final : public IVorGlobalEvent, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorGlobalEvent;
        return AnswerQuery(out, known ? static_cast<IVorGlobalEvent*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void Set(REFGUID id, uint32_t number, IVorDataObject* data) {
        m_id = id;
        m_number = number;
        m_data = data;
    }
    HRESULT GetId(GUID* id) override {
        if (!id) {
            return E_POINTER;
        }
        *id = m_id;
        return S_OK;
    }
    uint32_t GetNumber() override { return m_number; }
    HRESULT GetData(IVorDataObject** data) override {
        if (!data) {
            return E_POINTER;
        }
        *data = CVorPtr<IVorDataObject>(m_data).Detach();
        return S_OK;
    }

private:
    GUID m_id{};
    uint32_t m_number = 0;
    CVorPtr<IVorDataObject> m_data;
};

class CEventManager;

// The handler of deliveries on this process's connection to the broker.
class CDeliveryHandler final : public IVorCommandCallback, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) override;

    std::mutex lock;
    std::multimap<GUID, CVorPtr<IVorGlobalEventSink>, GuidMemoryLess> sinks;
};

HRESULT CDeliveryHandler::Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
    // Only the broker's own connection delivers; the broker is root or this user.
    (void)peer;
    CVorPtr<IVorDataObject> in;
    GUID eventId{};
    uint32_t number = 0;
    if (!vxLib::QueryInto(request, IID_IVorDataObject, in) || !in->GetGuid(kKeyEventId, &eventId) ||
        !in->GetUInt32(kKeyNumber, &number)) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorBase> dataBase;
    CVorPtr<IVorDataObject> data;
    if (in->GetObject(kKeyData, &dataBase)) {
        vxLib::QueryInto(dataBase.Get(), IID_IVorDataObject, data);
    }
    std::vector<CVorPtr<IVorGlobalEventSink>> targets;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto [first, last] = sinks.equal_range(eventId);
        for (auto it = first; it != last; ++it) {
            targets.push_back(it->second);
        }
    }
    for (auto& sink : targets) {
        sink->OnEvent(eventId, number, data);
    }
    return S_OK;
}

// What the end handlers share with the manager; a handler may run after the
// manager is gone, so it holds this, never the manager.
struct CLinkState {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t endedGeneration = 0;  // the last connection the broker ended
    bool stopping = false;
};

// Told by the channel when the broker ends the connection of its generation.
class CEndHandler final : public IVorCommandCallback, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Invoke(REFGUID, IVorIpcPeer*, IVorBase*, IVorBase**) override {
        std::lock_guard<std::mutex> guard(state->lock);
        state->endedGeneration = std::max(state->endedGeneration, generation);
        state->changed.notify_all();
        return S_OK;
    }

    std::shared_ptr<CLinkState> state;
    uint64_t generation = 0;
};

// Between attempts to reach a broker that is not back yet.
constexpr auto kReconnectInterval = std::chrono::milliseconds(250);

class CEventManager final : public IVorGlobalEventManager, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorGlobalEventManager;
        return AnswerQuery(out, known ? static_cast<IVorGlobalEventManager*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT FinalConstruct() override {
        return CreateModuleObject(&m_delivery) == VOR_S_OK ? VOR_S_OK : VOR_E_OUTOFMEMORY;
    }
    void FinalRelease() override {
        {
            std::lock_guard<std::mutex> guard(m_link->lock);
            m_link->stopping = true;
            m_link->changed.notify_all();
        }
        if (m_watcher.joinable()) {
            m_watcher.join();
        }
        CloseRetired();
        if (m_channel) {
            m_channel->Close();
        }
        if (m_delivery) {
            m_delivery->Release();
        }
    }

    HRESULT CreateEvent(REFGUID eventId, uint32_t number, IVorDataObject* data,
                        IVorGlobalEvent** event) override {
        if (!event) {
            return E_POINTER;
        }
        *event = nullptr;
        if (!data) {
            return E_INVALIDARG;
        }
        CGlobalEvent* created = nullptr;
        if (FAILED(CreateModuleObject(&created))) {
            return E_OUTOFMEMORY;
        }
        created->Set(eventId, number, data);
        *event = created;
        return S_OK;
    }

    HRESULT RaiseSync(IVorGlobalEvent* event, DWORD timeoutMs) override {
        return Raise(event, true, timeoutMs);
    }
    HRESULT RaiseAsync(IVorGlobalEvent* event) override { return Raise(event, false, 0); }

    HRESULT Subscribe(REFGUID eventId, DWORD, IVorGlobalEventSink* sink) override {
        if (!sink) {
            return E_INVALIDARG;
        }
        CVorPtr<IVorIpcChannel> channel;
        HRESULT hr = Channel(&channel);
        if (FAILED(hr)) {
            return hr;
        }
        {
            std::lock_guard<std::mutex> guard(m_delivery->lock);
            m_delivery->sinks.emplace(eventId, sink);
        }
        hr = SendId(channel, kCmdSubscribe, eventId);
        if (FAILED(hr)) {
            // A refused sink is not kept: its caller may free it, and it must
            // not be subscribed again on a reconnect.
            std::lock_guard<std::mutex> guard(m_delivery->lock);
            auto [first, last] = m_delivery->sinks.equal_range(eventId);
            for (auto it = first; it != last; ++it) {
                if (it->second.Get() == sink) {
                    m_delivery->sinks.erase(it);
                    break;
                }
            }
        }
        return hr;
    }

    HRESULT Unsubscribe(REFGUID eventId, IVorGlobalEventSink* sink) override {
        bool last = true;
        {
            std::lock_guard<std::mutex> guard(m_delivery->lock);
            auto [first, end] = m_delivery->sinks.equal_range(eventId);
            for (auto it = first; it != end;) {
                it = (!sink || it->second.Get() == sink) ? m_delivery->sinks.erase(it) : ++it;
            }
            last = m_delivery->sinks.count(eventId) == 0;
        }
        CVorPtr<IVorIpcChannel> channel;
        if (!last || FAILED(Channel(&channel))) {
            return S_OK;
        }
        return SendId(channel, kCmdUnsubscribe, eventId);
    }

    HRESULT UnsubscribeAll() override {
        std::vector<GUID> ids;
        {
            std::lock_guard<std::mutex> guard(m_delivery->lock);
            for (auto& [id, sink] : m_delivery->sinks) {
                ids.push_back(id);
            }
        }
        for (const auto& id : ids) {
            Unsubscribe(id, nullptr);
        }
        return S_OK;
    }

private:
    // The connection to the broker, opened on first use and again after the
    // broker ended the last one; a new connection subscribes to every event
    // that has sinks here.
    HRESULT Channel(IVorIpcChannel** out) {
        std::lock_guard<std::mutex> guard(m_lock);
        RetireEndedChannel();
        if (!m_channel) {
            if (!m_ipc) {
                m_ipc = LoadIpcBeside(reinterpret_cast<const void*>(&GetModuleObjectCount));
            }
            if (!m_ipc) {
                return VOR_E_NOTIMPL;
            }
            // A delivery to a subscriber is bounded by the sync raise's wait.
            m_ipc->SetTimeouts(kVorIpcConnectTimeoutMs, kGlobalEventSyncTimeoutMs * 2);
            CVorPtr<IVorIpcChannel> channel;
            HRESULT hr = m_ipc->Connect(kBrokerChannel, &channel);
            if (FAILED(hr)) {
                return hr;
            }
            CEndHandler* end = nullptr;
            if (FAILED(CreateModuleObject(&end))) {
                channel->Close();
                return E_OUTOFMEMORY;
            }
            end->state = m_link;
            end->generation = ++m_generation;
            channel->AddHandler(kCmdDeliver, m_delivery);
            channel->AddHandler(VORIPC_CMD_ENDED, end);
            end->Release();
            for (const GUID& id : SubscribedIds()) {
                SendId(channel, kCmdSubscribe, id);
            }
            m_channel = channel;
            if (!m_watcher.joinable()) {
                m_watcher = std::thread([this] { Watch(); });
            }
        }
        *out = CVorPtr<IVorIpcChannel>(m_channel).Detach();
        return S_OK;
    }

    // Under m_lock. A channel the broker ended is closed later, by the
    // watcher: this may run on one of that channel's own threads.
    void RetireEndedChannel() {
        if (m_channel && Ended(m_generation)) {
            m_retired.push_back(std::move(m_channel));
        }
    }

    bool Ended(uint64_t generation) {
        std::lock_guard<std::mutex> guard(m_link->lock);
        return m_link->endedGeneration >= generation;
    }

    std::vector<GUID> SubscribedIds() {
        std::vector<GUID> ids;
        std::lock_guard<std::mutex> guard(m_delivery->lock);
        for (auto it = m_delivery->sinks.begin(); it != m_delivery->sinks.end();
             it = m_delivery->sinks.upper_bound(it->first)) {
            ids.push_back(it->first);
        }
        return ids;
    }

    void CloseRetired() {
        std::vector<CVorPtr<IVorIpcChannel>> retired;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            retired.swap(m_retired);
        }
        for (auto& channel : retired) {
            channel->Close();
        }
    }

    // Waits for the broker to end a connection; while there are sinks, the
    // watcher connects again until a broker answers.
    void Watch() {
        uint64_t handled = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_link->lock);
                m_link->changed.wait(
                    lock, [&] { return m_link->stopping || m_link->endedGeneration > handled; });
                if (m_link->stopping) {
                    return;
                }
                handled = m_link->endedGeneration;
            }
            {
                // Without sinks nothing reconnects now, and the dead channel
                // is closed here rather than kept until the next call.
                std::lock_guard<std::mutex> guard(m_lock);
                RetireEndedChannel();
            }
            while (!SubscribedIds().empty()) {
                CVorPtr<IVorIpcChannel> channel;
                const bool connected = SUCCEEDED(Channel(&channel));
                CloseRetired();
                if (connected) {
                    break;
                }
                std::unique_lock<std::mutex> lock(m_link->lock);
                if (m_link->changed.wait_for(lock, kReconnectInterval,
                                             [&] { return m_link->stopping; })) {
                    return;
                }
            }
            CloseRetired();
        }
    }

    static HRESULT SendId(IVorIpcChannel* channel, REFGUID command, REFGUID eventId) {
        CVorPtr<IVorDataObject> request;
        request.Attach(vxLib::CreateKeyValueCollection());
        if (!request || !request->SetGuid(kKeyEventId, &eventId)) {
            return E_OUTOFMEMORY;
        }
        CVorPtr<IVorBase> reply;
        return channel->Send(command, request, &reply);
    }

    HRESULT Raise(IVorGlobalEvent* event, bool wait, DWORD timeoutMs) {
        if (!event) {
            return E_INVALIDARG;
        }
        GUID id{};
        CVorPtr<IVorDataObject> data;
        if (FAILED(event->GetId(&id)) || FAILED(event->GetData(&data))) {
            return E_INVALIDARG;
        }
        CVorPtr<IVorIpcChannel> channel;
        HRESULT hr = Channel(&channel);
        if (FAILED(hr)) {
            return hr;
        }
        CVorPtr<IVorDataObject> request;
        request.Attach(vxLib::CreateKeyValueCollection());
        if (!request || !request->SetGuid(kKeyEventId, &id) ||
            !request->SetUInt32(kKeyNumber, event->GetNumber()) ||
            (data && !request->SetObject(kKeyData, data)) || !request->SetBool(kKeyWait, wait) ||
            !request->SetUInt32(kKeyTimeout, timeoutMs)) {
            return E_OUTOFMEMORY;
        }
        CVorPtr<IVorBase> reply;
        return channel->Send(kCmdRaise, request, &reply);
    }

    std::mutex m_lock;
    CVorPtr<IVorIpc> m_ipc;
    CVorPtr<IVorIpcChannel> m_channel;
    uint64_t m_generation = 0;  // of m_channel
    std::vector<CVorPtr<IVorIpcChannel>> m_retired;
    CDeliveryHandler* m_delivery = nullptr;
    std::shared_ptr<CLinkState> m_link = std::make_shared<CLinkState>();
    std::thread m_watcher;
};

}  // namespace
}  // namespace vxgevt

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorGlobalEvents) {
        return CreateFactoryOf<vxgevt::CEventManager>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
