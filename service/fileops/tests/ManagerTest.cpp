#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "platform/tests/support/FaultInjection.h"
#include "service/fileops/PendingTransfers.h"
#include "service/fileops/UniquePath.h"
#include "service/fileops/tests/ManagerFixture.h"
#include "service/fileops/tests/TestDisk.h"

namespace managertest {
namespace {

using nodebanktest::NewItem;

// A row in the local table (and, when asked, the same item in the server
// table) with a server id of its own.
uint64_t AddRow(CVorNodeBank* bank, const std::u16string& path, bool folder, bool server = false,
                uint64_t serverId = 0, int32_t selectiveSync = 0) {
    CFileFolderOperation* row = NewItem(path, folder);
    row->SetServerId(serverId);
    row->SetSelectiveSync(selectiveSync);
    EXPECT_EQ(folder ? bank->AddLocalFolder(row, true) : bank->AddLocalFile(row, true), S_OK);
    if (server) {
        EXPECT_EQ(folder ? bank->AddServerFolder(row, false) : bank->AddServerFile(row, false),
                  S_OK);
    }
    const uint64_t id = row->GetLocalId();
    row->Release();
    EXPECT_NE(id, 0u);
    return id;
}

// Runs a held record to its end as a command thread would, and reports it.
int32_t Finish(CFileFolderOperationsManager* manager, RecordingItem* item, bool unfinished) {
    item->record->ClearCommands();
    return manager->OnCommandComplete(item->record, unfinished ? 1 : 0, item->context->GetHandle());
}

TEST_F(ManagerTest, AdmissionRefusals) {
    CFileFolderInfo otherVault = Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt");
    otherVault.SetVaultId(u"999");
    EXPECT_EQ(manager->AddOperation(otherVault), FFOM_VAULT_INACTIVE);

    CFileFolderInfo nameless = Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\b.txt");
    CFileFolderInfo::ServiceItem item = nameless.GetServiceItem();
    item.clear_name();
    nameless.SetServiceItem(item);
    EXPECT_EQ(manager->AddOperation(nameless), FFOM_REJECTED);

    // Dropped silently: accepted, nothing queued.
    EXPECT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\x.tmp")), FFOM_ACCEPTED);
    EXPECT_EQ(manager->AddOperation(Move(CMD_SERVER_FILE_RENAME, u"C:\\S\\a.tmp", u"C:\\S\\b.tmp")),
              FFOM_ACCEPTED);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_TRUE(pool.Held().empty());

    void* face = nullptr;
    EXPECT_EQ(manager->QueryInterface(IID_IFileFolderOperationsManager, &face), VOR_S_OK);
    EXPECT_EQ(face, static_cast<IFileFolderOperationsManager*>(manager));
    manager->Release();
    EXPECT_EQ(manager->QueryInterface(IID_IVorNodeBank, &face), VOR_E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(manager->QueryInterface(IID_IVorBase, nullptr), VOR_E_INVALIDARG);

    CFileFolderOperationsManager* noCache = nullptr;
    ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&noCache)));
    EXPECT_EQ(noCache->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\c.txt")), FFOM_NO_CACHE);
    noCache->Release();
}

TEST_F(ManagerTest, MovesAcrossTheExcludedAreaBecomeCreatesOrDeletes) {
    struct Case {
        int32_t kind;
        const char16_t *from, *to;
        bool folder;
        int32_t queued;
        const char16_t* path;
    } cases[] = {
        {CMD_SERVER_FILE_MOVE, u"C:\\S\\a1.txt", u"C:\\S\\.kx.cache\\a1.txt", false,
         CMD_SERVER_FILE_DELETE, u"C:\\S\\a1.txt"},
        {CMD_SERVER_FILE_MOVE, u"C:\\S\\.kx.cache\\a2.txt", u"C:\\S\\a2.txt", false,
         CMD_UPLOAD_NEW_FILE, u"C:\\S\\a2.txt"},
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\a3.tmp", u"C:\\S\\a3.txt", false, CMD_UPLOAD_NEW_FILE,
         u"C:\\S\\a3.txt"},
        {CMD_LOCAL_FILE_RENAME, u"C:\\S\\a4.txt", u"C:\\S\\a4.part", false, CMD_LOCAL_DELETE,
         u"C:\\S\\a4.txt"},
        {CMD_SERVER_FOLDER_RENAME, u"C:\\S\\.kx.cache", u"C:\\S\\F5", true,
         CMD_SERVER_FOLDER_CREATE, u"C:\\S\\F5"},
        {CMD_SERVER_FOLDER_MOVE, u"C:\\S\\F6", u"C:\\S\\.kx.cache\\F6", true,
         CMD_SERVER_FOLDER_DELETE, u"C:\\S\\F6"},
        {CMD_LOCAL_FOLDER_MOVE, u"C:\\S\\F7", u"C:\\S\\F7.", true, CMD_LOCAL_DELETE, u"C:\\S\\F7"},
    };
    for (const Case& c : cases) {
        const std::string shown(c.from, c.from + std::u16string(c.from).size());
        ASSERT_EQ(manager->AddOperation(Move(c.kind, c.from, c.to, c.folder)), FFOM_ACCEPTED)
            << shown;
        ASSERT_FALSE(pool.Held().empty()) << shown;
        CFileFolderOperation* record = pool.Held().back()->record;
        EXPECT_EQ(Queue(record), std::vector<int32_t>{c.queued}) << shown;
        EXPECT_EQ(record->GetPath(), c.path) << shown;
    }
}

TEST_F(ManagerTest, NewUploadOfAKnownPathUploadsAChange) {
    const uint64_t localId = AddRow(bank, u"C:\\S\\known.txt", false, true, 77);
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\known.txt")),
              FFOM_ACCEPTED);
    CFileFolderOperation* record = Pending(localId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Queue(record), std::vector<int32_t>{CMD_UPLOAD_CHANGED_FILE});
    EXPECT_EQ(record->GetServerId(), 77u);

    // It stays a new upload behind a pending delete of the server file.
    const uint64_t deleted = AddRow(bank, u"C:\\S\\gone.txt", false, true, 78);
    ASSERT_EQ(
        manager->AddOperation(Change(CMD_SERVER_FILE_DELETE, u"C:\\S\\gone.txt", false, deleted)),
        FFOM_ACCEPTED);
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\gone.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(Queue(Pending(deleted)),
              (std::vector<int32_t>{CMD_SERVER_FILE_DELETE, CMD_UPLOAD_NEW_FILE}));
}

TEST_F(ManagerTest, NewDownloadsGetAUniqueCachePath) {
    ASSERT_EQ(manager->AddOperation(Change(CMD_DOWNLOAD_NEW_FILE, u"C:\\S\\dl.txt")),
              FFOM_ACCEPTED);
    CFileFolderOperation* record = pool.Held().at(0)->record;
    const std::u16string unique = record->GetPath();
    EXPECT_TRUE(IsUniquePath(unique));
    EXPECT_EQ(unique.rfind(u"C:\\S\\dl.txt:{", 0), 0u);
    bool exists = false;
    EXPECT_EQ(bank->FileExistsByPath(unique.c_str(), false, exists), S_OK);
    EXPECT_TRUE(exists);  // its row waits under the unique path
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S"));

    CFileFolderInfo kept = Change(CMD_DOWNLOAD_NEW_FILE, u"C:\\S\\kept.txt");
    kept.SetAuxValue(2);
    ASSERT_EQ(manager->AddOperation(kept), FFOM_ACCEPTED);
    EXPECT_EQ(pool.Held().at(1)->record->GetPath(), u"C:\\S\\kept.txt");

    // A server delete of an item without a local row is queued, and no row is made.
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FILE_DELETE, u"C:\\S\\norow.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(Queue(pool.Held().at(2)->record), std::vector<int32_t>{CMD_SERVER_FILE_DELETE});
    EXPECT_EQ(bank->FileExistsByPath(u"C:\\S\\norow.txt", false, exists), S_OK);
    EXPECT_FALSE(exists);
}

// A pass over an older listing brings an item as new after a newer
// listing's deletion of it was queued here: it is not made again. Its
// restore, a newer revision, still comes.
TEST_F(ManagerTest, AnItemListedAsNewAfterItsDeletionWasQueuedIsNotMadeAgain) {
    auto listed = [&](int32_t kind, const std::u16string& path, bool folder, uint64_t id,
                      uint32_t revision) {
        CFileFolderInfo change = Change(kind, path, folder);
        CFileFolderInfo::ServiceItem item = change.GetServiceItem();
        item.set_id(id);
        item.set_revision(revision);
        change.SetServiceItem(item);
        return change;
    };
    ASSERT_EQ(manager->AddOperation(listed(CMD_LOCAL_DELETE, u"C:\\S\\gone", true, 900, 3)),
              FFOM_ACCEPTED);
    ASSERT_EQ(manager->AddOperation(listed(CMD_LOCAL_DELETE, u"C:\\S\\gone.txt", false, 901, 2)),
              FFOM_ACCEPTED);
    const size_t held = pool.Held().size();
    ASSERT_EQ(manager->AddOperation(listed(CMD_LOCAL_FOLDER_CREATE, u"C:\\S\\gone", true, 900, 1)),
              FFOM_ACCEPTED);
    ASSERT_EQ(
        manager->AddOperation(listed(CMD_DOWNLOAD_NEW_FILE, u"C:\\S\\gone.txt", false, 901, 1)),
        FFOM_ACCEPTED);
    EXPECT_EQ(pool.Held().size(), held);
    ASSERT_EQ(manager->AddOperation(listed(CMD_LOCAL_FOLDER_CREATE, u"C:\\S\\back", true, 900, 4)),
              FFOM_ACCEPTED);
    EXPECT_EQ(pool.Held().size(), held + 1);
}

// A disk scan that read a new folder's row before its creation wrote the
// folder's identity reports the folder as new again: it is not made twice
// (nor would a rename reported after it merge into that second creation).
// A folder the server does not hold, or holds deselected, is still queued.
TEST_F(ManagerTest, ANewFolderTheServerHoldsAlreadyIsNotCreatedAgain) {
    struct Case {
        const char* name;
        const char16_t* path;
        uint64_t serverId;
        int32_t selectiveSync;
        bool queued;
    } const cases[] = {
        {"on the server", u"C:\\S\\made", 700, 0, false},
        {"local only", u"C:\\S\\local", 0, 0, true},
        {"deselected", u"C:\\S\\deselected", 701, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t localId =
            AddRow(bank, c.path, true, c.serverId != 0, c.serverId, c.selectiveSync);
        const size_t heldBefore = pool.Held().size();
        ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, c.path, true, localId)),
                  FFOM_ACCEPTED);
        EXPECT_EQ(pool.Held().size(), heldBefore + (c.queued ? 1 : 0));
    }
}

// A pass from an older listing brings a new server file again after its
// download ended: the copy here stays as it is (an edit of it goes up on its
// own) and no record would hold back the server's next change of it. A copy
// deleted here since, its rows standing, stays deleted: fetched again, it
// would undo the deletion whose report waits. A newer revision, a restore,
// or a copy gone together with its local row still comes down.
TEST_F(ManagerTest, ANewServerFileThatCameDownAlreadyIsNotQueuedAgain) {
    struct Case {
        const char* name;
        uint32_t listedRevision;
        int32_t parameter;
        bool copyHere;
        bool localRow;
        bool queued;
    } const cases[] = {
        {"same revision", 3, 0, true, true, false},
        {"older revision", 2, 0, true, true, false},
        {"newer revision", 4, 0, true, true, true},
        {"restore", 3, 2, true, true, true},
        {"copy deleted here", 3, 0, false, true, false},
        {"copy gone with its local row", 3, 0, false, false, true},
    };
    const std::filesystem::path host = fileopstest::FreshTestFolder();
    uint64_t serverId = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "came" + std::to_string(++serverId) + ".txt";
        if (c.copyHere) {
            std::ofstream(host / name) << "edited here";
        }
        const std::u16string path = nodebanktest::WindowsPath(host / name);
        CFileFolderOperation* row = NewItem(path, false, NODEBANK_STATE_IN_STEP);
        row->SetServerId(serverId);
        row->SetRevision(3);
        row->SetFsId(serverId);
        ASSERT_EQ(bank->AddLocalFile(row, true), S_OK);
        ASSERT_EQ(bank->AddServerFile(row, false), S_OK);
        const uint64_t localId = c.localRow ? row->GetLocalId() : 0;
        if (!c.localRow) {
            ASSERT_EQ(bank->DeleteFile(row, false), S_OK);
        }
        row->Release();

        const size_t heldBefore = pool.Held().size();
        CFileFolderInfo again = Change(CMD_DOWNLOAD_NEW_FILE, path, false, localId);
        CFileFolderInfo::ServiceItem item = again.GetServiceItem();
        item.set_id(serverId);
        item.set_revision(c.listedRevision);
        again.SetServiceItem(item);
        again.SetAuxValue(c.parameter);
        ASSERT_EQ(manager->AddOperation(again), FFOM_ACCEPTED);
        EXPECT_EQ(pool.Held().size(), heldBefore + (c.queued ? 1 : 0));
        if (c.queued) {
            continue;
        }
        EXPECT_EQ(Pending(localId), nullptr);
        bool exists = false;
        EXPECT_EQ(bank->FileExistsByPath(path.c_str(), false, exists), S_OK);
        EXPECT_TRUE(exists);  // the row stays at the copy's path
    }
}

TEST_F(ManagerTest, ServerChangesInsideDeselectedFoldersAreDropped) {
    AddRow(bank, u"C:\\S\\Off", true, true, 90, 1);
    EXPECT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\Off\\New", true)),
              FFOM_ACCEPTED);
    EXPECT_TRUE(pool.Held().empty());
    CFileFolderInfo fromScan = Change(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\Off\\New", true);
    fromScan.SetAuxValue(3);
    EXPECT_EQ(manager->AddOperation(fromScan), FFOM_ACCEPTED);
    EXPECT_EQ(pool.Held().size(), 1u);
}

// The combination table through AddOperation: each case builds a queue for one
// file, marks its first command started when asked, and merges one change.
TEST_F(ManagerTest, ChangesCombineWithQueuedCommands) {
    struct Case {
        std::vector<int32_t> initial;
        bool started;
        int32_t incoming;
        std::vector<int32_t> expected;
    } cases[] = {
        {{12}, false, 12, {12}},
        {{11}, false, 11, {11}},
        {{12}, false, 13, {12}},
        {{0}, false, 9, {9}},
        {{3}, false, 0, {3}},
        {{3}, false, 1, {3}},
        {{3}, false, 2, {3}},
        {{3}, false, 4, {3}},
        {{3}, false, 6, {3}},
        {{3}, false, 8, {3}},
        {{3}, false, 9, {3}},
        {{3}, false, 11, {3}},
        {{3}, false, 13, {3}},
        {{3}, false, 15, {3}},
        {{3}, false, 16, {3}},
        {{11}, false, 12, {11, 12}},
        {{11, 12}, false, 3, {3, 12, 3}},
        // No pair for any queued command: exactly one appended, after the last.
        {{19, 17}, false, 3, {19, 17, 3}},
        {{17}, false, 5, {17, 5}},
        // The pairs the table leaves out; kept, since no change is lost.
        {{11}, false, 9, {11, 9}},
        {{12}, false, 3, {12, 3}},
        // A started command stays first whatever the action.
        {{11}, true, 11, {11, 11}},
        {{11}, true, 3, {11, 3}},
        {{12}, true, 13, {12, 13}},
        // A local edit while a transfer runs goes up after it; one that
        // comes before a download starts is its to overwrite.
        {{12}, true, 12, {12, 12}},
        {{0}, false, 11, {0}},
        {{0}, true, 11, {0, 11}},
        {{1}, true, 11, {1, 11}},
        // A move or rename here follows a download that has not started:
        // the download comes to the new place, and the server learns of it.
        {{0}, false, 13, {0, 13}},
        {{1}, false, 13, {1, 13}},
        {{1}, false, 8, {1, 8}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::u16string path = u"C:\\S\\f" + std::u16string(1, char16_t(u'a' + n % 26)) +
                                    std::u16string(1, char16_t(u'a' + n / 26)) + u".txt";
        const std::u16string target = u"C:\\S\\moved" + path.substr(5);
        ++n;
        const uint64_t localId = AddRow(bank, path, false);
        auto changeOf = [&](int32_t kind) {
            return IsMoveOrRenameType(kind) ? Move(kind, path, target, false, localId)
                                            : Change(kind, path, false, localId);
        };
        for (int32_t kind : c.initial) {
            ASSERT_EQ(manager->AddOperation(changeOf(kind)), FFOM_ACCEPTED) << n;
        }
        CFileFolderOperation* record = Pending(localId);
        ASSERT_NE(record, nullptr) << n;
        ASSERT_EQ(Queue(record), c.initial) << n;
        if (c.started) {
            CFileFolderCommand first;
            record->PeekCommand(first);
        }
        ASSERT_EQ(manager->AddOperation(changeOf(c.incoming)), FFOM_ACCEPTED) << n;
        EXPECT_EQ(Queue(record), c.expected) << "case " << n;
        if (c.started) {
            CFileFolderCommand first;
            EXPECT_TRUE(record->PeekCommandIfAny(first)) << n;
            EXPECT_EQ(first.GetType(), c.initial.front()) << n;
        }
    }
    // One work item per record: merges never post again.
    EXPECT_EQ(pool.Held().size(), size_t(n));
}

// The server moved and renamed a file while its download was queued: the
// download comes to the new place, or, once started, the file moves there
// after it.
TEST_F(ManagerTest, ADownloadOfAnItemTheServerMovedMeanwhileEndsAtTheNewPlace) {
    AddRow(bank, u"C:\\S\\A", true);
    AddRow(bank, u"C:\\S\\B", true);
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "started" : "waiting");
        const std::u16string from = started ? u"C:\\S\\A\\s.txt" : u"C:\\S\\A\\w.txt";
        const std::u16string to = started ? u"C:\\S\\B\\s2.txt" : u"C:\\S\\B\\w2.txt";
        const uint64_t localId = AddRow(bank, from, false);
        ASSERT_EQ(manager->AddOperation(Change(CMD_DOWNLOAD_NEW_FILE, from, false, localId)),
                  FFOM_ACCEPTED);
        CFileFolderOperation* record = Pending(localId);
        ASSERT_NE(record, nullptr);
        if (started) {
            CFileFolderCommand first;
            record->PeekCommand(first);
        }
        ASSERT_EQ(manager->AddOperation(Change(CMD_DOWNLOAD_NEW_FILE, to, false, localId)),
                  FFOM_ACCEPTED);
        const std::vector<int32_t> expected =
            started ? std::vector<int32_t>{CMD_DOWNLOAD_NEW_FILE, CMD_LOCAL_FILE_MOVE}
                    : std::vector<int32_t>{CMD_DOWNLOAD_NEW_FILE};
        EXPECT_EQ(Queue(record), expected);
        EXPECT_EQ(WithoutUniqueSuffix(record->GetPath()), started ? from : to);
        EXPECT_EQ(WithoutUniqueSuffix(record->GetUpdatedPath()), to);
        if (!started) {
            // The same item listed again at its place changes nothing.
            ASSERT_EQ(manager->AddOperation(Change(CMD_DOWNLOAD_NEW_FILE, to, false, localId)),
                      FFOM_ACCEPTED);
            EXPECT_EQ(Queue(record), expected);
            EXPECT_EQ(WithoutUniqueSuffix(record->GetPath()), to);
        }
    }
}

// The server renamed a file twice while its download ran: the first rename
// waits behind the download, and the listing of the second, folded with the
// creation, names the file as new at its last place. The waiting move goes
// there, and that revision's content follows unless the download reached it.
// A pass over an older listing naming the first place leaves the move as it is.
TEST_F(ManagerTest, AFileRenamedAgainBeforeItsQueuedRenameRanGoesToTheLastPlace) {
    char16_t name = u'a';
    auto waitingRename = [&](uint64_t& localId) {
        const std::u16string first = u"C:\\S\\docs" + std::u16string(1, name++) + u".txt";
        localId = AddRow(bank, first, false);
        EXPECT_EQ(manager->AddOperation(Change(CMD_DOWNLOAD_NEW_FILE, first, false, localId)),
                  FFOM_ACCEPTED);
        CFileFolderOperation* record = Pending(localId);
        CFileFolderCommand running;
        record->PeekCommand(running);
        CFileFolderInfo rename =
            Move(CMD_LOCAL_FILE_RENAME, first, first + u".data.txt", false, localId);
        CFileFolderInfo::ServiceItem renamed = rename.GetUpdatedServiceItem();
        renamed.set_revision(2);
        rename.SetUpdatedServiceItem(renamed);
        EXPECT_EQ(manager->AddOperation(rename), FFOM_ACCEPTED);
        return record;
    };
    auto listedAt = [&](const std::u16string& path, uint64_t localId, uint32_t revision) {
        CFileFolderInfo change = Change(CMD_DOWNLOAD_NEW_FILE, path, false, localId);
        CFileFolderInfo::ServiceItem item = change.GetServiceItem();
        item.set_revision(revision);
        change.SetServiceItem(item);
        return change;
    };

    uint64_t localId = 0;
    CFileFolderOperation* record = waitingRename(localId);
    ASSERT_NE(record, nullptr);
    const std::u16string last = u"C:\\S\\beta.txt";
    ASSERT_EQ(manager->AddOperation(listedAt(last, localId, 4)), FFOM_ACCEPTED);
    EXPECT_EQ(Queue(record), (std::vector<int32_t>{CMD_DOWNLOAD_NEW_FILE, CMD_LOCAL_FILE_RENAME,
                                                   CMD_DOWNLOAD_CHANGED_FILE}));
    EXPECT_EQ(WithoutUniqueSuffix(record->GetUpdatedPath()), last);
    record->DropReachedDownloads(4);
    EXPECT_EQ(Queue(record), (std::vector<int32_t>{CMD_DOWNLOAD_NEW_FILE, CMD_LOCAL_FILE_RENAME}));

    CFileFolderOperation* older = waitingRename(localId);
    ASSERT_NE(older, nullptr);
    const std::u16string target = WithoutUniqueSuffix(older->GetUpdatedPath());
    ASSERT_EQ(manager->AddOperation(listedAt(WithoutUniqueSuffix(older->GetPath()), localId, 1)),
              FFOM_ACCEPTED);
    EXPECT_EQ(WithoutUniqueSuffix(older->GetUpdatedPath()), target);
}

// Listed again while its download runs, a new file may have a revision saved
// after the download fetched it: that revision follows, unless it is the same
// or the download reached it.
TEST_F(ManagerTest, ANewerRevisionListedWhileANewFileComesDownFollowsIt) {
    struct Case {
        bool started;
        uint32_t again;
        std::vector<int32_t> queue;
    };
    const Case cases[] = {
        {false, 3, {CMD_DOWNLOAD_NEW_FILE}},
        {true, 2, {CMD_DOWNLOAD_NEW_FILE}},
        {true, 3, {CMD_DOWNLOAD_NEW_FILE, CMD_DOWNLOAD_CHANGED_FILE}},
    };
    char16_t name = u'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.started) + " " + std::to_string(c.again));
        const std::u16string path = u"C:\\S\\" + std::u16string(1, name++) + u".txt";
        const uint64_t localId = AddRow(bank, path, false);
        auto listed = [&](uint32_t revision) {
            CFileFolderInfo change = Change(CMD_DOWNLOAD_NEW_FILE, path, false, localId);
            CFileFolderInfo::ServiceItem item = change.GetServiceItem();
            item.set_revision(revision);
            change.SetServiceItem(item);
            return change;
        };
        ASSERT_EQ(manager->AddOperation(listed(2)), FFOM_ACCEPTED);
        CFileFolderOperation* record = Pending(localId);
        ASSERT_NE(record, nullptr);
        if (c.started) {
            CFileFolderCommand first;
            record->PeekCommand(first);
        }
        ASSERT_EQ(manager->AddOperation(listed(c.again)), FFOM_ACCEPTED);
        EXPECT_EQ(Queue(record), c.queue);
        record->DropReachedDownloads(3);
        EXPECT_EQ(Queue(record), std::vector<int32_t>{CMD_DOWNLOAD_NEW_FILE});
    }
}

// The server renamed the folder of a file whose download waits, and the
// rename was applied here (the file and its rows moved): a change merged
// into the record leaves the row where the file is.
TEST_F(ManagerTest, AChangeMergedAfterTheServerMovedTheFolderHereKeepsTheRowWithTheFile) {
    const std::filesystem::path host = fileopstest::FreshTestFolder();
    std::filesystem::create_directories(host / "old");
    std::ofstream(host / "old" / "f.txt") << "synced";
    const std::u16string oldFolder = nodebanktest::WindowsPath(host / "old");
    const std::u16string newFolder = nodebanktest::WindowsPath(host / "new");
    AddRow(bank, oldFolder, true, true, 40);
    const uint64_t localId = AddRow(bank, oldFolder + u"\\f.txt", false, true, 41);
    ASSERT_EQ(manager->AddOperation(
                  Change(CMD_DOWNLOAD_CHANGED_FILE, oldFolder + u"\\f.txt", false, localId)),
              FFOM_ACCEPTED);

    std::filesystem::rename(host / "old", host / "new");
    ASSERT_EQ(bank->RenameTree(oldFolder.c_str(), newFolder.c_str(), false, true), S_OK);
    ASSERT_EQ(manager->AddOperation(
                  Change(CMD_DOWNLOAD_CHANGED_FILE, newFolder + u"\\f.txt", false, localId)),
              FFOM_ACCEPTED);

    CFileFolderOperation* record = Pending(localId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetPath(), newFolder + u"\\f.txt");
    bool atNew = false;
    EXPECT_EQ(bank->FileExistsByPath((newFolder + u"\\f.txt").c_str(), false, atNew), S_OK);
    EXPECT_TRUE(atNew);
}

TEST_F(ManagerTest, AMergeThatMovesTheRecordMovesItsRowAndFolders) {
    AddRow(bank, u"C:\\S\\A", true);
    AddRow(bank, u"C:\\S\\B", true);
    const uint64_t localId = AddRow(bank, u"C:\\S\\A\\up.txt", false);
    ASSERT_EQ(
        manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\A\\up.txt", false, localId)),
        FFOM_ACCEPTED);
    ASSERT_EQ(manager->AddOperation(Move(CMD_SERVER_FILE_RENAME, u"C:\\S\\A\\up.txt",
                                         u"C:\\S\\B\\up2.txt", false, localId)),
              FFOM_ACCEPTED);
    CFileFolderOperation* record = Pending(localId);
    EXPECT_EQ(Queue(record), std::vector<int32_t>{CMD_UPLOAD_NEW_FILE});
    EXPECT_EQ(record->GetPath(), u"C:\\S\\B\\up2.txt");
    EXPECT_EQ(record->GetName(), u"up2.txt");
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\B"));
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\A"));
    std::u16string rowPath;
    EXPECT_EQ(bank->GetPathById(kSid, kVault, localId, rowPath), S_OK);
    EXPECT_EQ(rowPath, u"C:\\S\\B\\up2.txt");
}

// A move change that names no target moves nothing: the record keeps its
// path (an empty one made the next command act on the record's folder).
TEST_F(ManagerTest, AMoveWithoutATargetLeavesTheRecordWhereItIs) {
    AddRow(bank, u"C:\\S\\A", true);
    const uint64_t localId = AddRow(bank, u"C:\\S\\A\\up.txt", false);
    ASSERT_EQ(
        manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\A\\up.txt", false, localId)),
        FFOM_ACCEPTED);
    ASSERT_EQ(
        manager->AddOperation(Change(CMD_SERVER_FILE_RENAME, u"C:\\S\\A\\up.txt", false, localId)),
        FFOM_ACCEPTED);
    CFileFolderOperation* record = Pending(localId);
    EXPECT_EQ(record->GetPath(), u"C:\\S\\A\\up.txt");
    EXPECT_EQ(record->GetName(), u"up.txt");
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\A"));
    std::u16string rowPath;
    EXPECT_EQ(bank->GetPathById(kSid, kVault, localId, rowPath), S_OK);
    EXPECT_EQ(rowPath, u"C:\\S\\A\\up.txt");
}

// A move reported here takes the pending record and the folders it holds
// along, unless its command has its answer and is writing its rows under the
// old path: the move then goes up after it.
TEST_F(ManagerTest, AMoveReportedWhileACommandWritesItsRowsIsLeftForLater) {
    AddRow(bank, u"C:\\S\\A", true);
    AddRow(bank, u"C:\\S\\B", true);
    const uint64_t localId = AddRow(bank, u"C:\\S\\A\\up.txt", false);
    ASSERT_EQ(
        manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\A\\up.txt", false, localId)),
        FFOM_ACCEPTED);
    CFileFolderOperation* record = Pending(localId);
    EXPECT_EQ(record->PinPath(), u"C:\\S\\A\\up.txt");
    EXPECT_EQ(manager->MovePendingOperation(u"C:\\S\\A\\up.txt", u"C:\\S\\B\\up.txt"), S_OK);
    EXPECT_EQ(record->GetPath(), u"C:\\S\\A\\up.txt");
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\A"));
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\B"));

    record->UnpinPath();
    EXPECT_EQ(manager->MovePendingOperation(u"C:\\S\\A\\up.txt", u"C:\\S\\B\\up.txt"), S_OK);
    EXPECT_EQ(record->GetPath(), u"C:\\S\\B\\up.txt");
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\B"));
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\A"));
}

// A folder renamed or moved here while its creation ran: when the creation
// has made it on the server, the rename follows it in its record; when the
// creation found it gone and made nothing (its command popped, or still
// running with the row it wrote dropped), it is made at its new place as a
// new folder, in a record of its own.
TEST_F(ManagerTest, AFolderRenamedAfterItsCreationMadeNothingIsMadeAtItsNewPlace) {
    enum Creation { kMade, kEnded, kEnding };
    for (const Creation creationRun : {kMade, kEnded, kEnding}) {
        SCOPED_TRACE(int(creationRun));
        const bool made = creationRun == kMade;
        const std::u16string from =
            std::u16string(u"C:\\S\\f") + char16_t(u'0' + int(creationRun));
        const std::u16string to = from + u"n";
        ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, from, true)),
                  FFOM_ACCEPTED);
        CFileFolderOperation* creation = pool.Held().back()->record;
        const uint64_t localId = creation->GetLocalId();
        ASSERT_NE(localId, 0u);
        CFileFolderCommand running;
        creation->PeekCommand(running);
        if (made) {
            creation->SetServerId(77);
        }
        if (creationRun == kEnding) {
            ASSERT_EQ(bank->DeleteFolder(creation, false), S_OK);
        } else {
            creation->PopCommand();
        }

        ASSERT_EQ(manager->AddOperation(Move(CMD_SERVER_FOLDER_RENAME, from, to, true, localId)),
                  FFOM_ACCEPTED);
        if (made) {
            EXPECT_EQ(Queue(creation), std::vector<int32_t>{CMD_SERVER_FOLDER_RENAME});
            continue;
        }
        EXPECT_EQ(Queue(creation).size(), creationRun == kEnding ? 1u : 0u);
        CFileFolderOperation* anew = pool.Held().back()->record;
        ASSERT_NE(anew, creation);
        EXPECT_EQ(Queue(anew), std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE});
        EXPECT_EQ(anew->GetPath(), to);
        EXPECT_EQ(anew->GetName(), to.substr(5));
        EXPECT_EQ(anew->GetServerId(), 0u);
    }
}

// A pass over the disk wrote a new folder's row before the watcher's report
// of it was queued: the creation takes that row, so that its answer has a row
// to write, and the pass's own report of the folder joins the same record.
TEST_F(ManagerTest, ACreationTakesTheRowAPassWroteForItsFolder) {
    const std::u16string path = u"C:\\S\\made";
    const uint64_t rowId = AddRow(bank, path, true);
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, path, true)), FFOM_ACCEPTED);
    ASSERT_EQ(pool.Held().size(), 1u);
    EXPECT_EQ(pool.Held().back()->record->GetLocalId(), rowId);
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, path, true, rowId)),
              FFOM_ACCEPTED);
    EXPECT_EQ(pool.Held().size(), 1u);
}

// The server lists a folder our creation made before the answer reaches the
// record, which may have moved with the folder since: the running creation is
// found by the place it was sent for; one not running yet is not.
TEST_F(ManagerTest, ARunningCreationIsFoundByThePlaceItWasSentFor) {
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\sent", true)),
              FFOM_ACCEPTED);
    CFileFolderOperation* sent = pool.Held().back()->record;
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\later", true)),
              FFOM_ACCEPTED);
    CFileFolderOperation* later = pool.Held().back()->record;
    CFileFolderCommand running;
    sent->PeekCommand(running);
    manager->NoteCreationSent(sent, u"C:\\S\\sent");
    manager->NoteCreationSent(later, u"C:\\S\\later");
    sent->SetPath(u"C:\\S\\into\\sent");

    CFileFolderOperation* found = nullptr;
    ASSERT_EQ(manager->FindCreationSentTo(u"C:\\S\\sent", &found), FFOM_FOUND);
    EXPECT_EQ(found, sent);
    found->Release();
    EXPECT_EQ(manager->FindCreationSentTo(u"C:\\S\\later", nullptr), FFOM_NOT_FOUND);
    EXPECT_EQ(manager->FindCreationSentTo(u"C:\\S\\into\\sent", nullptr), FFOM_NOT_FOUND);
}

// A pass over the disk that read a new folder's row before its running
// creation wrote the server's takes the folder for new again: no second
// creation joins the record (it would make the folder again under the name
// a rename gives it next, beside the one made).
// Another folder made at the path since (the first deleted) is made.
TEST_F(ManagerTest, APassesCreationOfAFolderWhoseCreationRunsIsNotQueued) {
    const std::filesystem::path host = fileopstest::FreshTestFolder();
    std::filesystem::create_directories(host / "running");
    const std::u16string path = nodebanktest::WindowsPath(host) + u"\\running";
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, path, true)), FFOM_ACCEPTED);
    CFileFolderOperation* creation = pool.Held().back()->record;
    ASSERT_NE(creation->GetFsId(), 0u);
    CFileFolderCommand running;
    creation->PeekCommand(running);
    manager->NoteCreationSent(creation, path);

    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, path, true)), FFOM_ACCEPTED);
    EXPECT_EQ(Queue(creation), std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE});

    // Made again: a placeholder holds the old inode number, so the new folder
    // gets another.
    std::filesystem::rename(host / "running", host / "old");
    std::filesystem::create_directories(host / "running");
    std::filesystem::remove(host / "old");
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, path, true)), FFOM_ACCEPTED);
    EXPECT_EQ(Queue(creation),
              (std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE, CMD_SERVER_FOLDER_CREATE}));
}

// A pass over the disk finds a folder moved before its running creation
// ended, and reports it as new at its new place: the report becomes the
// record's move there, after the creation. A pass's older view, the folder
// reported at the place it has left, moves nothing.
TEST_F(ManagerTest, AFolderMovedBeforeItsCreationEndedMovesWithItsRecord) {
    const std::filesystem::path host = fileopstest::FreshTestFolder();
    std::filesystem::create_directories(host / "into" / "made");
    const std::u16string root = nodebanktest::WindowsPath(host);
    const std::u16string from = root + u"\\made";
    const std::u16string to = root + u"\\into\\made";
    const uint64_t intoId = AddRow(bank, root + u"\\into", true);
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, from, true)), FFOM_ACCEPTED);
    CFileFolderOperation* creation = pool.Held().back()->record;
    const uint64_t localId = creation->GetLocalId();
    ASSERT_NE(localId, 0u);
    CFileFolderCommand running;
    creation->PeekCommand(running);
    FileIdentity identity;
    ASSERT_EQ(GetFileIdentityW(to, identity), DWORD(ERROR_SUCCESS));
    creation->SetFsId(identity.inode);

    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, to, true, localId)),
              FFOM_ACCEPTED);
    EXPECT_EQ(pool.Held().size(), 1u);
    EXPECT_EQ(Queue(creation),
              (std::vector<int32_t>{CMD_SERVER_FOLDER_CREATE, CMD_SERVER_FOLDER_MOVE}));
    EXPECT_EQ(creation->GetPath(), to);
    EXPECT_EQ(creation->GetNewLocalParentId(), intoId);

    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, from, true, localId)),
              FFOM_ACCEPTED);
    EXPECT_EQ(creation->GetPath(), to);
    EXPECT_EQ(creation->GetUpdatedPath(), to);
}

// A folder created here whose creation found it on the server already, then
// moved: the record has no server id of its own, and the move names the
// server's item for it, so that the move does not go up without one.
TEST_F(ManagerTest, AMoveNamesTheServerItemOfARecordThatHasNone) {
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\F", true)),
              FFOM_ACCEPTED);
    CFileFolderOperation* creation = pool.Held().back()->record;
    const uint64_t localId = creation->GetLocalId();
    ASSERT_NE(localId, 0u);
    CFileFolderCommand running;
    creation->PeekCommand(running);
    CFileFolderInfo move = Move(CMD_SERVER_FOLDER_MOVE, u"C:\\S\\F", u"C:\\S\\A\\F", true, localId);
    CFileFolderInfo::ServiceItem item = move.GetServiceItem();
    item.set_id(902);
    move.SetServiceItem(item);
    ASSERT_EQ(manager->AddOperation(move), FFOM_ACCEPTED);
    EXPECT_EQ(creation->GetServerId(), 902u);
}

// A pass over the disk that began before a moved folder was renamed reports
// the move again after the rename: the folder keeps the rename's name, which
// the rename still takes to the server. A move that names the item anew
// itself sets the name.
TEST_F(ManagerTest, AMoveReportedAgainAfterARenameKeepsTheRenamesName) {
    struct Case {
        const char16_t *second, *target, *name;
    } const cases[] = {
        {u"C:\\S\\A\\M", u"C:\\S\\A\\F", u"F"},
        {u"C:\\S\\B\\G", u"C:\\S\\B\\G", u"G"},
    };
    uint64_t serverId = 950;
    for (const Case& c : cases) {
        const uint64_t folderId = AddRow(bank, u"C:\\S\\M", true, false, ++serverId);
        ASSERT_EQ(manager->AddOperation(
                      Move(CMD_SERVER_FOLDER_MOVE, u"C:\\S\\M", u"C:\\S\\A\\M", true, folderId)),
                  FFOM_ACCEPTED);
        CFileFolderOperation* record = Pending(folderId);
        ASSERT_NE(record, nullptr);
        CFileFolderCommand running;
        record->PeekCommand(running);
        ASSERT_EQ(manager->AddOperation(Move(CMD_SERVER_FOLDER_RENAME, u"C:\\S\\A\\M",
                                             u"C:\\S\\A\\F", true, folderId)),
                  FFOM_ACCEPTED);
        ASSERT_EQ(manager->AddOperation(
                      Move(CMD_SERVER_FOLDER_MOVE, u"C:\\S\\M", c.second, true, folderId)),
                  FFOM_ACCEPTED);
        EXPECT_EQ(WideToUtf8(record->GetUpdatedPath()), WideToUtf8(c.target));
        EXPECT_EQ(WideToUtf8(record->GetUpdatedName()), WideToUtf8(c.name));
        for (RecordingItem* item : pool.Held()) {
            Finish(manager, item, true);
        }
    }
}

TEST_F(ManagerTest, FolderRenameOrMoveRetargetsPendingPaths) {
    struct Case {
        int32_t kind;
        const char16_t *from, *to, *file, *moved;
    } cases[] = {
        {CMD_SERVER_FOLDER_RENAME, u"C:\\S\\A", u"C:\\S\\B", u"C:\\S\\A\\x.txt",
         u"C:\\S\\B\\x.txt"},
        {CMD_SERVER_FOLDER_MOVE, u"C:\\S\\M", u"C:\\S\\B\\M", u"C:\\S\\M\\y.txt",
         u"C:\\S\\B\\M\\y.txt"},
    };
    uint64_t serverId = 800;
    for (const Case& c : cases) {
        const uint64_t folderId = AddRow(bank, c.from, true, false, ++serverId);
        const uint64_t fileId = AddRow(bank, c.file, false, false, ++serverId);
        CFileFolderInfo download = Change(CMD_DOWNLOAD_CHANGED_FILE, c.file, false, fileId);
        CFileFolderInfo::ServiceItem item = download.GetServiceItem();
        item.set_id(serverId);  // the download finds its local row by server id
        download.SetServiceItem(item);
        ASSERT_EQ(manager->AddOperation(download), FFOM_ACCEPTED);
        ASSERT_EQ(manager->AddOperation(Move(c.kind, c.from, c.to, true, folderId)), FFOM_ACCEPTED);
        CFileFolderOperation* record = Pending(fileId);
        EXPECT_EQ(record->GetPath(), c.moved);
        EXPECT_TRUE(manager->IsPathPending(c.to));
        // The cache's rows below the folder moved with it.
        std::u16string rowPath;
        EXPECT_EQ(bank->GetPathById(kSid, kVault, fileId, rowPath), S_OK);
        EXPECT_EQ(rowPath, c.moved);
    }
    // Finishing the retargeted downloads releases the folders they hold now.
    for (RecordingItem* item : pool.Held()) {
        if (!item->record->IsFolder()) {
            EXPECT_EQ(Finish(manager, item, false), FFOM_ACCEPTED);
        }
    }
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\B\\M"));
}

// Our own move or rename of an item runs when the server reports one: the
// report that ends where ours puts the item is its echo and is absorbed;
// another device's move made after ours waits, with our move keeping its
// target, and runs once ours is done.
TEST_F(ManagerTest, AServerMoveMeetingOurOwnRunningMoveIsOursOnlyWhenItEndsThere) {
    struct Case {
        int32_t own, reported;
        bool folder;
        const char16_t *from, *ours, *theirs;
    } cases[] = {
        {CMD_SERVER_FOLDER_MOVE, CMD_LOCAL_FOLDER_MOVE, true, u"C:\\S\\M", u"C:\\S\\A\\M",
         u"C:\\S\\D\\M"},
        {CMD_SERVER_FILE_RENAME, CMD_LOCAL_FILE_RENAME, false, u"C:\\S\\f.txt",
         u"C:\\S\\g.txt", u"C:\\S\\h.txt"},
    };
    uint64_t serverId = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        const uint64_t localId = AddRow(bank, c.from, c.folder, false, ++serverId);
        auto move = [&](int32_t kind, const char16_t* to) {
            CFileFolderInfo change = Move(kind, c.from, to, c.folder, localId);
            CFileFolderInfo::ServiceItem item = change.GetServiceItem();
            item.set_id(serverId);
            change.SetServiceItem(item);
            return change;
        };
        ASSERT_EQ(manager->AddOperation(move(c.own, c.ours)), FFOM_ACCEPTED);
        CFileFolderOperation* record = Pending(localId);
        ASSERT_NE(record, nullptr);
        CFileFolderCommand running;
        record->PeekCommand(running);
        const size_t posted = pool.Held().size();

        ASSERT_EQ(manager->AddOperation(move(c.reported, c.ours)), FFOM_ACCEPTED);
        ASSERT_EQ(manager->AddOperation(move(c.reported, c.theirs)), FFOM_ACCEPTED);
        EXPECT_EQ(Queue(record), std::vector<int32_t>{c.own});
        EXPECT_EQ(record->GetUpdatedPath(), c.ours);
        ASSERT_EQ(pool.Held().size(), posted);

        EXPECT_EQ(Finish(manager, pool.Held().back(), false), FFOM_ACCEPTED);
        ASSERT_EQ(pool.Held().size(), posted + 1);
        CFileFolderOperation* after = pool.Held().back()->record;
        EXPECT_EQ(Queue(after), std::vector<int32_t>{c.reported});
        EXPECT_EQ(after->GetUpdatedPath(), c.theirs);
        EXPECT_EQ(Finish(manager, pool.Held().back(), false), FFOM_ACCEPTED);
        EXPECT_EQ(pool.Held().size(), posted + 1);
    }
}

// The server moves or renames an item while our own move or rename of it
// runs: the server's change waits for ours, which keeps its target, and then
// carries the item from where ours put it.
TEST_F(ManagerTest, AServerMoveOfAnItemWhoseOwnMoveRunsWaitsForIt) {
    struct Case {
        bool folder;
        int32_t own, server;
        const char16_t *from, *ours, *theirs;
    };
    const Case cases[] = {
        {false, CMD_SERVER_FILE_RENAME, CMD_LOCAL_FILE_MOVE, u"C:\\S\\f.txt", u"C:\\S\\g.txt",
         u"C:\\S\\D\\g.txt"},
        {true, CMD_SERVER_FOLDER_RENAME, CMD_LOCAL_FOLDER_RENAME, u"C:\\S\\a", u"C:\\S\\b",
         u"C:\\S\\c"},
        {true, CMD_SERVER_FOLDER_RENAME, CMD_LOCAL_FOLDER_MOVE, u"C:\\S\\d", u"C:\\S\\e",
         u"C:\\S\\D\\e"},
        {true, CMD_SERVER_FOLDER_MOVE, CMD_LOCAL_FOLDER_RENAME, u"C:\\S\\g", u"C:\\S\\D\\g",
         u"C:\\S\\D\\h"},
    };
    uint64_t serverId = 950;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.own) + " then " + std::to_string(c.server));
        const uint64_t id = ++serverId;
        const uint64_t localId = AddRow(bank, c.from, c.folder, false, id);
        auto change = [&](int32_t kind, const char16_t* from, const char16_t* to) {
            CFileFolderInfo made = Move(kind, from, to, c.folder, localId);
            CFileFolderInfo::ServiceItem item = made.GetServiceItem();
            item.set_id(id);
            made.SetServiceItem(item);
            return made;
        };
        ASSERT_EQ(manager->AddOperation(change(c.own, c.from, c.ours)), FFOM_ACCEPTED);
        CFileFolderOperation* record = Pending(localId);
        ASSERT_NE(record, nullptr);
        CFileFolderCommand running;
        record->PeekCommand(running);
        const size_t posted = pool.Held().size();

        ASSERT_EQ(manager->AddOperation(change(c.server, c.ours, c.theirs)), FFOM_ACCEPTED);
        EXPECT_EQ(Queue(record), std::vector<int32_t>{c.own});
        EXPECT_EQ(record->GetPath(), c.from);
        EXPECT_EQ(record->GetUpdatedPath(), c.ours);

        EXPECT_EQ(Finish(manager, pool.Held().back(), false), FFOM_ACCEPTED);
        ASSERT_EQ(pool.Held().size(), posted + 1);
        CFileFolderOperation* after = pool.Held().back()->record;
        EXPECT_EQ(Queue(after), std::vector<int32_t>{c.server});
        EXPECT_EQ(after->GetPath(), c.ours);
        EXPECT_EQ(after->GetUpdatedPath(), c.theirs);
        EXPECT_EQ(Finish(manager, pool.Held().back(), false), FFOM_ACCEPTED);
    }
}

TEST_F(ManagerTest, PendingFolderCountsTellTheListenerOutsideTheLock) {
    const uint64_t root = AddRow(bank, u"C:\\S", true, false, 500);
    AddRow(bank, u"C:\\S\\a", true, false, 501);
    AddRow(bank, u"C:\\S\\a\\b", true, false, 502);
    listener.manager = manager;
    manager->SetListener(&listener);

    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a\\b\\f.txt")),
              FFOM_ACCEPTED);
    for (const char16_t* path : {u"C:\\S", u"C:\\S\\a", u"C:\\S\\a\\b"}) {
        EXPECT_TRUE(manager->IsPathPending(path));
    }
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\a\\b\\f.txt"));
    ASSERT_EQ(listener.calls.size(), 3u);
    EXPECT_EQ(listener.calls[0].itemId, 500u);  // busy: the server id, state 0
    EXPECT_EQ(listener.calls[0].path, u"C:\\S");
    EXPECT_EQ(listener.calls[2].path, u"C:\\S\\a\\b");
    EXPECT_EQ(listener.calls[2].state, 0);

    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a\\g.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(listener.calls.size(), 3u);
    std::vector<RecordingItem*> held = pool.Held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(Finish(manager, held[1], false), FFOM_ACCEPTED);
    EXPECT_EQ(listener.calls.size(), 3u);
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\a"));

    EXPECT_EQ(Finish(manager, held[0], false), FFOM_ACCEPTED);
    ASSERT_EQ(listener.calls.size(), 6u);
    EXPECT_EQ(listener.calls[3].itemId, root);  // idle: the local id and the row's state
    EXPECT_EQ(listener.calls[3].state, 2);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S"));
    EXPECT_TRUE(listener.lockWasFree);

    // A folder item counts itself.
    ASSERT_EQ(manager->AddOperation(Change(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\a\\n", true)),
              FFOM_ACCEPTED);
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\a\\n"));

    // A folder coming down counts at its own path, though its record holds a
    // placeholder until its command names the folder.
    ASSERT_EQ(manager->AddOperation(Change(CMD_LOCAL_FOLDER_CREATE, u"C:\\S\\a\\m", true)),
              FFOM_ACCEPTED);
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\a\\m"));
    RecordingItem* made = pool.Held().back();
    made->record->SetPath(u"C:\\S\\a\\m");
    EXPECT_EQ(Finish(manager, made, false), FFOM_ACCEPTED);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\a\\m"));
    manager->SetListener(nullptr);
}

TEST_F(ManagerTest, MoveReleaseAndClearPendingFolders) {
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a\\x.txt")),
              FFOM_ACCEPTED);
    EXPECT_EQ(manager->MovePendingPath(u"C:\\S\\a\\x.txt", u"C:\\S\\b\\x.txt", false, kSyncFolder),
              S_OK);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\a"));
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S\\b"));
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S"));

    // A folder that disappears with everything below it.
    EXPECT_EQ(manager->ReleasePendingPath(u"C:\\S\\b", kSyncFolder), S_OK);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\b"));
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S"));
    EXPECT_EQ(manager->ReleasePendingPath(u"C:\\S\\none", kSyncFolder), S_OK);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\none"));

    // Clearing a vault's state leaves another sync folder alone.
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\c\\y.txt")),
              FFOM_ACCEPTED);
    CFileFolderInfo other = Change(CMD_UPLOAD_NEW_FILE, u"C:\\S2\\z.txt");
    other.SetSyncFolder(u"C:\\S2\\");
    ASSERT_EQ(manager->AddOperation(other), FFOM_ACCEPTED);
    manager->ClearVaultState(kSid, u"acct", kVault);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S"));
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\c"));
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S2"));
}

TEST_F(ManagerTest, CompletionRedispatchesListsErrorsAndRetries) {
    const uint64_t localId = AddRow(bank, u"C:\\S\\c.txt", false);
    CFileFolderInfo upload = Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\c.txt", false, localId);
    upload.SetAuxValue2(7);
    ASSERT_EQ(manager->AddOperation(upload), FFOM_ACCEPTED);
    EXPECT_EQ(manager->GetBatchCount(kSid, 7), 1u);
    RecordingItem* item = pool.Held().at(0);

    // Commands still queued: posted again, still pending.
    EXPECT_EQ(manager->OnCommandComplete(item->record, 0, item->context->GetHandle()),
              FFOM_POSTED_AGAIN);
    EXPECT_EQ(pool.Held().size(), 2u);
    EXPECT_EQ(manager->GetPendingCount(), 1u);

    // Unfinished: on the error list once, its folders still pending.
    EXPECT_EQ(Finish(manager, item, true), FFOM_ACCEPTED);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 1u);
    EXPECT_EQ(manager->GetBatchCount(kSid, 7), 0u);
    EXPECT_TRUE(manager->IsPathPending(u"C:\\S"));

    // The timer finds nothing pending: the vaults are reconciled.
    manager->OnTimer(nullptr);
    ASSERT_EQ(reconciled.size(), 1u);
    EXPECT_EQ(reconciled[0].vaultId, kVault);

    // Queued again, it leaves the list and holds its folders once.
    ASSERT_EQ(manager->AddOperation(upload), FFOM_ACCEPTED);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
    EXPECT_EQ(Finish(manager, pool.Held().back(), false), FFOM_ACCEPTED);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S"));
}

TEST_F(ManagerTest, TheLastFailedCompletionArmsTheRetryTimer) {
    vxplat::CTestClock clock;
    std::promise<VaultKey> reconciledOnTimer;
    std::once_flag reconciled;
    manager->SetVaultReconciler(
        [] {
            return std::vector<VaultKey>{{kSid, u"acct", kVault}};
        },
        [&](const VaultKey& vault) {
            std::call_once(reconciled, [&] { reconciledOnTimer.set_value(vault); });
            return S_OK;
        });
    const uint64_t id = AddRow(bank, u"C:\\S\\late.txt", false);
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\late.txt", false, id)),
              FFOM_ACCEPTED);
    EXPECT_EQ(Finish(manager, pool.Held().at(0), true), FFOM_ACCEPTED);
    // The transfer figures' publisher waits on the clock too: the clock is
    // moved on until the timer's work is done.
    std::future<VaultKey> done = reconciledOnTimer.get_future();
    ASSERT_TRUE(faults::AdvanceUntil(
        clock, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        kReconcileDelayMs));
    EXPECT_EQ(done.get().vaultId, kVault);
}

TEST_F(ManagerTest, TimerDuringWorkReconcilesAtTheLastCompletion) {
    for (const char16_t* path : {u"C:\\S\\t1.txt", u"C:\\S\\t2.txt"}) {
        const uint64_t id = AddRow(bank, path, false);
        ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_CHANGED_FILE, path, false, id)),
                  FFOM_ACCEPTED);
    }
    manager->OnTimer(nullptr);
    EXPECT_EQ(manager->GetSkipCount(), 1u);
    EXPECT_TRUE(reconciled.empty());
    std::vector<RecordingItem*> held = pool.Held();
    EXPECT_EQ(Finish(manager, held[0], true), FFOM_ACCEPTED);
    EXPECT_TRUE(reconciled.empty());
    EXPECT_EQ(Finish(manager, held[1], true), FFOM_ACCEPTED);
    EXPECT_EQ(reconciled.size(), 1u);
    EXPECT_EQ(manager->GetSkipCount(), 0u);
}

TEST_F(ManagerTest, WithSyncStoppedNothingIsRetried) {
    syncActive = false;
    const uint64_t id = AddRow(bank, u"C:\\S\\n.txt", false);
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\n.txt", false, id)),
              FFOM_ACCEPTED);
    manager->OnTimer(nullptr);
    EXPECT_EQ(manager->GetSkipCount(), 0u);
    EXPECT_EQ(Finish(manager, pool.Held().at(0), true), FFOM_ACCEPTED);
    manager->OnTimer(nullptr);
    EXPECT_TRUE(reconciled.empty());
    EXPECT_EQ(manager->GetErrorCount(), 1u);
}

TEST_F(ManagerTest, ErrorListEntriesGoByPathPrefix) {
    const char16_t* paths[] = {u"C:\\S\\A", u"C:\\S\\A\\x.txt", u"C:\\S\\AB.txt"};
    for (const char16_t* path : paths) {
        const bool folder = std::u16string(path) == u"C:\\S\\A";
        const uint64_t id = AddRow(bank, path, folder);
        ASSERT_EQ(
            manager->AddOperation(Change(
                folder ? CMD_SERVER_FOLDER_CREATE : CMD_UPLOAD_CHANGED_FILE, path, folder, id)),
            FFOM_ACCEPTED);
    }
    for (RecordingItem* item : pool.Held()) {
        Finish(manager, item, true);
    }
    ASSERT_EQ(manager->GetErrorCount(), 3u);
    EXPECT_EQ(manager->RemoveFromErrorList(kSid, kVault, u"C:\\S\\A"), S_OK);
    EXPECT_EQ(manager->GetErrorCount(), 1u);
}

TEST_F(ManagerTest, AnAbortedVaultsUnfinishedItemsReleaseTheirFolders) {
    const uint64_t id = AddRow(bank, u"C:\\S\\d\\ab.txt", false);
    ASSERT_EQ(
        manager->AddOperation(Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\d\\ab.txt", false, id)),
        FFOM_ACCEPTED);
    manager->AbortVault(kSid, kVault);
    // Its commands still queued, it is not posted again.
    RecordingItem* item = pool.Held().at(0);
    EXPECT_EQ(manager->OnCommandComplete(item->record, 1, item->context->GetHandle()),
              FFOM_ACCEPTED);
    EXPECT_EQ(pool.Held().size(), 1u);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\d"));
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S"));
}

TEST_F(ManagerTest, ARefusedDispatchLeavesThePendingMap) {
    const uint64_t id = AddRow(bank, u"C:\\S\\r\\row.txt", false);
    pool.Stop();
    EXPECT_EQ(
        manager->AddOperation(Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\r\\row.txt", false, id)),
        FFOM_NOT_QUEUED);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 1u);  // the reconciliation retries it

    CFileFolderInfo rowless = Change(CMD_DOWNLOAD_NEW_FILE, u"C:\\S\\q\\new.txt");
    rowless.SetAuxValue(2);
    EXPECT_EQ(manager->AddOperation(rowless), FFOM_NOT_QUEUED);
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S\\q"));

    // A later change for the listed item is queued afresh, not merged into nothing.
    EXPECT_EQ(manager->GetErrorCount(), 1u);
}

TEST_F(ManagerTest, RecordsWithoutARowNeverCollide) {
    for (const char16_t* path : {u"C:\\S\\n1.txt", u"C:\\S\\n2.txt"}) {
        CFileFolderInfo change = Change(CMD_DOWNLOAD_NEW_FILE, path);
        change.SetAuxValue(2);
        EXPECT_EQ(manager->AddOperation(change), FFOM_ACCEPTED);
    }
    EXPECT_EQ(manager->GetPendingCount(), 2u);
    for (RecordingItem* item : pool.Held()) {
        EXPECT_EQ(Finish(manager, item, false), FFOM_ACCEPTED);
    }
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_FALSE(manager->IsPathPending(u"C:\\S"));
}

TEST_F(ManagerTest, TransferCountersFollowTheRecords) {
    uint32_t files0 = 0, files = 0;
    uint64_t bytes0 = 0, bytes = 0;
    CPendingTransfers::Get().Read(kSid, files0, bytes0);
    const uint64_t id = AddRow(bank, u"C:\\S\\count.txt", false);
    ASSERT_EQ(
        manager->AddOperation(Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\count.txt", false, id)),
        FFOM_ACCEPTED);
    CPendingTransfers::Get().Read(kSid, files, bytes);
    EXPECT_EQ(files, files0 + 1);
    EXPECT_EQ(bytes, bytes0 + 100);
    // A second transfer for the same record counts nothing more.
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\count.txt", false, id)),
              FFOM_ACCEPTED);
    CPendingTransfers::Get().Read(kSid, files, bytes);
    EXPECT_EQ(files, files0 + 1);
    // A local delete replaces the upload and drops the rest: nothing is counted.
    ASSERT_EQ(manager->AddOperation(Change(CMD_LOCAL_DELETE, u"C:\\S\\count.txt", false, id)),
              FFOM_ACCEPTED);
    EXPECT_EQ(Queue(Pending(id)),
              (std::vector<int32_t>{CMD_LOCAL_DELETE, CMD_UPLOAD_NEW_FILE, CMD_LOCAL_DELETE}));
    Pending(id)->PopCommand();
    Pending(id)->PopCommand();
    CPendingTransfers::Get().Read(kSid, files, bytes);
    EXPECT_EQ(files, files0);
    EXPECT_EQ(bytes, bytes0);
}

TEST_F(ManagerTest, VaultContextsAndAborts) {
    ASSERT_EQ(manager->EnsureVaultContext(kSid, u"47110"), S_OK);
    const uint64_t id = AddRow(bank, u"C:\\S\\v.txt", false);
    ASSERT_EQ(manager->AddOperation(Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\v.txt", false, id)),
              FFOM_ACCEPTED);
    CFileFolderOperationsManager::VaultContext held = pool.Held().at(0)->context;

    ASSERT_EQ(manager->EnsureVaultContext(kSid, kVault), S_OK);  // keeps the first
    EXPECT_FALSE(held->IsSignaled());
    manager->AbortVault(kSid, kVault);
    EXPECT_TRUE(held->IsSignaled());
    EXPECT_TRUE(manager->IsVaultCancelled(kSid, kVault));
    EXPECT_FALSE(manager->IsVaultCancelled(kSid, u"47110"));  // the exact id only
    // An aborted vault still accepts changes.
    EXPECT_EQ(manager->AddOperation(Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\w.txt")), FFOM_ACCEPTED);
    ASSERT_EQ(manager->EnsureVaultContext(kSid, kVault), S_OK);
    EXPECT_FALSE(manager->IsVaultCancelled(kSid, kVault));
    EXPECT_TRUE(held->IsSignaled());  // a thread holding the old one still stops

    manager->AbortAll();
    EXPECT_TRUE(manager->IsVaultCancelled(kSid, kVault));
    EXPECT_TRUE(manager->IsVaultCancelled(kSid, u"47110"));
    manager->ReactivateAllVaults();
    EXPECT_FALSE(manager->IsVaultCancelled(kSid, kVault));
    EXPECT_FALSE(manager->IsVaultCancelled(kSid, u"47110"));

    ASSERT_EQ(manager->EnsureVaultContext(kSid, u"AbC"), S_OK);
    EXPECT_EQ(manager->RemoveVaultContext(kSid, u"abc"), S_OK);
    CFileFolderInfo removed = Change(CMD_UPLOAD_NEW_FILE, u"C:\\S\\u.txt");
    removed.SetVaultId(u"AbC");
    EXPECT_EQ(manager->AddOperation(removed), FFOM_VAULT_INACTIVE);
    EXPECT_TRUE(manager->EnableVault(kSid, u"AbC"));
    EXPECT_EQ(manager->AddOperation(removed), FFOM_ACCEPTED);
}

TEST_F(ManagerTest, SelectiveSyncChangesBecomeWork) {
    AddRow(bank, u"C:\\S\\A", true, true, 601);
    AddRow(bank, u"C:\\S\\B", true, true, 602);
    AddRow(bank, u"C:\\S\\C", true, true, 603);
    NodeBankSelectiveSyncChanges changes = {{u"C:\\S\\A", {0, 1}},
                                            {u"C:\\S\\Amissing", {0, 1}},
                                            {u"C:\\S\\B", {1, 0}},
                                            {u"C:\\S\\C", {1, 1}}};
    // The folder without a row is skipped and reported; the others still count.
    EXPECT_EQ(manager->OnSelectiveSyncChanged(kSid, u"acct", kVault, changes), E_FAIL);
    std::vector<RecordingItem*> held = pool.Held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(Queue(held[0]->record), std::vector<int32_t>{CMD_SELECTIVE_SYNC_EXCLUDE});
    EXPECT_EQ(held[0]->record->GetPath(), u"C:\\S\\A");
    EXPECT_EQ(Queue(held[1]->record), std::vector<int32_t>{CMD_SELECTIVE_SYNC_INCLUDE});
    EXPECT_EQ(held[1]->record->GetPath(), u"C:\\S\\B");
}

// Wired as the cache's sink, the manager hears of every folder whose choice
// changed, the cascade below it included.
TEST_F(ManagerTest, TheCacheReportsSelectiveSyncChangesToTheManager) {
    AddRow(bank, u"C:\\S\\E", true, true, 11);
    AddRow(bank, u"C:\\S\\E\\G", true, true, 12);
    manager->AttachSelectiveSyncSink();
    CFileFolderOperation* wanted = Hold(nodebanktest::NewOperation());
    wanted->SetSelectiveSync(1);
    ASSERT_EQ(bank->UpdateSelectiveSync(kSid, u"acct", kVault, {{11, wanted}}), S_OK);
    std::vector<RecordingItem*> held = pool.Held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0]->record->GetPath(), u"C:\\S\\E");
    EXPECT_EQ(held[1]->record->GetPath(), u"C:\\S\\E\\G");
    for (RecordingItem* item : held) {
        EXPECT_EQ(Queue(item->record), std::vector<int32_t>{CMD_SELECTIVE_SYNC_EXCLUDE});
    }
    // The cache and the manager hold each other until the sink is taken back.
    bank->SetSelectiveSyncSink(nullptr);
}

TEST_F(ManagerTest, ExcludingAFolderWaitsForTheWorkBelowIt) {
    const uint64_t folder = AddRow(bank, u"C:\\S\\D", true, true, 700);
    for (const char16_t* path : {u"C:\\S\\D\\x.txt", u"C:\\S\\D\\y.txt"}) {
        const uint64_t id = AddRow(bank, path, false);
        ASSERT_EQ(manager->AddOperation(Change(CMD_DOWNLOAD_CHANGED_FILE, path, false, id)),
                  FFOM_ACCEPTED);
    }
    EXPECT_EQ(manager->AddOperation(Change(CMD_SELECTIVE_SYNC_EXCLUDE, u"C:\\S\\D", true, folder)),
              FFOM_ACCEPTED);
    EXPECT_EQ(manager->GetDeferredCount(), 1u);
    std::vector<RecordingItem*> held = pool.Held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(Finish(manager, held[0], false), FFOM_ACCEPTED);
    EXPECT_EQ(manager->GetDeferredCount(), 1u);
    EXPECT_EQ(Finish(manager, held[1], false), FFOM_ACCEPTED);
    EXPECT_EQ(manager->GetDeferredCount(), 0u);
    ASSERT_EQ(pool.Held().size(), 3u);
    EXPECT_EQ(Queue(pool.Held()[2]->record), std::vector<int32_t>{CMD_SELECTIVE_SYNC_EXCLUDE});
}

// An allocation that fails anywhere in an admission or a completion answers a
// failure and never throws, and a record is pending only while a command
// thread holds it: no change waits for a dispatch that never comes.
TEST_F(ManagerTest, AllocationFailuresAnswerAFailureAndStrandNoRecord) {
    const uint64_t localId = AddRow(bank, u"C:\\S\\d\\f.txt", false);
    const CFileFolderInfo upload =
        Change(CMD_UPLOAD_CHANGED_FILE, u"C:\\S\\d\\f.txt", false, localId);
    size_t failures = 0;
    size_t held = 0;
    const auto check = [&](int32_t result, size_t index) {
        SCOPED_TRACE(index);
        if (result != FFOM_ACCEPTED) {
            ++failures;
            // Not admitted, or admitted and not dispatched: then it is on the
            // error list, which the next reconciliation retries.
            EXPECT_TRUE(result == int32_t(E_OUTOFMEMORY) || result == FFOM_NOT_QUEUED) << result;
        }
        const std::vector<RecordingItem*> items = pool.Held();
        ASSERT_EQ(manager->GetPendingCount(), items.size() - held);
        if (items.size() > held) {
            EXPECT_EQ(Finish(manager, items.back(), false), FFOM_ACCEPTED);
            held = items.size();
        }
        EXPECT_EQ(manager->GetPendingCount(), 0u);
    };
    faults::ForEachFailedAllocation([&] { return manager->AddOperation(upload); }, check);
    EXPECT_GT(failures, 0u);

    ASSERT_EQ(manager->AddOperation(upload), FFOM_ACCEPTED);
    RecordingItem* item = pool.Held().back();
    item->record->ClearCommands();
    faults::ForEachFailedAllocation(
        [&] { return manager->OnCommandComplete(item->record, 0, item->context->GetHandle()); },
        [&](int32_t result, size_t index) {
            SCOPED_TRACE(index);
            EXPECT_TRUE(result == FFOM_ACCEPTED || result == int32_t(E_OUTOFMEMORY)) << result;
        });
    // However the completions went, one that runs clean finishes the record.
    manager->OnCommandComplete(item->record, 0, item->context->GetHandle());
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// A reconciliation that fails part way does not stop the next one.
TEST_F(ManagerTest, AFailedReconciliationLetsTheNextOneRun) {
    int calls = 0;
    manager->SetVaultReconciler(
        [] {
            return std::vector<VaultKey>{{kSid, u"acct", kVault}};
        },
        [&](const VaultKey&) -> HRESULT {
            if (++calls == 1) {
                throw std::bad_alloc();
            }
            return S_OK;
        });
    manager->OnTimer(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(manager->IsReconciling());
    manager->OnTimer(nullptr);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace managertest
