/*
 * Tests the archiver through its built module, loaded with dlopen and entered by GetFactory, and
 * checks the results with the 7z command. Each test gets a fresh archiver and a folder of its own,
 * in which it lays out input files, runs create, add and finish, and then looks at what is left on
 * disk. Counting the entries of that folder is how the tests notice a forgotten temporary file.
 * The cases cover a full round trip, a destination that is already taken, an abandoned archive,
 * and calls that are out of order or unsupported.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/tests/support/RunCommand.h"
#include "vxlib/Include/VorArchiver.h"
#include "vxlib/Include/VorFactory.h"

namespace {

namespace fs = std::filesystem;

// The archiver takes Windows paths, so the host paths of the tests are converted first; a path
// without a Windows form fails the test here.
std::u16string Windows(const fs::path& host) {
    const WindowsPathResult result = HostPathToWindows(host.string());
    EXPECT_TRUE(result.Ok()) << host;
    return result.windowsPath;
}

using vxtest::RunCommand;

// Every path in the archive mapped to its kind ("D" folder, "F" file), as 7z
// lists them.
std::map<std::string, std::string> ListArchive(const fs::path& archive) {
    std::string output;
    EXPECT_EQ(RunCommand("7z l -slt -ba '" + archive.string() + "' 2>&1", output), 0) << output;
    std::map<std::string, std::string> entries;
    std::string path;
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find('\n', at);
        // The last line may lack a newline; passing npos as the length then takes all that is
        // left, and the next step moves past the end.
        const std::string line = output.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? output.size() : end + 1;
        // 7z prints the path of an entry before its attributes, so the path is remembered until
        // the attributes arrive: "Path = logs" gives "logs", and attributes beginning with D mark
        // it as a folder.
        if (line.rfind("Path = ", 0) == 0) {
            path = line.substr(7);
        } else if (line.rfind("Attributes = ", 0) == 0) {
            entries[path] = line.substr(13, 1) == "D" ? "D" : "F";
        }
    }
    return entries;
}

std::string Extracted(const fs::path& archive, const std::string& name) {
    std::string output;
    // The file's bytes come on standard output; messages on standard error are dropped so that
    // they cannot mix with the content compared.
    EXPECT_EQ(RunCommand("7z e -so '" + archive.string() + "' '" + name + "' 2>/dev/null", output),
              0);
    return output;
}

void Write(const fs::path& path, const std::string& bytes) {
    // Makes the parent folders too, so writing "logs/old/a.log" also creates "logs" and
    // "logs/old".
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class Archiver : public ::testing::Test {
protected:
    void SetUp() override {
        m_module = dlopen(VX_BIN_DIR "/vxArchiver.dll", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << dlerror();
        auto getFactory = reinterpret_cast<PFN_GetFactory>(dlsym(m_module, "GetFactory"));
        ASSERT_NE(getFactory, nullptr);
        IVorFactory* factory = nullptr;
        ASSERT_GE(getFactory(CLSID_VorArchiver, &factory), 0);
        // The new object arrives with a reference of its own, so the factory can be released
        // straight after.
        ASSERT_GE(factory->CreateInstance(IID_IVorArchiver, reinterpret_cast<void**>(&m_archiver)),
                  0);
        factory->Release();
        // Process id and test name keep parallel runs apart; the removal below clears leftovers of
        // an earlier process with the same id.
        m_root = fs::temp_directory_path() /
                 ("vxarchiver-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override {
        // The archiver's code lives in the module, so it must be released before dlclose. The null
        // checks cover a SetUp that stopped early.
        if (m_archiver) {
            m_archiver->Release();
        }
        fs::remove_all(m_root);
        if (m_module) {
            dlclose(m_module);
        }
    }

    void* m_module = nullptr;
    IVorArchiver* m_archiver = nullptr;
    fs::path m_root;
};

TEST_F(Archiver, WritesA7ZipArchiveWithExactlyTheFilesGiven) {
    const fs::path staging = m_root / "RTBData";
    // The inputs cover the edge cases: embedded zero bytes (the explicit 8 keeps the string from
    // ending after "d"), a file of 200003 bytes that needs several reads, an empty file, a leading
    // dot, and nested folders.
    const std::map<std::string, std::string> files = {
        {"Issue.txt", std::string("d\0e\0s\0c\0", 8)},
        {"tarvo_cache.db", std::string(200000, 'x') + "end"},
        {"empty.log", ""},
        {".hidden", "h"},
        {"logs/sync.log", "line 1\r\nline 2\r\n"},
        {"logs/old/a.log", "a"},
    };
    for (const auto& [name, bytes] : files) {
        Write(staging / name, bytes);
    }
    fs::create_directories(staging / "emptydir");
    // A link is neither followed nor stored.
    fs::create_symlink("/etc/passwd", staging / "link");

    IVorArchiverOptions* options = nullptr;
    ASSERT_GE(
        m_archiver->QueryInterface(IID_IVorArchiverOptions, reinterpret_cast<void**>(&options)), 0);
    const fs::path archive = m_root / "ann@example.invalid.20260101120000.Windows.7z";
    ASSERT_EQ(m_archiver->CreateArchive(Windows(archive).c_str(), GENERIC_WRITE, CREATE_NEW), S_OK);
    // The options go between CreateArchive and AddFiles, because the level is refused once writing
    // has begun.
    EXPECT_EQ(options->SetCompressionLevel(3), S_OK);
    EXPECT_EQ(options->SetVolumeSize(0), S_OK);
    options->Release();
    ASSERT_EQ(m_archiver->AddFiles((Windows(staging) + u"\\*.*").c_str()), S_OK);
    // Nothing under the destination name before the archive is finished.
    EXPECT_FALSE(fs::exists(archive));
    ASSERT_EQ(m_archiver->Finish(), S_OK);
    // Six files are counted; the three folders and the link are not.
    EXPECT_EQ(m_archiver->GetFileCount(), files.size());

    std::string output;
    ASSERT_EQ(RunCommand("7z t '" + archive.string() + "' 2>&1", output), 0) << output;
    // The folders are expected as entries of their own, the empty one included. As the maps must
    // be equal, a stored link would fail the test.
    std::map<std::string, std::string> expected = {
        {"logs", "D"}, {"logs/old", "D"}, {"emptydir", "D"}};
    for (const auto& [name, bytes] : files) {
        expected[name] = "F";
    }
    EXPECT_EQ(ListArchive(archive), expected);
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(Extracted(archive, name), bytes) << name;
    }
    // Only the archive is left beside the staging folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root), fs::directory_iterator()), 2);
}

TEST_F(Archiver, NeverReplacesAnExistingFile) {
    const fs::path staging = m_root / "in";
    Write(staging / "a.txt", "a");
    const fs::path archive = m_root / "out.7z";
    Write(archive, "earlier");
    EXPECT_EQ(m_archiver->CreateArchive(Windows(archive).c_str(), GENERIC_WRITE, CREATE_NEW),
              HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    // With the name free again, the same object accepts a second CreateArchive, since the refusal
    // changed nothing in it.
    fs::remove(archive);

    // A file that takes the name while the archive is written wins: the last
    // step fails and leaves no temporary file behind.
    ASSERT_EQ(m_archiver->CreateArchive(Windows(archive).c_str(), GENERIC_WRITE, CREATE_NEW), S_OK);
    ASSERT_EQ(m_archiver->AddFiles((Windows(staging) + u"\\*.*").c_str()), S_OK);
    Write(archive, "raced");
    EXPECT_EQ(m_archiver->Finish(), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    std::ifstream in(archive);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "raced");
    // The two entries are "in" and "out.7z"; a third would be the temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root), fs::directory_iterator()), 2);
}

TEST_F(Archiver, AnAbandonedArchiveLeavesNothing) {
    Write(m_root / "in" / "a.txt", "a");
    const fs::path archive = m_root / "out.7z";
    ASSERT_EQ(m_archiver->CreateArchive(Windows(archive).c_str(), GENERIC_WRITE, CREATE_NEW), S_OK);
    ASSERT_EQ(m_archiver->AddFiles((Windows(m_root / "in") + u"\\*.txt").c_str()), S_OK);
    // This is the last reference, so the destructor runs and removes the temporary file. The
    // pointer is then cleared to keep TearDown from releasing it again.
    m_archiver->Release();
    m_archiver = nullptr;
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root), fs::directory_iterator()), 1);
}

TEST_F(Archiver, RefusesCallsOutOfOrderAndUnknownForms) {
    // Without CreateArchive there is no open file, so the call fails before the pattern or its
    // folder is looked at.
    EXPECT_EQ(m_archiver->AddFiles(u"C:\\tmp\\*.*"), E_UNEXPECTED);
    EXPECT_EQ(m_archiver->Finish(), E_UNEXPECTED);
    const std::u16string archive = Windows(m_root / "x.7z");
    EXPECT_EQ(m_archiver->CreateArchive(archive.c_str(), GENERIC_WRITE, 2), E_INVALIDARG);
    ASSERT_EQ(m_archiver->CreateArchive(archive.c_str(), GENERIC_WRITE, CREATE_NEW), S_OK);
    EXPECT_EQ(m_archiver->CreateArchive(archive.c_str(), GENERIC_WRITE, CREATE_NEW), E_UNEXPECTED);
    // The missing folder is reported, yet the archive has been started by then.
    EXPECT_EQ(m_archiver->AddFiles((Windows(m_root / "missing") + u"\\*.*").c_str()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    IVorArchiverOptions* options = nullptr;
    ASSERT_GE(
        m_archiver->QueryInterface(IID_IVorArchiverOptions, reinterpret_cast<void**>(&options)), 0);
    EXPECT_EQ(options->SetVolumeSize(1 << 20), E_NOTIMPL);
    // Level 10 is out of range, and that answer comes before the one for an archive already open.
    EXPECT_EQ(options->SetCompressionLevel(10), E_INVALIDARG);
    options->Release();
}

}  // namespace
