#include "include/UIUtils.h"

#include "include/TarvoUtilsFiles.h"
#include "platform/error/LastError.h"
#include "platform/trace/Trace.h"

namespace NS_TARVO_UTILS {

namespace {

const TraceSource kTrace = RegisterTraceSource("CUIUtils");

}  // namespace

int CUIUtils::PostToWindowClass(const WCHAR* className, UINT message, WPARAM wParam, LPARAM lParam,
                                bool* posted) {
    if (posted) {
        *posted = false;
    }
    if (!className) {
        TraceError(kTrace, u"PostToWindowClass: no class name");
        return E_INVALIDARG;
    }
    HWND window = FindWindowW(className, nullptr);
    if (!window) {
        TraceVerbose(kTrace, u"PostToWindowClass: no window of class %s for message %u", className,
                     message);
        return 1;
    }
    const BOOL queued = PostMessageW(window, message, wParam, lParam);
    if (!queued) {
        // The window went away between the lookup and the post.
        TraceWarning(kTrace, u"PostToWindowClass: message %u to %s failed: %lu", message, className,
                     GetLastError());
        return queued;
    }
    TraceVerbose(kTrace, u"PostToWindowClass: message %u posted to %s", message, className);
    if (posted) {
        *posted = true;
    }
    return queued;
}

HRESULT CUIUtils::GetUserProfileFolder(std::u16string& out) {
    // The client utilities' query of the same folder.
    return NS_TARVO_UTILS::GetUserProfileFolder(out);
}

}  // namespace NS_TARVO_UTILS
