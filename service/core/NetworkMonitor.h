// The network monitor: it watches the IPv4 route and address tables, waits
// for changes to settle (10 s after the last one), then tells the plug-in,
// which asks it for the current state. The machine counts as connected when
// its route table has a usable default route.
#pragma once

#include <mutex>

#include "include/VorBaseImpl.h"
#include "platform/iphelper/IpHelper.h"
#include "platform/modules/Modules.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

inline constexpr DWORD kNetworkSettleMs = 10000;

// The plug-in's side: told once the changes have settled.
struct INetworkChangeSink : IVorBase {
    virtual HRESULT OnNetworkChange() = 0;
};

// The functions the monitor uses of the IP helper library.
struct IpHelperFunctions {
    DWORD (*notifyRouteChange)(HANDLE*, OVERLAPPED*) = nullptr;
    DWORD (*notifyAddrChange)(HANDLE*, OVERLAPPED*) = nullptr;
    BOOL (*cancelIPChangeNotify)(OVERLAPPED*) = nullptr;
    DWORD (*getIpForwardTable)(IpForwardTable*, ULONG*, BOOL) = nullptr;
};

// The IP helper library of the system folder and the functions looked up in it.
class CIPHelperLoader {
public:
    CIPHelperLoader() = default;
    CIPHelperLoader(const CIPHelperLoader&) = delete;
    CIPHelperLoader& operator=(const CIPHelperLoader&) = delete;
    ~CIPHelperLoader();

    // True once the library is loaded; a function it lacks stays null.
    bool LoadFromSystem();
    void Unload();
    const IpHelperFunctions& Functions() const { return m_functions; }

    // Tests give the functions themselves (null: the library's again).
    static void SetFunctionsForTest(const IpHelperFunctions* functions);

private:
    HMODULE m_module = nullptr;
    bool m_loaded = false;
    IpHelperFunctions m_functions;
};

// What a watcher tells when its notice fires.
struct IIPChangeFace {
    virtual void OnChange() = 0;
};

// One armed notice of route changes (kind 1) or address changes (kind 2),
// armed again each time it fires.
class CIPChangeWatcher {
public:
    enum Kind { kRouteChange = 1, kAddressChange = 2 };

    CIPChangeWatcher() = default;
    CIPChangeWatcher(const CIPChangeWatcher&) = delete;
    CIPChangeWatcher& operator=(const CIPChangeWatcher&) = delete;
    ~CIPChangeWatcher() { Stop(); }

    bool Start(vxLib::CTimerManager& timers, int kind, IIPChangeFace* face);
    void Stop();

private:
    bool Arm();
    void OnSignal();

    int m_kind = 0;
    IIPChangeFace* m_face = nullptr;
    HANDLE m_event = nullptr;
    OVERLAPPED* m_overlapped = nullptr;
    vxLib::CRegisteredWait m_wait;
    vxLib::CTimerManager* m_timers = nullptr;
    CIPHelperLoader m_helper;
};

class CNetworkMonitor final : public IVorBase, public IVorBaseImpl, private IIPChangeFace {
public:
    // The timer manager runs the settle timer and the watchers' callbacks.
    static HRESULT Create(vxLib::CTimerManager& timers, CNetworkMonitor** out);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // S_FALSE when started already; E_INVALIDARG without a sink; E_FAIL when a
    // watcher cannot start. Without the timer or the library it answers S_OK
    // and watches nothing.
    HRESULT Start(INetworkChangeSink* sink);
    HRESULT Stop();
    // Sets connected to 1 or 0 when the route table decides; leaves it as the
    // caller set it when the table cannot be read.
    HRESULT GetState(uint8_t& connected);

    ~CNetworkMonitor() override;

private:
    explicit CNetworkMonitor(vxLib::CTimerManager& timers) : m_timers(timers) {}
    void OnChange() override;
    void OnTimer(HANDLE stopSignal);

    vxLib::CTimerManager& m_timers;
    std::recursive_mutex m_lock;
    INetworkChangeSink* m_sink = nullptr;
    vxLib::CRegisteredTimer m_settleTimer;
    CIPChangeWatcher m_routeWatcher;
    CIPChangeWatcher m_addressWatcher;
    bool m_started = false;
    CIPHelperLoader m_helper;
};

#pragma GCC visibility pop
