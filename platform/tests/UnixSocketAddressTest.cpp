// Unix sockets at paths of any length: a listener bound at a path and a client
// connecting to it, each through its own address, for paths that fit
// sun_path and for paths below folders too deep for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/sockets/UnixSocketAddress.h"

namespace {

using vxplat::CUnixSocketAddress;

class UnixSocketAddress : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vxsock.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_base = folder;
    }
    void TearDown() override { std::filesystem::remove_all(m_base); }

    // A folder below the base whose path is `length` bytes long.
    std::string FolderOfLength(size_t length) {
        std::string folder = m_base;
        while (folder.size() + 1 < length) {
            const size_t count = std::min<size_t>(40, length - folder.size() - 1);
            folder += '/';
            folder.append(count, 'd');
        }
        std::filesystem::create_directories(folder);
        return folder;
    }

    std::string m_base;
};

TEST_F(UnixSocketAddress, ListensAndConnectsAtPathsOfAnyLength) {
    const size_t lengths[] = {60, 107, 108, 300, 2000};
    for (size_t length : lengths) {
        const std::string path = FolderOfLength(length - 5) + "/sock";
        ASSERT_EQ(path.size(), length);
        CUnixSocketAddress bound;
        ASSERT_TRUE(bound.Set(path)) << length;
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(listener, bound.Get(), bound.Size()), 0) << length << " " << errno;
        ASSERT_EQ(listen(listener, 4), 0);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << length;
        EXPECT_TRUE(S_ISSOCK(info.st_mode)) << length;

        CUnixSocketAddress target;
        ASSERT_TRUE(target.Set(path));
        const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, target.Get(), target.Size()), 0) << length << " " << errno;
        const int served = accept(listener, nullptr, nullptr);
        ASSERT_GE(served, 0);
        char byte = 'x';
        EXPECT_EQ(write(client, &byte, 1), 1);
        byte = 0;
        EXPECT_EQ(read(served, &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
        close(served);
        close(client);
        close(listener);
    }
}

TEST_F(UnixSocketAddress, RefusesWhatNoAddressCanHold) {
    const std::string deep = FolderOfLength(200);
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {"", EINVAL},
        {deep + "/" + std::string(100, 'n'), ENAMETOOLONG},  // the name alone is too long
        {deep + "/missing/sock", ENOENT},
    };
    for (const auto& c : cases) {
        CUnixSocketAddress address;
        errno = 0;
        EXPECT_FALSE(address.Set(c.path)) << c.path.size();
        EXPECT_EQ(errno, c.error) << c.path.size();
    }
    // Nothing connects at a path where nobody listens.
    CUnixSocketAddress nobody;
    ASSERT_TRUE(nobody.Set(deep + "/sock"));
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(connect(client, nobody.Get(), nobody.Size()), 0);
    close(client);
}

}  // namespace
