// The one object per process that starts the embedded browser: in the
// sign-in's process as the browser process (the only one that makes
// browsers), in a web process as the extension that gives the application to
// its pages.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "signin/KXCefApp.h"
#include "signin/KXCefClient.h"

#pragma GCC visibility push(hidden)

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 6_0 like Mac OS X) AppleWebKit/536.26 (KHTML, like Gecko) "
    "Version/6.0 Mobile/10A5376e Safari/8536.25";
// The web-process extension: a folder beside the host's executable holding
// the extension module (WebKit loads the ".so" files of a folder).
inline constexpr const char16_t* kBrowserExtensionFolder = u"KXBrow";
inline constexpr const char16_t* kBrowserExtensionFile = u"KXBrow.so";

inline constexpr int kProcessRoleBrowser = 1;
inline constexpr int kProcessRoleOther = 2;

class CKXCefHost {
public:
    void SetRendererDelegate(IKXCefRendererDelegate* delegate) { m_app.SetRendererDelegate(delegate); }
    void SetMessageDelegate(IKXCefMessageDelegate* delegate) { m_app.SetMessageDelegate(delegate); }
    // Given by the web process's entry before Initialize.
    void SetWebExtension(WebKitWebExtension* extension) { m_extension = extension; }

    bool Initialize();
    bool CreateBrowser(const vxweb::Rect& rect, const std::u16string& url, IKXCefClientDelegate* delegate,
                       const std::u16string& styleSheetUrl);
    void Shutdown();
    int GetProcessRole() const { return m_role; }
    bool IsInitialized() const { return m_initialized; }

    // Where the extension is looked for: the executable's folder, unless a
    // test names another (host path).
    void SetExtensionFolderForTest(std::string hostFolder) { m_extensionFolder = std::move(hostFolder); }
    // For a test's loopback server: its certificate (PEM) is trusted for host.
    void TrustCertificateForTest(std::string host, std::string pemFile);

private:
    CKXCefApp m_app;
    bool m_initialized = false;
    int m_role = kProcessRoleOther;
    WebKitWebExtension* m_extension = nullptr;
    std::string m_extensionFolder;
    std::vector<std::pair<std::string, std::string>> m_trusted;
};

CKXCefHost& GetCefHost();

#pragma GCC visibility pop
