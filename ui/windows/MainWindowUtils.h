// Helpers that the main window, the alert popup, the message window, the
// tray and the notifier share.
#pragma once

#include <string>

#include "platform/messages/Messages.h"
#include "vxlib/Include/Panefeed.h"
#include "vxlib/Include/VorBase.h"

#pragma GCC visibility push(hidden)

// 0 when either is 0; else used * 100 / total, at least 1 and at most 100.
uint32_t ComputeUsagePercent(uint64_t usedBytes, uint64_t totalBytes);
// Scales the count down by steps of 1024 while it is above 1023 (or past 32
// bits) and gives the string id of its unit (530 bytes up to 536).
UINT ScaleByteCount(uint64_t& byteCount);
// The install folder into buffer (size in characters, in and out).
bool GetInstallDirectory(WCHAR* buffer, DWORD* size);
// Loads the module of that name from the install folder and creates the
// object: 0x80010300 for an unknown install folder, 0x80010303 for a path
// too long.
HRESULT CreateInstallDirObject(const WCHAR* moduleFile, REFCLSID objectId, REFIID iid,
                               void** out);

// The on/off option of the companion module's settings object; false when
// the module or its object cannot be had.
bool GetCompanionOption();
HRESULT SetCompanionOption(bool on);

// Where the desktop puts things: the work area of the monitor, the taskbar's
// rectangle and the tray icon's, and whether a screen saver runs. The
// session's display keeps it current; tests set their own.
struct UIRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};
struct UIDesktopLayout {
    UIRect workArea{0, 0, 1920, 1080};
    bool hasTaskbar = false;
    UIRect taskbar;
    bool hasTrayIcon = false;
    UIRect trayIcon;
    bool screenSaverRunning = false;
    // The taskbar hides itself until the pointer comes; the desktop reads
    // right to left.
    bool taskbarAutoHide = false;
    bool rightToLeft = false;
};
UIDesktopLayout GetDesktopLayout();
void SetDesktopLayout(const UIDesktopLayout& layout);

// The edge of the screen the taskbar stands at: 0 left, 1 top, 2 right,
// 3 bottom; without a taskbar, the left.
int32_t GetTaskbarEdge(const UIDesktopLayout& desktop);
// Where a popup of that size goes: in the work area's corner by the tray
// (the left one where the desktop reads right to left), clear of a taskbar
// that hides itself, with the taskbar's edge, which the popup slides in from.
void GetPopupPosition(int32_t width, int32_t height, int32_t& x, int32_t& y, int32_t& edge);
// The work area of the monitor the desktop is on, in order.
bool GetDesktopWorkArea(UIRect& area);

// Opens a file or folder with the desktop's opener (reveal: its folder).
// The path is one argument of the opener, whatever it holds. Tests record.
using UIShellOpener = HRESULT (*)(const std::u16string& path, bool reveal);
void SetUIShellOpener(UIShellOpener opener);
HRESULT ShellExecuteOpen(const std::u16string& path, bool reveal);

// Opens the log viewer of the install folder: 0x80070003 when the folder is
// unknown, 0x80070002 when the viewer is missing, 0x80070490 when it does
// not start.
HRESULT OpenLogViewer(HWND owner);
// The per-path state provider of the install folder, connected; a failed
// connection releases it and is returned.
HRESULT CreateStateProvider(IPanefeedProvider** out);

// Adds "st" with a sign-on ticket for the service; false when there is none.
bool AppendServiceTicket(std::u16string& url, const WCHAR* service);
// Opens the address in the user's browser with a sign-on ticket for the
// service added as "st"; without a ticket the plain address is opened.
// False when no browser took it.
bool OpenUrlWithTicket(const WCHAR* url, const WCHAR* service);

#pragma GCC visibility pop
