#include "vxlib/Source/vxObjectBase.h"

#include <dlfcn.h>

namespace vxLib {

namespace {
std::atomic<LONG> g_liveObjects{0};
}  // namespace

LONG GetLibraryObjectCount() {
    return g_liveObjects.load();
}

HMODULE GetLibraryModule() {
    static const HMODULE module = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&GetLibraryObjectCount), &info) == 0) {
            return HMODULE(nullptr);
        }
        return reinterpret_cast<HMODULE>(info.dli_fbase);
    }();
    return module;
}

CLibraryObjectBase::CLibraryObjectBase() {
    ++g_liveObjects;
}

CLibraryObjectBase::~CLibraryObjectBase() {
    if (m_owner) {
        m_owner->Release();
    }
    --g_liveObjects;
}

ULONG CLibraryObjectBase::InternalRelease() {
    LONG count = --m_refCount;
    if (count != 0) {
        return ULONG(count);
    }
    FinalRelease();
    // The owner outlives the object: its hold on this module ends only after
    // the destructor has run.
    IVorObjectOwner* owner = m_owner;
    if (owner) {
        owner->AddRef();
    }
    delete this;
    if (owner) {
        owner->ReleaseModuleHold(GetLibraryModule());
        owner->Release();
    }
    return 0;
}

HRESULT CLibraryObjectBase::SetOwner(IVorObjectOwner* owner) {
    if (owner) {
        owner->AddRef();
    }
    if (m_owner) {
        m_owner->Release();
    }
    m_owner = owner;
    return VOR_S_OK;
}

HRESULT CLibraryObjectBase::AttachOwner(IVorObjectOwner* owner) {
    if (owner) {
        HRESULT hr = owner->AddModuleHold(GetLibraryModule());
        if (FAILED(hr)) {
            return hr;
        }
    }
    SetOwner(owner);
    return VOR_S_OK;
}

}  // namespace vxLib
