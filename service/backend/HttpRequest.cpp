/*
 * Runs one HTTP exchange through WinHTTP: a message held in memory, an upload from a file or from
 * bytes, or a download into a file. The constructor splits the URL and borrows a pooled
 * connection, headers are then added, one exchange runs, and the destructor hands the connection
 * back. One header map serves both directions: it is sent as the request's headers and then
 * cleared and refilled from the answer, so request headers must be set first, and lookups
 * afterwards see the answer. Only an exchange read to its end sets m_completed, which lets the
 * connection be reused. The lock guards the fields behind the accessors, and is not held while the
 * network is waited on.
 */
#include "service/backend/HttpRequest.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Runtime/vxFile.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("HttpRequest");

// 4 GiB, or 4294967296: the first length that no longer fits the 32-bit total length
// WinHttpSendRequest takes. Uploads of this size or more must announce their length in a header
// instead.
constexpr uint64_t kLargePayloadBytes = uint64_t(1) << 32;
constexpr DWORD kProgressIntervalMs = 30000;
// 2 MiB, the upper bound of the download buffer; a smaller declared body gets a smaller one.
constexpr DWORD kDownloadBufferBytes = 0x200000;
// An upload is answered with the stored item: anything near this is no
// answer of ours, and is not held in memory.
constexpr size_t kMaxUploadAnswerBytes = size_t(1) << 20;

// Atomic because the sink can be set while transfers on other threads are counting.
std::atomic<TransferCountSink> g_transferCountSink{nullptr};

// The sink is loaded once into a local, so the pointer tested is the pointer called even if it is
// replaced in between. Without a sink the numbers go to the counters directly.
void CountTransfer(const CTransferCounters& counters, uint64_t bytes, DWORD elapsedMs) {
    if (const TransferCountSink sink = g_transferCountSink.load()) {
        sink(counters, bytes, elapsedMs);
        return;
    }
    counters.Add(bytes, elapsedMs);
}

// Folds A to Z only and leaves other characters as they are, so the result does not depend on the
// locale. The map order and the secret-header test both rest on it.
char16_t FoldAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

// Headers whose values are credentials or tokens: never written to a trace.
bool IsSecretHeader(std::u16string_view name) {
    for (std::u16string_view secret :
         {u"Authorization", u"Proxy-Authorization", u"x-kavora-token", u"Cookie", u"Set-Cookie"}) {
        // Compared without case, so a header added as "authorization" is hidden as well.
        if (EqualNoCase(name, secret))
            return true;
    }
    return false;
}

// Opens path for an upload or download; 0 or the transport code of the failure.
int32_t OpenTransferFile(vxLib::CFile& file, const std::u16string& path, bool download) {
    // A download creates or empties the destination at once, before the request is sent, so the
    // old content is gone even if the exchange fails later; others may only read it meanwhile. An
    // upload needs an existing file and lets others write, rename or delete it, which is why the
    // callers check size and hashes.
    const bool opened =
        download ? file.Open(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS)
                 : file.Open(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (opened)
        return 0;
    if (download)
        LogEventInformation(u"Failed to open File: %s, %u", path, file.GetLastError());
    // The more specific codes are tried first: a missing path, then a file someone else holds,
    // then the general failure. A download into a folder that does not exist also ends as not
    // found.
    if (!FileExists(path))
        return HTTP_FILE_NOT_FOUND;
    if (file.GetLastError() == ERROR_SHARING_VIOLATION)
        return HTTP_FILE_IN_USE;
    return HTTP_FILE_OPEN_FAILED;
}

// Progress of a transfer: an event-log line and the counters at most once per
// interval, and what is left at the end.
class CProgress {
public:
    // The format pointer is kept, not copied, so it must outlive the object; the callers pass
    // literals. A total of 0 means the size is not known yet, and counters may be null.
    CProgress(const char16_t* format, const std::u16string& path, uint64_t totalBytes,
              const CTransferCounters* counters)
        : m_format(format),
          m_name(LastPathComponent(path)),
          m_total(totalBytes),
          m_counters(counters),
          m_startMs(GetTickCount()) {}

    void Add(uint64_t bytes) {
        m_done += bytes;
        m_sinceReport += bytes;
        // Unsigned subtraction gives the right interval even when the tick count wraps round to 0
        // during it.
        const DWORD elapsedMs = GetTickCount() - m_startMs;
        // Returning here for short intervals also means that the division by the elapsed time
        // below never sees 0.
        if (elapsedMs <= kProgressIntervalMs)
            return;
        // The percentage covers the whole transfer, the rate only the current interval. With 50 of
        // 200 bytes done the percentage is 25; 61440000 bytes in 40000 ms give 60000 KB over 40 s,
        // or 1500 KB/s. An unknown total shows as 0 percent.
        const uint64_t percent = m_total ? m_done * 100 / m_total : 0;
        const double rate = double(m_sinceReport) / 1024.0 / (double(elapsedMs) / 1000.0);
        LogEventInformation(m_format, m_name, percent, rate);
        if (m_counters)
            CountTransfer(*m_counters, m_sinceReport, elapsedMs);
        // Both are reset together, so that no byte or millisecond already counted is counted again
        // in the next interval or by Finish.
        m_startMs = GetTickCount();
        m_sinceReport = 0;
    }
    void SetTotal(uint64_t totalBytes) { m_total = totalBytes; }
    // Counts what came after the last report. It writes no event-log line, and a transfer that
    // returns early does not get here, so its last partial interval stays uncounted.
    void Finish() {
        if (m_counters)
            CountTransfer(*m_counters, m_sinceReport, GetTickCount() - m_startMs);
    }

private:
    const char16_t* m_format;
    std::u16string m_name;
    uint64_t m_total;
    const CTransferCounters* m_counters;
    // Start of the current interval, not of the transfer.
    DWORD m_startMs;
    uint64_t m_done = 0;
    uint64_t m_sinceReport = 0;
};

// Closes a request handle when the exchange leaves.
struct RequestHandle {
    HINTERNET handle = nullptr;
    ~RequestHandle() {
        if (handle)
            WinHttpCloseHandle(handle);
    }
};

// Has the shape of a callback because Send passes it to the client's Query; PrepareRequest calls
// it directly. Both paths thus follow redirects under the same policy. The second parameter is not
// used.
HRESULT SetRedirectPolicy(HINTERNET request, void*) {
    // Redirects are followed, but never from HTTPS to HTTP.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
        return E_FAIL;
    return S_OK;
}

}  // namespace

void SetTransferCountSink(TransferCountSink sink) {
    g_transferCountSink = sink;
}

// Orders names by their folded characters, and a name that is a prefix of another comes first:
// "Accept" before "accept-encoding". Names that differ only in case are equivalent, so the map
// holds one entry for them.
bool HeaderNameLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = FoldAscii(a[i]), y = FoldAscii(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Does not let standard exceptions out: after a failure m_connection is null and the exchanges
// answer HTTP_NO_CONNECTION. The pool and the cancel event are borrowed, so both must outlive this
// object; neither is closed here.
HttpRequest::HttpRequest(const WCHAR* method, const WCHAR* url, HTTPConnectionPool* pool,
                         HANDLE cancelEvent)
    : m_cancelEvent(cancelEvent), m_pool(pool) {
    try {
        m_method = method ? method : u"";
        const std::u16string text = url ? url : u"";
        // No part of the URL can be longer than the URL itself, so one capacity, with room for the
        // terminator, fits all three buffers.
        const DWORD capacity = DWORD(text.size() + 1);
        std::vector<WCHAR> host(capacity), path(capacity), extra(capacity);
        URL_COMPONENTS parts;
        parts.lpszHostName = host.data();
        parts.dwHostNameLength = capacity;
        parts.lpszUrlPath = path.data();
        parts.dwUrlPathLength = capacity;
        parts.lpszExtraInfo = extra.data();
        parts.dwExtraInfoLength = capacity;
        if (!text.empty() && WinHttpCrackUrl(text.c_str(), 0, 0, &parts)) {
            m_host.assign(host.data(), parts.dwHostNameLength);
            m_port = parts.nPort;
            m_path.assign(path.data(), parts.dwUrlPathLength);
            m_extra.assign(extra.data(), parts.dwExtraInfoLength);
            m_secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        } else {
            // Text that cannot be split is kept whole as the path, while host, port and scheme
            // keep their defaults. The pool is still asked for a connection with these.
            m_path = text;
        }
        if (!m_pool) {
            TraceError(kTrace, u"No connection pool");
            return;
        }
        const HRESULT hr = m_pool->Acquire(m_host.c_str(), m_port, m_secure, &m_connection);
        if (FAILED(hr)) {
            TraceError(kTrace, u"No connection to %s:%lu: 0x%08X", m_host, m_port, uint32_t(hr));
            // Reset so that the exchanges refuse to run and the destructor releases nothing.
            m_connection = nullptr;
        }
    } catch (const std::exception& e) {
        TraceError(kTrace, "HttpRequest: %S", e.what());
    }
}

// Returns the connection in each case, but marks it reusable only after a completed exchange.
// After a failure or cancellation, unread bytes of the old answer could be taken for the start of
// the next one.
HttpRequest::~HttpRequest() {
    if (m_connection && m_pool)
        m_pool->Release(m_connection, m_completed);
}

int32_t HttpRequest::AddHeader(const std::u16string& name, const std::u16string& value) {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    // A second value for the same name replaces the first. The spelling of the name stays that of
    // the first call, since the map keeps its existing key.
    m_headers[name] = value;
    return 0;
}

std::u16string HttpRequest::GetHeader(const std::u16string& name) {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    auto it = m_headers.find(name);
    return it == m_headers.end() ? std::u16string() : it->second;
}

std::u16string HttpRequest::GetHeaderBlock() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    std::u16string block;
    for (const auto& [name, value] : m_headers)
        block += name + u": " + (IsSecretHeader(name) ? u"<hidden>" : value) + u"\r\n";
    return block;
}

// Unlike GetHeaderBlock, this has the real credentials in it, so its result must not be written to
// a trace or log.
std::u16string HttpRequest::HeaderLines() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    std::u16string block;
    for (const auto& [name, value] : m_headers) block += name + u": " + value + u"\r\n";
    return block;
}

// Both ends are inclusive, as HTTP ranges are: 0 and 99 ask for 100 bytes as "bytes=0-99".
// AddHeader takes the lock, so none is taken here.
void HttpRequest::SetRange(uint64_t first, uint64_t last) {
    AddHeader(u"Range", FormatW(u"bytes=%I64u-%I64u", first, last));
}

// Replaces the request's headers with those of the answer. A status line such as "HTTP/1.1 200 OK"
// has no colon and is passed over; of several headers with the same name the last one wins.
void HttpRequest::ParseAnswerHeaders(const std::u16string& text) {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    m_headers.clear();
    size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        // Lines are cut at the carriage return, which leaves the line feed at the front of the
        // next line for Trim to remove from the name.
        size_t end = text.find(u'\r', pos);
        if (end == std::u16string::npos)
            end = text.size();
        std::u16string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = line.find(u':');
        if (colon != std::u16string::npos) {
            std::u16string name = line.substr(0, colon);
            std::u16string value = line.substr(colon + 1);
            Trim(name);
            Trim(value);
            m_headers[name] = value;
        }
        if (end == text.size())
            break;
    }
}

// Sends the body in one piece and appends the answer's body to answer, without clearing what is
// there. An HTTP error status is still a completed exchange and is returned as such; transport
// codes are kept for the failures in between.
int32_t HttpRequest::Send(const void* body, DWORD bodyLength, std::string& answer) {
    if (!m_connection)
        return HTTP_NO_CONNECTION;
    HINTERNET request = nullptr;
    const std::u16string object = GetPath() + GetExtra();
    const std::u16string headers = HeaderLines();
    HRESULT hr = m_connection->Query(m_method.c_str(), object.c_str(), headers.c_str(), body,
                                     bodyLength, nullptr, 0, &SetRedirectPolicy, nullptr, &request);
    if (FAILED(hr)) {
        LogEventInformation(u"CWinHttpClient::Query() failed, %d", hr);
        return HTTP_SEND_FAILED;
    }
    // Closes the request on every return below, and before the connection itself can go back to
    // the pool.
    struct Closer {
        CWinHttpClient* client;
        HINTERNET request;
        ~Closer() { client->CloseRequestHandle(request); }
    } closer{m_connection, request};

    DWORD status = 0;
    hr = m_connection->GetStatus(request, &status);
    if (FAILED(hr)) {
        LogEventInformation(u"CWinHttpClient::GetStatus() failed with error code %d", hr);
        vxLib::CErrorReport().Report(reinterpret_cast<const void*>(&SetRedirectPolicy), hr, 1);
        return HTTP_STATUS_QUERY_FAILED;
    }
    vxLib::CMemoryBuffer raw;
    hr = m_connection->GetHeader(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, raw);
    if (FAILED(hr)) {
        LogEventInformation(u"CWinHttpClient::GetHeader() failed, %d", hr);
        return HTTP_HEADER_QUERY_FAILED;
    }
    // The size is in bytes, hence the division. Terminating zeros that were counted in it are cut
    // off next, so that they do not end up in the last header's value.
    std::u16string text(static_cast<const char16_t*>(raw.GetData()),
                        raw.GetSize() / sizeof(char16_t));
    while (!text.empty() && text.back() == 0) text.pop_back();
    if (!text.empty()) {
        ParseAnswerHeaders(text);
        const std::u16string location = GetHeader(u"Location");
        // The marker has 10 characters and the "=" is the eleventh. In "/x?upload_id=abc" it is
        // found at 2, so the id starts at 13 and is "abc". Whatever follows in the URL is taken as
        // part of the id.
        const size_t marker = location.find(u"?upload_id");
        std::u16string uploadId;
        if (marker != std::u16string::npos && marker + 11 <= location.size())
            uploadId = location.substr(marker + 11);
        const std::u16string range = GetHeader(u"Range");
        const size_t dash = range.find(u'-');
        // Taken only now because GetHeader above takes the same lock. An answer without an upload
        // id clears the old one, while one without a range leaves m_rangeEnd as it was.
        vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
        m_uploadId = uploadId;
        // What follows the dash is the last byte: "bytes=0-524287" gives 524287.
        if (dash != std::u16string::npos)
            m_rangeEnd = ParseUInt64(std::u16string_view(range).substr(dash + 1));
    }
    vxLib::CMemoryBuffer bytes;
    hr = m_connection->GetResponse(request, bytes);
    if (FAILED(hr)) {
        LogEventInformation(u"CWinHttpClient::GetResponse() failed, %d", hr);
        return HTTP_RECEIVE_FAILED;
    }
    if (bytes.GetSize())
        answer.append(static_cast<const char*>(bytes.GetData()), bytes.GetSize());
    // Set only after the body has been read to its end; the returns above leave the connection
    // unfit for reuse.
    m_completed = true;
    return int32_t(status);
}

// Shared by upload and download; the flag only picks the failure code and log text. The handle is
// stored in the caller's RequestHandle at once, so a failure in a later step still closes it.
// Time-outs and the cancel event are optional and only warn, while the redirect policy and the
// headers must succeed.
int32_t HttpRequest::PrepareRequest(HINTERNET& request, bool download) {
    const std::u16string accept = GetHeader(u"Accept");
    // The list must end with a null pointer. It points into accept, which therefore has to live
    // until the request is open.
    const WCHAR* acceptTypes[] = {accept.empty() ? u"*/*" : accept.c_str(), nullptr};
    const std::u16string object = GetPath() + GetExtra();
    request = WinHttpOpenRequest(m_connection->GetConnectHandle(), m_method.c_str(), object.c_str(),
                                 nullptr, nullptr, acceptTypes,
                                 WINHTTP_FLAG_REFRESH | (m_secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request)
        return download ? HTTP_SEND_FAILED : HTTP_UPLOAD_SEND_FAILED;
    if (FAILED(SetRedirectPolicy(request, nullptr))) {
        const DWORD error = GetLastError();
        if (download)
            LogEventInformation(u"WinHttpSetOption failed, %u", error);
        else
            LogEventInformation(u"WinHttpSetOption to enable redirects failed with error: %u",
                                error);
        return HTTP_REDIRECT_OPTION_FAILED;
    }
    // In milliseconds: no limit for resolving the name, 1 minute to connect, and 10 minutes each
    // for sending and receiving.
    if (!WinHttpSetTimeouts(request, 0, 60000, 600000, 600000))
        TraceWarning(kTrace, u"Time-outs not set: %lu", GetLastError());
    // The cancel event also ends a wait on a peer that neither reads nor answers.
    if (m_cancelEvent && !WinHttpSetOption(request, WINHTTP_OPTION_VX_ABORT_EVENT, &m_cancelEvent,
                                           sizeof m_cancelEvent))
        TraceWarning(kTrace, u"Cancel event not set: %lu", GetLastError());
    m_connection->ApplyProxy(request);
    // All lines in one call: the layer takes them whole or not at all.
    const std::u16string headers = HeaderLines();
    // With both flags a header the request already has, such as the Accept given when it was
    // opened, is replaced instead of being sent twice.
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(request, headers.c_str(), DWORD(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        const DWORD error = GetLastError();
        if (download)
            LogEventInformation(u"WinHttpAddRequestHeaders failed, %u", error);
        else
            LogEventInformation(u"WinHttpAddRequestHeaders failed: %u", error);
        return HTTP_ADD_HEADERS_FAILED;
    }
    return 0;
}

int32_t HttpRequest::ReceiveAnswer(HINTERNET request, const std::u16string& path, bool download,
                                   DWORD& status) {
    if (!WinHttpReceiveResponse(request, nullptr)) {
        // Saved at once, since later calls may change the thread's last error.
        const DWORD error = GetLastError();
        LogEventInformation(
            download
                ? u"WinHttpReceiveResponse failed after sending the file %s with error code : %u"
                : u"WinHttpReceiveResponse failed after sending the file %s with error code: %u",
            path, error);
        return CancelledOr(HTTP_RECEIVE_FAILED);
    }
    return QueryAnswer(request, path, status);
}

// Reads the status first and then swaps the header map over to the answer. The download gets here
// through ReceiveAnswer; the upload calls it directly, because it finishes its progress count
// between receiving and querying.
int32_t HttpRequest::QueryAnswer(HINTERNET request, const std::u16string& path, DWORD& status) {
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             nullptr, &status, &size, nullptr)) {
        const DWORD error = GetLastError();
        vxLib::CErrorReport().Report(reinterpret_cast<const void*>(&SetRedirectPolicy),
                                     HRESULT_FROM_WIN32(error), 1);
        LogEventInformation(
            u"WinHttpQueryHeaders failed to check status for file: %s with error code: %u", path,
            error);
        return HTTP_STATUS_QUERY_FAILED;
    }
    DWORD bytes = 0;
    std::vector<char16_t> text;
    // The first call has no buffer and is expected to fail, reporting the size needed in bytes.
    // The second fills the buffer and sets bytes to the length without the terminator, so the text
    // has no trailing zero.
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &bytes,
                             nullptr) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        text.resize(bytes / sizeof(char16_t) + 1);
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, text.data(),
                                &bytes, nullptr)) {
            ParseAnswerHeaders(std::u16string(text.data(), bytes / sizeof(char16_t)));
            return 0;
        }
    }
    LogEventInformation(
        u"WinHttpQueryHeaders failed to get the headers for file: %s with error code: %u", path,
        GetLastError());
    return HTTP_HEADER_QUERY_FAILED;
}

int32_t HttpRequest::UploadFile(const std::u16string& path, uint64_t start, uint64_t length,
                                const CTransferCounters* counters, std::string& answer) {
    // An empty hash list turns the check of each chunk off.
    return UploadFile(path, start, length, counters, answer, kTransferChunkBytes, {});
}

// Sends the part of the file from start to its end, reading one chunk at a time. The connection,
// method, size and hash list are checked before the request is opened, so these failures send
// nothing.
int32_t HttpRequest::UploadFile(const std::u16string& path, uint64_t start, uint64_t length,
                                const CTransferCounters* counters, std::string& answer,
                                uint32_t chunkBytes,
                                const std::vector<std::u16string>& chunkHashes) {
    if (!m_connection)
        return HTTP_NO_CONNECTION;
    if (m_method != u"POST" && m_method != u"PUT")
        return HTTP_BAD_UPLOAD_METHOD;
    if (chunkBytes == 0)
        return HTTP_FILE_CHANGED;
    vxLib::CFile file;
    if (int32_t code = OpenTransferFile(file, path, false))
        return code;
    uint64_t fileBytes = 0;
    // The part must reach exactly to the end of the file: start 100 and length 50 need a file of
    // 150 bytes. The last test catches a sum that wrapped round past 64 bits.
    if (!file.GetSize(fileBytes) || fileBytes != start + length || start + length < start)
        return HTTP_FILE_CHANGED;
    // A hash list that cannot cover every chunk fails before anything is sent.
    const uint64_t chunkCount = (length + chunkBytes - 1) / chunkBytes;
    // The count is rounded up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 chunks, so a list of
    // two hashes is refused. Surplus hashes are not looked at.
    if (!chunkHashes.empty() && chunkHashes.size() < chunkCount)
        return HTTP_FILE_CHANGED;

    // No larger than the body: a small file needs no buffer of a whole chunk.
    const DWORD bufferBytes = DWORD(std::min<uint64_t>(chunkBytes, length));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferBytes]);
    uint64_t offset = start;
    uint64_t remaining = length;
    size_t cursor = 0;
    if (length == 0)
        file.Close();  // nothing to read: not held open during the exchange
    // Hands over the next chunk and moves offset, remaining and cursor on, so it must be called
    // once per piece and in order. For 10 bytes in chunks of 4 the pieces are 4, 4 and 2. They
    // share one buffer, so a piece is valid only until the next call.
    auto nextPiece = [&](const uint8_t*& piece, DWORD& count) -> int32_t {
        // The first call still has the file from the size check. Later ones open it again, because
        // each call closes it, and so may find it deleted or in use.
        if (!file.IsOpen()) {
            if (int32_t code = OpenTransferFile(file, path, false))
                return code;
        }
        const DWORD n = DWORD(std::min<uint64_t>(bufferBytes, remaining));
        remaining -= n;
        if (!file.ReadAt(offset, buffer.get(), n)) {
            LogEventInformation(u"CFile::Read failed for file %s with error code: %u", path,
                                file.GetLastError());
            return CancelledOr(HTTP_UPLOAD_WRITE_FAILED);
        }
        offset = file.GetPosition();
        // Not held open while the network is waited on.
        file.Close();
        // Each chunk is checked against the hash the caller sent ahead of it.
        if (!chunkHashes.empty()) {
            if (cursor >= chunkHashes.size())
                return HTTP_FILE_CHANGED;
            std::u16string hash;
            if (Sha256OfBuffer(buffer.get(), n, hash) != 0)
                return HTTP_CHUNK_HASH_FAILED;
            // The check comes before the chunk is handed over, so bytes that differ from the
            // announced hash are not sent.
            if (!HashStringsEqual(hash, chunkHashes[cursor]))
                return HTTP_FILE_CHANGED;
            ++cursor;
        }
        piece = buffer.get();
        count = n;
        return 0;
    };
    return Upload(path, length, counters, answer, nextPiece);
}

// The bytes are not copied: they must stay valid until the call returns. The whole body goes out
// as a single piece, and a length of 0 sends none.
int32_t HttpRequest::UploadBytes(const std::u16string& path, const uint8_t* bytes, DWORD length,
                                 const CTransferCounters* counters, std::string& answer) {
    if (!m_connection)
        return HTTP_NO_CONNECTION;
    if (m_method != u"POST" && m_method != u"PUT")
        return HTTP_BAD_UPLOAD_METHOD;
    auto wholeBody = [&](const uint8_t*& piece, DWORD& count) -> int32_t {
        piece = bytes;
        count = length;
        return 0;
    };
    return Upload(path, length, counters, answer, wholeBody);
}

// Sends the headers with the announced length, then the pieces, then reads the answer. The pieces
// must add up to exactly length, since the server has been told to expect that many bytes. A
// template, so that each caller can pass its own lambda; its callers are all in this source file.
template <class NextPiece>
int32_t HttpRequest::Upload(const std::u16string& path, uint64_t length,
                            const CTransferCounters* counters, std::string& answer,
                            NextPiece nextPiece) {
    RequestHandle request;
    if (int32_t code = PrepareRequest(request.handle, false))
        return code;
    CProgress progress(u"Uploading %s: %I64u%% done (%.1f KB/s)", path, length, counters);
    bool sent = false;
    if (length >= kLargePayloadBytes) {
        if (!vxLib::IsWindowsAtLeast(1))
            return HTTP_PAYLOAD_TOO_LARGE;
        const std::u16string header = FormatW(u"Content-Length: %I64u", length);
        // The total length parameter cannot hold this size, so WinHTTP is told to ignore it and
        // the Content-Length header counts instead. A header length of -1 has it measure the
        // zero-terminated text itself.
        sent = WinHttpSendRequest(request.handle, header.c_str(), DWORD(-1), nullptr, 0,
                                  WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH, 0);
    } else {
        sent = WinHttpSendRequest(request.handle, nullptr, 0, nullptr, 0, DWORD(length), 0);
    }
    if (!sent) {
        LogEventInformation(u"WinHttpSendRequest failed with error: %u", GetLastError());
        return CancelledOr(HTTP_UPLOAD_SEND_FAILED);
    }

    for (uint64_t queued = 0; queued < length;) {
        // Checked before each piece, so a cancelled upload stops without reading or hashing
        // another chunk.
        if (IsCancelled())
            return HTTP_CANCELLED;
        const uint8_t* piece = nullptr;
        DWORD count = 0;
        if (int32_t code = nextPiece(piece, count))
            return code;
        // An empty piece would never move queued forward, and the loop would not end.
        if (count == 0)
            return HTTP_FILE_CHANGED;
        DWORD written = 0;
        if (!WinHttpWriteData(request.handle, piece, count, &written)) {
            LogEventInformation(u"WinHttpWriteData failed for file %s with error code: %u", path,
                                GetLastError());
            return CancelledOr(HTTP_UPLOAD_WRITE_FAILED);
        }
        progress.Add(written);
        queued += count;
    }

    DWORD status = 0;
    if (!WinHttpReceiveResponse(request.handle, nullptr)) {
        LogEventInformation(
            u"WinHttpReceiveResponse failed after sending the file %s with error code: %u", path,
            GetLastError());
        return CancelledOr(HTTP_RECEIVE_FAILED);
    }
    progress.Finish();
    if (int32_t code = QueryAnswer(request.handle, path, status))
        return code;
    // The answer goes straight into the caller's text: no buffer of the
    // upload's size is needed for it.
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.handle, &available)) {
            LogEventInformation(u"WinHttpQueryDataAvailable failed for file: %s with error code %u",
                                path, GetLastError());
            return CancelledOr(HTTP_DATA_AVAILABLE_FAILED);
        }
        if (available == 0)
            break;
        // Tested before the text grows, and counts whatever the caller already had in it.
        if (answer.size() + available > kMaxUploadAnswerBytes) {
            LogEventInformation(u"The answer to the upload of %s is over %u bytes", path,
                                uint32_t(kMaxUploadAnswerBytes));
            return HTTP_READ_FAILED;
        }
        // The text is enlarged, filled in place and cut back to what arrived: with 10 bytes held,
        // 100 available and 60 read it goes to 110 and then 70. The cut comes before the error
        // test, so no filler stays behind after a failure.
        const size_t before = answer.size();
        answer.resize(before + available);
        DWORD read = 0;
        const BOOL ok = WinHttpReadData(request.handle, answer.data() + before, available, &read);
        answer.resize(before + read);
        if (!ok) {
            LogEventInformation(u"WinHttpReadData failed: %s with error code %u", path,
                                GetLastError());
            return CancelledOr(HTTP_READ_FAILED);
        }
    }
    m_completed = true;
    return int32_t(status);
}

int32_t HttpRequest::DownloadFile(const std::u16string& path, const CTransferCounters* counters) {
    std::u16string hash;
    uint64_t sizeBytes = 0;
    return DownloadFile(path, counters, hash, sizeBytes);
}

// Writes the body to path and returns the HTTP status; hash and sizeBytes are set only when the
// exchange ran to its end. With an error status the body is read but not written, so the
// destination stays empty and the connection can still be reused. Callers must look at the status
// before they use the file.
int32_t HttpRequest::DownloadFile(const std::u16string& path, const CTransferCounters* counters,
                                  std::u16string& hash, uint64_t& sizeBytes) {
    if (!m_connection)
        return HTTP_NO_CONNECTION;
    vxLib::CFile file;
    if (int32_t code = OpenTransferFile(file, path, true))
        return code;
    if (!file.IsUsable())
        return HTTP_DESTINATION_UNUSABLE;
    RequestHandle request;
    if (int32_t code = PrepareRequest(request.handle, true))
        return code;
    // The total is 0 here because the size is known only from the answer's headers.
    CProgress progress(u"Downloading %s: %I64u%% done (%.1f KB/s)", path, 0, counters);
    if (!WinHttpSendRequest(request.handle, nullptr, 0, nullptr, 0, 0, 0)) {
        LogEventInformation(u"WinHttpSendRequest failed, %u", GetLastError());
        return CancelledOr(HTTP_SEND_FAILED);
    }
    DWORD status = 0;
    if (int32_t code = ReceiveAnswer(request.handle, path, true, status))
        return code;
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.handle, &available)) {
        LogEventInformation(u"WinHttpQueryDataAvailable failed for file: %s with error code %u",
                            path, GetLastError());
        return CancelledOr(HTTP_DATA_AVAILABLE_FAILED);
    }
    const bool success = IsHttpSuccess(int32_t(status));
    const std::u16string sizeText = GetHeader(u"x-kavora-filesize");
    const uint64_t expected = ParseUInt64(sizeText);
    if (success && !sizeText.empty() && expected >= kLargePayloadBytes &&
        !vxLib::IsWindowsAtLeast(1)) {
        LogEventInformation(
            u"Single payloads larger than 4gb are only supported in Vista or later");
        return HTTP_PAYLOAD_TOO_LARGE;
    }
    progress.SetTotal(expected);
    // No larger than the body the answer declares, up to the usual size.
    const std::u16string declared = GetHeader(u"Content-Length");
    // At least 1 byte, at most 2 MiB: a declared 500 gives 500, 0 gives 1 and 10000000 gives
    // 2097152. A body longer than declared still fits, as each read is limited to the buffer.
    const DWORD bufferBytes =
        declared.empty()
            ? kDownloadBufferBytes
            : DWORD(std::clamp<uint64_t>(ParseUInt64(declared), 1, kDownloadBufferBytes));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferBytes]);
    // The file's hash and size come from the bytes as they are written, so
    // that a large download is not read back a second time.
    CSha256Stream fileHash;
    uint64_t fileBytes = 0;
    while (available != 0) {
        // Only a successful body is given up here; the body of an error answer is read to its end.
        if (success && IsCancelled())
            return HTTP_CANCELLED;
        DWORD read = 0;
        if (!WinHttpReadData(request.handle, buffer.get(), std::min(available, bufferBytes),
                             &read)) {
            LogEventInformation(u"WinHttpReadData failed: %s with error code %u", path,
                                GetLastError());
            return CancelledOr(HTTP_READ_FAILED);
        }
        if (success) {
            // A destination that takes no more bytes must not pass for a download.
            if (!file.Write(buffer.get(), read)) {
                TraceError(kTrace, u"Writing the downloaded file failed: %lu", file.GetLastError());
                return HTTP_DESTINATION_UNUSABLE;
            }
            fileHash.Update(buffer.get(), read);
            fileBytes += read;
            progress.Add(read);
        }
        // Asked again after each read; 0 bytes available marks the end of the body and ends the
        // loop.
        if (!WinHttpQueryDataAvailable(request.handle, &available)) {
            LogEventInformation(u"WinHttpQueryDataAvailable failed for file: %s with error code %u",
                                path, GetLastError());
            return CancelledOr(HTTP_DATA_AVAILABLE_FAILED);
        }
    }
    if (success)
        progress.Finish();
    WinHttpCloseHandle(request.handle);
    // Cleared so that the RequestHandle destructor does not close it a second time.
    request.handle = nullptr;
    // The bytes reach the disk before the caller renames the file into
    // place: otherwise a crash after the rename could leave a short file
    // where the user's was. A failed flush fails the download.
    if (success && !file.Flush()) {
        TraceError(kTrace, u"Flushing the downloaded file failed: %lu", file.GetLastError());
        return HTTP_DESTINATION_UNUSABLE;
    }
    file.Close();
    // A failed hash only warns: the file is complete, and the status is still returned.
    if (fileHash.Finish(false, hash) != FILE_HASH_OK)
        TraceWarning(kTrace, u"The downloaded file was not hashed");
    sizeBytes = fileBytes;
    m_completed = true;
    return int32_t(status);
}

// Filled by Send alone; empty until an answer's Location header has carried an id.
std::u16string HttpRequest::GetUploadId() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_uploadId;
}

uint64_t HttpRequest::GetRangeEnd() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_rangeEnd;
}

// Two sources count as cancellation: the flag set by Cancel on this object, and the caller's
// event. The wait of 0 ms only polls the event, and the lock is released before it.
bool HttpRequest::IsCancelled() {
    {
        vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
        if (m_cancelled)
            return true;
    }
    return WaitForSingleObject(m_cancelEvent, 0) != WAIT_TIMEOUT;
}

// Used once a call has failed, to tell a cancellation from a real transport error. Log the last
// error before calling it, since the lock and the wait inside may change that value.
int32_t HttpRequest::CancelledOr(int32_t code) {
    return IsCancelled() ? HTTP_CANCELLED : code;
}

// Only sets the flag, which a transfer sees at its next check. It does not signal the event, so it
// does not by itself end a network call that is already waiting.
void HttpRequest::Cancel() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    m_cancelled = true;
}

// This and the accessors below return copies made under the lock, so a caller never holds a
// reference into the object.
std::u16string HttpRequest::GetMethod() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_method;
}

std::u16string HttpRequest::GetHost() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_host;
}

uint32_t HttpRequest::GetPort() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_port;
}

std::u16string HttpRequest::GetPath() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_path;
}

std::u16string HttpRequest::GetExtra() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_extra;
}

bool HttpRequest::IsSecure() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_secure;
}
