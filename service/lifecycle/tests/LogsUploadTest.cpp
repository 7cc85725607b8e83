// The diagnostic bundle built, packed by the runtime's archiver and put to an
// upload endpoint on loopback; 7z (p7zip) reads the uploaded archive back.
#include <httplib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/SettingsSession.h"
#include "include/VorBaseImpl.h"
#include "platform/paths/PathMap.h"
#include "platform/tests/support/RunCommand.h"
#include "platform/store/Store.h"
#include "service/backend/PyrelClient.h"
#include "service/lifecycle/LogsUpload.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

namespace fs = std::filesystem;

// The SID form of a Unix user with uid 4242, the same uid that PeerOf reports. Account settings
// are stored under this SID.
constexpr const char16_t* kSid = u"S-1-22-1-4242";

// The token hook is a plain function with no access to the fixture, so its answers are kept in
// globals, which SetUp fills before it installs the hook.
std::u16string g_appData;
std::u16string g_logDir;

BOOL Tokens(const WCHAR* name, CStringW& value) {
    const CStringW token(name);
    if (token.Compare(u"appdata") == 0) {
        value = g_appData.c_str();
        return TRUE;
    }
    if (token.Compare(u"logdir") == 0) {
        value = g_logDir.c_str();
        return TRUE;
    }
    // The runtime folder, where the object manager finds the settings module.
    return BuildOutputAsRuntimeRoot(name, value);
}

std::u16string Windows(const fs::path& host) {
    return HostPathToWindows(host.string()).windowsPath;
}

// Replaces an existing file, which the loop over two uploads relies on when it reuses received.7z.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Low byte first and no byte order mark: U+00E9 becomes E9 00. The text entries of the bundle are
// compared with this byte for byte.
std::string Utf16Le(const std::u16string& text) {
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    return bytes;
}

// One PUT as the server received it. name is the orvelog header, which has to agree with the last
// part of path.
struct Upload {
    std::string path;
    std::string name;
    std::string type;
    std::string body;
};

// Builds everything a bundle passes through: source files under m_root, settings that name the
// upload address and the archiver, the back-end client and a server that collects uploads. A test
// calls CLogsUpload and then examines what the server received.
class DiagnosticBundle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_settings.Ok());
        m_root = fs::temp_directory_path() / ("vxlcbundle-" + std::to_string(getpid()));
        fs::remove_all(m_root);
        g_appData = Windows(m_root / "appdata") + u"\\";
        g_logDir = Windows(m_root / "logs");
        vxLib::CPathExpansion::SetTokenHook(&Tokens);

        // The system picks a free port, so parallel runs do not collide. Binding before the thread
        // starts makes the port known in time for the RTBURL setting.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        // The handler runs on a server thread while the test reads the list on its own, hence the
        // lock. A request is recorded even when m_status answers it with an error, so failed
        // uploads can be examined too.
        m_server.Put("/rtb/.*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_uploads.push_back({req.path, req.get_header_value("orvelog"),
                                 req.get_header_value("Content-Type"), req.body});
            res.status = m_status;
        });
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the loop runs: a stop before it would hang the join.
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }

        // No slash at the end: the archive name follows after one, which gives the /rtb/ path that
        // the server's pattern accepts.
        const std::string rtb = "http://127.0.0.1:" + std::to_string(m_port) + "/rtb";
        Put(u"WMB\\kx\\Urls", u"RTBURL", std::u16string(rtb.begin(), rtb.end()));
        // The archiver is found by its object id, as an installation registers it.
        Put(u"VxClient\\OBJID\\{C779530C-65CE-4BBB-8854-A2F20EB1E9CD}", u"InProc32",
            Windows(fs::path(VX_BIN_DIR) / "vxArchiver.dll"));

        // The bundle goes up through the process's back-end client.
        CPyrelClient* client = nullptr;
        ASSERT_EQ(CreateModuleObject(&client), VOR_S_OK);
        client->Initialize(u"bundle-test", 15);
        IPyrelClient* held = nullptr;
        // GetClient is given the client to hold and hands back a reference, which is released at
        // once, as is the one from creation. The holder then keeps the client until ForgetClient
        // in TearDown.
        ASSERT_EQ(PyrelClientHolder::GetClient(&held, client), S_OK);
        held->Release();
        client->Release();

        // The sources include a hidden file and a file in a subfolder, so the entry list shows
        // whether the log folder is taken as a whole.
        WriteFile(m_root / "appdata" / "kx" / "tarvo_cache.db", "SQLite format 3");
        WriteFile(m_root / "appdata" / "kx" / "tarvo_cache.db-wal", "log");
        WriteFile(m_root / "logs" / "sync.log", "line\r\n");
        WriteFile(m_root / "logs" / ".hidden", "h");
        WriteFile(m_root / "logs" / "old" / "a.log", "a");
        fs::create_directories(m_root / "Orve");
    }
    void TearDown() override {
        // The client goes while the server still runs. The server thread is then joined before the
        // members its handler uses are destroyed.
        pyrel::testing::ForgetClient();
        m_server.stop();
        // When SetUp fails before the thread is started there is nothing to join, and join would
        // throw.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        vxLib::CPathExpansion::SetTokenHook(nullptr);
        fs::remove_all(m_root);
    }
    // Each call is a session of its own, committed at the end. A failed ASSERT leaves this helper
    // before Commit, but the test that called it goes on with the failure recorded.
    static void Put(const std::u16string& key, const WCHAR* name, const std::u16string& value) {
        CSettingsSession session;
        ASSERT_EQ(session.Connect(), S_OK);
        ASSERT_EQ(session.OpenKey(key.c_str(), true), S_OK);
        ASSERT_EQ(session.SetString(name, value.c_str()), S_OK);
        ASSERT_EQ(session.Commit(), S_OK);
    }
    // UserName ends up in the archive name, SyncFolderPath in Listing.txt.
    void AddAccount(const std::u16string& userName) {
        Put(std::u16string(u"KX\\") + kSid + u"\\acct1", u"UserName", userName);
        Put(std::u16string(u"KX\\") + kSid + u"\\acct1\\vault1\\VaultSettings", u"SyncFolderPath",
            Windows(m_root / "Orve"));
    }
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // lock.
    std::vector<Upload> Uploads() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_uploads;
    }

    CRealSettingsStore m_settings;
    teststate::CRealRuntimeManager m_runtime;
    fs::path m_root;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_lock;
    std::vector<Upload> m_uploads;
    // Answer to every upload. A test that wants a failure sets it before the run.
    int m_status = 201;
};

// The user at the other end of the service's channel, as its credentials
// name it.
struct PeerOf final : IVorIpcPeer {
    explicit PeerOf(const WCHAR* sid) : sid(sid) {}
    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    // The counts are constant because the object lives on the test's stack and must not be deleted
    // by a Release.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    uint32_t GetUid() override { return 4242; }
    uint32_t GetPid() override { return 1; }
    const WCHAR* GetSid() override { return sid; }
    const WCHAR* GetName() override { return u"peer"; }
    // Held as a pointer, so the text has to outlive the peer, as a literal or kSid does.
    const WCHAR* sid;
};

TEST_F(DiagnosticBundle, UploadsAnArchiveOfExactlyTheBundle) {
    AddAccount(u"ann");
    // A secret of the settings store never leaves in the bundle.
    Put(u"KX\\OpenID", u"openid.mac_key", u"c2VjcmV0");
    PeerOf peer(kSid);
    // 1 means that the bundle was uploaded; runs that are refused or fail return 0.
    ASSERT_EQ(CLogsUpload().RunForPeer(&peer, u"Sync stops \u00E9"), 1);

    const std::vector<Upload> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // ann has no @, so @example.invalid is added. The fourteen digits cannot be foretold, so later
    // checks take the name from the upload.
    const std::regex name(R"(ann@example\.invalid\.\d{14}\.Windows\.7z)");
    EXPECT_TRUE(std::regex_match(uploads[0].name, name)) << uploads[0].name;
    EXPECT_EQ(uploads[0].path, "/rtb/" + uploads[0].name);
    EXPECT_EQ(uploads[0].type, "binary/octet-stream");

    // The archive stays in the application data folder; the staging folder goes.
    const fs::path archive = m_root / "appdata" / uploads[0].name;
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(m_root / "appdata" / "RTBData"));
    const fs::path received = m_root / "received.7z";
    // 7z gets the bytes the server received and not the file in the application data folder, so a
    // damaged transfer would show.
    WriteFile(received, uploads[0].body);
    std::string output;
    ASSERT_EQ(vxtest::RunCommand("7z t '" + received.string() + "' 2>&1", output), 0) << output;
    ASSERT_EQ(
        vxtest::RunCommand("7z l -slt -ba '" + received.string() + "' | grep '^Path = '", output),
        0);
    std::vector<std::string> paths;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Drops the seven characters of the prefix: "Path = old/a.log" becomes "old/a.log".
        paths.push_back(line.substr(7));
    }
    // Makes the comparison independent of the order in the archive. Sorting goes by byte value, so
    // .hidden comes first and capitals come before small letters.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "EventsExport.txt", "Issue.txt",
                                               "KXSettings.dat", "Listing.txt", "old", "old/a.log",
                                               "sync.log", "tarvo_cache.db",
                                               "tarvo_cache.db-wal"}));
    auto extracted = [&](const std::string& entry) {
        std::string bytes;
        // -so sends the entry to standard output and the messages on stderr are dropped, so bytes
        // holds the entry's content alone.
        vxtest::RunCommand("7z e -so '" + received.string() + "' '" + entry + "' 2>/dev/null",
                           bytes);
        return bytes;
    };
    EXPECT_EQ(extracted("Issue.txt"), Utf16Le(u"Sync stops \u00E9"));
    // The vault folder exists but is empty, so both headings are there with nothing listed under
    // them.
    EXPECT_EQ(extracted("Listing.txt"), Utf16Le(u"Vault Path: " + Windows(m_root / "Orve") +
                                                u"\r\nFolders:\r\n\r\nFiles:\r\n\r\n\r\n"));
    EXPECT_EQ(extracted("tarvo_cache.db"), "SQLite format 3");
    EXPECT_EQ(extracted("tarvo_cache.db-wal"), "log");
    EXPECT_EQ(extracted("old/a.log"), "a");

    // The settings export is a settings store file of the whole tree.
    const fs::path settings = m_root / "KXSettings.dat";
    WriteFile(settings, extracted("KXSettings.dat"));
    std::unique_ptr<vxstore::CStore> store;
    ASSERT_EQ(vxstore::CStore::Open(settings.string(), {}, &store), 0u);
    // Tells whether a value exists, not what it holds. 0 is success for both calls, and a key that
    // is missing ends the check before its id is used.
    auto value = [&](const WCHAR* path, const WCHAR* name) {
        vxstore::KeyId key = 0;
        vxstore::Value read;
        return store->OpenKey(vxstore::kRootKey, path, &key) == 0 &&
               store->QueryValue(key, name, &read) == 0;
    };
    EXPECT_TRUE(value(u"WMB\\kx\\Urls", u"RTBURL"));
    EXPECT_TRUE(value(u"KX\\S-1-22-1-4242\\acct1", u"UserName"));
    EXPECT_FALSE(value(u"KX\\OpenID", u"openid.mac_key"));
}

// A missing peer and a peer with an empty SID are treated alike: no upload and no staging folder
// left behind.
TEST_F(DiagnosticBundle, NoPeerNoBundle) {
    PeerOf nobody(u"");
    EXPECT_EQ(CLogsUpload().RunForPeer(nullptr, u"x"), 0);
    EXPECT_EQ(CLogsUpload().RunForPeer(&nobody, u"x"), 0);
    EXPECT_TRUE(Uploads().empty());
    EXPECT_FALSE(fs::exists(m_root / "appdata" / "RTBData"));
}

TEST_F(DiagnosticBundle, AUserWithoutAccountAndAFailedUpload) {
    m_status = 500;
    EXPECT_EQ(CLogsUpload().Run(u"", kSid), 0);
    const std::vector<Upload> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // rfind from position 0 can match only at the start, so this tests the prefix. Without an
    // account the user part is unknown, and the upload is still tried.
    EXPECT_EQ(uploads[0].name.rfind("unknown@example.invalid.", 0), 0u) << uploads[0].name;
}

TEST_F(DiagnosticBundle, RunsAtOnceNeverShareTheStagingFolder) {
    AddAccount(u"ann@corp.example");
    std::thread other([] { EXPECT_EQ(CLogsUpload().Run(u"first", kSid), 1); });
    EXPECT_EQ(CLogsUpload().Run(u"second", kSid), 1);
    other.join();
    const std::vector<Upload> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (const Upload& upload : uploads) {
        const fs::path received = m_root / "received.7z";
        WriteFile(received, upload.body);
        std::string output;
        EXPECT_EQ(vxtest::RunCommand("7z t '" + received.string() + "' 2>&1", output), 0) << output;
        EXPECT_EQ(vxtest::RunCommand(
                      "7z l -slt -ba '" + received.string() + "' | grep -c '^Path = '", output),
                  0);
        // The ten entries listed in the first test. More would mean that files of the other run
        // got in, fewer that its clean-up took some away.
        EXPECT_EQ(output, "10\n");
    }
    EXPECT_FALSE(fs::exists(m_root / "appdata" / "RTBData"));
}

TEST(DiagnosticArchiveName, UserNamesNeverNameAnotherPlace) {
    // In ../../etc/x@y the two leading dots and each slash become underscores, while the later
    // dots stay: ___.._etc_x@y. Colons, backslashes, NUL and line breaks are replaced one for one,
    // so CR LF gives two underscores. The domain is added only to names without an @.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"ann", u"ann@example.invalid"},
        {u"ann@corp.example", u"ann@corp.example"},
        {u"../../etc/x@y", u"___.._etc_x@y"},
        {u"a\\b:c", u"a_b_c@example.invalid"},
        {std::u16string(u"a\0b", 3), u"a_b@example.invalid"},
        {u"ann\r\norvelog: x@y", u"ann__orvelog_ x@y"},
    };
    for (const auto& [user, part] : cases) {
        EXPECT_EQ(CLogsUpload::ArchiveUserPart(user), part);
    }
}

}  // namespace
