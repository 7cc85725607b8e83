// The resource modules found through the install folder's module list: a
// missing entry is skipped, the others load in their order, a localized module
// is taken for the user's language, and the loading runs once however many
// threads ask first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/text/Utf.h"
#include "ui/host/ResourceModules.h"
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

}  // namespace

#pragma GCC visibility pop
