// The binder's local decisions: the codes of refused calls, the sync folder
// set-up on a real disk, the sign-in decisions on answers made here, the
// checks before any call, and the guarded delete of a sync folder.
#include <sys/stat.h>

#include "include/SyncFolderUtils.h"
#include "service/core/SyncFolderRemoval.h"
#include "service/core/tests/BinderFixture.h"

namespace {

using namespace bindertest;
namespace fs = std::filesystem;
namespace kx = vxschema::kx;

// Drives the binder through its public calls and compares return codes, reply keys, stored
// settings, raised events and the folders on disk. Sign-in answers are built in memory and given
// straight to ProcessLoginResult, so its decisions can be tested without a server's answer. Many
// tests run several cases against one fixture, so later steps build on the settings and folders
// that earlier ones left. Where a call must change nothing, the test also checks that no vault was
// bound, no event raised or no file touched.
TEST(BinderCodesTest, RefusedCallsMapToTheCodesOfTheUserInterface) {
    struct Case {
        int32_t status, minor;
        HRESULT result;
        int32_t code;
    };
    // The minor code matters for 403: 53 and 57 give code 5, while 0 and 54 give 8. The rows with
    // E_FAIL are statuses without a code for the user interface.
    const Case cases[] = {
        {403, 53, S_OK, 5},   {403, 57, S_OK, 5},   {403, 0, S_OK, 8},  {403, 54, S_OK, 8},
        {430, 9, S_OK, 16},   {432, 0, S_OK, 14},   {435, 0, S_OK, 13}, {437, 0, S_OK, 3},
        {500, 0, S_OK, 11},   {503, 0, S_OK, 9},    {505, 0, S_OK, 10}, {401, 0, E_FAIL, -1},
        {404, 0, E_FAIL, -1}, {502, 0, E_FAIL, -1}, {0, 0, E_FAIL, -1}, {6090, 0, E_FAIL, -1},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the E_FAIL rows also show that the code is left untouched.
        int32_t code = -1;
        EXPECT_EQ(CBinder::MapServerStatus(c.status, c.minor, code), c.result) << c.status;
        EXPECT_EQ(code, c.code) << c.status << " " << c.minor;
    }
}

using SyncFolderTest = BinderTest;

// The basic case: no folder exists yet, so one named after the vault is made below the profile
// folder, with a marker that holds the vault id. IsFolderOfVault must accept id 11 and refuse 12
// for the same folder, which shows that the id is compared and not just the marker's presence.
TEST_F(SyncFolderTest, ANewFolderGetsTheMarkerAndIsStored) {
    StoreVault(u"11", u"Team");
    ASSERT_EQ(binder->SetUpSyncFolder(sid, account, u"11", u"Team", profile), S_OK);
    EXPECT_TRUE(fs::is_directory(base / "Team"));
    EXPECT_EQ(Marker(base / "Team"), "[Orve]\r\nVID=11\r\n");
    EXPECT_TRUE(CBinder::IsFolderOfVault(u"11", Windows(base / "Team")));
    EXPECT_FALSE(CBinder::IsFolderOfVault(u"12", Windows(base / "Team")));
    EXPECT_EQ(Stored(u"11", &CVaultSettings::GetSyncFolderPath), Windows(base / "Team"));
}

TEST_F(SyncFolderTest, AVaultNameNeverLeadsOutOfTheBaseFolder) {
    // Names from the server that climb, name a root or hide as full stops
    // give the default folder name below the base folder.
    const char16_t* names[] = {u"..\\..\\Evil", u"../Evil", u"C:\\Evil", u"..", u"..."};
    int n = 0;
    for (const char16_t* name : names) {
        // Each name gets a vault of its own, 100 to 104, so a marker left by an earlier round
        // cannot satisfy the check of a later one.
        const std::u16string vaultId = binder::FormatVaultId(uint64_t(100 + n++));
        StoreVault(vaultId, name);
        ASSERT_EQ(binder->SetUpSyncFolder(sid, account, vaultId, name, profile), S_OK);
        const std::u16string folder = Stored(vaultId, &CVaultSettings::GetSyncFolderPath);
        // Compares the parent itself, so the folder must lie exactly one level below the base.
        EXPECT_EQ(fs::path(Host(folder)).parent_path(), base) << Host(folder);
        EXPECT_TRUE(CBinder::IsFolderOfVault(vaultId, folder));
    }
    // The first path is where "../Evil" would lead if it were followed; the second is what would
    // appear if just the climbing parts were cut from the name.
    EXPECT_FALSE(fs::exists(base.parent_path() / "Evil"));
    EXPECT_FALSE(fs::exists(base / "Evil"));
}

TEST_F(SyncFolderTest, WhatIsMadeBelongsToTheOwnerOfTheFolderItIsMadeIn) {
    // Giving a folder to another user needs root, so the test is skipped for an ordinary user.
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the service's identity may give files to another user";
    }
    // The user's profile folder belongs to the user, not to the service.
    ASSERT_EQ(chown(base.c_str(), 4321, 4322), 0);
    StoreVault(u"11", u"Team");
    ASSERT_EQ(binder->SetUpSyncFolder(sid, account, u"11", u"Team", profile), S_OK);
    for (const fs::path& made :
         {base / "Team", base / "Team" / ".kx.cache", base / "Team" / ".kx.cache" / "orve.ini"}) {
        struct stat status {};
        // lstat looks at the entry itself and does not follow a link to the owner of something
        // else.
        ASSERT_EQ(lstat(made.c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_uid, 4321u) << made;
        EXPECT_EQ(status.st_gid, 4322u) << made;
    }
}

TEST_F(SyncFolderTest, TheVaultsOwnFolderIsReusedWithWhatItHolds) {
    StoreVault(u"11", u"Team");
    WriteText(base / "Team" / "notes.txt", "mine");
    // The marker has a foreign section in front and bare line feeds. It must still be recognised
    // as that of vault 11, and is then rewritten in the standard form.
    WriteText(base / "Team" / ".kx.cache" / "orve.ini", "[Other]\nx=1\n[Orve]\nVID=11\n");
    // Set to 1 beforehand to show that reusing the vault's own folder keeps the flag; the next
    // test shows that a folder made anew sets it to 0.
    ASSERT_EQ(Vault(u"11").SetUseDeltaSyncForInitialSync(1), S_OK);

    ASSERT_EQ(binder->SetUpSyncFolder(sid, account, u"11", u"Team", profile), S_OK);
    EXPECT_EQ(ReadText(base / "Team" / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(base / "Team.old-0"));
    EXPECT_EQ(Marker(base / "Team"), "[Orve]\r\nVID=11\r\n");
    DWORD delta = 0;
    ASSERT_EQ(Vault(u"11").GetUseDeltaSyncForInitialSync(delta), S_OK);
    EXPECT_EQ(delta, 1u);
}

// A folder that is not the vault's own must survive under another name, with nothing of it left in
// the new sync folder.
TEST_F(SyncFolderTest, AForeignFolderIsMovedAsideWithItsContent) {
    // Without a marker, and with another vault's marker.
    for (const std::string& marker : {std::string(), std::string("[Orve]\nVID=99\n")}) {
        SCOPED_TRACE(marker);
        // The first round leaves a "Team" folder marked for vault 11, which would no longer be
        // foreign in the second.
        fs::remove_all(base);
        fs::create_directories(base);
        StoreVault(u"11", u"Team");
        ASSERT_EQ(Vault(u"11").SetUseDeltaSyncForInitialSync(1), S_OK);
        WriteText(base / "Team" / "theirs.txt", "keep me");
        if (!marker.empty()) {
            WriteText(base / "Team" / ".kx.cache" / "orve.ini", marker);
        }
        // The name ".old-0" is taken, so the move has to go to ".old-1" and leave the older folder
        // as it is.
        WriteText(base / "Team.old-0" / "older.txt", "older");

        ASSERT_EQ(binder->SetUpSyncFolder(sid, account, u"11", u"Team", profile), S_OK);
        EXPECT_EQ(ReadText(base / "Team.old-1" / "theirs.txt"), "keep me");
        EXPECT_EQ(ReadText(base / "Team.old-0" / "older.txt"), "older");
        EXPECT_FALSE(fs::exists(base / "Team" / "theirs.txt"));
        EXPECT_EQ(Marker(base / "Team"), "[Orve]\r\nVID=11\r\n");
        // Starts at 1 so that the expected 0 can only come from the settings.
        DWORD delta = 1;
        ASSERT_EQ(Vault(u"11").GetUseDeltaSyncForInitialSync(delta), S_OK);
        EXPECT_EQ(delta, 0u);
    }
}

// A dangling link at every ".old-N" name the move would take makes the move
// fail (a folder cannot replace a non-folder), as an open file would elsewhere.
void BlockMoveAside(const fs::path& folder) {
    // A check that follows links reports a dangling link as absent, so the name looks free until
    // the rename onto it fails.
    fs::create_symlink("/nonexistent/target", folder.string() + ".old-0");
}

// Walks through the fallbacks in order while "Team" cannot be moved: first the alternative name,
// then an error when that one is blocked too, and last the use of the foreign folder itself. The
// user's file in "Team" must survive all of it.
TEST_F(SyncFolderTest, AFolderThatCannotMoveIsAvoidedOrTakenOver) {
    StoreVault(u"11", u"Team");
    WriteText(base / "Team" / "theirs.txt", "keep me");
    BlockMoveAside(base / "Team");

    // The alternative path carries the account's user name.
    ASSERT_EQ(binder->SetUpSyncFolder(sid, account, u"11", u"Team", profile), S_OK);
    EXPECT_EQ(Stored(u"11", &CVaultSettings::GetSyncFolderPath), Windows(base / "Team - tester"));
    EXPECT_EQ(Marker(base / "Team - tester"), "[Orve]\r\nVID=11\r\n");
    EXPECT_EQ(ReadText(base / "Team" / "theirs.txt"), "keep me");

    // The alternative exists as well and cannot move either: the move's error.
    fs::remove_all(base / "Team - tester");
    WriteText(base / "Team - tester" / "x.txt", "x");
    BlockMoveAside(base / "Team - tester");
    // Clears the path stored by the first step, so the empty value found after the failure shows
    // that the failed set-up stored nothing.
    ASSERT_EQ(Vault(u"11").SetSyncFolderPath(u""), S_OK);
    EXPECT_EQ(binder->SetUpSyncFolder(sid, account, u"11", u"Team", profile),
              HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Stored(u"11", &CVaultSettings::GetSyncFolderPath), u"");

    // Without any alternative (no user name to add) the folder is taken over.
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), account.c_str()).SetUserName(u""), S_OK);
    ASSERT_EQ(binder->SetUpSyncFolder(sid, account, u"11", u"Team", profile), S_OK);
    EXPECT_EQ(Stored(u"11", &CVaultSettings::GetSyncFolderPath), Windows(base / "Team"));
    EXPECT_EQ(ReadText(base / "Team" / "theirs.txt"), "keep me");
    EXPECT_EQ(Marker(base / "Team"), "[Orve]\r\nVID=11\r\n");
}

// Follows one entry of the login reply through SetUpVaultFolder: the account becomes signed in and
// one bound event is raised. The second half repeats the call with a base folder, name or path
// that cannot work.
TEST_F(SyncFolderTest, AVaultEntryIsBoundWithItsBookkeeping) {
    StoreVault(u"21", u"Home");
    vxLib::CVorPtr<IVorDataObject> entry = Request({{bk::kEntryName, u"Home"}});
    ASSERT_TRUE(entry->SetUInt64(bk::kEntryVaultId, 21));
    ASSERT_EQ(binder->SetUpVaultFolder(sid, account, profile, entry), S_OK);
    bool signedIn = false;
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), account.c_str()).GetLoginState(signedIn), S_OK);
    EXPECT_TRUE(signedIn);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, kVaultEventBound);
    EXPECT_EQ(events[0].vaultId, u"21");
    // What the bind statistic counts: Windows users, signed-in accounts and
    // bound vaults (a vault key of another account, unbound, counts for none).
    ASSERT_EQ(Vault(u"21").SetBindState(true), S_OK);
    // Vault 22 has settings but is not bound, so the count of vaults is 1, for vault 21 alone.
    StoreVault(u"22", u"Other");
    uint32_t users = 0, accounts = 0, vaults = 0;
    CBinder::CountAccountsAndVaults(users, accounts, vaults);
    EXPECT_EQ(std::vector<uint32_t>({users, accounts, vaults}), std::vector<uint32_t>({1, 1, 1}));

    // A base folder that is a file: no folder, and the vault is not bound.
    WriteText(base / "file", "");
    // Set to true by hand first, so that the false found afterwards is the work of the failed
    // call. The event count staying at 1 shows that no second bound event was raised.
    ASSERT_EQ(Vault(u"21").SetBindState(true), S_OK);
    ASSERT_EQ(Vault(u"21").SetSyncFolderPath(u""), S_OK);
    EXPECT_FAILED(binder->SetUpVaultFolder(sid, account, Windows(base / "file"), entry));
    EXPECT_FALSE(Bound(u"21"));
    EXPECT_EQ(events.size(), 1u);

    // The entry has an id but no name and ends with E_FAIL; an empty base folder is instead
    // refused as a bad argument.
    vxLib::CVorPtr<IVorDataObject> nameless = Request({});
    ASSERT_TRUE(nameless->SetUInt64(bk::kEntryVaultId, 21));
    EXPECT_EQ(binder->SetUpVaultFolder(sid, account, profile, nameless), E_FAIL);
    EXPECT_EQ(binder->SetUpVaultFolder(sid, account, u"", entry), E_INVALIDARG);
}

using BindChecksTest = BinderTest;

TEST_F(BindChecksTest, ABadBindRequestEndsBeforeAnyCall) {
    StoreVault(u"31", u"Team");
    // Builds a request that is complete apart from the id under test, so a refusal comes from the
    // id and not from a missing key.
    const auto bind = [&](const std::u16string& vaultId) {
        return Request({{bk::kUserSid, sid},
                        {bk::kWinUserName, u"tester"},
                        {bk::kAccountId, account},
                        {bk::kVaultId, vaultId},
                        {bk::kBindToken, u"st"}});
    };
    // Zero, letters, a sign, an empty text and a number too large: the last has twenty digits and
    // exceeds 18446744073709551615, the largest value of 64 bits.
    for (const char16_t* id : {u"0", u"abc", u"-31", u"", u"99999999999999999999"}) {
        EXPECT_EQ(binder->Reauthenticate(bind(id)), E_FAIL)
            << std::string(id, id + std::char_traits<char16_t>::length(id));
    }
    // Settings the listing never made.
    EXPECT_FAILED(binder->Reauthenticate(bind(u"32")));
    EXPECT_EQ(binder->Reauthenticate(nullptr), E_POINTER);
    // From here on the requests lack keys that the call needs. Reauthenticate tells a null request
    // apart with E_POINTER, whereas RebindService answers null with E_INVALIDARG.
    EXPECT_EQ(binder->Reauthenticate(Request({{bk::kUserSid, sid}, {bk::kAccountId, account}})),
              E_INVALIDARG);
    EXPECT_EQ(binder->BindVaults(Request({{bk::kUserSid, sid}, {bk::kAccountId, account}})),
              E_INVALIDARG);
    EXPECT_EQ(binder->Login(Request({{bk::kUserSid, sid}, {bk::kAccountId, account}})),
              E_INVALIDARG);
    EXPECT_EQ(binder->RebindService(nullptr), E_INVALIDARG);
    EXPECT_EQ(binder->UpdateEndpoint(Request({{bk::kUserSid, sid}})), E_INVALIDARG);
    EXPECT_EQ(binder->Unbind(Request({{bk::kUserSid, sid}, {bk::kAccountId, account}})),
              E_INVALIDARG);
    // Vault 31 has settings and could be marked as bound, so this shows that none of the refused
    // calls got that far.
    EXPECT_FALSE(Bound(u"31"));
    EXPECT_TRUE(events.empty());
}

TEST_F(BindChecksTest, StartNeedsTheMachineId) {
    ASSERT_EQ(binder->Start(), S_OK);
    // The first Start finds the id that SetUp seeded. This path has no Identifiers key, so the
    // same binder must now fail; TearDown resets the path.
    NS_TARVO_UTILS::SetProductKeyPath(u"Software\\Test\\NoSuchProduct");
    EXPECT_EQ(binder->Start(), E_UNEXPECTED);
}

// Both calls get complete requests, so the missing token is what stops them. No event, no command
// and no pause means that they ended before any change or retry.
TEST_F(BindChecksTest, WithoutTheVaultsTokenNothingIsSentOrChanged) {
    // No vault key at all: the token cannot be read.
    const auto request = Request({{bk::kUserSid, sid},
                                  {bk::kAccountId, account},
                                  {bk::kVaultId, u"41"},
                                  {bk::kEndpointName, u"laptop"}});
    EXPECT_FAILED(binder->Unbind(request));
    EXPECT_FAILED(binder->UpdateEndpoint(request));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(sentModes.empty());
    EXPECT_EQ(pauses, 0);
}

// Sign-in decisions on answers made here.
class LoginDecisionTest : public BinderTest {
protected:
    // A vault counts as bindable through its BIND_TO_ORVE action. A null third argument leaves the
    // attribute out altogether, which differs from giving it a value that does not disable
    // syncing.
    static kx::Orve MakeOrve(int64_t id, bool bindable, const char* desktopSyncDisabled = nullptr) {
        kx::Orve orve;
        orve.set_service_id(id);
        orve.set_name("Vault " + std::to_string(id));
        orve.set_storage_quota(1000);
        if (bindable) {
            orve.add_actions()->set_type(kx::BIND_TO_ORVE);
        }
        if (desktopSyncDisabled) {
            orve.mutable_attributes()->mutable_desktop_sync_disabled()->set_value(
                desktopSyncDisabled);
        }
        return orve;
    }
    // The request doubles as the reply: ProcessLoginResult writes its keys into it, and the tests
    // read them from the returned object.
    vxLib::CVorPtr<IVorDataObject> Process(const kx::User& user, HRESULT expected = S_OK) {
        vxLib::CVorPtr<IVorDataObject> request = Request({{bk::kLoginBaseFolder, profile}});
        EXPECT_EQ(binder->ProcessLoginResult(sid, account, true, u"vault-token", user, request),
                  expected);
        return request;
    }
};

TEST_F(LoginDecisionTest, AnAccountWithoutVaultsIsToldWhatToDoNext) {
    struct Case {
        bool invite;
        std::vector<kx::ActionType> actions;
        int32_t code;
    };
    // The rows show the precedence: an invitation wins over both actions, signing in as another
    // user wins over creating a personal vault, and an action that is neither leaves kNoVault.
    const Case cases[] = {
        {true, {kx::CREATE_PERSONAL_ORVE, kx::LOGIN_AS_OTHER_USER}, bindcodes::kTeamInvite},
        {false, {kx::CREATE_PERSONAL_ORVE, kx::LOGIN_AS_OTHER_USER}, bindcodes::kLoginAsOtherUser},
        {false, {kx::CREATE_PERSONAL_ORVE}, bindcodes::kCreatePersonalVault},
        {false, {kx::VALIDATE_EMAIL}, bindcodes::kNoVault},
    };
    for (const Case& c : cases) {
        kx::User user;
        user.set_id(7);
        user.set_has_team_invite(c.invite);
        for (const kx::ActionType type : c.actions) {
            user.add_actions()->set_type(type);
        }
        const auto reply = Process(user);
        EXPECT_EQ(Int(reply, bk::kLoginResult), c.code);
        // Without vaults the key for the list must be absent, not present with an empty list.
        EXPECT_FALSE(reply->Exists(bk::kVaultEntries));
    }
    std::u16string userId;
    // The user's id is stored even though no vault came with the answer.
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), account.c_str()).GetUserID(userId), S_OK);
    EXPECT_EQ(userId, u"7");
}

// Both kinds of pending resolution give the same code. Vault 51 could be bound, so its missing
// name shows that the decision comes before any vault settings are written.
TEST_F(LoginDecisionTest, APendingResolutionStopsBeforeAnyVaultWork) {
    const std::pair<kx::User::ResolutionStatus, int32_t> cases[] = {
        {kx::User::NON_BLOCKING, bindcodes::kResolutionPending},
        {kx::User::BLOCKING, bindcodes::kResolutionPending},
    };
    for (const auto& [pending, code] : cases) {
        kx::User user;
        user.set_resolution_pending(pending);
        *user.add_orves() = MakeOrve(51, true);
        EXPECT_EQ(Int(Process(user), bk::kLoginResult), code);
        EXPECT_EQ(Stored(u"51", &CVaultSettings::GetVaultName), u"<unread>");
    }
}

// Takes one vault through its outcomes: not bindable, not bindable with an invitation, syncing
// switched off, and bound. The same user object is changed from step to step, so the invitation
// set in the second step is still there at the end.
TEST_F(LoginDecisionTest, TheOnlyVaultIsBoundOrExplained) {
    kx::User user;
    *user.add_orves() = MakeOrve(61, false);
    EXPECT_EQ(Int(Process(user), bk::kLoginResult), bindcodes::kNoVault);
    user.set_has_team_invite(true);
    EXPECT_EQ(Int(Process(user), bk::kLoginResult), bindcodes::kTeamInvite);
    EXPECT_EQ(Stored(u"61", &CVaultSettings::GetVaultName), u"<unread>");

    // Desktop sync off: nothing bound, nothing stored by the reset store.
    *user.mutable_orves(0) = MakeOrve(61, true, "1");
    // The vault may be bound here, but the attribute value "1" takes precedence and the sign-in
    // ends with a code of its own.
    EXPECT_EQ(Int(Process(user), bk::kLoginResult), bindcodes::kDesktopSyncDisabled);
    EXPECT_FALSE(Bound(u"61"));

    // "01", "true" and "1 " do not turn it off.
    for (const char* value : {"01", "true", "1 "}) {
        *user.mutable_orves(0) = MakeOrve(61, true, value);
        const auto reply = Process(user);
        // The invitation is still set, so a vault that can be bound goes before it. The three
        // rounds bind the same vault again, and its folder carries the marker of vault 61 at the
        // end.
        EXPECT_EQ(Int(reply, bk::kLoginResult), bindcodes::kBound) << value;
        EXPECT_TRUE(Bound(u"61"));
        EXPECT_EQ(Stored(u"61", &CVaultSettings::GetAuthToken), u"vault-token");
        const auto entries = List(reply, bk::kVaultEntries);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(Text(entries[0], bk::kEntryName), u"Vault 61");
        // The entry reports that syncing is on, the reverse of the attribute's sense; the test
        // with several vaults shows the 0.
        EXPECT_EQ(Int(entries[0], bk::kEntryDesktopSync), 1);
        EXPECT_EQ(Int(reply, bk::kVaultCount), 1);
    }
    EXPECT_EQ(Marker(base / "Vault 61"), "[Orve]\r\nVID=61\r\n");
}

TEST_F(LoginDecisionTest, ALoginThatBoundNoVaultLeavesTheVaultUnbound) {
    kx::User user;
    *user.add_orves() = MakeOrve(71, true);
    vxLib::CVorPtr<IVorDataObject> request = Request({{bk::kLoginBaseFolder, profile}});
    // Called directly because Process passes a token that is not empty. Without a token the only
    // vault cannot be bound: the call fails, the reply still carries kOther, and neither folder
    // nor event may appear.
    EXPECT_EQ(binder->ProcessLoginResult(sid, account, true, u"", user, request), E_FAIL);
    EXPECT_EQ(Int(request, bk::kLoginResult), bindcodes::kOther);
    EXPECT_FALSE(Bound(u"71"));
    EXPECT_FALSE(fs::exists(base / "Vault 71"));
    EXPECT_TRUE(events.empty());
}

// With two vaults nothing is bound at once; the user is to choose. One vault with the bind action
// is enough for the offer, and the list then holds the others as well, in the order of the answer.
TEST_F(LoginDecisionTest, SeveralVaultsAreOfferedWhenAnyMayBeBound) {
    kx::User user;
    *user.add_orves() = MakeOrve(81, false);
    *user.add_orves() = MakeOrve(82, true, "1");
    const auto reply = Process(user);
    EXPECT_EQ(Int(reply, bk::kLoginResult), bindcodes::kChooseVaults);
    EXPECT_EQ(Int(reply, bk::kVaultCount), 2);
    const auto entries = List(reply, bk::kVaultEntries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(Int(entries[0], bk::kEntryVaultId), 81);
    // Vault 82 has syncing switched off but is still listed, with 0 to say so.
    EXPECT_EQ(Int(entries[1], bk::kEntryDesktopSync), 0);
    EXPECT_FALSE(Bound(u"81"));
    // The settings of an offered vault are stored before the choice, so a later bind finds them; a
    // bind without them fails.
    EXPECT_EQ(Stored(u"82", &CVaultSettings::GetVaultName), u"Vault 82");

    // None bindable: the first one ends the operation, no code is written.
    user.mutable_orves(1)->clear_actions();
    const auto refused = Process(user, BINDER_E_NOT_BINDABLE);
    EXPECT_FALSE(refused->Exists(bk::kLoginResult));
    EXPECT_FALSE(refused->Exists(bk::kVaultEntries));
}

// Two vaults stored for another account and two on offer make four, against a limit of three. The
// sign-in ends with kVaultLimit and stores nothing for vault 91.
TEST_F(LoginDecisionTest, TheVaultLimitCountsTheVaultsOfOtherAccounts) {
    ASSERT_EQ(CSettingsAccess().SetDword(u"WMB\\kx", u"VepoMaxOrves", 3, false), S_OK);
    ASSERT_EQ(binder->Start(), S_OK);
    for (const char16_t* vaultId : {u"901", u"902"}) {
        CVaultRecord record = binder::NewVaultRecord();
        ASSERT_EQ(CVaultSettings(sid.c_str(), u"acct-other", vaultId).StoreNew(record), S_OK);
    }
    kx::User user;
    user.set_id(9);
    *user.add_orves() = MakeOrve(91, true);
    *user.add_orves() = MakeOrve(92, true);
    auto reply = Process(user);
    EXPECT_EQ(Int(reply, bk::kLoginResult), bindcodes::kVaultLimit);
    EXPECT_EQ(Stored(u"91", &CVaultSettings::GetVaultName), u"<unread>");

    // An account that has a vault here already is not limited.
    StoreVault(u"91", u"Vault 91");
    reply = Process(user);
    EXPECT_EQ(Int(reply, bk::kLoginResult), bindcodes::kChooseVaults);
}

// The counterpart of the limit test: five vaults of another account, 900 to 904, and two on offer
// pass when VepoMaxOrves is not set.
TEST_F(LoginDecisionTest, NoLimitWhenNoneIsSet) {
    ASSERT_EQ(binder->Start(), S_OK);
    for (int i = 0; i < 5; ++i) {
        CVaultRecord record = binder::NewVaultRecord();
        ASSERT_EQ(CVaultSettings(sid.c_str(), u"acct-other", binder::FormatVaultId(900 + i).c_str())
                      .StoreNew(record),
                  S_OK);
    }
    kx::User user;
    *user.add_orves() = MakeOrve(93, true);
    *user.add_orves() = MakeOrve(94, true);
    EXPECT_EQ(Int(Process(user), bk::kLoginResult), bindcodes::kChooseVaults);
}

// The guarded delete of a sync folder.
class SyncFolderRemovalTest : public BinderTest {
protected:
    void SetUp() override {
        BinderTest::SetUp();
        // The home lies one level below the base, which leaves room beside it for folders that are
        // on the disk but outside the home.
        home = base / "home";
        WriteText(home / "Sync" / "a.txt", "a");
        WriteText(home / "Sync" / ".kx.cache" / "orve.ini", "[Orve]\nVID=5\n");
    }
    fs::path home;
};

// First come the refusals, each for a reason of its own, then the one deletion that must succeed
// on the same folder. That last step shows that the refusals did not come from some general
// failure.
TEST_F(SyncFolderRemovalTest, OnlyAMarkedFolderBelowTheHomeIsDeleted) {
    WriteText(home / "Plain" / "b.txt", "b");
    // Carries the right marker, so its place outside the home is all that can cause the refusal.
    // The home gets such a marker below for the same reason.
    WriteText(base / "Outside" / ".kx.cache" / "orve.ini", "[Orve]\nVID=5\n");
    WriteText(home / ".kx.cache" / "orve.ini", "[Orve]\nVID=5\n");
    fs::create_directory_symlink(home / "Sync", home / "Link");
    const std::u16string homeW = Windows(home);
    struct Case {
        std::u16string folder;
        std::u16string vault;
    };
    // The path with ".." starts with the home's path yet ends in "Outside", so comparing the
    // beginning of the text would let it through.
    const Case refused[] = {
        {homeW, u"5"},                      // the home itself
        {u"C:\\", u"5"},                    // a root
        {u"", u"5"},                        // nothing
        {u"Sync", u"5"},                    // relative
        {Windows(home / "Plain"), u"5"},    // no marker
        {Windows(home / "Sync"), u"6"},     // another vault's marker
        {Windows(base / "Outside"), u"5"},  // outside the home
        {homeW + u"\\Sync\\..\\..\\Outside", u"5"},
        {Windows(home / "Link"), u"5"},  // a link to a marked folder
        {Windows(home / "Sync" / "a.txt"), u"5"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(DeleteSyncFolder(c.folder, homeW, c.vault), SYNCFOLDER_E_REFUSED)
            << std::string(c.folder.begin(), c.folder.end());
    }
    // The folder and marker are right this time, but a root as the home must be refused, since
    // every folder on the drive would lie below it.
    EXPECT_EQ(DeleteSyncFolder(Windows(home / "Sync"), u"C:\\", u"5"), SYNCFOLDER_E_REFUSED);
    EXPECT_EQ(ReadText(home / "Sync" / "a.txt"), "a");
    EXPECT_TRUE(fs::exists(base / "Outside" / ".kx.cache" / "orve.ini"));

    EXPECT_EQ(DeleteSyncFolder(Windows(home / "Sync"), homeW, u"5"), S_OK);
    EXPECT_FALSE(fs::exists(home / "Sync"));
    // The link now points to nothing, so exists would report false; is_symlink looks at the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(home / "Link"));
    EXPECT_EQ(ReadText(home / "Plain" / "b.txt"), "b");
    // Gone already: nothing to do.
    EXPECT_EQ(DeleteSyncFolder(Windows(home / "Sync"), homeW, u"5"), S_OK);
}

TEST_F(SyncFolderRemovalTest, TheHomeOfAUserComesFromTheSystem) {
    std::u16string folder;
    // The id is made from the test process's own user number, so the machine must have an account
    // with a home for that user. An id that belongs to no user gives false.
    ASSERT_TRUE(GetUserHomeFolder(sid, folder));
    EXPECT_FALSE(folder.empty());
    EXPECT_FALSE(GetUserHomeFolder(u"S-1-5-21-1-2-3-4", folder));
}

}  // namespace
