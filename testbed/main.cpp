// vxtestbed: the local storage back end (with the push feed and the forward
// proxy where they are built) on loopback, for tests and the demo.
//   vxtestbed --state DIR [--config FILE] [--http-port N] [--https-port N]
//             [--push-port N] [--proxy-port N]
// Ports default to ephemeral ones. Once it serves, it prints its endpoint
// lines and writes them into DIR/endpoint; SIGTERM or SIGINT stops it.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace {

bool ParsePort(const char* text, uint16_t* port) {
    const auto value = testbed::ParseDecimal(text ? text : "");
    if (!value || *value > 65535)
        return false;
    *port = uint16_t(*value);
    return true;
}

int Usage() {
    std::cerr << "usage: vxtestbed --state DIR [--config FILE] [--http-port N] [--https-port N]"
                 " [--push-port N] [--proxy-port N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testbed::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            return Usage();
        ++i;
        if (arg == "--state") {
            options.stateDir = value;
        } else if (arg == "--config") {
            options.configFile = value;
        } else if (arg == "--http-port") {
            if (!ParsePort(value, &options.httpPort))
                return Usage();
        } else if (arg == "--https-port") {
            if (!ParsePort(value, &options.httpsPort))
                return Usage();
        } else if (arg == "--push-port") {
            if (!ParsePort(value, &options.pushPort))
                return Usage();
        } else if (arg == "--proxy-port") {
            if (!ParsePort(value, &options.proxyPort))
                return Usage();
        } else {
            return Usage();
        }
    }
    if (options.stateDir.empty())
        return Usage();

    // Signals are blocked in every thread and taken by sigwait below, so that
    // the stop runs outside of a signal handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    testbed::Testbed server;
    std::string error;
    if (!server.Start(options, &error)) {
        std::cerr << "vxtestbed: " << error << "\n";
        return 1;
    }
    const std::string text = server.EndpointText();
    // Written under another name first, so that a reader never sees half a file.
    const std::filesystem::path endpoint = std::filesystem::path(options.stateDir) / "endpoint";
    {
        std::ofstream out(endpoint.string() + ".new", std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::cerr << "vxtestbed: cannot write " << endpoint << "\n";
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(endpoint.string() + ".new", endpoint, ec);
    if (ec) {
        std::cerr << "vxtestbed: cannot write " << endpoint << ": " << ec.message() << "\n";
        return 1;
    }
    std::cout << text << std::flush;

    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
    std::filesystem::remove(endpoint, ec);
    return 0;
}
