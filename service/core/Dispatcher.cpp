// The dispatcher object: its queues, the change methods and the per-vault
// primitives that the vault operations share.
#include "service/core/Dispatcher.h"

#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoClient.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/DataObjectHelpers.h"
#include "include/EventLogWriter.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "service/backend/TransferTemporaries.h"
#include "service/core/ServerStatus.h"
#include "service/core/ServiceObjects.h"
#include "service/core/VaultList.h"
#include "vxlib/Source/vxVorPtr.h"
#include "vxlib/Source/vxVorValueCollection.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("Dispatcher");

// One change report of a user session, run on the change queue.
class CDispatcherWorkItem final : public vxLib::CWorkItem {
public:
    // The item takes its own reference on the payload because it runs later on the queue thread,
    // when the poster may have let go of its own. The dispatcher is held as a plain pointer, so it
    // must outlive the item; its destructor stops the queue before anything else goes.
    CDispatcherWorkItem(int32_t kind, IVorDataObject* payload, CDispatcher* dispatcher)
        : m_kind(kind), m_payload(payload), m_dispatcher(dispatcher) {
        // A null payload is accepted here. It surfaces when the item runs, where RunChange finds
        // no data object and answers E_INVALIDARG.
        if (m_payload) {
            m_payload->AddRef();
        }
    }
    ~CDispatcherWorkItem() override {
        if (m_payload) {
            m_payload->Release();
        }
    }
    // The change methods return an HRESULT that nobody is left to receive at this point, so it is
    // dropped and the refusals of RunChange show up in the trace alone.
    void Run(HANDLE) override {
        CDispatcher& d = *m_dispatcher;
        switch (m_kind) {
            case kChangeFolderCreated:
                d.OnFolderCreated(m_payload);
                break;
            case kChangeFileCreated:
                d.OnFileCreated(m_payload);
                break;
            case kChangeFileUpdated:
                d.OnFileUpdated(m_payload);
                break;
            case kChangeFileRenamed:
                d.OnFileRenamed(m_payload);
                break;
            case kChangeFolderRenamed:
                d.OnFolderRenamed(m_payload);
                break;
            case kChangeFileMoved:
                d.OnFileMoved(m_payload);
                break;
            case kChangeFolderMoved:
                d.OnFolderMoved(m_payload);
                break;
            case kChangeFileDeleted:
                d.OnFileDeleted(m_payload);
                break;
            case kChangeFolderDeleted:
                d.OnFolderDeleted(m_payload);
                break;
            default:
                // PostChange does not check the kind, so a poster with an unknown one was told
                // true; the change ends here with a warning.
                TraceWarning(kTrace, u"Change of unknown kind %d", m_kind);
                break;
        }
    }

private:
    int32_t m_kind;
    IVorDataObject* m_payload;
    CDispatcher* m_dispatcher;
};

// The global-event client connects on the first event and stays.
class CRuntimeSessions final : public IDispatcherSessions {
public:
    HRESULT SendToPlugin(REFGUID command, IVorDataObject* data) override {
        return SendToUserSessionPlugin(command, data);
    }
    HRESULT RaiseVaultState(IVorDataObject* data) override {
        // Connect is called on every raise, so after a failed connect the next event tries again.
        // The failure goes back to the caller without raising the event.
        HRESULT hr = m_events.Connect();
        if (FAILED(hr)) {
            TraceError(kTrace, u"No event client: 0x%08X", uint32_t(hr));
            return hr;
        }
        return m_events.RaiseEvent(kVaultStateEvent, data, 2, false);
    }
    HRESULT SendUserSessionEvent(const VaultKey& vault, int32_t kind, uint8_t flag) override {
        return SendUserSessionEventWithFlag(vault.userSid, vault.accountId, vault.vaultId, kind,
                                            flag);
    }
    HRESULT SendUserSessionKind(int32_t kind) override { return SendUserSessionKindEvent(kind); }

private:
    CLockedInterfacePair m_events;
};

// A missing value and a stored 0 both count as "not set": the result is false and out keeps what
// the caller put there. With a default of 500 in out, a stored 0 leaves 500 and a stored 200 makes
// it 200.
bool ReadCooldownSetting(const WCHAR* name, DWORD& out) {
    DWORD value = 0;
    if (FAILED(CSettingsAccess().GetDword(u"WMB\\kx\\cooldown", name, value)) || value == 0) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

std::unique_ptr<IDispatcherSessions> CreateRuntimeSessions() {
    return std::make_unique<CRuntimeSessions>();
}

// A string that cannot be created and one that cannot be stored both come back as E_OUTOFMEMORY,
// so callers need to test for failure and nothing finer.
HRESULT DispatcherSetString(IVorDataObject* data, DWORD key, const std::u16string& text) {
    vxLib::CVorPtr<IVorString> value;
    if (!NS_TARVO_UTILS::CreateStringValue(text.c_str(), &value) || !value) {
        return E_OUTOFMEMORY;
    }
    return data->SetObject(key, value) ? S_OK : E_OUTOFMEMORY;
}

bool DispatcherReadString(IVorDataObject* data, DWORD key, std::u16string& out) {
    if (!data) {
        return false;
    }
    // The session's folder watchers send plain wide strings; other senders
    // string objects.
    if (data->GetType(key) == VorTypeStringW) {
        return vxLib::ReadStringW(data, key, out);
    }
    // For string objects, out is written once the text is known to be there, so a failed read
    // leaves the caller's value alone. An empty string is a successful read, not a missing key.
    vxLib::CVorPtr<IVorString> value;
    if (!DataObjectGetChild(data, key, value) || !value || !value->GetWide()) {
        return false;
    }
    out = value->GetWide();
    return true;
}

// The returned pointer is borrowed: the reference belongs to holder, so the pointer must not be
// released by the caller nor used after holder goes. Null means either no payload or a payload
// that is no data object.
IVorDataObject* DispatcherDataObject(IVorBase* payload, vxLib::CVorPtr<IVorDataObject>& holder) {
    if (!payload) {
        return nullptr;
    }
    IVorDataObject* data = nullptr;
    if (FAILED(payload->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&data))) ||
        !data) {
        return nullptr;
    }
    // QueryInterface has already counted a reference for this pointer. Attach hands that one over,
    // so no further AddRef belongs here.
    holder.Attach(data);
    return data;
}

// The sessions exist from construction on, which lets the methods below use m_sessions without a
// null check.
CDispatcher::CDispatcher() : m_sessions(CreateRuntimeSessions()) {}

CDispatcher::~CDispatcher() {
    // Stop comes before the lock is taken. A change still running on the queue takes m_lock in
    // IsStarted, so waiting for the queue with the lock held could block both threads.
    Stop();
    std::lock_guard hold(m_lock);
    // Markers still held at the end are closed here. A failed close is traced and the entry is
    // dropped all the same.
    for (auto& [vault, marker] : m_markers) {
        if (!CloseHandle(marker.handle)) {
            TraceError(kTrace, u"Marker %s not closed: %u", marker.path, GetLastError());
        }
    }
    m_markers.clear();
    // These are the references that Start stored. They go after Stop, because the event handler
    // was given both objects and may use them until its timer has ended.
    if (m_cache) {
        m_cache->Release();
        m_cache = nullptr;
    }
    if (m_manager) {
        m_manager->Release();
        m_manager = nullptr;
    }
}

HRESULT CDispatcher::QueryInterface(REFIID, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    // No interface is offered, whatever id is asked for; out is cleared first so that the caller
    // is not left with a stale pointer.
    return VOR_E_NOINTERFACE;
}

void CDispatcher::SetPushNotifierFactory(PushNotifierFactory factory) {
    std::lock_guard hold(m_lock);
    m_notifierFactory = std::move(factory);
}

void CDispatcher::SetSessions(std::unique_ptr<IDispatcherSessions> sessions) {
    std::lock_guard hold(m_lock);
    // Passing null puts the runtime sessions back instead of clearing the member, which keeps
    // m_sessions non-null.
    m_sessions = sessions ? std::move(sessions) : CreateRuntimeSessions();
}

void CDispatcher::SetPassRunners(DeltaPassRunner delta, FullPassRunner full) {
    // Both runners change under one hold of the lock, so a reader that takes m_lock cannot see a
    // new delta runner beside an old full one.
    std::lock_guard hold(m_lock);
    m_deltaPass = std::move(delta);
    m_fullPass = std::move(full);
}

void CDispatcher::SetVaultRefreshers(AccountRefresher account, VaultRefresher vault) {
    std::lock_guard hold(m_lock);
    m_refreshAccount = std::move(account);
    m_refreshVault = std::move(vault);
}

HRESULT CDispatcher::Start() {
    // The order here is machine id, threads, service objects, event handler, since the handler's
    // Init needs the id, the manager and the cache. A thread that fails to start is traced and
    // start-up goes on; a missing id, manager or cache, or a failed Init, ends it with an error.
    if (!NS_TARVO_UTILS::GetMachineId(m_machineId)) {
        TraceError(kTrace, u"No machine id");
        return E_UNEXPECTED;
    }
    // One thread means that two queued changes do not run side by side.
    if (!SetThreadCount(1)) {
        TraceError(kTrace, u"Change queue not started");
    }
    if (!m_refreshWorker.Start()) {
        TraceError(kTrace, u"Refresh worker not started");
    }
    if (!m_resumeWorker.Start()) {
        TraceError(kTrace, u"Resume worker not started");
    }
    IFileFolderOperationsManager* manager = nullptr;
    IVorNodeBank* cache = nullptr;
    {
        // The members are copied under the lock and the service calls below run without it.
        // Objects kept from an earlier Start are used again, so a repeated call does not fetch a
        // second reference and lose the first.
        std::lock_guard hold(m_lock);
        manager = m_manager;
        cache = m_cache;
    }
    if (!manager) {
        const HRESULT hr = CServiceObjects::GetOperationsManager(&manager);
        if (FAILED(hr) || !manager) {
            TraceError(kTrace, u"No operations manager: 0x%08X", uint32_t(hr));
            // A success code with a null pointer must not pass for success: S_OK without a manager
            // becomes E_FAIL, while a real failure code is passed on as it is.
            return FAILED(hr) ? hr : E_FAIL;
        }
        std::lock_guard hold(m_lock);
        // The member now owns the reference just obtained. If the cache fails below, the manager
        // stays, but IsStarted still answers false because it wants both, and another Start goes
        // straight on to the cache.
        m_manager = manager;
    }
    if (!cache) {
        const HRESULT hr = CServiceObjects::GetNodeBank(&cache);
        if (FAILED(hr) || !cache) {
            TraceError(kTrace, u"No cache: 0x%08X", uint32_t(hr));
            return FAILED(hr) ? hr : E_FAIL;
        }
        std::lock_guard hold(m_lock);
        m_cache = cache;
    }
    // The defaults are set first because ReadCooldownSetting writes its result when a non-zero
    // value is stored and otherwise leaves the variable as it is.
    DWORD cooldownMs = DWORD(CFileSystemEventHandler::kDefaultCooldownMs);
    DWORD intervalMs = CFileSystemEventHandler::kDefaultTimerIntervalMs;
    ReadCooldownSetting(u"cooldown_time", cooldownMs);
    ReadCooldownSetting(u"cooldown_timer_interval", intervalMs);
    const HRESULT hr = m_eventHandler.Init(m_machineId, manager, cache, cooldownMs, intervalMs);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Event handler not initialised: 0x%08X", uint32_t(hr));
        return hr;
    }
    return S_OK;
}

// Both objects are required, so the state between storing the manager and storing the cache counts
// as not started.
bool CDispatcher::IsStarted() {
    std::lock_guard hold(m_lock);
    return m_manager != nullptr && m_cache != nullptr;
}

void CDispatcher::Stop() {
    // First no start-up may begin any more, not even one a worker takes
    // between here and its own stop.
    {
        // The flag is set under the lock that belongs to the condition. A thread that tests it
        // under the same lock therefore either sees it set or is already waiting when notify_all
        // comes, and cannot miss the wake-up.
        std::lock_guard hold(m_turnLock);
        m_stopping = true;
    }
    m_turnDone.notify_all();
    vxLib::CWorkQueue::Stop();
    // These waits have no time limit. The destructor calls Stop again after an explicit Stop, so
    // the whole sequence has to bear being run twice.
    m_refreshWorker.Stop(INFINITE);
    m_resumeWorker.Stop(INFINITE);
    // With the change queue gone nothing reports any more: the handler's
    // timer ends before the manager and the cache it submits to go.
    m_eventHandler.Stop();
}

// True means that the change was queued, not that it was handled or even valid; the payload and
// kind are looked at when the item runs.
bool CDispatcher::PostChange(int32_t kind, IVorDataObject* payload) {
    auto* item = new (std::nothrow) CDispatcherWorkItem(kind, payload, this);
    if (!item) {
        return false;
    }
    // On success the queue owns the item, which may already have run, so it must not be touched
    // afterwards. On refusal it is still ours, and deleting it also gives back its payload
    // reference.
    if (!AddWorkItem(item, nullptr, true)) {
        delete item;
        return false;
    }
    return true;
}

// --- Change methods ---------------------------------------------------------

HRESULT CDispatcher::RunChange(IVorBase* payload, bool twoPaths,
                               const std::function<HRESULT(const ChangeArgs&)>& handle) {
    // The holder lives until this method returns, which keeps the data object alive while handle
    // runs.
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    if (!data) {
        TraceError(kTrace, u"Change without data object");
        return E_INVALIDARG;
    }
    // The event handler gets its manager and cache in Start, so changes that arrive earlier are
    // refused and not kept for later.
    if (!IsStarted()) {
        TraceError(kTrace, u"Change before the dispatcher started");
        return E_INVALIDARG;
    }
    ChangeArgs args;
    // The result needs no check, since data is known to be non-null here. Missing ids stay empty
    // and are passed on to the handler, whereas a missing path below refuses the change.
    UnpackChange(data, args.userSid, args.accountId, args.vaultId);
    // The new path is read for renames and moves alone; for the other changes the test stops at
    // twoPaths and newPath stays empty.
    if (!DispatcherReadString(data, kDispatchKeyPath, args.path) ||
        (twoPaths && !DispatcherReadString(data, kDispatchKeyNewPath, args.newPath))) {
        TraceError(kTrace, u"Change without its path");
        return E_INVALIDARG;
    }
    return handle(args);
}

// The macro relies on the change method and the event handler's method having the same name.
// RunChange calls the lambda before it returns, so capturing this does not outlast the call.
#define VX_ONE_PATH_CHANGE(Name)                                                   \
    HRESULT CDispatcher::Name(IVorBase* payload) {                                 \
        return RunChange(payload, false, [this](const ChangeArgs& a) {             \
            return m_eventHandler.Name(a.path, a.userSid, a.accountId, a.vaultId); \
        });                                                                        \
    }
// The path under kDispatchKeyPath is passed first and the one under kDispatchKeyNewPath second;
// swapping them would reverse the rename or move.
#define VX_TWO_PATH_CHANGE(Name)                                                              \
    HRESULT CDispatcher::Name(IVorBase* payload) {                                            \
        return RunChange(payload, true, [this](const ChangeArgs& a) {                         \
            return m_eventHandler.Name(a.path, a.newPath, a.userSid, a.accountId, a.vaultId); \
        });                                                                                   \
    }

VX_ONE_PATH_CHANGE(OnFolderCreated)
VX_ONE_PATH_CHANGE(OnFileCreated)
VX_ONE_PATH_CHANGE(OnFileUpdated)
VX_TWO_PATH_CHANGE(OnFileRenamed)
VX_TWO_PATH_CHANGE(OnFolderRenamed)
VX_TWO_PATH_CHANGE(OnFileMoved)
VX_TWO_PATH_CHANGE(OnFolderMoved)
VX_ONE_PATH_CHANGE(OnFileDeleted)

HRESULT CDispatcher::OnFolderDeleted(IVorBase* payload) {
    // Written out by hand because the handler's method takes a fifth argument here, which the
    // one-path macro does not pass.
    return RunChange(payload, false, [this](const ChangeArgs& a) {
        return m_eventHandler.OnFolderDeleted(a.path, a.userSid, a.accountId, a.vaultId, 0);
    });
}

#undef VX_ONE_PATH_CHANGE
#undef VX_TWO_PATH_CHANGE

// False means a null payload and nothing else. A missing id gives a warning and leaves its output
// untouched: with user and vault present but no account, the result is true and accountId is
// whatever the caller passed in.
bool CDispatcher::UnpackChange(IVorDataObject* payload, std::u16string& userSid,
                               std::u16string& accountId, std::u16string& vaultId) {
    if (!payload) {
        TraceError(kTrace, u"No payload to unpack");
        return false;
    }
    const std::pair<DWORD, std::u16string*> keys[] = {{kDispatchKeyUserSid, &userSid},
                                                      {kDispatchKeyAccountId, &accountId},
                                                      {kDispatchKeyVaultId, &vaultId}};
    for (const auto& [key, out] : keys) {
        if (!DispatcherReadString(payload, key, *out)) {
            TraceWarning(kTrace, u"Payload without key %u", key);
        }
    }
    return true;
}

// --- Network -----------------------------------------------------------------

HRESULT CDispatcher::OnNetworkUp() {
    // The walk covers bound vaults of logged-in accounts whose desktop sync is not switched off.
    // With one vault paused, one started and one not started, the first is skipped, the second
    // just gets its start posted, and the third is prepared first.
    for (const DispatcherVault& vault : ListVaults(true)) {
        if (IsVaultPaused(vault.userSid, vault.accountId, vault.vaultId)) {
            continue;
        }
        if (!IsVaultStarted(vault.userSid, vault.vaultId)) {
            // The manager is missing until Start has fetched it, and the walk may come sooner. The
            // context is set up before the state event and the start are sent out.
            if (m_manager) {
                m_manager->EnsureVaultContext(vault.userSid, vault.vaultId);
            }
            WritePauseSyncState(vault.userSid, vault.vaultId, false);
            RaiseVaultStateEvent(1, vault.userSid, vault.accountId, vault.vaultId);
        }
        // The start is posted for vaults already marked as started too, so coming back online
        // reaches them as well.
        PostVaultStart(Worker::Resume, vault.userSid, vault.accountId, vault.vaultId);
    }
    // The sessions are told even if no vault qualified. A failed notice is traced and does not
    // change the result, as the vault starts have already been posted.
    const HRESULT hr = m_sessions->SendUserSessionKind(kUserSessionNetworkUp);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Network-up event not sent: 0x%08X", uint32_t(hr));
    }
    LogEventInformation(u"Network Up");
    return S_OK;
}

HRESULT CDispatcher::OnNetworkDown() {
    // Going offline changes no pause or started state here; it informs the sessions and writes the
    // log entry.
    const HRESULT hr = m_sessions->SendUserSessionKind(kUserSessionNetworkDown);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Network-down event not sent: 0x%08X", uint32_t(hr));
    }
    LogEventInformation(u"Network Down");
    return S_OK;
}

// --- Per-vault state ------------------------------------------------------------

bool CDispatcher::IsVaultPaused(const std::u16string& userSid, const std::u16string&,
                                const std::u16string& vaultId) {
    // The general pause is tested before the ids, so it answers true even for empty ones.
    if (m_pausedAll.load() == 1) {
        return true;
    }
    // Without both ids there is no key to look up, and the answer is "not paused".
    if (userSid.empty() || vaultId.empty()) {
        TraceWarning(kTrace, u"Pause state asked without ids");
        return false;
    }
    std::lock_guard hold(m_lock);
    const auto found = m_paused.find({userSid, vaultId});
    // A vault without an entry is not paused, which fits WritePauseSyncState: it removes the entry
    // on resume instead of storing 0.
    return found != m_paused.end() && found->second != 0;
}

HRESULT CDispatcher::WritePauseSyncState(const std::u16string& userSid,
                                         const std::u16string& vaultId, bool paused) {
    try {
        // The map and the setting change under one hold of the lock, so two callers cannot leave
        // them with different states by interleaving. If the setting cannot be written, the map
        // keeps the new state and the caller gets the error.
        std::lock_guard hold(m_lock);
        if (paused) {
            m_paused[{userSid, vaultId}] = 1;
        } else {
            m_paused.erase({userSid, vaultId});
        }
        // For user S-1 and vault v7 the key is VOLATILE_DATA\KX\SyncState\S-1\v7. Resuming writes
        // 0 there and does not delete the value, unlike the map entry.
        const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + userSid + u"\\" + vaultId;
        const HRESULT hr =
            CSettingsAccess().SetDwordNoNotify(key.c_str(), u"PauseSyncState", paused ? 1 : 0);
        if (FAILED(hr)) {
            TraceError(kTrace, u"PauseSyncState of %s not written: 0x%08X", vaultId, uint32_t(hr));
        }
        return hr;
    } catch (const std::bad_alloc&) {
        // Building the key and adding to the map can throw; the exception is turned into an
        // HRESULT so that it does not leave this method.
        TraceError(kTrace, u"Out of memory writing the pause state");
        return E_OUTOFMEMORY;
    }
}

bool CDispatcher::IsVaultStarted(const std::u16string& userSid, const std::u16string& vaultId) {
    if (userSid.empty() || vaultId.empty()) {
        return false;
    }
    std::lock_guard hold(m_lock);
    const auto found = m_started.find({userSid, vaultId});
    // Just the value 1 counts as started. SetVaultStarted stores any flag it is given, so a flag
    // of 0 or 2 leaves an entry that still reads as not started.
    return found != m_started.end() && found->second == 1;
}

void CDispatcher::SetVaultStarted(const std::u16string& userSid, const std::u16string& vaultId,
                                  uint32_t flag) {
    if (userSid.empty() || vaultId.empty()) {
        return;
    }
    std::lock_guard hold(m_lock);
    m_started[{userSid, vaultId}] = flag;
}

// The marker is kept with the path it was opened at, so that it is released
// even after the vault's folder setting changed or went.
void CDispatcher::HoldVaultMarker(const std::u16string& userSid, const std::u16string& accountId,
                                  const std::u16string& vaultId) {
    // The lock is held throughout, so two callers cannot both find the marker missing and open it
    // twice, which would lose the first handle.
    std::lock_guard hold(m_lock);
    std::u16string folder;
    CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
    if (FAILED(settings.GetSyncFolderPath(folder)) || folder.empty()) {
        TraceWarning(kTrace, u"No sync folder for the marker of %s", vaultId);
        return;
    }
    const std::u16string path = folder + u"\\.kx.cache\\orve.ini";
    // This test has to stay ahead of the sweep below: a vault whose marker is held may have
    // transfers running, and the sweep would take their temporary files.
    if (m_markers.count({userSid, vaultId}) != 0) {
        return;
    }
    // The vault starts and runs no transfer yet: a file under a transfer's
    // temporary name in its cache folder is what a killed one left.
    if (const size_t swept = SweepTransferTemporaries(folder + u"\\.kx.cache"); swept != 0) {
        TraceInfo(kTrace, u"%llu temporary files of stopped transfers removed", uint64_t(swept));
    }
    // A missing marker file is no error. Nothing is recorded then, and HoldsVaultMarker keeps
    // answering false.
    if (!NS_TARVO_UTILS::PathExists(path.c_str())) {
        return;
    }
    // The share mode allows other readers but neither writing nor deleting, so the file cannot be
    // changed, renamed or removed while the handle is held. OPEN_EXISTING keeps the call from
    // creating the file.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        TraceWarning(kTrace, u"Marker %s not opened: %u", path, GetLastError());
        return;
    }
    m_markers[{userSid, vaultId}] = HeldMarker{path, handle};
}

void CDispatcher::ReleaseVaultMarker(const std::u16string& userSid, const std::u16string&,
                                     const std::u16string& vaultId) {
    std::lock_guard hold(m_lock);
    const auto found = m_markers.find({userSid, vaultId});
    // Releasing a marker that is not held does nothing, so callers need not ask first.
    if (found == m_markers.end()) {
        return;
    }
    if (!CloseHandle(found->second.handle)) {
        TraceError(kTrace, u"Marker %s not closed: %u", found->second.path, GetLastError());
    }
    // The entry goes even if closing failed, so that a later HoldVaultMarker opens the file
    // afresh.
    m_markers.erase(found);
}

bool CDispatcher::HoldsVaultMarker(const std::u16string& userSid, const std::u16string& vaultId) {
    std::lock_guard hold(m_lock);
    return m_markers.count({userSid, vaultId}) != 0;
}

HRESULT CDispatcher::NotifyVaultWatch(const std::u16string& userSid,
                                      const std::u16string& accountId,
                                      const std::u16string& vaultId, bool watch) {
    vxLib::CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data) {
        return E_FAIL;
    }
    // All three ids are required here, unlike in RaiseVaultStateEvent, which sends what it has.
    if (userSid.empty() || accountId.empty() || vaultId.empty()) {
        return E_INVALIDARG;
    }
    if (FAILED(DispatcherSetString(data, kDispatchKeyUserSid, userSid)) ||
        FAILED(DispatcherSetString(data, kDispatchKeyAccountId, accountId)) ||
        FAILED(DispatcherSetString(data, kDispatchKeyVaultId, vaultId))) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr =
        m_sessions->SendToPlugin(watch ? kPluginWatchVault : kPluginUnwatchVault, data);
    // A notice that could not be sent is traced and S_OK still returned; the error results stand
    // for missing ids or a data object that could not be built.
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Watch notice for %s not sent: 0x%08X", vaultId, uint32_t(hr));
    }
    return S_OK;
}

HRESULT CDispatcher::RaiseVaultStateEvent(uint8_t state, const std::u16string& userSid,
                                          const std::u16string& accountId,
                                          const std::u16string& vaultId) {
    vxLib::CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data) {
        return E_OUTOFMEMORY;
    }
    const std::pair<DWORD, const std::u16string*> ids[] = {{kDispatchKeyUserSid, &userSid},
                                                           {kDispatchKeyAccountId, &accountId},
                                                           {kDispatchKeyVaultId, &vaultId}};
    for (const auto& [key, text] : ids) {
        // An empty id is left out of the event and does not fail it, so an event may carry, say, a
        // user and an account without a vault.
        if (!text->empty() && FAILED(DispatcherSetString(data, key, *text))) {
            return E_OUTOFMEMORY;
        }
    }
    if (!data->SetUInt8(kVaultStateKeyState, state)) {
        return E_OUTOFMEMORY;
    }
    // State 0 reports a vault being unbound, and the event then also carries its sync folder. If
    // the settings no longer give a folder, the event goes out without it; a folder that cannot be
    // stored in the data object ends the call.
    if (state == 0 && !userSid.empty() && !accountId.empty() && !vaultId.empty()) {
        std::u16string folder;
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        if (FAILED(settings.GetSyncFolderPath(folder)) || folder.empty()) {
            TraceWarning(kTrace, u"Vault %s unbound without sync folder", vaultId);
        } else if (FAILED(DispatcherSetString(data, kVaultStateKeySyncFolder, folder))) {
            return E_OUTOFMEMORY;
        }
    }
    // Here the result of sending is handed back, so the caller learns when the event was not
    // raised.
    const HRESULT hr = m_sessions->RaiseVaultState(data);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Vault-state event of %s not raised: 0x%08X", vaultId, uint32_t(hr));
    }
    return hr;
}

// --- Walks -----------------------------------------------------------------------

std::vector<DispatcherVault> CDispatcher::ListVaults(bool activeOnly) {
    // The walk goes from users to accounts to vaults, and a failure at one key skips that branch
    // while the rest go on. An empty list can mean no matching vault, but also that the settings
    // could not be opened or the users not listed.
    std::vector<DispatcherVault> vaults;
    CSettingsAccess access;
    if (FAILED(access.EnsureInit())) {
        TraceError(kTrace, u"No settings for the vault walk");
        return vaults;
    }
    std::vector<std::u16string> users;
    if (FAILED(access.Settings().EnumSubKeys(u"\\KX", users))) {
        return vaults;
    }
    for (const std::u16string& userSid : users) {
        const std::u16string userKey = u"\\KX\\" + userSid;
        std::u16string winUserName;
        // The name itself is not used. Reading it is a test: a key under KX without this value is
        // not walked as a user.
        if (FAILED(access.GetString(userKey.c_str(), u"WinUserName", winUserName))) {
            continue;
        }
        std::vector<std::u16string> accounts;
        if (FAILED(access.Settings().EnumSubKeys(userKey.c_str(), accounts))) {
            continue;
        }
        for (const std::u16string& accountId : accounts) {
            CUserSettingsKey account(userSid.c_str(), accountId.c_str());
            bool loggedIn = false;
            // An unreadable login state is treated like a logged-out account, and an unreadable
            // bind state below like an unbound vault.
            if (FAILED(account.GetLoginState(loggedIn)) || !loggedIn) {
                continue;
            }
            std::vector<std::u16string> ids;
            if (FAILED(account.EnumSubKeys(ids))) {
                continue;
            }
            for (const std::u16string& vaultId : ids) {
                CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
                bool bound = false;
                if (FAILED(settings.GetBindState(bound)) || !bound) {
                    continue;
                }
                // Here the doubt goes the other way: if the desktop sync state cannot be read, the
                // vault stays in the list, and an explicit false is needed to drop it. With
                // activeOnly false the setting is not read at all.
                bool desktopSync = true;
                if (activeOnly && SUCCEEDED(settings.GetDesktopSyncState(desktopSync)) &&
                    !desktopSync) {
                    continue;
                }
                // The ids are copied into the list, so it is a snapshot: a vault unbound after the
                // walk still appears in it.
                vaults.push_back({userSid, accountId, vaultId});
            }
        }
    }
    return vaults;
}
