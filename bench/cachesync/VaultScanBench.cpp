// The scan of a vault's sync folder against a cache that knows every file,
// with 1% of the files changed (edited, renamed in their folder, moved to
// another folder), and the reconciliation of the rows that changed into
// change records, against `find -printf '%i %s %T@'` over the same tree in
// the same run. Each repeat changes another 1% of the files, then times the
// scan and the peer; the report gives the ratio's median and spread, and the
// memory the scan added per file (resident high-water mark over the resident
// size before the scan).
//   vault_scan_bench [folder, default /dev/shm/vx-vault-scan-bench] [--files 100000]
//                    [--repeats 5]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/CacheBenchRoots.h"
#include "platform/files/Files.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/NodeBankSync.h"
#include "service/fileops/tests/RecordingManager.h"

namespace fs = std::filesystem;

namespace {

// Sets up a cache and a folder tree that agree with each other, then lets them drift apart by a
// known amount in each repeat and times how CNodeBankDeltaSync finds the difference. AddRows reads
// each inode and write time from the disk, so the file has to exist before its rows. Within a
// repeat the order matters: the changes come first, then the memory mark and the clock, then the
// scan and its follow-up steps, then find. The pending rows are put back in step last, because the
// next repeat starts from them. The vector of paths lives through all repeats and has to follow
// each rename and move.
constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kVault = u"4711";
constexpr int kFilesPerFolder = 1000;

// std::exit does not unwind the callers, so the benchmark's folder stays on disk after a failure.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "vault_scan_bench: %s\n", what);
    std::exit(1);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A value of /proc/self/status in KiB.
long StatusKiB(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon keeps a name from matching a longer one that starts with it. Searching backwards
    // from position 0 then tests the start of the line only, and atol skips the blanks and stops
    // at the unit.
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return -1;
}

// Gives freed heap back and starts the resident high-water mark over at the
// current size, so that the mark shows what the run itself added.
void ResetPeak() {
    // Trimming comes before the reset. Free heap pages that stayed resident would count in the
    // size before the scan, and the scan could reuse them without raising the mark.
    malloc_trim(0);
    // The temporary stream is closed at the end of this statement, so the kernel has taken the
    // write before the caller reads VmRSS.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::u16string Windows(const fs::path& path) {
    return HostPathToWindows(path.string()).windowsPath;
}

// One row object is entered in both tables, first the local and then the server one, so the two
// sides start out with the same values.
void AddRows(CVorNodeBank* bank, const fs::path& path, bool folder, uint64_t serverId) {
    FileIdentity identity;
    if (GetFileIdentityW(Windows(path), identity) != ERROR_SUCCESS) {
        Fail("no identity");
    }
    CFileFolderOperation* row = nullptr;
    CreateFileFolderOperation(row);
    row->SetPath(Windows(path));
    row->SetName(Utf8ToWide(path.filename().string()));
    row->SetItemType(folder ? vxschema::kavora::FOLDER : vxschema::kavora::FILE);
    row->SetState(NODEBANK_STATE_IN_STEP);
    row->SetUserSid(kSid);
    row->SetVaultId(kVault);
    // A rename or a move within the file system keeps the inode, so this number still belongs to
    // the file after its path has changed.
    row->SetFsId(identity.inode);
    row->SetServerId(serverId);
    row->SetRevision(1);
    // Only files get a write time and a hash. The time is the one just read from the disk, so an
    // untouched file still agrees with its row.
    if (!folder) {
        row->SetOsUpdatedAt(identity.lastWriteTime);
        row->SetHash(u"SHA256 " + std::u16string(64, u'0'));
    }
    if (FAILED(folder ? bank->AddLocalFolder(row, true) : bank->AddLocalFile(row, true)) ||
        FAILED(folder ? bank->AddServerFolder(row, false) : bank->AddServerFile(row, false))) {
        Fail("row not added");
    }
    row->Release();
}

// Sorts its own copy and leaves the caller's order alone. It needs at least one value; of an even
// count it takes the upper middle one, so four values give the third smallest.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = "/dev/shm/vx-vault-scan-bench";
    int files = 100000;
    int repeats = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            files = std::stoi(argv[++i]);
        } else if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::stoi(argv[++i]);
        } else {
            root = arg;
        }
    }
    const cachebench::Roots roots;
    CVorNodeBank* bank = cachebench::OpenCacheIn(root);
    if (!bank) {
        Fail("cache not opened");
    }
    // The tree has a subfolder of its own, so the scan and find see nothing else that lies under
    // the root.
    const fs::path sync = root / "sync";
    fs::create_directories(sync);
    const std::u16string syncPath = Windows(sync);
    {
        CFileFolderOperation* rootRow = nullptr;
        CreateFileFolderOperation(rootRow);
        FileIdentity identity;
        GetFileIdentityW(syncPath, identity);
        rootRow->SetPath(syncPath);
        rootRow->SetName(u"sync");
        rootRow->SetUserSid(kSid);
        rootRow->SetVaultId(kVault);
        rootRow->SetFsId(identity.inode);
        if (FAILED(bank->AddVaultRootFolder(rootRow, false))) {
            Fail("root row not added");
        }
        rootRow->Release();
    }
    const auto setUp = std::chrono::steady_clock::now();
    std::vector<fs::path> paths;
    // Rounds up so that a last, partly filled folder counts: 2,500 files give (2500 + 999) / 1000
    // = 3.
    const int folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;
    uint64_t serverId = 1;
    for (int n = 0; n < files; ++n) {
        const fs::path folder = sync / ("d" + std::to_string(n / kFilesPerFolder));
        // The first file of each thousand creates the folder and its rows, so a folder is entered
        // before the files in it. File 2000 creates d2, for example.
        if (n % kFilesPerFolder == 0) {
            fs::create_directories(folder);
            AddRows(bank, folder, true, ++serverId);
        }
        const fs::path file = folder / ("f" + std::to_string(n) + ".txt");
        // The stream is a temporary and closes here. The file's size and write time are therefore
        // final when AddRows reads them on the next line.
        std::ofstream(file, std::ios::binary) << "content of file " << n;
        AddRows(bank, file, false, ++serverId);
        paths.push_back(file);
    }
    std::printf("%d files in %d folders set up in %.1f s (%s)\n", files, folders,
                SecondsSince(setUp), sync.c_str());

    std::vector<double> ratios, scanTimes, findTimes, bytesPerFile;
    // The quotes keep the shell from splitting the path. The doubled backslash reaches find as \n,
    // which its own -printf expands.
    const std::string find = "find '" + sync.string() + "' -printf '%i %s %T@\\n' > /dev/null";
    const int changed = std::max(1, files / 100);
    for (int repeat = 0; repeat < repeats; ++repeat) {
        // Another 1% each time: a third edited, a third renamed, a third
        // moved to the next folder.
        for (int c = 0; c < changed; ++c) {
            // The step of 97 spreads the changes over the folders, and 7919 shifts the start in
            // each repeat. With 100,000 files the 1,000 changes reach index 999 * 97 = 96903 in
            // the first repeat, so no file is picked twice there.
            const size_t n = (size_t(repeat) * 7919 + size_t(c) * 97) % paths.size();
            // A reference into the vector: the cases below write the new path back through it, or
            // a later repeat would look for the file under its old name.
            fs::path& file = paths[n];
            switch (c % 3) {
                case 0:
                    // Appending changes the size as well as the time. The time is then set by hand
                    // and differs by a second from repeat to repeat, whatever the clock says.
                    std::ofstream(file, std::ios::binary | std::ios::app) << " edited";
                    SetFileUnixTimes(Windows(file), 1700000000 + repeat, 1700000000 + repeat);
                    break;
                case 1: {
                    fs::path renamed = file;
                    // The repeat's number in front makes the name new even for a file renamed
                    // before: f97.txt becomes r0-f97.txt, and could later become r2-r0-f97.txt.
                    renamed.replace_filename("r" + std::to_string(repeat) + "-" +
                                             file.filename().string());
                    fs::rename(file, renamed);
                    file = renamed;
                    break;
                }
                default: {
                    // The target follows from the index in the vector, not from where the file
                    // lies now. Of 100 folders, index 194 goes to d1 and index 99500 wraps round
                    // to d0.
                    const int target = int((n / kFilesPerFolder + 1) % size_t(folders));
                    const fs::path moved = sync / ("d" + std::to_string(target)) / file.filename();
                    // A file that an earlier repeat moved may already be in its target folder. It
                    // then stays as it is, and this step makes no change.
                    if (fs::exists(moved)) {
                        break;
                    }
                    fs::rename(file, moved);
                    file = moved;
                    break;
                }
            }
        }
        // A new manager for each repeat, so that the count checked below holds this repeat's
        // records only.
        fileopstest::RecordingManager manager;
        ResetPeak();
        const long before = StatusKiB("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        double diskSeconds = 0;
        {
            // The run lives in a block of its own so that the time taken below includes its
            // destruction. The reader holds syncPath by reference, which outlives it.
            CNodeBankDeltaSync run(kSid, u"acct", kVault, u"", &manager, bank,
                                   [&syncPath](const VaultKey&, std::u16string& path) {
                                       path = syncPath;
                                       return S_OK;
                                   });
            if (!run.ScanDisk()) {
                Fail("the scan failed");
            }
            diskSeconds = SecondsSince(start);
            // The steps run from left to right and stop at the first that fails: folders are
            // submitted before items, and the unchanged rows are settled last.
            if (!run.ReconcileLocalChanges() || !run.ReconcileIncompleteRevisions() ||
                !run.SubmitFolderNodes() || !run.SubmitItemNodes() || !run.SettleUnchangedRows()) {
                Fail("the run failed");
            }
        }
        const double scanSeconds = SecondsSince(start);
        const long peak = StatusKiB("VmHWM");
        // The margin leaves room for the moves skipped above: 1,000 changes need at least 900
        // records.
        if (manager.submitted.size() < size_t(changed) * 9 / 10) {
            Fail("changes not found");
        }
        // find sees the same changed tree after the scan has walked it; its time includes starting
        // the shell.
        const auto findStart = std::chrono::steady_clock::now();
        if (std::system(find.c_str()) != 0) {
            Fail("find failed");
        }
        const double findSeconds = SecondsSince(findStart);
        scanTimes.push_back(scanSeconds);
        findTimes.push_back(findSeconds);
        ratios.push_back(scanSeconds / findSeconds);
        // The sizes are in KiB: a growth of 20,000 KiB over 100,000 files is 204.8 bytes per file.
        bytesPerFile.push_back(double(peak - before) * 1024.0 / files);
        std::printf(
            "repeat %d: scan and reconciliation %.3f s (the scan %.3f s, %zu records), find "
            "%.3f s, ratio %.2f, memory %.0f bytes per file\n",
            repeat + 1, scanSeconds, diskSeconds, manager.submitted.size(), findSeconds,
            scanSeconds / findSeconds, bytesPerFile.back());
        // The work was handed over; the rows are written back in step in both
        // tables, as the commands would leave them.
        NodeBankOperationMap pending;
        // Without this write-back the next repeat would meet these rows again on top of its own
        // changes, and its figures would grow with the repeat's number.
        bank->GetUnsyncedLocalRows(kSid, kVault, pending);
        for (auto& [path, row] : pending) {
            row->SetState(NODEBANK_STATE_IN_STEP);
            row->IsFolder() ? bank->UpdateFolder(row, false, false)
                            : bank->UpdateFile(row, false, false);
            row->Release();
        }
    }
    // Sorted in place because the lowest and highest ratios are read from its two ends.
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio to find: median %.2f, min %.2f, max %.2f over %d repeats\n", Median(ratios),
                ratios.front(), ratios.back(), repeats);
    std::printf("scan median %.3f s, find median %.3f s, memory median %.0f bytes per file\n",
                Median(scanTimes), Median(findTimes), Median(bytesPerFile));
    bank->Release();
    fs::remove_all(root);
    return 0;
}
