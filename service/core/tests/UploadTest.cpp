// Uploads against the testbed: new files whole, changed ones as a delta,
// content the server has already, the answers that send the file up again,
// and faults of the server or the connection.
#include "service/core/tests/CommandThreadFixture.h"

#include <fstream>

#include "include/VaultSettings.h"
#include "service/backend/PyrelRequest.h"

namespace cmdtest {
namespace {

class UploadTest : public CommandThreadTest {
protected:
    CFileFolderInfo NewUpload(const std::string& relative) {
        return Change(CMD_UPLOAD_NEW_FILE, LocalFileItem(relative));
    }
    // The change the event handler makes for an edit of a file the cache knows.
    CFileFolderInfo ChangedUpload(const std::string& relative) {
        CFileFolderOperation* row = FileRow(Local(relative));
        EXPECT_NE(row, nullptr) << relative;
        CFileFolderInfo change = Change(CMD_UPLOAD_CHANGED_FILE, row->GetServiceItem());
        change.SetLocalId(row->GetLocalId());
        return change;
    }
    void ExpectInStep(const std::string& relative) {
        const std::optional<ServiceItem> item = ServerItem("/" + relative);
        ASSERT_TRUE(item.has_value()) << relative;
        CFileFolderOperation* local = FileRow(Local(relative));
        ASSERT_NE(local, nullptr) << relative;
        EXPECT_EQ(local->GetState(), NODEBANK_STATE_IN_STEP);
        EXPECT_EQ(local->GetServerId(), item->id());
        EXPECT_NE(local->GetFsId(), 0u);
        CFileFolderOperation* server = FileRow(Local(relative), true);
        ASSERT_NE(server, nullptr) << relative;
        EXPECT_EQ(server->GetServerId(), item->id());
        EXPECT_TRUE(HashStringsEqual(server->GetHash(), Utf8ToWide(item->hash())));
    }
    size_t Puts() { return Logged("PUT").size(); }
    int64_t LocalRowsOfServerItem(uint64_t serverId) {
        CResultTable table;
        EXPECT_EQ(bank->Query(table, "SELECT count(*) FROM local WHERE server_id=?1;",
                              {SqlArg::Int(int64_t(serverId))}),
                  S_OK);
        return table.GetInt64(0, -1);
    }
    // Runs the queued commands and, while the server holds the upload, expects
    // the record the listing finds at the server's name to hold the hash sent.
    void RunExpectingSentWhileHeld(const std::string& serverName, const std::u16string& sent) {
        RunQueuedReleasingHeld([&] {
            CFileFolderOperation* pending = nullptr;
            ASSERT_EQ(manager->FindOperation(Local(serverName), &pending), FFOM_FOUND);
            EXPECT_TRUE(HashStringsEqual(pending->GetSentHash(), sent));
            pending->Release();
        });
    }
    // The rename the event handler makes once the rename of a file the rows
    // know by its old name has cooled down.
    CFileFolderInfo RenameUp(const std::string& from, const std::string& to) {
        CFileFolderOperation* row = FileRow(Local(from));
        EXPECT_NE(row, nullptr) << from;
        CFileFolderInfo rename = Change(CMD_SERVER_FILE_RENAME, row->GetServiceItem());
        rename.SetLocalId(row->GetLocalId());
        ServiceItem target = row->GetServiceItem();
        target.set_path(WideToUtf8(Local(to)));
        target.set_name(to);
        rename.SetUpdatedServiceItem(target);
        return rename;
    }
};

TEST_F(UploadTest, ANewFileGoesUpWholeAndItsRowsAreInStep) {
    WriteLocal("sub/new.txt", "made here");
    std::filesystem::create_directories(Host("sub"));
    ServerFolder("/sub");
    ASSERT_EQ(SubmitAndRun(NewUpload("sub/new.txt")), FFOM_ACCEPTED);
    EXPECT_TRUE(ServerHas("/sub/new.txt", "made here"));
    ExpectInStep("sub/new.txt");
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// Uploads one after the other write the vault's used quota when the first
// answer brings it; the last one's is written once the last of them ends
// (the end of their batch, or of the changes reported outside any batch),
// however soon after the first the others came.
TEST_F(UploadTest, TheUsedQuotaOfABatchOfUploadsIsTheLastAnswersOnceTheBatchEnds) {
    for (const uint32_t batch : {7u, 0u}) {
        SCOPED_TRACE(batch);
        const std::string prefix = "q" + std::to_string(batch);
        for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
            WriteLocal(prefix + name, std::string(100, name[0]));
            CFileFolderInfo change = NewUpload(prefix + name);
            change.SetAuxValue2(batch);
            ASSERT_EQ(Submit(change), FFOM_ACCEPTED);
        }
        RunQueued();
        ASSERT_TRUE(ServerHas("/" + prefix + "3.txt", std::string(100, '3')));
        ULONGLONG stored = 0;
        ASSERT_EQ(CVaultSettings(kSid, kAccount, vaultId.c_str()).GetUsedQuota(stored), S_OK);
        EXPECT_EQ(stored, batch == 7 ? 300u : 600u);
    }
}

TEST_F(UploadTest, AChangedFileGoesUpAsADelta) {
    const std::string before(300000, 'b');
    SyncedFile("changed.txt", before);
    WriteLocal("changed.txt", before + "an edit at the end");
    const ServiceItem item = *ServerItem("/changed.txt");
    ASSERT_EQ(SubmitAndRun(ChangedUpload("changed.txt")), FFOM_ACCEPTED);
    EXPECT_TRUE(ServerHas("/changed.txt", before + "an edit at the end"));
    EXPECT_EQ(ServerItem("/changed.txt")->id(), item.id());
    EXPECT_FALSE(Logged("/sync/sync/" + std::to_string(item.id())).empty());
    ExpectInStep("changed.txt");
}

// Content the server holds at the path is not sent again; a new file over a
// path the server knows goes up as that item's change when it differs.
TEST_F(UploadTest, ContentIsComparedWithTheServersFileAtThePath) {
    SyncedFile("same.txt", "one content");
    SyncedFile("other.txt", "the server's content");
    const ServiceItem other = *ServerItem("/other.txt");
    WriteLocal("other.txt", "a new file of the same name");

    SubmitAndRun(ChangedUpload("same.txt"));
    SubmitAndRun(NewUpload("same.txt"));
    EXPECT_EQ(Puts(), 0u);
    ExpectInStep("same.txt");

    SubmitAndRun(NewUpload("other.txt"));
    EXPECT_TRUE(ServerHas("/other.txt", "a new file of the same name"));
    EXPECT_EQ(ServerItem("/other.txt")->id(), other.id());
    EXPECT_EQ(ReadLocal("other.txt"), "a new file of the same name");
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// An upload of a file that still holds the synced content, while the
// server holds a newer revision whose download is due (the local row carries
// that revision): nothing goes up, the server row keeps the synced revision
// rather than taking the newer one for the old content, and the server's
// change comes down.
TEST_F(UploadTest, UnchangedContentKeepsTheSyncedRevisionAndFetchesANewerOne) {
    const ServiceItem synced = SyncedFile("both.txt", "as synced");
    const ServiceItem newer = ServerFile("/both.txt", "edited there");
    ASSERT_GT(newer.revision(), synced.revision());
    CFileFolderInfo upload = ChangedUpload("both.txt");
    ServiceItem announced = upload.GetServiceItem();
    announced.set_revision(newer.revision());
    upload.SetServiceItem(announced);

    ASSERT_EQ(Submit(upload), FFOM_ACCEPTED);
    CFileFolderOperation* server = FileRow(Local("both.txt"), true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetRevision(), synced.revision());
    RunQueued();

    EXPECT_EQ(Puts(), 0u);
    EXPECT_EQ(ReadLocal("both.txt"), "edited there");
    EXPECT_TRUE(ServerHas("/both.txt", "edited there"));
    server = FileRow(Local("both.txt"), true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetRevision(), newer.revision());
    EXPECT_TRUE(HashStringsEqual(server->GetHash(), Utf8ToWide(newer.hash())));
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// A file still being written goes up as far as it was read. The rest comes
// within the same tick of the file's clock (its write time does not move),
// and still goes up: the rows never take the first part as the synced file.
TEST_F(UploadTest, AFileWrittenWhileItGoesUpSendsTheRestAfterwards) {
    const std::string first(262144, 'g');
    const std::string rest(37856, 'h');
    WriteLocal("growing.bin", first);
    const auto stamp = std::filesystem::last_write_time(Host("growing.bin"));
    Fault("kind=delay&method=PUT&count=1");
    ASSERT_EQ(Submit(NewUpload("growing.bin")), FFOM_ACCEPTED);
    RunQueuedReleasingHeld([&] {
        std::ofstream(Host("growing.bin"), std::ios::binary | std::ios::app) << rest;
        std::filesystem::last_write_time(Host("growing.bin"), stamp);
    });
    EXPECT_TRUE(ServerHas("/growing.bin", first + rest));
    ExpectInStep("growing.bin");
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// The listing may report the revision an upload makes while the upload runs,
// and not know it for ours when the file was written on meanwhile (what went
// up is not what was hashed). Its download brings nothing the server did not
// get from here and is dropped: run, it set the rest written here aside as a
// conflict copy and put the content sent in its place.
TEST_F(UploadTest, AChangeListedAtTheRevisionAnUploadMadeIsNotDownloaded) {
    const ServiceItem synced = SyncedFile("written.txt", "the synced content");
    WriteLocal("written.txt", "the content sent");
    const CFileFolderInfo edit = ChangedUpload("written.txt");
    ServiceItem listed = synced;
    listed.set_revision(synced.revision() + 1);
    CFileFolderInfo download = Change(CMD_DOWNLOAD_CHANGED_FILE, listed);
    download.SetLocalId(edit.GetLocalId());
    Fault("kind=delay&method=PUT&count=1");
    ASSERT_EQ(Submit(edit), FFOM_ACCEPTED);
    RunQueuedReleasingHeld([&] {
        WriteLocal("written.txt", "the content sent, and written on");
        EXPECT_EQ(Submit(download), FFOM_ACCEPTED);
    });
    RunQueued();

    EXPECT_EQ(ReadLocal("written.txt"), "the content sent, and written on");
    EXPECT_FALSE(ReadLocal("written (conflict copy).txt").has_value());
    EXPECT_TRUE(ServerHas("/written.txt", "the content sent, and written on"));
    EXPECT_FALSE(ServerItem("/written (conflict copy).txt").has_value());
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The record holds the hash of what goes up before the server answers: the
// server may report the new content first, and the listing's merge knows it
// as our own change by that hash alone.
TEST_F(UploadTest, TheContentSentIsRecordedBeforeTheServerAnswers) {
    SyncedFile("edited.txt", "the synced content");
    WriteLocal("edited.txt", "the content sent");
    std::u16string sent;
    ASSERT_EQ(ComputeFileSha256(Local("edited.txt"), sent), FILE_HASH_OK);
    Fault("kind=delay&method=PUT&count=1");
    ASSERT_EQ(Submit(ChangedUpload("edited.txt")), FFOM_ACCEPTED);
    RunExpectingSentWhileHeld("edited.txt", sent);
    EXPECT_TRUE(ServerHas("/edited.txt", "the content sent"));
}

// Renamed here after its edit was queued: the record follows the file at
// once, while the rows and the server keep the old name until the rename goes
// up. The edit goes up from where the file is, and the record holds the hash
// of what goes up, as the listing finds it under the server's name.
TEST_F(UploadTest, AFileRenamedHereBeforeItsEditGoesUpSendsItFromItsNewPlace) {
    SyncedFile("edited.txt", "the synced content");
    WriteLocal("edited.txt", "the content sent");
    std::u16string sent;
    ASSERT_EQ(ComputeFileSha256(Local("edited.txt"), sent), FILE_HASH_OK);
    ASSERT_EQ(Submit(ChangedUpload("edited.txt")), FFOM_ACCEPTED);
    std::filesystem::rename(Host("edited.txt"), Host("renamed.txt"));
    ASSERT_EQ(manager->MovePendingOperation(Local("edited.txt"), Local("renamed.txt")), S_OK);
    Fault("kind=delay&method=PUT&count=1");
    RunExpectingSentWhileHeld("edited.txt", sent);
    EXPECT_TRUE(ServerHas("/edited.txt", "the content sent"));
    EXPECT_EQ(LocalNames(), std::vector<std::string>{"renamed.txt"});
    EXPECT_EQ(manager->GetErrorCount(), 0u);

    ASSERT_EQ(SubmitAndRun(RenameUp("edited.txt", "renamed.txt")), FFOM_ACCEPTED);
    EXPECT_FALSE(ServerItem("/edited.txt").has_value());
    EXPECT_TRUE(ServerHas("/renamed.txt", "the content sent"));
    ExpectInStep("renamed.txt");
}

// A file renamed here while its answer is on the way (the record follows the
// rename at once) stays where the user put it: the server keeps the name it
// was sent under until the rename goes up.
TEST_F(UploadTest, AFileRenamedWhileItGoesUpStaysWhereTheUserPutIt) {
    WriteLocal("before.txt", "renamed while sent");
    Fault("kind=delay&method=PUT&count=1");
    ASSERT_EQ(Submit(NewUpload("before.txt")), FFOM_ACCEPTED);
    RunQueuedReleasingHeld([&] {
        std::filesystem::rename(Host("before.txt"), Host("after.txt"));
        ASSERT_EQ(manager->MovePendingOperation(Local("before.txt"), Local("after.txt")), S_OK);
    });
    EXPECT_EQ(ReadLocal("after.txt"), "renamed while sent");
    EXPECT_FALSE(ReadLocal("before.txt").has_value());
    EXPECT_TRUE(ServerHas("/before.txt", "renamed while sent"));
    EXPECT_NE(FileRow(Local("before.txt")), nullptr);
}

// The item is gone on the server (410): the file goes up again as a new one.
TEST_F(UploadTest, AGoneItemIsUploadedAsNew) {
    SyncedFile("gone.txt", "as synced");
    WriteLocal("gone.txt", "edited here");
    testbed->Admin("DELETE", "/items?vault=" + vaultIdText + "&path=/gone.txt");
    Fault("kind=status&status=410&path=/sync/");
    SubmitAndRun(ChangedUpload("gone.txt"));
    EXPECT_TRUE(ServerHas("/gone.txt", "edited here"));
    EXPECT_EQ(ReadLocal("gone.txt"), "edited here");
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

// The server's file listed again as new after it came down, while its folder
// is renamed away here (the rename not yet reported): the download, finding
// no folder or the copy back in place, drops its own placeholder row only,
// never the row of the copy that came down, and the edit made next goes up as
// that item's change.
TEST_F(UploadTest, ASecondDownloadOfACopyThatCameDownKeepsItsRowAlone) {
    std::filesystem::create_directories(Host("a"));
    const ServiceItem item = ServerFile("/a/f.txt", "from the server");
    ASSERT_EQ(SubmitAndRun(Change(CMD_DOWNLOAD_NEW_FILE, item)), FFOM_ACCEPTED);
    ASSERT_EQ(ReadLocal("a/f.txt"), "from the server");
    for (const bool backBeforeItRuns : {false, true}) {
        SCOPED_TRACE(backBeforeItRuns ? "folder back before it runs" : "folder away as it runs");
        std::filesystem::rename(Host("a"), Host("b"));
        ASSERT_EQ(Submit(Change(CMD_DOWNLOAD_NEW_FILE, item)), FFOM_ACCEPTED);
        if (backBeforeItRuns) {
            std::filesystem::rename(Host("b"), Host("a"));
            RunQueued();
        } else {
            RunQueued();
            std::filesystem::rename(Host("b"), Host("a"));
        }
        // The second download takes only its own row, and none stays beside
        // the copy's.
        ASSERT_NE(FileRow(Local("a/f.txt")), nullptr);
        ASSERT_NE(FileRow(Local("a/f.txt"), true), nullptr);
        EXPECT_EQ(LocalRowsOfServerItem(item.id()), 1);
        EXPECT_EQ(ReadLocal("a/f.txt"), "from the server");
    }

    WriteLocal("a/f.txt", "edited here");
    ASSERT_EQ(SubmitAndRun(NewUpload("a/f.txt")), FFOM_ACCEPTED);
    EXPECT_TRUE(ServerHas("/a/f.txt", "edited here"));
    EXPECT_EQ(ServerItem("/a/f.txt")->id(), item.id());
    ExpectInStep("a/f.txt");
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A changed file's upload whose record names no rows by its id: the rows at
// its path stand for the item, a file without a local row gets one, and a
// file without a server row goes up as new. Each way the edit reaches the
// server.
TEST_F(UploadTest, AChangeWhoseRecordNamesNoRowsStillGoesUp) {
    for (const std::string name : {"at-path.txt", "no-server-row.txt", "no-local-row.txt"}) {
        SCOPED_TRACE(name);
        const ServiceItem synced = SyncedFile(name, "as synced");
        WriteLocal(name, "edited here");
        CFileFolderOperation* local = FileRow(Local(name));
        ASSERT_NE(local, nullptr);
        if (name == "no-server-row.txt") {
            // Gone on the server and from the cache's server table.
            testbed->Admin("DELETE", "/items?vault=" + vaultIdText + "&path=/" + name);
            ASSERT_EQ(bank->DeleteFile(local, true), S_OK);
            ASSERT_EQ(bank->AddLocalFile(local, true), S_OK);
        } else if (name == "no-local-row.txt") {
            ASSERT_EQ(bank->DeleteFile(local, false), S_OK);
        }
        CFileFolderOperation* record = Record(name, {CMD_UPLOAD_CHANGED_FILE});
        record->SetServiceItem(synced);
        ThreadFor(record)->Run(nullptr);
        EXPECT_TRUE(ServerHas("/" + name, "edited here"));
        ExpectInStep(name);
    }
}

// Queued by a pass over the disk that saw the file before it moved on: no
// row is written for a path that holds no file, and nothing goes up. An item
// the server holds gets its row back, for the deletion reported here to find.
TEST_F(UploadTest, AChangeOfAFileGoneFromItsPathWritesARowOnlyForAServerItem) {
    CFileFolderOperation* record = Record("left.txt", {CMD_UPLOAD_CHANGED_FILE});
    ThreadFor(record)->Run(nullptr);
    EXPECT_EQ(FileRow(Local("left.txt")), nullptr);

    const ServiceItem synced = SyncedFile("held.txt", "as synced");
    ASSERT_EQ(bank->DeleteFile(FileRow(Local("held.txt")), false), S_OK);
    std::filesystem::remove(Host("held.txt"));
    CFileFolderOperation* held = Record("held.txt", {CMD_UPLOAD_CHANGED_FILE});
    held->SetServiceItem(synced);
    ThreadFor(held)->Run(nullptr);
    EXPECT_NE(FileRow(Local("held.txt")), nullptr);
    EXPECT_EQ(Puts(), 0u);
}

// Renamed here while it goes up: the server takes it under the name it was
// sent with, the disk keeps the user's name (never put back), and the rename
// goes up next.
TEST_F(UploadTest, AFileRenamedWhileItGoesUpKeepsItsNewName) {
    WriteLocal("r.txt", "renamed while going up");
    Fault("kind=delay&method=PUT&count=1");
    ASSERT_EQ(Submit(NewUpload("r.txt")), FFOM_ACCEPTED);
    RunQueuedReleasingHeld([&] {
        std::filesystem::rename(Host("r.txt"), Host("r2.txt"));
        // As the folder watcher reports it.
        EXPECT_EQ(manager->MovePendingOperation(Local("r.txt"), Local("r2.txt")), S_OK);
    });
    EXPECT_EQ(LocalNames(), std::vector<std::string>{"r2.txt"});
    EXPECT_TRUE(ServerHas("/r.txt", "renamed while going up"));
    ASSERT_NE(FileRow(Local("r.txt")), nullptr);

    ASSERT_EQ(SubmitAndRun(RenameUp("r.txt", "r2.txt")), FFOM_ACCEPTED);
    EXPECT_EQ(LocalNames(), std::vector<std::string>{"r2.txt"});
    EXPECT_FALSE(ServerItem("/r.txt").has_value());
    EXPECT_TRUE(ServerHas("/r2.txt", "renamed while going up"));
    ExpectInStep("r2.txt");
}

// Faults of the server or the connection, each once, for a new file and for
// a change: each upload ends with the content on the server.
TEST_F(UploadTest, TransientFaultsEndWithTheContentOnTheServer) {
    size_t waiting = 0;
    for (const bool changed : {false, true}) {
        for (const TransientFault& c : TransientFaults()) {
            const std::string name = std::string(changed ? "c-" : "n-") + c.name + ".txt";
            const std::string content = std::string(4000, 'y') + name;
            SCOPED_TRACE(name);
            CFileFolderInfo change;
            if (changed) {
                SyncedFile(name, "as synced");
                WriteLocal(name, content);
                change = ChangedUpload(name);
            } else {
                WriteLocal(name, content);
                change = NewUpload(name);
            }
            Fault(std::string(c.query) + "&method=PUT");
            ASSERT_EQ(Submit(change), FFOM_ACCEPTED);
            if (c.held) {
                RunQueuedReleasingHeld();
            } else {
                RunQueued();
            }
            EXPECT_TRUE(ServerHas("/" + name, content)) << name;
            EXPECT_EQ(ReadLocal(name), content) << name;
            if (std::string(c.name) == "truncate") {
                // The answer was lost after the server took the content: the
                // next attempt meets the stored file, and the name-conflict
                // step decides; until it has, the item waits on the error list.
                CFileFolderOperation* row = FileRow(Local(name));
                ASSERT_NE(row, nullptr);
                if (row->GetState() != NODEBANK_STATE_IN_STEP) {
                    ++waiting;
                }
                continue;
            }
            ExpectInStep(name);
        }
    }
    EXPECT_EQ(renewals, 2);
    EXPECT_EQ(manager->GetErrorCount(), waiting);
}

// A server that keeps failing: at most eight more runs after waits, then the
// item is on the error list; the local file stays, the server has none.
TEST_F(UploadTest, APersistentFailureEndsOnTheErrorList) {
    WriteLocal("refused.txt", "never accepted");
    Fault("kind=status&status=502&count=1000&method=PUT");
    SubmitAndRun(NewUpload("refused.txt"));
    EXPECT_EQ(Puts(), 9u * PyrelRequest::kMaxAttempts);
    EXPECT_EQ(ReadLocal("refused.txt"), "never accepted");
    EXPECT_FALSE(ServerItem("/refused.txt").has_value());
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_EQ(manager->GetErrorCount(), 1u);
}

}  // namespace
}  // namespace cmdtest
