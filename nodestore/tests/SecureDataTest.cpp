// Protected data under the machine key, the key container, random bytes and
// the secure delete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "nodestore/Common/ServicePluginObject.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/SecureData.h"

using namespace Nimbol;

// Runs the protected-data helpers against a machine key file in the test's own temporary folder.
// The fixture points the shared key path there before each test and clears it afterwards, so
// sealing and opening within a test use one key unless the test switches paths. The tests go from
// raw sealed bytes through CSecureData's accessor and the container's views to random filling and
// file deletion.
class SecureDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = nodestoretest::MakeTempFolder("securedata");
        // Only the path is set here: the fixture creates neither "keys" nor the file, yet the
        // first test expects the file to exist once ProtectBytes has run.
        SetMachineKeyPath((m_folder / "keys" / "machine.key").string());
    }
    void TearDown() override {
        SetMachineKeyPath({});
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(m_folder, ignored);
    }
    std::filesystem::path m_folder;
};

TEST_F(SecureDataTest, SealedBytesOpenOnlyUnderTheSameMachineKeyAndEntropy) {
    const std::string secret = "database key bytes";
    std::vector<uint8_t> sealed;
    const uint8_t entropy[] = {1, 2, 3};
    ASSERT_EQ(ProtectBytes(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), entropy,
                           sizeof(entropy), &sealed),
              S_OK);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), secret.begin(), secret.end()),
              sealed.end());
    struct stat info {};
    ASSERT_EQ(::stat((m_folder / "keys" / "machine.key").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    CSecureBuffer plain;
    ASSERT_EQ(UnprotectBytes(sealed, entropy, sizeof(entropy), &plain), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.Data()), plain.Size()), secret);
    const uint8_t otherEntropy[] = {1, 2, 4};
    EXPECT_NE(UnprotectBytes(sealed, otherEntropy, sizeof(otherEntropy), &plain), S_OK);
    std::vector<uint8_t> flipped = sealed;
    // One changed bit must make opening fail, not return altered plain bytes.
    flipped.back() ^= 1;
    EXPECT_NE(UnprotectBytes(flipped, entropy, sizeof(entropy), &plain), S_OK);

    // Another machine: another machine key.
    SetMachineKeyPath((m_folder / "other" / "machine.key").string());
    EXPECT_NE(UnprotectBytes(sealed, entropy, sizeof(entropy), &plain), S_OK);
}

TEST_F(SecureDataTest, AccessWritesBackAndKeepsGivenEntropy) {
    CSecureData empty;
    {
        // The scope ends the access before the sizes below are read, because the new bytes are
        // written back by then.
        CSecureDataAccess access(&empty, true);
        EXPECT_EQ(access.GetSize(), 0u);
        access.SetBytes(reinterpret_cast<const uint8_t*>("abc"), 3);
    }
    EXPECT_GT(empty.ProtectedSize(), 3u);
    EXPECT_EQ(empty.EntropySize(), 32u);
    {
        CSecureDataAccess access(&empty, false);
        ASSERT_EQ(access.GetSize(), 3u);
        EXPECT_EQ(std::memcmp(access.GetData(), "abc", 3), 0);
    }
    const uint8_t entropy[] = {9, 9};
    CSecureData given(entropy, sizeof(entropy));
    given.EnsureEntropy();
    // The two given bytes stay; the object above, which was given none, ended up with 32.
    EXPECT_EQ(given.EntropySize(), 2u);
}

TEST_F(SecureDataTest, KeyContainerSealsOnFirstView) {
    CServicePluginObject container;
    {
        std::unique_ptr<CServicePluginObjectView> view;
        ASSERT_EQ(container.OpenView(&view, false), S_OK);
        EXPECT_EQ(view->GetSize(), 0u);
    }
    container.SetBytes(reinterpret_cast<const uint8_t*>("late"), 4);  // sealed: ignored
    {
        std::unique_ptr<CServicePluginObjectView> view;
        ASSERT_EQ(container.OpenView(&view, true), S_OK);
        view->SetBytes(reinterpret_cast<const uint8_t*>("key!"), 4);
    }
    std::unique_ptr<CServicePluginObjectView> view;
    ASSERT_EQ(container.OpenView(&view, false), S_OK);
    ASSERT_EQ(view->GetSize(), 4u);
    // "late" and "key!" are both four bytes long, so only this comparison shows which write was
    // kept.
    EXPECT_EQ(std::memcmp(view->GetData(), "key!", 4), 0);
}

// Random key bytes are uniform: no byte value is missing from a large
// sample, and zero is never produced by the non-zero filler.
TEST_F(SecureDataTest, RandomBytesCoverEveryValue) {
    // 65536 bytes give each of the 256 values about 256 expected hits, so a missing value by pure
    // chance is practically impossible.
    std::vector<uint8_t> bytes(1 << 16);
    ASSERT_TRUE(FillRandomBytes(bytes.data(), bytes.size()));
    std::vector<int> seen(256);
    for (uint8_t b : bytes) {
        ++seen[b];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
    // The same buffer is refilled: it is known to hold zeros from the first fill, so any byte left
    // unwritten could show up in the count.
    ASSERT_TRUE(FillRandomNonZero(bytes.data(), bytes.size()));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 0);
}

TEST_F(SecureDataTest, SecureDeleteRemovesTheFileAndRefusesBadArguments) {
    for (uint32_t passes : {0u, 3u, 9u}) {
        const auto file = m_folder / ("victim" + std::to_string(passes));
        // The temporary stream closes at the end of this statement, so all 5000 bytes are written
        // out before the delete starts.
        std::ofstream(file) << std::string(5000, 's');
        EXPECT_EQ(SecureDeleteFile(file.string(), passes), S_OK) << passes;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Only the file itself is left behind nowhere: no temporary names remain.
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
        EXPECT_EQ(entry.path().filename().string().rfind("Vor", 0), std::string::npos)
            << entry.path();
    }
    const auto file = m_folder / "kept";
    std::ofstream(file) << "x";
    EXPECT_EQ(SecureDeleteFile("relative/kept", 1), E_HANDLE);
    EXPECT_EQ(SecureDeleteFile(file.string(), 10), E_INVALIDARG);
    EXPECT_EQ(SecureDeleteFile(m_folder.string(), 1), E_INVALIDARG);
    EXPECT_EQ(SecureDeleteFile((m_folder / "missing").string(), 1), E_HANDLE);
    // The call with 10 passes named this very file, so a refused pass count must leave it in
    // place.
    EXPECT_TRUE(std::filesystem::exists(file));
}
