// An operations manager over a real cache database, with a command pool that
// holds what is dispatched (nothing runs unless a test runs it) and a
// listener that records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "service/cache/tests/NodeBankFixture.h"
#include "service/fileops/FileFolderOperationsManager.h"

#pragma GCC visibility push(hidden)

namespace managertest {

using nodebanktest::kSid;
using nodebanktest::kVault;
inline constexpr const char16_t* kSyncFolder = u"C:\\S\\";

// The pool's item for one record; it holds the record and its vault context.
class RecordingItem : public CCommandPoolItem {
public:
    RecordingItem(CFileFolderOperation* record, CFileFolderOperationsManager::VaultContext context)
        : record(record), context(std::move(context)) {
        record->AddRef();
    }
    ~RecordingItem() override { record->Release(); }
    bool IsSimpleTransfer() const override { return record->IsSimpleTransfer(); }
    void Run(HANDLE) override {}

    CFileFolderOperation* record;
    CFileFolderOperationsManager::VaultContext context;
};

// A pool that takes items and never runs them; tests look at what it holds.
class HoldingPool : public CCommandThreadPool {
public:
    HoldingPool() : CCommandThreadPool(1) {}
    ~HoldingPool() override { Stop(); }
    std::vector<RecordingItem*> Held() {
        std::lock_guard guard(QueueLock());
        std::vector<RecordingItem*> items;
        for (const vxLib::WorkEntry& entry : Entries()) {
            items.push_back(static_cast<RecordingItem*>(entry.item));
        }
        return items;
    }

protected:
    bool TakeNextItem(vxLib::WorkEntry&) override { return false; }
};

struct ListenerCall {
    uint64_t itemId, parentId;
    std::u16string path;
    int32_t state;
};

class RecordingListener : public IOperationsListener {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnOperationStateChanged(uint64_t itemId, uint64_t parentId, const std::u16string& path,
                                    int32_t state) override;

    std::vector<ListenerCall> calls;
    // Set while a call runs: another thread could take the manager's lock.
    CFileFolderOperationsManager* manager = nullptr;
    bool lockWasFree = true;
};

class ManagerTest : public nodebanktest::NodeBankTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A change of a file (or folder) at path, for the test's user and vault.
    CFileFolderInfo Change(int32_t kind, const std::u16string& path, bool folder = false,
                           uint64_t localId = 0) const;
    // The same with an updated item at newPath (moves and renames).
    CFileFolderInfo Move(int32_t kind, const std::u16string& path, const std::u16string& newPath,
                         bool folder = false, uint64_t localId = 0) const;
    // The pending record of a local id (released by the fixture).
    CFileFolderOperation* Pending(uint64_t localId);
    std::vector<int32_t> Queue(CFileFolderOperation* record);

    CFileFolderOperationsManager* manager = nullptr;
    HoldingPool pool;
    RecordingListener listener;
    std::vector<VaultKey> reconciled;
    bool syncActive = true;
};

}  // namespace managertest

#pragma GCC visibility pop
