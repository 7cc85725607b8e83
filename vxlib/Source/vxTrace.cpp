/*
 * Formats trace messages for stderr; TraceWrite tests no level itself, so callers ask TraceEnabled
 * first.
 */
#include "vxlib/Source/vxTrace.h"

#include <cstdio>
#include <cstdlib>

namespace vxLib {

namespace {
int ConfiguredLevel() {
    // Read once, at the first test: later changes to VX_TRACE do nothing, and non-numeric text
    // gives 0.
    static const int level = [] {
        const char* value = std::getenv("VX_TRACE");
        return value ? std::atoi(value) : 0;
    }();
    return level;
}
}  // namespace

bool TraceEnabled(TraceLevel level) {
    return ConfiguredLevel() >= int(level);
}

void TraceWrite(TraceLevel level, const char* unit, int line, const char* text) {
    std::fprintf(stderr, "%s %s(%d): %s\n", level == TraceLevel::Error ? "error" : "verbose", unit,
                 line, text);
}

}  // namespace vxLib
