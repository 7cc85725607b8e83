// The web process's navigation checks and page measurement: each navigation
// of a table gives its cancel flag, the messages to the browser process and
// what went to the user's own browser.
#include <gtest/gtest.h>

#include "browsersub/LoginCefRendererHandler.h"
#include "include/UIUtils.h"
#include "platform/text/Utf.h"

namespace {

using vxweb::Navigation;
using vxweb::NavigationType;

// Written without a port; the table checks that ":443" still counts as this origin and ":8443"
// does not.
constexpr const char* kOrigin = "https://signin.kavora.example";

// A null body means a navigation without POST data, which differs from a body that is present but
// empty.
Navigation Nav(bool main, std::string frame, std::string url, NavigationType type, bool redirect = false,
               const std::string* body = nullptr) {
    Navigation n;
    n.mainFrame = main;
    n.frameUrl = std::move(frame);
    n.url = std::move(url);
    n.type = type;
    n.isRedirect = redirect;
    n.hasPostData = body != nullptr;
    n.postData = body ? *body : std::string();
    return n;
}

// Stands in for the page and records each message as text. The colon appears only when there is an
// argument, so "loginCompleteMsg:" is a message with an empty body, while "browserRedirect" has no
// argument at all.
struct Page final : vxweb::RenderPage {
    std::vector<std::string> sent;  // "name" or "name:argument"
    bool evalOk = true;
    int height = 0;
    bool SendToBrowser(const vxweb::ProcessMessage& m) override {
        std::string text;
        int32_t number = 0;
        if (m.GetString(0, text)) {
            sent.push_back(m.name + ":" + text);
        } else if (m.GetInt(0, number)) {
            sent.push_back(m.name + ":" + std::to_string(number));
        } else {
            sent.push_back(m.name);
        }
        return true;
    }
    bool EvalMainFrameInt(const std::string& expression, int& value, std::string& error) override {
        // The expression is spelled out instead of using kHeightExpression, so a change to that
        // constant shows up here.
        EXPECT_EQ(expression, "document.documentElement.scrollHeight");
        // The height is filled in even when the evaluation fails, so a handler that ignored the
        // return value would send it and fail the test.
        value = height;
        error = evalOk ? "" : "TypeError";
        return evalOk;
    }
};

// A function-level static, because the starter lambda captures nothing and so cannot reach the
// fixture's members. Being shared by all tests, it must be cleared before each use.
std::vector<std::string>& Started() {
    static std::vector<std::string> started;
    return started;
}

class Renderer : public ::testing::Test {
protected:
    void SetUp() override {
        Started().clear();
        // Replaces the real launcher, so a link that opens leaves its command line in Started()
        // and no browser starts.
        NS_TARVO_UTILS::CUIUtils::SetProgramStarter([](const std::u16string& line) {
            Started().push_back(Utf16ToUtf8(line).value_or(""));
            return S_OK;
        });
    }
    // Takes the recording starter out again, so it does not stay in place for tests outside this
    // fixture.
    void TearDown() override { NS_TARVO_UTILS::CUIUtils::SetProgramStarter(nullptr); }
};

TEST_F(Renderer, NavigationChecks) {
    // Holds both an escaped and a bare plus sign. The body must reach the message byte for byte:
    // decoding would turn "a%2Bb" into "a+b" and change the signed text.
    const std::string form = "openid.mode=id_res&openid.sig=a%2Bb&x=a+b";
    // Each row gives one navigation and its three visible results: the cancel flag, the messages
    // in order and whether the launcher ran. The rows around kOrigin differ from it in one part
    // each, such as host, port or scheme, to show that the match is on the exact origin and not on
    // a text prefix.
    struct Case {
        const char* what;
        Navigation navigation;
        bool cancel;
        std::vector<std::string> sent;
        bool opened;  // in the user's own browser
    } cases[] = {
        {"the placeholder", Nav(true, "", "https://authenticate_start", NavigationType::Other), true, {}, false},
        {"below the placeholder", Nav(true, "", "https://authenticate_start/x?y", NavigationType::Other), true, {}, false},
        {"a link to another site",
         Nav(true, "https://idp.example/login", "https://help.other.example/faq", NavigationType::LinkClicked),
         true, {"browserRedirect"}, true},
        {"a link within the site",
         Nav(true, "https://idp.example/login", "https://IDP.example/help", NavigationType::LinkClicked),
         false, {"navigationStarted:https://IDP.example/help"}, false},
        {"a redirect to another site",
         Nav(true, "https://idp.example/login", "https://other.example/", NavigationType::LinkClicked, true),
         false, {"navigationStarted:https://other.example/"}, false},
        {"a link from an address without a domain",
         Nav(true, "about:blank", "https://other.example/", NavigationType::LinkClicked),
         false, {"navigationStarted:https://other.example/"}, false},
        {"the answer posted to the sign-in site",
         Nav(true, "https://idp.example/form", std::string(kOrigin) + "/", NavigationType::FormSubmitted, false, &form),
         true, {"loginCompleteMsg:" + form}, false},
        {"the answer to the bare origin, default port written",
         Nav(true, "https://idp.example/form", std::string(kOrigin) + ":443?a=b", NavigationType::FormSubmitted, false,
          &form),
         true, {"loginCompleteMsg:" + form}, false},
        {"the sign-in site, no body", Nav(true, "", std::string(kOrigin) + "/x", NavigationType::Other), true,
         {"loginCompleteMsg:"}, false},
        {"a look-alike host", Nav(true, "", std::string(kOrigin) + ".evil.net/", NavigationType::FormSubmitted, false, &form),
         false, {"navigationStarted:" + std::string(kOrigin) + ".evil.net/"}, false},
        {"user info before another host", Nav(true, "", std::string(kOrigin) + "@evil.net/", NavigationType::Other),
         false, {"navigationStarted:" + std::string(kOrigin) + "@evil.net/"}, false},
        {"another port", Nav(true, "", std::string(kOrigin) + ":8443/", NavigationType::Other),
         false, {"navigationStarted:" + std::string(kOrigin) + ":8443/"}, false},
        {"plain http", Nav(true, "", "http://signin.kavora.example/", NavigationType::Other),
         false, {"navigationStarted:http://signin.kavora.example/"}, false},
        {"a sub-frame", Nav(false, "", std::string(kOrigin) + "/", NavigationType::Other), false, {}, false},
    };
    for (const Case& c : cases) {
        // Handler, page, launch list and flag are new or cleared for each row, so no row depends
        // on the one before.
        CLoginCefRendererHandler handler(kOrigin);
        Page page;
        Started().clear();
        bool cancel = false;
        handler.OnBeforeNavigation(page, c.navigation, cancel);
        EXPECT_EQ(cancel, c.cancel) << c.what;
        EXPECT_EQ(page.sent, c.sent) << c.what;
        EXPECT_EQ(Started().size(), c.opened ? 1u : 0u) << c.what;
        if (c.opened && !Started().empty()) {
            // The address must stand in quotes within the command line. It is the target of the
            // one row that opens a link; another such row would need its own expected address.
            EXPECT_NE(Started()[0].find("\"https://help.other.example/faq\""), std::string::npos) << Started()[0];
        }
    }
}

TEST_F(Renderer, ALinkThatIsNoWebAddressIsCancelledAndNeverOpened) {
    // Each target has a host, "server", "host" or "run", that differs from idp.example, so the
    // navigation gets past the domain check and as far as GoToURL. The message and the cancel flag
    // must not depend on whether that call succeeds.
    for (const char* target : {"file://server/etc/passwd", "smb://host/share/x.exe", "vxcustom://run"}) {
        CLoginCefRendererHandler handler(kOrigin);
        Page page;
        bool cancel = false;
        handler.OnBeforeNavigation(page, Nav(true, "https://idp.example/", target, NavigationType::LinkClicked), cancel);
        // Another "domain" still: the page is told, the launcher refuses.
        EXPECT_TRUE(cancel) << target;
        EXPECT_EQ(page.sent, std::vector<std::string>{"browserRedirect"}) << target;
        EXPECT_TRUE(Started().empty()) << target;
    }
}

TEST(RendererDomains, DifferentDomainAndOrigin) {
    struct Case {
        const char* a;
        const char* b;
        bool different;
    } cases[] = {
        {"https://a.example/x", "https://A.EXAMPLE:8443/y", false},
        {"https://a.example/", "https://b.example/", true},
        {"https://a.example/", "", false},
        {"not a url", "neither", false},
        {"https://user@a.example/", "https://a.example/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLoginCefRendererHandler::IsDifferentDomain(c.a, c.b), c.different) << c.a << " " << c.b;
    }
}

TEST(RendererMeasure, HeightGoesBackOnlyWhenThereIsOne) {
    struct Case {
        bool evalOk;
        int height;
        std::vector<std::string> sent;
    } cases[] = {
        {true, 612, {"browserSize:612"}},
        {true, 0, {}},
        {false, 612, {}},
    };
    for (const Case& c : cases) {
        CLoginCefRendererHandler handler(kOrigin);
        Page page;
        page.evalOk = c.evalOk;
        page.height = c.height;
        // The handler does not use the second argument, so any number would do here.
        handler.OnKXCefMsg(page, 0);
        EXPECT_EQ(page.sent, c.sent);
    }
}

}  // namespace
