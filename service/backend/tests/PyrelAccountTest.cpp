// Account, endpoint and service operations, shares, invites, notifications
// and the OpenID handle against the testbed.
#include <gtest/gtest.h>

#include "service/backend/tests/PyrelFixture.h"

namespace pyreltest {
namespace {

// Adds nothing to the fixture; TEST_F takes the suite name from this class. Each test gets a fresh
// fixture object, so a test that needs a binding or an uploaded file makes its own.
class PyrelAccountTest : public PyrelFixture {};

// Follows one endpoint from bind through login to the calls that use the sign-in token or the
// access token. The output strings and codes are fixture members reused by each call, so several
// steps reset them first to prove which call wrote the value.
TEST_F(PyrelAccountTest, LoginBindOrvesAndTheUser) {
    const std::u16string app = u"app-id";
    const uint64_t vault = std::stoull(m_vaultId);
    // Bind: the vault's token comes in x-kavora-token.
    ASSERT_EQ(m_client->bind(m_base, m_signInToken, app, u"machine", m_endpointId, vault,
                             &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_FALSE(m_renewed.empty());
    // The same call with an empty app id has to fail with its own result code.
    EXPECT_EQ(m_client->bind(m_base, m_signInToken, u"", u"machine", m_endpointId, vault,
                             &m_renewed, &m_status, &m_minor),
              5041);

    // Login with a binding: its status and token.
    kx::User user;
    const ServiceIdList ids{W(m_vaultId)};
    // The bind above left a token here. Without the clear, the non-empty check after the login
    // would pass even if the login wrote nothing.
    m_renewed.clear();
    ASSERT_EQ(m_client->login(m_multi, m_signInToken, app, u"machine", m_endpointId, &ids, &user,
                              &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_EQ(m_status, 200);
    EXPECT_FALSE(m_renewed.empty());
    EXPECT_NE(user.id(), 0u);
    // A binding that failed: its status and minor code, no token.
    const ServiceIdList unknown{u"999999999"};
    // A marker value: it has to survive both the failed binding and the later login without a
    // binding, so it is not set again between them.
    m_renewed = u"kept";
    EXPECT_EQ(m_client->login(m_multi, m_signInToken, app, u"machine", m_endpointId, &unknown,
                              &user, &m_renewed, &m_status, &m_minor),
              5001);
    EXPECT_EQ(m_status, 404);
    EXPECT_EQ(m_renewed, u"kept");
    // Without any binding: success, the token untouched.
    ASSERT_EQ(m_client->login(m_multi, m_signInToken, app, u"machine", m_endpointId, nullptr, &user,
                              &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_EQ(m_renewed, u"kept");
    // A wrong sign-in token gives the same result, 5001, as the unknown binding above. The status
    // tells the two apart: 401 here, 404 there.
    EXPECT_EQ(m_client->login(m_multi, u"st-wrong", app, u"machine", m_endpointId, nullptr, &user,
                              &m_renewed, &m_status, &m_minor),
              5001);
    EXPECT_EQ(m_status, 401);

    kx::Orve orve;
    ASSERT_EQ(m_client->orves(m_multi, m_signInToken, app, u"machine", m_endpointId, &orve,
                              &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_NE(orve.service_id(), 0u);

    // The user by access token; both tokens empty is a local 401.
    ASSERT_EQ(m_client->GetUserSelf(m_multi, u"", m_token, m_endpointId, nullptr, &user, &m_renewed,
                                    &m_status, &m_minor),
              0);
    // The successful call before wrote its own status, so zero shows that the 401 comes from the
    // call with no tokens.
    m_status = 0;
    EXPECT_EQ(m_client->GetUserSelf(m_multi, u"", u"", m_endpointId, nullptr, &user, &m_renewed,
                                    &m_status, &m_minor),
              5563);
    EXPECT_EQ(m_status, 401);

    kavora::KavoraService service;
    EXPECT_EQ(m_client->CreateKavoraService(m_multi, m_signInToken, u"machine", m_endpointId,
                                            &service, &m_renewed, &m_status, &m_minor),
              0)
        << m_status;
    ServiceRecord record;
    ASSERT_EQ(m_client->UpdatePyrelService(m_base, m_token, m_endpointId, 1, &record, &m_renewed,
                                           &m_status, &m_minor),
              0);
    // The id has to be the number parsed from m_vaultId, the same one that was bound at the start.
    EXPECT_EQ(record.id, vault);
    EXPECT_GT(record.maxSpace, 1u);
}

// Binds first so that the endpoint is registered under the name "machine", then lists it, reads it
// by guid, updates it and deletes it. The delete comes last because the earlier steps need the
// endpoint.
TEST_F(PyrelAccountTest, Endpoints) {
    const std::u16string app = u"app-id";
    ASSERT_EQ(m_client->bind(m_base, m_signInToken, app, u"machine", m_endpointId,
                             std::stoull(m_vaultId), &m_renewed, &m_status, &m_minor),
              0);
    // The list starts with one default element and the endpoint is expected at index 1, so the
    // call has to append to the caller's vector and not replace it. The size assertion also guards
    // that index.
    std::vector<EndpointInfo> endpoints(1);
    ASSERT_EQ(m_client->GetEndpoints(m_base, m_token, m_endpointId, &endpoints, &m_renewed,
                                     &m_status, &m_minor),
              0);
    ASSERT_GE(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[1].guid, m_endpointId);
    EndpointInfo mine;
    ASSERT_EQ(m_client->GetEndpointByGuid(m_base, m_token, m_endpointId, &mine, &m_renewed,
                                          &m_status, &m_minor),
              0);
    EXPECT_EQ(mine.name, u"machine");
    EndpointInfo send = mine;
    send.online = false;
    // A false id on purpose: the answer must still carry mine.id, which shows that the endpoint is
    // found by its guid and that the id sent is not taken over.
    send.id = 424242;
    EndpointInfo filled;
    ASSERT_EQ(m_client->UpdateEndpoint(m_base, m_token, m_endpointId, &send, &filled, &m_renewed,
                                       &m_status, &m_minor),
              0);
    EXPECT_FALSE(filled.online);
    EXPECT_EQ(filled.id, mine.id);
    ASSERT_EQ(
        m_client->DeleteEndpoint(m_base, m_token, m_endpointId, &m_renewed, &m_status, &m_minor),
        0);
    // The endpoint is already gone, yet the expected status is 401 and not 404: the empty token
    // decides the outcome.
    EXPECT_EQ(m_client->DeleteEndpoint(m_base, u"", m_endpointId, &m_renewed, &m_status, &m_minor),
              5241);
    EXPECT_EQ(m_status, 401);
}

// One uploaded file serves both the external share and the invite. The share is created, read by
// id, listed and deleted in that order, since each step relies on the id or the state left by the
// one before.
TEST_F(PyrelAccountTest, SharesInvitesNotificationsAndTheOpenIdHandle) {
    const kavora::ServiceItem file = Upload("a.txt", "shared content");
    ExternalShareEntry send;
    send.serviceItemId = file.id();
    ExternalShareEntry created;
    ASSERT_EQ(m_client->CreateExternalShare(m_base, m_token, m_endpointId, &send, &created,
                                            &m_renewed, &m_status, &m_minor),
              0)
        << m_status;
    EXPECT_NE(created.id, 0u);
    EXPECT_EQ(created.serviceItemId, file.id());
    EXPECT_FALSE(created.linkId.empty());
    ExternalShareEntry info;
    ASSERT_EQ(m_client->GetExternalShareInfo(m_base, m_token, m_endpointId, created.id, &info,
                                             &m_renewed, &m_status, &m_minor),
              0);
    // Reading the share by id has to give the link that creation returned, not a new one.
    EXPECT_EQ(info.linkId, created.linkId);
    std::vector<ExternalShareEntry> shares;
    ASSERT_EQ(m_client->GetExternalShares(m_base, m_token, m_endpointId, &shares, &m_renewed,
                                          &m_status, &m_minor),
              0);
    EXPECT_EQ(shares.size(), 1u);
    // With an empty token this listing fails with 5091 and leaves the status alone, so the zero
    // must remain. GetUserSelf and DeleteEndpoint report 401 in the same case.
    m_status = 0;
    EXPECT_EQ(m_client->GetExternalShares(m_base, u"", m_endpointId, &shares, &m_renewed, &m_status,
                                          &m_minor),
              5091);
    EXPECT_EQ(m_status, 0);
    ASSERT_EQ(m_client->DeleteExternalShare(m_base, m_token, m_endpointId, created.id, &m_renewed,
                                            &m_status, &m_minor),
              0);

    kavora::ShareInvite invite;
    ASSERT_EQ(m_client->CreateInvite(m_base, m_token, m_endpointId, file.id(), u"bob@example.test",
                                     &invite, &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_EQ(invite.recipient_email(), "bob@example.test");

    // The notification is planted through the testbed's admin call, so the count of one below has
    // a known source.
    m_testbed->Admin("POST", "/notifications?vault=" + m_vaultId + "&type=1&text=hello");
    kavora::NotificationList notifications;
    ASSERT_EQ(m_client->GetNotification(m_base, m_token, m_endpointId, 0, &notifications,
                                        &m_renewed, &m_status, &m_minor, 0),
              0);
    EXPECT_EQ(notifications.notifications_size(), 1);
    // One call has to show up as exactly one matching request in the log.
    EXPECT_EQ(Logged("GET\t/pyrel/notifications\t").size(), 1u);

    // The folder is made by the admin call with shared=1, and its id comes back as text, hence the
    // conversion before each LeaveShare.
    const Values shared =
        m_testbed->Admin("POST", "/folders?vault=" + m_vaultId + "&path=/shared&shared=1");
    ASSERT_EQ(m_client->LeaveShare(m_multi, m_token, m_endpointId, std::stoull(shared.at("id")),
                                   &m_renewed, &m_status, &m_minor),
              0)
        << m_status;
    // Leaving is not repeatable: the first call ended the share, so the same id now gives 6081
    // with status 404.
    EXPECT_EQ(m_client->LeaveShare(m_multi, m_token, m_endpointId, std::stoull(shared.at("id")),
                                   &m_renewed, &m_status, &m_minor),
              6081);
    EXPECT_EQ(m_status, 404);

    // The OpenID handle; a failed request is reported as failed.
    std::u16string handle;
    ASSERT_EQ(
        m_client->GetOpendIDHandle(W(m_testbed->endpoint.at("openid_url")), &handle, &m_status), 0);
    EXPECT_FALSE(handle.empty());
    // Keeps the good handle for comparison, because the failed request below receives the same
    // string and must leave it unchanged.
    const std::u16string before = handle;
    EXPECT_EQ(m_client->GetOpendIDHandle(W(m_testbed->Url() + "/openid/none"), &handle, &m_status),
              6101);
    EXPECT_EQ(m_status, 404);
    EXPECT_EQ(handle, before);
}

}  // namespace
}  // namespace pyreltest
