// The testbed's plain-HTTP server: the library's request handling over a
// connection loop of our own. The library's socket stream asks the kernel
// whether the socket is ready before every read and write, reads 4 KiB at a
// time and writes an answer's head and body in two calls; this one waits only
// where a call would block, reads ahead into a larger buffer and sends an
// answer in one call. HTTPS keeps the library's own loop.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <vector>

namespace testbed {

// A connected socket as the library's handlers see it. Writes are gathered
// and leave in one call when the answer is done, when they outgrow the
// buffer, or before a read that has to wait for the peer (so that an interim
// answer such as "100 Continue" is out before the body is awaited).
class ConnectionStream final : public httplib::Stream {
public:
    static constexpr size_t kReadBufferBytes = 64 * 1024;
    static constexpr size_t kWriteBufferBytes = 64 * 1024;

    // The time-outs bound each read and each write that waits for the peer.
    ConnectionStream(int fd, time_t readTimeoutSec, time_t readTimeoutUsec, time_t writeTimeoutSec,
                     time_t writeTimeoutUsec);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    // Sends what is gathered; false when the socket failed (now or before).
    bool Flush();
    // Waits up to timeoutMs (negative: no limit) for the next request's first
    // bytes; true at once when they are read ahead already, and also when
    // the peer has closed (the read then finds the end).
    bool WaitForRequest(int timeoutMs);

private:
    bool SendAll(const char* head, size_t headBytes, const char* body, size_t bodyBytes);

    int fd_;
    std::vector<char> readBuffer_;
    size_t readNext_ = 0;
    size_t readEnd_ = 0;
    std::string pending_;
    bool failed_ = false;
    int readTimeoutMs_;
    std::string remoteIp_, localIp_;
    int remotePort_ = 0, localPort_ = 0;
};

class HttpServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace testbed
