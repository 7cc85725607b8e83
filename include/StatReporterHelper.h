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
inline constexpr DWORD kServerCallStat = 4;
inline constexpr DWORD kSyncItemStat = 5;
inline constexpr DWORD kSessionErrorStat = 6;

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

    // Statistic 4: "a", "b", "c" from the first three, "d" from the fifth and
    // "e" from the fourth argument.
    static void ReportServerCallStat(int32_t a, int32_t b, int32_t c, uint32_t e, uint32_t d);
    // Statistic 5, a downloaded item: "a" its id, "b" its byte count, "c" its
    // content hash, "d" the installation's environment value.
    static void ReportSyncItemStat(uint64_t a, uint64_t b, const WCHAR* c, const WCHAR* d);
    // Statistic 6: "a" (signed), "b", "c".
    static void ReportSessionErrorStat(int32_t a, uint32_t b, uint32_t c);

private:
    DWORD m_reportId = 0;
    DWORD m_statistic = 0;
    std::vector<std::pair<std::u16string, std::u16string>> m_values;
};

#pragma GCC visibility pop
