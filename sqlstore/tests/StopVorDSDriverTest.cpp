// The data-store service stopper against a host process of the service
// "VorDS", with the polling on the test clock: each poll is one clock step.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/service/ServiceControl.h"
#include "platform/tests/fixture_service_host/FixtureHost.h"
#include "platform/trace/Trace.h"
#include "sqlstore/VorDSStopper.h"

namespace fs = std::filesystem;

namespace {

// The object scheme's part is the module's; the operations are tested on their own.
class TestStopper final : public CVorDSStopper {
public:
    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

class StopVorDSDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "stopper-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        setenv("VX_SERVICE_DIR", m_dir.c_str(), 1);
        setenv("VX_TRACE_LEVEL", "verbose", 1);
        ReloadTraceConfig();
        // The poll traces are how the test counts polls; the capture shares
        // the lock with the clock steps, so a step never overtakes a poll.
        SetTraceCapture([this](std::string_view line) {
            std::lock_guard guard(m_lock);
            if (line.find(" ms, state ") != std::string_view::npos) {
                ++m_polls;
            }
        });
    }
    void TearDown() override {
        if (m_stopper.joinable()) {
            m_stopper.join();
        }
        SetTraceCapture({});
        unsetenv("VX_TRACE_LEVEL");
        ReloadTraceConfig();
        unsetenv("VX_SERVICE_DIR");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void StartStop() {
        m_stopper = std::thread([this] {
            TestStopper stopper;
            m_result = stopper.StopService();
            m_done = true;
        });
    }

    // Steps the clock one poll interval at a time until the stopper returns
    // or has polled `polls` times.
    void Drive(size_t polls = SIZE_MAX) {
        for (;;) {
            std::lock_guard guard(m_lock);
            if (m_done || m_polls >= polls) {
                return;
            }
            if (m_clock.TimedWaiters() > 0) {
                m_clock.Advance(1000);
            } else {
                std::this_thread::yield();
            }
        }
    }

    HRESULT Finish() {
        Drive();
        m_stopper.join();
        return m_result;
    }

    fs::path m_dir;
    vxplat::CTestClock m_clock;
    std::mutex m_lock;
    size_t m_polls = 0;
    std::atomic<bool> m_done{false};
    HRESULT m_result = E_FAIL;
    std::thread m_stopper;
};

TEST_F(StopVorDSDriverTest, CanStopAndMissingOrStoppedService) {
    TestStopper stopper;
    bool canStop = false;
    EXPECT_EQ(stopper.CanStop(&canStop), S_OK);
    EXPECT_TRUE(canStop);
    EXPECT_EQ(stopper.CanStop(nullptr), E_INVALIDARG);

    // Not installed: the manager's error as an HRESULT.
    EXPECT_EQ(stopper.StopService(), HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST));
    // Installed but not running: done at once, without a poll.
    ASSERT_TRUE(vxplat::InstallServiceRecord(u"VorDS"));
    EXPECT_EQ(stopper.StopService(), S_OK);
    EXPECT_EQ(m_polls, 0u);
}

TEST_F(StopVorDSDriverTest, StaysStopPendingUntilTheTimeRunsOut) {
    CFixtureServiceHost host;
    ASSERT_TRUE(host.Start(VX_BIN_DIR, "VorDS", 3000));
    StartStop();
    ASSERT_TRUE(host.WaitFor("term"));
    // The wait hint is below 10 s: ten polls, then the time-out.
    EXPECT_EQ(Finish(), HRESULT(0x8007041Du));
    EXPECT_EQ(m_polls, 10u);
}

TEST_F(StopVorDSDriverTest, LongWaitHintStopsAtTheFirstPollAfterTheStop) {
    CFixtureServiceHost host;
    ASSERT_TRUE(host.Start(VX_BIN_DIR, "VorDS", 30000));
    StartStop();
    ASSERT_TRUE(host.WaitFor("term"));
    ASSERT_TRUE(host.Command("pending 30000"));
    Drive(11);
    ASSERT_FALSE(m_done);
    ASSERT_TRUE(host.Exit());  // stops after 11 s, before the twelfth poll
    EXPECT_EQ(Finish(), S_OK);
    EXPECT_EQ(m_polls, 12u);
}

TEST_F(StopVorDSDriverTest, ServiceRunningAgainFailsAtTheNextPoll) {
    CFixtureServiceHost host;
    ASSERT_TRUE(host.Start(VX_BIN_DIR, "VorDS", 20000));
    StartStop();
    ASSERT_TRUE(host.WaitFor("term"));
    Drive(2);
    ASSERT_TRUE(host.Command("running"));
    EXPECT_EQ(Finish(), E_FAIL);
    EXPECT_EQ(m_polls, 3u);
}

}  // namespace
