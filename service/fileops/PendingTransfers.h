// The users' transfer counters ("FileCount" and "BytesTotal" under
// VOLATILE_DATA\KX\SyncState\<SID>), kept in the process and counted from the
// records: each record with a transfer queued counts once, with its size, and
// gives back exactly what it counted when its last transfer leaves. The store
// only receives the current figures, so no read-modify-write there can lose
// or repeat a change.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#pragma GCC visibility push(hidden)

class CPendingTransfers {
public:
    static CPendingTransfers& Get();

    void Add(const std::u16string& userSid, uint64_t bytes);
    void Remove(const std::u16string& userSid, uint64_t bytes);
    // The user's figures (0 and 0 when none are counted).
    void Read(const std::u16string& userSid, uint32_t& files, uint64_t& bytes);

private:
    struct Figures {
        uint32_t files = 0;
        uint64_t bytes = 0;
    };
    void Publish(const std::u16string& userSid, const Figures& figures);

    std::mutex m_lock;
    std::map<std::u16string, Figures> m_users;
};

#pragma GCC visibility pop
