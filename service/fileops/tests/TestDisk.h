// An empty folder of the running test's own below the test root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#pragma GCC visibility push(hidden)

namespace fileopstest {

inline std::filesystem::path FreshTestFolder() {
    const char* root = std::getenv("VX_ROOT");
    EXPECT_NE(root, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path folder =
        std::filesystem::path(root ? root : ".") / "disk" / info->test_suite_name() / info->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace fileopstest

#pragma GCC visibility pop
