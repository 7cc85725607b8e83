/*
 * Reads values and section listings from INI text, in memory or from a file. A file is read whole,
 * decoded to UTF-16 and cut into trimmed lines; the lines of one section are then searched for a
 * key or joined into a list. The inner steps pass views into the text, which must therefore
 * outlive them, and only the last step copies into the caller's buffer. Allocation failures are
 * caught in the public functions and turned into a default, an empty value or an empty list.
 */
#include "vxlib/Source/vxIniFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace vxLib {

namespace {

using Text = std::u16string_view;

// isolate.ini is a few lines; anything near this size is not an INI file of ours.
constexpr size_t kMaxIniBytes = 1024 * 1024;
constexpr size_t kMaxSectionChars = 2046;
constexpr size_t kMaxKeyChars = 2047;

TraceSource Source() {
    // Registered once, on first use, so that calls made before this file's statics would have been
    // set up still work.
    static const TraceSource source = RegisterTraceSource("vxIniFile");
    return source;
}

bool IsBlank(WCHAR c) {
    return c == u' ' || c == u'\t';
}

Text Trim(Text text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A null pointer becomes an empty view, so the helpers below need no null checks.
Text View(const WCHAR* text) {
    return text == nullptr ? Text() : Text(text);
}

// The section name as callers write it: blanks, and brackets around it, ignored.
Text SectionName(const WCHAR* section) {
    // " [ Main ] " becomes "[ Main ]", then "[ Main", then "Main". The length limit applies before
    // the trimming, so leading blanks count towards it.
    Text name = Trim(View(section).substr(0, kMaxSectionChars));
    if (!name.empty() && name.back() == u']') {
        name = Trim(name.substr(0, name.size() - 1));
    }
    if (!name.empty() && name.front() == u'[') {
        name = Trim(name.substr(1));
    }
    return name;
}

// Trimmed lines, ending in LF or CR LF; empty lines and comments left out.
std::vector<Text> Lines(Text text) {
    std::vector<Text> lines;
    while (!text.empty()) {
        const size_t end = text.find(u'\n');
        // Without a line feed, end is npos and substr takes the rest, so a last line needs no line
        // end.
        Text line = text.substr(0, end);
        text = end == Text::npos ? Text() : text.substr(end + 1);
        if (!line.empty() && line.back() == u'\r') {
            line.remove_suffix(1);
        }
        line = Trim(line);
        // Dropping empty lines here lets HeaderName call front() without a check. A comment mark
        // counts only at the start of a line; later in the line it is part of the text.
        if (line.empty() || line.front() == u';' || line.front() == u'#') {
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

// The name of a section header line, or false for any other line.
bool HeaderName(Text line, Text& name) {
    if (line.front() != u'[') {
        return false;
    }
    line.remove_prefix(1);
    // The closing bracket is optional: "[Main" names the same section as "[Main]".
    if (!line.empty() && line.back() == u']') {
        line.remove_suffix(1);
    }
    name = Trim(line);
    return true;
}

// The lines of the wanted section, up to the next header.
std::vector<Text> SectionLines(Text text, Text section) {
    const std::vector<Text> lines = Lines(text);
    std::vector<Text> result;
    bool inside = false;
    for (Text line : lines) {
        Text header;
        if (HeaderName(line, header)) {
            // Reading stops at the next header, so when a section name occurs twice the entries of
            // the second one are not seen.
            if (inside) {
                break;
            }
            inside = EqualsNoCase(header, section);
            continue;
        }
        if (inside) {
            result.push_back(line);
        }
    }
    return result;
}

// The value of key: found is false when no line names the key, or when the
// first line that does has no "=".
bool FindValue(Text text, Text section, Text key, Text& value) {
    for (Text line : SectionLines(text, section)) {
        const size_t equals = line.find(u'=');
        // With no "=", equals is npos and the whole line is compared as the name. The first line
        // naming the key decides, even if a later one has a value.
        if (EqualsNoCase(Trim(line.substr(0, equals)), key)) {
            if (equals == Text::npos) {
                return false;
            }
            value = line.substr(equals + 1);
            // A carriage return inside the line ends the value; the one before a line feed is
            // already gone.
            value = Trim(value.substr(0, value.find(u'\r')));
            return true;
        }
    }
    return false;
}

// Blanks around the first "=" are removed, later ones are kept in the value. The lines "x = 1" and
// "flag" give "x=1", NUL, "flag", NUL, NUL: 10 characters. A section that is absent or has no
// lines gives a single NUL.
std::u16string SectionList(Text text, Text section) {
    std::u16string list;
    for (Text line : SectionLines(text, section)) {
        const size_t equals = line.find(u'=');
        if (equals == Text::npos) {
            list.append(line);
        } else {
            Text name = line.substr(0, equals);
            while (!name.empty() && IsBlank(name.back())) {
                name.remove_suffix(1);
            }
            Text value = line.substr(equals + 1);
            while (!value.empty() && IsBlank(value.front())) {
                value.remove_prefix(1);
            }
            list.append(name).append(u"=").append(value);
        }
        list.push_back(0);
    }
    list.push_back(0);
    return list;
}

// Stores a text cut to capacity characters and a terminator; the stored length.
DWORD Store(Text text, WCHAR* out, size_t capacity) {
    // The buffer must hold capacity + 1 characters, since the terminator goes after the text.
    const size_t length = std::min(text.size(), capacity);
    if (length != 0) {
        std::memcpy(out, text.data(), length * sizeof(WCHAR));
    }
    out[length] = 0;
    return DWORD(length);
}

// Stores a section list so that it ends in two terminators; the characters
// stored before the final one.
DWORD StoreList(const std::u16string& list, WCHAR* out, DWORD outCount) {
    // The callers have ruled out a count of 0, and one character has room for one terminator only.
    // Past this point outCount is at least 2, which the writes to out[1] and out[outCount - 2]
    // rely on.
    if (outCount == 1) {
        out[0] = 0;
        return 0;
    }
    // The size includes the final terminator, so an equal count still fits. The 10-character list
    // above returns 9.
    if (list.size() <= outCount) {
        std::memcpy(out, list.data(), list.size() * sizeof(WCHAR));
        if (list.size() == 1) {
            out[1] = 0;  // an empty list still ends in two terminators
        }
        return DWORD(list.size() - 1);
    }
    // The cut may fall inside an entry. With room for 6, the list "x=1", NUL, "flag", NUL, NUL
    // keeps its first 4 characters, gets two terminators and returns 4.
    std::memcpy(out, list.data(), (outCount - 2) * sizeof(WCHAR));
    out[outCount - 2] = 0;
    out[outCount - 1] = 0;
    return outCount - 2;
}

// The file's text: UTF-16LE after FF FE, else the ANSI code page. A NUL ends
// the text, as it ends the reader's buffer.
bool DecodeFile(const std::string& bytes, std::u16string& text) {
    if (bytes.size() > 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        // An odd last byte is dropped: 7 bytes hold the mark and 2 whole units.
        const size_t units = (bytes.size() - 2) / 2;
        text.resize(units);
        std::memcpy(text.data(), bytes.data() + 2, units * 2);
    } else {
        // A byte-order mark of UTF-8 (the ANSI code page here) is no text.
        const bool marked = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
        std::optional<std::u16string> wide =
            Utf8ToUtf16(std::string_view(bytes).substr(marked ? 3 : 0));
        if (!wide) {
            return false;
        }
        text = std::move(*wide);
    }
    // When there is no NUL, find gives npos, the largest value, and min keeps the full size.
    text.resize(std::min(text.size(), text.find(u'\0')));
    return true;
}

}  // namespace

WCHAR* TrimRight(WCHAR* text) {
    if (text == nullptr || *text == 0) {
        return nullptr;
    }
    size_t length = std::char_traits<WCHAR>::length(text);
    // Stopping at length 1 keeps the first character: "ab  " becomes "ab", but three blanks become
    // one blank.
    while (length > 1 && IsBlank(text[length - 1])) {
        text[--length] = 0;
    }
    return text;
}

WCHAR* TrimLeft(WCHAR* text) {
    if (text == nullptr || *text == 0) {
        return nullptr;
    }
    const size_t length = std::char_traits<WCHAR>::length(text);
    size_t first = 0;
    while (first + 1 < length && IsBlank(text[first])) {
        ++first;
    }
    if (first > 0) {
        // The regions overlap, hence memmove, and the + 1 carries the terminator along. For "
        // ab", first is 2 and three characters move to the front.
        std::memmove(text, text + first, (length - first + 1) * sizeof(WCHAR));
    }
    return text;
}

bool IsGuidString(const WCHAR* text) {
    if (text == nullptr) {
        return false;
    }
    const Text guid(text);
    // 32 digits, 4 dashes and 2 braces make 38 characters; with the brace at index 0, the dashes
    // fall at 9, 14, 19 and 24.
    if (guid.size() != 38 || guid[0] != u'{' || guid[37] != u'}') {
        return false;
    }
    for (size_t i = 1; i < 37; ++i) {
        const WCHAR c = guid[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != u'-') {
                return false;
            }
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                     (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

DWORD FindIniValue(const WCHAR* text, const WCHAR* section, const WCHAR* key, WCHAR* out,
                   DWORD outCount) {
    // With arguments like these nothing is written to out.
    if (text == nullptr || out == nullptr || outCount == 0) {
        return 0;
    }
    try {
        Text value;
        if (!FindValue(text, SectionName(section), Trim(View(key).substr(0, kMaxKeyChars)),
                       value)) {
            out[0] = 0;
            return 0;
        }
        // One character is held back for the terminator, so a count of 1 stores an empty text and
        // returns 0.
        return Store(value, out, outCount - 1);
    } catch (const std::bad_alloc&) {
        TraceError(Source(), "FindIniValue: out of memory");
        out[0] = 0;
        return 0;
    }
}

DWORD ReadIniSection(const WCHAR* text, const WCHAR* section, WCHAR* out, DWORD outCount) {
    if (text == nullptr || out == nullptr || outCount == 0) {
        return 0;
    }
    // If building the list runs out of memory, this single terminator remains and is stored as an
    // empty list.
    std::u16string list(1, u'\0');
    try {
        list = SectionList(text, SectionName(section));
    } catch (const std::bad_alloc&) {
        TraceError(Source(), "ReadIniSection: out of memory");
    }
    StoreList(list, out, outCount);
    // Unlike StoreList, this counts the final terminator: 10 for a 10-character list in a large
    // enough buffer, and outCount itself when the list was cut.
    return list.size() <= outCount ? DWORD(list.size()) : outCount;
}

DWORD ReadIniFileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultText,
                        WCHAR* out, DWORD outCount, const WCHAR* path) {
    if (path == nullptr || out == nullptr || outCount == 0) {
        return 0;
    }
    try {
        std::string bytes;
        const DWORD error = ReadFileBounded(path, kMaxIniBytes, bytes);
        std::u16string text;
        // An empty file is handled like one that could not be read: both end in the default text.
        if (error != ERROR_SUCCESS || bytes.empty()) {
            TraceVerbose(Source(), u"ReadIniFileString: \"%s\" not read (error %u)", path, error);
        } else if (!DecodeFile(bytes, text)) {
            TraceError(Source(), u"ReadIniFileString: \"%s\" is not text", path);
        } else if (key != nullptr) {
            const DWORD length = FindIniValue(text.c_str(), section, key, out, outCount);
            // A length of 0 covers an absent key as well as an empty value, so "key=" also gives
            // the default.
            if (length > 0) {
                return length;
            }
        } else {
            // A listing is returned even when it is empty; the default is not used for it.
            return StoreList(SectionList(text, SectionName(section)), out, outCount);
        }
    } catch (const std::bad_alloc&) {
        TraceError(Source(), "ReadIniFileString: out of memory");
    }
    // The default is cut two characters short of the buffer, not one: a count of 8 stores up to 6.
    // With a count of 1 or 2 the result is an empty text.
    return Store(View(defaultText), out, outCount >= 2 ? outCount - 2 : 0);
}

}  // namespace vxLib
