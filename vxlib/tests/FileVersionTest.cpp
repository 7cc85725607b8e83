// The file-version reader against this test program, which states its own
// version, and against copies of it spoilt in the ways a file can be.
#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "vxlib/Include/ModuleVersion.h"
#include "vxlib/Runtime/vxFileVersion.h"

// The text lands in this program's own image as plain bytes, so the first test can both read it
// through the reader and search for it in order to spoil it.
VX_MODULE_VERSION("7.8.9.10")

namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::u16string Windows(const std::filesystem::path& host) {
    return HostPathToWindows(host.string()).windowsPath;
}

TEST(FileVersion, IsReadFromTheModulesFileAndSpoiltFilesAreRefused) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::u16string version = u"stale";
    ASSERT_EQ(vxLib::GetFileVersionText(Windows(self).c_str(), version), S_OK);
    EXPECT_EQ(version, u"7.8.9.10");

    const std::filesystem::path folder =
        std::filesystem::path(TempHostPath()) / ("file-version-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string image = ReadAll(self);
    // The terminator is part of the search, so a longer text that merely begins with these
    // characters does not match.
    const size_t text = image.find(std::string("7.8.9.10") + '\0');
    ASSERT_NE(text, std::string::npos);
    // Overwrites bytes in place on a fresh copy, so the length and the other offsets stay the same
    // and no damage carries over to the next case.
    auto spoilt = [&](size_t at, const std::string& bytes) {
        std::string copy = image;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    const HRESULT bad = HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT);
    // The version has eight characters, so text + 8 is its terminator and text + 1 its first dot.
    // The 200-byte cut keeps the ELF header but loses what lies further on, and a 1 at EI_CLASS
    // marks a 32-bit module.
    struct Case {
        const char* name;
        std::string bytes;
        HRESULT expected;
    } const cases[] = {
        {"no terminator", spoilt(text + 8, "9"), bad},
        {"not plain text", spoilt(text + 1, "\n"), bad},
        {"empty", spoilt(text, std::string(1, '\0')), bad},
        {"cut before its sections", image.substr(0, 200), bad},
        {"not a module", "just text", bad},
        {"empty file", "", bad},
        {"another class of module", spoilt(EI_CLASS, "\x01"), bad},
    };
    for (const Case& c : cases) {
        const std::filesystem::path file = folder / "module.dll";
        // The stream is a temporary that closes at the end of the statement, so the bytes are
        // written before the reader opens the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        // Refilled for each case, so the check for an empty version proves that a failed read
        // clears the caller's string.
        version = u"stale";
        EXPECT_EQ(vxLib::GetFileVersionText(Windows(file).c_str(), version), c.expected) << c.name;
        EXPECT_TRUE(version.empty()) << c.name;
    }
    EXPECT_EQ(vxLib::GetFileVersionText(Windows(folder / "missing.dll").c_str(), version),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(vxLib::GetFileVersionText(nullptr, version), E_INVALIDARG);
    std::filesystem::remove_all(folder);
}

TEST(FileVersion, AModuleThatStatesNoVersionHasNone) {
    // The runtime library states none.
    const std::filesystem::path library = std::filesystem::path(VX_BIN_DIR) / "vxL120U.dll";
    std::u16string version;
    EXPECT_EQ(vxLib::GetFileVersionText(Windows(library).c_str(), version),
              HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT));
}

}  // namespace
