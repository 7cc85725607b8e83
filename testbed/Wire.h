// Parsers and encoders of what crosses the wire: Base64 names, decimal ids,
// hash texts, Content-Range, and the line formats of the config and the
// endpoint file. Every parser takes hostile input and answers false (or an
// empty optional) rather than guessing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// An unsigned 64-bit decimal with nothing around it.
std::optional<uint64_t> ParseDecimal(std::string_view text);

// "SHA256 " + 64 lower-case hex digits.
std::string HashText(const std::string& hexDigest);
// The 64 hex digits of a hash text, lower-cased: the "SHA256 " prefix and the
// case are not significant. Empty for anything else.
std::string HashHex(std::string_view text);

// "bytes first-last/total" or "bytes */total".
struct ContentRange {
    bool hasRange = false;  // false for "bytes */total"
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view text);

// A name of one path component that stays inside its folder: not empty, not
// "." or "..", no '/', '\\' or NUL, at most 255 bytes.
bool IsSafeName(std::string_view name);

// "word key=value key=value" lines; '#' starts a comment line.
struct ConfigLine {
    std::string word;
    std::map<std::string, std::string> values;
};
std::optional<std::vector<ConfigLine>> ParseConfig(std::string_view text, std::string* error);

}  // namespace testbed
