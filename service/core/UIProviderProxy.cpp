/*
 * Answers queries about vault items over an IPC channel and broadcasts item changes as global
 * events. Start opens the channel, obtains the event manager, operations manager and cache, and
 * starts the broadcast thread; Stop undoes this. A query arrives through a CUIProviderCommand, is
 * checked against the caller's SID, reads the cache and usually returns the request object with
 * result keys added. Listener callbacks record changes in two maps, which Run takes in batches and
 * sends. m_lock guards the maps and the shared interface pointers, which are copied out so that
 * calls on them run without the lock.
 */
#include "service/core/UIProviderProxy.h"

#include <new>

#include "include/DataObjectHelpers.h"
#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/VorIpcClient.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "service/cache/VorNodeBank.h"
#include "service/core/ServiceObjects.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/PathFilter.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("UIProvider");

using QueryFn = HRESULT (CUIProviderProxy::*)(IVorIpcPeer*, IVorBase*, IVorBase**);

// Ties a query id to the method that answers it. OpenChannel registers from this table and
// CloseChannel unregisters from it, so a new query needs just one new row.
struct QueryRow {
    GUID id;
    QueryFn query;
};

// The channel's rows, in the order they are registered.
const QueryRow kQueries[] = {
    {kUIProviderGetVaultRoot, &CUIProviderProxy::GetVaultRootServerId},
    {kUIProviderGetLocalIdByPath, &CUIProviderProxy::GetLocalIdByPath},
    {kUIProviderGetPathByLocalId, &CUIProviderProxy::GetPathByLocalId},
    {kUIProviderGetParentLocalId, &CUIProviderProxy::GetParentLocalId},
    {kUIProviderLocalItemExists, &CUIProviderProxy::LocalItemExists},
    {kUIProviderGetLocalChildren, &CUIProviderProxy::GetLocalChildren},
    {kUIProviderGetPathState, &CUIProviderProxy::GetPathState},
    {kUIProviderGetServerSubfolders, &CUIProviderProxy::GetServerSubfolders},
    {kUIProviderApplySelectiveSync, &CUIProviderProxy::ApplySelectiveSync},
    {kUIProviderGetRecentFiles, &CUIProviderProxy::GetRecentFiles},
};

// One row of the channel: a query of the proxy, which it keeps alive while
// the server holds the row.
class CUIProviderCommand final : public IVorCommandCallback, public IVorBaseImpl {
public:
    HRESULT FinalConstruct() override { return S_OK; }
    // Has to run before the command is given to the server, because Invoke uses both members
    // without testing them.
    void Bind(CUIProviderProxy* proxy, QueryFn query) {
        m_proxy = proxy;
        m_query = query;
    }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) override {
        try {
            // Queries build strings and lists, so running out of memory is turned into a result
            // code here instead of leaving through the channel as an exception.
            return (m_proxy.Get()->*m_query)(peer, request, reply);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

private:
    // The proxy holds the server, and the server's rows hold the proxy. After Start, dropping the
    // outside references is therefore not enough to end the proxy; Stop has to take the rows out.
    CVorPtr<CUIProviderProxy> m_proxy;
    QueryFn m_query = nullptr;
};

// Releases the records a cache query filled in, however the query ends.
struct RecordsHolder {
    // The containers hold plain record pointers, so a query that returns early would leak them
    // without this destructor.
    NodeBankOperationMap map;
    NodeBankOperationList list;
    ~RecordsHolder() {
        ReleaseNodeBankOperations(map);
        ReleaseNodeBankOperations(list);
    }
};

// Null when there is no request or it is not a data object; the queries answer that with
// E_INVALIDARG.
CVorPtr<IVorDataObject> AsRequest(IVorBase* request) {
    CVorPtr<IVorDataObject> data;
    if (request) {
        vxLib::QueryInto(request, IID_IVorDataObject, data);
    }
    return data;
}

// A string key; false when it is absent or not a string.
bool ReadString(IVorDataObject* data, DWORD key, std::u16string& out) {
    CWideText text;
    if (FAILED(DataObjectGetString(data, key, text, E_INVALIDARG)) || !text) {
        return false;
    }
    // Assigned only on success; on failure the caller's string keeps its old value.
    out = text.get();
    return true;
}

// An absent key gives false, so a caller can tell it from a stored 0.
bool ReadQword(IVorDataObject* data, DWORD key, uint64_t& out) {
    return data->Exists(key) && data->GetUInt64(key, &out);
}

bool ReadDword(IVorDataObject* data, DWORD key, uint32_t& out) {
    return data->Exists(key) && data->GetUInt32(key, &out);
}

// Hands the request back as the reply.
HRESULT Answer(IVorDataObject* data, IVorBase** reply) {
    if (reply) {
        // The caller receives its own reference. Because the reply is the request itself, the
        // input keys are still in it beside the results.
        data->AddRef();
        *reply = data;
    }
    return S_OK;
}

CVorPtr<IVorIndexValueCollection> NewList() {
    CVorPtr<IVorIndexValueCollection> list;
    // Attach takes over the reference that comes with the new object, so no extra AddRef is made.
    // Callers test the result for null.
    list.Attach(vxLib::CreateIndexValueCollection());
    return list;
}

CVorPtr<IVorDataObject> NewObject() {
    CVorPtr<IVorDataObject> object;
    object.Attach(vxLib::CreateKeyValueCollection());
    return object;
}

// A record of the cache's making, for a single-row lookup.
CVorPtr<CFileFolderOperation> NewRecord() {
    // Stays null when the record cannot be made. Single-row lookups report that as E_OUTOFMEMORY,
    // while ApplySelectiveSync skips the choice.
    CVorPtr<CFileFolderOperation> record;
    CFileFolderOperation* made = nullptr;
    if (CreateFileFolderOperation(made) && made) {
        record.Attach(made);
    }
    return record;
}

bool IsFolderOnDisk(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // The invalid value has all bits set, including the directory bit, so a missing path would
    // pass as a folder without the first test.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

CUIProviderProxy::CUIProviderProxy() = default;

// Stop has to come before destruction once Start has run: the thread waits on these handles, and
// destroying a std::thread that is still joinable ends the process.
CUIProviderProxy::~CUIProviderProxy() {
    if (m_changeEvent) {
        CloseHandle(m_changeEvent);
    }
    if (m_stopEvent) {
        CloseHandle(m_stopEvent);
    }
}

HRESULT CUIProviderProxy::Create(CUIProviderProxy** out) {
    return CreateModuleObject(out);
}

HRESULT CUIProviderProxy::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase) {
        // IVorBase is reachable through more than one base class. Going through the same one each
        // time gives callers a single pointer to compare for identity.
        answer = static_cast<INodeBankChangeSink*>(this);
    } else if (iid == IID_IOperationsListener) {
        answer = static_cast<IOperationsListener*>(this);
    }
    return AnswerQuery(out, answer);
}

// An object installed before Start is used by OpenChannel instead of a newly created one. It stays
// in place after Stop.
void CUIProviderProxy::UseIpc(IVorIpc* ipc) {
    std::lock_guard guard(m_lock);
    m_ipc = ipc;
}

// An installed manager makes OpenEvents skip creating one. Stop lets go of it, so it has to be
// installed again before another Start.
void CUIProviderProxy::UseEventManager(IVorGlobalEventManager* events) {
    std::lock_guard guard(m_lock);
    m_events = events;
}

// --- Start and Stop ---------------------------------------------------------

HRESULT CUIProviderProxy::Start() {
    // The channel opens first, so queries can arrive before the cache and the operations manager
    // are set; the queries therefore test both for null. A step that fails here returns without
    // undoing the earlier ones, which is left to Stop.
    HRESULT hr = OpenChannel();
    if (FAILED(hr)) {
        return hr;
    }
    hr = OpenEvents();
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IFileFolderOperationsManager> manager;
    hr = CServiceObjects::GetOperationsManager(&manager);
    if (FAILED(hr) || !manager) {
        TraceError(kTrace, u"No operations manager: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    {
        std::lock_guard guard(m_lock);
        m_manager = manager;
    }
    // Called without m_lock, because the listener callbacks take that lock themselves.
    manager->SetListener(this);

    CVorPtr<IVorNodeBank> cache;
    // A missing cache does not end Start: the broadcast thread is still started, and the cache's
    // error is returned at the very end.
    const HRESULT cacheResult = CServiceObjects::GetNodeBank(&cache);
    if (FAILED(cacheResult) || !cache) {
        TraceError(kTrace, u"No cache: 0x%08X", uint32_t(cacheResult));
    } else {
        std::lock_guard guard(m_lock);
        m_cache = cache;
    }

    // Both events are manual-reset and start unsignalled. Run resets the change event itself,
    // together with taking the maps, while the stop event stays set so that either wait in Run
    // notices it.
    m_changeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_changeEvent || !m_stopEvent) {
        return E_OUTOFMEMORY;
    }
    try {
        // Started last, since Run copies both event handles as soon as it begins. std::thread
        // reports a failed start by throwing, hence the catch.
        m_thread = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        return E_OUTOFMEMORY;
    }
    // S_OK needs a cache. A successful call that gave no cache is reported as E_UNEXPECTED,
    // although the channel and the thread are running.
    return FAILED(cacheResult) ? cacheResult : (cache ? S_OK : E_UNEXPECTED);
}

HRESULT CUIProviderProxy::OpenChannel() {
    try {
        CVorPtr<IVorIpc> ipc;
        {
            std::lock_guard guard(m_lock);
            // The pointer is copied under the lock and used outside it, so creating the IPC object
            // and the server does not block other users of m_lock.
            ipc = m_ipc;
        }
        if (!ipc) {
            HRESULT hr =
                CreateRuntimeModuleObject(kRuntimeModuleIpc, CLSID_VorIpc, IID_IVorIpc, 0,
                                          GetObjectManager(), reinterpret_cast<void**>(&ipc));
            if (FAILED(hr) || !ipc) {
                TraceError(kTrace, u"No IPC object: 0x%08X", uint32_t(hr));
                return FactoryResultToHResult(FAILED(hr) ? hr : VOR_E_NOINTERFACE);
            }
        }
        CVorPtr<IVorIpcServer> server;
        HRESULT hr = ipc->CreateServer(kUIProviderChannelName, &server);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Channel not created: 0x%08X", uint32_t(hr));
            return hr;
        }
        for (const QueryRow& row : kQueries) {
            CUIProviderCommand* command = nullptr;
            hr = CreateModuleObject(&command);
            if (FAILED(hr)) {
                return hr;
            }
            // Bound before AddHandler, so the server never holds a command without a target. The
            // Release afterwards gives up the reference from creation and leaves the server's own.
            command->Bind(this, row.query);
            hr = server->AddHandler(row.id, command);
            command->Release();
            if (FAILED(hr)) {
                TraceError(kTrace, u"Query not registered: 0x%08X", uint32_t(hr));
                server->Stop();
                return hr;
            }
        }
        // All rows are registered by now, so the first caller already finds the complete set of
        // queries.
        hr = server->Start();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Channel not started: 0x%08X", uint32_t(hr));
            return hr;
        }
        std::lock_guard guard(m_lock);
        m_ipc = ipc;
        // Stored only once the server runs. CloseChannel therefore finds either a started server
        // or null.
        m_server = server;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CUIProviderProxy::OpenEvents() {
    {
        std::lock_guard guard(m_lock);
        if (m_events) {
            return S_OK;
        }
    }
    CVorPtr<IVorGlobalEventManager> events;
    const HRESULT hr = CreateGlobalEventObject(GetObjectManager(), &events);
    if (FAILED(hr) || !events) {
        TraceError(kTrace, u"No global events: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    std::lock_guard guard(m_lock);
    // Run copies this pointer with each batch, and Raise sends nothing while it is null.
    m_events = events;
    return S_OK;
}

HRESULT CUIProviderProxy::Stop() {
    CVorPtr<IFileFolderOperationsManager> manager = Manager();
    if (manager) {
        // The order matters: first the source of changes is cut off, then the thread is joined,
        // and only then are the maps and the event manager dropped. The tests for a null manager,
        // a joinable thread and a null server let Stop run after a partial Start or a second time.
        manager->SetListener(nullptr);
    }
    if (m_thread.joinable()) {
        SetEvent(m_stopEvent);
        // Must not be reached with m_lock held, because Run takes that lock to collect a batch and
        // the join would wait forever.
        m_thread.join();
    }
    CVorPtr<IVorGlobalEventManager> events;
    {
        std::lock_guard guard(m_lock);
        // Moved out under the lock and released after it, so the manager's own cleanup does not
        // run while m_lock is held.
        events = std::move(m_events);
        m_folderChanges.clear();
        m_itemChanges.clear();
    }
    events.Release();
    CloseChannel();
    return S_OK;
}

void CUIProviderProxy::CloseChannel() {
    CVorPtr<IVorIpcServer> server;
    {
        std::lock_guard guard(m_lock);
        // Taking the pointer out makes a second call return early. The server is then called
        // without m_lock, which a query still running may need for Cache() or Manager().
        server = std::move(m_server);
    }
    if (!server) {
        return;
    }
    for (const QueryRow& row : kQueries) {
        if (FAILED(server->RemoveHandler(row.id))) {
            // A row that cannot be removed is only traced, so the remaining rows and the server
            // itself are still dealt with.
            TraceWarning(kTrace, u"A query was not unregistered");
        }
    }
    if (FAILED(server->Stop())) {
        TraceWarning(kTrace, u"The channel did not stop cleanly");
    }
}

CVorPtr<IVorNodeBank> CUIProviderProxy::Cache() {
    std::lock_guard guard(m_lock);
    // The caller gets its own counted pointer, which stays valid for the whole query even if
    // m_cache changes meanwhile.
    return m_cache;
}

CVorPtr<IFileFolderOperationsManager> CUIProviderProxy::Manager() {
    std::lock_guard guard(m_lock);
    return m_manager;
}

// Asks the IPC object whether the peer may act for this SID. A call without a peer passes with no
// check.
HRESULT CUIProviderProxy::CheckSid(IVorIpcPeer* peer, const std::u16string& sid) {
    if (!peer) {
        return S_OK;
    }
    CVorPtr<IVorIpc> ipc;
    {
        std::lock_guard guard(m_lock);
        ipc = m_ipc;
    }
    // Without the IPC object no peer can have reached us; refuse to be safe.
    return ipc ? ipc->CheckPeerSid(peer, sid.c_str()) : VORIPC_E_DENIED;
}

// --- Queries ------------------------------------------------------------------

// Reads the SID and vault keys every vault query starts with, and checks that
// the caller may ask about that user.
HRESULT CUIProviderProxy::ReadVaultScope(IVorIpcPeer* peer, IVorDataObject* data,
                                         std::u16string& sid, std::u16string& vault) {
    // The SID has to be read before it can be checked. Callers must return on any failure here
    // before they touch the cache.
    if (!ReadString(data, kUIProviderKeySid, sid) ||
        !ReadString(data, kUIProviderKeyVault, vault)) {
        return E_INVALIDARG;
    }
    return CheckSid(peer, sid);
}

// Fills a single record from the cache and copies its two ids into the request. Local id 0 means
// that no root row was found.
HRESULT CUIProviderProxy::GetVaultRootServerId(IVorIpcPeer* peer, IVorBase* request,
                                               IVorBase** reply) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string sid, vault;
    if (HRESULT hr = ReadVaultScope(peer, data, sid, vault); FAILED(hr)) {
        return hr;
    }
    auto cache = Cache();
    // Here S_OK comes without a reply object, unlike the case of a missing root row, where the
    // request is handed back.
    if (!cache) {
        return S_OK;
    }
    auto root = NewRecord();
    if (!root) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = cache->GetVaultRoot(sid, vault, root);
    if (FAILED(hr)) {
        return hr;
    }
    if (root->GetLocalId() == 0) {
        // No root row: an answer without the root's ids.
        return Answer(data, reply);
    }
    if (!data->SetUInt64(kUIProviderRootServerIdKey, root->GetServerId()) ||
        !data->SetUInt64(kUIProviderRootLocalIdKey, root->GetLocalId())) {
        return E_OUTOFMEMORY;
    }
    return Answer(data, reply);
}

HRESULT CUIProviderProxy::GetLocalIdByPath(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string sid, vault;
    if (HRESULT hr = ReadVaultScope(peer, data, sid, vault); FAILED(hr)) {
        return hr;
    }
    std::u16string path;
    if (!ReadString(data, kUIProviderPathKey, path)) {
        return E_INVALIDARG;
    }
    // Stays 0 when there is no cache, and 0 is then sent as the answer. A failed lookup is
    // returned as an error instead.
    uint64_t localId = 0;
    if (auto cache = Cache()) {
        const HRESULT hr = cache->GetIdByPath(sid.c_str(), vault.c_str(), path.c_str(), localId);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (!data->SetUInt64(kUIProviderLocalIdOutKey, localId)) {
        return E_OUTOFMEMORY;
    }
    return Answer(data, reply);
}

// Supplies only the lookup; AnswerForId does the reading, checking and replying. Without a cache
// the reply carries an empty path.
HRESULT CUIProviderProxy::GetPathByLocalId(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return AnswerForId(
        peer, request, reply, kUIProviderLocalIdInKey,
        [](IVorNodeBank* cache, const std::u16string& sid, const std::u16string& vault,
           uint64_t localId, IVorDataObject* data) {
            std::u16string path;
            if (cache) {
                const HRESULT hr = cache->GetPathById(sid.c_str(), vault.c_str(), localId, path);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            return data->SetStringW(kUIProviderPathOutKey, path.c_str()) ? S_OK : E_OUTOFMEMORY;
        });
}

HRESULT CUIProviderProxy::GetParentLocalId(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return AnswerForId(
        peer, request, reply, kUIProviderIdKey,
        [](IVorNodeBank* cache, const std::u16string& sid, const std::u16string& vault,
           uint64_t localId, IVorDataObject* data) {
            // Without a cache the parent id is reported as 0, and the query still succeeds.
            uint64_t parentId = 0;
            if (cache) {
                const HRESULT hr =
                    cache->GetParentIdById(sid.c_str(), vault.c_str(), localId, parentId);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            return data->SetUInt64(kUIProviderParentIdOutKey, parentId) ? S_OK : E_OUTOFMEMORY;
        });
}

// The common course of the queries that take one id: read the scope and check the SID, read the id
// under idKey, let the callback add its result to data, then reply. The callback receives a null
// cache when there is none and has to handle that.
HRESULT CUIProviderProxy::AnswerForId(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                                      DWORD idKey, const IdQuery& query) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string sid, vault;
    if (HRESULT hr = ReadVaultScope(peer, data, sid, vault); FAILED(hr)) {
        return hr;
    }
    uint64_t localId = 0;
    if (!ReadQword(data, idKey, localId)) {
        return E_INVALIDARG;
    }
    // The temporary pointer from Cache() lives until the end of this statement, so the raw pointer
    // stays valid for the whole callback.
    const HRESULT hr = query(Cache(), sid, vault, localId, data);
    return FAILED(hr) ? hr : Answer(data, reply);
}

HRESULT CUIProviderProxy::LocalItemExists(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string sid, vault;
    if (HRESULT hr = ReadVaultScope(peer, data, sid, vault); FAILED(hr)) {
        return hr;
    }
    uint64_t localId = 0;
    if (!ReadQword(data, kUIProviderIdKey, localId)) {
        return E_INVALIDARG;
    }
    std::u16string path;
    // The id key must be present even when it is 0, and only 0 makes the path necessary. With id 7
    // the path key is not read and the probe carries an empty path; with id 0 the query fails
    // unless a path is given.
    if (localId == 0 && !ReadString(data, kUIProviderExistsPathKey, path)) {
        return E_INVALIDARG;
    }
    bool found = false;
    if (auto cache = Cache()) {
        auto probe = NewRecord();
        if (!probe) {
            return E_OUTOFMEMORY;
        }
        probe->SetUserSid(sid);
        probe->SetVaultId(vault);
        probe->SetLocalId(localId);
        probe->SetPath(path);
        const HRESULT hr = cache->ItemExists(probe, false, found);
        // The cache tells a missing row by E_FAIL: that is this query's "no".
        if (FAILED(hr) && hr != E_FAIL) {
            return hr;
        }
        // An E_FAIL that got past the test above ends here as false, whatever ItemExists left in
        // found.
        found = SUCCEEDED(hr) && found;
    }
    if (!data->SetUInt8(kUIProviderExistsOutKey, found ? 1 : 0)) {
        return E_OUTOFMEMORY;
    }
    return Answer(data, reply);
}

// Lists what the cache holds below the parent id; ListItems does everything around that one call.
HRESULT CUIProviderProxy::GetLocalChildren(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return ListItems(peer, request, reply,
                     [](IVorNodeBank* cache, const std::u16string& sid, const std::u16string& vault,
                        uint64_t parentId, NodeBankOperationMap& records) {
                         return cache->GetChildren(sid.c_str(), vault.c_str(), parentId, records);
                     });
}

// The common course of the two list queries. The callback fills a map of records for a parent id,
// and BuildItemList turns them into reply objects.
HRESULT CUIProviderProxy::ListItems(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                                    const ItemsQuery& query) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string sid, vault;
    if (HRESULT hr = ReadVaultScope(peer, data, sid, vault); FAILED(hr)) {
        return hr;
    }
    uint64_t parentId = 0;
    if (!ReadQword(data, kUIProviderIdKey, parentId)) {
        return E_INVALIDARG;
    }
    // Has to outlive BuildItemList, which reads the records. It releases them on every return
    // below, including when the callback fails after adding some.
    RecordsHolder records;
    auto cache = Cache();
    // With no cache the map stays empty, so the caller gets an empty list and not an error.
    if (cache) {
        const HRESULT hr = query(cache, sid, vault, parentId, records.map);
        if (FAILED(hr)) {
            return hr;
        }
    }
    CVorPtr<IVorIndexValueCollection> list;
    const HRESULT hr = BuildItemList(records.map, cache, Manager(), list);
    if (FAILED(hr)) {
        return hr;
    }
    if (!data->SetObject(kUIProviderListOutKey, list)) {
        return E_OUTOFMEMORY;
    }
    return Answer(data, reply);
}

HRESULT CUIProviderProxy::GetPathState(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string path;
    if (!ReadString(data, kUIProviderPathKey, path)) {
        // A missing path gives E_FAIL here, while the other queries answer missing keys with
        // E_INVALIDARG.
        return E_FAIL;
    }
    // The state of the caller's own rows only: another user's rows are not
    // the caller's to see, unless root names that user.
    std::u16string sid;
    // A SID in the request is used only after CheckSid accepts it. Without one the peer's own SID
    // is taken, and with neither the SID stays empty, which rules out an answer from a cache row.
    if (ReadString(data, kUIProviderKeySid, sid)) {
        if (HRESULT denied = CheckSid(peer, sid); FAILED(denied)) {
            return denied;
        }
    } else if (peer && peer->GetSid()) {
        sid = peer->GetSid();
    }
    const bool folder = IsFolderOnDisk(path);
    int32_t state = int32_t(kUIProviderStateUnknown);
    auto manager = Manager();
    auto cache = Cache();
    // The first match decides: an excluded path is reported as excluded even when an operation is
    // pending, and a pending path is not looked up in the cache. With no match and no cache the
    // state stays unknown.
    if (GetPathFilter().IsExcludedOrTooLong(path, folder)) {
        state = int32_t(kUIProviderStateExcluded);
    } else if (manager && manager->IsPathPending(path.c_str())) {
        state = int32_t(kUIProviderStatePending);
    } else if (cache) {
        auto row = NewRecord();
        if (!row) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = cache->GetItemByPath(path.c_str(), row, false);
        if (FAILED(hr)) {
            return hr;
        }
        // The lookup goes by path alone, so the row may belong to another user. It is compared
        // here before its state is used.
        if (sid.empty() || row->GetUserSid() != sid) {
            return E_FAIL;
        }
        state = row->GetState();
    }
    // Written as a 64-bit value although the state has 32 bits; the item lists store their state
    // with SetInt32.
    if (!data->SetInt64(kUIProviderStateOutKey, int64_t(state))) {
        return E_OUTOFMEMORY;
    }
    return Answer(data, reply);
}

// The same course as GetLocalChildren, but with the cache's server-side folders below the parent
// as the source.
HRESULT CUIProviderProxy::GetServerSubfolders(IVorIpcPeer* peer, IVorBase* request,
                                              IVorBase** reply) {
    return ListItems(peer, request, reply,
                     [](IVorNodeBank* cache, const std::u16string& sid, const std::u16string& vault,
                        uint64_t parentId, NodeBankOperationMap& records) {
                         return cache->GetServerChildFolders(sid.c_str(), vault.c_str(), parentId,
                                                             records);
                     });
}

// Turns the caller's list of choices into one record per server folder and passes them to the
// cache in a single update. The request is returned as the reply only after the update succeeded.
HRESULT CUIProviderProxy::ApplySelectiveSync(IVorIpcPeer* peer, IVorBase* request,
                                             IVorBase** reply) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string sid, account, vault;
    CVorPtr<IVorBase> listObject;
    CVorPtr<IVorValueCollection> choices;
    if (!ReadString(data, kUIProviderKeySid, sid) ||
        !ReadString(data, kUIProviderKeyAccount, account) ||
        !ReadString(data, kUIProviderKeyVault, vault) ||
        !data->GetObject(kUIProviderChoicesKey, &listObject) || !listObject ||
        !vxLib::QueryInto(listObject.Get(), IID_IVorValueCollection, choices)) {
        return E_INVALIDARG;
    }
    if (HRESULT denied = CheckSid(peer, sid); FAILED(denied)) {
        return denied;
    }
    NodeBankSelectiveSyncItems items;
    // Each map entry owns one reference to its record. The holder is declared after the map and so
    // destroyed before it, which releases the records on every way out.
    struct ItemsHolder {
        NodeBankSelectiveSyncItems& items;
        ~ItemsHolder() {
            for (auto& entry : items) {
                entry.second->Release();
            }
        }
    } holder{items};
    for (DWORD index = 0; index < choices->GetCount(); ++index) {
        CVorPtr<IVorBase> elementObject;
        CVorPtr<IVorDataObject> element;
        if (!choices->GetObject(index, &elementObject) || !elementObject ||
            !vxLib::QueryInto(elementObject.Get(), IID_IVorDataObject, element)) {
            // An element that is no data object or lacks a key is skipped, so one bad entry does
            // not stop the other choices.
            continue;
        }
        uint64_t serverId = 0;
        uint32_t choice = 0;
        if (!ReadQword(element, kUIProviderChoiceServerIdKey, serverId) ||
            !ReadDword(element, kUIProviderChoiceKey, choice)) {
            continue;
        }
        auto record = NewRecord();
        if (!record) {
            continue;
        }
        record->SetServerId(serverId);
        // Any other choice value leaves the record's setting as it was created, yet the record
        // still goes into the map.
        if (int32_t(choice) == kUIProviderChoiceLeaveOut) {
            record->SetSelectiveSync(kUIProviderSelectiveSyncLeftOut);
        } else if (int32_t(choice) == kUIProviderChoiceSync) {
            record->SetSelectiveSync(kUIProviderSelectiveSyncSynced);
        }
        // emplace keeps an existing entry. For folder 5 sent first as left out and then as synced,
        // the second call gives added == false; the first record is released and the synced one
        // takes its place.
        auto [at, added] = items.emplace(serverId, record.Get());
        if (added) {
            // Detached only after emplace has succeeded: if it throws, the smart pointer still
            // owns the record and releases it.
            record.Detach();
        } else {
            // A later choice for the same folder wins.
            at->second->Release();
            at->second = record.Detach();
        }
    }
    auto cache = Cache();
    if (!cache) {
        return S_OK;
    }
    const HRESULT hr = cache->UpdateSelectiveSync(sid, account, vault, items);
    if (FAILED(hr)) {
        return hr;
    }
    return Answer(data, reply);
}

HRESULT CUIProviderProxy::GetRecentFiles(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    auto data = AsRequest(request);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string sid;
    uint32_t count = 0;
    // This query covers the user and not one vault, so only the SID and a count are read. A count
    // of 0 is rejected as an invalid request.
    if (!ReadString(data, kUIProviderKeySid, sid) || !ReadDword(data, kUIProviderCountKey, count) ||
        count == 0) {
        return E_INVALIDARG;
    }
    if (HRESULT denied = CheckSid(peer, sid); FAILED(denied)) {
        return denied;
    }
    auto cache = Cache();
    if (!cache) {
        return E_UNEXPECTED;
    }
    // The records must stay alive until their names and paths have been copied into the reply list
    // below.
    RecordsHolder records;
    HRESULT hr = cache->GetRecentItems(sid, count, records.list);
    if (FAILED(hr)) {
        return hr;
    }
    auto list = NewList();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    for (CFileFolderOperation* record : records.list) {
        auto entry = NewObject();
        if (!entry || !entry->SetStringW(kUIProviderRecentNameKey, record->GetName().c_str()) ||
            !entry->SetStringW(kUIProviderRecentPathKey, record->GetPath().c_str()) ||
            !list->AppendObject(entry)) {
            // An entry that cannot be built is passed over, so the reply may hold fewer files than
            // the cache returned.
            TraceWarning(kTrace, u"A recent file was left out");
        }
    }
    if (!data->SetObject(kUIProviderListOutKey, list)) {
        return E_OUTOFMEMORY;
    }
    return Answer(data, reply);
}

HRESULT CUIProviderProxy::BuildItemList(NodeBankOperationMap& records, IVorNodeBank* cache,
                                        IFileFolderOperationsManager* manager,
                                        CVorPtr<IVorIndexValueCollection>& list) {
    list = NewList();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    for (auto& [path, record] : records) {
        // Records with server id 0 are left out, so every listed item carries an id that can be
        // sent back in a later request.
        if (record->GetServerId() == 0) {
            continue;
        }
        const bool folder = record->IsFolder();
        int32_t state = record->GetState();
        // A pending operation overrides the cached state: the item is sent with state 0, whatever
        // its record says.
        if (manager && manager->IsPathPending(record->GetPath().c_str())) {
            state = 0;
        }
        auto item = NewObject();
        // The chain stops at the first key that cannot be stored, and made then keeps the
        // incomplete item out of the list. Permissions of 0 are reported as read-only.
        bool made = item && item->SetUInt64(kUIProviderItemServerId, record->GetServerId()) &&
                    item->SetUInt64(kUIProviderItemServerParentId, record->GetServerParentId()) &&
                    item->SetInt32(kUIProviderItemIsFolder, folder ? 1 : 0) &&
                    item->SetStringW(kUIProviderItemPath, record->GetPath().c_str()) &&
                    item->SetStringW(kUIProviderItemName, record->GetName().c_str()) &&
                    item->SetInt32(kUIProviderItemState, state) &&
                    item->SetInt32(kUIProviderItemShared, record->GetSharedFlag() ? 1 : 0) &&
                    item->SetInt32(kUIProviderItemReadOnly, record->GetPermissions() == 0 ? 1 : 0);
        // These two keys exist only on folders. If the subfolder lookup fails, its key is left out
        // while the item is still sent, so a reader must not take a missing key as a no.
        if (made && folder) {
            made = item->SetInt32(kUIProviderItemSelectiveSync, record->GetSelectiveSync());
            bool has = false;
            if (made && cache &&
                SUCCEEDED(cache->HasChildFolders(record->GetServerId(), has, true))) {
                made = item->SetUInt8(kUIProviderItemHasSubfolders, has ? 1 : 0);
            }
        }
        if (!made || !list->AppendObject(item)) {
            // What was built so far is still the answer.
            TraceWarning(kTrace, u"Item list cut short at %s", path);
            break;
        }
    }
    return S_OK;
}

// --- Recording changes ----------------------------------------------------------

HRESULT CUIProviderProxy::QueueFolderChange(uint64_t parentId, int32_t kind,
                                            const std::u16string& path) {
    try {
        std::lock_guard guard(m_lock);
        // One entry is kept per folder and kind, with the latest path. A hundred files written to
        // folder 7 before the next batch give one entry that names the last file, while a deletion
        // there adds a second.
        m_folderChanges[{parentId, kind}] = path;
        // Signalled under the lock: the broadcast thread resets the event and
        // takes the maps under the same lock, so a change is either in the
        // batch it takes or signals after the reset.
        if (m_changeEvent && !SetEvent(m_changeEvent)) {
            TraceWarning(kTrace, u"Change not signalled");
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CUIProviderProxy::QueueItemChange(uint64_t id, int32_t flag, const std::u16string& path,
                                          int32_t state) {
    try {
        std::lock_guard guard(m_lock);
        // Only the latest path and state of an item are kept: if item 9 goes through states 1 and
        // 2 before the batch is taken, listeners see just 2.
        m_itemChanges[{id, flag}] = {path, state};
        if (m_changeEvent && !SetEvent(m_changeEvent)) {
            TraceWarning(kTrace, u"Change not signalled");
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CUIProviderProxy::OnFileAdded(uint64_t, uint64_t localParentId,
                                      const std::u16string& path) {
    // Changes to a folder's contents are recorded by parent, so the file's own id is dropped and
    // many files share one entry.
    return QueueFolderChange(localParentId, kFolderChangeFileWritten, path);
}

HRESULT CUIProviderProxy::OnFolderAdded(uint64_t, uint64_t localParentId,
                                        const std::u16string& path) {
    return QueueFolderChange(localParentId, kFolderChangeFolderWritten, path);
}

HRESULT CUIProviderProxy::OnFileRenamed(uint64_t, uint64_t localParentId, const std::u16string&,
                                        const std::u16string& newPath) {
    // Only the new path is passed on; listeners are told that something in this folder was
    // renamed, but not the old name.
    return QueueFolderChange(localParentId, kFolderChangeFilesRenamed, newPath);
}

HRESULT CUIProviderProxy::OnFolderRenamed(uint64_t, uint64_t localParentId, const std::u16string&,
                                          const std::u16string& newPath) {
    return QueueFolderChange(localParentId, kFolderChangeFoldersRenamed, newPath);
}

HRESULT CUIProviderProxy::OnFileDeleted(uint64_t, uint64_t localParentId,
                                        const std::u16string& path) {
    return QueueFolderChange(localParentId, kFolderChangeFileDeleted, path);
}

HRESULT CUIProviderProxy::OnFolderDeleted(uint64_t, uint64_t localParentId,
                                          const std::u16string& path) {
    return QueueFolderChange(localParentId, kFolderChangeFolderDeleted, path);
}

HRESULT CUIProviderProxy::OnFileStateChanged(uint64_t localId, const std::u16string& path,
                                             int32_t state) {
    // The flag 0 marks a file. It is part of the map key, so a file and a folder with the same id
    // do not overwrite each other.
    return QueueItemChange(localId, 0, path, state);
}

HRESULT CUIProviderProxy::OnFolderStateChanged(uint64_t localId, const std::u16string& path,
                                               int32_t state) {
    // The flag 1 marks a folder and is sent to listeners under kItemChangeFolderKey.
    return QueueItemChange(localId, 1, path, state);
}

HRESULT CUIProviderProxy::OnOperationStateChanged(uint64_t itemId, uint64_t parentId,
                                                  const std::u16string& path, int32_t state) {
    // Both changes are recorded even when the first fails, and the item's error is preferred in
    // the result. The item is recorded with the folder flag.
    const HRESULT item = QueueItemChange(itemId, 1, path, state);
    const HRESULT folder = QueueFolderChange(parentId, kFolderChangeFolderWritten, path);
    return FAILED(item) ? item : folder;
}

// --- Broadcast ------------------------------------------------------------------

void CUIProviderProxy::Run() {
    // The stop event comes first because the wait reports the lowest signalled index, so a stop
    // wins over waiting changes.
    const HANDLE waits[2] = {m_stopEvent, m_changeEvent};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) {
            return;
        }
        if (woke != WAIT_OBJECT_0 + 1) {
            TraceWarning(kTrace, u"Unexpected wait result %u", uint32_t(woke));
            continue;
        }
        // Let a burst of writes settle into one batch.
        if (WaitForSingleObject(m_stopEvent, kUIProviderSettleMs) != WAIT_TIMEOUT) {
            // The pause waits on the stop event and not in a plain sleep, so Stop does not have to
            // sit it out. Changes collected so far are not sent in that case.
            return;
        }
        // Both maps are taken and the event reset in one step: a change
        // recorded while this batch is sent signals the event again and is
        // sent with the next batch.
        FolderMap folders;
        ItemMap items;
        CVorPtr<IVorGlobalEventManager> events;
        {
            std::lock_guard guard(m_lock);
            // The counted copy keeps the manager usable during the sends, which run without the
            // lock so that callbacks can go on recording.
            events = m_events;
            folders.swap(m_folderChanges);
            items.swap(m_itemChanges);
            ResetEvent(m_changeEvent);
        }
        // The batch has already left the maps, so a failed send is not repeated. The item changes
        // are still tried after a failure here.
        if (FAILED(SendFolderChanges(folders, events))) {
            TraceWarning(kTrace, u"Folder changes not sent");
        }
        if (FAILED(SendItemChanges(items, events))) {
            TraceWarning(kTrace, u"Item changes not sent");
        }
    }
}

HRESULT CUIProviderProxy::SendFolderChanges(const FolderMap& changes,
                                            IVorGlobalEventManager* events) {
    auto list = NewList();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    // The key is split up again for the event: first is the parent id, second the kind of change.
    for (const auto& [key, path] : changes) {
        auto entry = NewObject();
        if (!entry || !entry->SetUInt64(kFolderChangeParentIdKey, key.first) ||
            !entry->SetStringW(kFolderChangePathKey, path.c_str()) ||
            !entry->SetInt32(kFolderChangeKindKey, key.second) || !list->AppendObject(entry)) {
            TraceWarning(kTrace, u"A folder change was left out");
        }
    }
    return Raise(kFolderChangesEvent, list, events);
}

HRESULT CUIProviderProxy::SendItemChanges(const ItemMap& changes, IVorGlobalEventManager* events) {
    auto list = NewList();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    // key.second is the flag that separates files (0) from folders (1); the value holds the path
    // and the state.
    for (const auto& [key, value] : changes) {
        auto entry = NewObject();
        if (!entry || !entry->SetUInt64(kItemChangeIdKey, key.first) ||
            !entry->SetStringW(kItemChangePathKey, value.first.c_str()) ||
            !entry->SetInt32(kItemChangeFolderKey, key.second) ||
            !entry->SetInt32(kItemChangeStateKey, value.second) || !list->AppendObject(entry)) {
            TraceWarning(kTrace, u"An item change was left out");
        }
    }
    return Raise(kItemChangesEvent, list, events);
}

HRESULT CUIProviderProxy::Raise(REFGUID eventId, IVorIndexValueCollection* list,
                                IVorGlobalEventManager* events) {
    // Run calls both senders for each batch, often with one of the maps empty, so an empty list is
    // normal and raises no event.
    if (list->GetCount() == 0 || !events) {
        return S_OK;
    }
    // The event carries a single object, so the list is wrapped in one under a fixed key, the same
    // for both kinds of change.
    auto outer = NewObject();
    if (!outer || !outer->SetObject(kUIProviderEventListKey, list)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorGlobalEvent> event;
    HRESULT hr = events->CreateEvent(eventId, kUIProviderEventNumber, outer, &event);
    if (SUCCEEDED(hr)) {
        hr = events->RaiseAsync(event);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"Change event not raised: 0x%08X", uint32_t(hr));
    }
    return hr;
}
