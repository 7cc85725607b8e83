// The verification of the account service's signed answer.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "include/CatchConvention.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "signin/KXOpenIDClient.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

using namespace kxopenid;

constexpr size_t kSha256Bytes = 32;
// How far a nonce's time may be from this machine's clock, and how long a
// nonce is remembered (longer than it could be accepted).
constexpr int64_t kNonceSkewS = 5 * 60;
constexpr int64_t kNonceMemoryS = 2 * kNonceSkewS;

using Fields = std::map<std::u16string, std::u16string>;

// Null means the field is absent, which differs from a present but empty value. The pointer leads
// into the map and holds as long as the entry does.
const std::u16string* Find(const Fields& fields, const std::u16string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? nullptr : &found->second;
}

// Empty parts are kept: "a,,b" gives three names and an empty text gives one empty name.
// BuildSignedText then looks for a field called "openid." and fails if the answer has none.
std::vector<std::u16string> SplitList(const std::u16string& text) {
    std::vector<std::u16string> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(u',', start);
        names.push_back(text.substr(start, comma == std::u16string::npos ? comma : comma - start));
        if (comma == std::u16string::npos) {
            return names;
        }
        start = comma + 1;
    }
}

// False when a listed field is absent.
bool BuildSignedText(const std::vector<std::u16string>& names, const Fields& fields,
                     std::u16string& text) {
    text.clear();
    for (const std::u16string& name : names) {
        // The signed list names its fields without the "openid." prefix that they carry in the
        // answer.
        const std::u16string* value = Find(fields, u"openid." + name);
        if (!value) {
            return false;
        }
        // The MAC covers one line per name, in the order of the list, for example "mode:id_res"
        // and a newline. Another order or a missing last newline would give a different MAC.
        text += name + u":" + *value + u"\n";
    }
    return true;
}

// Gives nothing for empty text or for a length that is not a multiple of four, so a decoded key or
// signature comes from whole base64 groups.
std::optional<std::string> Base64Decode(const std::u16string& text) {
    const std::optional<std::string> ascii = Utf16ToUtf8(text);
    if (!ascii || ascii->empty() || ascii->size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes(ascii->size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(ascii->data()), int(ascii->size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so it has to be cut off here. A
    // 32-byte MAC is 44 characters ending in one '=': the call reports 33 bytes and 33 - 1 leaves
    // 32.
    size_t padding = 0;
    while (padding < 2 && (*ascii)[ascii->size() - 1 - padding] == '=') {
        ++padding;
    }
    bytes.resize(size_t(length) - padding);
    return bytes;
}

// Taking the array by reference fixes its size at compile time, so HMAC has room for the 32 bytes
// SHA-256 gives.
bool Mac(const std::string& key, const std::u16string& text, unsigned char (&mac)[kSha256Bytes]) {
    const std::string bytes = Utf16ToUtf8(text).value_or(std::string());
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key.data(), int(key.size()),
                reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac,
                &length) != nullptr &&
           length == kSha256Bytes;
}

// The -1 for other characters lets FormDecode tell a bad digit from the value 0.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// One side of a form pair: '+' a space, %XX a byte, the bytes UTF-8.
std::optional<std::u16string> FormDecode(std::string_view text) {
    // Bytes are gathered first and converted at the end, because one character may be spread over
    // several escapes: "%C3%A9" is two bytes but a single character.
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes += ' ';
        } else if (text[i] != '%') {
            bytes += text[i];
        } else {
            // Both digits must lie inside the text. For "%4" the size is 2 and 0 + 2 < 2 is false,
            // so the text is refused. The second digit is read after the first has passed, and so
            // stays in range too.
            const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
            if (low < 0) {
                return std::nullopt;
            }
            // "%2B" gives 2 * 16 + 11 = 43, the plus sign. An escaped plus thus stays a plus,
            // while a bare one has become a space.
            bytes += char(high << 4 | low);
            i += 2;
        }
    }
    return Utf8ToUtf16(bytes);
}

// StoreThirdPartyIdp uses the guid as the last part of a settings path. Limiting it to letters,
// digits and '-' keeps out the backslash, which would lead to a different key. The groups of a
// guid are not checked, just the characters and a length of 1 to 64.
bool IsValidGuid(const std::u16string& guid) {
    if (guid.empty() || guid.size() > 64) {
        return false;
    }
    for (const char16_t c : guid) {
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                        (c >= u'0' && c <= u'9') || c == u'-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The nonce's time, "YYYY-MM-DDTHH:MM:SSZ" at its start, as seconds since 1970.
std::optional<int64_t> NonceTime(const std::u16string& nonce) {
    // The time takes up the first 20 characters, as in "2024-01-02T03:04:05Z"; what follows is not
    // looked at here. A shorter nonce fails the length test below.
    const std::string text = Utf16ToUtf8(nonce.substr(0, 20)).value_or(std::string());
    tm when{};
    char zone = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &when.tm_year, &when.tm_mon,
                    &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &zone) != 7 ||
        zone != 'Z') {
        return std::nullopt;
    }
    // A tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    // timegm reads the fields as UTC, which the 'Z' stands for; mktime would shift them by the
    // machine's time zone.
    return int64_t(timegm(&when));
}

}  // namespace

// Splits at '&' and '=' before decoding, so escaped separators stay part of their value: "a=1%262"
// gives a the value "1&2". A pair without '=' is skipped, and of two equal names the later one
// stays. After a false result the map may hold the pairs read so far.
bool KXOpenIDClient::ParseFormResponse(std::u16string_view text, Fields& values) {
    const std::optional<std::string> bytes = Utf16ToUtf8(text);
    if (!bytes) {
        return false;
    }
    const std::string_view all = *bytes;
    size_t start = 0;
    // start may equal the size, for empty text or after a closing '&'. The pair is then empty and
    // is skipped.
    while (start <= all.size()) {
        size_t end = all.find('&', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        const std::string_view pair = all.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            const auto name = FormDecode(pair.substr(0, equals));
            const auto value = FormDecode(pair.substr(equals + 1));
            if (!name || !value) {
                return false;
            }
            values[*name] = *value;
        }
        start = end + 1;
    }
    return true;
}

HRESULT KXOpenIDClient::ComputeSignature(const std::u16string& macKey, const std::u16string& text,
                                         std::u16string& signature) {
    if (macKey.empty()) {
        return E_INVALIDARG;
    }
    const std::optional<std::string> key = Base64Decode(macKey);
    unsigned char mac[kSha256Bytes];
    if (!key || !Mac(*key, text, mac)) {
        return E_FAIL;
    }
    // 32 bytes make (32 + 2) / 3 = 11 groups of four characters, 44 in all, and EVP_EncodeBlock
    // adds a terminating null, hence 45.
    unsigned char encoded[4 * ((kSha256Bytes + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, mac, int(kSha256Bytes));
    signature.assign(encoded, encoded + length);
    return S_OK;
}

bool KXOpenIDClient::VerifySignature(const std::u16string& macKey, const std::u16string& text,
                                     const std::u16string& signature) {
    if (macKey.empty() || text.empty() || signature.empty()) {
        return false;
    }
    const std::optional<std::string> key = Base64Decode(macKey);
    const std::optional<std::string> given = Base64Decode(signature);
    unsigned char mac[kSha256Bytes];
    // The length is tested before the comparison, which reads 32 bytes from both sides; a shorter
    // signature would be read past its end.
    if (!key || !given || given->size() != kSha256Bytes || !Mac(*key, text, mac)) {
        return false;
    }
    return CRYPTO_memcmp(mac, given->data(), kSha256Bytes) == 0;
}

// Takes m_lock, so callers must not hold it. The handle and key stay in memory, but the flag makes
// HasAssociation false until Associate succeeds. Emptying the stored values keeps a process that
// loads the settings later from picking the association up.
void KXOpenIDClient::DropAssociation() {
    WriteSetting(kOpenIdKey, kHandleValue, u"");
    WriteSetting(kOpenIdKey, kMacKeyValue, u"");
    std::lock_guard lock(m_lock);
    m_associationInvalid = true;
}

// True once for a nonce whose time is near enough to now. Takes m_lock, so CheckAnswer calls it
// outside its own locked block.
bool KXOpenIDClient::TakeNonce(const std::u16string& nonce) {
    const std::optional<int64_t> when = NonceTime(nonce);
    const int64_t now = int64_t(time(nullptr));
    if (!when || *when < now - kNonceSkewS || *when > now + kNonceSkewS) {
        return false;
    }
    std::lock_guard lock(m_lock);
    // Entries past their time are dropped on each call, which keeps the map from growing without
    // end.
    for (auto it = m_nonces.begin(); it != m_nonces.end();) {
        it = int64_t(it->second) < now ? m_nonces.erase(it) : std::next(it);
    }
    // emplace does not insert a nonce that is already there, and its false marks a repeat. A nonce
    // of time 10000 is accepted from 9700 to 10300 and remembered until 10600, so it cannot be
    // forgotten while its time would still pass.
    return m_nonces.emplace(nonce, uint64_t(*when + kNonceMemoryS)).second;
}

// Goes from the association's handle through cancellation, required fields and signed names to the
// signature, and then the nonce. Later steps rely on earlier ones. On success alias holds the
// prefix under which BuildResultRecord and StoreThirdPartyIdp find the attributes.
int32_t KXOpenIDClient::CheckAnswer(const Fields& fields, std::u16string& alias) {
    std::u16string handle, macKey, endpoint;
    {
        // The values are copied and the lock is let go, since DropAssociation and TakeNonce lock
        // the same mutex further down.
        std::lock_guard lock(m_lock);
        handle = m_associationHandle;
        macKey = m_macKey;
        endpoint = m_authenticationUrl + kProviderPath;
    }
    const std::u16string* answerHandle = Find(fields, u"openid.assoc_handle");
    if (Find(fields, u"openid.invalidate_handle") || (answerHandle && *answerHandle != handle)) {
        DropAssociation();
        return OpenIdAssociationInvalid;
    }
    const std::u16string* mode = Find(fields, u"openid.mode");
    // Tested before the required fields, because a cancelled sign-in carries no signature or nonce
    // and would otherwise be reported as malformed.
    if (mode && *mode == u"cancel") {
        return OpenIdCancelled;
    }
    const std::u16string* ns = Find(fields, u"openid.ns");
    const std::u16string* returnTo = Find(fields, u"openid.return_to");
    const std::u16string* sig = Find(fields, u"openid.sig");
    const std::u16string* signedList = Find(fields, u"openid.signed");
    const std::u16string* opEndpoint = Find(fields, u"openid.op_endpoint");
    const std::u16string* nonce = Find(fields, u"openid.response_nonce");
    // The endpoint must equal the configured URL plus the provider path, the same address, without
    // its query, that Associate and BuildCheckIdRequest use. An answer without a handle also ends
    // here, as the test further up passes over a missing one.
    if (!ns || *ns != kOpenIdNs || !mode || *mode != u"id_res" || !returnTo ||
        *returnTo != kSignInSiteOrigin || !sig || !signedList || signedList->empty() ||
        !answerHandle || !opEndpoint || *opEndpoint != endpoint || !nonce) {
        return OpenIdMalformedResponse;
    }
    // The attribute values are read only under the alias declared for them.
    alias.clear();
    for (const auto& [name, value] : fields) {
        if (name.rfind(u"openid.ns.", 0) == 0 && value == kAxNs) {
            // "openid.ns." has 10 characters, so "openid.ns.ext2" gives the alias ext2. If several
            // aliases carry the namespace, the first in the map's sorted order is taken.
            alias = name.substr(10);
            break;
        }
    }
    if (alias.empty()) {
        return OpenIdMalformedResponse;
    }
    // Everything the answer is taken for must be under the signature.
    const std::vector<std::u16string> names = SplitList(*signedList);
    // The alias declaration is in the list as well, because it decides which fields are read as
    // attributes.
    std::vector<std::u16string> covered = {u"op_endpoint", u"return_to", u"response_nonce",
                                           u"assoc_handle", u"ns." + alias};
    // The attribute values read, and the identities, when the answer has them
    // (a required value that is missing fails the record).
    for (const std::u16string& read :
         {std::u16string(u"claimed_id"), std::u16string(u"identity"), alias + u".value.llt",
          alias + u".value.email", alias + u".value.guid", alias + u".value.thirdpartyidp"}) {
        if (Find(fields, u"openid." + read)) {
            covered.push_back(read);
        }
    }
    for (const std::u16string& name : covered) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            return OpenIdSignedFieldMissing;
        }
    }
    std::u16string text;
    if (!BuildSignedText(names, fields, text)) {
        return OpenIdSignedFieldMissing;
    }
    if (!VerifySignature(macKey, text, *sig)) {
        DropAssociation();
        return OpenIdSignatureMismatch;
    }
    // Only a signed answer's nonce is remembered, so a forged one cannot use
    // it up.
    if (!TakeNonce(*nonce)) {
        TraceError(kTrace, u"OpenID: a stale or replayed answer");
        return OpenIdMalformedResponse;
    }
    const std::u16string* guid = Find(fields, u"openid." + alias + u".value.guid");
    // A missing guid passes here; BuildResultRecord refuses the answer then, as the guid is a
    // required value.
    if (guid && !IsValidGuid(*guid)) {
        TraceError(kTrace, u"OpenID: the answer's user guid is not a key name");
        return OpenIdMalformedResponse;
    }
    return OpenIdSuccess;
}

// For a status other than success the record holds the status alone. For success a missing token,
// guid or email makes this fail, while a missing identity provider is passed over. The output
// pointer is set at the end, so a failure leaves it as it was.
bool KXOpenIDClient::BuildResultRecord(const Fields& fields, const std::u16string& alias,
                                       IVorDataObject** record, int32_t status) {
    vxLib::CVorPtr<IVorDataObject> made;
    made.Attach(vxLib::CreateKeyValueCollection());
    if (!made || !made->SetInt32(kOpenIdStatusKey, status)) {
        return false;
    }
    if (status == OpenIdSuccess) {
        const std::u16string prefix = u"openid." + alias + u".value.";
        const struct {
            const char16_t* name;
            DWORD key;
            bool required;
        } values[] = {
            {u"llt", kSignInTokenKey, true},
            {u"thirdpartyidp", kSignInThirdPartyIdpKey, false},
            {u"guid", kSignInGuidKey, true},
            {u"email", kSignInEmailKey, true},
        };
        for (const auto& value : values) {
            const std::u16string* found = Find(fields, prefix + value.name);
            if (!found) {
                if (value.required) {
                    return false;
                }
                continue;
            }
            if (!made->SetStringW(value.key, found->c_str())) {
                return false;
            }
        }
    }
    *record = made.Detach();
    return true;
}

// False means there was nothing to store: no guid, no provider or no user SID. A write that fails
// is traced and still gives true, so neither case stops the sign-in.
bool KXOpenIDClient::StoreThirdPartyIdp(const Fields& fields, const std::u16string& alias) {
    const std::u16string* guid = Find(fields, u"openid." + alias + u".value.guid");
    const std::u16string* idp = Find(fields, u"openid." + alias + u".value.thirdpartyidp");
    std::u16string sid;
    if (!guid || !idp || FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid))) {
        return false;
    }
    // The value goes under the user's SID and the guid, one of the subkeys that HasLocalAccounts
    // counts as accounts.
    if (!WriteSetting((u"\\KX\\" + sid + u"\\" + *guid).c_str(), u"value.thirdpartyidp", *idp)) {
        TraceError(kTrace, u"OpenID: the identity provider was not stored");
    }
    return true;
}

// S_OK says that a record was made, not that the user is signed in; the caller has to read the
// status in it. E_FAIL is for an empty answer or a successful one whose record could not be
// completed.
HRESULT KXOpenIDClient::VerifyResponse(const WCHAR* answer, IVorDataObject** out) {
    if (!answer || !*answer) {
        return E_FAIL;
    }
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        Fields fields;
        std::u16string alias;
        // Text that cannot be decoded becomes a malformed status, not a failed call. alias is then
        // empty, which does no harm since it is used for successful answers alone.
        const int32_t status = ParseFormResponse(answer, fields) ? CheckAnswer(fields, alias)
                                                                 : OpenIdMalformedResponse;
        IVorDataObject* record = nullptr;
        if (!BuildResultRecord(fields, alias, &record, status)) {
            TraceError(kTrace, u"OpenID: the answer's record is incomplete");
            return E_FAIL;
        }
        // Kept only for an answer whose record is whole.
        if (status == OpenIdSuccess && !StoreThirdPartyIdp(fields, alias)) {
            TraceInfo(kTrace, u"OpenID: no identity provider to keep");
        }
        *out = record;
        return S_OK;
    });
}
