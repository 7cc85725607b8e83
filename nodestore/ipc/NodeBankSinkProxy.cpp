/*
 * Carries a change notification to a sink that lives in another process. The client packs the
 * sink's instance id and a serialized copy of the change record into a value list, sends it, and
 * takes just the result out of the record that comes back. The server finds the sink by that id,
 * rebuilds the record, attaches it to a manager proxy of its own, calls the sink and returns the
 * record as the sink left it. Both sides depend on one layout: id at position 0, record at
 * position 1.
 */
#include "nodestore/ipc/NodeBankSinkProxy.h"

#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/ipc/ProxyValues.h"

namespace Nimbol {

CNodeBankSinkClient::~CNodeBankSinkClient() {
    Disconnect();
}

HRESULT CNodeBankSinkClient::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_IInterfaceProxyClient) {
        return AnswerQuery(out, static_cast<IInterfaceProxyClient*>(this));
    }
    const bool known = iid == IID_IVorBase || iid == IID_INodeBankSink;
    return AnswerQuery(out, known ? static_cast<INodeBankSink*>(this) : nullptr);
}

HRESULT CNodeBankSinkClient::GetChannelName(std::u16string* name) {
    std::lock_guard guard(m_lock);
    *name = m_peerName;
    return S_OK;
}

HRESULT CNodeBankSinkClient::OnChange(IChangeInfo* change) {
    HRESULT hr = EnsureConnected();
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorIndexValueCollection> request = NewValueList();
    const GUID instanceId = InstanceId();
    if (!request || !request->AppendGuid(&instanceId)) {
        return E_OUTOFMEMORY;
    }
    if (change && change->GetTiming() == 0) {
        // The record carries its node to a sink that may look at it first.
        CVorPtr<INode> node;
        change->GetNode(&node);
    }
    if (change) {
        AppendStoreObject(request, change);
    }
    CVorPtr<IVorBase> reply;
    hr = Call(kCallSinkChange, request, &reply);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IChangeInfo> answered;
    // The reply holds nothing but the record, so it sits at position 0 here, while the request had
    // it at position 1 after the instance id.
    if (!ReadStoreObject(AsValueList(reply), 0, IID_IChangeInfo,
                         reinterpret_cast<void**>(&answered))) {
        return E_INVALIDARG;
    }
    if (change) {
        // Only the result is copied back; whatever else the sink changed in its copy is dropped
        // together with it.
        change->SetResult(answered->GetResult());
    }
    return hr;
}

CNodeBankSinkServer::~CNodeBankSinkServer() = default;

HRESULT CNodeBankSinkServer::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_IInterfaceProxyServer) {
        return AnswerQuery(out, static_cast<IInterfaceProxyServer*>(this));
    }
    const bool known = iid == IID_IVorBase || iid == IID_INodeBankSink;
    return AnswerQuery(out, known ? static_cast<INodeBankSink*>(this) : nullptr);
}

HRESULT CNodeBankSinkServer::GetChannelName(std::u16string* name) {
    *name = u"_INodeBankSink_";
    return S_OK;
}

void CNodeBankSinkServer::GetCallTable(const CallRow** rows, size_t* count) {
    // Static, because the caller receives a pointer to these rows and not a copy.
    static const CallRow table[] = {
        {&CInterfaceProxyServer::OnCreateInstanceCall, kCallCreateInstance},
        {&CInterfaceProxyServer::OnReleaseInstanceCall, kCallReleaseInstance},
        {static_cast<Handler>(&CNodeBankSinkServer::OnChangeCall), kCallSinkChange},
    };
    *rows = table;
    *count = std::size(table);
}

HRESULT CNodeBankSinkServer::OnChangeCall(IVorIpcPeer*, IVorBase* request, IVorBase** reply) {
    CVorPtr<IVorValueCollection> list = AsValueList(request);
    GUID instanceId{};
    if (!list || !reply || !list->GetGuid(0, &instanceId)) {
        return E_INVALIDARG;
    }
    CVorPtr<INodeBankSink> sink;
    if (!vxLib::QueryInto(FindTarget(IID_INodeBankSink, instanceId).Get(), IID_INodeBankSink,
                          sink)) {
        return E_INVALIDARG;
    }
    CVorPtr<IChangeInfo> change;
    if (!ReadStoreObject(list, 1, IID_IChangeInfo, reinterpret_cast<void**>(&change))) {
        return E_INVALIDARG;
    }
    // The copy knows no store: its nodes are reached through the manager
    // proxy it came over.
    if (auto* record = dynamic_cast<CChangeInfoObject*>(change.Get())) {
        // RecordManager gives null when no manager proxy can be made; the record then has no
        // manager, and the sink is called all the same.
        record->SetManager(RecordManager().Get());
    }
    const HRESULT hr = sink->OnChange(change);
    CVorPtr<IVorIndexValueCollection> answer = NewValueList();
    // The record goes back even when the sink's OnChange failed: hr is the sink's own result, and
    // the answer it set travels inside the record.
    if (!answer || !AppendStoreObject(answer, change)) {
        return E_OUTOFMEMORY;
    }
    // A reply already in the slot is released before it is overwritten, or its reference would be
    // lost. Detach then hands the new list's reference to the caller.
    if (*reply) {
        (*reply)->Release();
    }
    *reply = answer.Detach();
    return hr;
}

CVorPtr<INodeBankMgr> CNodeBankSinkServer::RecordManager() {
    std::lock_guard guard(m_managerLock);
    // Checked and made under the lock, so two callbacks at once end up with one proxy. A failure
    // is not remembered: the next record tries again.
    if (!m_manager) {
        CNodeBankMgrClient* made = nullptr;
        if (FAILED(CreateModuleObject(&made)) || !made) {
            return {};
        }
        m_manager.Attach(made);
    }
    return CVorPtr<INodeBankMgr>(m_manager.Get());
}

}  // namespace Nimbol
