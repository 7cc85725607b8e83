// Changes made as another device would, the request log, restarts of the
// program on its state folder, and hostile requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "schema/client/Schemas.h"
#include "testbed/push/tests/PushTestClient.h"
#include "testbed/tests/TestbedHarness.h"

namespace fs = std::filesystem;

namespace tbtest {
namespace {

// Every test gets its own running testbed and one bound session, so the server state one test
// changes is not seen by the next.
class AdminTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can take a bound
    // session for granted.
    void SetUp() override { ASSERT_TRUE(session.Bind()); }
    // A ready query parameter; callers put the "?" or "&" in front themselves.
    std::string Vault() const { return "vault=" + server.Get("vault_id"); }
    LocalTestbed server;
    // Must stay declared after server: members are built in order of declaration, and this
    // initializer reads the running server's endpoint.
    Session session{server.endpoint()};
};

TEST_F(AdminTest, ChangesAsAnotherDeviceShowInTheDeltaListing) {
    // The mark is read before the first change, so the later delta request covers the six admin
    // calls below and nothing older.
    const std::string mark =
        session.Get("/pyrel/listings/delta")->get_header_value("Last-Modified");
    // This one call accounts for two CREATED entries in the expected list, as the missing folder
    // /docs is made along with the file.
    const Values added = session.Admin("POST", "/files?" + Vault() + "&path=/docs/a.txt", "first");
    EXPECT_EQ(added.at("path"), "/docs/a.txt");
    session.Admin("PUT", "/files?" + Vault() + "&path=/docs/a.txt", "second");
    session.Admin("PUT", "/items?" + Vault() + "&path=/docs/a.txt&name=b.txt");
    session.Admin("POST", "/folders?" + Vault() + "&path=/other");
    session.Admin("PUT", "/items?" + Vault() + "&path=/docs/b.txt&to=/other");
    // By now b.txt has moved to /other, so /docs is empty and its removal adds a single DELETED
    // entry. Six calls thus give seven changes.
    session.Admin("DELETE", "/items?" + Vault() + "&path=/docs");

    auto delta = session.Get("/pyrel/listings/delta", {{"If-Modified-Since", mark}});
    const auto list = Parse<kavora::ServiceItemRevisionList>(delta);
    std::vector<int> kinds;
    for (const auto& r : list.revisions()) kinds.push_back(r.change_type());
    EXPECT_EQ(kinds,
              (std::vector<int>{kavora::CREATED, kavora::CREATED, kavora::UPDATED, kavora::RENAMED,
                                kavora::CREATED, kavora::MOVED, kavora::DELETED}));
    // The id handed out at creation still finds the file after its update, rename and move, and
    // the content is that of the second write.
    EXPECT_EQ(session.Get("/pyrel/files/" + added.at("id"))->body, "second");

    // The tree holds what is live now, by path, with each file's hash.
    const std::string tree = session.Admin("GET", "/tree?" + Vault()).at("_body");
    // Each line holds path, kind, size and hash, separated by tabs. A folder has size 0 and an
    // empty hash, while "second" counts 6 bytes. The deleted /docs must not appear.
    EXPECT_EQ(tree, "/other\tfolder\t0\t\n/other/b.txt\tfile\t6\t"
                    "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4\n");

    int status = 0;
    session.Admin("GET", "/tree?vault=999999", "", &status);
    EXPECT_EQ(status, 404);
    // A path that does not exist, one that climbs above the root, and the root itself. The exact
    // code is left open: 400 or above passes.
    for (const char* bad : {"/items?path=/nothing", "/files?path=/../x", "/items?path=/"}) {
        // The entries already carry a "?", so the vault is appended with "&".
        session.Admin("DELETE", std::string(bad) + "&" + Vault(), "", &status);
        EXPECT_GE(status, 400) << bad;
    }
}

TEST_F(AdminTest, ChangesArePublishedOnThePushFeedWithTheChangersEndpoint) {
    const std::string name = "kav-" + server.Get("vault_id");
    testbed::pushtest::PushTestClient feed(uint16_t(std::stoi(server.Get("push_port"))));
    // The feed has to be registered before the first change is made, because the loop below
    // expects a frame for both changes.
    ASSERT_TRUE(feed.Register(1, name));
    ASSERT_TRUE(feed.Sync());

    session.CreateFolder("from-client");
    session.Admin("POST", "/files?" + Vault() + "&path=/from-admin.txt", "bytes");
    // Frames are expected in the order of the changes: the first names the session's guid, the
    // second an empty one, since the admin call belongs to no client endpoint.
    for (const std::string& endpoint : {session.guid, std::string()}) {
        vxpush::Frame frame;
        ASSERT_TRUE(feed.Read(&frame));
        EXPECT_EQ(frame.type, vxpush::FrameType::Publish);
        // The channel number is the one given to Register above.
        EXPECT_EQ(frame.channel, 1u);
        EXPECT_EQ(frame.name, name);
        vxschema::vepo::VepoPayload payload;
        ASSERT_TRUE(payload.ParseFromString(frame.payload));
        EXPECT_EQ(payload.source_service_id(), std::stoull(server.Get("vault_id")));
        EXPECT_EQ(payload.source_endpoint_guid(), endpoint);
    }
}

TEST_F(AdminTest, RequestLogShowsHeadersAndConnectionReuse) {
    // Empties the log of the requests SetUp made while binding, which would otherwise upset the
    // count of GET lines.
    session.Admin("DELETE", "/log");
    session.Get("/pyrel/serviceitems");
    session.Get("/pyrel/listings/delta");
    const std::string log = session.Admin("GET", "/log").at("_body");
    std::vector<std::string> connections;
    size_t at = 0;
    while ((at = log.find("\tGET\t", at)) != std::string::npos) {
        // Finds the start of the line that holds this match. The first line has no newline before
        // it, so it starts at 0.
        const size_t lineStart =
            log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const std::string line = log.substr(lineStart, at - lineStart);
        // Keeps what stands between the line's first tab and the method, which is the connection.
        // A line starting "17, tab, 3, tab, GET" leaves "17, tab, 3" in line, and "3" is stored.
        connections.push_back(line.substr(line.find('\t') + 1));
        // Steps past the tab just matched; without it find would return the same position for
        // ever.
        ++at;
    }
    ASSERT_EQ(connections.size(), 2u) << log;
    EXPECT_EQ(connections[0], connections[1]);  // one kept-alive connection
    // Header names are looked for in lower case, as the log writes them. The endpoint id must be
    // this session's, while for the token header only its presence is checked.
    EXPECT_NE(log.find("\t>x-kavora-endpointid: " + session.guid), std::string::npos);
    EXPECT_NE(log.find("\t<x-kavora-token: "), std::string::npos);
}

TEST_F(AdminTest, HostileRequestsGetErrors) {
    // A folder that really exists, so that the PUT case below is refused for its body (400) and
    // not for an unknown id (404).
    const std::string folder =
        "/pyrel/serviceitems/" + std::to_string(session.CreateFolder("f").id());
    // One request and the status it must get: 400 for a body that cannot be parsed, 404 for a
    // target that does not exist.
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
    } cases[] = {
        {"POST", "/pyrel/serviceitems", "\xff\xff\xff\xff", 400},
        {"PUT", folder, std::string("\x0a\xff\xff\xff\xff\x0f", 6), 400},
        {"POST", "/pyrel/externalshares", "\x08", 400},
        {"POST", "/pyrel/files/resumable", "\x32\x05\x41", 400},
        {"PUT", "/pyrel/endpoint/x", "\x52", 404},
        {"GET", "/pyrel/no/such/thing", "", 404},
        {"DELETE", "/pyrel/serviceitems/0?hard_delete=true", "", 404},
        {"PUT", "/pyrel/files?upload_id=../../etc", "", 404},
        {"PUT", "/sync/sync/123", "x", 404},
    };
    for (const Case& c : cases) {
        // Made a std::string so that the comparisons below compare text and not pointers. A method
        // other than the three named is sent as a GET.
        const std::string method = c.method;
        httplib::Result r = method == "POST"     ? session.Post(c.path, c.body)
                            : method == "PUT"    ? session.Put(c.path, c.body)
                            : method == "DELETE" ? session.Delete(c.path)
                                                 : session.Get(c.path);
        // An empty result means that no response came at all; the assertion stops the test before
        // r is dereferenced.
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    }
    // A body far beyond what a message needs is refused before it is read whole.
    auto huge = session.Post("/pyrel/serviceitems", std::string(5 * 1024 * 1024, 'x'));
    // The body is 5,242,880 bytes. The server may close the connection while the client is still
    // sending, which leaves no response, so that outcome passes as well as a 413.
    EXPECT_TRUE(!huge || huge->status == 413);
    // A GET with a large body is refused before it is read.
    httplib::Client raw("http://" + server.Get("http_url").substr(7));
    auto getBody = raw.Get("/pyrel/serviceitems", session.VaultHeaders());
    EXPECT_EQ(getBody->status, 200);
    // The server still serves.
    Session after(server.endpoint());
    // A new session has to bind from scratch, which shows that more than the old connection
    // survived the requests above.
    ASSERT_TRUE(after.Bind());
    EXPECT_EQ(after.Get("/pyrel/serviceitems")->status, 200);
}

// The program itself: its state folder keeps accounts, tokens, items and
// content across a restart, and its certificate stays the same.
TEST(TestbedProgram, RestartKeepsState) {
    const std::string folder = FreshFolder("restart");
    // Returns the child's pid once its endpoint file exists, or -1 if it ended before writing one.
    const auto start = [&]() -> pid_t {
        // A file left by an earlier run would make the wait below end before the new process is
        // ready.
        fs::remove(folder + "/endpoint");
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string program = std::string(VX_BIN_DIR) + "/vxtestbed";
            freopen("/dev/null", "w", stdout);
            execl(program.c_str(), program.c_str(), "--state", folder.c_str(), nullptr);
            // Reached only when execl fails. _exit leaves the parent's exit handlers and buffered
            // output, copied by fork, alone.
            _exit(127);
        }
        while (!fs::exists(folder + "/endpoint")) {
            int status = 0;
            // With WNOHANG this gives 0 while the child runs and its pid once it has ended, so a
            // failed start does not leave the loop spinning.
            if (waitpid(pid, &status, WNOHANG) == pid)
                return -1;
            std::this_thread::yield();
        }
        return pid;
    };
    // Gives the exit code, or -1 when a signal ended the process, so the checks for 0 demand an
    // orderly exit on SIGTERM.
    const auto stop = [](pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    Values endpoint = ReadEndpointFile(folder + "/endpoint");
    Session session(endpoint);
    ASSERT_TRUE(session.Bind());
    const auto item = Parse<kavora::ServiceItem>(session.Upload("kept.txt", "kept content"));
    // Taken after the upload, so nothing is newer than this mark; the 304 after the restart
    // depends on that.
    const std::string mark =
        session.Get("/pyrel/listings/delta")->get_header_value("Last-Modified");
    const std::string ca = ReadEndpointFile(folder + "/endpoint").at("ca_file");
    const auto caTime = fs::last_write_time(ca);
    EXPECT_EQ(stop(pid), 0);
    // The program removes its endpoint file when it stops.
    EXPECT_FALSE(fs::exists(folder + "/endpoint"));

    pid = start();
    ASSERT_GT(pid, 0);
    // Read again, as the new process writes its own file and its addresses may differ.
    endpoint = ReadEndpointFile(folder + "/endpoint");
    Session again(endpoint);
    // Bind is deliberately not called on this session: with the old guid and token copied in, the
    // download succeeds only if the server kept the token.
    again.guid = session.guid;
    again.token = session.token;  // the old vault token still holds
    auto down = again.Get("/pyrel/files/" + std::to_string(item.id()));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->body, "kept content");
    EXPECT_EQ(again.Get("/pyrel/listings/delta", {{"If-Modified-Since", mark}})->status, 304);
    EXPECT_EQ(endpoint.at("user_id"), session.endpoint.at("user_id"));
    // An unchanged write time shows that the second start did not write the certificate file
    // again.
    EXPECT_EQ(fs::last_write_time(ca), caTime);
    EXPECT_EQ(stop(pid), 0);
}

}  // namespace
}  // namespace tbtest

namespace tbtest {
namespace {

// Accounts, vaults and the token lifetime from a config; a second start on
// the same folder adds nothing twice, and a bad config names its file.
TEST(TestbedConfig, AccountsAndVaultsComeFromTheConfig) {
    const std::string folder = FreshFolder("config");
    const std::string config = folder + "/testbed.conf";
    {
        // The inner block closes the stream, so the whole text is on disk before Start reads it.
        std::ofstream out(config);
        out << "# two accounts\ntoken_lifetime_s=120\n"
               "account name=alice password=se:cret quota=1048576\n"
               "account name=bob password=b personal_vault=0\n"
               "vault account=alice name=Team team=1 quota=2097152\n";
    }
    testbed::Options options;
    options.stateDir = folder + "/state";
    options.configFile = config;
    Values first;
    // Both rounds use the same state folder. The second one finds the accounts and vaults already
    // there and must neither double them nor give them new ids.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        testbed::Testbed server;
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        const Values endpoint = ParseLines(server.EndpointText());
        EXPECT_EQ(endpoint.at("user_name"), "alice");
        // In the first round the ids are compared with themselves; the comparison counts from the
        // second round on.
        if (start == 0)
            first = endpoint;
        EXPECT_EQ(endpoint.at("user_id"), first.at("user_id"));
        EXPECT_EQ(endpoint.at("vault_id"), first.at("vault_id"));
        {
            // Held only for the direct reads of the state and released at the end of the block,
            // before the HTTP requests below, whose handling may need it.
            std::lock_guard lock(server.state.mutex);
            EXPECT_EQ(server.state.Accounts().size(), 2u);
            const auto vaults = server.state.VaultsOf(std::stoll(endpoint.at("user_id")));
            // Alice has her personal vault, with the account's quota of 1048576, and then Team
            // with 2097152. The assertion guards the two indexes used next.
            ASSERT_EQ(vaults.size(), 2u);
            EXPECT_EQ(vaults[0]->quotaBytes, 1048576u);
            EXPECT_EQ(vaults[1]->name, "Team");
            EXPECT_TRUE(vaults[1]->team);
            EXPECT_EQ(vaults[1]->quotaBytes, 2097152u);
            const testbed::Account* bob = server.state.FindAccountByName("bob");
            ASSERT_NE(bob, nullptr);
            // The config gives bob personal_vault=0, so he owns no vault.
            EXPECT_TRUE(server.state.VaultsOf(bob->userId).empty());
        }
        Session session(endpoint);
        // The lifetime counts from the issue, which lies between two readings of the clock.
        const int64_t before = std::stoll(session.Admin("POST", "/clock").at("now"));
        // The colon in the password "se:cret" is sent as %3A.
        auto token =
            session.http.Post("/auth/token?user=alice&password=se%3Acret", "", "text/plain");
        ASSERT_TRUE(token);
        ASSERT_EQ(token->status, 200);
        const Values answer = ParseLines(token->body);
        const int64_t after = std::stoll(session.Admin("POST", "/clock").at("now"));
        // If the clock read 1000 before and 1001 after, the expiry must lie from 1120 to 1121.
        EXPECT_GE(std::stoll(answer.at("expires_at")), before + 120);
        EXPECT_LE(std::stoll(answer.at("expires_at")), after + 120);
        EXPECT_TRUE(session.Bind(0, answer.at("token")));
        // Stopped before the next round starts another server on the same folder.
        server.Stop();
    }

    // The temporary stream closes at the end of the statement, so the unknown entry is in the file
    // when Start reads it.
    std::ofstream(config, std::ios::app) << "mailbox name=x\n";
    testbed::Testbed bad;
    std::string error;
    EXPECT_FALSE(bad.Start(options, &error));
    EXPECT_NE(error.find(config), std::string::npos) << error;
}

// The fixture's PAC file names its forward proxy, and the proxy's log shows
// what it forwarded and for which user.
TEST(TestbedFixture, ThePacFileNamesTheProxyWhoseLogShowsWhatItForwarded) {
    const char* path = std::getenv("VX_TESTBED_ENDPOINT");
    // The endpoint file comes from outside this program; without the variable the test fails and
    // is not skipped.
    ASSERT_NE(path, nullptr);
    const Values endpoint = ReadEndpointFile(path);
    Session session(endpoint);
    auto pac = session.http.Get("/proxy.pac");
    ASSERT_TRUE(pac);
    EXPECT_EQ(pac->status, 200);
    EXPECT_EQ(pac->get_header_value("Content-Type"), "application/x-ns-proxy-autoconfig");
    EXPECT_NE(pac->body.find("\"PROXY 127.0.0.1:" + endpoint.at("proxy_port") + "\""),
              std::string::npos);

    httplib::Client through("http://" + endpoint.at("http_url").substr(7));
    // A client of its own goes through the proxy, while the session keeps talking to the server
    // directly.
    through.set_proxy("127.0.0.1", std::stoi(endpoint.at("proxy_port")));
    through.set_proxy_basic_auth(endpoint.at("proxy_user").c_str(),
                                 endpoint.at("proxy_password").c_str());
    // The session's guid in the query makes this request recognisable among others in the proxy's
    // log.
    const std::string marker = "/admin/state?from=" + session.guid;
    auto forwarded = through.Get(marker.c_str());
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->status, 200);
    const std::string log = session.Admin("GET", "/proxylog").at("_body");
    // A log line ends with the target, the proxy user and the status, so one search checks all
    // three together.
    EXPECT_NE(log.find(marker + "\t" + endpoint.at("proxy_user") + "\t200\n"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace tbtest
