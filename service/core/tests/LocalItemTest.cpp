// What the server did to an item, carried out on the disk: moves, renames,
// deletions and new folders, with both tables of the cache following, and
// no local content the server has not seen ever lost.
#include "platform/files/Files.h"
#include "service/core/tests/ItemCommandFixture.h"

namespace cmdtest {
namespace {

class LocalItemTest : public ItemCommandTest {
protected:
    void ServerMove(const std::string& path, const std::string& query) {
        const Values answer =
            testbed->Admin("PUT", "/items?vault=" + vaultIdText + "&path=" + path + "&" + query);
        ASSERT_TRUE(answer.count("id")) << answer.at("_body");
    }
    void ServerDelete(const std::string& path) {
        testbed->Admin("DELETE", "/items?vault=" + vaultIdText + "&path=" + path);
    }
    // Holds a file open without sharing it, as another program would.
    HANDLE Lock(const std::string& relative) {
        HANDLE held = CreateFileW(Local(relative).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  0, nullptr);
        EXPECT_NE(held, INVALID_HANDLE_VALUE);
        return held;
    }
};

// Also into a folder of the server's that has not come down yet (its own
// record runs after the move): it is made first, and the file moves in.
TEST_F(LocalItemTest, AServerMoveOfAFileMovesItOnDiskAndInBothTables) {
    for (const bool folderOnDisk : {true, false}) {
        SCOPED_TRACE(folderOnDisk ? "into a folder on the disk" : "into a folder not yet here");
        const std::string folder = folderOnDisk ? "d" : "later";
        const std::string name = folderOnDisk ? "a.txt" : "c.txt";
        SyncedFolder(folder);
        if (!folderOnDisk) {
            ASSERT_TRUE(std::filesystem::remove(Host(folder)));
        }
        const ServiceItem item = SyncedFile(name, "alpha");
        ServerMove("/" + name, "to=/" + folder);
        SubmitAndRun(Moved(CMD_LOCAL_FILE_MOVE, item, Now("/" + folder + "/" + name)));

        EXPECT_FALSE(OnDisk(name));
        EXPECT_EQ(ReadLocal(folder + "/" + name), "alpha");
        EXPECT_TRUE(HasFileRows(folder + "/" + name));
        EXPECT_EQ(FileRow(Local(name)), nullptr);
        EXPECT_EQ(FileRow(Local(name), true), nullptr);
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A record without a path of its own (never to be, but once a merge left
// one so) has no place to follow: its move does nothing to the folder its
// item's row lies in.
TEST_F(LocalItemTest, AMoveOfARecordWithoutAPathLeavesItsFolderAlone) {
    SyncedFolder("d");
    const ServiceItem item = SyncedFile("d/a.txt", "alpha");
    ServerMove("/d/a.txt", "to=/");
    CFileFolderOperation* record = Record(item);
    record->SetLocalId(FileRow(Local("d/a.txt"))->GetLocalId());
    record->SetUpdatedServiceItem(Now("/a.txt"));
    record->SetPath(u"");
    record->PushCommand(CFileFolderCommand(CMD_LOCAL_FILE_MOVE));
    ThreadFor(record)->Run(nullptr);

    EXPECT_TRUE(std::filesystem::is_directory(Host("d")));
    EXPECT_EQ(ReadLocal("d/a.txt"), "alpha");
}

// The server made a folder and moved a file into it, and the file's move
// runs before the folder's own record (it was merged into the file's record
// that ran already): the folder is made for it from what the record holds,
// with the folders above it that the server made with it.
TEST_F(LocalItemTest, AServerMoveIntoAFolderWhoseRecordRunsAfterItMovesTheFile) {
    for (const std::string folder : {"soon", "up/later"}) {
        SCOPED_TRACE(folder);
        const std::string name = folder == "soon" ? "e.txt" : "f.txt";
        const ServiceItem item = SyncedFile(name, "alpha");
        std::vector<ServiceItem> made;
        for (size_t slash = folder.find('/'); slash != std::string::npos;
             slash = folder.find('/', slash + 1)) {
            made.push_back(NewServerFolder("/" + folder.substr(0, slash)));
        }
        made.push_back(NewServerFolder("/" + folder));
        ServerMove("/" + name, "to=/" + folder);
        ASSERT_EQ(Submit(Moved(CMD_LOCAL_FILE_MOVE, item, Now("/" + folder + "/" + name))),
                  FFOM_ACCEPTED);
        for (const ServiceItem& each : made) {
            ASSERT_EQ(Submit(Change(CMD_LOCAL_FOLDER_CREATE, each)), FFOM_ACCEPTED);
        }
        RunQueued();

        EXPECT_FALSE(OnDisk(name));
        EXPECT_EQ(ReadLocal(folder + "/" + name), "alpha");
        ASSERT_TRUE(HasFileRows(folder + "/" + name));
        ASSERT_TRUE(HasFolderRows(folder));
        EXPECT_EQ(FileRow(Local(folder + "/" + name))->GetLocalParentId(),
                  FolderRow(Local(folder))->GetLocalId());
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The server deleted the folder the file was in after moving the file out,
// and listed the deletion first: the file went with the folder here before
// its move ran, and it comes down at its new place.
TEST_F(LocalItemTest, AServerMoveOfAFileGoneFromTheDiskBringsItDownAtItsNewPlace) {
    SyncedFolder("d");
    for (const bool rowGone : {false, true}) {
        SCOPED_TRACE(rowGone ? "its rows went with the folder" : "its rows stayed");
        const std::string folder = rowGone ? "ob" : "oa";
        const std::string name = rowGone ? "b.txt" : "a.txt";
        const std::string file = folder + "/" + name;
        SyncedFolder(folder);
        const ServiceItem item = SyncedFile(file, "alpha");
        ASSERT_TRUE(std::filesystem::remove_all(Host(folder)));
        if (rowGone) {
            ASSERT_EQ(bank->DeleteFile(FileRow(Local(file), true), true), S_OK);
        }
        ServerMove("/" + file, "to=/d");
        SubmitAndRun(Moved(CMD_LOCAL_FILE_MOVE, item, Now("/d/" + name)));

        EXPECT_EQ(ReadLocal("d/" + name), "alpha");
        ASSERT_TRUE(HasFileRows("d/" + name));
        // Paired by the local row's id: the download wrote both rows.
        EXPECT_EQ(FileRow(Local("d/" + name), true)->GetLocalId(),
                  FileRow(Local("d/" + name))->GetLocalId());
        EXPECT_EQ(FileRow(Local(file)), nullptr);
        EXPECT_EQ(FileRow(Local(file), true), nullptr);
        EXPECT_TRUE(ServerHas("/d/" + name, "alpha"));
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The file left its folder here (moved or deleted by the user, whose change
// the watcher reports) before the server's move of it ran: it does not come
// down again beside the moved copy, also when another device moved it away
// and back. The rows follow the server, with its revision, so the change
// here goes up against it.
TEST_F(LocalItemTest, AServerMoveBringsNothingDownForAFileThatLeftItsFolderHere) {
    SyncedFolder("g");
    SyncedFolder("d");
    SyncedFolder("e");
    struct Case {
        const char* name;
        bool movedBack;       // the server's move ends where the file was
        const char* movedTo;  // where the user moved the file, or null: deleted
        bool listedApart;     // the two moves come in two listings: one record, two moves
    };
    for (const Case& c :
         {Case{"back.txt", true, "e/back.txt", false}, Case{"apart.txt", true, "e/apart.txt", true},
          Case{"away.txt", false, "e/away.txt", false},
          Case{"deleted.txt", false, nullptr, false}}) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("g/") + c.name;
        const std::string moved = std::string("d/") + c.name;
        const ServiceItem item = SyncedFile(file, "alpha");
        const uint64_t writeTime = FileRow(Local(file))->GetOsUpdatedAt();
        ServerMove("/" + file, "to=/d");
        const ServiceItem away = Now("/" + moved);
        if (c.movedBack) {
            ServerMove("/" + moved, "to=/g");
        }
        if (c.movedTo) {
            RenameOnDisk(file, c.movedTo);
        } else {
            ASSERT_TRUE(std::filesystem::remove(Host(file)));
        }
        const std::string target = c.movedBack ? file : moved;
        const ServiceItem now = Now("/" + target);
        if (c.listedApart) {
            Submit(Moved(CMD_LOCAL_FILE_MOVE, item, away));
            SubmitAndRun(Moved(CMD_LOCAL_FILE_MOVE, away, now));
        } else {
            SubmitAndRun(Moved(CMD_LOCAL_FILE_MOVE, item, now));
        }

        EXPECT_FALSE(OnDisk(file));
        EXPECT_FALSE(OnDisk(moved));
        ASSERT_TRUE(HasFileRows(target));
        if (c.movedTo) {
            // The moved file is found again by the identity its row keeps.
            EXPECT_EQ(ReadLocal(c.movedTo), "alpha");
            FileIdentity identity;
            ASSERT_EQ(GetFileIdentityW(Local(c.movedTo), identity), DWORD(ERROR_SUCCESS));
            EXPECT_EQ(FileRow(Local(target))->GetFsId(), identity.inode);
            // ... or by the write time it keeps: a move changes no content.
            EXPECT_EQ(FileRow(Local(target))->GetOsUpdatedAt(), writeTime);
        }
        EXPECT_EQ(FileRow(Local(target))->GetRevision(), now.revision());
        EXPECT_EQ(FileRow(Local(target), true)->GetRevision(), now.revision());
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A manager whose merge of another change writes a record's local row as the
// record stands while its command runs: here when the command moves the
// record's pending path.
class MergeWritingManager : public CFileFolderOperationsManager {
public:
    HRESULT MovePendingPath(const std::u16string& oldPath, const std::u16string& newPath,
                            bool folder, const std::u16string& syncFolder) override {
        CFileFolderOperation* record = nullptr;
        if (cache && FindOperation(oldPath, &record) == FFOM_FOUND) {
            EXPECT_EQ(cache->UpdateLocalFile(record, false, false), S_OK);
            record->Release();
        }
        return CFileFolderOperationsManager::MovePendingPath(oldPath, newPath, folder, syncFolder);
    }
    IVorNodeBank* cache = nullptr;
};

// A change merged into the record of the server's move writes the record's
// row while the move runs: the row still keeps the disk's write time, never
// the server's, whether the move took the file along or the user had moved it
// away first. The moved file is then found by that time.
TEST_F(LocalItemTest, AServerMoveKeepsTheWriteTimeWhileAMergeWritesItsRow) {
    MergeWritingManager* merging = nullptr;
    ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&merging)));
    merging->cache = bank;
    ReplaceManager(merging);
    SyncedFolder("g");
    SyncedFolder("d");
    SyncedFolder("e");
    for (const bool movedHere : {false, true}) {
        SCOPED_TRACE(movedHere ? "moved by the user first" : "moved by the command");
        const std::string name = movedHere ? "here.txt" : "there.txt";
        const std::string file = "g/" + name;
        const ServiceItem item = SyncedFile(file, "alpha");
        const uint64_t writeTime = FileRow(Local(file))->GetOsUpdatedAt();
        ServerMove("/" + file, "to=/d");
        if (movedHere) {
            RenameOnDisk(file, "e/" + name);
        }
        SubmitAndRun(Moved(CMD_LOCAL_FILE_MOVE, item, Now("/d/" + name)));

        ASSERT_TRUE(HasFileRows("d/" + name));
        EXPECT_EQ(FileRow(Local("d/" + name))->GetOsUpdatedAt(), writeTime);
        EXPECT_EQ(OnDisk("d/" + name), !movedHere);
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A file the cache does not know is at the target: it is kept under a
// conflict name and goes up, and the server's file takes the place.
TEST_F(LocalItemTest, AServerMoveNeverReplacesAnUnrelatedLocalFile) {
    SyncedFolder("d");
    const ServiceItem item = SyncedFile("a.txt", "alpha");
    WriteLocal("d/a.txt", "mine");
    ServerMove("/a.txt", "to=/d");
    SubmitAndRun(Moved(CMD_LOCAL_FILE_MOVE, item, Now("/d/a.txt")));

    EXPECT_EQ(ReadLocal("d/a.txt"), "alpha");
    EXPECT_EQ(ReadLocal("d/a (conflict copy).txt"), "mine");
    EXPECT_TRUE(ServerHas("/d/a (conflict copy).txt", "mine"));
    EXPECT_TRUE(ServerHas("/d/a.txt", "alpha"));
    EXPECT_TRUE(HasFileRows("d/a.txt"));
}

// An open file cannot be renamed: the new name gets a copy, and the original
// stays and goes up as a new file once it is free.
TEST_F(LocalItemTest, ALockedFileIsCopiedAndTheOriginalGoesUpAsANewFile) {
    const ServiceItem item = SyncedFile("a.txt", "alpha");
    ServerMove("/a.txt", "name=b.txt");
    HANDLE held = Lock("a.txt");
    ASSERT_EQ(Submit(Moved(CMD_LOCAL_FILE_RENAME, item, Now("/b.txt"))), FFOM_ACCEPTED);
    EXPECT_EQ(pool.RunQueued(1), 1u);
    CloseHandle(held);
    RunQueued();

    EXPECT_EQ(ReadLocal("b.txt"), "alpha");
    EXPECT_EQ(ReadLocal("a.txt"), "alpha");
    EXPECT_TRUE(HasFileRows("b.txt"));
    EXPECT_TRUE(ServerHas("/a.txt", "alpha"));
    EXPECT_TRUE(ServerHas("/b.txt", "alpha"));
}

// The server deleted the file: a copy in step goes; one edited here is kept
// as a conflict copy and uploaded, never lost.
TEST_F(LocalItemTest, AServerDeleteOfAFileKeepsLocalEdits) {
    struct Case {
        const char* name;
        bool edited;
    };
    for (const Case& c : {Case{"same", false}, Case{"edited", true}}) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".txt";
        const ServiceItem item = SyncedFile(file, "synced");
        if (c.edited) {
            WriteLocal(file, "changed here");
        }
        ServerDelete("/" + file);
        SubmitAndRun(Change(CMD_LOCAL_DELETE, item));

        EXPECT_FALSE(OnDisk(file));
        EXPECT_EQ(FileRow(Local(file)), nullptr);
        EXPECT_EQ(FileRow(Local(file), true), nullptr);
        const std::string copy = std::string(c.name) + " (conflict copy).txt";
        EXPECT_EQ(OnDisk(copy), c.edited);
        EXPECT_EQ(ServerHas("/" + copy, "changed here"), c.edited);
        EXPECT_FALSE(ServerItem("/" + file).has_value());
    }
}

// The server deleted a folder: what is in step goes; an edited file and a
// file the cache never knew stay as conflict copies, their folders are made
// again on the server and the copies go up.
TEST_F(LocalItemTest, AServerDeleteOfAFolderKeepsWhatTheServerHasNotSeen) {
    const ServiceItem folder = SyncedFolder("d");
    SyncedFolder("d/e");
    SyncedFile("d/same.txt", "same");
    SyncedFile("d/e/edited.txt", "synced");
    WriteLocal("d/e/edited.txt", "changed here");
    WriteLocal("d/new.txt", "new here");
    ServerDelete("/d");
    SubmitAndRun(Change(CMD_LOCAL_DELETE, folder));

    EXPECT_FALSE(OnDisk("d/same.txt"));
    EXPECT_FALSE(OnDisk("d/e/edited.txt"));
    EXPECT_EQ(ReadLocal("d/e/edited (conflict copy).txt"), "changed here");
    EXPECT_EQ(ReadLocal("d/new (conflict copy).txt"), "new here");
    EXPECT_EQ(FileRow(Local("d/same.txt"), true), nullptr);
    EXPECT_FALSE(ServerItem("/d/same.txt").has_value());
    EXPECT_TRUE(ServerHas("/d/e/edited (conflict copy).txt", "changed here"));
    EXPECT_TRUE(ServerHas("/d/new (conflict copy).txt", "new here"));
}

// An open file cannot be deleted: it stays with its rows and its folder's;
// everything else goes.
TEST_F(LocalItemTest, AFolderDeleteLeavesALockedFileAndItsRows) {
    const ServiceItem folder = SyncedFolder("d");
    SyncedFile("d/a.txt", "a");
    SyncedFile("d/locked.txt", "locked");
    ServerDelete("/d");
    HANDLE held = Lock("d/locked.txt");
    SubmitAndRun(Change(CMD_LOCAL_DELETE, folder));
    CloseHandle(held);

    EXPECT_FALSE(OnDisk("d/a.txt"));
    EXPECT_EQ(FileRow(Local("d/a.txt"), true), nullptr);
    EXPECT_EQ(ReadLocal("d/locked.txt"), "locked");
    EXPECT_NE(FileRow(Local("d/locked.txt"), true), nullptr);
    EXPECT_NE(FolderRow(Local("d"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 1u);
}

TEST_F(LocalItemTest, ANewServerFolderIsMadeOnDiskUnlessItsParentIsExcluded) {
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, NewServerFolder("/n")));
    EXPECT_TRUE(std::filesystem::is_directory(Host("n")));
    EXPECT_TRUE(HasFolderRows("n"));
    EXPECT_NE(FolderRow(Local("n"), true)->GetServerId(), 0u);

    const ServiceItem excluded = SyncedFolder("x");
    CFileFolderOperation* row = Record(excluded);
    row->SetSelectiveSync(1);
    ASSERT_EQ(bank->UpdateServerFolder(row, true, false), S_OK);
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, NewServerFolder("/x/sub")));
    EXPECT_FALSE(OnDisk("x/sub"));
    CFileFolderOperation* serverRow = FolderRow(Local("x\\sub"), true);
    ASSERT_NE(serverRow, nullptr);
    EXPECT_EQ(serverRow->GetSelectiveSync(), 1);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder and a file made there in a folder that the server then renames:
// one listing brings all three, the new items under the folder's old name,
// and the rename is applied here first. Both are made in the folder at its
// new name instead of failing for a folder that is no longer there.
TEST_F(LocalItemTest, ItemsMadeThereInAFolderRenamedThereAfterwardsArriveInIt) {
    const ServiceItem folder = SyncedFolder("a");
    const ServiceItem sub = NewServerFolder("/a/sub");
    const ServiceItem file = ServerFile("/a/f.txt", "in the folder");
    CFileFolderInfo rename = Moved(CMD_LOCAL_FOLDER_RENAME, folder, Target(folder, "b", 0));
    rename.SetLocalId(FolderRow(Local("a"))->GetLocalId());
    SubmitAndRun(rename);
    ASSERT_TRUE(std::filesystem::is_directory(Host("b")));

    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, sub));
    SubmitAndRun(Change(CMD_DOWNLOAD_NEW_FILE, file));
    EXPECT_TRUE(std::filesystem::is_directory(Host("b/sub")));
    EXPECT_EQ(ReadLocal("b/f.txt"), "in the folder");
    EXPECT_TRUE(HasFolderRows("b/sub"));
    EXPECT_TRUE(HasFileRows("b/f.txt"));
    EXPECT_FALSE(OnDisk("a"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The server renamed a folder and then the folder above it; the rename of
// the folder above ran first, and the folder's own row was written back to
// the old place after it (its change's row write came late): the folder is
// renamed where its parent's row says it lies now.
TEST_F(LocalItemTest, AFolderWhoseRowLagsBehindItsParentsMoveIsRenamedWhereItIs) {
    const ServiceItem parent = SyncedFolder("a");
    const ServiceItem folder = SyncedFolder("a/x");
    RenameOnDisk("a", "b");
    MoveFolderRows("a", "b", true);
    CFileFolderOperation* row = FolderRow(Local("b/x"));
    ASSERT_NE(row, nullptr);
    row->SetPath(Local("a/x"));
    ASSERT_EQ(bank->UpdateLocalFolder(row, false, false), S_OK);
    CFileFolderInfo rename =
        Moved(CMD_LOCAL_FOLDER_RENAME, folder, Target(folder, "a/y", parent.id()));
    rename.SetLocalId(row->GetLocalId());
    SubmitAndRun(rename);
    EXPECT_TRUE(std::filesystem::is_directory(Host("b/y")));
    EXPECT_FALSE(OnDisk("b/x"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The server renamed a folder whose parent was renamed here just as the
// rename reached the disk: the folder is gone from where the rename put it,
// and so is its parent. It was not deleted here; the parent's rename, whose
// report follows, takes it along, and the server keeps it.
TEST_F(LocalItemTest, AFolderWhoseParentWasRenamedHereAsItMovedIsNotDeleted) {
    SyncedFolder("p");
    const ServiceItem folder = SyncedFolder("p/x");
    const ServiceItem target = Target(folder, "p/y", 0);
    // Placed already as far as the server's row knows: no move on the disk.
    CFileFolderOperation* placed = FolderRow(Local("p\\x"), true);
    ASSERT_NE(placed, nullptr);
    placed->SetPath(Local("p\\y"));
    placed->SetName(u"y");
    ASSERT_EQ(bank->UpdateServerFolder(placed, false, false), S_OK);
    RenameOnDisk("p", "q");
    CFileFolderInfo rename = Moved(CMD_LOCAL_FOLDER_RENAME, folder, target);
    rename.SetLocalId(FolderRow(Local("p\\x"))->GetLocalId());
    SubmitAndRun(rename);
    EXPECT_TRUE(Logged("DELETE").empty());
    EXPECT_TRUE(ServerItem("/p/x/").has_value() || ServerItem("/p/x").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(Host("q/x")));
}

// One listing brings a folder's rename and, after it, the deletion of an
// item in it under the folder's new name: queued behind the rename or run
// before it, the deletion takes the item from the disk.
TEST_F(LocalItemTest, AnItemDeletedThereAfterItsFolderWasRenamedThereGoesFromTheDisk) {
    struct Case {
        const char* name;
        bool renameFirst, folder;
    };
    const Case cases[] = {{"file, queued behind the rename", true, false},
                          {"file, run before the rename", false, false},
                          {"folder, queued behind the rename", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string index = std::to_string(&c - cases);
        const std::string from = "a" + index, to = "b" + index;
        const std::string item = c.folder ? "/sub" : "/f.txt";
        const ServiceItem folder = SyncedFolder(from);
        const ServiceItem inside =
            c.folder ? SyncedFolder(from + item) : SyncedFile(from + item, "synced");
        CFileFolderInfo rename = Moved(CMD_LOCAL_FOLDER_RENAME, folder, Target(folder, to, 0));
        rename.SetLocalId(FolderRow(Local(from))->GetLocalId());
        ServiceItem listed = inside;
        listed.set_path(N(Local(to + item)));
        CFileFolderInfo deletion = Change(CMD_LOCAL_DELETE, listed);
        deletion.SetLocalId(c.folder ? FolderRow(Local(from + item))->GetLocalId()
                                     : FileRow(Local(from + item))->GetLocalId());
        if (c.renameFirst) {
            ASSERT_EQ(Submit(rename), FFOM_ACCEPTED);
            ASSERT_EQ(Submit(deletion), FFOM_ACCEPTED);
            RunQueued();
        } else {
            SubmitAndRun(deletion);
            SubmitAndRun(rename);
        }

        EXPECT_TRUE(std::filesystem::is_directory(Host(to)));
        EXPECT_FALSE(OnDisk(to + item));
        EXPECT_FALSE(OnDisk(from + item));
        EXPECT_EQ(c.folder ? FolderRow(Local(to + item)) : FileRow(Local(to + item)), nullptr);
    }
}

// One listing brings a folder's rename and the rename or move of a file in
// it: queued behind the folder's rename, the file's change finds the file
// where the folder took it, also when its target is listed in the folder's
// old place (the file's rename came first there).
TEST_F(LocalItemTest, AFileRenamedThereAfterItsFolderWasRenamedThereEndsRenamedHere) {
    struct Case {
        int32_t kind;
        bool targetInTheOldPlace;
    };
    for (const Case c : {Case{CMD_LOCAL_FILE_RENAME, false}, Case{CMD_LOCAL_FILE_MOVE, false},
                         Case{CMD_LOCAL_FILE_RENAME, true}}) {
        const int32_t kind = c.kind;
        const std::string index = std::to_string(kind) + (c.targetInTheOldPlace ? "old" : "");
        SCOPED_TRACE(index);
        const std::string from = "a" + index, to = "b" + index;
        const ServiceItem folder = SyncedFolder(from);
        const ServiceItem other = SyncedFolder("other" + index);
        const ServiceItem file = SyncedFile(from + "/f.txt", "synced");
        CFileFolderInfo rename = Moved(CMD_LOCAL_FOLDER_RENAME, folder, Target(folder, to, 0));
        rename.SetLocalId(FolderRow(Local(from))->GetLocalId());
        const bool move = kind == CMD_LOCAL_FILE_MOVE;
        const std::string target = move ? "other" + index + "/g.txt" : to + "/g.txt";
        const std::string listed = c.targetInTheOldPlace ? from + "/g.txt" : target;
        CFileFolderInfo change =
            Moved(kind, file, Target(file, listed, move ? other.id() : folder.id()));
        change.SetLocalId(FileRow(Local(from + "/f.txt"))->GetLocalId());
        ASSERT_EQ(Submit(rename), FFOM_ACCEPTED);
        ASSERT_EQ(Submit(change), FFOM_ACCEPTED);
        RunQueued();

        EXPECT_EQ(ReadLocal(target), "synced");
        EXPECT_FALSE(OnDisk(to + "/f.txt"));
        EXPECT_FALSE(OnDisk(from));
        EXPECT_TRUE(HasFileRows(target));
    }
}

// The same for a folder renamed there in a folder renamed there before it.
TEST_F(LocalItemTest, AFolderRenamedThereAfterItsParentWasRenamedThereEndsRenamedHere) {
    for (const bool targetInTheOldPlace : {false, true}) {
        const std::string index = targetInTheOldPlace ? "old" : "new";
        SCOPED_TRACE(index);
        const std::string from = "a" + index, to = "b" + index;
        const ServiceItem parent = SyncedFolder(from);
        const ServiceItem inner = SyncedFolder(from + "/inner");
        WriteLocal(from + "/inner/f.txt", "inside");
        CFileFolderInfo rename = Moved(CMD_LOCAL_FOLDER_RENAME, parent, Target(parent, to, 0));
        rename.SetLocalId(FolderRow(Local(from))->GetLocalId());
        const std::string listed = (targetInTheOldPlace ? from : to) + "/renamed";
        CFileFolderInfo change =
            Moved(CMD_LOCAL_FOLDER_RENAME, inner, Target(inner, listed, parent.id()));
        change.SetLocalId(FolderRow(Local(from + "/inner"))->GetLocalId());
        ASSERT_EQ(Submit(rename), FFOM_ACCEPTED);
        ASSERT_EQ(Submit(change), FFOM_ACCEPTED);
        RunQueued();

        EXPECT_EQ(ReadLocal(to + "/renamed/f.txt"), "inside");
        EXPECT_FALSE(OnDisk(to + "/inner"));
        EXPECT_FALSE(OnDisk(from));
        EXPECT_TRUE(HasFolderRows(to + "/renamed"));
    }
}

// A folder deleted here once the server's move of it had reached the disk
// and before the move's rows followed (its deletion's report found no rows
// at the new place): the deletion goes up when the rows are written.
TEST_F(LocalItemTest, AFolderDeletedHereWhileTheServersMoveOfItRanGoesFromTheServer) {
    const ServiceItem into = SyncedFolder("d");
    const ServiceItem folder = SyncedFolder("a");
    CFileFolderOperation* server = FolderRow(Local("a"), true);
    server->SetPath(Local("d/a"));
    ASSERT_EQ(bank->UpdateServerFolder(server, false, false), S_OK);
    std::filesystem::remove_all(Host("a"));
    CFileFolderInfo move = Moved(CMD_LOCAL_FOLDER_MOVE, folder, Target(folder, "d/a", into.id()));
    move.SetLocalId(FolderRow(Local("a"))->GetLocalId());
    SubmitAndRun(move);

    EXPECT_FALSE(ServerItem("/a/").has_value());
    EXPECT_FALSE(ServerItem("/d/a/").has_value());
    EXPECT_EQ(FolderRow(Local("d/a")), nullptr);
}

// The server edited a file, renamed it and edited it again, and one listing
// queued a download and the rename on its record: the download fetches the
// newest content, and the rename after it keeps that content's revision in
// the rows. A deletion on the server then takes the file along, leaving no
// conflict copy.
TEST_F(LocalItemTest, ARenameAfterTheDownloadOfALaterRevisionKeepsItsContent) {
    const ServiceItem synced = SyncedFile("r.txt", "as synced");
    const ServiceItem edited = ServerFile("/r.txt", "edited there");
    ServerMove("/r.txt", "name=r2.txt");
    const ServiceItem renamed = Now("/r2.txt");
    ServerFile("/r2.txt", "edited again");
    const ServiceItem latest = Now("/r2.txt");
    ASSERT_GT(latest.revision(), renamed.revision());
    const uint64_t localId = FileRow(Local("r.txt"))->GetLocalId();
    CFileFolderInfo download = Change(CMD_DOWNLOAD_CHANGED_FILE, edited);
    download.SetLocalId(localId);
    CFileFolderInfo rename = Moved(CMD_LOCAL_FILE_RENAME, synced, renamed);
    rename.SetLocalId(localId);
    ASSERT_EQ(Submit(download), FFOM_ACCEPTED);
    ASSERT_EQ(Submit(rename), FFOM_ACCEPTED);
    RunQueued();

    ASSERT_EQ(ReadLocal("r2.txt"), "edited again");
    CFileFolderOperation* server = FileRow(Local("r2.txt"), true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetRevision(), latest.revision());
    EXPECT_TRUE(HashStringsEqual(server->GetHash(), Utf8ToWide(latest.hash())));
    ServerDelete("/r2.txt");
    SubmitAndRun(Change(CMD_LOCAL_DELETE, latest));
    EXPECT_TRUE(LocalNames().empty());
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The other order: the server renamed a file and then edited it, and one
// listing queued the rename, whose item names the edited content, and the
// download after it. Until the download the file holds the content it was
// synced with: the rename keeps that content in the rows, so the download
// finds no edit here and sets nothing aside.
TEST_F(LocalItemTest, ARenameListedWithALaterEditKeepsTheFilesContentUntilItsDownload) {
    const ServiceItem synced = SyncedFile("r.txt", "as synced");
    ServerMove("/r.txt", "name=r2.txt");
    ServerFile("/r2.txt", "edited there");
    const ServiceItem latest = Now("/r2.txt");
    ASSERT_GT(latest.revision(), synced.revision());
    const uint64_t localId = FileRow(Local("r.txt"))->GetLocalId();
    CFileFolderInfo rename = Moved(CMD_LOCAL_FILE_RENAME, synced, latest);
    rename.SetLocalId(localId);
    CFileFolderInfo download = Change(CMD_DOWNLOAD_CHANGED_FILE, latest);
    download.SetLocalId(localId);
    ASSERT_EQ(Submit(rename), FFOM_ACCEPTED);
    ASSERT_EQ(Submit(download), FFOM_ACCEPTED);
    RunQueued();

    EXPECT_EQ(LocalNames(), std::vector<std::string>{"r2.txt"});
    EXPECT_EQ(ReadLocal("r2.txt"), "edited there");
    CFileFolderOperation* server = FileRow(Local("r2.txt"), true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetRevision(), latest.revision());
    EXPECT_TRUE(HashStringsEqual(server->GetHash(), Utf8ToWide(latest.hash())));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A pass over the disk found the file moved with its folder, renamed here,
// and queued its edit under the folder's old place while the folder's rename
// goes up apart: the edit goes up from where the file lies now.
TEST_F(LocalItemTest, AnEditQueuedUnderItsFoldersOldPlaceGoesUpFromTheNewOne) {
    SyncedFolder("f");
    SyncedFile("f/a.txt", "as synced");
    CFileFolderOperation* row = FileRow(Local("f/a.txt"));
    ASSERT_NE(row, nullptr);
    CFileFolderInfo edit = Change(CMD_UPLOAD_CHANGED_FILE, row->GetServiceItem());
    edit.SetLocalId(row->GetLocalId());
    RenameOnDisk("f", "g");
    WriteLocal("g/a.txt", "edited after the rename");
    MoveFolderRows("f", "g", false);
    SubmitAndRun(edit);

    EXPECT_TRUE(ServerHas("/f/a.txt", "edited after the rename"));
    EXPECT_EQ(ReadLocal("g/a.txt"), "edited after the rename");
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The server renamed the folder and moved the file out of it into another;
// the folder's rename ran here first, and the file's row was written back
// under the old name after it (a change's row write). The file's move names
// the new parent already: the folder its row lies in says where it is.
TEST_F(LocalItemTest, AFileMovedOutOfARenamedFolderGoesFromWhereItsRowsFolderIs) {
    const ServiceItem folder = SyncedFolder("a");
    SyncedFolder("c");
    const ServiceItem file = SyncedFile("a/f.txt", "inside");
    ServerMove("/a", "name=b");
    ServerMove("/b/f.txt", "to=/c");
    SubmitAndRun(Moved(CMD_LOCAL_FOLDER_RENAME, folder, Now("/b")));
    ASSERT_EQ(ReadLocal("b/f.txt"), "inside");
    CFileFolderOperation* row = FileRow(Local("b/f.txt"));
    ASSERT_NE(row, nullptr);
    row->SetPath(Local("a/f.txt"));
    ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
    CFileFolderInfo move = Moved(CMD_LOCAL_FILE_MOVE, file, Now("/c/f.txt"));
    move.SetLocalId(row->GetLocalId());
    move.SetLocalParentId(row->GetLocalParentId());
    SubmitAndRun(move);

    EXPECT_EQ(ReadLocal("c/f.txt"), "inside");
    EXPECT_FALSE(OnDisk("b/f.txt"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A manager that takes a step of the test's, once, when a command moves the
// record's pending path: after the command's move reached the disk and
// before its rows follow.
class SteppingManager : public CFileFolderOperationsManager {
public:
    HRESULT MovePendingPath(const std::u16string& oldPath, const std::u16string& newPath,
                            bool folder, const std::u16string& syncFolder) override {
        if (const std::function<void()> run = std::exchange(step, nullptr)) {
            run();
        }
        return CFileFolderOperationsManager::MovePendingPath(oldPath, newPath, folder, syncFolder);
    }
    std::function<void()> step;
};

// The server moved the synced folder "a" (holding f.txt) into "d"; the
// manager takes the test's step as the command carrying that out here runs.
class ServersFolderMoveTest : public LocalItemTest {
protected:
    void SetUp() override {
        LocalItemTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&stepping)));
        ReplaceManager(stepping);
        into = SyncedFolder("d");
        folder = SyncedFolder("a");
        file = SyncedFile("a/f.txt", "inside");
        ServerMove("/a", "to=/d");
        localId = FolderRow(Local("a"))->GetLocalId();
    }
    void RunTheMove() {
        CFileFolderInfo move =
            Moved(CMD_LOCAL_FOLDER_MOVE, folder, Target(folder, "d/a", into.id()));
        move.SetLocalId(localId);
        SubmitAndRun(move);
    }
    // The handler's report of the folder at "b" now, moved from where item is.
    CFileFolderInfo MovedToB(const ServiceItem& item) {
        CFileFolderInfo moveHere = Moved(CMD_SERVER_FOLDER_MOVE, item, Target(item, "b", 0));
        moveHere.SetLocalId(localId);
        return moveHere;
    }

    SteppingManager* stepping = nullptr;
    ServiceItem into, folder, file;
    uint64_t localId = 0;
};

// The server moved the file out of the folder too, and that move runs here
// meanwhile: the file waits for the folder's rows, then goes from where the
// folder's move put it instead of coming down anew beside itself.
TEST_F(ServersFolderMoveTest, AFileMovedOutOfTheMovingFolderGoesFromItsNewPlace) {
    ServerMove("/d/a/f.txt", "to=/");
    CFileFolderInfo fileMove = Moved(CMD_LOCAL_FILE_MOVE, file, Now("/f.txt"));
    fileMove.SetLocalId(FileRow(Local("a/f.txt"))->GetLocalId());
    stepping->step = [&] {
        ASSERT_EQ(Submit(fileMove), FFOM_ACCEPTED);
        pool.RunQueued(1);
    };
    RunTheMove();
    RunQueued();

    EXPECT_EQ(ReadLocal("f.txt"), "inside");
    EXPECT_FALSE(OnDisk("d/a/f.txt"));
    EXPECT_TRUE(HasFileRows("f.txt"));
    EXPECT_EQ(FileRow(Local("d/a/f.txt"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// Moved away here instead at that moment, its report (going from the old
// rows) queued behind the server's move: the folder is not gone, and goes
// up where the user put it.
TEST_F(ServersFolderMoveTest, AFolderMovedHereWhileItRanIsNotDeleted) {
    stepping->step = [&] {
        RenameOnDisk("d/a", "b");
        EXPECT_EQ(Submit(MovedToB(folder)), FFOM_ACCEPTED);
    };
    RunTheMove();

    EXPECT_TRUE(ServerHas("/b/f.txt", "inside"));
    EXPECT_EQ(ReadLocal("b/f.txt"), "inside");
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// Renamed here at that moment with its report still on the way: the folder
// lies elsewhere, so it is not gone, and the report sends the rename once it
// comes.
TEST_F(ServersFolderMoveTest, AFolderRenamedHereAsItEndsIsNotDeleted) {
    stepping->step = [&] { RenameOnDisk("d/a", "b"); };
    RunTheMove();
    ASSERT_TRUE(ServerHas("/d/a/f.txt", "inside"));

    SubmitAndRun(MovedToB(Now("/d/a")));
    EXPECT_TRUE(ServerHas("/b/f.txt", "inside"));
    EXPECT_EQ(ReadLocal("b/f.txt"), "inside");
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A new server folder that two passes bring (the push feed and a scan) is
// made once: renamed here after the first made it, with the rename queued
// behind the second, it is not made again at its old name.
TEST_F(LocalItemTest, AServerFolderMadeAlreadyIsNotMadeAgainAfterARenameHere) {
    const ServiceItem folder = NewServerFolder("/n");
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, folder));
    ASSERT_TRUE(std::filesystem::is_directory(Host("n")));
    RenameOnDisk("n", "m");
    ASSERT_EQ(Submit(Change(CMD_LOCAL_FOLDER_CREATE, folder)), FFOM_ACCEPTED);
    CFileFolderInfo rename = Moved(CMD_SERVER_FOLDER_RENAME, folder, Target(folder, "m", 0));
    rename.SetLocalId(FolderRow(Local("n"))->GetLocalId());
    ASSERT_EQ(Submit(rename), FFOM_ACCEPTED);
    RunQueued();

    EXPECT_FALSE(OnDisk("n"));
    EXPECT_TRUE(std::filesystem::is_directory(Host("m")));
    EXPECT_TRUE(ServerItem("/m").has_value());
    EXPECT_FALSE(ServerItem("/n").has_value());
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The same, deleted here after the first made it: the deletion's report
// still waits for its cooldown, and the folder is not made again.
TEST_F(LocalItemTest, AServerFolderMadeAlreadyIsNotMadeAgainAfterADeletionHere) {
    const ServiceItem folder = NewServerFolder("/n");
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, folder));
    ASSERT_TRUE(std::filesystem::is_directory(Host("n")));
    std::filesystem::remove(Host("n"));
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, folder));

    EXPECT_FALSE(OnDisk("n"));
    EXPECT_NE(FolderRow(Local("n")), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The same, renamed here while the second creation runs, after it found the
// folder at its place: it is not made again there.
TEST_F(LocalItemTest, AServerFolderMadeAlreadyIsNotMadeAgainWhenRenamedAsTheSecondRuns) {
    const ServiceItem folder = NewServerFolder("/n");
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, folder));
    ASSERT_TRUE(std::filesystem::is_directory(Host("n")));
    bank->beforeLocalFolderUpdate = [&] { RenameOnDisk("n", "m"); };
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, folder));

    EXPECT_FALSE(OnDisk("n"));
    EXPECT_TRUE(std::filesystem::is_directory(Host("m")));
}

// The same, the second creation listed again after the server moved the
// folder (a listing from an earlier point) and the move ran here: the rows
// keep the move's parent, and a rename here leaves the folder where it is.
TEST_F(LocalItemTest, AServerFolderMadeAndMovedKeepsItsPlaceWhenItsCreationComesAgain) {
    SyncedFolder("a");
    const ServiceItem folder = NewServerFolder("/a/n");
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, folder));
    ServerMove("/a/n", "to=/");
    CFileFolderInfo move = Moved(CMD_LOCAL_FOLDER_MOVE, folder, Now("/n"));
    move.SetLocalId(FolderRow(Local("a/n"))->GetLocalId());
    SubmitAndRun(move);
    ASSERT_TRUE(std::filesystem::is_directory(Host("n")));
    // The listing knows the item: the creation names its row.
    CFileFolderInfo again = Change(CMD_LOCAL_FOLDER_CREATE, folder);
    again.SetLocalId(FolderRow(Local("n"))->GetLocalId());
    SubmitAndRun(again);
    EXPECT_FALSE(OnDisk("a/n"));
    for (const bool server : {false, true}) {
        CFileFolderOperation* row = FolderRow(Local("n"), server);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->GetServerParentId(), Now("/n").parent_serviceitem_id()) << server;
    }
}

// A folder already on disk is the folder wanted; a file in its place is not.
TEST_F(LocalItemTest, AFolderInThePlaceIsTakenAFileIsNot) {
    std::filesystem::create_directories(Host("n"));
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, NewServerFolder("/n")));
    EXPECT_TRUE(HasFolderRows("n"));

    WriteLocal("f", "a file");
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, NewServerFolder("/f")));
    EXPECT_EQ(ReadLocal("f"), "a file");
    EXPECT_EQ(FolderRow(Local("f"), true), nullptr);
}

TEST_F(LocalItemTest, AServerRenameOfAFolderRenamesItAndEveryRowBelow) {
    const ServiceItem folder = SyncedFolder("f");
    SyncedFolder("f/sub");
    SyncedFile("f/sub/a.txt", "alpha");
    ServerMove("/f", "name=g");
    SubmitAndRun(Moved(CMD_LOCAL_FOLDER_RENAME, folder, Now("/g")));

    EXPECT_FALSE(OnDisk("f"));
    EXPECT_EQ(ReadLocal("g/sub/a.txt"), "alpha");
    EXPECT_TRUE(HasFolderRows("g"));
    EXPECT_TRUE(HasFolderRows("g/sub"));
    EXPECT_TRUE(HasFileRows("g/sub/a.txt"));
    EXPECT_EQ(FolderRow(Local("f"), true), nullptr);
    EXPECT_EQ(FileRow(Local("f/sub/a.txt"), true), nullptr);
}

// The server moved a folder under a folder this machine excludes: its local
// copy goes, and the server's rows follow it as excluded.
TEST_F(LocalItemTest, AFolderMovedUnderAnExcludedFolderIsExcluded) {
    const ServiceItem excluded = SyncedFolder("ex");
    CFileFolderOperation* row = Record(excluded);
    row->SetSelectiveSync(1);
    ASSERT_EQ(bank->UpdateServerFolder(row, true, false), S_OK);
    const ServiceItem folder = SyncedFolder("f");
    SyncedFile("f/a.txt", "a");
    ServerMove("/f", "to=/ex");
    CFileFolderInfo change = Moved(CMD_LOCAL_FOLDER_MOVE, folder, Now("/ex/f"));
    change.SetLocalId(FolderRow(Local("f"))->GetLocalId());
    SubmitAndRun(change);

    EXPECT_FALSE(OnDisk("f"));
    EXPECT_FALSE(OnDisk("ex/f"));
    EXPECT_EQ(FolderRow(Local("f")), nullptr);
    EXPECT_EQ(FileRow(Local("f/a.txt")), nullptr);
    CFileFolderOperation* moved = FolderRow(Local("ex/f"), true);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetSelectiveSync(), 1);
    EXPECT_TRUE(ServerHas("/ex/f/a.txt", "a"));
}

// The server made a folder and moved a synced one into it, and the move runs
// before the new folder's creation (its rows are not in the cache yet): the
// folder is moved on the disk, not taken for excluded, unless a folder above
// the new one is.
TEST_F(LocalItemTest, AFolderMovedIntoAFolderNotInTheCacheYetStaysOnTheDisk) {
    struct Case {
        const char* name;
        bool aboveExcluded;
    };
    for (const Case& c : {Case{"kept", false}, Case{"excluded above", true}}) {
        SCOPED_TRACE(c.name);
        const std::string top = std::string("top-") + (c.aboveExcluded ? "x" : "k");
        const ServiceItem above = SyncedFolder(top);
        if (c.aboveExcluded) {
            CFileFolderOperation* row = Record(above);
            row->SetSelectiveSync(1);
            ASSERT_EQ(bank->UpdateServerFolder(row, true, false), S_OK);
        }
        const std::string from = top + "-f";
        const ServiceItem folder = SyncedFolder(from);
        SyncedFile(from + "/a.txt", "a");
        NewServerFolder("/" + top + "/new");
        ServerMove("/" + from, "to=/" + top + "/new");
        CFileFolderInfo change =
            Moved(CMD_LOCAL_FOLDER_MOVE, folder, Now("/" + top + "/new/" + from));
        change.SetLocalId(FolderRow(Local(from))->GetLocalId());
        SubmitAndRun(change);

        const std::string to = top + "/new/" + from;
        EXPECT_FALSE(OnDisk(from));
        EXPECT_EQ(OnDisk(to + "/a.txt"), !c.aboveExcluded);
        CFileFolderOperation* moved = FolderRow(Local(to), true);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved->GetSelectiveSync(), c.aboveExcluded ? 1U : 0U);
        EXPECT_TRUE(ServerHas("/" + to + "/a.txt", "a"));
    }
}

// As above, with the folder above the new one deleted here (its report not
// handled yet): the new folder cannot be made, the move fails, and the moved
// folder stays where it was with its file, not excluded.
TEST_F(LocalItemTest, AFolderMoveWhoseNewTargetFolderCannotBeMadeLeavesItInPlace) {
    SyncedFolder("top");
    const ServiceItem folder = SyncedFolder("f");
    SyncedFile("f/a.txt", "a");
    NewServerFolder("/top/new");
    ServerMove("/f", "to=/top/new");
    std::filesystem::remove_all(Host("top"));
    CFileFolderInfo change = Moved(CMD_LOCAL_FOLDER_MOVE, folder, Now("/top/new/f"));
    change.SetLocalId(FolderRow(Local("f"))->GetLocalId());
    SubmitAndRun(change);

    EXPECT_EQ(ReadLocal("f/a.txt"), "a");
    EXPECT_FALSE(OnDisk("top"));
    CFileFolderOperation* row = FolderRow(Local("f"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetSelectiveSync(), 0U);
}

// The server moved a file under a folder this machine excludes: the local
// copy goes with its local row (left behind, the row would read as a local
// deletion of the server's file); one changed here is kept and sent up.
TEST_F(LocalItemTest, AFileMovedUnderAnExcludedFolderLeavesTheDisk) {
    const ServiceItem excluded = SyncedFolder("ex");
    CFileFolderOperation* row = Record(excluded);
    row->SetSelectiveSync(1);
    ASSERT_EQ(bank->UpdateServerFolder(row, true, false), S_OK);
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited" : "in step");
        const std::string name = edited ? "edited.txt" : "same.txt";
        const ServiceItem item = SyncedFile(name, "synced");
        if (edited) {
            WriteLocal(name, "changed here");
        }
        ServerMove("/" + name, "to=/ex");
        SubmitAndRun(Moved(CMD_LOCAL_FILE_MOVE, item, Now("/ex/" + name)));

        EXPECT_FALSE(OnDisk(name));
        EXPECT_EQ(FileRow(Local(name)), nullptr);
        EXPECT_NE(FileRow(Local("ex/" + name), true), nullptr);
        EXPECT_TRUE(ServerHas("/ex/" + name, "synced"));
        EXPECT_EQ(ServerHas("/edited (conflict copy).txt", "changed here"), edited);
    }
    EXPECT_EQ(ReadLocal("edited (conflict copy).txt"), "changed here");
    EXPECT_FALSE(ServerItem("/same.txt").has_value());
}

// The server made a folder and deleted it at once, and two passes brought
// the folder: one record made it, the other's creation was replaced by the
// deletion before it ran, under the placeholder path that never reached the
// disk. The deletion takes the folder that was made.
TEST_F(LocalItemTest, AServerDeletionOfAFolderBroughtTwiceDeletesTheOneMade) {
    const ServiceItem folder = NewServerFolder("/n");
    SubmitAndRun(Change(CMD_LOCAL_FOLDER_CREATE, folder));
    ASSERT_TRUE(std::filesystem::is_directory(Host("n")));
    ASSERT_EQ(Submit(Change(CMD_LOCAL_FOLDER_CREATE, folder)), FFOM_ACCEPTED);
    ServerDelete("/n");
    ASSERT_EQ(Submit(Change(CMD_LOCAL_DELETE, folder)), FFOM_ACCEPTED);
    RunQueued();

    EXPECT_FALSE(OnDisk("n"));
    EXPECT_EQ(FolderRow(Local("n")), nullptr);
    EXPECT_EQ(FolderRow(Local("n"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder the server deleted that is gone from the disk already: only its
// rows go, and that is no failure.
TEST_F(LocalItemTest, AFolderGoneFromDiskAlreadyLosesOnlyItsRows) {
    const ServiceItem folder = SyncedFolder("d");
    SyncedFile("d/a.txt", "a");
    std::filesystem::remove_all(Host("d"));
    ServerDelete("/d");
    SubmitAndRun(Change(CMD_LOCAL_DELETE, folder));

    EXPECT_EQ(FolderRow(Local("d"), true), nullptr);
    EXPECT_EQ(FileRow(Local("d/a.txt"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

}  // namespace
}  // namespace cmdtest
