// The dispatcher against the testbed of the CTest fixture: a vault's start
// with the real full scan and delta pass, its pause, resume, stop and
// removal, and the vault list refresh, over a real cache, sync folder and
// settings store and the back-end client over HTTP.
#include "service/core/tests/DispatcherTestbedFixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <set>

namespace {

using namespace dispatchertest;

TEST_F(DispatcherTestbedTest, AVaultStartsPausesResumesStopsAndIsRemoved) {
    ASSERT_TRUE(ServerFile("/remote.txt", "from elsewhere").count("id"));
    Write("mine.txt", "made here");
    const std::string started = "event 4 " + vaultId + " 0";

    // Never scanned: the full scan, which then lets later starts use the
    // delta pass.
    ASSERT_EQ(dispatcher->StartVault(kSid, kAccount, vault), S_OK);
    ASSERT_TRUE(log.WaitFor(started));
    EXPECT_TRUE(Eventually([&] { return dispatcher->IsVaultStarted(kSid, vault); }));
    EXPECT_EQ(UseDelta(vault), 1u);
    std::map<std::u16string, int32_t> kinds = TakeRecords();
    EXPECT_EQ(kinds[Path("remote.txt")], CMD_DOWNLOAD_NEW_FILE);
    EXPECT_EQ(kinds[Path("mine.txt")], CMD_UPLOAD_NEW_FILE);
    const std::u16string mark = LastUpdateTime();
    EXPECT_FALSE(mark.empty());

    // Paused: a start runs no pass.
    ASSERT_EQ(dispatcher->PauseVault(Request(vault)), S_OK);
    ASSERT_TRUE(ServerFile("/second.txt", "more").count("id"));
    ASSERT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);
    EXPECT_TRUE(TakeRecords().empty());
    EXPECT_EQ(PauseSyncState(vault), 1u);

    // Resumed: the delta pass from the mark brings only what changed since.
    ASSERT_EQ(dispatcher->ResumeVault(Request(vault)), S_OK);
    ASSERT_TRUE(log.WaitFor(started, 3));
    kinds = TakeRecords();
    EXPECT_EQ(kinds.count(Path("second.txt")), 1u);
    EXPECT_EQ(kinds.count(Path("remote.txt")), 0u);
    EXPECT_NE(LastUpdateTime(), mark);
    EXPECT_EQ(PauseSyncState(vault), 0u);

    const size_t aborts = log.Count("abort " + vaultId);
    ASSERT_EQ(dispatcher->StopVault(Request(vault)), S_OK);
    EXPECT_EQ(log.Count("unregister " + vaultId + " keep"), 1u);
    EXPECT_EQ(log.Count("abort " + vaultId), aborts + 1);
    ASSERT_EQ(dispatcher->RemoveVault(Request(vault)), S_OK);
    EXPECT_EQ(log.Count("unregister " + vaultId + " all"), 1u);
    EXPECT_EQ(log.Count("remove context " + vaultId), 1u);
}

TEST_F(DispatcherTestbedTest, TheVaultListRefreshFindsAVaultAddedOnTheServer) {
    const Values added =
        testbed->Admin("POST", "/vaults?user=" + userId + "&name=Team&quota=2048&team=1");
    ASSERT_TRUE(added.count("vault_id")) << added.at("_body");
    const std::u16string newVault = pyreltest::W(added.at("vault_id"));
    const std::string signIn = testbed->Admin("POST", "/tokens?user=" + userId).at("token");
    SetAuthorizationSource(
        [&](const std::u16string&, const std::u16string& accountId, std::u16string& out) {
            EXPECT_EQ(accountId, kAccount);
            out = pyreltest::W(signIn);
            return S_OK;
        });

    dispatcher->RefreshVaults(Request(u""));

    std::u16string name;
    ASSERT_EQ(Settings(newVault).GetVaultName(name), S_OK) << "the new vault is stored";
    EXPECT_EQ(name, u"Team");
    ULONGLONG quota = 0;
    ASSERT_EQ(Settings(newVault).GetTotalQuota(quota), S_OK);
    EXPECT_EQ(quota, 2048u);
    bool bound = true;
    Settings(newVault).GetBindState(bound);
    EXPECT_FALSE(bound) << "bound only by the rebind it asks for";
    // The known vault was refreshed from the record and started again.
    std::u16string stored;
    ASSERT_EQ(CUserSettingsKey(kSid, kAccount).GetUserID(stored), S_OK);
    EXPECT_EQ(stored, pyreltest::W(userId));
    EXPECT_EQ(log.Count("state 1 " + vaultId), 1u);
    EXPECT_TRUE(log.WaitFor("event 4 " + vaultId + " 0"));
}

// One vault's server-decided values: the quota only when asked (and whether
// it grew), public sharing, the name, and desktop sync switched off, which
// unbinds the vault and forgets its token.
TEST_F(DispatcherTestbedTest, RefreshVaultStoresWhatTheServerDecides) {
    ASSERT_EQ(Settings(vault).SetTotalQuota(1000), S_OK);
    ASSERT_EQ(Settings(vault).SetDesktopSyncState(true), S_OK);
    const auto setVault = [&](const std::string& query) {
        int status = 0;
        testbed->Admin("PUT", "/vaults?vault=" + vaultId + "&" + query, "", &status);
        ASSERT_EQ(status, 200) << query;
    };
    const struct {
        const char* query;
        uint8_t flagIn, flagOut;
        ULONGLONG quota;
    } cases[] = {
        {"quota=2000", 1, 1, 2000},
        {"quota=1500", 1, 0, 1500},
        {"quota=9000", 0, 0, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        setVault(c.query);
        uint8_t flag = c.flagIn;
        ASSERT_EQ(RefreshVault(kSid, kAccount, vault, flag), S_OK);
        EXPECT_EQ(flag, c.flagOut);
        ULONGLONG quota = 0;
        ASSERT_EQ(Settings(vault).GetTotalQuota(quota), S_OK);
        EXPECT_EQ(quota, c.quota);
    }
    bool shares = false;
    ASSERT_EQ(Settings(vault).GetPublicSharesState(shares), S_OK);
    EXPECT_TRUE(shares);

    setVault("external_sharing_disabled=1&desktop_sync_disabled=1");
    uint8_t flag = 0;
    ASSERT_EQ(RefreshVault(kSid, kAccount, vault, flag), S_OK);
    ASSERT_EQ(Settings(vault).GetPublicSharesState(shares), S_OK);
    EXPECT_FALSE(shares);
    bool desktopSync = true, bound = true;
    ASSERT_EQ(Settings(vault).GetDesktopSyncState(desktopSync), S_OK);
    ASSERT_EQ(Settings(vault).GetBindState(bound), S_OK);
    EXPECT_FALSE(desktopSync);
    EXPECT_FALSE(bound);
    std::u16string token;
    Settings(vault).GetAuthToken(token);
    EXPECT_TRUE(token.empty());
}

// An account the server blocks gets its vaults paused, and no vault is added.
TEST_F(DispatcherTestbedTest, ABlockedAccountAddsNoVault) {
    int status = 0;
    testbed->Admin("PUT", "/accounts?user=" + userId + "&resolution=3", "", &status);
    ASSERT_EQ(status, 200);
    const Values added = testbed->Admin("POST", "/vaults?user=" + userId + "&name=Later");
    ASSERT_TRUE(added.count("vault_id"));
    const std::string signIn = testbed->Admin("POST", "/tokens?user=" + userId).at("token");
    SetAuthorizationSource([&](const std::u16string&, const std::u16string&, std::u16string& out) {
        out = pyreltest::W(signIn);
        return S_OK;
    });
    RefreshAccount(kSid, kAccount);
    std::vector<std::u16string> vaults;
    ASSERT_EQ(CUserSettingsKey(kSid, kAccount).EnumSubKeys(vaults), S_OK);
    EXPECT_EQ(vaults, std::vector<std::u16string>{vault});
}

// A service killed while a vault starts: the cache reopens whole, the disk is
// as it was, and the next start hands over every change made meanwhile.
TEST_F(DispatcherTestbedTest, AStartKilledMidwayLeavesTheCacheWholeAndLosesNoChange) {
    Write("edited.txt", "first");
    ASSERT_EQ(dispatcher->StartVault(kSid, kAccount, vault), S_OK);
    ASSERT_TRUE(log.WaitFor("event 4 " + vaultId + " 0"));
    ASSERT_EQ(UseDelta(vault), 1u);
    TakeRecords();

    Write("edited.txt", "second, longer");
    Write("new.txt", "new here");
    ASSERT_TRUE(ServerFile("/remote.txt", "from elsewhere").count("id"));
    const std::map<std::string, std::string> before = Disk();
    const std::u16string mark = LastUpdateTime();
    // The child's delta listing is held until the child is gone.
    const std::string fault =
        testbed->Admin("POST", "/faults?kind=delay&path=/pyrel/listings/delta&endpoint=" + endpoint)
            .at("id");
    const auto faultWaiting = [&] {
        const std::string list = testbed->Admin("GET", "/faults").at("_body");
        return ("\n" + list).find("\n" + fault + "\t") != std::string::npos;
    };

    // The child is the service: a cache, back-end client and dispatcher of
    // its own, starting the vault until it is killed in the listing.
    ASSERT_EQ(bank->Stop(), NODEBANK_SUCCESS);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CVorNodeBank* cache = nullptr;
        CPyrelClient* own = nullptr;
        CDispatcher* service = nullptr;
        IPyrelClient* held = nullptr;
        if (FAILED(CreateModuleObject(&cache)) || cache->Open() != NODEBANK_SUCCESS ||
            FAILED(CreateModuleObject(&own))) {
            _exit(2);
        }
        // The registry store is this process's own: the child seeds one.
        vxreg::CRegistryTestStore machine;
        if (machine.Seed({vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE,
                                             std::u16string(kProductKey) + u"\\Identifiers", u"MID",
                                             machineId)}) != ERROR_SUCCESS) {
            _exit(5);
        }
        own->Initialize(u"dispatcher-child", 15);
        pyrel::testing::ForgetClient();
        if (FAILED(PyrelClientHolder::GetClient(&held, own))) {
            _exit(3);
        }
        CServiceObjects::SetNodeBank(cache);
        if (FAILED(CreateModuleObject(&service)) || FAILED(service->Start())) {
            _exit(4);
        }
        service->StartVaultSync(kSid, kAccount, vault);
        _exit(0);
    }
    int exitStatus = 0;
    bool ended = false;
    ASSERT_TRUE(Eventually([&] {
        ended = waitpid(pid, &exitStatus, WNOHANG) == pid;
        return ended || !faultWaiting();
    }));
    if (!ended) {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(pid, &exitStatus, 0), pid);
    }
    ASSERT_TRUE(WIFSIGNALED(exitStatus)) << "the child ended with " << WEXITSTATUS(exitStatus);

    // Restarted: the cache opens whole and nothing on disk changed.
    ASSERT_EQ(bank->Open(), NODEBANK_SUCCESS);
    EXPECT_FALSE(bank->CheckConsistency()) << "the check found rows to throw away";
    std::vector<int32_t> anomalies;
    EXPECT_EQ(bank->FindAnomalies(anomalies), S_OK);
    EXPECT_TRUE(anomalies.empty());
    EXPECT_EQ(Disk(), before);
    EXPECT_EQ(LastUpdateTime(), mark) << "the mark never passes changes not handed over";

    // The next start hands over what changed on both sides.
    ASSERT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);
    const std::map<std::u16string, int32_t> kinds = TakeRecords();
    EXPECT_EQ(kinds.count(Path("edited.txt")), 1u);
    EXPECT_EQ(kinds.count(Path("new.txt")), 1u);
    EXPECT_EQ(kinds.count(Path("remote.txt")), 1u);
    EXPECT_FALSE(bank->CheckConsistency());
}

// The quota refresh writes what the server says; a 401 whose renewal is
// refused and a vault status the server-status handling consumes both fail.
TEST_F(DispatcherTestbedTest, TheQuotaRefreshStoresTheServersQuota) {
    int status = 0;
    testbed->Admin("PUT", "/vaults?vault=" + vaultId + "&quota=5000", "", &status);
    ASSERT_EQ(status, 200);
    ASSERT_EQ(dispatcher->RefreshVaultQuota(Request(vault)), S_OK);
    ULONGLONG quota = 0;
    ASSERT_EQ(Settings(vault).GetTotalQuota(quota), S_OK);
    EXPECT_EQ(quota, 5000u);

    for (const int answer : {401, 430}) {
        SCOPED_TRACE(answer);
        testbed->Admin("POST",
                       "/faults?kind=status&path=/multi/users/self&status=" +
                           std::to_string(answer) + "&endpoint=" + endpoint,
                       "", &status);
        ASSERT_EQ(status, 200);
        testbed->Admin("PUT", "/vaults?vault=" + vaultId + "&quota=6000", "", &status);
        EXPECT_EQ(dispatcher->RefreshVaultQuota(Request(vault)), E_FAIL);
        ASSERT_EQ(Settings(vault).GetTotalQuota(quota), S_OK);
        EXPECT_EQ(quota, 5000u);
    }
    EXPECT_EQ(dispatcher->RefreshVaultQuota(nullptr), E_INVALIDARG);
}

}  // namespace
