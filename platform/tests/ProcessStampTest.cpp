// Live processes told apart by start time, as the settings daemon's session
// table relies on: a child of a test user, a zombie and a reaped process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/identity/Session.h"

namespace {

using vxplat::LiveProcessStamp;
using vxplat::ProcessStamp;

// Reads one byte from the child; false when it ended instead or the deadline
// passed.
bool AwaitChild(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, 20000) == 1 && read(fd, &byte, 1) == 1;
}

TEST(ProcessStamp, OwnProcessAndPidsThatNameNoProcess) {
    const std::optional<ProcessStamp> own = LiveProcessStamp(uint32_t(getpid()));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->uid, geteuid());
    EXPECT_EQ(LiveProcessStamp(uint32_t(getpid()))->startTime, own->startTime);
    for (uint32_t pid : {0u, 0x40000000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(LiveProcessStamp(pid).has_value()) << pid;
    }
}

// The child runs as vxtest1 and renames itself with spaces and parentheses,
// which the stat line's name field then holds: the start time read must not
// move with it.
TEST(ProcessStamp, ChildOfATestUserThenZombieThenReaped) {
    ASSERT_EQ(geteuid(), 0u) << "the child switches to the test user vxtest1";
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up must create the user vxtest1";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        close(go[1]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(126);
        }
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        prctl(PR_SET_NAME, "a) S 1 2 (b");
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1);
        }
        // Ends when the test closes its end of go.
        _exit(read(go[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    // Any failure below closes go, which ends the child.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                close(fd);
        }
    } goCloser{go[1]}, readyCloser{ready[0]};
    ASSERT_TRUE(AwaitChild(ready[0]));
    const std::optional<ProcessStamp> before = LiveProcessStamp(uint32_t(child));
    char byte = 1;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    ASSERT_TRUE(AwaitChild(ready[0]));
    const std::optional<ProcessStamp> renamed = LiveProcessStamp(uint32_t(child));
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(before->uid, uid);
    EXPECT_EQ(renamed->uid, uid);
    EXPECT_EQ(renamed->startTime, before->startTime);
    EXPECT_GE(before->startTime, LiveProcessStamp(uint32_t(getpid()))->startTime);

    // Exited but not reaped: a zombie is no live process.
    close(go[1]);
    goCloser.fd = -1;
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(LiveProcessStamp(uint32_t(child)).has_value());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(LiveProcessStamp(uint32_t(child)).has_value());
}

}  // namespace
