// The other process of the channel tests. "serve <name>" serves the test
// commands until its input ends; "call <name>" sends the blocking command;
// "whoami <name> <sid>" prints the server's check of that SID; "connect
// <name>" prints the result of a connect; "session-serve <name> <session>"
// registers the session with the settings daemon, then serves; "session-hold
// - <session>" registers it and holds it until its input ends; "hog <name>
// <count>" holds as many connections as are served of count tried and prints
// their number; "session -"
// prints this process's session and the active console session.
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handles/Handles.h"
#include "platform/identity/Session.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"
#include "runtime/ipc/tests/IpcTestSupport.h"

using namespace ipctest;

namespace {

std::u16string Wide(const char* text) {
    return Utf8ToUtf16(text).value_or(u"");
}

// Descriptors for every connection a server keeps or a hog holds.
void RaiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

int Serve(IVorIpc* ipc, const std::u16string& name) {
    RaiseDescriptorLimit();
    CVorPtr<IVorIpcServer> server;
    if (FAILED(ipc->CreateServer(name.c_str(), &server))) {
        std::printf("create-failed\n");
        return 1;
    }
    IVorIpcServer* self = server.Get();
    std::mutex lock;
    std::condition_variable wake;
    int tokens = 0;        // each unblock lets one blocked handler go
    bool closing = false;  // at exit every blocked handler goes
    Add(self, kEcho, [](IVorIpcPeer*, IVorBase* request, IVorBase** reply) {
        auto data = request ? AsData(request) : NewObject();
        data->SetUInt32(kEchoKey, kEchoMark);
        *reply = data.Detach();
        return S_OK;
    });
    Add(self, kNoReply, [](IVorIpcPeer*, IVorBase*, IVorBase**) { return S_OK; });
    Add(self, kEmptyReply, [](IVorIpcPeer*, IVorBase*, IVorBase** reply) {
        *reply = NewObject().Detach();
        return S_OK;
    });
    // A handler that sends to its own channel.
    Add(self, kNested, [ipc, name](IVorIpcPeer*, IVorBase* request, IVorBase** reply) {
        CVorPtr<IVorIpcChannel> channel;
        HRESULT hr = ipc->Connect(name.c_str(), &channel);
        if (FAILED(hr)) {
            return hr;
        }
        hr = channel->Send(kEcho, request, reply);
        channel->Close();
        return hr;
    });
    Add(self, kCallBack, [self](IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
        return self->SendTo(kClientSide, peer->GetName(), request, reply);
    });
    Add(self, kBlock, [&](IVorIpcPeer*, IVorBase*, IVorBase**) {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [&] { return closing || tokens > 0; });
        if (!closing) {
            --tokens;
        }
        return S_OK;
    });
    Add(self, kUnblock, [&](IVorIpcPeer*, IVorBase*, IVorBase**) {
        std::lock_guard<std::mutex> guard(lock);
        ++tokens;
        wake.notify_all();
        return S_OK;
    });
    // What the server makes of the caller, and of the SID the request names.
    Add(self, kWhoAmI, [ipc](IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
        auto in = AsData(request);
        WCHAR sid[256] = {};
        if (!in || !in->GetStringW(1, sid, sizeof(sid))) {
            return E_INVALIDARG;
        }
        auto out = NewObject();
        out->SetUInt32(1, peer->GetUid());
        out->SetStringW(2, peer->GetSid());
        out->SetInt32(3, ipc->CheckPeerSid(peer, sid));
        *reply = out.Detach();
        return S_OK;
    });
    // The uid the server runs as.
    Add(self, kWhoServes, [](IVorIpcPeer*, IVorBase*, IVorBase** reply) {
        auto out = NewObject();
        out->SetUInt32(1, geteuid());
        *reply = out.Detach();
        return S_OK;
    });
    if (FAILED(server->Start())) {
        std::printf("start-failed\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof(buffer)) > 0) {
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        closing = true;
        wake.notify_all();
    }
    server->Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    auto ipc = LoadIpc();
    if (!ipc) {
        std::printf("load-failed\n");
        return 1;
    }
    const std::u16string name = Wide(argv[2]);
    const std::string mode = argv[1];
    if (mode == "serve") {
        return Serve(ipc, name);
    }
    if (mode == "session-serve" && argc == 4) {
        const DWORD error =
            vxsettings::DefaultSettingsClient()->RegisterSession(DWORD(std::atoi(argv[3])));
        if (error != ERROR_SUCCESS) {
            std::printf("register-failed %u\n", unsigned(error));
            return 1;
        }
        return Serve(ipc, name);
    }
    if (mode == "session-hold" && argc == 4) {
        const DWORD error =
            vxsettings::DefaultSettingsClient()->RegisterSession(DWORD(std::atoi(argv[3])));
        std::printf(error == ERROR_SUCCESS ? "registered\n" : "register-failed %u\n",
                    unsigned(error));
        std::fflush(stdout);
        char buffer[64];
        while (read(0, buffer, sizeof(buffer)) > 0) {
        }
        return 0;
    }
    if (mode == "session") {
        DWORD own = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &own);
        std::printf("%u %u\n", unsigned(own), unsigned(WTSGetActiveConsoleSessionId()));
        return 0;
    }
    if (mode == "hog" && argc == 4) {
        RaiseDescriptorLimit();
        ipc->SetTimeouts(kVorIpcConnectTimeoutMs, 5000);
        std::vector<CVorPtr<IVorIpcChannel>> held;
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            CVorPtr<IVorIpcChannel> channel;
            CVorPtr<IVorBase> reply;
            if (SUCCEEDED(ipc->Connect(name.c_str(), &channel)) &&
                SUCCEEDED(channel->Send(kEcho, nullptr, &reply))) {
                held.push_back(channel);
            }
        }
        std::printf("%zu\n", held.size());
        std::fflush(stdout);
        char buffer[64];
        while (read(0, buffer, sizeof(buffer)) > 0) {
        }
        return 0;
    }
    CVorPtr<IVorIpcChannel> channel;
    HRESULT hr = ipc->Connect(name.c_str(), &channel);
    if (mode == "connect" || FAILED(hr)) {
        std::printf("0x%08X\n", unsigned(hr));
        return 0;
    }
    CVorPtr<IVorBase> reply;
    if (mode == "call") {
        std::printf("calling\n");
        std::fflush(stdout);
        hr = channel->Send(kBlock, nullptr, &reply);
        std::printf("0x%08X\n", unsigned(hr));
        return 0;
    }
    if (mode == "whoami" && argc == 4) {
        auto request = NewObject();
        request->SetStringW(1, Wide(argv[3]).c_str());
        hr = channel->Send(kWhoAmI, request, &reply);
        int32_t check = 0;
        auto data = AsData(reply);
        if (SUCCEEDED(hr) && (!data || !data->GetInt32(3, &check))) {
            hr = E_UNEXPECTED;
        }
        std::printf("0x%08X\n", unsigned(FAILED(hr) ? hr : check));
        return 0;
    }
    return 2;
}
