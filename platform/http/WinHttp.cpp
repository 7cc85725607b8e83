/*
 * Implements the WinHTTP client calls on libcurl's multi-socket interface. Handles are numbers in
 * one locked table of shared objects: a session owns the libcurl share, a connection holds its
 * session and keeps idle transfers, and a request holds its connection and one transfer. No worker
 * thread exists: a call locks its request, Pump polls the sockets and timer libcurl asked for, and
 * the callbacks move body and header bytes until the call's condition holds. A request goes
 * through open, options and headers, send, further body writes, receive, then header queries and
 * reads; the flags sent and headersFinal guard that order. Failures come back as FALSE or a null
 * handle with the last error set.
 */
#include "platform/http/WinHttp.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/handles/SyncObjects.h"
#include "platform/http/ProxyScript.h"
#include "platform/memory/Memory.h"
#include "platform/text/Utf.h"

namespace vxplat {

// libcurl calls this while it prepares the TLS context of a new connection. An error returned here
// fails that connection, and ErrorFromCurl turns it into ERROR_WINHTTP_SECURE_FAILURE.
CURLcode AddNamedCaFile(CURL*, void* sslContext, void*) {
    // The system's trust store is loaded already; a CA file named by the
    // environment is trusted as well.
    const char* caFile = std::getenv("VX_HTTP_CA_FILE");
    // An unset variable and an empty one both mean that no extra CA file is wanted.
    if (!caFile || !*caFile)
        return CURLE_OK;
    // The cast holds only while libcurl uses OpenSSL as its TLS backend. The store still belongs
    // to the context, so it is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    // A named file that cannot be loaded ends the connection instead of being skipped, so a wrong
    // path shows up at once.
    if (X509_STORE_load_file(store, caFile) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace vxplat

namespace {

// Answer body bytes held before the transfer pauses until the caller reads.
constexpr size_t kReceiveHoldBytes = 4u * 1024u * 1024u;
// A long because curl_easy_setopt is variadic and reads a long for numeric options; an int here
// would be read wrongly.
constexpr long kTransferBufferBytes = 512 * 1024;
// One redirect more ends the transfer with CURLE_TOO_MANY_REDIRECTS, which the caller sees as
// ERROR_WINHTTP_REDIRECT_FAILED.
constexpr long kMaxRedirects = 10;

// Lets a BOOL function set the last error and return in one statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// UTF-16 to UTF-8. A length of DWORD(-1) means the text ends at its null; any other length is
// taken as given, so a part of a longer string can be passed. Null text and text that cannot be
// converted both give an empty string, which callers must be ready for.
std::string Narrow(const WCHAR* text, DWORD length = DWORD(-1)) {
    if (!text)
        return {};
    std::u16string_view view =
        length == DWORD(-1) ? std::u16string_view(text) : std::u16string_view(text, length);
    return Utf16ToUtf8(view).value_or(std::string());
}

std::u16string Wide(std::string_view bytes) {
    if (auto text = Utf8ToUtf16(bytes))
        return *text;
    // Header bytes that are not UTF-8 are taken as Latin-1.
    std::u16string text;
    // The unsigned type matters: byte 0xE9 becomes U+00E9, where a signed char would be
    // sign-extended to U+FFE9.
    for (unsigned char c : bytes) text.push_back(char16_t(c));
    return text;
}

// Folds only the ASCII letters, so the result does not depend on the process locale. That suits
// header names and URL schemes.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Removes blanks on both sides and line ends only at the back, so a raw header line can be passed:
// " text/html\r\n" gives "text/html". Text of blanks alone gives an empty string.
std::string TrimText(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' ||
                            text[last - 1] == '\r' || text[last - 1] == '\n'))
        --last;
    return std::string(text.substr(first, last - first));
}

// curl_global_init must run before other libcurl use and counts its calls, so the once flag keeps
// it to a single run however many sessions are opened.
void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Stored in each object so that a handle can be checked before it is cast to its real type.
enum class Kind { Session, Connect, Request };

// Limits in milliseconds. sendMs and receiveMs go to Pump, where 0 or less means no limit; they
// bound the time without progress, not the whole call. connectMs goes to libcurl, and only when
// positive.
struct Timeouts {
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
};

// Base of everything in the handle table. The destructor is virtual because the table and the
// calls hold objects as shared_ptr<Object>.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

// Owns the libcurl share through which all requests of the session use the same connections, name
// lookups and TLS sessions. The share keeps a raw pointer to this object, so a Session must stay
// at one address; it is held by shared_ptr and not moved.
struct Session : Object {
    Session() : Object(Kind::Session) {
        // May be null when memory runs out. The options below then fail without effect, and
        // WinHttpOpen checks the pointer before it gives out a handle.
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::Lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::Unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Cleaning up the share calls Lock and Unlock, so it has to happen in the destructor's body,
    // while the mutexes still exist. No easy handle may use the share any more; requests and idle
    // transfers are gone by then because their connection holds the session.
    ~Session() override {
        if (share)
            curl_share_cleanup(share);
    }
    // One mutex for each kind of shared data, so work on the name cache does not hold up the
    // connection pool. The remainder keeps the index inside the array whatever value libcurl
    // passes.
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Session*>(self)->locks[size_t(data) % kLocks].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Session*>(self)->locks[size_t(data) % kLocks].unlock();
    }

    static constexpr size_t kLocks = 8;
    std::mutex locks[kLocks];
    CURLSH* share = nullptr;
    std::string userAgent;
    Timeouts timeouts;
    // Guards timeouts, which one thread may set while another opens a connection or asks for a
    // proxy.
    std::mutex optionsMutex;
};

// The libcurl handles and descriptors a request's transfer runs on. Making
// and closing them costs about as much as a small upload, so a connection
// keeps those of closed requests for its next ones.
struct Transfer {
    // Copying is forbidden because the multi handle's callbacks hold this object's address and the
    // descriptors have one owner. Moving the unique_ptr around is fine, since the address stays
    // the same.
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // The easy handle has to leave the multi handle before either is cleaned up. The
        // descriptors are closed last because libcurl may still call OnTimer, which uses timerFd,
        // during the steps before. Each test lets a half-built transfer from TakeTransfer be
        // destroyed as well.
        if (added)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        if (timerFd >= 0)
            close(timerFd);
        if (closeFd >= 0)
            close(closeFd);
    }

    // Leaves nothing of the last request: the easy handle out of the multi
    // handle (a transfer not finished loses its connection) with every
    // option back at its default, and no wake left pending. Signals stay
    // untouched even while it waits idle.
    void Clear() {
        if (added)
            curl_multi_remove_handle(multi, easy);
        added = false;
        curl_easy_reset(easy);
        // The reset has just undone this option, and without it libcurl may use signals, which a
        // multithreaded process cannot have.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        uint64_t wakes = 0;
        // The eventfd does not block: the first read takes the whole count and the next one fails,
        // which ends the loop. A wake left behind would make every wait of the next request return
        // at once.
        while (read(closeFd, &wakes, sizeof wakes) > 0) {
        }
    }

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool added = false;  // easy is in multi
    // The multi handle's sockets and timer as its callbacks last told them:
    // they belong with the multi handle, not with one request.
    std::map<curl_socket_t, int> sockets;
    // Armed by OnTimer and polled by Pump, which together act as libcurl's timer.
    int timerFd = -1;
    // Set when libcurl wants to be called at once. Pump then does so without a wait.
    bool timerDue = false;
    // Signalled when the request using it is closed.
    int closeFd = -1;
};

struct Connect : Object {
    Connect() : Object(Kind::Connect) {}
    // Declared first so that the transfers kept below, which use the
    // session's share, go before it.
    std::shared_ptr<Session> session;
    // As the caller gave it. An IPv6 address has no brackets here; WinHttpOpenRequest adds them.
    std::string host;
    // INTERNET_DEFAULT_PORT stays as it is here, because the right port depends on whether each
    // request is secure.
    INTERNET_PORT port = 0;
    Timeouts timeouts;
    // Transfers of closed requests, one taken per open request so that
    // requests open at once never share one.
    std::mutex idleMutex;
    // Used as a stack: the transfer put back last is taken first. It holds at most
    // kIdleTransfersKept entries, each already cleared.
    std::vector<std::unique_ptr<Transfer>> idle;
};

// Idle transfers a connection keeps; a caller rarely has more requests open
// at once on one connection.
constexpr size_t kIdleTransfersKept = 4;

// One request header in UTF-8. An empty value is allowed and is still sent; Setup writes it in
// libcurl's special form.
struct Header {
    std::string name;
    std::string value;
};

// One request and the whole state of its transfer. The libcurl callbacks get a raw pointer to it,
// so the easy handle must be reset before the object goes. connect is declared before transfer, so
// the session's share outlives a transfer that is destroyed with the request.
struct Request : Object {
    Request() : Object(Kind::Request) {}
    ~Request() override {
        // Null when the request failed to get a transfer and was never registered.
        if (transfer) {
            // Cleared before it is offered to the connection, so that no other thread can take a
            // transfer that still points at this request.
            transfer->Clear();
            std::lock_guard lock(connect->idleMutex);
            if (connect->idle.size() < kIdleTransfersKept)
                connect->idle.push_back(std::move(transfer));
        }
        // Only once the easy handle no longer points at the list.
        transfer.reset();
        if (headerList)
            curl_slist_free_all(headerList);
    }

    std::shared_ptr<Connect> connect;
    std::string method;
    std::string url;
    bool secure = false;
    Timeouts timeouts;
    DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    bool keepAliveOff = false;
    std::string proxy;  // empty: direct
    std::string proxyUser, proxyPassword;
    std::string serverUser, serverPassword;
    // Unique by name without regard to case as far as MergeHeaders adds them; it replaces or
    // refuses a second one.
    std::vector<Header> headers;

    // Transfer state, touched only by the thread inside a call.
    std::unique_ptr<Transfer> transfer;
    // libcurl does not copy this list, so the request owns it until the easy handle has been
    // reset.
    curl_slist* headerList = nullptr;
    bool sent = false;
    // Set by OnPrereq once a connection is ready to carry the request.
    bool connected = false;
    uint64_t totalLength = 0;
    // Body bytes handed over by the caller so far, the optional data of the send call included. It
    // may not pass totalLength.
    uint64_t bodyQueued = 0;
    // A copy of the send call's optional data, so that sendPtr stays good after that call returns.
    std::string optional;
    // Borrowed: it points into optional or, during WinHttpWriteData, into the caller's buffer, and
    // is null after such a write.
    const char* sendPtr = nullptr;
    size_t sendLeft = 0;
    bool readPaused = false;
    std::string received;
    // Bytes of received before this offset have been read by the caller. The unread amount is
    // received.size() - receivedOffset.
    size_t receivedOffset = 0;
    bool writePaused = false;
    std::string block;  // the current answer's header lines
    std::string finalBlock;
    // Status of the answer in block. It is 0 until a status line with a number has arrived.
    long blockStatus = 0;
    // finalBlock now holds the answer's headers. From here on queries and reads are allowed and
    // further body writes are refused.
    bool headersFinal = false;
    // Set by OnHeader before it ends the transfer itself, so that Pump can report a redirect
    // failure instead of libcurl's general write error.
    bool redirectRefused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    uint64_t lastActivityMs = 0;
    // Atomic because WinHttpCloseHandle sets it without callMutex, which the call it wants to stop
    // is holding.
    std::atomic<bool> closing{false};
    // The caller's abort event, when it gave one.
    std::shared_ptr<vxplat::CWaitableObject> abortEvent;
    // Held for the length of each call, so two threads using one request take turns and the
    // transfer state needs no other lock.
    std::mutex callMutex;
};

// Guards g_table and g_nextHandle. It is held only for lookups and changes of the table, not
// during a transfer.
std::mutex g_tableMutex;
std::unordered_map<uintptr_t, std::shared_ptr<Object>> g_table;
uintptr_t g_nextHandle = 0x1000;

// The table's reference is what keeps an object alive between calls. Numbers only go up in steps
// of 4, the first being 0x1004, so a handle that was closed is not soon given to another object
// and a stale one fails as invalid.
HINTERNET Register(std::shared_ptr<Object> object) {
    std::lock_guard lock(g_tableMutex);
    g_nextHandle += 4;
    g_table.emplace(g_nextHandle, std::move(object));
    return reinterpret_cast<HINTERNET>(g_nextHandle);
}

// The shared_ptr returned keeps the object alive after the table lock is released, even when
// another thread closes the handle meanwhile. Null comes with the last error set: one code for an
// unknown handle, another for a handle of the wrong kind.
template <class T>
std::shared_ptr<T> Find(HINTERNET handle, Kind kind) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second->kind != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    // The static cast is sound only because kind was compared above, so T and kind must agree at
    // each place that calls this.
    return std::static_pointer_cast<T>(it->second);
}

DWORD ErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ERROR_SUCCESS;
        // Reached when libcurl's own connect limit runs out. Pump reports the inactivity limit
        // itself.
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_WINHTTP_TIMEOUT;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return ERROR_WINHTTP_SECURE_FAILURE;
        case CURLE_TOO_MANY_REDIRECTS:
        // Setup limits which protocols a redirect may lead to, and libcurl reports one it must not
        // follow with this code; hence it counts as a failed redirect.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_WINHTTP_REDIRECT_FAILED;
        case CURLE_WEIRD_SERVER_REPLY:
            return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_WINHTTP_OPERATION_CANCELLED;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_URL_MALFORMAT:
            return ERROR_WINHTTP_INVALID_URL;
        default:
            return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

// --- libcurl callbacks --------------------------------------------------

size_t OnRead(char* buffer, size_t size, size_t count, void* self) {
    // Gives libcurl the next bytes of the request body from sendPtr. With 700000 bytes left and
    // room for 524288, it copies 524288 and leaves 175712 for the next call.
    auto& r = *static_cast<Request*>(self);
    if (r.closing)
        return CURL_READFUNC_ABORT;
    const size_t room = size * count;
    // Running out of bytes pauses the upload, because a return of 0 would mean the end of the
    // body. Resume starts it again when WinHttpWriteData has brought more. The declared size tells
    // libcurl when the body is complete.
    if (r.sendLeft == 0) {
        r.readPaused = true;
        return CURL_READFUNC_PAUSE;
    }
    const size_t n = std::min(room, r.sendLeft);
    std::memcpy(buffer, r.sendPtr, n);
    r.sendPtr += n;
    r.sendLeft -= n;
    r.lastActivityMs = vxplat::ClockNowMs();
    return n;
}

size_t OnWrite(char* data, size_t size, size_t count, void* self) {
    // Stores answer body bytes for WinHttpReadData. Returning a count other than n makes libcurl
    // end the transfer, which is how a closing request stops here.
    auto& r = *static_cast<Request*>(self);
    const size_t n = size * count;
    if (r.closing)
        return 0;
    // The first body byte means the headers seen last were the final ones.
    if (!r.headersFinal) {
        r.finalBlock = r.block;
        r.headersFinal = true;
    }
    // libcurl keeps the refused bytes and delivers them again after Resume, so nothing is lost.
    // The test comes before the append, so the unread amount may pass the limit by the last piece
    // taken.
    if (r.received.size() - r.receivedOffset >= kReceiveHoldBytes) {
        r.writePaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // With everything read the buffer starts over, which keeps it from growing behind the offset.
    if (r.receivedOffset > 0 && r.receivedOffset == r.received.size()) {
        r.received.clear();
        r.receivedOffset = 0;
    }
    r.received.append(data, n);
    r.lastActivityMs = vxplat::ClockNowMs();
    return n;
}

// The Location of a redirect answer; none when it is not one that is followed.
std::optional<std::string> FollowedLocation(const Request& r, long status,
                                            const std::string& block) {
    // The tests must agree with what libcurl follows under Setup's options. If this said no where
    // libcurl goes on, OnHeader would take the redirect's headers for the final answer.
    if (r.redirectPolicy == WINHTTP_OPTION_REDIRECT_POLICY_NEVER)
        return std::nullopt;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return std::nullopt;
    size_t pos = 0;
    // Goes through the block line by line. Of the lines "HTTP/1.1 302 Found" and "Location: /next"
    // the first has no colon and is passed over, and the second gives "/next".
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        if (end == std::string::npos)
            end = block.size();
        std::string_view line(block.data() + pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            EqualNoCase(TrimText(line.substr(0, colon)), "location"))
            return TrimText(line.substr(colon + 1));
        pos = end + 1;
    }
    return std::nullopt;
}

// "scheme://host:port" of an absolute URL; empty for a relative one.
std::string OriginOf(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || url.find_first_of("/?#") < scheme)
        return {};
    const size_t end = url.find_first_of("/?#", scheme + 3);
    std::string origin(url.substr(0, end));
    for (char& c : origin) c = char(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

// Credentials other than Authorization, which libcurl itself keeps from
// another host: such a header never follows a redirect there.
bool CarriesCredentials(const Request& r) {
    // Looks at the names only. "X-Auth-Token" counts for its ending, while a header named just
    // "-token" does not, since something must stand before the ending.
    for (const Header& h : r.headers) {
        const std::string_view name = h.name;
        if (EqualNoCase(name, "proxy-authorization") || EqualNoCase(name, "cookie") ||
            (name.size() > 6 && EqualNoCase(name.substr(name.size() - 6), "-token")))
            return true;
    }
    return false;
}

size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    // libcurl calls this with one complete header line at a time, the line end included, for each
    // answer of the transfer: interim ones, redirects and the final one.
    auto& r = *static_cast<Request*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    r.lastActivityMs = vxplat::ClockNowMs();
    // A status line starts a new answer, so the lines of the one before are dropped. After a 302
    // and then a 200, block holds only the lines of the 200.
    if (line.rfind("HTTP/", 0) == 0) {
        r.block.assign(line);
        r.blockStatus = 0;
        size_t space = line.find(' ');
        // In "HTTP/1.1 200 OK" the first space is at 8 and the three characters after it are
        // "200".
        if (space != std::string_view::npos)
            r.blockStatus =
                std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        return n;
    }
    r.block.append(line);
    if (line == "\r\n" || line == "\n") {
        // The end of one answer's headers: interim answers and redirects that
        // will be followed are not the final answer.
        const auto location = FollowedLocation(r, r.blockStatus, r.block);
        if (r.blockStatus >= 200 && !location) {
            r.finalBlock = r.block;
            r.headersFinal = true;
        }
        // Checked at each hop, against the URL that gave this answer. A relative target stays on
        // the same origin and has an empty OriginOf.
        if (location && CarriesCredentials(r)) {
            char* current = nullptr;
            curl_easy_getinfo(r.transfer->easy, CURLINFO_EFFECTIVE_URL, &current);
            const std::string target = OriginOf(*location);
            if (!target.empty() && target != OriginOf(current ? current : "")) {
                r.redirectRefused = true;
                return 0;  // ends the transfer
            }
        }
    }
    return n;
}

// libcurl tells here which sockets it wants watched and for what. Only the latest wish for each
// socket is kept, and Pump builds its poll list from it on each turn.
int OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto& t = *static_cast<Transfer*>(self);
    if (what == CURL_POLL_REMOVE)
        t.sockets.erase(socket);
    else
        t.sockets[socket] = what;
    return 0;
}

// Sets the transfer's timer to libcurl's latest wish, which replaces the one before. 1500 ms
// becomes 1 s and 500000000 ns. A negative value leaves spec at zero, which disarms the timer.
int OnTimer(CURLM*, long timeoutMs, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    itimerspec spec{};
    t.timerDue = false;
    // Zero cannot go to the timerfd, where it would disarm it. libcurl must not be called back
    // from inside its own callback either, so the flag leaves that to Pump.
    if (timeoutMs == 0) {
        t.timerDue = true;
    } else if (timeoutMs > 0) {
        spec.it_value.tv_sec = timeoutMs / 1000;
        spec.it_value.tv_nsec = (timeoutMs % 1000) * 1000000L;
    }
    timerfd_settime(t.timerFd, 0, &spec, nullptr);
    return 0;
}

// An idle transfer of the connection, or a new one; null with the last error
// set when one cannot be made.
std::unique_ptr<Transfer> TakeTransfer(Connect& connect) {
    {
        std::lock_guard lock(connect.idleMutex);
        if (!connect.idle.empty()) {
            // An idle transfer was cleared when its last request went, so it needs no further
            // preparation.
            auto t = std::move(connect.idle.back());
            connect.idle.pop_back();
            return t;
        }
    }
    auto t = std::make_unique<Transfer>();
    // The descriptors come before the libcurl handles, because OnTimer needs timerFd as soon as
    // the multi handle starts to use it.
    t->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    t->closeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (t->timerFd < 0 || t->closeFd < 0) {
        // Read from errno before the return destroys the transfer, since closing descriptors could
        // change errno.
        SetLastErrorFromErrno();
        return nullptr;
    }
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (!t->easy || !t->multi) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    curl_multi_setopt(t->multi, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    // The callbacks belong to the transfer and not to a request, so they stay right when the
    // transfer is used again.
    curl_multi_setopt(t->multi, CURLMOPT_SOCKETDATA, t.get());
    curl_multi_setopt(t->multi, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl_multi_setopt(t->multi, CURLMOPT_TIMERDATA, t.get());
    return t;
}

int OnPrereq(void* self, char*, char*, int, int) {
    // libcurl calls this when the connection stands and before it sends the request on it. It only
    // notes the fact, which WinHttpSendRequest waits for.
    static_cast<Request*>(self)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// --- the transfer driver -----------------------------------------------

void CheckDone(Request& r) {
    int left = 0;
    // Takes every waiting message out of the multi handle. The end of a transfer is reported once,
    // so it is kept in done and result for the calls that follow.
    while (CURLMsg* msg = curl_multi_info_read(r.transfer->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == r.transfer->easy) {
            r.done = true;
            r.result = msg->data.result;
        }
    }
}

// Tells libcurl about an event on one socket, or about a timeout, and then looks whether that
// ended the transfer. The callbacks run inside this call, so sockets, timerDue and the request's
// buffers may all have changed afterwards.
void Act(Request& r, curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(r.transfer->multi, socket, events, &running);
    CheckDone(r);
}

// Runs the transfer until ready() holds or the transfer ends. Returns 0, or
// the error that ended it (the transfer's own, a cancellation or an
// inactivity time-out).
// While it lives, a signal of the request's abort event wakes the calling
// thread's waits, so that the pump sees it however long the network is quiet.
class CAbortWatch {
public:
    // Does nothing for a request without an abort event. The raw pointer is good for the whole
    // watch, since the request holds the event and callMutex keeps the option from being changed.
    explicit CAbortWatch(Request& r) : m_object(r.abortEvent.get()) {
        if (!m_object)
            return;
        // The waiter names the thread that makes the watch, so the watch has to be made and used
        // on the thread that waits in Pump.
        m_waiter.threadId = GetCurrentThreadId();
        m_waiter.wakeFd = vxplat::ThreadWakeFd();
        m_waiter.objects = {m_object};
        std::lock_guard lock(vxplat::SyncMutex());
        m_object->Waiters().Add(&m_waiter);
    }
    ~CAbortWatch() {
        if (!m_object)
            return;
        std::lock_guard lock(vxplat::SyncMutex());
        // The event's list holds the address of m_waiter, so it must be taken out before the
        // member is gone. This is also why the watch cannot be copied.
        m_object->Waiters().Remove(&m_waiter);
    }
    CAbortWatch(const CAbortWatch&) = delete;
    CAbortWatch& operator=(const CAbortWatch&) = delete;

    bool Aborted() {
        if (!m_object)
            return false;
        std::lock_guard lock(vxplat::SyncMutex());
        // Either is enough: the waiter was granted since it was added, or the event is signalled
        // now, which also covers one signalled before the watch began.
        return m_waiter.granted || m_object->IsSignalled(m_waiter.threadId);
    }

private:
    vxplat::CWaitableObject* m_object = nullptr;
    vxplat::CWaiter m_waiter;
};

// limitMs bounds the time without progress: each header, read or write callback moves the
// deadline. With a limit of 30000 and the last activity at 10000 the deadline is 40000, and a
// header arriving at 35000 makes it 65000. A result of 0 can also mean that the transfer ended
// well while ready() never held, so callers check what they got.
template <class Ready>
DWORD Pump(Request& r, int limitMs, Ready ready) {
    r.lastActivityMs = vxplat::ClockNowMs();
    CAbortWatch abort(r);
    Transfer& t = *r.transfer;
    for (;;) {
        // The order of these tests matters. Cancellation comes first; ready() comes before the
        // transfer's end, so bytes that arrived before a failure are still handed out and the
        // error follows once they are read.
        if (r.closing || abort.Aborted())
            return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (ready())
            return 0;
        if (r.done && r.redirectRefused)
            return ERROR_WINHTTP_REDIRECT_FAILED;
        if (r.done)
            return r.result == CURLE_OK ? 0 : ErrorFromCurl(r.result);
        // A new transfer starts here, because adding the easy handle makes libcurl ask for an
        // immediate timeout. The flag is cleared before the call, as OnTimer may set it again
        // during it.
        if (t.timerDue) {
            t.timerDue = false;
            Act(r, CURL_SOCKET_TIMEOUT, 0);
            continue;
        }
        const bool limited = limitMs > 0;
        const uint64_t deadline =
            limited ? r.lastActivityMs + uint64_t(limitMs) : vxplat::kNoDeadline;
        if (limited && vxplat::ClockNowMs() >= deadline)
            return ERROR_WINHTTP_TIMEOUT;
        // Built anew on each turn as a copy, because Act can change t.sockets while the results
        // are being handled. The sockets come first, then the timer, then the close descriptor.
        std::vector<pollfd> fds;
        fds.reserve(t.sockets.size() + 2);
        for (auto [socket, what] : t.sockets) {
            short events = 0;
            if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
                events |= POLLIN;
            if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
                events |= POLLOUT;
            fds.push_back(pollfd{socket, events, 0});
        }
        fds.push_back(pollfd{t.timerFd, POLLIN, 0});
        fds.push_back(pollfd{t.closeFd, POLLIN, 0});
        // May return for a socket, the timer, a close, the abort event or the deadline. Which one
        // it was is not asked for here: the tests at the top of the loop find out again.
        vxplat::WaitForWake(fds.data(), fds.size(), deadline);
        const size_t socketCount = fds.size() - 2;
        // Stops as soon as the transfer is done, because the remaining events have nothing left to
        // act on.
        for (size_t i = 0; i < socketCount && !r.done; ++i) {
            if (!fds[i].revents)
                continue;
            int events = 0;
            // A hang-up is passed on as readable, so that libcurl reads what is left and sees the
            // end of the connection itself.
            if (fds[i].revents & (POLLIN | POLLHUP))
                events |= CURL_CSELECT_IN;
            if (fds[i].revents & POLLOUT)
                events |= CURL_CSELECT_OUT;
            if (fds[i].revents & (POLLERR | POLLNVAL))
                events |= CURL_CSELECT_ERR;
            Act(r, fds[i].fd, events);
        }
        // The close descriptor gets no such branch: r.closing is tested at the top, and
        // Transfer::Clear takes the wake away.
        if (fds[socketCount].revents & POLLIN) {
            uint64_t expirations = 0;
            // The result does not matter. An Act above may have set the timer again, which drops
            // the expiry; the descriptor does not block, so the read then simply fails.
            [[maybe_unused]] ssize_t got = read(t.timerFd, &expirations, sizeof expirations);
            Act(r, CURL_SOCKET_TIMEOUT, 0);
        }
    }
}

// Lets a paused upload or download go on. One libcurl call frees both directions, and one that
// still has nothing to do pauses itself again.
void Resume(Request& r) {
    if (!r.readPaused && !r.writePaused)
        return;
    // Cleared before the call, because libcurl may run OnWrite inside curl_easy_pause and that may
    // pause again; clearing afterwards would lose this.
    r.readPaused = false;
    r.writePaused = false;
    curl_easy_pause(r.transfer->easy, CURLPAUSE_CONT);
    CheckDone(r);
}

// A call on a request: holds it against closing and serializes calls.
struct Call {
    explicit Call(HINTERNET handle) : request(Find<Request>(handle, Kind::Request)) {
        if (request)
            lock = std::unique_lock(request->callMutex);
    }
    // Declared before lock on purpose. Members go in reverse order, so the mutex is released
    // before what may be the last reference to the request that contains it. Null when the handle
    // was bad, with the last error set by Find.
    std::shared_ptr<Request> request;
    std::unique_lock<std::mutex> lock;
};

// The value as text, or an empty string when the caller declared no length.
std::string ContentLengthHeader(const std::vector<Header>& headers) {
    for (const Header& header : headers) {
        if (EqualNoCase(header.name, "Content-Length"))
            return header.value;
    }
    return {};
}

// Every option of the request on its transfer's easy handle, which holds
// only defaults here (new, or cleared when its last request closed).
bool Setup(Request& r) {
    // libcurl copies the string options, so the request's strings need not stay unchanged. The
    // header list is the exception and is kept in headerList.
    CURL* easy = r.transfer->easy;
    curl_easy_setopt(easy, CURLOPT_SHARE, r.connect->session->share);
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // With HTTP/1.1 each answer begins with an "HTTP/" line and ends with a blank one, which is
    // what OnHeader looks for.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, r.connect->session->userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBufferBytes);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferBytes);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &vxplat::AddNamedCaFile);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &r);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &r);
    // Without this the proxy's answer to CONNECT would reach OnHeader, and its 200 would be taken
    // for the server's final answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // When left unset, libcurl's own connect limit stays in force.
    if (r.timeouts.connectMs > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(r.timeouts.connectMs));
    // The connection is closed after the transfer instead of going to the session's shared pool.
    if (r.keepAliveOff)
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

    if (r.redirectPolicy != WINHTTP_OPTION_REDIRECT_POLICY_NEVER) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
        // Under the policy ALWAYS a secure request may be led to http. Under the other following
        // policy it may go to https only, while a plain request may go to either.
        const bool downgrade = r.redirectPolicy == WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                         r.secure && !downgrade ? "https" : "http,https");
    }

    // The environment's proxy variables never apply: no proxy unless set.
    curl_easy_setopt(easy, CURLOPT_PROXY, r.proxy.c_str());
    // Basic credentials are sent without waiting for a challenge, since it is the only scheme
    // allowed. Credentials set without a proxy are left unused.
    if (!r.proxy.empty() && !r.proxyUser.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, r.proxyUser.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, r.proxyPassword.c_str());
    }
    if (!r.serverUser.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, r.serverUser.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, r.serverPassword.c_str());
    }

    // POST and PUT count as having a body even when it is empty, so that a length of 0 is still
    // declared. The method is compared exactly, in capitals.
    const bool hasBody = r.totalLength > 0 || r.method == "POST" || r.method == "PUT";
    if (hasBody) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.totalLength));
        // An upload is a PUT to libcurl unless another method is named.
        if (r.method != "PUT")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "HEAD") {
        // NOBODY rather than a custom method: with the mere name HEAD libcurl would wait for the
        // body that the length header announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    curl_slist* list = nullptr;
    for (const Header& header : r.headers) {
        // The length travels as the body's declared size, never twice.
        if (hasBody && EqualNoCase(header.name, "Content-Length"))
            continue;
        // In libcurl "Name:" with nothing after it removes a header, while "Name;" sends it with
        // an empty value. So {"X-A", ""} becomes "X-A;".
        std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
        list = curl_slist_append(list, line.c_str());
    }
    // The body follows the headers at once, without waiting for an interim answer.
    list = curl_slist_append(list, "Expect:");
    // Stored before the step that can fail, so the request's destructor frees the list either way.
    r.headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (curl_multi_add_handle(r.transfer->multi, easy) != CURLM_OK)
        return false;
    // Tells Clear and the destructor that the easy handle must be taken out of the multi handle.
    r.transfer->added = true;
    return true;
}

// The final answer's status line and headers, each trimmed and ended with CRLF whatever the server
// used. The blank line is kept as the last one, so the text ends with two line ends.
std::u16string RawHeaders(const Request& r) {
    std::string text;
    size_t pos = 0;
    const std::string& block = r.finalBlock;
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        if (end == std::string::npos)
            end = block.size();
        std::string line = TrimText(std::string_view(block).substr(pos, end - pos));
        text += line;
        text += "\r\n";
        pos = end + 1;
        if (line.empty())
            break;
    }
    return Wide(text);
}

// Finds the header called name that has index others of that name before it: with two Set-Cookie
// lines, index 1 gives the second. value is changed only when one is found.
bool FindHeader(const Request& r, std::string_view name, DWORD index, std::string& value) {
    const std::string& block = r.finalBlock;
    // Starting at the first line end passes over the status line.
    size_t pos = block.find('\n');
    DWORD seen = 0;
    while (pos != std::string::npos && pos + 1 < block.size()) {
        size_t start = pos + 1;
        size_t end = block.find('\n', start);
        if (end == std::string::npos)
            end = block.size();
        std::string_view line(block.data() + start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualNoCase(TrimText(line.substr(0, colon)), name)) {
            if (seen++ == index) {
                value = TrimText(line.substr(colon + 1));
                return true;
            }
        }
        pos = end;
    }
    return false;
}

// Lengths are in bytes, and bufferLength must not be null. The length needed counts the
// terminator, the length given on success does not: "200" needs 8 bytes and reports 6.
BOOL CopyOut(const std::u16string& text, void* buffer, DWORD* bufferLength) {
    const DWORD needed = DWORD((text.size() + 1) * sizeof(char16_t));
    if (!buffer || *bufferLength < needed) {
        *bufferLength = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), needed);
    *bufferLength = needed - sizeof(char16_t);
    return TRUE;
}

// Splits "Name: value" lines and appends them to out; blank lines are passed over. After a false
// return, out may hold the lines before the bad one, so callers pass a list of their own.
bool ParseHeaderLines(std::u16string_view text, std::vector<Header>& out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u"\r\n", pos);
        if (end == std::u16string_view::npos)
            end = text.size();
        std::u16string_view line = text.substr(pos, end - pos);
        // May go past the end of the text after a last line without CRLF, which just ends the
        // loop.
        pos = end + 2;
        if (line.empty())
            continue;
        size_t colon = line.find(u':');
        if (colon == std::u16string_view::npos || colon == 0)
            return false;
        std::string name = TrimText(Narrow(line.data(), DWORD(colon)));
        std::string value =
            TrimText(Narrow(line.data() + colon + 1, DWORD(line.size() - colon - 1)));
        // Lines are split only at CRLF, so a lone CR or LF could stand inside a value and start a
        // new header on the wire: "A: b\nC: d" is refused here. A name that could not be converted
        // is empty and refused too.
        if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return false;
        out.push_back(Header{name, value});
    }
    return true;
}

// Adds or replaces the request's headers by the modifiers; 0 or the error.
DWORD MergeHeaders(Request& r, const WCHAR* headers, DWORD headersLength, DWORD modifiers) {
    // A length of DWORD(-1) means that the text ends at its null.
    std::u16string_view text = headersLength == DWORD(-1)
                                   ? std::u16string_view(headers)
                                   : std::u16string_view(headers, headersLength);
    // Parsing goes into a list of its own, so text with a bad line leaves the request's headers as
    // they were.
    std::vector<Header> parsed;
    if (!ParseHeaderLines(text, parsed))
        return ERROR_INVALID_PARAMETER;
    for (Header& header : parsed) {
        auto it = std::find_if(r.headers.begin(), r.headers.end(),
                               [&](const Header& h) { return EqualNoCase(h.name, header.name); });
        // A name already present needs the REPLACE flag. A name repeated within the same text is
        // treated alike, since its first line has been added by then.
        if (it != r.headers.end()) {
            if (!(modifiers & WINHTTP_ADDREQ_FLAG_REPLACE))
                return ERROR_INVALID_PARAMETER;
            it->value = header.value;
            continue;
        }
        // REPLACE alone changes only headers that exist. With ADD, or with neither flag, a new one
        // is added.
        if (!(modifiers & WINHTTP_ADDREQ_FLAG_ADD) && (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE))
            return ERROR_WINHTTP_HEADER_NOT_FOUND;
        r.headers.push_back(std::move(header));
    }
    return 0;
}

}  // namespace

BOOL WinHttpCrackUrl(const WCHAR* url, DWORD urlLength, DWORD, URL_COMPONENTS* components) {
    if (!url || !components)
        return Fail(ERROR_INVALID_PARAMETER);
    // A length of 0 means that the text ends at its null.
    std::u16string_view text =
        urlLength ? std::u16string_view(url, urlLength) : std::u16string_view(url);
    size_t schemeEnd = text.find(u"://");
    if (schemeEnd == std::u16string_view::npos)
        return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::string scheme = Narrow(text.data(), DWORD(schemeEnd));
    int schemeId = 0;
    if (EqualNoCase(scheme, "http"))
        schemeId = INTERNET_SCHEME_HTTP;
    else if (EqualNoCase(scheme, "https"))
        schemeId = INTERNET_SCHEME_HTTPS;
    else
        return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::u16string_view rest = text.substr(schemeEnd + 3);
    size_t authorityEnd = rest.find_first_of(u"/?#");
    std::u16string_view authority = rest.substr(0, authorityEnd);
    std::u16string_view tail = authorityEnd == std::u16string_view::npos
                                   ? std::u16string_view()
                                   : rest.substr(authorityEnd);
    // User and password are dropped, not returned. The last "@" counts, so one inside the password
    // does no harm.
    if (size_t at = authority.rfind(u'@'); at != std::u16string_view::npos)
        authority = authority.substr(at + 1);
    std::u16string_view host = authority;
    INTERNET_PORT port = schemeId == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT
                                                           : INTERNET_DEFAULT_HTTP_PORT;
    size_t portStart = std::u16string_view::npos;
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket.
    // "[::1]:8080" has the bracket at 4, giving the host "::1" and digits from 6 on.
    if (!authority.empty() && authority[0] == u'[') {
        size_t close = authority.find(u']');
        if (close == std::u16string_view::npos)
            return Fail(ERROR_WINHTTP_INVALID_URL);
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != u':')
                return Fail(ERROR_WINHTTP_INVALID_URL);
            portStart = close + 2;
        }
    } else if (size_t colon = authority.find(u':'); colon != std::u16string_view::npos) {
        host = authority.substr(0, colon);
        portStart = colon + 1;
    }
    if (host.empty())
        return Fail(ERROR_WINHTTP_INVALID_URL);
    if (portStart != std::u16string_view::npos) {
        uint32_t value = 0;
        std::u16string_view digits = authority.substr(portStart);
        // "host:" with no digits is an error rather than the default port. Five digits at most
        // also keep value from overflowing; "99999" passes here and fails the range test below.
        if (digits.empty() || digits.size() > 5)
            return Fail(ERROR_WINHTTP_INVALID_URL);
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9')
                return Fail(ERROR_WINHTTP_INVALID_URL);
            value = value * 10 + uint32_t(c - u'0');
        }
        if (value == 0 || value > 65535)
            return Fail(ERROR_WINHTTP_INVALID_URL);
        port = INTERNET_PORT(value);
    }
    // The fragment is meant for the client and is cut before the query is looked for. "/a?b=1#c"
    // gives the path "/a" and the extra "?b=1", question mark included.
    if (size_t hash = tail.find(u'#'); hash != std::u16string_view::npos)
        tail = tail.substr(0, hash);
    size_t query = tail.find(u'?');
    std::u16string_view path = tail.substr(0, query);
    std::u16string_view extra =
        query == std::u16string_view::npos ? std::u16string_view() : tail.substr(query);

    // Copies one part with its terminator. Lengths are in characters: on entry the room, on return
    // the length without the terminator, so "a.example" needs room for 10 and reports 9. A part
    // without a buffer is passed over and its length left alone.
    auto put = [](std::u16string_view part, WCHAR* buffer, DWORD& length) {
        if (!buffer)
            return true;
        if (part.size() + 1 > length)
            return false;
        std::copy(part.begin(), part.end(), buffer);
        buffer[part.size()] = 0;
        length = DWORD(part.size());
        return true;
    };
    if (!put(host, components->lpszHostName, components->dwHostNameLength) ||
        !put(path, components->lpszUrlPath, components->dwUrlPathLength) ||
        !put(extra, components->lpszExtraInfo, components->dwExtraInfoLength))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    components->nScheme = schemeId;
    components->nPort = port;
    return TRUE;
}

// Only the user agent is used of what the caller passes. Proxy settings come per request, through
// WINHTTP_OPTION_PROXY.
HINTERNET WinHttpOpen(const WCHAR* userAgent, DWORD, const WCHAR*, const WCHAR*, DWORD) {
    CurlGlobalInit();
    auto session = std::make_shared<Session>();
    if (!session->share) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    session->userAgent = Narrow(userAgent);
    return Register(std::move(session));
}

// Opens no network connection; it only records where requests will go. The session stays alive
// through this object even after its own handle is closed.
HINTERNET WinHttpConnect(HINTERNET sessionHandle, const WCHAR* serverName, INTERNET_PORT port,
                         DWORD) {
    auto session = Find<Session>(sessionHandle, Kind::Session);
    if (!session)
        return nullptr;
    if (!serverName || !*serverName) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    auto connect = std::make_shared<Connect>();
    connect->session = session;
    connect->host = Narrow(serverName);
    connect->port = port;
    {
        std::lock_guard lock(session->optionsMutex);
        // A copy: changing the session's limits later does not reach connections that exist
        // already.
        connect->timeouts = session->timeouts;
    }
    return Register(std::move(connect));
}

HINTERNET WinHttpOpenRequest(HINTERNET connectHandle, const WCHAR* verb, const WCHAR* objectName,
                             const WCHAR*, const WCHAR*, const WCHAR** acceptTypes, DWORD flags) {
    auto connect = Find<Connect>(connectHandle, Kind::Connect);
    if (!connect)
        return nullptr;
    auto request = std::make_shared<Request>();
    request->connect = connect;
    request->method = verb && *verb ? Narrow(verb) : "GET";
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    // Copied again, so a request has limits of its own from here on.
    request->timeouts = connect->timeouts;
    INTERNET_PORT port = connect->port;
    if (port == INTERNET_DEFAULT_PORT)
        port = request->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    std::string host = connect->host;
    // A colon in a host can only mean an IPv6 address, which a URL needs in brackets: "::1"
    // becomes "[::1]".
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    std::string path = objectName && *objectName ? Narrow(objectName) : "/";
    // Reading path[0] is valid even if the conversion gave an empty string; it then yields the
    // null character and the path becomes "/".
    if (path[0] != '/')
        path = "/" + path;
    request->url = std::string(request->secure ? "https://" : "http://") + host + ":" +
                   std::to_string(port) + path;
    if (acceptTypes) {
        std::string accept;
        // The list of types ends with a null pointer. "text/html" and "text/plain" become one
        // header, "Accept: text/html, text/plain".
        for (const WCHAR** type = acceptTypes; *type; ++type) {
            if (!accept.empty())
                accept += ", ";
            accept += Narrow(*type);
        }
        if (!accept.empty())
            request->headers.push_back(Header{"Accept", accept});
    }
    // Taken at opening and not at sending, so every registered request has a transfer and
    // WinHttpCloseHandle can use its closeFd.
    request->transfer = TakeTransfer(*connect);
    if (!request->transfer)
        return nullptr;
    return Register(std::move(request));
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(g_tableMutex);
        auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_table.end())
            return Fail(ERROR_INVALID_HANDLE);
        // The reference is moved out, so the object's destructor runs after the table lock is
        // released. For a request that destructor does libcurl work and takes the connection's
        // mutex.
        object = std::move(it->second);
        g_table.erase(it);
    }
    if (object->kind == Kind::Request) {
        auto& request = static_cast<Request&>(*object);
        // Set before the wake, so a call woken by closeFd finds it. That call then returns
        // ERROR_WINHTTP_OPERATION_CANCELLED.
        request.closing = true;
        vxplat::WakeFd(request.transfer->closeFd);
    }
    // A call still running on another thread holds the object until it returns.
    return TRUE;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int, int connectTimeoutMs, int sendTimeoutMs,
                        int receiveTimeoutMs) {
    auto apply = [&](Timeouts& t) {
        t.connectMs = connectTimeoutMs;
        t.sendMs = sendTimeoutMs;
        t.receiveMs = receiveTimeoutMs;
    };
    // The handle is tried as each kind in turn. A failed try sets the last error, which has
    // meaning only when all three fail and FALSE is returned.
    if (auto request = Find<Request>(handle, Kind::Request)) {
        std::lock_guard lock(request->callMutex);
        apply(request->timeouts);
        return TRUE;
    }
    if (auto session = Find<Session>(handle, Kind::Session)) {
        std::lock_guard lock(session->optionsMutex);
        apply(session->timeouts);
        return TRUE;
    }
    if (auto connect = Find<Connect>(handle, Kind::Connect)) {
        apply(connect->timeouts);
        return TRUE;
    }
    return FALSE;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD bufferLength) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(g_tableMutex);
        auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_table.end())
            return Fail(ERROR_INVALID_HANDLE);
        object = it->second;
    }
    // Each option handled here takes its value from the buffer, so null is refused once for all of
    // them.
    if (!buffer)
        return Fail(ERROR_INVALID_PARAMETER);
    // Copies the value instead of casting the pointer, so the caller's buffer need not be aligned.
    // It sets no error; each option chooses its own.
    auto dword = [&](DWORD& value) {
        if (bufferLength < sizeof(DWORD))
            return false;
        std::memcpy(&value, buffer, sizeof(DWORD));
        return true;
    };
    DWORD value = 0;
    switch (option) {
        case WINHTTP_OPTION_RESOLVE_TIMEOUT:
        case WINHTTP_OPTION_CONNECT_TIMEOUT:
        case WINHTTP_OPTION_SEND_TIMEOUT:
        case WINHTTP_OPTION_RECEIVE_TIMEOUT: {
            if (!dword(value))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            Timeouts* timeouts = nullptr;
            // Declared outside the branches so that a lock taken in one of them still holds when
            // the limit is written below.
            std::unique_lock<std::mutex> lock;
            if (object->kind == Kind::Session) {
                auto& session = static_cast<Session&>(*object);
                lock = std::unique_lock(session.optionsMutex);
                timeouts = &session.timeouts;
            } else if (object->kind == Kind::Connect) {
                timeouts = &static_cast<Connect&>(*object).timeouts;
            } else {
                auto& request = static_cast<Request&>(*object);
                lock = std::unique_lock(request.callMutex);
                timeouts = &request.timeouts;
            }
            // The value is stored as a signed number, so 0xFFFFFFFF becomes -1, which Pump takes
            // as no limit.
            if (option == WINHTTP_OPTION_CONNECT_TIMEOUT)
                timeouts->connectMs = int(value);
            else if (option == WINHTTP_OPTION_SEND_TIMEOUT)
                timeouts->sendMs = int(value);
            else if (option == WINHTTP_OPTION_RECEIVE_TIMEOUT)
                timeouts->receiveMs = int(value);
            return TRUE;
        }
        default:
            break;
    }
    if (object->kind != Kind::Request)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    auto& request = static_cast<Request&>(*object);
    std::lock_guard lock(request.callMutex);
    // Setup reads these options once, when the request is sent, so a later change is refused
    // instead of being ignored. The limits above may still change, as each call passes its own to
    // Pump.
    if (request.sent)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    switch (option) {
        case WINHTTP_OPTION_VX_ABORT_EVENT: {
            if (bufferLength < sizeof(HANDLE))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            HANDLE event = nullptr;
            std::memcpy(&event, buffer, sizeof(HANDLE));
            std::vector<std::shared_ptr<vxplat::CWaitableObject>> objects;
            if (!event || !vxplat::ReferenceWaitObjects(1, &event, false, objects))
                return Fail(ERROR_INVALID_PARAMETER);
            // The request holds its own reference, so the event object lives as long as the
            // request does.
            request.abortEvent = objects.front();
            return TRUE;
        }
        case WINHTTP_OPTION_REDIRECT_POLICY:
            // The range test relies on WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS being the highest of
            // the policies.
            if (!dword(value) || value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS)
                return Fail(ERROR_INVALID_PARAMETER);
            request.redirectPolicy = value;
            return TRUE;
        case WINHTTP_OPTION_DISABLE_FEATURE:
            if (!dword(value))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            if (value & WINHTTP_DISABLE_KEEP_ALIVE)
                request.keepAliveOff = true;
            return TRUE;
        case WINHTTP_OPTION_PROXY: {
            if (bufferLength < sizeof(WINHTTP_PROXY_INFO))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            const auto& info = *static_cast<const WINHTTP_PROXY_INFO*>(buffer);
            // Any other access type means a direct connection and undoes a proxy set before.
            if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
                request.proxy.clear();
                return TRUE;
            }
            std::string list = Narrow(info.lpszProxy);
            // The first proxy of the list; a "scheme=" prefix names the scheme it serves.
            std::string first = TrimText(list.substr(0, list.find(';')));
            if (size_t eq = first.find('='); eq != std::string::npos)
                first = first.substr(eq + 1);
            if (first.empty())
                return Fail(ERROR_INVALID_PARAMETER);
            request.proxy = first.find("://") == std::string::npos ? "http://" + first : first;
            return TRUE;
        }
        default:
            return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, const WCHAR* headers, DWORD headersLength,
                              DWORD modifiers) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    if (!headers)
        return Fail(ERROR_INVALID_PARAMETER);
    Request& r = *call.request;
    if (r.sent)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (DWORD error = MergeHeaders(r, headers, headersLength, modifiers))
        return Fail(error);
    return TRUE;
}

BOOL WinHttpSetCredentials(HINTERNET handle, DWORD authTargets, DWORD authScheme,
                           const WCHAR* userName, const WCHAR* password, void*) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    // Basic is the only scheme that Setup can hand to libcurl here.
    if (authScheme != WINHTTP_AUTH_SCHEME_BASIC || !userName)
        return Fail(ERROR_INVALID_PARAMETER);
    // Any target other than the proxy is taken as the server. A null password becomes an empty
    // one.
    if (authTargets == WINHTTP_AUTH_TARGET_PROXY) {
        call.request->proxyUser = Narrow(userName);
        call.request->proxyPassword = Narrow(password);
    } else {
        call.request->serverUser = Narrow(userName);
        call.request->serverPassword = Narrow(password);
    }
    return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET handle, const WCHAR* headers, DWORD headersLength, void* optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    Request& r = *call.request;
    if (r.sent)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // Headers given with the send call override those set before, since both flags are passed.
    if (headers && headersLength != 0) {
        if (DWORD error = MergeHeaders(r, headers, headersLength,
                                       WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return Fail(error);
    }
    if (optionalLength && !optional)
        return Fail(ERROR_INVALID_PARAMETER);
    uint64_t total = totalLength;
    // The caller leaves the size to its Content-Length header, which may also exceed what a DWORD
    // can hold. With "Content-Length: 1000" and 200 optional bytes the total is 1000, and 800 are
    // left for WinHttpWriteData.
    if (total == WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH) {
        std::string declared = ContentLengthHeader(r.headers);
        if (!declared.empty())
            total = std::strtoull(declared.c_str(), nullptr, 10);
    }
    if (total < optionalLength)
        total = optionalLength;
    r.totalLength = total;
    r.optional.assign(static_cast<const char*>(optional), optionalLength);
    r.sendPtr = r.optional.data();
    r.sendLeft = r.optional.size();
    r.bodyQueued = optionalLength;
    // Set before Setup, so a request whose setup failed cannot be sent again on a half-prepared
    // handle.
    r.sent = true;
    if (!Setup(r))
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // Returns when the connection stands and libcurl has taken all the bytes given so far. With 20
    // of 100 bytes given, that is when OnRead pauses for more; with all 100 given, when none are
    // left. An early final answer also ends the wait.
    const DWORD error = Pump(r, r.timeouts.sendMs, [&] {
        return r.headersFinal ||
               (r.connected && r.sendLeft == 0 &&
                (r.totalLength == 0 || r.readPaused || r.bodyQueued == r.totalLength));
    });
    if (error)
        return Fail(error);
    return TRUE;
}

BOOL WinHttpWriteData(HINTERNET handle, const void* buffer, DWORD bytesToWrite,
                      DWORD* bytesWritten) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    Request& r = *call.request;
    if (bytesWritten)
        *bytesWritten = 0;
    // Once the final answer is there, the server has decided without the rest of the body, so more
    // of it is refused.
    if (!r.sent || r.headersFinal)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!buffer && bytesToWrite)
        return Fail(ERROR_INVALID_PARAMETER);
    // More than the declared length cannot be sent. With 200 of 1000 bytes queued, 800 are
    // accepted and 801 refused.
    if (r.bodyQueued + bytesToWrite > r.totalLength)
        return Fail(ERROR_INVALID_PARAMETER);
    r.sendPtr = static_cast<const char*>(buffer);
    r.sendLeft = bytesToWrite;
    r.bodyQueued += bytesToWrite;
    // The new bytes must be in place before this, because OnRead has paused the upload and will
    // ask for them again.
    Resume(r);
    // The wait ends when libcurl has copied the bytes, not when the server has them. That is
    // enough to give the buffer back to the caller.
    const DWORD error = Pump(r, r.timeouts.sendMs, [&] { return r.sendLeft == 0; });
    // Counted before sendLeft is cleared below, which would make every write look complete.
    const DWORD written = DWORD(bytesToWrite - r.sendLeft);
    // The caller's buffer is not ours past this call.
    r.sendPtr = nullptr;
    r.sendLeft = 0;
    if (error)
        return Fail(error);
    // The transfer can end without an error while bytes are still left, for instance when the
    // server answers early. That counts as a failed write.
    if (r.done && written < bytesToWrite)
        return Fail(ERROR_WINHTTP_CONNECTION_ERROR);
    if (bytesWritten)
        *bytesWritten = written;
    return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, void*) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    Request& r = *call.request;
    if (!r.sent)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The body must be complete first, as otherwise the server and this call would wait for each
    // other. A transfer that has already ended may pass, so that its result can be reported.
    if (r.bodyQueued < r.totalLength && !r.done)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const DWORD error = Pump(r, r.timeouts.receiveMs, [&] { return r.headersFinal; });
    if (error)
        return Fail(error);
    // OnHeader did not count a redirect it expected to be followed as final. If the transfer ended
    // well without another answer, that one is the answer after all.
    if (!r.headersFinal && r.done && r.blockStatus >= 200) {
        r.finalBlock = r.block;
        r.headersFinal = true;
    }
    if (!r.headersFinal)
        return Fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, const WCHAR* name, void* buffer,
                         DWORD* bufferLength, DWORD* index) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    Request& r = *call.request;
    if (!bufferLength)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!r.headersFinal)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The low 16 bits say what is asked for and the high bits hold the flags.
    const DWORD level = infoLevel & 0xFFFFu;
    const bool number = (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0;
    std::string value;
    if (level == WINHTTP_QUERY_STATUS_CODE) {
        // Holds for the final answer, since headersFinal was checked and blockStatus belongs to
        // the last status line.
        value = std::to_string(r.blockStatus);
    } else if (level == WINHTTP_QUERY_RAW_HEADERS_CRLF) {
        return CopyOut(RawHeaders(r), buffer, bufferLength);
    } else if (level == WINHTTP_QUERY_CUSTOM) {
        if (!name)
            return Fail(ERROR_INVALID_PARAMETER);
        if (!FindHeader(r, Narrow(name), index ? *index : 0, value))
            return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        if (index)
            ++*index;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (number) {
        if (!buffer || *bufferLength < sizeof(DWORD)) {
            *bufferLength = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        // Parsing stops at the first character that is not a digit, and a value without leading
        // digits gives 0.
        DWORD parsed = DWORD(std::strtoul(value.c_str(), nullptr, 10));
        std::memcpy(buffer, &parsed, sizeof parsed);
        *bufferLength = sizeof(DWORD);
        return TRUE;
    }
    return CopyOut(Wide(value), buffer, bufferLength);
}

BOOL WinHttpQueryDataAvailable(HINTERNET handle, DWORD* bytesAvailable) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    Request& r = *call.request;
    if (!r.headersFinal)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The transfer may have paused with a full buffer. Without this it would not go on, and the
    // wait below could end only by time-out.
    Resume(r);
    const DWORD error =
        Pump(r, r.timeouts.receiveMs, [&] { return r.received.size() > r.receivedOffset; });
    if (error)
        return Fail(error);
    const size_t available = r.received.size() - r.receivedOffset;
    // A result of 0 together with TRUE means that the body has ended, because Pump returns without
    // data only when the transfer ended well.
    if (bytesAvailable)
        *bytesAvailable = DWORD(std::min<size_t>(available, UINT32_MAX));
    return TRUE;
}

BOOL WinHttpReadData(HINTERNET handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    Call call(handle);
    if (!call.request)
        return FALSE;
    Request& r = *call.request;
    if (bytesRead)
        *bytesRead = 0;
    if (!r.headersFinal)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!buffer && bytesToRead)
        return Fail(ERROR_INVALID_PARAMETER);
    // Waits only when nothing is held, so a read may return fewer bytes than asked for. A paused
    // download stays paused until the caller has read all that is held or calls
    // WinHttpQueryDataAvailable. TRUE with 0 bytes read marks the end of the body.
    if (r.received.size() == r.receivedOffset) {
        Resume(r);
        const DWORD error =
            Pump(r, r.timeouts.receiveMs, [&] { return r.received.size() > r.receivedOffset; });
        if (error)
            return Fail(error);
    }
    const size_t n = std::min<size_t>(bytesToRead, r.received.size() - r.receivedOffset);
    std::memcpy(buffer, r.received.data() + r.receivedOffset, n);
    r.receivedOffset += n;
    // Emptying the buffer here keeps it from growing over a long download that the caller reads as
    // fast as it comes.
    if (r.receivedOffset == r.received.size()) {
        r.received.clear();
        r.receivedOffset = 0;
    }
    if (bytesRead)
        *bytesRead = DWORD(n);
    return TRUE;
}

// Runs the caller's configuration script for url and gives the proxy it names. It changes nothing
// in the session; the caller passes the result on with WINHTTP_OPTION_PROXY.
BOOL WinHttpGetProxyForUrl(HINTERNET sessionHandle, const WCHAR* url,
                           WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* proxyInfo) {
    auto session = Find<Session>(sessionHandle, Kind::Session);
    if (!session)
        return FALSE;
    if (!url || !options || !proxyInfo)
        return Fail(ERROR_INVALID_PARAMETER);
    // Tested first, so a call that asks for detection fails even when it names a script as well.
    if (options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) {
        // No network announces a configuration script here (no DHCP option,
        // no WPAD host is looked for): detection fails.
        return Fail(ERROR_WINHTTP_AUTODETECTION_FAILED);
    }
    if (!(options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) || !options->lpszAutoConfigUrl)
        return Fail(ERROR_INVALID_PARAMETER);
    CurlGlobalInit();
    int limitMs = 0;
    {
        // The lock covers only the copy of the limits, not the download that follows. With the
        // default limits the script gets 60000 + 30000 = 90000 ms.
        std::lock_guard lock(session->optionsMutex);
        const Timeouts& t = session->timeouts;
        // A limit of 0 or less is none.
        limitMs = t.connectMs > 0 && t.receiveMs > 0 ? t.connectMs + t.receiveMs : 0;
    }
    const vxplat::ProxyChoice choice =
        vxplat::ProxyFromScript(Narrow(options->lpszAutoConfigUrl), Narrow(url), limitMs);
    if (choice.error == vxplat::ProxyScriptError::Download)
        return Fail(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    if (choice.error == vxplat::ProxyScriptError::Evaluate)
        return Fail(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    *proxyInfo = WINHTTP_PROXY_INFO();
    // An empty choice means a direct connection and is a success, not an error.
    proxyInfo->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (choice.proxy.empty())
        return TRUE;
    const std::u16string proxy = Wide(choice.proxy);
    const size_t bytes = (proxy.size() + 1) * sizeof(WCHAR);
    // The caller owns this memory and releases it with GlobalFree, as WinHTTP callers do. The size
    // counts the terminator: "h:80" takes (4 + 1) * 2 = 10 bytes.
    auto* text = static_cast<WCHAR*>(GlobalAlloc(GMEM_FIXED, bytes));
    if (!text)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(text, proxy.c_str(), bytes);
    proxyInfo->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    proxyInfo->lpszProxy = text;
    return TRUE;
}
