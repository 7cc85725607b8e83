// The folder activity manager against a recording server of
// "TARVOSERVERCHANNEL" on a thread of this process (the real vxIPC.dll), with
// the vault's sync folder in a settings store of the test's own: the nine
// reports with their keys, announced moves and their expiry, scan marks, a
// real queue overflow and a lost connection, each ending in a scan request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "include/EventLogWriter.h"
#include "include/ServerCommands.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/dirwatch/DirWatch.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "ui/host/FAMMgr.h"
#include "ui/host/tests/WatchTestSupport.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

using namespace watchtest;
using vxLib::CVorPtr;

constexpr const char16_t* kAccount = u"acct";
constexpr const char16_t* kVault = u"v1";

struct Report {
    GUID command;
    std::u16string first;
    std::u16string second;
    std::u16string sid;
    std::u16string account;
    std::u16string vault;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& report) {
    return out << GuidToStringA(report.command) << " " << Utf16ToUtf8(report.first).value_or("?")
               << " -> " << Utf16ToUtf8(report.second).value_or("?");
}

std::u16string Text(IVorDataObject* data, DWORD key) {
    WCHAR text[1024] = {};
    if (!data || !data->GetStringW(key, text, sizeof(text))) {
        return u"<none>";
    }
    return text;
}

// The service's channel, recording every report it is sent.
class CRecordingServer {
public:
    CRecordingServer() { Start(); }
    ~CRecordingServer() { Stop(); }
    void Start() {
        ASSERT_TRUE(m_ipc);
        ASSERT_EQ(m_ipc->CreateServer(u"TARVOSERVERCHANNEL", &m_server), S_OK);
        for (const GUID& id : {kCmdFileCreated, kCmdFolderCreated, kCmdFileDeleted,
                               kCmdFolderDeleted, kCmdFileRenamed, kCmdFolderRenamed, kCmdFileMoved,
                               kCmdFolderMoved, kCmdFileUpdated, kCmdFolderRequest}) {
            ipctest::Add(m_server, id, [this, id](IVorIpcPeer*, IVorBase* request, IVorBase**) {
                auto data = ipctest::AsData(request);
                reports.Add(Report{id, Text(data, 5), Text(data, 6), Text(data, 0), Text(data, 1),
                                   Text(data, 2)});
                return S_OK;
            });
        }
        ASSERT_EQ(m_server->Start(), S_OK);
    }
    void Stop() {
        if (m_server) {
            m_server->Stop();
            m_server = nullptr;
        }
    }
    static bool Has(const std::vector<Report>& got, const GUID& command,
                    const std::u16string& first) {
        return std::any_of(got.begin(), got.end(), [&](const Report& report) {
            return report.command == command && report.first == first;
        });
    }
    bool Has(const GUID& command, const std::u16string& first) {
        return Has(reports.Items(), command, first);
    }
    // Waits for the report, then answers everything recorded so far.
    std::vector<Report> WaitFor(const GUID& command, const std::u16string& first) {
        reports.WaitUntil([&](const auto& got) { return Has(got, command, first); });
        return reports.Items();
    }

    CWaitableList<Report> reports;

private:
    CVorPtr<IVorIpc> m_ipc = ipctest::LoadIpc();
    CVorPtr<IVorIpcServer> m_server;
};

class FAMMgrTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(m_sid), S_OK);
        StoreVault(kVault, Win(m_root));
        ASSERT_EQ(CFAMMgr::Create(&m_fam), VOR_S_OK);
    }
    void TearDown() override {
        if (m_fam) {
            m_fam->StopWatch();
            m_fam->Release();
        }
    }
    void StoreVault(const WCHAR* vault, const std::u16string& folder) {
        CVaultRecord record;
        record.VaultName = u"Vault";
        record.SyncFolderPath = folder;
        ASSERT_EQ(CVaultSettings(m_sid.c_str(), kAccount, vault).StoreNew(record), S_OK);
    }
    void Start() { ASSERT_EQ(m_fam->StartWatch(kAccount, kVault), S_OK); }
    Report R(const GUID& command, const fs::path& first, const fs::path* second = nullptr) {
        return Report{command, Win(first), second ? Win(*second) : u"", m_sid, kAccount, kVault};
    }
    Report R(const GUID& command, const fs::path& first, const fs::path& second) {
        return R(command, first, &second);
    }
    Report Scan() {
        return Report{kCmdFolderRequest, u"<none>", u"<none>", m_sid, kAccount, kVault};
    }

    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_manager;
    testruntime::CScope m_runtimeFolder;
    fs::path m_root = FreshFolder("fam");
    std::u16string m_sid;
    CRecordingServer m_server;
    CFAMMgr* m_fam = nullptr;
};

TEST_F(FAMMgrTest, EachChangeIsOneReportWithTheVaultAndItsPaths) {
    Start();
    // Files and folders are told apart when a report is made, so each step
    // waits for its report before the next one changes the item again.
    Write(m_root / "a");
    m_server.WaitFor(kCmdFileUpdated, Win(m_root / "a"));
    fs::rename(m_root / "a", m_root / "b");
    fs::create_directories(m_root / "d");
    m_server.WaitFor(kCmdFolderCreated, Win(m_root / "d"));
    fs::rename(m_root / "d", m_root / "e");
    m_server.WaitFor(kCmdFolderRenamed, Win(m_root / "d"));
    fs::remove(m_root / "b");
    fs::remove(m_root / "e");
    const auto reports = m_server.WaitFor(kCmdFileDeleted, Win(m_root / "e"));
    EXPECT_EQ(reports, (std::vector<Report>{
                           R(kCmdFileCreated, m_root / "a"),
                           R(kCmdFileUpdated, m_root / "a"),
                           R(kCmdFileRenamed, m_root / "a", m_root / "b"),
                           R(kCmdFolderCreated, m_root / "d"),
                           R(kCmdFolderRenamed, m_root / "d", m_root / "e"),
                           R(kCmdFileDeleted, m_root / "b"),
                           // A folder is gone when it is looked at: the service knows it.
                           R(kCmdFileDeleted, m_root / "e"),
                       }));
}

TEST_F(FAMMgrTest, UnannouncedMovesAndABurstReachTheServiceInOrderWithNothingLost) {
    fs::create_directories(m_root / "one" / "sub");
    fs::create_directories(m_root / "two");
    fs::create_directories(m_root / "burst");
    Touch(m_root / "one" / "f");
    Touch(m_root / "one" / "sub" / "inner");
    Start();
    fs::rename(m_root / "one" / "f", m_root / "two" / "f");
    fs::rename(m_root / "one" / "sub", m_root / "two" / "sub");
    // The kind of a move comes from the system's record, not from the disk,
    // where the folder may have moved on when its first move is reported.
    fs::rename(m_root / "two" / "sub", m_root / "sub");
    constexpr int kFiles = 10000;
    for (int i = 0; i < kFiles; ++i) {
        Write(m_root / "burst" / ("f" + std::to_string(i)));
    }
    Touch(m_root / "end");
    const auto reports = m_server.WaitFor(kCmdFileCreated, Win(m_root / "end"));
    ASSERT_GE(reports.size(), 4u);
    // The service pairs a file's two reports by the file's identity.
    EXPECT_EQ(reports[0], R(kCmdFileDeleted, m_root / "one" / "f"));
    EXPECT_EQ(reports[1], R(kCmdFileCreated, m_root / "two" / "f"));
    EXPECT_EQ(reports[2], R(kCmdFolderMoved, m_root / "one" / "sub", m_root / "two" / "sub"));
    EXPECT_EQ(reports[3], R(kCmdFolderMoved, m_root / "two" / "sub", m_root / "sub"));
    std::map<std::u16string, std::vector<GUID>> byPath;
    for (const Report& report : reports) {
        byPath[report.first].push_back(report.command);
    }
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(byPath[Win(m_root / "burst" / ("f" + std::to_string(i)))],
                  (std::vector<GUID>{kCmdFileCreated, kCmdFileUpdated}))
            << i;
    }
}

TEST_F(FAMMgrTest, AnnouncedMovesAreReportedAsMovesAndACopyAsCreated) {
    fs::create_directories(m_root / "one");
    fs::create_directories(m_root / "two");
    fs::create_directories(m_root / "folder" / "inner");
    Touch(m_root / "one" / "f");
    Touch(m_root / "one" / "kept");
    Start();
    m_fam->AddPendingMove(Win(m_root / "one" / "f").c_str(), Win(m_root / "two" / "f").c_str());
    m_fam->AddPendingMove(Win(m_root / "one" / "kept").c_str(),
                          Win(m_root / "two" / "kept").c_str());
    m_fam->AddPendingFolderMove(Win(m_root / "folder").c_str(),
                                Win(m_root / "two" / "folder").c_str());
    // Only a folder that exists is announced.
    m_fam->AddPendingFolderMove(Win(m_root / "absent").c_str(), Win(m_root / "two" / "x").c_str());

    fs::rename(m_root / "one" / "f", m_root / "two" / "f");
    fs::copy_file(m_root / "one" / "kept", m_root / "two" / "kept");
    fs::rename(m_root / "folder", m_root / "two" / "folder");
    Touch(m_root / "end");
    auto reports = m_server.WaitFor(kCmdFileCreated, Win(m_root / "end"));
    // The monitor lists the moved folder; its content is reported after the move.
    reports.resize(std::min<size_t>(reports.size(), 3));
    EXPECT_EQ(reports, (std::vector<Report>{
                           R(kCmdFileMoved, m_root / "one" / "f", m_root / "two" / "f"),
                           R(kCmdFileCreated, m_root / "two" / "kept"),
                           R(kCmdFolderMoved, m_root / "folder", m_root / "two" / "folder"),
                       }));
}

TEST_F(FAMMgrTest, AnnouncedMoveThatNeverHappensExpiresAndTheRemovalIsReported) {
    Touch(m_root / "gone");
    Touch(m_root / "stays");
    vxplat::CTestClock clock;
    Start();
    m_fam->AddPendingMove(Win(m_root / "gone").c_str(), Win(m_root / "elsewhere").c_str());
    m_fam->AddPendingMove(Win(m_root / "stays").c_str(), Win(m_root / "other").c_str());
    fs::remove(m_root / "gone");
    Touch(m_root / "marker");
    m_server.WaitFor(kCmdFileCreated, Win(m_root / "marker"));
    // The expiry timer shares its thread with the reports, whose sends wait
    // with deadlines too; and the thread turns the time left into a timeout
    // when it starts a wait, so a clock moved meanwhile pushes the expiry out.
    // The clock moves on until the expiry has been reported, a millisecond at
    // a time: a send still waiting for its answer must not run out of time.
    ASSERT_TRUE(faults::AdvanceUntil(
        clock, [&] { return m_server.Has(kCmdFileDeleted, Win(m_root / "gone")); }, 1));
    const auto reports = m_server.reports.Items();
    EXPECT_EQ(reports, (std::vector<Report>{
                           R(kCmdFileCreated, m_root / "marker"),
                           R(kCmdFileDeleted, m_root / "gone"),
                       }));
    // Expired, the entry no longer swallows a removal.
    fs::remove(m_root / "stays");
    m_server.WaitFor(kCmdFileDeleted, Win(m_root / "stays"));
}

TEST_F(FAMMgrTest, FolderMarkedForScanIsReportedWithEverythingInsideDepthFirst) {
    const fs::path staging = FreshFolder("drop");
    fs::create_directories(staging / "p" / "q" / "r");
    fs::create_directories(staging / "p" / "s");
    Touch(staging / "p" / "a");
    Touch(staging / "p" / "q" / "b");
    Touch(staging / "p" / "q" / "r" / "c");
    Touch(staging / "p" / "s" / "d");
    Start();
    m_fam->MarkFolderForScan(u"ignored", Win(m_root / "p").c_str());
    fs::rename(staging / "p", m_root / "p");
    Touch(m_root / "end");
    const auto reports = m_server.WaitFor(kCmdFileCreated, Win(m_root / "end"));
    ASSERT_GE(reports.size(), 8u);
    EXPECT_EQ(reports[0], R(kCmdFolderCreated, m_root / "p"));
    // Every entry comes right after its folder or a sibling's subtree.
    std::vector<std::u16string> open{Win(m_root / "p")};
    std::vector<std::u16string> seen;
    for (size_t i = 1; i < 8; ++i) {
        const std::u16string& path = reports[i].first;
        const std::u16string parent = path.substr(0, path.rfind(u'\\'));
        while (!open.empty() && open.back() != parent) {
            open.pop_back();
        }
        ASSERT_FALSE(open.empty()) << reports[i];
        if (reports[i].command == kCmdFolderCreated) {
            open.push_back(path);
        } else {
            EXPECT_EQ(reports[i].command, kCmdFileCreated);
        }
        seen.push_back(path);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::u16string>{
                  Win(m_root / "p" / "a"), Win(m_root / "p" / "q"), Win(m_root / "p" / "q" / "b"),
                  Win(m_root / "p" / "q" / "r"), Win(m_root / "p" / "q" / "r" / "c"),
                  Win(m_root / "p" / "s"), Win(m_root / "p" / "s" / "d")}));
}

TEST_F(FAMMgrTest, RealQueueOverflowAsksTheServiceToScanTheVault) {
    size_t limit = 0;
    ASSERT_TRUE(std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit);
    Start();
    {
        auto held = m_fam->HoldMonitorReaderForTests();
        ASSERT_TRUE(held.owns_lock());
        for (size_t i = 0; i < limit / 2 + 64; ++i) {
            const fs::path path = m_root / ("f" + std::to_string(i));
            Touch(path);
            ::unlink(path.c_str());
        }
    }
    m_server.reports.WaitUntil(
        [&](const auto& got) { return std::find(got.begin(), got.end(), Scan()) != got.end(); });
}

TEST_F(FAMMgrTest, LostConnectionIsReconnectedAndTheVaultScanned) {
    Start();
    Touch(m_root / "first");
    m_server.WaitFor(kCmdFileCreated, Win(m_root / "first"));
    // The service restarts: the next report finds the connection broken.
    m_server.Stop();
    m_server.reports.Clear();
    m_server.Start();
    Touch(m_root / "lost");
    m_server.reports.WaitUntil([&](const auto& got) { return !got.empty(); });
    Touch(m_root / "next");
    const auto reports = m_server.WaitFor(kCmdFileCreated, Win(m_root / "next"));
    // Whichever report found the connection broken, the scan request comes
    // before anything reported after it.
    const auto scan = std::find(reports.begin(), reports.end(), Scan());
    ASSERT_NE(scan, reports.end());
    EXPECT_EQ(reports.back(), R(kCmdFileCreated, m_root / "next"));
    EXPECT_EQ(std::count(reports.begin(), reports.end(), Scan()), 1);
}

BOOL MessageFolderHook(const WCHAR* name, CStringW& value) {
    if (std::u16string_view(name) != u"muidir") {
        return FALSE;
    }
    value = u"C:\\Program Files\\Orve\\mui";
    return TRUE;
}

TEST_F(FAMMgrTest, RefusedWatchesAreLoggedOnceInTheEventLog) {
    teststate::CTokenHookScope hook(&MessageFolderHook);
    ASSERT_TRUE(RegisterProductEventSource());
    vxLib::CEventLog log;
    uint32_t oldest = 0;
    uint32_t before = 0;
    ASSERT_TRUE(log.GetInfo(&oldest, &before));
    fs::create_directories(m_root / "a");
    fs::create_directories(m_root / "b");
    vxplat::SetDirWatchLimitForTests(1);  // the root only
    Start();
    // Started again, the manager does not say it again.
    Start();
    Touch(m_root / "seen");
    m_server.WaitFor(kCmdFileCreated, Win(m_root / "seen"));
    m_fam->StopWatch();
    vxplat::SetDirWatchLimitForTests(0);
    uint32_t after = 0;
    ASSERT_TRUE(log.GetInfo(&oldest, &after));
    std::vector<vxsettings::EventRecord> records;
    ASSERT_TRUE(log.Read(oldest + before, after - before, &records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, kEventTypeWarning);
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_NE(records[0].strings[0].find(u"of vault v1 are not all seen as they happen"),
              std::u16string::npos);
    UnregisterProductEventSource();
}

TEST_F(FAMMgrTest, StartNeedsBothIdsAndASyncFolder) {
    EXPECT_EQ(m_fam->StartWatch(nullptr, kVault), E_INVALIDARG);
    EXPECT_EQ(m_fam->StartWatch(kAccount, u""), E_INVALIDARG);
    StoreVault(u"nofolder", u"");
    EXPECT_EQ(m_fam->StartWatch(kAccount, u"nofolder"), E_FAIL);
    EXPECT_EQ(m_fam->StopWatch(), S_OK);
    // Started again on a good vault after a failure, it reports.
    Start();
    Touch(m_root / "x");
    m_server.WaitFor(kCmdFileCreated, Win(m_root / "x"));
}

TEST(BrowserIntegrityLabel, NeedsADescriptorAndIsOtherwiseDone) {
    EXPECT_TRUE(SetBrowserIntegrityLabel(u"S:(ML;;NW;;;ME)"));
    EXPECT_FALSE(SetBrowserIntegrityLabel(nullptr));
    EXPECT_FALSE(SetBrowserIntegrityLabel(u""));
}

}  // namespace
