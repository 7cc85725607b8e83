// The full scan of a vault of N files of 4 KiB in folders of 1,000, all of
// them on the server with the same content (every file walked, hashed,
// compared and given its rows in the real cache), against sha256sum over the
// same files in the same run: the scan's time, its peak memory (the process's
// maximum resident size), the share of the time the hashing alone takes, and
// the hashing's speed as a share of sha256sum's.
//   full_scan_bench [folder, default /dev/shm/vx-full-scan-bench] [--files 100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/CacheBenchRoots.h"
#include "bench/changes/ScanBench.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/VorNodeBank.h"
#include "service/fileops/FullSync.h"
#include "service/fileops/tests/RecordingManager.h"

namespace fs = std::filesystem;
using namespace scanbench;

namespace {

constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kVault = u"4711";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "full_scan_bench: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = "/dev/shm/vx-full-scan-bench";
    int files = 100000;
    ParseArguments(argc, argv, root, files);
    const cachebench::Roots roots;
    CVorNodeBank* bank = cachebench::OpenCacheIn(root);
    if (!bank) {
        Fail("cache not opened");
    }

    const fs::path sync = root / "sync";
    std::vector<std::u16string> paths;
    std::string content;
    CFullSync::Listing listing;
    for (int n = 0; n < files; ++n) {
        const int folderNumber = n / kFilesPerFolder;
        const std::string folderName = "d" + std::to_string(folderNumber);
        if (n % kFilesPerFolder == 0) {
            fs::create_directories(sync / folderName);
            auto& folder = *listing.folders.emplace(listing.folders.end());
            folder.set_id(uint64_t(folderNumber) + 1);
            folder.set_name(folderName);
            folder.set_path("/" + folderName);
            folder.set_type(vxschema::kavora::FOLDER);
        }
        FillContent(content, n);
        const std::string name = "f" + std::to_string(n) + ".bin";
        const fs::path file = sync / folderName / name;
        std::ofstream(file, std::ios::binary) << content;
        paths.push_back(HostPathToWindows(file.string()).windowsPath);
        auto& item = *listing.files.emplace(listing.files.end());
        item.set_id(1000000 + uint64_t(n));
        item.set_parent_serviceitem_id(uint64_t(folderNumber) + 1);
        item.set_name(name);
        item.set_size(kFileBytes);
        item.set_type(vxschema::kavora::FILE);
    }
    // The hashing alone, which also gives the server's hashes.
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < files; ++n) {
        std::u16string hash;
        if (ComputeFileSha256(paths[size_t(n)], hash) != FILE_HASH_OK) {
            Fail("a file not hashed");
        }
        listing.files[size_t(n)].set_hash(WideToUtf8(hash));
    }
    const double hashSeconds = SecondsSince(start);

    fileopstest::RecordingManager manager;
    const long baseKiB = PeakResidentKiB();
    start = std::chrono::steady_clock::now();
    {
        const std::u16string syncPath = HostPathToWindows(sync.string()).windowsPath;
        CFullSync scan(kSid, u"acct", kVault, &manager, bank,
                       [&syncPath](const VaultKey&, std::u16string& path) {
                           path = syncPath;
                           return S_OK;
                       });
        scan.SetListingFetcher(
            [&listing](const VaultKey&, const std::optional<uint64_t>&, CFullSync::Listing& out) {
                out = listing;
                return true;
            });
        scan.SetLastUpdateTimeWriter([](const VaultKey&, const std::u16string&) { return S_OK; });
        if (!scan.Run()) {
            Fail("scan failed");
        }
    }
    const double scanSeconds = SecondsSince(start);
    const long peakKiB = PeakResidentKiB();
    if (!manager.submitted.empty()) {
        Fail("a file in step was handed to the manager");
    }

    const double sumSeconds = Sha256sumSeconds(sync);
    if (sumSeconds < 0) {
        Fail("sha256sum failed");
    }
    const double mebibytes = double(files) * kFileBytes / (1024.0 * 1024.0);
    std::printf("%d files of %zu bytes in %s, all in step with the listing\n", files, kFileBytes,
                sync.c_str());
    std::printf("full scan:  %.2f s (%.0f files/s), peak resident %ld MiB (%ld MiB before)\n",
                scanSeconds, files / scanSeconds, peakKiB / 1024, baseKiB / 1024);
    std::printf("hashing:    %.2f s (%.0f MiB/s), %.0f%% of the scan's time\n", hashSeconds,
                mebibytes / hashSeconds, 100.0 * hashSeconds / scanSeconds);
    std::printf("sha256sum:  %.2f s (%.0f MiB/s); the hashing at %.2fx its speed\n", sumSeconds,
                mebibytes / sumSeconds, sumSeconds / hashSeconds);
    bank->Release();
    fs::remove_all(root);
    return 0;
}
