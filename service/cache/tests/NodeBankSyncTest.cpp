// The reconciliation of a vault's cache rows into change records.
#include "service/cache/NodeBankSync.h"
#include "service/cache/tests/SyncFixture.h"

namespace {

using namespace syncfixture;
using K = std::vector<int32_t>;

class NodeBankSyncTest : public SyncFixture {
protected:
    std::unique_ptr<CNodeBankSync> MakeSync(const std::u16string& folder = {}) {
        return std::make_unique<CNodeBankSync>(
            kSid, kAccount, kVault, &manager, bank,
            [this, folder](const VaultKey&, std::u16string& path) {
                path = folder.empty() ? sync : folder;
                return S_OK;
            });
    }
    // Changes the local row of an item as the disk scan would.
    void ChangeLocalRow(const std::string& relative, bool folder,
                        const std::function<void(CFileFolderOperation*)>& change) {
        CFileFolderOperation* row = LocalRow(relative, folder);
        ASSERT_TRUE(row->HasServerPath()) << relative;
        change(row);
        ASSERT_EQ(folder ? bank->UpdateLocalFolder(row, false, false)
                         : bank->UpdateLocalFile(row, false, false),
                  S_OK);
    }
    std::map<std::u16string, K> KindsByPath() const {
        std::map<std::u16string, K> kinds;
        for (const CFileFolderInfo& record : manager.records) {
            kinds[record.GetPath()].push_back(record.GetKind());
        }
        return kinds;
    }
};

TEST_F(NodeBankSyncTest, AServerFolderMoveMovesTheFolderAndEverythingBelowIt) {
    Synced("a", true);
    Synced("b", true);
    const uint64_t targetServerId = nextServerId;
    Synced("a/f", true);
    Synced("a/f/x.txt", false);
    ChangeLocalRow("a/f", true, [&](CFileFolderOperation* row) {
        row->SetRevision(2);
        row->SetServerParentId(targetServerId);
        row->SetState(NODEBANK_STATE_CHANGED);
    });

    ASSERT_TRUE(MakeSync()->Run());
    auto kinds = KindsByPath();
    EXPECT_EQ(kinds[Path("a/f")], K{CMD_LOCAL_FOLDER_MOVE});
    EXPECT_EQ(kinds[Path("a/f/x.txt")], K{CMD_LOCAL_FILE_MOVE});
    ASSERT_EQ(manager.records.size(), 2u);
    EXPECT_TRUE(manager.records[0].IsFolder()) << "folders before files";
    const CFileFolderInfo& file = manager.records[1];
    EXPECT_EQ(file.GetServiceItem().path(), file.GetUpdatedServiceItem().path());
    EXPECT_EQ(file.GetAuxValue(), 6);
}

// A rename on the server renames the file here; on this file system a new
// letter case alone is a new name.
TEST_F(NodeBankSyncTest, AServerRenameRenamesTheFileHereAlsoInLetterCaseOnly) {
    struct Case {
        const char* name;
        const char16_t* newName;
    };
    for (const Case& test : {Case{"new name", u"renamed.txt"}, Case{"case only", u"OLD.txt"}}) {
        SCOPED_TRACE(test.name);
        AddRoot();
        manager.records.clear();
        Synced("old.txt", false);
        ChangeLocalRow("old.txt", false, [&](CFileFolderOperation* row) {
            row->SetRevision(2);
            row->SetName(test.newName);
            row->SetState(NODEBANK_STATE_CHANGED);
        });
        ASSERT_TRUE(MakeSync()->Run());
        ASSERT_EQ(manager.records.size(), 1u);
        EXPECT_EQ(manager.records[0].GetKind(), CMD_LOCAL_FILE_RENAME);
        EXPECT_EQ(manager.records[0].GetPath(), Path("old.txt"));
        EXPECT_EQ(manager.records[0].GetUpdatedPath(), sync + u"\\" + test.newName);
    }
}

TEST_F(NodeBankSyncTest, LocalWorkGoesUpMoveBeforeRenameAndQuietRowsAreSettled) {
    Synced("m", true);
    const uint64_t newParent = Synced("n", true);
    const uint64_t file = Synced("m/r.txt", false);
    const uint64_t quiet = Synced("quiet.txt", false);
    ChangeLocalRow("m/r.txt", false, [&](CFileFolderOperation* row) {
        row->SetPath(Path("n/r2.txt"));
        row->SetName(u"r2.txt");
        row->SetLocalParentId(newParent);
        row->SetState(NODEBANK_STATE_NEW);
    });
    std::filesystem::create_directories(host / "n");
    Write("n/r2.txt", "x");
    ChangeLocalRow("quiet.txt", false,
                   [](CFileFolderOperation* row) { row->SetState(NODEBANK_STATE_NEW); });

    ASSERT_TRUE(MakeSync()->Run());
    EXPECT_EQ(KindsByPath()[Path("m/r.txt")], (K{CMD_SERVER_FILE_MOVE, CMD_SERVER_FILE_RENAME}));
    EXPECT_EQ(manager.records.size(), 2u);
    EXPECT_EQ(LocalRow("quiet.txt")->GetLocalId(), quiet);
    EXPECT_EQ(LocalRow("quiet.txt")->GetState(), NODEBANK_STATE_IN_STEP);
    EXPECT_EQ(LocalRow("n/r2.txt")->GetLocalId(), file);
    EXPECT_EQ(LocalRow("n/r2.txt")->GetState(), NODEBANK_STATE_NEW) << "work is pending";
}

// A quiet row whose newer revision another pass queued for download while
// this one ran is not settled: the server row keeps the synced revision, so
// that the download is still found due when it does not finish.
TEST_F(NodeBankSyncTest, ARowWithADownloadDueIsNotSettled) {
    Synced("due.txt", false);
    ChangeLocalRow("due.txt", false,
                   [](CFileFolderOperation* row) { row->SetState(NODEBANK_STATE_NEW); });
    Write("new.txt", "new");
    ASSERT_EQ(bank->AddLocalFile(Hold(nodebanktest::NewItem(Path("new.txt"), false, 0)), true),
              S_OK);
    manager.answer = [&](const CFileFolderInfo&) {
        ChangeLocalRow("due.txt", false, [](CFileFolderOperation* row) { row->SetRevision(2); });
        return FFOM_ACCEPTED;
    };

    ASSERT_TRUE(MakeSync()->Run());
    EXPECT_EQ(manager.records.size(), 1u);
    EXPECT_EQ(LocalRow("due.txt")->GetRevision(), 2u);
    EXPECT_EQ(LocalRow("due.txt")->GetState(), NODEBANK_STATE_NEW);
    CFileFolderOperation* server = Hold(nodebanktest::NewItem(Path("due.txt"), false, 0));
    ASSERT_EQ(bank->GetFileByPath(Path("due.txt").c_str(), server, true), S_OK);
    EXPECT_EQ(server->GetRevision(), 1u);
}

// A row the pass found quiet whose pair of rows changed before it was settled
// (a download's server row written after the pass read the changes, or the
// local row given an edit) holds content the server row does not: settled,
// the server row would claim that content and the edit would never go up.
// It goes up as the file's change, and the server row keeps the synced content.
TEST_F(NodeBankSyncTest, ARowWhoseContentDiffersFromTheServerRowWhenSettledGoesUp) {
    struct Case {
        const char* name;
        bool downloaded;  // else a synced file edited
    };
    for (const Case& test :
         {Case{"download's server row came later", true}, Case{"local row edited later", false}}) {
        SCOPED_TRACE(test.name);
        AddRoot();
        manager.records.clear();
        Write("f.txt", "from the server");
        const std::u16string syncedHash = HashOf("f.txt");
        CFileFolderOperation* row = nullptr;
        if (test.downloaded) {
            // The download's local row, rewritten by a disk scan that read the
            // file edited right after it came down; its server row is not
            // written yet.
            Write("f.txt", "");
            row = Hold(nodebanktest::NewItem(Path("f.txt"), false, NODEBANK_STATE_NEW));
            row->SetFsId(Identity(host / "f.txt").inode);
            row->SetServerId(++nextServerId);
            row->SetRevision(1);
            row->SetOsUpdatedAt(Identity(host / "f.txt").lastWriteTime);
            row->SetHash(HashOf("f.txt"));
            ASSERT_EQ(bank->AddLocalFile(row, true), S_OK);
        } else {
            Synced("f.txt", false, "from the server");
            ChangeLocalRow("f.txt", false, [](CFileFolderOperation* quiet) {
                quiet->SetState(NODEBANK_STATE_NEW);
            });
        }
        auto run = MakeSync();
        ASSERT_TRUE(run->ReconcileLocalChanges());
        if (test.downloaded) {
            row->SetHash(syncedHash);
            row->SetOsUpdatedAt(row->GetOsUpdatedAt() - 10000000);
            row->SetState(NODEBANK_STATE_IN_STEP);
            ASSERT_EQ(bank->AddServerFile(row, false), S_OK);
        } else {
            Write("f.txt", "");
            ChangeLocalRow("f.txt", false, [&](CFileFolderOperation* edited) {
                edited->SetOsUpdatedAt(edited->GetOsUpdatedAt() + 10000000);
                edited->SetHash(HashOf("f.txt"));
            });
        }
        ASSERT_TRUE(run->ReconcileIncompleteRevisions());
        ASSERT_TRUE(run->SubmitFolderNodes());
        ASSERT_TRUE(run->SubmitItemNodes());
        ASSERT_TRUE(run->SettleUnchangedRows());

        EXPECT_EQ(KindsByPath()[Path("f.txt")], K{CMD_UPLOAD_CHANGED_FILE});
        EXPECT_EQ(manager.records.size(), 1u);
        EXPECT_EQ(LocalRow("f.txt")->GetState(), NODEBANK_STATE_NEW);
        CFileFolderOperation* server = Hold(nodebanktest::NewOperation());
        ASSERT_EQ(bank->GetFileByPath(Path("f.txt").c_str(), server, true), S_OK);
        EXPECT_EQ(server->GetHash(), syncedHash);
    }
}

TEST_F(NodeBankSyncTest, AnInactiveVaultStopsTheFolderRecordsButTheFilesAreStillTried) {
    for (const char* folder : {"n1", "n2", "n2/deeper"}) {
        CFileFolderOperation* row = Hold(nodebanktest::NewItem(Path(folder), true, 0));
        ASSERT_EQ(bank->AddLocalFolder(row, true), S_OK);
    }
    Write("new.txt", "new");
    CFileFolderOperation* file = Hold(nodebanktest::NewItem(Path("new.txt"), false, 0));
    ASSERT_EQ(bank->AddLocalFile(file, true), S_OK);
    manager.answer = [](const CFileFolderInfo& record) {
        return record.IsFolder() ? FFOM_VAULT_INACTIVE : FFOM_ACCEPTED;
    };

    auto run = MakeSync();
    EXPECT_TRUE(run->Run());
    EXPECT_FALSE(run->AllRecordsTaken());
    ASSERT_EQ(manager.records.size(), 2u);
    EXPECT_EQ(manager.records[0].GetKind(), CMD_SERVER_FOLDER_CREATE);
    EXPECT_EQ(manager.records[1].GetKind(), CMD_UPLOAD_NEW_FILE);
    EXPECT_EQ(manager.records[1].GetServiceItem().hash(), N(HashOf("new.txt")))
        << "a new file goes up with its hash";
}

TEST_F(NodeBankSyncTest, WithoutItsSyncFolderNothingIsReadOrHandedOver) {
    CFileFolderOperation* row = Hold(nodebanktest::NewItem(Path("n1"), true, 0));
    ASSERT_EQ(bank->AddLocalFolder(row, true), S_OK);
    EXPECT_FALSE(MakeSync(sync + u"\\missing")->Run());
    EXPECT_TRUE(manager.records.empty());
}

}  // namespace
