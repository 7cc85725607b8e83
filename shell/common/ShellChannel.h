// The channel object the extensions send through: vxIPC.dll's IPC object
// from the runtime folder, with every connect and call bounded, since the
// calls run on a file manager's threads.
#pragma once

#include "vxlib/Include/VorIpc.h"

#pragma GCC visibility push(hidden)

inline constexpr DWORD kShellConnectTimeoutMs = 2000;
inline constexpr DWORD kShellCallTimeoutMs = 5000;

// A new IPC object with the bounds set; the module stays loaded for the
// process's life.
HRESULT CreateBoundedIpc(IVorIpc** out);

#pragma GCC visibility pop
