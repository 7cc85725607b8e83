// Reading one settings value through vxSet.dll (and so through the settings
// daemon) against a bare Unix-socket round trip of the same request and reply
// bytes, and the time a change notification takes to reach another process.
//
//   vxset_bench [benchmark options]
//
// It starts its own daemon below $VX_ROOT (or /tmp) and finds vxsetd and
// vxSet.dll beside itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/settings_client/SettingsProtocol.h"
#include "runtime/vxset/tests/VxSetHarness.h"

namespace {

using vxsettings::CFrameWriter;
using vxsettings::Op;

// main stores 42 under this key before the benchmarks run, the same number that the bare reply
// carries.
constexpr char16_t kKeyPath[] = u"KX\\bench";
constexpr char16_t kValueName[] = u"Value";
constexpr char16_t kWatchedPath[] = u"KX\\bench\\watched";

std::string g_binDir;
PFN_GetFactory g_getFactory = nullptr;
ISettingsManager* g_manager = nullptr;
int g_watcherTimes = -1;  // the watcher's callback times arrive here

// The monotonic clock is common to all processes of the machine, so a time taken in the watcher
// can be compared with one taken here. 2 s and 5 ns give 2000000005.
uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// A write may take only part of the bytes: of 10 it may take 6, and the next turn sends the other
// 4. A result of zero or less gives up with false.
bool WriteAll(int fd, const std::vector<BYTE>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            return false;
        }
        done += size_t(wrote);
    }
    return true;
}

// Returns true only with all `count` bytes read. A peer that closes earlier gives false, which is
// also how the loop of the bare server ends.
bool ReadAll(int fd, BYTE* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, buffer + done, count - done);
        if (got <= 0) {
            return false;
        }
        done += size_t(got);
    }
    return true;
}

// One framed message: its 32-bit length, then the payload.
bool ReadFrame(int fd, std::vector<BYTE>* payload) {
    BYTE length[4];
    if (!ReadAll(fd, length, 4)) {
        return false;
    }
    // The length is little-endian and does not count its own four bytes: 2C 01 00 00 announces a
    // payload of 300 bytes.
    payload->resize(size_t(length[0] | length[1] << 8 | length[2] << 16 | length[3] << 24));
    return ReadAll(fd, payload->data(), payload->size());
}

// The bytes the client sends for one value read, and the daemon's reply.
void ReadFrames(std::vector<BYTE>* request, std::vector<BYTE>* reply) {
    CFrameWriter ask(1, Op::QueryValue);
    ask.U8(uint8_t(vxsettings::Hive::Settings)).U64(2).Text(kValueName);
    ask.Finish(request);
    // The number 42 as a little-endian DWORD.
    const std::vector<BYTE> data{42, 0, 0, 0};
    CFrameWriter answer(1, Op::Reply);
    answer.U32(ERROR_SUCCESS).Text(kValueName).U32(VXSET_TYPE_DWORD).Bytes(data);
    answer.Finish(reply);
}

void BM_VxSetReadDword(benchmark::State& state) {
    ISettingsKey* key = nullptr;
    // The key is opened once, outside the timed loop, so that only the reading of the value is
    // measured.
    if (g_manager->GetKey(kKeyPath, &key) != VOR_S_OK) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        DWORD value = 0;
        if (key->GetDword(kValueName, &value) != VOR_S_OK) {
            state.SkipWithError("read failed");
            // SkipWithError does not leave the loop by itself. After the break the key is still
            // released.
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    key->Release();
    state.SetItemsProcessed(state.iterations());
}

// A server process that answers every request frame with the reply bytes.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    std::vector<BYTE> request;
    std::vector<BYTE> reply;
    // Built before the fork, so that the child has the reply in its copy of the memory and does no
    // work on it for each request.
    ReadFrames(&request, &reply);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t server = fork();
    if (server == 0) {
        // The child must not keep a copy of the parent's end: with it open, its read would not see
        // the end when the parent closes, and the waitpid below would wait forever.
        close(pair[0]);
        std::vector<BYTE> payload;
        // The work is in the condition: read one request, send the reply. It ends when the parent
        // closes its end.
        while (ReadFrame(pair[1], &payload) && WriteAll(pair[1], reply)) {
        }
        // Leaves without the exit handlers and without flushing output buffers copied from the
        // parent, which would print their text twice.
        _exit(0);
    }
    close(pair[1]);
    std::vector<BYTE> payload;
    for (auto _ : state) {
        // One request is under way at a time, so an iteration is one full round trip with the
        // switches to the other process and back.
        if (!WriteAll(pair[0], request) || !ReadFrame(pair[0], &payload)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(payload.data());
    }
    // Closing comes first: it ends the child's loop, for which waitpid then waits.
    close(pair[0]);
    waitpid(server, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}

// From the start of a notifying put in this process to the callback in the
// watcher process; the median over the run.
void BM_NotificationToAnotherProcess(benchmark::State& state) {
    ISettingsKey* key = nullptr;
    if (g_manager->CreateKey(kWatchedPath, &key) != VOR_S_OK) {
        state.SkipWithError("no key");
        return;
    }
    std::vector<double> latenciesUs;
    DWORD counter = 0;
    for (auto _ : state) {
        const uint64_t start = NowNs();
        // The counter makes each value differ from the one before, so that every put is a change.
        key->PutDword(kValueName, ++counter);
        uint64_t arrived = 0;
        pollfd p{g_watcherTimes, POLLIN, 0};
        // The condition runs in order: put the key, wait for the pipe up to the deadline, then
        // read the watcher's time. A timeout makes poll return 0 and ends the run, so a lost
        // notification cannot hang it.
        if (g_manager->PutKey(key) != VOR_S_OK || poll(&p, 1, vxsettest::kDeadlineMs) != 1 ||
            !ReadAll(g_watcherTimes, reinterpret_cast<BYTE*>(&arrived), sizeof(arrived))) {
            state.SkipWithError("no notification");
            break;
        }
        latenciesUs.push_back(double(arrived - start) / 1000.0);
        // The benchmark is registered with manual time, so this value, in seconds, is what the
        // library reports; the list above holds microseconds.
        state.SetIterationTime(double(arrived - start) / 1e9);
    }
    key->Release();
    // Empty if the first iteration already failed; then there is no median to take.
    if (!latenciesUs.empty()) {
        // Puts only the middle element in its place, which is cheaper than a full sort. With 2000
        // values it is the one at index 1000, the upper of the two middle ones.
        std::nth_element(latenciesUs.begin(), latenciesUs.begin() + latenciesUs.size() / 2,
                         latenciesUs.end());
        state.counters["median_us"] = latenciesUs[latenciesUs.size() / 2];
    }
}

// The watcher: writes the time of each callback to its pipe.
class CTimeWriter final : public ISettingsChangeCallback {
public:
    explicit CTimeWriter(int fd) : m_fd(fd) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid != IID_IVorBase && iid != IID_ISettingsChangeCallback) {
            *out = nullptr;
            return VOR_E_NOINTERFACE;
        }
        *out = this;
        return VOR_S_OK;
    }
    // The counts are constants because the object lives on the stack of RunWatcher, which does not
    // return; no release may delete it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnSettingsChanged(const WCHAR*) override {
        // The time is taken first, so that building the bytes and writing them is not part of the
        // latency.
        const uint64_t now = NowNs();
        const std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(&now),
                                      reinterpret_cast<const BYTE*>(&now) + sizeof(now));
        if (!WriteAll(m_fd, bytes)) {
            // The write fails once the reading end is closed. It can return that error only
            // because SIGPIPE is ignored, a setting the watcher inherits through the fork.
            _exit(0);
        }
        return VOR_S_OK;
    }

private:
    int m_fd;
};

// Runs in the forked child and loads vxSet there for itself, so the watcher is a client of the
// daemon separate from the benchmark's own.
[[noreturn]] void RunWatcher(int timesFd) {
    ISettingsManager* manager = vxsettest::CreateVxSetObject<ISettingsManager>(
        vxsettest::LoadVxSet(g_binDir), CLSID_VxSettingsManager, IID_ISettingsManager);
    ISettingsEvents* events = nullptr;
    if (!manager ||
        FAILED(manager->QueryInterface(IID_ISettingsEvents, reinterpret_cast<void**>(&events)))) {
        // Leaving closes the pipe, which wakes the parent's poll at once; its read then fails and
        // it reports that the watcher did not subscribe.
        _exit(1);
    }
    CTimeWriter writer(timesFd);
    DWORD cookie = 0;
    if (events->Subscribe(kWatchedPath, 0, 0, &writer, 0, &cookie) != VOR_S_OK) {
        _exit(1);
    }
    // Ready: the first time written is not a change.
    writer.OnSettingsChanged(nullptr);
    // Until the benchmark closes its end and a write fails.
    for (;;) {
        // pause returns after a handled signal, hence the loop. The callbacks have to come on
        // other threads, as this one only waits.
        pause();
    }
}

}  // namespace

// Wall time, because most of a round trip is spent waiting for another process and CPU time of
// this one would leave that out.
BENCHMARK(BM_VxSetReadDword)->UseRealTime();
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();
// The fixed number of iterations gives the median the same number of samples in each run.
BENCHMARK(BM_NotificationToAnotherProcess)->UseManualTime()->Iterations(2000);

int main(int argc, char** argv) {
    // Set before the fork so that the watcher has it too: a write to a closed pipe or socket then
    // returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    g_binDir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const char* root = std::getenv("VX_ROOT");
    // The process id in the name keeps runs at the same time apart, each with a daemon folder of
    // its own.
    const std::string folder =
        std::string(root ? root : "/tmp") + "/vxset-bench-" + std::to_string(getpid());
    vxsettest::CDaemon daemon;
    if (!daemon.Start(g_binDir, folder)) {
        std::fprintf(stderr, "vxset_bench: the settings daemon did not start\n");
        return 1;
    }
    // The watcher is forked before this process has threads of its own.
    int times[2];
    if (pipe2(times, O_CLOEXEC) != 0) {
        return 1;
    }
    const pid_t watcher = fork();
    if (watcher == 0) {
        close(times[0]);
        RunWatcher(times[1]);
    }
    // Without this the parent would itself hold a writing end, and a watcher that dies would not
    // show as the end of the pipe.
    close(times[1]);
    g_watcherTimes = times[0];
    uint64_t ready = 0;
    pollfd p{times[0], POLLIN, 0};
    // Waits for the watcher's first time, which it writes after subscribing. Reading it here also
    // keeps it from being taken for the first notification.
    if (poll(&p, 1, vxsettest::kDeadlineMs) != 1 ||
        !ReadAll(times[0], reinterpret_cast<BYTE*>(&ready), sizeof(ready))) {
        std::fprintf(stderr, "vxset_bench: the watcher did not subscribe\n");
        return 1;
    }

    g_getFactory = vxsettest::LoadVxSet(g_binDir);
    g_manager = vxsettest::CreateVxSetObject<ISettingsManager>(
        g_getFactory, CLSID_VxSettingsManager, IID_ISettingsManager);
    ISettingsKey* key = nullptr;
    // Stores the value that the read benchmark asks for; without it there is nothing to measure,
    // so the run stops.
    if (!g_manager || g_manager->CreateKey(kKeyPath, &key) != VOR_S_OK ||
        key->PutDword(kValueName, 42) != VOR_S_OK || g_manager->PutKey(key) != VOR_S_OK) {
        std::fprintf(stderr, "vxset_bench: cannot write the value to read\n");
        return 1;
    }
    key->Release();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    close(times[0]);
    // The watcher notices the closed pipe only at its next callback, and none may come any more,
    // so it is killed and then reaped.
    kill(watcher, SIGKILL);
    waitpid(watcher, nullptr, 0);
    daemon.Stop();
    std::error_code ignored;
    // Only after the daemon has stopped, as the folder is the one it was started with.
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
