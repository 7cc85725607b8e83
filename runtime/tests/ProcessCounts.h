// What a process holds, for tests that check a start and stop leaves nothing
// running: its threads, and its descriptors but the settings client's.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/settings_client/SettingsClient.h"

namespace vxtest {

inline size_t CountEntries(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

inline size_t CountThreads() {
    return CountEntries("/proc/self/task");
}

// True for a descriptor connected to the settings daemon: the process's
// settings client keeps up to a few such connections for good, opening one
// more when its calls overlap more than before.
inline bool IsSettingsConnection(int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
        return false;
    }
    const std::string daemon = vxsettings::SettingsDaemonSocketPath();
    return std::strncmp(peer.sun_path, daemon.c_str(), sizeof(peer.sun_path)) == 0;
}

// The process's descriptors but the settings client's connections.
inline size_t CountDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        count += IsSettingsConnection(fd) ? 0 : 1;
    }
    return count;
}

// A count (threads, descriptors) once it is down to the wanted one, or what it is after the
// failsafe time: a thread on its way out, or a channel's connection that its reader closes, goes a
// moment after the call that ended it.
inline size_t SettledCount(const std::function<size_t()>& count, size_t wanted) {
    constexpr int kFailsafeMs = 10000;
    size_t now = count();
    for (int waitedMs = 0; now > wanted && waitedMs < kFailsafeMs; ++waitedMs) {
        usleep(1000);
        now = count();
    }
    return now;
}

}  // namespace vxtest
