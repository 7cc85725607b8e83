// The dispatcher with scripted start-up passes: which pass a start runs and
// what it writes, one start-up per vault at a time, Stop, pause and resume,
// stop and removal, markers, change reports, replies and the vault refresh.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "include/DataObjectHelpers.h"
#include "service/cache/NodeBankSync.h"
#include "service/core/VaultList.h"
#include "service/core/tests/DispatcherFixture.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/tests/support/FakeSettingsManager.h"

namespace {

using namespace dispatchertest;

// Start-up passes that log what they were asked and answer as scripted; a
// pass may be held until the test lets it go.
class ScriptedPasses {
public:
    explicit ScriptedPasses(Log& log) : m_log(log) {}
    void Install(CDispatcher* dispatcher) {
        dispatcher->SetPassRunners(
            [this](const VaultKey& vault, const std::u16string& since,
                   IFileFolderOperationsManager*, IVorNodeBank*) {
                return Run("delta " + N(vault.vaultId) + " since '" + N(since) + "'");
            },
            [this](const VaultKey& vault, IFileFolderOperationsManager*, IVorNodeBank*) {
                return Run("full " + N(vault.vaultId));
            });
    }
    bool Run(const std::string& what) {
        const int now = ++active;
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        m_log.Add(what);
        {
            std::unique_lock hold(m_lock);
            m_released.wait(hold, [&] { return !holding; });
        }
        m_log.Add("end " + what);
        --active;
        return result;
    }
    void Hold() {
        std::lock_guard hold(m_lock);
        holding = true;
    }
    void Release() {
        {
            std::lock_guard hold(m_lock);
            holding = false;
        }
        m_released.notify_all();
    }

    std::atomic<bool> result{true};
    std::atomic<int> active{0}, maxActive{0};

private:
    Log& m_log;
    std::mutex m_lock;
    std::condition_variable m_released;
    bool holding = false;
};

class DispatcherTest : public DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        passes.Install(dispatcher);
    }
    void TearDown() override {
        passes.Release();
        DispatcherFixture::TearDown();
    }
    std::string MarkerPath() const { return (host / ".kx.cache" / "orve.ini").string(); }
    void MakeMarker() {
        std::filesystem::create_directories(host / ".kx.cache");
        std::ofstream(MarkerPath()) << "[orve]\n";
    }
    // Whether a folder moved to /dev/shm is copied there.
    bool ShmIsAnotherFileSystem() const {
        struct stat here {
        }, shm{};
        return ::stat(base.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
               here.st_dev != shm.st_dev;
    }

    ScriptedPasses passes{log};
};

// Which pass a start runs, and what it leaves in the settings and the maps.
TEST_F(DispatcherTest, AStartRunsThePassItsSettingsAskFor) {
    struct Case {
        const char* name;
        std::optional<DWORD> useDelta;  // absent: never written
        bool paused, bound, passSucceeds;
        const char* pass;  // "" when none runs
        DWORD useDeltaAfter;
        bool started, registered;
    };
    const Case cases[] = {
        {"never scanned", std::nullopt, false, true, true, "full", 1, true, true},
        {"scan fails", 0, false, true, false, "full", 0, false, true},
        {"scanned before", 1, false, true, true, "delta", 1, true, true},
        {"delta fails, flag stays", 1, false, true, false, "delta", 1, false, true},
        {"paused", 0, true, true, true, "", 0, true, true},
        {"not bound", 0, false, false, true, "", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string id = u"90" + std::u16string(1, char16_t(u'0' + (&c - cases)));
        AddVault(id, c.bound);
        ASSERT_EQ(Settings(id).SetLastUpdateTime(u"mark-1"), S_OK);
        if (c.useDelta) {
            ASSERT_EQ(Settings(id).SetUseDeltaSyncForInitialSync(*c.useDelta), S_OK);
        }
        if (c.paused) {
            ASSERT_EQ(dispatcher->PauseVault(Request(id)), S_OK);
        }
        passes.result = c.passSucceeds;
        log.Clear();

        EXPECT_EQ(dispatcher->StartVaultSync(kSid, kAccount, id), S_OK);

        const std::vector<std::string> lines = log.Lines();
        const std::string pass = std::string(c.pass) + " " + N(id) +
                                 (std::string(c.pass) == "delta" ? " since 'mark-1'" : "");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), pass), *c.pass ? 1 : 0);
        EXPECT_EQ(log.Count("full " + N(id)) + log.Count("delta " + N(id) + " since 'mark-1'"),
                  *c.pass ? 1u : 0u);
        EXPECT_EQ(UseDelta(id), c.useDeltaAfter);
        EXPECT_EQ(dispatcher->IsVaultStarted(kSid, id), c.started);
        EXPECT_EQ(log.Count("register " + N(id)), c.registered ? 1u : 0u);
        EXPECT_EQ(log.Count("event 4 " + N(id) + " 0"), c.registered ? 1u : 0u);
        if (c.registered && *c.pass) {
            // Heard from the feed before the pass lists the vault: a server
            // change made meanwhile is in the listing or comes as a notice.
            const auto at = [&](const std::string& line) {
                return std::find(lines.begin(), lines.end(), line) - lines.begin();
            };
            EXPECT_LT(at("register " + N(id)), at("wait for the feed"));
            EXPECT_LT(at("wait for the feed"), at(pass));
        }
        if (c.paused) {
            ASSERT_EQ(dispatcher->ResumeVault(Request(id)), S_OK);
            ASSERT_TRUE(log.WaitFor("register " + N(id), 2)) << "the resume starts it again";
        }
    }
}

// The refresh worker and the resume worker both start the same vault: the
// second start waits for the first to end, then runs from what it left.
TEST_F(DispatcherTest, TwoStartsOfOneVaultRunOneAfterTheOther) {
    ASSERT_EQ(Settings(vault).SetUseDeltaSyncForInitialSync(1), S_OK);
    passes.Hold();
    ASSERT_EQ(dispatcher->StartVault(kSid, kAccount, vault), S_OK);
    ASSERT_TRUE(log.WaitFor("delta " + N(vault) + " since ''"));
    ASSERT_EQ(dispatcher->ResumeVault(Request(vault)), S_OK);
    ASSERT_TRUE(Eventually([&] { return dispatcher->WaitingStartUps() == 1; }));
    EXPECT_EQ(passes.active.load(), 1);

    passes.Release();
    ASSERT_TRUE(log.WaitFor("end delta " + N(vault) + " since ''", 2));
    EXPECT_EQ(passes.maxActive.load(), 1);
    const std::vector<std::string> lines = log.Lines();
    const auto first = std::find(lines.begin(), lines.end(), "end delta " + N(vault) + " since ''");
    const auto second = std::find(first + 1, lines.end(), "delta " + N(vault) + " since ''");
    EXPECT_NE(second, lines.end()) << "the second pass starts after the first has ended";
}

// Stop returns only once the running pass has ended; what waits behind it,
// in the queue or for the vault's turn, never runs.
TEST_F(DispatcherTest, StopWaitsForTheRunningPassAndRunsNothingAfterIt) {
    const std::u16string other = u"4712";
    AddVault(other);
    passes.Hold();
    ASSERT_EQ(dispatcher->StartVault(kSid, kAccount, vault), S_OK);
    ASSERT_TRUE(log.WaitFor("full " + N(vault)));
    ASSERT_EQ(dispatcher->ResumeVault(Request(vault)), S_OK);  // waits for the turn
    ASSERT_TRUE(Eventually([&] { return dispatcher->WaitingStartUps() == 1; }));
    ASSERT_EQ(dispatcher->StartVault(kSid, kAccount, other), S_OK);  // queued behind

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        dispatcher->Stop();
        stopped = true;
    });
    // The change queue refuses work once Stop has begun.
    vxLib::CVorPtr<IVorDataObject> change = Request(vault, Path("a.txt"));
    ASSERT_TRUE(Eventually([&] { return !dispatcher->PostChange(kChangeFileCreated, change); }));
    EXPECT_FALSE(stopped.load());
    passes.Release();
    stopper.join();
    EXPECT_TRUE(log.Count("end full " + N(vault)) == 1);
    EXPECT_EQ(log.Count("full " + N(vault)), 1u) << "the waiting start gave up";
    EXPECT_EQ(log.Count("full " + N(other)), 0u) << "the queued start was dropped";
    EXPECT_EQ(dispatcher->StartVault(kSid, kAccount, other), S_OK);
    EXPECT_EQ(dispatcher->OnRunFullSync(), S_OK) << "a pass after Stop answers at once";
    EXPECT_EQ(log.Count("full " + N(other)), 0u);
}

TEST_F(DispatcherTest, PauseResumeStopAndRemoveOfOneVault) {
    MakeMarker();
    ASSERT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);
    ASSERT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault));

    ASSERT_EQ(dispatcher->PauseVault(Request(vault)), S_OK);
    EXPECT_TRUE(dispatcher->IsVaultPaused(kSid, kAccount, vault));
    EXPECT_FALSE(dispatcher->IsVaultPaused(u"s-1-22-1-1000", kAccount, vault)) << "exact ids only";
    EXPECT_EQ(PauseSyncState(vault), 1u);
    EXPECT_EQ(log.Count("abort " + N(vault)), 1u);
    EXPECT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault)) << "a pause keeps the marker";
    EXPECT_EQ(log.Count("unregister " + N(vault) + " keep"), 0u);

    ASSERT_EQ(dispatcher->ResumeVault(Request(vault)), S_OK);
    EXPECT_EQ(PauseSyncState(vault), 0u);
    EXPECT_FALSE(dispatcher->IsVaultPaused(kSid, kAccount, vault));
    EXPECT_TRUE(log.WaitFor("delta " + N(vault) + " since ''")) << "the scan left the flag set";

    // A change still cooling down goes with the stop: it must not become an
    // operation of the stopped vault.
    std::ofstream(host / "waiting.txt") << "w";
    ASSERT_EQ(dispatcher->OnFileCreated(Request(vault, Path("waiting.txt"))), S_OK);
    ASSERT_EQ(dispatcher->EventHandler().GetCooldownCount(), 1u);
    ASSERT_EQ(dispatcher->StopVault(Request(vault)), S_OK);
    EXPECT_EQ(dispatcher->EventHandler().GetCooldownCount(), 0u);
    EXPECT_EQ(log.Count("unregister " + N(vault) + " keep"), 1u);
    EXPECT_FALSE(dispatcher->HoldsVaultMarker(kSid, vault));
    EXPECT_EQ(log.Count("abort " + N(vault)), 2u);

    ASSERT_EQ(dispatcher->RemoveVault(Request(vault)), S_OK);
    EXPECT_EQ(log.Count("unregister " + N(vault) + " all"), 1u);
    EXPECT_EQ(log.Count("remove context " + N(vault)), 1u);

    // Requests without their keys change nothing.
    EXPECT_EQ(dispatcher->PauseVault(Request(u"")), E_INVALIDARG);
    EXPECT_EQ(dispatcher->ResumeVault(nullptr), E_INVALIDARG);
    EXPECT_EQ(dispatcher->StopVault(nullptr), E_INVALIDARG);
}

// The user's pause of everything holds every vault; its end resumes the
// vaults, but not one paused on its own (its token is known to be bad).
TEST_F(DispatcherTest, ResumeAllLeavesAVaultPausedOnItsOwn) {
    const std::u16string other = u"4712";
    AddVault(other);
    ASSERT_EQ(dispatcher->PauseAll(), S_OK);
    EXPECT_TRUE(dispatcher->IsVaultPaused(kSid, kAccount, vault));
    ASSERT_EQ(dispatcher->PauseVault(Request(other)), S_OK);

    ASSERT_EQ(dispatcher->ResumeAll(), S_OK);
    EXPECT_FALSE(dispatcher->IsVaultPaused(kSid, kAccount, vault));
    EXPECT_TRUE(dispatcher->IsVaultPaused(kSid, kAccount, other));
    EXPECT_TRUE(log.WaitFor("end full " + N(vault)));
    ASSERT_EQ(dispatcher->ResumeVault(Request(other)), S_OK);
    EXPECT_TRUE(log.WaitFor("end full " + N(other)));
    EXPECT_EQ(log.Count("context " + N(other)), 1u);
}

TEST_F(DispatcherTest, RemovingTheAccountTakesEveryVaultOutAndSignsItOut) {
    const std::u16string other = u"4712";
    AddVault(other);
    ASSERT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);
    vxLib::CVorPtr<IVorDataObject> request = Request(u"");
    ASSERT_TRUE(request->SetUInt8(kRemoveAccountKeyDeleteData, 1));
    ASSERT_EQ(dispatcher->RemoveAccount(request), S_OK);
    for (const std::u16string& id : {vault, other}) {
        EXPECT_EQ(log.Count("unregister " + N(id) + " all"), 1u) << N(id);
        EXPECT_EQ(log.Count("remove context " + N(id)), 1u) << N(id);
    }
    EXPECT_EQ(log.Count("event 18  1"), 1u);
    bool loggedIn = true;
    ASSERT_EQ(CUserSettingsKey(kSid, kAccount).GetLoginState(loggedIn), S_OK);
    EXPECT_FALSE(loggedIn);
    EXPECT_TRUE(dispatcher->ListVaults(false).empty()) << "a signed-out account is not walked";
}

// The marker is held once, keeps others from deleting it, and is released
// even after the vault's folder setting changed.
TEST_F(DispatcherTest, AHeldMarkerIsReleasedAfterTheFolderSettingChanged) {
    MakeMarker();
    dispatcher->HoldVaultMarker(kSid, kAccount, vault);
    dispatcher->HoldVaultMarker(kSid, kAccount, vault);
    ASSERT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault));
    const std::u16string marker = Path(".kx.cache/orve.ini");
    EXPECT_FALSE(DeleteFileW(marker.c_str()));

    ASSERT_EQ(Settings(vault).SetSyncFolderPath(u"C:\\elsewhere"), S_OK);
    dispatcher->ReleaseVaultMarker(kSid, kAccount, vault);
    EXPECT_FALSE(dispatcher->HoldsVaultMarker(kSid, vault));
    EXPECT_TRUE(DeleteFileW(marker.c_str())) << "no handle left open";
    dispatcher->ReleaseVaultMarker(kSid, kAccount, vault);  // nothing held: nothing happens
}

// Change reports: the payload's checks, and the queue's order.
TEST_F(DispatcherTest, ChangeReportsWithoutTheirKeysAreDropped) {
    const struct {
        const char* name;
        HRESULT (CDispatcher::*method)(IVorBase*);
        bool withPath, withNewPath;
        HRESULT expected;
    } cases[] = {
        {"rename without new path", &CDispatcher::OnFileRenamed, true, false, E_INVALIDARG},
        {"move without new path", &CDispatcher::OnFolderMoved, true, false, E_INVALIDARG},
        {"create without path", &CDispatcher::OnFileCreated, false, false, E_INVALIDARG},
        {"delete without path", &CDispatcher::OnFolderDeleted, false, false, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxLib::CVorPtr<IVorDataObject> request =
            Request(vault, c.withPath ? std::optional(Path("a.txt")) : std::nullopt,
                    c.withNewPath ? std::optional(Path("b.txt")) : std::nullopt);
        EXPECT_EQ((dispatcher->*c.method)(request), c.expected);
    }
    EXPECT_EQ(dispatcher->OnFileCreated(nullptr), E_INVALIDARG);

    CDispatcher* unstarted = nullptr;
    ASSERT_EQ(CreateModuleObject(&unstarted), VOR_S_OK);
    EXPECT_FALSE(unstarted->IsStarted());
    EXPECT_EQ(unstarted->OnFileCreated(Request(vault, Path("a.txt"))), E_INVALIDARG);
    unstarted->Release();
}

// Reports posted to the queue reach the event handler in posting order.
TEST_F(DispatcherTest, PostedReportsReachTheHandlerInOrder) {
    const std::vector<std::string> folders = {"b", "a", "c"};
    for (const std::string& folder : folders) {
        std::filesystem::create_directories(host / folder);
        ASSERT_TRUE(dispatcher->PostChange(kChangeFolderCreated, Request(vault, Path(folder))));
    }
    ASSERT_TRUE(vaultManager.WaitForSubmitted(folders.size()));
    std::vector<std::u16string> paths;
    for (const auto& submitted : vaultManager.submitted) {
        EXPECT_EQ(submitted.kind, CMD_SERVER_FOLDER_CREATE);
        paths.push_back(submitted.path);
    }
    EXPECT_EQ(paths, (std::vector<std::u16string>{Path("b"), Path("a"), Path("c")}));

    // The session's folder watchers send their keys as plain wide strings.
    std::filesystem::create_directories(host / "w");
    vxLib::CVorPtr<IVorDataObject> plain = Request(vault, Path("w"));
    for (DWORD key : {kDispatchKeyUserSid, kDispatchKeyAccountId, kDispatchKeyVaultId, DWORD(5)}) {
        std::u16string text;
        ASSERT_TRUE(DispatcherReadString(plain, key, text)) << key;
        ASSERT_TRUE(plain->SetStringW(key, text.c_str()));
        ASSERT_EQ(plain->GetType(key), VorTypeStringW);
    }
    ASSERT_TRUE(dispatcher->PostChange(kChangeFolderCreated, plain));
    ASSERT_TRUE(vaultManager.WaitForSubmitted(folders.size() + 1));
    EXPECT_EQ(vaultManager.submitted.back().path, Path("w"));
}

TEST_F(DispatcherTest, AReplyStartsItsFirstVaultOnlyWhenBound) {
    struct Case {
        const char* name;
        int32_t result;
        bool withList, bound;
        HRESULT expected;
        bool starts;
    };
    const Case cases[] = {
        {"not a login", 2, true, true, S_OK, false},
        {"no list", 1, false, true, E_FAIL, false},
        {"not bound", 1, true, false, S_OK, false},
        {"bound", 1, true, true, S_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        vxLib::CVorPtr<IVorDataObject> reply = Request(u"");
        ASSERT_TRUE(reply->SetInt32(kReplyKeyResult, c.result));
        if (c.withList) {
            vxLib::CVorPtr<IVorDataObject> list, element;
            ASSERT_TRUE(NS_TARVO_UTILS::CreateDataObject(&list));
            ASSERT_TRUE(NS_TARVO_UTILS::CreateDataObject(&element));
            ASSERT_TRUE(element->SetUInt64(kReplyVaultKeyId, 4711));
            ASSERT_TRUE(element->SetUInt8(kReplyVaultKeyBound, c.bound ? 1 : 0));
            ASSERT_TRUE(list->SetObject(0, element));
            ASSERT_TRUE(reply->SetObject(kReplyKeyVaults, list));
        }
        EXPECT_EQ(dispatcher->StartVaultFromReply(reply), c.expected);
        EXPECT_EQ(log.Count("context 4711"), c.starts ? 1u : 0u);
        if (c.starts) {
            EXPECT_TRUE(log.WaitFor("end full 4711"));
        }
    }
    EXPECT_EQ(dispatcher->StartVaultFromReply(nullptr), E_INVALIDARG);

    // The binder's own reply: its entries in a list, the flag a 32-bit number.
    log.Clear();
    vxLib::CVorPtr<IVorDataObject> reply = Request(u"");
    vxLib::CVorPtr<IVorDataObject> element;
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    list.Attach(vxLib::CreateIndexValueCollection());
    ASSERT_TRUE(list && NS_TARVO_UTILS::CreateDataObject(&element));
    ASSERT_TRUE(element->SetUInt64(kReplyVaultKeyId, 4711));
    ASSERT_TRUE(element->SetInt32(kReplyVaultKeyBound, 1));
    ASSERT_TRUE(list->AppendObject(element));
    ASSERT_TRUE(reply->SetInt32(kReplyKeyResult, 1));
    ASSERT_TRUE(reply->SetObject(kReplyKeyVaults, list));
    EXPECT_EQ(dispatcher->StartVaultFromReply(reply), S_OK);
    EXPECT_EQ(log.Count("context 4711"), 1u);
    // The vault ran its full pass before: this start runs the delta pass.
    EXPECT_TRUE(log.WaitFor("end delta 4711 since ''"));
}

// The vault refresh restarts the bound vaults the back end accepted, and
// stops at a failure that is neither a refusal nor a started retry.
TEST_F(DispatcherTest, RefreshVaultsRestartsTheVaultsTheServerAccepted) {
    const std::u16string refused = u"4712", unbound = u"4713";
    AddVault(refused);
    AddVault(unbound, false);
    std::map<std::u16string, HRESULT> answers = {
        {vault, S_OK}, {refused, kVaultRefusedByBackEnd}, {unbound, S_OK}};
    dispatcher->SetVaultRefreshers(
        [&](const std::u16string&, const std::u16string&) {
            log.Add("account");
            return S_OK;
        },
        [&](const VaultKey& key, uint8_t& quotaFlag) {
            log.Add("vault " + N(key.vaultId) + " quota " + std::to_string(quotaFlag));
            return answers[key.vaultId];
        });
    EXPECT_EQ(dispatcher->RefreshVaults(Request(u"")), S_OK);
    EXPECT_EQ(log.Count("account"), 1u);
    EXPECT_EQ(log.Count("vault " + N(vault) + " quota 1"), 1u);
    EXPECT_EQ(log.Count("state 1 " + N(vault)), 1u);
    EXPECT_EQ(log.Count("state 1 " + N(refused)), 0u);
    EXPECT_EQ(log.Count("state 1 " + N(unbound)), 0u);
    EXPECT_TRUE(log.WaitFor("end full " + N(vault)));

    answers[vault] = E_ACCESSDENIED;
    log.Clear();
    EXPECT_EQ(dispatcher->RefreshVaults(Request(u"")), E_ACCESSDENIED);
    EXPECT_EQ(log.Count("state 1 " + N(vault)), 0u);
    EXPECT_EQ(dispatcher->RefreshVaults(nullptr), E_INVALIDARG);
}

// Network up starts every active, unpaused vault; the vault-state event only
// for one not started yet. The sanity pass takes the unpaused vaults out and
// its end puts them all back.
TEST_F(DispatcherTest, NetworkUpAndTheSanityPassWalkTheActiveVaults) {
    const std::u16string paused = u"4712", off = u"4713";
    AddVault(paused);
    AddVault(off);
    ASSERT_EQ(Settings(off).SetDesktopSyncState(false), S_OK);
    ASSERT_EQ(dispatcher->PauseVault(Request(paused)), S_OK);
    dispatcher->SetVaultStarted(kSid, vault, 1);

    ASSERT_EQ(dispatcher->OnNetworkUp(), S_OK);
    EXPECT_TRUE(log.WaitFor("event 4 " + N(vault) + " 0"));
    EXPECT_EQ(log.Count("state 1 " + N(vault)), 0u) << "already started";
    EXPECT_EQ(log.Count("full " + N(paused)), 0u);
    EXPECT_EQ(log.Count("full " + N(off)), 0u);
    EXPECT_EQ(log.Count("event 6"), 1u);

    log.Clear();
    ASSERT_EQ(dispatcher->OnSanityJobStart(), S_OK);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"unwatch " + N(vault), "unregister " + N(vault) + " keep",
                                        "abort " + N(vault)}));
    log.Clear();
    ASSERT_EQ(dispatcher->OnSanityJobEnd(), S_OK);
    EXPECT_EQ(log.Count("watch " + N(vault)), 1u);
    EXPECT_EQ(log.Count("watch " + N(paused)), 1u);
    EXPECT_EQ(log.Count("watch " + N(off)), 0u);
    EXPECT_FALSE(dispatcher->IsVaultPaused(kSid, kAccount, paused));
    EXPECT_TRUE(log.WaitFor("end full " + N(paused)));
}

// The full sync answers once every active vault's scan has run, each on the
// worker, and leaves the delta flag by the scan's result.
TEST_F(DispatcherTest, RunFullSyncAnswersWhenTheScansAreDone) {
    ASSERT_EQ(Settings(vault).SetUseDeltaSyncForInitialSync(1), S_OK);
    passes.result = false;
    ASSERT_EQ(dispatcher->OnRunFullSync(), S_OK);
    EXPECT_EQ(log.Count("end full " + N(vault)), 1u);
    EXPECT_EQ(UseDelta(vault), 0u);
    passes.result = true;
    ASSERT_EQ(dispatcher->OnRunFullSync(), S_OK);
    EXPECT_EQ(UseDelta(vault), 1u);
}

// The sync folder moves with its rows; within one file system the items keep
// their identities, across file systems they get the new ones.
TEST_F(DispatcherTest, TheSyncFolderMovesWithItsRows) {
    MakeMarker();
    Synced("docs", true);
    Synced("docs/a.txt", false, "alpha");
    const uint64_t inode = LocalRow("docs/a.txt")->GetFsId();
    ASSERT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);
    ASSERT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault));
    log.Clear();

    const std::filesystem::path movedHost = base / "moved";
    const std::u16string moved = nodebanktest::WindowsPath(movedHost);
    ASSERT_EQ(dispatcher->MoveSyncFolder(Request(vault, sync, moved)), S_OK);
    EXPECT_TRUE(std::filesystem::exists(movedHost / "docs" / "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(host));
    std::u16string stored;
    ASSERT_EQ(Settings(vault).GetSyncFolderPath(stored), S_OK);
    EXPECT_EQ(stored, moved);
    RowHolder row;
    ASSERT_EQ(bank->GetFileByPath((moved + u"\\docs\\a.txt").c_str(), row.row, false), S_OK);
    EXPECT_EQ(row.row->GetFsId(), inode);
    EXPECT_EQ(log.Count("unregister " + N(vault) + " all"), 1u);
    EXPECT_EQ(log.Count("end delta " + N(vault) + " since ''"), 1u) << "answered when done";
    EXPECT_EQ(log.Count("register " + N(vault)), 1u);
    // Registered before the catch-up asks for its listing: a server change
    // made meanwhile is either in the listing or heard from the feed.
    const std::vector<std::string> lines = log.Lines();
    const auto registered = std::find(lines.begin(), lines.end(), "register " + N(vault));
    const auto pass = std::find(lines.begin(), lines.end(), "delta " + N(vault) + " since ''");
    EXPECT_LT(registered - lines.begin(), pass - lines.begin());
    EXPECT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault));

    // A move that fails leaves the folder, re-registers the vault and holds
    // its marker at the old place again.
    log.Clear();
    const std::u16string nowhere = nodebanktest::WindowsPath(base / "missing" / "deeper");
    EXPECT_EQ(dispatcher->MoveSyncFolder(Request(vault, moved, nowhere)), E_FAIL);
    EXPECT_EQ(log.Count("move failed " + N(vault)), 1u);
    EXPECT_EQ(log.Count("register " + N(vault)), 1u);
    EXPECT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault));
    EXPECT_TRUE(std::filesystem::exists(movedHost / "docs" / "a.txt"));

    EXPECT_EQ(dispatcher->MoveSyncFolder(Request(vault, moved)), E_INVALIDARG);

    // Across file systems the copy's identities replace the old ones.
    const std::filesystem::path other =
        std::filesystem::path("/dev/shm") / ("vx-dispatcher-" + std::to_string(getpid()));
    struct stat here {
    }, there{};
    if (::stat(base.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    std::filesystem::remove_all(other);
    const std::u16string away = nodebanktest::WindowsPath(other);
    // A folder already there is left alone, and so is the sync folder.
    std::filesystem::create_directories(other);
    std::ofstream(other / "theirs.txt") << "theirs";
    EXPECT_EQ(dispatcher->MoveSyncFolder(Request(vault, moved, away)), E_FAIL);
    EXPECT_TRUE(std::filesystem::exists(other / "theirs.txt"));
    EXPECT_FALSE(std::filesystem::exists(other / "docs"));
    EXPECT_TRUE(std::filesystem::exists(movedHost / "docs" / "a.txt"));
    std::filesystem::remove_all(other);
    ASSERT_EQ(dispatcher->MoveSyncFolder(Request(vault, moved, away)), S_OK);
    ASSERT_EQ(bank->GetFileByPath((away + u"\\docs\\a.txt").c_str(), row.row, false), S_OK);
    EXPECT_EQ(row.row->GetFsId(), Identity(other / "docs" / "a.txt").inode);
    EXPECT_FALSE(std::filesystem::exists(movedHost));
    dispatcher->ReleaseVaultMarker(kSid, kAccount, vault);
    std::filesystem::remove_all(other);
}

TEST_F(DispatcherTest, RefreshVaultRefusesMissingIdsAsAFailure) {
    uint8_t flag = 1;
    EXPECT_EQ(RefreshVault(kSid, kAccount, u"", flag), E_INVALIDARG);
    EXPECT_EQ(flag, 1);
}

// The vault's settings during a move: reads come from what the test seeded,
// and each write is first put to the test, whose failure stands for the
// store's.
std::shared_ptr<vxfake::FakeSettingsStore> g_movingStore;
std::function<HRESULT()> g_onWrite;

class CScriptedWrites final : public vxfake::CRefCounted<ISettingsManager>,
                              public ISettingsManagerPutEx {
public:
    CScriptedWrites() : m_store(new vxfake::CFakeSettingsManager(g_movingStore)) {}
    ~CScriptedWrites() override { m_store->Release(); }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IVorBase || iid == IID_ISettingsManager) {
            return Answer(out, static_cast<ISettingsManager*>(this));
        }
        return Answer(out, iid == IID_ISettingsManagerPutEx
                               ? static_cast<ISettingsManagerPutEx*>(this)
                               : nullptr);
    }
    ULONG AddRef() override { return CRefCounted<ISettingsManager>::AddRef(); }
    ULONG Release() override { return CRefCounted<ISettingsManager>::Release(); }
    HRESULT CreateKey(const WCHAR* path, ISettingsKey** key) override {
        return m_store->CreateKey(path, key);
    }
    HRESULT GetKey(const WCHAR* path, ISettingsKey** key) override {
        return m_store->GetKey(path, key);
    }
    HRESULT PutKey(ISettingsKey* key) override {
        const HRESULT hr = g_onWrite();
        return FAILED(hr) ? hr : m_store->PutKey(key);
    }
    HRESULT PutKeyEx(ISettingsKey* key, bool silent) override {
        const HRESULT hr = g_onWrite();
        return FAILED(hr) ? hr : m_store->PutKeyEx(key, silent);
    }
    HRESULT EnumSubKeys(const WCHAR* path, ISettingsList** list) override {
        return m_store->EnumSubKeys(path, list);
    }
    HRESULT DeleteKey(const WCHAR* path) override { return m_store->DeleteKey(path); }
    HRESULT OpenFile(const WCHAR* path, DWORD mode, DWORD reserved) override {
        return m_store->OpenFile(path, mode, reserved);
    }
    HRESULT SaveFile() override { return m_store->SaveFile(); }

private:
    vxfake::CFakeSettingsManager* m_store;
};

HRESULT ScriptedSettings(ISettingsManager** out) {
    *out = new CScriptedWrites;
    return VOR_S_OK;
}

// A started vault with a marker and a synced file, moved while its settings
// take writes as the test says.
class SyncFolderMoveTest : public DispatcherTest {
protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        MakeMarker();
        Synced("docs", true);
        Synced("docs/a.txt", false, "alpha");
        ASSERT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);
        ASSERT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault));
    }
    void TearDown() override {
        dispatcher->ReleaseVaultMarker(kSid, kAccount, vault);
        g_onWrite = nullptr;
        DispatcherTest::TearDown();
    }
    HRESULT Move(const std::u16string& to) {
        g_movingStore = std::make_shared<vxfake::FakeSettingsStore>();
        g_movingStore->SetString(SettingsKey(), u"SyncFolderPath", sync);
        log.Clear();
        CSettingsManagerRef::SetSource(&ScriptedSettings);
        const HRESULT hr = dispatcher->MoveSyncFolder(Request(vault, sync, to));
        CSettingsManagerRef::SetSource(&CRealSettingsStore::Source);
        return hr;
    }
    std::u16string SettingsKey() const {
        return u"\\KX\\" + std::u16string(kSid) + u"\\" + kAccount + u"\\" + vault +
               u"\\VaultSettings";
    }
    std::u16string NamedFolder() {
        const vxfake::FakeValue* value = g_movingStore->Value(SettingsKey(), u"SyncFolderPath");
        return value ? value->text : u"";
    }
    // The rows at one place, the file's with the given id, and none at the
    // other.
    void ExpectRows(const std::filesystem::path& at, uint64_t fileId,
                    const std::filesystem::path& notAt) {
        const std::u16string folder = nodebanktest::WindowsPath(at);
        RowHolder root, file, none;
        EXPECT_EQ(bank->GetFolderByPath(folder.c_str(), root.row, false), S_OK);
        EXPECT_NE(root.row->GetLocalId(), 0u);
        ASSERT_EQ(bank->GetFileByPath((folder + u"\\docs\\a.txt").c_str(), file.row, false), S_OK);
        EXPECT_EQ(file.row->GetFsId(), fileId);
        const std::u16string other = nodebanktest::WindowsPath(notAt) + u"\\docs\\a.txt";
        ASSERT_EQ(bank->GetFileByPath(other.c_str(), none.row, false), S_OK);
        EXPECT_EQ(none.row->GetLocalId(), 0u);
    }
};

// A move whose new place the settings refuse takes the folder back to the
// place they name, by rename or by a copy back across file systems: the
// rows stay there with the ids the items have there, the plug-in hears of
// the failure, and the vault is registered and its marker held again.
TEST_F(SyncFolderMoveTest, ARefusedSettingPutsTheFolderBack) {
    const bool otherFileSystem = ShmIsAnotherFileSystem();
    struct Case {
        const char* name;
        std::filesystem::path to;
    };
    std::vector<Case> cases{{"rename", base / "moved"}};
    if (otherFileSystem) {
        cases.push_back({"copy", std::filesystem::path("/dev/shm") /
                                     ("vx-dispatcher-back-" + std::to_string(getpid()))});
    }
    g_onWrite = [] { return VOR_E_ACCESSDENIED; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(c.to);

        EXPECT_TRUE(FAILED(Move(nodebanktest::WindowsPath(c.to))));
        EXPECT_TRUE(std::filesystem::exists(host / "docs" / "a.txt"));
        EXPECT_FALSE(std::filesystem::exists(c.to));
        EXPECT_EQ(NamedFolder(), sync);
        std::u16string stored;
        ASSERT_EQ(Settings(vault).GetSyncFolderPath(stored), S_OK);
        EXPECT_EQ(stored, sync);
        ExpectRows(host, Identity(host / "docs" / "a.txt").inode, c.to);
        EXPECT_EQ(log.Count("move failed " + N(vault)), 1u);
        EXPECT_EQ(log.Count("register " + N(vault)), 1u);
        EXPECT_EQ(log.Count("delta " + N(vault) + " since ''"), 0u);
        EXPECT_TRUE(dispatcher->HoldsVaultMarker(kSid, vault));
        std::filesystem::remove_all(c.to);
    }
}

// Where the folder cannot go back (something new took its old place), the
// settings follow it at a second try and the move completes; where they
// refuse again, the vault stays at the place they name and fails. Neither
// the moved folder nor what took the old place loses a file.
struct SecondWrite {
    const char* name;
    HRESULT answer;
};

void PrintTo(const SecondWrite& c, std::ostream* os) {
    *os << c.name;
}

class UnreturnableMoveTest : public SyncFolderMoveTest,
                             public ::testing::WithParamInterface<SecondWrite> {};

TEST_P(UnreturnableMoveTest, EveryFileStaysAndTheSettingsFollowTheFolderIfTheyCan) {
    const bool follow = SUCCEEDED(GetParam().answer);
    const uint64_t fileId = LocalRow("docs/a.txt")->GetFsId();
    const std::filesystem::path movedHost = base / "moved";
    int writes = 0;
    g_onWrite = [&] {
        if (++writes > 1) {
            return GetParam().answer;
        }
        std::filesystem::create_directories(host);
        std::ofstream(host / "new.txt") << "new";
        return VOR_E_ACCESSDENIED;
    };

    const HRESULT hr = Move(nodebanktest::WindowsPath(movedHost));

    EXPECT_EQ(SUCCEEDED(hr), follow) << std::hex << hr;
    EXPECT_EQ(writes, 2);
    EXPECT_TRUE(std::filesystem::exists(movedHost / "docs" / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(host / "new.txt"));
    EXPECT_EQ(NamedFolder(), follow ? nodebanktest::WindowsPath(movedHost) : sync);
    if (follow) {
        ExpectRows(movedHost, fileId, host);
    } else {
        ExpectRows(host, fileId, movedHost);
    }
    EXPECT_EQ(log.Count("move failed " + N(vault)), follow ? 0u : 1u);
    EXPECT_EQ(log.Count("register " + N(vault)), 1u);
    EXPECT_EQ(log.Count("end delta " + N(vault) + " since ''"), follow ? 1u : 0u);
    EXPECT_EQ(dispatcher->HoldsVaultMarker(kSid, vault), follow) << "the marker moved with it";
}

INSTANTIATE_TEST_SUITE_P(SecondWrites, UnreturnableMoveTest,
                         ::testing::Values(SecondWrite{"taken", VOR_S_OK},
                                           SecondWrite{"refused", VOR_E_ACCESSDENIED}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service stopped between the setting's write and the rows' move of a
// sync-folder move: the next start finds the folder and its setting at the
// new place and the rows at the old one. The rows follow the folder before
// the pass compares the disk with them, keeping their ids, so that no item
// goes up again as new. A folder still at the old place keeps its rows.
TEST_F(DispatcherTest, AStartAfterAMoveCutShortTakesTheRowsToTheFolder) {
    // The pass's disk scan and reconciliation against the real cache; only
    // the server's listing is left out. The scan mends an id whose item kept
    // its name: what the pass found before it shows the rows' own ids.
    std::u16string filePath;
    uint64_t idBeforeScan = 0;
    const auto scan = [&](const VaultKey& key, const std::u16string& since,
                          IFileFolderOperationsManager* manager, IVorNodeBank* cache) {
        RowHolder file;
        if (SUCCEEDED(cache->GetFileByPath(filePath.c_str(), file.row, false))) {
            idBeforeScan = file.row->GetFsId();
        }
        CNodeBankDeltaSync pass(key.userSid, key.accountId, key.vaultId, since, manager, cache);
        return pass.ScanDisk() && pass.CNodeBankSync::Run();
    };
    dispatcher->SetPassRunners(
        scan, [](const VaultKey&, IFileFolderOperationsManager*, IVorNodeBank*) { return false; });
    ASSERT_EQ(Settings(vault).SetUseDeltaSyncForInitialSync(1), S_OK);

    const bool otherFileSystem = ShmIsAnotherFileSystem();
    struct Case {
        const char* name;
        std::filesystem::path to;
        bool copy, oldPlaceStays;
    };
    std::vector<Case> cases{{"renamed", base / "moved", false, false},
                            {"old place still there", base / "moved", false, true}};
    if (otherFileSystem) {
        cases.push_back(
            {"copied",
             std::filesystem::path("/dev/shm") / ("vx-dispatcher-cut-" + std::to_string(getpid())),
             true, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(c.to);
        std::filesystem::create_directories(host);
        AddRoot();
        const uint64_t rootId = LocalRow("", true)->GetLocalId();
        const uint64_t folderId = Synced("docs", true);
        const uint64_t fileId = Synced("docs/a.txt", false, "alpha");
        vaultManager.records.clear();

        if (c.copy) {
            std::filesystem::copy(host, c.to, std::filesystem::copy_options::recursive);
            std::filesystem::remove_all(host);
        } else {
            std::filesystem::rename(host, c.to);
        }
        if (c.oldPlaceStays) {
            std::filesystem::create_directories(host);
        }
        const std::u16string moved = nodebanktest::WindowsPath(c.to);
        ASSERT_EQ(Settings(vault).SetSyncFolderPath(moved.c_str()), S_OK);
        filePath = moved + u"\\docs\\a.txt";
        idBeforeScan = 0;

        EXPECT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);

        const std::u16string rowsAt = c.oldPlaceStays ? sync : moved;
        RowHolder root, folder, file, old;
        ASSERT_EQ(bank->GetFolderByPath(rowsAt.c_str(), root.row, false), S_OK);
        EXPECT_EQ(root.row->GetLocalId(), rootId);
        if (c.oldPlaceStays) {
            continue;
        }
        ASSERT_EQ(bank->GetFolderByPath((moved + u"\\docs").c_str(), folder.row, false), S_OK);
        EXPECT_EQ(folder.row->GetLocalId(), folderId);
        EXPECT_EQ(folder.row->GetFsId(), Identity(c.to / "docs").inode);
        ASSERT_EQ(bank->GetFileByPath(filePath.c_str(), file.row, false), S_OK);
        EXPECT_EQ(file.row->GetLocalId(), fileId);
        EXPECT_EQ(file.row->GetFsId(), Identity(c.to / "docs" / "a.txt").inode);
        EXPECT_EQ(idBeforeScan, file.row->GetFsId());
        ASSERT_EQ(bank->GetFileByPath(Path("docs/a.txt").c_str(), old.row, false), S_OK);
        EXPECT_EQ(old.row->GetLocalId(), 0u);
        for (const CFileFolderInfo& record : vaultManager.records) {
            // A copy's new modification times read as edits, not as new items.
            if (c.copy && record.GetKind() == CMD_UPLOAD_CHANGED_FILE) {
                continue;
            }
            ADD_FAILURE() << "queued: kind " << record.GetKind() << " " << N(record.GetPath());
        }
        EXPECT_TRUE(dispatcher->IsVaultStarted(kSid, vault));
    }
    for (const Case& c : cases) {
        std::filesystem::remove_all(c.to);
    }
}

// A folder row without a parent id (its parent had no row when it was
// added) whose folder the user has renamed is no sync folder moved away:
// the vault's rows stay where they are, also when no root row stands
// before it.
TEST_F(DispatcherTest, AStartNeverTakesAFolderInsideTheSyncFolderForItsOldPlace) {
    ASSERT_EQ(bank->DeleteVaultRows(kSid, vault.c_str(), false), S_OK);
    CFileFolderOperation* orphan =
        Hold(nodebanktest::NewItem(Path("gone/sub"), true, 2, kSid, vault));
    ASSERT_EQ(bank->AddLocalFolder(orphan, true), S_OK);
    ASSERT_EQ(orphan->GetLocalParentId(), 0u);

    EXPECT_EQ(dispatcher->StartVaultSync(kSid, kAccount, vault), S_OK);
    RowHolder row;
    ASSERT_EQ(bank->GetFolderByPath(Path("gone/sub").c_str(), row.row, false), S_OK);
    EXPECT_EQ(row.row->GetLocalId(), orphan->GetLocalId());
}

}  // namespace
