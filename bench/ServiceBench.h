// What the benchmarks of the service's command threads share: the operations
// manager over a cache, posting command threads to a pool and made the
// service's own, as the service wires it.
#pragma once

#include <vector>

#include "include/VaultSettings.h"
#include "service/backend/PyrelClient.h"
#include "service/core/CommandThread.h"
#include "service/core/ServiceObjects.h"
#include "service/fileops/FileFolderOperationsManager.h"

namespace servicebench {

// With the vault's context made; the caller releases it after
// CServiceObjects has let go of it.
inline CFileFolderOperationsManager* StartManager(CVorNodeBank* bank, vxLib::CWorkQueue* pool,
                                                  const std::u16string& userSid,
                                                  const std::u16string& vaultId) {
    CFileFolderOperationsManager* manager = nullptr;
    if (FAILED(CreateModuleObject(&manager))) {
        return nullptr;
    }
    manager->AttachCache(bank);
    manager->SetCommandPool(pool);
    manager->SetCommandItemFactory(
        [](CFileFolderOperation* record, CFileFolderOperationsManager::VaultContext context) {
            return new CCommandThread(record, std::move(context));
        });
    manager->SetVaultReconciler([] { return std::vector<VaultKey>{}; },
                                [](const VaultKey&) { return S_OK; });
    manager->EnsureVaultContext(userSid, vaultId);
    CServiceObjects::SetNodeBank(bank);
    CServiceObjects::SetOperationsManager(manager);
    return manager;
}

// The vault's record as a bind leaves it, with its token.
inline void StoreBoundVault(const WCHAR* userSid, const WCHAR* accountId,
                            const std::u16string& vaultId, const std::u16string& syncFolder,
                            const std::u16string& token) {
    CVaultSettings vaultSettings(userSid, accountId, vaultId.c_str());
    CVaultRecord record;
    record.SyncFolderPath = syncFolder;
    record.BindState = 1;
    vaultSettings.StoreNew(record);
    vaultSettings.SetAuthToken(token.c_str());
}

// The back-end client made the process's own, as the service makes it; the
// caller releases it at the end.
inline CPyrelClient* StartPyrelClient(const WCHAR* name) {
    CPyrelClient* client = nullptr;
    CreateModuleObject(&client);
    client->Initialize(name, 15);
    IPyrelClient* held = nullptr;
    PyrelClientHolder::GetClient(&held, client);
    held->Release();
    return client;
}

}  // namespace servicebench
