/*
 * Builds a working sync setup for each test and takes it down again: a testbed account, a sync
 * folder on disk, stored settings, a cache database and an operations manager, joined through the
 * process-wide service slots. A submitted change goes from the manager into the manual pool, whose
 * items run on the test's own thread when asked, and the results are read back from the disk, the
 * cache rows, the server's listing or the testbed's log. SetUp has to run in its order, since
 * tokens need the account and ids, and the manager needs the open bank. TearDown undoes the
 * process-wide hooks because they point into the test object.
 */
#include "service/core/tests/CommandThreadFixture.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "include/VaultSettings.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/tests/support/UniqueName.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/core/ServiceObjects.h"
#include "service/core/TokenRenewal.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace cmdtest {

namespace {

// The testbed and the service items carry UTF-8, while the settings, cache and client calls take
// UTF-16; W and N cross between the two.
std::u16string W(const std::string& text) {
    return Utf8ToWide(text);
}

std::string N(const std::u16string& text) {
    return WideToUtf8(text);
}

}  // namespace

// The queue is looked at again on each round, so an item queued by a running one is run in the
// same call. With two items queued, the first of which queues another, the result is 3. The limit
// ends the loop even when items keep queueing new ones.
size_t ManualPool::RunQueued(size_t limit) {
    size_t count = 0;
    while (count < limit) {
        vxLib::WorkEntry entry;
        {
            // The guard covers only the taking of the entry. Its scope closes before the entry
            // runs, so the queue's lock is not held for the length of a command.
            std::lock_guard guard(QueueLock());
            if (Entries().empty()) {
                break;
            }
            entry = Entries().front();
            Entries().pop_front();
        }
        vxLib::RunWorkEntry(entry, nullptr);
        ++count;
    }
    return count;
}

// Takes from the back where RunQueued takes from the front, which lets a test run a later command
// before an earlier one. The older items keep their order.
bool ManualPool::RunNewest() {
    vxLib::WorkEntry entry;
    {
        std::lock_guard guard(QueueLock());
        if (Entries().empty()) {
            return false;
        }
        entry = Entries().back();
        Entries().pop_back();
    }
    vxLib::RunWorkEntry(entry, nullptr);
    return true;
}

size_t ManualPool::QueuedCount() {
    std::lock_guard guard(QueueLock());
    return Entries().size();
}

// While m_threads is false the base class is not asked at all, so the pool's threads find nothing
// and entries stay queued for RunQueued or RunNewest.
bool ManualPool::TakeNextItem(vxLib::WorkEntry& entry) {
    return m_threads && CCommandThreadPool::TakeNextItem(entry);
}

const std::vector<TransientFault>& TransientFaults() {
    // Only the delayed answer is marked as held: a run that meets it waits until the testbed is
    // told to release it, as RunReleasingHeld does. The other faults end the attempt by
    // themselves.
    static const std::vector<TransientFault> faults = {
        {"status500", "kind=status&status=500", false},
        {"status401", "kind=status&status=401", false},
        {"drop", "kind=drop", false},
        {"truncate", "kind=truncate", false},
        {"slow", "kind=delay", true},
    };
    return faults;
}

void CommandThreadTest::RunReleasingHeld(const std::function<void()>& run,
                                         const std::function<void()>& whileHeld) {
    // Written by the runner and polled by this thread, hence atomic. It turns true only after run
    // has returned.
    std::atomic<bool> ran{false};
    std::thread runner([&] {
        run();
        ran = true;
    });
    // Only this test's endpoint: the testbed serves the tests running beside it too.
    const std::string endpoint = "?endpoint=" + N(endpointId);
    // A run waits for its held request, so one that ended sent none to hold.
    bool held = false;
    // The inner comparison is made first, so held becomes true once the testbed's count is
    // something other than "0". The loop ends on that or on the end of the run, whichever is seen
    // first.
    while (!(held = testbed->Admin("GET", "/held" + endpoint)["held"] != "0") && !ran) {
        std::this_thread::yield();
    }
    if (!held) {
        // The runner uses this function's locals by reference, and destroying a joinable
        // std::thread terminates the process, so both ways out join it first.
        runner.join();
        ADD_FAILURE() << "the commands ran without a request to hold";
        return;
    }
    if (whileHeld) {
        whileHeld();
    }
    testbed->Admin("POST", "/release" + endpoint);
    runner.join();
}

void CommandThreadTest::SetUp() {
    ASSERT_TRUE(store.Ok());
    const char* endpointFile = std::getenv("VX_TESTBED_ENDPOINT");
    ASSERT_NE(endpointFile, nullptr) << "no testbed";
    testbed = std::make_unique<pyreltest::Testbed>(endpointFile);

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name makes the account and endpoint ids tell which test they belong to when the
    // testbed's data is looked at.
    const std::string unique = faults::UniqueName("") + "x" + info->name();
    const Values account = testbed->Admin("POST", "/accounts?name=ct" + unique +
                                                      "&password=pw&quota=4294967296");
    ASSERT_TRUE(account.count("vault_id")) << account.at("_body");
    userId = account.at("user_id");
    vaultIdText = account.at("vault_id");
    vaultId = W(vaultIdText);
    endpointId = W("ep" + unique);
    // NewVaultToken puts userId, vaultIdText and endpointId into its request, so all three must be
    // set by now.
    token = W(NewVaultToken());
    // The fixture's own look at the server goes through another endpoint, so
    // that the faults of the test's endpoint never meet it.
    adminEndpointId = W("adm" + unique);
    // Spelled out instead of calling NewVaultToken, which asks for a token of the test's own
    // endpoint.
    adminToken = W(testbed
                       ->Admin("POST", "/tokens?user=" + userId + "&vault=" + vaultIdText +
                                           "&endpoint=" + N(adminEndpointId))
                       .at("token"));
    baseUrl = W(testbed->Url() + "/pyrel");
    syncUrl = W(testbed->Url() + "/sync");
    multiUrl = W(testbed->Url() + "/multi");

    // The cache's database and the sync folder below the test's root.
    const char* root = std::getenv("VX_ROOT");
    ASSERT_NE(root, nullptr);
    const std::filesystem::path folder =
        std::filesystem::path(root) / "cmdthread" / info->test_suite_name() / info->name();
    // Files left by an earlier run of the same test would otherwise show up in LocalNames or be
    // taken for local content.
    std::filesystem::remove_all(folder);
    // The back-end client's temporary files (signatures, deltas) go there.
    std::filesystem::create_directories(TempHostPath());
    std::filesystem::create_directories(folder / "appdata" / "kx");
    hostSyncFolder = folder / "Sync";
    std::filesystem::create_directories(hostSyncFolder / ".kx.cache");
    nodebanktest::UseAppDataFolder(folder / "appdata");
    // The closing backslash is relied on: Local appends the relative path directly, and ServerItem
    // cuts exactly one character to get the folder without it.
    syncFolder = nodebanktest::WindowsPath(hostSyncFolder) + u"\\";

    // The settings the threads read: URLs, network up, the vault bound with its token.
    CSettingsAccess settings;
    ASSERT_EQ(settings.SetString(u"WMB\\kx\\Urls", u"PyrelURL", baseUrl, false), S_OK);
    ASSERT_EQ(settings.SetString(u"WMB\\kx\\Urls", u"SyncServiceURL", syncUrl, false), S_OK);
    ASSERT_EQ(settings.SetString(u"WMB\\kx\\Urls", u"MultiServiceURL", multiUrl, false), S_OK);
    ASSERT_EQ(settings.SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                NS_TARVO_UTILS::kNetworkStateValue, 1, false),
              S_OK);
    CVaultSettings vault(kSid, kAccount, vaultId.c_str());
    CVaultRecord record;
    record.SyncFolderPath = syncFolder;
    record.BindState = 1;
    ASSERT_EQ(vault.StoreNew(record), S_OK);
    StoreToken(token);

    // The back-end client of the process, and a renewer that asks the
    // testbed for a fresh vault token.
    CPyrelClient* created = nullptr;
    ASSERT_EQ(CreateModuleObject(&created), VOR_S_OK);
    created->Initialize(u"cmdthread-test", 15);
    IPyrelClient* client = nullptr;
    // Passing the new client installs it in the holder, from which ServerItem later gets it by
    // passing null. The two releases below give up the references taken here, leaving the
    // holder's.
    ASSERT_EQ(PyrelClientHolder::GetClient(&client, created), S_OK);
    client->Release();
    created->Release();
    // The renewer counts only renewals that were not told to fail. It hands the fresh token back
    // through the last parameter and leaves both the token member and the stored token alone.
    SetTokenRenewer([this](const std::u16string&, const std::u16string&, const std::u16string&,
                           std::u16string& fresh) -> HRESULT {
        if (renewalFails) {
            return E_FAIL;
        }
        ++renewals;
        fresh = W(NewVaultToken());
        return fresh.empty() ? E_FAIL : S_OK;
    });
    CCommandThread::SetRetryWaitMs(0);
    // Requested pauses are recorded instead of slept, so a test can check their lengths and order
    // without waiting for them.
    CCommandThread::SetRequestSleeper([this](DWORD ms) { pauses.push_back(ms); });

    bank = new FaultingBank;
    // This is the reference that TearDown releases.
    bank->AddRef();
    ASSERT_EQ(bank->Open(), NODEBANK_SUCCESS);
    bool reset = false;
    ASSERT_EQ(bank->EnsureSchema(reset), S_OK);
    CServiceObjects::SetNodeBank(bank);
    CFileFolderOperationsManager* made = nullptr;
    ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&made)));
    ReplaceManager(made);
    stopEvent = std::make_shared<vxLib::CEvent>(nullptr, TRUE, FALSE, nullptr, false, false);
}

// Takes over the caller's reference without adding one, and gives up the one on the manager before
// it. The bank must already be open and vaultId set, because both are used here.
void CommandThreadTest::ReplaceManager(CFileFolderOperationsManager* replacement) {
    if (manager) {
        manager->Release();
    }
    manager = replacement;
    manager->AttachCache(bank);
    manager->SetCommandPool(&pool);
    // Each command thread gets the vault context the manager passes in, unlike those from
    // ThreadFor, which get the fixture's stopEvent.
    manager->SetCommandItemFactory(
        [](CFileFolderOperation* record, CFileFolderOperationsManager::VaultContext context) {
            return new CCommandThread(record, std::move(context));
        });
    // Reconciling is stubbed out: no vaults are reported and each request succeeds without doing
    // anything, so only the test's own changes produce work.
    manager->SetVaultReconciler([] { return std::vector<VaultKey>{}; },
                                [](const VaultKey&) { return S_OK; });
    ASSERT_EQ(manager->EnsureVaultContext(kSid, vaultId), S_OK);
    CServiceObjects::SetOperationsManager(manager);
}

void CommandThreadTest::TearDown() {
    // The pool stops first, since its threads may still be running commands that use the records,
    // the manager and the bank released below.
    pool.Stop();
    for (CFileFolderOperation* record : m_held) {
        record->Release();
    }
    m_held.clear();
    CServiceObjects::SetOperationsManager(nullptr);
    CServiceObjects::SetNodeBank(nullptr);
    // SetUp can end early at a failed assertion, before the manager or the bank exists, so both
    // are checked for null.
    if (manager) {
        manager->Release();
        manager = nullptr;
    }
    if (bank) {
        bank->Release();
        bank = nullptr;
    }
    // The renewer and the request sleeper captured this test object; left in place, they would be
    // called after it is gone.
    SetTokenRenewer(nullptr);
    CCommandThread::SetRetryWaitMs(kRetryWaitMs);
    CCommandThread::SetRequestSleeper(nullptr);
    vxLib::CPathExpansion::SetTokenHook(nullptr);
}

std::string CommandThreadTest::NewVaultToken() const {
    return testbed
        ->Admin("POST",
                "/tokens?user=" + userId + "&vault=" + vaultIdText + "&endpoint=" + N(endpointId))
        .at("token");
}

std::u16string CommandThreadTest::Local(const std::string& relative) const {
    std::u16string path = syncFolder + W(relative);
    // Tests write forward slashes: "a/b.txt" becomes the sync folder followed by "a\b.txt".
    std::replace(path.begin(), path.end(), u'/', u'\\');
    return path;
}

// The path must be relative. Joining a std::filesystem::path with one that starts with a slash
// drops the sync folder.
std::filesystem::path CommandThreadTest::Host(const std::string& relative) const {
    return hostSyncFolder / relative;
}

void CommandThreadTest::WriteLocal(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(Host(relative).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read or synced right after.
    std::ofstream(Host(relative), std::ios::binary | std::ios::trunc) << content;
}

// A missing file gives nullopt, while an empty one gives an empty string, so a test can tell the
// two apart.
std::optional<std::string> CommandThreadTest::ReadLocal(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> CommandThreadTest::LocalNames(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Host(folder))) {
        const std::string name = entry.path().filename().string();
        if (name != ".kx.cache") {
            names.push_back(name);
        }
    }
    // A directory iterator has no specified order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The item is read back from the listing instead of built from the upload's answer, so it has the
// server's own hash and size. On failure the test is marked failed and gets an empty item.
ServiceItem CommandThreadTest::ServerFile(const std::string& path, const std::string& content) {
    const Values answer =
        testbed->Admin("PUT", "/files?vault=" + vaultIdText + "&path=" + path, content);
    EXPECT_TRUE(answer.count("id")) << answer.at("_body");
    const std::optional<ServiceItem> item = ServerItem(path);
    EXPECT_TRUE(item.has_value()) << path;
    return item.value_or(ServiceItem());
}

ServiceItem CommandThreadTest::ServerFolder(const std::string& path) {
    const Values answer =
        testbed->Admin("POST", "/folders?vault=" + vaultIdText + "&path=" + path + "&shared=0");
    EXPECT_TRUE(answer.count("id")) << answer.at("_body");
    const std::optional<ServiceItem> item = ServerItem(path);
    EXPECT_TRUE(item.has_value()) << path;
    return item.value_or(ServiceItem());
}

// Asks with the admin endpoint and token, so neither scripted faults nor the log of the test's
// endpoint are touched. Files are searched before folders, and the match's path is rewritten to
// its local form before it is returned.
std::optional<ServiceItem> CommandThreadTest::ServerItem(const std::string& path) {
    IPyrelClient* client = nullptr;
    EXPECT_EQ(PyrelClientHolder::GetClient(&client, nullptr), S_OK);
    ServiceItemList files, folders;
    uint64_t quota = 0;
    std::u16string renewed, lastModified;
    int32_t status = 0, minor = 0;
    const int32_t result =
        client->GetServiceItemListing(baseUrl, adminToken, u"", adminEndpointId, &files, &folders,
                                      &quota, &renewed, &lastModified, &status, &minor, 0);
    client->Release();
    EXPECT_EQ(result, 0) << status;
    for (const ServiceItemList* list : {&files, &folders}) {
        for (const ServiceItem& item : *list) {
            // The second comparison finds a folder listed with a closing slash: asking for "/docs"
            // also matches "/docs/".
            if (item.path() == path || item.path() == path + "/") {
                ServiceItem local = item;
                std::u16string localPath;
                NS_TARVO_UTILS::MakeLocalPath(localPath, W(item.path()).c_str(),
                                              syncFolder.substr(0, syncFolder.size() - 1).c_str(),
                                              false);
                // Drops closing backslashes, but never shortens the path below the sync folder's
                // own length. With the sync folder "X:\Sync\" (8 characters), "X:\Sync\docs\" (13)
                // becomes "X:\Sync\docs" (12), while "X:\Sync\" keeps its backslash.
                while (localPath.size() > syncFolder.size() && localPath.back() == u'\\') {
                    localPath.pop_back();
                }
                local.set_path(N(localPath));
                return local;
            }
        }
    }
    return std::nullopt;
}

// Compares the size and hash from the listing with those of the expected content; nothing is
// downloaded. An absent item gives false, the same as different content.
bool CommandThreadTest::ServerHas(const std::string& path, const std::string& content) {
    const std::optional<ServiceItem> item = ServerItem(path);
    if (!item) {
        return false;
    }
    std::u16string hash;
    Sha256OfBuffer(reinterpret_cast<const uint8_t*>(content.data()), content.size(), hash);
    return item->size() == content.size() && HashStringsEqual(W(item->hash()), hash);
}

void CommandThreadTest::Fault(const std::string& query) const {
    int status = 0;
    testbed->Admin("POST", "/faults?endpoint=" + N(endpointId) + "&" + query, "", &status);
    ASSERT_EQ(status, 200) << query;
}

std::vector<std::string> CommandThreadTest::Logged(const std::string& needle) const {
    return testbed->Logged(N(endpointId), needle);
}

CFileFolderInfo CommandThreadTest::Change(int32_t kind, const ServiceItem& item) const {
    CFileFolderInfo change;
    change.SetKind(kind);
    change.SetServiceItem(item);
    change.SetUserSid(kSid);
    change.SetAccountId(kAccount);
    change.SetVaultId(vaultId);
    change.SetSyncFolder(syncFolder);
    change.SetMachineId(endpointId);
    return change;
}

// The file need not exist: the error_code form of file_size does not throw, and the size is then
// 0. This lets a test describe a file that was deleted.
ServiceItem CommandThreadTest::LocalFileItem(const std::string& relative) const {
    ServiceItem item;
    const std::u16string path = Local(relative);
    item.set_path(N(path));
    item.set_name(N(path.substr(path.find_last_of(u'\\') + 1)));
    item.set_type(vxschema::kavora::FILE);
    std::error_code error;
    const auto size = std::filesystem::file_size(Host(relative), error);
    item.set_size(error ? 0 : size);
    return item;
}

ServiceItem CommandThreadTest::LocalFolderItem(const std::string& relative) const {
    ServiceItem item = LocalFileItem(relative);
    item.set_type(vxschema::kavora::FOLDER);
    // The size taken for a file means nothing for a folder, so the field is unset instead of left
    // at 0.
    item.clear_size();
    return item;
}

int32_t CommandThreadTest::Submit(const CFileFolderInfo& change) {
    return manager->AddOperation(change);
}

// The result is the manager's answer to the submission, not the outcome of the commands, which has
// to be read from the cache, the disk or the server.
int32_t CommandThreadTest::SubmitAndRun(const CFileFolderInfo& change) {
    const int32_t answer = Submit(change);
    RunQueued();
    return answer;
}

CFileFolderOperation* CommandThreadTest::Record(const std::string& relative,
                                                std::initializer_list<int32_t> types) {
    CFileFolderOperation* record = Hold(nodebanktest::NewOperation());
    record->SetServiceItem(LocalFileItem(relative));
    record->SetUserSid(kSid);
    record->SetVaultId(vaultId);
    // The numbered texts carry the account (4), the sync folder (2) and the endpoint id (1).
    // SyncedFile fills them in the same way, and the two must stay in agreement.
    record->SetItemText4(kAccount);
    record->SetItemText2(syncFolder);
    record->SetItemText1(endpointId);
    // Commands are pushed in the order the test lists them.
    for (const int32_t type : types) {
        record->PushCommand(CFileFolderCommand(type));
    }
    return record;
}

std::unique_ptr<CCommandThread> CommandThreadTest::ThreadFor(CFileFolderOperation* record) {
    return std::make_unique<CCommandThread>(record, stopEvent);
}

// The user and vault are set before the lookup to say whose row is wanted. A successful call is
// not enough for a hit; the row must also have a server path. The record is held either way, so
// the caller must not release it, and it stays valid until TearDown.
CFileFolderOperation* CommandThreadTest::FileRow(const std::u16string& path, bool server) {
    CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
    row->SetUserSid(kSid);
    row->SetVaultId(vaultId);
    if (FAILED(bank->GetFileByPath(path.c_str(), row, server)) || !row->HasServerPath()) {
        return nullptr;
    }
    return row;
}

CFileFolderOperation* CommandThreadTest::FolderRow(const std::u16string& path, bool server) {
    CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
    row->SetUserSid(kSid);
    row->SetVaultId(vaultId);
    if (FAILED(bank->GetFolderByPath(path.c_str(), row, server)) || !row->HasServerPath()) {
        return nullptr;
    }
    return row;
}

ServiceItem CommandThreadTest::SyncedFile(const std::string& relative, const std::string& content) {
    // The server's copy comes first because its item supplies the hash stored in the row. The
    // relative "a/b.txt" is "/a/b.txt" on the server.
    ServiceItem item = ServerFile("/" + relative, content);
    WriteLocal(relative, content);
    CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
    row->SetServiceItem(item);
    row->SetUserSid(kSid);
    row->SetVaultId(vaultId);
    row->SetItemText2(syncFolder);
    row->SetItemText1(endpointId);
    row->SetItemText4(kAccount);
    row->SetState(NODEBANK_STATE_IN_STEP);
    row->SetHash(W(item.hash()));
    // The file as written at the sync: a patch applies only to it.
    ULONGLONG fileId = 0, writeTime = 0;
    DWORD volume = 0;
    // Must follow WriteLocal, as writing the file again would change the write time recorded here.
    EXPECT_TRUE(
        NS_TARVO_UTILS::GetFileIdentity(Local(relative).c_str(), fileId, writeTime, volume));
    row->SetFsId(fileId);
    row->SetOsUpdatedAt(writeTime);
    EXPECT_EQ(bank->AddLocalFile(row, true), S_OK);
    EXPECT_EQ(bank->AddServerFile(row, false), S_OK);
    return item;
}

std::u16string CommandThreadTest::StoredToken() {
    // Opens the settings anew on each call, so a token stored by a command thread in the meantime
    // is seen.
    CVaultSettings vault(kSid, kAccount, vaultId.c_str());
    std::u16string stored;
    vault.GetAuthToken(stored);
    return stored;
}

void CommandThreadTest::StoreToken(const std::u16string& value) {
    CVaultSettings vault(kSid, kAccount, vaultId.c_str());
    ASSERT_EQ(vault.SetAuthToken(value.c_str()), S_OK);
}

}  // namespace cmdtest
