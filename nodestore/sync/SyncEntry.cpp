/*
 * Carries one sync entry from set-up through execution to retry, and holds database transactions
 * for entries that work on nodes. Initialize comes first; Execute then records the manager, calls
 * the derived class's Run under the entry's lock, and reports the result before leaving the queue.
 * Requeue, OpenTransport and CheckAccountHandle rely on the recorded manager. An entry that spans
 * databases calls HoldNodeDatabase for each node path and finishes with CommitHeldDatabases.
 */
#include "nodestore/sync/SyncEntry.h"

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/sync/SyncMgr.h"
#include "platform/clock/Clock.h"

namespace Nimbol {

HRESULT SyncEntryT::Initialize(std::u16string_view account, std::u16string_view hivePath,
                               uint32_t hive, void* data, uint8_t queueOption, bool pull,
                               bool notify, bool group) {
    try {
        std::lock_guard lock(m_lock);
        m_sAccount = account;
        m_sHivePath = hivePath;
        m_nHive = hive;
        m_pData = data;
        m_nQueueOption = queueOption;
        m_bPull = pull;
        m_bNotify = notify;
        m_bGroup = group;
        m_iRootIdx = -1;
        m_eState = EntryNew;
        m_nAttempt = 1;
        m_tCreatedMs = vxplat::ClockNowMs();
        // Both times start equal, but only the timestamp can be changed later, through
        // SetTimestamp; GetAgeMs keeps counting from the creation time.
        m_tTimestamp = m_tCreatedMs;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The account, hive and creation time are set before the entry is shared and
// never change: the queue reads them under its own lock, which is taken
// inside a running entry's lock, so these getters take none.
void SyncEntryT::GetHivePath(std::u16string* path, uint32_t* hive) {
    if (path) {
        *path = m_sHivePath;
    }
    if (hive) {
        *hive = m_nHive;
    }
}

std::u16string SyncEntryT::GetAccount() {
    return m_sAccount;
}

uint64_t SyncEntryT::GetAgeMs() {
    return vxplat::ClockNowMs() - m_tCreatedMs;
}

HRESULT SyncEntryT::Execute(CSyncMgr* manager) {
    if (!manager) {
        return E_INVALIDARG;
    }
    HRESULT result = S_OK;
    try {
        {
            std::lock_guard lock(m_lock);
            m_spSyncMgr = manager;
            // Only a user's entry has its database looked up; for the machine and for groups
            // m_sDBName stays empty and m_iRootIdx stays -1 when Run starts.
            if (!m_sAccount.empty() && !m_bGroup && manager->Manager()) {
                std::u16string path = ToAllUsersPath(m_sHivePath + u"/", m_sAccount);
                bool root = false;
                manager->Manager()->ResolvePathDB(path, &m_sDBName, true, &root, &m_iRootIdx,
                                                  nullptr);
            }
            result = Run();
        }
        // These steps come after the entry's lock is released. The manager sees the result while
        // the state is not yet EntryExecuted, and the state is set before the queue is asked to
        // drop the entry.
        manager->OnEntryExecuted(this, result);
        SetState(EntryExecuted);
        manager->Queue().Remove(this);
        return result;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A retry is a new entry; it keeps the group flag, so that a group is retried
// as a group.
HRESULT SyncEntryT::Requeue(bool front) {
    // The manager is known once Execute has run, or when this entry is itself a retry; before that
    // there is no queue to join.
    if (!m_spSyncMgr) {
        return E_NOINTERFACE;
    }
    try {
        std::shared_ptr<SyncEntryT> copy = MakeCopy();
        if (!copy) {
            return E_OUTOFMEMORY;
        }
        std::u16string account;
        std::u16string hivePath;
        bool group = false;
        bool notify = false;
        uint64_t attempt = 0;
        {
            std::lock_guard lock(m_lock);
            account = m_sAccount;
            hivePath = m_sHivePath;
            group = m_bGroup;
            notify = m_bNotify;
            attempt = m_nAttempt;
        }
        // The copy starts with queue option 0 and a new creation time and timestamp, so its age
        // begins again at zero. It receives the same m_pData pointer, not a copy of the data.
        HRESULT hr =
            copy->Initialize(account, hivePath, m_nHive, m_pData, 0, m_bPull, notify, group);
        if (FAILED(hr)) {
            return hr;
        }
        // Must follow Initialize, which sets the attempt back to 1: a retry of attempt 2 becomes
        // attempt 3.
        copy->m_nAttempt = attempt + 1;
        copy->m_spSyncMgr = m_spSyncMgr;
        return front ? m_spSyncMgr->Queue().AddBackWithAccountEntries(copy, false)
                     : m_spSyncMgr->Queue().AddBack(copy, false);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SyncEntryT::OpenTransport(std::u16string_view tail, std::u16string* url,
                                  std::shared_ptr<IVorTransport>* transport) {
    if (m_sAccount.empty()) {
        *url = u"/nodebanks/[MACHINEID]";
        m_spSyncMgr->GetMachineTransport(transport);
    } else if (m_bGroup) {
        *url = u"/nodebanks/" + m_sAccount;
        m_spSyncMgr->GetMachineTransport(transport);
    } else {
        *url = u"/nodebanks/[USERID]";
        const HRESULT hr = m_spSyncMgr->GetUserTransport(transport, m_sAccount);
        if (FAILED(hr)) {
            return hr;
        }
    }
    *url += tail;
    // For the machine and groups the pointer alone decides, as GetMachineTransport's result is not
    // looked at. The caller should therefore pass an empty transport, or an old one would count as
    // success.
    if (*transport) {
        return S_OK;
    }
    if ((m_sAccount.empty() || m_bGroup) && !m_spSyncMgr->IsMachineRegistered()) {
        return S_FALSE;
    }
    return NB_E_CANNOT_CONNECT;
}

HRESULT SyncEntryT::CheckAccountHandle(std::u16string_view account) {
    if (account.empty()) {
        return E_INVALIDARG;
    }
    if (!m_spSyncMgr || !m_spSyncMgr->Manager() || !m_spSyncMgr->Manager()->Database()) {
        return E_FAIL;
    }
    IKeyProvider* keys = m_spSyncMgr->Manager()->Database()->GetKeyProvider();
    if (!keys) {
        return E_FAIL;
    }
    uint32_t handle = 0;
    const HRESULT hr = keys->GetAccountHandle(account, &handle);
    // The handle itself is dropped; the call only tests the account. Whatever the provider's
    // failure, the caller sees this one code.
    return FAILED(hr) ? NB_E_ACCOUNT_NOT_USABLE : hr;
}

HRESULT HoldNodeDatabase(CNodeBankMgr* mgr, std::u16string_view nodePath, HeldDatabases* held) {
    std::u16string dbName;
    bool virtualPath = false;
    int64_t hive = -1;
    HRESULT hr = mgr->ResolvePathDB(nodePath, &dbName, true, &virtualPath, &hive, nullptr);
    // A virtual path succeeds without a transaction, and so does a database already held: two
    // nodes in one database share the first call's transaction.
    if (FAILED(hr) || virtualPath || held->count(dbName)) {
        return hr;
    }
    std::shared_ptr<CNodeBankSQL> connection;
    hr = mgr->GetConnection(dbName, &connection);
    if (SUCCEEDED(hr)) {
        hr = connection->BeginTransaction(1, &(*held)[dbName]);
    }
    if (FAILED(hr)) {
        // The index expression above may have added a null entry. Left there, it would pass for a
        // held database on the next call and be dereferenced at commit.
        held->erase(dbName);
    }
    return hr;
}

HRESULT CommitHeldDatabases(HeldDatabases* held) {
    HRESULT hr = S_OK;
    for (auto& [name, transaction] : *held) {
        // Databases are committed in name order and the first failure stops the rest. With A, B
        // and C held and B failing, A stays committed, C is not attempted, and B's error is
        // returned; an empty map gives S_OK.
        if (SUCCEEDED(hr)) {
            hr = transaction->Commit();
        }
    }
    held->clear();  // what is not committed is rolled back
    return hr;
}

}  // namespace Nimbol
