// The sign-in page's browser side against a scripted browser: what the
// sign-in window is told for each thing the browser reports, and what the
// document asks of the browser.
#include <gtest/gtest.h>

#include <mutex>

#include "include/DataObjectHelpers.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/text/Utf.h"
#include "platform/clock/Clock.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "signin/CefDocument.h"
#include "signin/KXCefApp.h"
#include "signin/tests/ScriptedBrowser.h"

namespace {

using browsertest::ScriptedBrowser;

constexpr DWORD kWaitMs = 30000;  // a failsafe: each wait ends on its message

struct TokenSink final : IKXLoginTokenSink {
    std::vector<std::u16string> tokens;
    void OnLongLivedToken(const WCHAR* token) override { tokens.emplace_back(token); }
};

class CefDocumentTest : public ::testing::Test {
protected:
    static constexpr const char16_t* kParentClass = u"VxCefDocumentTestParent";

    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        CSettingsAccess access;
        ASSERT_EQ(access.SetString(u"WMB\\kx\\Urls", u"AuthenticationURL", u"https://127.0.0.1:9", false), S_OK);
        Network(true);
        // A stored association: check-id requests are built at once.
        ASSERT_TRUE(KXOpenIDClient::WriteSetting(u"KX\\OpenID", u"openid.assoc_handle", u"h1"));
        ASSERT_TRUE(KXOpenIDClient::WriteSetting(u"KX\\OpenID", u"openid.mac_key",
                                                 u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
        ASSERT_TRUE(KXOpenIDClient::WriteSetting(u"KX\\OpenID", u"openid.expires_at",
                                                 Utf8ToUtf16(std::to_string(time(nullptr) + 3600)).value()));
        KXOpenIDClient::GetInstance().ResetForTest();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = kParentClass;
        RegisterClassExW(&wc);
        m_parent = CreateWindowExW(0, kParentClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_parent, nullptr);
        m_document = CCefDocument::Create();
        ASSERT_EQ(m_document->Init(true, &m_sink, nullptr), S_OK);
        m_browser = std::make_shared<ScriptedBrowser>();
    }
    void TearDown() override {
        Drain();
        m_document.Release();
        KXOpenIDClient::GetInstance().ResetForTest();
        DestroyWindow(m_parent);
        UnregisterClassW(kParentClass, nullptr);
    }
    static void Network(bool up) {
        ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey, NS_TARVO_UTILS::kNetworkStateValue,
                                             up ? 1 : 0, true),
                  S_OK);
    }
    // The next message the sign-in window is told, as text; waits for it.
    std::string Next() {
        const uint64_t until = GetTickCount64() + kWaitMs;
        MSG msg{};
        while (GetTickCount64() < until) {
            if (PeekMessageW(&msg, m_parent, 0, 0, PM_REMOVE)) {
                return Describe(msg);
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(until - GetTickCount64()), QS_ALLINPUT);
        }
        return "nothing";
    }
    void Drain() {
        MSG msg{};
        while (PeekMessageW(&msg, m_parent, 0, 0, PM_REMOVE)) {
            Describe(msg);
        }
    }
    static std::string Describe(const MSG& msg) {
        if (msg.message == kMsgBrowserError) {
            return "error " + std::to_string(msg.wParam);
        }
        if (msg.message != kMsgBrowserProgress) {
            return "other";
        }
        auto* data = reinterpret_cast<IVorDataObject*>(msg.lParam);
        uint32_t kind = 0, height = 0;
        bool ready = false, offSite = false;
        data->GetUInt32(kProgressKindKey, &kind);
        data->GetUInt32(kProgressHeightKey, &height);
        data->GetBool(kProgressPageReadyKey, &ready);
        data->GetBool(kProgressOffSiteKey, &offSite);
        data->Release();
        return "progress " + std::to_string(kind) + (ready ? " ready" : "") + (offSite ? " off-site" : "") +
               " height " + std::to_string(height);
    }
    vxweb::ProcessMessage Message(const char* name, const std::string& text) {
        vxweb::ProcessMessage m{name, {}};
        m.AddString(text);
        return m;
    }
    // A page the browser announced and finished.
    void Loaded(const std::string& url, int status) {
        m_browser->mainFrameUrl = url;
        m_document->OnProcessMessageReceived(m_browser, Message(kMsgNavigationStarted, url));
        m_document->OnLoadEnd(m_browser, nullptr, status);
    }

    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_runtime;
    HWND m_parent = nullptr;
    TokenSink m_sink;
    vxLib::CVorPtr<CCefDocument> m_document;
    std::shared_ptr<ScriptedBrowser> m_browser;
};

TEST_F(CefDocumentTest, ABrowserCreatedStartsTheSignInWithCookiesClearedAndTheHeader) {
    ASSERT_NE(m_document->CreateHostWindow(m_parent), nullptr);
    m_document->OnAfterCreated(m_browser);
    const auto calls = m_browser->Calls();
    ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "delete cookies");
    EXPECT_EQ(calls[1], "delete cookies");  // again for the sign-in itself
    EXPECT_EQ(calls[2], "load https://127.0.0.1:9/sso/idp/OPENID");
    EXPECT_EQ(calls[3], "header X-Vorl-User-Agent: Kavora/1.0.0.0/Embedded");
    // With the network down nothing loads: error type 2.
    Network(false);
    m_document->RestartSignIn();
    EXPECT_EQ(Next(), "error 2");
    EXPECT_EQ(m_browser->Calls().size(), 5u);
}

// The window closes while its browser is still being made: the browser is
// closed as soon as it exists, and no sign-in starts in it.
TEST_F(CefDocumentTest, ABrowserMadeAfterTheWindowClosedIsClosedAtOnce) {
    ASSERT_NE(m_document->CreateHostWindow(m_parent), nullptr);
    m_document->CloseBrowser(false);
    m_document->OnAfterCreated(m_browser);
    EXPECT_EQ(m_browser->Calls(), std::vector<std::string>{"close"});
}

TEST_F(CefDocumentTest, PagesAreAnnouncedAndReadyOnlyWithoutTheProviderSessionCookie) {
    ASSERT_NE(m_document->CreateHostWindow(m_parent), nullptr);
    m_document->OnAfterCreated(m_browser);
    m_document->OnProcessMessageReceived(m_browser, Message(kMsgNavigationStarted, "ABOUT:BLANK"));
    vxweb::ProcessMessage size{kMsgBrowserSize, {}};
    size.AddInt(612);
    m_document->OnProcessMessageReceived(m_browser, size);

    // A page with the provider's session cookie is never announced ready;
    // the next one (checked after it, in order) is, with the height.
    m_browser->cookies = {"a", "oidsp"};
    Loaded("https://127.0.0.1:9/login", 200);
    EXPECT_EQ(Next(), "progress 2 height 612");
    m_browser->cookies = {"a"};
    Loaded("https://127.0.0.1:9/next", 200);
    EXPECT_EQ(Next(), "progress 2 height 612");
    EXPECT_EQ(Next(), "progress 3 ready height 612");

    // A page that moved on before its check ended gets nothing; a page of
    // another origin is ready but off the service.
    m_document->OnAddressChange(m_browser, true, "https://127.0.0.1.evil.net/");
    m_browser->mainFrameUrl = "https://127.0.0.1.evil.net/";
    m_document->OnProcessMessageReceived(m_browser, Message(kMsgNavigationStarted, "https://127.0.0.1.evil.net/"));
    EXPECT_EQ(Next(), "progress 2 height 612");
    m_document->OnLoadEnd(m_browser, nullptr, 200);
    EXPECT_EQ(Next(), "progress 3 ready off-site height 612");
}

TEST_F(CefDocumentTest, FailuresToErrorTypes) {
    ASSERT_NE(m_document->CreateHostWindow(m_parent), nullptr);
    struct Case {
        std::function<void(CCefDocument&, const vxweb::BrowserRef&)> report;
        std::string told;
    } cases[] = {
        {[](CCefDocument& d, const vxweb::BrowserRef& b) { d.OnLoadError(b, -106, "", "https://x/"); }, "error 2"},
        {[](CCefDocument& d, const vxweb::BrowserRef& b) { d.OnLoadError(b, -111, "", "https://x/"); }, "error 2"},
        {[](CCefDocument& d, const vxweb::BrowserRef& b) { d.OnLoadError(b, -105, "", "https://x/"); }, "error 1"},
        {[](CCefDocument& d, const vxweb::BrowserRef& b) { EXPECT_FALSE(d.OnLoadEnd(b, nullptr, 503)); }, "error 1"},
        {[](CCefDocument& d, const vxweb::BrowserRef&) { EXPECT_FALSE(d.OnCertificateError(-4, "https://x/")); },
         "error 11"},
        // An answer that is no answer: received, then the page's error.
        {[](CCefDocument& d, const vxweb::BrowserRef& b) {
             vxweb::ProcessMessage m{kMsgLoginComplete, {}};
             m.AddString("openid.mode=id_res&openid.sig=x");
             EXPECT_TRUE(d.OnProcessMessageReceived(b, m));
         },
         "progress 5 height 0"},
    };
    for (const Case& c : cases) {
        c.report(*m_document, m_browser);
        EXPECT_EQ(Next(), c.told);
    }
    EXPECT_EQ(Next(), "error 1");  // after the answer that did not verify
    EXPECT_TRUE(m_sink.tokens.empty());
}

TEST_F(CefDocumentTest, ACheckIdReplyAfterTheWindowIsGoneIsDropped) {
    HWND host = m_document->CreateHostWindow(m_parent);
    ASSERT_NE(host, nullptr);
    m_document->OnAfterCreated(m_browser);
    const size_t before = m_browser->Calls().size();
    DestroyWindow(host);
    m_document->OnCheckIdRequest(E_FAIL, nullptr);
    m_document->RestartSignIn();
    // Only the cookies of the restart were cleared; nothing loaded, nothing told.
    EXPECT_EQ(m_browser->Calls().size(), before + 1);
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, m_parent, 0, 0, PM_NOREMOVE));
}

TEST_F(CefDocumentTest, ACookieVisitThatNeverEndsDoesNotHoldThePageCheck) {
    ASSERT_NE(m_document->CreateHostWindow(m_parent), nullptr);
    m_document->OnAfterCreated(m_browser);
    vxplat::CTestClock clock;
    m_browser->visitEnds = false;
    Loaded("https://127.0.0.1:9/login", 200);
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, m_parent, 0, 0, PM_REMOVE));
    EXPECT_EQ(Describe(msg), "progress 2 height 0");
    // The check gives up on the visit on the process clock and the page
    // counts as ready.
    ASSERT_TRUE(faults::AdvanceUntil(clock, [&] { return PeekMessageW(&msg, m_parent, 0, 0, PM_NOREMOVE) != 0; },
                                     100));
    ASSERT_TRUE(PeekMessageW(&msg, m_parent, 0, 0, PM_REMOVE));
    EXPECT_EQ(Describe(msg), "progress 3 ready height 0");
}

}  // namespace
