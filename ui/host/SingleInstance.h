// The runtime's named single-instance object for the session's plug-ins: a
// name claimed by one object of the session at a time, across processes (a
// lock on a file named after the name and the session, in the temporary
// folder), given up when the object goes.
#pragma once

#include <string>

#include "platform/types/WinTypes.h"

#pragma GCC visibility push(hidden)

class CSingleInstance {
public:
    CSingleInstance() = default;
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;
    // False when another object of the session holds the name.
    bool Claim(const WCHAR* name, DWORD sessionId);
    bool IsClaimed() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

#pragma GCC visibility pop
