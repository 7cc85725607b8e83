/*
 * Pumps a thread's messages through filters and dispatch, runs idle handlers once the queue
 * drains, then sleeps until input or the stop handle wakes it. WM_QUIT ends the loop both in
 * normal pumping and in the final drain after a stop. A mutex-guarded table maps thread ids to
 * loops, each registered and removed by its own thread.
 */
#include "signin/MessageLoop.h"

#include "platform/handles/Handles.h"

namespace {

constexpr UINT kMsgPaint = 0x000F;
constexpr UINT kMsgNonClientMouseMove = 0x00A0;
constexpr UINT kMsgCaretBlink = 0x0118;
constexpr UINT kMsgMouseMove = 0x0200;

// The window support exists from the module's load on, made by the thread
// that loads it.
const CWindowSupport& g_loadedBy = CWindowSupport::Get();

}  // namespace

bool CMessageLoop::ArmsIdle(UINT message) {
    return message != kMsgMouseMove && message != kMsgNonClientMouseMove && message != kMsgPaint &&
           message != kMsgCaretBlink;
}

bool CMessageLoop::Dispatch(MSG& msg) {
    if (msg.message == WM_QUIT) {
        return false;
    }
    bool consumed = false;
    // A filter must not add filters while it runs: growing the vector would invalidate these
    // iterators.
    for (auto filter = m_filters.rbegin(); filter != m_filters.rend() && !consumed; ++filter) {
        consumed = (*filter)(msg);
    }
    if (!consumed) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

int CMessageLoop::Run(HANDLE stop, const std::function<void()>& onStop) {
    bool idle = true;
    for (;;) {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!Dispatch(msg)) {
                return int(msg.wParam);
            }
            // Once armed, idle stays armed: a mouse move following a key press does not cancel the
            // pending idle pass.
            idle = idle || ArmsIdle(msg.message);
            continue;
        }
        // Nothing waits: the idle handlers run once, and may queue more.
        if (idle) {
            for (const IdleHandler& handler : m_idleHandlers) {
                handler();
            }
            idle = false;
            continue;
        }
        // Only after the queue was found empty, so that the wait is for new
        // messages.
        const DWORD count = stop ? 1 : 0;
        // With a stop handle, its signal gives WAIT_OBJECT_0 and input gives WAIT_OBJECT_0 + 1.
        // Without one, input itself gives WAIT_OBJECT_0, so the count test keeps it from passing
        // as a stop.
        if (MsgWaitForMultipleObjects(count, &stop, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0 ||
            !count) {
            continue;
        }
        if (onStop) {
            onStop();
        }
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!Dispatch(msg)) {
                return int(msg.wParam);
            }
        }
        return 0;
    }
}

CWindowSupport& CWindowSupport::Get() {
    static CWindowSupport support;
    return support;
}

CWindowSupport::CWindowSupport() : m_mainThreadId(GetCurrentThreadId()) {}

bool CWindowSupport::AddLoop(CMessageLoop* loop) {
    std::lock_guard guard(m_lock);
    // An existing entry is kept, so a caller that got false must not call RemoveLoop, which would
    // erase the earlier loop.
    return loop && m_loops.emplace(GetCurrentThreadId(), loop).second;
}

void CWindowSupport::RemoveLoop() {
    std::lock_guard guard(m_lock);
    m_loops.erase(GetCurrentThreadId());
}

CMessageLoop* CWindowSupport::GetLoop(DWORD threadId) {
    std::lock_guard guard(m_lock);
    const auto found = m_loops.find(threadId);
    return found == m_loops.end() ? nullptr : found->second;
}
