// Trace points of the library. Messages go to stderr when VX_TRACE is set in
// the environment (1 errors, 2 also verbose); otherwise they cost one test.
#pragma once

namespace vxLib {

enum class TraceLevel { Error = 1, Verbose = 2 };

bool TraceEnabled(TraceLevel level);
void TraceWrite(TraceLevel level, const char* unit, int line, const char* text);

}  // namespace vxLib

#define VX_TRACE_ERROR(unit, text)                                                 \
    do {                                                                           \
        if (::vxLib::TraceEnabled(::vxLib::TraceLevel::Error))                     \
            ::vxLib::TraceWrite(::vxLib::TraceLevel::Error, unit, __LINE__, text); \
    } while (0)

#define VX_TRACE_VERBOSE(unit, text)                                                 \
    do {                                                                             \
        if (::vxLib::TraceEnabled(::vxLib::TraceLevel::Verbose))                     \
            ::vxLib::TraceWrite(::vxLib::TraceLevel::Verbose, unit, __LINE__, text); \
    } while (0)
