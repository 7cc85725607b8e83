// Byte vectors written as hex text, for golden-byte checks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vxlib/Source/vxMemoryArchive.h"

namespace vxtest {

// Pairs hex digits into bytes, high digit first, so "06 0A" gives 6 and 10. Other characters are
// skipped without ending a pair, which makes spacing free, and a lone digit left at the end is
// dropped.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(uint8_t(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

// Returns a copy, so the result stays usable after the archive changes.
inline std::vector<uint8_t> BufferBytes(vxLib::CMemoryArchive& archive) {
    const auto* data = static_cast<const uint8_t*>(archive.GetBuffer().GetData());
    return std::vector<uint8_t>(data, data + archive.GetBuffer().GetSize());
}

// A loading archive over a copy of the bytes.
inline void Fill(vxLib::CMemoryArchive& archive, const std::vector<uint8_t>& bytes) {
    archive.GetBuffer().AllocateNew(DWORD(bytes.size()));
    // An empty vector may give a null data pointer, which must not reach memcpy.
    if (!bytes.empty()) {
        std::memcpy(archive.GetBuffer().GetData(), bytes.data(), bytes.size());
    }
}

}  // namespace vxtest
