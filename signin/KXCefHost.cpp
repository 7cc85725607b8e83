/*
 * Starts the browser for the process and creates browsers in it through one shared host object.
 * Initialize takes one of two paths: with an extension set it installs the page delegate and is
 * done, otherwise it finds the extension's folder, builds the settings and starts the browser.
 * CreateBrowser and Shutdown depend on the second path having succeeded.
 */
#include "signin/KXCefHost.h"

#include <sys/stat.h>

#include "platform/modules/Modules.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXCefHost");

// The host folder of the process's executable.
std::string ExecutableFolder() {
    WCHAR path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path that does not fit returns the buffer size, so a length of MAX_PATH (260) means a
    // truncated name and is rejected.
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    std::u16string folder(path, length);
    const size_t slash = folder.rfind(u'\\');
    if (slash == std::u16string::npos) {
        return {};
    }
    folder.resize(slash);
    const HostPathResult host = WindowsPathToHost(folder);
    return host.Ok() ? host.hostPath : std::string();
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

CKXCefHost& GetCefHost() {
    // Allocated and not deleted, so no destructor runs at process exit and late callers still find
    // the object.
    static CKXCefHost* host = new CKXCefHost;
    return *host;
}

// Call this before the Initialize that starts the browser, because that call copies the list into
// its settings.
void CKXCefHost::TrustCertificateForTest(std::string host, std::string pemFile) {
    m_trusted.emplace_back(std::move(host), std::move(pemFile));
}

bool CKXCefHost::Initialize() {
    if (m_initialized) {
        return true;
    }
    // In a web process the extension is the sub-process's whole work: the
    // application takes the pages' navigations and messages.
    if (m_extension) {
        // m_initialized is not set on this path, so CreateBrowser does not become available in a
        // web process.
        vxweb::InstallRenderDelegate(m_extension, &m_app);
        TraceInfo(kTrace, u"Initialize: web process");
        return true;
    }
    std::string folder = m_extensionFolder;
    if (folder.empty()) {
        const std::string executable = ExecutableFolder();
        if (executable.empty()) {
            TraceError(kTrace, u"Initialize: the executable's folder is unknown");
            return false;
        }
        folder = executable + "/" + Utf16ToUtf8(kBrowserExtensionFolder).value_or("");
    }
    if (!FileExists(folder + "/" + Utf16ToUtf8(kBrowserExtensionFile).value_or(""))) {
        TraceError(kTrace, u"Initialize: the browser's extension is missing");
        return false;
    }
    m_role = kProcessRoleBrowser;
    vxweb::BrowserSettings settings;
    settings.userAgent = kBrowserUserAgent;
    settings.extensionFolder = folder;
    settings.trustedCertificates = m_trusted;
    // The empty process type passes the application's browser-process check. Both calls must come
    // before the settings are moved away below.
    m_app.OnBeforeCommandLineProcessing(std::string(), settings.switches);
    m_app.OnContextInitialized(settings);
    m_initialized = vxweb::BrowserHost::Initialize(std::move(settings));
    if (!m_initialized) {
        TraceError(kTrace, u"Initialize: the browser did not start");
    }
    return m_initialized;
}

bool CKXCefHost::CreateBrowser(const vxweb::Rect& rect, const std::u16string& url, IKXCefClientDelegate* delegate,
                               const std::u16string& styleSheetUrl) {
    if (!m_initialized) {
        TraceError(kTrace, u"CreateBrowser: the browser is not started");
        return false;
    }
    // The client holds the delegate as a plain pointer, so the delegate must outlive the client.
    return vxweb::BrowserHost::CreateBrowser(rect, Utf16ToUtf8(url).value_or(""),
                                             std::make_shared<CKXCefClient>(delegate),
                                             Utf16ToUtf8(styleSheetUrl).value_or(""));
}

void CKXCefHost::Shutdown() {
    if (m_initialized) {
        vxweb::BrowserHost::Shutdown();
    }
}
