// The record of an operation that completes later: its event is set when the
// operation is done.
#pragma once

#include "platform/types/WinTypes.h"

struct OVERLAPPED {
    ULONG_PTR Internal = 0;
    ULONG_PTR InternalHigh = 0;
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    HANDLE hEvent = nullptr;
};
