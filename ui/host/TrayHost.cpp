/*
 * Keeps the process's one tray host in an atomic pointer, without owning it, and forwards icon
 * operations to it; null data is refused before a missing host is reported.
 */
#include "ui/host/TrayHost.h"

#include <atomic>

#include "platform/error/LastError.h"

namespace {

std::atomic<ITrayHost*> g_trayHost{nullptr};

}  // namespace

void SetTrayHost(ITrayHost* host) {
    g_trayHost.store(host);
}

ITrayHost* GetTrayHost() {
    return g_trayHost.load();
}

BOOL Shell_NotifyIconW(DWORD operation, const NOTIFYICONDATAW* data) {
    ITrayHost* host = g_trayHost.load();
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!host) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    return host->NotifyIcon(operation, *data);
}
