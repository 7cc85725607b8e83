// The sync entries waiting to run, front to back. Repeated requests for one
// account and kind merge, a pull runs only from the front, and an event wakes
// the worker.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "nodestore/sync/SyncEntry.h"
#include "platform/types/WinTypes.h"

namespace Nimbol {

inline constexpr HRESULT NB_E_NO_MORE_ITEMS = HRESULT(0x80070103u);

class CSyncQueue {
public:
    CSyncQueue();
    ~CSyncQueue();
    CSyncQueue(const CSyncQueue&) = delete;
    CSyncQueue& operator=(const CSyncQueue&) = delete;

    HRESULT AddBack(const std::shared_ptr<ISyncEntry>& entry, bool signal);
    HRESULT AddBackWithAccountEntries(const std::shared_ptr<ISyncEntry>& entry, bool signal);
    HRESULT GetNext(std::shared_ptr<ISyncEntry>* out, uint32_t maxState);
    HRESULT Remove(const std::shared_ptr<ISyncEntry>& entry);
    HRESULT Remove(ISyncEntry* entry);
    HRESULT RemoveAccountEntries(ISyncEntry* entry);
    size_t Count();
    // Auto-reset: one set wakes one wait of the worker.
    HANDLE Event() const { return m_hEvent; }

private:
    HRESULT GetNextLocked(std::shared_ptr<ISyncEntry>* out, uint32_t maxState);

    std::mutex m_lock;
    HANDLE m_hEvent = nullptr;
    std::list<std::shared_ptr<ISyncEntry>> m_lstEntries;
};

}  // namespace Nimbol
