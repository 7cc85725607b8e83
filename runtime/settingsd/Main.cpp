// vxsetd: the settings daemon.
//
//   vxsetd [--state FOLDER] [--socket PATH] [--silo ID]... [--boot-id ID]
//          [--ready-fd N]
//
// Defaults: the state folder /var/lib/vorsync for root (below $VX_ROOT when
// set), else beside the registry's default store file; the socket at the
// clients' default path. With --ready-fd the daemon writes one
// byte to that descriptor once it listens, so that whoever started it knows
// without polling.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/registry/RegistryBackend.h"
#include "runtime/settingsd/SettingsDaemon.h"

namespace {

vxsettingsd::CSettingsDaemon* g_daemon = nullptr;

void OnSignal(int) {
    if (g_daemon != nullptr) {
        g_daemon->Stop();
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vxsetd [--state FOLDER] [--socket PATH] [--silo ID]... "
                 "[--boot-id ID] [--ready-fd N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vxsettingsd::DaemonOptions options;
    // Root's daemon is the machine's; one of a user's (the demo, tests) keeps
    // its files where that user's registry store would be.
    const char* root = std::getenv("VX_ROOT");
    options.stateFolder =
        geteuid() == 0 && (root == nullptr || root[0] == '\0')
            ? std::string("/var/lib/vorsync")
            : std::filesystem::path(vxreg::DefaultRegistryStorePath()).parent_path().string();
    options.socketPath = vxsettings::SettingsDaemonSocketPath();
    int readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const std::string value = argv[++i];
        if (arg == "--state") {
            options.stateFolder = value;
        } else if (arg == "--socket") {
            options.socketPath = value;
        } else if (arg == "--silo") {
            options.silos.push_back(value);
        } else if (arg == "--boot-id") {
            options.bootId = value;
        } else if (arg == "--ready-fd") {
            readyFd = std::atoi(value.c_str());
        } else {
            return Usage();
        }
    }
    // The store files are the daemon's alone.
    umask(077);
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<vxsettingsd::CSettingsDaemon> daemon;
    if (const DWORD error = vxsettingsd::CSettingsDaemon::Create(options, &daemon)) {
        std::fprintf(stderr, "vxsetd: cannot start (%u)\n", unsigned(error));
        return 1;
    }
    g_daemon = daemon.get();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (readyFd >= 0) {
        const char ready = 'R';
        [[maybe_unused]] const ssize_t written = write(readyFd, &ready, 1);
        close(readyFd);
    }
    const DWORD error = daemon->Run();
    g_daemon = nullptr;
    daemon.reset();
    return error == ERROR_SUCCESS ? 0 : 1;
}
