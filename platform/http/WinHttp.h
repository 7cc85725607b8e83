// The HTTP client calls the back-end client makes, over libcurl: sessions,
// connections and requests as handles, request headers, sending and writing
// the request body, receiving the answer, header queries, reading the body,
// options, proxy credentials and the proxy lookup for a URL.
//
// What callers rely on: HTTP/1.1 only; no "Expect: 100-continue"; only the
// final answer's headers are seen (interim answers, followed redirects and a
// proxy's CONNECT answer are not); send and receive time-outs are inactivity
// limits on the process clock, so tests drive them with a test clock; closing
// a request handle from another thread ends the call blocked on it; the
// server certificate is checked against the system's trust store plus the CA
// file named by VX_HTTP_CA_FILE (checks are never turned off); no proxy is
// used unless one is set on the request (the environment's proxy variables
// are ignored). A session keeps the connections of its requests alive for
// reuse; no connection is shared between sessions.
//
// Every call is synchronous. Failures return FALSE (or null) with the
// thread's last error set to one of the codes below.
#pragma once

#include <cstdint>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

using HINTERNET = void*;
using INTERNET_PORT = uint16_t;

inline constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

inline constexpr int INTERNET_SCHEME_HTTP = 1;
inline constexpr int INTERNET_SCHEME_HTTPS = 2;

// Session access types.
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

// Request flags.
inline constexpr DWORD WINHTTP_FLAG_REFRESH = 0x00000100;
inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;

// Options.
inline constexpr DWORD WINHTTP_OPTION_RESOLVE_TIMEOUT = 2;
inline constexpr DWORD WINHTTP_OPTION_CONNECT_TIMEOUT = 3;
inline constexpr DWORD WINHTTP_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD WINHTTP_OPTION_RECEIVE_TIMEOUT = 6;
inline constexpr DWORD WINHTTP_OPTION_PROXY = 38;
inline constexpr DWORD WINHTTP_OPTION_DISABLE_FEATURE = 63;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY = 88;
// This layer's own option: an event handle (the buffer holds the HANDLE) whose
// signal ends any call of the request that waits on the network, with
// ERROR_WINHTTP_OPERATION_CANCELLED, so that a transfer stuck on a peer that
// neither reads nor answers can still be stopped. Set before the request is sent.
inline constexpr DWORD WINHTTP_OPTION_VX_ABORT_EVENT = 0x7F000001;

inline constexpr DWORD WINHTTP_DISABLE_KEEP_ALIVE = 8;

inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS = 2;

// Header modifiers.
inline constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// Header queries: a level, optionally with a modifier.
inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

// WinHttpSendRequest: the length is given by a Content-Length header.
inline constexpr DWORD WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH = 0;

// Credentials.
inline constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0;
inline constexpr DWORD WINHTTP_AUTH_TARGET_PROXY = 1;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 1;

// Proxy lookup.
inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

// Last errors of the HTTP calls.
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

// The parts of a URL; each text part goes into a buffer of the caller's with
// its capacity in characters (terminator included) in its length, which
// comes back as the part's length without the terminator.
struct URL_COMPONENTS {
    int nScheme = 0;
    WCHAR* lpszHostName = nullptr;
    DWORD dwHostNameLength = 0;
    INTERNET_PORT nPort = 0;
    WCHAR* lpszUrlPath = nullptr;
    DWORD dwUrlPathLength = 0;
    WCHAR* lpszExtraInfo = nullptr;
    DWORD dwExtraInfoLength = 0;
};

struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType = 0;
    // Proxies as "host:port", several separated by ';'. Strings that
    // WinHttpGetProxyForUrl fills are freed with GlobalFree.
    WCHAR* lpszProxy = nullptr;
    WCHAR* lpszProxyBypass = nullptr;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
    DWORD dwFlags = 0;
    DWORD dwAutoDetectFlags = 0;
    const WCHAR* lpszAutoConfigUrl = nullptr;
    BOOL fAutoLogonIfChallenged = FALSE;
};

VX_PLATFORM_API BOOL WinHttpCrackUrl(const WCHAR* url, DWORD urlLength, DWORD flags,
                                     URL_COMPONENTS* components);

VX_PLATFORM_API HINTERNET WinHttpOpen(const WCHAR* userAgent, DWORD accessType,
                                      const WCHAR* proxyName, const WCHAR* proxyBypass,
                                      DWORD flags);
VX_PLATFORM_API HINTERNET WinHttpConnect(HINTERNET session, const WCHAR* serverName,
                                         INTERNET_PORT port, DWORD reserved);
VX_PLATFORM_API HINTERNET WinHttpOpenRequest(HINTERNET connect, const WCHAR* verb,
                                             const WCHAR* objectName, const WCHAR* version,
                                             const WCHAR* referrer, const WCHAR** acceptTypes,
                                             DWORD flags);
// Closes any handle. A request closed while another thread is blocked in a
// call on it ends that call with ERROR_WINHTTP_OPERATION_CANCELLED, and its
// connection is not kept for reuse.
VX_PLATFORM_API BOOL WinHttpCloseHandle(HINTERNET handle);

VX_PLATFORM_API BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer,
                                      DWORD bufferLength);
// Milliseconds; 0 or -1 means no limit. Send and receive are inactivity limits.
VX_PLATFORM_API BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeoutMs,
                                        int connectTimeoutMs, int sendTimeoutMs,
                                        int receiveTimeoutMs);
// headers: "Name: value" lines separated by "\r\n"; length -1 for a
// terminated text. Names match without regard to case.
VX_PLATFORM_API BOOL WinHttpAddRequestHeaders(HINTERNET request, const WCHAR* headers,
                                              DWORD headersLength, DWORD modifiers);
VX_PLATFORM_API BOOL WinHttpSetCredentials(HINTERNET request, DWORD authTargets, DWORD authScheme,
                                           const WCHAR* userName, const WCHAR* password,
                                           void* reserved);

// Connects and sends the request line, the headers and the optional data.
// totalLength is the whole body's length (optional data plus what
// WinHttpWriteData writes after).
VX_PLATFORM_API BOOL WinHttpSendRequest(HINTERNET request, const WCHAR* headers,
                                        DWORD headersLength, void* optional, DWORD optionalLength,
                                        DWORD totalLength, DWORD_PTR context);
VX_PLATFORM_API BOOL WinHttpWriteData(HINTERNET request, const void* buffer, DWORD bytesToWrite,
                                      DWORD* bytesWritten);
VX_PLATFORM_API BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);
// bufferLength in bytes, in and out; a buffer that is too small (or null)
// gives ERROR_INSUFFICIENT_BUFFER with the size needed. Texts are UTF-16
// with their terminator. WINHTTP_QUERY_CUSTOM looks the name up without
// regard to case.
VX_PLATFORM_API BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const WCHAR* name,
                                         void* buffer, DWORD* bufferLength, DWORD* index);
VX_PLATFORM_API BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* bytesAvailable);
VX_PLATFORM_API BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD bytesToRead,
                                     DWORD* bytesRead);

// The proxy for url. Detection by DHCP or DNS does not exist on this system
// and fails with ERROR_WINHTTP_AUTODETECTION_FAILED; a configuration URL is
// fetched (ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT when it cannot be) and
// evaluated by libproxy (ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT when that fails).
// A named proxy comes back in lpszProxy, freed with GlobalFree.
VX_PLATFORM_API BOOL WinHttpGetProxyForUrl(HINTERNET session, const WCHAR* url,
                                           WINHTTP_AUTOPROXY_OPTIONS* options,
                                           WINHTTP_PROXY_INFO* proxyInfo);
