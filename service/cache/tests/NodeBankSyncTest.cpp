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
