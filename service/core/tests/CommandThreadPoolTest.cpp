/*
 * Tests how a command thread pool picks work: simple transfers may run side by side, while another
 * kind of item waits for the running ones to end and holds back what is queued behind it. Items
 * write a start and an end line to a shared journal and stop in between at a gate that bears their
 * name, so the test decides when each may finish. The choice itself is checked through a subclass
 * that queues and takes entries by hand; the tests with running threads read the order from the
 * journal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/CommandThreadPool.h"

namespace {

// What the items did, in order, and gates that hold an item until opened.
struct Journal {
    std::mutex lock;
    // One condition serves both waits, for a gate and for a line, so each change wakes all
    // waiters: a single wake-up could go to one that still has nothing to find.
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> open;

    void Add(const std::string& line) {
        std::lock_guard guard(lock);
        lines.push_back(line);
        changed.notify_all();
    }
    void Open(const std::string& gate) {
        std::lock_guard guard(lock);
        open.push_back(gate);
        changed.notify_all();
    }
    // Gates are not closed again, so one opened before the item gets here lets it straight
    // through. There is no time limit: a test must open the gate of each item that runs, or the
    // item keeps its pool thread.
    void Pass(const std::string& gate) {
        std::unique_lock guard(lock);
        changed.wait(guard,
                     [&] { return std::find(open.begin(), open.end(), gate) != open.end(); });
    }
    // Waits for the line; the limit only turns a broken rule into a failure.
    bool WaitFor(const std::string& line) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    std::vector<std::string> Lines() {
        std::lock_guard guard(lock);
        return lines;
    }
};

class RecordingItem : public CCommandPoolItem {
public:
    RecordingItem(Journal& journal, std::string name, bool simple)
        : m_journal(journal), m_name(std::move(name)), m_simple(simple) {}
    bool IsSimpleTransfer() const override { return m_simple; }
    void Run(HANDLE) override {
        m_journal.Add("start " + m_name);
        m_journal.Pass(m_name);
        m_journal.Add("end " + m_name);
    }

private:
    Journal& m_journal;
    std::string m_name;
    bool m_simple;
};

// The rule itself, without threads: which front item may join the running ones.
class RulePool : public CCommandThreadPool {
public:
    RulePool() : CCommandThreadPool(1) {}
    // Deletes what was queued but not taken. A taken entry has left the queue and belongs to the
    // test, so no item is deleted twice.
    ~RulePool() override {
        for (const vxLib::WorkEntry& entry : Entries()) {
            delete entry.item;
        }
        Entries().clear();
    }
    bool Take(vxLib::WorkEntry& entry) {
        std::lock_guard guard(QueueLock());
        return TakeNextItem(entry);
    }
    void Queue(vxLib::CWorkItem* item) {
        std::lock_guard guard(QueueLock());
        Entries().push_back({item, nullptr, true});
    }
};

TEST(CommandThreadPoolTest, ThreadCountIsClamped) {
    struct Case {
        DWORD requested, expected;
    } cases[] = {{0, kDefaultCommandThreads}, {1, 1}, {8, 8}, {64, 64}, {65, 64}, {0xFFFFFFFF, 64}};
    for (const Case& c : cases) {
        EXPECT_EQ(CCommandThreadPool::ClampThreadCount(c.requested), c.expected) << c.requested;
    }
}

TEST(CommandThreadPoolTest, OnlySimpleTransfersJoinRunningWork) {
    Journal journal;
    struct Case {
        std::vector<bool> running;  // simple or not, taken earlier
        bool front;
        bool taken;
    } cases[] = {
        {{}, false, true},       {{}, true, true},
        {{true}, true, true},    {{true, true}, true, true},
        {{true}, false, false},  {{false}, true, false},
        {{false}, false, false}, {{true, true}, false, false},
    };
    for (const Case& c : cases) {
        RulePool pool;
        std::vector<vxLib::CWorkItem*> taken;
        // Each item is taken before the next is queued. The lists hold either simple items or a
        // single other one, which is why these takes must succeed.
        for (bool simple : c.running) {
            pool.Queue(new RecordingItem(journal, "r", simple));
            vxLib::WorkEntry entry;
            ASSERT_TRUE(pool.Take(entry));
            taken.push_back(entry.item);
        }
        auto* front = new RecordingItem(journal, "f", c.front);
        pool.Queue(front);
        // This simple item shows that a refused front is not passed over: with {true} running and
        // false in front, Take must return false although this one could have joined.
        pool.Queue(new RecordingItem(journal, "behind", true));
        vxLib::WorkEntry entry;
        EXPECT_EQ(pool.Take(entry), c.taken);
        if (c.taken) {
            EXPECT_EQ(entry.item, front);  // never one from behind it
            taken.push_back(entry.item);
        }
        for (vxLib::CWorkItem* item : taken) {
            delete item;
        }
    }
}

TEST(CommandThreadPoolTest, TwoUploadsRunAtOnce) {
    Journal journal;
    CCommandThreadPool pool(2);
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "a", true), nullptr, true));
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "b", true), nullptr, true));
    // Both start while neither may finish.
    ASSERT_TRUE(journal.WaitFor("start a"));
    ASSERT_TRUE(journal.WaitFor("start b"));
    journal.Open("a");
    journal.Open("b");
    ASSERT_TRUE(journal.WaitFor("end a"));
    ASSERT_TRUE(journal.WaitFor("end b"));
    pool.Stop();
}

TEST(CommandThreadPoolTest, OtherWorkRunsAloneAndHoldsBackWhatFollows) {
    Journal journal;
    CCommandThreadPool pool(4);
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "upload1", true), nullptr, true));
    ASSERT_TRUE(journal.WaitFor("start upload1"));
    // Both later items find their gates open, so only the pool can hold them back. upload1 stays
    // at its closed gate until all three are queued; if upload2 were let in beside it, its start
    // line could come before the end of upload1 and the comparison would fail.
    journal.Open("folder");
    journal.Open("upload2");
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "folder", false), nullptr, true));
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "upload2", true), nullptr, true));
    journal.Open("upload1");
    ASSERT_TRUE(journal.WaitFor("end upload2"));
    const std::vector<std::string> expected = {"start upload1", "end upload1",   "start folder",
                                               "end folder",    "start upload2", "end upload2"};
    EXPECT_EQ(journal.Lines(), expected);
    pool.Stop();
}

TEST(CommandThreadPoolTest, OneThreadRunsItemsInQueueOrder) {
    Journal journal;
    CCommandThreadPool pool(1);
    // With the gates open from the start, nothing but the queue and the single thread sets the
    // order.
    for (const char* name : {"a", "b", "c"}) {
        journal.Open(name);
    }
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "a", true), nullptr, true));
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "b", true), nullptr, true));
    ASSERT_TRUE(pool.AddWorkItem(new RecordingItem(journal, "c", false), nullptr, true));
    ASSERT_TRUE(journal.WaitFor("end c"));
    const std::vector<std::string> expected = {"start a", "end a",   "start b",
                                               "end b",   "start c", "end c"};
    EXPECT_EQ(journal.Lines(), expected);
    pool.Stop();
}

TEST(CommandThreadPoolTest, RefusesWorkAfterStop) {
    Journal journal;
    CCommandThreadPool pool(2);
    pool.Stop();
    auto* item = new RecordingItem(journal, "late", true);
    EXPECT_FALSE(pool.AddWorkItem(item, nullptr, true));
    // A refused item stays with the caller, who has to delete it.
    delete item;
}

}  // namespace
