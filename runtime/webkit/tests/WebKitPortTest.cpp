// The browser port's pure parts: proxy switches to a proxy choice, message
// arguments through their wire form, and which requests load a main document.
#include <gtest/gtest.h>

#include "runtime/webkit/Browser.h"
#include "runtime/webkit/WebExtension.h"

namespace vxweb {
namespace {

// Each case lists its switches in the order they are appended, so one case can give none, one or
// two of them.
TEST(WebKitPortTest, ProxySwitchesChooseTheWayOut) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> switches;
        ProxyConfig::Mode mode;
        std::string value;
    } cases[] = {
        {{}, ProxyConfig::Direct, ""},
        {{{kSwitchNoProxyServer, ""}}, ProxyConfig::Direct, ""},
        {{{kSwitchProxyServer, "proxy:8080"}}, ProxyConfig::Server, "proxy:8080"},
        {{{kSwitchProxyServer, "proxy"}}, ProxyConfig::Server, "proxy"},
        {{{kSwitchProxyPacUrl, "http://h/p.pac"}}, ProxyConfig::Script, "http://h/p.pac"},
        // Both chosen: the server wins; an empty value chooses nothing.
        {{{kSwitchProxyPacUrl, "http://h/p.pac"}, {kSwitchProxyServer, "proxy:1"}}, ProxyConfig::Server,
         "proxy:1"},
        {{{kSwitchProxyServer, ""}}, ProxyConfig::Direct, ""},
    };
    for (const Case& c : cases) {
        CommandLine line;
        for (const auto& s : c.switches) {
            line.AppendSwitchWithValue(s.first, s.second);
        }
        const ProxyConfig config = ProxyFromSwitches(line);
        EXPECT_EQ(config.mode, c.mode) << c.value;
        // One column holds either text: a Script case compares it with the script URL, the others
        // with the server. A Direct case therefore also requires the server text to be empty.
        EXPECT_EQ(config.mode == ProxyConfig::Script ? config.scriptUrl : config.server, c.value);
    }
}

TEST(WebKitPortTest, MessageArgumentsSurviveTheirWireForm) {
    ProcessMessage message;
    message.name = "loginCompleteMsg";
    // The text holds both %2B and a bare plus sign, so URL decoding or encoding anywhere on the
    // way would change it and fail the comparison below.
    message.AddString("openid.mode=id_res&openid.sig=a%2Bb+c");
    message.AddInt(-106);
    message.AddString("");
    // Sinking the floating reference gives the test one of its own, which it must release.
    GVariant* wire = g_variant_ref_sink(EncodeArgs(message));
    std::vector<MessageArg> back;
    ASSERT_TRUE(DecodeArgs(wire, back));
    // The wire form is released before the arguments are read, so they have to hold their own
    // data.
    g_variant_unref(wire);
    ProcessMessage decoded{message.name, back};
    std::string text;
    int32_t number = 0;
    EXPECT_TRUE(decoded.GetString(0, text));
    EXPECT_EQ(text, "openid.mode=id_res&openid.sig=a%2Bb+c");
    EXPECT_TRUE(decoded.GetInt(1, number));
    EXPECT_EQ(number, -106);
    EXPECT_TRUE(decoded.GetString(2, text));
    // `text` still held the string from index 0, so an empty result shows that the call wrote it.
    EXPECT_EQ(text, "");
    // Kinds and indexes are checked, not guessed.
    EXPECT_FALSE(decoded.GetInt(0, number));
    EXPECT_FALSE(decoded.GetString(1, text));
    // Three arguments were added, so index 3 is the first one past the end.
    EXPECT_FALSE(decoded.GetString(3, text));

    // No arguments travel as none; anything but an array of variants is refused.
    EXPECT_EQ(EncodeArgs(ProcessMessage{"KXCefMsg", {}}), nullptr);
    // `back` still holds the three arguments from above. Finding it empty shows that decoding
    // nothing also clears the list.
    EXPECT_TRUE(DecodeArgs(nullptr, back));
    EXPECT_TRUE(back.empty());
    GVariant* wrong = g_variant_ref_sink(g_variant_new_string("x"));
    EXPECT_FALSE(DecodeArgs(wrong, back));
    g_variant_unref(wrong);
    // The container is right here, an array of variants, but its element is a double, which is
    // neither of the two argument kinds used above.
    GVariant* odd = g_variant_ref_sink(g_variant_new_parsed("[<1.5>]"));
    EXPECT_FALSE(DecodeArgs(odd, back));
    g_variant_unref(odd);
}

TEST(WebKitPortTest, MainDocumentRequestsAreToldByTheirFetchDestination) {
    struct Case {
        const char* dest;
        const char* accept;
        bool main;
    } cases[] = {
        {"document", "", true},
        {"document", "image/png", true},
        {"iframe", "text/html", false},
        {"image", "text/html", false},
        {"", "text/html,application/xhtml+xml", true},
        {"", "*/*", false},
    };
    // The destination decides whenever there is one: "document" is main even with an image Accept,
    // "iframe" is not even with text/html. Accept counts only when the destination is empty.
    for (const Case& c : cases) {
        EXPECT_EQ(IsMainDocumentRequest(c.dest, c.accept), c.main) << c.dest << " " << c.accept;
    }
}

}  // namespace
}  // namespace vxweb
