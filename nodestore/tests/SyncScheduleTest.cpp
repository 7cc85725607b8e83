// The sync agent's worker on the test clock: the delay before a request
// runs, the back-off after failures and its ceiling, and the wait after a
// rate limit; and where the agent's settings come from.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SyncMgr.h"
#include "schema/nodebank/NodebankSchema.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "platform/clock/Clock.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "vxlib/tests/support/FakeSettingsManager.h"

namespace nodestoretest {
namespace {

using namespace Nimbol;

class RegisteredMachine : public ISyncAccounts {
public:
    HRESULT GetNodeBankId(std::u16string_view, uint64_t* id) override {
        *id = 42;
        return S_OK;
    }
    HRESULT GetAccountForId(uint64_t, std::u16string*) override { return NB_E_NOT_FOUND; }
    HRESULT GetToken(std::u16string_view, std::u16string* token) override {
        token->clear();
        return S_OK;
    }
    HRESULT ForgetMachineRegistration() override { return S_OK; }
};

// Answers every request with one status (or result) and counts them.
class FailingTransport : public IVorTransport {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Initialize() override { return S_OK; }
    HRESULT SetOptions(IVorBase*) override { return S_OK; }
    HRESULT SetCredentials(IVorBase*) override { return S_OK; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT SendRaw(uint32_t, std::u16string_view, std::u16string_view url,
                    const google::protobuf::MessageLite*, int32_t* status, std::string*,
                    google::protobuf::MessageLite* reply) override {
        std::lock_guard lock(m_lock);
        m_urls.emplace_back(url);
        if (emptyChangeLists && reply) {
            static_cast<vxschema::nodebank::GetChangeListResponse2*>(reply)->set_timestamp(1);
        }
        if (m_requests++ == 0) {
            m_firstAtMs = vxplat::ClockNowMs();
        }
        m_changed.notify_all();
        *status = answer;
        return result;
    }
    HRESULT Send(uint32_t verb, std::u16string_view version, std::u16string_view url,
                 const google::protobuf::MessageLite* request, int32_t* status,
                 google::protobuf::MessageLite* reply) override {
        return SendRaw(verb, version, url, request, status, nullptr, reply);
    }

    int Requests() {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    uint64_t FirstAtMs() {
        std::lock_guard lock(m_lock);
        return m_firstAtMs;
    }
    std::vector<std::u16string> Urls() {
        std::lock_guard lock(m_lock);
        return m_urls;
    }
    void WaitForRequests(int count) {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_requests >= count; });
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_requests = 0;
    uint64_t m_firstAtMs = 0;  // the clock at the first request
    std::vector<std::u16string> m_urls;
    int32_t answer = 500;
    HRESULT result = S_OK;
    // Every reply is a complete, empty change list (pulls only).
    bool emptyChangeLists = false;
};

class SyncScheduleTest : public NodeStoreTest {
protected:
    void Start(const SyncSettings& settings) {
        // The machine's database is loaded before the agent starts, so that
        // loading it asks for no sync of its own.
        Put(u"/SPS/Machine/1/x");
        m_agent.SetTransportMaker([this](std::u16string_view) {
            return std::shared_ptr<IVorTransport>(&m_transport, [](IVorTransport*) {});
        });
        ASSERT_EQ(m_agent.Initialize(m_db, &m_accounts, nullptr, u"http://unused", u"me", settings),
                  S_OK);
    }
    void TearDown() override {
        m_agent.Stop();
        NodeStoreTest::TearDown();
    }
    vxplat::CTestClock m_clock;
    RegisteredMachine m_accounts;
    FailingTransport m_transport;
    CSyncMgr m_agent;
};

TEST_F(SyncScheduleTest, FailuresDoubleTheDelayUpToItsMaximum) {
    SyncSettings settings;
    Start(settings);
    ASSERT_EQ(m_agent.RequestSync(u"", 0, nullptr, 0, 0, 0), S_OK);
    // The request waits the delay, then each failure doubles it; the last
    // step is cut back to the maximum and stays there.
    const uint32_t expected[] = {5000,   10000,  20000,   40000,   80000,  160000,
                                 320000, 640000, 1280000, 1800000, 1800000};
    int requests = 0;
    for (uint32_t delay : expected) {
        m_transport.WaitForRequests(requests);
        m_clock.WaitForTimedWaiters(1);
        EXPECT_EQ(m_agent.CurrentDelay(), delay);
        EXPECT_EQ(m_transport.Requests(), requests) << "the entry waits before it runs";
        m_clock.Advance(delay);
        ++requests;
    }
}

TEST_F(SyncScheduleTest, RequestsWithinTheDelayRunOnce) {
    SyncSettings settings;
    Start(settings);
    m_transport.answer = 200;
    m_transport.result = NB_E_BAD_REPLY;
    // Three requests 1 s apart merge into one entry that runs 5 s after the
    // last of them.
    const uint64_t startMs = m_clock.NowMs();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_agent.RequestSync(u"", 0, nullptr, 0, 0, 0), S_OK);
        m_clock.WaitForTimedWaiters(1);
        m_clock.Advance(1000);
    }
    // Woken by a request, the worker turns the time left into a new timeout:
    // a clock moved meanwhile pushes that wait out, never in. So the clock
    // moves on until the entry has run, and the run is checked not to be early.
    ASSERT_TRUE(faults::AdvanceUntil(
        m_clock, [&] { return m_transport.Requests() >= 1; }, 1000));
    EXPECT_GE(m_transport.FirstAtMs(), startMs + 7000);
    m_clock.WaitForTimedWaiters(1);  // the retry's wait
    EXPECT_EQ(m_transport.Requests(), 1);
    EXPECT_EQ(m_agent.Queue().Count(), 1u) << "only the retry is queued";
}

TEST_F(SyncScheduleTest, ARateLimitWaitsItsTimeBeforeTheRetry) {
    SyncSettings settings;
    settings.rateLimitWait = 600000;
    Start(settings);
    m_transport.answer = 429;
    m_transport.result = NB_E_RATE_LIMITED;
    ASSERT_EQ(m_agent.RequestSync(u"", 0, nullptr, 1, 0, 0), S_OK);
    m_transport.WaitForRequests(1);
    m_clock.WaitForTimedWaiters(1);
    m_clock.Advance(599999);
    m_clock.WaitForTimedWaiters(1);
    EXPECT_EQ(m_transport.Requests(), 1) << "no retry before the wait ends";
    // Then the retry runs, after its own delay.
    m_clock.Advance(1);
    while (m_transport.Requests() < 2) {
        m_clock.WaitForTimedWaiters(1);
        m_clock.Advance(10000);
    }
}

// Without a delay a failure is retried at once, with no wait in between:
// the worker still ends when asked.
TEST_F(SyncScheduleTest, WithoutADelayFailuresRetryAtOnceAndStopStillEnds) {
    SyncSettings settings;
    settings.delaySyncInterval = 0;
    Start(settings);
    ASSERT_EQ(m_agent.RequestSync(u"", 0, nullptr, 0, 0, 0), S_OK);
    m_transport.WaitForRequests(3);  // the clock never moved
    auto stopped = std::async(std::launch::async, [&] { m_agent.Stop(); });
    // A guard in real time only: a worker that does not stop fails the test
    // instead of hanging it.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// What keeps an entry from going through is a failure, so the entry is
// retried (at once, without a delay) and nothing is taken as done: a
// transport that cannot be had, a push answer without the new revision, and
// a group's failed pull, whose retries still go to the group's node bank.
TEST_F(SyncScheduleTest, WhatDoesNotGoThroughIsRetried) {
    struct Case {
        const char* name;
        bool noTransport;
        int32_t answer;
        std::u16string account;
        bool push;
        bool group;
        const char16_t* url;  // every request's start; null: none is sent
    };
    const Case cases[] = {
        {"no transport", true, 200, u"", false, false, nullptr},
        {"push answer without a revision", false, 200, u"", true, false,
         u"/nodebanks/[MACHINEID]/putNodes"},
        {"group pull failing", false, 500, u"555", false, true, u"/nodebanks/555?"},
    };
    Put(u"/SPS/Machine/1/x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_transport.answer = c.answer;
        m_transport.m_urls.clear();
        CSyncMgr agent;
        agent.SetTransportMaker([&](std::u16string_view) {
            return c.noTransport
                       ? nullptr
                       : std::shared_ptr<IVorTransport>(&m_transport, [](IVorTransport*) {});
        });
        SyncSettings settings;
        settings.delaySyncInterval = 0;
        ASSERT_EQ(agent.Initialize(m_db, &m_accounts, nullptr, u"http://unused", u"me", settings),
                  S_OK);
        ASSERT_EQ(agent.RequestSync(c.account, 0, nullptr, 1, c.push, c.group), S_OK);
        EXPECT_TRUE(faults::Eventually([&] { return agent.ExecutedCount() >= 3; }));
        agent.Stop();
        const std::vector<std::u16string> urls = m_transport.Urls();
        if (!c.url) {
            EXPECT_TRUE(urls.empty());
        }
        for (const std::u16string& url : urls) {
            EXPECT_EQ(url.rfind(c.url, 0), 0u) << std::string(url.begin(), url.end());
        }
        uint64_t revision = 0;
        int32_t localMod = 0;
        Details(u"/SPS/Machine/1/x", &revision, &localMod);
        EXPECT_NE(localMod, 0) << "the local change is still to be pushed";
    }
}

// The agent's settings: the given ones, then the local node's, then the
// machine's synced node's, which is read again when it changes.
TEST_F(SyncScheduleTest, SettingsComeFromTheNodesAndFollowTheMachinesNode) {
    std::shared_ptr<CNode> local;
    ASSERT_EQ(m_mgr->GetNode(kPathAgentSettingsLocal, &local), S_OK);
    ASSERT_EQ(local->SetDwordValue(u"delaySyncInterval", 7000), S_OK);
    ASSERT_EQ(local->SetDwordValue(u"maxSyncFailSleepInterval", 60000), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(local), S_OK);
    std::shared_ptr<CNode> machine;
    ASSERT_EQ(m_mgr->GetNode(kPathAgentSettings, &machine), S_OK);
    ASSERT_EQ(machine->SetDwordValue(u"maxSyncFailSleepInterval", 90000), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(machine), S_OK);
    CNotificationMgr::GetInstance().Drain();
    SyncSettings given;
    given.delayCutOffSyncInterval = 1234;
    Start(given);
    SyncSettings settings = m_agent.Settings();
    EXPECT_EQ(settings.delaySyncInterval, 7000u);
    EXPECT_EQ(settings.delayCutOffSyncInterval, 1234u);
    EXPECT_EQ(settings.maxSyncFailSleepInterval, 90000u);

    ASSERT_EQ(machine->SetDwordValue(u"delaySyncInterval", 0), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(machine), S_OK);
    CNotificationMgr::GetInstance().Drain();
    settings = m_agent.Settings();
    EXPECT_EQ(settings.delaySyncInterval, 0u);
    EXPECT_EQ(settings.maxSyncFailSleepInterval, 90000u);
}

// A pull that was asked for and cut off by a restart: its mark is kept in
// the settings store, so the next agent pulls when the database loads, and a
// complete pull takes the mark away.
class SyncRequestMarkTest : public SyncScheduleTest {
protected:
    bool StoredMark(const char16_t* name) {
        CVxSettingsUtils store;
        DWORD value = 0;
        return SUCCEEDED(store.Init()) &&
               SUCCEEDED(store.OpenKey(kKeyAgentSynchronization, false)) &&
               SUCCEEDED(store.GetDword(name, &value)) && value == 1;
    }
    CRealSettingsStore m_store;
};

TEST_F(SyncRequestMarkTest, AnUnfinishedPullRunsWhenTheDatabaseLoadsAfterARestart) {
    ASSERT_TRUE(m_store.Ok());
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        m_transport.answer = 200;
        m_transport.emptyChangeLists = true;
        m_transport.m_requests = 0;
        {
            // The agent before the restart: the pull is asked for, and the
            // process ends before it runs.
            CSyncMgr before;
            before.SetTransportMaker([this](std::u16string_view) {
                return std::shared_ptr<IVorTransport>(&m_transport, [](IVorTransport*) {});
            });
            SyncSettings settings;
            settings.delaySyncInterval = 600000;
            ASSERT_EQ(
                before.Initialize(m_db, &m_accounts, nullptr, u"http://unused", u"me", settings),
                S_OK);
            if (marked) {
                ASSERT_EQ(before.SetSyncRequestMark(u"", true), S_OK);
            }
        }
        EXPECT_EQ(StoredMark(u"MACHINE"), marked);
        EXPECT_EQ(m_transport.Requests(), 0);
        Reopen();

        // The agent reads its settings from the machine's nodes as it
        // starts, which loads the machine's database.
        CSyncMgr after;
        after.SetTransportMaker([this](std::u16string_view) {
            return std::shared_ptr<IVorTransport>(&m_transport, [](IVorTransport*) {});
        });
        SyncSettings settings;
        settings.delaySyncInterval = 0;
        ASSERT_EQ(after.Initialize(m_db, &m_accounts, nullptr, u"http://unused", u"me", settings),
                  S_OK);
        after.WaitUntilIdle();
        EXPECT_EQ(m_transport.Requests(), marked ? 1 : 0);
        EXPECT_FALSE(after.HasSyncRequestMark(u"")) << "a complete pull clears the mark";
        EXPECT_FALSE(StoredMark(u"MACHINE"));
        after.Stop();
        Reopen();
    }
}

TEST_F(SyncRequestMarkTest, ARequestThatIsNotQueuedLeavesNoMark) {
    ASSERT_TRUE(m_store.Ok());
    SyncSettings settings;
    settings.machineSyncEnabled = false;
    Start(settings);
    EXPECT_EQ(m_agent.RequestSync(u"", 0, nullptr, 1, 0, 0), S_OK);
    EXPECT_FALSE(StoredMark(u"MACHINE"));
}

// "Sync" under the node bank's registration key is followed while the agent
// runs: 0 keeps the machine's requests out of the queue from then on, and
// without the value they are queued again.
TEST_F(SyncRequestMarkTest, TheMachinesSyncSwitchIsFollowed) {
    ASSERT_TRUE(m_store.Ok());
    Start(SyncSettings());
    CSettingsAccess store;
    ASSERT_EQ(store.SetDword(kKeyRegistrationNodeBank, u"Sync", 0, true), S_OK);
    ASSERT_TRUE(faults::Eventually([&] { return !m_agent.Settings().machineSyncEnabled; }));
    EXPECT_EQ(m_agent.RequestSync(u"", 0, nullptr, 0, 0, 0), S_OK);
    EXPECT_EQ(m_agent.Queue().Count(), 0u);

    ASSERT_EQ(store.DeleteValue(kKeyRegistrationNodeBank, u"Sync", true), S_OK);
    ASSERT_TRUE(faults::Eventually([&] { return m_agent.Settings().machineSyncEnabled; }));
    EXPECT_EQ(m_agent.RequestSync(u"", 0, nullptr, 0, 0, 0), S_OK);
    EXPECT_EQ(m_agent.Queue().Count(), 1u) << "it waits its delay on the test clock";
}

// A mark that cannot be written is reported, and the account stays unmarked.
std::shared_ptr<vxfake::FakeSettingsStore> g_failingStore;
HRESULT g_failingSource = VOR_S_OK;

HRESULT FailingSettingsSource(ISettingsManager** out) {
    if (FAILED(g_failingSource)) {
        return g_failingSource;
    }
    *out = new vxfake::CFakeSettingsManager(g_failingStore);
    return VOR_S_OK;
}

TEST_F(SyncScheduleTest, AMarkThatCannotBeWrittenIsReported) {
    Start(SyncSettings());
    struct Case {
        const char* name;
        HRESULT source;
        HRESULT putKey;
    };
    for (const Case& c : {Case{"store not opened", VOR_E_OUTOFMEMORY, 0},
                          Case{"key not saved", VOR_S_OK, VOR_E_OUTOFMEMORY}}) {
        SCOPED_TRACE(c.name);
        g_failingStore = std::make_shared<vxfake::FakeSettingsStore>();
        g_failingStore->putKeyFailure = c.putKey;
        g_failingSource = c.source;
        CSettingsManagerRef::SetSource(&FailingSettingsSource);
        const HRESULT hr = m_agent.SetSyncRequestMark(u"", true);
        const bool marked = m_agent.HasSyncRequestMark(u"");
        CSettingsManagerRef::SetSource(nullptr);
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        EXPECT_FALSE(marked);
    }
}

TEST(SyncSettingsStore, TheStoresValuesOverTheGivenOnes) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    SyncSettings settings;
    ASSERT_EQ(ReadSyncSettings(&settings), S_OK);
    EXPECT_TRUE(settings.machineSyncEnabled) << "no \"Sync\": the machine syncs";
    EXPECT_EQ(settings.challengeRetry, 10u);

    ISettingsManager* manager = nullptr;
    ASSERT_EQ(OpenSettingsStore(&manager), VOR_S_OK);
    const auto put = [&](const char16_t* path, auto&& fill) {
        ISettingsKey* key = nullptr;
        ASSERT_TRUE(SUCCEEDED(manager->CreateKey(path, &key)));
        fill(key);
        ASSERT_TRUE(SUCCEEDED(manager->PutKey(key)));
        key->Release();
    };
    put(kKeyRegistrationNodeBank, [](ISettingsKey* key) { key->PutDword(u"Sync", 0); });
    put(kKeyAgentComm, [](ISettingsKey* key) {
        key->PutDword(u"useRateLimit", 1);
        key->PutDword(u"rateLimitTimeout", 0);
    });
    put(kKeyAgentNodeBank, [](ISettingsKey* key) {
        key->PutString(u"userNodebankFilter", u"/1/Apps");
        key->PutDword(u"challRetry", 3);
    });
    manager->Release();
    ASSERT_EQ(ReadSyncSettings(&settings), S_OK);
    EXPECT_FALSE(settings.machineSyncEnabled);
    EXPECT_EQ(settings.rateLimitWait, 21600000u) << "a rate limit without its time";
    EXPECT_EQ(settings.userNodebankFilter, u"/1/Apps");
    EXPECT_EQ(settings.machineNodebankFilter, u"");
    EXPECT_EQ(settings.challengeRetry, 3u);
}

}  // namespace
}  // namespace nodestoretest
