// A driver: `cp -r` of 10,000 small files into a watched folder, measured two
// ways in one run, side by side, repeat after repeat:
// - the peer: a bare loop reading raw inotify events of the folder until the
//   copy's end marker appears (events per second);
// - the folder activity manager: change reports delivered to a recording
//   server of "TARVOSERVERCHANNEL" until the end marker's report arrives
//   (reports per second), checking that every copied file was reported.
// Prints each repeat and the median and spread (min..max) of the ratio.
//   watchers_bench [repeats=5] [files=10000]
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "include/ServerCommands.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "ui/host/FAMMgr.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vxLib::CVorPtr;

// Copy creates this file only after cp has returned, so its create event comes after those of the
// copied files. CRecordingServer compares with the same name written out as a UTF-16 literal, so
// the two spellings must change together.
constexpr const char* kEndMarker = "zz-end-of-copy";
// The longest WaitForEnd waits for the marker's report; when it runs out, the repeat counts as
// incomplete.
constexpr auto kGuard = std::chrono::minutes(5);

// One repeat of one side. complete starts false, so an early return already reads as a failure.
// Rate() gives 0 unless the time is positive: when the end never came, end is still the clock's
// epoch, end - start is negative, and the repeat rates 0.
struct Result {
    size_t count = 0;
    double seconds = 0;
    bool complete = false;
    double Rate() const { return seconds > 0 ? double(count) / seconds : 0; }
};

// The "/." after the source makes cp copy the folder's contents rather than the folder itself, so
// the files land directly in the watched folder. The quotes keep paths with spaces whole; a path
// must not contain a single quote.
bool Copy(const fs::path& source, const fs::path& destination) {
    const std::string command = "cp -r '" + source.string() + "/.' '" + destination.string() + "/'";
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    // Opening the stream creates the marker, and the empty text adds no bytes, so the marker
    // raises a create event but no modify event.
    std::ofstream(destination / kEndMarker) << "";
    return true;
}

// The peer: raw events read by a bare loop.
Result RawEvents(const fs::path& source, const fs::path& destination) {
    Result result;
    const int fd = inotify_init1(IN_CLOEXEC);
    // A copied file can raise both a create and a modify event, so the raw count can exceed the
    // number of files. IN_ONLYDIR and IN_EXCL_UNLINK are options rather than events; the first
    // makes the call fail when the path is not a folder.
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
    if (fd < 0 || inotify_add_watch(fd, destination.c_str(), mask) < 0) {
        return result;
    }
    Clock::time_point end;
    // The watch already exists here, so events raised before the thread first reads wait in the
    // kernel's queue. The thread writes end and result without a lock; the caller may read them
    // only after join().
    std::thread reader([&] {
        // The buffer is read through inotify_event pointers, hence the alignment. read() returns
        // whole events, so none is split between two reads.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                return;
            }
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // The kernel dropped events: the end marker may be among them.
                if (event->mask & IN_Q_OVERFLOW) {
                    std::fprintf(stderr, "the bare loop's queue overflowed\n");
                    // The clock stops here but complete stays false, so main marks the ratios as
                    // not comparable.
                    end = Clock::now();
                    return;
                }
                ++result.count;
                // An event about the folder itself carries no name, so len is tested before name
                // is read. The marker has already been counted at this point.
                if ((event->mask & IN_CREATE) && event->len &&
                    std::string(event->name) == kEndMarker) {
                    end = Clock::now();
                    result.complete = true;
                    return;
                }
                // Records vary in size because len includes the name's padding. "file00042.txt"
                // takes 14 bytes with its terminator, padded to 16, and with the 16-byte header
                // the next record starts 32 bytes on.
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    });
    // Starting cp falls inside the measured time here and in Reports alike, so both sides carry
    // the same cost.
    const auto start = Clock::now();
    if (!Copy(source, destination)) {
        std::fprintf(stderr, "cp failed\n");
    }
    reader.join();
    close(fd);
    result.seconds = std::chrono::duration<double>(end - start).count();
    return result;
}

// The recording server of the service's channel.
class CRecordingServer {
public:
    // The handlers are added before the server starts, so no report can arrive ahead of its
    // handler. They capture this, so the object must outlive the running server.
    bool Start() {
        if (!m_ipc || FAILED(m_ipc->CreateServer(u"TARVOSERVERCHANNEL", &m_server))) {
            return false;
        }
        for (const GUID& id : {kCmdFileCreated, kCmdFolderCreated, kCmdFileDeleted,
                               kCmdFolderDeleted, kCmdFileRenamed, kCmdFolderRenamed, kCmdFileMoved,
                               kCmdFolderMoved, kCmdFileUpdated, kCmdFolderRequest}) {
            ipctest::Add(m_server, id, [this, id](IVorIpcPeer*, IVorBase* request, IVorBase**) {
                auto data = ipctest::AsData(request);
                WCHAR path[1024] = {};
                // The size is given in bytes, 2048 for 1024 characters. The array starts zeroed,
                // so it reads as empty text if nothing is written to it.
                data->GetStringW(5, path, sizeof(path));
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_reports;
                if (id == kCmdFolderRequest) {
                    // Changes were lost: the end marker may never come.
                    ++m_scanRequests;
                    // Waking the waiter here ends the repeat at once instead of after the full
                    // guard time.
                    m_done.notify_all();
                }
                if (id == kCmdFileCreated) {
                    std::u16string text(path);
                    // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole
                    // text is the name.
                    const std::u16string name = text.substr(text.rfind(u'\\') + 1);
                    // A file reported twice raises m_reports twice but stays one entry here.
                    m_created.insert(name);
                    if (name == u"zz-end-of-copy") {
                        m_end = Clock::now();
                        m_done.notify_all();
                    }
                }
                return S_OK;
            });
        }
        return SUCCEEDED(m_server->Start());
    }
    // One server serves all repeats. A leftover m_end or scan request would end the next wait
    // immediately, so this runs before each watch starts.
    void Reset() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reports = 0;
        m_scanRequests = 0;
        m_created.clear();
        m_end = {};
    }
    // True only when the marker's report came; otherwise end is the epoch value. The condition
    // looks at stored state, so a marker that arrived while cp was still being waited for is not
    // missed.
    bool WaitForEnd(Clock::time_point& end) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_done.wait_for(guard, kGuard,
                        [&] { return m_end != Clock::time_point{} || m_scanRequests != 0; });
        end = m_end;
        return m_end != Clock::time_point{};
    }
    size_t Reports() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reports;
    }
    size_t ScanRequests() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_scanRequests;
    }
    // Returns a copy, so the caller can search it without the lock while handlers may still be
    // inserting.
    std::set<std::u16string> Created() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_created;
    }
    void Stop() {
        if (m_server) {
            m_server->Stop();
        }
    }

private:
    // Declared before m_server and therefore destroyed after it.
    CVorPtr<IVorIpc> m_ipc = ipctest::LoadIpc();
    CVorPtr<IVorIpcServer> m_server;
    std::mutex m_lock;
    std::condition_variable m_done;
    size_t m_reports = 0;
    size_t m_scanRequests = 0;
    std::set<std::u16string> m_created;
    Clock::time_point m_end;
};

Result Reports(CRecordingServer& server, const std::u16string& sid, const fs::path& source,
               const fs::path& destination, int files, int repeat) {
    Result result;
    // Each repeat stores its record under its own vault name: repeat 0 gives "bencha", repeat 2
    // "benchc".
    const std::u16string vault = u"bench" + std::u16string(1, char16_t(u'a' + repeat));
    CVaultRecord record;
    record.VaultName = vault;
    record.SyncFolderPath = HostPathToWindows(destination.string()).windowsPath;
    // StartWatch receives only the account and vault names; the folder to watch is named in this
    // record, so it is stored first.
    if (FAILED(CVaultSettings(sid.c_str(), u"acct", vault.c_str()).StoreNew(record))) {
        std::fprintf(stderr, "cannot store the vault\n");
        return result;
    }
    server.Reset();
    CFAMMgr* fam = nullptr;
    if (FAILED(CFAMMgr::Create(&fam)) || FAILED(fam->StartWatch(u"acct", vault.c_str()))) {
        std::fprintf(stderr, "cannot start the watch\n");
        return result;
    }
    const auto start = Clock::now();
    Copy(source, destination);
    Clock::time_point end;
    // The handler stamps the end as the report arrives, so the time this thread takes to wake up
    // is not measured.
    result.complete = server.WaitForEnd(end);
    result.seconds = std::chrono::duration<double>(end - start).count();
    result.count = server.Reports();
    fam->StopWatch();
    fam->Release();
    const auto created = server.Created();
    // Rebuilds the names with the same format main used to create the files; the two must stay
    // alike. The loop stops at the first missing name, so at most one is printed.
    for (int i = 0; i < files && result.complete; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "file%05d.txt", i);
        const std::u16string wide(name, name + std::strlen(name));
        if (!created.count(wide)) {
            std::fprintf(stderr, "report lost: %s\n", name);
            result.complete = false;
        }
    }
    // A scan request fails the repeat even when every file name was reported.
    if (server.ScanRequests() != 0) {
        std::fprintf(stderr, "the watch asked for a scan: changes were lost\n");
        result.complete = false;
    }
    return result;
}

// Takes a copy, so the caller's order survives the sort. {1, 3, 9} gives 3, and {1, 3, 5, 9} gives
// (3 + 5) / 2 = 4. It needs at least one value.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Each repeat's line shows at once, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (!std::getenv("VX_ROOT")) {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        static char root[] = "/tmp/vx-watchers-bench-XXXXXX";
        if (!mkdtemp(root)) {
            return 1;
        }
        setenv("VX_ROOT", root, 1);
    }
    const fs::path work = fs::path(std::getenv("VX_ROOT")) / "watchers-bench";
    fs::remove_all(work);
    const fs::path source = work / "source";
    fs::create_directories(source);
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "file%05d.txt", i);
        std::ofstream(source / name) << "small file " << i << "\n";
    }

    CRealSettingsStore store;
    teststate::CRealRuntimeManager manager;
    testruntime::CScope runtimeFolder;
    std::u16string sid;
    CRecordingServer server;
    // The tests stop at the first failure, so the channel starts only once the store and the
    // user's SID are there.
    if (!store.Ok() || FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid)) || !server.Start()) {
        std::fprintf(stderr, "cannot set up the settings store or the channel\n");
        return 1;
    }

    std::printf("cp -r of %d small files into a watched folder, %d repeats\n", files, repeats);
    std::printf("%-6s %12s %14s %12s %16s %8s\n", "repeat", "raw events", "raw events/s", "reports",
                "reports/s", "ratio");
    std::vector<double> ratios;
    std::vector<double> rawRates;
    std::vector<double> reportRates;
    bool allComplete = true;
    bool rawComplete = true;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const fs::path rawFolder = work / ("raw" + std::to_string(repeat));
        const fs::path watchedFolder = work / ("watched" + std::to_string(repeat));
        fs::create_directories(rawFolder);
        fs::create_directories(watchedFolder);
        // Both sides run back to back within a repeat, each on a new folder, so a slow spell of
        // the machine tends to affect both.
        const Result raw = RawEvents(source, rawFolder);
        const Result reports = Reports(server, sid, source, watchedFolder, files, repeat);
        allComplete = allComplete && reports.complete;
        rawComplete = rawComplete && raw.complete;
        // For example, 5,000 reports/s against 20,000 raw events/s gives 0.25. A raw rate of 0
        // gives 0 rather than a division by zero.
        const double ratio = raw.Rate() > 0 ? reports.Rate() / raw.Rate() : 0;
        ratios.push_back(ratio);
        rawRates.push_back(raw.Rate());
        reportRates.push_back(reports.Rate());
        std::printf("%-6d %12zu %14.0f %12zu %16.0f %8.2f%s\n", repeat + 1, raw.count, raw.Rate(),
                    reports.count, reports.Rate(), ratio,
                    reports.complete ? "" : "  (reports lost or late)");
        fs::remove_all(rawFolder);
        fs::remove_all(watchedFolder);
    }
    // These are iterators into ratios; they stay valid below because Median sorts its own copy.
    const auto [minRatio, maxRatio] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("raw events/s: median %.0f; reports/s: median %.0f\n", Median(rawRates),
                Median(reportRates));
    std::printf("ratio reports/s : raw events/s: median %.2f, spread %.2f..%.2f; %s\n",
                Median(ratios), *minRatio, *maxRatio,
                allComplete ? "no report lost" : "REPORTS LOST");
    if (!rawComplete) {
        std::printf("the bare loop lost events in some repeat: those ratios are not comparable\n");
    }
    server.Stop();
    fs::remove_all(work);
    // Lost raw events fail the run too, since its ratios then compare unequal work.
    return allComplete && rawComplete ? 0 : 1;
}
