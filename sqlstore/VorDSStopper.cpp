/*
 * Stops the Windows service VorDS and blocks the caller until it has stopped, the stop fails or
 * the time runs out. StopService leaves the work to StopAndWait, which opens the service manager,
 * then the service, sends one stop control and polls the status between sleeps of a second.
 * Failures along that path are traced where they occur and come back as HRESULTs; no state is kept
 * between calls.
 */
#include "sqlstore/VorDSStopper.h"

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/service/ServiceControl.h"
#include "platform/trace/Trace.h"

namespace {

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("Stowcli");
    return source;
}

constexpr WCHAR kServiceName[] = u"VorDS";
constexpr DWORD kPollMs = 1000;
constexpr DWORD kMinimumWaitMs = 10000;
constexpr HRESULT kTimeout = HRESULT(0x8007041Du);          // ERROR_SERVICE_REQUEST_TIMEOUT
constexpr HRESULT kServiceNotFound = HRESULT(0x800704DBu);  // ERROR_SERVICE_NOT_FOUND

HRESULT LastErrorResult() {
    return HRESULT_FROM_WIN32(GetLastError());
}

// Closes the handles on every path.
struct ServiceHandles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~ServiceHandles() {
        // The service handle goes first, then the manager it was opened through; one that was
        // never opened is still null and is skipped.
        if (service) {
            CloseServiceHandle(service);
        }
        if (manager) {
            CloseServiceHandle(manager);
        }
    }
};

HRESULT StopAndWait() {
    ServiceHandles handles;
    handles.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!handles.manager) {
        // Read before tracing, since a call in between could replace the thread's last error.
        HRESULT hr = LastErrorResult();
        TraceError(Source(), "StopService: the service manager does not open: 0x%08X",
                   uint32_t(hr));
        return hr;
    }
    handles.service =
        OpenServiceW(handles.manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!handles.service) {
        HRESULT hr = LastErrorResult();
        TraceError(Source(), "StopService: %s does not open: 0x%08X", kServiceName, uint32_t(hr));
        return hr;
    }
    SERVICE_STATUS status{};
    if (!ControlService(handles.service, SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = GetLastError();
        // A service that is already stopped is the wanted end, so this error counts as success.
        if (error == ERROR_SERVICE_NOT_ACTIVE) {
            TraceInfo(Source(), "StopService: %s is not running", kServiceName);
            return S_OK;
        }
        TraceError(Source(), "StopService: the stop control failed: %u", error);
        return HRESULT_FROM_WIN32(error);
    }
    TraceInfo(Source(), "StopService: stop sent to %s, state %u", kServiceName,
              status.dwCurrentState);
    if (status.dwCurrentState == SERVICE_STOPPED) {
        return S_OK;
    }
    // Only a pending stop is worth waiting for; any other state, such as still running, ends the
    // call.
    if (status.dwCurrentState != SERVICE_STOP_PENDING) {
        TraceError(Source(), "StopService: unexpected state %u", status.dwCurrentState);
        return E_FAIL;
    }
    // The wait hint is read once, from the status returned with the control.
    const DWORD allowedMs = status.dwWaitHint > kMinimumWaitMs ? status.dwWaitHint : kMinimumWaitMs;
    // Counted in 64 bits: a wait hint near the 32-bit limit must still end.
    uint64_t elapsedMs = 0;
    // Only the sleeps are counted, not the time the queries take. A hint of 25500 gives 26 polls,
    // as 25000 is still below the limit; a hint of 3000 is raised to 10000 and gives 10.
    while (elapsedMs < allowedMs) {
        Sleep(kPollMs);
        elapsedMs += kPollMs;
        if (!QueryServiceStatus(handles.service, &status)) {
            HRESULT hr = LastErrorResult();
            TraceError(Source(), "StopService: the status query failed: 0x%08X", uint32_t(hr));
            return hr;
        }
        TraceVerbose(Source(), "StopService: %I64u ms, state %u", elapsedMs, status.dwCurrentState);
        if (status.dwCurrentState == SERVICE_STOPPED) {
            return S_OK;
        }
        if (status.dwCurrentState != SERVICE_STOP_PENDING) {
            TraceError(Source(), "StopService: unexpected state %u", status.dwCurrentState);
            return E_FAIL;
        }
    }
    TraceError(Source(), "StopService: %s did not stop in %u ms", kServiceName, allowedMs);
    return kTimeout;
}

}  // namespace

// Answers true without asking the service manager, so it does not tell whether StopService will
// succeed.
HRESULT CVorDSStopper::CanStop(bool* canStop) {
    if (!canStop) {
        return E_INVALIDARG;
    }
    *canStop = true;
    return S_OK;
}

HRESULT CVorDSStopper::StopService() {
    HRESULT hr = StopAndWait();
    return hr == kServiceNotFound ? S_OK : hr;
}
