#include <gtest/gtest.h>

#include "service/core/FollowText.h"

namespace {

struct TextCase {
    const char16_t* message;
    const char16_t* shown;
};

// C: is the host root by default; Q: is not mapped.
const TextCase kCases[] = {
    {u"Finished downloading file: C:\\home\\ann\\Orve\\a b.txt, HTTP response: 200",
     u"Finished downloading file: /home/ann/Orve/a b.txt, HTTP response: 200"},
    {u"Moved / Renamed C:\\o\\x.txt to C:\\o\\sub\\y.txt",
     u"Moved / Renamed /o/x.txt to /o/sub/y.txt"},
    {u"Deleted C:\\home\\M\u00fcller\\\u00e4.txt successfully",
     u"Deleted /home/M\u00fcller/\u00e4.txt successfully"},
    {u"Processing new folder C:\\", u"Processing new folder /"},
    {u"Kept Q:\\x\\y.txt", u"Kept Q:\\x\\y.txt"},
    {u"Kept ABC:\\x", u"Kept ABC:\\x"},
    {u"no path at all \\ here", u"no path at all \\ here"},
    {u"", u""},
};

TEST(FollowText, WindowsFormPathsInARecordAreShownInHostForm) {
    for (const TextCase& c : kCases) {
        EXPECT_EQ(HostFormMessage(c.message), c.shown);
    }
}

}  // namespace
