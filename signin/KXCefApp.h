// The browser application that both sides of the embedded browser start
// with: in the browser process it picks the proxy switches and serves the
// "vorres" scheme; in the web process it hands navigations and messages to
// the renderer delegate. Also the process messages the two sides exchange.
#pragma once

#include <string>
#include <vector>

#include "runtime/webkit/Browser.h"
#include "runtime/webkit/WebExtension.h"

#pragma GCC visibility push(hidden)

// Process messages, web process to browser process.
inline constexpr const char* kMsgNavigationStarted = "navigationStarted";  // string url
inline constexpr const char* kMsgLoginComplete = "loginCompleteMsg";       // string POST body
inline constexpr const char* kMsgBrowserRedirect = "browserRedirect";      // none
inline constexpr const char* kMsgBrowserSize = "browserSize";              // int scrollHeight
// Browser process to web process: measure the page.
inline constexpr const char* kMsgKXCef = "KXCefMsg";  // int (unused)

inline constexpr const char* kVorResScheme = "vorres";

// The renderer delegate's main interface and its message interface.
struct IKXCefRendererDelegate {
    virtual void OnBeforeNavigation(vxweb::RenderPage& page, const vxweb::Navigation& navigation,
                                    bool& cancel) = 0;
    virtual void OnKXCefMsg(vxweb::RenderPage& page, int value) = 0;

protected:
    ~IKXCefRendererDelegate() = default;
};
struct IKXCefMessageDelegate {
    virtual bool OnProcessMessageReceived(vxweb::RenderPage& page,
                                          const vxweb::ProcessMessage& message) = 0;

protected:
    ~IKXCefMessageDelegate() = default;
};

class CKXCefApp final : public vxweb::RenderDelegate {
public:
    void SetRendererDelegate(IKXCefRendererDelegate* delegate) { m_rendererDelegate = delegate; }
    void SetMessageDelegate(IKXCefMessageDelegate* delegate) { m_messageDelegate = delegate; }

    // Browser process only (an empty process type): the proxy switches.
    void OnBeforeCommandLineProcessing(const std::string& processType, vxweb::CommandLine& commandLine);
    // Every process: the custom schemes.
    void OnRegisterCustomSchemes(std::vector<std::string>& schemes);
    // Browser process, when its context is ready: the schemes' handlers.
    void OnContextInitialized(vxweb::BrowserSettings& settings);

    // Web process.
    bool OnBeforeNavigation(vxweb::RenderPage& page, const vxweb::Navigation& navigation) override;
    bool OnProcessMessageReceived(vxweb::RenderPage& page, const vxweb::ProcessMessage& message) override;

private:
    IKXCefRendererDelegate* m_rendererDelegate = nullptr;  // not counted
    IKXCefMessageDelegate* m_messageDelegate = nullptr;    // not counted
};

#pragma GCC visibility pop
