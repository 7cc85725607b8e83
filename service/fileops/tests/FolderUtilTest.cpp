/*
 * Checks three jobs of the folder code against a real folder on disk, a hand-driven clock and
 * callbacks that take notes. The first group turns sharing on and off for a folder and compares
 * the desktop.ini left behind, the folder's mode and the change notices. The second notes the
 * service's own file changes and asks about them as the clock moves past their lifetime. The third
 * queues requests on a worker thread and follows each one from scan through pool polling to
 * announcement, moving the clock only once the worker is waiting on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/paths/PathMap.h"
#include "platform/shellnotify/ShellNotify.h"
#include "platform/tests/support/FaultInjection.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/tests/TestDisk.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"
#include "vxlib/Source/vxVorValueCollection.h"

namespace {

namespace fs = std::filesystem;

// The exact bytes a shared folder's desktop.ini holds: UTF-16LE, no byte-order
// mark, CR LF between the lines and nothing after the last.
std::string ExpectedDesktopIni() {
    // The text is pure ASCII, so a zero byte after each character is all that UTF-16LE needs: '['
    // becomes 5B 00. A character outside ASCII would need real conversion here.
    const std::string text =
        "[.ShellClassInfo]\r\nIconFile=%SystemRoot%\\system32\\SHELL32.dll\r\nIconIndex=158";
    std::string bytes;
    for (const char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Reads in binary so that CR LF and zero bytes arrive unchanged. A file that can't be opened also
// gives an empty string, so whether a file exists has to be checked separately. Links are
// followed.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test folder on disk, its Windows form, and the notices the file manager got.
class FolderSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared folder sits one level below the fresh one, which lets a test put files beside
        // it through parent_path().
        m_host = fileopstest::FreshTestFolder() / "Shared";
        fs::create_directories(m_host);
        m_folder = HostPathToWindows(m_host.string()).windowsPath;
        ASSERT_FALSE(m_folder.empty());
        // The callback holds a pointer to this fixture, so TearDown has to put the earlier sink
        // back before the fixture is destroyed.
        m_previousSink = SetShellChangeSink(
            [this](const ShellChangeNotice& notice) { m_notices.push_back(notice); });
    }
    void TearDown() override { SetShellChangeSink(m_previousSink); }

    fs::path Ini() const { return m_host / "desktop.ini"; }
    // Clears the notices after checking them, so each use counts only those sent since the one
    // before. A wrong count leaves just this helper, not the calling test.
    void ExpectOneNoticeForTheFolder() {
        ASSERT_EQ(m_notices.size(), 1u);
        EXPECT_EQ(m_notices[0].eventId, SHCNE_UPDATEITEM);
        EXPECT_EQ(m_notices[0].flags, SHCNF_PATHW | SHCNF_FLUSH | SHCNF_FLUSHNOWAIT);
        EXPECT_EQ(m_notices[0].item1, m_folder);
        m_notices.clear();
    }

    fs::path m_host;
    std::u16string m_folder;
    std::vector<ShellChangeNotice> m_notices;
    ShellChangeSink m_previousSink;
};

TEST_F(FolderSettingsTest, SharedWritesTheIconFileAndUnsharedTakesItAway) {
    // The stream is a temporary that closes at the end of the statement, so the old content is on
    // disk before the settings are applied.
    std::ofstream(Ini())
        << "[.ShellClassInfo]\nIconIndex=3\n-- a longer desktop.ini of another kind";
    // Three snapshots of the folder's mode are taken: before, while shared and after unsharing.
    // Both later ones must equal this one.
    struct stat before {};
    ASSERT_EQ(stat(m_host.c_str(), &before), 0);

    EXPECT_EQ(CFolderUtil::ApplyFolderSettings(m_folder, true), S_OK);
    EXPECT_EQ(ReadAll(Ini()), ExpectedDesktopIni()) << "an existing desktop.ini is replaced";
    ExpectOneNoticeForTheFolder();
    struct stat shared {};
    ASSERT_EQ(stat(m_host.c_str(), &shared), 0);
    EXPECT_EQ(shared.st_mode, before.st_mode) << "a shared folder keeps its write permission";
    std::ofstream(m_host / "new.txt") << "still writable";
    EXPECT_TRUE(fs::exists(m_host / "new.txt"));

    // Applying it again changes nothing.
    EXPECT_EQ(CFolderUtil::ApplyFolderSettings(m_folder, true), S_OK);
    EXPECT_EQ(ReadAll(Ini()), ExpectedDesktopIni());
    ExpectOneNoticeForTheFolder();

    EXPECT_EQ(CFolderUtil::ApplyFolderSettings(m_folder, false), S_OK);
    EXPECT_FALSE(fs::exists(Ini()));
    ExpectOneNoticeForTheFolder();
    // Without a desktop.ini there is nothing to delete, and that is no failure.
    EXPECT_EQ(CFolderUtil::ApplyFolderSettings(m_folder, false), S_OK);
    ExpectOneNoticeForTheFolder();
    struct stat after {};
    ASSERT_EQ(stat(m_host.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

// The service runs as root for every user: its desktop.ini belongs to the
// folder's owner.
TEST_F(FolderSettingsTest, TheDesktopIniBelongsToTheFoldersOwner) {
    // Only root may give a folder to someone else. As root the test uses ids other than its own,
    // with uid and gid different so that a mix-up of the two would show. Otherwise it uses its own
    // ids, which an ordinary user is allowed to set.
    const bool privileged = geteuid() == 0;
    const uid_t uid = privileged ? 70000 : getuid();
    const gid_t gid = privileged ? 70001 : getgid();
    ASSERT_EQ(chown(m_host.c_str(), uid, gid), 0);
    ASSERT_EQ(CFolderUtil::ApplyFolderSettings(m_folder, true), S_OK);
    struct stat ini {};
    ASSERT_EQ(stat(Ini().c_str(), &ini), 0);
    EXPECT_EQ(ini.st_uid, uid);
    EXPECT_EQ(ini.st_gid, gid);
}

TEST_F(FolderSettingsTest, AFailedWriteOrDeleteIsTheAnswerAndStillNotifies) {
    {
        // Writes on the host fail with ENOSPC while this object lives, hence the inner block. The
        // expected answer is the Windows form of that error: ERROR_DISK_FULL is 112, or 0x70,
        // which makes the HRESULT 0x80070070.
        faults::CFailingHostCall full(faults::HostCall::Write, ENOSPC);
        const HRESULT result = CFolderUtil::ApplyFolderSettings(m_folder, true);
        EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    }
    EXPECT_FALSE(fs::exists(Ini())) << "no half-written desktop.ini is left";
    ExpectOneNoticeForTheFolder();

    // A desktop.ini that is a folder can be neither replaced nor deleted.
    fs::create_directory(Ini());
    // The child keeps the directory from being empty. An empty one could be removed by a plain
    // delete, and the failures expected below would not be certain.
    fs::create_directory(Ini() / "kept");
    EXPECT_TRUE(FAILED(CFolderUtil::ApplyFolderSettings(m_folder, true)));
    ExpectOneNoticeForTheFolder();
    EXPECT_TRUE(FAILED(CFolderUtil::ApplyFolderSettings(m_folder, false)));
    ExpectOneNoticeForTheFolder();
    EXPECT_TRUE(fs::exists(Ini() / "kept"));
}

// A desktop.ini that is a link is replaced, or deleted, as the link: the file
// it names is never written or deleted.
TEST_F(FolderSettingsTest, ADesktopIniThatIsALinkNeverLeadsTheWriteElsewhere) {
    // Lies outside the shared folder, so any change to its text proves that a write went through
    // the link.
    const fs::path outside = m_host.parent_path() / "outside.txt";
    std::ofstream(outside) << "not the service's";
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "not shared");
        // Clears what the previous round left: nothing in the first round, the newly written
        // regular file in the second. Without this, creating the link would fail because the name
        // is taken.
        fs::remove(Ini());
        fs::create_symlink(outside, Ini());
        EXPECT_EQ(CFolderUtil::ApplyFolderSettings(m_folder, shared), S_OK);
        EXPECT_EQ(ReadAll(outside), "not the service's");
        // symlink_status looks at the entry itself, where status would follow the link to
        // outside.txt and report a regular file.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(Ini())), false);
        EXPECT_EQ(fs::exists(Ini()), shared);
        if (shared) {
            EXPECT_EQ(ReadAll(Ini()), ExpectedDesktopIni());
        }
    }
}

TEST_F(FolderSettingsTest, AFolderThatIsGoneFailsWithoutANotice) {
    // This subfolder is never created. Unlike a failed write inside an existing folder, a missing
    // folder gives plain E_FAIL and sends no notice, and the call must not create it either.
    const std::u16string gone = m_folder + u"\\gone";
    EXPECT_EQ(CFolderUtil::ApplyFolderSettings(gone, true), E_FAIL);
    EXPECT_EQ(CFolderUtil::ApplyFolderSettings(gone, false), E_FAIL);
    EXPECT_TRUE(m_notices.empty());
    EXPECT_FALSE(fs::exists(m_host / "gone"));
}

TEST_F(FolderSettingsTest, AnAllocationFailureGivesOutOfMemory) {
    // Each try may succeed or report E_OUTOFMEMORY; any other code fails the test and prints the
    // index of the try. The ordinary call afterwards shows that the failed tries left nothing
    // behind that hinders a later one.
    faults::ForEachFailedAllocation(
        [&] { return CFolderUtil::ApplyFolderSettings(m_folder, true); },
        [](HRESULT result, size_t index) {
            EXPECT_TRUE(result == S_OK || result == E_OUTOFMEMORY) << index << " " << result;
        });
    EXPECT_EQ(CFolderUtil::ApplyFolderSettings(m_folder, true), S_OK);
    EXPECT_EQ(ReadAll(Ini()), ExpectedDesktopIni());
}

// Noted at 0 and asked at 1900 ms, the entry still holds. The second note at 1900 restarts its
// age, so at 3800 it is 1900 old and holds, though counted from the first note it would be long
// past two seconds. At 4000 it is 2100 old and gone.
TEST(FolderUtilTest, OwnChangeHoldsForTwoSecondsAfterItsLastNote) {
    vxplat::CTestClock clock;
    CFolderUtil util;
    util.AddOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt");
    clock.Advance(1900);
    EXPECT_TRUE(util.IsOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt"));
    // Noted again when the change is complete: a late report is still the service's own.
    util.AddOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt");
    clock.Advance(1900);
    EXPECT_TRUE(util.IsOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt"));
    clock.Advance(200);
    EXPECT_FALSE(util.IsOwnChange(CMD_UPLOAD_NEW_FILE, u"C:\\S\\a.txt"));
    EXPECT_EQ(util.GetCount(), 0u) << "an expired entry is erased when asked about";
}

TEST(FolderUtilTest, OwnChangeMatchesKindAndBothPathsExactly) {
    // The clock is never advanced in this test, so no false answer can come from an entry having
    // expired.
    vxplat::CTestClock clock;
    CFolderUtil util;
    util.AddOwnChange(CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new");
    // Each row after the first breaks the match in one way: paths swapped, different letter case,
    // second path left out, file kind replaced by folder kind.
    struct Case {
        int32_t kind;
        const char16_t* path;
        const char16_t* second;
        bool own;
    } const cases[] = {
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new", true},
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\new", u"C:\\S\\old", false},
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\OLD", u"C:\\S\\new", false},
        {CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"", false},
        {CMD_SERVER_FOLDER_RENAME, u"C:\\S\\old", u"C:\\S\\new", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util.IsOwnChange(c.kind, c.path, c.second), c.own)
            << c.kind << " " << std::u16string(c.path).size();
    }
    util.RemoveOwnChange(CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new");
    EXPECT_FALSE(util.IsOwnChange(CMD_SERVER_FILE_RENAME, u"C:\\S\\old", u"C:\\S\\new"));
}

TEST(FolderUtilTest, SweepErasesOnlyExpiredEntries) {
    vxplat::CTestClock clock;
    CFolderUtil util;
    // Builds 100 different paths, so no note can merge with another and the sweep can be counted
    // exactly. The letter is i % 26 and the number of x's is i / 26 + 1: 0 gives "ax", 27 gives
    // "bxx" and 99 gives "vxxxx".
    for (int i = 0; i < 100; ++i) {
        util.AddOwnChange(CMD_SERVER_FILE_DELETE, u"C:\\S\\" +
                                                      std::u16string(1, char16_t(u'a' + i % 26)) +
                                                      std::u16string(i / 26 + 1, u'x'));
    }
    // At 1500 ms nothing has reached two seconds, so the first sweep erases nothing. At 2100 the
    // hundred entries are past it, while the late one is only 600 ms old and stays.
    clock.Advance(1500);
    util.AddOwnChange(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\late");
    EXPECT_EQ(util.SweepExpired(), 0u);
    clock.Advance(600);
    EXPECT_EQ(util.SweepExpired(), 100u);
    EXPECT_EQ(util.GetCount(), 1u);
    EXPECT_TRUE(util.IsOwnChange(CMD_SERVER_FOLDER_CREATE, u"C:\\S\\late"));
}

// The worker with a scan, a pool and an announcer of the test's own; each
// call is noted, and the test waits for the notes it expects.
class FolderRequestTest : public ::testing::Test {
protected:
    // Each callback takes m_lock before touching the fields, because the worker calls it from its
    // own thread while the test reads them, and then wakes WaitFor.
    void SetUp() override {
        ASSERT_EQ(CFolderUtilRequest::Create(
                      nullptr,
                      [this](const VaultKey& vault) {
                          std::lock_guard guard(m_lock);
                          m_scans.push_back(vault.userSid + u"|" + vault.accountId + u"|" +
                                            vault.vaultId);
                          m_changed.notify_all();
                          // True for the first scan and false for the second, since the size is
                          // taken after the push.
                          return m_scans.size() % 2 == 1;  // a failed scan is announced too
                      },
                      &m_worker,
                      [this] {
                          std::lock_guard guard(m_lock);
                          ++m_polls;
                          m_changed.notify_all();
                          // Answers whether the pool is busy. With m_busyPolls at 1, the first
                          // poll gives 1 <= 1, busy, and the second 2 <= 1, idle. The count runs
                          // on across requests.
                          return m_polls <= m_busyPolls;
                      },
                      [this](IVorDataObject* data) {
                          std::lock_guard guard(m_lock);
                          // Kept as a bare pointer without a reference, only to compare with the
                          // requests that the test itself holds.
                          m_ends.push_back(data);
                          m_changed.notify_all();
                          return E_FAIL;  // only logged
                      }),
                  S_OK);
    }
    void TearDown() override {
        // Null when Create failed in SetUp. The worker is released here, before the fields its
        // callbacks use are destroyed.
        if (m_worker) {
            m_worker->Release();
        }
    }

    // Writes "id" and the key's digit under each key, so {0, 2} gives "id0" and "id2". Only keys 0
    // to 9 yield a digit.
    static vxLib::CVorPtr<IVorDataObject> Request(std::initializer_list<DWORD> keys) {
        vxLib::CVorPtr<IVorDataObject> data;
        data.Attach(vxLib::CreateKeyValueCollection());
        for (const DWORD key : keys) {
            vxLib::WriteStringW(data, key, u"id" + std::u16string(1, char16_t(u'0' + key)));
        }
        return data;
    }
    // Waits until the notes satisfy done (the guard time only ends a broken run).
    template <class F>
    void WaitFor(F done) {
        // The condition runs with m_lock held, so it may read the notes directly but must not lock
        // again. The limit is real time, independent of m_clock.
        std::unique_lock guard(m_lock);
        ASSERT_TRUE(m_changed.wait_for(guard, std::chrono::seconds(60), done));
    }

    vxplat::CTestClock m_clock;
    CFolderUtilRequest* m_worker = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::u16string> m_scans;
    std::vector<IVorDataObject*> m_ends;
    int m_polls = 0;
    int m_busyPolls = 0;
};

TEST_F(FolderRequestTest, EachRequestScansItsVaultAndIsAnnouncedOnceThePoolIsIdle) {
    m_busyPolls = 1;
    ASSERT_TRUE(m_worker->StartWorker());
    EXPECT_TRUE(m_worker->StartWorker()) << "a running worker counts as started";
    const auto first = Request({0, 1, 2});
    const auto second = Request({0, 2});  // key 1 missing: nothing after it is read
    ASSERT_EQ(m_worker->QueueRequest(first), S_OK);
    ASSERT_EQ(m_worker->QueueRequest(second), S_OK);
    EXPECT_EQ(m_worker->QueueRequest(nullptr), E_INVALIDARG);

    WaitFor([&] { return m_scans.size() == 1; });
    // Advancing before the worker waits on the clock would lose the step: the wait would then
    // start at the later time and never end.
    m_clock.WaitForTimedWaiters(1);
    m_clock.Advance(CFolderUtilRequest::kPollMs);
    WaitFor([&] { return m_polls == 1; });
    {
        std::lock_guard guard(m_lock);
        EXPECT_TRUE(m_ends.empty()) << "the pool still had work";
        EXPECT_EQ(m_scans.size(), 1u) << "one request at a time";
    }
    m_clock.WaitForTimedWaiters(1);
    m_clock.Advance(CFolderUtilRequest::kPollMs);
    WaitFor([&] { return m_ends.size() == 1 && m_scans.size() == 2; });
    // The second poll found the pool idle, so the first request was announced and the second
    // scanned without another step.
    EXPECT_EQ(m_ends[0], first.Get());

    m_clock.WaitForTimedWaiters(1);
    m_clock.Advance(CFolderUtilRequest::kPollMs);
    WaitFor([&] { return m_ends.size() == 2; });
    EXPECT_EQ(m_ends[1], second.Get());
    // The second request has key 2 but lacks key 1, so both account and vault stay empty. Its scan
    // returned false, yet it was announced.
    EXPECT_EQ(m_scans, (std::vector<std::u16string>{u"id0|id1|id2", u"id0||"}));
}

TEST_F(FolderRequestTest, StoppingEndsTheWaitAndDropsRequestsNotStarted) {
    // Far more busy polls than this test can reach, so an idle pool can never be what ends the
    // wait.
    m_busyPolls = 1000;
    ASSERT_TRUE(m_worker->StartWorker());
    const auto first = Request({0, 1, 2});
    const auto second = Request({0, 1, 2});
    ASSERT_EQ(m_worker->QueueRequest(first), S_OK);
    // Makes sure the first request is already running before the second is queued; otherwise the
    // stop might drop both.
    WaitFor([&] { return m_scans.size() == 1; });
    ASSERT_EQ(m_worker->QueueRequest(second), S_OK);

    // The pool stays busy and the clock stands still: only the stop ends the wait.
    EXPECT_TRUE(m_worker->StopWorker());
    // Checked straight after the stop without waiting, so StopWorker must not return before the
    // running request has been announced.
    EXPECT_EQ(m_scans.size(), 1u);
    ASSERT_EQ(m_ends.size(), 1u) << "the request that ran is announced";
    EXPECT_EQ(m_ends[0], first.Get());
    EXPECT_EQ(m_worker->QueueRequest(second), E_FAIL) << "a stopped worker takes nothing";
    EXPECT_TRUE(m_worker->StopWorker()) << "stopping a stopped worker is no failure";
}

}  // namespace
