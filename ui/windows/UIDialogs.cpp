/*
 * Keeps one process-wide message box handler with its context and passes each question to it, or
 * answers with the refusing choice when none is set.
 */
#include "ui/windows/UIDialogs.h"

#include <mutex>

#include "platform/trace/Trace.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("UIDialogs");

std::mutex g_lock;
UIMessageBoxHandler g_handler = nullptr;
void* g_context = nullptr;
}  // namespace

void SetUIMessageBoxHandler(UIMessageBoxHandler handler, void* context) {
    std::lock_guard guard(g_lock);
    g_handler = handler;
    g_context = context;
}

bool HasUIMessageBoxHandler() {
    std::lock_guard guard(g_lock);
    return g_handler != nullptr;
}

int UIMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) {
    UIMessageBoxHandler handler = nullptr;
    void* context = nullptr;
    {
        // Handler and context are copied as a pair, and the lock is dropped before the call: a box
        // may stay open for long, and a handler that sets another handler would otherwise
        // deadlock.
        std::lock_guard guard(g_lock);
        handler = g_handler;
        context = g_context;
    }
    if (handler) {
        return handler(context, owner, text, caption, type);
    }
    TraceWarning(kTrace, u"no one to ask \"%s\": answered with no change", caption);
    return (type & 0xF) == MB_YESNO ? IDNO : IDCANCEL;
}
