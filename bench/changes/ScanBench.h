// What the scanners' benchmarks share: folders of 1,000 files of 4 KiB with
// content of their own, the arguments, the clock, the process's peak memory
// and sha256sum over the same files as the peer.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace scanbench {

constexpr int kFilesPerFolder = 1000;
constexpr size_t kFileBytes = 4096;

// [folder] [--files N]
inline void ParseArguments(int argc, char** argv, std::filesystem::path& root, int& files) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            files = std::stoi(argv[++i]);
        } else {
            root = arg;
        }
    }
}

// The content of file n: every eighth byte differs from file to file.
inline void FillContent(std::string& content, int n) {
    content.resize(kFileBytes);
    for (size_t at = 0; at < content.size(); at += 8) {
        content[at] = char(n + at);
    }
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's maximum resident size so far.
inline long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// sha256sum over every file below the folder; a negative time when it failed.
inline double Sha256sumSeconds(const std::filesystem::path& folder) {
    const std::string command =
        "find '" + folder.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        return -1;
    }
    return SecondsSince(start);
}

}  // namespace scanbench
