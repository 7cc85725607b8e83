// The tray host of a desktop without a status-notifier watcher: a plain
// status icon in the desktop's notification area (XEmbed), made and changed
// on the process's display thread. Clicks and menu choices come back to the
// tray window as its window messages; the icon's place on the screen is the
// tray's own answer to where it is.
#pragma once

#include <memory>

#include "ui/host/TrayHost.h"

#pragma GCC visibility push(hidden)

class CStatusIcon final : public ITrayHost {
public:
    CStatusIcon();
    ~CStatusIcon() override;
    CStatusIcon(const CStatusIcon&) = delete;
    CStatusIcon& operator=(const CStatusIcon&) = delete;

    // False without a display.
    bool Start();

    BOOL NotifyIcon(DWORD operation, const NOTIFYICONDATAW& data) override;
    // Shown: embedded in a notification area.
    bool IsIconShown(HWND window, UINT id) override;
    bool GetIconRect(HWND window, UINT id, RECT& rect) override;
    void TrackMenu(HWND window, const CTrayMenu& menu) override;

    // What the icon shows now, for tests: its tooltip, and a click on it as
    // the notification area would deliver one.
    std::u16string Tooltip();
    void ClickForTest(bool right);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Whether a status-notifier watcher answers on the session bus.
bool HasStatusNotifierWatcher();

#pragma GCC visibility pop
