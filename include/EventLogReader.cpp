/*
 * Reads the client's records back from the event log in batches and can watch the log for changes.
 * Start binds a subscription whose callback only sets m_changeEvent; the worker in Run waits for
 * that event or the stop event and calls the sink. Stop undoes this in the order thread,
 * subscription, sink. ReadRecords opens a log object of its own and needs no watch; it resumes at
 * m_nextRecord, which no lock guards, so reads on one reader must not overlap.
 */
#include "include/EventLogReader.h"

#include <locale.h>

#include <ctime>
#include <memory>

#include "include/CatchConvention.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxEventLog.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("ReadEventLog");
constexpr const WCHAR* kSourceFile = u"..\\include\\ReadEventLog";

// One part of a record's time in the user's locale, as UTF-16.
bool FormatTimePart(const char* format, const std::tm& fields, std::u16string& text) {
    locale_t locale = newlocale(LC_TIME_MASK, "", locale_t(0));
    if (!locale) {
        // The user's settings may name a locale that is not installed; the C locale then still
        // gives a date.
        locale = newlocale(LC_TIME_MASK, "C", locale_t(0));
    }
    if (!locale) {
        return false;
    }
    char buffer[128];
    const size_t length = strftime_l(buffer, sizeof(buffer), format, &fields, locale);
    freelocale(locale);
    // strftime_l returns 0 when the text does not fit, and the buffer's content is then undefined.
    if (length == 0) {
        return false;
    }
    std::optional<std::u16string> wide = Utf8ToUtf16(std::string_view(buffer, length));
    if (!wide) {
        return false;
    }
    text = std::move(*wide);
    return true;
}

}  // namespace

CEventLogReader::~CEventLogReader() {
    // The thread waits on m_changeEvent and the subscription's callback sets it, so both must end
    // before the handle is closed.
    Stop();
    if (m_changeEvent) {
        CloseHandle(m_changeEvent);
    }
}

HRESULT CEventLogReader::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

int32_t CEventLogReader::SeverityOfType(uint16_t eventType) {
    switch (eventType) {
        case 1:  // error
            // The two scales run in opposite directions: type 1 (error) becomes severity 2, type 2
            // (warning) becomes 1.
            return 2;
        case 2:  // warning
            return 1;
        default:  // information, success, audit success and failure
            return 0;
    }
}

void CEventLogReader::GetEventTypeName(int32_t severity, std::u16string& name) {
    // Takes a severity, not a raw event type: type 1, an error, would be named a warning here.
    switch (severity) {
        case 1:
            name = u"Warning";
            break;
        case 2:
            name = u"Error";
            break;
        default:
            name = u"Information";
            break;
    }
}

bool CEventLogReader::Start(IEventLogSink* sink) {
    Stop();
    {
        std::lock_guard<std::mutex> guard(m_sinkLock);
        m_sink = sink;
    }
    if (!m_changeEvent) {
        // Manual reset and kept across restarts, so a signal stays set until Run or the next Start
        // clears it.
        m_changeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!m_changeEvent) {
            TraceError(kTrace, u"Start: CreateEvent failed: %lu", GetLastError());
            return false;
        }
    }
    // Drops a signal left by an earlier watch, which would make the new thread call the sink at
    // once.
    ResetEvent(m_changeEvent);
    // The watch is bound before Start returns, so that no record written
    // afterwards goes unnoticed, and a watch that cannot be bound fails here.
    if (sink) {
        auto log = std::make_unique<vxLib::CEventLog>();
        const HANDLE change = m_changeEvent;
        // m_log is filled only after this succeeds, so a set m_log means that m_cookie is valid
        // for Stop. The callback holds a copy of the handle and does not touch the reader.
        if (!log->Subscribe([change] { SetEvent(change); }, &m_cookie)) {
            TraceError(kTrace, u"Start: cannot watch the event log: %lu", GetLastError());
            std::lock_guard<std::mutex> guard(m_sinkLock);
            m_sink = nullptr;
            return false;
        }
        m_log = std::move(log);
    }
    if (!CThread::Start()) {
        TraceError(kTrace, u"Start: the watch thread did not start");
        Stop();
        return false;
    }
    return true;
}

void CEventLogReader::Stop() {
    // Waits first: until the thread has ended it may still be inside the sink's callback.
    CThread::Stop(INFINITE);
    if (m_log) {
        m_log->Unsubscribe(m_cookie);
        m_log.reset();
    }
    std::lock_guard<std::mutex> guard(m_sinkLock);
    m_sink = nullptr;
}

DWORD CEventLogReader::Run() {
    IEventLogSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_sinkLock);
        sink = m_sink;
    }
    if (!sink) {
        return 0;
    }
    // When both are signaled the wait reports the lower index, so a stop wins over pending
    // changes.
    const HANDLE waits[2] = {GetStopEvent(), m_changeEvent};
    for (;;) {
        const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            break;
        }
        if (result == WAIT_OBJECT_0 + 1) {
            // Reset before the call, so that a record written while the sink
            // runs signals again.
            {
                std::lock_guard<std::mutex> guard(m_sinkLock);
                ResetEvent(m_changeEvent);
            }
            // Called without the lock. Several changes before the reset give one call, so the sink
            // cannot count on one call per record.
            sink->OnEventLogChanged();
            continue;
        }
        TraceError(kTrace, u"Run: wait failed: 0x%08X, %lu", result, GetLastError());
        if (result == WAIT_FAILED) {
            break;  // the same wait would fail again at once
        }
    }
    return 0;
}

bool CEventLogReader::ReadRecords(std::vector<EventLogEntry>& list, bool fromStart) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        vxLib::CEventLog log;
        if (!log.Open(kEventLogSourceName)) {
            TraceError(kTrace, u"ReadRecords: cannot open the event log: %lu", GetLastError());
            return false;
        }
        uint32_t oldest = 0;
        uint32_t count = 0;
        if (!log.GetInfo(&oldest, &count)) {
            TraceError(kTrace, u"ReadRecords: no record range: %lu", GetLastError());
            return false;
        }
        // After a trimmed log the next unseen record may already be gone:
        // start at the oldest that is left rather than past newer records.
        uint32_t from = fromStart ? oldest : std::max(m_nextRecord, oldest);
        // With oldest 80 and 20 records the newest is 99, so the mark becomes 100. The maximum
        // keeps it from moving backwards.
        m_nextRecord = std::max(m_nextRecord, oldest + count);
        bool readAny = false;
        std::vector<vxsettings::EventRecord> batch;
        for (;;) {
            if (!log.Read(from, vxsettings::kMaxEventsPerRead, &batch)) {
                TraceError(kTrace, u"ReadRecords: read failed: %lu", GetLastError());
                break;
            }
            if (batch.empty()) {
                break;  // the end of the log
            }
            readAny = true;
            bool ended = false;
            for (const vxsettings::EventRecord& record : batch) {
                // Numbers must rise: going back to a lower one could make the loop read the same
                // records again and again.
                if (record.number < from) {
                    TraceError(kTrace, u"ReadRecords: record %u out of order", record.number);
                    ended = true;
                    break;
                }
                if (record.source == kEventLogSourceName) {
                    list.push_back(EventLogEntry{
                        record.timeGenerated, SeverityOfType(record.type),
                        record.strings.empty() ? std::u16string() : record.strings.front()});
                }
                if (record.number == UINT32_MAX) {
                    ended = true;  // no record can follow
                    break;
                }
                // Also steps past records of other sources and gaps in the numbering.
                from = record.number + 1;
            }
            m_nextRecord = std::max(m_nextRecord, from);
            if (ended) {
                break;
            }
        }
        // True even when the records read all belonged to other sources and list gained nothing.
        return readAny;
    });
}

bool CEventLogReader::FormatEventTime(uint32_t time, std::u16string& text) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        const std::time_t seconds = std::time_t(time);
        std::tm fields{};
        if (!localtime_r(&seconds, &fields)) {
            TraceError(kTrace, u"FormatEventTime: no local time for %u", time);
            return false;
        }
        std::u16string date;
        std::u16string clock;
        if (!FormatTimePart("%x", fields, date) || !FormatTimePart("%X", fields, clock)) {
            TraceError(kTrace, u"FormatEventTime: cannot format %u", time);
            return false;
        }
        // Set only once both parts are formatted, so a false result leaves the caller's text as it
        // was.
        text = date + u" " + clock;
        return true;
    });
}
