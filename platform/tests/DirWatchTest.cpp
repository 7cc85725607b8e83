// The inotify semantics the directory change monitor relies on, on real
// folders: rename pairs, moves across folders, watches that follow a renamed
// folder, the end of a deleted root, the queue overflow, the waits, the watch
// limit and the listing that skips names without a Windows form.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/dirwatch/DirWatch.h"

namespace {

namespace fs = std::filesystem;
using vxplat::CDirWatch;
using vxplat::DirWatchEvent;

// IN_IGNORED and IN_Q_OVERFLOW are missing because the kernel sends them unasked; IN_ISDIR is a
// flag it adds to an event about a folder.
constexpr uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
// A failure guard only: events normally arrive at once.
constexpr DWORD kGuardMs = 30000;

// Gives each test an empty folder of its own and an open watcher without watches. A test adds its
// watches when the files it needs beforehand exist, so that their creation is not reported.
class DirWatchTest : public testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("VX_ROOT");
        // A failed assertion here also keeps the test body from running.
        ASSERT_NE(root, nullptr);
        m_folder = fs::path(root) / ("dirwatch-" + std::to_string(m_counter++));
        // The counter starts at 0 in every process, so an earlier run may have left a folder of
        // this name.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        ASSERT_EQ(m_watch.Open(), ERROR_SUCCESS);
    }
    void TearDown() override {
        // Closing first keeps the removal below from being reported. One test has already closed
        // the watcher itself, so a second Close must do no harm.
        m_watch.Close();
        fs::remove_all(m_folder);
    }
    int32_t Watch(const fs::path& folder) {
        DWORD error = 0;
        const int32_t wd = m_watch.AddWatch(folder.string(), kMask, error);
        EXPECT_EQ(error, ERROR_SUCCESS);
        // An ASSERT macro returns without a value and cannot be used in a function that answers
        // one, hence EXPECT.
        EXPECT_GE(wd, 0);
        return wd;
    }
    // Reads until the predicate holds on what was read, within the guard.
    template <class Done>
    std::vector<DirWatchEvent> ReadUntil(Done done) {
        std::vector<DirWatchEvent> events;
        // The predicate runs before the first read, on an empty list, so one that looks at the
        // last event must check for empty first.
        while (!done(events)) {
            // A timeout ends the loop with what was read so far, so a lost event fails the test
            // instead of hanging it.
            if (m_watch.Wait(nullptr, kGuardMs) != WAIT_OBJECT_0) {
                ADD_FAILURE() << "no events within the guard";
                break;
            }
            EXPECT_EQ(m_watch.ReadEvents(events), ERROR_SUCCESS);
        }
        return events;
    }
    // One read can bring more than asked for, so a caller that needs the exact number checks it
    // afterwards.
    std::vector<DirWatchEvent> ReadCount(size_t count) {
        return ReadUntil([&](const auto& events) { return events.size() >= count; });
    }
    // In a watched folder this makes a create and then a modify event, so callers do not count on
    // a single one. The file is one byte long.
    static void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

    // Static because the test framework builds a new fixture object for each test.
    static inline int m_counter = 0;
    fs::path m_folder;
    CDirWatch m_watch;
};

TEST_F(DirWatchTest, RenameInOneFolderIsAPairWithOneCookie) {
    Touch(m_folder / "a");
    const int32_t wd = Watch(m_folder);
    fs::rename(m_folder / "a", m_folder / "b");
    const auto events = ReadCount(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].mask, uint32_t(IN_MOVED_FROM));
    EXPECT_EQ(events[0].name, "a");
    EXPECT_EQ(events[1].mask, uint32_t(IN_MOVED_TO));
    EXPECT_EQ(events[1].name, "b");
    EXPECT_EQ(events[0].wd, wd);
    EXPECT_EQ(events[1].wd, wd);
    // Events outside a rename carry cookie 0, so equal cookies alone would not prove a pair.
    EXPECT_NE(events[0].cookie, 0u);
    EXPECT_EQ(events[0].cookie, events[1].cookie);
}

TEST_F(DirWatchTest, MoveAcrossFoldersPairsTwoWatchesAndAWatchFollowsItsFolder) {
    fs::create_directories(m_folder / "one" / "sub");
    fs::create_directories(m_folder / "two");
    const int32_t one = Watch(m_folder / "one");
    const int32_t two = Watch(m_folder / "two");
    const int32_t sub = Watch(m_folder / "one" / "sub");
    // The three watches share one queue, which keeps the order: leaving the old parent, entering
    // the new one, then the folder's own move.
    fs::rename(m_folder / "one" / "sub", m_folder / "two" / "moved");
    auto events = ReadCount(3);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].wd, one);
    EXPECT_EQ(events[0].mask, uint32_t(IN_MOVED_FROM | IN_ISDIR));
    EXPECT_EQ(events[1].wd, two);
    EXPECT_EQ(events[1].mask, uint32_t(IN_MOVED_TO | IN_ISDIR));
    EXPECT_EQ(events[1].name, "moved");
    EXPECT_EQ(events[0].cookie, events[1].cookie);
    // The moved folder reports its own move and keeps its watch.
    EXPECT_EQ(events[2].wd, sub);
    EXPECT_EQ(events[2].mask, uint32_t(IN_MOVE_SELF));

    Touch(m_folder / "two" / "moved" / "inside");
    events = ReadUntil([](const auto& got) { return !got.empty(); });
    ASSERT_FALSE(events.empty());
    // The event carries the watch number given under the old path; whoever maps numbers to paths
    // has to update the path after a move. The watch on "two" stays silent, since a watch covers
    // only the direct entries of its folder.
    EXPECT_EQ(events[0].wd, sub);
    EXPECT_EQ(events[0].mask, uint32_t(IN_CREATE));
    EXPECT_EQ(events[0].name, "inside");
}

TEST_F(DirWatchTest, DeletedRootEndsItsWatch) {
    const fs::path root = m_folder / "root";
    fs::create_directories(root);
    const int32_t wd = Watch(root);
    fs::remove(root);
    const auto events =
        ReadUntil([](const auto& got) { return !got.empty() && (got.back().mask & IN_IGNORED); });
    ASSERT_GE(events.size(), 2u);
    // The folder's deletion is reported first; IN_IGNORED follows as the last record for that
    // watch number.
    EXPECT_EQ(events[events.size() - 2].mask, uint32_t(IN_DELETE_SELF));
    EXPECT_EQ(events.back().wd, wd);
}

TEST_F(DirWatchTest, FullQueueEndsWithAnOverflowRecord) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    size_t limit = 0;
    ASSERT_TRUE(limitFile >> limit);
    Watch(m_folder);
    // Nobody reads while the events are made: each create and delete is one.
    const size_t files = limit / 2 + 16;
    // With a limit of 16384 this makes 8208 files and 16416 events, 32 more than the queue holds.
    for (size_t i = 0; i < files; ++i) {
        fs::path path = m_folder / "f";
        path += std::to_string(i);
        // Opened without writing, so no modify event disturbs the count of two per file.
        close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
        unlink(path.c_str());
    }
    const auto events = ReadUntil(
        [](const auto& got) { return !got.empty() && (got.back().mask & IN_Q_OVERFLOW); });
    ASSERT_FALSE(events.empty());
    // The overflow concerns the whole queue, so it names no watch.
    EXPECT_EQ(events.back().wd, -1);
    // The queue keeps its full number of events and adds the overflow record on top.
    EXPECT_EQ(events.size(), limit + 1);
}

TEST_F(DirWatchTest, WaitEndsForTheStopEventAndOnTheProcessClock) {
    Watch(m_folder);
    // A manual-reset event stays signalled after a wait, until ResetEvent.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    vxplat::CTestClock clock;
    auto waiting = std::async(std::launch::async, [&] { return m_watch.Wait(stop, 60000); });
    // The wait has to be counted before the clock moves, or its 60 seconds would start after the
    // advance.
    clock.WaitForTimedWaiters(1);
    clock.Advance(60000);
    EXPECT_EQ(waiting.get(), WAIT_TIMEOUT);

    SetEvent(stop);
    EXPECT_EQ(m_watch.Wait(stop, INFINITE), WAIT_OBJECT_0 + 1);
    // Without the reset the next wait could end for the stop event instead of the new file.
    ResetEvent(stop);
    Touch(m_folder / "x");
    EXPECT_EQ(m_watch.Wait(stop, INFINITE), WAIT_OBJECT_0);
    CloseHandle(stop);

    m_watch.Close();
    // A closed watcher answers an error at once, from the wait and from the read.
    EXPECT_EQ(m_watch.Wait(nullptr, 0), WAIT_FAILED);
    std::vector<DirWatchEvent> events;
    EXPECT_EQ(m_watch.ReadEvents(events), ERROR_INVALID_HANDLE);
}

TEST_F(DirWatchTest, WatchLimitAndMissingFoldersAreRefused) {
    fs::create_directories(m_folder / "a");
    fs::create_directories(m_folder / "b");
    Touch(m_folder / "file");
    DWORD error = 0;
    EXPECT_EQ(m_watch.AddWatch((m_folder / "absent").string(), kMask, error), -1);
    EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(m_watch.AddWatch((m_folder / "file").string(), kMask, error), -1);
    // Only the refusal of a plain file is fixed here, not its code.
    EXPECT_NE(error, DWORD(ERROR_SUCCESS));

    // The two refused calls above must not have used up the limit: "a" still gets the one place,
    // and "b" is turned away.
    vxplat::SetDirWatchLimitForTests(1);
    EXPECT_GE(m_watch.AddWatch((m_folder / "a").string(), kMask, error), 0);
    EXPECT_EQ(m_watch.AddWatch((m_folder / "b").string(), kMask, error), -1);
    EXPECT_EQ(error, DWORD(ERROR_NO_SYSTEM_RESOURCES));
    // Zero lifts the limit again; it is set outside the fixture's watcher, so leaving it would
    // reach later tests.
    vxplat::SetDirWatchLimitForTests(0);
    EXPECT_GE(m_watch.AddWatch((m_folder / "b").string(), kMask, error), 0);
}

TEST_F(DirWatchTest, ListingSkipsNamesWithoutAWindowsFormAndKeepsThemAsTheyAre) {
    fs::create_directories(m_folder / "Sub");
    Touch(m_folder / "ok.txt");
    // Linux allows these names, but a backslash separates Windows paths, a colon is reserved
    // there, and the byte FF cannot be decoded to UTF-16.
    Touch(m_folder / "back\\slash");
    Touch(m_folder / "co:lon");
    Touch(m_folder / std::string("bad\xff"));
    std::vector<vxplat::DirWatchEntry> entries;
    std::vector<std::string> skipped;
    ASSERT_EQ(vxplat::ListHostFolder(m_folder.string(), entries, skipped), ERROR_SUCCESS);
    // A folder is listed in no fixed order, so both lists are sorted by their host bytes: "Sub"
    // comes before "ok.txt".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.hostName < b.hostName; });
    std::sort(skipped.begin(), skipped.end());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, u"Sub");
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, u"ok.txt");
    EXPECT_FALSE(entries[1].isDirectory);
    EXPECT_EQ(entries[1].sizeBytes, 1u);
    EXPECT_EQ(skipped, (std::vector<std::string>{"back\\slash", std::string("bad\xff"), "co:lon"}));
    EXPECT_EQ(vxplat::ListHostFolder((m_folder / "none").string(), entries, skipped),
              DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
