/*
 * Checks which user keys are listed from a settings store, and how the plugin's accessor opens
 * such a store from a file under AppData. The file test goes through three stages: the accessor
 * finds no file, a CSettingsUtils object writes and closes one, and a new accessor reads it back.
 * AppData and the token hook are set by the fixture, because the accessor finds its folder through
 * them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/UserStore.h"
#include "include/tests/UtilsTestSupport.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

using utilstest::FreshSid;
namespace fs = std::filesystem;

class UserStoreTest : public utilstest::CUtilsTest {};

TEST_F(UserStoreTest, OnlyUserKeysWithANameAreListed) {
    CSettingsUtils settings;
    ASSERT_EQ(settings.Init(), S_OK);
    // Starts without any user keys, whatever earlier tests have left. The result is ignored, since
    // the key may not exist.
    settings.DeleteKey(u"\\KX", false);
    CSettingsAccess access;
    std::vector<std::u16string> users{u"stale"};
    EXPECT_EQ(ListWindowsUserKeys(access, users), VXSETTINGS_E_NOTFOUND);
    EXPECT_TRUE(users.empty());

    const std::u16string named = FreshSid(), other = FreshSid();
    ASSERT_EQ(access.SetString((u"KX\\" + named).c_str(), u"WinUserName", u"ann", true), S_OK);
    // An empty name still counts: having the value is what makes a key a user's. PauseSync lacks
    // it, and TutorialShown is a value of KX and no key, so neither is listed.
    ASSERT_EQ(access.SetString((u"KX\\" + other).c_str(), u"WinUserName", u"", true), S_OK);
    ASSERT_EQ(access.SetDword(u"KX\\PauseSync", u"PauseSyncState", 0, true), S_OK);
    ASSERT_EQ(access.SetDword(u"\\KX", u"TutorialShown", 1, true), S_OK);
    EXPECT_EQ(ListWindowsUserKeys(access, users), S_OK);
    std::sort(users.begin(), users.end());
    std::vector<std::u16string> expected{named, other};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(users, expected);
}

// The store is the settings file "<AppData>\<folder>\<file>.dat".
class UIPluginSettingsAccessorTest : public UserStoreTest {
protected:
    void SetUp() override {
        UserStoreTest::SetUp();
        appData = fs::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") / "roaming";
        // A store file left by an earlier run would spoil the check that none exists yet.
        fs::remove_all(appData);
        fs::create_directories(appData);
        const std::u16string windowsForm = HostPathToWindows(appData.string()).windowsPath;
        // Set here and not in the declaration, because the value depends on the path worked out
        // above.
        appDataVariable.emplace("AppData", Utf16ToUtf8(windowsForm).value_or("").c_str());
    }
    // Answers that no token is known and leaves the output alone.
    static BOOL NoTokens(const WCHAR*, CStringW&) { return FALSE; }
    fs::path appData;
    std::optional<teststate::CEnvironmentScope> appDataVariable;
    // Plain folders expand to themselves without an installation's map.
    teststate::CTokenHookScope tokens{&NoTokens};
};

TEST_F(UIPluginSettingsAccessorTest, OpensTheUserStoreFile) {
    const fs::path folder = appData / "Tolvak Orve";
    {
        CUIPluginSettingsAccessor accessor;
        EXPECT_EQ(accessor.EnsureInit(), VXSETTINGS_E_NOTFOUND) << "no store file yet";
        EXPECT_TRUE(fs::is_directory(folder)) << "its folder is made";
    }
    // The session side makes the file; the accessor then reads it.
    const std::u16string windowsFolder = HostPathToWindows(folder.string()).windowsPath;
    {
        CSettingsUtils maker;
        // The last argument lets the call create the missing file.
        ASSERT_EQ(maker.OpenFileStore(windowsFolder.c_str(), u"UserStore.dat", true), S_OK);
        ASSERT_EQ(maker.OpenKey(u"KX\\S-1-22-1-42", true), S_OK);
        // SetCString names no key and writes to the one opened just before, so the order of these
        // calls matters.
        ASSERT_EQ(maker.SetCString(u"WinUserName", u"ann"), S_OK);
        ASSERT_EQ(maker.PutKey(true), S_OK);
        ASSERT_EQ(maker.Close(), S_OK);
    }
    ASSERT_TRUE(fs::exists(folder / "UserStore.dat"));
    CUIPluginSettingsAccessor accessor;
    ASSERT_EQ(accessor.EnsureInit(), S_OK);
    EXPECT_EQ(accessor.EnsureInit(), S_OK) << "already open";
    std::u16string name;
    EXPECT_EQ(accessor.GetString(u"KX\\S-1-22-1-42", u"WinUserName", name), S_OK);
    EXPECT_EQ(name, u"ann");
    std::vector<std::u16string> users;
    // The listing works on this accessor as it does on CSettingsAccess, so the file store can be
    // searched for users in the same way.
    EXPECT_EQ(ListWindowsUserKeys(accessor, users), S_OK);
    EXPECT_EQ(users, std::vector<std::u16string>{u"S-1-22-1-42"});
}

}  // namespace
