// The SQL interface's operations over the engine: the UTF-16 open, the
// temporary folder, doubles as 64-bit integers, result texts, keys and traces.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths/PathMap.h"
#include "platform/trace/Trace.h"
#include "sqlstore/VorDSSql.h"

namespace fs = std::filesystem;

namespace {

// The object scheme's part is the module's; the operations are tested on their own.
class TestSql final : public CVorDSSql {
public:
    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    // The counts are fixed because the tests keep these objects on the stack, where Release must
    // not delete them.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    IVorObjectOwner* GetOwner() override { return nullptr; }
    HRESULT SetOwner(IVorObjectOwner*) override { return VOR_S_OK; }
    HRESULT AttachOwner(IVorObjectOwner*) override { return VOR_S_OK; }
};

std::u16string WindowsForm(const fs::path& host) {
    WindowsPathResult result = HostPathToWindows(host.string());
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(result.Ok());
    return result.windowsPath;
}

// The expander is a plain function without a context argument, so the tests hand it the folder
// through this global; while it is empty the expander reports failure.
std::u16string g_tempFolder;
bool FakeExpander(std::u16string& folder) {
    if (g_tempFolder.empty()) {
        return false;
    }
    folder = g_tempFolder;
    return true;
}

class VorDSSqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vordssql-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // The key test's capture writes to a local vector. If an assertion ends that test early,
        // the capture must be dropped here before another trace reaches the dead vector.
        SetTraceCapture({});
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string Encoding(sqlite3* db) {
        char** table = nullptr;
        int rows = 0, columns = 0;
        EXPECT_EQ(m_sql.sqlite3_get_table(db, "PRAGMA encoding", &table, &rows, &columns, nullptr),
                  SQLITE_OK);
        // The result array starts with the column names, so with one column table[0] is the
        // heading and table[1] the first value. The text is copied before the table is freed.
        std::string encoding = rows == 1 ? table[1] : "";
        m_sql.sqlite3_free_table(table);
        return encoding;
    }

    TestSql m_sql;
    fs::path m_dir;
};

TEST_F(VorDSSqlTest, Utf16OpenGivesUtf16DatabasesAndKeepsExistingEncodings) {
    const fs::path fresh = m_dir / "fresh.db";
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    ASSERT_EQ(m_sql.sqlite3_open16_v2(WindowsForm(fresh).c_str(), &db, flags, nullptr), SQLITE_OK);
    // sqlite3_exec takes its SQL as UTF-8 whatever the database stores. Creating a table also
    // fixes the encoding of the new file, which the check below reads.
    ASSERT_EQ(
        m_sql.sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('\xC3\xA9t\xC3\xA9')",
                           nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(Encoding(db), "UTF-16le");
    m_sql.sqlite3_close(db);
    ASSERT_TRUE(fs::exists(fresh));

    // An existing UTF-8 database keeps its encoding.
    const fs::path existing = m_dir / "utf8.db";
    ASSERT_EQ(m_sql.sqlite3_open_v2(existing.c_str(), &db, flags, nullptr), SQLITE_OK);
    // Without a table the file would stay empty and have no encoding to keep.
    ASSERT_EQ(m_sql.sqlite3_exec(db, "CREATE TABLE t(v TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    m_sql.sqlite3_close(db);
    ASSERT_EQ(m_sql.sqlite3_open16_v2(WindowsForm(existing).c_str(), &db, flags, nullptr),
              SQLITE_OK);
    EXPECT_EQ(Encoding(db), "UTF-8");
    m_sql.sqlite3_close(db);

    // A folder that does not exist: the engine's code, in its low 8 bits.
    db = reinterpret_cast<sqlite3*>(1);
    // SQLITE_OPEN_CREATE makes the file but not its folder, so the open fails.
    const std::u16string missing = WindowsForm(m_dir) + u"\\missing\\x.db";
    const int rc = m_sql.sqlite3_open16_v2(missing.c_str(), &db, flags, nullptr);
    EXPECT_EQ(rc, SQLITE_CANTOPEN);
    // The engine usually hands out a handle even when an open fails, and it must be closed all the
    // same. The name that cannot be converted, below, gives null and leaves nothing to close.
    m_sql.sqlite3_close(db);
    // A name that is not UTF-16: no memory, as the conversion fails.
    const char16_t lone[] = {u'a', char16_t(0xD800), 0};
    EXPECT_EQ(m_sql.sqlite3_open16_v2(lone, &db, flags, nullptr), SQLITE_NOMEM);
    EXPECT_EQ(db, nullptr);
}

TEST_F(VorDSSqlTest, TemporaryFolderIsSetOnceFromTheToken) {
    // sqlite3_temp_directory belongs to the whole process, and the fixture's own m_sql was built
    // before this line, so the test first clears what may already be set.
    CVorDSSql::FreeTempDirectory();
    CVorDSSql::SetTempFolderExpander(FakeExpander);
    // This folder is not created. It must be passed over and the setting left null, so that a
    // later object can still set it.
    g_tempFolder = WindowsForm(m_dir / "missing");
    { TestSql object; }
    EXPECT_EQ(sqlite3_temp_directory, nullptr);

    fs::create_directory(m_dir / "first");
    fs::create_directory(m_dir / "second");
    g_tempFolder = WindowsForm(m_dir / "first");
    { TestSql object; }
    ASSERT_NE(sqlite3_temp_directory, nullptr);
    // The expander supplied a Windows path, but the engine gets the host form.
    EXPECT_EQ(std::string(sqlite3_temp_directory), (m_dir / "first").string());
    g_tempFolder = WindowsForm(m_dir / "second");
    { TestSql object; }
    // The second folder exists too, yet the value already set stays in place.
    EXPECT_EQ(std::string(sqlite3_temp_directory), (m_dir / "first").string());

    // The folder and the expander both outlive the test, so they are reset for whatever runs later
    // in the process.
    CVorDSSql::FreeTempDirectory();
    CVorDSSql::SetTempFolderExpander(nullptr);
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
}

// Carries the value seen inside the SQL function out to the test.
int64_t g_functionInput = 0;
void Twice(sqlite3_context* context, int, sqlite3_value** values) {
    // The engine calls this as a bare callback without access to the fixture, so it uses an object
    // of its own.
    TestSql sql;
    g_functionInput = sql.sqlite3_value_double(values[0]);
    sql.sqlite3_result_double(context, 2 * g_functionInput);
}

TEST_F(VorDSSqlTest, OperationsPassThroughWithDoublesAsIntegers) {
    sqlite3* db = nullptr;
    ASSERT_EQ(m_sql.sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The leading :: selects the engine's C function, as the method has the same name.
    EXPECT_STREQ(m_sql.sqlite3_libversion(), ::sqlite3_libversion());
    EXPECT_EQ(m_sql.sqlite3_libversion_number(), ::sqlite3_libversion_number());
    ASSERT_EQ(m_sql.sqlite3_create_function(db, "twice", 1, SQLITE_UTF8, nullptr, Twice, nullptr,
                                            nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(m_sql.sqlite3_prepare_v2(db, "SELECT twice(?1), ?1 + 0.5", -1, &statement, nullptr),
              SQLITE_OK);
    // One binding serves both uses of ?1: the function receives 21 and returns 42, and the sum
    // becomes 21.5.
    ASSERT_EQ(m_sql.sqlite3_bind_double(statement, 1, 21), SQLITE_OK);
    ASSERT_EQ(m_sql.sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(g_functionInput, 21);
    EXPECT_EQ(m_sql.sqlite3_column_double(statement, 0), 42);
    // The type comes from the engine, where the value is still a real number; the fraction is lost
    // only when the value is read through the interface.
    EXPECT_EQ(m_sql.sqlite3_column_type(statement, 1), SQLITE_FLOAT);
    EXPECT_EQ(m_sql.sqlite3_column_double(statement, 1), 21);  // 21.5 carried as an integer
    // The statement has to go before the connection: sqlite3_close refuses with SQLITE_BUSY while
    // one is open.
    EXPECT_EQ(m_sql.sqlite3_finalize(statement), SQLITE_OK);

    char buffer[16];
    // %q doubles single quotes for use inside an SQL literal.
    EXPECT_STREQ(m_sql.sqlite3_snprintf(sizeof(buffer), buffer, "%d-%q", 7, "it's"), "7-it''s");
    // The cast comes before the shift, as 1 << 40 does not fit in an int and %lld reads a 64-bit
    // argument.
    char* text = m_sql.sqlite3_mprintf("%s:%lld", "n", sqlite3_int64(1) << 40);
    EXPECT_STREQ(text, "n:1099511627776");
    m_sql.sqlite3_free(text);

    // Result texts by the low 8 bits; codes without a text are "unknown error".
    EXPECT_STREQ(m_sql.sqlite3_errstr(SQLITE_IOERR_DATA), ::sqlite3_errstr(SQLITE_IOERR));
    EXPECT_STREQ(m_sql.sqlite3_errstr(200), "unknown error");
    EXPECT_EQ(m_sql.sqlite3_exec(db, "SELECT * FROM none", nullptr, nullptr, nullptr),
              SQLITE_ERROR);
    EXPECT_STREQ(m_sql.sqlite3_errmsg(db), "no such table: none");
    // 1 means that no transaction is open, so the failed statement left none behind.
    EXPECT_EQ(m_sql.sqlite3_get_autocommit(db), 1);
    EXPECT_EQ(m_sql.sqlite3_close(db), SQLITE_OK);
}

TEST_F(VorDSSqlTest, KeyThroughTheInterfaceAndNeverTraced) {
    setenv("VX_TRACE_LEVEL", "verbose", 1);
    // The variable takes effect through this reload, which is why the level is also reloaded after
    // it is removed.
    ReloadTraceConfig();
    std::vector<std::string> lines;
    // Installed before the open so that the key calls fall inside the capture. Each line is
    // copied, as the view need not outlive the call.
    SetTraceCapture([&](std::string_view line) { lines.emplace_back(line); });

    const std::string path = (m_dir / "keyed.db").string();
    const std::string key = "aes128:do-not-trace";
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    ASSERT_EQ(m_sql.sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
    // The key goes in before the first statement, so the file is written under it from its first
    // page.
    ASSERT_EQ(m_sql.sqlite3_key(db, key.data(), int(key.size())), SQLITE_OK);
    ASSERT_EQ(m_sql.sqlite3_exec(db, "CREATE TABLE secret(v); INSERT INTO secret VALUES('row')",
                                 nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The new key is the old one without its last character, which lets the reopening below tell
    // the two apart.
    ASSERT_EQ(m_sql.sqlite3_rekey(db, key.data(), int(key.size()) - 1), SQLITE_OK);
    m_sql.sqlite3_close(db);

    // The capture ends before the lines are searched, so the vector cannot grow during the loop.
    SetTraceCapture({});
    unsetenv("VX_TRACE_LEVEL");
    ReloadTraceConfig();
    bool sawSql = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("do-not-trace"), std::string::npos) << line;
        sawSql = sawSql || line.find("CREATE TABLE secret") != std::string::npos;
    }
    // Guards the search above: with tracing off there would be no lines, and the key check would
    // pass without testing anything.
    EXPECT_TRUE(sawSql);

    ASSERT_EQ(m_sql.sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
    // The old key is refused by the key call itself, before a statement runs. The same connection
    // then accepts the right key, so a failed attempt does not spoil it.
    EXPECT_EQ(m_sql.sqlite3_key(db, key.data(), int(key.size())), SQLITE_NOTADB);
    EXPECT_EQ(m_sql.sqlite3_key(db, key.data(), int(key.size()) - 1), SQLITE_OK);
    char** table = nullptr;
    int rows = 0, columns = 0;
    ASSERT_EQ(m_sql.sqlite3_get_table(db, "SELECT v FROM secret", &table, &rows, &columns, nullptr),
              SQLITE_OK);
    EXPECT_EQ(rows, 1);
    EXPECT_STREQ(table[1], "row");
    m_sql.sqlite3_free_table(table);
    m_sql.sqlite3_close(db);
}

}  // namespace
