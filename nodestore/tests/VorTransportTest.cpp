// The transport against a loopback server of the test's own: verbs and
// bodies, placeholders, tokens, statuses, replies that do not parse, and a
// service that cannot be reached.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <thread>

#include "DSExport.pb.h"
#include "include/tests/RealSettingsStore.h"
#include "nodestore/Common/VorTransport.h"
#include "nodestore/utils/CommUtils.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "platform/text/Utf.h"

using namespace Nimbol;

namespace {

// A copy of the last request the server got. A header that was not sent reads as an empty string,
// which the tests use to show that none came.
struct Seen {
    std::string method;
    std::string path;
    std::string contentType;
    std::string authorization;
    std::string serviceId;
    std::string body;
};

// The same one-node message serves as request and as reply; the path alone tells two of them
// apart.
DSExport OneNode(const std::string& path) {
    DSExport message;
    message.add_nodes()->set_path(path);
    return message;
}


class VorTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        // The pattern takes every path, so a wrongly built path still gets an answer and shows up
        // in the test's comparison.
        m_server.Get(".*",
                     [this](const httplib::Request& r, httplib::Response& a) { Answer(r, a); });
        m_server.Post(".*",
                      [this](const httplib::Request& r, httplib::Response& a) { Answer(r, a); });
        m_server.Delete(".*",
                        [this](const httplib::Request& r, httplib::Response& a) { Answer(r, a); });
        // The system picks a free port. Binding comes before the thread starts, since the port is
        // needed for the service address below.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the loop runs: a stop before it would hang the join.
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
        // This address ends in a slash and the request paths begin with one; the expected
        // "/ds/machines/..." shows that they must be joined with a single slash.
        SetServiceUrl("http://127.0.0.1:" + std::to_string(m_port) + "/ds/");
        // In decimal this is 6917527928129454146, the number the GET case expects in place of
        // [MACHINEID].
        const uint64_t machine = 0x5FFFFF0000000042ull;
        ASSERT_EQ(WriteMachineRegistration(&machine, "k", false), S_OK);
    }
    void TearDown() override {
        // The pool's kept connections go first: the server waits for them.
        m_transport.reset();
        // Stopping the server makes listen_after_bind return, without which the join would wait
        // forever.
        m_server.stop();
        m_thread.join();
    }
    // Changes the address in the settings store through key, value and PutKey. A transport has to
    // be initialized after this call to be built on the new address.
    void SetServiceUrl(const std::string& url) {
        ISettingsManager* manager = nullptr;
        ASSERT_EQ(OpenSettingsStore(&manager), VOR_S_OK);
        ISettingsKey* key = nullptr;
        ASSERT_TRUE(SUCCEEDED(manager->CreateKey(kTransportSettingsKey, &key)));
        key->PutString(u"ServiceURL", Utf8ToUtf16(url).value().c_str());
        ASSERT_TRUE(SUCCEEDED(manager->PutKey(key)));
        key->Release();
        manager->Release();
    }
    // Runs on the server's threads and chooses the reply by the path: a wanted status, bytes that
    // are no message, or an echo.
    void Answer(const httplib::Request& request, httplib::Response& answer) {
        {
            // The request is recorded before the reply leaves, so once Send has returned, Last
            // gives that very request. The lock covers only the copy.
            std::lock_guard guard(m_lock);
            m_seen = Seen{request.method,
                          request.path,
                          request.get_header_value("Content-Type"),
                          request.get_header_value("Authorization"),
                          request.get_header_value("X-Service-Id"),
                          request.body};
        }
        if (request.path.find("/status/") != std::string::npos) {
            // The digits after the last slash become the status: "/ds/status/403" gives 403. The
            // body is the same text for any status.
            answer.status = std::stoi(request.path.substr(request.path.rfind('/') + 1));
            answer.set_content("/403/denied", "text/plain");
        } else if (request.path.find("/garbage") != std::string::npos) {
            // Each of the three bytes has its high bit set, so the first varint never ends and
            // parsing must fail.
            answer.set_content("\xff\xff\xff", "application/x-protobuf");
        } else {
            // The echo carries the full path, so a test can tell that the reply belongs to its own
            // request.
            answer.set_content(OneNode("/echo" + request.path).SerializeAsString(),
                               "application/x-protobuf");
        }
    }
    Seen Last() {
        std::lock_guard guard(m_lock);
        return m_seen;
    }
    // Builds a transport that acts for a user account and keeps it in the fixture. The reference
    // holds until the next call or TearDown. The checks are EXPECT because ASSERT needs a function
    // that returns void.
    CVorTransport& Account(uint64_t userId, const std::string& token) {
        CTransportCredentials credentials(false);
        EXPECT_EQ(credentials.SetAccountHandle(7), S_OK);
        CTransportOptions options;
        EXPECT_EQ(options.SetValue(TransportOptionUserId, userId, 0), S_OK);
        EXPECT_EQ(options.SetBytes(TransportOptionToken,
                                   reinterpret_cast<const uint8_t*>(token.data()), token.size(), 0),
                  S_OK);
        m_transport = std::make_unique<CVorTransport>();
        EXPECT_EQ(m_transport->Initialize(), S_OK);
        m_transport->SetCredentials(credentials);
        m_transport->SetOptions(options);
        return *m_transport;
    }

    CRealSettingsStore m_store;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    // Guards m_seen, which the server's threads write and the test's thread reads.
    std::mutex m_lock;
    Seen m_seen;
    std::unique_ptr<CVorTransport> m_transport;
};

}  // namespace

TEST_F(VorTransportTest, VerbsBodiesPlaceholdersAndTokens) {
    CVorTransport& transport = Account(31, "tok");
    const DSExport request = OneNode("/sent");
    // The last field says whether the message is expected to go out as the request's body.
    struct Case {
        uint32_t verb;
        const char16_t* url;
        const char* method;
        const char* path;
        bool body;
    };
    for (const Case& c :
         {Case{TransportGet, u"/machines/[MACHINEID]/changes", "GET",
               "/ds/machines/6917527928129454146/changes", false},
          Case{TransportPost, u"/nodebanks/[USERID]/putNodes", "POST", "/ds/nodebanks/31/putNodes",
               true},
          Case{TransportDelete, u"/nodebanks/[USERID]/3", "DELETE", "/ds/nodebanks/31/3", false}}) {
        int32_t status = 0;
        DSExport reply;
        ASSERT_EQ(transport.Send(c.verb, u"1", c.url, &request, &status, &reply), S_OK) << c.path;
        EXPECT_EQ(status, 200);
        const Seen seen = Last();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.authorization, "Bearer tok");
        // All three cases hand over the same message; GET and DELETE must drop it and send no
        // content type either.
        EXPECT_EQ(seen.body, c.body ? request.SerializeAsString() : "");
        EXPECT_EQ(seen.contentType, c.body ? "application/x-protobuf" : "");
        ASSERT_EQ(reply.nodes_size(), 1);
        EXPECT_EQ(reply.nodes(0).path(), std::string("/echo") + c.path);
    }
    int32_t status = 0;
    // A DELETE needs neither a message nor a place for the reply. The service id must arrive in
    // X-Service-Id letter for letter, with its mixed case.
    EXPECT_EQ(transport.SendToService(TransportDelete, u"1", u"/nodebanks/[USERID]/9", nullptr,
                                      &status, nullptr, u"{5A41F216-2EC6-436c-A0AE-0A10B38FD003}"),
              S_OK);
    EXPECT_EQ(Last().serviceId, "{5A41F216-2EC6-436c-A0AE-0A10B38FD003}");
}

// The order of the steps matters: credentials, options, registration and service address are
// changed on the way, and later steps build on those changes.
TEST_F(VorTransportTest, StatusesRepliesAndFailures) {
    CVorTransport& transport = Account(31, "tok");
    int32_t status = 0;
    std::string raw;
    DSExport reply;
    // Another status is the caller's to judge, with the raw body at hand.
    EXPECT_EQ(transport.SendRaw(TransportGet, u"1", u"/status/403", nullptr, &status, &raw, &reply),
              S_OK);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(raw, "/403/denied");
    // The text body of the 403 must not end up in the message.
    EXPECT_EQ(reply.nodes_size(), 0);
    // Unlike 403, status 429 turns into a failure code of its own, and the status is still handed
    // out.
    EXPECT_EQ(transport.Send(TransportGet, u"1", u"/status/429", nullptr, &status, nullptr),
              NB_E_RATE_LIMITED);
    EXPECT_EQ(status, 429);
    EXPECT_EQ(transport.Send(TransportGet, u"1", u"/garbage", nullptr, &status, &reply),
              NB_E_BAD_REPLY);
    // Requests that are wrong before they are sent.
    EXPECT_EQ(transport.Send(TransportPost, u"1", u"/x", nullptr, &status, nullptr), E_INVALIDARG);
    // Here only the verb is wrong; in the next request only the URL is, as it lacks the leading
    // slash.
    EXPECT_EQ(transport.Send(1, u"1", u"/x", nullptr, &status, nullptr), E_INVALIDARG);
    EXPECT_EQ(transport.Send(TransportGet, u"1", u"x", nullptr, &status, nullptr), E_INVALIDARG);
    // The machine's requests name no user.
    transport.SetCredentials(CTransportCredentials(true));
    EXPECT_EQ(transport.Send(TransportGet, u"1", u"/nodebanks/[USERID]", nullptr, &status, nullptr),
              NB_E_CHECK_ACCOUNT);
    EXPECT_EQ(CTransportCredentials(true).SetAccountHandle(1), E_UNEXPECTED);
    // Options and credentials of another module are not this transport's.
    CTransportOptionsFactory foreign;
    // The casts choose the overloads that take an IVorBase, so an object of an unrelated class can
    // be passed in.
    EXPECT_EQ(transport.SetOptions(static_cast<IVorBase*>(&foreign)), E_NOINTERFACE);
    EXPECT_EQ(transport.SetCredentials(static_cast<IVorBase*>(&foreign)), E_NOINTERFACE);
    // Nor is a machine without its registration named, unless its options
    // name it.
    const uint64_t unregistered = 0;
    // An id of 0 is stored instead of removing the value; ReadMachineRegistrationId reports both
    // as NB_E_NO_REGISTRATION.
    ASSERT_EQ(WriteMachineRegistration(&unregistered, "k", false), S_OK);
    // Fresh options drop the user id 31 set by Account. With the machine's credentials an id in
    // the options stands in for [MACHINEID], as 77 does below.
    transport.SetOptions(CTransportOptions());
    EXPECT_EQ(
        transport.Send(TransportGet, u"1", u"/machines/[MACHINEID]", nullptr, &status, nullptr),
        NB_E_NO_REGISTRATION);
    CTransportOptions machine;
    ASSERT_EQ(machine.SetValue(TransportOptionUserId, 77, 0), S_OK);
    transport.SetOptions(machine);
    EXPECT_EQ(
        transport.Send(TransportGet, u"1", u"/machines/[MACHINEID]", nullptr, &status, nullptr),
        S_OK);
    EXPECT_EQ(Last().path, "/ds/machines/77");
    // Nothing listens: the transport's own failure, no status.
    SetServiceUrl("http://127.0.0.1:1/ds");
    CVorTransport unreachable;
    ASSERT_EQ(unreachable.Initialize(), S_OK);
    EXPECT_EQ(unreachable.Send(TransportGet, u"1", u"/x", nullptr, &status, nullptr),
              NB_E_CANNOT_CONNECT);
    // The variable still held the status of the answered request before, so 0 shows that a failed
    // connection resets it.
    EXPECT_EQ(status, 0);
    // Without an address there is no transport.
    SetServiceUrl("");
    CVorTransport unset;
    EXPECT_EQ(unset.Initialize(), E_UNEXPECTED);
    // A transport whose Initialize failed must refuse to send with the same code.
    EXPECT_EQ(unset.Send(TransportGet, u"1", u"/x", nullptr, &status, nullptr), E_UNEXPECTED);
}
