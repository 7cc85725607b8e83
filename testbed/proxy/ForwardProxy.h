// The testbed's forward proxy on loopback: CONNECT tunnels and plain requests
// with absolute URIs, to loopback targets only, with Basic proxy credentials
// and a log of every request it answered.
//
// One thread per client connection. Every wait polls the client, the target
// and a stop event together, so Stop() ends open tunnels and clients that
// never finish their headers alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

struct ProxyRequest;
struct ProxyTarget;

struct ProxyLogEntry {
    std::string method, target, user;
    int status;
};

class ForwardProxy {
public:
    ForwardProxy();
    ~ForwardProxy();  // stops
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    // Listens on 127.0.0.1 (port 0 = ephemeral); an empty user means no
    // credentials are asked for. False with a message on stderr.
    bool Start(uint16_t port, std::string user, std::string password);
    uint16_t Port() const;
    // Closes the listening socket and every connection, tunnels included.
    void Stop();

    // One entry per request answered, in the order the answers were decided.
    std::vector<ProxyLogEntry> Log() const;
    // "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:<port>\"; }"
    std::string PacFile() const;

private:
    struct Session {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(int clientFd);
    // Checks the request's target and connects to it; -1 once the client
    // has been answered with the refusal.
    int ConnectTarget(int clientFd, ProxyLogEntry* entry, ProxyTarget* target);
    void Tunnel(int clientFd, int targetFd, ProxyLogEntry* entry, const std::string& early);
    void Forward(int clientFd, int targetFd, const ProxyRequest& request, const ProxyTarget& target,
                 ProxyLogEntry* entry, const std::string& early);
    // Answers with an empty body and closes; logs the answer first.
    void Refuse(int clientFd, const ProxyLogEntry& entry);
    void Record(const ProxyLogEntry& entry);

    mutable std::mutex m_lock;
    int m_listenFd = -1;
    int m_stopFd = -1;
    uint16_t m_port = 0;
    std::string m_user;
    std::string m_password;
    std::vector<ProxyLogEntry> m_log;
    std::list<std::unique_ptr<Session>> m_sessions;
    std::thread m_acceptThread;
};

}  // namespace testbed
