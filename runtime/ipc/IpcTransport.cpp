#include "runtime/ipc/IpcTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>
#include <span>

#include "platform/clock/Clock.h"
#include "platform/identity/Identity.h"
#include "platform/identity/Session.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/sockets/UnixSocketAddress.h"
#include "platform/text/Utf.h"

namespace vxipc {
namespace {

// What one read of a frame's beginning asks for.
constexpr size_t kReadAheadBytes = 4096;

// Longer names are hashed: a plain name must still fit a socket address made
// through the folder's descriptor ("/proc/self/fd/<n>/" and the name).
constexpr size_t kMaxPlainNameBytes = 80;

bool MakeFolder(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0) {
        return chmod(path.c_str(), mode) == 0;
    }
    return errno == EEXIST;
}

bool MakeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!MakeFolder(path.substr(0, slash), 0755)) {
            return false;
        }
    }
    return true;
}

// A name used as it is; "#" starts the hashed names, so no plain one does.
bool PlainName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '#') {
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string RootChannelFolder() {
    return vxsettings::SettingsRunFolder() + "/ipc";
}

std::string UserChannelFolder(uint32_t uid) {
    return vxsettings::SettingsRunFolder() + "/ipc-users/" + std::to_string(uid);
}

bool EnsureOwnFolder(std::string* folder) {
    const uid_t uid = geteuid();
    *folder = uid == 0 ? RootChannelFolder() : UserChannelFolder(uid);
    // Every user makes a folder of its own below this one; none may remove
    // another's. Root makes it, as the settings daemon does.
    const std::string users = UserChannelFolder(0).substr(0, UserChannelFolder(0).rfind('/'));
    if (uid == 0 && (!MakeParents(users) || !MakeFolder(users, 01777))) {
        return false;
    }
    if (!MakeParents(*folder)) {
        return false;
    }
    MakeFolder(*folder, uid == 0 ? 0755 : 0700);
    struct stat info {};
    if (lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid) {
        return false;
    }
    return (info.st_mode & 022) == 0;
}

bool ChannelPath(const std::string& folder, const WCHAR* name, std::string* path) {
    if (!name || !*name) {
        return false;
    }
    const std::u16string wide(name);
    auto narrow = Utf16ToUtf8(wide);
    if (narrow && PlainName(*narrow) && narrow->size() <= kMaxPlainNameBytes) {
        *path = folder + "/" + *narrow;
        return true;
    }
    // The hash covers the UTF-16LE units, so every name has one form.
    std::vector<uint8_t> bytes;
    for (char16_t unit : wide) {
        bytes.push_back(uint8_t(unit));
        bytes.push_back(uint8_t(unit >> 8));
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string hashed = "#";
    for (uint8_t b : std::span(digest, 16)) {
        hashed += hex[b >> 4];
        hashed += hex[b & 15];
    }
    *path = folder + "/" + hashed;
    return true;
}

bool CWorkerPool::Submit(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) {
        return false;
    }
    m_tasks.push_back(std::move(task));
    if (m_idle < m_tasks.size()) {
        try {
            m_threads.emplace_back([self = shared_from_this()] { self->Run(); });
        } catch (...) {
            // The queued task still runs when a thread comes free.
        }
    }
    m_wake.notify_one();
    return true;
}

void CWorkerPool::Run() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        ++m_idle;
        m_wake.wait(guard, [this] { return m_stopping || !m_tasks.empty(); });
        --m_idle;
        if (m_tasks.empty()) {
            return;
        }
        {
            // Gone before the lock is taken again: what the task held may
            // take the pool's last users with it.
            auto task = std::move(m_tasks.front());
            m_tasks.erase(m_tasks.begin());
            guard.unlock();
            task();
        }
        guard.lock();
    }
}

void CWorkerPool::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (auto& thread : threads) {
        // A handler that stops its own channel cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

HRESULT CHandlerTable::Add(REFGUID commandId, IVorCommandCallback* handler) {
    if (!handler) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_rows[commandId] = handler;
    return S_OK;
}

HRESULT CHandlerTable::Remove(REFGUID commandId) {
    vxLib::CVorPtr<IVorCommandCallback> removed;
    std::lock_guard<std::mutex> guard(m_lock);
    auto row = m_rows.find(commandId);
    if (row == m_rows.end()) {
        return S_FALSE;
    }
    removed = row->second;
    m_rows.erase(row);
    return S_OK;
}

vxLib::CVorPtr<IVorCommandCallback> CHandlerTable::Find(REFGUID commandId) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto row = m_rows.find(commandId);
    return row == m_rows.end() ? vxLib::CVorPtr<IVorCommandCallback>() : row->second;
}

void CHandlerTable::Clear() {
    std::map<GUID, vxLib::CVorPtr<IVorCommandCallback>, GuidMemoryLess> rows;
    std::lock_guard<std::mutex> guard(m_lock);
    rows.swap(m_rows);
}

void CPeer::Set(uint32_t uid, uint32_t pid, std::u16string sid, std::u16string name) {
    m_uid = uid;
    m_pid = pid;
    m_sid = std::move(sid);
    m_name = std::move(name);
}

CConnection::CConnection(int fd, std::shared_ptr<CHandlerTable> handlers,
                         std::shared_ptr<CWorkerPool> pool, std::u16string name,
                         DWORD writeTimeoutMs)
    : m_fd(fd),
      m_handlers(std::move(handlers)),
      m_pool(std::move(pool)),
      m_name(std::move(name)),
      m_writeTimeoutMs(writeTimeoutMs) {}

CConnection::~CConnection() {
    close(m_fd);
}

bool CConnection::Begin(std::function<void()> onEnd, bool callersRead) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    m_peerUid = credentials.uid;
    CPeer* peer = nullptr;
    if (FAILED(CreateModuleObject(&peer))) {
        return false;
    }
    peer->Set(credentials.uid, uint32_t(credentials.pid), vxplat::SidStringForUid(credentials.uid),
              m_name);
    m_peer.Attach(peer);
    m_onEnd = std::move(onEnd);
    if (callersRead) {
        std::lock_guard<std::mutex> guard(m_readLock);
        m_callersRead = true;
        return true;
    }
    return StartReader();
}

void CConnection::NeedReader() {
    {
        std::lock_guard<std::mutex> guard(m_readLock);
        if (!m_callersRead) {
            return;
        }
        m_callersRead = false;
        // A calling thread that reads now starts the reader when it is done.
        if (m_callerReading) {
            return;
        }
    }
    StartReader();
}

bool CConnection::TakeCallerRole() {
    std::lock_guard<std::mutex> guard(m_readLock);
    if (!m_callersRead || m_callerReading || m_ended) {
        return false;
    }
    m_callerReading = true;
    return true;
}

void CConnection::ReleaseCallerRole() {
    bool standing = false;
    {
        std::lock_guard<std::mutex> guard(m_readLock);
        m_callerReading = false;
        standing = !m_callersRead && !m_ended;
    }
    if (standing) {
        StartReader();
        return;
    }
    // Another waiting call takes its turn at reading.
    std::lock_guard<std::mutex> guard(m_pendingLock);
    for (auto& [sequence, pending] : m_pending) {
        if (!pending->done) {
            vxplat::WakeFd(pending->wakeFd);
            break;
        }
    }
}

HRESULT CConnection::ReadAsCaller(const std::shared_ptr<Pending>& pending, uint64_t deadline) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            if (pending->done) {
                return S_OK;
            }
        }
        // A whole frame in the buffer: take it.
        const size_t buffered = m_inBuffer.size() - m_inStart;
        uint32_t lengthBytes = 0;
        if (buffered >= kFrameLengthBytes) {
            if (!ReadFrameLength(m_inBuffer.data() + m_inStart, &lengthBytes)) {
                break;
            }
            if (buffered >= kFrameLengthBytes + lengthBytes) {
                Frame frame;
                if (!ParseFrameBody(m_inBuffer.data() + m_inStart + kFrameLengthBytes, lengthBytes,
                                    &frame)) {
                    break;
                }
                if (frame.kind == FrameRequest) {
                    // A call back: left in the buffer for the standing reader.
                    std::lock_guard<std::mutex> guard(m_readLock);
                    m_callersRead = false;
                    return S_FALSE;
                }
                vxLib::CVorPtr<IVorBase> object;
                HRESULT loaded = S_OK;
                if (frame.hasObject) {
                    loaded = LoadObject(frame.objectBytes, frame.objectSizeBytes, &object);
                }
                m_inStart += kFrameLengthBytes + lengthBytes;
                if (m_inStart == m_inBuffer.size()) {
                    m_inBuffer.clear();
                    m_inStart = 0;
                }
                CompleteReply(frame.sequence, FAILED(loaded) ? loaded : frame.result,
                              std::move(object), pending.get());
                continue;
            }
        }
        // More bytes: as many as there are, at least the rest of this frame.
        if (m_inStart > 0 && m_inStart == m_inBuffer.size()) {
            m_inBuffer.clear();
            m_inStart = 0;
        }
        const size_t want = std::max<size_t>(
            4096, buffered >= kFrameLengthBytes ? kFrameLengthBytes + lengthBytes - buffered : 0);
        // The reply is seldom in yet when the call was just sent: wait first.
        if (m_inBuffer.empty()) {
            pollfd readable{m_fd, POLLIN, 0};
            if (!vxplat::WaitForWake(&readable, 1, deadline)) {
                return VORIPC_E_TIMEOUT;
            }
        }
        const size_t at = m_inBuffer.size();
        m_inBuffer.resize(at + std::min<size_t>(want, 1u << 20));
        const ssize_t got =
            recv(m_fd, m_inBuffer.data() + at, m_inBuffer.size() - at, MSG_DONTWAIT);
        m_inBuffer.resize(at + size_t(std::max<ssize_t>(got, 0)));
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd readable{m_fd, POLLIN, 0};
            if (!vxplat::WaitForWake(&readable, 1, deadline)) {
                return VORIPC_E_TIMEOUT;
            }
            continue;
        }
        break;
    }
    // The connection ended, or the peer sent what no frame is.
    shutdown(m_fd, SHUT_RDWR);
    FailPending();
    return VORIPC_E_BROKEN;
}

void CConnection::CompleteReply(uint32_t sequence, HRESULT result, vxLib::CVorPtr<IVorBase> reply,
                                const Pending* reader) {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    auto found = m_pending.find(sequence);
    if (found == m_pending.end()) {
        return;  // a call that gave up already
    }
    found->second->done = true;
    found->second->result = result;
    found->second->reply = std::move(reply);
    // The reading caller's own reply needs no wake: it looks at once.
    if (found->second.get() != reader) {
        vxplat::WakeFd(found->second->wakeFd);
    }
    m_pending.erase(found);
}

bool CConnection::StartReader() {
    {
        std::lock_guard<std::mutex> guard(m_readLock);
        if (m_ended) {
            return false;
        }
        ++m_readers;
    }
    if (!m_pool->Submit([self = shared_from_this()] { self->ReadRole(); })) {
        ReaderGone();
        return false;
    }
    return true;
}

void CConnection::ReaderGone() {
    std::lock_guard<std::mutex> guard(m_readLock);
    --m_readers;
    m_readDone.notify_all();
}

void CConnection::End() {
    shutdown(m_fd, SHUT_RDWR);
    std::unique_lock<std::mutex> guard(m_readLock);
    m_ended = true;
    m_readDone.wait(guard, [this] { return m_readers == 0; });
    guard.unlock();
    // Calls still waiting on this connection end now, with or without a reader.
    FailPending();
}

bool CConnection::ReadExact(uint8_t* buffer, size_t sizeBytes) {
    // What a calling thread read ahead comes first.
    const size_t buffered = std::min(sizeBytes, m_inBuffer.size() - m_inStart);
    if (buffered > 0) {
        std::memcpy(buffer, m_inBuffer.data() + m_inStart, buffered);
        m_inStart += buffered;
        if (m_inStart == m_inBuffer.size()) {
            m_inBuffer.clear();
            m_inStart = 0;
        }
        buffer += buffered;
        sizeBytes -= buffered;
    }
    // A small read takes what else has come too, so that a frame's length
    // and body cost one call.
    if (sizeBytes > 0 && sizeBytes < kReadAheadBytes) {
        m_inBuffer.resize(kReadAheadBytes);
        ssize_t got;
        do {
            got = recv(m_fd, m_inBuffer.data(), kReadAheadBytes, 0);
        } while (got < 0 && errno == EINTR);
        m_inBuffer.resize(size_t(std::max<ssize_t>(got, 0)));
        if (got <= 0) {
            return false;
        }
        return ReadExact(buffer, sizeBytes);
    }
    while (sizeBytes > 0) {
        ssize_t got = recv(m_fd, buffer, sizeBytes, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer += got;
        sizeBytes -= size_t(got);
    }
    return true;
}

HRESULT CConnection::Write(const std::vector<uint8_t>& frame, uint64_t deadline) {
    std::lock_guard<std::mutex> guard(m_writeLock);
    size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n =
            send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A peer that does not read is waited for until the deadline only.
            pollfd writable{m_fd, POLLOUT, 0};
            if (vxplat::WaitForWake(&writable, 1, deadline)) {
                continue;
            }
            shutdown(m_fd, SHUT_RDWR);
            return VORIPC_E_TIMEOUT;
        }
        return VORIPC_E_BROKEN;
    }
    return S_OK;
}

bool CConnection::WriteReply(const std::vector<uint8_t>& frame) {
    return SUCCEEDED(Write(frame, vxplat::DeadlineAfterMs(m_writeTimeoutMs)));
}

void CConnection::ReadRole() {
    std::vector<uint8_t> body;
    for (;;) {
        uint8_t prefix[kFrameLengthBytes];
        uint32_t lengthBytes = 0;
        if (!ReadExact(prefix, sizeof(prefix)) || !ReadFrameLength(prefix, &lengthBytes)) {
            break;
        }
        // Grows with what arrives, so a hostile length costs nothing up front.
        body.clear();
        bool complete = true;
        while (body.size() < lengthBytes) {
            const size_t chunk = std::min<size_t>(lengthBytes - body.size(), 1u << 20);
            const size_t at = body.size();
            body.resize(at + chunk);
            if (!ReadExact(body.data() + at, chunk)) {
                complete = false;
                break;
            }
        }
        Frame frame;
        if (!complete || !ParseFrameBody(body.data(), body.size(), &frame)) {
            break;
        }
        vxLib::CVorPtr<IVorBase> object;
        HRESULT loaded = S_OK;
        if (frame.hasObject) {
            loaded = LoadObject(frame.objectBytes, frame.objectSizeBytes, &object);
        }
        if (frame.kind == FrameRequest) {
            if (FAILED(loaded)) {
                std::vector<uint8_t> reply;
                if (FAILED(BuildReply(frame.sequence, loaded, nullptr, reply)) ||
                    !WriteReply(reply)) {
                    break;
                }
                continue;
            }
            // A peer that sends without reading its replies is held at a bound
            // of requests in flight: reading resumes when one is answered.
            bool pause = false;
            {
                std::lock_guard<std::mutex> guard(m_readLock);
                pause = ++m_inFlight >= kMaxRequestsInFlight;
                m_paused = pause;
            }
            if (!pause && !StartReader()) {
                std::vector<uint8_t> reply;
                BuildReply(frame.sequence, VORIPC_E_BROKEN, nullptr, reply);
                WriteReply(reply);
                std::lock_guard<std::mutex> guard(m_readLock);
                --m_inFlight;
                break;
            }
            ReaderGone();
            Answer(frame.sequence, frame.commandId, std::move(object));
            bool resume = false;
            {
                std::lock_guard<std::mutex> guard(m_readLock);
                --m_inFlight;
                resume = std::exchange(m_paused, false);
            }
            if (resume && !StartReader()) {
                shutdown(m_fd, SHUT_RDWR);
            }
            return;
        }
        CompleteReply(frame.sequence, FAILED(loaded) ? loaded : frame.result, std::move(object));
    }
    shutdown(m_fd, SHUT_RDWR);
    FailPending();
    if (m_onEnd) {
        m_onEnd();
    }
    ReaderGone();
}

void CConnection::FailPending() {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_broken = true;
    for (auto& [sequence, pending] : m_pending) {
        pending->done = true;
        pending->result = VORIPC_E_BROKEN;
        vxplat::WakeFd(pending->wakeFd);
    }
    m_pending.clear();
}

void CConnection::Answer(uint32_t sequence, GUID commandId, vxLib::CVorPtr<IVorBase> request) {
    vxLib::CVorPtr<IVorBase> reply;
    HRESULT result = VORIPC_E_UNKNOWNCOMMAND;
    // The end of a connection is told by the channel, never by a peer.
    auto handler = commandId == VORIPC_CMD_ENDED ? nullptr : m_handlers->Find(commandId);
    if (handler) {
        IVorBase* out = nullptr;
        result = handler->Invoke(commandId, m_peer, request, &out);
        reply.Attach(out);
    }
    std::vector<uint8_t> frame;
    HRESULT built = BuildReply(sequence, result, reply, frame);
    if (FAILED(built)) {
        BuildReply(sequence, built, nullptr, frame);
    }
    if (!WriteReply(frame)) {
        shutdown(m_fd, SHUT_RDWR);
    }
}

HRESULT CConnection::Call(REFGUID commandId, IVorBase* request, IVorBase** reply, DWORD timeoutMs) {
    if (!reply) {
        return E_POINTER;
    }
    *reply = nullptr;
    auto pending = std::make_shared<Pending>();
    pending->wakeFd = vxplat::ThreadWakeFd();
    uint32_t sequence = 0;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (m_broken) {
            return VORIPC_E_BROKEN;
        }
        sequence = m_nextSequence++;
        m_pending[sequence] = pending;
    }
    // The deadline covers the sending too: a server that stops reading
    // cannot hold the caller past it.
    const uint64_t deadline = vxplat::DeadlineAfterMs(timeoutMs);
    std::vector<uint8_t> frame;
    HRESULT hr = BuildRequest(sequence, commandId, request, frame);
    if (SUCCEEDED(hr)) {
        hr = Write(frame, deadline);
    }
    if (FAILED(hr)) {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_pending.erase(sequence);
        return hr;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            if (pending->done) {
                *reply = pending->reply.Detach();
                return pending->result;
            }
        }
        bool waited = true;
        if (TakeCallerRole()) {
            waited = ReadAsCaller(pending, deadline) != VORIPC_E_TIMEOUT;
            ReleaseCallerRole();
        } else {
            waited = vxplat::WaitForWake(nullptr, 0, deadline);
        }
        if (!waited) {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            if (pending->done) {
                *reply = pending->reply.Detach();
                return pending->result;
            }
            m_pending.erase(sequence);
            return VORIPC_E_TIMEOUT;
        }
    }
}

namespace {

// One connect attempt at a path: S_OK, VORIPC_E_NOCHANNEL when nobody
// listens there, VORIPC_E_TIMEOUT at the deadline.
HRESULT ConnectPath(const std::string& path, uint64_t deadline, int* fd) {
    vxplat::CUnixSocketAddress address;
    if (!address.Set(path)) {
        return VORIPC_E_NOCHANNEL;
    }
    for (;;) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            return E_OUTOFMEMORY;
        }
        if (connect(s, address.Get(), address.Size()) == 0) {
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
            *fd = s;
            return S_OK;
        }
        const int error = errno;
        close(s);
        if (error != EAGAIN) {
            return VORIPC_E_NOCHANNEL;
        }
        // The server's backlog is full: try again until the deadline.
        const uint64_t now = vxplat::ClockNowMs();
        if (now >= deadline) {
            return VORIPC_E_TIMEOUT;
        }
        vxplat::WaitForWake(nullptr, 0, std::min<uint64_t>(deadline, now + 10));
    }
}

// A channel of a user session ends in the session's number
// ("TARVOPLUGINCHANNEL3"): its server is the user who registered that session
// last, so root looks in that user's folder and in no other user's.
std::optional<uid_t> SessionUserOfName(const WCHAR* name) {
    const std::u16string_view text(name);
    size_t digits = 0;
    while (digits < text.size() && digits < 10 && text[text.size() - 1 - digits] >= u'0' &&
           text[text.size() - 1 - digits] <= u'9') {
        ++digits;
    }
    if (digits == 0 || digits == text.size()) {
        return std::nullopt;
    }
    uint64_t session = 0;
    for (char16_t c : text.substr(text.size() - digits)) {
        session = session * 10 + uint64_t(c - u'0');
    }
    if (session > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return vxplat::UserOfSession(DWORD(session));
}

}  // namespace

HRESULT ConnectChannel(const WCHAR* name, DWORD timeoutMs, int* fd) {
    const uint64_t deadline = vxplat::DeadlineAfterMs(timeoutMs);
    const uid_t self = geteuid();
    // Each folder with the user whose server is trusted there besides root
    // and this user: the user a session's folder is for, never whoever made
    // the folder (in the shared parent any user may make another's first).
    std::vector<std::pair<std::string, uid_t>> folders{{RootChannelFolder(), self}};
    if (self != 0) {
        folders.emplace_back(UserChannelFolder(self), self);
    }
    HRESULT last = VORIPC_E_NOCHANNEL;
    for (size_t index = 0; index < folders.size(); ++index) {
        const auto [folder, folderUser] = folders[index];
        std::string path;
        if (!ChannelPath(folder, name, &path)) {
            return E_INVALIDARG;
        }
        int s = -1;
        last = ConnectPath(path, deadline, &s);
        if (last == VORIPC_E_NOCHANNEL) {
            // The session table is asked only once root's folder has no such channel.
            if (self == 0 && index == 0) {
                if (std::optional<uid_t> user = SessionUserOfName(name); user && *user != 0) {
                    folders.emplace_back(UserChannelFolder(*user), *user);
                }
            }
            continue;
        }
        if (FAILED(last)) {
            return last;
        }
        ucred server{};
        socklen_t length = sizeof(server);
        const bool trusted = getsockopt(s, SOL_SOCKET, SO_PEERCRED, &server, &length) == 0 &&
                             (server.uid == 0 || server.uid == self || server.uid == folderUser);
        if (!trusted) {
            close(s);
            return VORIPC_E_DENIED;
        }
        *fd = s;
        return S_OK;
    }
    return last;
}

}  // namespace vxipc
