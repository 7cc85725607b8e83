// The service engine's fan-out point. The dispatcher runs the local change
// reports of the user sessions one at a time on its own queue and hands them
// to the file-system event handler; it runs vault start-ups on two
// single-worker queues; and it keeps what the vault operations share: the
// pause map, the started map, the held folder markers and the push notifier
// of each Windows user.
//
// The vault operations decide when a vault's synchronization starts (one
// start-up pass: the delta pass, or the full scan while the vault has never
// completed one), pauses, resumes, stops or is removed, and hold the two
// maintenance operations reached through the dispatcher: moving a vault's
// sync folder and refreshing its quota.
//
// Start-up passes of one vault never run at the same time: a second start of
// a vault that is starting waits until the first is done. The full-sync and
// folder-move passes take the same turn and run on a worker; their callers
// wait for the answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "include/VorBaseImpl.h"
#include "include/VorIpcClient.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "service/fileops/FileSystemEventHandler.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

class CDispatcher;

// The change kinds of the session watcher's reports, as the change rows post
// them.
enum DispatcherChangeKind : int32_t {
    kChangeFolderCreated = 0,
    kChangeFileCreated = 1,
    kChangeFileUpdated = 2,
    kChangeFileRenamed = 3,
    kChangeFolderRenamed = 4,
    kChangeFileMoved = 5,
    kChangeFolderMoved = 6,
    kChangeFileDeleted = 7,
    kChangeFolderDeleted = 8,
};

// Keys of the request and change data objects.
inline constexpr DWORD kDispatchKeyUserSid = 0;
inline constexpr DWORD kDispatchKeyAccountId = 1;
inline constexpr DWORD kDispatchKeyVaultId = 2;
inline constexpr DWORD kDispatchKeyPath = 5;
inline constexpr DWORD kDispatchKeyNewPath = 6;
// The vault-state event's sync folder (unbound vaults only) and state flag.
inline constexpr DWORD kVaultStateKeySyncFolder = 3;
inline constexpr DWORD kVaultStateKeyState = 5;
// The login and personal-vault reply: the result, the vault list and, in
// each element, the vault id and whether it is bound.
inline constexpr DWORD kReplyKeyResult = 12;
inline constexpr DWORD kReplyKeyVaults = 13;
inline constexpr DWORD kReplyVaultKeyId = 1;
inline constexpr DWORD kReplyVaultKeyBound = 2;
// The account removal's delete-data flag in the request, and the key that
// carries it in the user-session event.
inline constexpr DWORD kRemoveAccountKeyDeleteData = 14;

// Commands sent to the user-session plug-in's channel.
inline constexpr GUID kPluginWatchVault = MakeGuid("{F9B4204B-CE30-4926-A4F1-76C4F75CC5E3}");
inline constexpr GUID kPluginUnwatchVault = MakeGuid("{8758E33F-879C-41E7-8F63-220D8B4931FB}");
inline constexpr GUID kPluginFolderMoveFailed = MakeGuid("{2ED2C690-5BF7-4EB3-B929-98D30BFF296B}");
// The global event that tells the sessions a vault was bound or unbound.
inline constexpr GUID kVaultStateEvent = MakeGuid("{1FC5F79D-90CF-497A-A427-C21A8126FB67}");

// The user-session event kinds the dispatcher sends.
inline constexpr int32_t kUserSessionVaultStarted = 4;
inline constexpr int32_t kUserSessionNetworkDown = 5;
inline constexpr int32_t kUserSessionNetworkUp = 6;
inline constexpr int32_t kUserSessionAccountRemoved = 18;

// The push registration of one Windows user's vaults. Made (and initialised)
// by the factory the plug-in sets; the dispatcher keeps one per user.
class IVaultPushNotifier {
public:
    virtual ~IVaultPushNotifier() = default;
    virtual HRESULT RegisterVault(const VaultKey& vault) = 0;
    // keepServiceState: the vault's service-state channel stays subscribed.
    virtual HRESULT UnregisterVault(const std::u16string& vaultId, bool keepServiceState) = 0;
    // Waits until the feed has taken the registrations made so far; false
    // at the deadline.
    virtual bool WaitUntilRegistered(DWORD timeoutMs) = 0;
};
using PushNotifierFactory =
    std::function<HRESULT(const std::u16string& userSid, std::shared_ptr<IVaultPushNotifier>& out)>;
// The service's factory: a push notifier (vault subscriptions on the
// runtime's push client) that refreshes vault lists, alerts the user session
// and removes accounts through the service's own commands.
PushNotifierFactory CreateVepoNotifierFactory();

// What the dispatcher tells the interactive sessions: commands to the
// user-session plug-in, the vault-state event and the user-session events.
// The default sends them through the runtime's channels and global events.
class IDispatcherSessions {
public:
    virtual ~IDispatcherSessions() = default;
    virtual HRESULT SendToPlugin(REFGUID command, IVorDataObject* data) = 0;
    virtual HRESULT RaiseVaultState(IVorDataObject* data) = 0;
    virtual HRESULT SendUserSessionEvent(const VaultKey& vault, int32_t kind, uint8_t flag) = 0;
    // The kind alone, to every session (network up and down).
    virtual HRESULT SendUserSessionKind(int32_t kind) = 0;
};
std::unique_ptr<IDispatcherSessions> CreateRuntimeSessions();

// One vault of the settings walk.
struct DispatcherVault {
    std::u16string userSid, accountId, vaultId;
    VaultKey Key() const { return {userSid, accountId, vaultId}; }
};

// The string values of the request and change data objects.
bool DispatcherReadString(IVorDataObject* data, DWORD key, std::u16string& out);
HRESULT DispatcherSetString(IVorDataObject* data, DWORD key, const std::u16string& text);
// The payload's data object, held in holder; null when it is none.
IVorDataObject* DispatcherDataObject(IVorBase* payload, vxLib::CVorPtr<IVorDataObject>& holder);

class CDispatcher : public IVorBase, public IVorBaseImpl, public vxLib::CWorkQueue {
public:
    // The start-up passes; true when the pass completed. The defaults run the
    // delta pass (with the service's token renewal and server-status
    // handling) and the full scan against the back end.
    using DeltaPassRunner =
        std::function<bool(const VaultKey& vault, const std::u16string& since,
                           IFileFolderOperationsManager* manager, IVorNodeBank* cache)>;
    using FullPassRunner = std::function<bool(
        const VaultKey& vault, IFileFolderOperationsManager* manager, IVorNodeBank* cache)>;
    // The account's vault list and one vault's stored values from the back
    // end; the defaults are RefreshAccount and RefreshVault.
    using AccountRefresher =
        std::function<HRESULT(const std::u16string& userSid, const std::u16string& accountId)>;
    using VaultRefresher = std::function<HRESULT(const VaultKey& vault, uint8_t& quotaFlag)>;

    CDispatcher();
    ~CDispatcher() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Set before Start (tests and the plug-in).
    void SetPushNotifierFactory(PushNotifierFactory factory);
    void SetSessions(std::unique_ptr<IDispatcherSessions> sessions);
    void SetPassRunners(DeltaPassRunner delta, FullPassRunner full);
    void SetVaultRefreshers(AccountRefresher account, VaultRefresher vault);

    HRESULT Start();
    bool IsStarted();
    // Stops the change queue, then both vault-start workers, waiting for the
    // item each is running: after it returns no pass runs and none starts.
    // The plug-in calls it before the cache and the back end go.
    void Stop();

    // Posts a change report of the user-session watcher (kind 0..8) to the
    // change queue; false when the queue refuses it.
    bool PostChange(int32_t kind, IVorDataObject* payload);

    // The change methods, run on the change queue's thread.
    HRESULT OnFolderCreated(IVorBase* payload);
    HRESULT OnFileCreated(IVorBase* payload);
    HRESULT OnFileUpdated(IVorBase* payload);
    HRESULT OnFileRenamed(IVorBase* payload);
    HRESULT OnFolderRenamed(IVorBase* payload);
    HRESULT OnFileMoved(IVorBase* payload);
    HRESULT OnFolderMoved(IVorBase* payload);
    HRESULT OnFileDeleted(IVorBase* payload);
    HRESULT OnFolderDeleted(IVorBase* payload);

    bool UnpackChange(IVorDataObject* payload, std::u16string& userSid, std::u16string& accountId,
                      std::u16string& vaultId);

    HRESULT OnNetworkUp();
    HRESULT OnNetworkDown();

    bool IsVaultPaused(const std::u16string& userSid, const std::u16string& accountId,
                       const std::u16string& vaultId);
    HRESULT WritePauseSyncState(const std::u16string& userSid, const std::u16string& vaultId,
                                bool paused);
    bool IsVaultStarted(const std::u16string& userSid, const std::u16string& vaultId);
    void SetVaultStarted(const std::u16string& userSid, const std::u16string& vaultId,
                         uint32_t flag);
    void HoldVaultMarker(const std::u16string& userSid, const std::u16string& accountId,
                         const std::u16string& vaultId);
    void ReleaseVaultMarker(const std::u16string& userSid, const std::u16string& accountId,
                            const std::u16string& vaultId);
    // Whether the dispatcher holds the vault's marker open.
    bool HoldsVaultMarker(const std::u16string& userSid, const std::u16string& vaultId);
    HRESULT NotifyVaultWatch(const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& vaultId, bool watch);
    HRESULT RaiseVaultStateEvent(uint8_t state, const std::u16string& userSid,
                                 const std::u16string& accountId, const std::u16string& vaultId);

    // Vault synchronisation start, stop and pause.
    HRESULT StartVaultSync(const std::u16string& userSid, const std::u16string& accountId,
                           const std::u16string& vaultId);
    HRESULT PauseAll();
    HRESULT ResumeAll();
    HRESULT PauseVault(IVorBase* payload);
    HRESULT ResumeVault(IVorBase* payload);
    HRESULT StartVault(const std::u16string& userSid, const std::u16string& accountId,
                       const std::u16string& vaultId);
    HRESULT StartVaultFromRequest(IVorBase* payload);
    HRESULT StartVaultFromReply(IVorBase* reply);
    HRESULT RefreshVaults(IVorBase* payload);
    HRESULT StopVault(IVorBase* payload);
    HRESULT RemoveVault(IVorBase* payload);
    HRESULT RemoveAccount(IVorBase* payload);
    HRESULT OnSanityJobStart();
    HRESULT OnSanityJobEnd();
    HRESULT OnRunFullSync();
    HRESULT MoveSyncFolder(IVorBase* payload);
    HRESULT RefreshFolderIds(const VaultKey& vault, const std::vector<std::u16string>& paths,
                             bool folders);
    HRESULT RefreshVaultQuota(IVorBase* payload);

    // The walks of the signed-in accounts' vaults: bound ones, or active ones
    // (bound, with desktop sync on).
    std::vector<DispatcherVault> ListVaults(bool activeOnly);

    // Start-ups (and command passes) waiting for their vault's turn now.
    size_t WaitingStartUps();

    bool IsPausedAll() const { return m_pausedAll.load() != 0; }
    const std::u16string& GetMachineIdValue() const { return m_machineId; }
    CFileSystemEventHandler& EventHandler() { return m_eventHandler; }

private:
    using VaultPair = std::pair<std::u16string, std::u16string>;
    struct HeldMarker {
        std::u16string path;
        HANDLE handle = nullptr;
    };
    enum class Worker { Refresh, Resume };

    // The ids and paths of one change report.
    struct ChangeArgs {
        std::u16string userSid, accountId, vaultId, path, newPath;
    };
    HRESULT RunChange(IVorBase* payload, bool twoPaths,
                      const std::function<HRESULT(const ChangeArgs&)>& handle);
    bool PostVaultStart(Worker worker, const std::u16string& userSid,
                        const std::u16string& accountId, const std::u16string& vaultId);
    std::shared_ptr<IVaultPushNotifier> FindNotifier(const std::u16string& userSid);
    void UnregisterFromPush(const DispatcherVault& vault, bool keepServiceState);
    void RegisterWithPush(const DispatcherVault& vault);
    bool RunFullPass(const VaultKey& vault);
    bool RunDeltaPass(const VaultKey& vault, const std::u16string& since);
    // Runs the pass on the resume worker in the vault's start-up turn and
    // answers when it is done (false when the worker stopped first).
    bool RunPassOnWorker(const VaultKey& vault, std::function<bool()> pass);
    HRESULT MoveFolder(const DispatcherVault& vault, const std::u16string& from,
                       const std::u16string& to);

    // The start-up turn of one vault.
    bool EnterVaultTurn(const VaultPair& vault);
    void LeaveVaultTurn(const VaultPair& vault);

    friend class CVaultSyncWorkItem;
    friend class CVaultPassWorkItem;

    std::recursive_mutex m_lock;
    std::u16string m_machineId;
    std::map<VaultPair, uint32_t> m_started;
    std::map<std::u16string, std::shared_ptr<IVaultPushNotifier>> m_notifiers;
    std::map<VaultPair, HeldMarker> m_markers;
    vxLib::CWorkerQueueThread m_refreshWorker;
    vxLib::CWorkerQueueThread m_resumeWorker;
    std::map<VaultPair, uint32_t> m_paused;
    IFileFolderOperationsManager* m_manager = nullptr;
    IVorNodeBank* m_cache = nullptr;
    std::atomic<LONG> m_pausedAll{0};
    CFileSystemEventHandler m_eventHandler;

    std::unique_ptr<IDispatcherSessions> m_sessions;
    PushNotifierFactory m_notifierFactory;
    DeltaPassRunner m_deltaPass;
    FullPassRunner m_fullPass;
    AccountRefresher m_refreshAccount;
    VaultRefresher m_refreshVault;

    // Vaults whose start-up pass runs now, and whether the workers stop.
    std::mutex m_turnLock;
    std::condition_variable m_turnDone;
    std::set<VaultPair> m_starting;
    size_t m_waiting = 0;
    bool m_stopping = false;
};

#pragma GCC visibility pop
