// The IPC module vxIPC.dll: the IPC object, server channels over a Unix
// socket in the channel folder, and client channels.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>

#include "platform/clock/Clock.h"
#include "platform/identity/Identity.h"
#include "platform/sockets/UnixSocketAddress.h"
#include "runtime/ipc/IpcTransport.h"

namespace vxipc {
namespace {

// Connections one server keeps at once; more are closed at accept. Any one
// ordinary user gets a share only, so that none can take every connection and
// shut out root or the others; root's connections count apart.
constexpr size_t kMaxConnections = 1024;
// With 1024 places for ordinary users, it takes eight users at their full 128 to fill the server.
constexpr size_t kMaxConnectionsPerUser = 128;
// Not part of kMaxConnections: a server can hold 1024 + 256 = 1280 connections in all.
constexpr size_t kMaxRootConnections = 256;
// Between attempts to accept while the process has no descriptor to spare.
constexpr DWORD kAcceptRetryMs = 50;

// The client end of a channel. Connect opens it once before the caller sees it, and Close or the
// last Release ends it. m_lock guards the connection pointer and is not held during a call, so a
// slow call does not hold up Close or other senders.
class CIpcChannel final : public IVorIpcChannel, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorIpcChannel;
        return AnswerQuery(out, known ? static_cast<IVorIpcChannel*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void FinalRelease() override { Close(); }

    HRESULT Open(const WCHAR* name, DWORD connectTimeoutMs, DWORD callTimeoutMs) {
        int fd = -1;
        HRESULT hr = ConnectChannel(name, connectTimeoutMs, &fd);
        if (FAILED(hr)) {
            return hr;
        }
        // The connection shares the handler table and the pool with the channel, so handlers added
        // after the open are found too.
        auto connection =
            std::make_shared<CConnection>(fd, m_handlers, m_pool, u"server", callTimeoutMs);
        // m_connection is set only after Begin succeeds, so a connection that failed to start is
        // never seen by Send.
        if (!connection->Begin([this] { OnEnded(); }, true)) {
            return E_OUTOFMEMORY;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_connection = connection;
        m_callTimeoutMs = callTimeoutMs;
        return S_OK;
    }

    HRESULT AddHandler(REFGUID commandId, IVorCommandCallback* handler) override {
        // The handler goes into the table first and the connection is told second, so it is there
        // to be found when a command arrives. Before Open there is no connection to tell.
        const HRESULT hr = m_handlers->Add(commandId, handler);
        std::shared_ptr<CConnection> connection;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            connection = m_connection;
        }
        if (SUCCEEDED(hr) && connection) {
            connection->NeedReader();
        }
        return hr;
    }
    HRESULT RemoveHandler(REFGUID commandId) override { return m_handlers->Remove(commandId); }

    HRESULT Send(REFGUID commandId, IVorBase* request, IVorBase** reply) override {
        if (!reply) {
            return E_POINTER;
        }
        *reply = nullptr;
        // The copied pointer keeps the connection alive through the call, even if another thread
        // closes the channel meanwhile.
        std::shared_ptr<CConnection> connection;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            connection = m_connection;
        }
        // This is the answer before Open has succeeded and after Close.
        if (!connection) {
            return E_POINTER;
        }
        return connection->Call(commandId, request, reply, m_callTimeoutMs);
    }

    HRESULT Close() override {
        // Set before the connection ends, so that OnEnded can tell the channel's own close from an
        // end that came from the other side.
        m_closed = true;
        std::shared_ptr<CConnection> connection;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Taken out under the lock and ended outside it: new calls find no connection from
            // here on, and the lock is free while End waits for the reader. A second Close finds
            // null and skips End.
            connection.swap(m_connection);
        }
        if (connection) {
            connection->End();
        }
        m_pool->Stop();
        // Cleared last, after the connection and the pool have been stopped. The server differs
        // here: its Stop keeps the handlers.
        m_handlers->Clear();
        return S_OK;
    }

private:
    // On the connection's reader, which Close waits for: the ended handler
    // runs on the pool instead, where it may still call into the channel.
    void OnEnded() {
        if (m_closed) {
            return;
        }
        vxLib::CVorPtr<IVorCommandCallback> handler = m_handlers->Find(VORIPC_CMD_ENDED);
        if (!handler) {
            return;
        }
        // The task holds its own reference to the handler and does not use the channel object. The
        // handler gets a null peer, and a reply it makes is released unread.
        m_pool->Submit([handler] {
            IVorBase* reply = nullptr;
            handler->Invoke(VORIPC_CMD_ENDED, nullptr, nullptr, &reply);
            if (reply) {
                reply->Release();
            }
        });
    }

    std::mutex m_lock;
    // Atomic because OnEnded reads it on the reader thread without m_lock.
    std::atomic<bool> m_closed{false};
    std::shared_ptr<CHandlerTable> m_handlers = std::make_shared<CHandlerTable>();
    std::shared_ptr<CWorkerPool> m_pool = std::make_shared<CWorkerPool>();
    std::shared_ptr<CConnection> m_connection;
    DWORD m_callTimeoutMs = kVorIpcCallTimeoutMs;
};

// The serving end of a channel. Init fixes the path, Start binds it and runs the accept thread,
// and Stop undoes both. m_listenFd is the running flag: -1 means stopped. The handler table
// outlives a Stop, so a server can be started again with the same handlers. m_lock guards the
// connection table and the start and stop state, but is not held during calls.
class CIpcServer final : public IVorIpcServer, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorIpcServer;
        return AnswerQuery(out, known ? static_cast<IVorIpcServer*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void FinalRelease() override {
        Stop();
        m_handlers->Clear();
    }

    // Works out the socket path only; nothing is bound until Start, so a name already in use shows
    // up there and not at creation.
    HRESULT Init(const WCHAR* name, DWORD callTimeoutMs) {
        std::string folder;
        if (!EnsureOwnFolder(&folder)) {
            return VORIPC_E_DENIED;
        }
        if (!ChannelPath(folder, name, &m_path)) {
            return E_INVALIDARG;
        }
        m_callTimeoutMs = callTimeoutMs;
        return S_OK;
    }

    HRESULT AddHandler(REFGUID commandId, IVorCommandCallback* handler) override {
        return m_handlers->Add(commandId, handler);
    }
    HRESULT RemoveHandler(REFGUID commandId) override { return m_handlers->Remove(commandId); }

    // Sends from the server to one client, named as its peer object names it. A client that has
    // gone and a stopped server both give VORIPC_E_BROKEN, since neither has an entry in the
    // table.
    HRESULT SendTo(REFGUID commandId, const WCHAR* peerName, IVorBase* request,
                   IVorBase** reply) override {
        if (!reply) {
            return E_POINTER;
        }
        *reply = nullptr;
        if (!peerName) {
            return E_INVALIDARG;
        }
        std::shared_ptr<CConnection> connection;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_connections.find(peerName);
            if (found == m_connections.end()) {
                return VORIPC_E_BROKEN;
            }
            // Copied so that the call runs without m_lock. The accept thread and ending
            // connections need that lock, and a call may last for the whole timeout.
            connection = found->second;
        }
        return connection->Call(commandId, request, reply, m_callTimeoutMs);
    }

    HRESULT Start() override {
        std::lock_guard<std::mutex> guard(m_lock);
        // Starting a running server changes nothing and succeeds.
        if (m_listenFd >= 0) {
            return S_OK;
        }
        HRESULT hr = Bind();
        if (FAILED(hr)) {
            return hr;
        }
        // Stop writes to this to wake the accept thread, which otherwise waits in poll with no
        // time limit.
        m_stopFd = eventfd(0, EFD_CLOEXEC);
        m_stopping = false;
        // A fresh pool for each start, because Stop stops the old one for good.
        m_pool = std::make_shared<CWorkerPool>();
        try {
            // The new thread may run at once, but it needs m_lock to admit a connection, so none
            // enters the table before Start returns.
            m_acceptor = std::thread([this] { AcceptLoop(); });
        } catch (...) {
            close(m_listenFd);
            // Back to -1, so the server counts as stopped and a later Start tries again.
            m_listenFd = -1;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT Stop() override {
        std::map<std::u16string, std::shared_ptr<CConnection>> connections;
        std::shared_ptr<CWorkerPool> pool;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_listenFd < 0) {
                return S_OK;
            }
            // Connections ended by the stop are not told as ended by their peers.
            m_stopping = true;
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(m_stopFd, &one, sizeof(one));
        }
        // Joined without m_lock: the accept thread takes that lock for each connection it accepts,
        // and holding it here could leave both waiting for each other.
        m_acceptor.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The path goes while the listening socket is still open. The descriptors are closed
            // only after the join, so the accept thread never polls a closed or reused number.
            unlink(m_path.c_str());
            close(m_listenFd);
            close(m_stopFd);
            m_listenFd = m_stopFd = -1;
            // With the table emptied first, the end callbacks find no entry of their own. They
            // take m_lock, so End must run after it is released.
            connections.swap(m_connections);
            pool = m_pool;
        }
        for (auto& [name, connection] : connections) {
            connection->End();
        }
        pool->Stop();
        return S_OK;
    }

private:
    HRESULT Bind() {
        vxplat::CUnixSocketAddress address;
        if (!address.Set(m_path)) {
            return VORIPC_E_DENIED;
        }
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            return E_OUTOFMEMORY;
        }
        if (bind(s, address.Get(), address.Size()) != 0) {
            // Only a path that exists already is worth a second try; other errors, such as a
            // folder that may not be written, end here.
            if (errno != EADDRINUSE) {
                close(s);
                return VORIPC_E_DENIED;
            }
            // A socket left by a server that ended is taken over; a live one is not.
            int probe = -1;
            // A socket file outlives its process, so bind fails either way. Connecting tells the
            // cases apart: a listening server accepts, a leftover file refuses.
            if (SUCCEEDED(ConnectChannelPath(&probe))) {
                close(probe);
                close(s);
                return VORIPC_E_INUSE;
            }
            unlink(m_path.c_str());
            // This can still fail if another server took the path between the unlink and this
            // bind; that server keeps it.
            if (bind(s, address.Get(), address.Size()) != 0) {
                close(s);
                return VORIPC_E_INUSE;
            }
        }
        // Root's channels are for every user; a user's folder is its own.
        chmod(m_path.c_str(), 0666);
        if (listen(s, 128) != 0) {
            close(s);
            return E_FAIL;
        }
        m_listenFd = s;
        return S_OK;
    }

    // A handler under VORIPC_CMD_ENDED hears of each connection that ended,
    // with its peer, so that what the peer left behind (subscriptions) can
    // go; on the pool, since this runs on the connection's reader.
    void TellEnded(const std::shared_ptr<CWorkerPool>& pool, IVorIpcPeer* peer) {
        vxLib::CVorPtr<IVorCommandCallback> handler = m_handlers->Find(VORIPC_CMD_ENDED);
        if (!handler || !peer) {
            return;
        }
        pool->Submit([handler, held = vxLib::CVorPtr<IVorIpcPeer>(peer)] {
            IVorBase* reply = nullptr;
            handler->Invoke(VORIPC_CMD_ENDED, held, nullptr, &reply);
            if (reply) {
                reply->Release();
            }
        });
    }

    // Under m_lock.
    bool HasRoomFor(uid_t uid) const {
        size_t ordinary = 0;
        size_t ofUser = 0;
        size_t ofRoot = 0;
        for (const auto& [name, connection] : m_connections) {
            if (connection->PeerUid() == 0) {
                ++ofRoot;
                continue;
            }
            ++ordinary;
            ofUser += connection->PeerUid() == uid ? 1 : 0;
        }
        if (uid == 0) {
            return ofRoot < kMaxRootConnections;
        }
        return ordinary < kMaxConnections && ofUser < kMaxConnectionsPerUser;
    }

    // Probes whether anyone listens on this server's path. On success the caller owns the
    // descriptor and must close it.
    HRESULT ConnectChannelPath(int* fd) {
        vxplat::CUnixSocketAddress address;
        if (!address.Set(m_path)) {
            return VORIPC_E_NOCHANNEL;
        }
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, address.Get(), address.Size()) != 0) {
            if (s >= 0) {
                close(s);
            }
            return VORIPC_E_NOCHANNEL;
        }
        *fd = s;
        return S_OK;
    }

    void AcceptLoop() {
        for (;;) {
            pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            // An interrupted poll goes on: both revents are zero, so the checks below lead back to
            // the top.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            // Checked before the listening socket, so a stop wins over waiting clients. Nothing
            // reads the eventfd, so it stays readable and also cuts short the retry wait below.
            if (fds[1].revents) {
                return;
            }
            if (!fds[0].revents) {
                continue;
            }
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors the connection stays queued: wait a little
                // (or for the stop) instead of spinning on it.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pollfd stop{m_stopFd, POLLIN, 0};
                    vxplat::WaitForWake(&stop, 1, vxplat::DeadlineAfterMs(kAcceptRetryMs));
                }
                continue;
            }
            // The kernel fills these in from the time of the connect, so the uid does not rest on
            // anything the client sends.
            ucred credentials{};
            socklen_t length = sizeof(credentials);
            // Held until the connection is in the table. The room check and the insert then act on
            // the same table, and the end callback of a connection that breaks at once waits until
            // there is an entry to remove.
            std::lock_guard<std::mutex> guard(m_lock);
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
                !HasRoomFor(credentials.uid)) {
                close(fd);
                continue;
            }
            // Gives connection-1, connection-2 and so on. The count is not reset by Start, so an
            // old name never reaches a newer client through SendTo.
            std::u16string name = u"connection-";
            for (char c : std::to_string(++m_connectionCount)) {
                name += char16_t(c);
            }
            auto connection =
                std::make_shared<CConnection>(fd, m_handlers, m_pool, name, m_callTimeoutMs);
            // The connection leaves the table when its reader ends.
            std::weak_ptr<CConnection> weak = connection;
            auto onEnd = [this, name, weak] {
                std::shared_ptr<CConnection> ended;
                std::shared_ptr<CWorkerPool> pool;
                {
                    std::lock_guard<std::mutex> endGuard(m_lock);
                    auto found = m_connections.find(name);
                    // Removes the entry only if it is this very connection. After a Stop the table
                    // is empty, ended stays null and nobody is told.
                    if (found != m_connections.end() && found->second == weak.lock()) {
                        ended = found->second;
                        m_connections.erase(found);
                    }
                    pool = m_pool;
                }
                // Runs after the lock is released; ended still holds the connection, so its peer
                // can be handed on.
                if (ended && !m_stopping) {
                    TellEnded(pool, ended->Peer());
                }
            };
            // A connection that could not begin is not entered and goes when the local pointer
            // does.
            if (connection->Begin(onEnd)) {
                m_connections[name] = connection;
            }
        }
    }

    std::mutex m_lock;
    std::string m_path;
    DWORD m_callTimeoutMs = kVorIpcCallTimeoutMs;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::thread m_acceptor;
    std::shared_ptr<CHandlerTable> m_handlers = std::make_shared<CHandlerTable>();
    std::shared_ptr<CWorkerPool> m_pool = std::make_shared<CWorkerPool>();
    std::map<std::u16string, std::shared_ptr<CConnection>> m_connections;
    uint64_t m_connectionCount = 0;
    std::atomic<bool> m_stopping{false};
};

// The object callers start from: it makes servers and channels and holds the timeouts they are
// created with.
class CVorIpc final : public IVorIpc, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorIpc;
        return AnswerQuery(out, known ? static_cast<IVorIpc*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Applies to servers and channels made afterwards; existing ones keep the values they were
    // given.
    HRESULT SetTimeouts(DWORD connectTimeoutMs, DWORD callTimeoutMs) override {
        m_connectTimeoutMs = connectTimeoutMs;
        m_callTimeoutMs = callTimeoutMs;
        return S_OK;
    }

    HRESULT CreateServer(const WCHAR* name, IVorIpcServer** server) override {
        if (!server) {
            return E_POINTER;
        }
        *server = nullptr;
        CIpcServer* created = nullptr;
        HRESULT hr = CreateModuleObject(&created);
        if (FAILED(hr)) {
            return E_OUTOFMEMORY;
        }
        hr = created->Init(name, m_callTimeoutMs);
        if (FAILED(hr)) {
            // Drops the only reference. The final release calls Stop, which returns at once
            // because the server was never started.
            created->Release();
            return hr;
        }
        *server = created;
        return S_OK;
    }

    // Tells whether the peer may act for the SID. Root passes for any SID, before the SID is even
    // looked up. Another peer passes only if the SID maps to its own uid: uid 1000 is denied for a
    // SID that maps to 1001 or to no uid.
    HRESULT CheckPeerSid(IVorIpcPeer* peer, const WCHAR* sid) override {
        if (!peer || !sid) {
            return E_INVALIDARG;
        }
        if (peer->GetUid() == 0) {
            return S_OK;
        }
        auto uid = vxplat::UidForSidString(sid);
        return uid && *uid == peer->GetUid() ? S_OK : VORIPC_E_DENIED;
    }

    HRESULT Connect(const WCHAR* name, IVorIpcChannel** channel) override {
        if (!channel) {
            return E_POINTER;
        }
        *channel = nullptr;
        CIpcChannel* created = nullptr;
        HRESULT hr = CreateModuleObject(&created);
        if (FAILED(hr)) {
            return E_OUTOFMEMORY;
        }
        // The channel is handed out only once connected. On failure the release below runs Close,
        // which copes with having no connection.
        hr = created->Open(name, m_connectTimeoutMs, m_callTimeoutMs);
        if (FAILED(hr)) {
            created->Release();
            return hr;
        }
        *channel = created;
        return S_OK;
    }

private:
    // Atomic, so that SetTimeouts may run while other threads connect or create servers. The two
    // values are set one after the other, not as a pair.
    std::atomic<DWORD> m_connectTimeoutMs{kVorIpcConnectTimeoutMs};
    std::atomic<DWORD> m_callTimeoutMs{kVorIpcCallTimeoutMs};
};

}  // namespace
}  // namespace vxipc

// Callers find this by its plain name with dlsym, so it needs C linkage and default visibility.
// Any id but CLSID_VorIpc is refused, with the out pointer already null.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorIpc) {
        return CreateFactoryOf<vxipc::CVorIpc>(out);
    }
    return VOR_E_INVALIDARG;
}

// Exported in the same way. The count is the module's own, not that of one factory or IPC object.
extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
