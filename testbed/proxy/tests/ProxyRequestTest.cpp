#include "testbed/proxy/ProxyRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace testbed {
namespace {

TEST(ProxyRequestTest, HeadsParseIntoLineAndFields) {
    const std::string head =
        "CONNECT 127.0.0.1:8443 HTTP/1.1\r\n"
        "Host: 127.0.0.1:8443\r\n"
        "proxy-authorization:   Basic YW5uOnNlY3JldA== \r\n"
        "X-Empty:\r\n"
        "\r\n";
    ASSERT_EQ(FindHeadEnd(head + "early bytes"), head.size());
    ProxyRequest request;
    ASSERT_TRUE(ParseRequestHead(head, &request));
    EXPECT_EQ(request.method, "CONNECT");
    EXPECT_EQ(request.target, "127.0.0.1:8443");
    EXPECT_EQ(request.version, "HTTP/1.1");
    ASSERT_EQ(request.headers.size(), 3u);
    ASSERT_NE(request.Header("Proxy-Authorization"), nullptr);
    EXPECT_EQ(*request.Header("Proxy-Authorization"), "Basic YW5uOnNlY3JldA==");
    EXPECT_EQ(*request.Header("x-empty"), "");
    EXPECT_EQ(request.Header("Missing"), nullptr);
}

TEST(ProxyRequestTest, MalformedHeadsAreRefused) {
    const char* const heads[] = {
        "\r\n\r\n",
        "GET\r\n\r\n",
        "GET http://127.0.0.1/\r\n\r\n",
        "GET http://127.0.0.1/ HTTP/2\r\n\r\n",
        "GET  http://127.0.0.1/ HTTP/1.1\r\n\r\n",
        "G(T http://127.0.0.1/ HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1/\x7f HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1/ HTTP/1.1\r\nNo colon\r\n\r\n",
        "GET http://127.0.0.1/ HTTP/1.1\r\n folded: line\r\n\r\n",
        "GET http://127.0.0.1/ HTTP/1.1\r\nA: b\rc\r\n\r\n",
        "GET http://127.0.0.1/ HTTP/1.1\nHost: x\r\n\r\n",
        "GET http://127.0.0.1/ HTTP/1.1\r\n\r\nafter the end",
        "\x01\x02 garbage \xff\r\n\r\n",
    };
    for (const char* head : heads) {
        ProxyRequest request;
        EXPECT_FALSE(ParseRequestHead(head, &request)) << head;
    }
    std::string many = "GET http://127.0.0.1/ HTTP/1.1\r\n";
    for (size_t i = 0; i <= kMaxRequestHeaderFields; ++i) {
        many += "X: y\r\n";
    }
    ProxyRequest request;
    EXPECT_FALSE(ParseRequestHead(many + "\r\n", &request));
    std::string huge =
        "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(kMaxRequestHeadBytes, 'x');
    EXPECT_FALSE(ParseRequestHead(huge + "\r\n\r\n", &request));
}

TEST(ProxyRequestTest, BasicCredentials) {
    const struct {
        const char* value;
        bool parses;
        const char* user;
        const char* password;
    } cases[] = {
        {"Basic YW5uOnNlY3JldA==", true, "ann", "secret"},
        {"basic   YW5uOnNlY3JldA==", true, "ann", "secret"},
        {"Basic YW5uOjpwOnc=", true, "ann", ":p:w"},
        {"Basic OnB3", true, "", "pw"},
        {"Basic YW5u", false, "", ""},             // no colon
        {"Basic YW5uOnNlY3JldA=", false, "", ""},  // bad length
        {"Basic YW5u*nNlY3JldA==", false, "", ""},
        {"Basic ====", false, "", ""},
        {"Basic", false, "", ""},
        {"Bearer YW5uOnNlY3JldA==", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string user = "unset";
        std::string password = "unset";
        ASSERT_EQ(ParseBasicCredentials(c.value, &user, &password), c.parses) << c.value;
        if (c.parses) {
            EXPECT_EQ(user, c.user) << c.value;
            EXPECT_EQ(password, c.password) << c.value;
        }
    }
}

TEST(ProxyRequestTest, TargetsOfBothForms) {
    ProxyTarget target;
    ASSERT_TRUE(ParseAuthorityTarget("localhost:443", &target));
    EXPECT_EQ(target.host, "localhost");
    EXPECT_EQ(target.port, 443);
    for (const char* bad : {"localhost", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                            "127.0.0.1:8x", ":80", "a@127.0.0.1:80", "[::1]:80"}) {
        EXPECT_FALSE(ParseAuthorityTarget(bad, &target)) << bad;
    }

    const struct {
        const char* uri;
        const char* host;
        uint16_t port;
        const char* path;
    } good[] = {
        {"http://127.0.0.1:8080/a/b?c=d", "127.0.0.1", 8080, "/a/b?c=d"},
        {"HTTP://localhost", "localhost", 80, "/"},
        {"http://localhost?q", "localhost", 80, "/?q"},
    };
    for (const auto& g : good) {
        ASSERT_TRUE(ParseAbsoluteTarget(g.uri, &target)) << g.uri;
        EXPECT_EQ(target.host, g.host);
        EXPECT_EQ(target.port, g.port);
        EXPECT_EQ(target.path, g.path);
    }
    for (const char* bad : {"/relative", "https://127.0.0.1/", "http://", "http://user@127.0.0.1/",
                            "http://127.0.0.1:99999/"}) {
        EXPECT_FALSE(ParseAbsoluteTarget(bad, &target)) << bad;
    }

    EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackHost("LocalHost"));
    EXPECT_FALSE(IsLoopbackHost("127.0.0.2"));
    EXPECT_FALSE(IsLoopbackHost("localhost.example.com"));
}

}  // namespace
}  // namespace testbed
