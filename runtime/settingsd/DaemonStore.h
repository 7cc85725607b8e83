// The daemon's own file beside the stores: the event log and the writers of
// secret values. SQLite in WAL mode, one transaction per change, so a daemon
// killed at any moment comes back with every record it acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings_client/SettingsClient.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vxsettingsd {

// Statements kept prepared, by their text's address.
using StatementCache = std::map<const char*, sqlite3_stmt*>;

// One registration of the session table, kept so that a restarted daemon
// still knows the session hosts that live on.
struct SessionRecord {
    uint32_t uid = 0;
    DWORD sessionId = 0;
    uint64_t order = 0;  // later registrations have higher numbers
    uint32_t pid = 0;
    uint64_t startTime = 0;
};

class CDaemonStore {
public:
    // The log keeps this many records; older ones go first, as a log that
    // wraps.
    static constexpr uint32_t kMaxEventRecords = 20000;
    // And this many bytes of record contents, so that a few large records
    // (one may be near 16 MiB) cannot fill the disk.
    static constexpr uint64_t kMaxEventLogBytes = 64 * 1024 * 1024;

    static DWORD Open(const std::string& filePath, std::unique_ptr<CDaemonStore>* store);
    ~CDaemonStore();
    CDaemonStore(const CDaemonStore&) = delete;
    CDaemonStore& operator=(const CDaemonStore&) = delete;

    // Stamps the number; the record's time and writer are the caller's.
    DWORD AppendEvent(vxsettings::EventRecord* record);
    DWORD EventLogInfo(uint32_t* oldestNumber, uint32_t* count);
    // Up to maxCount records from fromNumber on, and no more than maxBytes of
    // them as they travel (EventRecordWireBytes), though always the first.
    DWORD ReadEvents(uint32_t fromNumber, uint32_t maxCount, size_t maxBytes,
                     std::vector<vxsettings::EventRecord>* records);

    // The uid that last wrote a secret value; ERROR_FILE_NOT_FOUND when none
    // is recorded.
    DWORD SecretWriter(int hive, int64_t key, const std::u16string& foldedName, uint32_t* uid);
    DWORD SetSecretWriter(int hive, int64_t key, const std::u16string& foldedName, uint32_t uid);
    DWORD ForgetSecretWriter(int hive, int64_t key, const std::u16string& foldedName);

    // The registration of record.uid replaces the one before it; bootId names
    // the boot whose processes pid and startTime are.
    DWORD SaveSession(const SessionRecord& record, const std::string& bootId);
    DWORD ForgetSession(uint32_t uid);
    // The registrations saved in this boot; those of other boots are dropped.
    DWORD LoadSessions(const std::string& bootId, std::vector<SessionRecord>* records);

    // The store's connection, for tests that make its statements fail.
    sqlite3* ConnectionForTests() const { return m_db; }

private:
    explicit CDaemonStore(sqlite3* db) : m_db(db) {}
    sqlite3* m_db;
    StatementCache m_statements;
    // The bytes of the records kept (kMaxEventLogBytes at most).
    uint64_t m_logBytes = 0;
};

}  // namespace vxsettingsd
