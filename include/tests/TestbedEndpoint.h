// The testbed fixture's endpoint file (VX_TESTBED_ENDPOINT): its name=value
// lines as a map; empty when the variable or the file is missing.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace testbedclient {

inline std::map<std::string, std::string> ReadTestbedEndpoint() {
    std::map<std::string, std::string> endpoint;
    const char* file = std::getenv("VX_TESTBED_ENDPOINT");
    if (!file) {
        return endpoint;
    }
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            endpoint[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return endpoint;
}

}  // namespace testbedclient
