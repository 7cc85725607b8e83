// The resource modules found through the install folder's module list: a
// missing entry is skipped, the others load in their order, a localized module
// is taken for the user's language, and the loading runs once however many
// threads ask first. The plug-in's texts come from its modules, then from the
// product's resource module.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/text/Utf.h"
#include "ui/host/ResourceModules.h"
#include "ui/host/TarvoStrings.h"
#include "ui/host/tests/WatchTestSupport.h"

#pragma GCC visibility push(hidden)

namespace {

using namespace watchtest;

TEST(ResourceModulesTest, MissingEntriesAreSkippedAndTheOthersLoadInOrder) {
    const fs::path folder = FreshFolder("install");
    Write(folder / "stdres.dat",
          "[MODULES]\r\nstandard.dll=standard.dll\r\nbranding.loc=branding.loc\r\n");
    Write(folder / "LANGVER.MAP", "[language]\r\nIMAGES=en-US\r\n");
    fs::create_directories(folder / "en-US" / "IMAGES");
    fs::create_directories(folder / "de-DE");
    Write(folder / "en-US" / "IMAGES" / "standard.dll");
    Write(folder / "branding.loc");
    Write(folder / "de-DE" / "branding.loc");
    const char* previous = std::getenv("LANG");
    const std::string saved = previous ? previous : "";
    setenv("LANG", "de_DE.UTF-8", 1);

    std::atomic<int> asked{0};
    CResourceModules modules([&] {
        ++asked;
        return Win(folder);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { modules.EnsureLoaded(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    modules.EnsureLoaded();
    if (previous) {
        setenv("LANG", saved.c_str(), 1);
    } else {
        unsetenv("LANG");
    }
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(modules.Modules(),
              (std::vector<std::u16string>{Win(folder / "en-US" / "IMAGES" / "standard.dll"),
                                           Win(folder / "de-DE" / "branding.loc")}));
}

TEST(ResourceModulesTest, NoInstallFolderLoadsNothing) {
    CResourceModules modules([] { return std::u16string(); });
    modules.EnsureLoaded();
    EXPECT_TRUE(modules.Modules().empty());
}

// A string comes from the first module of the list whose table holds it.
TEST(ResourceModulesTest, AStringComesFromTheFirstModuleThatHoldsIt) {
    const fs::path folder = FreshFolder("install-strings");
    Write(folder / "stdres.dat",
          "[MODULES]\r\nstandard.loc=standard.loc\r\nbranding.loc=branding.loc\r\n");
    fs::create_directories(folder / "standard.loc");
    fs::create_directories(folder / "branding.loc");
    Write(folder / "standard.loc" / "strings.ini",
          "[Strings]\r\n1=standard one\r\n2=standard two\r\n");
    Write(folder / "branding.loc" / "strings.ini",
          "[Strings]\r\n2=branded two\r\n3=branded three\r\n");
    CResourceModules modules([&] { return Win(folder); });
    modules.EnsureLoaded();
    const struct {
        UINT id;
        bool found;
        const char16_t* text;
    } cases[] = {{1, true, u"standard one"},
                 {2, true, u"standard two"},
                 {3, true, u"branded three"},
                 {4, false, u""}};
    for (const auto& c : cases) {
        std::u16string text = u"stale";
        EXPECT_EQ(modules.LoadString(c.id, text), c.found) << c.id;
        EXPECT_EQ(text, c.text) << c.id;
    }
}

// Every text the tray, its menus and the notifier name is in the build's
// product resource module and comes from there; an id no module holds gives
// an empty text.
TEST(ResourceModulesTest, TheTraysTextsComeFromTheProductsResourceModule) {
    std::vector<UINT> ids = {103, 106, 141, 169, 170, 180, 183, 184, 186, 187, 501, 502, 641, 642};
    for (const auto& [first, last] : std::initializer_list<std::pair<UINT, UINT>>{{134, 138},
                                                                                  {149, 157},
                                                                                  {493, 497},
                                                                                  {504, 509},
                                                                                  {530, 536},
                                                                                  {600, 605},
                                                                                  {608, 616},
                                                                                  {620, 629},
                                                                                  {632, 639},
                                                                                  {643, 649}}) {
        for (UINT id = first; id <= last; ++id) {
            ids.push_back(id);
        }
    }
    const CResourceModule* module = ProductResourceLoader().GetResourceModule();
    ASSERT_NE(module, nullptr);
    for (UINT id : ids) {
        std::u16string expected;
        EXPECT_TRUE(module->LoadString(id, expected)) << id;
        std::u16string text;
        EXPECT_TRUE(LoadTarvoString(id, text)) << id;
        EXPECT_EQ(text, expected) << id;
    }
    std::u16string text = u"stale";
    EXPECT_FALSE(LoadTarvoString(9999, text));
    EXPECT_EQ(text, u"");
    EXPECT_EQ(TarvoString(9999), u"");
}

}  // namespace

#pragma GCC visibility pop
