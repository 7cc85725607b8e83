/*
 * Sends one HTTP request to the service and sorts the outcome. SendRaw checks its arguments,
 * completes the URL, serializes the body, sends, and only then interprets the code. A connection
 * failure becomes an NB_E_HTTP result with the status left at 0; an answered request gives its
 * status and raw bytes, and a 200 also the parsed message.
 */
#include "nodestore/sync/NodeBankTransport.h"

#include <google/protobuf/message_lite.h>

#include "nodestore/sync/SyncEntry.h"
#include "schema/common/WireParse.h"
#include "service/backend/HttpRequest.h"

namespace Nimbol {

namespace {

void ReplacePlaceholder(std::u16string& url, std::u16string_view name, std::u16string_view by) {
    for (size_t at = url.find(name); at != std::u16string::npos; at = url.find(name, at)) {
        url.replace(at, name.size(), by);
        // The search goes on behind the inserted text, so a replacement that contains the
        // placeholder cannot loop forever. With "[USERID]" at 20 and a three-character id, it
        // resumes at 23.
        at += by.size();
    }
}

HRESULT FromTransportCode(int32_t code) {
    if (code == HTTP_NO_CONNECTION) {
        return NB_E_HTTP_CANNOT_CONNECT;
    }
    return NB_E_HTTP_CONNECTION_RESET;
}

// Null for a verb outside the three, such as 1; SendRaw then refuses the call before anything is
// sent.
const char16_t* MethodOf(uint32_t verb) {
    switch (verb) {
        case VerbGet:
            return u"GET";
        case VerbPost:
            return u"POST";
        case VerbDelete:
            return u"DELETE";
        default:
            return nullptr;
    }
}

}  // namespace

bool ParseReply(const std::string& bytes, google::protobuf::MessageLite* reply) {
    return vxwire::ParsePartialBounded(*reply, bytes.data(), bytes.size());
}

CNodeBankTransport::CNodeBankTransport(std::u16string serviceUrl, std::u16string idText,
                                       std::u16string token, std::u16string origin,
                                       HTTPConnectionPool* pool)
    : m_sServiceUrl(std::move(serviceUrl)),
      m_sIdText(std::move(idText)),
      m_sToken(std::move(token)),
      m_sOrigin(std::move(origin)),
      m_pPool(pool) {}

HRESULT CNodeBankTransport::SendRaw(uint32_t verb, std::u16string_view url,
                                    const google::protobuf::MessageLite* request, uint32_t* status,
                                    std::string* raw, google::protobuf::MessageLite* reply) {
    if (!status || !m_pPool) {
        return E_POINTER;
    }
    *status = 0;
    const char16_t* method = MethodOf(verb);
    if (!method) {
        return E_INVALIDARG;
    }
    std::u16string target = m_sServiceUrl + std::u16string(url);
    ReplacePlaceholder(target, u"[MACHINEID]", m_sIdText);
    ReplacePlaceholder(target, u"[USERID]", m_sIdText);
    std::string body;
    // Only a POST carries a body; a request passed with another verb is ignored. Partial
    // serialization does not insist on required fields.
    if (verb == VerbPost && request && !request->SerializePartialToString(&body)) {
        return E_INVALIDARG;
    }
    HttpRequest http(method, target.c_str(), m_pPool, nullptr);
    http.AddHeader(u"Content-Type", u"application/x-protobuf");
    if (!m_sToken.empty()) {
        http.AddHeader(u"Authorization", u"Bearer " + m_sToken);
    }
    if (!m_sOrigin.empty()) {
        http.AddHeader(u"X-Nimbol-Origin", m_sOrigin);
    }
    std::string answer;
    const int32_t code = http.Send(body.data(), DWORD(body.size()), answer);
    // Codes 1 to 999 count as HTTP statuses, the rest as failures of the connection. A 404 is
    // stored in status and ends in S_OK; a 1000 or a -1 becomes a failure result.
    if (code >= 1000 || code <= 0) {
        return FromTransportCode(code);
    }
    *status = uint32_t(code);
    // Filled before the checks below, so the caller has the bytes even when the result is a rate
    // limit or a reply that does not parse.
    if (raw) {
        *raw = answer;
    }
    if (code == 429) {
        return NB_E_RATE_LIMITED;
    }
    if (code == 200 && reply && !ParseReply(answer, reply)) {
        return NB_E_BAD_REPLY;
    }
    return S_OK;
}

}  // namespace Nimbol
