/*
 * Serves a connection with a loop that waits for a request, lets the library handle it over a
 * ConnectionStream, and flushes the answer. Reads come from a read-ahead buffer, so bytes of a
 * following request can already be in memory, and the waits look there before they ask the kernel.
 * Writes collect in pending_ until Flush, an oversized piece or a read that needs the socket sends
 * them through SendAll. Once a send fails, failed_ stays set, and later writes and flushes fail
 * without touching the socket.
 */
#include "testbed/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace testbed {

namespace {

// A stop is noticed within this while a connection waits for its next request.
constexpr int kStopCheckMs = 1000;

// For a family other than IPv4 and IPv6, ip becomes empty and port keeps the caller's value.
void AddressOf(const sockaddr_storage& address, std::string* ip, int* port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        *port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        *port = ntohs(in6.sin6_port);
    }
    *ip = text;
}

void SetTimeout(int fd, int option, time_t sec, time_t usec) {
    timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = suseconds_t(usec);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

int Milliseconds(time_t sec, time_t usec) {
    // The cap is applied before the cast, so that a very long time-out still fits the int that
    // poll takes. Below it, 5 s and 500000 us give 5500.
    return int(std::min<time_t>(sec * 1000 + usec / 1000, 1 << 30));
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, time_t readTimeoutSec, time_t readTimeoutUsec,
                                   time_t writeTimeoutSec, time_t writeTimeoutUsec)
    : fd_(fd),
      readBuffer_(kReadBufferBytes),
      readTimeoutMs_(Milliseconds(readTimeoutSec, readTimeoutUsec)) {
    // Reads and writes block on the socket itself, bounded by the kernel: no
    // readiness check before each call.
    SetTimeout(fd, SO_RCVTIMEO, readTimeoutSec, readTimeoutUsec);
    SetTimeout(fd, SO_SNDTIMEO, writeTimeoutSec, writeTimeoutUsec);
    // The addresses are the connection's: looked up once, not per request.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        AddressOf(address, &remoteIp_, &remotePort_);
    address = {};
    // The calls overwrite length with the size they filled in, so it is set again before the
    // second one.
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        AddressOf(address, &localIp_, &localPort_);
    pending_.reserve(kWriteBufferBytes);
}

bool ConnectionStream::is_readable() const {
    // poll sees only what the kernel still holds. Bytes read ahead must count first, or a request
    // waiting in the buffer would look like silence.
    if (readNext_ < readEnd_)
        return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, readTimeoutMs_) > 0;
}

bool ConnectionStream::is_writable() const {
    return !failed_;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (readNext_ == readEnd_) {
        // The peer may be waiting for what is gathered before it sends more.
        if (!Flush())
            return -1;
        // A large read goes straight to the caller's buffer.
        const bool direct = size >= readBuffer_.size();
        ssize_t got;
        do {
            got =
                recv(fd_, direct ? ptr : readBuffer_.data(), direct ? size : readBuffer_.size(), 0);
        } while (got < 0 && errno == EINTR);
        // 0 is the peer's close, a negative value an error or a time-out; both go to the caller as
        // they are and the buffer stays empty. A direct read has filled ptr already, so there is
        // nothing to copy.
        if (got <= 0 || direct)
            return got;
        readNext_ = 0;
        readEnd_ = size_t(got);
    }
    // May give less than asked, for example 100 bytes for a size of 500 when 100 are left; the
    // caller reads again for the rest.
    const size_t n = std::min(size, readEnd_ - readNext_);
    std::memcpy(ptr, readBuffer_.data() + readNext_, n);
    readNext_ += n;
    return ssize_t(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (failed_)
        return -1;
    // With 65000 bytes gathered, a piece of 536 just fits the 65536 and is copied; one of 537
    // makes both leave now.
    if (pending_.size() + size <= kWriteBufferBytes) {
        pending_.append(ptr, size);
        return ssize_t(size);
    }
    // Too large to gather: what is gathered and this piece leave together.
    const bool sent = SendAll(pending_.data(), pending_.size(), ptr, size);
    pending_.clear();
    return sent ? ssize_t(size) : -1;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = remoteIp_;
    port = remotePort_;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip = localIp_;
    port = localPort_;
}

bool ConnectionStream::Flush() {
    if (failed_)
        return false;
    if (pending_.empty())
        return true;
    const bool sent = SendAll(pending_.data(), pending_.size(), nullptr, 0);
    // Cleared on failure too, as failed_ makes later writes and flushes fail anyway.
    pending_.clear();
    return sent;
}

bool ConnectionStream::WaitForRequest(int timeoutMs) {
    if (readNext_ < readEnd_)
        return true;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool ConnectionStream::SendAll(const char* head, size_t headBytes, const char* body,
                               size_t bodyBytes) {
    iovec parts[2] = {{const_cast<char*>(head), headBytes}, {const_cast<char*>(body), bodyBytes}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    while (parts[0].iov_len + parts[1].iov_len > 0) {
        // No SIGPIPE for a peer that has gone: the write fails instead.
        const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            failed_ = true;
            return false;
        }
        // A send may stop anywhere, so its count is taken off the head first and then off the
        // body. With a head of 100, a body of 1000 and 300 sent, the head is done and the body
        // goes on from byte 200 with 800 left.
        size_t done = size_t(sent);
        for (iovec& part : parts) {
            const size_t n = std::min(done, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + n;
            part.iov_len -= n;
            done -= n;
        }
    }
    return true;
}

// Takes over sock and closes it at the end. The result is that of the last request, or false when
// none came.
bool HttpServer::process_and_close_socket(socket_t sock) {
    ConnectionStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                            write_timeout_usec_);
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        // Between requests: until the keep-alive time-out, or the server's stop.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        bool ready = false;
        // A stop of the library's server sets svr_sock_ to INVALID_SOCKET. Waiting in slices of at
        // most kStopCheckMs, rather than once until the deadline, lets an idle connection notice
        // that.
        while (!ready && svr_sock_ != INVALID_SOCKET) {
            const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count();
            if (leftMs <= 0)
                break;
            ready = stream.WaitForRequest(int(std::min<int64_t>(leftMs, kStopCheckMs)));
        }
        if (!ready)
            break;
        bool closed = false;
        // left == 1 tells the library that this is the last request the connection may carry, so
        // that the answer can announce the close.
        ok = process_request(stream, left == 1, closed, nullptr);
        // Flush stands first so that it runs even after a failed request: an error answer may be
        // gathered and still has to go out.
        ok = stream.Flush() && ok;
        if (!ok || closed)
            break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
}

}  // namespace testbed
