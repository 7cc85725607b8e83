/*
 * Synchronises the node databases with the service in the background. Requests from callers and
 * push updates become queue entries, each marking its account in the settings store before it is
 * queued. One worker thread takes the entries, may hold them back for a delay, executes them and
 * requeues failures with a growing delay. The manager also hands out one transport per account and
 * keeps per-account rounds that count path results and post notifications. m_lock guards settings,
 * transports and rounds; m_lockPush guards the push client. Initialize has to succeed before
 * requests are made, and Stop joins the worker before the event subscription and configuration go.
 */
#include "nodestore/sync/SyncMgr.h"

#include "include/DataObjectHelpers.h"
#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/UserSettings.h"
#include "include/VorIpcClient.h"
#include "nodestore/sync/PushLink.h"

#include "nodestore/utils/ConfigLoader.h"
#include "nodestore/Common/NodeBankDB.h"
#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SyncEntryGetChanges.h"
#include "nodestore/sync/SyncEntryPutChanges.h"
#include "nodestore/utils/ObjectLoader.h"
#include "nodestore/utils/ResultCodes.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "schema/common/WireParse.h"

namespace Nimbol {

namespace nb = vxschema::nodebank;

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("SyncMgr");
    return source;
}

// Rounds and forced resyncs are keyed by the exact account text, so two spellings that differ in
// case are two accounts here. The machine is the empty key.
std::u16string RoundKey(std::u16string_view account) {
    return std::u16string(account);
}

// The machine, whose account is empty, gets the bare name "MACHINE"; an account "ann" gets
// "MACHINEann", and a group "g1", passed in as "#g1", gets "MACHINE#g1".
std::u16string RequestMarkName(std::u16string_view account) {
    return u"MACHINE" + std::u16string(account);
}

// "Sync" under the node bank's registration key; a failure when the key or
// the value is missing.
HRESULT ReadSyncSwitch(CVxSettingsUtils* store, bool* enabled) {
    DWORD value = 0;
    HRESULT hr = store->OpenKey(kKeyRegistrationNodeBank, false);
    if (SUCCEEDED(hr)) {
        hr = store->GetDword(u"Sync", &value);
    }
    // On a failure *enabled is left alone, so the default the caller put there stays in force.
    if (SUCCEEDED(hr)) {
        *enabled = value != 0;
    }
    return hr;
}

// Hands the changes of the node bank's registration key to the agent until
// it is released.
class SyncSwitchWatch final : public IUserSettingsSubscriber {
public:
    // The owner is held as a plain pointer, so the watch has to be gone before the manager is.
    // Stop sees to that by releasing it first.
    explicit SyncSwitchWatch(CSyncMgr* owner) : m_owner(owner) {}
    ~SyncSwitchWatch() {
        if (m_events && m_cookie != 0) {
            m_events->Unsubscribe(m_cookie);
        }
    }
    // Each step runs only if the one before it succeeded and gave an object. A null object with a
    // success code falls through to the end, where the cookie is still 0, and is answered with
    // E_FAIL.
    HRESULT Start() {
        vxLib::CVorPtr<ISettingsManager> manager;
        HRESULT hr = m_settingsRef.Acquire(&manager);
        if (SUCCEEDED(hr) && manager) {
            hr = manager->QueryInterface(IID_ISettingsEvents, reinterpret_cast<void**>(&m_events));
        }
        CSettingsChangeCallback* callback = nullptr;
        if (SUCCEEDED(hr) && m_events) {
            hr = CreateModuleObject(&callback);
        }
        if (SUCCEEDED(hr) && callback) {
            // Bound before the subscription is made, because a change may be delivered as soon as
            // Subscribe has taken the callback.
            callback->Bind(this, &IUserSettingsSubscriber::OnUserKeyChanged);
            hr = m_events->Subscribe(kKeyRegistrationNodeBank, 0, 0, callback, 0, &m_cookie);
            callback->Release();  // the settings manager holds its own reference
        }
        if (FAILED(hr) || m_cookie == 0) {
            TraceWarning(Source(), "\"Sync\" is not watched (0x%08X)", uint32_t(hr));
            return FAILED(hr) ? hr : E_FAIL;
        }
        return S_OK;
    }
    void OnUserKeyChanged() override { m_owner->OnSettingsChanged(); }
    void OnUserSubKeyChanged() override {}

private:
    CSyncMgr* m_owner;
    CSettingsManagerRef m_settingsRef;
    vxLib::CVorPtr<ISettingsEvents> m_events;
    DWORD m_cookie = 0;
};

}  // namespace

// The callback of the global-event subscription. The event module holds it
// and may deliver on its own thread while the manager stops: Stop detaches
// the manager, which waits for a delivery under way.
class CSyncEventSink final : public IVorGlobalEventSink, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorGlobalEventSink;
        return AnswerQuery(out, known ? static_cast<IVorGlobalEventSink*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // The sink's lock is held through the owner's handler, which takes the manager's m_lock. The
    // order is therefore sink first, manager second: calling SetOwner while holding the manager's
    // m_lock could deadlock with a delivery.
    HRESULT OnEvent(REFGUID eventId, uint32_t number, IVorDataObject* data) override {
        std::lock_guard lock(m_lock);
        return m_owner ? m_owner->OnGlobalEvent(eventId, number, data) : S_OK;
    }
    void SetOwner(CSyncMgr* owner) {
        std::lock_guard lock(m_lock);
        m_owner = owner;
    }

private:
    std::mutex m_lock;
    CSyncMgr* m_owner = nullptr;
};

// A manual-reset event: once Stop sets it, it stays set for the worker's idle wait, the look
// before each entry, the delay wait and the rate-limit wait alike.
CSyncMgr::CSyncMgr() : m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CSyncMgr::~CSyncMgr() {
    Stop();
    if (m_hStop) {
        CloseHandle(m_hStop);
    }
}

// Builds everything the worker needs and starts the thread last, so that it never runs on half-set
// members. The accounts object and a push client given by the caller are kept as plain pointers
// and have to outlive their use here.
HRESULT CSyncMgr::Initialize(std::shared_ptr<CNodeBankDB> db, ISyncAccounts* accounts,
                             IPushClientLink* pushClient, std::u16string serviceUrl,
                             std::u16string origin, const SyncSettings& settings) {
    if (!db || !accounts) {
        return E_INVALIDARG;
    }
    try {
        auto manager = std::make_unique<CNodeBankMgr>(db);
        // The node bank manager is made in a local first: if its creation fails, no member has
        // been touched yet.
        HRESULT hr = manager->OnCreate();
        if (FAILED(hr)) {
            return hr;
        }
        manager->SetNoSyncOnChange(true);
        hr = RegisterTransportClasses();
        if (FAILED(hr)) {
            TraceWarning(Source(), "Transport classes not registered (0x%08X)", uint32_t(hr));
        }
        // Without a link of the caller's, the runtime's push client; none
        // is tolerated (push registrations then fail).
        std::unique_ptr<IPushClientLink> ownPushClient;
        if (!pushClient) {
            ownPushClient = CVorPushLink::Create();
            pushClient = ownPushClient.get();
        }
        {
            std::lock_guard lock(m_lock);
            m_spDB = db;
            m_spMgr = std::move(manager);
            m_pAccounts = accounts;
            m_sServiceUrl = std::move(serviceUrl);
            m_sOrigin = std::move(origin);
            m_settings = settings;
        }
        {
            std::lock_guard lock(m_lockPush);
            m_pPushClient = pushClient;
            m_ownPushClient = std::move(ownPushClient);
        }
        hr = SubscribeGlobalEvents();
        if (FAILED(hr)) {
            return hr;
        }
        // The database now knows this manager by a plain pointer, which Stop takes back.
        db->SetSyncManager(this);
        // The loader gets pointers to the three fields inside m_settings, with the caller's values
        // as defaults, and is handed m_lock, the lock that guards them. It has to be stopped
        // before the manager goes, which Stop does.
        auto config = std::make_shared<CConfigLoader>(m_spMgr.get());
        config->AddValue(u"delaySyncInterval", &m_settings.delaySyncInterval,
                         settings.delaySyncInterval);
        config->AddValue(u"delayCutOffSyncInterval", &m_settings.delayCutOffSyncInterval,
                         settings.delayCutOffSyncInterval);
        config->AddValue(u"maxSyncFailSleepInterval", &m_settings.maxSyncFailSleepInterval,
                         settings.maxSyncFailSleepInterval);
        hr = config->Start(kPathAgentSettings, &m_lock, kPathAgentSettingsLocal);
        if (FAILED(hr)) {
            TraceWarning(Source(), "Agent settings not read from the nodes (0x%08X)", uint32_t(hr));
        }
        {
            std::lock_guard lock(m_lock);
            m_spConfig = std::move(config);
        }
        auto watch = std::make_shared<SyncSwitchWatch>(this);
        // A failed watch does not fail the start: the manager then keeps the machine switch it was
        // given in the settings.
        if (SUCCEEDED(watch->Start())) {
            std::lock_guard lock(m_lock);
            m_spSyncSwitchWatch = std::move(watch);
        }
        // The stop event is still set after an earlier Stop. Without the reset a manager
        // initialised again would start a worker that leaves its loop at once.
        ResetEvent(m_hStop);
        m_bStopped = false;
        m_worker = std::thread([this] { Run(); });
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        // std::thread throws std::system_error when no thread can be started. The subscription and
        // the database's link are in place by then; Stop, which the destructor calls too, undoes
        // them.
        return HRESULT(0x8007041Eu);
    }
}

// Takes the parts down in dependency order: the watch, the worker, the event subscription, the
// configuration, the databases and last the push client. A second call, such as the destructor's
// after an explicit Stop, finds the thread joined and the moved members empty.
void CSyncMgr::Stop() {
    std::shared_ptr<void> watch;
    {
        std::lock_guard lock(m_lock);
        watch = std::move(m_spSyncSwitchWatch);
    }
    // Outside the lock: a change being delivered takes it.
    watch.reset();
    // Set before the join: the worker may be in a wait without a time limit, and this event is
    // what ends it. An entry being executed runs to its end first.
    SetEvent(m_hStop);
    if (m_worker.joinable()) {
        m_worker.join();
    }
    UnsubscribeGlobalEvents();
    std::shared_ptr<CNodeBankDB> db;
    std::shared_ptr<CConfigLoader> config;
    {
        std::lock_guard lock(m_lock);
        db = m_spDB;
        config = std::move(m_spConfig);
    }
    if (config) {
        config->Stop();
    }
    if (db) {
        db->UnregisterAllDBsFromSync();
        // Another manager may have taken this one's place at the database in the meantime; its
        // link is left as it is.
        if (db->GetSyncManager() == this) {
            db->SetSyncManager(nullptr);
        }
    }
    std::unique_ptr<IPushClientLink> ownPushClient;
    {
        std::lock_guard lock(m_lockPush);
        // Only the manager's own push client is dropped. One given by the caller belongs to the
        // caller and stays set.
        if (m_ownPushClient) {
            m_pPushClient = nullptr;
            ownPushClient = std::move(m_ownPushClient);
        }
    }
    {
        std::lock_guard lock(m_lock);
        m_bRunning = false;
        // Lets WaitUntilIdle return even with entries left in the queue, since no worker will take
        // them any more.
        m_bStopped = true;
        m_idle.notify_all();
    }
    // Outside the lock: a delivery on its way may be waiting for it.
    ownPushClient.reset();
}

// Fills in what the settings store holds. Apart from the rate-limit wait, a field whose key or
// value is missing keeps what the caller put there, so the caller sets the defaults first. Only a
// store that cannot be opened is a failure.
HRESULT ReadSyncSettings(SyncSettings* settings) {
    if (!settings) {
        return E_POINTER;
    }
    CVxSettingsUtils store;
    HRESULT hr = store.Init();
    if (FAILED(hr)) {
        return hr;
    }
    DWORD value = 0;
    ReadSyncSwitch(&store, &settings->machineSyncEnabled);
    if (SUCCEEDED(store.OpenKey(kKeyAgentComm, false))) {
        DWORD useRateLimit = 0;
        // The rate-limit wait is in milliseconds, as the worker passes it to a wait. With
        // useRateLimit on, a missing or zero rateLimitTimeout gives 21600000, which is 6 hours (6
        // * 3600 * 1000).
        if (SUCCEEDED(store.GetDword(u"useRateLimit", &useRateLimit)) && useRateLimit != 0) {
            DWORD wait = 0;
            settings->rateLimitWait =
                SUCCEEDED(store.GetDword(u"rateLimitTimeout", &wait)) && wait != 0 ? wait
                                                                                    : 21600000;
        } else {
            // With useRateLimit off or missing, "timeout" is taken instead. If that is missing too
            // the wait is 0 and a rate-limited entry is requeued without a pause.
            settings->rateLimitWait = SUCCEEDED(store.GetDword(u"timeout", &value)) ? value : 0;
        }
    }
    if (SUCCEEDED(store.OpenKey(kKeyAgentNodeBank, false))) {
        std::u16string filter;
        if (SUCCEEDED(store.GetString(u"userNodebankFilter", &filter))) {
            settings->userNodebankFilter = filter;
        }
        if (SUCCEEDED(store.GetString(u"machineNodebankFilter", &filter))) {
            settings->machineNodebankFilter = filter;
        }
        if (SUCCEEDED(store.GetDword(u"challRetry", &value))) {
            settings->challengeRetry = value;
        }
    }
    return S_OK;
}

// Reads the switch again from the store and takes m_lock only to write the result. QueueSyncEntry
// looks at it for each new request for the machine.
void CSyncMgr::OnSettingsChanged() {
    // A missing key or value leaves the machine syncing.
    bool enabled = true;
    CVxSettingsUtils store;
    if (SUCCEEDED(store.Init())) {
        ReadSyncSwitch(&store, &enabled);
    }
    std::lock_guard lock(m_lock);
    m_settings.machineSyncEnabled = enabled;
}

SyncSettings CSyncMgr::Settings() {
    // Callers get a copy, so the values they work with stay consistent while the configuration
    // loader or the switch watch changes the originals.
    std::lock_guard lock(m_lock);
    return m_settings;
}

// Takes effect only when called before Initialize, which reads the given object once while
// subscribing.
void CSyncMgr::SetGlobalEvents(IVorGlobalEventManager* events) {
    std::lock_guard lock(m_lock);
    m_spGivenEvents = events;
}

// Without the events (no module, or no broker to reach) the agent still
// syncs: a transport whose account can no longer be used is dropped at its
// next request anyway. Only a callback that cannot be made fails.
HRESULT CSyncMgr::SubscribeGlobalEvents() {
    vxLib::CVorPtr<IVorGlobalEventManager> events;
    {
        std::lock_guard lock(m_lock);
        events = m_spGivenEvents;
    }
    HRESULT hr = S_OK;
    if (!events) {
        hr = CreateGlobalEventObject(GetObjectManager(), &events);
    }
    if (FAILED(hr) || !events) {
        TraceWarning(Source(), "No global events (0x%08X)", uint32_t(hr));
        return S_OK;
    }
    CSyncEventSink* sink = nullptr;
    if (FAILED(CreateModuleObject(&sink)) || !sink) {
        return E_OUTOFMEMORY;
    }
    // The owner is set before the subscription, so that an event delivered during Subscribe
    // already reaches the manager.
    sink->SetOwner(this);
    hr = events->Subscribe(kAccountTransportEvent, 1, sink);
    if (FAILED(hr)) {
        TraceWarning(Source(), "Account transport events not followed (0x%08X)", uint32_t(hr));
        // Detached before it is released, so that a reference held elsewhere cannot lead back to
        // this manager.
        sink->SetOwner(nullptr);
        sink->Release();
        return S_OK;
    }
    std::lock_guard lock(m_lock);
    // Both members are set together, so a sink in m_pEventSink implies an event manager in
    // m_spEvents. UnsubscribeGlobalEvents relies on that when it checks the sink alone.
    m_spEvents = events;
    m_pEventSink = sink;
    return S_OK;
}

void CSyncMgr::UnsubscribeGlobalEvents() {
    vxLib::CVorPtr<IVorGlobalEventManager> events;
    CSyncEventSink* sink = nullptr;
    {
        std::lock_guard lock(m_lock);
        // The reference moves from the member to the local without being counted again, and the
        // swap below empties the other member. A second call therefore finds no sink and returns.
        events.Attach(m_spEvents.Detach());
        std::swap(sink, m_pEventSink);
    }
    if (!sink) {
        return;
    }
    // Outside the lock: a delivery under way takes it.
    const HRESULT hr = events->Unsubscribe(kAccountTransportEvent, sink);
    if (FAILED(hr)) {
        TraceWarning(Source(), "Account transport events not left (0x%08X)", uint32_t(hr));
    }
    sink->SetOwner(nullptr);
    sink->Release();
}

// A maker replaces the creation of transports altogether. MakeTransport calls it with m_lock held,
// so it should not call back into methods of the manager that take that lock.
void CSyncMgr::SetTransportMaker(TransportMaker maker) {
    std::lock_guard lock(m_lock);
    m_transportMaker = std::move(maker);
}

// Finds the id and token first, then reuses or creates the account's transport and gives it fresh
// options. An empty account means the machine. *out is emptied at the start and filled only on
// success, so a failure leaves no earlier transport in it.
HRESULT CSyncMgr::MakeTransport(std::u16string_view account,
                                std::shared_ptr<IVorTransport>* out) {
    out->reset();
    uint64_t id = 0;
    HRESULT hr = m_pAccounts->GetNodeBankId(account, &id);
    // A successful answer with id 0 means there is no usable identity, and is turned into a
    // failure that tells the machine from an account.
    if (SUCCEEDED(hr) && id == 0) {
        hr = account.empty() ? NB_E_NO_MACHINE_ID : NB_E_ACCOUNT_NOT_USABLE;
    }
    std::u16string token;
    if (SUCCEEDED(hr)) {
        hr = m_pAccounts->GetToken(account, &token);
    }
    // Taken only now, so that the account calls above run without it. It is held to the end,
    // because the slot referred to below lives in the transport map.
    std::lock_guard lock(m_lock);
    if (FAILED(hr)) {
        // An account that can no longer be used starts over with a new
        // transport once it can.
        if (!account.empty()) {
            m_mapUserTransports.erase(std::u16string(account));
        }
        return hr;
    }
    // A maker's transport is asked for at every call: it is neither kept in the map nor given the
    // id and token. The checks above still apply to it.
    if (m_transportMaker) {
        *out = m_transportMaker(account);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    std::shared_ptr<IVorTransport>& held =
        account.empty() ? m_spMachineTransport : m_mapUserTransports[std::u16string(account)];
    if (!held) {
        hr = CreateTransport(account.empty(), &held);
        if (FAILED(hr)) {
            // The lookup above has already added an empty slot for the account; it is taken out
            // again.
            if (!account.empty()) {
                m_mapUserTransports.erase(std::u16string(account));
            }
            return hr;
        }
    }
    // The conversion gives nothing for text that is not valid UTF-16; such a token is reported as
    // an account problem and the transport stays as it was.
    const std::optional<std::string> tokenBytes = Utf16ToUtf8(token);
    if (!tokenBytes) {
        return NB_E_CHECK_ACCOUNT;
    }
    // Fresh options for every hand-out, from the options factory.
    IVorInstanceFactory* loader = GetObjectLoader();
    ITransportOptionsFactory* factory = nullptr;
    ITransportOptions* options = nullptr;
    hr = loader ? loader->CreateInstance(CLSID_TransportOptionsFactory, IID_ITransportOptionsFactory,
                                         reinterpret_cast<void**>(&factory))
                : NB_E_NO_OBJECT_MANAGER;
    if (SUCCEEDED(hr) && factory) {
        hr = factory->CreateTransportOptions(&options);
    }
    if (SUCCEEDED(hr) && options) {
        options->SetValue(TransportOptionUserId, id, 0);
        options->SetBytes(TransportOptionToken,
                          reinterpret_cast<const uint8_t*>(tokenBytes->data()),
                          tokenBytes->size(), 0);
        // The held transport is shared with earlier callers for the same account, so they work
        // with the new id and token as well.
        hr = held->SetOptions(options);
    } else if (SUCCEEDED(hr)) {
        hr = E_POINTER;
    }
    // Reached on success and failure alike, so any of the three may be null. The local references
    // are given back here, whatever became of the options.
    for (IVorBase* object : {static_cast<IVorBase*>(options), static_cast<IVorBase*>(factory),
                             static_cast<IVorBase*>(loader)}) {
        if (object) {
            object->Release();
        }
    }
    if (FAILED(hr)) {
        TraceWarning(Source(), "Transport options not set (0x%08X)", uint32_t(hr));
        return hr;
    }
    *out = held;
    return S_OK;
}

// A transport made by its id through the process's object manager, with the
// machine's or an account's credentials.
HRESULT CSyncMgr::CreateTransport(bool machine, std::shared_ptr<IVorTransport>* out) {
    // MakeTransport calls this with m_lock held, which covers the service address and origin read
    // below. *out is set only when the transport is initialised and has its credentials.
    IVorInstanceFactory* loader = GetObjectLoader();
    if (!loader) {
        return NB_E_NO_OBJECT_MANAGER;
    }
    IVorTransport* transport = nullptr;
    IVorTransportCredentials* credentials = nullptr;
    HRESULT hr = loader->CreateInstance(CLSID_VorTransport, IID_IVorTransport,
                                        reinterpret_cast<void**>(&transport));
    if (SUCCEEDED(hr) && transport) {
        // This module's own transport goes to the address and with the origin
        // the agent was given; another's keeps its own.
        auto* own = dynamic_cast<CVorTransport*>(transport);
        hr = own ? own->Initialize(m_sServiceUrl) : transport->Initialize();
        if (own) {
            own->SetOrigin(m_sOrigin);
        }
    } else if (SUCCEEDED(hr)) {
        // A success code without an object is treated as a failure; the steps below would
        // otherwise use a null pointer.
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        hr = loader->CreateInstance(machine ? CLSID_MachineCredentials : CLSID_AccountCredentials,
                                    IID_IVorTransportCredentials,
                                    reinterpret_cast<void**>(&credentials));
    }
    if (SUCCEEDED(hr) && credentials) {
        hr = transport->SetCredentials(credentials);
    } else if (SUCCEEDED(hr)) {
        hr = E_POINTER;
    }
    if (credentials) {
        credentials->Release();
    }
    loader->Release();
    if (FAILED(hr)) {
        if (transport) {
            transport->Release();
        }
        return hr;
    }
    // The shared pointer takes over the reference from CreateInstance and gives it back with
    // Release, since the object is reference counted and must not be deleted.
    out->reset(transport, [](IVorTransport* held) { held->Release(); });
    return S_OK;
}

// The identity and credentials are read afresh for every hand-out, so that a
// changed token or registration takes effect at the next request.
HRESULT CSyncMgr::GetMachineTransport(std::shared_ptr<IVorTransport>* out) {
    if (!out) {
        return E_POINTER;
    }
    const HRESULT hr = MakeTransport(u"", out);
    // A missing machine transport is traced but still answered with S_OK, and *out is then empty.
    // Callers have to test the pointer, not the result; GetUserTransport, by contrast, passes the
    // failure on.
    if (FAILED(hr)) {
        TraceWarning(Source(), "No machine transport (0x%08X)", uint32_t(hr));
    }
    return S_OK;
}

HRESULT CSyncMgr::GetUserTransport(std::shared_ptr<IVorTransport>* out,
                                   std::u16string_view account) {
    if (!out) {
        return E_POINTER;
    }
    // The empty account would select the machine's transport in MakeTransport, so it is refused
    // here.
    if (account.empty()) {
        return E_INVALIDARG;
    }
    return MakeTransport(account, out);
}

bool CSyncMgr::IsMachineRegistered() {
    uint64_t id = 0;
    return m_pAccounts && SUCCEEDED(m_pAccounts->GetNodeBankId(u"", &id)) && id != 0;
}

// The machine's data stays: only the registration and the change revision
// go, so that a new registration starts with a full pull and still pushes the
// changes that were not sent.
HRESULT CSyncMgr::ForgetMachineRegistration(std::u16string_view account) {
    // Only the machine, the empty account, can be forgotten this way. Both steps below are tried
    // even if the first fails, and their failures are only traced.
    if (!account.empty()) {
        return E_INVALIDARG;
    }
    if (!m_pAccounts || !m_spMgr) {
        return E_POINTER;
    }
    HRESULT hr = m_pAccounts->ForgetMachineRegistration();
    if (FAILED(hr)) {
        TraceWarning(Source(), "Machine registration not forgotten (0x%08X)", uint32_t(hr));
    }
    hr = m_spMgr->SetServerChangeRevision(u"", 0);
    if (FAILED(hr)) {
        TraceWarning(Source(), "Machine change revision not reset (0x%08X)", uint32_t(hr));
    }
    return S_OK;
}

// ---- requests ----

HRESULT CSyncMgr::ResolveHivePath(std::u16string_view account, bool group,
                                  std::u16string* hivePath) {
    // A group needs no database: its path is the group members' root plus its name, so "g1" gives
    // that root followed by "/g1".
    if (group) {
        *hivePath = FormatW(u"%s/%s", kPathGroupMembers, account);
        return S_OK;
    }
    if (!m_spMgr) {
        return E_POINTER;
    }
    std::u16string dbName;
    uint32_t hive = 0;
    // Resolving also loads the account's database. The answer is an index into g_hives, and the
    // path taken from there is the hive's own, without the account's name in it.
    const HRESULT hr = m_spMgr->ResolveAndLoadDB(account, &dbName, &hive, true);
    if (FAILED(hr)) {
        return hr;
    }
    *hivePath = g_hives[hive].path;
    return S_OK;
}

// Turns a request into a push or pull entry and queues it. immediate becomes queue option 1, which
// the worker runs without the usual delay; option 0 may be held back. notify, answers and the hive
// path go only into pulls.
HRESULT CSyncMgr::QueueSyncEntry(std::u16string_view account, bool notify,
                                 ChallengeAnswers* answers, bool immediate, bool push, bool group) {
    try {
        bool enabled = true;
        {
            std::lock_guard lock(m_lock);
            enabled = m_settings.machineSyncEnabled;
        }
        std::u16string hivePath;
        HRESULT hr = ResolveHivePath(account, group, &hivePath);
        if (FAILED(hr)) {
            return hr;
        }
        if (IsDescendantNodePath(kPathSPSMachine, hivePath + u"/") ||
            CompareNodePaths(kPathSPSMachine, hivePath) == 0) {
            uint64_t id = 0;
            // With machine syncing switched off, or no machine id, nothing is queued and no mark
            // is set, yet the answer is S_OK: for the caller there is simply nothing to do.
            if (!enabled || FAILED(m_pAccounts->GetNodeBankId(u"", &id)) || id == 0) {
                return S_OK;
            }
        }
        std::shared_ptr<ISyncEntry> entry;
        hr = push ? CSyncEntryPutChanges::Create(&entry, account, immediate ? 1 : 0, group)
                  : CSyncEntryGetChangesV2::Create(&entry, account, hivePath, notify,
                                                   immediate ? 1 : 0, answers, group);
        if (FAILED(hr)) {
            return hr;
        }
        // The "#" keeps a group's mark apart from that of an account with the same name.
        MarkSyncRequested(group ? u"#" + std::u16string(account) : std::u16string(account));
        return m_queue.AddBack(entry, true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CSyncMgr::RequestSync(std::u16string_view account, uint32_t notify, const char16_t* path,
                              int32_t immediate, int32_t push, int32_t group) {
    const HRESULT hr =
        QueueSyncEntry(account, notify != 0, nullptr, immediate != 0, push != 0, group != 0);
    if (FAILED(hr)) {
        TraceWarning(Source(), "Sync of '%s' not queued (0x%08X)", account, uint32_t(hr));
    }
    // With a path the answer changes its meaning: S_OK if that path is pending in the account's
    // round, S_FALSE if not. A failure to queue is then seen only in the trace.
    if (!path) {
        return hr;
    }
    bool pending = false;
    IsPathPending(account, path, &pending);
    return pending ? S_OK : S_FALSE;
}

bool CSyncMgr::HasSyncRequestMark(std::u16string_view account) {
    {
        // The manager's presence shows that Initialize has got that far; before that there are no
        // marks to speak of. The lock is let go before the store is read.
        std::lock_guard lock(m_lock);
        if (!m_spMgr) {
            return false;
        }
    }
    // Whatever the value holds, its presence is the mark.
    CSettingsAccess store;
    DWORD value = 0;
    return SUCCEEDED(
        store.GetDword(kKeyAgentSynchronization, RequestMarkName(account).c_str(), value));
}

HRESULT CSyncMgr::SetSyncRequestMark(std::u16string_view account, bool set) {
    {
        std::lock_guard lock(m_lock);
        if (!m_spMgr) {
            return E_POINTER;
        }
    }
    const std::u16string name = RequestMarkName(account);
    CSettingsAccess store;
    // Writes and deletions of marks go one at a time under their own lock, so a slow store does
    // not hold up the users of m_lock.
    std::lock_guard lock(m_lockMarks);
    HRESULT hr = set ? store.SetDword(kKeyAgentSynchronization, name.c_str(), 1, true)
                     : store.DeleteValue(kKeyAgentSynchronization, name.c_str(), true);
    // Clearing a mark that is not there changes nothing.
    if (!set && hr == VXSETTINGS_E_NOTFOUND) {
        hr = S_OK;
    }
    if (FAILED(hr)) {
        TraceWarning(Source(), "Sync request mark of '%s' not %s (0x%08X)", account,
                     set ? u"set" : u"cleared", uint32_t(hr));
        return hr;
    }
    return S_OK;
}

// Only an entry about to be queued marks its account: one that is not queued
// would leave a mark that nothing clears. The mark is set before the entry
// is queued, so that a pull that runs at once clears it after, not before.
// It is written even when it is there already: an earlier pull may clear it
// between a look and the queueing, and leave this entry without its mark.
void CSyncMgr::MarkSyncRequested(std::u16string_view account) {
    // The result is dropped on purpose of the flow: a mark that cannot be written is traced and
    // the entry is queued all the same.
    SetSyncRequestMark(account, true);
}

bool CSyncMgr::TakeForceResync(std::u16string_view account) {
    std::lock_guard lock(m_lock);
    // Testing and clearing are one step under the lock, so a forced resync is handed to exactly
    // one caller; the next gets false until it is set again.
    return m_mapForceResync.erase(RoundKey(account)) != 0;
}

void CSyncMgr::SetForceResync(std::u16string_view account) {
    std::lock_guard lock(m_lock);
    m_mapForceResync[RoundKey(account)] = true;
}

// Suspending takes the databases out of syncing, but a worker already going through the queue
// finishes that pass, since it looks at m_bPaused only when it wakes from its idle wait.
HRESULT CSyncMgr::SetSuspended(bool suspended) {
    std::shared_ptr<CNodeBankDB> db;
    {
        std::lock_guard lock(m_lock);
        m_bPaused = suspended;
        db = m_spDB;
    }
    if (!db) {
        return E_POINTER;
    }
    if (suspended) {
        return db->UnregisterAllDBsFromSync();
    }
    const HRESULT hr = db->RegisterAllDBsForSync();
    // The worker passes over wake-ups that come while it is paused. This one makes it look at the
    // entries that were queued meanwhile.
    SetEvent(m_queue.Event());
    return hr;
}

// ---- push notifications ----

HRESULT CSyncMgr::RegisterPushSink(uint64_t* pushSink, std::u16string_view user, uint32_t syncId,
                                   std::u16string* pushIdText) {
    if (!m_pAccounts) {
        return E_POINTER;
    }
    uint64_t id = 0;
    HRESULT hr = m_pAccounts->GetNodeBankId(user, &id);
    if (FAILED(hr)) {
        return hr;
    }
    if (id == 0) {
        return E_INVALIDARG;
    }
    // The sink is registered under the id as decimal text; OnPushUpdate turns the same text back
    // into the number to find the account.
    const std::u16string idText = FormatW(u"%I64u", id);
    {
        // Held while the push client is called, so that Stop cannot take the client away in the
        // middle. Deliveries take m_lock instead and are not held up by a registration.
        std::lock_guard lock(m_lockPush);
        if (!m_pPushClient) {
            return E_POINTER;
        }
        hr = m_pPushClient->RegisterSink(this, kNodeBankPushChannel, idText, syncId);
    }
    if (FAILED(hr)) {
        TraceWarning(Source(), "Push registration of %s failed (0x%08X)", idText, uint32_t(hr));
        return hr;
    }
    // The handle is the address of this object's sink interface as a number. The cast to the
    // interface comes first, because its address can differ from that of the whole object.
    if (pushSink) {
        *pushSink = reinterpret_cast<uintptr_t>(static_cast<IPushSinkLink*>(this));
    }
    if (pushIdText) {
        *pushIdText = idText;
    }
    return S_OK;
}

// The handle is not looked at: there is one sink per manager, and the id text with syncId tells
// the registrations apart.
HRESULT CSyncMgr::UnregisterPushSink(uint64_t, std::u16string_view pushIdText, uint32_t syncId) {
    std::lock_guard lock(m_lockPush);
    if (!m_pPushClient) {
        return E_POINTER;
    }
    return m_pPushClient->UnRegisterSink(this, kNodeBankPushChannel, pushIdText, syncId);
}

// Turns a push message into an immediate pull for the account behind the id. Text with anything
// but digits is ignored, and so is a message that this agent's own changes brought about.
void CSyncMgr::OnPushUpdate(std::u16string_view idText, const std::string& payload) {
    if (!m_pAccounts) {
        return;
    }
    uint64_t id = 0;
    for (char16_t c : idText) {
        if (c < u'0' || c > u'9') {
            return;
        }
        // Builds the number digit by digit: "120" gives 1, then 12, then 120. Empty text leaves 0.
        id = id * 10 + uint64_t(c - u'0');
    }
    std::u16string account;
    const HRESULT hr = m_pAccounts->GetAccountForId(id, &account);
    // An id that belongs to no account is taken to be the machine's, whose account is empty. Other
    // failures end the update, as nobody can say what to pull.
    if (hr == NB_E_NOT_FOUND || hr == NB_E_PATH_NOT_FOUND) {
        account.clear();
    } else if (FAILED(hr)) {
        TraceWarning(Source(), "No account for push id %s (0x%08X)", idText, uint32_t(hr));
        return;
    }
    if (!payload.empty()) {
        nb::NodeBankVepoPayload message;
        // The payload serves only to recognise the agent's own origin. One that is missing,
        // unreadable or without an origin still leads to a pull.
        if (vxwire::ParsePartialBounded(message, payload.data(), payload.size()) && message.has_origin()) {
            const std::optional<std::u16string> origin = Utf8ToUtf16(message.origin());
            std::u16string own;
            {
                std::lock_guard lock(m_lock);
                own = m_sOrigin;
            }
            // A message with the agent's own origin echoes a change it sent itself, so a pull
            // would be wasted. Without an origin of its own the agent treats each message as
            // foreign.
            if (origin && !own.empty() && EqualsAsciiNoCase(*origin, own)) {
                return;
            }
        }
    }
    std::u16string hivePath;
    if (FAILED(ResolveHivePath(account, false, &hivePath))) {
        return;
    }
    std::shared_ptr<ISyncEntry> entry;
    if (SUCCEEDED(
            CSyncEntryGetChangesV2::Create(&entry, account, hivePath, false, 1, nullptr, false))) {
        MarkSyncRequested(account);
        m_queue.AddBack(entry, true);
    }
}

HRESULT CSyncMgr::OnGlobalEvent(REFGUID eventId, uint32_t number, IVorDataObject* data) {
    // Events that are not meant for the manager are answered with S_OK, as is one without an
    // account: neither is an error to the event module.
    if (eventId != kAccountTransportEvent || number != kAccountTransportEventNumber) {
        TraceInfo(Source(), "Global event %u ignored", number);
        return S_OK;
    }
    vxLib::CVorPtr<IVorString> text;
    if (!data || !DataObjectGetChild(data, 0, text) || !text || !text->GetWide()) {
        TraceWarning(Source(), "Account transport event without its account");
        return S_OK;
    }
    try {
        const std::u16string account(text->GetWide());
        std::lock_guard lock(m_lock);
        // Drops only the manager's reference: a request under way keeps its transport through its
        // own shared pointer, and the next hand-out makes a new one.
        m_mapUserTransports.erase(account);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ---- the worker ----

void CSyncMgr::Run() {
    // The stop event comes first because WaitForMultipleObjects reports the lowest signalled
    // index, so stopping wins over new work when both are set.
    const HANDLE handles[2] = {m_hStop, m_queue.Event()};
    for (;;) {
        // Copied once per wake-up: a change of the intervals takes effect at the next idle wait,
        // not in the middle of a pass. A delay raised by failures also starts over here.
        SyncSettings settings = Settings();
        uint32_t delay = settings.delaySyncInterval;
        uint32_t cutOff = settings.delayCutOffSyncInterval;
        m_currentDelay = delay;
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        // Anything but the queue's event, whether the stop request or a failed wait, ends the
        // worker.
        if (woke != WAIT_OBJECT_0 + 1) {
            return;
        }
        {
            std::lock_guard lock(m_lock);
            if (m_bPaused) {
                // The entries stay in the queue; SetSuspended(false) sets the event again so that
                // they are not forgotten.
                continue;
            }
            m_bRunning = true;
        }
        if (m_spDB) {
            m_spDB->RegisterAllDBsForSync();
        }
        bool stop = false;
        while (!stop) {
            // Without a delay a failing entry is retried at once, with no wait
            // that would see the stop request: it is looked at before each entry.
            if (WaitForSingleObject(m_hStop, 0) == WAIT_OBJECT_0) {
                stop = true;
                break;
            }
            std::shared_ptr<ISyncEntry> entry;
            if (FAILED(m_queue.GetNext(&entry, EntryQueued)) || !entry) {
                break;
            }
            entry->SetState(EntryTaken);
            const uint64_t now = vxplat::ClockNowMs();
            const uint64_t age = entry->GetAgeMs();
            const uint64_t sinceFirst = now - entry->GetTimestamp();
            // Holds an option 0 entry until its age reaches delay, but not past cutOff after its
            // timestamp. With delay 5000, cutOff 60000, age 2000 and 58000 since the timestamp,
            // the wait is min(3000, 2000) = 2000 ms. The two comparisons also keep the unsigned
            // subtractions below from wrapping.
            if (entry->GetQueueOption() == 0 && delay != 0 && age < delay && sinceFirst < cutOff) {
                const uint64_t wait = std::min<uint64_t>(delay - age, cutOff - sinceFirst);
                const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, DWORD(wait));
                if (waited == WAIT_OBJECT_0 + 1) {
                    // A new request: look at the queue again.
                    if (entry->GetState() == EntryTaken) {
                        // Put back so that the next GetNext can find it, but only if its state is
                        // still the one set above; a state changed by another thread during the
                        // wait is kept.
                        entry->SetState(EntryQueued);
                    }
                    continue;
                }
                if (waited != WAIT_TIMEOUT) {
                    stop = true;
                    break;
                }
            }
            // The state is read again because it can change during the wait. An entry at 3 or
            // beyond is not executed.
            if (entry->GetState() >= 3) {
                continue;
            }
            const HRESULT result = entry->Execute(this);
            ++m_executed;
            m_idle.notify_all();
            if (SUCCEEDED(result)) {
                delay = settings.delaySyncInterval;
                cutOff = settings.delayCutOffSyncInterval;
            } else {
                // Waits on the stop event alone: new requests do not shorten a rate limit, while
                // Stop does. When the time is up the entry goes on to be requeued like any other
                // failure.
                if (result == NB_E_RATE_LIMITED &&
                    WaitForSingleObject(m_hStop, settings.rateLimitWait) == WAIT_OBJECT_0) {
                    stop = true;
                    break;
                }
                const HRESULT requeued = entry->Requeue(true);
                // S_FALSE from Requeue puts the delay back to the configured value instead of
                // raising it.
                if (requeued == S_FALSE) {
                    delay = settings.delaySyncInterval;
                    cutOff = settings.delayCutOffSyncInterval;
                } else if (delay < settings.maxSyncFailSleepInterval) {
                    // Doubling stops at the maximum.
                    cutOff = settings.maxSyncFailSleepInterval;
                    // With a delay of 30000 and a maximum of 100000, failures give 60000, then
                    // 100000, where it stays. The product is formed in 64 bits so that it cannot
                    // wrap before the comparison. The delay belongs to the pass, not the entry, so
                    // it also holds back the option 0 entries that follow; one success resets it.
                    delay =
                        std::min<uint64_t>(uint64_t(delay) * 2, settings.maxSyncFailSleepInterval);
                }
            }
            m_currentDelay = delay;
        }
        {
            // Changed under the lock that WaitUntilIdle holds while testing it, so a waiter cannot
            // miss the change between its test and its sleep.
            std::lock_guard lock(m_lock);
            m_bRunning = false;
        }
        m_idle.notify_all();
        if (stop) {
            return;
        }
    }
}

void CSyncMgr::WaitUntilIdle() {
    std::unique_lock lock(m_lock);
    // While the manager is suspended with entries in the queue this keeps waiting, until the work
    // is resumed and done or Stop is called.
    m_idle.wait(lock, [this] { return m_bStopped || (!m_bRunning && m_queue.Count() == 0); });
}

// ---- rounds ----

HRESULT CSyncMgr::BeginAccountRound(std::u16string_view account, bool start, bool notify) {
    // A round is opened once and reported as started at most once. Opening it without notify posts
    // nothing, even if start is set; a later call with start posts the notification; calls after
    // that get S_FALSE.
    bool report = false;
    {
        std::lock_guard lock(m_lock);
        Round& round = m_mapRounds[RoundKey(account)];
        if (round.active) {
            if (round.started || !start) {
                return S_FALSE;
            }
            round.started = true;
            report = true;
        } else {
            // A new round drops the path results and counters left by the account's previous one.
            round = Round();
            round.active = true;
            round.notify = notify;
            if (notify) {
                round.started = true;
                report = true;
            }
        }
    }
    if (!report) {
        return S_OK;
    }
    if (!m_spMgr) {
        return E_NOINTERFACE;
    }
    // The notification is posted after the lock has been released, so its receivers can call the
    // manager.
    const std::u16string user(account);
    return CNotificationMgr::GetInstance().PostSyncNotification(m_spMgr.get(), TimingBefore, &user);
}

HRESULT CSyncMgr::EndAccountRound(std::u16string_view account) {
    std::lock_guard lock(m_lock);
    const auto it = m_mapRounds.find(RoundKey(account));
    if (it == m_mapRounds.end() || !it->second.active) {
        return S_FALSE;
    }
    Round& round = it->second;
    round.active = false;
    // Only a round that was announced at its start is counted and reported at its end; a silent
    // one is just closed.
    if (round.notify || round.started) {
        int32_t done = 0;
        int32_t failed = 0;
        for (const auto& [path, item] : round.items) {
            // Negative statuses are failures and 1, the value of S_FALSE, counts as neither.
            // Statuses 0, 0, 1 and E_FAIL give 2 done and 1 failed, stored in values 1 and 2.
            if (item.status < 0) {
                ++failed;
            } else if (item.status != 1) {
                ++done;
            }
        }
        round.values[1] = done;
        round.values[2] = failed;
        round.items.clear();
        const std::u16string user(account);
        CNotificationMgr::GetInstance().PostSyncNotification(m_spMgr.get(), TimingAfter, &user);
    }
    return S_OK;
}

HRESULT CSyncMgr::ChangeRoundValue(std::u16string_view account, uint32_t key,
                                   const std::function<void(int32_t&)>& change) {
    // A round has five values, 0 to 4. The change runs under the lock and also works on a round
    // that has ended; an account that never had one gives S_FALSE.
    if (key >= 5) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(m_lock);
    const auto it = m_mapRounds.find(RoundKey(account));
    if (it == m_mapRounds.end()) {
        return S_FALSE;
    }
    change(it->second.values[key]);
    return S_OK;
}

HRESULT CSyncMgr::SetEntryResult(std::u16string_view account, uint32_t key, int32_t value) {
    return ChangeRoundValue(account, key, [value](int32_t& slot) { slot = value; });
}

HRESULT CSyncMgr::IncrementRoundValue(std::u16string_view account, uint32_t key) {
    return ChangeRoundValue(account, key, [](int32_t& slot) { ++slot; });
}

// The caller has to hold m_lock, and may use the pointer only as long as it does, since ending or
// reopening a round clears the items. A null answer comes with the reason in *hr: no round, or a
// path not in it.
CSyncMgr::PathStatus* CSyncMgr::FindPathStatus(std::u16string_view account,
                                               std::u16string_view path, bool create, HRESULT* hr) {
    const auto it = m_mapRounds.find(RoundKey(account));
    if (it == m_mapRounds.end()) {
        *hr = NB_E_NO_ROUND;
        return nullptr;
    }
    auto item = it->second.items.find(std::u16string(path));
    if (item == it->second.items.end()) {
        if (!create) {
            *hr = NB_E_PATH_NOT_FOUND;
            return nullptr;
        }
        item = it->second.items.emplace(std::u16string(path), PathStatus()).first;
    }
    *hr = S_OK;
    return &item->second;
}

HRESULT CSyncMgr::MarkPathPending(std::u16string_view account, std::u16string_view path) {
    std::lock_guard lock(m_lock);
    HRESULT hr = S_OK;
    // Adds the path if it is new, but the round has to exist already. A path marked again goes
    // back to pending and its mark count rises.
    PathStatus* item = FindPathStatus(account, path, true, &hr);
    if (item) {
        item->status = NB_E_PENDING;
        ++item->marks;
    }
    return hr;
}

HRESULT CSyncMgr::SetPathStatus(std::u16string_view account, std::u16string_view path,
                                int32_t value) {
    std::lock_guard lock(m_lock);
    HRESULT hr = S_OK;
    // Only a path already in the round can get a status; others are answered with
    // NB_E_PATH_NOT_FOUND, so stray results do not enter the counts.
    PathStatus* item = FindPathStatus(account, path, false, &hr);
    if (item) {
        item->status = value;
    }
    return hr;
}

HRESULT CSyncMgr::IsPathPending(std::u16string_view account, std::u16string_view path,
                                bool* pending) {
    if (!pending) {
        return E_POINTER;
    }
    std::lock_guard lock(m_lock);
    HRESULT hr = S_OK;
    // The lookup's result is not passed on: without a round or an entry for it, a path is simply
    // not pending.
    PathStatus* item = FindPathStatus(account, path, false, &hr);
    *pending = item && item->status == NB_E_PENDING;
    return S_OK;
}

HRESULT CSyncMgr::OnEntryExecuted(ISyncEntry* entry, HRESULT result) {
    std::u16string path;
    entry->GetHivePath(&path, nullptr);
    // The entry's result becomes the status of its hive path, which EndAccountRound later counts:
    // S_OK as done, S_FALSE as neither, a failure code as failed.
    return SetPathStatus(entry->GetAccount(), path, result);
}

// Cuts the local hive root, and for user hives the user's component, off a path. With a hive at
// "/a/b", "/a/b/c" becomes "/c/" and the root itself "/". The result ends in a slash, and the
// first matching hive in the table decides.
HRESULT CSyncMgr::ToServerPath(std::u16string* path) {
    try {
        if (path->empty() || path->back() != u'/') {
            *path += u'/';
        }
        for (uint32_t index = 0; index < kHiveCount; ++index) {
            const HiveInfo& hive = g_hives[index];
            const std::u16string root = std::u16string(hive.path) + u"/";
            if (CompareNodePaths(root, *path) != 0 && !IsDescendantNodePath(hive.path, *path)) {
                continue;
            }
            if (hive.userComponent != 0) {
                const std::u16string user = GetNodePathComponent(*path, hive.userComponent);
                // The search starts at the root's closing slash, so an equal name inside the root
                // is not taken for the user. With root "/u/" and path "/u/bob/x/" it finds
                // position 2, and cutting at 2 + 3 + 1 = 6 leaves "/x/".
                const size_t at = path->find(u"/" + user + u"/", root.size() - 1);
                if (at != std::u16string::npos && at != 0) {
                    *path = path->substr(at + user.size() + 1);
                }
            } else {
                *path = path->substr(root.size() - 1);
            }
            return S_OK;
        }
        *path = u"/";
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const CNodePathError& error) {
        return error.hr;
    }
}

// ---- secure-sync sinks ----

// The application's secure-sync sinks, those registered with any manager of
// the process, are asked in turn until one answers; 1 when none is
// registered.
HRESULT CSyncMgr::NotifySecureSyncSinks(std::u16string_view account, uint32_t appId,
                                        uint32_t attempt, const std::string& challenge,
                                        std::string* answer) {
    const std::vector<uint8_t> input(challenge.begin(), challenge.end());
    std::vector<uint8_t> result;
    const HRESULT hr = CNodeBankMgr::NotifySecureSyncSinks(account, appId, attempt, input, &result);
    // Only S_OK carries an answer. With any other result, the 1 for no sinks included, *answer
    // keeps its old content, so callers have to look at the result first.
    if (hr == S_OK) {
        answer->assign(result.begin(), result.end());
    }
    return hr;
}

}  // namespace Nimbol
