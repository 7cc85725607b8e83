/*
 * Turns event-log messages and transfer counters into text for a user. HostFormMessage rewrites
 * Windows paths by asking the drive map about each drive root it meets, IsTransferRecord picks
 * records by their opening words, and ProgressLine formats a percentage. No changing state is kept
 * here: the count seen at the last look belongs to ProgressLine's caller.
 */
#include "service/core/FollowText.h"

#include <cstdio>
#include <optional>

#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"

namespace {

// Transfers smaller than this are over before a progress line would help.
constexpr uint64_t kLargeBytes = 4ull << 20;

bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// True when a drive root "X:\" starts at the position: after the start of
// the text or a character that cannot end a word.
bool DriveRootAt(std::u16string_view text, size_t at) {
    // The length is tested first so that the three reads stay inside the text. "see C:\" matches
    // at the C; "abC:\" does not, because a letter stands before it.
    if (at + 3 > text.size() || !IsLetter(text[at]) || text[at + 1] != u':' ||
        text[at + 2] != u'\\') {
        return false;
    }
    return at == 0 || !(IsLetter(text[at - 1]) || (text[at - 1] >= u'0' && text[at - 1] <= u'9'));
}

}  // namespace

std::u16string HostFormMessage(std::u16string_view message) {
    std::u16string out;
    out.reserve(message.size());
    bool inPath = false;
    for (size_t at = 0; at < message.size();) {
        if (DriveRootAt(message, at)) {
            const HostPathResult root = WindowsPathToHost(message.substr(at, 3));
            const auto host = root.Ok() ? Utf8ToUtf16(root.hostPath) : std::nullopt;
            if (host) {
                // "/" for C:, or the mapped folder; what follows the root
                // continues below it.
                out += *host;
                if (out.back() != u'/') {
                    out += u'/';
                }
                at += 3;
                inPath = true;
                continue;
            }
        }
        // With C: mapped to "/", "Moved C:\a\b" becomes "Moved /a/b": the root's three characters
        // give "/", and the later backslash is turned because inPath is set.
        out += inPath && message[at] == u'\\' ? u'/' : message[at];
        ++at;
    }
    return out;
}

bool IsTransferRecord(std::u16string_view message) {
    // Has to come before the prefix loop, where "Finished downloading" would accept this record
    // too.
    if (message.starts_with(u"Finished downloading") &&
        message.find(u", HTTP response: ") != std::u16string_view::npos) {
        return false;
    }
    static const std::u16string_view kPrefixes[] = {
        u"Finished uploading", u"Finished downloading",  u"Deleted ",
        u"Moved / Renamed",    u"Processing new folder", u"Kept "};
    for (std::u16string_view prefix : kPrefixes) {
        if (message.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> ProgressLine(uint64_t totalBytes, uint64_t movedBytes,
                                        uint64_t* lastMoved) {
    const bool moved = movedBytes != *lastMoved;
    *lastMoved = movedBytes;
    // The new count is already stored, even when no line results. For a line, 2097152 of 8388608
    // bytes gives 25%.
    if (totalBytes < kLargeBytes || !moved || movedBytes == 0 || movedBytes >= totalBytes) {
        return std::nullopt;
    }
    char line[96];
    std::snprintf(line, sizeof line, "Transferring: %llu of %llu bytes (%llu%%)",
                  static_cast<unsigned long long>(movedBytes),
                  static_cast<unsigned long long>(totalBytes),
                  static_cast<unsigned long long>(movedBytes * 100 / totalBytes));
    return std::string(line);
}
