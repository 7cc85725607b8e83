/*
 * Converts between raw bytes and their text forms and parses short strings into checked values.
 * Malformed input comes back as an empty optional, an empty string or false. The functions share
 * no state, so they can be called in any order. Trim strips outer blanks for the hash, range and
 * config parsers, while ParseDecimal and Base64Decode accept no blanks at all. ParseContentRange
 * gets its three numbers through ParseDecimal and so inherits its overflow check.
 */
#include "testbed/Wire.h"

#include <cctype>

namespace testbed {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, "=" included, so Base64Decode has to deal with
// padding before it asks here.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Narrows the view without copying, so the result lives only as long as the caller's text. "\r"
// goes from the back only, which lets lines ending in CRLF parse like plain ones.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    // One or two bytes are left, placed at the top of the 24 bits with zeros below. The single
    // byte 0x41 gives v = 0x410000, the indexes 16 and 16, and so "QQ==".
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2)
        v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group. Elsewhere "=" reaches
            // Base64Value and fails, so "Q===" and "QQ==QUI=" are both refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // data after padding
            v[k] = Base64Value(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        const uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += char(word >> 16);
        // Each "=" takes one byte off the group: "QQ==" has padding 2 and yields only the byte
        // 0x41.
        if (padding < 2)
            out += char((word >> 8) & 0xFF);
        if (padding < 1)
            out += char(word & 0xFF);
    }
    return out;
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, because the unsigned product would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 still fits and gives UINT64_MAX, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string HashText(const std::string& hexDigest) {
    return "SHA256 " + hexDigest;
}

std::string HashHex(std::string_view text) {
    text = Trim(text);
    // A bare digest passes as well, since the prefix is cut only when present. Nothing is trimmed
    // after the cut, so a second space makes the length 65 and fails.
    if (text.size() > 7 && (text.substr(0, 7) == "SHA256 " || text.substr(0, 7) == "sha256 ")) {
        text.remove_prefix(7);
    }
    if (text.size() != 64)
        return {};
    std::string hex;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        hex += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
    text = Trim(text);
    if (text.substr(0, 6) != "bytes ")
        return std::nullopt;
    text.remove_prefix(6);
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    ContentRange range;
    const auto total = ParseDecimal(text.substr(slash + 1));
    if (!total)
        return std::nullopt;
    range.total = *total;
    const std::string_view span = text.substr(0, slash);
    // The total is already set here, and hasRange stays false to tell this form from a range that
    // starts at 0.
    if (span == "*")
        return range;
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto first = ParseDecimal(span.substr(0, dash));
    const auto last = ParseDecimal(span.substr(dash + 1));
    // Both ends are inclusive, so last must stay below total: "0-99/100" passes and "0-100/100"
    // does not. A total of 0 can therefore have no range.
    if (!first || !last || *first > *last || *last >= range.total)
        return std::nullopt;
    range.hasRange = true;
    range.first = *first;
    range.last = *last;
    return range;
}

bool IsSafeName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0')
            return false;
    }
    return true;
}

std::optional<std::vector<ConfigLine>> ParseConfig(std::string_view text, std::string* error) {
    std::vector<ConfigLine> lines;
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counts blank and comment lines too, so the number in an error matches the line in the
        // text.
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        ConfigLine parsed;
        bool first = true;
        while (!line.empty()) {
            const size_t space = line.find_first_of(" \t");
            const std::string_view token = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view() : Trim(line.substr(space));
            const size_t eq = token.find('=');
            // Only the first token may lack "=", and it becomes the word. A line may also start
            // with a pair, which leaves the word empty. A token that begins with "=" is an error
            // in any place.
            if (first && eq == std::string_view::npos) {
                parsed.word = std::string(token);
            } else if (eq == std::string_view::npos || eq == 0) {
                *error = "line " + std::to_string(number) + ": expected key=value";
                return std::nullopt;
            } else {
                // Splits at the first "=", so "a=b=c" stores "b=c" under "a". A repeated key keeps
                // its last value.
                parsed.values[std::string(token.substr(0, eq))] = std::string(token.substr(eq + 1));
            }
            first = false;
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

}  // namespace testbed
