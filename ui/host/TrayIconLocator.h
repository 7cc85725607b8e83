// Whether the tray window's icon is really shown, and where. The shell has no
// call for it; here the tray host answers from what it shows (the status
// notifier item cannot tell its place on the panel, so it answers "not
// found" for the rectangle). Stateless; runs on the caller's thread.
#pragma once

#include "ui/host/TrayHost.h"

#pragma GCC visibility push(hidden)

class CTrayIconLocator {
public:
    static bool IsIconInTray(HWND window, UINT id);
    // True with the icon's screen rectangle; false leaves rect untouched.
    static bool GetTrayIconRect(HWND window, UINT id, RECT& rect);
};

#pragma GCC visibility pop
