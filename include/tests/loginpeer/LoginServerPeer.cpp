// The service's side of the login tests, in a process of its own:
//   login_server_peer <channel>=<command id>[,<command id>...] ...
// serves each channel with the command ids given and prints "ready". Each
// request, one at a time, is printed as
//   request <channel> <command id> <request as archive text>
// and answered with the next input line, "<result, 8 hex digits> <reply as
// archive text>". The peer ends when its input ends; a request waiting then
// fails with E_ABORT.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/tests/loginpeer/ArchiveText.h"
#include "platform/text/Utf.h"
#include "runtime/ipc/tests/IpcTestSupport.h"

using vxLib::CVorPtr;

namespace {

struct Exchange {
    std::mutex turn;  // one request at a time
    std::mutex lock;
    std::condition_variable answered;
    std::optional<std::string> answer;
    bool ended = false;
};

HRESULT Answer(Exchange& exchange, const std::string& channel, REFGUID command, IVorBase* request,
               IVorBase** reply) {
    std::lock_guard turn(exchange.turn);
    std::unique_lock lock(exchange.lock);
    if (exchange.ended) {
        return E_ABORT;
    }
    std::printf("request %s %s %s\n", channel.c_str(), GuidToStringA(command).c_str(),
                logintest::ObjectToText(request).c_str());
    std::fflush(stdout);
    exchange.answered.wait(lock, [&] { return exchange.answer || exchange.ended; });
    if (!exchange.answer) {
        return E_ABORT;
    }
    const std::string line = *exchange.answer;
    exchange.answer.reset();
    const size_t blank = line.find(' ');
    if (blank != 8) {
        return E_UNEXPECTED;
    }
    const std::string code = line.substr(0, 8);
    char* end = nullptr;
    const HRESULT result = HRESULT(std::strtoul(code.c_str(), &end, 16));
    if (!end || *end != '\0') {
        return E_UNEXPECTED;
    }
    *reply = logintest::ObjectFromText(line.substr(9)).Detach();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    CVorPtr<IVorIpc> ipc = ipctest::LoadIpc();
    if (!ipc) {
        std::printf("load-failed\n");
        return 1;
    }
    Exchange exchange;
    std::vector<CVorPtr<IVorIpcServer>> servers;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const size_t equals = argument.find('=');
        const std::string channel = argument.substr(0, equals);
        CVorPtr<IVorIpcServer> server;
        if (equals == std::string::npos ||
            FAILED(ipc->CreateServer(Utf8ToUtf16(channel).value_or(u"").c_str(), &server))) {
            std::printf("create-failed %s\n", channel.c_str());
            return 1;
        }
        for (size_t start = equals + 1; start < argument.size();) {
            size_t comma = argument.find(',', start);
            comma = comma == std::string::npos ? argument.size() : comma;
            const std::optional<GUID> command =
                GuidFromStringA(argument.substr(start, comma - start));
            if (!command) {
                std::printf("bad-id %s\n", argument.c_str());
                return 1;
            }
            ipctest::Add(server.Get(), *command,
                         [&exchange, channel, id = *command](IVorIpcPeer*, IVorBase* request,
                                                             IVorBase** reply) {
                             return Answer(exchange, channel, id, request, reply);
                         });
            start = comma + 1;
        }
        if (FAILED(server->Start())) {
            std::printf("start-failed %s\n", channel.c_str());
            return 1;
        }
        servers.push_back(server);
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line) && line.size() <= logintest::kMaxLineBytes) {
        std::lock_guard lock(exchange.lock);
        exchange.answer = line;
        exchange.answered.notify_all();
    }
    {
        std::lock_guard lock(exchange.lock);
        exchange.ended = true;
        exchange.answered.notify_all();
    }
    for (auto& server : servers) {
        server->Stop();
    }
    return 0;
}
