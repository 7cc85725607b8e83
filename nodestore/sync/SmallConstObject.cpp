/*
 * Keeps the current request's caller in a thread-local, switches the thread's file-system ids to
 * that caller and back, and hands error events to an installed sink. SetRpcCaller has to run on
 * the same thread before Impersonate; ClearRpcCaller forgets the caller but does not undo a
 * switch, which is Revert's job.
 */
#include "nodestore/sync/SmallConstObject.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("SyncServices");
    return source;
}

struct Caller {
    uid_t uid;
    gid_t gid;
};
thread_local std::optional<Caller> t_caller;

std::mutex g_sinkLock;
ErrorEventSink g_sink;

}  // namespace

void SetRpcCaller(uid_t uid, gid_t gid) {
    t_caller = Caller{uid, gid};
}

void ClearRpcCaller() {
    t_caller.reset();
}

// True does not prove a switch: with no caller, or one matching the effective ids, IsImpersonating
// stays false.
bool CRpcImpersonation::Impersonate() {
    if (!t_caller) {
        TraceVerbose(Source(), "no caller to act for");
        return true;
    }
    if (t_caller->uid == ::geteuid() && t_caller->gid == ::getegid()) {
        return true;  // the caller is this process's own user
    }
    // The file-system identity is per thread: other threads of the service
    // keep theirs.
    m_savedGid = gid_t(::setfsgid(t_caller->gid));
    m_savedUid = uid_t(::setfsuid(t_caller->uid));
    // setfsuid reports no error, only the id in force before the call, so this second call reads
    // back whether the first one took effect.
    if (uid_t(::setfsuid(t_caller->uid)) != t_caller->uid) {
        ::setfsgid(m_savedGid);
        TraceError(Source(), "cannot act for user %u", uint32_t(t_caller->uid));
        return false;
    }
    m_impersonating = true;
    return true;
}

void CRpcImpersonation::Revert() {
    if (!m_impersonating) {
        return;
    }
    ::setfsuid(m_savedUid);
    ::setfsgid(m_savedGid);
    m_impersonating = false;
}

void SetErrorEventSink(ErrorEventSink sink) {
    std::lock_guard guard(g_sinkLock);
    g_sink = std::move(sink);
}

HRESULT ReportErrorEvent(uint32_t eventId, uint32_t context, uint32_t count,
                         const char16_t* const* names, const char16_t* const* values) {
    TraceInfo(Source(), "error event %u (context %u, %u values)", eventId, context, count);
    ErrorEventSink sink;
    {
        std::lock_guard guard(g_sinkLock);
        // Copied so that the sink runs without the lock and may itself call SetErrorEventSink.
        sink = g_sink;
    }
    if (!sink) {
        return S_OK;
    }
    std::vector<std::u16string> nameList;
    std::vector<std::u16string> valueList;
    for (uint32_t i = 0; i < count; ++i) {
        // A null array or element becomes an empty string, so both lists hold exactly count
        // entries.
        nameList.emplace_back(names && names[i] ? names[i] : u"");
        valueList.emplace_back(values && values[i] ? values[i] : u"");
    }
    const HRESULT hr = sink(eventId, context, nameList, valueList);
    if (FAILED(hr)) {
        TraceWarning(Source(), "error event %u not reported: 0x%08X", eventId, uint32_t(hr));
    }
    return hr;
}

}  // namespace Nimbol
