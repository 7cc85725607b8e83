// The walk of a sync folder into the scanners' local tree (every file read
// and hashed) over N files of 4 KiB, against sha256sum over the same files in
// the same run: the walk's time, its peak memory (the process's maximum
// resident size) and its speed as a share of sha256sum's, each round a walk
// then sha256sum.
//   local_tree_bench [folder, default /dev/shm/vx-local-tree-bench] [--files 100000]
//                    [--rounds 5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths/PathMap.h"
#include "service/fileops/tests/BaseScan.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFilesPerFolder = 1000;
constexpr size_t kFileBytes = 4096;

struct Spread {
    double median, min, max;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    const double median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    return {median, values.front(), values.back()};
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = "/dev/shm/vx-local-tree-bench";
    int files = 100000;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            files = std::stoi(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::stoi(argv[++i]));
        } else {
            root = arg;
        }
    }
    fs::remove_all(root);
    std::string content(kFileBytes, '\0');
    for (int n = 0; n < files; ++n) {
        const fs::path dir = root / ("d" + std::to_string(n / kFilesPerFolder));
        if (n % kFilesPerFolder == 0) {
            fs::create_directories(dir);
        }
        for (size_t at = 0; at < content.size(); at += 8) {
            content[at] = char(n + at);
        }
        std::ofstream(dir / ("f" + std::to_string(n) + ".bin"), std::ios::binary) << content;
    }
    const long baseKiB = PeakResidentKiB();
    const std::u16string syncFolder = HostPathToWindows(root.string()).windowsPath;
    const std::string command =
        "find '" + root.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
    std::vector<double> walkSeconds, sumSeconds, ratios;
    for (int round = 0; round < rounds; ++round) {
        fileopstest::BaseScan scan(syncFolder);
        SyncNodeMap nodes;
        auto start = std::chrono::steady_clock::now();
        scan.BuildLocalTree(scan.GetSyncFolder(), u"\\", nullptr, nodes);
        walkSeconds.push_back(SecondsSince(start));
        if (nodes.size() != size_t(files + files / kFilesPerFolder + 1)) {
            std::fprintf(stderr, "local_tree_bench: %zu nodes\n", nodes.size());
            return 1;
        }
        start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "local_tree_bench: sha256sum failed\n");
            return 1;
        }
        sumSeconds.push_back(SecondsSince(start));
        ratios.push_back(sumSeconds.back() / walkSeconds.back());
    }
    const long peakKiB = PeakResidentKiB();
    const double mebibytes = double(files) * kFileBytes / (1024.0 * 1024.0);
    const Spread walk = SpreadOf(walkSeconds), sum = SpreadOf(sumSeconds), ratio = SpreadOf(ratios);
    std::printf("%d files of %zu bytes in %s, %d rounds (median, min to max)\n", files, kFileBytes,
                root.c_str(), rounds);
    std::printf(
        "walk and hash: %.2f s (%.2f to %.2f; %.0f MiB/s), peak resident %ld MiB (%ld MiB "
        "before)\n",
        walk.median, walk.min, walk.max, mebibytes / walk.median, peakKiB / 1024, baseKiB / 1024);
    std::printf("sha256sum:     %.2f s (%.2f to %.2f; %.0f MiB/s)\n", sum.median, sum.min, sum.max,
                mebibytes / sum.median);
    std::printf("the walk at %.2fx sha256sum's speed (%.2f to %.2f)\n", ratio.median, ratio.min,
                ratio.max);
    fs::remove_all(root);
    return 0;
}
