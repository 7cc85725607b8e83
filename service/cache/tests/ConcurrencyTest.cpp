// Threads sharing one cache: queries share its lock and a write has it
// alone, a query of another thread sees a write that was running when it was
// asked, a write's own queries see what it wrote, and two threads adding one
// path leave one row.
#include <chrono>
#include <future>
#include <thread>

#include "service/cache/tests/NodeBankFixture.h"

namespace nodebanktest {
namespace {

class ConcurrencyTest : public NodeBankTest {
protected:
    // Whether the cache has a local file row at path, asked on this thread.
    bool HasFile(const std::u16string& path) {
        CFileFolderOperation* found = Hold(NewOperation());
        return SUCCEEDED(bank->GetFileByPath(path.c_str(), found, false)) &&
               found->GetPath() == path;
    }

    // Runs a write transaction on another thread that adds path, tells
    // `added` once it has, and commits when `commit` is set.
    std::future<HRESULT> HoldWrite(const std::u16string& path, std::promise<void>& added,
                                   std::shared_future<void> commit, bool& sawOwnWrite) {
        return std::async(std::launch::async, [this, path, &added, commit, &sawOwnWrite] {
            CFileFolderOperation* op = NewItem(path, false);
            const HRESULT hr = bank->RunInTransaction([&] {
                const HRESULT written = bank->AddLocalFile(op, true);
                sawOwnWrite = HasFile(path);
                added.set_value();
                commit.wait();
                return written;
            });
            op->Release();
            return hr;
        });
    }
};

TEST(NodeBankLockTest, QueriesShareTheLockAndAWriteHasItAlone) {
    using namespace std::chrono_literals;
    CNodeBankLock lock;
    lock.lock_shared();
    std::future<void> query = std::async(std::launch::async, [&] {
        lock.lock_shared();
        lock.unlock_shared();
    });
    ASSERT_EQ(query.wait_for(30s), std::future_status::ready) << "a query waited for another";

    // A write waits for the query that holds the lock, and re-enters its own.
    std::future<bool> write = std::async(std::launch::async, [&] {
        lock.lock();
        lock.lock();
        const bool held = lock.HeldHere();
        lock.unlock();
        lock.unlock();
        return held && !lock.HeldHere();
    });
    EXPECT_EQ(write.wait_for(100ms), std::future_status::timeout) << "a write ran beside a query";
    lock.unlock_shared();
    EXPECT_TRUE(write.get());

    // A query waits for the write that holds the lock.
    lock.lock();
    query = std::async(std::launch::async, [&] {
        lock.lock_shared();
        lock.unlock_shared();
    });
    EXPECT_EQ(query.wait_for(100ms), std::future_status::timeout) << "a query ran beside a write";
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.try_lock(); }).get());
    lock.unlock();
    EXPECT_EQ(query.wait_for(30s), std::future_status::ready);
}

// Readers decide on what they read (a row's place, whether it is there):
// a query of another thread waits for a running write and sees its end.
TEST_F(ConcurrencyTest, AQueryOfAnotherThreadSeesAWriteThatRanWhenItWasAsked) {
    const std::u16string path = u"C:\\S\\written.txt";
    std::promise<void> added, commit;
    bool sawOwnWrite = false;
    std::future<HRESULT> writer = HoldWrite(path, added, commit.get_future().share(), sawOwnWrite);
    added.get_future().wait();

    std::future<bool> query = std::async(std::launch::async, [&] { return HasFile(path); });
    // Asked while the write runs (on a slow machine it may come only after
    // the commit: the same end).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    commit.set_value();
    EXPECT_TRUE(query.get()) << "the query missed a write that ran when it was asked";
    EXPECT_EQ(writer.get(), S_OK);
    EXPECT_TRUE(sawOwnWrite) << "the write's own query missed its row";
}

TEST_F(ConcurrencyTest, TwoThreadsAddingOnePathLeaveOneRow) {
    const std::u16string path = u"C:\\S\\twice.txt";
    std::promise<void> added, commit;
    bool sawOwnWrite = false;
    std::future<HRESULT> first = HoldWrite(path, added, commit.get_future().share(), sawOwnWrite);
    added.get_future().wait();

    std::future<HRESULT> second = std::async(std::launch::async, [&] {
        CFileFolderOperation* op = NewItem(path, false);
        const HRESULT hr = bank->AddLocalFile(op, true);
        op->Release();
        return hr;
    });
    // The second add is under way while the first holds its transaction
    // (on a slow machine it may come only after the commit: the same end).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    commit.set_value();
    EXPECT_EQ(first.get(), S_OK);
    EXPECT_EQ(second.get(), NODEBANK_E_WRONG_STATE);
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path='C:\\S\\twice.txt'"), 1);
}

}  // namespace
}  // namespace nodebanktest
