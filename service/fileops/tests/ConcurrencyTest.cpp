// Many producers add changes for overlapping paths of two vaults while pool
// threads complete them, one vault is aborted and re-armed again and again, and
// another thread asks the manager and reconciles. Nothing may be lost, no
// folder count may stay behind, nothing may deadlock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <random>
#include <thread>

#include "service/fileops/PendingTransfers.h"
#include "service/fileops/tests/ManagerFixture.h"

namespace managertest {
namespace {

constexpr const char16_t* kOtherVault = u"4712";

struct Completions {
    std::mutex lock;
    std::condition_variable changed;
    void Notify() {
        std::lock_guard guard(lock);
        changed.notify_all();
    }
};

// Runs a record's commands as a command thread would (doing nothing for each)
// and reports it; a thread of an aborted vault stops at once.
class NoOpCommandThread : public CCommandPoolItem {
public:
    NoOpCommandThread(CFileFolderOperationsManager* manager, CFileFolderOperation* record,
                      CFileFolderOperationsManager::VaultContext context, Completions& done)
        : m_manager(manager), m_record(record), m_context(std::move(context)), m_done(done) {
        m_record->AddRef();
    }
    ~NoOpCommandThread() override { m_record->Release(); }
    bool IsSimpleTransfer() const override { return m_record->IsSimpleTransfer(); }
    void Run(HANDLE) override {
        bool unfinished = false;
        while (m_record->HasCommands()) {
            if (m_context->IsSignaled()) {
                unfinished = true;
                break;
            }
            CFileFolderCommand command;
            m_record->PeekCommand(command);
            m_record->PopCommand();
        }
        m_manager->OnCommandComplete(m_record, unfinished ? 1 : 0, m_context->GetHandle());
        m_done.Notify();
    }

private:
    CFileFolderOperationsManager* m_manager;
    CFileFolderOperation* m_record;
    CFileFolderOperationsManager::VaultContext m_context;
    Completions& m_done;
};

// Counts busy and idle reports per folder; it asks the manager back.
class BalanceListener : public IOperationsListener {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnOperationStateChanged(uint64_t, uint64_t, const std::u16string& path,
                                    int32_t state) override {
        manager->IsPathPending(path.c_str());
        std::lock_guard guard(lock);
        balance[path] += state == 0 ? 1 : -1;
        return S_OK;
    }
    CFileFolderOperationsManager* manager = nullptr;
    std::mutex lock;
    std::map<std::u16string, int> balance;
};

TEST_F(ManagerTest, ConcurrentChangesCompletionsAndAborts) {
    CCommandThreadPool threads(4);
    Completions done;
    manager->SetCommandPool(&threads);
    manager->SetCommandItemFactory(
        [&](CFileFolderOperation* record, CFileFolderOperationsManager::VaultContext context) {
            return new NoOpCommandThread(manager, record, std::move(context), done);
        });
    ASSERT_EQ(manager->EnsureVaultContext(kSid, kOtherVault), S_OK);
    for (const char16_t* folder : {u"C:\\S", u"C:\\S\\d0", u"C:\\S\\d1", u"C:\\S\\d2", u"C:\\T",
                                   u"C:\\T\\d0", u"C:\\T\\d1", u"C:\\T\\d2"}) {
        CFileFolderOperation* row = nodebanktest::NewItem(
            folder, true, 2, kSid,
            std::u16string(folder).rfind(u"C:\\T", 0) == 0 ? kOtherVault : kVault);
        ASSERT_EQ(bank->AddLocalFolder(row, true), S_OK);
        row->Release();
    }
    BalanceListener listener;
    listener.manager = manager;
    manager->SetListener(&listener);
    uint32_t files0 = 0;
    uint64_t bytes0 = 0;
    CPendingTransfers::Get().Read(kSid, files0, bytes0);

    constexpr int kProducers = 6;
    constexpr int kChangesEach = 250;
    constexpr int kPathsPerVault = 30;
    std::atomic<int> refused{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> workers;
    for (int p = 0; p < kProducers; ++p) {
        workers.emplace_back([&, p] {
            std::mt19937 random(p + 1);
            for (int i = 0; i < kChangesEach; ++i) {
                const bool other = random() % 2 == 0;
                const int n = int(random() % kPathsPerVault);
                const std::u16string path = std::u16string(other ? u"C:\\T\\d" : u"C:\\S\\d") +
                                            char16_t(u'0' + n % 3) + u"\\f" + char16_t(u'a' + n) +
                                            u".txt";
                const int32_t kinds[] = {CMD_UPLOAD_NEW_FILE, CMD_UPLOAD_NEW_FILE,
                                         CMD_UPLOAD_CHANGED_FILE, CMD_SERVER_FILE_DELETE};
                CFileFolderInfo change = Change(kinds[random() % 4], path);
                if (other) {
                    change.SetVaultId(kOtherVault);
                    change.SetSyncFolder(u"C:\\T\\");
                }
                if (manager->AddOperation(change) != FFOM_ACCEPTED) {
                    ++refused;
                }
            }
        });
    }
    std::thread aborter([&] {
        while (producing.load()) {
            manager->AbortVault(kSid, kOtherVault);
            manager->EnsureVaultContext(kSid, kOtherVault);
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        while (producing.load()) {
            manager->IsPathPending(u"C:\\S\\d1");
            CFileFolderOperation* found = nullptr;
            if (manager->FindOperation(u"C:\\S\\d0\\fa.txt", &found) == FFOM_FOUND) {
                found->GetPath();  // a copy, whatever the record does meanwhile
                found->Release();
            }
            manager->ReconcileVaults();
        }
    });
    for (std::thread& worker : workers) {
        worker.join();
    }
    producing = false;
    aborter.join();
    reader.join();

    {
        std::unique_lock guard(done.lock);
        ASSERT_TRUE(done.changed.wait_for(guard, std::chrono::seconds(120),
                                          [&] { return manager->GetPendingCount() == 0; }))
            << "records still pending: " << manager->GetPendingCount();
    }
    threads.Stop();
    EXPECT_EQ(refused.load(), 0);
    // Nothing ended unfinished in the vault never aborted: all its folders let go.
    for (const char16_t* folder : {u"C:\\S", u"C:\\S\\d0", u"C:\\S\\d1", u"C:\\S\\d2"}) {
        EXPECT_FALSE(manager->IsPathPending(folder));
        EXPECT_EQ(listener.balance[folder], 0);
    }
    // In the other one an item may end unfinished just as its vault is armed
    // again: it stays listed and holds its folders until it is retried.
    if (manager->GetErrorCount() == 0) {
        for (const char16_t* folder : {u"C:\\T", u"C:\\T\\d0", u"C:\\T\\d1", u"C:\\T\\d2"}) {
            EXPECT_FALSE(manager->IsPathPending(folder));
            EXPECT_EQ(listener.balance[folder], 0);
        }
    }
    uint32_t files = 0;
    uint64_t bytes = 0;
    CPendingTransfers::Get().Read(kSid, files, bytes);
    EXPECT_EQ(files, files0);
    EXPECT_EQ(bytes, bytes0);
    // Every path that a new upload named has its local row.
    uint64_t localId = 0;
    EXPECT_EQ(bank->GetIdByPath(kSid, kVault, u"C:\\S\\d0\\fa.txt", localId), S_OK);
    manager->SetListener(nullptr);
    manager->SetCommandPool(&pool);
}

}  // namespace
}  // namespace managertest
