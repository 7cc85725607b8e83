// The object base every module compiles in: reference count, owner link and
// the module's live-object counter, plus the factory that a module's
// GetFactory hands out. Everything here is hidden, so that each module keeps
// its own copy and its own counter.
#pragma once

#include <atomic>
#include <new>

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorFactory.h"
#include "vxlib/Include/VorObjectBase.h"

#pragma GCC visibility push(hidden)

// Objects of this module alive now (the value of the module's GetObjectCount).
LONG GetModuleObjectCount();
// The handle of the module that holds this copy of the preamble.
HMODULE GetThisModule();

// This module, for the object base of its objects.
struct CThisModule {
    static std::atomic<LONG>& LiveObjects();
    static HMODULE Handle() { return GetThisModule(); }
};

using IVorBaseImpl = TVorObjectBase<CThisModule>;

// QueryInterface's answer: a null out gives VOR_E_INVALIDARG; no answer clears
// out and gives VOR_E_NOINTERFACE; otherwise a new reference.
inline HRESULT AnswerQuery(void** out, IVorBase* answer) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = answer;
    if (!answer) {
        return VOR_E_NOINTERFACE;
    }
    answer->AddRef();
    return VOR_S_OK;
}

// Creation of an object by its own module: construct, first reference,
// FinalConstruct (a failure releases the object), then the owner when given.
// The object comes back with its first reference.
template <class T>
HRESULT CreateModuleObject(T** out, IVorObjectOwner* owner = nullptr) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    T* object = new (std::nothrow) T();
    if (!object) {
        return VOR_E_OUTOFMEMORY;
    }
    object->InternalAddRef();
    HRESULT hr = object->FinalConstruct();
    if (SUCCEEDED(hr) && owner) {
        hr = object->AttachOwner(owner);
    }
    if (FAILED(hr)) {
        object->InternalRelease();
        return hr;
    }
    *out = object;
    return VOR_S_OK;
}

// How a factory treats the owner given to CreateInstance. Most modules attach
// it (the owner then pins the module); the store module only stores it, and its
// factory also answers the scheme's class-object id.
enum class FactoryOwnerKind { Attach, Store };

// {00000001-0000-0000-0000-000000000000}, answered by the store module's factory.
inline constexpr IID IID_IVorClassObject = MakeGuid("{00000001-0000-0000-0000-000000000000}");

// The factory of class T (an IVorBaseImpl answering its interfaces through
// QueryInterface). A held factory counts as a live object of the module.
template <class T, FactoryOwnerKind kOwner = FactoryOwnerKind::Attach>
class CVorFactoryImpl final : public IVorFactory2, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        bool known = iid == IID_IVorBase || iid == IID_IVorFactory ||
                     (kOwner == FactoryOwnerKind::Store && iid == IID_IVorClassObject);
        return AnswerQuery(out, known ? static_cast<IVorFactory2*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT CreateInstance(REFIID iid, void** out) override {
        return CreateInstance(iid, out, nullptr);
    }

    // Any failing step destroys the new object and leaves out cleared.
    HRESULT CreateInstance(REFIID iid, void** out, IVorObjectOwner* owner) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        *out = nullptr;
        T* object = new (std::nothrow) T();
        if (!object) {
            return VOR_E_OUTOFMEMORY;
        }
        object->InternalAddRef();
        HRESULT hr = object->QueryInterface(iid, out);
        if (SUCCEEDED(hr)) {
            hr = object->FinalConstruct();
        }
        if (SUCCEEDED(hr) && owner) {
            if constexpr (kOwner == FactoryOwnerKind::Store) {
                object->SetOwner(owner);
            } else {
                hr = object->AttachOwner(owner);
            }
        }
        if (FAILED(hr) && *out) {
            static_cast<IVorBase*>(*out)->Release();
            *out = nullptr;
        }
        object->InternalRelease();
        return hr;
    }
};

// GetFactory's body for one class: a new factory with one reference.
template <class T, FactoryOwnerKind kOwner = FactoryOwnerKind::Attach>
HRESULT CreateFactoryOf(IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    CVorFactoryImpl<T, kOwner>* factory = nullptr;
    HRESULT hr = CreateModuleObject(&factory);
    *out = factory;
    return hr;
}

#pragma GCC visibility pop
