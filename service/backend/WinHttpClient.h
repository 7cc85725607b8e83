// One open connection to one server: a session opened with the client's user
// agent and time-outs, a connect handle for one host and port, the proxy
// settings that apply to every request on it, and the request handles opened
// on it. The connection pool lends it to one request at a time; a private
// client serves a single exchange of its owner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/http/WinHttp.h"
#include "platform/types/HResult.h"
#include "vxlib/Source/vxMemory.h"
#include "vxlib/Source/vxSynchronize.h"

// Called with a new request handle before anything is sent; a negative
// result ends the query with that result.
using WinHttpOptionCallback = HRESULT (*)(HINTERNET request, void* argument);

class CWinHttpClient {
public:
    CWinHttpClient() = default;
    CWinHttpClient(const CWinHttpClient&) = delete;
    CWinHttpClient& operator=(const CWinHttpClient&) = delete;
    ~CWinHttpClient();

    HRESULT Initialize(const WCHAR* userAgent, const WCHAR* host, uint32_t port,
                       int32_t timeoutSeconds, bool secure);
    HRESULT InitializeFromUrl(const WCHAR* userAgent, const WCHAR* url, int32_t timeoutSeconds);
    HRESULT ApplyProxy(HINTERNET request);
    HRESULT Query(const WCHAR* method, const WCHAR* path, const WCHAR* extraHeaders,
                  const void* data, DWORD dataLength, const void* optional, DWORD optionalLength,
                  WinHttpOptionCallback optionCallback, void* callbackArgument, HINTERNET* request);
    HRESULT GetStatus(HINTERNET request, DWORD* status);
    HRESULT GetHeader(HINTERNET request, DWORD infoLevel, vxLib::CMemoryBuffer& bytes);
    HRESULT GetResponse(HINTERNET request, vxLib::CMemoryBuffer& bytes);
    HRESULT CloseRequestHandle(HINTERNET request);
    void CloseAll();

    // Sets the proxy members directly (no caller in the system reads the
    // store any other way).
    void SetProxy(bool autoDetect, const WCHAR* autoConfigUrl, const WCHAR* server, uint32_t port,
                  const WCHAR* userName, const WCHAR* password);
    void SetKeepAliveOff(bool off) { m_keepAliveOff = off; }
    void SetResolveTimeout(bool on) { m_resolveTimeout = on; }
    void SetProxyEnabled(bool on) { m_proxyEnabled = on; }

    HINTERNET GetConnectHandle() const { return m_connect; }
    bool IsSecure() const { return m_secure; }
    const std::u16string& GetHost() const { return m_host; }
    uint32_t GetPort() const { return m_port; }
    int32_t GetTimeout() const { return m_timeout; }
    bool IsProxyEnabled() const { return m_proxyEnabled; }

    // Set and cleared by the connection pool only.
    bool IsInUse() const { return m_inUse; }
    void SetInUse(bool inUse) { m_inUse = inUse; }

private:
    HRESULT OpenSession();
    HRESULT ReadProxySettings();
    HRESULT SetRequestProxy(HINTERNET request, const WCHAR* proxy);
    HRESULT SetProxyCredentials(HINTERNET request);

    struct RequestContext {
        // The optional request data, kept until the request is closed.
        std::string optional;
    };

    bool m_asynchronous = false;
    bool m_proxyEnabled = false;
    bool m_keepAliveOff = false;
    bool m_autoDetect = false;
    bool m_autoConfig = false;
    bool m_manualProxy = false;
    bool m_resolveTimeout = true;
    std::u16string m_host;
    std::u16string m_userAgent;
    std::u16string m_basePath;
    std::u16string m_autoConfigUrl;
    std::u16string m_proxyPassword;
    std::u16string m_proxyUserName;
    std::u16string m_proxyServer;
    uint32_t m_proxyPort = 0;
    uint32_t m_port = 80;
    int32_t m_timeout = 2;
    vxLib::CCriticalSection m_lock;
    HINTERNET m_session = nullptr;
    HINTERNET m_connect = nullptr;
    std::map<HINTERNET, std::unique_ptr<RequestContext>> m_requests;
    bool m_secure = false;
    bool m_inUse = false;
};
