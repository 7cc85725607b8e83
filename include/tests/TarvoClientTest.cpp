// The plug-in channel client against a real second process serving the
// session's channel, and against fakes of the IPC object for what a real one
// never answers (success without an object, a reply that is no data object).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "include/tests/TestRuntimeFolder.h"
#include "include/TarvoClient.h"
#include "include/tests/ProcessStateScopes.h"
#include "platform/clock/Clock.h"
#include "platform/paths/PathMap.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/ipc/tests/IpcTestSupport.h"

using namespace ipctest;

namespace {

std::u16string RuntimeFolder(const std::string& hostFolder) {
    return HostPathToWindows(hostFolder).windowsPath + u"\\";
}

// Sets the process's session numbers for one test.
class CSessionScope {
public:
    // Both values are set together because session 0 takes its channel from the console: ("0",
    // "7") leads to channel 7, while ("3", "1") leads to channel 3.
    CSessionScope(const char* session, const char* console)
        : m_session("VX_SESSION_ID", session), m_console("VX_ACTIVE_CONSOLE_SESSION", console) {}

private:
    teststate::CEnvironmentScope m_session;
    teststate::CEnvironmentScope m_console;
};

// The second process: serves the echo commands on one channel.
std::unique_ptr<CChildProcess> ServePlugin(const std::string& channel) {
    auto peer =
        std::make_unique<CChildProcess>("ipc_peer", std::vector<std::string>{"serve", channel});
    // Waiting for this line keeps a test from sending before the channel exists, which would give
    // VORIPC_E_NOCHANNEL. It is a non-fatal check because fatal ones need a function that returns
    // void. The caller holds the returned object for as long as it needs the peer.
    EXPECT_EQ(peer->Line(), "ready");
    return peer;
}

class TarvoClientTest : public testing::Test {
protected:
    // The source is static and outlives the fixture, so a fake left in place would also answer the
    // tests that want the real IPC object.
    void TearDown() override { CTarvoClient::SetIpcSource(nullptr); }

    // Set while the fixture is constructed, before SetUp and the test body, because the client
    // finds the IPC module through this folder.
    testruntime::CScope m_runtimeFolder{RuntimeFolder(VX_BIN_DIR)};
};

TEST_F(TarvoClientTest, ChannelNameFollowsTheSessionOrTheConsole) {
    // The process's own session is 0 in each row, so the number in the name comes from the
    // argument, and from the console only when that argument is 0.
    struct Case {
        const char* console;
        DWORD session;
        const char16_t* name;
    } cases[] = {
        {"4", 0, u"TARVOPLUGINCHANNEL4"},  // the service addresses the console's plug-in
        {"4", 3, u"TARVOPLUGINCHANNEL3"},
        {"1", 12, u"TARVOPLUGINCHANNEL12"},
    };
    for (const Case& c : cases) {
        CSessionScope scope("0", c.console);
        EXPECT_EQ(CTarvoClient::ChannelNameFor(c.session), c.name) << c.session;
    }
}

TEST_F(TarvoClientTest, ServiceSendsToTheConsolePluginAndGetsItsReply) {
    // The client is given no session number. The process is in session 0, so the console's session
    // 7 decides the channel, and the peer has to serve that one.
    CSessionScope scope("0", "7");
    auto peer = ServePlugin("TARVOPLUGINCHANNEL7");

    vxLib::CVorPtr<CTarvoClient> client;
    ASSERT_TRUE(CreateTarvoClient(client));
    auto request = NewObject();
    request->SetStringW(1, u"account");
    vxLib::CVorPtr<IVorDataObject> reply;
    ASSERT_EQ(client->SendToPlugin(kEcho, request, reply), S_OK);
    ASSERT_TRUE(reply);
    // The mark is not set on the request here, so finding it in the reply shows that the peer
    // answered and that the request did not simply come back.
    uint32_t mark = 0;
    EXPECT_TRUE(reply->GetUInt32(kEchoKey, &mark));
    EXPECT_EQ(mark, kEchoMark);
    WCHAR text[32] = {};
    // The size is passed in bytes: 32 units of 2 bytes are 64.
    EXPECT_TRUE(reply->GetStringW(1, text, sizeof(text)));
    EXPECT_EQ(std::u16string(text), u"account");

    // The same client reuses its channel; a command without reply leaves
    // the holder as it was.
    IVorDataObject* before = reply.Get();
    EXPECT_EQ(client->SendToPlugin(kNoReply, request, reply), S_OK);
    EXPECT_EQ(reply.Get(), before);
    EXPECT_EQ(client->SendToPlugin(kUnknown, request, reply), VORIPC_E_UNKNOWNCOMMAND);
    EXPECT_EQ(reply.Get(), before);
}

TEST_F(TarvoClientTest, NoPluginFailsAtOnceAndTheNextSendTriesAgain) {
    CSessionScope scope("3", "1");
    vxLib::CVorPtr<CTarvoClient> client;
    // Creating the client succeeds with no plug-in running; the channel is first needed by the
    // send.
    ASSERT_TRUE(CreateTarvoClient(client));
    vxLib::CVorPtr<IVorDataObject> reply;
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), VORIPC_E_NOCHANNEL);
    EXPECT_FALSE(reply);

    // The peer starts only after the first send has failed. The second send goes through the same
    // client, so a failed connection must not be remembered.
    auto peer = ServePlugin("TARVOPLUGINCHANNEL3");
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), S_OK);
    EXPECT_TRUE(reply);
}

TEST_F(TarvoClientTest, UnansweredCommandFailsAtTheCallDeadline) {
    CSessionScope scope("5", "1");
    auto peer = ServePlugin("TARVOPLUGINCHANNEL5");
    // Time moves only through Advance here, so the test reaches the full call timeout without
    // waiting for it.
    vxplat::CTestClock clock;
    vxLib::CVorPtr<CTarvoClient> client;
    ASSERT_TRUE(CreateTarvoClient(client));
    // The plug-in holds the command until its end; only the deadline ends the send.
    auto blocked = std::async(std::launch::async, [&] {
        vxLib::CVorPtr<IVorDataObject> reply;
        return client->SendToPlugin(kBlock, NewObject(), reply);
    });
    // The clock may move only once the send is waiting on it. Advanced earlier, the deadline would
    // be counted from the later time, and get() would wait for an advance that never comes.
    clock.WaitForTimedWaiters(1);
    clock.Advance(kVorIpcCallTimeoutMs);
    EXPECT_EQ(blocked.get(), VORIPC_E_TIMEOUT);
}

TEST_F(TarvoClientTest, MissingIpcModuleFailsWithTheLoadersCode) {
    const std::string empty =
        std::string(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") +
        "/tarvo-empty-runtime";
    // The folder exists and is empty, so what is not found is the module and not the folder
    // itself.
    std::filesystem::create_directories(empty);
    // This takes the place of the fixture's runtime folder and, being a local, ends before the
    // fixture's own scope does.
    testruntime::CScope emptyFolder(RuntimeFolder(empty));
    vxLib::CVorPtr<CTarvoClient> client;
    ASSERT_TRUE(CreateTarvoClient(client));
    vxLib::CVorPtr<IVorDataObject> reply;
    // The client was created without complaint: the module is loaded on first use, and both
    // SendToPlugin and Connect pass on the loader's code.
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), VOR_E_NOTFOUND);
    EXPECT_EQ(client->Connect(), VOR_E_NOTFOUND);
}

// A fake IPC object and channel that answer as scripted and count calls.
struct CFakeState {
    // Result and object are set apart from each other, so a test can script success with a null
    // object or a failed send that still hands over a reply.
    HRESULT createResult = S_OK;
    bool createGivesObject = true;
    HRESULT connectResult = S_OK;
    bool connectGivesChannel = true;
    HRESULT sendResult = S_OK;
    bool replyIsData = true;
    int connects = 0;
    int sends = 0;
    int closes = 0;
    // Raised in the constructor of a fake and lowered in its destructor. Resetting the state while
    // a fake is alive would spoil this count.
    int live = 0;  // fake objects alive
};
// The source is a plain function without a context argument, so the script and the counters have
// to be global.
CFakeState g_fake;

// Reference counting for the fakes of any interface. An object starts with one reference, which
// belongs to whoever receives the pointer, and deletes itself at zero.
template <class I>
class CFakeObject : public I {
public:
    CFakeObject() { ++g_fake.live; }
    // Virtual because Release deletes through this base, and the derived fake must be destroyed in
    // full.
    virtual ~CFakeObject() { --g_fake.live; }
    // Each interface is refused. That is what makes a plain CFakeObject<IVorBase> a reply that is
    // no data object.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is copied first because m_refs is gone after the delete.
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    ULONG m_refs = 1;
};

class CFakeChannel final : public CFakeObject<IVorIpcChannel> {
public:
    HRESULT AddHandler(REFGUID, IVorCommandCallback*) override { return E_NOTIMPL; }
    HRESULT RemoveHandler(REFGUID) override { return E_NOTIMPL; }
    // The reply is set even when the scripted result is a failure, so the client has to deal with
    // an object that comes with an error. Detach passes on the one reference, so the receiver has
    // to release it.
    HRESULT Send(REFGUID, IVorBase*, IVorBase** reply) override {
        ++g_fake.sends;
        *reply = g_fake.replyIsData ? static_cast<IVorBase*>(NewObject().Detach())
                                    : new CFakeObject<IVorBase>();
        return g_fake.sendResult;
    }
    HRESULT Close() override {
        ++g_fake.closes;
        return S_OK;
    }
};

class CFakeIpc final : public CFakeObject<IVorIpc> {
public:
    HRESULT SetTimeouts(DWORD, DWORD) override { return S_OK; }
    HRESULT CreateServer(const WCHAR*, IVorIpcServer**) override { return E_NOTIMPL; }
    HRESULT CheckPeerSid(IVorIpcPeer*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Connect(const WCHAR*, IVorIpcChannel** channel) override {
        // Counted before the outcome is known, so refused attempts are included.
        ++g_fake.connects;
        *channel = g_fake.connectGivesChannel ? new CFakeChannel() : nullptr;
        return g_fake.connectResult;
    }
};

HRESULT FakeSource(IVorIpc** out) {
    *out = g_fake.createGivesObject ? new CFakeIpc() : nullptr;
    return g_fake.createResult;
}

class TarvoClientFakeTest : public TarvoClientTest {
protected:
    void SetUp() override {
        TarvoClientTest::SetUp();
        // The state is global and still holds the script and counts of the previous test, so it is
        // cleared before the fake source can be called.
        g_fake = CFakeState{};
        CTarvoClient::SetIpcSource(&FakeSource);
    }
    void TearDown() override {
        // The locals of the test body are gone by now, and with them the client, so a fake still
        // alive means that a reference was not given back.
        EXPECT_EQ(g_fake.live, 0) << "a fake object was leaked";
        TarvoClientTest::TearDown();
    }
};

TEST_F(TarvoClientFakeTest, SuccessWithoutAnObjectIsAFailureAndNothingIsSent) {
    struct Case {
        const char* what;
        bool createGivesObject;
        bool connectGivesChannel;
        // How far the send gets: without an IPC object no connect is tried, and without a channel
        // there is exactly one.
        int connects;
    } cases[] = {
        {"IPC object", false, true, 0},
        {"channel", true, false, 1},
    };
    for (const Case& c : cases) {
        // The client of the previous round was destroyed at the end of that round, so no fake is
        // alive when the live count goes back to zero.
        g_fake = CFakeState{};
        g_fake.createGivesObject = c.createGivesObject;
        g_fake.connectGivesChannel = c.connectGivesChannel;
        vxLib::CVorPtr<CTarvoClient> client;
        ASSERT_TRUE(CreateTarvoClient(client));
        vxLib::CVorPtr<IVorDataObject> reply;
        EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), E_POINTER) << c.what;
        EXPECT_EQ(g_fake.connects, c.connects) << c.what;
        EXPECT_EQ(g_fake.sends, 0) << c.what;
        EXPECT_FALSE(reply) << c.what;
    }
}

TEST_F(TarvoClientFakeTest, FailingStepsKeepTheirCodesAndLeaveTheClientAsBefore) {
    g_fake.createResult = VOR_E_INVALIDARG;
    g_fake.createGivesObject = false;
    // One client goes through all three failures, so each send also shows that the one before left
    // nothing half made behind.
    vxLib::CVorPtr<CTarvoClient> client;
    ASSERT_TRUE(CreateTarvoClient(client));
    vxLib::CVorPtr<IVorDataObject> reply;
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), VOR_E_INVALIDARG);

    g_fake.createResult = S_OK;
    g_fake.createGivesObject = true;
    g_fake.connectResult = VORIPC_E_DENIED;
    g_fake.connectGivesChannel = false;
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), VORIPC_E_DENIED);

    g_fake.connectResult = S_OK;
    g_fake.connectGivesChannel = true;
    g_fake.sendResult = HRESULT(0x80010203u);  // the channel's code, unchanged
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), HRESULT(0x80010203u));
    EXPECT_FALSE(reply);  // a reply of a failed send is dropped
    // The first send failed before connecting, the second was refused, and the third connected
    // again and was the only one to reach Send: 0 + 1 + 1 connects.
    EXPECT_EQ(g_fake.connects, 2);
    EXPECT_EQ(g_fake.sends, 1);
}

TEST_F(TarvoClientFakeTest, ReplyThatIsNoDataObjectLeavesTheHolder) {
    vxLib::CVorPtr<CTarvoClient> client;
    ASSERT_TRUE(CreateTarvoClient(client));
    // This second reference keeps the first object alive after the holder has let go of it, so a
    // new reply cannot get the same address and the comparison below stays meaningful.
    auto held = NewObject();
    vxLib::CVorPtr<IVorDataObject> reply = held;
    g_fake.replyIsData = false;
    // A reply of the wrong kind does not make the send fail. The client still has to release it,
    // which the live count checks in TearDown.
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), S_OK);
    EXPECT_EQ(reply.Get(), held.Get());
    g_fake.replyIsData = true;
    EXPECT_EQ(client->SendToPlugin(kEcho, NewObject(), reply), S_OK);
    EXPECT_NE(reply.Get(), held.Get());
    EXPECT_TRUE(reply);
    EXPECT_EQ(g_fake.connects, 1);  // one channel for both sends

    // The holder has the only reference to the client, so this destroys it and closes the channel
    // that both sends shared.
    client.Release();
    EXPECT_EQ(g_fake.closes, 1);  // the last release disconnects
}

// An owner that refuses to hold the module.
class CRefusingOwner final : public IVorObjectOwner {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    // The owner lives on the test's stack and is not deleted by its count, so fixed values are
    // enough.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    void ReleaseModuleHold(HMODULE) override { ++releases; }
    HRESULT AddModuleHold(HMODULE) override { return E_FAIL; }
    int releases = 0;
};

TEST_F(TarvoClientFakeTest, OwnerRefusingTheHoldStillGivesAClientWithoutOwner) {
    // Declared before the client so that it outlives it and can still be asked for its count at
    // the end.
    CRefusingOwner owner;
    vxLib::CVorPtr<CTarvoClient> client;
    ASSERT_TRUE(CreateTarvoClient(client, &owner));
    EXPECT_EQ(client->GetOwner(), nullptr);
    // Starts as a non-null pointer, so the null afterwards shows that the refused query cleared
    // it.
    void* out = &owner;
    EXPECT_EQ(client->QueryInterface(IID_IVorBase, &out), VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(client->QueryInterface(IID_IVorBase, nullptr), VOR_E_INVALIDARG);
    client.Release();
    // The hold was refused, so there is none to give back, and the client must not release one
    // when it ends.
    EXPECT_EQ(owner.releases, 0);
}

}  // namespace
