// A cache survives its process being killed in the middle of a batch of
// writes: it reopens whole and holds every write that was reported done.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "platform/error/LastError.h"
#include "service/cache/tests/NodeBankFixture.h"

namespace nodebanktest {
namespace {

class DurabilityTest : public NodeBankTest {};

constexpr int kReportsBeforeKill = 200;
constexpr int kMaxWrites = 1000000;

// The child writes rows one by one and reports each number once its write
// returned success; it never ends by itself before the parent kills it. With
// withoutDiskWait, every other write commits without waiting for the disk.
[[noreturn]] void WriteUntilKilled(int reportFd, bool withoutDiskWait) {
    CVorNodeBank* child = nullptr;
    if (FAILED(CreateModuleObject(&child)) || child->Open() != NODEBANK_SUCCESS) {
        _exit(2);
    }
    for (int i = 0; i < kMaxWrites; ++i) {
        const std::string path = "C:\\K\\f" + std::to_string(i);
        CFileFolderOperation* op = NewItem(std::u16string(path.begin(), path.end()), false);
        auto writeRows = [&] {
            return i % 3 == 0 ? child->AddLocalFile(op, true) == S_OK
                              : child->AddLocalFile(op, true) == S_OK &&
                                    child->AddServerFile(op, false) == S_OK;
        };
        bool done = false;
        if (withoutDiskWait && i % 2 == 0) {
            child->RunWithoutDiskWait([&] {
                done = writeRows();
                return S_OK;
            });
        } else {
            done = writeRows();
        }
        op->Release();
        if (done && write(reportFd, &i, sizeof i) != sizeof i) {
            _exit(3);
        }
    }
    _exit(0);
}

class KilledDuringWrites : public NodeBankTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledDuringWrites, KeepsEveryReportedWrite) {
    ASSERT_EQ(bank->Stop(), NODEBANK_SUCCESS);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        WriteUntilKilled(fds[1], GetParam());
    }
    close(fds[1]);
    std::set<int> reported;
    int number = 0;
    while (int(reported.size()) < kReportsBeforeKill &&
           read(fds[0], &number, sizeof number) == sizeof number) {
        reported.insert(number);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    // Reports written before the kill are still in the pipe.
    while (read(fds[0], &number, sizeof number) == sizeof number) {
        reported.insert(number);
    }
    close(fds[0]);
    ASSERT_GE(int(reported.size()), kReportsBeforeKill);

    ASSERT_EQ(bank->Open(), NODEBANK_SUCCESS);
    bool reset = false;
    EXPECT_EQ(bank->EnsureSchema(reset), S_OK);
    EXPECT_FALSE(reset);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Raw(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    for (int i : reported) {
        const std::string path = "C:\\K\\f" + std::to_string(i);
        bool exists = false;
        ASSERT_EQ(bank->FileExistsByPath(std::u16string(path.begin(), path.end()).c_str(),
                                         i % 3 != 0, exists),
                  S_OK);
        EXPECT_TRUE(exists) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(DurabilityTest, KilledDuringWrites, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "SomeWithoutDiskWait" : "AllWaiting";
                         });

// The log's flushes, counted, and made to fail while failFlushes is set.
std::atomic<int> g_flushes{0};
std::atomic<bool> g_failFlushes{false};
BOOL CountedFlush(HANDLE file) {
    ++g_flushes;
    if (g_failFlushes) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return FlushFileBuffers(file);
}

// A write that waits for the disk returns once the log is flushed, after its
// commit; one undone flushes nothing. A flush that fails is the write's
// failure, its row stays, and the next write flushes again.
TEST_F(DurabilityTest, AWriteReturnsOnceItsLogIsOnTheDisk) {
    bank->SetLogFlushForTests(CountedFlush);
    struct Case {
        const char16_t* path;
        bool commitFails;
        bool flushFails;
        HRESULT written;
        int flushes;
        bool kept;
    };
    const Case cases[] = {
        {u"C:\\K\\waits", false, false, S_OK, 1, true},
        {u"C:\\K\\undone", true, false, E_FAIL, 0, false},
        {u"C:\\K\\unflushed", false, true, HRESULT_FROM_WIN32(ERROR_DISK_FULL), 1, true},
        {u"C:\\K\\after", false, false, S_OK, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        CFileFolderOperation* op = Hold(NewItem(c.path, false));
        FailCommits(c.commitFails);
        g_failFlushes = c.flushFails;
        g_flushes = 0;
        const HRESULT written = bank->AddLocalFile(op, true);
        FailCommits(false);
        g_failFlushes = false;
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(g_flushes.load(), c.flushes);
        bool exists = false;
        ASSERT_EQ(bank->FileExistsByPath(c.path, false, exists), S_OK);
        EXPECT_EQ(exists, c.kept);
    }
    bank->SetLogFlushForTests(nullptr);
}

// Writers that commit while another one flushes are served by one flush
// between them once it ends: four writes, the first flush held until all
// have committed, cost one flush or two (the first may already cover all).
std::mutex g_holdLock;
std::condition_variable g_holdChanged;
bool g_holding = false;
BOOL HeldFlush(HANDLE file) {
    std::unique_lock lock(g_holdLock);
    g_holdChanged.wait(lock, [] { return !g_holding; });
    ++g_flushes;
    return FlushFileBuffers(file);
}

TEST_F(DurabilityTest, WritesWaitingForOneFlushShareTheNext) {
    bank->SetLogFlushForTests(HeldFlush);
    g_flushes = 0;
    g_holding = true;
    auto write = [&](const std::u16string& path) {
        CFileFolderOperation* op = NewItem(path, false);
        const HRESULT hr = bank->AddLocalFile(op, true);
        op->Release();
        return hr;
    };
    std::vector<std::future<HRESULT>> writes;
    const std::u16string paths[] = {u"C:\\K\\a", u"C:\\K\\b", u"C:\\K\\c", u"C:\\K\\d"};
    for (const auto& path : paths) {
        writes.push_back(std::async(std::launch::async, write, path));
    }
    // Rows are there once committed, before their flush.
    auto committed = [&] {
        for (const auto& path : paths) {
            bool exists = false;
            if (bank->FileExistsByPath(path.c_str(), false, exists) != S_OK || !exists) {
                return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 60000 && !committed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(committed());
    {
        std::lock_guard lock(g_holdLock);
        g_holding = false;
    }
    g_holdChanged.notify_all();
    for (auto& done : writes) {
        EXPECT_EQ(done.get(), S_OK);
    }
    bank->SetLogFlushForTests(nullptr);
    EXPECT_GE(g_flushes.load(), 1);
    EXPECT_LE(g_flushes.load(), 2);
}

// A write without a disk wait returns once committed, before its log is
// flushed, and the cache flushes it right after on a thread of its own.
TEST_F(DurabilityTest, AWriteWithoutDiskWaitIsFlushedRightAfterItReturns) {
    bank->SetLogFlushForTests(HeldFlush);
    g_flushes = 0;
    g_holding = true;
    auto release = [] {
        {
            std::lock_guard lock(g_holdLock);
            g_holding = false;
        }
        g_holdChanged.notify_all();
    };
    CFileFolderOperation* op = Hold(NewItem(u"C:\\K\\quick", false));
    std::future<HRESULT> written = std::async(std::launch::async, [&] {
        return bank->RunWithoutDiskWait([&] { return bank->AddLocalFile(op, true); });
    });
    // A write that waited for its flush would still be waiting.
    const bool returned = written.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_EQ(g_flushes.load(), 0);
    release();
    ASSERT_TRUE(returned) << "the write waited for the disk";
    EXPECT_EQ(written.get(), S_OK);
    // The syncer's flush comes on its own time: waited for, up to a minute.
    auto flushedPast = [](int before) {
        for (int i = 0; i < 60000 && g_flushes.load() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return g_flushes.load() > before;
    };
    flushedPast(0);
    EXPECT_GE(g_flushes.load(), 1) << "the write's log was never flushed";

    // A flush of the syncer that fails cannot fail a write that has returned;
    // the syncer goes on, and the next write's flush is done.
    bank->SetLogFlushForTests(CountedFlush);
    auto flushedAfter = [&](const char16_t* path) {
        const int before = g_flushes.load();
        CFileFolderOperation* next = Hold(NewItem(path, false));
        EXPECT_EQ(bank->RunWithoutDiskWait([&] { return bank->AddLocalFile(next, true); }), S_OK);
        return flushedPast(before);
    };
    g_failFlushes = true;
    EXPECT_TRUE(flushedAfter(u"C:\\K\\unflushed")) << "no flush was tried";
    g_failFlushes = false;
    EXPECT_TRUE(flushedAfter(u"C:\\K\\next")) << "the syncer stopped after a failed flush";
    bank->SetLogFlushForTests(nullptr);
}

// The log is copied into the database as the writes go on, whether or not
// they wait for the disk and while other writes commit: it stays small, and
// every row is there after a reopen (the engine no longer checkpoints at a
// commit of its own). A checkpoint run beside the other thread's commits
// ends behind them each time, and without the catch-up at its end the log
// would never start over.
TEST_F(DurabilityTest, TheLogIsTakenInAsWritesGoOn) {
    constexpr int kWriters = 2, kWritesEach = 3000;
    auto writer = [&](int w) {
        for (int i = 0; i < kWritesEach; ++i) {
            const std::string path = "C:\\L\\f" + std::to_string(w) + "_" + std::to_string(i);
            CFileFolderOperation* op = NewItem(std::u16string(path.begin(), path.end()), false);
            auto addRow = [&] { return bank->AddLocalFile(op, true); };
            const HRESULT hr = i % 2 == 0 ? bank->RunWithoutDiskWait(addRow) : addRow();
            op->Release();
            if (hr != S_OK) {
                return hr;
            }
        }
        return S_OK;
    };
    std::vector<std::future<HRESULT>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::async(std::launch::async, writer, w));
    }
    for (auto& done : writers) {
        EXPECT_EQ(done.get(), S_OK);
    }
    std::error_code ec;
    const uintmax_t logBytes = std::filesystem::file_size(DatabaseFile().string() + "-wal", ec);
    ASSERT_FALSE(ec) << ec.message();
    // Each write adds a page of the table and of each index to the log: never
    // started over, it would hold about 60 megabytes by now.
    EXPECT_LT(logBytes, uintmax_t(32) << 20);
    Reopen();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM local WHERE path LIKE 'C:\\L\\%';"),
              kWriters * kWritesEach);
}

}  // namespace
}  // namespace nodebanktest
