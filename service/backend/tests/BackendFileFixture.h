// A folder of the test's own below the redirected root, with host and
// Windows-form paths of its files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"

// Each test gets a folder named after itself, reached in two forms: Host() for the standard
// library calls that prepare and check files, Path() for code that takes Windows paths. A subclass
// with its own TearDown has to call this one, or the folder stays behind.
class BackendFileFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_host = std::filesystem::path(TempHostPath()) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A run that broke off before TearDown may have left files here, which CountTempFiles and
        // existence checks would pick up.
        std::filesystem::remove_all(m_host);
        std::filesystem::create_directories(m_host);
        m_folder = HostPathToWindows(m_host.string()).windowsPath;
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override { std::filesystem::remove_all(m_host); }

    std::u16string Path(const char* name) const {
        return m_folder + u"\\" + std::u16string(name, name + std::char_traits<char>::length(name));
    }
    std::filesystem::path Host(const char* name) const { return m_host / name; }
    void Write(const char* name, const std::string& bytes) const {
        std::ofstream(Host(name), std::ios::binary) << bytes;
    }
    std::string Read(const char* name) const {
        std::ifstream in(Host(name), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // Files whose names start with "kx": temporary files left behind.
    int CountTempFiles() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_host)) {
            // With position 0, rfind can match only at the start, so "akx1" does not count.
            count += entry.path().filename().string().rfind("kx", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    static std::string RandomBytes(size_t count, uint32_t seed) {
        // The standard fixes this generator's output, so a seed gives the same bytes on every run.
        std::mt19937 random(seed);
        std::string bytes(count, '\0');
        for (char& c : bytes) {
            c = char(random());
        }
        return bytes;
    }

    std::filesystem::path m_host;
    std::u16string m_folder;
};
