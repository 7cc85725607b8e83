// The reference-counted base of an object of the scheme: the reference count,
// the owner link and the live-object counter of the module that holds the
// object's code. Module names the module: a class with
//   static std::atomic<LONG>& LiveObjects();  // the module's counter
//   static HMODULE Handle();                  // the module, for owners' holds
// The library and every module that carries the client code instantiate it
// with a class of their own, so that each keeps its own counter; a module's
// instantiation is hidden with its Module class.
#pragma once

#include <atomic>

#include "vxlib/Include/VorBase.h"

template <class Module>
class TVorObjectBase {
public:
    TVorObjectBase() { ++Module::LiveObjects(); }
    TVorObjectBase(const TVorObjectBase&) = delete;
    TVorObjectBase& operator=(const TVorObjectBase&) = delete;
    virtual ~TVorObjectBase() {
        if (m_owner) {
            m_owner->Release();
        }
        --Module::LiveObjects();
    }
    virtual HRESULT FinalConstruct() { return VOR_S_OK; }
    virtual void FinalRelease() {}

    ULONG InternalAddRef() { return ULONG(++m_refCount); }
    // At zero: FinalRelease, delete, then the owner's module hold is dropped.
    ULONG InternalRelease() {
        const LONG count = --m_refCount;
        if (count != 0) {
            return ULONG(count);
        }
        FinalRelease();
        // The owner outlives the object: its hold on the module ends only
        // after no code of the object runs any more.
        IVorObjectOwner* owner = m_owner;
        if (owner) {
            owner->AddRef();
        }
        delete this;
        if (owner) {
            owner->ReleaseModuleHold(Module::Handle());
            owner->Release();
        }
        return 0;
    }

    IVorObjectOwner* GetOwner() const { return m_owner; }
    virtual HRESULT SetOwner(IVorObjectOwner* owner) {
        if (owner) {
            owner->AddRef();
        }
        if (m_owner) {
            m_owner->Release();
        }
        m_owner = owner;
        return VOR_S_OK;
    }
    // SetOwner after the owner took a hold on the module.
    HRESULT AttachOwner(IVorObjectOwner* owner) {
        if (owner) {
            const HRESULT hr = owner->AddModuleHold(Module::Handle());
            if (FAILED(hr)) {
                return hr;
            }
        }
        return SetOwner(owner);
    }

private:
    std::atomic<LONG> m_refCount{0};
    IVorObjectOwner* m_owner = nullptr;
};
