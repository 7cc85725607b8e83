// Associates with the testbed's OpenID provider the way the service does and
// stores the association for the OpenID client, so that a sign-in opens the
// provider's page at once.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>

#include "platform/text/Utf.h"
#include "signin/KXOpenIDClient.h"

// providerPath: the provider's path on the client's server.
inline void StoreProviderAssociation(httplib::Client& client, const std::string& providerPath) {
    auto answer = client.Post(
        providerPath +
            "?openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0&openid.assoc_type=HMAC-SHA256"
            "&openid.session_type=no-encryption&openid.mode=associate",
        "", "application/x-protobuf");
    ASSERT_TRUE(answer && answer->status == 200);
    std::map<std::u16string, std::u16string> values;
    KXOpenIDClient::ParseKeyValueResponse(Utf8ToUtf16(answer->body).value_or(u""), values);
    const int64_t endsAt =
        int64_t(time(nullptr)) + std::stoll(Utf16ToUtf8(values[u"expires_in"]).value_or("0"));
    EXPECT_TRUE(KXOpenIDClient::WriteSetting(u"KX\\OpenID", u"openid.assoc_handle",
                                             values[u"assoc_handle"]));
    EXPECT_TRUE(
        KXOpenIDClient::WriteSetting(u"KX\\OpenID", u"openid.mac_key", values[u"mac_key"]));
    EXPECT_TRUE(KXOpenIDClient::WriteSetting(u"KX\\OpenID", u"openid.expires_at",
                                             Utf8ToUtf16(std::to_string(endsAt)).value_or(u"")));
    auto& openid = KXOpenIDClient::GetInstance();
    openid.ResetForTest();
    EXPECT_EQ(openid.Init(), S_OK);
    EXPECT_TRUE(openid.HasAssociation());
}
