// The URL builder over the runtime's settings and the product key, and the
// shell utilities where the desktop shell cannot be restarted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/ShellUtils.h"
#include "include/TarvoUtils.h"
#include "include/URLBuilder.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/messages/Messages.h"
#include "platform/registry/RegistryTestSupport.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "vxlib/Source/vxOSInfo.h"

namespace {

using vxreg::RegSeed;

// For failure messages; text with no UTF-8 form, such as a lone surrogate, prints as a question
// mark.
std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text).value_or("?");
}

// Builds the result from the returned count, which leaves out the terminator. The failure marker
// cannot be mistaken for real output, because escaping would have turned its angle brackets into
// percent codes.
std::u16string Escape(std::u16string_view text) {
    std::vector<WCHAR> out(512);
    DWORD chars = DWORD(out.size());
    const std::u16string in(text);
    if (FAILED(UrlEscapeSegment(in.c_str(), out.data(), &chars))) {
        return u"<failed>";
    }
    return std::u16string(out.data(), chars);
}

// Escaping works on UTF-8 bytes and not on characters. The euro sign becomes three escapes, E2 82
// AC, and the emoji, a surrogate pair in UTF-16, is joined first and becomes four.
TEST(UrlEscapeSegment, KeepsUnreservedCharactersAndEscapesEveryOtherByte) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"", u""},
        {u"Aa0-._~", u"Aa0-._~"},
        {u"a b", u"a%20b"},
        // Nothing of a value can start a parameter, a fragment or a path.
        {u"a&b=c#d", u"a%26b%3Dc%23d"},
        {u"/?%+;", u"%2F%3F%25%2B%3B"},
        {u"\u00FC\u20AC", u"%C3%BC%E2%82%AC"},
        {u"\U0001F600", u"%F0%9F%98%80"},
        {u"\r\n", u"%0D%0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Escape(c.in), c.out) << Narrow(c.in);
    }
    // Half a surrogate pair has no UTF-8 form, so the whole call fails and no substitute character
    // is written.
    const std::u16string lone(1, char16_t(0xD800));
    EXPECT_EQ(Escape(lone), u"<failed>");
}

TEST(UrlEscapeSegment, AsksForTheRoomItNeeds) {
    WCHAR out[4] = {};
    DWORD chars = 4;
    // The escaped text a%20b has 5 characters and needs 6 with its terminator. A buffer of 4 is
    // refused and the count becomes 6; on success below the count is 5, without the terminator.
    EXPECT_EQ(UrlEscapeSegment(u"a b", out, &chars), E_POINTER);
    EXPECT_EQ(chars, 6u);
    chars = 6;
    EXPECT_EQ(UrlEscapeSegment(u"a b", std::vector<WCHAR>(6).data(), &chars), S_OK);
    EXPECT_EQ(chars, 5u);
    EXPECT_EQ(UrlEscapeSegment(nullptr, out, &chars), E_INVALIDARG);
}

TEST(BuildUrlWithQuery, AppendsTheNameAsGivenAndTheWholeEscapedValue) {
    std::u16string url = u"https://w.test/p?x=1";
    // Only the value is escaped. The blank in the name stays as it is, so callers must pass names
    // that are already fit for a URL.
    EXPECT_TRUE(BuildUrlWithQuery(url, u"a name", u"v 1"));
    EXPECT_EQ(url, u"https://w.test/p?x=1&a name=v%201");
    // 300 characters once escaped: more than the first pass holds.
    const std::u16string value(100, u'&');
    std::u16string longUrl;
    // The parameter starts with an ampersand even when the URL is empty, so the base has to bring
    // its own question mark.
    EXPECT_TRUE(BuildUrlWithQuery(longUrl, u"st", value.c_str()));
    std::u16string expected = u"&st=";
    for (int i = 0; i < 100; ++i) {
        expected += u"%26";
    }
    EXPECT_EQ(longUrl, expected);
    // A value that cannot be escaped leaves the URL as it was, with no half-written parameter.
    std::u16string unchanged = u"u";
    EXPECT_FALSE(BuildUrlWithQuery(unchanged, u"st", std::u16string(1, char16_t(0xDC00)).c_str()));
    EXPECT_EQ(unchanged, u"u");
}

constexpr const char16_t* kProductKey = u"Software\\Tests\\Product";
// Already carries a query, since everything the builder adds is joined with an ampersand.
constexpr const char16_t* kBase = u"https://web.test/app?lang=en";

class WebPageUrl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        ASSERT_EQ(m_registry.OpenError(), DWORD(ERROR_SUCCESS));
        // The product name and MID contain a blank and a number sign on purpose: they must show up
        // as Tolvak%20Orve and M%231 in the finished URL.
        ASSERT_EQ(m_registry.Seed({
                      RegSeed::Sz(HKEY_LOCAL_MACHINE, kProductKey, u"PRODUCTNAME", u"Tolvak Orve"),
                      RegSeed::Sz(HKEY_LOCAL_MACHINE, kProductKey, u"PRODUCTVERSION", u"5.1.20"),
                      RegSeed::Sz(HKEY_LOCAL_MACHINE,
                                  std::u16string(kProductKey) + u"\\Identifiers", u"MID", u"M#1"),
                  }),
                  DWORD(ERROR_SUCCESS));
        NS_TARVO_UTILS::SetProductKeyPath(kProductKey);
        CSettingsAccess access;
        ASSERT_EQ(access.SetStringNoNotify(kUrlSettingsKey, u"BaseWebURL", kBase), S_OK);
        ASSERT_EQ(access.SetStringNoNotify(kUrlSettingsKey, u"EnvParam", u"qa"), S_OK);
        // The expected version text is computed from the running system, so the tests hold on any
        // version: 10 and 0 would give &osvers=10.0.
        const OSVERSIONINFOEXW* version = vxLib::COSInfo::GetVersionInfo();
        ASSERT_NE(version, nullptr);
        m_osvers =
            FormatW(u"&osvers=%d.%d", int(version->dwMajorVersion), int(version->dwMinorVersion));
    }
    // The product key path is set outside the fixture's own members and would otherwise still be
    // in force for later tests.
    void TearDown() override { NS_TARVO_UTILS::SetProductKeyPath(nullptr); }

    CRealSettingsStore m_store;
    vxreg::CRegistryTestStore m_registry;
    std::u16string m_osvers;
};

TEST_F(WebPageUrl, AppendsEveryParameterInOrder) {
    const std::u16string head = std::u16string(kBase) + u"&env=qa&page=home&os=windows" + m_osvers +
                                u"&product=Tolvak%20Orve&version=5.1.20&MID=M%231";
    const struct {
        const WCHAR* extra;
        std::u16string url;
    } cases[] = {
        {nullptr, head},
        {u"", head},
        {u"tray menu", head + u"&st=tray%20menu"},
    };
    for (const auto& c : cases) {
        std::u16string url;
        EXPECT_EQ(BuildWebPageUrl(u"home", c.extra, url), S_OK);
        EXPECT_EQ(url, c.url);
    }
}

TEST_F(WebPageUrl, HostileValuesAddNoParameter) {
    // Each value serves as both page and extra, so one that got through unescaped would be counted
    // twice: home&admin=1 would give ten ampersands and ten equals signs where eight of each are
    // expected.
    const WCHAR* hostile[] = {u"home&admin=1", u"home#frag", u"a=b", u"x?y=z", u"%26", u"\r\n&a"};
    for (const WCHAR* value : hostile) {
        std::u16string url;
        ASSERT_EQ(BuildWebPageUrl(value, value, url), S_OK);
        // The base is cut off first because its own question mark and equals sign would upset the
        // counts.
        const std::u16string query = url.substr(std::u16string(kBase).size());
        // env, page, os, osvers, product, version, MID, st: eight parameters.
        EXPECT_EQ(std::count(query.begin(), query.end(), u'&'), 8) << Narrow(url);
        EXPECT_EQ(std::count(query.begin(), query.end(), u'='), 8) << Narrow(url);
        EXPECT_EQ(query.find_first_of(u"#?\r\n"), std::u16string::npos) << Narrow(url);
    }
}

TEST_F(WebPageUrl, LeavesOutTheProductParametersWithoutAProductKey) {
    NS_TARVO_UTILS::SetProductKeyPath(u"");
    std::u16string url;
    EXPECT_EQ(BuildWebPageUrl(u"help", nullptr, url), S_OK);
    // Product, version and MID drop out together and the call still succeeds; the settings and
    // system parameters stay.
    EXPECT_EQ(url, std::u16string(kBase) + u"&env=qa&page=help&os=windows" + m_osvers);
}

TEST_F(WebPageUrl, FailsWithoutItsSettingsOrPage) {
    std::u16string url = u"untouched";
    EXPECT_EQ(BuildWebPageUrl(nullptr, nullptr, url), E_INVALIDARG);
    CSettingsUtils settings;
    ASSERT_EQ(settings.Init(), S_OK);
    ASSERT_EQ(settings.OpenKey(kUrlSettingsKey, false), S_OK);
    ASSERT_EQ(settings.DeleteValue(u"EnvParam"), S_OK);
    // The deletion is put before the builder runs, because the builder reads the store and not
    // this instance's open key.
    ASSERT_EQ(settings.PutKey(false), S_OK);
    settings.Close();
    EXPECT_EQ(BuildWebPageUrl(u"home", nullptr, url), VXSETTINGS_E_NOTFOUND);
    // The output is left alone on both failures, so a caller's earlier URL survives.
    EXPECT_EQ(url, u"untouched");
}

LRESULT ShellWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// The first half runs with no shell window and the second with one, and the same StartShellAsUser
// call goes from false to true between them.
TEST(ShellUtils, TheShellIsNeverEndedAndOnlyARunningOneCountsAsStarted) {
    HANDLE token = nullptr;
    EXPECT_FALSE(TakeShellTokenAndEndShell(token));
    EXPECT_FALSE(StartShellAsUser(nullptr));
    RestartExplorer();

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ShellWindowProc;
    // The shell is recognized by this window class, so an ordinary window of the class is enough
    // to make one appear to be running.
    windowClass.lpszClassName = kShellWindowClass;
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    HWND shell = CreateWindowExW(0, kShellWindowClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(shell, nullptr);
    // A running shell is left alone, and counts as restarted.
    EXPECT_FALSE(TakeShellTokenAndEndShell(token));
    EXPECT_EQ(token, nullptr);
    EXPECT_TRUE(IsWindow(shell));
    EXPECT_TRUE(StartShellAsUser(nullptr));
    RestartExplorer();
    EXPECT_TRUE(IsWindow(shell));
    // The window goes first, since a class cannot be unregistered while a window of it exists. One
    // left behind would look like a running shell to later tests.
    DestroyWindow(shell);
    UnregisterClassW(kShellWindowClass, nullptr);
}

TEST(ShellUtils, LinksShortcutPathIsNotSupported) {
    std::u16string path = u"untouched";
    // The path is not cleared on this result, so callers have to check the code before using the
    // text.
    EXPECT_EQ(GetLinksShortcutPath(path, u"Tolvak Orve"), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(path, u"untouched");
}

}  // namespace
