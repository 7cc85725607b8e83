/*
 * Carries calls on objects over an IPC channel, with a client proxy on one side and a server
 * holding the targets on the other. The client connects on demand, has the server create an
 * instance under a random id, and forgets a broken connection so that a later call can build a new
 * one. The server registers a handler for each row of its call table and keeps targets by
 * interface and instance id. In shared mode both use a channel given to them, and the server
 * passes its fresh call ids to the client in a value list.
 */
#include "nodestore/ipc/InterfaceProxy.h"

#include <algorithm>
#include <new>

#include "nodestore/ipc/ProxyValues.h"
#include "nodestore/utils/ResultCodes.h"
#include "nodestore/utils/SecureData.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

// The source is registered on the first call and kept by the static, which C++ initialises once
// even when several threads arrive together.
TraceSource ClientSource() {
    static TraceSource source = RegisterTraceSource("InterfaceProxyClient");
    return source;
}

TraceSource ServerSource() {
    static TraceSource source = RegisterTraceSource("InterfaceProxyServer");
    return source;
}

// The all-zero GUID means "no instance" in m_instanceId. NewRandomGuid cannot produce it, because
// it sets a bit in byte 7 and in byte 8 whatever the random bytes are.
bool IsNullGuid(const GUID& id) {
    return id == GUID{};
}

// One registered row: calls the row's handler on the server while the link
// holds.
class CCommandHandler final : public IVorCommandCallback, public IVorBaseImpl {
public:
    // Takes the link and not the server, so a call that arrives after the server is gone still has
    // a valid object to ask.
    CCommandHandler(std::shared_ptr<CHandlerLink> link, CInterfaceProxyServer::Handler handler)
        : m_link(std::move(link)), m_handler(handler) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // The call id is not looked at, since this object was made for a single row. Enter and Leave
    // bracket the handler, and Cut on another thread waits until Leave has run.
    HRESULT Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) override {
        CInterfaceProxyServer* server = m_link->Enter();
        if (!server) {
            return PROXY_E_NO_HANDLER;
        }
        const HRESULT hr = (server->*m_handler)(peer, request, reply);
        m_link->Leave();
        return hr;
    }

private:
    // Shared ownership matters after the handler returns: the handler may have ended its own
    // server, and Invoke still has to call Leave on the link.
    std::shared_ptr<CHandlerLink> m_link;
    CInterfaceProxyServer::Handler m_handler;
};

// [0] instance id, [1] interface id.
bool ReadInstanceCall(IVorBase* request, GUID* instanceId, GUID* interfaceId) {
    // On false the first id may already have been written, so the outputs count only when both
    // reads succeed.
    CVorPtr<IVorValueCollection> list = AsValueList(request);
    return list && list->GetGuid(0, instanceId) && list->GetGuid(1, interfaceId);
}

}  // namespace

// Makes a random (version 4) GUID. On failure *id is left untouched.
bool NewRandomGuid(GUID* id) {
    uint8_t bytes[16];
    if (!FillRandomBytes(bytes, sizeof(bytes))) {
        return false;
    }
    // The two masks set the version and variant bits and keep the other bits random: 0xAB in byte
    // 7 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[7] = uint8_t((bytes[7] & 0x0F) | 0x40);  // Data3 is little-endian
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    *id = GuidFromBytes(bytes);
    return true;
}

// Every failure, a null object included, comes back as E_FAIL. The object's code lives in the
// module that loader holds, so the object must be released before the loader unloads.
HRESULT CreateIpcObject(CModuleLoader& loader, IVorIpc** out) {
    HRESULT hr = loader.LoadFromRuntimeFolder(kRuntimeModuleIpc);
    if (SUCCEEDED(hr)) {
        hr = loader.CreateObject(CLSID_VorIpc, IID_IVorIpc, reinterpret_cast<void**>(out));
    }
    return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

// ---- proxy ----

CInterfaceProxyClient::~CInterfaceProxyClient() {
    // The order matters: channels first, then the IPC object, and the module last, because their
    // code is in it. No release call goes to the server from here; Disconnect sends that one.
    m_sharedChannel.Release();
    m_channel.Release();
    m_ipc.Release();
    m_loader.Unload();
}

HRESULT CInterfaceProxyClient::SetSharedChannel(bool shared, IVorBase* channel) {
    CVorPtr<IVorIpcServer> server;
    vxLib::QueryInto(channel, IID_IVorIpcServer, server);
    // Shared mode without a server end is refused before anything is stored, so the earlier
    // setting stays. With shared false such a channel is accepted and m_sharedChannel becomes
    // empty.
    if (shared && !server) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    m_shared = shared;
    m_sharedChannel = server;
    return S_OK;
}

HRESULT CInterfaceProxyClient::SetPeerName(const WCHAR* name) {
    try {
        std::lock_guard guard(m_lock);
        // A null name is kept as an empty string. Call uses the name only in shared mode, to tell
        // SendTo which peer is meant.
        m_peerName = name ? name : u"";
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"SetPeerName");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Points the proxy at an instance that exists already, so Connect sends no create call. With
// m_ownsInstance false, ForgetConnection keeps the id and a reconnect goes on with the same
// instance.
HRESULT CInterfaceProxyClient::SetInstanceId(REFGUID instanceId) {
    std::lock_guard guard(m_lock);
    m_instanceId = instanceId;
    m_ownsInstance = false;
    return S_OK;
}

// Reads what WriteCallMap wrote: a count, then that many pairs of call id and fresh id. With
// *position 3 and a count of 2, the pairs are at 4, 5 and 6, 7, and *position ends at 8, ready for
// whatever follows in the list.
HRESULT CInterfaceProxyClient::ReadCallMap(IVorBase* list, DWORD* position) {
    CVorPtr<IVorValueCollection> values = AsValueList(list);
    uint64_t count = 0;
    if (!values || !position || !values->GetUInt64(*position, &count)) {
        return E_INVALIDARG;
    }
    ++*position;
    try {
        for (uint64_t i = 0; i < count; ++i) {
            GUID callId{};
            GUID freshId{};
            // Pairs read before a bad one stay in the map, and *position is then left at the start
            // of the bad pair.
            if (!values->GetGuid(*position, &callId) || !values->GetGuid(*position + 1, &freshId)) {
                return E_INVALIDARG;
            }
            *position += 2;
            std::lock_guard guard(m_lock);
            m_callMap[callId] = freshId;
        }
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"ReadCallMap");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Works in steps that are skipped when already done: open the channel (not in shared mode), create
// the remote instance if no id is set, mark the proxy connected. The lock is held only around
// member access, since the create call goes through Call, which takes it as well.
HRESULT CInterfaceProxyClient::Connect(const GUID* interfaceId) {
    std::u16string name;
    GUID instanceId{};
    GUID iid{};
    {
        std::lock_guard guard(m_lock);
        if (m_connected) {
            return S_OK;
        }
    }
    iid = interfaceId ? *interfaceId : GetInterfaceId();
    bool shared = false;
    {
        std::lock_guard guard(m_lock);
        m_interfaceId = iid;
        shared = m_shared;
        instanceId = m_instanceId;
    }
    if (!shared) {
        bool open = false;
        {
            std::lock_guard guard(m_lock);
            open = m_ipc && m_channel;
        }
        if (!open) {
            // After ForgetConnection the IPC object is still there without a channel; it is used
            // again and only the channel is opened anew.
            CVorPtr<IVorIpc> ipc;
            {
                std::lock_guard guard(m_lock);
                ipc = m_ipc;
            }
            if (!ipc && FAILED(CreateIpcObject(m_loader, &ipc))) {
                TraceError(ClientSource(), "no IPC object");
                return E_FAIL;
            }
            HRESULT hr = GetChannelName(&name);
            if (FAILED(hr)) {
                return hr;
            }
            CVorPtr<IVorIpcChannel> channel;
            hr = ipc->Connect(name.c_str(), &channel);
            if (FAILED(hr) || !channel) {
                TraceError(ClientSource(), "cannot connect the channel: 0x%08X", uint32_t(hr));
                return FAILED(hr) ? hr : E_FAIL;
            }
            // Both members are set only after the channel is open, so a failed attempt leaves them
            // as they were.
            std::lock_guard guard(m_lock);
            m_ipc = ipc;
            m_channel = channel;
        }
    }
    // An id given by SetInstanceId skips this block. In shared mode ReadCallMap must have run
    // before, or the create call finds no mapping and fails with PROXY_E_NO_HANDLER.
    if (IsNullGuid(instanceId)) {
        if (!NewRandomGuid(&instanceId)) {
            return E_FAIL;
        }
        const HRESULT hr = CreateRemoteInstance(instanceId, iid);
        if (FAILED(hr)) {
            TraceError(ClientSource(), "instance %s of %s not created: 0x%08X",
                       GuidToStringA(instanceId).c_str(), GuidToStringA(iid).c_str(), uint32_t(hr));
            // The channel is moved out under the lock and closed after it. It is empty in shared
            // mode, or when Call has already dropped it as broken.
            CVorPtr<IVorIpcChannel> dropped;
            {
                std::lock_guard guard(m_lock);
                // The server has no such instance: the next Connect asks again.
                m_instanceId = GUID{};
                m_connected = false;
                dropped = std::move(m_channel);
            }
            if (dropped) {
                dropped->Close();
            }
            return hr;
        }
        // This proxy made the id itself, so ForgetConnection may throw it away and let the next
        // Connect make another.
        std::lock_guard guard(m_lock);
        m_ownsInstance = true;
    }
    std::lock_guard guard(m_lock);
    m_connected = true;
    return S_OK;
}

// Does nothing without an instance id. If the release call fails, its error is returned and the id
// is not cleared here.
HRESULT CInterfaceProxyClient::Disconnect() {
    GUID instanceId{};
    GUID iid{};
    {
        std::lock_guard guard(m_lock);
        instanceId = m_instanceId;
        iid = m_interfaceId;
    }
    if (IsNullGuid(instanceId)) {
        return S_OK;
    }
    if (IsNullGuid(iid)) {
        iid = GetInterfaceId();  // never connected
    }
    // The release has to go out before the channel is closed, because it travels over that
    // channel. Its result is checked only afterwards, so that the channel is closed in either
    // case.
    const HRESULT hr = ReleaseRemoteInstance(instanceId, iid);
    CVorPtr<IVorIpcChannel> channel = OwnChannel();
    if (channel) {
        channel->Close();
    }
    if (FAILED(hr)) {
        TraceError(ClientSource(), "instance %s of %s not released: 0x%08X",
                   GuidToStringA(instanceId).c_str(), GuidToStringA(iid).c_str(), uint32_t(hr));
        return hr;
    }
    std::lock_guard guard(m_lock);
    m_instanceId = GUID{};
    return S_OK;
}

// Connects if needed, copies what it needs under the lock and sends without it, so a slow call
// does not hold up others. The own channel takes callId as it is; a shared one takes the fresh id
// the server registered for it.
HRESULT CInterfaceProxyClient::Call(REFGUID callId, IVorBase* request, IVorBase** reply) {
    if (!reply) {
        return E_POINTER;
    }
    *reply = nullptr;
    HRESULT hr = EnsureConnected();
    if (FAILED(hr)) {
        TraceError(ClientSource(), "not connected: 0x%08X", uint32_t(hr));
        return hr;
    }
    CVorPtr<IVorIpcChannel> channel;
    CVorPtr<IVorIpcServer> shared;
    GUID freshId{};
    bool mapped = false;
    std::u16string peer;
    {
        std::lock_guard guard(m_lock);
        if (!m_shared) {
            channel = m_channel;
        } else {
            shared = m_sharedChannel;
            auto found = m_callMap.find(callId);
            mapped = found != m_callMap.end();
            if (mapped) {
                freshId = found->second;
            }
            peer = m_peerName;
        }
    }
    if (channel) {
        hr = channel->Send(callId, request, reply);
        // The failed call is not repeated; the caller gets the error, and only the connection
        // state is reset for the next call.
        if (hr == VORIPC_E_BROKEN) {
            ForgetConnection(channel);
        }
        return hr;
    }
    if (!shared) {
        return E_POINTER;
    }
    // ReadCallMap has not delivered this id, so there is no address on the shared channel to send
    // to.
    if (!mapped) {
        return PROXY_E_NO_HANDLER;
    }
    return shared->SendTo(freshId, peer.c_str(), request, reply);
}

HRESULT CInterfaceProxyClient::CreateRemoteInstance(REFGUID instanceId, REFGUID interfaceId) {
    CVorPtr<IVorIndexValueCollection> request = NewValueList();
    if (!request || !request->AppendGuid(&instanceId) || !request->AppendGuid(&interfaceId)) {
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard guard(m_lock);
        // Stored before the call, because Call runs EnsureConnected first: a Connect entered from
        // there sees a non-null id and does not ask for a second instance. If the call fails,
        // Connect clears the id again.
        m_instanceId = instanceId;
    }
    CVorPtr<IVorBase> reply;
    const HRESULT hr = Call(kCallCreateInstance, request, &reply);
    if (FAILED(hr)) {
        TraceError(ClientSource(), "create-instance call failed: 0x%08X", uint32_t(hr));
    }
    return hr;
}

HRESULT CInterfaceProxyClient::ReleaseRemoteInstance(REFGUID instanceId, REFGUID interfaceId) {
    // The order is the one ReadInstanceCall expects on the server: instance id, then interface id.
    CVorPtr<IVorIndexValueCollection> request = NewValueList();
    if (!request || !request->AppendGuid(&instanceId) || !request->AppendGuid(&interfaceId)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorBase> reply;
    return Call(kCallReleaseInstance, request, &reply);
}

CVorPtr<IVorIpcChannel> CInterfaceProxyClient::OwnChannel() {
    std::lock_guard guard(m_lock);
    return m_channel;
}

GUID CInterfaceProxyClient::InstanceId() {
    std::lock_guard guard(m_lock);
    return m_instanceId;
}

// Takes the channel on which the call failed, not just "the current one". If two threads fail on
// channel A and one has already connected B, the other finds B in m_channel and leaves it alone.
void CInterfaceProxyClient::ForgetConnection(IVorIpcChannel* broken) {
    CVorPtr<IVorIpcChannel> dropped;
    {
        std::lock_guard guard(m_lock);
        if (m_channel.Get() != broken) {
            return;  // another call already reconnected
        }
        dropped = std::move(m_channel);
        m_connected = false;
        // An instance this proxy created is given up with its connection; an id set from outside
        // is kept for the reconnect.
        if (m_ownsInstance) {
            m_instanceId = GUID{};
            m_ownsInstance = false;
        }
    }
    TraceWarning(ClientSource(), "the connection ended; the next call connects again");
    dropped->Close();
}

// ---- handler link ----

CInterfaceProxyServer* CHandlerLink::Enter() {
    std::lock_guard guard(m_lock);
    if (!m_server) {
        return nullptr;
    }
    // The entry is made under the same lock that Cut waits with, so Cut either sees this call or
    // has already cleared m_server.
    m_running.insert(std::this_thread::get_id());
    return m_server;
}

void CHandlerLink::Leave() {
    std::lock_guard guard(m_lock);
    // Erasing by iterator removes a single entry, so a thread with another handler still running
    // further up its stack stays listed for that one.
    m_running.erase(m_running.find(std::this_thread::get_id()));
    m_idle.notify_all();
}

// Waits until the only handlers still running are on the calling thread, then clears the server
// pointer in the same hold of the lock, so that no call slips in between. With one handler here
// and one on another thread, size is 2 and count 1, so it waits; once the other leaves, both are 1
// and it goes on.
void CHandlerLink::Cut() {
    std::unique_lock guard(m_lock);
    const auto self = std::this_thread::get_id();
    // A handler that stops its own server is not waited for.
    m_idle.wait(guard, [&] { return m_running.size() == m_running.count(self); });
    m_server = nullptr;
}

// ---- server ----

CInterfaceProxyServer::CInterfaceProxyServer() : m_link(std::make_shared<CHandlerLink>(this)) {}

CInterfaceProxyServer::~CInterfaceProxyServer() {
    // Members of a derived class are already destroyed at this point, so handlers that use them
    // must have been cut off earlier, which OnDestroy does. The releases below then go from
    // channels to IPC object to module, as the objects need its code.
    m_link->Cut();
    m_sharedChannel.Release();
    m_server.Release();
    m_ipc.Release();
    m_loader.Unload();
}

HRESULT CInterfaceProxyServer::SetSharedChannel(bool shared, IVorBase* channel) {
    CVorPtr<IVorIpcChannel> client;
    vxLib::QueryInto(channel, IID_IVorIpcChannel, client);
    std::lock_guard guard(m_lock);
    m_shared = shared;
    // A call without a usable channel keeps the one set earlier.
    if (client) {
        m_sharedChannel = client;
    }
    return m_sharedChannel ? S_OK : E_INVALIDARG;
}

// Does nothing when already started. The lock is held throughout and RegisterHandlers takes it
// again, so m_lock must be a lock that one thread can take twice.
HRESULT CInterfaceProxyServer::Start() {
    std::lock_guard guard(m_lock);
    if (m_started) {
        return S_OK;
    }
    if (m_shared && !m_sharedChannel) {
        return E_INVALIDARG;
    }
    if (!m_shared) {
        if (!m_ipc && FAILED(CreateIpcObject(m_loader, &m_ipc))) {
            TraceError(ServerSource(), "no IPC object");
            return E_FAIL;
        }
        // Zero leaves the IPC object's own timeouts in place. They are set before the server end
        // is created.
        if (m_callTimeoutMs != 0) {
            m_ipc->SetTimeouts(kVorIpcConnectTimeoutMs, m_callTimeoutMs);
        }
        std::u16string name;
        HRESULT hr = GetChannelName(&name);
        // Stop does not drop m_server, so a later Start registers its handlers on the same server
        // object.
        if (SUCCEEDED(hr) && !m_server) {
            hr = m_ipc->CreateServer(name.c_str(), &m_server);
        }
        if (FAILED(hr) || !m_server) {
            TraceError(ServerSource(), "channel not created: 0x%08X", uint32_t(hr));
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    const HRESULT hr = RegisterHandlers();
    if (SUCCEEDED(hr)) {
        m_started = true;
    }
    return hr;
}

HRESULT CInterfaceProxyServer::RegisterHandlers() {
    const CallRow* rows = nullptr;
    size_t count = 0;
    GetCallTable(&rows, &count);
    std::lock_guard guard(m_lock);
    try {
        for (size_t i = 0; i < count; ++i) {
            CVorPtr<IVorCommandCallback> handler;
            handler.Attach(new CCommandHandler(m_link, rows[i].handler));
            handler->AddRef();
            GUID id = rows[i].callId;
            HRESULT hr = E_POINTER;
            if (m_shared) {
                // On a shared channel each row gets a random id, so servers with the same call
                // table can use one channel without their ids meeting.
                if (!NewRandomGuid(&id)) {
                    return E_FAIL;
                }
                // Kept in table order, because WriteCallMap pairs m_freshIds[i] with row i.
                m_freshIds.push_back(id);
                hr = m_sharedChannel ? m_sharedChannel->AddHandler(id, handler) : E_POINTER;
            } else if (m_server) {
                hr = m_server->AddHandler(id, handler);
            }
            if (FAILED(hr)) {
                return hr;
            }
            // Only ids that were really added are listed here; Stop removes exactly these.
            m_registered.push_back(id);
        }
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"RegisterHandlers");
        return E_OUTOFMEMORY;
    }
    // The own server starts after its handlers are in place, so an early call does not find a row
    // missing. A shared channel is not started from here.
    return m_shared ? S_OK : m_server->Start();
}

// The id is registered as given, in shared mode too, and WriteCallMap does not list it. In
// own-channel mode it needs the server object that Start creates, else the result is E_POINTER.
// Stop removes the handler, and the next Start brings back only the table's rows.
HRESULT CInterfaceProxyServer::AddExtraHandler(REFGUID id, Handler handler) {
    std::lock_guard guard(m_lock);
    try {
        CVorPtr<IVorCommandCallback> callback;
        callback.Attach(new CCommandHandler(m_link, handler));
        callback->AddRef();
        HRESULT hr = E_POINTER;
        if (m_shared && m_sharedChannel) {
            hr = m_sharedChannel->AddHandler(id, callback);
        } else if (!m_shared && m_server) {
            hr = m_server->AddHandler(id, callback);
        }
        if (SUCCEEDED(hr)) {
            m_registered.push_back(id);
        }
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CInterfaceProxyServer::Stop() {
    CVorPtr<IVorIpcServer> server;
    CVorPtr<IVorIpcChannel> shared;
    std::vector<GUID> registered;
    bool wasShared = false;
    {
        std::lock_guard guard(m_lock);
        // Tests for a channel and not for m_started, so handlers left by a Start that failed
        // half-way are removed as well.
        if (m_shared ? !m_sharedChannel : !m_server) {
            return S_OK;
        }
        server = m_server;
        shared = m_sharedChannel;
        // Swapping empties the member, so a second Stop does not remove the same ids again. The
        // channel calls below run outside the lock, which handlers of this server need too.
        registered.swap(m_registered);
        wasShared = m_shared;
        m_started = false;
        m_freshIds.clear();
    }
    for (const GUID& id : registered) {
        if (wasShared) {
            shared->RemoveHandler(id);
        } else {
            server->RemoveHandler(id);
        }
    }
    // The shared channel goes on running; only this server's handlers are taken off it.
    if (wasShared) {
        return S_OK;
    }
    return server->Stop();
}

// The order matters: first no new calls are routed here, then Cut waits for running ones, and only
// then are the maps emptied, when no handler on another thread can add or look up a target.
void CInterfaceProxyServer::OnDestroy() {
    Stop();
    // No handler of this server runs after this (but one on this thread).
    m_link->Cut();
    // Declared outside the locked block, so the objects are released after m_lock is free and
    // their clean-up does not run under it.
    ObjectMap targets;
    ObjectMap callbacks;
    {
        std::lock_guard guard(m_lock);
        targets.swap(m_targets);
        callbacks.swap(m_callbacks);
        m_targetIndex.clear();
        m_callbackCounts.clear();
    }
}

// Asking again for an instance that exists succeeds and changes nothing. CreateTarget runs with
// m_lock held, which keeps two requests for one id from making two objects.
HRESULT CInterfaceProxyServer::CreateInstance(REFGUID instanceId, REFGUID interfaceId) {
    try {
        std::lock_guard guard(m_lock);
        auto& row = m_targets[interfaceId];
        if (row.count(instanceId) && row[instanceId]) {
            return S_OK;
        }
        CVorPtr<IVorBase> object;
        const HRESULT hr = CreateTarget(interfaceId, &object);
        if (FAILED(hr)) {
            return hr;
        }
        if (!object) {
            return E_FAIL;
        }
        // The index leads from an object's address back to its id. ReleaseInstance must remove the
        // entry, or a later object at the same address would be taken for this one.
        m_targetIndex[reinterpret_cast<uintptr_t>(object.Get())] = instanceId;
        row[instanceId] = object;
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"CreateInstance");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Gives an id to an object made on the server side. Registering it again under the same interface
// returns the id it has; under another interface it gets a new id, and the index then holds the
// newer one.
HRESULT CInterfaceProxyServer::RegisterInstance(GUID* instanceId, REFGUID interfaceId,
                                                IVorBase* object) {
    if (!instanceId || !object) {
        return E_INVALIDARG;
    }
    try {
        std::lock_guard guard(m_lock);
        const auto address = reinterpret_cast<uintptr_t>(object);
        auto indexed = m_targetIndex.find(address);
        auto& row = m_targets[interfaceId];
        if (indexed != m_targetIndex.end() && row.count(indexed->second)) {
            *instanceId = indexed->second;
            return S_OK;
        }
        GUID id{};
        if (!NewRandomGuid(&id)) {
            return E_FAIL;
        }
        row[id] = object;
        m_targetIndex[address] = id;
        *instanceId = id;
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"RegisterInstance");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CInterfaceProxyServer::FindInstanceId(GUID* instanceId, REFGUID interfaceId,
                                              IVorBase* object) {
    if (!instanceId) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    auto indexed = m_targetIndex.find(reinterpret_cast<uintptr_t>(object));
    auto row = m_targets.find(interfaceId);
    if (indexed == m_targetIndex.end() || row == m_targets.end() ||
        !row->second.count(indexed->second)) {
        return E_INVALIDARG;
    }
    *instanceId = indexed->second;
    return S_OK;
}

HRESULT CInterfaceProxyServer::ReleaseInstance(REFGUID instanceId, REFGUID interfaceId) {
    // Outlives the locked block, so the object is still alive during OnInstanceReleased, and the
    // server's reference goes only when the function returns, outside the lock.
    CVorPtr<IVorBase> released;
    {
        std::lock_guard guard(m_lock);
        auto row = m_targets.find(interfaceId);
        if (row == m_targets.end()) {
            return E_UNEXPECTED;
        }
        auto found = row->second.find(instanceId);
        if (found == row->second.end() || !found->second) {
            return E_UNEXPECTED;
        }
        released = std::move(found->second);
        row->second.erase(found);
        auto indexed = m_targetIndex.find(reinterpret_cast<uintptr_t>(released.Get()));
        // The object may since have been registered under another interface with a newer id; that
        // index entry must survive the release of the older one.
        if (indexed != m_targetIndex.end() && indexed->second == instanceId) {
            m_targetIndex.erase(indexed);
        }
    }
    OnInstanceReleased(instanceId, interfaceId);
    return S_OK;
}

// Appends the count and then the pairs, the layout ReadCallMap reads. A table of 2 rows adds 5
// values: the count, call id 0, fresh id 0, call id 1, fresh id 1.
HRESULT CInterfaceProxyServer::WriteCallMap(IVorBase* list) {
    CVorPtr<IVorIndexValueCollection> values;
    if (!vxLib::QueryInto(list, IID_IVorIndexValueCollection, values)) {
        return E_INVALIDARG;
    }
    const CallRow* rows = nullptr;
    size_t count = 0;
    GetCallTable(&rows, &count);
    std::lock_guard guard(m_lock);
    if (m_freshIds.size() != count) {
        return E_UNEXPECTED;  // not a started shared-mode server
    }
    values->AppendUInt64(count);
    for (size_t i = 0; i < count; ++i) {
        values->AppendGuid(&rows[i].callId);
        values->AppendGuid(&m_freshIds[i]);
    }
    return S_OK;
}

// Returns a smart pointer and not a bare address, so the target stays alive for the caller even if
// another thread releases the instance meanwhile.
CVorPtr<IVorBase> CInterfaceProxyServer::FindTarget(REFGUID interfaceId, REFGUID instanceId) {
    std::lock_guard guard(m_lock);
    auto row = m_targets.find(interfaceId);
    if (row == m_targets.end()) {
        return {};
    }
    auto found = row->second.find(instanceId);
    return found == row->second.end() ? CVorPtr<IVorBase>() : found->second;
}

HRESULT CInterfaceProxyServer::OnCreateInstanceCall(IVorIpcPeer* peer, IVorBase* request,
                                                    IVorBase**) {
    GUID instanceId{};
    GUID interfaceId{};
    if (!ReadInstanceCall(request, &instanceId, &interfaceId)) {
        return E_INVALIDARG;
    }
    // Looked up beforehand, because CreateInstance returns S_OK for new and existing instances
    // alike, and OnInstanceCreated is meant for new ones only.
    const bool known = FindTarget(interfaceId, instanceId);
    const HRESULT hr = CreateInstance(instanceId, interfaceId);
    if (SUCCEEDED(hr) && !known) {
        OnInstanceCreated(peer, instanceId, interfaceId);
    }
    return hr;
}

HRESULT CInterfaceProxyServer::OnReleaseInstanceCall(IVorIpcPeer*, IVorBase* request, IVorBase**) {
    GUID instanceId{};
    GUID interfaceId{};
    if (!ReadInstanceCall(request, &instanceId, &interfaceId)) {
        return E_INVALIDARG;
    }
    // Releasing an instance that is unknown or already released gives the client E_UNEXPECTED.
    return ReleaseInstance(instanceId, interfaceId);
}

}  // namespace Nimbol
