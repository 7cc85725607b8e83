// The sign-in module's OpenID 2.0 relying party: one HMAC-SHA256 association
// with the account service (fetched through the service, which makes the
// network call), the checkid_setup address the embedded browser opens for an
// account, and the verification of the signed answer the account service
// posts back.
//
// The association's MAC key is a secret value of the settings store; the
// answer, the key and the long-lived token are never traced.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Include/VorValueObjects.h"
#include "vxlib/Runtime/vxThread.h"

#include "platform/trace/Trace.h"

#pragma GCC visibility push(hidden)

// What the client's two source units share.
namespace kxopenid {
inline const TraceSource kTrace = RegisterTraceSource("KXLogin");
inline constexpr const WCHAR* kSourceFile = u"KXOpenIDClient";
inline constexpr const WCHAR* kOpenIdKey = u"KX\\OpenID";
inline constexpr const WCHAR* kHandleValue = u"openid.assoc_handle";
inline constexpr const WCHAR* kMacKeyValue = u"openid.mac_key";
inline constexpr const WCHAR* kProviderPath = u"/sso/idp/OPENID";
inline constexpr const WCHAR* kOpenIdNs = u"http://specs.openid.net/auth/2.0";
inline constexpr const WCHAR* kAxNs = u"http://openid.net/srv/ax/1.0";
}  // namespace kxopenid

// The status of a check-id request and of a verified answer.
enum OpenIdStatus : int32_t {
    OpenIdSuccess = 0,
    OpenIdAssociationInvalid = 1,
    OpenIdSignatureMismatch = 2,
    OpenIdSignedFieldMissing = 3,
    OpenIdNetworkDown = 4,
    OpenIdCancelled = 5,
    OpenIdMalformedResponse = 6,
};

// Keys of the check-id reply record and of the sign-in result record.
inline constexpr DWORD kCheckIdUrlKey = 0;
inline constexpr DWORD kOpenIdStatusKey = 1;
inline constexpr DWORD kSignInTokenKey = 2;
inline constexpr DWORD kSignInEmailKey = 3;
inline constexpr DWORD kSignInGuidKey = 4;
inline constexpr DWORD kSignInThirdPartyIdpKey = 5;

// The service's command that fetches the association: key 5 the request URL,
// the reply's key 6 the answer's body.
inline constexpr GUID kCmdOpenIdAssociate = MakeGuid("{8E48A117-1CEC-48B7-97C8-EDD2ADD9C75F}");

// The embedded sign-in site: the origin answers are posted to.
inline constexpr const WCHAR* kSignInSiteOrigin = u"https://signin.kavora.example";

// The receiver of a check-id request's outcome. record is null when the
// request failed; a sink that keeps the record takes its own reference.
struct IOpenIDCheckIdSink {
    virtual void OnCheckIdRequest(HRESULT result, IVorDataObject** record) = 0;

protected:
    ~IOpenIDCheckIdSink() = default;
};

class KXOpenIDClient {
public:
    static KXOpenIDClient& GetInstance();

    HRESULT Init();
    HRESULT Uninit();
    HRESULT GetAuthenticationUrl(IVorString** out);
    // Builds the check-id record at once when an association is held, else on
    // the client's queue thread after associating; the sink is told either
    // way. The three texts may be null or empty.
    HRESULT RequestCheckIdUrl(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList,
                              IOpenIDCheckIdSink* sink);
    // The sink is told nothing more; a call to it that is running ends first.
    void ForgetSink(IOpenIDCheckIdSink* sink);
    // The answer posted to the sign-in site, as form text; out receives the
    // sign-in result record.
    HRESULT VerifyResponse(const WCHAR* answer, IVorDataObject** out);

    // Steps of the operations above.
    bool LoadSettings();
    static bool WriteSetting(const WCHAR* keyPath, const WCHAR* name, const std::u16string& value);
    bool HasAssociation();
    HRESULT Associate();
    HRESULT BuildCheckIdRequest(const WCHAR* accountId, const WCHAR* email, const WCHAR* idpList,
                                IVorDataObject** record);
    static bool HasLocalAccounts();

    // name:value lines, neither side decoded (the association's key-value
    // form). A line without ':' is skipped; a later name wins.
    static void ParseKeyValueResponse(std::u16string_view text,
                                      std::map<std::u16string, std::u16string>& values);
    // name=value pairs joined by '&', each side form-decoded ('+' a space,
    // %XX a byte, the bytes UTF-8). False when a side cannot be decoded.
    static bool ParseFormResponse(std::u16string_view text,
                                  std::map<std::u16string, std::u16string>& values);
    static bool EscapeUrlValue(std::u16string_view value, std::u16string& out);
    static HRESULT AppendUrlParam(const WCHAR* name, std::u16string_view value,
                                  std::u16string& url);

    // The signature of the text: base64 of its HMAC-SHA256 under the
    // base64 MAC key. E_INVALIDARG for an empty key, E_FAIL for a key that
    // is not base64.
    static HRESULT ComputeSignature(const std::u16string& macKey, const std::u16string& text,
                                    std::u16string& signature);
    // Compares the decoded signature with the computed MAC in constant time.
    static bool VerifySignature(const std::u16string& macKey, const std::u16string& text,
                                const std::u16string& signature);

    // Ends the client's association and queue, as a freshly loaded module has
    // them (tests).
    void ResetForTest();

private:
    KXOpenIDClient() = default;
    ~KXOpenIDClient();

    using Fields = std::map<std::u16string, std::u16string>;
    void DropAssociation();
    void TellSink(HRESULT result, IVorDataObject* record);
    int32_t CheckAnswer(const Fields& fields, std::u16string& alias);
    bool TakeNonce(const std::u16string& nonce);
    static bool BuildResultRecord(const Fields& fields, const std::u16string& alias,
                                  IVorDataObject** record, int32_t status);
    static bool StoreThirdPartyIdp(const Fields& fields, const std::u16string& alias);

    class CheckIdWorkItem;

    std::mutex m_lock;  // the members below
    bool m_initialized = false;
    bool m_associationInvalid = false;
    std::u16string m_authenticationUrl;
    std::u16string m_associationHandle;
    std::u16string m_macKey;
    uint64_t m_associationEndsMs = 0;             // on the process clock
    std::map<std::u16string, uint64_t> m_nonces;  // nonce -> when it may be forgotten
    vxLib::CWorkerQueueThread* m_queue = nullptr;

    // Held while the sink is called, so that ForgetSink waits for the call.
    std::recursive_mutex m_sinkLock;
    IOpenIDCheckIdSink* m_sink = nullptr;
};

#pragma GCC visibility pop
