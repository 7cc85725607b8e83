// The event handler over real files (one empty file per report) and the real
// cache (through Stowcli.dll) with a manager that only counts: the cost of a
// file-created report for 1,000, 10,000 and 100,000 distinct files, and of
// the tick that finds all of them due (each becomes a new-file upload). One
// run per size; the cost per report at each size is printed with its ratio to
// the smallest size's.
//   changes_bench [folder for the files and databases, default /dev/shm/vx-changes-bench]
//                 [--sizes 1000,10000,100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/CacheBenchRoots.h"
#include "platform/clock/Clock.h"
#include "service/cache/VorNodeBank.h"
#include "service/fileops/FileSystemEventHandler.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/tests/RecordingManager.h"

namespace fs = std::filesystem;

namespace {

// Measures how the event handler's cost per file grows with the number of files it holds. RunSize
// creates the files, reports each one to a handler, moves a test clock past the cooldown and calls
// the timer by hand, so nothing waits in real time. main runs it once per size and divides each
// result by the first. The sizes share no files, cache, handler or manager, so an earlier size
// leaves no entries for a later one.
constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kVault = u"4711";
constexpr uint64_t kCooldownMs = 5000;
// One hour in milliseconds; the benchmark calls OnTimer itself and does not wait for it.
constexpr uint32_t kIntervalMs = 3600000;
constexpr int kFilesPerFolder = 1000;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "changes_bench: %s\n", what);
    std::exit(1);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both times are averages per file, not totals, so that sizes can be compared directly.
struct Result {
    int size;
    double reportNs, tickNs;
};

Result RunSize(const fs::path& root, int size) {
    const fs::path folder = root / std::to_string(size);
    CVorNodeBank* bank = cachebench::OpenCacheIn(folder);
    if (!bank) {
        Fail("cache not opened");
    }
    std::vector<std::u16string> paths;
    for (int n = 0; n < size; ++n) {
        const fs::path dir = folder / "sync" / ("d" + std::to_string(n / kFilesPerFolder));
        if (n % kFilesPerFolder == 0) {
            fs::create_directories(dir);
        }
        const fs::path file = dir / ("f" + std::to_string(n) + ".txt");
        // Creates the empty file and closes it at once, before any report names it.
        std::ofstream{file};
        paths.push_back(HostPathToWindows(file.string()).windowsPath);
    }
    const std::u16string sync = HostPathToWindows((folder / "sync").string()).windowsPath;

    vxplat::CTestClock clock;
    CFolderUtil folderUtil;
    fileopstest::RecordingManager manager;
    Result result{size, 0, 0};
    {
        // The block ends the handler before the cache is released below. The handler was given
        // pointers to the cache, the manager and the folder helper, and its reader refers to sync.
        CFileSystemEventHandler handler;
        handler.SetFolderUtil(&folderUtil);
        handler.SetSyncFolderReader([&sync](const VaultKey&, std::u16string& path) {
            path = sync;
            return S_OK;
        });
        if (FAILED(handler.Init(u"machine", &manager, bank, kCooldownMs, kIntervalMs))) {
            Fail("handler not started");
        }
        auto start = std::chrono::steady_clock::now();
        for (const std::u16string& path : paths) {
            if (FAILED(handler.OnFileCreated(path, kSid, u"acct", kVault))) {
                Fail("report refused");
            }
        }
        // Total seconds become nanoseconds per file: 0.5 s for 100,000 reports gives 5,000.
        result.reportNs = SecondsSince(start) * 1e9 / size;
        // Moves the clock by the full cooldown after the last report, so the newest entry is due
        // as well as the oldest.
        clock.Advance(kCooldownMs);
        start = std::chrono::steady_clock::now();
        handler.OnTimer();
        result.tickNs = SecondsSince(start) * 1e9 / size;
        // The count has to match exactly, since a lost or doubled record would make the tick's
        // time per entry meaningless.
        if (manager.submitted.size() != size_t(size)) {
            Fail("not every file became an upload");
        }
    }
    bank->Release();
    fs::remove_all(folder);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = "/dev/shm/vx-changes-bench";
    std::vector<int> sizes = {1000, 10000, 100000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::string list = argv[++i];
            // For "10,200" the first round reads "10" and goes on at index 3. The second finds no
            // comma, so substr runs to the end and the loop stops.
            for (size_t at = 0; at < list.size();) {
                const size_t comma = list.find(',', at);
                sizes.push_back(std::stoi(list.substr(at, comma - at)));
                at = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else {
            root = arg;
        }
    }
    const cachebench::Roots roots;
    std::printf("event handler over real files and the cache in %s\n", root.c_str());
    std::printf("%10s %14s %8s %16s %8s\n", "files", "ns/report", "ratio", "tick ns/entry",
                "ratio");
    double firstReport = 0, firstTick = 0;
    for (const int size : sizes) {
        const Result result = RunSize(root, size);
        // Zero means that no size has run yet. The first size listed becomes the base and shows a
        // ratio of 1.00.
        if (firstReport == 0) {
            firstReport = result.reportNs;
            firstTick = result.tickNs;
        }
        std::printf("%10d %14.0f %8.2f %16.0f %8.2f\n", size, result.reportNs,
                    result.reportNs / firstReport, result.tickNs, result.tickNs / firstTick);
    }
    fs::remove_all(root);
    return 0;
}
