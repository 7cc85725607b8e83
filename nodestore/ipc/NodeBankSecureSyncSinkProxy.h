// A secure-sync sink of another process: the proxy in the service host that
// the sync calls, and the server in the sink's process that calls the sink
// and sends back the buffer it produced. Both run in shared mode over the
// manager's connection.
#pragma once

#include "nodestore/ipc/InterfaceProxy.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

inline constexpr GUID kCallSecureSync = MakeGuid("{3C1DF836-4E58-462D-BF75-8592973DDF2E}");

class CNodeBankSecureSyncSinkClient final : public IVorBaseImpl,
                                            public CInterfaceProxyClient,
                                            public INodeBankSecureSyncSink {
public:
    ~CNodeBankSecureSyncSinkClient();
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    GUID GetInterfaceId() override { return IID_INodeBankSecureSyncSink; }
    HRESULT GetChannelName(std::u16string* name) override;

    // A positive result of the sink comes back as it is, with no buffer.
    HRESULT OnSecureSync(const WCHAR* path, uint32_t key, uint32_t value, IVorMemory* input,
                         IVorMemory** result) override;
};

class CNodeBankSecureSyncSinkServer final : public IVorBaseImpl,
                                            public CInterfaceProxyServer,
                                            public INodeBankSecureSyncSink {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void FinalRelease() override { OnDestroy(); }

    HRESULT GetChannelName(std::u16string* name) override;
    HRESULT CreateTarget(REFGUID, IVorBase**) override { return E_NOTIMPL; }
    void GetCallTable(const CallRow** rows, size_t* count) override;

    HRESULT OnSecureSync(const WCHAR*, uint32_t, uint32_t, IVorMemory*, IVorMemory**) override {
        return E_NOTIMPL;
    }

    HRESULT OnSecureSyncCall(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
};

}  // namespace Nimbol

#pragma GCC visibility pop
