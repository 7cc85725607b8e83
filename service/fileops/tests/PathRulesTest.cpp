#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "service/fileops/CommandCombinationTable.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/PathFilter.h"
#include "service/fileops/UniquePath.h"

namespace {

TEST(CommandCombinationTableTest, PairsAndTheirOrder) {
    const CCommandCombinationTable& table = GetCommandCombinationTable();
    EXPECT_EQ(table.GetPairCount(), 113u);
    // Among them: the server's deletion of a folder whose rename here is
    // queued follows the rename (15, 3), and a queued deletion absorbs a
    // rename (3, 15).
    struct Case {
        int32_t queued, incoming, action;
    } cases[] = {
        {3, 0, COMBINE_KEEP},         {0, 3, COMBINE_REPLACE}, {12, 11, COMBINE_APPEND},
        {11, 11, COMBINE_REPLACE},    {12, 12, COMBINE_KEEP},  {12, 13, COMBINE_MOVE_TARGET},
        {14, 0, COMBINE_MOVE_TARGET}, {11, 9, COMBINE_APPEND}, {12, 3, COMBINE_APPEND},
        {16, 15, COMBINE_REPLACE},    {4, 7, COMBINE_KEEP},    {20, 20, COMBINE_APPEND},
        {15, 3, COMBINE_APPEND},      {3, 15, COMBINE_KEEP},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.GetAction({c.queued, c.incoming}), c.action)
            << c.queued << "," << c.incoming;
    }
    for (int32_t queued = 17; queued <= 20; ++queued) {
        for (int32_t incoming = 0; incoming <= 20; ++incoming) {
            EXPECT_EQ(table.GetAction({queued, incoming}), COMBINE_APPEND);
        }
    }
}

TEST(PathFilterTest, PatternsForFilesAndFolders) {
    const CPathFilter& filter = GetPathFilter();
    struct Case {
        std::u16string path;
        bool file, folder;  // excluded as a file, as a folder
    } cases[] = {
        {u"C:\\Sync\\Report.TMP", true, false},
        {u"C:\\Sync\\Old.tmp", true, false},
        {u"C:\\Sync\\desktop.ini", true, false},
        {u"C:\\Sync\\Sub\\Thumbs.db", true, false},
        {u"C:\\Sync\\~$Budget.xlsx", true, false},
        {u"C:\\Sync\\a~$b.xlsx", false, false},
        {u"C:\\Sync\\x.partial", true, false},
        {u"C:\\Sync\\x.part", true, false},
        {u"C:\\Sync\\x.crdownload", true, false},
        {u"C:\\Sync\\.~lock.notes.odt#", true, false},
        {u"C:\\Sync\\.kx.cache", true, true},
        {u"C:\\Sync\\.kx.cache\\orve.ini", true, true},
        {u"C:\\Sync\\NUL", true, true},
        {u"C:\\Sync\\com1", true, true},
        {u"C:\\Sync\\file.LPT3", true, true},
        {u"C:\\Sync\\my.CON", true, true},
        {u"C:\\Sync\\COM10", false, false},
        {u"C:\\Sync\\xCON", false, false},
        {u"C:\\Sync\\what?.txt", true, true},
        {u"C:\\Sync\\a|b", true, true},
        {u"C:\\Sync\\quote\".txt", true, true},
        {u"C:\\Sync\\tab\there", true, true},
        // Line breaks are control characters too, however many.
        {u"C:\\Sync\\two\n\nbreaks", true, true},
        {u"C:\\Sync\\cr\rhere.txt", true, true},
        {u"C:\\Sync\\ends.", true, true},
        {u"C:\\Sync\\ends ", true, true},
        {u"C:\\Sync\\Ünïcode O'Brien.txt", false, false},
        {u"", false, false},
        // Case folds for the rules' letters; only ASCII letters fold.
        {u"C:\\Sync\\DESKTOP.INI", true, false},
        {u"C:\\Sync\\tHuMbS.dB", true, false},
        {u"C:\\Sync\\x.CrDownLoad", true, false},
        {u"C:\\Sync\\.KX.Cache\\a", true, true},
        {u"C:\\Sync\\lpt9", true, true},
        {u"C:\\Sync\\thumb\u017f.db", false, false},
        {u"C:\\Sync\\desktop.\u0131ni", false, false},
        // Names are matched whole, after the last backslash.
        {u"C:\\Sync\\xthumbs.db", false, false},
        {u"C:\\Sync\\thumbs.db\\a", false, false},
        {u"C:\\Sync\\~$Old\\a.txt", false, false},
        {u"C:\\Sync\\~$", true, false},
        {u"C:\\Sync\\~x$y", false, false},
        {u"C:\\Sync\\.tmp", false, false},
        {u"C:\\Sync\\x.tmp\\y", false, false},
        {u"C:\\Sync\\x.tmp.txt", false, false},
        {u"C:\\Sync\\x.parts", false, false},
        {u"C:\\Sync\\..part", true, false},
        // Without a backslash there is no name for the name rules.
        {u"thumbs.db", false, false},
        {u"~$a.docx", false, false},
        {u"a.tmp", false, false},
        {u"ends.", false, false},
        {u".kx.cache", false, false},
        {u"\\thumbs.db", true, false},
        {u"\\~$a.docx", true, false},
        {u"\\.kx.cache", true, true},
        // A device name needs no backslash, only a word boundary before it.
        {u"CON", true, true},
        {u"a CON", true, true},
        {u"C:\\Sync\\\u00e9CON", true, true},
        {u"C:\\Sync\\_CON", false, false},
        {u"C:\\Sync\\1NUL", false, false},
        {u"C:\\Sync\\COM0", false, false},
        {u"C:\\Sync\\CON\\a", false, false},
        {u"C:\\Sync\\CON.txt", false, false},
        // The lock file's name may run across backslashes.
        {u"C:\\Sync\\.~lock.#", true, false},
        {u"C:\\Sync\\.~LOCK.a\\b#", true, false},
        {u"C:\\Sync\\.~lock#", false, false},
        {u"C:\\Sync\\.~lock.a#b", false, false},
        {u"C:\\Sync\\x.~lock.a#", false, false},
        // Dots and spaces only at the end of a name of two characters or more.
        {u"C:\\Sync\\.", false, false},
        {u"C:\\Sync\\ ", false, false},
        {u"C:\\Sync\\..", true, true},
        {u"C:\\Sync\\a.\\b", false, false},
        {u"C:\\Sync\\a \\b", false, false},
        {u"C:\\Sync\\.hidden", false, false},
        {u"C:\\Sync\\", false, false},
        // Control characters anywhere, before a backslash or at the end.
        {u"C:\\Sync\\a\nb\\c.txt", true, true},
        {u"C:\\Sync\\a.txt\r\n", true, true},
        {u"\x1f", true, true},
        {std::u16string(u"C:\\Sync\\a\0b", 11), true, true},
    };
    for (const Case& c : cases) {
        const std::string shown(c.path.begin(), c.path.end());
        EXPECT_EQ(filter.IsExcludedOrTooLong(c.path, false), c.file) << shown;
        EXPECT_EQ(filter.IsExcludedOrTooLong(c.path, true), c.folder) << shown;
    }
    // A path with a lone surrogate has no form the server can carry.
    EXPECT_TRUE(filter.IsExcludedFilePath(std::u16string(u"C:\\Sync\\") + char16_t(0xD800)));
}

TEST(PathFilterTest, LengthLimitsCountUtf16Units) {
    const CPathFilter& filter = GetPathFilter();
    auto pathOf = [](size_t length) {
        std::u16string path = u"C:\\S\\";
        path.append(length - path.size(), u'\u00e9');  // one unit each, two UTF-8 bytes
        return path;
    };
    EXPECT_FALSE(filter.IsExcludedFilePath(pathOf(259)));
    EXPECT_TRUE(filter.IsExcludedFilePath(pathOf(260)));
    EXPECT_FALSE(filter.IsExcludedFolderPath(pathOf(247)));
    EXPECT_TRUE(filter.IsExcludedFolderPath(pathOf(248)));
}

// The rules as whole-path regular expressions, matched without regard to case
// on the path's UTF-8 form: the reference the hand-written rules must agree
// with.
class RegexPathRules {
public:
    RegexPathRules()
        : m_fileList(Compile({
              R"(.*\\thumbs\.db$)",
              R"(.*\\desktop\.ini$)",
              R"(.*\\\~\$[^\\]*)",
              R"(.*\\[^\\]+\.tmp$)",
              R"(.*\\[^\\]+\.partial$)",
              R"(.*\\[^\\]+\.part$)",
              R"(.*\\[^\\]+\.crdownload$)",
              R"(.*\\\.~lock\..*#$)",
          })),
          m_sharedList(Compile({
              R"(.*\\\.kx\.cache$)",
              R"(.*\\\.kx\.cache\\.*)",
              R"(.*\b(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$)",
              R"(.*[?*"<>|].*)",
              // "." would stop at a line break or a carriage return.
              R"([\s\S]*[\x00-\x1F][\s\S]*)",
              R"(.*\\[^\\]+\.$)",
              R"(.*\\[^\\]+\ $)",
          })) {}

    bool IsExcluded(const std::u16string& path, bool folder) const {
        const std::optional<std::string> utf8 = Utf16ToUtf8(path);
        if (!utf8) {
            return true;
        }
        return MatchesAny(m_sharedList, *utf8) || (!folder && MatchesAny(m_fileList, *utf8));
    }

private:
    static std::vector<std::regex> Compile(std::initializer_list<const char*> patterns) {
        std::vector<std::regex> list;
        for (const char* pattern : patterns) {
            list.emplace_back(pattern, std::regex::ECMAScript | std::regex::icase);
        }
        return list;
    }

    static bool MatchesAny(const std::vector<std::regex>& list, const std::string& path) {
        return std::any_of(list.begin(), list.end(), [&](const std::regex& pattern) {
            return std::regex_match(path, pattern);
        });
    }

    std::vector<std::regex> m_fileList;
    std::vector<std::regex> m_sharedList;
};

// Paths put together from pieces of the rules and their near misses: every
// path of one or two pieces, with and without a folder in front, then random
// ones of up to eight pieces.
TEST(PathFilterTest, AgreesWithTheRulesAsRegularExpressions) {
    const std::u16string pieces[] = {
        u"\\",        u"C:",         u"a",           u"_",           u"1",       u"0",
        u".",         u" ",          u"#",           u"~",           u"$",       u"~$",
        u"thumbs.db", u"THUMBS.DB",  u"desktop.ini", u"Desktop.Ini", u".tmp",    u".TMP",
        u".part",     u"ial",        u".partial",    u".crdownload", u".~lock.", u".~LOCK.",
        u".kx.cache", u".KX.CACHE",  u"CON",         u"nul",         u"Aux",     u"prn",
        u"COM",       u"lpt",        u"?",           u"|",           u"\"",      u"<",
        u"\n",        u"\r",         u"\t",          u"\u00e9",      u"\u017f",  u"\u0131",
        u"\u212a",    u"\U0001F600", u"\xD800",      u"\xDC00",
    };
    std::vector<std::u16string> paths;
    for (const std::u16string& front : {std::u16string(), std::u16string(u"C:\\Sync\\")}) {
        for (const std::u16string& first : pieces) {
            paths.push_back(front + first);
            for (const std::u16string& second : pieces) {
                paths.push_back(front + first + second);
            }
        }
    }
    std::mt19937 random(20);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> count(3, 8);
    for (int n = 0; n < 20000; ++n) {
        std::u16string path = n % 2 ? u"C:\\Sync\\" : u"";
        for (int k = count(random); k > 0; --k) {
            path += pieces[pick(random)];
        }
        paths.push_back(path);
    }

    const RegexPathRules reference;
    const CPathFilter& filter = GetPathFilter();
    int disagreements = 0;
    for (const std::u16string& path : paths) {
        for (const bool folder : {false, true}) {
            if (filter.IsExcludedOrTooLong(path, folder) == reference.IsExcluded(path, folder)) {
                continue;
            }
            ADD_FAILURE() << (folder ? "folder " : "file ") << Utf16ToUtf8(path).value_or("?");
            if (++disagreements == 20) {
                return;
            }
        }
    }
}

TEST(UniquePathTest, MarkerNameAndParent) {
    EXPECT_FALSE(IsUniquePath(u"C:\\Sync\\a.txt"));
    CFileFolderInfo change;
    CFileFolderInfo::ServiceItem item;
    item.set_path("C:\\Sync\\a.txt");
    change.SetServiceItem(item);
    ASSERT_EQ(MakeUniqueServerPath(change), S_OK);
    const std::u16string unique = change.GetPath();
    ASSERT_TRUE(IsUniquePath(unique));
    ASSERT_EQ(unique.size(), std::u16string(u"C:\\Sync\\a.txt").size() + 1 + 38);
    EXPECT_EQ(unique.substr(13, 2), u":{");
    ASSERT_EQ(MakeUniqueServerPath(change), S_OK);
    EXPECT_EQ(change.GetPath(), unique);  // one suffix only

    std::u16string name, parent;
    EXPECT_EQ(GetNameOfUniquePath(unique, name), S_OK);
    EXPECT_EQ(name, u"a.txt");
    EXPECT_EQ(GetParentOfUniquePath(unique, parent), S_OK);
    EXPECT_EQ(parent, u"C:\\Sync");
    EXPECT_EQ(GetNameOfUniquePath(u"C:\\Sync\\b.txt", name), S_OK);
    EXPECT_EQ(name, u"b.txt");
    EXPECT_EQ(GetNameOfUniquePath(u"C:\\Sync\\", name), E_INVALIDARG);
    EXPECT_EQ(GetNameOfUniquePath(u"relative.txt", name), E_INVALIDARG);

    // Two markers never repeat.
    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        CFileFolderInfo other;
        other.SetServiceItem(CFileFolderInfo::ServiceItem());
        ASSERT_EQ(MakeUniqueServerPath(other), S_OK);
        EXPECT_TRUE(seen.insert(other.GetPath()).second);
    }
}

// A host name holding a colon or a backslash has no Windows form: it never
// becomes a path the service sees, so a colon after the drive's is always the
// unique marker.
TEST(UniquePathTest, HostNamesWithColonOrBackslashAreSkipped) {
    for (const char* name : {"/tmp/sync/a:b.txt", "/tmp/sync/a\\b.txt"}) {
        EXPECT_EQ(HostPathToWindows(name).error, DWORD(ERROR_INVALID_NAME)) << name;
    }
    EXPECT_TRUE(HostPathToWindows("/tmp/sync/ab.txt").Ok());
}

}  // namespace
