// The account flows against the testbed of the CTest fixture: listing and
// binding vaults, sign-in, the personal vault, re-binding, the endpoint
// update and unbinding, with a real settings store, real folders and the
// back-end client over HTTP. Each test has an account and a machine id of its
// own; bind failures come from the vault's own blocked status, so that no
// fault reaches the requests of other tests.
// The system's headers first: the resolver's headers that cpp-httplib pulls
// in define a macro named like one of the platform's constants.
#include "service/backend/tests/PyrelFixture.h"
// (keep)
#include "service/core/tests/BinderFixture.h"

#include "platform/tests/support/UniqueName.h"
#include "service/backend/PyrelRequest.h"

namespace {

using namespace bindertest;
using pyreltest::W;
namespace fs = std::filesystem;

// Narrows by copying each code unit into a char, so only text of single-byte characters comes
// through unchanged. The ids used here are such text. The host name is compared after the same
// narrowing on both sides.
std::string N(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

class BinderTestbedTest : public BinderTest {
protected:
    // The order matters: the account is made first because the ids come from the testbed's answer,
    // the settings with the testbed's URLs are written before the client and the binder exist, and
    // the binder starts last, once the client holder and the token source are in place. A fatal
    // failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        const char* file = std::getenv("VX_TESTBED_ENDPOINT");
        ASSERT_NE(file, nullptr) << "no testbed";
        testbed.emplace(file);
        const pyreltest::Values made =
            testbed->Admin("POST", "/accounts?name=" + faults::UniqueName("binder") +
                                       "&password=pw&quota=1073741824");
        // The whole answer is printed on failure, since it says why the testbed made no account.
        ASSERT_TRUE(made.count("vault_id")) << made.at("_body");
        userId = made.at("user_id");
        personal = W(made.at("vault_id"));
        // The account id is the user id as wide text, which is why the tests can compare the
        // stored user id with account.
        account = W(userId);
        // A unique machine id lets a test narrow its faults and its search of the testbed's log to
        // its own requests.
        machineId = W(faults::UniqueName("binder-machine-"));
        BinderTest::SetUp();
        // An ASSERT inside the base SetUp only leaves that function, so its failure has to be
        // checked here before going on.
        ASSERT_FALSE(HasFatalFailure());

        CSettingsAccess settings;
        // Endpoint() builds its address from the same URL plus /pyrel, so the look-ups in the
        // tests and the client under test talk to the same server.
        const std::u16string url = W(testbed->Url());
        ASSERT_EQ(settings.SetString(u"WMB\\kx\\Urls", u"PyrelURL", url + u"/pyrel", false), S_OK);
        ASSERT_EQ(settings.SetString(u"WMB\\kx\\Urls", u"MultiServiceURL", url + u"/multi", false),
                  S_OK);
        ASSERT_EQ(settings.SetString(u"WMB\\kx\\AppID", u"PyrelID", u"binder-app", false), S_OK);
        ASSERT_EQ(CreateModuleObject(&client), VOR_S_OK);
        client->Initialize(u"binder-test", 15);
        IPyrelClient* held = nullptr;
        ASSERT_EQ(PyrelClientHolder::GetClient(&held, client), S_OK);
        // GetClient hands back a reference of its own, which is dropped at once. The reference in
        // client is a separate one and stays until TearDown.
        held->Release();
        // The binder gets its sign-in token through this callback. It returns S_OK even when
        // signInToken holds a bad token, so the refusal comes from the server and not from the
        // source. The two checks prove that the user name and the account of the request arrive
        // here unchanged.
        binder->SetSsoTokenSource([this](const std::u16string& winUserName,
                                         const std::u16string& accountId,
                                         std::u16string& token) -> HRESULT {
            EXPECT_EQ(winUserName, u"tester");
            EXPECT_EQ(accountId, account);
            token = signInToken ? *signInToken : SignInToken();
            return S_OK;
        });
        ASSERT_EQ(binder->Start(), S_OK);
    }
    // The base is torn down first, then the holder forgets the client, and only then is the
    // fixture's own reference released. The client is null when SetUp stopped before creating it.
    void TearDown() override {
        BinderTest::TearDown();
        pyrel::testing::ForgetClient();
        if (client) {
            client->Release();
        }
    }

    // Asks for a new token on each call. It names only the user, unlike the token in Endpoint(),
    // which is also tied to a vault and an endpoint.
    std::u16string SignInToken() const {
        return W(testbed->Admin("POST", "/tokens?user=" + userId).at("token"));
    }
    // Makes the vault on the server only. This machine knows nothing of it until a listing or a
    // sign-in stores it, so tests that bind it call List() first.
    std::u16string AddVault(const std::string& name, bool desktopSyncDisabled = false) const {
        const std::string id =
            testbed->Admin("POST", "/vaults?user=" + userId + "&name=" + name + "&team=1")
                .at("vault_id");
        if (desktopSyncDisabled) {
            Block(W(id), "&desktop_sync_disabled=1");
        }
        return W(id);
    }
    // Changes any property of a vault, not just its blocked status. The query is appended to the
    // vault parameter and so must begin with an ampersand. A failed ASSERT here leaves only this
    // helper; the calling test goes on.
    void Block(const std::u16string& vaultId, const std::string& query) const {
        int status = 0;
        testbed->Admin("PUT", "/vaults?vault=" + N(vaultId) + query, "", &status);
        ASSERT_EQ(status, 200) << query;
    }
    // Command 0 as the user interface sends it.
    vxLib::CVorPtr<IVorDataObject> List() {
        auto request = Request(
            {{bk::kUserSid, sid}, {bk::kAccountId, account}, {bk::kWinUserName, u"tester"}});
        // The checks are EXPECT and not ASSERT because a fatal assertion can only be used in a
        // function that returns void.
        EXPECT_TRUE(request->SetInt32(bk::kResetFlag, 1));
        EXPECT_EQ(binder->BindVaults(request), S_OK);
        return request;
    }
    // Command 1 for one vault, with the profile folder as base folder.
    vxLib::CVorPtr<IVorDataObject> BindOne(const std::u16string& vaultId) const {
        return Request({{bk::kUserSid, sid},
                        {bk::kWinUserName, u"tester"},
                        {bk::kAccountId, account},
                        {bk::kVaultId, vaultId},
                        {bk::kBindBaseFolder, profile}});
    }
    // The text under kUserToken is no token of the testbed. Sign-in works all the same because the
    // token comes from the source set in SetUp, so a test that wants a refusal sets signInToken
    // instead of this key.
    vxLib::CVorPtr<IVorDataObject> SignInRequest() const {
        auto request = Request({{bk::kUserSid, sid},
                                {bk::kWinUserName, u"tester"},
                                {bk::kUserToken, u"unused"},
                                {bk::kAccountId, account},
                                {bk::kLoginBaseFolder, profile}});
        EXPECT_TRUE(request->SetInt32(bk::kLoginResetFlag, 1));
        return request;
    }
    // This machine's endpoint of the vault as the server has it: its name, or
    // the status of the refused look-up.
    std::string Endpoint(const std::u16string& vaultId) const {
        const std::u16string token =
            W(testbed
                  ->Admin("POST",
                          "/tokens?user=" + userId + "&vault=" + N(vaultId) + "&endpoint=probe")
                  .at("token"));
        EndpointInfo endpoint;
        std::u16string renewed;
        int32_t status = 0, minor = 0;
        GetEndpointByGuidRequest lookUp(W(testbed->Url()) + u"/pyrel", token, machineId, &endpoint,
                                        &renewed, &status, &minor);
        // Execute() returns 0 on success. Otherwise the status filled in by the request is turned
        // into text, so an endpoint the server does not know gives "status 404".
        return lookUp.Execute() == 0 ? N(endpoint.name) : "status " + std::to_string(status);
    }
    // Reads the token stored on this machine, not one from the server. An empty text means that
    // none is stored.
    std::u16string Token(const std::u16string& vaultId) const {
        return Stored(vaultId, &CVaultSettings::GetAuthToken);
    }

    // Optional because the testbed can only be built in SetUp, once the environment has named its
    // file.
    std::optional<pyreltest::Testbed> testbed;
    CPyrelClient* client = nullptr;
    std::string userId;
    std::u16string personal;
    // While this is unset, the token source gets a valid new token for each call.
    std::optional<std::u16string> signInToken;
};

TEST_F(BinderTestbedTest, TheListingStoresEveryVaultAndABindMakesOneReady) {
    const std::u16string team = AddVault("Team");
    const std::u16string locked = AddVault("Locked", true);
    // A name given earlier on this machine survives the listing.
    StoreVault(personal, u"My Files");

    const auto listing = List();
    const auto entries = bindertest::List(listing, bk::kVaultList);
    // The personal vault, Team and Locked: a vault with desktop sync disabled is still listed,
    // with 0 as its flag.
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::pair<int32_t, int32_t>> listed;
    for (const auto& entry : entries) {
        listed.push_back(
            {Int(entry, bk::kListEntryVaultId), Int(entry, bk::kListEntryDesktopSync)});
    }
    // The comparison covers the order too: the personal vault first, then the others as they were
    // added. The entries hold the ids as numbers, hence the conversion from text.
    EXPECT_EQ(listed, (std::vector<std::pair<int32_t, int32_t>>{{std::stoi(N(personal)), 1},
                                                                {std::stoi(N(team)), 1},
                                                                {std::stoi(N(locked)), 0}}));
    EXPECT_EQ(Stored(personal, &CVaultSettings::GetVaultName), u"My Files");
    EXPECT_EQ(Stored(team, &CVaultSettings::GetVaultName), u"Team");
    // Starts as true, so a call that succeeds without writing the value would fail the check
    // below.
    bool desktopSync = true;
    ASSERT_EQ(Vault(locked).GetDesktopSyncState(desktopSync), S_OK);
    EXPECT_FALSE(desktopSync);
    std::u16string storedUserId;
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), account.c_str()).GetUserID(storedUserId), S_OK);
    EXPECT_EQ(storedUserId, account);

    const auto bind = BindOne(team);
    ASSERT_EQ(binder->Reauthenticate(bind), S_OK);
    // There are two results to check: the HRESULT says whether the operation ran, and this key
    // says how the bind ended. A refused bind can return S_OK with another code here.
    EXPECT_EQ(Int(bind, bk::kBindResult), bindcodes::kBound);
    EXPECT_EQ(Text(bind, bk::kVaultId), team);
    EXPECT_TRUE(Bound(team));
    EXPECT_FALSE(Token(team).empty());
    EXPECT_EQ(Stored(team, &CVaultSettings::GetSyncFolderPath), profile + u"\\Team");
    // The marker ties the folder to its vault. For a vault with the id 42 the text would be
    // "[Orve]\r\nVID=42\r\n".
    EXPECT_EQ(Marker(base / "Team"), "[Orve]\r\nVID=" + N(team) + "\r\n");
    bool signedIn = false;
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), account.c_str()).GetLoginState(signedIn), S_OK);
    EXPECT_TRUE(signedIn);
    std::u16string hostName;
    ASSERT_TRUE(GetHostName(hostName));
    // No endpoint name was given in the request, so the endpoint carries the name of this machine.
    EXPECT_EQ(Endpoint(team), N(hostName));
    // The events are not cleared after List(), so a count of one also shows that the listing
    // raised none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, kVaultEventBound);
    EXPECT_EQ(events[0].vaultId, team);

    // Binding again on this machine keeps the folder and what it holds.
    WriteText(base / "Team" / "kept.txt", "kept");
    ASSERT_EQ(binder->Reauthenticate(BindOne(team)), S_OK);
    EXPECT_EQ(ReadText(base / "Team" / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(base / "Team.old-0"));
}

TEST_F(BinderTestbedTest, AListingWithoutTheAccountIsAFailureWithoutAList) {
    // Unlike List(), this request brings a token of its own, one that the testbed did not issue.
    auto request =
        Request({{bk::kUserSid, sid}, {bk::kAccountId, account}, {bk::kUserToken, u"st-refused"}});
    EXPECT_EQ(binder->BindVaults(request), E_FAIL);
    EXPECT_FALSE(request->Exists(bk::kVaultList));
}

TEST_F(BinderTestbedTest, ARefusedBindIsReportedAndChangesNothing) {
    // Stores the vault's settings before the binds. StoreVault does the same below for vaults that
    // this account's listing would not bring.
    List();
    // Normal mode: the code in key 17, the operation itself succeeds.
    const std::pair<int, int32_t> refusals[] = {{430, bindcodes::kVaultDeleted},
                                                {437, bindcodes::kTeamInvite},
                                                {503, bindcodes::kUnavailable}};
    // Each round replaces the blocked status of the same vault. The later codes also show that a
    // bind answered with kVaultDeleted does not keep the next one from reaching the server.
    for (const auto& [blocked, code] : refusals) {
        Block(personal, "&blocked=" + std::to_string(blocked));
        const auto bind = BindOne(personal);
        EXPECT_EQ(binder->Reauthenticate(bind), S_OK) << blocked;
        EXPECT_EQ(Int(bind, bk::kBindResult), code) << blocked;
    }
    EXPECT_FALSE(Bound(personal));
    EXPECT_EQ(Token(personal), u"");
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(fs::exists(base / "Personal"));

    // A vault of another account: forbidden with minor 53.
    const std::string other =
        testbed->Admin("POST", "/accounts?name=" + faults::UniqueName("other") + "&password=pw")
            .at("vault_id");
    StoreVault(W(other), u"Theirs");
    const auto foreign = BindOne(W(other));
    EXPECT_EQ(binder->Reauthenticate(foreign), S_OK);
    EXPECT_EQ(Int(foreign, bk::kBindResult), bindcodes::kResolutionPending);
    // A vault the server does not know: no code, a failure.
    StoreVault(u"999999999", u"Gone");
    EXPECT_EQ(binder->Reauthenticate(BindOne(u"999999999")), E_FAIL);

    // Retry mode: five attempts, key 17 untouched, the status handled here.
    Block(personal, "&blocked=500");
    auto retried = BindOne(personal);
    ASSERT_TRUE(retried->SetInt32(bk::kRetryMode, 1));
    EXPECT_EQ(binder->Reauthenticate(retried), BINDER_E_BIND_FAILED);
    EXPECT_FALSE(retried->Exists(bk::kBindResult));
    // Five attempts have four pauses between them. The counter was not reset before, so the
    // refusals in normal mode, 503 among them, did not wait at all.
    EXPECT_EQ(pauses, 4);
    Block(personal, "&blocked=430");
    // Status 430 gives no code to the caller in retry mode. It shows in the vault's stored deleted
    // flag instead, which is read below.
    EXPECT_EQ(binder->Reauthenticate(retried), E_FAIL);
    EXPECT_FALSE(retried->Exists(bk::kBindResult));
    bool deleted = false;
    ASSERT_EQ(Vault(personal).GetVaultDeleted(deleted), S_OK);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(Bound(personal));
    EXPECT_TRUE(events.empty());
}

TEST_F(BinderTestbedTest, SignInWithOneVaultBindsIt) {
    auto request = SignInRequest();
    // Naming the vault in the list of service ids is what lets the sign-in bind it; the next test
    // leaves the list out.
    vxLib::CVorPtr<IVorIndexValueCollection> ids;
    ASSERT_TRUE(binder::NewList(ids));
    ASSERT_TRUE(ids->AppendStringW(personal.c_str()));
    ASSERT_TRUE(request->SetObject(bk::kServiceIds, ids));

    ASSERT_EQ(binder->Login(request), S_OK);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kBound);
    EXPECT_EQ(Int(request, bk::kVaultCount), 1);
    const auto entries = bindertest::List(request, bk::kVaultEntries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Text(entries[0], bk::kEntryName), u"Personal");
    EXPECT_EQ(Int(entries[0], bk::kEntryVaultId), std::stoi(N(personal)));
    EXPECT_TRUE(Bound(personal));
    EXPECT_FALSE(Token(personal).empty());
    EXPECT_EQ(Marker(base / "Personal"), "[Orve]\r\nVID=" + N(personal) + "\r\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].vaultId, personal);
}

TEST_F(BinderTestbedTest, ASignInThatBindsNothingLeavesNoVaultHalfBound) {
    // Without service ids the login answer binds nothing and brings no token.
    auto request = SignInRequest();
    EXPECT_EQ(binder->Login(request), E_FAIL);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kOther);
    EXPECT_FALSE(Bound(personal));
    EXPECT_FALSE(fs::exists(base / "Personal"));
    EXPECT_TRUE(events.empty());
}

TEST_F(BinderTestbedTest, SignInOffersSeveralVaultsOrSaysWhatIsMissing) {
    const std::u16string team = AddVault("Team");
    auto request = SignInRequest();
    ASSERT_EQ(binder->Login(request), S_OK);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kChooseVaults);
    EXPECT_EQ(Int(request, bk::kVaultCount), 2);
    EXPECT_EQ(bindertest::List(request, bk::kVaultEntries).size(), 2u);
    EXPECT_FALSE(Bound(personal));
    EXPECT_FALSE(Bound(team));
    // No listing has run in this test, so the sign-in itself has stored the name.
    EXPECT_EQ(Stored(team, &CVaultSettings::GetVaultName), u"Team");

    testbed->Admin("PUT", "/accounts?user=" + userId + "&resolution=3");
    request = SignInRequest();
    ASSERT_EQ(binder->Login(request), S_OK);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kResolutionPending);
    // Set back so that the sign-ins below are not answered with the pending resolution again.
    testbed->Admin("PUT", "/accounts?user=" + userId + "&resolution=1");

    // No vault left: the personal one may be made, unless a team waits.
    Block(personal, "&blocked=430");
    Block(team, "&blocked=430");
    request = SignInRequest();
    ASSERT_EQ(binder->Login(request), S_OK);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kCreatePersonalVault);
    // The vaults are still blocked, so only the invitation has changed: it takes precedence over
    // making a personal vault.
    testbed->Admin("PUT", "/accounts?user=" + userId + "&team_invite=1");
    request = SignInRequest();
    ASSERT_EQ(binder->Login(request), S_OK);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kTeamInvite);

    // A refused sign-in token: a status without a code.
    signInToken = u"st-refused";
    request = SignInRequest();
    EXPECT_EQ(binder->Login(request), E_FAIL);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kOther);
}

TEST_F(BinderTestbedTest, ThePersonalVaultIsMadeAndBound) {
    auto request = SignInRequest();
    ASSERT_EQ(binder->SetUpPersonalVault(request), S_OK);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kBound);
    EXPECT_EQ(Int(request, bk::kVaultCount), 1);
    const auto entries = bindertest::List(request, bk::kVaultEntries);
    ASSERT_EQ(entries.size(), 1u);
    // The id is the one the account was created with, so the call returns the existing personal
    // vault and does not add a second.
    EXPECT_EQ(Int(entries[0], bk::kEntryVaultId), std::stoi(N(personal)));
    EXPECT_TRUE(Bound(personal));
    EXPECT_FALSE(Token(personal).empty());
    EXPECT_EQ(Stored(personal, &CVaultSettings::GetSyncFolderPath), profile + u"\\Personal");
    std::u16string storedUserId;
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), account.c_str()).GetUserID(storedUserId), S_OK);
    EXPECT_EQ(storedUserId, account);
    ASSERT_EQ(events.size(), 1u);

    signInToken = u"st-refused";
    // A new request, so that the result read below cannot be the one left by the successful call.
    request = SignInRequest();
    EXPECT_EQ(binder->SetUpPersonalVault(request), E_FAIL);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kOther);
}

TEST_F(BinderTestbedTest, ReBindingSendsTheBindOfEverySyncableVault) {
    const std::u16string team = AddVault("Team");
    AddVault("Locked", true);
    List();
    auto request =
        Request({{bk::kUserSid, sid}, {bk::kAccountId, account}, {bk::kUserToken, SignInToken()}});
    ASSERT_EQ(binder->RebindService(request), S_OK);
    // One entry for each bind sent: 1 stands for retry mode and 0 for normal mode. Three vaults
    // are listed but only two are sent, since Locked does not allow desktop sync.
    EXPECT_EQ(sentModes, (std::vector<int32_t>{1, 1}));
    EXPECT_TRUE(Bound(personal));
    EXPECT_TRUE(Bound(team));
    EXPECT_EQ(Marker(base / "Team"), "[Orve]\r\nVID=" + N(team) + "\r\n");
    // Binds in retry mode are silent; the same request raises events once kNormalMode is set.
    EXPECT_TRUE(events.empty());

    // Normal mode: one event per bound vault.
    sentModes.clear();
    ASSERT_TRUE(request->SetInt32(bk::kNormalMode, 1));
    ASSERT_EQ(binder->RebindService(request), S_OK);
    EXPECT_EQ(sentModes, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(events.size(), 2u);

    // A bind that fails is reported and the next vault is still bound.
    sentModes.clear();
    Block(personal, "&blocked=500");
    // Without this key the re-binding goes back to retry mode, which the expected modes below
    // confirm.
    request->Remove(bk::kNormalMode);
    // The failed bind of the personal vault does not show in the return value. The second entry in
    // sentModes proves that the loop went on.
    EXPECT_EQ(binder->RebindService(request), S_OK);
    EXPECT_EQ(sentModes, (std::vector<int32_t>{1, 1}));
}

TEST_F(BinderTestbedTest, ReBindingAnAccountWithoutSyncableVaultsSendsNothing) {
    // This is the account's only vault. The change has to come before List(), which copies the
    // flag into the stored settings that the re-binding goes by.
    Block(personal, "&desktop_sync_disabled=1");
    List();
    auto request =
        Request({{bk::kUserSid, sid}, {bk::kAccountId, account}, {bk::kUserToken, SignInToken()}});
    EXPECT_EQ(binder->RebindService(request), S_OK);
    EXPECT_TRUE(sentModes.empty());
}

TEST_F(BinderTestbedTest, TheEndpointIsRenamedWithATokenRenewedOnce) {
    const auto rename = [&](const std::u16string& name) {
        return Request({{bk::kUserSid, sid},
                        {bk::kAccountId, account},
                        {bk::kVaultId, personal},
                        {bk::kEndpointName, name}});
    };
    // Without the vault's settings there is no token to read: nothing is sent.
    EXPECT_FAILED(binder->UpdateEndpoint(rename(u"Early")));
    // The log is searched for the machine id because it is unique to this test, so requests of
    // other tests cannot match.
    EXPECT_EQ(testbed->Admin("GET", "/log").at("_body").find(N(machineId)), std::string::npos);

    List();
    ASSERT_EQ(binder->Reauthenticate(BindOne(personal)), S_OK);
    ASSERT_EQ(binder->UpdateEndpoint(rename(u"Desk")), S_OK);
    EXPECT_EQ(Endpoint(personal), "Desk");

    // The server refuses the token once: a bind in retry mode, then the update.
    const std::u16string before = Token(personal);
    // The fault is limited to the endpoint path and this machine id. The bind that renews the
    // token goes through, and other tests are not hit.
    testbed->Admin("POST",
                   "/faults?kind=status&status=401&path=/pyrel/endpoint/&endpoint=" + N(machineId));
    ASSERT_EQ(binder->UpdateEndpoint(rename(u"Laptop")), S_OK);
    // Only the bind sent for the renewal is recorded. The direct call of Reauthenticate above left
    // no entry, although the list was not cleared in between.
    EXPECT_EQ(sentModes, (std::vector<int32_t>{1}));
    EXPECT_EQ(Endpoint(personal), "Laptop");
    EXPECT_NE(Token(personal), before);
    EXPECT_FALSE(Token(personal).empty());

    // Refused again after the new bind: a failure, not a success.
    sentModes.clear();
    // With a count of 2 the first update is refused, one bind renews the token, and the repeated
    // update is refused as well. The single entry in sentModes shows that no second renewal
    // follows.
    testbed->Admin(
        "POST",
        "/faults?kind=status&status=401&count=2&path=/pyrel/endpoint/&endpoint=" + N(machineId));
    EXPECT_EQ(binder->UpdateEndpoint(rename(u"Spare")), E_FAIL);
    EXPECT_EQ(sentModes, (std::vector<int32_t>{1}));
    EXPECT_NE(Endpoint(personal), "Spare");

    // A server that keeps failing: five attempts, the token as it was.
    const std::u16string kept = Token(personal);
    testbed->Admin(
        "POST",
        "/faults?kind=status&status=500&count=5&path=/pyrel/endpoint/&endpoint=" + N(machineId));
    // Reset so that only the waits of this update count: five attempts, four pauses.
    pauses = 0;
    EXPECT_EQ(binder->UpdateEndpoint(rename(u"Tower")), E_FAIL);
    EXPECT_EQ(pauses, 4);
    // A status of 500 says nothing against the token, so unlike the 401 above it must not lead to
    // a new one.
    EXPECT_EQ(Token(personal), kept);
    EXPECT_NE(Endpoint(personal), "Tower");
}

TEST_F(BinderTestbedTest, UnbindingForgetsTheEndpointAndKeepsTheFolder) {
    List();
    ASSERT_EQ(binder->Reauthenticate(BindOne(personal)), S_OK);
    WriteText(base / "Personal" / "edit.txt", "not uploaded yet");
    // Drops the event of the bind, so that the count below covers the unbinding alone.
    events.clear();
    const auto request =
        Request({{bk::kUserSid, sid}, {bk::kAccountId, account}, {bk::kVaultId, personal}});
    ASSERT_EQ(binder->Unbind(request), S_OK);
    EXPECT_EQ(Endpoint(personal), "status 404");
    EXPECT_FALSE(Bound(personal));
    EXPECT_EQ(Token(personal), u"");
    // The token and the bound state are gone, but the folder path stays in the settings, just as
    // the files stay on disk.
    EXPECT_EQ(Stored(personal, &CVaultSettings::GetSyncFolderPath), profile + u"\\Personal");
    EXPECT_EQ(ReadText(base / "Personal" / "edit.txt"), "not uploaded yet");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, kVaultEventUnbound);
    EXPECT_EQ(events[0].syncFolder, profile + u"\\Personal");

    // Again, with no token left: the server's refusal is no error.
    ASSERT_EQ(binder->Unbind(request), S_OK);
    // The repeated unbinding raises its event again, even though the vault was no longer bound.
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
