// vxsvchost: the service host. Run as root it serves every user; run as an
// ordinary user it serves only that user.
//
//   vxsvchost --module PATH [--object {ID}] [--service NAME] [--ready-fd N]
#include "runtime/hosts/PluginHost.h"

int main(int argc, char** argv) {
    vxhost::HostOptions options;
    if (!vxhost::ParseHostArguments(vxhost::HostKind::Service, argc, argv, &options)) {
        return 2;
    }
    return vxhost::RunHost(options);
}
