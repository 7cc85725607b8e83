// A change sink of another process: the proxy in the service host that the
// notifications call, and the server in the sink's process that hands each
// record to the sink and sends it back with the sink's answer. Both run in
// shared mode over the manager's connection.
#pragma once

#include "nodestore/ipc/InterfaceProxy.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

inline constexpr GUID kCallSinkChange = MakeGuid("{3A54104B-E23C-4074-B513-C6DC7E0BC503}");

class CNodeBankSinkClient final : public IVorBaseImpl,
                                  public CInterfaceProxyClient,
                                  public INodeBankSink {
public:
    ~CNodeBankSinkClient();
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    GUID GetInterfaceId() override { return IID_INodeBankSink; }
    HRESULT GetChannelName(std::u16string* name) override;

    HRESULT OnChange(IChangeInfo* change) override;
};

class CNodeBankSinkServer final : public IVorBaseImpl,
                                  public CInterfaceProxyServer,
                                  public INodeBankSink {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void FinalRelease() override { OnDestroy(); }

    HRESULT GetChannelName(std::u16string* name) override;
    HRESULT CreateTarget(REFGUID, IVorBase**) override { return E_NOTIMPL; }
    void GetCallTable(const CallRow** rows, size_t* count) override;

    HRESULT OnChange(IChangeInfo*) override { return E_NOTIMPL; }

    HRESULT OnChangeCall(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
};

}  // namespace Nimbol

#pragma GCC visibility pop
