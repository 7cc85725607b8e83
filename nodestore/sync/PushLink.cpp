/*
 * Connects sinks of the sync manager to the runtime's push client. Each sink gets one adapter,
 * shared by all its channels and id texts; the adapter is what the client knows, and it passes
 * updates to the sink under its own lock. The link keeps the adapters and a count of successful
 * registrations under m_lock, so that its destructor can undo exactly what is still held. An
 * adapter can outlive the link through the client's references, hence it is detached before it is
 * released.
 */
#include "nodestore/sync/PushLink.h"

#include <vector>

#include "include/VorBaseImpl.h"
#include "nodestore/utils/ObjectLoader.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

const TraceSource& Source() {
    static const TraceSource source = RegisterTraceSource("SyncPush");
    return source;
}

}  // namespace

// The runtime's sink of one sync-manager sink. It lives as long as the
// runtime holds it; Detach leaves it forwarding nowhere.
class CPushSinkAdapter final : public IVorPushSink, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorPushSink;
        return AnswerQuery(out, known ? static_cast<IVorPushSink*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

    HRESULT OnUpdate(const WCHAR* name, DWORD, DWORD, IVorByteBuffer* payload) override {
        std::string bytes;
        // A missing or empty payload leaves bytes empty, and the sink is still told about the
        // update.
        if (payload && payload->GetSize() && payload->GetBytes()) {
            bytes.assign(reinterpret_cast<const char*>(payload->GetBytes()), payload->GetSize());
        }
        // Held while the sink runs, so that Detach waits for it.
        std::lock_guard lock(m_lock);
        // The target must not destroy the link from inside OnPushUpdate: the destructor's Detach
        // takes this same lock, which is not recursive, and would wait for its own thread.
        if (m_target && name) {
            m_target->OnPushUpdate(name, bytes);
        }
        return S_OK;
    }

    void Attach(IPushSinkLink* target) {
        std::lock_guard lock(m_lock);
        m_target = target;
    }
    void Detach() { Attach(nullptr); }

private:
    std::mutex m_lock;
    IPushSinkLink* m_target = nullptr;
};

std::unique_ptr<CVorPushLink> CVorPushLink::Create(IVorPushClient* client) {
    // On both paths the link ends up owning one reference, added here for a client passed in or
    // received from CreateInstance. The destructor releases it once.
    if (client) {
        client->AddRef();
    } else {
        IVorInstanceFactory* loader = GetObjectLoader();
        if (!loader) {
            return nullptr;
        }
        const HRESULT hr = loader->CreateInstance(CLSID_VorPushClient, IID_IVorPushClient,
                                                  reinterpret_cast<void**>(&client));
        loader->Release();
        if (FAILED(hr) || !client) {
            TraceWarning(Source(), "No push client (0x%08X)", uint32_t(hr));
            return nullptr;
        }
    }
    return std::unique_ptr<CVorPushLink>(new CVorPushLink(client));
}

CVorPushLink::CVorPushLink(IVorPushClient* client) : m_client(client) {}

CVorPushLink::~CVorPushLink() {
    std::map<std::tuple<IPushSinkLink*, uint32_t, std::u16string>, uint32_t> held;
    std::map<IPushSinkLink*, CPushSinkAdapter*> adapters;
    {
        std::lock_guard lock(m_lock);
        // The maps are emptied under the lock, and the client is called after it is released, so
        // these calls do not run with m_lock held.
        held.swap(m_held);
        adapters.swap(m_adapters);
    }
    for (const auto& [key, count] : held) {
        const auto& [sink, channel, idText] = key;
        // One call for each registration that succeeded: a sink registered twice for the same
        // channel and id text is unregistered twice.
        for (uint32_t i = 0; i < count; ++i) {
            m_client->UnRegisterSink(adapters[sink], BYTE(channel), idText.c_str(), channel);
        }
    }
    // The adapters are cut off only now because the calls above still pass them to the client.
    for (auto& [sink, adapter] : adapters) {
        adapter->Detach();
        adapter->Release();
    }
    m_client->Release();
}

HRESULT CVorPushLink::RegisterSink(IPushSinkLink* sink, uint32_t channel,
                                   std::u16string_view idText, uint32_t) {
    if (!sink) {
        return E_POINTER;
    }
    std::lock_guard lock(m_lock);
    CPushSinkAdapter*& adapter = m_adapters[sink];
    if (!adapter) {
        if (FAILED(CreateModuleObject(&adapter))) {
            // operator[] has already put a null entry in the map; it is removed so that the
            // destructor never meets a null adapter.
            m_adapters.erase(sink);
            return E_OUTOFMEMORY;
        }
        adapter->Attach(sink);
    }
    const std::u16string name(idText);
    // BYTE keeps the low eight bits of the channel, and the last argument carries all of it:
    // 0x0102 goes out as 2 and 0x0102.
    const HRESULT hr = m_client->RegisterSink(adapter, BYTE(channel), name.c_str(), channel);
    // A failed registration is not counted, but its adapter stays in the map for the sink's next
    // attempt or the destructor.
    if (SUCCEEDED(hr)) {
        ++m_held[{sink, channel, name}];
    }
    return hr;
}

HRESULT CVorPushLink::UnRegisterSink(IPushSinkLink* sink, uint32_t channel,
                                     std::u16string_view idText, uint32_t) {
    std::lock_guard lock(m_lock);
    auto adapter = m_adapters.find(sink);
    const std::u16string name(idText);
    auto held = m_held.find({sink, channel, name});
    if (adapter == m_adapters.end() || held == m_held.end()) {
        return E_INVALIDARG;
    }
    const HRESULT hr =
        m_client->UnRegisterSink(adapter->second, BYTE(channel), name.c_str(), channel);
    // The count drops only when the client agreed, so a refused call can be repeated. At zero the
    // entry goes, while the adapter stays until the link is destroyed.
    if (SUCCEEDED(hr) && --held->second == 0) {
        m_held.erase(held);
    }
    return hr;
}

}  // namespace Nimbol
