// The sync of many small files end to end, in real processes (settings
// daemon, testbed, service host with KXSvc.dll, session host with the folder
// watchers), side by side with two peers in the same run:
// - a tree of --files files of --file-bytes bytes (in folders of
//   --per-folder) is copied into the sync folder with `cp -r`; the time runs
//   until the testbed holds every file of it;
// - our libcurl driver uploads a tree of the same shape to a second account
//   of the same testbed, with as many threads as the service has command
//   threads, each over one reused connection (its folders made first);
// - `cp -r` of the tree to another folder of the same disk.
// Each round starts everything afresh; the ratios are taken within a round
// and reported as the median with the lowest and highest of the rounds.
//
// Then, per round, --samples times: one synced file is changed, and the time
// from the change to the first request of its upload at the testbed, less
// the configured cooldown, is that sample's overhead (median and p99 over all
// rounds). The request log is read every 2 ms.
//
// Memory: the service host's resident set once the vault is synced and idle,
// less the same with the empty vault, per synced file.
//
// CPU: the machine's busy CPU seconds during the service's sync and during the
// driver's upload, and each phase's by process (the hosts, the testbed, the
// settings daemon, the kernel's writeback; a process that ends within the
// phase, as cp does, counts in the machine's figure only). Where the machine's CPU is what
// bounds both, their ratio is what the times' ratio comes to.
//
// sync_bench [--files N] [--file-bytes N] [--per-folder N] [--repeat N]
//            [--samples N] [--cooldown-ms N] [--dir PATH]
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/CurlUploadDriver.h"
#include "bench/UploadBench.h"
#include "e2e/SyncHarness.h"

namespace fs = std::filesystem;
using e2e::Value;

namespace {

// The service's command threads as laid out (WMB\kx\maxThreads).
constexpr int kServiceThreads = 4;
constexpr auto kTreePollInterval = std::chrono::milliseconds(100);
constexpr auto kTreeListInterval = std::chrono::seconds(1);
constexpr auto kLogPollInterval = std::chrono::milliseconds(2);
// The service settles after its start and after a sync before its memory is read.
constexpr auto kSettle = std::chrono::seconds(3);

struct Options {
    UploadBenchSettings common;
    size_t perFolder = 100;
    int samples = 20;
    uint32_t cooldownMs = 300;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Calls visit with each process's pid, command name and the fields of its
// stat after the name, until visit answers false.
void ForEachProcess(
    const std::function<bool(pid_t, const std::string&, const std::string&)>& visit) {
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        if (!visit(pid, stat.substr(open + 1, close - open - 1), stat.substr(close + 1))) {
            break;
        }
    }
    if (proc) {
        closedir(proc);
    }
}

// The program's child with that command name (the harness keeps the pids).
pid_t ChildNamed(const std::string& name) {
    pid_t found = 0;
    ForEachProcess([&](pid_t pid, const std::string& command, const std::string& fields) {
        int parent = 0;
        char state = 0;
        std::sscanf(fields.c_str(), " %c %d", &state, &parent);
        if (parent == getpid() && command == name) {
            found = pid;
            return false;
        }
        return true;
    });
    return found;
}

// CPU seconds (user and system) of every process on the machine by command
// name, kernel workers as one; the phases are compared by what they cost the
// whole machine, as the service's work is spread over several processes.
std::map<std::string, double> ProcessCpuSeconds() {
    std::map<std::string, double> byName;
    const double tick = double(sysconf(_SC_CLK_TCK));
    ForEachProcess([&](pid_t, const std::string& command, const std::string& fields) {
        // State and ten more fields, then utime and stime.
        std::istringstream in(fields);
        std::string skipped;
        for (int i = 0; i < 11; ++i) {
            in >> skipped;
        }
        uint64_t user = 0, system = 0;
        in >> user >> system;
        byName[command.rfind("kworker", 0) == 0 ? "kernel workers" : command] +=
            double(user + system) / tick;
        return true;
    });
    return byName;
}

// The machine's busy CPU seconds (user, nice, system) since boot.
double MachineCpuSeconds() {
    std::istringstream in(ReadText("/proc/stat"));
    std::string cpu;
    uint64_t user = 0, nice = 0, system = 0;
    in >> cpu >> user >> nice >> system;
    return double(user + nice + system) / double(sysconf(_SC_CLK_TCK));
}

// The processes that used a tenth of a second or more since `before`, most first.
std::string CpuSince(const std::map<std::string, double>& before) {
    std::vector<std::pair<double, std::string>> used;
    for (const auto& [name, seconds] : ProcessCpuSeconds()) {
        const auto it = before.find(name);
        const double spent = seconds - (it == before.end() ? 0 : it->second);
        if (spent >= 0.1) {
            used.emplace_back(spent, name);
        }
    }
    std::sort(used.rbegin(), used.rend());
    std::string text;
    for (const auto& [seconds, name] : used) {
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.2f s", text.empty() ? "" : ", ", name.c_str(),
                      seconds);
        text += part;
    }
    return text;
}

// Resident set in bytes.
uint64_t ResidentBytes(pid_t pid) {
    std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return 0;
}

// A request of the testbed's log: "seq\tconnection\tmethod\ttarget\tstatus",
// its header lines below it indented by a tab.
struct LoggedRequest {
    uint64_t seq = 0;
    std::string connection, method, target;
    int status = 0;
};

std::vector<LoggedRequest> ParseLog(const std::string& log) {
    std::vector<LoggedRequest> requests;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '\t') {
            continue;
        }
        std::istringstream fields(line);
        std::string seq, status;
        LoggedRequest request;
        std::getline(fields, seq, '\t');
        std::getline(fields, request.connection, '\t');
        std::getline(fields, request.method, '\t');
        std::getline(fields, request.target, '\t');
        std::getline(fields, status, '\t');
        request.seq = std::strtoull(seq.c_str(), nullptr, 10);
        request.status = std::atoi(status.c_str());
        requests.push_back(std::move(request));
    }
    return requests;
}

double RunCopy(const std::string& from, const std::string& to) {
    const std::string command = "cp -r '" + from + "' '" + to + "'";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "sync_bench: %s failed\n", command.c_str());
        return -1;
    }
    return SecondsSince(start);
}

// The tree "d<k>/f<i>" of random files below root.
std::vector<std::string> MakeTree(const fs::path& root, const Options& o, uint32_t seed) {
    std::vector<std::string> relative;
    for (size_t i = 0; i < o.common.files; ++i) {
        const std::string folder = "d" + std::to_string(i / o.perFolder);
        if (i % o.perFolder == 0) {
            fs::create_directories(root / folder);
        }
        relative.push_back(folder + "/f" + std::to_string(i));
        benchcurl::WriteRandom((root / relative.back()).string(), o.common.fileBytes,
                               seed + uint32_t(i));
    }
    return relative;
}

size_t FilesBelow(const e2e::Tree& tree, const std::string& prefix) {
    size_t count = 0;
    for (const auto& [path, entry] : tree) {
        count += !entry.folder && path.rfind(prefix, 0) == 0;
    }
    return count;
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p * double(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Round {
    double service = 0, driver = 0, copy = 0;
    // The machine's CPU seconds in each phase, and each phase's by process.
    double serviceCpu = 0, driverCpu = 0;
    std::string serviceCpuByProcess, driverCpuByProcess;
    // The testbed's requests in the service's sync, by method and the first
    // two parts of the path, and the connections they came on.
    std::map<std::string, size_t> serviceRequests;
    std::set<std::string> serviceConnections;
    std::vector<double> overheadsMs;
    double bytesPerFile = 0;
};

class CBenchRound {
public:
    CBenchRound(const Options& o, const fs::path& root) : m_o(o), m_root(root) {}

    bool Run(Round& round) {
        setenv("VX_ROOT", m_root.c_str(), 1);
        e2e::RunOptions run;
        run.cooldownMs = m_o.cooldownMs;
        if (!m_run.Start(run)) {
            return Fail("start: " + m_run.Error() + "\n" + m_run.Logs());
        }
        const std::string endpoint = ReadText((m_root / "testbed" / "endpoint").string());
        m_httpsUrl = Value(endpoint, "https_url");
        m_caFile = Value(endpoint, "ca_file");
        const pid_t service = ChildNamed("vxsvchost");
        std::this_thread::sleep_for(kSettle);
        const uint64_t baseline = service ? ResidentBytes(service) : 0;

        const fs::path source = m_root / "source";
        const fs::path peerSource = m_root / "peer-source";
        // The driver's files differ in content from the service's, so that
        // neither finds its blobs stored already.
        const std::vector<std::string> files = MakeTree(source, m_o, 1);
        MakeTree(peerSource, m_o, 1u << 30);

        round.copy = RunCopy(source.string(), (m_root / "copy").string());
        round.service = SyncTree(source, round);
        round.driver = DriverUpload(peerSource, files, round);
        if (round.copy < 0 || round.service < 0 || round.driver < 0) {
            return false;
        }
        for (int i = 0; i < m_o.samples; ++i) {
            double ms = 0;
            if (!ChangeToUploadStart(files[size_t(i) * 7919 % files.size()], i, ms)) {
                return false;
            }
            round.overheadsMs.push_back(ms);
        }
        std::this_thread::sleep_for(kSettle);
        const uint64_t synced = service ? ResidentBytes(service) : 0;
        round.bytesPerFile = (double(synced) - double(baseline)) / double(m_o.common.files);
        if (!m_run.Stop()) {
            return Fail("a host did not stop cleanly");
        }
        return true;
    }

private:
    bool Fail(const std::string& what) {
        std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
        return false;
    }

    // cp -r into the sync folder, until the testbed holds every file.
    double SyncTree(const fs::path& source, Round& round) {
        // The tree is listed once the request log shows an upload answered
        // per file, and at least every second: listing takes the store's lock
        // over every item (13 ms at 10,000 files), and listed at each poll it
        // held back the very uploads it waited for. The log has its own lock.
        uint64_t since = LastLogged(m_run.Admin("GET", "/log?since=0"));
        const double cpuBefore = MachineCpuSeconds();
        const auto processesBefore = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (RunCopy(source.string(), m_run.Folder() + "/tree") < 0) {
            return -1;
        }
        const auto deadline = start + std::chrono::seconds(60 + m_o.common.files / 10);
        size_t stored = 0;
        auto listed = start;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (stored >= m_o.common.files || now - listed >= kTreeListInterval) {
                listed = now;
                if (FilesBelow(m_run.ServerTree(), "/tree/") >= m_o.common.files) {
                    break;
                }
            }
            if (now > deadline) {
                Fail("the testbed did not get every file\n" + m_run.Logs());
                return -1;
            }
            std::this_thread::sleep_for(kTreePollInterval);
            stored += StoredUploads(m_run.Admin("GET", "/log?since=" + std::to_string(since)),
                                    since, round);
        }
        const double seconds = SecondsSince(start);
        round.serviceCpu = MachineCpuSeconds() - cpuBefore;
        round.serviceCpuByProcess = CpuSince(processesBefore);
        return seconds;
    }

    double DriverUpload(const fs::path& source, const std::vector<std::string>& files,
                        Round& round) {
        const std::string account =
            m_run.Admin("POST", "/accounts?name=peer" + std::to_string(getpid()));
        const std::string user = Value(account, "user_id"), vault = Value(account, "vault_id");
        const std::string token = Value(
            m_run.Admin("POST", "/tokens?user=" + user + "&vault=" + vault + "&endpoint=bench-peer"),
            "token");
        if (token.empty()) {
            Fail("no account for the driver");
            return -1;
        }
        const double cpuBefore = MachineCpuSeconds();
        const auto processesBefore = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::vector<uint64_t> folderIds;
        for (size_t k = 0; k * m_o.perFolder < files.size(); ++k) {
            const std::string made = m_run.Admin(
                "POST", "/folders?vault=" + vault + "&path=/tree/d" + std::to_string(k));
            folderIds.push_back(std::strtoull(Value(made, "id").c_str(), nullptr, 10));
        }
        std::atomic<size_t> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kServiceThreads; ++t) {
            workers.emplace_back([&] {
                benchcurl::CurlDriver peer;
                peer.SetCaFile(m_caFile);
                for (size_t i = next++; i < files.size(); i = next++) {
                    failed += peer.Upload(m_httpsUrl + "/pyrel/files/", token,
                                          (source / files[i]).string(),
                                          folderIds[i / m_o.perFolder]) != 200;
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        const double seconds = SecondsSince(start);
        round.driverCpu = MachineCpuSeconds() - cpuBefore;
        round.driverCpuByProcess = CpuSince(processesBefore);
        if (failed != 0) {
            Fail(std::to_string(failed.load()) + " uploads of the driver failed");
            return -1;
        }
        return seconds;
    }

    // The last sequence number of the testbed's request log.
    uint64_t LastLogged(const std::string& log) {
        uint64_t last = 0;
        for (const LoggedRequest& request : ParseLog(log)) {
            last = std::max(last, request.seq);
        }
        return last;
    }

    // The uploads of files the log shows answered with success; since moves
    // on to the last request read, and the round counts the requests.
    size_t StoredUploads(const std::string& log, uint64_t& since, Round& round) {
        size_t stored = 0;
        for (const LoggedRequest& request : ParseLog(log)) {
            since = std::max(since, request.seq);
            const std::string path = request.target.substr(0, request.target.find('?'));
            const size_t second = path.find('/', path.find('/', 1) + 1);
            ++round.serviceRequests[request.method + " " + path.substr(0, second)];
            round.serviceConnections.insert(request.connection);
            if (request.target.rfind("/pyrel/files", 0) == 0 && request.status >= 200 &&
                request.status < 300) {
                ++stored;
            }
        }
        return stored;
    }

    // Whether the log holds a request of a transfer: the upload itself or the
    // signature a delta upload starts with (listings, which the push feed
    // leads to, and admin calls are not).
    bool HasUploadRequest(const std::string& log) {
        for (const LoggedRequest& request : ParseLog(log)) {
            if (request.target.rfind("/pyrel/files", 0) == 0 ||
                request.target.rfind("/sync/", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    bool ChangeToUploadStart(const std::string& relative, int sample, double& overheadMs) {
        const std::string path = m_run.Folder() + "/tree/" + relative;
        const uint64_t since = LastLogged(m_run.Admin("GET", "/log?since=0"));
        std::string content(m_o.common.fileBytes, char('a' + sample % 26));
        content += std::to_string(sample);
        const auto start = std::chrono::steady_clock::now();
        if (!e2e::WriteFile(path, content)) {
            return Fail("cannot change " + path);
        }
        const auto deadline = start + std::chrono::seconds(60);
        while (!HasUploadRequest(m_run.Admin("GET", "/log?since=" + std::to_string(since)))) {
            if (std::chrono::steady_clock::now() > deadline) {
                return Fail("the change of " + path + " was not uploaded");
            }
            std::this_thread::sleep_for(kLogPollInterval);
        }
        overheadMs = SecondsSince(start) * 1000.0 - double(m_o.cooldownMs);
        // The upload ends before the next change.
        const e2e::Entry expected = e2e::FileEntry(content);
        const bool done = m_run.WaitUntilSame(
            [&](const e2e::Tree& tree) {
                auto found = tree.find("/tree/" + relative);
                return found != tree.end() && found->second == expected;
            },
            60000);
        return done || Fail("the change of " + path + " did not reach the testbed");
    }

    const Options& m_o;
    fs::path m_root;
    e2e::CSyncRun m_run;
    std::string m_httpsUrl;
    std::string m_caFile;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.common.files = 10000;
    o.common.repeat = 3;
    o.common.dir = (fs::temp_directory_path() / "vx-sync-bench").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const uint64_t value = testbed::ParseDecimal(argv[i + 1]).value_or(0);
        if (arg == "--per-folder" && value > 0) {
            o.perFolder = value;
        } else if (arg == "--samples") {
            o.samples = int(value);
        } else if (arg == "--cooldown-ms") {
            o.cooldownMs = uint32_t(value);
        }
    }
    if (!o.common.Parse(argc, argv, "sync_bench")) {
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> toDriver, toCopy, service, driver, copy, overheads, perFile;
    std::vector<double> serviceCpu, driverCpu, cpuToDriver;
    for (int r = 0; r < o.common.repeat; ++r) {
        const fs::path root = fs::absolute(o.common.dir) / ("round" + std::to_string(r));
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::create_directories(root);
        Round round;
        bool ok = false;
        {
            CBenchRound bench(o, root);
            ok = bench.Run(round);
        }
        fs::remove_all(root, ec);
        if (!ok) {
            return 1;
        }
        std::printf(
            "round %d: service %.2f s (%.1f CPU s), driver %.2f s (%.1f CPU s), cp -r %.3f s, "
            "%.0f bytes per file\n  CPU in the service's sync: %s\n"
            "  CPU in the driver's upload: %s\n",
            r + 1, round.service, round.serviceCpu, round.driver, round.driverCpu, round.copy,
            round.bytesPerFile, round.serviceCpuByProcess.c_str(),
            round.driverCpuByProcess.c_str());
        std::string requests;
        for (const auto& [kind, count] : round.serviceRequests) {
            requests += (requests.empty() ? "" : ", ") + kind + " " + std::to_string(count);
        }
        requests += "; " + std::to_string(round.serviceConnections.size()) + " connections";
        std::printf("  testbed requests in the service's sync: %s\n", requests.c_str());
        std::fflush(stdout);
        service.push_back(round.service);
        driver.push_back(round.driver);
        copy.push_back(round.copy);
        toDriver.push_back(round.service / round.driver);
        serviceCpu.push_back(round.serviceCpu);
        driverCpu.push_back(round.driverCpu);
        cpuToDriver.push_back(round.serviceCpu / std::max(round.driverCpu, 0.01));
        toCopy.push_back(round.service / round.copy);
        overheads.insert(overheads.end(), round.overheadsMs.begin(), round.overheadsMs.end());
        perFile.push_back(round.bytesPerFile);
    }
    curl_global_cleanup();

    const auto line = [](const char* what, const std::vector<double>& values, const char* unit) {
        const BenchStats s = Summarize(values);
        std::printf("  %-34s %10.3f %s [%.3f..%.3f]\n", what, s.median, unit, s.low, s.high);
    };
    std::printf("sync_bench: %d rounds, %zu files of %zu bytes in folders of %zu, %d threads, "
                "cooldown %u ms (median [lowest..highest])\n",
                o.common.repeat, o.common.files, o.common.fileBytes, o.perFolder, kServiceThreads,
                o.cooldownMs);
    line("service (cp -r into the sync folder)", service, "s");
    line("libcurl driver", driver, "s");
    line("cp -r", copy, "s");
    line("service / driver", toDriver, "x");
    line("service / cp -r", toCopy, "x");
    line("machine CPU, service's sync", serviceCpu, "s");
    line("machine CPU, driver's upload", driverCpu, "s");
    line("machine CPU, service / driver", cpuToDriver, "x");
    if (!overheads.empty()) {
        std::printf("  change to upload start beyond the cooldown: median %.1f ms, p99 %.1f ms "
                    "[%.1f..%.1f] over %zu changes\n",
                    Percentile(overheads, 0.5), Percentile(overheads, 0.99),
                    Summarize(overheads).low, Summarize(overheads).high, overheads.size());
    }
    line("idle memory per synced file", perFile, "bytes");
    return 0;
}
