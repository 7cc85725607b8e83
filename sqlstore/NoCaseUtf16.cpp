#include "sqlstore/NoCaseUtf16.h"

#include <algorithm>
#include <cstdint>

namespace {

// The text's UTF-8, one byte at a time, translated as the engine translates
// UTF-16LE: a unit in D800-DFFF takes the next unit with it whatever that
// unit is.
class EngineUtf8Reader {
public:
    EngineUtf8Reader(const uint8_t* text, const uint8_t* end) : m_text(text), m_end(end) {}

    // False at the end of the text.
    bool Next(uint32_t* byte) {
        if (m_next == m_count) {
            if (m_text >= m_end) {
                return false;
            }
            Encode(Decode());
        }
        *byte = m_bytes[m_next++];
        return true;
    }

    // The bytes left.
    int CountRest() {
        int count = 0;
        for (uint32_t byte = 0; Next(&byte);) {
            ++count;
        }
        return count;
    }

private:
    uint32_t Decode() {
        uint32_t c = uint32_t(m_text[0]) | uint32_t(m_text[1]) << 8;
        m_text += 2;
        if (c >= 0xD800 && c < 0xE000 && m_text < m_end) {
            const uint32_t c2 = uint32_t(m_text[0]) | uint32_t(m_text[1]) << 8;
            m_text += 2;
            c = (c2 & 0x03FF) + ((c & 0x003F) << 10) + (((c & 0x03C0) + 0x0040) << 10);
        }
        return c;
    }

    void Encode(uint32_t c) {
        m_next = 0;
        if (c < 0x80) {
            m_bytes[0] = uint8_t(c);
            m_count = 1;
        } else if (c < 0x800) {
            m_bytes[0] = uint8_t(0xC0 | (c >> 6));
            m_bytes[1] = uint8_t(0x80 | (c & 0x3F));
            m_count = 2;
        } else if (c < 0x10000) {
            m_bytes[0] = uint8_t(0xE0 | (c >> 12));
            m_bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
            m_bytes[2] = uint8_t(0x80 | (c & 0x3F));
            m_count = 3;
        } else {
            m_bytes[0] = uint8_t(0xF0 | (c >> 18));
            m_bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
            m_bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
            m_bytes[3] = uint8_t(0x80 | (c & 0x3F));
            m_count = 4;
        }
    }

    const uint8_t* m_text;
    const uint8_t* m_end;
    uint8_t m_bytes[4] = {};
    int m_count = 0;
    int m_next = 0;
};

uint32_t FoldAscii(uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

}  // namespace

int CompareNoCaseUtf16(void*, int length1, const void* text1, int length2, const void* text2) {
    const auto* a = static_cast<const uint8_t*>(text1);
    const auto* b = static_cast<const uint8_t*>(text2);
    const int units1 = a ? length1 / 2 : 0;
    const int units2 = b ? length2 / 2 : 0;
    // Units 1-7F are their own UTF-8 bytes: the engine's comparison of the
    // bytes, done on the units. Anything else goes the engine's way.
    bool ascii = true;
    const int common = std::min(units1, units2);
    int i = 0;
    for (; i < common; ++i) {
        const uint32_t c1 = uint32_t(a[2 * i]) | uint32_t(a[2 * i + 1]) << 8;
        const uint32_t c2 = uint32_t(b[2 * i]) | uint32_t(b[2 * i + 1]) << 8;
        if (c1 - 1 >= 0x7F || c2 - 1 >= 0x7F) {  // 0, or 80 and above
            ascii = false;
            break;
        }
        if (c1 != c2 && FoldAscii(c1) != FoldAscii(c2)) {
            return int(FoldAscii(c1)) - int(FoldAscii(c2));
        }
    }
    if (ascii) {
        // Equal over the shorter text: the longer one (in units, and so in
        // UTF-8 bytes too) follows.
        return units1 - units2;
    }
    // The units before the first other one are ASCII and equal after
    // folding, and no pair of surrogates crosses it: the engine's comparison
    // of the UTF-8 bytes (folded, up to the first NUL of the first text,
    // over the shorter text, then by length) is decided from there on.
    EngineUtf8Reader rest1(a + 2 * i, a + 2 * units1);
    EngineUtf8Reader rest2(b + 2 * i, b + 2 * units2);
    uint32_t byte1 = 0;
    uint32_t byte2 = 0;
    for (;;) {
        const bool more1 = rest1.Next(&byte1);
        const bool more2 = rest2.Next(&byte2);
        if (!more1 || !more2) {
            return (more1 ? 1 + rest1.CountRest() : 0) - (more2 ? 1 + rest2.CountRest() : 0);
        }
        if (byte1 == 0 || FoldAscii(byte1) != FoldAscii(byte2)) {
            const int r = int(FoldAscii(byte1)) - int(FoldAscii(byte2));
            if (r != 0) {
                return r;
            }
            return rest1.CountRest() - rest2.CountRest();
        }
    }
}
