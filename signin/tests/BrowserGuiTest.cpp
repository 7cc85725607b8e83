// The embedded browser for real, on a virtual display, against the testbed:
// its OpenID provider's check-id page loads through the testbed's proxy with
// Basic credentials, the page posts its answer to the sign-in site, the web
// process captures the body and cancels the request, and the body verifies.
// Links to another site and the page's height go through the same messages.
#include <httplib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "include/DataObjectHelpers.h"
#include "include/ProxySettings.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestbedEndpoint.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/text/Utf.h"
#include "platform/clock/Clock.h"
#include "signin/CefDocument.h"
#include "signin/KXCefHost.h"
#include "signin/KXOpenIDClient.h"
#include "signin/LoginDocument.h"
#include "signin/SignInLauncher.h"
#include "signin/tests/StoredAssociation.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

using vxLib::CVorPtr;

constexpr uint32_t kWaitMs = 60000;  // a failsafe: every wait ends on its event

// Text that cannot be converted turns into an empty string in both helpers, so it shows up as a
// failed comparison and not as an exception.
std::string N(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("");
}
std::u16string W(const std::string& text) {
    return Utf8ToUtf16(text).value_or(u"");
}

// Everything the browser reports, in order, for the test thread to wait on.
class Recorder final : public IKXCefClientDelegate, public IKXCefLoadListener, public IKXCefMessageListener {
public:
    // Set before CreateBrowser, since it runs from the creation callback. The tests use it to load
    // their real page in place of the placeholder address.
    std::function<void(const vxweb::BrowserRef&)> onCreated;

    void OnAfterCreated(const vxweb::BrowserRef& browser) override {
        {
            // The browser is stored before the callback runs and before "created" is added, so a
            // test that has seen any event can already call Browser().
            std::lock_guard lock(m_lock);
            m_browser = browser;
        }
        // Called without the lock: m_lock is not recursive, so an event reported from inside the
        // callback on this thread would otherwise deadlock in Add.
        if (onCreated) onCreated(browser);
        Add("created");
    }
    void OnBeforeClose(const vxweb::BrowserRef&) override { Add("closed"); }
    void DoClose(const vxweb::BrowserRef&) override { Add("closing"); }
    IKXCefLoadListener* GetLoadListener() override { return this; }
    IKXCefMessageListener* GetMessageListener() override { return this; }
    void OnAddressChange(const vxweb::BrowserRef&, bool, const std::string& url) override { Add("address " + url); }
    bool OnLoadEnd(const vxweb::BrowserRef& browser, int*, int status) override {
        Add("load " + std::to_string(status) + " " + browser->GetMainFrameUrl());
        return true;
    }
    void OnLoadError(const vxweb::BrowserRef&, int code, const std::string&, const std::string& url) override {
        Add("error " + std::to_string(code) + " " + url);
    }
    bool OnCertificateError(int code, const std::string& url) override {
        Add("certificate " + std::to_string(code) + " " + url);
        return false;
    }
    bool OnProcessMessageReceived(const vxweb::BrowserRef&, const vxweb::ProcessMessage& message) override {
        std::string text;
        int32_t number = 0;
        // The first argument decides the form: a string or a number is put after the name, as in
        // "browserSize 1500", and a message with neither is recorded by its name alone.
        if (message.GetString(0, text)) {
            Add(message.name + " " + text);
        } else if (message.GetInt(0, number)) {
            Add(message.name + " " + std::to_string(number));
        } else {
            Add(message.name);
        }
        return true;
    }

    // The first event from index on that begins with prefix; empty after the
    // failsafe.
    std::string WaitFor(const std::string& prefix, size_t from = 0) {
        // The predicate is checked before the first sleep, so an event that came before the call
        // counts as well. To wait for a new one, pass the number of events seen so far as from.
        std::unique_lock lock(m_lock);
        std::string found;
        m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            for (size_t i = from; i < m_events.size(); ++i) {
                // rfind with position 0 looks at the start alone, which makes it a test for the
                // prefix.
                if (m_events[i].rfind(prefix, 0) == 0) {
                    found = m_events[i];
                    return true;
                }
            }
            return false;
        });
        if (found.empty()) {
            // This marks the test as failed but does not stop it; the caller goes on with an empty
            // string. Dump takes no lock of its own because m_lock is already held here.
            ADD_FAILURE() << "no event " << prefix << "; events:\n" << Dump();
        }
        return found;
    }
    std::vector<std::string> Events() {
        // Hands out a copy, so the caller can loop over it while the browser goes on adding
        // events.
        std::lock_guard lock(m_lock);
        return m_events;
    }
    vxweb::BrowserRef Browser() {
        std::lock_guard lock(m_lock);
        return m_browser;
    }

private:
    void Add(std::string event) {
        {
            std::lock_guard lock(m_lock);
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }
    std::string Dump() {
        std::string text;
        // Each event is cut to 200 characters, since a captured form body would swamp the failure
        // message.
        for (const auto& e : m_events) text += "  " + e.substr(0, 200) + "\n";
        return text;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    vxweb::BrowserRef m_browser;
};

// Keeps the answer to a check-id request. The result starts as E_FAIL, so Url gives an empty
// string until an answer has come, as it does for a failed one or a record without the address.
class CheckIdSink final : public IOpenIDCheckIdSink {
public:
    void OnCheckIdRequest(HRESULT result, IVorDataObject** record) override {
        std::lock_guard lock(m_lock);
        m_result = result;
        m_record = record ? *record : nullptr;
    }
    std::string Url() {
        std::lock_guard lock(m_lock);
        CWideText text;
        if (FAILED(m_result) || !m_record || FAILED(DataObjectGetString(m_record, kCheckIdUrlKey, text, E_FAIL)) ||
            !text) {
            return {};
        }
        return N(text.get());
    }

private:
    std::mutex m_lock;
    HRESULT m_result = E_FAIL;
    CVorPtr<IVorDataObject> m_record;
};

// Points the stored settings at the testbed, tells the host which certificate to accept, and only
// then initializes it. The tests share what lies outside the fixture, such as the proxy's log, so
// they compare counts or look for addresses of their own.
class BrowserGui : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        // A map of names to values. Reading a missing name with [] yields an empty string, which
        // is why the values that matter are checked or fail when they are converted.
        m_endpoint = testbedclient::ReadTestbedEndpoint();
        ASSERT_FALSE(m_endpoint.empty()) << "no testbed";
        CSettingsAccess access;
        ASSERT_EQ(access.SetString(u"WMB\\kx\\Urls", u"AuthenticationURL", W(m_endpoint["https_url"]), false), S_OK);
        ASSERT_EQ(access.SetDword(NS_TARVO_UTILS::kNetworkStateKey, NS_TARVO_UTILS::kNetworkStateValue, 1, true),
                  S_OK);
        // The browser's proxy: the testbed's, with its Basic credentials.
        CSettingsUtils proxy;
        ASSERT_EQ(proxy.Init(), S_OK);
        ASSERT_EQ(proxy.OpenKey(kProxyHttpKey, true), S_OK);
        // VX_BROWSER_PROXY=pac: through the testbed's proxy script instead.
        const char* mode = std::getenv("VX_BROWSER_PROXY");
        // Any other value, or none, selects the manual server. User name and password are stored
        // for both ways, as the proxy asks for them either way.
        if (mode && std::string(mode) == "pac") {
            proxy.SetBool(kProxyAutoConfigEnabled, true);
            proxy.SetString(kProxyAutoConfigUrl, W(m_endpoint["pac_url"]).c_str());
        } else {
            proxy.SetBool(kProxyManualEnabled, true);
            proxy.SetString(kProxyManualServer, u"127.0.0.1");
            proxy.SetDword(kProxyManualPort, DWORD(std::stoul(m_endpoint["proxy_port"])));
        }
        proxy.SetString(kProxyUserName, W(m_endpoint["proxy_user"]).c_str());
        proxy.SetString(kProxyPassword, W(m_endpoint["proxy_password"]).c_str());
        ASSERT_EQ(proxy.PutKey(false), S_OK);
        // An empty name would also spoil the log checks: searching a text for an empty string
        // succeeds everywhere, so they would pass without proving anything.
        ASSERT_FALSE(m_endpoint["proxy_user"].empty()) << "the testbed's proxy asks for no credentials";

        CKXCefHost& host = GetCefHost();
        host.SetExtensionFolderForTest(std::string(VX_BIN_DIR) + "/KXBrow");
        host.TrustCertificateForTest(
            "127.0.0.1", (std::filesystem::path(m_endpoint["ca_file"]).parent_path() / "server.pem").string());
        ASSERT_TRUE(host.Initialize());
        std::filesystem::create_directories(VX_SCREENSHOT_DIR);
    }

    // Associates the way the service does and stores the association, so
    // that the client builds the check-id URL at once.
    void StoreAssociation() {
        httplib::Client client(m_endpoint["https_url"]);
        client.set_ca_cert_path(m_endpoint["ca_file"].c_str());
        client.enable_server_certificate_verification(true);
        StoreProviderAssociation(client, "/sso/idp/OPENID");
    }
    std::string CheckIdUrl() {
        StoreAssociation();
        // The sink is read straight after the call, without waiting. This relies on the
        // association stored just before, which lets the address be built at once.
        EXPECT_EQ(KXOpenIDClient::GetInstance().RequestCheckIdUrl(nullptr, u"", u"", &m_sink), S_OK);
        return m_sink.Url();
    }
    std::string ProxyLog() {
        // Asked for anew on each call, so the text includes what has happened since the last one.
        // A failed request gives an empty text, in which nothing is found.
        httplib::Client admin(m_endpoint["http_url"]);
        auto log = admin.Get("/admin/proxylog");
        return log ? log->body : "";
    }
    void Shoot(const vxweb::BrowserRef& browser, const char* name) {
        const std::string path = std::string(VX_SCREENSHOT_DIR) + "/" + name;
        // A missing browser is a failed expectation and not a crash, because the condition stops
        // before the snapshot.
        EXPECT_TRUE(browser && browser->Snapshot(path, kWaitMs)) << path;
    }

    // Members are built in this order and destroyed in reverse, so the settings store outlives the
    // runtime objects and the folder declared after it.
    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_runtime;
    testruntime::CScope m_runtimeFolder;
    std::map<std::string, std::string> m_endpoint;
    CheckIdSink m_sink;
};

// Follows one sign-in from the check-id address to the verified answer, and then uses the proxy's
// log and the recorded events to show that the answer was not sent on to the site it was addressed
// to.
TEST_F(BrowserGui, TheAnswerIsCapturedInTheWebProcessAndNeverLeaves) {
    const std::string url = CheckIdUrl() + "&tb.answer=space_value";
    ASSERT_NE(url.find("openid.return_to="), std::string::npos) << url;

    Recorder recorder;
    // The address is captured by value, so the callback does not depend on the local variable.
    recorder.onCreated = [url](const vxweb::BrowserRef& browser) {
        browser->LoadRequest(url, {{"X-Vorl-User-Agent", "Kavora/1.0.0.0/Embedded"}});
    };
    ASSERT_TRUE(GetCefHost().CreateBrowser({0, 0, 800, 600}, u"https://authenticate_start", &recorder, u""));
    // The trailing space belongs to the prefix; cutting off the same text below leaves exactly the
    // captured form body.
    const std::string done = recorder.WaitFor("loginCompleteMsg ");
    const std::string body = done.substr(std::strlen("loginCompleteMsg "));

    // The body is the form as the page posted it, and it verifies.
    CVorPtr<IVorDataObject> result;
    ASSERT_EQ(KXOpenIDClient::GetInstance().VerifyResponse(W(body).c_str(), &result), S_OK);
    // Starts at -1, so the check of the status cannot pass on a value that was not filled in.
    int32_t status = -1;
    ASSERT_TRUE(result->GetInt32(kOpenIdStatusKey, &status));
    EXPECT_EQ(status, OpenIdSuccess) << body.substr(0, 300);
    CWideText token;
    EXPECT_EQ(DataObjectGetString(result, kSignInTokenKey, token, E_FAIL), S_OK);

    // The provider's page came through the proxy; nothing ever went toward
    // the sign-in site, and the placeholder never loaded.
    const std::string log = ProxyLog();
    // These two show that the proxy was used, with the stored user. Without them the searches for
    // absent hosts below would also pass on an empty log.
    EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find(m_endpoint["proxy_user"]), std::string::npos) << log;
    EXPECT_EQ(log.find("signin.kavora.example"), std::string::npos) << log;
    // WebKit may open a connection to the placeholder's host ahead of its
    // load; the load itself never goes out.
    EXPECT_EQ(log.find("authenticate_start:443\t" + m_endpoint["proxy_user"]), std::string::npos) << log;
    for (const std::string& event : recorder.Events()) {
        EXPECT_EQ(event.find("signin.kavora.example/"), std::string::npos) << event.substr(0, 200);
        EXPECT_NE(event.rfind("navigationStarted https://authenticate_start", 0), 0u) << event;
    }
    Shoot(recorder.Browser(), "signin-checkid.png");
    recorder.Browser()->CloseBrowser(false);
    // The browser reports to the recorder through a plain pointer, and the recorder is a local
    // variable, so the test must not return before the browser has closed.
    recorder.WaitFor("closed");
}

TEST_F(BrowserGui, LinksToAnotherSiteLeaveThePageAndItsHeightIsMeasured) {
    // The web process records the user's browser it would start.
    const std::string launches = std::string(VX_SCREENSHOT_DIR) + "/../browser-launches.txt";
    // The launches are counted by lines further down, so lines left by an earlier run have to go
    // first.
    std::filesystem::remove(launches);
    // Set before the browser is created, so that a process started for it can inherit the
    // variable.
    setenv("VX_TEST_BROWSER_LAUNCH_LOG", launches.c_str(), 1);
    const std::string page = m_endpoint["http_url"] + "/admin/proxylog";
    const std::string port = page.substr(page.rfind(':') + 1, page.find('/', page.rfind(':')) - page.rfind(':') - 1);
    Recorder recorder;
    recorder.onCreated = [page](const vxweb::BrowserRef& browser) { browser->LoadRequest(page, {}); };
    ASSERT_TRUE(GetCefHost().CreateBrowser({0, 0, 800, 600}, u"https://authenticate_start", &recorder, u""));
    recorder.WaitFor("navigationStarted " + page);
    recorder.WaitFor("load 200 " + page);
    // The page's height comes back after the load.
    const std::string size = recorder.WaitFor("browserSize ");
    EXPECT_GT(std::stoi(size.substr(std::strlen("browserSize "))), 0) << size;

    // A link to another host is stopped and counted; one within the host
    // loads.
    const auto browser = recorder.Browser();
    std::string answer;
    // The number of events so far. The waits below start from it, so they can be met just by what
    // the clicks cause.
    const size_t before = recorder.Events().size();
    // The first link leads to the same port under the name localhost, so the host name alone makes
    // it another site. The closing 1 gives the script a plain value to answer with.
    ASSERT_TRUE(browser->RunScript(
        "document.body.innerHTML = '<a id=\"away\" href=\"http://localhost:" + port +
            "/admin/log\">away</a><a id=\"here\" href=\"/admin/log\">here</a>"
            "<div style=\"height:1500px\"></div>'; document.getElementById('away').click(); 1",
        answer, kWaitMs))
        << answer;
    recorder.WaitFor("browserRedirect", before);
    Shoot(browser, "signin-links.png");
    // The page is still in place after the first click, because that navigation was stopped;
    // otherwise the second link would no longer exist.
    ASSERT_TRUE(browser->RunScript("document.getElementById('here').click(); 1", answer, kWaitMs)) << answer;
    recorder.WaitFor("navigationStarted " + m_endpoint["http_url"] + "/admin/log", before);
    for (const std::string& event : recorder.Events()) {
        // The stopped link must not appear among the events with its address; the redirect message
        // is expected without it.
        EXPECT_EQ(event.find("localhost"), std::string::npos) << event;
    }
    // The link went to the user's browser from the web process, once, and
    // the one within the host did not.
    std::ifstream in(launches);
    std::string line, all;
    int count = 0;
    // Each launch is one line in the file, so the number of lines is the number of browsers that
    // would have been started.
    while (std::getline(in, line)) {
        all += line + "\n";
        ++count;
    }
    EXPECT_EQ(count, 1) << all;
    EXPECT_NE(all.find("\"http://localhost:" + port + "/admin/log\""), std::string::npos) << all;
    // The variable belongs to the whole test process and would otherwise reach the tests that
    // follow.
    unsetenv("VX_TEST_BROWSER_LAUNCH_LOG");
    browser->CloseBrowser(false);
    recorder.WaitFor("closed");
}

// A page on a port nobody listens on, reached through the proxy: the proxy
// refuses the tunnel at once with 502, which WebKit hands on as the page's own
// answer; the load fails at once as a tunnel that could not be made (the
// sign-in's network error), not as the server's answer and not in a wait.
TEST_F(BrowserGui, APortNobodyListensOnFailsTheLoadAsARefusedTunnel) {
    // Finds a free port: the socket is bound to port 0, the system picks a number, getsockname
    // reads it back, and closing gives it up. Since listen is not called, nothing has ever
    // accepted connections there.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(probe);  // the port is now closed
    // The port is held in network byte order and has to be turned round with ntohs before it is
    // printed.
    const std::string page = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/closed";

    Recorder recorder;
    recorder.onCreated = [page](const vxweb::BrowserRef& browser) { browser->LoadRequest(page, {}); };
    ASSERT_TRUE(GetCefHost().CreateBrowser({0, 0, 800, 600}, u"https://authenticate_start", &recorder, u""));
    // Code and address are both part of the prefix, so an error of another kind or for another
    // page does not end the wait.
    recorder.WaitFor("error " + std::to_string(vxweb::kErrorTunnelConnectionFailed) + " " + page);
    for (const std::string& event : recorder.Events()) {
        // A "load" event would mean that the proxy's 502 had been taken for the page's own answer.
        EXPECT_NE(event.rfind("load ", 0), 0u) << event;
    }
    // Shows that the request did reach the proxy, so the error is the proxy's refusal and not a
    // direct connection that failed.
    EXPECT_NE(ProxyLog().find("127.0.0.1:" + std::to_string(ntohs(address.sin_port))), std::string::npos)
        << ProxyLog();
    recorder.Browser()->CloseBrowser(false);
    recorder.WaitFor("closed");
}

// Stored proxy credentials the proxy refuses: they are given once, and the
// refusal ends the load as a tunnel that could not be made, not in a loop of
// challenges.
TEST_F(BrowserGui, CredentialsTheProxyRefusesEndTheLoadAfterOneTry) {
    {
        // Overwrites the password alone; the server and the user name stored by SetUp stay as they
        // are. The block closes the key before the browser is created.
        CSettingsUtils proxy;
        ASSERT_EQ(proxy.Init(), S_OK);
        ASSERT_EQ(proxy.OpenKey(kProxyHttpKey, true), S_OK);
        proxy.SetString(kProxyPassword, u"not-the-password");
        ASSERT_EQ(proxy.PutKey(false), S_OK);
    }
    const std::string page = m_endpoint["https_url"] + "/refused";
    const std::string tunnel =
        page.substr(std::strlen("https://"),
                    page.find('/', std::strlen("https://")) - std::strlen("https://")) +
        "\t" + m_endpoint["proxy_user"];
    // Counts how often that text occurs in the log as it stands now. Each search starts one
    // character after the last match, so the loop ends once find returns npos.
    auto tries = [this, &tunnel] {
        const std::string log = ProxyLog();
        size_t count = 0;
        for (size_t at = log.find(tunnel); at != std::string::npos; at = log.find(tunnel, at + 1)) {
            ++count;
        }
        return count;
    };
    // The log may already hold tunnels to the same server from earlier tests, so the difference is
    // what counts.
    const size_t before = tries();
    Recorder recorder;
    recorder.onCreated = [page](const vxweb::BrowserRef& browser) {
        browser->LoadRequest(page, {});
    };
    ASSERT_TRUE(GetCefHost().CreateBrowser({0, 0, 800, 600}, u"https://authenticate_start",
                                           &recorder, u""));
    recorder.WaitFor("error " + std::to_string(vxweb::kErrorTunnelConnectionFailed) + " " + page);
    EXPECT_EQ(tries() - before, 1u) << ProxyLog();
    recorder.Browser()->CloseBrowser(false);
    recorder.WaitFor("closed");
}

// Takes the token under a lock and hands out copies, so it can be set on one thread while the test
// polls on another.
struct TokenSink final : IKXLoginTokenSink {
    std::mutex lock;
    std::u16string token;
    void OnLongLivedToken(const WCHAR* value) override {
        std::lock_guard guard(lock);
        token = value;
    }
    std::u16string Token() {
        std::lock_guard guard(lock);
        return token;
    }
};

// What the sign-in window is told, until the token arrives.
TEST_F(BrowserGui, AWholeSignInThroughTheSignInPageEndsWithTheToken) {
    StoreAssociation();
    static constexpr const char16_t* kParentClass = u"VxBrowserGuiParent";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = kParentClass;
    RegisterClassExW(&wc);
    // The parent is an empty window of no size. It is there to own the host window and to receive
    // the progress and error messages.
    HWND parent = CreateWindowExW(0, kParentClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);

    TokenSink sink;
    auto document = CCefDocument::Create();
    ASSERT_EQ(document->Init(true, &sink, nullptr), S_OK);
    HWND host = document->CreateHostWindow(parent);
    ASSERT_NE(host, nullptr);

    std::vector<std::string> told;
    const uint64_t until = GetTickCount64() + kWaitMs;
    // The sink merely stores the token and wakes nobody, so the loop looks again at least every
    // 100 ms, whether or not a message has come.
    while (sink.Token().empty() && GetTickCount64() < until) {
        MSG msg{};
        // Messages for the parent are taken out and read here without being dispatched;
        // DefWindowProcW would drop them without releasing the object they carry.
        if (!PeekMessageW(&msg, parent, 0, 0, PM_REMOVE)) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            continue;
        }
        if (msg.message == kMsgBrowserError) {
            told.push_back("error " + std::to_string(msg.wParam));
        } else if (msg.message == kMsgBrowserProgress) {
            // The message brings a reference to the object in lParam, and the receiver has to
            // release it once the value has been read.
            auto* data = reinterpret_cast<IVorDataObject*>(msg.lParam);
            uint32_t kind = 0;
            data->GetUInt32(kProgressKindKey, &kind);
            data->Release();
            told.push_back("progress " + std::to_string(kind));
        }
    }
    EXPECT_FALSE(sink.Token().empty()) << ::testing::PrintToString(told);
    // The check-id page was announced, then the answer received; no error.
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "progress 2");
    EXPECT_NE(std::find(told.begin(), told.end(), "progress 5"), told.end()) << ::testing::PrintToString(told);
    for (const std::string& t : told) {
        EXPECT_EQ(t.rfind("error", 0), std::string::npos) << t;
    }
    EXPECT_EQ(ProxyLog().find("signin.kavora.example"), std::string::npos);

    // Closing takes time, so the test waits for it before it destroys the host window and its
    // parent.
    document->CloseBrowser(false);
    const uint64_t closing = GetTickCount64() + kWaitMs;
    while (!document->IsClosing() && GetTickCount64() < closing) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    }
    EXPECT_TRUE(document->IsClosing());
    DestroyWindow(host);
    DestroyWindow(parent);
    // The class is registered for the whole process; taking it out lets the same name be
    // registered again.
    UnregisterClassW(kParentClass, nullptr);
}

// The tokens the sign-in window hands to the login helper's account worker;
// the clean-up commands and pages go nowhere.
class TokenDoor final : public KX_CEF::ILoginActions {
public:
    HRESULT DeleteAccountData(CLoginHelper&, const WCHAR*, bool) override { return S_OK; }
    HRESULT RemoveAccount(CLoginHelper&, const WCHAR*) override { return S_OK; }
    bool OpenUrl(const std::u16string&, const WCHAR*) override { return false; }
    HRESULT SignInWithToken(CLoginHelper& helper, const WCHAR* token) override {
        {
            std::lock_guard guard(m_lock);
            m_token = token;
            // Asked during the call itself, because the helper is valid as an argument here and is
            // not kept.
            m_hadWorker = helper.GetSsoHelper() != nullptr;
        }
        m_changed.notify_all();
        return S_OK;
    }
    std::u16string WaitForToken() {
        std::unique_lock guard(m_lock);
        // The predicate makes it harmless if the token came before the wait began. After the
        // failsafe the token is still empty, which the test then reports.
        m_changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return !m_token.empty(); });
        return m_token;
    }
    bool HadWorker() {
        std::lock_guard guard(m_lock);
        return m_hadWorker;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::u16string m_token;
    bool m_hadWorker = false;
};

// Waits until a sign-in window exists (or none does); the failsafe ends it.
HWND WaitForSignInWindow(bool open) {
    const uint64_t until = GetTickCount64() + kWaitMs;
    // Loops while the window's presence differs from what is wanted: for open = true until it is
    // found, for false until it is gone. The return value is what is there at the end, so null is
    // the good answer for false.
    while ((FindWindowW(kSignInWindowClass, nullptr) != nullptr) != open && GetTickCount64() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    return FindWindowW(kSignInWindowClass, nullptr);
}

TEST_F(BrowserGui, ASignInFromTheLauncherHandsTheTokenToTheAccountWorker) {
    StoreAssociation();
    teststate::CTokenHookScope folders{BuildOutputFolders};
    TokenDoor door;
    // Set before the launcher starts, so that the token goes to the door from the beginning. The
    // door is a local variable and is taken out again at the end.
    KX_CEF::SetLoginActions(&door);
    CVorPtr<CSignInLauncher> launcher;
    ASSERT_EQ(CreateModuleObject(&launcher), VOR_S_OK);
    ASSERT_EQ(launcher->Start(), S_OK);
    ASSERT_EQ(launcher->Show(nullptr), S_OK);
    HWND window = WaitForSignInWindow(true);
    ASSERT_NE(window, nullptr);

    // The provider's page signs in, the web process captures its answer,
    // the answer verifies and the token goes to the account worker.
    const std::u16string token = door.WaitForToken();
    EXPECT_FALSE(token.empty());
    EXPECT_TRUE(door.HadWorker());
    EXPECT_EQ(ProxyLog().find("signin.kavora.example"), std::string::npos);

    // Closing closes the browser first, then the window.
    PostMessageW(window, WM_CLOSE, 0, 0);
    // Null means that the window has gone. The launcher is stopped after that, when it no longer
    // has a window to close.
    EXPECT_EQ(WaitForSignInWindow(false), nullptr);
    launcher->Stop();
    KX_CEF::SetLoginActions(nullptr);
}

TEST_F(BrowserGui, AProviderThatFailsItsPageEndsOnTheErrorPage) {
    // The provider's check-id page answers 503 once.
    httplib::Client admin(m_endpoint["http_url"]);
    // Tells the testbed to answer 503 for GET requests on the provider's path. It is set up before
    // the document is shown, so the first load of the page meets it.
    auto fault = admin.Post("/admin/faults?kind=status&method=GET&path=/sso/idp/OPENID&status=503", "",
                            "text/plain");
    ASSERT_TRUE(fault && fault->status == 200);
    StoreAssociation();
    teststate::CTokenHookScope folders{BuildOutputFolders};
    CVorPtr<IVorHtmlEngine> engine;
    ASSERT_EQ(CreateHtmlEngine(GetVxModuleObject(), &engine), VOR_S_OK);
    CVorPtr<IVorHtmlEngineTest> test;
    ASSERT_TRUE(SUCCEEDED(engine->QueryInterface(IID_IVorHtmlEngineTest, reinterpret_cast<void**>(&test))));
    CVorPtr<KX_CEF::CLoginDocument> document;
    ASSERT_EQ(CreateModuleObject(&document), VOR_S_OK);
    // The document gets its data before the engine shows it.
    ASSERT_EQ(document->SetData(nullptr), S_OK);
    HWND window = nullptr;
    ASSERT_EQ(engine->ShowDocument(nullptr, document.Get(), &window), S_OK);

    const uint64_t until = GetTickCount64() + kWaitMs;
    // Each round first dispatches all waiting messages, since the document needs them to change
    // pages, and then sleeps for at most 50 ms before it looks at the page again.
    while (document->CurrentPage() != KX_CEF::kPageError && GetTickCount64() < until) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    ASSERT_EQ(document->CurrentPage(), KX_CEF::kPageError);
    // Read from the live document, so it shows which kind of error the page was given and not just
    // that the error page is up.
    const std::string type = windowtest::Attribute(document->RootElement(), u"error", u"errorType");
    EXPECT_EQ(type, "1");
    EXPECT_EQ(test->SaveSnapshot(window, W(std::string(VX_SCREENSHOT_DIR) + "/signin-error.png").c_str()), S_OK);
    DestroyWindow(window);
    MSG msg;
    // Destroying the window can leave messages in the thread's queue; they are dispatched now,
    // while document and engine still exist.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
    // Removes the fault from the testbed, which the tests share, in case it was not used up.
    admin.Delete("/admin/faults");
}

// Runs script until it answers want (JSON text); the failsafe ends it.
bool ScriptUntil(const vxweb::BrowserRef& browser, const std::string& script, const std::string& want) {
    const uint64_t until = GetTickCount64() + kWaitMs;
    std::string answer;
    while (GetTickCount64() < until) {
        // A script that fails counts as "not yet", as one run while the page changes may do. The
        // answer is JSON, so a string has to be given with its quotes and a number without.
        if (browser->RunScript(script, answer, kWaitMs) && answer == want) {
            return true;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    ADD_FAILURE() << script << " answered " << answer << ", not " << want;
    return false;
}

// The names of the browser's cookies for url.
std::vector<std::string> CookieNames(const vxweb::BrowserRef& browser, const std::string& url) {
    // Shared by the visitor's callbacks and the waiting function. Each callback holds a reference,
    // so the state stays valid even if the wait gives up and the function returns first.
    struct Visit {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::vector<std::string> names;
    };
    auto visit = std::make_shared<Visit>();
    browser->VisitUrlCookies(
        url, true,
        [visit](const std::string& name) {
            std::lock_guard guard(visit->lock);
            visit->names.push_back(name);
            return true;
        },
        [visit] {
            std::lock_guard guard(visit->lock);
            visit->finished = true;
            visit->done.notify_all();
        });
    // The wait is for the end of the visit and not for a name, so a browser without cookies gives
    // an empty list at once.
    std::unique_lock guard(visit->lock);
    EXPECT_TRUE(visit->done.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return visit->finished; }));
    return visit->names;
}

TEST_F(BrowserGui, TheSchemeServesTheResourceModuleAndARestartClearsTheCookies) {
    StoreAssociation();
    teststate::CTokenHookScope folders{BuildOutputFolders};
    static constexpr const char16_t* kParentClass = u"VxBrowserGuiCookieParent";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = kParentClass;
    RegisterClassExW(&wc);
    HWND parent = CreateWindowExW(0, kParentClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    TokenSink sink;
    auto document = CCefDocument::Create();
    ASSERT_EQ(document->Init(false, &sink, nullptr), S_OK);
    HWND host = document->CreateHostWindow(parent);
    ASSERT_NE(host, nullptr);
    const uint64_t until = GetTickCount64() + kWaitMs;
    // The browser is created after the host window, so there may be none yet at this point.
    while (!document->HasBrowser() && GetTickCount64() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    const vxweb::BrowserRef browser = document->GetBrowser();
    ASSERT_TRUE(browser);

    // A page of the testbed shows a picture of the browser's resource
    // module through the browser's own scheme, and sets a cookie.
    const std::string page = m_endpoint["http_url"] + "/admin/proxylog";
    browser->LoadRequest(page, {});
    // Until loading is complete the script answers false. The address is compared too, because the
    // page shown before may also be complete.
    ASSERT_TRUE(ScriptUntil(browser, "document.readyState === 'complete' && location.href", "\"" + page + "\""));
    std::string answer;
    ASSERT_TRUE(browser->RunScript("var i = document.createElement('img'); i.id = 'brand';"
                                   "i.src = 'vorres://brand.png'; document.body.appendChild(i);"
                                   "document.cookie = 'probe=1; path=/'; 1",
                                   answer, kWaitMs))
        << answer;
    // While the picture loads this answers false. A picture that failed is complete with a width
    // of 0, so the scheme has to deliver a real image for the answer to become 16.
    EXPECT_TRUE(ScriptUntil(browser, "var b = document.getElementById('brand'); b.complete && b.naturalWidth",
                            "16"));
    EXPECT_TRUE(ScriptUntil(browser, "document.getElementById('brand').naturalHeight", "16"));
    // Shows that the cookie set by the script above is there; without this the empty list after
    // the restart would prove nothing.
    EXPECT_EQ(CookieNames(browser, page), std::vector<std::string>{"probe"});

    // A restart of the sign-in starts without the cookies of the last.
    EXPECT_EQ(document->RestartSignIn(), S_OK);
    const uint64_t cleared = GetTickCount64() + kWaitMs;
    // RestartSignIn can return before the cookies are gone, so the list is read again until it is
    // empty.
    while (!CookieNames(browser, page).empty() && GetTickCount64() < cleared) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    EXPECT_TRUE(CookieNames(browser, page).empty());

    document->CloseBrowser(false);
    const uint64_t closing = GetTickCount64() + kWaitMs;
    // Waits until the document has let go of its browser, and destroys the host window and its
    // parent after that.
    while (document->HasBrowser() && GetTickCount64() < closing) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    DestroyWindow(host);
    DestroyWindow(parent);
    UnregisterClassW(kParentClass, nullptr);
}

}  // namespace
