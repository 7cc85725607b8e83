// Small uploads as the service makes them: new-file changes handed to the
// operations manager, run by command threads on the pool (the cache, the
// vault settings in the settings daemon, the back-end client), against our
// libcurl driver making the same upload requests with the same number of
// threads, each over one reused connection. Both go to one testbed in this
// process whose every REST request waits --latency-ms first. The runs take
// turns within each round; each figure is the median of the rounds with its
// spread (lowest and highest), and the ratio is the threads' figure over the
// driver's.
//
// cmdthread_bench [--files N] [--file-bytes N] [--latency-ms N] [--repeat N] [--dir PATH]
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/CacheBenchRoots.h"
#include "bench/ServiceBench.h"
#include "bench/CurlUploadDriver.h"
#include "bench/UploadBench.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "runtime/vxset/tests/VxSetHarness.h"
#include "service/backend/PyrelClient.h"
#include "service/core/CommandThread.h"
#include "service/core/ServiceObjects.h"
#include "service/fileops/FileFolderOperationsManager.h"
// After the platform's file header: the HTTP library's system headers define
// a macro of one of its names.
#include "platform/paths/ShellFolders.h"
#include "testbed/Server.h"

namespace fs = std::filesystem;

namespace {

// Uploads equal sets of files along two paths into one vault of an in-process server and compares
// the rates. threadsRun hands changes to the operations manager and waits until none is pending,
// while peerRun lets plain threads take files from a shared counter and post them with libcurl.
// Both write their files before the clock starts and add their failures to one count, which
// decides the exit code. The set-up goes from the settings daemon through the server and the
// stored settings to the client, the cache, the pool and the manager, and each step relies on
// earlier ones.
constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kAccount = u"bench";
// The loops and the arrays of rates in main use the length 4 directly, so they have to change
// together with this list.
constexpr DWORD kThreadCounts[] = {1, 2, 4, 8};

// SettingsSource has no parameter for the factory and finds it here, so it has to be loaded before
// the source is registered.
PFN_GetFactory g_vxSet = nullptr;

HRESULT SettingsSource(ISettingsManager** out) {
    *out = vxsettest::CreateVxSetObject<ISettingsManager>(g_vxSet, CLSID_VxSettingsManager,
                                                          IID_ISettingsManager);
    return *out ? VOR_S_OK : VOR_E_NOINTERFACE;
}

// The folder may be given relative to the working directory, so it is made absolute before the
// conversion.
std::u16string Windows(const fs::path& hostPath) {
    return HostPathToWindows(fs::absolute(hostPath).string()).windowsPath;
}

}  // namespace

int main(int argc, char** argv) {
    UploadBenchSettings settings;
    settings.dir = (fs::temp_directory_path() / "vx-cmdthread-bench").string();
    settings.repeat = 3;
    uint32_t latencyMs = 20;
    // Looks at the arguments in pairs of name and value and picks out the latency only; Parse goes
    // over the whole list afterwards.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--latency-ms") {
            latencyMs = uint32_t(std::stoul(argv[i + 1]));
        }
    }
    if (!settings.Parse(argc, argv, "cmdthread_bench")) {
        return 2;
    }
    // libcurl's global set-up comes before any thread that uses the library, and its counterpart
    // is the last step of the clean-up.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::error_code ec;
    // With an error code the call does not throw. Files left by an earlier run are gone before the
    // new folders are made.
    fs::remove_all(settings.dir, ec);
    const fs::path root = fs::absolute(settings.dir);
    fs::create_directories(root / "sync" / ".kx.cache");
    fs::create_directories(root / "peer");
    fs::create_directories(TempHostPath());

    // The settings daemon and the cache's roots.
    vxsettest::CDaemon daemon;
    g_vxSet = vxsettest::LoadVxSet(VX_BIN_DIR);
    if (!g_vxSet || !daemon.Start(VX_BIN_DIR, (root / "settings").string())) {
        std::fprintf(stderr, "cmdthread_bench: no settings daemon\n");
        return 1;
    }
    cachebench::Roots roots;
    CSettingsManagerRef::SetSource(&SettingsSource);

    testbed::Testbed server;
    testbed::Options options;
    options.stateDir = (root / "testbed").string();
    options.latencyMs = latencyMs;
    std::string error;
    if (!server.Start(options, &error)) {
        std::fprintf(stderr, "testbed: %s\n", error.c_str());
        return 1;
    }
    std::string url, token, peerToken, vault;
    {
        const auto lines = testbed::ParseConfig(server.EndpointText(), &error);
        for (const auto& line : *lines) {
            if (line.values.count("http_url")) {
                url = line.values.at("http_url");
            }
        }
        // The server is already running and shares this state with its own threads, so the lock is
        // held while the account, the vault and the tokens are handled. The account is a reference
        // into that state.
        std::lock_guard lock(server.state.mutex);
        const auto& account = server.state.Accounts().begin()->second;
        const uint64_t vaultId = server.state.VaultsOf(account.userId).front()->id;
        vault = std::to_string(vaultId);
        // Each side gets a token under its own client name, but for the same account and vault, so
        // both uploads go to the same place.
        token = server.state.IssueToken(testbed::TokenKind::Vault, account.userId, vaultId,
                                        "bench-client");
        peerToken = server.state.IssueToken(testbed::TokenKind::Vault, account.userId, vaultId,
                                            "bench-peer");
        // Lifts the quota far above what the rounds can upload. Half the range leaves room to add
        // sizes to it without overflow.
        server.state.FindVault(vaultId)->quotaBytes = UINT64_MAX / 2;
    }
    // Widening character by character is enough here, because the id consists of decimal digits.
    const std::u16string vaultId(vault.begin(), vault.end());
    const std::u16string syncFolder = Windows(root / "sync") + u"\\";
    {
        CSettingsAccess access;
        // The client gets the same server and the same /pyrel base that peerRun puts in its upload
        // address.
        const std::u16string base = Utf8ToWide(url);
        access.SetString(u"WMB\\kx\\Urls", u"PyrelURL", base + u"/pyrel", false);
        access.SetString(u"WMB\\kx\\Urls", u"SyncServiceURL", base + u"/sync", false);
        access.SetDword(NS_TARVO_UTILS::kNetworkStateKey, NS_TARVO_UTILS::kNetworkStateValue, 1,
                        false);
        access.SetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue, 0, false);
        servicebench::StoreBoundVault(kSid, kAccount, vaultId, syncFolder, Utf8ToWide(token));
    }

    CPyrelClient* client = servicebench::StartPyrelClient(u"cmdthread-bench");

    CVorNodeBank* bank = cachebench::OpenCacheIn(root / "appdata");
    if (!bank) {
        std::fprintf(stderr, "cmdthread_bench: no cache\n");
        return 1;
    }
    // The pool starts with one thread; threadsRun sets the count that each measurement needs.
    CCommandThreadPool pool(1);
    CFileFolderOperationsManager* manager = servicebench::StartManager(bank, &pool, kSid, vaultId);

    // Only the main thread changes this count. The peer's workers add to an atomic of their own,
    // which is added here once they have been joined.
    int failures = 0;
    const auto threadsRun = [&](DWORD threads, const std::string& prefix) {
        std::vector<std::u16string> paths;
        for (size_t i = 0; i < settings.files; ++i) {
            const fs::path file = root / "sync" / (prefix + std::to_string(i));
            // File i has the same size and the same number i + 1 in peerRun, so both sides upload
            // like for like.
            benchcurl::WriteRandom(file.string(), settings.fileBytes, uint32_t(i + 1));
            paths.push_back(Windows(file));
        }
        // The thread count is set before the clock starts, so this call is not part of the rate.
        pool.SetThreadCount(threads);
        const auto start = std::chrono::steady_clock::now();
        for (const std::u16string& path : paths) {
            CFileFolderInfo change;
            vxschema::kavora::ServiceItem item;
            item.set_path(WideToUtf8(path));
            // The name is what follows the last backslash, for example c0-1-5 for the sixth file
            // of the first round with two threads.
            item.set_name(WideToUtf8(path.substr(path.find_last_of(u'\\') + 1)));
            item.set_type(vxschema::kavora::FILE);
            item.set_size(settings.fileBytes);
            change.SetKind(CMD_UPLOAD_NEW_FILE);
            change.SetServiceItem(item);
            change.SetUserSid(kSid);
            change.SetAccountId(kAccount);
            change.SetVaultId(vaultId);
            change.SetSyncFolder(syncFolder);
            change.SetMachineId(u"bench-client");
            // A refused change counts as one failure and the loop goes on with the next file.
            failures += manager->AddOperation(change) != FFOM_ACCEPTED;
        }
        // The clock stops only when nothing is pending, so the rate covers finished uploads and
        // not just their hand-over. Polling can add about a millisecond. The wait also leaves the
        // pool idle before the next run changes its size.
        while (manager->GetPendingCount() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = SecondsSince(start);
        failures += int(manager->GetErrorCount());
        return double(settings.files) / seconds;
    };
    const auto peerRun = [&](DWORD threads, const std::string& prefix) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < settings.files; ++i) {
            paths.push_back((root / "peer" / (prefix + std::to_string(i))).string());
            benchcurl::WriteRandom(paths.back(), settings.fileBytes, uint32_t(i + 1));
        }
        // Each worker takes the next free index, so a slow upload does not hold up the others.
        // With two threads and three files the indexes 0, 1 and 2 are uploaded, and 3 and 4 end
        // the two loops.
        std::atomic<size_t> next{0};
        std::atomic<int> failed{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (DWORD t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                // One driver per thread, made outside the loop, so that its connection can serve
                // all the files this worker takes.
                benchcurl::CurlDriver peer;
                for (size_t i = next++; i < paths.size(); i = next++) {
                    failed += peer.Upload(url + "/pyrel/files/", peerToken, paths[i], 0) != 200;
                }
            });
        }
        // The workers use the locals of this function by reference, so they have to end before it
        // returns, and before the time and the failures are read.
        for (std::thread& worker : workers) {
            worker.join();
        }
        const double seconds = SecondsSince(start);
        failures += failed;
        return double(settings.files) / seconds;
    };

    std::vector<double> threadRates[4], peerRates[4];
    for (int round = 0; round < settings.repeat; ++round) {
        for (size_t k = 0; k < 4; ++k) {
            // Round and thread count are part of each name, such as c2-3-5 and p2-3-5, so no
            // upload meets a file from an earlier run.
            const std::string tag = std::to_string(round) + "-" + std::to_string(k) + "-";
            threadRates[k].push_back(threadsRun(kThreadCounts[k], "c" + tag));
            peerRates[k].push_back(peerRun(kThreadCounts[k], "p" + tag));
        }
    }
    std::printf(
        "cmdthread_bench: %d rounds, %zu files of %zu bytes, %u ms latency per request (median "
        "[lowest..highest])\n",
        settings.repeat, settings.files, settings.fileBytes, latencyMs);
    for (size_t k = 0; k < 4; ++k) {
        const BenchStats c = Summarize(threadRates[k]), p = Summarize(peerRates[k]);
        std::vector<double> ratios;
        // The ratio is formed within each round and summarized afterwards, so a slow spell that
        // hits both sides of a round largely cancels out. Rates of 100 against 80 and 120 against
        // 100 give 1.25 and 1.20.
        for (size_t i = 0; i < threadRates[k].size(); ++i) {
            ratios.push_back(threadRates[k][i] / peerRates[k][i]);
        }
        const BenchStats r = Summarize(ratios);
        std::printf(
            "%u thread(s)  command threads %7.1f files/s [%.1f..%.1f]   libcurl %7.1f files/s "
            "[%.1f..%.1f]   ratio %.2f [%.2f..%.2f]\n",
            unsigned(kThreadCounts[k]), c.median, c.low, c.high, p.median, p.low, p.high,
            r.median, r.low, r.high);
    }

    // The pool stops first because its threads work with the manager, the cache and the client.
    // The shared pointers are cleared before the objects are released, and the settings source is
    // taken away before its daemon stops.
    pool.Stop();
    CServiceObjects::SetOperationsManager(nullptr);
    CServiceObjects::SetNodeBank(nullptr);
    manager->Release();
    bank->Release();
    client->Release();
    server.Stop();
    CSettingsManagerRef::SetSource(nullptr);
    daemon.Stop();
    fs::remove_all(settings.dir, ec);
    curl_global_cleanup();
    // Checked after the report and the clean-up, so a run with failed uploads still prints its
    // figures but ends with 1.
    if (failures) {
        std::fprintf(stderr, "cmdthread_bench: %d uploads failed\n", failures);
        return 1;
    }
    return 0;
}
