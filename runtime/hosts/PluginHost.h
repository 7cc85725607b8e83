// What the service host and the session host share: load a plug-in module by
// path, create its plug-in object by the common plug-in object id, and drive
// it through IVorServicePlugin: Initialize with the host object, then, when
// SIGTERM or SIGINT arrives, Stop, Shutdown and the last Release, in that
// order.
#pragma once

#include <string>

#include "platform/types/WinTypes.h"
#include "vxlib/Include/VorServicePlugin.h"

namespace vxhost {

enum class HostKind { Service, Session };

struct HostOptions {
    HostKind kind = HostKind::Service;
    std::string program;     // for messages
    std::string modulePath;  // host path or Windows form
    CLSID objectId = CLSID_VorServicePlugin;
    std::u16string serviceName;  // service host only
    DWORD sessionId = 0;
    int readyFd = -1;  // one byte once the plug-in is initialized
};

// Parses the command line shared by both hosts; false (after a usage message)
// on bad arguments. The session host's session id is taken from its argument,
// else the login session's number, else 1.
bool ParseHostArguments(HostKind kind, int argc, char** argv, HostOptions* options);

// Runs the host; the process's exit status.
int RunHost(const HostOptions& options);

}  // namespace vxhost
