// The event-log reader over the settings daemon's event log: records of the
// client's source read back oldest first and incrementally, the watch thread
// told of new records, and the date and time text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <vector>

#include "include/EventLogReader.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/handles/Handles.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "runtime/settingsd/DaemonStore.h"

namespace {

class EventLogReaderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        ASSERT_TRUE(m_own.Open(kEventLogSourceName));
        ASSERT_TRUE(m_other.Open(u"Tolvak Orve Helper"));
        ASSERT_TRUE(CreateModuleObject(&m_reader) == VOR_S_OK);
        // Everything earlier tests left is behind the reader from here on.
        std::vector<EventLogEntry> earlier;
        m_reader->ReadRecords(earlier, true);
    }
    void TearDown() override {
        if (m_reader) {
            m_reader->Release();
        }
    }
    void Write(vxLib::CEventLog& log, WORD type, const std::u16string& text) {
        ASSERT_TRUE(log.Report(type, 1000, {text, u"second string"}));
    }

    CRealSettingsStore m_store;
    vxLib::CEventLog m_own;
    vxLib::CEventLog m_other;
    CEventLogReader* m_reader = nullptr;
};

TEST_F(EventLogReaderTest, ReadsOwnRecordsOldestFirstAndThenOnlyNewOnes) {
    const uint32_t before = uint32_t(std::time(nullptr));
    Write(m_own, 1, u"first");
    Write(m_other, 1, u"not ours");
    Write(m_own, 2, u"second");
    Write(m_own, 8, u"third");  // an audit record is information
    std::vector<EventLogEntry> list;
    ASSERT_TRUE(m_reader->ReadRecords(list, false));
    ASSERT_EQ(list.size(), 3u);
    const std::pair<int32_t, std::u16string> expected[] = {
        {2, u"first"}, {1, u"second"}, {0, u"third"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].severity, expected[i].first) << i;
        EXPECT_EQ(list[i].message, expected[i].second) << i;
        EXPECT_GE(list[i].time, before) << i;
    }

    // Nothing new: the read starts past the end and reads nothing.
    EXPECT_FALSE(m_reader->ReadRecords(list, false));
    EXPECT_EQ(list.size(), 3u);

    // New records are appended after what the list held.
    Write(m_own, 4, u"fourth");
    ASSERT_TRUE(m_reader->ReadRecords(list, false));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].message, u"fourth");

    // From the start: every record of the source, the newest last.
    std::vector<EventLogEntry> all;
    ASSERT_TRUE(m_reader->ReadRecords(all, true));
    ASSERT_GE(all.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all[all.size() - 4 + i].message, list[i].message) << i;
    }
}

TEST_F(EventLogReaderTest, RecordsOfOtherSourcesOnlyGiveAnEmptyListAndTrue) {
    Write(m_other, 1, u"a");
    Write(m_other, 4, u"b");
    std::vector<EventLogEntry> list;
    EXPECT_TRUE(m_reader->ReadRecords(list, false));
    EXPECT_TRUE(list.empty());
}

TEST_F(EventLogReaderTest, SourceNameMatchesWithItsCase) {
    vxLib::CEventLog lower;
    ASSERT_TRUE(lower.Open(u"tolvak orve"));
    ASSERT_TRUE(lower.Report(1, 1, {u"other case"}));
    ASSERT_TRUE(m_own.Report(1, 1, {}));  // no insertion string: empty message
    std::vector<EventLogEntry> list;
    ASSERT_TRUE(m_reader->ReadRecords(list, false));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].message, u"");
}

TEST_F(EventLogReaderTest, FullLogDroppingItsOldestLosesNoNewRecord) {
    // Fill the log to its bound, so that every new record drops the oldest.
    uint32_t oldest = 0;
    uint32_t count = 0;
    ASSERT_TRUE(m_own.GetInfo(&oldest, &count));
    for (uint32_t i = count; i < vxsettingsd::CDaemonStore::kMaxEventRecords; ++i) {
        ASSERT_TRUE(m_other.Report(4, 1, {u"filler"}));
    }
    std::vector<EventLogEntry> list;
    m_reader->ReadRecords(list, false);
    list.clear();
    Write(m_own, 4, u"first after full");
    Write(m_own, 4, u"second after full");
    ASSERT_TRUE(m_own.GetInfo(&oldest, &count));
    ASSERT_EQ(count, vxsettingsd::CDaemonStore::kMaxEventRecords);
    ASSERT_TRUE(m_reader->ReadRecords(list, false));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].message, u"first after full");
    EXPECT_EQ(list[1].message, u"second after full");
}

// A sink that sets an event each time it is told.
class CSignallingSink final : public IEventLogSink {
public:
    CSignallingSink() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~CSignallingSink() { CloseHandle(m_event); }
    void OnEventLogChanged() override { SetEvent(m_event); }
    // Bounded only so that a broken watch fails instead of hanging.
    bool Told() { return WaitForSingleObject(m_event, 30000) == WAIT_OBJECT_0; }

private:
    HANDLE m_event;
};

TEST_F(EventLogReaderTest, WatchThreadSeesNewRecordsUntilStopped) {
    CSignallingSink sink;
    ASSERT_TRUE(m_reader->Start(&sink));
    EXPECT_TRUE(m_reader->IsRunning());
    Write(m_own, 4, u"watched");
    ASSERT_TRUE(sink.Told());
    std::vector<EventLogEntry> list;
    ASSERT_TRUE(m_reader->ReadRecords(list, false));  // reading while the watch runs
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].message, u"watched");

    // A second record after the first notice is told again.
    Write(m_other, 4, u"watched again");
    EXPECT_TRUE(sink.Told());

    // A new start replaces the watch; a start without sink ends at once.
    ASSERT_TRUE(m_reader->Start(&sink));
    Write(m_own, 4, u"after restart");
    EXPECT_TRUE(sink.Told());
    m_reader->Stop();
    EXPECT_FALSE(m_reader->IsRunning());
    ASSERT_TRUE(m_reader->Start(nullptr));
    m_reader->Stop();
    EXPECT_FALSE(m_reader->IsRunning());
}

TEST(EventLogReaderWithoutDaemon, WatchThatCannotBeBoundAndReadsFail) {
    teststate::CEnvironmentScope socket("VX_SETTINGS_SOCKET", "/nonexistent/vxsetd.sock");
    CEventLogReader* reader = nullptr;
    ASSERT_EQ(CreateModuleObject(&reader), VOR_S_OK);
    CSignallingSink sink;
    EXPECT_FALSE(reader->Start(&sink));  // never a watch that sees nothing
    EXPECT_FALSE(reader->IsRunning());
    std::vector<EventLogEntry> list;
    EXPECT_FALSE(reader->ReadRecords(list, true));
    EXPECT_TRUE(list.empty());
    reader->Release();
}

// Runs the body with TZ and the locale set, then restores both.
class CTimeZoneScope {
public:
    explicit CTimeZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            m_oldZone = old;
            m_hadZone = true;
        }
        if (const char* old = std::getenv("LC_ALL")) {
            m_oldLocale = old;
            m_hadLocale = true;
        }
        setenv("TZ", zone, 1);
        setenv("LC_ALL", "C", 1);
        tzset();
    }
    ~CTimeZoneScope() {
        m_hadZone ? setenv("TZ", m_oldZone.c_str(), 1) : unsetenv("TZ");
        m_hadLocale ? setenv("LC_ALL", m_oldLocale.c_str(), 1) : unsetenv("LC_ALL");
        tzset();
    }

private:
    std::string m_oldZone, m_oldLocale;
    bool m_hadZone = false, m_hadLocale = false;
};

TEST(EventLogReaderText, TimeIsLocalShortDateAndTime) {
    struct Case {
        const char* zone;
        uint32_t time;
        const char16_t* text;
    } cases[] = {
        {"UTC0", 0, u"01/01/70 00:00:00"},
        {"EST5", 0, u"12/31/69 19:00:00"},
        {"UTC0", 1700000000u, u"11/14/23 22:13:20"},
        {"UTC0", 0xFFFFFFFFu, u"02/07/06 06:28:15"},  // the last second a record can hold
    };
    for (const Case& c : cases) {
        CTimeZoneScope scope(c.zone);
        std::u16string text;
        ASSERT_TRUE(CEventLogReader::FormatEventTime(c.time, text)) << c.time;
        EXPECT_EQ(text, c.text) << c.zone << " " << c.time;
    }
}

TEST(EventLogReaderText, SeverityOfTypesAndTheirNames) {
    struct Case {
        uint16_t type;
        int32_t severity;
        const char16_t* name;
    } cases[] = {
        {1, 2, u"Error"},       {2, 1, u"Warning"},      {4, 0, u"Information"},
        {8, 0, u"Information"}, {16, 0, u"Information"}, {0, 0, u"Information"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CEventLogReader::SeverityOfType(c.type), c.severity) << c.type;
        std::u16string name;
        CEventLogReader::GetEventTypeName(c.severity, name);
        EXPECT_EQ(name, c.name) << c.type;
    }
    std::u16string name;
    CEventLogReader::GetEventTypeName(7, name);
    EXPECT_EQ(name, u"Information");
}

}  // namespace
