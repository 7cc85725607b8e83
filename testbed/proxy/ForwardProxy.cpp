/*
 * Accepts clients on a loopback socket and serves one request per connection, either as a raw
 * tunnel or as a plain request forwarded with a rewritten head. The accept thread hands a client
 * to its own thread, which reads the head, checks credentials, connects to the target and relays
 * bytes until the target is finished. Blocking waits go through poll together with a stop event,
 * which Stop() sets once to end the threads. The log, session list and port are shared under
 * m_lock; descriptors and credentials are set before the accept thread starts, so the threads read
 * them without it.
 */
#include "testbed/proxy/ForwardProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "testbed/proxy/ProxyRequest.h"

namespace testbed {
namespace {

constexpr const char* kRealm = "vxtestbed";
// What a refused client may still send before its connection is closed.
constexpr size_t kMaxDrainBytes = 1024 * 1024;

// Reads errno, so it must be called straight after the failed socket call, before anything else
// can change it.
bool Retry() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Waits until `fd` has one of `events`; false once the proxy stops.
bool WaitFor(int fd, short events, int stopFd) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // The stop event is looked at first, so a busy connection cannot outrun Stop().
        if (fds[1].revents != 0) {
            return false;
        }
        // A hang-up or error counts as ready too; the caller's next recv or send then reports what
        // happened.
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

// Handles partial sends by dropping what was taken from the view and waiting for room again. Empty
// data returns true without touching the socket, which Tunnel relies on when the client sent
// nothing early. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// would end the process.
bool SendAll(int fd, std::string_view data, int stopFd) {
    while (!data.empty()) {
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && Retry()) {
            if (!WaitFor(fd, POLLOUT, stopFd)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Closed stands for a close, a receive error and a stop alike, and Serve then leaves without an
// answer or a log entry. TooLarge is still answered, with 431.
enum class HeadResult { Head, TooLarge, Closed };

// Reads until the blank line that ends the head, and never more than the bound.
HeadResult ReadHead(int fd, int stopFd, std::string* bytes, size_t* headEnd) {
    char buffer[16 * 1024];
    for (;;) {
        if (!WaitFor(fd, POLLIN, stopFd)) {
            return HeadResult::Closed;
        }
        const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && Retry()) {
            continue;
        }
        if (got <= 0) {
            return HeadResult::Closed;
        }
        // The blank line is four bytes and may be split between two reads, so the search starts
        // three bytes back. If the first read ended in "\r\n\r" and the next brings "\n", the end
        // is still found, without scanning the whole head again.
        const size_t searchFrom = bytes->size() < 3 ? 0 : bytes->size() - 3;
        bytes->append(buffer, static_cast<size_t>(got));
        const size_t end = FindHeadEnd(std::string_view(*bytes).substr(searchFrom));
        if (end != std::string_view::npos) {
            *headEnd = searchFrom + end;
            // The bytes may run on past headEnd into a body or tunnel data, so the bound is
            // checked against the head alone. Serve passes the rest on.
            return *headEnd <= kMaxRequestHeadBytes ? HeadResult::Head : HeadResult::TooLarge;
        }
        if (bytes->size() >= kMaxRequestHeadBytes) {
            return HeadResult::TooLarge;
        }
    }
}

// A non-blocking connection to 127.0.0.1:port, or -1.
int ConnectToLoopback(uint16_t port, int stopFd) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
    }
    // Starts as connect's own errno. Only a finished connection attempt replaces it with SO_ERROR,
    // which is 0 on success; after a stop it is still EINPROGRESS, so the socket is closed below.
    int error = errno;
    if (error == EINPROGRESS && WaitFor(fd, POLLOUT, stopFd)) {
        socklen_t errorBytes = sizeof(error);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorBytes);
    }
    if (error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until the target has closed and everything it sent
// is delivered, an error, or the proxy stops. The client's end of sending is
// passed on as a half close. `fromTarget` sees the target's bytes before the
// client does.
void Relay(int client, int target, int stopFd,
           const std::function<void(std::string_view)>& fromTarget) {
    std::string toTarget;
    std::string toClient;
    bool clientDone = false;
    bool targetDone = false;
    char buffer[64 * 1024];
    for (;;) {
        // The target's close alone is not enough: its last chunk may still be waiting for the
        // client to take it.
        if (targetDone && toClient.empty()) {
            return;
        }
        pollfd fds[3] = {{client, 0, 0}, {target, 0, 0}, {stopFd, POLLIN, 0}};
        // Each direction holds one chunk at most, and a side is read only when its chunk is
        // delivered. A slow receiver thus slows the sender down instead of growing the buffer, and
        // the assign calls below never overwrite unsent bytes.
        if (!clientDone && toTarget.empty()) {
            fds[0].events |= POLLIN;
        }
        if (!toClient.empty()) {
            fds[0].events |= POLLOUT;
        }
        if (!targetDone && toClient.empty()) {
            fds[1].events |= POLLIN;
        }
        if (!toTarget.empty()) {
            fds[1].events |= POLLOUT;
        }
        // A side with nothing to do is left out, so its hang-up cannot spin the loop.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].events == 0) {
                fds[i].fd = -1;
            }
        }
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[2].revents != 0) {
            return;
        }
        const short ready = POLLIN | POLLOUT | POLLHUP | POLLERR;
        // A hang-up or error without POLLIN also leads to recv, which then returns 0 or fails and
        // so settles how that side ended.
        if ((fds[0].events & POLLIN) != 0 && (fds[0].revents & ready) != 0) {
            const ssize_t got = recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0) {
                toTarget.assign(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                clientDone = true;
                // The client was read only because toTarget was empty, so no byte is still owed to
                // the target when its sending side is shut. The answer can still flow back.
                shutdown(target, SHUT_WR);
            } else if (!Retry()) {
                return;
            }
        }
        if ((fds[1].events & POLLIN) != 0 && (fds[1].revents & ready) != 0) {
            const ssize_t got = recv(target, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0) {
                if (fromTarget) {
                    fromTarget(std::string_view(buffer, static_cast<size_t>(got)));
                }
                toClient.assign(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                targetDone = true;
            } else if (!Retry()) {
                return;
            }
        }
        // A chunk read in this same round is tried at once if its receiver showed any event;
        // otherwise it waits for the next poll, which asks for POLLOUT. A send that would block is
        // no error and leaves the chunk as it is.
        for (auto [fd, pending, index] :
             {std::tuple{client, &toClient, 0}, {target, &toTarget, 1}}) {
            if (pending->empty() || (fds[index].revents & ready) == 0) {
                continue;
            }
            const ssize_t sent =
                send(fd, pending->data(), pending->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                pending->erase(0, static_cast<size_t>(sent));
            } else if (sent < 0 && !Retry()) {
                return;
            }
        }
    }
}

const char* ReasonOf(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 407:
            return "Proxy Authentication Required";
        case 431:
            return "Request Header Fields Too Large";
        // The remaining status that reaches Refuse is 502.
        default:
            return "Bad Gateway";
    }
}

// The status of an answer's first line ("HTTP/1.1 200 OK"), or 0.
int StatusOf(std::string_view line) {
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[8] != ' ') {
        return 0;
    }
    int status = 0;
    for (char c : line.substr(9, 3)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        status = status * 10 + (c - '0');
    }
    return status;
}

}  // namespace

ForwardProxy::ForwardProxy() = default;

ForwardProxy::~ForwardProxy() {
    Stop();
}

bool ForwardProxy::Start(uint16_t port, std::string user, std::string password) {
    std::lock_guard guard(m_lock);
    // A joinable accept thread is the mark of a running proxy; Stop() tests the same thing.
    if (m_acceptThread.joinable()) {
        std::fprintf(stderr, "proxy: already started on port %u\n", m_port);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressBytes = sizeof(address);
    // getsockname comes last because with port 0 the system picks the number at bind, and address
    // then holds the real one for m_port.
    if (fd < 0 || stopFd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressBytes) != 0) {
        std::fprintf(stderr, "proxy: cannot listen on 127.0.0.1:%u: %s\n", port,
                     std::strerror(errno));
        for (int open : {fd, stopFd}) {
            if (open >= 0) {
                close(open);
            }
        }
        return false;
    }
    m_listenFd = fd;
    m_stopFd = stopFd;
    m_port = ntohs(address.sin_port);
    m_user = std::move(user);
    m_password = std::move(password);
    // Started after the members are filled, since the new thread uses the descriptors and its
    // sessions the credentials without a lock.
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

uint16_t ForwardProxy::Port() const {
    std::lock_guard guard(m_lock);
    return m_port;
}

void ForwardProxy::Stop() {
    {
        std::lock_guard guard(m_lock);
        if (!m_acceptThread.joinable()) {
            return;
        }
    }
    // The event stays set: every wait of every connection sees it.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(m_stopFd, &one, sizeof(one));
    // The accept thread goes first: once it has ended, no session can be added behind the swap
    // below.
    m_acceptThread.join();
    std::list<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard guard(m_lock);
        sessions.swap(m_sessions);
    }
    // Joined without m_lock, because a session may still need it in Record() to finish; holding it
    // here would deadlock.
    for (auto& session : sessions) {
        session->thread.join();
    }
    std::lock_guard guard(m_lock);
    // Closed only after every thread has been joined, since they poll these descriptors until they
    // end. The log is kept and can still be read after the stop.
    close(m_listenFd);
    close(m_stopFd);
    m_listenFd = -1;
    m_stopFd = -1;
    m_port = 0;
}

std::vector<ProxyLogEntry> ForwardProxy::Log() const {
    std::lock_guard guard(m_lock);
    return m_log;
}

std::string ForwardProxy::PacFile() const {
    return "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
           std::to_string(Port()) + "\"; }";
}

void ForwardProxy::AcceptLoop() {
    for (;;) {
        if (!WaitFor(m_listenFd, POLLIN, m_stopFd)) {
            return;
        }
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (!Retry()) {
                std::fprintf(stderr, "proxy: accept: %s\n", std::strerror(errno));
            }
            continue;
        }
        std::lock_guard guard(m_lock);
        // Reaps finished sessions whenever a new client arrives. Joining under m_lock cannot
        // deadlock, because setting done is the last thing a session's thread does, after its
        // final use of the lock.
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        auto session = std::make_unique<Session>();
        // The thread keeps a plain pointer to its Session. That holds because the list owns the
        // object and drops it only after joining the thread.
        Session* running = session.get();
        running->thread = std::thread([this, fd, running] {
            Serve(fd);
            close(fd);
            running->done = true;
        });
        m_sessions.push_back(std::move(session));
    }
}

void ForwardProxy::Serve(int clientFd) {
    std::string bytes;
    size_t headEnd = 0;
    const HeadResult result = ReadHead(clientFd, m_stopFd, &bytes, &headEnd);
    if (result == HeadResult::Closed) {
        return;
    }
    if (result == HeadResult::TooLarge) {
        // Nothing has been parsed yet, so the log entry has an empty method, target and user.
        Refuse(clientFd, {"", "", "", 431});
        return;
    }
    ProxyRequest request;
    if (!ParseRequestHead(std::string_view(bytes).substr(0, headEnd), &request)) {
        Refuse(clientFd, {"", "", "", 400});
        return;
    }
    std::string user;
    std::string password;
    const std::string* credentials = request.Header("Proxy-Authorization");
    const bool parsed =
        credentials != nullptr && ParseBasicCredentials(*credentials, &user, &password);
    // An empty m_user switches the check off, yet a name the client sent is still logged. With a
    // wrong password the 407 entry carries the name that was tried; without readable credentials
    // it is empty.
    if (!m_user.empty() && !(parsed && user == m_user && password == m_password)) {
        Refuse(clientFd, {request.method, request.target, user, 407});
        return;
    }
    ProxyLogEntry entry{request.method, request.target, user, 0};
    ProxyTarget target;
    const int targetFd = ConnectTarget(clientFd, &entry, &target);
    if (targetFd < 0) {
        return;
    }
    // What arrived in the same reads after the head: the start of a body, or the first tunnel
    // bytes of a client that did not wait. It would be lost if not handed on, as it has already
    // left the socket.
    const std::string early = bytes.substr(headEnd);
    if (request.method == "CONNECT") {
        Tunnel(clientFd, targetFd, &entry, early);
    } else {
        Forward(clientFd, targetFd, request, target, &entry, early);
    }
    close(targetFd);
}

int ForwardProxy::ConnectTarget(int clientFd, ProxyLogEntry* entry, ProxyTarget* target) {
    const bool parsed = entry->method == "CONNECT" ? ParseAuthorityTarget(entry->target, target)
                                                   : ParseAbsoluteTarget(entry->target, target);
    // 0 means the target is acceptable and not yet decided; an unreadable target gives 400 and a
    // host that is not loopback 403. Only 0 goes on to connect, and a failure there becomes 502.
    entry->status = !parsed ? 400 : !IsLoopbackHost(target->host) ? 403 : 0;
    const int targetFd = entry->status == 0 ? ConnectToLoopback(target->port, m_stopFd) : -1;
    if (targetFd < 0) {
        entry->status = entry->status == 0 ? 502 : entry->status;
        Refuse(clientFd, *entry);
    }
    return targetFd;
}

void ForwardProxy::Tunnel(int clientFd, int targetFd, ProxyLogEntry* entry,
                          const std::string& early) {
    // Logged before the relay starts, so an open tunnel is already in the log.
    entry->status = 200;
    Record(*entry);
    if (SendAll(clientFd, "HTTP/1.1 200 Connection established\r\n\r\n", m_stopFd) &&
        SendAll(targetFd, early, m_stopFd)) {
        Relay(clientFd, targetFd, m_stopFd, nullptr);
    }
}

void ForwardProxy::Forward(int clientFd, int targetFd, const ProxyRequest& request,
                           const ProxyTarget& target, ProxyLogEntry* entry,
                           const std::string& early) {
    // One request per connection: the target closes after its answer, which
    // ends the exchange with the client too.
    std::string head = request.method + " " + target.path + " " + request.version + "\r\n";
    for (const auto& [name, value] : request.headers) {
        if (!IsHopByHopHeader(name)) {
            head += name + ": " + value + "\r\n";
        }
    }
    head += "Connection: close\r\n\r\n";
    std::string firstLine;
    bool recorded = false;
    if (SendAll(targetFd, head + early, m_stopFd)) {
        Relay(clientFd, targetFd, m_stopFd, [&](std::string_view data) {
            // Runs for each chunk from the target, but only until the status is known. The first
            // line may come in pieces, so they are collected until a CRLF or 1024 bytes; a line
            // that is no HTTP status is logged as 502. The entry is recorded before the client
            // gets the chunk that completes the line.
            if (recorded) {
                return;
            }
            firstLine.append(data.substr(0, 1024));
            const size_t end = firstLine.find("\r\n");
            if (end == std::string::npos && firstLine.size() < 1024) {
                return;
            }
            const int status = StatusOf(std::string_view(firstLine).substr(0, end));
            entry->status = status != 0 ? status : 502;
            Record(*entry);
            recorded = true;
        });
    }
    if (recorded) {
        return;
    }
    entry->status = 502;
    if (firstLine.empty()) {
        Refuse(clientFd, *entry);  // the target closed without a word
    } else {
        // Part of a first line came in and may already be with the client, so a refusal cannot
        // follow it; the 502 is only logged.
        Record(*entry);
    }
}

// Logs before sending, so a client that has the answer finds its entry in the log. The descriptor
// stays open here and is closed by the session's thread after Serve returns.
void ForwardProxy::Refuse(int clientFd, const ProxyLogEntry& entry) {
    Record(entry);
    std::string answer = "HTTP/1.1 " + std::to_string(entry.status) + " " + ReasonOf(entry.status) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (entry.status == 407) {
        answer += "Proxy-Authenticate: Basic realm=\"" + std::string(kRealm) + "\"\r\n";
    }
    answer += "\r\n";
    if (!SendAll(clientFd, answer, m_stopFd)) {
        return;
    }
    // Read what the client still sends before closing, so that the close does
    // not reset the connection and lose the answer on its way.
    shutdown(clientFd, SHUT_WR);
    char buffer[16 * 1024];
    size_t drained = 0;
    // Ends at the client's close, a receive error, a stop or the bound. The bound is tested before
    // a read, so the last one may pass it by less than one buffer.
    while (drained < kMaxDrainBytes && WaitFor(clientFd, POLLIN, m_stopFd)) {
        const ssize_t got = recv(clientFd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && Retry()) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        drained += static_cast<size_t>(got);
    }
}

void ForwardProxy::Record(const ProxyLogEntry& entry) {
    std::lock_guard guard(m_lock);
    m_log.push_back(entry);
}

}  // namespace testbed
