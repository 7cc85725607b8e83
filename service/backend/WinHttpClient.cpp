/*
 * Runs blocking HTTP exchanges over WinHTTP. Initialize opens one session and one connection to a
 * host and reads the stored proxy settings; Query then opens and sends a request on that
 * connection. GetStatus has to come next, because it receives the response whose headers and body
 * GetHeader and GetResponse read, and CloseRequestHandle ends the request. m_requests ties these
 * steps together: it owns each sent request's handle and data, and the reading methods refuse
 * handles that are not in it. The proxy members are filled from the settings or by SetProxy and
 * applied to each request before it is sent.
 */
#include "service/backend/WinHttpClient.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "include/EventLogWriter.h"
#include "include/ModuleLoader.h"
#include "platform/error/LastError.h"
#include "platform/memory/Memory.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "schema/common/WireParse.h"
#include "service/backend/BackendUtils.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KX_QUIB_WinHttpClient");

constexpr const WCHAR* kProxySettingsKey = u"Connections\\Proxy\\HTTP";
constexpr const WCHAR* kDefaultUserAgent = u"QUIB/Win";

// Listings are not paged: a full listing holds every item of the storage
// space in one answer. An item is about 250 bytes on the wire (ids, times,
// sizes, a 71-byte hash, name and path), about 1.8 KB at most (name and path
// of 255 and 260 three-byte characters). An answer over the wire parser's
// limit cannot be used at all, so that limit is the bound: 64 MiB, some
// 270000 items, or 37000 at their longest.
constexpr size_t kMaxAnswerBytes = size_t(vxwire::kMaxMessageBytes);
// An oversized answer is reported with WinHTTP's code for an invalid server response, so the
// HRESULT alone does not tell the two apart.
constexpr HRESULT kAnswerTooLarge = HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);

// HRESULT_FROM_WIN32(0) is S_OK, so a failed call that left no error code would pass for a
// success; E_FAIL prevents that.
HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// A string value of the key; VXSET_E_NOTFOUND passes through.
HRESULT ReadString(ISettingsKey* key, const WCHAR* name, std::u16string& value) {
    std::vector<WCHAR> buffer(256);
    // The second attempt uses the length reported by the first: a value of 300 characters does not
    // fit into 256, so the buffer grows to 301. If the value has grown again by then, the result
    // is E_FAIL rather than an endless loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD lengthChars = DWORD(buffer.size());
        const HRESULT hr = key->GetString(name, buffer.data(), &lengthChars);
        if (hr == VXSET_E_BUFFERTOOSMALL) {
            buffer.resize(size_t(lengthChars) + 1);
            continue;
        }
        if (FAILED(hr))
            return hr;
        value.assign(buffer.data(), lengthChars);
        return S_OK;
    }
    return E_FAIL;
}

// The body length the answer declares; 0 when it declares none.
uint64_t DeclaredLength(HINTERNET request) {
    WCHAR text[32];
    DWORD sizeBytes = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, u"Content-Length", text, &sizeBytes,
                             nullptr))
        return 0;
    // sizeBytes comes back in bytes without the terminator: "1048576" gives 14, hence 7
    // characters.
    return ParseUInt64(std::u16string_view(text, sizeBytes / sizeof(WCHAR)));
}

}  // namespace

CWinHttpClient::~CWinHttpClient() {
    CloseAll();
}

// Prepares the client for one host. A repeated call closes the old session with all its requests
// first, so handles handed out earlier are no longer valid. If OpenSession fails halfway, a
// session may stay open without a connection; Query refuses to work then, and the next CloseAll
// releases it.
HRESULT CWinHttpClient::Initialize(const WCHAR* userAgent, const WCHAR* host, uint32_t port,
                                   int32_t timeoutSeconds, bool secure) {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    CloseAll();
    try {
        m_host = host ? host : u"";
        m_userAgent = userAgent && *userAgent ? userAgent : kDefaultUserAgent;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_port = port;
    m_timeout = timeoutSeconds;
    m_secure = secure;
    m_asynchronous = false;
    m_proxyEnabled = false;
    HRESULT hr = OpenSession();
    if (FAILED(hr))
        return hr;
    // Proxy settings are optional: if they cannot be read, the client still starts. All four flags
    // are cleared because the reading may have set some of them before it failed.
    hr = ReadProxySettings();
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Proxy settings not read (0x%08X); no proxy", uint32_t(hr));
        m_proxyEnabled = m_autoDetect = m_autoConfig = m_manualProxy = false;
    }
    return S_OK;
}

HRESULT CWinHttpClient::InitializeFromUrl(const WCHAR* userAgent, const WCHAR* url,
                                          int32_t timeoutSeconds) {
    if (!url)
        return E_INVALIDARG;
    // No part can be longer than the whole URL, so its length plus the terminator is enough for
    // each buffer.
    const DWORD capacity = DWORD(std::char_traits<char16_t>::length(url) + 1);
    std::vector<WCHAR> host(capacity), path(capacity);
    URL_COMPONENTS parts;
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = capacity;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = capacity;
    if (!WinHttpCrackUrl(url, 0, 0, &parts))
        return LastErrorResult();
    HRESULT hr = Initialize(userAgent, host.data(), parts.nPort, timeoutSeconds,
                            parts.nScheme == INTERNET_SCHEME_HTTPS);
    if (SUCCEEDED(hr))
        m_basePath.assign(path.data(), parts.dwUrlPathLength);
    return hr;
}

// Opens the session without a proxy, since ApplyProxy sets one on each request. The time-outs are
// set before the connection is made, so that the handles derived from the session take them over.
HRESULT CWinHttpClient::OpenSession() {
    m_session = WinHttpOpen(m_userAgent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!m_session) {
        const DWORD error = GetLastError();
        LogEventError(u"WinHttpOpen call failed, win32 Error=%lu", error);
        return HRESULT_FROM_WIN32(error);
    }
    // WinHTTP counts in milliseconds: 30 becomes 30000, while -1 is passed on as 0xFFFFFFFF, which
    // means no time-out.
    DWORD timeoutMs = m_timeout == -1 ? DWORD(-1) : DWORD(m_timeout) * 1000u;
    const DWORD options[] = {WINHTTP_OPTION_CONNECT_TIMEOUT, WINHTTP_OPTION_SEND_TIMEOUT,
                             WINHTTP_OPTION_RECEIVE_TIMEOUT, WINHTTP_OPTION_RESOLVE_TIMEOUT};
    for (DWORD option : options) {
        // Without m_resolveTimeout, name resolution keeps WinHTTP's own default.
        if (option == WINHTTP_OPTION_RESOLVE_TIMEOUT && !m_resolveTimeout)
            continue;
        if (!WinHttpSetOption(m_session, option, &timeoutMs, sizeof timeoutMs))
            TraceWarning(kTrace, u"Time-out option %lu not set: %lu", option, GetLastError());
    }
    m_connect = WinHttpConnect(m_session, m_host.c_str(), INTERNET_PORT(m_port), 0);
    if (!m_connect) {
        const DWORD error = GetLastError();
        LogEventError(u"WinHttpConnect call failed, win32 Error=%lu", error);
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

// Reads the script URL, the DHCP detection and the manual proxy, each of which can be on
// independently. Without a settings manager it returns S_OK and no proxy is used; a missing key is
// a failure, which Initialize turns into a warning.
HRESULT CWinHttpClient::ReadProxySettings() {
    CSettingsManagerRef loader;
    vxLib::CVorPtr<ISettingsManager> manager;
    if (FAILED(loader.Acquire(&manager)) || !manager)
        return S_OK;
    vxLib::CVorPtr<ISettingsKey> key;
    if (FAILED(manager->GetKey(kProxySettingsKey, &key)) || !key)
        return E_FAIL;
    DWORD value = 0;
    try {
        if (SUCCEEDED(key->GetDword(u"Auto_Config_Enabled", &value)) && value != 0) {
            std::u16string url;
            if (SUCCEEDED(ReadString(key, u"Auto_Config_URL", url))) {
                m_autoConfigUrl = url;
                m_autoConfig = true;
                m_proxyEnabled = true;
            }
        }
        value = 0;
        if (SUCCEEDED(key->GetDword(u"Auto_Detect_DHCP_Enabled", &value)) && value != 0) {
            m_autoDetect = true;
            m_proxyEnabled = true;
        }
        // The manual proxy: S_OK when one is set, VXSET_E_NOTFOUND when none
        // is, E_FAIL when its settings cannot be read.
        HRESULT manual = VXSET_E_NOTFOUND;
        std::u16string server;
        DWORD port = 80;
        value = 0;
        if (SUCCEEDED(key->GetDword(u"Manual_Proxy_Enabled", &value)) && value != 0) {
            manual = ReadString(key, u"Manual_Proxy_Server", server);
            if (manual != VXSET_E_NOTFOUND && (FAILED(manual) || server.empty()))
                manual = E_FAIL;
        }
        if (SUCCEEDED(manual)) {
            // A missing port means 80; any other read error makes the manual proxy unusable.
            const HRESULT hr = key->GetDword(u"Manual_Proxy_Port", &port);
            if (hr == VXSET_E_NOTFOUND)
                port = 80;
            else if (FAILED(hr))
                manual = E_FAIL;
        }
        // A proxy that a script names may ask for the same stored credentials
        // as the manual one; unreadable ones are simply not offered there,
        // while a manual proxy whose credentials cannot be read is not used.
        std::u16string userName, password;
        if (m_proxyEnabled || SUCCEEDED(manual)) {
            const HRESULT user = ReadString(key, u"Username", userName);
            const HRESULT pass = ReadString(key, u"Password", password);
            if (m_proxyEnabled && SUCCEEDED(user))
                m_proxyUserName = userName;
            if (m_proxyEnabled && SUCCEEDED(pass))
                m_proxyPassword = password;
            if (SUCCEEDED(manual) && ((FAILED(user) && user != VXSET_E_NOTFOUND) ||
                                      (FAILED(pass) && pass != VXSET_E_NOTFOUND)))
                manual = E_FAIL;
        }
        // With no manual proxy, the automatic ways found above stay in force.
        if (manual == VXSET_E_NOTFOUND)
            return S_OK;
        // This failure also costs the automatic ways: Initialize answers it by clearing their
        // flags too.
        if (FAILED(manual))
            return manual;
        // The manual proxy reaches the members only after all its checks, so a half-read one is
        // not left behind. The credentials may be empty here, and SetProxyCredentials then offers
        // none.
        m_proxyServer = server;
        m_proxyPort = port;
        m_proxyUserName = userName;
        m_proxyPassword = password;
        m_manualProxy = true;
        m_proxyEnabled = true;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Sets the proxy on the request handle, so it overrides the session's direct access for this
// request only. The cast is needed because the structure's field is not const.
HRESULT CWinHttpClient::SetRequestProxy(HINTERNET request, const WCHAR* proxy) {
    WINHTTP_PROXY_INFO info;
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = const_cast<WCHAR*>(proxy);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info))
        return LastErrorResult();
    return S_OK;
}

// Tries DHCP detection, then the script URL, then the manual proxy. The first lookup that gets an
// answer ends the search, even if that answer is to connect directly; the manual proxy is reached
// only when no lookup is enabled or those that are have failed.
HRESULT CWinHttpClient::ApplyProxy(HINTERNET request) {
    if (!m_proxyEnabled)
        return S_OK;
    if (!request)
        return E_INVALIDARG;
    auto lookUp = [&](WINHTTP_AUTOPROXY_OPTIONS& options, HRESULT& result) {
        std::u16string url = FormatW(u"%s://%s%s", m_secure ? u"https" : u"http", m_host.c_str(),
                                     m_basePath.c_str());
        WINHTTP_PROXY_INFO found;
        if (!WinHttpGetProxyForUrl(m_session, url.c_str(), &options, &found)) {
            TraceInfo(kTrace, u"Proxy lookup failed: %lu", GetLastError());
            return false;
        }
        result = S_OK;
        if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && found.lpszProxy) {
            result = SetRequestProxy(request, found.lpszProxy);
            if (SUCCEEDED(result))
                result = SetProxyCredentials(request);
        }
        // WinHTTP allocates both strings and leaves them to the caller to free, which must wait
        // until the proxy has been set from them.
        if (found.lpszProxy)
            GlobalFree(found.lpszProxy);
        if (found.lpszProxyBypass)
            GlobalFree(found.lpszProxyBypass);
        return true;
    };
    HRESULT result = S_OK;
    if (m_autoDetect) {
        WINHTTP_AUTOPROXY_OPTIONS options;
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP;
        options.fAutoLogonIfChallenged = TRUE;
        if (lookUp(options, result))
            return result;
    }
    if (m_autoConfig && !m_autoConfigUrl.empty()) {
        WINHTTP_AUTOPROXY_OPTIONS options;
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = m_autoConfigUrl.c_str();
        options.fAutoLogonIfChallenged = TRUE;
        if (lookUp(options, result))
            return result;
    }
    if (!m_manualProxy)
        return S_OK;
    if (m_proxyServer.empty())
        return E_FAIL;
    // Port 0 means that none is appended: "proxy" with 8080 gives proxy:8080, with 0 just proxy.
    std::u16string proxy =
        m_proxyPort == 0 ? m_proxyServer : FormatW(u"%s:%lu", m_proxyServer.c_str(), m_proxyPort);
    HRESULT hr = SetRequestProxy(request, proxy.c_str());
    if (FAILED(hr))
        return hr;
    return SetProxyCredentials(request);
}

// Offers Basic credentials to the proxy, not to the server. Unless both name and password are
// present, nothing is set and the result is S_OK, as a proxy may need no login.
HRESULT CWinHttpClient::SetProxyCredentials(HINTERNET request) {
    if (m_proxyUserName.empty() || m_proxyPassword.empty())
        return S_OK;
    if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               m_proxyUserName.c_str(), m_proxyPassword.c_str(), nullptr))
        return LastErrorResult();
    return S_OK;
}

// Opens and sends a request; the response is left for GetStatus. On failure *request is null and
// there is nothing for the caller to close. On success the handle stays in m_requests until
// CloseRequestHandle or CloseAll; a caller that passes no request pointer leaves it to CloseAll.
HRESULT CWinHttpClient::Query(const WCHAR* method, const WCHAR* path, const WCHAR* extraHeaders,
                              const void* data, DWORD dataLength, const void* optional,
                              DWORD optionalLength, WinHttpOptionCallback optionCallback,
                              void* callbackArgument, HINTERNET* request) {
    if (request)
        *request = nullptr;
    if (!m_session || !m_connect)
        return E_UNEXPECTED;
    HINTERNET handle = nullptr;
    try {
        std::u16string object = m_basePath + (path ? path : u"");
        handle = WinHttpOpenRequest(m_connect, method, object.c_str(), nullptr, nullptr, nullptr,
                                    WINHTTP_FLAG_REFRESH | (m_secure ? WINHTTP_FLAG_SECURE : 0));
        if (!handle) {
            const DWORD error = GetLastError();
            LogEventError(u"WinHttpOpenRequest call failed, Win32 ErrorCode=%lu", error);
            return HRESULT_FROM_WIN32(error);
        }
        // The callback sees the handle before it is in m_requests, so a refusal closes it
        // directly; CloseRequestHandle would not find it.
        if (optionCallback) {
            const HRESULT hr = optionCallback(handle, callbackArgument);
            if (FAILED(hr)) {
                WinHttpCloseHandle(handle);
                return hr;
            }
        }
        // The optional data is copied because WinHTTP may use the buffer until the request ends,
        // when the caller's may be gone. kept stays valid after the move: only ownership passes to
        // the map, the object stays where it is.
        auto context = std::make_unique<RequestContext>();
        if (optional && optionalLength)
            context->optional.assign(static_cast<const char*>(optional), optionalLength);
        RequestContext* kept = context.get();
        m_requests.emplace(handle, std::move(context));

        ApplyProxy(handle);
        if (m_keepAliveOff) {
            DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
            if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature))
                TraceWarning(kTrace, u"Keep-alive not turned off: %lu", GetLastError());
        }
        if (extraHeaders && *extraHeaders) {
            if (!WinHttpAddRequestHeaders(handle, extraHeaders, DWORD(-1),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
                // The error is read before the handle is closed, since closing may change the
                // thread's last error.
                const DWORD error = GetLastError();
                LogEventError(u"WinHttpAddRequestHeaders failed: %lu, Win32 ErrorCode=%lu", error,
                              error);
                CloseRequestHandle(handle);
                return HRESULT_FROM_WIN32(error);
            }
        }
        void* optionalData = kept->optional.empty() ? nullptr : kept->optional.data();
        // The total length announces both parts of the body: 100 optional bytes and 4000 of data
        // give 4100. The optional part goes out with the headers, the data with WinHttpWriteData
        // below.
        if (!WinHttpSendRequest(handle, nullptr, 0, optionalData, DWORD(kept->optional.size()),
                                DWORD(kept->optional.size()) + dataLength, 0)) {
            const DWORD error = GetLastError();
            LogEventError(u"WinHttpSendRequest call failed, Win32 ErrorCode=%lu", error);
            CloseRequestHandle(handle);
            return HRESULT_FROM_WIN32(error);
        }
        if (dataLength != 0) {
            DWORD written = 0;
            if (!WinHttpWriteData(handle, data, dataLength, &written)) {
                const DWORD error = GetLastError();
                LogEventError(u"WinHttpWriteData failed: Win32 ErrorCode %lu", error);
                CloseRequestHandle(handle);
                return HRESULT_FROM_WIN32(error);
            }
        }
    } catch (const std::exception& e) {
        TraceError(kTrace, "Query: %S", e.what());
        if (handle)
            CloseRequestHandle(handle);
        return E_OUTOFMEMORY;
    }
    if (request)
        *request = handle;
    return S_OK;
}

// Waits for the response and reads its status as a number. It must run once after Query and before
// GetHeader or GetResponse, because only here is WinHttpReceiveResponse called.
HRESULT CWinHttpClient::GetStatus(HINTERNET request, DWORD* status) {
    if (m_asynchronous)
        return E_UNEXPECTED;
    if (!status || m_requests.find(request) == m_requests.end())
        return E_INVALIDARG;
    if (!WinHttpReceiveResponse(request, nullptr)) {
        const DWORD error = GetLastError();
        LogEventError(u"WinHttpReceiveResponse failed, win32 error: %lu", error);
        return HRESULT_FROM_WIN32(error);
    }
    DWORD size = sizeof(DWORD);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             nullptr, status, &size, nullptr)) {
        const DWORD error = GetLastError();
        LogEventError(u"WinHttpQueryHeaders failed, win32 error: %lu", error);
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

HRESULT CWinHttpClient::GetHeader(HINTERNET request, DWORD infoLevel, vxLib::CMemoryBuffer& bytes) {
    if (m_asynchronous)
        return E_UNEXPECTED;
    if (m_requests.find(request) == m_requests.end())
        return E_INVALIDARG;
    DWORD size = 0;
    // The first query has no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER, which
    // delivers the size in bytes. Any other outcome, such as a header that is not there, is a
    // failure.
    if (WinHttpQueryHeaders(request, infoLevel, nullptr, nullptr, &size, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        const DWORD error = GetLastError();
        TraceWarning(kTrace, u"Header query failed: %lu", error);
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    if (!bytes.Allocate(vxLib::CMemoryBuffer::New, size))
        return E_OUTOFMEMORY;
    if (!WinHttpQueryHeaders(request, infoLevel, nullptr, bytes.GetData(), &size, nullptr)) {
        const DWORD error = GetLastError();
        bytes.Free();
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

// Collects the whole body in a string and hands it over in one piece, so bytes is not touched when
// reading fails.
HRESULT CWinHttpClient::GetResponse(HINTERNET request, vxLib::CMemoryBuffer& bytes) {
    if (m_asynchronous)
        return E_UNEXPECTED;
    if (m_requests.find(request) == m_requests.end())
        return E_INVALIDARG;
    std::string answer;
    try {
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) {
                const DWORD error = GetLastError();
                LogEventError(u"WinHttpQueryDataAvailable failed, win32 error: %lu", error);
                return HRESULT_FROM_WIN32(error);
            }
            if (available == 0)
                break;
            // The declared length is checked once a body comes: an answer
            // without one (304, HEAD) may declare the length it leaves out.
            const uint64_t declaredBytes = answer.empty() ? DeclaredLength(request) : 0;
            if (declaredBytes > kMaxAnswerBytes) {
                LogEventInformation(u"An answer declares %I64u bytes, over %u; not read",
                                    declaredBytes, uint32_t(kMaxAnswerBytes));
                return kAnswerTooLarge;
            }
            // This also bounds a body that declares no length or a wrong one: with 60 MiB read and
            // 5 MiB available, it stops before the buffer grows past 64 MiB.
            if (answer.size() + available > kMaxAnswerBytes) {
                LogEventInformation(u"An answer is over %u bytes", uint32_t(kMaxAnswerBytes));
                return kAnswerTooLarge;
            }
            const size_t before = answer.size();
            // The string grows by what is available and shrinks to what was read: 1000 bytes plus
            // 500 available make 1500, and 300 read leave 1300. Without the second resize, zero
            // bytes would end up in the body.
            answer.resize(before + available);
            DWORD read = 0;
            const BOOL ok = WinHttpReadData(request, answer.data() + before, available, &read);
            answer.resize(before + read);
            if (!ok) {
                const DWORD error = GetLastError();
                LogEventError(u"WinHttpReadData failed, win32 error: %lu", error);
                return HRESULT_FROM_WIN32(error);
            }
            if (read == 0)
                break;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // An empty body is a success; freeing the buffer keeps an earlier answer from being taken for
    // this one.
    if (answer.empty()) {
        bytes.Free();
        return S_OK;
    }
    if (!bytes.SetData(vxLib::CMemoryBuffer::New, answer.data(), DWORD(answer.size())))
        return E_OUTOFMEMORY;
    return S_OK;
}

// An unknown handle is no error, so closing twice does no harm. The handle is closed before its
// context is erased, because the context holds the data WinHTTP may still be using.
HRESULT CWinHttpClient::CloseRequestHandle(HINTERNET request) {
    auto it = m_requests.find(request);
    if (it == m_requests.end())
        return S_OK;
    WinHttpCloseHandle(request);
    m_requests.erase(it);
    return S_OK;
}

// Closes from the inside out: requests, then the connection, then the session. The members are set
// to null, so it can run again, as it does in the destructor after a failed Initialize.
void CWinHttpClient::CloseAll() {
    for (auto& entry : m_requests) WinHttpCloseHandle(entry.first);
    m_requests.clear();
    if (m_connect) {
        WinHttpCloseHandle(m_connect);
        m_connect = nullptr;
    }
    if (m_session) {
        WinHttpCloseHandle(m_session);
        m_session = nullptr;
    }
}

// Adds to the proxy setup: an empty or null argument leaves the earlier value in place, except
// that autoDetect is always taken over. It belongs after Initialize, which clears m_proxyEnabled
// and reads the stored settings again.
void CWinHttpClient::SetProxy(bool autoDetect, const WCHAR* autoConfigUrl, const WCHAR* server,
                              uint32_t port, const WCHAR* userName, const WCHAR* password) {
    m_autoDetect = autoDetect;
    if (autoConfigUrl && *autoConfigUrl) {
        m_autoConfigUrl = autoConfigUrl;
        m_autoConfig = true;
    }
    if (server && *server) {
        m_proxyServer = server;
        m_proxyPort = port;
        m_manualProxy = true;
    }
    if (userName && *userName)
        m_proxyUserName = userName;
    if (password && *password)
        m_proxyPassword = password;
    m_proxyEnabled = true;
}
