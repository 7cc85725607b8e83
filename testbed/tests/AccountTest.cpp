// Account-level operations, tokens (expiry, rotation, the token endpoint),
// endpoints, shares, invites, notifications and the small text operations.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testbed/tests/TestbedHarness.h"

namespace tbtest {
namespace {

// The fixture's server: its endpoint file names everything a client needs,
// and HTTPS verifies against the CA it names.
TEST(TestbedFixture, EndpointFileServesHttpAndHttps) {
    // Unlike the AccountTest cases below, this one does not create its server; an environment
    // variable names the endpoint file to use.
    const char* path = std::getenv("VX_TESTBED_ENDPOINT");
    ASSERT_NE(path, nullptr);
    const Values endpoint = ReadEndpointFile(path);
    // Only the presence of a key is tested, and EXPECT lets one run report all the missing ones.
    for (const char* key :
         {"http_url", "https_url", "ca_file", "admin_url", "pac_url", "push_port", "proxy_port",
          "proxy_user", "proxy_password", "user_name", "user_id", "vault_id", "signin_token"}) {
        EXPECT_TRUE(endpoint.count(key)) << key;
    }
    Session session(endpoint);
    ASSERT_TRUE(session.Bind());

    httplib::SSLClient tls(
        "127.0.0.1",
        std::stoi(endpoint.at("https_url").substr(endpoint.at("https_url").rfind(':') + 1)));
    tls.set_ca_cert_path(endpoint.at("ca_file").c_str());
    tls.enable_server_certificate_verification(true);
    // With verification on, a certificate that does not chain to ca_file makes httplib return no
    // response at all, so the ASSERT on root is the real TLS check. The headers come from the
    // session bound above, which shows that its vault token is accepted over HTTPS too.
    auto root = tls.Get("/pyrel/serviceitems", session.VaultHeaders());
    ASSERT_TRUE(root) << httplib::to_string(root.error());
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(Parse<kavora::ServiceItem>(root).type(), kavora::FOLDER);
}

// Gives each test its own LocalTestbed and a Session pointed at it. The server is declared first
// because the session is built from its endpoint values, and members are constructed in
// declaration order and destroyed in reverse. The session starts unbound, so a test that needs a
// vault token calls Bind() first.
class AccountTest : public ::testing::Test {
protected:
    LocalTestbed server;
    Session session{server.endpoint()};
};

TEST_F(AccountTest, LoginOrvesAndUserSelf) {
    const std::string st = server.Get("signin_token");
    const std::string vault = server.Get("vault_id");
    kavora::Endpoint input;
    input.set_endpoint_name("host");
    input.set_guid("G-1");
    // One login asks for two services: the account's vault and 999, which it cannot bind. The
    // login as a whole still answers 200, and the result of each bind is reported inside the
    // response in request order: 200 with a token, then 404.
    auto login = session.http.Post(
        ("/multi/login?ST=" + st + "&service_id=" + vault + "&service_id=999").c_str(),
        input.SerializeAsString(), "application/vnd.vorlinde.com.kavora.endpoint+protobuf");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    EXPECT_EQ(login->get_header_value("Content-Type"),
              "application/vnd.vorlinde.kx.loginresponse+protobuf");
    const auto answer = Parse<kx::LoginResponse>(login);
    ASSERT_EQ(answer.bind_response_size(), 2);
    EXPECT_EQ(answer.bind_response(0).http_return_code(), 200);
    EXPECT_FALSE(answer.bind_response(0).token().empty());
    EXPECT_EQ(answer.bind_response(1).http_return_code(), 404);
    EXPECT_EQ(answer.user().orves_size(), 1);

    auto orves = session.http.Post(("/multi/orves?type=personal&ST=" + st).c_str(),
                                   input.SerializeAsString(), "application/x-protobuf");
    ASSERT_TRUE(orves);
    const auto orve = Parse<kx::OrveResponse>(orves);
    // service_id is a number in the message while the endpoint values are strings, hence the
    // conversion.
    EXPECT_EQ(std::to_string(orve.orve().service_id()), vault);
    EXPECT_EQ(orve.bind_response().http_return_code(), 200);

    // GetUserSelf in both forms: the sign-in token, or a vault token.
    auto bySignIn = session.http.Get(("/multi/users/self?ST=" + st).c_str());
    ASSERT_TRUE(bySignIn);
    EXPECT_EQ(Parse<kx::User>(bySignIn).name(), server.Get("user_name"));
    // The sign-in form above worked without a bind; the second form needs one, because
    // session.Get() sends the vault token.
    ASSERT_TRUE(session.Bind());
    auto byToken = session.Get("/multi/users/self");
    ASSERT_TRUE(byToken);
    EXPECT_EQ(byToken->status, 200);
    EXPECT_EQ(std::to_string(Parse<kx::User>(byToken).id()), server.Get("user_id"));
}

TEST_F(AccountTest, TokensAreCheckedExpireAndRotate) {
    ASSERT_TRUE(session.Bind());
    // An empty, an unknown and a wrong-kind token are all refused although the session is bound:
    // what counts is the Authorization value of the request itself.
    struct Case {
        const char* token;
        int status;
    } cases[] = {{"", 401}, {"vt-unknown", 401}, {"st-not-a-vault-token", 401}};
    for (const Case& c : cases) {
        auto r = session.http.Get("/pyrel/serviceitems", {{"Authorization", c.token}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.token;
    }
    // Past half its life a token is renewed through x-kavora-token; the old
    // one keeps working until it expires.
    auto fresh = session.Get("/pyrel/serviceitems");
    // A token in the first half of its life is echoed back unchanged.
    EXPECT_EQ(fresh->get_header_value("x-kavora-token"), session.token);
    // Take the first token as issued at 0. At 2000 it is past half its life, so the answer names a
    // successor; at 4000 it has expired, while the successor, issued at 2000, is only as old as
    // the first one was at its renewal and still works. A change to the token lifetime or to these
    // steps has to keep all three points true.
    session.Admin("POST", "/clock?advance=2000");
    auto renewed = session.Get("/pyrel/serviceitems");
    const std::string next = renewed->get_header_value("x-kavora-token");
    EXPECT_NE(next, session.token);
    // Asking again with the old token must name the same successor, not create one more token per
    // call.
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->get_header_value("x-kavora-token"), next);
    session.Admin("POST", "/clock?advance=2000");
    auto expired = session.Get("/pyrel/serviceitems");
    EXPECT_EQ(expired->status, 401);
    // Session does not adopt a renewed token by itself; until this line it kept sending the old
    // one.
    session.token = next;
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 200);

    // Sign-in tokens expire too.
    session.Admin("POST", "/clock?advance=100000");
    auto self = session.http.Get(("/multi/users/self?ST=" + server.Get("signin_token")).c_str());
    EXPECT_EQ(self->status, 401);
}

TEST_F(AccountTest, TokenEndpointTakesTheAccountsPassword) {
    auto bad = session.http.Post("/auth/token?user=user&password=wrong", "", "text/plain");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    auto good = session.http.Post(
        ("/auth/token?user=" + server.Get("user_name") + "&password=" + server.Get("user_password"))
            .c_str(),
        "", "text/plain");
    ASSERT_TRUE(good);
    ASSERT_EQ(good->status, 200);
    const Values answer = ParseLines(good->body);
    // Binding with the returned token shows that it can be used, not merely that the endpoint
    // issued something.
    EXPECT_TRUE(session.Bind(0, answer.at("token")));
    EXPECT_EQ(answer.at("user_id"), server.Get("user_id"));
}

TEST_F(AccountTest, BindRefusesForeignAndBlockedVaults) {
    const Values other = session.Admin("POST", "/accounts?name=other");
    Session foreign(server.endpoint());
    // This session has the credentials of the fixture's own account but asks for the vault of the
    // other one.
    EXPECT_FALSE(foreign.Bind(std::stoull(other.at("vault_id"))));
    session.Admin("PUT", "/vaults?vault=" + server.Get("vault_id") + "&blocked=430");
    EXPECT_FALSE(session.Bind());
    session.Admin("PUT", "/vaults?vault=" + server.Get("vault_id") + "&blocked=0");
    // This bind has to succeed before the vault is blocked again, so that the 437 below can come
    // only from the block and not from a missing token.
    EXPECT_TRUE(session.Bind());
    // A vault blocked after the bind answers its status to every call.
    session.Admin("PUT", "/vaults?vault=" + server.Get("vault_id") + "&blocked=437");
    EXPECT_EQ(session.Get("/pyrel/listings/delta")->status, 437);
}

TEST_F(AccountTest, EndpointsOfTheVault) {
    ASSERT_TRUE(session.Bind());
    auto list = session.Get("/pyrel/endpoint/");
    // After the bind the vault lists exactly one endpoint, and the next call finds it under the
    // session's guid.
    ASSERT_EQ(Parse<kavora::EndpointList>(list).endpoints_size(), 1);
    auto one = session.Get("/pyrel/endpoint/" + session.guid);
    EXPECT_EQ(Parse<kavora::Endpoint>(one).endpoint_name(), "test host");

    kavora::Endpoint update;
    update.set_guid(session.guid);
    update.set_endpoint_name("renamed");
    update.set_online(false);
    auto put = session.Put("/pyrel/endpoint/" + session.guid, update.SerializeAsString());
    EXPECT_EQ(Parse<kavora::Endpoint>(put).endpoint_name(), "renamed");

    kavora::Endpoint created;
    created.set_guid("second");
    created.set_endpoint_name("second host");
    EXPECT_EQ(session.Post("/pyrel/endpoint", created.SerializeAsString())->status, 200);
    // The guid identifies an endpoint, so sending the same body again is a conflict and does not
    // replace the first.
    EXPECT_EQ(session.Post("/pyrel/endpoint", created.SerializeAsString())->status, 409);
    EXPECT_EQ(session.Delete("/pyrel/endpoint/second")->status, 200);
    EXPECT_EQ(session.Get("/pyrel/endpoint/second")->status, 404);
}

TEST_F(AccountTest, SharesInvitesNotificationsAndLeaveShare) {
    ASSERT_TRUE(session.Bind());
    auto file = Parse<kavora::ServiceItem>(session.Upload("shared.txt", "data"));
    kavora::ExternalShare input;
    input.set_serviceitem_id(file.id());
    input.set_max_downloads(3);
    auto created = session.Post("/pyrel/externalshares", input.SerializeAsString());
    const auto share = Parse<kavora::ExternalShare>(created);
    EXPECT_EQ(share.max_downloads(), 3u);
    EXPECT_FALSE(share.link_id().empty());
    EXPECT_EQ(Parse<kavora::ExternalShareList>(session.Get("/pyrel/externalshares/"))
                  .external_shares_size(),
              1);
    EXPECT_EQ(session.Get("/pyrel/externalshares/" + std::to_string(share.id()))->status, 200);
    EXPECT_EQ(session.Delete("/pyrel/externalshares/" + std::to_string(share.id()))->status, 200);
    EXPECT_EQ(session.Delete("/pyrel/externalshares/0")->status, 404);
    session.Admin("PUT",
                  "/vaults?vault=" + server.Get("vault_id") + "&external_sharing_disabled=1");
    // This is the same input that created a share above, so the vault setting is the only thing
    // that can have turned the answer into 403.
    EXPECT_EQ(session.Post("/pyrel/externalshares", input.SerializeAsString())->status, 403);

    kavora::ShareInviteInput invite;
    invite.set_serviceitem_id(file.id());
    invite.add_emails("friend@example.test");
    // External sharing is still disabled at this point, and the invite goes through all the same.
    auto invited = session.Post("/pyrel/invites", invite.SerializeAsString());
    EXPECT_EQ(Parse<kavora::ShareInvite>(invited).recipient_email(), "friend@example.test");

    session.Admin("POST", "/notifications?vault=" + server.Get("vault_id") + "&text=hello");
    auto notes = session.Get("/multi/notifications?start_time=0");
    // Exactly one is expected, so the share and the invite made above must not have left
    // notifications in this list.
    ASSERT_EQ(Parse<kavora::NotificationList>(notes).notifications_size(), 1);
    EXPECT_EQ(Parse<kavora::NotificationList>(notes).notifications(0).text(), "hello");

    // Leaving a share works on shared folders only.
    EXPECT_EQ(
        session.Delete("/multi/contributors?serviceitem_id=" + std::to_string(file.id()))->status,
        404);
    // The file above exists and still got 404, because it is not a shared folder. This folder is
    // created with shared=1, and the admin call returns the id needed to leave it.
    const Values folder =
        session.Admin("POST", "/folders?vault=" + server.Get("vault_id") + "&path=/team&shared=1");
    EXPECT_EQ(session.Delete("/multi/contributors?serviceitem_id=" + folder.at("id"))->status, 200);
}

TEST_F(AccountTest, OpenIdHandleAndLogUpload) {
    // The test never binds, so neither the handle nor the log upload may require a vault token.
    auto handle = session.http.Post("/openid/handle", "", "application/x-protobuf");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->status, 200);
    EXPECT_FALSE(handle->body.empty());
    auto log = session.http.Put("/rtb/client.log", {{"orvelog", "client.log"}}, "log text",
                                "binary/octet-stream");
    EXPECT_EQ(log->status, 200);
    // A log name of ".." would climb to the parent directory. The test leaves open which error
    // comes back, as long as the upload is not answered with 200.
    auto climbing = session.http.Put("/rtb/..", "x", "binary/octet-stream");
    EXPECT_NE(climbing->status, 200);
}

}  // namespace
}  // namespace tbtest
