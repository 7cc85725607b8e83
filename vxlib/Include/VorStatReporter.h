// The runtime's statistics reporter: an object created by id for each report,
// handed the report id, the statistic number, two further numbers and the
// named text fields. The control interface belongs to the runtime's scriptable
// stand-in (runtime/statreporter): tests set its answer and read back what it
// received.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr CLSID CLSID_VorStatReporter = MakeGuid("{26394572-A7A7-4B7C-AEE3-D4887A362675}");
inline constexpr IID IID_IVorStatReporter = MakeGuid("{A2A781FF-689D-484E-A6D6-636D296F86FA}");
inline constexpr IID IID_IVorStatReporterControl =
    MakeGuid("{6E3B1F0A-52C4-4D8E-9A71-3C0F5B2D8E14}");

struct IVorStatReporter : IVorBase {
    // names and values hold fieldCount non-null texts each (both may be null
    // when fieldCount is 0).
    virtual HRESULT Report(DWORD reportId, DWORD statistic, DWORD number3, DWORD number4,
                           DWORD fieldCount, const WCHAR* const* names,
                           const WCHAR* const* values) = 0;
};

// What the stand-in shares among all its objects of one process.
struct IVorStatReporterControl : IVorBase {
    // The result the following reports get (S_OK at start); a failure is not
    // recorded as received.
    virtual void SetResult(HRESULT result) = 0;
    // Reports received since the last Clear.
    virtual DWORD GetReportCount() = 0;
    // Report index's numbers and field count; false for an index past the end.
    virtual bool GetReport(DWORD index, DWORD* reportId, DWORD* statistic, DWORD* number3,
                           DWORD* number4, DWORD* fieldCount) = 0;
    // Field field of report index as new texts (SysFreeString them).
    virtual bool GetField(DWORD index, DWORD field, BSTR* name, BSTR* value) = 0;
    // Forgets the received reports and restores S_OK as the answer.
    virtual void Clear() = 0;
};
