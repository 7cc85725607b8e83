// The batch writes: a vault's rows replaced in one transaction, refused
// records left out, a failure part way or a failing commit leaving the old
// rows and telling nobody, and a write failing halfway inside a batch undone
// alone.
#include <algorithm>

#include "service/cache/tests/NodeBankFixture.h"

namespace nodebanktest {
namespace {

// Drives the batch calls against a real database and reads the tables back to see what stayed.
// Each test starts from the same rows, two files and a folder under one vault plus a file of
// another vault, with the recording sink attached only after they are in. The tests then call
// WriteRowBatch or RunInTransaction and compare three things: the result code, the sorted paths in
// the local and server tables, and the calls the sink recorded. Failures are forced by SQL
// triggers on the server table or by the fixture's failing commits.
class BatchTest : public NodeBankTest {
protected:
    void SetUp() override {
        NodeBankTest::SetUp();
        Add(u"C:\\S\\old.txt", false, true);
        Add(u"C:\\S\\d", true, true);
        Add(u"C:\\S\\d\\old.txt", false, true);
        // A row outside kVault shows whether replacing one vault reaches into another.
        CFileFolderOperation* other = Hold(NewItem(u"C:\\T\\x.txt", false, 2, kSid, u"other"));
        EXPECT_EQ(bank->AddLocalFile(other, true), S_OK);
        // Attached after the starting rows are written, so sink.calls holds only what the test
        // itself causes.
        bank->SetChangeSink(&sink);
    }
    void TearDown() override {
        // The sink is a member of this class and is destroyed before the base fixture's members,
        // so it is detached while it still exists.
        bank->SetChangeSink(nullptr);
        NodeBankTest::TearDown();
    }

    // Rows of the vault in one table, "path" sorted.
    std::vector<std::string> Rows(bool server) {
        std::vector<std::string> rows;
        NodeBankPathList files, folders;
        bank->GetFilePaths(files, kVault, kSid, server);
        bank->GetFolderPaths(folders, kVault, kSid, server);
        for (const auto* list : {&folders, &files}) {
            for (const auto& path : *list) {
                // Copies unit by unit without any encoding conversion, so test paths have to stay
                // ASCII.
                rows.emplace_back(path.begin(), path.end());
            }
        }
        // Byte order puts capitals first: "C:\S\Case.txt" comes before "C:\S\d". Expected lists
        // must be written in that order.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    CFileFolderOperation* Root() { return Hold(NewItem(u"C:\\S", true)); }
    NodeBankOperationList Items(std::initializer_list<std::pair<const char16_t*, bool>> items) {
        NodeBankOperationList list;
        for (const auto& [path, folder] : items) {
            list.push_back(Hold(NewItem(path, folder)));
        }
        return list;
    }

    CRecordingSink sink;
};

TEST_F(BatchTest, AVaultsRowsAreReplacedAndRefusedRecordsLeftOut) {
    // The last two paths differ only in case. The first one wins, so Case.txt is stored and
    // case.txt is left out.
    NodeBankOperationList rows = Items({{u"C:\\S\\d", true},
                                        {u"C:\\S\\d\\new.txt", false},
                                        {u"C:\\S\\Case.txt", false},
                                        {u"C:\\S\\case.txt", false}});
    rows.push_back(Hold(NewOperation()));  // no path
    rows.push_back(Hold(NewItem(u"C:\\T\\y.txt", false, 2, kSid, u"other")));
    rows.push_back(nullptr);

    // Three of the seven records get through, and the call still returns S_OK: a refused record
    // does not fail the batch.
    ASSERT_EQ(bank->WriteRowBatch(kSid, kVault, Root(), rows), S_OK);

    const std::vector<std::string> after = {"C:\\S", "C:\\S\\Case.txt", "C:\\S\\d",
                                            "C:\\S\\d\\new.txt"};
    EXPECT_EQ(Rows(false), after) << "the root row and the batch's rows, nothing older";
    EXPECT_EQ(Rows(true), after);
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE vault_id='other'"), 1)
        << "another vault's rows stay, and the batch writes none of them";
    // The calls follow batch order, not path order. Folder d is reported as added although a row
    // for it existed before, while neither the root row nor the removal of the old rows is
    // reported.
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"folder added C:\\S\\d", "file added C:\\S\\d\\new.txt",
                                        "file added C:\\S\\Case.txt"}));

    // Without a root only the records are written: updated where they are.
    sink.calls.clear();
    NodeBankOperationList update = Items({{u"C:\\S\\d\\new.txt", false}, {u"C:\\S\\e", true}});
    // Set as plain "abcd" but found in the server table as "SHA256 abcd"; the prefix is added on
    // the way in.
    update[0]->SetHash(u"abcd");
    ASSERT_EQ(bank->WriteRowBatch(kSid, kVault, nullptr, update), S_OK);
    EXPECT_EQ(Rows(true), (std::vector<std::string>{"C:\\S", "C:\\S\\Case.txt", "C:\\S\\d",
                                                    "C:\\S\\d\\new.txt", "C:\\S\\e"}));
    EXPECT_EQ(Count("SELECT count(*) FROM server WHERE hash='SHA256 abcd'"), 1);
    // One call for the updated file and one for the new folder.
    EXPECT_EQ(sink.calls.size(), 2u);
}

TEST_F(BatchTest, AFailurePartWayLeavesTheOldRowsAndTellsNobody) {
    const std::vector<std::string> localBefore = Rows(false), serverBefore = Rows(true);
    // RAISE(ABORT) takes back only the failing statement and leaves the transaction open, so
    // undoing the rows already written is up to the batch itself.
    ASSERT_EQ(
        sqlite3_exec(Raw(),
                     "CREATE TRIGGER poison BEFORE INSERT ON server WHEN NEW.name='poison.txt' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    // The poisoned record sits in the middle, so a.txt has its turn before the failure and would
    // remain if the batch were not rolled back.
    const NodeBankOperationList rows =
        Items({{u"C:\\S\\a.txt", false}, {u"C:\\S\\poison.txt", false}, {u"C:\\S\\z.txt", false}});
    // With a root the old rows are to be replaced as well, so that round also checks that they
    // come back.
    for (CFileFolderOperation* root : {Root(), static_cast<CFileFolderOperation*>(nullptr)}) {
        SCOPED_TRACE(root ? "whole vault" : "rows only");
        EXPECT_TRUE(FAILED(bank->WriteRowBatch(kSid, kVault, root, rows)));
        EXPECT_EQ(Rows(false), localBefore);
        EXPECT_EQ(Rows(true), serverBefore);
        EXPECT_TRUE(sink.calls.empty()) << "an undone batch tells nothing";
    }

    // The cache is whole afterwards and the next batch lands.
    ASSERT_EQ(sqlite3_exec(Raw(), "DROP TRIGGER poison;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The same records as before, now accepted; old.txt and the folder d are gone because a root
    // was given.
    ASSERT_EQ(bank->WriteRowBatch(kSid, kVault, Root(), rows), S_OK);
    EXPECT_EQ(Rows(true), (std::vector<std::string>{"C:\\S", "C:\\S\\a.txt", "C:\\S\\poison.txt",
                                                    "C:\\S\\z.txt"}));
}

// Writes made inside one transaction land together, and the change sink
// hears of them only after the commit. A write that fails halfway (the root
// row reaches the local table, the server table refuses it) is undone alone.
TEST_F(BatchTest, WritesInOneTransactionLandTogetherAndAHalfDoneWriteIsUndoneAlone) {
    ASSERT_EQ(sqlite3_exec(Raw(),
                           "CREATE TRIGGER poison BEFORE INSERT ON server WHEN NEW.name='poison' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const int64_t localBefore = Count("SELECT count(*) FROM local");
    ASSERT_EQ(bank->RunInTransaction([&] {
        EXPECT_EQ(bank->AddLocalFile(Hold(NewItem(u"C:\\S\\a.txt", false)), true), S_OK);
        // The failure is expected here and not passed on. The body goes on and returns S_OK, so
        // the transaction still commits.
        EXPECT_TRUE(FAILED(bank->AddVaultRootFolder(Hold(NewItem(u"C:\\P\\poison", true)), false)));
        EXPECT_EQ(bank->AddLocalFile(Hold(NewItem(u"C:\\S\\b.txt", false)), true), S_OK);
        EXPECT_TRUE(sink.calls.empty()) << "nothing is told before the commit";
        return S_OK;
    }),
              S_OK);
    // Two more rows are a.txt and b.txt; a leftover local root row would make it three.
    EXPECT_EQ(Count("SELECT count(*) FROM local"), localBefore + 2);
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE name='poison'"), 0);
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"file added C:\\S\\a.txt", "file added C:\\S\\b.txt"}));
}

// The body fails, or the last step, the commit, fails: nothing the body
// wrote stays, nobody is told, and the failure is the result.
TEST_F(BatchTest, AFailingBodyOrCommitKeepsNothing) {
    for (const bool commitFails : {false, true}) {
        SCOPED_TRACE(commitFails ? "commit fails" : "body fails");
        const std::vector<std::string> before = Rows(false);
        FailCommits(commitFails);
        const HRESULT hr = bank->RunInTransaction([&] {
            EXPECT_EQ(bank->AddLocalFile(Hold(NewItem(u"C:\\S\\late.txt", false)), true), S_OK);
            // In the commit round the body succeeds, so the failure in hr can only come from the
            // commit.
            return commitFails ? S_OK : E_ABORT;
        });
        EXPECT_TRUE(FAILED(hr));
        // Switched off before the rows are read and before the next round or teardown.
        FailCommits(false);
        // Only the body's own code is known in advance; for a failed commit any failure will do.
        if (!commitFails) {
            EXPECT_EQ(hr, E_ABORT);
        }
        EXPECT_EQ(Rows(false), before);
        EXPECT_TRUE(sink.calls.empty());
    }
}

TEST_F(BatchTest, BadArgumentsAndAClosedCacheAreRefused) {
    EXPECT_EQ(bank->WriteRowBatch(u"", kVault, nullptr, {}), E_INVALIDARG);
    EXPECT_EQ(bank->WriteRowBatch(kSid, u"", nullptr, {}), E_INVALIDARG);
    EXPECT_EQ(bank->RunInTransaction({}), E_INVALIDARG);
    EXPECT_EQ(bank->RunInTransaction([&] {
        // Turns the expected refusal into success and anything else into E_FAIL, so the outer S_OK
        // proves the inner call returned E_UNEXPECTED and that the outer transaction could still
        // commit.
        return bank->RunInTransaction([] { return S_OK; }) == E_UNEXPECTED ? S_OK : E_FAIL;
    }),
              S_OK)
        << "a batch inside a batch is refused";
    // Arguments are valid from here on, so the stopped cache is the only reason left to fail.
    bank->Stop();
    EXPECT_TRUE(FAILED(bank->WriteRowBatch(kSid, kVault, nullptr, Items({{u"C:\\S\\a", false}}))));
    EXPECT_TRUE(FAILED(bank->RunInTransaction([] { return S_OK; })));
}

}  // namespace
}  // namespace nodebanktest
