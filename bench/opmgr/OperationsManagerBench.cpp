// The operations manager over the real cache (through Stowcli.dll) with
// 1,000, 10,000 and 100,000 records pending: the cost of AddOperation for new
// records (each writes its cache row), of merges into pending records, and of
// completions reported by a command thread that does nothing; then the cost
// of IsPathPending while a reconciliation runs against the cost with none
// running. Each measure is repeated; the median and the spread (min..max) of
// the repeats are printed, with the ratio of the cost per operation at each
// size to the cost at the smallest, and the ratio with to without a
// reconciliation.
//   opmgr_bench [folder for the databases, default /dev/shm/vx-opmgr-bench]
//               [--sizes 1000,10000,100000] [--repeats 7]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "include/ModuleLoader.h"
#include "platform/paths/PathMap.h"
#include "bench/CacheBenchRoots.h"
#include "service/cache/VorNodeBank.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace fs = std::filesystem;

namespace {

constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kVault = u"4711";
// Both the loop bodies and the divisor given to MicrosPerOp use this count, so a change here keeps
// the cost per operation right.
constexpr int kOperationsPerRepeat = 1000;
constexpr int kQueriesPerRepeat = 200000;

// The command thread's item; this pool never runs it, the bench reports for it.
class Item : public CCommandPoolItem {
public:
    // Each item holds its own reference to the record, so the record outlives the item however
    // long the pool keeps it queued; the destructor gives the reference back.
    explicit Item(CFileFolderOperation* record) : m_record(record) { m_record->AddRef(); }
    ~Item() override { m_record->Release(); }
    bool IsSimpleTransfer() const override { return true; }
    void Run(HANDLE) override {}

private:
    CFileFolderOperation* m_record;
};

class HoldingPool : public CCommandThreadPool {
public:
    HoldingPool() : CCommandThreadPool(1) {}
    // Stops the pool while this class's override is still in force; once this destructor ends, a
    // virtual call would reach the base class. Close has already called Stop in a normal run, so
    // this is the second call.
    ~HoldingPool() override { Stop(); }

protected:
    // Refuses every item, so nothing posted is run by the pool and the records stay pending until
    // CompleteLast reports them.
    bool TakeNextItem(vxLib::WorkEntry&) override { return false; }
};

// Puts a hundred files in each folder: n = 250 gives C:\S\d2\f250.txt. The text is widened
// character by character, which is right because it holds ASCII only.
std::u16string PathOf(int64_t n) {
    const std::string text =
        "C:\\S\\d" + std::to_string(n / 100) + "\\f" + std::to_string(n) + ".txt";
    return std::u16string(text.begin(), text.end());
}

// The same n gives the same path each time, and that is what turns a second AddOperation for it
// into a merge instead of a new record. Both callers leave localId at 0.
CFileFolderInfo ChangeOf(int32_t kind, int64_t n, uint64_t localId = 0) {
    CFileFolderInfo change;
    CFileFolderInfo::ServiceItem item;
    const std::u16string path = PathOf(n);
    item.set_path(WideToUtf8(path));
    // The name is the part after the last backslash, f250.txt for n = 250.
    item.set_name(WideToUtf8(path.substr(path.find_last_of(u'\\') + 1)));
    item.set_type(vxschema::kavora::FILE);
    item.set_size(4096);
    change.SetServiceItem(item);
    change.SetKind(kind);
    change.SetUserSid(kSid);
    change.SetVaultId(kVault);
    change.SetSyncFolder(u"C:\\S\\");
    change.SetLocalId(localId);
    return change;
}

struct Stats {
    double median, min, max;
};

// Takes a copy because it sorts. The median is the element at size / 2: index 3 of 7 values, and
// the upper of the middle two for an even count. The list must not be empty, which main ensures by
// keeping repeats at 1 or more.
Stats Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// The spread is divided by the base's median too, not by the base's own spread, so the first size
// prints a ratio of 1.00 with its own relative spread around it.
void Print(const char* what, int64_t size, const Stats& stats, const Stats& base) {
    std::printf("%-34s %8lld  %9.2f us/op  (%.2f..%.2f)  ratio to smallest %.2f (%.2f..%.2f)\n",
                what, static_cast<long long>(size), stats.median, stats.min, stats.max,
                stats.median / base.median, stats.min / base.median, stats.max / base.median);
}

// count only divides the elapsed time, so the body has to do exactly that many operations: 1000 of
// them in 5 ms give 5 us/op.
template <class F>
double MicrosPerOp(int count, F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / count;
}

// Ends the process from any depth. std::exit does not destroy main's locals or return to its
// cleanup, so the database folder stays until an Open for the same size removes it.
void Fail(const char* what) {
    std::fprintf(stderr, "opmgr_bench: %s\n", what);
    std::exit(1);
}

// The command item factory captures this object's address, so a Bench must stay where it was built
// while the manager can still call the factory.
struct Bench {
    CVorNodeBank* bank = nullptr;
    CFileFolderOperationsManager* manager = nullptr;
    HoldingPool pool;
    // Records in the order the factory saw them. The pointers are plain: the reference is held by
    // the Item made beside each one.
    std::vector<CFileFolderOperation*> dispatched;
    // Number of the next unseen file. It only grows, so AddNew never names a path that an earlier
    // call used, even one already completed.
    int64_t next = 0;

    void Open(const fs::path& folder) {
        fs::remove_all(folder);
        fs::create_directories(folder / "kx");
        // The cache's folder has to be set before the bank is opened below, so that each size gets
        // a fresh database of its own.
        cachebench::AppDataFolder() = folder;
        if (FAILED(CreateModuleObject(&bank)) || bank->Open() != NODEBANK_SUCCESS) {
            Fail("cache not opened");
        }
        bool reset = false;
        if (FAILED(bank->EnsureSchema(reset))) {
            Fail("no schema");
        }
        if (FAILED(CreateModuleObject(&manager))) {
            Fail("no manager");
        }
        // The cache, the pool, the factory and the probe are all in place before the vault context
        // is made and the first operation is added.
        manager->AttachCache(bank);
        manager->SetCommandPool(&pool);
        manager->SetCommandItemFactory(
            [this](CFileFolderOperation* record, CFileFolderOperationsManager::VaultContext) {
                dispatched.push_back(record);
                return new Item(record);
            });
        manager->SetSyncActiveProbe([] { return true; });
        manager->EnsureVaultContext(kSid, kVault);
    }
    void Close() {
        // The pool stops first, so its thread is gone before the manager goes; the manager is
        // released before the bank it was attached to.
        pool.Stop();
        manager->Release();
        bank->Release();
    }
    // New uploads of files never seen; each writes its cache row.
    void AddNew(int count) {
        for (int i = 0; i < count; ++i) {
            if (manager->AddOperation(ChangeOf(CMD_UPLOAD_NEW_FILE, next++)) != FFOM_ACCEPTED) {
                Fail("a new record was not accepted");
            }
        }
    }
    // The last count records dispatched end, their commands done.
    void CompleteLast(int count) {
        // At least count records must have been dispatched, or this subtraction wraps. With 1000
        // records from the fill and 1000 new ones, from is 1000: entries 1000 to 1999 are
        // completed and the fill's records stay pending.
        const size_t from = dispatched.size() - size_t(count);
        for (size_t i = from; i < dispatched.size(); ++i) {
            dispatched[i]->ClearCommands();
            manager->OnCommandComplete(dispatched[i], 0, nullptr);
        }
        dispatched.resize(from);
    }
};

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = fs::exists("/dev/shm") ? "/dev/shm/vx-opmgr-bench" : "/tmp/vx-opmgr-bench";
    std::vector<int64_t> sizes = {1000, 10000, 100000};
    int repeats = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            // Cuts the list at each comma: "1000,10000" yields 1000 and leaves "10000", which has
            // no comma and empties the list. The merge loop takes remainders by these values, so
            // each must be positive.
            for (std::string list = argv[++i]; !list.empty();) {
                const size_t comma = list.find(',');
                sizes.push_back(std::atoll(list.substr(0, comma).c_str()));
                list = comma == std::string::npos ? "" : list.substr(comma + 1);
            }
        } else if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (arg.rfind("--", 0) != 0) {
            folder = arg;
        } else {
            std::fprintf(stderr, "usage: %s [folder] [--sizes a,b,c] [--repeats n]\n", argv[0]);
            return 2;
        }
    }
    const cachebench::Roots roots;
    std::printf("operations manager over the cache in %s, %d repeats of %d operations\n",
                folder.c_str(), repeats, kOperationsPerRepeat);

    Stats addBase{}, mergeBase{}, completeBase{};
    for (size_t s = 0; s < sizes.size(); ++s) {
        const int64_t size = sizes[s];
        Bench bench;
        bench.Open(folder / std::to_string(size));
        // The untimed fill: files 0 to size - 1 stay pending for all the measures that follow.
        bench.AddNew(int(size));
        std::vector<double> adds, merges, completions;
        for (int r = 0; r < repeats; ++r) {
            adds.push_back(
                MicrosPerOp(kOperationsPerRepeat, [&] { bench.AddNew(kOperationsPerRepeat); }));
            // Completes just the records added above, so each repeat starts with the same number
            // pending and the merges find only the fill's records.
            completions.push_back(MicrosPerOp(kOperationsPerRepeat,
                                              [&] { bench.CompleteLast(kOperationsPerRepeat); }));
            // Saves of files whose uploads wait: merged, nothing new posted.
            merges.push_back(MicrosPerOp(kOperationsPerRepeat, [&] {
                for (int i = 0; i < kOperationsPerRepeat; ++i) {
                    // Strides through the pending files instead of taking them in order. At size
                    // 1000 the first picks are 0, 919 and 838. 7919 is prime and shares no factor
                    // with the default sizes, so no file recurs until size picks have been made.
                    const int64_t n = (int64_t(r) * kOperationsPerRepeat + i) * 7919 % size;
                    bench.manager->AddOperation(ChangeOf(CMD_UPLOAD_NEW_FILE, n));
                }
            }));
        }
        // The merges' results are not looked at one by one; this count shows that they made no new
        // records and that the timed additions were all completed.
        if (bench.manager->GetPendingCount() != size_t(size)) {
            Fail("pending records changed during the merges");
        }
        const Stats add = Summarise(adds), merge = Summarise(merges),
                    complete = Summarise(completions);
        // The base is the first size listed, so "ratio to smallest" holds when the list starts
        // with its smallest size.
        if (s == 0) {
            addBase = add;
            mergeBase = merge;
            completeBase = complete;
        }
        Print("AddOperation, new record", size, add, addBase);
        Print("AddOperation, merge into pending", size, merge, mergeBase);
        Print("OnCommandComplete, no-op thread", size, complete, completeBase);

        if (s + 1 == sizes.size()) {
            // A reconciliation that walks the vault's rows in the cache meanwhile.
            std::atomic<bool> reconcile{false};
            std::atomic<bool> inside{false};
            bench.manager->SetVaultReconciler(
                [] {
                    return std::vector<VaultKey>{{kSid, u"acct", kVault}};
                },
                [&](const VaultKey&) {
                    // Tells the measuring thread that the reconciliation has begun; from then on
                    // the rows are walked again and again until reconcile is cleared.
                    inside = true;
                    NodeBankPathList paths;
                    while (reconcile.load()) {
                        paths.clear();
                        bench.bank->GetFilePaths(paths, kVault, kSid, false);
                    }
                    return S_OK;
                });
            std::vector<double> idle, busy;
            for (int r = 0; r < repeats; ++r) {
                idle.push_back(MicrosPerOp(kQueriesPerRepeat, [&] {
                    for (int i = 0; i < kQueriesPerRepeat; ++i) {
                        // Asks about a folder, not a file: d5 holds files 500 to 599, which are
                        // pending at any size of 600 or more.
                        bench.manager->IsPathPending(u"C:\\S\\d5");
                    }
                }));
                // Both flags are set before the thread starts. With reconcile still false the walk
                // would end at once, and an inside left true by the previous repeat would let the
                // queries start too early.
                reconcile = true;
                inside = false;
                std::thread reconciler([&] { bench.manager->ReconcileVaults(); });
                while (!inside.load()) {
                    std::this_thread::yield();
                }
                busy.push_back(MicrosPerOp(kQueriesPerRepeat, [&] {
                    for (int i = 0; i < kQueriesPerRepeat; ++i) {
                        bench.manager->IsPathPending(u"C:\\S\\d5");
                    }
                }));
                // Has to come before the join, since the reconciler returns only once this flag is
                // down.
                reconcile = false;
                reconciler.join();
            }
            const Stats without = Summarise(idle), with = Summarise(busy);
            std::printf("%-34s %8lld  %9.4f us/op  (%.4f..%.4f)\n",
                        "IsPathPending, no reconciliation", static_cast<long long>(size),
                        without.median, without.min, without.max);
            std::printf("%-34s %8lld  %9.4f us/op  (%.4f..%.4f)  ratio %.2f (%.2f..%.2f)\n",
                        "IsPathPending, reconciling", static_cast<long long>(size), with.median,
                        with.min, with.max, with.median / without.median, with.min / without.median,
                        with.max / without.median);
        }
        bench.Close();
        fs::remove_all(folder / std::to_string(size));
    }
    return 0;
}
