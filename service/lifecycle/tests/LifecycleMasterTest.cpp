// Lifecycle passes against the testbed's lifecycle service, with the report
// groups provisioned in a real settings store, on a clock of the test's own.
#include <httplib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "include/tests/RealSettingsStore.h"
#include "platform/paths/ShellFolders.h"
#include "service/lifecycle/BVCMaster.h"
#include "service/lifecycle/SystemInfo.h"
#include "service/lifecycle/SystemManagementBIOS.h"
#include "service/lifecycle/tests/SmbiosTables.h"
#include "testbed/lifecycle/LifecycleService.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

namespace fs = std::filesystem;
using namespace lifecycle_test;

// An hour is 3600 seconds of 10,000,000 units each.
constexpr uint64_t kHour = 36000000000ull;  // in 100 ns units
constexpr uint64_t kDay = 24 * kHour;
constexpr uint64_t kStart = 134000000000000000ull;

// The clock of every pass. It moves only when a scenario moves it, so all groups completed in one
// pass carry exactly the same time and can be compared for equality.
uint64_t g_now = kStart;
uint64_t Now() {
    return g_now;
}

// Answers the two path tokens with fixed values. For other names it returns FALSE and leaves the
// value alone.
BOOL Tokens(const WCHAR* name, CStringW& value) {
    const CStringW token(name);
    if (token.Compare(u"muidir") == 0) {
        value = u"C:\\Program Files\\Orve\\1031";
        return TRUE;
    }
    if (token.Compare(u"productisolation") == 0) {
        value = u"TestSilo";
        return TRUE;
    }
    return FALSE;
}

// Two fixed addresses keep the adapter fact the same from pass to pass; the first scenario relies
// on there being two when it checks the fact's length.
uint32_t Adapters(std::vector<std::vector<uint8_t>>& addresses) {
    addresses = {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
    return 0;
}

// Read again at each GetBlocks call, so a scenario can change the product between two passes.
// Begin puts it back to 1.0.
std::u16string g_productVersion = u"1.0";

// Stands in for the installed product. It ignores the requested ids and fills the same blocks on
// each call, so product facts change only through g_productVersion.
class CFakeProduct final : public IProductInformation {
public:
    HRESULT GetBlocks(const std::vector<uint32_t>&,
                      std::map<uint32_t, CProductBlock>& blocks) override {
        blocks[100].strings = {{1000, u"Orve"}, {2000, g_productVersion}};
        blocks[45].numbers = {{1000, 1}};
        blocks[20000].numbers = {{1000, 0}};
        auto child = std::make_shared<CProductBlock>();
        child->numbers = {{0, 1}, {1, 2}, {2, 3}};
        blocks[20034].children[1000] = child;
        blocks[50012].numbers = {{2002, 7}};
        return S_OK;
    }
    HRESULT GetSku(CStringW& sku) override {
        // This value returns in the pLcSKUM fact, in the Product_SKU-1 section of LC.INI and in
        // the marker held by the scenario with a second sender, so they must change together.
        sku = u"SKU-1";
        return S_OK;
    }
};

HRESULT MakeProduct(std::unique_ptr<IProductInformation>& provider) {
    provider = std::make_unique<CFakeProduct>();
    return S_OK;
}

// Used both to provision the groups and to check their times. The last three report when their
// period is over; the others also need a watched change or a registration to send.
const char16_t* const kConfigured[] = {u"OEM",           u"OEMcc",     u"SystemState",
                                       u"ProductState",  u"Heartbeat", u"SystemRefresh",
                                       u"ProductRefresh"};

// The environment is built by Begin and not by SetUp, because the scenario test renews it for each
// row. TearDown closes the last one, also after a fatal assertion has left the test early.
class LifecyclePass : public ::testing::Test {
public:
    void TearDown() override { End(); }

    // A fresh settings store, lifecycle store, machine and service.
    void Begin() {
        m_settings = std::make_unique<CRealSettingsStore>();
        ASSERT_TRUE(m_settings->Ok());
        g_now = kStart;
        // These hooks are static and outlive the fixture's objects, so End has to set each of them
        // back.
        CBVCMaster::SetFileTimeSource(&Now);
        vxLib::CPathExpansion::SetTokenHook(&Tokens);
        bvtSystemInfo::SetAdapterQuery(&Adapters);
        SetProductInformationFactory(&MakeProduct);
        g_productVersion = u"1.0";
        // The process id keeps test processes running side by side out of each other's tables.
        m_tables = fs::temp_directory_path() / ("vxlcmaster-" + std::to_string(getpid()));
        CSystemManagementBIOS::SetTableFolder(m_tables.string());
        SetMachine("Maker", "Case maker");
        // A store left by an earlier test of this process.
        fs::remove_all(*SpecialFolderHostPath(CSIDL_COMMON_APPDATA) + "/Tolvak");

        // The service object is kept across rows while its server is replaced, so answers and
        // reports of the row before must be dropped here.
        m_service.ClearAnswers();
        m_service.ClearReports();
        m_server = std::make_unique<httplib::Server>();
        // The system picks a free port. It has to be known before Provision, which writes it into
        // each group's URL.
        m_port = m_server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_service.Install(*m_server, "/lifecycle");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // stop() does nothing until the loop runs: a stop before it would hang the join.
        while (!m_server->is_running()) {
            std::this_thread::yield();
        }
        Provision();
    }
    // Also runs before the first Begin, when there is no server and no thread to join. The thread
    // uses m_server, so the server is stopped, then joined, and only then destroyed.
    void End() {
        if (m_server) {
            m_server->stop();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_server.reset();
        m_settings.reset();
        CBVCMaster::SetFileTimeSource(nullptr);
        vxLib::CPathExpansion::SetTokenHook(nullptr);
        bvtSystemInfo::SetAdapterQuery(nullptr);
        SetProductInformationFactory(nullptr);
        CSystemManagementBIOS::SetTableFolder("");
        fs::remove_all(m_tables);
    }

    // Rewrites the whole table but varies only the two makers. Model, serial number and firmware
    // vendor stay the same, so a scenario can change a single fact and see which groups react.
    void SetMachine(const std::string& manufacturer, const std::string& enclosureMaker) {
        const Bytes table = Join({
            Structure(0, {1, 2, 0, 0}, {"Firmware Inc", "2.1"}),
            Structure(1, {1, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      {manufacturer, "Model 5", "SN-77"}),
            Structure(3, {1, 0, 2}, {enclosureMaker, "v1"}),
            Structure(127, {}, {}),
        });
        WriteTables(m_tables, table, {'_', 'S', 'M', '3', '_', 0, 0, 3, 2});
    }

    // Each write has its own session and is committed before returning, so the next pass finds it
    // in the store. The assertions leave only this helper; the caller goes on after a failure.
    static void Put(const std::u16string& key,
                    const std::function<void(CSettingsSession&)>& write) {
        CSettingsSession session;
        ASSERT_EQ(session.Connect(), S_OK);
        ASSERT_EQ(session.OpenKey(key.c_str(), true), S_OK);
        write(session);
        ASSERT_EQ(session.Commit(), S_OK);
    }

    void SetVerb(const std::u16string& group, const WCHAR* verb) {
        // Only the verb is replaced; URL and period stay as Provision wrote them.
        Put(u"WMB\\BVT\\Lifecycle\\" + group,
            [&](CSettingsSession& s) { s.SetString(u"HTTPVerb", verb); });
    }

    // Every group configured against the service with a period of a day;
    // every state never completed.
    void Provision() {
        const std::string base = "http://127.0.0.1:" + std::to_string(m_port) + "/lifecycle";
        for (const char16_t* group : kConfigured) {
            const std::u16string name = group;
            Put(u"WMB\\BVT\\Lifecycle\\" + name, [&](CSettingsSession& s) {
                // Widening unit by unit is enough because the URL is plain ASCII.
                s.SetString(u"HTTPURLBase", std::u16string(base.begin(), base.end()).c_str());
                s.SetString(u"HTTPURLResource", (u"/" + name).c_str());
                s.SetString(u"HTTPVerb", u"POST");
                // Scenarios step by an hour to stay inside this period and by two days to get past
                // it.
                s.SetQword(u"Period", kDay);
            });
            Put(u"Lifecycle\\" + name, [&](CSettingsSession& s) {
                // Zero stands for never completed. A successful first pass brings all seven groups
                // to kStart, even those that send no report in it.
                s.SetQword(u"Time", 0);
                // The counter numbers a group's fact snapshots, and Heartbeat is provisioned
                // without one. From 0, the first completed OEM report takes it to 1.
                if (name != u"Heartbeat") {
                    s.SetDword(u"Facts", 0);
                }
            });
        }
        // OEM watches the system maker, not the enclosure maker; OEMcc the
        // model; the state groups' fact reports the firmware vendor and the
        // product version, not the product name.
        Put(u"WMB\\BVT\\Lifecycle\\OEM\\Facts", [](CSettingsSession& s) {
            // One makes a fact watched and zero leaves it unwatched: a new system maker triggers
            // an OEM report, a new enclosure maker does not.
            s.SetDword(u"sHwSMBsiM", 1);
            s.SetDword(u"sHwSMBsecM", 0);
        });
        Put(u"WMB\\BVT\\Lifecycle\\OEMcc\\Facts",
            [](CSettingsSession& s) { s.SetDword(u"sHwSMBsiPN", 1); });
        Put(u"WMB\\BVT\\Lifecycle\\SystemState\\Facts",
            [](CSettingsSession& s) { s.SetDword(u"sHwSMBbiVd", 1); });
        Put(u"WMB\\BVT\\Lifecycle\\ProductState\\Facts", [](CSettingsSession& s) {
            s.SetDword(u"pInVer", 1);
            s.SetDword(u"pInNam", 0);
        });
    }

    // Master and provider are new for each pass, so what one pass remembers of another must come
    // from what was stored and not from these objects. The outcome is judged by the reports
    // received and the state left behind.
    void Pass() {
        CAdaptersFactProvider provider;
        CBVCMaster().Run(provider);
    }

    // The groups that reported, by resource.
    std::vector<std::string> Reported() const {
        std::vector<std::string> paths;
        for (const testbed::LifecycleReport& report : m_service.Reports()) {
            // Cuts the 11 characters of "/lifecycle/", so "/lifecycle/OEM" becomes "OEM". The
            // order of the reports is kept, and comparing the list checks the sequence of groups
            // too.
            paths.push_back(report.path.substr(std::string("/lifecycle/").size()));
        }
        return paths;
    }
    // Returns a copy of the first match, so reports must be cleared before a second pass to the
    // same group can be examined.
    std::optional<testbed::LifecycleReport> Report(const std::string& group) const {
        for (const testbed::LifecycleReport& report : m_service.Reports()) {
            if (report.path == "/lifecycle/" + group) {
                return report;
            }
        }
        return std::nullopt;
    }
    // A pair's value in a group's report; "<absent>" when there is none.
    std::u16string ValueOf(const std::string& group, const std::u16string& name) const {
        // A missing report and a missing pair give the same mark, which differs from a pair sent
        // with an empty value, as BS_DT is in the first OEM report.
        const std::optional<testbed::LifecycleReport> report = Report(group);
        const std::optional<std::u16string> value = report ? report->Value(name) : std::nullopt;
        return value ? *value : u"<absent>";
    }
    static uint64_t StateTime(const std::u16string& group) {
        CSettingsSession session;
        // All ones remain if the store or key cannot be opened, which no test can confuse with
        // zero for never completed or with a time near kStart.
        uint64_t time = ~0ull;
        if (SUCCEEDED(session.Connect()) &&
            SUCCEEDED(session.OpenKey((u"Lifecycle\\" + group).c_str(), false))) {
            session.GetQword(u"Time", time, E_FAIL);
        }
        return time;
    }
    static DWORD StateCounter(const std::u16string& group) {
        CSettingsSession session;
        // The same kind of mark as in StateTime, far from the counters 0 to 8 used here.
        DWORD counter = ~0u;
        if (SUCCEEDED(session.Connect()) &&
            SUCCEEDED(session.OpenKey((u"Lifecycle\\" + group).c_str(), false))) {
            session.GetDword(u"Facts", counter, E_FAIL);
        }
        return counter;
    }
    static std::string LcIni() {
        std::ifstream in(*SpecialFolderHostPath(CSIDL_COMMON_APPDATA) +
                         "/Tolvak/{086A63F0-6B13-4F29-9695-134E7A01E963}/LC.INI");
        // A file that does not exist reads as an empty string, so a search for a section then
        // finds nothing instead of failing.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<CRealSettingsStore> m_settings;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    testbed::LifecycleService m_service;
    fs::path m_tables;
};

// Keeps the order of the pairs as received, so a test can check where a fact stands as well as
// whether it is there.
std::vector<std::u16string> Names(const testbed::LifecycleReport& report) {
    std::vector<std::u16string> names;
    for (const auto& [name, value] : report.pairs) {
        names.push_back(name);
    }
    return names;
}

TEST_F(LifecyclePass, GroupScenarios) {
    // One row of the table. With afterFirstPass set, a complete pass runs at kStart and its
    // reports are forgotten; then before changes the world, one pass runs, its reports are
    // compared in order with reported, and check looks at the details. Either function may be
    // null.
    struct Scenario {
        const char* name;
        bool afterFirstPass;
        std::function<void(LifecyclePass&)> before;
        std::vector<std::string> reported;
        std::function<void(LifecyclePass&)> check;
    };
    // Expected groups are listed in sending order. A clock set back by an hour makes the same
    // three groups report as two days going by, although less than a period separates the times.
    const Scenario scenarios[] = {
        {"first pass",
         false,
         nullptr,
         {"OEM", "OEMcc", "SystemState", "ProductState"},
         [](LifecyclePass& t) {
             const auto oem = t.Report("OEM");
             ASSERT_TRUE(oem);
             EXPECT_EQ(oem->Header("User-Agent"), "Lifecycle Client/5.1");
             EXPECT_EQ(oem->Header("Content-Type"),
                       "application/x-www-form-urlencoded; charset=utf-8");
             EXPECT_EQ(oem->Header("Content-Length"), std::to_string(oem->body.size()));
             const std::vector<std::u16string> names = Names(*oem);
             // Seven fixed names and the first fact are read by position below, so a shorter list
             // has to end the check here.
             ASSERT_GE(names.size(), 8u);
             const std::vector<std::u16string> fixed(names.begin(), names.begin() + 7);
             EXPECT_EQ(fixed,
                       (std::vector<std::u16string>{u"HBVER", u"OPID", u"SMBIOSCID", u"EPGUID",
                                                    u"EPGUIDXREF", u"BS_DT", u"INV_DT"}));
             EXPECT_EQ(*oem->Value(u"OPID"), u"7");
             EXPECT_EQ(*oem->Value(u"EPGUIDXREF"), u"Adapters|MID");
             // OEM reports ahead of the system registration, so in a first pass the pair is sent
             // but empty; the later Heartbeat report carries a value.
             EXPECT_EQ(*oem->Value(u"BS_DT"), u"");
             EXPECT_EQ(*oem->Value(u"sHwSMBsiM"), u"Maker");
             // The OEM set from the highest id down; against an empty snapshot
             // the present watched fact is a change with no previous value.
             EXPECT_EQ(names[7], u"pLcSKUM");
             EXPECT_EQ(*oem->Value(u"pLcSKUM"), u"SKU-1");
             EXPECT_EQ(*oem->Value(u"DL"), u"sHwSMBsiM");
             // A previous value would come under the d_ prefix, and its absence shows that the
             // fact had none.
             EXPECT_FALSE(oem->Value(u"d_sHwSMBsiM"));
             EXPECT_EQ(names.back(), u"DL");
             // Each address as its 27-character digest.
             EXPECT_EQ(oem->Value(u"sHwNetAds")->size(), 27u * 2 + 1);
             const auto system = t.Report("SystemState");
             ASSERT_TRUE(system);
             EXPECT_EQ(*system->Value(u"OPID"), u"0");
             // Reports to different groups in one pass must name the same machine.
             EXPECT_EQ(*system->Value(u"EPGUID"), *oem->Value(u"EPGUID"));
             EXPECT_EQ(t.ValueOf("ProductState", u"OPID"), u"1");
             EXPECT_EQ(t.ValueOf("ProductState", u"EPGUIDXREF"), u"<absent>");
             // Stamped with the service's creation times, for this machine id.
             const std::string ini = t.LcIni();
             EXPECT_NE(ini.find("[System]"), std::string::npos) << ini;
             EXPECT_NE(ini.find("[Product_SKU-1]"), std::string::npos) << ini;
             for (const char16_t* group : kConfigured) {
                 // The message gives the name's length because a narrow stream cannot print UTF-16
                 // text.
                 EXPECT_EQ(StateTime(group), kStart) << std::u16string(group).size();
             }
             EXPECT_EQ(StateCounter(u"OEM"), 1u);
         }},
        {"a pass within every period sends nothing",
         true,
         [](LifecyclePass&) { g_now += kHour; },
         {},
         [](LifecyclePass&) {
             // Times that stay at kStart show that the groups were not run at all, rather than run
             // without a report.
             for (const char16_t* group : kConfigured) {
                 EXPECT_EQ(StateTime(group), kStart);
             }
         }},
        {"every period over",
         true,
         [](LifecyclePass&) { g_now += 2 * kDay; },
         {"Heartbeat", "SystemRefresh", "ProductRefresh"},
         [](LifecyclePass& t) {
             EXPECT_EQ(t.ValueOf("Heartbeat", u"OPID"), u"3");
             EXPECT_NE(t.ValueOf("Heartbeat", u"BS_DT"), u"");
             EXPECT_EQ(t.ValueOf("SystemRefresh", u"OPID"), u"4");
             EXPECT_EQ(t.ValueOf("ProductRefresh", u"OPID"), u"6");
             // Nothing changed, yet the change-triggered groups completed.
             EXPECT_EQ(StateTime(u"OEM"), kStart + 2 * kDay);
         }},
        {"on demand waives the change-triggered periods only",
         true,
         [](LifecyclePass& t) {
             // An hour is well inside the day's period, so OEM can be due only through the demand.
             // Heartbeat keeps its old time, which shows that its period still counted.
             g_now += kHour;
             t.SetMachine("Other maker", "Case maker");
             ASSERT_EQ(CBVCMaster::SetRunOnDemand(true), S_OK);
         },
         {"OEM"},
         [](LifecyclePass&) {
             // The pass leaves the request in place.
             EXPECT_EQ(CBVCMaster::ReadRunOnDemand(), 1);
             EXPECT_EQ(StateTime(u"Heartbeat"), kStart);
         }},
        {"a clock set back makes the groups due",
         true,
         [](LifecyclePass&) { g_now -= kHour; },
         {"Heartbeat", "SystemRefresh", "ProductRefresh"},
         nullptr},
        {"a watched change sends the old and new values",
         true,
         [](LifecyclePass& t) {
             // Two independent changes: the maker is watched by OEM and the version by
             // ProductState. Model and firmware vendor stay the same, so OEMcc and SystemState
             // complete without sending.
             g_now += 2 * kDay;
             t.SetMachine("Other maker", "Case maker");
             g_productVersion = u"2.0";
         },
         // The product facts report shares the product registration's endpoint.
         {"OEM", "ProductState", "Heartbeat", "SystemRefresh", "ProductRefresh"},
         [](LifecyclePass& t) {
             const auto oem = t.Report("OEM");
             ASSERT_TRUE(oem);
             EXPECT_EQ(*oem->Value(u"sHwSMBsiM"), u"Other maker");
             EXPECT_EQ(*oem->Value(u"d_sHwSMBsiM"), u"Maker");
             EXPECT_EQ(*oem->Value(u"DL"), u"sHwSMBsiM");
             const auto product = t.Report("ProductState");
             ASSERT_TRUE(product);
             // The operation id tells the two uses of this endpoint apart: 1 was the registration
             // in the first pass, 2 is the report of changed facts.
             EXPECT_EQ(*product->Value(u"OPID"), u"2");
             EXPECT_EQ(*product->Value(u"d_pInVer"), u"1.0");
             EXPECT_EQ(*product->Value(u"DL"), u"pInVer");
             // The first pass took snapshot 1, and this change adds the second.
             EXPECT_EQ(StateCounter(u"OEM"), 2u);
         }},
        {"an unwatched change only advances the time",
         true,
         [](LifecyclePass& t) {
             g_now += 2 * kDay;
             t.SetMachine("Maker", "Other case maker");
         },
         {"Heartbeat", "SystemRefresh", "ProductRefresh"},
         [](LifecyclePass&) {
             // Together these two tell a completed group from a reported one: the time moves on by
             // two days while the snapshot counter stays at 1.
             EXPECT_EQ(StateTime(u"OEM"), kStart + 2 * kDay);
             EXPECT_EQ(StateCounter(u"OEM"), 1u);
         }},
        {"a reply without a time ends the pass",
         false,
         [](LifecyclePass& t) {
             // The request itself succeeds with 200, but the created element has no time. The pass
             // ends there, so ProductState is never sent and Heartbeat keeps its zero.
             t.m_service.SetAnswer("/lifecycle/SystemState", 200,
                                   "<?xml version=\"1.0\"?><lifecycle><created/></lifecycle>");
         },
         {"OEM", "OEMcc", "SystemState"},
         [](LifecyclePass& t) {
             EXPECT_EQ(t.LcIni().find("[System]"), std::string::npos);
             EXPECT_EQ(StateTime(u"SystemState"), 0u);
             EXPECT_EQ(StateTime(u"Heartbeat"), 0u);
             // The next pass registers again.
             t.m_service.ClearAnswers();
             t.m_service.ClearReports();
             // The clock has not moved, so OEM and OEMcc are inside their period after completing;
             // only the registrations are still open.
             t.Pass();
             EXPECT_EQ(t.Reported(), (std::vector<std::string>{"SystemState", "ProductState"}));
         }},
        {"the snapshot counter wraps from 8 to 1",
         false,
         [](LifecyclePass&) {
             // Set to the last number in use, so the next snapshot must become 1 instead of 9.
             Put(u"Lifecycle\\OEM", [](CSettingsSession& s) { s.SetDword(u"Facts", 8); });
         },
         {"OEM", "OEMcc", "SystemState", "ProductState"},
         [](LifecyclePass&) {
             EXPECT_EQ(StateCounter(u"OEM"), 1u);
             CSettingsSession snapshot;
             ASSERT_EQ(snapshot.Connect(), S_OK);
             // Snapshots lie in subkeys named Facts with the counter as four digits. Finding the
             // maker here shows that the facts were written under the wrapped number.
             ASSERT_EQ(snapshot.OpenKey(u"Lifecycle\\OEM\\Facts0001", false), S_OK);
             CWideText maker;
             ASSERT_EQ(snapshot.GetString(u"sHwSMBsiM", maker, E_FAIL), S_OK);
             EXPECT_EQ(std::u16string(maker.get()), u"Maker");
         }},
        {"a non-200 answer leaves the time for the next pass",
         false,
         [](LifecyclePass& t) { t.m_service.SetAnswer("/lifecycle/OEM", 503, ""); },
         {"OEM", "OEMcc", "SystemState", "ProductState"},
         [](LifecyclePass& t) {
             // Neither the time nor the snapshot counter moves after a failed send. Storing the
             // snapshot anyway would make the next pass see no change and lose the report.
             EXPECT_EQ(StateTime(u"OEM"), 0u);
             EXPECT_EQ(StateCounter(u"OEM"), 0u);
             EXPECT_EQ(StateTime(u"OEMcc"), kStart);
             t.m_service.ClearAnswers();
             t.m_service.ClearReports();
             // OEMcc and the others completed at kStart and are not due after an hour; OEM still
             // has time zero and is the only one to send again.
             g_now += kHour;
             t.Pass();
             EXPECT_EQ(t.Reported(), std::vector<std::string>{"OEM"});
         }},
        {"a registration in progress elsewhere ends the pass",
         false,
         [](LifecyclePass&) {},
         {"OEM", "OEMcc"},
         [](LifecyclePass&) { EXPECT_EQ(StateTime(u"Heartbeat"), 0u); }},
        {"a get verb sends a query and no body",
         false,
         [](LifecyclePass& t) { t.SetVerb(u"OEM", u"get"); },
         {"OEM", "OEMcc", "SystemState", "ProductState"},
         [](LifecyclePass& t) {
             const auto oem = t.Report("OEM");
             ASSERT_TRUE(oem);
             // The verb was configured in lower case and still goes out as GET. The facts are then
             // found in the query, as the body is empty.
             EXPECT_EQ(oem->method, "GET");
             EXPECT_TRUE(oem->body.empty());
             EXPECT_EQ(oem->Header("Content-Type"), "");
             EXPECT_EQ(*oem->Value(u"sHwSMBsiM"), u"Maker");
         }},
    };
    for (const Scenario& scenario : scenarios) {
        // Adds the row's name to failures, which would otherwise all point at the same lines of
        // this loop.
        SCOPED_TRACE(scenario.name);
        // Closes the row before; on the first row there is nothing to close yet.
        End();
        Begin();
        if (scenario.afterFirstPass) {
            Pass();
            // Only the reports are dropped. Times, snapshots and registrations of the first pass
            // stay, since they are the starting point of the row.
            m_service.ClearReports();
        }
        if (scenario.before) {
            scenario.before(*this);
        }
        // Another process sending the system registration holds its marker.
        std::unique_ptr<CBVCGlobal> other;
        // The marker must be held by an object that lives through Pass and check, so it is made
        // here and not in the row's before function. The row is found by its name: renaming it in
        // the table without changing this text would drop the marker.
        if (std::string(scenario.name) == "a registration in progress elsewhere ends the pass") {
            other = std::make_unique<CBVCGlobal>(u"", u"Adapters", u"SKU-1");
            ASSERT_EQ(other->CreateSystemEvent(), S_OK);
        }
        Pass();
        EXPECT_EQ(Reported(), scenario.reported);
        for (const testbed::LifecycleReport& report : m_service.Reports()) {
            EXPECT_TRUE(report.decoded) << report.body;
        }
        // Comes last because a check may clear the reports and run another pass.
        if (scenario.check) {
            scenario.check(*this);
        }
    }
}

}  // namespace

namespace {

// Checks how the creation time is taken from a service reply: only a created element directly
// under the root counts, and its time is converted from UTF-8 to UTF-16. A missing or deeper
// element, a byte that is not valid UTF-8, text that is not XML and an empty reply all give the
// same error.
TEST(LifecycleReply, TakesTheTimeOfTheRootsCreatedChild) {
    // An empty expected time marks a row that must fail. In the second row the bytes C3 A9 become
    // the single unit U+00E9, and the unrelated element ahead of created is passed over.
    const std::pair<std::string, std::u16string> cases[] = {
        {"<?xml version=\"1.0\"?><lifecycle><created time=\"2024-05-01T12:00:00Z\"/></lifecycle>",
         u"2024-05-01T12:00:00Z"},
        {"<lifecycle><other time=\"x\"/><created time=\"\xC3\xA9t\xC3\xA9\"/></lifecycle>",
         u"\u00E9t\u00E9"},
        {"<lifecycle><created/></lifecycle>", u""},
        {"<a><b><created time=\"deep\"/></b></a>", u""},
        {"<lifecycle><created time=\"\xFF\"/></lifecycle>", u""},
        {"not xml", u""},
        {"", u""},
    };
    for (const auto& [reply, expected] : cases) {
        // Filled beforehand to show that a failed parse leaves the caller's string alone.
        std::u16string time = u"unchanged";
        const HRESULT hr = ParseCreationTime(reply.data(), reply.size(), time);
        EXPECT_EQ(hr, expected.empty() ? LIFECYCLE_E_NO_CREATION_TIME : S_OK) << reply;
        EXPECT_EQ(time, expected.empty() ? u"unchanged" : expected) << reply;
    }
}

}  // namespace
