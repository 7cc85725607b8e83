// The request layer, the connection pool and the WinHTTP client against
// servers on loopback: in-memory exchanges, answer headers, pool reuse seen
// from the server, chunked uploads with chunk hashes, downloads into files,
// cancellation, the transport-code table under faults, certificates, the
// proxy with Basic credentials from the settings store, redirects and what
// traces may show.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "include/SettingsUtils.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/HttpConnectionPool.h"
#include "service/backend/HttpRequest.h"
#include "service/backend/tests/BackendFileFixture.h"
#include "service/backend/tests/HttpTestServers.h"

namespace {

using httptest::TestServer;

// Each char becomes one UTF-16 unit with no decoding, so this suits ASCII text only: methods,
// loopback URLs, hex digests.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Narrowing the digest back to chars loses nothing, because hex digits are ASCII. The server side
// hashes with this function too, so a body can be compared by its digest text.
std::string HexSha256(const std::string& bytes) {
    std::u16string text;
    Sha256OfBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text);
    return std::string(text.begin(), text.end());
}

// A manual-reset event that is never signalled unless a test does.
struct CancelEvent {
    // TRUE makes the event manual-reset and FALSE leaves it unsignalled. Once set it stays set, so
    // every later wait on it in the same test also ends at once.
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~CancelEvent() { CloseHandle(handle); }
};

// Common ground of the tests: one pool, one cancel event and any number of loopback servers.
// Requests hold plain pointers to the pool and the event, so they must be gone before TearDown; as
// locals of a test body they are.
class HttpLayers : public BackendFileFixture {
protected:
    void SetUp() override {
        BackendFileFixture::SetUp();
        // The silent-reply test moves its clock on by 15000 at a time, which fits this 15 read as
        // seconds. Look at both places when changing either.
        m_pool.Initialize(u"layers-test", 15);
    }
    void TearDown() override {
        m_pool.Clear();
        m_servers.clear();
        // Undoes the setenv of the TLS and proxy tests. The variable belongs to the process, so a
        // value left behind would reach later tests.
        unsetenv("VX_HTTP_CA_FILE");
        BackendFileFixture::TearDown();
    }
    // Sends one request and destroys it before returning, so by the time the caller counts
    // connections this one has been handed back or closed. The answer text is appended to what the
    // string already holds; a caller reusing a string must clear it or expect the sum.
    int32_t Send(const std::string& method, const std::string& url, std::string& answer,
                 const std::string& body = {}) {
        HttpRequest request(Wide(method).c_str(), Wide(url).c_str(), &m_pool, m_cancel.handle);
        return request.Send(body.data(), DWORD(body.size()), answer);
    }

    // Servers live until the pool's connections are closed: a server waits
    // for its clients to go before it stops.
    TestServer& Server(TestServer::Kind kind) {
        // Servers are held by pointer, so the references given out earlier stay valid when the
        // vector grows.
        m_servers.push_back(std::make_unique<TestServer>(kind));
        return *m_servers.back();
    }

    HTTPConnectionPool m_pool;
    // Shared by most requests of a test. After a test sets it, any further request made with this
    // handle counts as cancelled, so setting it belongs at the end.
    CancelEvent m_cancel;
    std::vector<std::unique_ptr<TestServer>> m_servers;
};

// Runs the four methods through one handler whose answer spells out what arrived, so a lost header
// or body shows up as a text difference rather than only as a status.
TEST_F(HttpLayers, SendExchangesEveryMethodWithHeadersAndBodies) {
    TestServer& server = Server(TestServer::Kind::Http);
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.status = request.method == "POST" ? 201 : 200;
        response.set_header("X-Kavora-Token", "renewed");
        response.set_header("Last-Modified", "Tue, 01 Dec 2026 10:11:12 GMT");
        // No redirect is followed here, since the status is 200 or 201. The address is only the
        // source of the upload id: GetUploadId is expected to cut "abc" out of the upload_id
        // parameter.
        response.set_header("Location", "https://up.example/u?upload_id=abc");
        response.set_header("Range", "bytes=0-1048575");
        response.set_content(request.method + ":" +
                                 request.get_header_value("x-kavora-endpointid") + ":" +
                                 request.body,
                             "application/octet-stream");
    };
    server.Routes().Get("/f", echo);
    server.Routes().Put("/f", echo);
    server.Routes().Post("/f", echo);
    server.Routes().Delete("/f", echo);
    for (std::string method : {"GET", "PUT", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        // GET and DELETE go out with size 0, so their echoed answer ends right after the second
        // colon.
        const std::string body = method == "PUT" || method == "POST" ? "payload" : "";
        HttpRequest request(Wide(method).c_str(), Wide(server.BaseUrl() + "/f?st=t1").c_str(),
                            &m_pool, m_cancel.handle);
        request.AddHeader(u"x-kavora-endpointid", u"machine");
        // Text present before the call shows that Send appends to the answer instead of replacing
        // it.
        std::string answer = "kept|";
        const int32_t status = request.Send(body.data(), DWORD(body.size()), answer);
        EXPECT_EQ(status, method == "POST" ? 201 : 200);
        // For PUT this is "kept|PUT:machine:payload"; for GET it is "kept|GET:machine:".
        EXPECT_EQ(answer, "kept|" + method + ":machine:" + body);
        // Names of answer headers match without regard to case.
        EXPECT_EQ(request.GetHeader(u"x-kavora-token"), u"renewed");
        EXPECT_EQ(request.GetHeader(u"X-KAVORA-TOKEN"), u"renewed");
        EXPECT_EQ(request.GetHeader(u"last-modified"), u"Tue, 01 Dec 2026 10:11:12 GMT");
        EXPECT_EQ(request.GetUploadId(), u"abc");
        // The end of a byte range is inclusive: "bytes=0-1048575" covers 1048576 bytes, and the
        // method gives the last index, not the length.
        EXPECT_EQ(request.GetRangeEnd(), 1048575u);
    }
    // The query string has to reach the server unchanged along with the path.
    for (const auto& entry : server.Log()) EXPECT_EQ(entry.path, "/f?st=t1");
}

// Counts connections from both ends: the server tells how many were opened to it, the pool how
// many it holds. Only the two together tell reuse from closing and reopening.
TEST_F(HttpLayers, PooledConnectionsAreReusedPerHostPortAndScheme) {
    TestServer& server = Server(TestServer::Kind::Http);
    TestServer& other = Server(TestServer::Kind::Http);
    for (TestServer* s : {&server, &other})
        s->Routes().Get("/", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("x", "text/plain");
        });
    std::string answer;
    // Each Send gives its connection back before the next begins, so three requests in a row need
    // a single connection.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("GET", server.BaseUrl() + "/", answer), 200);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(m_pool.GetConnectionCount(), 1u);

    // Two requests at once get two connections; both go back to the pool.
    {
        // Both requests live to the end of the block. The first keeps its connection even after
        // its answer is read, so the second cannot borrow it and a new one is opened.
        HttpRequest first(u"GET", Wide(server.BaseUrl() + "/").c_str(), &m_pool, m_cancel.handle);
        HttpRequest second(u"GET", Wide(server.BaseUrl() + "/").c_str(), &m_pool, m_cancel.handle);
        EXPECT_EQ(first.Send(nullptr, 0, answer), 200);
        EXPECT_EQ(second.Send(nullptr, 0, answer), 200);
    }
    // Two, not three: the first request took the idle connection of the loop above, and only the
    // second opened another.
    EXPECT_EQ(server.ConnectionCount(), 2u);
    EXPECT_EQ(m_pool.GetConnectionCount(), 2u);

    // Another port, and the same host spelled otherwise, are other connections.
    EXPECT_EQ(Send("GET", other.BaseUrl() + "/", answer), 200);
    EXPECT_EQ(Send("GET", server.BaseUrl("localhost") + "/", answer), 200);
    // The two from before, one to the other server and one under the name localhost make 4. The
    // first server sees 3 of them, since the other port's connection goes elsewhere.
    EXPECT_EQ(m_pool.GetConnectionCount(), 4u);
    EXPECT_EQ(server.ConnectionCount(), 3u);
}

TEST_F(HttpLayers, PoolEdgeCases) {
    // A connection this pool did not lend; Release must refuse it just as it refuses null.
    CWinHttpClient stranger;
    EXPECT_EQ(m_pool.Release(nullptr, true), E_INVALIDARG);
    EXPECT_EQ(m_pool.Release(&stranger, true), E_INVALIDARG);
    CWinHttpClient* connection = nullptr;
    EXPECT_EQ(m_pool.Acquire(nullptr, 80, false, &connection), E_INVALIDARG);
    // The empty host of a URL that did not crack opens no connection: 5000.
    std::string answer;
    EXPECT_EQ(Send("GET", "not a url", answer), HTTP_NO_CONNECTION);
    EXPECT_EQ(m_pool.GetConnectionCount(), 0u);
    // Before Initialize (and after Clear) the pool still opens connections.
    HTTPConnectionPool fresh;
    // Nothing in this test listens on port 9, so the success does not rest on a reachable server:
    // acquiring alone does not report whether the peer answers.
    ASSERT_EQ(fresh.Acquire(u"127.0.0.1", 9, false, &connection), S_OK);
    // Without Initialize no time-out was given, and the connection reports 0.
    EXPECT_EQ(connection->GetTimeout(), 0);
    // Released with false, the connection is not kept, as the count of 0 after it shows. The
    // pointer is not used again from here on.
    EXPECT_EQ(fresh.Release(connection, false), S_OK);
    EXPECT_EQ(fresh.GetConnectionCount(), 0u);
}

// The transport codes of in-memory exchanges under the faults a server or
// network can cause; a failed exchange never returns its connection.
TEST_F(HttpLayers, TransportCodesOfFaults) {
    // The raw servers break off at different stages of an exchange: one resets the connection, the
    // other ends its body early. Both must outlive the loop that calls them.
    httptest::RawServer reset(httptest::RawServer::Mode::Reset);
    httptest::RawServer truncated(httptest::RawServer::Mode::TruncatedBody);
    TestServer& server = Server(TestServer::Kind::Http);
    server.Routes().Get("/fail", [](const httplib::Request&, httplib::Response& r) {
        r.status = 503;
        r.set_content("busy", "text/plain");
    });
    // Starting a server and destroying it again yields a valid port number on which nobody listens
    // any more, which gives a refused connection.
    int closedPort = 0;
    {
        httptest::RawServer gone(httptest::RawServer::Mode::Reset);
        closedPort = gone.Port();
    }
    // The code tells how far an exchange got: no connection gives the send code, no status line
    // the status code, a body cut short the receive code. A 503 is a complete answer and so comes
    // back as the plain HTTP status.
    struct Case {
        std::string url;
        int32_t code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(reset.Port()) + "/", HTTP_STATUS_QUERY_FAILED},
        {"http://127.0.0.1:" + std::to_string(truncated.Port()) + "/", HTTP_RECEIVE_FAILED},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", HTTP_SEND_FAILED},
        {server.BaseUrl() + "/fail", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string answer;
        EXPECT_EQ(Send("GET", c.url, answer), c.code);
    }
    // Only the 503 read its whole answer: its connection alone stays.
    EXPECT_EQ(m_pool.GetConnectionCount(), 1u);
}

// Two threads take part: the caller blocks in Send while the test body moves the clock. Time
// passes only on the test clock, so the time-out is reached without waiting for it in real time.
TEST_F(HttpLayers, ASilentReplyEndsAtTheSessionTimeOutOnTheTestClock) {
    TestServer& server = Server(TestServer::Kind::Http);
    // Shared with the handler, which may still leave the gate after the test body ends.
    auto gate = std::make_shared<httptest::Gate>();
    server.Routes().Get("/slow", [gate](const httplib::Request&, httplib::Response& r) {
        gate->Wait();
        r.set_content("late", "text/plain");
    });
    // Set up before the caller thread starts, so that the waits of that thread already run on this
    // clock.
    vxplat::CTestClock clock;
    std::atomic<bool> done{false};
    int32_t code = 0;
    // code is a plain integer: it is written before done is set and read only after join, so the
    // two threads do not race on it.
    std::thread caller([&] {
        std::string answer;
        code = Send("GET", server.BaseUrl() + "/slow", answer);
        done = true;
    });
    // Time may move only once the request has reached the handler. Advancing earlier could expire
    // the connecting or sending step and give a different code.
    gate->WaitForWaiter();
    // One step might fall before the client begins its timed wait and then be lost to it. The loop
    // therefore advances only while somebody waits on the clock, and repeats until Send has
    // returned.
    while (!done) {
        if (clock.TimedWaiters() > 0)
            clock.Advance(15000);
        std::this_thread::yield();
    }
    caller.join();
    // Opened only after the join, so the late answer cannot overtake the time-out. It has to be
    // opened all the same, because the handler sits in Wait and the server could not finish with
    // it there.
    gate->Open();
    EXPECT_EQ(code, HTTP_STATUS_QUERY_FAILED);
    // A late answer could still arrive on the timed-out connection, so it must not go back to the
    // pool for another request.
    EXPECT_EQ(m_pool.GetConnectionCount(), 0u);
}

// Adds a server that takes uploads at /up and records digest, size and number of the bodies it
// received in full. Tests compare these with what they sent, and a count that stays 0 proves that
// a broken upload was not stored.
class HttpTransfers : public HttpLayers {
protected:
    void SetUp() override {
        HttpLayers::SetUp();
        // A handler of this form is called after the whole body was read, so an upload that breaks
        // off halfway leaves the three fields untouched.
        m_server.Routes().Put("/up", [this](const httplib::Request& request, httplib::Response& r) {
            m_receivedHash = HexSha256(request.body);
            m_receivedBytes = request.body.size();
            ++m_stored;
            r.set_header("x-kavora-filehash", "SHA256 " + m_receivedHash);
            r.set_content("stored", "text/plain");
        });
    }
    std::string UploadUrl() { return m_server.BaseUrl() + "/up"; }

    // Not part of m_servers, so TearDown does not stop it. It is destroyed with the fixture
    // object, by which time TearDown has closed the pool's connections it would wait for.
    TestServer m_server{TestServer::Kind::Http};
    std::string m_receivedHash;
    size_t m_receivedBytes = 0;
    // Atomic because the server's thread counts while the test reads, also after uploads that got
    // no answer. The other two fields are read only after an answer has arrived.
    std::atomic<int> m_stored{0};
};

// The first upload covers the whole file and checks each chunk against its hash; the second starts
// in the middle and passes no hashes. Both must travel over one connection.
TEST_F(HttpTransfers, UploadsStreamChunksCheckedAgainstTheirHashes) {
    const std::string bytes = RandomBytes(5 * 1024 * 1024 + 123, 7);
    Write("file.bin", bytes);
    std::vector<std::u16string> chunks;
    std::u16string whole;
    uint64_t size = 0;
    ASSERT_EQ(HashFileWithChunks(Path("file.bin"), kTransferChunkBytes, chunks, whole, size), 0);
    // 5243003 bytes in three chunks cannot divide evenly, so the last chunk is a short one and the
    // partial read at the end is covered too.
    ASSERT_EQ(chunks.size(), 3u);

    std::string answer;
    {
        // The block ends this request before the resumed one starts; otherwise its connection
        // would still be lent out and the count of 1 below would be 2.
        HttpRequest request(u"PUT", Wide(UploadUrl()).c_str(), &m_pool, m_cancel.handle);
        EXPECT_EQ(request.UploadFile(Path("file.bin"), 0, bytes.size(), nullptr, answer,
                                     kTransferChunkBytes, chunks),
                  200);
        EXPECT_EQ(answer, "stored");
        EXPECT_EQ(m_receivedHash, HexSha256(bytes));
        EXPECT_EQ(request.GetHeader(u"X-Kavora-FileHash"), u"SHA256 " + Wide(m_receivedHash));
    }
    // A resumed upload sends exactly the bytes from its start to the end.
    HttpRequest resumed(u"PUT", Wide(UploadUrl()).c_str(), &m_pool, m_cancel.handle);
    // From 3 MiB on, 5243003 - 3145728 = 2097275 bytes remain, which is also the Content-Length
    // expected of the second request.
    const uint64_t start = 3 * 1024 * 1024;
    EXPECT_EQ(resumed.UploadFile(Path("file.bin"), start, bytes.size() - start, nullptr, answer),
              200);
    EXPECT_EQ(m_receivedHash, HexSha256(bytes.substr(start)));
    EXPECT_EQ(m_server.ConnectionCount(), 1u);
    // The body follows its headers at once, with its length declared.
    const auto log = m_server.Log();
    ASSERT_EQ(log.size(), 2u);
    // With an Expect header the client would wait for the server's go-ahead before sending its
    // body.
    EXPECT_EQ(log[0].headers.count("Expect"), 0u);
    EXPECT_EQ(log[0].Header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(log[1].Header("Content-Length"), std::to_string(bytes.size() - start));
}

// The checks on method, file, size and number of hashes come before any byte is sent; a wrong
// chunk hash can show only while the body is on its way. The table keeps these two groups apart.
TEST_F(HttpTransfers, UploadFailuresAndTheirCodes) {
    const std::string bytes = RandomBytes(5 * 1024 * 1024, 8);
    Write("file.bin", bytes);
    Write("empty.bin", "");
    std::vector<std::u16string> chunks;
    std::u16string whole;
    uint64_t size = 0;
    ASSERT_EQ(HashFileWithChunks(Path("file.bin"), kTransferChunkBytes, chunks, whole, size), 0);
    // One entry fewer than the file has chunks: the list no longer covers the file, which is found
    // by counting, without reading data.
    std::vector<std::u16string> oneShort(chunks.begin(), chunks.end() - 1);
    // Right for the first chunk and wrong for the second, so the mismatch appears when the request
    // is already under way and the connection is no longer fit for reuse.
    std::vector<std::u16string> secondWrong = chunks;
    secondWrong[1] = chunks[0];

    struct Case {
        const char* name;
        const WCHAR* method;
        std::u16string path;
        uint64_t start, length;
        std::vector<std::u16string> hashes;
        int32_t code;
        // Only false is checked, against the server's log; for true the log is left alone.
        bool reachesServer;  // any byte of the request
    } cases[] = {
        {"one hash short", u"PUT", Path("file.bin"), 0, bytes.size(), oneShort, HTTP_FILE_CHANGED,
         false},
        {"size not start plus length",
         u"PUT",
         Path("file.bin"),
         0,
         bytes.size() - 1,
         {},
         HTTP_FILE_CHANGED,
         false},
        {"wrong method",
         u"GET",
         Path("file.bin"),
         0,
         bytes.size(),
         {},
         HTTP_BAD_UPLOAD_METHOD,
         false},
        {"missing file", u"PUT", Path("nope.bin"), 0, 1, {}, HTTP_FILE_NOT_FOUND, false},
        {"second chunk differs", u"PUT", Path("file.bin"), 0, bytes.size(), secondWrong,
         HTTP_FILE_CHANGED, true},
    };
    // The number goes into the URL, as in "?case=1", so an entry in the log can be matched to its
    // case.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = UploadUrl() + "?case=" + std::to_string(++index);
        HttpRequest request(c.method, Wide(url).c_str(), &m_pool, m_cancel.handle);
        std::string answer;
        EXPECT_EQ(request.UploadFile(c.path, c.start, c.length, nullptr, answer,
                                     kTransferChunkBytes, c.hashes),
                  c.code);
        if (!c.reachesServer) {
            for (const auto& entry : m_server.Log())
                EXPECT_NE(entry.path, "/up?case=" + std::to_string(index));
        }
    }
    // No upload was taken whole; a broken one closed its connection.
    EXPECT_EQ(m_stored, 0);
    EXPECT_EQ(m_pool.GetConnectionCount(), 0u);
    // An empty file sends a request of length 0.
    HttpRequest empty(u"PUT", Wide(UploadUrl()).c_str(), &m_pool, m_cancel.handle);
    std::string answer;
    // Start 0 plus length 0 equals the file's size of 0, so the size check passes and a real
    // request goes out.
    EXPECT_EQ(empty.UploadFile(Path("empty.bin"), 0, 0, nullptr, answer), 200);
    // This count is the proof that the handler ran: m_receivedBytes is 0 from the start and would
    // pass without any request.
    EXPECT_EQ(m_stored, 1);
    EXPECT_EQ(m_receivedBytes, 0u);
}

// An answer no stored item could be is not read into memory whole.
TEST_F(HttpTransfers, AnOversizedUploadAnswerIsAFailure) {
    // 3 MiB of answer, well above the 1 MiB that the last check of this test allows the client to
    // keep.
    m_server.Routes().Put("/flood", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(3u << 20, 'x'), "application/octet-stream");
    });
    const std::string bytes = "small body";
    HttpRequest request(u"PUT", Wide(m_server.BaseUrl() + "/flood").c_str(), &m_pool,
                        m_cancel.handle);
    std::string answer;
    // The body comes from memory. No file small.bin is written by this test, so the name does not
    // have to lead to one.
    EXPECT_EQ(request.UploadBytes(u"small.bin", reinterpret_cast<const uint8_t*>(bytes.data()),
                                  DWORD(bytes.size()), nullptr, answer),
              HTTP_READ_FAILED);
    EXPECT_LE(answer.size(), size_t(1) << 20);
}

// An answer over what the wire parser takes (64 MiB) is a failure of the read
// and is not held in memory: one that declares its length fails before its
// body is read, one sent in chunks once the bytes read pass the bound. A 304
// may declare the length it leaves out.
TEST_F(HttpLayers, AnAnswerOverTheBoundIsAFailureOfTheRead) {
    // 67108864 bytes. The two oversized cases send or declare twice that, so they are clearly over
    // the bound.
    constexpr uint64_t kBoundBytes = uint64_t(64) << 20;
    // The server's bodies are made as they are sent; what it made outlives
    // the test, since a handler may still be writing when the test ends. Each
    // route counts its own: a handler of an earlier case still writing after
    // the client stopped reading must not count for the next case.
    struct Bodies {
        std::string piece = std::string(size_t(1) << 20, 'x');
        std::atomic<uint64_t> madeBytes{0};
        // Sends at most one piece per call, and the library calls again with a higher offset until
        // the body is complete: 128 MiB takes 128 calls. The result of the sink is passed on, so a
        // client that has gone away ends the sending.
        bool Write(uint64_t leftBytes, httplib::DataSink& sink) {
            const size_t n = size_t(std::min<uint64_t>(leftBytes, piece.size()));
            // Counted before the write, so a piece whose write fails is included. The number is an
            // upper limit of what was sent, not the exact amount.
            madeBytes += n;
            return sink.write(piece.data(), n);
        }
    };
    // The handlers hold these by shared_ptr copy, so a handler still writing after the test body
    // has ended writes into live memory.
    auto declared = std::make_shared<Bodies>();
    auto chunked = std::make_shared<Bodies>();
    auto unchanged = std::make_shared<Bodies>();
    TestServer& server = Server(TestServer::Kind::Http);
    server.Routes().Get(
        R"(/declared/(\d+))", [declared](const httplib::Request& request, httplib::Response& r) {
            const uint64_t totalBytes = std::stoull(request.matches[1]);
            // Given a total size, the library declares it as Content-Length, which lets the client
            // refuse the answer from the headers alone.
            r.set_content_provider(
                size_t(totalBytes), "application/octet-stream",
                [declared, totalBytes](size_t offset, size_t, httplib::DataSink& sink) {
                    return declared->Write(totalBytes - offset, sink);
                });
        });
    server.Routes().Get(R"(/chunked/(\d+))",
                        [chunked](const httplib::Request& request, httplib::Response& r) {
                            const uint64_t totalBytes = std::stoull(request.matches[1]);
                            // No size is declared here, so the client can notice the excess only
                            // by counting what it has read.
                            r.set_chunked_content_provider(
                                "application/octet-stream",
                                [chunked, totalBytes](size_t offset, httplib::DataSink& sink) {
                                    if (offset < totalBytes)
                                        return chunked->Write(totalBytes - offset, sink);
                                    // A chunked body has no length to end it; without done() the
                                    // library would go on asking for more.
                                    sink.done();
                                    return true;
                                });
                        });
    // A 304 has no body, so the 128 MiB it declares are not going to come. Judging by the header
    // alone would wrongly turn this answer into a failure.
    server.Routes().Get("/unchanged", [](const httplib::Request&, httplib::Response& r) {
        r.status = 304;
        r.set_header("Content-Length", std::to_string(2 * kBoundBytes));
    });
    struct Case {
        std::string path;
        int32_t code;
        std::shared_ptr<Bodies> bodies;
        // For a declared length the server must have made less than the 64 MiB bound, as the
        // client reads no body. In the chunked case the client has to read past the bound first,
        // so the limit is only that the full 128 MiB were not made.
        uint64_t madeAtMostBytes;  // the client stopped reading before the server sent more
    } cases[] = {
        {"/declared/" + std::to_string(2 * kBoundBytes), HTTP_RECEIVE_FAILED, declared,
         kBoundBytes - 1},
        {"/chunked/" + std::to_string(2 * kBoundBytes), HTTP_RECEIVE_FAILED, chunked,
         2 * kBoundBytes - 1},
        {"/unchanged", 304, unchanged, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string answer;
        EXPECT_EQ(Send("GET", server.BaseUrl() + c.path, answer), c.code);
        // Also holds for the chunked case, where much of the body had been read by then: a failed
        // read hands over no partial answer.
        EXPECT_TRUE(answer.empty());
        EXPECT_LE(c.bodies->madeBytes, c.madeAtMostBytes);
    }
}

// A connection the pool lends again starts each request clean: nothing of
// the request before it (method, headers, body, abort event) reaches the
// next, whether that one was answered, failed mid-body or was cancelled.
TEST_F(HttpTransfers, ARequestCarriesNothingOfTheOneBeforeIt) {
    // Two chunks, the second only 4096 bytes long, so with secondWrong a full chunk has gone out
    // before the upload fails.
    const std::string bytes = RandomBytes(kTransferChunkBytes + 4096, 11);
    Write("file.bin", bytes);
    std::vector<std::u16string> chunks;
    std::u16string whole;
    uint64_t size = 0;
    ASSERT_EQ(HashFileWithChunks(Path("file.bin"), kTransferChunkBytes, chunks, whole, size), 0);
    std::vector<std::u16string> secondWrong = chunks;
    secondWrong[1] = chunks[0];
    m_server.Routes().Put("/refuse", [](const httplib::Request&, httplib::Response& r) {
        r.status = 403;
        r.set_content("refused", "text/plain");
    });
    // Reports method and body size. A leftover PUT or leftover body bytes would make the answer
    // differ from "GET 0".
    m_server.Routes().Get("/echo", [](const httplib::Request& request, httplib::Response& r) {
        r.set_content(request.method + " " + std::to_string(request.body.size()), "text/plain");
    });
    // A separate event, so that only the cancelled case sees it. The request that follows uses
    // m_cancel and must not inherit this one.
    CancelEvent signalled;
    SetEvent(signalled.handle);

    struct Case {
        const char* name;
        const char* path;
        HANDLE cancel;
        std::vector<std::u16string> hashes;
        // Selects UploadBytes instead of UploadFile. The hashes are not used then, hence the empty
        // list in that case.
        bool fromMemory;  // the body handed over whole, as a small file's
        int32_t code;
        // A 403 whose body was read to the end leaves the connection usable. After a broken or
        // cancelled upload the server still expects body bytes, so reuse would mix two requests.
        bool connectionKept;
    } cases[] = {
        {"answered 403", "/refuse", m_cancel.handle, chunks, false, 403, true},
        {"answered 403, body from memory", "/refuse", m_cancel.handle, {}, true, 403, true},
        {"failed mid-body", "/up", m_cancel.handle, secondWrong, false, HTTP_FILE_CHANGED, false},
        {"cancelled", "/up", signalled.handle, chunks, false, HTTP_CANCELLED, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string after = "/echo?after=" + std::to_string(++index);
        {
            HttpRequest before(u"PUT", Wide(m_server.BaseUrl() + c.path).c_str(), &m_pool,
                               c.cancel);
            before.AddHeader(u"Content-Type", u"application/octet-stream");
            before.AddHeader(u"X-Before", u"only-here");
            std::string answer;
            const int32_t code =
                c.fromMemory ? before.UploadBytes(Path("file.bin"),
                                                  reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  DWORD(bytes.size()), nullptr, answer)
                             : before.UploadFile(Path("file.bin"), 0, bytes.size(), nullptr, answer,
                                                 kTransferChunkBytes, c.hashes);
            EXPECT_EQ(code, c.code);
        }
        // From the second case on, the pool enters with the connection of the previous GET. An
        // upload that fails takes that one and closes it, which brings the count to 0 rather than
        // leaving it at 1.
        EXPECT_EQ(m_pool.GetConnectionCount(), c.connectionKept ? 1u : 0u);
        HttpRequest next(u"GET", Wide(m_server.BaseUrl() + after).c_str(), &m_pool,
                         m_cancel.handle);
        std::string answer;
        EXPECT_EQ(next.Send(nullptr, 0, answer), 200);
        EXPECT_EQ(answer, "GET 0");
        // The GET has been answered, so its entry is the last one; the one before it belongs to
        // the upload of this case.
        const auto log = m_server.Log();
        ASSERT_FALSE(log.empty());
        const httptest::LoggedRequest& seen = log.back();
        EXPECT_EQ(seen.path, after);
        EXPECT_EQ(seen.Header("X-Before"), "");
        EXPECT_EQ(seen.Header("Content-Type"), "");
        // Header gives an empty text for a header that was not sent. A GET without a body declares
        // no length, so a value here would come from the upload before it.
        EXPECT_EQ(seen.Header("Content-Length"), "");
        if (c.connectionKept) {
            // The same connection served both.
            ASSERT_GE(log.size(), 2u);
            // The remote port is the client's end of the connection, so equal ports in two
            // neighbouring entries mean the same connection.
            EXPECT_EQ(seen.remotePort, log[log.size() - 2].remotePort);
        }
    }
}

// The cancel comes from inside the server's handler, so it is certain that part of the body has
// arrived and that the upload was not stopped before it began.
TEST_F(HttpTransfers, CancelMidUploadGivesItsCodeAndClosesTheConnection) {
    // 64 MiB is far more than the one chunk that triggers the cancel, so most of the body is still
    // to be sent when the event is set.
    const std::string bytes = RandomBytes(64 * 1024 * 1024, 9);
    Write("big.bin", bytes);
    TestServer& server = Server(TestServer::Kind::Http);
    // A handler with a ContentReader runs while the body is still arriving. The plain form used
    // for /up would be called only after the last byte, too late to cancel anything.
    server.Routes().Put("/slow-up", [&](const httplib::Request&, httplib::Response& r,
                                        const httplib::ContentReader& reader) {
        size_t seen = 0;
        reader([&](const char*, size_t n) {
            // Once a first chunk is in, the caller cancels; reading goes on
            // so the client is never stuck in a write.
            if ((seen += n) >= kTransferChunkBytes)
                SetEvent(m_cancel.handle);
            return true;
        });
        r.set_content("all", "text/plain");
    });
    {
        HttpRequest request(u"PUT", Wide(server.BaseUrl() + "/slow-up").c_str(), &m_pool,
                            m_cancel.handle);
        std::string answer;
        EXPECT_EQ(request.UploadFile(Path("big.bin"), 0, bytes.size(), nullptr, answer),
                  HTTP_CANCELLED);
    }
    EXPECT_EQ(m_pool.GetConnectionCount(), 0u);
}

// Covers a full download, an error answer and a cancel. The digest and size handed back are those
// of the bytes that went into the file, not of any answer body.
TEST_F(HttpTransfers, DownloadsWriteTheBodyToAFileOnlyFor2xx) {
    const std::string bytes = RandomBytes(3 * 1024 * 1024 + 5, 10);
    m_server.Routes().Get("/down", [&](const httplib::Request&, httplib::Response& r) {
        r.set_header("x-kavora-filesize", std::to_string(bytes.size()));
        r.set_content(bytes, "application/octet-stream");
    });
    m_server.Routes().Get("/gone", [](const httplib::Request&, httplib::Response& r) {
        r.status = 404;
        r.set_content("no such file", "text/plain");
    });
    std::u16string hash;
    uint64_t size = 0;
    {
        HttpRequest request(u"GET", Wide(m_server.BaseUrl() + "/down").c_str(), &m_pool,
                            m_cancel.handle);
        EXPECT_EQ(request.DownloadFile(Path("got.bin"), nullptr, hash, size), 200);
    }
    EXPECT_EQ(Read("got.bin"), bytes);
    EXPECT_EQ(hash, Wide(HexSha256(bytes)));
    EXPECT_EQ(size, bytes.size());

    // The old content makes visible what a failed download does to an existing target.
    Write("old.bin", "previous");
    {
        HttpRequest request(u"GET", Wide(m_server.BaseUrl() + "/gone").c_str(), &m_pool,
                            m_cancel.handle);
        EXPECT_EQ(request.DownloadFile(Path("old.bin"), nullptr, hash, size), 404);
    }
    // The target is emptied although the answer was a 404, and the error text is not written into
    // it. A caller who wants to keep an old file must download to another name.
    EXPECT_EQ(Read("old.bin"), "");
    EXPECT_EQ(hash, Wide(HexSha256("")));
    // Both requests used one connection, so the 404 was read to its end and did not cost the
    // connection.
    EXPECT_EQ(m_server.ConnectionCount(), 1u);

    // Set before the request is made, so no transfer needs to be under way for the cancel to
    // count. The event stays set, which is why this step comes last.
    SetEvent(m_cancel.handle);
    HttpRequest cancelled(u"GET", Wide(m_server.BaseUrl() + "/down").c_str(), &m_pool,
                          m_cancel.handle);
    EXPECT_EQ(cancelled.DownloadFile(Path("c.bin"), nullptr), HTTP_CANCELLED);
}

// The same server is called without and then with its CA named. The variable is set between two
// requests, so a new connection must take it into account without a new pool.
TEST_F(HttpLayers, HttpsTrustsOnlyTheNamedCa) {
    TestServer& server = Server(TestServer::Kind::Https);
    server.Routes().Get("/", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("ok", "text/plain");
    });
    std::string answer;
    // The certificate is refused before an HTTP request goes out, so the result is the send code
    // and the answer string stays empty.
    EXPECT_EQ(Send("GET", server.BaseUrl() + "/", answer), HTTP_SEND_FAILED);
    setenv("VX_HTTP_CA_FILE", httptest::TestCertificates().caFile.c_str(), 1);
    EXPECT_EQ(Send("GET", server.BaseUrl() + "/", answer), 200);
    // The certificate has to be valid for this spelling of the host as well, and the pool opens a
    // separate connection for it.
    EXPECT_EQ(Send("GET", server.BaseUrl("localhost") + "/", answer), 200);
    // One "ok" from each of the two successful calls, appended in turn; the refused first call
    // added nothing.
    EXPECT_EQ(answer, "okok");
}

// Three kinds of redirect are told apart: from https to http, to another host name over https, and
// within the same host. What may be followed, and with which headers, depends on the kind.
TEST_F(HttpLayers, RedirectsNeverLeaveHttpsNorCarryTheTokenToAnotherHost) {
    setenv("VX_HTTP_CA_FILE", httptest::TestCertificates().caFile.c_str(), 1);
    TestServer& secure = Server(TestServer::Kind::Https);
    TestServer& plain = Server(TestServer::Kind::Http);
    plain.Routes().Get("/target", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("plain", "text/plain");
    });
    secure.Routes().Get("/down", [&](const httplib::Request&, httplib::Response& r) {
        r.set_redirect(plain.BaseUrl() + "/target", 302);
    });
    // Leads to the same server and port under the name localhost. By name that is another host,
    // which is what decides about the headers.
    secure.Routes().Get("/moved", [&](const httplib::Request&, httplib::Response& r) {
        r.set_redirect(secure.BaseUrl("localhost") + "/here", 307);
    });
    secure.Routes().Get("/here", [](const httplib::Request& request, httplib::Response& r) {
        r.set_content("auth=" + request.get_header_value("Authorization") +
                          ";token=" + request.get_header_value("x-kavora-token"),
                      "text/plain");
    });
    // Authorization goes with every request; the flag adds the second token header, which changes
    // whether a redirect to another host is followed at all.
    auto get = [&](const std::string& url, bool tokenHeader, std::string& answer) {
        HttpRequest request(u"GET", Wide(url).c_str(), &m_pool, m_cancel.handle);
        request.AddHeader(u"Authorization", u"vault-token");
        if (tokenHeader)
            request.AddHeader(u"X-Kavora-Token", u"token-header");
        return request.Send(nullptr, 0, answer);
    };
    std::string answer;
    EXPECT_EQ(get(secure.BaseUrl() + "/down", false, answer), HTTP_STATUS_QUERY_FAILED);
    // The code alone could also stem from a failed second request. The empty log proves that
    // nothing was sent in the clear.
    EXPECT_TRUE(plain.Log().empty());
    // To another host Authorization is dropped; a request with another token
    // header is not followed there at all.
    answer.clear();
    EXPECT_EQ(get(secure.BaseUrl() + "/moved", false, answer), 200);
    EXPECT_EQ(answer, "auth=;token=");
    // Counts arrivals at /here, so that a redirect which was not followed can be told from one
    // that was followed and then failed.
    const auto reached = [&] {
        size_t count = 0;
        for (const auto& entry : secure.Log()) count += entry.path == "/here" ? 1 : 0;
        return count;
    };
    EXPECT_EQ(reached(), 1u);
    EXPECT_EQ(get(secure.BaseUrl() + "/moved", true, answer), HTTP_STATUS_QUERY_FAILED);
    EXPECT_EQ(reached(), 1u);
    // The same host keeps both headers, through a redirect too.
    secure.Routes().Get("/same", [&](const httplib::Request&, httplib::Response& r) {
        // A relative target stays on the same scheme, host and port, so both headers may go along.
        r.set_redirect("/here", 307);
    });
    for (const char* path : {"/here", "/same"}) {
        // Needed because Send appends: the text of the previous round would otherwise stand in
        // front.
        answer.clear();
        EXPECT_EQ(get(secure.BaseUrl() + path, true, answer), 200) << path;
        EXPECT_EQ(answer, "auth=vault-token;token=token-header") << path;
    }
}

// Checks both ways a token could get out, the header block meant for messages and the trace lines,
// and that the code itself can still read the real value.
TEST_F(HttpLayers, TokensStayOutOfHeaderBlocksAndTraces) {
    TestServer& server = Server(TestServer::Kind::Http);
    server.Routes().Get("/", [](const httplib::Request&, httplib::Response& r) {
        r.status = 500;
        r.set_header("x-kavora-token", "renewed-secret");
    });
    std::string traced;
    // The capture refers to the local string, so it must be removed before the test ends. The
    // checks in between are EXPECT, which go on after a failure, so the removal is still reached.
    SetTraceCapture([&](std::string_view line) { traced.append(line).append("\n"); });
    HttpRequest request(u"GET", Wide(server.BaseUrl() + "/?st=query-secret").c_str(), &m_pool,
                        m_cancel.handle);
    request.AddHeader(u"Authorization", u"vault-secret");
    request.AddHeader(u"x-kavora-endpointid", u"machine");
    // Before Send the block shows the request's own headers, with the name kept and the value
    // hidden. The endpoint id is no token and stays readable.
    EXPECT_NE(request.GetHeaderBlock().find(u"Authorization: <hidden>\r\n"), std::u16string::npos);
    EXPECT_NE(request.GetHeaderBlock().find(u"x-kavora-endpointid: machine\r\n"),
              std::u16string::npos);
    std::string answer;
    EXPECT_EQ(request.Send(nullptr, 0, answer), 500);
    // Taken again after the exchange, since only now does it hold the answer's headers, the
    // renewed token among them.
    const std::u16string block = request.GetHeaderBlock();
    EXPECT_NE(block.find(u"x-kavora-token: <hidden>"), std::u16string::npos);
    TraceFailedExchange(u"GetThing", answer.c_str(), block.c_str(), 500, 0);
    SetTraceCapture({});
    // The values in the query, the Authorization header and the answer all contain "secret", so
    // one search covers the three of them.
    EXPECT_EQ(traced.find("secret"), std::string::npos) << traced;
    // Hiding concerns only the text for output; GetHeader still returns the token, which callers
    // need to store a renewed one.
    EXPECT_EQ(request.GetHeader(u"x-kavora-token"), u"renewed-secret");
}

// Adds a settings store from which the client takes its proxy. As a member it exists before SetUp
// runs and outlasts TearDown.
class HttpProxy : public HttpLayers {
protected:
    // Writes the proxy settings and saves them with PutKey. They take effect for connections
    // opened afterwards, so a test that changes them must first clear the pool. A failing ASSERT
    // leaves only this helper, not the calling test.
    void UseProxy(int port, const WCHAR* user, const WCHAR* password) {
        CSettingsUtils settings;
        ASSERT_EQ(settings.Init(), S_OK);
        ASSERT_EQ(settings.OpenKey(u"Connections\\Proxy\\HTTP", true), S_OK);
        settings.SetDword(u"Manual_Proxy_Enabled", 1);
        settings.SetCString(u"Manual_Proxy_Server", u"127.0.0.1");
        settings.SetDword(u"Manual_Proxy_Port", DWORD(port));
        settings.SetCString(u"Username", user);
        settings.SetCString(u"Password", password);
        // Detection is asked first and fails here, so the manual proxy is used.
        settings.SetDword(u"Auto_Detect_DHCP_Enabled", 1);
        ASSERT_EQ(settings.PutKey(false), S_OK);
    }
    CRealSettingsStore m_store;
};

// The target is an https server, so the client asks the proxy for a tunnel. The proxy's own counts
// show whether the tunnel was granted or refused, which the client's result alone would not.
TEST_F(HttpProxy, TheManualProxyIsUsedWithBasicCredentials) {
    ASSERT_TRUE(m_store.Ok());
    setenv("VX_HTTP_CA_FILE", httptest::TestCertificates().caFile.c_str(), 1);
    TestServer& server = Server(TestServer::Kind::Https);
    server.Routes().Get("/", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("through", "text/plain");
    });
    // Basic joins user and password with a colon. A password that itself contains one shows that
    // only the first colon separates the two.
    httptest::ConnectProxy proxy("ann", "pa:ss");
    UseProxy(proxy.Port(), u"ann", u"pa:ss");
    std::string answer;
    EXPECT_EQ(Send("GET", server.BaseUrl() + "/", answer), 200);
    EXPECT_EQ(answer, "through");
    EXPECT_EQ(proxy.TunnelCount(), 1);

    // Without this the open tunnel would be reused and the wrong password would not be tried at
    // all.
    m_pool.Clear();
    UseProxy(proxy.Port(), u"ann", u"wrong");
    // A refused tunnel means that the request never got to the server, so the result is the send
    // code and not the proxy's HTTP status.
    EXPECT_EQ(Send("GET", server.BaseUrl() + "/", answer), HTTP_SEND_FAILED);
    EXPECT_EQ(proxy.RefusedCount(), 1);
    EXPECT_EQ(proxy.TunnelCount(), 1);
}

}  // namespace
