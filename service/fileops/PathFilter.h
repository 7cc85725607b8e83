// Which local paths are never synchronised: paths too long for the file
// functions, names the server or other machines cannot carry, and the
// temporary, partial, lock and shell files that programs leave in a folder.
// Stateless and never changed, so callers need no lock.
#pragma once

#include <string>

#pragma GCC visibility push(hidden)

// Paths of this many UTF-16 units or more are excluded.
inline constexpr size_t kMaxFilePathChars = 260;
inline constexpr size_t kMaxFolderPathChars = 248;

class CPathFilter {
public:
    bool IsExcludedFilePath(const std::u16string& path) const;
    bool IsExcludedFolderPath(const std::u16string& path) const;
    bool IsExcludedOrTooLong(const std::u16string& path, bool folder) const;
};

const CPathFilter& GetPathFilter();

#pragma GCC visibility pop
