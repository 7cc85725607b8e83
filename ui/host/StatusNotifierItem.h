// The tray host of a desktop with a status-notifier watcher on the session
// bus: the icon is a status-notifier item of ours (tooltip, icon, activation)
// with its menu served over D-Bus, on the display thread's GLib loop (a loop of
// its own without a display), so that neither the UI thread nor the icon
// worker runs desktop code. Activation and menu choices come back to the tray
// window as its window messages.
#pragma once

#include <memory>

#include "ui/host/TrayHost.h"

#pragma GCC visibility push(hidden)

class CStatusNotifierItem final : public ITrayHost {
public:
    CStatusNotifierItem();
    ~CStatusNotifierItem() override;
    CStatusNotifierItem(const CStatusNotifierItem&) = delete;
    CStatusNotifierItem& operator=(const CStatusNotifierItem&) = delete;

    // False without a session bus.
    bool Start();
    // The item's name on the bus.
    std::string BusName() const;

    BOOL NotifyIcon(DWORD operation, const NOTIFYICONDATAW& data) override;
    bool IsIconShown(HWND window, UINT id) override;
    // A status-notifier item does not know its place on the panel.
    bool GetIconRect(HWND window, UINT id, RECT& rect) override;
    void TrackMenu(HWND window, const CTrayMenu& menu) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

#pragma GCC visibility pop
