// A cache survives its process being killed in the middle of a batch of
// writes: it reopens whole and holds every write that was reported done.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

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

int SynchronousSetting(sqlite3* db) {
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &read, nullptr) != SQLITE_OK) {
        return -1;
    }
    const int value = sqlite3_step(read) == SQLITE_ROW ? sqlite3_column_int(read, 0) : -1;
    sqlite3_finalize(read);
    return value;
}

// A write run without a disk wait is committed like any other, or undone when
// its commit fails, and the commits after it sync the log again (FULL is 2).
TEST_F(DurabilityTest, WriteWithoutDiskWaitCommitsAndLeavesCommitsSynced) {
    for (const bool commitFails : {false, true}) {
        SCOPED_TRACE(commitFails ? "commit fails" : "commit succeeds");
        const std::u16string path = commitFails ? u"C:\\K\\undone" : u"C:\\K\\kept";
        CFileFolderOperation* op = NewItem(path, false);
        FailCommits(commitFails);
        HRESULT written = E_FAIL;
        EXPECT_EQ(bank->RunWithoutDiskWait([&] {
            written = bank->AddLocalFile(op, true);
            return written;
        }),
                  written);
        FailCommits(false);
        op->Release();
        EXPECT_EQ(SUCCEEDED(written), !commitFails);
        EXPECT_EQ(SynchronousSetting(bank->Connection()), 2);
        bool exists = false;
        ASSERT_EQ(bank->FileExistsByPath(path.c_str(), false, exists), S_OK);
        EXPECT_EQ(exists, !commitFails);
    }
}

}  // namespace
}  // namespace nodebanktest
