// The command channels across two real processes: replies, nested sends,
// calls back over the caller's connection, the handler pool, deadlines on
// the test clock, hostile frames, a client killed mid-call, and the peer
// checks as the test users vxtest1 and vxtest2 (CI runs as root).
#include <gtest/gtest.h>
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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/identity/Identity.h"
#include "platform/identity/Session.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/sockets/UnixSocketAddress.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "runtime/vxset/tests/VxSetHarness.h"

using namespace ipctest;

namespace {

template <class T>
bool Ready(std::future<T>& result) {
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Set when the thread that made it ends: a thread's own objects are destroyed
// as it exits, on any kernel.
struct CThreadEndSignal {
    std::shared_ptr<std::promise<void>> ended;
    ~CThreadEndSignal() {
        if (ended) {
            ended->set_value();
        }
    }
};

// The peer program, optionally as a test user.
class CPeerProcess : public CChildProcess {
public:
    explicit CPeerProcess(std::vector<std::string> args, const char* user = nullptr)
        : CChildProcess("ipc_peer", std::move(args), user) {}
    void Kill() { Signal(SIGKILL); }
};

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(hr));
    return text;
}

class IpcChannelTest : public testing::Test {
protected:
    void SetUp() override {
        m_ipc = LoadIpc();
        ASSERT_TRUE(m_ipc) << "vxIPC.dll did not load";
    }
    // A peer serving `name`, ready when this returns.
    std::unique_ptr<CPeerProcess> Serve(const char* name, const char* user = nullptr) {
        auto peer = std::make_unique<CPeerProcess>(std::vector<std::string>{"serve", name}, user);
        EXPECT_EQ(peer->Line(), "ready");
        return peer;
    }
    CVorPtr<IVorIpcChannel> Open(const char16_t* name) {
        CVorPtr<IVorIpcChannel> channel;
        EXPECT_EQ(m_ipc->Connect(name, &channel), S_OK);
        return channel;
    }
    CVorPtr<IVorIpc> m_ipc;
};

TEST_F(IpcChannelTest, RepliesTellNoReplyFromAnEmptyReply) {
    auto peer = Serve("replies");
    auto channel = Open(u"replies");
    ASSERT_TRUE(channel);

    auto request = NewObject();
    request->SetStringW(1, u"text");
    CVorPtr<IVorBase> reply;
    ASSERT_EQ(channel->Send(kEcho, request, &reply), S_OK);
    auto data = AsData(reply);
    ASSERT_TRUE(data);
    uint32_t mark = 0;
    WCHAR text[16] = {};
    EXPECT_TRUE(data->GetUInt32(kEchoKey, &mark));
    EXPECT_EQ(mark, kEchoMark);
    EXPECT_TRUE(data->GetStringW(1, text, sizeof(text)));
    EXPECT_EQ(std::u16string(text), u"text");

    ASSERT_EQ(channel->Send(kNoReply, request, &reply), S_OK);
    EXPECT_EQ(reply.Get(), nullptr);
    ASSERT_EQ(channel->Send(kEmptyReply, request, &reply), S_OK);
    ASSERT_TRUE(AsData(reply));
    EXPECT_EQ(AsData(reply)->GetCount(), 0u);
    EXPECT_EQ(channel->Send(kUnknown, nullptr, &reply), VORIPC_E_UNKNOWNCOMMAND);
    EXPECT_EQ(reply.Get(), nullptr);
    EXPECT_EQ(channel->Close(), S_OK);
    EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), E_POINTER);
}

TEST_F(IpcChannelTest, HandlerSendsToItsOwnChannel) {
    auto peer = Serve("nested");
    auto channel = Open(u"nested");
    ASSERT_TRUE(channel);
    CVorPtr<IVorBase> reply;
    ASSERT_EQ(channel->Send(kNested, NewObject(), &reply), S_OK);
    uint32_t mark = 0;
    ASSERT_TRUE(AsData(reply));
    EXPECT_TRUE(AsData(reply)->GetUInt32(kEchoKey, &mark));
}

TEST_F(IpcChannelTest, ServerCallsBackOverTheCallersConnection) {
    auto peer = Serve("callback");
    auto channel = Open(u"callback");
    ASSERT_TRUE(channel);
    Add(channel.Get(), kClientSide, [](IVorIpcPeer* server, IVorBase* request, IVorBase** reply) {
        auto data = AsData(request);
        data->SetUInt32(7, server->GetUid() == geteuid() ? 1 : 2);
        *reply = data.Detach();
        return HRESULT(0x00000005);
    });
    CVorPtr<IVorBase> reply;
    ASSERT_EQ(channel->Send(kCallBack, NewObject(), &reply), HRESULT(0x00000005));
    uint32_t seen = 0;
    ASSERT_TRUE(AsData(reply));
    EXPECT_TRUE(AsData(reply)->GetUInt32(7, &seen));
    EXPECT_EQ(seen, 1u);
}

TEST_F(IpcChannelTest, BlockedHandlerHoldsBackNoOther) {
    auto peer = Serve("pool");
    auto channel = Open(u"pool");
    ASSERT_TRUE(channel);
    auto blocked = std::async(std::launch::async, [&] {
        CVorPtr<IVorBase> reply;
        return channel->Send(kBlock, nullptr, &reply);
    });
    // Over the same connection while the first handler waits.
    for (int i = 0; i < 3; ++i) {
        CVorPtr<IVorBase> reply;
        EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
    }
    CVorPtr<IVorBase> reply;
    EXPECT_EQ(channel->Send(kUnblock, nullptr, &reply), S_OK);
    EXPECT_EQ(blocked.get(), S_OK);
}

// Callers sharing one connection take turns reading it: each gets its own
// reply, whichever of them read it off the socket.
TEST_F(IpcChannelTest, CallersSharingAConnectionEachGetTheirOwnReply) {
    auto peer = Serve("shared");
    auto channel = Open(u"shared");
    ASSERT_TRUE(channel);
    std::vector<std::future<int>> callers;
    for (uint32_t caller = 0; caller < 8; ++caller) {
        callers.push_back(std::async(std::launch::async, [&channel, caller] {
            int wrong = 0;
            for (uint32_t call = 0; call < 50; ++call) {
                auto request = NewObject();
                request->SetUInt32(1, caller * 1000 + call);
                CVorPtr<IVorBase> reply;
                uint32_t echoed = 0;
                auto data =
                    SUCCEEDED(channel->Send(kEcho, request, &reply)) ? AsData(reply) : nullptr;
                wrong += !data || !data->GetUInt32(1, &echoed) || echoed != caller * 1000 + call;
            }
            return wrong;
        }));
    }
    for (auto& caller : callers) {
        EXPECT_EQ(caller.get(), 0);
    }
}

TEST_F(IpcChannelTest, DeadlinesRunOnTheTestClock) {
    auto peer = Serve("deadline");
    vxplat::CTestClock clock;
    CVorPtr<IVorIpcChannel> missing;
    EXPECT_EQ(m_ipc->Connect(u"no-such-channel", &missing), VORIPC_E_NOCHANNEL);
    EXPECT_EQ(missing.Get(), nullptr);
    EXPECT_EQ(m_ipc->Connect(u"", &missing), E_INVALIDARG);

    ASSERT_EQ(m_ipc->SetTimeouts(5000, 300000), S_OK);
    auto channel = Open(u"deadline");
    ASSERT_TRUE(channel);
    auto blocked = std::async(std::launch::async, [&] {
        CVorPtr<IVorBase> reply;
        return channel->Send(kBlock, nullptr, &reply);
    });
    EXPECT_TRUE(faults::AdvanceUntil(
        clock, [&] { return Ready(blocked); }, 300000));
    EXPECT_EQ(blocked.get(), VORIPC_E_TIMEOUT);
    // The late reply is dropped and the connection still serves.
    CVorPtr<IVorBase> reply;
    EXPECT_EQ(channel->Send(kUnblock, nullptr, &reply), S_OK);
    EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
}

// Raw bytes to the channel's socket; what came back before the server closed.
std::vector<uint8_t> SendRaw(const std::string& path, const std::vector<uint8_t>& bytes) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    vxplat::CUnixSocketAddress address;
    std::vector<uint8_t> answer;
    if (address.Set(path) && connect(s, address.Get(), address.Size()) == 0) {
        [[maybe_unused]] ssize_t sent = send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        shutdown(s, SHUT_WR);
        uint8_t buffer[4096];
        ssize_t got = 0;
        while ((got = recv(s, buffer, sizeof(buffer), 0)) > 0) {
            answer.insert(answer.end(), buffer, buffer + got);
        }
    }
    close(s);
    return answer;
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& body, uint32_t announced) {
    std::vector<uint8_t> frame(4 + body.size());
    for (size_t i = 0; i < 4; ++i) {
        frame[i] = uint8_t(announced >> (8 * i));
    }
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return frame;
}

TEST_F(IpcChannelTest, HostileFramesCostOtherClientsNothing) {
    auto peer = Serve("hostile");
    auto channel = Open(u"hostile");
    ASSERT_TRUE(channel);
    const std::string path = vxsettings::SettingsRunFolder() + "/ipc/hostile";
    std::vector<uint8_t> request{1, 7, 0, 0, 0};
    const auto id = GuidToBytes(kEcho);
    request.insert(request.end(), id.begin(), id.end());
    std::vector<uint8_t> badObject = request;
    badObject.push_back(1);
    badObject.insert(badObject.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0x11});
    std::mt19937 random(4);
    std::vector<uint8_t> noise(4096);
    for (auto& b : noise) {
        b = uint8_t(random());
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool errorReply;
    };
    const Case cases[] = {
        {"truncated", Framed(request, 200), false},
        {"huge length", Framed(request, 0xFFFFFFF0u), false},
        {"just past the bound", Framed(request, kVorIpcMaxFrameBytes + 1), false},
        {"unknown tag", Framed({9, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 10), false},
        {"object flag not 0 or 1",
         [&] {
             auto body = request;
             body.push_back(2);
             return Framed(body, uint32_t(body.size()));
         }(),
         false},
        {"random bytes", noise, false},
        {"bad archive", Framed(badObject, uint32_t(badObject.size())), true},
    };
    for (const auto& c : cases) {
        auto answer = SendRaw(path, c.bytes);
        if (c.errorReply) {
            ASSERT_EQ(answer.size(), 4u + 10u) << c.what;
            EXPECT_EQ(answer[4], 2) << c.what;
            HRESULT result = HRESULT(uint32_t(answer[9]) | uint32_t(answer[10]) << 8 |
                                     uint32_t(answer[11]) << 16 | uint32_t(answer[12]) << 24);
            EXPECT_EQ(result, VORIPC_E_BADFRAME) << c.what;
        } else {
            EXPECT_TRUE(answer.empty()) << c.what;
        }
        CVorPtr<IVorBase> reply;
        EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK) << c.what;
    }
}

TEST_F(IpcChannelTest, ClientThatNeverReadsItsRepliesIsHeldAtItsBound) {
    auto peer = Serve("flood");
    auto channel = Open(u"flood");
    ASSERT_TRUE(channel);
    // Far more blocking requests than may run at once on one connection.
    const auto id = GuidToBytes(kBlock);
    std::vector<uint8_t> flood;
    for (uint32_t sequence = 1; sequence <= 500; ++sequence) {
        std::vector<uint8_t> body{1, uint8_t(sequence), uint8_t(sequence >> 8), 0, 0};
        body.insert(body.end(), id.begin(), id.end());
        body.push_back(0);
        auto frame = Framed(body, uint32_t(body.size()));
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    const std::string path = vxsettings::SettingsRunFolder() + "/ipc/flood";
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    vxplat::CUnixSocketAddress address;
    ASSERT_TRUE(address.Set(path));
    ASSERT_EQ(connect(s, address.Get(), address.Size()), 0);
    ASSERT_EQ(send(s, flood.data(), flood.size(), MSG_NOSIGNAL), ssize_t(flood.size()));
    // Other connections are served meanwhile, new ones included.
    CVorPtr<IVorBase> reply;
    EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
    auto second = Open(u"flood");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Send(kEcho, nullptr, &reply), S_OK);
    close(s);
}

// A request frame with no object, as a raw peer sends it.
std::vector<uint8_t> BareRequest(uint32_t sequence, REFGUID command) {
    std::vector<uint8_t> body{1, uint8_t(sequence), uint8_t(sequence >> 8), 0, 0};
    const auto id = GuidToBytes(command);
    body.insert(body.end(), id.begin(), id.end());
    body.push_back(0);
    return Framed(body, uint32_t(body.size()));
}

int RawConnect(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    vxplat::CUnixSocketAddress address;
    if (s >= 0 && (!address.Set(path) || connect(s, address.Get(), address.Size()) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// A peer that stops reading holds a writer only until the deadline: the
// server's handler thread gives up its reply and ends the connection, and a
// caller whose server never reads gets VORIPC_E_TIMEOUT.
TEST_F(IpcChannelTest, PeerThatStopsReadingHoldsAWriterOnlyUntilTheDeadline) {
    vxplat::CTestClock clock;
    ASSERT_EQ(m_ipc->SetTimeouts(5000, 300000), S_OK);
    const std::vector<uint8_t> big(8u << 20, 0x5A);  // far beyond a socket's buffers

    CVorPtr<IVorIpcServer> server;
    ASSERT_EQ(m_ipc->CreateServer(u"unread", &server), S_OK);
    Add(server.Get(), kEcho, [&big](IVorIpcPeer*, IVorBase*, IVorBase** reply) {
        auto data = NewObject();
        data->SetBinary(1, big.data(), DWORD(big.size()));
        *reply = data.Detach();
        return S_OK;
    });
    ASSERT_EQ(server->Start(), S_OK);
    const std::string folder = vxsettings::SettingsRunFolder() + "/ipc/";
    int s = RawConnect(folder + "unread");
    ASSERT_GE(s, 0);
    const auto request = BareRequest(1, kEcho);
    ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    // Until the server gives up its reply and shuts the connection: nothing
    // is read before, so the reply cannot get through meanwhile.
    EXPECT_TRUE(faults::AdvanceUntil(
        clock,
        [&] {
            pollfd ended{s, POLLRDHUP, 0};
            return poll(&ended, 1, 0) == 1;
        },
        300000));
    size_t received = 0;
    bool ended = false;
    for (;;) {
        pollfd readable{s, POLLIN, 0};
        uint8_t buffer[65536];
        const ssize_t got =
            poll(&readable, 1, 60000) == 1 ? recv(s, buffer, sizeof(buffer), 0) : -1;
        if (got <= 0) {
            ended = got == 0;
            break;
        }
        received += size_t(got);
    }
    close(s);
    EXPECT_TRUE(ended) << "the connection stays open";
    EXPECT_LT(received, big.size());
    EXPECT_EQ(server->Stop(), S_OK);

    // A listener that never accepts: the request's bytes fill its queue.
    CVorPtr<IVorIpcServer> unstarted;
    ASSERT_EQ(m_ipc->CreateServer(u"never-read", &unstarted), S_OK);  // makes the folder
    const std::string path = folder + "never-read";
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    vxplat::CUnixSocketAddress address;
    ASSERT_TRUE(address.Set(path));
    ASSERT_EQ(bind(listener, address.Get(), address.Size()), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    auto channel = Open(u"never-read");
    ASSERT_TRUE(channel);
    auto data = NewObject();
    data->SetBinary(1, big.data(), DWORD(big.size()));
    auto call = std::async(std::launch::async, [&] {
        CVorPtr<IVorBase> reply;
        return channel->Send(kEcho, data, &reply);
    });
    EXPECT_TRUE(faults::AdvanceUntil(
        clock, [&] { return Ready(call); }, 300000));
    EXPECT_EQ(call.get(), VORIPC_E_TIMEOUT);
    channel->Close();
    close(listener);
    unlink(path.c_str());
}

// A server in this process whose handler waits until told.
struct CWaitingServer {
    std::mutex lock;
    std::condition_variable wake;
    bool entered = false;
    bool released = false;
    CVorPtr<IVorIpcServer> server;
};

TEST_F(IpcChannelTest, ClientKilledMidCallCostsTheServerNothing) {
    CWaitingServer state;
    ASSERT_EQ(m_ipc->CreateServer(u"killed", &state.server), S_OK);
    Add(state.server.Get(), kBlock, [&](IVorIpcPeer*, IVorBase*, IVorBase** reply) {
        std::unique_lock<std::mutex> guard(state.lock);
        state.entered = true;
        state.wake.notify_all();
        state.wake.wait(guard, [&] { return state.released; });
        *reply = NewObject().Detach();
        return S_OK;
    });
    Add(state.server.Get(), kEcho, [](IVorIpcPeer*, IVorBase*, IVorBase** reply) {
        *reply = NewObject().Detach();
        return S_OK;
    });
    ASSERT_EQ(state.server->Start(), S_OK);
    {
        CPeerProcess client({"call", "killed"});
        ASSERT_EQ(client.Line(), "calling");
        {
            std::unique_lock<std::mutex> guard(state.lock);
            state.wake.wait(guard, [&] { return state.entered; });
        }
        client.Kill();
        client.Finish();
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.released = true;
        state.wake.notify_all();
    }
    // The reply to the dead client goes nowhere; the next client is served.
    auto channel = Open(u"killed");
    ASSERT_TRUE(channel);
    CVorPtr<IVorBase> reply;
    EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
    channel->Close();
    EXPECT_EQ(state.server->Stop(), S_OK);
}

TEST_F(IpcChannelTest, ASecondServerCannotTakeALiveName) {
    auto peer = Serve("taken");
    CVorPtr<IVorIpcServer> second;
    ASSERT_EQ(m_ipc->CreateServer(u"taken", &second), S_OK);
    EXPECT_EQ(second->Start(), VORIPC_E_INUSE);
    auto channel = Open(u"taken");
    CVorPtr<IVorBase> reply;
    EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
}

// The end handler hears of a server that went away, once; a channel closed
// here tells it nothing.
TEST_F(IpcChannelTest, EndHandlerHearsOnlyOfAServerThatWentAway) {
    std::mutex lock;
    std::condition_variable changed;
    int ends = 0;
    auto onEnd = [&](IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
        EXPECT_EQ(peer, nullptr);
        EXPECT_EQ(request, nullptr);
        std::lock_guard guard(lock);
        ++ends;
        changed.notify_all();
        return S_OK;
    };
    auto peer = Serve("ending");
    auto closedHere = Open(u"ending");
    ASSERT_EQ(Add(closedHere.Get(), VORIPC_CMD_ENDED, onEnd), S_OK);
    EXPECT_EQ(closedHere->Close(), S_OK);
    auto channel = Open(u"ending");
    ASSERT_EQ(Add(channel.Get(), VORIPC_CMD_ENDED, onEnd), S_OK);

    peer->Kill();
    peer.reset();
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return ends > 0; }));
    }
    EXPECT_EQ(channel->Close(), S_OK);
    EXPECT_EQ(ends, 1);
}

// A server's end handler hears of each connection its peer ended, with that
// peer; never of one a peer merely names, nor of those its own stop ends.
TEST_F(IpcChannelTest, ServerEndHandlerHearsOfEachConnectionItsPeerEnded) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::u16string, uint32_t>> ended;
    CVorPtr<IVorIpcServer> server;
    ASSERT_EQ(m_ipc->CreateServer(u"peers-end", &server), S_OK);
    Add(server.Get(), VORIPC_CMD_ENDED, [&](IVorIpcPeer* peer, IVorBase* request, IVorBase**) {
        EXPECT_EQ(request, nullptr);
        std::lock_guard guard(lock);
        ended.emplace_back(peer->GetName(), peer->GetUid());
        changed.notify_all();
        return S_OK;
    });
    Add(server.Get(), kEcho, [](IVorIpcPeer* peer, IVorBase*, IVorBase** reply) {
        auto data = NewObject();
        data->SetStringW(1, peer->GetName());
        *reply = data.Detach();
        return S_OK;
    });
    ASSERT_EQ(server->Start(), S_OK);

    auto channel = Open(u"peers-end");
    ASSERT_TRUE(channel);
    CVorPtr<IVorBase> reply;
    ASSERT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
    WCHAR name[64] = {};
    ASSERT_TRUE(AsData(reply) && AsData(reply)->GetStringW(1, name, sizeof(name)));
    EXPECT_EQ(channel->Send(VORIPC_CMD_ENDED, nullptr, &reply), VORIPC_E_UNKNOWNCOMMAND);
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(ended.empty());
    }
    auto stillOpen = Open(u"peers-end");
    ASSERT_TRUE(stillOpen);
    ASSERT_EQ(stillOpen->Send(kEcho, nullptr, &reply), S_OK);
    channel->Close();
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(20), [&] { return !ended.empty(); }));
    }
    EXPECT_EQ(server->Stop(), S_OK);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].first, std::u16string(name));
    EXPECT_EQ(ended[0].second, geteuid());
}

// A channel whose last reference goes inside its own handler: the handler's
// thread finishes, rather than hang on the pool that went with the channel.
TEST_F(IpcChannelTest, ChannelReleasedInItsOwnHandlerLetsTheThreadFinish) {
    CVorPtr<IVorIpcServer> server;
    ASSERT_EQ(m_ipc->CreateServer(u"self-release", &server), S_OK);
    std::u16string name;
    Add(server.Get(), kEcho, [&name](IVorIpcPeer* peer, IVorBase*, IVorBase**) {
        name = peer->GetName();
        return S_OK;
    });
    ASSERT_EQ(server->Start(), S_OK);
    IVorIpcChannel* owned = Open(u"self-release").Detach();
    ASSERT_NE(owned, nullptr);
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> threadEnded = ended->get_future();
    Add(owned, kClientSide, [owned, ended](IVorIpcPeer*, IVorBase*, IVorBase**) {
        thread_local CThreadEndSignal signal;
        signal.ended = ended;
        owned->Release();
        return S_OK;
    });
    CVorPtr<IVorBase> reply;
    ASSERT_EQ(owned->Send(kEcho, nullptr, &reply), S_OK);
    server->SendTo(kClientSide, name.c_str(), nullptr, &reply);
    const bool finished =
        threadEnded.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished);
    EXPECT_EQ(server->Stop(), S_OK);
}

TEST_F(IpcChannelTest, LongAndOddNamesAreHashedToOneSocket) {
    std::string longName(300, 'n');
    longName += "/../x";
    auto peer = Serve(longName.c_str());
    std::u16string wide(longName.begin(), longName.end());
    auto channel = Open(wide.c_str());
    ASSERT_TRUE(channel);
    CVorPtr<IVorBase> reply;
    EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
}

// The test users' processes must reach the build's programs and the run folder.
void OpenTestRootToUsers() {
    std::string run = vxsettings::SettingsRunFolder();
    for (size_t slash = run.find('/', 1); slash != std::string::npos;
         slash = run.find('/', slash + 1)) {
        mkdir(run.substr(0, slash).c_str(), 0755);
    }
    mkdir(run.c_str(), 0755);
    // As the settings daemon would: users make their own folders below this one.
    const std::string users = run + "/ipc-users";
    mkdir(users.c_str(), 01777);
    chmod(users.c_str(), 01777);
}

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

bool FindUser(const char* name, TestUser* user) {
    const passwd* account = getpwnam(name);
    if (!account) {
        return false;
    }
    *user = {account->pw_uid, account->pw_gid};
    return true;
}

// The tests with other users run as root with vxtest1 and vxtest2, which may
// reach the run folder; false, with the failure added, when that cannot be.
bool RootWithTestUsers(TestUser* one, TestUser* two) {
    if (geteuid() != 0) {
        ADD_FAILURE() << "the tests with other users run as root";
        return false;
    }
    if (!FindUser("vxtest1", one) || !FindUser("vxtest2", two)) {
        ADD_FAILURE() << "the set-up must create vxtest1 and vxtest2";
        return false;
    }
    OpenTestRootToUsers();
    return true;
}

// A settings daemon holding the session table, with no session chosen by the
// environment. Every session test uses the same socket: this process's
// settings client keeps the path it first opened.
bool StartSessionTable(vxsettest::CDaemon* daemon) {
    unsetenv("VX_SESSION_ID");
    unsetenv("VX_ACTIVE_CONSOLE_SESSION");
    return daemon->Start(VX_BIN_DIR, vxsettings::SettingsRunFolder() + "/sessions");
}

TEST_F(IpcChannelTest, PeerNamingAnotherUsersSidIsRefused) {
    TestUser one, two;
    ASSERT_TRUE(RootWithTestUsers(&one, &two));
    const uid_t uidOne = one.uid;
    const uid_t uidTwo = two.uid;
    auto server = Serve("sids");
    auto ask = [](const char* user, uid_t sidOf) {
        auto sid = vxplat::SidStringForUid(sidOf);
        CPeerProcess client({"whoami", "sids", std::string(sid.begin(), sid.end())}, user);
        return client.Line();
    };
    EXPECT_EQ(ask("vxtest1", uidOne), "0x00000000");
    EXPECT_EQ(ask("vxtest1", uidTwo), Hex(VORIPC_E_DENIED));
    EXPECT_EQ(ask("vxtest2", uidOne), Hex(VORIPC_E_DENIED));
    EXPECT_EQ(ask(nullptr, uidTwo), "0x00000000");  // root may name anyone
}

TEST_F(IpcChannelTest, ClientRefusesAServerItShouldNotTrust) {
    TestUser one, two;
    ASSERT_TRUE(RootWithTestUsers(&one, &two));
    // vxtest2 serves in its own folder; its socket then turns up in vxtest1's.
    auto server = Serve("planted", "vxtest2");
    const std::string users = vxsettings::SettingsRunFolder() + "/ipc-users/";
    const std::string folderOne = users + std::to_string(one.uid);
    mkdir(folderOne.c_str(), 0700);
    ASSERT_EQ(chown(folderOne.c_str(), one.uid, one.gid), 0);
    ASSERT_EQ(rename((users + std::to_string(two.uid) + "/planted").c_str(),
                     (folderOne + "/planted").c_str()),
              0);
    CPeerProcess client({"connect", "planted"}, "vxtest1");
    EXPECT_EQ(client.Line(), Hex(VORIPC_E_DENIED));
    // The same user's own server is trusted.
    auto own = Serve("own", "vxtest1");
    CPeerProcess ownClient({"connect", "own"}, "vxtest1");
    EXPECT_EQ(ownClient.Line(), "0x00000000");
}

// A user who opens connection after connection gets a share of the server
// only: past it its connections are closed, and root and the others are still
// served.
TEST_F(IpcChannelTest, OneUserCannotTakeEveryConnection) {
    TestUser one, two;
    ASSERT_TRUE(RootWithTestUsers(&one, &two));
    auto server = Serve("crowded");
    CPeerProcess hog({"hog", "crowded", "1100"}, "vxtest1");
    const std::string held = hog.Line();
    ASSERT_FALSE(held.empty());
    EXPECT_GT(std::stoul(held), 0u);
    EXPECT_LT(std::stoul(held), 1024u);

    auto sid = vxplat::SidStringForUid(two.uid);
    CPeerProcess other({"whoami", "crowded", std::string(sid.begin(), sid.end())}, "vxtest2");
    EXPECT_EQ(other.Line(), "0x00000000");
    auto channel = Open(u"crowded");
    ASSERT_TRUE(channel);
    CVorPtr<IVorBase> reply;
    EXPECT_EQ(channel->Send(kEcho, nullptr, &reply), S_OK);
}

// The session table tells whose folder holds a session's channel: root
// reaches the plug-in channel of vxtest1's session, never a channel of that
// name that vxtest2 serves from another session; a process of a user takes
// its user's session, and the active console session is the last registered.
TEST_F(IpcChannelTest, RootFindsASessionsChannelThroughTheSessionTable) {
    TestUser one, two;
    ASSERT_TRUE(RootWithTestUsers(&one, &two));
    vxsettest::CDaemon daemon;
    ASSERT_TRUE(StartSessionTable(&daemon));

    CPeerProcess first({"session-serve", "TARVOPLUGINCHANNEL5", "5"}, "vxtest1");
    ASSERT_EQ(first.Line(), "ready");
    CPeerProcess impostor({"session-serve", "TARVOPLUGINCHANNEL5", "6"}, "vxtest2");
    ASSERT_EQ(impostor.Line(), "ready");

    auto servedBy = [&](const char16_t* name) {
        CVorPtr<IVorIpcChannel> channel;
        const HRESULT hr = m_ipc->Connect(name, &channel);
        if (FAILED(hr)) {
            return Hex(hr);
        }
        CVorPtr<IVorBase> reply;
        uint32_t uid = 0;
        auto data = SUCCEEDED(channel->Send(kWhoServes, nullptr, &reply)) ? AsData(reply) : nullptr;
        return data && data->GetUInt32(1, &uid) ? std::to_string(uid) : std::string("no reply");
    };
    EXPECT_EQ(servedBy(u"TARVOPLUGINCHANNEL5"), std::to_string(one.uid));
    EXPECT_EQ(servedBy(u"TARVOPLUGINCHANNEL6"), Hex(VORIPC_E_NOCHANNEL));
    EXPECT_EQ(servedBy(u"TARVOPLUGINCHANNEL7"), Hex(VORIPC_E_NOCHANNEL));

    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 6u);
    EXPECT_EQ(vxplat::SessionIdOfProcess(DWORD(getpid())), std::optional<DWORD>(0));
    const struct {
        const char* user;
        const char* expected;
    } cases[] = {{"vxtest1", "5 6"}, {"vxtest2", "6 6"}, {nullptr, "0 6"}};
    for (const auto& c : cases) {
        CPeerProcess peer({"session", "-"}, c.user);
        EXPECT_EQ(peer.Line(), c.expected) << (c.user ? c.user : "root");
    }
}

// In the shared parent folder any user may make another user's folder first.
// Root then trusts a session's channel only when its server is the user of
// that session, never merely the folder's owner.
TEST_F(IpcChannelTest, RootTrustsTheSessionsUserNotTheOwnerOfItsFolder) {
    TestUser one, two;
    ASSERT_TRUE(RootWithTestUsers(&one, &two));
    vxsettest::CDaemon daemon;
    ASSERT_TRUE(StartSessionTable(&daemon));

    // vxtest2 made vxtest1's folder and serves vxtest1's session channel in it.
    const std::string users = vxsettings::SettingsRunFolder() + "/ipc-users/";
    const std::string folderOne = users + std::to_string(one.uid);
    std::filesystem::remove_all(folderOne);
    ASSERT_EQ(mkdir(folderOne.c_str(), 0700), 0);
    ASSERT_EQ(chown(folderOne.c_str(), two.uid, two.gid), 0);
    auto impostor = Serve("TARVOPLUGINCHANNEL8", "vxtest2");
    ASSERT_EQ(rename((users + std::to_string(two.uid) + "/TARVOPLUGINCHANNEL8").c_str(),
                     (folderOne + "/TARVOPLUGINCHANNEL8").c_str()),
              0);
    CPeerProcess session({"session-hold", "-", "8"}, "vxtest1");
    ASSERT_EQ(session.Line(), "registered");

    CVorPtr<IVorIpcChannel> channel;
    EXPECT_EQ(m_ipc->Connect(u"TARVOPLUGINCHANNEL8", &channel), VORIPC_E_DENIED);
    EXPECT_EQ(channel.Get(), nullptr);
    std::filesystem::remove_all(folderOne);
}

}  // namespace
