// The browser sub-process: WebKit loads this module into each web process of
// the embedded browser and calls its entry point, which gives the renderer
// delegate to the browser host; the process itself belongs to WebKit.
#include <webkit2/webkit-web-extension.h>

#include <cstdlib>
#include <fstream>

#include "browsersub/LoginCefRendererHandler.h"
#include "platform/trace/Trace.h"
#include "signin/KXCefHost.h"
#include "signin/KXOpenIDClient.h"
#include "include/UIUtils.h"
#include "platform/text/Utf.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("KXBrow");

// Tests name a file in VX_TEST_BROWSER_LAUNCH_LOG: the user's browser is not
// started from the web process then, and each command line that would start
// it is appended to that file, one a line.
HRESULT RecordLaunch(const std::u16string& commandLine) {
    const char* log = std::getenv("VX_TEST_BROWSER_LAUNCH_LOG");
    std::ofstream out(log ? log : "", std::ios::app);
    out << Utf16ToUtf8(commandLine).value_or("") << "\n";
    return out.good() ? S_OK : E_FAIL;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant*) {
    // One delegate for the life of the process: the pages hold it.
    static auto* handler = new (std::nothrow)
        CLoginCefRendererHandler(Utf16ToUtf8(kSignInSiteOrigin).value_or(""));
    if (!handler) {
        TraceError(kTrace, u"the renderer delegate cannot be made");
        return;
    }
    const char* launchLog = std::getenv("VX_TEST_BROWSER_LAUNCH_LOG");
    if (launchLog && *launchLog) {
        NS_TARVO_UTILS::CUIUtils::SetProgramStarter(&RecordLaunch);
    }
    CKXCefHost& host = GetCefHost();
    host.SetRendererDelegate(handler);
    host.SetMessageDelegate(handler);
    host.SetWebExtension(extension);
    host.Initialize();
    if (host.GetProcessRole() != kProcessRoleOther) {
        host.Shutdown();
    }
}
