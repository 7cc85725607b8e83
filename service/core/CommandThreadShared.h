// What the command thread's source units share among themselves.
#pragma once

#include <string>

#include "include/CatchConvention.h"
#include "platform/trace/Trace.h"
#include "service/fileops/FileFolderOperation.h"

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

// The folder part of a path ("" for a bare name).
inline std::u16string ParentOf(const std::u16string& path) {
    const size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Pins the record's path while a command writes its rows under it: a move
// reported meanwhile is not taken by the record and goes up after the command.
class PathPin {
public:
    explicit PathPin(CFileFolderOperation* operation)
        : m_operation(operation), m_path(operation->PinPath()) {}
    ~PathPin() { m_operation->UnpinPath(); }
    PathPin(const PathPin&) = delete;
    PathPin& operator=(const PathPin&) = delete;

    // The path as it stood when pinned.
    const std::u16string& Path() const { return m_path; }

private:
    CFileFolderOperation* m_operation;
    std::u16string m_path;
};

}  // namespace commandthread

#pragma GCC visibility pop
