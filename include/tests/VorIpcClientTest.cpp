// The channel client against the real vxIPC.dll, served by the channel peer
// program in a second process or by a server on a thread of this one, and
// the global-event client against the real vxGEvt.dll and its broker. The
// retry waits run on the test clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "include/tests/TestRuntimeFolder.h"
#include "include/ModuleLoader.h"
#include "include/Preamble.h"
#include "include/VorIpcClient.h"
#include "include/tests/EventBroker.h"
#include "include/tests/ProcessStateScopes.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/identity/Identity.h"
#include "platform/messages/Messages.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/tests/support/FakeObjectManager.h"

using ipctest::AsData;
using ipctest::CChildProcess;
using ipctest::NewObject;
using vxLib::CVorPtr;

namespace {

// Serve's default argument repeats this name as a narrow string; the two must stay equal or the
// client will not find the peer program.
constexpr const char16_t* kServerChannel = u"TARVOSERVERCHANNEL";
// The event the global-event peer program subscribes to.
constexpr GUID kPeerEvent = MakeGuid("{0B000001-0000-0000-0000-000000000001}");

// The runtime folder is kept as a Windows path, while VX_BIN_DIR is a path of the host, so it is
// converted first.
std::u16string BinFolder() {
    return HostPathToWindows(VX_BIN_DIR).windowsPath;
}

// Counts the open attempts the client traces.
class CAttemptCounter {
public:
    // m_level is a member, so VX_TRACE_LEVEL is already verbose when this body runs and the reload
    // can pick it up. The capture holds this, which is why the object must outlive it.
    CAttemptCounter() {
        ReloadTraceConfig();
        SetTraceCapture([this](std::string_view line) {
            // A line must contain both fragments to count. Rewording the client's trace message
            // would leave WaitFor blocked, since it has no time limit.
            if (line.find("attempt ") != std::string_view::npos &&
                line.find(" to open ") != std::string_view::npos) {
                // Traces arrive on the thread that runs the connect, often one started by
                // std::async, while the test thread reads the count.
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_attempts;
                m_changed.notify_all();
            }
        });
    }
    // The capture is removed first because it points to this object. m_level is then reset by
    // hand: members are destroyed only after this body, so without that the reload would still see
    // verbose.
    ~CAttemptCounter() {
        SetTraceCapture({});
        m_level.reset();
        ReloadTraceConfig();
    }
    int Attempts() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_attempts;
    }
    void WaitFor(int attempts) {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate is tested before sleeping, so attempts made before this call are not
        // missed.
        m_changed.wait(guard, [&] { return m_attempts >= attempts; });
    }

private:
    std::optional<teststate::CEnvironmentScope> m_level{std::in_place, "VX_TRACE_LEVEL", "verbose"};
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_attempts = 0;
};

// Records what queued requests deliver.
class CRecordingSink final : public IVorIpcReplySink {
public:
    // Plain values copied out during the callback, so a test can look at them later without
    // holding on to the reply object.
    struct Reply {
        GUID commandId;
        HRESULT result;
        bool hasReply;
        uint32_t echoMark;
        uint32_t value;
        DWORD threadId;
    };
    // Without a reply object both numbers stay 0 and hasReply is false, which tells a missing
    // reply from one that carries zeros. The reply is read before the lock is taken, so the lock
    // covers just the list. The thread id recorded is that of the thread making the callback.
    void OnReply(REFGUID commandId, HRESULT result, IVorDataObject* reply) override {
        uint32_t mark = 0;
        uint32_t value = 0;
        if (reply) {
            reply->GetUInt32(ipctest::kEchoKey, &mark);
            reply->GetUInt32(1, &value);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_replies.push_back(
            {commandId, result, reply != nullptr, mark, value, GetCurrentThreadId()});
        m_changed.notify_all();
    }
    // Returns a copy made under the lock, so the caller can go through it while more replies
    // arrive. It can hold more than count entries, and it blocks without limit if fewer come.
    std::vector<Reply> WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_replies.size() >= count; });
        return m_replies;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_replies.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Reply> m_replies;
};

// The runtime manager and folder are members, so they are in place before SetUp creates the
// client, and TearDown releases the client before they are destroyed.
class VorIpcClientTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CVorIpcClient::Create(&m_client), VOR_S_OK); }
    void TearDown() override { m_client.Release(); }

    teststate::CRealRuntimeManager m_manager;
    testruntime::CScope m_runtimeFolder{BinFolder()};
    // The channel peer program serving the test commands under name.
    std::unique_ptr<CChildProcess> Serve(const char* name = "TARVOSERVERCHANNEL") {
        auto peer =
            std::make_unique<CChildProcess>("ipc_peer", std::vector<std::string>{"serve", name});
        // Blocks until the peer reports itself ready, so a connect made after Serve returns does
        // not race the server's start. Another answer is a non-fatal failure and the peer is still
        // returned. The caller owns the process and keeps the pointer as long as it needs the
        // server.
        EXPECT_EQ(peer->Line(), "ready");
        return peer;
    }
    // Key 1 carries the test's number; the recording sink and the echo checks read the same key
    // from the reply.
    static CVorPtr<IVorDataObject> Value(uint32_t value) {
        auto data = NewObject();
        data->SetUInt32(1, value);
        return data;
    }
    CVorPtr<IVorIpcClient> m_client;
};

TEST_F(VorIpcClientTest, AnswersItsOwnInterfaceAndTheBaseOnly) {
    struct Case {
        IID iid;
        HRESULT expected;
    };
    for (const Case& c :
         {Case{IID_IVorBase, VOR_S_OK}, Case{IID_IVorIpcClient, VOR_S_OK},
          Case{IID_IVorIpc, VOR_E_NOINTERFACE}, Case{IID_IVorDataObject, VOR_E_NOINTERFACE}}) {
        // The output starts as a non-null dummy, so a refused query must write null itself. For
        // IID_IVorIpc the result is VOR_E_NOINTERFACE and out has to have changed from 1 to null.
        // A granted query adds a reference, which is released below.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(m_client->QueryInterface(c.iid, &out), c.expected) << GuidToStringA(c.iid);
        EXPECT_EQ(out != nullptr, c.expected == VOR_S_OK);
        if (out) {
            static_cast<IVorBase*>(out)->Release();
        }
    }
    EXPECT_EQ(m_client->QueryInterface(IID_IVorIpcClient, nullptr), VOR_E_INVALIDARG);
}

TEST_F(VorIpcClientTest, FactoryMakesCountedClients) {
    CVorPtr<IVorFactory> factory;
    ASSERT_EQ(CreateVorIpcClientFactory(&factory), VOR_S_OK);
    // Taken after the factory exists, so whatever it or the fixture's client adds is already
    // included and the difference of 1 belongs to the new client alone.
    const LONG before = GetModuleObjectCount();
    CVorPtr<IVorIpcClient> client;
    ASSERT_EQ(factory->CreateInstance(IID_IVorIpcClient, reinterpret_cast<void**>(&client)),
              VOR_S_OK);
    EXPECT_EQ(GetModuleObjectCount(), before + 1);
    client.Release();
    EXPECT_EQ(GetModuleObjectCount(), before);
}

// E_POINTER is the client's answer for a missing channel, for both direct and queued requests. A
// refused PostRequest does not call the sink, so its caller must act on the return value.
// Disconnect may be called at any time, twice in a row as well.
TEST_F(VorIpcClientTest, WithoutAChannelNothingIsSentAndDisconnectIsHarmless) {
    CVorPtr<IVorDataObject> reply;
    EXPECT_EQ(m_client->Send(ipctest::kEcho, Value(1), &reply), E_POINTER);
    EXPECT_FALSE(reply);
    CRecordingSink sink;
    EXPECT_EQ(m_client->PostRequest(ipctest::kEcho, Value(1), &sink), E_POINTER);
    EXPECT_EQ(m_client->Disconnect(), S_OK);
    EXPECT_EQ(m_client->Disconnect(), S_OK);
    EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(VorIpcClientTest, SendsToTheServerInAnotherProcess) {
    auto peer = Serve();
    // vxIPC.dll from the runtime folder, then from this module's own folder.
    for (bool ownFolder : {false, true}) {
        // The second round connects without a disconnect in between, so Connect has to replace a
        // channel that is still open.
        ASSERT_EQ(m_client->Connect(kServerChannel, ownFolder), S_OK) << ownFolder;
        CVorPtr<IVorDataObject> reply;
        ASSERT_EQ(m_client->Send(ipctest::kEcho, Value(41), &reply), S_OK);
        ASSERT_TRUE(reply);
        // The mark shows that the echo handler made this reply, and the value that the request's
        // data reached it.
        uint32_t mark = 0;
        uint32_t value = 0;
        EXPECT_TRUE(reply->GetUInt32(ipctest::kEchoKey, &mark));
        EXPECT_TRUE(reply->GetUInt32(1, &value));
        EXPECT_EQ(mark, ipctest::kEchoMark);
        EXPECT_EQ(value, 41u);
    }
    // The server's own results pass through unchanged; no reply leaves the output null.
    CVorPtr<IVorDataObject> reply;
    EXPECT_EQ(m_client->Send(ipctest::kNoReply, Value(1), &reply), S_OK);
    EXPECT_FALSE(reply);
    EXPECT_EQ(m_client->Send(ipctest::kUnknown, Value(1), &reply), VORIPC_E_UNKNOWNCOMMAND);
    // A caller with no use for the reply may pass null for it.
    EXPECT_EQ(m_client->Send(ipctest::kEcho, Value(2), nullptr), S_OK);
    EXPECT_EQ(m_client->Disconnect(), S_OK);
    // The peer is still serving here, so E_POINTER comes from the client having given up its
    // channel and not from a lost server.
    EXPECT_EQ(m_client->Send(ipctest::kEcho, Value(3), &reply), E_POINTER);
}

TEST_F(VorIpcClientTest, ConnectFailuresAreMappedOrPassedThrough) {
    // No server: the channel's own failure, unchanged.
    EXPECT_EQ(m_client->Connect(kServerChannel), VORIPC_E_NOCHANNEL);
    EXPECT_EQ(m_client->Connect(nullptr), E_INVALIDARG);

    // Creation failures of the runtime's module loading, through the result table.
    struct Case {
        std::u16string runtimeFolder;
        HRESULT expected;
    };
    const std::u16string empty = HostPathToWindows(std::getenv("VX_ROOT")).windowsPath;
    // Three folders that the module cannot be loaded from. The last is 3 + 260 = 263 characters
    // long before any file name is added, beyond the 260 of MAX_PATH, and must give the
    // path-too-long result instead of not found.
    for (const Case& c :
         {Case{u"", FactoryResultToHResult(VOR_E_NOTFOUND)},
          Case{empty, FactoryResultToHResult(VOR_E_NOTFOUND)},
          Case{u"C:\\" + std::u16string(260, u'x'), FactoryResultToHResult(VOR_E_PATHTOOLONG)}}) {
        // The client already exists when the folder changes, so Connect has to look the folder up
        // at each call and not once at creation.
        testruntime::Folder() = c.runtimeFolder;
        CAttemptCounter counter;
        EXPECT_EQ(m_client->Connect(kServerChannel), c.expected);
        // Nothing to open with: no attempt and no wait.
        EXPECT_EQ(m_client->ConnectWithRetry(kServerChannel, nullptr), c.expected);
        EXPECT_EQ(counter.Attempts(), 0);
    }
    // The cases above compare the table with itself, so one mapped value is pinned as a number.
    // 0x80070003 is the HRESULT form of Win32 error 3, path not found.
    EXPECT_EQ(HRESULT(0x80070003u), FactoryResultToHResult(VOR_E_NOTFOUND));
}

TEST_F(VorIpcClientTest, RetriesFortyFiveTimesASecondApartByDefault) {
    vxplat::CTestClock clock;
    CAttemptCounter counter;
    // The connect blocks in its waits, so it needs a thread of its own while this one moves the
    // clock.
    auto result = std::async(std::launch::async,
                             [&] { return m_client->ConnectWithRetry(kServerChannel, nullptr); });
    // 44 waits of 1000 ms between the 45 attempts; each attempt is traced
    // before its wait begins.
    for (int wait = 0; wait < 44; ++wait) {
        // The clock may move only once the client is really waiting on it. Time advanced earlier
        // would not count towards that wait, and the result would never arrive. Waiting for the
        // trace first makes sure the waiter seen next belongs to this round.
        counter.WaitFor(wait + 1);
        clock.WaitForTimedWaiters(1);
        clock.Advance(1000);
    }
    // No wait follows the last attempt, so 44 steps of 1000 ms are enough for 45 attempts and get
    // returns without another advance.
    EXPECT_EQ(result.get(), VORIPC_E_NOCHANNEL);
    EXPECT_EQ(counter.Attempts(), 45);
    // Nothing was kept.
    EXPECT_EQ(m_client->Send(ipctest::kEcho, Value(1), nullptr), E_POINTER);
}

TEST_F(VorIpcClientTest, RetryReachesAServerThatStartsLate) {
    vxplat::CTestClock clock;
    ASSERT_TRUE(m_client->SetRetryPolicy(5, 250));
    CAttemptCounter counter;
    auto result = std::async(std::launch::async,
                             [&] { return m_client->ConnectWithRetry(kServerChannel, nullptr); });
    counter.WaitFor(1);
    clock.WaitForTimedWaiters(1);
    // The server comes up while the client is held in its first wait, and the clock moves only
    // after the peer is ready. The second of the five allowed attempts is therefore sure to find
    // it.
    auto peer = Serve();
    clock.Advance(250);
    ASSERT_EQ(result.get(), S_OK);
    EXPECT_EQ(counter.Attempts(), 1);  // only failures are traced as attempts
    CVorPtr<IVorDataObject> reply;
    EXPECT_EQ(m_client->Send(ipctest::kEcho, Value(7), &reply), S_OK);
    EXPECT_TRUE(reply);
}

TEST_F(VorIpcClientTest, StopEventEndsTheRetriesAtOnce) {
    vxplat::CTestClock clock;
    // Manual reset, so the event stays signalled after the first block and the second can begin
    // with it already set.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    {
        // The inner scope makes this counter remove its trace capture before the next block's
        // counter installs one.
        CAttemptCounter counter;
        auto result = std::async(std::launch::async,
                                 [&] { return m_client->ConnectWithRetry(kServerChannel, stop); });
        counter.WaitFor(1);
        clock.WaitForTimedWaiters(1);
        SetEvent(stop);
        // The first open's failure, after one attempt, with no time passed.
        EXPECT_EQ(result.get(), VORIPC_E_NOCHANNEL);
        EXPECT_EQ(counter.Attempts(), 1);
    }
    {
        // Already signalled: one attempt, no wait.
        CAttemptCounter counter;
        EXPECT_EQ(m_client->ConnectWithRetry(kServerChannel, stop), VORIPC_E_NOCHANNEL);
        EXPECT_EQ(counter.Attempts(), 1);
    }
    CloseHandle(stop);
}

// The event handle travels in wParam, so the procedure needs no shared state. Other messages must
// reach DefWindowProcW: returning 0 for WM_NCCREATE would make CreateWindowExW fail.
LRESULT StopOnUserMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 7) {
        SetEvent(reinterpret_cast<HANDLE>(wParam));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(VorIpcClientTest, MessagesOfTheWaitingThreadAreDispatched) {
    vxplat::CTestClock clock;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::promise<HWND> windowMade;
    // A window's messages go to the thread that created it, so the window is made on the same
    // thread that will sit in the retry wait.
    auto result = std::async(std::launch::async, [&] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &StopOnUserMessage;
        windowClass.lpszClassName = u"VorIpcClientTestWindow";
        RegisterClassExW(&windowClass);
        HWND window = CreateWindowExW(0, u"VorIpcClientTestWindow", u"", 0, 0, 0, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr);
        // Handed over before the connect begins, because the test thread needs the handle while
        // this thread is waiting.
        windowMade.set_value(window);
        HRESULT hr = m_client->ConnectWithRetry(kServerChannel, stop);
        // A window can be destroyed only by the thread that created it, so this cannot move to the
        // test thread.
        DestroyWindow(window);
        return hr;
    });
    HWND window = windowMade.get_future().get();
    ASSERT_NE(window, nullptr);
    clock.WaitForTimedWaiters(1);
    // Only a wait that dispatches the thread's messages lets the window set the event.
    ASSERT_TRUE(PostMessageW(window, WM_USER + 7, WPARAM(stop), 0));
    // The posted message is dispatched inside the wait, the window procedure sets stop, and the
    // wait ends with the failure of the first open. The test clock never moves, so no retry can be
    // the cause.
    EXPECT_EQ(result.get(), VORIPC_E_NOCHANNEL);
    CloseHandle(stop);
}

TEST_F(VorIpcClientTest, ZeroRetriesIsAFailureNotASuccess) {
    // The server is up on purpose: had even one attempt been made, it would have succeeded.
    // SetRetryPolicy accepts a count of 0, and it is ConnectWithRetry that refuses it and leaves
    // the client without a channel.
    auto peer = Serve();
    ASSERT_TRUE(m_client->SetRetryPolicy(0, 1000));
    EXPECT_EQ(m_client->ConnectWithRetry(kServerChannel, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_client->Send(ipctest::kEcho, Value(1), nullptr), E_POINTER);
}

TEST_F(VorIpcClientTest, QueuedRequestsReplyInOrderOnTheQueueThread) {
    auto peer = Serve();
    ASSERT_EQ(m_client->Connect(kServerChannel), S_OK);
    CRecordingSink sink;
    for (uint32_t value = 1; value <= 5; ++value) {
        ASSERT_EQ(m_client->PostRequest(ipctest::kEcho, Value(value), &sink), S_OK);
    }
    ASSERT_EQ(m_client->PostRequest(ipctest::kUnknown, Value(6), &sink), S_OK);
    ASSERT_EQ(m_client->PostRequest(ipctest::kNoReply, Value(7), nullptr), S_OK);
    ASSERT_EQ(m_client->PostRequest(ipctest::kNoReply, Value(8), &sink), S_OK);
    // Eight requests are posted but seven replies come, because request 7 has no sink. Index 5 is
    // thus request 6, the unknown command, and index 6 is request 8.
    const auto replies = sink.WaitFor(7);
    ASSERT_EQ(replies.size(), 7u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(replies[i].commandId, ipctest::kEcho);
        EXPECT_EQ(replies[i].result, S_OK);
        EXPECT_EQ(replies[i].echoMark, ipctest::kEchoMark);
        EXPECT_EQ(replies[i].value, i + 1);
        // Callbacks come on one thread that is not the poster's, so a sink that shares data with
        // the posting thread needs its own lock.
        EXPECT_NE(replies[i].threadId, GetCurrentThreadId());
        EXPECT_EQ(replies[i].threadId, replies[0].threadId);
    }
    EXPECT_EQ(replies[5].commandId, ipctest::kUnknown);
    EXPECT_EQ(replies[5].result, VORIPC_E_UNKNOWNCOMMAND);
    EXPECT_EQ(replies[6].result, S_OK);
    EXPECT_FALSE(replies[6].hasReply);
}

TEST_F(VorIpcClientTest, DisconnectEndsABlockedSendAndDropsWhatIsQueued) {
    // A server on a thread of this process whose handler holds the call.
    auto ipc = ipctest::LoadIpc();
    ASSERT_TRUE(ipc);
    CVorPtr<IVorIpcServer> server;
    ASSERT_EQ(ipc->CreateServer(kServerChannel, &server), S_OK);
    // entered tells the test that the handler is running, and release keeps it there. Both are
    // manual reset, so they stay set no matter who waits first.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The handler captures the two events by reference and waits on release without a limit, so it
    // must be let go before this function returns.
    ipctest::Add(server, ipctest::kBlock, [&](IVorIpcPeer*, IVorBase*, IVorBase**) {
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
        return S_OK;
    });
    ASSERT_EQ(server->Start(), S_OK);

    ASSERT_EQ(m_client->Connect(kServerChannel), S_OK);
    CRecordingSink blocked;
    CRecordingSink queued;
    ASSERT_EQ(m_client->PostRequest(ipctest::kBlock, Value(1), &blocked), S_OK);
    ASSERT_EQ(m_client->PostRequest(ipctest::kEcho, Value(2), &queued), S_OK);
    // Once the blocking handler has been entered, the queue thread is busy with the first request,
    // so the echo posted after it is certain to be still queued when Disconnect runs.
    ASSERT_EQ(WaitForSingleObject(entered, INFINITE), WAIT_OBJECT_0);

    // The send in progress ends with a failure; the queued request never runs.
    EXPECT_EQ(m_client->Disconnect(), S_OK);
    // release is not set yet, so the server cannot have answered and the failure must come from
    // the disconnect.
    const auto replies = blocked.WaitFor(1);
    EXPECT_TRUE(FAILED(replies[0].result)) << std::hex << replies[0].result;
    EXPECT_EQ(queued.Count(), 0u);
    EXPECT_EQ(m_client->Disconnect(), S_OK);
    // After a disconnect nothing is queued: the channel is gone.
    EXPECT_EQ(m_client->PostRequest(ipctest::kEcho, Value(3), &queued), E_POINTER);

    // A new connect gives a new queue.
    ASSERT_EQ(m_client->Connect(kServerChannel), S_OK);
    ASSERT_EQ(m_client->PostRequest(ipctest::kUnknown, Value(4), &queued), S_OK);
    // The first handler is still held at this point, so the answer also shows that the server goes
    // on serving a new connection meanwhile.
    EXPECT_EQ(queued.WaitFor(1)[0].result, VORIPC_E_UNKNOWNCOMMAND);
    // Exactly one: the echo dropped by the disconnect must not turn up again through the new
    // queue.
    EXPECT_EQ(queued.Count(), 1u);

    // The handler is let go first, so it is not left waiting on release while the server stops and
    // the handles are closed.
    SetEvent(release);
    m_client->Disconnect();
    server->Stop();
    CloseHandle(entered);
    CloseHandle(release);
}

TEST_F(VorIpcClientTest, ServerGoneMidCallIsAFailureAndTheClientRecovers) {
    auto peer = Serve();
    ASSERT_EQ(m_client->Connect(kServerChannel), S_OK);
    ASSERT_EQ(m_client->Send(ipctest::kEcho, Value(1), nullptr), S_OK);
    // The test does not fix whether the kill comes before or during this call; the send has to
    // fail either way instead of hanging.
    auto blocked = std::async(std::launch::async,
                              [&] { return m_client->Send(ipctest::kBlock, Value(2), nullptr); });
    // SIGKILL cannot be caught, so the peer gets no chance to close the channel in an orderly way.
    peer->Signal(SIGKILL);
    peer.reset();
    EXPECT_TRUE(FAILED(blocked.get()));
    EXPECT_TRUE(FAILED(m_client->Send(ipctest::kEcho, Value(3), nullptr)));

    auto again = Serve();
    // Connect is called on the same client with no Disconnect before it, so it has to replace the
    // dead channel itself.
    ASSERT_EQ(m_client->Connect(kServerChannel), S_OK);
    EXPECT_EQ(m_client->Send(ipctest::kEcho, Value(4), nullptr), S_OK);
}

// Global events

class GlobalEventClientTest : public testing::Test {
protected:
    teststate::CRealRuntimeManager m_manager;
    testruntime::CScope m_runtimeFolder{BinFolder()};
};

TEST_F(GlobalEventClientTest, EventRaisedHereReachesASubscriberInAnotherProcess) {
    // The order counts: the broker must be ready before the subscriber starts, and the subscriber
    // must report its subscription before anything is raised, or the event would find nobody
    // listening.
    teststate::CEventBroker broker;
    ASSERT_TRUE(broker.Ready());
    CChildProcess subscriber("gevt_peer", {"subscribe"});
    ASSERT_EQ(subscriber.Line(), "subscribed");

    CLockedInterfacePair events;
    ASSERT_EQ(events.Connect(), S_OK);
    // The subscriber prints the event number, the raiser's uid and SID, and the value under key 1.
    // The first expected line also pins kGlobalEventDefaultNumber to 2.
    const std::string self = std::to_string(geteuid()) + " " +
                             Utf16ToUtf8(vxplat::SidStringForUid(geteuid())).value_or("?");
    auto data = NewObject();
    data->SetUInt32(1, 77);
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, kGlobalEventDefaultNumber, true), S_OK);
    EXPECT_EQ(subscriber.Line(), "event 2 " + self + " 77");
    // The same data object is changed and raised again, so the second event has to carry 78. This
    // raise is asynchronous, and reading the subscriber's next line is what waits for its
    // delivery.
    data->SetUInt32(1, 78);
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, 3, false), S_OK);
    EXPECT_EQ(subscriber.Line(), "event 3 " + self + " 78");

    subscriber.Finish();
}

TEST_F(GlobalEventClientTest, RaiseChecksItsArgumentsAndTheConnection) {
    CLockedInterfacePair events;
    auto data = NewObject();
    // A live object that offers no data interface, used below to tell a wrong kind of object from
    // a null one.
    CVorPtr<IVorIpcClient> notData;
    ASSERT_EQ(CVorIpcClient::Create(&notData), VOR_S_OK);

    // The null check comes before the connection check: null data gives E_INVALIDARG both here and
    // after Connect, while valid data without a connection gives E_POINTER.
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, nullptr, 2, false), E_INVALIDARG);
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, 2, false), E_POINTER);
    ASSERT_EQ(events.Connect(), S_OK);
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, nullptr, 2, false), E_INVALIDARG);
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, notData, 2, false), E_POINTER);
    EXPECT_EQ(events.Reset(), S_OK);
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, 2, false), E_POINTER);

    // With the folder emptied, a Connect after Reset must look for the module again and report the
    // mapped failure.
    testruntime::Folder().clear();
    EXPECT_EQ(events.Connect(), FactoryResultToHResult(VOR_E_NOTFOUND));
}

// An event manager that records the raises it is asked for.
class CRecordingEventManager final : public vxfake::CRefCounted<IVorGlobalEventManager> {
public:
    // Just enough of an event for CreateEvent to hand out; the raise methods below do not look
    // into it.
    class CEvent final : public vxfake::CRefCounted<IVorGlobalEvent> {
    public:
        HRESULT QueryInterface(REFIID iid, void** out) override {
            return Answer(out, iid == IID_IVorBase || iid == IID_IVorGlobalEvent ? this : nullptr);
        }
        HRESULT GetId(GUID* id) override {
            *id = GUID_NULL;
            return S_OK;
        }
        uint32_t GetNumber() override { return 0; }
        HRESULT GetData(IVorDataObject** data) override {
            *data = nullptr;
            return E_NOTIMPL;
        }
    };
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out,
                      iid == IID_IVorBase || iid == IID_IVorGlobalEventManager ? this : nullptr);
    }
    // The result and the event are set independently, so a test can produce a failure code, or a
    // success code that comes with no event.
    HRESULT CreateEvent(REFGUID, uint32_t number, IVorDataObject*,
                        IVorGlobalEvent** event) override {
        numbers.push_back(number);
        *event = createFails ? nullptr : new CEvent();
        return createResult;
    }
    HRESULT RaiseSync(IVorGlobalEvent*, DWORD timeoutMs) override {
        raises.push_back(timeoutMs);
        return raiseResult;
    }
    HRESULT RaiseAsync(IVorGlobalEvent*) override {
        raises.push_back(0);
        return raiseResult;
    }
    HRESULT Subscribe(REFGUID, DWORD, IVorGlobalEventSink*) override { return E_NOTIMPL; }
    HRESULT Unsubscribe(REFGUID, IVorGlobalEventSink*) override { return E_NOTIMPL; }
    HRESULT UnsubscribeAll() override { return E_NOTIMPL; }

    std::vector<uint32_t> numbers;
    std::vector<DWORD> raises;  // the time-out of each synchronous raise, 0 for an asynchronous one
    HRESULT createResult = S_OK;
    bool createFails = false;
    HRESULT raiseResult = S_OK;
};

TEST(GlobalEventClientFake, SynchronousRaiseWaitsFiveSecondsAndResultsPassThrough) {
    auto* manager = new CRecordingEventManager();
    teststate::CHeld<CRecordingEventManager> held(manager);
    teststate::CFakeRuntimeManager runtime;
    runtime->create = [manager](const vxfake::CFakeObjectManager::Creation&, void** out) {
        // The client gets a reference of its own to release, apart from the one that keeps the
        // manager alive for the checks at the end.
        manager->AddRef();
        *out = static_cast<IVorGlobalEventManager*>(manager);
        return VOR_S_OK;
    };
    testruntime::CScope runtimeFolder(u"C:\\rt");

    CLockedInterfacePair events;
    ASSERT_EQ(events.Connect(), S_OK);
    ASSERT_EQ(runtime->creations.size(), 1u);
    EXPECT_EQ(runtime->creations[0].modulePath, u"C:\\rt\\vxGEvt.dll");
    EXPECT_EQ(runtime->creations[0].objectId, CLSID_VorGlobalEvents);
    EXPECT_EQ(runtime->creations[0].iid, IID_IVorGlobalEventManager);
    // Only the two lowest flag bits are checked; both must be set, and other bits are left free.
    EXPECT_EQ(runtime->creations[0].flags & 3u, 3u);

    auto data = NewObject();
    // A time-out is reported by the manager and must reach the caller as it is, not as a general
    // failure.
    manager->raiseResult = VORIPC_E_TIMEOUT;
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, 2, true), VORIPC_E_TIMEOUT);
    manager->raiseResult = S_OK;
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, 2, false), S_OK);
    // The synchronous raise passes 5000 ms and the asynchronous one is recorded as 0, in the order
    // they were made.
    EXPECT_EQ(manager->raises, (std::vector<DWORD>{5000, 0}));
    EXPECT_EQ(manager->numbers, (std::vector<uint32_t>{2, 2}));

    // 0x80070008 is the HRESULT form of Win32 error 8, not enough memory; it has to reach the
    // caller unchanged.
    manager->createResult = HRESULT(0x80070008u);
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, 2, true), HRESULT(0x80070008u));
    manager->createResult = S_OK;
    // Success without an event must not pass for a raise that happened, so the client turns it
    // into E_OUTOFMEMORY.
    manager->createFails = true;
    EXPECT_EQ(events.RaiseEvent(kPeerEvent, data, 2, true), E_OUTOFMEMORY);
    // Still the two raises from before: neither of the failed creations may go on to raise
    // anything.
    EXPECT_EQ(manager->raises.size(), 2u);

    events.Reset();
}

}  // namespace
