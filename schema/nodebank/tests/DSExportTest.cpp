// The export file's messages: what a written export carries, and what a
// reader refuses.
#include <gtest/gtest.h>

#include "DSExport.pb.h"
#include "schema/common/WireParse.h"
#include "schema/nodebank/tests/Samples.h"

namespace {

using vxschema::nodebanktest::ExportSample;
using vxschema::nodebanktest::FromHex;
using vxschema::nodebanktest::ToHex;

// clang-format off
constexpr const char* kRegistrationHex =
    "0a5d"                                          // node of 93 bytes:
    "0a192f4f50532f526567697374726174696f6e2f4d616368696e65"  // path "/OPS/Registration/Machine"
    "32100a0249441003288080808080808080" "60"      //   "ID": qword 0x6000000000000000
    "320b0a034b6579100432020102"                    //   "Key": binary 0102
    "320d0a044e616d6510011a03416e6e"                //   "Name": string "Ann"
    "320b0a05436f756e7410022003"                    //   "Count": dword 3
    "32050a015a1000"                                //   "Z": null
    "0a210a1f2f4f50532f526567697374726174696f6e2f4d616368696e652f456d707479";  // path only
// clang-format on

TEST(DSExportSchema, GoldenVector) {
    EXPECT_EQ(ToHex(ExportSample().SerializeAsString()), kRegistrationHex);

    DSExport parsed;
    ASSERT_TRUE(vxwire::ParseBounded(parsed, FromHex(kRegistrationHex)));
    ASSERT_EQ(parsed.nodes_size(), 2);
    const DSExportNode& machine = parsed.nodes(0);
    EXPECT_FALSE(machine.has_owning_fc());
    EXPECT_FALSE(machine.has_access_mode());
    ASSERT_EQ(machine.values_size(), 5);
    EXPECT_EQ(machine.values(0).data_qword(), uint64_t(0x6) << 60);
    EXPECT_EQ(machine.values(1).data_binary(), std::string("\x01\x02", 2));
    EXPECT_FALSE(machine.values(4).has_data_string());
    EXPECT_EQ(parsed.nodes(1).values_size(), 0);
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), kRegistrationHex);

    // An empty export is zero bytes and reads back without nodes.
    EXPECT_EQ(DSExport().SerializeAsString(), "");
    ASSERT_TRUE(vxwire::ParseBounded(parsed, std::string()));
    EXPECT_EQ(parsed.nodes_size(), 0);
}

// The reader parses with the initialization check: a node without path, or a
// value without name or with a type outside 0 to 5, fails the whole read.
TEST(DSExportSchema, ReaderRefusesIncompleteEntries) {
    google::protobuf::LogSilencer quiet;  // the refusals are expected
    const struct {
        const char* what;
        const char* hex;
    } cases[] = {
        {"node without path", "0a0410011801"},
        {"value without name", "0a070a012f32021001"},
        {"value without type", "0a080a012f32030a0141"},
        {"value of type 6", "0a0a0a012f32050a01411006"},
    };
    for (const auto& c : cases) {
        DSExport parsed;
        EXPECT_FALSE(vxwire::ParseBounded(parsed, FromHex(c.hex))) << c.what;
    }
    DSExport parsed;
    EXPECT_TRUE(vxwire::ParseBounded(parsed, FromHex("0a0a0a012f32050a01411005"))) << "stream type";
    EXPECT_EQ(parsed.nodes(0).values(0).type(), DSExportValue::DT_STREAM);

    // A writer that serializes without the check still produces the bytes.
    DSExport partial;
    partial.add_nodes()->add_values()->set_name("A");
    EXPECT_EQ(ToHex(partial.SerializePartialAsString()), "0a0532030a0141");
}

}  // namespace
