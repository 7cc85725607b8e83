// For the settings module's tests, peer and benchmark: a settings daemon of
// the caller's own (vxsetd started with fork/exec, its readiness read from a
// pipe, never waited for by sleeping) and vxSet.dll loaded the way the object
// scheme loads a module.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/tests/SpawnChild.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/VorFactory.h"

namespace vxsettest {

inline constexpr int kDeadlineMs = 20000;

// vxsetd over a state folder and socket below root; its clients find it
// through VX_SETTINGS_SOCKET, which Start sets for this process and its
// children.
class CDaemon {
public:
    ~CDaemon() { Stop(); }

    // False when the daemon did not start within the deadline.
    bool Start(const std::string& binDir, const std::string& root) {
        std::filesystem::create_directories(root);
        m_socket = root + "/vxsetd.sock";
        setenv("VX_SETTINGS_SOCKET", m_socket.c_str(), 1);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return false;
        }
        const std::string program = binDir + "/vxsetd";
        vxtest::SpawnOptions options;
        options.keepFd = ready[1];
        m_pid = vxtest::SpawnChild(program,
                                   {"--state", root + "/state", "--socket", m_socket, "--ready-fd",
                                    std::to_string(ready[1])},
                                   options);
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        const bool started =
            m_pid > 0 && poll(&p, 1, kDeadlineMs) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return started;
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    const std::string& Socket() const { return m_socket; }

private:
    pid_t m_pid = -1;
    std::string m_socket;
};

// A child program with its stdout on a pipe, read line by line.
class CChild {
public:
    ~CChild() { Kill(); }

    // As another user when uid is not 0 (the caller runs as root).
    bool Start(const std::string& program, std::vector<std::string> args, uid_t uid = 0,
               gid_t gid = 0) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        vxtest::SpawnOptions options;
        options.stdoutFd = out[1];
        options.uid = uid;
        options.gid = gid;
        m_pid = vxtest::SpawnChild(program, std::move(args), options);
        close(out[1]);
        m_out = out[0];
        return m_pid > 0;
    }

    // The next line, or "" when timeoutMs passes or the child ends.
    std::string ReadLine(int timeoutMs = kDeadlineMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
                return "";
            }
            char chunk[4096];
            const ssize_t got = read(m_out, chunk, sizeof(chunk));
            if (got <= 0) {
                return "";
            }
            m_buffer.append(chunk, size_t(got));
        }
    }

    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
        }
        Wait();
    }

    // The exit status.
    int Wait() {
        int status = -1;
        if (m_pid > 0) {
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

// vxSet.dll from binDir, kept loaded for the process's life (subscriptions
// may call into it until exit).
inline PFN_GetFactory LoadVxSet(const std::string& binDir) {
    void* module = dlopen((binDir + "/vxSet.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    return module ? reinterpret_cast<PFN_GetFactory>(dlsym(module, "GetFactory")) : nullptr;
}

// An object of the module asked for T; null on failure.
template <class T>
T* CreateVxSetObject(PFN_GetFactory getFactory, REFCLSID objectId, REFIID iid) {
    IVorFactory* factory = nullptr;
    if (!getFactory || FAILED(getFactory(objectId, &factory)) || !factory) {
        return nullptr;
    }
    void* object = nullptr;
    const HRESULT hr = factory->CreateInstance(iid, &object);
    factory->Release();
    return SUCCEEDED(hr) ? static_cast<T*>(object) : nullptr;
}

}  // namespace vxsettest
