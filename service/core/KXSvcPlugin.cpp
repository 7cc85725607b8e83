/*
 * Brings the service plug-in up and down and holds the parts its command handlers share.
 * Initialize builds those parts in order of need, from the cache and the back-end client to the
 * dispatcher and the binder, then opens the command channel and last starts a worker that checks
 * the cache. Commands arriving in between wait in CCommandHandler::Invoke until MarkCacheChecked
 * lets them go. The members are guarded by m_lock, and longer calls are made on pointers copied
 * out of it. Stop ends the running work and comes before Uninitialize, which closes the channel
 * and takes down the back end and the cache.
 */
#include "service/core/KXSvcPlugin.h"

#include <filesystem>
#include <new>

#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/ProxySettings.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VorIpcClient.h"
#include "platform/paths/PathMap.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "service/backend/PyrelClient.h"
#include "service/core/Binder.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadPool.h"
#include "service/core/Dispatcher.h"
#include "service/core/SSORetryHandler.h"
#include "service/core/ServiceObjects.h"
#include "service/core/TokenRenewal.h"
#include "service/core/UIProviderProxy.h"
#include "service/core/VaultList.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/PendingTransfers.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorValueCollection.h"

#ifndef KXSVC_FILE_VERSION
// Used only when the build sets no version. It ends up in the user agent that BuildUserAgent
// composes.
#define KXSVC_FILE_VERSION "1.0.0.0"
#endif

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

// The seconds the back-end client's connection pool is given.
constexpr int32_t kBackendTimeoutSeconds = 15;

// Makes the folder as far as it can and returns nothing: a path that cannot be expanded or mapped
// is passed over, and Initialize goes on to open the cache either way.
void EnsureCacheFolder() {
    CStringW folder;
    if (vxLib::ExpandPath(u"%APPDATA%\\kx", folder) != 1) {
        return;
    }
    // The expanded path is in Windows form, so it has to be mapped to the host's form before
    // std::filesystem can use it.
    HostPathResult host =
        WindowsPathToHost(std::u16string_view(folder.GetString(), size_t(folder.GetLength())));
    if (!host.Ok()) {
        return;
    }
    std::error_code ec;
    // Creates missing parents too, and a folder that is already there is no error. With the error
    // code passed in, a file system failure is traced instead of thrown.
    std::filesystem::create_directories(host.hostPath, ec);
    if (ec) {
        TraceError(kTrace, u"the cache folder %s was not made", folder.GetString());
    }
}

void ReportFailure(HRESULT hr) {
    void* address = nullptr;
    GetCallerAddress(&address);
    vxLib::CErrorReport report;
    report.Report(address, hr, 1);
}

}  // namespace

// --- Request reads ------------------------------------------------------------

bool ReadRequestString(IVorDataObject* request, DWORD key, std::u16string& out) {
    // Accepts the text either as a wide string or as an object that offers IVorString. A missing
    // key, a null text or another type gives false; numbers are not converted.
    if (!request || !request->Exists(key)) {
        return false;
    }
    const BYTE type = request->GetType(key);
    if (type == VorTypeObject) {
        vxLib::CVorPtr<IVorBase> child;
        if (!request->GetObject(key, &child) || !child) {
            return false;
        }
        vxLib::CVorPtr<IVorString> text;
        if (FAILED(child->QueryInterface(IID_IVorString, reinterpret_cast<void**>(&text))) ||
            !text || !text->GetWide()) {
            return false;
        }
        out = text->GetWide();
        return true;
    }
    if (type != VorTypeStringW) {
        return false;
    }
    return vxLib::ReadStringW(request, key, out);
}

bool ReadRequestFlag(IVorDataObject* request, DWORD key, bool& out) {
    // Callers may preset out with their default, because it is written only when true is returned.
    // A bool or an integer of any width is accepted, and every non-zero number means true.
    if (!request || !request->Exists(key)) {
        return false;
    }
    switch (request->GetType(key)) {
        case VorTypeBool: {
            bool value = false;
            if (!request->GetBool(key, &value)) {
                return false;
            }
            out = value;
            return true;
        }
        case VorTypeUInt8:
        case VorTypeInt8:
        case VorTypeUInt16:
        case VorTypeInt16:
        case VorTypeUInt32:
        case VorTypeInt32:
        case VorTypeUInt64:
        case VorTypeInt64: {
            int64_t value = 0;
            // A value the signed read refuses is tried as unsigned and reduced to 0 or 1. If
            // 9223372036854775808 is refused as signed, it becomes 1 here, so the conversion back
            // to int64_t cannot overflow.
            if (!request->GetInt64(key, &value)) {
                uint64_t unsignedValue = 0;
                if (!request->GetUInt64(key, &unsignedValue)) {
                    return false;
                }
                value = int64_t(unsignedValue != 0);
            }
            out = value != 0;
            return true;
        }
        default:
            return false;
    }
}

// --- The command handler ---------------------------------------------------------

HRESULT CCommandHandler::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
    return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
}

// The common entry of every command row. It waits for the cache check first, so no handler works
// on a cache that may yet be reset, and it lets no exception out into the channel.
HRESULT CCommandHandler::Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    m_owner->WaitForCacheCheck();
    try {
        // The member function comes from the row of kServerCommands that RegisterCommands used to
        // build this handler.
        return (m_owner->*m_handler)(peer, request, reply);
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory in a command");
        return E_OUTOFMEMORY;
    } catch (...) {
        TraceError(kTrace, u"a command ended with an exception");
        // Other exceptions share the out-of-memory result, so the client cannot tell the two
        // apart; only the trace does.
        return E_OUTOFMEMORY;
    }
}

// --- The plug-in object ------------------------------------------------------------

CKXSvcPlugin::CKXSvcPlugin() : m_startup(this) {}

CKXSvcPlugin::~CKXSvcPlugin() {
    // A host that skipped Stop still leaves nothing running.
    UnsubscribeEvents();
    StopNetworkMonitor();
    CancelPauseSubscription();
    ForgetKeptSettings();
    m_startup.Stop(INFINITE);
    // The worker, the channel and the dispatcher are stopped only if they are still held. After a
    // regular Uninitialize the channel is already detached, while the dispatcher is still a member
    // and is stopped once more.
    if (m_folderWorker) {
        m_folderWorker->StopWorker();
    }
    if (m_server) {
        m_server->Stop();
    }
    if (m_dispatcher) {
        m_dispatcher->Stop();
    }
}

// Each interface is a separate base with its own pointer, so each needs its own cast. IVorBase is
// answered through IVorServicePlugin every time, which keeps the object's identity the same for
// all who ask.
HRESULT CKXSvcPlugin::QueryInterface(REFIID iid, void** out) {
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_IVorServicePlugin) {
        answer = static_cast<IVorServicePlugin*>(this);
    } else if (iid == IID_IVorCommandCallback) {
        answer = static_cast<IVorCommandCallback*>(this);
    } else if (iid == IID_ISettingsChangeCallback) {
        answer = static_cast<ISettingsChangeCallback*>(this);
    }
    return AnswerQuery(out, answer);
}

std::u16string CKXSvcPlugin::BuildUserAgent() {
    CSettingsAccess settings;
    std::u16string agent;
    if (SUCCEEDED(settings.GetString(u"\\KX", u"UserAgent", agent)) && !agent.empty()) {
        return agent;
    }
    return u"Kavora/" + Utf8ToUtf16(KXSVC_FILE_VERSION).value_or(u"") + u"/Win";
}

// Takes these pointers in one hold of the lock, so they belong to the same moment. Any of them may
// be null before Initialize has reached it or after Uninitialize, so callers have to test the ones
// they use.
CKXSvcPlugin::Members CKXSvcPlugin::CopyMembers() {
    std::lock_guard guard(m_lock);
    Members members;
    members.cache = m_cache.Get();
    members.manager = m_manager.Get();
    members.client = m_client.Get();
    members.ipc = m_ipc.Get();
    members.host = m_host.Get();
    members.folderWorker = m_folderWorker.Get();
    members.dispatcher = m_dispatcher.Get();
    members.binder = m_binder.Get();
    members.ssoRetry = m_ssoRetry.Get();
    return members;
}

// A failed step returns with the earlier parts still in the members, for Uninitialize or the
// destructor to take down. Some steps are not fatal and are only traced: the transfer counters,
// the UI-provider channel, the pause state, the sign-on retry settings and the service events.
HRESULT CKXSvcPlugin::Initialize(IVorServiceHost* host) {
    if (!host) {
        return E_INVALIDARG;
    }
    {
        std::lock_guard guard(m_lock);
        m_host = host;
    }

    vxLib::CVorPtr<IVorNodeBank> cache;
    HRESULT hr = CServiceObjects::GetNodeBank(&cache);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: no cache: 0x%08X", uint32_t(hr));
        return hr;
    }
    // On a first start the service's data folder is not there yet; without
    // it the cache could not be made and every change would be refused.
    EnsureCacheFolder();
    cache->Open();
    {
        std::lock_guard guard(m_lock);
        // Stored only after Open, so code that reaches the cache through the plug-in does not meet
        // it unopened.
        m_cache = cache.Get();
    }

    // Done before this start takes up the operations manager, so that counts from an earlier run
    // are gone before new transfers add theirs.
    hr = NS_TARVO_UTILS::ClearAllTransferCounters();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: transfer counters not cleared: 0x%08X", uint32_t(hr));
    }

    const std::u16string userAgent = BuildUserAgent();
    TraceInfo(kTrace, u"User agent: %s", userAgent.c_str());

    vxLib::CVorPtr<IPyrelClient> client;
    hr = PyrelClientHolder::GetClient(&client, nullptr);
    if (FAILED(hr) || !client) {
        TraceError(kTrace, u"Initialize: no back-end client: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The agent and the timeout are set before the client is stored in m_client, so no other user
    // of the plug-in gets it without them.
    client->Initialize(userAgent.c_str(), kBackendTimeoutSeconds);
    {
        std::lock_guard guard(m_lock);
        m_client = client.Get();
    }

    vxLib::CVorPtr<IFileFolderOperationsManager> manager;
    hr = CServiceObjects::GetOperationsManager(&manager);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: no operations manager: 0x%08X", uint32_t(hr));
        return hr;
    }
    {
        std::lock_guard guard(m_lock);
        m_manager = manager.Get();
    }
    // The cache tells the manager of folders the user leaves out or takes
    // back, which the manager then removes from or brings to the disk.
    manager->AttachSelectiveSyncSink();
    // Ended by StopPublishing in Uninitialize; the settings kept by the next call are given up
    // there too, through ForgetKeptSettings.
    CPendingTransfers::Get().StartPublishing();
    KeepSettings();

    CDispatcher* dispatcher = nullptr;
    hr = CreateModuleObject(&dispatcher);
    if (FAILED(hr) || !dispatcher) {
        return E_OUTOFMEMORY;
    }
    // A vault that starts registers with the push client through its
    // user's notifier.
    dispatcher->SetPushNotifierFactory(CreateVepoNotifierFactory());
    {
        std::lock_guard guard(m_lock);
        m_dispatcher.Attach(dispatcher);
    }
    // The dispatcher is a member before it starts, so code that runs during Start can already find
    // it. The local pointer stays usable because the member holds the reference.
    hr = dispatcher->Start();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: the dispatcher did not start: 0x%08X", uint32_t(hr));
        return hr;
    }

    CBinder* binder = nullptr;
    hr = CreateModuleObject(&binder);
    if (FAILED(hr) || !binder) {
        return E_OUTOFMEMORY;
    }
    // The binder, the token renewer and the sign-on retries all get the same
    // GetAuthorizationForUser. The binder must have it before Start.
    binder->SetSsoTokenSource(GetAuthorizationForUser);
    // A 401 met anywhere renews through this service's own channel.
    SetTokenRenewer([](const std::u16string& userSid, const std::u16string& accountId,
                       const std::u16string& vaultId, std::u16string& newToken) {
        return RenewTokenEx(userSid, accountId, vaultId, newToken, 0, GetAuthorizationForUser);
    });
    {
        std::lock_guard guard(m_lock);
        m_binder.Attach(binder);
    }
    hr = binder->Start();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: the binder did not start: 0x%08X", uint32_t(hr));
        return hr;
    }

    // The command pool is sized before any command can reach it.
    DWORD threads = 0;
    CSettingsAccess settings;
    settings.GetDword(u"WMB\\kx\\maxThreads", u"MaximumCommandThreads", threads);
    // Without the setting, threads is still 0. The value goes through ClampThreadCount in every
    // case, so neither a missing nor an extreme setting reaches the pool as it is.
    GetCommandThreadPool().SetThreadCount(CCommandThreadPool::ClampThreadCount(threads));

    vxLib::CVorPtr<IVorIpc> ipc;
    hr = CreateIpcObjectFromModuleDir(u"vxIPC.dll", 0, GetObjectManager(), &ipc);
    if (FAILED(hr) || !ipc) {
        TraceError(kTrace, u"Initialize: no IPC object: 0x%08X", uint32_t(hr));
        ReportFailure(E_FAIL);
        return E_FAIL;
    }
    vxLib::CVorPtr<IVorIpcServer> server;
    hr = ipc->CreateServer(kServerChannel, &server);
    if (FAILED(hr) || !server) {
        TraceError(kTrace, u"Initialize: no server channel: 0x%08X", uint32_t(hr));
        // A success code with no server would otherwise be returned as a successful start without
        // a channel.
        hr = FAILED(hr) ? hr : E_FAIL;
        ReportFailure(hr);
        return hr;
    }
    {
        std::lock_guard guard(m_lock);
        m_ipc = ipc.Get();
        m_server = server.Get();
    }

    // Registers the plug-in itself for the host's events, which arrive in CKXSvcPlugin::Invoke and
    // go on to OnHostEvent. The client commands use the channel's handlers instead.
    hr = host->RegisterCallback(static_cast<IVorCommandCallback*>(this));
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: host callback refused: 0x%08X", uint32_t(hr));
        ReportFailure(hr);
        return hr;
    }

    // All rows are added before the channel starts, so a client cannot connect and find a command
    // missing.
    hr = RegisterCommands();
    if (FAILED(hr)) {
        return hr;
    }

    {
        // A plug-in started again checks its cache again before rows run.
        std::lock_guard guard(m_cacheCheckLock);
        m_cacheChecked = false;
    }
    // Commands can arrive from here on, while the rest of Initialize still runs. They are held in
    // WaitForCacheCheck until the start-up worker is done.
    hr = server->Start();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: the channel did not start: 0x%08X", uint32_t(hr));
        ReportFailure(hr);
        return hr;
    }
    {
        std::lock_guard guard(m_lock);
        m_channelStarted = true;
    }
    // A row that came in before a failure below does not wait for a
    // start-up worker that never runs.
    struct ReleaseRowsUnlessStarted {
        CKXSvcPlugin* plugin;
        bool started = false;
        // Runs on every early return below, so the rows are let go without each failure path
        // having to remember it.
        ~ReleaseRowsUnlessStarted() {
            if (!started) {
                plugin->MarkCacheChecked();
            }
        }
    } releaseRows{this};

    // The UI-provider channel: the file managers' and windows' way in, told
    // of every write to the local table.
    CUIProviderProxy* uiProvider = nullptr;
    hr = CUIProviderProxy::Create(&uiProvider);
    if (FAILED(hr) || !uiProvider) {
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    {
        std::lock_guard guard(m_lock);
        m_uiProvider.Attach(uiProvider);
    }
    hr = uiProvider->Start();
    // A channel that did not start is traced and the service goes on without it. The cache gets
    // the sink only when the channel runs; Stop clears it again before Uninitialize stops the
    // proxy.
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: the UI-provider channel did not start: 0x%08X",
                   uint32_t(hr));
    } else if (m_cache) {
        m_cache->SetChangeSink(uiProvider);
    }

    hr = StartNetworkMonitor();
    if (FAILED(hr)) {
        // Nothing is served by a plug-in that did not come up.
        server->Stop();
        std::lock_guard guard(m_lock);
        m_channelStarted = false;
        return hr;
    }
    // Comes after the dispatcher and the manager are in place, because a pause the user set in an
    // earlier run is applied to both right here.
    hr = PublishPauseState();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: the pause state is not followed: 0x%08X", uint32_t(hr));
    } else {
        // The state the plug-in publishes and follows is what the settings
        // hold: the command threads take it from here.
        CFileFolderOperationsManager::SetSyncActiveProbe(
            [activity = m_activity] { return activity->CanRun(); });
    }

    // The single sign-on retries; rows that need them answer E_UNEXPECTED
    // until they are there.
    CSSORetryHandler* ssoRetry =
        new (std::nothrow) CSSORetryHandler(MakeSsoRetryServices(GetAuthorizationForUser));
    if (!ssoRetry) {
        return E_OUTOFMEMORY;
    }
    // This is the reference that Attach takes over below, so no release follows here.
    ssoRetry->InternalAddRef();
    hr = ssoRetry->LoadSettings();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: sign-on retry settings: 0x%08X", uint32_t(hr));
    }
    {
        std::lock_guard guard(m_lock);
        m_ssoRetry.Attach(ssoRetry);
    }

    // Placed after the dispatcher is running, which the pause event needs. If it fails, the
    // service still comes up, without reacting to these events.
    hr = SubscribeEvents();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Initialize: no service events: 0x%08X", uint32_t(hr));
    }

    if (!m_startup.Start()) {
        // A failure after the channel started stops it again: nothing is
        // served by a plug-in that did not come up.
        TraceError(kTrace, u"Initialize: the start-up worker did not start");
        server->Stop();
        std::lock_guard guard(m_lock);
        m_channelStarted = false;
        return E_FAIL;
    }
    // From here on the start-up worker calls MarkCacheChecked itself. If the guard did so now,
    // commands would run before the check has finished.
    releaseRows.started = true;
    return S_OK;
}

// Gives each row of kServerCommands a handler object of its own that ties the plug-in to one
// member function. The first refusal ends the start, since a channel with missing commands is of
// no use.
HRESULT CKXSvcPlugin::RegisterCommands() {
    vxLib::CVorPtr<IVorIpcServer> server;
    {
        std::lock_guard guard(m_lock);
        server = m_server.Get();
    }
    try {
        for (const ServerCommandRow& row : kServerCommands) {
            // A plain new that throws, unlike the one in SubscribeEvents; the catch below turns it
            // into E_OUTOFMEMORY.
            CCommandHandler* handler = new CCommandHandler(this, row.handler);
            // Held only across AddHandler. Once released, the handler lives by the channel's own
            // reference, or is freed if the row was refused.
            handler->InternalAddRef();
            const HRESULT hr = server->AddHandler(*row.commandId, handler);
            handler->InternalRelease();
            if (FAILED(hr)) {
                TraceError(kTrace, u"Initialize: row %s refused: 0x%08X",
                           GuidToString(*row.commandId).c_str(), uint32_t(hr));
                ReportFailure(hr);
                return hr;
            }
        }
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"Initialize: out of memory while adding the commands");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

DWORD CKXSvcPlugin::CStartupWorker::Run() {
    return DWORD(m_owner->RunStartupWorker());
}

HRESULT CKXSvcPlugin::RunStartupWorker() {
    vxLib::CVorPtr<IVorNodeBank> cache;
    {
        std::lock_guard guard(m_lock);
        cache = m_cache.Get();
    }
    if (cache) {
        // Asked before EnsureSchema, which may reset the cache and so remove what the check would
        // have found. True means that the cache is not consistent.
        const bool inconsistent = cache->CheckConsistency();
        bool reset = false;
        const HRESULT hr = cache->EnsureSchema(reset);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Start-up: cache schema: 0x%08X", uint32_t(hr));
        }
        // Either finding is enough. A consistent cache that EnsureSchema had to reset gives false
        // and true, and the markers are cleared, because they would otherwise describe contents
        // the cache no longer has.
        if (inconsistent || reset) {
            TraceInfo(kTrace, u"Start-up: every vault runs a full synchronization next");
            NS_TARVO_UTILS::ResetSyncMarkersForAllVaults();
        }
    }
    // Reached with no cache and after a schema failure as well; otherwise every waiting command
    // would hang. It comes after the markers are reset, so no command sees the old ones.
    MarkCacheChecked();
    CProxySettings::SetModifiedSinceReboot(false);
    return S_OK;
}

void CKXSvcPlugin::MarkCacheChecked() {
    {
        std::lock_guard guard(m_cacheCheckLock);
        m_cacheChecked = true;
    }
    // The flag was set under the mutex the waiters use, so a thread about to wait cannot miss this
    // call. All are woken, as many commands may be waiting.
    m_cacheCheckDone.notify_all();
}

void CKXSvcPlugin::WaitForCacheCheck() {
    std::unique_lock guard(m_cacheCheckLock);
    // There is no time limit, so each way out of a start or a stop has to lead to
    // MarkCacheChecked. Once the flag is set, later commands pass straight through; the condition
    // also covers a wake-up without cause.
    m_cacheCheckDone.wait(guard, [this] { return m_cacheChecked; });
}

// Every transfer reads its vault's record (bind state, token, sync folder) and
// the back end's addresses; this process writes nearly all of them. Kept in
// the process, they cost no daemon round trip until they change.
void CKXSvcPlugin::KeepSettings() {
    const auto client = vxsettings::DefaultSettingsClient();
    for (const WCHAR* path : {u"KX", u"WMB\\kx\\Urls"}) {
        DWORD cookie = 0;
        const DWORD error = client->CacheBelow(vxsettings::Hive::Settings, path, &cookie);
        if (error != ERROR_SUCCESS) {
            TraceWarning(kTrace, u"Settings below %s are not kept: %lu", path, error);
            // One subtree that cannot be kept does not stop the other. Reads below it still work,
            // only without the saving.
            continue;
        }
        std::lock_guard guard(m_lock);
        m_keptSettings.push_back(cookie);
    }
}

// The list is swapped out under the lock, so each cookie is cancelled once, although both
// Uninitialize and the destructor call this. The client is called without the lock.
void CKXSvcPlugin::ForgetKeptSettings() {
    std::vector<DWORD> cookies;
    {
        std::lock_guard guard(m_lock);
        cookies.swap(m_keptSettings);
    }
    const auto client = vxsettings::DefaultSettingsClient();
    for (const DWORD cookie : cookies) {
        client->Unsubscribe(cookie);
    }
}

HRESULT CKXSvcPlugin::Stop(DWORD) {
    // First of all, so that no service event pauses a vault or removes an account while the parts
    // it needs are being stopped.
    UnsubscribeEvents();
    vxLib::CVorPtr<CFolderUtilRequest> worker;
    vxLib::CVorPtr<IVorNodeBank> cache;
    vxLib::CVorPtr<IFileFolderOperationsManager> manager;
    vxLib::CVorPtr<CDispatcher> dispatcher;
    {
        // The pointers are copied so that the calls below run without m_lock, which the threads
        // they wait for may need in order to finish.
        std::lock_guard guard(m_lock);
        worker = m_folderWorker.Get();
        cache = m_cache.Get();
        manager = m_manager.Get();
        dispatcher = m_dispatcher.Get();
    }
    if (worker && !worker->StopWorker()) {
        TraceError(kTrace, u"Stop: the folder request worker did not stop");
    }
    if (cache) {
        // The cache must not call the UI-provider proxy or the operations manager any more;
        // Uninitialize later stops and releases the proxy.
        cache->SetChangeSink(nullptr);
        cache->SetSelectiveSyncSink(nullptr);
    }
    // No waiting change becomes an operation once the service stops.
    if (dispatcher) {
        dispatcher->EventHandler().Stop();
    }
    GetCommandThreadPool().Stop();
    // Taken back only after the command threads have stopped, because they are the ones that ask
    // it whether work may run.
    CFileFolderOperationsManager::SetSyncActiveProbe({});
    if (manager) {
        manager->AbortAll();
    }
    // The change queue and both vault-start workers: no start-up pass may
    // outlive the cache and the back end, which Shutdown takes down.
    if (dispatcher) {
        dispatcher->Stop();
    }
    m_startup.Stop(INFINITE);
    // If the worker never ran, commands may still be waiting. They are let go here, before
    // Uninitialize stops the channel.
    MarkCacheChecked();
    return S_OK;
}

HRESULT CKXSvcPlugin::Uninitialize() {
    vxLib::CVorPtr<IVorServiceHost> host;
    vxLib::CVorPtr<IVorIpcServer> server;
    vxLib::CVorPtr<CBinder> binder;
    vxLib::CVorPtr<CSSORetryHandler> ssoRetry;
    vxLib::CVorPtr<CUIProviderProxy> uiProvider;
    vxLib::CVorPtr<IPyrelClient> client;
    vxLib::CVorPtr<IVorNodeBank> cache;
    {
        std::lock_guard guard(m_lock);
        // The detached members are empty for everyone else from here on and are released outside
        // the lock. The client and the cache are only copied, so m_client and m_cache stay set
        // after the shutdown below.
        host.Attach(m_host.Detach());
        server.Attach(m_server.Detach());
        binder.Attach(m_binder.Detach());
        ssoRetry.Attach(m_ssoRetry.Detach());
        uiProvider.Attach(m_uiProvider.Detach());
        client = m_client.Get();
        cache = m_cache.Get();
        m_channelStarted = false;
    }
    // The monitor reports to this plug-in, so it goes first; no network change then starts work on
    // parts that are being released.
    StopNetworkMonitor();
    host.Release();
    // Withdrawn before the channel stops, since a renewal goes through that channel.
    SetTokenRenewer({});
    if (server) {
        const HRESULT hr = server->Stop();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Shutdown: the channel did not stop: 0x%08X", uint32_t(hr));
        }
        server.Release();
    }
    CancelPauseSubscription();
    ForgetKeptSettings();
    binder.Release();
    // With the channel stopped no retry can start; the handler's thread ends
    // with it.
    ssoRetry.Release();
    // Stop told the cache to forget it already.
    if (uiProvider) {
        uiProvider->Stop();
        uiProvider.Release();
    }
    // The back end and the cache come after the channel, the binder, the sign-on retries and the
    // UI provider, any of which could still have called on them.
    if (client) {
        client->Shutdown();
    }
    if (cache) {
        cache->Stop();
    }
    CPendingTransfers::Get().StopPublishing();
    return S_OK;
}

// The host's entry, not a client's: it does not wait for the cache check, and the peer and the
// reply slot are left unused.
HRESULT CKXSvcPlugin::Invoke(REFGUID eventId, IVorIpcPeer*, IVorBase* request, IVorBase**) {
    return OnHostEvent(eventId, request);
}
