// Message queues and windows without drawing: each thread has a queue (made
// when it first calls a message function), windows are records of a class,
// a title and the thread that owns them, found by class name and title.
// Windows and thread ids are those of this process.
#pragma once

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD tickCount);
using HHOOK = struct VxHookTag*;
using HOOKPROC = LRESULT (*)(INT code, WPARAM wParam, LPARAM lParam);
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM context);

struct POINT {
    LONG x;
    LONG y;
};

// A rectangle in screen or window coordinates.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    INT cbClsExtra;
    INT cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HANDLE hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HANDLE hIconSm;
};

struct CREATESTRUCTW {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HANDLE hMenu;
    HWND hwndParent;
    INT cy;
    INT cx;
    INT y;
    INT x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
// Sent to the owner of a menu item it measures and draws itself.
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_MEASUREITEM = 0x002C;
// wParam of WM_SIZE.
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;

inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_ALERTABLE = 0x0002;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Hooks: only the computer-based-training hook of one thread, told of a
// window about to be destroyed (wParam: the window).
inline constexpr INT WH_CBT = 5;
inline constexpr INT HCBT_DESTROYWND = 4;

// The parent of a message-only window; such windows are not found by FindWindowW.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(intptr_t(-3));

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
VX_PLATFORM_API BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
VX_PLATFORM_API BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
VX_PLATFORM_API void PostQuitMessage(INT exitCode);
// On the window's own thread the procedure runs at once; from another thread
// the message waits in the owner's queue until the owner looks at its queue,
// while the sender handles messages sent to itself.
VX_PLATFORM_API LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
VX_PLATFORM_API LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                            UINT flags, UINT timeoutMs, DWORD_PTR* result);

VX_PLATFORM_API BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax,
                                  UINT removeMessage);
// 0 for WM_QUIT, -1 for a window filter that names no window of this thread.
VX_PLATFORM_API BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
// Timers of the calling thread's windows (or of the thread, window null: the
// id is then chosen here). WM_TIMER comes when the queue is read after the
// due time, after every other message; its lParam is the procedure, which
// DispatchMessageW calls instead of the window's. Setting a timer again
// restarts it. Intervals are held between 10 ms and 0x7FFFFFFF ms.
VX_PLATFORM_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
VX_PLATFORM_API BOOL KillTimer(HWND window, UINT_PTR id);
VX_PLATFORM_API BOOL TranslateMessage(const MSG* msg);
VX_PLATFORM_API LRESULT DispatchMessageW(const MSG* msg);

// Waits for the handles (at most 63) or for input of the wake mask in the
// thread's queue: WAIT_OBJECT_0 + count then. Without MWMO_INPUTAVAILABLE only
// input that arrived since the thread last looked at its queue counts.
// MWMO_WAITALL is not supported (ERROR_NOT_SUPPORTED).
VX_PLATFORM_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                DWORD milliseconds, DWORD wakeMask);
VX_PLATFORM_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                                  DWORD milliseconds, DWORD wakeMask, DWORD flags);

VX_PLATFORM_API ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
VX_PLATFORM_API BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
VX_PLATFORM_API HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName,
                                     DWORD style, INT x, INT y, INT width, INT height, HWND parent,
                                     HANDLE menu, HINSTANCE instance, void* param);
VX_PLATFORM_API BOOL DestroyWindow(HWND window);
VX_PLATFORM_API LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The first top-level window (not message-only) of the class and title; a null
// argument matches any. Both compare without regard to case.
VX_PLATFORM_API HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
VX_PLATFORM_API BOOL IsWindow(HWND window);
// Calls callback for each top-level window of the process (message-only ones
// left out) until it answers FALSE; the windows are taken before the first call.
VX_PLATFORM_API BOOL EnumWindows(WNDENUMPROC callback, LPARAM context);
inline constexpr INT SW_HIDE = 0;
inline constexpr INT SW_SHOWNORMAL = 1;
inline constexpr INT SW_SHOW = 5;
inline constexpr INT SW_MINIMIZE = 6;
inline constexpr INT SW_RESTORE = 9;
inline constexpr INT SW_FORCEMINIMIZE = 11;

// Visibility is a record of the window: ShowWindow sends it WM_SHOWWINDOW
// (wParam: shown) when it changes, and answers whether it was visible. So is
// being minimised: SW_MINIMIZE and SW_FORCEMINIMIZE show the window
// minimised, SW_RESTORE and SW_SHOWNORMAL bring it back, SW_SHOW and SW_HIDE
// leave it as it is; a change sends WM_SIZE (SIZE_MINIMIZED or SIZE_RESTORED)
// after WM_SHOWWINDOW.
VX_PLATFORM_API BOOL ShowWindow(HWND window, INT command);
VX_PLATFORM_API BOOL IsWindowVisible(HWND window);
VX_PLATFORM_API BOOL IsIconic(HWND window);
// The foreground window is a record of this process.
VX_PLATFORM_API BOOL SetForegroundWindow(HWND window);
VX_PLATFORM_API HWND GetForegroundWindow();
// The desktop: the parent of top-level windows; no window of this registry.
VX_PLATFORM_API HWND GetDesktopWindow();
// A WH_CBT hook of the thread threadId (the thread's own id or 0 for the
// caller's): its procedure runs on that thread, with HCBT_DESTROYWND before a
// window of the thread gets WM_DESTROY. Other kinds: ERROR_INVALID_HOOK_FILTER;
// a thread of another or no queue: ERROR_INVALID_PARAMETER.
VX_PLATFORM_API HHOOK SetWindowsHookExW(INT kind, HOOKPROC proc, HINSTANCE module, DWORD threadId);
VX_PLATFORM_API BOOL UnhookWindowsHookEx(HHOOK hook);
VX_PLATFORM_API LRESULT CallNextHookEx(HHOOK hook, INT code, WPARAM wParam, LPARAM lParam);
// Every window here takes UTF-16 messages.
VX_PLATFORM_API BOOL IsWindowUnicode(HWND window);
VX_PLATFORM_API DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);
// The message number of a name, the same for every caller of the process
// (names compare without regard to case), from 0xC000 up; 0 for an empty name.
VX_PLATFORM_API UINT RegisterWindowMessageW(LPCWSTR name);
}  // extern "C"
