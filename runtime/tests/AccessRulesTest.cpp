/*
 * Checks the settings daemon's access rules as plain functions, with no daemon running. Paths are
 * folded first, then handed with a hive and a caller to the read and write checks, or without a
 * caller to the subtree and secret checks. The first test walks a table of callers and paths; the
 * second covers whole subtrees, secret value names and the path helpers both rely on.
 */
#include "runtime/settingsd/AccessRules.h"

#include <gtest/gtest.h>

using namespace vxsettingsd;

namespace {

// A path that does not fold is reported without ending the test, so the checks after it still run
// on whatever names holds.
FoldedPath Path(std::u16string_view text) {
    FoldedPath names;
    EXPECT_TRUE(FoldPath(text, &names));
    return names;
}

// The uid is matched against the end of the SID in the path: S-1-22-1-1000 opens to user 1000 and
// is closed to 1001. Rows in mixed case expect the same answer as their upper-case form.
TEST(AccessRules, AreasByPath) {
    const Caller user{1000, false};
    const Caller other{1001, false};
    const Caller root{0, true};
    struct Case {
        Hive hive;
        std::u16string_view path;
        const Caller* caller;
        bool read;
        bool write;
    };
    const Case cases[] = {
        {Hive::Settings, u"WMB\\kx\\Urls", &user, true, false},
        {Hive::Settings, u"WMB\\kx\\Urls", &root, true, true},
        {Hive::Settings, u"", &user, true, false},
        {Hive::Settings, u"kx\\s-1-22-1-1000\\acct", &user, true, true},
        {Hive::Settings, u"KX\\S-1-22-1-1000", &other, false, false},
        {Hive::Settings, u"KX\\S-1-5-18", &user, false, false},
        {Hive::Settings, u"KX\\S-1-5-21-9-9-9-500", &user, false, false},
        {Hive::Settings, u"KX\\S-1-5-21-9-9-9-500", &root, true, true},
        {Hive::Settings, u"KX\\PauseSync", &other, true, true},
        {Hive::Settings, u"KX", &other, true, true},
        {Hive::Settings, u"Connections\\Proxy\\HTTP", &other, true, true},
        {Hive::Settings, u"VOLATILE_DATA\\KX\\NetworkState", &other, true, true},
        {Hive::Settings, u"VOLATILE_DATA\\KX\\SyncState\\S-1-22-1-1000\\v", &other, false, false},
        {Hive::Settings, u"VOLATILE_DATA\\KX\\SyncState\\S-1-22-1-1000\\v", &user, true, true},
        {Hive::Settings, u"VOLATILE_DATA\\Other", &user, true, false},
        {Hive::Registry, u"HKEY_LOCAL_MACHINE\\Software", &user, true, false},
        {Hive::Registry, u"HKEY_USERS\\S-1-22-1-1000\\Software", &user, true, true},
        {Hive::Registry, u"HKEY_USERS\\S-1-22-1-1000\\Software", &other, false, false},
        {Hive::Registry, u"HKEY_USERS", &user, true, false},
    };
    for (const Case& c : cases) {
        const FoldedPath names = Path(c.path);
        // The narrowing copy in the message is lossless because the table's paths are plain ASCII.
        EXPECT_EQ(MayRead(c.hive, names, *c.caller), c.read)
            << std::string(c.path.begin(), c.path.end());
        EXPECT_EQ(MayWrite(c.hive, names, *c.caller), c.write)
            << std::string(c.path.begin(), c.path.end());
    }
}

TEST(AccessRules, SubtreesAndSecrets) {
    // These parents can hold keys of several users, so rights on the parent must not stand for the
    // whole tree; the paths expected true below lie in one area throughout.
    EXPECT_FALSE(AreaCoversSubtree(Hive::Settings, Path(u"KX")));
    EXPECT_FALSE(AreaCoversSubtree(Hive::Settings, Path(u"VOLATILE_DATA\\KX\\SyncState")));
    EXPECT_FALSE(AreaCoversSubtree(Hive::Settings, Path(u"")));
    EXPECT_FALSE(AreaCoversSubtree(Hive::Registry, Path(u"HKEY_USERS")));
    EXPECT_TRUE(AreaCoversSubtree(Hive::Settings, Path(u"KX\\UserAgent")));
    EXPECT_TRUE(AreaCoversSubtree(Hive::Settings, Path(u"VOLATILE_DATA\\KX\\NetworkState")));
    EXPECT_TRUE(AreaCoversSubtree(Hive::Registry, Path(u"HKEY_USERS\\S-1-22-1-5")));

    // Secrecy depends on hive, path and value name together: the same proxy password name is not
    // secret in the Registry hive.
    EXPECT_TRUE(IsSecretValue(Hive::Settings, Path(u"connections\\proxy\\https"), u"PASSWORD"));
    EXPECT_TRUE(IsSecretValue(Hive::Settings, Path(u"KX\\OpenID"), u"OPENID.MAC_KEY"));
    EXPECT_FALSE(IsSecretValue(Hive::Settings, Path(u"KX\\OpenID"), u"OPENID.ASSOC_HANDLE"));
    EXPECT_FALSE(IsSecretValue(Hive::Registry, Path(u"Connections\\Proxy\\HTTP"), u"PASSWORD"));

    FoldedPath names;
    // The doubled separator leaves an empty name in the middle, which folding must refuse.
    EXPECT_FALSE(FoldPath(u"A\\\\B", &names));
    EXPECT_TRUE(IsBelow(Path(u"KX\\A\\B"), Path(u"kx")));
    // Below is strict: a path does not lie below itself.
    EXPECT_FALSE(IsBelow(Path(u"KX"), Path(u"KX")));
}

}  // namespace
