#include "service/fileops/PathFilter.h"

#include <string_view>

#include "include/EventLogWriter.h"
#include "platform/text/Utf.h"

// The rules are read as whole-path patterns without regard to case. Each is
// written out by hand: a general engine cost the initial scan most of its
// time. Only ASCII letters fold, as they did in the compiled patterns, and
// a word character is an ASCII letter, digit or underscore.
namespace {

using Text = std::u16string_view;

char16_t FoldAscii(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') ? char16_t(unit - u'A' + u'a') : unit;
}

// `lower` is lower-case ASCII.
bool EqualsFolded(Text text, Text lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t at = 0; at < text.size(); ++at) {
        if (FoldAscii(text[at]) != lower[at]) {
            return false;
        }
    }
    return true;
}

bool EndsWithFolded(Text text, Text lower) {
    return text.size() >= lower.size() &&
           EqualsFolded(text.substr(text.size() - lower.size()), lower);
}

bool IsWordUnit(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'_';
}

bool HasControlUnit(Text path) {
    for (const char16_t unit : path) {
        if (unit < 0x20) {
            return true;
        }
    }
    return false;
}

// Every pattern but the lock file's names the last component, after a
// backslash: a path without one has no such name.
bool HasName(Text path) {
    return path.find(u'\\') != Text::npos;
}

Text NameOf(Text path) {
    return path.substr(path.rfind(u'\\') + 1);
}

// A name of one character or more before the extension.
bool HasExtension(Text name, Text lowerExtension) {
    return name.size() > lowerExtension.size() && EndsWithFolded(name, lowerExtension);
}

// The client's own cache folder, as a name after a backslash, and everything below it.
bool IsInCacheFolder(Text path) {
    constexpr Text kCache = u"\\.kx.cache";
    for (size_t at = 0; at + kCache.size() <= path.size(); ++at) {
        const size_t end = at + kCache.size();
        if ((end == path.size() || path[end] == u'\\') &&
            EqualsFolded(path.substr(at, kCache.size()), kCache)) {
            return true;
        }
    }
    return false;
}

// A device name at the end, after a word boundary (my.CON, not xCON).
bool EndsWithDeviceName(Text path) {
    size_t length = 3;
    if (!path.empty() && path.back() >= u'1' && path.back() <= u'9') {
        length = 4;
    }
    if (path.size() < length) {
        return false;
    }
    const Text device = path.substr(path.size() - length);
    const bool named =
        length == 4
            ? EqualsFolded(device.substr(0, 3), u"com") || EqualsFolded(device.substr(0, 3), u"lpt")
            : EqualsFolded(device, u"con") || EqualsFolded(device, u"prn") ||
                  EqualsFolded(device, u"aux") || EqualsFolded(device, u"nul");
    return named && (path.size() == length || !IsWordUnit(path[path.size() - length - 1]));
}

bool HasReservedCharacter(Text path) {
    return path.find_first_of(u"?*\"<>|") != Text::npos;
}

// Asked of paths without control characters.
bool MatchesSharedRule(Text path) {
    if (IsInCacheFolder(path) || EndsWithDeviceName(path) || HasReservedCharacter(path)) {
        return true;
    }
    if (!HasName(path)) {
        return false;
    }
    const Text name = NameOf(path);
    return name.size() >= 2 && (name.back() == u'.' || name.back() == u' ');
}

// An editor's lock file .~lock.<name>#; the name may hold backslashes.
bool IsLockFile(Text path) {
    constexpr Text kLock = u"\\.~lock.";
    if (path.empty() || path.back() != u'#') {
        return false;
    }
    for (size_t at = 0; at + kLock.size() < path.size(); ++at) {
        if (EqualsFolded(path.substr(at, kLock.size()), kLock)) {
            return true;
        }
    }
    return false;
}

// Asked of paths without control characters.
bool MatchesFileRule(Text path) {
    if (IsLockFile(path)) {
        return true;
    }
    if (!HasName(path)) {
        return false;
    }
    const Text name = NameOf(path);
    return EqualsFolded(name, u"thumbs.db") || EqualsFolded(name, u"desktop.ini") ||
           name.starts_with(u"~$") || HasExtension(name, u".tmp") ||
           HasExtension(name, u".partial") || HasExtension(name, u".part") ||
           HasExtension(name, u".crdownload");
}

// A path that has no UTF-8 form (a lone surrogate) cannot be carried either.
bool CannotBeCarried(Text path) {
    return HasControlUnit(path) || !IsValidUtf16(path);
}

}  // namespace

bool CPathFilter::IsExcludedFilePath(const std::u16string& path) const {
    if (path.size() >= kMaxFilePathChars) {
        LogEventInformation(u"Path exceeds max path limit for file %s", path);
        return true;
    }
    return CannotBeCarried(path) || MatchesSharedRule(path) || MatchesFileRule(path);
}

bool CPathFilter::IsExcludedFolderPath(const std::u16string& path) const {
    if (path.size() >= kMaxFolderPathChars) {
        LogEventInformation(u"Path exceeds max path limit for folder %s", path);
        return true;
    }
    return CannotBeCarried(path) || MatchesSharedRule(path);
}

bool CPathFilter::IsExcludedOrTooLong(const std::u16string& path, bool folder) const {
    return folder ? IsExcludedFolderPath(path) : IsExcludedFilePath(path);
}

const CPathFilter& GetPathFilter() {
    static const CPathFilter filter;
    return filter;
}
