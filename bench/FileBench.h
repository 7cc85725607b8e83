// What the file benchmarks share: the options "--mib N --repeat N --dir PATH",
// a file of random bytes (the same bytes for the same size) and running the
// peer tool they are measured against.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

struct FileBenchOptions {
    uint64_t mib = 1024;
    int repeat = 5;
    std::string dir;

    // False (after the usage line) for an unknown or incomplete option.
    bool Parse(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--mib" && i + 1 < argc) {
                mib = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
            } else if (arg == "--repeat" && i + 1 < argc) {
                repeat = std::max(1, std::atoi(argv[++i]));
            } else if (arg == "--dir" && i + 1 < argc) {
                dir = argv[++i];
            } else {
                std::fprintf(stderr, "usage: %s [--mib N] [--repeat N] [--dir PATH]\n", argv[0]);
                return false;
            }
        }
        return true;
    }
};

inline void WriteRandomFile(const std::string& path, uint64_t mib) {
    std::mt19937_64 random(mib);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t written = 0; written < (mib << 20); written += block.size() * 8) {
        std::generate(block.begin(), block.end(), random);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
}

// Runs a peer tool (found on PATH) with its standard output going nowhere and
// gives its wall time in seconds; a tool that cannot run or fails ends the
// benchmark.
inline double RunPeerTool(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char**>(argv.data()),
                     environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(2);
    }
    return seconds;
}
