/*
 * Answers service manager calls from small text records on disk, one per service, that the host
 * processes write about themselves. A host reports through UpdateOwnRecord, which stamps its pid
 * and start time and raises the record's generation. A controller opens a manager handle, then a
 * service handle, and FillStatus works the status out afresh from the record for each query. A
 * stop puts a copy of the record beside it, with the suffix .stop, and then sends SIGTERM; the
 * service reads as stop pending until the host writes a new generation. Processes share nothing
 * but the folder.
 */
#include "platform/service/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/error/LastError.h"
#include "platform/identity/Session.h"
#include "platform/text/Utf.h"

// What an SC_HANDLE points to: a heap object that the caller owns until CloseServiceHandle deletes
// it. A manager handle leaves recordName empty; a service handle holds the name already checked
// and lowercased, so later calls build paths from it directly.
struct VxServiceHandleTag {
    enum class Kind { Manager, Service } kind;
    // The rights asked for at open, kept as given. ControlService and QueryServiceStatus test
    // their bit here, so a handle opened with SERVICE_QUERY_STATUS alone can't send a stop.
    DWORD access = 0;
    std::string recordName;
};

namespace {

// FormatRecord writes three numbers of at most 20 digits and three of at most 10, so a record
// stays far below this. A longer file is refused, not cut short.
constexpr size_t kMaxRecordBytes = 1024;

// The defaults describe a service that is installed but has no host: pid 0 never counts as alive,
// so such a record reads as stopped.
struct Record {
    uint64_t pid = 0;
    // Tells the host apart from a later process that was given the same pid.
    uint64_t startTime = 0;
    DWORD state = SERVICE_STOPPED;
    DWORD waitHintMs = 0;
    // Kept apart from waitHintMs because it is reported only while a stop is unanswered; ordinary
    // state reports leave it as it was.
    DWORD stopWaitHintMs = 0;
    // Goes up by one with each report by a host. A stop marker holding the same number means that
    // the host has not reported since the stop.
    uint64_t generation = 0;
};

// Service names compare without regard to case; names are plain ASCII words.
std::optional<std::string> RecordName(std::u16string_view serviceName) {
    if (serviceName.empty() || serviceName.size() > 256) {
        return std::nullopt;
    }
    std::string name;
    for (char16_t c : serviceName) {
        // The name becomes a file name, so a path separator or a leading dot is refused: "..",
        // ".x" and "a/b" fail, while "a.b" passes.
        if (c > 0x7e || c < 0x20 || c == u'/' || c == u'\\' || (name.empty() && c == u'.')) {
            return std::nullopt;
        }
        // Adding 32 turns an ASCII capital into its small letter (65 to 97 for A), so "VxHost" and
        // "vxhost" share one record.
        name.push_back(char(c >= u'A' && c <= u'Z' ? c + 32 : c));
    }
    return name;
}

std::string RecordPath(const std::string& name) {
    return vxplat::ServiceRecordFolder() + "/" + name;
}

// Takes the file in a single read. A file that can't be opened, can't be read or is too long gives
// nullopt alike, so callers can't tell these cases apart.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // One byte more than the limit is asked for, so that a file that is too long shows itself:
    // 1025 bytes read is over the limit, whereas a buffer of 1024 would make it look complete.
    std::string text(kMaxRecordBytes + 1, '\0');
    ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (got < 0 || size_t(got) > kMaxRecordBytes) {
        return std::nullopt;
    }
    text.resize(size_t(got));
    return text;
}

// Writes a temporary file and renames it over the target, so that a reader finds the old text or
// the new one but not a part. On failure the last error is set.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
    // mkstemp replaces the six X characters. The file is made beside the target because rename
    // doesn't work across file systems.
    std::string partial = path + ".XXXXXX";
    int fd = ::mkstemp(partial.data());
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // A short write counts as a failure. The mode is widened before the rename because mkstemp
    // leaves the file open to its owner alone, and processes of other users have to read it.
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    if (!written || ::rename(partial.c_str(), path.c_str()) != 0) {
        SetLastErrorFromErrno();
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

// Accepts the text only when all of it is one decimal number that fits 64 bits: "12" passes, while
// "", "12x", "-1" and " 12" fail.
bool ParseNumber(std::string_view text, uint64_t* out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

// "key=value" lines; unknown keys are ignored, bad values refuse the record.
std::optional<Record> ParseRecord(const std::string& text) {
    // Keys that are absent keep these defaults, so an empty text gives a stopped record with pid
    // 0. Of a repeated key the last line wins.
    Record record;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string_view line(text.data() + at,
                              (end == std::string::npos ? text.size() : end) - at);
        // The last line may lack its newline; it then runs to the end of the text, and the loop
        // stops after it.
        at = end == std::string::npos ? text.size() : end + 1;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, equals);
        uint64_t value = 0;
        // The number is parsed before the key is looked at, so an unknown key needs a decimal
        // value too: "note=x" refuses the record, whereas a line without an equals sign is passed
        // over.
        if (!ParseNumber(line.substr(equals + 1), &value)) {
            return std::nullopt;
        }
        if (key == "pid") {
            record.pid = value;
        } else if (key == "start") {
            record.startTime = value;
        } else if (key == "state") {
            if (value < SERVICE_STOPPED || value > 7) {
                return std::nullopt;
            }
            record.state = DWORD(value);
        } else if (key == "waithint") {
            // A hint over 32 bits becomes the largest DWORD; a plain cast would turn 4294967296
            // into 0.
            record.waitHintMs = DWORD(value > UINT32_MAX ? UINT32_MAX : value);
        } else if (key == "stophint") {
            record.stopWaitHintMs = DWORD(value > UINT32_MAX ? UINT32_MAX : value);
        } else if (key == "generation") {
            record.generation = value;
        }
    }
    return record;
}

// Writes the keys that ParseRecord knows, and a record whose state lies within 1 to 7 parses back
// unchanged. A key added here has to be added there as well.
std::string FormatRecord(const Record& r) {
    return "pid=" + std::to_string(r.pid) + "\nstart=" + std::to_string(r.startTime) +
           "\nstate=" + std::to_string(r.state) + "\nwaithint=" + std::to_string(r.waitHintMs) +
           "\nstophint=" + std::to_string(r.stopWaitHintMs) +
           "\ngeneration=" + std::to_string(r.generation) + "\n";
}

// A process's start time (clock ticks since boot), or nullopt when it is gone
// or a zombie: a pid of a process that has exited counts as stopped.
std::optional<uint64_t> LiveProcessStart(uint64_t pid) {
    // Pid 0 stands for no host. The upper bound keeps the cast below from cutting the number, and
    // keeps it positive as a pid_t, since kill takes a negative one for a process group.
    if (pid == 0 || pid > 0x3fffffff) {
        return std::nullopt;
    }
    const std::optional<vxplat::ProcessStamp> stamp = vxplat::LiveProcessStamp(uint32_t(pid));
    return stamp ? std::optional<uint64_t>(stamp->startTime) : std::nullopt;
}

// When pid 812 has exited and the number now belongs to another program, the start times differ
// and the service reads as stopped.
bool HostAlive(const Record& r) {
    std::optional<uint64_t> start = LiveProcessStart(r.pid);
    return start && *start == r.startTime;
}

std::optional<Record> LoadRecord(const std::string& name) {
    std::optional<std::string> text = ReadSmallFile(RecordPath(name));
    return text ? ParseRecord(*text) : std::nullopt;
}

// The stop marker: the generation of the record when the stop was sent, so
// that the status reads "stop pending" until the host reports again.
std::optional<uint64_t> StopMarker(const std::string& name, const Record& r) {
    std::optional<std::string> text = ReadSmallFile(RecordPath(name) + ".stop");
    if (!text) {
        return std::nullopt;
    }
    std::optional<Record> marker = ParseRecord(*text);
    // A marker left from an earlier run of the host names another pid or start time and is passed
    // over.
    if (!marker || marker->pid != r.pid || marker->startTime != r.startTime) {
        return std::nullopt;
    }
    return marker->generation;
}

// The cases are tried in order of strength: without a live host the answer is stopped whatever the
// record says, then an unanswered stop shows, then the host's own state. With record and marker
// both at generation 5 a stop is pending; the host's next report makes 6, and its own state shows
// again.
void FillStatus(const std::string& name, const std::optional<Record>& record,
                SERVICE_STATUS* status) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = SERVICE_STOPPED;
    if (!record || !HostAlive(*record)) {
        return;
    }
    status->dwControlsAccepted = SERVICE_ACCEPT_STOP;
    std::optional<uint64_t> stopAt = StopMarker(name, *record);
    if (stopAt && *stopAt == record->generation) {
        status->dwCurrentState = SERVICE_STOP_PENDING;
        status->dwWaitHint = record->stopWaitHintMs;
        return;
    }
    status->dwCurrentState = record->state;
    status->dwWaitHint = record->waitHintMs;
}

bool IsServiceHandle(SC_HANDLE handle) {
    return handle && handle->kind == VxServiceHandleTag::Kind::Service;
}

// Reads the record, changes it and replaces it in separate steps without a lock, so reports on one
// service must not overlap. A nullopt stopWaitHintMs keeps the recorded hint.
bool UpdateOwnRecord(std::u16string_view serviceName, DWORD state, DWORD waitHintMs,
                     std::optional<DWORD> stopWaitHintMs) {
    std::optional<std::string> name = RecordName(serviceName);
    if (!name) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    ::mkdir(vxplat::ServiceRecordFolder().c_str(), 0755);
    // A record that can't be loaded starts from the defaults, so a host may register without an
    // install before it. An existing one hands on its generation and stop hint.
    Record record = LoadRecord(*name).value_or(Record{});
    // Found by the same function that HostAlive uses, so that the two start times compare equal
    // later.
    std::optional<uint64_t> start = LiveProcessStart(uint64_t(::getpid()));
    if (!start) {
        SetLastError(ERROR_INTERNAL_ERROR);
        return false;
    }
    record.pid = uint64_t(::getpid());
    record.startTime = *start;
    record.state = state;
    record.waitHintMs = waitHintMs;
    if (stopWaitHintMs) {
        record.stopWaitHintMs = *stopWaitHintMs;
    }
    ++record.generation;
    return WriteFileAtomically(RecordPath(*name), FormatRecord(record));
}

}  // namespace

namespace vxplat {

// A variable that is set but empty counts as unset. The environment is read at each call, and a
// host and its controller meet only when both arrive at the same folder.
std::string ServiceRecordFolder() {
    if (const char* folder = std::getenv("VX_SERVICE_DIR"); folder && *folder) {
        return folder;
    }
    if (const char* root = std::getenv("VX_ROOT"); root && *root) {
        return std::string(root) + "/run/services";
    }
    return "/run/vx/services";
}

// Overwrites an existing record with the defaults, so a host that is running reads as stopped
// until its next report.
bool InstallServiceRecord(std::u16string_view serviceName) {
    std::optional<std::string> name = RecordName(serviceName);
    if (!name) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    ::mkdir(ServiceRecordFolder().c_str(), 0755);
    return WriteFileAtomically(RecordPath(*name), FormatRecord(Record{}));
}

bool RegisterServiceHost(std::u16string_view serviceName, DWORD stopWaitHintMs) {
    // The marker of an earlier run goes before the new record is written. A bad name is passed
    // over here because UpdateOwnRecord reports it.
    if (std::optional<std::string> name = RecordName(serviceName)) {
        ::unlink((RecordPath(*name) + ".stop").c_str());
    }
    return UpdateOwnRecord(serviceName, SERVICE_RUNNING, 0, stopWaitHintMs);
}

// Each report raises the generation, so even one that repeats the old state answers a pending
// stop.
bool SetServiceHostState(std::u16string_view serviceName, DWORD state, DWORD waitHintMs) {
    return UpdateOwnRecord(serviceName, state, waitHintMs, std::nullopt);
}

// A bad name or an absent file is passed over silently. A service handle that is still open reads
// stopped from then on.
void RemoveServiceRecord(std::u16string_view serviceName) {
    if (std::optional<std::string> name = RecordName(serviceName)) {
        ::unlink(RecordPath(*name).c_str());
        ::unlink((RecordPath(*name) + ".stop").c_str());
    }
}

}  // namespace vxplat

extern "C" {

// Touches no file. An empty machine name counts as the local machine, and the database name has to
// match with its case.
SC_HANDLE OpenSCManagerW(const WCHAR* machineName, const WCHAR* databaseName, DWORD desiredAccess) {
    if ((machineName && *machineName) ||
        (databaseName && std::u16string_view(databaseName) != u"ServicesActive")) {
        SetLastError(machineName && *machineName ? ERROR_BAD_NETPATH : ERROR_INVALID_NAME);
        return nullptr;
    }
    auto* handle =
        new (std::nothrow) VxServiceHandleTag{VxServiceHandleTag::Kind::Manager, desiredAccess, {}};
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

// The manager handle is checked for its kind but not tied to the new handle, so either may be
// closed first.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* serviceName, DWORD desiredAccess) {
    if (!manager || manager->kind != VxServiceHandleTag::Kind::Manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::optional<std::string> name = serviceName ? RecordName(serviceName) : std::nullopt;
    if (!name) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!LoadRecord(*name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto* handle = new (std::nothrow)
        VxServiceHandleTag{VxServiceHandleTag::Kind::Service, desiredAccess, *name};
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (!IsServiceHandle(service) || !status) {
        SetLastError(!status ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (control != SERVICE_CONTROL_STOP) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    if (!(service->access & SERVICE_STOP)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::optional<Record> record = LoadRecord(service->recordName);
    FillStatus(service->recordName, record, status);
    // Stopped covers a record that is gone, a host that has ended and a host that reported it, so
    // beyond this check record holds a value and its pid was alive a moment ago.
    if (status->dwCurrentState == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    Record marker = *record;
    // Written before the signal, so that a query shows stop pending as soon as the host can see
    // SIGTERM. It carries the generation read above, so a report made in the meantime already
    // outdates it.
    if (!WriteFileAtomically(RecordPath(service->recordName) + ".stop", FormatRecord(marker))) {
        return FALSE;
    }
    if (::kill(pid_t(record->pid), SIGTERM) != 0) {
        // ESRCH means that the host ended after the check. The error is worked out first because
        // unlink may change errno; the marker is withdrawn because no stop was sent.
        DWORD error = errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : Win32FromErrno(errno);
        ::unlink((RecordPath(service->recordName) + ".stop").c_str());
        SetLastError(error);
        return FALSE;
    }
    // Loaded again because the host may have reported or exited by now, so the caller can get TRUE
    // together with a stopped status.
    FillStatus(service->recordName, LoadRecord(service->recordName), status);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!IsServiceHandle(service) || !status) {
        SetLastError(!status ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(service->access & SERVICE_QUERY_STATUS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A host that has ended, or a record removed since the open, is a successful answer of
    // stopped.
    FillStatus(service->recordName, LoadRecord(service->recordName), status);
    return TRUE;
}

// Anything but null is deleted as it stands, so a handle must be closed once and not used
// afterwards.
BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete handle;
    return TRUE;
}

}  // extern "C"
