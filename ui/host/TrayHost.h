// The notification area as the tray window sees it: one icon per (window, id)
// added, modified and deleted with Shell_NotifyIconW, clicks coming back as
// the icon's callback message, and popup menus handed over as a model whose
// chosen command comes back as WM_COMMAND. The process has one tray host: the
// status-notifier item on the session bus, the plain status icon where no
// watcher exists, or a test's recorder. Without one every call fails, so the
// icon worker keeps retrying until a host appears.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/messages/Messages.h"

#pragma GCC visibility push(hidden)

// An icon is the resource id of one of the product's pictures; the tray host
// draws it by id.
using HICON = struct VxTrayIconTag*;
inline HICON IconFromResourceId(UINT id) {
    return reinterpret_cast<HICON>(static_cast<uintptr_t>(id));
}
inline UINT ResourceIdOfIcon(HICON icon) {
    return static_cast<UINT>(reinterpret_cast<uintptr_t>(icon));
}

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;

inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_INFO = 0x10;

// The tooltip holds 127 characters and the terminator.
inline constexpr size_t kTrayTipChars = 128;

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[kTrayTipChars];
};

inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_RBUTTONUP = 0x0205;

// One item of a popup menu: a command, a separator or a submenu.
struct CTrayMenuItem {
    enum class Kind { Command, Separator, Submenu };
    Kind kind = Kind::Command;
    UINT item = 0;  // which item of the menu's layout (the separator is 2048)
    UINT id = 0;    // the command that WM_COMMAND carries; 0 for none
    std::u16string text;
    bool disabled = false;
    std::vector<CTrayMenuItem> children;  // Submenu
};

using CTrayMenu = std::vector<CTrayMenuItem>;

class ITrayHost {
public:
    virtual ~ITrayHost() = default;
    // TRUE when the host took the operation; else FALSE with the last error set.
    virtual BOOL NotifyIcon(DWORD operation, const NOTIFYICONDATAW& data) = 0;
    // Whether the icon is shown now, and where (screen coordinates).
    virtual bool IsIconShown(HWND window, UINT id) = 0;
    virtual bool GetIconRect(HWND window, UINT id, RECT& rect) = 0;
    // Shows the menu for the icon's window; returns at once. The choice, if
    // any, is posted to the window as WM_COMMAND with the item's id.
    virtual void TrackMenu(HWND window, const CTrayMenu& menu) = 0;
};

// Posts to the window of the icon whose data the lock guards (none yet:
// nothing), outside the lock.
inline void PostToIconWindow(std::mutex& lock, const NOTIFYICONDATAW& data, UINT message,
                             WPARAM wParam, LPARAM lParam) {
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        window = data.hWnd;
    }
    if (window) {
        PostMessageW(window, message, wParam, lParam);
    }
}

// The process's tray host (none: null). Set before the tray window exists and
// cleared after it is gone.
void SetTrayHost(ITrayHost* host);
ITrayHost* GetTrayHost();

// Through the tray host; without one FALSE with ERROR_NOT_READY.
BOOL Shell_NotifyIconW(DWORD operation, const NOTIFYICONDATAW* data);

#pragma GCC visibility pop
