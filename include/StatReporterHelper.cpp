/*
 * Collects named text values for one usage statistic and hands them to the process-wide proxy,
 * which decides whether they go on. A record lives on the caller's stack: Init sets its two
 * numbers, AddString and AddNumber append pairs in call order, and Submit passes the pairs on as
 * two parallel arrays. The ready-made statistics build such a record, fill it and submit it once.
 * Numbers travel as decimal text, so signed ones are widened first. A record has no lock of its
 * own, so one instance belongs to one thread at a time.
 */
#include "include/StatReporterHelper.h"

#include "include/CatchConvention.h"
#include "include/Preamble.h"
#include "include/StatReporterProxy.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("StatReporterHelper");
constexpr const WCHAR* kSourceFile = u"StatReporterHelper";

// Sign-widened, as the record keeps signed numbers.
uint64_t Widen(int32_t value) {
    // -1 turns into 18446744073709551615, while 5 stays 5; a reader has to cast back to a signed
    // 64-bit number to recover the sign.
    return uint64_t(int64_t(value));
}

// Statistics whose fields are "a" (signed) and "b"; failures are ignored.
void ReportSignedAndUnsigned(DWORD statistic, int32_t a, uint32_t b) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, statistic);
    // A field that cannot be added is simply absent: the record is still submitted with whatever
    // was stored.
    record.AddNumber("a", Widen(a));
    record.AddNumber("b", b);
    record.Submit();
}

void AddUnlessZero(CStatReporterHelper& record, const char* name, uint32_t value) {
    if (value != 0) {
        record.AddNumber(name, value);
    }
}

}  // namespace

// Pairs already stored stay in place, so a record reused after a failed Submit would send its old
// pairs too. Clear removes them, but it also zeroes both numbers and therefore has to come before
// Init.
bool CStatReporterHelper::Init(DWORD reportId, DWORD statistic) {
    m_reportId = reportId;
    m_statistic = statistic;
    return true;
}

void CStatReporterHelper::Clear() {
    m_reportId = 0;
    m_statistic = 0;
    m_values.clear();
}

bool CStatReporterHelper::AddString(const char* name, const WCHAR* value) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() {
        std::u16string wideName;
        // A null name counts as an empty one. Each byte becomes one UTF-16 unit, with no UTF-8
        // decoding; the cast through unsigned char stops sign extension where char is signed, so
        // 0xE9 gives 0x00E9 and not 0xFFE9.
        for (const char* p = name ? name : ""; *p; ++p) {
            wideName.push_back(char16_t(static_cast<unsigned char>(*p)));
        }
        m_values.emplace_back(std::move(wideName), value ? value : u"");
        return true;
    });
}

bool CStatReporterHelper::AddNumber(const char* name, uint64_t value) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() {
        const std::u16string text = FormatW(u"%I64u", value);
        return AddString(name, text.c_str());
    });
}

bool CStatReporterHelper::Submit() {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() {
        const size_t count = m_values.size();
        std::vector<const WCHAR*> names;
        std::vector<const WCHAR*> values;
        // The arrays borrow the character data of the strings in m_values, so m_values must not
        // change until Report has returned.
        for (const auto& [name, value] : m_values) {
            names.push_back(name.c_str());
            values.push_back(value.c_str());
        }
        const HRESULT hr = GetStatReporterProxy().Report(
            m_reportId, m_statistic, 1, 0, DWORD(count), count ? names.data() : nullptr,
            count ? values.data() : nullptr);
        if (FAILED(hr)) {
            TraceError(kTrace, u"statistic %u not submitted: 0x%08X", m_statistic, uint32_t(hr));
            void* site = nullptr;
            GetCallerAddress(&site);
            vxLib::CErrorReport report;
            report.Report(site, hr, 0);
            return false;
        }
        // Success includes a report that the proxy's sampling held back, since that comes back as
        // S_OK too.
        m_values.clear();
        return true;
    });
}

HRESULT CStatReporterHelper::LoadRules() {
    return GetStatReporterProxy().LoadRules();
}

void CStatReporterHelper::ReportBindStat(uint32_t a, uint32_t b, uint32_t c, bool flag) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kBindStat);
    AddUnlessZero(record, "a", a);
    AddUnlessZero(record, "b", b);
    AddUnlessZero(record, "c", c);
    // Added even when the flag is false: a = 3 with b and c at 0 sends "a" = "3" and "d" = "0".
    record.AddNumber("d", flag ? 1 : 0);
    record.Submit();
}

void CStatReporterHelper::ReportUIActionStat(int32_t action) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kUIActionStat);
    if (!record.AddNumber("a", Widen(action)) || !record.Submit()) {
        TraceError(kTrace, u"user action statistic not reported");
    }
}

void CStatReporterHelper::ReportServerCallStat(int32_t a, int32_t b, int32_t c, uint32_t e,
                                               uint32_t d) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kServerCallStat);
    // The chain stops at the first false, so after a failed add Submit is not reached and no
    // partial record goes out. Parameter e stands before d, and both are uint32_t, so swapped
    // arguments would compile without a warning.
    if (!record.AddNumber("a", Widen(a)) || !record.AddNumber("b", Widen(b)) ||
        !record.AddNumber("c", Widen(c)) || !record.AddNumber("d", d) ||
        !record.AddNumber("e", e) || !record.Submit()) {
        TraceError(kTrace, u"server call statistic not reported");
    }
}

void CStatReporterHelper::ReportSyncItemStat(uint64_t a, uint64_t b, const WCHAR* c,
                                             const WCHAR* d) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kSyncItemStat);
    if (!record.AddNumber("a", a) || !record.AddNumber("b", b) || !record.AddString("c", c) ||
        !record.AddString("d", d) || !record.Submit()) {
        TraceError(kTrace, u"sync item statistic not reported");
    }
}

void CStatReporterHelper::ReportSessionErrorStat(int32_t a, uint32_t b, uint32_t c) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kSessionErrorStat);
    if (!record.AddNumber("a", Widen(a)) || !record.AddNumber("b", b) ||
        !record.AddNumber("c", c) || !record.Submit()) {
        TraceError(kTrace, u"session error statistic not reported");
    }
}

void CStatReporterHelper::ReportSanityResultStat(uint32_t outcome) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kSanityResultStat);
    AddUnlessZero(record, "a", outcome);
    record.Submit();
}

void CStatReporterHelper::ReportSanityIssueCountStat(uint32_t count) {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kSanityIssueCountStat);
    AddUnlessZero(record, "a", count);
    record.Submit();
}

void CStatReporterHelper::ReportSignInStat(int32_t a, uint32_t b) {
    ReportSignedAndUnsigned(kSignInStat, a, b);
}

void CStatReporterHelper::ReportExternalRedirectStat() {
    CStatReporterHelper record;
    record.Init(kUsageReportId, kExternalRedirectStat);
    // With no pairs the proxy gets a count of 0 and null arrays, which it accepts.
    record.Submit();
}

void CStatReporterHelper::ReportOpenIdHandleStat(int32_t a, uint32_t b) {
    ReportSignedAndUnsigned(kOpenIdHandleStat, a, b);
}
