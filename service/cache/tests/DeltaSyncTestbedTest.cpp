// A vault's start against the testbed of the CTest fixture: the disk scan,
// the reconciliation, the delta listing with its token renewal, and the
// vault's LastUpdateTime, with a real cache, a real sync folder, a real
// settings store and the back-end client over HTTP.
// The system's headers first: the resolver's headers that cpp-httplib pulls
// in define a macro named like one of the platform's constants.
#include "service/cache/tests/SyncFixture.h"
// (keep)
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/registry/RegistryTestSupport.h"
#include "platform/tests/support/UniqueName.h"
#include "service/backend/PyrelRequest.h"
#include "service/backend/tests/PyrelFixture.h"
#include "service/cache/NodeBankRef.h"
#include "service/cache/NodeBankSync.h"

namespace {

using namespace syncfixture;
namespace kavora = vxschema::kavora;
using pyreltest::Values;

// The fixture's own product key in the registry. SetUp makes it the current one and seeds the
// endpoint's name below it, and TearDown takes it back with nullptr so that later tests in the
// process do not inherit it.
constexpr const char16_t* kProductKey = u"Software\\Test\\DeltaSync";

// Each test has an account, a vault and an endpoint name of its own on the testbed. The test
// changes server state through Admin, calls RunStart, and then reads what the run left: the
// records handed to manager, the statuses in handled, the count in renewals and the stored token
// and LastUpdateTime.
class DeltaSyncTestbedTest : public SyncFixture {
protected:
    // The order matters. The account comes first because the vault id names the settings and goes
    // into every token request, and vault is set before the base SetUp runs. The registry and the
    // product key must be ready before settings are stored, and the client comes last. A failed
    // ASSERT returns at once, and TearDown still runs, on a half-built fixture.
    void SetUp() override {
        const char* file = std::getenv("VX_TESTBED_ENDPOINT");
        ASSERT_NE(file, nullptr) << "no testbed";
        testbed.emplace(file);
        user = faults::UniqueName("sync");
        const Values account =
            testbed->Admin("POST", "/accounts?name=" + user + "&password=pw&quota=1073741824");
        // Checked before the at() calls below, which would throw on a missing key. The message
        // shows the testbed's raw answer.
        ASSERT_TRUE(account.count("vault_id")) << account.at("_body");
        userId = account.at("user_id");
        vaultId = account.at("vault_id");
        vault = pyreltest::W(vaultId);
        // One name used in three places: the machine id in the registry, the token requests, and
        // the filter in Fault. They must agree, or a fault would not hit this test's requests.
        // Being unique, it also keeps one test's faults away from another's.
        endpoint = faults::UniqueName("endpoint");
        SyncFixture::SetUp();

        store.emplace();
        ASSERT_TRUE(store->Ok());
        registry.emplace();
        ASSERT_EQ(registry->OpenError(), DWORD(ERROR_SUCCESS));
        NS_TARVO_UTILS::SetProductKeyPath(kProductKey);
        ASSERT_EQ(registry->Seed({vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE,
                                                     std::u16string(kProductKey) + u"\\Identifiers",
                                                     u"MID", pyreltest::W(endpoint))}),
                  DWORD(ERROR_SUCCESS));
        // A record with default values is stored first, and its LastUpdateTime is empty, so the
        // first start of a test has no earlier mark to ask from.
        ASSERT_EQ(Settings().StoreNew(CVaultRecord{}), S_OK);
        ASSERT_EQ(Settings().SetAuthToken(pyreltest::W(VaultToken()).c_str()), S_OK);
        ASSERT_EQ(
            CSettingsAccess().SetString(u"WMB\\kx\\Urls", u"PyrelURL",
                                        pyreltest::W(testbed->Url() + "/pyrel").c_str(), false),
            S_OK);
        ASSERT_EQ(CreateModuleObject(&client), VOR_S_OK);
        client->Initialize(u"delta-sync-test", 15);
        // GetClient is given the fixture's client and hands back a reference of its own. Only the
        // call's effect is wanted, so that reference is released at once, while the one in client
        // lasts until TearDown.
        IPyrelClient* held = nullptr;
        ASSERT_EQ(PyrelClientHolder::GetClient(&held, client), S_OK);
        held->Release();
    }
    // Undoes SetUp in reverse: the client is forgotten before the fixture drops its reference, the
    // key path is reset before the registry store goes, and the base comes last. The null check on
    // client is for a SetUp that stopped early, and reset() on an empty optional does nothing.
    void TearDown() override {
        pyrel::testing::ForgetClient();
        if (client) {
            client->Release();
        }
        NS_TARVO_UTILS::SetProductKeyPath(nullptr);
        registry.reset();
        store.reset();
        SyncFixture::TearDown();
    }

    // Made on first use, because the vault's id is known only once the testbed has created the
    // account. Afterwards every caller shares the one object, the renewal during a run included.
    CVaultSettings& Settings() {
        if (!settings) {
            settings = std::make_unique<CVaultSettings>(kSid, kAccount, vault.c_str());
        }
        return *settings;
    }
    // Asks the testbed for a token bound to this user, vault and endpoint. An answer without a
    // token makes at() throw, which fails the test right there.
    std::string VaultToken() const {
        return testbed
            ->Admin("POST",
                    "/tokens?user=" + userId + "&vault=" + vaultId + "&endpoint=" + endpoint)
            .at("token");
    }
    // Arms a fault for the delta listing of this endpoint only, so sign-in and bind requests still
    // get their normal answers. The ASSERT returns from this helper alone: the calling test goes
    // on, marked as failed.
    void Fault(const std::string& query, const std::string& body = "") const {
        int status = 0;
        testbed->Admin("POST",
                       "/faults?endpoint=" + endpoint + "&path=/pyrel/listings/delta&" + query,
                       body, &status);
        ASSERT_EQ(status, 200) << query;
    }
    // Reads one setting through a pointer to its getter. The getter's result is dropped, so a
    // value that could not be read looks like an empty one, provided the getter left the string
    // alone. That is why tests check a mark for being non-empty before they compare with it.
    std::u16string Stored(HRESULT (CVaultSettings::*read)(std::u16string&)) {
        std::u16string value;
        (Settings().*read)(value);
        return value;
    }
    // A new vault token through the sign-in stand-in's token endpoint and a
    // new binding, stored as the service's own renewal stores it.
    int32_t Renew(const VaultKey&, std::u16string& token) {
        // Counted before the failure switch, so a renewal that is made to fail counts as well.
        ++renewals;
        if (failRenewal) {
            return -1;
        }
        httplib::Client signIn(testbed->Url());
        const auto answer =
            signIn.Post(("/auth/token?user=" + user + "&password=pw").c_str(), "", "text/plain");
        // Without any response the result converts to false, and it must be tested before its
        // status is read.
        if (!answer || answer->status != 200) {
            return -1;
        }
        // operator[] gives an empty string when the answer has no token line, so the missing token
        // shows only when the bind request fails.
        const std::u16string signInToken =
            pyreltest::W(pyreltest::ParseLines(answer->body)["token"]);
        int32_t status = 0, minor = 0;
        // The bind request writes the vault token straight into the caller's string, through the
        // pointer passed here.
        BindRequest bind(pyreltest::W(testbed->Url() + "/pyrel"), signInToken, u"app", u"machine",
                         pyreltest::W(endpoint), std::stoull(vaultId), &token, &status, &minor);
        // An answer that succeeds but brings no token is a failure too. Otherwise an empty token
        // would be stored over the working one.
        if (bind.ExecuteWithRetry() != 0 || token.empty()) {
            return -1;
        }
        // The renewal succeeds only if the new token could also be stored. The tests read the
        // settings, not the run, to see whether the token changed.
        return SUCCEEDED(Settings().SetAuthToken(token.c_str())) ? 0 : -1;
    }
    // One vault start from the stored LastUpdateTime.
    bool RunStart() {
        // Only the manager's lists start afresh, so the checks see the records of the last run.
        // The counters renewals and handled add up over the whole test.
        manager.records.clear();
        manager.submitted.clear();
        // The mark is read from the settings each time, so a second RunStart continues from
        // wherever the first one left it, as a restarted service would.
        CNodeBankDeltaSync run(kSid, kAccount, vault, Stored(&CVaultSettings::GetLastUpdateTime),
                               &manager, bank, [this](const VaultKey&, std::u16string& path) {
                                   path = sync;
                                   return S_OK;
                               });
        run.SetTokenRenewer(
            [this](const VaultKey& key, std::u16string& token) { return Renew(key, token); });
        run.SetServerStatusHandler([this](int32_t status, int32_t, const VaultKey&) {
            handled.push_back(status);
            // False for 430, the status of a deleted vault, tells the run to stop. True lets the
            // run deal with the status itself, which is no promise of success: a 401 leads to a
            // renewal, while a 404 still fails the run.
            return status != 430;
        });
        return run.Run();
    }
    // Writes a file on the server without going through the client under test, so the change looks
    // like another device's. The path is put into the query unescaped, so test names must keep to
    // plain characters. The answer carries the id and revision that Synced needs to make a
    // matching cache row.
    Values ServerFile(const std::string& path, const std::string& content) const {
        return testbed->Admin("PUT", "/files?vault=" + vaultId + "&path=" + path, content);
    }
    // Holds only the path a record is filed under, which for a rename or move is the old place,
    // not the target. Several records for one path collapse into one entry, so counting needs
    // manager.records itself.
    std::set<std::u16string> Paths() const {
        std::set<std::u16string> paths;
        for (const CFileFolderInfo& record : manager.records) {
            paths.insert(record.GetPath());
        }
        return paths;
    }
    // Every file below the test's folder with its content.
    std::map<std::string, std::string> Disk() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
            } else {
                // The trailing slash keeps a folder apart from an empty file of the same name, so
                // replacing one with the other changes the map.
                files[entry.path().string() + "/"] = "";
            }
        }
        return files;
    }

    std::optional<pyreltest::Testbed> testbed;
    std::optional<CRealSettingsStore> store;
    std::optional<vxreg::CRegistryTestStore> registry;
    std::unique_ptr<CVaultSettings> settings;
    // An owned reference, not a borrowed pointer: TearDown releases it.
    CPyrelClient* client = nullptr;
    std::string user, userId, vaultId, endpoint;
    int renewals = 0;
    bool failRenewal = false;
    // The main status of each server answer passed to the handler, in order of arrival.
    std::vector<int32_t> handled;
};

// One change of each kind before a single start: a local rename, a new local file, and a new
// folder with a file on the server. The rename shows up under its old path, local.txt, because
// that is the place the server still knows.
TEST_F(DeltaSyncTestbedTest, AVaultStartHandsOverLocalAndServerWorkAndAdvancesTheTime) {
    Synced("local.txt", false, "mine");
    std::filesystem::rename(host / "local.txt", host / "renamed.txt");
    Write("mine.txt", "new here");
    ASSERT_TRUE(ServerFile("/remote/new.txt", "from elsewhere").count("id"));

    ASSERT_TRUE(RunStart());
    // Comparing whole vectors checks the number of records as well as their kind. A path without a
    // record yields an empty vector and fails the comparison.
    std::map<std::u16string, std::vector<int32_t>> kinds;
    for (const CFileFolderInfo& record : manager.records) {
        kinds[record.GetPath()].push_back(record.GetKind());
    }
    EXPECT_EQ(kinds[Path("remote")], std::vector<int32_t>{CMD_LOCAL_FOLDER_CREATE});
    EXPECT_EQ(kinds[Path("remote/new.txt")], std::vector<int32_t>{CMD_DOWNLOAD_NEW_FILE});
    EXPECT_EQ(kinds[Path("local.txt")], std::vector<int32_t>{CMD_SERVER_FILE_RENAME});
    EXPECT_EQ(kinds[Path("mine.txt")], std::vector<int32_t>{CMD_UPLOAD_NEW_FILE});
    ASSERT_FALSE(manager.records.empty());
    // The only folder record of this run is the one for remote, so it must have been moved ahead
    // of three file records. Its file could not be put into place before it.
    EXPECT_TRUE(manager.records.front().IsFolder()) << "folders first";
    const std::u16string mark = Stored(&CVaultSettings::GetLastUpdateTime);
    EXPECT_FALSE(mark.empty());

    // The next start asks from that mark: only what changed since.
    ASSERT_TRUE(ServerFile("/remote/second.txt", "more").count("id"));
    ASSERT_TRUE(RunStart());
    EXPECT_TRUE(Paths().count(Path("remote/second.txt")));
    EXPECT_FALSE(Paths().count(Path("remote/new.txt")));
    EXPECT_NE(Stored(&CVaultSettings::GetLastUpdateTime), mark);
    // Covers both starts, since the counter is not cleared between them: the token from SetUp and
    // its successors were accepted throughout.
    EXPECT_EQ(renewals, 0);
}

// A change on both sides of one file: the upload of the local change goes
// before the download of the server's, and the manager decides between them.
TEST_F(DeltaSyncTestbedTest, ServerWorkGoesBeforeDiskWorkForOnePath) {
    const Values created = ServerFile("/both.txt", "first");
    ASSERT_TRUE(created.count("id"));
    // The cache row gets the id and revision the testbed assigned. The first start does list
    // /both.txt, as there is no mark yet, but finds the same revision in the cache and queues
    // nothing.
    Synced("both.txt", false, "first", uint32_t(std::stoul(created.at("revision"))),
           std::stoull(created.at("id")));
    ASSERT_TRUE(RunStart());
    EXPECT_TRUE(manager.records.empty()) << "the cache knows that revision";

    Write("both.txt", "edited here");
    // A fixed time makes the edit visible to the scan even if both writes fall into the same tick
    // of the clock.
    ASSERT_EQ(SetFileUnixTimes(Path("both.txt"), 1700000000, 1700000000), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(ServerFile("/both.txt", "edited there").count("id"));
    ASSERT_TRUE(RunStart());
    std::vector<int32_t> kinds;
    for (const CFileFolderInfo& record : manager.records) {
        if (record.GetPath() == Path("both.txt")) {
            kinds.push_back(record.GetKind());
        }
    }
    // The vector fixes both order and number: neither record swallows the other, and the upload
    // comes first although both concern one path.
    EXPECT_EQ(kinds, (std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE, CMD_DOWNLOAD_CHANGED_FILE}));
}

// Renames, moves and deletions made on the server by another device reach the
// disk as local work on the items the cache knows.
TEST_F(DeltaSyncTestbedTest, ServerRenamesMovesAndDeletionsBecomeLocalWork) {
    // Creates an item on the testbed and then the same item on disk and in the cache, under the
    // server's id and revision. The server's path starts with a slash and the local one does not,
    // hence substr(1): "/b.txt" becomes "b.txt".
    auto known = [&](const std::string& path, bool folder, const std::string& content) {
        const Values made =
            folder ? testbed->Admin("POST", "/folders?vault=" + vaultId + "&path=" + path)
                   : ServerFile(path, content);
        EXPECT_TRUE(made.count("id")) << made.at("_body");
        Synced(path.substr(1), folder, content, uint32_t(std::stoul(made.at("revision"))),
               std::stoull(made.at("id")));
    };
    known("/docs", true, "");
    known("/dest", true, "");
    known("/b.txt", false, "b");
    known("/c.txt", false, "c");
    // A baseline. It proves that the two sides agree and moves the mark forward, so that the next
    // start is about the three changes below and nothing else.
    ASSERT_TRUE(RunStart());
    EXPECT_TRUE(manager.records.empty()) << "the cache knows every revision";

    int status = 0;
    testbed->Admin("PUT", "/items?vault=" + vaultId + "&path=/b.txt&name=b2.txt", "", &status);
    ASSERT_EQ(status, 200);
    testbed->Admin("PUT", "/items?vault=" + vaultId + "&path=/docs&to=/dest", "", &status);
    ASSERT_EQ(status, 200);
    testbed->Admin("DELETE", "/items?vault=" + vaultId + "&path=/c.txt", "", &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(RunStart());
    std::map<std::u16string, std::vector<int32_t>> kinds;
    std::map<std::u16string, std::u16string> targets;
    for (const CFileFolderInfo& record : manager.records) {
        kinds[record.GetPath()].push_back(record.GetKind());
        // The record's path is where the item lies now, and its updated path is where it has to
        // go. For the move, the target keeps the folder's name: docs into /dest gives dest/docs.
        targets[record.GetPath()] = record.GetUpdatedPath();
    }
    EXPECT_EQ(kinds[Path("b.txt")], std::vector<int32_t>{CMD_LOCAL_FILE_RENAME});
    EXPECT_EQ(targets[Path("b.txt")], Path("b2.txt"));
    EXPECT_EQ(kinds[Path("docs")], std::vector<int32_t>{CMD_LOCAL_FOLDER_MOVE});
    EXPECT_EQ(targets[Path("docs")], Path("dest/docs"));
    EXPECT_EQ(kinds[Path("c.txt")], std::vector<int32_t>{CMD_LOCAL_DELETE});
}

// The push feed's listing of the vault, answered while the start queues its
// records, is merged after them: answered before a change of the server and
// merged after a later one, the start's would undo that change.
TEST_F(DeltaSyncTestbedTest, AnotherListingOfTheVaultWaitsUntilTheStartsRecordsAreQueued) {
    ASSERT_TRUE(ServerFile("/a.txt", "a").count("id"));
    ASSERT_TRUE(ServerFile("/b.txt", "b").count("id"));
    // Atomic because the run's callback counts while the other thread may read.
    std::atomic<size_t> queued{0};
    std::atomic<size_t> queuedBeforeOther{0};
    std::thread other;
    manager.answer = [&](const CFileFolderInfo&) {
        ++queued;
        // The thread object doubles as the flag for "already started", so only the first record
        // launches it. By then queued is 1, the number the other thread would see if it were let
        // in too early.
        if (!other.joinable()) {
            other = std::thread([&] {
                // Held until the lambda ends. The line after it therefore runs only once this
                // thread has its turn for the vault.
                const CNodeBankRef::CListingTurn turn(kSid, vault);
                queuedBeforeOther = queued.load();
            });
            // Time for it to ask; it must not get in before the start is done.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return FFOM_ACCEPTED;
    };
    ASSERT_TRUE(RunStart());
    ASSERT_TRUE(other.joinable());
    other.join();
    // With a single record the comparison below would prove nothing: the count would be 1 whether
    // the other thread waited or not.
    EXPECT_GE(queued.load(), 2U);
    EXPECT_EQ(queuedBeforeOther.load(), queued.load());
}

// The listing is answered with 401, the handler lets the run go on, Renew stores a new token, and
// the listing is asked again. A single 401 in handled shows that the repeated request was
// accepted, and a.txt shows that its answer was used.
TEST_F(DeltaSyncTestbedTest, AnExpiredTokenIsRenewedOnceAndTheRunGoesOn) {
    const std::u16string before = Stored(&CVaultSettings::GetAuthToken);
    ASSERT_TRUE(ServerFile("/a.txt", "a").count("id"));
    Fault("kind=expire_token");
    ASSERT_TRUE(RunStart());
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(handled, std::vector<int32_t>{401});
    EXPECT_TRUE(Paths().count(Path("a.txt")));
    EXPECT_NE(Stored(&CVaultSettings::GetAuthToken), before);
    EXPECT_FALSE(Stored(&CVaultSettings::GetLastUpdateTime).empty());
}

// A listing normally brings a renewed token along. When it does not, the empty value must not
// replace the stored token, and the run still counts as a success, so the mark moves.
TEST_F(DeltaSyncTestbedTest, AnAnswerWithoutARenewedTokenKeepsTheCurrentOne) {
    const std::u16string before = Stored(&CVaultSettings::GetAuthToken);
    Fault("kind=no_token");
    ASSERT_TRUE(RunStart());
    EXPECT_EQ(Stored(&CVaultSettings::GetAuthToken), before);
    EXPECT_FALSE(Stored(&CVaultSettings::GetLastUpdateTime).empty());
}

// The mark moves only after a run in which every step succeeded and every
// record was taken: otherwise the next start asks for the same changes.
TEST_F(DeltaSyncTestbedTest, LastUpdateTimeStaysWhereARunFailed) {
    ASSERT_TRUE(RunStart());
    const std::u16string mark = Stored(&CVaultSettings::GetLastUpdateTime);
    // Two empty marks would compare equal in the loop below and hide a failure, so there has to be
    // a real one first.
    ASSERT_FALSE(mark.empty());
    ASSERT_TRUE(ServerFile("/later.txt", "later").count("id"));

    // One way to make a start fail. arrange sets it up just before the run, and the loop resets
    // the two switches after it, whichever of them the case used.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the listing fails", [&] { Fault("kind=status&status=404"); }},
        {"the renewal fails",
         [&] {
             // Both parts are needed: the 401 makes the run ask for a new token, and the switch
             // makes that request fail.
             failRenewal = true;
             Fault("kind=status&status=401");
         }},
        {"the vault is not active",
         [&] {
             // Refuses the download record only and accepts anything else. later.txt supplies that
             // record, because the mark has not moved past it in the earlier cases.
             manager.answer = [](const CFileFolderInfo& record) {
                 return record.GetKind() == CMD_DOWNLOAD_NEW_FILE ? FFOM_VAULT_INACTIVE
                                                                  : FFOM_ACCEPTED;
             };
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test.arrange();
        EXPECT_FALSE(RunStart());
        EXPECT_EQ(Stored(&CVaultSettings::GetLastUpdateTime), mark);
        failRenewal = false;
        manager.answer = nullptr;
    }
    // With the failures gone, the unmoved mark still covers later.txt: three failed starts have
    // not lost it.
    ASSERT_TRUE(RunStart());
    EXPECT_TRUE(Paths().count(Path("later.txt")));
    EXPECT_NE(Stored(&CVaultSettings::GetLastUpdateTime), mark);
}

// A vault deleted on the server: the run ends before anything is handed
// over, and the local files stay as they are.
TEST_F(DeltaSyncTestbedTest, AVaultDeletedOnTheServerTakesNoLocalFile) {
    Synced("kept.txt", false, "kept");
    // An edit the disk scan would normally turn into an upload. The empty record list below thus
    // shows that local findings are held back too, not just server work.
    Write("kept.txt", "edited, never uploaded");
    const auto before = Disk();
    int status = 0;
    testbed->Admin("PUT", "/vaults?vault=" + vaultId + "&blocked=430", "", &status);
    ASSERT_EQ(status, 200);
    EXPECT_FALSE(RunStart());
    testbed->Admin("PUT", "/vaults?vault=" + vaultId + "&blocked=0", "", &status);
    EXPECT_EQ(handled, std::vector<int32_t>{430});
    EXPECT_TRUE(manager.records.empty());
    EXPECT_EQ(Disk(), before);
    // Still the empty value of the new record, since no start of this test succeeded.
    EXPECT_TRUE(Stored(&CVaultSettings::GetLastUpdateTime).empty());
}

// A hostile listing: entries that climb out of the sync folder, absolute and
// rooted paths, a name with a backslash, the vault's root deleted, ten
// thousand entries in one folder and two names that differ only in case.
TEST_F(DeltaSyncTestbedTest, AHostileListingChangesNothingOutsideTheSyncFolderAndLosesNoFile) {
    std::filesystem::create_directories(base / "outside");
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // Disk() reads it.
    std::ofstream(base / "outside" / "escape.txt") << "outside";
    Synced("keep.txt", false, "kept");
    Write("keep.txt", "edited, never uploaded");
    // The id Synced has just used for keep.txt. It has to be read here, before another item takes
    // the next one.
    const uint64_t keepId = nextServerId;

    kavora::ServiceItemRevisionList hostile;
    uint64_t nextId = 900000;
    // Appends one revision to the listing. With id 0 it takes the next made-up id, the first being
    // 900001, so no two such entries are taken for one item. A real id ties the entry to a row in
    // the cache.
    auto add = [&](const std::string& path, kavora::ChangeType change, bool folder,
                   uint64_t id = 0) {
        kavora::ServiceItemRevision& revision = *hostile.add_revisions();
        revision.set_serviceitem_id(id ? id : ++nextId);
        revision.set_service_id(std::stoull(vaultId));
        revision.set_revision(5);
        revision.set_type(folder ? kavora::FOLDER : kavora::FILE);
        revision.set_change_type(change);
        revision.set_path(path);
        // The part after the last slash: "/big/f0.txt" gives "f0.txt", and "/" gives an empty
        // name. Backslashes do not split here, so the entry with them keeps them in its name.
        revision.set_name(path.substr(path.find_last_of('/') + 1));
        revision.set_hash("SHA256 " + std::string(64, '0'));
    };
    add("/../outside/escape.txt", kavora::CREATED, false);
    add("/../outside/escape.txt", kavora::UPDATED, false);
    // Goes down one level and up two, so it ends beside the sync folder although its first segment
    // looks harmless.
    add("/a/../../outside", kavora::DELETED, true);
    add("/../outside", kavora::DELETED, true);
    add("C:/escape.txt", kavora::CREATED, false);
    add("//host/share/escape.txt", kavora::CREATED, false);
    // One name for the server, but on Windows each backslash separates folders: down into back,
    // then up twice, and out of the sync folder.
    add("/back\\..\\..\\slash.txt", kavora::CREATED, false);
    add("/", kavora::DELETED, true);
    add("/Case.txt", kavora::CREATED, false);
    add("/case.txt", kavora::CREATED, false);
    // The only entry that refers to a known item. The local file has an edit that was never
    // uploaded, so the deletion must give way to an upload.
    add("/keep.txt", kavora::DELETED, false, keepId);
    add("/big", kavora::CREATED, true);
    for (int i = 0; i < 10000; ++i) {
        add("/big/f" + std::to_string(i) + ".txt", kavora::CREATED, false);
    }
    Fault("kind=extra_entries", hostile.SerializeAsString());
    const auto before = Disk();

    // The run as a whole succeeds: bad entries are dropped one by one and do not hold up the good
    // ones or the mark.
    ASSERT_TRUE(RunStart());
    EXPECT_EQ(Disk(), before);
    const CStringW folder(sync.c_str());
    for (const CFileFolderInfo& record : manager.records) {
        EXPECT_TRUE(IsSameOrSubPath(CStringW(record.GetPath().c_str()), folder))
            << N(record.GetPath());
        EXPECT_NE(record.GetPath(), sync);
        // Checked apart from the folder test above, because a path can begin with the sync folder
        // and still leave it through ".." segments.
        EXPECT_TRUE(HasNoDotSegments(CStringW(record.GetPath().c_str()))) << N(record.GetPath());
        const std::u16string target = record.GetUpdatedPath();
        EXPECT_TRUE(target.empty() || IsSameOrSubPath(CStringW(target.c_str()), folder));
        // No deletion at all may come out of this listing: not for the root, not for outside, and
        // not for the edited keep.txt.
        EXPECT_FALSE(record.GetKind() == CMD_LOCAL_DELETE) << N(record.GetPath());
    }
    const std::set<std::u16string> paths = Paths();
    // The set compares exactly, so both spellings must be there as records of their own.
    EXPECT_TRUE(paths.count(Path("Case.txt")) && paths.count(Path("case.txt")));
    EXPECT_TRUE(paths.count(Path("big/f9999.txt")));
    // The exact total, 10004, rules out records for the eight entries listed before Case.txt,
    // which the checks by path might not name.
    EXPECT_EQ(manager.records.size(), 10000u + 1u + 2u + 1u) << "big, its files, the two cases "
                                                                "and the upload of keep.txt";
}

}  // namespace
