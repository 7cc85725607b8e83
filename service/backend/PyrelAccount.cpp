// The account and the machine: signing the machine in and binding it to the
// account's storage services, the personal orve, a new storage service, the
// signed-in user, and the back end's record of this machine (its endpoint).
#include "include/EventLogWriter.h"
#include "schema/client/AccountAnswers.h"
#include "schema/client/CollaborationAnswers.h"
#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelClient.h"

namespace kx = vxschema::kx;
namespace kavora = vxschema::kavora;
using namespace pyrel;

namespace {

// Builds the account and endpoint requests of CPyrelClient and turns their answers into the
// caller's structures. Each client method first checks its arguments and returns without sending
// anything if one is missing; it then describes the request in a Call and hands it to Run, which
// sends it and, on an HTTP success, runs onSuccess to read the answer. A request proves itself
// either with the sign-in token in the query or with the access token and endpoint id in headers.
// The callbacks capture locals by reference, which holds because Run calls them before it returns.
constexpr const WCHAR* kTypeEndpoint = u"application/vnd.vorlinde.com.kavora.endpoint+protobuf";

// The endpoint record of this machine as sign-in and bind send it.
std::string MachineEndpoint(StrIn endpointName, StrIn endpointGuid) {
    // Returns the serialized bytes rather than the message, since login and orves put them
    // straight into the request body; bind parses them back to add one more field.
    kavora::Endpoint endpoint;
    endpoint.set_endpoint_name(Utf8(endpointName));
    endpoint.set_guid(Utf8(endpointGuid));
    endpoint.set_device_type(kavora::DeviceType(0));
    endpoint.set_os_type(kavora::OSType(4));
    return endpoint.SerializeAsString();
}

// Overwrites all seven fields of info, so nothing of an earlier use of the structure survives.
void FillEndpoint(const kavora::Endpoint& endpoint, EndpointInfo& info) {
    info.guid = Wide(endpoint.guid());
    info.name = Wide(endpoint.endpoint_name());
    info.deleted = endpoint.deleted();
    // The field may be absent from an answer. Absent counts as online, which a plain read of an
    // unset field would not give.
    info.online = endpoint.has_online() ? endpoint.online() : true;
    info.createdAt = endpoint.created_at();
    info.updatedAt = endpoint.updated_at();
    info.id = endpoint.id();
}

// Each piece starts with an ampersand, so the URL must already hold a first query parameter. The
// ids 7 and 9 give &service_id=7&service_id=9; a null or empty list gives nothing.
std::u16string ServiceIdQuery(const ServiceIdList* serviceIds) {
    std::u16string query;
    if (serviceIds) {
        for (const std::u16string& id : *serviceIds) {
            query += u"&service_id=" + QueryValue(id);
        }
    }
    return query;
}

}  // namespace

int32_t CPyrelClient::bind(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                           StrIn endpointGuid, uint64_t serviceId, StrOut renewedToken,
                           int32_t* httpStatus, int32_t* minorCode) {
    // The out pointers are checked here because the log line after Run reads httpStatus and
    // minorCode without another test. 5041 marks refused arguments, 5040 a call that was made and
    // failed.
    if (baseUrl.empty() || signInToken.empty() || appId.empty() || endpointName.empty() ||
        endpointGuid.empty() || !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5041;
    }
    kavora::Endpoint endpoint;
    // Starting from MachineEndpoint keeps the name, guid, device type and OS type the same as
    // those login sends; only the service id is added on top.
    endpoint.ParseFromString(MachineEndpoint(endpointName, endpointGuid));
    endpoint.set_service_id(serviceId);
    Call call;
    call.method = u"POST";
    // The token goes through QueryValue because a character such as & or + in it would otherwise
    // change the query.
    call.url = baseUrl + u"/endpoint/bind?st=" + QueryValue(signInToken);
    call.name = u"bind";
    call.failureCode = 5040;
    call.exceptionCode = 5040;
    call.statistic = 0;
    call.appId = &appId;
    call.body = endpoint.SerializeAsString();
    // There is no onSuccess here, so an HTTP success alone makes the result 0 and the answer's
    // body is not looked at.
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(
        u"Bind API returned with ret code: %d, http response: %d and minor code: %d", result,
        *httpStatus, *minorCode);
    return result;
}

int32_t CPyrelClient::CreateKavoraService(StrIn baseUrl, StrIn signInToken, StrIn endpointName,
                                          StrIn endpointGuid, kavora::KavoraService* answer,
                                          StrOut renewedToken, int32_t* httpStatus,
                                          int32_t* minorCode) {
    // 5560 means that nothing was sent; 5561 stands for both a failed exchange and an exception.
    if (baseUrl.empty() || signInToken.empty() || endpointName.empty() || endpointGuid.empty() ||
        !answer || !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5560;
    }
    // Carries just the name and the guid; unlike MachineEndpoint it sets no device or OS type.
    kavora::Endpoint endpoint;
    endpoint.set_endpoint_name(Utf8(endpointName));
    endpoint.set_guid(Utf8(endpointGuid));
    Call call;
    call.method = u"POST";
    call.url = baseUrl + u"/services?ST=" + QueryValue(signInToken) + u"&Type=FREEMIUM";
    call.name = u"CreateKavoraService";
    call.failureCode = 5561;
    call.exceptionCode = 5561;
    call.statistic = 41;
    call.body = endpoint.SerializeAsString();
    // Runs only after an HTTP success, so on a failed exchange the caller's answer object is left
    // as it was.
    call.onSuccess = [&](HttpRequest&, const std::string& body) {
        vxschema::ReadKavoraServiceAnswer(body, *answer);
        return 0;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(
        u"Kavora Service Created with retcode: %d, http response: %d, minor code: %d", result,
        *httpStatus, *minorCode);
    return result;
}

// Works with either of two identities. A sign-in token wins when both are given; otherwise the
// access token is used and needs the endpoint id beside it.
int32_t CPyrelClient::GetUserSelf(StrIn baseUrl, StrIn signInToken, StrIn accessToken,
                                  StrIn endpointId, const ServiceIdList* serviceIds, kx::User* user,
                                  StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || !user || !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5563;
    }
    // With no token at all the method reports 401 itself, without a request, just as TokenMissing
    // does for the calls that know only an access token.
    if (signInToken.empty() && accessToken.empty()) {
        *httpStatus = 401;
        return 5563;
    }
    const bool signIn = !signInToken.empty();
    // The endpoint id matters only for the access token, whose headers name the machine. This
    // refusal leaves httpStatus untouched, unlike the one above.
    if (!signIn && endpointId.empty()) {
        return 5563;
    }
    Call call;
    call.url = baseUrl + u"/users/self";
    if (signIn) {
        // ServiceIdQuery can follow directly because ?ST= has already opened the query. The
        // service ids are sent only in this branch; with an access token the list is ignored.
        call.url += u"?ST=" + QueryValue(signInToken) + ServiceIdQuery(serviceIds);
    } else {
        // The Call keeps pointers, not copies, so the strings must stay alive until Run has
        // returned; as parameters of this method they do.
        call.accessToken = &accessToken;
        call.endpointId = &endpointId;
    }
    call.name = u"GetUserSelf";
    call.failureCode = 5200;
    // Differs from failureCode, so a caller can tell an exception, 5040, from a failed exchange or
    // an unreadable answer, both 5200.
    call.exceptionCode = 5040;
    call.statistic = 46;
    call.accept = u"application/vnd.vorlinde.kx.user+protobuf";
    // Only the access-token form takes a renewed token from the response header. After a sign-in
    // call renewedToken stays as the caller passed it.
    call.readToken = !signIn;
    call.onSuccess = [&](HttpRequest&, const std::string& body) {
        // An HTTP success with a body that does not parse still ends as a failure, because Run
        // takes over the value returned here as the result of the whole call.
        if (!ParseAnswer(*user, body)) {
            return call.failureCode;
        }
        return 0;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(
        u"GetUserSelf API returned with retcode: %d, http response: %d and minor code: %d", result,
        *httpStatus, *minorCode);
    return result;
}

int32_t CPyrelClient::UpdatePyrelService(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                         uint64_t maxSpace, ServiceRecord* service,
                                         StrOut renewedToken, int32_t* httpStatus,
                                         int32_t* minorCode) {
    if (baseUrl.empty() || !service || !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5192;
    }
    // Must come after the check of the out pointers, because TokenMissing writes 401 through
    // httpStatus.
    if (TokenMissing(accessToken, httpStatus)) {
        return 5192;
    }
    kavora::Service body;
    // The size limit is the one value the caller controls here; both times are sent as zero.
    body.set_max_space(maxSpace);
    body.set_created_at(0);
    body.set_updated_at(0);
    Call call;
    call.method = u"PUT";
    call.url = baseUrl + u"/services/";
    call.name = u"UpdatePyrelService";
    call.failureCode = 5190;
    call.exceptionCode = 5191;
    call.statistic = 2;
    // The service is the vault's: its token and this machine identify it.
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.body = body.SerializeAsString();
    // Parses into a local message first, so the caller's record changes only once the whole answer
    // has been read. Id and size limit are then taken from the answer, not from what was sent.
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::Service parsed;
        if (!ParseAnswer(parsed, answer)) {
            return call.failureCode;
        }
        service->id = parsed.id();
        service->maxSpace = parsed.max_space();
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

int32_t CPyrelClient::GetEndpoints(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                   std::vector<EndpointInfo>* endpoints, StrOut renewedToken,
                                   int32_t* httpStatus, int32_t* minorCode) {
    // An empty endpoint id is refused here because it goes into the request's headers; Run would
    // otherwise send that header empty.
    if (baseUrl.empty() || endpointId.empty() || !endpoints ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5031;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5031;
    }
    Call call;
    call.url = baseUrl + u"/endpoint/";
    call.name = u"GetEndpoints";
    call.failureCode = 5030;
    call.exceptionCode = 5030;
    call.statistic = 3;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    // The list is parsed in full before the first entry is added, so an unreadable answer leaves
    // the caller's vector unchanged.
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::EndpointList list;
        if (!ParseAnswer(list, answer)) {
            return call.failureCode;
        }
        for (const kavora::Endpoint& endpoint : list.endpoints()) {
            EndpointInfo info;
            FillEndpoint(endpoint, info);
            // Entries are appended and the vector is not cleared first: a caller that passes a
            // vector already holding two entries and receives three ends up with five.
            endpoints->push_back(std::move(info));
        }
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Asks for one endpoint by its guid. An endpoint that the back end answers with an error status
// yields 5040, with the status in httpStatus for the caller to tell the cases apart.
int32_t CPyrelClient::GetEndpointByGuid(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                        EndpointInfo* endpoint, StrOut renewedToken,
                                        int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || guid.empty() || !endpoint ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5041;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5041;
    }
    Call call;
    call.url = baseUrl + u"/endpoint/" + QueryValue(guid);
    call.name = u"GetEndpointByGuid";
    call.failureCode = 5040;
    call.exceptionCode = 5040;
    call.statistic = 4;
    call.accessToken = &accessToken;
    // The guid asked for doubles as the endpoint id in the headers, so the request speaks in the
    // name of the very endpoint it looks up.
    call.endpointId = &guid;
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::Endpoint parsed;
        if (!ParseAnswer(parsed, answer)) {
            return call.failureCode;
        }
        // Reached only with a parsed answer; on every failure the caller's structure keeps its
        // former content.
        FillEndpoint(parsed, *endpoint);
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

int32_t CPyrelClient::CreateNewEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                        StrIn endpointName, EndpointInfo* endpoint,
                                        StrOut renewedToken, int32_t* httpStatus,
                                        int32_t* minorCode) {
    // Guid and name are both required because together they are all that the new record is made
    // of.
    if (baseUrl.empty() || guid.empty() || endpointName.empty() || !endpoint ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5221;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5221;
    }
    kavora::Endpoint body;
    body.set_endpoint_name(Utf8(endpointName));
    body.set_guid(Utf8(guid));
    Call call;
    call.method = u"POST";
    call.url = baseUrl + u"/endpoint";
    call.name = u"CreateNewEndpoint";
    call.failureCode = 5220;
    call.exceptionCode = 5220;
    call.statistic = 5;
    call.accessToken = &accessToken;
    // The endpoint has no record yet, so the guid it is about to get identifies it in the headers
    // as well.
    call.endpointId = &guid;
    call.body = body.SerializeAsString();
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::Endpoint parsed;
        if (!ParseAnswer(parsed, answer)) {
            return call.failureCode;
        }
        // Takes only the guid, the name and the creation time from the answer. The other fields of
        // the caller's structure, such as id, online and deleted, keep their values, unlike after
        // FillEndpoint.
        endpoint->guid = Wide(parsed.guid());
        endpoint->name = Wide(parsed.endpoint_name());
        endpoint->createdAt = parsed.created_at();
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Sends the state in toSend and reads the back end's version of it into toFill. Both may point to
// the same structure, since the body is complete before the answer is written.
int32_t CPyrelClient::UpdateEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                     const EndpointInfo* toSend, EndpointInfo* toFill,
                                     StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || guid.empty() || !toSend || !toFill ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5231;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5231;
    }
    kavora::Endpoint body;
    // The guid in the body comes from toSend, the one in the URL and the headers from the guid
    // argument; nothing here checks that they agree. The id of toSend is not sent.
    body.set_guid(Utf8(toSend->guid));
    body.set_endpoint_name(Utf8(toSend->name));
    body.set_deleted(toSend->deleted);
    body.set_online(toSend->online);
    body.set_created_at(toSend->createdAt);
    body.set_updated_at(toSend->updatedAt);
    Call call;
    call.method = u"PUT";
    call.url = baseUrl + u"/endpoint/" + QueryValue(guid);
    call.name = u"UpdateEndpoint";
    call.failureCode = 5230;
    call.exceptionCode = 5230;
    call.statistic = 6;
    call.accessToken = &accessToken;
    call.endpointId = &guid;
    call.body = body.SerializeAsString();
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::Endpoint parsed;
        if (!ParseAnswer(parsed, answer)) {
            return call.failureCode;
        }
        // Replaces every field of toFill with the answer's, including those that were sent, so the
        // caller holds what the back end reported.
        FillEndpoint(parsed, *toFill);
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Needs no result structure: an HTTP success is the whole answer, so no onSuccess is set and Run
// returns 0 for it.
int32_t CPyrelClient::DeleteEndpoint(StrIn baseUrl, StrIn accessToken, StrIn guid,
                                     StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || guid.empty() || !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5241;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5241;
    }
    Call call;
    call.method = u"DELETE";
    call.url = baseUrl + u"/endpoint/" + QueryValue(guid);
    call.name = u"DeleteEndpoint";
    call.failureCode = 5240;
    call.exceptionCode = 5240;
    call.statistic = 7;
    // The request has no body and expects none to read, so Run leaves out the Content-Type and
    // Accept headers.
    call.types = false;
    call.accessToken = &accessToken;
    call.endpointId = &guid;
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Signs in and binds the machine in one request, so the answer carries two outcomes: that of the
// HTTP exchange and that of the binding inside it. Both must be good for a renewed token to come
// back.
int32_t CPyrelClient::login(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                            StrIn endpointGuid, const ServiceIdList* serviceIds, kx::User* user,
                            StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || signInToken.empty() || appId.empty() || endpointName.empty() ||
        endpointGuid.empty() || !user || !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5003;
    }
    // Cleared by the callback when the answer holds no binding; it is read again only for the
    // statistic after Run.
    bool bound = true;
    Call call;
    call.method = u"POST";
    call.url = baseUrl + u"/login?ST=" + QueryValue(signInToken) + ServiceIdQuery(serviceIds);
    call.name = u"login";
    call.failureCode = 5001;
    call.exceptionCode = 5001;
    call.contentType = kTypeEndpoint;
    call.accept = u"application/vnd.vorlinde.kx.loginresponse+protobuf";
    call.appId = &appId;
    // The token of this call lies in the answer's body. Run must not store the header's value,
    // which would otherwise remain in renewedToken when nothing was bound.
    call.readToken = false;
    call.body = MachineEndpoint(endpointName, endpointGuid);
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        const vxschema::AnswerReading reading = vxschema::ReadLoginAnswer(answer, *user);
        if (reading.result == vxschema::AnswerResult::Unreadable) {
            TraceError(kTrace, u"The login answer does not parse");
            return 5001;
        }
        // The method still returns 0 in this case and renewedToken is left untouched, so a caller
        // cannot take 0 alone as proof of a new token.
        if (!reading.bindingStatus) {
            // Signed in, but nothing bound: no token to hand over.
            bound = false;
            return 0;
        }
        *httpStatus = *reading.bindingStatus;
        // From here httpStatus holds the binding's status instead of the exchange's: a 200 answer
        // with a binding status of 409 is reported as 409. A binding that succeeded but brings no
        // token is also treated as failed.
        if (reading.Succeeded() && reading.token) {
            *renewedToken = *reading.token;
            return 0;
        }
        *minorCode = reading.minorCode;
        TraceError(kTrace, u"The login's binding failed: %d, minor code %d", *httpStatus,
                   *minorCode);
        return 5001;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(
        u"Login API returned with ret code: %d, http response: %d and minor code: %d", result,
        *httpStatus, *minorCode);
    // Reported here and not through call.statistic, because Run would see only the result 0 for a
    // sign-in without a binding, which counts as a failure in the statistic.
    ReportCall(47, result != 0 || !bound ? 1 : 0, *httpStatus, *minorCode, 0);
    return result;
}

// Asks for the personal orve with the same machine record and headers as login, and likewise takes
// the token from the body of the answer.
int32_t CPyrelClient::orves(StrIn baseUrl, StrIn signInToken, StrIn appId, StrIn endpointName,
                            StrIn endpointGuid, kx::Orve* orve, StrOut renewedToken,
                            int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || signInToken.empty() || appId.empty() || endpointName.empty() ||
        endpointGuid.empty() || !orve || !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5572;
    }
    Call call;
    call.method = u"POST";
    call.url = baseUrl + u"/orves?type=personal&ST=" + QueryValue(signInToken);
    call.name = u"orves";
    call.failureCode = 5570;
    call.exceptionCode = 5570;
    // Run reports this statistic after the callback, so it carries the binding's status and minor
    // code rather than those of the HTTP exchange.
    call.statistic = 48;
    call.contentType = kTypeEndpoint;
    call.accept = u"application/vnd.vorlinde.kx.orveresponse+protobuf";
    call.appId = &appId;
    call.readToken = false;
    call.body = MachineEndpoint(endpointName, endpointGuid);
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        const vxschema::AnswerReading reading = vxschema::ReadOrveAnswer(answer, *orve);
        if (reading.result == vxschema::AnswerResult::Unreadable) {
            TraceError(kTrace, u"The orve answer does not parse");
            return 5570;
        }
        *httpStatus = reading.bindingStatus.value_or(0);
        // Unlike in login, a missing binding status is not a case of its own: httpStatus has just
        // become 0 for it, and without a token the call fails.
        if (reading.Succeeded() && reading.token) {
            *renewedToken = *reading.token;
            return 0;
        }
        *minorCode = reading.minorCode;
        // A failed binding gives 5001, the same code as in login, while 5570 covers a failed
        // exchange, an unreadable answer and an exception.
        return 5001;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    LogEventInformation(
        u"Orves API returned with ret code: %d, http response: %d and minor code: %d", result,
        *httpStatus, *minorCode);
    return result;
}
