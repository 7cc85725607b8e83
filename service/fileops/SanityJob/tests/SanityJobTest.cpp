// The sanity job over a real cache and operations manager, talking to a
// second process that serves the service's channel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The record classes first: the cache's interface only names them.
#include "service/fileops/tests/ManagerFixture.h"
//
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/tests/loginpeer/ServerPeer.h"
#include "service/core/ServiceObjects.h"
#include "service/fileops/SanityJob/RunSanity.h"
#include "vxlib/Include/VorStatReporter.h"

namespace {

using namespace NS_TARVO;
using namespace NS_TARVO_UTILS;

// A test-only command the peer also serves: once the job has ended, the test
// sends it, so that the next request the peer reads tells whether the job
// sent anything after the ones the test expected.
constexpr GUID kCmdSentinel = MakeGuid("{0B5E7A61-2F0C-4B9E-9D54-6C1A7E3F8D20}");

// Stands in for the host that owns the job. The job reports from its own run while the test waits,
// so the status list is guarded by a mutex and each new status wakes WaitForEnd. Release only
// counts and never deletes, because the object is a member of the fixture.
class CSite final : public IVorJobSite {
public:
    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    ULONG AddRef() override { return ULONG(++references); }
    ULONG Release() override { return ULONG(--references); }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT ReportStatus(LONG status, HRESULT result) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_statuses.emplace_back(status, result);
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT ReportRunFailure(DWORD first, DWORD second) override {
        std::lock_guard<std::mutex> lock(m_lock);
        failures.emplace_back(first, second);
        // The test of a second RunWith expects exactly this value back from RunWith.
        return HRESULT(0x00000001);
    }

    // The statuses once the run has reported its end.
    std::vector<std::pair<LONG, HRESULT>> WaitForEnd() {
        std::unique_lock<std::mutex> lock(m_lock);
        // An empty list counts as not ended, and so does a list whose last entry is
        // VOR_JOB_RUNNING. The list is never cleared: a second run on the same site appends to it,
        // so a test with two runs can compare only the last entry. After the time limit the wait
        // gives up, and the statuses so far are returned with a failure noted.
        const bool ended = m_changed.wait_for(
            lock, std::chrono::milliseconds(logintest::kPeerFailsafeMs),
            [this] { return !m_statuses.empty() && m_statuses.back().first != VOR_JOB_RUNNING; });
        EXPECT_TRUE(ended) << "the run did not end";
        return m_statuses;
    }

    // Starts at 1 for the test's own hold, so 2 means that the job holds the site as well.
    int references = 1;
    std::vector<std::pair<DWORD, DWORD>> failures;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<LONG, HRESULT>> m_statuses;
};

using Statuses = std::vector<std::pair<LONG, HRESULT>>;
// A run that gets past the pre-check reports that it is running before it reports its end. A
// refused run reports the failure alone, so kNotDone has no running entry; a cancelled run has
// both and is spelled out in its test.
const Statuses kFinished = {{VOR_JOB_RUNNING, S_OK}, {VOR_JOB_FINISHED, S_OK}};
const Statuses kNotDone = {{VOR_JOB_FAILED, E_FAIL}};

// Runs the job in this process against the fixture's bank and manager, while the peer process
// plays the service. A test starts the job, then reads and answers its requests one by one, waits
// for the end on the site and last compares the recorded statistics.
class SanityJobTest : public managertest::ManagerTest {
protected:
    void SetUp() override {
        managertest::ManagerTest::SetUp();
        store = std::make_unique<CRealSettingsStore>();
        ASSERT_TRUE(store->Ok());
        runtime = std::make_unique<CStandInRuntime>();
        ASSERT_TRUE(RegisterStandIn(CLSID_VorStatReporter, "vxStatRep.dll"));
        ASSERT_EQ(
            GetObjectManager()->CreateObject(CLSID_VorStatReporter, IID_IVorStatReporterControl,
                                             reinterpret_cast<void**>(&stats)),
            VOR_S_OK);
        stats->Clear();
        // A run is refused while the network is down, so it is up by default and the other refusal
        // tests meet only the condition they set themselves.
        SetNetworkUp(true);
        CServiceObjects::SetNodeBank(bank);
        CServiceObjects::SetOperationsManager(manager);

        const std::string commands =
            GuidToStringA(kCmdSanityJobStart) + "," + GuidToStringA(kCmdRunFullSync) + "," +
            GuidToStringA(kCmdSanityJobEnd) + "," + GuidToStringA(kCmdSentinel);
        peer = std::make_unique<logintest::CServerPeer>(
            std::vector<std::string>{"TARVOSERVERCHANNEL=" + commands});
        // Wait until the peer says it is ready before a test can start a job that sends to it.
        ASSERT_EQ(peer->Line(), "ready");

        job = new CSanityJobWorker;
        job->AddRef();
    }
    // Lets go of users before the things they use: the job before the global bank and manager are
    // cleared, the statistics object before the runtime it was registered with, and the base
    // fixture last. The null checks matter because this also runs when an ASSERT has stopped SetUp
    // halfway.
    void TearDown() override {
        if (peer) {
            peer->CloseInput();
        }
        if (job) {
            job->Release();
        }
        peer.reset();
        CServiceObjects::SetNodeBank(nullptr);
        CServiceObjects::SetOperationsManager(nullptr);
        stats.Release();
        runtime.reset();
        store.reset();
        managertest::ManagerTest::TearDown();
    }

    static void SetNetworkUp(bool up) {
        CSettingsAccess access;
        ASSERT_EQ(access.SetDword(kNetworkStateKey, kNetworkStateValue, up ? 1 : 0, false), S_OK);
    }

    // The next request must be command; it is answered with success.
    void Expect(REFGUID command) {
        // Requests are read one at a time, so the order of a test's Expect calls is also the order
        // the job must send them in. The answer goes out last, after the request's user SID has
        // been compared with that of this process.
        const logintest::CServerPeer::Request request = peer->Next();
        EXPECT_EQ(request.command, command) << GuidToStringA(request.command);
        std::u16string sid;
        ASSERT_EQ(GetProcessUserSid(sid), S_OK);
        ASSERT_TRUE(request.data);
        WCHAR value[256] = {};
        EXPECT_TRUE(request.data->GetStringW(kKeyUserSid, value, sizeof value));
        EXPECT_EQ(std::u16string(value), sid);
        peer->Answer(S_OK, nullptr);
    }
    // Nothing was sent after what the test has read.
    void ExpectNothingMore() {
        // Call this only after the run has ended. A request the job sent later than the sentinel
        // would not be seen here.
        vxLib::CVorPtr<IVorDataObject> request;
        ASSERT_TRUE(CreateDataObject(&request));
        ASSERT_TRUE(request->SetStringW(kKeyUserSid, u"sentinel"));
        // The send needs a thread of its own, since this thread has to read the request and answer
        // it. The join comes after the answer for the same reason: before it, both sides would
        // wait for each other.
        std::thread sender([&] { SendToServerChannel(kCmdSentinel, request, nullptr); });
        EXPECT_EQ(peer->Next().command, kCmdSentinel);
        peer->Answer(S_OK, nullptr);
        sender.join();
    }

    // Statistic number and its fields as "name=value", in report order.
    std::vector<std::pair<DWORD, std::vector<std::u16string>>> Statistics() {
        std::vector<std::pair<DWORD, std::vector<std::u16string>>> out;
        for (DWORD i = 0; i < stats->GetReportCount(); ++i) {
            DWORD reportId = 0, statistic = 0, number3 = 0, number4 = 0, count = 0;
            // The report id and the two further numbers are read but not returned, so tests
            // compare only the statistic's number and its fields.
            EXPECT_TRUE(stats->GetReport(i, &reportId, &statistic, &number3, &number4, &count));
            std::vector<std::u16string> fields;
            for (DWORD field = 0; field < count; ++field) {
                BSTR name = nullptr;
                BSTR value = nullptr;
                EXPECT_TRUE(stats->GetField(i, field, &name, &value));
                // A null name or value becomes empty text, so a field with a null value reads as
                // "a=". Both strings belong to the caller and are freed below.
                fields.push_back(std::u16string(name ? name : u"") + u"=" + (value ? value : u""));
                SysFreeString(name);
                SysFreeString(value);
            }
            out.emplace_back(statistic, std::move(fields));
        }
        return out;
    }

    // Checks a whole refused run, for which the caller has set up one reason to refuse. RunWith
    // still returns S_OK: the refusal shows in the site's status and in the single statistic, not
    // in the return value.
    void ExpectRefusedWith(const char16_t* outcome) {
        ASSERT_EQ(job->SetSite(&site), S_OK);
        ASSERT_EQ(job->RunWith(0), S_OK);
        EXPECT_EQ(site.WaitForEnd(), kNotDone);
        ExpectNothingMore();
        const decltype(Statistics()) expected = {{kSanityResultStat, {outcome}}};
        EXPECT_EQ(Statistics(), expected);
    }

    // Asks the bank directly, outside the job, which gives the tests a figure to compare the job's
    // report with.
    size_t ProblemCount() {
        std::vector<int32_t> codes;
        EXPECT_EQ(bank->FindAnomalies(codes), S_OK);
        return codes.size();
    }

    // Gives every row what the check looks for, so the cache is clean.
    void MakeRowsClean() {
        // The ids are built from the row's own id so that no two rows of a table share one: row 3
        // gets fs_id 1003 or server_id 2003. Only rows that exist already are changed, so call Add
        // first.
        ASSERT_EQ(sqlite3_exec(Raw(),
                               "UPDATE local SET fs_id = 1000 + id, hash = 'SHA256 00';"
                               "UPDATE server SET server_id = 2000 + id, hash = 'SHA256 00';",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(ProblemCount(), 0u);
    }

    // A local file row without a hash: a problem the cache check finds.
    void AddRowWithoutHash() {
        // Blanks the hash of an existing row and inserts nothing. SQLite reports SQLITE_OK even
        // when no row matches, so the test must have added broken.txt before.
        ASSERT_EQ(sqlite3_exec(Raw(), "UPDATE local SET hash = NULL WHERE path LIKE '%broken.txt'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Puts back the same hash that MakeRowsClean wrote, which leaves the row without a problem
    // again.
    void RepairRow() {
        ASSERT_EQ(
            sqlite3_exec(Raw(), "UPDATE local SET hash = 'SHA256 00' WHERE path LIKE '%broken.txt'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
    }

    std::unique_ptr<CRealSettingsStore> store;
    std::unique_ptr<CStandInRuntime> runtime;
    vxLib::CVorPtr<IVorStatReporterControl> stats;
    std::unique_ptr<logintest::CServerPeer> peer;
    CSanityJobWorker* job = nullptr;
    // A member rather than a local of the test, because the job may keep its reference until
    // TearDown releases the job.
    CSite site;
};

TEST_F(SanityJobTest, AnswersBothJobInterfacesAndStartsOnlyWithASite) {
    IVorJob* asJob = nullptr;
    EXPECT_EQ(job->QueryInterface(IID_IVorJob, reinterpret_cast<void**>(&asJob)), VOR_S_OK);
    // Both interfaces are expected at one address, so a caller may use the IVorJobEx pointer as an
    // IVorJob.
    EXPECT_EQ(static_cast<void*>(asJob), static_cast<void*>(static_cast<IVorJobEx*>(job)));
    asJob->Release();
    // Starts out non-null, so that the null found afterwards shows that the failed query cleared
    // it.
    void* other = &site;
    EXPECT_EQ(job->QueryInterface(IID_IVorJobSite, &other), VOR_E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(job->QueryInterface(IID_IVorJobEx, nullptr), VOR_E_INVALIDARG);

    EXPECT_EQ(job->Run(), E_NOTIMPL);
    // This has to come before SetSite, as it checks that a job without a site does not start.
    EXPECT_EQ(job->RunWith(0), E_FAIL);
    EXPECT_EQ(job->SetSite(nullptr), E_INVALIDARG);
    ASSERT_EQ(job->SetSite(&site), S_OK);
    EXPECT_EQ(site.references, 2);
    EXPECT_EQ(job->Stop(), S_OK);
    EXPECT_EQ(site.references, 1);
}

TEST_F(SanityJobTest, ACleanCacheSendsStartAndEndOnly) {
    Add(u"C:\\Sync\\fine.txt", false, true);
    MakeRowsClean();
    ASSERT_EQ(job->SetSite(&site), S_OK);
    ASSERT_EQ(job->RunWith(0), S_OK);
    Expect(kCmdSanityJobStart);
    Expect(kCmdSanityJobEnd);
    EXPECT_EQ(site.WaitForEnd(), kFinished);
    ExpectNothingMore();
    // With no problem found there is one statistic only; the issue count is not reported as zero
    // but left out.
    const decltype(Statistics()) expected = {{kSanityResultStat, {u"a=6"}}};
    EXPECT_EQ(Statistics(), expected);
}

// Runs the same job twice, first with a full sync that leaves the row broken (a=8), then with one
// that mends it (a=7). Both runs end as finished, so only the statistic tells the two outcomes
// apart.
TEST_F(SanityJobTest, ProblemsHaveTheServiceRunAFullSyncAndAreCheckedAgain) {
    struct Case {
        bool repaired;
        const char16_t* outcome;
    } cases[] = {{false, u"a=8"}, {true, u"a=7"}};
    Add(u"C:\\Sync\\broken.txt", false, true);
    MakeRowsClean();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repaired);
        stats->Clear();
        AddRowWithoutHash();
        // Counted before the run, since RepairRow changes the number while the run is under way.
        // With one problem the expected field is "a=1".
        const std::u16string count = u"a=" + FormatW(u"%u", uint32_t(ProblemCount()));
        ASSERT_EQ(job->SetSite(&site), S_OK);
        ASSERT_EQ(job->RunWith(0), S_OK);
        Expect(kCmdSanityJobStart);
        // The service's full sync mends the row, or does not.
        const logintest::CServerPeer::Request fullSync = peer->Next();
        EXPECT_EQ(fullSync.command, kCmdRunFullSync);
        // The row is mended while the job's request is still unanswered, so the repair is in place
        // before the job can go on to its second check.
        if (c.repaired) {
            RepairRow();
        }
        peer->Answer(S_OK, nullptr);
        Expect(kCmdSanityJobEnd);
        // The site still holds the statuses of the first round, hence only the last one is
        // compared.
        EXPECT_EQ(site.WaitForEnd().back(), kFinished.back());
        const decltype(Statistics()) expected = {{kSanityIssueCountStat, {count}},
                                                 {kSanityResultStat, {c.outcome}}};
        EXPECT_EQ(Statistics(), expected);
    }
    ExpectNothingMore();
}

// A run the pre-check refuses sends nothing and ends as failed, with its
// outcome as the statistic.
TEST_F(SanityJobTest, NoRunWhileTheNetworkIsDown) {
    SetNetworkUp(false);
    ExpectRefusedWith(u"a=1");
}

TEST_F(SanityJobTest, NoRunWhileSyncIsPaused) {
    CSettingsAccess access;
    ASSERT_EQ(access.SetDword(kPauseSyncKey, kPauseSyncValue, 1, false), S_OK);
    ExpectRefusedWith(u"a=2");
}

TEST_F(SanityJobTest, NoRunWhileFoldersAreExcluded) {
    Add(u"C:\\Sync\\Folder", true, true);
    // The flag is set on server rows that exist, so the folder has to be added first.
    ASSERT_EQ(
        sqlite3_exec(Raw(), "UPDATE server SET selective_sync = 1", nullptr, nullptr, nullptr),
        SQLITE_OK);
    ExpectRefusedWith(u"a=3");
}

TEST_F(SanityJobTest, NoRunWhileOperationsArePendingWithoutErrors) {
    ASSERT_EQ(manager->AddOperation(Change(12, u"C:\\Sync\\new.txt")), FFOM_ACCEPTED);
    ExpectRefusedWith(u"a=4");
}

TEST_F(SanityJobTest, ASecondRunWithWhileOneRunsIsRefusedWithoutWaiting) {
    Add(u"C:\\Sync\\fine.txt", false, true);
    MakeRowsClean();
    ASSERT_EQ(job->SetSite(&site), S_OK);
    ASSERT_EQ(job->RunWith(0), S_OK);
    // The run waits for the service's answer to its start request.
    const logintest::CServerPeer::Request start = peer->Next();
    EXPECT_EQ(start.command, kCmdSanityJobStart);
    // If this call waited for the first run, the test would hang here, because the answer that
    // lets that run continue is given only further down. The first run is not disturbed and still
    // ends as finished.
    EXPECT_EQ(job->RunWith(0), HRESULT(0x00000001));
    EXPECT_EQ(site.failures, (std::vector<std::pair<DWORD, DWORD>>{{1, 1}}));
    peer->Answer(S_OK, nullptr);
    Expect(kCmdSanityJobEnd);
    EXPECT_EQ(site.WaitForEnd(), kFinished);
    ExpectNothingMore();
}

// A cancellation that comes while the service takes the start ends the run
// before the cache is checked, whatever the check would find; the service
// is still told that the pass ended.
class SanityCancelTest : public SanityJobTest {
protected:
    // The cancellation falls between reading the start request and answering it, so it is already
    // in place when the run continues. The next request must then be the end. The result statistic
    // is still reported but has no fields, unlike that of a refused run, which carries "a=" and a
    // number.
    void CancelDuringTheStart() {
        ASSERT_EQ(job->SetSite(&site), S_OK);
        ASSERT_EQ(job->RunWith(0), S_OK);
        const logintest::CServerPeer::Request start = peer->Next();
        EXPECT_EQ(start.command, kCmdSanityJobStart);
        EXPECT_EQ(job->Cancel(0), S_OK);
        job->Cancel(0);  // two cancellations count as one
        peer->Answer(S_OK, nullptr);
        Expect(kCmdSanityJobEnd);
        EXPECT_EQ(site.WaitForEnd(), (Statuses{{VOR_JOB_RUNNING, S_OK}, {VOR_JOB_FAILED, E_FAIL}}));
        ExpectNothingMore();
        const decltype(Statistics()) expected = {{kSanityResultStat, {}}};
        EXPECT_EQ(Statistics(), expected);
    }
};

// The blanked hash would otherwise lead to a full sync, so the end request coming straight after
// the start shows that it was skipped.
TEST_F(SanityCancelTest, ACancelledRunSkipsTheFullSyncButStillEndsThePass) {
    Add(u"C:\\Sync\\broken.txt", false, true);
    MakeRowsClean();
    AddRowWithoutHash();
    CancelDuringTheStart();
}

// Without the cancellation this cache would give a finished run with a=6. The failed status
// therefore comes from the cancellation and not from the state of the cache.
TEST_F(SanityCancelTest, ACancelledRunOfACleanCacheEndsAsNotDone) {
    Add(u"C:\\Sync\\fine.txt", false, true);
    MakeRowsClean();
    CancelDuringTheStart();
}

}  // namespace
