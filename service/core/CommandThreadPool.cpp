/*
 * Runs queued work items on several threads and decides which of them may run at the same time.
 * TakeNextItem looks at the front entry alone and hands it out when it may run beside each item in
 * m_running; RunItem runs it, takes it out of that set and signals, so that a held-back front
 * entry is tried again. Both touch m_running and the queue: RunItem takes QueueLock for this,
 * while TakeNextItem takes no lock and needs its caller to hold it.
 */
#include "service/core/CommandThreadPool.h"

#include <algorithm>

#include "platform/handles/Handles.h"

CCommandThreadPool::CCommandThreadPool(DWORD count) {
    SetThreadCount(count);
}

// Stops while this class is still whole: m_running and the overrides are gone once the base
// destructor runs.
CCommandThreadPool::~CCommandThreadPool() {
    Stop();
}

// Zero is caught before the clamp, which would turn it into 1: 0 gives 4, 100 gives 64, 3 stays 3.
DWORD CCommandThreadPool::ClampThreadCount(DWORD requested) {
    if (requested == 0) {
        return kDefaultCommandThreads;
    }
    return std::clamp(requested, kMinCommandThreads, kMaxCommandThreads);
}

bool CCommandThreadPool::SetThreadCount(DWORD count) {
    return CWorkQueue::SetThreadCount(ClampThreadCount(count));
}

bool CCommandThreadPool::CanRunTogether(const vxLib::CWorkItem* running,
                                        const vxLib::CWorkItem* candidate) {
    const auto* first = dynamic_cast<const CCommandPoolItem*>(running);
    const auto* second = dynamic_cast<const CCommandPoolItem*>(candidate);
    return first && second && first->IsSimpleTransfer() && second->IsSimpleTransfer();
}

bool CCommandThreadPool::TakeNextItem(vxLib::WorkEntry& entry) {
    std::deque<vxLib::WorkEntry>& entries = Entries();
    if (entries.empty()) {
        return false;
    }
    const vxLib::WorkEntry& front = entries.front();
    for (const vxLib::CWorkItem* running : m_running) {
        if (!CanRunTogether(running, front.item)) {
            return false;
        }
    }
    m_running.insert(front.item);
    entry = front;
    entries.pop_front();
    if (!entries.empty()) {
        SignalWork();
    }
    return true;
}

void CCommandThreadPool::RunItem(vxLib::WorkEntry& entry) {
    entry.item->Run(GetStopSignal());
    if (entry.completion) {
        SetEvent(entry.completion);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(QueueLock());
        // Out of the running set before it is deleted: the address may be reused.
        m_running.erase(entry.item);
        // An item held back by this one may start now.
        if (!Entries().empty()) {
            SignalWork();
        }
    }
    if (entry.autoDelete) {
        delete entry.item;
        entry.item = nullptr;
    }
}

CCommandThreadPool& GetCommandThreadPool() {
    static CCommandThreadPool pool;
    return pool;
}
