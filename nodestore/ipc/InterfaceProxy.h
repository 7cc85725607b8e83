// The two bases that carry an interface over the runtime's channels: the
// proxy (each operation one call by 16-byte id, with a value list) and the
// server (one handler per call id, and the object behind each client
// instance). Shared mode runs over a channel another pair already opened, in
// the reverse direction, with handlers under fresh ids that a call map names.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "include/ModuleLoader.h"
#include "include/VorBaseImpl.h"
#include "platform/types/Guid.h"
#include "vxlib/Include/NodeBankProxy.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

using vxLib::CVorPtr;

inline constexpr GUID kCallCreateInstance = MakeGuid("{DA9225DE-A50A-4488-9AE3-E69D6CA6F82B}");
inline constexpr GUID kCallReleaseInstance = MakeGuid("{FF6985EF-FE88-4DE3-854E-A65A331CBCE8}");
// A shared-mode call whose id the call map does not name reaches no handler.
inline constexpr HRESULT PROXY_E_NO_HANDLER = HRESULT(0x80070490u);

// A fresh random (version 4) id.
bool NewRandomGuid(GUID* id);
// The IPC object of vxIPC.dll in the runtime folder, through the loader.
HRESULT CreateIpcObject(CModuleLoader& loader, IVorIpc** out);

class CInterfaceProxyClient : public IInterfaceProxyClient {
public:
    HRESULT SetSharedChannel(bool shared, IVorBase* channel) override;
    HRESULT SetPeerName(const WCHAR* name) override;
    HRESULT SetInstanceId(REFGUID instanceId) override;
    HRESULT ReadCallMap(IVorBase* list, DWORD* position) override;
    HRESULT Connect(const GUID* interfaceId) override;
    HRESULT EnsureConnected() override { return Connect(nullptr); }
    HRESULT Disconnect() override;
    HRESULT Call(REFGUID callId, IVorBase* request, IVorBase** reply) override;
    HRESULT CreateRemoteInstance(REFGUID instanceId, REFGUID interfaceId) override;
    HRESULT ReleaseRemoteInstance(REFGUID instanceId, REFGUID interfaceId) override;

protected:
    CInterfaceProxyClient() = default;
    ~CInterfaceProxyClient();
    CInterfaceProxyClient(const CInterfaceProxyClient&) = delete;
    CInterfaceProxyClient& operator=(const CInterfaceProxyClient&) = delete;

    // The own channel (null before Connect).
    CVorPtr<IVorIpcChannel> OwnChannel();
    GUID InstanceId();
    // Forgets the channel and an instance this proxy created, so that the next
    // call connects again (the server dropped the instance with the connection).
    void ForgetConnection(IVorIpcChannel* broken);

    std::mutex m_lock;
    bool m_shared = false;
    CModuleLoader m_loader;
    CVorPtr<IVorIpc> m_ipc;
    CVorPtr<IVorIpcChannel> m_channel;
    CVorPtr<IVorIpcServer> m_sharedChannel;
    std::map<GUID, GUID, GuidMemoryLess> m_callMap;
    bool m_connected = false;
    std::u16string m_peerName;
    GUID m_instanceId{};
    GUID m_interfaceId{};
    // The instance id was made by Connect (not given): it goes with a failed
    // creation or a lost connection.
    bool m_ownsInstance = false;
};

class CInterfaceProxyServer;

// What a registered handler reaches its server through: a plain link that
// Stop cuts once no call of another thread still runs on it.
class CHandlerLink {
public:
    explicit CHandlerLink(CInterfaceProxyServer* server) : m_server(server) {}
    CInterfaceProxyServer* Enter();
    void Leave();
    void Cut();

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    CInterfaceProxyServer* m_server;
    std::multiset<std::thread::id> m_running;
};

class CInterfaceProxyServer : public IInterfaceProxyServer {
public:
    using Handler = HRESULT (CInterfaceProxyServer::*)(IVorIpcPeer* peer, IVorBase* request,
                                                       IVorBase** reply);
    struct CallRow {
        Handler handler;
        GUID callId;
    };

    HRESULT SetSharedChannel(bool shared, IVorBase* channel) override;
    HRESULT Start() override;
    HRESULT CreateInstance(REFGUID instanceId, REFGUID interfaceId) override;
    HRESULT RegisterInstance(GUID* instanceId, REFGUID interfaceId, IVorBase* object) override;
    HRESULT FindInstanceId(GUID* instanceId, REFGUID interfaceId, IVorBase* object) override;
    HRESULT ReleaseInstance(REFGUID instanceId, REFGUID interfaceId) override;
    HRESULT WriteCallMap(IVorBase* list) override;
    HRESULT RegisterHandlers() override;
    HRESULT Stop() override;

    virtual void GetCallTable(const CallRow** rows, size_t* count) = 0;

    // The two rows every call table starts with.
    HRESULT OnCreateInstanceCall(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT OnReleaseInstanceCall(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);

    // The target of an instance asked for iid (null when unknown).
    CVorPtr<IVorBase> FindTarget(REFGUID interfaceId, REFGUID instanceId);

protected:
    CInterfaceProxyServer();
    ~CInterfaceProxyServer();
    CInterfaceProxyServer(const CInterfaceProxyServer&) = delete;
    CInterfaceProxyServer& operator=(const CInterfaceProxyServer&) = delete;

    // Stop, then every target and callback proxy released (the object's last
    // release).
    void OnDestroy();
    // The deadline of calls this server's channel makes to its clients; set
    // before Start (0: the channel's own).
    void SetCallTimeout(DWORD timeoutMs) { m_callTimeoutMs = timeoutMs; }
    // A new instance made for the peer (own-channel servers note its owner).
    virtual void OnInstanceCreated(IVorIpcPeer*, REFGUID, REFGUID) {}
    virtual void OnInstanceReleased(REFGUID, REFGUID) {}
    // A handler outside the call table on the started channel (removed by Stop).
    HRESULT AddExtraHandler(REFGUID id, Handler handler);

    using ObjectMap =
        std::map<GUID, std::map<GUID, CVorPtr<IVorBase>, GuidMemoryLess>, GuidMemoryLess>;
    using CountMap = std::map<GUID, std::map<GUID, int32_t, GuidMemoryLess>, GuidMemoryLess>;

    std::recursive_mutex m_lock;
    bool m_shared = false;
    CModuleLoader m_loader;
    CVorPtr<IVorIpc> m_ipc;
    CVorPtr<IVorIpcServer> m_server;
    CVorPtr<IVorIpcChannel> m_sharedChannel;
    bool m_started = false;
    std::vector<GUID> m_freshIds;
    // Ids under which rows are registered now, in row order.
    std::vector<GUID> m_registered;
    ObjectMap m_targets;
    ObjectMap m_callbacks;
    std::map<uintptr_t, GUID> m_targetIndex;
    CountMap m_callbackCounts;
    std::shared_ptr<CHandlerLink> m_link;
    DWORD m_callTimeoutMs = 0;
};

}  // namespace Nimbol

#pragma GCC visibility pop
