/*
 * Sends protobuf requests to a data-store service over HTTP and turns the answer into an HRESULT,
 * an HTTP status and a parsed reply. Initialize must succeed first: it settles the base address
 * and creates the connection pool and the cancel event that requests use. Send, SendRaw and
 * SendToService all end in Exchange, which copies the options, credentials and origin under the
 * lock, fills the address placeholders, sends, and sorts the result. The remaining classes wrap
 * those settings as reference-counted objects, whose creators are registered with the object
 * loader.
 */
#include "nodestore/Common/VorTransport.h"

#include <google/protobuf/message_lite.h>

#include "nodestore/utils/CommUtils.h"
#include "nodestore/utils/ObjectLoader.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "schema/common/WireParse.h"
#include "platform/handles/Handles.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "service/backend/HttpConnectionPool.h"
#include "service/backend/HttpRequest.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("VorTransport");
    return source;
}

// What a reply may hold: the bounds the service's own payloads keep to.
constexpr int32_t kTimeoutSeconds = 60;

// Groups the codes by how the request ended: not connected or not sent, cancelled, or broken off
// while the answer was read. A code that is not listed becomes E_FAIL.
HRESULT TransportCodeToHResult(int32_t code) {
    switch (code) {
        // The connection is made as the request is sent.
        case HTTP_NO_CONNECTION:
        case HTTP_SEND_FAILED:
            return NB_E_CANNOT_CONNECT;
        case HTTP_CANCELLED:
            return E_ABORT;
        case HTTP_RECEIVE_FAILED:
        case HTTP_READ_FAILED:
        case HTTP_DATA_AVAILABLE_FAILED:
            return NB_E_CONNECTION_ABORTED;
        default:
            return E_FAIL;
    }
}

// Null marks an unknown verb; Exchange relies on it to refuse the call before anything is sent.
const char16_t* VerbMethod(uint32_t verb) {
    switch (verb) {
        case TransportGet:
            return u"GET";
        case TransportPost:
            return u"POST";
        case TransportDelete:
            return u"DELETE";
        default:
            return nullptr;
    }
}

void ReplaceAll(std::u16string& text, std::u16string_view placeholder, std::u16string_view value) {
    // The search resumes behind the inserted value, so a value that contains the placeholder is
    // not expanded again and the loop ends. With [USERID] found at 7 and the value 42, the next
    // search starts at 9.
    for (size_t at = text.find(placeholder); at != std::u16string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

HRESULT CTransportOptions::SetValue(uint32_t key, uint64_t value, uint32_t) {
    if (key != TransportOptionUserId) {
        return E_INVALIDARG;
    }
    m_userId = value;
    // Recorded apart from the value, so an id of 0 differs from no id.
    m_hasUserId = true;
    return S_OK;
}

HRESULT CTransportOptions::SetBytes(uint32_t key, const uint8_t* bytes, size_t length, uint32_t) {
    // A null pointer is accepted only with length 0, which leaves an empty token; Exchange then
    // adds no Authorization header.
    if (key != TransportOptionToken || (!bytes && length)) {
        return E_INVALIDARG;
    }
    m_token.assign(reinterpret_cast<const char*>(bytes), length);
    return S_OK;
}

HRESULT CTransportCredentials::SetAccountHandle(uint32_t handle) {
    // Machine credentials take no account handle; the call is refused and the object stays as it
    // was.
    if (m_machine) {
        return E_UNEXPECTED;
    }
    m_accountHandle = handle;
    return S_OK;
}

HRESULT CTransportOptionsObject::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_ITransportOptions;
    return AnswerQuery(out, known ? static_cast<ITransportOptions*>(this) : nullptr);
}

HRESULT CTransportOptionsFactory::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_ITransportOptionsFactory;
    return AnswerQuery(out, known ? static_cast<ITransportOptionsFactory*>(this) : nullptr);
}

HRESULT CTransportOptionsFactory::CreateTransportOptions(ITransportOptions** out) {
    if (!out) {
        return E_POINTER;
    }
    auto* options = new (std::nothrow) CTransportOptionsObject;
    if (!options) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    // Takes the reference that the caller receives and has to release.
    options->InternalAddRef();
    *out = options;
    return S_OK;
}

HRESULT CVorTransport::QueryInterface(REFIID iid, void** out) {
    // The object has two interfaces, so each answer needs its own cast. IID_IVorBase goes through
    // IVorTransport every time, which keeps the base pointer the same for callers that compare
    // identities.
    if (iid == IID_IVorServiceRequest) {
        return AnswerQuery(out, static_cast<IVorServiceRequest*>(this));
    }
    const bool known = iid == IID_IVorBase || iid == IID_IVorTransport;
    return AnswerQuery(out, known ? static_cast<IVorTransport*>(this) : nullptr);
}

HRESULT CVorTransport::SetOptions(IVorBase* options) {
    // The values are read from the concrete class, not through an interface, so another
    // implementation of ITransportOptions is refused, as is null.
    auto* own = dynamic_cast<CTransportOptionsObject*>(options);
    return own ? SetOptions(own->Options()) : E_NOINTERFACE;
}

HRESULT CVorTransport::SetCredentials(IVorBase* credentials) {
    // The concrete class decides here too; null matches neither cast and ends in E_NOINTERFACE.
    if (auto* machine = dynamic_cast<CMachineCredentials*>(credentials)) {
        return SetCredentials(machine->Credentials());
    }
    if (auto* account = dynamic_cast<CAccountCredentials*>(credentials)) {
        return SetCredentials(account->Credentials());
    }
    return E_NOINTERFACE;
}

namespace {

// Interface names the base through which the object is converted to IVorBase, which settles the
// path for a class with several interfaces, such as CVorTransport. The returned pointer carries
// one reference.
template <class T, class Interface>
IVorBase* CreateObjectOf() {
    auto* object = new (std::nothrow) T;
    if (!object) {
        return nullptr;
    }
    object->InternalAddRef();
    return static_cast<Interface*>(object);
}

}  // namespace

HRESULT RegisterTransportClasses() {
    IVorInstanceFactory* loader = GetObjectLoader();
    if (!loader) {
        return NB_E_NO_OBJECT_MANAGER;
    }
    const std::pair<CLSID, VorCreatorFunction> classes[] = {
        {CLSID_VorTransport, &CreateObjectOf<CVorTransport, IVorTransport>},
        {CLSID_MachineCredentials, &CreateObjectOf<CMachineCredentials, IVorTransportCredentials>},
        {CLSID_AccountCredentials, &CreateObjectOf<CAccountCredentials, IVorTransportCredentials>},
        {CLSID_TransportOptionsFactory,
         &CreateObjectOf<CTransportOptionsFactory, ITransportOptionsFactory>},
    };
    HRESULT hr = S_OK;
    for (const auto& [objectId, creator] : classes) {
        // A class the loader already has is left alone, so the registration can be run again.
        if (!loader->IsClassAvailable(objectId)) {
            const HRESULT registered = loader->RegisterFunction(objectId, creator);
            if (FAILED(registered)) {
                // The loop goes on after a failure so that the other classes still get their
                // chance; the last failure is the one returned.
                hr = registered;
            }
        }
    }
    loader->Release();
    return hr;
}

CVorTransport::CVorTransport() = default;

CVorTransport::~CVorTransport() {
    // Neither member is set if Initialize never succeeded. The pool is cleared first, while the
    // event that its requests were given still exists.
    if (m_pool) {
        m_pool->Clear();
    }
    if (m_cancelEvent) {
        CloseHandle(HANDLE(m_cancelEvent));
    }
}

HRESULT CVorTransport::Initialize(std::u16string_view serviceUrl) {
    std::u16string baseUrl(serviceUrl);
    HRESULT hr = S_OK;
    // The settings are read only when the caller passes no address.
    if (baseUrl.empty()) {
        CVxSettingsUtils settings;
        hr = settings.Init();
        if (SUCCEEDED(hr)) {
            hr = settings.OpenKey(kTransportSettingsKey, false);
        }
        if (SUCCEEDED(hr)) {
            hr = settings.GetString(u"ServiceURL", &baseUrl);
        }
    }
    // A setting that can be read but is empty counts as missing too.
    if (FAILED(hr) || baseUrl.empty()) {
        TraceError(Source(), "no address of the data-store service: 0x%08x", uint32_t(hr));
        return E_UNEXPECTED;
    }
    // Exchange insists on a leading slash in the relative address, so trailing ones are cut here:
    // "base/" and "/items" join to "base/items", not "base//items".
    while (!baseUrl.empty() && baseUrl.back() == u'/') {
        baseUrl.pop_back();
    }
    auto pool = std::make_unique<HTTPConnectionPool>();
    hr = pool->Initialize(u"Nimbol Transport/1.0", kTimeoutSeconds);
    if (FAILED(hr)) {
        return hr;
    }
    // Manual reset and initially unsignalled: once set, the event stays set for every request that
    // shares it, until it is reset.
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!cancel) {
        return E_OUTOFMEMORY;
    }
    // The members change only after each step has worked, so a failed first call leaves the object
    // uninitialized and Exchange keeps answering E_UNEXPECTED.
    m_baseUrl = std::move(baseUrl);
    m_pool = std::move(pool);
    m_cancelEvent = cancel;
    m_initialized = true;
    return S_OK;
}

HRESULT CVorTransport::SetOptions(const CTransportOptions& options) {
    std::lock_guard lock(m_lock);
    // This is a copy: later changes to the caller's options have no effect until they are set
    // again.
    m_options = options;
    return S_OK;
}

HRESULT CVorTransport::SetCredentials(const CTransportCredentials& credentials) {
    std::lock_guard lock(m_lock);
    m_credentials = credentials;
    return S_OK;
}

void CVorTransport::SetOrigin(std::u16string_view origin) {
    std::lock_guard lock(m_lock);
    m_origin.assign(origin);
}

HRESULT CVorTransport::FillPlaceholders(std::u16string_view relativeUrl,
                                        std::u16string* filled) const {
    CTransportOptions options;
    CTransportCredentials credentials{true};
    {
        // Both are copied under one lock so that they belong together; the overload then works
        // without holding it.
        std::lock_guard lock(m_lock);
        options = m_options;
        credentials = m_credentials;
    }
    return FillPlaceholders(relativeUrl, options, credentials, filled);
}

HRESULT CVorTransport::FillPlaceholders(std::u16string_view relativeUrl,
                                        const CTransportOptions& options,
                                        const CTransportCredentials& credentials,
                                        std::u16string* filled) const {
    // With account credentials, user id 42 and registration id 7, "/m/[MACHINEID]/u/[USERID]"
    // becomes "/m/7/u/42". Machine credentials fail at the second placeholder. After a failure
    // *filled may still contain placeholders and must not be used.
    filled->assign(relativeUrl);
    if (filled->find(u"[MACHINEID]") != std::u16string::npos) {
        // The machine's own options name it; otherwise its registration does.
        uint64_t machineId = 0;
        if (credentials.IsMachine() && options.HasUserId()) {
            machineId = options.UserId();
        } else {
            const HRESULT hr = GetMachineRegistrationId(&machineId);
            if (FAILED(hr)) {
                return hr;
            }
        }
        ReplaceAll(*filled, u"[MACHINEID]", FormatW(u"%I64u", machineId));
    }
    if (filled->find(u"[USERID]") != std::u16string::npos) {
        // Only an account's requests name a user.
        if (credentials.IsMachine() || !options.HasUserId()) {
            return NB_E_CHECK_ACCOUNT;
        }
        ReplaceAll(*filled, u"[USERID]", FormatW(u"%I64u", options.UserId()));
    }
    return S_OK;
}

HRESULT CVorTransport::Exchange(uint32_t verb, std::u16string_view version,
                                std::u16string_view relativeUrl,
                                const google::protobuf::MessageLite* request, int32_t* httpStatus,
                                std::string* rawReply, google::protobuf::MessageLite* reply,
                                std::u16string_view serviceId) {
    if (!httpStatus || relativeUrl.empty() || relativeUrl.front() != u'/') {
        return E_INVALIDARG;
    }
    *httpStatus = 0;
    const char16_t* method = VerbMethod(verb);
    if (!method || (verb == TransportPost && !request)) {
        return E_INVALIDARG;
    }
    if (!m_initialized) {
        return E_UNEXPECTED;
    }
    CTransportOptions options;
    CTransportCredentials credentials{true};
    std::u16string origin;
    {
        // One snapshot serves the address, the token and the origin, so a setter on another thread
        // affects a later request, not half of this one. The lock is released before the network
        // is used.
        std::lock_guard lock(m_lock);
        options = m_options;
        credentials = m_credentials;
        origin = m_origin;
    }
    std::u16string path;
    HRESULT hr = FillPlaceholders(relativeUrl, options, credentials, &path);
    if (FAILED(hr)) {
        return hr;
    }
    std::string body;
    // Serializing fails when a required field is unset. Only POST builds a body; a request passed
    // with another verb is ignored.
    if (verb == TransportPost && !request->SerializeToString(&body)) {
        return E_INVALIDARG;
    }
    HttpRequest http(method, (m_baseUrl + path).c_str(), m_pool.get(), HANDLE(m_cancelEvent));
    http.AddHeader(u"X-Api-Version", std::u16string(version));
    if (verb == TransportPost) {
        http.AddHeader(u"Content-Type", u"application/x-protobuf");
    }
    if (!options.Token().empty()) {
        // The token is kept as UTF-8 bytes but headers are UTF-16. Bytes that do not convert are
        // reported as an account problem, before anything is sent.
        std::optional<std::u16string> token = Utf8ToUtf16(options.Token());
        if (!token) {
            return NB_E_CHECK_ACCOUNT;
        }
        http.AddHeader(u"Authorization", u"Bearer " + *token);
    }
    if (!origin.empty()) {
        http.AddHeader(u"X-Nimbol-Origin", origin);
    }
    if (!serviceId.empty()) {
        http.AddHeader(u"X-Service-Id", std::u16string(serviceId));
    }
    std::string answer;
    const int32_t status = http.Send(body.data(), DWORD(body.size()), answer);
    // Send returns HTTP statuses and transport codes in one number; values from HTTP_NO_CONNECTION
    // up, and zero or less, are treated as no HTTP answer. *httpStatus then keeps the 0 set at the
    // start.
    if (status >= HTTP_NO_CONNECTION || status <= 0) {
        TraceError(Source(), "%s %s: transport code %d", method, path.c_str(), status);
        return TransportCodeToHResult(status);
    }
    *httpStatus = status;
    // Filled before the status is judged, so SendRaw's caller also gets the body of a 429, of
    // another error or of a reply that does not parse.
    if (rawReply) {
        *rawReply = answer;
    }
    if (status == 429) {
        return NB_E_RATE_LIMITED;
    }
    // S_OK says that the exchange took place, not that the service agreed: a 404 returns S_OK with
    // *httpStatus 404 and the reply untouched. Callers have to check both.
    if (status != 200 || !reply) {
        return S_OK;
    }
    // Partial: a reply with an unknown or missing field is the reader's to
    // judge, item by item.
    if (!vxwire::ParsePartialBounded(*reply, answer.data(), answer.size())) {
        TraceError(Source(), "%s %s: the reply does not parse", method, path.c_str());
        return NB_E_BAD_REPLY;
    }
    return S_OK;
}

HRESULT CVorTransport::SendRaw(uint32_t verb, std::u16string_view version,
                               std::u16string_view relativeUrl,
                               const google::protobuf::MessageLite* request, int32_t* httpStatus,
                               std::string* rawReply, google::protobuf::MessageLite* reply) {
    // Exchange takes a null rawReply to mean that the body is not wanted, so the check has to be
    // made here.
    if (!rawReply) {
        return E_INVALIDARG;
    }
    return Exchange(verb, version, relativeUrl, request, httpStatus, rawReply, reply, {});
}

HRESULT CVorTransport::Send(uint32_t verb, std::u16string_view version,
                            std::u16string_view relativeUrl,
                            const google::protobuf::MessageLite* request, int32_t* httpStatus,
                            google::protobuf::MessageLite* reply) {
    return Exchange(verb, version, relativeUrl, request, httpStatus, nullptr, reply, {});
}

HRESULT CVorTransport::SendToService(uint32_t verb, std::u16string_view version,
                                     std::u16string_view relativeUrl,
                                     const google::protobuf::MessageLite* request,
                                     int32_t* httpStatus, google::protobuf::MessageLite* reply,
                                     std::u16string_view serviceId) {
    // The id only adds the X-Service-Id header; with an empty one this call equals Send.
    return Exchange(verb, version, relativeUrl, request, httpStatus, nullptr, reply, serviceId);
}

}  // namespace Nimbol
