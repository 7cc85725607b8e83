// The service plug-in KXSvc.dll from an installation that vxlayout lays out:
// in this process (its start-up and shut-down leave no thread and no
// descriptor behind), and in the service host, as root and as a test user,
// with its command channel driven by peer processes of the test users.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <future>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/identity/Identity.h"
#include "platform/paths/PathMap.h"
#include "platform/settings_client/SettingsClient.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "service/core/KXSvcPlugin.h"
#include "service/core/PeerFileIdentity.h"

namespace {

using vxlayouttest::CInstallation;
using vxlayouttest::CProgram;

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(hr));
    return text;
}

// The test users' processes must reach the run folder, where root's channel
// lies.
void OpenRunFolderToUsers() {
    const std::string run = vxsettings::SettingsRunFolder();
    for (size_t slash = run.find('/', 1); slash != std::string::npos;
         slash = run.find('/', slash + 1)) {
        mkdir(run.substr(0, slash).c_str(), 0755);
    }
    mkdir(run.c_str(), 0755);
    const std::string users = run + "/ipc-users";
    mkdir(users.c_str(), 01777);
    chmod(users.c_str(), 01777);
}

// One command sent by a peer process, as root or as a test user: the first
// line of its answer, or every line.
std::string SendAll(const char* user, int row, std::vector<std::string> request) {
    request.insert(request.begin(), std::to_string(row));
    ipctest::CChildProcess peer("kxsvc_peer", request, user);
    std::string text;
    for (std::string line = peer.Line(); !line.empty(); line = peer.Line()) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

std::string Send(const char* user, int row, std::vector<std::string> request) {
    const std::string text = SendAll(user, row, std::move(request));
    return text.substr(0, text.find('\n'));
}

// Loaded into a process of the installation twice: the second round of
// start-up, one command and shut-down leaves the process with the threads and
// descriptors it had (the first brings up what a process keeps for good).
TEST(KXSvcInProcess, StartsServesAndStopsLeavingNothingRunning) {
    CInstallation installation;
    ASSERT_TRUE(installation.Create()) << installation.Error();
    CProgram program;
    ASSERT_TRUE(
        program.Start(installation.Folder() + "/kxsvc_peer", {"lifecycle"}, {}, false));
    EXPECT_EQ(program.Wait(), 0) << program.Stderr();
    std::vector<std::string> rounds;
    std::istringstream lines(program.Stderr());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("round ")) {
            rounds.push_back(line);
        }
    }
    ASSERT_EQ(rounds.size(), 2u) << program.Stderr();
    const std::string answers = std::string(": null host 0x80070057, initialize 0x00000000, ") +
                                "command 0x00000000, stop 0x00000000, shutdown 0x00000000, " +
                                "command after " + Hex(VORIPC_E_NOCHANNEL) +
                                ", host references 1, threads ";
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(rounds[round].starts_with("round " + std::to_string(round) + answers))
            << rounds[round];
    }
    // "threads A B, descriptors C D": the second round ends with no more than
    // it began with (a thread of the first round may still be on its way
    // out when the second begins).
    unsigned threadsBefore = 0, threadsAfter = 0, fdsBefore = 0, fdsAfter = 0;
    ASSERT_EQ(std::sscanf(rounds[1].substr(rounds[1].find("threads")).c_str(),
                          "threads %u %u, descriptors %u %u", &threadsBefore, &threadsAfter,
                          &fdsBefore, &fdsAfter),
              4)
        << rounds[1];
    EXPECT_LE(threadsAfter, threadsBefore) << rounds[1];
    EXPECT_EQ(fdsAfter, fdsBefore) << rounds[1];
    EXPECT_NE(program.Stderr().find(
                  "objects: sanity job 0x00010000, one cache 1, one operations manager 1"),
              std::string::npos)
        << program.Stderr();
}

// The service host with KXSvc.dll as root, its channel driven by root and
// by the test users.
class KXSvcHostTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the tests with other users run as root";
        ASSERT_NE(getpwnam("vxtest1"), nullptr) << "the set-up creates vxtest1";
        ASSERT_NE(getpwnam("vxtest2"), nullptr) << "the set-up creates vxtest2";
        OpenRunFolderToUsers();
        ASSERT_TRUE(m_installation.Create()) << m_installation.Error();
        BeforeHost();
        ASSERT_TRUE(m_host.Start(m_installation.Folder() + "/vxsvchost",
                                 {"--module", m_installation.Folder() + "/KXSvc.dll", "--service",
                                  "KXSvc"},
                                 {}, true));
        ASSERT_TRUE(m_host.WaitReady()) << m_host.Stderr();
    }
    void TearDown() override {
        m_host.Signal(SIGTERM);
        EXPECT_EQ(m_host.Wait(), 0) << m_host.Stderr();
        if (HasFailure()) {
            std::fprintf(stderr, "%s\n", m_host.Stderr().c_str());
        }
    }

    // What a test prepares while no service runs.
    virtual void BeforeHost() {}

    // The first line the peer program of the installation prints to its
    // standard error, run from the installation as root.
    std::string Installed(const char* mode, std::vector<std::string> args) {
        args.insert(args.begin(), mode);
        CProgram program;
        if (!program.Start(m_installation.Folder() + "/kxsvc_peer", args, {}, false)) {
            return "not started";
        }
        program.Wait();
        const std::string& text = program.Stderr();
        const size_t start = text.find(std::string(mode) + " ") != std::string::npos
                                 ? text.find(std::string(mode) + " ")
                                 : 0;
        return text.substr(start, text.find('\n', start) - start);
    }

    CInstallation m_installation;
    CProgram m_host;
};

// Every row's common checks: no request, an empty request and a user SID
// that is not a string are refused before anything is done; a request with
// the ids and a path gets the row's own answer (without a back end), with the
// request handed back where the row answers that way.
TEST_F(KXSvcHostTest, EveryRowChecksItsRequestAndAnswersInItsShape) {
    const std::string invalid = Hex(E_INVALIDARG) + " none";
    const std::string ok = "0x00000000 none";
    const std::string handedBack = "0x00000000 reply";
    const std::vector<std::string> full{"0=self", "1=s:acct", "2=s:vault", "6=s:/b"};
    std::vector<std::string> badSid = full;
    badSid[0] = "0=d:7";
    struct Row {
        int row;
        std::string empty;  // an empty data object
        std::string full;   // what the answer to the full request starts with
    };
    const std::string unknown = Hex(HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) + " none";
    const std::vector<Row> rows = {
        {0, invalid, Hex(E_FAIL)},  // no back end to list the vaults
        {1, invalid, handedBack + "\n0="},
        {2, invalid, ok},
        {3, invalid, invalid},  // the endpoint name is missing
        {4, invalid, ok},
        {5, invalid, ok},
        {6, invalid, ok},
        {7, invalid, ok},
        {8, invalid, invalid},  // the old path is missing
        {9, invalid, ok},
        {10, invalid, ok},
        {11, invalid, ok},
        {12, invalid, ok},
        {13, invalid, "0x80040001 none"},  // no sign-on: retry later
        {14, invalid, ok},
        {15, invalid, unknown},  // no such account
        {16, invalid, invalid},  // the current folder is missing
        {17, invalid, ok},
        {18, invalid, ok},
        {19, invalid, Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + " none"},
        {20, invalid, Hex(E_FAIL) + " none"},
        {21, invalid, ok},  // the vault paused, its retry started
        {22, invalid, ok},
        {23, invalid, Hex(E_FAIL) + " none"},
        {24, invalid, invalid},  // no restore flag
        {25, ok, ok},
        {26, ok, ok},
        {27, ok, ok},
        {28, invalid, invalid},  // no URL
        {29, handedBack, handedBack + "\n0="},
        {30, handedBack, handedBack + "\n0="},
    };
    ASSERT_EQ(rows.size(), kServerCommandCount - 1);  // the restart has its own test
    for (const Row& r : rows) {
        SCOPED_TRACE("row " + std::to_string(r.row));
        const bool noRequestNeeded = r.row >= 25 && r.row <= 27;
        EXPECT_EQ(Send(nullptr, r.row, {"none"}), noRequestNeeded ? ok : invalid);
        EXPECT_EQ(Send(nullptr, r.row, {"3=d:1"}), r.empty);
        EXPECT_EQ(Send(nullptr, r.row, badSid), noRequestNeeded ? ok : invalid);
        EXPECT_TRUE(SendAll(nullptr, r.row, full).starts_with(r.full))
            << SendAll(nullptr, r.row, full);
    }
    // A renamed file with its old and new path is queued.
    EXPECT_EQ(Send(nullptr, 8, {"0=self", "1=s:a", "2=s:v", "5=s:/old", "6=s:/new"}), ok);
    // Flags must be flags.
    EXPECT_EQ(Send(nullptr, 2, {"0=self", "1=s:a", "2=s:v", "5=s:yes"}), invalid);
    // A sign-in the back end refuses is answered in key 11 of the handed-back
    // request; the command itself succeeds.
    const std::string login = SendAll(nullptr, 29, {"0=self", "1=s:acct"});
    EXPECT_TRUE(login.starts_with(handedBack)) << login;
    EXPECT_NE(login.find("\n11=#8"), std::string::npos) << login;
}

// A user may act only for itself: every row that names a user refuses a
// request naming another one, and the rows that act for the whole service
// refuse every user.
TEST_F(KXSvcHostTest, AUserNamingAnotherUserIsRefused) {
    const std::string denied = Hex(KXSVC_E_DENIED) + " none";
    const std::vector<std::string> other{"0=sid:vxtest2", "1=s:acct", "2=s:vault", "5=s:/a",
                                         "6=s:/b", "9=b:0"};
    for (int row = 0; row < int(kServerCommandCount); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        if (row == 24 || row == 28) {
            continue;  // name no user: the copy is made for the peer's own
        }
        EXPECT_EQ(Send("vxtest1", row, other), denied);
    }
    // The same user's own request passes the check.
    std::vector<std::string> own = other;
    own[0] = "0=sid:vxtest1";
    EXPECT_EQ(Send("vxtest1", 17, own), "0x00000000 none");
    EXPECT_EQ(Send("vxtest2", 17, other), "0x00000000 none");
    // Rows that read the binder's keys want a user SID from a user.
    EXPECT_EQ(Send("vxtest1", 29, {"1=s:acct"}), Hex(E_INVALIDARG) + " none");
}

TEST_F(KXSvcHostTest, RowsWithTheirOwnAnswers) {
    // A folder request for a vault queues its scan on the worker.
    EXPECT_EQ(Send(nullptr, 18, {"0=self", "1=s:acct", "2=s:vault"}), "0x00000000 none");
    // A path the cache does not know has no share link.
    EXPECT_EQ(Send(nullptr, 19, {"0=self", "1=s:acct", "2=s:vault", "6=s:C:\\none\\x.txt"}),
              Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + " none");
    // A diagnostic upload that cannot be made is reported as the failure it is.
    EXPECT_EQ(Send(nullptr, 20, {"0=self", "5=s:it broke"}), Hex(E_FAIL) + " none");
    // The sign-in handle is fetched only from the configured provider.
    EXPECT_EQ(Send(nullptr, 28, {"5=s:http://elsewhere.example/sso/idp/OPENID?x=1"}),
              Hex(KXSVC_E_DENIED) + " none");
    // A fetch from the provider that fails is answered with its failure, not
    // with success and no document (the installation's provider is not
    // running here).
    const std::string fetched =
        Send(nullptr, 28, {"5=s:https://127.0.0.1:8443/auth/sso/idp/OPENID?openid.mode=x"});
    EXPECT_TRUE(fetched.starts_with("0x8") && fetched.ends_with(" none")) << fetched;
    // The data-file copy names its own paths and reports a missing source.
    EXPECT_EQ(Send(nullptr, 24, {"6=s:/etc/passwd", "7=s:/tmp/x", "8=s:/tmp/y", "9=b:1"}),
              Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + " none");
    // An account removal that keeps its vaults bound needs no binder.
    EXPECT_EQ(Send(nullptr, 14, {"0=self", "1=s:acct", "14=b:1"}), "0x00000000 none");
    // Deleting an account's data takes its key and its vaults' keys.
    EXPECT_EQ(Installed("seed", {"acct2", "vault9"}), "seed 0x00000000 0x00000000");
    EXPECT_EQ(Installed("account", {"acct2"}),
              "account read 0x00000000 list 0x00000000 vaults vault9");
    EXPECT_EQ(Send(nullptr, 15, {"0=self", "1=s:acct2", "5=b:0", "14=b:1"}), "0x00000000 none");
    EXPECT_TRUE(Installed("account", {"acct2"}).starts_with("account read 0x80070")) ;
    // An account whose vaults cannot be unbound (there is no back end) is
    // removed from the engine, every vault is tried, and the failure is the
    // answer.
    EXPECT_EQ(Installed("seed", {"acct3", "vault1", "vault2"}), "seed 0x00000000 0x00000000");
    const std::string removed = Send(nullptr, 14, {"0=self", "1=s:acct3", "14=b:0"});
    EXPECT_NE(removed, "0x00000000 none");
    EXPECT_TRUE(removed.starts_with("0x8")) << removed;
    // A user cannot have the service move a folder the user could not move.
    EXPECT_EQ(Send("vxtest1", 16,
                   {"0=sid:vxtest1", "1=s:acct", "2=s:vault", "5=s:C:\\", "6=s:C:\\moved"}),
              Hex(KXSVC_E_DENIED) + " none");
    // A user's data-file copy is made in that user's own folders, with its
    // rights: a saved copy that is not there is reported.
    EXPECT_EQ(Send("vxtest1", 24, {"9=b:1"}),
              Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + " none");
    // The restart is started for root and refused to a user.
    EXPECT_EQ(Send(nullptr, 31, {"none"}), "0x00000000 none");
    EXPECT_EQ(Send("vxtest1", 31, {"none"}), Hex(KXSVC_E_DENIED) + " none");
}

// A service whose cache holds two synced items of root's.
class KXSvcShareLinkTest : public KXSvcHostTest {
protected:
    void BeforeHost() override {
        EXPECT_EQ(Installed("item", {"C:\\sync\\a.txt", "file", "4711", "vault"}),
                  "item 0x00000000");
        EXPECT_EQ(Installed("item", {"C:\\sync\\docs", "folder", "4712", "vault"}),
                  "item 0x00000000");
    }
};

TEST_F(KXSvcShareLinkTest, ASyncedItemHasALinkOfItsKind) {
    // A synced item has a share link: private for a folder, not for a file;
    // another user's item has none.
    const std::vector<std::string> link{"0=self", "1=s:acct", "2=s:vault"};
    auto linkOf = [&](const char* path) {
        std::vector<std::string> request = link;
        request.push_back(std::string("6=s:") + path);
        return SendAll(nullptr, 19, request);
    };
    const std::string file = linkOf("C:\\sync\\a.txt");
    EXPECT_TRUE(file.starts_with("0x00000000 reply\n7=")) << file;
    EXPECT_TRUE(file.ends_with("/tarvo/client_shares/4711?client=win&private=0&client_service_id=vault"))
        << file;
    const std::string folder = linkOf("C:\\sync\\docs");
    EXPECT_TRUE(folder.ends_with("/client_shares/4712?client=win&private=1&client_service_id=vault"))
        << folder;
    // A sign-on ticket is asked only for an account of the caller ("acct" is
    // none): the link comes without it.
    std::vector<std::string> withSignOn = link;
    withSignOn.insert(withSignOn.end(), {"6=s:C:\\sync\\a.txt", "5=s:https://127.0.0.1/sso"});
    const std::string unticketed = SendAll(nullptr, 19, withSignOn);
    EXPECT_TRUE(unticketed.ends_with("&private=0&client_service_id=vault")) << unticketed;
    std::vector<std::string> otherVault{"0=self", "1=s:acct", "2=s:other", "6=s:C:\\sync\\a.txt"};
    EXPECT_EQ(Send(nullptr, 19, otherVault),
              Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + " none");
}

// As an unprivileged user from an installation every user can reach: the
// plug-in starts, serves its user, and stops when the host is told to.
TEST(KXSvcAsUser, TheServiceHostOfATestUserRunsThePlugin) {
    ASSERT_EQ(geteuid(), 0u) << "the test switches to a test user";
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up creates vxtest1";
    char pattern[] = "/tmp/kxsvc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    chmod(base.c_str(), 0755);
    const std::string own = base + "/user";
    std::filesystem::create_directories(own);
    ASSERT_EQ(chown(own.c_str(), user->pw_uid, user->pw_gid), 0);
    {
        CInstallation installation;
        ASSERT_TRUE(installation.Create({}, base)) << installation.Error();
        CProgram host;
        host.RunAs(user->pw_uid, user->pw_gid);
        ASSERT_TRUE(host.Start(installation.Folder() + "/vxsvchost",
                               {"--module", installation.Folder() + "/KXSvc.dll"},
                               {{"VX_ROOT", own}}, true));
        ASSERT_TRUE(host.WaitReady()) << host.Stderr();
        // Its channel, in the user's own folder, serves that user alone.
        const std::string root = vxlayouttest::TestRoot();
        setenv("VX_ROOT", own.c_str(), 1);
        const std::vector<std::string> vault{"1=s:acct", "2=s:vault"};
        auto naming = [&](const char* user) {
            std::vector<std::string> request = vault;
            request.push_back(std::string("0=sid:") + user);
            return request;
        };
        EXPECT_EQ(Send("vxtest1", 17, naming("vxtest1")), "0x00000000 none");
        EXPECT_EQ(Send("vxtest1", 17, naming("vxtest2")), Hex(KXSVC_E_DENIED) + " none");
        EXPECT_EQ(Send("vxtest1", 25, {"none"}), "0x00000000 none");
        setenv("VX_ROOT", root.c_str(), 1);
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Stderr();
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

}  // namespace

namespace {

class CFakePeer final : public IVorIpcPeer {
public:
    explicit CFakePeer(uint32_t uid) : m_uid(uid) {}
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    uint32_t GetUid() override { return m_uid; }
    uint32_t GetPid() override { return 0; }
    const WCHAR* GetSid() override { return u""; }
    const WCHAR* GetName() override { return u""; }

private:
    uint32_t m_uid;
};

bool CanRead(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

// The service (root) takes a user's file-system identity on one thread only,
// and gives it back.
TEST(PeerFileIdentity, AUsersRightsHoldOnTheCallingThreadUntilTheEnd) {
    ASSERT_EQ(geteuid(), 0u) << "the test takes a test user's identity";
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up creates vxtest1";
    const std::string folder = vxlayouttest::TestRoot() + "/root-only";
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0700);
    const std::string secret = folder + "/secret";
    { std::ofstream(secret) << "x"; }
    ASSERT_TRUE(CanRead(secret));

    // Another thread of the service keeps its rights meanwhile.
    std::promise<void> go;
    std::future<bool> readElsewhere = std::async(std::launch::async, [&] {
        go.get_future().wait();
        return CanRead(secret);
    });
    CFakePeer other(user->pw_uid);
    {
        CPeerFileIdentity identity(&other);
        ASSERT_TRUE(identity.Ok());
        EXPECT_FALSE(CanRead(secret));
        go.set_value();
        EXPECT_TRUE(readElsewhere.get());
    }
    EXPECT_TRUE(CanRead(secret));

    // Root and the service's own user keep the thread as it is.
    for (uint32_t uid : {0u, uint32_t(geteuid())}) {
        CFakePeer self(uid);
        CPeerFileIdentity identity(&self);
        EXPECT_TRUE(identity.Ok());
        EXPECT_TRUE(CanRead(secret));
    }
}

}  // namespace
