// The node store's sync agent: it turns requests into sync entries, runs them
// one at a time on its worker after the configured delay, backs off after
// failures, starts pulls on push notifications from other clients, and keeps
// each account's sync round with its path statuses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nodestore/Common/NodeBankLinks.h"
#include "nodestore/Common/VorTransport.h"
#include "nodestore/sync/SyncQueue.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Source/vxVorPtr.h"

namespace Nimbol {

class CConfigLoader;
class CNodeBankDB;
class CNodeBankMgr;
class CSyncEventSink;

inline constexpr HRESULT NB_E_PENDING = HRESULT(0x8000000Au);
inline constexpr HRESULT NB_E_NO_ROUND = HRESULT(0x80070525u);
inline constexpr uint32_t kNodeBankPushChannel = 2;
// The global event that names, as the text object under key 0 of its data,
// an account whose transport must be built anew; it is raised with the
// number 2.
inline constexpr GUID kAccountTransportEvent = MakeGuid("{2FD6558F-7813-4D35-AB4F-A6FBFB997A04}");
inline constexpr uint32_t kAccountTransportEventNumber = 2;

// The agent settings, in milliseconds.
struct SyncSettings {
    uint32_t delaySyncInterval = 5000;
    uint32_t delayCutOffSyncInterval = 300000;
    uint32_t maxSyncFailSleepInterval = 1800000;
    // How long a rate-limited request waits before its retry.
    uint32_t rateLimitWait = 21600000;
    // Attempts after which a challenge of an application is no longer answered.
    uint32_t challengeRetry = 10;
    // Whether the machine hive and its groups sync at all.
    bool machineSyncEnabled = true;
    // The change-list filters ("" for none).
    std::u16string userNodebankFilter;
    std::u16string machineNodebankFilter;
};

// Where the agent's settings live: the nodes (the machine's synced node
// first, then the local one) and the settings store's keys.
inline constexpr char16_t kPathAgentSettings[] = u"/SPS/Machine/1/Agent/NodeBank";
inline constexpr char16_t kPathAgentSettingsLocal[] = u"/OPS/Agent/NodeBank";
inline constexpr char16_t kKeyRegistrationNodeBank[] = u"\\nimbol\\registration\\nodebank";
inline constexpr char16_t kKeyAgentComm[] = u"\\nimbol\\agent\\comm";
inline constexpr char16_t kKeyAgentNodeBank[] = u"\\nimbol\\agent\\nodebank";
// The accounts whose pull was asked for and has not yet run to its end: a
// value "MACHINE" followed by the account (nothing for the machine).
inline constexpr char16_t kKeyAgentSynchronization[] = u"\\nimbol\\agent\\synchronization";

// The settings the store keeps for the agent ("Sync", the rate-limit wait,
// the change-list filters, the challenge attempts) over the ones given;
// values the store does not have stay as given.
HRESULT ReadSyncSettings(SyncSettings* settings);

// The communication plug-in's view of identities: the node-bank ids of the
// machine and the accounts, their credentials, and the registration.
class ISyncAccounts {
public:
    virtual ~ISyncAccounts() = default;
    // account empty: the machine's registration id; 0 when not registered.
    virtual HRESULT GetNodeBankId(std::u16string_view account, uint64_t* id) = 0;
    // NB_E_NOT_FOUND when no account has the id (the machine's, then).
    virtual HRESULT GetAccountForId(uint64_t id, std::u16string* account) = 0;
    virtual HRESULT GetToken(std::u16string_view account, std::u16string* token) = 0;
    // Drops the machine's registration (the service no longer knows it).
    virtual HRESULT ForgetMachineRegistration() = 0;
};

// Push notifications of the service, by node-bank id text.
class IPushSinkLink {
public:
    virtual ~IPushSinkLink() = default;
    virtual void OnPushUpdate(std::u16string_view idText, const std::string& payload) = 0;
};

class IPushClientLink {
public:
    virtual ~IPushClientLink() = default;
    virtual HRESULT RegisterSink(IPushSinkLink* sink, uint32_t channel, std::u16string_view idText,
                                 uint32_t syncId) = 0;
    virtual HRESULT UnRegisterSink(IPushSinkLink* sink, uint32_t channel,
                                   std::u16string_view idText, uint32_t syncId) = 0;
};

// A challenge answer that a follow-up pull carries.
struct ChallengeAnswer {
    std::string answer;
    uint32_t appId = 0;
    uint32_t attempt = 0;
    uint64_t sessionId = 0;
};
using ChallengeAnswers = std::map<uint32_t, ChallengeAnswer>;

class CSyncMgr : public ISyncManagerLink, public IPushSinkLink {
public:
    CSyncMgr();
    ~CSyncMgr() override;
    CSyncMgr(const CSyncMgr&) = delete;
    CSyncMgr& operator=(const CSyncMgr&) = delete;

    // Makes the agent's own manager over the database set (its writes
    // schedule no push), becomes the set's sync manager, loads the agent's
    // settings from the nodes (the given ones are the defaults; the
    // machine's node is watched) and starts the worker.
    HRESULT Initialize(std::shared_ptr<CNodeBankDB> db, ISyncAccounts* accounts,
                       IPushClientLink* pushClient, std::u16string serviceUrl,
                       std::u16string origin, const SyncSettings& settings);
    void Stop();

    // Transports: the machine's is made once, each account's once while the
    // account stays usable; every hand-out carries the identity and token of
    // that moment. Tests may hand in their own maker (account empty for the
    // machine).
    using TransportMaker =
        std::function<std::shared_ptr<IVorTransport>(std::u16string_view account)>;
    void SetTransportMaker(TransportMaker maker);
    // The global events the manager subscribes to at Initialize: the
    // runtime's unless a test hands in its own before.
    void SetGlobalEvents(IVorGlobalEventManager* events);
    HRESULT GetMachineTransport(std::shared_ptr<IVorTransport>* out);
    HRESULT GetUserTransport(std::shared_ptr<IVorTransport>* out,
                             std::u16string_view account) override;
    HRESULT ForgetMachineRegistration(std::u16string_view account);
    // Machine and group entries have nothing to do while the machine is not
    // registered.
    bool IsMachineRegistered();

    // Requests and push registration (the database layer's link).
    HRESULT RequestSync(std::u16string_view account, uint32_t notify, const char16_t* path,
                        int32_t immediate, int32_t push, int32_t group) override;
    HRESULT QueueSyncEntry(std::u16string_view account, bool notify, ChallengeAnswers* answers,
                           bool immediate, bool push, bool group);
    HRESULT RegisterPushSink(uint64_t* pushSink, std::u16string_view user, uint32_t syncId,
                             std::u16string* pushIdText) override;
    HRESULT UnregisterPushSink(uint64_t pushSink, std::u16string_view pushIdText,
                               uint32_t syncId) override;
    // The marks live in the settings store, so that a pull cut off by a
    // restart runs again when its database loads.
    bool HasSyncRequestMark(std::u16string_view account) override;
    HRESULT SetSyncRequestMark(std::u16string_view account, bool set);
    HRESULT IsPathPending(std::u16string_view account, std::u16string_view path,
                          bool* pending) override;
    HRESULT SetSuspended(bool suspended) override;
    // The registration key of the node bank changed: "Sync" is read again
    // and holds from the next queueing on.
    void OnSettingsChanged();
    void OnPushUpdate(std::u16string_view idText, const std::string& payload) override;
    // A global event: the account it names loses its cached transport, so
    // that its next request builds a new one.
    HRESULT OnGlobalEvent(REFGUID eventId, uint32_t number, IVorDataObject* data);

    // Account rounds and path statuses.
    HRESULT BeginAccountRound(std::u16string_view account, bool start, bool notify);
    HRESULT EndAccountRound(std::u16string_view account);
    HRESULT SetEntryResult(std::u16string_view account, uint32_t key, int32_t value);
    HRESULT IncrementRoundValue(std::u16string_view account, uint32_t key);
    HRESULT MarkPathPending(std::u16string_view account, std::u16string_view path);
    HRESULT SetPathStatus(std::u16string_view account, std::u16string_view path, int32_t value);
    HRESULT OnEntryExecuted(ISyncEntry* entry, HRESULT result);
    static HRESULT ToServerPath(std::u16string* path);

    // A challenge of the service for an application, put to its secure-sync
    // sinks (the account, the attempt and the challenge's bytes).
    HRESULT NotifySecureSyncSinks(std::u16string_view account, uint32_t appId, uint32_t attempt,
                                  const std::string& challenge, std::string* answer);

    // Whether a pull was asked to start over from the beginning.
    bool TakeForceResync(std::u16string_view account);
    void SetForceResync(std::u16string_view account);

    CNodeBankMgr* Manager() { return m_spMgr.get(); }
    CSyncQueue& Queue() { return m_queue; }
    SyncSettings Settings();
    // The back-off the worker would apply to the next entry (ms).
    uint32_t CurrentDelay() const { return m_currentDelay.load(); }
    // Blocks until the queue is empty and no entry is running (tests and
    // shutdown use it; no time limit).
    void WaitUntilIdle();
    // Entries executed so far.
    uint64_t ExecutedCount() const { return m_executed.load(); }

private:
    struct PathStatus {
        int32_t status = 0;
        uint64_t marks = 0;
    };
    struct Round {
        bool active = false;
        bool notify = false;
        bool started = false;
        int32_t values[5] = {};
        std::map<std::u16string, PathStatus> items;
    };

    void Run();
    HRESULT SubscribeGlobalEvents();
    void UnsubscribeGlobalEvents();
    HRESULT ResolveHivePath(std::u16string_view account, bool group, std::u16string* hivePath);
    void MarkSyncRequested(std::u16string_view account);
    HRESULT MakeTransport(std::u16string_view account, std::shared_ptr<IVorTransport>* out);
    HRESULT CreateTransport(bool machine, std::shared_ptr<IVorTransport>* out);
    // 1 when the account has no round.
    HRESULT ChangeRoundValue(std::u16string_view account, uint32_t key,
                             const std::function<void(int32_t&)>& change);
    PathStatus* FindPathStatus(std::u16string_view account, std::u16string_view path, bool create,
                               HRESULT* hr);

    std::mutex m_lock;
    std::shared_ptr<CConfigLoader> m_spConfig;
    std::shared_ptr<CNodeBankDB> m_spDB;
    std::unique_ptr<CNodeBankMgr> m_spMgr;
    ISyncAccounts* m_pAccounts = nullptr;
    // The push lock guards the push client and is held while it is called.
    std::mutex m_lockPush;
    IPushClientLink* m_pPushClient = nullptr;
    // The runtime's push client, when Initialize was given no link.
    std::unique_ptr<IPushClientLink> m_ownPushClient;
    std::u16string m_sServiceUrl;
    std::shared_ptr<IVorTransport> m_spMachineTransport;
    std::map<std::u16string, std::shared_ptr<IVorTransport>> m_mapUserTransports;
    std::u16string m_sOrigin;
    TransportMaker m_transportMaker;
    SyncSettings m_settings;
    // The watch of the node bank's registration key ("Sync"); releasing it
    // ends the watch.
    std::shared_ptr<void> m_spSyncSwitchWatch;
    // The global events given by a test, and the ones subscribed to with
    // their callback (one reference each) until Stop.
    vxLib::CVorPtr<IVorGlobalEventManager> m_spGivenEvents;
    vxLib::CVorPtr<IVorGlobalEventManager> m_spEvents;
    CSyncEventSink* m_pEventSink = nullptr;
    CSyncQueue m_queue;
    std::map<std::u16string, Round> m_mapRounds;
    // Serialises the marks' read, change and save of their key.
    std::mutex m_lockMarks;
    std::map<std::u16string, bool> m_mapForceResync;
    bool m_bPaused = false;
    HANDLE m_hStop = nullptr;
    std::thread m_worker;
    std::atomic<uint32_t> m_currentDelay{0};
    std::atomic<uint64_t> m_executed{0};
    std::condition_variable m_idle;
    bool m_bRunning = false;
    bool m_bStopped = false;
};

}  // namespace Nimbol
