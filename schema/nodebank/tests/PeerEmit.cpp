// Prints sample messages as our encoder writes them, one a line:
// "<case> <full message name> <hex>", for the pure-Python peer to decode.
#include <cstdio>

#include "schema/nodebank/tests/Samples.h"

int main() {
    using namespace vxschema::nodebanktest;
    auto print = [](const std::string& name, const google::protobuf::Message& message) {
        std::string bytes;
        if (!message.SerializeToString(&bytes)) {
            std::fprintf(stderr, "cannot encode %s\n", name.c_str());
            return false;
        }
        std::printf("%s %s %s\n", name.c_str(), message.GetDescriptor()->full_name().c_str(),
                    ToHex(bytes).c_str());
        return true;
    };
    bool ok = true;
    for (const Golden& golden : Goldens()) {
        ok = print(golden.name, *golden.build()) && ok;
    }
    ok = print("ChangeListWithNewType", ChangeListWithNewType()) && ok;
    ok = print("DSExport", ExportSample()) && ok;
    return ok ? 0 : 1;
}
