// Public links to items (external shares), invites, leaving a share, the
// account's notifications and the OpenID association handle.
#include <google/protobuf/message_lite.h>

#include "include/EventLogWriter.h"
#include "include/StatReporterHelper.h"
#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelClient.h"

namespace kavora = vxschema::kavora;
using namespace pyrel;

namespace {

// Copies what a share answer carries, for one share, a list or a new link alike. serviceItemId is
// not among these fields: the two read calls leave it as it was in the entry, and
// CreateExternalShare sets it itself.
void FillShare(const kavora::ExternalShare& share, ExternalShareEntry& entry) {
    entry.downloads = share.downloads();
    entry.maxDownloads = share.max_downloads();
    entry.linkId = Wide(share.link_id());
    entry.id = share.id();
    entry.expiresAt = share.expires_at();
}

// The statistic of the OpenID handle request.
void ReportOpenIdHandleStat(bool failed, int32_t httpStatus) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, 11);
    // The chain stops at the first failure, so the record is submitted only when both numbers went
    // in. The status is sign-extended: 200 stays 200, while -1 would become 18446744073709551615.
    if (!record.AddNumber("a", failed ? 1 : 0) ||
        !record.AddNumber("b", uint64_t(int64_t(httpStatus))) || !record.Submit()) {
        TraceError(kTrace, u"OpenID handle statistic not reported");
    }
}

}  // namespace

// Fetches one share by its id. Unusable arguments or a missing token give 5171; 5290 and 5292 are
// handed to Run for failures and exceptions. The entry is written only after a successful parse,
// so an unreadable answer leaves it unchanged.
int32_t CPyrelClient::GetExternalShareInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                           uint64_t shareId, ExternalShareEntry* entry,
                                           StrOut renewedToken, int32_t* httpStatus,
                                           int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || shareId == 0 || !entry ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5171;
    }
    // TokenMissing takes httpStatus, so it has to follow the OutsPresent check of the output
    // pointers.
    if (TokenMissing(accessToken, httpStatus)) {
        return 5171;
    }
    Call call;
    call.url = baseUrl + u"/externalshares/" + Decimal(shareId);
    call.name = u"GetExternalShareInfo";
    call.failureCode = 5290;
    call.exceptionCode = 5292;
    call.statistic = 12;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    // The callback captures call and the parameters by reference, so it must not outlive this
    // function. Returning call.failureCode turns an unparseable answer into 5290 although the
    // exchange itself succeeded.
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::ExternalShare share;
        if (!ParseAnswer(share, answer)) {
            return call.failureCode;
        }
        FillShare(share, *entry);
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Appends one entry per listed share; the vector is not cleared first, so a caller that reuses it
// keeps its old entries too. The whole list is parsed before the first push_back, so an
// unparseable answer adds nothing.
int32_t CPyrelClient::GetExternalShares(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                        std::vector<ExternalShareEntry>* shares,
                                        StrOut renewedToken, int32_t* httpStatus,
                                        int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || accessToken.empty() || !shares ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5091;
    }
    Call call;
    call.url = baseUrl + u"/externalshares/";
    call.name = u"GetExternalShares";
    call.failureCode = 5310;
    call.exceptionCode = 5312;
    call.statistic = 13;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::ExternalShareList list;
        if (!ParseAnswer(list, answer)) {
            return call.failureCode;
        }
        for (const kavora::ExternalShare& share : list.external_shares()) {
            ExternalShareEntry entry;
            FillShare(share, entry);
            shares->push_back(std::move(entry));
        }
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Creates a link for toSend->serviceItemId and fills *toFill from the answer. The body is built
// before the exchange and toSend is not read afterwards, so both pointers may name the same entry.
int32_t CPyrelClient::CreateExternalShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                          const ExternalShareEntry* toSend,
                                          ExternalShareEntry* toFill, StrOut renewedToken,
                                          int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || !toSend || toSend->serviceItemId == 0 || !toFill ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5271;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5271;
    }
    kavora::ExternalShare body;
    body.set_serviceitem_id(toSend->serviceItemId);
    // Zero means that no limit is sent: the field stays unset in the message. With maxDownloads 5
    // and expiresAt 0 the body holds the item id and max_downloads only.
    if (toSend->maxDownloads != 0) {
        body.set_max_downloads(toSend->maxDownloads);
    }
    if (toSend->expiresAt != 0) {
        body.set_expires_at(toSend->expiresAt);
    }
    Call call;
    call.method = u"POST";
    call.url = baseUrl + u"/externalshares";
    call.name = u"CreateExternalShare";
    call.failureCode = 5270;
    call.exceptionCode = 5273;
    call.statistic = 14;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.body = body.SerializeAsString();
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::ExternalShare share;
        if (!ParseAnswer(share, answer)) {
            return call.failureCode;
        }
        FillShare(share, *toFill);
        toFill->serviceItemId = share.serviceitem_id();
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Deletes a link by its id. No onSuccess is set, so the answer's content is not looked at here and
// the result is Run's alone.
int32_t CPyrelClient::DeleteExternalShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                          uint64_t shareId, StrOut renewedToken,
                                          int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5281;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 5281;
    }
    Call call;
    call.method = u"DELETE";
    call.url = baseUrl + u"/externalshares/" + Decimal(shareId);
    call.name = u"DeleteExternalShare";
    call.failureCode = 5280;
    call.exceptionCode = 5282;
    call.statistic = 15;
    call.types = false;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Reads the account's notifications. The answer is parsed straight into the caller's message, so
// its contents count only when 0 is returned. Here the failure code, 6042, is above the exception
// code, 6041; the share calls have them the other way round.
int32_t CPyrelClient::GetNotification(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                      uint64_t startTime, kavora::NotificationList* notifications,
                                      StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                                      uint32_t attempt) {
    if (baseUrl.empty() || endpointId.empty() || !notifications ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 6040;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 6040;
    }
    Call call;
    call.url = baseUrl + u"/notifications";
    // Zero leaves the parameter out; 1700000000 gives /notifications?start_time=1700000000.
    if (startTime != 0) {
        call.url += u"?start_time=" + Decimal(startTime);
    }
    call.name = u"GetNotification";
    call.failureCode = 6042;
    call.exceptionCode = 6041;
    call.types = false;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        if (!ParseAnswer(*notifications, answer)) {
            return call.failureCode;
        }
        return 0;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    // call.statistic is not set for this request. The call is counted here instead, with the
    // attempt number the caller passes, and only when it succeeded.
    if (result == 0) {
        CStatReporterHelper::ReportServerCallStat(43, 0, *httpStatus, attempt, 0);
        LogEventInformation(
            u"GetNotification API returned with httpResponseCode: %d and minor code: %d",
            *httpStatus, *minorCode);
    }
    return result;
}

// Invites one address to an item. The caller chooses the type of the answer message and must pass
// one that matches what the server sends, since ParseAnswer gets it only as a MessageLite.
int32_t CPyrelClient::CreateInvite(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                   uint64_t serviceItemId, StrIn email,
                                   google::protobuf::MessageLite* answer, StrOut renewedToken,
                                   int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || serviceItemId == 0 || email.empty() || !answer ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 6060;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 6060;
    }
    kavora::ShareInviteInput body;
    body.set_serviceitem_id(serviceItemId);
    // emails is a repeated field, but one call sends a single address.
    body.add_emails(Utf8(email));
    Call call;
    call.method = u"POST";
    call.url = baseUrl + u"/invites";
    call.name = u"CreateInvite";
    call.failureCode = 6062;
    call.exceptionCode = 6061;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    call.body = body.SerializeAsString();
    call.onSuccess = [&](HttpRequest&, const std::string& text) {
        if (!ParseAnswer(*answer, text)) {
            return call.failureCode;
        }
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Leaves a share with a DELETE on /contributors. The URL names only the item, as in
// /contributors?serviceitem_id=42, and an item id of 0 is refused with 6080 before a request is
// made.
int32_t CPyrelClient::LeaveShare(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                 uint64_t serviceItemId, StrOut renewedToken, int32_t* httpStatus,
                                 int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || serviceItemId == 0 ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 6080;
    }
    if (TokenMissing(accessToken, httpStatus)) {
        return 6080;
    }
    Call call;
    call.method = u"DELETE";
    call.url = baseUrl + u"/contributors?serviceitem_id=" + Decimal(serviceItemId);
    call.name = u"LeaveShare";
    call.failureCode = 6081;
    call.exceptionCode = 6082;
    call.statistic = 45;
    call.types = false;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}

// Posts to a complete URL and stores the body of a successful answer. There is no access token,
// endpoint id or renewed token, so it does without Run, drives the request and reports the
// statistic itself. After 6101 the caller's string is unchanged.
int32_t CPyrelClient::GetOpendIDHandle(StrIn url, StrOut answer, int32_t* httpStatus) {
    if (url.empty() || !answer || !httpStatus) {
        return 6100;
    }
    try {
        HttpRequest request(u"POST", url.c_str(), &m_pool, NeverSignalled());
        SetTypes(request);
        std::string body;
        Exchange(request, std::string(), body, httpStatus);
        const bool succeeded = IsHttpSuccess(*httpStatus);
        if (succeeded) {
            *answer = Wide(body);
        } else {
            const std::u16string headers = request.GetHeaderBlock();
            TraceFailedExchange(u"GetOpendIDHandle", body.c_str(), headers.c_str(), *httpStatus, 0);
        }
        // Success and failure are both counted; an exception thrown earlier skips the statistic
        // and ends in 6102.
        ReportOpenIdHandleStat(!succeeded, *httpStatus);
        LogEventInformation(u"GetOpendIDHandle returned with http response: %d", *httpStatus);
        // A failed exchange is a failure: the caller must not take the
        // handle it still holds for a fresh one.
        return succeeded ? 0 : 6101;
    } catch (...) {
        // Callers work with numeric codes, so exceptions from the exchange end here. 6102 sets
        // them apart from an exchange that ended with a failing status, 6101.
        return 6102;
    }
}
