// Which local paths are never synchronised: paths too long for the file
// functions, names the server or other machines cannot carry, and the
// temporary, partial, lock and shell files that programs leave in a folder.
// Built once per process and never changed, so callers need no lock.
#pragma once

#include <regex>
#include <string>
#include <vector>

#pragma GCC visibility push(hidden)

// Paths of this many UTF-16 units or more are excluded.
inline constexpr size_t kMaxFilePathChars = 260;
inline constexpr size_t kMaxFolderPathChars = 248;

class CPathFilter {
public:
    CPathFilter();

    bool IsExcludedFilePath(const std::u16string& path) const;
    bool IsExcludedFolderPath(const std::u16string& path) const;
    bool IsExcludedOrTooLong(const std::u16string& path, bool folder) const;

private:
    static bool MatchesAny(const std::vector<std::regex>& list, const std::string& path);

    std::vector<std::regex> m_fileList;    // files only
    std::vector<std::regex> m_sharedList;  // files and folders
};

const CPathFilter& GetPathFilter();

#pragma GCC visibility pop
