// The test's end of login_server_peer: the peer serves the channels it is
// given, and the test reads each request and writes its answer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "include/tests/loginpeer/ArchiveText.h"
#include "platform/text/Format.h"
#include "platform/types/Guid.h"

namespace logintest {

// Long enough for any machine; only a broken peer or client waits this long.
inline constexpr int kPeerFailsafeMs = 60000;

// The peer process with a pipe each way; its arguments are
// "<channel>=<command id>[,<command id>...]".
class CServerPeer {
public:
    struct Request {
        std::string channel;
        GUID command{};
        vxLib::CVorPtr<IVorDataObject> data;
    };

    explicit CServerPeer(const std::vector<std::string>& channels) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::string path = VX_BIN_DIR "/login_server_peer";
            std::vector<std::string> args = channels;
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
    CServerPeer(const CServerPeer&) = delete;
    CServerPeer& operator=(const CServerPeer&) = delete;
    ~CServerPeer() {
        CloseInput();
        if (m_pid > 0) {
            waitpid(m_pid, nullptr, 0);
        }
        if (m_output >= 0) {
            close(m_output);
        }
    }

    // The peer ends; a request it still holds fails.
    void CloseInput() {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
    }

    // The next line, without its end; empty at the end of the output.
    std::string Line() {
        size_t end;
        while ((end = m_buffer.find('\n')) == std::string::npos) {
            pollfd wait{m_output, POLLIN, 0};
            char chunk[4096];
            const ssize_t got =
                poll(&wait, 1, kPeerFailsafeMs) == 1 ? read(m_output, chunk, sizeof chunk) : 0;
            if (got <= 0) {
                return "";
            }
            m_buffer.append(chunk, size_t(got));
        }
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
    }

    Request Next() {
        Request request;
        const std::string line = Line();
        char channel[256] = {};
        char command[64] = {};
        int used = 0;
        if (std::sscanf(line.c_str(), "request %255s %63s %n", channel, command, &used) < 2) {
            ADD_FAILURE() << "no request: \"" << line << "\"";
            return request;
        }
        request.channel = channel;
        request.command = GuidFromStringA(command).value_or(GUID{});
        request.data = ObjectFromText(line.substr(size_t(used)));
        return request;
    }

    void Answer(HRESULT result, IVorDataObject* reply) {
        const std::string line = FormatA("%08X ", DWORD(result)) + ObjectToText(reply) + "\n";
        EXPECT_EQ(write(m_input, line.data(), line.size()), ssize_t(line.size()));
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
};

}  // namespace logintest
