// The cache's schema and version rules, its opening and stopping, and the
// statement runners with the row fill.
#include <cstdio>

#include "service/cache/tests/NodeBankFixture.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace nodebanktest {
namespace {

// Takes the path as ?1 and the name as ?2. The hash is not listed and so stays NULL, which the
// cursor and QueryValue tests below depend on.
const std::string kInsertLocal =
    "INSERT INTO local (parent_id,path,name,state,user_sid,vault_id,is_folder) VALUES "
    "(0,?1,?2,2,'S','1',0);";

// The fixture hands each test a bank that is already open with its schema in place. A test that
// needs to work on the database file itself therefore stops the bank first.
class SchemaTest : public NodeBankTest {};

// Open succeeds without a database file, and EnsureSchema then creates the tables. It reports a
// reset here too, so a caller sees a new cache and an emptied one in the same way.
TEST_F(SchemaTest, NewDatabaseIsCreatedAtOneOneAndReportsAReset) {
    bank->Stop();
    std::filesystem::remove(DatabaseFile());
    ASSERT_EQ(bank->Open(), NODEBANK_SUCCESS);
    bool reset = false;
    EXPECT_EQ(bank->EnsureSchema(reset), S_OK);
    EXPECT_TRUE(reset);
    int32_t major = 0, minor = 0;
    EXPECT_EQ(bank->ReadVersion(major, minor), S_OK);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
}

TEST_F(SchemaTest, CurrentVersionKeepsRowsAndRepeatsSafely) {
    ASSERT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u"C:\\S\\a"), SqlArg::Text(u"a")}), S_OK);
    for (int i = 0; i < 2; ++i) {
        bool reset = false;
        EXPECT_EQ(bank->EnsureSchema(reset), S_OK);
        EXPECT_FALSE(reset);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 1);
    // Repeating the call must not add a version row each time.
    EXPECT_EQ(Count("SELECT count(*) FROM version"), 1);
}

// Any version but 1.1 discards the rows, whether it is older (1.0), newer (2.0) or absent. Each
// round begins with the schema that the round before it rebuilt.
TEST_F(SchemaTest, OtherVersionsStartOver) {
    struct Case {
        const char* versionRows;
    } cases[] = {
        {"INSERT INTO version (major,minor) VALUES (1,0);"},
        {"INSERT INTO version (major,minor) VALUES (2,0);"},
        {""},  // an empty version table
    };
    for (const Case& c : cases) {
        ASSERT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u"C:\\S\\a"), SqlArg::Text(u"a")}), S_OK);
        // The 1.1 row has to go first: a lower version placed beside it would not be the one read,
        // as the next test shows with 0.9.
        ASSERT_EQ(bank->Exec("DELETE FROM version;", {}), S_OK);
        if (*c.versionRows) {
            ASSERT_EQ(bank->Exec(c.versionRows, {}), S_OK);
        }
        bool reset = false;
        EXPECT_EQ(bank->EnsureSchema(reset), S_OK);
        EXPECT_TRUE(reset) << c.versionRows;
        EXPECT_EQ(Count("SELECT count(*) FROM local"), 0) << c.versionRows;
        int32_t major = 0, minor = 0;
        EXPECT_EQ(bank->ReadVersion(major, minor), S_OK);
        // Folds both numbers into one check: 1 * 10 + 1 = 11, which is version 1.1.
        EXPECT_EQ(major * 10 + minor, 11);
    }
}

TEST_F(SchemaTest, NewestVersionRowIsRead) {
    // This row is inserted after the 1.1 row and still does not win, so being written last is not
    // enough to be the version read.
    ASSERT_EQ(bank->Exec("INSERT INTO version (major,minor) VALUES (0,9);", {}), S_OK);
    int32_t major = 0, minor = 0;
    EXPECT_EQ(bank->ReadVersion(major, minor), S_OK);
    EXPECT_EQ(major * 10 + minor, 11);

    ASSERT_EQ(bank->Exec("DELETE FROM version;", {}), S_OK);
    // The 7s are markers: a read that finds no row fails with E_FAIL and leaves the caller's
    // values alone.
    major = minor = 7;
    EXPECT_EQ(bank->ReadVersion(major, minor), E_FAIL);
    EXPECT_EQ(major, 7);
    ASSERT_EQ(bank->DropTable("version"), S_OK);
    EXPECT_TRUE(FAILED(bank->ReadVersion(major, minor)));
}

// A cache written by an earlier build of ours (the same version, no indices)
// opens with its rows and gains the indices.
TEST_F(SchemaTest, EarlierCacheOfOursOpensWithItsRows) {
    bank->Stop();
    std::filesystem::remove(DatabaseFile());
    // The file is built through SQLite directly, without the bank, and closed again before the
    // bank opens it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DatabaseFile().c_str(), &db), SQLITE_OK);
    const std::string earlier = std::string("PRAGMA encoding='UTF-16le';") +
                                nodebank_sql::kCreateVersionTable +
                                nodebank_sql::kCreateLocalTable + nodebank_sql::kCreateServerTable +
                                nodebank_sql::kCreateLocalTrigger + nodebank_sql::kInsertVersion +
                                "INSERT INTO local (parent_id,path,name,state) VALUES "
                                "(0,'C:\\S\\kept','kept',2);";
    ASSERT_EQ(sqlite3_exec(db, earlier.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    ASSERT_EQ(bank->Open(), NODEBANK_SUCCESS);
    bool reset = false;
    EXPECT_EQ(bank->EnsureSchema(reset), S_OK);
    EXPECT_FALSE(reset);
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path='C:\\S\\kept'"), 1);
    // The escape makes the underscore literal, so only names that really end in "_index" count;
    // the indices SQLite creates by itself have names of another form.
    EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                    "'%\\_index' ESCAPE '\\'"),
              10);
}

TEST_F(SchemaTest, PathAndNameCompareWithoutCaseAndMayNotBeEmpty) {
    ASSERT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u"C:\\Data\\A.txt"), SqlArg::Text(u"A.txt")}),
              S_OK);
    // The query names no collation, so the match in lower case comes from the column's own
    // definition.
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE path='c:\\data\\a.txt'"), 1);
    // Each insert leaves just one of the two values empty, so that each column's rule is tested by
    // itself.
    EXPECT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u""), SqlArg::Text(u"x")}), E_FAIL);
    EXPECT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u"C:\\x"), SqlArg::Text(u"")}), E_FAIL);
}

// Both tables get the same row with a stamp from 2000 and the same update of the state alone. The
// local stamp moves on and the server stamp stays. The stamps compare correctly as text because
// their parts run from year to second at fixed widths.
TEST_F(SchemaTest, OnlyLocalRowsStampTheirUpdates) {
    for (const char* table : {"local", "server"}) {
        const std::string insert = std::string("INSERT INTO ") + table +
                                   " (id,parent_id,path,name,state,updated) VALUES "
                                   "(9,0,'C:\\u','u',1,'2000-01-01 00:00:00');";
        ASSERT_EQ(bank->Exec(insert, {}), S_OK);
        ASSERT_EQ(bank->Exec(std::string("UPDATE ") + table + " SET state=2 WHERE id=9;", {}),
                  S_OK);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM local WHERE updated > '2000-01-01 00:00:00'"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM server WHERE updated = '2000-01-01 00:00:00'"), 1);
}

// The sqlite3 shell, as an outside peer, reads the file: UTF-16 text, the
// tables' columns in order, and a non-ASCII path as it was written.
TEST_F(SchemaTest, ShellReadsTheTablesInUtf16) {
    ASSERT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u"C:\\S\\Ünïcödé O'Brien ✓.txt"),
                                        SqlArg::Text(u"Ünïcödé O'Brien ✓.txt")}),
              S_OK);
    // Stopping first lets the shell read a database that the bank no longer holds open.
    bank->Stop();
    // The file name stands in single quotes and the SQL in double quotes, so the SQL's own single
    // quotes reach sqlite3 unchanged.
    const std::string command =
        "sqlite3 -batch '" + DatabaseFile().string() +
        "' \"PRAGMA encoding; SELECT group_concat(name, ',') FROM pragma_table_info('local'); "
        "SELECT group_concat(name, ',') FROM pragma_table_info('server'); "
        "SELECT group_concat(name, ',') FROM pragma_table_info('version'); SELECT path FROM "
        "local;\"";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // A line longer than the buffer arrives in pieces, which the appending joins again.
    while (fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    // The exit status is checked before the text, so a missing or failing sqlite3 shows up here
    // together with what it printed.
    ASSERT_EQ(pclose(pipe), 0) << output;
    const std::string columns =
        "id,parent_id,is_folder,fs_id,server_id,server_parent_id,path,name,state,revision,"
        "selective_sync,os_updated_at,pyrel_updated_at,hash,user_sid,vault_id,"
        "time_taken_to_upload,time_taken_to_download,total_bytes_uploaded,"
        "total_bytes_downloaded,is_shared,permissions,created,updated";
    // Each statement prints one line in the order given. The same column list is expected twice
    // because the local and server tables must agree in both names and order.
    EXPECT_EQ(output, "UTF-16le\n" + columns + "\n" + columns +
                          "\nmajor,minor,created\nC:\\S\\Ünïcödé O'Brien ✓.txt\n");
}

TEST_F(SchemaTest, OpenFailuresLeaveTheCacheClosed) {
    bank->Stop();
    std::filesystem::remove_all(AppDataFolder() / "kx");
    EXPECT_EQ(bank->Open(), NODEBANK_FAILURE);  // the folder is not created
    int32_t major = 0, minor = 0;
    EXPECT_TRUE(FAILED(bank->ReadVersion(major, minor)));
    // Without an open database Exec answers E_POINTER; for the version read, any failure code will
    // do.
    EXPECT_EQ(bank->Exec("SELECT 1;", {}), E_POINTER);

    std::filesystem::create_directories(AppDataFolder() / "kx");
    EXPECT_EQ(bank->Open(), NODEBANK_SUCCESS);
    EXPECT_EQ(bank->Stop(), NODEBANK_SUCCESS);
    // Stopping a bank that is already stopped counts as success, so callers need not keep track of
    // whether it is open.
    EXPECT_EQ(bank->Stop(), NODEBANK_SUCCESS);
    bool exists = true;
    EXPECT_TRUE(FAILED(bank->FileExistsByPath(u"C:\\x", false, exists)));
}

TEST_F(SchemaTest, OpenWithoutTheStoreModuleFails) {
    // A second bank is used because the fixture's own is already open.
    CVorNodeBank* other = nullptr;
    ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&other)));
    const std::filesystem::path empty = AppDataFolder() / "nostore";
    std::filesystem::create_directories(empty);
    // %VorDS% follows %APPDATA% here: a folder without Stowcli.dll.
    vxLib::CPathExpansion::SetTokenHook([](const WCHAR* name, CStringW& value) -> BOOL {
        if (std::u16string(name) != u"vords") {
            return FALSE;
        }
        value = WindowsPath(AppDataFolder() / "nostore").c_str();
        return TRUE;
    });
    EXPECT_EQ(other->Open(), NODEBANK_FAILURE);
    other->Release();
    // The hook is process-wide and would outlast this test, so the fixture's folder is set up
    // again.
    UseAppDataFolder(AppDataFolder());
}

TEST_F(SchemaTest, QueryInterfaceAnswersItsTwoIds) {
    for (const IID& iid : {IID_IVorBase, IID_IVorNodeBank}) {
        void* out = nullptr;
        EXPECT_EQ(bank->QueryInterface(iid, &out), VOR_S_OK);
        // Both ids lead to the same interface pointer, and each successful query adds a reference
        // that the Release below gives back.
        ASSERT_EQ(out, static_cast<IVorNodeBank*>(bank));
        bank->Release();
    }
    // Starts as a non-null pointer, so the null afterwards proves that the refused query cleared
    // it.
    void* out = &out;
    EXPECT_EQ(bank->QueryInterface(IID_IVorDSSQL, &out), VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bank->QueryInterface(IID_IVorBase, nullptr), VOR_E_INVALIDARG);
}

TEST_F(SchemaTest, ResultTableCursor) {
    ASSERT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u"C:\\a"), SqlArg::Text(u"a")}), S_OK);
    CResultTable table;
    ASSERT_EQ(bank->Query(table, "SELECT * FROM local;", {}), S_OK);
    EXPECT_EQ(table.RowCount(), 1);
    // Column names match without regard to case and indices count from 0: id, parent_id,
    // is_folder, fs_id, server_id and server_parent_id take 0 to 5, which leaves 6 for path.
    EXPECT_EQ(table.ColumnIndex("PATH"), 6);
    EXPECT_EQ(table.GetString("path", u""), u"C:\\a");
    EXPECT_TRUE(table.IsNull("hash"));
    // Stepping off the last row still succeeds and sets the end. Only the step after that is
    // E_INVALIDARG, while a table no query has filled gives E_UNEXPECTED.
    EXPECT_EQ(table.NextRow(), S_OK);
    EXPECT_TRUE(table.IsEof());
    EXPECT_FALSE(table.GetValue("path").has_value());
    EXPECT_EQ(table.NextRow(), E_INVALIDARG);
    EXPECT_EQ(CResultTable().NextRow(), E_UNEXPECTED);
}

// Cells read as numbers take the leading number of their text, 0 when there
// is none, and the default only for NULL.
TEST_F(SchemaTest, ResultTableNumbersAreTheLeadingNumberOfTheCell) {
    CResultTable table;
    // The text cell shows how the two readers differ: as a real, "-1.25e2" is -125, but the
    // integer reader stops at the point and gives -1. Leading blanks are skipped, and the text
    // after the number is ignored.
    ASSERT_EQ(bank->Query(table,
                          "SELECT 2.5 AS real, '  -1.25e2 kB' AS text, 'abc' AS word, "
                          "NULL AS empty, 7 AS whole, '+3x' AS plus, '9' || char(233) AS wide;",
                          {}),
              S_OK);
    struct Case {
        const char* column;
        double real;
        int64_t whole;
    } cases[] = {{"real", 2.5, 2}, {"text", -125, -1}, {"word", 0, 0}, {"empty", -9, -9},
                 {"whole", 7, 7},  {"plus", 3, 3},     {"wide", 9, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(table.GetDouble(c.column, -9), c.real) << c.column;
        EXPECT_EQ(table.GetInt64(c.column, -9), c.whole) << c.column;
    }
}

TEST_F(SchemaTest, QueryOneFillsFromTheFirstRowOnly) {
    // The two paths are equal without case and both inserts succeed, so a path is not unique in
    // the table and a lookup can meet several rows.
    for (const char16_t* path : {u"C:\\dup", u"C:\\DUP"}) {
        ASSERT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(path), SqlArg::Text(u"dup")}), S_OK);
    }
    // Not passed through the fixture's Hold, so the test releases it itself at the end.
    CFileFolderOperation* op = NewOperation();
    // Finding no row is not an error: the call returns S_OK and leaves the operation unfilled, so
    // callers have to look at HasServerPath to tell.
    EXPECT_EQ(bank->QueryOne("SELECT * FROM local WHERE path=?1;", {SqlArg::Text(u"c:\\none")}, op),
              S_OK);
    EXPECT_FALSE(op->HasServerPath());
    // The order by id settles which of the two rows comes first; without it SQLite promises no
    // order.
    EXPECT_EQ(bank->QueryOne("SELECT * FROM local WHERE path=?1 ORDER BY id;",
                             {SqlArg::Text(u"c:\\dup")}, op),
              S_OK);
    EXPECT_EQ(op->GetPath(), u"C:\\dup");
    EXPECT_EQ(op->GetLocalId(), 1u);
    op->Release();
}

TEST_F(SchemaTest, RowFillClearsNullFieldsAndSkipsFolderOnlyColumns) {
    ASSERT_EQ(bank->Exec("INSERT INTO local (parent_id,path,name,state,is_folder,server_id) VALUES "
                         "(0,'C:\\f','f',2,1,NULL);",
                         {}),
              S_OK);
    CFileFolderOperation* op = NewOperation();
    // These values are set beforehand to show which ones the fill touches. The row's NULL server
    // id clears the 99, while the hash and time survive, because those columns are not read for a
    // folder even though they are NULL here as well.
    op->SetServerId(99);
    op->SetHash(u"abc");
    op->SetOsUpdatedAt(5);
    ASSERT_EQ(bank->QueryOne("SELECT * FROM local;", {}, op), S_OK);
    EXPECT_FALSE(op->GetServiceItem().has_id());
    EXPECT_TRUE(op->IsFolder());
    // The hash was set as bare "abc" and reads back with the "SHA256 " prefix.
    EXPECT_EQ(op->GetHash(), u"SHA256 abc");
    EXPECT_EQ(op->GetOsUpdatedAt(), 5u);
    op->Release();
}

TEST_F(SchemaTest, ExecRetriesOnceThenFails) {
    EXPECT_EQ(bank->Exec("INSERT INTO nowhere VALUES (1);", {}), E_FAIL);
    int32_t changed = -1;
    EXPECT_EQ(bank->Exec(kInsertLocal, {SqlArg::Text(u"C:\\b"), SqlArg::Text(u"b")}, &changed),
              S_OK);
    EXPECT_EQ(changed, 1);
    std::u16string value;
    // A NULL cell counts as a failure here, so a caller cannot mistake it for an empty text.
    EXPECT_EQ(bank->QueryValue("SELECT hash FROM local;", {}, "hash", value), E_FAIL);
    EXPECT_EQ(bank->QueryValue("SELECT path FROM local;", {}, "path", value), S_OK);
    EXPECT_EQ(value, u"C:\\b");
}

}  // namespace
}  // namespace nodebanktest
