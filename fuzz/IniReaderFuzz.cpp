// Reads values and section listings from hostile INI text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vxlib/Source/vxIniFile.h"

namespace {

// Runs both INI lookups on one text with fixed section names, key names and capacities, empty
// names included. Each buffer holds one unit more than the reader is told of, and that unit must
// still be '#' afterwards.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as UTF-16LE units, as the reader sees a file after FF FE.
    std::u16string text(size / 2, u'\0');
    // An odd last byte is dropped: 5 bytes give 2 units.
    if (!text.empty()) {
        std::memcpy(text.data(), data, text.size() * 2);
    }
    const WCHAR* sections[] = {u"isolation", u"[Orve]", u""};
    const WCHAR* keys[] = {u"silo", u"reghive", u"VID", u""};
    for (const WCHAR* section : sections) {
        for (const WCHAR* key : keys) {
            for (DWORD capacity : {1u, 2u, 40u, 261u}) {
                std::u16string out(capacity + 1, u'#');
                const DWORD length =
                    vxLib::FindIniValue(text.c_str(), section, key, out.data(), capacity);
                Check(length < capacity && out[length] == 0 && out[capacity] == u'#');
            }
        }
        for (DWORD capacity : {1u, 2u, 3u, 64u, 4096u}) {
            std::u16string out(capacity + 1, u'#');
            const DWORD written =
                vxLib::ReadIniSection(text.c_str(), section, out.data(), capacity);
            Check(written >= 1 && written <= capacity && out[capacity] == u'#' &&
                  out[written - 1] == 0);
            // A list ends in two zeros: "k=v" gives written 5, with out[3] and out[4] zero.
            // Capacity 1 has no room for the second.
            Check(capacity < 2 || (written == 1 ? out[1] == 0 : out[written - 2] == 0));
        }
    }
    return 0;
}
