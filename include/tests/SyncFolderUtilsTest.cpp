// The sync-folder rules over the runtime's settings and folders of the test's
// own: names, the account suffix, the marker file, and the choice of a vault's
// folder among the folders of the user's other vaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "include/SettingsAccess.h"
#include "include/SyncFolderUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"

namespace {

namespace fs = std::filesystem;

std::string Narrow(std::u16string_view text) {
    // Text that cannot be converted becomes "?", so a bad string still yields a failure message
    // instead of an exception. The fixture also builds its folder names on disk with this.
    return Utf16ToUtf8(text).value_or("?");
}

std::string Utf16Le(std::u16string_view text) {
    // The mark FF FE comes first, then each unit goes out low byte first: u'[' (0x005B) is written
    // as 5B 00.
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    return bytes;
}

TEST(ValidateFolderName, RefusesSeparatorsWildcardsAndOuterFullStops) {
    // The order of the checks shows in ".a:b", which breaks two rules and must report the bad
    // character, not the full stop. Spaces at either end are accepted here, and a null name gives
    // the same code as an empty one.
    const struct {
        const WCHAR* name;
        HRESULT result;
    } cases[] = {
        {u"Documents", S_OK},
        {u"a.b", S_OK},
        {u" spaced ", S_OK},
        {u"a:b", SYNCFOLDER_E_BADCHAR},
        {u"a\\b", SYNCFOLDER_E_BADCHAR},
        {u"a/b", SYNCFOLDER_E_BADCHAR},
        {u"*", SYNCFOLDER_E_BADCHAR},
        {u"a?", SYNCFOLDER_E_BADCHAR},
        {u"\"q\"", SYNCFOLDER_E_BADCHAR},
        {u"<a>", SYNCFOLDER_E_BADCHAR},
        {u"a|b", SYNCFOLDER_E_BADCHAR},
        {u".hidden", SYNCFOLDER_E_FULLSTOP},
        {u"end.", SYNCFOLDER_E_FULLSTOP},
        {u"..", SYNCFOLDER_E_FULLSTOP},
        {u".a:b", SYNCFOLDER_E_BADCHAR},
        {u"", SYNCFOLDER_E_EMPTY},
        {nullptr, SYNCFOLDER_E_EMPTY},
    };
    for (const auto& c : cases) {
        // A string view cannot be built from a null pointer, so the message puts a word in place
        // of the null name.
        EXPECT_EQ(ValidateFolderName(c.name), c.result) << Narrow(c.name ? c.name : u"null");
    }
}

// One Windows user with one account (user name "ann") and vaults whose
// folders the tests choose, and a parent folder on disk.
class SyncFolders : public ::testing::Test {
protected:
    // The order matters: the parent folder takes its name from m_user, and the account is stored
    // under m_user, so the user has to be chosen first. A failed assertion here keeps the test
    // body from running.
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        // A user of each test's own: one store serves the whole process.
        static int next = 70000;
        m_user = u"S-1-22-1-" + *Utf8ToUtf16(std::to_string(next++));
        const char* root = std::getenv("VX_ROOT");
        m_hostParent = fs::path(root ? root : "/tmp") / ("parent-" + Narrow(m_user));
        fs::create_directories(m_hostParent);
        // m_hostParent and m_parent name the same directory, once for the file system calls of the
        // test and once in the Windows form that the functions under test take.
        m_parent = HostPathToWindows(m_hostParent.string()).windowsPath;
        ASSERT_FALSE(m_parent.empty());
        SetUserName(u"ann");
    }

    // Tests call this again to give the account another name halfway through. The assertion leaves
    // only this helper, not the calling test.
    void SetUserName(const WCHAR* name) {
        CUserSettingsKey account(m_user.c_str(), kAccount);
        ASSERT_EQ(account.SetUserNameAndLoginState(name, true), S_OK);
    }
    // A vault of the account with that folder (empty: none).
    void AddVault(const WCHAR* vault, const std::u16string& folder) {
        // This writes a settings record and makes no directory, so a folder can be taken by a
        // vault without being on disk. MakeFolder does the reverse.
        CVaultSettings settings(m_user.c_str(), kAccount, vault);
        CVaultRecord record;
        record.VaultName = vault;
        record.SyncFolderPath = folder;
        ASSERT_EQ(settings.StoreNew(record), S_OK);
    }
    // Below and Host turn one relative name into its Windows path and its host path. A folder made
    // through Host is the one that the code under test sees through Below.
    std::u16string Below(const std::u16string& name) const { return m_parent + u"\\" + name; }
    fs::path Host(const std::u16string& name) const { return m_hostParent / Narrow(name); }
    void MakeFolder(const std::u16string& name) { fs::create_directories(Host(name)); }
    void WriteMarker(const std::u16string& name, const std::string& bytes) {
        fs::create_directories(Host(name) / ".kx.cache");
        // Binary mode keeps line ends and UTF-16 bytes as given. Opening truncates, so a second
        // call for the same folder replaces its marker, and the temporary stream is closed at the
        // end of the statement, before a test reads the file.
        std::ofstream(Host(name) / ".kx.cache" / "orve.ini", std::ios::binary) << bytes;
    }
    std::u16string Resolve(const WCHAR* base) {
        std::u16string out;
        if (!ResolveSyncFolder(m_user.c_str(), kAccount, kVault, m_parent.c_str(), base, out)) {
            // A failure becomes a text that no expected path can equal, since "<" is refused in
            // folder names. Tables can then compare one string for both outcomes.
            return u"<false>";
        }
        return out;
    }

    static constexpr const WCHAR* kAccount = u"acct1";
    static constexpr const WCHAR* kVault = u"vault-own";
    CRealSettingsStore m_store;
    std::u16string m_user;
    fs::path m_hostParent;
    std::u16string m_parent;
};

TEST_F(SyncFolders, MarkerNamesTheVaultWhateverItsLineEnds) {
    // Section, key and vault id match without regard to letter case, but the key must match whole:
    // VID2 is not VID. The id "0" matches an entry with an empty value, while the "lf, another
    // vault" row shows that it does not match a value that is present.
    const struct {
        const char* name;
        std::string bytes;
        const WCHAR* vault;
        bool result;
    } cases[] = {
        {"crlf", "[Orve]\r\nVID=vault-own\r\n", u"vault-own", true},
        {"other case", "[orve]\r\nvid=VAULT-OWN\r\n", u"vault-own", true},
        {"lf", "[Orve]\nVID=vault-own\n", u"vault-own", true},
        {"lf, another vault", "[Orve]\nVID=vault-b\n", u"0", false},
        {"utf16", Utf16Le(u"[Orve]\r\nVID=x\r\n"), u"x", true},
        {"another vault", "[Orve]\r\nVID=vault-b\r\n", u"vault-own", false},
        {"empty value", "[Orve]\r\nVID=\r\n", u"0", true},
        {"longer key", "[Orve]\r\nVID2=vault-own\r\n", u"vault-own", false},
        {"no section", "VID=vault-own\r\n", u"vault-own", false},
    };
    for (const auto& c : cases) {
        WriteMarker(u"Marked", c.bytes);
        EXPECT_EQ(IsVaultMarkerFolder(c.vault, Below(u"Marked")), c.result) << c.name;
    }
    // Asking for "0" is the strict question here: if a missing marker were read as an empty value,
    // the answer would be true, as in the "empty value" row.
    MakeFolder(u"Unmarked");
    EXPECT_FALSE(IsVaultMarkerFolder(u"0", Below(u"Unmarked")));
    // A directory stands where the marker file belongs, and it must not count as a marker with an
    // empty value either.
    fs::create_directories(Host(u"DirMarker") / ".kx.cache" / "orve.ini");
    EXPECT_FALSE(IsVaultMarkerFolder(u"0", Below(u"DirMarker")));
}

TEST_F(SyncFolders, AccountSuffixGoesOnceOnTheLastComponent) {
    // Only the last component is searched for the suffix, so "P - ann" higher up does not count,
    // while "Docs - ann (2)" does. The suffix " - ann" has 6 characters: 3 + 250 + 6 = 259 still
    // fits, and 3 + 252 + 6 = 261 is refused.
    const struct {
        std::u16string folder;
        HRESULT result;
        std::u16string after;
    } cases[] = {
        {u"C:\\P\\Docs", S_OK, u"C:\\P\\Docs - ann"},
        {u"C:\\P - ann\\Docs", S_OK, u"C:\\P - ann\\Docs - ann"},
        {u"C:\\P\\Docs - ann", SYNCFOLDER_E_HASSUFFIX, u"C:\\P\\Docs - ann"},
        {u"C:\\P\\Docs - ann (2)", SYNCFOLDER_E_HASSUFFIX, u"C:\\P\\Docs - ann (2)"},
        // At the first character it is no suffix of a name.
        {u"C:\\P\\ - ann", S_OK, u"C:\\P\\ - ann - ann"},
        {u"C:\\" + std::u16string(250, u'x'), S_OK,
         u"C:\\" + std::u16string(250, u'x') + u" - ann"},
        {u"C:\\" + std::u16string(252, u'x'), SYNCFOLDER_E_TOOLONG,
         u"C:\\" + std::u16string(252, u'x')},
    };
    for (const auto& c : cases) {
        std::u16string folder = c.folder;
        EXPECT_EQ(AppendAccountSuffix(m_user.c_str(), kAccount, folder), c.result)
            << Narrow(c.folder);
        // The folder is passed in and out, and the refused rows expect it back unchanged.
        EXPECT_EQ(folder, c.after);
    }
    std::u16string folder = u"C:\\P\\Docs";
    EXPECT_EQ(AppendAccountSuffix(m_user.c_str(), u"no-such-account", folder),
              VXSETTINGS_E_NOTFOUND);
    // The user name becomes part of a folder name, so a character that is not allowed there makes
    // the whole call fail.
    SetUserName(u"a:b");
    EXPECT_EQ(AppendAccountSuffix(m_user.c_str(), kAccount, folder), SYNCFOLDER_E_BADCHAR);
    // The variable was not reset in between, so this covers both failed calls above.
    EXPECT_EQ(folder, u"C:\\P\\Docs");
}

// The vault's own record is stored as "VAULT-OWN" and asked for as "vault-own", so ids must match
// in either case or "Mine" would count as another vault's folder. The record with an empty folder
// must block nothing, or "C:\Other" would be in use.
TEST_F(SyncFolders, OtherVaultsFoldersAreUsedInBothDirectionsButNotTheVaultsOwn) {
    AddVault(u"vault-b", u"C:\\Sync\\Docs");
    AddVault(u"VAULT-OWN", u"C:\\Sync\\Mine");
    AddVault(u"vault-empty", u"");
    // Paths compare without regard to case and by whole components: "C:\Sync\Docs2" begins with
    // the text of "C:\Sync\Docs" but does not lie inside it, so it is free.
    const struct {
        std::u16string folder;
        HRESULT result;
    } cases[] = {
        {u"C:\\Sync\\Docs", SYNCFOLDER_E_INUSE},
        {u"c:\\sync\\DOCS", SYNCFOLDER_E_INUSE},
        {u"C:\\Sync\\Docs\\Inner", SYNCFOLDER_E_INUSE},
        // A folder that holds another vault's folder would nest two roots.
        {u"C:\\Sync", SYNCFOLDER_E_INUSE},
        {u"C:\\", SYNCFOLDER_E_INUSE},
        {u"C:\\Sync\\Docs2", S_OK},
        {u"C:\\Sync\\Mine", S_OK},
        {u"C:\\Other", S_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckFolderFree(m_user.c_str(), kVault, c.folder), c.result) << Narrow(c.folder);
        // Both functions are asked about the same folder so that the yes-or-no answer cannot drift
        // from the result code.
        EXPECT_EQ(IsFolderUsedByOtherVault(m_user.c_str(), kVault, c.folder),
                  c.result == SYNCFOLDER_E_INUSE);
    }
    // The same path is free for a user without vaults, because only the given user's records are
    // looked at.
    EXPECT_EQ(CheckFolderFree(u"S-1-22-1-999999", kVault, u"C:\\Sync\\Docs"), S_OK);
}

TEST_F(SyncFolders, ResolvesTheVaultsFolder) {
    AddVault(u"vault-b", Below(u"Docs"));
    AddVault(u"vault-h", Below(u"Shared"));
    AddVault(u"vault-c", Below(u"Shared - ann"));
    AddVault(u"vault-d", Below(u"Shared - ann (2)"));
    AddVault(u"vault-e", Below(u"Box\\Sub"));
    AddVault(u"vault-f", Below(u"Taken"));
    AddVault(u"vault-g", Below(u"Taken - ann"));
    MakeFolder(u"Taken - ann (2)");  // on disk, not this vault's
    MakeFolder(u"Existing");
    MakeFolder(u"Pair");
    // No settings record is stored for this vault in the test, so the marker alone tells that a
    // folder on disk belongs to it.
    WriteMarker(u"Pair - ann", "[Orve]\r\nVID=vault-own\r\n");
    WriteMarker(u"Own", "[Orve]\r\nVID=vault-own\r\n");
    // "Shared" shows the order of the attempts: the plain name, "Shared - ann" and "Shared - ann
    // (2)" all belong to other vaults, so number 3 is taken. The base name is trimmed and unusable
    // names fall back to the default one, yet ".config" is kept although ValidateFolderName
    // refuses a leading full stop.
    const struct {
        const WCHAR* base;
        std::u16string folder;
    } cases[] = {
        {u"Work", Below(u"Work")},
        {u"  Work\t", Below(u"Work")},
        {u"", Below(u"Tolvak Orve")},
        {u"   ", Below(u"Tolvak Orve")},
        {u"a?b", Below(u"Tolvak Orve")},
        {u"..", Below(u"Tolvak Orve")},
        {u".config", Below(u".config")},
        // Another vault's folder in other letters: the suffix.
        {u"docs", Below(u"docs - ann")},
        // The suffixed names taken too: the first free number.
        {u"Shared", Below(u"Shared - ann (3)")},
        // A number whose folder is on disk but not this vault's is skipped.
        {u"Taken", Below(u"Taken - ann (3)")},
        // Holding another vault's folder is no better than lying inside one.
        {u"Box", Below(u"Box - ann")},
        {u"Existing", Below(u"Existing")},
        {u"Own", Below(u"Own")},
        // The vault's own suffixed folder beside an unmarked one.
        {u"Pair", Below(u"Pair - ann")},
    };
    // All rows ask for the same vault, so resolving must not store its answer: a stored folder
    // would win in each later row.
    for (const auto& c : cases) {
        EXPECT_EQ(Resolve(c.base), c.folder) << Narrow(c.base);
    }
}

TEST_F(SyncFolders, NeverNestsInsideAnotherVaultsFolder) {
    // The parent itself belongs to another vault, so the plain, suffixed and numbered names would
    // all lie inside that vault's folder and no candidate is left.
    AddVault(u"vault-b", m_parent);
    EXPECT_EQ(Resolve(u"Inner"), u"<false>");
}

TEST_F(SyncFolders, StoredFolderWinsAndMissingPartsFail) {
    CVaultSettings settings(m_user.c_str(), kAccount, kVault);
    CVaultRecord record;
    record.SyncFolderPath = u"C:\\gone\\Stored";
    ASSERT_EQ(settings.StoreNew(record), S_OK);
    std::u16string out;
    // The stored folder is returned although neither it nor the given parent exists on disk.
    EXPECT_TRUE(
        ResolveSyncFolder(m_user.c_str(), kAccount, kVault, u"C:\\no\\such\\parent", u"Work", out));
    EXPECT_EQ(out, u"C:\\gone\\Stored");
    // A vault without a record needs the parent, so the same missing path now makes the call fail.
    EXPECT_FALSE(ResolveSyncFolder(m_user.c_str(), kAccount, u"vault-new", u"C:\\no\\such\\parent",
                                   u"Work", out));
    // This vault has a stored folder and the call still fails, so a null base name is refused even
    // where it would not be needed.
    EXPECT_FALSE(
        ResolveSyncFolder(m_user.c_str(), kAccount, kVault, m_parent.c_str(), nullptr, out));
    EXPECT_FALSE(ResolveSyncFolder(nullptr, kAccount, kVault, m_parent.c_str(), u"Work", out));
}

TEST_F(SyncFolders, UserNameThatIsNoFolderNameGoesStraightToNumbers) {
    AddVault(u"vault-b", Below(u"Docs"));
    // The slash rules out a suffixed name, so the number goes on the plain name: "Docs (2)", not
    // "Docs - ann/2".
    SetUserName(u"ann/2");
    EXPECT_EQ(Resolve(u"Docs"), Below(u"Docs (2)"));
    std::u16string folder = Below(u"Docs");
    EXPECT_TRUE(ChooseSyncFolder(m_user.c_str(), kAccount, kVault, folder));
    EXPECT_EQ(folder, Below(u"Docs (2)"));
}

TEST_F(SyncFolders, ChooseFailsOnAFolderThatCarriesTheSuffix) {
    std::u16string folder = Below(u"Docs - ann");
    EXPECT_FALSE(ChooseSyncFolder(m_user.c_str(), kAccount, kVault, folder));
    EXPECT_EQ(folder, Below(u"Docs - ann"));
    // Nothing occupies "Docs" here, yet the result has the suffix: ChooseSyncFolder does not offer
    // the plain name back. Keeping a free plain name is what ResolveSyncFolder does.
    folder = Below(u"Docs");
    EXPECT_TRUE(ChooseSyncFolder(m_user.c_str(), kAccount, kVault, folder));
    EXPECT_EQ(folder, Below(u"Docs - ann"));
}

TEST_F(SyncFolders, UniqueNamesRunOutAfter1999) {
    AddVault(u"vault-b", Below(u"Full"));
    // The plain name is taken by a record and numbers 2 to 1999 by folders on disk, 1998 in all,
    // which leaves no candidate.
    for (int n = 2; n < 2000; ++n) {
        MakeFolder(u"Full (" + Utf8ToUtf16(std::to_string(n)).value() + u")");
    }
    std::u16string folder = Below(u"Full");
    EXPECT_FALSE(MakeUniqueFolderName(m_user.c_str(), kVault, folder));
    EXPECT_EQ(folder, Below(u"Full"));
    // Freeing only the highest number shows that the search really reaches 1999 before it gives
    // up.
    fs::remove(Host(u"Full (1999)"));
    EXPECT_TRUE(MakeUniqueFolderName(m_user.c_str(), kVault, folder));
    EXPECT_EQ(folder, Below(u"Full (1999)"));
}

}  // namespace
