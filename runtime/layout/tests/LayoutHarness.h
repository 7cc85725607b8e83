// For tests that run programs from a real installation: a settings daemon of
// the test's own and an installation laid out by vxlayout below the test's
// VX_ROOT, and a child process whose standard error is kept.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tests/SpawnChild.h"
#include "runtime/vxset/tests/VxSetHarness.h"

namespace vxlayouttest {

inline std::string TestRoot() {
    const char* root = std::getenv("VX_ROOT");
    return root ? root : "/tmp";
}

// A program run with extra environment, its standard error on a pipe and, on
// request, a descriptor it writes one byte to once it is ready.
class CProgram {
public:
    ~CProgram() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
    }

    // The program runs as that user (the caller being root), groups first.
    void RunAs(uid_t uid, gid_t gid) {
        m_uid = uid;
        m_gid = gid;
    }

    bool Start(const std::string& program, std::vector<std::string> args,
               const std::vector<std::pair<std::string, std::string>>& environment,
               bool withReadyFd) {
        int err[2];
        int ready[2] = {-1, -1};
        if (pipe2(err, O_CLOEXEC) != 0 || (withReadyFd && pipe2(ready, O_CLOEXEC) != 0)) {
            return false;
        }
        if (withReadyFd) {
            args.push_back("--ready-fd");
            args.push_back(std::to_string(ready[1]));
        }
        vxtest::SpawnOptions options;
        options.stderrFd = err[1];
        options.keepFd = ready[1];
        options.uid = m_uid;
        options.gid = m_gid;
        for (const auto& [name, value] : environment) {
            // An empty value unsets the variable.
            options.environment.emplace_back(
                name, value.empty() ? std::nullopt : std::optional<std::string>(value));
        }
        m_pid = vxtest::SpawnChild(program, std::move(args), options);
        close(err[1]);
        m_err = err[0];
        if (withReadyFd) {
            close(ready[1]);
            m_ready = ready[0];
        }
        return m_pid > 0;
    }

    // True once the program wrote its ready byte; false when it ended first
    // or the deadline passed.
    bool WaitReady() {
        pollfd p{m_ready, POLLIN, 0};
        char byte = 0;
        return m_ready >= 0 && poll(&p, 1, vxsettest::kDeadlineMs) == 1 &&
               read(m_ready, &byte, 1) == 1;
    }

    void Signal(int number) {
        if (m_pid > 0) {
            kill(m_pid, number);
        }
    }

    // The exit status (-1 when it did not exit normally, the signal that ended
    // it then named after its standard error); its standard error is read to
    // the end first.
    int Wait() {
        if (m_err >= 0) {
            char chunk[4096];
            ssize_t got;
            while ((got = read(m_err, chunk, sizeof(chunk))) > 0) {
                m_stderr.append(chunk, size_t(got));
            }
            close(m_err);
            m_err = -1;
        }
        if (m_ready >= 0) {
            close(m_ready);
            m_ready = -1;
        }
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        if (WIFSIGNALED(status)) {
            m_stderr += "\n(ended by signal " + std::to_string(WTERMSIG(status)) + ")";
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Stderr() const { return m_stderr; }

private:
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    pid_t m_pid = -1;
    int m_err = -1;
    int m_ready = -1;
    std::string m_stderr;
};

// A daemon of the test's own and an installation under <base>/installation
// (base: the test's VX_ROOT unless given).
class CInstallation {
public:
    // Starts the daemon and lays the installation out with the extra
    // arguments; false with the layout's message in Error().
    bool Create(const std::vector<std::string>& extraArgs = {}, std::string base = {}) {
        if (base.empty()) {
            base = TestRoot();
        }
        m_root = base + "/installation";
        if (!m_daemon.Start(VX_BIN_DIR, base + "/daemon")) {
            m_error = "the settings daemon did not start";
            return false;
        }
        return LayOut(extraArgs);
    }

    // Runs vxlayout over the same root again.
    bool LayOut(const std::vector<std::string>& extraArgs = {}) {
        std::vector<std::string> args{"--root", m_root, "--bin", VX_BIN_DIR};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        CProgram layout;
        if (!layout.Start(std::string(VX_BIN_DIR) + "/vxlayout", args, {}, false)) {
            return false;
        }
        const int status = layout.Wait();
        m_error = layout.Stderr();
        return status == 0;
    }

    const std::string& Root() const { return m_root; }
    std::string Folder() const { return m_root + "/install"; }
    const std::string& Error() const { return m_error; }
    const std::string& Socket() const { return m_daemon.Socket(); }

private:
    vxsettest::CDaemon m_daemon;
    std::string m_root;
    std::string m_error;
};

}  // namespace vxlayouttest
