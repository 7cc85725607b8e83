/*
 * Puts a number into a path's last component and tries such paths in rising order until the probe
 * calls one free.
 */
#include "service/core/NumberedPath.h"

std::u16string MakeNumberedPath(const std::u16string& path, bool folder, uint32_t number) {
    std::u16string suffix = u"_";
    for (char c : std::to_string(number)) {
        suffix += char16_t(c);
    }
    const size_t slash = path.find_last_of(u'\\');
    const size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    // The last dot may belong to a folder: in "a.b\file" it is at 1 and the name starts at 4, so
    // the result is "a.b\file_1"; "a\b.txt" gives "a\b_1.txt".
    const size_t dot = path.find_last_of(u'.');
    // A dot that starts the name (".profile") makes no extension either.
    if (folder || dot == std::u16string::npos || dot <= nameStart) {
        return path + suffix;
    }
    return path.substr(0, dot) + suffix + path.substr(dot);
}

bool FindFreeNumberedPath(const std::u16string& path, bool folder, const PathUseProbe& probe,
                          std::u16string& found) {
    for (uint32_t number = 1; number <= kMaxNumberedPaths; ++number) {
        std::u16string candidate = MakeNumberedPath(path, folder, number);
        if (probe(candidate) == PathUse::Free) {
            found = std::move(candidate);
            return true;
        }
    }
    return false;
}
