// The client of the settings daemon: the one process that opens the store
// files, keeps the event log and the session table, and tells every process of
// the changes it subscribed to.
//
// Calls go over one connection, made on first use and made again when the
// daemon restarts (a call fails with ERROR_BROKEN_PIPE when the connection
// breaks under it); subscriptions over a second one, made on the first
// subscription. A daemon that does not answer a call within
// kSettingsCallTimeoutMs (on the process clock) fails it with ERROR_TIMEOUT and
// loses the connection, so that the next call connects again; a daemon too
// busy to take a connection fails it at once with ERROR_BUSY. A call that
// ends between its request and the last byte of its reply, whatever ends it,
// loses its connection too, so that no later call reads that reply. No
// operation throws: a failed allocation is ERROR_NOT_ENOUGH_MEMORY. The daemon
// must run as root or as this process's user.
//
// Change notifications are read by a listener thread and delivered on a
// delivery thread of their own, so a callback may call the client again (write
// to the store, subscribe, unsubscribe). After a reconnect every subscription
// is made again and its callback is called once, since changes made while the
// daemon was away were not seen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/settings_client/SettingsProtocol.h"
#include "platform/store/Store.h"

namespace vxsettings {

using vxstore::KeyId;

// Subscription flags: the key path names the key itself, or (a path ending in
// "\*", or this flag) every key below it.
inline constexpr DWORD kSubscribeSubKeys = 0x1;
// Told of every write that other clients make (those they do not ask to tell
// as well), other clients of this process too, and of none of this client's
// own.
inline constexpr DWORD kSubscribeOthersWrites = 0x2;

// How long a call waits for the daemon to take its request and answer.
inline constexpr DWORD kSettingsCallTimeoutMs = 10000;

// One record of the event log.
struct EventRecord {
    uint32_t number = 0;
    uint32_t timeGenerated = 0;  // seconds since 1970-01-01 UTC
    uint16_t type = 0;           // 1 error, 2 warning, 4 information, ...
    uint16_t category = 0;
    uint32_t eventId = 0;
    uint32_t writerUid = 0;  // stamped by the daemon
    std::u16string source;
    std::vector<std::u16string> strings;
    std::vector<BYTE> data;
};

// Bounds of one event record.
inline constexpr size_t kMaxEventStrings = 256;
inline constexpr size_t kMaxEventStringUnits = 32 * 1024;
inline constexpr size_t kMaxEventDataBytes = 64 * 1024;
inline constexpr size_t kMaxEventSourceUnits = 256;
// Records answered by one read.
inline constexpr uint32_t kMaxEventsPerRead = 256;

// The folder of the daemon's socket: $VX_ROOT/run/vorsync, else /run/vorsync.
VX_PLATFORM_API std::string SettingsRunFolder();
// $VX_SETTINGS_SOCKET when set, else <run folder>/vxsetd.sock.
VX_PLATFORM_API std::string SettingsDaemonSocketPath();
// The name the settings manager's pipe "\\.\vxSet_<silo>" has here: a link to
// the daemon's socket in the run folder, made by the daemon for its silo.
VX_PLATFORM_API std::string SettingsPipePath(std::u16string_view silo);
// Whether a daemon answers at this socket path (a connect, closed at once).
VX_PLATFORM_API bool SettingsDaemonAnswers(const std::string& socketPath);
// For the file functions: the host path of a pipe name of the form
// "\\.\vxSet_<silo>" (case ignored); false for any other name.
VX_PLATFORM_API bool SettingsPipeHostPath(std::u16string_view pipeName, std::string* hostPath);
// For CreateFileW of such a pipe name: a handle while a daemon answers at
// hostPath, else INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND.
VX_PLATFORM_API HANDLE OpenSettingsPipe(const std::string& hostPath);
// For OpenEventW of a name no event of this process holds: the settings
// manager's terminate event "vxSetMgr_Terminate_Lock<silo>" (with or without
// "Global\" or "Local\") while the silo's daemon answers; signalling it asks
// that daemon to end, which only its owner and root may. Null with
// ERROR_FILE_NOT_FOUND otherwise.
VX_PLATFORM_API HANDLE OpenSettingsManagerEvent(std::u16string_view name, DWORD access);

struct CSettingsConnection;

class VX_PLATFORM_API CSettingsClient {
public:
    using ChangeCallback = std::function<void(Hive hive, const std::u16string& keyPath)>;
    using EventLogCallback = std::function<void()>;

    explicit CSettingsClient(std::string socketPath);
    ~CSettingsClient();
    CSettingsClient(const CSettingsClient&) = delete;
    CSettingsClient& operator=(const CSettingsClient&) = delete;

    // Connects now (calls connect on first use anyway).
    DWORD Connect();
    const std::string& SocketPath() const { return m_socketPath; }

    DWORD OpenKey(Hive hive, KeyId base, std::u16string_view subKey, DWORD access, KeyId* key);
    DWORD CreateKey(Hive hive, KeyId base, std::u16string_view subKey, bool isVolatile,
                    DWORD access, KeyId* key, bool* created);
    DWORD DeleteKey(Hive hive, KeyId base, std::u16string_view subKey, vxstore::DeleteMode mode,
                    bool notify);
    DWORD QueryValue(Hive hive, KeyId key, std::u16string_view name, vxstore::Value* value);
    DWORD SetValue(Hive hive, KeyId key, std::u16string_view name, DWORD type,
                   std::span<const BYTE> data, bool notify);
    DWORD DeleteValue(Hive hive, KeyId key, std::u16string_view name, bool notify);
    DWORD EnumKey(Hive hive, KeyId key, DWORD index, std::u16string* name, uint64_t* lastWriteTime);
    // Without data, only the name and type (a secret value of another writer
    // is listed, its data is not).
    DWORD EnumValue(Hive hive, KeyId key, DWORD index, bool withData, vxstore::Value* value);
    DWORD QueryInfo(Hive hive, KeyId key, vxstore::KeyInfo* info);
    DWORD KeyPath(Hive hive, KeyId key, std::u16string* path);
    // Tells the key's subscribers that it changed.
    DWORD NotifyKey(Hive hive, KeyId key);
    // Adds addend to the REG_DWORD (wrapping at 2^32) or REG_QWORD value in
    // one step of the daemon, so that concurrent additions of any process all
    // count; a missing value, or one of another type or size, counts as 0.
    DWORD AddValue(Hive hive, KeyId key, std::u16string_view name, DWORD type, uint64_t addend,
                   bool notify, uint64_t* sum);

    // Calls back for changes of the key at path (or below it, with "\*" at the
    // end or kSubscribeSubKeys). The key need not exist yet.
    DWORD Subscribe(Hive hive, std::u16string_view path, DWORD flags, ChangeCallback callback,
                    DWORD* cookie);
    DWORD Unsubscribe(DWORD cookie);

    // Keeps, in this process, the keys opened from the root at or below path
    // and the values read from them, until they change: this client's own
    // writes drop what they touch as they are made, other clients' writes
    // (silent ones too, and those of this process's other clients) once the
    // daemon's notice is in, and a lost connection drops everything. The
    // cookie ends it with Unsubscribe.
    DWORD CacheBelow(Hive hive, std::u16string_view path, DWORD* cookie);

    // Appends a record; the daemon stamps its number, time and writer. Without
    // a number to learn, the record is posted: it goes out on a connection of
    // its own and the call returns without waiting for the daemon, which
    // stores posted records in the order they were posted. This client's
    // EventLogInfo and ReadEvents first wait until the daemon has answered
    // every record posted before them. A failure the daemon answers to a
    // posted record is not told to anyone.
    DWORD ReportEvent(const EventRecord& record, uint32_t* number);
    DWORD EventLogInfo(uint32_t* oldestNumber, uint32_t* count);
    // Up to maxCount records from fromNumber on, oldest first.
    DWORD ReadEvents(uint32_t fromNumber, uint32_t maxCount, std::vector<EventRecord>* records);
    DWORD SubscribeEventLog(EventLogCallback callback, DWORD* cookie);

    DWORD RegisterSession(DWORD sessionId);
    // The session registered last by that user; ERROR_NOT_FOUND when none.
    DWORD SessionOfUser(uint32_t uid, DWORD* sessionId);
    // The session registered last by anyone; ERROR_NOT_FOUND when none.
    DWORD ActiveSession(DWORD* sessionId);
    // The user who registered that session last; ERROR_NOT_FOUND when nobody did.
    DWORD UserOfSession(DWORD sessionId, uint32_t* uid);

    // Asks the daemon to end (its owner and root only).
    DWORD Terminate();

private:
    struct Pending {
        bool done = false;
        DWORD status = ERROR_BROKEN_PIPE;
        std::vector<BYTE> payload;
        int wakeFd = -1;  // the waiting thread's, written when the reply is in
        uint64_t connection = 0;
    };
    struct Subscription {
        bool eventLog = false;
        Hive hive = Hive::Settings;
        std::u16string path;
        DWORD flags = 0;
        // Shared, so that a delivery takes them without allocating.
        std::shared_ptr<const ChangeCallback> onChange;
        std::shared_ptr<const EventLogCallback> onEventLog;
        uint32_t daemonCookie = 0;
        uint64_t connection = 0;  // the connection the daemon cookie belongs to
        // A CacheBelow area (its path folded), whose notices drop the cache.
        bool caches = false;
        std::u16string foldedPath;
    };
    struct Delivery {
        DWORD cookie = 0;
        Hive hive = Hive::Settings;
        std::u16string path;
    };

    // The subscriptions' connection, with its listener.
    DWORD EnsureConnected();
    DWORD EnsureConnectedOnce();
    // A call connection for one exchange: an idle one, else a new one while
    // fewer than kMaxCallConnections are open, else the next one given back.
    DWORD TakeCallConnection(std::shared_ptr<CSettingsConnection>* call, bool* reused);
    // Back to the idle ones; a dropped (null) one frees its place.
    void GiveBackCallConnection(std::shared_ptr<CSettingsConnection> call);
    DWORD OpenCallConnection(std::shared_ptr<CSettingsConnection>* call);
    // A request's frame under the next id of the call connections.
    bool MakeCallFrame(Op op, const std::function<void(CFrameWriter&)>& build, uint32_t* requestId,
                       std::vector<BYTE>* frame);
    // Tells the daemon, on a new call connection, which client it serves.
    DWORD NameClient(int fd);
    DWORD OpenSocket(int* fd);
    DWORD SendAndWait(const std::vector<BYTE>& frame, uint32_t requestId, std::vector<BYTE>* reply);
    DWORD AddSubscription(Subscription subscription, DWORD* cookie);
    // Sends a request built by `build` and waits for its reply; the reply's
    // fields are read with `parse` after the status. A failed allocation is
    // ERROR_NOT_ENOUGH_MEMORY.
    // build and parse become functions inside the catch (a null parse reads
    // nothing).
    template <class Build, class Parse>
    DWORD Call(Op op, const Build& build, const Parse& parse);
    // The same, on a call connection of its own.
    DWORD CallLocked(Op op, const std::function<void(CFrameWriter&)>& build,
                     const std::function<bool(CFrameReader&)>& parse);
    // The same on the connection there is (while connecting, for instance).
    template <class Build, class Parse>
    DWORD CallConnected(Op op, const Build& build, const Parse& parse);
    DWORD CallConnectedOnce(Op op, const std::function<void(CFrameWriter&)>& build,
                            const std::function<bool(CFrameReader&)>& parse);
    DWORD SubscribeOnDaemon(const Subscription& subscription, uint32_t* daemonCookie);
    void ListenerMain(std::shared_ptr<CSettingsConnection> connection);
    // Reads the connection's frames until it ends or sends what is not one.
    void ListenFor(const CSettingsConnection& connection);
    void DeliveryMain();

    // The cache of CacheBelow, under m_lock. A read made while a change came
    // in (the generation moved on) is not kept.
    using CachedOpen = std::tuple<uint8_t, std::u16string, DWORD>;   // hive, folded path, access
    using CachedValue = std::tuple<uint8_t, KeyId, std::u16string>;  // hive, key, folded name
    bool IsCachedPath(Hive hive, const std::u16string& folded) const;
    void DropCache();
    void ForgetValue(Hive hive, KeyId key, std::u16string_view name);
    std::map<CachedOpen, KeyId> m_cachedOpens;
    std::set<std::pair<uint8_t, KeyId>> m_cachedKeys;
    std::map<CachedValue, vxstore::Value> m_cachedValues;
    uint64_t m_cacheGeneration = 0;

    const std::string m_socketPath;
    // The number this client gives itself on each of its connections, so that
    // the daemon tells a kept area of the writes of this process's other
    // clients, and of none of this one's.
    const uint64_t m_clientNumber;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::shared_ptr<CSettingsConnection> m_connection;
    uint64_t m_connectionCount = 0;
    bool m_everConnected = false;
    bool m_stopping = false;
    std::thread m_listener;
    uint32_t m_nextRequestId = 1;
    std::map<uint32_t, std::shared_ptr<Pending>> m_pending;
    DWORD m_nextCookie = 1;
    std::map<DWORD, Subscription> m_subscriptions;
    std::deque<Delivery> m_deliveries;
    bool m_resubscribeNeeded = false;
    std::thread m_delivery;
    std::thread::id m_deliveryThreadId;
    DWORD m_delivering = 0;  // the cookie whose callback runs

    std::mutex m_sendLock;
    std::mutex m_connectLock;

    // Calls, each reading its own reply on a connection that carries one
    // exchange at a time. Threads of one process take several, so that none
    // waits for another's round trip; the daemon serves them in turn.
    static constexpr size_t kMaxCallConnections = 4;
    std::mutex m_callLock;
    std::condition_variable m_callGivenBack;
    std::vector<std::shared_ptr<CSettingsConnection>> m_idleCalls;
    size_t m_openCalls = 0;  // idle or in use
    uint32_t m_nextCallId = 1;

    // Posted records: sent one after the other on one connection, whose
    // replies are taken as they come in (so that the daemon never waits to
    // send them) and all of them before a read of the log.
    DWORD Post(Op op, const std::function<void(CFrameWriter&)>& build);
    // Under m_postLock: the replies that are in (all: every one owed).
    void TakePostReplies(bool all);
    void TakePostRepliesOnce(bool all);
    // Until the daemon has answered every record posted so far.
    void WaitForPosted();
    std::mutex m_postLock;
    std::shared_ptr<CSettingsConnection> m_postConnection;
    size_t m_postRepliesOwed = 0;
};

// An event record's fields in a frame (the daemon writes them, the client reads).
VX_PLATFORM_API void WriteEventRecord(CFrameWriter& writer, const EventRecord& record);
VX_PLATFORM_API bool ReadEventRecord(CFrameReader& reader, EventRecord* record);
// The bytes WriteEventRecord gives for the record.
VX_PLATFORM_API size_t EventRecordWireBytes(const EventRecord& record);

// The process's client of the daemon at SettingsDaemonSocketPath(); made
// again in a child of fork().
VX_PLATFORM_API std::shared_ptr<CSettingsClient> DefaultSettingsClient();

}  // namespace vxsettings
