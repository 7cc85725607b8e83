// A shell command of a test (a reader of our files from outside, such as 7z):
// its exit status as pclose gives it, and its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace vxtest {

inline int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return -1;
    }
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    return pclose(pipe);
}

}  // namespace vxtest
