// The transport under the channels: channel folders and socket paths,
// connections with their reader thread and pending calls, the growing handler
// pool, and the handler table.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/VorBaseImpl.h"
#include "runtime/ipc/IpcFrame.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxipc {

// Requests of one connection whose handlers may run at once; deeper than any
// nesting of sends the system makes.
inline constexpr int kMaxRequestsInFlight = 64;

// Root's folder (channels root serves) and the folder of one user.
std::string RootChannelFolder();
std::string UserChannelFolder(uint32_t uid);
// Makes the serving process's folder when missing: 0755 for root, 0700 for a
// user; false when it exists with another owner or looser modes.
bool EnsureOwnFolder(std::string* folder);
// The socket path of a channel name in a folder; names that are not plain
// or are longer than 80 bytes are hashed. The path may be longer than a
// socket address holds (vxplat::CUnixSocketAddress reaches it). False for an
// empty name.
bool ChannelPath(const std::string& folder, const WCHAR* name, std::string* path);

// Threads that run handlers: a task goes to an idle thread, or to a new one,
// so that a blocked handler never holds back another. Made with make_shared:
// each thread holds the pool, since a task may drop its owner's last reference
// (a channel released in its own handler).
class CWorkerPool : public std::enable_shared_from_this<CWorkerPool> {
public:
    ~CWorkerPool() { Stop(); }
    bool Submit(std::function<void()> task);
    void Stop();

private:
    void Run();
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_stopping = false;
};

// One handler per command id.
class CHandlerTable {
public:
    HRESULT Add(REFGUID commandId, IVorCommandCallback* handler);
    HRESULT Remove(REFGUID commandId);
    vxLib::CVorPtr<IVorCommandCallback> Find(REFGUID commandId);
    void Clear();

private:
    std::mutex m_lock;
    std::map<GUID, vxLib::CVorPtr<IVorCommandCallback>, GuidMemoryLess> m_rows;
};

class CPeer;

// One connected socket, either end. Replies complete the pending call of
// their sequence. The reading is a task on the pool: the thread that reads a
// request hands the reading to another pool thread, then runs the handler,
// so a handler never holds up the reading and costs no extra hand-over.
//
// A client's connection starts without that standing reader: a calling
// thread reads the socket itself until its own reply is in (completing the
// replies of other calls on the way), then hands the reading to another
// waiting call, so a reply reaches its caller without a thread in between.
// Once the connection has handlers of its own, or the server sends a request
// over it (a call back), the standing reader takes over for good.
class CConnection : public std::enable_shared_from_this<CConnection> {
public:
    // writeTimeoutMs bounds the writing of a reply: a peer that stops reading
    // ends its connection rather than hold a handler's thread.
    CConnection(int fd, std::shared_ptr<CHandlerTable> handlers, std::shared_ptr<CWorkerPool> pool,
                std::u16string name, DWORD writeTimeoutMs = kVorIpcCallTimeoutMs);
    ~CConnection();
    // Reads the peer's credentials and starts the reader (unless callers are
    // to read); false on failure.
    bool Begin(std::function<void()> onEnd, bool callersRead = false);
    // The connection has handlers: requests may come at any time.
    void NeedReader();
    HRESULT Call(REFGUID commandId, IVorBase* request, IVorBase** reply, DWORD timeoutMs);
    // Ends the connection and waits for its reader.
    void End();
    uid_t PeerUid() const { return m_peerUid; }
    IVorIpcPeer* Peer() const { return m_peer; }
    const std::u16string& Name() const { return m_name; }

private:
    struct Pending {
        int wakeFd = -1;
        bool done = false;
        HRESULT result = S_OK;
        vxLib::CVorPtr<IVorBase> reply;
    };
    bool StartReader();
    void ReaderGone();
    // The calling thread's turn at reading; its reading until its own call is
    // done, the deadline passes or the standing reader must take over.
    bool TakeCallerRole();
    HRESULT ReadAsCaller(const std::shared_ptr<Pending>& pending, uint64_t deadline);
    void ReleaseCallerRole();
    // Wakes the call's thread unless it is the reader itself.
    void CompleteReply(uint32_t sequence, HRESULT result, vxLib::CVorPtr<IVorBase> reply,
                       const Pending* reader = nullptr);
    void ReadRole();
    void Answer(uint32_t sequence, GUID commandId, vxLib::CVorPtr<IVorBase> request);
    bool ReadExact(uint8_t* buffer, size_t sizeBytes);
    // S_OK, VORIPC_E_TIMEOUT (the connection is then ended: a frame cut
    // short leaves the stream unreadable) or VORIPC_E_BROKEN.
    HRESULT Write(const std::vector<uint8_t>& frame, uint64_t deadline);
    bool WriteReply(const std::vector<uint8_t>& frame);
    void FailPending();

    int m_fd;
    std::shared_ptr<CHandlerTable> m_handlers;
    std::shared_ptr<CWorkerPool> m_pool;
    std::u16string m_name;
    DWORD m_writeTimeoutMs;
    uid_t m_peerUid = uid_t(-1);
    vxLib::CVorPtr<IVorIpcPeer> m_peer;
    std::mutex m_writeLock;
    std::mutex m_pendingLock;
    std::map<uint32_t, std::shared_ptr<Pending>> m_pending;
    uint32_t m_nextSequence = 1;
    bool m_broken = false;
    std::mutex m_readLock;
    std::condition_variable m_readDone;
    int m_readers = 0;   // the reading role, queued or running
    int m_inFlight = 0;  // requests whose handlers run
    bool m_paused = false;
    bool m_ended = false;
    bool m_callersRead = false;  // no standing reader (yet)
    bool m_callerReading = false;
    // Bytes read but not yet taken, by whoever holds the reading.
    std::vector<uint8_t> m_inBuffer;
    size_t m_inStart = 0;
    std::function<void()> m_onEnd;
};

// The IVorIpcPeer handed to handlers.
class CPeer final : public IVorIpcPeer, public IVorBaseImpl {
public:
    void Set(uint32_t uid, uint32_t pid, std::u16string sid, std::u16string name);
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorIpcPeer;
        return AnswerQuery(out, known ? static_cast<IVorIpcPeer*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    uint32_t GetUid() override { return m_uid; }
    uint32_t GetPid() override { return m_pid; }
    const WCHAR* GetSid() override { return m_sid.c_str(); }
    const WCHAR* GetName() override { return m_name.c_str(); }

private:
    uint32_t m_uid = 0;
    uint32_t m_pid = 0;
    std::u16string m_sid;
    std::u16string m_name;
};

// A connected client socket to the channel, after the trust rule: the server
// is root, this user, or (for a root client) the owner of the folder.
HRESULT ConnectChannel(const WCHAR* name, DWORD timeoutMs, int* fd);

}  // namespace vxipc
