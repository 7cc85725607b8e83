// A client of a named channel in a process of its own, for the tests of the
// channels the service serves:
//   channel_client_peer <channel>
// connects (printing "connected" or the failure as 8 hex digits) and then
// sends one request per input line, "<command id> <request as archive
// text>", printing "<result, 8 hex digits> <reply as archive text>". It ends
// when its input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "include/tests/loginpeer/ArchiveText.h"
#include "platform/text/Utf.h"
#include "runtime/ipc/tests/IpcTestSupport.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    auto ipc = ipctest::LoadIpc();
    if (!ipc) {
        std::printf("no-ipc\n");
        return 1;
    }
    const std::string name = argv[1];
    vxLib::CVorPtr<IVorIpcChannel> channel;
    const HRESULT connected =
        ipc->Connect(std::u16string(name.begin(), name.end()).c_str(), &channel);
    if (FAILED(connected)) {
        std::printf("%08X\n", unsigned(connected));
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t blank = line.find(' ');
        const auto command = GuidFromStringA(line.substr(0, blank));
        if (blank == std::string::npos || !command) {
            std::printf("bad-line\n");
            std::fflush(stdout);
            continue;
        }
        auto request = logintest::ObjectFromText(line.substr(blank + 1));
        vxLib::CVorPtr<IVorBase> reply;
        const HRESULT hr = channel->Send(*command, request, &reply);
        std::printf("%08X %s\n", unsigned(hr), logintest::ObjectToText(reply).c_str());
        std::fflush(stdout);
    }
    channel->Close();
    return 0;
}
