/*
 * Gives each test a cache on a folder named after that test, and the helpers to fill it and look
 * behind it. SetUp puts the folder into g_appData and installs the token hook before it creates
 * and opens the cache, since paths are expanded through that hook. DatabaseFile reads the same
 * variable, so Raw() and Count() reach the file the cache works on. TearDown releases the records,
 * the second connection and the cache, and only then takes the hooks away.
 */
#include "service/cache/tests/NodeBankFixture.h"

#include <cstdlib>

#include "include/ModuleLoader.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace nodebanktest {
namespace {

std::filesystem::path g_appData;

// Token names are compared exactly, in lower case; FALSE tells the caller that the name is not one
// of these two.
BOOL Tokens(const WCHAR* name, CStringW& value) {
    const std::u16string token(name);
    if (token == u"appdata") {
        value = WindowsPath(g_appData).c_str();
        return TRUE;
    }
    if (token == u"vords") {
        value = WindowsPath(VX_BIN_DIR).c_str();
        return TRUE;
    }
    return FALSE;
}

// Stands in for the settings source and hands out no manager, so the tests do not depend on stored
// settings.
HRESULT NoSettings(ISettingsManager** out) {
    *out = nullptr;
    return VOR_E_NOINTERFACE;
}

}  // namespace

std::u16string WindowsPath(const std::filesystem::path& hostPath) {
    return HostPathToWindows(hostPath.string()).windowsPath;
}

void UseAppDataFolder(const std::filesystem::path& hostFolder) {
    g_appData = hostFolder;
    vxLib::CPathExpansion::SetTokenHook(&Tokens);
}

std::filesystem::path AppDataFolder() {
    return g_appData;
}

std::filesystem::path DatabaseFile() {
    return g_appData / "kx" / "tarvo_cache.db";
}

// The caller owns the reference: it either passes the record to Hold or calls Release itself.
CFileFolderOperation* NewOperation() {
    CFileFolderOperation* op = nullptr;
    EXPECT_TRUE(CreateFileFolderOperation(op));
    return op;
}

CFileFolderOperation* NewItem(const std::u16string& path, bool folder, int32_t state,
                              const std::u16string& sid, const std::u16string& vault) {
    CFileFolderOperation* op = NewOperation();
    op->SetPath(path);
    // For "C:\S\a.txt" the name is "a.txt". Without a backslash find_last_of returns npos, npos +
    // 1 wraps to 0, and the whole path is the name.
    op->SetName(path.substr(path.find_last_of(u'\\') + 1));
    op->SetItemType(folder ? vxschema::kavora::FOLDER : vxschema::kavora::FILE);
    op->SetState(state);
    op->SetUserSid(sid);
    op->SetVaultId(vault);
    return op;
}

void NodeBankTest::SetUp() {
    CSettingsManagerRef::SetSource(&NoSettings);
    const char* root = std::getenv("VX_ROOT");
    // A failed assertion here ends SetUp and skips the test body, but TearDown still runs, which
    // is why it checks bank and raw for null.
    ASSERT_NE(root, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The names of a parameterised test contain slashes, which simply become further folder
    // levels.
    const std::filesystem::path folder =
        std::filesystem::path(root) / "appdata" / info->test_suite_name() / info->name();
    std::filesystem::create_directories(folder / "kx");
    UseAppDataFolder(folder);
    ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&bank)));
    ASSERT_EQ(bank->Open(), NODEBANK_SUCCESS);
    bool reset = false;
    ASSERT_EQ(bank->EnsureSchema(reset), S_OK);
}

void NodeBankTest::TearDown() {
    for (CFileFolderOperation* op : held) {
        op->Release();
    }
    held.clear();
    if (raw) {
        sqlite3_close(raw);
        raw = nullptr;
    }
    if (bank) {
        bank->Release();
        bank = nullptr;
    }
    vxLib::CPathExpansion::SetTokenHook(nullptr);
    CSettingsManagerRef::SetSource(nullptr);
}

void NodeBankTest::Reopen() {
    bank->Release();
    // Cleared first, so that TearDown does not release the old object again if creating the new
    // one fails.
    bank = nullptr;
    ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&bank)));
    ASSERT_EQ(bank->Open(), NODEBANK_SUCCESS);
}

sqlite3* NodeBankTest::Raw() {
    if (!raw) {
        EXPECT_EQ(sqlite3_open(DatabaseFile().c_str(), &raw), SQLITE_OK);
    }
    return raw;
}

void NodeBankTest::FailCommits(bool fail) {
    // A commit hook that returns nonzero turns the commit into a rollback, and a null hook removes
    // it. It belongs to one connection, so Raw() is not affected. The plus sign turns the lambda
    // into a plain function pointer.
    sqlite3_commit_hook(bank->Connection(), fail ? +[](void*) { return 1; } : nullptr, nullptr);
}

int64_t NodeBankTest::Count(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Raw(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // Stays -1 if the statement could not be prepared or gave no row, which no count can equal.
    int64_t value = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
}

CFileFolderOperation* NodeBankTest::Add(const std::u16string& path, bool folder, bool server,
                                        int32_t state) {
    // Held by the fixture, so callers must not release what Add returns.
    CFileFolderOperation* op = Hold(NewItem(path, folder, state));
    EXPECT_EQ(folder ? bank->AddLocalFolder(op, true) : bank->AddLocalFile(op, true), S_OK)
        << std::string(path.begin(), path.end());
    if (server) {
        EXPECT_EQ(folder ? bank->AddServerFolder(op, false) : bank->AddServerFile(op, false), S_OK);
    }
    return op;
}

}  // namespace nodebanktest
