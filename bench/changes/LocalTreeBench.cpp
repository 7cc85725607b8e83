// The walk of a sync folder into the scanners' local tree (every file read
// and hashed) over N files of 4 KiB, against sha256sum over the same files in
// the same run: the walk's time, its peak memory (the process's maximum
// resident size) and its speed as a share of sha256sum's.
//   local_tree_bench [folder, default /dev/shm/vx-local-tree-bench] [--files 100000]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/changes/ScanBench.h"
#include "platform/paths/PathMap.h"
#include "service/fileops/tests/BaseScan.h"

namespace fs = std::filesystem;
using namespace scanbench;

int main(int argc, char** argv) {
    fs::path root = "/dev/shm/vx-local-tree-bench";
    int files = 100000;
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
    fileopstest::BaseScan scan(HostPathToWindows(root.string()).windowsPath);
    SyncNodeMap nodes;
    auto start = std::chrono::steady_clock::now();
    scan.BuildLocalTree(scan.GetSyncFolder(), u"\\", nullptr, nodes);
    const double walkSeconds = SecondsSince(start);
    const long peakKiB = PeakResidentKiB();
    if (nodes.size() != size_t(files + files / kFilesPerFolder + 1)) {
        std::fprintf(stderr, "local_tree_bench: %zu nodes\n", nodes.size());
        return 1;
    }
    const double sumSeconds = Sha256sumSeconds(root);
    if (sumSeconds < 0) {
        std::fprintf(stderr, "local_tree_bench: sha256sum failed\n");
        return 1;
    }
    const double mebibytes = double(files) * kFileBytes / (1024.0 * 1024.0);
    std::printf("%d files of %zu bytes in %s\n", files, kFileBytes, root.c_str());
    std::printf("walk and hash: %.2f s (%.0f MiB/s), peak resident %ld MiB (%ld MiB before)\n",
                walkSeconds, mebibytes / walkSeconds, peakKiB / 1024, baseKiB / 1024);
    std::printf("sha256sum:     %.2f s (%.0f MiB/s); the walk at %.2fx its speed\n", sumSeconds,
                mebibytes / sumSeconds, sumSeconds / walkSeconds);
    fs::remove_all(root);
    return 0;
}
