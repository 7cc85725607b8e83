// The HTTP client calls over libcurl, against servers on loopback: exchanges
// with every method, header queries, certificates, inactivity time-outs on
// the test clock, closing a request from another thread, and what the
// transport failures leave in the last error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/http/WinHttp.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "service/backend/tests/HttpTestServers.h"

namespace {

using httptest::TestServer;

// Result of one Run. An error of 0 means that every checked call succeeded. After a failure the
// fields filled before it keep their values, so a body that breaks off can leave a valid status
// and the pieces read so far.
struct Exchange {
    DWORD error = 0;  // the last error of the first call that failed
    DWORD status = 0;
    std::u16string rawHeaders;
    std::string body;
};

// Session, connection and request handles of one exchange.
class Client {
public:
    // The secure flag takes effect only later, in Open. The agent name given here is what the
    // first test expects back as User-Agent, and NO_PROXY makes the client reach the loopback
    // server directly.
    Client(int port, bool secure = false) : m_secure(secure) {
        m_session = WinHttpOpen(u"standin-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        m_connect = WinHttpConnect(m_session, u"127.0.0.1", INTERNET_PORT(port), 0);
    }
    // Closes the request before the connection and the session it was made from. The request is
    // null if Open never ran or failed, or if the test closed the handle itself and called Forget.
    ~Client() {
        if (m_request)
            WinHttpCloseHandle(m_request);
        WinHttpCloseHandle(m_connect);
        WinHttpCloseHandle(m_session);
    }
    // Has to come before Run and Header, which work on the handle stored here. Call it once per
    // Client: a second call would replace the first handle without closing it.
    HINTERNET Open(const WCHAR* method, const WCHAR* path) {
        m_request = WinHttpOpenRequest(m_connect, method, path, nullptr, nullptr, nullptr,
                                       m_secure ? WINHTTP_FLAG_SECURE : 0);
        return m_request;
    }
    // Sends, receives and reads everything; stops at the first failure.
    Exchange Run(const std::string& body = {}, const WCHAR* headers = nullptr) {
        Exchange e;
        // Reads the last error directly after the failed call, before another call can replace it,
        // and returns a copy of what was gathered so far.
        auto fail = [&] {
            e.error = GetLastError();
            return e;
        };
        // The length of -1 says that the header text ends at its null character. ADD with REPLACE
        // sets a header whether or not the request already has one of that name.
        if (headers &&
            !WinHttpAddRequestHeaders(m_request, headers, DWORD(-1),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return fail();
        // Announces only the total length; the bytes follow through WinHttpWriteData. For the body
        // "abc" the total is 3, which the first test finds again as Content-Length.
        if (!WinHttpSendRequest(m_request, nullptr, 0, nullptr, 0, DWORD(body.size()), 0))
            return fail();
        DWORD written = 0;
        if (!body.empty() &&
            !WinHttpWriteData(m_request, body.data(), DWORD(body.size()), &written))
            return fail();
        if (!WinHttpReceiveResponse(m_request, nullptr))
            return fail();
        DWORD size = sizeof e.status;
        // The NUMBER flag delivers the status as a DWORD instead of text, so size must hold the
        // size of that DWORD on entry.
        if (!WinHttpQueryHeaders(m_request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 nullptr, &e.status, &size, nullptr))
            return fail();
        // The first query has no buffer and is expected to fail; it only leaves the needed size,
        // so its result is ignored. Sizes are in bytes and a character takes two. Ten characters
        // of headers need 22 bytes with the terminator, giving a string of 11; the second query
        // then sets size to 20, and the cut below drops the terminator.
        size = 0;
        WinHttpQueryHeaders(m_request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size,
                            nullptr);
        std::u16string raw(size / 2, u'\0');
        if (!WinHttpQueryHeaders(m_request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, raw.data(),
                                 &size, nullptr))
            return fail();
        e.rawHeaders = raw.substr(0, size / 2);
        // Reads until zero bytes are reported as available, which marks the end of the body. A
        // failed call is kept apart from that end, so a broken transfer does not pass for a short
        // answer.
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(m_request, &available))
                return fail();
            if (available == 0)
                break;
            std::string piece(available, '\0');
            DWORD read = 0;
            if (!WinHttpReadData(m_request, piece.data(), available, &read))
                return fail();
            // Appends only the bytes really read, as a read may return fewer than were announced.
            e.body.append(piece, 0, read);
        }
        return e;
    }
    std::u16string Header(const WCHAR* name) {
        DWORD size = 0;
        if (WinHttpQueryHeaders(m_request, WINHTTP_QUERY_CUSTOM, name, nullptr, &size, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return u"<none>";
        std::u16string value(size / 2, u'\0');
        WinHttpQueryHeaders(m_request, WINHTTP_QUERY_CUSTOM, name, value.data(), &size, nullptr);
        return value.substr(0, size / 2);
    }
    HINTERNET Request() const { return m_request; }
    // Drops the handle without closing it, for a test that has closed the request itself;
    // otherwise the destructor would close it a second time.
    void Forget() { m_request = nullptr; }

private:
    bool m_secure;
    HINTERNET m_session = nullptr;
    HINTERNET m_connect = nullptr;
    HINTERNET m_request = nullptr;
};

TEST(WinHttpStandIn, MethodsCarryHeadersBodiesAndStatus) {
    TestServer server(TestServer::Kind::Http);
    server.Routes().Get("/item", [](const httplib::Request& request, httplib::Response& response) {
        response.set_header("X-Kavora-Token", "tok-" + request.get_header_value("x-mark"));
        response.set_content("got", "text/plain");
    });
    server.Routes().Put("/item", [](const httplib::Request& request, httplib::Response& response) {
        response.status = 201;
        response.set_content("put " + request.body, "text/plain");
    });
    server.Routes().Post("/item", [](const httplib::Request& request, httplib::Response& response) {
        response.status = 202;
        response.set_content("post " + request.body, "text/plain");
    });
    // A 204 answer has no body, so the read loop in Run must end at its first pass with an empty
    // string.
    server.Routes().Delete("/item", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });
    struct Case {
        const WCHAR* method;
        std::string body;
        DWORD status;
        std::string answer;
    } cases[] = {{u"GET", "", 200, "got"},
                 {u"PUT", "abc", 201, "put abc"},
                 {u"POST", "xyz", 202, "post xyz"},
                 {u"DELETE", "", 204, ""}};
    for (const Case& c : cases) {
        // The trace needs a narrow string. Copying the method unit by unit is enough because the
        // method names are plain ASCII.
        SCOPED_TRACE(
            std::string(c.method, c.method + std::char_traits<char16_t>::length(c.method)));
        Client client(server.Port());
        ASSERT_NE(client.Open(c.method, u"/item?x=1"), nullptr);
        // Two headers in one string, parted by CRLF. The second value holds a colon of its own, so
        // only the first colon may split the name from the value.
        Exchange e = client.Run(c.body, u"x-mark: m1\r\nX-Other: two: parts");
        ASSERT_EQ(e.error, 0u);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.body, c.answer);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The raw headers must begin with the status line and end with the blank line.
        EXPECT_EQ(e.rawHeaders.rfind(u"HTTP/1.1 ", 0), 0u);
        EXPECT_EQ(e.rawHeaders.substr(e.rawHeaders.size() - 4), u"\r\n\r\n");
    }
    const auto log = server.Log();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& entry : log) {
        EXPECT_EQ(entry.path, "/item?x=1");
        EXPECT_EQ(entry.Header("x-mark"), "m1");
        EXPECT_EQ(entry.Header("X-Other"), "two: parts");
        EXPECT_EQ(entry.Header("User-Agent"), "standin-test");
        // libcurl can add "Expect: 100-continue" to a request with a body and then wait for an
        // interim answer. No request may carry it here.
        EXPECT_EQ(entry.headers.count("Expect"), 0u);
    }
    // The log follows the order of the cases, so entry 1 is the PUT with "abc".
    EXPECT_EQ(log[1].Header("Content-Length"), "3");
}

TEST(WinHttpStandIn, AnswerHeaderNamesMatchWithoutRegardToCase) {
    TestServer server(TestServer::Kind::Http);
    server.Routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Kavora-Filesize", "42");
    });
    Client client(server.Port());
    client.Open(u"GET", u"/");
    ASSERT_EQ(client.Run().error, 0u);
    EXPECT_EQ(client.Header(u"x-kavora-filesize"), u"42");
    EXPECT_EQ(client.Header(u"X-KAVORA-FILESIZE"), u"42");
    EXPECT_EQ(client.Header(u"x-absent"), u"<none>");
    // Relies on Header having stopped after its first query for the absent name. Another client
    // call placed before this line could replace the error.
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
}

// Run follows the 307 on its own. libcurl hands over the headers of each answer in a redirect
// chain, so those of the first must be discarded when the next one starts.
TEST(WinHttpStandIn, OnlyTheFinalAnswersHeadersAreSeen) {
    TestServer server(TestServer::Kind::Http);
    server.Routes().Get("/old", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-First", "1");
        response.set_redirect("/new", 307);
    });
    server.Routes().Get("/new", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Second", "2");
        response.set_content("moved here", "text/plain");
    });
    Client client(server.Port());
    client.Open(u"GET", u"/old");
    Exchange e = client.Run();
    ASSERT_EQ(e.error, 0u);
    EXPECT_EQ(e.status, 200u);
    EXPECT_EQ(e.body, "moved here");
    EXPECT_EQ(e.rawHeaders.find(u"X-First"), std::u16string::npos);
    EXPECT_NE(e.rawHeaders.find(u"X-Second: 2"), std::u16string::npos);
}

class WinHttpCertificates : public testing::Test {
protected:
    // The variable belongs to the whole process. Removing it here also covers a test that ends
    // early at a failed ASSERT, so later tests do not inherit the CA file.
    void TearDown() override { unsetenv("VX_HTTP_CA_FILE"); }
};

TEST_F(WinHttpCertificates, TheServerIsTrustedOnlyThroughTheNamedCaFile) {
    TestServer trusted(TestServer::Kind::Https);
    TestServer untrusted(TestServer::Kind::HttpsUntrusted);
    // Both servers give the same answer, so only their certificates can make the results differ.
    for (TestServer* server : {&trusted, &untrusted}) {
        server->Routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("secret", "text/plain");
        });
    }
    {
        // Not in the system's store: refused.
        Client client(trusted.Port(), true);
        client.Open(u"GET", u"/");
        EXPECT_EQ(client.Run().error, ERROR_WINHTTP_SECURE_FAILURE);
    }
    // Set only after the first exchange, which has to run without the variable.
    setenv("VX_HTTP_CA_FILE", httptest::TestCertificates().caFile.c_str(), 1);
    {
        Client client(trusted.Port(), true);
        client.Open(u"GET", u"/");
        Exchange e = client.Run();
        EXPECT_EQ(e.error, 0u);
        EXPECT_EQ(e.body, "secret");
    }
    {
        Client client(untrusted.Port(), true);
        client.Open(u"GET", u"/");
        // Naming a CA file must not switch the check off: a server whose certificate it does not
        // vouch for is still refused.
        EXPECT_EQ(client.Run().error, ERROR_WINHTTP_SECURE_FAILURE);
    }
    // The refusal has to come during the handshake, before any request reaches the server.
    EXPECT_TRUE(untrusted.Log().empty());
}

TEST(WinHttpStandIn, ASilentAnswerEndsAtTheReceiveTimeOutOnTheProcessClock) {
    TestServer server(TestServer::Kind::Http);
    // Shared with the handler, which may still leave the gate after the test body ends.
    auto gate = std::make_shared<httptest::Gate>();
    server.Routes().Get("/", [gate](const httplib::Request&, httplib::Response& response) {
        gate->Wait();
        response.set_content("late", "text/plain");
    });
    vxplat::CTestClock clock;
    Client client(server.Port());
    client.Open(u"GET", u"/");
    // The times are for resolving, connecting, sending and receiving, in milliseconds; 0 sets no
    // limit. The receive limit is ten minutes, which pass on the test clock rather than in real
    // time.
    ASSERT_TRUE(WinHttpSetTimeouts(client.Request(), 0, 60000, 600000, 600000));
    // Atomic because this thread polls it while the caller runs. The Exchange is a plain object
    // and is read only after the join.
    std::atomic<bool> done{false};
    Exchange e;
    std::thread caller([&] {
        e = client.Run();
        done = true;
    });
    // The clock may move only once the handler holds the request. Connecting and sending are then
    // over, and the time that passes counts as waiting for the answer.
    gate->WaitForWaiter();
    EXPECT_TRUE(faults::AdvanceUntil(
        clock, [&] { return done.load(); }, 600000));
    caller.join();
    // Opened only after the caller has ended, so the late answer cannot arrive before the
    // time-out.
    gate->Open();
    EXPECT_EQ(e.error, ERROR_WINHTTP_TIMEOUT);
}

TEST(WinHttpStandIn, ClosingARequestFromAnotherThreadEndsTheBlockedCall) {
    TestServer server(TestServer::Kind::Http);
    // Shared with the handler, which may still leave the gate after the test body ends.
    auto gate = std::make_shared<httptest::Gate>();
    server.Routes().Get("/", [gate](const httplib::Request&, httplib::Response&) { gate->Wait(); });
    Client client(server.Port());
    HINTERNET request = client.Open(u"GET", u"/");
    Exchange e;
    std::thread caller([&] { e = client.Run(); });
    // Makes sure that the request has reached the server, so that the close below meets a call
    // waiting for its answer.
    gate->WaitForWaiter();
    EXPECT_TRUE(WinHttpCloseHandle(request));
    caller.join();
    // Run reads the stored handle on its own thread, so it is cleared only after the join.
    client.Forget();
    gate->Open();
    EXPECT_EQ(e.error, ERROR_WINHTTP_OPERATION_CANCELLED);
    DWORD available = 0;
    // The old handle value must be refused from now on, not just the call that was blocked.
    EXPECT_FALSE(WinHttpQueryDataAvailable(request, &available));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The request's abort event ends a call that waits on the network: an answer
// that does not come, and a body the peer never reads.
TEST(WinHttpStandIn, TheAbortEventEndsACallThatWaitsOnThePeer) {
    TestServer server(TestServer::Kind::Http);
    auto gate = std::make_shared<httptest::Gate>();
    server.Routes().Get("/", [gate](const httplib::Request&, httplib::Response&) { gate->Wait(); });
    // A manual-reset event, not set at first. Once set it stays so until ResetEvent, however many
    // waits see it.
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(abort, nullptr);
    Client client(server.Port());
    HINTERNET request = client.Open(u"GET", u"/");
    // The option's value is the event handle itself, passed by address with the size of a handle.
    ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_VX_ABORT_EVENT, &abort, sizeof abort));
    Exchange e;
    std::thread caller([&] { e = client.Run(); });
    gate->WaitForWaiter();
    SetEvent(abort);
    caller.join();
    gate->Open();
    EXPECT_EQ(e.error, ERROR_WINHTTP_OPERATION_CANCELLED);

    // A listener that never accepts: the body fills the socket's buffers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The system completes connections into the backlog without an accept, so connecting succeeds
    // and only the sending stalls.
    ASSERT_EQ(listen(listener, 1), 0);
    // The port was left at 0 for the system to choose; this reads back which one it took.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The event is still set from the first half and would end the second request before it had
    // tested anything.
    ResetEvent(abort);
    Client silent(ntohs(address.sin_port));
    HINTERNET put = silent.Open(u"PUT", u"/");
    ASSERT_TRUE(WinHttpSetOption(put, WINHTTP_OPTION_VX_ABORT_EVENT, &abort, sizeof abort));
    // 64 << 20 is 67,108,864 bytes, meant to be far more than the socket buffers take in, so the
    // write cannot finish while nobody reads.
    const std::string body(64 << 20, 'x');
    Exchange stuck;
    std::thread writer([&] { stuck = silent.Run(body); });
    // Nothing waits for the writer to block first. The event stays set, so the call must be
    // cancelled whether it is already stuck or only about to start.
    SetEvent(abort);
    writer.join();
    EXPECT_EQ(stuck.error, ERROR_WINHTTP_OPERATION_CANCELLED);
    close(listener);
    CloseHandle(abort);
}

// A connection that breaks and one that never comes about must give different errors. Run reports
// the first failed call, so it does not matter here which call notices the break.
TEST(WinHttpStandIn, TransportFailuresLeaveTheirLastError) {
    httptest::RawServer reset(httptest::RawServer::Mode::Reset);
    httptest::RawServer truncated(httptest::RawServer::Mode::TruncatedBody);
    {
        Client client(reset.Port());
        client.Open(u"GET", u"/");
        EXPECT_EQ(client.Run().error, ERROR_WINHTTP_CONNECTION_ERROR);
    }
    {
        Client client(truncated.Port());
        client.Open(u"GET", u"/");
        EXPECT_EQ(client.Run().error, ERROR_WINHTTP_CONNECTION_ERROR);
    }
    {
        // A port nobody listens on: the reset server's listener is gone once it is destroyed.
        int closedPort = 0;
        {
            httptest::RawServer gone(httptest::RawServer::Mode::Reset);
            closedPort = gone.Port();
        }
        Client client(closedPort);
        client.Open(u"GET", u"/");
        EXPECT_EQ(client.Run().error, ERROR_WINHTTP_CANNOT_CONNECT);
    }
}

TEST(WinHttpStandIn, CracksUrls) {
    WCHAR host[64], path[64], extra[64];
    URL_COMPONENTS parts;
    parts.lpszHostName = host;
    // Each length is the buffer's capacity in characters on entry and the length of the text found
    // on return.
    parts.dwHostNameLength = 64;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 64;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = 64;
    ASSERT_TRUE(WinHttpCrackUrl(u"HTTPS://Api.Example:8443/a/b?st=1&x=2", 0, 0, &parts));
    // The scheme is recognised in capitals, while the host keeps its spelling. The query goes to
    // the extra part together with its question mark.
    EXPECT_EQ(parts.nScheme, INTERNET_SCHEME_HTTPS);
    EXPECT_EQ(std::u16string(host), u"Api.Example");
    EXPECT_EQ(parts.nPort, 8443);
    EXPECT_EQ(std::u16string(path), u"/a/b");
    EXPECT_EQ(std::u16string(extra), u"?st=1&x=2");
    // The first call left the lengths of its results, such as 11 for "Api.Example", and the next
    // call would take them as capacities.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 64;
    ASSERT_TRUE(WinHttpCrackUrl(u"http://h", 0, 0, &parts));
    // Without a port in the URL the scheme's default is used, and a missing path stays empty
    // instead of becoming "/".
    EXPECT_EQ(parts.nPort, 80);
    EXPECT_EQ(std::u16string(path), u"");
    // In turn: an unsupported scheme, no scheme at all, an empty host, and a port above 65535.
    for (const WCHAR* bad : {u"ftp://h/", u"no scheme", u"http://:80/", u"http://h:99999/"}) {
        // Restored for each URL, so that a refusal comes from the URL and not from a buffer given
        // as too short.
        parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 64;
        EXPECT_FALSE(WinHttpCrackUrl(bad, 0, 0, &parts));
    }
}

}  // namespace
