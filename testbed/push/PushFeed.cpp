#include "testbed/push/PushFeed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/push/PushWire.h"

namespace testbed {

struct PushFeed::Connection {
    uint64_t id = 0;
    int fd = -1;
    vxpush::FrameReader reader;
    std::string out;  // unsent bytes start at outOffset
    size_t outOffset = 0;
    std::map<Pair, uint32_t> pairs;
    bool dead = false;

    size_t QueuedBytes() const { return out.size() - outOffset; }
};

PushFeed::PushFeed() = default;

PushFeed::~PushFeed() {
    Stop();
}

bool PushFeed::Start(uint16_t port) {
    std::lock_guard guard(m_lock);
    if (m_thread.joinable()) {
        std::fprintf(stderr, "push feed: already started on port %u\n", m_port);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "push feed: socket: %s\n", std::strerror(errno));
        return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressBytes = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressBytes) != 0) {
        std::fprintf(stderr, "push feed: cannot listen on 127.0.0.1:%u: %s\n", port,
                     std::strerror(errno));
        close(fd);
        return false;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        std::fprintf(stderr, "push feed: eventfd: %s\n", std::strerror(errno));
        close(fd);
        return false;
    }
    m_listenFd = fd;
    m_wakeFd = wakeFd;
    m_port = ntohs(address.sin_port);
    m_stopping = false;
    m_thread = std::thread([this] { Serve(); });
    return true;
}

uint16_t PushFeed::Port() const {
    std::lock_guard guard(m_lock);
    return m_port;
}

void PushFeed::Stop() {
    {
        std::lock_guard guard(m_lock);
        if (!m_thread.joinable()) {
            return;
        }
        m_stopping = true;
    }
    Wake();
    m_thread.join();
    std::lock_guard guard(m_lock);
    for (auto& [id, connection] : m_connections) {
        close(connection->fd);
    }
    m_connections.clear();
    close(m_listenFd);
    close(m_wakeFd);
    m_listenFd = -1;
    m_wakeFd = -1;
    m_port = 0;
}

size_t PushFeed::Publish(uint32_t channel, const std::string& name, const std::string& payload) {
    vxpush::Frame frame;
    frame.type = vxpush::FrameType::Publish;
    frame.channel = channel;
    frame.name = name;
    frame.payload = payload;
    std::string bytes;
    if (!vxpush::EncodeFrame(frame, &bytes)) {
        std::fprintf(stderr,
                     "push feed: cannot publish %zu bytes on (%u, \"%s\"): bad name or too large\n",
                     payload.size(), channel, name.c_str());
        return 0;
    }
    const Pair key(channel, name);
    size_t sent = 0;
    bool changed = false;
    {
        std::lock_guard guard(m_lock);
        for (auto& [id, connection] : m_connections) {
            if (connection->dead || connection->pairs.count(key) == 0) {
                continue;
            }
            changed = true;
            if (connection->QueuedBytes() + bytes.size() > kMaxQueuedBytes) {
                Drop(*connection, "its queue is full (the client does not read)");
                continue;
            }
            connection->out += bytes;
            ++sent;
        }
        // Under the lock: Stop() closes the wake event under it.
        if (changed) {
            Wake();
        }
    }
    return sent;
}

size_t PushFeed::DropHolders(const std::string& name) {
    size_t dropped = 0;
    std::lock_guard guard(m_lock);
    for (auto& [id, connection] : m_connections) {
        const bool holds = std::any_of(connection->pairs.begin(), connection->pairs.end(),
                                       [&](const auto& pair) { return pair.first.second == name; });
        if (holds && !connection->dead) {
            Drop(*connection, "dropped on request");
            ++dropped;
        }
    }
    if (dropped) {
        Wake();
    }
    return dropped;
}

std::vector<PushFeed::Registration> PushFeed::Registrations() const {
    std::map<Pair, uint64_t> counts;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, connection] : m_connections) {
            for (const auto& [pair, count] : connection->pairs) {
                counts[pair] += count;
            }
        }
    }
    std::vector<Registration> registrations;
    for (const auto& [pair, count] : counts) {
        const uint64_t capped = std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max());
        registrations.push_back({pair.first, pair.second, static_cast<uint32_t>(capped)});
    }
    return registrations;
}

void PushFeed::Wake() {
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing to do on failure.
    [[maybe_unused]] ssize_t written = write(m_wakeFd, &one, sizeof(one));
}

void PushFeed::Serve() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
        fds.clear();
        ids.clear();
        {
            std::lock_guard guard(m_lock);
            if (m_stopping) {
                return;
            }
            // Dropped connections are closed here, never while poll() may watch them.
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                if (it->second->dead) {
                    close(it->second->fd);
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
            fds.push_back({m_listenFd, POLLIN, 0});
            fds.push_back({m_wakeFd, POLLIN, 0});
            for (const auto& [id, connection] : m_connections) {
                const short events = connection->QueuedBytes() > 0 ? POLLIN | POLLOUT : POLLIN;
                fds.push_back({connection->fd, events, 0});
                ids.push_back(id);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            std::fprintf(stderr, "push feed: poll: %s\n", std::strerror(errno));
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t got = read(m_wakeFd, &count, sizeof(count));
        }
        std::lock_guard guard(m_lock);
        if ((fds[0].revents & POLLIN) != 0) {
            Accept();
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const short revents = fds[i + 2].revents;
            auto it = m_connections.find(ids[i]);
            if (revents == 0 || it == m_connections.end()) {
                continue;
            }
            Connection& connection = *it->second;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !connection.dead) {
                ReadFrom(connection);
            }
            if ((revents & POLLOUT) != 0 && !connection.dead) {
                WriteTo(connection);
            }
        }
    }
}

void PushFeed::Accept() {
    for (;;) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                std::fprintf(stderr, "push feed: accept: %s\n", std::strerror(errno));
            }
            return;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto connection = std::make_unique<Connection>();
        connection->id = m_nextId++;
        connection->fd = fd;
        m_connections.emplace(connection->id, std::move(connection));
    }
}

void PushFeed::ReadFrom(Connection& connection) {
    char buffer[64 * 1024];
    const ssize_t got = recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got == 0) {
        Drop(connection, nullptr);  // the client closed: a clean end
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Drop(connection, std::strerror(errno));
        }
        return;
    }
    connection.reader.Append(buffer, static_cast<size_t>(got));
    vxpush::Frame frame;
    for (;;) {
        const auto result = connection.reader.Next(&frame);
        if (result == vxpush::FrameReader::Result::NeedMore) {
            return;
        }
        if (result == vxpush::FrameReader::Result::Malformed) {
            Drop(connection, "malformed or oversized frame");
            return;
        }
        switch (frame.type) {
            case vxpush::FrameType::Register: {
                Pair key(frame.channel, std::move(frame.name));
                auto it = connection.pairs.find(key);
                if (it == connection.pairs.end()) {
                    if (connection.pairs.size() >= kMaxPairsPerConnection) {
                        Drop(connection, "too many registrations");
                        return;
                    }
                    it = connection.pairs.emplace(std::move(key), 0).first;
                }
                if (it->second == std::numeric_limits<uint32_t>::max()) {
                    Drop(connection, "registration count overflow");
                    return;
                }
                ++it->second;
                break;
            }
            case vxpush::FrameType::Unregister: {
                auto it = connection.pairs.find(Pair(frame.channel, frame.name));
                if (it != connection.pairs.end() && --it->second == 0) {
                    connection.pairs.erase(it);
                }
                break;
            }
            case vxpush::FrameType::Ping: {
                vxpush::Frame pong;
                pong.type = vxpush::FrameType::Pong;
                pong.token = frame.token;
                std::string bytes;
                vxpush::EncodeFrame(pong, &bytes);
                if (connection.QueuedBytes() + bytes.size() > kMaxQueuedBytes) {
                    Drop(connection, "its queue is full (the client does not read)");
                    return;
                }
                connection.out += bytes;
                break;
            }
            default:
                Drop(connection, "a frame only the feed sends");
                return;
        }
    }
}

void PushFeed::WriteTo(Connection& connection) {
    const ssize_t sent = send(connection.fd, connection.out.data() + connection.outOffset,
                              connection.QueuedBytes(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Drop(connection, std::strerror(errno));
        }
        return;
    }
    connection.outOffset += static_cast<size_t>(sent);
    if (connection.outOffset == connection.out.size()) {
        connection.out.clear();
        connection.outOffset = 0;
    } else if (connection.outOffset > connection.out.size() / 2) {
        connection.out.erase(0, connection.outOffset);
        connection.outOffset = 0;
    }
}

void PushFeed::Drop(Connection& connection, const char* why) {
    if (connection.dead) {
        return;
    }
    connection.dead = true;
    connection.pairs.clear();
    connection.out.clear();
    connection.outOffset = 0;
    if (why != nullptr) {
        std::fprintf(stderr, "push feed: dropped connection %" PRIu64 ": %s\n", connection.id, why);
    }
}

}  // namespace testbed
