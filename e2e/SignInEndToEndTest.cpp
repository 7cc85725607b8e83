// A sign-in started from the main window, in real processes: the settings
// daemon, the testbed and the service host run as an installation; this
// process is the user's session, with the main window, the session channel
// that takes its request to the sign-in launcher, the sign-in window, the
// embedded browser on a virtual display and the login helper. The browser
// reaches the testbed's OpenID provider through the proxy that the testbed's
// script names, with the proxy's Basic credentials; the provider signs the
// user in, the single sign-on stand-in exchanges the token for the account,
// and the service's binder signs the account in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/SyncHarness.h"
#include "include/ProxySettings.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/SessionModule.h"
#include "include/TarvoUtils.h"
#include "include/VorHTMLLoader.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/text/Utf.h"
#include "signin/KXCefHost.h"
#include "signin/KXOpenIDClient.h"
#include "signin/LoginDocument.h"
#include "signin/SignInLauncher.h"
#include "ui/host/UIAppThread.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {


// The testbed's requests, one line each, without their headers.
std::string RequestLines(e2e::CSyncRun& run) {
    std::string lines;
    std::istringstream in(run.Admin("GET", "/log"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '\t') {
            lines += line.substr(0, 200) + "\n";
        }
    }
    return lines;
}

// The pages the sign-in window turns to, told on its thread.
std::mutex g_pagesLock;
std::vector<int> g_pages;
void RecordPage(int page) {
    std::lock_guard guard(g_pagesLock);
    g_pages.push_back(page);
}
std::vector<int> Pages() {
    std::lock_guard guard(g_pagesLock);
    return g_pages;
}

TEST(SignInEndToEnd, ASignInFromTheMainWindowSignsTheAccountInAtTheService) {
    e2e::CSyncRun run;
    e2e::RunOptions options;
    options.signIn = false;
    ASSERT_TRUE(run.Start(options)) << run.Error() << run.Logs();
    const std::string endpoint = run.TestbedState() + "/endpoint";
    // This process is a program of the installation: its settings daemon
    // (set by the run), the build's modules, and the sign-on stand-in taking
    // its answers from the testbed.
    setenv("VX_SSO_TOKEN_SOURCE", endpoint.c_str(), 1);
    teststate::CRealRuntimeManager runtime;
    testruntime::CScope runtimeFolder;
    teststate::CTokenHookScope folders{BuildOutputFolders};

    std::u16string sid;
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    const std::u16string account = Utf8ToUtf16(run.Account()).value_or(u"");
    // Another account of the user that is signed out: after the sign-in the
    // window lists the accounts instead of closing.
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), u"900001").SetUserNameAndLoginState(u"other", false),
              S_OK);

    // The browser and the service go out through the proxy that the testbed's
    // script names, which asks for Basic credentials.
    std::ostringstream endpointText;
    endpointText << std::ifstream(endpoint).rdbuf();
    const std::string endpointLines = endpointText.str();
    const std::string proxyUser = e2e::Value(endpointLines, "proxy_user");
    ASSERT_FALSE(proxyUser.empty()) << "the testbed's proxy asks for no credentials";
    {
        CSettingsUtils proxy;
        ASSERT_EQ(proxy.Init(), S_OK);
        ASSERT_EQ(proxy.OpenKey(kProxyHttpKey, true), S_OK);
        proxy.SetBool(kProxyAutoConfigEnabled, true);
        proxy.SetString(kProxyAutoConfigUrl,
                        Utf8ToUtf16(e2e::Value(endpointLines, "pac_url")).value_or(u"").c_str());
        proxy.SetString(kProxyUserName, Utf8ToUtf16(proxyUser).value_or(u"").c_str());
        proxy.SetString(
            kProxyPassword,
            Utf8ToUtf16(e2e::Value(endpointLines, "proxy_password")).value_or(u"").c_str());
        ASSERT_EQ(proxy.PutKey(false), S_OK);
    }

    const std::string caFile = e2e::Value(endpointLines, "ca_file");
    CKXCefHost& host = GetCefHost();
    host.SetExtensionFolderForTest(std::string(VX_BIN_DIR) + "/KXBrow");
    host.TrustCertificateForTest(
        "127.0.0.1", (std::filesystem::path(caFile).parent_path() / "server.pem").string());
    ASSERT_TRUE(host.Initialize());

    KX_CEF::SetLoginPageObserver(&RecordPage);
    vxLib::CVorPtr<CSignInLauncher> launcher;
    ASSERT_EQ(CreateModuleObject(&launcher), VOR_S_OK);
    ASSERT_EQ(launcher->Start(), S_OK);
    // The session's UI thread serves the session channel with this launcher.
    vxLib::CVorPtr<UIAppThread> sessionUI;
    ASSERT_EQ(CreateModuleObject(&sessionUI), VOR_S_OK);
    sessionUI->SetSignInLauncherForTest(launcher.Get());
    ASSERT_EQ(sessionUI->StartSessionChannelServer(), S_OK);

    // The main window's page asks for the embedded sign-in; the window
    // closes once the request has gone.
    vxLib::CVorPtr<IVorHtmlEngine> engine;
    ASSERT_EQ(CreateHtmlEngine(GetVxModuleObject(), &engine), VOR_S_OK);
    vxLib::CVorPtr<IVorHtmlEngineTest> page;
    ASSERT_TRUE(
        SUCCEEDED(engine->QueryInterface(IID_IVorHtmlEngineTest, reinterpret_cast<void**>(&page))));
    vxLib::CVorPtr<NS_TARVO::CMainUI> mainUI;
    ASSERT_EQ(CreateModuleObject(&mainUI), VOR_S_OK);
    vxLib::CVorPtr<IVorDataObject> mainLaunch;
    mainLaunch.Attach(vxLib::CreateKeyValueCollection());
    HWND mainWindow = nullptr;
    ASSERT_EQ(mainUI->Show(nullptr, mainLaunch, &mainWindow), S_OK);
    ASSERT_TRUE(windowtest::PumpUntil([&] { return mainUI->GetCurrentPage() != NS_TARVO::kPageNone; }))
        << "the main window's page never loaded";
    BSTR answer = nullptr;
    EXPECT_EQ(page->CallNative(mainWindow, "LaunchEmbeddedLogin", "[]", &answer), S_OK);
    SysFreeString(answer);
    EXPECT_TRUE(windowtest::PumpUntil([] { return FindWindowW(kMainWindowClass, nullptr) == nullptr; }));

    // The service's binder signs the account in.
    bool signedIn = false;
    EXPECT_TRUE(windowtest::PumpUntil([&] {
        return CUserSettingsKey(sid.c_str(), account.c_str()).GetLoginState(signedIn) == S_OK &&
               signedIn;
    })) << run.Logs()
        << RequestLines(run);
    std::u16string userName;
    CUserSettingsKey(sid.c_str(), account.c_str()).GetUserName(userName);
    EXPECT_EQ(userName, u"user");
    // The window lists the accounts (another account is signed out, so it
    // does not close), and stays there; it never showed an error. The
    // provider answers at once, so its page may never have counted as ready.
    EXPECT_TRUE(windowtest::PumpUntil([] { return !Pages().empty() && Pages().back() == KX_CEF::kPageAccounts; }))
        << ::testing::PrintToString(Pages());
    const std::vector<int> pages = Pages();
    EXPECT_EQ(pages.empty() ? 0 : pages.front(), KX_CEF::kPageProgress) << ::testing::PrintToString(pages);
    EXPECT_EQ(std::find(pages.begin(), pages.end(), KX_CEF::kPageError), pages.end())
        << ::testing::PrintToString(pages);

    // Closing the window ends the launch.
    const HWND window = FindWindowW(kSignInWindowClass, nullptr);
    EXPECT_NE(window, nullptr);
    if (window) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(windowtest::PumpUntil([] { return FindWindowW(kSignInWindowClass, nullptr) == nullptr; }));
    }
    EXPECT_EQ(Pages().back(), KX_CEF::kPageAccounts) << ::testing::PrintToString(Pages());
    // The provider's pages came through the proxy with its credentials; the
    // answer posted to the sign-in site never left the machine.
    const std::string proxyLog = run.Admin("GET", "/proxylog");
    const std::string provider =
        e2e::Value(endpointLines, "https_url").substr(std::strlen("https://"));
    EXPECT_NE(proxyLog.find(provider + "\t" + proxyUser), std::string::npos) << proxyLog;
    const std::string site =
        Utf16ToUtf8(kSignInSiteOrigin).value_or("").substr(std::strlen("https://"));
    EXPECT_EQ(proxyLog.find(site), std::string::npos) << proxyLog;
    sessionUI->StopUI();
    sessionUI->SetSignInLauncherForTest(nullptr);
    launcher->Stop();
    KX_CEF::SetLoginPageObserver(nullptr);
    unsetenv("VX_SSO_TOKEN_SOURCE");
    EXPECT_TRUE(run.Stop()) << run.Logs();
}

}  // namespace
