// The two clients of the runtime's outside modules that every module carries:
// CVorIpcClient, the client end of a named command channel of vxIPC.dll, and
// CLockedInterfacePair, which raises global events through vxGEvt.dll. The
// channel and event mechanics are the modules'; here are how the objects are
// created, the retry policy, the locking and the result mapping.
#pragma once

#include <memory>
#include <mutex>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorObjectManager.h"

namespace vxLib {
class CWorkerQueueThread;
}

#pragma GCC visibility push(hidden)

inline constexpr DWORD kIpcClientDefaultRetryCount = 45;
inline constexpr DWORD kIpcClientDefaultRetryIntervalMs = 1000;
// The numeric argument every caller of CLockedInterfacePair::RaiseEvent passes.
inline constexpr uint32_t kGlobalEventDefaultNumber = 2;

// The IPC object {DD607EDE-...} from moduleName in this module's own folder:
// VOR_E_NOTFOUND when the folder is unknown, VOR_E_PATHTOOLONG when the path
// passes 260 characters; otherwise the runtime module object's creation result.
HRESULT CreateIpcObjectFromModuleDir(const WCHAR* moduleName, DWORD flags,
                                     IVorObjectManager* runtimeModule, IVorIpc** out);

// The global-event object {852D6D25-...} as {9E28EDF3-...} from the file:
// VOR_E_INVALIDARG for a null path or module object; what out held before is
// released; the flags get their two low bits set. Otherwise the runtime
// module object's result as it stands: the scheme's VOR_S_OK on success.
HRESULT CreateGlobalEventObjectFromFile(const WCHAR* modulePath, DWORD flags,
                                        IVorObjectManager* runtimeModule,
                                        IVorGlobalEventManager** out);
// The same from moduleName in the runtime folder (VOR_E_NOTFOUND /
// VOR_E_PATHTOOLONG as above).
HRESULT CreateGlobalEventObjectFromRuntimeDir(const WCHAR* moduleName, DWORD flags,
                                              IVorObjectManager* runtimeModule,
                                              IVorGlobalEventManager** out);
// From vxGEvt.dll in the runtime folder.
HRESULT CreateGlobalEventObject(IVorObjectManager* runtimeModule, IVorGlobalEventManager** out);

class CVorIpcClient final : public IVorIpcClient, public IVorBaseImpl {
public:
    CVorIpcClient();
    ~CVorIpcClient() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    bool SetRetryPolicy(DWORD retryCount, DWORD retryIntervalMs) override;
    HRESULT Connect(const WCHAR* channelName, bool useOwnFolder) override;
    HRESULT Connect(const WCHAR* channelName) override { return Connect(channelName, false); }
    HRESULT ConnectWithRetry(const WCHAR* channelName, HANDLE stopEvent,
                             bool useOwnFolder) override;
    HRESULT ConnectWithRetry(const WCHAR* channelName, HANDLE stopEvent) override {
        return ConnectWithRetry(channelName, stopEvent, false);
    }
    HRESULT Disconnect() override;
    HRESULT PostRequest(REFGUID commandId, IVorDataObject* request,
                        IVorIpcReplySink* sink) override;
    HRESULT Send(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply) override;

    // Created with one reference.
    static HRESULT Create(IVorIpcClient** out);

private:
    HRESULT CreateIpcObject(bool useOwnFolder, IVorIpc** out);
    // Keeps ipc and channel with the references they carry.
    void Keep(IVorIpc* ipc, IVorIpcChannel* channel);
    // S_OK, or E_OUTOFMEMORY when no queue thread can start.
    HRESULT StartQueue(const WCHAR* channelName);
    // Under the lock: starts a queue thread when none runs; false when none can start.
    bool StartQueueLocked();

    std::recursive_mutex m_lock;
    IVorIpc* m_ipc = nullptr;
    IVorIpcChannel* m_channel = nullptr;
    // Shared with a Disconnect that stops it outside the lock.
    std::shared_ptr<vxLib::CWorkerQueueThread> m_queue;
    DWORD m_retryCount = kIpcClientDefaultRetryCount;
    DWORD m_retryIntervalMs = kIpcClientDefaultRetryIntervalMs;
};

// The factory a module's GetFactory hands out for CLSID_VorIpcClient.
HRESULT CreateVorIpcClientFactory(IVorFactory** out);

class CLockedInterfacePair {
public:
    CLockedInterfacePair() = default;
    CLockedInterfacePair(const CLockedInterfacePair&) = delete;
    CLockedInterfacePair& operator=(const CLockedInterfacePair&) = delete;
    ~CLockedInterfacePair() { Reset(); }

    HRESULT Connect();
    // wait: a synchronous raise of at most kGlobalEventSyncTimeoutMs.
    HRESULT RaiseEvent(REFGUID eventId, IVorBase* data, uint32_t number, bool wait);
    HRESULT Reset();

private:
    // Keeps the new pair (which carries its references) and releases the old one.
    void Replace(IVorGlobalEventManager* object, IVorGlobalEventManager* manager);

    std::mutex m_lock;
    IVorGlobalEventManager* m_object = nullptr;
    IVorGlobalEventManager* m_manager = nullptr;
};

#pragma GCC visibility pop
