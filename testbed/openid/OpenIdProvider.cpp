/*
 * Plays the provider side of an OpenID 2.0 login with answers a test can choose. Associate hands
 * out a random HMAC key under a new handle. CheckId checks a login request, looks up that key and
 * signs an answer about the given user, either ordinary or altered in the way "tb.answer" names.
 * The answer grows in an ordered Fields list, because the signature covers the fields in their
 * listed order, and leaves as a form body or as a page that submits itself. The associations, last
 * nonces and nonce counter are shared between calls and used under m_lock.
 */
#include "testbed/openid/OpenIdProvider.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace testbed {
namespace {

constexpr int64_t kDefaultLifetimeS = 3600;

std::string Random(size_t bytes) {
    std::string out(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(bytes));
    return out;
}

std::string Hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

// A missing parameter and an empty one look the same here, so callers that must tell them apart
// also use count.
std::string Param(const OpenIdProvider::Params& params, const std::string& name) {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

// Writes "name:value" and a newline for each pair, the key-value form of OpenID's direct replies.
// CheckId builds the text it signs in the same shape.
std::string KeyValue(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    for (const auto& [name, value] : pairs) {
        text += name + ":" + value + "\n";
    }
    return text;
}

// Escapes the double quote as well as the markup characters, because the results go inside
// double-quoted attributes.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Formats UTC with a final "Z", as a response nonce has to start. The text is 20 characters long
// for a four-digit year, well within the buffer.
std::string NonceTime(time_t when) {
    tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// An ordered list of answer fields, without the "openid." prefix.
class Fields {
public:
    // Replaces a value in its old place and appends only new names. The position matters, since
    // CheckId derives the signed list from this order.
    void Set(const std::string& name, const std::string& value) {
        for (auto& field : m_fields) {
            if (field.first == name) {
                field.second = value;
                return;
            }
        }
        m_fields.emplace_back(name, value);
    }
    void Remove(const std::string& name) {
        m_fields.erase(std::remove_if(m_fields.begin(), m_fields.end(),
                                      [&](const auto& field) { return field.first == name; }),
                       m_fields.end());
    }
    // Gives an empty string for a missing field. CheckId relies on this both for signing a field
    // that is not there and for finding the form's target.
    std::string Get(const std::string& name) const {
        for (const auto& field : m_fields) {
            if (field.first == name) {
                return field.second;
            }
        }
        return {};
    }
    const std::vector<std::pair<std::string, std::string>>& All() const { return m_fields; }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

}  // namespace

std::string OpenIdProvider::FormEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Works on unsigned bytes, since isalnum must not get a negative value and the shift must
    // index kHex from 0 to 15. UTF-8 text is escaped byte by byte, so 0xC3 0xB6 becomes "%C3%B6".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string OpenIdProvider::Base64(const std::string& bytes) {
    // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. A 32-byte key
    // needs 4 * 11 + 1 = 45 bytes, and the resize then cuts the string to 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(length));
    return out;
}

std::string OpenIdProvider::HmacSha256(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    // Returns the raw digest, 32 bytes for SHA-256, and not hex or Base64. The length is passed
    // because the digest may hold zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string OpenIdProvider::KeyOf(const std::string& handle) {
    std::lock_guard lock(m_lock);
    const auto found = m_associations.find(handle);
    // An association ends in the very second of expiresAt, the same rule CheckId applies. An empty
    // key stands for both an unknown and an expired handle.
    if (found == m_associations.end() || found->second.expiresAt <= time(nullptr)) {
        return {};
    }
    return found->second.key;
}

OpenIdProvider::Reply OpenIdProvider::Associate(const Params& params) {
    Reply reply;
    reply.contentType = "text/plain; charset=utf-8";
    if (Param(params, "openid.ns") != kOpenIdNs ||
        Param(params, "openid.assoc_type") != "HMAC-SHA256" ||
        Param(params, "openid.session_type") != "no-encryption") {
        // The refusal also names the association and session type that would be accepted, so the
        // relying party can ask again with those.
        reply.status = 400;
        reply.body = KeyValue({{"ns", kOpenIdNs},
                               {"error", "only HMAC-SHA256 without session encryption"},
                               {"error_code", "unsupported-type"},
                               {"assoc_type", "HMAC-SHA256"},
                               {"session_type", "no-encryption"}});
        return reply;
    }
    int64_t lifetimeS = kDefaultLifetimeS;
    if (const std::string asked = Param(params, "tb.expires_in"); !asked.empty()) {
        // A test can ask for its own lifetime. Negative numbers and text without a leading number
        // become 0, which makes an association that has already expired when it is first used.
        lifetimeS = std::max<int64_t>(0, std::atoll(asked.c_str()));
    }
    const std::string handle = "tb-" + Hex(Random(12));
    const std::string key = Random(32);
    {
        std::lock_guard lock(m_lock);
        // Stores the end as absolute time, while the reply below gives the relying party the
        // lifetime in seconds.
        m_associations[handle] = {key, int64_t(time(nullptr)) + lifetimeS};
    }
    reply.body = KeyValue({{"ns", kOpenIdNs},
                           {"assoc_handle", handle},
                           {"session_type", "no-encryption"},
                           {"assoc_type", "HMAC-SHA256"},
                           {"expires_in", std::to_string(lifetimeS)},
                           {"mac_key", Base64(key)}});
    // The key travels as plain Base64, which matches the "no-encryption" session type demanded
    // above.
    return reply;
}

OpenIdProvider::Reply OpenIdProvider::CheckId(const Params& params, const std::string& endpoint,
                                              const OpenIdUser& user, bool formBody) {
    Reply reply;
    reply.contentType = "text/plain; charset=utf-8";
    const std::string urn = std::string("urn:") + kOpenIdTypeDomain + ":";
    // The fixed part of the request. Each name has to be there exactly once with exactly this
    // value, and the first mismatch is named in the reply so a failing test shows the cause.
    const std::pair<const char*, std::string> required[] = {
        {"openid.ns", kOpenIdNs},
        {"openid.ext3.tolvak_client", "true"},
        {"openid.ns.ext2", kOpenIdAxNs},
        {"openid.ext2.mode", "fetch_request"},
        {"openid.ext2.type.llt", urn + "llt"},
        {"openid.ext2.type.email", urn + "email"},
        {"openid.ext2.type.guid", urn + "guid"},
        {"openid.ext2.type.thirdpartyidp", urn + "thirdpartyidp"},
        {"openid.ext2.required", "guid,llt,thirdpartyidp,email"},
        {"openid.claimed_id", kOpenIdIdentifierSelect},
        {"openid.sreg.optional", "firstname,lastname"},
        {"openid.identity", kOpenIdIdentifierSelect},
        {"openid.ns.sreg", kOpenIdSregNs},
        {"openid.ns.ext3", kOpenIdExtNs},
        {"openid.ext3.noheaderfooter", "true"},
        {"openid.mode", "checkid_setup"},
        {"openid.ext3.vorl_user_agent", "Kavora/1.0.0.0/Embedded"},
    };
    for (const auto& [name, value] : required) {
        if (params.count(name) != 1 || Param(params, name) != value) {
            reply.status = 400;
            reply.body = std::string("bad check-id parameter: ") + name + "\n";
            return reply;
        }
    }
    const std::string returnTo = Param(params, "openid.return_to");
    const std::string handle = Param(params, "openid.assoc_handle");
    // rfind with position 0 tests for a prefix. A missing return_to reads as empty and fails here
    // too, and the realm has to equal return_to in full rather than merely cover it.
    if (returnTo.rfind("https://", 0) != 0 || Param(params, "openid.realm") != returnTo ||
        params.count("openid.return_to") != 1 || handle.empty() ||
        Param(params, "openid.ext3.thirdparty_idp").empty()) {
        reply.status = 400;
        reply.body = "bad check-id: return_to, realm, assoc_handle or thirdparty_idp\n";
        return reply;
    }
    std::string mode = Param(params, "tb.answer");
    if (mode.empty()) {
        mode = "positive";
    }
    // Refuses unknown modes, so a misspelled one cannot pass for an ordinary answer.
    if (std::find(kAnswerModes.begin(), kAnswerModes.end(), mode) == kAnswerModes.end()) {
        reply.status = 400;
        reply.body = "no such answer mode: " + mode + "\n";
        return reply;
    }

    Fields fields;
    fields.Set("ns", kOpenIdNs);
    std::string key;
    std::string signingHandle = handle;
    bool unknownHandle = false;
    std::string nonce;
    {
        // One lock covers the key lookup, the counter and the last nonce, so two logins at once
        // cannot take the same counter value or mix up their nonces.
        std::lock_guard lock(m_lock);
        const auto found = m_associations.find(handle);
        if (found != m_associations.end() && found->second.expiresAt > time(nullptr)) {
            key = found->second.key;
        } else {
            // A handle this provider does not know (or no longer): the answer
            // is signed with a private association and tells the relying
            // party to drop its own.
            unknownHandle = true;
            key = Random(32);
            signingHandle = "tb-private-" + Hex(Random(8));
        }
        const time_t now = time(nullptr);
        // A nonce is the time, "n", the counter and 8 random hex digits. The counter keeps nonces
        // of the same second apart. "stale_nonce" sets the time back by 3600 seconds, one hour.
        nonce = NonceTime(mode == "stale_nonce" ? now - 3600 : now) + "n" +
                std::to_string(++m_nonceCounter) + Hex(Random(4));
        // Nonces are remembered by the handle that signs. operator[] adds an empty entry for a new
        // handle, so "replayed_nonce" gets a fresh nonce when there is nothing to repeat.
        std::string& last = m_lastNonces[signingHandle];
        if (mode == "replayed_nonce" && !last.empty()) {
            nonce = last;
        }
        last = nonce;
    }
    // Neither this answer nor "setup_needed" carries an identity or a signature, just "ns" and
    // "mode".
    if (mode == "cancel") {
        fields.Set("mode", "cancel");
    } else if (mode == "setup_needed") {
        fields.Set("mode", "setup_needed");
    } else {
        // The relying party has to find the alias through its "ns." declaration, and "other_alias"
        // shows whether it does so or expects "ext2".
        const std::string alias = mode == "other_alias" ? "ax" : "ext2";
        const std::string identity = endpoint + "/id/" + user.guid;
        fields.Set("mode", "id_res");
        // The changed endpoint is signed like any other field. The signature therefore holds, and
        // only a check of the endpoint itself can tell the answer apart.
        fields.Set("op_endpoint",
                   mode == "foreign_endpoint" ? "https://elsewhere.example/op" : endpoint);
        fields.Set("claimed_id", identity);
        fields.Set("identity", identity);
        fields.Set("return_to", mode == "return_to_slash" ? returnTo + "/" : returnTo);
        fields.Set("response_nonce", nonce);
        // The answer names "tb-foreign" but is still signed with the key of signingHandle.
        fields.Set("assoc_handle", mode == "foreign_handle" ? "tb-foreign" : signingHandle);
        // Names the handle the relying party sent. In the "invalidate_handle" mode that handle may
        // still be valid and also sign this very answer.
        if (unknownHandle || mode == "invalidate_handle") {
            fields.Set("invalidate_handle", handle);
        }
        fields.Set("ns." + alias, kOpenIdAxNs);
        fields.Set(alias + ".mode", "fetch_response");
        // One value holds a space and the other holds two-byte and three-byte UTF-8 characters, to
        // exercise both the form encoding and the signing of raw bytes.
        const std::string idp = mode == "space_value" ? "Partner Idp"
                                : mode == "non_ascii" ? "Z\xC3\xB6\x65 \xE2\x82\xAC"
                                                      : user.thirdPartyIdp;
        const std::pair<std::string, std::string> values[] = {
            {"llt", user.llt},
            {"email", user.email},
            {"guid", mode == "backslash_guid" ? "..\\" + user.guid : user.guid},
            {"thirdpartyidp", idp},
        };
        for (const auto& [name, value] : values) {
            fields.Set(alias + ".type." + name, urn + name);
            fields.Set(alias + ".value." + name, value);
        }
        // The removals come before the signed list is built, so the list does not mention the
        // dropped fields and the signature stays valid without them.
        if (mode == "no_email") {
            fields.Remove(alias + ".type.email");
            fields.Remove(alias + ".value.email");
        }
        if (mode == "no_thirdpartyidp") {
            fields.Remove(alias + ".type.thirdpartyidp");
            fields.Remove(alias + ".value.thirdpartyidp");
        }
        if (mode == "no_assoc_handle") {
            fields.Remove("assoc_handle");
        }
        std::string signedList;
        for (const auto& [name, value] : fields.All()) {
            // These fields are sent but left out of the signature. "unsigned_return_to" adds
            // return_to to them without changing its value.
            if (name == "ns" || name == "mode" || name == "invalidate_handle" ||
                (mode == "unsigned_return_to" && name == "return_to")) {
                continue;
            }
            signedList += (signedList.empty() ? "" : ",") + name;
        }
        if (mode == "signed_field_missing") {
            // Lists a field that is never set. Get gives an empty string for it, so the signed
            // text holds the name, a colon and nothing more.
            signedList += "," + alias + ".value.extra";
        }
        // An extra value under an alias nobody declared, outside the signature.
        if (mode == "unsigned_shadow") {
            // Set after the signed list was made, so these values go out but the list does not
            // name them.
            fields.Set("aa.value.llt", "shadow-token");
            fields.Set("aa.value.email", "shadow@example.invalid");
        }
        std::string text;
        // Walks the comma-separated list and signs the fields in exactly that order. min turns
        // "not found" into the end of the list, and start then becomes size + 1 and ends the loop.
        for (size_t start = 0; start <= signedList.size();) {
            const size_t comma = std::min(signedList.find(',', start), signedList.size());
            const std::string name = signedList.substr(start, comma - start);
            text += name + ":" + fields.Get(name) + "\n";
            start = comma + 1;
        }
        std::string mac = HmacSha256(key, text);
        if (mode == "bad_signature") {
            // Flips one bit, so the signature keeps its length and its Base64 form and fails only
            // when compared.
            mac[0] = char(mac[0] ^ 0x01);
        }
        // Added after signing, since neither the list nor the signature can cover itself.
        fields.Set("signed", signedList);
        fields.Set("sig", Base64(mac));
    }

    std::string body;
    for (const auto& [name, value] : fields.All()) {
        body += (body.empty() ? "" : "&") + FormEncode("openid." + name) + "=" + FormEncode(value);
    }
    // Gives the caller the encoded answer directly, without a browser to submit the page.
    if (formBody) {
        reply.contentType = "application/x-www-form-urlencoded";
        reply.body = body;
        return reply;
    }
    reply.contentType = "text/html; charset=utf-8";
    // Posts to the return_to of the answer, so "return_to_slash" also changes the target. Cancel
    // and setup_needed have no such field and fall back to the address from the request.
    reply.body =
        "<!DOCTYPE html><html><body onload=\"document.forms[0].submit()\">"
        "<form method=\"post\" action=\"" +
        HtmlEscape(fields.Get("return_to").empty() ? returnTo : fields.Get("return_to")) + "\">";
    for (const auto& [name, value] : fields.All()) {
        // Values are escaped for HTML only, because the browser applies the form encoding when it
        // submits. Using FormEncode here would encode them twice.
        reply.body += "<input type=\"hidden\" name=\"openid." + HtmlEscape(name) + "\" value=\"" +
                      HtmlEscape(value) + "\">";
    }
    reply.body += "</form></body></html>";
    return reply;
}

}  // namespace testbed
