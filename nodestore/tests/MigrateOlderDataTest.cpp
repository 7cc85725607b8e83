// Taking over the older product's registration: what is taken from its export
// file, when nothing is touched, and which database files go.
#include <gtest/gtest.h>

#include <fstream>

#include "DSExport.pb.h"
#include "include/tests/RealSettingsStore.h"
#include "nodestore/Common/MigrateOlderData.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/CommUtils.h"
#include "nodestore/utils/NodeBankUtils.h"

using namespace Nimbol;
namespace fs = std::filesystem;

namespace {

// One value to place in an export. The type decides whether number or bytes is used; the other
// field is ignored, as with the 0 given beside a binary key.
struct ExportValue {
    const char* name;
    DSExportValue::DataType type;
    uint64_t number;
    std::string bytes;
};

// An unrelated node comes first, so a reader that took the first node instead of searching by path
// would find no values.
DSExport MakeExport(const char* path, const std::vector<ExportValue>& values) {
    DSExport message;
    message.add_nodes()->set_path("/OPS/Other");
    DSExportNode* node = message.add_nodes();
    node->set_path(path);
    for (const ExportValue& v : values) {
        DSExportValue* value = node->add_values();
        value->set_name(v.name);
        value->set_type(v.type);
        // The data goes into the field that matches the type, and a DT_DWORD number is cut to 32
        // bits. For another type just the name and the type would be set.
        if (v.type == DSExportValue::DT_QWORD) {
            value->set_data_qword(v.number);
        } else if (v.type == DSExportValue::DT_DWORD) {
            value->set_data_dword(uint32_t(v.number));
        } else if (v.type == DSExportValue::DT_BINARY) {
            value->set_data_binary(v.bytes);
        }
    }
    return message;
}

// These are the files a successful migration removes, backups and journal included. The files in
// kUserFiles lie in the same folder and must survive it.
const std::vector<std::string> kStoreFiles = {"OPS.db", "OPS.db.bak", "SPS.db", "SPS.db.bak",
                                              "OPS.db-journal"};
const std::vector<std::string> kUserFiles = {"SPS_3f2a.db", "SPS_Local_3f2a.db"};

}  // namespace

// Gives each test two fresh folders: the export file goes into m_common and the database files
// into m_data. The tests then compare what is left in both with the registration that can be read
// back.
class MigrateOlderDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works without its
        // settings store.
        ASSERT_TRUE(m_store.Ok());
        m_common = nodestoretest::MakeTempFolder("migrate-common");
        m_data = nodestoretest::MakeTempFolder("migrate-data");
        for (const auto& names : {kStoreFiles, kUserFiles}) {
            for (const std::string& name : names) {
                // The content is a mere x, since the tests look at nothing but the presence of
                // these files. The temporary stream closes the file at the end of the statement,
                // so it is not held open when the migration deletes it.
                std::ofstream(m_data / name) << "x";
            }
        }
    }
    void WriteExport(const DSExport& message) {
        ASSERT_EQ(WriteExportFileAt((m_common / "nim_reg.dse").string(), message), S_OK);
    }
    // The reader is passed in as a function, here the one that matches the WriteExportFileAt used
    // by WriteExport.
    HRESULT Migrate() {
        return MigrateOlderDatabases(m_common.string(), m_data.string(), ReadExportFileAt);
    }
    // Returning a count lets the tests state both outcomes: 0 after a migration, and the full size
    // of kStoreFiles when nothing was touched.
    size_t StoreFilesLeft() {
        size_t left = 0;
        for (const std::string& name : kStoreFiles) {
            left += fs::exists(m_data / name) ? 1 : 0;
        }
        return left;
    }

    CRealSettingsStore m_store;
    fs::path m_common;
    fs::path m_data;
};

TEST_F(MigrateOlderDataTest, RegistrationIsTakenOverAndTheStoreStartsAfresh) {
    // The path and the value names differ in letter case from the usual spelling, so matching must
    // ignore case. Of the two ids, 5 and 1, the second is the one taken over.
    WriteExport(MakeExport("/ops/registration/MACHINE",
                           {{"id", DSExportValue::DT_QWORD, 5, ""},
                            {"ID", DSExportValue::DT_QWORD, 1, ""},
                            {"kEY", DSExportValue::DT_BINARY, 0, std::string("k\0y", 3)}}));
    fs::remove(m_data / "SPS.db.bak");  // already gone: the others still go
    ASSERT_EQ(Migrate(), S_OK);
    uint64_t id = 0;
    ASSERT_EQ(GetMachineRegistrationId(&id), S_OK);
    // This is 1 after conversion, the same pair as in the table of the id test below.
    EXPECT_EQ(id, 0x5FFFFF0000000001ull);  // the last qualifying id wins
    std::vector<uint8_t> key;
    ASSERT_EQ(ReadStoredMachineKey(&key), S_OK);
    // The length 3 is given because the key has a zero byte in the middle; without it the string
    // would end after the k.
    EXPECT_EQ(std::string(key.begin(), key.end()), std::string("k\0y", 3));
    // A successful run uses up its export file, whereas the failing runs in the next test leave it
    // in place.
    EXPECT_FALSE(fs::exists(m_common / "nim_reg.dse"));
    EXPECT_EQ(StoreFilesLeft(), 0u);
    for (const std::string& name : kUserFiles) {
        EXPECT_TRUE(fs::exists(m_data / name)) << name;
    }
    // The next start stops at the registration, files and all.
    WriteExport(MakeExport(
        "/OPS/Registration/Machine",
        {{"ID", DSExportValue::DT_QWORD, 9, ""}, {"Key", DSExportValue::DT_BINARY, 0, "z"}}));
    // The result is S_OK although nothing was taken over: the id stays as it was instead of
    // becoming the converted 9, and the new export is left lying. The result alone therefore does
    // not tell a caller whether a migration took place.
    EXPECT_EQ(Migrate(), S_OK);
    ASSERT_EQ(GetMachineRegistrationId(&id), S_OK);
    EXPECT_EQ(id, 0x5FFFFF0000000001ull);
    EXPECT_TRUE(fs::exists(m_common / "nim_reg.dse"));
}

// Each case spoils one thing and leaves the rest usable, so the expected code can be traced to
// that one cause. In the case of the 32-bit id the number 1 would be fine; it is the type that
// disqualifies it.
TEST_F(MigrateOlderDataTest, UnusableExportsTouchNothing) {
    struct Case {
        const char* what;
        const char* path;
        std::vector<ExportValue> values;
        bool write;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"no export file", "/OPS/Registration/Machine", {}, false, HRESULT(0x80070002u)},
        {"id of 32 bits",
         "/OPS/Registration/Machine",
         {{"ID", DSExportValue::DT_DWORD, 1, ""}, {"Key", DSExportValue::DT_BINARY, 0, "k"}},
         true,
         HRESULT(0x80070490u)},
        {"id 0",
         "/OPS/Registration/Machine",
         {{"ID", DSExportValue::DT_QWORD, 0, ""}, {"Key", DSExportValue::DT_BINARY, 0, "k"}},
         true,
         HRESULT(0x80070490u)},
        {"empty key",
         "/OPS/Registration/Machine",
         {{"ID", DSExportValue::DT_QWORD, 1, ""}, {"Key", DSExportValue::DT_BINARY, 0, ""}},
         true,
         HRESULT(0x80070490u)},
        {"no registration node",
         "/OPS/Registration/User",
         {{"ID", DSExportValue::DT_QWORD, 1, ""}, {"Key", DSExportValue::DT_BINARY, 0, "k"}},
         true,
         HRESULT(0x80070490u)},
    };
    for (const Case& c : cases) {
        // A failed run keeps the export, so the file of the previous case has to go first.
        // Removing a file that does not exist is no error for this call.
        fs::remove(m_common / "nim_reg.dse");
        if (c.write) {
            WriteExport(MakeExport(c.path, c.values));
        }
        EXPECT_EQ(Migrate(), c.expected) << c.what;
        EXPECT_EQ(StoreFilesLeft(), kStoreFiles.size()) << c.what;
        // The write flag doubles as the expectation: an export that was written must still be
        // there, and one that was not must not have appeared.
        EXPECT_EQ(fs::exists(m_common / "nim_reg.dse"), c.write) << c.what;
        uint64_t id = 0;
        // No half of a registration may be stored. The case with the empty key has a usable id,
        // and even that id must not be kept.
        EXPECT_EQ(GetMachineRegistrationId(&id), NB_E_NO_REGISTRATION) << c.what;
    }
    // An export without nodes, and one that does not read.
    WriteExport(DSExport());
    // An export without nodes has its own code, different from the 0x80070490 given when there are
    // nodes but no usable registration.
    EXPECT_EQ(Migrate(), HRESULT(0x800700E8u));
    // Opening the stream for output empties the existing file, so this text replaces the export
    // written just before.
    std::ofstream(m_common / "nim_reg.dse") << "not an export";
    EXPECT_EQ(Migrate(), EXPORT_E_NOT_EXPORT_FILE);
    // An empty folder name is refused with the same code as an empty export, and the database
    // files stay.
    EXPECT_EQ(MigrateOlderDatabases("", m_data.string(), ReadExportFileAt), HRESULT(0x800700E8u));
    EXPECT_EQ(StoreFilesLeft(), kStoreFiles.size());
}

// Both pairs fit an addition of 0x5FFFFF0000000000 in 64 bits. 1 becomes 0x5FFFFF0000000001, while
// 0xA100000000000000 would give 0x100FFFF0000000000, loses the carry and ends as
// 0x00FFFF0000000000. Such a wrap still counts as success.
TEST(MigrateOlderDataIds, OlderIdsMoveIntoTheServiceRange) {
    for (const auto& [older, converted] :
         {std::pair{1ull, 0x5FFFFF0000000001ull},
          std::pair{0xA100000000000000ull, 0x00FFFF0000000000ull}}) {
        // The conversion works in place, so it gets a copy and the table entry stays as it is.
        uint64_t id = older;
        EXPECT_EQ(ConvertOlderMachineId(&id), S_OK);
        EXPECT_EQ(id, converted);
    }
    // The deletion also refuses an empty folder name, even when it is given a file to delete.
    EXPECT_EQ(DeleteStoreDatabaseFiles("", {"OPS.db"}), HRESULT(0x800700E8u));
}
