// Service control over the runtime's host processes: the service manager
// calls the system makes (open the manager and a service, send the stop
// control, query the status) answered from the service records that the host
// processes keep. A host process records the service it runs (its pid and
// process start time, its state and wait hints); a stop control is a SIGTERM
// to that process, and the service counts as stopped once the process is gone.
//
// Records live in one folder: $VX_SERVICE_DIR, else <VX_ROOT>/run/services,
// else /run/vx/services. Everything read from a record is bounded and checked.
#pragma once

#include <string>
#include <string_view>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

struct VxServiceHandleTag;
using SC_HANDLE = VxServiceHandleTag*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_STOP = 0x0020;

inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_SERVICE_NOT_FOUND = 1243;

extern "C" {
// Null machine (the local one) only; a null database means the active one.
VX_PLATFORM_API SC_HANDLE OpenSCManagerW(const WCHAR* machineName, const WCHAR* databaseName,
                                         DWORD desiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST when no record names the service.
VX_PLATFORM_API SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* serviceName,
                                       DWORD desiredAccess);
// SERVICE_CONTROL_STOP only: ERROR_SERVICE_NOT_ACTIVE when the service is
// not running; otherwise the status right after the control.
VX_PLATFORM_API BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
VX_PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
VX_PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE handle);
}

namespace vxplat {

VX_PLATFORM_API std::string ServiceRecordFolder();

// The host side. Installs the service (a record without a running host).
VX_PLATFORM_API bool InstallServiceRecord(std::u16string_view serviceName);
// The calling process runs the service now: state running, and the wait hint
// that a stop control reports until the host answers it.
VX_PLATFORM_API bool RegisterServiceHost(std::u16string_view serviceName, DWORD stopWaitHintMs);
// The host's own report of its state (stop pending with a wait hint, running, stopped).
VX_PLATFORM_API bool SetServiceHostState(std::u16string_view serviceName, DWORD state,
                                         DWORD waitHintMs);
VX_PLATFORM_API void RemoveServiceRecord(std::u16string_view serviceName);

}  // namespace vxplat
