// Change notices to the file manager: the service tells it that an item changed
// (a folder's customisation, for one) so that it reads the item again. No file
// manager listens to a system service on this host, so a notice goes to the
// sink installed in this process, if any, and is dropped otherwise; tests and
// an in-process listener install one.
#pragma once

#include <functional>
#include <string>

#include "platform/types/Export.h"
#include "platform/types/WinTypes.h"

// Event: the item's attributes or contents changed.
inline constexpr LONG SHCNE_UPDATEITEM = 0x00002000;
// The items are wide-string paths.
inline constexpr UINT SHCNF_PATHW = 0x0005;
inline constexpr UINT SHCNF_TYPE = 0x00FF;
// Deliver before returning; with FLUSHNOWAIT, without waiting for the listener.
inline constexpr UINT SHCNF_FLUSH = 0x1000;
inline constexpr UINT SHCNF_FLUSHNOWAIT = 0x3000;

extern "C" {
// item1 and item2 are read as null-terminated UTF-16 paths when the type in
// flags is SHCNF_PATHW, and not read otherwise (no other item form has a
// host meaning). The sink runs on the calling thread before this returns.
VX_PLATFORM_API void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);
}

struct ShellChangeNotice {
    LONG eventId = 0;
    UINT flags = 0;
    // Empty when absent or not a path.
    std::u16string item1;
    std::u16string item2;
};
using ShellChangeSink = std::function<void(const ShellChangeNotice&)>;

// Installs the process's sink (an empty function removes it) and returns the
// one it replaces.
VX_PLATFORM_API ShellChangeSink SetShellChangeSink(ShellChangeSink sink);
