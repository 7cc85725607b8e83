// The plain-HTTP server's own connection loop, through raw sockets and the
// library's client: answers gathered into one write still reach the client
// whole and in order, whatever their size and however the request arrives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <string>
#include <thread>

#include "testbed/HttpServer.h"

namespace {

// Bytes whose every position differs from its neighbours.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 2654435761u) >> 11);
    return bytes;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(Pattern(kLargeBytes), "application/octet-stream");
        });
        server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= 3 * 70000)
                                                     sink.done();
                                                 else
                                                     sink.write(Pattern(70000).data(), 70000);
                                                 return true;
                                             });
        });
        // Answers with the body it read, whole.
        server_.Put("/echo", [](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& reader) {
            std::string body;
            reader([&](const char* data, size_t length) {
                body.append(data, length);
                return true;
            });
            res.set_content(body, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    void TearDown() override {
        server_.stop();
        thread_.join();
    }

    // A raw connection to the server (-1 on failure).
    int Connect() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static bool Send(int fd, const std::string& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Reads until `text` has arrived or the peer closes; what was read.
    // The wait only guards against a hang.
    static std::string ReadUntil(int fd, const std::string& text, size_t count = 1) {
        std::string got;
        for (;;) {
            size_t found = 0;
            for (size_t at = got.find(text); at != std::string::npos;
                 at = got.find(text, at + text.size()))
                ++found;
            if (found >= count)
                return got;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kHangGuardMs) <= 0)
                return got;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return got;
            got.append(buffer, size_t(n));
        }
    }
    // True once the server has closed the connection.
    static bool ClosedByServer(int fd) {
        ReadUntil(fd, std::string(1, '\0') + "never sent");
        char byte;
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_keep_alive(true);
        return client;
    }

    static constexpr size_t kLargeBytes = (1 << 20) + 1;
    static constexpr int kHangGuardMs = 30000;
    testbed::HttpServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Answers larger than the write buffer, chunked answers and bodies larger
// than the read buffer go through whole, on one kept-alive connection.
TEST_F(HttpServerTest, LargeAnswersAndBodiesArriveWhole) {
    httplib::Client client = Client();
    const auto large = client.Get("/large");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200);
    EXPECT_TRUE(large->body == Pattern(kLargeBytes));
    const auto chunked = client.Get("/chunked");
    ASSERT_TRUE(chunked);
    EXPECT_TRUE(chunked->body == Pattern(70000) + Pattern(70000) + Pattern(70000));
    for (const size_t size : {size_t(0), size_t(1), size_t(65536), size_t(3 << 20)}) {
        const std::string body = Pattern(size);
        const auto echo = client.Put("/echo", body, "application/octet-stream");
        ASSERT_TRUE(echo) << size;
        EXPECT_TRUE(echo->body == body) << size;
    }
    const auto small = client.Get("/small");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "hello");
    EXPECT_EQ(small->get_header_value("Content-Length"), "5");
}

// An interim "100 Continue" leaves before the server waits for the body;
// requests sent together are answered in order; a request that arrives a
// byte at a time is answered as one sent whole.
TEST_F(HttpServerTest, InterimPipelinedAndPiecemealRequests) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd,
                     "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                     "Expect: 100-continue\r\n\r\n"));
    EXPECT_NE(ReadUntil(fd, "\r\n\r\n").find("100 Continue"), std::string::npos);
    ASSERT_TRUE(Send(fd, "ping"));
    const std::string echoed = ReadUntil(fd, "ping");
    EXPECT_EQ(echoed.rfind("HTTP/1.1 200", 0), 0u) << echoed;

    const std::string get = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(
        Send(fd, get + get + "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    const std::string three = ReadUntil(fd, "HTTP/1.1 200", 3);
    ASSERT_NE(three.find("hello", three.find("hello") + 1), std::string::npos) << three;
    EXPECT_NE(three.find("abc", three.rfind("HTTP/1.1 200")), std::string::npos) << three;

    const std::string piecemeal = "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nbytes";
    for (const char c : piecemeal) ASSERT_TRUE(Send(fd, std::string(1, c)));
    EXPECT_NE(ReadUntil(fd, "bytes").find("bytes"), std::string::npos);
    close(fd);
}

// A client that asks to close, or goes away in the middle of a body, ends
// its connection and nothing else: the server goes on answering others.
TEST_F(HttpServerTest, ConnectionsEndCleanly) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(ReadUntil(fd, "hello").find("hello"), std::string::npos);
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);

    fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npart"));
    close(fd);

    fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ReadUntil(fd, "\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
    close(fd);
    EXPECT_TRUE(Client().Get("/small"));
}

// A connection that stalls inside a request, or stays idle past the
// keep-alive time-out, is closed by the server.
TEST_F(HttpServerTest, StalledAndIdleConnectionsAreClosed) {
    server_.set_read_timeout(1);
    server_.set_keep_alive_timeout(1);
    const int stalled = Connect();
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(Send(stalled, "GET /small HTTP/1.1\r\nHost:"));
    const int idle = Connect();
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(Send(idle, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(ReadUntil(idle, "hello").find("hello"), std::string::npos);
    EXPECT_TRUE(ClosedByServer(stalled));
    EXPECT_TRUE(ClosedByServer(idle));
    close(stalled);
    close(idle);
}

}  // namespace
