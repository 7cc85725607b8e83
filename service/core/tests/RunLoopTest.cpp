// The run loop: which commands run, when the queue is dropped, what goes back
// to the operations manager, and the wait before another attempt.
#include <atomic>
#include <thread>

#include "include/VaultSettings.h"
#include "platform/clock/Clock.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/core/ServiceObjects.h"
#include "service/core/tests/CommandThreadFixture.h"

namespace cmdtest {
namespace {

using RunLoopTest = CommandThreadTest;

TEST_F(RunLoopTest, CommandsOfNoOrUnknownTypeAreTakenOff) {
    CFileFolderOperation* record = Record("a.txt", {25, CMD_NONE, -1, CMD_NONE});
    std::unique_ptr<CCommandThread> thread = ThreadFor(record);
    thread->Run(nullptr);
    EXPECT_FALSE(record->HasCommands());
}

TEST_F(RunLoopTest, AStoppedPoolRunsNothing) {
    WriteLocal("a.txt", "local");
    CFileFolderOperation* record = Record("a.txt", {CMD_UPLOAD_NEW_FILE});
    vxLib::CEvent poolStop(nullptr, TRUE, TRUE, nullptr, false, false);
    ThreadFor(record)->Run(poolStop.GetHandle());
    EXPECT_EQ(record->GetCommandCount(), 1u);
    EXPECT_TRUE(Logged().empty());
}

// A result that ends the run drops the commands behind it unrun.
TEST_F(RunLoopTest, AMissingTokenDropsTheRestOfTheQueue) {
    WriteLocal("a.txt", "local");
    CFileFolderOperation* record =
        Record("a.txt", {CMD_UPLOAD_NEW_FILE, CMD_UPLOAD_CHANGED_FILE, CMD_UPLOAD_NEW_FILE});
    CVaultSettings(kSid, kAccount, vaultId.c_str()).ClearAuthToken();
    ThreadFor(record)->Run(nullptr);
    EXPECT_FALSE(record->HasCommands());
    EXPECT_TRUE(Logged().empty());
}

// Without a cache no command can run; the operation still goes back to the
// manager, which keeps the item for its next reconciliation instead of
// leaving the path pending for ever.
TEST_F(RunLoopTest, AnOperationTakenWithoutACacheGoesBackToTheManager) {
    WriteLocal("a.txt", "local");
    ASSERT_EQ(Submit(Change(CMD_UPLOAD_NEW_FILE, LocalFileItem("a.txt"))), FFOM_ACCEPTED);
    ASSERT_EQ(manager->GetPendingCount(), 1u);
    CServiceObjects::SetCreateOnFirstUse(false);
    CServiceObjects::SetNodeBank(nullptr);
    RunQueued();
    CServiceObjects::SetCreateOnFirstUse(true);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 1u);
    EXPECT_TRUE(Logged().empty());
}

// The wait before another attempt ends as soon as the vault stops, with the
// clock standing still.
TEST_F(RunLoopTest, TheRetryWaitEndsWhenTheVaultStops) {
    CCommandThread::SetRetryWaitMs(kRetryWaitMs);
    vxplat::CTestClock clock;
    CFileFolderOperation* record = Record("a.txt", {CMD_UPLOAD_NEW_FILE});
    std::unique_ptr<CCommandThread> thread = ThreadFor(record);
    std::thread waiter([&] { thread->WaitBeforeRetry(1); });
    clock.WaitForTimedWaiters(1);
    stopEvent->Set();
    waiter.join();
    EXPECT_EQ(clock.NowMs(), 1000000u);

    // Without a stop, the whole wait passes on the clock. Other threads of
    // the fixture wait on the clock too: it is moved on until the wait ends.
    stopEvent->Reset();
    std::atomic<bool> done{false};
    std::thread second([&] {
        thread->WaitBeforeRetry(2);
        done = true;
    });
    const bool ended = faults::AdvanceUntil(
        clock, [&] { return done.load(); }, kRetryWaitMs);
    if (!ended) {
        stopEvent->Set();  // the test fails, and does not hang
    }
    second.join();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace cmdtest
