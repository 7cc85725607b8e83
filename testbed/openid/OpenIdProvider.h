// The account service's OpenID 2.0 provider below /sso/idp/OPENID: HMAC-SHA256
// associations without session encryption, and checkid_setup answered at once
// with a positive assertion for the account the request names (the sign-in page
// a person would fill in is left out). A test chooses how the answer is made
// wrong with the extra check-id parameter "tb.answer" (kAnswerModes); the
// answer goes out as the form that posts it to return_to, or as the bare form
// body when the request accepts application/x-www-form-urlencoded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testbed {

// The values the account service fixes for its relying parties.
inline constexpr const char* kOpenIdNs = "http://specs.openid.net/auth/2.0";
inline constexpr const char* kOpenIdAxNs = "http://openid.net/srv/ax/1.0";
inline constexpr const char* kOpenIdSregNs = "http://openid.net/sreg/1.0";
inline constexpr const char* kOpenIdIdentifierSelect =
    "http://specs.openid.net/auth/2.0/identifier_select";
inline constexpr const char* kOpenIdExtNs = "https://login.kavora.example/openid/ext/2.0";
inline constexpr const char* kOpenIdTypeDomain = "kavora.example";

// How a test wants the assertion made. "positive" is the sound answer.
inline const std::vector<std::string> kAnswerModes = {
    "positive",           "cancel",           "invalidate_handle",    "foreign_handle",
    "no_assoc_handle",    "bad_signature",    "signed_field_missing", "no_email",
    "no_thirdpartyidp",   "return_to_slash",  "unsigned_shadow",      "space_value",
    "non_ascii",          "replayed_nonce",   "other_alias",          "backslash_guid",
    "unsigned_return_to", "foreign_endpoint", "stale_nonce",          "setup_needed",
};

// Who the assertion is about.
struct OpenIdUser {
    std::string llt;
    std::string email;
    std::string guid;
    std::string thirdPartyIdp;
};

class OpenIdProvider {
public:
    using Params = std::multimap<std::string, std::string>;
    struct Reply {
        int status = 200;
        std::string contentType;
        std::string body;
    };

    // mode=associate. "tb.expires_in" (seconds) shortens the association's life.
    Reply Associate(const Params& params);
    // mode=checkid_setup: every parameter the relying party must send is
    // checked (400 naming the first one that is wrong), then the assertion.
    // endpoint is this provider's address as the relying party reaches it.
    Reply CheckId(const Params& params, const std::string& endpoint, const OpenIdUser& user,
                  bool formBody);

    // The association key of a handle, for tests that check a signature from
    // outside; empty for an unknown or expired handle.
    std::string KeyOf(const std::string& handle);

    // application/x-www-form-urlencoded: '+' for a space, %XX for the rest
    // of what is not unreserved.
    static std::string FormEncode(const std::string& text);
    static std::string Base64(const std::string& bytes);
    static std::string HmacSha256(const std::string& key, const std::string& text);

private:
    struct Association {
        std::string key;
        int64_t expiresAt = 0;
    };

    std::mutex m_lock;
    std::map<std::string, Association> m_associations;
    // The last nonce given under each association, for a replay.
    std::map<std::string, std::string> m_lastNonces;
    uint64_t m_nonceCounter = 0;
};

}  // namespace testbed
