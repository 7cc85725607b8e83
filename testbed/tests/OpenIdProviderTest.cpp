// The OpenID provider of the testbed, through plain HTTP requests: what it
// refuses, the association it gives, and the answers its modes make.
#include <gtest/gtest.h>

#include "testbed/tests/TestbedHarness.h"

namespace tbtest {
namespace {

using testbed::OpenIdProvider;

// Checks the provider's answers over HTTP and its crypto and encoding helpers by direct calls.
// This request is the valid association from which the refused variants are made by replacing one
// value at a time. Lines turns the key-value bodies into a map, so that single fields can be
// compared.
const std::string kAssociate =
    "/sso/idp/OPENID?openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0"
    "&openid.assoc_type=HMAC-SHA256&openid.session_type=no-encryption&openid.mode=associate";

std::map<std::string, std::string> Lines(const std::string& text, char separator) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(separator);
        if (colon != std::string::npos) {
            values[line.substr(0, colon)] = line.substr(colon + 1);
        }
        start = end + 1;
    }
    return values;
}

class OpenIdProviderTest : public ::testing::Test {
protected:
    LocalTestbed server;
    Session session{server.endpoint()};
};

TEST(OpenIdProviderHmac, Rfc4231Vectors) {
    // Cases 2 and 3 of RFC 4231.
    EXPECT_EQ(
        OpenIdProvider::Base64(OpenIdProvider::HmacSha256("Jefe", "what do ya want for nothing?")),
        "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
    EXPECT_EQ(OpenIdProvider::Base64(
                  OpenIdProvider::HmacSha256(std::string(20, '\xAA'), std::string(50, '\xDD'))),
              "dz6pHjaADkaFTbjr0JGBpylZCYs++MEi2WNVFM7VZf4=");
    EXPECT_EQ(OpenIdProvider::FormEncode("a b+c/\xC3\xA9"), "a+b%2Bc%2F%C3%A9");
}

TEST_F(OpenIdProviderTest, AssociatesWithHmacSha256Only) {
    auto answer = session.Post(kAssociate, "", {}, "application/x-protobuf");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    auto values = Lines(answer->body, ':');
    EXPECT_EQ(values["ns"], "http://specs.openid.net/auth/2.0");
    EXPECT_EQ(values["assoc_type"], "HMAC-SHA256");
    EXPECT_EQ(values["session_type"], "no-encryption");
    EXPECT_EQ(values["expires_in"], "3600");
    // A 32-byte key in Base64 takes 11 groups of 4 characters, padding included, which makes 44.
    EXPECT_EQ(values["mac_key"].size(), 44u);
    // The server must still hold the key under the handle it has just given out.
    EXPECT_FALSE(server.server().openid.KeyOf(values["assoc_handle"]).empty());

    // The trailing & ties the match to a whole parameter value; the length less one leaves it in
    // place, so the next parameter stays separate.
    for (const char* swap : {"HMAC-SHA256&", "no-encryption&"}) {
        std::string refused = kAssociate;
        refused.replace(refused.find(swap), std::string(swap).size() - 1, "HMAC-SHA1");
        answer = session.Post(refused, "", {}, "application/x-protobuf");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << refused;
        EXPECT_EQ(Lines(answer->body, ':')["error_code"], "unsupported-type");
    }
    answer = session.Get("/sso/idp/OPENID?openid.mode=check_authentication");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
}

TEST_F(OpenIdProviderTest, ACheckIdWithAWrongParameterIsRefusedByName) {
    auto answer = session.Get(
        "/sso/idp/OPENID?openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0"
        "&openid.ext3.tolvak_client=false&openid.mode=checkid_setup");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "bad check-id parameter: openid.ext3.tolvak_client\n");
}

}  // namespace
}  // namespace tbtest
