// Small servers on loopback for the HTTP transport's tests of what the
// testbed does not serve (answers shaped by the test, resets, a second CA,
// redirects between servers): an HTTP(S) server (cpp-httplib) that logs
// every request and can hold a reply until the test releases it, a raw
// socket server that resets or truncates, and a CONNECT proxy that asks for
// Basic credentials. Certificates come from the openssl tool: a test CA that
// signs the server's certificate, and a second CA that nobody trusts.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

struct Certificates {
    std::string folder;
    std::string caFile;       // the CA that signed the server's certificate
    std::string otherCaFile;  // a CA that did not
    std::string certFile;
    std::string keyFile;
    std::string untrustedCertFile;  // signed by the other CA
    std::string untrustedKeyFile;
};
// Made once per process.
const Certificates& TestCertificates();

struct LoggedRequest {
    std::string method;
    std::string path;  // with the query
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    int remotePort = 0;
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A gate a handler waits at until the test opens it.
class Gate {
public:
    void Open();
    void Wait();
    // Blocks until a handler waits at the gate.
    void WaitForWaiter();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiters = 0;
};

class TestServer {
public:
    enum class Kind { Http, Https, HttpsUntrusted };
    explicit TestServer(Kind kind);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Server& Routes() { return *m_server; }
    int Port() const { return m_port; }
    std::string BaseUrl(const std::string& host = "127.0.0.1") const;
    std::vector<LoggedRequest> Log();
    // Distinct client connections seen so far.
    size_t ConnectionCount();

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_secure = false;
    std::mutex m_mutex;
    std::vector<LoggedRequest> m_log;
};

// Accepts connections and answers each by the mode's rule.
class RawServer {
public:
    enum class Mode {
        Reset,          // reads the request, then resets the connection
        TruncatedBody,  // a 200 answer that promises more body than it sends
    };
    explicit RawServer(Mode mode);
    ~RawServer();
    int Port() const { return m_port; }

private:
    void Serve();
    Mode m_mode;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A proxy for CONNECT tunnels that wants "Proxy-Authorization: Basic" with
// the given user and password.
class ConnectProxy {
public:
    ConnectProxy(std::string user, std::string password);
    ~ConnectProxy();
    int Port() const { return m_port; }
    int TunnelCount() const { return m_tunnels; }
    int RefusedCount() const { return m_refused; }

private:
    void Serve();
    void Tunnel(int client);
    std::string m_expected;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_tunnels{0};
    std::atomic<int> m_refused{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
};

}  // namespace httptest
