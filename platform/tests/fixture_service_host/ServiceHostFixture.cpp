// A host process for tests of service control: it runs the service named on
// its command line and does what its standard input tells it, so that a test
// decides when the service reports stop pending, runs again or stops.
//   vx_service_host_fixture <service> <stop wait hint ms>
// Prints "ready" once registered, "term" when a stop control (SIGTERM)
// arrives, and "ok" after each command: "pending <ms>", "running", "exit".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/service/ServiceControl.h"
#include "platform/text/Utf.h"

namespace {

void OnTerm(int) {
    static const char text[] = "term\n";
    ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    std::u16string name = Utf8ToUtf16(argv[1]).value_or(u"");
    struct sigaction action {};
    action.sa_handler = OnTerm;
    action.sa_flags = SA_RESTART;  // the command reads go on
    sigaction(SIGTERM, &action, nullptr);
    if (!vxplat::RegisterServiceHost(name, DWORD(std::strtoul(argv[2], nullptr, 10)))) {
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string command;
    while (std::cin >> command) {
        if (command == "pending") {
            DWORD hint = 0;
            std::cin >> hint;
            vxplat::SetServiceHostState(name, SERVICE_STOP_PENDING, hint);
        } else if (command == "running") {
            vxplat::SetServiceHostState(name, SERVICE_RUNNING, 0);
        } else if (command == "exit") {
            vxplat::SetServiceHostState(name, SERVICE_STOPPED, 0);
            std::cout << "ok" << std::endl;
            return 0;
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
