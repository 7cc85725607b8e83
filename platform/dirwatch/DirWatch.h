// Folder change notification over inotify, for the directory change monitor:
// one descriptor, one watch per folder (inotify is not recursive), events read
// without blocking, and a wait that an event handle or the process clock ends.
// Names cross into the system's Windows form here: a host name that has none
// (it holds "\" or ":", or bytes that are not UTF-8) is reported as skipped,
// never altered.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "platform/types/Export.h"
#include "platform/types/HResult.h"

// The Windows names of the change records and filters that a folder change
// monitor speaks in.
inline constexpr DWORD FILE_ACTION_ADDED = 1;
inline constexpr DWORD FILE_ACTION_REMOVED = 2;
inline constexpr DWORD FILE_ACTION_MODIFIED = 3;
inline constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;
inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x01;
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x02;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
inline constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x40;

namespace vxplat {

// One inotify record. name is empty for events on the watched folder itself.
struct DirWatchEvent {
    int32_t wd = -1;
    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::string name;
};

class VX_PLATFORM_API CDirWatch {
public:
    CDirWatch() = default;
    ~CDirWatch();
    CDirWatch(const CDirWatch&) = delete;
    CDirWatch& operator=(const CDirWatch&) = delete;

    // ERROR_SUCCESS, or the Win32 error of inotify_init1.
    DWORD Open();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // A watch on a host folder (symbolic links are not followed): its
    // descriptor, or -1 with the Win32 error in error. The kernel's refusal
    // for lack of watches (ENOSPC: the user's limit is reached) is
    // ERROR_NO_SYSTEM_RESOURCES.
    int32_t AddWatch(const std::string& hostFolder, uint32_t mask, DWORD& error);
    // Removing a watch the kernel already dropped is harmless.
    void RemoveWatch(int32_t wd);

    // Appends what is queued now, in the kernel's order, without waiting.
    // ERROR_SUCCESS (also when nothing was queued), or the Win32 error.
    DWORD ReadEvents(std::vector<DirWatchEvent>& events);

    // Waits until events are queued (WAIT_OBJECT_0), stopEvent is signalled
    // (WAIT_OBJECT_0 + 1; stopEvent may be null) or timeoutMs pass on the
    // process clock (WAIT_TIMEOUT). WAIT_FAILED when not open.
    DWORD Wait(HANDLE stopEvent, DWORD timeoutMs);

private:
    int m_fd = -1;
    HANDLE m_ready = nullptr;
    std::set<int32_t> m_watches;  // live until the kernel's IN_IGNORED
};

// Tests only: while not 0, a CDirWatch holding this many watches refuses the
// next as the kernel does at its limit (ERROR_NO_SYSTEM_RESOURCES), so that
// the fallback for unwatched folders is tested without lowering the
// machine's own limit.
VX_PLATFORM_API void SetDirWatchLimitForTests(size_t watches);

// One entry of a host folder listing ("." and ".." are left out).
struct DirWatchEntry {
    std::string hostName;
    std::u16string name;  // the Windows form of hostName
    bool isDirectory = false;
    uint64_t sizeBytes = 0;
    int64_t modifyTimeNs = 0;
};

// Lists a host folder. Entries whose names have no Windows form go to skipped,
// as they are. ERROR_SUCCESS, or the Win32 error of opening the folder.
VX_PLATFORM_API DWORD ListHostFolder(const std::string& hostFolder,
                                     std::vector<DirWatchEntry>& entries,
                                     std::vector<std::string>& skipped);

}  // namespace vxplat
