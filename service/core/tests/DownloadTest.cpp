// Downloads against the testbed: new and changed files, whole and as a
// patch, what the cache holds afterwards, and that no local content is lost
// when the server's answer is a failure or the local file was edited.
#include "service/core/tests/CommandThreadFixture.h"

#include "service/backend/PyrelRequest.h"
#include "service/cache/tests/NodeBankFixture.h"

namespace cmdtest {
namespace {

class DownloadTest : public CommandThreadTest {
protected:
    // The change the server listing would make for the item at relative.
    CFileFolderInfo DownloadChange(int32_t kind, const ServiceItem& item,
                                   const std::string& relative) {
        CFileFolderInfo change = Change(kind, item);
        if (CFileFolderOperation* row = FileRow(Local(relative))) {
            change.SetLocalId(row->GetLocalId());
        }
        return change;
    }
    // Files the back-end client left behind in the sync folder.
    int TemporaryFiles() const {
        int count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(hostSyncFolder)) {
            count += entry.path().filename().string().rfind("kx", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    // A folder's record of the test's vault at relative, with the server id.
    CFileFolderOperation* FolderRecord(const std::string& relative, uint64_t serverId) {
        CFileFolderOperation* folder = Hold(nodebanktest::NewOperation());
        ServiceItem item;
        item.set_id(serverId);
        item.set_type(vxschema::kavora::FOLDER);
        item.set_name(relative.substr(relative.rfind('/') + 1));
        item.set_path(WideToUtf8(Local(relative)));
        folder->SetServiceItem(item);
        folder->SetUserSid(kSid);
        folder->SetVaultId(vaultId);
        return folder;
    }
    // The rows of a file in step with the server's item.
    void ExpectInStep(const std::string& relative, const ServiceItem& item) {
        CFileFolderOperation* local = FileRow(Local(relative));
        ASSERT_NE(local, nullptr) << relative;
        EXPECT_EQ(local->GetState(), NODEBANK_STATE_IN_STEP);
        EXPECT_TRUE(HashStringsEqual(local->GetHash(), Utf8ToWide(item.hash())));
        EXPECT_NE(local->GetFsId(), 0u);
        CFileFolderOperation* server = FileRow(Local(relative), true);
        ASSERT_NE(server, nullptr) << relative;
        EXPECT_EQ(server->GetServerId(), item.id());
        EXPECT_EQ(server->GetRevision(), item.revision());
    }
};

TEST_F(DownloadTest, ANewFileComesWholeAndItsRowsAreInStep) {
    const ServiceItem item = ServerFile("/new.txt", "from the server");
    ASSERT_EQ(SubmitAndRun(DownloadChange(CMD_DOWNLOAD_NEW_FILE, item, "new.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(ReadLocal("new.txt"), "from the server");
    ExpectInStep("new.txt", item);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
    EXPECT_EQ(TemporaryFiles(), 0);
}

// A second pass (a scan with an older view) that brings a new file again
// after it came down and was edited here changes nothing: the edit is not
// taken for a conflict, and nothing is fetched again. A file deleted here
// since stays deleted while its rows stand (the deletion's report sends it
// to the server); one whose rows went with it comes down again.
TEST_F(DownloadTest, ANewFileThatCameDownAlreadyIsNotFetchedAgain) {
    const ServiceItem item = ServerFile("/twice.txt", "from the server");
    ASSERT_EQ(SubmitAndRun(DownloadChange(CMD_DOWNLOAD_NEW_FILE, item, "twice.txt")),
              FFOM_ACCEPTED);
    WriteLocal("twice.txt", "edited here");
    const size_t fetched = Logged("/pyrel/files/").size();
    ASSERT_EQ(SubmitAndRun(DownloadChange(CMD_DOWNLOAD_NEW_FILE, item, "twice.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(ReadLocal("twice.txt"), "edited here");
    EXPECT_EQ(LocalNames(), std::vector<std::string>{"twice.txt"});
    EXPECT_EQ(Logged("/pyrel/files/").size(), fetched);
    EXPECT_TRUE(ServerHas("/twice.txt", "from the server"));

    std::filesystem::remove(Host("twice.txt"));
    ASSERT_EQ(SubmitAndRun(DownloadChange(CMD_DOWNLOAD_NEW_FILE, item, "twice.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(ReadLocal("twice.txt"), std::nullopt);
    EXPECT_EQ(Logged("/pyrel/files/").size(), fetched);
    EXPECT_TRUE(ServerHas("/twice.txt", "from the server"));
    CFileFolderOperation* rows = FileRow(Local("twice.txt"));
    ASSERT_NE(rows, nullptr);  // for the deletion's report to find

    ASSERT_EQ(bank->DeleteFile(rows, true), S_OK);
    ASSERT_EQ(SubmitAndRun(DownloadChange(CMD_DOWNLOAD_NEW_FILE, item, "twice.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(ReadLocal("twice.txt"), "from the server");
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A changed file whose revision the cache knows comes as a patch; one whose
// local copy was edited meanwhile is kept as a conflict copy, which goes up,
// and the server's version comes whole.
TEST_F(DownloadTest, AChangedFileComesAsAPatchUnlessTheLocalCopyWasEdited) {
    const std::string before(200000, 'a');
    const std::string after = before + "and a little more";
    for (const bool edited : {false, true}) {
        const std::string name = edited ? "edited.txt" : "plain.txt";
        SyncedFile(name, before);
        const ServiceItem changed = ServerFile("/" + name, after);
        if (edited) {
            WriteLocal(name, "edited here");
        }
        ASSERT_EQ(SubmitAndRun(DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, changed, name)),
                  FFOM_ACCEPTED);
        EXPECT_EQ(ReadLocal(name), after) << name;
        ExpectInStep(name, changed);
        const bool patched = !Logged("/sync/sync/" + std::to_string(changed.id())).empty();
        EXPECT_EQ(patched, !edited) << name;
    }
    EXPECT_EQ(ReadLocal("edited (conflict copy).txt"), "edited here");
    EXPECT_TRUE(ServerHas("/edited (conflict copy).txt", "edited here"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// Another device saved the synced content again (a new revision, the same
// bytes) while the file was edited here: nothing comes down and nothing is
// set aside, the rows take the server's revision, and the edit goes up as
// the file's change from it.
TEST_F(DownloadTest, ANewRevisionOfTheSyncedContentKeepsAnEditHere) {
    SyncedFile("same.txt", "as synced");
    const ServiceItem again = ServerFile("/same.txt", "as synced");
    WriteLocal("same.txt", "edited here");
    ASSERT_EQ(SubmitAndRun(DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, again, "same.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(ReadLocal("same.txt"), "edited here");
    EXPECT_FALSE(ReadLocal("same (conflict copy).txt").has_value());
    CFileFolderOperation* server = FileRow(Local("same.txt"), true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetRevision(), again.revision());

    CFileFolderOperation* row = FileRow(Local("same.txt"));
    ASSERT_NE(row, nullptr);
    CFileFolderInfo edit = Change(CMD_UPLOAD_CHANGED_FILE, row->GetServiceItem());
    edit.SetLocalId(row->GetLocalId());
    ASSERT_EQ(SubmitAndRun(edit), FFOM_ACCEPTED);
    EXPECT_TRUE(ServerHas("/same.txt", "edited here"));
    EXPECT_FALSE(ServerItem("/same (conflict copy).txt").has_value());
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A change listed while the item's download runs names the revision that
// download fetches anyway: it brings nothing and is not run. Run, it read an
// edit made here in between as a conflict with the server's content.
TEST_F(DownloadTest, AChangeTheRunningDownloadFetchedAlreadyIsNotRun) {
    const ServiceItem created = ServerFile("/twice.txt", "first");
    const ServiceItem edited = ServerFile("/twice.txt", "second");
    ASSERT_EQ(edited.id(), created.id());
    ASSERT_GT(edited.revision(), created.revision());
    const std::string id = std::to_string(created.id());
    Fault("kind=delay&method=GET&count=1&path=/pyrel/files/" + id);
    ASSERT_EQ(Submit(DownloadChange(CMD_DOWNLOAD_NEW_FILE, created, "twice.txt")), FFOM_ACCEPTED);
    RunQueuedReleasingHeld([&] {
        EXPECT_EQ(Submit(DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, edited, "twice.txt")),
                  FFOM_ACCEPTED);
    });
    EXPECT_EQ(ReadLocal("twice.txt"), "second");
    EXPECT_EQ(Logged("/pyrel/files/" + id).size(), 1u);
    EXPECT_TRUE(Logged("/sync/sync/" + id).empty()) << "the reached change was fetched again";
    ExpectInStep("twice.txt", edited);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// The server renamed a new file while its download ran, and its record took
// the new place before the download's end: the file, written at the old
// name, is the one the queued move takes on. It ends at the new name, once,
// with its rows, and nothing goes up.
TEST_F(DownloadTest, ANewFileRenamedOnTheServerWhileItComesDownEndsAtTheNewNameOnce) {
    const ServiceItem created = ServerFile("/alpha.txt", "from the server");
    const std::string id = std::to_string(created.id());
    Fault("kind=delay&method=GET&count=1&path=/pyrel/files/" + id);
    ASSERT_EQ(Submit(DownloadChange(CMD_DOWNLOAD_NEW_FILE, created, "alpha.txt")), FFOM_ACCEPTED);
    ServiceItem renamed;
    RunQueuedReleasingHeld([&] {
        testbed->Admin("PUT", "/items?vault=" + vaultIdText + "&path=/alpha.txt&name=beta.txt");
        renamed = ServerItem("/beta.txt").value_or(ServiceItem());
        ASSERT_EQ(renamed.id(), created.id());
        ASSERT_EQ(Submit(DownloadChange(CMD_DOWNLOAD_NEW_FILE, renamed, "beta.txt")),
                  FFOM_ACCEPTED);
        CFileFolderOperation* row = FileRow(Local("alpha.txt"));
        ASSERT_NE(row, nullptr);
        CFileFolderOperation* record = nullptr;
        ASSERT_EQ(manager->FindOperationByLocalId(row->GetLocalId(), &record), FFOM_FOUND);
        Hold(record)->ApplyNewPathAndName(record->GetUpdatedPath(), record->GetUpdatedName(),
                                          manager, bank);
    });
    RunQueued();
    EXPECT_EQ(LocalNames(), std::vector<std::string>{"beta.txt"});
    EXPECT_EQ(ReadLocal("beta.txt"), "from the server");
    ExpectInStep("beta.txt", renamed);
    EXPECT_EQ(Logged("/pyrel/files/" + id).size(), 1u);
    EXPECT_TRUE(Logged("PUT").empty()) << "the file went up";
    EXPECT_FALSE(ServerItem("/alpha.txt").has_value());
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A change of the server's content listed again once its download ended
// (the start-up pass lists it beside the push feed) brings nothing: an edit
// made here since stays the file's content, with no conflict copy.
TEST_F(DownloadTest, AChangeListedAgainAfterItCameDownKeepsAnEditMadeSince) {
    SyncedFile("again.txt", "as synced");
    const ServiceItem changed = ServerFile("/again.txt", "changed there");
    const CFileFolderInfo listed = DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, changed, "again.txt");
    ASSERT_EQ(SubmitAndRun(listed), FFOM_ACCEPTED);
    ASSERT_EQ(ReadLocal("again.txt"), "changed there");
    WriteLocal("again.txt", "edited here since");
    ASSERT_EQ(SubmitAndRun(listed), FFOM_ACCEPTED);
    EXPECT_EQ(LocalNames(), std::vector<std::string>{"again.txt"});
    EXPECT_EQ(ReadLocal("again.txt"), "edited here since");
    EXPECT_EQ(Logged("/pyrel/files/" + std::to_string(changed.id())).size() +
                  Logged("/sync/sync/" + std::to_string(changed.id())).size(),
              1u);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// A change queued under a folder that then moves here (the server's move,
// listed after the change and applied first) reaches the file at its new
// place: the rows moved with the folder. The file's row written back to the
// old place after the move (the change's own row write came after it) is
// no matter: the folder's row knows where the file is.
TEST_F(DownloadTest, AChangeQueuedBeforeItsFolderMovedComesToTheNewPlace) {
    for (const bool rowLeftBehind : {false, true}) {
        SCOPED_TRACE(rowLeftBehind ? "the file's row left behind" : "the rows moved");
        const std::string x = rowLeftBehind ? "x2" : "x", y = rowLeftBehind ? "y2" : "y";
        SyncedFile(x + "/a/b/g.txt", "as synced");
        const ServiceItem changed = ServerFile("/" + x + "/a/b/g.txt", "changed there");
        ASSERT_EQ(
            bank->AddLocalFolder(FolderRecord(x + "/a/b", changed.parent_serviceitem_id()), true),
            S_OK);
        ASSERT_EQ(Submit(DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, changed, x + "/a/b/g.txt")),
                  FFOM_ACCEPTED);
        std::filesystem::create_directories(Host(y));
        std::filesystem::rename(Host(x + "/a"), Host(y + "/a"));
        ASSERT_EQ(bank->RenameTree(Local(x + "/a").c_str(), Local(y + "/a").c_str(), false, true),
                  S_OK);
        if (rowLeftBehind) {
            CFileFolderOperation* row = FileRow(Local(y + "/a/b/g.txt"));
            ASSERT_NE(row, nullptr);
            row->SetPath(Local(x + "/a/b/g.txt"));
            ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
        }
        RunQueued();
        EXPECT_EQ(ReadLocal(y + "/a/b/g.txt"), "changed there");
        EXPECT_FALSE(std::filesystem::exists(Host(x + "/a")));
        ExpectInStep(y + "/a/b/g.txt", changed);
        EXPECT_EQ(manager->GetPendingCount(), 0u);
    }
}

// A new file listed under its folder's old place after the folder's move
// was carried out here: its row, written there, goes with a deletion of the
// folder it was listed in. The file still comes down at the folder's new
// place, with its rows in step.
TEST_F(DownloadTest, ANewFileWhoseRowWentWithTheFolderItWasListedInStillComesDown) {
    const ServiceItem placed = ServerFile("/y/a/b/n.txt", "from the server");
    ServiceItem listed = placed;
    listed.set_path(WideToUtf8(Local("x/a/b/n.txt")));
    ASSERT_EQ(bank->AddLocalFolder(FolderRecord("y/a/b", placed.parent_serviceitem_id()), true),
              S_OK);
    std::filesystem::create_directories(Host("y/a/b"));
    ASSERT_EQ(Submit(DownloadChange(CMD_DOWNLOAD_NEW_FILE, listed, "x/a/b/n.txt")), FFOM_ACCEPTED);
    ASSERT_EQ(bank->DeleteDescendants(FolderRecord("x", 0), false), S_OK);
    RunQueued();
    EXPECT_EQ(ReadLocal("y/a/b/n.txt"), "from the server");
    ExpectInStep("y/a/b/n.txt", placed);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The item is gone on the server: a copy in step with the cache goes; an
// edited copy, and a file made here at a new item's path, are kept aside
// before the download is tried and go up as files of their own.
TEST_F(DownloadTest, AGoneItemTakesOnlyTheSyncedCopyWithIt) {
    SyncedFile("synced.txt", "as synced");
    SyncedFile("edited.txt", "as synced");
    WriteLocal("edited.txt", "edited here");
    // Changed on the server, and gone before the change's download ran.
    const ServiceItem synced = ServerFile("/synced.txt", "changed there");
    const ServiceItem edited = ServerFile("/edited.txt", "changed there");
    const ServiceItem fresh = ServerFile("/fresh.txt", "new on the server");
    for (const char* path : {"/synced.txt", "/edited.txt", "/fresh.txt"}) {
        testbed->Admin("DELETE", "/items?vault=" + vaultIdText + "&path=" + path);
    }
    WriteLocal("fresh.txt", "made here meanwhile");

    SubmitAndRun(DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, synced, "synced.txt"));
    SubmitAndRun(DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, edited, "edited.txt"));
    SubmitAndRun(DownloadChange(CMD_DOWNLOAD_NEW_FILE, fresh, "fresh.txt"));

    EXPECT_FALSE(ReadLocal("synced.txt").has_value());
    EXPECT_EQ(FileRow(Local("synced.txt")), nullptr);
    EXPECT_EQ(FileRow(Local("synced.txt"), true), nullptr);
    EXPECT_EQ(ReadLocal("edited (conflict copy).txt"), "edited here");
    EXPECT_TRUE(ServerHas("/edited (conflict copy).txt", "edited here"));
    EXPECT_FALSE(ReadLocal("fresh.txt").has_value());
    EXPECT_EQ(ReadLocal("fresh (conflict copy).txt"), "made here meanwhile");
    EXPECT_TRUE(ServerHas("/fresh (conflict copy).txt", "made here meanwhile"));
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// A file in a folder excluded from this computer: only the cache learns of it.
TEST_F(DownloadTest, AFileOfAnExcludedFolderOnlyReachesTheCache) {
    const ServiceItem folder = ServerFolder("/excluded");
    CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
    row->SetServiceItem(folder);
    row->SetUserSid(kSid);
    row->SetVaultId(vaultId);
    row->SetSelectiveSync(1);
    row->SetLocalId(900001);
    ASSERT_EQ(bank->AddServerFolder(row, true), S_OK);
    const ServiceItem item = ServerFile("/excluded/skipped.txt", "not here");
    SubmitAndRun(DownloadChange(CMD_DOWNLOAD_NEW_FILE, item, "excluded/skipped.txt"));
    EXPECT_FALSE(std::filesystem::exists(Host("excluded")));
    EXPECT_NE(FileRow(Local("excluded/skipped.txt"), true), nullptr);
    EXPECT_TRUE(Logged("/files/").empty());
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// Faults of the server or the connection, each once: the download ends in
// success after more attempts or a renewed token. The slow answer is held by
// the testbed until the test releases it.
TEST_F(DownloadTest, TransientFaultsEndInTheFileAfterAnotherAttempt) {
    for (const TransientFault& c : TransientFaults()) {
        const std::string name = std::string(c.name) + ".txt";
        const ServiceItem item = ServerFile("/" + name, std::string(5000, 'x') + c.name);
        Fault(std::string(c.query) + "&method=GET&path=/pyrel/files/" + std::to_string(item.id()));
        ASSERT_EQ(Submit(DownloadChange(CMD_DOWNLOAD_NEW_FILE, item, name)), FFOM_ACCEPTED);
        if (c.held) {
            RunQueuedReleasingHeld();
        } else {
            RunQueued();
        }
        EXPECT_EQ(ReadLocal(name), std::string(5000, 'x') + c.name) << c.name;
        ExpectInStep(name, item);
    }
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(StoredToken().empty(), false);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
    EXPECT_EQ(TemporaryFiles(), 0);
}

// A server that keeps failing: the command is tried again after each wait, at
// most eight times, then it ends on the error list; the local copy stays.
TEST_F(DownloadTest, APersistentFailureEndsOnTheErrorListWithTheLocalCopyKept) {
    const ServiceItem before = SyncedFile("kept.txt", "as synced");
    const ServiceItem changed = ServerFile("/kept.txt", "newer on the server");
    Fault("kind=status&status=503&count=1000&path=/pyrel/files/" + std::to_string(changed.id()));
    Fault("kind=status&status=503&count=1000&path=/sync/sync/" + std::to_string(changed.id()));
    SubmitAndRun(DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, changed, "kept.txt"));
    EXPECT_EQ(ReadLocal("kept.txt"), "as synced");
    EXPECT_EQ(Logged("/" + std::to_string(changed.id())).size(), 9u * PyrelRequest::kMaxAttempts);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 1u);
    EXPECT_EQ(TemporaryFiles(), 0);
}

// A vault that stops runs no transfer, and its queue is dropped.
TEST_F(DownloadTest, AStoppedVaultDownloadsNothing) {
    SyncedFile("stopped.txt", "as synced");
    const ServiceItem changed = ServerFile("/stopped.txt", "newer");
    CFileFolderInfo change = DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, changed, "stopped.txt");
    ASSERT_EQ(Submit(change), FFOM_ACCEPTED);
    CFileFolderOperation* record = nullptr;
    ASSERT_EQ(manager->FindOperation(Local("stopped.txt"), &record), FFOM_FOUND);
    Hold(record);
    manager->AbortVault(kSid, vaultId);
    RunQueued();
    EXPECT_EQ(ReadLocal("stopped.txt"), "as synced");
    EXPECT_FALSE(record->HasCommands());
    EXPECT_TRUE(Logged("/" + std::to_string(changed.id())).empty());
}

// A vault whose threads are stopped and which goes on at once (a full scan
// does this after it rebuilt the rows, and then queues what it planned)
// keeps its downloads: one stopped before it started runs again once the
// vault went on, one stopped while its answer was on the way leaves the rows
// as synced and arrives with the change queued again. The stopped transfer
// may hand its record back before the vault goes on, and is then dropped as
// a stopped vault's.
TEST_F(DownloadTest, ADownloadStoppedByAVaultThatGoesOnStillArrives) {
    for (const bool inTransfer : {false, true}) {
        SCOPED_TRACE(inTransfer ? "stopped in the transfer" : "stopped before it started");
        const std::string name = inTransfer ? "held.txt" : "queued.txt";
        const ServiceItem synced = SyncedFile(name, "as synced");
        const ServiceItem changed = ServerFile("/" + name, "newer");
        const auto stopAndGoOn = [&] {
            manager->AbortVault(kSid, vaultId);
            manager->EnableVault(kSid, vaultId);
            CFileFolderOperation* server = FileRow(Local(name), true);
            ASSERT_NE(server, nullptr);
            EXPECT_EQ(server->GetRevision(), synced.revision());
        };
        if (inTransfer) {
            Fault("kind=delay&method=GET&count=1");
        }
        const CFileFolderInfo change = DownloadChange(CMD_DOWNLOAD_CHANGED_FILE, changed, name);
        ASSERT_EQ(Submit(change), FFOM_ACCEPTED);
        if (inTransfer) {
            RunQueuedReleasingHeld(stopAndGoOn);
            Submit(change);
            RunQueued();
        } else {
            stopAndGoOn();
            RunQueued();
        }
        EXPECT_EQ(ReadLocal(name), "newer");
        ExpectInStep(name, *ServerItem("/" + name));
        EXPECT_EQ(manager->GetPendingCount(), 0u);
    }
}

}  // namespace
}  // namespace cmdtest
