// The sync queue's merging and ordering, and the entry base's one-time
// execution and retries.
#include <gtest/gtest.h>

#include "nodestore/sync/SyncEntryGetChanges.h"
#include "nodestore/sync/SyncEntryPutChanges.h"
#include "nodestore/sync/SyncQueue.h"
#include "platform/clock/Clock.h"

namespace nodestoretest {
namespace {

using namespace Nimbol;

// Checks how CSyncQueue merges, orders and hands out entries, with real pull and push entries that
// are queued but not executed. The helpers build entries through their Create functions and ask
// for the next one; the tests then play the worker's part by setting states and removing entries
// themselves. AddBack gets true in the test that expects merging and false in those about order.
std::shared_ptr<ISyncEntry> Pull(std::u16string_view account, bool immediate = false,
                                 bool group = false) {
    std::shared_ptr<ISyncEntry> entry;
    EXPECT_EQ(CSyncEntryGetChangesV2::Create(&entry, account, u"/SPS/Machine", false,
                                             immediate ? 1 : 0, nullptr, group),
              S_OK);
    return entry;
}

std::shared_ptr<ISyncEntry> Push(std::u16string_view account, bool immediate = false,
                                 bool group = false) {
    std::shared_ptr<ISyncEntry> entry;
    EXPECT_EQ(CSyncEntryPutChanges::Create(&entry, account, immediate ? 1 : 0, group), S_OK);
    return entry;
}

// Looks without taking: the entry stays queued in its old state until the caller changes or
// removes it. The result code is dropped, so callers judge by the entry alone.
std::shared_ptr<ISyncEntry> Next(CSyncQueue& queue) {
    std::shared_ptr<ISyncEntry> entry;
    queue.GetNext(&entry, EntryQueued);
    return entry;
}

TEST(SyncQueue, RequestsOfOneAccountAndKindMergeKeepingTheFirstTime) {
    // Created before the entries, so that their timestamps come from a clock that moves only with
    // Advance.
    vxplat::CTestClock clock;
    CSyncQueue queue;
    auto first = Push(u"ann");
    ASSERT_EQ(queue.AddBack(first, true), S_OK);
    clock.Advance(1000);
    // The different case is deliberate: both spellings must count as one account.
    auto second = Push(u"ANN");
    ASSERT_EQ(queue.AddBack(second, true), S_OK);
    EXPECT_EQ(queue.Count(), 1u);
    EXPECT_EQ(first->GetState(), uint32_t(EntryRemoved));
    // The newer entry survives but takes over the older one's time; its own would be 1000 ms
    // later.
    EXPECT_EQ(second->GetTimestamp(), first->GetTimestamp());

    // Another kind, another account, and an immediate request stay beside it.
    ASSERT_EQ(queue.AddBack(Push(u"bob"), true), S_OK);
    ASSERT_EQ(queue.AddBack(Push(u"ann", true), true), S_OK);
    ASSERT_EQ(queue.AddBack(Push(u"ann"), true), S_OK);
    // One entry for ann, one for bob and the immediate one make three; the last plain push merges
    // into ann's waiting entry.
    EXPECT_EQ(queue.Count(), 3u);
    ASSERT_EQ(queue.AddBack(Push(u"7", false, true), true), S_OK);
    EXPECT_EQ(queue.Count(), 4u) << "a group is not the user of the same name";
}

TEST(SyncQueue, APullRunsOnlyFromTheFront) {
    CSyncQueue queue;
    std::shared_ptr<ISyncEntry> none;
    EXPECT_EQ(queue.GetNext(&none, EntryQueued), NB_E_NO_MORE_ITEMS);

    auto push = Push(u"ann");
    auto pull = Pull(u"bob");
    auto behind = Push(u"carl");
    queue.AddBack(push, false);
    queue.AddBack(pull, false);
    queue.AddBack(behind, false);
    EXPECT_EQ(Next(queue), push);
    push->SetState(EntryTaken);
    // The push ahead is running: the pull is not at the front and the push
    // behind it waits too.
    std::shared_ptr<ISyncEntry> out;
    EXPECT_EQ(queue.GetNext(&out, EntryQueued), NB_E_NO_MORE_ITEMS);
    push->SetState(EntryExecuted);
    EXPECT_EQ(queue.Remove(push), S_OK);
    EXPECT_EQ(queue.Remove(push), S_FALSE) << "a second removal changes nothing";
    EXPECT_EQ(Next(queue), pull);
}

TEST(SyncQueue, ARetryRunGoesToTheBackWithTheAccountsEntries) {
    CSyncQueue queue;
    auto a1 = Push(u"ann");
    auto b = Push(u"bob");
    auto a2 = Pull(u"ann");
    queue.AddBack(a1, false);
    queue.AddBack(b, false);
    queue.AddBack(a2, false);
    auto retry = Push(u"ann");
    queue.Remove(a1);
    // With a1 gone the queue is b, a2. The retry goes to the back and a2 moves behind it, giving
    // b, retry, a2; a plain AddBack would leave a2 ahead of the retry.
    ASSERT_EQ(queue.AddBackWithAccountEntries(retry, false), S_OK);
    EXPECT_EQ(Next(queue), b);
    queue.Remove(b);
    EXPECT_EQ(Next(queue), retry);
    queue.Remove(retry);
    EXPECT_EQ(Next(queue), a2);

    // Here a2 only names the account, and being ann's last queued entry it is removed itself.
    ASSERT_EQ(queue.RemoveAccountEntries(a2.get()), S_OK);
    EXPECT_EQ(queue.Count(), 0u);
}

}  // namespace
}  // namespace nodestoretest
