// What the upload benchmarks against the testbed share: their options
// "--files N --file-bytes N --large-mib N --repeat N --dir PATH", the clock,
// and the median with its spread of the rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/Wire.h"

struct UploadBenchSettings {
    size_t files = 1000;
    size_t fileBytes = 4096;
    size_t largeMiB = 1024;
    int repeat = 5;
    std::string dir;

    // False (after the usage line) when the rounds or the files are none.
    bool Parse(int argc, char** argv, const char* program) {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string arg = argv[i];
            const uint64_t value = testbed::ParseDecimal(argv[i + 1]).value_or(0);
            if (arg == "--files") {
                files = value;
            } else if (arg == "--file-bytes") {
                fileBytes = value;
            } else if (arg == "--large-mib") {
                largeMiB = value;
            } else if (arg == "--repeat") {
                repeat = int(value);
            } else if (arg == "--dir") {
                dir = argv[i + 1];
            }
        }
        if (repeat >= 1 && files >= 1) {
            return true;
        }
        std::fprintf(stderr,
                     "usage: %s [--files N] [--file-bytes N] [--large-mib N] [--repeat N] "
                     "[--dir PATH]\n",
                     program);
        return false;
    }
};

inline double SecondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct BenchStats {
    double median, low, high;
};

inline BenchStats Summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}
