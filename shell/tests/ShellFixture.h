// The world the extensions run in for the harness tests: a settings store
// holding the user's accounts and vaults, their folders on disk, a cache
// with rows of the first vault, and the service's UI-provider channel over
// that cache.
//
//   acct1 (signed in): V1 <root>\Sync, V2 <root>\Other
//   acct2 (signed out): V3 <root>\Hidden
//   <root>\Sync2 and <root>\Outside belong to no vault.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/core/UIProviderProxy.h"
#include "service/core/tests/PendingPaths.h"
#include "shell/tests/ShellHarness.h"

#pragma GCC visibility push(hidden)

namespace shelltest {

class ShellFixture : public nodebanktest::NodeBankTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The Windows form of a path below the test's folder ("Sync\Docs").
    std::u16string Win(const std::string& relative) const;
    // Creates a file (and its folders) below the test's folder.
    void MakeFile(const std::string& relative, const std::string& content = "x");
    void StoreVault(const char16_t* account, const char16_t* vault, const char16_t* name,
                    const std::string& folder, bool desktopSync = true);
    void SetLoginState(const char16_t* account, bool signedIn);
    // Rows of V1 in the cache: a synced, a pending and an excluded file.
    void SeedCache();
    void StartService();

    std::optional<CRealSettingsStore> store;
    std::optional<testruntime::CScope> runtime;
    std::filesystem::path root;
    std::u16string sid;
    coretest::CPendingPaths manager;
    coretest::CNoEvents events;
    vxLib::CVorPtr<IVorIpc> ipc;
    CUIProviderProxy* proxy = nullptr;
};

}  // namespace shelltest

#pragma GCC visibility pop
