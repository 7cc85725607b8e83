/*
 * Prepares the browser's settings at start-up and relays page events in the web process. The
 * start-up methods fill in the proxy switches and the scheme handler without a delegate. The page
 * methods pass navigations and messages on to delegates, and a null delegate leaves a navigation
 * uncancelled.
 */
#include "signin/KXCefApp.h"

#include "signin/ProxySettingsReader.h"
#include "signin/VorResResourceHandler.h"

void CKXCefApp::OnBeforeCommandLineProcessing(const std::string& processType,
                                              vxweb::CommandLine& commandLine) {
    if (!processType.empty()) {
        return;
    }
    // A failed load leaves every value off: the browser goes direct.
    CProxySettingsReader reader;
    reader.Load();
    reader.AppendProxySwitches(commandLine);
}

void CKXCefApp::OnRegisterCustomSchemes(std::vector<std::string>& schemes) {
    schemes.push_back(kVorResScheme);
}

void CKXCefApp::OnContextInitialized(vxweb::BrowserSettings& settings) {
    settings.schemes.emplace_back(kVorResScheme, [] { return VorResSchemeHandlerFactory::Create(); });
}

bool CKXCefApp::OnBeforeNavigation(vxweb::RenderPage& page, const vxweb::Navigation& navigation) {
    bool cancel = false;
    if (m_rendererDelegate) {
        m_rendererDelegate->OnBeforeNavigation(page, navigation, cancel);
    }
    return cancel;
}

bool CKXCefApp::OnProcessMessageReceived(vxweb::RenderPage& page, const vxweb::ProcessMessage& message) {
    // This name is consumed here even when the integer is absent or no renderer delegate is set,
    // so it does not reach the message delegate.
    if (message.name == kMsgKXCef) {
        int32_t value = 0;
        if (!message.args.empty() && message.GetInt(0, value) && m_rendererDelegate) {
            m_rendererDelegate->OnKXCefMsg(page, value);
        }
        return true;
    }
    return m_messageDelegate ? m_messageDelegate->OnProcessMessageReceived(page, message) : false;
}
