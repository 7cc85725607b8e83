/*
 * Answers the calls that other processes make on the node store's manager. GetCallTable ties each
 * call id to a handler; apart from OnCreateInstance, these start with Begin, which finds the
 * caller's instance, checks that the connection owns it and sets the caller's identity for the
 * store. The handler then reads its arguments, decides what the caller may reach and passes the
 * work to the manager. An instance must be created first, because Begin refuses an id with no
 * recorded owner. Owners, sink proxies and their counts are shared under m_lock, and OnPeerEnded
 * drops what a departed connection left.
 */
#include "nodestore/ipc/NodeBankMgrServer.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/ipc/NodeBankMgrCalls.h"
#include "nodestore/ipc/NodeBankSecureSyncSinkProxy.h"
#include "nodestore/ipc/NodeBankSinkProxy.h"
#include "nodestore/ipc/ProxyValues.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace Nimbol {

namespace {

// The source is registered on the first trace and then reused; a local static is initialized once
// even if several threads arrive together.
TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankMgrServer");
    return source;
}

// Hives whose user is a path component, hives of the session's user, and the
// service's own.
constexpr const char16_t* kNamedUserRoots[] = {u"/SPS/AllUsers", u"/SPS/AllUsersLocal",
                                               u"/SVS/AllUsers"};
constexpr const char16_t* kSessionUserRoots[] = {u"/SPS/User", u"/SPS/UserLocal", u"/SVS/User"};
constexpr const char16_t* kPrivateRoots[] = {u"/SVS/Machine"};
// In "/SPS/AllUsers/ada/Mail" the parts are SPS, AllUsers, ada and Mail, so the user is the third.
// A new entry in kNamedUserRoots must also have two parts, or the wrong part would be compared
// with the account.
constexpr uint32_t kUserComponent = 3;

// The root comes first and the path second. IsDescendantNodePath takes its arguments in the same
// order, and CallerMayReachPath swaps them on purpose to ask whether a root lies below the path.
bool AtOrBelow(std::u16string_view root, std::u16string_view path) {
    return NodePathEquals(path, root) || IsDescendantNodePath(root, path);
}

// Gives gid_t(-1) when the lookup fails, when the user is unknown (getpwuid_r then returns 0 but
// leaves found null) or when the entry needs more than the 4096 bytes of buffer. The text fields
// of the entry point into that local buffer, so just the number may leave this function.
gid_t PrimaryGroupOf(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) != 0 || !found) {
        return gid_t(-1);
    }
    return found->pw_gid;
}

// Passes a change or a secure sync to a caller's sink only where the caller
// may reach the node it is about.
class CCallerFilter final : public INodeBankSink,
                            public INodeBankSecureSyncSink,
                            public IVorBaseImpl {
public:
    // The account is copied in, because the filter lives on in the store's sink lists long after
    // the Call that supplied it has ended.
    CCallerFilter(IVorBase* sink, std::u16string account)
        : m_sink(sink), m_account(std::move(account)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_INodeBankSink) {
            return AnswerQuery(out, static_cast<INodeBankSink*>(this));
        }
        if (iid == IID_INodeBankSecureSyncSink) {
            return AnswerQuery(out, static_cast<INodeBankSecureSyncSink*>(this));
        }
        // IVorBase can be reached through more than one base class. Answering with the
        // INodeBankSink side each time gives the object one stable identity pointer, which
        // comparisons of IVorBase pointers rely on.
        return AnswerQuery(out, iid == IID_IVorBase ? static_cast<INodeBankSink*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Both paths of a change have to be reachable. If a node goes from "/SPS/AllUsers/bob/x" to
    // "/SPS/AllUsers/ada/x", ada is not told, since the old key would show her a path of bob's. A
    // null key is judged as an empty path, while a null or empty old key is skipped.
    HRESULT OnChange(IChangeInfo* change) override {
        CVorPtr<INodeBankSink> sink;
        if (!change || !vxLib::QueryInto(m_sink.Get(), IID_INodeBankSink, sink)) {
            return E_INVALIDARG;
        }
        const WCHAR* key = change->GetKey();
        const WCHAR* old = change->GetKeyOld();
        if (!CallerMayReachPath(key ? key : u"", m_account) ||
            (old && *old && !CallerMayReachPath(old, m_account))) {
            return S_OK;  // not the caller's to see
        }
        return sink->OnChange(change);
    }
    HRESULT OnSecureSync(const WCHAR* path, uint32_t key, uint32_t value, IVorMemory* input,
                         IVorMemory** result) override {
        // The wrapped sink is asked for its interface at each call, so one filter class can stand
        // before either kind of sink; a sink of the other kind yields E_INVALIDARG.
        CVorPtr<INodeBankSecureSyncSink> sink;
        if (!vxLib::QueryInto(m_sink.Get(), IID_INodeBankSecureSyncSink, sink)) {
            return E_INVALIDARG;
        }
        if (!CallerMayReachPath(path ? path : u"", m_account)) {
            return S_FALSE;  // not handled: the next sink is asked
        }
        return sink->OnSecureSync(path, key, value, input, result);
    }

private:
    CVorPtr<IVorBase> m_sink;
    std::u16string m_account;
};

// A node read from a client uses the manager it is handed to.
HRESULT AttachReceivedNode(INode* node, INodeBankMgr* manager) {
    // The manager has to be set before the node is handed to a put, because the node was built
    // from the request and not by this instance. A node without INodeInternal cannot be linked and
    // is refused.
    CVorPtr<INodeInternal> internal;
    if (!vxLib::QueryInto(node, IID_INodeInternal, internal)) {
        TraceError(Source(), "a received node has no manager link");
        return E_NOINTERFACE;
    }
    internal->SetManager(manager);
    return S_OK;
}

// Gives null when the object is not the store's own node class. MayReachNode treats that as
// unreachable, since the key of such a node cannot be read here.
CNodeObject* LocalNode(INode* node) {
    return dynamic_cast<CNodeObject*>(node);
}

// Replaces whatever *reply holds: the old object is released and the new one gets a reference that
// belongs to the receiver of the reply. A null list leaves no reply object, so *reply must be null
// or a valid object on entry.
void SetReply(IVorBase** reply, IVorIndexValueCollection* list) {
    if (*reply) {
        (*reply)->Release();
    }
    *reply = list;
    if (list) {
        list->AddRef();
    }
}

}  // namespace

// Decides for callers that are not trusted, and the order of the checks matters. The service's own
// hives and subtrees spanning several users are refused first, then a named user's hive is
// compared with the account, then the session's hives need some account. What remains is open:
// "/SPS/Machine" matches no root and gives true. A path that cannot be parsed counts as
// unreachable.
bool CallerMayReachPath(std::u16string_view path, const std::u16string& account) {
    try {
        for (const char16_t* root : kPrivateRoots) {
            // The second test catches parents as well: "/SVS" is refused because "/SVS/Machine"
            // lies below it, so a private hive cannot be reached through a copy or an export of
            // its parent.
            if (AtOrBelow(root, path) || IsDescendantNodePath(path, root)) {
                return false;
            }
        }
        // A subtree that holds every user's hives (a copy, a deletion or an
        // export of "/" or "/SPS") is not one caller's.
        for (const char16_t* root : kNamedUserRoots) {
            if (IsDescendantNodePath(path, root)) {
                return false;
            }
        }
        for (const char16_t* root : kNamedUserRoots) {
            if (NodePathEquals(path, root)) {
                return false;  // the listing of every user
            }
            // With the account "ada", "/SPS/AllUsers/Ada/Mail" is allowed because case is ignored,
            // and "/SPS/AllUsers/bob" is refused. An empty account is refused before the
            // comparison, so it cannot match an empty path component.
            if (IsDescendantNodePath(root, path)) {
                return !account.empty() &&
                       EqualsAsciiNoCase(GetNodePathComponent(path, kUserComponent), account);
            }
        }
        for (const char16_t* root : kSessionUserRoots) {
            // These paths carry no user name, so there is nothing to compare; it is enough that
            // the caller's session has a known user.
            if (AtOrBelow(root, path)) {
                return !account.empty();
            }
        }
        return true;
    } catch (const CNodePathError&) {
        return false;
    }
}

// One call being served: the request, the caller's manager instance, and the
// caller as the store sees it while the call runs.
struct CNodeBankMgrServer::Call {
    // The request's values; position 0 is the instance id and handlers read from position 1 on.
    CVorPtr<IVorValueCollection> list;
    CVorPtr<INodeBankMgr> mgr;
    GUID instanceId{};
    // True for root and for the user the service itself runs as. Such callers skip the path
    // checks, and their account stays empty, so test trusted before looking at account.
    bool trusted = false;
    std::u16string account;
    // Set once the caller's identity has been given to the store, so a Call that failed early in
    // Begin does not reset an identity it never set.
    bool inScope = false;

    // Takes the caller's identity back on every way out of a handler, early returns included.
    // Without it, work done afterwards could still run as this caller. The body runs before the
    // members are destroyed, so mgr is released after the identity is gone.
    ~Call() {
        if (inScope) {
            ClearRpcCaller();
            SetCallerSession(-1);
            SetCallerSessionId(-1);
        }
    }
    bool MayReach(const std::u16string& path) const {
        return trusted || CallerMayReachPath(path, account);
    }
    // Judges a node by the key it carries, since a put sends the node itself and no separate path.
    bool MayReachNode(INode* node) const {
        if (trusted) {
            return true;
        }
        CNodeObject* local = LocalNode(node);
        return local && CallerMayReachPath(local->Node()->GetKey(), account);
    }
};

HRESULT CNodeBankMgrServer::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_IInterfaceProxyServer) {
        return AnswerQuery(out, static_cast<IInterfaceProxyServer*>(this));
    }
    // The numbered interfaces up to 7 share one pointer, because they are all answered by the
    // INodeBankMgr side of this object.
    const bool known = iid == IID_IVorBase || iid == IID_INodeBankMgr || iid == IID_INodeBankMgr2 ||
                       iid == IID_INodeBankMgr3 || iid == IID_INodeBankMgr4 ||
                       iid == IID_INodeBankMgr5 || iid == IID_INodeBankMgr6 ||
                       iid == IID_INodeBankMgr7;
    return AnswerQuery(out, known ? static_cast<INodeBankMgr*>(this) : nullptr);
}

HRESULT CNodeBankMgrServer::Start() {
    // A timeout that was set beforehand is kept; 0 stands for "not set" and gets the limit for
    // calls back into client sinks.
    if (m_callTimeoutMs == 0) {
        SetCallTimeout(kSinkCallbackTimeoutMs);
    }
    HRESULT hr = CInterfaceProxyServer::Start();
    if (FAILED(hr)) {
        return hr;
    }
    {
        // If the handler for ended peers is already registered, for example by an earlier Start, a
        // second one is not added. The lock ends with this block, before AddExtraHandler is
        // called.
        std::lock_guard guard(m_lock);
        for (const GUID& id : m_registered) {
            if (id == VORIPC_CMD_ENDED) {
                return S_OK;
            }
        }
    }
    return AddExtraHandler(VORIPC_CMD_ENDED,
                           static_cast<Handler>(&CNodeBankMgrServer::OnPeerEnded));
}

HRESULT CNodeBankMgrServer::GetChannelName(std::u16string* name) {
    *name = kNodeBankMgrChannel;
    return S_OK;
}

// Makes the manager object behind one client instance. The precise error goes to the trace and the
// client sees E_FAIL; on success the new object is handed over through *object.
HRESULT CNodeBankMgrServer::CreateTarget(REFGUID interfaceId, IVorBase** object) {
    if (interfaceId != IID_INodeBankMgr) {
        TraceError(Source(), "no instances of %s", GuidToStringA(interfaceId).c_str());
        return E_INVALIDARG;
    }
    CNodeBankMgrObject* manager = nullptr;
    const HRESULT hr = CreateModuleObject(&manager);
    if (FAILED(hr) || !manager) {
        TraceError(Source(), "no manager for a client: 0x%08X", uint32_t(hr));
        return E_FAIL;
    }
    *object = static_cast<INodeBankMgr*>(manager);
    return S_OK;
}

void CNodeBankMgrServer::GetCallTable(const CallRow** rows, size_t* count) {
    using S = CNodeBankMgrServer;
    // The table is static because callers keep a pointer to it after the return. Some call names
    // differ from what runs: RequestSync suspends or resumes sync, SendAppNodeBankCommand deletes
    // secure data and RunTasks deletes machine data.
    static const CallRow table[] = {
        {static_cast<Handler>(&S::OnCreateInstance), kCallCreateInstance},
        {static_cast<Handler>(&S::OnReleaseInstance), kCallReleaseInstance},
        {static_cast<Handler>(&S::OnGetNode), kCallGetNode},
        {static_cast<Handler>(&S::OnOpenNode), kCallOpenNode},
        {static_cast<Handler>(&S::OnPutNodesFromDataCopy), kCallPutNodesFromDataCopy},
        {static_cast<Handler>(&S::OnPutNodesDirect), kCallPutNodesDirect},
        {static_cast<Handler>(&S::OnDeleteNode), kCallDeleteNode},
        {static_cast<Handler>(&S::OnCopyNode), kCallCopyNode},
        {static_cast<Handler>(&S::OnMoveNode), kCallMoveNode},
        {static_cast<Handler>(&S::OnGetPathSyncState), kCallGetPathSyncState},
        {static_cast<Handler>(&S::OnEnumNodes), kCallEnumNodes},
        {static_cast<Handler>(&S::OnAdviseSink), kCallAdviseSink},
        {static_cast<Handler>(&S::OnUnadviseSink), kCallUnadviseSink},
        {static_cast<Handler>(&S::OnUnadviseAllSinks), kCallUnadviseAllSinks},
        {static_cast<Handler>(&S::OnExportNodes), kCallExportNodes},
        {static_cast<Handler>(&S::OnSyncLoadedDatabases), kCallSyncLoadedDatabases},
        {static_cast<Handler>(&S::OnRequestSync), kCallRequestSync},
        {static_cast<Handler>(&S::OnSendAppNodeBankCommand), kCallSendAppNodeBankCommand},
        {static_cast<Handler>(&S::OnSetSecureData), kCallSetSecureData},
        {static_cast<Handler>(&S::OnGetSecureData), kCallGetSecureData},
        {static_cast<Handler>(&S::OnForceResync), kCallForceResync},
        {static_cast<Handler>(&S::OnAdviseSecureSyncSink), kCallAdviseSecureSyncSink},
        {static_cast<Handler>(&S::OnUnadviseSecureSyncSink), kCallUnadviseSecureSyncSink},
        {static_cast<Handler>(&S::OnUnloadUserDBs), kCallUnloadUserDBs},
        {static_cast<Handler>(&S::OnRunTasks), kCallRunTasks},
        {static_cast<Handler>(&S::OnAutoDeleteUsers), kCallAutoDeleteUsers},
        {static_cast<Handler>(&S::OnSyncPaths), kCallSyncPaths},
    };
    *rows = table;
    *count = std::size(table);
}

size_t CNodeBankMgrServer::InstanceCount() {
    std::lock_guard guard(m_lock);
    auto row = m_targets.find(IID_INodeBankMgr);
    return row == m_targets.end() ? 0 : row->second.size();
}

size_t CNodeBankMgrServer::SinkProxyCount() {
    std::lock_guard guard(m_lock);
    size_t count = 0;
    // Adds up the proxies of both sink kinds. A proxy advised several times counts once here; the
    // number of its advices is in m_callbackCounts.
    for (const auto& [iid, row] : m_callbacks) {
        count += row.size();
    }
    return count;
}

// Waits until neither instances nor sink proxies are left and gives false if the time runs out
// first. The condition is tested again after each wake-up, with m_lock held, so a wake-up for one
// of several clients does not end the wait. A timeout of 0 just tests the present state.
bool CNodeBankMgrServer::WaitUntilNoClients(DWORD timeoutMs) {
    std::unique_lock guard(m_lock);
    return m_released.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] {
        auto row = m_targets.find(IID_INodeBankMgr);
        if (row != m_targets.end() && !row->second.empty()) {
            return false;
        }
        for (const auto& [iid, proxies] : m_callbacks) {
            if (!proxies.empty()) {
                return false;
            }
        }
        return true;
    });
}

void CNodeBankMgrServer::OnInstanceReleased(REFGUID, REFGUID) {
    NoteReleased();
}

// Takes m_lock itself, so call it without holding that lock. CountDown, which already holds it,
// notifies directly instead.
void CNodeBankMgrServer::NoteReleased() {
    // Taken and let go so that a waiter between its check and its wait
    // cannot miss the wake-up.
    { std::lock_guard guard(m_lock); }
    m_released.notify_all();
}

// Fills call in a fixed order: request and instance id, ownership, manager interface, then the
// caller's identity. Failures before the identity step leave no state to undo. The caller's Call
// object must outlive the work on the manager, because its destructor ends the identity.
HRESULT CNodeBankMgrServer::Begin(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                                  REFIID iid, Call* call) {
    call->list = AsValueList(request);
    if (!call->list || !reply || !call->list->GetGuid(0, &call->instanceId)) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorBase> target;
    {
        std::lock_guard guard(m_lock);
        auto owner = m_instanceOwners.find(call->instanceId);
        // An instance serves only the connection that made it.
        if (owner == m_instanceOwners.end() || !peer || owner->second != peer->GetName()) {
            return E_INVALIDARG;
        }
        // Looked up under the same lock as the owner, so the instance cannot lose its owner
        // between the check and the lookup. The counted pointer keeps the object alive after the
        // lock is released.
        target = FindTarget(IID_INodeBankMgr, call->instanceId);
    }
    if (!vxLib::QueryInto(target.Get(), iid, call->mgr)) {
        return E_INVALIDARG;
    }
    const uid_t uid = peer->GetUid();
    // Taken from the peer of the connection, not from the request, so a client cannot claim it.
    call->trusted = uid == 0 || uid == geteuid();
    DWORD session = 0;
    const bool hasSession = GetProcessSessionId(peer->GetPid(), &session);
    SetRpcCaller(uid, PrimaryGroupOf(uid));
    // -1 marks a caller without a session, and the same -1 is what ~Call puts back.
    SetCallerSession(hasSession ? int64_t(session) : -1);
    SetCallerSessionId(hasSession ? int64_t(session) : -1);
    call->inScope = true;
    if (!call->trusted && hasSession) {
        auto* local = dynamic_cast<CNodeBankMgrObject*>(call->mgr.Get());
        // If the session's user cannot be found, the account is left empty. Such a caller is still
        // served, but is refused every path under a user root and the calls that need an account.
        if (local && FAILED(local->Manager()->GetSessionUserId(session, &call->account))) {
            call->account.clear();
        }
    }
    return S_OK;
}

// Reads one or two node paths from positions 1 and 2 and checks each of them. Pass null for second
// if the call has one path, or if its second text is not a node path. When this fails after Begin,
// ~Call still ends the caller's identity.
HRESULT CNodeBankMgrServer::BeginWithPaths(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                                           Call* call, std::u16string* first,
                                           std::u16string* second) {
    const HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, call);
    if (FAILED(hr)) {
        return hr;
    }
    if (!ReadText(call->list, 1, first) || (second && !ReadText(call->list, 2, second))) {
        return E_INVALIDARG;
    }
    if (!call->MayReach(*first) || (second && !call->MayReach(*second))) {
        return E_ACCESSDENIED;
    }
    return S_OK;
}

// ---- instances ----

HRESULT CNodeBankMgrServer::OnCreateInstance(IVorIpcPeer* peer, IVorBase* request,
                                             IVorBase** reply) {
    CVorPtr<IVorValueCollection> list = AsValueList(request);
    GUID instanceId{};
    if (!peer || !list || !list->GetGuid(0, &instanceId)) {
        return E_INVALIDARG;
    }
    {
        std::lock_guard guard(m_lock);
        auto owner = m_instanceOwners.find(instanceId);
        // Stops a client from taking over an id that another connection already uses. The same
        // connection may repeat its own id, and the base call then decides.
        if (owner != m_instanceOwners.end() && owner->second != peer->GetName()) {
            return E_INVALIDARG;  // another connection's instance
        }
    }
    const HRESULT hr = OnCreateInstanceCall(peer, request, reply);
    if (SUCCEEDED(hr)) {
        try {
            // The owner is recorded after the instance exists, and until then Begin refuses the
            // id. If recording fails the instance could never be used, so it is released again;
            // the guard has been unwound by the time the catch block runs.
            std::lock_guard guard(m_lock);
            m_instanceOwners[instanceId] = peer->GetName();
        } catch (const std::bad_alloc&) {
            ReleaseInstance(instanceId, IID_INodeBankMgr);
            return E_OUTOFMEMORY;
        }
    }
    return hr;
}

HRESULT CNodeBankMgrServer::OnReleaseInstance(IVorIpcPeer* peer, IVorBase* request,
                                              IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        // An unknown or foreign instance: the base's answer, nothing released.
        CVorPtr<IVorValueCollection> list = AsValueList(request);
        GUID instanceId{};
        GUID interfaceId{};
        return list && list->GetGuid(0, &instanceId) && list->GetGuid(1, &interfaceId)
                   ? E_UNEXPECTED
                   : E_INVALIDARG;
    }
    GUID interfaceId{};
    // The interface id has to be present but is not compared, as instances here are of one kind.
    if (!call.list->GetGuid(1, &interfaceId)) {
        return E_INVALIDARG;
    }
    DropInstance(call.instanceId);
    return S_OK;
}

// Removes all traces of an instance; OnReleaseInstance and OnPeerEnded share it. The local mgr
// reference is taken first, so the manager can still be called while its advices are withdrawn and
// before ReleaseInstance lets go of it.
void CNodeBankMgrServer::DropInstance(const GUID& instanceId) {
    CVorPtr<INodeBankMgr> mgr;
    vxLib::QueryInto(FindTarget(IID_INodeBankMgr, instanceId).Get(), IID_INodeBankMgr, mgr);
    std::vector<std::pair<uint32_t, uint64_t>> secure;
    {
        std::lock_guard guard(m_lock);
        auto found = m_secureCookies.find(instanceId);
        if (found != m_secureCookies.end()) {
            // The cookies are moved out under the lock and used after it, so the manager is not
            // called with m_lock held.
            secure.swap(found->second);
            m_secureCookies.erase(found);
        }
        // From here on Begin refuses the id, so no new call can start on an instance that is being
        // taken down.
        m_instanceOwners.erase(instanceId);
    }
    if (mgr) {
        // What the instance advised would outlive it in the store's lists.
        mgr->UnadviseAllSinks();
        for (const auto& [key, cookie] : secure) {
            mgr->UnadviseSecureSyncSink(key, cookie);
        }
    }
    ReleaseInstance(instanceId, IID_INodeBankMgr);
}

// Clears up after a connection that went away without releasing its instances or withdrawing its
// sinks. Ids and proxies are collected under the lock; instances are dropped after it, because
// DropInstance takes the lock itself.
HRESULT CNodeBankMgrServer::OnPeerEnded(IVorIpcPeer* peer, IVorBase*, IVorBase**) {
    if (!peer) {
        return S_OK;
    }
    const std::u16string name = peer->GetName();
    std::vector<GUID> instances;
    std::vector<CVorPtr<IVorBase>> proxies;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, owner] : m_instanceOwners) {
            if (owner == name) {
                instances.push_back(id);
            }
        }
        for (auto owner = m_sinkOwners.begin(); owner != m_sinkOwners.end();) {
            if (owner->second != name) {
                ++owner;
                continue;
            }
            for (auto& [iid, row] : m_callbacks) {
                auto found = row.find(owner->first);
                if (found != row.end()) {
                    // Moved into a local list so that the last reference goes away at the end of
                    // the function, outside the lock, and not in the erase below.
                    proxies.push_back(std::move(found->second));
                    row.erase(found);
                }
            }
            for (auto& [iid, counts] : m_callbackCounts) {
                // With the count gone, a CountDown that arrives late for this registration finds
                // nothing and returns.
                counts.erase(owner->first);
            }
            owner = m_sinkOwners.erase(owner);
        }
    }
    for (const GUID& id : instances) {
        DropInstance(id);
    }
    NoteReleased();
    TraceInfo(Source(), "a client left: %u instances and %u sinks dropped",
              uint32_t(instances.size()), uint32_t(proxies.size()));
    return S_OK;
}

// ---- nodes ----

namespace {

// Wraps one object in a list. A null object gives an empty list and not an error, so a client has
// to expect a reply without a first value. With store set the object is written through
// AppendStoreObject, otherwise as a plain object.
HRESULT ReplyWithObject(IVorBase** reply, IVorBase* object, bool store) {
    CVorPtr<IVorIndexValueCollection> answer = NewValueList();
    if (!answer) {
        return E_OUTOFMEMORY;
    }
    if (object) {
        store ? AppendStoreObject(answer, object) : answer->AppendObject(object);
    }
    SetReply(reply, answer);
    return S_OK;
}

}  // namespace

// Shared by OnGetNode and OnOpenNode; mustExist selects the manager's OpenNode. The reply is built
// even if the manager failed, and then holds no node. A failure to build the reply outweighs the
// manager's result, otherwise that result is returned.
HRESULT CNodeBankMgrServer::NodeCall(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                                     bool mustExist) {
    Call call;
    std::u16string path;
    HRESULT hr = BeginWithPaths(peer, request, reply, &call, &path);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<INode> node;
    hr = mustExist ? call.mgr->OpenNode(path.c_str(), &node)
                   : call.mgr->GetNode(path.c_str(), &node);
    const HRESULT replied = ReplyWithObject(reply, node, true);
    return FAILED(replied) ? replied : hr;
}

HRESULT CNodeBankMgrServer::OnGetNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return NodeCall(peer, request, reply, false);
}

HRESULT CNodeBankMgrServer::OnOpenNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return NodeCall(peer, request, reply, true);
}

HRESULT CNodeBankMgrServer::OnPutNodesFromDataCopy(IVorIpcPeer* peer, IVorBase* request,
                                                   IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<INode> node;
    bool silent = false;
    if (!ReadStoreObject(call.list, 1, IID_INode, reinterpret_cast<void**>(&node)) ||
        !call.list->GetBool(2, &silent)) {
        return E_INVALIDARG;
    }
    // Checked before the node is linked to the manager, so a refused node never gets near the
    // store.
    if (!call.MayReachNode(node)) {
        return E_ACCESSDENIED;
    }
    hr = AttachReceivedNode(node, call.mgr);
    if (FAILED(hr)) {
        return hr;
    }
    hr = call.mgr->PutNodesFromDataCopy(node, silent ? 1 : 0);
    // The node goes back after the put, so the client receives it in the state the put left it in.
    const HRESULT replied = ReplyWithObject(reply, node, true);
    return FAILED(replied) ? replied : hr;
}

HRESULT CNodeBankMgrServer::OnPutNodesDirect(IVorIpcPeer* peer, IVorBase* request,
                                             IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    // PutNodesDirect is asked for through a later interface id, so a manager without that version
    // is reported as E_UNEXPECTED before the list is read.
    CVorPtr<INodeBankMgr> extended;
    if (!vxLib::QueryInto(call.mgr.Get(), IID_INodeBankMgr2, extended)) {
        return E_UNEXPECTED;
    }
    CVorPtr<IVorValueCollection> sent;
    bool silent = false;
    if (!ReadObject(call.list, 1, IID_IVorValueCollection, reinterpret_cast<void**>(&sent)) ||
        !call.list->GetBool(2, &silent)) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorIndexValueCollection> nodes = NewValueList();
    if (!nodes) {
        return E_OUTOFMEMORY;
    }
    // Every node is read, checked and linked before the first one is stored. If the third of five
    // is out of the caller's reach, the call ends with E_ACCESSDENIED and the first two are not
    // stored either.
    for (DWORD i = 0; i < sent->GetCount(); ++i) {
        CVorPtr<INode> node;
        if (!ReadStoreObject(sent, i, IID_INode, reinterpret_cast<void**>(&node))) {
            return E_INVALIDARG;
        }
        if (!call.MayReachNode(node)) {
            return E_ACCESSDENIED;
        }
        hr = AttachReceivedNode(node, call.mgr);
        if (FAILED(hr)) {
            return hr;
        }
        nodes->AppendObject(node);
    }
    SetReply(reply, nullptr);
    return extended->PutNodesDirect(nodes, silent ? 1 : 0);
}

HRESULT CNodeBankMgrServer::OnDeleteNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    std::u16string path;
    HRESULT hr = BeginWithPaths(peer, request, reply, &call, &path);
    if (FAILED(hr)) {
        return hr;
    }
    // A deletion has no value to return, so any earlier reply object is dropped and the result
    // code alone is the answer.
    SetReply(reply, nullptr);
    return call.mgr->DeleteNode(path.c_str());
}

HRESULT CNodeBankMgrServer::OnCopyNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    std::u16string source;
    std::u16string target;
    // Both ends are checked: the source because copying reads it, the target because copying
    // writes it. One unreachable path refuses the whole copy.
    HRESULT hr = BeginWithPaths(peer, request, reply, &call, &source, &target);
    if (FAILED(hr)) {
        return hr;
    }
    SetReply(reply, nullptr);
    return call.mgr->CopyNode(source.c_str(), target.c_str());
}

HRESULT CNodeBankMgrServer::OnMoveNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    std::u16string source;
    std::u16string target;
    // A move also removes the source, so as with a copy both paths must be within the caller's
    // reach.
    HRESULT hr = BeginWithPaths(peer, request, reply, &call, &source, &target);
    if (FAILED(hr)) {
        return hr;
    }
    SetReply(reply, nullptr);
    return call.mgr->MoveNode(source.c_str(), target.c_str());
}

HRESULT CNodeBankMgrServer::OnGetPathSyncState(IVorIpcPeer* peer, IVorBase* request,
                                               IVorBase** reply) {
    Call call;
    std::u16string path;
    HRESULT hr = BeginWithPaths(peer, request, reply, &call, &path);
    if (FAILED(hr)) {
        return hr;
    }
    // Starts at 0 because the reply carries a state even when the query fails. The client should
    // go by the result code before it uses the number.
    uint32_t state = 0;
    hr = call.mgr->GetSyncState(path.c_str(), &state, nullptr);
    CVorPtr<IVorIndexValueCollection> answer = NewValueList();
    if (!answer) {
        return E_OUTOFMEMORY;
    }
    answer->AppendInt32(int32_t(state));
    SetReply(reply, answer);
    return hr;
}

HRESULT CNodeBankMgrServer::OnEnumNodes(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    std::u16string path;
    HRESULT hr = BeginWithPaths(peer, request, reply, &call, &path);
    if (FAILED(hr)) {
        return hr;
    }
    // Stays null if the listing fails; ReplyWithObject then sends an empty list along with the
    // failure code.
    CVorPtr<IEnumNodes> names;
    hr = call.mgr->EnumNodes(path.c_str(), &names);
    const HRESULT replied = ReplyWithObject(reply, names, true);
    return FAILED(replied) ? replied : hr;
}

HRESULT CNodeBankMgrServer::OnExportNodes(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    std::u16string path;
    std::u16string file;
    // Only the node path goes through BeginWithPaths. The second text names a file, and checking
    // it against the node roots would be meaningless, so it is read separately.
    HRESULT hr = BeginWithPaths(peer, request, reply, &call, &path);
    if (FAILED(hr) || !ReadText(call.list, 2, &file)) {
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    SetReply(reply, nullptr);
    // The file is written with the caller's file-system identity.
    return call.mgr->ExportNodes(path.c_str(), file.c_str());
}

// ---- sinks ----

CVorPtr<IVorBase> CNodeBankMgrServer::FindSinkProxy(REFGUID sinkIid, const GUID& registrationId,
                                                    const std::u16string& peer, bool countUp) {
    std::lock_guard guard(m_lock);
    auto owner = m_sinkOwners.find(registrationId);
    auto row = m_callbacks.find(sinkIid);
    // A registration id from another connection is treated as unknown, so one client cannot use or
    // count down the proxy of another.
    if (owner == m_sinkOwners.end() || owner->second != peer || row == m_callbacks.end()) {
        return {};
    }
    auto found = row->second.find(registrationId);
    if (found == row->second.end()) {
        return {};
    }
    if (countUp) {
        // Counted under the same lock as the lookup; otherwise a CountDown on another thread could
        // drop the proxy between finding it and counting it.
        ++m_callbackCounts[sinkIid][registrationId];
    }
    return found->second;
}

void CNodeBankMgrServer::CountDown(REFGUID sinkIid, const GUID& registrationId) {
    // Declared before the guard and so destroyed after it: the proxy's last release then happens
    // with m_lock free, since a release can run code outside this class.
    CVorPtr<IVorBase> dropped;
    std::lock_guard guard(m_lock);
    auto counts = m_callbackCounts.find(sinkIid);
    if (counts == m_callbackCounts.end()) {
        return;
    }
    auto count = counts->second.find(registrationId);
    if (count == counts->second.end()) {
        return;
    }
    // Two advices with one registration give a count of 2. The first CountDown leaves 1 and
    // returns here; the second reaches 0 and removes the count, the proxy and the owner.
    if (--count->second > 0) {
        return;
    }
    counts->second.erase(count);
    auto& row = m_callbacks[sinkIid];
    auto found = row.find(registrationId);
    if (found != row.end()) {
        dropped = std::move(found->second);
        row.erase(found);
    }
    m_sinkOwners.erase(registrationId);
    m_released.notify_all();
}

// Serves both kinds of advice. It finds or makes the proxy that calls back into the client, counts
// the registration, puts a filter before it for callers that are not trusted, and advises the
// manager. The cookie is the single value of the reply.
HRESULT CNodeBankMgrServer::AdviseCommon(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                                         bool secure) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    std::u16string path;
    int32_t kind = 0;
    int32_t timing = 0;
    int32_t mask = 0;
    uint32_t key = 0;
    // A change request is path, kind, timing, mask, registration id at 5 and call map from 6. A
    // secure one is key, registration id at 2 and call map from 3.
    const DWORD registrationAt = secure ? 2 : 5;
    GUID registrationId{};
    const bool read = secure ? call.list->GetUInt32(1, &key)
                             : ReadText(call.list, 1, &path) && call.list->GetInt32(2, &kind) &&
                                   call.list->GetInt32(3, &timing) && call.list->GetInt32(4, &mask);
    if (!read || !call.list->GetGuid(registrationAt, &registrationId)) {
        return E_INVALIDARG;
    }
    const GUID& sinkIid = secure ? IID_INodeBankSecureSyncSink : IID_INodeBankSink;
    const std::u16string name = peer->GetName();
    // Counted at once when found, so the proxy stays registered while this call goes on.
    CVorPtr<IVorBase> proxy = FindSinkProxy(sinkIid, registrationId, name, true);
    bool counted = bool(proxy);
    if (!proxy) {
        CVorPtr<IInterfaceProxyClient> client;
        if (secure) {
            CNodeBankSecureSyncSinkClient* made = nullptr;
            if (SUCCEEDED(CreateModuleObject(&made))) {
                client.Attach(made);
            }
        } else {
            CNodeBankSinkClient* made = nullptr;
            if (SUCCEEDED(CreateModuleObject(&made))) {
                client.Attach(made);
            }
        }
        if (!client) {
            return E_OUTOFMEMORY;
        }
        DWORD position = registrationAt + 1;
        CVorPtr<IVorIpcServer> channel;
        {
            std::lock_guard guard(m_lock);
            channel = m_server;
        }
        // The proxy calls back over the server's own connection, addressed by peer name and
        // registration id, so the client does not have to open a channel of its own. ReadCallMap
        // then reads the client's call map from position on.
        hr = client->SetSharedChannel(true, channel);
        if (SUCCEEDED(hr)) {
            hr = client->SetPeerName(name.c_str());
        }
        if (SUCCEEDED(hr)) {
            hr = client->SetInstanceId(registrationId);
        }
        if (SUCCEEDED(hr)) {
            hr = client->ReadCallMap(call.list, &position);
        }
        if (FAILED(hr)) {
            return hr;
        }
        proxy = client;
        try {
            std::lock_guard guard(m_lock);
            // Checked again because the lock was free while the proxy was being made, and another
            // connection may have registered the same id meanwhile.
            auto owner = m_sinkOwners.find(registrationId);
            if (owner != m_sinkOwners.end() && owner->second != name) {
                return E_INVALIDARG;  // another connection's registration
            }
            m_callbacks[sinkIid][registrationId] = proxy;
            ++m_callbackCounts[sinkIid][registrationId];
            m_sinkOwners[registrationId] = name;
            counted = true;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    CVorPtr<IVorBase> sink = proxy;
    // The advised path is not refused here even if it covers other users' nodes; the filter tests
    // each event against the account instead. Trusted callers get the proxy directly.
    if (!call.trusted) {
        sink.Attach(
            static_cast<INodeBankSink*>(new (std::nothrow) CCallerFilter(proxy, call.account)));
        if (!sink) {
            CountDown(sinkIid, registrationId);
            return E_OUTOFMEMORY;
        }
        sink->AddRef();
    }
    uint64_t cookie = 0;
    if (secure) {
        hr = call.mgr->AdviseSecureSyncSink(key, sink, &cookie);
    } else {
        CVorPtr<INodeBankSink> typed;
        vxLib::QueryInto(sink.Get(), IID_INodeBankSink, typed);
        hr = call.mgr->AdviseSink(path.c_str(), uint32_t(kind), uint32_t(timing), uint32_t(mask),
                                  typed, &cookie);
    }
    if (FAILED(hr)) {
        // A failed advice takes back its count (and the proxy it made).
        if (counted) {
            CountDown(sinkIid, registrationId);
        }
        SetReply(reply, nullptr);
        return hr;
    }
    if (secure) {
        try {
            // Secure advices are noted per instance so that DropInstance can withdraw them one by
            // one, and so that an instance can withdraw none but its own.
            std::lock_guard guard(m_lock);
            m_secureCookies[call.instanceId].emplace_back(key, cookie);
        } catch (const std::bad_alloc&) {
            TraceError(Source(), "secure advice not recorded");
        }
    }
    CVorPtr<IVorIndexValueCollection> answer = NewValueList();
    if (!answer) {
        return E_OUTOFMEMORY;
    }
    answer->AppendUInt64(cookie);
    SetReply(reply, answer);
    return hr;
}

HRESULT CNodeBankMgrServer::OnAdviseSink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return AdviseCommon(peer, request, reply, false);
}

HRESULT CNodeBankMgrServer::OnAdviseSecureSyncSink(IVorIpcPeer* peer, IVorBase* request,
                                                   IVorBase** reply) {
    return AdviseCommon(peer, request, reply, true);
}

HRESULT CNodeBankMgrServer::OnUnadviseSink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    GUID registrationId{};
    uint64_t cookie = 0;
    if (!call.list->GetGuid(1, &registrationId) || !call.list->GetUInt64(2, &cookie)) {
        return E_INVALIDARG;
    }
    // Looked up without counting up, just to learn whether this connection owns the registration;
    // otherwise the count is left alone.
    const bool known =
        bool(FindSinkProxy(IID_INodeBankSink, registrationId, peer->GetName(), false));
    SetReply(reply, nullptr);
    hr = call.mgr->UnadviseSink(cookie);
    // S_FALSE is turned into plain success for the client, and since this withdrew nothing, the
    // registration keeps its count.
    if (hr == S_FALSE) {
        return S_OK;
    }
    if (known) {
        CountDown(IID_INodeBankSink, registrationId);
    }
    return hr;
}

HRESULT CNodeBankMgrServer::OnUnadviseAllSinks(IVorIpcPeer* peer, IVorBase* request,
                                               IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    SetReply(reply, nullptr);
    // The manager withdraws everything first; the list that follows serves to settle the proxy
    // counts.
    hr = call.mgr->UnadviseAllSinks();
    uint64_t count = 0;
    if (!call.list->GetUInt64(1, &count)) {
        return E_INVALIDARG;
    }
    // Position 1 holds the number of ids and the ids start at position 2, so with a count of 3
    // they are at 2, 3 and 4. A registration advised twice has to be listed twice to bring its
    // count to 0. The comparison with the list's size ends the loop early if the client states a
    // count far beyond what it sent.
    for (uint64_t i = 0; i < count; ++i) {
        GUID registrationId{};
        if (i > call.list->GetCount() || !call.list->GetGuid(DWORD(2 + i), &registrationId)) {
            return E_INVALIDARG;
        }
        if (FindSinkProxy(IID_INodeBankSink, registrationId, peer->GetName(), false)) {
            CountDown(IID_INodeBankSink, registrationId);
        }
    }
    return hr;
}

HRESULT CNodeBankMgrServer::OnUnadviseSecureSyncSink(IVorIpcPeer* peer, IVorBase* request,
                                                     IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    GUID registrationId{};
    uint32_t key = 0;
    uint64_t cookie = 0;
    if (!call.list->GetGuid(1, &registrationId) || !call.list->GetUInt32(2, &key) ||
        !call.list->GetUInt64(3, &cookie)) {
        return E_INVALIDARG;
    }
    const bool known =
        bool(FindSinkProxy(IID_INodeBankSecureSyncSink, registrationId, peer->GetName(), false));
    {
        // Secure sinks are listed for the whole process: an instance takes
        // back only what it advised itself.
        std::lock_guard guard(m_lock);
        auto& mine = m_secureCookies[call.instanceId];
        // Key and cookie must match as a pair. The entry is removed before the manager is called,
        // so the same advice cannot be withdrawn a second time by a parallel call or by
        // DropInstance.
        auto found = std::find(mine.begin(), mine.end(), std::make_pair(key, cookie));
        if (found == mine.end()) {
            return E_INVALIDARG;
        }
        mine.erase(found);
    }
    SetReply(reply, nullptr);
    hr = call.mgr->UnadviseSecureSyncSink(key, cookie);
    if (known) {
        CountDown(IID_INodeBankSecureSyncSink, registrationId);
    }
    return hr;
}

// ---- the store's maintenance and sync ----

HRESULT CNodeBankMgrServer::OnSyncLoadedDatabases(IVorIpcPeer* peer, IVorBase* request,
                                                  IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    SetReply(reply, nullptr);
    return call.mgr->SyncAllDatabases();
}

HRESULT CNodeBankMgrServer::OnRequestSync(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    bool value = false;
    if (FAILED(hr) || !call.list->GetBool(1, &value)) {
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    if (!call.trusted) {
        return E_ACCESSDENIED;  // the sync of every user
    }
    SetReply(reply, nullptr);
    // The flag from position 1 is the new state: true suspends sync and false resumes it.
    return call.mgr->SetSyncSuspended(value ? 1 : 0);
}

HRESULT CNodeBankMgrServer::OnSendAppNodeBankCommand(IVorIpcPeer* peer, IVorBase* request,
                                                     IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    uint32_t application = 0;
    if (FAILED(hr) || !call.list->GetUInt32(1, &application)) {
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    // The request names an application but no user, so the data meant is that of the caller's
    // session. Without a known account there is no user to act for.
    if (!call.trusted && call.account.empty()) {
        return E_ACCESSDENIED;  // the data of the session's user
    }
    SetReply(reply, nullptr);
    return call.mgr->DeleteSecureData(application);
}

HRESULT CNodeBankMgrServer::OnSetSecureData(IVorIpcPeer* peer, IVorBase* request,
                                            IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    uint32_t application = 0;
    bool force = false;
    if (FAILED(hr) || !call.list->GetUInt32(1, &application) || !call.list->GetBool(2, &force)) {
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    // Positions 3 to 6 hold answer, public key, private key and salt, the order PutSecureData
    // takes them in. All four must be present, even if one is empty.
    CVorPtr<IVorMemory> buffers[4];
    for (DWORD i = 0; i < 4; ++i) {
        if (!ReadObject(call.list, 3 + i, IID_IVorMemory, reinterpret_cast<void**>(&buffers[i]))) {
            return E_INVALIDARG;
        }
    }
    if (!call.trusted && call.account.empty()) {
        return E_ACCESSDENIED;
    }
    SetReply(reply, nullptr);
    return call.mgr->PutSecureData(application, force ? 1 : 0, buffers[0], buffers[1], buffers[2],
                                   buffers[3]);
}

HRESULT CNodeBankMgrServer::OnGetSecureData(IVorIpcPeer* peer, IVorBase* request,
                                            IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    uint32_t application = 0;
    if (FAILED(hr) || !call.list->GetUInt32(1, &application)) {
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    if (!call.trusted && call.account.empty()) {
        return E_ACCESSDENIED;
    }
    IVorMemory* outs[4] = {};
    hr = call.mgr->GetSecureData(application, &outs[0], &outs[1], &outs[2], &outs[3]);
    CVorPtr<IVorMemory> buffers[4];
    for (int i = 0; i < 4; ++i) {
        // Takes over the reference that GetSecureData gave out, so each buffer is released on
        // every return below.
        buffers[i].Attach(outs[i]);
    }
    CVorPtr<IVorIndexValueCollection> answer = NewValueList();
    if (!answer) {
        return E_OUTOFMEMORY;
    }
    if (hr == S_OK) {
        for (auto& buffer : buffers) {
            if (!buffer) {
                // A missing buffer is sent as an empty one so that the others keep their places:
                // challenge, private key, salt and public key are always values 0 to 3. If
                // anything but S_OK came back, the list stays empty.
                buffer = NewMemory();
            }
            if (!buffer) {
                return E_OUTOFMEMORY;
            }
            answer->AppendObject(buffer);
        }
    }
    SetReply(reply, answer);
    return hr;
}

HRESULT CNodeBankMgrServer::OnForceResync(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<INodeBankMgr> extended;
    if (!vxLib::QueryInto(call.mgr.Get(), IID_INodeBankMgr4, extended)) {
        return E_NOINTERFACE;
    }
    // A resync is not bound to one user, so an account alone is not enough here.
    if (!call.trusted) {
        return E_ACCESSDENIED;
    }
    SetReply(reply, nullptr);
    return extended->ForceResync();
}

HRESULT CNodeBankMgrServer::OnRunTasks(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<INodeBankMgr> extended;
    if (!vxLib::QueryInto(call.mgr.Get(), IID_INodeBankMgr8, extended)) {
        return E_NOINTERFACE;
    }
    // Machine data belongs to no single user, so no account gives the right to delete it.
    if (!call.trusted) {
        return E_ACCESSDENIED;
    }
    SetReply(reply, nullptr);
    return extended->DeleteMachineData();
}

HRESULT CNodeBankMgrServer::OnAutoDeleteUsers(IVorIpcPeer* peer, IVorBase* request,
                                              IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<INodeBankMgr> extended;
    if (!vxLib::QueryInto(call.mgr.Get(), IID_INodeBankMgr8, extended)) {
        return E_NOINTERFACE;
    }
    std::u16string user;
    if (!ReadText(call.list, 1, &user)) {
        return E_INVALIDARG;
    }
    // The named user may be someone other than the caller, so unlike OnUnloadUserDBs there is no
    // exception for one's own account.
    if (!call.trusted) {
        return E_ACCESSDENIED;
    }
    SetReply(reply, nullptr);
    return extended->AutoDeleteUsers(user.c_str());
}

HRESULT CNodeBankMgrServer::OnUnloadUserDBs(IVorIpcPeer* peer, IVorBase* request,
                                            IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr, &call);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<INodeBankMgr> extended;
    if (!vxLib::QueryInto(call.mgr.Get(), IID_INodeBankMgr7, extended)) {
        return E_NOINTERFACE;
    }
    std::u16string user;
    if (!ReadText(call.list, 1, &user)) {
        return E_INVALIDARG;
    }
    // A caller that is not trusted may unload just its own databases: with the account "ada",
    // "ADA" passes and "bob" is refused. The test for an empty account comes first, so an empty
    // name cannot match it.
    if (!call.trusted && (call.account.empty() || !EqualsAsciiNoCase(user, call.account))) {
        return E_ACCESSDENIED;
    }
    SetReply(reply, nullptr);
    return extended->UnloadUserDBs(user.c_str());
}

HRESULT CNodeBankMgrServer::OnSyncPaths(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    Call call;
    HRESULT hr = Begin(peer, request, reply, IID_INodeBankMgr3, &call);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorValueCollection> sent;
    if (!ReadObject(call.list, 1, IID_IVorValueCollection, reinterpret_cast<void**>(&sent))) {
        return E_INVALIDARG;
    }
    // The manager reads the names from a data object; values of other kinds
    // are left out as it would leave them.
    CVorPtr<IVorDataObject> names;
    names.Attach(vxLib::CreateKeyValueCollection());
    if (!names) {
        return E_OUTOFMEMORY;
    }
    // Advances only when a name is stored, so the keys have no gaps: with text at 0, a number at 1
    // and text at 2, the names get the keys 0 and 1.
    DWORD key = 0;
    for (DWORD i = 0; i < sent->GetCount(); ++i) {
        if (sent->GetType(i) != VorTypeStringW) {
            continue;
        }
        // The size is in bytes: 10 bytes are 5 characters, plus 1 gives room for 6, and 12 bytes
        // are offered to GetStringW. The extra place keeps the text terminated whether or not the
        // size counted a terminator, and the resize below cuts it at the first one.
        std::u16string name(sent->GetSize(i) / sizeof(WCHAR) + 1, u'\0');
        if (!sent->GetStringW(i, name.data(), DWORD(name.size() * sizeof(WCHAR)))) {
            return E_INVALIDARG;
        }
        name.resize(std::char_traits<char16_t>::length(name.c_str()));
        // One foreign name refuses the whole request, and nothing has been synced by then because
        // SyncDatabases runs after the loop.
        if (!call.trusted && !EqualsAsciiNoCase(name, call.account)) {
            return E_ACCESSDENIED;
        }
        names->SetStringW(key++, name.c_str());
    }
    SetReply(reply, nullptr);
    return call.mgr->SyncDatabases(names);
}

}  // namespace Nimbol
