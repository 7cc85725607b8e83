/*
 * Answers whether and where the tray icon is shown by asking the process's tray host, and reports
 * "not found" when there is none.
 */
#include "ui/host/TrayIconLocator.h"

#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("TrayIconLocator");

}  // namespace

bool CTrayIconLocator::IsIconInTray(HWND window, UINT id) {
    ITrayHost* host = GetTrayHost();
    if (!host) {
        TraceInfo(kTrace, u"no notification area");
        return false;
    }
    return host->IsIconShown(window, id);
}

bool CTrayIconLocator::GetTrayIconRect(HWND window, UINT id, RECT& rect) {
    ITrayHost* host = GetTrayHost();
    if (!host) {
        TraceInfo(kTrace, u"no notification area");
        return false;
    }
    // Passed in place of rect, so that a host that writes and then fails leaves the caller's value
    // alone.
    RECT found{};
    if (!host->IsIconShown(window, id) || !host->GetIconRect(window, id, found)) {
        return false;
    }
    rect = found;
    return true;
}
