// A program of the build run as a child process, optionally as another user,
// with a pipe to its input and one from its output: the second process of the
// channel, global-event and client-code tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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
        const passwd* account = user ? getpwnam(user) : nullptr;
        const uid_t uid = account ? account->pw_uid : 0;
        const gid_t gid = account ? account->pw_gid : 0;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (user &&
                (!account || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
                std::printf("setuid-failed\n");
                _exit(1);
            }
            std::string path = std::string(VX_BIN_DIR "/") + program;
            std::vector<char*> argv{path.data()};
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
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
            const ssize_t got = m_output >= 0 && poll(&wait, 1, kChildFailsafeMs) == 1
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
    // Ends the child's input and waits for it.
    void Finish() {
        CloseInput();
        if (m_pid > 0) {
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;  // read, not yet taken as lines
};

}  // namespace ipctest
