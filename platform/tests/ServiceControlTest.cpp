// Service control over host processes: records, stop controls, status from
// the host's reports and from its process's life.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/error/LastError.h"
#include "platform/service/ServiceControl.h"
#include "platform/tests/fixture_service_host/FixtureHost.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty record directory of its own, named by VX_SERVICE_DIR, and an open
// manager handle.
class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs this writable string, which then
        // holds the real path.
        std::string pattern = (fs::temp_directory_path() / "services-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        setenv("VX_SERVICE_DIR", m_dir.c_str(), 1);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        CloseServiceHandle(m_manager);
        unsetenv("VX_SERVICE_DIR");
        // Taking the error code keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    SERVICE_STATUS Query(SC_HANDLE service) {
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        return status;
    }

    fs::path m_dir;
    SC_HANDLE m_manager = nullptr;
};

TEST_F(ServiceControlTest, UnknownAndStoppedServices) {
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(m_manager, u"NoSuch", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(OpenSCManagerW(u"other-host", nullptr, SC_MANAGER_CONNECT), nullptr);

    ASSERT_TRUE(vxplat::InstallServiceRecord(u"Idle"));
    // Service names ignore letter case: the record was installed as "Idle".
    SC_HANDLE service = OpenServiceW(m_manager, u"IDLE", SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(Query(service).dwCurrentState, SERVICE_STOPPED);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // The service is stopped here as well, yet the error names the control: an unsupported control
    // is reported ahead of the service's state.
    EXPECT_FALSE(ControlService(service, 2, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    CloseServiceHandle(service);

    // Records that cannot be trusted are not services.
    std::ofstream(m_dir / "bad") << "pid=12x\n";
    std::ofstream(m_dir / "huge") << std::string(5000, 'a');
    // The first two names have unusable records: a process id with a letter in it, and 5000
    // characters of filler. The other two would lead out of the record directory or below it.
    for (const char16_t* name : {u"bad", u"huge", u"..", u"a/b"}) {
        EXPECT_EQ(OpenServiceW(m_manager, name, SERVICE_QUERY_STATUS), nullptr);
    }
}

// Drives a real host process through its states. The 7000 given at its start comes back as the
// wait hint of the stop, until the host reports 2500 itself.
TEST_F(ServiceControlTest, StopControlFollowsTheHostProcess) {
    CFixtureServiceHost host;
    ASSERT_TRUE(host.Start(VX_BIN_DIR, "Demo", 7000));
    SC_HANDLE service = OpenServiceW(m_manager, u"Demo", SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(Query(service).dwCurrentState, SERVICE_RUNNING);

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(status.dwWaitHint, 7000u);
    ASSERT_TRUE(host.WaitFor("term"));
    // Stop pending until the host reports otherwise.
    EXPECT_EQ(Query(service).dwCurrentState, SERVICE_STOP_PENDING);
    ASSERT_TRUE(host.Command("pending 2500"));
    status = Query(service);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(status.dwWaitHint, 2500u);
    // A host may withdraw its pending stop; the latest report counts, not the control sent
    // earlier.
    ASSERT_TRUE(host.Command("running"));
    EXPECT_EQ(Query(service).dwCurrentState, SERVICE_RUNNING);
    // An exited host is stopped even before anyone waits for its process.
    ASSERT_TRUE(host.ExitWithoutReaping());
    ASSERT_TRUE(host.WaitFor("never") == false);  // its output closes with it
    EXPECT_EQ(Query(service).dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(host.Reap(), 0);
    // After reaping, the process is gone altogether, and the control fails just as for a service
    // that never ran.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // The service is stopped, but the handle lacks SERVICE_STOP, and that is what the error
    // reports: access is checked before the state.
    SC_HANDLE queryOnly = OpenServiceW(m_manager, u"Demo", SERVICE_QUERY_STATUS);
    EXPECT_FALSE(ControlService(queryOnly, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(queryOnly);
    CloseServiceHandle(service);
}

}  // namespace
