#include "testbed/proxy/ForwardProxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "testbed/push/tests/LoopbackTestClient.h"

namespace testbed {
namespace {

using nettest::LoopbackTestClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "secret";
constexpr const char* kGoodCredentials = "Proxy-Authorization: Basic YW5uOnNlY3JldA==\r\n";

MATCHER_P4(IsLogged, method, target, user, status, "") {
    return arg.method == method && arg.target == target && arg.user == user && arg.status == status;
}

// A loopback socket that listens and never accepts: connections to it complete
// in its backlog and then stay silent. Closed, it leaves a port nobody serves.
class SilentPort {
public:
    SilentPort() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t addressBytes = sizeof(address);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(m_fd, 8) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &addressBytes) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~SilentPort() { Close(); }
    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A cpp-httplib server on an ephemeral loopback port, serving in a thread.
template <typename Server>
class TargetServer {
public:
    template <typename... Args>
    explicit TargetServer(Args&&... args) : m_server(std::forward<Args>(args)...) {
        m_server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello from the target", "text/plain");
        });
        m_server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.body, "application/octet-stream");
        });
        // Listening already: connections wait in the backlog until the loop runs.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the loop runs: a stop before it would hang the join.
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
    }
    ~TargetServer() {
        m_server.stop();
        m_thread.join();
    }
    int Port() const { return m_port; }

private:
    Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

class ForwardProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(target.Port(), 0);
        ASSERT_TRUE(proxy.Start(0, kUser, kPassword));
    }

    std::string TargetAuthority() const { return "127.0.0.1:" + std::to_string(target.Port()); }

    // Sends a head to the proxy and reads its whole answer.
    std::string Exchange(const std::string& bytes) {
        LoopbackTestClient client(proxy.Port());
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(client.SendRaw(bytes));
        std::string answer;
        EXPECT_TRUE(client.ReadToEnd(&answer));
        return answer;
    }

    httplib::Client ProxiedClient() {
        httplib::Client client("127.0.0.1", target.Port());
        client.set_proxy("127.0.0.1", proxy.Port());
        client.set_proxy_basic_auth(kUser, kPassword);
        return client;
    }

    TargetServer<httplib::Server> target;
    ForwardProxy proxy;
};

TEST_F(ForwardProxyTest, PlainRequestsAreForwardedAndLogged) {
    httplib::Client client = ProxiedClient();
    auto got = client.Get("/hello");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello from the target");

    const std::string body(200 * 1024, 'b');
    auto echoed = client.Post("/echo", body, "application/octet-stream");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, body);

    auto missing = client.Get("/missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    const std::string base = "http://" + TargetAuthority();
    EXPECT_THAT(proxy.Log(), ElementsAre(IsLogged("GET", base + "/hello", kUser, 200),
                                         IsLogged("POST", base + "/echo", kUser, 200),
                                         IsLogged("GET", base + "/missing", kUser, 404)));
}

TEST_F(ForwardProxyTest, ConnectTunnelsToALoopbackTarget) {
    // The tunnelled request follows the CONNECT at once, before the answer.
    const std::string answer =
        Exchange("CONNECT " + TargetAuthority() + " HTTP/1.1\r\n" + kGoodCredentials + "\r\n" +
                 "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Connection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK"));
    EXPECT_THAT(answer, HasSubstr("hello from the target"));
    EXPECT_THAT(proxy.Log(), ElementsAre(IsLogged("CONNECT", TargetAuthority(), kUser, 200)));
}

// A throwaway self-signed certificate for localhost, as PEM files.
void WriteSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, names, -1);
    X509_EXTENSION_free(names);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* certFile = std::fopen(certPath.c_str(), "w");
    FILE* keyFile = std::fopen(keyPath.c_str(), "w");
    ASSERT_NE(certFile, nullptr);
    ASSERT_NE(keyFile, nullptr);
    EXPECT_EQ(PEM_write_X509(certFile, cert), 1);
    EXPECT_EQ(PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(certFile);
    std::fclose(keyFile);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST_F(ForwardProxyTest, HttpsThroughTheTunnel) {
    const std::filesystem::path folder = std::getenv("VX_ROOT");
    const std::string certPath = folder / "proxy-test-cert.pem";
    const std::string keyPath = folder / "proxy-test-key.pem";
    ASSERT_NO_FATAL_FAILURE(WriteSelfSignedCertificate(certPath, keyPath));
    TargetServer<httplib::SSLServer> secure(certPath.c_str(), keyPath.c_str());
    ASSERT_GT(secure.Port(), 0);

    httplib::SSLClient client("localhost", secure.Port());
    client.set_ca_cert_path(certPath.c_str());
    client.enable_server_certificate_verification(true);
    client.set_proxy("127.0.0.1", proxy.Port());
    client.set_proxy_basic_auth(kUser, kPassword);
    auto got = client.Get("/hello");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello from the target");
    EXPECT_THAT(
        proxy.Log(),
        ElementsAre(IsLogged("CONNECT", "localhost:" + std::to_string(secure.Port()), kUser, 200)));
}

TEST_F(ForwardProxyTest, MissingOrWrongCredentialsAreAskedFor) {
    const struct {
        const char* header;
        const char* loggedUser;
    } cases[] = {
        {"", ""},
        {"Proxy-Authorization: Basic YW5uOndyb25n\r\n", "ann"},      // wrong password
        {"Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n", "bob"},  // wrong user
        {"Proxy-Authorization: Basic YW5uc2VjcmV0\r\n", ""},         // no colon
        {"Proxy-Authorization: Bearer YW5uOnNlY3JldA==\r\n", ""},
        {"Authorization: Basic YW5uOnNlY3JldA==\r\n", ""},  // meant for the target
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        for (const std::string method : {"CONNECT", "GET"}) {
            const std::string target =
                method == "CONNECT" ? TargetAuthority() : "http://" + TargetAuthority() + "/hello";
            const std::string answer =
                Exchange(method + " " + target + " HTTP/1.1\r\n" + c.header + "\r\n");
            EXPECT_THAT(answer, StartsWith("HTTP/1.1 407 Proxy Authentication Required\r\n"));
            EXPECT_THAT(answer, HasSubstr("\r\nProxy-Authenticate: Basic realm=\"vxtestbed\"\r\n"));
            auto log = proxy.Log();
            ASSERT_FALSE(log.empty());
            EXPECT_THAT(log.back(), IsLogged(method, target, c.loggedUser, 407));
        }
    }
}

TEST_F(ForwardProxyTest, TargetsOffLoopbackAndBadTargetsAreRefused) {
    SilentPort released;
    const int closedPort = released.Port();
    released.Close();
    const struct {
        std::string method;
        std::string target;
        int status;
    } cases[] = {
        {"CONNECT", "example.com:443", 403},
        {"CONNECT", "10.0.0.1:443", 403},
        {"GET", "http://192.0.2.1/", 403},
        {"CONNECT", "127.0.0.1", 400},
        {"GET", "/relative", 400},
        {"GET", "https://127.0.0.1/", 400},
        {"CONNECT", "127.0.0.1:" + std::to_string(closedPort), 502},
    };
    for (const auto& c : cases) {
        const std::string answer =
            Exchange(c.method + " " + c.target + " HTTP/1.1\r\n" + kGoodCredentials + "\r\n");
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.target;
        auto log = proxy.Log();
        ASSERT_FALSE(log.empty());
        EXPECT_THAT(log.back(), IsLogged(c.method, c.target, kUser, c.status));
    }
}

TEST_F(ForwardProxyTest, GarbageAndOversizedHeadsAreAnswered) {
    EXPECT_THAT(Exchange("\x01\x02 garbage\r\n\r\n"), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    std::string endless = "GET http://" + TargetAuthority() + "/hello HTTP/1.1\r\n";
    while (endless.size() < 80 * 1024) {
        endless += "X-Filler: " + std::string(100, 'f') + "\r\n";
    }
    EXPECT_THAT(Exchange(endless), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_THAT(proxy.Log(), ElementsAre(IsLogged("", "", "", 400), IsLogged("", "", "", 431)));
}

TEST_F(ForwardProxyTest, StopEndsUnfinishedHeadsAndOpenTunnels) {
    // The tunnel's target accepts nothing and sends nothing: only Stop() ends it.
    SilentPort silent;
    const int silentPort = silent.Port();
    LoopbackTestClient tunnel(proxy.Port());
    ASSERT_TRUE(tunnel.SendRaw("CONNECT 127.0.0.1:" + std::to_string(silentPort) + " HTTP/1.1\r\n" +
                               kGoodCredentials + "\r\n"));
    std::string established;
    while (established.find("\r\n\r\n") == std::string::npos) {
        ASSERT_TRUE(tunnel.Receive(&established));
    }
    EXPECT_THAT(established, StartsWith("HTTP/1.1 200 "));

    LoopbackTestClient unfinished(proxy.Port());
    ASSERT_TRUE(unfinished.SendRaw("GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // A client that gives up halfway through its head is no request.
    LoopbackTestClient leaving(proxy.Port());
    ASSERT_TRUE(leaving.SendRaw("GET http://127.0.0.1/ HTTP/1.1\r\nHo"));
    leaving.Close();

    proxy.Stop();
    EXPECT_TRUE(tunnel.ReadsEnd());
    EXPECT_TRUE(unfinished.ReadsEnd());
    EXPECT_EQ(proxy.Port(), 0);
    EXPECT_THAT(
        proxy.Log(),
        ElementsAre(IsLogged("CONNECT", "127.0.0.1:" + std::to_string(silentPort), kUser, 200)));
}

TEST(ForwardProxyOpenTest, WithoutAUserNoCredentialsAreAsked) {
    TargetServer<httplib::Server> target;
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.Start(0, "", ""));
    EXPECT_EQ(proxy.PacFile(), "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                                   std::to_string(proxy.Port()) + "\"; }");
    httplib::Client client("localhost", target.Port());
    client.set_proxy("127.0.0.1", proxy.Port());
    auto got = client.Get("/hello");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "hello from the target");
    EXPECT_THAT(
        proxy.Log(),
        ElementsAre(IsLogged("GET", "http://localhost:" + std::to_string(target.Port()) + "/hello",
                             "", 200)));
    ForwardProxy second;
    EXPECT_FALSE(second.Start(proxy.Port(), "", ""));
}

}  // namespace
}  // namespace testbed
