// Session ids, from the one helper the whole system asks. A process's session
// is VX_SESSION_ID when set (a session host sets it), else 0 for root (the
// service), else the session its user's session host registered last in the
// settings daemon's session table, else 1. The active console session is
// VX_ACTIVE_CONSOLE_SESSION when set, else the session registered last, else
// 1. VX_REMOTE_SESSION=1 makes the process's session a remote one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

enum WTS_INFO_CLASS {
    WTSSessionId = 4,
    WTSConnectState = 8,
    WTSClientProtocolType = 16,
};

enum WTS_CONNECTSTATE_CLASS {
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9,
};

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;
inline constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFFu;
inline constexpr USHORT WTS_PROTOCOL_TYPE_CONSOLE = 0;
inline constexpr USHORT WTS_PROTOCOL_TYPE_RDP = 2;

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
// ERROR_INVALID_PARAMETER for a process that does not exist.
VX_PLATFORM_API BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
VX_PLATFORM_API DWORD WTSGetActiveConsoleSessionId();
// The local server only. WTSConnectState gives an INT, WTSClientProtocolType
// a USHORT, WTSSessionId a DWORD; free the buffer with WTSFreeMemory.
VX_PLATFORM_API BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId,
                                                 WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                                 DWORD* bytesReturned);
VX_PLATFORM_API void WTSFreeMemory(void* memory);
}  // extern "C"

namespace vxplat {

// The session of a process of this machine; none when there is no such process.
VX_PLATFORM_API std::optional<DWORD> SessionIdOfProcess(DWORD processId);
VX_PLATFORM_API DWORD ActiveConsoleSessionId();
// The user whose session host registered that session last; none when nobody
// did or the daemon does not answer.
VX_PLATFORM_API std::optional<uid_t> UserOfSession(DWORD sessionId);
VX_PLATFORM_API bool IsRemoteSession();

// One live process, told apart from a later process that reuses its pid by
// its start time (clock ticks since boot); uid is its effective uid.
struct ProcessStamp {
    uint64_t startTime = 0;
    uid_t uid = 0;
};
// None when the process is gone, a zombie, or its entry cannot be read.
VX_PLATFORM_API std::optional<ProcessStamp> LiveProcessStamp(uint32_t processId);

}  // namespace vxplat
