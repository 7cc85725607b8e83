/*
 * Runs one reporting pass: it collects facts, settles the machine identifiers, then walks a fixed
 * table of groups, posting those that are due to the addresses in their settings. Each group loads
 * its own address, period, last time and last sent snapshot, and saves the new time and snapshot
 * only after its post succeeds, so a failed report is tried again. Groups share one report set,
 * which must be cleared after each use, and one store of identifiers and stamps. Table order
 * matters, because a registration group that is due but cannot complete ends the pass for the
 * groups after it.
 */
#include "service/lifecycle/BVCMaster.h"

#include <atomic>
#include <ctime>
#include <string>

#include "include/DataObjectHelpers.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "service/backend/WinHttpClient.h"
#include "service/lifecycle/LifecycleReply.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

constexpr const WCHAR* kUserAgent = u"Lifecycle Client/5.1";
constexpr int32_t kTimeoutSeconds = 15;
// Snapshots rotate through slots 1 to 8; 0 means that none has been saved.
constexpr uint32_t kMaxSnapshots = 8;
// File times count 100 ns units from 1601; this is 1970-01-01 on that scale.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Null means the system clock is used.
std::atomic<FileTimeSource> g_timeSource{nullptr};

// ChangeTriggered posts only when facts differ from the stored snapshot, State when the store's
// stamp is missing or belongs to another identifier, Periodic whenever the period has run out.
enum class Schedule { ChangeTriggered, State, Periodic };
// Names the earlier result that must have succeeded before the group may load: the product id
// read, the fact collection, or neither.
enum class Gate { ProductId, Facts, None };

struct GroupDefinition {
    const WCHAR* name;
    const WCHAR* opid;
    const WCHAR* configurationKey;
    // Null when the group has no watched facts; Load then leaves the watched set as it is.
    const WCHAR* configurationFactsKey;
    const WCHAR* stateKey;
    // Null when the group keeps no snapshot, in which case Load ignores the counter.
    const WCHAR* stateFactsKey;
    Gate gate;
    Schedule schedule;
    const DWORD* factSet;
    // Fixed facts after HBVER, OPID, SMBIOSCID and EPGUID.
    bool midHistory;
    // Adds the system stamp as BS_DT.
    bool systemStamp;
    // Adds the product stamp as INV_DT.
    bool productStamp;
};

// Order is significant. The two State rows stand before the rows that reuse their state keys, so a
// registration made in this pass becomes the baseline: the matching Facts row then loads the time
// and snapshot just saved. The refresh rows have state keys of their own and so keep separate
// periods and snapshots.
const GroupDefinition kGroups[] = {
    {u"OEM", u"7", u"WMB\\BVT\\Lifecycle\\OEM", u"WMB\\BVT\\Lifecycle\\OEM\\Facts",
     u"Lifecycle\\OEM", u"Lifecycle\\OEM\\Facts", Gate::ProductId, Schedule::ChangeTriggered,
     kOemFactSet, true, true, true},
    {u"OEMcc", u"8", u"WMB\\BVT\\Lifecycle\\OEMcc", u"WMB\\BVT\\Lifecycle\\OEMcc\\Facts",
     u"Lifecycle\\OEMcc", u"Lifecycle\\OEMcc\\Facts", Gate::ProductId, Schedule::ChangeTriggered,
     kOemFactSet, true, true, true},
    {u"SystemState", u"0", u"WMB\\BVT\\Lifecycle\\SystemState", nullptr, u"Lifecycle\\SystemState",
     u"Lifecycle\\SystemState\\Facts", Gate::Facts, Schedule::State, kSystemFactSet, true, false,
     false},
    {u"ProductState", u"1", u"WMB\\BVT\\Lifecycle\\ProductState", nullptr,
     u"Lifecycle\\ProductState", u"Lifecycle\\ProductState\\Facts", Gate::ProductId,
     Schedule::State, kProductFactSet, false, false, false},
    {u"SystemState\\Facts", u"5", u"WMB\\BVT\\Lifecycle\\SystemState",
     u"WMB\\BVT\\Lifecycle\\SystemState\\Facts", u"Lifecycle\\SystemState",
     u"Lifecycle\\SystemState\\Facts", Gate::Facts, Schedule::ChangeTriggered, kSystemFactSet,
     false, true, false},
    {u"ProductState\\Facts", u"2", u"WMB\\BVT\\Lifecycle\\ProductState",
     u"WMB\\BVT\\Lifecycle\\ProductState\\Facts", u"Lifecycle\\ProductState",
     u"Lifecycle\\ProductState\\Facts", Gate::Facts, Schedule::ChangeTriggered, kProductFactSet,
     false, false, true},
    {u"Heartbeat", u"3", u"WMB\\BVT\\Lifecycle\\Heartbeat", nullptr, u"Lifecycle\\Heartbeat",
     nullptr, Gate::None, Schedule::Periodic, nullptr, false, true, true},
    {u"SystemRefresh", u"4", u"WMB\\BVT\\Lifecycle\\SystemRefresh", nullptr,
     u"Lifecycle\\SystemRefresh", u"Lifecycle\\SystemRefresh\\Facts", Gate::Facts,
     Schedule::Periodic, kSystemFactSet, false, true, false},
    {u"ProductRefresh", u"6", u"WMB\\BVT\\Lifecycle\\ProductRefresh", nullptr,
     u"Lifecycle\\ProductRefresh", u"Lifecycle\\ProductRefresh\\Facts", Gate::Facts,
     Schedule::Periodic, kProductFactSet, false, false, true},
};

// Not due while time <= now < time + period; a clock set back makes it due.
bool IsDue(uint64_t time, uint64_t period, uint64_t now) {
    // With time 100 and period 50, 100 to 149 is not due, while 150 and 99 are. A time of 0,
    // meaning never run, is due as soon as now reaches the period.
    return now < time || now >= time + period;
}

}  // namespace

uint64_t CurrentFileTime() {
    if (const FileTimeSource source = g_timeSource.load()) {
        return source();
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds become 10,000,000 units each and nanoseconds are divided by 100, so 1 s and 500 ns
    // after 1970 adds 10,000,005.
    return kUnixEpochAsFileTime + uint64_t(now.tv_sec) * 10000000ull + uint64_t(now.tv_nsec) / 100;
}

void CBVCMaster::SetFileTimeSource(FileTimeSource source) {
    g_timeSource = source;
}

// Only stores the key names. Load must succeed before anything is saved, since it connects the
// state session that the saving methods write through.
CLifecycleGroup::CLifecycleGroup(const WCHAR* configurationKey, const WCHAR* configurationFactsKey,
                                 const WCHAR* stateKey, const WCHAR* stateFactsKey)
    : m_configurationKey(configurationKey),
      m_configurationFactsKey(configurationFactsKey),
      m_stateKey(stateKey),
      m_stateFactsKey(stateFactsKey) {}

// The counter is appended straight to the key name as four hex digits, with no separator: counter
// 3 of the OEM group gives Lifecycle\OEM\Facts0003.
CStringW CLifecycleGroup::SnapshotKey(uint32_t counter) const {
    CStringW key = m_stateFactsKey;
    key.AppendFormat(u"%04X", counter);
    return key;
}

// Reads the configuration, then the watched facts, then the state and the snapshot its counter
// points to. The first failure is returned at once, leaving the members read so far filled in, so
// a group whose Load failed must not be used.
HRESULT CLifecycleGroup::Load() {
    CSettingsSession configuration;
    HRESULT hr = configuration.Connect();
    if (SUCCEEDED(hr)) {
        hr = configuration.OpenKey(m_configurationKey, false);
    }
    CWideText base, resource, verb;
    uint64_t period = 0;
    if (SUCCEEDED(hr)) {
        hr = configuration.GetString(u"HTTPURLBase", base, VXSESSION_E_ABSENT);
    }
    if (SUCCEEDED(hr)) {
        hr = configuration.GetString(u"HTTPURLResource", resource, VXSESSION_E_ABSENT);
    }
    if (SUCCEEDED(hr)) {
        hr = configuration.GetString(u"HTTPVerb", verb, VXSESSION_E_ABSENT);
    }
    if (SUCCEEDED(hr)) {
        hr = configuration.GetQword(u"Period", period, VXSESSION_E_ABSENT);
    }
    if (FAILED(hr)) {
        return hr;
    }
    m_urlBase = base ? base.get() : u"";
    m_urlResource = resource ? resource.get() : u"";
    // A missing verb becomes empty, which Run takes as a group that is not configured.
    m_verb = verb ? verb.get() : u"";
    m_period = period;
    if (!m_configurationFactsKey.IsEmpty()) {
        CSettingsSession watched;
        hr = watched.Connect();
        if (SUCCEEDED(hr)) {
            hr = watched.OpenKey(m_configurationFactsKey, false);
        }
        if (SUCCEEDED(hr)) {
            hr = CBVCFacts::LoadSnapshot(m_watchedFacts, watched, nullptr);
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    hr = m_stateSession.Connect();
    if (SUCCEEDED(hr)) {
        hr = m_stateSession.OpenKey(m_stateKey, false);
    }
    if (SUCCEEDED(hr)) {
        hr = m_stateSession.GetQword(u"Time", m_time, VXSESSION_E_ABSENT);
    }
    if (SUCCEEDED(hr) && !m_stateFactsKey.IsEmpty()) {
        DWORD counter = 0;
        hr = m_stateSession.GetDword(u"Facts", counter, VXSESSION_E_ABSENT);
        // A counter out of range counts as no snapshot: 9 becomes 0, nothing is loaded, and the
        // next save starts again at slot 1.
        m_factsCounter = counter > kMaxSnapshots ? 0 : counter;
        if (SUCCEEDED(hr) && m_factsCounter != 0) {
            CSettingsSession snapshot;
            hr = snapshot.Connect();
            if (SUCCEEDED(hr)) {
                hr = snapshot.OpenKey(SnapshotKey(m_factsCounter), true);
            }
            if (SUCCEEDED(hr)) {
                hr = CBVCFacts::LoadSnapshot(m_storedFacts, snapshot, nullptr);
            }
        }
    }
    if (FAILED(hr)) {
        return hr;
    }
    // 1 is a success code, so the saving methods may proceed. From here on, the first failure
    // sticks in m_status and makes SaveFacts, SetTime and Commit return it without writing.
    m_status = 1;
    m_snapshotWritten = false;
    return S_OK;
}

// Writes the facts into the next slot and leaves the current snapshot untouched. Nothing is
// committed here; Commit must follow.
HRESULT CLifecycleGroup::SaveFacts(const CFactValues& facts, const DWORD* factSet) {
    if (FAILED(m_status)) {
        return m_status;
    }
    // Slot 2 is followed by 3, and slot 8 by 1, which overwrites the oldest.
    uint32_t counter = m_factsCounter + 1;
    if (counter > kMaxSnapshots) {
        counter = 1;
    }
    HRESULT hr = m_stateSession.SetDword(u"Facts", counter);
    if (SUCCEEDED(hr)) {
        hr = m_snapshotSession.Connect();
    }
    if (SUCCEEDED(hr)) {
        hr = m_snapshotSession.OpenKey(SnapshotKey(counter), true);
    }
    if (SUCCEEDED(hr)) {
        hr = CBVCFacts::SaveSnapshot(facts, m_snapshotSession, factSet);
    }
    m_factsCounter = counter;
    m_status = hr;
    m_snapshotWritten = true;
    return hr;
}

HRESULT CLifecycleGroup::SetTime(uint64_t now) {
    if (FAILED(m_status)) {
        return m_status;
    }
    m_status = m_stateSession.SetQword(u"Time", now);
    return m_status;
}

// Commits the snapshot before the state that names it. If the snapshot cannot be committed, the
// new counter and time are not committed either, and the stored counter keeps pointing at the
// previous slot.
HRESULT CLifecycleGroup::Commit() {
    if (FAILED(m_status)) {
        return m_status;
    }
    if (m_snapshotWritten) {
        const HRESULT hr = m_snapshotSession.Commit();
        if (hr != S_OK) {
            return hr;
        }
    }
    return m_stateSession.Commit();
}

// The result is inverted compared with the flag: 0 when an on-demand run is requested, 1 when it
// is not, or a failure code. Compare it with 0; SUCCEEDED holds for both answers.
HRESULT CBVCMaster::ReadRunOnDemand() {
    CSettingsSession session;
    HRESULT hr = session.Connect();
    if (SUCCEEDED(hr)) {
        hr = session.OpenKey(u"Lifecycle", false);
    }
    bool value = false;
    if (SUCCEEDED(hr)) {
        hr = session.GetBoolOrDefault(u"RunOnDemand", value, VXSESSION_E_ABSENT);
    }
    if (FAILED(hr)) {
        return hr;
    }
    return value ? 0 : 1;
}

HRESULT CBVCMaster::SetRunOnDemand(bool value) {
    CSettingsSession session;
    HRESULT hr = session.Connect();
    if (SUCCEEDED(hr)) {
        hr = session.OpenKey(u"Lifecycle", true);
    }
    if (SUCCEEDED(hr)) {
        hr = session.SetBool(u"RunOnDemand", value);
    }
    if (SUCCEEDED(hr)) {
        hr = session.Commit();
    }
    return hr;
}

// Builds the request from the facts, sends it and accepts only status 200. With creationTime
// given, the reply must also hold a creation time that parses, or the call fails even though the
// server answered 200. The text is emptied first, so it never keeps an old value after a failure.
HRESULT CBVCMaster::PostFacts(const WCHAR* verb, const WCHAR* urlBase, const WCHAR* urlResource,
                              const CFactSet& facts, CStringW* creationTime) {
    if (creationTime) {
        creationTime->Empty();
    }
    CStringW requestPath;
    CStringA body;
    HRESULT hr = facts.BuildRequest(verb, urlResource, requestPath, body);
    if (FAILED(hr)) {
        return hr;
    }
    CStringW headers(u"Connection: Close");
    // A request without a body carries neither a content type nor a length. The length is that of
    // the narrow string, so it counts bytes.
    if (!body.IsEmpty()) {
        headers.AppendFormat(
            u"\r\nContent-Type: application/x-www-form-urlencoded; "
            u"charset=utf-8\r\nContent-Length: "
            u"%I64u",
            uint64_t(body.GetLength()));
    }
    // Methods are case-sensitive on the wire: a "get" configured goes as GET.
    const WCHAR* method = CStringW(verb).CompareNoCase(u"GET") == 0 ? u"GET" : u"POST";
    CWinHttpClient client;
    hr = client.InitializeFromUrl(kUserAgent, urlBase, kTimeoutSeconds);
    if (FAILED(hr)) {
        return hr;
    }
    client.SetKeepAliveOff(true);
    HINTERNET request = nullptr;
    hr = client.Query(method, requestPath, headers, body.GetString(), DWORD(body.GetLength()),
                      nullptr, 0, nullptr, nullptr, &request);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD status = 0;
    hr = client.GetStatus(request, &status);
    if (SUCCEEDED(hr) && status != 200) {
        TraceError(kTrace, u"lifecycle report answered %lu", status);
        hr = LIFECYCLE_E_STATUS;
    }
    if (SUCCEEDED(hr) && creationTime) {
        vxLib::CMemoryBuffer reply;
        hr = client.GetResponse(request, reply);
        if (SUCCEEDED(hr)) {
            std::u16string time;
            hr =
                ParseCreationTime(static_cast<const char*>(reply.GetData()), reply.GetSize(), time);
            if (SUCCEEDED(hr)) {
                *creationTime = time;
            }
        }
    }
    client.CloseRequestHandle(request);
    client.CloseAll();
    return hr;
}

void CBVCMaster::Run(IBVCFactProvider& provider) {
    // A flag that cannot be read counts as not set.
    const bool onDemand = ReadRunOnDemand() == 0;
    // Cleared before the work starts, so a request made during the pass stays set for the next
    // one.
    SetRunOnDemand(false);

    CBVCFacts facts;
    const HRESULT factsResult = facts.Collect();
    CStringW smbiosDigest;
    CStringW productId;
    // A failed collection also stands as the product id's failure, so both gates close together.
    HRESULT productIdResult = factsResult;
    if (SUCCEEDED(factsResult)) {
        facts.GetFactString(FACT_SMBIOS_DIGEST, smbiosDigest);
        productIdResult = facts.GetFactString(FACT_PRODUCT_SKU, productId);
    }
    if (FAILED(productIdResult)) {
        productId.Empty();
    }
    const WCHAR* providerName = provider.GetName();
    CStringW providerValue;
    const HRESULT valueResult = provider.GetValue(providerValue);
    const uint64_t now = CurrentFileTime();

    CBVCGlobal store(u"", providerName, productId);
    HRESULT publishResult = S_OK;
    HRESULT hr = GetMachineIdentifiers(provider, providerName, valueResult, providerValue, store,
                                       true, publishResult);
    if (FAILED(hr)) {
        TraceError(kTrace, u"lifecycle pass ended: machine identifiers 0x%08X", uint32_t(hr));
        return;
    }
    // A stamp counts only for the identifier it was issued under. If the stored cross reference
    // names a different identifier than the current one, or either text is empty, registration is
    // due again.
    auto stale = [&](const CStringW& value, const CStringW& xref) {
        return value.IsEmpty() || xref.IsEmpty() || xref.CompareNoCase(store.MidValue()) != 0;
    };
    const bool systemDue = stale(store.SystemValue(), store.SystemXRef());
    // A new system registration forces a product registration too. A failed product id also makes
    // the product due, but without an event: the ProductState gate then fails and the pass ends at
    // that row.
    const bool productDue =
        systemDue || FAILED(productIdResult) || stale(store.ProductValue(), store.ProductXRef());
    const HRESULT systemEvent = systemDue ? store.CreateSystemEvent() : LIFECYCLE_E_NOT_ATTEMPTED;
    const HRESULT productEvent = productDue && SUCCEEDED(productIdResult)
                                     ? store.CreateProductEvent()
                                     : LIFECYCLE_E_NOT_ATTEMPTED;
    // Released before the loop so that it is not held during network requests; it is taken again
    // just to write a stamp.
    store.ReleaseFileMutex();

    CFactSet report;
    for (const GroupDefinition& group : kGroups) {
        // The two State rows are told apart by OPID alone: 0 is the system, anything else is
        // handled as the product.
        const bool isSystemState = group.schedule == Schedule::State && group.opid[0] == u'0';
        if (group.schedule == Schedule::State && !(isSystemState ? systemDue : productDue)) {
            continue;
        }
        HRESULT result = S_OK;
        if (group.gate == Gate::ProductId) {
            result = productIdResult;
        } else if (group.gate == Gate::Facts) {
            result = factsResult;
        }
        CLifecycleGroup state(group.configurationKey, group.configurationFactsKey, group.stateKey,
                              group.stateFactsKey);
        if (SUCCEEDED(result)) {
            result = state.Load();
        }
        if (FAILED(result) || state.Verb().IsEmpty()) {
            TraceInfo(kTrace, u"lifecycle group %s skipped: 0x%08X", group.name, uint32_t(result));
            // A due registration that cannot load, or has no verb, ends the pass. Groups of the
            // other schedules are merely passed over.
            if (group.schedule == Schedule::State) {
                return;
            }
            continue;
        }
        auto addFixed = [&]() {
            report.Add(u"HBVER", u"5.1");
            report.Add(u"OPID", group.opid);
            report.Add(u"SMBIOSCID", smbiosDigest);
            report.Add(u"EPGUID", store.MidValue());
            if (group.midHistory) {
                report.Add(u"EPGUIDXREF", store.MidXRef());
            }
            if (group.systemStamp) {
                report.Add(u"BS_DT", store.SystemValue());
            }
            if (group.productStamp) {
                report.Add(u"INV_DT", store.ProductValue());
            }
        };
        // An on-demand run waives the period for change-triggered groups only; periodic groups
        // still wait for theirs.
        const bool periodWaived = onDemand && group.schedule == Schedule::ChangeTriggered;
        if (group.schedule != Schedule::State && !periodWaived &&
            !IsDue(state.Time(), state.Period(), now)) {
            continue;
        }
        if (group.schedule == Schedule::ChangeTriggered) {
            std::vector<DWORD> changed;
            result = CBVCFacts::FindChangedFacts(facts.Values(), state.StoredFacts(),
                                                 state.WatchedFacts(), group.factSet, changed);
            // 1 means that something changed. The report then holds the current facts, the
            // previous values of the changed ids under the prefix d_, and the list of those ids as
            // DL.
            if (result == 1) {
                addFixed();
                result = CBVCFacts::AddFactsToSet(facts.Values(), report, group.factSet, nullptr);
                if (SUCCEEDED(result)) {
                    result = CBVCFacts::AddFactsToSet(state.StoredFacts(), report, changed.data(),
                                                      u"d_");
                }
                if (SUCCEEDED(result)) {
                    result = CBVCFacts::AddChangedList(report, changed, u"DL");
                }
                if (SUCCEEDED(result)) {
                    result = PostFacts(state.Verb(), state.UrlBase(), state.UrlResource(), report,
                                       nullptr);
                }
                // Cleared after failures as well, or the next group would send this group's facts.
                report.Clear();
                if (SUCCEEDED(result)) {
                    result = state.SaveFacts(facts.Values(), group.factSet);
                }
            }
            // Reached with 0 too: when nothing changed, the time still moves on and the next
            // comparison waits a full period. After a failed post neither time nor snapshot is
            // saved, so the same changes are found again.
            if (SUCCEEDED(result)) {
                state.SetTime(now);
                result = state.Commit();
            }
        } else if (group.schedule == Schedule::State) {
            const HRESULT eventResult = isSystemState ? systemEvent : productEvent;
            if (eventResult == LIFECYCLE_E_IN_PROGRESS) {
                TraceInfo(kTrace, u"lifecycle registration in progress elsewhere");
                return;
            }
            result = eventResult;
            CStringW creationTime;
            if (SUCCEEDED(result)) {
                addFixed();
                result = CBVCFacts::AddFactsToSet(facts.Values(), report, group.factSet, nullptr);
                if (SUCCEEDED(result)) {
                    result = PostFacts(state.Verb(), state.UrlBase(), state.UrlResource(), report,
                                       &creationTime);
                }
                report.Clear();
                if (SUCCEEDED(result)) {
                    // The results of SaveFacts and SetTime need no check here, because Commit
                    // returns any failure they left in the group's status.
                    result = state.SaveFacts(facts.Values(), group.factSet);
                    state.SetTime(now);
                    result = state.Commit();
                }
            }
            if (SUCCEEDED(result) && !creationTime.IsEmpty()) {
                // The stamp is tied to the current identifier, which is what the staleness test
                // compares on the next pass.
                result = isSystemState ? store.SetSystemStamp(creationTime, store.MidValue())
                                       : store.SetProductStamp(creationTime, store.MidValue());
                if (SUCCEEDED(result)) {
                    result = store.AcquireFileMutex();
                }
                if (SUCCEEDED(result)) {
                    result = store.WriteStamp();
                }
                store.ReleaseFileMutex();
            }
            // The event is held until the stamp has been written, and closed whether or not the
            // registration succeeded.
            if (isSystemState) {
                store.CloseSystemEvent();
            } else {
                store.CloseProductEvent();
            }
            if (FAILED(result)) {
                TraceError(kTrace, u"lifecycle pass ended at %s: 0x%08X", group.name,
                           uint32_t(result));
                return;
            }
        } else {
            // A time of 0 means the group has never run. The first pass sends nothing and only
            // records the time, so the first report comes one period later.
            if (state.Time() != 0) {
                addFixed();
                if (group.factSet) {
                    result =
                        CBVCFacts::AddFactsToSet(facts.Values(), report, group.factSet, nullptr);
                }
                if (SUCCEEDED(result)) {
                    result = PostFacts(state.Verb(), state.UrlBase(), state.UrlResource(), report,
                                       nullptr);
                }
                report.Clear();
                // Heartbeat has no fact set and therefore saves only its time.
                if (SUCCEEDED(result) && group.factSet) {
                    result = state.SaveFacts(facts.Values(), group.factSet);
                }
            }
            if (SUCCEEDED(result)) {
                state.SetTime(now);
                result = state.Commit();
            }
        }
        // A failure here is only logged, and the remaining groups still run.
        if (FAILED(result)) {
            TraceError(kTrace, u"lifecycle group %s: 0x%08X", group.name, uint32_t(result));
        }
    }
}
