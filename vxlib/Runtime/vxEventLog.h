// The runtime's event-log helper over the event log that the settings daemon
// keeps: a writer opens its source and reports records (type, event id and
// insertion strings; the daemon stamps number, time and writer); a reader asks
// for the range, reads records oldest first and is called when records are
// added. Failures return false with the Win32 error in GetLastError.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings_client/SettingsClient.h"
#include "platform/types/Export.h"

namespace vxLib {

class VX_PLATFORM_API CEventLog {
public:
    CEventLog();
    ~CEventLog();
    CEventLog(const CEventLog&) = delete;
    CEventLog& operator=(const CEventLog&) = delete;

    // Registers a source with its message file and the types it writes (the
    // event log's key of the source below HKEY_LOCAL_MACHINE).
    static bool RegisterSource(const WCHAR* source, const WCHAR* messageFile, DWORD types);
    // Removes that key; ERROR_FILE_NOT_FOUND when the source was not registered.
    static bool UnregisterSource(const WCHAR* source);
    static bool IsSourceRegistered(const WCHAR* source);

    // The source of the records this object reports.
    bool Open(const WCHAR* source);
    // Without a number asked for, true once the record is handed to the
    // daemon, which stores it after those handed to it before; a Read or
    // GetInfo of this process sees it.
    bool Report(WORD type, DWORD eventId, const std::vector<std::u16string>& strings,
                DWORD* number = nullptr);
    bool GetInfo(uint32_t* oldestNumber, uint32_t* count);
    // Up to maxCount records from fromNumber on, oldest first.
    bool Read(uint32_t fromNumber, uint32_t maxCount,
              std::vector<vxsettings::EventRecord>* records);
    // The callback runs on the client's delivery thread after records were added.
    bool Subscribe(std::function<void()> callback, DWORD* cookie);
    bool Unsubscribe(DWORD cookie);
    void Close();

private:
    bool EnsureClient();

    // Writes and reads go over the process's settings client when it serves
    // the daemon of this moment (one connection and no thread per record);
    // subscriptions over a client of this object's own, so that they end
    // with it.
    std::shared_ptr<vxsettings::CSettingsClient> m_client;
    std::unique_ptr<vxsettings::CSettingsClient> m_subscriber;
    std::u16string m_source;
};

}  // namespace vxLib
