// Resumable uploads: an upload id from the back end, the whole file sent
// under it, and after a break the number of bytes the back end holds and the
// rest of the file.
#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelClient.h"

namespace kavora = vxschema::kavora;
using namespace pyrel;

// Drives an upload that can be continued after a break. The file is announced by name, size and
// hash to get an upload id; both BeginResumableFileUpload overloads then send through
// PutResumable, and GetResumableFileUploadStatus yields the last stored byte that the second
// overload takes. The client keeps no record of the upload, so the caller carries the id and that
// byte from call to call. Each step has its own codes, ending in 1 for a bad argument, 0 for a
// failed exchange and 2 for an exception; trouble with the local file has separate codes.
int32_t CPyrelClient::GetResumableFileUploadId(StrIn baseUrl, StrIn accessToken, uint64_t parentId,
                                               StrIn localPath, StrIn endpointId, StrOut uploadId,
                                               StrOut renewedToken, int32_t* httpStatus,
                                               int32_t* minorCode) {
    if (baseUrl.empty() || localPath.empty() || endpointId.empty() || !uploadId ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5321;
    }
    // Tested after the output pointers, since it writes through one of them. An empty token gives
    // 401 without a request, so the caller can treat it like an expired one and renew it.
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 5321;
    }
    try {
        FileStat64 status;
        if (const int32_t stat = StatFile64(localPath, status); stat != STAT_FILE_OK) {
            return StatFailure(stat);
        }
        std::u16string hash;
        // The announcement carries the hash, so the whole file is read here before anything is
        // sent. For a large file this is the slow part of the call.
        if (const int32_t hashed = ComputeFileSha256(localPath, hash); hashed != 0) {
            return HashResultToCode(hashed);
        }
        // The file's name only: the local path stays on this machine.
        kavora::ServiceItem announcement;
        announcement.set_parent_serviceitem_id(parentId);
        announcement.set_name(Utf8(LastPathComponent(localPath)));
        announcement.set_size(status.sizeBytes);
        announcement.set_hash(Utf8(EnsureSha256Prefix(hash)));
        Call call;
        call.method = u"POST";
        call.url = baseUrl + u"/files/resumable";
        call.name = u"GetResumableFileUploadId";
        call.failureCode = 5320;
        call.exceptionCode = 5322;
        call.statistic = 16;
        // The call holds pointers to the parameters and its lambda captures by reference, so it
        // must not be kept beyond this method.
        call.accessToken = &accessToken;
        call.endpointId = &endpointId;
        call.body = announcement.SerializeAsString();
        // The id is taken from the request object; the answer's body is left unused.
        call.onSuccess = [&](HttpRequest& request, const std::string&) {
            *uploadId = request.GetUploadId();
            return 0;
        };
        return Run(m_pool, call, renewedToken, httpStatus, minorCode);
    } catch (...) {
        return 5322;
    }
}

// Serves both overloads: a null lastStoredByte means a first sending of the whole file, any other
// pointer a continuation.
int32_t CPyrelClient::PutResumable(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                   StrIn uploadId, StrIn endpointId, const uint64_t* lastStoredByte,
                                   kavora::ServiceItem* item, StrOut renewedToken,
                                   int32_t* httpStatus, int32_t* minorCode) {
    if (baseUrl.empty() || localPath.empty() || endpointId.empty() || !item ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5331;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 5331;
    }
    try {
        FileStat64 status;
        if (const int32_t stat = StatFile64(localPath, status); stat != STAT_FILE_OK) {
            return StatFailure(stat);
        }
        const uint64_t size = status.sizeBytes;
        // The rest starts after the last stored byte; a back end that holds
        // the whole file (or claims more) leaves nothing to send.
        uint64_t first = 0;
        // With 10 bytes in the file and 3 as the last stored byte, sending starts at 4; with 9 it
        // starts at 10 and no byte is left. UINT64_MAX, the mark for nothing stored, wraps to 0
        // when 1 is added, so the whole file goes out.
        if (lastStoredByte) {
            first = *lastStoredByte + 1 < size ? *lastStoredByte + 1 : size;
        }
        HttpRequest request(u"PUT",
                            (baseUrl + u"/files/?upload_id=" + QueryValue(uploadId)).c_str(),
                            &m_pool, NeverSignalled());
        SetVaultHeaders(request, accessToken, endpointId);
        SetTypes(request, kTypeOctets, kTypeProtobuf);
        if (lastStoredByte) {
            // The end of the range is inclusive, hence size - 1: the example above gives bytes
            // 4-9/10. An empty file is handled apart because 0 - 1 would wrap to a huge number.
            request.AddHeader(u"Content-Range", u"bytes " + Decimal(first) + u"-" +
                                                    Decimal(size == 0 ? uint64_t(0) : size - 1) +
                                                    u"/" + Decimal(size));
        } else {
            request.AddHeader(u"ContentLength", Decimal(size));
        }
        std::string answer;
        *httpStatus = request.UploadFile(localPath, first, size - first, nullptr, answer);
        // Stays a failure unless the status is a success and the body parses. The status is tested
        // first, so the body of an error answer never reaches the caller's item.
        int32_t result = 5330;
        // A garbled answer is a failure: nothing of it is taken as the item.
        if (IsHttpSuccess(*httpStatus) && ParseAnswer(*item, answer)) {
            StoreRenewedToken(request, renewedToken);
            result = 0;
        } else {
            ReadFailure(request, u"BeginResumableFileUpload", answer, *httpStatus, minorCode);
        }
        // Runs for success and failure alike, with separate numbers for a continuation and a first
        // sending. The early returns above are not reported.
        ReportCall(lastStoredByte ? 19 : 17, result, *httpStatus, *minorCode, 0);
        return result;
    } catch (...) {
        return 5332;
    }
}

int32_t CPyrelClient::BeginResumableFileUpload(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                               StrIn uploadId, StrIn endpointId,
                                               kavora::ServiceItem* item, StrOut renewedToken,
                                               int32_t* httpStatus, int32_t* minorCode) {
    return PutResumable(baseUrl, accessToken, localPath, uploadId, endpointId, nullptr, item,
                        renewedToken, httpStatus, minorCode);
}

// The last stored byte is a position, not a count: 0 means that one byte is held and sending goes
// on at 1. To send everything, pass UINT64_MAX or use the other overload.
int32_t CPyrelClient::BeginResumableFileUpload(StrIn baseUrl, StrIn accessToken, StrIn localPath,
                                               StrIn uploadId, StrIn endpointId,
                                               uint64_t lastStoredByte, kavora::ServiceItem* item,
                                               StrOut renewedToken, int32_t* httpStatus,
                                               int32_t* minorCode) {
    return PutResumable(baseUrl, accessToken, localPath, uploadId, endpointId, &lastStoredByte,
                        item, renewedToken, httpStatus, minorCode);
}

int32_t CPyrelClient::GetResumableFileUploadStatus(StrIn baseUrl, StrIn accessToken,
                                                   StrIn localPath, StrIn uploadId,
                                                   StrIn endpointId, uint64_t* lastStoredByte,
                                                   StrOut renewedToken, int32_t* httpStatus,
                                                   int32_t* minorCode) {
    if (baseUrl.empty() || endpointId.empty() || !lastStoredByte ||
        !OutsPresent(renewedToken, httpStatus, minorCode)) {
        return 5341;
    }
    if (accessToken.empty()) {
        *httpStatus = 401;
        return 5341;
    }
    try {
        FileStat64 status;
        if (const int32_t stat = StatFile64(localPath, status); stat != STAT_FILE_OK) {
            return StatFailure(stat);
        }
        HttpRequest request(u"PUT", (baseUrl + u"/files?upload_id=" + QueryValue(uploadId)).c_str(),
                            &m_pool, NeverSignalled());
        SetVaultHeaders(request, accessToken, endpointId);
        // The asterisk stands where a range would be: the request names the total size and, with
        // the empty body below, sends no content.
        request.AddHeader(u"Content-Range", u"bytes */" + Decimal(status.sizeBytes));
        std::string answer;
        Exchange(request, std::string(), answer, httpStatus);
        int32_t result = 5340;
        // 308 is the one status taken as an answer here. With any other, *lastStoredByte is left
        // as the caller had it, so it must not be used unless the result is 0.
        if (*httpStatus == 308) {
            // No Range: the back end holds no byte yet. The last stored byte is
            // then one before the first, so that the rest is the whole file.
            *lastStoredByte =
                request.GetHeader(u"Range").empty() ? UINT64_MAX : request.GetRangeEnd();
            StoreRenewedToken(request, renewedToken);
            result = 0;
        } else {
            ReadFailure(request, u"GetResumableFileUploadStatus", answer, *httpStatus, minorCode);
        }
        ReportCall(18, result, *httpStatus, *minorCode, 0);
        return result;
    } catch (...) {
        return 5342;
    }
}
