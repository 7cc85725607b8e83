// What the command thread's source units share among themselves.
#pragma once

#include "include/CatchConvention.h"
#include "platform/trace/Trace.h"

#pragma GCC visibility push(hidden)

namespace commandthread {

inline const TraceSource kTrace = RegisterTraceSource("CommandThread");
inline constexpr const WCHAR* kSource = u"CommandThread";
inline constexpr const WCHAR* kUrlsKey = u"WMB\\kx\\Urls";

// The handler's body, or failure when it throws (recorded with its line).
template <class R, class F>
R Guarded(LONG line, R failure, F&& body) {
    return CallRecordingFailures(kTrace, kSource, line, failure, std::forward<F>(body));
}

}  // namespace commandthread

#pragma GCC visibility pop
