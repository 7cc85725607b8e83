// The sync-state provider against the service's real UI-provider channel
// over a seeded cache: path states, navigation, the refusals, a channel
// whose calls succeed without a reply, and a call that must not outlast its
// bound.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "include/TarvoUtils.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/core/ServiceObjects.h"
#include "service/core/UIProviderProxy.h"
#include "service/core/tests/PendingPaths.h"
#include "shell/statefeed/PanefeedProvider.h"
#include "vxlib/Include/UIProviderChannel.h"

using vxLib::CVorPtr;

namespace {

using namespace nodebanktest;

// Uses the same lookup as SetContext, so the seeded rows belong to the user the provider asks for.
std::u16string OwnSid() {
    std::u16string sid;
    EXPECT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    return sid;
}

// Attach takes over the reference from creation without adding one. The provider is not connected
// yet.
CVorPtr<IPanefeedProvider> NewProvider() {
    CVorPtr<IPanefeedProvider> provider;
    CPanefeedProvider* made = nullptr;
    EXPECT_EQ(CreateModuleObject(&made), VOR_S_OK);
    provider.Attach(made);
    return provider;
}

// Sets up a real proxy over the test's bank but does not start it: each test seeds the rows, then
// calls Start and Connect itself.
class PanefeedTest : public NodeBankTest {
protected:
    void SetUp() override {
        NodeBankTest::SetUp();
        // No IPC source is set in these tests, so Connect loads the module from the runtime
        // folder; this scope has to exist by then.
        runtime.emplace(testruntime::BuildOutput());
        proxy = coretest::MakeTestProxy(bank, &manager, &events, ipc);
        ASSERT_TRUE(proxy);
        sid = OwnSid();
    }
    void TearDown() override {
        // The proxy is null when SetUp stopped early. It is stopped before the bank and the
        // manager it was built on go away.
        if (proxy) {
            proxy->Stop();
            proxy->Release();
        }
        // Clears the process-wide pointers, so the next test does not find this fixture's bank or
        // manager through them.
        CServiceObjects::SetNodeBank(nullptr);
        CServiceObjects::SetOperationsManager(nullptr);
        runtime.reset();
        NodeBankTest::TearDown();
    }
    // A vault of this process's user: root (server id 10), a folder (20)
    // holding a synced file (21), a pending file and an excluded name.
    void AddVault() {
        root = Hold(NewItem(u"C:\\Sync", true, 2, sid));
        ASSERT_EQ(bank->AddVaultRootFolder(root, false), S_OK);
        // The server id is set after the root is added, so UpdateFolder is needed to bring it into
        // the bank.
        root->SetServerId(10);
        ASSERT_EQ(bank->UpdateFolder(root, false, false), S_OK);
        // The server parent ids form the tree: 10 holds 20, and 20 holds 21, 22 and 23.
        folder = AddKnown(u"C:\\Sync\\Docs", true, 20, 10);
        file = AddKnown(u"C:\\Sync\\Docs\\a.txt", false, 21, 20);
        AddKnown(u"C:\\Sync\\Docs\\new.txt", false, 22, 20);
        AddKnown(u"C:\\Sync\\Docs\\~$lock.docx", false, 23, 20);
        // new.txt has the same kinds of rows as a.txt; being in the pending set is what gives it
        // state 0 instead of 2.
        std::lock_guard guard(manager.lock);
        manager.pending.insert(u"C:\\Sync\\Docs\\new.txt");
    }
    // Adds both a local and a server row, so the item is known on both sides.
    CFileFolderOperation* AddKnown(const std::u16string& path, bool isFolder, uint64_t serverId,
                                   uint64_t serverParentId) {
        CFileFolderOperation* op = Hold(NewItem(path, isFolder, 2, sid));
        op->SetServerId(serverId);
        op->SetServerParentId(serverParentId);
        EXPECT_EQ(isFolder ? bank->AddLocalFolder(op, true) : bank->AddLocalFile(op, true), S_OK);
        EXPECT_EQ(isFolder ? bank->AddServerFolder(op, false) : bank->AddServerFile(op, false),
                  S_OK);
        return op;
    }

    std::optional<testruntime::CScope> runtime;
    coretest::CPendingPaths manager;
    coretest::CNoEvents events;
    CVorPtr<IVorIpc> ipc;
    // A raw pointer with a reference that TearDown gives back.
    CUIProviderProxy* proxy = nullptr;
    std::u16string sid;
    // These three stay null until AddVault runs, so a test must call it before using them.
    CFileFolderOperation* root = nullptr;
    CFileFolderOperation* folder = nullptr;
    CFileFolderOperation* file = nullptr;
};

TEST_F(PanefeedTest, PathStatesComeFromTheService) {
    ASSERT_NO_FATAL_FAILURE(AddVault());
    auto provider = NewProvider();
    // No case expects -7, so a state that was never written cannot pass for an answer.
    int32_t state = -7;
    // Without Connect there is no channel, and the call is refused before the service matters.
    EXPECT_EQ(provider->GetPathState(u"C:\\Sync\\Docs\\a.txt", &state), E_UNEXPECTED);
    ASSERT_EQ(proxy->Start(), S_OK);
    ASSERT_EQ(provider->Connect(), S_OK);

    struct Case {
        const char16_t* path;
        HRESULT result;
        int32_t state;
    } cases[] = {
        {u"C:\\Sync\\Docs\\a.txt", S_OK, 2},
        {u"C:\\Sync\\Docs\\new.txt", S_OK, 0},
        {u"C:\\Sync\\Docs\\~$lock.docx", S_OK, 3},
        {u"C:\\Sync\\Docs\\unknown.txt", E_FAIL, 0},
    };
    for (const Case& c : cases) {
        state = -7;
        EXPECT_EQ(provider->GetPathState(c.path, &state), c.result);
        // The state is compared only on success, since GetPathState may overwrite it on failure as
        // well.
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(state, c.state);
        }
    }
    // A null path is refused before any request is built, even with an open channel.
    EXPECT_EQ(provider->GetPathState(nullptr, &state), E_INVALIDARG);

    // A second Connect replaces the channel; calls go on over the new one.
    ASSERT_EQ(provider->Connect(), S_OK);
    EXPECT_EQ(provider->GetPathState(u"C:\\Sync\\Docs\\a.txt", &state), S_OK);
    EXPECT_EQ(state, 2);
}

TEST_F(PanefeedTest, NavigatesTheVaultsRows) {
    ASSERT_NO_FATAL_FAILURE(AddVault());
    ASSERT_EQ(proxy->Start(), S_OK);
    auto provider = NewProvider();
    ASSERT_EQ(provider->Connect(), S_OK);
    // The vault must match the seeded rows, because the navigation requests carry it.
    ASSERT_EQ(provider->SetContext(u"acct", kVault), S_OK);

    int64_t id = 0;
    // The cursor now holds the root's server id, 10. One row has that server parent, the Docs
    // folder, hence the count of 1 below.
    ASSERT_EQ(provider->GoToRoot(&id), S_OK);
    EXPECT_EQ(id, 10);
    CVorPtr<IVorIndexValueCollection> list;
    ASSERT_EQ(provider->GetServerChildren(&list), S_OK);
    ASSERT_EQ(list->GetCount(), 1u);

    // From here on the walk uses local ids, and the id found by path becomes the cursor.
    ASSERT_EQ(provider->GetIdByPath(u"C:\\Sync\\Docs", &id), S_OK);
    EXPECT_EQ(uint64_t(id), folder->GetLocalId());
    ASSERT_EQ(provider->SetCurrentId(id), S_OK);
    // ListCall writes null over the out pointer without releasing what it held, so the first list
    // is let go beforehand.
    list.Release();
    ASSERT_EQ(provider->GetLocalChildren(&list), S_OK);
    // The three are a.txt, new.txt and ~$lock.docx: pending and excluded files are listed too.
    EXPECT_EQ(list->GetCount(), 3u);

    CVorPtr<IVorDataObject> row;
    ASSERT_EQ(provider->GetRowById(int64_t(file->GetLocalId()), &row), S_OK);
    WCHAR path[260] = {};
    // The size is given in bytes, 520 for the 260 two-byte characters.
    EXPECT_TRUE(row->GetStringW(kUIProviderPathOutKey, path, sizeof(path)));
    EXPECT_EQ(std::u16string(path), u"C:\\Sync\\Docs\\a.txt");

    // Starts at 9, so both answers, 1 and 0, have to be written by the call.
    uint8_t flag = 9;
    EXPECT_EQ(provider->HasRow(int64_t(file->GetLocalId()), &flag), S_OK);
    EXPECT_EQ(flag, 1);
    // No row has this id, and the answer is still S_OK, with the flag at 0.
    EXPECT_EQ(provider->HasRow(987654, &flag), S_OK);
    EXPECT_EQ(flag, 0);

    // Up from the folder to the root row, whose parent is 0.
    uint8_t atRoot = 9;
    // The cursor is still on Docs, as GetRowById and HasRow do not move it.
    EXPECT_EQ(provider->IsAtRoot(&atRoot), S_OK);
    EXPECT_EQ(atRoot, 0);
    ASSERT_EQ(provider->GoToParent(&id), S_OK);
    EXPECT_EQ(uint64_t(id), root->GetLocalId());
    EXPECT_EQ(provider->IsAtRoot(&atRoot), S_OK);
    EXPECT_EQ(atRoot, 1);
    // Going up from the root row is no error; it yields the parent id 0.
    ASSERT_EQ(provider->GoToParent(&id), S_OK);
    EXPECT_EQ(id, 0);

    EXPECT_EQ(provider->SubmitSelection(nullptr), E_INVALIDARG);
}

// Eight threads asking at once each get their own path's answer.
TEST_F(PanefeedTest, ParallelStateQueries) {
    ASSERT_NO_FATAL_FAILURE(AddVault());
    ASSERT_EQ(proxy->Start(), S_OK);
    auto provider = NewProvider();
    ASSERT_EQ(provider->Connect(), S_OK);
    // The threads only count mismatches, and the single expectation runs after all have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Even threads ask for the synced file and expect 2, odd ones for the pending file and
            // expect 0. An answer delivered to the wrong caller would therefore show up in one of
            // the 160 calls.
            const bool synced = t % 2 == 0;
            for (int i = 0; i < 20; ++i) {
                int32_t state = -1;
                const HRESULT hr = provider->GetPathState(
                    synced ? u"C:\\Sync\\Docs\\a.txt" : u"C:\\Sync\\Docs\\new.txt", &state);
                if (hr != S_OK || state != (synced ? 2 : 0)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A server of the channel's name whose handlers hold or answer without a
// reply object.
class CStubHandler final : public IVorCommandCallback {
public:
    // Gives itself out for every interface id, which is enough for a handler used only as a
    // command callback.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    // The counts are fixed because the fixture owns the handler as a member; no Release may delete
    // it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Blocks while m_hold is set, then reports success with a null reply. The wait gives up
    // m_lock, so Hold can still get in and end it.
    HRESULT Invoke(REFGUID, IVorIpcPeer*, IVorBase*, IVorBase** reply) override {
        std::unique_lock lock(m_lock);
        ++m_calls;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_hold; });
        if (reply) {
            *reply = nullptr;
        }
        return S_OK;
    }
    // Notifies under the lock, so calls waiting in Invoke see the new value and go on once it is
    // false.
    void Hold(bool hold) {
        std::lock_guard guard(m_lock);
        m_hold = hold;
        m_changed.notify_all();
    }
    int Calls() {
        std::lock_guard guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_hold = false;
    int m_calls = 0;
};

// Replaces the service with a server of the same channel name, so the provider connects in the
// usual way but gets the stub's answers.
class PanefeedStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipc = ipctest::LoadIpc();
        ASSERT_TRUE(ipc);
        ASSERT_EQ(ipc->CreateServer(kUIProviderChannelName, &server), S_OK);
        // One handler serves all five commands; a test that uses another operation has to add its
        // command here.
        for (const GUID& command :
             {kUIProviderGetVaultRoot, kUIProviderLocalItemExists, kUIProviderGetParentLocalId,
              kUIProviderGetPathState, kUIProviderGetLocalChildren}) {
            ASSERT_EQ(server->AddHandler(command, &handler), S_OK);
        }
        ASSERT_EQ(server->Start(), S_OK);
        runtime.emplace(testruntime::BuildOutput());
    }
    void TearDown() override {
        // Comes first, because after the hang test a call may still be waiting in Invoke and would
        // otherwise block while the server stops.
        handler.Hold(false);
        if (server) {
            server->Stop();
        }
        runtime.reset();
    }

    std::optional<testruntime::CScope> runtime;
    // Declared before the server, so it is destroyed after it and outlives the registration.
    CStubHandler handler;
    CVorPtr<IVorIpc> ipc;
    CVorPtr<IVorIpcServer> server;
};

// A call that succeeds without any reply is a failure, and the out values
// keep what the caller put there (or the operation's own default).
TEST_F(PanefeedStubTest, SuccessWithoutAReplyIsAFailure) {
    auto provider = NewProvider();
    ASSERT_EQ(provider->Connect(), S_OK);
    // GoToRoot reads the root into a local first, so 55 survives the failure.
    int64_t id = 55;
    EXPECT_EQ(provider->GoToRoot(&id), E_FAIL);
    EXPECT_EQ(id, 55);
    uint8_t flag = 9;
    EXPECT_EQ(provider->HasRow(1, &flag), E_FAIL);
    // HasRow clears its value before the call, so this is 0 and not the 9 set above.
    EXPECT_EQ(flag, 0);
    flag = 9;
    EXPECT_EQ(provider->IsAtRoot(&flag), E_FAIL);
    // IsAtRoot writes only on success, in contrast to HasRow.
    EXPECT_EQ(flag, 9);
    int32_t state = 7;
    EXPECT_EQ(provider->GetPathState(u"C:\\Sync\\a", &state), E_FAIL);
    CVorPtr<IVorIndexValueCollection> list;
    EXPECT_EQ(provider->GetLocalChildren(&list), E_FAIL);
    // ListCall set the pointer to null and no list was ever handed over.
    EXPECT_FALSE(list);
}

// A service that never answers costs the caller its bound, not its thread.
TEST_F(PanefeedStubTest, HungServiceEndsAtTheCallBound) {
    auto provider = NewProvider();
    ASSERT_EQ(provider->Connect(), S_OK);
    // The call's timeout runs on this clock, so the test can reach the bound by advancing it
    // instead of waiting in real time.
    vxplat::CTestClock clock;
    const uint64_t start = clock.NowMs();
    // Set only after Connect, so the hold falls on the state query alone.
    handler.Hold(true);
    std::atomic<bool> done{false};
    HRESULT result = S_OK;
    // The call blocks, so it needs its own thread while this one moves the clock. The result is
    // read only after the join.
    std::thread caller([&] {
        int32_t state = 0;
        result = provider->GetPathState(u"C:\\Sync\\a", &state);
        done = true;
    });
    EXPECT_TRUE(faults::AdvanceUntil(
        clock, [&] { return done.load(); }, 100));
    caller.join();
    EXPECT_EQ(result, VORIPC_E_TIMEOUT);
    // Checks the lower side as well: the timeout must not come before the full 5000 ms have passed
    // on the clock.
    EXPECT_GE(clock.NowMs() - start, kPanefeedCallTimeoutMs);
}

}  // namespace
