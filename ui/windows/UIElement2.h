// The reusable base of an element: an object that publishes a data object
// about one numbered element and notifies its registered client sinks. A
// notification is delivered outside the locks, and unregistering a client
// waits until no notification to it is in flight on another thread.
#pragma once

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorUIElement.h"
#include "vxlib/Source/vxSynchronize.h"

#pragma GCC visibility push(hidden)

// A manual-reset event that is signalled exactly when a counter equals a
// target.
class CCountedEvent {
public:
    CCountedEvent() = default;
    ~CCountedEvent();
    CCountedEvent(const CCountedEvent&) = delete;
    CCountedEvent& operator=(const CCountedEvent&) = delete;
    // 0x00010000, or 0x8001FFFF when the event cannot be made.
    HRESULT Init(LONG counter, LONG target);
    void Increment();
    void Decrement();
    // Waits until counter equals target.
    void Wait();
    // Lowers the target while this thread's own notifications are in flight,
    // so that a wait from inside one of them ends once the others are done.
    void SetTarget(LONG target);

private:
    void UpdateLocked();
    vxLib::CCriticalSection m_lock;
    vxLib::CEvent m_event;
    LONG m_counter = 0;
    LONG m_target = 0;
};

class CUIElement2 : public IVorElement, public IVorBaseImpl {
public:
    CUIElement2();
    explicit CUIElement2(DWORD elementNumber);
    CUIElement2(DWORD elementNumber, vxLib::ILockable* dataLock, vxLib::ILockable* clientLock);
    ~CUIElement2() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT GetData(IVorDataObject** data) override;
    HRESULT Reserved(DWORD, DWORD) override { return 0; }
    HRESULT Register(IVorBase* client, DWORD cookie) override;
    HRESULT Unregister(IVorBase* client) override;
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }
    HRESULT OnFirstClient() override { return 0; }
    HRESULT OnLastClient() override { return 0; }

    // Creates the data object with the element number under key 0.
    virtual HRESULT OnCreate();
    void MergeData(IVorDataObject* source);
    HRESULT NotifyClients();
    DWORD GetElementNumber() const { return m_elementNumber; }

private:
    struct ClientRecord {
        DWORD cookie = 0;
        std::shared_ptr<CCountedEvent> inFlight;
    };

    IVorDataObject* m_data = nullptr;
    vxLib::CCriticalSection m_ownDataLock;
    vxLib::CCriticalSection m_ownClientLock;
    vxLib::ILockable* m_dataLock;
    vxLib::ILockable* m_clientLock;
    DWORD m_elementNumber = 0;
    std::map<IVorBase*, ClientRecord> m_clients;
};

#pragma GCC visibility pop
