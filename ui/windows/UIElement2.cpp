/*
 * Publishes one element's data object and tells registered clients when to look at it. The data
 * and the client map have separate locks, and client callbacks run with neither held by this code.
 * NotifyClients takes a snapshot under the client lock, counting each delivery in the client's
 * CCountedEvent, and then calls the sinks. Unregister removes the client from the map first and
 * then waits on that same event, so no new delivery can start while it waits. OnCreate must run
 * before GetData or MergeData has anything to work on.
 */
#include "ui/windows/UIElement2.h"

#include <algorithm>

#include "include/CatchConvention.h"
#include "signin/uisdk/UIUtils.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("uiElement2");

// The clients this thread is notifying now, one entry per notification.
thread_local std::vector<const IVorBase*> t_notifying;

class CScopedLock {
public:
    // The lock pointer must not be null; the element's constructors see to that by falling back to
    // their own locks.
    explicit CScopedLock(vxLib::ILockable* lock) : m_lock(lock) { m_lock->Lock(INFINITE, FALSE); }
    ~CScopedLock() { m_lock->Unlock(); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    vxLib::ILockable* m_lock;
};

}  // namespace

CCountedEvent::~CCountedEvent() {
    m_counter = 0;
    m_target = 0;
}

HRESULT CCountedEvent::Init(LONG counter, LONG target) {
    m_lock.Enter();
    HRESULT hr = VOR_S_OK;
    // The event is made once and reused if Init runs again; only the two numbers change then.
    if (!m_event.IsValid() && !m_event.Create(nullptr, TRUE, FALSE, nullptr, false, false)) {
        hr = HRESULT(0x8001FFFFu);
    } else {
        m_counter = counter;
        m_target = target;
        UpdateLocked();
    }
    m_lock.Unlock();
    return hr;
}

// The caller must hold m_lock, so that the event's state and the two numbers change together.
void CCountedEvent::UpdateLocked() {
    m_event.SetState(m_counter == m_target);
}

void CCountedEvent::Increment() {
    m_lock.Enter();
    ++m_counter;
    UpdateLocked();
    m_lock.Unlock();
}

void CCountedEvent::Decrement() {
    m_lock.Enter();
    --m_counter;
    UpdateLocked();
    m_lock.Unlock();
}

void CCountedEvent::SetTarget(LONG target) {
    m_lock.Enter();
    m_target = target;
    UpdateLocked();
    m_lock.Unlock();
}

// Waits without m_lock, since Decrement on another thread needs that lock to bring about the
// signal.
void CCountedEvent::Wait() {
    WaitForSingleObject(m_event.GetHandle(), INFINITE);
}

CUIElement2::CUIElement2() : CUIElement2(0) {}

CUIElement2::CUIElement2(DWORD elementNumber)
    : m_dataLock(&m_ownDataLock), m_clientLock(&m_ownClientLock), m_elementNumber(elementNumber) {}

// Locks passed in are borrowed and must outlive the element. A null one is replaced by the
// element's own lock.
CUIElement2::CUIElement2(DWORD elementNumber, vxLib::ILockable* dataLock,
                         vxLib::ILockable* clientLock)
    : m_dataLock(dataLock ? dataLock : &m_ownDataLock),
      m_clientLock(clientLock ? clientLock : &m_ownClientLock),
      m_elementNumber(elementNumber) {}

// Gives back the references of clients that never unregistered. OnLastClient is not called for
// them.
CUIElement2::~CUIElement2() {
    for (auto& [client, record] : m_clients) {
        client->Release();
    }
    if (m_data) {
        m_data->Release();
    }
}

HRESULT CUIElement2::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorElement;
    return AnswerQuery(out, known ? static_cast<IVorElement*>(this) : nullptr);
}

HRESULT CUIElement2::OnCreate() {
    return CallRecordingFailures(kTrace, u"uiElement2", __LINE__, HRESULT(0x80010201u), [&] {
        IVorDataObject* data = vxLib::CreateKeyValueCollection();
        if (!data) {
            return HRESULT(0x80010201u);
        }
        // The number is stored before the object is published, so GetData cannot hand out a
        // collection without key 0.
        data->SetUInt32(0, m_elementNumber);
        CScopedLock guard(m_dataLock);
        if (m_data) {
            m_data->Release();
        }
        m_data = data;
        return VOR_S_OK;
    });
}

HRESULT CUIElement2::GetData(IVorDataObject** data) {
    if (!data) {
        return E_POINTER;
    }
    CScopedLock guard(m_dataLock);
    if (!m_data) {
        return E_FAIL;
    }
    IVorDataObject* answer = nullptr;
    if (FAILED(m_data->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&answer)))) {
        return E_NOINTERFACE;
    }
    // The caller's old pointer is released, so *data must be null or a valid reference on entry.
    // This happens only after the new reference is in hand; on failure the old one stays.
    if (*data) {
        (*data)->Release();
    }
    *data = answer;
    return S_OK;
}

void CUIElement2::MergeData(IVorDataObject* source) {
    CScopedLock guard(m_dataLock);
    if (!m_data || !source) {
        return;
    }
    ui::utils::CopyDataCollection(m_data, source);
    // The merge can replace key 0, so the cached number is read back: if the key now holds 7,
    // GetElementNumber returns 7. If it cannot be read, the old number stays.
    uint32_t number = 0;
    if (m_data->GetUInt32(0, &number)) {
        m_elementNumber = number;
    }
}

HRESULT CUIElement2::Register(IVorBase* client, DWORD cookie) {
    if (!client) {
        TraceError(kTrace, u"Register: no client");
        return E_POINTER;
    }
    return CallRecordingFailures(kTrace, u"uiElement2", __LINE__, E_OUTOFMEMORY, [&] {
        bool first = false;
        {
            CScopedLock guard(m_clientLock);
            // A repeated registration succeeds but changes nothing: the first cookie stays and no
            // second reference is taken, so one Unregister is enough.
            if (m_clients.count(client)) {
                return S_OK;
            }
            first = m_clients.empty();
            ClientRecord record{cookie, std::make_shared<CCountedEvent>()};
            // Counter and target both start at 0, so the event is signalled and unregistering an
            // idle client does not block. Done before the insertion, so a failure leaves the map
            // as it was.
            if (record.inFlight->Init(0, 0) != VOR_S_OK) {
                TraceError(kTrace, u"Register: no event for element %lu", m_elementNumber);
                return E_OUTOFMEMORY;
            }
            m_clients.emplace(client, std::move(record));
            client->AddRef();
            TraceInfo(kTrace, u"element %lu: client registered with cookie %lu", m_elementNumber,
                      cookie);
        }
        // Outside the lock, so that the hook may call back into the element.
        if (first) {
            OnFirstClient();
        }
        return S_OK;
    });
}

HRESULT CUIElement2::Unregister(IVorBase* client) {
    if (!client) {
        TraceError(kTrace, u"Unregister: no client");
        return E_POINTER;
    }
    std::shared_ptr<CCountedEvent> inFlight;
    bool last = false;
    IVorBase* held = nullptr;
    {
        CScopedLock guard(m_clientLock);
        auto found = m_clients.find(client);
        if (found != m_clients.end()) {
            // The shared event is copied out before the erase destroys the record. The map's
            // reference to the client passes to held and is given back after the wait.
            inFlight = found->second.inFlight;
            held = found->first;
            m_clients.erase(found);
            last = m_clients.empty();
        }
    }
    if (!inFlight) {
        TraceWarning(kTrace, u"Unregister: client was not registered");
        return S_OK;
    }
    // A client unregistering from inside its own notification waits only for
    // the notifications of other threads, never for its own.
    const LONG own = LONG(std::count(t_notifying.begin(), t_notifying.end(), client));
    // With one delivery on this thread and one on another, the counter is 2 and the target becomes
    // 1. The wait ends when the other thread's Decrement brings the counter to 1.
    inFlight->SetTarget(own);
    inFlight->Wait();
    held->Release();
    if (last) {
        OnLastClient();
    }
    return S_OK;
}

HRESULT CUIElement2::NotifyClients() {
    std::vector<std::pair<IVorBase*, ClientRecord>> clients;
    {
        CScopedLock guard(m_clientLock);
        for (const auto& entry : m_clients) {
            // Counted while the client lock is still held: an Unregister that gets the lock next
            // already sees this delivery and waits for it.
            entry.second.inFlight->Increment();
            entry.first->AddRef();
            clients.push_back(entry);
        }
    }
    for (auto& [client, record] : clients) {
        t_notifying.push_back(client);
        // The pointer is cast, not queried, so clients must register their IVorElementClient
        // pointer itself.
        auto* sink = reinterpret_cast<IVorElementClient*>(client);
        sink->OnNotify(record.cookie);
        // Erases one entry only, because a nested notification of the same client on this thread
        // has its own. It goes before the Decrement, the reverse of the order in which they were
        // added.
        t_notifying.erase(std::find(t_notifying.begin(), t_notifying.end(), client));
        // The record is a copy that shares the event, so this works even if the client was removed
        // from the map during its callback.
        record.inFlight->Decrement();
        client->Release();
    }
    return S_OK;
}
