// The product's event-log writer that every module carries: registration of
// the product's event source with its message file, one writer per record
// type, and removal of the source. Each write uses a fresh runtime helper;
// failures are traced and reported as false, never thrown.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/Format.h"
#include "platform/types/WinTypes.h"

#pragma GCC visibility push(hidden)

// The product's event source is the one the reader reads (kEventLogSourceName);
// its messages are in this resource module of the %MUIDIR% folder.
inline constexpr const WCHAR* kProductEventMessageFolder = u"%MUIDIR%";
inline constexpr const WCHAR* kProductEventMessageFile = u"tarvoRes.loc";

inline constexpr WORD kEventTypeError = 1;
inline constexpr WORD kEventTypeWarning = 2;
inline constexpr WORD kEventTypeInformation = 4;
// The types the source is registered as supporting: all three.
inline constexpr DWORD kProductEventTypes = 7;

bool RegisterProductEventSource();
bool UnregisterProductEventSource();

class CEventLogWriter {
public:
    // One record of the type with the formatted text; true when it was written.
    template <class... A>
    static bool Write(WORD type, std::u16string_view format, const A&... args) {
        std::u16string text;
        TryFormatW(text, format, args...);
        return WriteText(type, text);
    }

private:
    static bool WriteText(WORD type, const std::u16string& text);
};

template <class... A>
bool LogEventInformation(std::u16string_view format, const A&... args) {
    return CEventLogWriter::Write(kEventTypeInformation, format, args...);
}
template <class... A>
bool LogEventWarning(std::u16string_view format, const A&... args) {
    return CEventLogWriter::Write(kEventTypeWarning, format, args...);
}
template <class... A>
bool LogEventError(std::u16string_view format, const A&... args) {
    return CEventLogWriter::Write(kEventTypeError, format, args...);
}

#pragma GCC visibility pop
