/*
 * Builds a manager whose surroundings a test controls: a real cache, a pool that holds items
 * without running them, a reconciler that notes vaults and a sync probe that can be switched.
 * Tests hand it changes made by Change and Move, then look at the outcome through Pending and
 * Queue. Teardown stops the pool and takes back the probe before it releases the manager, with the
 * base fixture last.
 */
#include "service/fileops/tests/ManagerFixture.h"

#include <future>

namespace managertest {

HRESULT RecordingListener::OnOperationStateChanged(uint64_t itemId, uint64_t parentId,
                                                   const std::u16string& path, int32_t state) {
    calls.push_back({itemId, parentId, path, state});
    if (manager) {
        // Another thread asks the manager: it would wait for ever if this call
        // were made under the manager's lock.
        auto other =
            std::async(std::launch::async, [this] { return manager->IsPathPending(u"C:\\S"); });
        if (other.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            lockWasFree = false;
            // The future's destructor waits for its thread, so leaving this scope would hang on
            // the same lock; aborting turns the deadlock into a visible failure.
            std::abort();
        }
    }
    return S_OK;
}

void ManagerTest::SetUp() {
    nodebanktest::NodeBankTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&manager)));
    manager->AttachCache(bank);
    manager->SetCommandPool(&pool);
    manager->SetCommandItemFactory(
        [](CFileFolderOperation* record, CFileFolderOperationsManager::VaultContext context) {
            return new RecordingItem(record, std::move(context));
        });
    manager->SetVaultReconciler(
        [] {
            return std::vector<VaultKey>{{kSid, u"acct", kVault}};
        },
        [this](const VaultKey& vault) {
            reconciled.push_back(vault);
            return S_OK;
        });
    // The probe is static and reads the flag at each call, so a test can flip syncActive later; it
    // captures the fixture and must not outlive it.
    CFileFolderOperationsManager::SetSyncActiveProbe([this] { return syncActive; });
    manager->SetSyncFolderReader([](const VaultKey&, std::u16string& path) {
        path = kSyncFolder;
        return S_OK;
    });
    // Without a context for the vault, AddOperation answers FFOM_VAULT_INACTIVE.
    ASSERT_EQ(manager->EnsureVaultContext(kSid, kVault), S_OK);
}

void ManagerTest::TearDown() {
    pool.Stop();
    CFileFolderOperationsManager::SetSyncActiveProbe({});
    if (manager) {
        manager->Release();
        manager = nullptr;
    }
    nodebanktest::NodeBankTest::TearDown();
}

CFileFolderInfo ManagerTest::Change(int32_t kind, const std::u16string& path, bool folder,
                                    uint64_t localId) const {
    CFileFolderInfo change;
    CFileFolderInfo::ServiceItem item;
    item.set_path(WideToUtf8(path));
    item.set_name(WideToUtf8(path.substr(path.find_last_of(u'\\') + 1)));
    item.set_type(folder ? vxschema::kavora::FOLDER : vxschema::kavora::FILE);
    item.set_size(100);
    change.SetServiceItem(item);
    change.SetKind(kind);
    change.SetUserSid(kSid);
    change.SetVaultId(kVault);
    change.SetAccountId(u"acct");
    change.SetSyncFolder(kSyncFolder);
    change.SetLocalId(localId);
    return change;
}

CFileFolderInfo ManagerTest::Move(int32_t kind, const std::u16string& path,
                                  const std::u16string& newPath, bool folder,
                                  uint64_t localId) const {
    CFileFolderInfo change = Change(kind, path, folder, localId);
    // Starting from a copy carries type and size over; an id set on the first item afterwards does
    // not reach this one.
    CFileFolderInfo::ServiceItem updated = change.GetServiceItem();
    updated.set_path(WideToUtf8(newPath));
    updated.set_name(WideToUtf8(newPath.substr(newPath.find_last_of(u'\\') + 1)));
    change.SetUpdatedServiceItem(updated);
    return change;
}

CFileFolderOperation* ManagerTest::Pending(uint64_t localId) {
    CFileFolderOperation* record = nullptr;
    if (manager->FindOperationByLocalId(localId, &record) != FFOM_FOUND) {
        return nullptr;
    }
    return Hold(record);
}

// A null record gives an empty list, so a comparison fails instead of crashing. Reading a copy
// does not start a command, as PeekCommand does.
std::vector<int32_t> ManagerTest::Queue(CFileFolderOperation* record) {
    std::vector<int32_t> types;
    if (!record) {
        return types;
    }
    for (const CFileFolderCommand& command : record->CopyCommands()) {
        types.push_back(command.GetType());
    }
    return types;
}

}  // namespace managertest
