/*
 * Keeps a list of HTTP connections for reuse by host, port and security. Acquire hands out an idle
 * match or opens a new connection, and Release either marks it idle or deletes it. The pool owns
 * the connections throughout; callers hold plain pointers between the two calls. One lock guards
 * the list, the user agent and the timeout, while opening, and closing in Release, happen outside
 * it.
 */
#include "service/backend/HttpConnectionPool.h"

#include <new>
#include <stdexcept>

#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("HTTPConnectionPool");

constexpr const WCHAR* kPoolUserAgent = u"libpyrel";

}  // namespace

HTTPConnectionPool::~HTTPConnectionPool() {
    Clear();
}

// Affects only connections opened later: an idle one is reused with the settings it was opened
// with. The timeout is set last, so a failed copy of the user agent leaves it unchanged.
HRESULT HTTPConnectionPool::Initialize(const WCHAR* userAgent, int32_t timeoutSeconds) {
    if (!userAgent)
        return E_INVALIDARG;
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    try {
        m_userAgent = userAgent;
    } catch (const std::exception& e) {
        TraceError(kTrace, "Initialize: %S", e.what());
        return E_OUTOFMEMORY;
    }
    m_timeout = timeoutSeconds;
    return S_OK;
}

HRESULT HTTPConnectionPool::Acquire(const WCHAR* host, uint32_t port, bool secure,
                                    CWinHttpClient** connection) {
    if (!host || !connection)
        return E_INVALIDARG;
    *connection = nullptr;
    CWinHttpClient* created = nullptr;
    std::u16string userAgent;
    int32_t timeout = 0;
    {
        vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
        // Also applies after Clear, which empties the user agent.
        if (m_userAgent.empty())
            m_userAgent = kPoolUserAgent;
        for (auto& entry : m_connections) {
            if (!entry->IsInUse() && entry->GetHost() == host && entry->GetPort() == port &&
                entry->IsSecure() == secure) {
                entry->SetInUse(true);
                *connection = entry.get();
                return S_OK;
            }
        }
        try {
            auto client = std::make_unique<CWinHttpClient>();
            // Marked before it enters the list, so that no other thread can take it while it is
            // being opened.
            client->SetInUse(true);
            created = client.get();
            m_connections.push_back(std::move(client));
            // Copied because Initialize or Clear may change the member once the lock is released.
            userAgent = m_userAgent;
        } catch (const std::exception& e) {
            TraceError(kTrace, "Acquire: %S", e.what());
            // If copying the user agent threw, the connection is already listed and would stay in
            // use for good. If push_back threw, nothing matches.
            if (created)
                m_connections.remove_if([&](const auto& entry) { return entry.get() == created; });
            return E_OUTOFMEMORY;
        }
        timeout = m_timeout;
    }
    // Opening may take long (the proxy settings are read): outside the lock.
    const HRESULT hr = created->Initialize(userAgent.c_str(), host, port, timeout, secure);
    if (FAILED(hr)) {
        // Declared outside the locked block, so the connection is deleted after the lock is
        // released.
        std::unique_ptr<CWinHttpClient> failed;
        {
            vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
                if (it->get() == created) {
                    failed = std::move(*it);
                    m_connections.erase(it);
                    break;
                }
            }
        }
        TraceWarning(kTrace, u"Connection to %s:%lu not opened: 0x%08X", host, port, uint32_t(hr));
        return hr;
    }
    *connection = created;
    return S_OK;
}

HRESULT HTTPConnectionPool::Release(CWinHttpClient* connection, bool reusable) {
    if (!connection)
        return E_INVALIDARG;
    std::unique_ptr<CWinHttpClient> closed;
    {
        vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
        // The pointer is only compared until it is found, so one the pool does not hold gives
        // E_INVALIDARG without being used.
        auto it = m_connections.begin();
        while (it != m_connections.end() && it->get() != connection) ++it;
        if (it == m_connections.end())
            return E_INVALIDARG;
        if (reusable) {
            connection->SetInUse(false);
            return S_OK;
        }
        closed = std::move(*it);
        m_connections.erase(it);
    }
    // Closed and deleted outside the lock.
    closed.reset();
    return S_OK;
}

// Deletes connections in use as well, so no pointer from Acquire may be used afterwards.
HRESULT HTTPConnectionPool::Clear() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    m_connections.clear();
    m_userAgent.clear();
    m_timeout = 0;
    return S_OK;
}

// Counts idle connections, those in use and those still being opened.
size_t HTTPConnectionPool::GetConnectionCount() {
    vxLib::CLockGuard guard(m_lock, INFINITE, FALSE);
    return m_connections.size();
}
