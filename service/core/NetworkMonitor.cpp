/*
 * Tells a sink when the machine's routes or addresses change, and judges from the IPv4 route table
 * whether a network is reachable. Two watchers, one for routes and one for addresses, each arm a
 * system notice on an event; when it fires, the watcher calls the monitor's OnChange, which
 * restarts a shared settle timer, and the timer's callback calls the sink. GetState is independent
 * of the watching and reads the route table when asked. The system functions come from a DLL
 * loaded at run time, or from a table a test supplies. Start, Stop and the timer callback share
 * the started flag under the monitor's lock, but callbacks are waited for and the sink is called
 * outside it.
 */
#include "service/core/NetworkMonitor.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/paths/ShellFolders.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("NetworkMonitor");
constexpr int kRouteTableAttempts = 5;

std::atomic<const IpHelperFunctions*> g_testFunctions{nullptr};

// A next hop on a link-local (169.x) or loopback (127.x) address reaches no network.
bool IsLinkLocalOrLoopbackHop(DWORD nextHop) {
    const uint8_t first = uint8_t(ntohl(nextHop) >> 24);
    return first == 169 || first == 127;
}

std::u16string AddressText(DWORD address) {
    const uint32_t host = ntohl(address);
    return FormatW(u"%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                   host & 0xFF);
}

}  // namespace

// --- CIPHelperLoader ------------------------------------------------------------

CIPHelperLoader::~CIPHelperLoader() {
    Unload();
}

// Only the pointer is stored here; the table is copied when a helper next loads. A helper that is
// already loaded keeps its functions until Unload.
void CIPHelperLoader::SetFunctionsForTest(const IpHelperFunctions* functions) {
    g_testFunctions = functions;
}

bool CIPHelperLoader::LoadFromSystem() {
    // Callers may ask before every use, as GetState does; only the first successful call does the
    // work.
    if (m_loaded)
        return true;
    if (const IpHelperFunctions* test = g_testFunctions.load()) {
        m_functions = *test;
        m_loaded = true;
        return true;
    }
    WCHAR folder[260] = {};
    const UINT length = GetSystemDirectoryW(folder, 260);
    // A buffer that is too small is reported by a returned length of at least its size, not by 0,
    // so both ends are checked.
    if (length == 0 || length >= 260) {
        TraceError(kTrace, u"no system folder: %lu", GetLastError());
        return false;
    }
    const std::u16string path = std::u16string(folder, length) + u"\\IPHLPAPI.DLL";
    m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m_module) {
        TraceError(kTrace, u"%s not loaded: %lu", path, GetLastError());
        return false;
    }
    // The cast takes its type from the pointer being filled. A missing export leaves that pointer
    // null and the load still succeeds, so callers must test the function they need before calling
    // it.
    auto find = [&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
            GetProcAddress(m_module, name));
    };
    find(m_functions.notifyRouteChange, "NotifyRouteChange");
    find(m_functions.notifyAddrChange, "NotifyAddrChange");
    find(m_functions.cancelIPChangeNotify, "CancelIPChangeNotify");
    find(m_functions.getIpForwardTable, "GetIpForwardTable");
    m_loaded = true;
    return true;
}

void CIPHelperLoader::Unload() {
    if (m_module)
        FreeLibrary(m_module);
    m_module = nullptr;
    m_loaded = false;
    // The pointers lead into the module just released, so they are cleared along with it.
    m_functions = IpHelperFunctions{};
}

// --- CIPChangeWatcher -----------------------------------------------------------

bool CIPChangeWatcher::Start(vxLib::CTimerManager& timers, int kind, IIPChangeFace* face) {
    // A restart first lets go of the event, wait and notice of an earlier Start.
    Stop();
    m_kind = kind;
    m_timers = &timers;
    const char16_t* what = kind == kRouteChange ? u"ROUTE CHANGE" : u"ADDRESS CHANGE";
    if (!m_helper.LoadFromSystem()) {
        TraceError(kTrace, u"%s: no IP helper", what);
        return false;
    }
    const IpHelperFunctions& functions = m_helper.Functions();
    if (!(kind == kRouteChange ? functions.notifyRouteChange : functions.notifyAddrChange)) {
        TraceError(kTrace, u"%s: the notice function is missing", what);
        return false;
    }
    // Auto-reset: each signal releases the wait once and the event is ready for the next notice
    // without a reset.
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_overlapped = new (std::nothrow) OVERLAPPED{};
    // The wait is registered before the notice is armed, so the first change already has a
    // listener. Stop copes with a half-built watcher because it checks the event and the
    // OVERLAPPED separately.
    if (!m_event || !m_overlapped || !m_wait.Register(timers, m_event, [this] { OnSignal(); })) {
        TraceError(kTrace, u"%s: the wait could not be made", what);
        Stop();
        return false;
    }
    m_overlapped->hEvent = m_event;
    m_face = face;
    if (!Arm()) {
        Stop();
        return false;
    }
    TraceInfo(kTrace, u"watching %s", what);
    return true;
}

bool CIPChangeWatcher::Arm() {
    const IpHelperFunctions& functions = m_helper.Functions();
    HANDLE handle = nullptr;
    const DWORD result = m_kind == kRouteChange ? functions.notifyRouteChange(&handle, m_overlapped)
                                                : functions.notifyAddrChange(&handle, m_overlapped);
    // Pending is the success case: the notice is delivered later through the event in
    // m_overlapped. Any other result means that no change will be signalled.
    if (result != ERROR_IO_PENDING) {
        TraceError(kTrace, u"notice of kind %d not armed: %lu", m_kind, result);
        return false;
    }
    return true;
}

// A notice covers one change only, so each signal has to arm the next one.
void CIPChangeWatcher::OnSignal() {
    if (m_face)
        m_face->OnChange();
    // A notice that cannot be armed again leaves this watcher silent.
    Arm();
}

// The order matters: the wait and the pending notice use the event and the OVERLAPPED, so both are
// ended before either is released.
void CIPChangeWatcher::Stop() {
    m_wait.Unregister();
    const IpHelperFunctions& functions = m_helper.Functions();
    if (m_overlapped && functions.cancelIPChangeNotify)
        functions.cancelIPChangeNotify(m_overlapped);
    delete m_overlapped;
    m_overlapped = nullptr;
    if (m_event)
        CloseHandle(m_event);
    m_event = nullptr;
    m_face = nullptr;
}

// --- CNetworkMonitor ------------------------------------------------------------

HRESULT CNetworkMonitor::Create(vxLib::CTimerManager& timers, CNetworkMonitor** out) {
    if (!out)
        return E_INVALIDARG;
    *out = new (std::nothrow) CNetworkMonitor(timers);
    if (!*out)
        return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
}

CNetworkMonitor::~CNetworkMonitor() {
    // The callbacks point at this object, so they are ended before its members go.
    Stop();
    m_helper.Unload();
}

HRESULT CNetworkMonitor::QueryInterface(REFIID, void** out) {
    // The monitor is held directly, never asked for an interface.
    return AnswerQuery(out, nullptr);
}

// S_OK alone does not mean that changes are watched: without the timer or the IP helper it is
// returned with m_started still false, so a later Start tries again. S_FALSE means already
// started, E_INVALIDARG a null sink and E_FAIL a watcher that did not start.
HRESULT CNetworkMonitor::Start(INetworkChangeSink* sink) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_started)
            return S_FALSE;
        if (sink) {
            if (!m_settleTimer.Register(m_timers, [this](HANDLE stop) { OnTimer(stop); })) {
                TraceError(kTrace, u"the settle timer could not be made: nothing is watched");
                return S_OK;
            }
            if (!m_helper.LoadFromSystem()) {
                TraceError(kTrace, u"no IP helper: nothing is watched");
                return S_OK;
            }
            // The sink is set only once both watchers run. A timer that fires in the meantime
            // waits in OnTimer for the lock held here.
            if (m_routeWatcher.Start(m_timers, CIPChangeWatcher::kRouteChange, this) &&
                m_addressWatcher.Start(m_timers, CIPChangeWatcher::kAddressChange, this)) {
                m_sink = sink;
                m_started = true;
                return S_OK;
            }
            TraceError(kTrace, u"a watcher did not start");
        } else {
            TraceError(kTrace, u"Start without a sink");
        }
    }
    // The lock's scope has ended by now. Its being recursive would not help here, because the
    // callback that Stop waits for runs on another thread.
    Stop();
    return sink ? E_FAIL : E_INVALIDARG;
}

HRESULT CNetworkMonitor::Stop() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Cleared first, so that a timer callback which gets the lock after this returns without
        // calling the sink.
        m_started = false;
    }
    // Outside the lock: a timer or wait callback that runs now takes it.
    m_settleTimer.Unregister();
    m_routeWatcher.Stop();
    m_addressWatcher.Stop();
    return S_OK;
}

// Both watchers report here, so a change that touches routes and addresses alike still gives one
// sink call.
void CNetworkMonitor::OnChange() {
    // Arming again restarts the wait: one sink call for a burst of changes.
    m_settleTimer.Arm(kNetworkSettleMs);
}

void CNetworkMonitor::OnTimer(HANDLE stopSignal) {
    if (stopSignal && WaitForSingleObject(stopSignal, 0) != WAIT_TIMEOUT)
        return;
    INetworkChangeSink* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_started || !m_sink)
            return;
        // The reference keeps the sink alive once the lock is released. The call is made without
        // the lock because the sink takes a lock of its own, and a thread holding that one may be
        // waiting in GetState for this one.
        sink = m_sink;
        sink->AddRef();
    }
    sink->OnNetworkChange();
    sink->Release();
}

HRESULT CNetworkMonitor::GetState(uint8_t& connected) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_helper.LoadFromSystem() || !m_helper.Functions().getIpForwardTable)
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    const auto getTable = m_helper.Functions().getIpForwardTable;
    // The size and the rows are read by separate calls, and the table can grow between them; each
    // attempt asks for the size afresh.
    for (int attempt = 0; attempt < kRouteTableAttempts; ++attempt) {
        ULONG size = 0;
        DWORD result = getTable(nullptr, &size, TRUE);
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            TraceError(kTrace, u"the route table's size: %lu", result);
            return result ? HRESULT_FROM_WIN32(result) : S_OK;
        }
        std::vector<char> buffer;
        try {
            // The minimum of one whole structure keeps the count readable and keeps the
            // subtraction below from wrapping under zero.
            buffer.resize(std::max<size_t>(size, sizeof(IpForwardTable)));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        auto* table = reinterpret_cast<IpForwardTable*>(buffer.data());
        result = getTable(table, &size, TRUE);
        if (result == ERROR_INSUFFICIENT_BUFFER)
            continue;  // the table grew meanwhile
        if (result != 0) {
            TraceError(kTrace, u"the route table: %lu", result);
            return HRESULT_FROM_WIN32(result);
        }
        // A buffer that the count overruns is not read past its end.
        const size_t fits = (buffer.size() - offsetof(IpForwardTable, rows)) / sizeof(IpForwardRow);
        const size_t count = std::min<size_t>(table->count, fits);
        size_t defaults = 0, indirect = 0, usableDefaults = 0;
        for (size_t i = 0; i < count; ++i) {
            const IpForwardRow& row = table->rows[i];
            TraceVerbose(kTrace, u"route %u: %s/%s via %s type %lu", uint32_t(i),
                         AddressText(row.destination), AddressText(row.mask),
                         AddressText(row.nextHop), row.type);
            const bool isDefault = row.destination == 0;
            const bool isIndirect = row.type == kIpRouteTypeIndirect;
            defaults += isDefault ? 1 : 0;
            indirect += isIndirect ? 1 : 0;
            if (isDefault && !isIndirect && !IsLinkLocalOrLoopbackHop(row.nextHop))
                ++usableDefaults;
        }
        connected = (defaults > 0 && indirect > 0) || usableDefaults > 0 ? 1 : 0;
        TraceInfo(kTrace, u"%u default, %u indirect, %u usable default routes: [%s]",
                  uint32_t(defaults), uint32_t(indirect), uint32_t(usableDefaults),
                  connected ? u"X" : u" ");
        return S_OK;
    }
    return S_OK;
}
