// The test's end of login_server_peer: the peer serves the channels it is
// given, and the test reads each request and writes its answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "include/tests/loginpeer/ArchiveText.h"
#include "platform/text/Format.h"
#include "platform/types/Guid.h"
#include "runtime/ipc/tests/ChildProcess.h"

namespace logintest {

inline constexpr int kPeerFailsafeMs = ipctest::kChildFailsafeMs;

// The peer process with a pipe each way; its arguments are
// "<channel>=<command id>[,<command id>...]".
class CServerPeer {
public:
    struct Request {
        std::string channel;
        GUID command{};
        vxLib::CVorPtr<IVorDataObject> data;
    };

    explicit CServerPeer(const std::vector<std::string>& channels)
        : m_child("login_server_peer", channels) {}

    // The peer ends; a request it still holds fails.
    void CloseInput() { m_child.CloseInput(); }

    // The next line, without its end; empty at the end of the output.
    std::string Line() { return m_child.Line(); }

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
        EXPECT_TRUE(m_child.Write(FormatA("%08X ", DWORD(result)) + ObjectToText(reply) + "\n"));
    }

private:
    ipctest::CChildProcess m_child;
};

}  // namespace logintest
