/*
 * Checks settings reached by key path, through the one-shot calls of CSettingsAccess and the
 * account keys of CUserSettingsKey, against a real settings daemon. The fixture holds a
 * CRealSettingsStore, so each test starts with an empty store and has to create the keys it needs.
 * Results are confirmed by reading values back or by counting change notifications. Together the
 * tests settle which calls may create a key, what absence returns and which writes subscribers
 * hear of.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"

namespace {

class SettingsAccessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store.Ok()); }
    CRealSettingsStore store;
};

TEST_F(SettingsAccessTest, OneShotValuesCreateTheirKey) {
    CSettingsAccess access;
    DWORD number = 7;
    EXPECT_EQ(access.GetDword(u"WMB\\kx\\Absent", u"Value", number), VXSETTINGS_E_NOTFOUND);
    // A failed read leaves the caller's variable alone, so a default set beforehand survives.
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(access.SetDword(u"WMB\\kx\\Fresh", u"Value", 5, true), S_OK);
    // The value needs more than 32 bits, so a cut to a DWORD anywhere on the way would read back
    // as 0.
    EXPECT_EQ(access.SetQwordNoNotify(u"WMB\\kx\\Fresh", u"Big", 1ull << 40), S_OK);
    EXPECT_EQ(access.SetBool(u"WMB\\kx\\Fresh", u"Flag", true), S_OK);
    EXPECT_EQ(access.SetStringNoNotify(u"WMB\\kx\\Fresh", u"Text", u"abc"), S_OK);

    CSettingsAccess reader;
    ULONGLONG big = 0;
    bool flag = false;
    std::u16string text;
    // The path is spelled in another case than when it was written: key paths are matched without
    // regard to case.
    EXPECT_EQ(reader.GetDword(u"wmb\\KX\\fresh", u"Value", number), S_OK);
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(reader.GetQword(u"WMB\\kx\\Fresh", u"Big", big), S_OK);
    EXPECT_EQ(big, 1ull << 40);
    EXPECT_EQ(reader.GetBool(u"WMB\\kx\\Fresh", u"Flag", flag), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetString(u"WMB\\kx\\Fresh", u"Text", text), S_OK);
    EXPECT_EQ(text, u"abc");
    EXPECT_EQ(reader.GetString(u"WMB\\kx\\Fresh", u"Missing", text), VXSETTINGS_E_NOTFOUND);
}

TEST_F(SettingsAccessTest, AccountKeyIsCreatedOnlyBySetUserNameAndLoginState) {
    CUserSettingsKey account(u"S-1-22-1-5151", u"acct7");
    EXPECT_EQ(account.GetKeyPath(), u"\\KX\\S-1-22-1-5151\\acct7");
    // These setters open an existing key only. If they created one, a late write could bring a
    // deleted account's key back.
    EXPECT_EQ(account.SetPendingDelete(true), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(account.SetLoginState(true), VXSETTINGS_E_NOTFOUND);
    // The getter returns a plain bool, so a missing key, a missing value and a stored false all
    // read as false.
    EXPECT_FALSE(account.GetPendingDelete());
    std::u16string name;
    bool state = false;
    EXPECT_EQ(account.GetUserNameAndLoginState(name, state), VXSETTINGS_E_NOTFOUND);

    ASSERT_EQ(account.SetUserNameAndLoginState(u"ann@example.org", true), S_OK);
    EXPECT_EQ(account.GetUserNameAndLoginState(name, state), S_OK);
    EXPECT_EQ(name, u"ann@example.org");
    EXPECT_TRUE(state);
    EXPECT_FALSE(account.GetPendingDelete());  // the value is still absent
    EXPECT_EQ(account.SetPendingDelete(true), S_OK);
    EXPECT_EQ(account.SetDeleteData(false), S_OK);
    EXPECT_TRUE(account.GetPendingDelete());
    EXPECT_FALSE(account.GetDeleteData());
    EXPECT_EQ(account.SetUserID(u"u-1"), S_OK);
    EXPECT_EQ(account.SetThirdPartyIdp(u"idp"), S_OK);
    EXPECT_EQ(account.SetLoginStateEx(false, false), S_OK);
    std::u16string text;
    EXPECT_EQ(account.GetUserID(text), S_OK);
    EXPECT_EQ(text, u"u-1");
    EXPECT_EQ(account.GetThirdPartyIdp(text), S_OK);
    EXPECT_EQ(text, u"idp");
    EXPECT_EQ(account.GetLoginState(state), S_OK);
    EXPECT_FALSE(state);

    CSettingsAccess access;
    ASSERT_EQ(access.SetStringNoNotify(u"\\KX\\S-1-22-1-5151\\acct7\\vaultB", u"VaultName", u"b"),
              S_OK);
    ASSERT_EQ(access.SetStringNoNotify(u"\\KX\\S-1-22-1-5151\\acct7\\vaultA", u"VaultName", u"a"),
              S_OK);
    std::vector<std::u16string> vaults;
    EXPECT_EQ(account.EnumSubKeys(vaults), S_OK);
    // No order of the subkeys is relied on, so the names are sorted before they are compared.
    std::sort(vaults.begin(), vaults.end());
    EXPECT_EQ(vaults, (std::vector<std::u16string>{u"vaultA", u"vaultB"}));

    // The account key still has two vault keys below it here, and the delete succeeds all the
    // same.
    EXPECT_EQ(account.DeleteKey(), S_OK);
    EXPECT_EQ(account.GetUserName(text), VXSETTINGS_E_NOTFOUND);
}

// Account keys lie below \KX, so a delete with an empty path could hit what all accounts share.
// The value stored directly in \KX shows that it did not.
TEST_F(SettingsAccessTest, DeleteKeyWithoutAPathTouchesNothing) {
    CSettingsAccess access;
    ASSERT_EQ(access.SetDword(u"\\KX", u"TutorialShown", 1, false), S_OK);
    CUserSettingsKey empty;
    EXPECT_EQ(empty.DeleteKey(), E_FAIL);
    DWORD value = 0;
    EXPECT_EQ(access.GetDword(u"\\KX", u"TutorialShown", value), S_OK);
    EXPECT_EQ(value, 1u);
}

TEST_F(SettingsAccessTest, NotifyingWritesReachSubscribersAndSilentOnesDoNot) {
    CUserSettingsKey quiet(u"S-1-22-1-5252", u"quiet");
    CUserSettingsKey loud(u"S-1-22-1-5252", u"loud");
    // Both keys are created before anyone subscribes: SetLoginState fails on a missing key, and
    // these first writes must not be counted.
    ASSERT_EQ(quiet.SetUserNameAndLoginState(u"q", false), S_OK);
    ASSERT_EQ(loud.SetUserNameAndLoginState(u"l", false), S_OK);

    ISettingsManager* manager = nullptr;
    CSettingsManagerRef loader;
    ASSERT_TRUE(SUCCEEDED(loader.Acquire(&manager)) && manager);
    vxLib::CVorPtr<ISettingsManager> held;
    held.Attach(manager);
    vxLib::CVorPtr<ISettingsEvents> events;
    ASSERT_TRUE(vxLib::QueryInto(manager, IID_ISettingsEvents, events));
    CCountingCallback quietSeen, loudSeen, countersSeen;
    DWORD cookies[3] = {};
    ASSERT_EQ(events->Subscribe(quiet.GetKeyPath().c_str(), 0, 0, &quietSeen, 0, &cookies[0]),
              VOR_S_OK);
    ASSERT_EQ(events->Subscribe(loud.GetKeyPath().c_str(), 0, 0, &loudSeen, 0, &cookies[1]),
              VOR_S_OK);
    ASSERT_EQ(events->Subscribe(u"VOLATILE_DATA\\KX\\SyncState\\S-1-22-1-5252", 0, 0, &countersSeen,
                                0, &cookies[2]),
              VOR_S_OK);

    // The silent write has to come first, since the check below rests on its notification arriving
    // before the others. The second argument, false, is what keeps it silent.
    EXPECT_EQ(quiet.SetLoginStateEx(true, false), S_OK);
    EXPECT_EQ(loud.SetLoginState(true), S_OK);
    // One addition tells of each of its two values.
    EXPECT_TRUE(CTransferCounters(u"S-1-22-1-5252", u"", u"").Add(10, 1));
    // Notifications come in order: once these have come, one of the silent
    // write would have come before them.
    EXPECT_TRUE(loudSeen.WaitFor(1));
    EXPECT_TRUE(countersSeen.WaitFor(2));
    EXPECT_EQ(quietSeen.Count(), 0);
    // The callbacks live on the stack and their reference counts are dummies, so the subscriptions
    // must end before this scope does. The checks on the writes above are EXPECTs, so a failure
    // there still reaches this loop.
    for (DWORD cookie : cookies) {
        EXPECT_EQ(events->Unsubscribe(cookie), VOR_S_OK);
    }
}

}  // namespace
