// The stand-in of the runtime's push-notification client. Every client object
// of a process shares one engine: one table of registrations counted per
// (name, channel, sink), one connection to the push feed (the address is the
// installation's "VxClient\PushClient" "Server", host:port), one thread that
// reads and writes it, and delivery threads that call the sinks.
//
// The feed counts registrations per connection, so the engine sends REGISTER
// when a (channel, name) pair gains its first sink and UNREGISTER when it
// loses its last. When the connection drops or cannot be made, the engine
// connects again (after 250 ms, doubling up to 30 s while it fails) and
// registers every pair anew. Publications made while it was away are not
// replayed by the feed: every registration that lived through the outage
// gets one update with an empty payload once the feed has taken the
// registrations again, so that its sink looks at the server itself.
//
// Deliveries to one sink run one at a time and in order; different sinks run
// side by side. A delivery that is still queued absorbs a new one with the
// same bytes for the same registration.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/VorBaseImpl.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/push/PushWire.h"
#include "vxlib/Include/VorPush.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("vxPush");

constexpr const WCHAR* kSettingsKey = u"VxClient\\PushClient";
constexpr const WCHAR* kServerValue = u"Server";
constexpr int kFirstRetryMs = 250;
constexpr int kLastRetryMs = 30000;
constexpr int kConnectTimeoutMs = 10000;
// A connection silent this long is asked for a PONG; without one within the
// same time again it is dropped.
constexpr int kKeepaliveMs = 30000;
constexpr size_t kDeliveryThreads = 4;
// Deliveries waiting beyond this are dropped with a trace: each registration
// already has one queued that will make its sink look at the server.
constexpr size_t kMaxQueuedDeliveries = 65536;

class CPayload final : public IVorByteBuffer, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorByteBuffer;
        return AnswerQuery(out, known ? static_cast<IVorByteBuffer*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    DWORD GetSize() override { return DWORD(m_bytes.size()); }
    const BYTE* GetBytes() override {
        return m_bytes.empty() ? nullptr : reinterpret_cast<const BYTE*>(m_bytes.data());
    }
    std::string m_bytes;
};

using Pair = std::pair<uint32_t, std::string>;  // channel, name in UTF-8

struct RegistrationKey {
    std::string name;
    uint32_t channel;
    IVorPushSink* sink;
    auto operator<=>(const RegistrationKey&) const = default;
};

struct Registration {
    uint32_t count = 0;
    // It lived through an outage of the feed: owed one update.
    bool missed = false;
};

struct Delivery {
    RegistrationKey key;
    std::string payload;
};

class CEngine {
public:
    static CEngine& Get() {
        static CEngine engine;
        return engine;
    }
    // Clients left alive at exit: their threads end with the process.
    ~CEngine() {
        for (std::thread& thread : m_threads) {
            thread.detach();
        }
    }

    // The engine runs while client objects live.
    void AddClient() {
        std::unique_lock guard(m_lock);
        // A stop under way ends its threads first.
        m_changed.wait(guard, [&] { return !m_joining; });
        if (m_clients++ == 0) {
            StartLocked();
        }
    }
    void RemoveClient() {
        std::vector<std::thread> threads;
        std::vector<IVorPushSink*> sinks;
        {
            std::lock_guard guard(m_lock);
            if (--m_clients != 0) {
                return;
            }
            m_stopping = true;
            m_joining = true;
            Wake();
            threads.swap(m_threads);
            for (auto& [key, registration] : m_registrations) {
                sinks.push_back(key.sink);
            }
            m_registrations.clear();
            m_pairs.clear();
            m_changed.notify_all();
        }
        for (std::thread& thread : threads) {
            // The last client may go on one of the engine's own threads (a
            // sink that ends its client in OnUpdate): that one ends by itself.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        for (IVorPushSink* sink : sinks) {
            sink->Release();
        }
        std::lock_guard guard(m_lock);
        m_deliveries.clear();
        if (m_wakeFd >= 0) {
            close(m_wakeFd);
            m_wakeFd = -1;
        }
        m_joining = false;
        m_changed.notify_all();
    }

    HRESULT Register(IVorPushSink* sink, const std::string& name, uint32_t channel) {
        std::lock_guard guard(m_lock);
        Registration& registration = m_registrations[{name, channel, sink}];
        if (registration.count == UINT32_MAX) {
            return E_FAIL;
        }
        if (registration.count++ == 0) {
            sink->AddRef();
        }
        if (m_pairs[{channel, name}]++ == 0) {
            SendLocked(vxpush::FrameType::Register, channel, name);
        }
        ++m_changeSeq;
        return S_OK;
    }

    HRESULT Unregister(IVorPushSink* sink, const std::string& name, uint32_t channel) {
        IVorPushSink* released = nullptr;
        {
            std::lock_guard guard(m_lock);
            const auto found = m_registrations.find({name, channel, sink});
            if (found == m_registrations.end()) {
                return E_INVALIDARG;
            }
            if (--found->second.count == 0) {
                m_registrations.erase(found);
                released = sink;
            }
            const auto pair = m_pairs.find({channel, name});
            if (pair != m_pairs.end() && --pair->second == 0) {
                m_pairs.erase(pair);
                SendLocked(vxpush::FrameType::Unregister, channel, name);
            }
            ++m_changeSeq;
        }
        if (released) {
            released->Release();
        }
        return S_OK;
    }

    bool WaitUntilRegistered(DWORD timeoutMs) {
        std::unique_lock guard(m_lock);
        const uint64_t target = m_changeSeq;
        if (m_connected) {
            SendPingLocked();
        }
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            return m_stopping || (m_connected && m_ackedSeq >= target);
        }) && !m_stopping;
    }
    DWORD ConnectionCount() {
        std::lock_guard guard(m_lock);
        return m_connections;
    }
    DWORD DeliveryCount() {
        std::lock_guard guard(m_lock);
        return m_delivered;
    }

private:
    void StartLocked() {
        m_stopping = false;
        ++m_generation;
        m_connections = 0;
        m_delivered = 0;
        m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wakeFd < 0) {
            TraceError(kTrace, u"No wake event: errno %d", errno);
        }
        m_threads.emplace_back([this] { Connect(); });
        for (size_t i = 0; i < kDeliveryThreads; ++i) {
            m_threads.emplace_back([this, generation = m_generation] { Deliver(generation); });
        }
    }

    void Wake() {
        if (m_wakeFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = write(m_wakeFd, &one, sizeof(one));
        }
    }

    // Frames for the feed wait in m_out; they are sent only while connected
    // (a new connection registers every pair itself).
    void SendLocked(vxpush::FrameType type, uint32_t channel, const std::string& name) {
        if (!m_connected) {
            return;
        }
        vxpush::Frame frame;
        frame.type = type;
        frame.channel = channel;
        frame.name = name;
        vxpush::EncodeFrame(frame, &m_out);
        Wake();
    }
    void SendPingLocked() {
        vxpush::Frame ping;
        ping.type = vxpush::FrameType::Ping;
        ping.token = ++m_lastToken;
        m_pings.emplace_back(ping.token, m_changeSeq);
        vxpush::EncodeFrame(ping, &m_out);
        Wake();
    }

    static int64_t NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Waits on the wake event up to timeoutMs; false when stopping.
    bool Pause(int timeoutMs) {
        pollfd wake{m_wakeFd, POLLIN, 0};
        poll(&wake, 1, timeoutMs);
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = read(m_wakeFd, &count, sizeof(count));
        std::lock_guard guard(m_lock);
        return !m_stopping;
    }

    int OpenConnection() {
        std::u16string server;
        if (FAILED(CSettingsAccess().GetString(kSettingsKey, kServerValue, server)) ||
            server.empty()) {
            TraceError(kTrace, u"No push feed configured");
            return -1;
        }
        const std::string address = Utf16ToUtf8(server).value_or("");
        const size_t colon = address.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            TraceError(kTrace, u"Not a push feed address: %s", server);
            return -1;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                        &found) != 0) {
            TraceError(kTrace, u"Push feed %s not found", server);
            return -1;
        }
        int fd = -1;
        for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
            fd = socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                continue;
            }
            int error = 0;
            if (connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
                error = errno;
                pollfd p{fd, POLLOUT, 0};
                if (error == EINPROGRESS && poll(&p, 1, kConnectTimeoutMs) == 1) {
                    socklen_t size = sizeof(error);
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                }
            }
            if (error != 0) {
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        if (fd >= 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        }
        return fd;
    }

    void MarkMissedLocked() {
        for (auto& [key, registration] : m_registrations) {
            registration.missed = true;
        }
    }

    // The connection thread: connect, serve, and start over when it drops.
    void Connect() {
        int retryMs = kFirstRetryMs;
        for (;;) {
            {
                std::lock_guard guard(m_lock);
                if (m_stopping) {
                    return;
                }
            }
            const int fd = OpenConnection();
            if (fd < 0) {
                {
                    std::lock_guard guard(m_lock);
                    MarkMissedLocked();
                }
                if (!Pause(retryMs)) {
                    return;
                }
                retryMs = std::min(retryMs * 2, kLastRetryMs);
                continue;
            }
            uint32_t catchUpToken = 0;
            {
                std::lock_guard guard(m_lock);
                ++m_connections;
                m_connected = true;
                m_out.clear();
                m_pings.clear();
                m_ackedSeq = 0;
                for (const auto& [pair, count] : m_pairs) {
                    vxpush::Frame frame;
                    frame.type = vxpush::FrameType::Register;
                    frame.channel = pair.first;
                    frame.name = pair.second;
                    vxpush::EncodeFrame(frame, &m_out);
                }
                SendPingLocked();
                catchUpToken = m_lastToken;
            }
            TraceInfo(kTrace, u"Connected to the push feed");
            const bool served = Serve(fd, catchUpToken);
            close(fd);
            {
                std::lock_guard guard(m_lock);
                m_connected = false;
                m_out.clear();
                m_pings.clear();
                MarkMissedLocked();
                m_changed.notify_all();
            }
            if (!served) {
                return;
            }
            TraceWarning(kTrace, u"The push feed connection ended");
            retryMs = kFirstRetryMs;
            if (!Pause(0)) {
                return;
            }
        }
    }

    // Serves one connection; false when the engine stops.
    bool Serve(int fd, uint32_t catchUpToken) {
        vxpush::FrameReader reader;
        int64_t lastHeardMs = NowMs();
        bool askedAlive = false;
        for (;;) {
            bool wantWrite = false;
            {
                std::lock_guard guard(m_lock);
                if (m_stopping) {
                    return false;
                }
                wantWrite = !m_out.empty();
            }
            const int64_t silentMs = NowMs() - lastHeardMs;
            if (silentMs >= 2 * kKeepaliveMs) {
                TraceWarning(kTrace, u"The push feed does not answer");
                return true;
            }
            if (silentMs >= kKeepaliveMs && !askedAlive) {
                std::lock_guard guard(m_lock);
                SendPingLocked();
                askedAlive = true;
                continue;
            }
            pollfd fds[2] = {{fd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                             {m_wakeFd, POLLIN, 0}};
            const int64_t waitMs = (askedAlive ? 2 * kKeepaliveMs : kKeepaliveMs) - silentMs;
            if (poll(fds, 2, int(std::max<int64_t>(waitMs, 0))) < 0 && errno != EINTR) {
                return true;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t got = read(m_wakeFd, &count, sizeof(count));
            }
            if (fds[0].revents & POLLOUT) {
                std::lock_guard guard(m_lock);
                const ssize_t sent =
                    send(fd, m_out.data(), m_out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    return true;
                }
                if (sent > 0) {
                    m_out.erase(0, size_t(sent));
                }
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[64 * 1024];
                const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    return true;
                }
                if (got > 0) {
                    lastHeardMs = NowMs();
                    askedAlive = false;
                    reader.Append(buffer, size_t(got));
                    if (!ReadFrames(reader, catchUpToken)) {
                        TraceError(kTrace, u"Malformed frame from the push feed");
                        return true;
                    }
                }
            }
        }
    }

    bool ReadFrames(vxpush::FrameReader& reader, uint32_t catchUpToken) {
        vxpush::Frame frame;
        for (;;) {
            const auto result = reader.Next(&frame);
            if (result == vxpush::FrameReader::Result::NeedMore) {
                return true;
            }
            if (result == vxpush::FrameReader::Result::Malformed) {
                return false;
            }
            std::lock_guard guard(m_lock);
            if (frame.type == vxpush::FrameType::Publish) {
                for (auto it = m_registrations.lower_bound({frame.name, frame.channel, nullptr});
                     it != m_registrations.end() && it->first.name == frame.name &&
                     it->first.channel == frame.channel;
                     ++it) {
                    QueueLocked({it->first, frame.payload});
                }
            } else if (frame.type == vxpush::FrameType::Pong) {
                while (!m_pings.empty() && m_pings.front().first <= frame.token) {
                    m_ackedSeq = std::max(m_ackedSeq, m_pings.front().second);
                    m_pings.pop_front();
                }
                if (frame.token == catchUpToken) {
                    // The feed holds every pair again: whatever it published
                    // meanwhile reaches the sinks, and the outage is covered
                    // by one update per registration that lived through it.
                    for (auto& [key, registration] : m_registrations) {
                        if (registration.missed) {
                            registration.missed = false;
                            QueueLocked({key, std::string()});
                        }
                    }
                }
                m_changed.notify_all();
            } else {
                return false;
            }
        }
    }

    void QueueLocked(Delivery delivery) {
        for (const Delivery& queued : m_deliveries) {
            if (queued.key == delivery.key && queued.payload == delivery.payload) {
                return;
            }
        }
        if (m_deliveries.size() >= kMaxQueuedDeliveries) {
            TraceError(kTrace, u"Delivery queue full: an update is dropped");
            return;
        }
        m_deliveries.push_back(std::move(delivery));
        m_changed.notify_all();
    }

    // A delivery thread: the first queued update whose sink is not busy.
    // generation: the start the thread belongs to; a thread left running by
    // a stop on its own thread ends when it sees a later start.
    void Deliver(uint64_t generation) {
        std::unique_lock guard(m_lock);
        for (;;) {
            auto next = m_deliveries.end();
            m_changed.wait(guard, [&] {
                if (m_stopping || m_generation != generation) {
                    return true;
                }
                next = std::find_if(m_deliveries.begin(), m_deliveries.end(),
                                    [&](const Delivery& d) { return !m_busy.count(d.key.sink); });
                return next != m_deliveries.end();
            });
            if (m_stopping || m_generation != generation) {
                return;
            }
            Delivery delivery = std::move(*next);
            m_deliveries.erase(next);
            // The sink is held by its registration; it stays held while it
            // runs even when it unregisters meanwhile.
            IVorPushSink* sink = delivery.key.sink;
            if (!m_registrations.count(delivery.key)) {
                continue;
            }
            sink->AddRef();
            m_busy.insert(sink);
            ++m_delivered;
            guard.unlock();
            CPayload* payload = nullptr;
            if (SUCCEEDED(CreateModuleObject(&payload))) {
                payload->m_bytes = std::move(delivery.payload);
                const std::u16string name = Utf8ToUtf16(delivery.key.name).value_or(u"");
                const HRESULT hr = sink->OnUpdate(name.c_str(), 0, delivery.key.channel, payload);
                if (FAILED(hr)) {
                    TraceWarning(kTrace, u"Update of %s on channel %u: 0x%08X", name,
                                 delivery.key.channel, uint32_t(hr));
                }
                payload->Release();
            }
            guard.lock();
            m_busy.erase(sink);
            m_changed.notify_all();
            guard.unlock();
            sink->Release();
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_clients = 0;
    bool m_stopping = false;
    bool m_joining = false;
    uint64_t m_generation = 0;
    int m_wakeFd = -1;
    std::vector<std::thread> m_threads;
    std::map<RegistrationKey, Registration> m_registrations;
    std::map<Pair, uint32_t> m_pairs;
    bool m_connected = false;
    std::string m_out;
    uint32_t m_lastToken = 0;
    std::deque<std::pair<uint32_t, uint64_t>> m_pings;  // token, registrations up to
    uint64_t m_changeSeq = 0;
    uint64_t m_ackedSeq = 0;
    DWORD m_connections = 0;
    DWORD m_delivered = 0;
    std::deque<Delivery> m_deliveries;
    std::set<IVorPushSink*> m_busy;
};

class CPushClient final : public IVorPushClient, public IVorPushClientControl, public IVorBaseImpl {
public:
    CPushClient() { CEngine::Get().AddClient(); }
    ~CPushClient() override { CEngine::Get().RemoveClient(); }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        if (iid == IID_IVorBase || iid == IID_IVorPushClient) {
            answer = static_cast<IVorPushClient*>(this);
        } else if (iid == IID_IVorPushClientControl) {
            answer = static_cast<IVorPushClientControl*>(this);
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT RegisterSink(IVorPushSink* sink, BYTE channelByte, const WCHAR* name,
                         DWORD channel) override {
        std::string wireName;
        if (!Check(sink, channelByte, name, channel, wireName)) {
            return E_INVALIDARG;
        }
        return CEngine::Get().Register(sink, wireName, channel);
    }
    HRESULT UnRegisterSink(IVorPushSink* sink, BYTE channelByte, const WCHAR* name,
                           DWORD channel) override {
        std::string wireName;
        if (!Check(sink, channelByte, name, channel, wireName)) {
            return E_INVALIDARG;
        }
        return CEngine::Get().Unregister(sink, wireName, channel);
    }

    bool WaitUntilRegistered(DWORD timeoutMs) override {
        return CEngine::Get().WaitUntilRegistered(timeoutMs);
    }
    DWORD GetConnectionCount() override { return CEngine::Get().ConnectionCount(); }
    DWORD GetDeliveryCount() override { return CEngine::Get().DeliveryCount(); }

private:
    // The two forms of the channel must agree, and the name must travel.
    static bool Check(IVorPushSink* sink, BYTE channelByte, const WCHAR* name, DWORD channel,
                      std::string& wireName) {
        if (!sink || !name || channelByte != BYTE(channel & 0xFF)) {
            return false;
        }
        const std::optional<std::string> utf8 = Utf16ToUtf8(name);
        if (!utf8 || utf8->empty() || utf8->size() > vxpush::kMaxNameBytes ||
            utf8->find('\0') != std::string::npos) {
            return false;
        }
        wireName = *utf8;
        return true;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorPushClient) {
        return CreateFactoryOf<CPushClient>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
