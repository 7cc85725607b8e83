// The lifecycle master: one reporting pass over the nine report groups, each
// with its own endpoint, verb and period in the configuration keys and its
// state (last completion, snapshots of the facts sent) in the state keys.
#pragma once

#include <cstdint>
#include <vector>

#include "include/SettingsSession.h"
#include "platform/text/CString.h"
#include "platform/types/HResult.h"
#include "service/lifecycle/BVCFacts.h"
#include "service/lifecycle/FactSet.h"
#include "service/lifecycle/LifecycleReply.h"
#include "service/lifecycle/LifecycleStore.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT LIFECYCLE_E_STATUS = HRESULT(0x80047BF4u);
inline constexpr HRESULT LIFECYCLE_E_NOT_ATTEMPTED = HRESULT(0x80047600u);

// UTC in 100-nanosecond units since 1601-01-01.
using FileTimeSource = uint64_t (*)();
uint64_t CurrentFileTime();

class CLifecycleGroup {
public:
    CLifecycleGroup(const WCHAR* configurationKey, const WCHAR* configurationFactsKey,
                    const WCHAR* stateKey, const WCHAR* stateFactsKey);
    CLifecycleGroup(const CLifecycleGroup&) = delete;
    CLifecycleGroup& operator=(const CLifecycleGroup&) = delete;

    // A missing key or value gives VXSESSION_E_ABSENT; the state is untouched.
    HRESULT Load();
    const CStringW& UrlBase() const { return m_urlBase; }
    const CStringW& UrlResource() const { return m_urlResource; }
    const CStringW& Verb() const { return m_verb; }
    uint64_t Period() const { return m_period; }
    uint64_t Time() const { return m_time; }
    const CFactValues& WatchedFacts() const { return m_watchedFacts; }
    const CFactValues& StoredFacts() const { return m_storedFacts; }
    // The next snapshot key, wrapping from 8 to 1.
    HRESULT SaveFacts(const CFactValues& facts, const DWORD* factSet);
    HRESULT SetTime(uint64_t now);
    // The snapshot first, so that it is visible before the counter naming it.
    HRESULT Commit();

private:
    CStringW SnapshotKey(uint32_t counter) const;

    CStringW m_configurationKey;
    CStringW m_configurationFactsKey;
    CStringW m_stateKey;
    CStringW m_stateFactsKey;
    CSettingsSession m_stateSession;
    CSettingsSession m_snapshotSession;
    CStringW m_urlBase;
    CStringW m_urlResource;
    CStringW m_verb;
    uint64_t m_period = 0;
    CFactValues m_watchedFacts;
    uint64_t m_time = 0;
    uint32_t m_factsCounter = 0;
    CFactValues m_storedFacts;
    HRESULT m_status = S_OK;
    bool m_snapshotWritten = false;
};

class CBVCMaster {
public:
    // The pass time's source; null restores the system clock.
    static void SetFileTimeSource(FileTimeSource source);

    // One reporting pass; it has no result.
    void Run(IBVCFactProvider& provider);
    // 0 when present and true, 1 when present and false, else a failure.
    static HRESULT ReadRunOnDemand();
    static HRESULT SetRunOnDemand(bool value);
    // creationTime null: the reply is not read.
    static HRESULT PostFacts(const WCHAR* verb, const WCHAR* urlBase, const WCHAR* urlResource,
                             const CFactSet& facts, CStringW* creationTime);

    // Creates and renews the machine id and the provider's stamp at the start
    // of a pass (the file mutex stays held), and publishes the machine id to
    // the registry when asked; publishResult is that step's outcome.
    static HRESULT GetMachineIdentifiers(IBVCFactProvider& provider, const WCHAR* providerName,
                                         HRESULT valueResult, const CStringW& value,
                                         CBVCGlobal& store, bool publish, HRESULT& publishResult);
    // The key keeps only the permissions it inherits.
    static HRESULT ResetRegistryKeyAccess(const CStringW& path);
};

#pragma GCC visibility pop
