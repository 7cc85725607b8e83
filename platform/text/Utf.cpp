/*
 * Converts strictly between UTF-8 and UTF-16, checks well-formedness and percent-encodes text for
 * URLs. DecodeUtf8 holds the UTF-8 rules; Utf8ToUtf16 and IsValidUtf8 step through their input
 * with it and rely on it to advance the index on success. In the other direction Utf16ToUtf8 joins
 * surrogate pairs and leaves the byte layout to AppendUtf8, and IsValidUtf16 and
 * PercentEncodeComponent build on that conversion.
 */
#include "platform/text/Utf.h"

#include <cstdint>

// Needs i < s.size(), since the lead byte is read before any length check.
int32_t DecodeUtf8(std::string_view s, size_t& i) {
    const auto b0 = uint8_t(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte (0x80-0xBF) or a byte from 0xF8 up cannot start a sequence.
        return -1;
    }
    if (s.size() - i <= size_t(extra)) {
        return -1;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = uint8_t(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return -1;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, below 0x80, though its bit pattern is right.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    i += size_t(extra) + 1;
    return int32_t(cp);
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | cp >> 6));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | cp >> 12));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | cp >> 18));
        out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        int32_t cp = DecodeUtf8(utf8, i);
        if (cp < 0) {
            return std::nullopt;
        }
        if (cp < 0x10000) {
            out.push_back(char16_t(cp));
        } else {
            // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
            // give 0xDE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        }
    }
    return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        uint32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed at once by a low one. The length test comes first
            // so that a high surrogate at the end does not read past it.
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

bool IsValidUtf8(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
        if (DecodeUtf8(utf8, i) < 0) {
            return false;
        }
    }
    return true;
}

bool IsValidUtf16(std::u16string_view utf16) {
    return Utf16ToUtf8(utf16).has_value();
}

std::u16string PercentEncodeComponent(std::u16string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::u16string out;
    for (const char c : Utf16ToUtf8(text).value_or(std::string())) {
        const auto byte = uint8_t(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            out += char16_t(byte);
        } else {
            // One escape per UTF-8 byte, not per character: U+00E9 is C3 A9 and becomes %C3%A9.
            out += u'%';
            out += char16_t(kHex[byte >> 4]);
            out += char16_t(kHex[byte & 0xF]);
        }
    }
    return out;
}
