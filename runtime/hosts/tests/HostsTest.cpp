// The service host and the session host, run from an installation that
// vxlayout lays out, driving the fixture plug-in (which records every call it
// receives to a file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service/ServiceControl.h"
#include "platform/settings_client/SettingsClient.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/layout/tests/LayoutHarness.h"

namespace {

using vxlayouttest::CInstallation;
using vxlayouttest::CProgram;

// Runs the real host programs as child processes and compares the fixture plug-in's log with the
// exact calls expected. Set-up lays out an installation and removes the old log; a test then
// starts a host, waits until it is ready where that is expected, ends it by a signal or a service
// control, and reads the log after the exit, because the last lines are written while the host
// shuts down. The test for an ordinary user is separate, as it needs an installation in a folder
// that user can reach.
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

    // A log that was never created gives an empty list, because reading from the unopened stream
    // fails at once. The missing-module test relies on this.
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
        // The plug-in appends, so without this the SIGINT round would see the four lines of the
        // SIGTERM round before its own.
        std::remove(m_log.c_str());
        CProgram host;
        ASSERT_TRUE(
            host.Start(Program("vxsvchost"), {"--module", Fixture()}, Environment(false), true));
        ASSERT_TRUE(host.WaitReady()) << host.Stderr();
        host.Signal(signalNumber);
        EXPECT_EQ(host.Wait(), 0) << host.Stderr();
        // No service name is given here, and the expected one is the module's file name without
        // its extension: HostFixture.dll gives HostFixture. The info=0 is S_OK from GetHostInfo.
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
    // The second query comes after the host has exited, so it reads the final state and not one on
    // the way to it.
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
    // The last argument of Start is true in just those runs that go on to WaitReady. This host
    // ends before it could report itself ready, so it gets false.
    ASSERT_TRUE(host.Start(Program("vxsvchost"), {"--module", Fixture(), "--service", "KXSvc"},
                           Environment(true), false));
    EXPECT_NE(host.Wait(), 0);
    // 0x80004005 is E_FAIL, the value the plug-in returns when it is told to fail.
    EXPECT_NE(host.Stderr().find("Initialize failed: 0x80004005"), std::string::npos)
        << host.Stderr();
    // A failed Initialize is still followed by Stop and Shutdown, which lets a plug-in undo a
    // start that got half way. The sequence is the same as after a good start.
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
    // The three cases fail at different points: the file does not exist; the module loads but its
    // GetFactory refuses the object id; the file exists but is a program of the installation and
    // not a plug-in module.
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
    // Even a plug-in that was created and never initialized would have logged "Release", so an
    // empty log shows that no object was made.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(HostsTest, SessionHostRegistersItsSessionAndDrivesThePlugin) {
    struct Case {
        std::vector<std::string> args;
        DWORD session;
    };
    // The first case passes the session number, the second leaves it out and expects the final
    // fallback, 1.
    const Case cases[] = {
        {{"--module", Fixture(), "--session", "7"}, 7},
        {{"--module", Fixture()}, 1},
    };
    for (const Case& c : cases) {
        std::remove(m_log.c_str());
        CProgram host;
        ASSERT_TRUE(host.Start(Program("vxsesshost"), c.args, Environment(false), true));
        ASSERT_TRUE(host.WaitReady()) << host.Stderr();
        // The lookup has to happen while the host runs, since its session goes away when it ends.
        vxsettings::CSettingsClient client(m_installation.Socket());
        DWORD registered = 0;
        EXPECT_EQ(client.SessionOfUser(getuid(), &registered), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(registered, c.session);
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Stderr();
        const std::string session = std::to_string(c.session);
        // A session host has no service name, so the plug-in logs "-". The info=1 is S_FALSE from
        // GetHostInfo, which still delivers a description; session 7 gives "session host: session
        // 7".
        const std::vector<std::string> expected{
            "Initialize service=- session=" + session + " info=1 session host: session " + session,
            "Stop 0", "Shutdown", "Release"};
        EXPECT_EQ(Calls(), expected);
    }
}

TEST_F(HostsTest, SessionHostWithoutADaemonFailsClearly) {
    CProgram host;
    auto environment = Environment(false);
    // With no daemon at this socket the registration fails, and since it comes before Initialize
    // the plug-in is released without having been started.
    environment.emplace_back("VX_SETTINGS_SOCKET", vxlayouttest::TestRoot() + "/none.sock");
    ASSERT_TRUE(host.Start(Program("vxsesshost"), {"--module", Fixture(), "--session", "3"},
                           environment, false));
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.Stderr().find("cannot register session 3"), std::string::npos) << host.Stderr();
    // Created, never initialized, released.
    EXPECT_EQ(Calls(), std::vector<std::string>{"Release"});
}

// With no broker answering, the service host starts the machine's: an event
// raised through the installation's modules in one process reaches a
// subscriber in another, until the host ends and its broker with it.
TEST_F(HostsTest, TheServiceHostStartsTheGlobalEventBrokerWhenNoneAnswers) {
    // The raising and subscribing peers are started by this process, so the variable is set here
    // and not in the list given to the host.
    setenv("VX_GEVT_FOLDER", m_installation.Folder().c_str(), 1);
    auto raise = [](const char* number) {
        ipctest::CChildProcess raiser("gevt_peer", {"raise", number, "sync"});
        return raiser.Line();
    };
    // This is the HRESULT form of Win32 error 2, file not found, which the peer prints when no
    // broker answers.
    const std::string noBroker = "0x80070002";
    ASSERT_EQ(raise("1"), noBroker);

    CProgram host;
    ASSERT_TRUE(
        host.Start(Program("vxsvchost"), {"--module", Fixture()}, Environment(false), true));
    ASSERT_TRUE(host.WaitReady()) << host.Stderr();
    {
        ipctest::CChildProcess subscriber("gevt_peer", {"subscribe"});
        // Event 2 may be raised only after the subscriber has reported itself, or it could pass
        // with nobody listening.
        ASSERT_EQ(subscriber.Line(), "subscribed");
        EXPECT_EQ(raise("2"), "0x00000000");
        EXPECT_TRUE(subscriber.Line().starts_with("event 2 0 ")) << host.Stderr();
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Stderr();
    // The same error as before the host started shows that the broker did not outlive it.
    EXPECT_EQ(raise("3"), noBroker);
    unsetenv("VX_GEVT_FOLDER");
}

// Both hosts run as an ordinary user from an installation every user can
// reach: the daemon (root's) stamps that user's uid on the session.
TEST(HostsAsUser, HostsOfATestUserRunFromASharedInstallation) {
    // Only root may give a folder to another user and start programs under that user's id.
    ASSERT_EQ(geteuid(), 0u) << "the test switches to a test user";
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up creates vxtest1";
    char pattern[] = "/tmp/vxhosts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // mkdtemp makes the folder with mode 0700, which would shut the test user out of the
    // installation inside it.
    chmod(base.c_str(), 0755);
    // The user's own root folder, for its log and service records.
    const std::string own = base + "/user";
    std::filesystem::create_directories(own);
    ASSERT_EQ(chown(own.c_str(), user->pw_uid, user->pw_gid), 0);
    {
        // The inner block destroys the installation before its folder is removed at the end.
        CInstallation installation;
        ASSERT_TRUE(installation.Create({}, base)) << installation.Error();
        const std::string log = own + "/plugin.log";
        const std::vector<std::pair<std::string, std::string>> environment{
            {"VX_ROOT", own}, {"VX_HOST_FIXTURE_LOG", log}, {"XDG_SESSION_ID", ""}};
        const std::string fixture = installation.Folder() + "/HostFixture.dll";
        struct Case {
            const char* program;
            std::vector<std::string> args;
            std::string initialized;
        };
        const Case cases[] = {
            {"vxsesshost",
             {"--module", fixture, "--session", "5"},
             "Initialize service=- session=5 info=1 session host: session 5"},
            {"vxsvchost",
             {"--module", fixture},
             "Initialize service=HostFixture session=0 info=0 service host: HostFixture"},
        };
        for (const Case& c : cases) {
            std::remove(log.c_str());
            CProgram host;
            host.RunAs(user->pw_uid, user->pw_gid);
            ASSERT_TRUE(
                host.Start(installation.Folder() + "/" + c.program, c.args, environment, true));
            ASSERT_TRUE(host.WaitReady()) << host.Stderr();
            // Only the session host registers a session, so the service host's round has nothing
            // to look up.
            if (std::string(c.program) == "vxsesshost") {
                vxsettings::CSettingsClient client(installation.Socket());
                DWORD session = 0;
                EXPECT_EQ(client.SessionOfUser(user->pw_uid, &session), DWORD(ERROR_SUCCESS));
                EXPECT_EQ(session, 5u);
            }
            host.Signal(SIGTERM);
            EXPECT_EQ(host.Wait(), 0) << host.Stderr();
            std::ifstream in(log);
            std::vector<std::string> calls;
            for (std::string line; std::getline(in, line);) {
                calls.push_back(line);
            }
            const std::vector<std::string> expected{c.initialized, "Stop 0", "Shutdown", "Release"};
            EXPECT_EQ(calls, expected) << c.program;
        }
        // The session host has ended, and its session with it.
        vxsettings::CSettingsClient client(installation.Socket());
        DWORD session = 0;
        EXPECT_EQ(client.SessionOfUser(user->pw_uid, &session), DWORD(ERROR_NOT_FOUND));
        // Root has no session either: the one seen above was stored under the user's uid, not
        // under that of the daemon.
        EXPECT_EQ(client.SessionOfUser(0, &session), DWORD(ERROR_NOT_FOUND));
    }
    // The error_code form keeps a failed clean-up from throwing out of the test.
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

}  // namespace
