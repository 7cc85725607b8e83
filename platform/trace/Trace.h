// The trace facade of every module: levels, a source name per module, one
// line per call with time, pid, tid, source, level and text. Lines go to
// stderr, or to the file named by VX_TRACE_FILE; VX_TRACE_LEVEL sets the
// threshold ("error", "warning", "info", "verbose", "off" or 0-4; warning
// when unset). Thread-safe; formatting happens only for lines that pass the
// threshold.
//
// String arguments follow the system's trace convention: a null wide string
// is written as "NULL" and an empty one as "<NULL>"; a null narrow string as
// "NULL" while an empty narrow string stays empty. Trace() applies it to
// every argument; TraceArg gives it to code that composes its own text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/text/Format.h"
#include "platform/types/Export.h"

enum class TraceLevel : uint8_t { Error = 1, Warning = 2, Info = 3, Verbose = 4 };

struct TraceSourceEntry;
// A module's source: registered once and kept in a static of the module,
//   static const TraceSource kTrace = RegisterTraceSource("KXSvc");
// then passed to each call: TraceError(kTrace, u"open failed: %lu", error).
using TraceSource = const TraceSourceEntry*;

// The same name gives the same source.
VX_PLATFORM_API TraceSource RegisterTraceSource(std::string_view name);
VX_PLATFORM_API std::string_view TraceSourceName(TraceSource source);

VX_PLATFORM_API bool TraceEnabled(TraceLevel level);
// Writes one line; line breaks and other control characters in text are
// escaped so that a call never makes more than one line.
VX_PLATFORM_API void TraceWrite(TraceSource source, TraceLevel level, std::string_view text);
VX_PLATFORM_API void TraceWrite(TraceSource source, TraceLevel level, std::u16string_view text);

VX_PLATFORM_API const char16_t* TraceArg(const char16_t* text);
VX_PLATFORM_API const char* TraceArg(const char* text);

// Test hooks: capture every written line (without its line feed) instead of
// the sink; an empty function restores the sink. Re-read VX_TRACE_FILE and
// VX_TRACE_LEVEL.
VX_PLATFORM_API void SetTraceCapture(std::function<void(std::string_view line)> capture);
VX_PLATFORM_API void ReloadTraceConfig();

namespace vxtrace {

template <class T>
decltype(auto) Arg(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*> ||
                  std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        return TraceArg(static_cast<std::add_const_t<std::remove_pointer_t<D>>*>(value));
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        return u"NULL";
    } else if constexpr (std::is_same_v<D, std::u16string> ||
                         std::is_same_v<D, std::u16string_view>) {
        return value.empty() ? std::u16string_view(u"<NULL>") : std::u16string_view(value);
    } else if constexpr (vxformat::StringObject<D>) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*value.GetString())>, char16_t>) {
            return value.GetLength() == 0
                       ? std::u16string_view(u"<NULL>")
                       : std::u16string_view(value.GetString(), size_t(value.GetLength()));
        } else {
            return std::string_view(value.GetString(), size_t(value.GetLength()));
        }
    } else {
        return (value);
    }
}

}  // namespace vxtrace

template <class... A>
void Trace(TraceSource source, TraceLevel level, std::u16string_view format, const A&... args) {
    if (TraceEnabled(level)) {
        TraceWrite(source, level, FormatW(format, vxtrace::Arg(args)...));
    }
}

template <class... A>
void Trace(TraceSource source, TraceLevel level, std::string_view format, const A&... args) {
    if (TraceEnabled(level)) {
        TraceWrite(source, level, FormatA(format, vxtrace::Arg(args)...));
    }
}

template <class F, class... A>
void TraceError(TraceSource source, const F& format, const A&... args) {
    Trace(source, TraceLevel::Error, format, args...);
}
template <class F, class... A>
void TraceWarning(TraceSource source, const F& format, const A&... args) {
    Trace(source, TraceLevel::Warning, format, args...);
}
template <class F, class... A>
void TraceInfo(TraceSource source, const F& format, const A&... args) {
    Trace(source, TraceLevel::Info, format, args...);
}
template <class F, class... A>
void TraceVerbose(TraceSource source, const F& format, const A&... args) {
    Trace(source, TraceLevel::Verbose, format, args...);
}
