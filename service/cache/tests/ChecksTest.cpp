// Damage and anomaly checks of the whole cache.
#include "service/cache/tests/NodeBankFixture.h"

namespace nodebanktest {
namespace {

// Puts known bad rows into the tables and checks what the cache reports or does about them.
// CheckConsistency answers true for damage and drops both row tables, which EnsureSchema then
// builds again; FindAnomalies only lists codes. The rows come from the fixture's Add or from plain
// SQL where a column has to be missing or odd.
class ChecksTest : public NodeBankTest {};

TEST_F(ChecksTest, ServerRowInStateZeroDropsTheRowsKeepsTheVersion) {
    Add(u"C:\\S\\ok.txt", false, true, 2);
    EXPECT_FALSE(bank->CheckConsistency());
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 1);

    Add(u"C:\\S\\damaged.txt", false, true, 0);
    EXPECT_TRUE(bank->CheckConsistency());
    // Asks the schema, since selecting from a dropped table would fail instead of giving zero.
    EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name IN ('local','server')"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM version"), 1);
    bool reset = false;
    EXPECT_EQ(bank->EnsureSchema(reset), S_OK);
    // Rebuilding the two tables does not count as a reset while the version table is still there.
    EXPECT_FALSE(reset);
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 0);
}

TEST_F(ChecksTest, AnomalyCodes) {
    struct Case {
        const char* name;
        const char* rows;
        // Compared as a whole list, so order and repeats matter: one bad file gives 16 and then
        // 256, while two clashing rows give their code once.
        std::vector<int32_t> codes;
    } cases[] = {
        {"empty", "", {}},
        {"file without hash or file id",
         "INSERT INTO local (parent_id,path,name,state,is_folder) VALUES (1,'C:\\a','a',2,0);",
         {16, 256}},
        {"server hash without its prefix",
         "INSERT INTO server (id,parent_id,path,name,state,is_folder,hash,server_id) VALUES "
         "(1,0,'C:\\a','a',2,0,'abcdef',5);",
         {1024}},
        {"two local paths differing in case",
         "INSERT INTO local (parent_id,path,name,state,is_folder,fs_id) VALUES "
         "(0,'C:\\D','D',2,1,1),(0,'C:\\d','d',2,1,2);",
         {4}},
        {"server rows sharing a server id",
         "INSERT INTO server (id,parent_id,path,name,state,is_folder,server_id,is_shared) VALUES "
         "(1,0,'C:\\x','x',2,1,9,0),(2,0,'C:\\y','y',2,1,9,0);",
         {128}},
    };
    for (const Case& c : cases) {
        // Both tables are emptied so that no case sees the rows of the one before.
        ASSERT_EQ(bank->Exec("DELETE FROM local;", {}), S_OK);
        ASSERT_EQ(bank->Exec("DELETE FROM server;", {}), S_OK);
        if (*c.rows) {
            ASSERT_EQ(bank->Exec(c.rows, {}), S_OK) << c.name;
        }
        std::vector<int32_t> codes;
        EXPECT_EQ(bank->FindAnomalies(codes), S_OK);
        EXPECT_EQ(codes, c.codes) << c.name;
    }
}

TEST_F(ChecksTest, SelectiveSyncRowsCountOnlyOnTheServer) {
    // The flag is set on a local row alone, with no server row beside it, so the answer must be
    // false.
    ASSERT_EQ(bank->Exec("INSERT INTO local (parent_id,path,name,state,is_folder,selective_sync) "
                         "VALUES (0,'C:\\e','e',2,1,1);",
                         {}),
              S_OK);
    EXPECT_FALSE(bank->HasSelectiveSyncRows());
}

}  // namespace
}  // namespace nodebanktest
