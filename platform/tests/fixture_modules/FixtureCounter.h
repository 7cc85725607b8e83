// A counter of the kind that code compiled into every module keeps (the
// live-object count). As an inline variable it is one symbol of vague
// linkage: exported and interposed, every module in the process would share
// one copy; the module build keeps it each module's own.
#pragma once

#include "platform/types/WinTypes.h"

inline LONG g_fixtureCounter = 0;
