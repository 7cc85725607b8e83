// The runtime's error-occurrence reporter and its event-log helper; the event
// log is the one a settings daemon of the test's own keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "runtime/vxset/tests/VxSetHarness.h"

namespace {

// A code address inside this program.
__attribute__((noinline)) void FailingSite() {}

TEST(RuntimeErrorReport, TracesCodeSeverityAndTheSiteInItsModule) {
    std::vector<std::string> lines;
    std::mutex lock;
    // The callback writes to locals of this test, under the lock that the checks below take as
    // well.
    SetTraceCapture([&](std::string_view line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(line);
    });
    vxLib::CErrorReport report;
    EXPECT_FALSE(report.AttachFile(u"C:\\tmp\\OPS.db", u"OPS.db"));  // nothing reported yet
    // Severity 3 is turned down with false while the same site and code at severity 1 are
    // accepted, and only after the accepted report can a file be attached.
    EXPECT_FALSE(report.Report(reinterpret_cast<const void*>(&FailingSite), E_FAIL, 3));
    ASSERT_TRUE(report.Report(reinterpret_cast<const void*>(&FailingSite), E_FAIL, 1));
    EXPECT_TRUE(report.AttachFile(u"C:\\tmp\\OPS.db", u"OPS.db"));
    // The capture refers to lines and lock, so it is removed before they go out of scope and
    // before the lines are counted.
    SetTraceCapture({});

    std::lock_guard<std::mutex> guard(lock);
    // Four calls leave three lines: lines[1] is the accepted report and lines[2] the attached
    // file, so lines[0] comes from the refused calls before them.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("error occurrence 0x80004005 severity 1 at "), std::string::npos);
    // The site is written as module name plus offset. Only the start is compared, since the offset
    // changes with each build.
    EXPECT_NE(lines[1].find("vxlib_tests+0x"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("OPS.db"), std::string::npos);
}

class RuntimeEventLog : public ::testing::Test {
protected:
    vxsettest::CDaemon daemon;
    void SetUp() override {
        const char* root = std::getenv("VX_ROOT");
        // The process id in the name keeps test runs at the same time apart. An id can come round
        // again, so leftovers are removed before the daemon starts.
        std::string folder =
            std::string(root ? root : "/tmp") + "/eventlog-" + std::to_string(getpid());
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(daemon.Start(VX_BIN_DIR, folder));
    }
    void TearDown() override {
        daemon.Stop();
        // Later tests in this process must not inherit the socket setting of a daemon that has
        // been stopped.
        unsetenv("VX_SETTINGS_SOCKET");
    }
};

TEST_F(RuntimeEventLog, RecordsComeBackOldestFirstAndReadersHearOfThem) {
    vxLib::CEventLog writer;
    // Reporting before Open fails with ERROR_INVALID_HANDLE, while a null source name in Open
    // gives ERROR_INVALID_PARAMETER. A name one unit over the limit is refused too.
    EXPECT_FALSE(writer.Report(4, 1, {u"too early"}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(writer.Open(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(writer.Open(std::u16string(vxsettings::kMaxEventSourceUnits + 1, u'x').c_str()));

    // The reader never calls Open: subscribing, GetInfo and Read work without a source name, which
    // only the writer needs.
    vxLib::CEventLog reader;
    // Manual reset: the event stays set once a record has arrived, so the wait below succeeds even
    // if the notice came before it.
    HANDLE added = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD cookie = 0;
    ASSERT_TRUE(reader.Subscribe([added] { SetEvent(added); }, &cookie));

    ASSERT_TRUE(writer.Open(u"Tolvak Orve"));
    const WORD types[] = {4, 2, 1};
    std::vector<DWORD> numbers;
    for (WORD type : types) {
        DWORD number = 0;
        // The event ids follow the types: 104, 102 and 101. The last one is checked again in the
        // record read back.
        ASSERT_TRUE(writer.Report(type, 100 + type, {u"Network state is %ws", u"up"}, &number));
        numbers.push_back(number);
    }
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);
    ASSERT_EQ(WaitForSingleObject(added, INFINITE), WAIT_OBJECT_0);
    CloseHandle(added);

    uint32_t oldest = 0;
    uint32_t count = 0;
    ASSERT_TRUE(reader.GetInfo(&oldest, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(oldest, numbers[0]);
    std::vector<vxsettings::EventRecord> records;
    // Reading starts at the given number, inclusive. From the second of three records, a limit of
    // 10 yields the remaining two.
    ASSERT_TRUE(reader.Read(numbers[1], 10, &records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].number, numbers[1]);
    EXPECT_EQ(records[0].type, 2);
    EXPECT_EQ(records[1].type, 1);
    EXPECT_EQ(records[1].eventId, 101u);
    EXPECT_EQ(records[1].source, u"Tolvak Orve");
    // The strings come back as they were passed: %ws is stored, not replaced by the text after it.
    EXPECT_EQ(records[1].strings, (std::vector<std::u16string>{u"Network state is %ws", u"up"}));
    EXPECT_EQ(records[1].writerUid, uint32_t(getuid()));
    EXPECT_NE(records[1].timeGenerated, 0u);
    EXPECT_TRUE(reader.Unsubscribe(cookie));
}

}  // namespace
