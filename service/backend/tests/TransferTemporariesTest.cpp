#include <gtest/gtest.h>

#include "service/backend/TransferTemporaries.h"
#include "service/backend/tests/BackendFileFixture.h"

namespace {

class TransferTemporariesTest : public BackendFileFixture {};

// Below a sync folder the temporaries go to its cache folder, however deep
// the target; elsewhere they stay beside the target.
TEST_F(TransferTemporariesTest, TemporariesGoToTheNearestCacheFolder) {
    EXPECT_EQ(TransferTemporaryFolder(Path("a.txt")), m_folder);
    std::filesystem::create_directories(Host(".kx.cache"));
    std::filesystem::create_directories(Host("d/e"));
    EXPECT_EQ(TransferTemporaryFolder(Path("a.txt")), Path(".kx.cache"));
    EXPECT_EQ(TransferTemporaryFolder(Path("d\\e\\b.txt")), Path(".kx.cache"));
}

// Only names a transfer gives are removed; a user's file of a like name stays.
TEST_F(TransferTemporariesTest, SweepRemovesOnlyTransferTemporaries) {
    std::filesystem::create_directories(Host(".kx.cache"));
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {".kx.cache/kx1.TMP", true},      {".kx.cache/kx1A2F.TMP", true},
        {".kx.cache/kx.TMP", false},      {".kx.cache/kxG1.TMP", false},
        {".kx.cache/kx1.tmp", false},     {".kx.cache/kx1.TMP.txt", false},
        {".kx.cache/orve.ini", false},    {".kx.cache/KX1.TMP", false},
    };
    for (const auto& c : cases) {
        Write(c.name, "x");
    }
    Write("kx2.TMP", "beside the target, in the user's folder");
    EXPECT_EQ(SweepTransferTemporaries(Path(".kx.cache")), 2u);
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(Host(c.name)), !c.removed) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(Host("kx2.TMP")));
    EXPECT_EQ(SweepTransferTemporaries(Path("missing")), 0u);
}

}  // namespace
