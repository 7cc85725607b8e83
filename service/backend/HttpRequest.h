// One HTTP exchange of a back-end operation, on a connection borrowed from the
// pool for the request's whole life: an in-memory exchange, a file upload in
// chunks (optionally checked against chunk hashes) or a download into a file.
// Each returns the answer's HTTP status, or a transport code when no complete
// answer was obtained.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/http/WinHttp.h"
#include "service/backend/HttpConnectionPool.h"
#include "vxlib/Source/vxSynchronize.h"

class CTransferCounters;

// Transport codes, reported in place of an HTTP status.
enum HttpTransportCode : int32_t {
    HTTP_NO_CONNECTION = 5000,
    HTTP_CHUNK_HASH_FAILED = 5450,
    HTTP_ADD_HEADERS_FAILED = 6001,
    HTTP_UPLOAD_SEND_FAILED = 6002,
    HTTP_PAYLOAD_TOO_LARGE = 6003,
    HTTP_UPLOAD_WRITE_FAILED = 6004,
    HTTP_BAD_UPLOAD_METHOD = 6005,
    HTTP_FILE_OPEN_FAILED = 6006,
    HTTP_RECEIVE_FAILED = 6008,
    HTTP_STATUS_QUERY_FAILED = 6009,
    HTTP_DESTINATION_UNUSABLE = 6010,
    HTTP_SEND_FAILED = 6011,
    HTTP_HEADER_QUERY_FAILED = 6012,
    HTTP_REDIRECT_OPTION_FAILED = 6013,
    HTTP_DATA_AVAILABLE_FAILED = 6014,
    HTTP_READ_FAILED = 6015,
    HTTP_FILE_NOT_FOUND = 6016,
    HTTP_FILE_IN_USE = 6018,
    HTTP_FILE_CHANGED = 6019,
    HTTP_CANCELLED = 6090,
};

// Header names compare without regard to case, as HTTP has them.
struct HeaderNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// Where the bytes and the time of a transfer are counted; unset, each
// CTransferCounters::Add goes to the settings at once. The service sums them
// in the process while it runs.
using TransferCountSink = void (*)(const CTransferCounters& counters, uint64_t bytes,
                                   DWORD elapsedMs);
void SetTransferCountSink(TransferCountSink sink);

class HttpRequest {
public:
    HttpRequest(const WCHAR* method, const WCHAR* url, HTTPConnectionPool* pool,
                HANDLE cancelEvent);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    int32_t AddHeader(const std::u16string& name, const std::u16string& value);
    std::u16string GetHeader(const std::u16string& name);
    // Name, ": ", value and "\r\n" per header, in map order, for traces:
    // credentials and tokens are shown as "<hidden>".
    std::u16string GetHeaderBlock();
    void SetRange(uint64_t first, uint64_t last);

    int32_t Send(const void* body, DWORD bodyLength, std::string& answer);
    int32_t UploadFile(const std::u16string& path, uint64_t start, uint64_t length,
                       const CTransferCounters* counters, std::string& answer);
    int32_t UploadFile(const std::u16string& path, uint64_t start, uint64_t length,
                       const CTransferCounters* counters, std::string& answer, uint32_t chunkBytes,
                       const std::vector<std::u16string>& chunkHashes);
    // The upload of a file's bytes read and hashed already (a file of one
    // chunk): the exchange and codes of UploadFile without reading the file
    // again. path names the file in event-log lines only.
    int32_t UploadBytes(const std::u16string& path, const uint8_t* bytes, DWORD length,
                        const CTransferCounters* counters, std::string& answer);
    int32_t DownloadFile(const std::u16string& path, const CTransferCounters* counters);
    int32_t DownloadFile(const std::u16string& path, const CTransferCounters* counters,
                         std::u16string& hash, uint64_t& sizeBytes);

    std::u16string GetUploadId();
    uint64_t GetRangeEnd();
    bool IsCancelled();
    // code, or HTTP_CANCELLED when the failure came from a cancellation.
    int32_t CancelledOr(int32_t code);
    void Cancel();

    std::u16string GetMethod();
    std::u16string GetHost();
    uint32_t GetPort();
    std::u16string GetPath();
    std::u16string GetExtra();
    bool IsSecure();

private:
    void ParseAnswerHeaders(const std::u16string& text);
    // The header lines as they are sent.
    std::u16string HeaderLines();
    // Opens the request on the connection and sets it up; 0 or a transport code.
    int32_t PrepareRequest(HINTERNET& request, bool download);
    // Receive, status and headers; 0 or a transport code.
    int32_t ReceiveAnswer(HINTERNET request, const std::u16string& path, bool download,
                          DWORD& status);
    // Status and headers of a received answer; 0 or a transport code.
    int32_t QueryAnswer(HINTERNET request, const std::u16string& path, DWORD& status);
    // The exchange of an upload of length bytes that nextPiece(bytes, count)
    // hands over piece by piece (0, or the transport code that ends it).
    template <class NextPiece>
    int32_t Upload(const std::u16string& path, uint64_t length, const CTransferCounters* counters,
                   std::string& answer, NextPiece nextPiece);

    std::u16string m_method;
    std::u16string m_host;
    uint32_t m_port = 0;
    std::u16string m_path;
    std::u16string m_extra;
    bool m_secure = false;
    std::map<std::u16string, std::u16string, HeaderNameLess> m_headers;
    bool m_cancelled = false;
    HANDLE m_cancelEvent = nullptr;
    std::u16string m_uploadId;
    uint64_t m_rangeEnd = 0;
    vxLib::CCriticalSection m_lock;
    CWinHttpClient* m_connection = nullptr;
    bool m_completed = false;
    HTTPConnectionPool* m_pool = nullptr;
};
