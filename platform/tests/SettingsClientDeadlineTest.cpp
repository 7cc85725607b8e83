// A daemon that hangs, or breaks off in the middle of a reply, costs a caller
// at most one call's deadline; the next call connects again. A daemon that
// restarted between two calls costs nothing, and so does a call that failed
// in the caller's own process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/settings_client/SettingsProtocol.h"
#include "platform/tests/support/FaultInjection.h"
#include "platform/tests/support/StillClock.h"

using namespace vxsettings;

namespace {

// Plays one behaviour per accepted connection, in order; the last one keeps
// answering every request on its connection.
class CFakeDaemon {
public:
    // Refuse answers the first request (a new connection's naming of its
    // client) with a failure and ends the connection; CutAfterNaming answers
    // it, then ends the connection a few bytes into the next request.
    enum class Mode {
        Silent,
        HalfReply,
        HostileLength,
        WrongRequestId,
        Refuse,
        CutAfterNaming,
        Answer
    };

    // Listens in a folder of its own, or on the socket path of a daemon that
    // has ended.
    explicit CFakeDaemon(std::vector<Mode> modes, std::string path = {})
        : m_modes(std::move(modes)), m_path(std::move(path)) {
        if (m_path.empty()) {
            char folder[] = "/tmp/vxsetfake.XXXXXX";
            EXPECT_NE(mkdtemp(folder), nullptr);
            m_folder = folder;
            m_path = m_folder + "/vxsetd.sock";
        }
        m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, m_path.c_str());
        EXPECT_EQ(bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(m_listenFd, 8), 0);
        m_thread = std::thread([this] { Serve(); });
    }

    ~CFakeDaemon() {
        shutdown(m_listenFd, SHUT_RDWR);
        {
            std::lock_guard lock(m_lock);
            for (int fd : m_open) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        m_thread.join();
        for (std::thread& connection : m_connections) {
            connection.join();
        }
        for (int fd : m_open) {
            close(fd);
        }
        close(m_listenFd);
        unlink(m_path.c_str());
        if (!m_folder.empty()) {
            rmdir(m_folder.c_str());
        }
    }

    const std::string& Path() const { return m_path; }
    size_t Accepted() {
        std::lock_guard lock(m_lock);
        return m_accepted;
    }

private:
    static bool ReadAll(int fd, BYTE* buffer, size_t count) {
        while (count > 0) {
            const ssize_t got = read(fd, buffer, count);
            if (got <= 0) {
                return false;
            }
            buffer += got;
            count -= size_t(got);
        }
        return true;
    }

    static bool ReadRequest(int fd, std::vector<BYTE>* payload) {
        BYTE length[4];
        if (!ReadAll(fd, length, 4)) {
            return false;
        }
        payload->resize(size_t(length[0]) | size_t(length[1]) << 8 | size_t(length[2]) << 16 |
                        size_t(length[3]) << 24);
        return ReadAll(fd, payload->data(), payload->size());
    }

    static std::vector<BYTE> ReplyTo(const std::vector<BYTE>& request, uint32_t idOffset,
                                     DWORD status = ERROR_SUCCESS) {
        CFrameReader reader(request);
        CFrameWriter writer(reader.RequestId() + idOffset, Op::Reply);
        writer.U32(status);
        if (reader.Operation() == Op::ActiveSession || reader.Operation() == Op::Subscribe) {
            writer.U32(7);
        } else if (reader.Operation() == Op::EnumKey) {
            writer.Text(u"Ringtone").U64(5);
        } else if (reader.Operation() == Op::EventLogInfo) {
            writer.U32(1).U32(0);
        }
        std::vector<BYTE> frame;
        writer.Finish(&frame);
        return frame;
    }

    void Serve() {
        for (size_t index = 0;; ++index) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            {
                std::lock_guard lock(m_lock);
                ++m_accepted;
                m_open.push_back(fd);
            }
            const Mode mode = m_modes[std::min(index, m_modes.size() - 1)];
            m_connections.emplace_back([fd, mode] { Play(fd, mode); });
        }
    }

    static void Play(int fd, Mode mode) {
        std::vector<BYTE> request;
        if (mode == Mode::CutAfterNaming) {
            BYTE start[16];
            if (ReadRequest(fd, &request)) {
                const std::vector<BYTE> reply = ReplyTo(request, 0);
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                ReadAll(fd, start, sizeof(start));
            }
            shutdown(fd, SHUT_RDWR);
            return;
        }
        do {
            if (!ReadRequest(fd, &request)) {
                break;
            }
            std::vector<BYTE> reply =
                ReplyTo(request, mode == Mode::WrongRequestId ? 1 : 0,
                        mode == Mode::Refuse ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
            if (mode == Mode::HalfReply) {
                reply.resize(reply.size() / 2);
            } else if (mode == Mode::HostileLength) {
                reply = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
            }
            // A client that gave up on its call may have closed the connection.
            if (mode != Mode::Silent &&
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) {
                break;
            }
            if (mode == Mode::HalfReply || mode == Mode::HostileLength || mode == Mode::Refuse) {
                shutdown(fd, SHUT_RDWR);
            }
        } while (mode == Mode::Answer);
    }

    const std::vector<Mode> m_modes;
    std::string m_folder;  // empty when the path was given
    std::string m_path;
    int m_listenFd = -1;
    std::thread m_thread;
    std::vector<std::thread> m_connections;  // the accepting thread's only
    std::mutex m_lock;
    size_t m_accepted = 0;
    std::vector<int> m_open;
};

using Mode = CFakeDaemon::Mode;

TEST(SettingsClientDeadline, AHungDaemonFailsEachKindOfCallByItsDeadline) {
    vxplat::CTestClock clock;
    // A plain call, then a subscription (whose reply comes through the
    // listener of the subscriptions' connection).
    CFakeDaemon daemon({Mode::Silent, Mode::Silent, Mode::Answer});
    CSettingsClient client(daemon.Path());

    DWORD status = ERROR_SUCCESS;
    DWORD session = 0;
    std::thread caller([&] { status = client.ActiveSession(&session); });
    clock.WaitForTimedWaiters(1);
    clock.Advance(kSettingsCallTimeoutMs);
    caller.join();
    EXPECT_EQ(status, ERROR_TIMEOUT);

    DWORD cookie = 0;
    std::thread subscriber([&] {
        status = client.Subscribe(
            Hive::Settings, u"KX\\PauseSync", 0, [](Hive, const std::u16string&) {}, &cookie);
    });
    clock.WaitForTimedWaiters(1);
    clock.Advance(kSettingsCallTimeoutMs);
    subscriber.join();
    EXPECT_EQ(status, ERROR_TIMEOUT);

    // The next call connects again, to a daemon that answers.
    EXPECT_EQ(client.ActiveSession(&session), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(session, 7u);
    EXPECT_EQ(client.Subscribe(
                  Hive::Settings, u"KX\\PauseSync", 0, [](Hive, const std::u16string&) {}, &cookie),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(daemon.Accepted(), 4u);
}

TEST(SettingsClientDeadline, AReplyBrokenOffOrForgedFailsTheCallAndTheNextConnectsAgain) {
    const struct {
        Mode mode;
        DWORD expected;
    } cases[] = {
        {Mode::HalfReply, ERROR_BROKEN_PIPE},
        {Mode::HostileLength, ERROR_INVALID_DATA},
        {Mode::WrongRequestId, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        CFakeDaemon daemon({c.mode, Mode::Answer});
        CSettingsClient client(daemon.Path());
        DWORD session = 0;
        EXPECT_EQ(client.ActiveSession(&session), c.expected) << int(c.mode);
        EXPECT_EQ(client.ActiveSession(&session), DWORD(ERROR_SUCCESS)) << int(c.mode);
        EXPECT_EQ(session, 7u);
        EXPECT_EQ(daemon.Accepted(), 2u) << int(c.mode);
    }
}

// A new connection whose client the daemon will not take fails the call it
// was made for and gives its place back: more such failures than there are
// call connections still leave the next call one.
TEST(SettingsClientDeadline, AConnectionWhoseClientIsRefusedFailsItsCallAndFreesItsPlace) {
    std::vector<Mode> modes(6, Mode::Refuse);
    modes.push_back(Mode::Answer);
    CFakeDaemon daemon(modes);
    CSettingsClient client(daemon.Path());
    DWORD session = 0;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(client.ActiveSession(&session), DWORD(ERROR_ACCESS_DENIED)) << i;
    }
    EXPECT_EQ(client.ActiveSession(&session), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(session, 7u);
    EXPECT_EQ(daemon.Accepted(), 7u);
}

// A posted record whose connection breaks off in the middle of its frame
// fails its post, and the next record goes over a new connection.
TEST(SettingsClientDeadline, APostedRecordCutOffMidFrameFailsAndTheNextGoesOnANewConnection) {
    CFakeDaemon daemon({Mode::CutAfterNaming, Mode::Answer});
    CSettingsClient client(daemon.Path());
    EventRecord large;
    large.source = u"test";
    // Far more than the socket takes before the daemon reads it.
    large.strings.assign(64, std::u16string(kMaxEventStringUnits, u'x'));
    EXPECT_NE(client.ReportEvent(large, nullptr), DWORD(ERROR_SUCCESS));

    EventRecord small;
    small.source = u"test";
    small.strings = {u"after"};
    EXPECT_EQ(client.ReportEvent(small, nullptr), DWORD(ERROR_SUCCESS));
    uint32_t oldest = 0, count = 0;
    EXPECT_EQ(client.EventLogInfo(&oldest, &count), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(daemon.Accepted(), 3u) << "the cut connection, the new posting one, one call";
}

// The connection of the last call is dead once its daemon ends; the request
// never reached a daemon, so the client sends it to the new one at once.
TEST(SettingsClientDeadline, ADaemonRestartedBetweenCallsCostsNoCall) {
    char folder[] = "/tmp/vxsetfake.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/vxsetd.sock";
    DWORD session = 0;
    {
        auto first = std::make_unique<CFakeDaemon>(std::vector<Mode>{Mode::Answer}, path);
        CSettingsClient client(path);
        ASSERT_EQ(client.ActiveSession(&session), DWORD(ERROR_SUCCESS));
        first.reset();
        CFakeDaemon second({Mode::Answer}, path);
        EXPECT_EQ(client.ActiveSession(&session), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(session, 7u);
        EXPECT_EQ(second.Accepted(), 1u);
    }
    rmdir(folder);
}

// A failed allocation at any step of a call fails that call with
// ERROR_NOT_ENOUGH_MEMORY, throws nothing, and leaves the next call its own
// reply. Failing between the request and the end of its reply once left the
// rest of that reply for the next call, which took the old request id for a
// frame length and waited out its whole deadline, or read the old reply.
TEST(SettingsClientDeadline, AFailedAllocationAtAnyStepLeavesTheNextCallItsOwnReply) {
    // The next call runs while the clock stands still.
    vxplat::CTestClock clock;
    struct Case {
        const char* name;
        std::function<DWORD(CSettingsClient&)> call;
    };
    const Case cases[] = {
        {"ActiveSession",
         [](CSettingsClient& client) {
             DWORD session = 0;
             const DWORD status = client.ActiveSession(&session);
             return status == ERROR_SUCCESS && session != 7 ? DWORD(ERROR_INVALID_DATA) : status;
         }},
        {"EnumKey",
         [](CSettingsClient& client) {
             std::u16string name;
             uint64_t written = 0;
             const DWORD status = client.EnumKey(Hive::Settings, 1, 0, &name, &written);
             return status == ERROR_SUCCESS && (name != u"Ringtone" || written != 5)
                        ? DWORD(ERROR_INVALID_DATA)
                        : status;
         }},
        {"Subscribe",
         [](CSettingsClient& client) {
             DWORD cookie = 0;
             return client.Subscribe(
                 Hive::Settings, u"KX\\PauseSync", 0, [](Hive, const std::u16string&) {}, &cookie);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeDaemon daemon({Mode::Answer});
        CSettingsClient client(daemon.Path());
        // Request ids past the length of any reply, as in a process that has
        // made calls for a while.
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(c.call(client), DWORD(ERROR_SUCCESS));
        }
        size_t failed = 0;
        faults::ForEachFailedAllocation(
            [&] { return c.call(client); },
            [&](DWORD status, size_t index) {
                EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_NOT_ENOUGH_MEMORY)
                    << "allocation " << index << ": " << status;
                failed += status == ERROR_NOT_ENOUGH_MEMORY ? 1 : 0;
                EXPECT_EQ(faults::CallWithClockStill(clock, kSettingsCallTimeoutMs,
                                                     [&] { return c.call(client); }),
                          DWORD(ERROR_SUCCESS))
                    << "after allocation " << index;
            });
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
