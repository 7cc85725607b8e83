/*
 * Keeps sync entries in one ordered list under a mutex and wakes a waiter through an event. Adding
 * may merge a new entry with an older one of the same account, or move the account's entries to
 * the back together. Fetching only looks: an entry stays in the list, whatever its state, until it
 * is removed, replaced or its account is cleared. Order matters because a pull is handed out from
 * the front alone.
 */
#include "nodestore/sync/SyncQueue.h"

#include "nodestore/Common/NodePaths.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("SyncQueue");
    return source;
}

bool Immediate(ISyncEntry& entry) {
    return entry.GetQueueOption() == 1;
}

bool SameKind(ISyncEntry& a, ISyncEntry& b) {
    return a.IsPull() == b.IsPull();
}

// The group flag counts too, so a group entry and a plain entry with the same account text are
// never merged, moved or removed together.
bool SameAccount(ISyncEntry& a, ISyncEntry& b) {
    return EqualsAsciiNoCase(a.GetAccount(), b.GetAccount()) && a.IsGroup() == b.IsGroup();
}

}  // namespace

// Auto-reset and initially unset: a signal releases one wait, and several signals before that wait
// collapse into one.
CSyncQueue::CSyncQueue() : m_hEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CSyncQueue::~CSyncQueue() {
    m_lstEntries.clear();
    if (m_hEvent) {
        CloseHandle(m_hEvent);
    }
}

HRESULT CSyncQueue::AddBack(const std::shared_ptr<ISyncEntry>& entry, bool signal) {
    if (!entry) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(m_lock);
    if (!Immediate(*entry)) {
        // The worker keeps waiting on its current entry when the new one is
        // another account's.
        std::shared_ptr<ISyncEntry> current;
        // Uses the locked variant because m_lock is already held here.
        if (SUCCEEDED(GetNextLocked(&current, EntryTaken)) && current && !Immediate(*current) &&
            !SameAccount(*current, *entry)) {
            signal = false;
        }
        for (auto it = m_lstEntries.begin(); it != m_lstEntries.end(); ++it) {
            ISyncEntry& old = **it;
            if (old.GetState() <= EntryTaken && !Immediate(old) && SameAccount(old, *entry) &&
                SameKind(old, *entry)) {
                // The replacement goes to the back but inherits the older timestamp, so repeated
                // requests do not make the account look newly queued.
                entry->SetTimestamp(old.GetTimestamp());
                old.SetState(EntryRemoved);
                m_lstEntries.erase(it);
                break;
            }
        }
    }
    m_lstEntries.push_back(entry);
    entry->SetState(EntryQueued);
    if (signal) {
        SetEvent(m_hEvent);
    }
    return S_OK;
}

// Moves the account's other entries behind the given one, keeping their order: with A1, B1, A2
// queued, adding A0 gives B1, A0, A1, A2.
HRESULT CSyncQueue::AddBackWithAccountEntries(const std::shared_ptr<ISyncEntry>& entry,
                                              bool signal) {
    if (!entry) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(m_lock);
    entry->SetState(EntryQueued);
    std::list<std::shared_ptr<ISyncEntry>> run;
    run.push_back(entry);
    for (auto it = m_lstEntries.begin(); it != m_lstEntries.end();) {
        if (it->get() != entry.get() && SameAccount(**it, *entry)) {
            run.push_back(*it);
            it = m_lstEntries.erase(it);
        } else {
            ++it;
        }
    }
    m_lstEntries.splice(m_lstEntries.end(), run);
    if (signal) {
        SetEvent(m_hEvent);
    }
    return S_OK;
}

HRESULT CSyncQueue::GetNext(std::shared_ptr<ISyncEntry>* out, uint32_t maxState) {
    if (!out) {
        return E_POINTER;
    }
    std::lock_guard lock(m_lock);
    return GetNextLocked(out, maxState);
}

// A pull runs only from the front; entries behind a waiting pull wait too,
// pushes ahead of it do not.
HRESULT CSyncQueue::GetNextLocked(std::shared_ptr<ISyncEntry>* out, uint32_t maxState) {
    out->reset();
    bool first = true;
    for (const auto& entry : m_lstEntries) {
        // With a first push above maxState, a second push within it is returned, but a pull in
        // second place ends the search with NB_E_NO_MORE_ITEMS.
        if (entry->GetState() <= maxState && (!entry->IsPull() || first)) {
            *out = entry;
            return S_OK;
        }
        if (entry->IsPull()) {
            break;
        }
        first = false;
    }
    return NB_E_NO_MORE_ITEMS;
}

HRESULT CSyncQueue::Remove(const std::shared_ptr<ISyncEntry>& entry) {
    return Remove(entry.get());
}

// Matches by object identity, so an entry already replaced or cleared gives S_FALSE.
HRESULT CSyncQueue::Remove(ISyncEntry* entry) {
    std::lock_guard lock(m_lock);
    for (auto it = m_lstEntries.begin(); it != m_lstEntries.end(); ++it) {
        if (it->get() != entry) {
            continue;
        }
        if (entry->GetState() != EntryExecuted) {
            TraceWarning(Source(), "%s entry for '%s' left the queue before it ran",
                         entry->GetName(), entry->GetAccount());
        }
        entry->SetState(EntryRemoved);
        m_lstEntries.erase(it);
        return S_OK;
    }
    return S_FALSE;
}

// The caller must hold its own reference to the entry, which is still compared after the list may
// have dropped it.
HRESULT CSyncQueue::RemoveAccountEntries(ISyncEntry* entry) {
    if (!entry) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(m_lock);
    // An empty account clears nothing and still succeeds.
    if (entry->GetAccount().empty()) {
        return S_OK;
    }
    for (auto it = m_lstEntries.begin(); it != m_lstEntries.end();) {
        if (SameAccount(**it, *entry)) {
            (*it)->SetState(EntryRemoved);
            it = m_lstEntries.erase(it);
        } else {
            ++it;
        }
    }
    return S_OK;
}

// Includes entries already handed out but not yet removed.
size_t CSyncQueue::Count() {
    std::lock_guard lock(m_lock);
    return m_lstEntries.size();
}

}  // namespace Nimbol
