/*
 * Feeds hand-built SMBIOS tables to CSystemManagementBIOS and checks what it parses, what it
 * refuses and which version it reports. The fixture gives each test its own scratch folder and
 * points the reader's static folder setting at it. Its Load helper writes the table and entry
 * point files there before the reader loads them, so each case overwrites the files of the one
 * before. One test uses the machine's own tables, and the last one covers the MD5 functions
 * instead.
 */
#include "service/lifecycle/SystemManagementBIOS.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "service/lifecycle/tests/SmbiosTables.h"

namespace {

using namespace lifecycle_test;
namespace fs = std::filesystem;

class SmbiosReader : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test runs in parallel out of each other's folder.
        m_folder = fs::temp_directory_path() /
                   ("vxsmbios-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Files left by an earlier run with the same process id would give
        // MissingTableIsNoInstance a table to find.
        fs::remove_all(m_folder);
        CSystemManagementBIOS::SetTableFolder(m_folder.string());
    }
    void TearDown() override {
        CSystemManagementBIOS::SetTableFolder("");
        fs::remove_all(m_folder);
    }
    // In the default entry point, bytes 7 and 8 after the _SM3_ anchor are the major and minor
    // version, so 3 and 2 are reported as 0x0302.
    HRESULT Load(CSystemManagementBIOS& reader, const Bytes& table,
                 const Bytes& entry = {'_', 'S', 'M', '3', '_', 0, 0, 3, 2}) {
        WriteTables(m_folder, table, entry);
        return reader.Load();
    }
    fs::path m_folder;
};

TEST_F(SmbiosReader, ParsesStructuresAndAnswersTheFirstOfEachType) {
    // The tail bytes follow a four-byte header, so the first of them is at offset 4. The first
    // type 1 structure has length 8 and holds 1, 2, 0, 3 at offsets 4 to 7; the second is there to
    // show that it is not the one answered.
    const Bytes table = Join({
        Structure(0, {1, 2, 0, 0}, {"Vendor", "1.0"}),
        Structure(1, {1, 2, 0, 3}, {"A", "B"}),
        Structure(1, {2, 2, 2, 2}, {"second"}),
        Structure(3, {}, {}),
        Structure(127, {}, {}),
    });
    CSystemManagementBIOS reader;
    ASSERT_EQ(Load(reader, table), S_OK);
    EXPECT_EQ(reader.Version(), 0x0302u);

    struct Case {
        uint8_t type;
        uint32_t offset;
        HRESULT result;
        std::u16string text;
    };
    // A case reads the byte at the offset as a string number. Offset 3 of the bare type 3
    // structure is the upper byte of its handle, which Structure writes as 0, so it gives the
    // empty text.
    const Case cases[] = {
        {0, 4, S_OK, u"Vendor"},
        {0, 5, S_OK, u"1.0"},
        {1, 4, S_OK, u"A"},
        {1, 5, S_OK, u"B"},
        // String 0 is the empty text; 3 is beyond the two strings.
        {1, 6, S_OK, u""},
        {1, 7, SMBIOS_E_STRING_NUMBER, u""},
        // Offset L - 1 is the last byte of the formatted area.
        {1, 8, SMBIOS_E_OFFSET, u""},
        {3, 3, S_OK, u""},
        {2, 4, SMBIOS_E_NO_STRUCTURE, u""},
    };
    for (const Case& c : cases) {
        CStringW text(u"stale");
        EXPECT_EQ(reader.GetStructureString(c.type, c.offset, text), c.result)
            << int(c.type) << "/" << c.offset;
        if (c.result == S_OK) {
            EXPECT_EQ(text.Str(), c.text);
        }
    }
    uint8_t byte = 0;
    // The byte that fails as a string number above is still readable as a plain value.
    ASSERT_EQ(reader.GetStructureByte(1, 7, byte), S_OK);
    EXPECT_EQ(byte, 3);
    EXPECT_EQ(reader.GetStructureByte(3, 4, byte), SMBIOS_E_OFFSET);
}

TEST_F(SmbiosReader, RefusesMalformedTables) {
    struct Case {
        const char* name;
        Bytes table;
        HRESULT result;
    };
    // Without strings, Structure ends in two NULs; removing one leaves the string set open.
    Bytes noSecondNul = Structure(1, {1, 2, 3, 4}, {});
    noSecondNul.pop_back();
    Bytes longFormatted = Structure(1, {}, {});
    // Byte 1 is the length of the formatted area. It now claims 40 bytes in a table of six.
    longFormatted[1] = 40;
    Bytes unterminated = Structure(1, {1}, {"abc"});
    // Removes both the NUL of "abc" and the end of the set: ten bytes become eight, and the table
    // stops right after the "c".
    unterminated.resize(unterminated.size() - 2);
    const Case cases[] = {
        {"empty", {}, SMBIOS_E_EMPTY_TABLE},
        {"short header", Join({Structure(0, {}, {}), Bytes{1, 4, 0}}), SMBIOS_E_SHORT_HEADER},
        {"formatted area beyond the table", longFormatted, SMBIOS_E_SHORT_FORMATTED},
        {"no strings and one NUL", noSecondNul, SMBIOS_E_UNTERMINATED},
        {"string set never ends", unterminated, SMBIOS_E_UNTERMINATED},
    };
    for (const Case& c : cases) {
        CSystemManagementBIOS reader;
        EXPECT_EQ(Load(reader, c.table), c.result) << c.name;
        // A failed load leaves no structure behind.
        uint8_t byte = 0;
        // Type 0 is asked for because the short header case has a complete type 0 structure ahead
        // of its three stray bytes.
        EXPECT_EQ(reader.GetStructureByte(0, 0, byte), SMBIOS_E_NO_STRUCTURE) << c.name;
    }
}

TEST_F(SmbiosReader, VersionFromEitherEntryPoint) {
    const Bytes table = Structure(127, {}, {});
    // The version sits at bytes 6 and 7 after the _SM_ anchor, and one byte later after the longer
    // _SM3_. An entry point with neither anchor does not fail the load; the version is then 0.
    const std::pair<Bytes, uint32_t> cases[] = {
        {{'_', 'S', 'M', '_', 0, 0, 2, 8}, 0x0208u},
        {{'_', 'S', 'M', '3', '_', 0, 0, 3, 4}, 0x0304u},
        {{'x'}, 0u},
    };
    for (const auto& [entry, version] : cases) {
        CSystemManagementBIOS reader;
        ASSERT_EQ(Load(reader, table, entry), S_OK);
        EXPECT_EQ(reader.Version(), version);
    }
}

TEST_F(SmbiosReader, MissingTableIsNoInstance) {
    CSystemManagementBIOS reader;
    // Nothing has called WriteTables, so even the folder does not exist.
    EXPECT_EQ(reader.Load(), SMBIOS_E_NO_TABLE);
}

TEST(SmbiosMachine, ParsesTheMachinesOwnTablesWhereReadable) {
    CSystemManagementBIOS::SetTableFolder("");
    // Linux usually lets only root read these tables, so an ordinary user's run skips the test.
    if (access((CSystemManagementBIOS::TableFolder() + "/DMI").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "the firmware tables are not readable here";
    }
    CSystemManagementBIOS reader;
    ASSERT_EQ(reader.Load(), S_OK);
    // Every machine's table has a system information structure.
    uint8_t byte = 0;
    // Offset 0 is the structure's own type byte, so the answer must equal the type asked for.
    EXPECT_EQ(reader.GetStructureByte(1, 0, byte), S_OK);
    EXPECT_EQ(byte, 1);
    CStringW manufacturer;
    const HRESULT hr = reader.GetStructureString(1, 4, manufacturer);
    EXPECT_TRUE(hr == S_OK || hr == SMBIOS_E_STRING_NUMBER);
}

TEST(Md5, MatchesTheReferenceVectorsAndAnIndependentDigest) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    auto hex = [](const uint8_t* d, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            static const char* digits = "0123456789abcdef";
            out += digits[d[i] >> 4];
            out += digits[d[i] & 15];
        }
        return out;
    };
    for (const auto& [text, digest] : vectors) {
        MD5_CTX context;
        MD5Init(&context);
        MD5Update(&context, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
        uint8_t out[16];
        MD5Final(out, &context);
        EXPECT_EQ(hex(out, 16), digest) << text;
    }
    // Fed in uneven pieces across block edges, against OpenSSL.
    std::string data;
    // Since 7 is odd, the values pass through all 256 bytes before repeating, zero and those above
    // 127 included.
    for (int i = 0; i < 1000; ++i) {
        data += char(i * 7);
    }
    MD5_CTX context;
    MD5Init(&context);
    // The sizes run 1, 4, 13, 40, 24, 73 and so on, within 1 to 97, so that pieces fall inside a
    // 64-byte block, cross its edge or exceed it. The step advances by the old size before
    // computing the new one.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 97 + 1) {
        const size_t n = std::min(piece, data.size() - at);
        MD5Update(&context, reinterpret_cast<const uint8_t*>(data.data() + at), uint32_t(n));
    }
    uint8_t ours[16];
    MD5Final(ours, &context);
    uint8_t peer[EVP_MAX_MD_SIZE];
    unsigned int peerLength = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), peer, &peerLength, EVP_md5(), nullptr), 1);
    EXPECT_EQ(hex(ours, 16), hex(peer, peerLength));
}

}  // namespace
