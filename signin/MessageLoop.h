// The message loop of the launcher's window thread and the module's window
// support: the thread that loaded the module, and a table of the threads that
// run a loop, so that other code of a thread can reach the loop it runs in
// (to add a pre-translate filter or an idle handler).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/messages/Messages.h"

#pragma GCC visibility push(hidden)

class CMessageLoop {
public:
    // True consumes the message: it is neither translated nor dispatched.
    using Filter = std::function<bool(MSG&)>;
    using IdleHandler = std::function<void()>;

    // On the loop's thread. Filters are offered a message from the last added
    // to the first; idle handlers run in the order they were added.
    void AddFilter(Filter filter) { m_filters.push_back(std::move(filter)); }
    void AddIdleHandler(IdleHandler handler) { m_idleHandlers.push_back(std::move(handler)); }

    // Runs this thread's messages until WM_QUIT, whose code it returns. When
    // stop is signalled first, onStop runs, what it left in the queue is
    // dispatched (WM_QUIT still ends the loop with its code) and the result
    // is 0: a window thread being stopped does not wait for its windows.
    int Run(HANDLE stop, const std::function<void()>& onStop);

    // Messages after which the idle handlers do not run again: moves of the
    // mouse, paints and the caret's blink.
    static bool ArmsIdle(UINT message);

private:
    bool Dispatch(MSG& msg);

    std::vector<Filter> m_filters;
    std::vector<IdleHandler> m_idleHandlers;
};

// The module-wide window support.
class CWindowSupport {
public:
    static CWindowSupport& Get();

    DWORD MainThreadId() const { return m_mainThreadId; }
    // Registers the loop for the calling thread; false when the thread has
    // one already.
    bool AddLoop(CMessageLoop* loop);
    void RemoveLoop();
    // The loop a thread runs; null for a thread without one.
    CMessageLoop* GetLoop(DWORD threadId);

private:
    CWindowSupport();

    const DWORD m_mainThreadId;
    std::mutex m_lock;
    std::map<DWORD, CMessageLoop*> m_loops;
};

#pragma GCC visibility pop
