// The delay loader: the isolate.ini search over a laid-out tree, the silo and
// hive getters, the runtime root in the registry, and a module that binds the
// runtime at load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "include/DelayLoader.h"
#include "platform/modules/Modules.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/RegistryTestSupport.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/layout/InstallLayout.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

namespace fs = std::filesystem;
using vxreg::RegSeed;

// 38 characters with the braces, so a buffer needs a 39th for the terminator; the length cases
// below build on this.
constexpr const char16_t* kSilo = u"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
// Carries no root key: the tests seed it under HKEY_LOCAL_MACHINE.
constexpr const char16_t* kHive = u"Software\\Tests\\Iso";

std::string Root() {
    const char* root = std::getenv("VX_ROOT");
    return root ? root : "/tmp";
}

// A folder of the running test's own, new on each run of the test in this
// process: a module copied there is a new module, never one loaded before
// (writing over the file of a loaded module would change its mapped code).
fs::path TestFolder(const char* kind) {
    // One counter for all kinds and tests in the process, so the numbers may have gaps; they only
    // have to differ. A later process starts at 1 again and can meet folders left behind, which is
    // why the copies below overwrite.
    static int runs = 0;
    return fs::path(Root()) / kind /
           ::testing::UnitTest::GetInstance()->current_test_info()->name() / std::to_string(++runs);
}

// The loader and LoadLibraryW take Windows paths, while the tree is built with host paths.
std::u16string Win(const fs::path& host) {
    return HostPathToWindows(host.string()).windowsPath;
}

// Binary mode keeps CR, LF and UTF-16 bytes exactly as given. The stream closes on return, so the
// whole content is in the file before the loader reads it.
void WriteBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The byte order mark FF FE, then the low byte of each unit first: '[' (0x5B) becomes 5B 00.
std::string Utf16Le(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    return bytes;
}

// Text that cannot be converted becomes "?", so a failure message can still be printed.
std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text).value_or("?");
}

TEST(DelayLoaderFindIsolateIni, WalksUpFromTheModuleToTheFirstFolderWithTheFile) {
    const fs::path tree = fs::path(Root()) / "find";
    WriteBytes(tree / "a" / "isolate.ini", "[isolation]\r\n");
    // Starting at a/b/c the search finds nothing in c, must pass over this folder in b and ends at
    // the file in a.
    WriteBytes(tree / "a" / "b" / "isolate.ini" / "x", "");  // a folder of that name is no file
    WriteBytes(tree / "near" / "isolate.ini", "[isolation]\r\n");
    fs::create_directories(tree / "a" / "b" / "c");
    // 253 characters; with "\\isolate.ini" the name would have 265, past the 260 of MAX_PATH. The
    // search has to report this as an error of its own, not as a file that was not found.
    const std::u16string longFolder = u"C:\\" + std::u16string(250, u'x');
    // The row for "none" relies on there being no isolate.ini in any folder above the tree, since
    // the search walks up through all of them.
    struct Case {
        std::u16string module;
        DWORD result;
        std::u16string found;
    } cases[] = {
        {Win(tree / "a" / "b" / "c" / "mod.dll"), ERROR_SUCCESS, Win(tree / "a" / "isolate.ini")},
        {Win(tree / "near" / "mod.dll"), ERROR_SUCCESS, Win(tree / "near" / "isolate.ini")},
        {Win(tree / "none" / "mod.dll"), ERROR_FILE_NOT_FOUND, u""},
        // The share root is the last folder tried.
        {u"\\\\server\\share\\dir\\mod.dll", ERROR_FILE_NOT_FOUND, u""},
        {u"mod.dll", ERROR_FILE_NOT_FOUND, u""},
        {longFolder + u"\\mod.dll", ERROR_INTERNAL_ERROR, u""},
    };
    for (const Case& c : cases) {
        CStringW found;
        EXPECT_EQ(CDelayLoader::FindIsolateIni(c.module.c_str(), found), c.result)
            << Narrow(c.module);
        // Checked for failures too: found must then be empty.
        EXPECT_EQ(found.Str(), c.found) << Narrow(c.module);
    }
}

// A plain module of the object scheme placed in a tree of the test's own,
// with isolate.ini two folders above it.
class DelayLoaderTree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_registry.OpenError(), DWORD(ERROR_SUCCESS));
        m_tree = TestFolder("tree");
        fs::create_directories(m_tree / "x" / "mod");
        // The getters take a module handle and start from where that module lies, so a real module
        // has to be loaded from inside the tree.
        fs::copy_file(fs::path(VX_BIN_DIR) / "VorFixtureA.dll", m_tree / "x" / "mod" / "Mod.dll",
                      fs::copy_options::overwrite_existing);
        m_module = LoadLibraryW(Win(m_tree / "x" / "mod" / "Mod.dll").c_str());
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then there may be no module.
        if (m_module) {
            FreeLibrary(m_module);
        }
        SetTraceCapture({});
        // The environment belongs to the whole process, so a level set by one test would otherwise
        // reach the next ones; the reload makes the trace configuration follow the change.
        unsetenv("VX_TRACE_LEVEL");
        ReloadTraceConfig();
    }
    void WriteIni(const std::string& bytes) { WriteBytes(m_tree / "isolate.ini", bytes); }

    vxreg::CRegistryTestStore m_registry;
    fs::path m_tree;
    HMODULE m_module = nullptr;
};

TEST_F(DelayLoaderTree, ReadsSiloAndHiveFromIsolateIni) {
    const std::string silo = Narrow(kSilo);
    // Silo and hive are judged separately: a bad silo gives ERROR_INVALID_DATA and an empty text
    // while the hive is still delivered, from the file or as the default. Of the malformed silos,
    // "37 characters" lacks the closing brace and "no braces" has 36. "dash out of place" keeps
    // the full 38 characters but has groups of 9 and 3 digits instead of 8 and 4, so a check of
    // the length alone would let it pass.
    struct Case {
        const char* name;
        std::string bytes;
        DWORD siloResult;
        std::u16string silo;
        std::u16string hive;
    } cases[] = {
        {"ansi", "[isolation]\r\nsilo=" + silo + "\r\nreghive=Software\\Tests\\Iso\r\n",
         ERROR_SUCCESS, kSilo, kHive},
        {"utf16",
         Utf16Le(u"[isolation]\r\nsilo=" + std::u16string(kSilo) +
                 u"\r\nreghive=Software\\Tests\\Iso\r\n"),
         ERROR_SUCCESS, kSilo, kHive},
        {"blanks and capitals", "[ISOLATION]\r\n SILO = " + silo + " \r\n", ERROR_SUCCESS, kSilo,
         kDelayLoadDefaultHive},
        // Lines that end in LF alone read as well as CR LF ones.
        {"lf lines", "[isolation]\nsilo=" + silo + "\nreghive=Software\\Tests\\Iso\n",
         ERROR_SUCCESS, kSilo, kHive},
        {"no reghive", "[isolation]\r\nsilo=" + silo + "\r\n", ERROR_SUCCESS, kSilo,
         kDelayLoadDefaultHive},
        {"37 characters", "[isolation]\r\nsilo=" + silo.substr(0, 37) + "\r\n", ERROR_INVALID_DATA,
         u"", kDelayLoadDefaultHive},
        {"no braces", "[isolation]\r\nsilo=" + silo.substr(1, 36) + "\r\n", ERROR_INVALID_DATA, u"",
         kDelayLoadDefaultHive},
        {"dash out of place", "[isolation]\r\nsilo={0A1B2C3D4-E5F-4A6B-8C7D-9E0F1A2B3C4D}\r\n",
         ERROR_INVALID_DATA, u"", kDelayLoadDefaultHive},
        {"not hexadecimal", "[isolation]\r\nsilo={0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G}\r\n",
         ERROR_INVALID_DATA, u"", kDelayLoadDefaultHive},
        {"silo of another section", "[isolation]\r\nreghive=A\r\n[other]\r\nsilo=" + silo + "\r\n",
         ERROR_INVALID_DATA, u"", u"A"},
        {"a longer key name", "[isolation]\r\nsilo2=" + silo + "\r\n", ERROR_INVALID_DATA, u"",
         kDelayLoadDefaultHive},
    };
    for (const Case& c : cases) {
        // The same loaded module sees a new file on each pass, so the getters have to read it
        // again on each call and must not keep an earlier answer.
        WriteIni(c.bytes);
        // Starts with a character that is in no expected result, so an empty text shows that the
        // getter wrote the terminator itself.
        WCHAR siloBuffer[kDelayLoadSiloChars] = {u'z'};
        WCHAR hiveBuffer[kDelayLoadHiveChars] = {u'z'};
        EXPECT_EQ(CDelayLoader::GetSiloId(m_module, siloBuffer, kDelayLoadSiloChars), c.siloResult)
            << c.name;
        EXPECT_EQ(std::u16string(siloBuffer), c.silo) << c.name;
        // A hive key that does not exist is still the hive.
        EXPECT_EQ(CDelayLoader::GetRegistryHive(m_module, hiveBuffer, kDelayLoadHiveChars),
                  DWORD(ERROR_SUCCESS))
            << c.name;
        EXPECT_EQ(std::u16string(hiveBuffer), c.hive) << c.name;
    }
}

TEST_F(DelayLoaderTree, RefusesBadArgumentsAndValuesThatFillTheBuffer) {
    WriteIni("[isolation]\r\nsilo=" + Narrow(kSilo) + "\r\nreghive=" + std::string(99, 'h') +
             "\r\n");
    // Larger than any count passed below, so the results depend on the count alone.
    WCHAR buffer[200] = {};
    EXPECT_EQ(CDelayLoader::GetSiloId(nullptr, buffer, 40), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CDelayLoader::GetSiloId(m_module, nullptr, 40), DWORD(ERROR_INVALID_PARAMETER));
    // Two different refusals: a count below 38 is a bad argument, whatever the file says, while 38
    // is accepted as an argument but leaves no room for the terminator behind the 38 characters.
    EXPECT_EQ(CDelayLoader::GetSiloId(m_module, buffer, 37), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CDelayLoader::GetSiloId(m_module, buffer, 38), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(CDelayLoader::GetRegistryHive(nullptr, buffer, 100), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CDelayLoader::GetRegistryHive(m_module, buffer, 99), DWORD(ERROR_INVALID_PARAMETER));
    // The 99 characters and their terminator would just fit into 100, yet this is refused: a value
    // that fills the buffer to the end looks the same as one that was cut off. With 101 one unit
    // stays free and the value counts as complete.
    EXPECT_EQ(CDelayLoader::GetRegistryHive(m_module, buffer, 100),
              DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(CDelayLoader::GetRegistryHive(m_module, buffer, 101), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(std::u16string(buffer), std::u16string(99, u'h'));

    // The arguments are good from here on, so the missing file is what gets reported. The default
    // hive stands in for a missing reghive entry only, not for a missing isolate.ini.
    fs::remove(m_tree / "isolate.ini");
    EXPECT_EQ(CDelayLoader::GetSiloId(m_module, buffer, 40), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CDelayLoader::GetRegistryHive(m_module, buffer, 100), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(DelayLoaderTree, KeepsAHiveItCannotOpenAndSaysWhy) {
    WriteIni("[isolation]\r\nreghive=Software\\Tests\\Iso\r\n");
    setenv("VX_TRACE_LEVEL", "info", 1);
    ReloadTraceConfig();
    std::vector<std::string> lines;
    // The callback refers to the local lines. The module was loaded in SetUp, before this, so only
    // what the getter calls below trace is collected.
    SetTraceCapture([&](std::string_view line) { lines.emplace_back(line); });
    auto said = [&](const char* text) {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    WCHAR hive[kDelayLoadHiveChars] = {};

    // The key has not been seeded yet, so opening it fails, but the hive named in the file is
    // returned all the same.
    EXPECT_EQ(CDelayLoader::GetRegistryHive(m_module, hive, kDelayLoadHiveChars),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(std::u16string(hive), kHive);
    EXPECT_TRUE(said("RegOpenKeyEx() returned ERROR_FILE_NOT_FOUND"));

    // Now the key exists but may not be opened. The earlier lines stay in the list; the two checks
    // are kept apart by the error name each looks for.
    ASSERT_EQ(m_registry.Seed({RegSeed::Key(HKEY_LOCAL_MACHINE, kHive)}), DWORD(ERROR_SUCCESS));
    m_registry.DenyAccess(HKEY_LOCAL_MACHINE, kHive);
    EXPECT_EQ(CDelayLoader::GetRegistryHive(m_module, hive, kDelayLoadHiveChars),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(std::u16string(hive), kHive);
    EXPECT_TRUE(said("RegOpenKeyEx() returned ERROR_ACCESS_DENIED"));
}

TEST(DelayLoaderReadRuntimeRoot, ReadsTheValueOfTheModulesBitness) {
    vxreg::CRegistryTestStore registry;
    ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
    // The root is looked up under hive, silo and "Vx Client", joined by backslashes; the rows
    // below vary these parts.
    const std::u16string key = std::u16string(kHive) + u"\\" + kSilo + u"\\Vx Client";
    // The bitness selects the value name: VXRoot for 32, VXRootX64 for 64. Giving them different
    // folders shows which one was read.
    ASSERT_EQ(registry.Seed({
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, key, u"VXRoot", u"C:\\Root32"),
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, key, u"VXRootX64", u"C:\\Root64"),
                  RegSeed::Dword(HKEY_LOCAL_MACHINE, u"Software\\Tests\\Dword\\S\\Vx Client",
                                 u"VXRoot", 1),
                  // Stored without a terminator.
                  RegSeed::Raw(HKEY_LOCAL_MACHINE, u"Software\\Tests\\Bare\\S\\Vx Client",
                               u"VXRoot", REG_SZ, {'C', 0, ':', 0, '\\', 0, 'R', 0}),
              }),
              DWORD(ERROR_SUCCESS));
    // With the silo and "\\Vx Client" the key path would have 250 + 1 + 38 + 10 = 299 characters,
    // more than MAX_PATH.
    const std::u16string longHive(250, u'h');
    struct Case {
        const WCHAR* hive;
        const WCHAR* silo;
        // In bytes, not characters: 520 is the whole buffer of 260 units. The bare value "C:\\R"
        // takes 8 bytes, so with 520 a terminator can be added, while with 8 the read has to fail
        // and not return text without an end.
        DWORD sizeBytes;
        int bits;
        bool result;
        std::u16string root;
    } cases[] = {
        {kHive, kSilo, 520, 32, true, u"C:\\Root32"},
        {kHive, kSilo, 520, 64, true, u"C:\\Root64"},
        {u"Software\\Tests\\Bare", u"S", 520, 32, true, u"C:\\R"},
        // Room for the characters but not for the terminator.
        {u"Software\\Tests\\Bare", u"S", 8, 32, false, u""},
        {u"Software\\Tests\\Dword", u"S", 520, 32, false, u""},
        {kHive, u"{00000000-0000-0000-0000-000000000000}", 520, 32, false, u""},
        {longHive.c_str(), kSilo, 520, 32, false, u""},
        {nullptr, kSilo, 520, 32, false, u""},
        {kHive, nullptr, 520, 32, false, u""},
        {kHive, kSilo, 0, 32, false, u""},
    };
    for (const Case& c : cases) {
        WCHAR root[MAX_PATH] = {};
        EXPECT_EQ(CDelayLoader::ReadRuntimeRoot(c.hive, c.silo, root, c.sizeBytes, c.bits),
                  c.result)
            << Narrow(c.hive ? c.hive : u"null") << " " << c.bits;
        // After a failure only the result counts; what the buffer then holds is not checked.
        if (c.result) {
            EXPECT_EQ(std::u16string(root), c.root);
        }
    }
}

TEST(DelayLoaderNotifyHook, AnswersOnlyTheRuntimeBeforeItIsLoaded) {
    // Null is expected four times: for another library, for the runtime at a later stage, for the
    // runtime after a failed load, and without any information. The case where the hook does act
    // needs a real module and is covered by the DelayLoadedModule tests below.
    DelayLoadInfo other;
    other.libraryName = "Shell32.dll";
    DelayLoadInfo runtime;
    runtime.libraryName = "vxL120U.dll";
    EXPECT_EQ(DelayLoadNotifyHook(DelayLoadNotification::PreLoadLibrary, &other), nullptr);
    EXPECT_EQ(DelayLoadNotifyHook(DelayLoadNotification::PreGetProcAddress, &runtime), nullptr);
    EXPECT_EQ(DelayLoadNotifyHook(DelayLoadNotification::FailLoadLibrary, &runtime), nullptr);
    EXPECT_EQ(DelayLoadNotifyHook(DelayLoadNotification::PreLoadLibrary, nullptr), nullptr);
}

// The module with a delay loader, loaded from a tree whose isolate.ini names
// a silo; its runtime is the one this test process bound.
class DelayLoadedModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_registry.OpenError(), DWORD(ERROR_SUCCESS));
        // The silo handed over lives in the runtime, which the tests of this process share, so it
        // is cleared before and after each test; otherwise a key root left by one test could
        // satisfy the next.
        vxLib::testing::ResetIsolation();
        m_tree = TestFolder("loaded");
        fs::create_directories(m_tree / "x" / "mod");
        fs::copy_file(fs::path(VX_BIN_DIR) / "VorDelayFixture.dll",
                      m_tree / "x" / "mod" / "VorDelayFixture.dll",
                      fs::copy_options::overwrite_existing);
        // The folder of the runtime the process bound.
        HMODULE runtime = nullptr;
        // An address inside the runtime identifies the module that holds it, wherever it was
        // loaded from. The reference count is left unchanged, so the handle must not be freed.
        ASSERT_TRUE(GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<const WCHAR*>(&vxLib::CIsolation::GetSilo), &runtime));
        WCHAR name[MAX_PATH] = {};
        ASSERT_GT(GetModuleFileNameW(runtime, name, MAX_PATH), 0u);
        m_runtimeFolder = name;
        // Cuts off the backslash and the file name: C:\\bin\\vxL120U.dll leaves C:\\bin.
        m_runtimeFolder.resize(m_runtimeFolder.rfind(u'\\'));
        // Set before Load, because the lines looked for are traced while the module loads.
        SetTraceCapture([this](std::string_view line) { m_lines.emplace_back(line); });
    }
    void TearDown() override {
        // The callback holds this fixture's address, so it has to go before the fixture does.
        SetTraceCapture({});
        vxLib::testing::ResetIsolation();
    }

    // Loads the module and reads what it found.
    void Load() {
        HMODULE module = LoadLibraryW(Win(m_tree / "x" / "mod" / "VorDelayFixture.dll").c_str());
        ASSERT_NE(module, nullptr);
        using Text = const WCHAR* (*)();
        auto text = [&](const char* name) {
            auto function = reinterpret_cast<Text>(GetProcAddress(module, name));
            const WCHAR* value = function ? function() : nullptr;
            return std::u16string(value ? value : u"<none>");
        };
        m_silo = text("DelayFixtureSiloId");
        m_hive = text("DelayFixtureRegistryHive");
        m_keyRoot = text("DelayFixtureRuntimeKeyRoot");
        auto fromRoot =
            reinterpret_cast<bool (*)()>(GetProcAddress(module, "DelayFixtureFromRuntimeRoot"));
        ASSERT_NE(fromRoot, nullptr);
        m_fromRoot = fromRoot();
    }
    bool Traced(const char* text) const {
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Has to run before Load, since the module looks for the root while it is being loaded. The
    // entry lies under kSilo, so a module that gets no valid silo cannot reach it.
    void SeedRoot(const std::u16string& root) {
        ASSERT_EQ(m_registry.Seed({RegSeed::Sz(
                      HKEY_LOCAL_MACHINE, std::u16string(kHive) + u"\\" + kSilo + u"\\Vx Client",
                      u"VXRoot", root)}),
                  DWORD(ERROR_SUCCESS));
    }

    vxreg::CRegistryTestStore m_registry;
    fs::path m_tree;
    std::u16string m_runtimeFolder;
    std::vector<std::string> m_lines;
    std::u16string m_silo, m_hive, m_keyRoot;
    bool m_fromRoot = false;
};

TEST_F(DelayLoadedModule, HandsSiloAndHiveToTheRuntimeBoundFromTheRoot) {
    WriteBytes(m_tree / "isolate.ini", Utf16Le(u"[isolation]\r\nsilo=" + std::u16string(kSilo) +
                                               u"\r\nreghive=" + kHive + u"\r\n"));
    // The trailing backslash is deliberate: the root must still count as the folder the runtime
    // came from.
    SeedRoot(m_runtimeFolder + u"\\");
    Load();
    EXPECT_EQ(m_silo, kSilo);
    EXPECT_EQ(m_hive, kHive);
    EXPECT_TRUE(m_fromRoot);
    // This text is the runtime's own view, so it shows that both values arrived there and were not
    // just read by the module.
    EXPECT_EQ(m_keyRoot, std::u16string(kHive) + u"\\" + kSilo);
    EXPECT_FALSE(Traced("was loaded from"));
}

TEST_F(DelayLoadedModule, TracesARootThatNamesAnotherFolderAndStillHandsTheSiloOver) {
    WriteBytes(m_tree / "isolate.ini",
               "[isolation]\r\nsilo=" + Narrow(kSilo) + "\r\nreghive=" + Narrow(kHive) + "\r\n");
    // The process already has its runtime from another folder. The difference is traced and
    // fromRoot is false, but it does not stop the silo and hive from being handed over.
    SeedRoot(u"C:\\elsewhere\\runtime");
    Load();
    EXPECT_FALSE(m_fromRoot);
    EXPECT_TRUE(Traced("was loaded from"));
    EXPECT_EQ(m_keyRoot, std::u16string(kHive) + u"\\" + kSilo);
}

TEST_F(DelayLoadedModule, RootTooLongForTheFileNameIsNotUsed) {
    WriteBytes(m_tree / "isolate.ini",
               "[isolation]\r\nsilo=" + Narrow(kSilo) + "\r\nreghive=" + Narrow(kHive) + "\r\n");
    // The root has 250 characters; "\\vxL120U.dll" adds 12, giving 262, more than MAX_PATH.
    SeedRoot(u"C:\\" + std::u16string(247, u'r'));
    Load();
    EXPECT_FALSE(m_fromRoot);
    // The root is given up before any folders are compared, so no mismatch is traced; the silo
    // read from the file is unaffected.
    EXPECT_FALSE(Traced("was loaded from"));
    EXPECT_EQ(m_silo, kSilo);
}

TEST_F(DelayLoadedModule, HandsNothingOverForABadSilo) {
    // The last group has 11 digits instead of 12, so the silo has 37 characters.
    WriteBytes(m_tree / "isolate.ini",
               "[isolation]\r\nsilo={0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4}\r\n");
    SeedRoot(m_runtimeFolder);
    Load();
    EXPECT_EQ(m_silo, u"");
    EXPECT_FALSE(m_fromRoot);
    // Only rules out a key root built from the malformed silo; what the runtime uses in its place
    // is not fixed here.
    EXPECT_NE(m_keyRoot,
              std::u16string(kDelayLoadDefaultHive) + u"\\{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4}");
}

// Without the runtime beside it (and none loaded) the module does not load,
// and no code of it runs.
TEST(DelayLoadedModuleWithoutRuntime, DoesNotLoad) {
    const fs::path bare = TestFolder("bare");
    fs::create_directories(bare);
    fs::copy_file(fs::path(VX_BIN_DIR) / "VorDelayFixture.dll", bare / "VorDelayFixture.dll",
                  fs::copy_options::overwrite_existing);
    // The order matters: both passes use the same folder, which is without the runtime only until
    // the second pass copies it in.
    for (bool withRuntime : {false, true}) {
        if (withRuntime) {
            fs::copy_file(fs::path(VX_BIN_DIR) / "vxL120U.dll", bare / "vxL120U.dll",
                          fs::copy_options::overwrite_existing);
        }
        // A process of its own, because this one already has the runtime loaded and the module
        // would bind to that.
        vxlayouttest::CProgram probe;
        ASSERT_TRUE(probe.Start(std::string(VX_BIN_DIR) + "/delay_load_probe",
                                {(bare / "VorDelayFixture.dll").string()}, {}, false));
        EXPECT_EQ(probe.Wait(), 0);
        // The probe exits with 0 either way, so the outcome is in the text it prints, which has to
        // begin with the expected word. Error 126 is ERROR_MOD_NOT_FOUND, reported here because a
        // library the module needs is missing.
        EXPECT_EQ(probe.Stderr().find(withRuntime ? "loaded" : "error=126"), 0u) << probe.Stderr();
    }
}

// An installation as vxlayout lays it out: isolate.ini beside the modules, the
// runtime root in the registry, the runtime beside the module.
TEST(DelayLoadedModuleInInstallation, BindsTheInstalledRuntimeAndHandsOverTheSilo) {
    vxlayouttest::CInstallation installation;
    ASSERT_TRUE(installation.Create()) << installation.Error();
    vxlayouttest::CProgram probe;
    ASSERT_TRUE(probe.Start(installation.Folder() + "/delay_load_probe",
                            {installation.Folder() + "/VorDelayFixture.dll"}, {}, false));
    EXPECT_EQ(probe.Wait(), 0);
    // The expected key root comes from the layout's own defaults, which ties what the installation
    // writes to what the module reads.
    const std::string keyRoot =
        Narrow(vxlayout::kDefaultRegistryHive) + "\\" + Narrow(vxlayout::kDefaultSilo);
    // The line end is part of the search, so a longer value that merely starts the same does not
    // match.
    EXPECT_NE(probe.Stderr().find("fromRoot=1\n"), std::string::npos) << probe.Stderr();
    EXPECT_NE(probe.Stderr().find("keyRoot=" + keyRoot + "\n"), std::string::npos)
        << probe.Stderr();
}

}  // namespace
