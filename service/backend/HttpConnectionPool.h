// The back-end client's open connections, by host (compared exactly), port and
// scheme. A request borrows one for its whole life; a connection that served
// its request to the end goes back for reuse, any other is closed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "service/backend/WinHttpClient.h"
#include "vxlib/Source/vxSynchronize.h"

class HTTPConnectionPool {
public:
    HTTPConnectionPool() = default;
    HTTPConnectionPool(const HTTPConnectionPool&) = delete;
    HTTPConnectionPool& operator=(const HTTPConnectionPool&) = delete;
    ~HTTPConnectionPool();

    HRESULT Initialize(const WCHAR* userAgent, int32_t timeoutSeconds);
    HRESULT Acquire(const WCHAR* host, uint32_t port, bool secure, CWinHttpClient** connection);
    HRESULT Release(CWinHttpClient* connection, bool reusable);
    HRESULT Clear();

    // For inspection by tests: how many connections are open, idle or in use.
    size_t GetConnectionCount();

private:
    std::u16string m_userAgent;
    int32_t m_timeout = 0;
    vxLib::CCriticalSection m_lock;
    std::list<std::unique_ptr<CWinHttpClient>> m_connections;
};
