/*
 * Carries the node store manager's interface to another process: each remote operation becomes one
 * value list sent under its call id, and the reply is unpacked into the caller's outputs.
 * BeginRequest connects on demand and puts the instance id first; the operation then appends its
 * inputs in the order the other side reads them. Nodes that come back are tied to this proxy, so
 * their own manager calls take the same path. Sinks travel the other way: a local sink server runs
 * over the proxy's channel, and m_changeSinks and m_secureSinks record what is advised, guarded by
 * m_sinkLock. A few operations never use the channel and run in the calling process.
 */
#include "nodestore/ipc/NodeBankMgrClient.h"

#include <new>
#include <vector>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/ipc/NodeBankMgrCalls.h"
#include "nodestore/ipc/NodeBankSecureSyncSinkProxy.h"
#include "nodestore/ipc/NodeBankSinkProxy.h"
#include "nodestore/ipc/ProxyValues.h"
#include "nodestore/utils/ResultCodes.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

// The static is initialized on the first call, so the source is registered once however many
// threads trace.
TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankMgrClient");
    return source;
}

constexpr char16_t kForceBindingValue[] = u"EnableForceBinding";
// Equal in value to PROXY_E_NO_HANDLER, so it means a missing value only where it comes from
// GetDwordValue. ForceBinding returns a failed OpenNode before it compares against this code.
constexpr HRESULT kValueNotFound = HRESULT(0x80070490u);

// Attach takes over the reference that came with the new object, and the query takes a second one
// for out. The local pointer gives up the first on return, so a failed query leaves no object
// behind.
template <class T>
HRESULT NewSinkServer(CVorPtr<IInterfaceProxyServer>& out) {
    T* made = nullptr;
    if (FAILED(CreateModuleObject(&made)) || !made) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorBase> object;
    object.Attach(static_cast<IInterfaceProxyServer*>(made));
    return vxLib::QueryInto(object.Get(), IID_IInterfaceProxyServer, out) ? S_OK : E_UNEXPECTED;
}

}  // namespace

// Takes back what is still advised, then disconnects. Results are ignored, because nobody is left
// to receive them.
CNodeBankMgrClient::~CNodeBankMgrClient() {
    bool changes = false;
    std::vector<std::pair<uint32_t, uint64_t>> secure;
    {
        // The cookies are copied out and the lock dropped before any call: UnadviseAllSinks and
        // UnadviseSecureSyncSink take m_sinkLock themselves, and Unadvise erases from the very map
        // this loop walks.
        std::lock_guard guard(m_sinkLock);
        changes = !m_changeSinks.cookies.empty();
        for (const auto& [cookie, key] : m_secureSinks.keys) {
            secure.emplace_back(key, cookie);
        }
    }
    if (changes) {
        UnadviseAllSinks();
    }
    // Secure sinks are listed for the whole service: each is taken back, or the
    // service would keep calling a proxy of a sink that is gone.
    for (const auto& [key, cookie] : secure) {
        UnadviseSecureSyncSink(key, cookie);
    }
    Disconnect();
    // The sink servers go last because the unadvise calls above still look up registration ids in
    // them.
    m_changeSinks.server.Release();
    m_secureSinks.server.Release();
}

// The proxy side is a separate base with its own pointer, so it is answered first. IVorBase and
// all eight manager versions share the INodeBankMgr pointer, which keeps the object's identity the
// same whichever of them a caller asks through.
HRESULT CNodeBankMgrClient::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    if (iid == IID_IInterfaceProxyClient) {
        return AnswerQuery(out, static_cast<IInterfaceProxyClient*>(this));
    }
    const bool known = iid == IID_IVorBase || iid == IID_INodeBankMgr || iid == IID_INodeBankMgr2 ||
                       iid == IID_INodeBankMgr3 || iid == IID_INodeBankMgr4 ||
                       iid == IID_INodeBankMgr5 || iid == IID_INodeBankMgr6 ||
                       iid == IID_INodeBankMgr7 || iid == IID_INodeBankMgr8;
    return AnswerQuery(out, known ? static_cast<INodeBankMgr*>(this) : nullptr);
}

HRESULT CNodeBankMgrClient::GetChannelName(std::u16string* name) {
    *name = kNodeBankMgrChannel;
    return S_OK;
}

// Starts every remote operation. The connection comes first because Connect may be what makes the
// instance id; reading the id earlier could send an empty or forgotten one. Position 0 is the
// instance id, so whatever the caller appends starts at position 1.
HRESULT CNodeBankMgrClient::BeginRequest(CVorPtr<IVorIndexValueCollection>& request) {
    const HRESULT hr = EnsureConnected();
    if (FAILED(hr)) {
        return hr;
    }
    request = NewValueList();
    const GUID instanceId = InstanceId();
    return request && request->AppendGuid(&instanceId) ? S_OK : E_OUTOFMEMORY;
}

// Sends the instance id at 0 and the text at 1. The text need not be a path: AutoDeleteUsers and
// UnloadUserDBs send a user through here.
HRESULT CNodeBankMgrClient::CallWithPath(REFGUID callId, const WCHAR* path,
                                         CVorPtr<IVorBase>& reply) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    if (!AppendText(request, path)) {
        return E_OUTOFMEMORY;
    }
    return Call(callId, request, &reply);
}

// For operations whose result is only the call's HRESULT: the reply is received and dropped. The
// order of the two texts is the meaning, source at 1 and destination at 2 for a copy or move.
HRESULT CNodeBankMgrClient::CallWithTwoPaths(REFGUID callId, const WCHAR* first,
                                             const WCHAR* second) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    if (!AppendText(request, first) || !AppendText(request, second)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorBase> reply;
    return Call(callId, request, &reply);
}

HRESULT CNodeBankMgrClient::CallPlain(REFGUID callId) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorBase> reply;
    return Call(callId, request, &reply);
}

// Takes the node at reply position 0. The reply is checked before out, so a null out yields
// E_POINTER only after the remote operation has already run. The node is attached before it is
// handed over; if that fails, *out stays untouched and the local pointer releases the node.
HRESULT CNodeBankMgrClient::ReadNodeReply(IVorBase* reply, INode** out) {
    CVorPtr<INode> node;
    if (!ReadStoreObject(AsValueList(reply), 0, IID_INode, reinterpret_cast<void**>(&node))) {
        return E_INVALIDARG;
    }
    if (!out) {
        return E_POINTER;
    }
    const HRESULT hr = AttachNode(node);
    if (FAILED(hr)) {
        return hr;
    }
    *out = node.Detach();
    return S_OK;
}

// A node read from the channel serves its manager calls through this proxy.
HRESULT CNodeBankMgrClient::AttachNode(INode* node) {
    CVorPtr<INodeInternal> internal;
    if (!vxLib::QueryInto(node, IID_INodeInternal, internal)) {
        return E_NOINTERFACE;
    }
    // The node gets this proxy as its manager, without which it could not reach the store it was
    // read from.
    internal->SetManager(this);
    return S_OK;
}

HRESULT CNodeBankMgrClient::GetNode(const WCHAR* path, INode** out) {
    CVorPtr<IVorBase> reply;
    const HRESULT hr = CallWithPath(kCallGetNode, path, reply);
    return FAILED(hr) ? hr : ReadNodeReply(reply, out);
}

HRESULT CNodeBankMgrClient::OpenNode(const WCHAR* path, INode** out) {
    CVorPtr<IVorBase> reply;
    const HRESULT hr = CallWithPath(kCallOpenNode, path, reply);
    return FAILED(hr) ? hr : ReadNodeReply(reply, out);
}

// Sends the node and then the silent flag. The node in the reply is only checked for being there;
// it is the caller's own node that gets attached to this proxy and stays in use.
HRESULT CNodeBankMgrClient::PutNodesFromDataCopy(INode* node, BYTE silent) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    if (!AppendStoreObject(request, node)) {
        return E_INVALIDARG;
    }
    request->AppendBool(silent != 0);
    CVorPtr<IVorBase> reply;
    hr = Call(kCallPutNodesFromDataCopy, request, &reply);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<INode> written;
    if (!ReadStoreObject(AsValueList(reply), 0, IID_INode, reinterpret_cast<void**>(&written))) {
        return E_INVALIDARG;
    }
    return AttachNode(node);
}

HRESULT CNodeBankMgrClient::DeleteNode(const WCHAR* path) {
    CVorPtr<IVorBase> reply;
    return CallWithPath(kCallDeleteNode, path, reply);
}

HRESULT CNodeBankMgrClient::CopyNode(const WCHAR* source, const WCHAR* destination) {
    return CallWithTwoPaths(kCallCopyNode, source, destination);
}

HRESULT CNodeBankMgrClient::MoveNode(const WCHAR* source, const WCHAR* destination) {
    return CallWithTwoPaths(kCallMoveNode, source, destination);
}

// The state crosses the channel as a signed 32-bit value and is cast back bit for bit, so -1 on
// the wire becomes 0xFFFFFFFF. A null state is accepted, and the last parameter is never written.
HRESULT CNodeBankMgrClient::GetSyncState(const WCHAR* path, uint32_t* state, uint64_t*) {
    CVorPtr<IVorBase> reply;
    const HRESULT hr = CallWithPath(kCallGetPathSyncState, path, reply);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorValueCollection> list = AsValueList(reply);
    int32_t value = 0;
    if (!list || !list->GetInt32(0, &value)) {
        return E_INVALIDARG;
    }
    if (state) {
        *state = uint32_t(value);
    }
    return hr;
}

HRESULT CNodeBankMgrClient::EnumNodes(const WCHAR* path, IEnumNodes** out) {
    CVorPtr<IVorBase> reply;
    const HRESULT hr = CallWithPath(kCallEnumNodes, path, reply);
    if (FAILED(hr)) {
        return hr;
    }
    // Unlike a node, the enumerator is not attached to this proxy. As in ReadNodeReply, a null out
    // is noticed only after the call.
    CVorPtr<IEnumNodes> names;
    if (!ReadStoreObject(AsValueList(reply), 0, IID_IEnumNodes, reinterpret_cast<void**>(&names))) {
        return E_INVALIDARG;
    }
    if (!out) {
        return E_POINTER;
    }
    *out = names.Detach();
    return S_OK;
}

HRESULT CNodeBankMgrClient::ExportNodes(const WCHAR* path, const WCHAR* filePath) {
    return CallWithTwoPaths(kCallExportNodes, path, filePath);
}

HRESULT CNodeBankMgrClient::SyncAllDatabases() {
    return CallPlain(kCallSyncLoadedDatabases);
}

HRESULT CNodeBankMgrClient::SetSyncSuspended(BYTE suspended) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    // Any nonzero byte is sent as true, so 1 and 2 mean the same to the receiver.
    request->AppendBool(suspended != 0);
    CVorPtr<IVorBase> reply;
    return Call(kCallRequestSync, request, &reply);
}

HRESULT CNodeBankMgrClient::DeleteSecureData(uint32_t applicationId) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    request->AppendUInt32(applicationId);
    CVorPtr<IVorBase> reply;
    return Call(kCallSendAppNodeBankCommand, request, &reply);
}

HRESULT CNodeBankMgrClient::PutSecureData(uint32_t applicationId, BYTE force, IVorMemory* answer,
                                          IVorMemory* publicKey, IVorMemory* privateKey,
                                          IVorMemory* salt) {
    if (!publicKey || !privateKey || !salt) {
        return E_INVALIDARG;
    }
    // The receiver reads by position, so a missing answer cannot simply be left out. A new memory
    // object takes its place and the layout stays fixed: application id 1, force 2, answer 3,
    // public key 4, private key 5, salt 6.
    CVorPtr<IVorMemory> sentAnswer(answer);
    if (!sentAnswer) {
        sentAnswer = NewMemory();
        if (!sentAnswer) {
            return E_OUTOFMEMORY;
        }
    }
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    request->AppendUInt32(applicationId);
    request->AppendBool(force != 0);
    request->AppendObject(sentAnswer);
    request->AppendObject(publicKey);
    request->AppendObject(privateKey);
    request->AppendObject(salt);
    CVorPtr<IVorBase> reply;
    return Call(kCallSetSecureData, request, &reply);
}

HRESULT CNodeBankMgrClient::GetSecureData(uint32_t applicationId, IVorMemory** challenge,
                                          IVorMemory** privateKey, IVorMemory** salt,
                                          IVorMemory** publicKey) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    request->AppendUInt32(applicationId);
    CVorPtr<IVorBase> reply;
    hr = Call(kCallGetSecureData, request, &reply);
    // Compared with S_OK and not tested with FAILED: another success code also goes straight back
    // to the caller, with the reply unread and the outputs untouched.
    if (hr != S_OK) {
        return hr;
    }
    CVorPtr<IVorValueCollection> list = AsValueList(reply);
    // The order is that of the reply, not that of PutSecureData: the public key is last here but
    // comes before the private key there. An output the caller passed as null is skipped, yet its
    // buffer must still be present in the reply.
    IVorMemory** outs[] = {challenge, privateKey, salt, publicKey};
    for (DWORD i = 0; i < 4; ++i) {
        CVorPtr<IVorMemory> buffer;
        if (!ReadObject(list, i, IID_IVorMemory, reinterpret_cast<void**>(&buffer))) {
            return E_INVALIDARG;
        }
        if (outs[i]) {
            *outs[i] = buffer.Detach();
        }
    }
    return S_OK;
}

// Makes the container in this process without a request. Every failure to make it is reported as
// E_OUTOFMEMORY, whatever the original code was.
HRESULT CNodeBankMgrClient::CreateKeyContainer(IVorBase** out) {
    if (!out) {
        return E_POINTER;
    }
    CKeyContainerObject* container = nullptr;
    const HRESULT hr = MakeKeyContainerObject(&container);
    if (FAILED(hr)) {
        return E_OUTOFMEMORY;
    }
    *out = static_cast<IKeyContainer*>(container);
    return S_OK;
}

// ---- force binding ----

HRESULT CNodeBankMgrClient::ForceBinding(BYTE* previous, const BYTE* value) {
    std::lock_guard guard(m_bindingLock);
    CVorPtr<INode> node;
    HRESULT hr = OpenNode(kPathFramework, &node);
    if (FAILED(hr)) {
        return hr;
    }
    uint32_t current = 1;
    hr = node->GetDwordValue(kForceBindingValue, &current);
    // A missing value counts as 1 and is stored as such, so even a plain GetForceBinding can write
    // to the store. With no value stored, SetForceBinding(&previous, 0) saves 1, then saves 0, and
    // returns 1 in previous.
    if (hr == kValueNotFound) {
        current = 1;
        hr = node->SetDwordValue(kForceBindingValue, 1);
        if (SUCCEEDED(hr)) {
            hr = SaveNode(node);
        }
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (value) {
        hr = node->SetDwordValue(kForceBindingValue, *value ? 1 : 0);
        if (SUCCEEDED(hr)) {
            hr = SaveNode(node);
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    // current still holds what was read before the write, and previous is filled only once every
    // save has succeeded.
    if (previous) {
        *previous = current != 0 ? 1 : 0;
    }
    return S_OK;
}

HRESULT CNodeBankMgrClient::SetForceBinding(BYTE* previous, BYTE value) {
    return ForceBinding(previous, &value);
}

HRESULT CNodeBankMgrClient::GetForceBinding(BYTE* value) {
    return ForceBinding(value, nullptr);
}

// ---- sinks ----

HRESULT CNodeBankMgrClient::Advise(SinkBook& book, REFIID sinkIid, REFGUID callId, IVorBase* sink,
                                   CVorPtr<IVorIndexValueCollection>& request, uint32_t key,
                                   uint64_t* cookie) {
    // The caller's BeginRequest may just have connected again, so the channel is fetched now and
    // compared with the one the book was built on.
    CVorPtr<IVorIpcChannel> channel = OwnChannel();
    if (book.server && book.channel != channel.Get()) {
        // The connection was made again: registrations of the old one are gone.
        book.server.Release();
        book.cookies.clear();
        book.keys.clear();
        book.counts.clear();
    }
    if (!book.server) {
        // The sink's interface id picks the server class: anything other than IID_INodeBankSink
        // gets the secure sync server.
        const HRESULT made = sinkIid == IID_INodeBankSink
                                 ? NewSinkServer<CNodeBankSinkServer>(book.server)
                                 : NewSinkServer<CNodeBankSecureSyncSinkServer>(book.server);
        if (FAILED(made)) {
            return E_UNEXPECTED;
        }
        book.channel = channel.Get();
    }
    // Shared mode must be set before Start, because it decides which channel the server's handlers
    // are registered on. Both calls are repeated for each advice, also when the server was made by
    // an earlier one.
    HRESULT hr = book.server->SetSharedChannel(true, channel);
    if (SUCCEEDED(hr)) {
        hr = book.server->Start();
    }
    if (FAILED(hr)) {
        return hr;
    }
    GUID registrationId{};
    hr = book.server->RegisterInstance(&registrationId, sinkIid, sink);
    if (FAILED(hr)) {
        return hr;
    }
    // A sink the service did not take is not kept here either, unless an
    // earlier advice holds it.
    const auto rollBack = [&] {
        if (!book.counts.count(sink)) {
            book.server->ReleaseInstance(registrationId, sinkIid);
        }
    };
    // The call map goes last because the handlers have fresh ids that the other side can learn
    // only from it. For a change sink the list is: instance id 0, filter 1, kind 2, timing 3, type
    // mask 4, registration id 5, then the map. For a secure sink the key is at 1, the registration
    // id at 2 and the map follows.
    request->AppendGuid(&registrationId);
    book.server->WriteCallMap(request);
    CVorPtr<IVorBase> reply;
    hr = Call(callId, request, &reply);
    if (FAILED(hr)) {
        rollBack();
        return hr;
    }
    CVorPtr<IVorValueCollection> list = AsValueList(reply);
    // The cookie is chosen by the service and read from position 0. It becomes the key under which
    // Unadvise later finds the sink.
    uint64_t given = 0;
    if (!list || !list->GetUInt64(0, &given)) {
        rollBack();
        return E_INVALIDARG;
    }
    if (cookie) {
        *cookie = given;
    }
    try {
        book.cookies[given] = sink;
        // Only secure sinks record a key: the destructor needs it to take each one back, while
        // change sinks are taken back together without one.
        if (sinkIid == IID_INodeBankSecureSyncSink) {
            book.keys[given] = key;
        }
        // Counts advices per sink, not per cookie, since one registration serves all advices of
        // the same sink.
        ++book.counts[sink];
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"NodeBankMgrClient");
        return E_OUTOFMEMORY;
    }
    return hr;
}

// Ends one advice of a sink and releases its registration with the last one. A sink advised twice
// has count 2: the first call lowers it to 1 and returns, the second reaches 0, erases the entry
// and releases the instance. A sink without an entry is ignored. The caller holds m_sinkLock.
void CNodeBankMgrClient::CountDown(SinkBook& book, REFIID sinkIid, IVorBase* sink) {
    auto count = book.counts.find(sink);
    if (count == book.counts.end() || --count->second > 0) {
        return;
    }
    book.counts.erase(count);
    GUID registrationId{};
    if (book.server && SUCCEEDED(book.server->FindInstanceId(&registrationId, sinkIid, sink))) {
        book.server->ReleaseInstance(registrationId, sinkIid);
    }
}

// Takes back one advice; the caller holds m_sinkLock. The request is the instance id, the
// registration id, the key for secure sinks only, and the cookie last. A cookie that is not in the
// book gives E_UNEXPECTED without a remote call.
HRESULT CNodeBankMgrClient::Unadvise(SinkBook& book, REFIID sinkIid, REFGUID callId,
                                     uint64_t cookie, const uint32_t* key) {
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    auto found = book.cookies.find(cookie);
    if (found == book.cookies.end() || !book.server) {
        return E_UNEXPECTED;
    }
    IVorBase* sink = found->second;
    GUID registrationId{};
    book.server->FindInstanceId(&registrationId, sinkIid, sink);
    request->AppendGuid(&registrationId);
    if (key) {
        request->AppendUInt32(*key);
    }
    request->AppendUInt64(cookie);
    CVorPtr<IVorBase> reply;
    hr = Call(callId, request, &reply);
    // The local entry goes whatever the call returned, so the same cookie cannot be taken back
    // twice.
    CountDown(book, sinkIid, sink);
    book.cookies.erase(cookie);
    book.keys.erase(cookie);
    // After a failed call the whole sink server is dropped; the next Advise finds none and makes
    // another.
    if (FAILED(hr)) {
        book.server.Release();
    }
    return hr;
}

HRESULT CNodeBankMgrClient::AdviseSink(const WCHAR* filter, uint32_t kind, uint32_t timing,
                                       uint32_t typeMask, INodeBankSink* sink, uint64_t* cookie) {
    std::lock_guard guard(m_sinkLock);
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    // A null sink is tested first, so AppendText is not run for it and the result is E_INVALIDARG;
    // with a sink, failure here can only be the text. Since the request was begun before, a
    // connection error wins over both.
    if (!sink || !AppendText(request, filter)) {
        return sink ? E_OUTOFMEMORY : E_INVALIDARG;
    }
    request->AppendInt32(int32_t(kind));
    request->AppendInt32(int32_t(timing));
    request->AppendInt32(int32_t(typeMask));
    return Advise(m_changeSinks, IID_INodeBankSink, kCallAdviseSink, sink, request, 0, cookie);
}

HRESULT CNodeBankMgrClient::UnadviseSink(uint64_t cookie) {
    std::lock_guard guard(m_sinkLock);
    return Unadvise(m_changeSinks, IID_INodeBankSink, kCallUnadviseSink, cookie, nullptr);
}

HRESULT CNodeBankMgrClient::UnadviseAllSinks() {
    std::lock_guard guard(m_sinkLock);
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    SinkBook& book = m_changeSinks;
    // The count is sent ahead of the ids so that the receiver knows how many follow. There is one
    // id per cookie, not per sink: a sink advised twice makes the count 2 and its id appears
    // twice.
    request->AppendUInt64(book.cookies.size());
    for (const auto& [cookie, sink] : book.cookies) {
        GUID registrationId{};
        if (!book.server ||
            FAILED(book.server->FindInstanceId(&registrationId, IID_INodeBankSink, sink))) {
            // Leaves before the call, so the book is unchanged when a sink's registration cannot
            // be found.
            return E_UNEXPECTED;
        }
        request->AppendGuid(&registrationId);
    }
    CVorPtr<IVorBase> reply;
    hr = Call(kCallUnadviseAllSinks, request, &reply);
    // One count down per cookie matches the one count up per advice, so each sink's registration
    // is released at its last cookie. The map is cleared only after the loop, which still walks
    // it.
    for (const auto& [cookie, sink] : book.cookies) {
        CountDown(book, IID_INodeBankSink, sink);
    }
    book.cookies.clear();
    if (FAILED(hr)) {
        book.server.Release();
    }
    return hr;
}

HRESULT CNodeBankMgrClient::AdviseSecureSyncSink(uint32_t key, IVorBase* sink, uint64_t* cookie) {
    std::lock_guard guard(m_sinkLock);
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    if (!sink) {
        return E_INVALIDARG;
    }
    // The key must be appended before Advise adds the registration id and the call map, and it is
    // passed on as well so that the book can keep it for the destructor.
    request->AppendUInt32(key);
    return Advise(m_secureSinks, IID_INodeBankSecureSyncSink, kCallAdviseSecureSyncSink, sink,
                  request, key, cookie);
}

HRESULT CNodeBankMgrClient::UnadviseSecureSyncSink(uint32_t key, uint64_t cookie) {
    std::lock_guard guard(m_sinkLock);
    return Unadvise(m_secureSinks, IID_INodeBankSecureSyncSink, kCallUnadviseSecureSyncSink, cookie,
                    &key);
}

// ---- the rest of the remote slots ----

HRESULT CNodeBankMgrClient::PutNodesDirect(IVorBase* nodes, BYTE silent) {
    // Something that is not a value list is refused before any connection is made.
    CVorPtr<IVorValueCollection> given = AsValueList(nodes);
    if (!given) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorIndexValueCollection> copies = NewValueList();
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    if (!copies) {
        return E_OUTOFMEMORY;
    }
    // The nodes go into a list of their own, sent as a single value at position 1 with the silent
    // flag at 2. One entry that is not a node fails the whole operation with nothing sent.
    for (DWORD i = 0; i < given->GetCount(); ++i) {
        CVorPtr<INode> node;
        if (!ReadObject(given, i, IID_INode, reinterpret_cast<void**>(&node)) ||
            !AppendStoreObject(copies, node)) {
            return E_INVALIDARG;
        }
    }
    request->AppendObject(copies);
    request->AppendBool(silent != 0);
    CVorPtr<IVorBase> reply;
    return Call(kCallPutNodesDirect, request, &reply);
}

HRESULT CNodeBankMgrClient::SyncDatabases(IVorBase* accounts) {
    CVorPtr<IVorDataObject> data;
    if (!vxLib::QueryInto(accounts, IID_IVorDataObject, data)) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorIndexValueCollection> names = NewValueList();
    CVorPtr<IVorIndexValueCollection> request;
    HRESULT hr = BeginRequest(request);
    if (FAILED(hr)) {
        return hr;
    }
    if (!names) {
        return E_OUTOFMEMORY;
    }
    for (DWORD position = 0; position < data->GetCount(); ++position) {
        DWORD key = 0;
        // Entries that are not wide strings are skipped without an error, so the list sent may be
        // shorter than the object given, or empty.
        if (!data->GetKeyAt(position, &key) || data->GetType(key) != VorTypeStringW) {
            continue;
        }
        // The size is in bytes, and one unit is added so that a terminator fits whether or not the
        // size counts it. A size of 10 gives 5 + 1 = 6 units, a buffer of 12 bytes. Appending
        // through c_str() ends the name at its first null, so the padding is not sent.
        std::u16string name(data->GetSize(key) / sizeof(WCHAR) + 1, u'\0');
        if (!data->GetStringW(key, name.data(), DWORD(name.size() * sizeof(WCHAR)))) {
            return E_INVALIDARG;
        }
        names->AppendStringW(name.c_str());
    }
    request->AppendObject(names);
    CVorPtr<IVorBase> reply;
    return Call(kCallSyncPaths, request, &reply);
}

HRESULT CNodeBankMgrClient::ForceResync() {
    return CallPlain(kCallForceResync);
}

HRESULT CNodeBankMgrClient::DeleteMachineData() {
    return CallPlain(kCallRunTasks);
}

HRESULT CNodeBankMgrClient::AutoDeleteUsers(const WCHAR* user) {
    CVorPtr<IVorBase> reply;
    return CallWithPath(kCallAutoDeleteUsers, user, reply);
}

HRESULT CNodeBankMgrClient::UnloadUserDBs(const WCHAR* user) {
    CVorPtr<IVorBase> reply;
    return CallWithPath(kCallUnloadUserDBs, user, reply);
}

// Asked in this process, without a request. inHost is filled even when the query fails, so the
// value means something only together with a successful result.
HRESULT CNodeBankMgrClient::IsInServiceHost(BYTE* inHost) {
    bool present = false;
    const HRESULT hr = CNodeBankMgr::IsInServiceHost(&present);
    if (inHost) {
        *inHost = present ? 1 : 0;
    }
    if (FAILED(hr)) {
        TraceWarning(Source(), "the presence of the service is unknown: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// Also runs in the calling process, where the handle was given; no request is sent, so it works
// without a connection.
HRESULT CNodeBankMgrClient::WaitForCommPlugin(HANDLE handle, uint32_t milliseconds) {
    return CNodeBankMgr::WaitForCommPlugin(handle, milliseconds);
}

}  // namespace Nimbol
