// A program of the tests started as a child process: its standard streams on
// the caller's descriptors, one descriptor left open for it, its environment
// changed, and as another user (the caller being root), groups first.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {

struct SpawnOptions {
    int stdinFd = -1;  // -1: inherited
    int stdoutFd = -1;
    int stderrFd = -1;
    int keepFd = -1;  // stays open across exec (a ready descriptor)
    uid_t uid = 0;    // 0: as the caller
    gid_t gid = 0;
    // Variables set, or unset when they have no value.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // What the child prints before exiting with 126 when it cannot become
    // the user, or nothing.
    const char* setuidFailure = nullptr;
};

// The child's pid, or -1. After the fork the child makes only calls that
// are safe there, apart from the environment changes the options ask for.
inline pid_t SpawnChild(const std::string& program, std::vector<std::string> args,
                        const SpawnOptions& options) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (options.stdinFd >= 0) {
        dup2(options.stdinFd, 0);
    }
    if (options.stdoutFd >= 0) {
        dup2(options.stdoutFd, 1);
    }
    if (options.stderrFd >= 0) {
        dup2(options.stderrFd, 2);
    }
    if (options.keepFd >= 0) {
        fcntl(options.keepFd, F_SETFD, 0);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    if (options.uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0)) {
        if (options.setuidFailure != nullptr) {
            std::printf("%s\n", options.setuidFailure);
            std::fflush(stdout);
        }
        _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace vxtest
