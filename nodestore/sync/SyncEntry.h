// One unit of sync work for one account of one hive database: the machine
// (empty account), a user, or a group (its id, with the group flag). Entries
// wait in the sync queue and are executed once on the sync manager's worker;
// a retry is always a new entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/types/HResult.h"

struct IVorTransport;

namespace Nimbol {

class CNodeBankMgr;
class CNodeBankTransaction;
class CSyncMgr;

inline constexpr HRESULT NB_E_ACCOUNT_NOT_USABLE = HRESULT(0x8FA00001u);

// Where an entry is in its life.
enum SyncEntryState : uint32_t {
    EntryNew = 0,
    EntryQueued = 1,
    EntryTaken = 2,
    EntryExecuted = 4,
    EntryRemoved = 5,
};

class ISyncEntry : public std::enable_shared_from_this<ISyncEntry> {
public:
    virtual ~ISyncEntry() = default;
    virtual const char16_t* GetName() const = 0;
    virtual void GetHivePath(std::u16string* path, uint32_t* hive) = 0;
    virtual void* GetData() = 0;
    virtual std::u16string GetAccount() = 0;
    virtual bool GetNotifyFlag() = 0;
    virtual bool IsPull() const = 0;
    virtual bool IsGroup() = 0;
    virtual uint8_t GetQueueOption() = 0;
    // Milliseconds on the process clock since the entry was made.
    virtual uint64_t GetAgeMs() = 0;
    virtual uint32_t GetState() = 0;
    virtual void SetState(uint32_t state) = 0;
    virtual HRESULT Execute(CSyncMgr* manager) = 0;
    virtual HRESULT Requeue(bool front) = 0;
    // When the request was first made (process clock, ms); a merge keeps the
    // oldest.
    virtual uint64_t GetTimestamp() = 0;
    virtual void SetTimestamp(uint64_t timestamp) = 0;
    virtual uint64_t GetAttempt() = 0;
};

class SyncEntryT : public ISyncEntry {
public:
    HRESULT Initialize(std::u16string_view account, std::u16string_view hivePath, uint32_t hive,
                       void* data, uint8_t queueOption, bool pull, bool notify, bool group);

    void GetHivePath(std::u16string* path, uint32_t* hive) override;
    void* GetData() override { return m_pData; }
    std::u16string GetAccount() override;
    bool GetNotifyFlag() override { return m_bNotify; }
    bool IsPull() const override { return m_bPull; }
    bool IsGroup() override { return m_bGroup; }
    uint8_t GetQueueOption() override { return m_nQueueOption; }
    uint64_t GetAgeMs() override;
    uint32_t GetState() override { return m_eState.load(); }
    void SetState(uint32_t state) override { m_eState = state; }
    HRESULT Execute(CSyncMgr* manager) override;
    HRESULT Requeue(bool front) override;
    uint64_t GetTimestamp() override { return m_tTimestamp.load(); }
    void SetTimestamp(uint64_t timestamp) override { m_tTimestamp = timestamp; }
    uint64_t GetAttempt() override { return m_nAttempt; }

protected:
    virtual HRESULT Run() = 0;
    // A new entry of the same kind for a retry (Initialize still to run).
    virtual std::shared_ptr<SyncEntryT> MakeCopy() = 0;
    HRESULT CheckAccountHandle(std::u16string_view account);
    // The account's node-bank URL followed by tail, and the transport to
    // send it with. S_OK with a transport; S_FALSE when a machine or group
    // entry has nothing to do (the machine is not registered); a failure
    // when the service cannot be reached, so that the entry is retried.
    HRESULT OpenTransport(std::u16string_view tail, std::u16string* url,
                          std::shared_ptr<IVorTransport>* transport);
    CSyncMgr* Manager() { return m_spSyncMgr; }

    std::recursive_mutex m_lock;
    std::u16string m_sHivePath;
    uint32_t m_nHive = 0;
    void* m_pData = nullptr;
    std::u16string m_sAccount;
    std::u16string m_sDBName;
    int64_t m_iRootIdx = -1;
    bool m_bNotify = false;
    bool m_bGroup = false;
    bool m_bPull = false;
    uint8_t m_nQueueOption = 0;
    uint64_t m_tCreatedMs = 0;
    std::atomic<uint64_t> m_tTimestamp{0};
    std::atomic<uint32_t> m_eState{EntryNew};
    uint64_t m_nAttempt = 1;
    CSyncMgr* m_spSyncMgr = nullptr;
};

// Transactions an entry holds while it reads and writes nodes, one per
// database: local saves and deletions wait for them instead of landing
// between the entry's reading and its writing.
using HeldDatabases = std::map<std::u16string, std::unique_ptr<CNodeBankTransaction>>;
// Begins a transaction on the path's database unless one is held already.
HRESULT HoldNodeDatabase(CNodeBankMgr* mgr, std::u16string_view nodePath, HeldDatabases* held);
HRESULT CommitHeldDatabases(HeldDatabases* held);

}  // namespace Nimbol
