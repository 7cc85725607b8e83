// The embedded browser's application and client without a display: the proxy
// switches and credentials from the stored settings, the dispatch of the
// page's messages, and the "vorres" scheme's resources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "include/MUIResourceLoader.h"
#include "include/ProxySettings.h"
#include "include/SettingsUtils.h"
#include "include/tests/RealSettingsStore.h"
#include "signin/KXCefApp.h"
#include "signin/KXCefClient.h"
#include "signin/VorResResourceHandler.h"
#include "signin/tests/ScriptedBrowser.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "include/UIUtils.h"

namespace {

// Works on the settings store that m_store sets up. The tests call TearDown themselves in mid-test
// as well, to drop one set of proxy values before storing the next.
class BrowserProxy : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_store.Ok()); }
    void TearDown() override {
        CSettingsUtils key;
        if (SUCCEEDED(key.Init())) {
            key.DeleteKey(kProxyHttpKey, false);
            key.DeleteKey(kProxyHttpsKey, false);
        }
    }
    // One set of proxy settings, filled by position in the tables below. A null pointer or a port
    // of 0 means that the value is not written at all, while an empty string is written as such.
    struct Stored {
        bool autoConfig = false;
        const char16_t* autoUrl = nullptr;
        bool manual = false;
        const char16_t* server = nullptr;
        DWORD port = 0;
        const char16_t* user = nullptr;
        const char16_t* password = nullptr;
    };
    // The ASSERT macros return from this helper and not from the test that called it, so a failure
    // here is recorded but the caller runs on.
    static void Store(const Stored& s) {
        CSettingsUtils key;
        ASSERT_EQ(key.Init(), S_OK);
        ASSERT_EQ(key.OpenKey(kProxyHttpKey, true), S_OK);
        key.SetBool(kProxyAutoConfigEnabled, s.autoConfig);
        key.SetBool(kProxyManualEnabled, s.manual);
        // The test is for null and not for empty: u"" has to reach the store, because "script
        // without its address" checks an address that is present but blank.
        if (s.autoUrl) key.SetString(kProxyAutoConfigUrl, s.autoUrl);
        if (s.server) key.SetString(kProxyManualServer, s.server);
        if (s.port) key.SetDword(kProxyManualPort, s.port);
        if (s.user) key.SetString(kProxyUserName, s.user);
        if (s.password) key.SetString(kProxyPassword, s.password);
        // The values set above belong to the open key; this call comes last, and its result
        // decides whether storing them succeeded.
        ASSERT_EQ(key.PutKey(false), S_OK);
    }
    CRealSettingsStore m_store;
};

TEST_F(BrowserProxy, SwitchesFromTheStoredChoice) {
    using Switches = std::vector<std::pair<std::string, std::string>>;
    // Each row pairs stored settings with the exact list of switches, order included. With both
    // choices on, the script's switch is expected before the server's.
    struct Case {
        const char* what;
        Stored stored;
        Switches expected;
    } cases[] = {
        {"nothing chosen", {}, {{"no-proxy-server", ""}}},
        {"script", {true, u"http://h/p.pac"}, {{"proxy-pac-url", "http://h/p.pac"}}},
        {"script without its address", {true, u""}, {}},
        {"server and port", {false, nullptr, true, u"proxy", 8080}, {{"proxy-server", "proxy:8080"}}},
        // A port out of range is no port: the server stands alone, never "proxy:".
        {"port 0", {false, nullptr, true, u"proxy", 0}, {{"proxy-server", "proxy"}}},
        {"port too high", {false, nullptr, true, u"proxy", 65536}, {{"proxy-server", "proxy"}}},
        {"manual without a server", {false, nullptr, true, nullptr, 8080}, {}},
        {"both",
         {true, u"http://h/p.pac", true, u"proxy", 3128},
         {{"proxy-pac-url", "http://h/p.pac"}, {"proxy-server", "proxy:3128"}}},
    };
    for (const Case& c : cases) {
        // Store writes just the values a case names, so without this the server of one row would
        // still be there for the next, and "manual without a server" would find "proxy".
        TearDown();
        Store(c.stored);
        CKXCefApp app;
        vxweb::CommandLine line;
        // The empty process type stands for the browser process; "renderer" below is a child
        // process and has to get no switches from the same settings.
        app.OnBeforeCommandLineProcessing("", line);
        EXPECT_EQ(line.Switches(), c.expected) << c.what;
        // Only the browser process takes switches.
        vxweb::CommandLine renderer;
        app.OnBeforeCommandLineProcessing("renderer", renderer);
        EXPECT_TRUE(renderer.Switches().empty()) << c.what;
    }
}

// Proxy credentials may answer a proxy's challenge but not a server's, and a stored password is
// what makes them usable: a missing user name is accepted, a missing password is not.
TEST_F(BrowserProxy, StoredCredentialsAnswerOnlyAProxy) {
    Store({false, nullptr, true, u"proxy", 8080, nullptr, u"secret"});
    CKXCefClient client(nullptr);
    // The user starts as "x" so that the check for "" proves that the call overwrote it; an
    // untouched variable would still hold "x".
    std::string user = "x", password;
    EXPECT_TRUE(client.GetAuthCredentials(nullptr, true, "proxy", 8080, "r", "basic", user, password));
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "secret");
    // Emptied so that the next check can tell that a refused challenge from a server does not hand
    // out the password.
    password.clear();
    EXPECT_FALSE(client.GetAuthCredentials(nullptr, false, "server", 443, "r", "basic", user, password));
    EXPECT_EQ(password, "");
    // Deleting the key is what removes "secret"; storing settings without a password over it would
    // leave the old one in place.
    TearDown();
    Store({false, nullptr, true, u"proxy", 8080});
    CKXCefClient withoutPassword(nullptr);
    EXPECT_FALSE(withoutPassword.GetAuthCredentials(nullptr, true, "proxy", 8080, "r", "basic",
                                                    user, password));
}

struct RecordingPage final : vxweb::RenderPage {
    std::vector<vxweb::ProcessMessage> sent;
    bool SendToBrowser(const vxweb::ProcessMessage& m) override {
        sent.push_back(m);
        return true;
    }
    bool EvalMainFrameInt(const std::string&, int&, std::string&) override { return false; }
};

// Serves as both delegates and writes to one list, so that the order of calls across the two
// interfaces can be compared.
struct Delegates final : IKXCefRendererDelegate, IKXCefMessageDelegate {
    std::vector<std::string> calls;
    void OnBeforeNavigation(vxweb::RenderPage&, const vxweb::Navigation& n, bool& cancel) override {
        calls.push_back("navigation " + n.url);
        // Cancelling makes the two answers differ: OnBeforeNavigation is false without a delegate
        // and true with this one.
        cancel = true;
    }
    void OnKXCefMsg(vxweb::RenderPage&, int value) override { calls.push_back("measure " + std::to_string(value)); }
    bool OnProcessMessageReceived(vxweb::RenderPage&, const vxweb::ProcessMessage& m) override {
        calls.push_back("message " + m.name);
        return true;
    }
};

TEST(BrowserApp, MessagesAndNavigationsGoToTheirDelegates) {
    CKXCefApp app;
    RecordingPage page;
    vxweb::Navigation navigation;
    navigation.url = "https://a/";
    // Without delegates navigations go on and messages are not handled;
    // "KXCefMsg" always counts as handled.
    EXPECT_FALSE(app.OnBeforeNavigation(page, navigation));
    EXPECT_FALSE(app.OnProcessMessageReceived(page, {"other", {}}));
    EXPECT_TRUE(app.OnProcessMessageReceived(page, {kMsgKXCef, {}}));

    Delegates delegates;
    app.SetRendererDelegate(&delegates);
    app.SetMessageDelegate(&delegates);
    EXPECT_TRUE(app.OnBeforeNavigation(page, navigation));
    vxweb::ProcessMessage measure{kMsgKXCef, {}};
    EXPECT_TRUE(app.OnProcessMessageReceived(page, measure));  // no argument: no delegate
    // With its first argument added, the same message now reaches the delegate, which records
    // "measure 7".
    measure.AddInt(7);
    EXPECT_TRUE(app.OnProcessMessageReceived(page, measure));
    EXPECT_TRUE(app.OnProcessMessageReceived(page, {"KXCEFMSG", {}}));  // names are exact
    // Three entries for four calls: the measure message without an argument left none, and the
    // upper-case name went to the message delegate instead of being taken for a measure.
    EXPECT_EQ(delegates.calls,
              (std::vector<std::string>{"navigation https://a/", "measure 7", "message KXCEFMSG"}));

    std::vector<std::string> schemes;
    app.OnRegisterCustomSchemes(schemes);
    EXPECT_EQ(schemes, std::vector<std::string>{"vorres"});
}

// The refused rows lack an extension or the exact scheme prefix. A query or fragment is not split
// off: it stays in the name and, after the last dot, in the extension.
TEST(VorResScheme, AddressesToResources) {
    struct Case {
        const char* url;
        bool parsed;
        const char* name;
        const char* extension;
    } cases[] = {
        {"vorres://logo.png/", true, "logo.png", ".png"},
        {"vorres://logo.png\\\\//", true, "logo.png", ".png"},
        {"vorres://logo.png/ ", true, "logo.png/", ".png/"},
        {"vorres://LOGO.PNG", true, "LOGO.PNG", ".PNG"},
        {"vorres://a.b.png?x#y", true, "a.b.png?x#y", ".png?x#y"},
        {"vorres://logo", false, "", ""},
        {"VORRES://logo.png", false, "", ""},
        {"https://logo.png", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string name, extension;
        // Name and extension are compared for parsed addresses alone, since a refused one may
        // already have filled in the name.
        ASSERT_EQ(VorResResourceHandler::ParseUrl(c.url, name, extension), c.parsed) << c.url;
        if (c.parsed) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(extension, c.extension);
        }
    }
    VorResResourceHandler handler;
    // The extension is matched with its dot and without regard to case, so ".PnG" is known and
    // "png" is not.
    EXPECT_TRUE(handler.LookupMimeType(".PnG"));
    EXPECT_FALSE(handler.LookupMimeType(".htm"));
    EXPECT_FALSE(handler.LookupMimeType("png"));
}

TEST(VorResScheme, ServesAModuleResourceInChunks) {
    const std::filesystem::path module =
        std::filesystem::path(::testing::TempDir()) / "vorres-module" / "KXBrowRes.loc";
    std::filesystem::create_directories(module);
    std::string image(10000, '\0');
    // The bytes run through all 256 values, since 7 is odd and each value wraps (i = 37 gives 259,
    // stored as 3). Zero bytes and line breaks are among them, hence the binary mode below.
    for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7);
    std::ofstream(module / "logo.png", std::ios::binary) << image;
    // A real file next to the module folder: the refusal of "../secret.png" then cannot be put
    // down to the file being absent. Each temporary stream closes at the end of its statement,
    // before the module is loaded.
    std::ofstream(module.parent_path() / "secret.png") << "outside";
    const std::unique_ptr<CResourceModule> loaded =
        CResourceModule::Load(HostPathToWindows(module.string()).windowsPath);
    ASSERT_TRUE(loaded);

    struct Case {
        const char* url;
        bool served;
    } cases[] = {
        {"vorres://logo.png/", true},
        {"vorres://LOGO.PNG", true},  // names without regard to case
        {"vorres://missing.png", false},
        {"vorres://page.htm", false},  // no type for it
        {"vorres://../secret.png", false},
        {"vorres://sub/logo.png", false},
    };
    for (const Case& c : cases) {
        // A new handler for each address, because the read position belongs to the handler and
        // would carry over.
        VorResResourceHandler handler;
        EXPECT_EQ(handler.Prepare(c.url, loaded.get()), c.served) << c.url;
        std::string mime;
        // Neither 0 nor -1 is an expected answer, so the checks fail if the call leaves a value
        // unset.
        int status = 0;
        int64_t length = -1;
        handler.GetResponseHeaders(mime, status, length);
        EXPECT_EQ(status, c.served ? 200 : 404) << c.url;
        EXPECT_EQ(length, c.served ? int64_t(image.size()) : 0) << c.url;
        if (!c.served) {
            continue;
        }
        EXPECT_EQ(mime, "image/png");
        // A buffer smaller than the resource: full reads, a short last one,
        // then the end.
        std::string read;
        char buffer[4096];
        size_t count = 0;
        std::vector<size_t> sizes;
        while (handler.ReadResponse(buffer, sizeof buffer, count)) {
            read.append(buffer, count);
            sizes.push_back(count);
        }
        // 4096 + 4096 + 1808 = 10000. There is no trailing entry of 0, because the end is told by
        // the return value and not by an empty read.
        EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
        EXPECT_EQ(read, image);
    }
}

// The client's fixed policies, and what it forwards to the sign-in page.
class ClientDelegate final : public IKXCefClientDelegate, public IKXCefLoadListener {
public:
    // Calls in the order they arrive. loadAnswer below is what OnLoadEnd returns, that is, whether
    // the listener wants the page measured.
    std::vector<std::string> calls;
    bool loadAnswer = true;
    void OnAfterCreated(const vxweb::BrowserRef&) override { calls.push_back("created"); }
    void OnBeforeClose(const vxweb::BrowserRef&) override { calls.push_back("closed"); }
    void DoClose(const vxweb::BrowserRef&) override { calls.push_back("closing"); }
    IKXCefLoadListener* GetLoadListener() override { return this; }
    IKXCefMessageListener* GetMessageListener() override { return nullptr; }
    void OnAddressChange(const vxweb::BrowserRef&, bool, const std::string& url) override {
        calls.push_back("address " + url);
    }
    bool OnLoadEnd(const vxweb::BrowserRef&, int* value, int status) override {
        calls.push_back("load " + std::to_string(status));
        *value = 0;
        return loadAnswer;
    }
    void OnLoadError(const vxweb::BrowserRef&, int code, const std::string&, const std::string&) override {
        calls.push_back("error " + std::to_string(code));
    }
    bool OnCertificateError(int code, const std::string&) override {
        calls.push_back("certificate " + std::to_string(code));
        return false;
    }
};

// Held in a function-local static so that the program starter, a lambda without captures, can
// reach it.
std::vector<std::string>& Opened() {
    static std::vector<std::string> opened;
    return opened;
}

TEST(BrowserClient, PoliciesAndForwards) {
    // Takes the place of starting a program: the command line is recorded and success reported. It
    // is taken out again once the popup checks are done, so that it does not outlast them.
    NS_TARVO_UTILS::CUIUtils::SetProgramStarter([](const std::u16string& line) {
        Opened().push_back(Utf16ToUtf8(line).value_or(""));
        return S_OK;
    });
    ClientDelegate delegate;
    CKXCefClient client(&delegate);
    auto browser = std::make_shared<browsertest::ScriptedBrowser>();

    // No menu outside editable fields; drags refused.
    EXPECT_FALSE(client.OnBeforeContextMenu(browser, false));
    EXPECT_TRUE(client.OnBeforeContextMenu(browser, true));
    EXPECT_TRUE(client.OnDragEnter(browser));

    // A new window goes to the user's own browser, web addresses only; no
    // second window either way.
    EXPECT_TRUE(client.OnBeforePopup(browser, "https://help.example/x"));
    EXPECT_TRUE(client.OnBeforePopup(browser, "file:///etc/passwd"));
    // An empty address is the one case answered with false; the file address is answered with true
    // like a web one but must not start a program.
    EXPECT_FALSE(client.OnBeforePopup(browser, ""));
    // One entry after three popups shows that neither the file address nor the empty one was
    // started.
    ASSERT_EQ(Opened().size(), 1u);
    EXPECT_NE(Opened()[0].find("\"https://help.example/x\""), std::string::npos) << Opened()[0];
    NS_TARVO_UTILS::CUIUtils::SetProgramStarter(nullptr);

    // A finished 2xx load asks the page for its height when the listener
    // wants it; an aborted load reports nothing; a status of 0 nothing.
    client.OnLoadEnd(browser, true, 200);
    // The 204 load is a success the listener declines, so it must be reported to the delegate
    // without a measure request following.
    delegate.loadAnswer = false;
    client.OnLoadEnd(browser, true, 204);
    delegate.loadAnswer = true;
    client.OnLoadEnd(browser, true, 404);
    client.OnLoadEnd(browser, true, 0);
    client.OnLoadError(browser, true, vxweb::kErrorAborted, "", "https://x/");
    client.OnLoadError(browser, true, vxweb::kErrorInternetDisconnected, "", "https://x/");
    EXPECT_FALSE(client.OnCertificateError(browser, -4, "https://x/"));
    EXPECT_FALSE(client.DoClose(browser));
    // The status of 0 and the aborted load are missing from the list; -106 is the disconnected
    // error, the second of the two errors given.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"load 200", "load 204", "load 404", "error -106",
                                                        "certificate -4", "closing"}));
    // One request from four loads: 200 asks, 204 was declined by the listener, 404 is no success,
    // and 0 was not reported at all.
    EXPECT_EQ(browser->Calls(), std::vector<std::string>{"send KXCefMsg"});

    // Without a delegate nothing is forwarded and nothing is asked.
    CKXCefClient alone(nullptr);
    alone.OnLoadEnd(browser, true, 200);
    EXPECT_FALSE(alone.OnProcessMessageReceived(browser, {"navigationStarted", {}}));
    // Still the one request from before, so the 200 load of the client without a delegate sent
    // nothing.
    EXPECT_EQ(browser->Calls().size(), 1u);
}

}  // namespace
