// The localized resource loader over resource modules in a temporary folder
// that %MUIDIR% names: the user's language first, then the neutral module;
// one load kept for the loader's life, retried while nothing was found; the
// strings, pictures and documents read through the module.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "include/MUIResourceLoader.h"
#include "include/tests/ProcessStateScopes.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace {

namespace fs = std::filesystem;

// Text that cannot be converted becomes "?", so a bad string shows up as a failed comparison and
// no empty result is dereferenced.
std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("?");
}

class MUIResourceLoaderTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/vx-muiloader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_muiFolder.Set(Windows(m_root));
    }
    void TearDown() override {
        // With an error code remove_all reports a failure without throwing, so a folder that
        // cannot be deleted does not fail the test.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    static std::u16string Windows(const fs::path& host) {
        return HostPathToWindows(host.string()).windowsPath;
    }
    // A module "tarvoRes.loc" below the language folder (empty: neutral)
    // whose string 103 names it.
    fs::path MakeModule(const std::string& language, const std::string& strings = "") {
        // "de-DE" gives m_root/de-DE/tarvoRes.loc and an empty language gives m_root/tarvoRes.loc,
        // the two depths at which the loader looks.
        const fs::path module = (language.empty() ? m_root : m_root / language) / "tarvoRes.loc";
        fs::create_directories(module);
        // The stream is a temporary that closes at the end of this statement, so the strings are
        // on disk before a loader can read them.
        std::ofstream(module / "strings.ini")
            << "[Strings]\n103=" << (language.empty() ? "neutral" : language) << "\n"
            << strings;
        return module;
    }

    fs::path m_root;
    // Starts with an empty folder because m_root is not known until SetUp runs; a test may call
    // Set again to move or clear the folder midway.
    teststate::CMuiFolderScope m_muiFolder{u""};
};

TEST_F(MUIResourceLoaderTest, TheUsersLanguageComesFirstThenTheNeutralModule) {
    MakeModule("");
    MakeModule("de-DE");
    MakeModule("fr");
    struct Case {
        const char* lang;
        const char* lcAll;
        const char* expected;
    };
    // No fr-CA folder exists, so fr_CA falls back to "fr". de_AT finds neither "de-AT" nor "de"
    // and goes to the neutral module: de-DE is not taken for another country. The value with ".."
    // segments must likewise end at the neutral module and not serve as a folder path.
    const Case cases[] = {
        {"de_DE.UTF-8", nullptr, "de-DE"},
        {"fr_CA.UTF-8", nullptr, "fr"},  // the language without its country
        {"de_AT.UTF-8", nullptr, "neutral"},
        {"it_IT.UTF-8", nullptr, "neutral"},
        {"C", nullptr, "neutral"},
        {"de_DE.UTF-8", "fr_FR", "fr"},  // LC_ALL rules over LANG
        {"de/../../etc", nullptr, "neutral"},
    };
    for (const Case& c : cases) {
        teststate::CEnvironmentScope lang("LANG", c.lang);
        teststate::CEnvironmentScope all("LC_ALL", c.lcAll);
        // POSIX ranks LC_MESSAGES between LC_ALL and LANG, so a value from the surrounding shell
        // could otherwise decide the cases that set just LANG.
        teststate::CEnvironmentScope messages("LC_MESSAGES", nullptr);
        // A loader keeps the first module it finds, so each case needs a new one, built after the
        // environment is set; a shared loader would answer "de-DE" throughout.
        CVxMUIResourceLoader loader(kProductResourceModule);
        const CResourceModule* module = loader.GetResourceModule();
        ASSERT_NE(module, nullptr) << c.lang;
        std::u16string text;
        EXPECT_TRUE(module->LoadString(103, text));
        EXPECT_EQ(Narrow(text), c.expected) << c.lang;
        EXPECT_EQ(module->Path(), loader.LoadedPath());
    }
}

TEST_F(MUIResourceLoaderTest, TheModuleIsLoadedOnceAndAFailedLoadIsTriedAgain) {
    teststate::CEnvironmentScope all("LC_ALL", "C");
    CVxMUIResourceLoader loader(kProductResourceModule);
    // The capture below holds this counter by reference, so it has to be removed before the
    // counter goes out of scope.
    size_t missingLines = 0;
    ReloadTraceConfig();
    SetTraceCapture([&](std::string_view line) {
        missingLines += line.find("not found in") != std::string_view::npos;
    });
    EXPECT_EQ(loader.GetResourceModule(), nullptr) << "no module yet";
    EXPECT_EQ(loader.GetResourceModule(), nullptr);
    SetTraceCapture({});
    EXPECT_EQ(missingLines, 1u) << "a missing module is traced once";
    EXPECT_TRUE(loader.LoadedPath().empty());

    // The module appears only after two failed calls on the same loader, so the calls below
    // succeed only if a failure is not remembered.
    const fs::path module = MakeModule("");
    // Sized before the threads start, so the slots do not move while each thread writes its own;
    // they are read after the joins.
    std::vector<const CResourceModule*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads compete for the first successful load, and every one must get the same module
    // object.
    for (auto& slot : seen) {
        threads.emplace_back([&loader, &slot] { slot = loader.GetResourceModule(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Checked first, because eight null pointers would also pass the equality loop.
    ASSERT_NE(seen[0], nullptr);
    for (const CResourceModule* each : seen) {
        EXPECT_EQ(each, seen[0]);
    }
    // Kept: a module gone from the disk is still the one handed out, with its
    // strings.
    fs::remove_all(module);
    EXPECT_EQ(loader.GetResourceModule(), seen[0]);
    std::u16string text;
    EXPECT_TRUE(seen[0]->LoadString(103, text));
    EXPECT_EQ(loader.LoadedPath(), Windows(module));

    CVxMUIResourceLoader noName(nullptr);
    EXPECT_EQ(noName.GetResourceModule(), nullptr);
}

TEST_F(MUIResourceLoaderTest, TheFolderComesFromTheLongMuiFolderAPresetOrASuffix) {
    teststate::CEnvironmentScope all("LC_ALL", "C");
    // Longer than a Windows path.
    const fs::path deep = m_root / std::string(120, 'a') / std::string(120, 'b') / "mui";
    // Neither folder gets a strings.ini: a module is handed out on the strength of its folder
    // alone.
    fs::create_directories(deep / "tarvoRes.loc");
    fs::create_directories(m_root / "preset" / "tarvoRes.loc");
    const std::u16string longFolder =
        Windows(m_root / std::string(120, 'a') / std::string(120, 'b'));
    // The host path has 24 + 1 + 120 + 1 + 120 = 266 characters, already over 260. Two names of
    // 120 are used because one name of 240 would come close to the usual 255 limit for a single
    // component.
    ASSERT_GT(longFolder.size(), 260u);
    m_muiFolder.Set(longFolder);

    CVxMUIResourceLoader suffixed(kProductResourceModule, nullptr, u"\\mui");
    // Constructing a loader loads nothing; the path stays empty until GetResourceModule finds a
    // module.
    EXPECT_EQ(suffixed.LoadedPath(), u"");
    ASSERT_NE(suffixed.GetResourceModule(), nullptr);
    EXPECT_EQ(suffixed.LoadedPath(), Windows(deep / "tarvoRes.loc"));

    // %MUIDIR% still names the long folder, which has no tarvoRes.loc directly below it, so a hit
    // here can come only from the preset. The string is a named variable so that the pointer
    // passed on stays valid as long as the loader.
    const std::u16string preset = Windows(m_root / "preset");
    CVxMUIResourceLoader presetLoader(kProductResourceModule, preset.c_str());
    ASSERT_NE(presetLoader.GetResourceModule(), nullptr);
    EXPECT_EQ(presetLoader.LoadedPath(), Windows(m_root / "preset" / "tarvoRes.loc"));

    m_muiFolder.Set(u"");  // %MUIDIR% unknown
    // Again a new loader, since the earlier ones would go on handing out the modules they hold.
    CVxMUIResourceLoader unexpanded(kProductResourceModule);
    EXPECT_EQ(unexpanded.GetResourceModule(), nullptr);
}

TEST_F(MUIResourceLoaderTest, StringsPicturesAndDocumentsAreReadThroughTheModule) {
    teststate::CEnvironmentScope all("LC_ALL", "C");
    const fs::path folder = MakeModule("", "142=\" Copy to \"\n150=\n");
    std::ofstream(folder / "page.html") << "<html>page</html>";
    std::ofstream(folder / "icon158.png") << "png";
    // A directory with a picture's name, to show that the lookup tests for a file and not merely
    // for an existing path.
    fs::create_directories(folder / "icon159.png");
    // Placed one level above the module, exactly where "..\secret.txt" would lead if the name were
    // simply joined to the folder.
    std::ofstream(m_root / "secret.txt") << "outside";
    CVxMUIResourceLoader loader(kProductResourceModule);
    const CResourceModule* module = loader.GetResourceModule();
    ASSERT_NE(module, nullptr);

    struct StringCase {
        UINT id;
        bool found;
        const char* text;
    };
    for (const StringCase& c : {StringCase{103, true, "neutral"},
                                StringCase{142, true, " Copy to "},  // quotes keep blanks
                                StringCase{150, false, ""},          // empty: absent
                                StringCase{151, false, ""}}) {
        // Starts non-empty so that a failed lookup is seen to clear the output and not just leave
        // it alone.
        std::u16string text = u"old";
        EXPECT_EQ(module->LoadString(c.id, text), c.found) << c.id;
        EXPECT_EQ(Narrow(text), c.text) << c.id;
    }

    std::u16string picture;
    EXPECT_TRUE(module->GetPicturePath(158, picture));
    EXPECT_EQ(picture, Windows(folder / "icon158.png"));
    // The variable still holds the path of icon158.png here, so the emptiness check below shows
    // that failed lookups clear it.
    EXPECT_FALSE(module->GetPicturePath(159, picture)) << "a folder is no picture";
    EXPECT_FALSE(module->GetPicturePath(160, picture));
    EXPECT_TRUE(picture.empty());

    std::string bytes;
    EXPECT_EQ(module->ReadDocument(u"page.html", bytes), S_OK);
    EXPECT_EQ(bytes, "<html>page</html>");
    EXPECT_EQ(module->ReadDocument(u"missing.html", bytes),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // These names are refused as arguments, with E_INVALIDARG and not the file-not-found code of a
    // plain missing name. "C:secret.txt" has no separator but does carry a drive.
    for (const WCHAR* name : {u"..\\secret.txt", u"../secret.txt", u"..", u"", u"C:secret.txt"}) {
        EXPECT_EQ(module->ReadDocument(name, bytes), E_INVALIDARG) << Narrow(name);
        EXPECT_TRUE(bytes.empty());
    }
}

// An unreadable table costs the module its strings only: it still loads, string 103 is reported
// absent and picture 700 is found. The four bytes are written with an explicit length, because the
// zero bytes among them would cut a C string short.
TEST_F(MUIResourceLoaderTest, AStringTableThatCannotBeReadLeavesTheOtherResources) {
    teststate::CEnvironmentScope all("LC_ALL", "C");
    const fs::path folder = m_root / "tarvoRes.loc";
    fs::create_directories(folder);
    // UTF-32 text is refused by the INI reader.
    std::ofstream(folder / "strings.ini", std::ios::binary) << std::string("\xFF\xFE\0\0", 4);
    std::ofstream(folder / "icon700.png") << "png";
    CVxMUIResourceLoader loader(kProductResourceModule);
    const CResourceModule* module = loader.GetResourceModule();
    ASSERT_NE(module, nullptr);
    std::u16string text;
    EXPECT_FALSE(module->LoadString(103, text));
    EXPECT_TRUE(module->GetPicturePath(700, text));
}

}  // namespace
