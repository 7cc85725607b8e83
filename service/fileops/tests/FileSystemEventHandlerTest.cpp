// The event handler over real temporary folders and a real cache; the
// operations manager records what it is given. The cooldown runs on the test
// clock and each test ticks the handler itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <utility>

#include "platform/clock/Clock.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/FileSystemEventHandler.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/tests/RecordingManager.h"
#include "service/fileops/tests/TestDisk.h"

namespace {

using fileopstest::RecordingManager;
using fileopstest::Submitted;
using nodebanktest::kSid;
using nodebanktest::kVault;
constexpr const char16_t* kAccount = u"acct";
constexpr uint64_t kCooldownMs = 5000;
// Far beyond any test's advance: the tests tick the handler themselves.
constexpr uint32_t kIntervalMs = 3600000;
// The tick of the tests that run the handler's own timer.
constexpr uint32_t kTickMs = 1000;

class HandlerTest : public nodebanktest::NodeBankTest {
protected:
    void SetUp() override {
        nodebanktest::NodeBankTest::SetUp();
        host = fileopstest::FreshTestFolder();
        std::filesystem::create_directories(host / "sub");
        sync = nodebanktest::WindowsPath(host);
        ASSERT_EQ(Start(handler, kCooldownMs, kIntervalMs), S_OK);
        Add(sync, true);
        Add(Path(u"sub"), true);
    }
    void TearDown() override {
        for (auto& [path, record] : manager.pending) {
            record->Release();
        }
        nodebanktest::NodeBankTest::TearDown();
    }

    HRESULT Start(CFileSystemEventHandler& started, uint64_t cooldownMs, uint32_t intervalMs,
                  IVorNodeBank* cache = nullptr) {
        started.SetFolderUtil(&folderUtil);
        started.SetSyncFolderReader([this](const VaultKey&, std::u16string& path) {
            path = sync;
            return S_OK;
        });
        return started.Init(u"machine", &manager, cache ? cache : bank, cooldownMs, intervalMs);
    }
    // A handler whose own timer ticks every kTickMs, with a new file waiting.
    void StartTickingWithANewFile(CFileSystemEventHandler& ticking) {
        ASSERT_EQ(Start(ticking, kCooldownMs, kTickMs), S_OK);
        Write("a.txt", "x");
        ASSERT_EQ(ticking.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault), S_OK);
    }
    std::u16string Path(const std::u16string& name) const { return sync + u"\\" + name; }
    std::filesystem::path Host(const std::string& name) const { return host / name; }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(Host(name), std::ios::trunc) << text;
    }
    // The cache's row of a file on disk, as a finished sync leaves it.
    CFileFolderOperation* KnownFile(const std::string& name, uint64_t serverId) {
        Write(name, "synced " + name);
        // Synced an hour ago, as a file the cache knows usually was.
        std::filesystem::last_write_time(
            Host(name), std::filesystem::last_write_time(Host(name)) - std::chrono::hours(1));
        return RowOfFile(name, serverId);
    }
    // The row of the file on disk as it is.
    CFileFolderOperation* RowOfFile(const std::string& name, uint64_t serverId) {
        std::u16string relative(name.begin(), name.end());
        std::replace(relative.begin(), relative.end(), u'/', u'\\');
        const std::u16string path = Path(relative);
        FileIdentity identity;
        EXPECT_EQ(GetFileIdentityW(path, identity), DWORD(ERROR_SUCCESS));
        CFileFolderOperation* row = Hold(nodebanktest::NewItem(path, false));
        row->SetFsId(identity.inode);
        row->SetOsUpdatedAt(identity.lastWriteTime);
        row->SetServerId(serverId);
        EXPECT_EQ(bank->AddLocalFile(row, true), S_OK);
        return row;
    }
    // A folder row at rowPath with the identity of the folder at diskPath,
    // and a server row when the server holds it (serverId not 0).
    CFileFolderOperation* RowOfFolder(const std::u16string& rowPath, const std::u16string& diskPath,
                                      uint64_t serverId) {
        FileIdentity identity;
        EXPECT_EQ(GetFileIdentityW(diskPath, identity), DWORD(ERROR_SUCCESS));
        CFileFolderOperation* row = Hold(nodebanktest::NewItem(rowPath, true));
        row->SetFsId(identity.inode);
        row->SetServerId(serverId);
        EXPECT_EQ(bank->AddLocalFolder(row, serverId != 0), S_OK);
        return row;
    }
    // A record pending at the path with one command of the kind; the
    // fixture releases it.
    CFileFolderOperation* Pend(const std::u16string& path, int32_t kind) {
        CFileFolderOperation* record = nodebanktest::NewOperation();
        CFileFolderInfo command;
        command.SetKind(kind);
        record->AddCommand(command);
        manager.pending[path] = record;
        return record;
    }
    // Advances past the cooldown and ticks.
    void Settle() {
        clock.Advance(kCooldownMs);
        handler.OnTimer();
    }
    std::string Describe() const {
        std::string text;
        for (const Submitted& s : manager.submitted) {
            text += std::to_string(s.kind) + " " + WideToUtf8(s.path) + " -> " +
                    WideToUtf8(s.updatedPath) + "\n";
        }
        return text;
    }
    // The folders whose creation went to the manager.
    std::vector<std::u16string> MadeFolders() const {
        std::vector<std::u16string> made;
        for (const Submitted& s : manager.submitted) {
            if (s.kind == CMD_SERVER_FOLDER_CREATE) {
                made.push_back(s.path);
            }
        }
        return made;
    }
    std::vector<int32_t> Kinds() const {
        std::vector<int32_t> kinds;
        for (const Submitted& s : manager.submitted) {
            kinds.push_back(s.kind);
        }
        return kinds;
    }

    vxplat::CTestClock clock;
    CFolderUtil folderUtil;
    RecordingManager manager;
    CFileSystemEventHandler handler;
    std::filesystem::path host;
    std::u16string sync;
};

TEST(SaveRulesTest, TemporaryNames) {
    struct Case {
        const char16_t* path;
        bool temporary;
    } const cases[] = {
        {u"C:\\S\\~WRL0001.tmp", true},  {u"C:\\S\\a.docx.TMP", true}, {u"C:\\S\\0A1B2C3D", true},
        {u"C:\\S\\0a1b2c3d", true},      {u"C:\\S\\0A1B2C3D4", false}, {u"C:\\S\\0A1B2C3G", false},
        {u"C:\\S\\0A1B2C3D.txt", false}, {u"C:\\S\\a.txt", false},     {u"C:\\S\\.tmp", false},
        {u"C:\\S\\x.tmp\\a.txt", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsTemporarySaveName(c.path), c.temporary)
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    }
}

TEST_F(HandlerTest, ANewFileSavedFiveTimesIsOneUploadAfterTheLastSave) {
    for (int save = 0; save < 5; ++save) {
        Write("a.txt", "version " + std::to_string(save));
        ASSERT_EQ(handler.OnFileUpdated(Path(u"a.txt"), kSid, kAccount, kVault), S_OK);
        clock.Advance(kCooldownMs - 1);
        handler.OnTimer();
        EXPECT_TRUE(manager.submitted.empty()) << "save " << save;
    }
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_NEW_FILE});
    EXPECT_EQ(manager.submitted[0].path, Path(u"a.txt"));
    EXPECT_EQ(handler.GetCooldownCount(), 0u);
}

// The watcher sends its next report once this one is answered: a report that
// comes while the timer hands due files on is taken in before the next file,
// not after the whole tick (thousands of files when a tree is copied in).
TEST_F(HandlerTest, AReportComingWhileDueFilesGoOnIsTakenBeforeTheNext) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        Write(name, name);
    }
    ASSERT_EQ(handler.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFileCreated(Path(u"b.txt"), kSid, kAccount, kVault), S_OK);
    std::promise<void> reportStarted;
    manager.onFind = [&](const std::u16string& path) {
        if (path == Path(u"c.txt")) {
            reportStarted.set_value();
        }
    };
    std::future<HRESULT> report;
    size_t waitingAtSecond = 0;
    manager.onAdd = [&](const CFileFolderInfo& change) {
        if (change.GetPath() == Path(u"a.txt")) {
            report = std::async(std::launch::async, [&] {
                return handler.OnFileCreated(Path(u"c.txt"), kSid, kAccount, kVault);
            });
            ASSERT_EQ(reportStarted.get_future().wait_for(std::chrono::seconds(60)),
                      std::future_status::ready);
        } else if (change.GetPath() == Path(u"b.txt")) {
            waitingAtSecond = handler.GetCooldownCount();
        }
    };
    Settle();
    ASSERT_TRUE(report.valid());
    EXPECT_EQ(report.get(), S_OK);
    EXPECT_EQ(Kinds(), (std::vector<int32_t>{CMD_UPLOAD_NEW_FILE, CMD_UPLOAD_NEW_FILE}));
    EXPECT_EQ(waitingAtSecond, 1u) << "the report came in only after the tick";
    EXPECT_EQ(handler.GetCooldownCount(), 1u);
}

TEST_F(HandlerTest, ChangesOfAKnownFileGiveTheirKinds) {
    KnownFile("a.txt", 101);
    KnownFile("b.txt", 102);
    KnownFile("c.txt", 103);
    KnownFile("d.txt", 104);
    KnownFile("e.txt", 105);
    // Edited.
    Write("a.txt", "edited");
    handler.OnFileUpdated(Path(u"a.txt"), kSid, kAccount, kVault);
    // Renamed, and renamed and edited.
    std::filesystem::rename(Host("b.txt"), Host("b2.txt"));
    handler.OnFileRenamed(Path(u"b.txt"), Path(u"b2.txt"), kSid, kAccount, kVault);
    std::filesystem::rename(Host("c.txt"), Host("c2.txt"));
    handler.OnFileRenamed(Path(u"c.txt"), Path(u"c2.txt"), kSid, kAccount, kVault);
    std::ofstream(Host("c2.txt"), std::ios::app) << " more";
    handler.OnFileUpdated(Path(u"c2.txt"), kSid, kAccount, kVault);
    // Only the letter case changed.
    std::filesystem::rename(Host("d.txt"), Host("D.txt"));
    handler.OnFileRenamed(Path(u"d.txt"), Path(u"D.txt"), kSid, kAccount, kVault);
    // Moved as the watcher sees a move between folders: delete here, create there.
    std::filesystem::rename(Host("e.txt"), Host("sub/e.txt"));
    handler.OnFileDeleted(Path(u"e.txt"), kSid, kAccount, kVault);
    handler.OnFileCreated(Path(u"sub\\e.txt"), kSid, kAccount, kVault);
    Settle();

    std::vector<std::tuple<int32_t, std::u16string, std::u16string>> got;
    for (const Submitted& s : manager.submitted) {
        got.emplace_back(s.kind, s.path, s.updatedPath);
    }
    const std::vector<std::tuple<int32_t, std::u16string, std::u16string>> expected = {
        {CMD_UPLOAD_CHANGED_FILE, Path(u"a.txt"), u""},
        {CMD_SERVER_FILE_RENAME, Path(u"b.txt"), Path(u"b2.txt")},
        {CMD_SERVER_FILE_RENAME, Path(u"c.txt"), Path(u"c2.txt")},
        {CMD_UPLOAD_CHANGED_FILE, Path(u"c.txt"), u""},
        {CMD_SERVER_FILE_RENAME, Path(u"d.txt"), Path(u"D.txt")},
        {CMD_SERVER_FILE_MOVE, Path(u"e.txt"), Path(u"sub\\e.txt")},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(HandlerTest, DeletesWaitForTheirGroupAndAreDroppedWhenTheFileIsBack) {
    KnownFile("a.txt", 101);
    KnownFile("b.txt", 102);
    std::filesystem::remove(Host("a.txt"));
    handler.OnFileDeleted(Path(u"a.txt"), kSid, kAccount, kVault);
    std::filesystem::remove(Host("b.txt"));
    handler.OnFileDeleted(Path(u"b.txt"), kSid, kAccount, kVault);
    EXPECT_EQ(handler.GetDeletionGroupCount(), 1u);
    Write("b.txt", "back again");
    handler.OnFileCreated(Path(u"b.txt"), kSid, kAccount, kVault);
    clock.Advance(kCooldownMs - 1);
    handler.OnTimer();
    EXPECT_TRUE(manager.submitted.empty());
    clock.Advance(1);
    handler.OnTimer();
    ASSERT_EQ(manager.submitted.size(), 2u);
    EXPECT_EQ(manager.submitted[0].kind, CMD_SERVER_FILE_DELETE);
    EXPECT_EQ(manager.submitted[0].path, Path(u"a.txt"));
    EXPECT_EQ(manager.submitted[1].kind, CMD_UPLOAD_CHANGED_FILE);
    EXPECT_EQ(manager.submitted[1].path, Path(u"b.txt"));
}

// A file deleted and its folder renamed right after: the deletion goes up
// whether the folder's command has moved the rows yet or not, and also when
// the folder was gone by the time the deletion's report was handled.
TEST_F(HandlerTest, ADeletionWaitingWhileItsFolderIsRenamedGoesUp) {
    struct Case {
        const char* folder;
        bool renamedBeforeTheReport;
        bool rowsMoved;
    };
    for (const Case c : {Case{"waits", false, false}, Case{"moved", false, true},
                         Case{"gone", true, false}, Case{"gonemoved", true, true}}) {
        SCOPED_TRACE(c.folder);
        const std::string folder = c.folder;
        const std::string renamed = folder + "2";
        const std::u16string folderPath = Path(Utf8ToWide(folder));
        const std::u16string renamedPath = Path(Utf8ToWide(renamed));
        std::filesystem::create_directories(Host(folder));
        Add(folderPath, true);
        KnownFile(folder + "/a.txt", 101);
        std::filesystem::remove(Host(folder + "/a.txt"));
        if (c.renamedBeforeTheReport) {
            std::filesystem::rename(Host(folder), Host(renamed));
        }
        ASSERT_EQ(handler.OnFileDeleted(folderPath + u"\\a.txt", kSid, kAccount, kVault), S_OK);
        if (!c.renamedBeforeTheReport) {
            std::filesystem::rename(Host(folder), Host(renamed));
        }
        handler.OnFolderRenamed(folderPath, renamedPath, kSid, kAccount, kVault);
        if (c.rowsMoved) {
            ASSERT_EQ(bank->RenameTree(folderPath.c_str(), renamedPath.c_str(), false, false),
                      S_OK);
        }
        manager.submitted.clear();
        Settle();
        ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
    }
}

// Renamed, deleted, and its folder renamed, all before the reports: the
// rename's report finds the file gone, the deletion names the new name and
// waits for the folder's report, and the rows are under the old name, at the
// folder's old or new place as its command has run or not.
TEST_F(HandlerTest, AFileRenamedAndDeletedJustBeforeItsFolderIsRenamedGoesFromTheServer) {
    for (const bool rowsMoved : {false, true}) {
        SCOPED_TRACE(rowsMoved ? "rows moved" : "rows waiting");
        const std::string folder = rowsMoved ? "moved" : "waits";
        const std::u16string folderPath = Path(Utf8ToWide(folder));
        const std::u16string renamedPath = Path(Utf8ToWide(folder + "2"));
        std::filesystem::create_directories(Host(folder));
        Add(folderPath, true);
        KnownFile(folder + "/f.txt", 101);
        std::filesystem::rename(Host(folder + "/f.txt"), Host(folder + "/g.txt"));
        std::filesystem::remove(Host(folder + "/g.txt"));
        std::filesystem::rename(Host(folder), Host(folder + "2"));
        handler.OnFileRenamed(folderPath + u"\\f.txt", folderPath + u"\\g.txt", kSid, kAccount,
                              kVault);
        ASSERT_EQ(handler.OnFileDeleted(folderPath + u"\\g.txt", kSid, kAccount, kVault), S_OK);
        handler.OnFolderRenamed(folderPath, renamedPath, kSid, kAccount, kVault);
        if (rowsMoved) {
            ASSERT_EQ(bank->RenameTree(folderPath.c_str(), renamedPath.c_str(), false, false),
                      S_OK);
        }
        manager.submitted.clear();
        Settle();
        ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
        EXPECT_EQ(manager.submitted[0].path, (rowsMoved ? renamedPath : folderPath) + u"\\f.txt");
    }
}

// A file renamed or moved and deleted before the rename's cooldown ended,
// whether its rename's report saw it or came after it was gone: its row,
// still at the old path, is deleted on the server. Also while the report of
// its creation at the old place still cools down (its folder's creation sent
// it up before): that report names the file that is gone, not a place it
// was moved to.
TEST_F(HandlerTest, AFileRenamedAndDeletedBeforeItsReportsGoesFromTheServer) {
    struct Case {
        const char* name;
        bool moved, goneBeforeTheRenameReport, createdReportCooling;
    };
    for (const Case c : {Case{"r", false, true, false}, Case{"m", true, true, false},
                         Case{"w", false, false, false}, Case{"c", false, true, true}}) {
        SCOPED_TRACE(c.name);
        const bool moved = c.moved;
        const std::string name = std::string(c.name) + ".txt";
        const std::string to =
            moved ? "sub/" + std::string(c.name) + "2.txt" : std::string(c.name) + "2.txt";
        const std::u16string from = Path(Utf8ToWide(name));
        std::u16string target = Path(Utf8ToWide(to));
        std::replace(target.begin(), target.end(), u'/', u'\\');
        KnownFile(name, 101);
        if (c.createdReportCooling) {
            ASSERT_EQ(handler.OnFileCreated(from, kSid, kAccount, kVault), S_OK);
        }
        std::filesystem::rename(Host(name), Host(to));
        if (c.goneBeforeTheRenameReport) {
            std::filesystem::remove(Host(to));
        }
        if (moved) {
            handler.OnFileMoved(from, target, kSid, kAccount, kVault);
        } else {
            handler.OnFileRenamed(from, target, kSid, kAccount, kVault);
        }
        std::filesystem::remove(Host(to));
        ASSERT_EQ(handler.OnFileDeleted(target, kSid, kAccount, kVault), S_OK);
        manager.submitted.clear();
        Settle();
        ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
        EXPECT_EQ(manager.submitted[0].path, from);
    }
}

// Renamed twice while its first rename still cools down, whose old place
// has no row any more (a scan took the renamed file for a new one and wrote
// its row at the new name), and then deleted: the deletion goes from where
// the row is.
TEST_F(HandlerTest, AFileDeletedAfterTwoRenamesGoesFromWhereItsRowWentMeanwhile) {
    KnownFile("b.txt", 101);
    const std::u16string a = Path(u"a.txt"), b = Path(u"b.txt"), c = Path(u"c.txt");
    ASSERT_EQ(handler.OnFileRenamed(a, b, kSid, kAccount, kVault), S_OK);
    std::filesystem::rename(Host("b.txt"), Host("c.txt"));
    ASSERT_EQ(handler.OnFileRenamed(b, c, kSid, kAccount, kVault), S_OK);
    std::filesystem::remove(Host("c.txt"));
    ASSERT_EQ(handler.OnFileDeleted(c, kSid, kAccount, kVault), S_OK);
    manager.submitted.clear();
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, b);
}

// Renamed, then renamed again and deleted before the second rename's report
// came: the first rename still waits at the middle name, and names where the
// row is.
TEST_F(HandlerTest, AFileRenamedOnAndDeletedBeforeTheSecondReportGoesFromItsRow) {
    KnownFile("a.txt", 101);
    const std::u16string a = Path(u"a.txt"), b = Path(u"b.txt"), c = Path(u"c.txt");
    std::filesystem::rename(Host("a.txt"), Host("b.txt"));
    ASSERT_EQ(handler.OnFileRenamed(a, b, kSid, kAccount, kVault), S_OK);
    std::filesystem::rename(Host("b.txt"), Host("c.txt"));
    std::filesystem::remove(Host("c.txt"));
    handler.OnFileRenamed(b, c, kSid, kAccount, kVault);
    ASSERT_EQ(handler.OnFileDeleted(c, kSid, kAccount, kVault), S_OK);
    manager.submitted.clear();
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, a);
}

TEST_F(HandlerTest, AFileRenamedTwiceBeforeItsReportsIsRenamedFromWhereItsRowIs) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "renamed, then moved" : "renamed twice");
        const std::string name = moved ? "m.txt" : "r.txt";
        const std::string last = moved ? "sub/" + name : "r3.txt";
        const std::u16string from = Path(Utf8ToWide(name));
        const std::u16string between = Path(Utf8ToWide(name + ".2"));
        std::u16string target = Path(Utf8ToWide(last));
        std::replace(target.begin(), target.end(), u'/', u'\\');
        KnownFile(name, 101);
        std::filesystem::rename(Host(name), Host(name + ".2"));
        std::filesystem::rename(Host(name + ".2"), Host(last));
        // Edited too: its write time no longer pairs it with the row.
        std::ofstream(Host(last), std::ios::app) << " more";
        handler.OnFileRenamed(from, between, kSid, kAccount, kVault);
        if (moved) {
            handler.OnFileMoved(between, target, kSid, kAccount, kVault);
        } else {
            handler.OnFileRenamed(between, target, kSid, kAccount, kVault);
        }
        handler.OnFileUpdated(target, kSid, kAccount, kVault);
        manager.submitted.clear();
        Settle();
        const std::vector<int32_t> expected = {
            moved ? CMD_SERVER_FILE_MOVE : CMD_SERVER_FILE_RENAME, CMD_UPLOAD_CHANGED_FILE};
        ASSERT_EQ(Kinds(), expected) << Describe();
        EXPECT_EQ(manager.submitted[0].path, from);
        EXPECT_EQ(manager.submitted[0].updatedPath, target);
    }
}

// Edited and renamed twice, each report coming while the file is where it
// names: the second rename keeps where the first one started.
TEST_F(HandlerTest, AFileRenamedTwiceWithItsReportsInTimeIsRenamedFromWhereItsRowIs) {
    KnownFile("t.txt", 101);
    std::ofstream(Host("t.txt"), std::ios::app) << " more";
    handler.OnFileUpdated(Path(u"t.txt"), kSid, kAccount, kVault);
    std::filesystem::rename(Host("t.txt"), Host("t2.txt"));
    handler.OnFileRenamed(Path(u"t.txt"), Path(u"t2.txt"), kSid, kAccount, kVault);
    std::filesystem::rename(Host("t2.txt"), Host("t3.txt"));
    handler.OnFileRenamed(Path(u"t2.txt"), Path(u"t3.txt"), kSid, kAccount, kVault);
    Settle();
    const std::vector<int32_t> expected = {CMD_SERVER_FILE_RENAME, CMD_UPLOAD_CHANGED_FILE};
    ASSERT_EQ(Kinds(), expected) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"t.txt"));
    EXPECT_EQ(manager.submitted[0].updatedPath, Path(u"t3.txt"));
}

TEST_F(HandlerTest, AFileRenamedAndThenMovedAwayIsMovedFromWhereItsRowIs) {
    KnownFile("a.txt", 101);
    std::filesystem::rename(Host("a.txt"), Host("b.txt"));
    handler.OnFileRenamed(Path(u"a.txt"), Path(u"b.txt"), kSid, kAccount, kVault);
    // Moved as the watcher sees a move between folders: delete here, create there.
    std::filesystem::rename(Host("b.txt"), Host("sub/b.txt"));
    handler.OnFileDeleted(Path(u"b.txt"), kSid, kAccount, kVault);
    handler.OnFileCreated(Path(u"sub\\b.txt"), kSid, kAccount, kVault);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_MOVE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"a.txt"));
    EXPECT_EQ(manager.submitted[0].updatedPath, Path(u"sub\\b.txt"));
}

// Renamed, its folder renamed and the file edited, all before the file's
// rename was reported: that report finds it gone, the scan of the folder's
// new place reports it as new, and it is still the rename's file.
TEST_F(HandlerTest, AFileRenamedJustBeforeItsFolderIsRenamedThere) {
    const std::u16string folderPath = Path(u"dir");
    const std::u16string renamedPath = Path(u"dir2");
    std::filesystem::create_directories(Host("dir"));
    Add(folderPath, true);
    KnownFile("dir/f.txt", 101);
    std::filesystem::rename(Host("dir/f.txt"), Host("dir/g.txt"));
    std::filesystem::rename(Host("dir"), Host("dir2"));
    std::ofstream(Host("dir2/g.txt"), std::ios::app) << " more";
    handler.OnFileRenamed(folderPath + u"\\f.txt", folderPath + u"\\g.txt", kSid, kAccount, kVault);
    handler.OnFolderRenamed(folderPath, renamedPath, kSid, kAccount, kVault);
    ASSERT_EQ(bank->RenameTree(folderPath.c_str(), renamedPath.c_str(), false, false), S_OK);
    handler.OnFileCreated(renamedPath + u"\\g.txt", kSid, kAccount, kVault);
    manager.submitted.clear();
    Settle();
    const std::vector<int32_t> expected = {CMD_SERVER_FILE_RENAME, CMD_UPLOAD_CHANGED_FILE};
    ASSERT_EQ(Kinds(), expected) << Describe();
    EXPECT_EQ(manager.submitted[0].path, renamedPath + u"\\f.txt");
    EXPECT_EQ(manager.submitted[0].updatedPath, renamedPath + u"\\g.txt");
}

// A folder made and its parent renamed right after: the folder's command
// may find it gone from where it was made, so the parent's new place is
// reported again, unless the server holds the folder already. A sibling made
// at the same time, whose name starts with the parent's, sorts among the
// parent's contents and is no part of them.
TEST_F(HandlerTest, AFolderMadeJustBeforeItsParentIsRenamedIsReportedAtTheNewPlace) {
    for (const bool madeOnServer : {false, true}) {
        SCOPED_TRACE(madeOnServer ? "made on the server already" : "not made on the server yet");
        const std::string name = madeOnServer ? "made" : "par";
        const std::u16string parent = Path(Utf8ToWide(name));
        const std::u16string renamed = Path(Utf8ToWide(name + "2"));
        std::filesystem::create_directories(Host(name));
        Add(parent, true, true);
        std::filesystem::create_directories(Host(name + ".old"));
        handler.OnFolderCreated(Path(Utf8ToWide(name + ".old")), kSid, kAccount, kVault);
        std::filesystem::create_directories(Host(name + "/new"));
        handler.OnFolderCreated(parent + u"\\new", kSid, kAccount, kVault);
        if (madeOnServer) {
            Add(parent + u"\\new", true, true);
        }
        std::filesystem::rename(Host(name), Host(name + "2"));
        manager.submitted.clear();
        handler.OnFolderRenamed(parent, renamed, kSid, kAccount, kVault);
        const std::vector<std::u16string> made = MadeFolders();
        const std::vector<std::u16string> expected =
            madeOnServer ? std::vector<std::u16string>{}
                         : std::vector<std::u16string>{renamed + u"\\new"};
        EXPECT_EQ(made, expected) << Describe();
    }
}

TEST_F(HandlerTest, ANewFolderMovedIntoAFolderThatMovesOnIsMadeWhereThatOneEnds) {
    std::filesystem::create_directories(Host("a"));
    Add(Path(u"a"), true, true);
    // Made, moved into a, and a moved on, all before the reports.
    std::filesystem::create_directories(Host("sub/g"));
    std::filesystem::rename(Host("sub/g"), Host("a/g"));
    std::filesystem::rename(Host("a"), Host("sub/a"));
    manager.submitted.clear();
    handler.OnFolderMoved(Path(u"sub\\g"), Path(u"a\\g"), kSid, kAccount, kVault);
    handler.OnFolderMoved(Path(u"a"), Path(u"sub\\a"), kSid, kAccount, kVault);
    EXPECT_EQ(MadeFolders(), std::vector<std::u16string>{Path(u"sub\\a\\g")}) << Describe();
}

// A known folder renamed just after its parent, whose contents are reported
// again at the new place: it is never made a second time, as new.
TEST_F(HandlerTest, AKnownFolderRenamedJustAfterItsParentIsNotMadeAgain) {
    std::filesystem::create_directories(Host("top/sub"));
    Add(Path(u"top"), true);  // not on the server: its contents go up again
    CFileFolderOperation* sub = Add(Path(u"top\\sub"), true);
    FileIdentity identity;
    ASSERT_EQ(GetFileIdentityW(Path(u"top\\sub"), identity), DWORD(ERROR_SUCCESS));
    sub->SetFsId(identity.inode);
    ASSERT_EQ(bank->UpdateLocalFolder(sub, true, false), S_OK);
    std::filesystem::create_directories(Host("top/made"));
    std::filesystem::rename(Host("top"), Host("top2"));
    std::filesystem::rename(Host("top2/sub"), Host("top2/sub2"));
    manager.submitted.clear();
    handler.OnFolderRenamed(Path(u"top"), Path(u"top2"), kSid, kAccount, kVault);
    const std::vector<std::u16string> made = MadeFolders();
    EXPECT_EQ(made, std::vector<std::u16string>{Path(u"top2\\made")}) << Describe();
}

// A folder deleted just before a new one is made and its parent renamed: the
// watcher reports the removal as a file's, so the deleted folder's row waits
// for that deletion, and the new folder may get its inode number. Reported
// again at the parent's new place, the new folder is made; it is not the
// deleted one renamed. So too once the deletion has gone to the manager.
TEST_F(HandlerTest, ANewFolderOnTheInodeOfAFolderWhoseDeletionWaitsIsMade) {
    for (const bool deletionPending : {true, false}) {
        SCOPED_TRACE(deletionPending ? "the deletion pending" : "the deletion waiting");
        const std::string top = deletionPending ? "pend" : "wait";
        const std::u16string topPath = Path(Utf8ToWide(top));
        const std::u16string renamed = Path(Utf8ToWide(top + "2"));
        const std::u16string deleted = topPath + u"\\gone";
        std::filesystem::create_directories(Host(top));
        Add(topPath, true);  // not on the server: its contents go up again
        CFileFolderOperation* stale = Add(deleted, true, true);
        ASSERT_EQ(handler.OnFileDeleted(deleted, kSid, kAccount, kVault), S_OK);
        if (deletionPending) {
            Settle();
            ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FOLDER_DELETE}) << Describe();
            Pend(deleted, CMD_SERVER_FOLDER_DELETE);
        }
        std::filesystem::create_directories(Host(top + "/made"));
        FileIdentity identity;
        ASSERT_EQ(GetFileIdentityW(topPath + u"\\made", identity), DWORD(ERROR_SUCCESS));
        stale->SetFsId(identity.inode);
        ASSERT_EQ(bank->UpdateLocalFolder(stale, true, false), S_OK);
        std::filesystem::rename(Host(top), Host(top + "2"));
        manager.submitted.clear();
        handler.OnFolderRenamed(topPath, renamed, kSid, kAccount, kVault);
        EXPECT_EQ(MadeFolders(), std::vector<std::u16string>{renamed + u"\\made"}) << Describe();
    }
}

// A folder renamed twice at once, with contents made just before that its
// first report owes: that report finds the folder gone on from its new
// place, and the second reports the contents where the folder ends, whether
// the server holds the folder at the first new place by then or not.
TEST_F(HandlerTest, AFolderRenamedTwiceAtOnceHasItsContentsReportedWhereItEnds) {
    for (const bool firstRenameUp : {false, true}) {
        SCOPED_TRACE(firstRenameUp ? "the first rename is on the server" : "not on the server yet");
        const std::string name = firstRenameUp ? "up" : "down";
        const std::u16string first = Path(Utf8ToWide(name));
        const std::u16string second = Path(Utf8ToWide(name + "2"));
        const std::u16string third = Path(Utf8ToWide(name + "3"));
        std::filesystem::create_directories(Host(name + "/new"));
        Add(first, true, true);
        // The rename's record takes the folder's row along, as the manager
        // does; the server's may have followed too by the next rename.
        manager.onAdd = [&](const CFileFolderInfo& change) {
            if (change.GetKind() != CMD_SERVER_FOLDER_RENAME) {
                return;
            }
            for (const bool server : {false, true}) {
                CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
                ASSERT_EQ(bank->GetFolderByPath(change.GetPath().c_str(), row, server), S_OK);
                row->SetPath(change.GetUpdatedPath());
                ASSERT_EQ(server ? bank->UpdateServerFolder(row, false, false)
                                 : bank->UpdateLocalFolder(row, false, false),
                          S_OK);
                if (!firstRenameUp) {
                    break;
                }
            }
        };
        std::filesystem::rename(Host(name), Host(name + "2"));
        std::filesystem::rename(Host(name + "2"), Host(name + "3"));
        // Made just before the renames, its report finds it gone.
        EXPECT_EQ(handler.OnFileCreated(first + u"\\new", kSid, kAccount, kVault), E_FAIL);
        manager.submitted.clear();
        handler.OnFolderRenamed(first, second, kSid, kAccount, kVault);
        handler.OnFolderRenamed(second, third, kSid, kAccount, kVault);
        EXPECT_EQ(MadeFolders(), std::vector<std::u16string>{third + u"\\new"}) << Describe();
        manager.onAdd = nullptr;
    }
}

// A folder renamed again while its move still goes up: its contents are
// reported again at the new place, and a folder below whose row came there
// with it, and which the server holds, is not made a second time (its
// creation would find the folder the move takes there, and make a copy).
TEST_F(HandlerTest, AKnownFolderBelowAFolderRenamedBeforeItsMoveWentUpIsNotMadeAgain) {
    std::filesystem::create_directories(Host("top/inner"));
    std::filesystem::create_directories(Host("top/made"));
    Add(Path(u"top"), true);  // the server holds it at its old place only
    FileIdentity identity;
    ASSERT_EQ(GetFileIdentityW(Path(u"top\\inner"), identity), DWORD(ERROR_SUCCESS));
    std::filesystem::rename(Host("top"), Host("top2"));
    // The rename's record takes the rows below along, as the manager does.
    manager.onAdd = [&](const CFileFolderInfo& change) {
        if (change.GetKind() != CMD_SERVER_FOLDER_RENAME) {
            return;
        }
        CFileFolderOperation* inner = Add(Path(u"top2\\inner"), true);
        inner->SetFsId(identity.inode);
        inner->SetServerId(1234);
        ASSERT_EQ(bank->UpdateLocalFolder(inner, true, false), S_OK);
    };
    manager.submitted.clear();
    handler.OnFolderRenamed(Path(u"top"), Path(u"top2"), kSid, kAccount, kVault);
    const std::vector<std::u16string> made = MadeFolders();
    EXPECT_EQ(made, std::vector<std::u16string>{Path(u"top2\\made")}) << Describe();
}

// A folder moved here and deleted before the move reached the server: the
// deletion at the move's target goes up; one at the move's old place is the
// move itself, and sends nothing.
TEST_F(HandlerTest, AFolderDeletedAtTheTargetOfItsPendingMoveGoesFromTheServer) {
    struct Case {
        const char16_t* name;
        bool atTarget, underWay;
    };
    for (const Case c :
         {Case{u"mv", true, false}, Case{u"run", true, true}, Case{u"stay", false, false}}) {
        const bool atTarget = c.atTarget;
        SCOPED_TRACE(!atTarget    ? "reported at the old place"
                     : c.underWay ? "deleted at the target, the move under way"
                                  : "deleted at the target");
        const std::u16string from = Path(c.name);
        const std::u16string to = Path(u"sub\\" + std::u16string(c.name));
        Add(to, true, true);
        // Under way, the move's command has given the record its new place.
        CFileFolderOperation* record = Hold(nodebanktest::NewItem(c.underWay ? to : from, true));
        CFileFolderOperation* target = Hold(nodebanktest::NewItem(to, true));
        record->SetUpdatedServiceItem(target->GetServiceItem());
        CFileFolderInfo move;
        move.SetKind(CMD_SERVER_FOLDER_MOVE);
        record->AddCommand(move);
        const std::u16string reported = atTarget ? to : from;
        manager.pending[reported] = record;
        manager.submitted.clear();
        ASSERT_EQ(handler.OnFileDeleted(reported, kSid, kAccount, kVault), S_OK);
        Settle();
        manager.pending.erase(reported);
        const std::vector<int32_t> expected =
            atTarget ? std::vector<int32_t>{CMD_SERVER_FOLDER_DELETE} : std::vector<int32_t>{};
        EXPECT_EQ(Kinds(), expected) << Describe();
    }
}

TEST_F(HandlerTest, ANewFileOnAReusedInodeIsNotPairedWithTheDeletedOne) {
    // Delete and create until the new file is given the deleted file's inode.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::string name = "old" + std::to_string(attempt) + ".txt";
        const CFileFolderOperation* row = KnownFile(name, 200 + attempt);
        std::filesystem::remove(Host(name));
        Write("sub/new.txt", "unrelated content");
        FileIdentity identity;
        ASSERT_EQ(GetFileIdentityW(Path(u"sub\\new.txt"), identity), DWORD(ERROR_SUCCESS));
        if (identity.inode != row->GetFsId()) {
            std::filesystem::remove(Host("sub/new.txt"));
            continue;
        }
        const std::u16string oldPath = Path(std::u16string(name.begin(), name.end()));
        handler.OnFileDeleted(oldPath, kSid, kAccount, kVault);
        handler.OnFileCreated(Path(u"sub\\new.txt"), kSid, kAccount, kVault);
        Settle();
        ASSERT_EQ(manager.submitted.size(), 2u) << Describe();
        EXPECT_EQ(manager.submitted[0].kind, CMD_SERVER_FILE_DELETE);
        EXPECT_EQ(manager.submitted[0].path, oldPath);
        EXPECT_EQ(manager.submitted[1].kind, CMD_UPLOAD_NEW_FILE);
        EXPECT_EQ(manager.submitted[1].path, Path(u"sub\\new.txt"));
        return;
    }
    GTEST_SKIP() << "the file system gave no inode number out twice";
}

TEST_F(HandlerTest, AFileMovedWhileAnotherRowHoldsItsInodeIsMoved) {
    // The row of a file deleted before this one was made, whose inode this
    // one was given, comes first among the rows of the inode.
    Write("a.txt", "synced a.txt");
    std::filesystem::last_write_time(
        Host("a.txt"), std::filesystem::last_write_time(Host("a.txt")) - std::chrono::hours(1));
    FileIdentity identity;
    ASSERT_EQ(GetFileIdentityW(Path(u"a.txt"), identity), DWORD(ERROR_SUCCESS));
    CFileFolderOperation* stale = Hold(nodebanktest::NewItem(Path(u"gone.txt"), false));
    stale->SetFsId(identity.inode);
    stale->SetOsUpdatedAt(identity.lastWriteTime - 1);
    ASSERT_EQ(bank->AddLocalFile(stale, true), S_OK);
    RowOfFile("a.txt", 101);
    // The watcher reports the move as a deletion and a creation.
    std::filesystem::rename(Host("a.txt"), Host("sub/a.txt"));
    handler.OnFileDeleted(Path(u"a.txt"), kSid, kAccount, kVault);
    handler.OnFileCreated(Path(u"sub\\a.txt"), kSid, kAccount, kVault);
    Settle();
    ASSERT_EQ(manager.submitted.size(), 1u) << Describe();
    EXPECT_EQ(manager.submitted[0].kind, CMD_SERVER_FILE_MOVE);
    EXPECT_EQ(manager.submitted[0].path, Path(u"a.txt"));
    EXPECT_EQ(manager.submitted[0].updatedPath, Path(u"sub\\a.txt"));
}

// The server's move of a file there and back, carried out here, each
// reported as one rename: the user's deletion right after is the user's.
TEST_F(HandlerTest, ADeletionRightAfterOurOwnMovesThereAndBackGoesUp) {
    KnownFile("a.txt", 101);
    const std::u16string a = Path(u"a.txt");
    const std::u16string b = Path(u"b.txt");
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        // As the command thread notes a move before it makes it.
        folderUtil.AddOwnChange(CMD_SERVER_FILE_DELETE, from);
        folderUtil.AddOwnChange(CMD_UPLOAD_NEW_FILE, to);
        folderUtil.AddOwnChange(CMD_SERVER_FILE_RENAME, from, to);
        ASSERT_EQ(handler.OnFileRenamed(from, to, kSid, kAccount, kVault), S_OK);
    }
    std::filesystem::remove(Host("a.txt"));
    ASSERT_EQ(handler.OnFileDeleted(a, kSid, kAccount, kVault), S_OK);
    Settle();
    EXPECT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
}

TEST_F(HandlerTest, AnOfficeSaveIsOneUploadOfChangedContent) {
    KnownFile("doc.docx", 101);
    std::filesystem::rename(Host("doc.docx"), Host("~WRL0001.tmp"));
    handler.OnFileRenamed(Path(u"doc.docx"), Path(u"~WRL0001.tmp"), kSid, kAccount, kVault);
    Write("0A1B2C3D", "the new content");
    handler.OnFileCreated(Path(u"0A1B2C3D"), kSid, kAccount, kVault);
    std::filesystem::rename(Host("0A1B2C3D"), Host("doc.docx"));
    handler.OnFileRenamed(Path(u"0A1B2C3D"), Path(u"doc.docx"), kSid, kAccount, kVault);
    std::filesystem::remove(Host("~WRL0001.tmp"));
    handler.OnFileDeleted(Path(u"~WRL0001.tmp"), kSid, kAccount, kVault);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE});
    EXPECT_EQ(manager.submitted[0].path, Path(u"doc.docx"));
}

// The same save with every report read only after the save is done: the
// deletion of the temporary name never deletes the document.
TEST_F(HandlerTest, AnOfficeSaveReportedLateIsOneUploadOfChangedContent) {
    KnownFile("doc.docx", 101);
    std::filesystem::rename(Host("doc.docx"), Host("~WRL0001.tmp"));
    Write("0A1B2C3D", "the new content");
    std::filesystem::rename(Host("0A1B2C3D"), Host("doc.docx"));
    std::filesystem::remove(Host("~WRL0001.tmp"));
    handler.OnFileRenamed(Path(u"doc.docx"), Path(u"~WRL0001.tmp"), kSid, kAccount, kVault);
    handler.OnFileCreated(Path(u"0A1B2C3D"), kSid, kAccount, kVault);
    handler.OnFileRenamed(Path(u"0A1B2C3D"), Path(u"doc.docx"), kSid, kAccount, kVault);
    handler.OnFileDeleted(Path(u"~WRL0001.tmp"), kSid, kAccount, kVault);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"doc.docx"));
}

TEST_F(HandlerTest, RenamingToATemporaryNameAndBackSendsNothing) {
    KnownFile("a.docx", 101);
    std::filesystem::rename(Host("a.docx"), Host("a.docx.tmp"));
    handler.OnFileRenamed(Path(u"a.docx"), Path(u"a.docx.tmp"), kSid, kAccount, kVault);
    std::filesystem::rename(Host("a.docx.tmp"), Host("a.docx"));
    handler.OnFileRenamed(Path(u"a.docx.tmp"), Path(u"a.docx"), kSid, kAccount, kVault);
    Settle();
    EXPECT_TRUE(manager.submitted.empty());
}

TEST_F(HandlerTest, ReportsThatAreOwnOrConflictWithPendingWorkAreDropped) {
    Write("own.txt", "downloaded");
    folderUtil.AddOwnChange(CMD_UPLOAD_NEW_FILE, Path(u"own.txt"));
    EXPECT_EQ(handler.OnFileCreated(Path(u"own.txt"), kSid, kAccount, kVault), S_OK);
    EXPECT_EQ(folderUtil.GetCount(), 0u) << "the entry is used up";

    Write("pending.txt", "being downloaded");
    Pend(Path(u"pending.txt"), CMD_DOWNLOAD_NEW_FILE);
    handler.OnFileCreated(Path(u"pending.txt"), kSid, kAccount, kVault);

    // The server's move of a known folder, carried out here.
    Add(Path(u"moved"), true, true);
    std::filesystem::create_directories(Host("sub/moved"));
    folderUtil.AddOwnChange(CMD_SERVER_FOLDER_RENAME, Path(u"moved"), Path(u"sub\\moved"));
    EXPECT_EQ(handler.OnFolderMoved(Path(u"moved"), Path(u"sub\\moved"), kSid, kAccount, kVault),
              S_OK);
    Settle();
    EXPECT_TRUE(manager.submitted.empty()) << Describe();
}

// Deleted just after a download put it in place, while the download's
// record was still pending: the deletion goes up once the download has ended.
TEST_F(HandlerTest, AFileDeletedWhileItsDownloadEndsIsDeletedOnTheServerAfterIt) {
    KnownFile("dl.txt", 107);
    CFileFolderOperation* record = Pend(Path(u"dl.txt"), CMD_DOWNLOAD_NEW_FILE);
    std::filesystem::remove(Host("dl.txt"));
    ASSERT_EQ(handler.OnFileDeleted(Path(u"dl.txt"), kSid, kAccount, kVault), S_OK);
    Settle();
    Settle();
    EXPECT_TRUE(manager.submitted.empty()) << Describe();

    manager.pending.erase(Path(u"dl.txt"));
    record->Release();
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"dl.txt"));
}

// The server's move of a file, carried out here, with its record still
// pending: the file gone from its old place is no deletion; gone from its new
// place, the user deleted it after the move, and the deletion goes up.
TEST_F(HandlerTest, AFileDeletedWhereTheServersMovePutItIsDeletedOnTheServer) {
    KnownFile("there.txt", 108);
    for (const std::u16string& reported : {Path(u"here.txt"), Path(u"there.txt")}) {
        CFileFolderOperation* record = Pend(reported, CMD_LOCAL_FILE_MOVE);
        CFileFolderInfo::ServiceItem target;
        target.set_path(WideToUtf8(Path(u"there.txt")));
        record->SetUpdatedServiceItem(target);
    }
    std::filesystem::remove(Host("there.txt"));
    ASSERT_EQ(handler.OnFileDeleted(Path(u"here.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFileDeleted(Path(u"there.txt"), kSid, kAccount, kVault), S_OK);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"there.txt"));
}

// The server's rename of a folder runs here, and the user renames the folder
// on at once: the report of our own rename sends nothing, the user's rename
// (another name) goes up and is not lost under the running one.
TEST_F(HandlerTest, AFolderRenamedHereWhileTheServersRenameRunsIsRenamed) {
    std::filesystem::create_directories(Host("old"));
    Add(Path(u"old"), true);
    CFileFolderOperation* record = Pend(Path(u"old"), CMD_LOCAL_FOLDER_RENAME);
    CFileFolderInfo::ServiceItem target;
    target.set_path(WideToUtf8(Path(u"servers")));
    record->SetUpdatedServiceItem(target);

    EXPECT_EQ(handler.OnFolderRenamed(Path(u"old"), Path(u"servers"), kSid, kAccount, kVault),
              S_OK);
    EXPECT_TRUE(manager.submitted.empty()) << Describe();

    std::filesystem::rename(Host("old"), Host("users"));
    EXPECT_EQ(handler.OnFolderRenamed(Path(u"old"), Path(u"users"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FOLDER_RENAME}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"old"));
    EXPECT_EQ(manager.submitted[0].updatedPath, Path(u"users"));
}

// Deleted right after the server's move put it in place: the move's record
// has its rows at the target and ends (its command taken off) while the
// handler looks at it. The deletion is the user's, whenever the record ends.
TEST_F(HandlerTest, AFileDeletedAsTheServersMoveEndsIsDeletedOnTheServer) {
    KnownFile("there.txt", 110);
    CFileFolderOperation* record = Pend(Path(u"there.txt"), CMD_LOCAL_FILE_MOVE);
    CFileFolderInfo::ServiceItem target;
    target.set_path(WideToUtf8(Path(u"there.txt")));
    record->SetServiceItem(target);
    record->SetUpdatedServiceItem(target);
    int looks = 0;
    manager.onFind = [&](const std::u16string& path) {
        // The command thread takes the move off after the first look.
        if (path == Path(u"there.txt") && ++looks == 2) {
            record->PopCommand();
        }
    };
    std::filesystem::remove(Host("there.txt"));
    ASSERT_EQ(handler.OnFileDeleted(Path(u"there.txt"), kSid, kAccount, kVault), S_OK);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"there.txt"));
}

// Deleted while the server's move or rename of it was pending: the move
// finds the file gone from its folder and brings nothing down, its rows
// follow the server. The deletion waits for the move's record to end and
// goes up from where the rows put the item, also when the move ran before
// the deletion's cooldown ended.
TEST_F(HandlerTest, AFileDeletedBeforeTheServersMoveRanIsDeletedWhereTheMovePutItsRows) {
    struct Case {
        int32_t kind;
        std::string from;
        std::u16string to;
        bool endsBeforeDue;
    };
    uint64_t serverId = 120;
    for (const Case& c : {Case{CMD_LOCAL_FILE_MOVE, "a.txt", u"sub\\a.txt", false},
                          Case{CMD_LOCAL_FILE_MOVE, "b.txt", u"sub\\b.txt", true},
                          Case{CMD_LOCAL_FILE_RENAME, "c.txt", u"renamed.txt", true}}) {
        SCOPED_TRACE(c.from);
        manager.submitted.clear();
        const std::u16string from = Path(Utf8ToWide(c.from));
        const std::u16string to = Path(c.to);
        CFileFolderOperation* row = KnownFile(c.from, ++serverId);
        CFileFolderOperation* record = Pend(from, c.kind);
        CFileFolderInfo::ServiceItem target;
        target.set_path(WideToUtf8(to));
        record->SetUpdatedServiceItem(target);
        std::filesystem::remove(Host(c.from));
        ASSERT_EQ(handler.OnFileDeleted(from, kSid, kAccount, kVault), S_OK);
        auto moveRuns = [&] {
            row->SetPath(to);
            row->SetName(to.substr(to.find_last_of(u'\\') + 1));
            ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
            record->AddRef();
            manager.pending[to] = record;
        };
        if (c.endsBeforeDue) {
            moveRuns();
            record->PopCommand();
        } else {
            Settle();
            moveRuns();
            Settle();
            EXPECT_TRUE(manager.submitted.empty()) << Describe();
            record->PopCommand();
        }
        Settle();
        ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_DELETE}) << Describe();
        EXPECT_EQ(manager.submitted[0].path, to);
    }
}

// The server's move of the file carried out here, reported by the watcher as
// a deletion at the old place: the file at the move's target is the one the
// move took there, also when its rows stayed behind (their write failed).
TEST_F(HandlerTest, ADeletionThatIsTheServersMoveOfTheFileSendsNothing) {
    for (const bool rowsFollow : {true, false}) {
        SCOPED_TRACE(rowsFollow ? "rows at the target" : "rows left behind");
        manager.submitted.clear();
        const std::string name = rowsFollow ? "f.txt" : "g.txt";
        const std::u16string from = Path(Utf8ToWide(name));
        const std::u16string to = Path(u"sub\\" + Utf8ToWide(name));
        CFileFolderOperation* row = KnownFile(name, rowsFollow ? 130 : 131);
        CFileFolderOperation* record = Pend(from, CMD_LOCAL_FILE_MOVE);
        CFileFolderInfo::ServiceItem target;
        target.set_path(WideToUtf8(to));
        record->SetUpdatedServiceItem(target);
        std::filesystem::rename(Host(name), Host("sub/" + name));
        ASSERT_EQ(handler.OnFileDeleted(from, kSid, kAccount, kVault), S_OK);
        if (rowsFollow) {
            row->SetPath(to);
            ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
        }
        record->PopCommand();
        Settle();
        EXPECT_TRUE(manager.submitted.empty()) << Describe();
    }
}

// The moved file's report came due before the deletion at its old place: the
// move emitted for it by then carries the file, and nothing is deleted.
TEST_F(HandlerTest, ADeletionWhoseFilesMoveIsPendingFromThereSendsNothing) {
    KnownFile("old.txt", 109);
    std::filesystem::remove(Host("old.txt"));
    ASSERT_EQ(handler.OnFileDeleted(Path(u"old.txt"), kSid, kAccount, kVault), S_OK);
    CFileFolderOperation* record = Pend(Path(u"old.txt"), CMD_SERVER_FILE_MOVE);
    CFileFolderInfo::ServiceItem target;
    target.set_path(WideToUtf8(Path(u"moved.txt")));
    record->SetUpdatedServiceItem(target);
    Settle();
    EXPECT_TRUE(manager.submitted.empty()) << Describe();
}

// Moved here to another folder while a move of the server's, carried out
// here, had taken its rows away from the old place, and another move of the
// server's brought them back before the deletion came due: the file is
// moved on the server, not deleted, and its row is the moved file's.
TEST_F(HandlerTest, AFileMovedWhileTheServersMoveHadItsRowsAwayIsMovedNotDeleted) {
    CFileFolderOperation* row = KnownFile("back.txt", 110);
    row->SetPath(Path(u"away.txt"));
    ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
    std::filesystem::rename(Host("back.txt"), Host("sub/back.txt"));
    ASSERT_EQ(handler.OnFileDeleted(Path(u"back.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFileCreated(Path(u"sub\\back.txt"), kSid, kAccount, kVault), S_OK);
    row->SetPath(Path(u"back.txt"));
    ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_MOVE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"back.txt"));
    EXPECT_EQ(manager.submitted[0].updatedPath, Path(u"sub\\back.txt"));
}

// The download's creation was noted after its report came; the server's move
// then took the file away, and the user moved it straight back: that creation
// is the user's, and the file moves back on the server instead of going.
TEST_F(HandlerTest, AFileMovedBackRightAfterTheServersMoveIsMovedBack) {
    CFileFolderOperation* row = KnownFile("back.txt", 111);
    folderUtil.AddOwnChange(CMD_UPLOAD_NEW_FILE, Path(u"back.txt"));
    // The server's move, carried out here as the command thread does.
    folderUtil.AddOwnChange(CMD_SERVER_FILE_DELETE, Path(u"back.txt"));
    folderUtil.AddOwnChange(CMD_UPLOAD_NEW_FILE, Path(u"sub\\back.txt"));
    std::filesystem::rename(Host("back.txt"), Host("sub/back.txt"));
    row->SetPath(Path(u"sub\\back.txt"));
    ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
    ASSERT_EQ(handler.OnFileDeleted(Path(u"back.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFileCreated(Path(u"sub\\back.txt"), kSid, kAccount, kVault), S_OK);

    std::filesystem::rename(Host("sub/back.txt"), Host("back.txt"));
    ASSERT_EQ(handler.OnFileDeleted(Path(u"sub\\back.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFileCreated(Path(u"back.txt"), kSid, kAccount, kVault), S_OK);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FILE_MOVE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"sub\\back.txt"));
    EXPECT_EQ(manager.submitted[0].updatedPath, Path(u"back.txt"));
}

// A download renames its file into place, so an update of the file is the
// user's even while the download's record is pending or its own-change entry
// stands: the file its row describes sends nothing, an edit goes up.
TEST_F(HandlerTest, AnEditRightAfterADownloadGoesUp) {
    KnownFile("fresh.txt", 106);
    Pend(Path(u"fresh.txt"), CMD_DOWNLOAD_CHANGED_FILE);
    folderUtil.AddOwnChange(CMD_UPLOAD_CHANGED_FILE, Path(u"fresh.txt"));
    handler.OnFileUpdated(Path(u"fresh.txt"), kSid, kAccount, kVault);
    Settle();
    EXPECT_TRUE(manager.submitted.empty()) << Describe();

    folderUtil.AddOwnChange(CMD_UPLOAD_CHANGED_FILE, Path(u"fresh.txt"));
    Write("fresh.txt", "edited right after the download");
    handler.OnFileUpdated(Path(u"fresh.txt"), kSid, kAccount, kVault);
    Settle();
    EXPECT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE}) << Describe();
}

// A download moves its new file over the old one and then gives it the
// server's time; its rows tell the placed file. Neither the report of the
// file it replaced nor the report of the placed file sends anything.
TEST_F(HandlerTest, AFileADownloadPlacedOverAReportedOneSendsNothing) {
    Write("a.txt", "made here");
    ASSERT_EQ(handler.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault), S_OK);
    Write("a.part", "the server's content");
    std::filesystem::rename(Host("a.part"), Host("a.txt"));
    ASSERT_EQ(handler.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault), S_OK);
    std::filesystem::last_write_time(
        Host("a.txt"), std::filesystem::last_write_time(Host("a.txt")) - std::chrono::hours(1));
    RowOfFile("a.txt", 101);
    Settle();
    EXPECT_TRUE(manager.submitted.empty()) << Describe();
}

// A deletion in a folder gone meanwhile is held: its folder's rename or
// move may follow.
TEST_F(HandlerTest, AReportWhoseIdentityCannotBeReadIsCountedAndLost) {
    EXPECT_EQ(handler.OnFileCreated(Path(u"gone.txt"), kSid, kAccount, kVault), E_FAIL);
    EXPECT_EQ(handler.OnFileDeleted(Path(u"gone\\x.txt"), kSid, kAccount, kVault), S_OK);
    EXPECT_EQ(handler.GetLostReportCount(), 1u);
    EXPECT_EQ(handler.GetCooldownCount(), 0u);
    EXPECT_EQ(handler.GetDeletionGroupCount(), 1u);
    // What is gone is covered by the report of its going: nothing to scan.
    EXPECT_EQ(handler.GetPendingRescanCount(), 0u);
    Settle();
    EXPECT_TRUE(manager.submitted.empty()) << Describe();
}

// A file whose identity cannot be read though it is not gone (here a name no
// file system takes) leaves its folder to be scanned: once, after the
// cooldown, however many reports were lost there.
TEST_F(HandlerTest, AReportLostForAnotherReasonIsCoveredByOneScanOfItsFolder) {
    const std::u16string unreadable(300, u'x');
    EXPECT_EQ(handler.OnFileCreated(Path(u"sub\\" + unreadable), kSid, kAccount, kVault), E_FAIL);
    clock.Advance(kCooldownMs / 2);
    EXPECT_EQ(handler.OnFileUpdated(Path(u"sub\\y" + unreadable), kSid, kAccount, kVault), E_FAIL);
    EXPECT_EQ(
        handler.OnFileDeleted(Path(u"sub\\" + unreadable + u"\\z.txt"), kSid, kAccount, kVault),
        E_FAIL);
    EXPECT_EQ(handler.GetLostReportCount(), 3u);
    // A folder the cache does not know is scanned from the nearest one it knows.
    std::filesystem::create_directories(Host("sub/new"));
    EXPECT_EQ(handler.OnFileCreated(Path(u"sub\\new\\" + unreadable), kSid, kAccount, kVault),
              E_FAIL);
    EXPECT_EQ(handler.GetPendingRescanCount(), 3u);

    clock.Advance(kCooldownMs / 2 - 1);
    handler.OnTimer();
    EXPECT_TRUE(manager.submitted.empty()) << "the first loss starts the cooldown";
    clock.Advance(1);
    handler.OnTimer();
    EXPECT_EQ(Kinds(), std::vector<int32_t>{CMD_SCAN_FOLDER}) << Describe();
    Settle();
    ASSERT_EQ(Kinds(), (std::vector<int32_t>{CMD_SCAN_FOLDER, CMD_SCAN_FOLDER, CMD_SCAN_FOLDER}))
        << Describe();
    for (const Submitted& scan : manager.submitted) {
        EXPECT_EQ(scan.path, Path(u"sub"));
        EXPECT_NE(scan.localId, 0u);
    }
    EXPECT_EQ(handler.GetPendingRescanCount(), 0u);
}

TEST_F(HandlerTest, FolderReportsBecomeOperationsAtOnce) {
    std::filesystem::create_directories(Host("new"));
    EXPECT_EQ(handler.OnFolderCreated(Path(u"new"), kSid, kAccount, kVault), S_OK);
    std::filesystem::rename(Host("sub"), Host("sub2"));
    EXPECT_EQ(handler.OnFolderRenamed(Path(u"sub"), Path(u"sub2"), kSid, kAccount, kVault), S_OK);
    std::filesystem::remove_all(Host("sub2"));
    Add(Path(u"gone"), true);
    EXPECT_EQ(handler.OnFolderDeleted(Path(u"gone"), kSid, kAccount, kVault, 0), S_OK);
    ASSERT_EQ(Kinds(), (std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE, CMD_SERVER_FOLDER_RENAME,
                                             CMD_SERVER_FOLDER_DELETE}));
    EXPECT_EQ(manager.submitted[1].updatedPath, Path(u"sub2"));
    EXPECT_NE(manager.submitted[2].localId, 0u);
}

// The watcher reports a folder's rename only: a new file still waiting in it
// follows the folder, and one whose report came after the rename (its path
// gone by then) is found at the new place. Without either, the file never
// goes up.
TEST_F(HandlerTest, NewFilesOfAFolderRenamedRightAfterAreFoundAtItsNewPlace) {
    Add(Path(u"srv"), true, true);
    std::filesystem::create_directories(Host("srv"));
    Write("srv/waiting.txt", "made first");
    ASSERT_EQ(handler.OnFileCreated(Path(u"srv\\waiting.txt"), kSid, kAccount, kVault), S_OK);
    Write("srv/late.txt", "made just before the rename");
    std::filesystem::rename(Host("srv"), Host("srv2"));
    EXPECT_NE(handler.OnFileCreated(Path(u"srv\\late.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFolderRenamed(Path(u"srv"), Path(u"srv2"), kSid, kAccount, kVault), S_OK);
    Settle();

    std::set<std::pair<int32_t, std::u16string>> got;
    for (const Submitted& s : manager.submitted) {
        got.emplace(s.kind, s.kind == CMD_SERVER_FOLDER_RENAME ? s.updatedPath : s.path);
    }
    const std::set<std::pair<int32_t, std::u16string>> expected = {
        {CMD_SERVER_FOLDER_RENAME, Path(u"srv2")},
        {CMD_UPLOAD_NEW_FILE, Path(u"srv2\\waiting.txt")},
        {CMD_UPLOAD_NEW_FILE, Path(u"srv2\\late.txt")},
    };
    EXPECT_EQ(got, expected) << Describe();
}

// An edit below a folder whose rename has not reached the server yet waits
// for it: compared before the rows follow the folder, it would read as a
// move of the file as well.
TEST_F(HandlerTest, AnEditBelowAFolderWhoseRenameWaitsGoesUpAfterIt) {
    Add(Path(u"srv"), true, true);
    std::filesystem::create_directories(Host("srv"));
    KnownFile("srv/a.txt", 201);
    Write("srv/a.txt", "edited");
    ASSERT_EQ(handler.OnFileUpdated(Path(u"srv\\a.txt"), kSid, kAccount, kVault), S_OK);
    std::filesystem::rename(Host("srv"), Host("srv2"));
    CFileFolderOperation* record = Pend(Path(u"srv"), CMD_SERVER_FOLDER_RENAME);
    ASSERT_EQ(handler.OnFolderRenamed(Path(u"srv"), Path(u"srv2"), kSid, kAccount, kVault), S_OK);
    Settle();
    EXPECT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FOLDER_RENAME}) << Describe();

    // The rename went through: the rows are at the new place.
    ASSERT_EQ(bank->RenameTree(Path(u"srv").c_str(), Path(u"srv2").c_str(), false, true), S_OK);
    manager.pending.erase(Path(u"srv"));
    record->Release();
    Settle();
    ASSERT_EQ(Kinds(), (std::vector<int32_t>{CMD_SERVER_FOLDER_RENAME, CMD_UPLOAD_CHANGED_FILE}))
        << Describe();
    EXPECT_EQ(manager.submitted[1].path, Path(u"srv2\\a.txt"));
}

TEST_F(HandlerTest, AFolderRenameFromAnUnknownPathIsSentAsNew) {
    std::filesystem::create_directories(Host("unknown2/inner"));
    Write("unknown2/inner/f.txt", "content");
    EXPECT_EQ(handler.OnFolderRenamed(Path(u"unknown"), Path(u"unknown2"), kSid, kAccount, kVault),
              S_OK);
    EXPECT_EQ(Kinds(), (std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE, CMD_SERVER_FOLDER_CREATE}));
    Settle();
    ASSERT_EQ(Kinds(), (std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE, CMD_SERVER_FOLDER_CREATE,
                                             CMD_UPLOAD_NEW_FILE}));
    EXPECT_EQ(manager.submitted[2].path, Path(u"unknown2\\inner\\f.txt"));
    // Moves into the old folder still pending go to the new one.
    EXPECT_EQ(manager.retargets, (std::vector<std::pair<std::u16string, std::u16string>>{
                                     {Path(u"unknown"), Path(u"unknown2")}}));
}

// A known folder moved into a new folder that was renamed before the move's
// report came: the move is sent to the place gone already (its command finds
// the new parent gone and ends). The rename's report sends the renamed
// folder as new and the known folder's move from its row's place; taken for
// one whose own report follows, it reached the server nowhere.
TEST_F(HandlerTest, AFolderMovedIntoANewFolderRenamedAtOnceMovesFromItsRow) {
    std::filesystem::create_directories(Host("renamed4/moved/in"));
    RowOfFolder(Path(u"moved"), Path(u"renamed4\\moved"), 0);

    EXPECT_EQ(
        handler.OnFolderMoved(Path(u"moved"), Path(u"unknown4\\moved"), kSid, kAccount, kVault),
        S_OK);
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FOLDER_MOVE}) << Describe();
    manager.submitted.clear();
    EXPECT_EQ(handler.OnFolderRenamed(Path(u"unknown4"), Path(u"renamed4"), kSid, kAccount, kVault),
              S_OK);
    // Then what the moved folder holds (reported by its move and by the scan:
    // the second creation finds the first one's folder on the server).
    ASSERT_GE(Kinds().size(), 2u) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"renamed4"));
    EXPECT_EQ(manager.submitted[1].kind, CMD_SERVER_FOLDER_MOVE);
    EXPECT_EQ(manager.submitted[1].path, Path(u"moved"));
    EXPECT_EQ(manager.submitted[1].updatedPath, Path(u"renamed4\\moved"));
}

// A full sync running beside the watcher may take a rename in first and move
// the folder's row: the watcher's report then finds nothing at the old path,
// and sent as new the folder would reach the server twice.
TEST_F(HandlerTest, AFolderRenameTakenInAlreadyIsNotSentAgain) {
    std::filesystem::create_directories(Host("taken2"));
    CFileFolderOperation* row = RowOfFolder(Path(u"taken2"), Path(u"taken2"), 300);

    EXPECT_EQ(handler.OnFolderRenamed(Path(u"taken"), Path(u"taken2"), kSid, kAccount, kVault),
              S_OK);
    EXPECT_EQ(handler.OnFolderMoved(Path(u"sub\\taken2"), Path(u"taken2"), kSid, kAccount, kVault),
              S_OK);
    Settle();
    EXPECT_TRUE(manager.submitted.empty()) << Describe();

    // The row there names another folder (made and deleted before): this one
    // is new to the server.
    row->SetFsId(row->GetFsId() + 1);
    ASSERT_EQ(bank->UpdateLocalFolder(row, true, false), S_OK);
    EXPECT_EQ(handler.OnFolderRenamed(Path(u"taken"), Path(u"taken2"), kSid, kAccount, kVault),
              S_OK);
    EXPECT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE}) << Describe();
}

// A full sync may move a folder's row to a place the folder has left since
// (moved, then renamed there): the watcher's report of the move finds no row
// at the old place nor at the new one. The change goes from where the row
// is; sent as new, the folder would meet its own move on the server.
TEST_F(HandlerTest, AFolderWhoseRowIsElsewhereGoesFromThere) {
    struct Case {
        const char* name;
        std::string now;              // where the folder is on disk
        std::u16string reportedFrom;  // no row there
        int32_t kind;
    };
    const Case cases[] = {
        {"moved", "sub/last", u"mid", CMD_SERVER_FOLDER_MOVE},
        {"renamed", "last2", u"mid2", CMD_SERVER_FOLDER_RENAME},
    };
    uint64_t serverId = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.submitted.clear();
        std::filesystem::create_directories(Host(c.now));
        std::u16string now(c.now.begin(), c.now.end());
        std::replace(now.begin(), now.end(), u'/', u'\\');
        FileIdentity identity;
        ASSERT_EQ(GetFileIdentityW(Path(now), identity), DWORD(ERROR_SUCCESS));
        const std::u16string rowAt = Path(u"first") + c.reportedFrom;
        CFileFolderOperation* row = Hold(nodebanktest::NewItem(rowAt, true));
        row->SetFsId(identity.inode);
        row->SetServerId(++serverId);
        ASSERT_EQ(bank->AddLocalFolder(row, true), S_OK);

        const HRESULT reported =
            c.kind == CMD_SERVER_FOLDER_MOVE
                ? handler.OnFolderMoved(Path(c.reportedFrom), Path(now), kSid, kAccount, kVault)
                : handler.OnFolderRenamed(Path(c.reportedFrom), Path(now), kSid, kAccount, kVault);
        EXPECT_EQ(reported, S_OK);
        Settle();
        ASSERT_EQ(Kinds(), std::vector<int32_t>{c.kind}) << Describe();
        EXPECT_EQ(manager.submitted[0].path, rowAt);
        EXPECT_EQ(manager.submitted[0].updatedPath, Path(now));
    }
}

// The cache as the command thread changes it while the handler reads: an
// item's rows move on or go just before or just after their read by identity.
class RowMovingCache : public CVorNodeBank {
public:
    int32_t GetFolderByFsId(uint64_t fsId, CFileFolderOperation* op) override {
        return AroundRead([&] { return CVorNodeBank::GetFolderByFsId(fsId, op); });
    }
    int32_t GetFileByFsId(uint64_t fsId, CFileFolderOperation* op) override {
        return AroundRead([&] { return CVorNodeBank::GetFileByFsId(fsId, op); });
    }
    std::function<void()> beforeRead, afterRead;

private:
    int32_t AroundRead(const std::function<int32_t()>& read) {
        if (auto before = std::exchange(beforeRead, nullptr)) {
            before();
        }
        const int32_t answer = read();
        if (auto after = std::exchange(afterRead, nullptr)) {
            after();
        }
        return answer;
    }
};

// A handler that reads through that cache.
class MovingRowsTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        moving = new RowMovingCache;
        moving->AddRef();
        ASSERT_EQ(moving->Open(), NODEBANK_SUCCESS);
        ASSERT_EQ(Start(watching, kCooldownMs, kIntervalMs, moving), S_OK);
    }
    void TearDown() override {
        watching.Stop();
        moving->Release();
        HandlerTest::TearDown();
    }
    RowMovingCache* moving = nullptr;
    CFileSystemEventHandler watching;
};

// A file moved here out of a folder whose deletion was sent meanwhile: that
// deletion took the file's rows (and its server item) right after the
// handler found them by identity. The file goes up as new at its place; no
// change of it left out, the server would lose it.
TEST_F(MovingRowsTest, AFileWhoseRowsGoBeforeItsMoveIsSentGoesUpAsNew) {
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {{"sub/moved.txt", "moved.txt"}, {"renamed.txt", "renamed2.txt"}};
    uint64_t serverId = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        manager.submitted.clear();
        CFileFolderOperation* row = KnownFile(c.from, ++serverId);
        std::filesystem::rename(Host(c.from), Host(c.to));
        moving->afterRead = [this, row] { EXPECT_EQ(bank->DeleteFile(row, true), S_OK); };
        const std::string to = c.to;
        ASSERT_EQ(watching.OnFileCreated(Path(std::u16string(to.begin(), to.end())), kSid, kAccount,
                                         kVault),
                  S_OK);
        clock.Advance(kCooldownMs);
        watching.OnTimer();
        ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_NEW_FILE}) << Describe();
        EXPECT_EQ(manager.submitted[0].path, Path(std::u16string(to.begin(), to.end())));
    }
}

// A folder moved here and renamed at once: the rename's report finds no row
// at its old place while our own move of the folder is still writing the
// rows there. Sent as new, the folder would reach the server a second time
// and the moved one stay under its old name.
TEST_F(MovingRowsTest, AFolderRenamedWhileOurMoveWritesItsRowsIsRenamed) {
    // The folder's row takes its new place, as the command thread writes it.
    const auto moveRow = [this](CFileFolderOperation* row, const std::u16string& to) {
        return [=, this] {
            row->SetPath(Path(to));
            EXPECT_EQ(bank->UpdateLocalFolder(row, false, false), S_OK);
        };
    };
    struct Case {
        const char* name;
        bool beforeTheRead;  // else just after it
    };
    const Case cases[] = {{"rows at the old place by the read", true},
                          {"rows gone on after the read", false}};
    uint64_t serverId = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.submitted.clear();
        const std::string n = c.beforeTheRead ? "1" : "2";
        const std::u16string name(n.begin(), n.end());
        std::filesystem::create_directories(Host("renamed" + n));
        FileIdentity identity;
        ASSERT_EQ(GetFileIdentityW(Path(u"renamed" + name), identity), DWORD(ERROR_SUCCESS));
        CFileFolderOperation* row = Hold(nodebanktest::NewItem(Path(u"sub\\moved" + name), true));
        row->SetFsId(identity.inode);
        row->SetServerId(++serverId);
        ASSERT_EQ(bank->AddLocalFolder(row, true), S_OK);

        (c.beforeTheRead ? moving->beforeRead : moving->afterRead) = moveRow(row, u"moved" + name);
        EXPECT_EQ(watching.OnFolderRenamed(Path(u"moved" + name), Path(u"renamed" + name), kSid,
                                           kAccount, kVault),
                  S_OK);
        EXPECT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FOLDER_RENAME}) << Describe();
        if (manager.submitted.size() != 1) {
            continue;
        }
        EXPECT_EQ(manager.submitted[0].path, Path(u"moved" + name));
        EXPECT_EQ(manager.submitted[0].updatedPath, Path(u"renamed" + name));
    }
}

// An unknown folder reported at a place it has left since is made once, at
// the place its next report names.
TEST_F(HandlerTest, AnUnknownFolderThatHasGoneOnIsMadeWhereItEnds) {
    std::filesystem::create_directories(Host("sub/final"));
    EXPECT_EQ(handler.OnFolderMoved(Path(u"moving"), Path(u"sub\\moving"), kSid, kAccount, kVault),
              S_OK);
    EXPECT_TRUE(manager.submitted.empty()) << Describe();
    EXPECT_EQ(
        handler.OnFolderRenamed(Path(u"sub\\moving"), Path(u"sub\\final"), kSid, kAccount, kVault),
        S_OK);
    EXPECT_EQ(MadeFolders(), std::vector<std::u16string>{Path(u"sub\\final")}) << Describe();
}

TEST_F(HandlerTest, AFileRenameReportOfAKnownFolderIsAFolderRename) {
    Add(Path(u"folder"), true);
    EXPECT_EQ(handler.OnFileRenamed(Path(u"folder"), Path(u"vanished"), kSid, kAccount, kVault),
              S_OK);
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_SERVER_FOLDER_RENAME});
}

TEST_F(HandlerTest, ALargeCooldownDoesNotOverflow) {
    CFileSystemEventHandler longWait;
    // Ten minutes: far beyond what a 32-bit count of 100 ns units holds.
    constexpr uint64_t kTenMinutesMs = 600000;
    ASSERT_EQ(Start(longWait, kTenMinutesMs, kIntervalMs), S_OK);
    Write("a.txt", "x");
    longWait.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault);
    clock.Advance(kTenMinutesMs - 1);
    longWait.OnTimer();
    EXPECT_TRUE(manager.submitted.empty());
    clock.Advance(1);
    longWait.OnTimer();
    EXPECT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_NEW_FILE});
}

TEST_F(HandlerTest, TwoFilesWhoseNamesDifferOnlyInCaseStayTwoChanges) {
    Write("a.txt", "lower");
    Write("A.txt", "upper");
    handler.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault);
    handler.OnFileCreated(Path(u"A.txt"), kSid, kAccount, kVault);
    // Deleting one never reaches the other's entry.
    std::filesystem::remove(Host("A.txt"));
    handler.OnFileDeleted(Path(u"A.txt"), kSid, kAccount, kVault);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_NEW_FILE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"a.txt"));
}

TEST_F(HandlerTest, TheHandlersTimerTicksOnTheProcessClock) {
    CFileSystemEventHandler ticking;
    ASSERT_NO_FATAL_FAILURE(StartTickingWithANewFile(ticking));
    clock.Advance(kCooldownMs + kTickMs);
    ASSERT_TRUE(manager.WaitForSubmitted(1));
    std::lock_guard guard(manager.lock);
    EXPECT_EQ(manager.submitted[0].kind, CMD_UPLOAD_NEW_FILE);
}

// A stopped handler's timer is gone with what waited: advancing the clock
// far beyond the cooldown brings nothing to the manager, and later reports
// are refused.
TEST_F(HandlerTest, AStoppedHandlerSubmitsNothingMore) {
    CFileSystemEventHandler ticking;
    ASSERT_NO_FATAL_FAILURE(StartTickingWithANewFile(ticking));
    ticking.Stop();
    EXPECT_EQ(ticking.GetCooldownCount(), 0u);
    clock.Advance(10 * (kCooldownMs + kTickMs));
    ticking.OnTimer();
    EXPECT_EQ(ticking.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault), E_INVALIDARG);
    std::lock_guard guard(manager.lock);
    EXPECT_TRUE(manager.submitted.empty()) << Describe();
}

// A vault that stops loses its waiting changes (its next start scans for
// them); another vault's stay.
TEST_F(HandlerTest, AStoppedVaultsWaitingChangesAreDropped) {
    constexpr const char16_t* kOtherVault = u"9999";
    KnownFile("gone.txt", 101);
    std::filesystem::remove(Host("gone.txt"));
    Write("a.txt", "a");
    Write("sub/b.txt", "b");
    ASSERT_EQ(handler.OnFileDeleted(Path(u"gone.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFileCreated(Path(u"a.txt"), kSid, kAccount, kVault), S_OK);
    ASSERT_EQ(handler.OnFileCreated(Path(u"sub\\b.txt"), kSid, kAccount, kOtherVault), S_OK);
    handler.DropVault(kSid, kVault);
    EXPECT_EQ(handler.GetDeletionGroupCount(), 0u);
    EXPECT_EQ(handler.GetCooldownCount(), 1u);
    Settle();
    ASSERT_EQ(Kinds(), std::vector<int32_t>{CMD_UPLOAD_NEW_FILE}) << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"sub\\b.txt"));
}

TEST_F(HandlerTest, AFileMovedIntoAnotherVaultIsDeletedHereAndNewThere) {
    KnownFile("a.txt", 101);
    constexpr const char16_t* kOtherVault = u"9999";
    std::filesystem::rename(Host("a.txt"), Host("sub/a.txt"));
    handler.OnFileDeleted(Path(u"a.txt"), kSid, kAccount, kVault);
    handler.OnFileCreated(Path(u"sub\\a.txt"), kSid, kAccount, kOtherVault);
    Settle();
    ASSERT_EQ(Kinds(), (std::vector<int32_t>{CMD_SERVER_FILE_DELETE, CMD_UPLOAD_NEW_FILE}))
        << Describe();
    EXPECT_EQ(manager.submitted[0].path, Path(u"a.txt"));
    EXPECT_EQ(manager.submitted[1].path, Path(u"sub\\a.txt"));
}

TEST(HandlerStartTest, ReportsBeforeTheHandlerIsStartedAreRefused) {
    CFileSystemEventHandler idle;
    EXPECT_EQ(idle.OnFileCreated(u"C:\\S\\a", kSid, kAccount, kVault), E_INVALIDARG);
    EXPECT_EQ(idle.OnFileMoved(u"C:\\S\\a", u"C:\\S\\b", kSid, kAccount, kVault), E_INVALIDARG);
    EXPECT_EQ(idle.OnFolderCreated(u"C:\\S\\d", kSid, kAccount, kVault), E_INVALIDARG);
    EXPECT_EQ(idle.Init(u"machine", nullptr, nullptr, kCooldownMs, kIntervalMs), E_INVALIDARG);
}

TEST_F(HandlerTest, ASharedFolderMarksEverythingBelowIt) {
    Add(Path(u"sub\\inner"), true);
    Add(Path(u"sub\\inner\\deep"), true);
    EXPECT_FALSE(FindFlaggedAncestor(bank, Path(u"sub\\inner\\deep")));
    CFileFolderOperation* shared = Hold(nodebanktest::NewItem(Path(u"sub"), true));
    ASSERT_EQ(bank->GetFolderByPath(Path(u"sub").c_str(), shared, false), S_OK);
    shared->SetSharedFlag(true);
    ASSERT_EQ(bank->UpdateLocalFolder(shared, true, false), S_OK);
    EXPECT_TRUE(FindFlaggedAncestor(bank, Path(u"sub\\inner\\deep")));
    EXPECT_TRUE(FindFlaggedAncestor(bank, Path(u"sub")));
    EXPECT_FALSE(FindFlaggedAncestor(bank, Path(u"unknown")));
    EXPECT_FALSE(FindFlaggedAncestor(bank, sync));
}

}  // namespace
