// Reads back the event-log records of the client's own source, oldest first
// and incrementally, and optionally watches the log for new records on a
// worker thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/VorBaseImpl.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

// The client's event source; only its records are read back.
inline constexpr const WCHAR* kEventLogSourceName = u"Tolvak Orve";

struct EventLogEntry {
    uint32_t time = 0;       // generation time, seconds since 1970-01-01 UTC
    int32_t severity = 0;    // 0 information, 1 warning, 2 error
    std::u16string message;  // the record's first insertion string
};

// Told when records were written to the log; called on the watch thread.
class IEventLogSink {
public:
    virtual void OnEventLogChanged() = 0;

protected:
    ~IEventLogSink() = default;
};

class CEventLogReader final : public IVorBase, public IVorBaseImpl, public vxLib::CThread {
public:
    CEventLogReader() = default;
    ~CEventLogReader() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Stops any previous watch, then watches for sink (a null sink makes a
    // thread that ends at once). True when the thread started.
    bool Start(IEventLogSink* sink);
    // Ends the watch thread, waiting without limit, and forgets the sink.
    void Stop();

    // Appends the client's records: from the oldest record when fromStart is
    // set, else after those seen by the previous read. True when at least
    // one read of the log gave records.
    bool ReadRecords(std::vector<EventLogEntry>& list, bool fromStart);

    // The record's local date and time as "<date> <time>" in the user's
    // locale (short date, time).
    static bool FormatEventTime(uint32_t time, std::u16string& text);
    static void GetEventTypeName(int32_t severity, std::u16string& name);

    // The severity of a record's event type.
    static int32_t SeverityOfType(uint16_t eventType);

protected:
    DWORD Run() override;

private:
    std::mutex m_sinkLock;
    HANDLE m_changeEvent = nullptr;
    IEventLogSink* m_sink = nullptr;
    std::unique_ptr<vxLib::CEventLog> m_log;  // the watch's subscription
    DWORD m_cookie = 0;
    // The number just past the newest record seen by the previous read.
    uint32_t m_nextRecord = 0;
};

#pragma GCC visibility pop
