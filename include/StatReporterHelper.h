// The builder of usage-statistics report 12130: one record of named text
// values on the caller's stack, submitted through the process's statistics
// reporter proxy, and the ready-made statistics built on it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

inline constexpr DWORD kUsageReportId = 12130;
inline constexpr DWORD kBindStat = 1;
inline constexpr DWORD kUIActionStat = 3;
inline constexpr DWORD kServerCallStat = 4;
inline constexpr DWORD kSyncItemStat = 5;
inline constexpr DWORD kSessionErrorStat = 6;
inline constexpr DWORD kSanityResultStat = 7;
inline constexpr DWORD kSanityIssueCountStat = 8;
inline constexpr DWORD kSignInStat = 9;
inline constexpr DWORD kExternalRedirectStat = 10;
inline constexpr DWORD kOpenIdHandleStat = 11;

class CStatReporterHelper {
public:
    CStatReporterHelper() = default;
    CStatReporterHelper(const CStatReporterHelper&) = delete;
    CStatReporterHelper& operator=(const CStatReporterHelper&) = delete;

    bool Init(DWORD reportId, DWORD statistic);
    void Clear();
    bool AddString(const char* name, const WCHAR* value);
    // The value as "%I64u" text: a signed number sign-widened by the caller
    // shows as its 64-bit two's complement.
    bool AddNumber(const char* name, uint64_t value);
    // On success the record is empty again; a failure keeps its pairs.
    bool Submit();

    const std::vector<std::pair<std::u16string, std::u16string>>& Pairs() const { return m_values; }

    // Has the proxy read its rules now.
    static HRESULT LoadRules();

    // The ready-made statistics. A statistic never fails its caller: the ones
    // that trace stop at their first failing step, the others ignore failures.
    // Statistic 1: "a", "b", "c" each left out when 0; "d" the flag as 1 or 0.
    static void ReportBindStat(uint32_t a, uint32_t b, uint32_t c, bool flag);
    // Statistic 3: "a" (signed), the user's action.
    static void ReportUIActionStat(int32_t action);
    // Statistic 4: "a", "b", "c" from the first three, "d" from the fifth and
    // "e" from the fourth argument.
    static void ReportServerCallStat(int32_t a, int32_t b, int32_t c, uint32_t e, uint32_t d);
    // Statistic 5: "a", "b" the numbers, "c", "d" the texts as given.
    static void ReportSyncItemStat(uint64_t a, uint64_t b, const WCHAR* c, const WCHAR* d);
    // Statistic 6: "a" (signed), "b", "c".
    static void ReportSessionErrorStat(int32_t a, uint32_t b, uint32_t c);
    // Statistics 7 and 8: "a" left out when 0; the empty record is still sent.
    static void ReportSanityResultStat(uint32_t outcome);
    static void ReportSanityIssueCountStat(uint32_t count);
    // Statistic 9: "a" (signed), "b".
    static void ReportSignInStat(int32_t a, uint32_t b);
    // Statistic 10: no fields.
    static void ReportExternalRedirectStat();
    // Statistic 11: "a" (signed), "b".
    static void ReportOpenIdHandleStat(int32_t a, uint32_t b);

private:
    DWORD m_reportId = 0;
    DWORD m_statistic = 0;
    std::vector<std::pair<std::u16string, std::u16string>> m_values;
};

#pragma GCC visibility pop
