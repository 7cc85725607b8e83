// The plug-in's network, pause and service-event handling: the network state
// it publishes for every module and passes on to the engine, the user's
// pause of every vault, the host's events, and the four service events that
// the engine raises when the back end rejects an account or a vault.
#include <unistd.h>

#include "include/EventLogWriter.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VorIpcClient.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "service/core/Binder.h"
#include "service/core/Dispatcher.h"
#include "service/core/KXSvcPlugin.h"
#include "service/core/SSORetryHandler.h"
#include "service/core/ServerStatus.h"
#include "service/core/VaultList.h"
#include "service/fileops/FolderUtil.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

// The address comes from GetCallerAddress, so the report names a place in the code and not just
// the result. In its one use here the severity is 1 for a session change and 0 for a power change.
void ReportOccurrence(HRESULT hr, uint32_t severity) {
    void* address = nullptr;
    GetCallerAddress(&address);
    vxLib::CErrorReport().Report(address, hr, severity);
}

// The string has to be readable from the source and accepted by the target under the same key, or
// the result is false. If only the write fails, value is already filled, so callers go by the
// result and not by the text.
bool CopyString(IVorDataObject* from, IVorDataObject* to, DWORD key, std::u16string& value) {
    return ReadRequestString(from, key, value) &&
           SUCCEEDED(DispatcherSetString(to, key, value));
}

}  // namespace

// State 0 is the only one that gives a success code. PublishNetworkState uses just this split
// between success and failure, so a state not listed here counts as a network that does not work.
HRESULT NetworkStateToResult(int32_t state) {
    switch (state) {
        case 0:
            return S_OK;
        case 1:
        case 2:
            return HRESULT(0x800704CFu);
        case 3:
            return HRESULT(0x80070422u);
        case 4:
            return HRESULT(0x80070015u);
        default:
            return E_UNEXPECTED;
    }
}

// --- Network -------------------------------------------------------------------------

HRESULT CKXSvcPlugin::StartNetworkMonitor() {
    // The timers have to run before the monitor is created, because Create is given them. A thread
    // that already runs is kept, so a second start does not fail here.
    if (!m_networkTimers.IsRunning() && !m_networkTimers.Start()) {
        TraceError(kTrace, u"Initialize: the network timer thread did not start");
        return E_FAIL;
    }
    CNetworkMonitor* monitor = nullptr;
    HRESULT hr = CNetworkMonitor::Create(m_networkTimers, &monitor);
    if (FAILED(hr) || !monitor) {
        TraceError(kTrace, u"Initialize: no network monitor: 0x%08X", uint32_t(hr));
        // A success code with no monitor still has to end as a failure, otherwise the null pointer
        // would be attached and then started.
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    {
        std::lock_guard guard(m_lock);
        // Attach takes over the reference that Create handed out. The member is set before Start,
        // so a change reported while the monitor starts finds a monitor that PublishNetworkState
        // can ask.
        m_networkMonitor.Attach(monitor);
    }
    // Called without m_lock, because the sink's OnNetworkChange takes that lock and may be entered
    // before Start returns.
    hr = monitor->Start(static_cast<INetworkChangeSink*>(this));
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: the network monitor did not start: 0x%08X",
                   uint32_t(hr));
        return hr;
    }
    // Under the lock, as every later publication: the monitor may already
    // report a change.
    std::lock_guard guard(m_lock);
    // PublishNetworkState takes m_lock again on the same thread, and so do the handlers it calls.
    // The lock must therefore stay a recursive one.
    PublishNetworkState(kNetworkAskMonitor);
    return S_OK;
}

// The monitor is moved out under the lock and stopped outside it, so a change report that waits
// for m_lock can finish. The timers stop last, since the monitor was created on them. A later call
// from the destructor finds no monitor and only stops the timers.
void CKXSvcPlugin::StopNetworkMonitor() {
    vxLib::CVorPtr<CNetworkMonitor> monitor;
    {
        std::lock_guard guard(m_lock);
        monitor.Attach(m_networkMonitor.Detach());
    }
    if (monitor) {
        monitor->Stop();
    }
    m_networkTimers.Stop(INFINITE);
}

// Works out the state, stores it for GetNetworkState, and tells the engine only when the network
// goes from working to not working or back. A request other than kNetworkAskMonitor does not ask
// the monitor and counts as connected.
int32_t CKXSvcPlugin::PublishNetworkState(int32_t request) {
    std::lock_guard guard(m_lock);
    // The default is connected: with no monitor, or one that cannot answer, the service goes on
    // working instead of holding every vault back on a guess.
    uint8_t connected = 1;
    if (request == kNetworkAskMonitor && m_networkMonitor) {
        const HRESULT hr = m_networkMonitor->GetState(connected);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Network state not known: 0x%08X", uint32_t(hr));
            connected = 1;
        }
    }
    const int32_t previous = m_networkState;
    const int32_t state = connected ? kNetworkUp : kNetworkDown;
    const bool worked = SUCCEEDED(NetworkStateToResult(previous));
    const bool works = SUCCEEDED(NetworkStateToResult(state));
    bool announce = false;
    CSettingsAccess settings;
    if (worked != works) {
        // The first publication after kNetworkUnknown is written but not announced. Without this
        // test a plain start-up would run OnNetworkUp or OnNetworkDown as if the network had just
        // changed.
        announce = previous != kNetworkUnknown;
        settings.SetDwordNoNotify(NS_TARVO_UTILS::kNetworkStateKey,
                                  NS_TARVO_UTILS::kNetworkStateValue, works ? 1 : 0);
    } else if (previous == kNetworkUnknown) {
        // On the first publication the value is written even though the result did not change, so
        // that readers of the setting find one.
        settings.SetDwordNoNotify(NS_TARVO_UTILS::kNetworkStateKey,
                                  NS_TARVO_UTILS::kNetworkStateValue, 0);
    }
    // The state and the activity flag are set before the handlers below run, so whatever those set
    // going already sees the new state.
    m_networkState = state;
    m_activity->networkUp = works;
    if (announce) {
        LogEventInformation(u"Network state is %s", works ? u"enabled" : u"disabled");
        // Both handlers run while m_lock is held. Their results are dropped here; they trace a
        // dispatcher failure themselves.
        works ? OnNetworkUp() : OnNetworkDown();
    }
    return state;
}

int32_t CKXSvcPlugin::GetNetworkState() {
    std::lock_guard guard(m_lock);
    return m_networkState;
}

// The report carries no state of its own, so the monitor is asked again. Two reports of the same
// state are harmless, because the second finds nothing changed and announces nothing.
HRESULT CKXSvcPlugin::OnNetworkChange() {
    std::lock_guard guard(m_lock);
    PublishNetworkState(kNetworkAskMonitor);
    return S_OK;
}

// The operations manager takes its vaults up again before the dispatcher is told. Either may still
// be null during start-up; with no dispatcher the answer is E_UNEXPECTED, though the manager has
// been called by then.
HRESULT CKXSvcPlugin::OnNetworkUp() {
    std::lock_guard guard(m_lock);
    if (m_manager) {
        m_manager->ReactivateAllVaults();
    }
    if (!m_dispatcher) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = m_dispatcher->OnNetworkUp();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Network up not handled: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// The counterpart of OnNetworkUp: the manager's operations are aborted first, then the dispatcher
// hears of it. A missing manager is skipped, a missing dispatcher gives E_UNEXPECTED.
HRESULT CKXSvcPlugin::OnNetworkDown() {
    std::lock_guard guard(m_lock);
    if (m_manager) {
        m_manager->AbortAll();
    }
    if (!m_dispatcher) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = m_dispatcher->OnNetworkDown();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Network down not handled: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// --- Pause ---------------------------------------------------------------------------

HRESULT CKXSvcPlugin::PublishPauseState() {
    vxLib::CVorPtr<ISettingsManager> manager;
    HRESULT hr = m_settingsRef.Acquire(&manager);
    if (FAILED(hr) || !manager) {
        return FAILED(hr) ? FactoryResultToHResult(hr) : E_NOINTERFACE;
    }
    vxLib::CVorPtr<ISettingsEvents> events;
    // The interface is asked for before anything is read or created, so a settings manager that
    // cannot report changes leaves the settings untouched.
    if (FAILED(manager->QueryInterface(IID_ISettingsEvents, reinterpret_cast<void**>(&events))) ||
        !events) {
        return E_NOINTERFACE;
    }
    CSettingsAccess settings;
    DWORD value = 0;
    // A value that is missing or cannot be read means not paused, and it is created as 0. A
    // failure to create it is only traced, because the subscription is on the key and can still be
    // tried.
    if (FAILED(settings.GetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue,
                                 value))) {
        value = 0;
        hr = settings.SetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue, 0,
                               false);
        if (FAILED(hr)) {
            TraceError(kTrace, u"PauseSyncState not created: 0x%08X", uint32_t(hr));
        }
    }
    DWORD cookie = 0;
    // The cookie is what CancelPauseSubscription needs later. When this fails, the function
    // returns before ApplyPauseState, and Initialize traces the failure and carries on without
    // following the pause.
    hr = events->Subscribe(NS_TARVO_UTILS::kPauseSyncKey, 0, 0,
                           static_cast<ISettingsChangeCallback*>(this), 0, &cookie);
    if (FAILED(hr)) {
        TraceError(kTrace, u"KX\\PauseSync not subscribed: 0x%08X", uint32_t(hr));
        return FactoryResultToHResult(hr);
    }
    ApplyPauseState(value != 0);
    std::lock_guard guard(m_lock);
    m_pauseSubscription = events.Get();
    m_pauseCookie = cookie;
    return S_OK;
}

// Interface and cookie leave the members together under the lock, so two callers cannot cancel the
// same subscription. Unsubscribe runs outside the lock because the change callback takes m_lock in
// ApplyPauseState.
void CKXSvcPlugin::CancelPauseSubscription() {
    vxLib::CVorPtr<ISettingsEvents> events;
    DWORD cookie = 0;
    {
        std::lock_guard guard(m_lock);
        events.Attach(m_pauseSubscription.Detach());
        cookie = std::exchange(m_pauseCookie, 0);
    }
    if (!events) {
        return;
    }
    const HRESULT hr = events->Unsubscribe(cookie);
    if (FAILED(hr)) {
        TraceError(kTrace, u"KX\\PauseSync subscription not cancelled: 0x%08X", uint32_t(hr));
    }
}

// The notification only says which key changed, so the value is read afresh. Changes of other
// keys, and a null path, answer S_OK and leave the pause state alone.
HRESULT CKXSvcPlugin::OnPauseSyncSettingChanged(const WCHAR* keyPath) {
    if (!keyPath) {
        TraceWarning(kTrace, u"A settings change without its key");
        return S_OK;
    }
    std::u16string_view path(keyPath);
    // Leading backslashes are dropped and case is ignored, so \KX\Name and kx\name would compare
    // as the same key.
    while (!path.empty() && path.front() == u'\\') {
        path.remove_prefix(1);
    }
    if (CompareNoCase(path, std::u16string_view(NS_TARVO_UTILS::kPauseSyncKey)) != 0) {
        return S_OK;
    }
    DWORD value = 0;
    if (FAILED(CSettingsAccess().GetDword(NS_TARVO_UTILS::kPauseSyncKey,
                                          NS_TARVO_UTILS::kPauseSyncValue, value))) {
        // A value that was deleted or cannot be read counts as 0, which resumes the vaults just as
        // an explicit 0 does.
        value = 0;
    }
    ApplyPauseState(value != 0);
    return S_OK;
}

// The whole change runs under m_lock, so a pause and a resume cannot interleave. The early return
// makes repeated notifications of the same value free of effect.
void CKXSvcPlugin::ApplyPauseState(bool paused) {
    std::lock_guard guard(m_lock);
    if (paused == m_paused) {
        return;
    }
    m_paused = paused;
    // Set before the engine is called: the probe that Initialize installs asks this same activity
    // object whether work may run.
    m_activity->paused = paused;
    // Resuming goes through the dispatcher alone. Sign-on retries cancelled by the pause are not
    // put back here.
    if (!paused) {
        if (m_dispatcher) {
            const HRESULT hr = m_dispatcher->ResumeAll();
            if (FAILED(hr)) {
                TraceError(kTrace, u"Resume of every vault: 0x%08X", uint32_t(hr));
            }
        }
        return;
    }
    // The vaults are paused before the operations are aborted; the other way round, a vault not
    // yet paused could start new ones behind the abort. A failed PauseAll is traced and the abort
    // still runs.
    if (m_dispatcher) {
        const HRESULT hr = m_dispatcher->PauseAll();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Pause of every vault: 0x%08X", uint32_t(hr));
        }
    }
    if (m_manager) {
        m_manager->AbortAll();
    }
    if (m_ssoRetry) {
        m_ssoRetry->CancelAll();
    }
}

bool CKXSvcPlugin::IsPaused() {
    std::lock_guard guard(m_lock);
    return m_paused;
}

// --- Host events -----------------------------------------------------------------------

HRESULT CKXSvcPlugin::OnHostEvent(REFGUID eventId, IVorBase* data) {
    // The data is checked before the event id, so even an event that would only be traced answers
    // E_INVALIDARG when its data is null or not a data object.
    vxLib::CVorPtr<IVorDataObject> values;
    if (!data || FAILED(data->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&values))) ||
        !values) {
        return E_INVALIDARG;
    }
    const bool session = eventId == kHostEventSessionChange;
    // Ids other than the session and power changes are traced and answered with S_OK, so the host
    // does not take an event without a handler for an error.
    if (!session && eventId != kHostEventPowerChange) {
        TraceInfo(kTrace, u"Host event %s", GuidToString(eventId).c_str());
        return S_OK;
    }
    int32_t value = 0;
    // The type is compared first, so only a value stored as a signed 32-bit integer is accepted.
    // Another type is treated like a missing value and answers ERROR_NOT_FOUND as an HRESULT.
    if (values->GetType(kHostEventKeyValue) != VorTypeInt32 ||
        !values->GetInt32(kHostEventKeyValue, &value)) {
        const HRESULT missing = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        TraceError(kTrace, u"Host event %s without its value", GuidToString(eventId).c_str());
        ReportOccurrence(missing, session ? 1 : 0);
        return missing;
    }
    TraceInfo(kTrace, u"Host event %s: %d", GuidToString(eventId).c_str(), value);
    return S_OK;
}

// --- Service events ----------------------------------------------------------------------

HRESULT CServiceEventCallback::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorGlobalEventSink;
    return AnswerQuery(out, known ? static_cast<IVorGlobalEventSink*>(this) : nullptr);
}

// The owner is called with no lock or check, so the subscription must end before the plug-in does.
// Stop and the destructor both begin with UnsubscribeEvents for that reason.
HRESULT CServiceEventCallback::OnEvent(REFGUID eventId, uint32_t, IVorDataObject* data) {
    return m_owner->OnServiceEvent(eventId, data);
}

// All or nothing: each id in kServiceEventRows gets its own callback object, and the first failure
// takes back those already subscribed. m_events is set only when every row was accepted.
HRESULT CKXSvcPlugin::SubscribeEvents() {
    vxLib::CVorPtr<IVorGlobalEventManager> events;
    HRESULT hr = CreateGlobalEventObject(GetObjectManager(), &events);
    if (FAILED(hr) || !events) {
        TraceError(kTrace, u"No global-event object: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? FactoryResultToHResult(hr) : E_POINTER;
    }
    for (const GUID& eventId : kServiceEventRows) {
        CServiceEventCallback* callback = new (std::nothrow) CServiceEventCallback(this);
        if (!callback) {
            events->UnsubscribeAll();
            return E_OUTOFMEMORY;
        }
        // This reference keeps the callback alive during Subscribe. After the release only the
        // subscription's own reference is left, so a refused callback is freed here.
        callback->InternalAddRef();
        hr = events->Subscribe(eventId, 1, callback);
        callback->InternalRelease();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Service event %s not subscribed: 0x%08X",
                       GuidToString(eventId).c_str(), uint32_t(hr));
            events->UnsubscribeAll();
            return hr;
        }
    }
    std::lock_guard guard(m_lock);
    m_events = events.Get();
    return S_OK;
}

// The member is emptied under the lock and the call made outside it, so an event still being
// handled can take m_lock. A second call finds nothing to do.
void CKXSvcPlugin::UnsubscribeEvents() {
    vxLib::CVorPtr<IVorGlobalEventManager> events;
    {
        std::lock_guard guard(m_lock);
        events.Attach(m_events.Detach());
    }
    if (events) {
        events->UnsubscribeAll();
    }
}

HRESULT CKXSvcPlugin::OnServiceEvent(REFGUID eventId, IVorDataObject* data) {
    if (!data) {
        TraceError(kTrace, u"Service event %s without data", GuidToString(eventId).c_str());
        return S_OK;
    }
    // These events remove accounts and delete their data: only the service
    // itself raises them, and anyone else's are dropped.
    uint32_t raiser = 0;
    // Uid 0 passes as well as the service's own effective uid. With the service running as 501,
    // raisers 0 and 501 go on to HandleServiceEvent and 502 gets KXSVC_E_DENIED, as does an event
    // that names no raiser.
    if (!data->GetUInt32(kGlobalEventRaiserUidKey, &raiser) ||
        (raiser != 0 && raiser != uint32_t(geteuid()))) {
        TraceError(kTrace, u"Service event %s from uid %u dropped", GuidToString(eventId).c_str(),
                   raiser);
        return KXSVC_E_DENIED;
    }
    return HandleServiceEvent(eventId, data);
}

// Works on a new data object that holds only the three ids, so nothing else in the event reaches
// the command handlers or the user's session.
HRESULT CKXSvcPlugin::HandleServiceEvent(REFGUID eventId, IVorDataObject* data) {
    try {
        vxLib::CVorPtr<IVorDataObject> copy;
        if (!NS_TARVO_UTILS::CreateDataObject(&copy) || !copy) {
            return E_OUTOFMEMORY;
        }
        std::u16string sid, account, vault;
        // All three ids are required, whichever event it is. One that is missing ends the event
        // before any vault is paused or account removed.
        if (!CopyString(data, copy, kKeyAccount, account) ||
            !CopyString(data, copy, kKeySid, sid) || !CopyString(data, copy, kKeyVault, vault)) {
            TraceError(kTrace, u"Service event %s without its ids", GuidToString(eventId).c_str());
            return E_FAIL;
        }
        std::u16string userName;
        // Read before the branches that remove the account, since its settings may be gone
        // afterwards. The result is not checked, so an unreadable name leaves the text empty.
        CUserSettingsKey(sid.c_str(), account.c_str()).GetUserName(userName);

        if (eventId == kPauseVaultEvent) {
            // The dispatcher comes from CopyMembers so that PauseVault runs without m_lock held.
            vxLib::CVorPtr<CDispatcher> dispatcher = CopyMembers().dispatcher;
            if (!dispatcher) {
                return E_UNEXPECTED;
            }
            const HRESULT hr = dispatcher->PauseVault(copy);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Vault %s not paused: 0x%08X", vault, uint32_t(hr));
                return hr;
            }
            // The notice fields are added only after the pause succeeded, so the session is not
            // told of a pause that did not happen.
            if (!copy->SetInt32(kKeyFlag, kNoticeVaultPaused) || !copy->SetUInt8(kKeyPath, 1)) {
                return E_OUTOFMEMORY;
            }
            SendToUserSessionPlugin(kPluginServiceNotice, copy);
            return S_OK;
        }
        if (eventId == kTokenNoticeEvent) {
            // This event only informs the user's session; no vault or account is changed in this
            // branch.
            if (!copy->SetInt32(kKeyFlag, kNoticeToken)) {
                return E_OUTOFMEMORY;
            }
            SendToUserSessionPlugin(kPluginServiceNotice, copy);
            return S_OK;
        }
        const bool remove = eventId == kRemoveAccountEvent;
        if (!remove && eventId != kDeleteAccountDataEvent) {
            return S_OK;
        }
        if (remove) {
            // The handler is called directly with the copied ids as its request. There is no peer
            // and no place for a reply, because no client is waiting.
            CmdRemoveAccount(nullptr, copy, nullptr);
        } else {
            // The flag has to go in before the call, as the same object is the handler's request.
            // It is stored as an 8-bit value, while the notices above store theirs under this key
            // as 32 bits.
            if (!copy->SetUInt8(kKeyFlag, 1)) {
                return E_OUTOFMEMORY;
            }
            CmdDeleteAccountData(nullptr, copy, nullptr);
        }
        SendToUserSessionPlugin(kPluginAccountRemoved, copy);
        SendUserSessionEventWithText(
            sid, account, vault,
            remove ? kUserSessionAccountRemovedByServer : kUserSessionAccountDataDeleted,
            userName.c_str());
        return S_OK;
    } catch (const std::bad_alloc&) {
        // The string copies can throw. Turning that into a result here keeps the exception from
        // leaving through the event callback.
        return E_OUTOFMEMORY;
    }
}

// Sets the four engine parts under one hold of the lock, so CopyMembers cannot return a mix of old
// and new ones. Null is accepted, and the users of these members in this code test for it.
void CKXSvcPlugin::AttachEngine(CDispatcher* dispatcher, CBinder* binder,
                                IFileFolderOperationsManager* manager,
                                CSSORetryHandler* ssoRetry) {
    std::lock_guard guard(m_lock);
    m_dispatcher = dispatcher;
    m_binder = binder;
    m_manager = manager;
    m_ssoRetry = ssoRetry;
}
