// A cache opened on a database of its own below the test's root, with the
// store module taken from the build folder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "service/cache/VorNodeBank.h"

#pragma GCC visibility push(hidden)

namespace nodebanktest {

inline constexpr const char16_t* kSid = u"S-1-22-1-1000";
inline constexpr const char16_t* kVault = u"4711";

// %APPDATA% and %VorDS% for this process: the folder given and the build's
// module folder.
void UseAppDataFolder(const std::filesystem::path& hostFolder);
std::filesystem::path AppDataFolder();
std::filesystem::path DatabaseFile();
std::u16string WindowsPath(const std::filesystem::path& hostPath);

CFileFolderOperation* NewOperation();
// A record of a row to write: the path's last component is its name.
CFileFolderOperation* NewItem(const std::u16string& path, bool folder, int32_t state = 2,
                              const std::u16string& sid = kSid,
                              const std::u16string& vault = kVault);

class NodeBankTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Reopens the same file with a new cache object.
    void Reopen();
    // A second connection straight to the file, past the cache.
    sqlite3* Raw();
    int64_t Count(const std::string& sql);

    CVorNodeBank* bank = nullptr;
    sqlite3* raw = nullptr;
};

}  // namespace nodebanktest

#pragma GCC visibility pop
