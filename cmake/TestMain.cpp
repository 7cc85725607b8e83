// Test entry point: every test process gets a root folder of its own below
// VX_TEST_ROOT_BASE, so that test cases which CTest runs in parallel never
// share stores, sockets or files. A binary started by hand, without that
// variable, gets one below the temporary folder: no test ever runs against the
// real home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::filesystem::path base;
    if (const char* given = std::getenv("VX_TEST_ROOT_BASE"); given != nullptr && *given != '\0') {
        base = given;
    } else {
        base = std::filesystem::temp_directory_path() / "vx-test-roots";
    }
    const std::filesystem::path root = base / std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::filesystem::create_directories(root);
    setenv("VX_ROOT", root.c_str(), 1);
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0) {
        std::filesystem::remove_all(root, ignored);
    }
    return result;
}
