// The request layer, the connection pool and the WinHTTP client against the
// testbed that the CTest fixture runs: its operations over HTTP and HTTPS,
// its CA, its request log (connection reuse), its fault switches, its
// forward proxy with Basic credentials and the PAC file that names it. The
// fixture's server is shared: each test makes an account and an endpoint id
// of its own and scripts faults for that endpoint only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "include/EventLogReader.h"
#include "include/EventLogWriter.h"
#include "include/SettingsUtils.h"
#include "include/URLBuilder.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/http/WinHttp.h"
#include "platform/memory/Memory.h"
#include "platform/tests/support/UniqueName.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/HttpConnectionPool.h"
#include "service/backend/HttpRequest.h"
#include "service/backend/tests/BackendFileFixture.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Source/vxPathExpansion.h"

// After the project's headers: the resolver headers it pulls in use names
// that the platform's file constants use too.
#include <httplib.h>

namespace {

namespace kavora = vxschema::kavora;
using Values = std::map<std::string, std::string>;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

std::string HexSha256(const std::string& bytes) {
    std::u16string text;
    Sha256OfBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text);
    return Narrow(text);
}

size_t EnvironmentEntries() {
    size_t count = 0;
    while (environ[count]) ++count;
    return count;
}

Values ParseLines(const std::string& text) {
    Values values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

Values Endpoint() {
    const char* path = std::getenv("VX_TESTBED_ENDPOINT");
    if (!path)
        return {};
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return ParseLines(text.str());
}

std::string PortOf(const std::string& url) {
    return url.substr(url.rfind(':') + 1);
}

// The transfer-size chunk hashes of a file; none when it cannot be read.
std::vector<std::u16string> ChunkHashes(const std::u16string& path) {
    std::vector<std::u16string> chunks;
    std::u16string whole;
    uint64_t sizeBytes = 0;
    if (HashFileWithChunks(path, kTransferChunkBytes, chunks, whole, sizeBytes) != 0)
        chunks.clear();
    return chunks;
}

struct CancelEvent {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~CancelEvent() { CloseHandle(handle); }
};

// One line of the testbed's request log.
struct Logged {
    std::string connection, method, target;
    int status = 0;
};

class HttpAgainstTestbed : public BackendFileFixture {
protected:
    void SetUp() override {
        BackendFileFixture::SetUp();
        m_endpoint = Endpoint();
        ASSERT_TRUE(m_endpoint.count("http_url")) << "VX_TESTBED_ENDPOINT names no testbed";
        m_admin = std::make_unique<httplib::Client>("127.0.0.1",
                                                    std::stoi(PortOf(m_endpoint["http_url"])));
        m_guid = faults::UniqueName("http-") + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const Values account = Admin("POST", "/accounts?name=" + m_guid);
        ASSERT_TRUE(account.count("vault_id"));
        m_vault = account.at("vault_id");
        m_token = Admin("POST", "/tokens?user=" + account.at("user_id") + "&vault=" + m_vault +
                                    "&endpoint=" + m_guid)
                      .at("token");
        m_pool.Initialize(u"testbed-test", 15);
    }
    void TearDown() override {
        m_pool.Clear();
        unsetenv("VX_HTTP_CA_FILE");
        BackendFileFixture::TearDown();
    }

    Values Admin(const std::string& method, const std::string& pathAndQuery,
                 const std::string& body = "") {
        const std::string path = "/admin" + pathAndQuery;
        httplib::Result r = method == "GET"    ? m_admin->Get(path.c_str())
                            : method == "POST" ? m_admin->Post(path.c_str(), body, "text/plain")
                            : method == "PUT"  ? m_admin->Put(path.c_str(), body, "text/plain")
                                               : m_admin->Delete(path.c_str());
        if (!r || r->status != 200) {
            ADD_FAILURE() << method << " " << path << " failed";
            return {};
        }
        Values values = ParseLines(r->body);
        values["_body"] = r->body;
        return values;
    }
    void Fault(const std::string& query) {
        Admin("POST", "/faults?endpoint=" + m_guid + "&" + query);
    }
    // This test's requests in the testbed's log, oldest first.
    std::vector<Logged> Log() {
        std::vector<Logged> mine;
        std::istringstream in(Admin("GET", "/log")["_body"]);
        Logged current;
        bool ours = false;
        const auto keep = [&] {
            if (ours)
                mine.push_back(current);
        };
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("\t>", 0) == 0) {
                ours = ours || line == "\t>x-kavora-endpointid: " + m_guid;
                continue;
            }
            if (line.rfind("\t", 0) == 0)
                continue;
            keep();
            std::istringstream fields(line);
            std::string seq, status;
            std::getline(fields, seq, '\t');
            std::getline(fields, current.connection, '\t');
            std::getline(fields, current.method, '\t');
            std::getline(fields, current.target, '\t');
            std::getline(fields, status, '\t');
            current.status = std::atoi(status.c_str());
            ours = false;
        }
        keep();
        return mine;
    }
    std::string Url(bool secure, const std::string& path, const std::string& host = "127.0.0.1") {
        return (secure ? "https://" + host + ":" + PortOf(m_endpoint["https_url"])
                       : "http://" + host + ":" + PortOf(m_endpoint["http_url"])) +
               path;
    }
    void TrustTheTestbed() { setenv("VX_HTTP_CA_FILE", m_endpoint["ca_file"].c_str(), 1); }
    // A request of this test's vault.
    std::unique_ptr<HttpRequest> Request(const char16_t* method, const std::string& url) {
        auto request =
            std::make_unique<HttpRequest>(method, Wide(url).c_str(), &m_pool, m_cancel.handle);
        request->AddHeader(u"Authorization", Wide(m_token));
        request->AddHeader(u"x-kavora-endpointid", Wide(m_guid));
        return request;
    }
    // Upload headers for a new file of the vault's root.
    void AddUploadHeaders(HttpRequest& request, const std::string& name, const std::string& bytes) {
        request.AddHeader(u"x-kavora-filename",
                          Base64Encode(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
        request.AddHeader(u"x-kavora-filehash", u"SHA256 " + Wide(HexSha256(bytes)));
        request.AddHeader(u"x-kavora-filesize", Wide(std::to_string(bytes.size())));
    }

    Values m_endpoint;
    std::unique_ptr<httplib::Client> m_admin;
    std::string m_guid, m_vault, m_token;
    HTTPConnectionPool m_pool;
    CancelEvent m_cancel;
};

TEST_F(HttpAgainstTestbed, OperationsOverHttpAndHttpsWithHeaderBlocksStatusAndBodies) {
    TrustTheTestbed();
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        const std::string suffix = secure ? "s" : "p";
        std::string answer;

        // GET: the vault's root, with the token renewal header in any spelling.
        auto root = Request(u"GET", Url(secure, "/pyrel/serviceitems"));
        ASSERT_EQ(root->Send(nullptr, 0, answer), 200);
        kavora::ServiceItem item;
        ASSERT_TRUE(item.ParseFromString(answer));
        EXPECT_EQ(item.type(), kavora::FOLDER);
        EXPECT_EQ(root->GetHeader(u"X-KAVORA-TOKEN"), root->GetHeader(u"x-kavora-token"));
        EXPECT_FALSE(root->GetHeader(u"x-kavora-token").empty());
        // The answer's header block hides the token it carries.
        EXPECT_NE(root->GetHeaderBlock().find(u"<hidden>"), std::u16string::npos);
        EXPECT_EQ(root->GetHeaderBlock().find(Wide(m_token)), std::u16string::npos);

        // PUT: a new file, whose stored hash comes back.
        const std::string content = "content over " + suffix;
        auto put = Request(u"PUT", Url(secure, "/pyrel/files/"));
        AddUploadHeaders(*put, "put-" + suffix + ".txt", content);
        answer.clear();
        ASSERT_EQ(put->Send(content.data(), DWORD(content.size()), answer), 200);
        ASSERT_TRUE(item.ParseFromString(answer));
        EXPECT_EQ(item.name(), "put-" + suffix + ".txt");

        // GET of the file's bytes.
        auto get = Request(u"GET", Url(secure, "/pyrel/files/" + std::to_string(item.id())));
        answer.clear();
        ASSERT_EQ(get->Send(nullptr, 0, answer), 200);
        EXPECT_EQ(answer, content);

        // POST: a folder; a second one of the same name is refused with its status.
        kavora::ServiceItem folder;
        folder.set_name("folder-" + suffix);
        folder.set_type(kavora::FOLDER);
        folder.set_parent_serviceitem_id(item.parent_serviceitem_id());
        const std::string body = folder.SerializeAsString();
        for (const int expected : {200, 409}) {
            auto post = Request(u"POST", Url(secure, "/pyrel/serviceitems"));
            post->AddHeader(u"Content-Type", u"application/x-protobuf");
            answer.clear();
            EXPECT_EQ(post->Send(body.data(), DWORD(body.size()), answer), expected);
        }

        // DELETE of the file, after which it is gone.
        auto del =
            Request(u"DELETE", Url(secure, "/pyrel/serviceitems/" + std::to_string(item.id())));
        answer.clear();
        EXPECT_EQ(del->Send(nullptr, 0, answer), 200);
        auto again = Request(u"GET", Url(secure, "/pyrel/files/" + std::to_string(item.id())));
        answer.clear();
        EXPECT_EQ(again->Send(nullptr, 0, answer), 410);
    }
    const auto log = Log();
    std::set<std::string> methods;
    for (const Logged& entry : log) methods.insert(entry.method);
    EXPECT_EQ(methods, (std::set<std::string>{"GET", "PUT", "POST", "DELETE"}));
}

// A password with the characters that end or split a query value reaches the
// server whole once escaped, and no trace shows it or the token it buys.
TEST_F(HttpAgainstTestbed, QueryValuesArePercentEncodedAndSecretsStayOutOfTraces) {
    const std::u16string password = u"pa&ss=w+rd /%?#\u00e9";
    const std::string user = m_guid + "-q";
    std::u16string query = u"?user=" + Wide(user);
    ASSERT_TRUE(BuildUrlWithQuery(query, u"password", password.c_str()));
    const std::u16string escapedPassword = query.substr(query.find(u"&password=") + 10);
    Admin("POST", "/accounts?name=" + user + "&password=" + Narrow(escapedPassword));

    std::string traced;
    SetTraceCapture([&](std::string_view line) { traced.append(line).append("\n"); });
    std::string answer;
    {
        // Unescaped, "&" and "=" split the value: the server sees another password.
        const std::u16string cut = password.substr(0, password.find(u' '));
        HttpRequest raw(
            u"POST",
            (Wide(m_endpoint["token_url"]) + u"?user=" + Wide(user) + u"&password=" + cut).c_str(),
            &m_pool, m_cancel.handle);
        EXPECT_EQ(raw.Send(nullptr, 0, answer), 401);
    }
    answer.clear();
    HttpRequest escaped(u"POST", (Wide(m_endpoint["token_url"]) + query).c_str(), &m_pool,
                        m_cancel.handle);
    ASSERT_EQ(escaped.Send(nullptr, 0, answer), 200);
    const std::string token = ParseLines(answer)["token"];
    ASSERT_FALSE(token.empty());
    SetTraceCapture({});
    const std::string passwordText = Utf16ToUtf8(password).value_or("");
    for (const std::string& secret : {passwordText, Narrow(escapedPassword), token})
        EXPECT_EQ(traced.find(secret), std::string::npos) << secret << "\n" << traced;
}

TEST_F(HttpAgainstTestbed, AnUntrustedCertificateFailsAndTheTestbedsCaPasses) {
    std::string answer;
    auto untrusted = Request(u"GET", Url(true, "/pyrel/serviceitems"));
    EXPECT_EQ(untrusted->Send(nullptr, 0, answer), HTTP_SEND_FAILED);
    EXPECT_TRUE(Log().empty());
    TrustTheTestbed();
    auto trusted = Request(u"GET", Url(true, "/pyrel/serviceitems"));
    EXPECT_EQ(trusted->Send(nullptr, 0, answer), 200);
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(HttpAgainstTestbed, PooledConnectionsShowAsOneConnectionInTheTestbedsLog) {
    std::string answer;
    for (int i = 0; i < 3; ++i) {
        auto request = Request(u"GET", Url(false, "/pyrel/serviceitems"));
        ASSERT_EQ(request->Send(nullptr, 0, answer), 200);
    }
    {
        // Two at once need two connections; both go back to the pool.
        auto first = Request(u"GET", Url(false, "/pyrel/serviceitems"));
        auto second = Request(u"GET", Url(false, "/pyrel/serviceitems"));
        ASSERT_EQ(first->Send(nullptr, 0, answer), 200);
        ASSERT_EQ(second->Send(nullptr, 0, answer), 200);
    }
    auto last = Request(u"GET", Url(false, "/pyrel/serviceitems"));
    ASSERT_EQ(last->Send(nullptr, 0, answer), 200);
    const auto log = Log();
    ASSERT_EQ(log.size(), 6u);
    std::set<std::string> connections;
    for (const Logged& entry : log) connections.insert(entry.connection);
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_EQ(log[1].connection, log[2].connection);
    EXPECT_EQ(connections.size(), 2u);
    EXPECT_EQ(m_pool.GetConnectionCount(), 2u);
}

// The transport codes under the testbed's fault switches; a failed exchange
// never goes back to the pool, so the next request opens a new connection.
TEST_F(HttpAgainstTestbed, TransportCodesUnderTheFaultSwitches) {
    struct Case {
        const char* fault;
        int32_t code;
    } cases[] = {
        {"kind=drop", HTTP_STATUS_QUERY_FAILED}, {"kind=truncate", HTTP_RECEIVE_FAILED},
        {"kind=status&status=503", 503},         {"kind=status&status=505", 505},
        {"kind=status&status=433&minor=1", 433},
    };
    std::string answer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        m_pool.Clear();
        Fault(std::string(c.fault) + "&path=/pyrel/serviceitems");
        auto request = Request(u"GET", Url(false, "/pyrel/serviceitems"));
        EXPECT_EQ(request->Send(nullptr, 0, answer), c.code);
        request.reset();
        EXPECT_EQ(m_pool.GetConnectionCount(), c.code < 1000 ? 1u : 0u);
    }
    const auto log = Log();
    ASSERT_EQ(log.size(), std::size(cases));
    // Each failure closed its connection: the next request came on a new one.
    EXPECT_NE(log[0].connection, log[1].connection);
    EXPECT_NE(log[1].connection, log[2].connection);
}

TEST_F(HttpAgainstTestbed, ASlowReplyEndsAtTheTimeOutOnTheTestClock) {
    Fault("kind=delay&path=/pyrel/serviceitems");
    vxplat::CTestClock clock;
    std::atomic<bool> done{false};
    int32_t code = 0;
    std::thread caller([&] {
        std::string answer;
        code = Request(u"GET", Url(false, "/pyrel/serviceitems"))->Send(nullptr, 0, answer);
        done = true;
    });
    while (!done) {
        if (clock.TimedWaiters() > 0)
            clock.Advance(15000);
        std::this_thread::yield();
    }
    caller.join();
    Admin("POST", "/release?endpoint=" + m_guid);
    EXPECT_EQ(code, HTTP_STATUS_QUERY_FAILED);
    EXPECT_EQ(m_pool.GetConnectionCount(), 0u);
}

TEST_F(HttpAgainstTestbed, ChunkedUploadsAndDownloadsIntoFiles) {
    TrustTheTestbed();
    const std::string bytes = RandomBytes(5 * 1024 * 1024 + 77, 21);
    Write("up.bin", bytes);
    const std::vector<std::u16string> chunks = ChunkHashes(Path("up.bin"));
    ASSERT_EQ(chunks.size(), 3u);

    std::string answer;
    kavora::ServiceItem item;
    {
        auto put = Request(u"PUT", Url(true, "/pyrel/files/"));
        AddUploadHeaders(*put, "big.bin", bytes);
        ASSERT_EQ(put->UploadFile(Path("up.bin"), 0, bytes.size(), nullptr, answer,
                                  kTransferChunkBytes, chunks),
                  200);
        ASSERT_TRUE(item.ParseFromString(answer));
        EXPECT_EQ(item.size(), bytes.size());
    }
    // A chunk list that does not match the file is refused before anything is sent.
    std::vector<std::u16string> oneShort(chunks.begin(), chunks.end() - 1);
    {
        auto put = Request(u"PUT", Url(true, "/pyrel/files/"));
        AddUploadHeaders(*put, "short.bin", bytes);
        EXPECT_EQ(put->UploadFile(Path("up.bin"), 0, bytes.size(), nullptr, answer,
                                  kTransferChunkBytes, oneShort),
                  HTTP_FILE_CHANGED);
    }

    std::u16string hash;
    uint64_t size = 0;
    {
        auto get = Request(u"GET", Url(true, "/pyrel/files/" + std::to_string(item.id())));
        ASSERT_EQ(get->DownloadFile(Path("down.bin"), nullptr, hash, size), 200);
    }
    EXPECT_EQ(Read("down.bin"), bytes);
    EXPECT_EQ(Narrow(hash), HexSha256(bytes));

    // A download cut short fails while its body is read.
    Fault("kind=truncate&path=/pyrel/files/" + std::to_string(item.id()));
    auto cut = Request(u"GET", Url(true, "/pyrel/files/" + std::to_string(item.id())));
    EXPECT_EQ(cut->DownloadFile(Path("cut.bin"), nullptr), HTTP_DATA_AVAILABLE_FAILED);

    const auto log = Log();
    ASSERT_EQ(log.size(), 3u);  // the refused upload never reached the server
    EXPECT_EQ(log[0].method, "PUT");
}

TEST_F(HttpAgainstTestbed, CancelMidUploadGivesItsCodeAndTheConnectionIsNotReused) {
    // The upload is held at the testbed until the test has cancelled it.
    const std::string bytes = RandomBytes(32 * 1024 * 1024, 22);
    Write("big.bin", bytes);
    Fault("kind=delay&method=PUT&path=/pyrel/files/");
    int32_t code = 0;
    std::thread uploader([&] {
        auto put = Request(u"PUT", Url(false, "/pyrel/files/"));
        AddUploadHeaders(*put, "cancelled.bin", bytes);
        std::string answer;
        code = put->UploadFile(Path("big.bin"), 0, bytes.size(), nullptr, answer);
    });
    // Cancel once the testbed holds the request.
    while (std::atoi(Admin("GET", "/held?endpoint=" + m_guid)["held"].c_str()) == 0)
        std::this_thread::yield();
    SetEvent(m_cancel.handle);
    uploader.join();
    Admin("POST", "/release?endpoint=" + m_guid);
    EXPECT_EQ(code, HTTP_CANCELLED);
    EXPECT_EQ(m_pool.GetConnectionCount(), 0u);
}

class HttpThroughTestbedProxy : public HttpAgainstTestbed {
protected:
    void UseProxySettings(const Values& values) {
        CSettingsUtils settings;
        ASSERT_EQ(settings.Init(), S_OK);
        ASSERT_EQ(settings.OpenKey(u"Connections\\Proxy\\HTTP", true), S_OK);
        for (const auto& [name, value] : values) {
            if (name.find("Enabled") != std::string::npos || name == "Manual_Proxy_Port")
                settings.SetDword(Wide(name).c_str(), DWORD(std::stoul(value)));
            else
                settings.SetCString(Wide(name).c_str(), Wide(value).c_str());
        }
        ASSERT_EQ(settings.PutKey(false), S_OK);
    }
    std::vector<std::string> ProxyLog() {
        std::vector<std::string> lines;
        std::istringstream in(Admin("GET", "/proxylog")["_body"]);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    CRealSettingsStore m_store;
};

BOOL MuiFolderHook(const WCHAR* name, CStringW& value) {
    if (std::u16string_view(name) != u"muidir")
        return FALSE;
    value = u"C:\\Program Files\\mui";
    return TRUE;
}

// Failed exchanges write event-log records; none shows the token in the
// query or the one in the Authorization header.
TEST_F(HttpThroughTestbedProxy, EventLogRecordsOfFailuresShowNoToken) {
    ASSERT_TRUE(m_store.Ok());
    vxLib::CPathExpansion::SetTokenHook(&MuiFolderHook);
    ASSERT_TRUE(RegisterProductEventSource());
    vxLib::CEventLog log;
    uint32_t oldest = 0, count = 0;
    ASSERT_TRUE(log.GetInfo(&oldest, &count));
    const uint32_t first = oldest + count;

    const std::string secret = "st-secret-" + m_guid;
    Fault("kind=drop&path=/pyrel/serviceitems");
    Fault("kind=truncate&path=/pyrel/files/");
    std::string answer;
    auto dropped = Request(u"GET", Url(false, "/pyrel/serviceitems?st=" + secret));
    dropped->AddHeader(u"x-kavora-token", Wide(secret));
    EXPECT_EQ(dropped->Send(nullptr, 0, answer), HTTP_STATUS_QUERY_FAILED);
    auto cut = Request(u"GET", Url(false, "/pyrel/files/1?st=" + secret));
    EXPECT_EQ(cut->DownloadFile(Path("cut.bin"), nullptr), HTTP_DATA_AVAILABLE_FAILED);

    std::vector<vxsettings::EventRecord> records;
    ASSERT_TRUE(log.GetInfo(&oldest, &count));
    log.Read(first, oldest + count - first, &records);
    UnregisterProductEventSource();
    vxLib::CPathExpansion::SetTokenHook(nullptr);
    EXPECT_FALSE(records.empty());
    for (const auto& record : records) {
        for (const std::u16string& text : record.strings) {
            EXPECT_EQ(text.find(Wide(secret)), std::u16string::npos) << Narrow(text);
            EXPECT_EQ(text.find(Wide(m_token)), std::u16string::npos) << Narrow(text);
        }
    }
}

TEST_F(HttpThroughTestbedProxy, TheManualProxyIsUsedWithBasicCredentials) {
    ASSERT_TRUE(m_store.Ok());
    TrustTheTestbed();
    const std::string target = "127.0.0.1:" + PortOf(m_endpoint["https_url"]);
    const std::string user = m_endpoint["proxy_user"];
    // Detection is asked first and fails on this system, so the manual proxy is used.
    UseProxySettings({{"Auto_Detect_DHCP_Enabled", "1"},
                      {"Manual_Proxy_Enabled", "1"},
                      {"Manual_Proxy_Server", "127.0.0.1"},
                      {"Manual_Proxy_Port", m_endpoint["proxy_port"]},
                      {"Username", user},
                      {"Password", m_endpoint["proxy_password"]}});
    const size_t before = ProxyLog().size();
    std::string answer;
    auto request = Request(u"GET", Url(true, "/pyrel/serviceitems"));
    EXPECT_EQ(request->Send(nullptr, 0, answer), 200);
    auto log = ProxyLog();
    ASSERT_GT(log.size(), before);
    EXPECT_NE(std::find(log.begin() + long(before), log.end(),
                        "CONNECT\t" + target + "\t" + user + "\t200"),
              log.end());

    m_pool.Clear();
    UseProxySettings({{"Password", "wrong"}});
    EXPECT_EQ(Request(u"GET", Url(true, "/pyrel/serviceitems"))->Send(nullptr, 0, answer),
              HTTP_SEND_FAILED);
    // The proxy saw the user with the wrong password and refused it.
    log = ProxyLog();
    EXPECT_NE(std::find(log.begin() + long(before), log.end(),
                        "CONNECT\t" + target + "\t" + user + "\t407"),
              log.end());
}

TEST_F(HttpThroughTestbedProxy, APacFileNamesTheProxy) {
    ASSERT_TRUE(m_store.Ok());
    TrustTheTestbed();
    // The stand-in evaluates the testbed's PAC file. The lookup names the
    // script in the environment, and never adds a variable there (one added
    // may move the table under another thread reading it): this is the
    // process's first lookup, and the environment keeps its size.
    const size_t environmentEntries = EnvironmentEntries();
    HINTERNET session = WinHttpOpen(u"pac-test", 0, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    WINHTTP_AUTOPROXY_OPTIONS options;
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    const std::u16string pacUrl = Wide(m_endpoint["pac_url"]);
    options.lpszAutoConfigUrl = pacUrl.c_str();
    WINHTTP_PROXY_INFO info;
    const std::u16string url = Wide(Url(true, "/pyrel/serviceitems"));
    ASSERT_TRUE(WinHttpGetProxyForUrl(session, url.c_str(), &options, &info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    ASSERT_NE(info.lpszProxy, nullptr);
    EXPECT_EQ(Narrow(info.lpszProxy), "127.0.0.1:" + m_endpoint["proxy_port"]);
    GlobalFree(info.lpszProxy);
    // A script that cannot be had, and a text that is no script.
    struct Case {
        std::string scriptUrl;
        DWORD error;
    } cases[] = {
        {Url(false, "/no-such.pac"), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {m_endpoint["admin_url"] + "/state", ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scriptUrl);
        const std::u16string scriptUrl = Wide(c.scriptUrl);
        options.lpszAutoConfigUrl = scriptUrl.c_str();
        EXPECT_FALSE(WinHttpGetProxyForUrl(session, url.c_str(), &options, &info));
        EXPECT_EQ(GetLastError(), c.error);
    }
    WinHttpCloseHandle(session);
    EXPECT_EQ(EnvironmentEntries(), environmentEntries);

    // Through the layers: detection fails, the PAC file's proxy is taken.
    // Without stored credentials it asks for them and the request fails there;
    // with them, its challenge is answered as the manual proxy's would be.
    UseProxySettings({{"Auto_Detect_DHCP_Enabled", "1"},
                      {"Auto_Config_Enabled", "1"},
                      {"Auto_Config_URL", m_endpoint["pac_url"]}});
    const std::string target = "127.0.0.1:" + PortOf(m_endpoint["https_url"]);
    const std::string user = m_endpoint["proxy_user"];
    const size_t before = ProxyLog().size();
    std::string answer;
    EXPECT_EQ(Request(u"GET", Url(true, "/pyrel/serviceitems"))->Send(nullptr, 0, answer),
              HTTP_SEND_FAILED);
    auto log = ProxyLog();
    EXPECT_NE(std::find(log.begin() + long(before), log.end(), "CONNECT\t" + target + "\t\t407"),
              log.end());
    EXPECT_TRUE(Log().empty());

    m_pool.Clear();
    UseProxySettings({{"Username", user}, {"Password", m_endpoint["proxy_password"]}});
    EXPECT_EQ(Request(u"GET", Url(true, "/pyrel/serviceitems"))->Send(nullptr, 0, answer), 200);
    log = ProxyLog();
    EXPECT_NE(std::find(log.begin() + long(before), log.end(),
                        "CONNECT\t" + target + "\t" + user + "\t200"),
              log.end());
    EXPECT_EQ(Log().size(), 1u);
}

}  // namespace
