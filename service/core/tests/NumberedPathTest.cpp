// The numbered name a local item keeps when the server holds its name, and
// the search for a free one.
#include <gtest/gtest.h>

#include "service/core/NumberedPath.h"

namespace {

TEST(NumberedPathTest, TheNumberGoesBeforeTheExtensionOfTheLastComponentOnly) {
    const struct {
        const char16_t* path;
        bool folder;
        uint32_t number;
        const char16_t* expected;
    } cases[] = {
        {u"C:\\s\\a.txt", false, 1, u"C:\\s\\a_1.txt"},
        {u"C:\\s\\a.b.txt", false, 12, u"C:\\s\\a.b_12.txt"},
        {u"C:\\s\\README", false, 1, u"C:\\s\\README_1"},
        {u"C:\\s\\v1.2\\README", false, 1, u"C:\\s\\v1.2\\README_1"},
        {u"C:\\s\\.profile", false, 2, u"C:\\s\\.profile_2"},
        {u"C:\\s\\v1.2", true, 1, u"C:\\s\\v1.2_1"},
        {u"C:\\s\\docs", true, 3, u"C:\\s\\docs_3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeNumberedPath(c.path, c.folder, c.number), c.expected);
    }
}

TEST(NumberedPathTest, TheSearchSkipsTakenAndUnknownNamesAndEnds) {
    std::u16string found;
    std::vector<std::u16string> asked;
    ASSERT_TRUE(FindFreeNumberedPath(
        u"C:\\s\\a.txt", false,
        [&](const std::u16string& candidate) {
            asked.push_back(candidate);
            if (asked.size() == 1) {
                return PathUse::Taken;
            }
            return asked.size() == 2 ? PathUse::Unknown : PathUse::Free;
        },
        found));
    EXPECT_EQ(found, u"C:\\s\\a_3.txt");

    // A cache that never answers: the search still ends, with nothing found.
    size_t probes = 0;
    EXPECT_FALSE(FindFreeNumberedPath(
        u"C:\\s\\a.txt", false,
        [&](const std::u16string&) {
            ++probes;
            return PathUse::Unknown;
        },
        found));
    EXPECT_EQ(probes, kMaxNumberedPaths);
}

}  // namespace
