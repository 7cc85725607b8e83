// Path-state queries (the file manager's overlays) over the UI-provider
// channel from 4 concurrent clients, each on a connection of its own, against
// a cache of 10,000 files: once while a writer changes row states as fast as
// the cache takes them (what a bulk sync does to the cache and the change
// broadcast), once with the cache idle, in turn within each repeat. Prints
// queries per second (median and spread of the repeats) and the ratio busy /
// idle.
//   uiprovider_bench [--repeats 7] [--queries 2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/CacheBenchRoots.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "service/core/ServiceObjects.h"
#include "service/core/UIProviderProxy.h"
#include "service/core/tests/PendingPaths.h"
#include "service/fileops/FileFolderOperation.h"

namespace {

using coretest::CNoEvents;  // broadcasts go nowhere: the measure is the queries

// The rows are written with this user and vault, and the queries carry the same user, so both
// sides have to use the same constants.
constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kVault = u"4711";
constexpr int kFiles = 10000;
constexpr int kClients = 4;

// Puts 100 files into each folder: 1234 gives C:\V\d12\f1234. The text is plain ASCII, so widening
// it byte by byte is enough.
std::u16string FilePath(int n) {
    const std::string text = "C:\\V\\d" + std::to_string(n / 100) + "\\f" + std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

// The caller owns the result; main keeps the rows for the writer and releases them at the end.
CFileFolderOperation* NewFile(int n, int32_t state) {
    CFileFolderOperation* op = nullptr;
    CreateFileFolderOperation(op);
    const std::u16string path = FilePath(n);
    op->SetPath(path);
    // The name is what follows the last backslash, f1234 for the file 1234.
    op->SetName(path.substr(path.rfind(u'\\') + 1));
    op->SetItemType(vxschema::kavora::FILE);
    op->SetState(state);
    op->SetUserSid(kSid);
    op->SetVaultId(kVault);
    op->SetServerId(uint64_t(1000000 + n));
    return op;
}

// Queries per second of kClients clients asking `queries` each.
double RunClients(IVorIpc* ipc, int queries) {
    std::vector<std::thread> clients;
    // Counted by several client threads at once, hence atomic.
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
        // `c` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and lives until the joins below.
        clients.emplace_back([&, c] {
            vxLib::CVorPtr<IVorIpcChannel> channel;
            if (FAILED(ipc->Connect(kUIProviderChannelName, &channel))) {
                ++failed;
                return;
            }
            for (int q = 0; q < queries; ++q) {
                auto request = ipctest::NewObject();
                request->SetStringW(kUIProviderKeySid, kSid);
                // Spreads the queries over the cache. The step of 104729 is 4729 modulo 10,000,
                // which shares no factor with it, so a client meets each file once before one
                // comes again. The clients start at the files 0, 7919, 5838 and 3757.
                request->SetStringW(kUIProviderPathKey,
                                    FilePath((c * 7919 + q * 104729) % kFiles).c_str());
                vxLib::CVorPtr<IVorBase> reply;
                if (FAILED(channel->Send(kUIProviderGetPathState, request, &reply))) {
                    ++failed;
                }
            }
            channel->Close();
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    // Taken after the joins, so the slowest client sets the time, and connecting is part of it.
    // Four clients with 2000 queries each in half a second give 16,000 per second.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed != 0) {
        std::fprintf(stderr, "%d queries failed\n", failed.load());
    }
    return double(kClients * queries) / seconds;
}

// Takes its own copy to sort, so the caller's order by repeat stays. There has to be at least one
// value; for an even number the upper of the two middle ones is printed.
void Print(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-34s median %10.0f q/s  spread %.0f..%.0f\n", what, values[values.size() / 2],
                values.front(), values.back());
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 7;
    int queries = 2000;
    // Options are read as pairs of name and value. An unknown pair is skipped, and so is a last
    // name without a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--repeats") == 0) {
            // atoi gives 0 for text that is no number, and the maximum makes that 1; the medians
            // below need at least one repeat.
            repeats = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--queries") == 0) {
            queries = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    cachebench::Roots roots;
    CVorNodeBank* bank = cachebench::OpenCacheIn("/tmp/vx-uiprovider-bench");
    if (!bank) {
        std::fprintf(stderr, "cache not opened\n");
        return 1;
    }
    NodeBankOperationList rows;
    for (int n = 0; n < kFiles; ++n) {
        // Each row starts in state 2, one of the two states between which the writer switches.
        rows.push_back(NewFile(n, 2));
    }
    if (FAILED(bank->WriteRowBatch(kSid, kVault, nullptr, rows))) {
        std::fprintf(stderr, "rows not written\n");
        return 1;
    }
    CServiceObjects::SetNodeBank(bank);
    auto ipc = ipctest::LoadIpc();
    CNoEvents events;
    CUIProviderProxy* proxy = nullptr;
    if (!ipc || FAILED(CUIProviderProxy::Create(&proxy))) {
        std::fprintf(stderr, "no channel\n");
        return 1;
    }
    // The channel and the event manager are handed over before Start, so the proxy has both when
    // it begins to serve.
    proxy->UseIpc(ipc);
    proxy->UseEventManager(&events);
    if (FAILED(proxy->Start())) {
        std::fprintf(stderr, "channel not started\n");
        return 1;
    }
    // Set only after the rows are in, so filling the cache is not reported to the proxy while the
    // writer's changes are.
    bank->SetChangeSink(proxy);

    std::vector<double> idle, busy, ratios;
    for (int r = 0; r < repeats; ++r) {
        std::atomic<bool> writing{true};
        std::atomic<long> writes{0};
        std::thread writer([&] {
            // Goes round the files, from 9999 back to 0, until the flag is cleared.
            for (int n = 0; writing; n = (n + 1) % kFiles) {
                CFileFolderOperation* row = rows[size_t(n)];
                // Switches between 2 and 1, so that each update is a real change and not a write
                // of the state the row already has.
                row->SetState(row->GetState() == 2 ? 1 : 2);
                bank->UpdateLocalFile(row, true, false);
                ++writes;
            }
        });
        busy.push_back(RunClients(ipc, queries));
        // The writer is stopped and joined before the idle run; a last update still under way
        // would otherwise fall into it.
        writing = false;
        writer.join();
        idle.push_back(RunClients(ipc, queries));
        // The two runs of one repeat are next to each other in time, so their ratio suffers less
        // from a drift of the machine's load than one across repeats.
        ratios.push_back(busy.back() / idle.back());
        std::printf("repeat %d: %ld row writes during the busy run\n", r + 1, writes.load());
    }
    Print("GetPathState, cache being written", busy);
    Print("GetPathState, cache idle", idle);
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio busy / idle: median %.2f spread %.2f..%.2f\n", ratios[ratios.size() / 2],
                ratios.front(), ratios.back());

    // Taken down in reverse: the cache lets go of the proxy before that is stopped and released,
    // and the bank is withdrawn from the service objects before its own release.
    bank->SetChangeSink(nullptr);
    proxy->Stop();
    proxy->Release();
    CServiceObjects::SetNodeBank(nullptr);
    ReleaseNodeBankOperations(rows);
    bank->Release();
    return 0;
}
