// Test entry point: every test process gets a root folder of its own below
// VX_TEST_ROOT_BASE, so that test cases which CTest runs in parallel never
// share stores, sockets or files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::filesystem::path root;
    if (const char* base = std::getenv("VX_TEST_ROOT_BASE"); base != nullptr && *base != '\0') {
        root = std::filesystem::path(base) / std::to_string(getpid());
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        std::filesystem::create_directories(root);
        setenv("VX_ROOT", root.c_str(), 1);
    }
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0 && !root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    return result;
}
