#include "service/backend/tests/HttpTestServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace httptest {
namespace {

void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 and localhost signed by it.
void MakeChain(const std::string& folder, const std::string& name, std::string& ca,
               std::string& cert, std::string& key) {
    const std::string base = folder + "/" + name;
    ca = base + "-ca.pem";
    cert = base + "-server.pem";
    key = base + "-server.key";
    // -nodes leaves the keys unencrypted, so no step stops to ask for a passphrase. The CA key is
    // not handed back because only the signing step below needs it.
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + "-ca -keyout " +
        base + "-ca.key -out " + ca);
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + key + " -out " + base +
        "-server.csr");
    // Clients match the host against the subjectAltName, so both spellings a test may use are
    // listed. Closing the file flushes it before openssl reads it.
    std::FILE* ext = std::fopen((base + "-ext.cnf").c_str(), "w");
    std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\n", ext);
    std::fclose(ext);
    Run("openssl x509 -req -days 2 -in " + base + "-server.csr -CA " + ca + " -CAkey " + base +
        "-ca.key -CAcreateserial -extfile " + base + "-ext.cnf -out " + cert);
}

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
// back. Clients can connect from here on: the backlog holds them until a thread accepts. The
// caller owns the descriptor.
int ListenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("listen failed");
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts one connection, or -1 once stop is set (checked every 100 ms).
int AcceptUnlessStopped(int listenFd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd entry{listenFd, POLLIN, 0};
        // Accepting only after poll reports a connection keeps the thread from blocking where it
        // could not see the flag.
        if (poll(&entry, 1, 100) > 0)
            return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
}

// Reads up to the end of the request headers.
std::string ReadHead(int fd) {
    // Reading byte by byte takes nothing past the blank line: what follows a CONNECT head belongs
    // to the tunnel and must stay in the socket. If the peer closes early, the partial head is
    // returned.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head.push_back(c);
    return head;
}

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a client that
        // has gone would kill the test process with SIGPIPE.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data.remove_prefix(size_t(n));
    }
}

}  // namespace

const Certificates& TestCertificates() {
    static const Certificates certificates = [] {
        Certificates c;
        // The process id keeps test processes running side by side from overwriting each other's
        // keys.
        c.folder =
            std::filesystem::temp_directory_path() / ("vxhttp-certs-" + std::to_string(getpid()));
        std::filesystem::create_directories(c.folder);
        MakeChain(c.folder, "trusted", c.caFile, c.certFile, c.keyFile);
        MakeChain(c.folder, "untrusted", c.otherCaFile, c.untrustedCertFile, c.untrustedKeyFile);
        return c;
    }();
    return certificates;
}

// The gate stays open, so a later Wait returns at once.
void Gate::Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
}

// The waiter counts itself before it blocks and wakes WaitForWaiter. Both kinds of waiter share
// one condition variable, so notify_one could wake the wrong one.
void Gate::Wait() {
    std::unique_lock lock(m_mutex);
    ++m_waiters;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_open; });
}

// The count never goes down, so this also returns when the waiter has already passed the gate.
void Gate::WaitForWaiter() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_waiters > 0; });
}

TestServer::TestServer(Kind kind) : m_secure(kind != Kind::Http) {
    if (kind == Kind::Http) {
        m_server = std::make_unique<httplib::Server>();
    } else {
        const Certificates& c = TestCertificates();
        const bool trusted = kind == Kind::Https;
        m_server = std::make_unique<httplib::SSLServer>(
            (trusted ? c.certFile : c.untrustedCertFile).c_str(),
            (trusted ? c.keyFile : c.untrustedKeyFile).c_str());
    }
    // Generous limits keep the server from closing connections itself, so the connection count
    // reflects what the client does.
    m_server->set_keep_alive_max_count(1000);
    m_server->set_keep_alive_timeout(300);
    m_server->set_read_timeout(300);
    m_server->set_write_timeout(300);
    m_server->set_payload_max_length(size_t(1) << 40);
    // Logged before any handler answers, so that a client that has its
    // answer finds its request in the log.
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        LoggedRequest entry;
        entry.method = request.method;
        entry.path = request.target;
        entry.headers.insert(request.headers.begin(), request.headers.end());
        entry.remotePort = request.remote_port;
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(entry));
        // Unhandled passes the request on to the routes the test has set.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() does nothing until the loop runs: a stop before it would hang the join.
    while (!m_server->is_running()) {
        std::this_thread::yield();
    }
}

// The join waits for running handlers too, so a test must open any gate a handler waits at before
// the server is destroyed.
TestServer::~TestServer() {
    m_server->stop();
    m_thread.join();
}

std::string TestServer::BaseUrl(const std::string& host) const {
    return std::string(m_secure ? "https://" : "http://") + host + ":" + std::to_string(m_port);
}

std::vector<LoggedRequest> TestServer::Log() {
    std::lock_guard lock(m_mutex);
    return m_log;
}

// The client's source port stands for the connection: five requests from ports 50001 and 50002
// count as 2. A connection that sent no request is not counted.
size_t TestServer::ConnectionCount() {
    std::lock_guard lock(m_mutex);
    std::set<int> ports;
    for (const LoggedRequest& entry : m_log) ports.insert(entry.remotePort);
    return ports.size();
}

RawServer::RawServer(Mode mode) : m_mode(mode) {
    m_listen = ListenLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
    m_stop = true;
    // The thread still polls the listening socket until it is joined, so the close comes after.
    m_thread.join();
    close(m_listen);
}

void RawServer::Serve() {
    for (;;) {
        int fd = AcceptUnlessStopped(m_listen, m_stop);
        if (fd < 0)
            return;
        ReadHead(fd);
        if (m_mode == Mode::TruncatedBody) {
            // The body has 15 of the promised 1000 bytes, so the client meets the end of the
            // stream while it still expects 985.
            WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly part of it");
            close(fd);
            continue;
        }
        // A zero linger time makes close send a reset.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
}

ConnectProxy::ConnectProxy(std::string user, std::string password) {
    // The second half of the header pair is the value, "Basic" and the encoded credentials, which
    // Tunnel compares as a whole.
    m_expected = httplib::make_basic_authentication_header(user, password, true).second;
    m_listen = ListenLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
}

ConnectProxy::~ConnectProxy() {
    m_stop = true;
    // The accept thread goes first, so that no worker is added while the list is joined. Tunnel
    // must not take m_mutex, which is held during those joins.
    m_thread.join();
    std::lock_guard lock(m_mutex);
    for (std::thread& worker : m_workers) worker.join();
    close(m_listen);
}

void ConnectProxy::Serve() {
    for (;;) {
        int fd = AcceptUnlessStopped(m_listen, m_stop);
        if (fd < 0)
            return;
        std::lock_guard lock(m_mutex);
        m_workers.emplace_back([this, fd] { Tunnel(fd); });
    }
}

void ConnectProxy::Tunnel(int client) {
    const std::string head = ReadHead(client);
    std::string authorization;
    if (size_t at = head.find("Proxy-Authorization: "); at != std::string::npos) {
        size_t end = head.find("\r\n", at);
        // 21 is the length of "Proxy-Authorization: ". Without the header the value stays empty
        // and the request is refused.
        authorization = head.substr(at + 21, end - at - 21);
    }
    if (head.rfind("CONNECT ", 0) != 0 || authorization != m_expected) {
        // Counted before the answer goes out, so a client that has its reply finds the count
        // raised; m_tunnels follows the same order.
        ++m_refused;
        WriteAll(client,
                 "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                 "realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        close(client);
        return;
    }
    // "CONNECT localhost:8443 HTTP/1.1" gives "localhost:8443" and port 8443. The host is
    // otherwise ignored: the tunnel leads to loopback whatever name was asked for.
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        close(server);
        close(client);
        return;
    }
    ++m_tunnels;
    WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    std::vector<char> buffer(64 * 1024);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!m_stop) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            // Hang-ups and errors are read as well, since the read then reports the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            // The end of either direction closes the whole tunnel.
            if (n <= 0) {
                closed = true;
                break;
            }
            WriteAll(fds[1 - i].fd, std::string_view(buffer.data(), size_t(n)));
        }
        if (closed)
            break;
    }
    close(server);
    close(client);
}

}  // namespace httptest
