// The walk of a sync folder into the scanners' local tree (every file read
// and hashed) over N files of 4 KiB, against sha256sum over the same files in
// the same run: the walk's time, its peak memory (the process's maximum
// resident size) and its speed as a share of sha256sum's, each round a walk
// then sha256sum.
//   local_tree_bench [folder, default /dev/shm/vx-local-tree-bench] [--files 100000]
//                    [--rounds 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/changes/ScanBench.h"
#include "platform/paths/PathMap.h"
#include "service/fileops/tests/BaseScan.h"

namespace fs = std::filesystem;
using namespace scanbench;

namespace {

struct Spread {
    double median, min, max;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    const double median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    return {median, values.front(), values.back()};
}

// Takes "--rounds N" out of the arguments; the rest are the scanners' own.
int TakeRounds(int& argc, char** argv) {
    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::stoi(argv[++i]));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return rounds;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = "/dev/shm/vx-local-tree-bench";
    int files = 100000;
    const int rounds = TakeRounds(argc, argv);
    ParseArguments(argc, argv, root, files);
    fs::remove_all(root);
    std::string content;
    for (int n = 0; n < files; ++n) {
        const fs::path dir = root / ("d" + std::to_string(n / kFilesPerFolder));
        if (n % kFilesPerFolder == 0) {
            fs::create_directories(dir);
        }
        FillContent(content, n);
        std::ofstream(dir / ("f" + std::to_string(n) + ".bin"), std::ios::binary) << content;
    }
    const long baseKiB = PeakResidentKiB();
    const std::u16string syncFolder = HostPathToWindows(root.string()).windowsPath;
    std::vector<double> walkSeconds, sumSeconds, ratios;
    for (int round = 0; round < rounds; ++round) {
        fileopstest::BaseScan scan(syncFolder);
        SyncNodeMap nodes;
        const auto start = std::chrono::steady_clock::now();
        scan.BuildLocalTree(scan.GetSyncFolder(), u"\\", nullptr, nodes);
        walkSeconds.push_back(SecondsSince(start));
        if (nodes.size() != size_t(files + files / kFilesPerFolder + 1)) {
            std::fprintf(stderr, "local_tree_bench: %zu nodes\n", nodes.size());
            return 1;
        }
        sumSeconds.push_back(Sha256sumSeconds(root));
        if (sumSeconds.back() < 0) {
            std::fprintf(stderr, "local_tree_bench: sha256sum failed\n");
            return 1;
        }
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
