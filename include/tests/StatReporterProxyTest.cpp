// The statistics proxy and the usage record against the runtime's statistics
// reporter stand-in (vxStatRep.dll), registered by id in a real settings
// store, with sampling rules written where an installation keeps them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "include/StatReporterProxy.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "vxlib/Include/VorStatReporter.h"

namespace {

using Fields = std::vector<std::pair<std::u16string, std::u16string>>;

struct Received {
    DWORD reportId = 0;
    DWORD statistic = 0;
    // Send passes 1 and 0 for these two, and the tests check that they arrive unchanged and in
    // that order.
    DWORD number3 = 0;
    DWORD number4 = 0;
    Fields fields;
};

// The sampling draw the proxy gets; false makes the draw fail.
uint32_t g_draw = 0;
bool g_drawWorks = true;
// Stores the number even when it reports failure. A test can thus offer a draw that would drop the
// report and see that a failed draw is not used.
bool TestDraw(uint32_t* value) {
    *value = g_draw;
    return g_drawWorks;
}

class StatReporterTest : public ::testing::Test {
protected:
    // The random source is set on the class and not on one proxy, so it affects every proxy made
    // afterwards, and TearDown has to take it out again. The draw starts as a working 0 for each
    // test.
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        ASSERT_TRUE(RegisterStandIn(CLSID_VorStatReporter, "vxStatRep.dll"));
        ASSERT_EQ(
            GetObjectManager()->CreateObject(CLSID_VorStatReporter, IID_IVorStatReporterControl,
                                             reinterpret_cast<void**>(&control)),
            VOR_S_OK);
        control->Clear();
        g_draw = 0;
        g_drawWorks = true;
        StatReporterProxy::SetRandomSource(&TestDraw);
    }
    void TearDown() override {
        StatReporterProxy::SetRandomSource(nullptr);
        // Null if SetUp stopped before creating the control, in which case no rules have been
        // written either.
        if (!control) {
            return;
        }
        CSettingsUtils settings;
        if (SUCCEEDED(settings.Init())) {
            // Removes the rules a test wrote, so that the next one starts without a rules key.
            settings.DeleteKey(kStatReporterRulesPath, false);
        }
        control->Clear();
    }

    // Writes one rule as a subkey of the rules path, with a DWORD per value. A failed assertion
    // ends this function alone; the calling test carries on.
    void Rule(const char16_t* name, std::vector<std::pair<const char16_t*, DWORD>> values) {
        CSettingsAccess access;
        const std::u16string key = std::u16string(kStatReporterRulesPath) + u"\\" + name;
        for (const auto& [valueName, value] : values) {
            ASSERT_EQ(access.SetDword(key.c_str(), valueName, value, false), S_OK);
        }
    }

    // The two arrays borrow their pointers from fields, which therefore has to stay alive and
    // unchanged during the call. Index i of names belongs to index i of values, and the order of
    // the fields is kept.
    static HRESULT Send(StatReporterProxy& proxy, DWORD statistic, const Fields& fields) {
        std::vector<const WCHAR*> names;
        std::vector<const WCHAR*> values;
        for (const auto& [name, value] : fields) {
            names.push_back(name.c_str());
            values.push_back(value.c_str());
        }
        return proxy.Report(kUsageReportId, statistic, 1, 0, DWORD(fields.size()), names.data(),
                            values.data());
    }

    // Copies what the reporter received, oldest first. A null name or value becomes an empty text,
    // and both BSTRs are freed once copied.
    std::vector<Received> Reports() {
        std::vector<Received> reports;
        for (DWORD i = 0; i < control->GetReportCount(); ++i) {
            Received report;
            DWORD count = 0;
            EXPECT_TRUE(control->GetReport(i, &report.reportId, &report.statistic, &report.number3,
                                           &report.number4, &count));
            for (DWORD field = 0; field < count; ++field) {
                BSTR name = nullptr;
                BSTR value = nullptr;
                EXPECT_TRUE(control->GetField(i, field, &name, &value));
                report.fields.emplace_back(name ? name : u"", value ? value : u"");
                SysFreeString(name);
                SysFreeString(value);
            }
            reports.push_back(std::move(report));
        }
        return reports;
    }

    CRealSettingsStore store;
    CStandInRuntime runtime;
    vxLib::CVorPtr<IVorStatReporterControl> control;
};

TEST_F(StatReporterTest, WithoutMatchingRulesEveryReportIsForwardedAsItIs) {
    // Unsorted and with "a" twice, so that sorting the fields or collecting them in a map would
    // change the list and be noticed.
    const Fields fields{{u"b", u"5"}, {u"a", u"1"}, {u"a", u"2"}};
    {
        // This proxy has its own scope because a proxy keeps the rules it reads at its first
        // report. The rules written below need a new one.
        StatReporterProxy proxy;  // no rules key at all
        EXPECT_EQ(Send(proxy, 4, fields), S_OK);
    }
    // None of the three may sample statistic 4: the first names error 6, the second requires a
    // field z the report does not have, and the third has needed 0, which switches sampling off.
    Rule(u"other", {{u"module", 12130}, {u"error", 6}, {u"needed", 10}});
    Rule(u"needsField", {{u"module", 12130}, {u"error", 4}, {u"needed", 10}, {u"z", 1}});
    Rule(u"noSampling", {{u"module", 12130}, {u"error", 4}, {u"needed", 0}});
    StatReporterProxy proxy;
    EXPECT_EQ(Send(proxy, 4, fields), S_OK);

    const std::vector<Received> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const Received& report : reports) {
        EXPECT_EQ(report.reportId, kUsageReportId);
        EXPECT_EQ(report.statistic, 4u);
        EXPECT_EQ(report.number3, 1u);
        EXPECT_EQ(report.number4, 0u);
        EXPECT_EQ(report.fields, fields);  // order and both "a" kept, no "hits"
    }
}

// A report is forwarded when the draw is divisible by the deciding rule's needed value, which is
// then sent as "hits". Draw 5 passes 1 in 5, draw 6 does not. With a = 3 the narrow rule is out
// and the broad one decides: 5 is not divisible by 100, but 200 is, giving hits 100.
TEST_F(StatReporterTest, SamplingForwardsOneInNWithItsWeight) {
    // Rule "narrow" asks for a = 2 and samples 1 in 5, "broad" samples 1 in 100.
    const struct {
        const char* what;
        const char16_t* a;
        uint32_t draw;
        bool drawWorks;
        const char16_t* hits;  // null: not forwarded; empty: forwarded without "hits"
    } cases[] = {
        {"narrow rule wins on its hit", u"2", 5, true, u"5"},
        {"narrow rule, draw not divisible", u"2", 6, true, nullptr},
        {"value compared whole", u"3", 5, true, nullptr},
        {"other value leaves the broad rule", u"3", 200, true, u"100"},
        {"a star is never compared", u"*", 5, true, u"5"},
        {"a failed draw forwards unweighted", u"2", 6, false, u""},
    };
    Rule(u"narrow", {{u"module", 12130}, {u"error", 4}, {u"a", 2}, {u"needed", 5}});
    Rule(u"broad", {{u"module", 12130}, {u"error", 4}, {u"needed", 100}});
    StatReporterProxy proxy;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        control->Clear();
        g_draw = row.draw;
        g_drawWorks = row.drawWorks;
        // "c" is sent before "a", which makes it visible whether the report was sorted on its way.
        EXPECT_EQ(Send(proxy, 4, {{u"c", u"x"}, {u"a", row.a}}), S_OK);
        const std::vector<Received> reports = Reports();
        if (!row.hits) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        if (*row.hits == u'\0') {
            // After a failed draw the report goes out in its original order, since no "hits" was
            // added.
            EXPECT_EQ(reports[0].fields, (Fields{{u"c", u"x"}, {u"a", row.a}}));
        } else {
            // A weighted report is sent sorted by name, "hits" among them.
            EXPECT_EQ(reports[0].fields,
                      (Fields{{u"a", row.a}, {u"c", u"x"}, {u"hits", row.hits}}));
        }
    }
}

TEST_F(StatReporterTest, TheRuleWithMoreMatchingFieldsDecides) {
    // The broader rule's smaller N does not count once a rule matches more.
    Rule(u"specific", {{u"module", 12130}, {u"error", 4}, {u"a", 2}, {u"needed", 50}});
    Rule(u"general", {{u"module", 12130}, {u"error", 4}, {u"needed", 5}});
    StatReporterProxy proxy;
    // 5 is divisible by the general rule's 5 but not by the specific rule's 50, so the missing
    // report shows that the specific rule decided. With draw 50 both would forward, and hits 50
    // again names the specific one.
    g_draw = 5;
    EXPECT_EQ(Send(proxy, 4, {{u"a", u"2"}}), S_OK);
    EXPECT_TRUE(Reports().empty());
    g_draw = 50;
    EXPECT_EQ(Send(proxy, 4, {{u"a", u"2"}}), S_OK);
    const std::vector<Received> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fields, (Fields{{u"a", u"2"}, {u"hits", u"50"}}));
}

TEST_F(StatReporterTest, NeededOneForwardsEveryReportWithoutHits) {
    Rule(u"all", {{u"module", 12130}, {u"error", 4}, {u"needed", 1}});
    Rule(u"rare", {{u"module", 12130}, {u"error", 4}, {u"needed", 50}});
    StatReporterProxy proxy;
    // Both rules match equally well, and the smaller needed value wins. 7 is not divisible by 50,
    // so under "rare" nothing would arrive; a weight of 1 adds no information, and "hits" is left
    // out.
    g_draw = 7;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Send(proxy, 4, {{u"a", u"1"}}), S_OK);
    }
    const std::vector<Received> reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].fields, (Fields{{u"a", u"1"}}));
}

TEST_F(StatReporterTest, RulesAreReadFromDwordValuesOnly) {
    // Value names are matched without regard to case. "module" and "error" go into members of
    // their own, while the rest, "needed" included, end up in the field map as decimal text.
    Rule(u"r1", {{u"MODULE", 12130}, {u"Error", 4}, {u"needed", 3}, {u"b", 7}});
    Rule(u"r2", {{u"module", 1}});
    CSettingsAccess access;
    const std::u16string r2 = std::u16string(kStatReporterRulesPath) + u"\\r2";
    ASSERT_EQ(access.SetString(r2.c_str(), u"label", u"text", false), S_OK);
    CSettingsUtils settings;
    ASSERT_EQ(settings.Init(), S_OK);
    // Creates a subkey without any values, which must not turn into a rule with module 0 and error
    // 0.
    ASSERT_EQ(settings.OpenKey((std::u16string(kStatReporterRulesPath) + u"\\empty").c_str(), true),
              S_OK);
    ASSERT_EQ(settings.PutKey(false), S_OK);

    std::vector<StatRule> rules;
    ASSERT_EQ(StatReporterProxy::ReadRules(kStatReporterRulesPath, settings, rules), S_OK);
    ASSERT_EQ(rules.size(), 2u);  // the key without values is skipped
    // The order in which the store lists subkeys is not assumed, so the two rules are told apart
    // by their module.
    const StatRule* first = rules[0].module == 12130 ? &rules[0] : &rules[1];
    const StatRule* second = first == &rules[0] ? &rules[1] : &rules[0];
    EXPECT_EQ(first->error, 4u);
    EXPECT_EQ(first->fields, (StatReporterProxy::FieldMap{{u"b", u"7"}, {u"needed", u"3"}}));
    EXPECT_EQ(second->module, 1u);
    EXPECT_EQ(second->error, 0u);
    EXPECT_TRUE(second->fields.empty());  // the text value is skipped

    rules.clear();
    // A missing rules key counts as "no rules" and not as an error, so an installation without
    // sampling still reports.
    EXPECT_EQ(StatReporterProxy::ReadRules(u"WMB\\StatReporterProxy\\none", settings, rules), S_OK);
    EXPECT_TRUE(rules.empty());
}

TEST_F(StatReporterTest, RulesAreKeptFromTheFirstReport) {
    StatReporterProxy proxy;
    EXPECT_EQ(Send(proxy, 4, {{u"a", u"1"}}), S_OK);
    Rule(u"late", {{u"module", 12130}, {u"error", 4}, {u"needed", 10}});
    // Under the late rule a draw of 3 would drop the report, as 3 is not divisible by 10. Two
    // reports arriving shows that the proxy still works with the empty rule set from its first
    // report.
    g_draw = 3;
    EXPECT_EQ(Send(proxy, 4, {{u"a", u"1"}}), S_OK);
    EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(StatReporterTest, FailuresOfTheReporterAndOfTheReportAreReturned) {
    StatReporterProxy proxy;
    // The second name is null, so the count passed decides whether it matters: with 2 the whole
    // report is refused, and nothing is sent for the valid first field.
    const WCHAR* names[] = {u"a", nullptr};
    const WCHAR* values[] = {u"1", u"2"};
    EXPECT_EQ(proxy.Report(kUsageReportId, 4, 1, 0, 2, names, values), E_INVALIDARG);
    EXPECT_EQ(proxy.Report(kUsageReportId, 4, 1, 0, 1, nullptr, values), E_INVALIDARG);

    control->SetResult(E_ACCESSDENIED);
    EXPECT_EQ(Send(proxy, 4, {{u"a", u"1"}}), E_ACCESSDENIED);
    control->SetResult(S_OK);

    CNoRegistrations none;
    // With no reporter registered the proxy cannot obtain the interface and says so to its caller.
    EXPECT_EQ(Send(proxy, 4, {{u"a", u"1"}}), E_NOINTERFACE);
    // Also covers the report answered with E_ACCESSDENIED: the reporter does not record what it
    // refuses.
    EXPECT_EQ(control->GetReportCount(), 0u);
}

TEST_F(StatReporterTest, ServerCallAndSessionErrorRecords) {
    // The last two arguments change places on the way: 7 arrives as "e" and 9 as "d". The -1 is
    // widened to 64 bits and sent unsigned, which gives 18446744073709551615.
    CStatReporterHelper::ReportServerCallStat(2, -1, 200, 7, 9);
    // The result code is an unsigned 32-bit value and is not sign-extended, so 0x80040004 becomes
    // 2147745796, while -2 becomes 18446744073709551614.
    CStatReporterHelper::ReportSessionErrorStat(-2, 0x80040004u, 31);
    const std::vector<Received> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].statistic, kServerCallStat);
    EXPECT_EQ(reports[0].fields, (Fields{{u"a", u"2"},
                                         {u"b", u"18446744073709551615"},
                                         {u"c", u"200"},
                                         {u"d", u"9"},
                                         {u"e", u"7"}}));
    EXPECT_EQ(reports[1].reportId, kUsageReportId);
    EXPECT_EQ(reports[1].statistic, kSessionErrorStat);
    EXPECT_EQ(reports[1].number3, 1u);
    EXPECT_EQ(reports[1].number4, 0u);
    EXPECT_EQ(reports[1].fields,
              (Fields{{u"a", u"18446744073709551614"}, {u"b", u"2147745796"}, {u"c", u"31"}}));
}

TEST_F(StatReporterTest, ReadyMadeStatisticsLeaveOutZerosAndKeepWideNumbers) {
    // The zeros for "a" and "c" are left out, but the flag is written even when false, so "d"
    // arrives as 0.
    CStatReporterHelper::ReportBindStat(0, 5, 0, false);
    CStatReporterHelper::ReportUIActionStat(-3);
    CStatReporterHelper::ReportSyncItemStat(42, 4294967296ull, u"SHA256 ab", u"na");
    // A zero result still sends a report, just without fields, so the receiver can count these as
    // well.
    CStatReporterHelper::ReportSanityResultStat(0);
    CStatReporterHelper::ReportSanityResultStat(8);
    CStatReporterHelper::ReportSanityIssueCountStat(0);
    CStatReporterHelper::ReportSignInStat(-1, 2);
    CStatReporterHelper::ReportExternalRedirectStat();
    CStatReporterHelper::ReportOpenIdHandleStat(3, 401);
    const std::vector<Received> reports = Reports();
    const std::vector<std::pair<DWORD, Fields>> expected = {
        {kBindStat, {{u"b", u"5"}, {u"d", u"0"}}},
        {kUIActionStat, {{u"a", u"18446744073709551613"}}},
        {kSyncItemStat,
         {{u"a", u"42"}, {u"b", u"4294967296"}, {u"c", u"SHA256 ab"}, {u"d", u"na"}}},
        {kSanityResultStat, {}},
        {kSanityResultStat, {{u"a", u"8"}}},
        {kSanityIssueCountStat, {}},
        {kSignInStat, {{u"a", u"18446744073709551615"}, {u"b", u"2"}}},
        {kExternalRedirectStat, {}},
        {kOpenIdHandleStat, {{u"a", u"3"}, {u"b", u"401"}}},
    };
    // Fatal, because the loop indexes reports by the length of expected. The table follows the
    // order of the calls above.
    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].statistic, expected[i].first) << i;
        EXPECT_EQ(reports[i].fields, expected[i].second) << i;
    }
}

TEST_F(StatReporterTest, RecordKeepsItsPairsUntilASubmissionSucceeds) {
    CStatReporterHelper record;
    ASSERT_TRUE(record.Init(kUsageReportId, 5));
    ASSERT_TRUE(record.AddNumber("a", 4294967296ull));
    ASSERT_TRUE(record.AddString("c", u"name"));
    control->SetResult(E_FAIL);
    // A failed submission leaves both pairs in the record, so the caller can submit again without
    // adding them a second time. Success empties it.
    EXPECT_FALSE(record.Submit());
    EXPECT_EQ(record.Pairs().size(), 2u);
    control->SetResult(S_OK);
    EXPECT_TRUE(record.Submit());
    EXPECT_TRUE(record.Pairs().empty());
    EXPECT_TRUE(record.Submit());  // an empty record is still sent

    const std::vector<Received> reports = Reports();
    // Three submissions but two reports, because the refused one was not recorded. The second
    // report is the one sent from the emptied record.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].fields, (Fields{{u"a", u"4294967296"}, {u"c", u"name"}}));
    EXPECT_TRUE(reports[1].fields.empty());
}

}  // namespace
