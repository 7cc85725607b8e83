// Changes the server refuses: a name another item holds (409), an ancestor
// marked for deletion, a forbidden move (403). The local item is kept under
// a numbered name and goes up again, the server's item comes down into the
// contested place; nothing is lost on either side.
#include <functional>

#include "service/core/tests/ItemCommandFixture.h"

namespace cmdtest {
namespace {

using ConflictTest = ItemCommandTest;

// A local rename to a name the server already holds: the local file keeps
// the numbered name (in the last component only, so a dotted folder above an
// extensionless file stays), the server's file comes down under the name.
TEST_F(ConflictTest, ARenameOntoATakenNameKeepsBothFiles) {
    const struct {
        const char* folder;
        const char* from;
        const char* to;
        const char* kept;
    } cases[] = {
        {"", "a.txt", "b.txt", "b_1.txt"},
        {"v1.2", "READ", "README", "README_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const std::string dir = *c.folder ? std::string(c.folder) + "/" : "";
        uint64_t parentId = 0;
        if (*c.folder) {
            parentId = SyncedFolder(c.folder).id();
        }
        const ServiceItem item = SyncedFile(dir + c.from, "mine");
        ServerFile("/" + dir + c.to, "theirs");
        RenameOnDisk(dir + c.from, dir + c.to);
        SubmitAndRun(Moved(CMD_SERVER_FILE_RENAME, item, Target(item, dir + c.to, parentId)));

        EXPECT_EQ(ReadLocal(dir + c.to), "theirs");
        EXPECT_EQ(ReadLocal(dir + c.kept), "mine");
        EXPECT_TRUE(ServerHas("/" + dir + c.to, "theirs"));
        EXPECT_TRUE(ServerHas("/" + dir + c.kept, "mine"));
        EXPECT_FALSE(ServerItem("/" + dir + c.from).has_value());
        EXPECT_TRUE(HasFileRows(dir + c.kept));
        EXPECT_TRUE(HasFileRows(dir + c.to));
    }
    EXPECT_FALSE(OnDisk("v1_1.2"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A numbered name the cache or the disk already holds is passed over.
TEST_F(ConflictTest, TheKeptNameSkipsNamesAlreadyTaken) {
    const ServiceItem item = SyncedFile("a.txt", "mine");
    ServerFile("/b.txt", "theirs");
    SyncedFile("b_1.txt", "known");
    WriteLocal("b_2.txt", "not yet synced");
    RenameOnDisk("a.txt", "b.txt");
    SubmitAndRun(Moved(CMD_SERVER_FILE_RENAME, item, Target(item, "b.txt", 0)));

    EXPECT_EQ(ReadLocal("b_1.txt"), "known");
    EXPECT_EQ(ReadLocal("b_2.txt"), "not yet synced");
    EXPECT_EQ(ReadLocal("b_3.txt"), "mine");
    EXPECT_EQ(ReadLocal("b.txt"), "theirs");
    EXPECT_TRUE(ServerHas("/b_3.txt", "mine"));
}

TEST_F(ConflictTest, AFolderRenameOntoATakenNameKeepsBothFolders) {
    const ServiceItem folder = SyncedFolder("f");
    SyncedFile("f/mine.txt", "mine");
    ServerFile("/g/theirs.txt", "theirs");
    RenameOnDisk("f", "g");
    SubmitAndRun(Moved(CMD_SERVER_FOLDER_RENAME, folder, Target(folder, "g", 0)));

    EXPECT_EQ(ReadLocal("g_1/mine.txt"), "mine");
    EXPECT_EQ(ReadLocal("g/theirs.txt"), "theirs");
    EXPECT_TRUE(ServerHas("/g_1/mine.txt", "mine"));
    EXPECT_TRUE(ServerHas("/g/theirs.txt", "theirs"));
    EXPECT_TRUE(HasFileRows("g_1/mine.txt"));
    EXPECT_TRUE(HasFileRows("g/theirs.txt"));
}

TEST_F(ConflictTest, ANewFolderWhoseNameTheServerHoldsGoesUpNumbered) {
    WriteLocal("n/mine.txt", "mine");
    ServerFile("/n/theirs.txt", "theirs");
    const ServiceItem item = LocalFolderItem("n");
    SubmitAndRun(Change(CMD_SERVER_FOLDER_CREATE, item));

    EXPECT_EQ(ReadLocal("n_1/mine.txt"), "mine");
    EXPECT_EQ(ReadLocal("n/theirs.txt"), "theirs");
    EXPECT_TRUE(ServerHas("/n_1/mine.txt", "mine"));
    EXPECT_TRUE(ServerHas("/n/theirs.txt", "theirs"));
}

// Both sides changed the file since it was last synced: the server refuses
// the upload; the local version goes up under a numbered name and the
// server's comes down.
TEST_F(ConflictTest, AFileChangedOnBothSidesKeepsBothVersions) {
    // Large enough that the change goes up as a delta against the revision
    // this side last synced.
    const std::string common(256 * 1024, 'c');
    const ServiceItem item = SyncedFile("a.txt", common + "base");
    ServerFile("/a.txt", common + "theirs");
    WriteLocal("a.txt", common + "mine");
    SubmitAndRun(Change(CMD_UPLOAD_CHANGED_FILE, item));

    EXPECT_EQ(ReadLocal("a.txt"), common + "theirs");
    EXPECT_EQ(ReadLocal("a_1.txt"), common + "mine");
    EXPECT_TRUE(ServerHas("/a.txt", common + "theirs"));
    EXPECT_TRUE(ServerHas("/a_1.txt", common + "mine"));
    EXPECT_TRUE(HasFileRows("a.txt"));
    EXPECT_TRUE(HasFileRows("a_1.txt"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The server's file was saved again without a change (a newer revision of
// the content last synced) before the edit here went up: no conflict, the
// edit goes up over that revision.
TEST_F(ConflictTest, AnEditHereOverARevisionOfTheSameContentGoesUp) {
    const std::string common(256 * 1024, 'c');
    const ServiceItem synced = SyncedFile("a.txt", common + "base");
    const ServiceItem resaved = ServerFile("/a.txt", common + "base");
    ASSERT_NE(resaved.revision(), synced.revision());
    WriteLocal("a.txt", common + "mine");
    SubmitAndRun(Change(CMD_UPLOAD_CHANGED_FILE, synced));

    EXPECT_EQ(ReadLocal("a.txt"), common + "mine");
    EXPECT_FALSE(OnDisk("a_1.txt"));
    EXPECT_TRUE(ServerHas("/a.txt", common + "mine"));
    EXPECT_FALSE(ServerItem("/a_1.txt").has_value());
    EXPECT_TRUE(HasFileRows("a.txt"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The same, with the server row's new revision not written: the edit is
// neither sent nor set aside, and waits on the error list as it is.
TEST_F(ConflictTest, AnEditOverARevisionOfTheSameContentWaitsWhenItsRowIsNotWritten) {
    const std::string common(256 * 1024, 'c');
    const ServiceItem synced = SyncedFile("a.txt", common + "base");
    ServerFile("/a.txt", common + "base");
    WriteLocal("a.txt", common + "mine");
    bank->failServerFileUpdates = true;
    SubmitAndRun(Change(CMD_UPLOAD_CHANGED_FILE, synced));
    bank->failServerFileUpdates = false;

    EXPECT_EQ(ReadLocal("a.txt"), common + "mine");
    EXPECT_FALSE(OnDisk("a_1.txt"));
    EXPECT_TRUE(ServerHas("/a.txt", common + "base"));
    EXPECT_FALSE(ServerItem("/a_1.txt").has_value());
    EXPECT_EQ(manager->GetErrorCount(), 1u);
}

// The file edited here was renamed on the server: the edit goes up under a
// numbered name, and the server's file comes down under its new name, not
// into the place it left.
TEST_F(ConflictTest, AnEditHereOfAFileRenamedThereKeepsBothUnderTheServersNames) {
    const std::string common(256 * 1024, 'c');
    const ServiceItem item = SyncedFile("a.txt", common + "base");
    testbed->Admin("PUT", "/items?vault=" + vaultIdText + "&path=/a.txt&name=b.txt");
    WriteLocal("a.txt", common + "mine");
    SubmitAndRun(Change(CMD_UPLOAD_CHANGED_FILE, item));

    EXPECT_TRUE(ReadLocal("b.txt") == common + "base");
    EXPECT_TRUE(ReadLocal("a_1.txt") == common + "mine");
    EXPECT_FALSE(OnDisk("a.txt"));
    EXPECT_TRUE(ServerHas("/a_1.txt", common + "mine"));
    EXPECT_TRUE(HasFileRows("b.txt"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A file deleted here and changed on the server: the edit is never deleted.
// A delete queued twice brings the newer revision down once and then finds
// nothing to delete; a download of the newer revision that runs before the
// delete has no local copy to patch, so it comes whole, and the delete
// behind it finds the file back at its path.
TEST_F(ConflictTest, ADeletionHereNeverTakesAnEditThere) {
    const auto deleteTwice = [&](const std::string& name, const ServiceItem& synced,
                                 const ServiceItem&) {
        ASSERT_EQ(Submit(Change(CMD_SERVER_FILE_DELETE, synced)), FFOM_ACCEPTED);
        ASSERT_EQ(Submit(Change(CMD_SERVER_FILE_DELETE, synced)), FFOM_ACCEPTED);
        EXPECT_EQ(manager->GetPendingCount(), 1u) << name;
        RunQueued();
    };
    const auto downloadThenDelete = [&](const std::string& name, const ServiceItem&,
                                        const ServiceItem& changed) {
        CFileFolderOperation* row = FileRow(Local(name));
        ASSERT_NE(row, nullptr);
        CFileFolderOperation* record = Record(changed);
        record->SetLocalId(row->GetLocalId());
        record->SetLocalParentId(row->GetLocalParentId());
        record->PushCommand(CFileFolderCommand(CMD_DOWNLOAD_CHANGED_FILE));
        record->PushCommand(CFileFolderCommand(CMD_SERVER_FILE_DELETE));
        ThreadFor(record)->Run(nullptr);
        RunQueued();
    };
    const struct {
        const char* name;
        std::function<void(const std::string&, const ServiceItem&, const ServiceItem&)> run;
    } cases[] = {{"twice.txt", deleteTwice}, {"first.txt", downloadThenDelete}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ServiceItem synced = SyncedFile(c.name, "base");
        const ServiceItem changed = ServerFile(std::string("/") + c.name, "theirs");
        std::filesystem::remove(Host(c.name));
        c.run(c.name, synced, changed);

        EXPECT_EQ(ReadLocal(c.name), "theirs");
        EXPECT_TRUE(ServerHas(std::string("/") + c.name, "theirs"));
        EXPECT_TRUE(HasFileRows(c.name));
    }
    EXPECT_TRUE(Logged("DELETE").empty());
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A file deleted here whose server revision moved on with the same content
// (saved there without a change): the user deleted that content, so the
// deletion goes up instead of bringing the file back.
TEST_F(ConflictTest, ADeletionHereTakesANewerRevisionOfTheSameContent) {
    const ServiceItem synced = SyncedFile("same.txt", "base");
    const ServiceItem resaved = ServerFile("/same.txt", "base");
    ASSERT_NE(resaved.revision(), synced.revision());
    std::filesystem::remove(Host("same.txt"));
    SubmitAndRun(Change(CMD_SERVER_FILE_DELETE, synced));

    EXPECT_FALSE(OnDisk("same.txt"));
    EXPECT_FALSE(ServerHas("/same.txt", "base"));
    EXPECT_FALSE(HasFileRows("same.txt"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A file renamed or moved here and changed on the server: the move goes up,
// the rows keep the revision the disk holds (an edit made here meanwhile is
// not sent as if made against the server's content), and the server's
// change is fetched at the new place, as a patch from that revision. The
// same when the server's change was queued first and its download has not
// started when the move comes, also when the server changed the file again
// since: the record then holds the queued change's content, which is
// neither the disk's nor the server's, and taken for the disk's it set the
// file aside as an edit made here.
TEST_F(ConflictTest, ARenameOrMoveHereFetchesAnEditThere) {
    const std::string common(64 * 1024, 'c');
    const ServiceItem folder = SyncedFolder("d");
    // Nothing, a download queued, the record holding an older server change.
    const char* const modes[] = {"", "q", "p"};
    for (const std::string mode : modes) {
        for (const int32_t kind : {CMD_SERVER_FILE_RENAME, CMD_SERVER_FILE_MOVE}) {
            SCOPED_TRACE(std::to_string(kind) + " " + mode);
            const std::string from = (mode.empty() ? "r" : mode) + std::to_string(kind) + ".txt";
            const std::string to = kind == CMD_SERVER_FILE_RENAME ? "s" + from : "d/" + from;
            const ServiceItem synced = SyncedFile(from, common + "base");
            const ServiceItem queued =
                mode.empty() ? ServiceItem() : ServerFile("/" + from, common + "theirs first");
            const ServiceItem changed = ServerFile("/" + from, common + "theirs");
            if (mode == "q") {
                CFileFolderInfo download = Change(CMD_DOWNLOAD_CHANGED_FILE, changed);
                download.SetLocalId(FileRow(Local(from))->GetLocalId());
                ASSERT_EQ(Submit(download), FFOM_ACCEPTED);
            }
            RenameOnDisk(from, to);
            // The record of a download that found the file gone from its
            // place and ended holds the listed content when the move's
            // report joins it.
            ServiceItem reported = synced;
            if (mode == "p") {
                reported.set_hash(queued.hash());
            }
            CFileFolderInfo change = Moved(
                kind, reported, Target(synced, to, kind == CMD_SERVER_FILE_MOVE ? folder.id() : 0));
            if (kind == CMD_SERVER_FILE_MOVE) {
                change.SetNewLocalParentId(FolderRow(Local("d"))->GetLocalId());
            }
            SubmitAndRun(change);

            EXPECT_TRUE(ReadLocal(to) == common + "theirs");
            EXPECT_FALSE(ReadLocal(from).has_value());
            EXPECT_TRUE(ServerHas("/" + to, common + "theirs"));
            EXPECT_FALSE(ServerItem("/" + from).has_value());
            EXPECT_TRUE(HasFileRows(to));
            EXPECT_FALSE(Logged("/sync/sync/" + std::to_string(changed.id())).empty());
        }
    }
    EXPECT_EQ(LocalNames().size(), 4u);
    EXPECT_EQ(LocalNames("d").size(), 3u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// Renamed or moved here while the server's edit of the file waited to come
// down: the record follows the file, the edit comes down at its new place,
// and the rename or move still reaches the server (its report finds the
// downloaded file in place of the renamed one and sends nothing).
TEST_F(ConflictTest, AMoveMadeHereBeforeTheServersEditCameDownReachesTheServer) {
    SyncedFolder("d");
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "renamed");
        const std::string from = moved ? "m.txt" : "r.txt", to = moved ? "d/m.txt" : "s.txt";
        SyncedFile(from, "as synced");
        const ServiceItem changed = ServerFile("/" + from, "changed there");
        CFileFolderInfo download = Change(CMD_DOWNLOAD_CHANGED_FILE, changed);
        download.SetLocalId(FileRow(Local(from))->GetLocalId());
        ASSERT_EQ(Submit(download), FFOM_ACCEPTED);
        RenameOnDisk(from, to);
        ASSERT_EQ(manager->MovePendingOperation(Local(from), Local(to)), S_OK);
        RunQueued();

        EXPECT_EQ(ReadLocal(to), "changed there");
        EXPECT_FALSE(OnDisk(from));
        EXPECT_TRUE(ServerHas("/" + to, "changed there"));
        EXPECT_FALSE(ServerItem("/" + from).has_value());
    }
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A download run at the revision the rows hold already (a listing of it is
// not queued once it came down; the command guards itself too): the server
// answers that the file is at that revision, and nothing comes. The file
// moved or edited here while that answer was on its way is no second
// version: the rows keep the synced content's hash (neither the hash of a
// file gone from its place nor that of the edit), so the move goes up
// without a conflict copy and the edit goes up as the file's change.
TEST_F(ConflictTest, ADownloadAtTheRevisionHeldKeepsTheSyncedHash) {
    const ServiceItem folder = SyncedFolder("d");
    for (const bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "moved here meanwhile" : "edited here meanwhile");
        const std::string name = moved ? "moved.txt" : "edited.txt";
        const ServiceItem synced = SyncedFile(name, "as synced");
        const uint64_t localId = FileRow(Local(name))->GetLocalId();
        CFileFolderOperation* download = Record(synced);
        download->SetLocalId(localId);
        download->PushCommand(CFileFolderCommand(CMD_DOWNLOAD_CHANGED_FILE));
        Fault("kind=delay&method=GET&count=1&path=/sync/sync/" + std::to_string(synced.id()));
        RunReleasingHeld([&] { ThreadFor(download)->Run(nullptr); },
                         [&] {
                             if (moved) {
                                 RenameOnDisk(name, "d/" + name);
                             } else {
                                 WriteLocal(name, "edited here");
                             }
                         });
        // The watcher's report, once it has cooled down, made from the rows.
        CFileFolderOperation* row = FileRow(Local(name));
        ASSERT_NE(row, nullptr);
        const ServiceItem item = row->GetServiceItem();
        CFileFolderInfo change = Change(CMD_UPLOAD_CHANGED_FILE, item);
        if (moved) {
            change = Moved(CMD_SERVER_FILE_MOVE, item, Target(item, "d/" + name, folder.id()));
            change.SetNewLocalParentId(FolderRow(Local("d"))->GetLocalId());
        }
        change.SetLocalId(localId);
        ASSERT_EQ(SubmitAndRun(change), FFOM_ACCEPTED);

        const std::string now = moved ? "d/" + name : name;
        const std::string content = moved ? "as synced" : "edited here";
        EXPECT_EQ(ReadLocal(now), content);
        EXPECT_TRUE(ServerHas("/" + now, content));
        const std::string copy = now.substr(0, now.size() - 4) + " (conflict copy).txt";
        EXPECT_FALSE(ReadLocal(copy).has_value());
        EXPECT_FALSE(ServerItem("/" + copy).has_value());
        CFileFolderOperation* server = FileRow(Local(now), true);
        ASSERT_NE(server, nullptr);
        EXPECT_TRUE(HashStringsEqual(server->GetHash(), Utf8ToWide(ServerItem("/" + now)->hash())));
    }
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A download at the revision the rows hold, run after an edit here (the
// change was listed twice, and the first download found the edit over the
// synced content and took the revision): nothing comes and nothing is set
// aside, and the edit goes up as the file's change.
TEST_F(ConflictTest, ADownloadAtTheRevisionHeldAfterAnEditHereLeavesTheEdit) {
    const ServiceItem synced = SyncedFile("twice.txt", "as synced");
    WriteLocal("twice.txt", "edited here");
    CFileFolderOperation* download = Record(synced);
    download->SetLocalId(FileRow(Local("twice.txt"))->GetLocalId());
    download->PushCommand(CFileFolderCommand(CMD_DOWNLOAD_CHANGED_FILE));
    ThreadFor(download)->Run(nullptr);
    EXPECT_EQ(ReadLocal("twice.txt"), "edited here");
    EXPECT_EQ(LocalNames(), std::vector<std::string>{"twice.txt"});

    CFileFolderOperation* row = FileRow(Local("twice.txt"));
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(SubmitAndRun(Change(CMD_UPLOAD_CHANGED_FILE, row->GetServiceItem())), FFOM_ACCEPTED);
    EXPECT_TRUE(ServerHas("/twice.txt", "edited here"));
    EXPECT_FALSE(ServerItem("/twice (conflict copy).txt").has_value());
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A move the server forbids: the server's file comes back to where it was;
// the local file at its new place stays.
TEST_F(ConflictTest, AForbiddenMoveBringsTheServersFileBack) {
    const ServiceItem folder = SyncedFolder("d");
    const ServiceItem item = SyncedFile("a.txt", "alpha");
    RenameOnDisk("a.txt", "d/a.txt");
    CFileFolderInfo change =
        Moved(CMD_SERVER_FILE_MOVE, item, Target(item, "d/a.txt", folder.id()));
    change.SetNewLocalParentId(FolderRow(Local("d"))->GetLocalId());
    Fault("kind=status&status=403&method=PUT");
    SubmitAndRun(change);

    EXPECT_EQ(ReadLocal("a.txt"), "alpha");
    EXPECT_EQ(ReadLocal("d/a.txt"), "alpha");
    EXPECT_TRUE(ServerHas("/a.txt", "alpha"));
    EXPECT_TRUE(HasFileRows("a.txt"));
    EXPECT_EQ(FileRow(Local("d/a.txt"), true), nullptr);
}

// A new folder under a folder marked for deletion whose deletion reached the
// server: the marked folder is made again on the server with what it holds.
TEST_F(ConflictTest, ANewFolderUnderAFolderMarkedForDeletionRestoresItOnTheServer) {
    const ServiceItem parent = SyncedFolder("p");
    CFileFolderOperation* row = FolderRow(Local("p"));
    ASSERT_NE(row, nullptr);
    row->SetState(NODEBANK_STATE_DELETE);
    ASSERT_EQ(bank->UpdateLocalFolder(row, false, false), S_OK);
    testbed->Admin("DELETE", "/items?vault=" + vaultIdText + "&path=/p");
    WriteLocal("p/n/kept.txt", "kept");
    const ServiceItem item = LocalFolderItem("p/n");
    SubmitAndRun(Change(CMD_SERVER_FOLDER_CREATE, item));

    EXPECT_TRUE(ServerItem("/p/").has_value());
    EXPECT_TRUE(ServerItem("/p/n/").has_value());
    EXPECT_TRUE(ServerHas("/p/n/kept.txt", "kept"));
    EXPECT_TRUE(HasFolderRows("p/n"));
}

}  // namespace
}  // namespace cmdtest
