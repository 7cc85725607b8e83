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

#include "bench/FileBench.h"
#include "platform/paths/PathMap.h"
#include "service/backend/BackendUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the host path, while RunHashFile takes the Windows form of the same file. Both paths must
// lead to one file, or the ratios below would compare different data.
double RunOpenssl(const std::string& path) {
    return RunPeerTool({"openssl", "dgst", "-sha256", path});
}

// Times just the hash call: the output strings and the chunk list are declared before the clock
// starts, and the result is checked after it stops. A failed hash ends the process with code 2, so
// no failed run can enter the minima in main.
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
            // The text after the colon and one space is the model, so "model name : X" gives "X".
            // The block repeats for each logical processor, and the empty check keeps the first.
            model = line.substr(line.find(':') + 2);
        }
        if (line.rfind("flags", 0) == 0) {
            // The leading space keeps the match at the start of a flag name. Each later flags line
            // overwrites the answer, so the last processor listed decides it.
            sha = line.find(" sha_ni") != std::string::npos;
        }
    }
    std::printf("cpu: %s; SHA instructions: %s\n", model.c_str(), sha ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    FileBenchOptions options;
    // The default is set before Parse so that an option can replace it, and the fields are read
    // after Parse for the same reason. The process id keeps two runs at once from sharing a
    // directory.
    options.dir = "/dev/shm/vxhash-bench-" + std::to_string(getpid());
    if (!options.Parse(argc, argv)) {
        return 2;
    }
    const uint64_t mib = options.mib;
    const int repeat = options.repeat;
    const std::string dir = options.dir;
    std::filesystem::create_directories(dir);
    const std::string hostPath = std::filesystem::absolute(dir + "/file").string();
    WriteRandomFile(hostPath, mib);
    const WindowsPathResult windowsPath = HostPathToWindows(hostPath);
    if (!windowsPath.Ok()) {
        std::fprintf(stderr, "no Windows form for %s\n", hostPath.c_str());
        return 2;
    }
    CpuLine();
    std::printf("file: %s, %llu MiB, best of %d rounds\n", hostPath.c_str(),
                (unsigned long long)mib, repeat);

    RunHashFile(windowsPath.windowsPath, false);  // warm the page cache
    // A start value above any real time, so that the first round's measure replaces it in
    // std::min.
    double openssl = 1e30;
    double whole = 1e30;
    double chunks = 1e30;
    for (int round = 0; round < repeat; ++round) {
        openssl = std::min(openssl, RunOpenssl(hostPath));
        whole = std::min(whole, RunHashFile(windowsPath.windowsPath, false));
        chunks = std::min(chunks, RunHashFile(windowsPath.windowsPath, true));
    }
    // The size is in binary MiB but the rate is in decimal MB/s: 256 MiB is 268,435,456 bytes, and
    // 0.5 s for it prints as 537.
    const double bytes = double(mib << 20);
    const auto rate = [bytes](double seconds) { return bytes / seconds / 1e6; };
    std::printf("%-36s %9s %9s %7s\n", "tool", "seconds", "MB/s", "ratio");
    std::printf("%-36s %9.3f %9.0f %7.2f\n", "openssl dgst -sha256", openssl, rate(openssl), 1.0);
    // Both tools read the same bytes, so the ratio of speeds is the inverse ratio of times:
    // openssl at 0.50 s and HashFile at 0.40 s give 1.25. Above 1 means HashFile is faster.
    std::printf("%-36s %9.3f %9.0f %7.2f  (target >= 0.90)\n", "HashFile (whole hash)", whole,
                rate(whole), openssl / whole);
    std::printf("%-36s %9.3f %9.0f %7.2f  (target >= 0.45)\n", "HashFileWithChunks (whole + 2 MiB)",
                chunks, rate(chunks), openssl / chunks);
    std::filesystem::remove_all(dir);
    return 0;
}
