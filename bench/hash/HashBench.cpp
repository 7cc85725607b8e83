// The file hashing of the back-end utilities against `openssl dgst -sha256`,
// in one run on the same file (warm in the page cache): the whole-file hash,
// and the whole-file hash with the per-chunk hashes (each byte hashed twice).
// Every measure is the best of its rounds; the rounds interleave the tools.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/paths/PathMap.h"
#include "service/backend/BackendUtils.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double RunOpenssl(const std::string& path) {
    const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0) {
        std::fprintf(stderr, "cannot run openssl\n");
        std::exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = Seconds(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        std::exit(2);
    }
    return seconds;
}

double RunHashFile(const std::u16string& path, bool withChunks) {
    std::u16string text;
    std::vector<std::u16string> chunks;
    uint64_t size = 0;
    const Clock::time_point start = Clock::now();
    const int32_t result = withChunks
                               ? HashFileWithChunks(path, kTransferChunkBytes, chunks, text, size)
                               : HashFile(path, true, text, size);
    const double seconds = Seconds(start);
    if (result != FILE_HASH_OK) {
        std::fprintf(stderr, "hashing failed: %d\n", result);
        std::exit(2);
    }
    return seconds;
}

void CpuLine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model;
    bool sha = false;
    while (std::getline(cpuinfo, line)) {
        if (model.empty() && line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
        }
        if (line.rfind("flags", 0) == 0) {
            sha = line.find(" sha_ni") != std::string::npos;
        }
    }
    std::printf("cpu: %s; SHA instructions: %s\n", model.c_str(), sha ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    int repeat = 5;
    std::string dir = "/dev/shm/vxhash-bench-" + std::to_string(getpid());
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
            return 2;
        }
    }
    std::filesystem::create_directories(dir);
    const std::string hostPath = std::filesystem::absolute(dir + "/file").string();
    {
        std::mt19937_64 random(mib);
        std::vector<uint64_t> block(1 << 17);
        std::ofstream out(hostPath, std::ios::binary);
        for (uint64_t written = 0; written < (mib << 20); written += block.size() * 8) {
            std::generate(block.begin(), block.end(), random);
            out.write(reinterpret_cast<const char*>(block.data()),
                      std::streamsize(block.size() * 8));
        }
    }
    const WindowsPathResult windowsPath = HostPathToWindows(hostPath);
    if (!windowsPath.Ok()) {
        std::fprintf(stderr, "no Windows form for %s\n", hostPath.c_str());
        return 2;
    }
    CpuLine();
    std::printf("file: %s, %llu MiB, best of %d rounds\n", hostPath.c_str(),
                (unsigned long long)mib, repeat);

    RunHashFile(windowsPath.windowsPath, false);  // warm the page cache
    double openssl = 1e30;
    double whole = 1e30;
    double chunks = 1e30;
    for (int round = 0; round < repeat; ++round) {
        openssl = std::min(openssl, RunOpenssl(hostPath));
        whole = std::min(whole, RunHashFile(windowsPath.windowsPath, false));
        chunks = std::min(chunks, RunHashFile(windowsPath.windowsPath, true));
    }
    const double bytes = double(mib << 20);
    const auto rate = [bytes](double seconds) { return bytes / seconds / 1e6; };
    std::printf("%-36s %9s %9s %7s\n", "tool", "seconds", "MB/s", "ratio");
    std::printf("%-36s %9.3f %9.0f %7.2f\n", "openssl dgst -sha256", openssl, rate(openssl), 1.0);
    std::printf("%-36s %9.3f %9.0f %7.2f  (target >= 0.90)\n", "HashFile (whole hash)", whole,
                rate(whole), openssl / whole);
    std::printf("%-36s %9.3f %9.0f %7.2f  (target >= 0.45)\n", "HashFileWithChunks (whole + 2 MiB)",
                chunks, rate(chunks), openssl / chunks);
    std::filesystem::remove_all(dir);
    return 0;
}
