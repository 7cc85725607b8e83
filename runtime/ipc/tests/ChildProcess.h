// A program of the build run as a child process, optionally as another user,
// with a pipe to its input and one from its output: the second process of the
// channel, global-event and client-code tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tests/SpawnChild.h"

namespace ipctest {

// Long enough for any machine; only a broken child or test waits this long.
inline constexpr int kChildFailsafeMs = 60000;

class CChildProcess {
public:
    // A user that cannot be taken on makes the child print "setuid-failed".
    CChildProcess(const std::string& program, std::vector<std::string> args,
                  const char* user = nullptr) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        vxtest::SpawnOptions options;
        options.stdinFd = in[0];
        options.stdoutFd = out[1];
        options.setuidFailure = "setuid-failed";
        if (user != nullptr) {
            const passwd* account = getpwnam(user);
            // An unknown user is one no process can become.
            options.uid = account ? account->pw_uid : uid_t(-1);
            options.gid = account ? account->pw_gid : gid_t(-1);
        }
        m_pid = vxtest::SpawnChild(std::string(VX_BIN_DIR "/") + program, std::move(args), options);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;
    ~CChildProcess() {
        Finish();
        if (m_output >= 0) {
            close(m_output);
        }
    }
    // The next line the child prints, without its end; empty at its end, or
    // when the child says nothing for the failsafe time.
    std::string Line() {
        size_t end;
        while ((end = m_buffer.find('\n')) == std::string::npos) {
            pollfd wait{m_output, POLLIN, 0};
            char chunk[4096];
            const ssize_t got = m_output >= 0 && PollOnce(wait) == 1
                                    ? read(m_output, chunk, sizeof(chunk))
                                    : 0;
            if (got <= 0) {
                return "";
            }
            m_buffer.append(chunk, size_t(got));
        }
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
    }
    // Writes to the child's input.
    bool Write(const std::string& text) {
        return m_input >= 0 && write(m_input, text.data(), text.size()) == ssize_t(text.size());
    }
    // Nothing once the child is gone: kill(-1) would reach every process.
    void Signal(int number) {
        if (m_pid > 0) {
            kill(m_pid, number);
        }
    }
    // Ends the child's input; a child that serves until then ends.
    void CloseInput() {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
    }
    // Ends the child's input and waits for it to end; a child still there
    // at the failsafe time is killed, so that a stuck child fails its test
    // instead of holding it for ever. False when the child had to be killed.
    bool Finish() {
        CloseInput();
        if (m_pid <= 0) {
            return true;
        }
        bool ended = true;
        const int handle = int(syscall(SYS_pidfd_open, m_pid, 0));
        if (handle >= 0) {
            pollfd wait{handle, POLLIN, 0};
            if (PollOnce(wait) != 1) {
                kill(m_pid, SIGKILL);
                ended = false;
            }
            close(handle);
        }
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return ended;
    }

    // The child's process id; -1 once it is gone.
    pid_t Pid() const { return m_pid; }

private:
    // poll() on one descriptor for the failsafe time; a signal does not end
    // the wait early.
    static int PollOnce(pollfd& wait) {
        int ready;
        do {
            ready = poll(&wait, 1, kChildFailsafeMs);
        } while (ready < 0 && errno == EINTR);
        return ready;
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;  // read, not yet taken as lines
};

}  // namespace ipctest
