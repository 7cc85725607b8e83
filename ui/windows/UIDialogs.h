// The system's modal boxes that the windows ask the user with. This system
// draws no modal boxes of its own yet: a handler answers them (the session's
// display, or a test), and without one every question is answered with the
// choice that changes nothing (Cancel or No), traced.
#pragma once

#include <string>

#include "platform/messages/Messages.h"

#pragma GCC visibility push(hidden)

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

using UIMessageBoxHandler = int (*)(void* context, HWND owner, const std::u16string& text,
                                    const std::u16string& caption, UINT type);
// Null removes the handler.
void SetUIMessageBoxHandler(UIMessageBoxHandler handler, void* context);
bool HasUIMessageBoxHandler();
int UIMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type);

#pragma GCC visibility pop
