// The export file: its cipher's word order, its layout for bodies at and
// just past a block, what the reader refuses, a write that fails half-way,
// and the caller's file-system identity.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "DSExport.pb.h"
#include "include/VorBaseImpl.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/NodeBankUtils.h"
#include "platform/paths/PathMap.h"

using namespace Nimbol;
using vxLib::CVorPtr;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        bytes.push_back(uint8_t(std::stoul(std::string(text + i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::u16string WindowsForm(const fs::path& path) {
    return HostPathToWindows(path.string()).windowsPath;
}

// A message whose serialized form has exactly this many bytes (5 to 131).
DSExport MessageOfSize(size_t bytes) {
    DSExport message;
    message.add_nodes()->set_path(std::string(bytes - 4, 'p'));
    return message;
}

std::string Encipher(std::string bytes, bool bigEndianWords = false) {
    BlowfishContext context;
    BlowfishInit(&context, kExportFileKey, sizeof(kExportFileKey));
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    for (size_t i = 0; bigEndianWords && i + 4 <= bytes.size(); i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
    BlowfishEncipher(&context, data, bytes.size());
    for (size_t i = 0; bigEndianWords && i + 4 <= bytes.size(); i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
    return bytes;
}

std::string Decipher(std::string bytes) {
    BlowfishContext context;
    BlowfishInit(&context, kExportFileKey, sizeof(kExportFileKey));
    BlowfishDecipher(&context, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    return bytes;
}

std::string Header(uint32_t length, uint16_t version = 1, const char* magic = "VDSE") {
    std::string header(magic, 4);
    header += char(version & 0xFF);
    header += char(version >> 8);
    header += "\xAB\xCD";  // reserved: nobody looks at it
    for (int shift = 0; shift < 32; shift += 8) {
        header += char((length >> shift) & 0xFF);
    }
    return header;
}

std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Published Blowfish vectors, each half fed as a little-endian word: the
// file's cipher is the standard one in that word order, and only whole
// blocks are touched.
TEST(ExportFileCipher, StandardVectorsInLittleEndianWordOrder) {
    struct Case {
        const char* key;
        const char* plain;  // as the big-endian words of the published vector
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    };
    auto littleWords = [](std::vector<uint8_t> bytes) {
        std::reverse(bytes.begin(), bytes.begin() + 4);
        std::reverse(bytes.begin() + 4, bytes.end());
        return bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::vector<uint8_t> key = Hex(c.key);
        BlowfishContext context;
        BlowfishInit(&context, key.data(), key.size());
        std::vector<uint8_t> block = littleWords(Hex(c.plain));
        block.insert(block.end(), {1, 2, 3});  // a trailing part of a block
        BlowfishEncipher(&context, block.data(), block.size());
        EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8),
                  littleWords(Hex(c.cipher)));
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 8, block.end()),
                  (std::vector<uint8_t>{1, 2, 3}));
        BlowfishDecipher(&context, block.data(), block.size());
        EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8),
                  littleWords(Hex(c.plain)));
    }
}

class ExportFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = nodestoretest::MakeTempFolder("exportfile");
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override {
        ClearRpcCaller();
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    fs::path m_folder;
};

// The empty export is the bare header; a body of 64 bytes fills its block
// exactly and one of 65 takes a second block of fill. The reader gives the
// message back, and the file is the writer's alone (mode 0600).
TEST_F(ExportFileTest, BodiesAtAndPastABlockBoundary) {
    struct Case {
        size_t bodyBytes;
        size_t fileBytes;
    } cases[] = {{0, 12}, {64, 76}, {65, 140}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bodyBytes);
        const DSExport message = c.bodyBytes ? MessageOfSize(c.bodyBytes) : DSExport();
        ASSERT_EQ(message.ByteSizeLong(), c.bodyBytes);
        const fs::path file = m_folder / "out.dse";
        ASSERT_EQ(WriteExportFile(WindowsForm(file), message), S_OK);

        const std::string bytes = ReadBytes(file);
        ASSERT_EQ(bytes.size(), c.fileBytes);
        EXPECT_EQ(bytes.substr(0, 6), std::string("VDSE\x01\x00", 6));
        EXPECT_EQ(bytes.substr(8, 4), Header(uint32_t(c.bodyBytes)).substr(8, 4));
        const std::string body = Decipher(bytes.substr(12));
        EXPECT_EQ(body.substr(0, c.bodyBytes), message.SerializeAsString());
        EXPECT_EQ(body.substr(c.bodyBytes), std::string(c.fileBytes - 12 - c.bodyBytes, '\x1A'));
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        DSExport read;
        ASSERT_EQ(ReadExportFile(WindowsForm(file), &read), S_OK);
        EXPECT_EQ(read.SerializeAsString(), message.SerializeAsString());
    }
    EXPECT_EQ(FolderNames(m_folder), std::vector<std::string>{"out.dse"});
}

// Every file the writer cannot have made is refused before a byte past its
// end is used: short headers, other formats, payloads cut short or out of
// step with their blocks, lengths past the payload, and payloads that do not
// parse (a writer with the other word order included).
TEST_F(ExportFileTest, ReaderRefusesWhatTheWriterCannotMake) {
    const std::string body = MessageOfSize(65).SerializeAsString();
    const std::string padded = body + std::string(63, '\x1A');
    const std::string good = Header(65) + Encipher(padded);
    struct Case {
        const char* what;
        std::string bytes;
        HRESULT expected;
    } cases[] = {
        {"empty file", "", EXPORT_E_END_OF_FILE},
        {"short header", good.substr(0, 11), EXPORT_E_END_OF_FILE},
        {"other magic", Header(65, 1, "VDSX") + Encipher(padded), EXPORT_E_NOT_EXPORT_FILE},
        {"version 2", Header(65, 2) + Encipher(padded), EXPORT_E_NOT_EXPORT_FILE},
        {"version 0", Header(0, 0), EXPORT_E_NOT_EXPORT_FILE},
        {"payload cut to a block", good.substr(0, 12 + 64), EXPORT_E_BAD_FORMAT},
        {"payload cut inside a block", good.substr(0, good.size() - 3), EXPORT_E_BAD_FORMAT},
        {"payload one byte long", Header(0) + "x", EXPORT_E_BAD_FORMAT},
        {"length past the payload", Header(0xFFFFFFFFu) + Encipher(padded), EXPORT_E_BAD_FORMAT},
        {"fill of a whole block", Header(0) + Encipher(std::string(64, '\x1A')),
         EXPORT_E_BAD_FORMAT},
        {"payload that does not parse", Header(64) + Encipher(std::string(64, '\xFF')),
         EXPORT_E_BAD_FORMAT},
        {"big-endian words", Header(65) + Encipher(padded, true), EXPORT_E_BAD_FORMAT},
        {"required field missing",
         Header(2) + Encipher(std::string("\x0A\x00", 2) + std::string(62, '\x1A')),
         EXPORT_E_BAD_FORMAT},
    };
    const fs::path file = m_folder / "in.dse";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(file, c.bytes);
        DSExport read;
        EXPECT_EQ(ReadExportFile(WindowsForm(file), &read), c.expected);
    }

    WriteBytes(file, good);  // the reserved bytes (0xABCD here) are not looked at
    DSExport read;
    ASSERT_EQ(ReadExportFile(WindowsForm(file), &read), S_OK);
    EXPECT_EQ(read.SerializeAsString(), body);
}

// A missing file is reported and never created; a folder or a pipe is not
// an export file, and reading one neither blocks nor succeeds.
TEST_F(ExportFileTest, ReaderCreatesNothingAndNeverBlocks) {
    const fs::path missing = m_folder / "missing.dse";
    DSExport read;
    EXPECT_EQ(ReadExportFile(WindowsForm(missing), &read),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ReadExportFileAt(missing.string(), &read), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(fs::exists(missing));

    fs::create_directory(m_folder / "folder");
    ASSERT_EQ(::mkfifo((m_folder / "pipe").c_str(), 0600), 0);
    for (const char* name : {"folder", "pipe"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadExportFile(WindowsForm(m_folder / name), &read),
                  HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(ReadExportFileAt(missing.string(), nullptr), E_INVALIDARG);
}

// A write that fails at its last steps (the file system refusing more bytes,
// the final rename) leaves the earlier export as it was and nothing of the
// new one; a missing folder creates nothing.
TEST_F(ExportFileTest, FailedWriteLeavesNoPartialFile) {
    const fs::path file = m_folder / "out.dse";
    ASSERT_EQ(WriteExportFile(WindowsForm(file), MessageOfSize(20)), S_OK);
    const std::string earlier = ReadBytes(file);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;  // the header and one block fit, the second block does not
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const HRESULT tooLarge = WriteExportFile(WindowsForm(file), MessageOfSize(100));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(FAILED(tooLarge));
    EXPECT_EQ(ReadBytes(file), earlier);
    EXPECT_EQ(FolderNames(m_folder), std::vector<std::string>{"out.dse"});

    const fs::path folderInTheWay = m_folder / "taken.dse";
    fs::create_directory(folderInTheWay);
    EXPECT_TRUE(FAILED(WriteExportFile(WindowsForm(folderInTheWay), MessageOfSize(20))));
    EXPECT_TRUE(fs::is_directory(folderInTheWay));
    EXPECT_EQ(FolderNames(m_folder), (std::vector<std::string>{"out.dse", "taken.dse"}));

    EXPECT_EQ(WriteExportFile(WindowsForm(m_folder / "none" / "out.dse"), DSExport()),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(fs::exists(m_folder / "none"));
}

// Inside a request, files are made and read as the caller: a folder the
// caller may not write gets nothing, a file the caller may not read is not
// read, and what the caller writes belongs to the caller.
TEST_F(ExportFileTest, FilesAreOpenedAsTheCaller) {
    const passwd* user = ::getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up creates the test users";
    ASSERT_EQ(::geteuid(), 0u) << "switching to a test user needs root";
    fs::permissions(m_folder, fs::perms(0755));
    const fs::path own = m_folder / "own";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path rootFile = m_folder / "root.dse";
    ASSERT_EQ(WriteExportFile(WindowsForm(rootFile), MessageOfSize(20)), S_OK);

    SetRpcCaller(user->pw_uid, user->pw_gid);
    EXPECT_EQ(WriteExportFile(WindowsForm(m_folder / "out.dse"), MessageOfSize(20)),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    DSExport read;
    EXPECT_EQ(ReadExportFile(WindowsForm(rootFile), &read),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    ASSERT_EQ(WriteExportFile(WindowsForm(own / "out.dse"), MessageOfSize(20)), S_OK);
    ASSERT_EQ(ReadExportFile(WindowsForm(own / "out.dse"), &read), S_OK);
    ClearRpcCaller();

    struct stat status {};
    ASSERT_EQ(::stat((own / "out.dse").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user->pw_uid);
    EXPECT_EQ(status.st_gid, user->pw_gid);
    EXPECT_EQ(read.SerializeAsString(), MessageOfSize(20).SerializeAsString());
    EXPECT_EQ(FolderNames(m_folder), (std::vector<std::string>{"own", "root.dse"}));
}

class ExportNodesTest : public nodestoretest::NodeStoreTest {};

// The manager made by id writes a subtree with every kind of value, and the
// reader gives back the very message the store's walk builds.
TEST_F(ExportNodesTest, RoundTripThroughTheManagerAndTheReader) {
    SetProcessDatabaseSet(m_db);
    CVorPtr<IVorFactory> factory;
    ASSERT_EQ(CreateFactoryOf<CNodeBankMgrObject>(&factory), VOR_S_OK);
    CVorPtr<INodeBankMgr> mgr;
    ASSERT_EQ(factory->CreateInstance(IID_INodeBankMgr, reinterpret_cast<void**>(&mgr)), VOR_S_OK);
    for (const char16_t* path : {u"/OPS/Exp", u"/OPS/Exp/a", u"/OPS/Exp/a/b", u"/OPS/Exp/c"}) {
        CVorPtr<INode> node;
        ASSERT_EQ(mgr->GetNode(path, &node), S_OK);
        ASSERT_EQ(node->SetStringValue(u"Name", u"n\u00e4me"), S_OK);
        ASSERT_EQ(node->SetDwordValue(u"Count", 7), S_OK);
        ASSERT_EQ(node->SetQwordValue(u"ID", uint64_t(6) << 60), S_OK);
        const BYTE key[] = {0, 1, 0x1A, 0xFF};
        ASSERT_EQ(node->SetBinaryValue(u"Key", key, sizeof(key)), S_OK);
        ASSERT_EQ(mgr->SaveNode(node), S_OK);
    }
    DSExport expected;
    ASSERT_EQ(m_mgr->ExportNodeTree(u"/OPS/Exp", &expected), S_OK);
    ASSERT_EQ(expected.nodes_size(), 4);

    const fs::path file = m_folder / "export.dse";
    ASSERT_EQ(mgr->ExportNodes(u"/OPS/Exp", WindowsForm(file).c_str()), S_OK);
    DSExport read;
    ASSERT_EQ(ReadExportFile(WindowsForm(file), &read), S_OK);
    EXPECT_EQ(read.SerializeAsString(), expected.SerializeAsString());

    EXPECT_EQ(mgr->ExportNodes(u"/OPS/none", WindowsForm(m_folder / "none.dse").c_str()),
              NB_E_PATH_NOT_FOUND);
    EXPECT_EQ(mgr->ExportNodes(u"/OPS/Exp", nullptr), E_INVALIDARG);
    EXPECT_FALSE(fs::exists(m_folder / "none.dse"));
    mgr.Release();
    SetProcessDatabaseSet(nullptr);
}
