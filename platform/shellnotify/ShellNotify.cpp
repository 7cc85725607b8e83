/*
 * Hands shell change notices to one process-wide callback. SHChangeNotify copies the shared sink
 * pointer under g_sinkLock and calls the sink after releasing it; SetShellChangeSink swaps the
 * pointer under the same lock.
 */
#include "platform/shellnotify/ShellNotify.h"

#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex g_sinkLock;
// Shared so that a notice being delivered keeps its sink alive while another
// thread replaces it.
std::shared_ptr<ShellChangeSink> g_sink;

std::u16string PathItem(UINT flags, LPCVOID item) {
    if ((flags & SHCNF_TYPE) != SHCNF_PATHW || item == nullptr) {
        return {};
    }
    return std::u16string(static_cast<const char16_t*>(item));
}

}  // namespace

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2) {
    std::shared_ptr<ShellChangeSink> sink;
    {
        // Held only for the copy, so a sink may itself call SetShellChangeSink or SHChangeNotify
        // without deadlocking on this lock.
        std::lock_guard guard(g_sinkLock);
        sink = g_sink;
    }
    if (!sink) {
        return;
    }
    (*sink)(ShellChangeNotice{eventId, flags, PathItem(flags, item1), PathItem(flags, item2)});
}

ShellChangeSink SetShellChangeSink(ShellChangeSink sink) {
    auto next = sink ? std::make_shared<ShellChangeSink>(std::move(sink)) : nullptr;
    std::lock_guard guard(g_sinkLock);
    std::shared_ptr<ShellChangeSink> previous = std::exchange(g_sink, std::move(next));
    return previous ? *previous : ShellChangeSink();
}
