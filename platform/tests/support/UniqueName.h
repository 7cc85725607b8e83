// Names for what a long-lived shared server keeps (the CTest fixture's
// testbed: accounts, endpoints, machines), unique across every test process
// that uses it. A process id alone is not: ids are reused once they wrap,
// and one run of the suite starts thousands of processes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

namespace faults {

inline std::string UniqueName(const std::string& prefix) {
    static const std::string process = [] {
        std::random_device random;
        char text[24];
        std::snprintf(text, sizeof text, "%08x%08x", unsigned(random()), unsigned(random()));
        return std::to_string(getpid()) + "r" + text;
    }();
    static std::atomic<unsigned> counter{0};
    return prefix + process + "x" + std::to_string(++counter);
}

}  // namespace faults
