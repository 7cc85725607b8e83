/*
 * Works in two separate halves: the static source functions edit a registry key below
 * HKEY_LOCAL_MACHINE, while the instance methods talk to the settings daemon through client
 * objects. Report needs an earlier Open, which sets m_source; GetInfo, Read and Subscribe obtain
 * their client on demand and work without it. Errors pass through Failed or Result, which turn a
 * Win32 code into a false return and the thread's last error. No lock guards the members, so calls
 * on one object from several threads need outside ordering.
 */
#include "vxlib/Runtime/vxEventLog.h"

#include <new>

#include "platform/error/LastError.h"
#include "platform/registry/Registry.h"

namespace vxLib {

namespace {

// Ends with a backslash because the source name is appended directly. An empty name would address
// the parent key of all sources, so the functions below refuse it before building the path.
constexpr const WCHAR* kSourcesKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

bool Failed(DWORD error) {
    SetLastError(error);
    return false;
}

// Success leaves the last error as it was, so GetLastError means something only after a false
// return.
bool Result(DWORD error) {
    return error == ERROR_SUCCESS ? true : Failed(error);
}

}  // namespace

CEventLog::CEventLog() = default;
CEventLog::~CEventLog() = default;

bool CEventLog::RegisterSource(const WCHAR* source, const WCHAR* messageFile, DWORD types) {
    if (!source || !*source || !messageFile ||
        std::char_traits<WCHAR>::length(source) > vxsettings::kMaxEventSourceUnits) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    try {
        std::u16string keyPath = std::u16string(kSourcesKey) + source;
        HKEY key = nullptr;
        // Opens the key when it already exists, so registering a source again overwrites its
        // values instead of failing.
        LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0,
                                         KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) {
            return Failed(DWORD(status));
        }
        std::u16string file(messageFile);
        // The size is in bytes and includes the terminator: a path of 10 units is stored as (10 +
        // 1) * 2 = 22 bytes. The expandable type lets the path contain environment variables.
        status = RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ,
                                reinterpret_cast<const BYTE*>(file.c_str()),
                                DWORD((file.size() + 1) * sizeof(WCHAR)));
        // The second value is written only after the first, so status keeps the first error. A
        // failure here leaves the key itself in place.
        if (status == ERROR_SUCCESS) {
            status = RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&types), sizeof(types));
        }
        // Closed on success and failure alike, and before Result sets the last error, so closing
        // cannot overwrite the code the caller reads.
        RegCloseKey(key);
        return Result(DWORD(status));
    } catch (const std::bad_alloc&) {
        return Failed(ERROR_OUTOFMEMORY);
    }
}

bool CEventLog::UnregisterSource(const WCHAR* source) {
    if (!source || !*source ||
        std::char_traits<WCHAR>::length(source) > vxsettings::kMaxEventSourceUnits) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    try {
        const std::u16string keyPath = std::u16string(kSourcesKey) + source;
        return Result(DWORD(RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str())));
    } catch (const std::bad_alloc&) {
        return Failed(ERROR_OUTOFMEMORY);
    }
}

bool CEventLog::IsSourceRegistered(const WCHAR* source) {
    if (!source || !*source ||
        std::char_traits<WCHAR>::length(source) > vxsettings::kMaxEventSourceUnits) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    try {
        const std::u16string keyPath = std::u16string(kSourcesKey) + source;
        HKEY key = nullptr;
        // Opening the key is the whole test. False can also mean that the key could not be read,
        // so a caller that must know the source is absent has to look at the error code.
        const LSTATUS status =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
        return Result(DWORD(status));
    } catch (const std::bad_alloc&) {
        return Failed(ERROR_OUTOFMEMORY);
    }
}

// Chooses the client on first use and keeps it until Close; a socket path that changes in between
// is not noticed by this object.
bool CEventLog::EnsureClient() {
    if (m_client) {
        return true;
    }
    try {
        const std::string socketPath = vxsettings::SettingsDaemonSocketPath();
        std::shared_ptr<vxsettings::CSettingsClient> shared = vxsettings::DefaultSettingsClient();
        // The process's client is shared only if it talks to the socket path in force now;
        // otherwise this object makes its own for that path.
        m_client = shared && shared->SocketPath() == socketPath
                       ? std::move(shared)
                       : std::make_shared<vxsettings::CSettingsClient>(socketPath);
    } catch (const std::bad_alloc&) {
        return Failed(ERROR_OUTOFMEMORY);
    }
    return true;
}

bool CEventLog::Open(const WCHAR* source) {
    if (!source || !*source ||
        std::char_traits<WCHAR>::length(source) > vxsettings::kMaxEventSourceUnits) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    if (!EnsureClient()) {
        return false;
    }
    try {
        m_source = source;
    } catch (const std::bad_alloc&) {
        return Failed(ERROR_OUTOFMEMORY);
    }
    return Result(m_client->Connect());
}

bool CEventLog::Report(WORD type, DWORD eventId, const std::vector<std::u16string>& strings,
                       DWORD* number) {
    // A non-empty m_source also proves that m_client is set: Open gets the client before storing
    // the name, and Close drops both. The call below relies on this.
    if (m_source.empty()) {
        return Failed(ERROR_INVALID_HANDLE);  // not opened
    }
    if (strings.size() > vxsettings::kMaxEventStrings) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    // A string over the limit, counted in UTF-16 units, refuses the whole record; nothing is cut
    // short or sent.
    for (const std::u16string& text : strings) {
        if (text.size() > vxsettings::kMaxEventStringUnits) {
            return Failed(ERROR_INVALID_PARAMETER);
        }
    }
    try {
        vxsettings::EventRecord record;
        record.type = type;
        record.eventId = eventId;
        record.source = m_source;
        record.strings = strings;
        uint32_t written = 0;
        // Without a number to hand back, the record is posted (the daemon
        // stores it in order; a read of the log from here waits for it).
        if (!Result(m_client->ReportEvent(record, number ? &written : nullptr))) {
            return false;
        }
        // Reached only on success, so after a failure the caller's number keeps its old value.
        if (number) {
            *number = written;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return Failed(ERROR_OUTOFMEMORY);
    }
}

bool CEventLog::GetInfo(uint32_t* oldestNumber, uint32_t* count) {
    if (!oldestNumber || !count) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    return EnsureClient() && Result(m_client->EventLogInfo(oldestNumber, count));
}

bool CEventLog::Read(uint32_t fromNumber, uint32_t maxCount,
                     std::vector<vxsettings::EventRecord>* records) {
    if (!records) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    return EnsureClient() && Result(m_client->ReadEvents(fromNumber, maxCount, records));
}

bool CEventLog::Subscribe(std::function<void()> callback, DWORD* cookie) {
    if (!callback || !cookie) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    // The first subscription creates the client and later ones share it. It stays until Close,
    // even when every cookie has been unsubscribed.
    if (!m_subscriber) {
        try {
            m_subscriber = std::make_unique<vxsettings::CSettingsClient>(
                vxsettings::SettingsDaemonSocketPath());
        } catch (const std::bad_alloc&) {
            return Failed(ERROR_OUTOFMEMORY);
        }
    }
    return Result(m_subscriber->SubscribeEventLog(std::move(callback), cookie));
}

bool CEventLog::Unsubscribe(DWORD cookie) {
    // Without a subscriber no cookie can have come from this object since it was made or last
    // closed.
    if (!m_subscriber) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    return Result(m_subscriber->Unsubscribe(cookie));
}

// Puts the object back in its newly made state, so it can be opened again and will look up the
// socket path afresh. Cookies handed out before are no longer valid. A shared client lives on
// while others hold it.
void CEventLog::Close() {
    m_subscriber.reset();
    m_client.reset();
    m_source.clear();
}

}  // namespace vxLib
