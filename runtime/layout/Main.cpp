// vxlayout: lays out an installation under a root folder.
//
//   vxlayout --root DIR [--bin DIR] [--testbed-url URL] [--push-feed HOST:PORT]
//            [--silo {ID}] [--object {ID}=MODULE]... [--setting KEY:NAME=NUMBER]...
//            [--extensions FILE_MANAGER=DIR]...
//
// --setting writes a 32-bit value of the settings over the install's default,
// as "WMB\kx\cooldown:cooldown_time=300".
// --bin is the build's output folder (default: this program's folder). The
// values go through the settings daemon at the clients' socket; when none
// answers there, vxlayout starts the daemon of the output folder for the time
// it writes and ends it afterwards.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/text/Utf.h"
#include "runtime/layout/InstallLayout.h"

namespace {

// Bounds the single poll in StartDaemon, in milliseconds; a daemon that has written nothing by
// then is killed.
constexpr int kDaemonStartDeadlineMs = 20000;

// Returns the exit status for bad arguments, so main can return the call directly. Failures after
// parsing exit with 1 instead.
int Usage() {
    std::fprintf(
        stderr,
        "usage: vxlayout --root DIR [--bin DIR] [--testbed-url URL] [--push-feed HOST:PORT] "
        "[--silo {ID}] [--object {ID}=MODULE]... [--setting KEY:NAME=NUMBER]... "
        "[--extensions FILE_MANAGER=DIR]...\n");
    return 2;
}

// A daemon of this run's own; pid -1 when one already answered.
pid_t StartDaemon(const std::string& binDir) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return 0;
    }
    // Both strings are built before the fork, so the child has only fcntl, execl and _exit left to
    // call.
    const std::string program = binDir + "/vxsetd";
    const std::string readyFd = std::to_string(ready[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe was made close-on-exec. Clearing the flag on the write end lets it survive
        // execl under the number passed in --ready-fd, while the read end still closes.
        fcntl(ready[1], F_SETFD, 0);
        execl(program.c_str(), program.c_str(), "--ready-fd", readyFd.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent has to drop its own write end, or a child that dies early would never produce end
    // of file and poll would wait out the whole deadline.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    // poll also returns 1 when the pipe hangs up, so only a byte actually read counts as started.
    const bool started =
        pid > 0 && poll(&p, 1, kDaemonStartDeadlineMs) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return started ? pid : 0;
}

}  // namespace

int main(int argc, char** argv) {
    vxlayout::LayoutOptions options;
    std::error_code ec;
    // With the error_code overload a failed lookup yields an empty path rather than an exception.
    options.binDir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const std::string value = argv[++i];
        if (arg == "--root") {
            options.root = value;
        } else if (arg == "--bin") {
            options.binDir = value;
        } else if (arg == "--testbed-url") {
            options.testbedUrl = value;
        } else if (arg == "--push-feed") {
            options.pushFeed = value;
        } else if (arg == "--silo") {
            std::optional<GUID> silo = GuidFromStringA(value);
            if (!silo) {
                std::fprintf(stderr, "vxlayout: not a silo id: %s\n", value.c_str());
                return 2;
            }
            options.silo = GuidToString(*silo);
        } else if (arg == "--setting") {
            // For "WMB\kx\cooldown:cooldown_time=300" the colon is at 15 and the equals sign at
            // 29: the path is the first 15 characters, the name the 13 from 16 on, and the number
            // is parsed from 30.
            const size_t colon = value.rfind(':');
            const size_t equals = value.rfind('=');
            char* end = nullptr;
            const unsigned long number =
                equals == std::string::npos ? 0 : std::strtoul(value.c_str() + equals + 1, &end, 10);
            std::optional<std::u16string> path = Utf8ToUtf16(value.substr(0, colon));
            std::optional<std::u16string> name =
                colon == std::string::npos || equals < colon
                    ? std::nullopt
                    : Utf8ToUtf16(value.substr(colon + 1, equals - colon - 1));
            // Without an equals sign, end stays null and the value is refused here. The other
            // tests on end refuse a number with no digits or with text after it.
            if (!path || !name || path->empty() || name->empty() || !end || *end != '\0' ||
                end == value.c_str() + equals + 1 || number > 0xFFFFFFFFul) {
                std::fprintf(stderr, "vxlayout: not a setting: %s\n", value.c_str());
                return 2;
            }
            options.settings.push_back({*path, *name, DWORD(number)});
        } else if (arg == "--extensions") {
            // FILE_MANAGER=DIR: where that file manager loads extensions from.
            const size_t equals = value.find('=');
            if (equals == std::string::npos) {
                return Usage();
            }
            options.extensionFolders.emplace_back(value.substr(0, equals),
                                                  value.substr(equals + 1));
        } else if (arg == "--object") {
            const size_t equals = value.find('=');
            std::optional<GUID> id = equals == std::string::npos
                                         ? std::nullopt
                                         : GuidFromStringA(value.substr(0, equals));
            std::optional<std::u16string> module =
                id ? Utf8ToUtf16(value.substr(equals + 1)) : std::nullopt;
            // A missing equals sign or an unreadable id has left module empty too, so one message
            // covers all cases. Separators are refused because a bare file name is expected.
            if (!module || module->empty() || module->find(u'\\') != std::u16string::npos ||
                module->find(u'/') != std::u16string::npos) {
                std::fprintf(stderr, "vxlayout: not an object registration: %s\n", value.c_str());
                return 2;
            }
            options.objects.emplace_back(*id, *module);
        } else {
            return Usage();
        }
    }
    if (options.root.empty()) {
        return Usage();
    }
    // A write to a socket whose peer has gone then fails with an error instead of ending the
    // process. An ignored signal stays ignored across exec, so a daemon started below inherits
    // this.
    signal(SIGPIPE, SIG_IGN);

    const std::string socket = vxsettings::SettingsDaemonSocketPath();
    // Stays -1 when a daemon already answers; the later checks for a positive pid then leave that
    // daemon running.
    pid_t ownDaemon = -1;
    if (!vxsettings::SettingsDaemonAnswers(socket)) {
        ownDaemon = StartDaemon(options.binDir);
        if (ownDaemon <= 0) {
            std::fprintf(stderr, "vxlayout: no settings daemon answers at %s and none started\n",
                         socket.c_str());
            return 1;
        }
    }
    std::string error;
    bool done = false;
    {
        vxsettings::CSettingsClient client(socket);
        done = vxlayout::LayOut(options, client, &error);
        // Runs whether or not LayOut succeeded, since the waitpid below blocks until the daemon
        // exits.
        if (ownDaemon > 0) {
            client.Terminate();
        }
    }
    if (ownDaemon > 0) {
        waitpid(ownDaemon, nullptr, 0);
    }
    if (!done) {
        std::fprintf(stderr, "vxlayout: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
