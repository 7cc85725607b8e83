// The service plug-in object of KXSvc: the host drives it through
// IVorServicePlugin (Initialize, Stop, Shutdown), it serves the command
// channel "TARVOSERVERCHANNEL" with a fixed table of 32 commands, and it
// owns the engine's members (cache, back-end client, operations manager,
// folder request worker) and a one-shot start-up worker. It also keeps the
// two states every module reads: whether the network works and whether the
// user paused synchronization, and it acts on the service events the engine
// raises when the back end rejects an account or a vault.
#pragma once

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "include/ModuleLoader.h"
#include "include/VorBaseImpl.h"
#include "platform/types/Guid.h"
#include "service/core/NetworkMonitor.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/PyrelClient.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Include/VorServicePlugin.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

class CBinder;
class CDispatcher;
class CFolderUtilRequest;
class CSSORetryHandler;
class CUIProviderProxy;
class CKXSvcPlugin;

inline constexpr const WCHAR* kServerChannel = u"TARVOSERVERCHANNEL";

// Keys of the channel's requests and replies.
inline constexpr DWORD kKeySid = 0;
inline constexpr DWORD kKeyAccount = 1;
inline constexpr DWORD kKeyVault = 2;
inline constexpr DWORD kKeyFlag = 5;
inline constexpr DWORD kKeyText = 5;
inline constexpr DWORD kKeyPath = 6;
inline constexpr DWORD kKeyLink = 7;
inline constexpr DWORD kKeyRestore = 9;
inline constexpr DWORD kKeyLoginResult = 11;
inline constexpr DWORD kKeyReauthResult = 13;
inline constexpr DWORD kKeyKeepBound = 14;

// A peer that names a path or a user other than its own is refused with this.
inline constexpr HRESULT KXSVC_E_DENIED = HRESULT(0x80070005u);

// The network states: up, down, and not yet known (before the first
// publication).
inline constexpr int32_t kNetworkUp = 0;
inline constexpr int32_t kNetworkDown = 1;
inline constexpr int32_t kNetworkUnknown = 4;
// The only publication request: ask the network monitor.
inline constexpr int32_t kNetworkAskMonitor = 5;
// What account commands answer while the network is in that state.
HRESULT NetworkStateToResult(int32_t state);

// The host's events that must carry a value under key 3.
inline constexpr GUID kHostEventSessionChange = MakeGuid("{3639DF1F-39F0-4039-9C6F-BC6613C38E7D}");
inline constexpr GUID kHostEventPowerChange = MakeGuid("{6392155D-99EF-4AA7-A97F-7160DA8A4957}");
inline constexpr DWORD kHostEventKeyValue = 3;

// Commands to the user-session plug-in after a service event: a notice for
// the user, and the removal of the account.
inline constexpr GUID kPluginServiceNotice = MakeGuid("{B53CB31E-9E3F-462E-94E4-365385F86EED}");
inline constexpr GUID kPluginAccountRemoved = MakeGuid("{9F6642A6-1DF8-47EC-8491-333F67913F3D}");
// The notice's kind (key 5) for a paused vault and for a token notice, and
// the paused notice's flag (key 6).
inline constexpr int32_t kNoticeVaultPaused = 8;
inline constexpr int32_t kNoticeToken = 3;
// User-session event kinds of a removed account and of deleted account data.
inline constexpr int32_t kUserSessionAccountRemovedByServer = 25;
inline constexpr int32_t kUserSessionAccountDataDeleted = 26;

// One row of the command table: the command id and the member that serves it.
using ServerCommandHandler = HRESULT (CKXSvcPlugin::*)(IVorIpcPeer* peer, IVorBase* request,
                                                       IVorBase** reply);
struct ServerCommandRow {
    const GUID* commandId;
    ServerCommandHandler handler;
};
inline constexpr size_t kServerCommandCount = 32;
extern const ServerCommandRow kServerCommands[kServerCommandCount];

// What the channel calls for one row: the row's member on the plug-in. It
// holds no reference to the plug-in, which outlives its channel.
class CCommandHandler final : public IVorCommandCallback, public IVorBaseImpl {
public:
    CCommandHandler(CKXSvcPlugin* owner, ServerCommandHandler handler)
        : m_owner(owner), m_handler(handler) {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Invoke(REFGUID commandId, IVorIpcPeer* peer, IVorBase* request,
                   IVorBase** reply) override;

private:
    CKXSvcPlugin* m_owner;
    ServerCommandHandler m_handler;
};

// One service event the plug-in subscribes to: it forwards the event to its
// owner, which outlives the subscription.
class CServiceEventCallback final : public IVorGlobalEventSink, public IVorBaseImpl {
public:
    explicit CServiceEventCallback(CKXSvcPlugin* owner) : m_owner(owner) {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnEvent(REFGUID eventId, uint32_t number, IVorDataObject* data) override;

private:
    CKXSvcPlugin* m_owner;
};

// The service events, in the order they are subscribed.
inline constexpr GUID kServiceEventRows[4] = {
    MakeGuid("{B914C495-5E34-410E-8436-96DECF00A3D3}"),
    MakeGuid("{0EA674A3-E622-4432-86A4-B97BF1CB629D}"),
    MakeGuid("{C08D95D2-A7B8-4070-BDCB-EBBCEF3DFC0C}"),
    MakeGuid("{BBCB3696-75F9-431F-B51A-9D95F8CB4CC2}"),
};

class CKXSvcPlugin final : public IVorServicePlugin,
                           public IVorCommandCallback,
                           public INetworkChangeSink,
                           public ISettingsChangeCallback,
                           public IVorBaseImpl {
public:
    CKXSvcPlugin();
    ~CKXSvcPlugin() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // IVorServicePlugin
    HRESULT Initialize(IVorServiceHost* host) override;
    HRESULT Stop(DWORD reason) override;
    HRESULT Shutdown() override { return Uninitialize(); }
    HRESULT Uninitialize();

    // The host's events.
    HRESULT Invoke(REFGUID eventId, IVorIpcPeer* peer, IVorBase* request,
                   IVorBase** reply) override;
    HRESULT OnHostEvent(REFGUID eventId, IVorBase* data);

    // The network state: asked of the monitor, published in the settings
    // store and passed on to the engine when it changes direction.
    int32_t PublishNetworkState(int32_t request);
    HRESULT OnNetworkChange() override;
    HRESULT OnNetworkUp();
    HRESULT OnNetworkDown();
    int32_t GetNetworkState();

    // The user's pause of every vault (KX\PauseSync).
    HRESULT PublishPauseState();
    HRESULT OnSettingsChanged(const WCHAR* keyPath) override { return OnPauseSyncSettingChanged(keyPath); }
    HRESULT OnPauseSyncSettingChanged(const WCHAR* keyPath);
    void ApplyPauseState(bool paused);
    bool IsPaused();
    // Network up and not paused, as the command threads see it.
    bool SyncCanRun() const { return m_activity->CanRun(); }

    // The four service events.
    HRESULT SubscribeEvents();
    void UnsubscribeEvents();
    HRESULT OnServiceEvent(REFGUID eventId, IVorDataObject* data);
    HRESULT HandleServiceEvent(REFGUID eventId, IVorDataObject* data);

    // Creates and starts the network monitor on the plug-in's timer thread
    // and publishes the first state; Shutdown stops it.
    HRESULT StartNetworkMonitor();
    // The engine the network and pause handling drive, for tests that run it
    // without the rest of Initialize.
    void AttachEngine(CDispatcher* dispatcher, CBinder* binder,
                      IFileFolderOperationsManager* manager, CSSORetryHandler* ssoRetry);

    // Account and vault commands.
    HRESULT CmdBind(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdReauthenticate(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdSignOut(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdUpdateEndpoint(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdRefreshVaults(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdRemoveAccount(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdDeleteAccountData(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdStartSsoRetry(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdCancelSsoRetry(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdRebindService(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdLogin(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdPersonalVault(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);

    // Change, vault-control and folder commands.
    HRESULT CmdFileCreated(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFolderCreated(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFileDeleted(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFolderDeleted(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFileRenamed(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFolderRenamed(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFileMoved(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFolderMoved(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFileUpdated(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdMoveSyncFolder(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdStopVault(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdFolderRequest(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdMoveFolders(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdSanityJobStart(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdSanityJobEnd(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdRunFullSync(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);

    // Share link, sign-in handle, diagnostic upload and restart.
    HRESULT CmdShareLink(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdUploadDiagnostics(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdGetOpenIdHandle(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT CmdServiceRestart(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);

    // Rows wait here until the start-up worker has checked the cache schema.
    void WaitForCacheCheck();

    // Starts program (or the command line alone) without waiting for it.
    static HRESULT LaunchProcess(const WCHAR* program, const WCHAR* arguments);

    // The user agent the back-end client is given.
    static std::u16string BuildUserAgent();

private:
    // The one-shot start-up worker: cache check, full-sync reset when the
    // cache was rebuilt, and the proxy-change marker.
    class CStartupWorker final : public vxLib::CThread {
    public:
        explicit CStartupWorker(CKXSvcPlugin* owner) : m_owner(owner) {}
        ~CStartupWorker() override { Stop(INFINITE); }

    protected:
        DWORD Run() override;

    private:
        CKXSvcPlugin* m_owner;
    };

    // The members a handler works with, each with its own reference, copied
    // under the plug-in lock.
    struct Members {
        vxLib::CVorPtr<IVorNodeBank> cache;
        vxLib::CVorPtr<IFileFolderOperationsManager> manager;
        vxLib::CVorPtr<IPyrelClient> client;
        vxLib::CVorPtr<IVorIpc> ipc;
        vxLib::CVorPtr<IVorServiceHost> host;
        vxLib::CVorPtr<CFolderUtilRequest> folderWorker;
        vxLib::CVorPtr<CDispatcher> dispatcher;
        vxLib::CVorPtr<CBinder> binder;
        vxLib::CVorPtr<CSSORetryHandler> ssoRetry;
    };
    Members CopyMembers();

    HRESULT RegisterCommands();
    HRESULT RunStartupWorker();
    // Sign-in and personal vault: the binder's step, then the start of the
    // vault its answer names; the result goes under key 11.
    HRESULT LoginStep(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                      HRESULT (CBinder::*step)(IVorDataObject*));
    HRESULT QueueFileSystemEvent(int32_t kind, IVorIpcPeer* peer, IVorBase* request,
                                 bool needsBothPaths);
    // The removal of an account from the engine, and of its vaults' bindings
    // unless they are kept.
    HRESULT RemoveAccount(IVorIpcPeer* peer, IVorBase* request, bool markPendingDelete);
    HRESULT RemoveAccountVaults(IVorIpcPeer* peer, IVorDataObject* request);
    HRESULT MarkPendingDelete(IVorDataObject* request);
    HRESULT DropAccountCacheRows(IVorDataObject* request);
    HRESULT DeleteUserKey(IVorDataObject* request);
    // The common checks of a request naming one vault (0, 1 and 2), and the
    // dispatcher that serves it (E_UNEXPECTED without one).
    HRESULT VaultCommand(IVorIpcPeer* peer, IVorBase* request,
                         vxLib::CVorPtr<CDispatcher>& dispatcher);
    // The same for a request the binder reads, and the binder.
    HRESULT BinderCommand(IVorIpcPeer* peer, IVorBase* request,
                          vxLib::CVorPtr<IVorDataObject>& data, vxLib::CVorPtr<CBinder>& binder);
    // Queues the cancel of the request's single sign-on retry: E_FAIL when the
    // handler refuses it.
    HRESULT CancelSsoRetry(IVorDataObject* request);
    // E_UNEXPECTED when a member the row needs does not exist.
    HRESULT HasMembers(bool dispatcher, bool binder, bool ssoRetry);
    // The common checks: a data object, the user it names (required of every
    // peer, or only of peers that are not privileged), the strings it must
    // carry and the flags it may carry.
    HRESULT CheckRequest(IVorIpcPeer* peer, IVorBase* request, bool sidRequired,
                         std::initializer_list<DWORD> strings, std::initializer_list<DWORD> flags);

    // Stops the network monitor; never under the plug-in lock, since the
    // monitor waits for its settle timer, which takes that lock.
    void StopNetworkMonitor();
    // Cancels the KX\PauseSync subscription.
    void CancelPauseSubscription();

    std::recursive_mutex m_lock;
    vxLib::CVorPtr<IVorGlobalEventManager> m_events;
    int32_t m_networkState = kNetworkUnknown;
    // The network and pause state as the command threads read it, without
    // the plug-in lock (which is held while the command pool stops).
    struct SyncActivity {
        std::atomic<bool> networkUp{false};
        std::atomic<bool> paused{false};
        bool CanRun() const { return networkUp.load() && !paused.load(); }
    };
    std::shared_ptr<SyncActivity> m_activity = std::make_shared<SyncActivity>();
    vxLib::CVorPtr<IVorServiceHost> m_host;
    vxLib::CVorPtr<IVorIpc> m_ipc;
    vxLib::CVorPtr<IVorIpcServer> m_server;
    vxLib::CVorPtr<CFolderUtilRequest> m_folderWorker;
    vxLib::CVorPtr<IFileFolderOperationsManager> m_manager;
    vxLib::CVorPtr<IPyrelClient> m_client;
    vxLib::CVorPtr<IVorNodeBank> m_cache;
    vxLib::CVorPtr<CDispatcher> m_dispatcher;
    vxLib::CVorPtr<CBinder> m_binder;
    vxLib::CVorPtr<CSSORetryHandler> m_ssoRetry;
    vxLib::CVorPtr<CUIProviderProxy> m_uiProvider;
    vxLib::CTimerManager m_networkTimers;
    vxLib::CVorPtr<CNetworkMonitor> m_networkMonitor;
    // Keeps the settings module loaded while the subscription lives.
    CSettingsManagerRef m_settingsRef;
    vxLib::CVorPtr<ISettingsEvents> m_pauseSubscription;
    DWORD m_pauseCookie = 0;
    // The settings this process keeps while it runs (see KeepSettings).
    std::vector<DWORD> m_keptSettings;
    void KeepSettings();
    void ForgetKeptSettings();
    bool m_paused = false;
    bool m_channelStarted = false;
    CStartupWorker m_startup;
    // Rows are served once the start-up worker has checked the cache schema:
    // a request that reads the cache before it would find no tables.
    void MarkCacheChecked();
    std::mutex m_cacheCheckLock;
    std::condition_variable m_cacheCheckDone;
    bool m_cacheChecked = false;
};

// Reads of a request's keys: a string is a child string object or a wide
// string; a flag is any integer width. False for a missing key or another
// type.
bool ReadRequestString(IVorDataObject* request, DWORD key, std::u16string& out);
bool ReadRequestFlag(IVorDataObject* request, DWORD key, bool& out);

#pragma GCC visibility pop
