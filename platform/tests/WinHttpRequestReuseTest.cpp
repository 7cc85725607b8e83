// Requests on one connection handle run on libcurl handles and descriptors
// that earlier requests used. Whatever became of the request before (an
// answer, a failure, a time-out, an abort, a close mid-answer), the next one
// carries none of its method, headers, body, credentials or options; requests
// open at once each get their own answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/http/WinHttp.h"
#include "platform/tests/support/AdvanceUntil.h"

namespace {

// More answer body than the client holds unread, so its transfer pauses.
constexpr size_t kBigBytes = 16u << 20;

// HTTP/1.1 on loopback, a thread per connection, connections kept alive.
// By path: "/echo..." answers with the request's head (lowercase) and body
// size; "/moved" redirects to "/echo"; "/hold" never answers; "/big" sends
// kBigBytes.
class LoopbackServer {
public:
    // Port 0 lets the system pick a free port, which getsockname then reads back. The socket
    // listens before the acceptor thread starts, so a client may connect as soon as the
    // constructor returns.
    LoopbackServer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listen, 16);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { Accept(); });
    }
    // The order matters. Shutting down the listening socket makes accept4 fail, and once the
    // acceptor is joined no connection or worker can be added. Shutting down the open connections
    // then wakes workers blocked in recv or send, so that they can be joined.
    ~LoopbackServer() {
        shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        {
            // The descriptors are only shut down here; each worker closes its own in Finish. The
            // lock has to be released before the joins, because Finish takes it too.
            std::lock_guard lock(m_mutex);
            for (int fd : m_open) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& worker : m_workers) worker.join();
        close(m_listen);
    }
    INTERNET_PORT Port() const { return INTERNET_PORT(m_port); }
    int Connections() {
        // Counts every connection accepted so far, including those already closed, so a new
        // connection shows even after the old one has gone.
        std::lock_guard lock(m_mutex);
        return m_connections;
    }
    // Until `count` requests in all have reached "/hold".
    void WaitForHeld(int count) {
        std::unique_lock lock(m_mutex);
        // m_held never goes down, so a request that arrived before this call counts as well and
        // the wait ends at once.
        m_changed.wait(lock, [&] { return m_held >= count; });
    }

private:
    void Accept() {
        for (;;) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // The descriptor is listed before its worker starts, and Finish needs this same lock.
            // The worker therefore always finds its descriptor in m_open.
            std::lock_guard lock(m_mutex);
            ++m_connections;
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { Serve(fd); });
        }
    }
    static bool SendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the client into an error; a SIGPIPE would end the whole test
            // process.
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    // Answers the requests of one connection in turn until the client closes it or sending fails.
    // Bytes received beyond the current request stay in `in` for the next round.
    void Serve(int fd) {
        std::string in;
        char buffer[65536];
        // Appends whatever has arrived; false means the connection has ended or failed.
        auto fill = [&] {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            in.append(buffer, size_t(n));
            return true;
        };
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                if (!fill())
                    return Finish(fd);
            }
            // Keeping two of the four end bytes leaves the last header with its line break, so
            // header lines all end alike in the echo. Lowercasing lets the tests look for a header
            // name whatever case the client sent.
            std::string head = in.substr(0, end + 2);
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            in.erase(0, end + 4);
            size_t bodyBytes = 0;
            // The leading line break ties the match to the start of a header line. The pattern is
            // 17 characters long, so at + 17 is where the value starts; stoul skips the space and
            // stops at the line end. Without the header the body counts as empty.
            if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
                bodyBytes = std::stoul(head.substr(at + 17));
            // A client that announces 100 bytes and sends 4 keeps the worker here until the
            // connection ends, so that request gets no answer.
            while (in.size() < bodyBytes) {
                if (!fill())
                    return Finish(fd);
            }
            in.erase(0, bodyBytes);
            // This runs on from the path to the end of the head, which is why the paths below are
            // compared as prefixes.
            const std::string path = head.substr(head.find(' ') + 1);
            std::string answer;
            if (path.rfind("/hold", 0) == 0) {
                {
                    // The count changes under the lock that WaitForHeld uses for its check, so the
                    // wake-up cannot be missed.
                    std::lock_guard lock(m_mutex);
                    ++m_held;
                }
                m_changed.notify_all();
                // Reading on and discarding is how the worker notices that the client has closed
                // the connection or that the destructor has shut it down.
                while (fill()) {
                }
                return Finish(fd);
            }
            if (path.rfind("/moved", 0) == 0) {
                answer = "HTTP/1.1 302 Found\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n";
            } else if (path.rfind("/big", 0) == 0) {
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBytes) +
                         "\r\n\r\n" + std::string(kBigBytes, 'b');
            } else {
                // The echoed head becomes the answer's body, so a test can check the request line
                // and look for headers that should not be there.
                const std::string body = head + "body-bytes: " + std::to_string(bodyBytes);
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body;
            }
            if (!SendAll(fd, answer))
                return Finish(fd);
        }
    }
    // Removing and closing happen under one lock. Otherwise the destructor could shut down a
    // descriptor number that was already closed and in use for something else.
    void Finish(int fd) {
        std::lock_guard lock(m_mutex);
        m_open.erase(std::find(m_open.begin(), m_open.end(), fd));
        close(fd);
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_open;
    // Finished threads stay here too; they are joined only in the destructor.
    std::vector<std::thread> m_workers;
    int m_connections = 0;
    int m_held = 0;
};

struct Answer {
    DWORD error = 0;  // the last error of the first call that failed
    DWORD status = 0;
    std::string body;
};

// Receives and reads everything of a request already sent.
Answer Receive(HINTERNET request) {
    Answer a;
    // Records the error right after the failing call, before another call can replace it. A status
    // or part of a body received earlier stays in the answer.
    auto fail = [&] {
        a.error = GetLastError();
        return a;
    };
    if (!WinHttpReceiveResponse(request, nullptr))
        return fail();
    // With the number flag the status is written as a DWORD instead of text, so the buffer is the
    // field itself.
    DWORD size = sizeof a.status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             nullptr, &a.status, &size, nullptr))
        return fail();
    char piece[65536];
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request, piece, sizeof piece, &read))
            return fail();
        // A successful read of zero bytes marks the end of the body.
        if (read == 0)
            return a;
        a.body.append(piece, read);
    }
}

// Sends with the body, then receives; stops at the first failure.
Answer Exchange(HINTERNET request, const std::string& body = {}) {
    Answer a;
    DWORD written = 0;
    // The send announces the body's length and the write supplies the bytes. An empty body skips
    // the write.
    if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, DWORD(body.size()), 0) ||
        (!body.empty() && !WinHttpWriteData(request, body.data(), DWORD(body.size()), &written))) {
        a.error = GetLastError();
        return a;
    }
    return Receive(request);
}

// Runs the exchange on a thread, waits until the server holds its request,
// then lets `interrupt` end it.
Answer Interrupted(LoopbackServer& server, const std::function<Answer()>& exchange,
                   const std::function<void(const std::atomic<bool>& done)>& interrupt) {
    // Set once the exchange has returned, so that `interrupt` can tell when to stop.
    std::atomic<bool> done{false};
    Answer a;
    std::thread caller([&] {
        a = exchange();
        done = true;
    });
    // Interrupting earlier could hit a request that was not yet sent. One held request is enough,
    // because each case has a server of its own.
    server.WaitForHeld(1);
    interrupt(done);
    // The answer is written by the other thread without a lock, so it may be read only after this
    // join.
    caller.join();
    return a;
}

class WinHttpRequestReuse : public testing::Test {
protected:
    void SetUp() override {
        // Without a proxy, the machine's proxy settings cannot come between the client and the
        // loopback server.
        m_session = WinHttpOpen(u"reuse-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        ASSERT_NE(m_session, nullptr);
    }
    void TearDown() override { WinHttpCloseHandle(m_session); }

    HINTERNET m_session = nullptr;
};

TEST_F(WinHttpRequestReuse, ARequestCarriesNothingOfTheOneBeforeOnItsConnection) {
    // A manual-reset event: once set, it stays signalled until ResetEvent at the end of the loop.
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(abort, nullptr);
    // The connection count shows whether the earlier request left its connection usable. It is 1
    // where the exchange ran to its end, and 2 where it was cut short or keep-alive was off. The
    // two later requests share a connection in either case.
    struct Case {
        const char* name;
        const WCHAR* method;
        const WCHAR* path;
        // The request before, closed after this (again, where it closed itself).
        std::function<void(HINTERNET, LoopbackServer&)> before;
        int connections;  // the server's after the request before, the next and one more
    } cases[] = {
        {"PUT with headers, credentials and body", u"PUT", u"/echo",
         [](HINTERNET r, LoopbackServer&) {
             ASSERT_TRUE(
                 WinHttpAddRequestHeaders(r, u"X-Before: only-here\r\nContent-Type: text/plain",
                                          DWORD(-1), WINHTTP_ADDREQ_FLAG_ADD));
             ASSERT_TRUE(WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_SERVER,
                                               WINHTTP_AUTH_SCHEME_BASIC, u"ann", u"pw", nullptr));
             const Answer a = Exchange(r, "twelve bytes");
             EXPECT_EQ(a.status, 200u);
             // Shows that the credentials really were sent, without any challenge from the server.
             // Only then does their absence from the next request prove something.
             EXPECT_NE(a.body.find("authorization: basic"), std::string::npos);
         },
         1},
        {"HEAD", u"HEAD", u"/echo",
         [](HINTERNET r, LoopbackServer&) { EXPECT_EQ(Exchange(r).status, 200u); }, 1},
        {"DELETE", u"DELETE", u"/echo",
         [](HINTERNET r, LoopbackServer&) { EXPECT_EQ(Exchange(r).status, 200u); }, 1},
        {"redirects not followed", u"GET", u"/moved",
         [](HINTERNET r, LoopbackServer&) {
             DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
             ASSERT_TRUE(WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never));
             // Getting the 302 itself shows that the policy took effect on this request.
             EXPECT_EQ(Exchange(r).status, 302u);
         },
         1},
        {"keep-alive off", u"GET", u"/echo",
         [](HINTERNET r, LoopbackServer&) {
             DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
             ASSERT_TRUE(WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off));
             EXPECT_EQ(Exchange(r).status, 200u);
         },
         2},
        {"body never finished", u"PUT", u"/echo",
         [](HINTERNET r, LoopbackServer&) {
             // Announces 100 bytes, of which only 4 are written, so receiving has to fail.
             ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 100, 0));
             DWORD written = 0;
             ASSERT_TRUE(WinHttpWriteData(r, "part", 4, &written));
             EXPECT_FALSE(WinHttpReceiveResponse(r, nullptr));
         },
         2},
        {"closed with the answer half read", u"GET", u"/big",
         [](HINTERNET r, LoopbackServer&) {
             ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
             ASSERT_TRUE(WinHttpReceiveResponse(r, nullptr));
             // At most 1000 bytes of the 16 MiB are read, so most of the answer is still
             // outstanding when the loop closes the handle.
             char piece[1000];
             DWORD read = 0;
             ASSERT_TRUE(WinHttpReadData(r, piece, sizeof piece, &read));
         },
         2},
        {"timed out", u"GET", u"/hold",
         [](HINTERNET r, LoopbackServer& server) {
             vxplat::CTestClock clock;
             // The limits are for resolving, connecting, sending and receiving, in milliseconds,
             // where 0 means none. As "/hold" never answers, the receive limit of 3000 is the one
             // that ends the call.
             ASSERT_TRUE(WinHttpSetTimeouts(r, 0, 1000, 2000, 3000));
             const Answer a = Interrupted(
                 server, [&] { return Exchange(r); },
                 [&](const std::atomic<bool>& done) {
                     EXPECT_TRUE(faults::AdvanceUntil(
                         clock, [&] { return done.load(); }, 1000));
                 });
             EXPECT_EQ(a.error, ERROR_WINHTTP_TIMEOUT);
         },
         2},
        {"aborted by its event, which stays signalled", u"PUT", u"/hold",
         [abort](HINTERNET r, LoopbackServer& server) {
             // The option takes the address of a handle, and the captured copy is const inside the
             // lambda, hence a local one. The event is left set, so a next request that inherited
             // this option would be cancelled.
             HANDLE event = abort;
             ASSERT_TRUE(WinHttpSetOption(r, WINHTTP_OPTION_VX_ABORT_EVENT, &event, sizeof event));
             const Answer a = Interrupted(
                 server, [&] { return Exchange(r, "body"); },
                 [&](const std::atomic<bool>&) { SetEvent(event); });
             EXPECT_EQ(a.error, ERROR_WINHTTP_OPERATION_CANCELLED);
         },
         2},
        {"closed from another thread", u"GET", u"/hold",
         [](HINTERNET r, LoopbackServer& server) {
             // The handle is closed while the other thread may be blocked in a call on it. The
             // loop closes it once more and ignores the result.
             const Answer a = Interrupted(
                 server, [&] { return Exchange(r); },
                 [&](const std::atomic<bool>&) { EXPECT_TRUE(WinHttpCloseHandle(r)); });
             // The close ends the call blocked on it, or comes between two calls.
             EXPECT_TRUE(a.error == ERROR_WINHTTP_OPERATION_CANCELLED ||
                         a.error == ERROR_INVALID_HANDLE)
                 << a.error;
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case starts its counts of connections and held requests at zero.
        LoopbackServer server;
        HINTERNET connect = WinHttpConnect(m_session, u"127.0.0.1", server.Port(), 0);
        HINTERNET before =
            WinHttpOpenRequest(connect, c.method, c.path, nullptr, nullptr, nullptr, 0);
        ASSERT_NE(before, nullptr);
        // A failed ASSERT inside leaves only the lambda, so the checks on the next request still
        // run.
        c.before(before, server);
        // Closed before the next request is opened, so that whatever it used is free to be taken
        // over.
        WinHttpCloseHandle(before);

        // Redirected to "/echo", unless a redirect policy stayed behind.
        HINTERNET next =
            WinHttpOpenRequest(connect, u"GET", u"/moved", nullptr, nullptr, nullptr, 0);
        const Answer a = Exchange(next);
        WinHttpCloseHandle(next);
        EXPECT_EQ(a.error, 0u);
        EXPECT_EQ(a.status, 200u);
        // rfind with position 0 is a prefix test. The line proves a GET that followed the
        // redirect, so neither an earlier PUT, HEAD or DELETE nor the redirect policy carried
        // over.
        EXPECT_EQ(a.body.rfind("get /echo http/1.1\r\n", 0), 0u) << a.body;
        // The names are in lowercase because the server lowercases the head. A GET without a body
        // has no reason to send any of these headers.
        for (const char* stale : {"x-before", "authorization", "content-type", "content-length"})
            EXPECT_EQ(a.body.find(stale), std::string::npos) << stale;
        EXPECT_NE(a.body.find("body-bytes: 0"), std::string::npos);

        HINTERNET more =
            WinHttpOpenRequest(connect, u"GET", u"/echo", nullptr, nullptr, nullptr, 0);
        EXPECT_EQ(Exchange(more).status, 200u);
        WinHttpCloseHandle(more);
        EXPECT_EQ(server.Connections(), c.connections);
        WinHttpCloseHandle(connect);
        // Reset only now, so that both later requests ran while the event was still signalled.
        ResetEvent(abort);
    }
    CloseHandle(abort);
}

TEST_F(WinHttpRequestReuse, RequestsOpenAtOnceOnOneConnectionEachGetTheirOwnAnswer) {
    LoopbackServer server;
    HINTERNET connect = WinHttpConnect(m_session, u"127.0.0.1", server.Port(), 0);
    // Both sent before either is answered, on one thread.
    HINTERNET put = WinHttpOpenRequest(connect, u"PUT", u"/echo/put", nullptr, nullptr, nullptr, 0);
    HINTERNET get = WinHttpOpenRequest(connect, u"GET", u"/echo/get", nullptr, nullptr, nullptr, 0);
    // The PUT announces 3 bytes but gets them only after the GET has been sent, so the two
    // requests overlap.
    ASSERT_TRUE(WinHttpSendRequest(put, nullptr, 0, nullptr, 0, 3, 0));
    ASSERT_TRUE(WinHttpSendRequest(get, nullptr, 0, nullptr, 0, 0, 0));
    DWORD written = 0;
    ASSERT_TRUE(WinHttpWriteData(put, "abc", 3, &written));
    // The answers are fetched in the reverse order of sending, so answers handed out merely by
    // order would be swapped.
    const Answer got = Receive(get);
    const Answer putAnswer = Receive(put);
    EXPECT_EQ(got.body.rfind("get /echo/get http/1.1\r\n", 0), 0u) << got.body;
    EXPECT_NE(got.body.find("body-bytes: 0"), std::string::npos);
    EXPECT_EQ(putAnswer.body.rfind("put /echo/put http/1.1\r\n", 0), 0u) << putAnswer.body;
    EXPECT_NE(putAnswer.body.find("body-bytes: 3"), std::string::npos);
    WinHttpCloseHandle(put);
    WinHttpCloseHandle(get);

    // Several threads at once, many requests each.
    constexpr int kThreads = 4;
    // Four threads with 25 requests each make 100, far above the 5 connections allowed below, so
    // missing reuse shows clearly.
    constexpr int kRequests = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // Each path is unique, for example "/echo/2-17", so an answer meant for another
                // request is recognised by its first line.
                const std::string path = "/echo/" + std::to_string(t) + "-" + std::to_string(i);
                // Widening character by character is enough, because the path is plain ASCII.
                const std::u16string wide(path.begin(), path.end());
                HINTERNET r =
                    WinHttpOpenRequest(connect, u"GET", wide.c_str(), nullptr, nullptr, nullptr, 0);
                const Answer a = Exchange(r);
                WinHttpCloseHandle(r);
                if (a.error || a.body.rfind("get " + path + " http/1.1\r\n", 0) != 0)
                    ++wrong;
            }
        });
    }
    // The threads use the connection handle and `wrong` by reference, so they have to end before
    // the result is read and the handle closed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    // Connections are kept: never one per request.
    EXPECT_LE(server.Connections(), kThreads + 1);
    WinHttpCloseHandle(connect);
}

}  // namespace
