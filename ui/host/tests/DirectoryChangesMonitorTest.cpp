// The directory change monitor on real temporary folders: the records of
// each kind of change in order, watches that follow new, renamed and moved
// folders, folders that arrive with files inside, a burst, a deleted root,
// names without a Windows form, a real queue overflow, and the periodic scans
// of folders the system refused to watch (on the test clock).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "platform/clock/Clock.h"
#include "platform/dirwatch/DirWatch.h"
#include "platform/trace/Trace.h"
#include "ui/host/DirectoryChangesMonitor.h"
#include "ui/host/tests/WatchTestSupport.h"

namespace {

using namespace watchtest;

class CRecordingSink final : public IDirectoryChangesSink {
public:
    void OnChanges(const DirectoryChanges& changes) override {
        for (const auto& change : changes) {
            records.Add(change);
        }
    }
    void OnChangesLost() override { notices.Add("lost"); }
    void OnWatchLimitReached() override { notices.Add("limit"); }

    CWaitableList<DirectoryChange> records;
    CWaitableList<std::string> notices;
};

bool Has(const DirectoryChanges& records, DWORD action, const std::u16string& path) {
    return std::find(records.begin(), records.end(), DirectoryChange{action, path}) !=
           records.end();
}

class DirectoryChangesMonitorTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CDirectoryChangesMonitor::Create(&m_monitor), VOR_S_OK); }
    void TearDown() override {
        if (m_monitor) {
            EXPECT_EQ(m_monitor->Stop(), S_OK);
            m_monitor->Release();
        }
    }
    void Start() { ASSERT_EQ(m_monitor->Start(Win(m_root).c_str(), true, 0x53, &m_sink), S_OK); }
    // Waits for the record, then answers everything recorded so far.
    DirectoryChanges WaitFor(DWORD action, const fs::path& path) {
        const std::u16string windows = Win(path);
        m_sink.records.WaitUntil(
            [&](const auto& records) { return Has(records, action, windows); });
        return m_sink.records.Items();
    }
    DirectoryChange R(DWORD action, const fs::path& path) { return {action, Win(path)}; }

    fs::path m_root = FreshFolder("monitor");
    CRecordingSink m_sink;
    CDirectoryChangesMonitor* m_monitor = nullptr;
};

TEST_F(DirectoryChangesMonitorTest, FileCreatedWrittenRenamedAndDeletedInOrder) {
    Start();
    Write(m_root / "a");
    fs::rename(m_root / "a", m_root / "b");
    Append(m_root / "b");
    fs::remove(m_root / "b");
    const auto records = WaitFor(FILE_ACTION_REMOVED, m_root / "b");
    EXPECT_EQ(records, (DirectoryChanges{
                           R(FILE_ACTION_ADDED, m_root / "a"),
                           R(FILE_ACTION_MODIFIED, m_root / "a"),
                           R(FILE_ACTION_RENAMED_OLD_NAME, m_root / "a"),
                           R(FILE_ACTION_RENAMED_NEW_NAME, m_root / "b"),
                           R(FILE_ACTION_MODIFIED, m_root / "b"),
                           R(FILE_ACTION_REMOVED, m_root / "b"),
                       }));
}

TEST_F(DirectoryChangesMonitorTest, MovesAcrossFoldersAreOneChangeAndWatchesFollow) {
    fs::create_directories(m_root / "one" / "sub" / "deep");
    fs::create_directories(m_root / "two");
    Touch(m_root / "one" / "f");
    Touch(m_root / "one" / "sub" / "inner");
    Start();
    fs::rename(m_root / "one" / "f", m_root / "two" / "f");
    fs::rename(m_root / "one" / "sub", m_root / "two" / "sub");
    Touch(m_root / "two" / "sub" / "later");
    Touch(m_root / "two" / "sub" / "deep" / "later");
    // Made in the old parent after the move: not below the moved folder.
    fs::create_directories(m_root / "one" / "other");
    const auto records = WaitFor(FILE_ACTION_ADDED, m_root / "one" / "other");
    EXPECT_EQ(records, (DirectoryChanges{
                           R(FILE_ACTION_REMOVED, m_root / "one" / "f"),
                           R(FILE_ACTION_ADDED, m_root / "two" / "f"),
                           R(kDirectoryFolderMovedOldPath, m_root / "one" / "sub"),
                           R(kDirectoryFolderMovedNewPath, m_root / "two" / "sub"),
                           R(FILE_ACTION_ADDED, m_root / "two" / "sub" / "later"),
                           R(FILE_ACTION_ADDED, m_root / "two" / "sub" / "deep" / "later"),
                           R(FILE_ACTION_ADDED, m_root / "one" / "other"),
                       }));
}

// Changes that follow each other faster than the records are read: while the
// reader is held, each lands before the watch of the folder it goes into.
TEST_F(DirectoryChangesMonitorTest, QuickMovesIntoFoldersNotYetWatchedAreFound) {
    fs::create_directories(m_root / "one" / "sub");
    Touch(m_root / "one" / "f");
    Touch(m_root / "one" / "sub" / "inner");
    Start();
    {
        const auto held = m_monitor->HoldReaderForTests();
        // A folder moved into a new folder: the new folder's listing finds it,
        // and its watch tells that it is the folder that left "one".
        fs::create_directories(m_root / "new");
        fs::rename(m_root / "one" / "sub", m_root / "new" / "sub");
        // A file moved into a folder made and renamed before its watch.
        fs::create_directories(m_root / "made");
        fs::rename(m_root / "made", m_root / "named");
        fs::rename(m_root / "one" / "f", m_root / "named" / "f");
    }
    WaitFor(FILE_ACTION_REMOVED, m_root / "one" / "f");
    // Both folders are watched from now on.
    Touch(m_root / "new" / "sub" / "later");
    Touch(m_root / "named" / "later");
    const auto records = WaitFor(FILE_ACTION_ADDED, m_root / "named" / "later");
    EXPECT_EQ(records, (DirectoryChanges{
                           R(FILE_ACTION_ADDED, m_root / "new"),
                           R(kDirectoryFolderMovedOldPath, m_root / "one" / "sub"),
                           R(kDirectoryFolderMovedNewPath, m_root / "new" / "sub"),
                           R(FILE_ACTION_ADDED, m_root / "made"),
                           R(FILE_ACTION_RENAMED_OLD_NAME, m_root / "made"),
                           R(FILE_ACTION_RENAMED_NEW_NAME, m_root / "named"),
                           // Its old place was not watched by the folder it went to:
                           // the service pairs the two by the file's identity.
                           R(FILE_ACTION_ADDED, m_root / "named" / "f"),
                           R(FILE_ACTION_REMOVED, m_root / "one" / "f"),
                           R(FILE_ACTION_ADDED, m_root / "new" / "sub" / "later"),
                           R(FILE_ACTION_ADDED, m_root / "named" / "later"),
                       }));
}

TEST_F(DirectoryChangesMonitorTest, RenamedFolderKeepsItsWatchUnderTheNewName) {
    fs::create_directories(m_root / "d" / "deep");
    Start();
    fs::rename(m_root / "d", m_root / "e");
    Touch(m_root / "e" / "x");
    Touch(m_root / "e" / "deep" / "y");
    fs::rename(m_root / "e" / "deep", m_root / "e" / "deeper");
    Touch(m_root / "e" / "deeper" / "z");
    const auto records = WaitFor(FILE_ACTION_ADDED, m_root / "e" / "deeper" / "z");
    EXPECT_EQ(records, (DirectoryChanges{
                           R(FILE_ACTION_RENAMED_OLD_NAME, m_root / "d"),
                           R(FILE_ACTION_RENAMED_NEW_NAME, m_root / "e"),
                           R(FILE_ACTION_ADDED, m_root / "e" / "x"),
                           R(FILE_ACTION_ADDED, m_root / "e" / "deep" / "y"),
                           R(FILE_ACTION_RENAMED_OLD_NAME, m_root / "e" / "deep"),
                           R(FILE_ACTION_RENAMED_NEW_NAME, m_root / "e" / "deeper"),
                           R(FILE_ACTION_ADDED, m_root / "e" / "deeper" / "z"),
                       }));
}

// A folder made in a watched folder renamed before the folder's record is
// read: the new folder's watch is refused at its old place, and it is
// watched at its parent's new place once the rename's records are read.
TEST_F(DirectoryChangesMonitorTest, AFolderMadeJustBeforeItsParentsRenameIsWatchedThere) {
    fs::create_directories(m_root / "p");
    Start();
    {
        const auto held = m_monitor->HoldReaderForTests();
        fs::create_directories(m_root / "p" / "made");
        Touch(m_root / "p" / "made" / "early");
        fs::rename(m_root / "p", m_root / "q");
    }
    WaitFor(FILE_ACTION_ADDED, m_root / "q" / "made" / "early");
    Touch(m_root / "q" / "made" / "later");
    WaitFor(FILE_ACTION_ADDED, m_root / "q" / "made" / "later");
}

// The same when the parent moves into a folder not watched yet: the move is
// found by that folder's listing, which watches the new folder below it too.
TEST_F(DirectoryChangesMonitorTest, AFolderMadeJustBeforeItsParentsMoveIntoANewFolderIsWatched) {
    fs::create_directories(m_root / "one" / "sub");
    Start();
    {
        const auto held = m_monitor->HoldReaderForTests();
        fs::create_directories(m_root / "one" / "sub" / "made");
        Touch(m_root / "one" / "sub" / "made" / "early");
        fs::create_directories(m_root / "new");
        fs::rename(m_root / "one" / "sub", m_root / "new" / "sub");
    }
    WaitFor(FILE_ACTION_ADDED, m_root / "new" / "sub" / "made" / "early");
    Touch(m_root / "new" / "sub" / "made" / "later");
    WaitFor(FILE_ACTION_ADDED, m_root / "new" / "sub" / "made" / "later");
}

// Renamed between its watch and its listing, a new folder has what it held
// listed at its new place, and watched there.
TEST_F(DirectoryChangesMonitorTest, AFolderRenamedBeforeItsListingIsListedAtItsNewPlace) {
    // Set before the reader starts, and owning what it uses: the reader may
    // still call it after the test's body.
    auto renamed = std::make_shared<std::atomic<bool>>(false);
    m_monitor->SetAfterWatchForTests(
        [renamed, from = m_root / "p", to = m_root / "q"](const std::string& host) {
            if (host == from.string() && !renamed->exchange(true)) {
                fs::rename(from, to);
            }
        });
    Start();
    {
        const auto held = m_monitor->HoldReaderForTests();
        fs::create_directories(m_root / "p" / "inner");
        Touch(m_root / "p" / "inner" / "early");
    }
    WaitFor(FILE_ACTION_ADDED, m_root / "q" / "inner" / "early");
    Touch(m_root / "q" / "inner" / "later");
    WaitFor(FILE_ACTION_ADDED, m_root / "q" / "inner" / "later");
    EXPECT_TRUE(renamed->load());
}

TEST_F(DirectoryChangesMonitorTest, FoldersThatArriveWithFilesInsideReportEverythingDepthFirst) {
    const fs::path staging = FreshFolder("staging");
    fs::create_directories(staging / "p" / "q");
    Touch(staging / "p" / "a");
    Touch(staging / "p" / "q" / "c");
    Start();
    fs::rename(staging / "p", m_root / "p");
    // Made faster than a watch can be added: the listing of each new folder finds them.
    fs::create_directories(m_root / "m" / "n" / "o");
    Touch(m_root / "m" / "n" / "o" / "file");
    Touch(m_root / "end");
    const auto records = WaitFor(FILE_ACTION_ADDED, m_root / "end");

    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0], R(FILE_ACTION_ADDED, m_root / "p"));
    const std::vector<DirectoryChange> inside(records.begin() + 1, records.begin() + 4);
    const auto at = [&](const fs::path& path) {
        return std::find(inside.begin(), inside.end(), R(FILE_ACTION_ADDED, path)) - inside.begin();
    };
    EXPECT_LT(at(m_root / "p" / "a"), 3);
    EXPECT_LT(at(m_root / "p" / "q"), at(m_root / "p" / "q" / "c"));
    EXPECT_LT(at(m_root / "p" / "q" / "c"), 3);
    for (const fs::path& path : {m_root / "m", m_root / "m" / "n", m_root / "m" / "n" / "o",
                                 m_root / "m" / "n" / "o" / "file"}) {
        EXPECT_TRUE(Has(records, FILE_ACTION_ADDED, Win(path))) << path;
    }
}

TEST_F(DirectoryChangesMonitorTest, BurstOfTenThousandFilesLosesNothingAndKeepsEachFilesOrder) {
    fs::create_directories(m_root / "burst");
    Start();
    constexpr int kFiles = 10000;
    for (int i = 0; i < kFiles; ++i) {
        Write(m_root / "burst" / ("f" + std::to_string(i)));
    }
    Touch(m_root / "end");
    const auto records = WaitFor(FILE_ACTION_ADDED, m_root / "end");
    std::map<std::u16string, std::vector<DWORD>> byPath;
    for (const auto& [action, path] : records) {
        byPath[path].push_back(action);
    }
    EXPECT_TRUE(m_sink.notices.Items().empty());
    for (int i = 0; i < kFiles; ++i) {
        const auto& actions = byPath[Win(m_root / "burst" / ("f" + std::to_string(i)))];
        ASSERT_EQ(actions, (std::vector<DWORD>{FILE_ACTION_ADDED, FILE_ACTION_MODIFIED})) << i;
    }
}

TEST_F(DirectoryChangesMonitorTest, DeletedRootEndsTheWatchWithALogEntry) {
    fs::create_directories(m_root / "sub");
    Touch(m_root / "sub" / "f");
    CWaitableList<std::string> lines;
    ReloadTraceConfig();
    SetTraceCapture([&](std::string_view line) {
        if (line.find("is gone: the watch ends") != std::string_view::npos) {
            lines.Add(std::string(line));
        }
    });
    Start();
    fs::remove_all(m_root);
    lines.WaitUntil([](const auto& got) { return !got.empty(); });
    SetTraceCapture({});
    EXPECT_TRUE(m_monitor->HasEnded());
    // What happened before the end is still delivered.
    const auto records = WaitFor(FILE_ACTION_REMOVED, m_root / "sub");
    EXPECT_TRUE(Has(records, FILE_ACTION_REMOVED, Win(m_root / "sub" / "f")));
    // Started again on a folder that is back, it watches again.
    fs::create_directories(m_root);
    Start();
    Touch(m_root / "again");
    WaitFor(FILE_ACTION_ADDED, m_root / "again");
}

TEST_F(DirectoryChangesMonitorTest, NamesWithoutAWindowsFormAreSkippedNeverAltered) {
    Start();
    Touch(m_root / "co:lon");
    fs::create_directories(m_root / "back\\slash");
    Touch(m_root / "back\\slash" / "inside");
    Touch(m_root / "good");
    fs::rename(m_root / "good", m_root / "bad:name");
    fs::rename(m_root / "co:lon", m_root / "fine");
    const auto records = WaitFor(FILE_ACTION_ADDED, m_root / "fine");
    EXPECT_EQ(records, (DirectoryChanges{
                           R(FILE_ACTION_ADDED, m_root / "good"),
                           R(FILE_ACTION_REMOVED, m_root / "good"),
                           R(FILE_ACTION_ADDED, m_root / "fine"),
                       }));
}

TEST_F(DirectoryChangesMonitorTest, RealQueueOverflowIsToldToTheSink) {
    size_t limit = 0;
    ASSERT_TRUE(std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit);
    Start();
    {
        auto held = m_monitor->HoldReaderForTests();
        for (size_t i = 0; i < limit / 2 + 64; ++i) {
            const fs::path path = m_root / ("f" + std::to_string(i));
            Touch(path);
            ::unlink(path.c_str());
        }
    }
    m_sink.notices.WaitUntil([](const auto& got) { return !got.empty(); });
    EXPECT_EQ(m_sink.notices.Items(), std::vector<std::string>{"lost"});
    // The watch goes on.
    Touch(m_root / "after");
    WaitFor(FILE_ACTION_ADDED, m_root / "after");
}

TEST_F(DirectoryChangesMonitorTest, FoldersTheSystemWillNotWatchAreScannedOnTheClock) {
    fs::create_directories(m_root / "a" / "b");
    Touch(m_root / "a" / "b" / "old");
    vxplat::CTestClock clock;
    vxplat::SetDirWatchLimitForTests(2);  // the root and a
    Start();
    m_sink.notices.WaitUntil([](const auto& got) { return !got.empty(); });

    Write(m_root / "a" / "b" / "new");
    Append(m_root / "a" / "b" / "old");
    fs::create_directories(m_root / "a" / "b" / "c");
    Touch(m_root / "a" / "b" / "c" / "file");
    clock.WaitForTimedWaiters(1);
    clock.Advance(kUnwatchedFolderScanIntervalMs);
    // One scan reports the four changes in the order it lists the folder.
    m_sink.records.WaitUntil([](const auto& got) { return got.size() >= 4; });
    auto records = m_sink.records.Items();
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (DirectoryChanges{
                           R(FILE_ACTION_ADDED, m_root / "a" / "b" / "c"),
                           R(FILE_ACTION_ADDED, m_root / "a" / "b" / "c" / "file"),
                           R(FILE_ACTION_ADDED, m_root / "a" / "b" / "new"),
                           R(FILE_ACTION_MODIFIED, m_root / "a" / "b" / "old"),
                       }));

    // Once watches are free again, the next scan watches the folders.
    m_sink.records.Clear();
    vxplat::SetDirWatchLimitForTests(0);
    fs::remove(m_root / "a" / "b" / "new");
    clock.WaitForTimedWaiters(1);
    clock.Advance(kUnwatchedFolderScanIntervalMs);
    WaitFor(FILE_ACTION_REMOVED, m_root / "a" / "b" / "new");
    Touch(m_root / "a" / "b" / "live");
    Touch(m_root / "a" / "b" / "c" / "live");
    WaitFor(FILE_ACTION_ADDED, m_root / "a" / "b" / "c" / "live");
    WaitFor(FILE_ACTION_ADDED, m_root / "a" / "b" / "live");
    EXPECT_EQ(m_sink.notices.Items(), std::vector<std::string>{"limit"});
}

TEST_F(DirectoryChangesMonitorTest, StartChecksItsArgumentsAndStopIsHarmlessWhenIdle) {
    EXPECT_EQ(m_monitor->Stop(), S_OK);
    EXPECT_EQ(m_monitor->Start(nullptr, true, 0x53, &m_sink), E_INVALIDARG);
    EXPECT_EQ(m_monitor->Start(Win(m_root).c_str(), true, 0x53, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_monitor->Start(Win(m_root / "absent").c_str(), true, 0x53, &m_sink),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(m_monitor->GetWorker(), nullptr);
}

}  // namespace
