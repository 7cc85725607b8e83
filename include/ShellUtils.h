// Shell utilities: the restart of the desktop shell under the same user, and
// the path of a shortcut in the user's Links folder.
//
// Here the desktop shell cannot be ended and started again with its user's
// token, and the shell-folder map has no Links folder: the restart answers
// false (it ends nothing), and the shortcut path is not supported.
#pragma once

#include <string>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

// The shell's class name, found among the top-level windows.
inline constexpr const WCHAR* kShellWindowClass = u"Progman";

// Ends the shell and hands its user's token to the caller: false when there is
// no shell window or it names no process, and false where the shell cannot be
// ended. token is set only when one was made.
bool TakeShellTokenAndEndShell(HANDLE& token);
// True when the shell window exists again (the shell restarted by itself);
// otherwise false: the shell cannot be started under a token here.
bool StartShellAsUser(HANDLE token);
void RestartExplorer();

// out = <Links folder>\<name>.lnk. 0 with out untouched on systems before
// level 1; otherwise HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), out untouched.
HRESULT GetLinksShortcutPath(std::u16string& out, const WCHAR* name);

#pragma GCC visibility pop
