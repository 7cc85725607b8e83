// The server listing merge over a real cache and a real sync folder.
#include <algorithm>
#include <map>
#include <set>

#include "include/PathUtils.h"

#include "service/cache/NodeBankRef.h"
#include "service/cache/tests/SyncFixture.h"

namespace {

using namespace syncfixture;
namespace kavora = vxschema::kavora;
using ServiceItem = CNodeBankRef::ServiceItem;

class NodeBankRefTest : public SyncFixture {
protected:
    // An item of the listing: path below the vault's root, '/'-separated.
    static ServiceItem Entry(uint64_t id, kavora::ChangeType change, const std::string& path,
                             uint32_t revision, bool folder = false, bool shared = false) {
        ServiceItem item;
        item.set_id(id);
        item.set_service_id(4711);
        item.set_change_type(change);
        item.set_path(path);
        item.set_name(path.substr(path.find_last_of('/') + 1));
        item.set_revision(revision);
        item.set_type(folder ? kavora::FOLDER : kavora::FILE);
        if (shared) {
            item.set_shared(true);
        }
        return item;
    }
    // An item the cache knows, in step; its server id.
    uint64_t Known(const std::string& relative, bool folder, uint32_t revision = 1,
                   const std::string& content = "x") {
        Synced(relative, folder, content, revision);
        return nextServerId;
    }
    std::vector<CFileFolderInfo> Merge(const std::vector<ServiceItem>& files,
                                       const std::vector<ServiceItem>& folders) {
        CNodeBankRef merge(bank, &manager);
        std::vector<CFileFolderInfo> records;
        EXPECT_EQ(merge.MergeServerItems(files, folders, kSid, kAccount, kVault, u"machine",
                                         sync + u"\\", records),
                  CNodeBankRef::kMergeDone);
        return records;
    }
    // Kinds of the records by the item's server id.
    static std::map<uint64_t, std::vector<int32_t>> KindsById(
        const std::vector<CFileFolderInfo>& records) {
        std::map<uint64_t, std::vector<int32_t>> kinds;
        for (const CFileFolderInfo& record : records) {
            kinds[record.GetServiceItem().id()].push_back(record.GetKind());
        }
        return kinds;
    }
};

TEST_F(NodeBankRefTest, EveryChangeTypeBecomesItsRecordOrNone) {
    using K = std::vector<int32_t>;
    const uint64_t updated = Known("upd.txt", false);
    const uint64_t deletedFile = Known("del.txt", false);
    const uint64_t deletedFolder = Known("deldir", true);
    const uint64_t renamed = Known("ren.txt", false);
    const uint64_t movedFolder = Known("mov", true);
    Known("dest", true);
    const uint64_t moveRenamed = Known("mr.txt", false);
    const uint64_t restoredKnown = Known("rk.txt", false);
    const uint64_t updatedFolder = Known("updir", true);
    const uint64_t sameRevision = Known("same.txt", false, 3);
    const uint64_t neverDownloaded = Known("nd.txt", false, 0);
    // Downloaded at the rename's revision but under the old name, and
    // renamed here already at that revision.
    const uint64_t cameUnrenamed = Known("dl.txt", false, 2);
    const uint64_t renamedAlready = Known("done2.txt", false, 2);
    // Downloaded past the rename (a download takes the newest revision),
    // still under the old name.
    const uint64_t cameUnrenamedPast = Known("past.txt", false, 4);
    // Downloaded at the move's revision but in the old folder (the vault's
    // root, whose id is 0), and moved here already at that revision.
    const uint64_t cameUnmoved = Known("cm.txt", false, 2);
    const uint64_t movedAlready = Known("dest/ma.txt", false, 2);
    const std::vector<ServiceItem> folders = {
        Entry(1, kavora::CREATED, "/newdir", 1, true),
        Entry(deletedFolder, kavora::DELETED, "/deldir", 2, true),
        Entry(movedFolder, kavora::MOVED, "/dest/mov", 2, true),
        Entry(updatedFolder, kavora::UPDATED, "/updir", 2, true),
    };
    const std::vector<ServiceItem> files = {
        Entry(2, kavora::CREATED, "/new.txt", 1),
        Entry(updated, kavora::UPDATED, "/upd.txt", 2),
        Entry(deletedFile, kavora::DELETED, "/del.txt", 2),
        Entry(renamed, kavora::RENAMED, "/ren2.txt", 2),
        Entry(moveRenamed, kavora::MOVE_RENAMED, "/dest/mr2.txt", 2),
        Entry(3, kavora::RESTORED, "/ru.txt", 2),
        Entry(restoredKnown, kavora::RESTORED, "/rk.txt", 2),
        Entry(4, kavora::MOVE_OVERWRITTEN, "/mo.txt", 2),
        Entry(sameRevision, kavora::UPDATED, "/same.txt", 3),
        Entry(neverDownloaded, kavora::UPDATED, "/nd.txt", 2),
        Entry(cameUnrenamed, kavora::RENAMED, "/dl2.txt", 2),
        Entry(renamedAlready, kavora::RENAMED, "/done2.txt", 2),
        Entry(cameUnrenamedPast, kavora::RENAMED, "/past2.txt", 3),
        Entry(cameUnrenamedPast, kavora::UPDATED, "/past2.txt", 4),
        Entry(cameUnmoved, kavora::MOVED, "/dest/cm.txt", 2),
        Entry(movedAlready, kavora::MOVED, "/dest/ma.txt", 2),
        // An item the cache does not know, listed twice: one download.
        Entry(5, kavora::UPDATED, "/twice.txt", 1),
        Entry(5, kavora::RENAMED, "/twice2.txt", 2),
    };
    const std::vector<CFileFolderInfo> records = Merge(files, folders);
    auto kinds = KindsById(records);
    EXPECT_EQ(kinds[1], K{CMD_LOCAL_FOLDER_CREATE});
    EXPECT_EQ(kinds[deletedFolder], K{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[movedFolder], K{CMD_LOCAL_FOLDER_MOVE});
    EXPECT_EQ(kinds[updatedFolder], K{});
    EXPECT_EQ(kinds[2], K{CMD_DOWNLOAD_NEW_FILE});
    EXPECT_EQ(kinds[updated], K{CMD_DOWNLOAD_CHANGED_FILE});
    EXPECT_EQ(kinds[deletedFile], K{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[renamed], K{CMD_LOCAL_FILE_RENAME});
    EXPECT_EQ(kinds[moveRenamed], K{CMD_LOCAL_FILE_MOVE});
    EXPECT_EQ(kinds[3], K{CMD_DOWNLOAD_NEW_FILE});
    EXPECT_EQ(kinds[restoredKnown], K{CMD_DOWNLOAD_NEW_FILE});
    EXPECT_EQ(kinds[4], K{});
    EXPECT_EQ(kinds[sameRevision], K{});
    EXPECT_EQ(kinds[neverDownloaded], K{CMD_DOWNLOAD_NEW_FILE});
    EXPECT_EQ(kinds[cameUnrenamed], K{CMD_LOCAL_FILE_RENAME});
    EXPECT_EQ(kinds[renamedAlready], K{});
    EXPECT_EQ(kinds[cameUnrenamedPast], K{CMD_LOCAL_FILE_RENAME});
    EXPECT_EQ(kinds[cameUnmoved], K{CMD_LOCAL_FILE_MOVE});
    EXPECT_EQ(kinds[movedAlready], K{});
    EXPECT_EQ(kinds[5], K{CMD_DOWNLOAD_NEW_FILE});
    for (const CFileFolderInfo& record : records) {
        const uint64_t id = record.GetServiceItem().id();
        EXPECT_EQ(record.GetSyncFolder(), sync + u"\\");
        EXPECT_EQ(record.GetVaultId(), kVault);
        EXPECT_EQ(record.GetAuxValue(), id == restoredKnown ? 2 : 0);
        if (id == renamed) {
            EXPECT_EQ(record.GetPath(), Path("ren.txt")) << "the item as the cache knows it";
            EXPECT_EQ(record.GetUpdatedPath(), Path("ren2.txt"));
            EXPECT_NE(record.GetLocalId(), 0u);
        }
        if (id == 5) {
            EXPECT_EQ(record.GetPath(), Path("twice2.txt"));
        }
    }
}

TEST_F(NodeBankRefTest, SeveralChangesOfOneItemFoldIntoTheLatest) {
    const uint64_t folder = Known("f", true);
    const std::vector<CFileFolderInfo> records =
        Merge({}, {Entry(folder, kavora::RENAMED, "/f7", 7, true),
                   Entry(folder, kavora::RENAMED, "/f5", 5, true)});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetKind(), CMD_LOCAL_FOLDER_RENAME);
    EXPECT_EQ(records[0].GetUpdatedPath(), Path("f7"));
}

// A file new to the cache when the listing of its creation and of the
// server's move after it was folded, and brought down since by an earlier
// listing's download: the download took the newest revision (the move's) at
// the creation's place, its local row written ahead of its server row. The
// folded creation at the move's place moves it there.
TEST_F(NodeBankRefTest, AFileThatCameDownAtItsMovesRevisionInTheOldPlaceIsMoved) {
    using K = std::vector<int32_t>;
    Known("d", true);
    // Only the local row so far: the server's is written right after it.
    auto cameDown = [&](const std::string& relative, uint32_t revision) {
        Write(relative, "x");
        CFileFolderOperation* row =
            Hold(nodebanktest::NewItem(Path(relative), false, 2, kSid, vault));
        const FileIdentity identity = Identity(host / relative);
        row->SetFsId(identity.inode);
        row->SetOsUpdatedAt(identity.lastWriteTime);
        row->SetHash(HashOf(relative));
        row->SetServerId(++nextServerId);
        row->SetRevision(revision);
        EXPECT_EQ(bank->AddLocalFile(row, true), S_OK);
        return nextServerId;
    };
    const uint64_t moved = cameDown("a.txt", 3);
    const uint64_t renamed = cameDown("b.txt", 2);
    const std::vector<CFileFolderInfo> records = Merge(
        {Entry(moved, kavora::CREATED, "/a.txt", 1), Entry(moved, kavora::MOVED, "/d/a.txt", 3),
         Entry(renamed, kavora::CREATED, "/b.txt", 1),
         Entry(renamed, kavora::RENAMED, "/c.txt", 2)},
        {});
    auto kinds = KindsById(records);
    EXPECT_EQ(kinds[moved], K{CMD_LOCAL_FILE_MOVE});
    EXPECT_EQ(kinds[renamed], K{CMD_LOCAL_FILE_RENAME});
    for (const CFileFolderInfo& record : records) {
        const bool isMove = record.GetServiceItem().id() == moved;
        EXPECT_EQ(record.GetPath(), Path(isMove ? "a.txt" : "b.txt"));
        EXPECT_EQ(record.GetUpdatedPath(), Path(isMove ? "d/a.txt" : "c.txt"));
    }
}

// The same file not known yet when the listing is folded: it is new at the
// move's place, marked so that a copy an earlier listing brings down at the
// creation's place meanwhile is carried there when the change is taken.
TEST_F(NodeBankRefTest, ANewFileFoldedWithItsMovesIsMarkedSo) {
    Known("d", true);
    const uint64_t moved = ++nextServerId, made = ++nextServerId;
    const std::vector<CFileFolderInfo> records = Merge(
        {Entry(moved, kavora::CREATED, "/n.txt", 1), Entry(moved, kavora::MOVED, "/d/n.txt", 2),
         Entry(made, kavora::CREATED, "/p.txt", 1)},
        {});
    ASSERT_EQ(records.size(), 2u);
    for (const CFileFolderInfo& record : records) {
        const bool isMoved = record.GetServiceItem().id() == moved;
        EXPECT_EQ(record.GetKind(), CMD_DOWNLOAD_NEW_FILE);
        EXPECT_EQ(record.GetPath(), Path(isMoved ? "d/n.txt" : "p.txt"));
        EXPECT_EQ(record.IsMovedSinceMade(), isMoved);
    }
}

TEST_F(NodeBankRefTest, AFolderMadeHereSinceItsCreationAndRenamesWereFoldedIsMoved) {
    Known("d", true);
    // Made here from an earlier listing: the local row only, as the
    // creation's command leaves it before it writes the server's.
    auto made = [&](const std::string& relative) {
        std::filesystem::create_directories(host / relative);
        CFileFolderOperation* row =
            Hold(nodebanktest::NewItem(Path(relative), true, 2, kSid, vault));
        row->SetFsId(Identity(host / relative).inode);
        row->SetServerId(++nextServerId);
        row->SetRevision(1);
        EXPECT_EQ(bank->AddLocalFolder(row, true), S_OK);
        return nextServerId;
    };
    const uint64_t renamed = made("n5");
    const uint64_t moved = made("m5");
    const std::vector<CFileFolderInfo> records =
        Merge({}, {Entry(renamed, kavora::CREATED, "/n5", 1, true),
                   Entry(renamed, kavora::RENAMED, "/n6", 2, true),
                   Entry(renamed, kavora::RENAMED, "/o7", 3, true),
                   Entry(moved, kavora::CREATED, "/m5", 1, true),
                   Entry(moved, kavora::MOVED, "/d/m5", 2, true)});
    auto kinds = KindsById(records);
    EXPECT_EQ(kinds[renamed], std::vector<int32_t>{CMD_LOCAL_FOLDER_RENAME});
    EXPECT_EQ(kinds[moved], std::vector<int32_t>{CMD_LOCAL_FOLDER_MOVE});
    for (const CFileFolderInfo& record : records) {
        const bool isMove = record.GetServiceItem().id() == moved;
        EXPECT_EQ(record.GetPath(), Path(isMove ? "m5" : "n5"));
        EXPECT_EQ(record.GetUpdatedPath(), Path(isMove ? "d\\m5" : "o7"));
    }
}

TEST_F(NodeBankRefTest, ASharedItemDeletedHereAndCreatedThereIsAMove) {
    const uint64_t shared = Known("s1", true);
    const std::vector<CFileFolderInfo> records =
        Merge({}, {Entry(shared, kavora::DELETED, "/s1", 3, true, true),
                   Entry(shared, kavora::CREATED, "/s2", 3, true, true)});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetKind(), CMD_LOCAL_FOLDER_MOVE);
    EXPECT_EQ(records[0].GetPath(), Path("s1"));
    EXPECT_EQ(records[0].GetUpdatedPath(), Path("s2"));
}

TEST_F(NodeBankRefTest, ADeletedFolderIsNotCreatedAgainByTheSameListing) {
    const uint64_t folder = Known("gone", true);
    const std::vector<CFileFolderInfo> records =
        Merge({}, {Entry(folder, kavora::CREATED, "/gone", 2, true),
                   Entry(folder, kavora::DELETED, "/gone", 3, true)});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetKind(), CMD_LOCAL_DELETE);
}

TEST_F(NodeBankRefTest, TheServersReportOfOurOwnPendingWorkIsNoChange) {
    struct Case {
        const char* name;
        int32_t queued;
        bool echo;
    };
    for (const Case& test : {Case{"own upload", CMD_UPLOAD_NEW_FILE, true},
                             Case{"other work", CMD_DOWNLOAD_CHANGED_FILE, false}}) {
        SCOPED_TRACE(test.name);
        CFileFolderOperation* pending = Hold(nodebanktest::NewOperation());
        pending->PushCommand(CFileFolderCommand(test.queued));
        manager.pending[Path("up.txt")] = pending;
        const std::vector<CFileFolderInfo> records =
            Merge({Entry(9, kavora::CREATED, "/up.txt", 1)}, {});
        EXPECT_EQ(records.size(), test.echo ? 0u : 1u);
    }
    // Moved on the server while our upload of it is in flight: the move is
    // of our file, not a new item at the new place.
    CFileFolderOperation* pending = Hold(nodebanktest::NewOperation());
    pending->PushCommand(CFileFolderCommand(CMD_UPLOAD_NEW_FILE));
    manager.pending[Path("sent.txt")] = pending;
    const std::vector<CFileFolderInfo> records = Merge(
        {Entry(10, kavora::CREATED, "/sent.txt", 1), Entry(10, kavora::MOVED, "/d/sent.txt", 2)},
        {});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetKind(), CMD_LOCAL_FILE_MOVE);
    EXPECT_EQ(records[0].GetPath(), Path("sent.txt"));
    EXPECT_EQ(records[0].GetUpdatedPath(), Path("d/sent.txt"));
    manager.pending.clear();
}

// Our move of a folder went up, and the folder was renamed here while the
// move ran: the server reports the move at a place where the folder no
// longer is, while our move runs, or our rename runs or still waits for its
// thread. Taken for a server move, it would send the folder back there and
// the rename would never reach the server. Another device's move of the
// folder meanwhile is still theirs.
TEST_F(NodeBankRefTest, OurMoveOfAnItemRenamedSinceIsNoChange) {
    const uint64_t localId = Synced("img42", true);
    const uint64_t serverId = nextServerId;
    struct Case {
        const char* name;
        int32_t running;  // CMD_NONE: our move waits
        const char* listedAt;
        bool echo;
        bool moveDone = false;  // our move went up; our rename waits
        const char* pendingAt = "img42";
    };
    for (const Case& test :
         {Case{"our move went up", CMD_SERVER_FOLDER_MOVE, "/gamma30", true},
          Case{"our rename runs after it", CMD_SERVER_FOLDER_RENAME, "/gamma30", true},
          Case{"our rename waits after our move", CMD_NONE, "/gamma30", true, true},
          Case{"our rename waits at the listed place", CMD_NONE, "/gamma30", true, true, "gamma30"},
          Case{"our move waits", CMD_NONE, "/gamma30", false},
          Case{"moved there by another device", CMD_SERVER_FOLDER_MOVE, "/theirs/gamma30",
               false}}) {
        SCOPED_TRACE(test.name);
        CFileFolderOperation* pending = Hold(nodebanktest::NewOperation());
        pending->SetLocalId(localId);
        CFileFolderCommand front(test.running == CMD_NONE ? CMD_SERVER_FOLDER_MOVE : test.running);
        if (test.running != CMD_NONE) {
            front.MarkStarted();
        }
        if (test.running != CMD_NONE || test.moveDone) {
            pending->AddSentPath(Path("gamma30"));
        }
        if (test.running == CMD_SERVER_FOLDER_RENAME) {
            pending->AddSentPath(Path("img42"));
        }
        if (!test.moveDone) {
            pending->PushCommand(front);
        }
        if (test.running != CMD_SERVER_FOLDER_RENAME) {
            pending->PushCommand(CFileFolderCommand(CMD_SERVER_FOLDER_RENAME));
        }
        manager.pending[Path(test.pendingAt)] = pending;
        const std::vector<CFileFolderInfo> records =
            Merge({}, {Entry(serverId, kavora::MOVED, test.listedAt, 2, true)});
        manager.pending.clear();
        EXPECT_EQ(records.size(), test.echo ? 0u : 1u);
    }
    manager.pending.clear();
}

// Made by our upload of a new file and deleted on the server at once: the
// listing brings the creation and the deletion while the upload, still
// running, has not written the rows that make the item known. The deletion
// follows the upload; with the upload only queued, or the item made at
// another place, the pair is another device's and comes to nothing here.
TEST_F(NodeBankRefTest, TheServersDeletionOfTheItemOurRunningUploadMadeFollowsIt) {
    struct Case {
        const char* name;
        bool started;
        const char* createdAt;
        size_t records;
    };
    const uint64_t id = nextServerId + 100;
    for (const Case& test : {Case{"our upload runs", true, "/new35.txt", 1},
                             Case{"our upload waits", false, "/new35.txt", 0},
                             Case{"made elsewhere", true, "/other.txt", 0}}) {
        SCOPED_TRACE(test.name);
        CFileFolderOperation* pending = Hold(nodebanktest::NewOperation());
        CFileFolderCommand upload(CMD_UPLOAD_NEW_FILE);
        if (test.started) {
            upload.MarkStarted();
        }
        pending->PushCommand(upload);
        manager.pending[Path("new35.txt")] = pending;
        const std::vector<CFileFolderInfo> records =
            Merge({Entry(id, kavora::CREATED, test.createdAt, 1),
                   Entry(id, kavora::DELETED, "/new35.txt", 2)},
                  {});
        manager.pending.clear();
        ASSERT_EQ(records.size(), test.records);
        if (test.records != 0) {
            EXPECT_EQ(records[0].GetKind(), CMD_LOCAL_DELETE);
            EXPECT_EQ(records[0].GetServiceItem().id(), id);
            EXPECT_EQ(records[0].GetPath(), Path("new35.txt"));
        }
    }
}

// A folder deleted on the server right after our upload of a new file in it
// reached the server: the listing brings the file's creation and deletion
// with the folder's deletion, while the upload's answer is on its way. The
// file is no change the server has not seen, so the folder goes with it;
// with the upload only queued the file is the server's to learn of, and
// the folder stays.
TEST_F(NodeBankRefTest, AFolderDeletedRightAfterOurNewFileInItWentUpGoesWithIt) {
    struct Case {
        const char* name;
        bool started;
        bool folderGoes;
    };
    for (const Case& test :
         {Case{"our upload runs", true, true}, Case{"our upload waits", false, false}}) {
        SCOPED_TRACE(test.name);
        const std::string dir = test.started ? "made1" : "made2";
        const uint64_t folder = Known(dir, true);
        // The new file's row, written when its creation was accepted here.
        Write(dir + "/new.txt", "made here");
        CFileFolderOperation* row = Hold(
            nodebanktest::NewItem(Path(dir + "/new.txt"), false, NODEBANK_STATE_NEW, kSid, vault));
        ASSERT_EQ(bank->AddLocalFile(row, true), S_OK);
        CFileFolderOperation* pending = Hold(nodebanktest::NewOperation());
        CFileFolderCommand upload(CMD_UPLOAD_NEW_FILE);
        if (test.started) {
            upload.MarkStarted();
        }
        pending->PushCommand(upload);
        manager.pending[Path(dir + "/new.txt")] = pending;
        const uint64_t file = nextServerId + 100;
        const std::vector<CFileFolderInfo> records =
            Merge({Entry(file, kavora::CREATED, "/" + dir + "/new.txt", 1),
                   Entry(file, kavora::DELETED, "/" + dir + "/new.txt", 2)},
                  {Entry(folder, kavora::DELETED, "/" + dir, 2, true)});
        manager.pending.clear();
        auto kinds = KindsById(records);
        EXPECT_EQ(kinds[folder], test.folderGoes ? std::vector<int32_t>{CMD_LOCAL_DELETE}
                                                 : std::vector<int32_t>{});
        EXPECT_EQ(kinds[file],
                  test.started ? std::vector<int32_t>{CMD_LOCAL_DELETE} : std::vector<int32_t>{});
    }
}

// An edit on the server right after our upload went up, with the upload
// still at the front of the queue, is theirs: only the content the upload
// recorded as sent is our own change, whatever the disk holds.
TEST_F(NodeBankRefTest, OnlyTheContentOurUploadSentIsTakenForOurOwnChange) {
    const uint64_t id = Known("up.txt", false, 1, "before");
    Write("theirs.txt", "edited there");
    const std::u16string theirs = HashOf("theirs.txt");
    Write("up.txt", "sent from here");
    const std::u16string sent = HashOf("up.txt");
    CFileFolderOperation* pending = Hold(nodebanktest::NewOperation());
    pending->PushCommand(CFileFolderCommand(CMD_UPLOAD_CHANGED_FILE));
    manager.pending[Path("up.txt")] = pending;
    auto updated = [&](uint32_t revision, const std::u16string& hash) {
        ServiceItem entry = Entry(id, kavora::UPDATED, "/up.txt", revision);
        entry.set_hash(WideToUtf8(hash));
        return entry;
    };
    // Queued but not sent yet: the disk's content on the server is not ours.
    ASSERT_EQ(Merge({updated(2, sent)}, {}).size(), 1u) << "nothing was sent yet";
    // Sent, and the file changed here since: the server's report of what
    // went up is still ours, and the later edit here is not mistaken for it.
    pending->SetSentHash(sent);
    Write("up.txt", "edited here after the upload");
    EXPECT_TRUE(Merge({updated(2, sent)}, {}).empty()) << "the content the upload sent";
    const std::vector<CFileFolderInfo> records = Merge({updated(3, HashOf("up.txt"))}, {});
    ASSERT_EQ(records.size(), 1u) << "the disk's content was never sent";
    EXPECT_EQ(records[0].GetKind(), CMD_DOWNLOAD_CHANGED_FILE);
    ASSERT_EQ(Merge({updated(3, theirs)}, {}).size(), 1u) << "an edit there";
    manager.pending.clear();
}

TEST_F(NodeBankRefTest, FoldersComeShallowFirstInListingOrderThenFiles) {
    const std::vector<CFileFolderInfo> records =
        Merge({Entry(10, kavora::CREATED, "/f.txt", 1)},
              {Entry(1, kavora::CREATED, "/a/b/c", 1, true),
               Entry(2, kavora::CREATED, "/x", 1, true), Entry(3, kavora::CREATED, "/a/b", 1, true),
               Entry(4, kavora::CREATED, "/y", 1, true), Entry(5, kavora::CREATED, "/a", 1, true)});
    std::vector<std::u16string> order;
    for (const CFileFolderInfo& record : records) {
        order.push_back(record.GetPath());
    }
    EXPECT_EQ(order, (std::vector<std::u16string>{Path("x"), Path("y"), Path("a"), Path("a/b"),
                                                  Path("a/b/c"), Path("f.txt")}));
}

TEST_F(NodeBankRefTest, AFolderIsDeletedAfterTheMovesOutOfIt) {
    const uint64_t gone = Known("gone", true);
    const uint64_t sub = Known("gone/sub", true);
    const uint64_t file = Known("gone/f.txt", false);
    Known("kept", true);
    const uint64_t other = Known("other", true);
    const std::vector<CFileFolderInfo> records =
        Merge({Entry(file, kavora::MOVED, "/kept/f.txt", 2)},
              {Entry(gone, kavora::DELETED, "/gone", 3, true),
               Entry(other, kavora::DELETED, "/other", 2, true),
               Entry(sub, kavora::MOVED, "/kept/sub", 2, true)});
    std::vector<uint64_t> order;
    for (const CFileFolderInfo& record : records) {
        order.push_back(record.GetServiceItem().id());
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{other, sub, file, gone}));
}

TEST_F(NodeBankRefTest, OnlyPathsBelowTheSyncFolderAreTaken) {
    const std::u16string folder = u"C:\\S\\";
    struct Case {
        const char* path;
        const char* name;
        const char16_t* local;  // null: refused
    };
    const Case cases[] = {
        {"/a/b.txt", "b.txt", u"C:\\S\\a\\b.txt"},
        {"/folder/", "folder", u"C:\\S\\folder"},
        {"/../x", "x", nullptr},
        {"/a/../../x", "x", nullptr},
        {"/a/./b", "b", nullptr},
        {"/a/..", "..", nullptr},
        {"../x", "x", nullptr},
        {"x", "x", nullptr},
        {"2/x", "x", nullptr},
        {"C:/Windows/x", "x", nullptr},
        {"/C:/x", "x", nullptr},
        {"//host/share/x", "x", nullptr},
        {"\\x", "x", nullptr},
        {"/a\\..\\..\\x", "x", nullptr},
        {"/a\\b", "a\\b", nullptr},
        {"/ok", "a\\b", nullptr},
        {"/ok", "..", nullptr},
        {"/a//b", "b", nullptr},
        {"/", "", nullptr},
        {"", "", nullptr},
        {"/a\x01", "a\x01", nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        std::u16string local;
        const bool taken = CNodeBankRef::ToLocalPath(test.path, test.name, folder, local);
        EXPECT_EQ(taken, test.local != nullptr);
        if (test.local) {
            EXPECT_EQ(local, test.local);
        }
    }
}

// A hostile listing: climbing, absolute and rooted paths and names with a
// backslash make no record; ten thousand entries of one folder and two names
// that differ only in case make one record each.
TEST_F(NodeBankRefTest, AHostileListingMakesRecordsOnlyBelowTheSyncFolder) {
    std::vector<ServiceItem> files = {
        Entry(1, kavora::CREATED, "/../escape.txt", 1),
        Entry(2, kavora::CREATED, "/a/../../escape.txt", 1),
        Entry(3, kavora::CREATED, "C:/escape.txt", 1),
        Entry(4, kavora::CREATED, "//host/share/escape.txt", 1),
        Entry(5, kavora::CREATED, "/back\\slash.txt", 1),
        Entry(6, kavora::CREATED, "/Case.txt", 1),
        Entry(7, kavora::CREATED, "/case.txt", 1),
    };
    files.push_back(Entry(8, kavora::DELETED, "/", 1));
    for (uint64_t i = 0; i < 10000; ++i) {
        files.push_back(Entry(100 + i, kavora::CREATED, "/big/f" + std::to_string(i) + ".txt", 1));
    }
    const std::vector<ServiceItem> folders = {Entry(50, kavora::CREATED, "/../up", 1, true),
                                              Entry(51, kavora::DELETED, "/..", 1, true),
                                              Entry(52, kavora::CREATED, "/big", 1, true)};
    const std::vector<CFileFolderInfo> records = Merge(files, folders);
    EXPECT_EQ(records.size(), 10000u + 3u);
    const CStringW folder(sync.c_str());
    std::set<std::u16string> paths;
    for (const CFileFolderInfo& record : records) {
        EXPECT_TRUE(IsSameOrSubPath(CStringW(record.GetPath().c_str()), folder))
            << N(record.GetPath());
        EXPECT_NE(record.GetPath(), sync);
        EXPECT_TRUE(HasNoDotSegments(CStringW(record.GetPath().c_str()))) << N(record.GetPath());
        paths.insert(record.GetPath());
    }
    EXPECT_TRUE(paths.count(Path("Case.txt")) && paths.count(Path("case.txt")));
}

// A deletion on the server never takes a local change the server has not
// seen; an item in step goes, and so does a file saved again with the
// content the server has, alone or in a deleted folder.
TEST_F(NodeBankRefTest, ADeletionOnTheServerKeepsLocalChangesNotYetUploaded) {
    const uint64_t edited = Known("edited.txt", false);
    Write("edited.txt", "edited here");
    ASSERT_EQ(SetFileUnixTimes(Path("edited.txt"), 1700000000, 1700000000), DWORD(ERROR_SUCCESS));
    const uint64_t resaved = Known("resaved.txt", false, 1, "the same");
    Write("resaved.txt", "the same");
    ASSERT_EQ(SetFileUnixTimes(Path("resaved.txt"), 1700000000, 1700000000), DWORD(ERROR_SUCCESS));
    const uint64_t untouched = Known("untouched.txt", false);
    const uint64_t folderWithEdit = Known("keep", true);
    Known("keep/inner.txt", false);
    Write("keep/inner.txt", "edited inside");
    ASSERT_EQ(SetFileUnixTimes(Path("keep/inner.txt"), 1700000000, 1700000000),
              DWORD(ERROR_SUCCESS));
    const uint64_t folderInStep = Known("plain", true);
    Known("plain/inner.txt", false);
    // A row out of step, with the server's own work on it pending or not.
    auto outOfStep = [&](const std::string& name, int32_t state, int32_t pendingType) {
        CFileFolderOperation* row = LocalRow(name);
        row->SetState(state);
        ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
        if (pendingType != CMD_NONE) {
            CFileFolderOperation* pending = Hold(nodebanktest::NewOperation());
            pending->PushCommand(CFileFolderCommand(pendingType));
            manager.pending[Path(name)] = pending;
        }
    };
    // Renamed here, the rename not yet sent: its row has the new name.
    const uint64_t renamedHere = Known("renamed.txt", false);
    std::filesystem::rename(host / "renamed.txt", host / "renamed2.txt");
    {
        CFileFolderOperation* row = LocalRow("renamed.txt");
        row->SetPath(Path("renamed2.txt"));
        row->SetName(u"renamed2.txt");
        ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
    }
    outOfStep("renamed2.txt", NODEBANK_STATE_NEW, CMD_NONE);
    // Renamed or moved here, and deleted on the server after our change
    // reached it (the listing names the new place) but before our command
    // wrote its rows: it goes, unless edited here since.
    auto placedHere = [&](const std::string& from, const std::string& to, int32_t command) {
        std::filesystem::rename(host / from, host / to);
        CFileFolderOperation* row = LocalRow(from);
        row->SetPath(Path(to));
        row->SetName(Utf8ToWide(to.substr(to.find_last_of('/') + 1)));
        ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
        outOfStep(to, NODEBANK_STATE_NEW, command);
    };
    const uint64_t renamedSent = Known("sent.txt", false);
    placedHere("sent.txt", "sent2.txt", CMD_SERVER_FILE_RENAME);
    const uint64_t renamedEdited = Known("sent-edited.txt", false);
    placedHere("sent-edited.txt", "sent-edited2.txt", CMD_SERVER_FILE_RENAME);
    Write("sent-edited2.txt", "edited after the rename");
    const uint64_t folderMovedInto = Known("into", true);
    const uint64_t movedInto = Known("moved-in.txt", false);
    placedHere("moved-in.txt", "into/moved-in.txt", CMD_SERVER_FILE_MOVE);
    // Out of step only for the server's move of it, not yet applied here.
    const uint64_t movedThere = Known("moved.txt", false);
    outOfStep("moved.txt", NODEBANK_STATE_NEW, CMD_LOCAL_FILE_MOVE);
    // Out of step for the server's edit of it, whose download has put the
    // new content in place already.
    const uint64_t downloaded = Known("downloaded.txt", false);
    Write("downloaded.txt", "the server's edit");
    ASSERT_EQ(SetFileUnixTimes(Path("downloaded.txt"), 1700000000, 1700000000),
              DWORD(ERROR_SUCCESS));
    outOfStep("downloaded.txt", NODEBANK_STATE_CHANGED, CMD_DOWNLOAD_CHANGED_FILE);
    // Out of step for an upload queued here: of an edit, or of a save of
    // the content the server has (reported late, after the last sync).
    const uint64_t editedUp = Known("edited-up.txt", false);
    Write("edited-up.txt", "edited here, going up");
    outOfStep("edited-up.txt", NODEBANK_STATE_CHANGED, CMD_UPLOAD_CHANGED_FILE);
    const uint64_t resavedUp = Known("resaved-up.txt", false, 1, "the same");
    Write("resaved-up.txt", "the same");
    ASSERT_EQ(SetFileUnixTimes(Path("resaved-up.txt"), 1700000000, 1700000000),
              DWORD(ERROR_SUCCESS));
    outOfStep("resaved-up.txt", NODEBANK_STATE_CHANGED, CMD_UPLOAD_CHANGED_FILE);
    // A folder whose file is out of step only for the server's edit of it,
    // still coming down.
    const uint64_t folderWithDownload = Known("down", true);
    Known("down/inner.txt", false);
    outOfStep("down/inner.txt", NODEBANK_STATE_CHANGED, CMD_DOWNLOAD_CHANGED_FILE);

    // A folder whose file is out of step for a save of the content the
    // server has.
    const uint64_t folderResaved = Known("same", true);
    Known("same/inner.txt", false, 1, "the same");
    Write("same/inner.txt", "the same");
    ASSERT_EQ(SetFileUnixTimes(Path("same/inner.txt"), 1700000000, 1700000000),
              DWORD(ERROR_SUCCESS));
    outOfStep("same/inner.txt", NODEBANK_STATE_CHANGED, CMD_UPLOAD_CHANGED_FILE);

    // A folder whose file's deletion, listed before, was accepted already:
    // that wrote the listed item into the file's row (the server's time, and
    // the hash of an edit there that never came down), while the file holds
    // the content last synced.
    const uint64_t folderGoing = Known("going", true);
    const uint64_t going = Known("going/inner.txt", false);
    {
        CFileFolderOperation* row = LocalRow("going/inner.txt");
        row->SetState(NODEBANK_STATE_DELETE);
        row->SetOsUpdatedAt(1797408122);
        row->SetHash(u"SHA256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        ASSERT_EQ(bank->UpdateLocalFile(row, false, false), S_OK);
    }

    // Its record ending its last command (the download of the server's
    // edit has put the content in place; the rows are being written): the
    // deletion's command judges the file when it runs.
    const uint64_t finishing = Known("finishing.txt", false);
    Write("finishing.txt", "the server's edit, in place");
    ASSERT_EQ(SetFileUnixTimes(Path("finishing.txt"), 1700000000, 1700000000),
              DWORD(ERROR_SUCCESS));
    manager.pending[Path("finishing.txt")] = Hold(nodebanktest::NewOperation());

    // Out of step for our upload, which reached the server before the server
    // deleted what it sent, and is still writing its rows: it goes. Edited
    // again since, it stays.
    const uint64_t uploaded = Known("uploaded.txt", false);
    Write("uploaded.txt", "our upload, then deleted there");
    outOfStep("uploaded.txt", NODEBANK_STATE_CHANGED, CMD_UPLOAD_CHANGED_FILE);
    const uint64_t uploadedEdited = Known("uploaded-edited.txt", false);
    Write("uploaded-edited.txt", "edited again after our upload");
    outOfStep("uploaded-edited.txt", NODEBANK_STATE_CHANGED, CMD_UPLOAD_CHANGED_FILE);
    auto deletedAfterUpload = [&](uint64_t id, const std::string& name) {
        ServiceItem entry = Entry(id, kavora::DELETED, "/" + name, 3);
        std::u16string hash;
        EXPECT_EQ(ComputeFileSha256(Path("uploaded.txt"), hash), FILE_HASH_OK);
        entry.set_hash(WideToUtf8(hash.substr(hash.find(u' ') + 1)));
        return entry;
    };

    const std::vector<CFileFolderInfo> records =
        Merge({deletedAfterUpload(uploaded, "uploaded.txt"),
               deletedAfterUpload(uploadedEdited, "uploaded-edited.txt"),
               Entry(edited, kavora::DELETED, "/edited.txt", 2),
               Entry(finishing, kavora::DELETED, "/finishing.txt", 2),
               Entry(going, kavora::DELETED, "/going/inner.txt", 2),
               Entry(resaved, kavora::DELETED, "/resaved.txt", 2),
               Entry(untouched, kavora::DELETED, "/untouched.txt", 2),
               Entry(renamedHere, kavora::DELETED, "/renamed.txt", 2),
               Entry(movedThere, kavora::DELETED, "/moved.txt", 2),
               Entry(downloaded, kavora::DELETED, "/downloaded.txt", 2),
               Entry(editedUp, kavora::DELETED, "/edited-up.txt", 2),
               Entry(resavedUp, kavora::DELETED, "/resaved-up.txt", 2),
               Entry(renamedSent, kavora::DELETED, "/sent2.txt", 3),
               Entry(renamedEdited, kavora::DELETED, "/sent-edited2.txt", 3),
               Entry(movedInto, kavora::DELETED, "/into/moved-in.txt", 3)},
              {Entry(folderWithEdit, kavora::DELETED, "/keep", 2, true),
               Entry(folderInStep, kavora::DELETED, "/plain", 2, true),
               Entry(folderWithDownload, kavora::DELETED, "/down", 2, true),
               Entry(folderResaved, kavora::DELETED, "/same", 2, true),
               Entry(folderMovedInto, kavora::DELETED, "/into", 3, true),
               Entry(folderGoing, kavora::DELETED, "/going", 2, true)});
    auto kinds = KindsById(records);
    EXPECT_TRUE(kinds[edited].empty());
    EXPECT_TRUE(kinds[folderWithEdit].empty());
    EXPECT_TRUE(kinds[renamedHere].empty());
    EXPECT_EQ(kinds[untouched], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[resaved], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[movedThere], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[downloaded], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_TRUE(kinds[editedUp].empty());
    EXPECT_EQ(kinds[resavedUp], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[folderWithDownload], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[folderResaved], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[renamedSent], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_TRUE(kinds[renamedEdited].empty());
    EXPECT_EQ(kinds[movedInto], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[folderMovedInto], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[going], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[finishing], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[folderGoing], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_EQ(kinds[uploaded], std::vector<int32_t>{CMD_LOCAL_DELETE});
    EXPECT_TRUE(kinds[uploadedEdited].empty());
    manager.pending.clear();
    EXPECT_EQ(kinds[folderInStep], std::vector<int32_t>{CMD_LOCAL_DELETE});
}

}  // namespace
