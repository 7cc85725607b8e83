// Window message values, show commands and style bits that the windows of
// the plug-in use beyond what the message layer itself needs.
#pragma once

#include "platform/messages/Messages.h"

#pragma GCC visibility push(hidden)

inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_KEYMENU = 0xF100;
inline constexpr INT SW_SHOWNOACTIVATE = 4;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr DWORD WS_EX_LAYERED = 0x00080000;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(intptr_t(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(intptr_t(-2));
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(intptr_t(1));
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

#pragma GCC visibility pop
