/*
 * Runs the data platform inside a host process. Initialize checks the host and the environment,
 * opens the database set and starts a thread for StartPlatform, which migrates, restores, opens
 * the manager and starts sync, tasks and the manager's channel. Stop takes the running parts down
 * and Shutdown then closes the database set, so they must be called in that order. m_lock guards
 * the shared members; StartPlatform holds it from beginning to end, so SyncManager waits while a
 * start-up runs.
 */
#include "nodestore/sync/ServicePlugin.h"

#include <utility>

#include "nodestore/Common/MigrateOlderData.h"
#include "nodestore/Common/NodeBankDB.h"
#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/ipc/NodeBankMgrServer.h"
#include "nodestore/sync/StoreAccounts.h"
#include "nodestore/sync/TasksFeature.h"
#include "nodestore/utils/NodeBankUtils.h"
#include "nodestore/utils/ObjectLoader.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorValueObjects.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("ServicePlugin");
    return source;
}

std::mutex g_environmentLock;
std::shared_ptr<const NodeBankPlatformEnvironment> g_environment;

// A 32-bit value of the settings store; the fallback when it is missing.
DWORD ReadStoreDword(const char16_t* key, const char16_t* name, DWORD fallback) {
    CVxSettingsUtils store;
    DWORD value = fallback;
    // The three steps depend on each other, and a failure of one of them skips the rest.
    if (FAILED(store.Init()) || FAILED(store.OpenKey(key, false)) ||
        FAILED(store.GetDword(name, &value))) {
        return fallback;
    }
    return value;
}

}  // namespace

// Affects later Initialize calls only: a plugin already initialized keeps its own reference to the
// environment it started with.
void SetPlatformEnvironment(std::shared_ptr<const NodeBankPlatformEnvironment> environment) {
    std::lock_guard lock(g_environmentLock);
    g_environment = std::move(environment);
}

CNodeBankServicePlugin::~CNodeBankServicePlugin() {
    // Stop joins the start-up thread, which uses this object; destroying a std::thread that is
    // still joinable would end the process. The stop event is closed last because that thread
    // waits on it.
    Stop(VOR_STOP_REASON_UNLOAD);
    Shutdown();
    if (m_hStopping) {
        CloseHandle(m_hStopping);
    }
}

HRESULT CNodeBankServicePlugin::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorServicePlugin;
    return AnswerQuery(out, known ? static_cast<IVorServicePlugin*>(this) : nullptr);
}

HRESULT CNodeBankServicePlugin::Initialize(IVorServiceHost* host) {
    if (!host) {
        return E_INVALIDARG;
    }
    IVorBase* context = nullptr;
    // One value carries both answers: a failure code, or a success code that names the kind of
    // host. The context object is not needed and is released at once, even on failure.
    const HRESULT kind = host->GetHostInfo(&context);
    if (context) {
        context->Release();
    }
    if (FAILED(kind)) {
        TraceError(Source(), "the host does not say where it runs: 0x%08x", uint32_t(kind));
        return kind;
    }
    std::shared_ptr<const NodeBankPlatformEnvironment> environment;
    {
        std::lock_guard lock(g_environmentLock);
        environment = g_environment;
    }
    if (!environment) {
        // The installation's own service host: the machine as the settings
        // store knows it.
        environment = MakeStoreEnvironment();
    }
    if (!environment || !environment->keyProvider || !environment->accounts) {
        TraceError(Source(), "no communication side to run the platform with");
        return E_UNEXPECTED;
    }
    try {
        std::lock_guard lock(m_lock);
        // A start-up thread that nobody has joined yet means the plugin is already started.
        // Assigning a new thread over a joinable one would terminate the process.
        if (m_startUp.joinable()) {
            return E_UNEXPECTED;
        }
        m_announceComm = kind == VOR_HOST_SERVICE;
        if (kind != VOR_HOST_SESSION) {
            // In the service host the module's loader hands out the local
            // store's objects, not their proxies.
            SetLocalStoreFlag(1);
        }
        m_environment = environment;
        auto db = std::make_shared<CNodeBankDB>();
        HRESULT hr = db->Initialize(environment->dataFolder, environment->keyProvider);
        if (FAILED(hr)) {
            TraceError(Source(), "the database set did not start: 0x%08x", uint32_t(hr));
            return E_OUTOFMEMORY;
        }
        SetProcessDatabaseSet(db);
        m_spDB = db;
        m_spSyncMgr = std::make_unique<CSyncMgr>();
        if (!m_hStopping) {
            // Manual reset, so once Stop has set it, it stays set however often it is waited on.
            m_hStopping = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        if (!m_hStopping) {
            return HRESULT(0x800705AAu);
        }
        // The event survives a Stop, so it has to be cleared before the plugin is started again.
        ResetEvent(m_hStopping);
        // This is what WaitForStartUp reports when a stop came first and the start-up was skipped.
        m_startUpResult = S_FALSE;
        m_initialized = true;
        // The thread is made while m_lock is held, so StartPlatform cannot get past its own lock
        // until Initialize has returned. If the thread cannot be created, the system_error is
        // turned into a result below.
        m_startUp = std::thread([this] {
            // A stop before the start-up ran skips it.
            if (WaitForSingleObject(m_hStopping, 0) != WAIT_TIMEOUT) {
                return;
            }
            const HRESULT result = StartPlatform();
            if (FAILED(result)) {
                TraceError(Source(), "the platform did not start: 0x%08x", uint32_t(result));
            }
        });
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        return HRESULT(0x800705AAu);
    }
}

HRESULT CNodeBankServicePlugin::StartPlatform() {
    std::lock_guard lock(m_lock);
    const NodeBankPlatformEnvironment& environment = *m_environment;
    const ExportFileReader readExportFile =
        environment.readExportFile ? environment.readExportFile : ReadExportFileAt;
    // Comes before the main database is checked or opened. A failed migration is only a warning,
    // and the start-up goes on.
    HRESULT hr = MigrateOlderDatabases(environment.commonAppDataFolder, environment.dataFolder,
                                       readExportFile);
    if (FAILED(hr)) {
        TraceWarning(Source(), "older data not migrated: 0x%08x", uint32_t(hr));
    }
    const bool userOnly = ReadStoreDword(kKeyAgent, u"userOnly", 0) != 0;

    // The main database comes back from its backup when it is missing.
    CNodeBankMgr files(m_spDB);
    bool restored = false;
    // Compared with S_OK and not tested with SUCCEEDED, so that another success code does not
    // start a restore.
    if (files.IsMainDBRestorable() == S_OK) {
        hr = files.RestoreMainDB();
        restored = true;
        if (FAILED(hr)) {
            TraceWarning(Source(), "main database not restored: 0x%08x", uint32_t(hr));
        }
    }
    auto manager = std::make_unique<CNodeBankMgr>(m_spDB);
    hr = manager->OnCreate();
    // The restored flag records that a restore was tried, not that it worked. It limits a start-up
    // to one attempt: if the first one above failed or did not help, this branch is skipped.
    if (hr == NB_E_CREATE_FAILED && !restored) {
        restored = true;
        hr = files.RestoreMainDB();
        if (SUCCEEDED(hr)) {
            manager = std::make_unique<CNodeBankMgr>(m_spDB);
            hr = manager->OnCreate();
            if (hr == NB_E_CREATE_FAILED) {
                hr = E_FAIL;
            }
        }
    }
    if (FAILED(hr)) {
        // Neither the database nor its backup opens: both are set aside, not
        // deleted, and the platform starts on a fresh main database.
        std::string path;
        files.GetMainDBFilePath(&path);
        HRESULT moved = m_spDB->QuarantineDB(u"", kMainHive);
        if (SUCCEEDED(moved)) {
            // The backup is moved only after the main database was. Left in place, it could be
            // restored on a later start, bringing the unusable data back.
            moved = m_spDB->Quarantine(path + ".bak");
        }
        if (FAILED(moved)) {
            TraceWarning(Source(), "an unusable main database stays: 0x%08x", uint32_t(moved));
        }
        manager = std::make_unique<CNodeBankMgr>(m_spDB);
        // Tried even when setting the files aside failed; the result below decides whether there
        // is a manager.
        hr = manager->OnCreate();
    }
    if (FAILED(hr)) {
        TraceError(Source(), "no manager: 0x%08x", uint32_t(hr));
        // The start-up continues without a manager: sync and tasks still start, but no
        // service-started notice is posted, no channel is served, and the result is E_FAIL.
        manager.reset();
    } else if (!restored) {
        // Reached only when no restore was tried, so a start-up that used the backup does not
        // overwrite it.
        hr = manager->BackupMainDB();
        if (FAILED(hr)) {
            TraceWarning(Source(), "main database not backed up: 0x%08x", uint32_t(hr));
        }
    }

    SyncSettings settings;
    ReadSyncSettings(&settings);
    hr = m_spSyncMgr->Initialize(m_spDB, environment.accounts, environment.pushClient,
                                 environment.serviceUrl, environment.origin, settings);
    // Ends the start-up before the manager's channel is served and before presence is announced.
    if (FAILED(hr)) {
        return hr;
    }
    if (!userOnly) {
        std::shared_ptr<CTasksFeature> tasks;
        hr = GetTasksFeature(&tasks);
        if (SUCCEEDED(hr)) {
            // The stored value is multiplied by 1000: 30 is passed on as 30000, and a missing
            // value as 0.
            hr = StartTasksFeature(m_spDB, ReadStoreDword(kKeyAgentTasks, u"startdelay", 0) * 1000);
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (manager) {
        CNotificationMgr::GetInstance().PostServiceStarted(manager.get());
    }
    m_startUpResult = manager ? S_OK : E_FAIL;
    if (manager) {
        StartManagerServer();
    }
    // Announced last, so that a process which sees the presence mutex comes after the attempt to
    // start the manager's channel.
    SetPresence(true);
    return m_startUpResult;
}

// Called with m_lock held. On success the reference from CreateModuleObject passes to
// m_pMgrServer, and Stop releases it.
void CNodeBankServicePlugin::StartManagerServer() {
    CNodeBankMgrServer* server = nullptr;
    HRESULT hr = CreateModuleObject(&server);
    if (SUCCEEDED(hr)) {
        hr = server->Start();
    }
    if (FAILED(hr)) {
        // The platform still serves this process; other processes cannot reach it.
        TraceError(Source(), "the manager's channel is not served: 0x%08x", uint32_t(hr));
        if (server) {
            server->Release();
        }
        return;
    }
    m_pMgrServer = server;
}

HRESULT CNodeBankServicePlugin::WaitForStartUp() {
    // Joined without m_lock, which StartPlatform needs in order to finish. After the first join
    // the thread is no longer joinable, and later calls just read the result.
    if (m_startUp.joinable()) {
        m_startUp.join();
    }
    std::lock_guard lock(m_lock);
    return m_startUpResult;
}

// The pointer is borrowed: it is null before Initialize and after Stop, and Stop destroys the
// object behind it.
CSyncMgr* CNodeBankServicePlugin::SyncManager() {
    std::lock_guard lock(m_lock);
    return m_spSyncMgr.get();
}

// The callers hold m_lock. Switching on twice keeps the existing handles, and switching off clears
// them, so both can be repeated.
void CNodeBankServicePlugin::SetPresence(bool on) {
    if (on) {
        if (!m_hPresence) {
            m_hPresence = CreateMutexW(nullptr, FALSE, kPresenceMutexName);
            if (!m_hPresence) {
                TraceWarning(Source(), "presence not announced: %u", GetLastError());
            }
        }
        if (m_announceComm) {
            if (!m_hCommReady) {
                m_hCommReady = CreateEventW(nullptr, TRUE, FALSE, kCommReadyEventName);
            }
            if (!m_hCommReady || !SetEvent(m_hCommReady)) {
                TraceWarning(Source(), "communication not announced: %u", GetLastError());
            }
        }
        return;
    }
    if (m_hPresence) {
        CloseHandle(m_hPresence);
        m_hPresence = nullptr;
    }
    if (m_hCommReady) {
        // Another process may hold a handle that keeps the named event alive after this one is
        // closed; without the reset it would go on reading as ready.
        ResetEvent(m_hCommReady);
        CloseHandle(m_hCommReady);
        m_hCommReady = nullptr;
    }
}

HRESULT CNodeBankServicePlugin::Stop(DWORD) {
    if (m_hStopping) {
        SetEvent(m_hStopping);
    }
    // Joined before m_lock is taken: a start-up in progress holds that lock, so waiting for it
    // with the lock held would never end. A start-up past its first check runs to completion.
    if (m_startUp.joinable()) {
        m_startUp.join();
    }
    std::unique_ptr<CSyncMgr> sync;
    IInterfaceProxyServer* server = nullptr;
    {
        std::lock_guard lock(m_lock);
        // Taken out under the lock and released outside it, so the server's teardown does not run
        // with m_lock held. The null left behind makes a second Stop, such as the destructor's,
        // skip it.
        server = std::exchange(m_pMgrServer, nullptr);
    }
    if (server) {
        // Its clients' instances and sinks go with it.
        server->Release();
    }
    {
        std::lock_guard lock(m_lock);
        SetPresence(false);
        sync = std::move(m_spSyncMgr);
        // Nothing of the platform runs unless Initialize started it.
        if (!std::exchange(m_initialized, false)) {
            return S_OK;
        }
    }
    // The tasks feature was started after the sync manager and is stopped before it. Notifications
    // are drained after both, once neither is running.
    StopTasksFeature();
    if (sync) {
        sync->Stop();
    }
    // The dispatch thread serves every module of the process: it stays, the
    // platform's watchers go.
    CNotificationMgr::GetInstance().Drain();
    const HRESULT hr = CNotificationMgr::GetInstance().UnregisterAll();
    if (FAILED(hr)) {
        TraceWarning(Source(), "watchers left registered: 0x%08x", uint32_t(hr));
    }
    return S_OK;
}

HRESULT CNodeBankServicePlugin::Shutdown() {
    std::shared_ptr<CNodeBankDB> db;
    {
        std::lock_guard lock(m_lock);
        db = std::move(m_spDB);
        m_environment.reset();
    }
    if (db) {
        // Cleared only while it is still this plugin's set, so that a set installed by someone
        // else stays. It is withdrawn before Close, so new callers are not handed a closed set.
        if (ProcessDatabaseSet() == db) {
            SetProcessDatabaseSet(nullptr);
        }
        db->Close();
    }
    return S_OK;
}

}  // namespace Nimbol
