/*
 * Builds the surroundings of one extension test and takes them down again. SetUp layers a token
 * hook, a settings store and a runtime folder over the cache fixture, then creates the folders,
 * vaults and login states, and makes the proxy last. Cache rows and a running service are not part
 * of it: a test calls SeedCache and StartService itself when it needs them. TearDown also runs
 * after a SetUp that stopped half way, so it has to cope with parts that were never made.
 */
#include "shell/tests/ShellFixture.h"

#include <fstream>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "platform/paths/PathMap.h"
#include "service/core/ServiceObjects.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace shelltest {

using namespace nodebanktest;

namespace {

// The hook in place before Tokens was set. Tokens passes unknown names on to it, and TearDown puts
// it back.
vxLib::CPathExpansion::TokenHook g_cacheTokens = nullptr;

// The product's resource module is the build's; the cache's folders are the
// cache fixture's.
BOOL Tokens(const WCHAR* name, CStringW& value) {
    if (std::u16string_view(name) == u"muidir") {
        value = HostPathToWindows(VX_BIN_DIR).windowsPath.c_str();
        return TRUE;
    }
    return g_cacheTokens ? g_cacheTokens(name, value) : FALSE;
}

}  // namespace

void ShellFixture::SetUp() {
    NodeBankTest::SetUp();
    // Read after the base SetUp, so that a hook installed there is the one kept and wrapped.
    g_cacheTokens = vxLib::CPathExpansion::GetTokenHook();
    vxLib::CPathExpansion::SetTokenHook(&Tokens);
    store.emplace();
    ASSERT_TRUE(store->Ok());
    runtime.emplace(testruntime::BuildOutput());
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // VX_ROOT has to be set in the environment, since a path cannot be built from a null pointer.
    // Suite and test name give each test a folder of its own.
    root = std::filesystem::path(std::getenv("VX_ROOT")) / "shell" / info->test_suite_name() /
           info->name();
    // Files left by an earlier run would otherwise show up in this one.
    std::filesystem::remove_all(root);
    for (const char* folder : {"Sync", "Other", "Hidden", "Sync2", "Outside"}) {
        std::filesystem::create_directories(root / folder);
    }
    StoreVault(u"acct1", u"V1", u"Work", "Sync");
    StoreVault(u"acct1", u"V2", u"Home", "Other");
    StoreVault(u"acct2", u"V3", u"Old", "Hidden");
    SetLoginState(u"acct1", true);
    SetLoginState(u"acct2", false);

    proxy = coretest::MakeTestProxy(bank, &manager, &events, ipc);
    ASSERT_TRUE(proxy);
}

void ShellFixture::TearDown() {
    // Stopped before the service objects are cleared, so that a running proxy does not lose the
    // bank and the manager beneath it.
    if (proxy) {
        proxy->Stop();
        proxy->Release();
        proxy = nullptr;
    }
    CServiceObjects::SetNodeBank(nullptr);
    CServiceObjects::SetOperationsManager(nullptr);
    runtime.reset();
    store.reset();
    vxLib::CPathExpansion::SetTokenHook(g_cacheTokens);
    NodeBankTest::TearDown();
}

std::u16string ShellFixture::Win(const std::string& relative) const {
    const WindowsPathResult path = HostPathToWindows((root / relative).string());
    EXPECT_TRUE(path.Ok()) << relative;
    std::u16string text = path.windowsPath;
    // Drops trailing separators but leaves a drive root such as "C:\", three characters long,
    // whole.
    while (text.size() > 3 && text.back() == u'\\') {
        text.pop_back();
    }
    return text;
}

void ShellFixture::MakeFile(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk when the
    // method returns.
    std::ofstream(path) << content;
}

void ShellFixture::StoreVault(const char16_t* account, const char16_t* vault, const char16_t* name,
                              const std::string& folder, bool desktopSync) {
    CVaultRecord record;
    record.VaultName = name;
    record.SyncFolderPath = Win(folder);
    if (!folder.empty() && folder.back() == '/') {
        record.SyncFolderPath += u"\\";  // stored with a trailing separator
    }
    record.BindState = 1;
    record.DesktopSyncState = desktopSync ? 1 : 0;
    CVaultSettings settings(sid.c_str(), account, vault);
    // A failed ASSERT leaves only this helper; the caller records the failure and carries on.
    ASSERT_EQ(settings.StoreNew(record), S_OK);
    ASSERT_EQ(settings.SetSyncFolderPath(record.SyncFolderPath.c_str()), S_OK);
}

void ShellFixture::SetLoginState(const char16_t* account, bool signedIn) {
    CUserSettingsKey key(sid.c_str(), account);
    const std::u16string path = u"\\KX\\" + sid + u"\\" + account;
    ASSERT_EQ(key.SetBool(path.c_str(), u"LoginState", signedIn, false), S_OK);
}

// The vault's root row goes in before the rows of its files. The three files are stored alike:
// "new.txt" becomes pending only through the manager's set, and "~$lock.docx" differs only by its
// name.
void ShellFixture::SeedCache() {
    CFileFolderOperation* vaultRoot = Hold(NewItem(Win("Sync"), true, 2, sid, u"V1"));
    ASSERT_EQ(bank->AddVaultRootFolder(vaultRoot, false), S_OK);
    for (const std::string relative : {"Sync/a.txt", "Sync/new.txt", "Sync/~$lock.docx"}) {
        MakeFile(relative);
        CFileFolderOperation* row = Hold(NewItem(Win(relative), false, 2, sid, u"V1"));
        ASSERT_EQ(bank->AddLocalFile(row, true), S_OK);
    }
    std::lock_guard guard(manager.lock);
    manager.pending.insert(Win("Sync/new.txt"));
}

void ShellFixture::StartService() {
    ASSERT_EQ(proxy->Start(), S_OK);
}

}  // namespace shelltest
