/*
 * Waits for handles, either directly through the Win32 wait functions or, when pumping is on,
 * while dispatching the thread's messages. The pumping wait loops: it waits for a handle or for
 * input, dispatches what is queued, polls the handles after each message and measures the time
 * left from one start tick. Results keep the form of Win32 wait codes.
 */
#include <new>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/messages/Messages.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxSynchronize.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxMessageLock";

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxMessageLock");
    return source;
}

}  // namespace

DWORD CMessageWait::Wait(HANDLE handle, DWORD timeoutMs) {
    if (m_pump) {
        return PumpingWait(1, &handle, FALSE, timeoutMs, FALSE);
    }
    return WaitForSingleObject(handle, timeoutMs);
}

DWORD CMessageWait::WaitOne(HANDLE handle, DWORD timeoutMs, BOOL alertable) {
    if (m_pump) {
        return PumpingWait(1, &handle, FALSE, timeoutMs, alertable);
    }
    // WaitForSingleObject has no alertable form, so a single handle goes through the multiple
    // wait, which gives the same code for index 0.
    if (alertable) {
        return WaitForMultipleObjectsEx(1, &handle, FALSE, timeoutMs, TRUE);
    }
    return WaitForSingleObject(handle, timeoutMs);
}

DWORD CMessageWait::WaitMultiple(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                 BOOL alertable) {
    if (m_pump) {
        return PumpingWait(count, handles, waitAll, timeoutMs, alertable);
    }
    return WaitForMultipleObjectsEx(count, handles, waitAll, timeoutMs, alertable);
}

// Every handle is waited for singly, so that messages keep flowing between
// the handles of a wait for all.
DWORD CMessageWait::PumpingWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                BOOL alertable) {
    CErrorInfo info;
    try {
        const DWORD start = GetTickCount();
        // A copy, because a wait for all strikes off handles as they are signalled and the
        // caller's array must stay as it is.
        std::vector<HANDLE> pending(handles, handles + count);
        for (;;) {
            DWORD remaining = 0;
            if (!GetRemainingTimeout(start, GetTickCount(), timeoutMs, remaining)) {
                return WAIT_TIMEOUT;
            }
            const DWORD waiting = DWORD(pending.size());
            DWORD result = MsgWaitForMultipleObjectsEx(waiting, pending.data(), remaining,
                                                       QS_ALLINPUT, alertable ? MWMO_ALERTABLE : 0);
            if (result == WAIT_TIMEOUT || result == WAIT_IO_COMPLETION) {
                return result;
            }
            if (result == WAIT_FAILED) {
                TraceError(Source(), "MsgWaitForMultipleObjectsEx failed (error %u)",
                           GetLastError());
                return result;
            }
            // The index after the last handle stands for input: with two handles pending, 0 and 1
            // are the handles and 2 means messages.
            if (result == WAIT_OBJECT_0 + waiting) {
                bool pumped = false;
                MSG msg{};
                // The first peek leaves the message in the queue, so that a WM_QUIT that ends the
                // wait is still there for the outer message loop. Without m_stopOnQuit it is
                // removed and dispatched like any other message.
                while (result == WAIT_OBJECT_0 + waiting &&
                       PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
                    if (msg.message == WM_QUIT && m_stopOnQuit) {
                        TraceInfo(Source(), "the wait ends at WM_QUIT, which stays queued");
                        return result;
                    }
                    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                        break;
                    }
                    pumped = true;
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                    // Polling with a zero timeout after each message lets a signalled handle, or
                    // the end of the timeout, stop the pumping even when the queue never runs
                    // empty.
                    const DWORD polled =
                        WaitForMultipleObjectsEx(waiting, pending.data(), FALSE, 0, FALSE);
                    if (IsWaitSuccess(polled)) {
                        result = polled;
                    } else if (!GetRemainingTimeout(start, GetTickCount(), timeoutMs, remaining)) {
                        return WAIT_TIMEOUT;
                    }
                }
                if (!pumped) {
                    TraceInfo(Source(), "input was signalled, but no message was found");
                }
                if (result == WAIT_OBJECT_0 + waiting) {
                    continue;
                }
            }
            if (!IsWaitSuccess(result)) {
                TraceError(Source(), "the wait gave 0x%X", result);
                return result;
            }
            // Nothing has been erased in a wait for any, so the index still matches the caller's
            // array.
            if (!waitAll) {
                return result;
            }
            // If the second of three handles is signalled, index 1 is erased and the first and
            // third stay pending. The result finally returned refers to the shortened list, not to
            // the caller's array.
            pending.erase(pending.begin() + WaitResultToIndex(result));
            if (pending.empty()) {
                return result;
            }
        }
    }
    VX_CATCH_INTO(info, kSource)
    TraceError(Source(), u"the pumping wait: %s %s", info.GetTypeName(), info.GetDescription());
    // The same value as WAIT_FAILED, so callers see an exception as a failed wait.
    return 0xFFFFFFFFu;
}

}  // namespace vxLib
