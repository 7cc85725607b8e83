/*
 * Carries out the back-end calls and manages the client object that offers them. Run is the common
 * path: it builds the request from a Call, adds the headers the Call asks for, sends it, and
 * passes the answer to the Call's callback or reads the error from it. The remaining helpers
 * convert text, map file errors to result codes and turn local paths into server paths. One slot
 * per process owns a reference to the client, which GetClient creates on first use.
 */
#include "service/backend/PyrelClient.h"

#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <mutex>

#include "include/EventLogWriter.h"
#include "platform/handles/Handles.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/StatReporterHelper.h"
#include "include/URLBuilder.h"
#include "schema/client/AccountAnswers.h"
#include "schema/client/Schemas.h"
#include "schema/common/WireParse.h"
#include "service/backend/BackendUtils.h"
#include "vxlib/Source/vxVorPtr.h"

namespace kavora = vxschema::kavora;

namespace pyrel {

const TraceSource kTrace = RegisterTraceSource("PyrelClient");

// A manual-reset event created unsignalled, once, and shared by every request Run makes. It must
// not be set or closed, since each of those requests holds the same handle.
HANDLE NeverSignalled() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

std::u16string QueryValue(const std::u16string& value) {
    // Leaves room for the longest escape: one UTF-16 unit makes at most three UTF-8 bytes, each
    // written as three characters, so € becomes the nine of %E2%82%AC. The extra one is for the
    // terminator.
    std::u16string escaped(value.size() * 9 + 1, u'\0');
    DWORD chars = DWORD(escaped.size());
    if (FAILED(UrlEscapeSegment(value.c_str(), escaped.data(), &chars))) {
        // Not UTF-16: nothing of it may reach the query.
        TraceError(kTrace, u"a query value is not text; sent empty");
        return {};
    }
    // The call has put the length really used into chars; cutting there removes the unused zero
    // characters, which would otherwise end up inside the URL.
    escaped.resize(chars);
    return escaped;
}

std::u16string Decimal(uint64_t value) {
    return ToWString(value);
}

std::u16string Decimal(int64_t value) {
    return ToWString(value);
}

void SetTypes(HttpRequest& request, const WCHAR* contentType, const WCHAR* accept) {
    request.AddHeader(u"Content-Type", contentType);
    request.AddHeader(u"Accept", accept);
}

void SetVaultHeaders(HttpRequest& request, const std::u16string& accessToken,
                     const std::u16string& endpointId) {
    request.AddHeader(u"Authorization", accessToken);
    request.AddHeader(u"x-kavora-endpointid", endpointId);
}

int32_t Exchange(HttpRequest& request, const std::string& body, std::string& answer,
                 int32_t* httpStatus) {
    const int32_t status = request.Send(body.data(), DWORD(body.size()), answer);
    *httpStatus = status;
    return status;
}

void StoreRenewedToken(HttpRequest& request, std::u16string* renewedToken) {
    *renewedToken = request.GetHeader(u"x-kavora-token");
}

// The minor code comes from the body of the error answer. The headers are fetched only for the
// trace.
void ReadFailure(HttpRequest& request, const WCHAR* operation, const std::string& answer,
                 int32_t httpStatus, int32_t* minorCode) {
    *minorCode = vxschema::ReadMinorCode(answer);
    const std::u16string headers = request.GetHeaderBlock();
    TraceFailedExchange(operation, answer.c_str(), headers.c_str(), httpStatus, *minorCode);
}

void ReportCall(int32_t statistic, int32_t result, int32_t httpStatus, int32_t minorCode,
                uint32_t attempt) {
    // The result is reduced to 0 or 1, so the statistic tells failure from success; the cause has
    // to be read from the status and minor code.
    CStatReporterHelper::ReportServerCallStat(statistic, result != 0 ? 1 : 0, httpStatus,
                                              uint32_t(minorCode), attempt);
}

bool OutsPresent(std::u16string* renewedToken, int32_t* httpStatus, int32_t* minorCode) {
    return renewedToken && httpStatus && minorCode;
}

// Puts 401 into httpStatus without sending anything, so callers handle a missing token like one
// the back end refused.
bool TokenMissing(const std::u16string& accessToken, int32_t* httpStatus) {
    if (!accessToken.empty()) {
        return false;
    }
    *httpStatus = 401;
    return true;
}

int32_t StatFailure(int32_t statResult) {
    if (statResult == STAT_FILE_NOT_FOUND) {
        TraceErrorLine(u"Couldn't open non-existent file to stat it");
        return kResultFileNotFound;
    }
    TraceErrorLine(u"Couldn't open the file to stat it");
    return kResultStatFailed;
}

// A missing file gives the same code as in StatFailure. The other failures share one code and
// differ only in their trace line.
int32_t HashFailure(int32_t hashResult) {
    if (hashResult == FILE_HASH_NOT_FOUND) {
        TraceErrorLine(u"Couldn't open non-existent file to get the SHA256 hash");
        return kResultFileNotFound;
    }
    TraceErrorLine(hashResult == FILE_HASH_READ_FAILED
                       ? u"Couldn't open the file to get the SHA256 hash"
                       : u"Couldn't generate SHA256 hash");
    return kResultHashFailed;
}

std::string Utf8(const std::u16string& text) {
    return WideToUtf8(text);
}

std::u16string Wide(const std::string& text) {
    return Utf8ToWide(text);
}

bool ParseAnswer(google::protobuf::MessageLite& message, const std::string& bytes) {
    if (vxwire::ParsePartialBounded(message, bytes.data(), bytes.size())) {
        return true;
    }
    TraceError(kTrace, u"an answer of %u bytes does not parse", uint32_t(bytes.size()));
    return false;
}

void MakeParentPresent(kavora::ServiceItem& item) {
    // Setting the field to its own value marks it as present, so an unset parent is written out
    // with its default instead of being left out.
    item.set_parent_serviceitem_id(item.parent_serviceitem_id());
}

// Returns 0, the callback's code, failureCode or exceptionCode. The out pointers are used
// unchecked, so callers test them with OutsPresent first.
int32_t Run(HTTPConnectionPool& pool, Call& call, std::u16string* renewedToken, int32_t* httpStatus,
            int32_t* minorCode) {
    try {
        HttpRequest request(call.method, call.url.c_str(), &pool, NeverSignalled());
        if (call.types) {
            SetTypes(request, call.contentType, call.accept);
        }
        if (call.accessToken) {
            SetVaultHeaders(request, *call.accessToken, call.endpointId ? *call.endpointId : u"");
        }
        if (call.appId) {
            request.AddHeader(u"x-kavora-appid", *call.appId);
        }
        std::string answer;
        // Stays the result unless the exchange succeeds, so an error status needs no assignment of
        // its own.
        int32_t result = call.failureCode;
        if (IsHttpSuccess(Exchange(request, call.body, answer, httpStatus))) {
            result = 0;
            if (call.readToken) {
                // Stored before the callback runs, so the renewed token reaches the caller even
                // when the answer then fails to parse.
                StoreRenewedToken(request, renewedToken);
            }
            if (call.onSuccess) {
                result = call.onSuccess(request, answer);
            }
        } else {
            ReadFailure(request, call.name, answer, *httpStatus, minorCode);
        }
        if (call.statistic >= 0) {
            // Comes after the callback, so an unreadable answer counts as a failure and a status
            // the callback replaced is the one reported. A negative statistic means no report.
            ReportCall(call.statistic, result, *httpStatus, *minorCode, call.attempt);
        }
        return result;
    } catch (...) {
        // No exception leaves this function. The out values keep whatever was written before the
        // throw, and a throw ahead of the report means the call is not counted.
        return call.exceptionCode;
    }
}

}  // namespace pyrel

CPyrelClient::CPyrelClient() {
    // The schemas' registration includes the protobuf library's version
    // check. The crypto library needs no thread callbacks: every digest runs
    // in a context of its own.
    vxschema::RegisterClientSchemas();
}

CPyrelClient::~CPyrelClient() {
    m_pool.Clear();
}

HRESULT CPyrelClient::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IPyrelClient;
    // For an unknown interface a null pointer is handed on, leaving the refusal to AnswerQuery.
    return AnswerQuery(out, known ? static_cast<IPyrelClient*>(this) : nullptr);
}

HRESULT CPyrelClient::Initialize(const WCHAR* userAgent, int32_t timeoutSeconds) {
    return m_pool.Initialize(userAgent, timeoutSeconds);
}

HRESULT CPyrelClient::Shutdown() {
    m_pool.Clear();
    return S_OK;
}

std::u16string CPyrelClient::GetItemName(StrIn path) {
    std::u16string_view text = path;
    if (!text.empty() && text.back() == u'\\') {
        text.remove_suffix(1);
    }
    const size_t cut = text.rfind(u'\\');
    return std::u16string(cut == std::u16string_view::npos ? text : text.substr(cut + 1));
}

// Keeps the closing backslash: C:\Sync\a gives C:\Sync\. A path that already ends in one is
// returned as it is, and a bare name gives an empty string.
std::u16string CPyrelClient::GetParentPath(StrIn path) {
    if (!path.empty() && path.back() == u'\\') {
        return path;
    }
    const size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

namespace {

// The path with its sync-folder root replaced by one backslash; the root's
// own separator is part of it, so C:\Sync\a with root C:\Sync gives \a.
std::u16string ReplaceRoot(const std::u16string& path, const std::u16string& root) {
    std::u16string copy = path;
    if (!root.empty() && copy.find(root) != std::u16string::npos) {
        size_t length = std::min(root.size(), copy.size());
        // Skips the separator after the root, or the result would begin with two backslashes. A
        // root that ends in a backslash already covers it.
        if (length < copy.size() && copy[length] == u'\\' && root.back() != u'\\') {
            ++length;
        }
        copy.replace(0, length, u"\\");
    }
    return copy;
}

}  // namespace

// With root C:\Sync, C:\Sync\a\b first becomes \a\b and then \a\. The backslashes stay; only
// GetServerPath turns them into slashes.
std::u16string CPyrelClient::GetServerParentPath(StrIn path, StrIn root) {
    const std::u16string copy = ReplaceRoot(path, root);
    const size_t cut = copy.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string() : copy.substr(0, cut + 1);
}

// With root C:\Sync, C:\Sync\a\b gives /a/b, or /a/b/ with trailingSlash. An empty path stays
// empty and gets no slash.
std::u16string CPyrelClient::GetServerPath(StrIn path, StrIn root, bool trailingSlash) {
    std::u16string copy = ReplaceRoot(path, root);
    for (char16_t& c : copy) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    if (trailingSlash && !copy.empty() && copy.back() != u'/') {
        copy.push_back(u'/');
    }
    return copy;
}

namespace {

// The one client of the process, released at exit.
struct PyrelClientSlot {
    // Owns one reference, separate from those handed to callers.
    IPyrelClient* client = nullptr;
    ~PyrelClientSlot() {
        if (client) {
            client->Release();
        }
    }
};

PyrelClientSlot& GetPyrelClientHolder() {
    static PyrelClientSlot slot;
    return slot;
}

}  // namespace

// Whatever out already holds is released, so it must be null or a reference the caller owns. A
// replacement becomes the client for all later calls.
HRESULT PyrelClientHolder::GetClient(IPyrelClient** out, IPyrelClient* replacement) {
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    PyrelClientSlot& slot = GetPyrelClientHolder();
    if (replacement) {
        // Taken before the old client is released, so passing the client already in the slot does
        // not destroy it in between.
        replacement->AddRef();
        if (slot.client) {
            slot.client->Release();
        }
        slot.client = replacement;
    }
    if (!slot.client) {
        IVorObjectManager* manager = GetObjectManager();
        if (!manager) {
            return E_UNEXPECTED;
        }
        void* created = nullptr;
        const HRESULT hr = manager->CreateObject(CLSID_PyrelClient, IID_IPyrelClient, &created);
        if (FAILED(hr) || !created) {
            TraceError(pyrel::kTrace, u"the back-end client was not created: 0x%08X", uint32_t(hr));
            // A creation that reports success but delivers no object is turned into E_UNEXPECTED,
            // so the caller never gets S_OK with a null client.
            return FactoryResultToHResult(FAILED(hr) ? hr : E_UNEXPECTED);
        }
        slot.client = static_cast<IPyrelClient*>(created);
    }
    // The reference from creation stays with the slot; this second one belongs to the caller, who
    // must release it.
    slot.client->AddRef();
    *out = slot.client;
    return S_OK;
}

namespace pyrel::testing {
void ForgetClient() {
    PyrelClientSlot& slot = GetPyrelClientHolder();
    if (slot.client) {
        slot.client->Release();
        // Cleared so that the next GetClient creates a new client and the slot's destructor does
        // not release this one a second time.
        slot.client = nullptr;
    }
}
}  // namespace pyrel::testing

HRESULT CreatePyrelClientFactory(IVorFactory** out) {
    return CreateFactoryOf<CPyrelClient>(out);
}
