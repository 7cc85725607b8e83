// A blocking loopback TCP client for the testbed's tests. Every read is
// bounded by a deadline, so a server that stays silent fails the test
// instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testbed::nettest {

inline constexpr int kDeadlineMs = 20000;

// Waits for a state that another thread reaches; the deadline only bounds a failure.
inline bool WaitUntil(const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!reached()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class LoopbackTestClient {
public:
    explicit LoopbackTestClient(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{kDeadlineMs / 1000, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~LoopbackTestClient() { Close(); }
    LoopbackTestClient(const LoopbackTestClient&) = delete;
    LoopbackTestClient& operator=(const LoopbackTestClient&) = delete;

    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd; }

    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    bool SendRaw(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t sent = send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            at += static_cast<size_t>(sent);
        }
        return true;
    }

    // Appends what arrives next; false on the end of the connection or the deadline.
    bool Receive(std::string* bytes) {
        char buffer[64 * 1024];
        const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return false;
        }
        bytes->append(buffer, static_cast<size_t>(got));
        return true;
    }

    // Everything up to the server's close; false if the deadline passed first.
    bool ReadToEnd(std::string* bytes) {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (got < 0) {
                return false;
            }
            if (bytes != nullptr) {
                bytes->append(buffer, static_cast<size_t>(got));
            }
        }
    }

    // True once the server has closed the connection (bytes on the way are skipped).
    bool ReadsEnd() { return ReadToEnd(nullptr); }

private:
    int m_fd = -1;
    bool m_connected = false;
};

}  // namespace testbed::nettest
