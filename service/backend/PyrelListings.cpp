// The listings of a storage space: the changes since the caller's last look
// (the delta listing, the client's one conditional request), the full
// recursive listing, and the listing below one folder. Each splits the items
// into the caller's file and folder lists, appending and never clearing.
#include <algorithm>

#include "include/EventLogWriter.h"
#include "schema/client/Schemas.h"
#include "schema/client/ServiceItems.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelClient.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace kavora = vxschema::kavora;
using namespace pyrel;

// Sends the request itself because a 304 must count as success here along with the statuses
// IsHttpSuccess accepts. Returns 0 on success, 5361 for bad arguments or a missing token, 5360 for
// a failed exchange or an unreadable body, and 5362 for an exception.
int32_t CPyrelClient::GetFileAndFolderDeltaListing(StrIn baseUrl, StrIn accessToken,
                                                   StrIn lastUpdatedTime, StrIn endpointId,
                                                   ServiceItemList* files, ServiceItemList* folders,
                                                   uint64_t* quota, StrOut renewedToken,
                                                   StrOut newLastUpdatedTime, int32_t* httpStatus,
                                                   int32_t* minorCode, uint32_t attempt) {
    // This check has to stay ahead of the token check, which already writes through httpStatus.
    if (baseUrl.empty() || endpointId.empty() || !files || !folders || !quota || !renewedToken ||
        !newLastUpdatedTime || !httpStatus || !minorCode) {
        return 5361;
    }
    // A missing token is answered locally as 401 with no request sent. PyrelRequest::ShouldRetry
    // treats 401 as final, so the call is not repeated with the same empty token.
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 5361;
    }
    if (lastUpdatedTime.empty()) {
        TraceInfo(kTrace, u"Delta listing from the start");
    }
    try {
        HttpRequest request(u"GET", (baseUrl + u"/listings/delta").c_str(), &m_pool,
                            NeverSignalled());
        SetTypes(request);
        SetVaultHeaders(request, accessToken, endpointId);
        request.AddHeader(u"Server", u"dummy");
        // Without a mark the request carries no condition, so the back end has no time to compare
        // with and the listing starts from the beginning.
        if (!lastUpdatedTime.empty()) {
            request.AddHeader(u"If-Modified-Since", lastUpdatedTime);
        }
        std::string answer;
        // Starts as the failure code, so the branch for failed statuses needs no assignment of its
        // own.
        int32_t result = 5360;
        Exchange(request, std::string(), answer, httpStatus);
        if (IsHttpSuccess(*httpStatus) || *httpStatus == 304) {
            // When the header is missing the old mark is handed back, never an empty one, so the
            // caller's next listing does not start over from the beginning.
            const std::u16string received = request.GetHeader(u"Last-Modified");
            *newLastUpdatedTime = received.empty() ? lastUpdatedTime : received;
            LogEventInformation(
                u"Delta Listing called with LastUpdatedTime: %s Received LastUpdatedTime: %s, "
                u"retcode: %d, http response: %d and minor code: %d",
                lastUpdatedTime, received, 0, *httpStatus, *minorCode);
            // Done before the body is parsed, so that a renewed token and the quota reach the
            // caller even when the body turns out unreadable.
            StoreRenewedToken(request, renewedToken);
            *quota = ParseUInt64(request.GetHeader(u"x-kavora-quota"));
            result = 0;
            // A 304 has no body by the rules of HTTP. Parsing is skipped, the lists stay as they
            // were and the result is still 0.
            if (*httpStatus != 304) {
                kavora::ServiceItemRevisionList list;
                if (!ParseAnswer(list, answer)) {
                    // The mark stays where it was: the changes were not read.
                    *newLastUpdatedTime = lastUpdatedTime;
                    return 5360;
                }
                TraceInfo(kTrace, u"Delta listing of %d revisions", list.revisions_size());
                // Reported but not treated as a failure: the revisions still go to the caller. The
                // mark returned is the one that was sent, so a next call with it asks from the
                // same point again.
                if (list.revisions_size() > 0 && received.empty()) {
                    TraceError(kTrace, u"A delta listing with revisions but no Last-Modified");
                    vxLib::CErrorReport report;
                    report.Report(reinterpret_cast<const void*>(&ParseUInt64), E_UNEXPECTED, 1);
                }
                std::vector<kavora::ServiceItem> items;
                items.reserve(size_t(list.revisions_size()));
                for (const kavora::ServiceItemRevision& revision : list.revisions()) {
                    items.push_back(vxschema::ServiceItemFromRevision(revision));
                }
                // Changes of one moment keep the order the back end gave them.
                std::stable_sort(items.begin(), items.end(),
                                 [](const kavora::ServiceItem& a, const kavora::ServiceItem& b) {
                                     // Oldest change first, so a caller walking a list meets the
                                     // changes in time order. Times 30, 10, 10 become 10, 10, 30.
                                     // The comparison must stay a strict less-than, as the sort
                                     // requires.
                                     return a.changed_at() < b.changed_at();
                                 });
                for (kavora::ServiceItem& item : items) {
                    // Whatever is not a file goes to the folder list, unknown types included.
                    // GetServiceItemListing drops those, and GetServiceItemInfo puts them with the
                    // files.
                    const bool folder = vxschema::ItemTypeOf(item) != vxschema::ItemType::File;
                    // The trace must come before the push, which moves the item out and leaves
                    // nothing reliable to print.
                    TraceVerbose(kTrace,
                                 u"%s from delta listing -- Name: %s ID: %I64u Revision Type: %d "
                                 u"Modified Time: %I64u Revision#: %u path: %s",
                                 folder ? u"FOLDER" : u"File", Wide(item.name()), item.id(),
                                 int32_t(item.change_type()), item.changed_at(), item.revision(),
                                 Wide(item.path()));
                    (folder ? folders : files)->push_back(std::move(item));
                }
            }
        } else {
            ReadFailure(request, u"GetFileAndFolderDeltaListing", answer, *httpStatus, minorCode);
        }
        ReportCall(8, result, *httpStatus, *minorCode, attempt);
        return result;
    } catch (...) {
        // No exception leaves this method. Items already moved into the caller's lists stay there.
        return 5362;
    }
}

// Describes the request in a Call and leaves the exchange to Run; the callback does the splitting.
// Result codes are 5500 for a failure, 5501 for bad arguments or a missing token and 5502 for an
// exception.
int32_t CPyrelClient::GetServiceItemListing(StrIn baseUrl, StrIn accessToken, StrIn startDate,
                                            StrIn endpointId, ServiceItemList* files,
                                            ServiceItemList* folders, uint64_t* quota,
                                            StrOut renewedToken, StrOut lastModified,
                                            int32_t* httpStatus, int32_t* minorCode,
                                            uint32_t attempt) {
    if (baseUrl.empty() || endpointId.empty() || !files || !folders || !quota || !renewedToken ||
        !lastModified || !httpStatus || !minorCode) {
        return 5501;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 5501;
    }
    Call call;
    call.url = baseUrl + u"/listings?recursive=true";
    // Joined with an ampersand because recursive=true has already opened the query; an empty date
    // leaves the parameter out.
    if (!startDate.empty()) {
        call.url += u"&start_date=" + QueryValue(startDate);
    }
    call.name = u"GetServiceItemListing";
    call.failureCode = 5500;
    call.exceptionCode = 5502;
    call.statistic = 44;
    call.attempt = attempt;
    // These are addresses of the caller's arguments, valid because Run is called before this
    // method returns. The Call must not outlive it.
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    // Captures call by reference although it is stored inside call itself, which works while call
    // stays in this frame. The headers are read before the body, so the mark and the quota are set
    // even when parsing fails, while the lists stay untouched.
    call.onSuccess = [&](HttpRequest& request, const std::string& answer) {
        *lastModified = request.GetHeader(u"Last-Modified");
        *quota = ParseUInt64(request.GetHeader(u"x-kavora-quota"));
        kavora::ServiceItemList list;
        if (!ParseAnswer(list, answer)) {
            return call.failureCode;
        }
        for (const kavora::ServiceItem& item : list.service_items()) {
            switch (vxschema::ItemTypeOf(item)) {
                case vxschema::ItemType::File:
                    files->push_back(item);
                    break;
                case vxschema::ItemType::Folder:
                    folders->push_back(item);
                    break;
                default:
                    // An item of unknown type is left out of both lists, and the listing as a
                    // whole still succeeds.
                    TraceError(kTrace, u"Unknown service item type in listing.");
                    break;
            }
        }
        return 0;
    };
    const int32_t result = Run(m_pool, call, renewedToken, httpStatus, minorCode);
    TraceInfo(kTrace,
              u"GetServiceItemListing returned with ret code: %d, http response: %d and minor "
              u"code: %d",
              result, *httpStatus, *minorCode);
    return result;
}

// Lists what lies below one folder. The codes are ordered differently from the other two listings:
// 6070 means bad arguments or a missing token, 6071 a failure and 6072 an exception.
int32_t CPyrelClient::GetServiceItemInfo(StrIn baseUrl, StrIn accessToken, StrIn endpointId,
                                         uint64_t folderId, ServiceItemList* files,
                                         ServiceItemList* folders, StrOut renewedToken,
                                         int32_t* httpStatus, int32_t* minorCode, bool recursive,
                                         uint32_t attempt) {
    if (baseUrl.empty() || endpointId.empty() || !files || !folders || !renewedToken ||
        !httpStatus || !minorCode) {
        return 6070;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 6070;
    }
    Call call;
    call.url = baseUrl + u"/listings/";
    // Folder 0 adds no id, so the address ends in /listings/, while folder 42 gives /listings/42.
    // With recursive set the latter becomes /listings/42?recursive=true.
    if (folderId != 0) {
        call.url += Decimal(folderId);
    }
    if (recursive) {
        call.url += u"?recursive=true";
    }
    call.name = u"GetServiceItemInfo";
    call.failureCode = 6071;
    call.exceptionCode = 6072;
    call.statistic = 40;
    call.attempt = attempt;
    call.accessToken = &accessToken;
    call.endpointId = &endpointId;
    // Takes nothing from the response headers, as this listing returns neither a quota nor a time
    // mark. Only items typed as folders go to the folder list; the rest, unknown types included,
    // go to the files.
    call.onSuccess = [&](HttpRequest&, const std::string& answer) {
        kavora::ServiceItemList list;
        if (!ParseAnswer(list, answer)) {
            return call.failureCode;
        }
        for (const kavora::ServiceItem& item : list.service_items()) {
            (vxschema::ItemTypeOf(item) == vxschema::ItemType::Folder ? folders : files)
                ->push_back(item);
        }
        return 0;
    };
    return Run(m_pool, call, renewedToken, httpStatus, minorCode);
}
