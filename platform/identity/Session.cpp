/*
 * Works out which Windows session a process belongs to and reads process identity from /proc.
 * Session lookups go from an environment variable to the settings client and, when that gives no
 * answer, to session 1. SessionIdOfProcess is the common path behind ProcessIdToSessionId and the
 * WTS query, with SessionOfUser mapping a uid to its session. LiveProcessStamp stands apart: it
 * combines a start time and an effective uid into a mark that outlives pid reuse. No state is kept
 * here between calls, so each answer is worked out afresh.
 */
#include "platform/identity/Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/memory/Memory.h"
#include "platform/settings_client/SettingsClient.h"

namespace vxplat {
namespace {

// A malformed value counts as unset, so callers fall back to their next source: "12x" leaves text
// at end, and 4294967296 does not fit a DWORD.
std::optional<DWORD> NumberFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    // strtoull signals overflow through errno and does not clear it on success, so an old error
    // must be reset first.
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

// A /proc entry of a process, at most maxBytes (entries longer than that are
// not the kernel's usual ones and are refused).
std::optional<std::string> ReadProcessEntry(uint32_t processId, const char* entry,
                                            size_t maxBytes) {
    const std::string path = "/proc/" + std::to_string(processId) + "/" + entry;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The extra byte tells an entry of exactly maxBytes from a longer one: with 4096, reading 4097
    // bytes means it is too long.
    std::string text(maxBytes + 1, '\0');
    size_t filled = 0;
    bool failed = false;
    // A read may return less than asked for, so reading goes on until end of file (0), an error or
    // a full buffer.
    while (filled < text.size()) {
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        failed = got < 0;
        if (got <= 0)
            break;
        filled += size_t(got);
    }
    ::close(fd);
    if (failed || filled > maxBytes)
        return std::nullopt;
    text.resize(filled);
    return text;
}

// Digits only, with no sign or spaces. Nineteen digits are at most 9999999999999999999, which
// still fits 64 bits, so the loop needs no overflow test.
std::optional<uint64_t> DecimalOf(std::string_view text) {
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

// The start time from /proc/<pid>/stat; none for a zombie or a dead entry.
// The name (field 2) may hold spaces and parentheses, so fields are counted
// from the last ')'.
std::optional<uint64_t> LiveStartTime(uint32_t processId) {
    const std::optional<std::string> stat = ReadProcessEntry(processId, "stat", 4096);
    if (!stat)
        return std::nullopt;
    const size_t close = stat->rfind(')');
    // The state letter stands two places after the parenthesis, past a space, and must lie inside
    // the text.
    if (close == std::string::npos || close + 2 >= stat->size())
        return std::nullopt;
    const char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x')
        return std::nullopt;
    size_t at = close + 2;
    // Starts at field 3, the state, and steps over 19 spaces to reach field 22, the start time.
    // Changing either bound would read another field.
    for (int field = 3; field < 22; ++field) {
        at = stat->find(' ', at);
        if (at == std::string::npos)
            return std::nullopt;
        ++at;
    }
    const size_t end = stat->find(' ', at);
    return DecimalOf(std::string_view(*stat).substr(at, end == std::string::npos ? end : end - at));
}

// The effective uid: the second number of the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> EffectiveUid(uint32_t processId) {
    const std::optional<std::string> status = ReadProcessEntry(processId, "status", 64 * 1024);
    if (!status)
        return std::nullopt;
    // The leading newline ties the match to the start of a line; the 5 skipped below covers it and
    // "Uid:".
    const size_t line = status->find("\nUid:");
    if (line == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(*status).substr(line + 5);
    rest = rest.substr(0, rest.find('\n'));
    std::optional<uint64_t> numbers[2];
    // The first number is the real uid and the second the effective one. "Uid: 1000 0 0 0" passes
    // over 1000 and returns 0. The first must still parse, or the result is none.
    for (auto& number : numbers) {
        const size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(" \t");
        number = DecimalOf(rest.substr(0, end));
        if (!number || *number > 0xFFFFFFFFu)
            return std::nullopt;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return uid_t(*numbers[1]);
}

// Root's processes are the service's, session 0; a user's take the session
// that user's session host registered last, else 1.
DWORD SessionOfUser(uid_t uid) {
    if (uid == 0)
        return 0;
    DWORD session = 0;
    // Any failure, whether the user has no session or the client cannot answer, gives session 1.
    if (vxsettings::DefaultSettingsClient()->SessionOfUser(uid, &session) != ERROR_SUCCESS)
        return 1;
    return session;
}

}  // namespace

// VX_SESSION_ID comes from this process's own environment, so it is applied to its own id only;
// for another process the owner of its /proc entry decides. Process id 0 gives none.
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

// The reverse of SessionOfUser, but a failure gives none here rather than a default, so callers
// can tell that no user is known.
std::optional<uid_t> UserOfSession(DWORD sessionId) {
    uint32_t uid = 0;
    if (vxsettings::DefaultSettingsClient()->UserOfSession(sessionId, &uid) != ERROR_SUCCESS)
        return std::nullopt;
    return uid;
}

bool IsRemoteSession() {
    // Any non-zero number means remote; an unset or malformed value means local.
    return NumberFromEnvironment("VX_REMOTE_SESSION").value_or(0) != 0;
}

std::optional<ProcessStamp> LiveProcessStamp(uint32_t processId) {
    if (processId == 0 || processId > 0x3FFFFFFFu)
        return std::nullopt;
    // The start time is read before and after the uid, and this order must stay: the second read
    // is what ties the uid to the process first seen.
    const std::optional<uint64_t> before = LiveStartTime(processId);
    if (!before)
        return std::nullopt;
    const std::optional<uid_t> uid = EffectiveUid(processId);
    // The same start time after the uid was read: the pid was not reused in
    // between, so the uid is this process's.
    if (!uid || LiveStartTime(processId) != before)
        return std::nullopt;
    return ProcessStamp{*before, *uid};
}

}  // namespace vxplat

using namespace vxplat;

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    std::optional<DWORD> session = SessionIdOfProcess(processId);
    // An unknown process and a null output pointer give the same error, and nothing is written in
    // either case.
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
    // Must come before the remote test below, which compares against the real id, not the marker
    // for the current session.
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
            // With own session 3 remote and console session 1, both 3 and 1 are active, and
            // session 5 is disconnected. For a remote session the console lookup is skipped.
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
    // Every class gets a zeroed DWORD, even the two-byte one, whose upper bytes stay zero;
    // bytesReturned still reports the class's own size.
    void* memory = LocalAlloc(LPTR, sizeof(DWORD));
    if (!memory)
        return FALSE;
    // The protocol is stored as a USHORT so that its two bytes stand at the start of the buffer in
    // any byte order.
    if (size == sizeof(USHORT)) {
        *static_cast<USHORT*>(memory) = USHORT(value);
    } else {
        *static_cast<DWORD*>(memory) = value;
    }
    *buffer = static_cast<LPWSTR>(memory);
    *bytesReturned = size;
    return TRUE;
}

// Pairs with the LocalAlloc in WTSQuerySessionInformationW, whose buffer belongs to the caller.
void WTSFreeMemory(void* memory) {
    LocalFree(memory);
}
