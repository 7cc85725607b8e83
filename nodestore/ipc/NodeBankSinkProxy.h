// A change sink of another process: the proxy in the service host that the
// notifications call, and the server in the sink's process that hands each
// record to the sink and sends it back with the sink's answer. Both run in
// shared mode over the manager's connection.
#pragma once

#include <mutex>

#include "nodestore/ipc/InterfaceProxy.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

class CNodeBankMgrClient;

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
    ~CNodeBankSinkServer();
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void FinalRelease() override { OnDestroy(); }

    HRESULT GetChannelName(std::u16string* name) override;
    HRESULT CreateTarget(REFGUID, IVorBase**) override { return E_NOTIMPL; }
    void GetCallTable(const CallRow** rows, size_t* count) override;

    HRESULT OnChange(IChangeInfo*) override { return E_NOTIMPL; }

    HRESULT OnChangeCall(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);

private:
    // The manager the records received here are attached to, as nodes read
    // through a proxy are attached to it: a manager proxy of this process of
    // the server's own, made on first need. Not the proxy whose connection
    // the server borrows: that one holds the server, and a callback may come
    // while its connection waits for the call that raised the change.
    CVorPtr<INodeBankMgr> RecordManager();

    std::mutex m_managerLock;
    CVorPtr<CNodeBankMgrClient> m_manager;
};

}  // namespace Nimbol

#pragma GCC visibility pop
