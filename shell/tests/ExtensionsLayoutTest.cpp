// The installation layout places each file manager's shim where that file
// manager loads extensions from, with the note that names the installation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/layout/tests/LayoutHarness.h"

namespace fs = std::filesystem;

// Creates an installation and checks that each shim and its note land in the right folder:
// nautilus and nemo below the installation root, caja in the folder named on the command line.
TEST(ExtensionsLayout, ShimsGoWhereTheirFileManagersLook) {
    vxlayouttest::CInstallation installation;
    const std::string cajaFolder = vxlayouttest::TestRoot() + "/system-caja";
    ASSERT_TRUE(installation.Create({"--extensions", "caja=" + cajaFolder}))
        << installation.Error();
    struct Case {
        std::string folder;
        const char* file;
    } cases[] = {
        {installation.Root() + "/extensions/nautilus", "libvorsync-nautilus.so"},
        {installation.Root() + "/extensions/nemo", "libvorsync-nemo.so"},
        {cajaFolder, "libvorsync-caja.so"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(fs::exists(fs::path(c.folder) / c.file)) << c.file;
        std::ifstream note(fs::path(c.folder) / (std::string(c.file) + ".install"));
        std::string folder;
        std::getline(note, folder);
        // Compares the note's first line as a location on disk, so another spelling of the same
        // folder also passes.
        EXPECT_TRUE(fs::equivalent(folder, installation.Folder())) << c.file;
    }
    EXPECT_TRUE(fs::exists(fs::path(installation.Folder()) / "libvxshellcore.so"));
    // The folder given for caja is used instead of one beside the others, not in addition.
    EXPECT_FALSE(fs::exists(installation.Root() + "/extensions/caja"));
}
