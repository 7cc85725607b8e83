// A program of the tests started as a child process: its standard streams on
// the caller's descriptors, one descriptor left open for it, its environment
// changed, and as another user (the caller being root), groups first.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <string_view>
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

// The child's pid, or -1. Everything that allocates (the arguments, the
// environment) is made before the fork: the tests fork from processes with
// many threads, and after the fork only async-signal-safe calls are made.
inline pid_t SpawnChild(const std::string& program, std::vector<std::string> args,
                        const SpawnOptions& options) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const auto& change : options.environment) {
            replaced = replaced || change.first == name;
        }
        if (!replaced) {
            variables.emplace_back(variable);
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const std::string failure =
        options.setuidFailure != nullptr ? std::string(options.setuidFailure) + "\n" : "";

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
    if (options.uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0)) {
        [[maybe_unused]] const ssize_t written = write(1, failure.data(), failure.size());
        _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

}  // namespace vxtest
