/*
 * Watches folders through one non-blocking inotify descriptor, and separately lists a folder's
 * entries. Open must succeed before the other calls of CDirWatch can work: it wraps the descriptor
 * in a handle that then owns it, while m_fd is a borrowed copy for the inotify calls. A caller
 * adds watches, blocks in Wait until the handle is ready, then drains the queue with ReadEvents,
 * which also drops a watch from m_watches once the kernel reports it gone. ListHostFolder shares
 * no state with the watches. Nothing here locks an object, so calls that change it must not
 * overlap.
 */
#include "platform/dirwatch/DirWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/error/LastError.h"

namespace vxplat {

namespace {

std::atomic<size_t> g_watchLimitForTests{0};

// Room for many records per read; a record is at most NAME_MAX + 1 bytes of name.
constexpr size_t kReadBytes = 64 * 1024;

}  // namespace

void SetDirWatchLimitForTests(size_t watches) {
    g_watchLimitForTests = watches;
}

CDirWatch::~CDirWatch() {
    Close();
}

DWORD CDirWatch::Open() {
    Close();
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return Win32FromErrno(errno);
    }
    m_ready = CreateDescriptorHandle(fd, true);
    if (!m_ready) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Set only once the handle exists, so a failed Open leaves m_fd at -1 and the object closed.
    m_fd = fd;
    m_watches.clear();
    return ERROR_SUCCESS;
}

void CDirWatch::Close() {
    if (m_ready) {
        // The handle owns the descriptor.
        CloseHandle(m_ready);
        m_ready = nullptr;
    }
    m_fd = -1;
    m_watches.clear();
}

int32_t CDirWatch::AddWatch(const std::string& hostFolder, uint32_t mask, DWORD& error) {
    error = ERROR_SUCCESS;
    if (m_fd < 0) {
        error = ERROR_INVALID_HANDLE;
        return -1;
    }
    const size_t limit = g_watchLimitForTests;
    if (limit != 0 && m_watches.size() >= limit) {
        error = ERROR_NO_SYSTEM_RESOURCES;
        return -1;
    }
    // Watching the same folder again gives the same descriptor and replaces its mask; the set then
    // keeps one entry for it.
    const int wd = inotify_add_watch(m_fd, hostFolder.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
        error = errno == ENOSPC ? ERROR_NO_SYSTEM_RESOURCES : Win32FromErrno(errno);
        return -1;
    }
    m_watches.insert(wd);
    return wd;
}

void CDirWatch::RemoveWatch(int32_t wd) {
    if (m_fd < 0) {
        return;
    }
    // The kernel's IN_IGNORED record tells when the watch is gone.
    inotify_rm_watch(m_fd, wd);
}

DWORD CDirWatch::ReadEvents(std::vector<DirWatchEvent>& events) {
    if (m_fd < 0) {
        return ERROR_INVALID_HANDLE;
    }
    alignas(inotify_event) static thread_local char buffer[kReadBytes];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? ERROR_SUCCESS : Win32FromErrno(errno);
        }
        size_t offset = 0;
        while (offset + sizeof(inotify_event) <= size_t(got)) {
            inotify_event header;
            std::memcpy(&header, buffer + offset, sizeof(header));
            const char* name = buffer + offset + sizeof(inotify_event);
            const size_t nameBytes =
                std::min<size_t>(header.len, size_t(got) - offset - sizeof(header));
            DirWatchEvent event;
            event.wd = header.wd;
            event.mask = header.mask;
            event.cookie = header.cookie;
            // The kernel pads the name with nulls and counts them in len: "a.txt" may come with
            // len 16, and strnlen cuts it to 5. A len of 0 gives an empty name.
            event.name.assign(name, strnlen(name, nameBytes));
            if (header.mask & IN_IGNORED) {
                m_watches.erase(header.wd);
            }
            events.push_back(std::move(event));
            offset += sizeof(inotify_event) + header.len;
        }
        // A read ends early only when the queue is empty or the next record does not fit. Records
        // are far smaller than 32 KB, so less than half a buffer means the queue was emptied.
        if (size_t(got) < sizeof(buffer) / 2) {
            return ERROR_SUCCESS;
        }
    }
}

DWORD CDirWatch::Wait(HANDLE stopEvent, DWORD timeoutMs) {
    if (!m_ready) {
        return WAIT_FAILED;
    }
    const HANDLE handles[2] = {m_ready, stopEvent};
    return WaitForMultipleObjects(stopEvent ? 2 : 1, handles, FALSE, timeoutMs);
}

DWORD ListHostFolder(const std::string& hostFolder, std::vector<DirWatchEntry>& entries,
                     std::vector<std::string>& skipped) {
    const int fd = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Win32FromErrno(errno);
    }
    DIR* folder = fdopendir(fd);
    if (!folder) {
        // Taken before close, which may change errno.
        const DWORD error = Win32FromErrno(errno);
        ::close(fd);
        return error;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string_view hostName = entry->d_name;
        if (hostName == "." || hostName == "..") {
            continue;
        }
        WindowsPathResult name = HostNameToWindows(hostName);
        if (!name.Ok()) {
            skipped.emplace_back(hostName);
            continue;
        }
        struct stat status = {};
        // Looked up through the listing's own descriptor, which folder owns until closedir, so a
        // rename of the folder's path does not matter. A link is described itself: one that points
        // to a folder is not a directory here.
        if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since the listing was read.
            continue;
        }
        DirWatchEntry item;
        item.hostName = hostName;
        item.name = std::move(name.windowsPath);
        item.isDirectory = S_ISDIR(status.st_mode);
        item.sizeBytes = uint64_t(status.st_size);
        item.modifyTimeNs = int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
        entries.push_back(std::move(item));
    }
    closedir(folder);
    return ERROR_SUCCESS;
}

}  // namespace vxplat
