// The settings daemon: it alone opens the registry's and the settings
// manager's store files and its own file (event log, writers of secret
// values), answers its clients over one Unix stream socket, checks every
// request against the rule table by the caller's peer credentials, keeps the
// session table, and pushes change notifications to the subscribers of every
// process.
//
// One thread serves every connection with non-blocking sockets, so a client
// that stops reading, sends half a frame or dies in the middle of a call holds
// up no one: its connection is dropped and what it had is forgotten.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/settings_client/SettingsClient.h"
#include "platform/store/Store.h"
#include "runtime/settingsd/AccessRules.h"
#include "runtime/settingsd/DaemonStore.h"

namespace vxsettingsd {

struct DaemonOptions {
    // Holds registry.db, settings.db and daemon.db.
    std::string stateFolder;
    std::string socketPath;
    // Silo ids whose pipe name ("vxSet_<silo>") links to the socket.
    std::vector<std::string> silos;
    // Empty: the running boot's.
    std::string bootId;
};

class CSettingsDaemon {
public:
    static DWORD Create(const DaemonOptions& options, std::unique_ptr<CSettingsDaemon>* daemon);
    ~CSettingsDaemon();
    CSettingsDaemon(const CSettingsDaemon&) = delete;
    CSettingsDaemon& operator=(const CSettingsDaemon&) = delete;

    // Serves until Stop() or a Terminate request.
    DWORD Run();
    // Safe from a signal handler.
    void Stop();

    // Serves bytes as if a connection of this caller had sent them, without a
    // socket (for the fuzz target of the frame reader): the replies are
    // appended to *replies; false when the connection would be dropped.
    bool ServeBytes(const Caller& caller, std::span<const BYTE> bytes, std::vector<BYTE>* replies);

private:
    struct Connection;
    struct Subscription {
        uint64_t connection = 0;
        uint32_t cookie = 0;
        Caller caller;
        bool eventLog = false;
        Hive hive = Hive::Settings;
        FoldedPath names;
        bool subKeys = false;
        // Told of every write of other clients, silent ones too, and of none
        // of its own client's (a cache of values that its client's own writes
        // keep right).
        bool othersWrites = false;
        // The units of its path, as counted against its user's bound.
        size_t units = 0;
    };
    struct SubscribedTotal {
        size_t count = 0;
        size_t units = 0;
    };

    CSettingsDaemon() = default;
    DWORD Listen();
    void Accept();
    // Whether a new connection of this caller stays within the bounds.
    bool HasRoomFor(uint32_t uid, bool privileged) const;
    bool ReadFrom(Connection& connection);
    // Takes bytes read from the connection and serves the frames completed.
    bool Consume(Connection& connection, std::span<const BYTE> bytes);
    bool ConsumeFrames(Connection& connection, std::span<const BYTE> bytes);
    // Brings its user's count of begun frames up to date.
    void CountBuffered(Connection& connection);
    bool WriteTo(Connection& connection);
    // Bytes [begin, end) of a frame, or of the part of one, that may be
    // queued for several connections.
    struct Piece {
        std::shared_ptr<const std::vector<BYTE>> bytes;
        size_t begin = 0;
        size_t end = 0;
    };
    void Queue(Connection& connection, std::vector<BYTE> frame);
    void Queue(Connection& connection, std::initializer_list<Piece> frame);
    // Queues the notification made for every subscriber with this cookie.
    void Notify(Connection& connection, uint32_t cookie,
                const std::shared_ptr<const std::vector<BYTE>>& shared);
    // Marks the connection for dropping and lets go of its queue.
    void Overflow(Connection& connection);
    // Takes bytes of the connection's queue off its user's count.
    void Unqueued(const Connection& connection, size_t bytes);
    void Dispatch(Connection& connection, std::span<const BYTE> payload);
    DWORD Handle(Connection& connection, vxsettings::CFrameReader& request,
                 vxsettings::CFrameWriter& reply);
    void Drop(uint64_t id);
    // Takes the subscription off its user's totals.
    void Unsubscribed(const Subscription& subscription);

    vxstore::CStore* StoreOf(Hive hive);
    DWORD PathOf(Hive hive, vxstore::KeyId key, FoldedPath* names);
    DWORD CheckKey(const Connection& connection, Hive hive, vxstore::KeyId key, bool write,
                   FoldedPath* names);
    // Tells the subscribers of the changed key (names) that may read it: the
    // ones of other clients' writes first (a cache is right again before
    // a callback reads it), then, when the writer asked (told), the others.
    // writer is null for a notice that writes nothing; a null displayPath is
    // read from the key when someone is told.
    void Changed(Hive hive, vxstore::KeyId key, const FoldedPath& names, bool deleted,
                 const std::u16string* displayPath, bool told, const Connection* writer);
    // Whether a write the writer did not ask to tell is still to be told.
    bool AnyOthersWrites() const;
    void EventLogChanged();
    void ForgetValue(Hive hive, vxstore::KeyId key, const std::u16string& foldedName);

    DaemonOptions m_options;
    std::unique_ptr<vxstore::CStore> m_registry;
    std::unique_ptr<vxstore::CStore> m_settings;
    std::unique_ptr<CDaemonStore> m_own;
    int m_listenFd = -1;
    // The socket and the silos' pipe names (links to it), as made.
    // An inode number freed by an unlink is soon given out again, so the
    // change time is part of what tells a file apart.
    struct MadePath {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed{};
    };
    std::vector<MadePath> m_made;
    void Made(const std::string& path);
    int m_wakeFd = -1;
    uint32_t m_ownUid = 0;
    bool m_stopping = false;

    uint64_t m_nextConnection = 1;
    size_t m_maxDescriptorConnections = SIZE_MAX;
    std::map<uint64_t, std::unique_ptr<Connection>> m_connections;
    // Bytes queued for each ordinary user's connections.
    std::map<uint32_t, size_t> m_queuedByUser;
    // Bytes of begun frames of each ordinary user's connections.
    std::map<uint32_t, size_t> m_bufferedByUser;
    uint32_t m_nextCookie = 1;
    std::map<uint32_t, Subscription> m_subscriptions;
    // Subscriptions of each ordinary user.
    std::map<uint32_t, SubscribedTotal> m_subscribedByUser;
    // Key paths by id: ids are never reused and keys are never renamed.
    std::map<std::pair<int, vxstore::KeyId>, FoldedPath> m_paths;
    // Values read lately, by store, key and folded name: the daemon is the
    // only writer, so a value stays right until the daemon changes it.
    std::map<std::tuple<int, vxstore::KeyId, std::u16string>, vxstore::Value> m_values;
    size_t m_cachedBytes = 0;
    // A registration holds while its registrant process lives: pid and start
    // time name that process even once its pid is reused.
    // Saved as they change, so that a restarted daemon keeps them.
    using Session = SessionRecord;
    // Forgets the registrations whose registrant has exited.
    void DropStaleSessions();
    // The live registration made last, of the given session number or (with
    // none) of any; null when there is none.
    const Session* LatestSession(std::optional<DWORD> sessionId);
    std::map<uint32_t, Session> m_sessions;
    uint64_t m_sessionOrder = 0;
};

}  // namespace vxsettingsd
