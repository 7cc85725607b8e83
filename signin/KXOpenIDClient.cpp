/*
 * Obtains and keeps the shared key under which sign-in answers are signed, and builds the address
 * that starts a sign-in. Init loads the service URL and a stored association and starts the queue
 * thread; BuildCheckIdRequest reuses that association or has Associate fetch one, then writes the
 * URL into a record. RequestCheckIdUrl does this on the caller's thread when an association is
 * held and on the queue otherwise, and both paths end in TellSink. m_lock guards the association,
 * URL and queue and is not recursive, so methods that take it are called with it released.
 * m_sinkLock separately guards the receiver and is held through the call to it.
 */
#include "signin/KXOpenIDClient.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "include/CatchConvention.h"
#include "include/DataObjectHelpers.h"
#include "include/LoginHelper.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/TextHelpers.h"
#include "platform/clock/Clock.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

using namespace kxopenid;

constexpr const WCHAR* kUrlsKey = u"WMB\\kx\\Urls";
constexpr const WCHAR* kAuthenticationUrlValue = u"AuthenticationURL";
// When the association ends, as seconds since 1970, so that another process
// loading it knows too.
constexpr const WCHAR* kExpiresValue = u"openid.expires_at";
constexpr const WCHAR* kServerChannel = u"TARVOSERVERCHANNEL";
// Sent as both claimed_id and identity, which in OpenID 2.0 leaves it to the account service to
// determine who the user is.
constexpr const WCHAR* kIdentifierSelect = u"http://specs.openid.net/auth/2.0/identifier_select";
constexpr const WCHAR* kSregNs = u"http://openid.net/sreg/1.0";
constexpr const WCHAR* kExtNs = u"https://login.kavora.example/openid/ext/2.0";
constexpr const WCHAR* kTypeUrnPrefix = u"urn:kavora.example:";
constexpr const WCHAR* kUserAgent = u"Kavora/1.0.0.0/Embedded";
// Used when neither the caller nor the account's settings name an identity provider.
constexpr const WCHAR* kDefaultIdpList = u"TOLVAK,UNKNOWN";
// An association is not used in its last minute, so that no answer comes
// back signed under a handle the account service has let go.
constexpr uint64_t kAssociationMarginMs = 60 * 1000;

// The line is a parameter because __LINE__ written in here would name this helper for every
// failure instead of the method that failed.
template <class R, class F>
R Guarded(LONG line, R failure, F&& body) {
    return CallRecordingFailures(kTrace, kSourceFile, line, failure, std::forward<F>(body));
}

// Constructing a std::u16string from a null pointer is undefined, so null becomes the empty text;
// later code then needs to test for empty alone.
std::u16string Text(const WCHAR* text) {
    return text ? std::u16string(text) : std::u16string();
}

// The stored end of an association is in wall time, while m_associationEndsMs is on the process
// clock. LoadSettings and Associate convert between the two by way of the seconds left.
int64_t WallSeconds() {
    return int64_t(time(nullptr));
}

}  // namespace

// Carries one request to the queue thread. The three texts are copied, since the caller's pointers
// need not outlive RequestCheckIdUrl. The client is held by reference, so it must outlast the
// queue; its destructor stops the queue for that reason.
class KXOpenIDClient::CheckIdWorkItem final : public vxLib::CWorkItem {
public:
    CheckIdWorkItem(KXOpenIDClient& client, const WCHAR* accountId, const WCHAR* email,
                    const WCHAR* idpList)
        : m_client(client),
          m_accountId(Text(accountId)),
          m_email(Text(email)),
          m_idpList(Text(idpList)) {}

    void Run(HANDLE) override {
        vxLib::CVorPtr<IVorDataObject> record;
        // On the queue thread no association may be held yet, so this call can wait for the
        // network inside Associate. If it fails, record stays null and the sink gets the failure
        // code with it.
        const HRESULT hr = m_client.BuildCheckIdRequest(m_accountId.c_str(), m_email.c_str(),
                                                        m_idpList.c_str(), &record);
        m_client.TellSink(hr, record);
    }

private:
    KXOpenIDClient& m_client;
    std::u16string m_accountId;
    std::u16string m_email;
    std::u16string m_idpList;
};

KXOpenIDClient& KXOpenIDClient::GetInstance() {
    static KXOpenIDClient client;
    return client;
}

// The queue thread uses the client's members and locks, so it has to be stopped before they are
// destroyed.
KXOpenIDClient::~KXOpenIDClient() {
    Uninit();
}

HRESULT KXOpenIDClient::Init() {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        {
            // The lock is released again before LoadSettings, which takes m_lock itself; holding
            // it across that call would deadlock on the non-recursive mutex.
            std::lock_guard lock(m_lock);
            if (m_initialized) {
                return S_OK;
            }
        }
        if (!LoadSettings()) {
            return E_FAIL;
        }
        std::lock_guard lock(m_lock);
        m_initialized = true;
        // Two callers can both pass the first check before either sets m_initialized. The second
        // then finds the queue already made and does not start another.
        if (!m_queue) {
            m_queue = new (std::nothrow) vxLib::CWorkerQueueThread;
            if (!m_queue || !m_queue->Start()) {
                delete m_queue;
                m_queue = nullptr;
                return E_OUTOFMEMORY;
            }
        }
        return S_OK;
    });
}

// Stops the queue but leaves the URL, association, nonces and sink in memory. A later Init reads
// the settings again and starts a new queue.
HRESULT KXOpenIDClient::Uninit() {
    vxLib::CWorkerQueueThread* queue = nullptr;
    {
        std::lock_guard lock(m_lock);
        m_initialized = false;
        // The queue is taken out of the member under the lock, so just one caller gets to stop and
        // delete it, and RequestCheckIdUrl finds null from here on.
        queue = m_queue;
        m_queue = nullptr;
    }
    if (queue) {
        // Stopping waits without m_lock held: a work item still running needs that lock, and
        // waiting for it with the lock held would hang both threads.
        queue->Stop(INFINITE);
        delete queue;
    }
    return S_OK;
}

// Clears the memory alone. The stored handle, key and end stay in the settings, so the next Init
// loads them again.
void KXOpenIDClient::ResetForTest() {
    Uninit();
    std::lock_guard lock(m_lock);
    m_associationInvalid = false;
    m_authenticationUrl.clear();
    m_associationHandle.clear();
    m_macKey.clear();
    m_associationEndsMs = 0;
    m_nonces.clear();
}

// A missing or non-https URL makes this fail, and Init with it. A missing association does not:
// the members are left without a usable one, and HasAssociation then reports false.
bool KXOpenIDClient::LoadSettings() {
    return Guarded(__LINE__, false, [&]() -> bool {
        std::u16string url;
        if (FAILED(CSettingsAccess().GetString(kUrlsKey, kAuthenticationUrlValue, url))) {
            TraceError(kTrace, u"OpenID: no authentication URL");
            return false;
        }
        // The MAC key travels in the clear inside the association: only a
        // connection the service authenticates may carry it.
        if (url.rfind(u"https://", 0) != 0) {
            TraceError(kTrace, u"OpenID: the authentication URL is not https");
            return false;
        }
        CSettingsUtils settings;
        std::u16string handle, key, expires;
        const bool opened = SUCCEEDED(settings.Init()) && SUCCEEDED(settings.GetKey(kOpenIdKey));
        if (opened) {
            settings.GetString(kHandleValue, handle);
            settings.GetString(kMacKeyValue, key);
            settings.GetString(kExpiresValue, expires);
        }
        const int64_t endsAt =
            expires.empty() ? 0 : std::atoll(Utf16ToUtf8(expires).value_or("0").c_str());
        std::lock_guard lock(m_lock);
        m_authenticationUrl = url;
        // Empty stored values, such as DropAssociation writes, do not replace what is in memory.
        // After such a drop it is m_associationInvalid that keeps the old handle and key from use.
        if (!handle.empty()) {
            m_associationHandle = handle;
        }
        if (!key.empty()) {
            m_macKey = key;
        }
        // An association stored without its end is taken as ended.
        const int64_t leftS = endsAt - WallSeconds();
        // The remaining wall time is moved onto the process clock. With an end of 1000600 and a
        // wall time of 1000000, 600 seconds are left, so the association ends 600000 ms from now.
        // An end already reached gives 0, which HasAssociation takes as ended.
        m_associationEndsMs = leftS > 0 ? vxplat::ClockNowMs() + uint64_t(leftS) * 1000 : 0;
        return true;
    });
}

// Opens its own settings access and takes no client lock, which is why Associate can call it while
// holding m_lock.
bool KXOpenIDClient::WriteSetting(const WCHAR* keyPath, const WCHAR* name,
                                  const std::u16string& value) {
    return Guarded(__LINE__, false, [&]() -> bool {
        CSettingsUtils settings;
        if (FAILED(settings.Init()) || FAILED(settings.OpenKey(keyPath, true))) {
            return false;
        }
        const bool written = SUCCEEDED(settings.SetString(name, value.c_str()));
        settings.PutKey(false);
        return written;
    });
}

bool KXOpenIDClient::HasAssociation() {
    std::lock_guard lock(m_lock);
    // All four conditions must hold. For an end at 100000 ms the 60000 ms margin makes the last
    // usable moment 39999 ms; an association that lives for a minute or less is therefore not
    // usable at all.
    return !m_associationInvalid && !m_associationHandle.empty() && !m_macKey.empty() &&
           vxplat::ClockNowMs() + kAssociationMarginMs < m_associationEndsMs;
}

// Sends the request URL over the service channel, reads the key-value body of the reply, then puts
// handle, key and end both in memory and in the settings. It blocks until the service replies, so
// RequestCheckIdUrl leaves it to the queue thread.
HRESULT KXOpenIDClient::Associate() {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        std::u16string url;
        {
            std::lock_guard lock(m_lock);
            // Copied so that m_lock is not held during the exchange with the service, when
            // HasAssociation and other callers may need it.
            url = m_authenticationUrl;
        }
        url += kProviderPath;
        url += u"?openid.ns=" + PercentEncodeComponent(kOpenIdNs) +
               u"&openid.assoc_type=HMAC-SHA256&openid.session_type=no-encryption"
               u"&openid.mode=associate";
        vxLib::CVorPtr<IVorIpcClient> channel;
        if (!CreateChannelClient(channel)) {
            return E_FAIL;
        }
        HRESULT hr = channel->Connect(kServerChannel);
        if (FAILED(hr)) {
            TraceError(kTrace, u"OpenID: no service channel: 0x%08X", uint32_t(hr));
            return hr;
        }
        vxLib::CVorPtr<IVorDataObject> request;
        request.Attach(vxLib::CreateKeyValueCollection());
        vxLib::CVorPtr<IVorDataObject> reply;
        if (!request || !request->SetStringW(5, url.c_str())) {
            hr = E_OUTOFMEMORY;
        } else {
            hr = channel->Send(kCmdOpenIdAssociate, request, &reply);
        }
        // Reached whether the send worked or not; hr is looked at after the channel is closed.
        channel->Disconnect();
        if (FAILED(hr)) {
            TraceError(kTrace, u"OpenID: the association was not fetched: 0x%08X", uint32_t(hr));
            return hr;
        }
        // The service answers with a string object; a plain string of
        // either width is taken too.
        std::u16string body;
        vxLib::CVorPtr<IVorString> text;
        CWideText plain;
        if (DataObjectGetChild(reply, 6, text) && text && text->GetWide()) {
            body = text->GetWide();
        } else if (SUCCEEDED(DataObjectGetStringAnyWidth(reply, 6, plain, CP_UTF8, 0, E_FAIL)) && plain) {
            body = plain.get();
        } else {
            TraceError(kTrace, u"OpenID: the service's answer holds no association");
            return E_FAIL;
        }
        Fields values;
        ParseKeyValueResponse(body, values);
        const auto handle = values.find(u"assoc_handle");
        const auto key = values.find(u"mac_key");
        const auto expiresIn = values.find(u"expires_in");
        // Stays -1 unless expires_in is one to nine digits, and a negative lifetime makes the
        // method fail below. Nine digits reach 999999999 seconds at most, so the multiplication by
        // 1000 cannot overflow. A value such as "-5" or "1h" is refused by the digit test.
        int64_t lifetimeS = -1;
        if (expiresIn != values.end() && !expiresIn->second.empty() &&
            expiresIn->second.size() <= 9 &&
            expiresIn->second.find_first_not_of(u"0123456789") == std::u16string::npos) {
            lifetimeS = std::atoll(Utf16ToUtf8(expiresIn->second).value_or("0").c_str());
        }
        // Held until the end, so that no other thread sees the new handle paired with the old key
        // or the old end.
        std::lock_guard lock(m_lock);
        if (handle != values.end()) {
            m_associationHandle = handle->second;
            // A failed write is traced and no more: this process can go on with the association in
            // memory, though the settings will not offer it at the next load.
            if (!WriteSetting(kOpenIdKey, kHandleValue, handle->second)) {
                TraceError(kTrace, u"OpenID: the association handle was not stored");
            }
        }
        if (key != values.end()) {
            m_macKey = key->second;
            if (!WriteSetting(kOpenIdKey, kMacKeyValue, key->second)) {
                TraceError(kTrace, u"OpenID: the association key was not stored");
            }
        }
        if (lifetimeS >= 0) {
            m_associationEndsMs = vxplat::ClockNowMs() + uint64_t(lifetimeS) * 1000;
            WriteSetting(kOpenIdKey, kExpiresValue,
                         Utf8ToUtf16(std::to_string(WallSeconds() + lifetimeS)).value_or(u""));
        }
        if (m_associationHandle.empty() || m_macKey.empty() || lifetimeS < 0) {
            TraceError(kTrace, u"OpenID: the association reply lacks a handle, key or lifetime");
            return E_FAIL;
        }
        // Undoes the mark DropAssociation sets; without this HasAssociation would stay false and
        // each request would associate again.
        m_associationInvalid = false;
        return S_OK;
    });
}

// Splits at the first colon, so a value may hold colons itself: "a:b:c" gives the name a and the
// value b:c. A last line without a newline is still read, because end is then the text's length
// and start moves past it.
void KXOpenIDClient::ParseKeyValueResponse(std::u16string_view text, Fields& values) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string_view::npos) {
            end = text.size();
        }
        const std::u16string_view pair = text.substr(start, end - start);
        const size_t colon = pair.find(u':');
        if (colon != std::u16string_view::npos) {
            values[std::u16string(pair.substr(0, colon))] = std::u16string(pair.substr(colon + 1));
        }
        start = end + 1;
    }
}

// PercentEncodeComponent's result carries no error code, so an empty result for a value that was
// not empty is taken as failure. An empty value encodes to empty and passes.
bool KXOpenIDClient::EscapeUrlValue(std::u16string_view value, std::u16string& out) {
    out = PercentEncodeComponent(value);
    return out.empty() == value.empty();
}

// Starts with '&', so the URL must already hold a first parameter. The value is escaped before the
// URL is touched; on failure the URL is unchanged and the caller may go on with the next
// parameter.
HRESULT KXOpenIDClient::AppendUrlParam(const WCHAR* name, std::u16string_view value,
                                       std::u16string& url) {
    std::u16string escaped;
    if (!EscapeUrlValue(value, escaped)) {
        return E_FAIL;
    }
    url += u"&";
    url += name;
    url += u"=";
    url += escaped;
    return S_OK;
}

// Accounts are the subkeys under the process user's SID, where StoreThirdPartyIdp also writes. A
// failed lookup counts as having none.
bool KXOpenIDClient::HasLocalAccounts() {
    std::u16string sid;
    std::vector<std::u16string> accounts;
    CSettingsUtils settings;
    return SUCCEEDED(NS_TARVO_UTILS::GetProcessUserSid(sid)) && SUCCEEDED(settings.Init()) &&
           SUCCEEDED(settings.EnumSubKeys((u"\\KX\\" + sid).c_str(), accounts)) &&
           !accounts.empty();
}

// Yields a record with a status and, on success, the URL. A network that is down is not a failed
// call: the result is S_OK with a record holding OpenIdNetworkDown and no URL. On failure the
// record pointer is null.
HRESULT KXOpenIDClient::BuildCheckIdRequest(const WCHAR* accountId, const WCHAR* email,
                                            const WCHAR* idpList, IVorDataObject** record) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!record) {
            return E_INVALIDARG;
        }
        *record = nullptr;
        HRESULT hr = Init();
        if (FAILED(hr)) {
            return hr;
        }
        int32_t status = OpenIdSuccess;
        if (!HasAssociation()) {
            bool up = false;
            hr = NS_TARVO_UTILS::GetNetworkState(up);
            if (FAILED(hr)) {
                return hr;
            }
            if (up) {
                hr = Associate();
                if (FAILED(hr)) {
                    return hr;
                }
            } else {
                status = OpenIdNetworkDown;
            }
        }
        vxLib::CVorPtr<IVorDataObject> made;
        made.Attach(vxLib::CreateKeyValueCollection());
        if (!made || !made->SetInt32(kOpenIdStatusKey, status)) {
            return E_OUTOFMEMORY;
        }
        if (status == OpenIdSuccess) {
            std::u16string shownEmail = Text(email);
            std::u16string list = Text(idpList);
            bool noSignUp = false;
            // Email and provider list are used as given when both are there. If one is missing and
            // an account is named, both are cleared and read from that account, so that values of
            // two sources do not mix. Without an account, the one that was given is kept.
            const bool bothGiven = !shownEmail.empty() && !list.empty();
            if (!bothGiven && accountId && *accountId) {
                std::u16string sid;
                shownEmail.clear();
                list.clear();
                if (SUCCEEDED(NS_TARVO_UTILS::GetProcessUserSid(sid))) {
                    CUserSettingsKey account(sid.c_str(), accountId);
                    account.GetUserName(shownEmail);
                    account.GetThirdPartyIdp(list);
                }
            } else if (!bothGiven) {
                // With no account named, existing local accounts cause the nosignup parameter to
                // be added to the URL.
                noSignUp = HasLocalAccounts();
            }
            if (list.empty()) {
                list = kDefaultIdpList;
            }
            std::u16string url, handle;
            {
                std::lock_guard lock(m_lock);
                url = m_authenticationUrl;
                handle = m_associationHandle;
            }
            url += kProviderPath;
            url += u"?";
            const std::u16string urn = kTypeUrnPrefix;
            // The aliases ext2 and ext3 are bound to their namespaces by the openid.ns entries.
            // The answer may declare another alias for the attributes, so CheckAnswer looks it up
            // by namespace.
            const std::pair<const WCHAR*, std::u16string> fixed[] = {
                {u"openid.ns", kOpenIdNs},
                {u"openid.ext3.tolvak_client", u"true"},
                {u"openid.ns.ext2", kAxNs},
                {u"openid.ext2.mode", u"fetch_request"},
                {u"openid.ext2.type.llt", urn + u"llt"},
                {u"openid.ext2.type.email", urn + u"email"},
                {u"openid.ext2.type.guid", urn + u"guid"},
                {u"openid.ext2.type.thirdpartyidp", urn + u"thirdpartyidp"},
                {u"openid.ext2.required", u"guid,llt,thirdpartyidp,email"},
                {u"openid.claimed_id", kIdentifierSelect},
                {u"openid.sreg.optional", u"firstname,lastname"},
                {u"openid.identity", kIdentifierSelect},
                {u"openid.ns.sreg", kSregNs},
                {u"openid.ns.ext3", kExtNs},
                {u"openid.ext3.noheaderfooter", u"true"},
                {u"openid.mode", u"checkid_setup"},
            };
            // The first pair directly follows the '?', the later ones need a '&' before them.
            bool first = true;
            for (const auto& [name, value] : fixed) {
                url += first ? u"" : u"&";
                url += name;
                url += u"=" + PercentEncodeComponent(value);
                first = false;
            }
            const std::pair<const WCHAR*, std::u16string> added[] = {
                {u"openid.return_to", kSignInSiteOrigin},
                {u"openid.realm", kSignInSiteOrigin},
                {u"openid.assoc_handle", handle},
                {u"openid.ext3.vorl_user_agent", kUserAgent},
                {u"openid.ext3.thirdparty_idp", list},
                {u"openid.ext3.display_email", shownEmail},
            };
            for (const auto& [name, value] : added) {
                // An absent email is left out entirely, not sent as an empty display_email. The
                // other values go out even if empty.
                if (value.empty() && name == std::u16string_view(u"openid.ext3.display_email")) {
                    continue;
                }
                if (FAILED(AppendUrlParam(name, value, url))) {
                    TraceError(kTrace, u"OpenID: %s left out of the check-id request", name);
                }
            }
            if (noSignUp) {
                url += u"&openid.ext3.nosignup=true";
            }
            if (!made->SetStringW(kCheckIdUrlKey, url.c_str())) {
                return E_OUTOFMEMORY;
            }
        }
        *record = made.Detach();
        return S_OK;
    });
}

// The outcome, good or bad, goes to the sink, and the method then returns S_OK. A null sink or a
// work item that cannot be queued is reported through the return value, without a call to the
// sink.
HRESULT KXOpenIDClient::RequestCheckIdUrl(const WCHAR* accountId, const WCHAR* email,
                                          const WCHAR* idpList, IOpenIDCheckIdSink* sink) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!sink) {
            return E_INVALIDARG;
        }
        {
            std::lock_guard sinkLock(m_sinkLock);
            // There is one place for a sink, so a new request's sink replaces the former one.
            m_sink = sink;
        }
        if (HasAssociation()) {
            vxLib::CVorPtr<IVorDataObject> record;
            // The sink is called on the caller's own thread here, before this method returns;
            // callers must be ready for that.
            const HRESULT hr = BuildCheckIdRequest(accountId, email, idpList, &record);
            TellSink(hr, record);
            return S_OK;
        }
        // Associating waits for the service: never on the caller's thread.
        // The queue comes with the client's start-up, whose failure is the
        // request's.
        if (const HRESULT hr = Init(); FAILED(hr)) {
            TellSink(hr, nullptr);
            return S_OK;
        }
        auto* item = new (std::nothrow) CheckIdWorkItem(*this, accountId, email, idpList);
        // Keeps Uninit from taking and deleting the queue between the null test and the add.
        std::lock_guard lock(m_lock);
        if (!item || !m_queue || !m_queue->AddWorkItem(item, nullptr, true)) {
            // An item that was refused still belongs to this method; deleting null, when the
            // allocation failed, does nothing.
            delete item;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    });
}

// Holding the lock through the call is what lets ForgetSink wait for it. The sink gets the address
// of a local pointer, so changing that leaves the caller's record pointer, and its reference, as
// they were.
void KXOpenIDClient::TellSink(HRESULT result, IVorDataObject* record) {
    std::lock_guard sinkLock(m_sinkLock);
    if (m_sink) {
        IVorDataObject* handed = record;
        m_sink->OnCheckIdRequest(result, &handed);
    }
}

// Clears the place just for the sink named, so a late call by a replaced sink does not cut off its
// successor. The recursive mutex lets a sink call this from inside OnCheckIdRequest.
void KXOpenIDClient::ForgetSink(IOpenIDCheckIdSink* sink) {
    std::lock_guard sinkLock(m_sinkLock);
    if (m_sink == sink) {
        m_sink = nullptr;
    }
}

// Does not call Init, so the text handed on is empty until settings have been loaded successfully.
HRESULT KXOpenIDClient::GetAuthenticationUrl(IVorString** out) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        std::u16string url;
        {
            std::lock_guard lock(m_lock);
            url = m_authenticationUrl;
        }
        return NS_TARVO_UTILS::CreateStringValue(url.c_str(), out) ? S_OK : E_FAIL;
    });
}
