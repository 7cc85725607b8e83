// The testbed's parsers of what a client sends: Base64 names and folder
// paths, Content-Range, hash texts, decimal ids and config lines. The first
// byte chooses the parser, the rest is its input. None may crash; what parses
// must hold what the parser promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testbed/Wire.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            const auto decoded = testbed::Base64Decode(input);
            if (decoded) {
                Check(testbed::Base64Encode(*decoded) == input);
            }
            break;
        }
        case 1: {
            const auto range = testbed::ParseContentRange(input);
            if (range && range->hasRange) {
                Check(range->first <= range->last && range->last < range->total);
            }
            break;
        }
        case 2: {
            const std::string hex = testbed::HashHex(input);
            Check(hex.empty() || hex.size() == 64);
            break;
        }
        case 3: {
            const auto value = testbed::ParseDecimal(input);
            if (value) {
                Check(std::to_string(*value).size() <= input.size());
            }
            if (testbed::IsSafeName(input)) {
                Check(input != ".." && input.find('/') == std::string::npos);
            }
            break;
        }
        default: {
            std::string error;
            const auto lines = testbed::ParseConfig(input, &error);
            Check(lines || !error.empty());
            break;
        }
    }
    return 0;
}
