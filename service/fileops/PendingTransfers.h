// The users' transfer counters ("FileCount" and "BytesTotal" under
// VOLATILE_DATA\KX\SyncState\<SID>), kept in the process and counted from the
// records: each record with a transfer queued counts once, with its size, and
// gives back exactly what it counted when its last transfer leaves. The store
// only receives the current figures, so no read-modify-write there can lose
// or repeat a change.
//
// While the service runs, the figures go to the store from a publisher thread:
// callers (which hold the manager's and the record's locks) never wait for
// the settings daemon. It writes at most once per kPublishIntervalMs: the
// changes made meanwhile go in the next write, with the figures of that
// moment, so that a burst of transfers costs the daemon a few writes.
//
// A write that fails leaves its user due: the next round (or, without a
// publisher, the next change) writes the figures again.
//
// While it runs, the publisher also adds up the bytes and times that the
// transfers count ("BytesTransferred", "TransferTimeInMS"), adding each
// round's sums to the store at once; a clear of the counters drops the sums
// not added yet, and no round that began before it adds them after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

#pragma GCC visibility push(hidden)

inline constexpr DWORD kPublishIntervalMs = 250;

class CPendingTransfers {
public:
    static CPendingTransfers& Get();
    ~CPendingTransfers();

    void Add(const std::u16string& userSid, uint64_t bytes);
    void Remove(const std::u16string& userSid, uint64_t bytes);
    // The user's figures (0 and 0 when none are counted).
    void Read(const std::u16string& userSid, uint32_t& files, uint64_t& bytes);
    // Takes a transfer's bytes and time for the next round; false (nothing
    // taken) while no publisher runs.
    bool AddTransferred(const std::u16string& userSid, uint64_t bytes, DWORD elapsedMs);
    // Deletes the user's counters from the store, with the sums not added yet.
    HRESULT ClearCounters(const std::u16string& userSid);

    // Until StopPublishing, the store is written by the publisher thread;
    // before and after, by the thread that changes the figures.
    void StartPublishing();
    // Writes the figures still due and ends the publisher thread.
    void StopPublishing();
    // Returns once every change made before the call is in the store, or
    // once a write that began after the call failed, without the interval's
    // wait: S_OK when nothing is left unwritten, else the failure.
    HRESULT WaitPublished();

private:
    struct Figures {
        uint32_t files = 0;
        uint64_t bytes = 0;
        // Transferred since the last round.
        uint64_t sentBytes = 0;
        uint64_t sentMs = 0;
    };
    // The user's figures as a round takes them: the sums go with it.
    Figures Take(const std::u16string& userSid);
    void Publish(const std::u16string& userSid);
    // Writes the due figures on the calling thread, under the lock.
    HRESULT WriteDue();
    static HRESULT Write(const std::u16string& userSid, const Figures& figures);
    void PublishLoop();

    // Held from a round's taking to its last write, and by a clear.
    std::mutex m_storeLock;
    std::mutex m_lock;
    std::map<std::u16string, Figures> m_users;
    // The users whose figures changed since the publisher last took them.
    std::set<std::u16string> m_due;
    std::condition_variable m_changed;
    std::condition_variable m_written;
    std::thread m_publisher;
    // Ends the interval's wait early (a flush or the stop).
    HANDLE m_wake = nullptr;
    bool m_flushWanted = false;
    bool m_publishing = false;
    bool m_stopping = false;
    bool m_writing = false;
    // Write rounds ended, and the failure of the last one (S_OK if none).
    uint64_t m_rounds = 0;
    HRESULT m_lastFailure = S_OK;
};

#pragma GCC visibility pop
