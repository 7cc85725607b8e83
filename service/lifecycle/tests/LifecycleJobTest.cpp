/*
 * Drives one job through its states against a site that records what it is told: no site, a pass
 * in progress, a start the site refuses, and a stop. The test and the reporting job meet in the
 * site's mutex and condition variable. Each pass needs a release from the test before its running
 * status returns, and a reset before the next pass is counted.
 */
#include "service/lifecycle/LifecycleJob.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "include/tests/RealSettingsStore.h"

namespace {

// Records the statuses; the first one waits until the test lets it go, so
// that the test sees a pass in progress without depending on its speed.
class CSite final : public IVorJobSite {
public:
    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    ULONG AddRef() override { return ULONG(++m_references); }
    // Only counts: the sites live on the test's stack, so reaching zero must not delete them.
    ULONG Release() override { return ULONG(--m_references); }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    // The status is recorded before the wait, so WaitForStatuses(1) returns while the pass is
    // still held. Waiting gives up m_lock, which lets the test read the statuses and call Release
    // meanwhile.
    HRESULT ReportStatus(LONG status, HRESULT result) override {
        std::unique_lock<std::mutex> lock(m_lock);
        m_statuses.emplace_back(status, result);
        m_changed.notify_all();
        if (status == VOR_JOB_RUNNING) {
            m_changed.wait(lock, [this] { return m_released; });
            return m_runningAnswer;
        }
        return S_OK;
    }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT ReportRunFailure(DWORD, DWORD) override { return E_NOTIMPL; }

    // An overload apart from the reference count. The release stays in force until Reset, so a
    // later running status returns at once with the same answer.
    void Release(HRESULT runningAnswer) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_runningAnswer = runningAnswer;
        m_changed.notify_all();
    }
    void WaitForStatuses(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_statuses.size() >= count; });
    }
    std::vector<std::pair<LONG, HRESULT>> Statuses() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_statuses;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_statuses.clear();
        m_released = false;
    }

    // Starts at one for the test itself; a count of one therefore means that no job holds the
    // site.
    int m_references = 1;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<LONG, HRESULT>> m_statuses;
    bool m_released = false;
    HRESULT m_runningAnswer = S_OK;
};

class LifecycleJob : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_settings.Ok()); }
    CRealSettingsStore m_settings;
};

TEST_F(LifecycleJob, ReportsRunningThenFinishedOncePerPass) {
    CSite site;
    auto* job = new CLifecycleJob;
    job->AddRef();
    EXPECT_EQ(job->Run(), LIFECYCLE_E_BUSY);
    EXPECT_EQ(job->Stop(), LIFECYCLE_E_NO_SITE);
    ASSERT_EQ(job->SetSite(&site), S_OK);
    CSite other;
    EXPECT_EQ(job->SetSite(&other), LIFECYCLE_E_SITE_HELD);
    // A refused site must not keep a reference from the attempt.
    EXPECT_EQ(other.m_references, 1);

    ASSERT_EQ(job->Run(), S_OK);
    site.WaitForStatuses(1);
    // The pass is in progress until the site lets its first status return.
    EXPECT_EQ(job->Run(), LIFECYCLE_E_BUSY);
    site.Release(S_OK);
    site.WaitForStatuses(2);
    EXPECT_EQ(site.Statuses(), (std::vector<std::pair<LONG, HRESULT>>{{VOR_JOB_RUNNING, S_OK},
                                                                      {VOR_JOB_FINISHED, S_OK}}));

    // A failed first status runs no pass and is what the end carries.
    site.Reset();
    ASSERT_EQ(job->Run(), S_OK);
    site.WaitForStatuses(1);
    site.Release(E_ACCESSDENIED);
    site.WaitForStatuses(2);
    EXPECT_EQ(site.Statuses(), (std::vector<std::pair<LONG, HRESULT>>{
                                   {VOR_JOB_RUNNING, S_OK}, {VOR_JOB_FINISHED, E_ACCESSDENIED}}));

    // Stop waits for the pass and lets go of the site.
    site.Reset();
    // Released ahead of Run, because Stop waits for the pass: a running status still held here
    // would block both for good.
    site.Release(S_OK);
    ASSERT_EQ(job->Run(), S_OK);
    EXPECT_EQ(job->Stop(), S_OK);
    EXPECT_EQ(site.Statuses().size(), 2u);
    EXPECT_EQ(site.m_references, 1);
    EXPECT_EQ(job->Run(), LIFECYCLE_E_BUSY);
    EXPECT_EQ(job->Cancel(0), E_NOTIMPL);
    job->Release();
}

}  // namespace
