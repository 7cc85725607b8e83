// A second process for the settings daemon's tests: one command from its
// arguments against the daemon at $VX_SETTINGS_SOCKET, results on stdout, one
// line each, so that the test reads them without polling.
//
//   put PATH NAME NUMBER          a DWORD, notifying
//   get PATH NAME                 "status=S value=V"
//   putstr PATH NAME TEXT / getstr PATH NAME
//   deltree PATH
//   subscribe PATH                "ready", then "changed=<path>" for the first change
//   putloop PATH NAME             silent puts of 1, 2, 3, ... printing each acknowledged one
//   regput SUBKEY NAME NUMBER     HKEY_USERS\SUBKEY through the registry functions
//   regget SUBKEY NAME
//   event TEXT                    reports an information record
//   session ID                    registers the session
//   hold ID                       registers the session and, as its session
//                                 host would, lives on until killed (or
//                                 until its parent ends)
//   connections N                 opens N connections, makes one call on each,
//                                 prints "answered=A" (those the daemon
//                                 served) and holds them until killed
//   flood PATH C S                C connections with S subscriptions each to
//                                 PATH, "ready", and then, reading again,
//                                 "closed=X wrong=W": the connections the
//                                 daemon closed before their S notifications
//                                 came, and the notifications with a cookie not
//                                 of their connection (or seen twice there) or
//                                 a path other than the first one's
//   longsubs DEPTH N              up to N subscriptions over one connection to
//                                 KX\Long and DEPTH names of 255 units below,
//                                 "accepted=A status=S" (S: the first refusal),
//                                 and holds them until killed
//   halfframes C                  C connections, each sending all but the last
//                                 byte of the largest frame; then the last byte
//                                 on each, "answered=A": those the daemon kept
//   probe SILO                    "pipe=P event=E set=S": the settings manager's
//                                 pipe and terminate event of the silo opened,
//                                 and the event signalled
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"

using namespace vxsettings;

namespace {

std::u16string Wide(const char* text) {
    return Utf8ToUtf16(text).value_or(u"");
}

std::vector<BYTE> DwordBytes(DWORD value) {
    return {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
}

void Line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

DWORD OpenOrCreate(CSettingsClient& client, const char* path, bool create, KeyId* key) {
    if (create) {
        return client.CreateKey(Hive::Settings, vxstore::kRootKey, Wide(path), false, 0, key,
                                nullptr);
    }
    return client.OpenKey(Hive::Settings, vxstore::kRootKey, Wide(path), KEY_READ, key);
}

// Connects to the daemon; -1 when it does not answer.
int ConnectRaw(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One call over a connection of its own: true when the daemon answered it.
bool AnsweredOnNewConnection(const std::string& socketPath, int* held) {
    const int fd = ConnectRaw(socketPath);
    if (fd < 0) {
        return false;
    }
    *held = fd;
    CFrameWriter request(1, Op::EventLogInfo);
    std::vector<BYTE> frame;
    // A connection the daemon refused is closed: no SIGPIPE for writing to it.
    if (!request.Finish(&frame) ||
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
        return false;
    }
    BYTE reply[4];
    return read(fd, reply, sizeof(reply)) == ssize_t(sizeof(reply));
}

// The next frame of the connection; false at its end.
bool ReadFrame(int fd, CFrameAssembler& in, std::vector<BYTE>* payload) {
    for (;;) {
        const auto result = in.Next(payload);
        if (result == CFrameAssembler::Result::Frame) {
            return true;
        }
        if (result == CFrameAssembler::Result::Bad) {
            return false;
        }
        BYTE chunk[65536];
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) {
            return false;
        }
        in.Append(std::span<const BYTE>(chunk, size_t(got)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string command = argv[1];
    CSettingsClient client(SettingsDaemonSocketPath());
    KeyId key = 0;
    if (command == "put" || command == "putstr" || command == "putquiet") {
        if (argc < 5) {
            return 2;
        }
        DWORD status = OpenOrCreate(client, argv[2], true, &key);
        if (status == ERROR_SUCCESS) {
            if (command != "putstr") {
                // putquiet tells no ordinary subscriber.
                status = client.SetValue(Hive::Settings, key, Wide(argv[3]), REG_DWORD,
                                         DwordBytes(DWORD(std::strtoul(argv[4], nullptr, 10))),
                                         command == "put");
            } else {
                const std::u16string text = Wide(argv[4]);
                std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(text.data()),
                                        reinterpret_cast<const BYTE*>(text.data() + text.size()));
                status = client.SetValue(Hive::Settings, key, Wide(argv[3]), REG_SZ, bytes, true);
            }
        }
        Line("status=" + std::to_string(status));
        return 0;
    }
    if (command == "get" || command == "getstr") {
        if (argc < 4) {
            return 2;
        }
        DWORD status = OpenOrCreate(client, argv[2], false, &key);
        vxstore::Value value;
        if (status == ERROR_SUCCESS) {
            status = client.QueryValue(Hive::Settings, key, Wide(argv[3]), &value);
        }
        std::string shown;
        if (status == ERROR_SUCCESS && command == "get" && value.data.size() == 4) {
            shown = std::to_string(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                                   uint32_t(value.data[3]) << 24);
        } else if (status == ERROR_SUCCESS) {
            std::u16string text(value.data.size() / 2, u'\0');
            std::memcpy(text.data(), value.data.data(), text.size() * 2);
            shown = Utf16ToUtf8(text).value_or("?");
        }
        Line("status=" + std::to_string(status) + " value=" + shown);
        return 0;
    }
    if (command == "deltree") {
        const DWORD status = client.DeleteKey(Hive::Settings, vxstore::kRootKey, Wide(argv[2]),
                                              vxstore::DeleteMode::Tree, true);
        Line("status=" + std::to_string(status));
        return 0;
    }
    if (command == "subscribe") {
        std::mutex lock;
        std::condition_variable changed;
        std::u16string seen;
        bool fired = false;
        DWORD cookie = 0;
        const DWORD status = client.Subscribe(
            Hive::Settings, Wide(argv[2]), 0,
            [&](Hive, const std::u16string& path) {
                std::lock_guard guard(lock);
                if (!fired) {
                    fired = true;
                    seen = path;
                    changed.notify_all();
                }
            },
            &cookie);
        if (status != ERROR_SUCCESS) {
            Line("status=" + std::to_string(status));
            return 0;
        }
        Line("ready");
        std::unique_lock guard(lock);
        // The test ends this process when it has what it waited for.
        changed.wait(guard, [&] { return fired; });
        Line("changed=" + Utf16ToUtf8(seen).value_or("?"));
        return 0;
    }
    if (command == "putloop") {
        if (argc < 4 || OpenOrCreate(client, argv[2], true, &key) != ERROR_SUCCESS) {
            return 1;
        }
        for (DWORD value = 1;; ++value) {
            if (client.SetValue(Hive::Settings, key, Wide(argv[3]), REG_DWORD, DwordBytes(value),
                                false) != ERROR_SUCCESS) {
                Line("failed");
                return 0;
            }
            Line(std::to_string(value));
        }
    }
    if (command == "regput" || command == "regget") {
        if (argc < 4) {
            return 2;
        }
        HKEY handle = nullptr;
        const std::u16string subKey = Wide(argv[2]);
        const std::u16string name = Wide(argv[3]);
        LSTATUS status;
        std::string shown;
        if (command == "regput") {
            if (argc < 5) {
                return 2;
            }
            status = RegCreateKeyExW(HKEY_USERS, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &handle, nullptr);
            if (status == ERROR_SUCCESS) {
                const DWORD value = DWORD(std::strtoul(argv[4], nullptr, 10));
                status = RegSetValueExW(handle, name.c_str(), 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&value), sizeof(value));
            }
        } else {
            status = RegOpenKeyExW(HKEY_USERS, subKey.c_str(), 0, KEY_READ, &handle);
            if (status == ERROR_SUCCESS) {
                DWORD value = 0;
                DWORD size = sizeof(value);
                status = RegQueryValueExW(handle, name.c_str(), nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(&value), &size);
                shown = std::to_string(value);
            }
        }
        if (handle != nullptr) {
            RegCloseKey(handle);
        }
        Line("status=" + std::to_string(status) + " value=" + shown);
        return 0;
    }
    if (command == "event") {
        EventRecord record;
        record.source = u"Tolvak Orve";
        record.type = 4;
        record.strings = {Wide(argv[2])};
        uint32_t number = 0;
        const DWORD status = client.ReportEvent(record, &number);
        Line("status=" + std::to_string(status) + " number=" + std::to_string(number));
        return 0;
    }
    if (command == "probe") {
        const std::u16string silo = Wide(argv[2]);
        const HANDLE pipe =
            CreateFileW((u"\\\\.\\vxSet_" + silo).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        const bool pipeOpened = pipe != INVALID_HANDLE_VALUE;
        if (pipeOpened) {
            CloseHandle(pipe);
        }
        const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                        (u"Global\\vxSetMgr_Terminate_Lock" + silo).c_str());
        const bool set = event != nullptr && SetEvent(event);
        if (event != nullptr) {
            CloseHandle(event);
        }
        Line("pipe=" + std::to_string(pipeOpened) + " event=" + std::to_string(event != nullptr) +
             " set=" + std::to_string(set));
        return 0;
    }
    if (command == "connections") {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            return 1;
        }
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        const unsigned count = unsigned(std::strtoul(argv[2], nullptr, 10));
        unsigned answered = 0;
        for (unsigned i = 0; i < count; ++i) {
            int held = -1;
            answered += AnsweredOnNewConnection(SettingsDaemonSocketPath(), &held) ? 1 : 0;
        }
        Line("answered=" + std::to_string(answered));
        for (;;) {
            pause();
        }
    }
    if (command == "flood") {
        if (argc < 5) {
            return 2;
        }
        const unsigned connections = unsigned(std::strtoul(argv[3], nullptr, 10));
        const unsigned subscriptions = unsigned(std::strtoul(argv[4], nullptr, 10));
        std::vector<int> fds;
        std::vector<CFrameAssembler> ins(connections);
        std::vector<std::set<uint32_t>> cookies(connections);
        std::vector<BYTE> payload;
        for (unsigned c = 0; c < connections; ++c) {
            const int fd = ConnectRaw(SettingsDaemonSocketPath());
            if (fd < 0) {
                Line("cannot connect");
                return 1;
            }
            fds.push_back(fd);
            for (unsigned i = 0; i < subscriptions; ++i) {
                CFrameWriter request(i + 1, Op::Subscribe);
                request.U8(uint8_t(Hive::Settings)).Text(Wide(argv[2])).U32(0);
                std::vector<BYTE> frame;
                if (!request.Finish(&frame) ||
                    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()) ||
                    !ReadFrame(fd, ins[c], &payload)) {
                    Line("cannot subscribe");
                    return 1;
                }
                CFrameReader reply(payload);
                if (reply.U32() != ERROR_SUCCESS) {
                    Line("refused");
                    return 1;
                }
                cookies[c].insert(reply.U32());
            }
        }
        Line("ready");
        // Nothing is read before the test says so.
        char go = 0;
        if (read(0, &go, 1) != 1) {
            return 1;
        }
        unsigned closed = 0;
        unsigned wrong = 0;
        std::optional<std::u16string> firstPath;
        for (unsigned c = 0; c < connections; ++c) {
            unsigned notified = 0;
            while (notified < subscriptions && ReadFrame(fds[c], ins[c], &payload)) {
                CFrameReader notification(payload);
                if (notification.Operation() != Op::Notify) {
                    continue;
                }
                ++notified;
                const uint32_t cookie = notification.U32();
                notification.U8();
                const std::u16string path = notification.Text(kMaxKeyPathUnits);
                if (!firstPath) {
                    firstPath = path;
                }
                const bool ours = cookies[c].erase(cookie) == 1;
                wrong += !ours || !notification.Done() || path != *firstPath ? 1 : 0;
            }
            closed += notified < subscriptions ? 1 : 0;
        }
        Line("closed=" + std::to_string(closed) + " wrong=" + std::to_string(wrong));
        return 0;
    }
    if (command == "longsubs") {
        if (argc < 4 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            return 2;
        }
        std::u16string path = u"KX\\Long";
        for (unsigned long depth = std::strtoul(argv[2], nullptr, 10); depth > 0; --depth) {
            path += u"\\" + std::u16string(255, u'n');
        }
        const unsigned count = unsigned(std::strtoul(argv[3], nullptr, 10));
        const int fd = ConnectRaw(SettingsDaemonSocketPath());
        CFrameAssembler in;
        std::vector<BYTE> payload;
        unsigned accepted = 0;
        DWORD status = ERROR_SUCCESS;
        while (fd >= 0 && accepted < count && status == ERROR_SUCCESS) {
            CFrameWriter request(accepted + 1, Op::Subscribe);
            request.U8(uint8_t(Hive::Settings)).Text(path).U32(0);
            std::vector<BYTE> frame;
            if (!request.Finish(&frame) ||
                send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()) ||
                !ReadFrame(fd, in, &payload)) {
                status = ERROR_BROKEN_PIPE;
                break;
            }
            status = CFrameReader(payload).U32();
            accepted += status == ERROR_SUCCESS ? 1 : 0;
        }
        Line("accepted=" + std::to_string(accepted) + " status=" + std::to_string(status));
        // Held, so that the daemon keeps what it took, until killed.
        for (;;) {
            pause();
        }
    }
    if (command == "halfframes") {
        const unsigned connections = unsigned(std::strtoul(argv[2], nullptr, 10));
        std::vector<BYTE> frame(4 + kMaxFrameBytes - 1, 0);
        for (int i = 0; i < 4; ++i) {
            frame[size_t(i)] = BYTE(kMaxFrameBytes >> (8 * i));
        }
        std::vector<int> fds;
        for (unsigned c = 0; c < connections; ++c) {
            const int fd = ConnectRaw(SettingsDaemonSocketPath());
            fds.push_back(fd);
            // One the daemon closes fails a send: the next is tried.
            for (size_t sent = 0; fd >= 0 && sent < frame.size();) {
                const ssize_t put =
                    send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) {
                    break;
                }
                sent += size_t(put);
            }
        }
        // A kept connection answers its finished frame; a dropped one ends.
        unsigned answered = 0;
        for (const int fd : fds) {
            const BYTE last = 0;
            BYTE reply[4];
            answered +=
                fd >= 0 && send(fd, &last, 1, MSG_NOSIGNAL) == 1 &&
                        recv(fd, reply, sizeof(reply), MSG_WAITALL) == ssize_t(sizeof(reply))
                    ? 1
                    : 0;
        }
        Line("answered=" + std::to_string(answered));
        return 0;
    }
    if (command == "session" || command == "hold") {
        // Set before registering, so that a test that dies leaves no holder.
        if (command == "hold" && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            return 1;
        }
        const DWORD status = client.RegisterSession(DWORD(std::strtoul(argv[2], nullptr, 10)));
        Line("status=" + std::to_string(status));
        if (command == "hold") {
            for (;;) {
                pause();
            }
        }
        return 0;
    }
    return 2;
}
