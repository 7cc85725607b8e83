// The settings daemon across real processes: the daemon (vxsetd) and peers
// (settings_peer) are started with fork/exec, peers of the rule table as the
// test users vxtest1 and vxtest2 (CI runs as root; the set-up creates them).
// Every wait has a deadline and ends on an event, never on a sleep.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/Clock.h"
#include "platform/identity/Identity.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryBackend.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"
#include "runtime/tests/SpawnChild.h"

using namespace vxsettings;
namespace fs = std::filesystem;

namespace {

// Only a guard against a hang: on a loaded machine a peer pushing a few
// hundred MiB through the daemon may well take more than 20 s.
constexpr int kDeadlineMs = 120000;

std::vector<BYTE> DwordBytes(DWORD value) {
    return {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
}

DWORD DwordOf(const vxstore::Value& value) {
    return value.data.size() == 4 ? DWORD(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                                          uint32_t(value.data[3]) << 24)
                                  : 0xFFFFFFFFu;
}

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string sid;
};

// The test users; a missing one fails the test that needs it.
bool FindUser(const char* name, TestUser* user) {
    const passwd* entry = getpwnam(name);
    if (entry == nullptr) {
        return false;
    }
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    user->sid = Utf16ToUtf8(vxplat::SidStringForUid(entry->pw_uid)).value_or("");
    return true;
}

// In a child of fork(): drops root for the test user, groups first.
bool BecomeUser(const TestUser& user) {
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

// A child process with its stdout on a pipe, read line by line.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buffer;

    bool Write(const std::string& text) {
        return in >= 0 && write(in, text.data(), text.size()) == ssize_t(text.size());
    }

    // The next line, or "" when the deadline passes or the child closes stdout.
    std::string ReadLine(int timeoutMs = kDeadlineMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(out, chunk, sizeof(chunk));
            if (got <= 0) {
                return "";
            }
            buffer.append(chunk, size_t(got));
        }
    }
    int Wait() {
        int status = 0;
        if (in >= 0) {
            close(in);
            in = -1;
        }
        if (pid > 0) {
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (out >= 0) {
            close(out);
            out = -1;
        }
        return status;
    }
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
        Wait();
    }
};

class SettingsDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vxsetd-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Test users reach the programs and the socket from here.
        chmod(m_dir.c_str(), 0755);
        fs::create_directories(m_dir + "/bin");
        for (const char* file : {"settings_peer", "vxsetd", "libvxplatform.so"}) {
            fs::copy_file(fs::path(VX_BIN_DIR) / file, fs::path(m_dir) / "bin" / file);
        }
        chmod((m_dir + "/bin").c_str(), 0755);
        m_socket = m_dir + "/run/vxsetd.sock";
        StartDaemon();
        m_client = std::make_unique<CSettingsClient>(m_socket);
    }

    void TearDown() override {
        m_client.reset();
        if (m_daemon.pid > 0) {
            kill(m_daemon.pid, SIGTERM);
            m_daemon.Wait();
        }
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // As root, or as a test user serving only itself (socket and state in a
    // folder of its own).
    void StartDaemon(const TestUser* user = nullptr, const std::string& bootId = "boot-1") {
        std::string state = m_dir + "/state";
        std::string program = std::string(VX_BIN_DIR) + "/vxsetd";
        if (user != nullptr) {
            const std::string own = m_dir + "/user";
            fs::create_directories(own);
            ASSERT_EQ(chown(own.c_str(), user->uid, user->gid), 0);
            state = own + "/state";
            m_socket = own + "/run/vxsetd.sock";
            program = m_dir + "/bin/vxsetd";
        }
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        vxtest::SpawnOptions options;
        options.keepFd = ready[1];
        if (user != nullptr) {
            options.uid = user->uid;
            options.gid = user->gid;
        }
        const pid_t pid =
            vxtest::SpawnChild(program,
                               {"--state", state, "--socket", m_socket, "--silo", "silo7",
                                "--boot-id", bootId, "--ready-fd", std::to_string(ready[1])},
                               options);
        ASSERT_GE(pid, 0);
        close(ready[1]);
        m_daemon.pid = pid;
        m_daemon.out = ready[0];
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kDeadlineMs), 1) << "the daemon did not start";
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the daemon did not start";
    }

    void KillDaemon() { m_daemon.Kill(); }

    // settings_peer as root (user null) or as a test user.
    Child Peer(const TestUser* user, std::vector<std::string> args) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        Child child;
        vxtest::SpawnOptions options;
        options.stdinFd = in[0];
        options.stdoutFd = out[1];
        options.setuidFailure = "setuid-failed";
        if (user != nullptr) {
            options.uid = user->uid;
            options.gid = user->gid;
        }
        options.environment = {{"VX_SETTINGS_SOCKET", m_socket}, {"VX_ROOT", m_dir + "/peer-root"}};
        child.pid = vxtest::SpawnChild(m_dir + "/bin/settings_peer", std::move(args), options);
        close(in[0]);
        close(out[1]);
        child.in = in[1];
        child.out = out[0];
        return child;
    }

    // Runs a peer to its end and gives its first line.
    std::string RunPeer(const TestUser* user, std::vector<std::string> args) {
        Child child = Peer(user, std::move(args));
        std::string line = child.ReadLine();
        child.Wait();
        return line;
    }

    KeyId CreateKey(const std::u16string& path) {
        KeyId key = 0;
        EXPECT_EQ(
            m_client->CreateKey(Hive::Settings, vxstore::kRootKey, path, false, 0, &key, nullptr),
            ERROR_SUCCESS);
        return key;
    }

    // A raw connection, for frames no client would send.
    int RawConnect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_socket.c_str(), sizeof(address.sun_path) - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }

    // This process's calls have their deadline on this clock, which stands
    // still: a loaded machine makes a call of many MiB slow but cannot fail it
    // (what a call does past its deadline is the client's tests' business).
    vxplat::CTestClock m_clock;
    std::string m_dir;
    std::string m_socket;
    Child m_daemon;
    std::unique_ptr<CSettingsClient> m_client;
};

// Waits, with a deadline, for callbacks counted under a lock.
struct CallbackLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::u16string> paths;

    CSettingsClient::ChangeCallback Callback() {
        return [this](Hive, const std::u16string& path) {
            std::lock_guard guard(lock);
            paths.push_back(path);
            changed.notify_all();
        };
    }
    bool WaitFor(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(kDeadlineMs),
                                [&] { return paths.size() >= count; });
    }
    size_t Count() {
        std::lock_guard guard(lock);
        return paths.size();
    }
};

TEST_F(SettingsDaemonTest, ValuePutInOneProcessIsReadInAnother) {
    EXPECT_EQ(RunPeer(nullptr, {"put", "WMB\\kx", "cooldown", "42"}), "status=0");
    KeyId key = 0;
    ASSERT_EQ(m_client->OpenKey(Hive::Settings, vxstore::kRootKey, u"wmb\\KX", KEY_READ, &key),
              ERROR_SUCCESS);
    vxstore::Value value;
    ASSERT_EQ(m_client->QueryValue(Hive::Settings, key, u"COOLDOWN", &value), ERROR_SUCCESS);
    EXPECT_EQ(DwordOf(value), 42u);
    EXPECT_EQ(value.name, u"cooldown");

    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"cooldown", REG_DWORD, DwordBytes(7), true),
              ERROR_SUCCESS);
    EXPECT_EQ(RunPeer(nullptr, {"get", "WMB\\kx", "cooldown"}), "status=0 value=7");
    EXPECT_EQ(RunPeer(nullptr, {"get", "WMB\\kx", "absent"}), "status=2 value=");
    // Deleted with its tree, the key and what was read of it are gone.
    ASSERT_EQ(m_client->DeleteKey(Hive::Settings, vxstore::kRootKey, u"WMB",
                                  vxstore::DeleteMode::Tree, true),
              ERROR_SUCCESS);
    EXPECT_EQ(m_client->QueryValue(Hive::Settings, key, u"cooldown", &value), ERROR_KEY_DELETED);
    EXPECT_EQ(RunPeer(nullptr, {"get", "WMB\\kx", "cooldown"}), "status=2 value=");
}

TEST_F(SettingsDaemonTest, SubscriptionFiresForAPutInAnotherProcess) {
    CallbackLog log;
    DWORD cookie = 0;
    ASSERT_EQ(m_client->Subscribe(Hive::Settings, u"KX\\PauseSync", 0, log.Callback(), &cookie),
              ERROR_SUCCESS);
    EXPECT_EQ(RunPeer(nullptr, {"put", "KX\\PauseSync", "Paused", "1"}), "status=0");
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.paths[0], u"KX\\PauseSync");

    // The other way round: the peer subscribes to the sub keys of a key that
    // does not exist yet, and this process writes.
    Child subscriber = Peer(nullptr, {"subscribe", "KX\\UserAgent\\*"});
    ASSERT_EQ(subscriber.ReadLine(), "ready");
    const KeyId key = CreateKey(u"KX\\UserAgent\\Ver");
    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"v", REG_DWORD, DwordBytes(1), true),
              ERROR_SUCCESS);
    EXPECT_EQ(subscriber.ReadLine(), "changed=KX\\UserAgent\\Ver");
    subscriber.Wait();
    EXPECT_EQ(m_client->Unsubscribe(cookie), ERROR_SUCCESS);
}

TEST_F(SettingsDaemonTest, AddValueSumsInOneStepAndTellsWhenAsked) {
    const std::u16string path = u"VOLATILE_DATA\\KX\\SyncState\\S-1-22-1-77";
    const KeyId key = CreateKey(path);
    const std::vector<BYTE> forty = {40, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"Bytes", REG_BINARY, forty, false),
              ERROR_SUCCESS);
    const std::vector<BYTE> text = {'a', 0, 0, 0};
    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"Text", REG_SZ, text, false), ERROR_SUCCESS);
    CallbackLog log;
    DWORD cookie = 0;
    ASSERT_EQ(m_client->Subscribe(Hive::Settings, path, 0, log.Callback(), &cookie), ERROR_SUCCESS);

    struct Case {
        const char16_t* name;
        DWORD type;
        uint64_t addend;
        DWORD status;
        uint64_t sum;
    } cases[] = {
        {u"Time", REG_DWORD, 5, ERROR_SUCCESS, 5},            // a missing value counts as 0
        {u"Time", REG_DWORD, 0xFFFFFFFFu, ERROR_SUCCESS, 4},  // wraps at 2^32
        {u"Time", REG_QWORD, 7, ERROR_SUCCESS, 7},            // a DWORD is no QWORD
        {u"Bytes", REG_QWORD, 2, ERROR_SUCCESS, 42},          // eight bytes count
        {u"Bytes", REG_QWORD, ~0ull, ERROR_SUCCESS, 41},
        {u"Text", REG_DWORD, 3, ERROR_SUCCESS, 3},
        {u"Time", REG_DWORD, 0x100000000ull, ERROR_INVALID_PARAMETER, 0},
        {u"Time", REG_SZ, 1, ERROR_INVALID_PARAMETER, 0},
    };
    size_t told = 0;
    for (const Case& c : cases) {
        const std::string name = Utf16ToUtf8(c.name).value_or("?");
        uint64_t sum = 0;
        ASSERT_EQ(m_client->AddValue(Hive::Settings, key, c.name, c.type, c.addend, true, &sum),
                  c.status)
            << name << " " << c.addend;
        if (c.status != ERROR_SUCCESS) {
            continue;
        }
        ++told;
        EXPECT_EQ(sum, c.sum) << name;
        vxstore::Value value;
        ASSERT_EQ(m_client->QueryValue(Hive::Settings, key, c.name, &value), ERROR_SUCCESS);
        EXPECT_EQ(value.type, c.type) << name;
        uint64_t stored = 0;
        for (size_t i = 0; i < value.data.size() && i < 8; ++i) {
            stored |= uint64_t(value.data[i]) << (8 * i);
        }
        EXPECT_EQ(value.data.size(), c.type == REG_DWORD ? 4u : 8u) << name;
        EXPECT_EQ(stored, c.sum) << name;
    }
    // A silent addition tells no one: once the next notifying one is heard,
    // it would have been heard before.
    ASSERT_EQ(m_client->AddValue(Hive::Settings, key, u"Time", REG_QWORD, 1, false, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(m_client->AddValue(Hive::Settings, key, u"Time", REG_QWORD, 1, true, nullptr),
              ERROR_SUCCESS);
    ASSERT_TRUE(log.WaitFor(told + 1));
    EXPECT_EQ(log.Count(), told + 1);
    EXPECT_EQ(m_client->Unsubscribe(cookie), ERROR_SUCCESS);
}

TEST_F(SettingsDaemonTest, SilentPutsTellNoOneAndACallbackMayWrite) {
    const KeyId quiet = CreateKey(u"KX\\Quiet");
    const KeyId loud = CreateKey(u"KX\\Loud");
    const KeyId echo = CreateKey(u"KX\\Echo");
    CallbackLog quietLog, echoLog;
    std::mutex lock;
    std::condition_variable done;
    size_t quietSeenAtLoud = 99;
    DWORD cookies[3] = {};
    ASSERT_EQ(
        m_client->Subscribe(Hive::Settings, u"KX\\Quiet", 0, quietLog.Callback(), &cookies[0]),
        ERROR_SUCCESS);
    ASSERT_EQ(m_client->Subscribe(Hive::Settings, u"KX\\Echo", 0, echoLog.Callback(), &cookies[1]),
              ERROR_SUCCESS);
    // The callback of Loud writes Echo through the same client.
    ASSERT_EQ(m_client->Subscribe(
                  Hive::Settings, u"KX\\Loud", 0,
                  [&](Hive, const std::u16string&) {
                      {
                          std::lock_guard guard(lock);
                          quietSeenAtLoud = quietLog.Count();
                      }
                      m_client->SetValue(Hive::Settings, echo, u"e", REG_DWORD, DwordBytes(1),
                                         true);
                  },
                  &cookies[2]),
              ERROR_SUCCESS);
    // In order on one connection: a notification for the silent put would
    // arrive before the one for the loud put.
    ASSERT_EQ(m_client->SetValue(Hive::Settings, quiet, u"q", REG_DWORD, DwordBytes(1), false),
              ERROR_SUCCESS);
    ASSERT_EQ(m_client->SetValue(Hive::Settings, loud, u"l", REG_DWORD, DwordBytes(1), true),
              ERROR_SUCCESS);
    ASSERT_TRUE(echoLog.WaitFor(1));
    EXPECT_EQ(quietSeenAtLoud, 0u);
    EXPECT_EQ(quietLog.Count(), 0u);
    for (DWORD cookie : cookies) {
        EXPECT_EQ(m_client->Unsubscribe(cookie), ERROR_SUCCESS);
    }
}

// Kept values: this process's own writes are seen at once, another process's
// (silent ones too) once their notice is in, before any callback of a later
// notice reads; a tree deleted elsewhere is no longer opened.
TEST_F(SettingsDaemonTest, KeptValuesFollowTheWritesOfEveryProcess) {
    DWORD kept = 0;
    ASSERT_EQ(m_client->CacheBelow(Hive::Settings, u"KX\\Kept", &kept), ERROR_SUCCESS);
    const std::u16string path = u"KX\\Kept\\Vault";
    // The value, -1 when the key does not open, -2 when the value is not read.
    auto read = [&]() -> int64_t {
        KeyId key = 0;
        if (m_client->OpenKey(Hive::Settings, vxstore::kRootKey, path, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return -1;
        }
        vxstore::Value value;
        if (m_client->QueryValue(Hive::Settings, key, u"BindState", &value) != ERROR_SUCCESS ||
            value.data.size() != 4) {
            return -2;
        }
        return value.data[0];
    };
    auto eventually = [&](int64_t expected) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (read() != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return read() == expected;
    };
    const KeyId key = CreateKey(path);
    for (const BYTE value : {1, 0, 1}) {
        ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"BindState", REG_DWORD,
                                     DwordBytes(value), false),
                  ERROR_SUCCESS);
        EXPECT_EQ(read(), value);
    }

    EXPECT_EQ(RunPeer(nullptr, {"putquiet", "KX\\Kept\\Vault", "BindState", "0"}), "status=0");
    EXPECT_TRUE(eventually(0));

    // Another client of this process is another writer too.
    {
        CSettingsClient other(m_socket);
        KeyId otherKey = 0;
        ASSERT_EQ(other.OpenKey(Hive::Settings, vxstore::kRootKey, path, KEY_WRITE, &otherKey),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            other.SetValue(Hive::Settings, otherKey, u"BindState", REG_DWORD, DwordBytes(5), false),
            ERROR_SUCCESS);
    }
    EXPECT_TRUE(eventually(5));

    // A subscriber told of a put reads the new value, never the kept one.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int64_t> seen;
    DWORD told = 0;
    ASSERT_EQ(m_client->Subscribe(
                  Hive::Settings, path, 0,
                  [&](Hive, const std::u16string&) {
                      const int64_t value = read();
                      std::lock_guard guard(lock);
                      seen.push_back(value);
                      changed.notify_all();
                  },
                  &told),
              ERROR_SUCCESS);
    EXPECT_EQ(RunPeer(nullptr, {"put", "KX\\Kept\\Vault", "BindState", "7"}), "status=0");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kDeadlineMs),
                                     [&] { return !seen.empty(); }));
        EXPECT_EQ(seen[0], 7);
    }
    EXPECT_EQ(m_client->Unsubscribe(told), ERROR_SUCCESS);

    // An area no longer kept is read from the daemon again: nothing would
    // tell the kept values of a quiet write.
    EXPECT_EQ(read(), 7);
    EXPECT_EQ(m_client->Unsubscribe(kept), ERROR_SUCCESS);
    EXPECT_EQ(RunPeer(nullptr, {"putquiet", "KX\\Kept\\Vault", "BindState", "3"}), "status=0");
    EXPECT_EQ(read(), 3);
    ASSERT_EQ(m_client->CacheBelow(Hive::Settings, u"KX\\Kept", &kept), ERROR_SUCCESS);

    EXPECT_EQ(RunPeer(nullptr, {"deltree", "KX\\Kept"}), "status=0");
    EXPECT_TRUE(eventually(-1));
    EXPECT_EQ(m_client->Unsubscribe(kept), ERROR_SUCCESS);
}

TEST_F(SettingsDaemonTest, KilledDaemonComesBackWithTheLastCommittedValue) {
    CallbackLog log;
    DWORD cookie = 0;
    ASSERT_EQ(m_client->Subscribe(Hive::Settings, u"KX\\Counter", 0, log.Callback(), &cookie),
              ERROR_SUCCESS);
    Child writer = Peer(nullptr, {"putloop", "KX\\Counter", "n"});
    DWORD acknowledged = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string line = writer.ReadLine();
        ASSERT_FALSE(line.empty() || line == "failed");
        acknowledged = DWORD(std::stoul(line));
    }
    // Killed while the writer keeps putting.
    KillDaemon();
    // Every value the writer saw acknowledged before the end is there.
    for (;;) {
        const std::string line = writer.ReadLine();
        if (line.empty() || line == "failed") {
            break;
        }
        acknowledged = DWORD(std::stoul(line));
    }
    writer.Wait();
    StartDaemon();
    const std::string answer = RunPeer(nullptr, {"get", "KX\\Counter", "n"});
    ASSERT_EQ(answer.rfind("status=0 value=", 0), 0u) << answer;
    const DWORD stored = DWORD(std::stoul(answer.substr(15)));
    EXPECT_GE(stored, acknowledged);
    EXPECT_LE(stored, acknowledged + 1);

    // This process's client made its subscription again and was told to
    // look again (the puts above were silent); a put from another process
    // reaches it.
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_EQ(RunPeer(nullptr, {"put", "KX\\Counter", "n", "5"}), "status=0");
    ASSERT_TRUE(log.WaitFor(2));
}

TEST_F(SettingsDaemonTest, HostileFramesCostOnlyTheirOwnConnection) {
    CallbackLog log;
    DWORD cookie = 0;
    ASSERT_EQ(m_client->Subscribe(Hive::Settings, u"KX\\Probe", 0, log.Callback(), &cookie),
              ERROR_SUCCESS);
    const KeyId key = CreateKey(u"KX\\Probe");
    auto closedByDaemon = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kDeadlineMs) != 1) {
            return false;
        }
        char byte;
        return read(fd, &byte, 1) <= 0;  // an end, or a reset
    };
    // A length past the bound, and one shorter than a header: closed.
    for (const std::vector<BYTE>& bytes :
         {std::vector<BYTE>{0xFF, 0xFF, 0xFF, 0xFF}, std::vector<BYTE>{0x02, 0, 0, 0, 1, 2}}) {
        const int fd = RawConnect();
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_TRUE(closedByDaemon(fd));
        close(fd);
    }
    // A well-framed request that does not parse: an error reply, and the
    // connection stays.
    {
        const int fd = RawConnect();
        CFrameWriter bad(9, Op::QueryValue);
        bad.U8(7).U64(1).U32(0xFFFFFFFFu);
        std::vector<BYTE> frame;
        ASSERT_TRUE(bad.Finish(&frame));
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
            BYTE reply[14];
            size_t got = 0;
            while (got < sizeof(reply)) {
                const ssize_t n = read(fd, reply + got, sizeof(reply) - got);
                ASSERT_GT(n, 0);
                got += size_t(n);
            }
            CFrameReader reader(std::span<const BYTE>(reply + 4, 10));
            EXPECT_EQ(reader.RequestId(), 9u);
            EXPECT_EQ(reader.Operation(), Op::Reply);
            EXPECT_EQ(reader.U32(), ERROR_INVALID_PARAMETER);
        }
        close(fd);
    }
    // Half a frame, then the sender dies; random bytes from another.
    {
        const int fd = RawConnect();
        const BYTE half[] = {100, 0, 0, 0, 1, 2, 3};
        ASSERT_EQ(write(fd, half, sizeof(half)), ssize_t(sizeof(half)));
        close(fd);
        std::mt19937 random(1234);
        for (int round = 0; round < 20; ++round) {
            const int noisy = RawConnect();
            std::vector<BYTE> noise(1 + random() % 300);
            for (auto& byte : noise) {
                byte = BYTE(random());
            }
            ASSERT_EQ(write(noisy, noise.data(), noise.size()), ssize_t(noise.size()));
            close(noisy);
        }
    }
    // A client killed in the middle of its puts.
    Child writer = Peer(nullptr, {"putloop", "KX\\Probe", "n"});
    ASSERT_FALSE(writer.ReadLine().empty());
    writer.Kill();
    // The daemon still serves, and its other clients still hear of changes.
    const size_t before = log.Count();
    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"after", REG_DWORD, DwordBytes(3), true),
              ERROR_SUCCESS);
    ASSERT_TRUE(log.WaitFor(before + 1));
    EXPECT_EQ(RunPeer(nullptr, {"get", "KX\\Probe", "after"}), "status=0 value=3");
}

TEST_F(SettingsDaemonTest, RuleTableHoldsForTestUsers) {
    TestUser one, two;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    ASSERT_TRUE(FindUser("vxtest2", &two)) << "the set-up must create the user vxtest2";
    ASSERT_NE(RunPeer(&one, {"get", "X", "y"}), "setuid-failed");

    // Root seeds what the users then try.
    const KeyId machine = CreateKey(u"WMB\\kx");
    ASSERT_EQ(m_client->SetValue(Hive::Settings, machine, u"Url", REG_DWORD, DwordBytes(1), false),
              ERROR_SUCCESS);
    const std::string userKey = "KX\\" + one.sid;
    const std::string otherKey = "KX\\" + two.sid;
    const std::string syncState = "VOLATILE_DATA\\KX\\SyncState\\" + one.sid;
    struct Case {
        const TestUser* user;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string denied = "status=" + std::to_string(ERROR_ACCESS_DENIED);
    const std::vector<Case> cases = {
        // Machine keys: read by all, written by root.
        {&one, {"get", "WMB\\kx", "Url"}, "status=0 value=1"},
        {&one, {"put", "WMB\\kx", "Url", "2"}, denied},
        {&one, {"put", "VxClient\\OBJID", "x", "2"}, denied},
        // A user's keys: that user and root.
        {&one, {"put", userKey, "Notify", "1"}, "status=0"},
        {&one, {"get", userKey, "Notify"}, "status=0 value=1"},
        {&two, {"get", userKey, "Notify"}, denied + " value="},
        {&two, {"put", userKey + "\\acct", "x", "1"}, denied},
        {&one, {"put", syncState, "State", "3"}, "status=0"},
        {&two, {"get", syncState, "State"}, denied + " value="},
        {nullptr, {"get", userKey, "Notify"}, "status=0 value=1"},
        // Shared keys: all.
        {&two, {"put", "KX\\PauseSync", "Paused", "1"}, "status=0"},
        {&one, {"put", "KX\\PauseSync", "Paused", "0"}, "status=0"},
        {&two, {"put", "VOLATILE_DATA\\KX\\NetworkState", "Online", "1"}, "status=0"},
        // A tree that holds other users' keys is root's to delete.
        {&two, {"deltree", "KX"}, denied},
        {&two, {"deltree", userKey}, denied},
        {&two, {"subscribe", userKey}, denied},
        // Secret values: their writer and root.
        {&one, {"putstr", "Connections\\Proxy\\HTTP", "Password", "hunter2"}, "status=0"},
        {&one, {"getstr", "Connections\\Proxy\\HTTP", "Password"}, "status=0 value=hunter2"},
        {&two, {"getstr", "Connections\\Proxy\\HTTP", "Password"}, denied + " value="},
        {nullptr, {"getstr", "Connections\\Proxy\\HTTP", "Password"}, "status=0 value=hunter2"},
        {&two, {"putstr", "KX\\OpenID", "openid.mac_key", "k2"}, "status=0"},
        {&one, {"getstr", "KX\\OpenID", "openid.mac_key"}, denied + " value="},
        {&one, {"putstr", "KX\\OpenID", "openid.assoc_handle", "h"}, "status=0"},
        {&two, {"getstr", "KX\\OpenID", "openid.assoc_handle"}, "status=0 value=h"},
        // The registry functions of a peer go through the daemon too.
        {&one, {"regput", one.sid + "\\Software\\A", "v", "5"}, "status=0 value="},
        {&one, {"regget", one.sid + "\\Software\\A", "v"}, "status=0 value=5"},
        {&two, {"regget", one.sid + "\\Software\\A", "v"}, denied + " value="},
        {&two, {"regput", one.sid + "\\Software\\B", "v", "5"}, denied + " value="},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) {
            shown += arg + " ";
        }
        EXPECT_EQ(RunPeer(c.user, c.args), c.expected) << (c.user == &one   ? "vxtest1: "
                                                           : c.user == &two ? "vxtest2: "
                                                                            : "root: ")
                                                       << shown;
    }
    // Another user's key stayed as its owner left it.
    EXPECT_EQ(RunPeer(&one, {"get", userKey, "Notify"}), "status=0 value=1");

    // A subscription on the shared parent hears only of keys its user may read.
    Child subscriber = Peer(&one, {"subscribe", "KX\\*"});
    ASSERT_EQ(subscriber.ReadLine(), "ready");
    const KeyId foreign = CreateKey(Utf8ToUtf16(otherKey).value());
    ASSERT_EQ(m_client->SetValue(Hive::Settings, foreign, u"x", REG_DWORD, DwordBytes(1), true),
              ERROR_SUCCESS);
    const KeyId own = CreateKey(Utf8ToUtf16(userKey).value());
    ASSERT_EQ(m_client->SetValue(Hive::Settings, own, u"x", REG_DWORD, DwordBytes(1), true),
              ERROR_SUCCESS);
    EXPECT_EQ(subscriber.ReadLine(), "changed=" + userKey);
    subscriber.Wait();
}

TEST_F(SettingsDaemonTest, RegistryFunctionsOfThisProcessGoThroughTheDaemon) {
    setenv("VX_SETTINGS_SOCKET", m_socket.c_str(), 1);
    vxreg::SetRegistryBackend(nullptr);
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\State", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    const DWORD value = 9;
    ASSERT_EQ(RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
    DWORD subKeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 1u);
    WCHAR name[16];
    DWORD nameLength = 16;
    ASSERT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Level");
    RegCloseKey(key);
    // Written by this process, read by the store the daemon keeps.
    KeyId stored = 0;
    ASSERT_EQ(
        m_client->OpenKey(Hive::Registry, vxstore::kRootKey,
                          u"HKEY_LOCAL_MACHINE\\software\\vorlinde\\state", KEY_READ, &stored),
        ERROR_SUCCESS);
    vxstore::KeyInfo info;
    ASSERT_EQ(m_client->QueryInfo(Hive::Registry, stored, &info), ERROR_SUCCESS);
    EXPECT_TRUE(info.isVolatile);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde"), ERROR_SUCCESS);
    EXPECT_EQ(m_client->QueryInfo(Hive::Registry, stored, &info), ERROR_KEY_DELETED);
    vxreg::SetRegistryBackend(nullptr);
    unsetenv("VX_SETTINGS_SOCKET");
}

TEST_F(SettingsDaemonTest, DaemonOfOneUserServesOnlyThatUser) {
    TestUser one, two;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    ASSERT_TRUE(FindUser("vxtest2", &two)) << "the set-up must create the user vxtest2";
    m_client.reset();
    KillDaemon();
    StartDaemon(&one);
    // Its own user writes machine keys as the installer would.
    EXPECT_EQ(RunPeer(&one, {"put", "WMB\\kx", "Port", "8"}), "status=0");
    EXPECT_EQ(RunPeer(&one, {"get", "WMB\\kx", "Port"}), "status=0 value=8");
    // Another user's client does not trust it, and the daemon does not serve
    // that user: a connection of theirs is closed unanswered.
    EXPECT_EQ(RunPeer(&two, {"get", "WMB\\kx", "Port"}),
              "status=" + std::to_string(ERROR_ACCESS_DENIED) + " value=");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!BecomeUser(two)) {
            _exit(3);
        }
        const int fd = RawConnect();
        CFrameWriter request(1, Op::ActiveSession);
        std::vector<BYTE> frame;
        request.Finish(&frame);
        // The daemon may have closed already: no SIGPIPE, and a reset (data
        // left unread) is as closed as an end.
        [[maybe_unused]] const ssize_t sent = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char byte;
        _exit(poll(&p, 1, kDeadlineMs) == 1 && read(fd, &byte, 1) <= 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A client does not trust a daemon of another ordinary user with its keys.
    CSettingsClient rootClient(m_socket);
    EXPECT_EQ(rootClient.Connect(), ERROR_ACCESS_DENIED);
}

TEST_F(SettingsDaemonTest, EventLogSessionsAndThePipeProbe) {
    TestUser one;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    std::mutex lock;
    std::condition_variable changed;
    int notified = 0;
    DWORD cookie = 0;
    ASSERT_EQ(m_client->SubscribeEventLog(
                  [&] {
                      std::lock_guard guard(lock);
                      ++notified;
                      changed.notify_all();
                  },
                  &cookie),
              ERROR_SUCCESS);
    EXPECT_EQ(RunPeer(&one, {"event", "first"}), "status=0 number=1");
    EXPECT_EQ(RunPeer(nullptr, {"event", "second"}), "status=0 number=2");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kDeadlineMs),
                                     [&] { return notified >= 2; }));
    }
    uint32_t oldest = 0, count = 0;
    ASSERT_EQ(m_client->EventLogInfo(&oldest, &count), ERROR_SUCCESS);
    EXPECT_EQ(oldest, 1u);
    EXPECT_EQ(count, 2u);
    std::vector<EventRecord> records;
    ASSERT_EQ(m_client->ReadEvents(oldest, 100, &records), ERROR_SUCCESS);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strings, std::vector<std::u16string>{u"first"});
    EXPECT_EQ(records[0].source, u"Tolvak Orve");
    EXPECT_EQ(records[0].type, 4);
    EXPECT_EQ(records[0].writerUid, one.uid);
    EXPECT_EQ(records[1].writerUid, 0u);
    ASSERT_EQ(m_client->ReadEvents(2, 100, &records), ERROR_SUCCESS);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].strings[0], u"second");

    // The session table: the daemon stamps the caller's uid.
    DWORD session = 0;
    EXPECT_EQ(m_client->ActiveSession(&session), ERROR_NOT_FOUND);
    Child host = Peer(&one, {"hold", "3"});
    ASSERT_EQ(host.ReadLine(), "status=0");
    ASSERT_EQ(m_client->SessionOfUser(one.uid, &session), ERROR_SUCCESS);
    EXPECT_EQ(session, 3u);
    EXPECT_EQ(m_client->SessionOfUser(0, &session), ERROR_NOT_FOUND);
    ASSERT_EQ(m_client->RegisterSession(5), ERROR_SUCCESS);
    ASSERT_EQ(m_client->ActiveSession(&session), ERROR_SUCCESS);
    EXPECT_EQ(session, 5u);
    host.Kill();

    // The settings manager's pipe of the silo answers while the daemon runs;
    // another silo's does not.
    setenv("VX_SETTINGS_SOCKET", m_socket.c_str(), 1);
    EXPECT_TRUE(SettingsDaemonAnswers(SettingsPipePath(u"silo7")));
    EXPECT_FALSE(SettingsDaemonAnswers(SettingsPipePath(u"silo8")));
    unsetenv("VX_SETTINGS_SOCKET");

    // Only root or the daemon's own user may end it.
    EXPECT_EQ(m_client->Terminate(), ERROR_SUCCESS);
    EXPECT_EQ(WEXITSTATUS(m_daemon.Wait()), 0);
}

// Large records travel in several replies, so a reader that asks for the
// most records per read still gets through them to what follows; a record
// too large for any reply is refused when reported, never kept unreadable.
TEST_F(SettingsDaemonTest, EveryAcknowledgedEventRecordCanBeRead) {
    auto recordOf = [](size_t strings, size_t units, size_t dataBytes) {
        EventRecord record;
        record.source = u"S";
        record.type = 4;
        record.strings.assign(strings, std::u16string(units, u'x'));
        record.data.assign(dataBytes, 7);
        return record;
    };
    // Its request fills a frame exactly; its reply would not fit in one.
    const EventRecord tooLarge = recordOf(kMaxEventStrings, 32765, 484);
    uint32_t number = 0;
    EXPECT_EQ(m_client->ReportEvent(tooLarge, &number), ERROR_INVALID_PARAMETER);

    const EventRecord large = recordOf(kMaxEventStrings, 12 * 1024, 0);  // 6 MiB
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_client->ReportEvent(large, &number), ERROR_SUCCESS);
    }
    EventRecord last = recordOf(1, 4, 0);
    last.strings[0] = u"last";
    uint32_t lastNumber = 0;
    ASSERT_EQ(m_client->ReportEvent(last, &lastNumber), ERROR_SUCCESS);

    uint32_t oldest = 0, count = 0;
    ASSERT_EQ(m_client->EventLogInfo(&oldest, &count), ERROR_SUCCESS);
    ASSERT_EQ(count, 4u);
    std::vector<uint32_t> seen;
    for (uint32_t from = oldest; from <= lastNumber;) {
        std::vector<EventRecord> records;
        ASSERT_EQ(m_client->ReadEvents(from, kMaxEventsPerRead, &records), ERROR_SUCCESS);
        ASSERT_FALSE(records.empty());
        for (const auto& record : records) {
            seen.push_back(record.number);
            EXPECT_EQ(record.strings.size(), record.number == lastNumber ? 1u : kMaxEventStrings);
        }
        from = records.back().number + 1;
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{oldest, oldest + 1, oldest + 2, lastNumber}));
}

// Records posted without waiting for the daemon are all stored, each
// writer's in the order posted, and a read of the log from the same client
// (or after a posting client is gone) sees every one of them. A daemon that
// restarts between two posts takes the next one.
TEST_F(SettingsDaemonTest, PostedEventRecordsAreStoredInOrderBeforeAReadSeesTheLog) {
    auto recordOf = [](const std::u16string& writer, int index) {
        EventRecord record;
        record.source = u"S";
        record.type = 4;
        record.strings = {writer, Utf8ToUtf16(std::to_string(index)).value_or(u"")};
        return record;
    };
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            const std::u16string writer(1, char16_t(u'a' + t));
            for (int i = 0; i < kEach; ++i) {
                ASSERT_EQ(m_client->ReportEvent(recordOf(writer, i), nullptr), ERROR_SUCCESS);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    {
        CSettingsClient gone(m_socket);
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(gone.ReportEvent(recordOf(u"gone", i), nullptr), ERROR_SUCCESS);
        }
    }
    auto readAll = [&] {
        std::map<std::u16string, std::vector<int>> seen;
        std::vector<EventRecord> records;
        for (uint32_t from = 1;; from = records.back().number + 1) {
            EXPECT_EQ(m_client->ReadEvents(from, kMaxEventsPerRead, &records), ERROR_SUCCESS);
            if (records.empty()) {
                return seen;
            }
            for (const EventRecord& record : records) {
                seen[record.strings[0]].push_back(
                    std::stoi(Utf16ToUtf8(record.strings[1]).value_or("-1")));
            }
        }
    };
    std::vector<int> inOrder(kEach);
    for (int i = 0; i < kEach; ++i) {
        inOrder[i] = i;
    }
    auto seen = readAll();
    ASSERT_EQ(seen.size(), size_t(kThreads + 1));
    for (const auto& [writer, indexes] : seen) {
        EXPECT_EQ(indexes, inOrder) << Utf16ToUtf8(writer).value_or("?");
    }

    KillDaemon();
    StartDaemon();
    ASSERT_EQ(m_client->ReportEvent(recordOf(u"after", 0), nullptr), ERROR_SUCCESS);
    seen = readAll();
    EXPECT_EQ(seen[u"after"], std::vector<int>{0});
    EXPECT_EQ(seen[u"a"], inOrder) << "the records stored before the restart stay";
}

// Large records push the oldest out of the log long before its count does, so
// one user's reports cannot fill the disk; the newest stay readable.
TEST_F(SettingsDaemonTest, TheEventLogIsBoundedInBytes) {
    EventRecord large;
    large.source = u"S";
    large.type = 4;
    large.strings.assign(kMaxEventStrings, std::u16string(12 * 1024, u'x'));  // 6 MiB
    uint32_t number = 0;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(m_client->ReportEvent(large, &number), ERROR_SUCCESS);
    }
    uint32_t oldest = 0, count = 0;
    ASSERT_EQ(m_client->EventLogInfo(&oldest, &count), ERROR_SUCCESS);
    EXPECT_LT(count, 16u);
    EXPECT_GE(count, 2u);
    EXPECT_EQ(oldest + count - 1, number);
    std::vector<EventRecord> records;
    ASSERT_EQ(m_client->ReadEvents(number, 1, &records), ERROR_SUCCESS);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].strings, large.strings);
}

// A session number belongs to the live session host that registered it: a
// host of another user cannot take it (root's lookup would then lead to the
// impostor's channels), a restarted host of the same user can, and once the
// registrant has exited the registration answers no lookup and is free.
TEST_F(SettingsDaemonTest, ALiveSessionIsNotTakenByAnotherUser) {
    TestUser one, two;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    ASSERT_TRUE(FindUser("vxtest2", &two)) << "the set-up must create the user vxtest2";
    const std::string denied = "status=" + std::to_string(ERROR_ACCESS_DENIED);
    const std::string notFound = "error " + std::to_string(ERROR_NOT_FOUND);
    auto userOf = [&](DWORD sessionId) {
        uint32_t uid = 0;
        const DWORD error = m_client->UserOfSession(sessionId, &uid);
        return error == ERROR_SUCCESS ? std::to_string(uid) : "error " + std::to_string(error);
    };
    auto sessionOf = [&](uid_t uid) {
        DWORD sessionId = 0;
        const DWORD error = m_client->SessionOfUser(uid, &sessionId);
        return error == ERROR_SUCCESS ? std::to_string(sessionId)
                                      : "error " + std::to_string(error);
    };
    auto active = [&] {
        DWORD sessionId = 0;
        const DWORD error = m_client->ActiveSession(&sessionId);
        return error == ERROR_SUCCESS ? std::to_string(sessionId)
                                      : "error " + std::to_string(error);
    };

    Child first = Peer(&one, {"hold", "4"});
    ASSERT_EQ(first.ReadLine(), "status=0");
    Child other = Peer(&two, {"hold", "6"});
    ASSERT_EQ(other.ReadLine(), "status=0");
    // The refused attempts cost vxtest2 nothing: its own session stays.
    EXPECT_EQ(RunPeer(&two, {"session", "4"}), denied);
    // Session 0 is the service's: no user's host takes it.
    EXPECT_EQ(RunPeer(&two, {"session", "0"}), denied);
    EXPECT_EQ(userOf(0), notFound);
    EXPECT_EQ(userOf(4), std::to_string(one.uid));
    EXPECT_EQ(sessionOf(two.uid), "6");
    EXPECT_EQ(active(), "6");

    // A restarted host of the same user takes the session over; the earlier
    // host's exit then frees nothing.
    Child second = Peer(&one, {"hold", "4"});
    ASSERT_EQ(second.ReadLine(), "status=0");
    EXPECT_EQ(active(), "4");
    first.Kill();
    EXPECT_EQ(RunPeer(&two, {"session", "4"}), denied);
    EXPECT_EQ(userOf(4), std::to_string(one.uid));

    // Its registrant gone, the registration is stale.
    second.Kill();
    EXPECT_EQ(userOf(4), notFound);
    EXPECT_EQ(sessionOf(one.uid), notFound);
    EXPECT_EQ(active(), "6");
    other.Kill();
    EXPECT_EQ(active(), notFound);
    Child taker = Peer(&two, {"hold", "4"});
    ASSERT_EQ(taker.ReadLine(), "status=0");
    EXPECT_EQ(userOf(4), std::to_string(two.uid));
    EXPECT_EQ(sessionOf(two.uid), "4");
    // Root may register any number.
    EXPECT_EQ(m_client->RegisterSession(4), ERROR_SUCCESS);
    EXPECT_EQ(userOf(4), "0");
    taker.Kill();
}

// The session table outlives a restart of the daemon: a session host that
// lives on keeps its session (its own client makes no call to register it
// again), and one that exited meanwhile is not brought back.
TEST_F(SettingsDaemonTest, ARestartedDaemonKeepsTheLiveSessionHosts) {
    TestUser one, two;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    ASSERT_TRUE(FindUser("vxtest2", &two)) << "the set-up must create the user vxtest2";
    Child host = Peer(&one, {"hold", "4"});
    ASSERT_EQ(host.ReadLine(), "status=0");
    Child gone = Peer(&two, {"hold", "6"});
    ASSERT_EQ(gone.ReadLine(), "status=0");
    gone.Kill();

    KillDaemon();
    StartDaemon();
    DWORD session = 0;
    ASSERT_EQ(m_client->SessionOfUser(one.uid, &session), ERROR_SUCCESS);
    EXPECT_EQ(session, 4u);
    uint32_t uid = 0;
    ASSERT_EQ(m_client->UserOfSession(4, &uid), ERROR_SUCCESS);
    EXPECT_EQ(uid, one.uid);
    ASSERT_EQ(m_client->ActiveSession(&session), ERROR_SUCCESS);
    EXPECT_EQ(session, 4u);
    EXPECT_EQ(m_client->SessionOfUser(two.uid, &session), ERROR_NOT_FOUND);
    EXPECT_EQ(RunPeer(&two, {"session", "4"}), "status=" + std::to_string(ERROR_ACCESS_DENIED));

    host.Kill();
    EXPECT_EQ(m_client->UserOfSession(4, &uid), ERROR_NOT_FOUND);

    // After a reboot no registration of the boot before holds, even where a
    // process of the new boot has the registrant's pid and start time.
    Child next = Peer(&one, {"hold", "5"});
    ASSERT_EQ(next.ReadLine(), "status=0");
    KillDaemon();
    StartDaemon(nullptr, "boot-2");
    EXPECT_EQ(m_client->SessionOfUser(one.uid, &session), ERROR_NOT_FOUND);
    next.Kill();
}

// Connections are bounded per user: one user holding more than the daemon
// serves in all shuts out neither root nor another user, and gets its room
// back when its connections end.
TEST_F(SettingsDaemonTest, OneUserCannotTakeEveryConnection) {
    TestUser one, two;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    ASSERT_TRUE(FindUser("vxtest2", &two)) << "the set-up must create the user vxtest2";
    const KeyId key = CreateKey(u"KX\\PauseSync");
    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"Paused", REG_DWORD, DwordBytes(1), false),
              ERROR_SUCCESS);

    Child holder = Peer(&one, {"connections", "1100"});
    const std::string held = holder.ReadLine();
    ASSERT_EQ(held.rfind("answered=", 0), 0u) << held;
    EXPECT_GT(std::stoul(held.substr(9)), 0u);
    EXPECT_EQ(RunPeer(nullptr, {"get", "KX\\PauseSync", "Paused"}), "status=0 value=1");
    EXPECT_EQ(RunPeer(&two, {"get", "KX\\PauseSync", "Paused"}), "status=0 value=1");
    holder.Kill();
    EXPECT_EQ(RunPeer(&one, {"get", "KX\\PauseSync", "Paused"}), "status=0 value=1");
}

// A path of 64 KiB: 128 names of 255 units below top.
std::u16string DeepPath(std::u16string top) {
    for (int i = 0; i < 128; ++i) {
        top += u"\\" + std::u16string(255, u'n');
    }
    return top;
}

// Notifications pile up for a user that stops reading only to a bound per
// user: past it that user's fullest connections are dropped, not all of them,
// and another user's subscriber still hears of the change.
TEST_F(SettingsDaemonTest, AUserThatStopsReadingHoldsBoundedMemory) {
    TestUser one, two;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    ASSERT_TRUE(FindUser("vxtest2", &two)) << "the set-up must create the user vxtest2";
    // Each notification of this key carries its 64 KiB path.
    const KeyId key = CreateKey(DeepPath(u"KX\\Flood"));
    // 16 MiB per connection, 160 MiB in all.
    Child flood = Peer(&one, {"flood", "KX\\Flood\\*", "10", "256"});
    ASSERT_EQ(flood.ReadLine(), "ready");
    Child other = Peer(&two, {"subscribe", "KX\\Flood\\*"});
    ASSERT_EQ(other.ReadLine(), "ready");

    // The daemon has queued every notification once the write is answered;
    // only then does the flood peer start reading, so what it finds closed
    // does not depend on how fast it reads.
    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"v", REG_DWORD, DwordBytes(1), true),
              ERROR_SUCCESS);
    ASSERT_TRUE(flood.Write("go\n"));
    const std::string closed = flood.ReadLine();
    ASSERT_EQ(closed.rfind("closed=", 0), 0u) << closed;
    EXPECT_GE(std::stoul(closed.substr(7)), 1u);
    EXPECT_LT(std::stoul(closed.substr(7)), 10u);
    EXPECT_NE(closed.find(" wrong=0"), std::string::npos) << closed;
    EXPECT_EQ(other.ReadLine().rfind("changed=KX\\Flood\\nnn", 0), 0u);
    flood.Wait();
    other.Wait();
}

// The daemon's resident memory, from its status file; 0 when unread.
size_t ResidentBytes(pid_t pid) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib * 1024;
}

// Subscriptions are bounded per user by their number and the length of their
// paths: a user subscribing with the longest paths a frame allows holds little
// of the daemon's memory, and another user still subscribes.
TEST_F(SettingsDaemonTest, AUserSubscribingWithLongPathsHoldsBoundedMemory) {
    TestUser one, two;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    ASSERT_TRUE(FindUser("vxtest2", &two)) << "the set-up must create the user vxtest2";
    const size_t before = ResidentBytes(m_daemon.pid);
    ASSERT_GT(before, 0u);
    // Paths of 128 Ki units, as many as one connection may have.
    Child holder = Peer(&one, {"longsubs", "500", "4096"});
    const std::string answer = holder.ReadLine();
    EXPECT_EQ(answer.substr(answer.find(' ')), " status=" + std::to_string(ERROR_OUTOFMEMORY))
        << answer;
    EXPECT_LT(ResidentBytes(m_daemon.pid), before + 128 * 1024 * 1024);
    Child other = Peer(&two, {"longsubs", "500", "1"});
    EXPECT_EQ(other.ReadLine(), "accepted=1 status=0");
    other.Kill();
    holder.Kill();
}

// A change of a long path heard by many subscribers is made once and shared by
// their queues, each with its own cookie: the daemon's memory (and the work
// the write waits for) does not grow with the path times the subscribers.
TEST_F(SettingsDaemonTest, SubscribersOfOneChangeShareItsNotification) {
    TestUser one;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    const KeyId key = CreateKey(DeepPath(u"KX\\Shared"));
    // 50 MiB if every queue had the 64 KiB path of its own, within the bounds.
    Child flood = Peer(&one, {"flood", "KX\\Shared\\*", "2", "400"});
    ASSERT_EQ(flood.ReadLine(), "ready");
    const size_t before = ResidentBytes(m_daemon.pid);
    ASSERT_GT(before, 0u);

    ASSERT_EQ(m_client->SetValue(Hive::Settings, key, u"v", REG_DWORD, DwordBytes(1), true),
              ERROR_SUCCESS);
    EXPECT_LT(ResidentBytes(m_daemon.pid), before + 16 * 1024 * 1024);
    ASSERT_TRUE(flood.Write("go\n"));
    EXPECT_EQ(flood.ReadLine(), "closed=0 wrong=0");
    flood.Wait();
}

// Frames begun and not finished are bounded across one user's connections: a
// user sending all but the last byte of the largest frame on many connections
// keeps only a few of them (the bound holds four such frames at most), and
// root is still served.
TEST_F(SettingsDaemonTest, AUserLeavingFramesUnfinishedHoldsBoundedMemory) {
    TestUser one;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    const std::string answered = RunPeer(&one, {"halfframes", "16"});  // 256 MiB in all
    ASSERT_EQ(answered.rfind("answered=", 0), 0u) << answered;
    EXPECT_GE(std::stoul(answered.substr(9)), 1u);
    EXPECT_LE(std::stoul(answered.substr(9)), 4u);
    const KeyId key = CreateKey(u"KX\\PauseSync");
    EXPECT_EQ(m_client->SetValue(Hive::Settings, key, u"Paused", REG_DWORD, DwordBytes(1), false),
              ERROR_SUCCESS);
}

// A root daemon puts its files only in folders of root or its own user (a
// link planted by another user is refused), and leaves the mode of a folder
// that was there before it alone, apart from letting every user through.
TEST_F(SettingsDaemonTest, FoldersOfOtherUsersOrLinksTheyPlantedAreRefused) {
    ASSERT_EQ(geteuid(), 0u) << "the daemon runs as root, the planter as vxtest1";
    TestUser one;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    // Starts a daemon and ends it: whether it started.
    auto starts = [&](const std::string& state, const std::string& socket) {
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        vxtest::SpawnOptions options;
        options.keepFd = ready[1];
        Child daemon;
        daemon.pid = vxtest::SpawnChild(
            std::string(VX_BIN_DIR) + "/vxsetd",
            {"--state", state, "--socket", socket, "--ready-fd", std::to_string(ready[1])},
            options);
        close(ready[1]);
        daemon.out = ready[0];
        char byte = 0;
        pollfd p{ready[0], POLLIN, 0};
        const bool started = poll(&p, 1, kDeadlineMs) == 1 && read(ready[0], &byte, 1) == 1;
        kill(daemon.pid, SIGTERM);
        daemon.Wait();
        return started;
    };
    auto modeOf = [](const std::string& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0u;
    };
    const std::string base = m_dir + "/folders";
    // Root's folder that a planted link points to.
    const std::string victim = base + "/victim";
    fs::create_directories(victim);
    ASSERT_EQ(chmod(victim.c_str(), 0751), 0);
    const std::string planted = base + "/planted";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), one.uid, one.gid), 0);
    // A folder of vxtest1's, and a scratch folder every user writes to.
    const std::string foreign = base + "/foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(chown(foreign.c_str(), one.uid, one.gid), 0);
    const std::string scratch = base + "/scratch";
    fs::create_directories(scratch);
    ASSERT_EQ(chmod(scratch.c_str(), 01777), 0);

    struct Case {
        const char* what;
        std::string state;
        std::string socket;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"a planted link as the state folder", planted, base + "/run1/s.sock", false},
        {"a planted link as the socket folder", base + "/state2", planted + "/s.sock", false},
        {"another user's socket folder", base + "/state3", foreign + "/s.sock", false},
        {"another user's state folder", foreign, base + "/run4/s.sock", false},
        {"a scratch folder for the socket", base + "/state5", scratch + "/s.sock", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(starts(c.state, c.socket), c.starts) << c.what;
    }
    EXPECT_EQ(modeOf(victim), 0751u);
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(fs::is_empty(foreign));
    EXPECT_EQ(modeOf(scratch), 01777u);
    // What the daemon made: the socket for all, the state for itself.
    EXPECT_EQ(modeOf(base + "/state5"), 0700u);
    EXPECT_EQ(modeOf(m_socket), 0666u);
}

// A daemon that ends removes its socket and its silos' pipe names only while
// they are still the ones it made: those of a daemon started meanwhile stay.
TEST_F(SettingsDaemonTest, AnEndingDaemonRemovesOnlyWhatItMade) {
    const std::string pipe = fs::path(m_socket).parent_path() / "vxSet_silo7";
    ASSERT_TRUE(fs::is_symlink(pipe));
    // What a daemon started meanwhile put in their place.
    ASSERT_EQ(rename(m_socket.c_str(), (m_socket + ".old").c_str()), 0);
    { std::ofstream(m_socket) << "new"; }
    // Made beside and moved over the old one, so that it cannot reuse its
    // inode number.
    ASSERT_EQ(symlink(m_socket.c_str(), (pipe + ".new").c_str()), 0);
    ASSERT_EQ(rename((pipe + ".new").c_str(), pipe.c_str()), 0);
    kill(m_daemon.pid, SIGTERM);
    EXPECT_EQ(WEXITSTATUS(m_daemon.Wait()), 0);
    EXPECT_TRUE(fs::exists(m_socket));
    EXPECT_TRUE(fs::is_symlink(pipe));

    // Ended with nothing replaced, it leaves nothing behind.
    ASSERT_EQ(unlink(m_socket.c_str()), 0);
    ASSERT_EQ(unlink(pipe.c_str()), 0);
    StartDaemon();
    ASSERT_TRUE(fs::is_symlink(pipe));
    kill(m_daemon.pid, SIGTERM);
    EXPECT_EQ(WEXITSTATUS(m_daemon.Wait()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_socket)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
}

// Every process sees the settings manager's pipe and terminate event of the
// daemon's silo while it runs; signalling the event ends the daemon when root
// signals it, never when another user does.
TEST_F(SettingsDaemonTest, ThePipeAndTheTerminateEventOfTheSiloAnswerWhileTheDaemonRuns) {
    ASSERT_EQ(geteuid(), 0u) << "the event is signalled as the test user vxtest1";
    TestUser one;
    ASSERT_TRUE(FindUser("vxtest1", &one)) << "the set-up must create the user vxtest1";
    EXPECT_EQ(RunPeer(nullptr, {"probe", "silo8"}), "pipe=0 event=0 set=0");
    EXPECT_EQ(RunPeer(&one, {"probe", "silo7"}), "pipe=1 event=1 set=1");
    // Another user's signal is refused by the daemon.
    EXPECT_EQ(RunPeer(nullptr, {"session", "3"}), "status=0");
    EXPECT_EQ(RunPeer(nullptr, {"probe", "silo7"}), "pipe=1 event=1 set=1");
    EXPECT_EQ(WEXITSTATUS(m_daemon.Wait()), 0);
    EXPECT_EQ(RunPeer(nullptr, {"probe", "silo7"}), "pipe=0 event=0 set=0");
}

}  // namespace
