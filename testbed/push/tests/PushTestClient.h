// A blocking client of the push feed for tests: it speaks the wire format of
// PushWire.h over one loopback connection. Every read is bounded by a
// deadline, so a feed that stays silent fails the test instead of hanging it.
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
#include <vector>

#include "testbed/push/PushWire.h"

namespace testbed::pushtest {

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

class PushTestClient {
public:
    explicit PushTestClient(uint16_t port) {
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
    ~PushTestClient() { Close(); }
    PushTestClient(const PushTestClient&) = delete;
    PushTestClient& operator=(const PushTestClient&) = delete;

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

    bool Send(const vxpush::Frame& frame) {
        std::string bytes;
        return vxpush::EncodeFrame(frame, &bytes) && SendRaw(bytes);
    }

    bool Register(uint32_t channel, const std::string& name) {
        return Send(PairFrame(vxpush::FrameType::Register, channel, name));
    }
    bool Unregister(uint32_t channel, const std::string& name) {
        return Send(PairFrame(vxpush::FrameType::Unregister, channel, name));
    }

    // The next frame from the feed; false on the end of the connection, a
    // malformed frame or the deadline.
    bool Read(vxpush::Frame* frame) {
        for (;;) {
            const auto result = m_reader.Next(frame);
            if (result == vxpush::FrameReader::Result::Frame) {
                return true;
            }
            if (result == vxpush::FrameReader::Result::Malformed) {
                return false;
            }
            char buffer[64 * 1024];
            const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                return false;
            }
            m_reader.Append(buffer, static_cast<size_t>(got));
        }
    }

    // Sends a PING and reads up to its PONG, so that the feed has read
    // everything sent before. The frames read on the way are returned.
    bool Sync(std::vector<vxpush::Frame>* before = nullptr) {
        vxpush::Frame ping;
        ping.type = vxpush::FrameType::Ping;
        ping.token = ++m_lastToken;
        if (!Send(ping)) {
            return false;
        }
        vxpush::Frame frame;
        while (Read(&frame)) {
            if (frame.type == vxpush::FrameType::Pong && frame.token == m_lastToken) {
                return true;
            }
            if (before != nullptr) {
                before->push_back(frame);
            }
        }
        return false;
    }

    // True once the feed has closed the connection (frames on the way are skipped).
    bool ReadsEnd() {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (got < 0) {
                return false;  // the deadline passed
            }
        }
    }

private:
    static vxpush::Frame PairFrame(vxpush::FrameType type, uint32_t channel,
                                   const std::string& name) {
        vxpush::Frame frame;
        frame.type = type;
        frame.channel = channel;
        frame.name = name;
        return frame;
    }

    int m_fd = -1;
    bool m_connected = false;
    uint32_t m_lastToken = 0;
    vxpush::FrameReader m_reader;
};

}  // namespace testbed::pushtest
