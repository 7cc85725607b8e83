// What the folder watcher tests share: a fresh folder of the test's own,
// Windows forms of its paths, files made the way programs make them, and
// waits with a generous limit that only a failing test reaches.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"

namespace watchtest {

namespace fs = std::filesystem;

// A failure guard only: reports normally arrive at once.
inline constexpr auto kGuard = std::chrono::seconds(120);

// A new empty folder below the test process's root.
inline fs::path FreshFolder(const std::string& name) {
    static int counter = 0;
    const char* root = std::getenv("VX_ROOT");
    const fs::path folder = fs::path(root ? root : "/tmp") / (name + std::to_string(counter++));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

inline std::u16string Win(const fs::path& path) {
    return HostPathToWindows(path.string()).windowsPath;
}

inline void Write(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path, std::ios::binary) << text;
}

inline void Append(const fs::path& path, const std::string& text = "more") {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Creates an empty file without writing to it: one creation record.
inline void Touch(const fs::path& path) {
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

// A list that threads append to and a test waits on.
template <class T>
class CWaitableList {
public:
    void Add(T item) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.push_back(std::move(item));
        m_changed.notify_all();
    }
    // Waits until done(items) holds; false (and a test failure) at the guard.
    template <class Done>
    bool WaitUntil(Done done) {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_changed.wait_for(guard, kGuard, [&] { return done(m_items); })) {
            return true;
        }
        ADD_FAILURE() << "the expected reports did not come within the guard";
        return false;
    }
    std::vector<T> Items() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_items;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<T> m_items;
};

}  // namespace watchtest
