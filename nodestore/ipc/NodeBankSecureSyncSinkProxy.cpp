/*
 * Carries one sink call across a process boundary and returns the buffer the sink produced. The
 * client half packs the arguments into a value list behind its instance id and sends it as
 * kCallSecureSync. The server half finds the sink registered under that id, calls it and replies
 * with a list holding the buffer at index 0. Both halves must agree on the order of the list,
 * since values are read back by position.
 */
#include "nodestore/ipc/NodeBankSecureSyncSinkProxy.h"

#include "nodestore/ipc/ProxyValues.h"

namespace Nimbol {

CNodeBankSecureSyncSinkClient::~CNodeBankSecureSyncSinkClient() {
    Disconnect();
}

HRESULT CNodeBankSecureSyncSinkClient::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_IInterfaceProxyClient) {
        return AnswerQuery(out, static_cast<IInterfaceProxyClient*>(this));
    }
    // IVorBase is answered through the sink interface, so both ids give the same pointer; the cast
    // also picks one of several bases.
    const bool known = iid == IID_IVorBase || iid == IID_INodeBankSecureSyncSink;
    return AnswerQuery(out, known ? static_cast<INodeBankSecureSyncSink*>(this) : nullptr);
}

HRESULT CNodeBankSecureSyncSinkClient::GetChannelName(std::u16string* name) {
    // The name is copied under the lock, so the caller's string doesn't depend on m_peerName
    // afterwards.
    std::lock_guard guard(m_lock);
    *name = m_peerName;
    return S_OK;
}

HRESULT CNodeBankSecureSyncSinkClient::OnSecureSync(const WCHAR* path, uint32_t key, uint32_t value,
                                                    IVorMemory* input, IVorMemory** result) {
    if (!input) {
        return E_INVALIDARG;
    }
    HRESULT hr = EnsureConnected();
    if (FAILED(hr)) {
        return hr;
    }
    // Request layout: 0 instance id, 1 path, 2 key, 3 value, 4 input buffer. OnSecureSyncCall
    // reads the same positions, so a change here needs the same change there.
    CVorPtr<IVorIndexValueCollection> request = NewValueList();
    const GUID instanceId = InstanceId();
    if (!request || !request->AppendGuid(&instanceId) || !AppendText(request, path)) {
        return E_OUTOFMEMORY;
    }
    request->AppendUInt32(key);
    request->AppendUInt32(value);
    request->AppendObject(input);
    CVorPtr<IVorBase> reply;
    hr = Call(kCallSecureSync, request, &reply);
    if (hr != S_OK) {
        return hr;  // a failure, or a sink that did not handle it: no buffer
    }
    CVorPtr<IVorMemory> answer;
    if (!result ||
        !ReadObject(AsValueList(reply), 0, IID_IVorMemory, reinterpret_cast<void**>(&answer))) {
        return E_INVALIDARG;
    }
    *result = answer.Detach();
    return S_OK;
}

HRESULT CNodeBankSecureSyncSinkServer::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_IInterfaceProxyServer) {
        return AnswerQuery(out, static_cast<IInterfaceProxyServer*>(this));
    }
    const bool known = iid == IID_IVorBase || iid == IID_INodeBankSecureSyncSink;
    return AnswerQuery(out, known ? static_cast<INodeBankSecureSyncSink*>(this) : nullptr);
}

HRESULT CNodeBankSecureSyncSinkServer::GetChannelName(std::u16string* name) {
    *name = u"_INodeBankSecureSyncSink_";
    return S_OK;
}

void CNodeBankSecureSyncSinkServer::GetCallTable(const CallRow** rows, size_t* count) {
    // Static, because the caller keeps using the rows through the returned pointer after this
    // method ends.
    static const CallRow table[] = {
        {&CInterfaceProxyServer::OnCreateInstanceCall, kCallCreateInstance},
        {&CInterfaceProxyServer::OnReleaseInstanceCall, kCallReleaseInstance},
        {static_cast<Handler>(&CNodeBankSecureSyncSinkServer::OnSecureSyncCall), kCallSecureSync},
    };
    *rows = table;
    *count = std::size(table);
}

HRESULT CNodeBankSecureSyncSinkServer::OnSecureSyncCall(IVorIpcPeer*, IVorBase* request,
                                                        IVorBase** reply) {
    CVorPtr<IVorValueCollection> list = AsValueList(request);
    GUID instanceId{};
    if (!list || !reply || !list->GetGuid(0, &instanceId)) {
        return E_INVALIDARG;
    }
    CVorPtr<INodeBankSecureSyncSink> sink;
    if (!vxLib::QueryInto(FindTarget(IID_INodeBankSecureSyncSink, instanceId).Get(),
                          IID_INodeBankSecureSyncSink, sink)) {
        return E_INVALIDARG;
    }
    std::u16string path;
    uint32_t key = 0;
    uint32_t value = 0;
    CVorPtr<IVorMemory> input;
    if (!ReadText(list, 1, &path) || !list->GetUInt32(2, &key) || !list->GetUInt32(3, &value) ||
        !ReadObject(list, 4, IID_IVorMemory, reinterpret_cast<void**>(&input))) {
        return E_INVALIDARG;
    }
    // Attached to a smart pointer right after the call, so a buffer the sink set is released even
    // when its result isn't S_OK.
    IVorMemory* produced = nullptr;
    const HRESULT hr = sink->OnSecureSync(path.c_str(), key, value, input, &produced);
    CVorPtr<IVorMemory> result;
    result.Attach(produced);
    CVorPtr<IVorIndexValueCollection> answer = NewValueList();
    if (hr == S_OK && !result) {
        result = NewMemory();  // handled with an empty answer
    }
    if (!answer || (hr == S_OK && !result)) {
        return E_OUTOFMEMORY;
    }
    if (hr == S_OK) {
        answer->AppendObject(result);
    }
    // An object already in the reply place is released before being overwritten, or its reference
    // would leak. For a result such as S_FALSE the list goes back empty and the client returns
    // S_FALSE without reading it.
    if (*reply) {
        (*reply)->Release();
    }
    *reply = answer.Detach();
    return hr;
}

}  // namespace Nimbol
