// The process's one stand between usage statistics and the runtime's
// statistics reporter: sampling rules from the settings store decide whether
// a report is forwarded, and a sampled report carries its weight as "hits".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "include/SettingsUtils.h"
#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

struct IVorStatReporter;

// Where the rules live, one sub key per rule.
inline constexpr const WCHAR* kStatReporterRulesPath = u"WMB\\StatReporterProxy\\rules";

struct StatRule {
    // Every DWORD value but "module" and "error" as decimal text ("needed"
    // included).
    std::map<std::u16string, std::u16string> fields;
    DWORD module = 0;
    DWORD error = 0;
};

class StatReporterProxy {
public:
    using FieldMap = std::map<std::u16string, std::u16string>;
    struct Candidate {
        const StatRule* rule = nullptr;
        DWORD hits = 0;
    };
    // A draw of 32 random bits; false when none could be drawn.
    using RandomSource = bool (*)(uint32_t* value);

    StatReporterProxy() = default;
    ~StatReporterProxy();
    StatReporterProxy(const StatReporterProxy&) = delete;
    StatReporterProxy& operator=(const StatReporterProxy&) = delete;

    HRESULT Report(DWORD reportId, DWORD statistic, DWORD number3, DWORD number4, DWORD fieldCount,
                   const WCHAR* const* names, const WCHAR* const* values);
    HRESULT EnsureRulesLoaded();
    HRESULT LoadRules();
    static HRESULT ReadRules(const WCHAR* keyPath, CSettingsUtils& settings,
                             std::vector<StatRule>& rules);
    bool ShouldReport(DWORD reportId, DWORD statistic, const FieldMap& fields, DWORD& weight);
    static void MatchRules(const std::vector<StatRule>& rules, DWORD reportId, DWORD statistic,
                           const FieldMap& fields, std::vector<Candidate>& candidates);

    // The source of the sampling draws (null restores the system's).
    static void SetRandomSource(RandomSource source);

private:
    // The reporter that takes the forwarded reports, made on first use and
    // kept: making one by its id costs several settings reads.
    HRESULT TakeReporter(IVorStatReporter** reporter);
    void DropReporter(IVorStatReporter* reporter);

    std::vector<StatRule> m_rules;
    bool m_loaded = false;
    IVorStatReporter* m_reporter = nullptr;
};

// The process-wide proxy, made on first use.
StatReporterProxy& GetStatReporterProxy();

#pragma GCC visibility pop
