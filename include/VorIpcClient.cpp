/*
 * Connects to a named IPC channel and sends requests over it, either directly on the caller's
 * thread or through a worker queue that reports to a reply sink; a second class raises global
 * events. CVorIpcClient guards its channel, IPC object, queue and retry policy with one lock, but
 * sends, closes and waits on references taken out of it, so a slow server does not hold up other
 * callers. Requests need a successful Connect or ConnectWithRetry first, and Disconnect ends both
 * channel and queue. CLockedInterfacePair likewise swaps its pointers under a lock and works on
 * copies.
 */
#include "include/VorIpcClient.h"

#include <new>
#include <string>
#include <utility>

#include "include/ModuleLoader.h"
#include "include/Preamble.h"
#include "include/SessionModule.h"
#include "platform/modules/Modules.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxSynchronize.h"
#include "vxlib/Source/vxVorPtr.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("VorIpcClient");

// This module's folder, without a trailing backslash.
bool GetOwnModuleFolder(std::u16string& folder) {
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(GetThisModule(), path, MAX_PATH + 1);
    // A path that does not fit is cut and reported with the full buffer size, MAX_PATH + 1, so a
    // length above MAX_PATH means a truncated name and is refused.
    if (length == 0 || length > MAX_PATH) {
        return false;
    }
    std::u16string full(path, length);
    const size_t slash = full.find_last_of(u'\\');
    if (slash == std::u16string::npos) {
        return false;
    }
    folder = full.substr(0, slash);
    return true;
}

// One queued request: it holds the channel and the request until it has run.
class CQueuedRequest final : public vxLib::CWorkItem {
public:
    // Channel and request are referenced, but the sink is kept as a plain pointer. Whoever posts
    // the request must keep the sink alive until the reply has come or the queue has stopped.
    CQueuedRequest(IVorIpcChannel* channel, REFGUID commandId, IVorDataObject* request,
                   IVorIpcReplySink* sink)
        : m_channel(channel), m_commandId(commandId), m_request(request), m_sink(sink) {}

    void Run(HANDLE stopSignal) override {
        // An item reached after the stop signal is dropped without a send, and its sink gets no
        // reply. A caller must not wait for OnReply alone once it disconnects.
        if (stopSignal && vxLib::IsSignalled(stopSignal)) {
            return;
        }
        CVorPtr<IVorDataObject> reply;
        HRESULT hr = E_POINTER;
        if (m_channel) {
            CVorPtr<IVorBase> raw;
            hr = m_channel->Send(m_commandId, m_request, &raw);
            if (FAILED(hr)) {
                TraceError(kTrace, u"queued send of %s failed: 0x%08X", GuidToString(m_commandId),
                           uint32_t(hr));
            }
            if (raw) {
                vxLib::QueryInto(raw.Get(), IID_IVorDataObject, reply);
            }
        }
        // The sink is told of failures as well. The reply can be null even when hr is a success,
        // namely if the server returned nothing or an object without IID_IVorDataObject.
        if (m_sink) {
            m_sink->OnReply(m_commandId, hr, reply);
        }
    }

private:
    CVorPtr<IVorIpcChannel> m_channel;
    GUID m_commandId;
    CVorPtr<IVorDataObject> m_request;
    IVorIpcReplySink* m_sink;
};

// Releases an interface outside any lock.
template <class T>
void ReleaseInterface(T*& pointer) {
    // The pointer is cleared before Release, so code that runs during the release no longer finds
    // it. A null pointer is fine, which lets the error paths call this without checking.
    if (T* held = std::exchange(pointer, nullptr)) {
        held->Release();
    }
}

}  // namespace

// Builds the path beside this module instead of in the runtime folder and creates the IPC object
// from it. Running out of memory while the path is built becomes a result code, so no bad_alloc
// leaves the function.
HRESULT CreateIpcObjectFromModuleDir(const WCHAR* moduleName, DWORD flags,
                                     IVorObjectManager* runtimeModule, IVorIpc** out) {
    if (!moduleName) {
        return VOR_E_INVALIDARG;
    }
    try {
        std::u16string path;
        if (!GetOwnModuleFolder(path)) {
            return VOR_E_NOTFOUND;
        }
        path.push_back(u'\\');
        path.append(moduleName);
        // The terminator needs a place too: 259 characters still fit into MAX_PATH, 260 do not.
        if (path.size() >= MAX_PATH) {
            return VOR_E_PATHTOOLONG;
        }
        return CreateFactoryObject(path.c_str(), CLSID_VorIpc, IID_IVorIpc, flags, runtimeModule,
                                   reinterpret_cast<void**>(out));
    } catch (const std::bad_alloc&) {
        return VOR_E_OUTOFMEMORY;
    }
}

HRESULT CreateGlobalEventObjectFromFile(const WCHAR* modulePath, DWORD flags,
                                        IVorObjectManager* runtimeModule,
                                        IVorGlobalEventManager** out) {
    return CreateFactoryObject(modulePath, CLSID_VorGlobalEvents, IID_IVorGlobalEventManager, flags,
                               runtimeModule, reinterpret_cast<void**>(out));
}

// Differs from the FromFile form in taking a bare module name, which CreateRuntimeModuleObject
// resolves; the other form passes on a path as given.
HRESULT CreateGlobalEventObjectFromRuntimeDir(const WCHAR* moduleName, DWORD flags,
                                              IVorObjectManager* runtimeModule,
                                              IVorGlobalEventManager** out) {
    return CreateRuntimeModuleObject(moduleName, CLSID_VorGlobalEvents, IID_IVorGlobalEventManager,
                                     flags, runtimeModule, reinterpret_cast<void**>(out));
}

HRESULT CreateGlobalEventObject(IVorObjectManager* runtimeModule, IVorGlobalEventManager** out) {
    return CreateGlobalEventObjectFromRuntimeDir(kRuntimeModuleGlobalEvents, 0, runtimeModule, out);
}

// CVorIpcClient

CVorIpcClient::CVorIpcClient() = default;

// Disconnect comes first because it waits for the queue thread; after it no queued item is still
// using the channel. It has also emptied m_channel, so that release normally finds null. The IPC
// object goes last, after the channel it opened.
CVorIpcClient::~CVorIpcClient() {
    Disconnect();
    m_queue.reset();
    ReleaseInterface(m_channel);
    ReleaseInterface(m_ipc);
}

// The new client comes with one reference, which passes to the caller. If creation fails, client
// is still null and out is cleared with it.
HRESULT CVorIpcClient::Create(IVorIpcClient** out) {
    CVorIpcClient* client = nullptr;
    HRESULT hr = CreateModuleObject(&client);
    if (out) {
        *out = client;
    }
    return hr;
}

HRESULT CVorIpcClient::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorIpcClient;
    return AnswerQuery(out, known ? static_cast<IVorIpcClient*>(this) : nullptr);
}

// ConnectWithRetry copies both numbers when it starts, so a change made during its loop counts
// from the next call on.
bool CVorIpcClient::SetRetryPolicy(DWORD retryCount, DWORD retryIntervalMs) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_retryCount = retryCount;
    m_retryIntervalMs = retryIntervalMs;
    return true;
}

// Clears out before creating, since the creation functions release what out already holds. Success
// without an object is treated as a failure, so callers can use the pointer after S_OK without a
// null check.
HRESULT CVorIpcClient::CreateIpcObject(bool useOwnFolder, IVorIpc** out) {
    *out = nullptr;
    HRESULT hr =
        useOwnFolder
            ? CreateIpcObjectFromModuleDir(kRuntimeModuleIpc, 0, GetVxModuleObject(), out)
            : CreateRuntimeModuleObject(kRuntimeModuleIpc, CLSID_VorIpc, IID_IVorIpc, 0,
                                        GetVxModuleObject(), reinterpret_cast<void**>(out));
    if (FAILED(hr) || !*out) {
        TraceError(kTrace, u"cannot create the IPC object: 0x%08X", uint32_t(hr));
        ReleaseInterface(*out);
        return FactoryResultToHResult(FAILED(hr) ? hr : VOR_E_NOINTERFACE);
    }
    return S_OK;
}

// The caller must hold m_lock. A running queue is kept; one that Disconnect has stopped is
// replaced by a new one, which is how a client can connect again.
bool CVorIpcClient::StartQueueLocked() {
    if (m_queue && m_queue->IsRunning()) {
        return true;
    }
    try {
        m_queue = std::make_shared<vxLib::CWorkerQueueThread>();
    } catch (const std::bad_alloc&) {
        m_queue.reset();
        return false;
    }
    return m_queue->Start();
}

// Takes over the caller's references to both objects. After the swap the parameters hold the
// previous pair, which is closed and released outside the lock because both are calls into other
// code.
void CVorIpcClient::Keep(IVorIpc* ipc, IVorIpcChannel* channel) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        std::swap(m_ipc, ipc);
        std::swap(m_channel, channel);
    }
    // A replaced channel is closed, so that a second connect leaves none open.
    if (channel) {
        channel->Close();
    }
    ReleaseInterface(channel);
    ReleaseInterface(ipc);
}

HRESULT CVorIpcClient::StartQueue(const WCHAR* channelName) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!StartQueueLocked()) {
        TraceError(kTrace, u"cannot start the request queue of %s", channelName);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The new channel is fully open before Keep replaces the old one, so a failed attempt leaves an
// earlier connection working. ConnectWithRetry differs here: it disconnects before each attempt.
HRESULT CVorIpcClient::Connect(const WCHAR* channelName, bool useOwnFolder) {
    if (!channelName) {
        return E_INVALIDARG;
    }
    IVorIpc* ipc = nullptr;
    HRESULT hr = CreateIpcObject(useOwnFolder, &ipc);
    if (FAILED(hr)) {
        return hr;
    }
    IVorIpcChannel* channel = nullptr;
    hr = ipc->Connect(channelName, &channel);
    // A success code without a channel is turned into E_POINTER, so a null channel is never kept.
    if (FAILED(hr) || !channel) {
        TraceError(kTrace, u"cannot open the channel %s: 0x%08X", channelName, uint32_t(hr));
        ReleaseInterface(channel);
        ReleaseInterface(ipc);
        return FAILED(hr) ? hr : E_POINTER;
    }
    Keep(ipc, channel);
    const HRESULT started = StartQueue(channelName);
    return FAILED(started) ? started : hr;
}

// The count is the total number of attempts: 3 means up to three tries with two waits between
// them. The call blocks for that long unless stopEvent is signalled. One IPC object serves all the
// attempts.
HRESULT CVorIpcClient::ConnectWithRetry(const WCHAR* channelName, HANDLE stopEvent,
                                        bool useOwnFolder) {
    if (!channelName) {
        return E_INVALIDARG;
    }
    IVorIpc* ipc = nullptr;
    HRESULT hr = CreateIpcObject(useOwnFolder, &ipc);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD retryCount = 0;
    DWORD retryIntervalMs = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        retryCount = m_retryCount;
        retryIntervalMs = m_retryIntervalMs;
    }
    // No attempt opens nothing: that is not a success.
    hr = retryCount == 0 ? E_INVALIDARG : S_OK;
    for (DWORD attempt = 0; attempt < retryCount; ++attempt) {
        Disconnect();
        IVorIpcChannel* channel = nullptr;
        hr = ipc->Connect(channelName, &channel);
        if (SUCCEEDED(hr) && channel) {
            // Keep now owns the IPC object. The exchange leaves ipc null, so the release after the
            // loop does not drop a reference that the client still holds.
            Keep(std::exchange(ipc, nullptr), channel);
            break;
        }
        ReleaseInterface(channel);
        TraceWarning(kTrace, u"attempt %u to open %s failed: 0x%08X", attempt + 1, channelName,
                     uint32_t(hr));
        Disconnect();
        // No wait after the last attempt, as nothing would follow it.
        if (attempt + 1 == retryCount) {
            break;
        }
        vxLib::CMessageWait wait(true, false);
        const DWORD waited =
            wait.WaitMultiple(stopEvent ? 1 : 0, &stopEvent, FALSE, retryIntervalMs, FALSE);
        // Without a stop event the wait covers no handle and WAIT_OBJECT_0 cannot mean a stop,
        // hence the test of stopEvent. When stopped, hr keeps the result of the last attempt.
        if (stopEvent && waited == WAIT_OBJECT_0) {
            TraceInfo(kTrace, u"opening %s stopped", channelName);
            break;
        }
    }
    ReleaseInterface(ipc);
    const HRESULT started = StartQueue(channelName);
    return FAILED(started) ? started : hr;
}

// Taking the channel out under the lock means that of two overlapping calls only one closes it.
// The lock is free during the waits, so a running item whose sink calls back into this client from
// the queue thread can finish. Without a channel the result is S_OK, so repeated calls do no harm.
HRESULT CVorIpcClient::Disconnect() {
    IVorIpcChannel* channel = nullptr;
    std::shared_ptr<vxLib::CWorkerQueueThread> queue;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        channel = std::exchange(m_channel, nullptr);
        // The queue is copied, not taken. The copy keeps it alive through both Stop calls even if
        // another thread connects and replaces m_queue meanwhile.
        queue = m_queue;
    }
    // The queue is told to stop before the channel closes, so that it takes
    // no further item; closing then ends a send it may be blocked in, so the
    // wait for it does not depend on a slow server.
    if (queue) {
        queue->Stop(0);
    }
    HRESULT hr = S_OK;
    if (channel) {
        hr = channel->Close();
        if (FAILED(hr)) {
            TraceError(kTrace, u"closing the channel failed: 0x%08X", uint32_t(hr));
        }
        channel->Release();
    }
    if (queue) {
        queue->Stop(INFINITE);
    }
    return hr;
}

HRESULT CVorIpcClient::PostRequest(REFGUID commandId, IVorDataObject* request,
                                   IVorIpcReplySink* sink) {
    // Declared before the guard, so it is destroyed after it and the channel reference is dropped
    // outside the lock.
    CVorPtr<IVorIpcChannel> channel;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    channel = m_channel;
    // Without a channel the request could never be sent.
    if (!channel) {
        return E_POINTER;
    }
    auto* item = new (std::nothrow) CQueuedRequest(channel, commandId, request, sink);
    // The lock is still held, so the queue cannot be replaced between the test and the call. A
    // missing item, a missing queue and a refused item all end in E_OUTOFMEMORY. The item is
    // deleted here only if the queue did not take it; after a success it must not be touched.
    if (!item || !m_queue || !m_queue->AddWorkItem(item, nullptr, true)) {
        TraceError(kTrace, u"cannot queue the request %s", GuidToString(commandId));
        delete item;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Blocks the caller until the channel answers. The lock covers only the copying of the pointer, so
// Disconnect can run meanwhile and close the channel under a send that hangs, while the local
// reference keeps the object valid.
HRESULT CVorIpcClient::Send(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply) {
    if (reply) {
        *reply = nullptr;
    }
    CVorPtr<IVorIpcChannel> channel;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        channel = m_channel;
    }
    if (!channel) {
        return E_POINTER;
    }
    CVorPtr<IVorBase> raw;
    HRESULT hr = channel->Send(commandId, request, &raw);
    if (FAILED(hr)) {
        TraceError(kTrace, u"send of %s failed: 0x%08X", GuidToString(commandId), uint32_t(hr));
    }
    if (raw && reply) {
        // The result is not passed on: an answer that is no data object leaves reply null while hr
        // still tells of the send. Callers have to check reply even after a success.
        raw->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(reply));
    }
    return hr;
}

HRESULT CreateVorIpcClientFactory(IVorFactory** out) {
    return CreateFactoryOf<CVorIpcClient>(out);
}

// CLockedInterfacePair

HRESULT CLockedInterfacePair::Connect() {
    IVorGlobalEventManager* object = nullptr;
    HRESULT hr = CreateGlobalEventObject(GetVxModuleObject(), &object);
    if (FAILED(hr)) {
        TraceError(kTrace, u"cannot create the global-event object: 0x%08X", uint32_t(hr));
        ReleaseInterface(object);
        return FactoryResultToHResult(hr);
    }
    if (!object) {
        return E_OUTOFMEMORY;
    }
    IVorGlobalEventManager* manager = nullptr;
    hr = object->QueryInterface(IID_IVorGlobalEventManager, reinterpret_cast<void**>(&manager));
    if (FAILED(hr) || !manager) {
        ReleaseInterface(manager);
        object->Release();
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    Replace(object, manager);
    return S_OK;
}

// Works on its own reference to the manager, so Reset or a new Connect on another thread cannot
// take the object away during the call. Null data gives E_INVALIDARG even without a manager; a
// missing manager and data that is no data object both give E_POINTER.
HRESULT CLockedInterfacePair::RaiseEvent(REFGUID eventId, IVorBase* data, uint32_t number,
                                         bool wait) {
    CVorPtr<IVorGlobalEventManager> manager;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        manager = m_manager;
    }
    if (!data) {
        return E_INVALIDARG;
    }
    if (!manager) {
        return E_POINTER;
    }
    CVorPtr<IVorDataObject> dataObject;
    if (!vxLib::QueryInto(data, IID_IVorDataObject, dataObject)) {
        return E_POINTER;
    }
    CVorPtr<IVorGlobalEvent> event;
    HRESULT hr = manager->CreateEvent(eventId, number, dataObject, &event);
    if (FAILED(hr)) {
        TraceError(kTrace, u"cannot create the event %s: 0x%08X", GuidToString(eventId),
                   uint32_t(hr));
        return hr;
    }
    if (!event) {
        return E_OUTOFMEMORY;
    }
    // With wait set, the call blocks for at most the time limit passed to RaiseSync; otherwise the
    // event goes to RaiseAsync.
    hr = wait ? manager->RaiseSync(event, kGlobalEventSyncTimeoutMs) : manager->RaiseAsync(event);
    if (FAILED(hr)) {
        TraceError(kTrace, u"raising the event %s failed: 0x%08X", GuidToString(eventId),
                   uint32_t(hr));
    }
    return hr;
}

// Afterwards RaiseEvent answers E_POINTER until Connect succeeds again. An event being raised at
// that moment still finishes on its own reference.
HRESULT CLockedInterfacePair::Reset() {
    Replace(nullptr, nullptr);
    return S_OK;
}

// Takes over the references passed in; after the swap the parameters hold the previous ones. Both
// members change under one lock, so the stored pair always comes from the same Connect.
void CLockedInterfacePair::Replace(IVorGlobalEventManager* object,
                                   IVorGlobalEventManager* manager) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::swap(m_object, object);
        std::swap(m_manager, manager);
    }
    // The previous pair is released outside the lock.
    ReleaseInterface(manager);
    ReleaseInterface(object);
}
