/*
 * Answers sync-state, navigation and selection questions by sending requests over an IPC channel
 * to the service. Connect must come first: it stores the channel that later calls copy under
 * m_lock and then use with the lock released, so one slow answer does not hold up other threads.
 * SetContext supplies the SID, account and vault, and the scoped requests are built from a
 * snapshot of them. Navigation works through a cursor, m_currentId, which the list and parent
 * queries read and the GoTo methods move only after a successful answer. Results reach the caller
 * through out parameters, and objects are handed over with their reference.
 */
#include "shell/statefeed/PanefeedProvider.h"

#include <atomic>

#include "include/Preamble.h"
#include "include/TarvoUtils.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/UIProviderChannel.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("Panefeed");

// Shared by all providers in the process, and read afresh by each Connect. Null selects the IPC
// module from the runtime folder.
std::atomic<CPanefeedProvider::IpcSource> g_ipcSource{nullptr};

// The row query's key and the list queries' key of the reply.
constexpr DWORD kRowPathKey = kUIProviderPathOutKey;

// A 64-bit answer, stored signed or unsigned by the service.
bool Read64(IVorDataObject* data, DWORD key, int64_t& value) {
    // The signed read is tried first and the unsigned one is the fallback. The cast keeps the
    // bits, so an unsigned 0xFFFFFFFFFFFFFFFF comes back as -1.
    uint64_t unsignedValue = 0;
    if (data->GetInt64(key, &value)) {
        return true;
    }
    if (!data->GetUInt64(key, &unsignedValue)) {
        return false;
    }
    value = int64_t(unsignedValue);
    return true;
}

}  // namespace

// Affects later Connect calls only; a provider that is already connected keeps its channel.
void CPanefeedProvider::SetIpcSource(IpcSource source) {
    g_ipcSource = source;
}

// The channel and the IPC object go before the module is unloaded, because the code behind their
// Release may live in that module.
CPanefeedProvider::~CPanefeedProvider() {
    m_channel.Release();
    m_ipc.Release();
    m_ipcLoader.Unload();
}

// Both known interfaces are answered with the same IPanefeedProvider pointer; an unknown one
// passes null on to AnswerQuery.
HRESULT CPanefeedProvider::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IPanefeedProvider;
    return AnswerQuery(out, known ? static_cast<IPanefeedProvider*>(this) : nullptr);
}

// Builds the new connection in locals and stores it only once the channel is open, so a failed
// attempt leaves an earlier connection in place.
HRESULT CPanefeedProvider::Connect() {
    CVorPtr<IVorIpc> ipc;
    HRESULT hr = S_OK;
    // The pointer is read once into a local, so a SetIpcSource on another thread cannot turn it
    // null between the test and the call.
    if (IpcSource source = g_ipcSource) {
        hr = source(&ipc);
    } else {
        // Held for the whole load, so two threads connecting at once cannot both load the module.
        // A later Connect finds it loaded and just creates another object.
        std::lock_guard guard(m_lock);
        if (!m_ipcLoader.IsLoaded()) {
            hr = m_ipcLoader.LoadFromRuntimeFolder(kRuntimeModuleIpc);
        }
        if (SUCCEEDED(hr)) {
            hr =
                m_ipcLoader.CreateObject(CLSID_VorIpc, IID_IVorIpc, reinterpret_cast<void**>(&ipc));
        }
    }
    // Success without an object counts as E_FAIL; otherwise the null pointer would be used below.
    if (FAILED(hr) || !ipc) {
        hr = FAILED(hr) ? FactoryResultToHResult(hr) : E_FAIL;
        TraceError(kTrace, u"Connect: no IPC object: 0x%08X", uint32_t(hr));
        return hr;
    }
    // One attempt, bounded: the callers run on a file manager's threads.
    ipc->SetTimeouts(kPanefeedConnectTimeoutMs, kPanefeedCallTimeoutMs);
    // Opening the channel can take up to the connect timeout, so m_lock is not held here and calls
    // on an existing channel go on.
    CVorPtr<IVorIpcChannel> channel;
    hr = ipc->Connect(kUIProviderChannelName, &channel);
    if (SUCCEEDED(hr) && !channel) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"Connect: the channel did not open: 0x%08X", uint32_t(hr));
        return hr;
    }
    // The two members change under one lock. A call already running on the former channel holds
    // its own reference and is not cut off by the swap.
    std::lock_guard guard(m_lock);
    m_ipc = std::move(ipc);
    m_channel = std::move(channel);
    return S_OK;
}

// Closes the channel but leaves m_channel set, so later calls still go to the closed channel until
// Connect replaces it. Without any channel there is nothing to close and the result is S_OK.
HRESULT CPanefeedProvider::Disconnect() {
    CVorPtr<IVorIpcChannel> channel;
    {
        std::lock_guard guard(m_lock);
        channel = m_channel;
    }
    return channel ? channel->Close() : S_OK;
}

// Null ids are stored as empty strings, and a failed SID lookup leaves the SID empty while the
// method still returns S_OK. The cursor is not reset, so after a change of vault the caller has to
// place it again with GoToRoot or SetCurrentId.
HRESULT CPanefeedProvider::SetContext(const WCHAR* accountId, const WCHAR* vaultId) {
    std::u16string sid;
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid))) {
        sid.clear();
    }
    std::lock_guard guard(m_lock);
    m_sid = std::move(sid);
    m_account = accountId ? accountId : u"";
    m_vault = vaultId ? vaultId : u"";
    return S_OK;
}

// Copies everything under one lock, so a request never mixes the account of one SetContext with
// the vault of another.
CPanefeedProvider::Context CPanefeedProvider::CopyContext() {
    std::lock_guard guard(m_lock);
    return Context{m_sid, m_account, m_vault, m_currentId};
}

// The account is left out here; SubmitSelection adds it itself. Every failure, whether in creating
// the collection or in setting a value, is reported as E_OUTOFMEMORY.
HRESULT CPanefeedProvider::ScopedRequest(const Context& context, CVorPtr<IVorDataObject>& request) {
    request.Attach(vxLib::CreateKeyValueCollection());
    if (!request || !request->SetStringW(kUIProviderKeySid, context.sid.c_str()) ||
        !request->SetStringW(kUIProviderKeyVault, context.vault.c_str())) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The local reference keeps the channel alive during Send even if Connect swaps the member
// meanwhile. Before the first Connect the result is E_UNEXPECTED.
HRESULT CPanefeedProvider::Call(REFGUID command, IVorDataObject* request,
                                CVorPtr<IVorDataObject>& reply) {
    CVorPtr<IVorIpcChannel> channel;
    {
        std::lock_guard guard(m_lock);
        channel = m_channel;
    }
    if (!channel) {
        return E_UNEXPECTED;
    }
    CVorPtr<IVorBase> answer;
    HRESULT hr = channel->Send(command, request, &answer);
    if (FAILED(hr)) {
        TraceError(kTrace, u"%s failed: 0x%08X", GuidToString(command).c_str(), uint32_t(hr));
        return hr;
    }
    if (!answer || !vxLib::QueryInto(answer.Get(), IID_IVorDataObject, reply)) {
        TraceError(kTrace, u"%s gave no reply", GuidToString(command).c_str());
        return E_FAIL;
    }
    return S_OK;
}

int64_t CPanefeedProvider::CurrentId() {
    std::lock_guard guard(m_lock);
    return m_currentId;
}

// The id travels unsigned with its bits unchanged; Read64 does the reverse for ids that come back.
HRESULT CPanefeedProvider::CallWithId(REFGUID command, DWORD key, int64_t id,
                                      CVorPtr<IVorDataObject>& reply) {
    CVorPtr<IVorDataObject> request;
    if (FAILED(ScopedRequest(CopyContext(), request)) || !request->SetUInt64(key, uint64_t(id))) {
        return E_OUTOFMEMORY;
    }
    return Call(command, request, reply);
}

HRESULT CPanefeedProvider::ReadId(IVorDataObject* reply, DWORD key, int64_t& id) {
    return Read64(reply, key, id) ? S_OK : E_FAIL;
}

// Writes the out pointer only on success, and Detach gives the caller the reference to release.
HRESULT CPanefeedProvider::ReadList(IVorDataObject* reply, IVorIndexValueCollection** list) {
    CVorPtr<IVorBase> child;
    CVorPtr<IVorIndexValueCollection> items;
    if (!reply->GetObject(kUIProviderListOutKey, &child) || !child ||
        !vxLib::QueryInto(child.Get(), IID_IVorIndexValueCollection, items)) {
        return E_FAIL;
    }
    *list = items.Detach();
    return S_OK;
}

// Does not move the cursor; pass the id to SetCurrentId to navigate from there.
HRESULT CPanefeedProvider::GetIdByPath(const WCHAR* path, int64_t* id) {
    if (!path || !id) {
        return E_INVALIDARG;
    }
    const Context context = CopyContext();
    CVorPtr<IVorDataObject> request;
    HRESULT hr = ScopedRequest(context, request);
    if (FAILED(hr) || !request->SetStringW(kUIProviderPathKey, path)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> reply;
    hr = Call(kUIProviderGetLocalIdByPath, request, reply);
    return SUCCEEDED(hr) ? ReadId(reply, kUIProviderLocalIdOutKey, *id) : hr;
}

// A reply that lacks the path key means there is no such row and becomes E_FAIL. Otherwise the
// whole reply is handed to the caller, who must release it.
HRESULT CPanefeedProvider::GetRowById(int64_t id, IVorDataObject** row) {
    if (!row) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr = CallWithId(kUIProviderGetPathByLocalId, kUIProviderLocalIdInKey, id, reply);
    if (FAILED(hr)) {
        return hr;
    }
    if (!reply->Exists(kRowPathKey)) {
        return E_FAIL;
    }
    *row = reply.Detach();
    return S_OK;
}

// A missing row is a successful answer with 0, not an error. The value is zeroed first, so a
// failed call also reads as 0.
HRESULT CPanefeedProvider::HasRow(int64_t id, uint8_t* found) {
    if (!found) {
        return E_INVALIDARG;
    }
    *found = 0;
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr = CallWithId(kUIProviderLocalItemExists, kUIProviderIdKey, id, reply);
    if (FAILED(hr)) {
        return hr;
    }
    return reply->GetUInt8(kUIProviderExistsOutKey, found) ? S_OK : E_FAIL;
}

// The id comes from the root's server id key, and GetServerChildren can then ask with it. It is
// read into a local, so on failure both the cursor and the caller's value stay as they were.
HRESULT CPanefeedProvider::GoToRoot(int64_t* id) {
    if (!id) {
        return E_INVALIDARG;
    }
    const Context context = CopyContext();
    CVorPtr<IVorDataObject> request;
    HRESULT hr = ScopedRequest(context, request);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> reply;
    hr = Call(kUIProviderGetVaultRoot, request, reply);
    int64_t root = 0;
    if (SUCCEEDED(hr)) {
        hr = ReadId(reply, kUIProviderRootServerIdKey, root);
    }
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard guard(m_lock);
    m_currentId = root;
    *id = root;
    return S_OK;
}

// Only asks and never moves the cursor, which lets IsAtRoot use it too.
HRESULT CPanefeedProvider::QueryParent(int64_t& parent) {
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr =
        CallWithId(kUIProviderGetParentLocalId, kUIProviderIdKey, CurrentId(), reply);
    return SUCCEEDED(hr) ? ReadId(reply, kUIProviderParentIdOutKey, parent) : hr;
}

// The cursor is read, the call made without the lock, and the cursor then written, so the steps of
// one walk should follow each other. A parent of 0 is accepted: going up from the root row leaves
// the cursor at 0.
HRESULT CPanefeedProvider::GoToParent(int64_t* id) {
    if (!id) {
        return E_INVALIDARG;
    }
    int64_t parent = 0;
    const HRESULT hr = QueryParent(parent);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard guard(m_lock);
    m_currentId = parent;
    *id = parent;
    return S_OK;
}

// Stores the id without asking the service, so an unknown id shows only in later queries.
HRESULT CPanefeedProvider::SetCurrentId(int64_t id) {
    std::lock_guard guard(m_lock);
    m_currentId = id;
    return S_OK;
}

// The root is the row whose parent id is 0. On failure the caller's value is left alone.
HRESULT CPanefeedProvider::IsAtRoot(uint8_t* atRoot) {
    if (!atRoot) {
        return E_INVALIDARG;
    }
    int64_t parent = 0;
    const HRESULT hr = QueryParent(parent);
    if (SUCCEEDED(hr)) {
        *atRoot = parent == 0 ? 1 : 0;
    }
    return hr;
}

// The out pointer is cleared before the call, so a caller who ignores the result finds null rather
// than an old list.
HRESULT CPanefeedProvider::ListCall(REFGUID command, IVorIndexValueCollection** list) {
    if (!list) {
        return E_INVALIDARG;
    }
    *list = nullptr;
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr = CallWithId(command, kUIProviderIdKey, CurrentId(), reply);
    return SUCCEEDED(hr) ? ReadList(reply, list) : hr;
}

HRESULT CPanefeedProvider::GetLocalChildren(IVorIndexValueCollection** list) {
    return ListCall(kUIProviderGetLocalChildren, list);
}

HRESULT CPanefeedProvider::GetServerChildren(IVorIndexValueCollection** list) {
    return ListCall(kUIProviderGetServerSubfolders, list);
}

// Sends directly instead of through Call, because no reply object is needed here and Call would
// turn its absence into E_FAIL.
HRESULT CPanefeedProvider::SubmitSelection(IVorBase* choices) {
    if (!choices) {
        return E_INVALIDARG;
    }
    const Context context = CopyContext();
    CVorPtr<IVorDataObject> request;
    HRESULT hr = ScopedRequest(context, request);
    if (FAILED(hr) || !request->SetStringW(kUIProviderKeyAccount, context.account.c_str()) ||
        !request->SetObject(kUIProviderChoicesKey, choices)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorBase> answer;
    CVorPtr<IVorIpcChannel> channel;
    {
        std::lock_guard guard(m_lock);
        channel = m_channel;
    }
    if (!channel) {
        return E_UNEXPECTED;
    }
    hr = channel->Send(kUIProviderApplySelectiveSync, request, &answer);
    if (FAILED(hr)) {
        TraceError(kTrace, u"SubmitSelection failed: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// The request carries just the path, so this works without SetContext and does not depend on the
// cursor.
HRESULT CPanefeedProvider::GetPathState(const WCHAR* path, int32_t* state) {
    if (!path || !state) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    if (!request || !request->SetStringW(kUIProviderPathKey, path)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr = Call(kUIProviderGetPathState, request, reply);
    if (FAILED(hr)) {
        return hr;
    }
    // The low 32 bits are kept, so 0x100000002 would give 2. The state is written even when the
    // key is missing, so the caller must check the result before using it.
    int64_t value = 0;
    const bool found = Read64(reply, kUIProviderStateOutKey, value);
    *state = int32_t(uint64_t(value) & 0xFFFFFFFFu);
    return found ? S_OK : E_FAIL;
}

// Looks up the SID itself and sends no vault, so SetContext is not needed. A negative count is not
// refused: -1 is sent as 4294967295.
HRESULT CPanefeedProvider::GetRecentItems(int32_t count, IVorIndexValueCollection** list) {
    if (!list) {
        return E_INVALIDARG;
    }
    *list = nullptr;
    std::u16string sid;
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid))) {
        sid.clear();
    }
    CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    if (!request || !request->SetStringW(kUIProviderKeySid, sid.c_str()) ||
        !request->SetUInt32(kUIProviderCountKey, uint32_t(count))) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> reply;
    const HRESULT hr = Call(kUIProviderGetRecentFiles, request, reply);
    return SUCCEEDED(hr) ? ReadList(reply, list) : hr;
}
