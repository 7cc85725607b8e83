// The service host and the session host, run from an installation that
// vxlayout lays out, driving the fixture plug-in (which records every call it
// receives to a file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/service/ServiceControl.h"
#include "platform/settings_client/SettingsClient.h"
#include "runtime/layout/tests/LayoutHarness.h"

namespace {

using vxlayouttest::CInstallation;
using vxlayouttest::CProgram;

class HostsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_installation.Create()) << m_installation.Error();
        m_log = vxlayouttest::TestRoot() + "/plugin.log";
        std::remove(m_log.c_str());
    }

    std::string Program(const char* name) const { return m_installation.Folder() + "/" + name; }
    std::string Fixture() const { return m_installation.Folder() + "/HostFixture.dll"; }

    std::vector<std::pair<std::string, std::string>> Environment(bool failInitialize) const {
        return {{"VX_HOST_FIXTURE_LOG", m_log},
                {"VX_HOST_FIXTURE_FAIL", failInitialize ? "1" : ""},
                {"XDG_SESSION_ID", ""}};
    }

    std::vector<std::string> Calls() const {
        std::ifstream in(m_log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    CInstallation m_installation;
    std::string m_log;
};

TEST_F(HostsTest, ServiceHostDrivesThePluginInOrderOnEachStopSignal) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        std::remove(m_log.c_str());
        CProgram host;
        ASSERT_TRUE(
            host.Start(Program("vxsvchost"), {"--module", Fixture()}, Environment(false), true));
        ASSERT_TRUE(host.WaitReady()) << host.Stderr();
        host.Signal(signalNumber);
        EXPECT_EQ(host.Wait(), 0) << host.Stderr();
        const std::vector<std::string> expected{
            "Initialize service=HostFixture session=0 info=0 service host: HostFixture", "Stop 0",
            "Shutdown", "Release"};
        EXPECT_EQ(Calls(), expected) << "signal " << signalNumber;
    }
}

TEST_F(HostsTest, AStopControlStopsTheServiceHostInOrder) {
    CProgram host;
    ASSERT_TRUE(host.Start(Program("vxsvchost"), {"--module", Fixture(), "--service", "KXSvc"},
                           Environment(false), true));
    ASSERT_TRUE(host.WaitReady()) << host.Stderr();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, u"KXSvc", SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(host.Wait(), 0) << host.Stderr();
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    const std::vector<std::string> expected{
        "Initialize service=KXSvc session=0 info=0 service host: KXSvc", "Stop 0", "Shutdown",
        "Release"};
    EXPECT_EQ(Calls(), expected);
}

TEST_F(HostsTest, AFailedInitializeIsStoppedReleasedAndEndsTheHostWithAnError) {
    CProgram host;
    ASSERT_TRUE(host.Start(Program("vxsvchost"), {"--module", Fixture(), "--service", "KXSvc"},
                           Environment(true), false));
    EXPECT_NE(host.Wait(), 0);
    EXPECT_NE(host.Stderr().find("Initialize failed: 0x80004005"), std::string::npos)
        << host.Stderr();
    const std::vector<std::string> expected{
        "Initialize service=KXSvc session=0 info=0 service host: KXSvc", "Stop 0", "Shutdown",
        "Release"};
    EXPECT_EQ(Calls(), expected);
}

TEST_F(HostsTest, AMissingModuleOrObjectIsAClearError) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--module", m_installation.Folder() + "/NoSuch.dll"}, "module not found: "},
        {{"--module", Fixture(), "--object", "{0F0F0F0F-1111-2222-3333-444455556666}"},
         "cannot create the plug-in {0F0F0F0F-1111-2222-3333-444455556666}"},
        {{"--module", Program("vxsetd")}, "cannot create the plug-in"},
    };
    for (const Case& c : cases) {
        CProgram host;
        ASSERT_TRUE(host.Start(Program("vxsvchost"), c.args, Environment(false), false));
        EXPECT_EQ(host.Wait(), 1);
        EXPECT_NE(host.Stderr().find(c.message), std::string::npos) << host.Stderr();
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(HostsTest, SessionHostRegistersItsSessionAndDrivesThePlugin) {
    struct Case {
        std::vector<std::string> args;
        DWORD session;
    };
    const Case cases[] = {
        {{"--module", Fixture(), "--session", "7"}, 7},
        {{"--module", Fixture()}, 1},
    };
    for (const Case& c : cases) {
        std::remove(m_log.c_str());
        CProgram host;
        ASSERT_TRUE(host.Start(Program("vxsesshost"), c.args, Environment(false), true));
        ASSERT_TRUE(host.WaitReady()) << host.Stderr();
        vxsettings::CSettingsClient client(m_installation.Socket());
        DWORD registered = 0;
        EXPECT_EQ(client.SessionOfUser(getuid(), &registered), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(registered, c.session);
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Stderr();
        const std::string session = std::to_string(c.session);
        const std::vector<std::string> expected{
            "Initialize service=- session=" + session + " info=1 session host: session " + session,
            "Stop 0", "Shutdown", "Release"};
        EXPECT_EQ(Calls(), expected);
    }
}

TEST_F(HostsTest, SessionHostWithoutADaemonFailsClearly) {
    CProgram host;
    auto environment = Environment(false);
    environment.emplace_back("VX_SETTINGS_SOCKET", vxlayouttest::TestRoot() + "/none.sock");
    ASSERT_TRUE(host.Start(Program("vxsesshost"), {"--module", Fixture(), "--session", "3"},
                           environment, false));
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.Stderr().find("cannot register session 3"), std::string::npos) << host.Stderr();
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
