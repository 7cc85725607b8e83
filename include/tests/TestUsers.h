// The test users the set-up creates (vxtest1, vxtest2): their ids, and a body
// run in a child process as one of them. Tests that need them fail, never
// skip, when they cannot be had.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testusers {

// Runs body in a child process as the named test user; its exit code, or -1.
// prepare runs in the child before it becomes the user.
inline int RunAs(const char* user, const std::function<int()>& body,
                 const std::function<void()>& prepare = nullptr) {
    const passwd* account = getpwnam(user);
    if (!account) {
        return -1;
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const pid_t child = fork();
    if (child == 0) {
        if (prepare) {
            prepare();
        }
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(101);
        }
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

inline uid_t UidOf(const char* user) {
    const passwd* account = getpwnam(user);
    return account ? account->pw_uid : uid_t(-1);
}

inline gid_t GidOf(const char* user) {
    const passwd* account = getpwnam(user);
    return account ? account->pw_gid : gid_t(-1);
}

}  // namespace testusers
