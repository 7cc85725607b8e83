/*
 * Serves two key stores, an event log and a table of user sessions to local clients over a Unix
 * socket, on one thread around poll. Received bytes pass through a connection's frame assembler to
 * Dispatch, and Handle decodes the operation, checks the caller's rights on the folded key path
 * and acts on the stores. Replies and notifications wait in per-connection queues until the socket
 * takes them. Queued bytes, unfinished frames and subscriptions are also counted per ordinary
 * user, so code that changes a queue, a buffer or a subscription must keep those totals in step.
 * Create must succeed before Run, and Stop ends Run through an event descriptor.
 */
#include "runtime/settingsd/SettingsDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>

#include "platform/error/LastError.h"
#include "platform/identity/Session.h"
#include "platform/registry/Registry.h"
#include "platform/sockets/UnixSocketAddress.h"
#include "platform/text/CaseMap.h"

namespace vxsettingsd {

using vxsettings::CFrameReader;
using vxsettings::CFrameWriter;
using vxsettings::Op;

namespace {

// Connections of ordinary users served at once, and of any one of them;
// more are closed at accept, so that no user can take every connection and
// shut out root or the others. Root's connections count apart, up to the
// descriptors the process may open.
constexpr size_t kMaxConnections = 1024;
// An eighth of the ordinary share: it takes eight users with 128 connections each to fill all
// 1024.
constexpr size_t kMaxConnectionsPerUser = 128;
constexpr size_t kMaxPrivilegedConnections = kMaxConnections;
// Descriptors kept for the store files, the listener and the wake event.
constexpr size_t kSpareDescriptors = 32;
// Replies and notifications a client has not read yet, on one connection and
// on all connections of one ordinary user; a connection that would pass
// either is dropped rather than let it hold the daemon's memory.
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// Twice the bound of a single connection, so one stalled connection reaches its own bound first;
// this one comes into play when several connections of the same user fall behind together.
constexpr size_t kMaxQueuedBytesPerUser = 128 * 1024 * 1024;
// Pieces of a queue handed to the socket in one call.
constexpr size_t kMaxSendPieces = 64;
// What a queued piece holds besides its bytes (its slot, and for a frame of
// its own the buffer's header and allocation), counted against the bounds so
// that many small notifications are bounded as well as a few large ones.
constexpr size_t kPieceOverheadBytes = 96;
// A notification's own part, before what it shares with the other
// subscribers: length, header and cookie.
constexpr size_t kNotifyCookieOffset = 4 + vxsettings::kFrameHeaderBytes;
// The shared frame is sent from this offset on and the bytes before it are copied per subscriber,
// so the cookie must stay the first field after the header in a frame given to Notify.
constexpr size_t kNotifyOwnBytes = kNotifyCookieOffset + 4;
// Bytes of frames begun and not yet whole, on all connections of one ordinary
// user (one frame may be 16 MiB).
constexpr size_t kMaxBufferedBytesPerUser = 64 * 1024 * 1024;
// Holds for root's connections too, unlike the two per-user bounds that follow.
constexpr size_t kMaxSubscriptionsPerConnection = 4096;
// Subscriptions of one ordinary user across its connections, and the units of
// their paths (a path may be 128 Ki units long).
constexpr size_t kMaxSubscriptionsPerUser = 16384;
// At 128 Ki units a path, about 64 of the longest paths use this up, long before the count of
// 16384 does.
constexpr size_t kMaxSubscribedUnitsPerUser = 8 * 1024 * 1024;
// PathOf empties the whole cache on reaching this number, so no age or use of the entries has to
// be tracked.
constexpr size_t kMaxCachedPaths = 65536;
constexpr size_t kReadChunkBytes = 64 * 1024;
// The read cache: values up to this size, this much in all.
constexpr size_t kMaxCachedValueBytes = 64 * 1024;
// Room for 256 values of the largest size that is cached. Only the data bytes are counted, and
// QueryValue empties the cache when the next value would not fit.
constexpr size_t kMaxCachedBytes = 16 * 1024 * 1024;
// A reply of event records without them: header, result and count.
constexpr size_t kReadEventsReplyBytes = vxsettings::kFrameHeaderBytes + 4 + 4;

// An open that asks for any of these rights must pass MayWrite as well as MayRead. The granted
// access is not remembered with the key: the reply is a bare key number, and CheckKey asks the
// rules again at each later write.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 | 0x00040000 | 0x00080000;

// The byte comes straight from the client. StoreOf takes whatever is not Registry for the settings
// store, so an unchecked byte would be served from there instead of being refused.
bool ValidHive(uint8_t hive) {
    return hive == uint8_t(Hive::Registry) || hive == uint8_t(Hive::Settings);
}

// Makes the missing folders of path with mode made, and checks the folder
// before the daemon puts its files there: it must belong to root or the
// daemon's user (reached, if through a link, through one they own), or another
// user could swap what the daemon creates in it. A folder that was there
// already keeps its mode, apart from the bits added to existing. Modes change
// through a descriptor opened without following links, never by path.
DWORD PrepareFolder(const std::filesystem::path& path, mode_t made, mode_t added) {
    const uid_t self = geteuid();
    auto trusted = [self](uid_t owner) { return owner == 0 || owner == self; };
    // newMode is a function from the present permission bits to the wanted ones, so one helper can
    // both set a mode and add bits to it. The bits are read and changed through the same
    // descriptor, so a folder swapped in between is not the one changed. Failure is silent and
    // leaves the mode as it was.
    auto changeMode = [](const std::filesystem::path& folder, auto newMode) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat status {};
        if (fstat(fd, &status) == 0) {
            fchmod(fd, newMode(status.st_mode & 07777));
        }
        close(fd);
    };
    // Collects the folders that do not exist yet, deepest first, before any is made; afterwards
    // they could not be told from old ones. With only /var present, /var/lib/vorsync gives
    // /var/lib/vorsync and then /var/lib. The walk ends at the first name that exists, at the
    // root, or when a relative path runs out.
    std::vector<std::filesystem::path> missing;
    for (auto folder = path; !folder.empty(); folder = folder.parent_path()) {
        struct stat status {};
        if (lstat(folder.c_str(), &status) == 0 || folder == folder.parent_path()) {
            break;
        }
        missing.push_back(folder);
    }
    // The error is not needed here: if the folder could not be made, the lstat or stat below fails
    // and its errno is returned.
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    // create_directories is subject to the process's umask, which main sets to 077, so the
    // socket's folders would end up closed to other users without this explicit change to 0755.
    for (const auto& folder : missing) {
        changeMode(folder, [made](mode_t) { return made; });
    }
    // Both the name itself and what it leads to are examined. The owner of a link can point it
    // elsewhere later, so that owner matters as much as the folder's.
    struct stat link {};
    struct stat target {};
    if (lstat(path.c_str(), &link) != 0 || stat(path.c_str(), &target) != 0) {
        return Win32FromErrno(errno);
    }
    if (!S_ISDIR(target.st_mode)) {
        return ERROR_DIRECTORY;
    }
    if (!trusted(link.st_uid) || !trusted(target.st_uid)) {
        return ERROR_ACCESS_DENIED;
    }
    // Folders just made have their full mode already. For an old one the bits are only added: 0700
    // with the group and other search bits becomes 0711, which lets users pass through to the
    // socket without listing the folder.
    if (missing.empty() && added != 0 && !S_ISLNK(link.st_mode)) {
        changeMode(path, [added](mode_t mode) { return mode | added; });
    }
    return ERROR_SUCCESS;
}

// QueryValue and EnumValue both reply through this, so a value has one layout on the wire: name,
// type, data.
void WriteValue(CFrameWriter& writer, const vxstore::Value& value) {
    writer.Text(value.name).U32(value.type).Bytes(value.data);
}

}  // namespace

// One client's socket with its input, its unsent output and its share of the per-user totals. The
// destructor closes the descriptor but gives no totals back, so while the daemon runs a connection
// must leave through Drop and not by a plain erase. ServeBytes makes one without a socket, with fd
// left at -1.
struct CSettingsDaemon::Connection {
    // Connections are known by this number and not by descriptor, because the kernel gives a
    // closed descriptor's number to the next connection, and a list of ids may outlive the
    // connections in it.
    uint64_t id = 0;
    int fd = -1;
    Caller caller;
    // The client it named (Op::Client); 0 when it named none.
    uint64_t client = 0;
    vxsettings::CFrameAssembler in;
    // What the client has not read yet; a notification's path is shared by
    // every subscriber it is queued for, not copied for each.
    std::deque<Piece> out;
    // Its unsent bytes and the overhead of its pieces.
    size_t outBytes = 0;
    // Its queue passed a bound: it is dropped once the frame that did it is
    // served.
    bool overflowed = false;
    // The bytes of begun frames counted against its user.
    size_t inCounted = 0;
    // Raised by Subscribe and lowered by Unsubscribe. Drop leaves it alone, as the connection
    // itself goes then.
    size_t subscriptions = 0;
    ~Connection() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Whether both carry one client's requests: they are one connection, or
    // one process named the same client on both.
    bool OfOneClientWith(const Connection& other) const {
        // The client number is the client's own choice, so it counts only together with the pid.
        // Two connections of pid 70 that both named client 5 match; pid 71 naming 5 does not. Zero
        // in either field matches nothing but the connection itself.
        return id == other.id || (client != 0 && client == other.client && caller.pid != 0 &&
                                  caller.pid == other.caller.pid);
    }
};

// The connections are cleared without Drop: the per-user totals go with the daemon, so nothing has
// to be given back to them.
CSettingsDaemon::~CSettingsDaemon() {
    m_connections.clear();
    // Only what this daemon made goes: a daemon started meanwhile (or one
    // whose socket this one failed to take over) keeps its own.
    for (const auto& made : m_made) {
        struct stat status {};
        // Device and inode alone would not do, since a file system may give a deleted file's inode
        // number to the next file. The change time tells the two apart.
        if (lstat(made.path.c_str(), &status) == 0 && status.st_dev == made.device &&
            status.st_ino == made.inode && status.st_ctim.tv_sec == made.changed.tv_sec &&
            status.st_ctim.tv_nsec == made.changed.tv_nsec) {
            unlink(made.path.c_str());
        }
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
    }
}

// Listening comes before the stores are opened, so a second daemon on the same socket path stops
// at ERROR_ALREADY_EXISTS without opening them. Clients that connect during the start wait in the
// listener's backlog until Run accepts them. On an early return result is not set, and the
// half-made daemon's destructor removes the socket and links it had made.
DWORD CSettingsDaemon::Create(const DaemonOptions& options,
                              std::unique_ptr<CSettingsDaemon>* result) {
    std::unique_ptr<CSettingsDaemon> daemon(new CSettingsDaemon);
    daemon->m_options = options;
    daemon->m_ownUid = geteuid();
    // A connection is a descriptor: past the process's limit accept fails
    // and the listener would stay readable for ever.
    rlimit files{};
    // With a limit of 1024 descriptors, 1024 - 32 = 992 connections are left for everyone, root
    // included. A limit of 32 or less still leaves one. An unlimited process keeps the bound it
    // was constructed with.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const size_t usable =
            files.rlim_cur > kSpareDescriptors ? size_t(files.rlim_cur) - kSpareDescriptors : 1;
        daemon->m_maxDescriptorConnections = std::min(daemon->m_maxDescriptorConnections, usable);
    }
    // Non-blocking, because Stop writes to it from a signal handler and must not wait there.
    daemon->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (daemon->m_wakeFd < 0) {
        return Win32FromErrno(errno);
    }
    // The socket's folders first: every user reaches them, not the state's.
    if (const DWORD error = daemon->Listen()) {
        return error;
    }
    // The store files are the daemon's alone (they are made 0600 too).
    if (const DWORD error = PrepareFolder(options.stateFolder, 0700, 0)) {
        return error;
    }
    vxstore::StoreOptions storeOptions;
    storeOptions.bootId = options.bootId;
    if (const DWORD error = vxstore::CStore::Open(options.stateFolder + "/registry.db",
                                                  storeOptions, &daemon->m_registry)) {
        return error;
    }
    if (const DWORD error = vxstore::CStore::Open(options.stateFolder + "/settings.db",
                                                  storeOptions, &daemon->m_settings)) {
        return error;
    }
    if (const DWORD error =
            CDaemonStore::Open(options.stateFolder + "/daemon.db", &daemon->m_own)) {
        return error;
    }
    // The session hosts that registered with the daemon before this one
    // still hold their sessions while they live.
    std::vector<SessionRecord> sessions;
    // Needs the registry store to be open already: its boot id decides which saved registrations
    // still mean anything, as pids and start times do not carry over a reboot.
    if (const DWORD error = daemon->m_own->LoadSessions(daemon->m_registry->BootId(), &sessions)) {
        return error;
    }
    for (const SessionRecord& session : sessions) {
        // The counter continues from the highest saved order. With saved orders 3 and 7 the next
        // registration gets 8, so it ranks as later than both.
        daemon->m_sessions[session.uid] = session;
        daemon->m_sessionOrder = std::max(daemon->m_sessionOrder, session.order);
    }
    // Hosts may have ended while no daemon was running, so the saved pids are checked before
    // anyone can ask for them.
    daemon->DropStaleSessions();
    // The registry's roots always exist.
    for (const char16_t* root : {u"HKEY_LOCAL_MACHINE", u"HKEY_USERS"}) {
        vxstore::KeyId key = 0;
        // Runs at each start, so it counts on CreateKey succeeding for a root that is already
        // there. Nobody needs to know whether it was new, hence the null last argument.
        if (const DWORD error =
                daemon->m_registry->CreateKey(vxstore::kRootKey, root, false, &key, nullptr)) {
            return error;
        }
    }
    *result = std::move(daemon);
    return ERROR_SUCCESS;
}

DWORD CSettingsDaemon::Listen() {
    const std::string& path = m_options.socketPath;
    if (path.empty()) {
        return ERROR_BAD_PATHNAME;
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // Every user may reach the socket (the folders made for it included);
    // the rule table decides what they may do.
    if (const DWORD error = PrepareFolder(folder, 0755, S_IXGRP | S_IXOTH)) {
        return error;
    }
    // This must come before the unlink. A socket file left by a killed daemon does not answer and
    // may be replaced, and it has to be, because bind fails on a name that exists. One that
    // answers belongs to a running daemon, and removing it would cut that daemon off from new
    // clients.
    if (vxsettings::SettingsDaemonAnswers(path)) {
        return ERROR_ALREADY_EXISTS;
    }
    unlink(path.c_str());
    vxplat::CUnixSocketAddress address;
    if (!address.Set(path)) {
        return Win32FromErrno(errno);
    }
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) {
        return Win32FromErrno(errno);
    }
    // The socket is made readable and writable by all as it is bound: a mode
    // changed by path afterwards could follow a link put there meanwhile.
    const mode_t mask = umask(0111);
    // Linux makes the socket file with mode 0777 less the umask, so 0111 gives 0666, where main's
    // 077 would shut out other users. The mask belongs to the whole process and is put back at
    // once; bind's errno is saved before that call.
    const int bound = bind(m_listenFd, address.Get(), address.Size());
    const int bindError = errno;
    umask(mask);
    if (bound != 0) {
        return Win32FromErrno(bindError);
    }
    // Recorded before listen is tried, so that the destructor removes the file even when listen
    // fails.
    Made(path);
    if (listen(m_listenFd, 128) != 0) {
        return Win32FromErrno(errno);
    }
    // The settings manager's pipe names of the silos: links to the socket.
    for (const auto& silo : m_options.silos) {
        // A slash would put the link in some other folder. Such an id, or an empty one, is passed
        // over and does not stop the daemon from starting.
        if (silo.empty() || silo.find('/') != std::string::npos) {
            continue;
        }
        // For a socket /run/v/s.sock and the silo 12 this is /run/v/vxSet_12. Whatever had that
        // name before is removed, since symlink fails on an existing name.
        const std::string link = (folder / ("vxSet_" + silo)).string();
        unlink(link.c_str());
        if (symlink(path.c_str(), link.c_str()) != 0) {
            return Win32FromErrno(errno);
        }
        Made(link);
    }
    return ERROR_SUCCESS;
}

// Remembers the exact file behind a name for the destructor's comparison. lstat makes a link stand
// for itself and not for the socket it leads to. A later change of the file's mode, owner or name
// also moves its change time, and the destructor would then leave the file behind, so call this
// after the last such change.
void CSettingsDaemon::Made(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        m_made.push_back({path, status.st_dev, status.st_ino, status.st_ctim});
    }
}

// Called from a signal handler, so it does nothing but write, which is allowed there; it takes no
// lock and touches no other state. The event stays readable until it is read, so a Stop that comes
// before Run ends Run at its first poll.
void CSettingsDaemon::Stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof(one));
}

// Each round rebuilds the poll list: slot 0 is the wake event, slot 1 the listener, and polls[i +
// 2] belongs to ids[i]. Adding another fixed descriptor means changing that offset as well. The
// loop ends on the wake event or once Terminate has set m_stopping, and in the second case the
// round is finished first.
DWORD CSettingsDaemon::Run() {
    std::vector<pollfd> polls;
    std::vector<uint64_t> ids;
    while (!m_stopping) {
        polls.clear();
        ids.clear();
        polls.push_back({m_wakeFd, POLLIN, 0});
        polls.push_back({m_listenFd, POLLIN, 0});
        for (const auto& [id, connection] : m_connections) {
            // Writability is asked for only while something is queued. An idle socket is writable
            // nearly all the time, so asking for it always would make poll return at once and the
            // loop spin.
            const short events = short(POLLIN | (connection->out.empty() ? 0 : POLLOUT));
            polls.push_back({connection->fd, events, 0});
            ids.push_back(id);
        }
        const int ready = poll(polls.data(), polls.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32FromErrno(errno);
        }
        // Looked at before the clients, so requests that became readable in the same round are not
        // served any more.
        if (polls[0].revents != 0) {
            m_stopping = true;
            break;
        }
        if (polls[1].revents & POLLIN) {
            // New connections are not in ids, which was filled before poll, so they get their
            // first turn in the next round.
            Accept();
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const short revents = polls[i + 2].revents;
            if (revents == 0) {
                continue;
            }
            const auto found = m_connections.find(ids[i]);
            if (found == m_connections.end()) {
                continue;
            }
            Connection& connection = *found->second;
            bool keep = true;
            // A hangup or error is handled by reading as well: recv hands over what the client
            // still sent, and then reports the end or the error that has the connection dropped.
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                keep = ReadFrom(connection);
            }
            if (keep && (revents & POLLOUT)) {
                keep = WriteTo(connection);
            }
            if (!keep) {
                Drop(ids[i]);
            }
        }
        // Notifications queued while serving others go out now when they can.
        std::vector<uint64_t> broken;
        // Ids are gathered first and dropped afterwards, because Drop erases from the map this
        // loop walks. Replies made in this round leave here too, without waiting for another poll.
        for (const auto& [id, connection] : m_connections) {
            // A subscriber that stopped reading, or one whose pipe broke.
            if (connection->overflowed || (!connection->out.empty() && !WriteTo(*connection))) {
                broken.push_back(id);
            }
        }
        for (uint64_t id : broken) {
            Drop(id);
        }
    }
    // Last replies (the one to Terminate among them) go out if they can.
    for (const auto& [id, connection] : m_connections) {
        // One non-blocking try for each connection. What a slow client's socket does not take is
        // lost when the daemon closes it.
        WriteTo(*connection);
    }
    return ERROR_SUCCESS;
}

// Takes everything in the backlog in one go; the listener is non-blocking, so accept4 fails when
// none is left and that ends the loop. Any other accept error also ends it, and poll reports the
// listener again while connections wait.
void CSettingsDaemon::Accept() {
    for (;;) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        ucred peer{};
        socklen_t size = sizeof(peer);
        // The kernel supplies the peer's ids as they were when it connected, so they do not depend
        // on anything the client sends, and a process that changes its user later keeps the rights
        // it connected with.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            close(fd);
            continue;
        }
        // The daemon's own user ranks with root. In a daemon started by an ordinary user, that
        // user therefore passes the checks reserved for privileged callers and is not held to the
        // per-user bounds.
        const bool privileged = peer.uid == 0 || peer.uid == m_ownUid;
        // Unprivileged, the daemon serves its own user only.
        if ((m_ownUid != 0 && !privileged) || !HasRoomFor(uint32_t(peer.uid), privileged)) {
            close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = m_nextConnection++;
        connection->fd = fd;
        connection->caller = {uint32_t(peer.uid), privileged, uint32_t(peer.pid)};
        m_connections.emplace(connection->id, std::move(connection));
    }
}

// The descriptor limit is tested first and applies to everyone. After that the two groups are
// counted apart: a user with 128 connections is refused while another with 3 still gets in, as
// long as ordinary users hold fewer than 1024 in all. Privileged connections do not use up that
// number.
bool CSettingsDaemon::HasRoomFor(uint32_t uid, bool privileged) const {
    if (m_connections.size() >= m_maxDescriptorConnections) {
        return false;
    }
    size_t ordinary = 0;
    size_t ofUser = 0;
    size_t ofPrivileged = 0;
    for (const auto& [id, connection] : m_connections) {
        if (connection->caller.privileged) {
            ++ofPrivileged;
            continue;
        }
        ++ordinary;
        ofUser += connection->caller.uid == uid ? 1 : 0;
    }
    if (privileged) {
        return ofPrivileged < kMaxPrivilegedConnections;
    }
    return ordinary < kMaxConnections && ofUser < kMaxConnectionsPerUser;
}

// Reads one chunk per round, so a client sending a large frame cannot keep the others waiting;
// poll reports the rest again in the next round. Returns false when the connection is to be
// dropped, which is left to the caller because it still holds the reference.
bool CSettingsDaemon::ReadFrom(Connection& connection) {
    BYTE buffer[kReadChunkBytes];
    const ssize_t got = recv(connection.fd, buffer, sizeof(buffer), 0);
    if (got < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    // The client closed its sending side. The connection goes at once, together with replies it
    // had not read yet.
    if (got == 0) {
        return false;
    }
    return Consume(connection, std::span<const BYTE>(buffer, size_t(got)));
}

// Serves bytes without a socket, along the same path as ReadFrom. The temporary connection is put
// in m_connections so that the per-user bounds and notifications treat it like any other. Its
// subscriptions end with the call, so replies can hold only notifications caused by these same
// bytes. If it overflowed, its queue is empty and so nothing is added to replies.
bool CSettingsDaemon::ServeBytes(const Caller& caller, std::span<const BYTE> bytes,
                                 std::vector<BYTE>* replies) {
    auto connection = std::make_unique<Connection>();
    connection->id = m_nextConnection++;
    connection->caller = caller;
    Connection& served = *connection;
    m_connections.emplace(served.id, std::move(connection));
    const bool keep = Consume(served, bytes);
    for (const Piece& piece : served.out) {
        replies->insert(replies->end(), piece.bytes->begin() + ptrdiff_t(piece.begin),
                        piece.bytes->begin() + ptrdiff_t(piece.end));
    }
    Drop(served.id);
    return keep;
}

bool CSettingsDaemon::Consume(Connection& connection, std::span<const BYTE> bytes) {
    if (connection.overflowed) {
        return false;
    }
    // Frames begun and not finished are bounded across one ordinary user's
    // connections: past the bound the connection holding the most goes.
    const uint32_t uid = connection.caller.uid;
    // The new bytes are counted before they are stored, so the total does not pass the bound even
    // for a moment. Each turn empties the user's fullest connection, which lowers the total
    // through CountBuffered, and tests again. If no other connection holds more than this one,
    // this one is given up and the loop ends.
    while (!connection.caller.privileged &&
           m_bufferedByUser[uid] + bytes.size() > kMaxBufferedBytesPerUser) {
        Connection* largest = &connection;
        for (const auto& [id, other] : m_connections) {
            if (!other->caller.privileged && other->caller.uid == uid &&
                other->inCounted > largest->inCounted) {
                largest = other.get();
            }
        }
        Overflow(*largest);
        if (largest == &connection) {
            return false;
        }
    }
    // The count is brought up to date after failure too, since the assembler may hold a different
    // number of bytes by then.
    const bool keep = ConsumeFrames(connection, bytes);
    CountBuffered(connection);
    return keep;
}

// One chunk may hold many small frames or a piece of a large one, so frames are served until the
// assembler needs more. A bad frame ends the connection: where the next one would start is then
// unknown. Serving a frame may overflow this same connection, which empties the assembler, so that
// is checked after each one.
bool CSettingsDaemon::ConsumeFrames(Connection& connection, std::span<const BYTE> bytes) {
    connection.in.Append(bytes);
    std::vector<BYTE> payload;
    for (;;) {
        const auto result = connection.in.Next(&payload);
        if (result == vxsettings::CFrameAssembler::Result::Bad) {
            return false;
        }
        if (result == vxsettings::CFrameAssembler::Result::NeedMore) {
            return true;
        }
        Dispatch(connection, payload);
        if (connection.overflowed) {
            return false;
        }
    }
}

void CSettingsDaemon::CountBuffered(Connection& connection) {
    const size_t now = connection.overflowed ? 0 : connection.in.BufferedBytes();
    if (connection.caller.privileged || now == connection.inCounted) {
        return;
    }
    size_t& ofUser = m_bufferedByUser[connection.caller.uid];
    // Swaps the connection's old share for its new one. With 10 MiB for the user, 3 of them
    // counted here, and 1 MiB now held, the total becomes 8 MiB. The min keeps the unsigned total
    // from wrapping below zero.
    ofUser = ofUser - std::min(ofUser, connection.inCounted) + now;
    connection.inCounted = now;
    if (ofUser == 0) {
        m_bufferedByUser.erase(connection.caller.uid);
    }
}

// Sends until the queue is empty or the socket is full. A full socket also returns true, with the
// rest still queued for the next POLLOUT; false means the connection is broken. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE.
bool CSettingsDaemon::WriteTo(Connection& connection) {
    while (!connection.out.empty()) {
        iovec parts[kMaxSendPieces];
        size_t count = 0;
        for (const Piece& piece : connection.out) {
            if (count == kMaxSendPieces) {
                break;
            }
            // iovec has no const form, but sendmsg only reads the bytes. They must not be changed,
            // as other connections may have the same buffer queued.
            parts[count++] = {const_cast<BYTE*>(piece.bytes->data() + piece.begin),
                              piece.end - piece.begin};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t put = sendmsg(connection.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        // Counts what leaves the totals: the bytes sent, plus the overhead of each piece that is
        // finished. With pieces of 12 and 100 bytes and 50 sent, the first goes and the second
        // keeps 62 bytes, so 50 + 96 = 146 is released. The second piece's overhead stays counted
        // until its last byte is out.
        size_t released = size_t(put);
        for (size_t left = size_t(put); left > 0;) {
            Piece& front = connection.out.front();
            const size_t sent = std::min(left, front.end - front.begin);
            front.begin += sent;
            left -= sent;
            if (front.begin == front.end) {
                connection.out.pop_front();
                released += kPieceOverheadBytes;
            }
        }
        connection.outBytes -= std::min(connection.outBytes, released);
        Unqueued(connection, released);
    }
    return true;
}

// The size is taken before the frame is moved into its shared buffer; read afterwards, it would be
// 0.
void CSettingsDaemon::Queue(Connection& connection, std::vector<BYTE> frame) {
    const size_t size = frame.size();
    Queue(connection,
          {Piece{std::make_shared<const std::vector<BYTE>>(std::move(frame)), 0, size}});
}

// Queues a frame whole or not at all. Both bounds are tested before the first piece is added,
// because half a frame would leave the client unable to find the start of the next. A frame for an
// overflowed connection is dropped silently. Overflow may hit another connection of the same user,
// so callers must not assume that only this one changes.
void CSettingsDaemon::Queue(Connection& connection, std::initializer_list<Piece> frame) {
    if (connection.overflowed) {
        return;
    }
    size_t size = 0;
    for (const Piece& piece : frame) {
        // Shared bytes are charged in full to each connection they are queued on, though they are
        // in memory once. The overhead is added per piece, so a notification in two pieces costs
        // 192 bytes beyond its contents.
        size += piece.end > piece.begin ? piece.end - piece.begin + kPieceOverheadBytes : 0;
    }
    if (connection.outBytes + size > kMaxQueuedBytes) {
        Overflow(connection);
        return;
    }
    const bool ordinary = !connection.caller.privileged;
    // Past the user's bound, the user's connection that holds the most goes
    // (the one that stopped reading), until this frame fits.
    while (ordinary && m_queuedByUser[connection.caller.uid] + size > kMaxQueuedBytesPerUser) {
        // The search starts from this connection and asks for strictly more, so on a tie it is
        // this one that goes. Overflow takes the chosen queue off the user's total, which is what
        // moves the loop forward.
        Connection* largest = &connection;
        for (const auto& [id, other] : m_connections) {
            if (!other->caller.privileged && other->caller.uid == connection.caller.uid &&
                other->outBytes > largest->outBytes) {
                largest = other.get();
            }
        }
        Overflow(*largest);
        if (largest == &connection) {
            return;
        }
    }
    for (const Piece& piece : frame) {
        // An empty piece must not get in. WriteTo removes pieces as bytes are sent, so one left
        // alone in the queue would have sendmsg return 0 and keep that loop running for ever.
        if (piece.end > piece.begin) {
            connection.out.push_back(piece);
        }
    }
    connection.outBytes += size;
    if (ordinary) {
        m_queuedByUser[connection.caller.uid] += size;
    }
}

void CSettingsDaemon::Notify(Connection& connection, uint32_t cookie,
                             const std::shared_ptr<const std::vector<BYTE>>& shared) {
    // Copies the start of the shared frame and writes the subscriber's cookie over the zero there,
    // lowest byte first: 0x01020304 becomes 04 03 02 01. The frame's length does not change, so
    // the copied length field stays right.
    auto own =
        std::make_shared<std::vector<BYTE>>(shared->begin(), shared->begin() + kNotifyOwnBytes);
    for (size_t i = 0; i < 4; ++i) {
        (*own)[kNotifyCookieOffset + i] = BYTE(cookie >> (8 * i));
    }
    Queue(connection, {Piece{std::move(own), 0, kNotifyOwnBytes},
                       Piece{shared, kNotifyOwnBytes, shared->size()}});
}

// Empties and marks the connection but leaves it in m_connections, because callers are often
// walking that map or holding a reference. The drop follows when Consume returns false or in the
// last pass of Run's round.
void CSettingsDaemon::Overflow(Connection& connection) {
    // What it had queued goes now, before more is queued for others.
    Unqueued(connection, connection.outBytes);
    // Swapping with a new deque gives the memory back now; clear might keep some of it.
    std::deque<Piece>().swap(connection.out);
    connection.outBytes = 0;
    connection.overflowed = true;
    connection.in = vxsettings::CFrameAssembler();
    // Must come after the flag is set, as CountBuffered counts an overflowed connection as holding
    // nothing.
    CountBuffered(connection);
}

// Takes bytes off the user's queue total. Privileged callers were not added in Queue, so they are
// passed over here as well.
void CSettingsDaemon::Unqueued(const Connection& connection, size_t bytes) {
    if (connection.caller.privileged || bytes == 0) {
        return;
    }
    const auto found = m_queuedByUser.find(connection.caller.uid);
    if (found == m_queuedByUser.end()) {
        return;
    }
    found->second -= std::min(found->second, bytes);
    if (found->second == 0) {
        m_queuedByUser.erase(found);
    }
}

// The way a connection leaves a running daemon: its subscriptions go first, then its shares of the
// user totals, then the object, whose destructor closes the socket. The caller's reference to the
// connection is dead afterwards. An unknown id does no harm.
void CSettingsDaemon::Drop(uint64_t id) {
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        if (it->second.connection != id) {
            ++it;
            continue;
        }
        Unsubscribed(it->second);
        it = m_subscriptions.erase(it);
    }
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        return;
    }
    Unqueued(*found->second, found->second->outBytes);
    // Marked so that CountBuffered sees 0 bytes held and gives back the whole share.
    found->second->overflowed = true;
    CountBuffered(*found->second);
    m_connections.erase(found);
}

// Gives back what Subscribe counted, using the units stored in the subscription, so it must run
// before the entry is erased. It works from the subscription's own copy of the caller and needs no
// connection.
void CSettingsDaemon::Unsubscribed(const Subscription& subscription) {
    const auto found = m_subscribedByUser.find(subscription.caller.uid);
    if (subscription.caller.privileged || found == m_subscribedByUser.end()) {
        return;
    }
    found->second.count -= std::min<size_t>(found->second.count, 1);
    found->second.units -= std::min(found->second.units, subscription.units);
    if (found->second.count == 0) {
        m_subscribedByUser.erase(found);
    }
}

// The status goes first on the wire but is known only once Handle has returned, so the fields are
// collected in a writer of their own. On failure they are thrown away, and Handle may therefore
// fail after writing some of them.
void CSettingsDaemon::Dispatch(Connection& connection, std::span<const BYTE> payload) {
    CFrameReader request(payload);
    CFrameWriter fields(0, Op::Reply);
    DWORD status = Handle(connection, request, fields);
    CFrameWriter reply(request.RequestId(), Op::Reply);
    reply.U32(status);
    if (status == ERROR_SUCCESS) {
        reply.Append(fields);
    }
    std::vector<BYTE> frame;
    // A reply that does not fit a frame is replaced by a short error with the same request id, so
    // that the client still gets an answer to that request.
    if (!reply.Finish(&frame)) {
        CFrameWriter tooLarge(request.RequestId(), Op::Reply);
        tooLarge.U32(ERROR_INSUFFICIENT_BUFFER).Finish(&frame);
    }
    // Queued after any notifications the request caused. A client subscribed to a key it changes
    // can therefore receive the notification before the reply.
    Queue(connection, std::move(frame));
}

vxstore::CStore* CSettingsDaemon::StoreOf(Hive hive) {
    return hive == Hive::Registry ? m_registry.get() : m_settings.get();
}

// Gives the key's names in folded form, the form the rules and subscriptions compare. Deleting a
// key does not remove its entry, so a hit is no proof that the key still exists; callers leave
// that to the store call that follows.
DWORD CSettingsDaemon::PathOf(Hive hive, vxstore::KeyId key, FoldedPath* names) {
    const auto cacheKey = std::make_pair(int(hive), key);
    if (const auto found = m_paths.find(cacheKey); found != m_paths.end()) {
        *names = found->second;
        return ERROR_SUCCESS;
    }
    std::u16string path;
    if (const DWORD error = StoreOf(hive)->KeyPath(key, &path)) {
        return error;
    }
    // The path came from the store and not from the client, so one that cannot be folded is
    // reported as a damaged database and not as a bad parameter.
    if (!FoldPath(path, names)) {
        return ERROR_BADDB;
    }
    if (m_paths.size() >= kMaxCachedPaths) {
        m_paths.clear();
    }
    m_paths.emplace(cacheKey, *names);
    return ERROR_SUCCESS;
}

// Key numbers are plain integers that a client can send without having opened the key, so the
// rules are asked on each operation. names is filled in for the caller to use in its later checks.
DWORD CSettingsDaemon::CheckKey(const Connection& connection, Hive hive, vxstore::KeyId key,
                                bool write, FoldedPath* names) {
    if (const DWORD error = PathOf(hive, key, names)) {
        return error;
    }
    const bool allowed = write ? MayWrite(hive, *names, connection.caller)
                               : MayRead(hive, *names, connection.caller);
    return allowed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Makes up to two passes over the subscriptions. The first serves those that asked for others'
// writes and needs a writer, whose own client is left out. The second serves the plain ones and
// runs only if told is set. NotifyKey passes no writer, so it reaches the plain ones only.
void CSettingsDaemon::Changed(Hive hive, vxstore::KeyId key, const FoldedPath& names, bool deleted,
                              const std::u16string* displayPath, bool told,
                              const Connection* writer) {
    std::shared_ptr<const std::vector<BYTE>> shared;
    for (const bool othersPass : {true, false}) {
        for (const auto& [cookie, subscription] : m_subscriptions) {
            if (subscription.eventLog || subscription.hive != hive ||
                subscription.othersWrites != othersPass) {
                continue;
            }
            if (othersPass ? writer == nullptr : !told) {
                continue;
            }
            // A write to A\B reaches a plain subscription on A\B, and one on A that covers
            // subkeys. A deletion of A also reaches a subscription on A\B\C, even one without
            // subkeys.
            bool matches = subscription.subKeys ? IsBelow(names, subscription.names)
                                                : names == subscription.names;
            // A deleted key takes the keys below it, and their subscribers hear of it.
            if (deleted && (subscription.names == names || IsBelow(subscription.names, names))) {
                matches = true;
            }
            // Rights are checked against the key that changed, not the one subscribed to: a
            // subscription may span keys its caller cannot read, and their names must not reach
            // it.
            if (!matches || !MayRead(hive, names, subscription.caller)) {
                continue;
            }
            const auto connection = m_connections.find(subscription.connection);
            if (connection == m_connections.end() ||
                (othersPass && writer->OfOneClientWith(*connection->second))) {
                continue;
            }
            // Made once, for the first subscriber: the path may be 256 KiB.
            if (shared == nullptr) {
                std::u16string path;
                // The store is asked for the path only once a subscriber is found. After a
                // deletion it could no longer name the key, so DeleteKey passes the path it read
                // beforehand.
                if (displayPath == nullptr) {
                    StoreOf(hive)->KeyPath(key, &path);
                }
                CFrameWriter notify(0, Op::Notify);
                notify.U32(0).U8(uint8_t(hive)).Text(displayPath ? *displayPath : path);
                std::vector<BYTE> frame;
                if (!notify.Finish(&frame)) {
                    return;
                }
                shared = std::make_shared<const std::vector<BYTE>>(std::move(frame));
            }
            Notify(*connection->second, cookie, shared);
        }
    }
}

// Lets a write made without notify skip Changed altogether when nobody asked to hear of others'
// writes.
bool CSettingsDaemon::AnyOthersWrites() const {
    return std::any_of(m_subscriptions.begin(), m_subscriptions.end(),
                       [](const auto& entry) { return entry.second.othersWrites; });
}

// The byte count is lowered before the erase because it is read from the entry itself.
void CSettingsDaemon::ForgetValue(Hive hive, vxstore::KeyId key, const std::u16string& folded) {
    const auto found = m_values.find(std::make_tuple(int(hive), key, folded));
    if (found != m_values.end()) {
        m_cachedBytes -= found->second.data.size();
        m_values.erase(found);
    }
}

// Sends the same fields as a key's notification, with hive 0 and an empty path, so that Notify
// finds the cookie in the same place.
void CSettingsDaemon::EventLogChanged() {
    std::vector<BYTE> frame;
    CFrameWriter(0, Op::Notify).U32(0).U8(0).Text(u"").Finish(&frame);
    const auto shared = std::make_shared<const std::vector<BYTE>>(std::move(frame));
    for (const auto& [cookie, subscription] : m_subscriptions) {
        if (!subscription.eventLog) {
            continue;
        }
        const auto connection = m_connections.find(subscription.connection);
        if (connection != m_connections.end()) {
            Notify(*connection->second, cookie, shared);
        }
    }
}

// Returns the status that Dispatch puts in front of the reply. Each case reads its fields in wire
// order and checks request.Done() before it acts, so a request that is cut short or too long
// changes nothing. A new operation should keep that order: parse, check rights, act, then notify.
DWORD CSettingsDaemon::Handle(Connection& connection, CFrameReader& request, CFrameWriter& reply) {
    const Caller& caller = connection.caller;
    const Op op = request.Operation();
    // The store and key every key operation starts with.
    auto readHive = [&](Hive* hive) {
        const uint8_t value = request.U8();
        *hive = Hive(value);
        return ValidHive(value);
    };
    switch (op) {
        case Op::Client: {
            // A later Client request replaces the number, and 0 makes the connection nameless
            // again.
            const uint64_t client = request.U64();
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            connection.client = client;
            return ERROR_SUCCESS;
        }
        case Op::OpenKey:
        case Op::CreateKey: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto base = vxstore::KeyId(request.U64());
            const std::u16string subKey = request.Text(vxsettings::kMaxKeyPathUnits);
            // Only CreateKey has this byte, between the path and the access mask. Reading it for
            // OpenKey would shift the fields after it.
            bool isVolatile = op == Op::CreateKey ? request.Bool() : false;
            const REGSAM access = request.U32();
            if (!validHive || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            // The target's path decides, before the store is asked, so that a
            // refused caller learns nothing of what exists there.
            FoldedPath target;
            if (const DWORD error = PathOf(hive, base, &target)) {
                return error;
            }
            FoldedPath below;
            if (!FoldPath(subKey, &below)) {
                return ERROR_INVALID_PARAMETER;
            }
            // The rules see the full path, not the base key alone: a base at A\B with the subkey C
            // is judged as A\B\C.
            target.insert(target.end(), below.begin(), below.end());
            if (!MayRead(hive, target, caller)) {
                return ERROR_ACCESS_DENIED;
            }
            // Creating counts as writing even if the key turns out to exist.
            const bool writes = op == Op::CreateKey || (access & kWriteRights) != 0;
            if (writes && !MayWrite(hive, target, caller)) {
                return ERROR_ACCESS_DENIED;
            }
            vxstore::KeyId key = 0;
            if (op == Op::OpenKey) {
                if (const DWORD error = StoreOf(hive)->OpenKey(base, subKey, &key)) {
                    return error;
                }
                reply.U64(uint64_t(key));
                return ERROR_SUCCESS;
            }
            // What the settings manager keeps under VOLATILE_DATA is gone at reboot.
            if (hive == Hive::Settings && !target.empty() && target[0] == u"VOLATILE_DATA") {
                // Overrides what the caller asked for. The first name is compared in its folded
                // form, so the caller's use of upper and lower case makes no difference.
                isVolatile = true;
            }
            bool created = false;
            if (const DWORD error =
                    StoreOf(hive)->CreateKey(base, subKey, isVolatile, &key, &created)) {
                return error;
            }
            reply.U64(uint64_t(key)).U8(created);
            return ERROR_SUCCESS;
        }
        case Op::DeleteKey: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto base = vxstore::KeyId(request.U64());
            const std::u16string subKey = request.Text(vxsettings::kMaxKeyPathUnits);
            const uint8_t mode = request.U8();
            const bool notify = request.Bool();
            // The range check relies on Contents being the last of the delete modes.
            if (!validHive || mode > uint8_t(vxstore::DeleteMode::Contents) || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath target;
            if (const DWORD error = PathOf(hive, base, &target)) {
                return error;
            }
            FoldedPath below;
            if (!FoldPath(subKey, &below)) {
                return ERROR_INVALID_PARAMETER;
            }
            target.insert(target.end(), below.begin(), below.end());
            const auto deleteMode = vxstore::DeleteMode(mode);
            const bool tree = deleteMode == vxstore::DeleteMode::Tree ||
                              deleteMode == vxstore::DeleteMode::Contents;
            // A tree reaching into keys of other areas (KX holds every
            // user's keys) is root's to delete.
            if (!MayWrite(hive, target, caller) ||
                (tree && !caller.privileged && !AreaCoversSubtree(hive, target))) {
                return ERROR_ACCESS_DENIED;
            }
            vxstore::KeyId key = 0;
            std::u16string display;
            const bool tell = notify || AnyOthersWrites();
            // Number and path are read now because the deleted key can no longer be looked up. If
            // the key cannot be opened, key stays 0 and no notification follows.
            if (tell && StoreOf(hive)->OpenKey(base, subKey, &key) == ERROR_SUCCESS) {
                StoreOf(hive)->KeyPath(key, &display);
            }
            // The values of every key below go too.
            m_values.clear();
            // Entries are filed by key number, which does not tell what lies below the target, so
            // all of them go. If the deletion then fails, the cost is only that values are read
            // from the store again.
            m_cachedBytes = 0;
            if (const DWORD error = StoreOf(hive)->DeleteKey(base, subKey, deleteMode)) {
                return error;
            }
            if (tell && key != 0) {
                // In Contents mode the key itself remains, so this is passed on as a change of the
                // key and not as a deletion.
                Changed(hive, key, target, deleteMode != vxstore::DeleteMode::Contents, &display,
                        notify, &connection);
            }
            return ERROR_SUCCESS;
        }
        case Op::QueryValue: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto key = vxstore::KeyId(request.U64());
            const std::u16string name = request.Text(vxstore::kMaxValueNameUnits);
            if (!validHive || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath names;
            if (const DWORD error = CheckKey(connection, hive, key, false, &names)) {
                return error;
            }
            const std::u16string folded = ToUpper(name);
            // Must stay ahead of the cache lookup: the cache is shared by all callers, and a value
            // read by root would otherwise be handed to anyone who may read the key.
            if (IsSecretValue(hive, names, folded) && !caller.privileged) {
                uint32_t writer = 0;
                if (m_own->SecretWriter(int(hive), key, folded, &writer) != ERROR_SUCCESS ||
                    writer != caller.uid) {
                    return ERROR_ACCESS_DENIED;
                }
            }
            const auto cacheKey = std::make_tuple(int(hive), key, folded);
            if (const auto cached = m_values.find(cacheKey); cached != m_values.end()) {
                WriteValue(reply, cached->second);
                return ERROR_SUCCESS;
            }
            vxstore::Value value;
            if (const DWORD error = StoreOf(hive)->QueryValue(key, name, &value)) {
                return error;
            }
            WriteValue(reply, value);
            if (value.data.size() <= kMaxCachedValueBytes) {
                // With 10 KiB of room left and a value of 20 KiB, the cache is emptied and then
                // holds just that value. A single value is at most 64 KiB, so it fits an empty
                // cache.
                if (m_cachedBytes + value.data.size() > kMaxCachedBytes) {
                    m_values.clear();
                    m_cachedBytes = 0;
                }
                m_cachedBytes += value.data.size();
                m_values.emplace(cacheKey, std::move(value));
            }
            return ERROR_SUCCESS;
        }
        case Op::SetValue:
        case Op::DeleteValue: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto key = vxstore::KeyId(request.U64());
            const std::u16string name = request.Text(vxstore::kMaxValueNameUnits);
            DWORD type = 0;
            std::vector<BYTE> data;
            if (op == Op::SetValue) {
                type = request.U32();
                data = request.Bytes(vxstore::kMaxValueSizeBytes);
            }
            const bool notify = request.Bool();
            if (!validHive || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath names;
            if (const DWORD error = CheckKey(connection, hive, key, true, &names)) {
                return error;
            }
            const std::u16string folded = ToUpper(name);
            // Forgotten before the store is touched, so that whatever the write does, the next
            // query reads the store and not an old copy.
            ForgetValue(hive, key, folded);
            const bool secret = IsSecretValue(hive, names, folded);
            // Until the new writer is recorded, only root may read the value.
            if (secret) {
                if (const DWORD error = m_own->ForgetSecretWriter(int(hive), key, folded)) {
                    return error;
                }
            }
            const DWORD error = op == Op::SetValue ? StoreOf(hive)->SetValue(key, name, type, data)
                                                   : StoreOf(hive)->DeleteValue(key, name);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            // If the writer cannot be recorded, the new value is already stored though the caller
            // gets an error, no notification goes out, and only privileged callers can read it. A
            // deleted secret is left without a writer.
            if (secret && op == Op::SetValue) {
                if (const DWORD failed =
                        m_own->SetSecretWriter(int(hive), key, folded, caller.uid)) {
                    return failed;
                }
            }
            if (notify || AnyOthersWrites()) {
                Changed(hive, key, names, false, nullptr, notify, &connection);
            }
            return ERROR_SUCCESS;
        }
        case Op::AddValue: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto key = vxstore::KeyId(request.U64());
            const std::u16string name = request.Text(vxstore::kMaxValueNameUnits);
            const DWORD type = request.U32();
            const uint64_t addend = request.U64();
            const bool notify = request.Bool();
            // A double-word addend must fit in 32 bits; a larger one is refused, not cut.
            if (!validHive || !request.Done() || (type != REG_DWORD && type != REG_QWORD) ||
                (type == REG_DWORD && addend > 0xFFFFFFFFu)) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath names;
            if (const DWORD error = CheckKey(connection, hive, key, true, &names)) {
                return error;
            }
            const std::u16string folded = ToUpper(name);
            // A sum would tell the caller what another writer's secret holds.
            if (IsSecretValue(hive, names, folded)) {
                return ERROR_ACCESS_DENIED;
            }
            ForgetValue(hive, key, folded);
            // This one thread serves every client, so nothing comes between
            // the read and the write: no addition is lost.
            const size_t width = type == REG_DWORD ? 4 : 8;
            vxstore::Value current;
            uint64_t sum = addend;
            // A missing value is no failure here: the sum is then the addend alone, and the write
            // below creates the value.
            const DWORD read = StoreOf(hive)->QueryValue(key, name, &current);
            if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
                return read;
            }
            // A value that is missing or not a number of that width counts as 0;
            // eight bytes written as bytes are a quad word too.
            const bool numeric =
                current.type == type || (type == REG_QWORD && current.type == REG_BINARY);
            // Anything that does not count as a number is ignored and then overwritten with the
            // requested type. Eight binary bytes are added up and written back as REG_QWORD. Bytes
            // are read lowest first, as they are written below.
            if (read == ERROR_SUCCESS && numeric && current.data.size() == width) {
                for (size_t i = 0; i < width; ++i) {
                    sum += uint64_t(current.data[i]) << (8 * i);
                }
            }
            // A double word wraps: 0xFFFFFFFF plus 2 is 0x100000001, and 1 remains. Masking here
            // also keeps the number in the reply equal to the one stored. A quad word wraps by
            // itself in 64-bit unsigned arithmetic.
            if (type == REG_DWORD) {
                sum &= 0xFFFFFFFFu;
            }
            std::vector<BYTE> data(width);
            for (size_t i = 0; i < width; ++i) {
                data[i] = BYTE(sum >> (8 * i));
            }
            if (const DWORD error = StoreOf(hive)->SetValue(key, name, type, data)) {
                return error;
            }
            if (notify || AnyOthersWrites()) {
                Changed(hive, key, names, false, nullptr, notify, &connection);
            }
            reply.U64(sum);
            return ERROR_SUCCESS;
        }
        case Op::EnumKey: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto key = vxstore::KeyId(request.U64());
            // The daemon keeps no cursor between calls; the index goes to the store as it came, so
            // keys made or deleted during a listing may shift it.
            const DWORD index = request.U32();
            if (!validHive || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath names;
            if (const DWORD error = CheckKey(connection, hive, key, false, &names)) {
                return error;
            }
            std::u16string name;
            uint64_t lastWriteTime = 0;
            if (const DWORD error = StoreOf(hive)->EnumKey(key, index, &name, &lastWriteTime)) {
                return error;
            }
            reply.Text(name).U64(lastWriteTime);
            return ERROR_SUCCESS;
        }
        case Op::EnumValue: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto key = vxstore::KeyId(request.U64());
            const DWORD index = request.U32();
            const bool withData = request.Bool();
            if (!validHive || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath names;
            if (const DWORD error = CheckKey(connection, hive, key, false, &names)) {
                return error;
            }
            vxstore::Value value;
            if (const DWORD error = StoreOf(hive)->EnumValue(key, index, &value)) {
                return error;
            }
            // The caller gave an index, not a name, so whether the value is secret is known only
            // after it has been read.
            const std::u16string folded = ToUpper(value.name);
            // Without data any reader of the key may list even a secret value's name and type.
            // With data the rule is the same as in QueryValue, and a refusal concerns this one
            // index only.
            if (!withData) {
                value.data.clear();
            } else if (IsSecretValue(hive, names, folded) && !caller.privileged) {
                uint32_t writer = 0;
                if (m_own->SecretWriter(int(hive), key, folded, &writer) != ERROR_SUCCESS ||
                    writer != caller.uid) {
                    return ERROR_ACCESS_DENIED;
                }
            }
            WriteValue(reply, value);
            return ERROR_SUCCESS;
        }
        case Op::QueryInfo: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto key = vxstore::KeyId(request.U64());
            if (!validHive || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath names;
            if (const DWORD error = CheckKey(connection, hive, key, false, &names)) {
                return error;
            }
            vxstore::KeyInfo info;
            if (const DWORD error = StoreOf(hive)->QueryInfo(key, &info)) {
                return error;
            }
            reply.U32(info.subKeyCount).U32(info.maxSubKeyNameUnits).U32(info.valueCount);
            reply.U32(info.maxValueNameUnits).U32(info.maxValueSizeBytes).U64(info.lastWriteTime);
            reply.U8(info.isVolatile);
            return ERROR_SUCCESS;
        }
        case Op::KeyPath:
        case Op::NotifyKey: {
            Hive hive;
            const bool validHive = readHive(&hive);
            const auto key = vxstore::KeyId(request.U64());
            if (!validHive || !request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            FoldedPath names;
            // NotifyKey needs the right to write, since it tells subscribers that the key changed;
            // KeyPath needs only the right to read.
            if (const DWORD error = CheckKey(connection, hive, key, op == Op::NotifyKey, &names)) {
                return error;
            }
            std::u16string display;
            if (const DWORD error = StoreOf(hive)->KeyPath(key, &display)) {
                return error;
            }
            if (op == Op::KeyPath) {
                reply.Text(display);
            } else {
                Changed(hive, key, names, false, &display, true, nullptr);
            }
            return ERROR_SUCCESS;
        }
        case Op::Subscribe:
        case Op::SubscribeEventLog: {
            Subscription subscription;
            subscription.connection = connection.id;
            // A copy, so that Changed can check the reader's rights and Unsubscribed can settle
            // the totals from the subscription alone.
            subscription.caller = caller;
            if (op == Op::SubscribeEventLog) {
                subscription.eventLog = true;
                if (!request.Done()) {
                    return ERROR_INVALID_PARAMETER;
                }
            } else {
                const bool validHive = readHive(&subscription.hive);
                std::u16string path = request.Text(vxsettings::kMaxKeyPathUnits);
                const DWORD flags = request.U32();
                if (!validHive || !request.Done()) {
                    return ERROR_INVALID_PARAMETER;
                }
                subscription.subKeys = (flags & vxsettings::kSubscribeSubKeys) != 0;
                subscription.othersWrites = (flags & vxsettings::kSubscribeOthersWrites) != 0;
                // The suffix is another way to ask for subkeys: Software\* becomes Software with
                // subKeys set. It is cut off before folding, or the star would be taken for a
                // key's name.
                if (path.ends_with(u"\\*")) {
                    path.resize(path.size() - 2);
                    subscription.subKeys = true;
                }
                if (!FoldPath(path, &subscription.names)) {
                    return ERROR_INVALID_PARAMETER;
                }
                // Subscriptions go by path and the store is not asked, so a key that does not
                // exist yet can be subscribed to.
                if (!MayRead(subscription.hive, subscription.names, caller)) {
                    return ERROR_ACCESS_DENIED;
                }
            }
            if (connection.subscriptions >= kMaxSubscriptionsPerConnection) {
                return ERROR_OUTOFMEMORY;
            }
            for (const auto& name : subscription.names) {
                // One more per name for its separator: A\BC costs 2 + 3 = 5. An event log
                // subscription has no names and costs no units, but it still counts as one
                // subscription.
                subscription.units += name.size() + 1;
            }
            if (!caller.privileged) {
                const SubscribedTotal& total = m_subscribedByUser[caller.uid];
                if (total.count >= kMaxSubscriptionsPerUser ||
                    total.units + subscription.units > kMaxSubscribedUnitsPerUser) {
                    return ERROR_OUTOFMEMORY;
                }
                // Counted only after every bound has passed, since nothing between here and the
                // emplace returns. Unsubscribed takes off the same count and units.
                ++m_subscribedByUser[caller.uid].count;
                m_subscribedByUser[caller.uid].units += subscription.units;
            }
            uint32_t cookie = m_nextCookie++;
            // When the 32-bit counter wraps, 0 is skipped and 1 is used; 0 is what the shared
            // notification frames carry before a cookie is filled in.
            if (cookie == 0) {
                cookie = m_nextCookie++;
            }
            m_subscriptions.emplace(cookie, std::move(subscription));
            ++connection.subscriptions;
            reply.U32(cookie);
            return ERROR_SUCCESS;
        }
        case Op::Unsubscribe: {
            const uint32_t cookie = request.U32();
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            const auto found = m_subscriptions.find(cookie);
            // Another connection's subscription is not this one's to end.
            if (found == m_subscriptions.end() || found->second.connection != connection.id) {
                return ERROR_NOT_FOUND;
            }
            Unsubscribed(found->second);
            m_subscriptions.erase(found);
            --connection.subscriptions;
            return ERROR_SUCCESS;
        }
        case Op::ReportEvent: {
            vxsettings::EventRecord record;
            record.source = request.Text(vxsettings::kMaxEventSourceUnits);
            record.type = request.U16();
            record.category = request.U16();
            record.eventId = request.U32();
            const uint32_t count = request.U32();
            if (count > vxsettings::kMaxEventStrings) {
                return ERROR_INVALID_PARAMETER;
            }
            // The count is the client's claim. Stopping at the first failed read keeps a short
            // request from filling the record with strings that were not sent.
            for (uint32_t i = 0; i < count && request.Ok(); ++i) {
                record.strings.push_back(request.Text(vxsettings::kMaxEventStringUnits));
            }
            record.data = request.Bytes(vxsettings::kMaxEventDataBytes);
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            // A record is kept only if a reply can carry it back: one that
            // cannot would stop every reader of the log at its number.
            if (kReadEventsReplyBytes + vxsettings::EventRecordWireBytes(record) >
                vxsettings::kMaxFrameBytes) {
                return ERROR_INVALID_PARAMETER;
            }
            record.timeGenerated = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
            // Time and writer are set here and not read from the request, so a client cannot log
            // in another user's name.
            record.writerUid = caller.uid;
            if (const DWORD error = m_own->AppendEvent(&record)) {
                return error;
            }
            reply.U32(record.number);
            EventLogChanged();
            return ERROR_SUCCESS;
        }
        case Op::EventLogInfo: {
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            uint32_t oldest = 0;
            uint32_t count = 0;
            if (const DWORD error = m_own->EventLogInfo(&oldest, &count)) {
                return error;
            }
            reply.U32(oldest).U32(count);
            return ERROR_SUCCESS;
        }
        case Op::ReadEvents: {
            const uint32_t from = request.U32();
            uint32_t maxCount = request.U32();
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            // The count is capped, and the byte budget is a whole frame less the reply's fixed
            // part. ReadEvents returns the first record whatever its size, and the size check in
            // ReportEvent is what makes that record fit a frame.
            maxCount = std::min(maxCount, vxsettings::kMaxEventsPerRead);
            std::vector<vxsettings::EventRecord> records;
            // Large records fill a reply long before the count does.
            if (const DWORD error = m_own->ReadEvents(
                    from, maxCount, vxsettings::kMaxFrameBytes - kReadEventsReplyBytes, &records)) {
                return error;
            }
            reply.U32(uint32_t(records.size()));
            for (const auto& record : records) {
                vxsettings::WriteEventRecord(reply, record);
            }
            return ERROR_SUCCESS;
        }
        case Op::RegisterSession: {
            const DWORD sessionId = request.U32();
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            // Session 0 is the service's, root's: a user's host that claimed
            // it would be taken for the service by root's lookups.
            if (sessionId == 0 && !caller.privileged) {
                return ERROR_ACCESS_DENIED;
            }
            // The registrant is the process that connected; one that is gone,
            // or whose pid now names another user's process, registers nothing.
            const std::optional<vxplat::ProcessStamp> registrant =
                vxplat::LiveProcessStamp(caller.pid);
            if (!registrant || registrant->uid != caller.uid) {
                return ERROR_ACCESS_DENIED;
            }
            // Has to come before the search for other holders, so that a session whose host has
            // ended can be claimed by another user.
            DropStaleSessions();
            // A session that another user's live host holds is not taken over,
            // so that its channels are never found in an impostor's folder.
            for (const auto& [uid, session] : m_sessions) {
                // If user 1000's live host holds session 3, user 1001 is refused it, while user
                // 1000 may register it again. A privileged caller may hold a number that someone
                // else has too, and LatestSession then prefers the later registration.
                if (!caller.privileged && uid != caller.uid && session.sessionId == sessionId) {
                    return ERROR_ACCESS_DENIED;
                }
            }
            const Session session{caller.uid, sessionId, m_sessionOrder + 1, caller.pid,
                                  registrant->startTime};
            // Saved first, and only then taken into memory along with its order number, so a
            // failed save leaves the former registration in force. There is one entry per user,
            // which a new registration replaces.
            if (const DWORD error = m_own->SaveSession(session, m_registry->BootId())) {
                return error;
            }
            m_sessions[caller.uid] = session;
            ++m_sessionOrder;
            return ERROR_SUCCESS;
        }
        case Op::SessionOfUser: {
            const uint32_t uid = request.U32();
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            DropStaleSessions();
            const auto found = m_sessions.find(uid);
            if (found == m_sessions.end()) {
                return ERROR_NOT_FOUND;
            }
            reply.U32(found->second.sessionId);
            return ERROR_SUCCESS;
        }
        case Op::ActiveSession: {
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            const Session* last = LatestSession(std::nullopt);
            if (last == nullptr) {
                return ERROR_NOT_FOUND;
            }
            reply.U32(last->sessionId);
            return ERROR_SUCCESS;
        }
        case Op::UserOfSession: {
            const DWORD sessionId = request.U32();
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            const Session* last = LatestSession(sessionId);
            if (last == nullptr) {
                return ERROR_NOT_FOUND;
            }
            reply.U32(last->uid);
            return ERROR_SUCCESS;
        }
        case Op::Terminate: {
            if (!request.Done()) {
                return ERROR_INVALID_PARAMETER;
            }
            if (!caller.privileged) {
                return ERROR_ACCESS_DENIED;
            }
            // Only sets the flag, so the reply is still queued; Run completes its round, leaves
            // the loop and tries to send what is left.
            m_stopping = true;
            return ERROR_SUCCESS;
        }
        default:
            // An operation the daemon does not know gets an error reply, and the connection stays
            // open.
            return ERROR_INVALID_FUNCTION;
    }
}

// Run before each use of the session table, so no timer has to watch the hosts. A live pid is not
// enough, as pids are reused: if pid 500 was registered with start time 100 and a process 500 with
// start time 900 is found, the entry goes.
void CSettingsDaemon::DropStaleSessions() {
    std::erase_if(m_sessions, [this](const auto& entry) {
        const std::optional<vxplat::ProcessStamp> registrant =
            vxplat::LiveProcessStamp(entry.second.pid);
        if (registrant && registrant->startTime == entry.second.startTime) {
            return false;
        }
        // A row left behind is checked again, and dropped, at the next start.
        m_own->ForgetSession(entry.first);
        return true;
    });
}

// Without a session id every live registration competes, otherwise only those of that session; of
// orders 4 and 9 the one with 9 wins. Returns null when there is none. The pointer leads into
// m_sessions, so use it before anything changes the map.
const CSettingsDaemon::Session* CSettingsDaemon::LatestSession(std::optional<DWORD> sessionId) {
    DropStaleSessions();
    const Session* last = nullptr;
    for (const auto& [uid, session] : m_sessions) {
        if ((!sessionId || session.sessionId == *sessionId) &&
            (last == nullptr || session.order > last->order)) {
            last = &session;
        }
    }
    return last;
}

}  // namespace vxsettingsd
