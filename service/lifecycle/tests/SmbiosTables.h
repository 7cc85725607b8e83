// SMBIOS structure tables built in memory and written where the reader looks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lifecycle_test {

using Bytes = std::vector<uint8_t>;

// One structure: header (type, length, handle), the rest of the formatted
// area, then the strings and the string set's end.
inline Bytes Structure(uint8_t type, Bytes formattedTail, const std::vector<std::string>& strings) {
    Bytes out;
    out.push_back(type);
    out.push_back(uint8_t(4 + formattedTail.size()));
    out.push_back(0);
    out.push_back(0);
    for (const uint8_t byte : formattedTail) {
        out.push_back(byte);
    }
    for (const std::string& s : strings) {
        for (const char c : s) {
            out.push_back(uint8_t(c));
        }
        out.push_back(0);
    }
    out.push_back(0);
    if (strings.empty()) {
        out.push_back(0);
    }
    return out;
}

inline Bytes Join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        for (const uint8_t byte : part) {
            out.push_back(byte);
        }
    }
    return out;
}

inline void WriteTables(const std::filesystem::path& folder, const Bytes& table,
                        const Bytes& entryPoint) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "DMI", std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), std::streamsize(table.size()));
    std::ofstream(folder / "smbios_entry_point", std::ios::binary)
        .write(reinterpret_cast<const char*>(entryPoint.data()),
               std::streamsize(entryPoint.size()));
}

}  // namespace lifecycle_test
