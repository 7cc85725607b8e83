// The node store's SQL engine: keyed files, wrong keys, keying a plain file,
// transactions from several threads, savepoints, a failing commit, and the
// files as an outside reader sees them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "nodestore/Common/NodeBankSQL.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "platform/text/Utf.h"
#include "sqlstore/CodecVfs.h"

using namespace Nimbol;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sqlite3 shell's answer and whether it succeeded.
bool Shell(const fs::path& db, const std::string& command, std::string* output) {
    const std::string line = "sqlite3 '" + db.string() + "' '" + command + "' 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) {
        return false;
    }
    char buffer[512];
    output->clear();
    while (fgets(buffer, sizeof(buffer), pipe)) {
        output->append(buffer);
    }
    return pclose(pipe) == 0;
}

// Whether `strings` finds the marker in the file.
bool StringsFinds(const fs::path& file, const std::string& marker) {
    const std::string line = "strings -a -e l '" + file.string() + "' '" + file.string() +
                             "' 2>/dev/null; strings -a '" + file.string() + "'";
    FILE* pipe = popen(line.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe)) {
        output.append(buffer);
    }
    if (pipe) {
        pclose(pipe);
    }
    return output.find(marker) != std::string::npos;
}

class NodeBankSQLTest : public ::testing::Test {
protected:
    void SetUp() override { m_folder = nodestoretest::MakeTempFolder("nodebanksql"); }
    void TearDown() override {
        VorPageCodec::SetPageWriteHookForTest(nullptr);
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
    std::u16string Path(const std::string& name) {
        return Utf8ToUtf16((m_folder / name).string()).value();
    }
    void OpenKeyed(CNodeBankSQL& db, const std::string& name, const std::string& key) {
        ASSERT_EQ(db.Open(Path(name), kOpenReadWriteCreate), S_OK);
        const auto bytes = Bytes(key);
        ASSERT_EQ(db.SetKey(kCipherPage, bytes.data(), uint32_t(bytes.size())), S_OK);
    }
    static void Fill(CNodeBankSQL& db, int rows) {
        ASSERT_EQ(db.Execute(u"CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)"),
                  S_OK);
        std::unique_ptr<CNodeBankTransaction> transaction;
        ASSERT_EQ(db.BeginTransaction(1, &transaction), S_OK);
        std::unique_ptr<CNodeBankStatement> insert;
        ASSERT_EQ(db.Prepare(u"INSERT INTO t(v) VALUES(?1)", &insert), S_OK);
        for (int i = 0; i < rows; ++i) {
            ASSERT_EQ(insert->BindText(1, u"plaintext-marker-" + std::u16string(30, u'x')), S_OK);
            ASSERT_EQ(insert->ExecuteNonQuery(), S_OK);
        }
        insert.reset();
        ASSERT_EQ(transaction->Commit(), S_OK);
    }
    static int32_t Count(CNodeBankSQL& db) {
        int32_t rows = -1;
        EXPECT_EQ(db.ExecuteScalar(u"SELECT count(*) FROM t", &rows), S_OK);
        return rows;
    }
    fs::path m_folder;
};

}  // namespace

TEST_F(NodeBankSQLTest, KeyedFileOpensOnlyUnderItsKey) {
    {
        CNodeBankSQL db;
        OpenKeyed(db, "k.db", "the right key");
        Fill(db, 100);
        EXPECT_EQ(db.Check(u"main"), S_OK);
    }
    CNodeBankSQL wrong;
    ASSERT_EQ(wrong.Open(Path("k.db"), kOpenReadWrite), S_OK);
    const auto other = Bytes("the wrong key");
    EXPECT_EQ(wrong.SetKey(kCipherPage, other.data(), uint32_t(other.size())), NB_E_UNREADABLE);
    wrong.Close();

    CNodeBankSQL right;
    OpenKeyed(right, "k.db", "the right key");
    EXPECT_EQ(Count(right), 100);
    std::u16string sql;
    EXPECT_TRUE(right.GetTableSQL(u"t", &sql));
    EXPECT_NE(sql.find(u"CREATE TABLE t"), std::u16string::npos);
    EXPECT_FALSE(right.GetTriggerSQL(u"t", &sql));
    // The schema's cascades and the delete triggers' ghosting rely on both.
    for (const char16_t* pragma : {u"PRAGMA foreign_keys", u"PRAGMA recursive_triggers"}) {
        int32_t on = -1;
        ASSERT_EQ(right.ExecuteScalar(pragma, &on), S_OK);
        EXPECT_EQ(on, 0) << nodestoretest::Narrow(pragma);
    }
}

// A file written without a key is unreadable under a key until it is keyed;
// keying it keeps every row and leaves no plain page in the file.
TEST_F(NodeBankSQLTest, PlainFileIsKeyedInPlace) {
    {
        CNodeBankSQL db;
        ASSERT_EQ(db.Open(Path("p.db"), kOpenReadWriteCreate), S_OK);
        Fill(db, 200);
    }
    ASSERT_NE(ReadFile(m_folder / "p.db").find("p\0l\0a\0i\0n", 0, 9), std::string::npos);
    const auto key = Bytes("new key");
    {
        CNodeBankSQL db;
        OpenKeyed(db, "p.db", "new key");
        EXPECT_EQ(db.Check(u"main"), NB_E_UNREADABLE);
        db.Close();
        ASSERT_EQ(db.Open(Path("p.db"), kOpenReadWrite), S_OK);
        ASSERT_EQ(db.Rekey(kCipherPage, key.data(), uint32_t(key.size())), S_OK);
        EXPECT_EQ(db.Check(u"main"), S_OK);
        EXPECT_EQ(Count(db), 200);
    }
    EXPECT_FALSE(StringsFinds(m_folder / "p.db", "plaintext-marker"));
    EXPECT_FALSE(fs::exists(m_folder / "p.db.rekey"));
    CNodeBankSQL db;
    OpenKeyed(db, "p.db", "new key");
    EXPECT_EQ(db.Check(u"main"), S_OK);
    EXPECT_EQ(Count(db), 200);
}

// Transactions of two threads never mix: each thread's rows are committed or
// rolled back as its own, and a nested begin is a savepoint.
TEST_F(NodeBankSQLTest, TransactionsOfThreadsAreSerialisedAndNestedOnesAreSavepoints) {
    CNodeBankSQL db;
    OpenKeyed(db, "t.db", "k");
    ASSERT_EQ(db.Execute(u"CREATE TABLE t(id INTEGER PRIMARY KEY, owner INTEGER)"), S_OK);
    auto worker = [&](int owner, bool commit) {
        for (int round = 0; round < 50; ++round) {
            std::unique_ptr<CNodeBankTransaction> transaction;
            ASSERT_EQ(db.BeginTransaction(1, &transaction), S_OK);
            for (int i = 0; i < 5; ++i) {
                ASSERT_EQ(db.Execute(u"INSERT INTO t(owner) VALUES(" +
                                     Utf8ToUtf16(std::to_string(owner)).value() + u")"),
                          S_OK);
            }
            if (commit) {
                ASSERT_EQ(transaction->Commit(), S_OK);
            }
        }
    };
    std::thread committer(worker, 1, true);
    std::thread abandoner(worker, 2, false);
    committer.join();
    abandoner.join();
    int32_t rows = 0;
    ASSERT_EQ(db.ExecuteScalar(u"SELECT count(*) FROM t WHERE owner = 1", &rows), S_OK);
    EXPECT_EQ(rows, 250);
    ASSERT_EQ(db.ExecuteScalar(u"SELECT count(*) FROM t WHERE owner = 2", &rows), S_OK);
    EXPECT_EQ(rows, 0);

    std::unique_ptr<CNodeBankTransaction> outer;
    ASSERT_EQ(db.BeginTransaction(1, &outer), S_OK);
    ASSERT_EQ(db.Execute(u"INSERT INTO t(owner) VALUES(3)"), S_OK);
    {
        std::unique_ptr<CNodeBankTransaction> inner;
        ASSERT_EQ(db.BeginTransaction(1, &inner), S_OK);
        ASSERT_EQ(db.Execute(u"INSERT INTO t(owner) VALUES(4)"), S_OK);
    }  // abandoned: only the inner row goes
    ASSERT_EQ(outer->Commit(), S_OK);
    ASSERT_EQ(db.ExecuteScalar(u"SELECT count(*) FROM t WHERE owner >= 3", &rows), S_OK);
    EXPECT_EQ(rows, 1);
}

TEST_F(NodeBankSQLTest, FailingCommitIsReportedAndLeavesNothing) {
    CNodeBankSQL db;
    OpenKeyed(db, "f.db", "k");
    Fill(db, 10);
    VorPageCodec::SetPageWriteHookForTest([](uint32_t) { return SQLITE_IOERR_WRITE; });
    std::unique_ptr<CNodeBankTransaction> transaction;
    ASSERT_EQ(db.BeginTransaction(1, &transaction), S_OK);
    ASSERT_EQ(db.Execute(u"DELETE FROM t"), S_OK);
    EXPECT_TRUE(FAILED(transaction->Commit()));
    transaction.reset();
    VorPageCodec::SetPageWriteHookForTest(nullptr);
    EXPECT_EQ(Count(db), 10);
}

// What an outside reader finds: the shell reads a plain database, refuses
// a keyed one, and no plaintext lies in the keyed file, its journal or its
// log.
TEST_F(NodeBankSQLTest, OutsideReaderSeesNoPlaintextOfAKeyedDatabase) {
    {
        CNodeBankSQL plain;
        ASSERT_EQ(plain.Open(Path("plain.db"), kOpenReadWriteCreate), S_OK);
        Fill(plain, 5);
    }
    std::string output;
    ASSERT_TRUE(Shell(m_folder / "plain.db", "SELECT count(*) FROM t;", &output)) << output;
    EXPECT_EQ(output, "5\n");

    CNodeBankSQL keyed;
    OpenKeyed(keyed, "keyed.db", "k");
    Fill(keyed, 300);
    EXPECT_FALSE(Shell(m_folder / "keyed.db", "SELECT count(*) FROM t;", &output));
    EXPECT_FALSE(StringsFinds(m_folder / "keyed.db", "plaintext-marker"));

    // The journal of an open write transaction holds old pages: keyed too.
    std::unique_ptr<CNodeBankTransaction> transaction;
    ASSERT_EQ(keyed.BeginTransaction(1, &transaction), S_OK);
    ASSERT_EQ(keyed.Execute(u"UPDATE t SET v = v || 'y'"), S_OK);
    ASSERT_EQ(keyed.Execute(u"PRAGMA cache_size = 1"), S_OK);
    ASSERT_EQ(keyed.Execute(u"UPDATE t SET v = v || 'z'"), S_OK);
    ASSERT_TRUE(fs::exists(m_folder / "keyed.db-journal"));
    EXPECT_FALSE(StringsFinds(m_folder / "keyed.db-journal", "plaintext-marker"));
    ASSERT_EQ(transaction->Commit(), S_OK);

    // The log of a database in WAL mode.
    ASSERT_EQ(keyed.Execute(u"PRAGMA journal_mode = WAL"), S_OK);
    ASSERT_EQ(keyed.Execute(u"PRAGMA wal_autocheckpoint = 0"), S_OK);
    Fill(keyed, 50);
    ASSERT_TRUE(fs::exists(m_folder / "keyed.db-wal"));
    EXPECT_GT(fs::file_size(m_folder / "keyed.db-wal"), 4096u);
    EXPECT_FALSE(StringsFinds(m_folder / "keyed.db-wal", "plaintext-marker"));
    EXPECT_EQ(Count(keyed), 350);
}

// The store's NOCASE for UTF-16 text orders every pair of texts as the
// engine's own NOCASE does (through UTF-8): ASCII letters fold, nothing else
// does, and surrogates, unpaired ones included, and NULs go the engine's way.
// An index written by either is in order for the other.
TEST(NoCaseUtf16Test, OrdersAsTheEnginesOwnNoCase) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* compare = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (?1 > ?2 COLLATE NOCASE) - (?1 < ?2 COLLATE NOCASE)",
                                 -1, &compare, nullptr),
              SQLITE_OK);
    auto engine = [&](const std::u16string& a, const std::u16string& b) {
        sqlite3_bind_text16(compare, 1, a.data(), int(a.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_text16(compare, 2, b.data(), int(b.size() * 2), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(compare), SQLITE_ROW);
        const int sign = sqlite3_column_int(compare, 0);
        sqlite3_reset(compare);
        return sign;
    };
    auto ours = [](const std::u16string& a, const std::u16string& b) {
        const int r =
            CompareNoCaseUtf16(nullptr, int(a.size() * 2), a.data(), int(b.size() * 2), b.data());
        return (r > 0) - (r < 0);
    };
    // Units the comparison treats differently; no text starts with a byte
    // order mark, which binding takes away.
    const char16_t units[] = {u'a',  u'A',   u'z',   u'Z',   u'/',   u'0',   u'_',   u'[',
                              u'`',  u'{',   0x00,   0x7F,   0x80,   0xE9,   0xC9,   0x7FF,
                              0x800, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    std::vector<std::u16string> texts = {u"", u"/SPS/a_b/", u"/sps/A_B/", u"/SPS/a0", u"/SPS/a/x/"};
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; i < 600; ++i) {
        std::u16string text = next() % 2 ? u"x" : u"";
        const size_t length = next() % 6;
        for (size_t j = 0; j < length; ++j) {
            text += units[next() % std::size(units)];
        }
        texts.push_back(text);
    }
    int compared = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = i; j < texts.size(); j += 1 + next() % 7) {
            ASSERT_EQ(ours(texts[i], texts[j]), engine(texts[i], texts[j]))
                << nodestoretest::Narrow(texts[i]) << " / " << nodestoretest::Narrow(texts[j])
                << " (" << i << ", " << j << ")";
            ASSERT_EQ(ours(texts[j], texts[i]), engine(texts[j], texts[i]));
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000);
    sqlite3_finalize(compare);
    sqlite3_close(db);
}
