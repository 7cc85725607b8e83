// The OpenID relying party: its signatures against fixed vectors, its URL and
// form texts, and association, check-id and verification against the
// testbed's provider. The service's side of the association is a second
// process (login_server_peer); the test fetches the association for it, as
// the service does.
#include <httplib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "include/DataObjectHelpers.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/SsoHelper.h"
#include "include/TarvoUtils.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/tests/TestbedEndpoint.h"
#include "include/tests/TestRuntimeFolder.h"
#include "include/tests/loginpeer/ServerPeer.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "signin/KXOpenIDClient.h"
#include "vxlib/Include/VorSso.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

using vxLib::CVorPtr;
using Fields = std::map<std::u16string, std::u16string>;

// Conversion failures become a visible marker instead of an exception, so a broken text shows up
// in an assertion message or fails a comparison.
std::string N(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("<not UTF-16>");
}

// The opposite direction, used for what comes from the testbed: its endpoint file, HTTP bodies and
// expected names.
std::u16string W(const std::string& text) {
    return Utf8ToUtf16(text).value_or(u"<not UTF-8>");
}

TEST(OpenIdSignature, FixedVectors) {
    struct Case {
        std::u16string key;  // base64
        std::u16string text;
        std::u16string signature;
    };
    const Case cases[] = {
        // RFC 4231, cases 1 and 2.
        {u"CwsLCwsLCwsLCwsLCwsLCwsLCws=", u"Hi There",
         u"sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c="},
        {u"SmVmZQ==", u"what do ya want for nothing?",
         u"W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM="},
        // A signed text in the key-value form, under a 32-byte association key.
        {u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
         u"mode:id_res\nreturn_to:https://signin.test\n",
         u"9ZY6Khj11dz7+bjJMKDeFlyO8ydnwzYMshPLqPzu0G0="},
    };
    for (const Case& c : cases) {
        std::u16string signature;
        ASSERT_EQ(KXOpenIDClient::ComputeSignature(c.key, c.text, signature), S_OK);
        EXPECT_EQ(signature, c.signature);
        EXPECT_TRUE(KXOpenIDClient::VerifySignature(c.key, c.text, c.signature));
        // One bit off anywhere in the MAC, or in the text, fails.
        std::u16string flipped = c.signature;
        // Picks a replacement that differs from what is there: the sixth character becomes 'A'
        // unless it is 'A' already, then 'B'. In the first vector "sDRMYd..." becomes "sDRMYA...".
        // Without the choice, a signature with 'A' at that place would stay unchanged and verify.
        flipped[5] = flipped[5] == u'A' ? u'B' : u'A';
        EXPECT_FALSE(KXOpenIDClient::VerifySignature(c.key, c.text, flipped));
        EXPECT_FALSE(KXOpenIDClient::VerifySignature(c.key, c.text + u" ", c.signature));
    }
    std::u16string signature;
    // Two failures are kept apart: an empty key is a wrong argument, while a key that does not
    // decode as base64 is a plain failure.
    EXPECT_EQ(KXOpenIDClient::ComputeSignature(u"", u"x", signature), E_INVALIDARG);
    EXPECT_EQ(KXOpenIDClient::ComputeSignature(u"not base64!", u"x", signature), E_FAIL);
    const Case& c = cases[1];
    // Signatures of the wrong shape: none at all, the first 8 characters of the right one (6
    // bytes), its first 40 characters (30 of the MAC's 32 bytes), and text that is not base64. The
    // two prefixes would pass if the comparison went only as far as the shorter input.
    for (const std::u16string& bad : {std::u16string(u""), std::u16string(u"W9zBRr9g"),
                                      c.signature.substr(0, 40), std::u16string(u"@@@@")}) {
        EXPECT_FALSE(KXOpenIDClient::VerifySignature(c.key, c.text, bad)) << N(bad);
    }
    // Where ComputeSignature reports an error for an empty key, verification just answers false.
    EXPECT_FALSE(KXOpenIDClient::VerifySignature(u"", c.text, c.signature));
}

TEST(OpenIdTexts, EscapingAndParsing) {
    // Escaping works on UTF-8 bytes, writes a space as %20 rather than '+', and leaves '.' alone.
    // '&' and '=' must be escaped, or the third value would add an openid.return_to parameter of
    // its own to the URL.
    const std::pair<std::u16string, std::u16string> escapes[] = {
        {u"a b,c&d", u"a%20b%2Cc%26d"},
        {u"\u00E9", u"%C3%A9"},
        {u"x=1&openid.return_to=https://evil", u"x%3D1%26openid.return_to%3Dhttps%3A%2F%2Fevil"},
        {u"Kavora/1.0.0.0/Embedded", u"Kavora%2F1.0.0.0%2FEmbedded"},
    };
    for (const auto& [value, escaped] : escapes) {
        std::u16string out;
        EXPECT_TRUE(KXOpenIDClient::EscapeUrlValue(value, out));
        EXPECT_EQ(out, escaped);
    }

    // The association's key-value form: nothing is decoded; the value runs
    // from the first ':' on.
    Fields values;
    // Also covers a line without ':' and an empty line, which are skipped, a last line without a
    // newline, which counts, and a repeated name, where the later value wins: mac_key ends as
    // "b+c", not "a".
    KXOpenIDClient::ParseKeyValueResponse(
        u"ns:http://specs.openid.net/auth/2.0\nassoc_handle:h%2B1\nnoseparator\n\nmac_key:a\n"
        u"mac_key:b+c",
        values);
    EXPECT_EQ(values, (Fields{{u"ns", u"http://specs.openid.net/auth/2.0"},
                              {u"assoc_handle", u"h%2B1"},
                              {u"mac_key", u"b+c"}}));

    // The answer's form: '+' is a space, %2B a plus, escapes are UTF-8 bytes.
    values.clear();
    // The later openid.a replaces the earlier one, a piece without '=' is left out, and a name
    // with nothing after '=' is kept with an empty value.
    ASSERT_TRUE(KXOpenIDClient::ParseFormResponse(
        u"openid.a=x+y%2Bz&openid.b=%C3%A9&skipped&openid.a=second&openid.c=", values));
    EXPECT_EQ(values,
              (Fields{{u"openid.a", u"second"}, {u"openid.b", u"\u00E9"}, {u"openid.c", u""}}));
    // An escape cut short, one with non-hex digits, a lone lead byte that is not complete UTF-8,
    // and a bad escape in a name: any one of them fails the whole parse.
    for (const char16_t* bad : {u"a=%4", u"a=%GG", u"a=%C3", u"%ZZ=1"}) {
        values.clear();
        EXPECT_FALSE(KXOpenIDClient::ParseFormResponse(bad, values)) << N(bad);
    }
}

// The decoded parameters of a URL's query, in order.
std::vector<std::pair<std::string, std::string>> QueryOf(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> params;
    // Without a '?' find returns npos, and npos + 1 wraps to 0, so the whole text is taken as the
    // query.
    const std::string query = url.substr(url.find('?') + 1);
    size_t start = 0;
    // The bound includes size() so that what follows a trailing '&' is still reported: "a=1&"
    // gives the pair a=1 and then an empty pair. After the last piece start is size() + 1 and the
    // loop ends.
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        // A piece without '=' gives its whole text as both name and value, by the same wrap of
        // npos + 1. It therefore still shows up as an unexpected entry in a comparison.
        const size_t equals = pair.find('=');
        // The false keeps '+' as a plus, so a value that the client had escaped with '+' for a
        // space would not compare equal to the expected text.
        params.emplace_back(httplib::detail::decode_url(pair.substr(0, equals), false),
                            httplib::detail::decode_url(pair.substr(equals + 1), false));
        start = end + 1;
    }
    return params;
}

// Collects the client's outcomes for the test thread. The callback may come from the client's
// queue thread or from inside RequestCheckIdUrl itself, so outcomes are stored in order and handed
// out later by Next; one that arrives before anybody waits is not lost.
class Sink final : public IOpenIDCheckIdSink {
public:
    void OnCheckIdRequest(HRESULT result, IVorDataObject** record) override {
        std::lock_guard lock(m_lock);
        m_results.push_back(result);
        // A null record pointer is stored as an empty entry, so that results and records keep the
        // same length and share one index.
        m_records.emplace_back(record ? *record : nullptr);
        m_changed.notify_all();
    }
    // The next outcome, waiting for the queue thread (bounded by a failsafe).
    std::pair<HRESULT, CVorPtr<IVorDataObject>> Next() {
        std::unique_lock lock(m_lock);
        // The predicate is tested before the first wait, so an outcome already stored returns at
        // once. It also guards against spurious wake-ups.
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(logintest::kPeerFailsafeMs),
                                [&] { return m_taken < m_results.size(); })) {
            ADD_FAILURE() << "the sink was not told";
            // After a timeout nothing is taken: m_taken stays, and the caller gets a failing
            // result with an empty record that Str and Status can still read.
            return {E_ABORT, {}};
        }
        const size_t i = m_taken++;
        return {m_results[i], m_records[i]};
    }
    // Counts the outcomes delivered so far, including those Next has already returned.
    size_t Told() {
        std::lock_guard lock(m_lock);
        return m_results.size();
    }

private:
    // Guards the two vectors and m_taken, which the queue thread and the test thread both reach.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<HRESULT> m_results;
    std::vector<CVorPtr<IVorDataObject>> m_records;
    // Index of the next outcome to hand out. Entries are not erased, so it never passes the
    // vectors' size.
    size_t m_taken = 0;
};

// Reads a string for comparison. A missing object, a failed read and a null string all give
// "<absent>", which keeps them distinct from a value that is present but empty.
std::u16string Str(IVorDataObject* object, DWORD key) {
    CWideText text;
    if (!object || FAILED(DataObjectGetString(object, key, text, E_FAIL)) || !text) {
        return u"<absent>";
    }
    return text.get();
}

// Gives -1 when there is no record or no status in it, which is how the tables of expected results
// write "no record".
int32_t Status(IVorDataObject* object) {
    int32_t status = -1;
    return object && object->GetInt32(kOpenIdStatusKey, &status) ? status : -1;
}

// Runs the real client against the testbed's provider, with the test thread playing the service
// through m_peer and collecting outcomes in m_sink. The client is one shared instance that
// outlives each test, so it is reset on the way in and on the way out. A request without a held
// association has to be served by the test before its outcome can arrive.
class OpenIdAgainstTestbed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        m_endpoint = testbedclient::ReadTestbedEndpoint();
        ASSERT_FALSE(m_endpoint.empty()) << "no testbed";
        ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(m_sid), S_OK);
        SetUrl(W(m_endpoint["https_url"]));
        Network(true);
        // Comes after the URL and the network state are written, so that the client starts from
        // this test's settings and not from what an earlier test left in it.
        KXOpenIDClient::GetInstance().ResetForTest();
    }
    void TearDown() override {
        if (m_peer) {
            m_peer->CloseInput();
        }
        // The client outlives the fixture, and m_sink is destroyed with the fixture. The sink has
        // to be withdrawn first, or a late outcome would be delivered to a destroyed object.
        KXOpenIDClient::GetInstance().ForgetSink(&m_sink);
        KXOpenIDClient::GetInstance().ResetForTest();
        m_peer.reset();
    }
    static void SetUrl(const std::u16string& url) {
        CSettingsAccess access;
        ASSERT_EQ(access.SetString(u"WMB\\kx\\Urls", u"AuthenticationURL", url, false), S_OK);
    }
    static void Network(bool up) {
        CSettingsAccess access;
        ASSERT_EQ(access.SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                  NS_TARVO_UTILS::kNetworkStateValue, up ? 1 : 0, true),
                  S_OK);
    }
    // The result of the read is not looked at; value starts out empty, and the tests take an empty
    // string as "not stored".
    static std::u16string Setting(const std::u16string& key, const WCHAR* name) {
        std::u16string value;
        CSettingsAccess().GetString(key.c_str(), name, value);
        return value;
    }
    void StartPeer() {
        // The peer is given the association command's GUID as its channel. Its "ready" line is
        // awaited before the caller goes on to make a request.
        m_peer = std::make_unique<logintest::CServerPeer>(
            std::vector<std::string>{"TARVOSERVERCHANNEL=" + GuidToStringA(kCmdOpenIdAssociate)});
        ASSERT_EQ(m_peer->Line(), "ready");
    }
    httplib::Client Http() {
        httplib::Client client(m_endpoint["https_url"]);
        // The testbed's certificate is checked against the testbed's own CA file, with
        // verification left on.
        client.set_ca_cert_path(m_endpoint["ca_file"].c_str());
        client.enable_server_certificate_verification(true);
        return client;
    }
    // What the service does for the association command: POST the URL it was
    // given and answer with the body. extra goes onto the URL (a shorter
    // lifetime).
    std::string ServeAssociation(const std::string& extra = "") {
        // Takes the next request the client sent to its peer. Key 5 of its data holds the URL to
        // post to, and key 6 of the reply carries the body back.
        logintest::CServerPeer::Request request = m_peer->Next();
        EXPECT_EQ(request.command, kCmdOpenIdAssociate);
        const std::string url = N(Str(request.data, 5));
        const std::string base = m_endpoint["https_url"];
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(url.rfind(base + "/sso/idp/OPENID?", 0), 0u) << url;
        // The client object already holds the host, so only the path and query are passed. The
        // body is empty because the association's parameters are all in the URL.
        auto answer = Http().Post(url.substr(base.size()) + extra, "", "application/x-protobuf");
        EXPECT_TRUE(answer);
        CVorPtr<IVorDataObject> reply;
        reply.Attach(vxLib::CreateKeyValueCollection());
        // A failed POST is still answered, with an empty body, so that the client's request can
        // end instead of waiting for a reply.
        reply->SetStringW(6, W(answer ? answer->body : "").c_str());
        m_peer->Answer(S_OK, reply);
        // The URL as the client built it, without extra, so a test can compare it exactly.
        return url;
    }
    // A check-id URL, associating through the peer when the client has none.
    std::string CheckIdUrl(const std::string& associateExtra = "") {
        auto& client = KXOpenIDClient::GetInstance();
        // Read before the request is made, since the request itself may change it. The value
        // decides both whether a peer is needed and whether an association must be served below.
        const bool associated = client.HasAssociation();
        if (!associated && !m_peer) {
            StartPeer();
        }
        EXPECT_EQ(client.RequestCheckIdUrl(nullptr, u"", u"", &m_sink), S_OK);
        // Has to stand between the request and the wait on the sink: the outcome cannot arrive
        // until this same thread has answered for the service.
        if (!associated) {
            ServeAssociation(associateExtra);
        }
        auto [hr, record] = m_sink.Next();
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(Status(record), OpenIdSuccess);
        return N(Str(record, kCheckIdUrlKey));
    }
    // The provider's answer to the check-id URL, made the way mode asks.
    std::u16string Answer(const std::string& url, const std::string& mode) {
        const std::string base = m_endpoint["https_url"];
        // The extra parameter tells the testbed which kind of answer to make, and the Accept
        // header asks for it as form text in the body, which is what VerifyResponse takes.
        auto answer = Http().Get(url.substr(base.size()) + "&tb.answer=" + mode,
                                 {{"Accept", "application/x-www-form-urlencoded"}});
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer ? answer->status : 0, 200) << (answer ? answer->body : "");
        return W(answer ? answer->body : "");
    }

    // Members are destroyed in reverse order, so the settings store, declared first, outlives the
    // runtime objects, the peer and the sink.
    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_runtime;
    testruntime::CScope m_runtimeFolder;
    std::map<std::string, std::string> m_endpoint;
    std::u16string m_sid;
    std::unique_ptr<logintest::CServerPeer> m_peer;
    Sink m_sink;
};

TEST_F(OpenIdAgainstTestbed, AssociatesThroughTheServiceAndBuildsTheCheckIdRequest) {
    auto& client = KXOpenIDClient::GetInstance();
    StartPeer();
    // Returns before the association exists. It must not wait, because the same thread serves the
    // association on the next line.
    ASSERT_EQ(client.RequestCheckIdUrl(nullptr, u"ann@corp.example", u"", &m_sink), S_OK);
    const std::string associate = ServeAssociation();
    EXPECT_EQ(associate, m_endpoint["https_url"] +
                             "/sso/idp/OPENID?openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0"
                             "&openid.assoc_type=HMAC-SHA256&openid.session_type=no-encryption"
                             "&openid.mode=associate");
    auto [hr, record] = m_sink.Next();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(Status(record), OpenIdSuccess);
    EXPECT_TRUE(client.HasAssociation());

    // The association is kept, its key a secret value of the settings store.
    const std::u16string handle = Setting(u"KX\\OpenID", u"openid.assoc_handle");
    EXPECT_EQ(handle.rfind(u"tb-", 0), 0u) << N(handle);
    // An HMAC-SHA256 key has 32 bytes, and base64 writes those as 11 groups of 4 characters, 44 in
    // all, with padding.
    EXPECT_EQ(Setting(u"KX\\OpenID", u"openid.mac_key").size(), 44u);
    EXPECT_FALSE(Setting(u"KX\\OpenID", u"openid.expires_at").empty());

    const std::string url = N(Str(record, kCheckIdUrlKey));
    EXPECT_EQ(url.rfind(m_endpoint["https_url"] + "/sso/idp/OPENID?", 0), 0u) << url;
    // Kept as a list of pairs and not as a map, so the order of the parameters and any repeated
    // one are part of the check.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"openid.ns", "http://specs.openid.net/auth/2.0"},
        {"openid.ext3.tolvak_client", "true"},
        {"openid.ns.ext2", "http://openid.net/srv/ax/1.0"},
        {"openid.ext2.mode", "fetch_request"},
        {"openid.ext2.type.llt", "urn:kavora.example:llt"},
        {"openid.ext2.type.email", "urn:kavora.example:email"},
        {"openid.ext2.type.guid", "urn:kavora.example:guid"},
        {"openid.ext2.type.thirdpartyidp", "urn:kavora.example:thirdpartyidp"},
        {"openid.ext2.required", "guid,llt,thirdpartyidp,email"},
        {"openid.claimed_id", "http://specs.openid.net/auth/2.0/identifier_select"},
        {"openid.sreg.optional", "firstname,lastname"},
        {"openid.identity", "http://specs.openid.net/auth/2.0/identifier_select"},
        {"openid.ns.sreg", "http://openid.net/sreg/1.0"},
        {"openid.ns.ext3", "https://login.kavora.example/openid/ext/2.0"},
        {"openid.ext3.noheaderfooter", "true"},
        {"openid.mode", "checkid_setup"},
        {"openid.return_to", "https://signin.kavora.example"},
        {"openid.realm", "https://signin.kavora.example"},
        {"openid.assoc_handle", N(handle)},
        {"openid.ext3.vorl_user_agent", "Kavora/1.0.0.0/Embedded"},
        {"openid.ext3.thirdparty_idp", "TOLVAK,UNKNOWN"},
        {"openid.ext3.display_email", "ann@corp.example"},
    };
    EXPECT_EQ(QueryOf(url), expected);

    // With the association held, the next request is answered before the
    // call returns, without the service.
    ASSERT_EQ(client.RequestCheckIdUrl(nullptr, u"", u"", &m_sink), S_OK);
    // Checked before Next, which would wait and so hide an outcome that came late. The count is 2
    // because the first request's outcome still counts after it was taken.
    EXPECT_EQ(m_sink.Told(), 2u);
    EXPECT_EQ(Status(m_sink.Next().second), OpenIdSuccess);

    // The provider's positive answer verifies; the identity provider is kept
    // for the account.
    CVorPtr<IVorDataObject> result;
    // The answer belongs to the first request's URL. The second request reused the same
    // association, so its key still fits this signature.
    ASSERT_EQ(client.VerifyResponse(Answer(url, "positive").c_str(), &result), S_OK);
    ASSERT_EQ(Status(result), OpenIdSuccess);
    // The GUID from the answer also names the settings key, below the user's SID, where the
    // identity provider is stored.
    const std::u16string guid = Str(result, kSignInGuidKey);
    EXPECT_NE(Str(result, kSignInTokenKey), u"<absent>");
    EXPECT_NE(Str(result, kSignInEmailKey), u"<absent>");
    EXPECT_EQ(Str(result, kSignInThirdPartyIdpKey), u"TOLVAK");
    EXPECT_EQ(Setting(u"\\KX\\" + m_sid + u"\\" + guid, u"value.thirdpartyidp"), u"TOLVAK");
    EXPECT_TRUE(client.HasAssociation());
}

// Each of the provider's answer modes, verified by the client: the status,
// what the record holds, whether the association is dropped and whether the
// identity provider is kept.
TEST_F(OpenIdAgainstTestbed, AnswerMutationsToStatusAndRecord) {
    auto& client = KXOpenIDClient::GetInstance();
    struct Row {
        const char* mode;
        HRESULT result;
        int32_t status;
        const char16_t* idp;  // key 5 of the record; null: absent
        // The association is gone from the client and from the settings store alike. The next row
        // then has to associate again, which CheckIdUrl does.
        bool dropped;
        bool stored;  // the identity provider written for the account
    };
    // The association is dropped when the answer disowns or does not know the handle, or when the
    // signature does not match. A malformed answer, a missing signed field or a cancel leaves it
    // in place. An answer without an identity provider still succeeds, but nothing is stored for
    // the account.
    const Row rows[] = {
        {"positive", S_OK, OpenIdSuccess, u"TOLVAK", false, true},
        {"cancel", S_OK, OpenIdCancelled, nullptr, false, false},
        {"invalidate_handle", S_OK, OpenIdAssociationInvalid, nullptr, true, false},
        {"foreign_handle", S_OK, OpenIdAssociationInvalid, nullptr, true, false},
        {"no_assoc_handle", S_OK, OpenIdMalformedResponse, nullptr, false, false},
        {"bad_signature", S_OK, OpenIdSignatureMismatch, nullptr, true, false},
        {"signed_field_missing", S_OK, OpenIdSignedFieldMissing, nullptr, false, false},
        {"unsigned_return_to", S_OK, OpenIdSignedFieldMissing, nullptr, false, false},
        {"no_email", E_FAIL, -1, nullptr, false, false},
        {"no_thirdpartyidp", S_OK, OpenIdSuccess, nullptr, false, false},
        {"return_to_slash", S_OK, OpenIdMalformedResponse, nullptr, false, false},
        {"foreign_endpoint", S_OK, OpenIdMalformedResponse, nullptr, false, false},
        {"setup_needed", S_OK, OpenIdMalformedResponse, nullptr, false, false},
        {"stale_nonce", S_OK, OpenIdMalformedResponse, nullptr, false, false},
        {"replayed_nonce", S_OK, OpenIdMalformedResponse, nullptr, false, false},
        {"unsigned_shadow", S_OK, OpenIdSuccess, u"TOLVAK", false, true},
        {"space_value", S_OK, OpenIdSuccess, u"Partner Idp", false, true},
        {"non_ascii", S_OK, OpenIdSuccess, u"Z\u00F6e \u20AC", false, true},
        {"other_alias", S_OK, OpenIdSuccess, u"TOLVAK", false, true},
        {"backslash_guid", S_OK, OpenIdMalformedResponse, nullptr, false, false},
    };
    // Everything is traced; no key, token or answer may show in it.
    std::mutex traced;
    // Lines may be traced from other threads than the test's, so the capture adds them under the
    // lock.
    std::vector<std::string> lines;
    setenv("VX_TRACE_LEVEL", "4", 1);
    // The level set in the environment takes effect through this reload; the same pair of steps
    // undoes it after the loop.
    ReloadTraceConfig();
    SetTraceCapture([&](std::string_view line) {
        std::lock_guard lock(traced);
        lines.emplace_back(line);
    });
    std::vector<std::string> secrets;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        // The rows share one client, so the peer serves an association only for the first row and
        // after a row that dropped it.
        const std::string url = CheckIdUrl();
        // Read before the answer is verified, as verification may drop the association and its
        // stored key with it.
        secrets.push_back(N(Setting(u"KX\\OpenID", u"openid.mac_key")));
        CSettingsUtils settings;
        ASSERT_EQ(settings.Init(), S_OK);
        // Clears what earlier rows stored for this user, so that the count of accounts below
        // speaks for this row alone. Without it, the account left by "positive" would still be
        // counted under "cancel".
        settings.DeleteKey((u"\\KX\\" + m_sid).c_str(), false);

        CVorPtr<IVorDataObject> result;
        EXPECT_EQ(client.VerifyResponse(Answer(url, row.mode).c_str(), &result), row.result);
        EXPECT_EQ(Status(result), row.status);
        if (row.status == OpenIdSuccess) {
            const std::u16string token = Str(result, kSignInTokenKey);
            secrets.push_back(N(token));
            EXPECT_NE(token, u"<absent>");
            // Neither this token nor the shadow address below may surface in a successful record,
            // the unsigned_shadow row included: values outside the signature must not replace
            // signed ones.
            EXPECT_NE(token, u"shadow-token");
            EXPECT_NE(Str(result, kSignInEmailKey), u"shadow@example.invalid");
            // The GUID becomes part of a settings path, so it has to consist of digits; a
            // backslash in it would name another key, and the backslash_guid row is refused as
            // malformed. An absent GUID fails here too, since "<absent>" is not made of digits.
            EXPECT_EQ(Str(result, kSignInGuidKey).find_first_not_of(u"0123456789"),
                      std::u16string::npos);
        } else {
            // An answer that did not succeed must not let its token through, whatever the reason.
            EXPECT_EQ(Str(result, kSignInTokenKey), u"<absent>");
        }
        EXPECT_EQ(Str(result, kSignInThirdPartyIdpKey), row.idp ? row.idp : u"<absent>");
        // The two checks cover the client's own state and the stored copy, which have to agree;
        // otherwise a restarted client could take up a dropped association.
        EXPECT_EQ(client.HasAssociation(), !row.dropped);
        EXPECT_EQ(Setting(u"KX\\OpenID", u"openid.assoc_handle").empty(), row.dropped);
        std::vector<std::u16string> accounts;
        settings.EnumSubKeys((u"\\KX\\" + m_sid).c_str(), accounts);
        EXPECT_EQ(accounts.size(), row.stored ? 1u : 0u);
    }
    // The capture refers to locals of this test, so it is removed before they go away and before
    // lines is read without the lock.
    SetTraceCapture({});
    unsetenv("VX_TRACE_LEVEL");
    ReloadTraceConfig();
    // Without this, a capture that received nothing would let the searches below pass over an
    // empty list.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("openid.sig"), std::string::npos) << line;
        EXPECT_EQ(line.find("mac_key:"), std::string::npos) << line;
        for (const std::string& secret : secrets) {
            // An empty secret is found in every line, so a key that was not read from the settings
            // would fail here instead of being passed over.
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// Three ways to end without a URL: the network is down, the authentication URL is unusable, and
// the association reply is incomplete. The first is a status in a record, the other two are a
// failing result given to the sink.
TEST_F(OpenIdAgainstTestbed, CheckIdRequestsThatCannotBeBuilt) {
    auto& client = KXOpenIDClient::GetInstance();
    // No association and no network: status 4 and no URL, the service not asked.
    Network(false);
    // Null is accepted for the account, the email and the identity providers; the sink is the one
    // argument that is required, as the E_INVALIDARG below shows.
    ASSERT_EQ(client.RequestCheckIdUrl(nullptr, nullptr, nullptr, &m_sink), S_OK);
    auto [hr, record] = m_sink.Next();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Status(record), OpenIdNetworkDown);
    EXPECT_EQ(Str(record, kCheckIdUrlKey), u"<absent>");
    EXPECT_EQ(client.RequestCheckIdUrl(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);

    // Without an https authentication URL the client does not start, and
    // every request fails with that.
    for (const std::u16string url : {u"", u"http://127.0.0.1:1", u"HTTPS://x"}) {
        client.ResetForTest();
        // The empty entry stands for a setting that is not there at all, so the key is deleted
        // instead of an empty string being written.
        if (url.empty()) {
            CSettingsUtils settings;
            ASSERT_EQ(settings.Init(), S_OK);
            settings.DeleteKey(u"WMB\\kx\\Urls", false);
        } else {
            SetUrl(url);
        }
        EXPECT_EQ(client.Init(), E_FAIL) << N(url);
        // The call itself still succeeds; the failure to start is told through the sink, like any
        // other outcome.
        ASSERT_EQ(client.RequestCheckIdUrl(nullptr, nullptr, nullptr, &m_sink), S_OK);
        EXPECT_EQ(m_sink.Next().first, E_FAIL);
    }

    // An association reply without its key stores the handle and fails.
    SetUrl(W(m_endpoint["https_url"]));
    client.ResetForTest();
    // The first part of the test took the network down. Left so, the request would end with the
    // network status and never reach the peer.
    Network(true);
    StartPeer();
    ASSERT_EQ(client.RequestCheckIdUrl(nullptr, nullptr, nullptr, &m_sink), S_OK);
    logintest::CServerPeer::Request request = m_peer->Next();
    CVorPtr<IVorDataObject> reply;
    reply.Attach(vxLib::CreateKeyValueCollection());
    // The handle and the lifetime are present and mac_key is missing. The handle is stored all the
    // same, so a stored handle alone does not mean that an association is held.
    reply->SetStringW(6, u"assoc_handle:h-only\nexpires_in:600\n");
    m_peer->Answer(S_OK, reply);
    EXPECT_EQ(m_sink.Next().first, E_FAIL);
    EXPECT_EQ(Setting(u"KX\\OpenID", u"openid.assoc_handle"), u"h-only");
    EXPECT_FALSE(client.HasAssociation());
}

// The service hands the provider's answer back as a string object under key
// 6; the client associates from it whatever the answer's length.
TEST_F(OpenIdAgainstTestbed, TheServicesStringObjectAnswerAssociates) {
    auto& client = KXOpenIDClient::GetInstance();
    StartPeer();
    // The tails make the body one and two characters longer than the provider's text, and the
    // added newlines must not disturb the parsing.
    for (const std::string tail : {"", "\n", "\n\n"}) {
        CSettingsUtils settings;
        ASSERT_EQ(settings.Init(), S_OK);
        // The stored association goes before the reset; a client that starts again would otherwise
        // take it from the settings and send the peer no request.
        settings.DeleteKey(u"KX\\OpenID", false);
        client.ResetForTest();
        ASSERT_EQ(client.RequestCheckIdUrl(nullptr, nullptr, nullptr, &m_sink), S_OK);
        const std::string url = N(Str(m_peer->Next().data, 5));
        auto answer = Http().Post(url.substr(m_endpoint["https_url"].size()), "", "application/x-protobuf");
        ASSERT_TRUE(answer && answer->status == 200);
        CVorPtr<IVorString> body;
        // ServeAssociation puts the body in with SetStringW; here it goes in as a string object,
        // the other form in which key 6 may hold it.
        ASSERT_TRUE(NS_TARVO_UTILS::CreateStringValue(W(answer->body + tail).c_str(), &body));
        CVorPtr<IVorDataObject> reply;
        reply.Attach(vxLib::CreateKeyValueCollection());
        ASSERT_TRUE(reply->SetObject(6, body));
        m_peer->Answer(S_OK, reply);
        auto [hr, record] = m_sink.Next();
        EXPECT_EQ(hr, S_OK) << tail.size();
        EXPECT_EQ(Status(record), OpenIdSuccess) << tail.size();
        EXPECT_TRUE(client.HasAssociation()) << tail.size();
    }
}

// A caller that goes away is not called back by a request still queued.
TEST_F(OpenIdAgainstTestbed, AForgottenSinkIsNotTold) {
    auto& client = KXOpenIDClient::GetInstance();
    StartPeer();
    ASSERT_EQ(client.RequestCheckIdUrl(nullptr, nullptr, nullptr, &m_sink), S_OK);
    // The request cannot finish until the association is served below, so the sink is withdrawn
    // before any outcome can exist.
    client.ForgetSink(&m_sink);
    ServeAssociation();
    // The queued request is inside its association now; stopping waits for it.
    EXPECT_EQ(client.Uninit(), S_OK);
    // Counted only after the client has stopped, so no callback can still be on its way. The
    // association itself was completed and kept, as the next check shows.
    EXPECT_EQ(m_sink.Told(), 0u);
    EXPECT_TRUE(client.HasAssociation());
}

TEST_F(OpenIdAgainstTestbed, AnAssociationInItsLastMinuteIsRenewed) {
    auto& client = KXOpenIDClient::GetInstance();
    // A lifetime of 30 seconds lies wholly within the last minute. The request that fetched the
    // association still gets its URL, but afterwards the association no longer counts as held.
    CheckIdUrl("&tb.expires_in=30");
    EXPECT_FALSE(client.HasAssociation());
    // The next request associates again, through the service.
    CheckIdUrl();
    EXPECT_TRUE(client.HasAssociation());

    // A client started later takes the stored association with its end.
    client.ResetForTest();
    ASSERT_EQ(client.Init(), S_OK);
    EXPECT_TRUE(client.HasAssociation());
    CSettingsAccess access;
    // With its end blanked, the stored association has a handle and a key but no usable lifetime,
    // and a client that starts from it must not use it.
    ASSERT_EQ(access.SetString(u"KX\\OpenID", u"openid.expires_at", u"", false), S_OK);
    // The reset makes the client read the settings again; otherwise it would go on with the end it
    // holds in memory.
    client.ResetForTest();
    ASSERT_EQ(client.Init(), S_OK);
    EXPECT_FALSE(client.HasAssociation());
}

TEST_F(OpenIdAgainstTestbed, DisplayEmailAndNoSignUpRules) {
    auto& client = KXOpenIDClient::GetInstance();
    // Sets up the association once, so that each row below is answered without the peer.
    CheckIdUrl();
    CSettingsAccess access;
    // The account's key lies below the user's SID, the same place where verification stores the
    // identity provider.
    const std::u16string account = u"\\KX\\" + m_sid + u"\\acct1";
    ASSERT_EQ(access.SetString(account.c_str(), u"UserName", u"bea@corp.example", false), S_OK);
    ASSERT_EQ(access.SetString(account.c_str(), u"value.thirdpartyidp", u"IDP1", false), S_OK);
    struct Row {
        const char16_t* accountId;
        const char16_t* email;
        const char16_t* idps;
        const char* thirdParty;
        const char* display;  // null: left out
        bool noSignUp;
    };
    // An email or provider list passed in wins over the stored one: acct1 alone gives IDP1 and the
    // stored address, while acct1 with "x@y" and "A,B" gives those. An account with nothing stored
    // gets the default providers even though "L" was passed. Sign-up is left open only in the rows
    // with an account id; the null ones get nosignup.
    const Row rows[] = {
        {nullptr, u"", u"", "TOLVAK,UNKNOWN", nullptr, true},
        {u"acct1", u"", u"", "IDP1", "bea@corp.example", false},
        {u"acct1", u"x@y", u"A,B", "A,B", "x@y", false},
        {nullptr, u"x@y", u"", "TOLVAK,UNKNOWN", "x@y", true},
        {u"unknown", u"", u"L", "TOLVAK,UNKNOWN", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(N(row.accountId ? row.accountId : u"-") + " " + N(row.email));
        ASSERT_EQ(client.RequestCheckIdUrl(row.accountId, row.email, row.idps, &m_sink), S_OK);
        const std::string url = N(Str(m_sink.Next().second, kCheckIdUrlKey));
        std::map<std::string, std::string> params;
        for (const auto& [name, value] : QueryOf(url)) {
            params[name] = value;
        }
        EXPECT_EQ(params["openid.ext3.thirdparty_idp"], row.thirdParty);
        // Uses count because operator[] would insert the missing parameter.
        EXPECT_EQ(params.count("openid.ext3.display_email"), row.display ? 1u : 0u);
        if (row.display) {
            EXPECT_EQ(params["openid.ext3.display_email"], row.display);
        }
        // True only when the parameter is the very end of the URL, whose last 26 characters it
        // then is. When it is missing, rfind gives npos and the unsigned difference wraps to
        // size() + 1, which cannot be 26 for a URL this long.
        EXPECT_EQ(url.size() - url.rfind("&openid.ext3.nosignup=true") ==
                      std::string("&openid.ext3.nosignup=true").size(),
                  row.noSignUp);
    }
}

// The single sign-on stand-in, given the testbed's endpoint file, signs in
// with the token of a verified answer: the account it names comes back as
// the account id and the user name; a token the server never issued is an
// expired sign-in with no account. The proxy variables that the browser sets
// for a proxy script never route the token exchange.
TEST_F(OpenIdAgainstTestbed, TheVerifiedTokenSignsTheAccountInAtTheSignOnService) {
    teststate::CTokenHookScope folders{BuildOutputAsRuntimeRoot};
    // Not a usable proxy address, so an exchange that followed it would not reach the testbed and
    // the first row would fail.
    const char* script = "pac+http://127.0.0.1:9/none.pac";
    teststate::CEnvironmentScope httpProxy{"http_proxy", script};
    teststate::CEnvironmentScope httpsProxy{"https_proxy", script};
    teststate::CEnvironmentScope upperHttpsProxy{"HTTPS_PROXY", script};
    // Given no value, so that an exemption from the environment cannot be the reason why the
    // exchange gets through.
    teststate::CEnvironmentScope noProxy{"no_proxy", nullptr};
    teststate::CEnvironmentScope upperNoProxy{"NO_PROXY", nullptr};
    ASSERT_TRUE(RegisterStandIn(CLSID_VorSsoSession, "vxSsoSvc.dll"));
    // Set before the session object is created, and pointing to the same endpoint file that the
    // fixture reads.
    setenv("VX_SSO_TOKEN_SOURCE", std::getenv("VX_TESTBED_ENDPOINT"), 1);
    CVorPtr<IVorSsoSession> session;
    ASSERT_EQ(vxLib::GetRuntimeObjectManager()->CreateObject(
                  CLSID_VorSsoSession, IID_IVorSsoSession, reinterpret_cast<void**>(&session)),
              VOR_S_OK);

    CVorPtr<IVorDataObject> result;
    ASSERT_EQ(KXOpenIDClient::GetInstance().VerifyResponse(Answer(CheckIdUrl(), "positive").c_str(),
                                                           &result),
              S_OK);
    ASSERT_EQ(Status(result), OpenIdSuccess);
    const std::u16string token = Str(result, kSignInTokenKey);

    struct Row {
        std::u16string token;
        DWORD state;
        std::u16string accountId;  // empty: none given
        std::u16string userName;
    };
    // The good token gives state 0 with the account; the other three give 11 and no account: one
    // character too many, an empty token, and a valid token hidden behind "a&token=". The last
    // would succeed if the token went into the request unescaped, as a second token parameter.
    const Row rows[] = {
        {token, 0, Str(result, kSignInGuidKey), W(m_endpoint["user_name"])},
        {token + u"0", 11, u"", u""},
        {u"", 11, u"", u""},
        {u"a&token=" + token, 11, u"", u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(N(row.token));
        // Starts at a value that no row expects, so a call that leaves the state unwritten fails
        // the comparison.
        DWORD state = 99;
        BSTR value = nullptr;
        BSTR accountId = nullptr;
        EXPECT_EQ(session->SignInWithToken(kSsoClientAppId, row.token.c_str(), &state, &value,
                                           &accountId),
                  S_OK);
        EXPECT_EQ(state, row.state);
        // A null string and an empty one count as the same here; either means that no account was
        // given.
        EXPECT_EQ(accountId ? std::u16string(accountId) : u"", row.accountId);
        EXPECT_EQ(value ? std::u16string(value) : u"", row.userName);
        // The strings returned through the out parameters belong to the caller. SysFreeString
        // accepts null, so the rows without an account need no test.
        SysFreeString(value);
        SysFreeString(accountId);
    }
    // Ties the GUID to the testbed's own user id. The first row compares the service's account id
    // only with the GUID from the answer, so this shows that both name the right user.
    EXPECT_EQ(Str(result, kSignInGuidKey), W(m_endpoint["user_id"]));
    // Set with setenv and not by a scope object, so it has to be taken back by hand before later
    // tests run.
    unsetenv("VX_SSO_TOKEN_SOURCE");
}

}  // namespace
