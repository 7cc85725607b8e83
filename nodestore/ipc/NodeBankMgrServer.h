// The manager's server in the service host: serves the manager's channel,
// makes a local manager for each client instance and turns each call back
// into the manager's operation. Each call runs as its caller: a peer that is
// neither root nor the service's own user reaches only its own user's nodes
// and the shared hives, and what it leaves behind (instances, sinks, secure
// sinks) goes when its connection ends.
#pragma once

#include <condition_variable>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nodestore/ipc/InterfaceProxy.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

// The deadline of a call back to a client's sink: a client that stopped
// reading holds a notification no longer than this.
inline constexpr DWORD kSinkCallbackTimeoutMs = 60000;

// Whether a caller that is neither root nor the service's own user may reach
// a node path: the shared hives, and the per-user hives of its own account
// (empty: it has none). Another user's hive, the listing of the users, the
// service's private hive and any subtree holding one of these are refused.
bool CallerMayReachPath(std::u16string_view path, const std::u16string& account);

class CNodeBankMgrServer final : public IVorBaseImpl,
                                 public CInterfaceProxyServer,
                                 public INodeBankMgr {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void FinalRelease() override { OnDestroy(); }

    HRESULT Start() override;
    HRESULT GetChannelName(std::u16string* name) override;
    HRESULT CreateTarget(REFGUID interfaceId, IVorBase** object) override;
    void GetCallTable(const CallRow** rows, size_t* count) override;
    // The deadline of call backs to sinks (before Start).
    void SetCallbackTimeout(DWORD timeoutMs) { SetCallTimeout(timeoutMs); }

    // Live client instances and sink proxies (for tests of the clean-up).
    size_t InstanceCount();
    size_t SinkProxyCount();
    // Blocks until no client instance or sink proxy is left, woken by each
    // release; false when timeoutMs passed first (tests of the clean-up).
    bool WaitUntilNoClients(DWORD timeoutMs);

    // Handlers, one per row.
    HRESULT OnCreateInstance(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnReleaseInstance(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnGetNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnOpenNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnPutNodesFromDataCopy(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnPutNodesDirect(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnDeleteNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnCopyNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnMoveNode(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnGetPathSyncState(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnEnumNodes(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnAdviseSink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnUnadviseSink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnUnadviseAllSinks(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnExportNodes(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnSyncLoadedDatabases(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnRequestSync(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnSendAppNodeBankCommand(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnSetSecureData(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnGetSecureData(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnForceResync(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnAdviseSecureSyncSink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnUnadviseSecureSyncSink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnUnloadUserDBs(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnRunTasks(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnAutoDeleteUsers(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnSyncPaths(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnPeerEnded(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);

    // The facet through which the server can be made by the manager's ids:
    // every operation is E_NOTIMPL.
    HRESULT GetNode(const WCHAR*, INode**) override { return E_NOTIMPL; }
    HRESULT OpenNode(const WCHAR*, INode**) override { return E_NOTIMPL; }
    HRESULT PutNodesFromDataCopy(INode*, BYTE) override { return E_NOTIMPL; }
    HRESULT SaveNode(INode*) override { return E_NOTIMPL; }
    HRESULT DeleteNode(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT CopyNode(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT MoveNode(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT GetSyncState(const WCHAR*, uint32_t*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT EnumNodes(const WCHAR*, IEnumNodes**) override { return E_NOTIMPL; }
    HRESULT AdviseSink(const WCHAR*, uint32_t, uint32_t, uint32_t, INodeBankSink*,
                       uint64_t*) override {
        return E_NOTIMPL;
    }
    HRESULT UnadviseSink(uint64_t) override { return E_NOTIMPL; }
    HRESULT UnadviseAllSinks() override { return E_NOTIMPL; }
    HRESULT ExportNodes(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Reserved17() override { return E_NOTIMPL; }
    HRESULT SyncAllDatabases() override { return E_NOTIMPL; }
    HRESULT SetSyncSuspended(BYTE) override { return E_NOTIMPL; }
    HRESULT DeleteSecureData(uint32_t) override { return E_NOTIMPL; }
    HRESULT PutSecureData(uint32_t, BYTE, IVorMemory*, IVorMemory*, IVorMemory*,
                          IVorMemory*) override {
        return E_NOTIMPL;
    }
    HRESULT GetSecureData(uint32_t, IVorMemory**, IVorMemory**, IVorMemory**,
                          IVorMemory**) override {
        return E_NOTIMPL;
    }
    HRESULT Reserved23() override { return E_NOTIMPL; }
    HRESULT CreateKeyContainer(IVorBase**) override { return E_NOTIMPL; }
    HRESULT SetForceBinding(BYTE*, BYTE) override { return E_NOTIMPL; }
    HRESULT ClearForceBinding(BYTE*) override { return E_NOTIMPL; }
    HRESULT GetForceBinding(BYTE*) override { return E_NOTIMPL; }
    HRESULT AdviseSecureSyncSink(uint32_t, IVorBase*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT UnadviseSecureSyncSink(uint32_t, uint64_t) override { return E_NOTIMPL; }
    HRESULT PutNodesDirect(IVorBase*, BYTE) override { return E_NOTIMPL; }
    HRESULT SyncDatabases(IVorBase*) override { return E_NOTIMPL; }
    HRESULT ForceResync() override { return E_NOTIMPL; }
    HRESULT IsInServiceHost(BYTE*) override { return E_NOTIMPL; }
    HRESULT WaitForCommPlugin(HANDLE, uint32_t) override { return E_NOTIMPL; }
    HRESULT DeleteMachineData() override { return E_NOTIMPL; }
    HRESULT DeleteUserData(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT AutoDeleteUsers(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT UnloadUserDBs(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT ResolvePathDB(const WCHAR*, IVorString**, BYTE, BYTE*, int64_t*,
                          const WCHAR*) override {
        return E_NOTIMPL;
    }
    HRESULT PathCreate(const WCHAR*, uint64_t, int32_t, const WCHAR*, int64_t) override {
        return E_NOTIMPL;
    }
    HRESULT PathSetServerDetails(const WCHAR*, uint64_t, int32_t, const WCHAR*, int64_t) override {
        return E_NOTIMPL;
    }
    HRESULT UpdateLastSeen(const WCHAR*) override { return E_NOTIMPL; }

private:
    struct Call;
    // Steps common to every handler: the list, the reply place, the caller's
    // instance asked for iid. E_INVALIDARG when any is missing.
    HRESULT Begin(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply, REFIID iid, Call* call);
    // Begin, then the path at 1 (and 2) read and checked against the caller.
    HRESULT BeginWithPaths(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply, Call* call,
                           std::u16string* first, std::u16string* second = nullptr);
    HRESULT NodeCall(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply, bool mustExist);
    void OnInstanceReleased(REFGUID instanceId, REFGUID interfaceId) override;
    // Wakes WaitUntilNoClients after something was let go.
    void NoteReleased();
    // Drops an instance: its sinks and secure sinks are unadvised first.
    void DropInstance(const GUID& instanceId);
    // Counts one advice of a registration down; true when the proxy went.
    void CountDown(REFGUID sinkIid, const GUID& registrationId);
    CVorPtr<IVorBase> FindSinkProxy(REFGUID sinkIid, const GUID& registrationId,
                                    const std::u16string& peer, bool countUp);
    HRESULT AdviseCommon(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply, bool secure);

    // Guarded by m_lock (the base's).
    std::map<GUID, std::u16string, GuidMemoryLess> m_instanceOwners;
    std::map<GUID, std::u16string, GuidMemoryLess> m_sinkOwners;
    // The secure-sync advices of each instance: (key, cookie).
    std::map<GUID, std::vector<std::pair<uint32_t, uint64_t>>, GuidMemoryLess> m_secureCookies;
    std::condition_variable_any m_released;
};

}  // namespace Nimbol

#pragma GCC visibility pop
