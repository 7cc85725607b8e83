#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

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

TEST(FollowText, OnlyFinishedTransfersAndAppliedChangesGetALine) {
    const struct {
        const char16_t* message;
        bool shown;
    } cases[] = {
        {u"Finished uploading file: C:\\o\\a.txt", true},
        {u"Finished downloading file: C:\\o\\a.txt", true},
        // The answer to a download, logged before the file is in place.
        {u"Finished downloading file: C:\\o\\a.txt, HTTP response: 200", false},
        {u"Deleted C:\\o\\a.txt successfully", true},
        {u"Moved / Renamed C:\\o\\a.txt to C:\\o\\b.txt", true},
        {u"Processing new folder C:\\o\\d", true},
        {u"Kept both versions of C:\\o\\a.txt", true},
        {u"Deletedx", false},
        {u"Started uploading file: C:\\o\\a.txt", false},
        {u" Finished uploading", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsTransferRecord(c.message), c.shown) << std::string(c.message, c.message + 12);
    }
}

// The follower's looks, one a second: a line only while a large transfer
// moves, never for a small one, a stalled one or one that is done.
TEST(FollowText, AProgressLineComesOnlyWhileALargeTransferMoves) {
    constexpr uint64_t kMiB = 1 << 20;
    const struct {
        uint64_t total, moved;
        const char* line;  // nullptr: no line
    } looks[] = {
        {0, 0, nullptr},
        {1 * kMiB, 512 * 1024, nullptr},  // small: over before a line helps
        {8 * kMiB, 0, nullptr},
        {8 * kMiB, 2 * kMiB, "Transferring: 2097152 of 8388608 bytes (25%)"},
        {8 * kMiB, 2 * kMiB, nullptr},  // stalled
        {8 * kMiB, 6 * kMiB, "Transferring: 6291456 of 8388608 bytes (75%)"},
        {8 * kMiB, 8 * kMiB, nullptr},  // done
        // A new transfer whose count starts below the last one's.
        {4 * kMiB, 1, "Transferring: 1 of 4194304 bytes (0%)"},
    };
    uint64_t lastMoved = 0;
    for (const auto& look : looks) {
        const std::optional<std::string> line = ProgressLine(look.total, look.moved, &lastMoved);
        if (look.line == nullptr) {
            EXPECT_FALSE(line) << *line;
        } else {
            EXPECT_EQ(line.value_or("(none)"), look.line);
        }
        EXPECT_EQ(lastMoved, look.moved);
    }
}

}  // namespace
