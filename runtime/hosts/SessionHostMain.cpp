// vxsesshost: the host of one user session. It registers its session id with
// the settings daemon's session table (the daemon stamps the caller's uid).
//
//   vxsesshost --module PATH [--object {ID}] [--session N] [--ready-fd N]
#include "runtime/hosts/PluginHost.h"

int main(int argc, char** argv) {
    vxhost::HostOptions options;
    if (!vxhost::ParseHostArguments(vxhost::HostKind::Session, argc, argv, &options)) {
        return 2;
    }
    return vxhost::RunHost(options);
}
