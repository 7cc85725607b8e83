#include "include/EventLogWriter.h"
#include "include/EventLogReader.h"

#include <new>

#include "platform/error/LastError.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("EventLogWriter");

}  // namespace

bool RegisterProductEventSource() {
    try {
        CStringW folder;
        if (vxLib::ExpandPath(kProductEventMessageFolder, folder) != 1 || folder.GetLength() == 0) {
            TraceError(kTrace, u"cannot expand %s", kProductEventMessageFolder);
            return false;
        }
        std::u16string messageFile(folder.GetString(), size_t(folder.GetLength()));
        if (messageFile.back() != u'\\') {
            messageFile.push_back(u'\\');
        }
        messageFile.append(kProductEventMessageFile);
        if (messageFile.size() >= MAX_PATH) {
            TraceError(kTrace, u"the message file path in %s is too long", messageFile);
            return false;
        }
        if (!vxLib::CEventLog::RegisterSource(kEventLogSourceName, messageFile.c_str(),
                                              kProductEventTypes)) {
            TraceError(kTrace, u"cannot register the event source: %lu", GetLastError());
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory registering the event source");
        return false;
    }
}

bool UnregisterProductEventSource() {
    if (!vxLib::CEventLog::UnregisterSource(kEventLogSourceName)) {
        TraceError(kTrace, u"cannot remove the event source: %lu", GetLastError());
        return false;
    }
    return true;
}

bool CEventLogWriter::WriteText(WORD type, const std::u16string& text) {
    try {
        vxLib::CEventLog log;
        // A source nobody registered has no message file to show the record with.
        if (!vxLib::CEventLog::IsSourceRegistered(kEventLogSourceName) ||
            !log.Open(kEventLogSourceName)) {
            TraceError(kTrace, u"cannot open the event source: %lu", GetLastError());
            return false;
        }
        if (!log.Report(type, 0, {text})) {
            TraceError(kTrace, u"cannot write the record: %lu", GetLastError());
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory writing a record");
        return false;
    }
}
