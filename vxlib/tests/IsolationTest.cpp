/*
 * Checks how a process is tied to one installation, its silo, and how paths with %TOKEN% parts are
 * expanded through it. A token is resolved by a hook, by the installation's PathExpansionMap in
 * the registry, or as a CSIDL folder name. The silo, the hive and the hook are shared by the whole
 * process, so the fixture resets them around each test and puts a test store in place of the
 * registry. IsolateIniTest adds a real module in a temporary folder tree, because the silo and
 * hive can also come from an isolate.ini above the module. The last tests cover install folders,
 * folder buffers and loading a module from a token folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/registry/RegistryTestSupport.h"
#include "vxlib/Source/vxModule.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxStringConvert.h"
#include "vxlib/Source/vxSynchronize.h"

namespace {

using vxLib::CIsolation;
using vxLib::CPathExpansion;
using vxLib::ExpandPath;
using vxreg::RegSeed;

constexpr const WCHAR* kSilo = u"{11111111-2222-3333-4444-555555555555}";
// The key root is the hive, a backslash and the silo; this one uses the default hive, which
// applies until SetRegistryHive names another.
constexpr const WCHAR* kKeyRoot =
    u"Software\\Vorlinde\\Isolation\\{11111111-2222-3333-4444-555555555555}";
constexpr const WCHAR* kMap =
    u"Software\\Vorlinde\\Isolation\\{11111111-2222-3333-4444-555555555555}\\Vx "
    u"Client\\PathExpansionMap";

std::u16string W(const CStringW& text) {
    return text.Str();
}

std::u16string WindowsFolder() {
    CStringW folder;
    EXPECT_TRUE(vxLib::GetWindowsFolder(folder));
    return folder.Str();
}

// Token names arrive in lower case whatever the path used, so the comparisons here are with
// lower-case names. The value for self contains its own token, which must end in failure and not
// in endless expansion, and the one for outer needs a second round. FALSE means that the token is
// unknown to the hook.
BOOL TestHook(const WCHAR* name, CStringW& value) {
    const std::u16string token(name);
    if (token == u"vxroot") {
        value = u"C:\\Vx";
    } else if (token == u"self") {
        value = u"%SELF%\\again";
    } else if (token == u"outer") {
        value = u"%VXROOT%\\inner";
    } else if (token == u"bin") {
        value = HostPathToWindows(VX_BIN_DIR).windowsPath;
    } else {
        return FALSE;
    }
    return TRUE;
}

// SetSilo and SetRegistryHive keep their first value, so without the reset a test would run with
// the silo or hive of an earlier one. The reset stands in SetUp as well, so that a test does not
// depend on what ran before it.
class IsolationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test if the store could not be opened, since the seeding and lookups that
        // follow depend on it.
        ASSERT_EQ(m_registry.OpenError(), ERROR_SUCCESS);
        vxLib::testing::ResetIsolation();
        CPathExpansion::SetTokenHook(nullptr);
    }
    void TearDown() override {
        CPathExpansion::SetTokenHook(nullptr);
        vxLib::testing::ResetIsolation();
    }

    vxreg::CRegistryTestStore m_registry;
};

TEST_F(IsolationTest, ExpansionThroughTheHook) {
    CPathExpansion::SetTokenHook(&TestHook);
    const std::u16string windows = WindowsFolder();
    // A result of 1 means that the path was fully expanded or had nothing to expand. The text %x
    // passes unchanged because the shortest token, such as %a%, needs three characters, while abc%
    // is long enough and fails on its unpaired sign. Runs of backslashes are folded to one, except
    // for the two that begin a network path.
    struct Case {
        std::u16string path;
        int result;
        std::u16string out;
    } cases[] = {
        {u"%VXROOT%\\bin", 1, u"C:\\Vx\\bin"},
        {u"%vxroot%\\a;%vxroot%\\b", 1, u"C:\\Vx\\a;C:\\Vx\\b"},
        {u"%OUTER%\\x", 1, u"C:\\Vx\\inner\\x"},  // tokens inside values
        {u"%CSIDL_WINDOWS%\\a", 1, windows + u"\\a"},
        {u"%csidl_windows%\\a", 1, windows + u"\\a"},
        {u"ab", 1, u"ab"},
        {u"%x", 1, u"%x"},
        {u"no tokens", 1, u"no tokens"},
        {u"C:\\\\a\\\\\\b", 1, u"C:\\a\\b"},
        {u"\\\\\\\\srv\\\\share", 1, u"\\\\srv\\share"},
        {u"\\\\srv\\share", 1, u"\\\\srv\\share"},
        {u"50% off", 0, u"50% off"},
        {u"abc%", 0, u"abc%"},
        {u"%%\\x", 0, u"%%\\x"},
        {u"%nope%\\\\x", 0, u"%nope%\\x"},
        {u"%SELF%", 0, u"%SELF%"},
        {u"%CSIDL_WINDOWS%\\%csidl_windows%", 0, u"%CSIDL_WINDOWS%\\%csidl_windows%"},
        {u"%CSIDL_BITBUCKET%", 0, u"%CSIDL_BITBUCKET%"},  // a virtual folder has no path
    };
    // On failure the output is still replaced, by the path with its tokens unexpanded but its
    // backslashes folded. Nothing is left half expanded: %CSIDL_WINDOWS% works alone, yet when a
    // second folder token makes the path fail, the first one stays as text too.
    for (const Case& c : cases) {
        CStringW out(u"old");
        EXPECT_EQ(ExpandPath(c.path.c_str(), out), c.result) << ::testing::PrintToString(c.path);
        EXPECT_EQ(W(out), c.out) << ::testing::PrintToString(c.path);
    }
    CStringW out(u"old");
    // A null path differs from a failed expansion in that the output keeps its old text.
    EXPECT_EQ(ExpandPath(nullptr, out), 0);
    EXPECT_EQ(W(out), u"old");
}

TEST_F(IsolationTest, WithoutIsolationOrHookNothingExpands) {
    CStringW out(u"old");
    // With neither hook nor silo there is nothing to resolve tokens with, so the output is left
    // alone, unlike after a failed expansion through the hook.
    EXPECT_EQ(ExpandPath(u"%VXROOT%\\x", out), 0);
    EXPECT_EQ(W(out), u"old");
    EXPECT_EQ(CIsolation::GetSilo(), nullptr);
    EXPECT_EQ(CIsolation::GetKeyRoot(), nullptr);
    // The silo data folder comes back as an empty string here, while GetSilo and GetKeyRoot give
    // null, so callers must test them differently.
    EXPECT_EQ(std::u16string(CIsolation::GetLocalSiloData()), u"");
    EXPECT_FALSE(vxLib::GetRuntimeRoot(out));
    EXPECT_FALSE(vxLib::CSynchronize::MakeObjectName(u"Name", out, true, true));
    // The first text is one digit short in its last group and the second lacks the braces; neither
    // may become the silo.
    EXPECT_FALSE(CIsolation::SetSilo(u"{11111111-2222-3333-4444-55555555555}"));
    EXPECT_FALSE(CIsolation::SetSilo(u"11111111-2222-3333-4444-555555555555"));
}

TEST_F(IsolationTest, ExpansionThroughTheInstallationsMap) {
    // VXDATA builds on VXROOT and relies on its trailing backslash: %VXROOT%data becomes
    // C:\Program Files\Vx\data. LOOP refers to itself in another case, and MULTI has a value type
    // that the expansion does not accept.
    ASSERT_EQ(m_registry.Seed({
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, kMap, u"VXROOT", u"C:\\Program Files\\Vx\\"),
                  RegSeed::ExpandSz(HKEY_LOCAL_MACHINE, kMap, u"VXDATA", u"%VXROOT%data"),
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, kMap, u"LOOP", u"%loop%"),
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, kMap, u"APPDATAEXTENSION", u"Ext"),
                  RegSeed::MultiSz(HKEY_LOCAL_MACHINE, kMap, u"MULTI", {u"a"}),
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                              u"ProgramFilesDir", u"C:\\Program Files"),
              }),
              ERROR_SUCCESS);
    ASSERT_TRUE(CIsolation::SetSilo(kSilo));
    // A second silo is ignored but still reported as success, so the return value does not tell
    // whose silo is in force; GetSilo does.
    EXPECT_TRUE(CIsolation::SetSilo(u"{99999999-2222-3333-4444-555555555555}"));  // already set
    EXPECT_EQ(std::u16string(CIsolation::GetSilo()), kSilo);
    EXPECT_EQ(std::u16string(CIsolation::GetKeyRoot()), kKeyRoot);

    CStringW out;
    EXPECT_TRUE(vxLib::GetRuntimeRoot(out));
    EXPECT_EQ(W(out), u"C:\\Program Files\\Vx\\");
    EXPECT_TRUE(vxLib::GetRuntimeDataRoot(out));
    // The map's value has no backslash at its end, so GetRuntimeDataRoot adds one.
    EXPECT_EQ(W(out), u"C:\\Program Files\\Vx\\data\\");
    EXPECT_EQ(ExpandPath(u"%LOOP%", out), 0);
    EXPECT_EQ(ExpandPath(u"%MULTI%", out), 0);
    EXPECT_EQ(ExpandPath(u"%CSIDL_PROGRAM_FILESX64%\\x", out), 1);
    EXPECT_EQ(W(out), u"C:\\Program Files\\x");

    WCHAR buffer[64];
    // The size is given in bytes, not characters.
    DWORD size = sizeof buffer;
    EXPECT_TRUE(vxLib::GetRuntimeRootBuffer(buffer, size));
    EXPECT_EQ(std::u16string(buffer), u"C:\\Program Files\\Vx\\");

    WCHAR local[MAX_PATH + 1] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, local, CSIDL_LOCAL_APPDATA, FALSE));
    // APPDATAEXTENSION from the map goes between the system's folder and the silo, giving
    // ...\Ext\{1111...}.
    EXPECT_EQ(std::u16string(CIsolation::GetLocalSiloData()),
              std::u16string(local) + u"\\Ext\\" + kSilo);
    WCHAR common[MAX_PATH + 1] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, common, CSIDL_COMMON_APPDATA, FALSE));
    EXPECT_EQ(std::u16string(CIsolation::GetCommonSiloData()),
              std::u16string(common) + u"\\Ext\\" + kSilo);

    EXPECT_TRUE(vxLib::CSynchronize::MakeObjectName(u"Name", out, true, true));
    EXPECT_EQ(W(out), std::u16string(u"Global\\Name") + kSilo);
    EXPECT_TRUE(vxLib::CSynchronize::MakeObjectName(u"Name", out, false, false));
    EXPECT_EQ(W(out), u"Name");

    // Another hive, once.
    EXPECT_TRUE(CIsolation::SetRegistryHive(u"Software\\Other"));
    EXPECT_EQ(std::u16string(CIsolation::GetKeyRoot()),
              std::u16string(u"Software\\Other\\") + kSilo);
    // As with the silo, a later hive is ignored and still returns TRUE. The silo itself is kept,
    // and the key root is put together from it and the first hive given.
    EXPECT_TRUE(CIsolation::SetRegistryHive(u"Software\\Third"));
    EXPECT_EQ(std::u16string(CIsolation::GetKeyRoot()),
              std::u16string(u"Software\\Other\\") + kSilo);
    out = u"old";
    EXPECT_EQ(ExpandPath(u"%VXROOT%", out), 0);  // no map below that hive
    EXPECT_EQ(W(out), u"old");
}

// No silo is set here: the map is the key passed in, and its value A answers to %a%. The key stays
// the caller's, who must close it.
TEST_F(IsolationTest, ExpandFromTheCallersKey) {
    ASSERT_EQ(m_registry.Seed({RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\Map", u"A", u"C:\\a")}),
              ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Map", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    CStringW out;
    EXPECT_EQ(vxLib::ExpandPathFromKey(key, u"%a%\\b", out), 1);
    EXPECT_EQ(W(out), u"C:\\a\\b");
    EXPECT_EQ(vxLib::ExpandPathFromKey(key, u"%a%\\b", out), 1);  // the key is still open
    EXPECT_EQ(vxLib::ExpandPathFromKey(nullptr, u"%a%", out), 0);
    RegCloseKey(key);
}

// A module of its own in a folder tree, to look for isolate.ini above it.
class IsolateIniTest : public IsolationTest {
protected:
    // The base SetUp comes first so that the registry store and the reset state are in place
    // before the module is loaded. The module lies two folders below m_root, where WriteIni puts
    // isolate.ini, so the search has to climb.
    void SetUp() override {
        IsolationTest::SetUp();
        m_root = std::filesystem::path(TempHostPath()) / ("isolation-" + std::to_string(getpid()));
        // A folder left by an earlier process with the same id would otherwise make copy_file fail
        // on the existing file.
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root / "a" / "b");
        // The copy gives the module a path inside the tree, which is where the search for
        // isolate.ini begins.
        std::filesystem::copy_file(std::filesystem::path(VX_BIN_DIR) / "FixtureA.dll",
                                   m_root / "a" / "b" / "IsoProbe.dll");
        m_module = LoadLibraryW(
            HostPathToWindows((m_root / "a" / "b" / "IsoProbe.dll").string()).windowsPath.c_str());
        ASSERT_NE(m_module, nullptr);
    }
    // Undoes SetUp in reverse: the module is released before its file is deleted, and the shared
    // state is reset last.
    void TearDown() override {
        FreeLibrary(m_module);
        std::filesystem::remove_all(m_root);
        IsolationTest::TearDown();
    }
    void WriteIni(const std::string& text) {
        // Opening the stream truncates the file, so each call replaces the previous text, and the
        // file is closed when the statement ends.
        std::ofstream(m_root / "isolate.ini", std::ios::binary) << text;
    }

    std::filesystem::path m_root;
    HMODULE m_module = nullptr;
};

// A missing file is normal for the hive, which falls back to the default, but an error for the
// silo, which has no default. The silo buffer is emptied even so.
TEST_F(IsolateIniTest, NoIsolateIniGivesTheDefaultHiveButNoSilo) {
    WCHAR buffer[100];
    EXPECT_EQ(CIsolation::GetRegistryHive(m_module, buffer, 100), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"Software\\Vorlinde\\Isolation");
    EXPECT_EQ(CIsolation::GetSiloId(m_module, buffer, 40), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(buffer[0], 0);
}

// Silo and hive are judged separately: a malformed or absent silo gives ERROR_INVALID_DATA while
// the hive still succeeds. Absent from an existing file is thus a different error from having no
// file. The key names silo2 and reghive2 must not be taken for the shorter ones.
TEST_F(IsolateIniTest, SiloAndHiveFromIsolateIni) {
    struct Case {
        std::string ini;
        DWORD siloResult;
        std::u16string silo;
        DWORD hiveResult;
        std::u16string hive;
    } cases[] = {
        {"[isolation]\r\nsilo={11111111-2222-3333-4444-555555555555}\r\n", 0, kSilo, 0,
         u"Software\\Vorlinde\\Isolation"},
        {"[Isolation]\nSILO = {11111111-2222-3333-4444-555555555555}\nreghive=Software\\Other\n", 0,
         kSilo, 0, u"Software\\Other"},
        {"[isolation]\r\nsilo={11111111-2222-3333-4444-55555555555}\r\n", ERROR_INVALID_DATA, u"",
         0, u"Software\\Vorlinde\\Isolation"},
        {"[isolation]\r\nsilo2={11111111-2222-3333-4444-555555555555}\r\nreghive2=x\r\n",
         ERROR_INVALID_DATA, u"", 0, u"Software\\Vorlinde\\Isolation"},
        {"[isolation]\r\nsilo=11111111-2222-3333-4444-555555555555\r\n", ERROR_INVALID_DATA, u"", 0,
         u"Software\\Vorlinde\\Isolation"},
    };
    for (const Case& c : cases) {
        WriteIni(c.ini);
        WCHAR buffer[100];
        EXPECT_EQ(CIsolation::GetSiloId(m_module, buffer, 40), c.siloResult) << c.ini;
        // The buffer still holds the hive from the case before, so the empty text expected after a
        // failure proves that GetSiloId cleared it.
        EXPECT_EQ(std::u16string(buffer), c.silo) << c.ini;
        EXPECT_EQ(CIsolation::GetRegistryHive(m_module, buffer, 100), c.hiveResult) << c.ini;
        EXPECT_EQ(std::u16string(buffer), c.hive) << c.ini;
    }
}

TEST_F(IsolateIniTest, BadArgumentsAndFullBuffers) {
    WCHAR buffer[200];
    // The smallest sizes accepted are 100 characters for the hive and 38 for the silo; one less is
    // refused as a bad argument before any question of fit.
    EXPECT_EQ(CIsolation::GetRegistryHive(m_module, buffer, 99), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CIsolation::GetRegistryHive(nullptr, buffer, 100), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CIsolation::GetSiloId(m_module, buffer, 37), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CIsolation::GetSiloId(m_module, nullptr, 40), ERROR_INVALID_PARAMETER);
    // A silo that fills the buffer may have been cut.
    WriteIni("[isolation]\r\nsilo={11111111-2222-3333-4444-555555555555}\r\nreghive=" +
             std::string(150, 'h') + "\r\n");
    // A silo is 38 characters with its braces and needs 39 with the terminator, so a buffer of 38
    // passes the size check but cannot hold it.
    EXPECT_EQ(CIsolation::GetSiloId(m_module, buffer, 38), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(CIsolation::GetRegistryHive(m_module, buffer, 100), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(CIsolation::GetRegistryHive(m_module, buffer, 200), ERROR_SUCCESS);
}

TEST_F(IsolationTest, InstalledApplications) {
    // The seeded folder ends in two backslashes, and both must be gone from the result. The empty
    // entry must fail just as a missing one does.
    ASSERT_EQ(
        m_registry.Seed({
            RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\InstalledApps",
                        u"Vx Client Decomposers", u"C:\\Dec\\\\"),
            RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\InstalledApps", u"Empty", u""),
            RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion",
                        u"CommonFilesDir", u"C:\\Common\\"),
        }),
        ERROR_SUCCESS);
    CStringW out;
    EXPECT_TRUE(vxLib::CVorInstalledApps::GetInstallFolder(u"Vx Client Decomposers", out, 1));
    EXPECT_EQ(W(out), u"C:\\Dec");
    EXPECT_TRUE(vxLib::CVorInstalledApps::GetDecomposersFolder(out));
    EXPECT_EQ(W(out), u"C:\\Dec");
    EXPECT_FALSE(vxLib::CVorInstalledApps::GetInstallFolder(u"Empty", out));
    EXPECT_FALSE(vxLib::CVorInstalledApps::GetInstallFolder(u"Missing", out));

    // With 2 as the last argument the folder comes from the seeded CommonFilesDir; without it,
    // from the shell's common files folder. The part \Vorlinde Shared is added to either, without
    // doubling the backslash that the seeded value ends in.
    EXPECT_TRUE(vxLib::CVorInstalledApps::GetSharedFolder(out, 2));
    EXPECT_EQ(W(out), u"C:\\Common\\Vorlinde Shared");
    WCHAR common[MAX_PATH + 1] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, common, CSIDL_PROGRAM_FILES_COMMON, FALSE));
    EXPECT_TRUE(vxLib::CVorInstalledApps::GetSharedFolder(out));
    EXPECT_EQ(W(out), std::u16string(common) + u"\\Vorlinde Shared");

    // Clearing the store removes the decomposers entry, so the last call has to fall back to a
    // Decomposers folder below the shared one.
    ASSERT_EQ(m_registry.Reset(), ERROR_SUCCESS);
    ASSERT_EQ(m_registry.Seed(
                  {RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion",
                               u"CommonFilesDir", u"C:\\Common")}),
              ERROR_SUCCESS);
    EXPECT_TRUE(vxLib::CVorInstalledApps::GetDecomposersFolder(out, 2));
    EXPECT_EQ(W(out), u"C:\\Common\\Vorlinde Shared\\Decomposers");
}

TEST_F(IsolationTest, FolderBuffersAndLoadingFromATokenFolder) {
    WCHAR buffer[MAX_PATH];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(vxLib::GetWindowsFolderBuffer(buffer, size));
    EXPECT_EQ(std::u16string(buffer), WindowsFolder());
    // Four bytes hold two characters, too few for any system folder. The failed call leaves the
    // needed byte count in size, and the same variable then serves for the second try.
    size = 4;
    EXPECT_FALSE(vxLib::GetSystemFolderBuffer(buffer, size));
    EXPECT_GT(size, 4u);
    EXPECT_TRUE(vxLib::GetSystemFolderBuffer(buffer, size));
    size = sizeof buffer;
    EXPECT_TRUE(vxLib::GetProcessFolderBuffer(buffer, size));
    EXPECT_EQ(buffer[size / 2 - 2], u'\\');

    vxLib::CModule module;
    EXPECT_FALSE(module.LoadFromFolder(u"FixtureA.dll", u"%BIN%"));  // no hook, no isolation
    CPathExpansion::SetTokenHook(&TestHook);
    // The backslashes that end the folder and begin the file name must not keep the module from
    // being found.
    ASSERT_TRUE(module.LoadFromFolder(u"\\FixtureA.dll", u"%BIN%\\"));
    EXPECT_NE(module.GetProc("FixtureCount"), nullptr);
    // The module object already holds FixtureA here; a failed load leaves it empty and does not
    // keep the old module.
    EXPECT_FALSE(module.LoadFromFolder(u"FixtureA.dll", u"%NOPE%"));
    EXPECT_FALSE(module.IsLoaded());
}

}  // namespace
