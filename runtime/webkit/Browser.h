// The embedded browser on WebKitGTK, as the sign-in calls it: a host that
// starts once per process, browsers with a client whose callbacks run on the
// display thread, process messages to and from the page's web process (whose
// side is WebExtension.h), schemes served by handlers, and per-browser cookies.
//
// Each browser has an ephemeral web context of its own: its cookies, proxy,
// schemes and web-process extension live and die with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/webkit/Message.h"

namespace vxweb {

// The switches the browser starts with (proxy choices).
class CommandLine {
public:
    void AppendSwitch(const std::string& name) { m_switches.emplace_back(name, std::string()); }
    void AppendSwitchWithValue(const std::string& name, const std::string& value) {
        m_switches.emplace_back(name, value);
    }
    bool HasSwitch(const std::string& name) const;
    // The last value given to name; empty when absent.
    std::string GetSwitchValue(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& Switches() const { return m_switches; }

private:
    std::vector<std::pair<std::string, std::string>> m_switches;
};

inline constexpr const char* kSwitchProxyServer = "proxy-server";
inline constexpr const char* kSwitchProxyPacUrl = "proxy-pac-url";
inline constexpr const char* kSwitchNoProxyServer = "no-proxy-server";

// How the browser's traffic goes out, from its switches: a proxy server wins
// over a script; "no-proxy-server" or no switch at all goes direct.
struct ProxyConfig {
    enum Mode { Direct, Server, Script } mode = Direct;
    std::string server;     // Server: "host:port" or "host"
    std::string scriptUrl;  // Script
};
ProxyConfig ProxyFromSwitches(const CommandLine& switches);

// The errors a load can end with, as the sign-in tells them apart.
inline constexpr int kErrorAborted = -3;
inline constexpr int kErrorFailed = -2;
inline constexpr int kErrorNameNotResolved = -105;
inline constexpr int kErrorInternetDisconnected = -106;
inline constexpr int kErrorTunnelConnectionFailed = -111;
inline constexpr int kErrorUnknownScheme = -301;
inline constexpr int kErrorCertificate = -200;

// A request of a registered scheme: one handler per request, asked on the
// display thread.
class SchemeHandler {
public:
    virtual ~SchemeHandler() = default;
    // False cancels the request.
    virtual bool ProcessRequest(const std::string& url) = 0;
    virtual void GetResponseHeaders(std::string& mimeType, int& status, int64_t& length) = 0;
    // True while bytes were copied; false at the end or on failure.
    virtual bool ReadResponse(void* buffer, size_t toRead, size_t& read) = 0;
};
using SchemeFactory = std::function<std::unique_ptr<SchemeHandler>()>;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class Browser;
using BrowserRef = std::shared_ptr<Browser>;

// What a browser reports; every call comes on the display thread.
class BrowserClient {
public:
    virtual ~BrowserClient() = default;
    virtual void OnAfterCreated(const BrowserRef&) {}
    // The browser is about to close; false lets it close.
    virtual bool DoClose(const BrowserRef&) { return false; }
    virtual void OnBeforeClose(const BrowserRef&) {}
    virtual void OnAddressChange(const BrowserRef&, bool /*mainFrame*/, const std::string& /*url*/) {}
    // A page finished loading with the HTTP status of its document (0 when
    // it had none).
    virtual void OnLoadEnd(const BrowserRef&, bool /*mainFrame*/, int /*httpStatus*/) {}
    virtual void OnLoadError(const BrowserRef&, bool /*mainFrame*/, int /*errorCode*/,
                             const std::string& /*errorText*/, const std::string& /*failedUrl*/) {}
    // True lets the request go on despite the certificate.
    virtual bool OnCertificateError(const BrowserRef&, int /*certError*/, const std::string& /*url*/) {
        return false;
    }
    // The page asked for a new window; true: handled, no window is made.
    virtual bool OnBeforePopup(const BrowserRef&, const std::string& /*targetUrl*/) { return false; }
    // True with the credentials answers the challenge; false fails it.
    virtual bool GetAuthCredentials(const BrowserRef&, bool /*isProxy*/, const std::string& /*host*/,
                                    int /*port*/, const std::string& /*realm*/,
                                    const std::string& /*scheme*/, std::string& /*user*/,
                                    std::string& /*password*/) {
        return false;
    }
    virtual bool OnProcessMessageReceived(const BrowserRef&, const ProcessMessage&) { return false; }
    // False: no context menu is shown.
    virtual bool OnBeforeContextMenu(const BrowserRef&, bool /*editable*/) { return true; }
    // True: drags into the page are refused.
    virtual bool OnDragEnter(const BrowserRef&) { return false; }
};

struct BrowserSettings {
    std::string userAgent;
    // The folder WebKit loads the web-process extension from, and the text
    // handed to the extension when it starts.
    std::string extensionFolder;
    std::string extensionData;
    CommandLine switches;
    std::vector<std::pair<std::string, SchemeFactory>> schemes;
    // Hosts whose certificate is trusted as if issued by a known authority
    // (PEM file), for a loopback server of tests.
    std::vector<std::pair<std::string, std::string>> trustedCertificates;
};

class Browser : public std::enable_shared_from_this<Browser> {
public:
    virtual ~Browser() = default;
    virtual int GetIdentifier() const = 0;
    // The last address the main frame committed.
    virtual std::string GetMainFrameUrl() const = 0;
    // Loads url into the main frame; the headers go with that request only.
    virtual void LoadRequest(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers) = 0;
    // The client's DoClose, then OnBeforeClose, then the window goes.
    virtual void CloseBrowser(bool force) = 0;
    virtual void SetBounds(const Rect& rect) = 0;
    virtual bool SendProcessMessage(const ProcessMessage& message) = 0;
    virtual void DeleteCookies(std::function<void()> done) = 0;
    // visit sees each cookie's name (false stops); done follows once, always.
    virtual void VisitUrlCookies(const std::string& url, bool includeHttpOnly,
                                 std::function<bool(const std::string&)> visit,
                                 std::function<void()> done) = 0;
    // For tests: runs script in the main frame, and writes the visible page as
    // PNG; both wait at most timeoutMs and are refused on the display thread.
    virtual bool RunScript(const std::string& script, std::string& resultJson, uint32_t timeoutMs) = 0;
    virtual bool Snapshot(const std::string& pngPath, uint32_t timeoutMs) = 0;
};

class BrowserHost {
public:
    // Starts the display thread and keeps the settings for every browser;
    // false without a display or without the extension in its folder.
    static bool Initialize(BrowserSettings settings);
    static bool IsInitialized();
    static void Shutdown();
    // Creates a browser asynchronously: the client's OnAfterCreated follows
    // on the display thread. cssUrl may be empty, or a data: URL of CSS.
    static bool CreateBrowser(const Rect& rect, const std::string& url,
                              std::shared_ptr<BrowserClient> client, const std::string& cssUrl);
};

}  // namespace vxweb
