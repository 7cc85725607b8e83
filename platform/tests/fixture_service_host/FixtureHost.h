// Test side of the service host fixture: starts vx_service_host_fixture with
// pipes on its standard input and output, sends it commands and waits for its
// answers (a blocking read, never a sleep).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class CFixtureServiceHost {
public:
    CFixtureServiceHost() = default;
    CFixtureServiceHost(const CFixtureServiceHost&) = delete;
    CFixtureServiceHost& operator=(const CFixtureServiceHost&) = delete;
    ~CFixtureServiceHost() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Reap();
        }
        CloseFds();
    }

    // Runs the service with the stop wait hint; true once the host is registered.
    bool Start(const std::string& binDir, const std::string& service, unsigned stopWaitHintMs) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        const std::string program = binDir + "/vx_service_host_fixture";
        const std::string hint = std::to_string(stopWaitHintMs);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), service.c_str(), hint.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0 && WaitFor("ready");
    }

    // Sends a command and waits for its "ok".
    bool Command(const std::string& command) {
        const std::string line = command + "\n";
        return ::write(m_in, line.data(), line.size()) == ssize_t(line.size()) && WaitFor("ok");
    }

    // Waits for the line (other lines are noted and skipped); false at end of output.
    bool WaitFor(const std::string& expected) {
        if (expected == "term" && m_sawTerm) {
            return true;
        }
        std::string line;
        char c;
        while (::read(m_out, &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line == "term") {
                m_sawTerm = true;
            }
            if (line == expected) {
                return true;
            }
            line.clear();
        }
        return false;
    }

    // Tells the host to stop and waits until its process is gone.
    bool Exit() { return Command("exit") && Reap() == 0; }

    // Leaves the process exited but not waited for (a zombie).
    bool ExitWithoutReaping() { return Command("exit"); }

    int Reap() {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t Pid() const { return m_pid; }

private:
    void CloseFds() {
        if (m_in >= 0) {
            ::close(m_in);
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_sawTerm = false;
};
