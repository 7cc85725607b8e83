#include "service/fileops/PathFilter.h"

#include "include/EventLogWriter.h"
#include "platform/text/Utf.h"

namespace {

// The patterns match whole Windows paths, without regard to case. They are
// matched against the path's UTF-8 form: every character they name is ASCII.
const char* const kFilePatterns[] = {
    R"(.*\\thumbs\.db$)",         R"(.*\\desktop\.ini$)",    R"(.*\\\~\$[^\\]*)",
    R"(.*\\[^\\]+\.tmp$)",        R"(.*\\[^\\]+\.partial$)", R"(.*\\[^\\]+\.part$)",
    R"(.*\\[^\\]+\.crdownload$)", R"(.*\\\.~lock\..*#$)",
};

const char* const kSharedPatterns[] = {
    R"(.*\\\.kx\.cache$)",
    R"(.*\\\.kx\.cache\\.*)",
    R"(.*\b(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$)",
    R"(.*[?*"<>|].*)",
    // Any control character; "." would stop at a line break or carriage return.
    R"([\s\S]*[\x00-\x1F][\s\S]*)",
    R"(.*\\[^\\]+\.$)",
    R"(.*\\[^\\]+\ $)",
};

std::vector<std::regex> Compile(const char* const* begin, const char* const* end) {
    std::vector<std::regex> list;
    for (const char* const* pattern = begin; pattern != end; ++pattern) {
        list.emplace_back(*pattern, std::regex::ECMAScript | std::regex::icase);
    }
    return list;
}

}  // namespace

CPathFilter::CPathFilter()
    : m_fileList(Compile(std::begin(kFilePatterns), std::end(kFilePatterns))),
      m_sharedList(Compile(std::begin(kSharedPatterns), std::end(kSharedPatterns))) {}

bool CPathFilter::MatchesAny(const std::vector<std::regex>& list, const std::string& path) {
    for (const std::regex& pattern : list) {
        if (std::regex_match(path, pattern)) {
            return true;
        }
    }
    return false;
}

bool CPathFilter::IsExcludedFilePath(const std::u16string& path) const {
    if (path.size() >= kMaxFilePathChars) {
        LogEventInformation(u"Path exceeds max path limit for file %s", path);
        return true;
    }
    // A path that has no UTF-8 form (a lone surrogate) cannot be carried.
    const std::optional<std::string> utf8 = Utf16ToUtf8(path);
    if (!utf8) {
        return true;
    }
    return MatchesAny(m_sharedList, *utf8) || MatchesAny(m_fileList, *utf8);
}

bool CPathFilter::IsExcludedFolderPath(const std::u16string& path) const {
    if (path.size() >= kMaxFolderPathChars) {
        LogEventInformation(u"Path exceeds max path limit for folder %s", path);
        return true;
    }
    const std::optional<std::string> utf8 = Utf16ToUtf8(path);
    if (!utf8) {
        return true;
    }
    return MatchesAny(m_sharedList, *utf8);
}

bool CPathFilter::IsExcludedOrTooLong(const std::u16string& path, bool folder) const {
    return folder ? IsExcludedFolderPath(path) : IsExcludedFilePath(path);
}

const CPathFilter& GetPathFilter() {
    static const CPathFilter filter;
    return filter;
}
