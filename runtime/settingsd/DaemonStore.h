// The daemon's own file beside the stores: the event log and the writers of
// secret values. SQLite in WAL mode, one transaction per change, so a daemon
// killed at any moment comes back with every record it acknowledged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings_client/SettingsClient.h"

struct sqlite3;

namespace vxsettingsd {

class CDaemonStore {
public:
    // The log keeps this many records; older ones go first, as a log that
    // wraps.
    static constexpr uint32_t kMaxEventRecords = 20000;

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

private:
    explicit CDaemonStore(sqlite3* db) : m_db(db) {}
    sqlite3* m_db;
};

}  // namespace vxsettingsd
