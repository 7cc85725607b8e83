// The disk scan against the cache and the reconciliation of its results,
// over a real sync folder and a real cache.
#include <algorithm>

#include "service/cache/NodeBankSync.h"
#include "service/cache/tests/SyncFixture.h"

namespace {

using namespace syncfixture;

// These tests call the steps of the sync one by one instead of Run, so no server is needed and the
// cache rows can be checked between the scan and the submission.
class DiskScanTest : public SyncFixture {
protected:
    // The mark is empty, and neither a token renewer nor a status handler is set, because no
    // listing is asked for here. Each call gives a fresh object, so nothing found by an earlier
    // scan is carried over except through the cache.
    std::unique_ptr<CNodeBankDeltaSync> MakeSync() {
        return std::make_unique<CNodeBankDeltaSync>(kSid, kAccount, kVault, u"", &manager, bank,
                                                    [this](const VaultKey&, std::u16string& path) {
                                                        path = sync;
                                                        return S_OK;
                                                    });
    }
    // A rename within one file system keeps the inode number and the modification time, and the
    // scan recognises a moved item by these. Copying and deleting instead would give a new inode
    // number.
    void Move(const std::string& from, const std::string& to) {
        std::filesystem::create_directories((host / to).parent_path());
        std::filesystem::rename(host / from, host / to);
    }
    // A new modification time, whatever the clock did meanwhile.
    void Touch(const std::string& relative, int64_t seconds) {
        ASSERT_EQ(SetFileUnixTimes(Path(relative), seconds, seconds), DWORD(ERROR_SUCCESS));
    }
    // Counts separators, so it is good only for comparing paths with each other: C:\S\a has 2 and
    // C:\S\a\b has 3.
    size_t Depth(const std::u16string& path) const {
        return size_t(std::count(path.begin(), path.end(), u'\\'));
    }
};

TEST_F(DiskScanTest, RenamesMovesEditsNewAndGoneItemsReachTheRowsAndBecomeWorkInOrder) {
    Synced("docs", true);
    // Synced returns the row's local id. Finding the same id at the new place later proves that
    // the row was moved, not deleted and made again.
    const uint64_t renamed = Synced("docs/a.txt", false, "a");
    const uint64_t moved = Synced("docs/b.txt", false, "b");
    const uint64_t edited = Synced("docs/c.txt", false, "c");
    const uint64_t gone = Synced("gone.txt", false, "g");
    Synced("target", true);
    // Two folders moved crosswise: whichever parent the walk takes first, one
    // move is found from its old place and the other from its new one.
    Synced("p1", true);
    Synced("p2", true);
    const uint64_t xFolder = Synced("p1/x", true);
    const uint64_t xFile = Synced("p1/x/m.txt", false, "m");
    const uint64_t yFolder = Synced("p2/y", true);
    Synced("p2/y/sub", true);
    const uint64_t yFile = Synced("p2/y/sub/n.txt", false, "n");

    Move("docs/a.txt", "docs/a2.txt");
    Move("docs/b.txt", "target/b.txt");
    Write("docs/c.txt", "c, edited");
    Touch("docs/c.txt", 1700000000);
    std::filesystem::remove(host / "gone.txt");
    Write("docs/new.txt", "new");
    Write("newdir/inner.txt", "inner");
    // A lock file of the kind Office leaves beside an open document. It must get neither a row nor
    // a record.
    Write("docs/~$lock.docx", "excluded");
    Move("p1/x", "p2/x");
    Move("p2/y", "p1/y");
    // Edits below moved folders are found as well.
    Write("p2/x/m.txt", "m, edited");
    Touch("p2/x/m.txt", 1700000100);
    Write("p1/y/sub/n.txt", "n, edited");
    Touch("p1/y/sub/n.txt", 1700000200);

    auto run = MakeSync();
    ASSERT_TRUE(run->ScanDisk());

    EXPECT_EQ(LocalRow("docs/a2.txt")->GetLocalId(), renamed);
    EXPECT_EQ(LocalRow("docs/a2.txt")->GetState(), NODEBANK_STATE_NEW);
    EXPECT_EQ(LocalRow("target/b.txt")->GetLocalId(), moved);
    // A move has to update the parent as well as the path, or the row would still hang below docs.
    EXPECT_EQ(LocalRow("target/b.txt")->GetLocalParentId(), LocalRow("target", true)->GetLocalId());
    CFileFolderOperation* c = LocalRow("docs/c.txt");
    EXPECT_EQ(c->GetLocalId(), edited);
    EXPECT_EQ(c->GetHash(), HashOf("docs/c.txt"));
    EXPECT_EQ(c->GetOsUpdatedAt(), Identity(host / "docs/c.txt").lastWriteTime);
    EXPECT_EQ(c->GetState(), NODEBANK_STATE_NEW);
    EXPECT_EQ(LocalRow("gone.txt")->GetLocalId(), gone);
    // The row of a missing file is kept and marked. Without it the reconciliation would have
    // nothing to make the server's deletion from.
    EXPECT_EQ(LocalRow("gone.txt")->GetState(), NODEBANK_STATE_CHANGED);
    EXPECT_EQ(LocalRow("docs/new.txt")->GetHash(), HashOf("docs/new.txt"));
    // LocalRow hands back an object even when the cache has no such row, and HasServerPath tells
    // the two cases apart. It is used that way throughout these tests.
    EXPECT_TRUE(LocalRow("newdir", true)->HasServerPath());
    // A new folder is entered: what it holds is new as well.
    EXPECT_EQ(LocalRow("newdir/inner.txt")->GetHash(), HashOf("newdir/inner.txt"));
    EXPECT_EQ(LocalRow("newdir/inner.txt")->GetLocalParentId(),
              LocalRow("newdir", true)->GetLocalId());
    EXPECT_FALSE(LocalRow("docs/~$lock.docx")->HasServerPath());
    // Moved folders keep their rows, and so does everything below them: none
    // of it is taken for gone.
    EXPECT_EQ(LocalRow("p2/x", true)->GetLocalId(), xFolder);
    EXPECT_EQ(LocalRow("p1/y", true)->GetLocalId(), yFolder);
    EXPECT_EQ(LocalRow("p2/x/m.txt")->GetLocalId(), xFile);
    EXPECT_EQ(LocalRow("p1/y/sub/n.txt")->GetLocalId(), yFile);
    EXPECT_EQ(LocalRow("p2/x/m.txt")->GetHash(), HashOf("p2/x/m.txt"));
    EXPECT_EQ(LocalRow("p1/y/sub/n.txt")->GetHash(), HashOf("p1/y/sub/n.txt"));
    // A folder that moved takes its content along, so the old paths of that content are missing on
    // disk. A scan that judged by path alone would mark those rows too and make this more than 1.
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE state=1"), 1) << "only gone.txt";

    // The reconciliation turns the marked rows into work, which the two submit steps then hand
    // over. Folders go before items, so that a file's folder is dealt with before the file.
    ASSERT_TRUE(run->ReconcileLocalChanges());
    ASSERT_TRUE(run->SubmitFolderNodes());
    ASSERT_TRUE(run->SubmitItemNodes());
    std::map<std::u16string, std::vector<int32_t>> kinds;
    for (const CFileFolderInfo& record : manager.records) {
        kinds[record.GetPath()].push_back(record.GetKind());
    }
    EXPECT_EQ(kinds[Path("docs/a.txt")], std::vector<int32_t>{CMD_SERVER_FILE_RENAME});
    EXPECT_EQ(kinds[Path("docs/b.txt")], std::vector<int32_t>{CMD_SERVER_FILE_MOVE});
    EXPECT_EQ(kinds[Path("docs/c.txt")], std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE});
    EXPECT_EQ(kinds[Path("gone.txt")], std::vector<int32_t>{CMD_SERVER_FILE_DELETE});
    EXPECT_EQ(kinds[Path("docs/new.txt")], std::vector<int32_t>{CMD_UPLOAD_NEW_FILE});
    EXPECT_EQ(kinds[Path("newdir")], std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE});
    EXPECT_EQ(kinds[Path("newdir/inner.txt")], std::vector<int32_t>{CMD_UPLOAD_NEW_FILE});
    EXPECT_EQ(kinds[Path("p1/x")], std::vector<int32_t>{CMD_SERVER_FOLDER_MOVE});
    EXPECT_EQ(kinds[Path("p2/y")], std::vector<int32_t>{CMD_SERVER_FOLDER_MOVE});
    // The edit is filed under the old place below p1/x, although the file now lies in p2/x. The
    // folder's own record carries the move, and the files below it need none.
    EXPECT_EQ(kinds[Path("p1/x/m.txt")], std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE});
    EXPECT_EQ(kinds[Path("p2/y/sub/n.txt")], std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE});
    // Exactly the eleven paths checked above. A twelfth would be the excluded lock file, or an
    // item such as p2/y/sub reported as moved on its own.
    EXPECT_EQ(kinds.size(), 11u) << [&] {
        std::string text;
        for (const auto& [path, list] : kinds) {
            text += N(path) + ":" + std::to_string(list.size()) + " ";
        }
        return text;
    }();
    // Folder records first, shallowest first; then the files.
    size_t lastFolderDepth = 0;
    bool filesStarted = false;
    for (const CFileFolderInfo& record : manager.records) {
        EXPECT_EQ(record.GetSyncFolder(), sync + u"\\");
        EXPECT_EQ(record.GetAuxValue(), 0) << "the delta sync keeps the kinds it was given";
        if (!record.IsFolder()) {
            filesStarted = true;
            continue;
        }
        EXPECT_FALSE(filesStarted) << N(record.GetPath());
        const std::u16string target = record.GetUpdatedPath();
        // A moved folder counts with the depth of its target, the place that has to exist
        // afterwards. So newdir, one level below the sync folder, must come before the moves to
        // p2/x and p1/y, two levels below it.
        const size_t depth = Depth(target.empty() ? record.GetPath() : target);
        EXPECT_GE(depth, lastFolderDepth);
        lastFolderDepth = depth;
    }
}

// An inode number alone does not make two files one: a row whose file is
// gone pairs with a new file holding its inode number only when the file
// kept the row's modification time.
TEST_F(DiskScanTest, AnInodeNumberGivenToANewFileIsNotARename) {
    // Both cases use one setup and differ only in the row's modification time, so that time alone
    // must decide the outcome.
    struct Case {
        const char* name;
        bool sameTime;
        bool paired;
    };
    for (const Case& test : {Case{"same time", true, true}, Case{"other time", false, false}}) {
        SCOPED_TRACE(test.name);
        AddRoot();
        std::filesystem::remove_all(host / "d");
        Write("d/new.txt", "new content");
        const FileIdentity identity = Identity(host / "d/new.txt");
        Synced("d", true);
        CFileFolderOperation* old = Hold(nodebanktest::NewItem(Path("d/old.txt"), false));
        // d/old.txt never exists on disk. Its row is given the inode number of d/new.txt, which
        // looks just like a number reused after a deletion.
        old->SetFsId(identity.inode);
        old->SetServerId(++nextServerId);
        old->SetRevision(1);
        // One unit of the stored time is enough of a difference: the comparison must be exact.
        old->SetOsUpdatedAt(test.sameTime ? identity.lastWriteTime : identity.lastWriteTime - 1);
        // Not the hash of the file's content, so a pairing in the first case cannot have come from
        // equal hashes.
        old->SetHash(u"0000");
        ASSERT_EQ(bank->AddLocalFile(old, true), S_OK);
        ASSERT_EQ(bank->AddServerFile(old, false), S_OK);

        auto run = MakeSync();
        run->ScanDisk();
        CFileFolderOperation* found = LocalRow("d/new.txt");
        ASSERT_TRUE(found->HasServerPath());
        EXPECT_EQ(found->GetLocalId() == old->GetLocalId(), test.paired);
        // When paired, the row has moved to the new path and nothing is left at the old one.
        // Otherwise the old row stays and is marked as gone, and the file gets a row of its own.
        EXPECT_EQ(LocalRow("d/old.txt")->HasServerPath(), !test.paired);
        if (!test.paired) {
            EXPECT_EQ(LocalRow("d/old.txt")->GetState(), NODEBANK_STATE_CHANGED);
            EXPECT_EQ(found->GetHash(), HashOf("d/new.txt"));
        }
    }
}

TEST_F(DiskScanTest, AFileReplacedUnderItsNameUpdatesItsRowAndARowInStateNewStays) {
    const uint64_t replaced = Synced("r.txt", false, "old");
    // A row for a file the disk does not have, with no server row beside it. Being in state NEW,
    // it must not be turned into a deletion for the server.
    CFileFolderOperation* fresh = Hold(nodebanktest::NewItem(Path("vanished.txt"), false, 0));
    fresh->SetFsId(999999999);
    ASSERT_EQ(bank->AddLocalFile(fresh, true), S_OK);
    // Saved through a temporary file: another inode under the same name.
    Write("r.tmp2", "new");
    // Replaces the existing r.txt. The inode number no longer fits the row, so the scan has to
    // find the row by its path.
    std::filesystem::rename(host / "r.tmp2", host / "r.txt");

    MakeSync()->ScanDisk();
    CFileFolderOperation* row = LocalRow("r.txt");
    EXPECT_EQ(row->GetLocalId(), replaced);
    // The row must take over the new inode number, or a later rename of the file could not be
    // matched to it.
    EXPECT_EQ(row->GetFsId(), Identity(host / "r.txt").inode);
    EXPECT_EQ(row->GetHash(), HashOf("r.txt"));
    EXPECT_EQ(row->GetState(), NODEBANK_STATE_NEW);
    EXPECT_EQ(LocalRow("vanished.txt")->GetState(), NODEBANK_STATE_NEW);
}

// The findings are written in one transaction. When its commit fails, the
// scan says so and the cache keeps what it had; the next scan writes them.
TEST_F(DiskScanTest, AFailingCommitKeepsTheCacheAsItWasAndTheScanFails) {
    // The changes below cover each sort of finding: a rename, a missing file, a new file and a new
    // folder with content. A commit that kept only some of them would show up in one of the
    // checks.
    const uint64_t renamed = Synced("a.txt", false, "a");
    const uint64_t gone = Synced("gone.txt", false, "g");
    Move("a.txt", "a2.txt");
    std::filesystem::remove(host / "gone.txt");
    Write("new.txt", "new");
    Write("newdir/inner.txt", "inner");
    const int64_t rowsBefore = Count("SELECT count(*) FROM local");

    // Switched on for the scan alone, and off again before the cache is read or scanned once more.
    FailCommits(true);
    EXPECT_FALSE(MakeSync()->ScanDisk());
    FailCommits(false);
    // The count catches rows that were added, and the two checks after it catch rows that were
    // changed in place.
    EXPECT_EQ(Count("SELECT count(*) FROM local"), rowsBefore);
    EXPECT_EQ(LocalRow("a.txt")->GetLocalId(), renamed);
    EXPECT_EQ(LocalRow("gone.txt")->GetState(), NODEBANK_STATE_IN_STEP);

    // A new sync object finds everything again from the disk and the unchanged cache, so a failed
    // scan needs no clean-up before the next one.
    ASSERT_TRUE(MakeSync()->ScanDisk());
    EXPECT_EQ(LocalRow("a2.txt")->GetLocalId(), renamed);
    EXPECT_EQ(LocalRow("gone.txt")->GetLocalId(), gone);
    EXPECT_EQ(LocalRow("gone.txt")->GetState(), NODEBANK_STATE_CHANGED);
    EXPECT_TRUE(LocalRow("new.txt")->HasServerPath());
    EXPECT_TRUE(LocalRow("newdir", true)->HasServerPath());
}

}  // namespace
