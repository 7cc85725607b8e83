/*
 * Decides for each usage report whether it is forwarded to the runtime's statistics reporter, and
 * does the forwarding. Report checks its arguments, has the rules loaded on first need, and asks
 * ShouldReport, which uses MatchRules to find the rules that fit best and then draws a random
 * number. A forwarded report goes through a reporter object that is kept between calls and
 * replaced after a failure. Two locks are in use: g_rulesLock around the first load and the
 * matching, g_reporterLock around the kept reporter. Neither is recursive, so code holding one
 * must not call a method that takes the same one.
 */
#include "include/StatReporterProxy.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "include/CatchConvention.h"
#include "include/TarvoUtils.h"
#include "platform/registry/Registry.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Include/VorStatReporter.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("StatReporterProxy");
constexpr const WCHAR* kSourceFile = u"StatReporterProxy";

constexpr const WCHAR* kNeeded = u"needed";
constexpr const WCHAR* kAny = u"*";
constexpr const WCHAR* kHits = u"hits";

bool SystemRandom(uint32_t* value) {
    // A negative result or a short read counts as no draw, so value must not be used after false.
    return getrandom(value, sizeof(*value), 0) == ssize_t(sizeof(*value));
}

// Atomic because the source can be replaced while reports on other threads are drawing from it.
std::atomic<StatReporterProxy::RandomSource> g_random{&SystemRandom};

// The rules are read once; two first reports on two threads read them once.
std::mutex g_rulesLock;
// Guards m_reporter alone, so that creating a reporter does not hold up threads that are matching
// rules.
std::mutex g_reporterLock;

std::u16string DecimalText(uint64_t value) {
    return FormatW(u"%I64u", value);
}

// Decimal text read as a number; 0 for text that is not one.
uint64_t DecimalValue(const std::u16string& text) {
    uint64_t value = 0;
    for (char16_t unit : text) {
        // The bound is tested before multiplying: up to 1844674407370955160, value * 10 + 9 still
        // fits in 64 bits. Text such as "12a" gives 0 as a whole, not 12, and empty text gives 0
        // as well.
        if (unit < u'0' || unit > u'9' || value > (UINT64_MAX - 9) / 10) {
            return 0;
        }
        value = value * 10 + uint64_t(unit - u'0');
    }
    return value;
}

// The failing site is the code that called this report.
__attribute__((noinline)) void ReportFailure(HRESULT code) {
    vxLib::CErrorReport report;
    // Inlining would make the return address that of an outer caller, hence the noinline above.
    report.Report(__builtin_return_address(0), code, 0);
}

}  // namespace

void StatReporterProxy::SetRandomSource(RandomSource source) {
    g_random = source ? source : &SystemRandom;
}

StatReporterProxy::~StatReporterProxy() {
    if (m_reporter) {
        m_reporter->Release();
    }
}

HRESULT StatReporterProxy::TakeReporter(IVorStatReporter** reporter) {
    std::lock_guard<std::mutex> guard(g_reporterLock);
    // Creation happens under the lock, so two threads with a first report cannot each make a
    // reporter and leak one of them. A failed attempt leaves the pointer null, and the next report
    // tries again.
    if (!m_reporter &&
        !NS_TARVO_UTILS::CreateRegisteredObject(CLSID_VorStatReporter, IID_IVorStatReporter,
                                                reinterpret_cast<void**>(&m_reporter))) {
        m_reporter = nullptr;
        TraceError(kTrace, u"no statistics reporter");
        return E_NOINTERFACE;
    }
    // The caller gets a reference of its own. It keeps the object alive during a report even if
    // another thread drops the kept one meanwhile.
    m_reporter->AddRef();
    *reporter = m_reporter;
    return S_OK;
}

// A reporter whose report failed is let go, so that the next report makes a
// new one (one whose registration is gone is then no longer used).
void StatReporterProxy::DropReporter(IVorStatReporter* reporter) {
    std::lock_guard<std::mutex> guard(g_reporterLock);
    // Another thread may have replaced the reporter since this one was taken; the comparison keeps
    // a late failure from discarding the newer object.
    if (m_reporter == reporter) {
        m_reporter->Release();
        m_reporter = nullptr;
    }
}

StatReporterProxy& GetStatReporterProxy() {
    static StatReporterProxy proxy;
    return proxy;
}

HRESULT StatReporterProxy::EnsureRulesLoaded() {
    std::lock_guard<std::mutex> guard(g_rulesLock);
    if (m_loaded) {
        return S_OK;
    }
    // The lock is held throughout the load, so a second thread waits and then finds m_loaded set.
    // After a failure m_loaded stays false, and the next report reads the rules again.
    HRESULT hr = LoadRules();
    if (SUCCEEDED(hr)) {
        m_loaded = true;
    }
    return hr;
}

HRESULT StatReporterProxy::LoadRules() {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CSettingsUtils settings;
        HRESULT hr = settings.Init();
        if (FAILED(hr)) {
            TraceError(kTrace, u"settings not available: 0x%08X", uint32_t(hr));
            return hr;
        }
        // Emptied first because ReadRules appends; a second load would otherwise double the rules.
        m_rules.clear();
        hr = ReadRules(kStatReporterRulesPath, settings, m_rules);
        TraceInfo(kTrace, u"%u statistics rules", uint32_t(m_rules.size()));
        return hr;
    });
}

HRESULT StatReporterProxy::ReadRules(const WCHAR* keyPath, CSettingsUtils& settings,
                                     std::vector<StatRule>& rules) {
    std::vector<std::u16string> subKeys;
    HRESULT hr = settings.EnumSubKeys(keyPath, subKeys);
    // No rules key is a normal state: the list stays empty and reports are forwarded unsampled.
    if (hr == VXSETTINGS_E_NOTFOUND) {
        return S_OK;
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"rules not listed: 0x%08X", uint32_t(hr));
        return hr;
    }
    for (const std::u16string& name : subKeys) {
        const std::u16string rulePath = FormatW(u"%s\\%s", keyPath, name);
        hr = settings.GetKey(rulePath.c_str());
        if (FAILED(hr)) {
            TraceError(kTrace, u"rule %s not opened: 0x%08X", rulePath, uint32_t(hr));
            return hr;
        }
        std::vector<std::pair<std::u16string, DWORD>> values;
        hr = settings.EnumValues(values);
        if (FAILED(hr)) {
            TraceError(kTrace, u"values of rule %s not listed: 0x%08X", rulePath, uint32_t(hr));
            settings.ReleaseKey();
            return hr;
        }
        // A key without values says nothing about which report it is for, so it makes no rule.
        if (values.empty()) {
            settings.ReleaseKey();
            continue;
        }
        StatRule rule;
        bool complete = true;
        for (const auto& [valueName, type] : values) {
            if (type != REG_DWORD) {
                TraceVerbose(kTrace, u"rule value %s skipped: not a number", valueName);
                continue;
            }
            DWORD value = 0;
            hr = settings.GetDword(valueName.c_str(), value);
            if (FAILED(hr)) {
                TraceError(kTrace, u"rule %s dropped: %s unreadable (0x%08X)", rulePath, valueName,
                           uint32_t(hr));
                // The whole rule goes, since a rule that lacks one of its fields would match more
                // reports than it was written for.
                complete = false;
                break;
            }
            // "error" is later compared with the statistic and "module" with the report id. Only
            // these two names are matched regardless of case; other names are stored as written,
            // and looked up exactly.
            if (EqualsNoCase(valueName, u"error")) {
                rule.error = value;
            } else if (EqualsNoCase(valueName, u"module")) {
                rule.module = value;
            } else {
                rule.fields[valueName] = DecimalText(value);
            }
        }
        if (complete) {
            rules.push_back(std::move(rule));
        }
        settings.ReleaseKey();
    }
    return hr;
}

HRESULT StatReporterProxy::Report(DWORD reportId, DWORD statistic, DWORD number3, DWORD number4,
                                  DWORD fieldCount, const WCHAR* const* names,
                                  const WCHAR* const* values) {
    if (fieldCount != 0 && (!names || !values)) {
        return E_INVALIDARG;
    }
    for (DWORD i = 0; i < fieldCount; ++i) {
        if (!names[i] || !values[i]) {
            return E_INVALIDARG;
        }
    }
    // Has to come before the scope below that takes g_rulesLock, because EnsureRulesLoaded locks
    // the same mutex.
    HRESULT hr = EnsureRulesLoaded();
    if (FAILED(hr)) {
        TraceError(kTrace, u"rules not loaded: 0x%08X", uint32_t(hr));
        return hr;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        FieldMap fields;
        for (DWORD i = 0; i < fieldCount; ++i) {
            // With a repeated name, emplace keeps the first value. This matters for matching and
            // for sampled reports; an unsampled one is forwarded from the caller's own arrays,
            // repeats included.
            fields.emplace(names[i], values[i]);
        }
        DWORD weight = 1;
        std::vector<const WCHAR*> sampledNames;
        std::vector<const WCHAR*> sampledValues;
        const WCHAR* const* forwardNames = names;
        const WCHAR* const* forwardValues = values;
        DWORD forwardCount = fieldCount;
        bool hasRules = false;
        {
            std::lock_guard<std::mutex> guard(g_rulesLock);
            // The lock is released before ShouldReport is called, as that method takes it again.
            hasRules = !m_rules.empty();
        }
        if (hasRules) {
            if (!ShouldReport(reportId, statistic, fields, weight)) {
                // A report held back by sampling is a success for the caller.
                return S_OK;
            }
            if (weight > 1) {
                // Replaces a "hits" the caller may have sent. It must precede the loop, which
                // stores pointers into the map's strings; the sampled report then goes out in name
                // order.
                fields[kHits] = DecimalText(weight);
                for (const auto& [name, value] : fields) {
                    sampledNames.push_back(name.c_str());
                    sampledValues.push_back(value.c_str());
                }
                forwardNames = sampledNames.data();
                forwardValues = sampledValues.data();
                forwardCount = DWORD(fields.size());
            }
        }

        vxLib::CVorPtr<IVorStatReporter> reporter;
        if (const HRESULT taken = TakeReporter(&reporter); FAILED(taken)) {
            return taken;
        }
        const HRESULT result = reporter->Report(reportId, statistic, number3, number4, forwardCount,
                                                forwardNames, forwardValues);
        if (FAILED(result)) {
            DropReporter(reporter.Get());
            TraceError(kTrace, u"report %u/%u failed: 0x%08X", reportId, statistic,
                       uint32_t(result));
            ReportFailure(result);
        }
        return result;
    });
}

bool StatReporterProxy::ShouldReport(DWORD reportId, DWORD statistic, const FieldMap& fields,
                                     DWORD& weight) {
    weight = 1;
    FieldMap copy = fields;
    // Rules keep their "needed" among their fields, and a rule matches only if the report has
    // every field it names. The added "*" meets that demand without a value comparison and without
    // counting as a hit.
    copy.insert_or_assign(std::u16string(kNeeded), std::u16string(kAny));
    std::vector<Candidate> candidates;
    {
        std::lock_guard<std::mutex> guard(g_rulesLock);
        // Candidates point into m_rules, so the lock stays held until the last of them has been
        // read.
        MatchRules(m_rules, reportId, statistic, copy, candidates);
        if (candidates.empty()) {
            return true;
        }
        // N from the leading candidates that share the highest hit count.
        uint64_t needed = 0;
        // Candidates arrive sorted by hits, so the loop can end at the first lower count. Among
        // the leaders the smallest non-zero number wins, and 1 ends the search. For example,
        // leaders with 10 and 4 give 4, even if a rule with fewer hits says 2.
        for (const Candidate& candidate : candidates) {
            if (candidate.hits != candidates.front().hits) {
                break;
            }
            auto found = candidate.rule->fields.find(kNeeded);
            if (found == candidate.rule->fields.end() || found->second == u"0") {
                continue;
            }
            const uint64_t number = DecimalValue(found->second);
            if (number == 1) {
                needed = 1;
                break;
            }
            if (number != 0 && (needed == 0 || number < needed)) {
                needed = number;
            }
        }
        if (needed <= 1) {
            return true;
        }
        // Capped before the cast, which would otherwise cut off the upper bits.
        weight = DWORD(std::min<uint64_t>(needed, UINT32_MAX));
    }
    uint32_t draw = 0;
    // Without a draw the report goes out with weight 1, so it is neither lost nor counted several
    // times.
    if (!g_random.load()(&draw)) {
        TraceWarning(kTrace, u"no random draw; report forwarded");
        weight = 1;
        return true;
    }
    // With weight 4, draws 0, 4, 8 and so on pass. About one report in four is forwarded, and its
    // "hits" of 4 stands for the ones left out.
    return draw % weight == 0;
}

void StatReporterProxy::MatchRules(const std::vector<StatRule>& rules, DWORD reportId,
                                   DWORD statistic, const FieldMap& fields,
                                   std::vector<Candidate>& candidates) {
    try {
        for (const StatRule& rule : rules) {
            // The size test is a shortcut: a rule with more fields than the report cannot have all
            // of them present.
            if (rule.module != reportId || rule.error != statistic ||
                rule.fields.size() > fields.size()) {
                continue;
            }
            const bool covered =
                std::all_of(rule.fields.begin(), rule.fields.end(),
                            [&](const auto& field) { return fields.count(field.first) != 0; });
            if (covered) {
                candidates.push_back({&rule, 0});
            }
        }
        for (const auto& field : fields) {
            const std::u16string& name = field.first;
            const std::u16string& value = field.second;
            if (value == kAny) {
                continue;
            }
            // One pass both removes and counts. For a report with a = "5" and b = "7", a rule with
            // a = "5" and b = "*" stays with one hit, while a rule with a = "6" is removed. Fields
            // the rule does not name leave it as it is.
            std::erase_if(candidates, [&](Candidate& candidate) {
                auto required = candidate.rule->fields.find(name);
                if (required == candidate.rule->fields.end() || required->second == kAny) {
                    return false;
                }
                if (!EqualsNoCase(required->second, value)) {
                    return true;
                }
                ++candidate.hits;
                return false;
            });
        }
        // ShouldReport relies on the highest count being first; equal counts keep the order in
        // which the rules were read.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.hits > b.hits; });
    } catch (const std::exception& e) {
        TraceError(kTrace, "matching ended early: %s", e.what());
    }
}
