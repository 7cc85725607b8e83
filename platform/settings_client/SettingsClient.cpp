/*
 * Talks to the settings daemon over Unix sockets in framed requests and replies. A call borrows a
 * connection from a small pool and reads its own reply; event records whose number nobody wants go
 * over a separate connection and are answered later. Subscriptions share one more connection: a
 * listener thread reads it and queues notices for a delivery thread, which runs the callbacks and
 * reconnects after a loss. Opened keys and their values may be cached for subscribed areas. m_lock
 * guards subscriptions, waiting requests and cache, and must be free while a reply is awaited.
 */
#include "platform/settings_client/SettingsClient.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/handles/KernelObject.h"
#include "platform/handles/SyncObjects.h"
#include "platform/sockets/UnixSocketAddress.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"

namespace vxsettings {

namespace {

// How often a client whose daemon went away tries again, while it has
// subscriptions to make again.
constexpr auto kReconnectInterval = std::chrono::milliseconds(200);

// Past this many kept keys or values the cache starts again.
constexpr size_t kMaxCachedEntries = 4096;

// Tells this process's clients apart for the daemon.
uint64_t NextClientNumber() {
    // Counts from 1 across all threads. A client sends its number on each connection it opens, so
    // that its connections carry one common name.
    static std::atomic<uint64_t> next{0};
    return ++next;
}

// A key path as the daemon tells keys apart: without the leading and trailing
// backslashes, without regard to case.
std::u16string FoldedKeyPath(std::u16string_view path) {
    // "\Software\X\" becomes "SOFTWARE\X". A path of backslashes alone becomes empty, which
    // IsCachedPath takes for the whole hive.
    while (!path.empty() && path.front() == u'\\') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    return ToUpper(path);
}

// Gives an empty string for a variable that is unset, so callers treat unset and empty alike.
std::string EnvOr(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Waits on the process clock until fd is ready for `events`.
DWORD WaitReady(int fd, short events, uint64_t deadlineMs) {
    const vxplat::CGuardWaitScope guard;
    pollfd entry{fd, events, 0};
    for (;;) {
        // A wake may concern something other than this descriptor, so the wait goes on until
        // revents is filled in. An error or a hang-up counts as ready too; the send or recv that
        // follows then reports it.
        if (!vxplat::WaitForWake(&entry, 1, deadlineMs)) {
            return ERROR_TIMEOUT;
        }
        if (entry.revents != 0) {
            return ERROR_SUCCESS;
        }
    }
}

// Reads exactly count bytes by the deadline; ERROR_BROKEN_PIPE when the peer
// ends the stream first.
DWORD ReadExactlyBy(int fd, BYTE* buffer, size_t count, uint64_t deadlineMs) {
    while (count > 0) {
        // Reading is tried before waiting, so bytes that are already there cost no poll.
        // MSG_DONTWAIT keeps the call from blocking past the deadline on any descriptor.
        const ssize_t got = recv(fd, buffer, count, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const DWORD error = WaitReady(fd, POLLIN, deadlineMs)) {
                return error;
            }
            continue;
        }
        // Zero is the peer's end of the stream and a negative result another error; either way the
        // bytes read so far are of no use.
        if (got <= 0) {
            return ERROR_BROKEN_PIPE;
        }
        buffer += got;
        count -= size_t(got);
    }
    return ERROR_SUCCESS;
}

// After an error a part of the bytes may be out, so the caller has to give the connection up.
DWORD SendAllBy(int fd, const std::vector<BYTE>& bytes, uint64_t deadlineMs) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return EPIPE; SIGPIPE would end the process
        // by default.
        const ssize_t put =
            send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const DWORD error = WaitReady(fd, POLLOUT, deadlineMs)) {
                return error;
            }
            continue;
        }
        // CallLocked and Post look for this code from a send: on a connection that was kept from
        // before, it makes them connect again and repeat the request.
        if (put <= 0) {
            return ERROR_BROKEN_PIPE;
        }
        sent += size_t(put);
    }
    return ERROR_SUCCESS;
}

// A daemon whose backlog is full is busy, not waited for: a connect never blocks.
DWORD ConnectUnix(const std::string& path, int* result) {
    vxplat::CUnixSocketAddress address;
    if (!address.Set(path)) {
        return path.empty() ? ERROR_BAD_PATHNAME : Win32FromErrno(errno);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Win32FromErrno(errno);
    }
    int rc;
    do {
        // On Linux a non-blocking connect on a Unix stream socket is decided at once, with EAGAIN
        // for a full backlog, so there is no completion to wait for and only an interrupted call
        // is repeated.
        rc = connect(fd, address.Get(), address.Size());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first because close may change errno.
        const int error = errno;
        close(fd);
        if (error == EAGAIN) {
            return ERROR_BUSY;
        }
        return error == ECONNREFUSED ? ERROR_CONNECTION_REFUSED : Win32FromErrno(error);
    }
    *result = fd;
    return ERROR_SUCCESS;
}

// Success is asked for once, after the three fields, so on false the value may be partly filled
// and must not be used.
bool ReadValue(CFrameReader& reader, vxstore::Value* value) {
    value->name = reader.Text(vxstore::kMaxValueNameUnits);
    value->type = reader.U32();
    value->data = reader.Bytes(vxstore::kMaxValueSizeBytes);
    return reader.Ok();
}

}  // namespace

std::string SettingsRunFolder() {
    const std::string root = EnvOr("VX_ROOT");
    if (!root.empty()) {
        return root + "/run/vorsync";
    }
    return "/run/vorsync";
}

std::string SettingsDaemonSocketPath() {
    const std::string configured = EnvOr("VX_SETTINGS_SOCKET");
    if (!configured.empty()) {
        return configured;
    }
    return SettingsRunFolder() + "/vxsetd.sock";
}

// Puts a silo's socket next to the daemon's: with /run/vorsync/vxsetd.sock the silo "abc" gives
// /run/vorsync/vxSet_abc. A socket path without a slash gives the current folder. A silo that has
// no UTF-8 form would leave its part empty, which SettingsPipeHostPath rules out beforehand.
std::string SettingsPipePath(std::u16string_view silo) {
    const auto narrow = Utf16ToUtf8(silo);
    const std::string folder = [] {
        const std::string socket = SettingsDaemonSocketPath();
        const size_t slash = socket.rfind('/');
        return slash == std::string::npos ? std::string(".") : socket.substr(0, slash);
    }();
    return folder + "/vxSet_" + narrow.value_or(std::string());
}

bool SettingsPipeHostPath(std::u16string_view pipeName, std::string* hostPath) {
    constexpr std::u16string_view kPrefix = u"\\\\.\\VXSET_";
    // The prefix is written in capitals because the start of the name is upper-cased before the
    // comparison, so any mix of case matches. A name that is only the prefix has no silo and is
    // refused.
    if (pipeName.size() <= kPrefix.size() ||
        ToUpper(pipeName.substr(0, kPrefix.size())) != kPrefix) {
        return false;
    }
    const std::u16string_view silo = pipeName.substr(kPrefix.size());
    // A silo id is one name: nothing that would leave the run folder.
    if (silo.find_first_of(u"\\/") != std::u16string_view::npos ||
        silo.find(u'\0') != std::u16string_view::npos || silo == u"." || silo == u".." ||
        !Utf16ToUtf8(silo).has_value()) {
        return false;
    }
    *hostPath = SettingsPipePath(silo);
    return true;
}

// Tells only that something accepts connections at the path; who runs it is not looked at. A
// daemon whose backlog is full counts as not answering.
bool SettingsDaemonAnswers(const std::string& socketPath) {
    int fd = -1;
    if (ConnectUnix(socketPath, &fd) != ERROR_SUCCESS) {
        return false;
    }
    close(fd);
    return true;
}

namespace {

// An open settings manager's pipe: a connection to the daemon, held until the
// handle is closed.
class CSettingsPipeObject final : public vxplat::CKernelObject {
public:
    // Takes the descriptor over, so OpenSettingsPipe must not close it after this point.
    explicit CSettingsPipeObject(int fd) : m_fd(fd) {}
    ~CSettingsPipeObject() override { close(m_fd); }

private:
    const int m_fd;
};

// The terminate event as another process sees it.
class CSettingsTerminateEvent final : public vxplat::CEventObject {
public:
    explicit CSettingsTerminateEvent(std::string socketPath)
        : CEventObject(true, false), m_socketPath(std::move(socketPath)) {}
    // Setting the event sends one Terminate call through a client made just for it. The thread
    // that sets the event waits for the daemon's reply or the call's deadline, and the result is
    // dropped.
    void AfterSet() override { CSettingsClient(m_socketPath).Terminate(); }

private:
    const std::string m_socketPath;
};

// Only root or this process's own user may keep the store.
bool TrustedDaemon(int fd) {
    // The uid comes from the kernel, not from anything the peer sends. If it can't be had, the
    // peer is refused.
    ucred peer{};
    socklen_t size = sizeof(peer);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           (peer.uid == 0 || peer.uid == geteuid());
}

}  // namespace

// Whatever keeps the connection from being made reads as a file that isn't there; a peer run by
// another user reads as access denied. Failure gives INVALID_HANDLE_VALUE, as for a file, while
// OpenSettingsManagerEvent gives null, as for an event.
HANDLE OpenSettingsPipe(const std::string& hostPath) {
    int fd = -1;
    if (ConnectUnix(hostPath, &fd) != ERROR_SUCCESS) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!TrustedDaemon(fd)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = vxplat::InsertHandle(std::make_shared<CSettingsPipeObject>(fd),
                                               GENERIC_READ | GENERIC_WRITE);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE OpenSettingsManagerEvent(std::u16string_view name, DWORD access) {
    // At most one prefix is taken off, matched with its case. "Global\vxSetMgr_Terminate_Lock7"
    // then leaves the silo "7", whose socket is vxSet_7 in the daemon's folder.
    for (std::u16string_view prefix : {u"Global\\", u"Local\\"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    constexpr std::u16string_view kTerminate = u"vxSetMgr_Terminate_Lock";
    if (name.substr(0, kTerminate.size()) != kTerminate) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The silo's daemon, or without a silo the process's own.
    const std::u16string silo(name.substr(kTerminate.size()));
    std::string socketPath = SettingsDaemonSocketPath();
    if (!silo.empty() && !SettingsPipeHostPath(u"\\\\.\\vxSet_" + silo, &socketPath)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // This connection only shows that a daemon is there and who runs it. The event keeps the path
    // and connects anew when it is set.
    int fd = -1;
    if (ConnectUnix(socketPath, &fd) != ERROR_SUCCESS) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const bool trusted = TrustedDaemon(fd);
    close(fd);
    if (!trusted) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const HANDLE handle =
        vxplat::InsertHandle(std::make_shared<CSettingsTerminateEvent>(socketPath), access);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// One connection to the daemon; the descriptor is closed with the last holder,
// so that no thread ever uses a number that was reused.
struct CSettingsConnection {
    int fd = -1;
    // Numbered from 1 when the connection is published for subscriptions; connections for calls
    // and posts keep 0.
    uint64_t id = 0;
    ~CSettingsConnection() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

CSettingsClient::CSettingsClient(std::string socketPath)
    : m_socketPath(std::move(socketPath)), m_clientNumber(NextClientNumber()) {
    // Started in the body, when the members that DeliveryMain uses exist. No connection is made
    // until the first call or subscription.
    m_delivery = std::thread([this] { DeliveryMain(); });
}

CSettingsClient::~CSettingsClient() {
    // Records posted last are stored before the client goes.
    WaitForPosted();
    std::shared_ptr<CSettingsConnection> connection;
    {
        // The flag is set under m_lock so that it can't slip in between the delivery thread's test
        // and its sleep, which would lose the wake-up.
        std::lock_guard lock(m_lock);
        m_stopping = true;
        connection = m_connection;
    }
    if (connection != nullptr) {
        // Ends the listener's read while the descriptor stays open, so its number can't be reused
        // under a thread that still holds it.
        shutdown(connection->fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    // Joined before the listener because the delivery thread may itself be replacing m_listener in
    // EnsureConnected. A callback must not destroy its client: the delivery thread would then join
    // itself.
    if (m_delivery.joinable()) {
        m_delivery.join();
    }
    if (m_listener.joinable()) {
        m_listener.join();
    }
}

DWORD CSettingsClient::OpenSocket(int* result) {
    int fd = -1;
    if (const DWORD error = ConnectUnix(m_socketPath, &fd)) {
        return error;
    }
    // Only root or this process's own user may keep the store.
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The descriptor is handed out only after this check; a refused one is closed here, so the
    // caller has nothing to clean up on an error.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    *result = fd;
    return ERROR_SUCCESS;
}

// Tries the way to the daemon by taking a call connection and giving it back. An idle connection
// is taken as it is, without asking the daemon; a new one stays in the pool for the next call.
DWORD CSettingsClient::Connect() {
    try {
        std::shared_ptr<CSettingsConnection> call;
        bool reused = false;
        const DWORD error = TakeCallConnection(&call, &reused);
        if (error == ERROR_SUCCESS) {
            GiveBackCallConnection(std::move(call));
        }
        return error;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CSettingsClient::OpenCallConnection(std::shared_ptr<CSettingsConnection>* call) {
    // Made before the socket, so that a failed allocation leaves no descriptor.
    auto connection = std::make_shared<CSettingsConnection>();
    if (const DWORD error = OpenSocket(&connection->fd)) {
        return error;
    }
    // The connection object owns the descriptor by now, so returning an error closes it. The
    // caller gets the connection only once the daemon has accepted the client's number.
    if (const DWORD error = NameClient(connection->fd)) {
        return error;
    }
    *call = std::move(connection);
    return ERROR_SUCCESS;
}

// Hands out an idle connection, opens one while fewer than kMaxCallConnections are counted, or
// waits for one to come back. A caller that succeeds owes one GiveBackCallConnection; after an
// error it owes nothing. *reused warns that the daemon may have ended since the connection was
// last used.
DWORD CSettingsClient::TakeCallConnection(std::shared_ptr<CSettingsConnection>* call,
                                          bool* reused) {
    {
        std::unique_lock lock(m_callLock);
        m_callGivenBack.wait(
            lock, [&] { return !m_idleCalls.empty() || m_openCalls < kMaxCallConnections; });
        if (!m_idleCalls.empty()) {
            *call = std::move(m_idleCalls.back());
            m_idleCalls.pop_back();
            *reused = true;
            return ERROR_SUCCESS;
        }
        // Room for every connection, so that giving one back never allocates.
        m_idleCalls.reserve(kMaxCallConnections);
        // Counted before it is opened, because the opening happens with the lock free and other
        // threads must see the place as taken.
        ++m_openCalls;
    }
    *reused = false;
    // Stands if OpenCallConnection throws, so that the failure path below still gives the place
    // back.
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    try {
        error = OpenCallConnection(call);
    } catch (const std::bad_alloc&) {
    }
    if (error != ERROR_SUCCESS) {
        // Null returns the place without a connection, so that a waiting thread may try to open
        // its own.
        GiveBackCallConnection(nullptr);
    }
    return error;
}

// A live connection goes back to the idle list and stays counted; null means it was dropped, so
// the count falls. Either way one waiting thread can go on.
void CSettingsClient::GiveBackCallConnection(std::shared_ptr<CSettingsConnection> call) {
    {
        std::lock_guard lock(m_callLock);
        if (call) {
            // Room was reserved when it was counted: no allocation here.
            m_idleCalls.push_back(std::move(call));
        } else {
            --m_openCalls;
        }
    }
    m_callGivenBack.notify_one();
}

// Makes the subscriptions' connection if none stands and renews the subscriptions over it. Call it
// with m_lock free.
DWORD CSettingsClient::EnsureConnected() {
    try {
        return EnsureConnectedOnce();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CSettingsClient::EnsureConnectedOnce() {
    // One thread at a time connects, and this lock is held to the end. m_lock is taken only in
    // short pieces, because the listener needs it to hand over the replies awaited below.
    std::lock_guard connectLock(m_connectLock);
    std::thread previous;
    {
        std::lock_guard lock(m_lock);
        if (m_stopping) {
            return ERROR_BROKEN_PIPE;
        }
        if (m_connection != nullptr) {
            return ERROR_SUCCESS;
        }
        // Moved out under the lock but joined outside it, since an ending listener takes m_lock
        // for its clean-up.
        previous = std::move(m_listener);
    }
    // The previous listener has seen its connection end; it only has to return.
    if (previous.joinable()) {
        previous.join();
    }
    auto connection = std::make_shared<CSettingsConnection>();
    if (const DWORD error = OpenSocket(&connection->fd)) {
        return error;
    }
    bool reconnect = false;
    std::vector<DWORD> toSubscribe;
    {
        std::lock_guard lock(m_lock);
        // Only the cookies are copied. Each subscription is looked up again when its turn comes,
        // as it may be removed while the lock is free.
        toSubscribe.reserve(m_subscriptions.size());
        for (const auto& [cookie, subscription] : m_subscriptions) {
            toSubscribe.push_back(cookie);
        }
        // Only a connection with its listener is published: on one without,
        // every reply would wait out its deadline unread.
        connection->id = ++m_connectionCount;
        m_connection = connection;
        // If the thread can't be started, the connection is withdrawn before any other thread can
        // see it, since m_lock is still held.
        try {
            m_listener = std::thread([this, connection] { ListenerMain(connection); });
        } catch (...) {
            m_connection.reset();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // Read before it is set: on the first connection there are no unheard changes to make up
        // for.
        reconnect = m_everConnected;
        m_everConnected = true;
        m_resubscribeNeeded = false;
    }
    // Named before any subscription is made over it.
    if (const DWORD error = CallConnected(
            Op::Client, [&](CFrameWriter& w) { w.U64(m_clientNumber); }, nullptr)) {
        // Ending the socket makes the listener withdraw the connection and, if subscriptions
        // exist, ask for another attempt.
        shutdown(connection->fd, SHUT_RDWR);
        m_changed.notify_all();
        return error;
    }
    try {
        for (DWORD cookie : toSubscribe) {
            Subscription copy;
            {
                std::lock_guard lock(m_lock);
                const auto found = m_subscriptions.find(cookie);
                if (found == m_subscriptions.end()) {
                    continue;
                }
                copy = found->second;
            }
            uint32_t daemonCookie = 0;
            // Asked with m_lock free, as the reply arrives through the listener. The subscription
            // may be gone by the time it comes, hence the second lookup.
            const DWORD error = SubscribeOnDaemon(copy, &daemonCookie);
            std::lock_guard lock(m_lock);
            const auto found = m_subscriptions.find(cookie);
            if (found == m_subscriptions.end() || error != ERROR_SUCCESS) {
                continue;
            }
            // Notices are matched by this pair, so from here those on the new connection reach the
            // local cookie that the subscriber knows.
            found->second.daemonCookie = daemonCookie;
            found->second.connection = connection->id;
            // Changes made while there was no connection were not heard, so after a reconnect each
            // renewed subscription gets one notice for its whole path and its owner can read
            // again.
            if (reconnect) {
                m_deliveries.push_back({cookie, copy.hive, copy.path});
            }
        }
    } catch (const std::bad_alloc&) {
        // A subscription left out would never hear of its key again: the
        // connection ends, and the delivery thread makes them all again.
        shutdown(connection->fd, SHUT_RDWR);
        m_changed.notify_all();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_changed.notify_all();
    return ERROR_SUCCESS;
}

// Sends one frame on the subscriptions' connection and sleeps until the listener marks the Pending
// entry done or the deadline passes. The entry is shared with the listener, so it stays valid
// whichever side lets go first.
DWORD CSettingsClient::SendAndWait(const std::vector<BYTE>& frame, uint32_t requestId,
                                   std::vector<BYTE>* reply) {
    const uint64_t deadline = vxplat::DeadlineAfterMs(kSettingsCallTimeoutMs);
    auto pending = std::make_shared<Pending>();
    pending->wakeFd = vxplat::ThreadWakeFd();
    std::shared_ptr<CSettingsConnection> connection;
    {
        std::lock_guard lock(m_lock);
        connection = m_connection;
        if (connection == nullptr) {
            return ERROR_BROKEN_PIPE;
        }
        pending->connection = connection->id;
        // Entered before the frame goes out: ListenFor throws away a reply whose id it can't find,
        // and a quick daemon could answer before a later entry.
        m_pending[requestId] = pending;
    }
    DWORD error;
    {
        // Keeps the frames of several threads from mixing in the stream. m_lock is not held here,
        // because a slow send would then hold up the listener.
        std::lock_guard sendLock(m_sendLock);
        error = SendAllBy(connection->fd, frame, deadline);
    }
    try {
        while (error == ERROR_SUCCESS) {
            {
                std::lock_guard lock(m_lock);
                // Tested before each sleep, since the reply may already be in and a wake may have
                // been meant for something else. The status is ERROR_BROKEN_PIPE when the listener
                // ended first.
                if (pending->done) {
                    *reply = std::move(pending->payload);
                    return pending->status;
                }
            }
            const vxplat::CGuardWaitScope guard;
            if (!vxplat::WaitForWake(nullptr, 0, deadline)) {
                error = ERROR_TIMEOUT;
            }
        }
    } catch (const std::bad_alloc&) {
        // The listener reads the reply whatever happens here, so the
        // connection stays in step; only the wait is given up.
        std::lock_guard lock(m_lock);
        m_pending.erase(requestId);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    {
        std::lock_guard lock(m_lock);
        // A reply that slipped in between the last test and the timeout still counts, and the
        // connection is kept.
        if (pending->done && pending->status == ERROR_SUCCESS) {
            *reply = std::move(pending->payload);
            return ERROR_SUCCESS;
        }
        m_pending.erase(requestId);
        // A daemon that does not answer in time is treated as gone: the next
        // call or subscription connects again, and the listener, seeing the
        // end, fails this connection's other calls.
        if (m_connection == connection) {
            // Withdraws just the connection this call used; one that another thread has made since
            // stays.
            m_connection.reset();
            m_resubscribeNeeded = !m_subscriptions.empty();
        }
    }
    // The shutdown gets the listener out of its read, and the notification lets the delivery
    // thread connect again when subscriptions are left.
    shutdown(connection->fd, SHUT_RDWR);
    m_changed.notify_all();
    return error;
}

namespace {

// A reply's status and fields.
DWORD ParseReply(const std::vector<BYTE>& reply, const std::function<bool(CFrameReader&)>& parse) {
    CFrameReader reader(reply);
    const DWORD status = reader.U32();
    if (!reader.Ok()) {
        return ERROR_INVALID_DATA;
    }
    // The daemon's own error is passed on, and whatever follows it in the reply is not looked at.
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (parse && !parse(reader)) {
        return ERROR_INVALID_DATA;
    }
    // Bytes left over make the reply invalid, so a parse function has to take each field the
    // daemon writes. Without one, the status must be all there is.
    return reader.Done() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

bool MakeFrame(uint32_t requestId, Op op, const std::function<void(CFrameWriter&)>& build,
               std::vector<BYTE>* frame) {
    CFrameWriter writer(requestId, op);
    build(writer);
    return writer.Finish(frame);
}

// One frame's payload by the deadline, its length checked before anything is
// read into it.
DWORD ReadFrameBy(int fd, std::vector<BYTE>* payload, uint64_t deadlineMs) {
    BYTE lengthBytes[4];
    if (const DWORD error = ReadExactlyBy(fd, lengthBytes, sizeof(lengthBytes), deadlineMs)) {
        return error;
    }
    // The length is little-endian and put together byte by byte, so the machine's own byte order
    // plays no part: 10 02 00 00 in hex gives 0x210, which is 528.
    const uint32_t length = uint32_t(lengthBytes[0]) | uint32_t(lengthBytes[1]) << 8 |
                            uint32_t(lengthBytes[2]) << 16 | uint32_t(lengthBytes[3]) << 24;
    if (!FrameLengthValid(length)) {
        return ERROR_INVALID_DATA;
    }
    payload->resize(length);
    return ReadExactlyBy(fd, payload->data(), length, deadlineMs);
}

// Bytes a reply read takes at once: most replies fit whole.
constexpr size_t kReplyReadAheadBytes = 4096;

// The reply to a call. A call connection carries nothing but that reply, so
// its length and what follows arrive together and are taken in one read after
// the wait; bytes beyond the reply's length are not the daemon's protocol.
DWORD ReadReplyBy(int fd, std::vector<BYTE>* payload, uint64_t deadlineMs) {
    BYTE first[kReplyReadAheadBytes];
    size_t have = 0;
    while (have < 4) {
        // Waiting comes first here, unlike in ReadExactlyBy, because a reply is seldom there right
        // after the request. The loop ends once the four length bytes are in, usually with more
        // behind them.
        if (const DWORD error = WaitReady(fd, POLLIN, deadlineMs)) {
            return error;
        }
        const ssize_t got = recv(fd, first + have, sizeof(first) - have, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got <= 0) {
            return ERROR_BROKEN_PIPE;
        }
        have += size_t(got);
    }
    const uint32_t length = uint32_t(first[0]) | uint32_t(first[1]) << 8 |
                            uint32_t(first[2]) << 16 | uint32_t(first[3]) << 24;
    // With 30 bytes in hand and a length of 50, 26 payload bytes are copied and the last 24 are
    // read straight into place. A length of 26 leaves a read of zero bytes, which succeeds at
    // once; a length of 20 is refused, as 6 bytes would be too many.
    const size_t taken = have - 4;
    if (!FrameLengthValid(length) || taken > length) {
        return ERROR_INVALID_DATA;
    }
    payload->resize(length);
    std::copy(first + 4, first + have, payload->begin());
    return ReadExactlyBy(fd, payload->data() + taken, length - taken, deadlineMs);
}

// The reply to the request of that id on a call connection.
DWORD ReadReplyTo(int fd, uint32_t requestId, std::vector<BYTE>* reply, uint64_t deadlineMs) {
    if (const DWORD error = ReadReplyBy(fd, reply, deadlineMs)) {
        return error;
    }
    CFrameReader header(*reply);
    // The id is checked as well as the kind, so that an answer to some other request can't be
    // taken for this one.
    return header.Operation() == Op::Reply && header.RequestId() == requestId ? ERROR_SUCCESS
                                                                              : ERROR_INVALID_DATA;
}

}  // namespace

// Calls go over a connection of their own that carries nothing but their
// replies, so the calling thread reads its reply itself; notifications come
// over the subscriptions' connection.
template <class Build, class Parse>
DWORD CSettingsClient::Call(Op op, const Build& build, const Parse& parse) {
    // The conversion of build and parse to std::function happens within this try, so running out
    // of memory there becomes an error code too.
    try {
        return CallLocked(op, build, parse);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace {

// From the request's send to the last byte of its reply the call connection is
// out of step with the daemon: whatever ends the call in between (an error, a
// failed allocation) drops the connection, so that no later call takes the
// rest of this reply for its own.
class CExchange {
public:
    // Refers to the caller's pointer and doesn't copy it, so if CallLocked puts a new connection
    // in its place, the new one is dropped on failure. The pointer has to outlive this object.
    explicit CExchange(std::shared_ptr<CSettingsConnection>& connection)
        : m_connection(connection) {}
    ~CExchange() {
        if (!m_complete) {
            // CallLocked's GiveBack then finds null and lowers the count of open connections.
            m_connection.reset();
        }
    }
    CExchange(const CExchange&) = delete;
    CExchange& operator=(const CExchange&) = delete;
    void Complete() { m_complete = true; }

private:
    std::shared_ptr<CSettingsConnection>& m_connection;
    bool m_complete = false;
};

}  // namespace

// No lock is held during the exchange: the borrowed connection belongs to this thread alone, so up
// to kMaxCallConnections calls run side by side.
DWORD CSettingsClient::CallLocked(Op op, const std::function<void(CFrameWriter&)>& build,
                                  const std::function<bool(CFrameReader&)>& parse) {
    std::shared_ptr<CSettingsConnection> call;
    bool reused = false;
    if (const DWORD error = TakeCallConnection(&call, &reused)) {
        return error;
    }
    // Declared before the CExchange below, so it is destroyed after it. On each way out the
    // exchange first decides whether the connection survives, and this then returns the connection
    // or just its place.
    struct GiveBack {
        CSettingsClient* client;
        std::shared_ptr<CSettingsConnection>& call;
        ~GiveBack() { client->GiveBackCallConnection(std::move(call)); }
    } giveBack{this, call};
    uint32_t requestId = 0;
    std::vector<BYTE> frame;
    // Made before anything is sent, so arguments that don't fit a frame cost no connection.
    if (!MakeCallFrame(op, build, &requestId, &frame)) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint64_t deadline = vxplat::DeadlineAfterMs(kSettingsCallTimeoutMs);
    std::vector<BYTE> reply;
    {
        CExchange exchange(call);
        DWORD error = SendAllBy(call->fd, frame, deadline);
        // Only a failed send on a kept connection is repeated. After a failed read the daemon may
        // already have carried the request out, and repeating an AddValue would add twice.
        if (error == ERROR_BROKEN_PIPE && reused) {
            // The daemon that served the last call has ended (a restart): no
            // daemon read this request, so it goes once more to the one that
            // answers now.
            call.reset();
            if (const DWORD connectError = OpenCallConnection(&call)) {
                return connectError;
            }
            error = SendAllBy(call->fd, frame, deadline);
        }
        if (error == ERROR_SUCCESS) {
            error = ReadReplyTo(call->fd, requestId, &reply, deadline);
        }
        // The daemon went away, hangs or sent garbage: whatever it answers
        // later must not be taken for the next call's reply.
        if (error != ERROR_SUCCESS) {
            return error;
        }
        // The whole reply is in, so an error status or a failed parse below leaves the connection
        // fit for the next call.
        exchange.Complete();
    }
    return ParseReply(reply, parse);
}

bool CSettingsClient::MakeCallFrame(Op op, const std::function<void(CFrameWriter&)>& build,
                                    uint32_t* requestId, std::vector<BYTE>* frame) {
    {
        // Calls and posts draw their ids from one counter. TakeCallConnection has to let go of
        // this lock before it opens a connection, because NameClient comes through here and would
        // take it again.
        std::lock_guard lock(m_callLock);
        *requestId = m_nextCallId++;
    }
    return MakeFrame(*requestId, op, build, frame);
}

// Works on a bare descriptor that no other thread knows yet, so it can read the reply itself. It
// has a deadline of its own, apart from that of the call that needed the connection.
DWORD CSettingsClient::NameClient(int fd) {
    uint32_t requestId = 0;
    std::vector<BYTE> frame;
    if (!MakeCallFrame(
            Op::Client, [&](CFrameWriter& w) { w.U64(m_clientNumber); }, &requestId, &frame)) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint64_t deadline = vxplat::DeadlineAfterMs(kSettingsCallTimeoutMs);
    std::vector<BYTE> reply;
    DWORD error = SendAllBy(fd, frame, deadline);
    if (error == ERROR_SUCCESS) {
        error = ReadReplyTo(fd, requestId, &reply, deadline);
    }
    return error == ERROR_SUCCESS ? ParseReply(reply, nullptr) : error;
}

// The counterpart of Call for the subscriptions' connection. The reply comes through the listener,
// so a caller holding m_lock would wait until the deadline.
template <class Build, class Parse>
DWORD CSettingsClient::CallConnected(Op op, const Build& build, const Parse& parse) {
    try {
        return CallConnectedOnce(op, build, parse);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CSettingsClient::CallConnectedOnce(Op op, const std::function<void(CFrameWriter&)>& build,
                                         const std::function<bool(CFrameReader&)>& parse) {
    uint32_t requestId;
    {
        std::lock_guard lock(m_lock);
        requestId = m_nextRequestId++;
        // The counter wraps after 4294967295; the 0 that would follow is skipped.
        if (m_nextRequestId == 0) {
            m_nextRequestId = 1;
        }
    }
    std::vector<BYTE> frame;
    if (!MakeFrame(requestId, op, build, &frame)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<BYTE> reply;
    if (const DWORD error = SendAndWait(frame, requestId, &reply)) {
        return error;
    }
    return ParseReply(reply, parse);
}

// Reads one connection until it ends and then clears up after it: withdraws it, fails the requests
// that wait on it and empties the cache. It holds the connection itself, because the member may be
// reset while it still reads.
void CSettingsClient::ListenerMain(std::shared_ptr<CSettingsConnection> connection) {
    try {
        ListenFor(*connection);
    } catch (const std::bad_alloc&) {
        // A frame that could not be taken leaves the stream out of step.
    }
    shutdown(connection->fd, SHUT_RDWR);
    std::lock_guard lock(m_lock);
    // After a timeout SendAndWait has already withdrawn the connection, and then there is nothing
    // to clear.
    if (m_connection == connection) {
        m_connection.reset();
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second->connection != connection->id) {
            ++it;
            continue;
        }
        // The result is set under m_lock before the wake, so the woken thread finds it when it
        // tests done.
        it->second->done = true;
        it->second->status = ERROR_BROKEN_PIPE;
        vxplat::WakeFd(it->second->wakeFd);
        it = m_pending.erase(it);
    }
    // Makes the delivery thread connect again. With no subscriptions the connection stays down
    // until somebody subscribes.
    m_resubscribeNeeded = !m_subscriptions.empty();
    // Changes made while no connection stood were not heard.
    DropCache();
    m_changed.notify_all();
}

// Returning ends the connection: on a failed read, on a frame that is neither reply nor notice,
// and on a notice whose fields don't come out even.
void CSettingsClient::ListenFor(const CSettingsConnection& connection) {
    std::vector<BYTE> payload;
    for (;;) {
        // There is no deadline because a quiet connection is normal; a shutdown by another thread
        // is what ends this wait from within the process.
        if (ReadFrameBy(connection.fd, &payload, vxplat::kNoDeadline) != ERROR_SUCCESS) {
            return;
        }
        CFrameReader reader(payload);
        if (reader.Operation() == Op::Reply) {
            std::lock_guard lock(m_lock);
            const auto found = m_pending.find(reader.RequestId());
            // A reply nobody waits for belongs to a call that gave up. It is still read in full,
            // so the next frame starts where it should.
            if (found != m_pending.end()) {
                found->second->done = true;
                found->second->status = ERROR_SUCCESS;
                found->second->payload = std::move(payload);
                vxplat::WakeFd(found->second->wakeFd);
                m_pending.erase(found);
            }
            continue;
        }
        if (reader.Operation() != Op::Notify) {
            return;
        }
        const uint32_t daemonCookie = reader.U32();
        const Hive hive = Hive(reader.U8());
        std::u16string path = reader.Text(kMaxKeyPathUnits);
        if (!reader.Done()) {
            return;
        }
        std::lock_guard lock(m_lock);
        for (const auto& [cookie, subscription] : m_subscriptions) {
            // The daemon's cookie counts only together with the connection it was given on, since
            // a restarted daemon may hand out the same number again. A late notice for a removed
            // subscription matches nothing and is dropped.
            if (subscription.connection == connection.id &&
                subscription.daemonCookie == daemonCookie) {
                // Before any later notice is delivered, whose callback may read.
                if (subscription.caches) {
                    DropCache();
                    break;
                }
                m_deliveries.push_back({cookie, hive, std::move(path)});
                m_changed.notify_all();
                break;
            }
        }
    }
}

// Runs the callbacks one at a time, in the order the notices were queued, and reconnects in
// between. m_lock is free during a callback, so it may call the client.
void CSettingsClient::DeliveryMain() {
    std::unique_lock lock(m_lock);
    // Lets Unsubscribe recognise that it was called from within a callback.
    m_deliveryThreadId = std::this_thread::get_id();
    while (!m_stopping) {
        if (!m_deliveries.empty()) {
            // Nothing here allocates: a delivery thread that threw would end
            // the process.
            const Delivery delivery = std::move(m_deliveries.front());
            m_deliveries.pop_front();
            // Looked up at delivery time, so notices still queued for a subscription that has been
            // removed are skipped.
            const auto found = m_subscriptions.find(delivery.cookie);
            if (found == m_subscriptions.end()) {
                continue;
            }
            // Holding the pointers keeps the callback alive while it runs, even if it removes its
            // own subscription. Copying them allocates nothing.
            const std::shared_ptr<const ChangeCallback> onChange = found->second.onChange;
            const std::shared_ptr<const EventLogCallback> onEventLog = found->second.onEventLog;
            // Unsubscribe waits while its cookie stands here; it goes back to 0 once the callback
            // has returned.
            m_delivering = delivery.cookie;
            lock.unlock();
            if (onEventLog) {
                (*onEventLog)();
            } else if (onChange) {
                (*onChange)(delivery.hive, delivery.path);
            }
            lock.lock();
            m_delivering = 0;
            m_changed.notify_all();
            continue;
        }
        // Comes after the queue has been emptied. The lock is released for the attempt because
        // EnsureConnected takes it itself.
        if (m_resubscribeNeeded && m_connection == nullptr) {
            lock.unlock();
            const DWORD error = EnsureConnected();
            lock.lock();
            if (error != ERROR_SUCCESS) {
                // Only stopping cuts this pause short, so a daemon that stays away is tried at
                // most about five times a second.
                m_changed.wait_for(lock, kReconnectInterval, [&] { return m_stopping; });
            }
            continue;
        }
        // Repeats the loop's own conditions, so that a notification meant for others, such as the
        // end of a callback, puts the thread back to sleep.
        m_changed.wait(lock, [&] {
            return m_stopping || !m_deliveries.empty() ||
                   (m_resubscribeNeeded && m_connection == nullptr);
        });
    }
}

DWORD CSettingsClient::OpenKey(Hive hive, KeyId base, std::u16string_view subKey, DWORD access,
                               KeyId* key) {
    // Filled only while the result may be kept, and then holds the entry's key: hive, folded path
    // and access. The access is part of it, so an open granted for reading doesn't answer one that
    // asks for writing.
    std::optional<CachedOpen> cached;
    uint64_t generation = 0;
    // Opens are cached by full path, so one relative to another key goes to the daemon each time.
    if (base == vxstore::kRootKey) {
        try {
            std::u16string folded = FoldedKeyPath(subKey);
            std::lock_guard lock(m_lock);
            if (IsCachedPath(hive, folded)) {
                cached.emplace(uint8_t(hive), std::move(folded), access);
                if (const auto found = m_cachedOpens.find(*cached); found != m_cachedOpens.end()) {
                    *key = found->second;
                    return ERROR_SUCCESS;
                }
                // Noted before the request. If the cache is dropped or a value is written while
                // the call is under way, the number differs afterwards and the result is not kept.
                generation = m_cacheGeneration;
            }
        } catch (const std::bad_alloc&) {
            // Without memory for the cache the open still goes to the daemon; only the caching is
            // given up.
            cached.reset();
        }
    }
    const DWORD error = Call(
        Op::OpenKey,
        [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(base)).Text(subKey).U32(access); },
        [&](CFrameReader& r) {
            *key = KeyId(r.U64());
            return r.Ok();
        });
    if (error == ERROR_SUCCESS && cached) {
        try {
            std::lock_guard lock(m_lock);
            if (generation == m_cacheGeneration) {
                // At 4096 opens the tables are emptied together. Keys that callers hold stay
                // usable, but their values come from the daemon until the key is opened by path
                // again.
                if (m_cachedOpens.size() >= kMaxCachedEntries) {
                    DropCache();
                }
                m_cachedOpens.emplace(std::move(*cached), *key);
                // Marks the key as lying in a subscribed area; QueryValue keeps values only for
                // keys listed here.
                m_cachedKeys.emplace(uint8_t(hive), *key);
            }
        } catch (const std::bad_alloc&) {
        }
    }
    return error;
}

DWORD CSettingsClient::CreateKey(Hive hive, KeyId base, std::u16string_view subKey, bool isVolatile,
                                 DWORD access, KeyId* key, bool* created) {
    // Nothing has to be cleared: only successful opens are cached, so there is no kept "not found"
    // that a creation would contradict.
    return Call(
        Op::CreateKey,
        [&](CFrameWriter& w) {
            w.U8(uint8_t(hive)).U64(uint64_t(base)).Text(subKey).U8(isVolatile).U32(access);
        },
        [&](CFrameReader& r) {
            *key = KeyId(r.U64());
            const bool wasCreated = r.Bool();
            if (created != nullptr) {
                *created = wasCreated;
            }
            return r.Ok();
        });
}

DWORD CSettingsClient::DeleteKey(Hive hive, KeyId base, std::u16string_view subKey,
                                 vxstore::DeleteMode mode, bool notify) {
    // A read that crosses the deletion is not kept either.
    {
        std::lock_guard lock(m_lock);
        DropCache();
    }
    const DWORD error = Call(
        Op::DeleteKey,
        [&](CFrameWriter& w) {
            w.U8(uint8_t(hive)).U64(uint64_t(base)).Text(subKey).U8(uint8_t(mode)).U8(notify);
        },
        nullptr);
    // Dropped again whatever the daemon answered: another thread may have cached a read since the
    // first drop, and after a lost reply the key may well be gone.
    std::lock_guard lock(m_lock);
    DropCache();
    return error;
}

DWORD CSettingsClient::QueryValue(Hive hive, KeyId key, std::u16string_view name,
                                  vxstore::Value* value) {
    std::optional<CachedValue> cached;
    uint64_t generation = 0;
    try {
        std::lock_guard lock(m_lock);
        if (m_cachedKeys.count({uint8_t(hive), key}) != 0) {
            // The name is folded, so "Path" and "PATH" share one entry; the kept value still has
            // its name as the daemon spelled it.
            cached.emplace(uint8_t(hive), key, ToUpper(name));
            if (const auto found = m_cachedValues.find(*cached); found != m_cachedValues.end()) {
                *value = found->second;
                return ERROR_SUCCESS;
            }
            generation = m_cacheGeneration;
        }
    } catch (const std::bad_alloc&) {
        cached.reset();
    }
    const DWORD error = Call(
        Op::QueryValue, [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(key)).Text(name); },
        [&](CFrameReader& r) { return ReadValue(r, value); });
    if (error == ERROR_SUCCESS && cached) {
        try {
            std::lock_guard lock(m_lock);
            // ForgetValue raises the generation too, so a value that was read while this client
            // wrote is returned to the caller but not kept.
            if (generation == m_cacheGeneration) {
                if (m_cachedValues.size() >= kMaxCachedEntries) {
                    DropCache();
                }
                m_cachedValues.insert_or_assign(std::move(*cached), *value);
            }
        } catch (const std::bad_alloc&) {
        }
    }
    return error;
}

DWORD CSettingsClient::SetValue(Hive hive, KeyId key, std::u16string_view name, DWORD type,
                                std::span<const BYTE> data, bool notify) {
    if (name.size() > vxstore::kMaxValueNameUnits || data.size() > vxstore::kMaxValueSizeBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    // Forgotten before and after the call: the first time so that other threads don't get the old
    // value during the write, the second to remove what a read crossing the write may have kept.
    ForgetValue(hive, key, name);
    const DWORD error = Call(
        Op::SetValue,
        [&](CFrameWriter& w) {
            w.U8(uint8_t(hive)).U64(uint64_t(key)).Text(name).U32(type).Bytes(data).U8(notify);
        },
        nullptr);
    ForgetValue(hive, key, name);
    return error;
}

DWORD CSettingsClient::AddValue(Hive hive, KeyId key, std::u16string_view name, DWORD type,
                                uint64_t addend, bool notify, uint64_t* sum) {
    if (name.size() > vxstore::kMaxValueNameUnits) {
        return ERROR_INVALID_PARAMETER;
    }
    ForgetValue(hive, key, name);
    // The addition is left to the daemon, so there is no read and write back here for another
    // process to come between. sum may be null when the total isn't wanted.
    const DWORD error = Call(
        Op::AddValue,
        [&](CFrameWriter& w) {
            w.U8(uint8_t(hive)).U64(uint64_t(key)).Text(name).U32(type).U64(addend).U8(notify);
        },
        [&](CFrameReader& r) {
            const uint64_t total = r.U64();
            if (sum != nullptr) {
                *sum = total;
            }
            return r.Ok();
        });
    ForgetValue(hive, key, name);
    return error;
}

DWORD CSettingsClient::DeleteValue(Hive hive, KeyId key, std::u16string_view name, bool notify) {
    ForgetValue(hive, key, name);
    const DWORD error = Call(
        Op::DeleteValue,
        [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(key)).Text(name).U8(notify); },
        nullptr);
    // Forgotten on failure as well, since after a lost reply the value may already be deleted.
    ForgetValue(hive, key, name);
    return error;
}

DWORD CSettingsClient::CacheBelow(Hive hive, std::u16string_view path, DWORD* cookie) {
    if (cookie == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        Subscription subscription;
        subscription.hive = hive;
        subscription.path = std::u16string(path);
        // Asks for the whole area below the path and for writes by others. This client's own
        // changes clear the cache directly, through ForgetValue and DeleteKey.
        subscription.flags = kSubscribeSubKeys | kSubscribeOthersWrites;
        subscription.caches = true;
        subscription.foldedPath = FoldedKeyPath(path);
        subscription.onChange = std::make_shared<const ChangeCallback>(
            [](Hive, const std::u16string&) {});  // the listener drops the cache
        return AddSubscription(std::move(subscription), cookie);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Only while the area's subscription stands on the live connection: without
// it, other processes' changes would not be heard.
bool CSettingsClient::IsCachedPath(Hive hive, const std::u16string& folded) const {
    // Call it with m_lock held, since it reads the connection and the subscriptions.
    if (m_connection == nullptr) {
        return false;
    }
    for (const auto& [cookie, subscription] : m_subscriptions) {
        if (!subscription.caches || subscription.hive != hive ||
            subscription.connection != m_connection->id) {
            continue;
        }
        const std::u16string& area = subscription.foldedPath;
        // An empty area is the whole hive. For the area SOFTWARE\X, the paths SOFTWARE\X and
        // SOFTWARE\X\Y lie inside, but SOFTWARE\XY doesn't, because a backslash has to follow the
        // prefix.
        if (area.empty() || folded == area ||
            (folded.size() > area.size() && folded.starts_with(area) &&
             folded[area.size()] == u'\\')) {
            return true;
        }
    }
    return false;
}

// Call it with m_lock held. The new generation also keeps out the results of calls that are under
// way now, which clearing the tables alone would not.
void CSettingsClient::DropCache() {
    ++m_cacheGeneration;
    m_cachedOpens.clear();
    m_cachedKeys.clear();
    m_cachedValues.clear();
}

void CSettingsClient::ForgetValue(Hive hive, KeyId key, std::u16string_view name) {
    std::lock_guard lock(m_lock);
    // Raised even when the key isn't cached, since an open under way may bring it into the cache
    // while the write goes on.
    ++m_cacheGeneration;
    if (m_cachedKeys.count({uint8_t(hive), key}) == 0) {
        return;
    }
    try {
        m_cachedValues.erase({uint8_t(hive), key, ToUpper(name)});
    } catch (const std::bad_alloc&) {
        // Without memory for the folded name the one entry can't be found, so everything goes
        // before an old value could stay.
        DropCache();
    }
}

DWORD CSettingsClient::EnumKey(Hive hive, KeyId key, DWORD index, std::u16string* name,
                               uint64_t* lastWriteTime) {
    return Call(
        Op::EnumKey, [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(key)).U32(index); },
        [&](CFrameReader& r) {
            *name = r.Text(vxstore::kMaxKeyNameUnits);
            const uint64_t time = r.U64();
            // Null is allowed here, but the time is taken from the reply either way; left unread
            // it would make ParseReply refuse the reply.
            if (lastWriteTime != nullptr) {
                *lastWriteTime = time;
            }
            return r.Ok();
        });
}

DWORD CSettingsClient::EnumValue(Hive hive, KeyId key, DWORD index, bool withData,
                                 vxstore::Value* value) {
    return Call(
        Op::EnumValue,
        [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(key)).U32(index).U8(withData); },
        [&](CFrameReader& r) { return ReadValue(r, value); });
}

DWORD CSettingsClient::QueryInfo(Hive hive, KeyId key, vxstore::KeyInfo* info) {
    return Call(
        Op::QueryInfo, [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(key)); },
        [&](CFrameReader& r) {
            // The order of these reads is the order on the wire. Five neighbours have the same
            // width, so swapping two of them would mix up the numbers without any error.
            info->subKeyCount = r.U32();
            info->maxSubKeyNameUnits = r.U32();
            info->valueCount = r.U32();
            info->maxValueNameUnits = r.U32();
            info->maxValueSizeBytes = r.U32();
            info->lastWriteTime = r.U64();
            info->isVolatile = r.Bool();
            return r.Ok();
        });
}

DWORD CSettingsClient::KeyPath(Hive hive, KeyId key, std::u16string* path) {
    return Call(
        Op::KeyPath, [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(key)); },
        [&](CFrameReader& r) {
            *path = r.Text(kMaxKeyPathUnits);
            return r.Ok();
        });
}

DWORD CSettingsClient::NotifyKey(Hive hive, KeyId key) {
    return Call(
        Op::NotifyKey, [&](CFrameWriter& w) { w.U8(uint8_t(hive)).U64(uint64_t(key)); }, nullptr);
}

DWORD CSettingsClient::SubscribeOnDaemon(const Subscription& subscription, uint32_t* daemonCookie) {
    // An event log subscription has neither path nor flags, so its request is empty. The cookie
    // that comes back is the daemon's own and belongs to the connection it was made on.
    return CallConnected(
        subscription.eventLog ? Op::SubscribeEventLog : Op::Subscribe,
        [&](CFrameWriter& w) {
            if (!subscription.eventLog) {
                w.U8(uint8_t(subscription.hive)).Text(subscription.path).U32(subscription.flags);
            }
        },
        [&](CFrameReader& r) {
            *daemonCookie = r.U32();
            return r.Ok();
        });
}

DWORD CSettingsClient::Subscribe(Hive hive, std::u16string_view path, DWORD flags,
                                 ChangeCallback callback, DWORD* cookie) {
    if (cookie == nullptr || !callback) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        Subscription subscription;
        subscription.hive = hive;
        subscription.path = std::u16string(path);
        subscription.flags = flags;
        // Shared so that the delivery thread can hold the callback without copying it, which could
        // allocate.
        subscription.onChange = std::make_shared<const ChangeCallback>(std::move(callback));
        return AddSubscription(std::move(subscription), cookie);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CSettingsClient::SubscribeEventLog(EventLogCallback callback, DWORD* cookie) {
    if (cookie == nullptr || !callback) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        Subscription subscription;
        // Goes into the same table and draws from the same cookies as the others, so Unsubscribe
        // serves both kinds.
        subscription.eventLog = true;
        subscription.onEventLog = std::make_shared<const EventLogCallback>(std::move(callback));
        return AddSubscription(std::move(subscription), cookie);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CSettingsClient::AddSubscription(Subscription subscription, DWORD* cookie) {
    // The entry is made before the daemon is asked, so that nothing can fail
    // once the daemon holds the subscription.
    std::map<DWORD, Subscription> made;
    // Makes a map node under the passing key 0 and takes it out again. Inserting a finished node
    // later only links it in, so it can't run out of memory.
    made.emplace(0, std::move(subscription));
    auto entry = made.extract(made.begin());
    if (const DWORD error = EnsureConnected()) {
        return error;
    }
    uint64_t connection = 0;
    {
        std::lock_guard lock(m_lock);
        connection = m_connection != nullptr ? m_connection->id : 0;
    }
    uint32_t daemonCookie = 0;
    if (const DWORD error = SubscribeOnDaemon(entry.mapped(), &daemonCookie)) {
        return error;
    }
    std::lock_guard lock(m_lock);
    entry.mapped().daemonCookie = daemonCookie;
    entry.mapped().connection = connection;
    // The caller gets a number of the client's own, which stays the same across reconnects while
    // daemonCookie changes with each.
    const DWORD local = m_nextCookie++;
    entry.key() = local;
    m_subscriptions.insert(std::move(entry));
    *cookie = local;
    return ERROR_SUCCESS;
}

DWORD CSettingsClient::Unsubscribe(DWORD cookie) {
    Subscription removed;
    bool connected = false;
    {
        std::unique_lock lock(m_lock);
        const auto found = m_subscriptions.find(cookie);
        if (found == m_subscriptions.end()) {
            return ERROR_NOT_FOUND;
        }
        // Once the entry is out of the table no further notice is queued for it, and those already
        // queued are skipped.
        removed = std::move(found->second);
        m_subscriptions.erase(found);
        // Without its subscription nothing would tell the kept values of
        // other clients' writes any more.
        if (removed.caches) {
            DropCache();
        }
        // A callback running on the delivery thread finishes before the caller
        // may free what it uses, unless the callback itself unsubscribes.
        if (std::this_thread::get_id() != m_deliveryThreadId) {
            // A caller that holds a lock which the callback needs would never get past this wait.
            m_changed.wait(lock, [&] { return m_delivering != cookie; });
        }
        // The daemon cookie means something only on the connection that gave it; on another it
        // could name a different subscription.
        connected = m_connection != nullptr && m_connection->id == removed.connection;
    }
    if (!connected) {
        return ERROR_SUCCESS;
    }
    const DWORD error = CallConnected(
        Op::Unsubscribe, [&](CFrameWriter& w) { w.U32(removed.daemonCookie); }, nullptr);
    // A daemon that went away forgot the subscription anyway.
    return error == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : error;
}

DWORD CSettingsClient::ReportEvent(const EventRecord& record, uint32_t* number) {
    // The limits are the ones ReadEventRecord applies, so a record accepted here can also be read
    // back.
    if (record.strings.size() > kMaxEventStrings || record.data.size() > kMaxEventDataBytes ||
        record.source.size() > kMaxEventSourceUnits) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const auto& text : record.strings) {
        if (text.size() > kMaxEventStringUnits) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    // Number, time and writer's uid are not sent, unlike in WriteEventRecord.
    const auto build = [&](CFrameWriter& w) {
        w.Text(record.source).U16(record.type).U16(record.category).U32(record.eventId);
        w.U32(uint32_t(record.strings.size()));
        for (const auto& text : record.strings) {
            w.Text(text);
        }
        w.Bytes(record.data);
    };
    // Without a place for the number the record is only posted: success then means that it was
    // sent, not that the daemon has answered.
    if (number == nullptr) {
        try {
            return Post(Op::ReportEvent, build);
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    return Call(Op::ReportEvent, build, [&](CFrameReader& r) {
        *number = r.U32();
        return r.Ok();
    });
}

DWORD CSettingsClient::Post(Op op, const std::function<void(CFrameWriter&)>& build) {
    uint32_t requestId = 0;
    std::vector<BYTE> frame;
    if (!MakeCallFrame(op, build, &requestId, &frame)) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint64_t deadline = vxplat::DeadlineAfterMs(kSettingsCallTimeoutMs);
    // Held through the send, so that posted records go out whole and one after another.
    std::lock_guard lock(m_postLock);
    // Takes the replies that have arrived without waiting for more, so that they don't pile up in
    // the socket.
    TakePostReplies(false);
    const bool reused = m_postConnection != nullptr;
    if (!reused) {
        if (const DWORD error = OpenCallConnection(&m_postConnection)) {
            return error;
        }
    }
    DWORD error = SendAllBy(m_postConnection->fd, frame, deadline);
    if (error == ERROR_BROKEN_PIPE && reused) {
        // The daemon that took the earlier records has ended (a restart): this
        // one goes to the one that answers now.
        m_postConnection.reset();
        // What the ended daemon still owed will not come, so the count starts again with the new
        // connection.
        m_postRepliesOwed = 0;
        if (const DWORD connectError = OpenCallConnection(&m_postConnection)) {
            return connectError;
        }
        error = SendAllBy(m_postConnection->fd, frame, deadline);
    }
    if (error != ERROR_SUCCESS) {
        // Part of a frame may be out: nothing more goes over this connection.
        m_postConnection.reset();
        m_postRepliesOwed = 0;
        return error;
    }
    // The reply to this record is taken by a later post or by WaitForPosted.
    ++m_postRepliesOwed;
    return ERROR_SUCCESS;
}

// On return each posted record has been answered, or its connection was given up. The event log
// reads call this first, so that they follow the client's own posts.
void CSettingsClient::WaitForPosted() {
    std::lock_guard lock(m_postLock);
    TakePostReplies(true);
}

void CSettingsClient::TakePostReplies(bool all) {
    try {
        TakePostRepliesOnce(all);
    } catch (const std::bad_alloc&) {
        // A reply that could not be taken leaves the stream out of step.
        m_postConnection.reset();
        m_postRepliesOwed = 0;
    }
}

// With all false it starts only on replies that are ready; with all true it waits for the rest,
// under one deadline for the lot. Call it with m_postLock held.
void CSettingsClient::TakePostRepliesOnce(bool all) {
    const uint64_t deadline = vxplat::DeadlineAfterMs(kSettingsCallTimeoutMs);
    while (m_postConnection != nullptr && m_postRepliesOwed > 0) {
        if (!all) {
            pollfd ready{m_postConnection->fd, POLLIN, 0};
            // The timeout of 0 makes poll return at once. A result of 1 can also mean the end of
            // the stream, which the read below then reports.
            if (poll(&ready, 1, 0) != 1) {
                return;
            }
        }
        std::vector<BYTE> reply;
        DWORD error = ReadFrameBy(m_postConnection->fd, &reply, deadline);
        if (error == ERROR_SUCCESS) {
            CFrameReader header(reply);
            // Replies to posts are only counted: the kind of frame is checked, not its id or
            // status.
            error = header.Operation() == Op::Reply ? ERROR_SUCCESS : ERROR_INVALID_DATA;
        }
        if (error != ERROR_SUCCESS) {
            // Gone, stuck or out of step: what it still owes is not waited for.
            m_postConnection.reset();
            m_postRepliesOwed = 0;
            return;
        }
        --m_postRepliesOwed;
    }
}

DWORD CSettingsClient::EventLogInfo(uint32_t* oldestNumber, uint32_t* count) {
    WaitForPosted();
    return Call(
        Op::EventLogInfo, [](CFrameWriter&) {},
        [&](CFrameReader& r) {
            *oldestNumber = r.U32();
            *count = r.U32();
            return r.Ok();
        });
}

bool ReadEventRecord(CFrameReader& r, EventRecord* record) {
    record->number = r.U32();
    record->timeGenerated = r.U32();
    record->type = r.U16();
    record->category = r.U16();
    record->eventId = r.U32();
    record->writerUid = r.U32();
    record->source = r.Text(kMaxEventSourceUnits);
    const uint32_t strings = r.U32();
    // The count comes from the wire and is bounded before the loop, which also stops as soon as
    // the reader fails.
    if (strings > kMaxEventStrings) {
        return false;
    }
    record->strings.clear();
    for (uint32_t i = 0; i < strings && r.Ok(); ++i) {
        record->strings.push_back(r.Text(kMaxEventStringUnits));
    }
    record->data = r.Bytes(kMaxEventDataBytes);
    return r.Ok();
}

// The field order has to match ReadEventRecord and the sizes EventRecordWireBytes, so a new field
// goes into all three.
void WriteEventRecord(CFrameWriter& w, const EventRecord& record) {
    w.U32(record.number).U32(record.timeGenerated).U16(record.type).U16(record.category);
    w.U32(record.eventId).U32(record.writerUid).Text(record.source);
    w.U32(uint32_t(record.strings.size()));
    for (const auto& text : record.strings) {
        w.Text(text);
    }
    w.Bytes(record.data);
}

// Texts take two bytes a unit, and each text and the data carry a length of four bytes. A source
// of 5 units, one string of 3 units and 10 bytes of data make 52 bytes plus 10 for the string, 62
// in all.
size_t EventRecordWireBytes(const EventRecord& record) {
    // Number, time, type, category, event id, writer; the source; the count
    // of strings and each string; the data.
    size_t bytes =
        4 + 4 + 2 + 2 + 4 + 4 + 4 + 2 * record.source.size() + 4 + 4 + record.data.size();
    for (const auto& text : record.strings) {
        bytes += 4 + 2 * text.size();
    }
    return bytes;
}

DWORD CSettingsClient::ReadEvents(uint32_t fromNumber, uint32_t maxCount,
                                  std::vector<EventRecord>* records) {
    records->clear();
    WaitForPosted();
    const DWORD error = Call(
        Op::ReadEvents, [&](CFrameWriter& w) { w.U32(fromNumber).U32(maxCount); },
        [&](CFrameReader& r) {
            const uint32_t count = r.U32();
            // The daemon may send fewer records than asked for but not more; the count is checked
            // before any record is read.
            if (count > kMaxEventsPerRead || count > maxCount) {
                return false;
            }
            for (uint32_t i = 0; i < count; ++i) {
                EventRecord record;
                if (!ReadEventRecord(r, &record)) {
                    return false;
                }
                records->push_back(std::move(record));
            }
            return r.Ok();
        });
    // A reply that fails halfway leaves some records parsed, so the list is emptied and the caller
    // gets all of them or none.
    if (error != ERROR_SUCCESS) {
        records->clear();
    }
    return error;
}

DWORD CSettingsClient::RegisterSession(DWORD sessionId) {
    return Call(
        Op::RegisterSession, [&](CFrameWriter& w) { w.U32(sessionId); }, nullptr);
}

DWORD CSettingsClient::SessionOfUser(uint32_t uid, DWORD* sessionId) {
    return Call(
        Op::SessionOfUser, [&](CFrameWriter& w) { w.U32(uid); },
        [&](CFrameReader& r) {
            *sessionId = r.U32();
            return r.Ok();
        });
}

DWORD CSettingsClient::ActiveSession(DWORD* sessionId) {
    return Call(
        Op::ActiveSession, [](CFrameWriter&) {},
        [&](CFrameReader& r) {
            *sessionId = r.U32();
            return r.Ok();
        });
}

DWORD CSettingsClient::UserOfSession(DWORD sessionId, uint32_t* uid) {
    return Call(
        Op::UserOfSession, [&](CFrameWriter& w) { w.U32(sessionId); },
        [&](CFrameReader& r) {
            *uid = r.U32();
            return r.Ok();
        });
}

// Success means that the daemon answered the request; it doesn't show that the process has ended.
DWORD CSettingsClient::Terminate() {
    return Call(
        Op::Terminate, [](CFrameWriter&) {}, nullptr);
}

namespace {

// Set in a child of fork(), which has none of its parent's threads. Told by
// a fork handler: asking getpid() is a system call on every use.
std::atomic<bool> g_forkedSinceDefaultClient{false};

}  // namespace

// Gives the process one shared client, made at first use from the socket path of that moment and
// made anew in a forked child. Making it opens no connection.
std::shared_ptr<CSettingsClient> DefaultSettingsClient() {
    // Allocated and never freed, so that both outlast the static destructors and the client isn't
    // torn down at exit while other threads may use it.
    static std::mutex* lock = new std::mutex;
    static std::shared_ptr<CSettingsClient>* client = new std::shared_ptr<CSettingsClient>;
    // Being a static, this registers the handler once. The handler runs in the child and only sets
    // an atomic flag, since a child of a threaded process can do little else before exec.
    static const int forkWatch = pthread_atfork(nullptr, nullptr, [] {
        g_forkedSinceDefaultClient.store(true, std::memory_order_relaxed);
    });
    (void)forkWatch;
    std::lock_guard guard(*lock);
    // The exchange clears the flag, so a child replaces the client once; a fork from that child
    // sets it again.
    if (g_forkedSinceDefaultClient.exchange(false, std::memory_order_relaxed)) {
        // Keep the inherited object (never destroyed: its threads are not
        // here) and start over.
        if (*client != nullptr) {
            new std::shared_ptr<CSettingsClient>(std::move(*client));
        }
        client->reset();
    }
    if (*client == nullptr) {
        *client = std::make_shared<CSettingsClient>(SettingsDaemonSocketPath());
    }
    return *client;
}

}  // namespace vxsettings
