/*
 * Exercises CVaultSettings on the real settings store and checks values both through its own
 * getters and through CSettingsAccess, which reaches the same data by key path and value name. A
 * vault spans two keys, its own and a VaultSettings subkey, and the tests pin down which value
 * lives in which. StoreNew has to run before a write can succeed, since the single setters and
 * StoreUpdate refuse a vault that is not there. The tests share one SID and account and stay apart
 * by vault id. The last one subscribes to both keys and counts which setters cause a notification.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "include/SettingsAccess.h"
#include "include/VaultSettings.h"
#include "include/tests/RealSettingsStore.h"

namespace {

// The key path test spells this SID out in its expected strings, so a change here has to be made
// there too.
const WCHAR* const kSid = u"S-1-22-1-6161";

// gtest builds a new fixture object for each test, so store is constructed before SetUp runs and
// destroyed after the test body.
class VaultSettingsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a store
    // that did not come up.
    void SetUp() override { ASSERT_TRUE(store.Ok()); }

    // Nearly every field set here is non-zero, so a field lost on the way shows up in a
    // comparison; VaultDeleted is the one set to 0. ClearToken is left at its default, and the
    // update test relies on that to keep the token.
    static CVaultRecord SampleRecord() {
        CVaultRecord record;
        record.VaultName = u"Team files";
        record.SyncFolderPath = u"C:\\home\\ann\\Orve\\Team files";
        record.BindState = 1;
        // Both quotas need more than 32 bits. Cut to a DWORD, 5 << 40 would read back as 0 and (1
        // << 33) + 7 as 7.
        record.TotalQuota = 5ull << 40;
        record.UsedQuota = (1ull << 33) + 7;
        record.DesktopSyncState = 1;
        record.VaultType = 3;
        record.VaultDeleted = 0;
        record.PublicSharesState = 1;
        record.VaultHasUnlimitedStorage = 1;
        return record;
    }

    CRealSettingsStore store;
};

// The path is built from the SID, the account and the vault id in turn. With a null account there
// is no path at all, and the two calls tried on that object fail: DeleteKey with E_FAIL,
// GetVaultName with a failure code the test leaves open.
TEST_F(VaultSettingsTest, KeyPathsNameTheVaultUnderTheAccount) {
    CVaultSettings vault(kSid, u"acct", u"v1");
    EXPECT_EQ(vault.GetVaultKeyPath(), u"\\KX\\S-1-22-1-6161\\acct\\v1");
    EXPECT_EQ(vault.GetSettingsKeyPath(), u"\\KX\\S-1-22-1-6161\\acct\\v1\\VaultSettings");
    CVaultSettings unnamed(kSid, nullptr, u"v1");
    EXPECT_EQ(unnamed.GetVaultKeyPath(), u"");
    EXPECT_EQ(unnamed.DeleteKey(), E_FAIL);
    std::u16string text = u"kept?";
    EXPECT_TRUE(FAILED(unnamed.GetVaultName(text)));
}

// The setters tried here cover both levels: name, quota and bind state belong to the vault key,
// desktop state and folder to the subkey. A caller therefore has to treat VXSETTINGS_E_NOTFOUND
// from a setter as a missing vault, not as a value about to be created.
TEST_F(VaultSettingsTest, SingleWritesNeverCreateTheVault) {
    CVaultSettings vault(kSid, u"acct", u"absent");
    EXPECT_EQ(vault.SetVaultName(u"x"), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(vault.SetUsedQuota(1), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(vault.SetBindState(true), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(vault.SetDesktopSyncState(true), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(vault.SetSyncFolderPath(u"C:\\x"), VXSETTINGS_E_NOTFOUND);
    std::u16string text = u"stale";
    EXPECT_EQ(vault.GetAuthToken(text), VXSETTINGS_E_NOTFOUND);
    bool flag = true;
    EXPECT_EQ(vault.GetVaultDeleted(flag), VXSETTINGS_E_NOTFOUND);
    CVaultRecord record;
    EXPECT_EQ(vault.Load(record), VXSETTINGS_E_NOTFOUND);
    // StoreUpdate does not create either.
    EXPECT_EQ(vault.StoreUpdate(SampleRecord()), VXSETTINGS_E_NOTFOUND);
    // Looks at the store by path instead of through CVaultSettings, so the check that nothing was
    // created does not lean on the class under test.
    CSettingsAccess access;
    EXPECT_EQ(access.GetString(vault.GetVaultKeyPath().c_str(), u"VaultName", text),
              VXSETTINGS_E_NOTFOUND);
}

TEST_F(VaultSettingsTest, StoreNewCreatesBothKeysWithFreshMarkersAndLoadReadsThemBack) {
    CVaultSettings vault(kSid, u"acct", u"new");
    const CVaultRecord stored = SampleRecord();
    ASSERT_EQ(vault.StoreNew(stored), S_OK);

    CVaultRecord loaded;
    // A second object with the same ids does the loading, so the values must come from the store
    // and not from anything the writing object kept.
    ASSERT_EQ(CVaultSettings(kSid, u"acct", u"new").Load(loaded), S_OK);
    EXPECT_EQ(loaded.VaultName, stored.VaultName);
    EXPECT_EQ(loaded.SyncFolderPath, stored.SyncFolderPath);
    EXPECT_EQ(loaded.BindState, 1);
    EXPECT_EQ(loaded.TotalQuota, stored.TotalQuota);
    EXPECT_EQ(loaded.UsedQuota, stored.UsedQuota);
    EXPECT_EQ(loaded.DesktopSyncState, 1);
    EXPECT_EQ(loaded.VaultType, 3u);
    EXPECT_EQ(loaded.VaultDeleted, 0);
    EXPECT_EQ(loaded.PublicSharesState, 1);  // stored, so loaded too
    EXPECT_EQ(loaded.VaultHasUnlimitedStorage, 1);

    // The outputs start as x and 9, so the first token read and the number read must really write
    // to them. The markers are the token, the update time and the delta-sync number; after
    // StoreNew they read back with S_OK as empty, empty and 0.
    std::u16string text = u"x";
    DWORD number = 9;
    EXPECT_EQ(vault.GetAuthToken(text), S_OK);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(vault.GetLastUpdateTime(text), S_OK);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(vault.GetUseDeltaSyncForInitialSync(number), S_OK);
    EXPECT_EQ(number, 0u);
}

// Token, update time and delta-sync number are set on their own first, because StoreUpdate has to
// replace the record's fields without touching these three.
TEST_F(VaultSettingsTest, StoreUpdateClearsTheTokenOnlyWhenAskedAndKeepsTheMarkers) {
    CVaultSettings vault(kSid, u"acct", u"upd");
    ASSERT_EQ(vault.StoreNew(SampleRecord()), S_OK);
    ASSERT_EQ(vault.SetAuthToken(u"tok-1"), S_OK);
    ASSERT_EQ(vault.SetLastUpdateTime(u"2026-12-01T10:00:00Z"), S_OK);
    ASSERT_EQ(vault.SetUseDeltaSyncForInitialSync(1), S_OK);

    CVaultRecord changed = SampleRecord();
    changed.VaultName = u"Renamed";
    changed.UsedQuota = 42;
    changed.VaultDeleted = 1;
    ASSERT_EQ(vault.StoreUpdate(changed), S_OK);
    std::u16string text;
    DWORD number = 0;
    EXPECT_EQ(vault.GetAuthToken(text), S_OK);
    EXPECT_EQ(text, u"tok-1");
    EXPECT_EQ(vault.GetLastUpdateTime(text), S_OK);
    EXPECT_EQ(text, u"2026-12-01T10:00:00Z");
    EXPECT_EQ(vault.GetUseDeltaSyncForInitialSync(number), S_OK);
    EXPECT_EQ(number, 1u);
    CVaultRecord loaded;
    ASSERT_EQ(vault.Load(loaded), S_OK);
    EXPECT_EQ(loaded.VaultName, u"Renamed");
    EXPECT_EQ(loaded.UsedQuota, 42u);
    EXPECT_EQ(loaded.VaultDeleted, 1);

    // Just ClearToken differs from the update before, so the emptied token is its doing. The read
    // still gives S_OK, with an empty string.
    changed.ClearToken = 1;
    ASSERT_EQ(vault.StoreUpdate(changed), S_OK);
    EXPECT_EQ(vault.GetAuthToken(text), S_OK);
    EXPECT_EQ(text, u"");
}

// A refused token must leave the old one in place, so the read after the two E_FAIL calls still
// expects secret-token. Emptying the token goes through ClearAuthToken, and afterwards the getter
// returns S_OK with an empty string, not VXSETTINGS_E_NOTFOUND.
TEST_F(VaultSettingsTest, AnEmptyTokenIsRefusedAndClearAuthTokenEmptiesIt) {
    CVaultSettings vault(kSid, u"acct", u"tok");
    ASSERT_EQ(vault.StoreNew(SampleRecord()), S_OK);
    ASSERT_EQ(vault.SetAuthToken(u"secret-token"), S_OK);
    EXPECT_EQ(vault.SetAuthToken(u""), E_FAIL);
    EXPECT_EQ(vault.SetAuthToken(nullptr), E_FAIL);
    std::u16string token;
    EXPECT_EQ(vault.GetAuthToken(token), S_OK);
    EXPECT_EQ(token, u"secret-token");
    EXPECT_EQ(vault.ClearAuthToken(), S_OK);
    EXPECT_EQ(vault.GetAuthToken(token), S_OK);
    EXPECT_EQ(token, u"");
}

TEST_F(VaultSettingsTest, SingleValuesRoundTripUnderTheirStoredNames) {
    CVaultSettings vault(kSid, u"acct", u"single");
    // A default record is enough to create both keys, after which the single setters for either
    // level succeed.
    ASSERT_EQ(vault.StoreNew(CVaultRecord()), S_OK);
    // The digits all differ, so a shortened value or swapped halves would show: the low 32 bits
    // alone would read 0x89ABCDEF.
    ASSERT_EQ(vault.SetLatestNotificationTime(0x0123456789ABCDEFull), S_OK);
    ASSERT_EQ(vault.SetUsedQuota(11), S_OK);
    ASSERT_EQ(vault.SetTotalQuota(1ull << 50), S_OK);
    // The last letter is outside ASCII, so the path also checks that text survives any change of
    // encoding between here and the store.
    ASSERT_EQ(vault.SetSyncFolderPath(u"C:\\home\\ann\\Orve\\Ä"), S_OK);
    ASSERT_EQ(vault.SetVaultName(u"Name"), S_OK);
    ASSERT_EQ(vault.SetBindState(true), S_OK);
    ASSERT_EQ(vault.SetVaultType(7), S_OK);
    ASSERT_EQ(vault.SetDesktopSyncState(true), S_OK);
    ASSERT_EQ(vault.SetPublicSharesState(true), S_OK);
    ASSERT_EQ(vault.SetVaultDeleted(true), S_OK);

    // Other modules and stored records know these exact names and places.
    const std::u16string key = vault.GetVaultKeyPath();
    const std::u16string sub = vault.GetSettingsKeyPath();
    CSettingsAccess access;
    ULONGLONG big = 0;
    DWORD number = 0;
    std::u16string text;
    // The odd spelling is the stored value name itself and has to stay as it is.
    EXPECT_EQ(access.GetQword(key.c_str(), u"lastestNotificationTime", big), S_OK);
    EXPECT_EQ(big, 0x0123456789ABCDEFull);
    EXPECT_EQ(access.GetQword(key.c_str(), u"UsedQuota", big), S_OK);
    EXPECT_EQ(big, 11u);
    EXPECT_EQ(access.GetQword(key.c_str(), u"TotalQuota", big), S_OK);
    EXPECT_EQ(big, 1ull << 50);
    EXPECT_EQ(access.GetDword(key.c_str(), u"BindState", number), S_OK);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(access.GetDword(key.c_str(), u"VaultType", number), S_OK);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(access.GetString(key.c_str(), u"VaultName", text), S_OK);
    EXPECT_EQ(text, u"Name");
    EXPECT_EQ(access.GetString(sub.c_str(), u"SyncFolderPath", text), S_OK);
    EXPECT_EQ(text, u"C:\\home\\ann\\Orve\\Ä");
    // The bool setters store a DWORD, with true as 1, and these three flags sit in the subkey,
    // unlike BindState above.
    for (const WCHAR* name : {u"DesktopSyncState", u"PublicSharesState", u"VaultDeleted"}) {
        EXPECT_EQ(access.GetDword(sub.c_str(), name, number), S_OK);
        EXPECT_EQ(number, 1u);
    }

    CVaultSettings reader(kSid, u"acct", u"single");
    bool flag = false;
    EXPECT_EQ(reader.GetLatestNotificationTime(big), S_OK);
    EXPECT_EQ(big, 0x0123456789ABCDEFull);
    EXPECT_EQ(reader.GetTotalQuota(big), S_OK);
    EXPECT_EQ(big, 1ull << 50);
    EXPECT_EQ(reader.GetUsedQuota(big), S_OK);
    EXPECT_EQ(big, 11u);
    EXPECT_EQ(reader.GetVaultType(number), S_OK);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(reader.GetBindState(flag), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetPublicSharesState(flag), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetDesktopSyncState(flag), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetVaultDeleted(flag), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetSyncFolderPath(text), S_OK);
    EXPECT_EQ(text, u"C:\\home\\ann\\Orve\\Ä");
    // flag is still true from the reads before, so a getter that left its output alone would fail
    // the check for false.
    EXPECT_EQ(reader.SetBindState(false), S_OK);
    EXPECT_EQ(reader.GetBindState(flag), S_OK);
    EXPECT_FALSE(flag);

    // A null folder is an error, and the stored folder stays.
    EXPECT_EQ(reader.SetSyncFolderPath(nullptr), E_INVALIDARG);
    EXPECT_EQ(reader.GetSyncFolderPath(text), S_OK);
    EXPECT_EQ(text, u"C:\\home\\ann\\Orve\\Ä");
}

// The record says 0 and the setter then says true, which Load and the getter must both see;
// storing the same record again must bring back false. If setter and record used different places,
// one of these reads would give the older value.
TEST_F(VaultSettingsTest, UnlimitedStorageHasOnePlaceForSetterStoreAndLoad) {
    CVaultSettings vault(kSid, u"acct", u"unl");
    CVaultRecord record = SampleRecord();
    record.VaultHasUnlimitedStorage = 0;
    ASSERT_EQ(vault.StoreNew(record), S_OK);
    ASSERT_EQ(vault.SetHasUnlimitedStorage(true), S_OK);
    CVaultRecord loaded;
    ASSERT_EQ(vault.Load(loaded), S_OK);
    EXPECT_EQ(loaded.VaultHasUnlimitedStorage, 1);
    bool unlimited = false;
    EXPECT_EQ(vault.GetHasUnlimitedStorage(unlimited), S_OK);
    EXPECT_TRUE(unlimited);
    ASSERT_EQ(vault.StoreUpdate(record), S_OK);
    EXPECT_EQ(vault.GetHasUnlimitedStorage(unlimited), S_OK);
    EXPECT_FALSE(unlimited);
}

// Load reports the missing VaultDeleted through its result, yet fills the fields checked below. A
// caller has to look at the result, because a record that looks complete does not mean the load
// succeeded.
TEST_F(VaultSettingsTest, LoadWithoutVaultDeletedFailsWithEveryOtherFieldFilled) {
    CVaultSettings vault(kSid, u"acct", u"nodel");
    ASSERT_EQ(vault.StoreNew(SampleRecord()), S_OK);
    // Goes below CVaultSettings to take single values out of the subkey, which the class calls
    // used in these tests do not do. PutKey follows the deletes and has to come before ReleaseKey
    // gives up the opened key.
    CSettingsUtils raw;
    ASSERT_EQ(raw.Init(), S_OK);
    ASSERT_EQ(raw.OpenKey(vault.GetSettingsKeyPath().c_str(), false), S_OK);
    ASSERT_EQ(raw.DeleteValue(u"VaultDeleted"), S_OK);
    ASSERT_EQ(raw.DeleteValue(u"PublicSharesState"), S_OK);
    ASSERT_EQ(raw.PutKey(false), S_OK);
    raw.ReleaseKey();

    CVaultRecord loaded;
    loaded.VaultDeleted = 1;
    EXPECT_EQ(vault.Load(loaded), VXSETTINGS_E_NOTFOUND);
    const CVaultRecord stored = SampleRecord();
    EXPECT_EQ(loaded.VaultName, stored.VaultName);
    EXPECT_EQ(loaded.SyncFolderPath, stored.SyncFolderPath);
    EXPECT_EQ(loaded.TotalQuota, stored.TotalQuota);
    EXPECT_EQ(loaded.UsedQuota, stored.UsedQuota);
    EXPECT_EQ(loaded.DesktopSyncState, 1);
    EXPECT_EQ(loaded.VaultType, 3u);
    EXPECT_EQ(loaded.VaultHasUnlimitedStorage, 1);
}

// The failed reads cover both levels, the name on the vault key and the desktop state and folder
// in the subkey. The sibling under the same account shows that the delete stops at this one vault.
TEST_F(VaultSettingsTest, DeleteKeyRemovesTheVaultWithItsSettingsKey) {
    CVaultSettings vault(kSid, u"acct", u"gone");
    ASSERT_EQ(vault.StoreNew(SampleRecord()), S_OK);
    CVaultSettings sibling(kSid, u"acct", u"stays");
    ASSERT_EQ(sibling.StoreNew(SampleRecord()), S_OK);
    EXPECT_EQ(vault.DeleteKey(), S_OK);
    std::u16string text;
    bool flag = false;
    EXPECT_EQ(vault.GetVaultName(text), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(vault.GetDesktopSyncState(flag), VXSETTINGS_E_NOTFOUND);
    CSettingsAccess access;
    EXPECT_EQ(access.GetString(vault.GetSettingsKeyPath().c_str(), u"SyncFolderPath", text),
              VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(sibling.GetVaultName(text), S_OK);
}

TEST_F(VaultSettingsTest, SettersTellOtherProcessesOnlyOfTheChangesThatMatterToThem) {
    CVaultSettings vault(kSid, u"acct", u"notify");
    ASSERT_EQ(vault.StoreNew(SampleRecord()), S_OK);

    ISettingsManager* manager = nullptr;
    // Locals are destroyed in reverse order, so events and held let go of the manager before
    // loader goes away. Keep the declarations in this order.
    CSettingsManagerRef loader;
    ASSERT_TRUE(SUCCEEDED(loader.Acquire(&manager)) && manager);
    vxLib::CVorPtr<ISettingsManager> held;
    held.Attach(manager);
    vxLib::CVorPtr<ISettingsEvents> events;
    ASSERT_TRUE(vxLib::QueryInto(manager, IID_ISettingsEvents, events));
    // Each key has its own counter, and the loop picks the one for the key that a row's setter
    // writes to.
    CCountingCallback keySeen, subSeen;
    DWORD cookies[2] = {};
    ASSERT_EQ(events->Subscribe(vault.GetVaultKeyPath().c_str(), 0, 0, &keySeen, 0, &cookies[0]),
              VOR_S_OK);
    ASSERT_EQ(events->Subscribe(vault.GetSettingsKeyPath().c_str(), 0, 0, &subSeen, 0, &cookies[1]),
              VOR_S_OK);

    // inSubKey names the key the setter writes to, and notifies says whether that write alone
    // should reach a subscriber.
    struct Row {
        const char* name;
        std::function<HRESULT(CVaultSettings&)> set;
        bool inSubKey;
        bool notifies;
    };
    // BindState has two rows because its value decides: false is silent, true notifies. On the
    // vault key that and the unlimited flag are the ones announced, while all four subkey setters
    // are.
    const Row rows[] = {
        {"AuthToken", [](CVaultSettings& v) { return v.SetAuthToken(u"t"); }, false, false},
        {"ClearAuthToken", [](CVaultSettings& v) { return v.ClearAuthToken(); }, false, false},
        {"NotificationTime", [](CVaultSettings& v) { return v.SetLatestNotificationTime(5); },
         false, false},
        {"UsedQuota", [](CVaultSettings& v) { return v.SetUsedQuota(5); }, false, false},
        {"TotalQuota", [](CVaultSettings& v) { return v.SetTotalQuota(5); }, false, false},
        {"LastUpdateTime", [](CVaultSettings& v) { return v.SetLastUpdateTime(u"m"); }, false,
         false},
        {"VaultName", [](CVaultSettings& v) { return v.SetVaultName(u"n"); }, false, false},
        {"UseDelta", [](CVaultSettings& v) { return v.SetUseDeltaSyncForInitialSync(1); }, false,
         false},
        {"VaultType", [](CVaultSettings& v) { return v.SetVaultType(2); }, false, false},
        {"BindState false", [](CVaultSettings& v) { return v.SetBindState(false); }, false, false},
        {"BindState true", [](CVaultSettings& v) { return v.SetBindState(true); }, false, true},
        {"Unlimited", [](CVaultSettings& v) { return v.SetHasUnlimitedStorage(true); }, false,
         true},
        {"SyncFolderPath", [](CVaultSettings& v) { return v.SetSyncFolderPath(u"C:\\f"); }, true,
         true},
        {"DesktopSync", [](CVaultSettings& v) { return v.SetDesktopSyncState(false); }, true, true},
        {"PublicShares", [](CVaultSettings& v) { return v.SetPublicSharesState(false); }, true,
         true},
        {"VaultDeleted", [](CVaultSettings& v) { return v.SetVaultDeleted(false); }, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CCountingCallback& seen = row.inSubKey ? subSeen : keySeen;
        const int before = seen.Count();
        ASSERT_EQ(row.set(vault), S_OK);
        // Notifications come in order: once the marker's has come, the row's
        // would have come before it.
        ASSERT_EQ(row.inSubKey ? vault.SetVaultDeleted(true) : vault.SetBindState(true), S_OK);
        // The marker itself notifies once. Starting from a count of 3, a silent row must end at 4
        // and a notifying row at 5. Writing an unchanged value still counts: in the BindState true
        // row both the setter and the marker write true, and 2 are expected.
        const int expected = before + (row.notifies ? 2 : 1);
        // The wait catches a notification that fails to come, and the exact count after it catches
        // one too many.
        EXPECT_TRUE(seen.WaitFor(expected));
        EXPECT_EQ(seen.Count(), expected);
    }
    // The callbacks are locals of this test, so both subscriptions must end before they go out of
    // scope.
    for (DWORD cookie : cookies) {
        EXPECT_EQ(events->Unsubscribe(cookie), VOR_S_OK);
    }
}

}  // namespace
