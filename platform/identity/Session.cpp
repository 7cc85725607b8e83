#include "platform/identity/Session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/memory/Memory.h"
#include "platform/settings_client/SettingsClient.h"

namespace vxplat {
namespace {

std::optional<DWORD> NumberFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || *end || value > 0xFFFFFFFFull)
        return std::nullopt;
    return DWORD(value);
}

// The owner of a process, from its /proc entry.
std::optional<uid_t> OwnerOfProcess(DWORD processId) {
    struct stat info {};
    const std::string path = "/proc/" + std::to_string(processId);
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

// Root's processes are the service's, session 0; a user's take the session
// that user's session host registered last, else 1.
DWORD SessionOfUser(uid_t uid) {
    if (uid == 0)
        return 0;
    DWORD session = 0;
    if (vxsettings::DefaultSettingsClient()->SessionOfUser(uid, &session) != ERROR_SUCCESS)
        return 1;
    return session;
}

}  // namespace

std::optional<DWORD> SessionIdOfProcess(DWORD processId) {
    if (processId == GetCurrentProcessId()) {
        if (std::optional<DWORD> configured = NumberFromEnvironment("VX_SESSION_ID"))
            return configured;
        return SessionOfUser(geteuid());
    }
    std::optional<uid_t> owner = processId == 0 ? std::nullopt : OwnerOfProcess(processId);
    if (!owner)
        return std::nullopt;
    return SessionOfUser(*owner);
}

DWORD ActiveConsoleSessionId() {
    if (std::optional<DWORD> configured = NumberFromEnvironment("VX_ACTIVE_CONSOLE_SESSION"))
        return *configured;
    DWORD session = 0;
    if (vxsettings::DefaultSettingsClient()->ActiveSession(&session) != ERROR_SUCCESS)
        return 1;
    return session;
}

std::optional<uid_t> UserOfSession(DWORD sessionId) {
    uint32_t uid = 0;
    if (vxsettings::DefaultSettingsClient()->UserOfSession(sessionId, &uid) != ERROR_SUCCESS)
        return std::nullopt;
    return uid;
}

bool IsRemoteSession() {
    return NumberFromEnvironment("VX_REMOTE_SESSION").value_or(0) != 0;
}

}  // namespace vxplat

using namespace vxplat;

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    std::optional<DWORD> session = SessionIdOfProcess(processId);
    if (!session || !sessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sessionId = *session;
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() {
    return ActiveConsoleSessionId();
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                 LPWSTR* buffer, DWORD* bytesReturned) {
    if (server != WTS_CURRENT_SERVER_HANDLE || !buffer || !bytesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD own = SessionIdOfProcess(GetCurrentProcessId()).value_or(1);
    if (sessionId == WTS_CURRENT_SESSION)
        sessionId = own;
    // Only the process's own session can be remote; the console session is
    // the active one, and every other session is disconnected.
    const bool remote = sessionId == own && IsRemoteSession();
    DWORD value = 0;
    DWORD size = 0;
    switch (infoClass) {
        case WTSSessionId:
            value = sessionId;
            size = sizeof(DWORD);
            break;
        case WTSConnectState:
            value = DWORD(remote || sessionId == ActiveConsoleSessionId() ? WTSActive
                                                                          : WTSDisconnected);
            size = sizeof(INT);
            break;
        case WTSClientProtocolType:
            value = remote ? WTS_PROTOCOL_TYPE_RDP : WTS_PROTOCOL_TYPE_CONSOLE;
            size = sizeof(USHORT);
            break;
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
    }
    void* memory = LocalAlloc(LPTR, sizeof(DWORD));
    if (!memory)
        return FALSE;
    if (size == sizeof(USHORT)) {
        *static_cast<USHORT*>(memory) = USHORT(value);
    } else {
        *static_cast<DWORD*>(memory) = value;
    }
    *buffer = static_cast<LPWSTR>(memory);
    *bytesReturned = size;
    return TRUE;
}

void WTSFreeMemory(void* memory) {
    LocalFree(memory);
}
