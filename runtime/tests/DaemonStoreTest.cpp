/*
 * Drives the daemon's event store directly on a database in a temporary folder. One record is
 * appended normally, one while SQLite is made to refuse the commit, and one after that, and then
 * the log is read back to see that just the first and last are there.
 */
#include "runtime/settingsd/DaemonStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

using namespace vxsettingsd;

namespace {

vxsettings::EventRecord Record(const std::u16string& text) {
    vxsettings::EventRecord record;
    record.type = 4;
    record.eventId = 7;
    record.source = u"Test";
    record.strings = {text};
    return record;
}

// An event whose commit fails is not in the log, and the store's kept
// statements serve the next one as before.
TEST(DaemonStore, AFailedCommitLeavesTheLogAndTheNextRecordLands) {
    char folder[] = "/tmp/vx-daemonstore-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    {
        std::unique_ptr<CDaemonStore> store;
        ASSERT_EQ(CDaemonStore::Open(std::string(folder) + "/daemon.db", &store), ERROR_SUCCESS);
        vxsettings::EventRecord first = Record(u"first");
        ASSERT_EQ(store->AppendEvent(&first), ERROR_SUCCESS);

        // A commit hook that returns nonzero makes SQLite turn the commit into a rollback, so the
        // append fails at its last step.
        sqlite3_commit_hook(store->ConnectionForTests(), +[](void*) { return 1; }, nullptr);
        vxsettings::EventRecord failed = Record(u"failed");
        EXPECT_NE(store->AppendEvent(&failed), ERROR_SUCCESS);
        // Without removing the hook the next append would be rolled back as well.
        sqlite3_commit_hook(store->ConnectionForTests(), nullptr, nullptr);

        vxsettings::EventRecord next = Record(u"next");
        ASSERT_EQ(store->AppendEvent(&next), ERROR_SUCCESS);
        uint32_t oldest = 0, count = 0;
        ASSERT_EQ(store->EventLogInfo(&oldest, &count), ERROR_SUCCESS);
        EXPECT_EQ(count, 2u);
        std::vector<vxsettings::EventRecord> records;
        ASSERT_EQ(store->ReadEvents(oldest, 10, 1 << 20, &records), ERROR_SUCCESS);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].strings, std::vector<std::u16string>{u"first"});
        EXPECT_EQ(records[1].strings, std::vector<std::u16string>{u"next"});
        // The number left in next by AppendEvent must be the one stored with the record.
        EXPECT_EQ(records[1].number, next.number);
    }
    // The inner scope has already destroyed the store, so its database is no longer in use when
    // the folder goes.
    std::filesystem::remove_all(folder);
}

}  // namespace
