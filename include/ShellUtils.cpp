/*
 * Looks for the desktop shell's window and process as the groundwork of a shell restart, but ends
 * and starts nothing. RestartExplorer runs the two halves in order, and starts the shell only
 * after the first half has handed over a token. As TakeShellTokenAndEndShell answers false on each
 * path, the restart stops there.
 */
#include "include/ShellUtils.h"

#include "platform/handles/Handles.h"
#include "platform/messages/Messages.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxFile.h"

namespace {

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("ShellUtils");
    return source;
}

}  // namespace

bool TakeShellTokenAndEndShell(HANDLE& token) {
    const HWND shell = FindWindowW(kShellWindowClass, nullptr);
    if (shell == nullptr) {
        TraceInfo(Source(), "TakeShellTokenAndEndShell: no shell window");
        return false;
    }
    // Starts at 0 so that a lookup that writes nothing is caught by the test below.
    DWORD processId = 0;
    GetWindowThreadProcessId(shell, &processId);
    if (processId == 0) {
        TraceInfo(Source(), "TakeShellTokenAndEndShell: the shell window names no process");
        return false;
    }
    // No token of the shell's user can be taken to start it again, so the
    // shell is left running.
    (void)token;
    TraceInfo(Source(), "TakeShellTokenAndEndShell: the shell (process %u) is not ended here",
              processId);
    return false;
}

bool StartShellAsUser(HANDLE token) {
    (void)token;
    if (FindWindowW(kShellWindowClass, nullptr) != nullptr) {
        return true;
    }
    TraceInfo(Source(), "StartShellAsUser: the shell cannot be started here");
    return false;
}

void RestartExplorer() {
    HANDLE token = nullptr;
    if (TakeShellTokenAndEndShell(token)) {
        StartShellAsUser(token);
    }
    // Tested apart from the result above, so a token that was set is closed either way.
    if (token != nullptr) {
        CloseHandle(token);
    }
}

HRESULT GetLinksShortcutPath(std::u16string& out, const WCHAR* name) {
    (void)out;
    if (!vxLib::IsWindowsAtLeast(1)) {
        return S_OK;
    }
    TraceInfo(Source(), u"GetLinksShortcutPath(%s): there is no Links folder here", name);
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}
