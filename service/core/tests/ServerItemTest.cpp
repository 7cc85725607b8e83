// Local structure changes carried to the server: a new folder, moves,
// renames and deletions of files and folders, and leaving a share; the cache
// follows the server's answer. Faults of the server or the connection end in
// success after another attempt.
#include "service/backend/PyrelClient.h"
#include "service/core/tests/ItemCommandFixture.h"

namespace cmdtest {
namespace {

class ServerItemTest : public ItemCommandTest {
protected:
    // A folder made here as "n" with its local row, renamed on the disk to
    // "m" at once: the creation and the rename its reports queue.
    struct RenamedAtOnce {
        CFileFolderInfo creation, rename;
    };
    RenamedAtOnce FolderNRenamedToM() {
        std::filesystem::create_directories(Host("m"));
        const ServiceItem item = LocalFolderItem("n");
        EXPECT_EQ(bank->AddLocalFolder(Record(item), true), S_OK);
        const uint64_t localId = FolderRow(Local("n"))->GetLocalId();
        RenamedAtOnce made{Change(CMD_SERVER_FOLDER_CREATE, item),
                           Moved(CMD_SERVER_FOLDER_RENAME, item, Target(item, "m", 0))};
        made.creation.SetLocalId(localId);
        made.rename.SetLocalId(localId);
        return made;
    }
    // One local change of a kind, made on disk; the change record and a check
    // of what the server and the cache hold once it has gone through.
    struct Made {
        CFileFolderInfo change;
        std::function<void()> check;
    };
    Made Make(int32_t kind, const std::string& tag) {
        switch (kind) {
            case CMD_SERVER_FOLDER_CREATE: {
                const std::string name = "n" + tag;
                std::filesystem::create_directories(Host(name));
                ServiceItem item;
                item.set_type(vxschema::kavora::FOLDER);
                item.set_name(name);
                item.set_path(N(Local(name)));
                return {Change(kind, item), [this, name] {
                            EXPECT_TRUE(ServerItem("/" + name + "/").has_value());
                            ASSERT_TRUE(HasFolderRows(name));
                            EXPECT_NE(FolderRow(Local(name), true)->GetServerId(), 0u);
                        }};
            }
            case CMD_SERVER_FILE_MOVE: {
                const ServiceItem folder = SyncedFolder("d" + tag);
                const std::string from = "a" + tag + ".txt", to = "d" + tag + "/a" + tag + ".txt";
                const ServiceItem item = SyncedFile(from, "moved " + tag);
                RenameOnDisk(from, to);
                return {Moved(kind, item, Target(item, to, folder.id())), [this, from, to, tag] {
                            EXPECT_TRUE(ServerHas("/" + to, "moved " + tag));
                            EXPECT_EQ(ReadLocal(to), "moved " + tag);
                            EXPECT_FALSE(ServerItem("/" + from).has_value());
                            EXPECT_TRUE(HasFileRows(to));
                            EXPECT_EQ(FileRow(Local(from), true), nullptr);
                        }};
            }
            case CMD_SERVER_FILE_RENAME: {
                const std::string from = "r" + tag + ".txt", to = "s" + tag + ".txt";
                const ServiceItem item = SyncedFile(from, "renamed " + tag);
                RenameOnDisk(from, to);
                return {Moved(kind, item, Target(item, to, 0)), [this, from, to, tag] {
                            EXPECT_TRUE(ServerHas("/" + to, "renamed " + tag));
                            EXPECT_EQ(ReadLocal(to), "renamed " + tag);
                            EXPECT_FALSE(ServerItem("/" + from).has_value());
                            EXPECT_TRUE(HasFileRows(to));
                        }};
            }
            case CMD_SERVER_FOLDER_RENAME: {
                const std::string from = "f" + tag, to = "g" + tag;
                const ServiceItem item = SyncedFolder(from);
                SyncedFile(from + "/in.txt", "in " + tag);
                RenameOnDisk(from, to);
                return {Moved(kind, item, Target(item, to, 0)), [this, from, to, tag] {
                            EXPECT_TRUE(ServerHas("/" + to + "/in.txt", "in " + tag));
                            EXPECT_EQ(ReadLocal(to + "/in.txt"), "in " + tag);
                            EXPECT_TRUE(HasFolderRows(to));
                            EXPECT_TRUE(HasFileRows(to + "/in.txt"));
                            EXPECT_EQ(FileRow(Local(from + "/in.txt"), true), nullptr);
                        }};
            }
            case CMD_SERVER_FOLDER_MOVE: {
                const std::string from = "m" + tag, parent = "p" + tag, to = parent + "/" + from;
                const ServiceItem item = SyncedFolder(from);
                const ServiceItem target = SyncedFolder(parent);
                SyncedFile(from + "/in.txt", "in " + tag);
                RenameOnDisk(from, to);
                return {Moved(kind, item, Target(item, to, target.id())), [this, to, tag] {
                            EXPECT_TRUE(ServerHas("/" + to + "/in.txt", "in " + tag));
                            EXPECT_EQ(ReadLocal(to + "/in.txt"), "in " + tag);
                            EXPECT_TRUE(HasFolderRows(to));
                            EXPECT_TRUE(HasFileRows(to + "/in.txt"));
                        }};
            }
            case CMD_SERVER_FILE_DELETE: {
                const std::string name = "x" + tag + ".txt";
                const ServiceItem item = SyncedFile(name, "gone " + tag);
                std::filesystem::remove(Host(name));
                return {Change(kind, item), [this, name] {
                            EXPECT_FALSE(ServerItem("/" + name).has_value());
                            EXPECT_EQ(FileRow(Local(name), true), nullptr);
                            EXPECT_EQ(FileRow(Local(name), false), nullptr);
                        }};
            }
            default: {
                const std::string name = "y" + tag;
                const ServiceItem item = SyncedFolder(name);
                SyncedFile(name + "/in.txt", "gone " + tag);
                std::filesystem::remove_all(Host(name));
                return {Change(CMD_SERVER_FOLDER_DELETE, item), [this, name] {
                            EXPECT_FALSE(ServerItem("/" + name + "/").has_value());
                            EXPECT_FALSE(ServerItem("/" + name + "/in.txt").has_value());
                            EXPECT_EQ(FolderRow(Local(name), true), nullptr);
                            EXPECT_EQ(FileRow(Local(name + "/in.txt"), true), nullptr);
                        }};
            }
        }
    }

    static constexpr int32_t kKinds[] = {
        CMD_SERVER_FOLDER_CREATE, CMD_SERVER_FILE_MOVE,   CMD_SERVER_FILE_RENAME,
        CMD_SERVER_FOLDER_RENAME, CMD_SERVER_FOLDER_MOVE, CMD_SERVER_FILE_DELETE,
        CMD_SERVER_FOLDER_DELETE,
    };
};

TEST_F(ServerItemTest, EachKindOfChangeReachesTheServerAndTheCache) {
    for (const int32_t kind : kKinds) {
        SCOPED_TRACE(kind);
        Made made = Make(kind, std::to_string(kind));
        ASSERT_EQ(SubmitAndRun(made.change), FFOM_ACCEPTED);
        made.check();
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// A move or rename names the place it sends the item to before the server
// answers: the server may list the change first, and the listing's merge
// knows it as our own by that place even when the item has moved here since.
TEST_F(ServerItemTest, AMoveOrRenameRecordsWhereItSendsTheItemBeforeTheServerAnswers) {
    const std::pair<int32_t, std::string> kinds[] = {
        {CMD_SERVER_FILE_MOVE, "d2/a2.txt"},
        {CMD_SERVER_FILE_RENAME, "s3.txt"},
        {CMD_SERVER_FOLDER_RENAME, "g4"},
        {CMD_SERVER_FOLDER_MOVE, "p5/m5"},
    };
    int tag = 2;
    for (const auto& [kind, to] : kinds) {
        SCOPED_TRACE(kind);
        Made made = Make(kind, std::to_string(tag++));
        Fault("kind=delay_answer&count=1");
        ASSERT_EQ(Submit(made.change), FFOM_ACCEPTED);
        RunQueuedReleasingHeld([&, &to = to] {
            CFileFolderOperation* pending = nullptr;
            if (manager->FindOperation(Local(to), &pending) != FFOM_FOUND) {
                ASSERT_EQ(manager->FindOperation(made.change.GetPath(), &pending), FFOM_FOUND);
            }
            EXPECT_EQ(pending->GetSentPath(), Local(to));
            pending->Release();
        });
        made.check();
    }
}

TEST_F(ServerItemTest, TransientFaultsOfEachKindEndInSuccess) {
    for (const int32_t kind : kKinds) {
        for (const TransientFault& fault : TransientFaults()) {
            SCOPED_TRACE(std::to_string(kind) + " " + fault.name);
            Made made = Make(kind, std::to_string(kind) + fault.name);
            Fault(fault.query);
            ASSERT_EQ(Submit(made.change), FFOM_ACCEPTED);
            RunQueuedReleasingAll();
            made.check();
        }
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
    EXPECT_FALSE(StoredToken().empty());
}

// A server that keeps failing: each change ends on the error list, and the
// disk and the server keep what they had.
TEST_F(ServerItemTest, APersistentFailureEndsOnTheErrorListWithNothingLost) {
    const ServiceItem item = SyncedFile("a.txt", "alpha");
    RenameOnDisk("a.txt", "b.txt");
    Fault("kind=status&status=500&count=1000");
    SubmitAndRun(Moved(CMD_SERVER_FILE_RENAME, item, Target(item, "b.txt", 0)));
    EXPECT_EQ(manager->GetErrorCount(), 1u);
    EXPECT_EQ(ReadLocal("b.txt"), "alpha");
    testbed->Admin("DELETE", "/faults?endpoint=" + N(endpointId));
    EXPECT_TRUE(ServerHas("/a.txt", "alpha"));
}

// A deletion the server answers with "not found" has reached its goal: the
// rows go and nothing is left on the error list.
TEST_F(ServerItemTest, ADeletionOfAnItemTheServerNoLongerHasIsDone) {
    const ServiceItem item = SyncedFile("a.txt", "alpha");
    std::filesystem::remove(Host("a.txt"));
    testbed->Admin("DELETE", "/items?vault=" + vaultIdText + "&path=/a.txt");
    SubmitAndRun(Change(CMD_SERVER_FILE_DELETE, item));

    EXPECT_FALSE(Logged("DELETE").empty());
    EXPECT_EQ(FileRow(Local("a.txt"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder renamed here and the folder above it renamed right after: the
// parent's report took the rename's record to the parent's new path before
// the rename ran, while the rows still lie under the old one until the
// parent's own rename runs. The rows below go along from where they lie;
// left there, the parent's rename would carry them to a place under the
// folder's old name, and a later deletion of the folder would find them
// "moved" and delete nothing on the server.
TEST_F(ServerItemTest, AFolderRenameAheadOfItsRowsTakesTheRowsBelowAlong) {
    SyncedFolder("up");
    const ServiceItem folder = SyncedFolder("up/f");
    SyncedFile("up/f/in.txt", "in");
    RenameOnDisk("up/f", "up/g");
    RenameOnDisk("up", "top");
    ServiceItem ahead = folder;
    ahead.set_path(N(Local("top/f")));
    CFileFolderInfo rename = Moved(CMD_SERVER_FOLDER_RENAME, ahead, Target(folder, "top/g", 0));
    rename.SetLocalId(FolderRow(Local("up/f"))->GetLocalId());
    SubmitAndRun(rename);

    EXPECT_TRUE(ServerHas("/up/g/in.txt", "in"));
    EXPECT_TRUE(HasFolderRows("up/g"));
    EXPECT_TRUE(HasFileRows("up/g/in.txt"));
    EXPECT_EQ(FileRow(Local("up/f/in.txt")), nullptr);
    EXPECT_EQ(FileRow(Local("up/f/in.txt"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder moved out of its parent here and the parent renamed right after:
// the parent's report took the move's record to the parent's new path before
// the move ran, while the rows still lie under the old one. The rows below go
// along from where they lie; left there, the parent's rename would carry them
// under its new name, and later changes below the moved folder would name
// places the server does not hold.
TEST_F(ServerItemTest, AFolderMoveAheadOfItsRowsTakesTheRowsBelowAlong) {
    SyncedFolder("up");
    const ServiceItem folder = SyncedFolder("up/f");
    SyncedFile("up/f/in.txt", "in");
    const ServiceItem into = SyncedFolder("into");
    RenameOnDisk("up/f", "into/f");
    RenameOnDisk("up", "top");
    ServiceItem ahead = folder;
    ahead.set_path(N(Local("top/f")));
    CFileFolderInfo move =
        Moved(CMD_SERVER_FOLDER_MOVE, ahead, Target(folder, "into/f", into.id()));
    move.SetLocalId(FolderRow(Local("up/f"))->GetLocalId());
    SubmitAndRun(move);

    EXPECT_TRUE(ServerHas("/into/f/in.txt", "in"));
    EXPECT_TRUE(HasFolderRows("into/f"));
    EXPECT_TRUE(HasFileRows("into/f/in.txt"));
    EXPECT_EQ(FileRow(Local("up/f/in.txt")), nullptr);
    EXPECT_EQ(FileRow(Local("up/f/in.txt"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder made here went up and was renamed here; a second pass with an
// older view of the disk (a scan) sends it up again: nothing is made on the
// server a second time.
TEST_F(ServerItemTest, AFolderGoneFromTheDiskIsNotMadeOnTheServerAgain) {
    Made made = Make(CMD_SERVER_FOLDER_CREATE, "x");
    SubmitAndRun(made.change);
    made.check();
    const ServiceItem folder = Now("/nx");
    RenameOnDisk("nx", "mx");
    CFileFolderInfo rename = Moved(CMD_SERVER_FOLDER_RENAME, folder, Target(folder, "mx", 0));
    rename.SetLocalId(FolderRow(Local("nx"))->GetLocalId());
    SubmitAndRun(rename);
    ASSERT_TRUE(ServerItem("/mx").has_value());
    ASSERT_FALSE(ServerItem("/nx").has_value());
    ASSERT_FALSE(OnDisk("nx"));

    SubmitAndRun(made.change);
    EXPECT_FALSE(ServerItem("/nx").has_value());
    EXPECT_TRUE(ServerItem("/mx").has_value());
    EXPECT_FALSE(OnDisk("nx"));
    EXPECT_TRUE(HasFolderRows("mx"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder made in a folder the server does not hold yet (its creation found
// it gone, the rename after it failed) is never made at the vault's root in
// its place: it waits on the error list, its rows unchanged.
TEST_F(ServerItemTest, AFolderWhoseParentTheServerDoesNotHoldIsNotMadeAtTheRoot) {
    std::filesystem::create_directories(Host("p/c"));
    const ServiceItem parentItem = LocalFolderItem("p");
    ASSERT_EQ(bank->AddLocalFolder(Record(parentItem), true), S_OK);
    const ServiceItem item = LocalFolderItem("p/c");
    SubmitAndRun(Change(CMD_SERVER_FOLDER_CREATE, item));
    EXPECT_FALSE(ServerItem("/c/").has_value());
    EXPECT_FALSE(ServerItem("/p/c/").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(Host("p/c")));
    EXPECT_FALSE(OnDisk("c"));
}

// A folder made here and renamed at once, whose rename was queued ahead of
// its creation (the first scan reported the folder late): the server never
// held it, so there is nothing to rename there; it is made at its new place.
TEST_F(ServerItemTest, AFolderRenamedAheadOfItsCreationIsMadeAtItsNewPlace) {
    const RenamedAtOnce folder = FolderNRenamedToM();
    ASSERT_EQ(Submit(folder.rename), FFOM_ACCEPTED);
    ASSERT_EQ(Submit(folder.creation), FFOM_ACCEPTED);
    RunQueued();

    EXPECT_TRUE(ServerItem("/m/").has_value());
    EXPECT_FALSE(ServerItem("/n/").has_value());
    EXPECT_TRUE(HasFolderRows("m"));
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The same with the rename reported once the creation had ended, having
// found the folder gone and dropped its row: it is made at its new place.
TEST_F(ServerItemTest, AFolderRenamedJustBeforeItsCreationRanIsMadeAtItsNewPlace) {
    const RenamedAtOnce folder = FolderNRenamedToM();
    SubmitAndRun(folder.creation);
    ASSERT_FALSE(ServerItem("/n/").has_value());

    SubmitAndRun(folder.rename);
    EXPECT_TRUE(ServerItem("/m/").has_value());
    EXPECT_TRUE(HasFolderRows("m"));
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder whose record runs before its parent's creation (moved into a
// folder made just before) waits for it, behind it in the queue: both end on
// the server, the folder inside its parent.
TEST_F(ServerItemTest, AFolderWaitsForItsParentsCreationStillToRun) {
    std::filesystem::create_directories(Host("p/c"));
    ASSERT_EQ(Submit(Change(CMD_SERVER_FOLDER_CREATE, LocalFolderItem("p/c"))), FFOM_ACCEPTED);
    ASSERT_EQ(Submit(Change(CMD_SERVER_FOLDER_CREATE, LocalFolderItem("p"))), FFOM_ACCEPTED);
    RunQueued();
    EXPECT_TRUE(ServerItem("/p/").has_value());
    EXPECT_TRUE(ServerItem("/p/c/").has_value());
    EXPECT_FALSE(ServerItem("/c/").has_value());
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder made here in a folder the server holds, whose local row lacks the
// server's id while the server's row at its path has it: the folder is made
// in it, as a file's upload finds its folder by path.
TEST_F(ServerItemTest, AFolderIsMadeInAParentWhoseLocalRowLacksTheServersId) {
    SyncedFolder("p");
    CFileFolderOperation* local = FolderRow(Local("p"));
    ASSERT_NE(local, nullptr);
    local->SetServerId(0);
    ASSERT_EQ(bank->UpdateLocalFolder(local, false, false), S_OK);
    std::filesystem::create_directories(Host("p/c"));
    SubmitAndRun(Change(CMD_SERVER_FOLDER_CREATE, LocalFolderItem("p/c")));
    EXPECT_TRUE(ServerItem("/p/c/").has_value());
    EXPECT_FALSE(ServerItem("/c/").has_value());
    EXPECT_TRUE(HasFolderRows("p/c"));
}

// A folder made here below a folder whose rename here ended after the
// rename of a folder above it was reported: that rename wrote the rows where
// the server still had them, and they reach the folder's place only when the
// rename above has run. The creation waits for it instead of failing for want
// of its parent's row.
TEST_F(ServerItemTest, AFolderWaitsForTheRenameAboveItsParentToBringTheRows) {
    const ServiceItem top = SyncedFolder("up");
    SyncedFolder("up/g");
    RenameOnDisk("up", "top");
    std::filesystem::create_directories(Host("top/g/c"));
    CFileFolderInfo rename = Moved(CMD_SERVER_FOLDER_RENAME, top, Target(top, "top", 0));
    rename.SetLocalId(FolderRow(Local("up"))->GetLocalId());
    ASSERT_EQ(Submit(rename), FFOM_ACCEPTED);
    ASSERT_EQ(Submit(Change(CMD_SERVER_FOLDER_CREATE, LocalFolderItem("top/g/c"))), FFOM_ACCEPTED);
    CFileFolderOperation* stale = FolderRow(Local("top/g"));
    ASSERT_NE(stale, nullptr);
    stale->SetPath(Local("up/g"));
    ASSERT_EQ(bank->UpdateLocalFolder(stale, false, false), S_OK);
    ASSERT_NE(FolderRow(Local("up/g")), nullptr);

    ASSERT_TRUE(pool.RunNewest());
    RunQueued();
    EXPECT_TRUE(ServerItem("/top/g/c/").has_value());
    EXPECT_TRUE(HasFolderRows("top/g/c"));
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder moved into a folder made just before, its move reported before
// that folder had a row (so without the destination's ids): the move finds
// the destination when it runs, waiting for its creation where that is still
// to run, and goes there instead of to the top of the vault.
TEST_F(ServerItemTest, AFolderMoveReportedBeforeItsDestinationHadARowGoesThere) {
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "destination synced by then" : "destination's creation queued");
        const std::string from = synced ? "m" : "k", into = synced ? "p" : "q";
        const ServiceItem item = SyncedFolder(from);
        SyncedFile(from + "/in.txt", "in " + from);
        if (synced) {
            SyncedFolder(into);
        } else {
            std::filesystem::create_directories(Host(into));
        }
        RenameOnDisk(from, into + "/" + from);
        ASSERT_EQ(Submit(Moved(CMD_SERVER_FOLDER_MOVE, item, Target(item, into + "/" + from, 0))),
                  FFOM_ACCEPTED);
        if (!synced) {
            ASSERT_EQ(Submit(Change(CMD_SERVER_FOLDER_CREATE, LocalFolderItem(into))),
                      FFOM_ACCEPTED);
        }
        RunQueued();

        EXPECT_TRUE(ServerHas("/" + into + "/" + from + "/in.txt", "in " + from));
        EXPECT_FALSE(ServerItem("/" + from + "/").has_value());
        EXPECT_EQ(ReadLocal(into + "/" + from + "/in.txt"), "in " + from);
        EXPECT_FALSE(OnDisk(from));
        EXPECT_TRUE(HasFolderRows(into + "/" + from));
    }
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A folder move whose destination's row, named when the move was reported,
// went since (a folder made here and renamed before it reached the server is
// made anew at its new place, with a row of its own): the move finds the
// destination at its path, as above, and is not dropped.
TEST_F(ServerItemTest, AFolderMoveWhoseDestinationsRowWentSinceFindsItAtItsPath) {
    const ServiceItem item = SyncedFolder("m");
    SyncedFile("m/in.txt", "in");
    SyncedFolder("p");
    RenameOnDisk("m", "p/m");
    CFileFolderInfo move = Moved(CMD_SERVER_FOLDER_MOVE, item, Target(item, "p/m", 0));
    move.SetNewLocalParentId(FolderRow(Local("p"))->GetLocalId() + 1000);
    SubmitAndRun(move);

    EXPECT_TRUE(ServerHas("/p/m/in.txt", "in"));
    EXPECT_FALSE(ServerItem("/m/").has_value());
    EXPECT_TRUE(HasFolderRows("p/m"));
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// With no row of the destination by then, and nothing on the way to bring
// one, the move is not sent: the folder stays where the user put it, and
// the server keeps it where it was.
TEST_F(ServerItemTest, AFolderMoveToAFolderWithNoRowIsNotSentToTheTop) {
    const ServiceItem item = SyncedFolder("m");
    SyncedFile("m/in.txt", "in");
    std::filesystem::create_directories(Host("q"));
    RenameOnDisk("m", "q/m");
    SubmitAndRun(Moved(CMD_SERVER_FOLDER_MOVE, item, Target(item, "q/m", 0)));

    EXPECT_TRUE(ServerHas("/m/in.txt", "in"));
    EXPECT_EQ(ReadLocal("q/m/in.txt"), "in");
    EXPECT_FALSE(OnDisk("m"));
    EXPECT_EQ(manager->GetErrorCount(), 1u);
}

// A back end that takes a move without an answer body: the client hands back
// the item as it was sent, in its new parent.
class BodilessMoveClient : public CPyrelClient {
public:
    int32_t MoveServiceItem(StrIn baseUrl, StrIn accessToken, const ServiceItem& item,
                            const uint64_t* newParentId, StrIn endpointId, ServiceItem* answer,
                            StrOut renewedToken, int32_t* httpStatus, int32_t* minorCode,
                            uint32_t attempt) override {
        const int32_t result =
            CPyrelClient::MoveServiceItem(baseUrl, accessToken, item, newParentId, endpointId,
                                          answer, renewedToken, httpStatus, minorCode, attempt);
        if (result == 0) {
            *answer = item;
            answer->set_parent_serviceitem_id(*newParentId);
        }
        return result;
    }
};

// Such an answer still names the old place: the moved file stays where the
// user put it and its rows follow it there.
TEST_F(ServerItemTest, AMoveAnsweredWithoutABodyLeavesTheFileAtItsTarget) {
    auto* client = new BodilessMoveClient();
    client->AddRef();
    client->Initialize(u"cmdthread-test", 15);
    pyrel::testing::ForgetClient();
    IPyrelClient* held = nullptr;
    ASSERT_EQ(PyrelClientHolder::GetClient(&held, client), S_OK);
    held->Release();

    const ServiceItem folder = SyncedFolder("d");
    const ServiceItem item = SyncedFile("a.txt", "alpha");
    RenameOnDisk("a.txt", "d/a.txt");
    SubmitAndRun(Moved(CMD_SERVER_FILE_MOVE, item, Target(item, "d/a.txt", folder.id())));

    EXPECT_EQ(ReadLocal("d/a.txt"), "alpha");
    EXPECT_FALSE(OnDisk("a.txt"));
    EXPECT_TRUE(HasFileRows("d/a.txt"));
    EXPECT_EQ(FileRow(Local("a.txt"), true), nullptr);
    EXPECT_TRUE(ServerHas("/d/a.txt", "alpha"));
    pyrel::testing::ForgetClient();
    client->Release();
}

// The vault may not sync: no request; a rename changes only the local row,
// a file deletion nothing.
// A new file listed at its place after the server's moves (the listing
// folded its creation with them while the file was not known here), accepted
// once an earlier listing's download brought it down at its first place: the
// copy is carried where the listing puts it. Taken for a copy that came down
// already, it stayed at the first place. A listing that names the file at
// an older place (one that did not fold moves) changes nothing.
TEST_F(ServerItemTest, AFileMovedThereThatCameDownAtItsFirstPlaceIsCarriedOn) {
    SyncedFolder("d");
    const ServiceItem synced = SyncedFile("a.txt", "made there");
    testbed->Admin("PUT", "/items?vault=" + vaultIdText + "&path=/a.txt&to=/d");
    const std::optional<ServiceItem> moved = ServerItem("/d/a.txt");
    ASSERT_TRUE(moved.has_value());
    ASSERT_EQ(moved->id(), synced.id());
    // The download took the newest revision, the move's, at the first place.
    CFileFolderOperation* rows = FileRow(Local("a.txt"), true);
    ASSERT_NE(rows, nullptr);
    rows->SetRevision(moved->revision());
    ASSERT_EQ(bank->UpdateServerFile(rows, false, false), S_OK);

    CFileFolderInfo stale = Change(CMD_DOWNLOAD_NEW_FILE, *moved);
    ASSERT_EQ(SubmitAndRun(stale), FFOM_ACCEPTED);
    EXPECT_EQ(ReadLocal("a.txt"), "made there");
    EXPECT_FALSE(ReadLocal("d/a.txt").has_value());

    CFileFolderInfo folded = Change(CMD_DOWNLOAD_NEW_FILE, *moved);
    folded.SetMovedSinceMade(true);
    ASSERT_EQ(SubmitAndRun(folded), FFOM_ACCEPTED);
    EXPECT_FALSE(ReadLocal("a.txt").has_value());
    EXPECT_EQ(ReadLocal("d/a.txt"), "made there");
    EXPECT_EQ(LocalNames("d"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(FileRow(Local("a.txt")), nullptr);
    ASSERT_NE(FileRow(Local("d/a.txt"), true), nullptr);
    EXPECT_EQ(FileRow(Local("d/a.txt"), true)->GetServerId(), synced.id());
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

TEST_F(ServerItemTest, AnUnboundVaultSendsNothing) {
    ASSERT_EQ(CVaultSettings(kSid, kAccount, vaultId.c_str()).SetBindState(false), S_OK);
    const ServiceItem item = SyncedFile("a.txt", "alpha");
    RenameOnDisk("a.txt", "b.txt");
    SubmitAndRun(Moved(CMD_SERVER_FILE_RENAME, item, Target(item, "b.txt", 0)));
    const ServiceItem gone = SyncedFile("c.txt", "gamma");
    SubmitAndRun(Change(CMD_SERVER_FILE_DELETE, gone));

    EXPECT_TRUE(Logged().empty());
    EXPECT_NE(FileRow(Local("b.txt"), false), nullptr);
    EXPECT_NE(FileRow(Local("c.txt"), true), nullptr);
    EXPECT_TRUE(ServerHas("/a.txt", "alpha"));
}

// A deleted file whose server row shows another path has moved since: no
// request. One that never got a server id loses only its rows.
TEST_F(ServerItemTest, DeletionsThatNeedNoRequest) {
    const ServiceItem moved = SyncedFile("a.txt", "alpha");
    CFileFolderOperation* row = FileRow(Local("a.txt"), true);
    ASSERT_NE(row, nullptr);
    row->SetPath(Local("elsewhere.txt"));
    ASSERT_EQ(bank->UpdateServerFile(row, false, false), S_OK);
    SubmitAndRun(Change(CMD_SERVER_FILE_DELETE, moved));

    WriteLocal("new.txt", "never sent");
    CFileFolderOperation* fresh = Record(LocalFileItem("new.txt"));
    ASSERT_EQ(bank->AddLocalFile(fresh, true), S_OK);
    ASSERT_EQ(bank->AddServerFile(fresh, true), S_OK);
    std::filesystem::remove(Host("new.txt"));
    SubmitAndRun(Change(CMD_SERVER_FILE_DELETE, LocalFileItem("new.txt")));

    EXPECT_TRUE(Logged("DELETE").empty());
    EXPECT_TRUE(ServerHas("/a.txt", "alpha"));
    EXPECT_EQ(FileRow(Local("new.txt"), true), nullptr);
}

// A shared folder at the root of the sync folder that this user may not
// delete is left instead: the share goes, the owner's folder stays.
TEST_F(ServerItemTest, ASharedRootFolderIsLeftNotDeleted) {
    const Values answer =
        testbed->Admin("POST", "/folders?vault=" + vaultIdText + "&path=/shared&shared=1");
    ASSERT_TRUE(answer.count("id"));
    const ServiceItem item = Now("/shared");
    std::filesystem::create_directories(Host("shared"));
    CFileFolderOperation* row = Record(item);
    row->SetSharedFlag(true);
    row->SetPermissions(1);
    ASSERT_EQ(bank->AddLocalFolder(row, true), S_OK);
    ASSERT_EQ(bank->AddServerFolder(row, false), S_OK);
    std::filesystem::remove_all(Host("shared"));
    SubmitAndRun(Change(CMD_SERVER_FOLDER_DELETE, item));

    EXPECT_EQ(Logged("contributors").size(), 1u);
    EXPECT_TRUE(Logged("DELETE\t/pyrel/").empty());
    EXPECT_EQ(FolderRow(Local("shared"), true), nullptr);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

}  // namespace
}  // namespace cmdtest
