/*
 * Maps UTF-16 units between cases through sorted tables of runs, with ASCII answered by
 * arithmetic, and builds compare, equality and hash on the upper-cased units. Narrow text passes
 * through a reader that decodes it unit by unit, so both widths share one mapping, one order and
 * one hash. Compare and hash must go on using the same upper-casing, or texts that compare equal
 * would land in different hash buckets.
 */
#include "platform/text/CaseMap.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/Utf.h"

namespace {

// Covers first, first + stride and so on up to last. With first 0x100, last 0x12E, stride 2 and
// delta 1, 0x102 maps to 0x103 while 0x103 is left alone.
struct CaseRun {
    char16_t first;
    char16_t last;
    uint8_t stride;
    int32_t delta;
};

#include "platform/text/CaseMapTable.inc"

template <size_t N>
char16_t MapUnit(const CaseRun (&runs)[N], char16_t unit) {
    // Finds the first run that ends at or after unit, so the runs must be sorted and must not
    // overlap.
    const auto* run = std::lower_bound(std::begin(runs), std::end(runs), unit,
                                       [](const CaseRun& r, char16_t u) { return r.last < u; });
    // The run found may start beyond unit, when unit lies in a gap, or may step over it. A stride
    // of 0 would divide by zero.
    if (run == std::end(runs) || unit < run->first || (unit - run->first) % run->stride != 0) {
        return unit;
    }
    return char16_t(int32_t(unit) + run->delta);
}

// Yields the UTF-16 units of UTF-8 text one at a time. A byte that is not
// part of well-formed UTF-8 yields 0xDC00 + byte: a lone low surrogate, which
// no well-formed text produces in that place, so distinct bytes stay distinct.
class Utf8Units {
public:
    // Keeps a view, so the text must outlive the reader.
    explicit Utf8Units(std::string_view text) : m_text(text) {}

    bool Next(char16_t& unit) {
        if (m_pendingLow != 0) {
            unit = m_pendingLow;
            m_pendingLow = 0;
            return true;
        }
        if (m_pos >= m_text.size()) {
            return false;
        }
        // Taken before decoding, because the decoder has to advance m_pos itself on success; the
        // failure path below steps over just this one byte.
        const auto b0 = uint8_t(m_text[m_pos]);
        const int32_t cp = DecodeUtf8(m_text, m_pos);
        if (cp < 0) {
            ++m_pos;
            unit = char16_t(0xDC00 + b0);
            return true;
        }
        if (cp < 0x10000) {
            unit = char16_t(cp);
            return true;
        }
        // U+10400 leaves 0x400 after the subtraction, giving 0xD801 here and 0xDC00 as the pending
        // half.
        unit = char16_t(0xD800 + ((cp - 0x10000) >> 10));
        m_pendingLow = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        return true;
    }

    // Bytes consumed so far.
    size_t Position() const { return m_pos; }

private:
    std::string_view m_text;
    size_t m_pos = 0;
    // Zero can mean "none" because a low surrogate is at least 0xDC00.
    char16_t m_pendingLow = 0;
};

// Maps the BMP characters of UTF-8 text; everything else is copied byte for byte.
std::string MapUtf8(std::string_view text, char16_t (*map)(char16_t)) {
    std::string out;
    // A first guess: a mapped character may take more or fewer bytes than its source.
    out.reserve(text.size());
    Utf8Units units(text);
    size_t start = 0;
    char16_t unit;
    while (units.Next(unit)) {
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // An escaped byte or a supplementary character: no mapping.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // Position is already past the whole character here; taking the low half keeps the
                // pair a single step, copied by one append.
                units.Next(unit);
            }
            out.append(text.substr(start, units.Position() - start));
        } else {
            AppendUtf8(out, map(unit));
        }
        start = units.Position();
    }
    return out;
}

// Inline for the loops below; ASCII needs no table.
inline char16_t Upper(char16_t unit) {
    if (unit < 0x80) {
        return (unit >= u'a' && unit <= u'z') ? char16_t(unit - 32) : unit;
    }
    return MapUnit(kUpperRuns, unit);
}

inline char16_t Lower(char16_t unit) {
    if (unit < 0x80) {
        return (unit >= u'A' && unit <= u'Z') ? char16_t(unit + 32) : unit;
    }
    return MapUnit(kLowerRuns, unit);
}

uint64_t HashStep(uint64_t hash, char16_t unit) {
    // FNV-1a over the two bytes of the upper-cased unit.
    constexpr uint64_t kPrime = 0x100000001B3ull;
    // Low byte first: 'A' feeds 0x41, then 0x00. The unsigned product wraps modulo 2^64 by design
    // of the hash.
    hash = (hash ^ (unit & 0xFF)) * kPrime;
    return (hash ^ (unit >> 8)) * kPrime;
}

constexpr uint64_t kHashBasis = 0xCBF29CE484222325ull;

}  // namespace

char16_t UpperUnit(char16_t unit) {
    return Upper(unit);
}

char16_t LowerUnit(char16_t unit) {
    return Lower(unit);
}

std::u16string ToUpper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& unit : out) {
        unit = Upper(unit);
    }
    return out;
}

std::u16string ToLower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& unit : out) {
        unit = Lower(unit);
    }
    return out;
}

std::string ToUpper(std::string_view utf8) {
    return MapUtf8(utf8, UpperUnit);
}

std::string ToLower(std::string_view utf8) {
    return MapUtf8(utf8, LowerUnit);
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // Identical units map alike, so the table lookup is saved.
        if (a[i] == b[i]) {
            continue;
        }
        const char16_t ua = Upper(a[i]);
        const char16_t ub = Upper(b[i]);
        if (ua != ub) {
            // Upper-casing decides where the signs between the cases sort: '_' (0x5F) comes after
            // "b", which counts as 'B' (0x42).
            return ua < ub ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    Utf8Units ia(a);
    Utf8Units ib(b);
    for (;;) {
        char16_t ua;
        char16_t ub;
        // Both readers advance before either result is tested, which keeps them in step; the text
        // that still has units is the greater.
        const bool moreA = ia.Next(ua);
        const bool moreB = ib.Next(ub);
        if (!moreA || !moreB) {
            return moreA ? 1 : (moreB ? -1 : 0);
        }
        ua = Upper(ua);
        ub = Upper(ub);
        if (ua != ub) {
            return ua < ub ? -1 : 1;
        }
    }
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    // The size test is valid because the mapping keeps the number of units. The narrow overload
    // has no such test, since case pairs may differ in UTF-8 length.
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return CompareNoCase(a, b) == 0;
}

size_t HashNoCase(std::u16string_view text) {
    uint64_t hash = kHashBasis;
    for (char16_t unit : text) {
        hash = HashStep(hash, Upper(unit));
    }
    return size_t(hash);
}

size_t HashNoCase(std::string_view text) {
    uint64_t hash = kHashBasis;
    Utf8Units units(text);
    char16_t unit;
    while (units.Next(unit)) {
        // Hashing units instead of bytes gives well-formed narrow text the hash of its UTF-16
        // form.
        hash = HashStep(hash, Upper(unit));
    }
    return size_t(hash);
}
