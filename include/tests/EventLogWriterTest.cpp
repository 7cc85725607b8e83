// The product's event-log writer over the settings daemon's event log: what
// is written is read back with its type and formatted text; nothing is
// written for a source that is not registered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/EventLogWriter.h"
#include "include/EventLogReader.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/registry/Registry.h"
#include "platform/settings_client/SettingsClient.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

// Each test starts with the product's source unregistered, so a test that expects records must
// register it first. Records are followed by number: m_seen holds the number after the last record
// already looked at.
class EventLogWriterTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        vxLib::CEventLog::UnregisterSource(kEventLogSourceName);
    }

    // The records written since the last call.
    std::vector<vxsettings::EventRecord> NewRecords() {
        // The log is asked for its bounds and records without opening a source, so records of
        // every source come back and the tests compare the source name themselves.
        vxLib::CEventLog log;
        uint32_t oldest = 0;
        uint32_t count = 0;
        std::vector<vxsettings::EventRecord> records;
        if (!log.GetInfo(&oldest, &count)) {
            ADD_FAILURE() << "the event log cannot be read";
            return records;
        }
        // The number after the newest record. With oldest 5 and count 3 this is 8; if m_seen is 6,
        // two records are read from 6. If the log has meanwhile dropped records up to 8, so that
        // oldest is 9, the read starts at 9 and not at a number that is gone.
        const uint32_t next = oldest + count;
        if (next > m_seen) {
            log.Read(std::max(m_seen, oldest), next - std::max(m_seen, oldest), &records);
        }
        // Moved on even when the caller ignores the result, which is how the tests skip records
        // written before the step they check.
        m_seen = next;
        return records;
    }
    // A missing key and a missing value give different texts, so a failed comparison shows which
    // of the two it was. The buffer starts zeroed, which ends a shorter value stored without its
    // final zero.
    static std::u16string RegistryString(const std::u16string& key, const WCHAR* name) {
        WCHAR buffer[512] = {};
        DWORD sizeBytes = sizeof(buffer);
        DWORD type = 0;
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
            return u"<no key>";
        }
        LSTATUS status = RegQueryValueExW(handle, name, nullptr, &type,
                                          reinterpret_cast<BYTE*>(buffer), &sizeBytes);
        RegCloseKey(handle);
        return status == ERROR_SUCCESS ? std::u16string(buffer) : u"<no value>";
    }
    // A missing key or value reads as 0, so this can only prove a value that is not 0.
    static DWORD RegistryDword(const std::u16string& key, const WCHAR* name) {
        DWORD value = 0;
        DWORD sizeBytes = sizeof(value);
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
            return 0;
        }
        RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                         &sizeBytes);
        RegCloseKey(handle);
        return value;
    }

    CRealSettingsStore m_store;
    teststate::CMuiFolderScope m_muiFolder{u"C:\\Program Files\\Orve\\mui"};
    uint32_t m_seen = 0;
};

// Without the hive, because the registry calls take that as a handle. The subscription below needs
// it in the path and puts the hive's name in front.
const std::u16string kSourceKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tolvak Orve";

TEST_F(EventLogWriterTest, NothingIsWrittenBeforeTheSourceIsRegistered) {
    NewRecords();
    EXPECT_FALSE(LogEventError(u"lost %d", 1));
    EXPECT_FALSE(LogEventInformation(u"lost"));
    EXPECT_TRUE(NewRecords().empty());
}

TEST_F(EventLogWriterTest, EachWriterRecordsItsTypeWithTheFormattedText) {
    ASSERT_TRUE(RegisterProductEventSource());
    EXPECT_EQ(RegistryString(kSourceKey, u"EventMessageFile"),
              u"C:\\Program Files\\Orve\\mui\\tarvoRes.loc");
    EXPECT_EQ(RegistryDword(kSourceKey, u"TypesSupported"), 7u);

    NewRecords();
    const std::u16string path = u"C:\\Users\\ann\\Orve";
    EXPECT_TRUE(LogEventInformation(u"vault %s started (%d files)", path, 12));
    EXPECT_TRUE(LogEventWarning(u"retry %u of %u", 2u, 3u));
    EXPECT_TRUE(LogEventError(u"upload failed: 0x%08X", 0x80070005u));
    EXPECT_TRUE(CEventLogWriter::Write(kEventTypeError, u"100%% done"));
    const auto records = NewRecords();
    ASSERT_EQ(records.size(), 4u);
    // Information is type 4, warning 2 and error 1. The last record comes from Write called
    // directly without arguments: its text is still a format, so the doubled percent sign comes
    // out as one.
    const std::pair<uint16_t, std::u16string> expected[] = {
        {4, u"vault C:\\Users\\ann\\Orve started (12 files)"},
        {2, u"retry 2 of 3"},
        {1, u"upload failed: 0x80070005"},
        {1, u"100% done"}};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].source, u"Tolvak Orve") << i;
        EXPECT_EQ(records[i].type, expected[i].first) << i;
        ASSERT_EQ(records[i].strings.size(), 1u) << i;
        EXPECT_EQ(records[i].strings[0], expected[i].second) << i;
    }

    // Once removed, the source takes no more records.
    EXPECT_TRUE(UnregisterProductEventSource());
    EXPECT_EQ(RegistryString(kSourceKey, u"EventMessageFile"), u"<no key>");
    EXPECT_FALSE(LogEventWarning(u"after removal"));
    EXPECT_TRUE(NewRecords().empty());
    // The source is already gone, so a second removal reports failure.
    EXPECT_FALSE(UnregisterProductEventSource());
}

// The writer keeps the source check's answer; a removal by another writer of
// the registry (an uninstall) reaches it by the key's change notice.
TEST_F(EventLogWriterTest, ASourceRemovedElsewhereTakesNoMoreRecordsOnceTheRemovalIsTold) {
    ASSERT_TRUE(RegisterProductEventSource());
    EXPECT_TRUE(LogEventInformation(u"kept"));  // the writer follows the key from here
    // A client hands the notices of one change to its subscribers in the order
    // they subscribed: once the test's own notice comes, the writer has had its.
    std::shared_ptr<vxsettings::CSettingsClient> client = vxsettings::DefaultSettingsClient();
    ASSERT_NE(client, nullptr);
    // The callback holds its own share of both objects, so they outlive this test body if a notice
    // is still running when it returns. The once flag is needed because a second notice would set
    // the promise again, which throws.
    auto told = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    DWORD cookie = 0;
    ASSERT_EQ(client->Subscribe(
                  vxsettings::Hive::Registry, u"HKEY_LOCAL_MACHINE\\" + kSourceKey, 0,
                  [told, once](vxsettings::Hive, const std::u16string&) {
                      std::call_once(*once, [&] { told->set_value(); });
                  },
                  &cookie),
              DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(vxLib::CEventLog::UnregisterSource(kEventLogSourceName));
    // The result is kept rather than asserted here: a failed assertion returns at once and would
    // skip the Unsubscribe below.
    const bool noticed =
        told->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    client->Unsubscribe(cookie);
    ASSERT_TRUE(noticed) << "the removal was never told";
    // Skips the record written before the removal, which would otherwise count as new below.
    NewRecords();
    EXPECT_FALSE(LogEventWarning(u"after the notice"));
    EXPECT_TRUE(NewRecords().empty());

    // Registered again, the source takes records at once.
    ASSERT_TRUE(RegisterProductEventSource());
    EXPECT_TRUE(LogEventInformation(u"again"));
    EXPECT_EQ(NewRecords().size(), 1u);
}

TEST_F(EventLogWriterTest, RegistrationNeedsTheMessageFolder) {
    struct Case {
        std::u16string folder;
        const char* why;
    };
    // The second folder has 3 + 250 = 253 characters. A backslash and the 12 characters of the
    // resource file's name make 266, above the 260 of MAX_PATH.
    for (const Case& c : {Case{u"", "the token cannot be expanded"},
                          Case{u"C:\\" + std::u16string(250, u'm'), "the path is too long"}}) {
        m_muiFolder.Set(c.folder);
        EXPECT_FALSE(RegisterProductEventSource()) << c.why;
        // A refused registration must leave no half-made source behind, or later writes would be
        // accepted for it.
        EXPECT_FALSE(vxLib::CEventLog::IsSourceRegistered(kEventLogSourceName)) << c.why;
    }
}

}  // namespace
