// Writes: adds and updates with their refusals and notifications, prefix
// renames, deletes, letter-case clashes, a failing commit and concurrent
// inserts.
#include <thread>

#include "service/cache/tests/NodeBankFixture.h"

namespace nodebanktest {
namespace {

// Checks the write side of the cache bank against a real database: each test writes through the
// bank, then looks at the rows with SQL counts or sorted path lists, and at the notifications with
// a recording sink. Rows exist in a local and a server table, and several tests compare both after
// one call. An update takes two flags: the first finds the row by path instead of by id, the
// second writes the new values kept in the record's updated item. A sink on the stack is detached
// again before its test ends, because the bank holds a reference to it.
class WritesTest : public NodeBankTest {
protected:
    // Folders and files come from separate queries and are merged here. The sort is by code unit,
    // so "Do%s" comes before "Do_s", and upper case before lower case; expected lists have to be
    // written in that order.
    std::vector<std::u16string> LocalPaths() {
        std::vector<std::u16string> paths;
        NodeBankPathList files, folders;
        bank->GetFilePaths(files, kVault, kSid, false);
        bank->GetFolderPaths(folders, kVault, kSid, false);
        paths.insert(paths.end(), folders.begin(), folders.end());
        paths.insert(paths.end(), files.begin(), files.end());
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

TEST_F(WritesTest, AddAndUpdateRefusals) {
    CFileFolderOperation* added = Add(u"C:\\S\\a.txt", false);
    CFileFolderOperation* again = Hold(NewItem(u"C:\\S\\a.txt", false));
    // The path is already taken by a row of the same spelling, so the insert is refused rather
    // than turned into an update. The count of 1 at the end of the test confirms that no second
    // row came of it.
    EXPECT_EQ(bank->AddLocalFile(again, true), NODEBANK_E_WRONG_STATE);
    CFileFolderOperation* missing = Hold(NewItem(u"C:\\S\\nofolder", true));
    // With the by-path flag set, an update that finds no row is refused and does not insert one.
    EXPECT_EQ(bank->UpdateLocalFolder(missing, true, false), NODEBANK_E_WRONG_STATE);
    // By id: no row of that id, a row of the other kind, or of another vault.
    CFileFolderOperation* gone = Hold(NewItem(u"C:\\S\\gone.txt", false));
    // The table holds a single row, so an id 100 above it belongs to nothing.
    gone->SetLocalId(added->GetLocalId() + 100);
    EXPECT_EQ(bank->UpdateLocalFile(gone, false, false), NODEBANK_E_WRONG_STATE);
    CFileFolderOperation* asFolder = Hold(NewItem(u"C:\\S\\a.txt", true));
    // The id does exist here, but its row is a file; a folder update must not reach it by id
    // alone.
    asFolder->SetLocalId(added->GetLocalId());
    EXPECT_EQ(bank->UpdateLocalFolder(asFolder, false, false), NODEBANK_E_WRONG_STATE);
    CFileFolderOperation* otherVault = Hold(NewItem(u"C:\\S\\b.txt", false));
    otherVault->SetLocalId(added->GetLocalId());
    // Id and kind both fit in this case, and the vault is the one thing that keeps the update from
    // the row.
    otherVault->SetVaultId(u"another");
    EXPECT_EQ(bank->UpdateLocalFile(otherVault, false, false), NODEBANK_E_WRONG_STATE);
    // None of the refused updates may have touched the row they named: had the last one gone
    // through, its path would now be b.txt, and the folder update could have changed is_folder.
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path='C:\\S\\a.txt' AND is_folder=0"), 1);
    // A record without a path is a bad argument, not a wrong state, so callers can tell the two
    // refusals apart.
    CFileFolderOperation* noPath = Hold(NewOperation());
    EXPECT_EQ(bank->AddLocalFile(noPath, true), E_INVALIDARG);
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 1);
}

TEST_F(WritesTest, InsertWritesTheIdBackAndOnlyTheColumnsItHas) {
    CFileFolderOperation* plain = Add(u"C:\\S\\plain.txt", false, true);
    EXPECT_NE(plain->GetLocalId(), 0u);
    // The server row carries the same id that the record got back from its insert, which is what
    // lets one record address both tables by id.
    EXPECT_EQ(Count("SELECT count(*) FROM server WHERE id=" + std::to_string(plain->GetLocalId())),
              1);
    // Values the record never had are stored as NULL and not as 0 or empty text, so "unknown"
    // stays different from a real zero. The upload time is the exception and starts at 0.
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE hash IS NULL AND server_id IS NULL AND "
                    "os_updated_at IS NULL AND fs_id IS NULL AND time_taken_to_upload=0"),
              1);
    CFileFolderOperation* hashed = Hold(NewItem(u"C:\\S\\h.txt", false));
    hashed->SetHash(u"0123");
    hashed->SetRevision(3);
    ASSERT_EQ(bank->AddLocalFile(hashed, true), S_OK);
    // The bank puts the algorithm's name before the hash, so "0123" in the record is "SHA256 0123"
    // in the column. Raw SQL has to look for the prefixed form.
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE hash='SHA256 0123' AND revision=3"), 1);
    // The record says folder while the method says file; the mismatch is refused instead of one
    // side winning.
    CFileFolderOperation* folderAsFile = Hold(NewItem(u"C:\\S\\d", true));
    EXPECT_EQ(bank->AddLocalFile(folderAsFile, true), NODEBANK_E_WRONG_STATE);
}

// A new row's parent is the folder row of its server parent, else the
// folder row above its path; the record takes that folder's two ids.
TEST_F(WritesTest, AnInsertTakesItsParentsIds) {
    // This folder lies beside the files' own folder, so it can become their parent through its
    // server id 10 but never through their paths.
    CFileFolderOperation* elsewhere = Hold(NewItem(u"C:\\S\\a", true));
    elsewhere->SetServerId(10);
    ASSERT_EQ(bank->AddLocalFolder(elsewhere, true), S_OK);
    CFileFolderOperation* above = Hold(NewItem(u"C:\\S\\b", true));
    above->SetServerId(20);
    ASSERT_EQ(bank->AddLocalFolder(above, true), S_OK);
    // All three files lie below C:\S\b. The first names server parent 10 and so belongs to C:\S\a
    // in spite of its path; the second names none, and the third names 99, which no folder row
    // has, so both fall back to C:\S\b.
    struct Case {
        const char16_t* path;
        uint64_t serverParent;  // 0: none named
        CFileFolderOperation* parent;
    } cases[] = {
        {u"C:\\S\\b\\named.txt", 10, elsewhere},
        {u"C:\\S\\b\\unnamed.txt", 0, above},
        {u"C:\\S\\b\\unknown.txt", 99, above},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        CFileFolderOperation* file = Hold(NewItem(c.path, false));
        if (c.serverParent != 0) {
            file->SetServerParentId(c.serverParent);
        }
        ASSERT_EQ(bank->AddLocalFile(file, true), S_OK);
        EXPECT_EQ(file->GetLocalParentId(), c.parent->GetLocalId());
        // For unknown.txt this shows that the insert overwrites the record: 99 went in, and the 20
        // of the folder found by path comes out.
        EXPECT_EQ(file->GetServerParentId(), c.parent->GetServerId());
        // The record could be right while the row is wrong, so the stored parent_id is checked as
        // well.
        EXPECT_EQ(Count("SELECT count(*) FROM local WHERE parent_id=" +
                        std::to_string(c.parent->GetLocalId()) +
                        " AND id=" + std::to_string(file->GetLocalId())),
                  1);
    }
}

TEST_F(WritesTest, LocalWritesNotifyServerWritesDoNot) {
    CRecordingSink sink;
    bank->SetChangeSink(&sink);
    CFileFolderOperation* file = Add(u"C:\\S\\n.txt", false, true, 1);
    // A changed state gives two calls for one local update, "added" and "state 2". The whole
    // sequence is 1 call for the add, 2 for this update, 0 for the server update, 1 for the update
    // that keeps the state and 1 for the delete, 5 together.
    file->SetState(2);
    ASSERT_EQ(bank->UpdateLocalFile(file, false, false), S_OK);
    ASSERT_EQ(bank->UpdateServerFile(file, false, false), S_OK);
    file->SetServerId(5);
    ASSERT_EQ(bank->UpdateLocalFile(file, false, false), S_OK);  // state unchanged
    ASSERT_EQ(bank->DeleteFile(file, true), S_OK);               // both tables
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"file added C:\\S\\n.txt", "file added C:\\S\\n.txt",
                                        "file state 2 C:\\S\\n.txt", "file added C:\\S\\n.txt",
                                        "file deleted C:\\S\\n.txt"}));
    // Counts cannot be negative, so a sum of 0 proves both tables empty.
    EXPECT_EQ(Count("SELECT count(*) FROM local") + Count("SELECT count(*) FROM server"), 0);
    bank->SetChangeSink(nullptr);
    // One reference is left, the sink's own: the bank gave its reference back when it was
    // detached. The add that follows must leave the calls at 5.
    EXPECT_EQ(sink.refs, 1u);
    Add(u"C:\\S\\quiet.txt", false);
    EXPECT_EQ(sink.calls.size(), 5u);
}

TEST_F(WritesTest, RenameWithUpdatedValues) {
    CFileFolderOperation* file = Add(u"C:\\S\\old.txt", false);
    vxschema::kavora::ServiceItem target;
    target.set_path("C:\\S\\new.txt");
    target.set_name("new.txt");
    file->SetUpdatedServiceItem(target);
    // The row is found through the record's id, while the new path and name come from the updated
    // item; the record's own path is still old.txt at this point.
    ASSERT_EQ(bank->UpdateLocalFile(file, false, true), S_OK);
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path='C:\\S\\new.txt' AND name='new.txt'"),
              1);
}

// An update sets only the columns that change, so a value that differs only
// in letter case must still count as a change.
TEST_F(WritesTest, AnUpdateWritesEveryValueThatDiffersExactly) {
    CFileFolderOperation* file = Add(u"C:\\S\\case.txt", false, true);
    // Gives the local row a lower-case hash first, so that the second update changes path, name
    // and hash in nothing but letter case. A comparison that ignores case would see no difference
    // and leave the old spelling.
    file->SetHash(u"abc");
    file->SetRevision(3);
    ASSERT_EQ(bank->UpdateLocalFile(file, false, false), S_OK);
    file->SetPath(u"C:\\S\\Case.txt");
    file->SetName(u"Case.txt");
    file->SetHash(u"ABC");
    ASSERT_EQ(bank->UpdateLocalFile(file, false, false), S_OK);
    ASSERT_EQ(bank->UpdateServerFile(file, false, false), S_OK);
    for (const char* table : {"local", "server"}) {
        SCOPED_TRACE(table);
        // The explicit BINARY collation makes each comparison exact whatever collation the columns
        // declare; without it the old spelling could satisfy the check. The revision did not
        // change in the second local update and must still be 3.
        EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table +
                        " WHERE path='C:\\S\\Case.txt' COLLATE BINARY AND name='Case.txt' "
                        "COLLATE BINARY AND hash='SHA256 ABC' COLLATE BINARY AND revision=3"),
                  1);
    }
}

// Prefix renames, descendant lists and deletes select exactly the rows below
// the folder: "_" and "%" are letters, siblings with longer names and
// folders differing in case stay, and only the leading prefix is replaced.
TEST_F(WritesTest, RenameTreeMovesExactlyTheSubtree) {
    // Read as a LIKE pattern, "Do_s" would also match "Docs", because "_" stands for one character
    // there. "Do_s2" catches a prefix test that forgets the separator.
    for (const char16_t* folder :
         {u"C:\\S\\Do_s", u"C:\\S\\Do_s\\Sub", u"C:\\S\\Docs", u"C:\\S\\Do_s2"}) {
        Add(folder, true);
    }
    // A folder whose name differs only in case (the cache would not add it).
    ASSERT_EQ(
        bank->Exec("INSERT INTO local (parent_id,path,name,state,is_folder,user_sid,vault_id) "
                   "VALUES (0,'C:\\S\\do_s','do_s',2,1,?1,?2);",
                   {SqlArg::Text(kSid), SqlArg::Text(kVault)}),
        S_OK);
    // The second path holds the old prefix twice. Replacing every occurrence would give
    // Papers\Sub\C:\S\Papers\b, while the right result keeps the inner C:\S\Do_s.
    for (const char16_t* file :
         {u"C:\\S\\Do_s\\a.txt", u"C:\\S\\Do_s\\Sub\\C:\\S\\Do_s\\b", u"C:\\S\\Docs\\c.txt",
          u"C:\\S\\Do_s2\\d.txt", u"C:\\S\\do_s\\e.txt", u"C:\\S\\Do%s\\f.txt"}) {
        Add(file, false);
    }
    CRecordingSink sink;
    bank->SetChangeSink(&sink);
    ASSERT_EQ(bank->RenameTree(u"C:\\S\\Do_s", u"C:\\S\\Papers", false, false), S_OK);
    bank->SetChangeSink(nullptr);
    EXPECT_EQ(LocalPaths(), (std::vector<std::u16string>{
                                u"C:\\S\\Do%s\\f.txt",
                                u"C:\\S\\Do_s",  // the folder's own row is the caller's
                                u"C:\\S\\Do_s2",
                                u"C:\\S\\Do_s2\\d.txt",
                                u"C:\\S\\Docs",
                                u"C:\\S\\Docs\\c.txt",
                                u"C:\\S\\Papers\\Sub",
                                u"C:\\S\\Papers\\Sub\\C:\\S\\Do_s\\b",
                                u"C:\\S\\Papers\\a.txt",
                                u"C:\\S\\do_s",
                                u"C:\\S\\do_s\\e.txt",
                            }));
    // Three rows moved: the folder Sub and two files. Notifications are per kind and not per row,
    // so the two files share one.
    EXPECT_EQ(sink.calls.size(), 2u);  // one folder and one file notification

    NodeBankOperationMap below;
    ASSERT_EQ(bank->GetDescendants(u"C:\\S\\Do_s2\\", below, false), S_OK);
    // Just d.txt counts as below Do_s2; the folder's own row is not its own descendant.
    EXPECT_EQ(below.size(), 1u);
    ReleaseNodeBankOperations(below);

    CFileFolderOperation* docs = Hold(NewItem(u"C:\\S\\Docs", true));
    ASSERT_EQ(bank->DeleteDescendants(docs, false), S_OK);
    // SQLite's LIKE ignores ASCII case by default, so do_s and do_s\e.txt count too. With
    // Do%s\f.txt, Do_s, Do_s2, Do_s2\d.txt and Docs that makes 7; the only row gone is Docs\c.txt.
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path LIKE 'C:\\S\\Do%'"), 7);
}

TEST_F(WritesTest, FilePrefixOfOneFileLeavesLongerNames) {
    Add(u"C:\\S\\a.txt", false);
    Add(u"C:\\S\\a.txt.bak", false);
    // The old path is also the start of a.txt.bak as plain text. A prefix counts only when the
    // path ends there or a separator follows, else the second file would become b.txt.bak.
    ASSERT_EQ(bank->ReplaceFilePathPrefix(u"C:\\S\\a.txt", u"C:\\S\\b.txt", false, false), S_OK);
    EXPECT_EQ(LocalPaths(), (std::vector<std::u16string>{u"C:\\S\\a.txt.bak", u"C:\\S\\b.txt"}));
}

// On Linux A.txt and a.txt are two files: the cache never merges, replaces
// or deletes one through the other, and tells the caller.
TEST_F(WritesTest, LetterCaseClashesAreReportedNeverMerged) {
    CFileFolderOperation* upper = Add(u"C:\\S\\A.txt", false);
    CFileFolderOperation* lower = Hold(NewItem(u"C:\\S\\a.txt", false));
    // Insert, update by path and delete each get the clash code rather than the wrong-state code
    // of an exact match or a missing row, so the caller knows that another item is in the way.
    EXPECT_EQ(bank->AddLocalFile(lower, true), NODEBANK_E_CASE_CLASH);
    lower->SetState(1);
    EXPECT_EQ(bank->UpdateLocalFile(lower, true, false), NODEBANK_E_CASE_CLASH);
    EXPECT_EQ(bank->DeleteFile(lower, false), NODEBANK_E_CASE_CLASH);

    Add(u"C:\\S\\Folder", true);
    CFileFolderOperation* otherFolder = Hold(NewItem(u"C:\\S\\folder", true));
    EXPECT_EQ(bank->AddServerFolder(otherFolder, true), S_OK);  // another table
    EXPECT_EQ(bank->AddLocalFolder(otherFolder, true), NODEBANK_E_CASE_CLASH);
    // The check crosses kinds: a file may not take a path that a folder holds in other letters.
    CFileFolderOperation* fileOverFolder = Hold(NewItem(u"C:\\S\\FOLDER", false));
    EXPECT_EQ(bank->AddLocalFile(fileOverFolder, true), NODEBANK_E_CASE_CLASH);

    // A rename onto a path another item holds in other letter case.
    CFileFolderOperation* other = Add(u"C:\\S\\b.txt", false);
    vxschema::kavora::ServiceItem target;
    target.set_path("C:\\S\\a.TXT");
    target.set_name("a.TXT");
    other->SetUpdatedServiceItem(target);
    // The clash is with A.txt, a different row from the one being renamed. The refused rename must
    // leave b.txt in place, which the last count checks.
    EXPECT_EQ(bank->UpdateLocalFile(other, false, true), NODEBANK_E_CASE_CLASH);
    // Its own row may change case.
    target.set_path("C:\\S\\A.txt");
    upper->SetUpdatedServiceItem(target);
    // The row that already holds the path is the one being updated, so it is no clash. The target
    // still has the name a.TXT from the refused rename, so the name changes its case here while
    // the path stays A.txt.
    EXPECT_EQ(bank->UpdateLocalFile(upper, false, true), S_OK);

    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path='C:\\S\\A.txt' COLLATE BINARY"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path='C:\\S\\b.txt' COLLATE BINARY"), 1);
}

// A subtree moved onto a folder that another item holds in other letter case
// (in either table) would mix the two subtrees: nothing moves. A folder's
// change of its own letter case moves its subtree.
TEST_F(WritesTest, PrefixRenamesOntoAPathHeldInOtherCaseMoveNothing) {
    // The rename always starts from C:\S\Tmp. "docs" collides with the separate folder Docs, "TMP"
    // is the moved folder itself in other letters, and nothing holds "Papers"; fileAfter is where
    // b.txt must be found afterwards.
    struct Case {
        std::string to;
        bool clashOnServerOnly;  // the other folder's local rows are gone
        HRESULT result;
        std::string fileAfter;
    } cases[] = {
        {"C:\\S\\docs", false, NODEBANK_E_CASE_CLASH, "C:\\S\\Tmp\\b.txt"},
        {"C:\\S\\docs", true, NODEBANK_E_CASE_CLASH, "C:\\S\\Tmp\\b.txt"},
        {"C:\\S\\TMP", false, S_OK, "C:\\S\\TMP\\b.txt"},
        {"C:\\S\\Papers", false, S_OK, "C:\\S\\Papers\\b.txt"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(bank->Exec("DELETE FROM local;", {}), S_OK);
        ASSERT_EQ(bank->Exec("DELETE FROM server;", {}), S_OK);
        Add(u"C:\\S\\Docs", true, true);
        Add(u"C:\\S\\Docs\\a.txt", false, true);
        if (c.clashOnServerOnly) {
            // Runs before Tmp is added, so it removes just the local rows of Docs and its file.
            // The server table is then the sole place where the clash can be seen.
            ASSERT_EQ(bank->Exec("DELETE FROM local WHERE name IN ('Docs','a.txt');", {}), S_OK);
        }
        Add(u"C:\\S\\Tmp", true, true);
        Add(u"C:\\S\\Tmp\\b.txt", false, true);
        const std::u16string to(c.to.begin(), c.to.end());
        // The last argument extends the rename to the server table, so both tables have to agree
        // on the outcome: a clash in the server table must also stop the move of the local rows.
        EXPECT_EQ(bank->RenameTree(u"C:\\S\\Tmp", to.c_str(), false, true), c.result) << c.to;
        for (const char* table : {"local", "server"}) {
            EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE path='" +
                            c.fileAfter + "' COLLATE BINARY"),
                      1)
                << c.to << " " << table;
            // The bystander file must survive in each table, except in the local one where the
            // case itself deleted it.
            EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table +
                            " WHERE path='C:\\S\\Docs\\a.txt' COLLATE BINARY"),
                      std::string(table) == "local" && c.clashOnServerOnly ? 0 : 1)
                << c.to << " " << table;
        }
    }
}

TEST_F(WritesTest, UpdateByPathOfDamagedDuplicatesSucceeds) {
    Add(u"C:\\S\\dup.txt", false);
    // Written past the bank, which would refuse a second row of this path. The row also has no
    // user and no vault, and the update by path must still reach it along with the regular one.
    ASSERT_EQ(bank->Exec("INSERT INTO local (parent_id,path,name,state,is_folder) VALUES "
                         "(0,'C:\\S\\dup.txt','dup.txt',1,0);",
                         {}),
              S_OK);
    CFileFolderOperation* op = Hold(NewItem(u"C:\\S\\dup.txt", false, 5));
    EXPECT_EQ(bank->UpdateLocalFile(op, true, false), S_OK);
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE state=5"), 2);
}

TEST_F(WritesTest, DeleteVaultRowsKeepsOtherVaultsAndUsers) {
    Add(u"C:\\S\\mine.txt", false, true);
    // Each of the two rows shares one half of the key with the deleted set: the first differs in
    // the vault, the second in the user. A delete that looked at one column alone would take one
    // of them along.
    for (const auto& [sid, vault] :
         {std::pair{u"S-1-22-1-1000", u"42"}, std::pair{u"S-1-22-1-2000", u"4711"}}) {
        CFileFolderOperation* op =
            Hold(NewItem(std::u16string(u"C:\\O\\") + sid + vault, false, 2, sid, vault));
        ASSERT_EQ(bank->AddLocalFile(op, true), S_OK);
        ASSERT_EQ(bank->AddServerFile(op, false), S_OK);
    }
    ASSERT_EQ(bank->DeleteVaultRows(kSid, kVault, false), S_OK);
    // A single call clears both tables: each falls from 3 rows to 2.
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM server"), 2);
}

// The last step of a write fails. The write reports the failure, nothing is
// kept and nobody is told; the next attempt succeeds.
TEST_F(WritesTest, FailingCommitKeepsNothing) {
    CRecordingSink sink;
    bank->SetChangeSink(&sink);
    FailCommits(true);
    CFileFolderOperation* op = Hold(NewItem(u"C:\\S\\late.txt", false));
    EXPECT_EQ(bank->AddLocalFile(op, true), E_FAIL);
    // The insert had handed out an id before the commit failed. The record must not keep it, or it
    // would name a row that does not exist.
    EXPECT_EQ(op->GetLocalId(), 0u);
    EXPECT_TRUE(sink.calls.empty());
    FailCommits(false);
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 0);

    // The same record goes in again, which works only if the failed attempt left no trace in it or
    // in the table.
    EXPECT_EQ(bank->AddLocalFile(op, true), S_OK);
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 1);
    bank->SetChangeSink(nullptr);
}

// Another process reading the cache (a long read open) does not stop the
// service's writes, and sees each once it is committed.
TEST_F(WritesTest, AReaderDoesNotStopAWrite) {
    // The SELECT matters: in SQLite a plain BEGIN takes no read view until the first read. With
    // the view open, a rollback-journal database would make the writer's commit wait for this
    // reader; with a write-ahead log both go on.
    ASSERT_EQ(sqlite3_exec(Raw(), "BEGIN; SELECT count(*) FROM local;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(bank->AddLocalFile(Hold(NewItem(u"C:\\S\\read.txt", false)), true), S_OK);
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 0) << "the reader keeps its view";
    // Ending the transaction drops the old view, so the next count sees the committed row.
    ASSERT_EQ(sqlite3_exec(Raw(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 1);
}

TEST_F(WritesTest, ConcurrentInsertsReadTheirOwnIds) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<std::pair<std::u16string, uint64_t>>> got(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread's number is captured by value, since the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "C:\\T\\" + std::to_string(t) + "_" + std::to_string(i);
                CFileFolderOperation* op = NewItem(std::u16string(name.begin(), name.end()), false);
                // A failed insert is not reported from the thread; it shows up after the join as a
                // list shorter than 25.
                if (bank->AddLocalFile(op, true) == S_OK) {
                    got[size_t(t)].emplace_back(op->GetPath(), op->GetLocalId());
                }
                op->Release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& rows : got) {
        ASSERT_EQ(rows.size(), size_t(kEach));
        for (const auto& [path, id] : rows) {
            std::u16string stored;
            // If a thread had read the id of another thread's insert, say 0_3 the id of 2_7,
            // looking the id up would give the other path.
            EXPECT_EQ(bank->GetPathById(kSid, kVault, id, stored), S_OK);
            EXPECT_EQ(stored, path);
        }
    }
}

}  // namespace
}  // namespace nodebanktest
