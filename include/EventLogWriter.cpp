#include "include/EventLogWriter.h"
#include "include/EventLogReader.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "platform/error/LastError.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("EventLogWriter");

// The source check's answer, kept while the registry's change notices of the
// source key come: a record costs one call of the daemon instead of three.
// Per daemon socket, since tests start daemons of their own. The notices end
// with the module (the callback is its code).
struct SourceCheck {
    ~SourceCheck() {
        if (client) {
            client->Unsubscribe(cookie);
        }
    }

    std::mutex lock;
    std::shared_ptr<vxsettings::CSettingsClient> client;  // whose notices drop the answer
    DWORD cookie = 0;
    std::string registeredAt;  // the socket where the source was found
    uint64_t generation = 0;   // counts the answers dropped
};

SourceCheck& Check() {
    static SourceCheck check;
    return check;
}

void ForgetSource() {
    SourceCheck& check = Check();
    std::lock_guard guard(check.lock);
    check.registeredAt.clear();
    ++check.generation;
}

// Subscribes once per socket; without a subscription the answer is not kept.
bool FollowsSource(SourceCheck& check, const std::string& socket) {
    return check.client && check.client->SocketPath() == socket;
}

// Never under the check's lock: a notice being delivered takes it, and
// Unsubscribe waits for that delivery.
void FollowSource(const std::string& socket) {
    SourceCheck& check = Check();
    std::shared_ptr<vxsettings::CSettingsClient> old;
    DWORD oldCookie = 0;
    {
        std::lock_guard guard(check.lock);
        if (FollowsSource(check, socket)) {
            return;
        }
        old = std::move(check.client);
        oldCookie = check.cookie;
    }
    if (old) {
        old->Unsubscribe(oldCookie);
    }
    std::shared_ptr<vxsettings::CSettingsClient> client = vxsettings::DefaultSettingsClient();
    if (!client || client->SocketPath() != socket) {
        return;
    }
    const std::u16string keyPath =
        u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
        std::u16string(kEventLogSourceName);
    DWORD cookie = 0;
    if (client->Subscribe(
            vxsettings::Hive::Registry, keyPath, 0,
            [](vxsettings::Hive, const std::u16string&) { ForgetSource(); },
            &cookie) != ERROR_SUCCESS) {
        return;
    }
    {
        std::lock_guard guard(check.lock);
        if (!check.client) {
            check.client = std::move(client);
            check.cookie = cookie;
            return;
        }
    }
    // Another thread subscribed meanwhile.
    client->Unsubscribe(cookie);
}

// A source nobody registered has no message file to show the record with.
bool SourceRegistered() {
    const std::string socket = vxsettings::SettingsDaemonSocketPath();
    SourceCheck& check = Check();
    uint64_t generation = 0;
    {
        std::lock_guard guard(check.lock);
        if (check.registeredAt == socket) {
            return true;
        }
        generation = check.generation;
    }
    FollowSource(socket);
    if (!vxLib::CEventLog::IsSourceRegistered(kEventLogSourceName)) {
        return false;
    }
    // Kept only when no notice came since the check began.
    std::lock_guard guard(check.lock);
    if (FollowsSource(check, socket) && check.generation == generation) {
        check.registeredAt = socket;
    }
    return true;
}

}  // namespace

bool RegisterProductEventSource() {
    try {
        CStringW folder;
        if (vxLib::ExpandPath(kProductEventMessageFolder, folder) != 1 || folder.GetLength() == 0) {
            TraceError(kTrace, u"cannot expand %s", kProductEventMessageFolder);
            return false;
        }
        std::u16string messageFile(folder.GetString(), size_t(folder.GetLength()));
        if (messageFile.back() != u'\\') {
            messageFile.push_back(u'\\');
        }
        messageFile.append(kProductEventMessageFile);
        if (messageFile.size() >= MAX_PATH) {
            TraceError(kTrace, u"the message file path in %s is too long", messageFile);
            return false;
        }
        if (!vxLib::CEventLog::RegisterSource(kEventLogSourceName, messageFile.c_str(),
                                              kProductEventTypes)) {
            TraceError(kTrace, u"cannot register the event source: %lu", GetLastError());
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory registering the event source");
        return false;
    }
}

bool UnregisterProductEventSource() {
    const bool removed = vxLib::CEventLog::UnregisterSource(kEventLogSourceName);
    // At once here; another process's removal is told by the notice.
    ForgetSource();
    if (!removed) {
        TraceError(kTrace, u"cannot remove the event source: %lu", GetLastError());
        return false;
    }
    return true;
}

bool CEventLogWriter::WriteText(WORD type, const std::u16string& text) {
    try {
        vxLib::CEventLog log;
        if (!SourceRegistered() || !log.Open(kEventLogSourceName)) {
            TraceError(kTrace, u"cannot open the event source: %lu", GetLastError());
            return false;
        }
        if (!log.Report(type, 0, {text})) {
            TraceError(kTrace, u"cannot write the record: %lu", GetLastError());
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory writing a record");
        return false;
    }
}
